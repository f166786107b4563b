import numpy as np
import pytest
from qiskit.quantum_info import PTM, Chi, Kraus, Operator, average_gate_fidelity, process_fidelity, random_unitary

from lumora.tomography import channelscan as C

X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0 + 0j, -1])


def apply(kraus):
    return lambda rho: sum(k @ rho @ k.conj().T for k in kraus)


def depolarising(p, n):
    """rho -> (1 - p) rho + p I/d tr(rho), as Kraus operators over the Pauli strings."""
    paulis = [np.eye(1)]
    for _ in range(n):
        paulis = [np.kron(a, b) for a in paulis for b in (np.eye(2), X, Y, Z)]
    d2 = len(paulis)
    return [np.sqrt(1 - p + p / d2) * paulis[0]] + [np.sqrt(p / d2) * q for q in paulis[1:]]


def reset_then(u):
    """Reset qubit 0 to |0>, then the unitary u (two qubits)."""
    k0 = np.kron(np.array([[1, 0], [0, 0]]), np.eye(2))
    k1 = np.kron(np.array([[0, 1], [0, 0]]), np.eye(2))
    return [u @ k0, u @ k1]


CHANNELS = {
    "unitary-1": (1, [random_unitary(2, seed=1).data]),
    "depolarising-1": (1, depolarising(0.3, 1)),
    "reset-1": (1, [np.array([[1, 0], [0, 0]]), np.array([[0, 1], [0, 0]])]),
    "unitary-2": (2, [random_unitary(4, seed=2).data]),
    "depolarising-2": (2, depolarising(0.2, 2)),
    "reset-unitary-2": (2, reset_then(random_unitary(4, seed=3).data)),
}


@pytest.mark.parametrize("name", list(CHANNELS))
def test_reconstruct_process_matches_qiskit(name):
    n, kraus = CHANNELS[name]
    # Qiskit reads qubit 0 as the least significant factor; our public Pauli order has
    # qubit 0 as the leading digit, so the same matrices line up index for index.
    channel, d = Kraus(kraus), 2**n
    res = C.reconstruct_process(apply(kraus), n)
    assert list(res) == ["chi_matrix", "ptm", "average_fidelity"]
    assert res["ptm"].dtype == np.float64 and res["chi_matrix"].dtype == np.complex128
    np.testing.assert_allclose(res["ptm"], PTM(channel).data.real, atol=1e-10)
    np.testing.assert_allclose(res["chi_matrix"], Chi(channel).data / d, atol=1e-10)
    assert res["average_fidelity"] == pytest.approx(average_gate_fidelity(channel), abs=1e-10)
    assert type(res["average_fidelity"]) is np.float64
    t = C.ProcessTomography(n)
    for rho in t.input_states:  # the 4^n defaults span the operator space as well
        t.add_input_output(rho, apply(kraus)(rho))
    np.testing.assert_allclose(t.reconstruct_pauli_transfer_matrix(), res["ptm"], atol=1e-10)
    for target in (Operator(np.eye(d)), Operator(random_unitary(d, seed=9))):
        want = process_fidelity(channel, target, require_cp=False, require_tp=False)
        assert t.process_fidelity(Chi(target).data / d) == pytest.approx(want, abs=1e-10)


@pytest.mark.parametrize(
    "process,fidelity",
    [
        (lambda r: r, 1.0),
        (lambda r: np.eye(2) / 2, 0.5),
        (lambda r: np.array([[1, 0], [0, 0]]), 0.5),
        (lambda r: X @ r @ X, 1 / 3),
    ],
)
def test_one_qubit_average_fidelity_is_the_mean_over_the_six_states(process, fidelity):
    res = C.reconstruct_process(process, 1, n_measurements=5)
    assert res["average_fidelity"] == pytest.approx(fidelity, abs=1e-12)
    states = C.generate_input_states(1)
    mean = np.mean([np.real(np.trace(s @ process(s))) for s in states])
    assert mean == pytest.approx(fidelity)


def test_process_fidelity_clips_and_chi_of_identity():
    t = C.ProcessTomography(1)
    for s in C.generate_input_states(1):
        t.add_input_output(s, s)
    chi = t.reconstruct_chi_matrix()
    np.testing.assert_allclose(chi, np.diag([1, 0, 0, 0]), atol=1e-12)
    only00 = np.zeros((4, 4))
    only00[0, 0] = 1
    assert t.process_fidelity(only00) == pytest.approx(1.0)
    assert t.process_fidelity(2 * np.eye(4)) == 1.0  # clipped from 2
    assert t.process_fidelity(-np.eye(4)) == 0.0
    assert type(t.process_fidelity(np.eye(4))) is np.float64


def test_input_states():
    one = C.ProcessTomography(1).input_states
    assert [s.dtype.kind for s in one] == ["i", "i", "f", "c"]
    np.testing.assert_array_equal(one[3], [[0.5, -0.5j], [0.5j, 0.5]])
    six = C.generate_input_states(1)
    np.testing.assert_array_equal(six[5], [[0.5, 0.5j], [-0.5j, 0.5]])
    np.testing.assert_array_equal(six[4], [[0.5, -0.5], [-0.5, 0.5]])
    two = C.generate_input_states(2)
    assert len(two) == 36 and len(C.ProcessTomography(2).input_states) == 16
    np.testing.assert_array_equal(two[1 * 6 + 3], np.kron(six[1], six[3]))  # qubit 0 leftmost
    assert two[0].dtype.kind == "i" and two[2].dtype.kind == "f" and two[3].dtype.kind == "c"
    t = C.ProcessTomography(1, [])
    assert len(t.input_states) == 4 and t.dim == 2 and t.input_output_pairs == []
    given = [np.eye(4) / 4]
    t = C.ProcessTomography(2, given)
    assert t.input_states is given and t.dim == 4
    zero = C.ProcessTomography(0)
    assert zero.dim == 1 and [s.tolist() for s in zero.input_states] == [[[1]]]
    assert C.ProcessTomography(-1, [np.eye(2)]).dim == 0.5


def test_pairs_are_fitted_by_least_squares():
    u = random_unitary(2, seed=4).data
    pairs = [(s, u @ s @ u.conj().T) for s in C.generate_input_states(1)] * 2
    ptm = C.pauli_transfer_matrix(pairs, 1)
    np.testing.assert_allclose(ptm, PTM(Operator(u)).data.real, atol=1e-12)
    np.testing.assert_allclose(C.chi_matrix_reconstruction(pairs, 1), Chi(Operator(u)).data / 2, atol=1e-12)
    t = C.ProcessTomography(1)
    assert t.average_gate_fidelity() == 0.0 and type(t.average_gate_fidelity()) is float


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: C.ProcessTomography(1).reconstruct_pauli_transfer_matrix(), ValueError, "span 0 dimensions"),
        (lambda: C.pauli_transfer_matrix([(np.eye(2) / 2, np.eye(2) / 2)], 1), ValueError, "span 1 dimensions"),
        (lambda: C.chi_matrix_reconstruction([(np.eye(2), np.eye(2))] * 9, 1), ValueError, "needs 4"),
        (lambda: C.reconstruct_process(lambda r: r, 2, "5"), TypeError, "Argument 'n_measurements'"),
        (lambda: C.reconstruct_process(lambda r: r, 5), ValueError, "at most 4 qubits"),
        (lambda: C.ProcessTomography(5, [np.eye(2)]), ValueError, "at most 4 qubits"),
        (lambda: C.generate_input_states(2**80), ValueError, "at most 4 qubits"),
        (lambda: C.ProcessTomography(-1), TypeError, None),
        (lambda: C.generate_input_states(-3), TypeError, None),
        (lambda: C.ProcessTomography(1, (np.eye(2),)), TypeError, "Argument 'input_states'"),
        (lambda: C.pauli_transfer_matrix(((np.eye(2), np.eye(2)),), 1), TypeError, "Argument 'input_output_pairs'"),
        (lambda: C.pauli_transfer_matrix([(np.eye(2),)], 1), ValueError, "not enough values to unpack"),
        (lambda: C.pauli_transfer_matrix([(1, 2, 3)], 1), ValueError, "too many values to unpack"),
        (lambda: C.pauli_transfer_matrix([7], 1), TypeError, "cannot unpack non-iterable int object"),
        (lambda: C.reconstruct_process(42, 1), TypeError, "not callable"),
        (lambda: C.reconstruct_process(lambda r: 1 / 0, 1), ZeroDivisionError, None),
        (lambda: C.reconstruct_process(lambda r: np.eye(4), 1), ValueError, "2x2"),
        (lambda: C.reconstruct_process(lambda r: "x", 1), ValueError, None),
    ],
)
def test_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_overridden_chi_reaches_process_fidelity():
    class Fixed(C.ProcessTomography):
        def reconstruct_chi_matrix(self):
            return np.eye(4) / 4

        def _default_input_states(self):
            return ["mine"]

    f = Fixed(1)
    assert f.input_states == ["mine"]
    assert f.process_fidelity(np.eye(4)) == pytest.approx(1.0)
    assert f.process_fidelity(np.diag([1.0, 0, 0, 0])) == pytest.approx(0.25)
