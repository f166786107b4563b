"""Projected kernel and measurement kernels: engine probabilities in a basis, Pauli
expectations of known states, distribution measures."""

import numpy as np
import pytest
from support.embed_checks import gate_list

from lumora import _engine
from lumora.core import GateType, UnifiedCircuit
from lumora.kernels.shadowgram import (
    ProjectedQuantumKernel,
    _get_pauli_expectations,
    bhattacharyya_coefficient,
    classical_shadow_kernel,
    compute_shadowgram,
    hellinger_distance,
    measurement_kernel,
    pauli_expectation_kernel,
)


def rot_map(x):
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.RY, [0], parameters={"angle": float(x[0])})
    c.add_gate(GateType.RZ, [0], parameters={"angle": float(x[1])})
    c.add_gate(GateType.RY, [1], parameters={"angle": float(x[1])})
    c.add_gate(GateType.CNOT, [0, 1])
    return c


def with_layer(circuit, basis):
    c = circuit.copy()
    for q in range(c.n_qubits):
        if basis == "X":
            c.add_gate(GateType.H, [q])
        elif basis == "Y":
            c.add_gate(GateType.RX, [q], parameters={"angle": -np.pi / 2})
    return c


def reference(X, Y, basis):
    P = lambda D: np.array([np.asarray(_engine.probabilities(with_layer(rot_map(x), basis))) for x in D])
    return (np.sqrt(P(X)) @ np.sqrt(P(Y)).T) ** 2


@pytest.fixture
def X():
    return np.random.default_rng(5).uniform(0, np.pi, (4, 2))


@pytest.mark.parametrize("basis", ["computational", "X", "Y", "Z", "x"])
def test_matrix_matches_engine_probabilities_in_each_basis(X, basis):
    k = ProjectedQuantumKernel(rot_map, measurement_basis=basis)
    K = k.compute_matrix(X, X[:3])
    ref_basis = basis if basis in ("X", "Y") else "computational"
    np.testing.assert_allclose(K, reference(X, X[:3], ref_basis), atol=1e-12)

    class PerEntry(ProjectedQuantumKernel):
        def evaluate(self, x1, x2):
            return super().evaluate(x1, x2)

    np.testing.assert_allclose(PerEntry(rot_map, measurement_basis=basis).compute_matrix(X, X[:3]), K, atol=1e-13)
    v = k.evaluate(X[0], X[0])
    assert type(v) is np.float64 and v == pytest.approx(1.0)


def test_basis_layer_goes_on_a_copy_never_on_the_callers_circuit():
    shared = rot_map([0.3, 0.4])
    before = gate_list(shared)
    k = ProjectedQuantumKernel(lambda x: shared, measurement_basis="Y")
    k.evaluate(0, 1)
    k.compute_matrix([0, 1])
    assert gate_list(shared) == before
    dist = k._get_measurement_distribution(shared)
    assert dist.shape == (4,) and dist.sum() == pytest.approx(1.0)
    np.testing.assert_allclose(dist, _engine.probabilities(with_layer(shared, "Y")), atol=1e-14)


def test_apply_basis_change_appends_to_the_given_circuit():
    k = ProjectedQuantumKernel(rot_map)
    c = UnifiedCircuit(n_qubits=3)
    assert k._apply_basis_change(c, "X") is c
    assert gate_list(c) == [("H", [q], None) for q in range(3)]
    c = UnifiedCircuit(n_qubits=3)
    k._apply_basis_change(c, "Y")
    assert gate_list(c) == [("RX", [q], -np.pi * 0.5) for q in range(3)]
    k._apply_basis_change(c, "Z")
    assert len(c.gates) == 3
    with pytest.raises(TypeError, match="Argument 'basis'"):
        k._apply_basis_change(c, None)


def test_distribution_kernel_and_measures():
    p = np.array([0.5, 0.5, 0.0, 0.0])
    q = np.array([0.0, 0.0, 0.25, 0.75])
    k = ProjectedQuantumKernel(rot_map)
    assert k._compute_distribution_kernel(p, p) == pytest.approx(1.0)
    assert k._compute_distribution_kernel(p, q) == 0.0
    assert bhattacharyya_coefficient(p, p) ** 2 == pytest.approx(k._compute_distribution_kernel(p, p))
    assert hellinger_distance(p, q) == 1.0
    v = np.ones(20) / 20  # rounding puts its coefficient above 1
    assert bhattacharyya_coefficient(v, v) > 1.0
    assert hellinger_distance(v, v) == 0.0
    # lists multiply element-wise too (Python's * repeated [0.5] 10**9 times: MemoryError)
    assert bhattacharyya_coefficient([0.25, 0.75], [0.25, 0.75]) == pytest.approx(1.0)
    assert bhattacharyya_coefficient(4, [0.25, 0.0]) == pytest.approx(1.0)
    assert k._compute_distribution_kernel([0.5, 0.5], [0.5, 0.5]) == pytest.approx(1.0)


def test_constructor_arguments():
    k = ProjectedQuantumKernel(rot_map, True, "X", 2.7)
    assert (k.n_qubits, k.measurement_basis, k.n_shots) == (1, "X", 2)
    with pytest.raises(TypeError, match="Argument 'measurement_basis'"):
        ProjectedQuantumKernel(rot_map, measurement_basis=None)


def test_measurement_kernel_and_shadowgram(X):
    np.testing.assert_allclose(measurement_kernel(X, rot_map, measurement_basis="X"), reference(X, X, "X"), atol=1e-12)
    mean = compute_shadowgram(X, rot_map, ["X", "Y"], X[:2])
    np.testing.assert_allclose(mean, (reference(X, X[:2], "X") + reference(X, X[:2], "Y")) / 2, atol=1e-12)
    with pytest.raises(ValueError, match="observables"):
        compute_shadowgram(X, rot_map, [])
    with pytest.raises(TypeError, match="Argument 'observables'"):
        compute_shadowgram(X, rot_map, ("X",))


def bell():
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.H, [0])
    c.add_gate(GateType.CNOT, [0, 1])
    return c


def test_pauli_expectations_of_known_states():
    np.testing.assert_allclose(
        _get_pauli_expectations(bell(), ["ZZ", "XX", "YY", "ZI", "IX", "II"]), [1, 1, -1, 0, 0, 1], atol=1e-12
    )
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.X, [0])  # qubit 0 first in the string
    np.testing.assert_allclose(_get_pauli_expectations(c, ["ZI", "IZ"]), [-1, 1], atol=1e-12)
    assert _get_pauli_expectations(c, []).shape == (0,)


@pytest.mark.parametrize("strings, match", [(["Z"], "'Z'"), (["ZA"], "'ZA'"), (["zz"], "'zz'")])
def test_bad_pauli_strings_raise_value_error(strings, match):
    with pytest.raises(ValueError, match=match):
        _get_pauli_expectations(bell(), strings)


def test_pauli_expectation_kernel(X):
    strings = ["ZI", "IZ", "XX"]
    E = np.array([_get_pauli_expectations(rot_map(x), strings) for x in X])
    K = pauli_expectation_kernel(X, rot_map, strings)
    np.testing.assert_allclose(K, E @ E.T, atol=1e-12)
    calls = []
    empty = pauli_expectation_kernel(X, lambda x: calls.append(1) or rot_map(x), [], X[:2])
    assert empty.shape == (4, 2) and not empty.any() and len(calls) == 6


def test_classical_shadow_kernel_ignores_the_feature_map():
    X = np.array([[0.0, 0.0], [3.0, 4.0]])
    K = classical_shadow_kernel(X, None, 2.5)
    np.testing.assert_allclose(K, [[1, np.exp(-5)], [np.exp(-5), 1]])
    with pytest.raises(TypeError, match="'n_shadows'"):
        classical_shadow_kernel(X, None, "5")
