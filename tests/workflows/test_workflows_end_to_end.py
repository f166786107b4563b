"""Workflows end to end on small data, with every quantum number from the state-vector engine."""

import numpy as np
import pytest

from lumora import _engine
from lumora.core import GateType
from lumora.embeddings import angle_encode
from lumora.workflows.cyclewright import ConvergenceChecker, OptimizationLoop, ParameterUpdate, run_cyclewright
from lumora.workflows.flowrail import DataPipeline, ResultAggregator, create_flowrail
from lumora.workflows.recipebook import ClassicalPostprocessor, QuantumLayer, create_hybrid_model


def z_expectations(circuit):
    """<Z_k> for every qubit k of a UnifiedCircuit, on the engine."""
    n = circuit.n_qubits
    return np.array([_engine.expectation(circuit, "I" * k + "Z" + "I" * (n - k - 1)) for k in range(n)])


def test_flowrail_angle_encoding_matches_closed_form():
    rows = np.random.RandomState(11).uniform(-3.0, 5.0, size=(24, 3))
    pipeline = create_flowrail(lambda x: angle_encode(np.pi * x), z_expectations, "mean", batch_size=5)
    pipeline.encoder.fit(rows)
    scaled = (rows - rows.min(0)) / (rows.max(0) - rows.min(0))

    per_row = DataPipeline(pipeline.encoder, pipeline.processor).run(rows)
    assert len(per_row) == 24
    # RY(pi * x)|0> has <Z> = cos(pi * x), qubit by qubit.
    np.testing.assert_allclose(np.array(per_row), np.cos(np.pi * scaled), atol=1e-12)
    np.testing.assert_allclose(pipeline.run(rows), np.cos(np.pi * scaled).mean(0), atol=1e-12)
    extremes = ResultAggregator("max")(per_row)
    np.testing.assert_allclose(extremes, np.ones(3), atol=1e-12)  # each feature's minimum maps to angle 0


def build(x, theta):
    """Angle-encode two features, then a trainable RY layer, a CNOT and a final RY."""
    c = angle_encode(x)
    c.add_gate(GateType.RY, [0], parameters={"angle": float(theta[0])})
    c.add_gate(GateType.RY, [1], parameters={"angle": float(theta[1])})
    c.add_gate(GateType.CNOT, [0, 1])
    c.add_gate(GateType.RY, [1], parameters={"angle": float(theta[2])})
    return c


@pytest.fixture
def hybrid_task():
    rs = np.random.RandomState(5)
    x = rs.uniform(0.0, 1.0, size=(12, 2))
    layer = QuantumLayer(build, 2, 3)
    model = create_hybrid_model(
        layer, preprocessing=lambda v: np.pi * v, postprocessing=ClassicalPostprocessor(lambda c: z_expectations(c)[1])
    )
    truth = np.array([0.7, -1.1, 0.4])
    layer.update_parameters(truth)
    y = np.array([model(v) for v in x])

    def loss(theta):
        layer.update_parameters(theta)
        return float(np.mean([(model(v) - t) ** 2 for v, t in zip(x, y)]))

    def shift_gradient(theta):
        """Parameter shift: every angle sits in one RY, so d<Z>/dθ = (f(θ+π/2) - f(θ-π/2)) / 2."""
        layer.update_parameters(theta)
        residual = np.array([model(v) for v in x]) - y
        grad = np.zeros_like(theta)
        for j in range(len(theta)):
            shifted = []
            for s in (np.pi / 2, -np.pi / 2):
                layer.update_parameters(theta + s * np.eye(len(theta))[j])
                shifted.append(np.array([model(v) for v in x]))
            grad[j] = np.mean(2 * residual * (shifted[0] - shifted[1]) / 2)
        layer.update_parameters(theta)
        return grad

    return layer, loss, shift_gradient


def test_hybrid_model_trained_with_adam_and_parameter_shift(hybrid_task):
    layer, loss, shift_gradient = hybrid_task
    start = np.array([0.1, 0.1, 0.1])
    fd = np.array([(loss(start + 1e-6 * e) - loss(start - 1e-6 * e)) / 2e-6 for e in np.eye(3)])
    np.testing.assert_allclose(shift_gradient(start), fd, atol=1e-7)

    loop = OptimizationLoop(loss, ParameterUpdate(0.05, "adam"), ConvergenceChecker(1e-12, patience=30), 400)
    result = loop.run(start, gradient_function=shift_gradient)
    assert result["loss_history"][0] > 0.05
    assert result["loss"] < 1e-4, result["loss"]
    assert result["iterations"] == len(result["loss_history"]) < 400
    layer.update_parameters(result["parameters"])
    assert loss(layer.get_parameters()) < 1e-4


def test_hybrid_model_trained_by_run_cyclewright_finite_differences(hybrid_task):
    layer, loss, _ = hybrid_task
    result = run_cyclewright(loss, np.array([0.1, 0.1, 0.1]), learning_rate=0.5, max_iterations=300, tolerance=1e-12)
    assert result["loss_history"][0] > 0.05
    assert result["loss"] < 1e-4, result["loss"]
