"""Hybrid model patterns: the model, its blocks and the factory."""

import numpy as np
import pytest

from lumora.core import UnifiedCircuit
from lumora.workflows.recipebook import (
    ClassicalPostprocessor,
    QuantumClassicalHybrid,
    QuantumLayer,
    QuantumPreprocessor,
    create_hybrid_model,
)


def test_hybrid_stages():
    only = create_hybrid_model(lambda x: ("q", x))
    assert (only.classical_preprocessor, only.classical_postprocessor) == (None, None)
    token = object()
    assert only(token) == ("q", token)
    full = QuantumClassicalHybrid(
        lambda x: x + 1, classical_preprocessor=lambda x: x * 10, classical_postprocessor=lambda x: -x
    )
    assert full(2) == -21 and full.forward(0) == -1

    class Sub(QuantumClassicalHybrid):
        def forward(self, x):
            return "own"

    assert Sub(len)(1) == "own"


def test_failing_stage_ends_forward():
    called = []

    def pre(x):
        raise RuntimeError("pre")

    with pytest.raises(RuntimeError, match="pre"):
        create_hybrid_model(called.append, pre)(1)
    assert called == []


def test_preprocessor_and_postprocessor_forward():
    circuit = UnifiedCircuit(2)
    pre = QuantumPreprocessor(lambda d: circuit, 2.7)
    assert pre.n_qubits == 2 and pre([1, 2]) is circuit and pre.encode(None) is circuit
    post = ClassicalPostprocessor(np.tanh)
    assert post(0.0) == 0.0 and post.process(np.array([0.0])).tolist() == [0.0]
    with pytest.raises(TypeError, match=r"Argument 'n_qubits' has incorrect type \(expected int, got str\)"):
        QuantumPreprocessor(len, "2")


def test_layer_draws_from_global_generator():
    np.random.seed(7)
    a, b = QuantumLayer(None, 2, 4), QuantumLayer(None, 2, 4)
    np.random.seed(7)
    draws = np.random.randn(4) * 0.1, np.random.randn(4) * 0.1
    np.testing.assert_array_equal(a.parameters, draws[0])
    np.testing.assert_array_equal(b.parameters, draws[1])
    assert list(vars(a)) == ["circuit_builder", "n_qubits", "n_parameters", "parameters"]


def test_layer_forward_passes_its_own_array():
    seen = []
    layer = QuantumLayer(lambda x, p: seen.append((x, p)) or "c", 1, 2)
    assert layer("x") == "c" and seen[0][1] is layer.parameters


def test_layer_updates_and_copies():
    layer = QuantumLayer(None, 1, 3)
    fresh = np.array([1.0, 2.0, 3.0])
    layer.update_parameters(fresh)
    fresh[0] = 99
    assert layer.parameters.tolist() == [1.0, 2.0, 3.0]
    got = layer.get_parameters()
    got[1] = -1
    assert layer.parameters.tolist() == [1.0, 2.0, 3.0]
    layer.update_parameters(np.ones((3, 2)))  # only the first dimension is checked
    assert layer.parameters.shape == (3, 2) and layer.n_parameters == 3
    before = layer.parameters
    with pytest.raises(ValueError, match="^Expected 3 parameters, got 2$"):
        layer.update_parameters(np.ones(2))
    assert layer.parameters is before


def test_layer_sizes():
    empty = QuantumLayer(None, 1, 0)
    assert empty.parameters.shape == (0,)
    empty.update_parameters([])
    with pytest.raises(ValueError, match="^Expected 0 parameters, got 1$"):
        empty.update_parameters([1.0])
    assert QuantumLayer(None, 1.9, 3.7).n_parameters == 3
    with pytest.raises(ValueError):
        QuantumLayer(None, 1, -1)
    with pytest.raises(MemoryError):
        QuantumLayer(None, 1, 2**62)
    with pytest.raises(TypeError, match="Argument 'n_parameters'"):
        QuantumLayer(None, 1, None)
