"""Method choice of the adaptive optimiser over recorded histories, its
bookkeeping, keyword hand-over to each estimator, and the fixed schedule."""

import asyncio
import logging
from types import SimpleNamespace

import numpy as np
import pytest

from lumora.backends.backend_manager import MockQuantumBackend
from lumora.ml.dualprobe import SPSAGradientEstimator
from lumora.ml.slopewright import QuantumGradientComputer
from lumora.ml.tessel import QuantumLayer
from lumora.ml.tunewright import AdaptiveGradientOptimizer, GradientMethodScheduler

LOG = "lumora.ml.tunewright"


def run(c):
    return asyncio.run(c)


class LossBackend:
    """The 'circuit' is the parameter vector; the result is its loss. Records each call's keywords."""

    def __init__(self):
        self.kwargs = []

    async def execute_circuit(self, circuit, **kwargs):
        self.kwargs.append(kwargs)
        return float(np.sum(np.cos(circuit)))


def ident(p):
    return p


def passthrough(r):
    return r


def test_fresh_statistics_and_estimators():
    be = LossBackend()
    opt = AdaptiveGradientOptimizer(be)
    assert opt.get_statistics() == {
        "iteration": 0,
        "current_method": "spsa",
        "method_counts": {},
        "convergence_rate": 0.0,
        "gradient_variance": 0,
        "adaptation_enabled": True,
    }
    assert list(opt.methods) == ["spsa", "parameter_shift"]
    assert isinstance(opt.methods["spsa"], SPSAGradientEstimator)
    assert isinstance(opt.methods["parameter_shift"], QuantumGradientComputer)
    assert opt.methods["spsa"].backend is be
    assert AdaptiveGradientOptimizer(be, enable_adaptation=None).enable_adaptation is False


SLOW = [1.0, 0.999, 0.998, 0.997, 0.996, 0.995]
FAST = [1.0, 0.9, 0.8, 0.7, 0.6, 0.5]


@pytest.mark.parametrize(
    "iteration,losses,noise,method,line",
    [
        (3, SLOW, [9.0] * 3, "spsa", None),  # early calls are always SPSA
        (10, FAST, [0.0] * 3, "parameter_shift", "Iteration 10: Using parameter shift for accuracy check"),
        (11, SLOW, [0.0] * 3, "parameter_shift", "Slow convergence detected, switching to parameter shift"),
        (11, SLOW[1:], [0.0] * 3, "spsa", None),  # five losses are too few
        (11, FAST[:3] + [0.8, 0.9, 1.0], [0.0] * 3, "parameter_shift", "Slow convergence"),  # rising loss
        (11, [0.0, 0.0, -1.0, -2.0, -3.0, -4.0], [0.0] * 3, "spsa", None),  # first loss 0 divides by 1e-8
        (11, FAST, [10.0, 0.0, 10.0], "parameter_shift", "High gradient variance, using parameter shift"),
        (11, FAST, [2.0, 2.0, 2.0], "spsa", None),  # strictly greater than 2
        (11, FAST, [9.0, 9.0], "spsa", None),  # fewer than three entries
        (13, FAST, [0.1, 0.2, 0.3], "spsa", None),
    ],
)
def test_method_choice_over_recorded_histories(iteration, losses, noise, method, line, caplog):
    opt = AdaptiveGradientOptimizer(LossBackend())
    opt.iteration = iteration
    opt.convergence_history.extend(losses)
    opt.gradient_variance_history.extend(noise)
    with caplog.at_level(logging.INFO, logger=LOG):
        assert opt._select_method() == method
    assert (line in caplog.text) if line else caplog.text == ""


def test_noise_entries_are_changes_of_the_norm_and_histories_are_bounded():
    opt = AdaptiveGradientOptimizer(LossBackend())
    for v in [1.0, 0.9, 0.8]:
        opt._update_adaptation_state(SimpleNamespace(function_value=v, gradients=np.array([6.0, 8.0])))
    # steady norms of 10 are not noise: 10, then |10 - 10| twice
    assert opt.gradient_variance_history == [10.0, 0.0, 0.0]
    opt._update_adaptation_state(SimpleNamespace(function_value=0.7, gradients=np.array([0.0, 4.0])))
    assert opt.gradient_variance_history[-1] == 6.0
    for i in range(60):
        opt._update_adaptation_state(SimpleNamespace(function_value=1.0 - 0.01 * i, gradients=np.ones(2)))
    assert len(opt.convergence_history) == 50 and len(opt.gradient_variance_history) == 50
    assert opt._estimate_convergence_rate() == pytest.approx(0.01)
    assert opt.get_statistics()["gradient_variance"] == pytest.approx(0.0)


def test_eleven_calls_switch_methods_and_hand_over_keywords(caplog):
    be = LossBackend()
    opt = AdaptiveGradientOptimizer(be)
    theta = np.array([0.1, 0.2, 0.3])
    with caplog.at_level(logging.DEBUG, logger=LOG):
        for _ in range(11):
            res = run(opt.compute_gradients(ident, passthrough, theta, frozen_indices={0, -1}, shots=200.7))
    assert opt.method_history == ["spsa"] * 10 + ["parameter_shift"]
    assert res.gradients[0] == 0 and res.gradients[2] == 0 and res.gradients[1] != 0
    assert all(kw == {"shots": 200} for kw in be.kwargs[:20]) and all(kw == {} for kw in be.kwargs[20:])
    assert "Iteration 11: Used parameter_shift, loss=" in caplog.text
    stats = opt.get_statistics()
    assert stats["method_counts"] == {"spsa": 10, "parameter_shift": 1} and stats["iteration"] == 11
    assert opt.methods["spsa"].iteration == 10


@pytest.mark.parametrize(
    "kwargs,exc",
    [
        ({"frozen_indices": [0]}, TypeError),
        ({"frozen_indices": frozenset({0})}, TypeError),
        ({"frozen_indices": (0,)}, TypeError),
        ({"shots": "200"}, TypeError),
        ({"frozen_indices": {3}}, IndexError),
    ],
)
def test_argument_errors_run_nothing(kwargs, exc):
    be = LossBackend()
    opt = AdaptiveGradientOptimizer(be)
    with pytest.raises(exc):
        run(opt.compute_gradients(ident, passthrough, np.zeros(3), **kwargs))
    assert be.kwargs == [] and opt.iteration == 0


def test_force_reset_and_unknown_methods(caplog):
    opt = AdaptiveGradientOptimizer(LossBackend())
    with pytest.raises(ValueError, match="Unknown method: adam"):
        opt.force_method("adam")
    assert opt.enable_adaptation is True
    opt.force_method("parameter_shift")
    for _ in range(2):
        run(opt.compute_gradients(ident, passthrough, np.zeros(2)))
    run(opt.methods["spsa"].estimate_gradient(ident, passthrough, np.zeros(2)))
    assert opt.method_history == ["parameter_shift"] * 2
    assert opt.get_statistics()["adaptation_enabled"] is False
    opt.reset()
    assert (opt.iteration, opt.method_history, opt.current_method, opt.enable_adaptation) == (
        0,
        [],
        "parameter_shift",
        False,
    )
    assert opt.methods["spsa"].iteration == 0
    opt.enable_auto_adaptation()
    run(opt.compute_gradients(ident, passthrough, np.zeros(2)))
    assert opt.current_method == "spsa"
    off = AdaptiveGradientOptimizer(LossBackend(), initial_method="natural", enable_adaptation=False)
    with pytest.raises(KeyError):
        run(off.compute_gradients(ident, passthrough, np.zeros(2)))
    assert off.method_history == []


def test_a_tessel_layer_trains_while_the_optimiser_switches_methods():
    np.random.seed(7)
    backend = MockQuantumBackend()
    layer = QuantumLayer(2, 1, backend)
    x = np.array([0.5, 0.5])

    def builder(p):
        layer.parameters = p
        return layer.build_circuit(x)

    def loss(result):
        return float(layer._process_measurements(result).sum())

    opt = AdaptiveGradientOptimizer(backend)
    opt.methods["spsa"].c_initial = 0.3
    p = layer.parameters.copy()
    losses = []
    for _ in range(21):
        res = run(opt.compute_gradients(builder, loss, p, shots=2000))
        losses.append(res.function_value)
        p = p - 0.3 * res.gradients
    assert {"spsa", "parameter_shift"} <= set(opt.method_history)
    assert np.mean(losses[-3:]) < losses[0] - 0.5


# ------------------------------------------------------------------ scheduler


@pytest.mark.parametrize(
    "schedule,expected",
    [
        (None, {0: "spsa", 49: "spsa", 50: "parameter_shift", 99: "parameter_shift", 100: "spsa"}),
        ([(5, "parameter_shift")], {0: "parameter_shift", 7: "parameter_shift"}),
        ([(10, "spsa"), (0, "parameter_shift")], {0: "parameter_shift", 9: "parameter_shift", 10: "spsa"}),
        (
            [(0, "parameter_shift"), (20, "spsa"), (20, "parameter_shift"), (30, "parameter_shift")],
            {19: "parameter_shift", 20: "spsa", 29: "spsa", 30: "parameter_shift"},
        ),
    ],
)
def test_schedule_choice(schedule, expected):
    be = LossBackend()
    sched = GradientMethodScheduler(be, schedule)
    if schedule is not None:
        assert sched.schedule == sorted(schedule) and sched.schedule is not schedule
    for it, method in expected.items():
        sched.iteration = it
        before = len(be.kwargs)
        res = run(sched.compute_gradients(ident, passthrough, np.zeros(2), shots=300, frozen_indices={1}))
        # SPSA runs twice; parameter shift 2 per unfrozen parameter + 1, without shots
        assert len(be.kwargs) - before == (2 if method == "spsa" else 3)
        assert be.kwargs[-1] == ({"shots": 300} if method == "spsa" else {})
        assert res.gradients[1] == 0 and sched.iteration == it + 1


def test_schedule_points_and_failures(caplog):
    sched = GradientMethodScheduler(LossBackend())
    with caplog.at_level(logging.INFO, logger=LOG):
        sched.add_schedule_point(30.9, "parameter_shift")
    assert "Added schedule point: iteration 30 -> parameter_shift" in caplog.text
    assert sched.schedule[1] == (30, "parameter_shift")
    sched.add_schedule_point(5, "natural")
    sched.iteration = 5
    with pytest.raises(KeyError):
        run(sched.compute_gradients(ident, passthrough, np.zeros(2)))
    assert sched.iteration == 5
    with pytest.raises(TypeError):
        sched.add_schedule_point("5", "spsa")
    with pytest.raises(TypeError):
        sched.compute_gradients(ident, passthrough, np.zeros(2), 4)
    with pytest.raises(TypeError):
        GradientMethodScheduler(None, ((0, "spsa"),))
    with pytest.raises(TypeError):
        GradientMethodScheduler(None, [(0, "spsa"), ("a", "spsa")])
    empty = GradientMethodScheduler(LossBackend(), [])
    with pytest.raises(ValueError):
        run(empty.compute_gradients(ident, passthrough, np.zeros(2)))
    bad = GradientMethodScheduler(LossBackend(), [(0, "spsa", 1)])
    with pytest.raises(ValueError):
        run(bad.compute_gradients(ident, passthrough, np.zeros(2)))
