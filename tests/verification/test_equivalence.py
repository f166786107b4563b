import math

import numpy as np
import pytest
from qiskit.quantum_info import Operator
from support.qiskit_unitary import WIDTH, random_small_circuit, to_qiskit

from lumora.core import Gate, GateType, UnifiedCircuit
from lumora.verification import equivalence as eq

PARAMS = {
    "RX": {"angle": 0.7},
    "RY": {"angle": -1.1},
    "RZ": {"angle": 2.3},
    "GPI": {"phi": 0.4},
    "GPI2": {"phi": -0.9},
    "MS": {"phi0": 0.3, "phi1": 1.2, "theta": math.pi / 4},
}


def circuit(n, *gates):
    c = UnifiedCircuit(n)
    for g in gates:
        kind, targets, *rest = g
        c.add_gate(GateType[kind], list(targets), parameters=rest[0] if rest else None)
    return c


@pytest.mark.parametrize("kind", list(WIDTH))
@pytest.mark.parametrize("n_controls", [0, 1])
def test_every_gate_kind_matches_qiskit(kind, n_controls):
    n = WIDTH[kind] + n_controls + 1
    targets = list(range(n - 1, n - 1 - WIDTH[kind], -1))  # reversed order exercises the qubit map
    c = UnifiedCircuit(n)
    for q in range(n):
        c.add_gate(GateType.H, [q])
    c.add_gate(GateType[kind], targets, controls=list(range(n_controls)) or None, parameters=PARAMS.get(kind))
    np.testing.assert_allclose(eq._circuit_to_matrix(c), Operator(to_qiskit(c)).data, atol=1e-10)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6])
def test_random_circuits_match_qiskit(n):
    for seed in range(3):
        c = random_small_circuit(n, 25, seed=100 * n + seed)
        u = eq._circuit_to_matrix(c)
        assert u.dtype == np.complex128 and u.shape == (2**n, 2**n)
        np.testing.assert_allclose(u, Operator(to_qiskit(c)).data, atol=1e-10)


def _variants(c):
    """The circuit, a global-phase copy (RZ(2pi) = -I) and a copy missing one gate."""
    phase = c.copy()
    phase.add_gate(GateType.RZ, [0], parameters={"angle": 2 * math.pi})
    dropped = UnifiedCircuit(c.n_qubits)
    for g in c.gates[:-1]:
        dropped.add_gate(g.gate_type, g.targets, controls=g.controls, parameters=g.parameters)
    return phase, dropped


@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_verdicts_agree_with_qiskit_equiv(n):
    checker = eq.EquivalenceChecker()
    for seed in range(3):
        c = random_small_circuit(n, 12, seed=seed)
        c.add_gate(GateType.RX, [0], parameters={"angle": 0.5})
        for other in (c, *_variants(c)):
            expected = Operator(to_qiskit(c)).equiv(Operator(to_qiskit(other)))
            ok, details = eq.check_circuit_equivalence(c, other)
            assert type(ok) is np.bool_ and ok == expected
            assert eq.circuits_equal_up_to_phase(c, other) == expected
            assert checker.check_circuit(c, other)["equivalent"] == expected


def test_unitary_edge_cases():
    ident = np.eye(2, dtype=complex)
    np.testing.assert_array_equal(eq._circuit_to_matrix(UnifiedCircuit(2)), np.eye(4))
    np.testing.assert_allclose(eq._circuit_to_matrix(circuit(1, ("X", [0]), ("Z", [0]))), [[0, 1], [-1, 0]])
    np.testing.assert_allclose(eq._circuit_to_matrix(circuit(1, ("Z", [0]), ("X", [0]))), [[0, -1], [1, 0]])
    np.testing.assert_allclose(eq._circuit_to_matrix(circuit(1, ("T", [0]), ("T", [0]))), np.diag([1, 1j]), atol=1e-15)
    np.testing.assert_array_equal(
        eq._circuit_to_matrix(circuit(2, ("CNOT", [1, 0])))[:, [0, 1, 2, 3]], np.eye(4)[:, [0, 3, 2, 1]]
    )
    # Rotations and other kinds act with their parameters.
    assert not np.allclose(eq._circuit_to_matrix(circuit(2, ("RZ", [0], {"angle": 0.3}), ("SWAP", [0, 1]))), np.eye(4))
    # Builders: qubit 0 is the leftmost Kronecker factor.
    x = np.array([[0, 1], [1, 0]])
    np.testing.assert_array_equal(eq._single_qubit_gate_matrix(x, 0, 2), np.kron(x, ident))
    np.testing.assert_array_equal(eq._single_qubit_gate_matrix(x, 1.9, 2), np.kron(ident, x))
    np.testing.assert_array_equal(eq._single_qubit_gate_matrix(x, 5, 2), np.eye(4))
    np.testing.assert_array_equal(eq._cnot_matrix(2, 0, 1), np.eye(4)[[0, 1, 3, 2]])
    np.testing.assert_array_equal(eq._cnot_matrix(n_qubits=2, control=1, target=0), np.eye(4)[[0, 3, 2, 1]])


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: eq._cnot_matrix(1, 0, 0), ValueError),
        (lambda: eq._cnot_matrix(2, 0, 2), ValueError),
        (lambda: eq._cnot_matrix(13, 0, 1), ValueError),
        (lambda: eq._single_qubit_gate_matrix(np.eye(2), 0, 40), ValueError),
        (lambda: eq._single_qubit_gate_matrix(np.eye(3), 0, 2), ValueError),
        (lambda: eq._single_qubit_gate_matrix(np.eye(2), "0", 2), TypeError),
        (lambda: eq._circuit_to_matrix(UnifiedCircuit(13)), ValueError),
        (lambda: eq._circuit_to_matrix(circuit(1, ("RX", [0], {"angle": "x"}))), ValueError),
        (lambda: eq.EquivalenceChecker().compare_multiple_circuits((UnifiedCircuit(1),)), TypeError),
        (lambda: eq.check_unitary_equivalence(np.eye(2), np.eye(2), "tol"), TypeError),
        (lambda: eq.check_state_equivalence([1, 0], [1, 0, 0]), ValueError),
        (lambda: eq.check_unitary_equivalence(np.ones(2), np.ones(2)), ValueError),
    ],
)
def test_refused_input(call, exc):
    with pytest.raises(exc):
        call()


def test_gate_outside_the_circuit_is_refused():
    c = UnifiedCircuit(2)
    c.gates.append(Gate(GateType.X, [5]))
    with pytest.raises(ValueError):
        eq._circuit_to_matrix(c)


def test_unitary_comparisons():
    i2 = np.eye(2)
    ok, d = eq.check_unitary_equivalence(i2, i2)
    assert type(ok) is np.bool_ and ok and d == 0.0 and type(d) is float
    assert eq.check_unitary_equivalence(i2, i2, 0) == (False, 0.0)  # strict
    assert eq.check_unitary_equivalence(i2, np.eye(4)) == (False, math.inf)
    assert not eq.check_unitary_equivalence(2 * i2, i2)[0]  # scaled is not unitary-equivalent
    r = eq.EquivalenceChecker().check_unitary(i2, 1j * i2)
    assert list(r) == ["equivalent", "distance", "global_phase", "matrix_norm_diff"]
    assert r["equivalent"] and r["distance"] == 0.0 and r["matrix_norm_diff"] == pytest.approx(2.0)
    assert r["global_phase"] == pytest.approx(math.pi / 2)
    r = eq.EquivalenceChecker().check_unitary(i2, np.eye(4))
    assert r == {"equivalent": False, "distance": math.inf, "global_phase": None, "matrix_norm_diff": math.inf}


@pytest.mark.parametrize(
    "s1, s2, ok, dist",
    [
        ([1, 0], [2, 0], True, 0.0),
        ([1, 0], [-1, 0], True, 0.0),
        ([1, 0], [0, 1], False, 1.0),
        ([1, 0], [0, 0], False, math.nan),
    ],
)
def test_state_comparisons(s1, s2, ok, dist):
    got_ok, got = eq.check_state_equivalence(np.array(s1), np.array(s2))
    assert type(got_ok) is np.bool_ and got_ok == ok
    assert got == pytest.approx(dist, nan_ok=True, abs=1e-15)


def test_circuit_checks():
    a, b = circuit(1, ("X", [0]), ("Z", [0])), circuit(1, ("Z", [0]), ("X", [0]))
    ok, details = eq.check_circuit_equivalence(a, b)
    assert ok
    assert list(details) == [
        "unitary_distance",
        "n_qubits",
        "circuit1_depth",
        "circuit2_depth",
        "circuit1_gates",
        "circuit2_gates",
    ]
    assert details["unitary_distance"] == pytest.approx(0, abs=1e-12)
    assert [details[k] for k in list(details)[1:]] == [1, 2, 2, 2, 2]
    ok, details = eq.check_circuit_equivalence(circuit(1, ("H", [0]), ("H", [0])), UnifiedCircuit(1))
    assert ok and (details["circuit1_depth"], details["circuit2_depth"]) == (2, 0)

    checker = eq.EquivalenceChecker()
    wide = checker.check_circuit(UnifiedCircuit(1), UnifiedCircuit(2))
    assert wide == {"equivalent": False, "details": {"reason": "Different number of qubits"}}
    assert eq.check_circuit_equivalence(UnifiedCircuit(1), UnifiedCircuit(2)) == (False, wide["details"])

    r = checker.check_circuit(circuit(1, ("Z", [0])), UnifiedCircuit(1))
    assert not r["equivalent"] and r["details"]["unitary_distance"] == pytest.approx(1.0)
    assert r["basis_state_tests"] == [
        {"input_state": 0, "equivalent": True, "distance": 0.0},
        {"input_state": 1, "equivalent": True, "distance": 0.0},
    ]
    r = checker.check_circuit(circuit(3, ("CNOT", [0, 2])), circuit(3, ("CNOT", [0, 2])))
    assert [t["input_state"] for t in r["basis_state_tests"]] == [0, 1, 2, 3]


def test_compare_multiple_and_tolerance():
    checker = eq.EquivalenceChecker()
    r = checker.compare_multiple_circuits([])
    assert r["n_circuits"] == 0 and r["equivalence_matrix"].shape == (0, 0) and r["all_equivalent"]
    assert checker.compare_multiple_circuits([UnifiedCircuit(1)])["equivalence_matrix"].tolist() == [[True]]
    cs = [
        circuit(1, ("X", [0]), ("Z", [0])),
        circuit(1, ("Z", [0]), ("X", [0])),
        circuit(1, ("Y", [0])),
        UnifiedCircuit(1),
        UnifiedCircuit(2),
    ]
    r = checker.compare_multiple_circuits(cs)
    m = r["equivalence_matrix"]
    assert m.dtype == bool and not r["all_equivalent"]
    expected = np.eye(5, dtype=bool)
    expected[np.ix_([0, 1, 2], [0, 1, 2])] = True  # XZ, ZX and Y agree up to phase
    np.testing.assert_array_equal(m, expected)

    # 10**6 circuits would need 10**12 bytes of matrix: refused before any is allocated
    with pytest.raises(MemoryError, match="1000000 x 1000000 circuits needs"):
        checker.compare_multiple_circuits([UnifiedCircuit(1)] * 10**6)

    near = circuit(1, ("RZ", [0], {"angle": 1e-3}))
    assert not checker.check_circuit(near, UnifiedCircuit(1))["equivalent"]
    checker.tolerance = 1e-3
    assert checker.check_circuit(near, UnifiedCircuit(1))["equivalent"]
