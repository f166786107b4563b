"""Batch SPSA through the batch manager: δ replayed from numpy's global
generator, batch order, the tessel layer (bare and under `tessel`), the counts
fallback and the subsampled variant."""

import asyncio
import logging
from types import SimpleNamespace

import numpy as np
import pytest
from support.qml_backends import ExactBackend, exact_result
from support.training import descend

from lumora.backends.backend_manager import MockQuantumBackend
from lumora.backends.quantum_backend_interface import ExecutionResult
from lumora.ml import twinprobe
from lumora.ml.bargepool import CircuitBatchManager
from lumora.ml.tessel import QuantumLayer
from lumora.ml.twinprobe import (
    GradientResult,
    ParallelSPSAEstimator,
    SPSABatchGradientEstimator,
    SubsampledSPSAEstimator,
)

LOG = "lumora.ml.twinprobe"


def run(c):
    return asyncio.run(c)


class ToyLayer:
    """The circuit of a sample is (parameters, x); the 'result' a dict read back by the layer."""

    def __init__(self, n=3):
        self.parameters = np.linspace(0.1, 0.5, n)
        self.built = []

    def build_circuit(self, x):
        self.built.append((self.parameters.copy(), x))
        return (self.parameters.copy(), float(x))

    def _process_measurements(self, result):
        p, x = result
        return np.array([x * np.sum(p**2)])


class EchoManager:
    def __init__(self):
        self.calls = []

    async def execute_batch(self, circuits, shots=1000, wait_for_results=True):
        self.calls.append((list(circuits), shots, wait_for_results))
        return list(circuits)


def sq_loss(out, y):
    return float((out[0] - y) ** 2)


def test_module_names():
    assert SPSABatchGradientEstimator is ParallelSPSAEstimator
    assert issubclass(SubsampledSPSAEstimator, ParallelSPSAEstimator)
    assert GradientResult is not __import__("lumora.ml.dualprobe", fromlist=["x"]).GradientResult
    assert GradientResult.__dataclass_fields__["method"].default == "spsa_parallel_batch"
    assert twinprobe.CircuitBatchManager is CircuitBatchManager


def test_batch_estimate_replays_delta_and_orders_the_batch(caplog):
    layer, mgr = ToyLayer(), EchoManager()
    before = layer.parameters
    est = ParallelSPSAEstimator(None, mgr)
    xs, ys = np.array([1.0, 2.0, 3.0]), np.array([0.0, 1.0, 0.5])
    np.random.seed(4)
    with caplog.at_level(logging.DEBUG, logger=LOG):
        res = run(est.estimate_batch_gradient(layer, xs, ys, sq_loss, shots=321))
    np.random.seed(4)
    d = np.random.choice([-1, 1], size=3)
    pp, pm = before + 0.1 * d, before - 0.1 * d
    lp = np.mean([(x * np.sum(pp**2) - y) ** 2 for x, y in zip(xs, ys)])
    lm = np.mean([(x * np.sum(pm**2) - y) ** 2 for x, y in zip(xs, ys)])
    np.testing.assert_allclose(res.gradients, (lp - lm) / 0.2 * d)
    assert res.function_value == pytest.approx((lp + lm) / 2)
    circuits, shots, wait = mgr.calls[0]
    assert shots == 321 and wait is True and len(circuits) == 6
    assert [c[1] for c in circuits] == [1.0, 2.0, 3.0, 1.0, 2.0, 3.0]
    np.testing.assert_allclose(circuits[0][0], pp)
    np.testing.assert_allclose(circuits[3][0], pm)
    assert layer.parameters is not before and np.array_equal(layer.parameters, before)
    assert res.n_circuit_executions == 6 and est.total_circuits == 6 and res.method == "spsa_parallel_batch"
    assert res.metadata == {
        "iteration": 1,
        "c_k": 0.1,
        "a_k": 0.01,
        "batch_size": 3,
        "loss_plus": lp,
        "loss_minus": lm,
        "perturbation_norm": pytest.approx(np.sqrt(3)),
    }
    assert "Building 6 circuits for batch gradient..." in caplog.text
    assert "SPSA batch gradient: Submitting 6 circuits (batch_size=3, perturbations=2)" in caplog.text
    assert "circuits/s" in caplog.text
    run(est.estimate_batch_gradient(layer, xs, ys, sq_loss))
    assert est.iteration == 2 and mgr.calls[1][1] == 1000


@pytest.mark.parametrize(
    "it,expected", [(0, (0.1, 0.01)), (1, (0.09324, 0.006588)), (2.9, None), (9, (0.07925, 0.0025))]
)
def test_gain_schedule_has_no_floor(it, expected):
    est = ParallelSPSAEstimator(None, EchoManager(), c_initial=0.1)
    got = est.get_gain_parameters(it)
    assert got == pytest.approx(expected or est.get_gain_parameters(2), rel=1e-3)
    est.c_initial = 1e-9
    assert est.get_gain_parameters(0)[0] == 1e-9
    with pytest.raises(TypeError):
        est.get_gain_parameters("2")


def test_errors_leave_counters_and_parameters():
    mgr = EchoManager()
    est = ParallelSPSAEstimator(None, mgr)
    layer = ToyLayer()
    saved = layer.parameters.copy()
    with pytest.raises(ValueError, match="same length"):
        run(est.estimate_batch_gradient(layer, np.ones(3), np.ones(2), sq_loss))
    with pytest.raises(ZeroDivisionError):
        run(est.estimate_batch_gradient(layer, np.ones(0), np.ones(0), sq_loss))
    with pytest.raises(TypeError):
        est.estimate_batch_gradient(layer, np.ones(1), np.ones(1), sq_loss, shots="x")

    def bad_build(x):
        if len(layer.built) > 2:
            raise RuntimeError("build failed")
        return ToyLayer.build_circuit(layer, x)

    layer.build_circuit = bad_build
    with pytest.raises(RuntimeError, match="build failed"):
        run(est.estimate_batch_gradient(layer, np.ones(4), np.ones(4), sq_loss))
    assert np.array_equal(layer.parameters, saved)
    assert (est.iteration, est.total_circuits, est.total_time_ms, mgr.calls) == (0, 0, 0.0, [])


def test_counts_fallback_and_output_dim():
    est = ParallelSPSAEstimator(None, EchoManager())
    bare = SimpleNamespace(parameters=np.zeros(1))
    res = ExecutionResult(counts={"00": 30, "11": 70}, probabilities={})
    np.testing.assert_allclose(est._process_result(bare, res), [0.3, 0.0, 0.0, 0.7])
    full = SimpleNamespace(tessel=bare, output_dim=2)
    np.testing.assert_allclose(est._process_result(full, res), [0.3, 0.0])
    with pytest.raises(ValueError, match="without counts or _process_measurements"):
        est._process_result(bare, SimpleNamespace())
    with pytest.raises(ValueError):
        est._process_result(bare, SimpleNamespace(counts={}))
    with pytest.raises(ValueError, match="too many"):
        est._process_result(bare, SimpleNamespace(counts={"0" * 40: 1}))
    with pytest.raises(ZeroDivisionError):
        est._process_result(bare, SimpleNamespace(counts={"01": 0}))


def tessel_problem(backend, wrapped, n=3, depth=1):
    np.random.seed(2)
    layer = QuantumLayer(n, depth, backend)
    model = SimpleNamespace(tessel=layer, output_dim=n) if wrapped else layer
    xs = np.random.default_rng(0).uniform(0, 1, size=(4, n))
    ys = np.zeros(4)

    def loss(out, y):  # drive every qubit towards |1>
        return float(np.sum(out) - y)

    return layer, model, xs, ys, loss


@pytest.mark.parametrize("wrapped", [False, True])
def test_tessel_layer_exact_gradient_direction(wrapped):
    layer, model, xs, ys, loss = tessel_problem(ExactBackend(), wrapped)
    est = ParallelSPSAEstimator(ExactBackend(), c_initial=0.05)
    assert isinstance(est.batch_manager, CircuitBatchManager)
    theta = layer.parameters.copy()
    np.random.seed(9)
    res = run(est.estimate_batch_gradient(model, xs, ys, loss))
    np.random.seed(9)
    d = np.random.choice([-1, 1], size=theta.size)

    def batch_loss(p):
        layer.parameters = p
        return np.mean([loss(layer._process_measurements(exact_result(layer.build_circuit(x))), 0) for x in xs])

    lp, lm = batch_loss(theta + 0.05 * d), batch_loss(theta - 0.05 * d)
    np.testing.assert_allclose(res.gradients, (lp - lm) / 0.1 * d, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("cls", [ParallelSPSAEstimator, SubsampledSPSAEstimator])
def test_tessel_layer_trains_through_bargepool_on_the_mock_backend(cls):
    backend = MockQuantumBackend()
    layer, model, xs, ys, loss = tessel_problem(backend, wrapped=True, n=2)
    est = cls(backend, c_initial=0.3)
    p0 = layer.parameters.copy()

    def step(p):
        layer.parameters = p
        return est.estimate_batch_gradient(model, xs, ys, loss, shots=2000)

    losses, _ = descend(step, p0, 0.3, 30)
    assert np.mean(losses[-5:]) < losses[0] - 0.5
    assert est.iteration == 30 and not np.array_equal(p0, layer.parameters)


def test_subsample_draws_distinct_positions(caplog):
    mgr = EchoManager()
    est = SubsampledSPSAEstimator(None, mgr, c_initial=0.2)
    layer = ToyLayer()
    xs, ys = np.arange(10.0), np.arange(10.0) / 10
    np.random.seed(6)
    with caplog.at_level(logging.DEBUG, logger=LOG):
        res = run(est.estimate_batch_gradient(layer, xs, ys, sq_loss))
    np.random.seed(6)
    idx = np.random.choice(10, size=5, replace=False)
    circuits, _, _ = mgr.calls[0]
    assert [c[1] for c in circuits] == list(xs[idx]) * 2 and len(set(idx)) == 5
    assert res.method == "spsa_subsampled" and res.n_circuit_executions == 10
    assert res.metadata == {
        "iteration": 1,
        "subsample_size": 5,
        "full_batch_size": 10,
        "subsample_ratio": 0.5,
        "c_k": 0.2,
        "a_k": 0.01,
    }
    assert "Subsampled 5/10 samples" in caplog.text and "(subsample=5/10)" in caplog.text
    res3 = run(est.estimate_batch_gradient(layer, xs[:3], ys[:3], sq_loss))
    assert res3.metadata["subsample_size"] == 3 and res3.metadata["subsample_ratio"] == 1.0
    with pytest.raises(TypeError):
        run(est.estimate_batch_gradient(layer, [1.0, 2.0], [1.0, 2.0], sq_loss))
    with pytest.raises(TypeError):
        SubsampledSPSAEstimator(None, mgr, bogus=1)


@pytest.mark.parametrize(
    "size,var,after,line",
    [
        (5, 0.2, 6, "Increasing subsample size: 5 \u2192 6 (variance=0.2000)"),
        (10, 0.2, 10, None),
        (5, 0.04, 4, "Decreasing subsample size: 5 \u2192 4"),
        (5, 0.05, 5, None),
        (2, 0.0, 2, None),
        (12, 0.5, 10, "Increasing subsample size: 12 \u2192 10"),
        (1, 0.0, 2, "Decreasing subsample size: 1 \u2192 2"),
        (5, float("nan"), 5, None),
    ],
)
def test_adjust_subsample_size(size, var, after, line, caplog):
    est = SubsampledSPSAEstimator(None, EchoManager(), subsample_size=size)
    with caplog.at_level(logging.INFO, logger=LOG):
        est.adjust_subsample_size(var)
    assert est.subsample_size == after
    assert (line in caplog.text) if line else caplog.text == ""
