import math

import numpy as np
import pytest
from qiskit.quantum_info import random_density_matrix, random_statevector
from qiskit.quantum_info import state_fidelity as qiskit_fidelity

from lumora.entanglement import measures as me
from lumora.entanglement import verification as ver
from lumora.entanglement import witnesses as wi

R = 1 / math.sqrt(2)
BELL = {"phi_plus": [R, 0, 0, R], "phi_minus": [R, 0, 0, -R], "psi_plus": [0, R, R, 0], "psi_minus": [0, R, -R, 0]}
GHZ3 = np.zeros(8)
GHZ3[[0, 7]] = R  # noqa: E702
W3 = np.zeros(8)
W3[[4, 2, 1]] = 1 / math.sqrt(3)  # noqa: E702
ZERO3 = np.eye(8)[0]


def dm(v):
    v = np.asarray(v, dtype=complex)
    return np.outer(v, v.conj())


@pytest.mark.parametrize("d", [2, 4, 8])
def test_fidelity_matches_qiskit(d):
    for seed in range(4):
        a, b = random_statevector(d, seed=seed), random_statevector(d, seed=seed + 50)
        ra, rb = random_density_matrix(d, seed=seed), random_density_matrix(d, seed=seed + 50, rank=1 + seed % d)
        cases = [(a.data, b.data, a, b), (a.data, rb.data, a, rb), (ra.data, b.data, ra, b), (ra.data, rb.data, ra, rb)]
        for x, y, qx, qy in cases:
            assert ver.state_fidelity(x, y) == pytest.approx(qiskit_fidelity(qx, qy, validate=False), abs=1e-8)
    v = random_statevector(d, seed=9).data
    assert ver.state_fidelity(v, v) == pytest.approx(1.0) and ver.state_fidelity(v, v) <= 1.0
    assert ver.state_fidelity(dm(v), dm(v)) == pytest.approx(1.0, abs=1e-7)


@pytest.mark.parametrize(
    "x, y, expected",
    [
        ([1, 0], [0, 1], 0.0),
        ([2, 0], [1, 0], 1.0),
        ([1, 1], [1, 0], 0.5),  # normalised: an unnormalised input does not score 1.0
        (np.diag([2.0, 0.0]), [1, 0], 1.0),
        ([0, 0], [1, 0], 0.0),  # zero trace
    ],
)
def test_fidelity_of_normalised_states(x, y, expected):
    assert ver.state_fidelity(np.array(x, dtype=complex), np.array(y, dtype=complex)) == pytest.approx(expected)


@pytest.mark.parametrize(
    "call",
    [
        lambda: ver.state_fidelity(np.array([[1, 1], [0, 0]]), np.eye(2) / 2),  # not Hermitian
        lambda: ver._matrix_sqrt(np.array([[1, 2], [0, 1]])),
        lambda: ver.state_fidelity([1, 0], [1, 0, 0, 0]),
        lambda: ver.state_fidelity(np.ones((2, 3)), [1, 0]),
        lambda: ver.verify_bell_state(np.eye(8)[0], "nope"),
        lambda: ver.verify_bell_state(np.eye(4)[0], "phi"),
        lambda: ver.verify_ghz_state(np.eye(4)[0]),
        lambda: ver.verify_w_state(np.eye(4)[0], -1),
        lambda: ver.verify_ghz_state(np.ones(1), 0),
        lambda: ver._check_ghz_parity(np.ones(4), 3),
        lambda: ver._check_permutation_symmetry(np.ones(2), 3),
        lambda: ver.EntanglementVerifier(np.ones(2**13)),
    ],
)
def test_value_errors(call):
    with pytest.raises(ValueError):
        call()


def test_messages_and_types():
    with pytest.raises(ValueError, match="^Bell state verification requires a two-qubit state$"):
        ver.verify_bell_state(np.eye(8)[0], "nope")
    with pytest.raises(ValueError, match="^Unknown Bell state: phi$"):
        ver.verify_bell_state(np.eye(4)[0], "phi")
    with pytest.raises(ValueError, match="^Expected 8-dimensional state for 3 qubits$"):
        ver.verify_ghz_state(np.eye(4)[0])
    with pytest.raises(ValueError, match="^Expected 0.5-dimensional state for -1 qubits$"):
        ver.verify_w_state(np.eye(4)[0], -1)
    for call in (
        lambda: ver.verify_bell_state(np.eye(4)[0], None),
        lambda: ver.verify_ghz_state(GHZ3, "3"),
        lambda: ver.EntanglementVerifier(GHZ3, n_qubits="3"),
    ):
        with pytest.raises(TypeError):
            call()


def test_matrix_sqrt():
    rho = random_density_matrix(4, seed=3).data
    s = ver._matrix_sqrt(rho)
    np.testing.assert_allclose(s @ s, rho, atol=1e-12)
    np.testing.assert_allclose(ver._matrix_sqrt(np.diag([4.0, -1e-17])), np.diag([2.0, 0.0]), atol=1e-15)


def test_bell_checks():
    r = ver.verify_bell_state(np.array(BELL["phi_plus"]))
    assert list(r) == ["target_fidelity", "is_bell_state", "bell_state_overlaps", "closest_bell_state"]
    assert r["target_fidelity"] == pytest.approx(1.0) and r["is_bell_state"] is True
    assert r["closest_bell_state"] == "phi_plus"
    assert list(r["bell_state_overlaps"].values()) == pytest.approx([1, 0, 0, 0], abs=1e-12)
    r = ver.verify_bell_state(dm([1, 0, 0, 0]), target_bell="psi_minus")
    assert list(r["bell_state_overlaps"].values()) == pytest.approx([0.5, 0.5, 0, 0])
    assert r["closest_bell_state"] == "phi_plus" and r["is_bell_state"] is False
    for name, v in BELL.items():
        assert ver.verify_bell_state(dm(v), name)["target_fidelity"] == pytest.approx(1.0)


@pytest.mark.parametrize(
    "state, n, fid, parity",
    [
        (GHZ3, 3, 1.0, 1.0),
        (ZERO3, 3, 0.5, 0.0),
        (np.array(BELL["phi_plus"]), 2, 1.0, 1.0),
        (2 * GHZ3, 3.9, 1.0, 1.0),  # normalised; 3.9 is used as 3
    ],
)
def test_ghz(state, n, fid, parity):
    for s in (state, dm(state)):
        r = ver.verify_ghz_state(s, n)
        assert r == {
            "fidelity": pytest.approx(fid),
            "is_ghz_state": fid > 0.95,
            "parity_expectation": pytest.approx(parity),
            "n_qubits": int(n),
        }


def test_ghz_parity_matches_dense_operator():
    x = np.array([[0, 1], [1, 0]])
    for n in (1, 2, 3, 4):
        p = x
        for _ in range(n - 1):
            p = np.kron(p, x)
        rho = random_density_matrix(2**n, seed=n).data
        psi = random_statevector(2**n, seed=n).data
        assert ver._check_ghz_parity(rho, n) == pytest.approx(np.trace(p @ rho).real, abs=1e-12)
        assert ver._check_ghz_parity(psi, n) == pytest.approx(np.vdot(psi, p @ psi).real, abs=1e-12)


@pytest.mark.parametrize(
    "state, n, fid, sym",
    [
        (W3, 3, 1.0, 1.0),
        (ZERO3, 3, 0.0, 0.0),
        (np.array([0, 1, 0, 0]), 2, 0.5, 0.0),
        (np.array([0, 1]), 1, 1.0, 1.0),
    ],
)
def test_w(state, n, fid, sym):
    r = ver.verify_w_state(state, n)
    assert r == {
        "fidelity": pytest.approx(fid),
        "is_w_state": fid > 0.95,
        "permutation_symmetry": pytest.approx(sym),
        "n_qubits": n,
    }
    assert ver._check_permutation_symmetry(dm(state), n) == pytest.approx(sym)


def test_verifier_keys_and_identification():
    v = ver.EntanglementVerifier(np.array(BELL["psi_minus"]))
    assert v.state.shape == (4, 4) and v.dim == 4 and v.n_qubits == 2
    assert list(v.verify_all_standard_states()) == ["phi_plus", "phi_minus", "psi_plus", "psi_minus", "ghz", "w"]
    assert v.identify_state() == ("psi_minus", pytest.approx(1.0))
    assert ver.EntanglementVerifier(GHZ3).identify_state() == ("ghz", pytest.approx(1.0))
    assert ver.EntanglementVerifier(dm(W3)).identify_state() == ("w", pytest.approx(1.0))
    assert ver.EntanglementVerifier(ZERO3).identify_state() == ("unknown", pytest.approx(0.5))
    assert ver.EntanglementVerifier(ZERO3).identify_state(0.4) == ("ghz", pytest.approx(0.5))
    assert ver.EntanglementVerifier(np.array([0, 1])).identify_state() == ("w", pytest.approx(1.0))
    rho = dm(GHZ3)
    assert ver.EntanglementVerifier(rho).state is rho


def test_verifier_error_entries():
    r = ver.EntanglementVerifier(np.eye(4), n_qubits=3.7).verify_all_standard_states()
    msg = "Expected 8-dimensional state for 3 qubits"
    assert r == {"ghz": {"error": msg}, "w": {"error": msg}}
    v = ver.EntanglementVerifier(np.eye(6) / 6)
    assert v.n_qubits == 2
    r = v.verify_all_standard_states()
    assert r["phi_plus"] == {"error": "Bell state verification requires a two-qubit state"}
    assert r["w"] == {"error": "Expected 4-dimensional state for 2 qubits"}
    assert v.identify_state() == ("unknown", 0.0)
    one = ver.EntanglementVerifier(np.ones(1))
    r = one.verify_all_standard_states()
    assert "error" in r["ghz"] and r["w"]["fidelity"] == 0.0
    assert one.identify_state() == ("unknown", 0.0)

    class Fixed(ver.EntanglementVerifier):
        def verify_all_standard_states(self):
            return {"w": {"fidelity": 0.9}}

    assert Fixed(GHZ3).identify_state() == ("w", 0.9)  # inclusive threshold, subclass used


@pytest.mark.parametrize("cls", [ver.EntanglementVerifier, me.EntanglementMeasure, wi.EntanglementWitness])
def test_zero_dimensional_state_is_refused(cls):
    # The verifier used to read shape[0] of an empty shape unchecked.
    with pytest.raises(IndexError):
        cls(np.array(5.0))
