"""Parameter-shift, finite-difference and natural gradients, checked against
PennyLane on the same circuits with exact probabilities."""

import asyncio
import logging

import numpy as np
import pytest
from support.qml_backends import ExactBackend, InFlightBackend, pnp, qml
from support.training import descend, mock_layer_problem

from lumora.backends.quantum_backend_interface import CircuitBuilder
from lumora.ml.slopewright import (
    FiniteDifferenceGradient,
    GradientResult,
    NaturalGradientComputer,
    QuantumGradientComputer,
)
from lumora.ml.tessel import QuantumLayer


def run(c):
    return asyncio.run(c)


def pl_layer(p, x, n, depth, entanglement):
    """The layer's circuit written independently for PennyLane."""
    for i in range(n):
        qml.RY(np.pi * x[i], wires=i)
    for b in range(depth):
        for q in range(n):
            k = 3 * (b * n + q)
            qml.RX(p[k], wires=q)
            qml.RY(p[k + 1], wires=q)
            qml.RZ(p[k + 2], wires=q)
        pairs = [(i, i + 1) for i in range(n - 1)]
        if entanglement == "circular":
            pairs.append((n - 1, 0))
        elif entanglement == "full":
            pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]
        for c, t in pairs:
            qml.CNOT(wires=[c, t])


def layer_problem(n_qubits=3, depth=2, entanglement="linear", seed=3):
    """A tessel layer, a loss over its Z expectations, and the PennyLane twin."""
    np.random.seed(seed)
    layer = QuantumLayer(n_qubits, depth, ExactBackend(), entanglement)
    x = np.linspace(0.2, 0.8, n_qubits)
    weights = np.arange(1, n_qubits + 1) / n_qubits

    def builder(p):
        layer.parameters = p
        return layer.build_circuit(x)

    def loss(result):
        return float(weights @ layer._process_measurements(result))

    dev = qml.device("default.qubit", wires=n_qubits)

    @qml.qnode(dev)
    def qnode(p):
        pl_layer(p, x, n_qubits, depth, entanglement)
        return qml.probs(wires=range(n_qubits))

    signs = np.array([[1 - 2 * int(b) for b in format(i, "b").zfill(n_qubits)] for i in range(2**n_qubits)])

    def pl_loss_jac(p):
        jac = qml.gradients.param_shift(qnode)(pnp.array(p, requires_grad=True))
        return np.asarray(jac).T @ (signs @ weights) if np.ndim(jac) == 2 else None

    return layer, builder, loss, qnode, pl_loss_jac, layer.parameters.copy()


def test_parameter_shift_matches_pennylane_and_counts_executions():
    layer, builder, loss, qnode, pl_jac, p = layer_problem()
    backend = layer.backend
    before = p.copy()
    res = run(QuantumGradientComputer(backend).compute_gradients(builder, loss, p))
    assert isinstance(res, GradientResult)
    np.testing.assert_allclose(res.gradients, pl_jac(p), atol=1e-6)
    assert res.n_circuit_executions == 2 * len(p) + 1 == len(backend.calls)
    assert res.function_value == pytest.approx(loss(run(backend.execute_circuit(builder(p)))))
    np.testing.assert_array_equal(p, before)


def test_general_shift_divides_by_two_sin_shift():
    """Exact for any shift, checked against the analytic derivative of a single RY."""

    def builder(p):
        b = CircuitBuilder(1)
        b.ry(0, p[0])
        b.measure_all()
        return b.build()

    def loss(r):  # <Z> = cos(theta)
        return r.probabilities.get("0", 0.0) - r.probabilities.get("1", 0.0)

    theta = np.array([0.7])
    for shift in (np.pi / 2, 0.3, 1.1):
        res = run(QuantumGradientComputer(ExactBackend(), shift).compute_gradients(builder, loss, theta))
        assert res.gradients[0] == pytest.approx(-np.sin(0.7), abs=1e-12)


class ScriptedBackend:
    """Every execution returns the loss written in the circuit's one angle table."""

    def __init__(self, table):
        self.table, self.seen = table, []

    async def execute_circuit(self, circuit):
        self.seen.append(circuit)
        return self.table(circuit)


def test_frozen_indices_and_the_stated_loss_pair(caplog):
    p = np.array([0.1, 0.2, 0.3])
    backend = ScriptedBackend(lambda c: c)
    shift = np.pi / 2

    def loss(vec):
        k = int(np.argmax(np.abs(vec - p)))
        return 0.8 if vec[k] > p[k] else 0.2

    qgc = QuantumGradientComputer(backend)
    res = run(qgc.compute_gradients(lambda v: v.copy(), loss, p, [1, 7]))
    np.testing.assert_allclose(res.gradients, [0.3, 0.0, 0.3])
    assert res.n_circuit_executions == 5 and len(backend.seen) == 5
    # plus before minus inside each parameter
    firsts = [v for v in backend.seen[:-1] if not np.allclose(v, p)]
    assert firsts[0][0] == pytest.approx(0.1 + shift)

    caplog.set_level(logging.DEBUG, logger="lumora.ml.slopewright")
    res = run(qgc.compute_gradients(lambda v: v.copy(), loss, p, [0, 1, 2]))
    assert res.n_circuit_executions == 1 and not res.gradients.any()
    assert "Computed 0 gradients with 1 circuit executions in " in caplog.text
    assert res.gradients.dtype == np.float64
    int_res = run(qgc.compute_gradients(lambda v: v.copy(), lambda v: float(v.sum()), np.array([0, 1]), []))
    assert int_res.gradients.dtype == np.float64 and int_res.n_circuit_executions == 5


@pytest.mark.parametrize("frozen", [{0}, (0,), "0", 0])
def test_frozen_indices_must_be_a_list(frozen):
    built = []
    with pytest.raises(TypeError, match="Argument 'frozen_indices' has incorrect type \\(expected list"):
        QuantumGradientComputer(None).compute_gradients(built.append, len, np.zeros(2), frozen)
    assert built == []


def test_all_evaluations_in_flight_and_first_failure_cancels_the_rest():
    layer, builder, loss, *_, p = layer_problem(2, 1)
    backend = InFlightBackend()
    run(QuantumGradientComputer(backend).compute_gradients(builder, loss, p))
    assert backend.peak == len(p)  # one execution per parameter at once, plus before minus

    failing = InFlightBackend(fail_at=2, delay=0.05)
    with pytest.raises(RuntimeError, match="backend down"):
        run(QuantumGradientComputer(failing).compute_gradients(builder, loss, p))
    assert failing.cancelled == len(p) - 1 and failing.in_flight == 0


def test_stochastic_and_hessian():
    layer, builder, loss, _, pl_jac, p = layer_problem(2, 2)
    qgc = QuantumGradientComputer(layer.backend)
    np.random.seed(1)
    res = run(qgc.compute_gradient_stochastic(builder, loss, p))
    assert np.count_nonzero(res.gradients) <= 4 and res.n_circuit_executions == 9
    full = pl_jac(p)
    nz = np.flatnonzero(res.gradients)
    np.testing.assert_allclose(res.gradients[nz], full[nz], atol=1e-9)
    res = run(qgc.compute_gradient_stochastic(builder, loss, p, 100))
    assert res.n_circuit_executions == 2 * len(p) + 1
    res = run(qgc.compute_gradient_stochastic(builder, loss, p, 0))
    assert res.n_circuit_executions == 1 and not res.gradients.any()
    with pytest.raises(ValueError):
        run(qgc.compute_gradient_stochastic(builder, loss, p, -1))

    layer.backend.calls.clear()
    h = run(qgc.compute_hessian_diagonal(builder, loss, p))
    assert isinstance(h, np.ndarray) and len(layer.backend.calls) == 4 * len(p)
    # The second derivative of a sum of cosines in each angle: from the shift rule applied twice.
    e = 1e-4
    f = lambda v: loss(run(layer.backend.execute_circuit(builder(v))))
    num = [(f(p + e * np.eye(len(p))[i]) - 2 * f(p) + f(p - e * np.eye(len(p))[i])) / e**2 for i in range(len(p))]
    np.testing.assert_allclose(h, num, atol=1e-3)
    assert qgc.clear_cache() is None


def test_finite_differences_order_and_value():
    p = np.array([0.5, -0.25])
    backend = ScriptedBackend(lambda v: v)
    res = run(FiniteDifferenceGradient(backend).compute_gradients(lambda v: v.copy(), lambda v: 0.5 + 2 * v.sum(), p))
    np.testing.assert_allclose(res.gradients, [2.0, 2.0], rtol=1e-6)
    assert res.n_circuit_executions == 3 and res.function_value == pytest.approx(0.5 + 2 * p.sum())
    assert np.allclose(backend.seen[0], p) and backend.seen[1][0] > p[0] and backend.seen[2][1] > p[1]


def test_natural_gradient_matches_pennylane_qng():
    layer, builder, loss, qnode, pl_jac, p = layer_problem(3, 1, "circular")
    lam = 1e-3
    ng = NaturalGradientComputer(layer.backend, lam)
    layer.backend.calls.clear()
    metric = run(ng._compute_fisher_matrix(builder, p))
    assert layer.backend.calls == []  # the metric costs no execution
    pl_metric = np.asarray(qml.adjoint_metric_tensor(qnode)(pnp.array(p, requires_grad=True)))
    np.testing.assert_allclose(metric, pl_metric, atol=1e-8)
    assert run(ng._compute_parameter_overlap(builder, p, 2, 5)) == pytest.approx(pl_metric[2, 5], abs=1e-8)
    assert run(ng._compute_parameter_overlap(builder, p, -1, 0)) == pytest.approx(pl_metric[-1, 0], abs=1e-8)
    with pytest.raises(IndexError):
        run(ng._compute_parameter_overlap(builder, p, len(p), 0))

    res = run(ng.compute_natural_gradients(builder, loss, p))
    expected = np.linalg.solve(pl_metric + lam * np.eye(len(p)), pl_jac(p))
    np.testing.assert_allclose(res.gradients, expected, atol=1e-6)
    assert res.n_circuit_executions == 2 * len(p) + 1


def test_natural_gradient_singular_metric_falls_back(caplog):
    # The circuit ignores its second parameter: a zero row and column.
    def builder(p):
        b = CircuitBuilder(1)
        b.ry(0, p[0])
        return b.build()

    loss = lambda r: r.probabilities.get("0", 0.0)
    p = np.array([0.3, 0.4])
    res = run(NaturalGradientComputer(ExactBackend(), 0.0).compute_natural_gradients(builder, loss, p))
    assert "Fisher matrix singular, using standard gradients" in caplog.text
    plain = run(QuantumGradientComputer(ExactBackend()).compute_gradients(builder, loss, p))
    np.testing.assert_allclose(res.gradients, plain.gradients)
    assert res.n_circuit_executions == 5


def test_natural_gradient_refuses_unreadable_circuits_before_executing():
    backend = ScriptedBackend(lambda c: c)
    with pytest.raises(TypeError, match="got str"):
        run(NaturalGradientComputer(backend).compute_natural_gradients(lambda p: "circuit", len, np.zeros(2)))
    assert backend.seen == []


@pytest.mark.parametrize("computer", ["shift", "finite", "natural"])
def test_a_tessel_layer_trains_on_the_mock_backend(computer):
    backend, layer, builder, loss = mock_layer_problem()
    comp = {
        "shift": QuantumGradientComputer(backend),
        "finite": FiniteDifferenceGradient(backend, 0.3),
        "natural": NaturalGradientComputer(backend, 0.1),
    }[computer]
    method = comp.compute_natural_gradients if computer == "natural" else comp.compute_gradients
    lr = 0.15 if computer == "natural" else 0.5
    losses, _ = descend(lambda p: method(builder, loss, p), layer.parameters.copy(), lr, 6)
    assert losses[-1] < losses[0] - 0.5


def test_many_parameters_leave_the_loop_free():
    import time

    class Busy:
        """Each execution holds the loop for 0.3 ms and returns the circuit (the parameters)."""

        async def execute_circuit(self, circuit):
            end = time.perf_counter() + 3e-4
            while time.perf_counter() < end:
                pass
            return circuit

    p = np.linspace(0.0, 1.0, 1500)
    weights = np.arange(1500.0)

    async def main():
        gaps, last = [0.0], [time.perf_counter()]

        async def tick():
            while True:
                await asyncio.sleep(0.005)
                now = time.perf_counter()
                gaps[0], last[0] = max(gaps[0], now - last[0]), now

        ticker = asyncio.create_task(tick())
        await asyncio.sleep(0)
        res = await QuantumGradientComputer(Busy()).compute_gradients(lambda v: v.copy(), weights.__matmul__, p)
        ticker.cancel()
        return res, gaps[0]

    # Started all at once, the 1500 evaluations held the loop for about a second.
    res, stall = run(main())
    np.testing.assert_allclose(res.gradients, weights * np.pi / 2, rtol=1e-9, atol=1e-9)  # linear loss
    assert res.n_circuit_executions == 3001 and stall < 0.5
