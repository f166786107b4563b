"""Fidelity kernel: exact and sampled fidelities, the swap test, the Fisher information
and the state helpers."""

import numpy as np
import pytest

from lumora import _engine
from lumora.core import GateType, UnifiedCircuit
from lumora.kernels.gramcore import QuantumKernel
from lumora.kernels.overlapgram import (
    FidelityQuantumKernel,
    average_fidelity,
    compute_overlapgram,
    quantum_fisher_information,
    state_fidelity,
    swap_test_fidelity,
    trace_distance,
)


def ry_map(x):
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.RY, [0], parameters={"angle": float(x[0])})
    c.add_gate(GateType.RY, [1], parameters={"angle": float(x[1])})
    c.add_gate(GateType.CNOT, [0, 1])
    return c


def one_qubit(theta):
    c = UnifiedCircuit(n_qubits=1)
    c.add_gate(GateType.RY, [0], parameters={"angle": float(theta)})
    return c


@pytest.fixture
def X():
    return np.random.default_rng(11).uniform(0, np.pi, (4, 2))


def test_statevector_kernel_equals_base_kernel_and_keeps_n_qubits(X):
    k = FidelityQuantumKernel(ry_map)
    K = k.compute_matrix(X)
    np.testing.assert_allclose(K, QuantumKernel(ry_map).compute_matrix(X), atol=1e-13)
    assert k.n_qubits is None
    c1, c2 = ry_map(X[0]), ry_map(X[1])
    assert k._compute_fidelity_statevector(c1, c2) == pytest.approx(
        abs(np.vdot(_engine.simulate(c1), _engine.simulate(c2))) ** 2
    )
    np.testing.assert_allclose(compute_overlapgram(X, ry_map), K, atol=1e-13)


@pytest.mark.parametrize("flag, stored", [(0, False), ("", False), (None, False), (1, True), ([0], True)])
def test_use_measurement_is_stored_by_truth_value(flag, stored):
    assert FidelityQuantumKernel(ry_map, use_measurement=flag).use_measurement is stored


def test_measurement_estimate_is_one_binomial_draw(X):
    k = FidelityQuantumKernel(ry_map, use_measurement=True)
    c1, c2 = ry_map(X[0]), ry_map(X[1])
    F = k._compute_fidelity_statevector(c1, c2)
    np.random.seed(5)
    v = k._estimate_fidelity_measurement(c1, c2, n_shots=200)
    np.random.seed(5)
    assert v == np.random.binomial(200, F) / 200
    with pytest.raises(ValueError, match="n_shots"):
        k._estimate_fidelity_measurement(c1, c2, 0)


def test_measurement_matrix_path_draws_like_the_per_entry_path(X):
    class PerEntry(FidelityQuantumKernel):
        def evaluate(self, x1, x2):
            return super().evaluate(x1, x2)

    np.random.seed(9)
    fast = FidelityQuantumKernel(ry_map, use_measurement=True).compute_matrix(X, X[:3])
    np.random.seed(9)
    slow = PerEntry(ry_map, use_measurement=True).compute_matrix(X, X[:3])
    np.testing.assert_array_equal(fast, slow)
    exact = FidelityQuantumKernel(ry_map).compute_matrix(X, X[:3])
    assert np.abs(fast - exact).max() < 0.1 and not np.array_equal(fast, exact)


def test_swap_test_mean_over_seeds_is_near_the_fidelity():
    a, b = one_qubit(0.3), one_qubit(1.9)
    F = np.cos((1.9 - 0.3) / 2) ** 2
    values = []
    for seed in range(40):
        np.random.seed(seed)
        values.append(swap_test_fidelity(a, b, 2000))
    assert np.mean(values) == pytest.approx(F, abs=0.01)
    assert all(0.0 <= v <= 1.0 for v in values)
    np.random.seed(1)
    first = swap_test_fidelity(a, b)
    np.random.seed(1)
    assert swap_test_fidelity(a, b) == first
    with pytest.raises(ValueError, match="1 and 2 qubits"):
        swap_test_fidelity(a, UnifiedCircuit(n_qubits=2))


@pytest.mark.parametrize("theta", [0.0, 0.7, 2.5])
def test_fisher_information_of_ry_is_one(theta):
    c = one_qubit(theta)
    assert quantum_fisher_information(c, 0) == pytest.approx(1.0, abs=1e-4)


def test_fisher_information_picks_the_indexed_parameter_and_checks_arguments():
    c = UnifiedCircuit(n_qubits=1)
    c.add_gate(GateType.H, [0])
    c.add_gate(GateType.RZ, [0], parameters={"angle": 0.4})
    c.add_gate(GateType.RX, [0], parameters={"angle": 0.0})
    # Parameter 0 is the RZ angle: a rotation of |+> about Z has Fisher information 1.
    assert quantum_fisher_information(c, 0, 1e-3) == pytest.approx(1.0, abs=1e-4)
    with pytest.raises(ValueError, match="out of range"):
        quantum_fisher_information(c, 2)
    with pytest.raises(ValueError, match="out of range"):
        quantum_fisher_information(c, -1)
    with pytest.raises(ValueError, match="delta"):
        quantum_fisher_information(c, 0, 0.0)
    with pytest.raises(TypeError, match="'parameter_idx'"):
        quantum_fisher_information(c, "0")


@pytest.mark.parametrize(
    "s1, s2, fid",
    [
        ((1, 0), (0, 1), 0.0),
        ((1, 0), (1, 0), 1.0),
        ((1j, 0), (1, 0), 1.0),
        ((2, 0), (2, 0), 16.0),
        ((1, 0), (0.7071067811865475, 0.7071067811865475), 0.4999999999999999),
    ],
)
def test_state_fidelity_worked_values(s1, s2, fid):
    assert state_fidelity(np.array(s1), np.array(s2)) == pytest.approx(fid, abs=1e-15)


def test_trace_distance_clips_rounding_above_one():
    v = np.ones(3) / np.sqrt(3)
    assert state_fidelity(v, v) > 1.0
    assert trace_distance(v, v) == 0.0
    assert trace_distance(np.array([1, 0]), np.array([0, 1])) == 1.0
    assert trace_distance(np.array([1, 0]), np.array([0.7071067811865475, 0.7071067811865475])) == pytest.approx(
        0.7071067811865476
    )
    with pytest.raises(ValueError):
        state_fidelity(np.ones(2), np.ones(3))


def test_average_fidelity(X):
    K = QuantumKernel(ry_map).compute_matrix(X)
    assert average_fidelity(X, ry_map) == pytest.approx((K.sum() - np.trace(K)) / 12)
    assert average_fidelity(X[:1], ry_map) == 1.0
    assert average_fidelity([], ry_map) == 1.0
