"""Optimisation loop: update rules, stopping rules, the loop and run_cyclewright."""

import math

import numpy as np
import pytest

from lumora.workflows.cyclewright import ConvergenceChecker, OptimizationLoop, ParameterUpdate, run_cyclewright


def numpy_adam(p, g, m, v, t, lr):
    """The Adam step written as plain NumPy expressions."""
    m = 0.9 * m + (1 - 0.9) * g
    v = 0.999 * v + (1 - 0.999) * g**2
    m_hat = m / (1 - 0.9**t)
    v_hat = v / (1 - 0.999**t)
    return p - (lr * m_hat) / (np.sqrt(v_hat) + 1e-8), m, v


# ------------------------------------------------------------------ ParameterUpdate


def test_fresh_state():
    u = ParameterUpdate()
    assert vars(u) == {
        "learning_rate": 0.01,
        "method": "gradient_descent",
        "velocity": None,
        "m": None,
        "v": None,
        "t": 0,
    }
    lp = OptimizationLoop(len, u)
    assert isinstance(lp.convergence_checker, ConvergenceChecker) and lp.max_iterations == 100
    assert list(vars(ConvergenceChecker())) == [
        "tolerance",
        "patience",
        "check_gradient",
        "best_loss",
        "no_improvement_count",
        "loss_history",
    ]


def test_gradient_descent_and_momentum_first_steps():
    p, g = np.array([1.0, 2.0]), np.array([1.0, 1.0])
    np.testing.assert_allclose(ParameterUpdate(0.1).update(p, g), [0.9, 1.9])
    mo = ParameterUpdate(0.5, "momentum")
    out = mo.update(p, np.array([2.0, -4.0]))
    assert mo.velocity.tolist() == [(1 - 0.9) * 2.0, (1 - 0.9) * -4.0]
    assert out.tolist() == [1.0 - 0.5 * mo.velocity[0], 2.0 - 0.5 * mo.velocity[1]]
    # An exponential moving average, not a running sum.
    mo.update(p, np.array([2.0, -4.0]))
    np.testing.assert_array_equal(
        mo.velocity, 0.9 * ((1 - 0.9) * np.array([2.0, -4.0])) + (1 - 0.9) * np.array([2.0, -4.0])
    )
    assert p.tolist() == [1.0, 2.0]


@pytest.mark.parametrize("shape", [(7,), (3, 4), ()])
def test_adam_bit_identical_to_numpy_over_many_steps(shape):
    rs = np.random.RandomState(3)
    u = ParameterUpdate(0.05, "adam")
    p = rs.normal(size=shape)
    ref_p, m, v = p.copy(), np.zeros(shape), np.zeros(shape)
    for t in range(1, 40):
        g = rs.normal(size=shape) * (10.0 ** rs.randint(-6, 3))
        held_m = u.m
        p = u.update(p, g)
        ref_p, m, v = numpy_adam(ref_p, g, m, v, t, 0.05)
        assert u.t == t
        np.testing.assert_array_equal(p, ref_p)
        np.testing.assert_array_equal(u.m, m)
        np.testing.assert_array_equal(u.v, v)
        if held_m is not None:  # state arrays are replaced, never written in place
            assert held_m is not u.m


def test_adam_first_step_moves_each_component_by_learning_rate():
    u = ParameterUpdate(0.01, "adam")
    out = u.update(np.zeros(3), np.array([5.0, -1e-3, 0.0]))
    np.testing.assert_allclose(out, [-0.01, 0.01, 0.0], rtol=1e-5)


class NumpyUpdate:
    """The three rules written as plain NumPy expressions (the oracle for other inputs)."""

    def __init__(self, lr, method):
        self.lr, self.method, self.vel, self.m, self.v, self.t = lr, method, None, None, None, 0

    def update(self, p, g):
        if self.method == "gradient_descent":
            return p - self.lr * g
        if self.method == "momentum":
            if self.vel is None:
                self.vel = np.zeros_like(p)
            self.vel = 0.9 * self.vel + (1 - 0.9) * g
            return p - self.lr * self.vel
        if self.m is None:
            self.m, self.v = np.zeros_like(p), np.zeros_like(p)
        self.t += 1
        out, self.m, self.v = numpy_adam(p, g, self.m, self.v, self.t, self.lr)
        return out


def outcome(fn):
    try:
        return fn()
    except Exception as e:  # noqa: BLE001 - the oracle's failure is the expected one
        return type(e)


@pytest.mark.parametrize(
    "params, grads",
    [
        (np.array([1.0, 2.0], dtype=np.float32), np.array([0.5, -0.5], dtype=np.float32)),
        (np.array([1, 2]), np.array([1, -3])),
        (np.arange(6.0).reshape(2, 3)[:, ::2], np.array([1.0, 2.0])),  # non-contiguous, broadcast gradient
        (np.array([1.0, 2.0]), [0.5, 0.25]),
        (np.arange(4.0), np.float64(0.5)),
        ([1.0, 2.0], np.array([0.5, 0.25])),
    ],
)
@pytest.mark.parametrize("method", ["gradient_descent", "momentum", "adam"])
def test_other_inputs_follow_numpy_arithmetic(params, grads, method):
    ours, ref = ParameterUpdate(0.1, method), NumpyUpdate(0.1, method)
    before = np.array(params, copy=True)
    p = q = params
    for _ in range(3):
        got, want = outcome(lambda: ours.update(p, grads)), outcome(lambda: ref.update(q, grads))
        if isinstance(want, type):
            assert got is want
            return
        np.testing.assert_array_equal(got, want)
        assert got.dtype == want.dtype
        p, q = got, want
    np.testing.assert_array_equal(np.asarray(params), before)


@pytest.mark.parametrize(
    "method, message",
    [
        ("gradient_descent", "Gradient descent requires gradients"),
        ("momentum", "Momentum requires gradients"),
        ("adam", "Adam requires gradients"),
    ],
)
def test_missing_gradients_refused_without_state_change(method, message):
    u = ParameterUpdate(0.1, method)
    with pytest.raises(ValueError, match=f"^{message}$"):
        u.update(np.ones(2))
    assert (u.velocity, u.m, u.v, u.t) == (None, None, None, 0)


def test_unknown_method_and_failed_step_change_nothing():
    u = ParameterUpdate(0.1, "sgd")
    for grads in (None, np.ones(2)):
        with pytest.raises(ValueError, match="^Unknown update method: sgd$"):
            u.update(np.ones(2), grads)
    u = ParameterUpdate(0.1, "adam")
    u.update(np.ones(2), np.ones(2))
    m, v = u.m, u.v
    with pytest.raises(ValueError):  # shapes that do not broadcast
        u.update(np.ones(2), np.ones(3))
    assert (u.m is m, u.v is v, u.t) == (True, True, 1)


def test_state_persists_across_method_change_and_reset_clears_it():
    u = ParameterUpdate(0.1, "momentum")
    u.update(np.ones(2), np.ones(2))
    u.method = "adam"
    u.update(np.ones(2), np.ones(2))
    assert u.velocity is not None and u.t == 1
    u.reset()
    assert (u.velocity, u.m, u.v, u.t, u.learning_rate, u.method) == (None, None, None, 0, 0.1, "adam")


def test_argument_rules():
    assert ParameterUpdate(True).learning_rate == 1.0 and type(ParameterUpdate(1).learning_rate) is float
    with pytest.raises(TypeError, match=r"Argument 'learning_rate' has incorrect type \(expected float, got str\)"):
        ParameterUpdate("fast")
    for bad in (None, 3):
        with pytest.raises(TypeError, match=r"Argument 'method' has incorrect type \(expected str"):
            ParameterUpdate(0.1, bad)
    u = ParameterUpdate(0.1)
    u.update(np.ones(1), np.ones(1), loss_change=None)
    u.update(np.ones(1), np.ones(1), 3)
    with pytest.raises(TypeError, match="Argument 'loss_change'"):
        u.update(np.ones(1), np.ones(1), "x")
    c = ConvergenceChecker(1, 2.9, [])
    assert (c.tolerance, c.patience, c.check_gradient) == (1.0, 2, False)
    with pytest.raises(TypeError, match="Argument 'patience'"):
        ConvergenceChecker(patience="3")
    with pytest.raises(TypeError, match="Argument 'max_iterations'"):
        OptimizationLoop(len, u, None, "5")


# ------------------------------------------------------------------ ConvergenceChecker


def test_check_default_sequence_and_boundaries():
    c = ConvergenceChecker()
    assert c.check(1.0) is False
    assert c.check(1.0) is True and c.no_improvement_count == 1
    assert ConvergenceChecker(patience=0).check(5.0) is True
    c = ConvergenceChecker(tolerance=0.5)
    c.check(2.0)
    assert c.check(1.5) is False  # exactly best - tolerance: no improvement, change not below tolerance
    assert (c.best_loss, c.no_improvement_count, c.loss_history) == (2.0, 1, [2.0, 1.5])
    assert type(c.loss_history[0]) is float
    with pytest.raises(TypeError):
        c.check("high")


def test_patience_and_gradient_norm_tests():
    c = ConvergenceChecker(tolerance=1e-3, patience=3)
    assert [c.check(x) for x in (5.0, 6.0, 7.0, 8.0)] == [False, False, False, True]
    g = ConvergenceChecker(tolerance=1e-3, check_gradient=True)
    assert g.check(1.0, None, np.array([1e-4, 1e-4])) is True
    assert g.check(0.5, None, np.array([1.0, 0.0])) is False
    assert ConvergenceChecker(tolerance=1e-3).check(1.0, None, np.zeros(2)) is False
    g.reset()
    assert (g.best_loss, g.no_improvement_count, g.loss_history, g.check_gradient) == (math.inf, 0, [], True)


# ------------------------------------------------------------------ OptimizationLoop


@pytest.mark.parametrize("max_iterations, converged", [(2, False), (3, True), (50, True)])
def test_constant_loss_stops_in_second_iteration(max_iterations, converged):
    r = OptimizationLoop(lambda p: 4.0, ParameterUpdate(0.1), None, max_iterations).run(
        np.array([1.0]), gradient_function=lambda p: np.ones(1)
    )
    assert list(r) == ["parameters", "loss", "loss_history", "iterations", "converged"]
    assert (r["iterations"], r["loss_history"], r["converged"]) == (2, [4.0, 4.0], converged)
    # Left at the check: the parameters are those of the last evaluated loss.
    np.testing.assert_allclose(r["parameters"], [0.9])


def test_exhausted_run_callback_and_returned_parameters():
    calls, seen = [], []

    def loss(p):
        seen.append(p.copy())
        return float(p @ p)

    init = np.array([1.0, -2.0])
    r = OptimizationLoop(loss, ParameterUpdate(0.1), max_iterations=5).run(
        init, gradient_function=lambda p: 2 * p, callback=lambda i, p, l: calls.append((i, p.copy(), l)) or True
    )
    assert [c[0] for c in calls] == [0, 1, 2, 3, 4] and r["converged"] is False
    assert [c[2] for c in calls] == r["loss_history"] and r["loss"] == r["loss_history"][-1]
    np.testing.assert_allclose(r["parameters"], init * 0.8**5)  # one update past the last loss
    np.testing.assert_allclose(seen[-1], init * 0.8**4)
    assert init.tolist() == [1.0, -2.0]


def test_run_keeps_checker_and_updater_state_across_runs():
    checker = ConvergenceChecker(patience=100, tolerance=0.0)
    upd = ParameterUpdate(0.1, "adam")
    lp = OptimizationLoop(lambda p: float(p @ p), upd, checker, 3)
    lp.run(np.ones(2), lambda p: 2 * p)
    r = lp.run(np.ones(2), lambda p: 2 * p)
    assert len(r["loss_history"]) == 3 and len(checker.loss_history) == 6 and upd.t == 6


def test_convergence_on_last_allowed_iteration_reports_false():
    losses = iter([3.0, 2.0, 2.0])
    r = OptimizationLoop(lambda p: next(losses), ParameterUpdate(), max_iterations=3).run(np.zeros(1), lambda p: p)
    assert (r["iterations"], r["converged"]) == (3, False)


@pytest.mark.parametrize("bound", [0, -4])
def test_non_positive_bound_runs_nothing(bound):
    init = np.array([1.0])
    r = OptimizationLoop(lambda p: 1 / 0, ParameterUpdate(), max_iterations=bound).run(init)
    assert (r["loss"], r["loss_history"], r["iterations"], r["converged"]) == (None, [], 0, False)
    assert r["parameters"] is not init and r["parameters"].tolist() == [1.0]


def test_loop_failures_propagate():
    lp = OptimizationLoop(lambda p: 1.0, ParameterUpdate(), max_iterations=5)
    with pytest.raises(ValueError, match="Gradient descent requires gradients"):
        lp.run(np.zeros(1))
    with pytest.raises(TypeError):
        OptimizationLoop(lambda p: "x", ParameterUpdate()).run(np.zeros(1), lambda p: p)
    with pytest.raises(AttributeError):
        OptimizationLoop(lambda p: 1.0, ParameterUpdate()).run([1.0, 2.0][0], lambda p: p)

    class Boom(Exception):
        pass

    def cb(*a):
        raise Boom

    with pytest.raises(Boom):
        OptimizationLoop(lambda p: float(p[0]), ParameterUpdate(), max_iterations=5).run(np.ones(1), lambda p: p, cb)


def test_falsy_checker_is_replaced():
    class Falsy(ConvergenceChecker):
        def __bool__(self):
            return False

    f = Falsy()
    assert OptimizationLoop(len, ParameterUpdate(), f).convergence_checker is not f


# ------------------------------------------------------------------ run_cyclewright


def test_run_cyclewright_with_gradient_uses_adam():
    def loss(p):
        return float(((p - 3) ** 2).sum())

    r = run_cyclewright(
        loss, np.zeros(2), learning_rate=0.05, max_iterations=1000, gradient_function=lambda p: 2 * (p - 3)
    )
    assert r["loss"] < 1e-5 and r["converged"] is True
    first = run_cyclewright(
        loss, np.zeros(2), learning_rate=0.05, max_iterations=1, gradient_function=lambda p: 2 * (p - 3)
    )
    np.testing.assert_allclose(first["parameters"], [0.05, 0.05])  # Adam's first step: lr against the sign


def test_run_cyclewright_without_gradient_descends_on_finite_differences():
    evaluations = []

    def loss(p):
        evaluations.append(p.copy())
        return float(np.sum((p - np.array([1.0, -2.0, 0.5])) ** 2) + p[0] * p[1])

    x0 = np.array([[0.3, 0.1, -0.4]]).reshape(3)
    one = run_cyclewright(loss, x0, learning_rate=0.1, max_iterations=1)
    exact = 2 * (x0 - np.array([1.0, -2.0, 0.5])) + np.array([x0[1], x0[0], 0.0])
    np.testing.assert_allclose(one["parameters"], x0 - 0.1 * exact, atol=1e-8)
    assert one["iterations"] == 1 and len(evaluations) == 1 + 2 * 3  # differences stay out of the history

    r = run_cyclewright(loss, x0, learning_rate=0.1, max_iterations=500, tolerance=1e-10)
    assert r["loss"] < -0.2 and r["iterations"] == len(r["loss_history"])


def test_finite_differences_on_shaped_and_integer_parameters():
    got = []
    r = run_cyclewright(
        lambda p: got.append(p) or float((p**2).sum()), np.array([[1, 2], [3, 4]]), learning_rate=0.25, max_iterations=1
    )
    assert got[0].dtype.kind == "i"  # the loop's own evaluation sees the caller's kind of array
    assert len(got) == 9 and all(a.shape == (2, 2) and a.dtype == np.float64 for a in got[1:])
    np.testing.assert_allclose(r["parameters"], np.array([[1, 2], [3, 4]]) * 0.5, atol=1e-6)
    with pytest.raises(TypeError):
        run_cyclewright(lambda p: "bad", np.zeros(1), max_iterations=2)


def test_run_cyclewright_falsy_gradient_function_is_kept_with_gradient_descent():
    class Falsy:
        def __bool__(self):
            return False

        def __call__(self, p):
            return np.full_like(p, 2.0)

    r = run_cyclewright(
        lambda p: float(p.sum()), np.zeros(2), learning_rate=0.5, max_iterations=1, gradient_function=Falsy()
    )
    assert r["parameters"].tolist() == [-1.0, -1.0]  # plain descent on the caller's gradient
