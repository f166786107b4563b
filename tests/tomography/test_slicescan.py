import math

import lumora._engine as engine
import numpy as np
import pytest
from qiskit.quantum_info import DensityMatrix, Statevector, random_density_matrix, state_fidelity
from support.interrupt import interrupt_during

from lumora.core import GateType, UnifiedCircuit
from lumora.tomography import slicescan as S


def prepare(n, seed):
    """A random entangled n-qubit state preparation on the circuit model."""
    rng = np.random.default_rng(seed)
    c = UnifiedCircuit(n)
    for layer in range(2):
        for q in range(n):
            c.add_gate(GateType.RY, [q], parameters={"angle": float(rng.uniform(0, math.pi))})
            c.add_gate(GateType.RZ, [q], parameters={"angle": float(rng.uniform(-math.pi, math.pi))})
        for q in range(n - 1):
            c.add_gate(GateType.CNOT, [q, q + 1])
    return c


def measured(n, seed, label):
    """The preparation followed by the basis change of `label` (H for X, RX(pi/2) for Y)."""
    c = prepare(n, seed)
    for q, letter in enumerate(label):
        if letter == "X":
            c.add_gate(GateType.H, [q])
        elif letter == "Y":
            c.add_gate(GateType.RX, [q], parameters={"angle": math.pi / 2})
    return c


def exact_data(n, seed):
    return {b: engine.probabilities(measured(n, seed, b)) for b in S.generate_measurement_bases(n)}


def sampled_data(n, seed, shots):
    out = {}
    for i, b in enumerate(S.generate_measurement_bases(n)):
        counts = engine.sample(measured(n, seed, b), shots, 1000 + i)
        out[b] = [counts.get(format(k, f"0{n}b"), 0) / shots for k in range(2**n)]
    return out


def target(n, seed):
    psi = engine.simulate(prepare(n, seed))
    return np.outer(psi, psi.conj())


BASIS_CHANGE = {
    "Z": np.eye(2),
    "X": np.array([[1, 1], [1, -1]]) / math.sqrt(2),
    "Y": np.array([[1, -1j], [-1j, 1]]) / math.sqrt(2),
}


def probabilities_of(rho, label):
    u = np.array([[1.0]])
    for letter in label:
        u = np.kron(u, BASIS_CHANGE[letter])
    return np.real(np.diag(u @ rho @ u.conj().T))


@pytest.mark.parametrize("n", [1, 2, 3])
def test_linear_inversion_is_exact_from_engine_probabilities(n):
    for seed in range(2):
        rho = S.linear_inversion(exact_data(n, seed), n)
        assert rho.dtype == np.complex128 and rho.shape == (2**n, 2**n)
        np.testing.assert_allclose(rho, target(n, seed), atol=1e-10)


@pytest.mark.parametrize("n", [2, 3])
def test_linear_inversion_of_mixed_states(n):
    rho = random_density_matrix(2**n, seed=5).data
    data = {b: probabilities_of(rho, b) for b in S.generate_measurement_bases(n)}
    np.testing.assert_allclose(S.reconstruct_state(data, n), rho, atol=1e-12)
    t = S.StateTomoGraphy(n)
    for b, p in data.items():
        t.add_measurement(b, p)
    assert t.fidelity(rho) == pytest.approx(1.0, abs=1e-9)
    mle = t.reconstruct("mle")
    assert state_fidelity(DensityMatrix(mle), DensityMatrix(rho), validate=False) > 0.999


def test_subset_of_bases_estimates_what_it_measures():
    # Only ZZ recorded: the diagonal is estimated, every string with X or Y counts 0.
    psi = Statevector.from_label("+0").data
    rho = S.linear_inversion({"ZZ": probabilities_of(np.outer(psi, psi), "ZZ")}, 2)
    np.testing.assert_allclose(rho, np.diag([0.5, 0, 0.5, 0]), atol=1e-15)
    # ZZ and XZ: <XI> is now known as well; labels of other widths or letters change nothing.
    data = {b: probabilities_of(np.outer(psi, psi), b) for b in ("ZZ", "XZ")}
    full = S.linear_inversion(data, 2)
    np.testing.assert_allclose(full, np.kron(np.full((2, 2), 0.5), np.diag([1, 0])), atol=1e-15)
    data.update({"Z": [1, 0], "zz": [0, 1, 0, 0], "XQ": [1, 0, 0, 0]})
    np.testing.assert_array_equal(S.linear_inversion(data, 2), full)


def test_end_to_end_three_qubits_from_sampled_counts():
    n, seed, shots = 3, 7, 2000
    data = sampled_data(n, seed, shots)
    assert len(data) == 27
    want = target(n, seed)
    lin = S.reconstruct_state(data, n, "linear")
    mle = S.maximum_likelihood_estimation(data, n)
    f_lin = state_fidelity(DensityMatrix(want), DensityMatrix(lin), validate=False)
    f_mle = state_fidelity(DensityMatrix(want), DensityMatrix(mle), validate=False)
    assert f_lin > 0.97 and f_mle > 0.98
    # the maximum-likelihood estimate is a state; linear inversion is not projected
    w = np.linalg.eigvalsh(mle)
    assert w.min() > -1e-12 and np.trace(mle) == pytest.approx(1.0) and np.allclose(mle, mle.conj().T)
    assert np.linalg.eigvalsh(lin).min() < 0


@pytest.mark.parametrize(
    "records,expected",
    [
        ({}, 0.5 * np.eye(2)),
        ({"Z": [1, 0]}, [[1, 0], [0, 0]]),
        ({"X": [1, 0]}, [[0.5, 0.5], [0.5, 0.5]]),
        ({"Y": [1, 0]}, [[0.5, -0.5j], [0.5j, 0.5]]),
        ({"Z": [0.7, 0.2]}, [[0.75, 0], [0, 0.25]]),
        ({"Z": [1, 0], "X": [1, 0]}, 0.5 * np.array([[2, 1], [1, 0]])),
        ({"ZZ": [1, 0, 0, 0], "z": [0, 1]}, 0.5 * np.eye(2)),
    ],
)
def test_one_qubit_linear_inversion(records, expected):
    t = S.StateTomoGraphy(1)
    for b, p in records.items():
        t.add_measurement(b, p)
    rho = t.reconstruct()
    assert rho.dtype == np.complex128
    np.testing.assert_allclose(rho, expected, atol=1e-15)


def test_maximum_likelihood_without_data_and_with_conflicting_data():
    t = S.StateTomoGraphy(2)
    np.testing.assert_allclose(t.reconstruct("mle"), np.eye(4) / 4)
    t1 = S.StateTomoGraphy(1)
    t1.add_measurement("Z", [1, 0])
    t1.add_measurement("X", [1, 0])  # no state has both: linear inversion goes negative
    assert np.linalg.eigvalsh(t1.reconstruct()).min() == pytest.approx(0.5 - 1 / math.sqrt(2))
    mle = t1.reconstruct("mle")
    assert np.linalg.eigvalsh(mle).min() > -1e-12 and np.trace(mle).real == pytest.approx(1.0)
    assert np.real(mle[0, 1]) > 0.3 and np.real(mle[0, 0]) > 0.7


def test_fidelity_and_zero_qubits():
    t = S.StateTomoGraphy(1)
    zero = np.diag([1.0, 0.0])
    assert t.fidelity(zero) == pytest.approx(0.5)
    t.add_measurement("Z", [1, 0])
    f = t.fidelity(zero)
    assert type(f) is np.float64 and f == 1.0
    assert S.StateTomoGraphy(2).fidelity(np.diag([1.0, 0, 0, 0])) == pytest.approx(0.25)
    np.testing.assert_allclose(S.StateTomoGraphy(1)._matrix_sqrt(np.diag([4.0, -1.0])), np.diag([2.0, 0.0]))
    z = S.StateTomoGraphy(0)
    assert z.measurement_bases == [""]
    assert z.reconstruct().tolist() == [[1.0]] and z.reconstruct("mle").tolist() == [[1.0]]


def test_methods_are_reached_through_the_instance():
    class Pinned(S.StateTomoGraphy):
        def _default_bases(self):
            return ["custom"]

        def _linear_inversion(self):
            return np.diag([0.0, 1.0])

    p = Pinned(1)
    assert p.measurement_bases == ["custom"]
    assert p.reconstruct().tolist() == [[0.0, 1.0]][:0] + [[0.0, 0.0], [0.0, 1.0]]
    assert p.fidelity(np.diag([0.0, 1.0])) == 1.0


def test_bases():
    assert S.generate_measurement_bases(0) == [""]
    assert S.generate_measurement_bases(1) == ["Z", "X", "Y"]
    assert S.generate_measurement_bases(2) == ["ZZ", "ZX", "ZY", "XZ", "XX", "XY", "YZ", "YX", "YY"]
    four = S.generate_measurement_bases(4.9)
    assert len(four) == 81 and four[0] == "ZZZZ" and four[-1] == "YYYY" and len(set(four)) == 81
    assert S.StateTomoGraphy(2, []).measurement_bases == S.generate_measurement_bases(2)
    given = ["ZZ"]
    t = S.StateTomoGraphy(2, given)
    assert t.measurement_bases is given and t.measurements == {} and t.n_qubits == 2
    assert S.StateTomoGraphy(-1, ["Z"]).measurement_bases == ["Z"]  # construction with a list needs no size


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: S.StateTomoGraphy(1).reconstruct("MLE"), ValueError, "^Unknown method: MLE$"),
        (lambda: S.reconstruct_state({"Z": [1, 0]}, 1, "fast"), ValueError, "^Unknown method: fast$"),
        (lambda: S.StateTomoGraphy("1"), TypeError, "Argument 'n_qubits' has incorrect type"),
        (lambda: S.StateTomoGraphy(1, ("Z",)), TypeError, "Argument 'measurement_bases'"),
        (lambda: S.StateTomoGraphy(1).add_measurement(0, [1, 0]), TypeError, "Argument 'basis'"),
        (lambda: S.StateTomoGraphy(1).reconstruct(None), TypeError, "Argument 'method'"),
        (lambda: S.linear_inversion([("Z", [1, 0])], 1), TypeError, "Argument 'measurements'"),
        (lambda: S.linear_inversion({1: [1, 0]}, 1), TypeError, "Argument 'basis'"),
        (lambda: S.StateTomoGraphy(-1), TypeError, None),
        (lambda: S.generate_measurement_bases(-2), TypeError, None),
        (lambda: S.StateTomoGraphy(-1, ["Z"]).reconstruct(), TypeError, None),
        (lambda: S.StateTomoGraphy(9), ValueError, "at most 8 qubits"),
        (lambda: S.generate_measurement_bases(10**30), ValueError, "at most 8 qubits"),
        (lambda: S.linear_inversion({"Z": [1]}, 1), IndexError, None),
        (lambda: S.linear_inversion({"ZZ": [1, 0, 0]}, 2), IndexError, None),
        (lambda: S.linear_inversion({"Z": [[1, 0]]}, 1), ValueError, "one-dimensional"),
        (lambda: S.linear_inversion({"Z": ["a", "b"]}, 1), ValueError, None),
        (lambda: S.StateTomoGraphy(1).fidelity(np.array([1.0, 0.0])), np.linalg.LinAlgError, None),
        (lambda: S.StateTomoGraphy(1).fidelity(np.eye(4)), ValueError, None),
    ],
)
def test_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_maximum_likelihood_stops_on_ctrl_c():
    rng = np.random.default_rng(0)
    data = {b: rng.random(2**7) for b in S.generate_measurement_bases(7)}  # inconsistent: many iterations
    # a full fit takes over 20 s
    assert interrupt_during(lambda: S.maximum_likelihood_estimation(data, 7), real_signal=True) < 15
