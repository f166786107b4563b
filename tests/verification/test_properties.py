import math

import numpy as np
import pytest
from qiskit.quantum_info import Operator
from support.qiskit_unitary import random_small_circuit, to_qiskit

from lumora.core import Gate, GateType, UnifiedCircuit
from lumora.verification import equivalence
from lumora.verification import properties as pr


def circuit(n, *gates):
    c = UnifiedCircuit(n)
    for kind, targets, *rest in gates:
        c.add_gate(GateType[kind], list(targets), parameters=rest[0] if rest else None)
    return c


def single(n, gate):
    c = UnifiedCircuit(n)
    c.add_gate(gate.gate_type, gate.targets, controls=gate.controls, parameters=gate.parameters)
    return c


def test_module_shares_the_unitary_builder():
    assert pr._circuit_to_matrix is equivalence._circuit_to_matrix


@pytest.mark.parametrize(
    "matrix, ok, dev",
    [
        (np.ones((2, 3)), False, math.inf),
        (np.array([[1, 1], [0, 1]]), False, math.sqrt(3)),
        (np.eye(4), True, 0.0),
        (np.array([[0, 1j], [1j, 0]]), True, 0.0),
    ],
)
def test_is_unitary(matrix, ok, dev):
    flag, got = pr.is_unitary(matrix)
    assert flag == ok and got == pytest.approx(dev)
    assert pr.is_unitary(np.eye(2) * (1 + 1e-3), tolerance=1e-12)[0] == False  # noqa: E712


@pytest.mark.parametrize(
    "g1, g2, t1, t2, n, commute, norm",
    [
        ("X", "Z", [0], [0], 1, False, 2 * math.sqrt(2)),
        ("X", "Z", [0], [0], 2, False, 4.0),
        ("X", "Z", [0], [1], 2, True, 0.0),
        (GateType.CNOT, "X", [0, 1], [1], 2, True, 0.0),
        (GateType.CNOT, "Z", [0, 1], [1], 3, False, 4.0),
        ("RX", "Z", [0], [0], 1, True, 0.0),  # a bare rotation is angle 0
        ("H", "H", [0], [0], 4, True, 0.0),
    ],
)
def test_check_commutativity(g1, g2, t1, t2, n, commute, norm):
    flag, got = pr.check_commutativity(g1, g2, t1, t2, n)
    assert type(flag) is np.bool_ and flag == commute
    assert got == pytest.approx(norm, abs=1e-12)


def test_check_commutativity_errors():
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
        pr.check_commutativity("X", "Z", [0], [2], 2)
    with pytest.raises(TypeError):
        pr.check_commutativity("X", "Z", (0,), [0], 1)


@pytest.mark.parametrize("n", [2, 3, 4])
def test_commutation_matrix_matches_dense_reference(n):
    """Gates with parameters and controls, against the literal dense commutator of Qiskit's operators."""
    c = random_small_circuit(n, 14, seed=7 * n)
    c.add_gate(GateType.RZ, [0], parameters={"angle": 0.4})
    c.add_gate(GateType.Z, [0])
    ops = [Operator(to_qiskit(single(n, g))).data for g in c.gates]
    g = len(ops)
    expected = np.array([[np.linalg.norm(a @ b - b @ a) < 1e-10 for b in ops] for a in ops])
    r = pr.PropertyVerifier().analyze_commutativity(c)
    np.testing.assert_array_equal(r["commute_matrix"], expected)
    assert r["n_gates"] == g and r["total_pairs"] == g * (g - 1) // 2
    assert r["n_commuting_pairs"] == (expected.sum() - g) // 2
    assert r["commutativity_ratio"] == pytest.approx(r["n_commuting_pairs"] / r["total_pairs"])


@pytest.mark.parametrize(
    "gates, commuting, total, ratio",
    [
        ([], 0, 0, 1.0),
        ([("X", [0])], 0, 0, 1.0),
        ([("X", [0]), ("Z", [0])], 0, 1, 0.0),
        ([("X", [0]), ("X", [0])], 1, 1, 1.0),
        ([("RX", [0], {"angle": 0.3}), ("Z", [0])], 0, 1, 0.0),
    ],
)
def test_commutativity_report(gates, commuting, total, ratio):
    r = pr.PropertyVerifier().analyze_commutativity(circuit(1, *gates))
    assert list(r) == ["n_gates", "commute_matrix", "n_commuting_pairs", "total_pairs", "commutativity_ratio"]
    assert (r["n_commuting_pairs"], r["total_pairs"], r["commutativity_ratio"]) == (commuting, total, ratio)
    assert r["commute_matrix"].shape == (len(gates), len(gates)) and r["commute_matrix"].dtype == bool


def test_reports():
    v = pr.PropertyVerifier()
    minus_i = circuit(1, ("X", [0]), ("Z", [0]), ("X", [0]), ("Z", [0]))
    r = v.verify_identity(minus_i)
    assert not r["is_identity"] and r["distance_from_identity"] == pytest.approx(2 * math.sqrt(2))
    assert v.verify_identity(UnifiedCircuit(2)) == {
        "is_identity": True,
        "distance_from_identity": 0.0,
        "n_qubits": 2,
        "n_gates": 0,
    }
    assert v.verify_identity(circuit(1, ("X", [0])))["distance_from_identity"] == pytest.approx(2.0)
    assert not v.verify_identity(circuit(1, ("RX", [0], {"angle": 0.3})))["is_identity"]  # rotations act
    ok, details = pr.verify_splinter(np.eye(2), minus_i)
    assert ok and list(details) == ["distance", "n_gates", "depth", "correct"] and details["correct"] is ok
    ok, details = pr.verify_splinter(np.eye(4), minus_i)
    assert ok is False and details == {"distance": math.inf, "n_gates": 4, "depth": 4, "correct": False}
    assert not pr.verify_splinter(2 * np.eye(2), UnifiedCircuit(1))[0]  # a scaled matrix is no decomposition

    u = v.verify_unitarity(random_small_circuit(3, 20, seed=1))
    assert u["is_unitary"] and u["deviation"] < 1e-12 and list(u)[2:] == ["n_qubits", "n_gates", "depth"]
    full = v.check_all_properties(minus_i)
    assert list(full) == ["unitarity", "reversibility", "commutativity", "identity", "summary"]
    s = full["summary"]
    assert s["is_unitary"] is full["unitarity"]["is_unitary"] and s["is_identity"] is full["identity"]["is_identity"]
    assert (s["n_qubits"], s["n_gates"], s["depth"]) == (1, 4, 4)


def test_reversibility():
    v = pr.PropertyVerifier()
    c = random_small_circuit(3, 20, seed=4)
    assert v.verify_reversibility(c) == {"is_reversible": True, "can_construct_inverse": True, "n_qubits": 3}
    assert pr.is_reversible(None) is False
    with pytest.raises(TypeError, match="Argument 'circuit' has incorrect type"):
        v.verify_unitarity(None)
    bad = UnifiedCircuit(1)
    bad.gates.append(Gate(GateType.X, [3]))
    assert v.verify_reversibility(bad) == {"is_reversible": False, "can_construct_inverse": False, "n_qubits": 1}
    assert pr.is_reversible(UnifiedCircuit(13)) is False  # too wide for a dense unitary


def test_is_unitary_object_matrices_multiply_as_complex_numbers():
    # numpy's object matmul frees the previous cell's result when a later product fails,
    # leaving the output array pointing at freed memory: it must never be reached.
    from fractions import Fraction

    products = []

    class Entry:
        def conjugate(self):
            return self

        def __mul__(self, other):
            products.append(other)
            raise TypeError("no product")

        __rmul__ = __mul__

    with pytest.raises(TypeError):
        pr.is_unitary(np.array([[1, 2], [Entry(), 1]], dtype=object))
    assert products == []
    h = np.array([[Fraction(3, 5), Fraction(4, 5)], [Fraction(4, 5), Fraction(-3, 5)]], dtype=object)
    ok, dev = pr.is_unitary(h)
    assert ok and dev == pytest.approx(0.0, abs=1e-12)
