"""SPSA estimates: δ replayed from numpy's global generator, PennyLane's SPSA
gradient under the same seed, momentum, counters and the adaptive gains."""

import asyncio
import dataclasses
import logging

import numpy as np
import pytest
from support.qml_backends import ExactBackend, pnp, qml
from support.training import descend, mock_layer_problem

from lumora.ml.dualprobe import GradientResult, SPSAGradientEstimator, SPSAOptimizerWithAdaptiveGains
from lumora.ml.tessel import QuantumLayer


def run(c):
    return asyncio.run(c)


class LossBackend:
    """Duck-typed: the 'circuit' is the parameter vector, the result a loss of it."""

    def __init__(self, fn=lambda p: float(np.sum(p**2))):
        self.fn, self.seen = fn, []

    async def execute_circuit(self, circuit, shots=1000):
        self.seen.append((circuit.copy(), shots))
        await asyncio.sleep(0)
        return self.fn(circuit)


def identity(p):
    return p


def passthrough(r):
    return r


def test_result_record_fields():
    names = [(f.name, f.default) for f in dataclasses.fields(GradientResult)]
    assert [n for n, _ in names] == [
        "gradients",
        "function_value",
        "n_circuit_executions",
        "computation_time_ms",
        "method",
        "metadata",
    ]
    assert names[4][1] == "spsa" and names[5][1] is None


@pytest.mark.parametrize(
    "it,expected",
    [(0, (0.1, 0.01)), (1, (0.0932386, 0.0065884)), (9, (0.0792501, 0.0025003)), (99, (0.0628058, 0.00062517))],
)
def test_gain_schedule(it, expected):
    assert SPSAGradientEstimator(None).get_gain_parameters(it) == pytest.approx(expected, rel=1e-4)


def test_gain_floor_and_attributes_reread():
    est = SPSAGradientEstimator(None, c_initial=1e-6)
    assert est.get_gain_parameters(3)[0] == 1e-4
    est.c_initial, est.min_perturbation = 2.0, 0.0
    assert est.get_gain_parameters(0) == (2.0, 0.01)


def test_estimate_replays_delta_and_reports(caplog):
    be = LossBackend()
    est = SPSAGradientEstimator(be)
    theta = np.array([0.3, -0.2, 0.5, 1.0])
    np.random.seed(11)
    with caplog.at_level(logging.DEBUG, logger="lumora.ml.dualprobe"):
        res = run(est.estimate_gradient(identity, passthrough, theta, shots=77, frozen_indices={-1}))
    np.random.seed(11)
    delta = np.random.choice([-1, 1], size=4)
    delta[-1] = 0
    lp, lm = np.sum((theta + 0.1 * delta) ** 2), np.sum((theta - 0.1 * delta) ** 2)
    np.testing.assert_allclose(res.gradients, (lp - lm) / 0.2 * delta)
    assert res.gradients[3] == 0 and res.function_value == pytest.approx((lp + lm) / 2)
    assert [s for _, s in be.seen] == [77, 77]
    np.testing.assert_allclose(be.seen[0][0], theta + 0.1 * delta)
    assert res.n_circuit_executions == 2 and res.method == "spsa"
    assert list(res.metadata) == [
        "iteration",
        "c_k",
        "a_k",
        "loss_plus",
        "loss_minus",
        "perturbation_norm",
        "total_circuits",
    ]
    assert res.metadata["iteration"] == 1 and res.metadata["total_circuits"] == 2
    assert res.metadata["perturbation_norm"] == pytest.approx(np.sqrt(3))
    assert "SPSA iteration 0: Executing 2 circuits with c_k=0.100000" in caplog.text
    assert "SPSA gradient computed: loss=" in caplog.text and "circuits=2" in caplog.text
    assert theta.tolist() == [0.3, -0.2, 0.5, 1.0]
    stats = est.get_statistics()
    assert list(stats) == [
        "iteration",
        "total_circuits_executed",
        "total_time_ms",
        "avg_time_per_gradient_ms",
        "current_c_k",
        "current_a_k",
    ]
    assert stats["iteration"] == 1 and stats["current_c_k"] == pytest.approx(0.0932386, rel=1e-5)


def test_matches_pennylane_spsa_under_the_same_seed():
    np.random.seed(3)
    layer = QuantumLayer(3, 2, ExactBackend())
    x = np.array([0.2, 0.5, 0.8])
    w = np.array([1.0, 2.0, 3.0]) / 3

    def builder(p):
        layer.parameters = p
        return layer.build_circuit(x)

    def loss(result):
        return float(w @ layer._process_measurements(result))

    dev = qml.device("default.qubit", wires=3)

    @qml.qnode(dev)
    def cost(p):
        for i in range(3):
            qml.RY(np.pi * x[i], wires=i)
        for b in range(2):
            for q in range(3):
                k = 3 * (b * 3 + q)
                qml.RX(p[k], wires=q)
                qml.RY(p[k + 1], wires=q)
                qml.RZ(p[k + 2], wires=q)
            for i in range(2):
                qml.CNOT(wires=[i, i + 1])
        return qml.expval(sum(w[i] * qml.PauliZ(i) for i in range(3)))

    theta = layer.parameters.copy()
    np.random.seed(5)
    res = run(SPSAGradientEstimator(ExactBackend(), c_initial=0.2).estimate_gradient(builder, loss, theta))
    np.random.seed(5)
    (pl_grad,) = qml.SPSAOptimizer(maxiter=10, c=0.2, gamma=0.101).compute_grad(
        cost, (pnp.array(theta, requires_grad=True),), {}
    )
    np.testing.assert_allclose(res.gradients, np.asarray(pl_grad), rtol=1e-7, atol=1e-9)


class FlightBackend:
    """Records the peak of executions in flight; the second call fails at once when asked."""

    def __init__(self, fail_second=False):
        self.in_flight = self.peak = self.calls = self.finished = 0
        self.fail_second = fail_second

    async def execute_circuit(self, circuit, shots=1000):
        self.calls += 1
        if self.fail_second and self.calls == 2:
            raise RuntimeError("backend down")
        self.in_flight += 1
        self.peak = max(self.peak, self.in_flight)
        await asyncio.sleep(0.02)
        self.in_flight -= 1
        self.finished += 1
        return circuit


def test_both_runs_in_flight_and_failure_leaves_counters():
    be = FlightBackend()
    est = SPSAGradientEstimator(be)
    run(est.estimate_gradient(lambda p: "c", lambda r: 1.0, np.zeros(3)))
    assert be.peak == 2
    bad = FlightBackend(fail_second=True)
    est2 = SPSAGradientEstimator(bad)

    async def main():
        with pytest.raises(RuntimeError, match="backend down"):
            await est2.estimate_gradient(lambda p: "c", lambda r: 1.0, np.zeros(3))
        assert bad.finished == 0
        await asyncio.sleep(0.05)  # the other run was left going, not cancelled
        assert bad.finished == 1

    run(main())
    assert (est2.iteration, est2.total_circuits_executed, est2.total_time_ms) == (0, 0, 0.0)


@pytest.mark.parametrize(
    "kwargs,exc",
    [
        ({"frozen_indices": [0]}, TypeError),
        ({"frozen_indices": frozenset({0})}, TypeError),
        ({"frozen_indices": {5}}, IndexError),
        ({"frozen_indices": {"a"}}, TypeError),
        ({"shots": "many"}, TypeError),
        ({"bogus": 1}, TypeError),
    ],
)
def test_argument_errors(kwargs, exc):
    be = LossBackend()
    with pytest.raises(exc):
        run(SPSAGradientEstimator(be).estimate_gradient(identity, passthrough, np.zeros(3), **kwargs))
    assert be.seen == []


def test_constructor_refuses_non_numbers():
    with pytest.raises(TypeError):
        SPSAGradientEstimator(None, c_initial="big")


def test_momentum_buffer_and_reset():
    est = SPSAGradientEstimator(LossBackend())
    theta = np.array([0.5, -0.5])
    assert not hasattr(est, "_momentum_buffer")
    np.random.seed(1)
    first = run(est.estimate_gradient_with_momentum(identity, passthrough, theta, momentum=0.5))
    raw1 = first.gradients.copy()
    np.testing.assert_array_equal(est._momentum_buffer, raw1)
    np.random.seed(2)
    second = run(est.estimate_gradient_with_momentum(identity, passthrough, theta, momentum=0.5))
    c = est.get_gain_parameters(1)[0]
    np.random.seed(2)
    d = np.random.choice([-1, 1], size=2)
    raw2 = (np.sum((theta + c * d) ** 2) - np.sum((theta - c * d) ** 2)) / (2 * c) * d
    np.testing.assert_allclose(second.gradients, 0.5 * raw1 + 0.5 * raw2)
    with pytest.raises(ValueError):  # buffer of another length
        run(est.estimate_gradient_with_momentum(identity, passthrough, np.zeros(3)))
    assert est.iteration == 3 and len(est._momentum_buffer) == 2
    est.c_initial = 0.3
    est.reset()
    assert not hasattr(est, "_momentum_buffer")
    assert (est.iteration, est.total_circuits_executed, est.total_time_ms, est.c_initial) == (0, 0, 0.0, 0.3)
    assert est.get_statistics()["avg_time_per_gradient_ms"] == 0


# ------------------------------------------------------------------ adaptive gains


def filled(grad_norms, losses):
    opt = SPSAOptimizerWithAdaptiveGains(None)
    opt.gradient_history.extend(np.array([g, 0.0]) for g in grad_norms)
    opt.loss_history.extend(losses)
    return opt


@pytest.mark.parametrize(
    "norms,losses,c_factor,a_factor",
    [
        ([1.0] * 5, [1.0] * 5, 0.9, 1.1),  # both rules fire
        ([0.0, 3.0] * 3, [1.0, 0.8, 0.5] * 2, 1.1, 1.0),  # variance 2.25; 1.0 -> 0.5
        ([0.0, 1.0] * 2, [1.0, 1.05] * 2, 1.0, 1.0),  # variance 0.25; rising by 5 %
        ([1.0] * 2, [0.0, 0.0], 0.9, 1.1),  # a zero oldest loss is no progress
        ([9.0] * 15 + [1.0] * 10, [5.0] * 15 + [2.0, 1.0] * 5, 0.9, 1.0),  # only the last 10 count
        ([1.0], [1.0], 1.0, 1.0),  # too little history
    ],
)
def test_adapt_gains_table(norms, losses, c_factor, a_factor, caplog):
    opt = filled(norms, losses)
    with caplog.at_level(logging.INFO, logger="lumora.ml.dualprobe"):
        opt._adapt_gains()
        opt._adapt_gains()
    assert opt.spsa.c_initial == pytest.approx(0.1 * c_factor**2)
    assert opt.spsa.a_initial == pytest.approx(0.01 * a_factor**2)
    assert ("Decreased c_initial" in caplog.text) == (c_factor < 1)
    assert ("Increased a_initial due to slow convergence" in caplog.text) == (a_factor > 1)


def test_adaptive_wrapper_counts_histories_and_statistics():
    with pytest.raises(ValueError):
        SPSAOptimizerWithAdaptiveGains(None, adapt_every=0)
    opt = SPSAOptimizerWithAdaptiveGains(LossBackend(lambda p: 1.0), adapt_every=-1)
    for _ in range(3):
        res = run(opt.estimate_gradient(identity, passthrough, np.ones(2), shots=5))
    assert res.method == "spsa" and len(opt.gradient_history) == len(opt.loss_history) == 3
    # adapt_every -1 acts as 1: the 3rd call adapted from two flat, zero-gradient entries
    assert opt.spsa.c_initial == pytest.approx(0.09) and opt.spsa.a_initial == pytest.approx(0.011)
    with pytest.raises(TypeError):
        run(opt.estimate_gradient(identity, passthrough, np.ones(2), bogus=1))
    assert len(opt.loss_history) == 3
    opt.reset()
    stats = opt.get_statistics()
    assert list(stats)[-2:] == ["gradient_history_length", "loss_history_length"]
    assert stats["iteration"] == 0 and stats["gradient_history_length"] == 0
    # the refused call still adapted first (count 3, a multiple of 1)
    assert stats["current_c_k"] == pytest.approx(0.081)


@pytest.mark.parametrize("wrapped", [False, True])
def test_a_tessel_layer_trains_on_the_mock_backend(wrapped):
    backend, layer, builder, loss = mock_layer_problem()
    est = SPSAOptimizerWithAdaptiveGains(backend, 5) if wrapped else SPSAGradientEstimator(backend, c_initial=0.3)
    losses, _ = descend(lambda p: est.estimate_gradient(builder, loss, p, shots=2000), layer.parameters.copy(), 0.3, 40)
    assert np.mean(losses[-5:]) < losses[0] - 0.5
