import math

import numpy as np
import pytest
from qiskit.quantum_info import (
    DensityMatrix,
    Statevector,
    concurrence,
    entanglement_of_formation,
    entropy,
    random_density_matrix,
    random_statevector,
)
from qiskit.quantum_info import negativity as qk_negativity
from qiskit.quantum_info import partial_trace as qk_partial_trace

from lumora.entanglement import measures as M

R = 1 / math.sqrt(2)
BELL = np.array([R, 0, 0, R])
SPLITS = [(2, 2), (2, 3), (3, 3), (2, 4), (4, 4)]  # 2x2, 2x3, 3x3, and 2-4 qubits


def dm(v):
    v = np.asarray(v, dtype=complex)
    return np.outer(v, v.conj())


def qk(rho, da, db):
    # Qiskit's subsystem 0 is the least significant: ours (A leading) is dims (dB, dA).
    return DensityMatrix(rho, dims=(db, da))


def random_states(da, db):
    d = da * db
    pure = [random_statevector(d, seed=s).data for s in range(3)]
    mixed = [random_density_matrix(d, rank=r, seed=10 + r).data for r in (2, d)]
    return pure, mixed


@pytest.mark.parametrize("da,db", SPLITS)
def test_rearrangements_and_measures_match_qiskit(da, db):
    pure, mixed = random_states(da, db)
    for rho in [dm(v) for v in pure] + mixed:
        q = qk(rho, da, db)
        np.testing.assert_allclose(M.partial_trace(rho, da, db), qk_partial_trace(q, [0]).data, atol=1e-12)
        np.testing.assert_allclose(M.partial_trace(rho, da, db, keep=1), qk_partial_trace(q, [1]).data, atol=1e-12)
        np.testing.assert_allclose(M.partial_transpose(rho, da, db), q.partial_transpose([1]).data, atol=1e-15)
        np.testing.assert_allclose(M.partial_transpose(rho, da, db, 1), q.partial_transpose([0]).data, atol=1e-15)
        for sub in (0, 1):
            assert M.negativity(rho, sub) == pytest.approx(qk_negativity(q, [1]), abs=1e-10)
        if da * db == 4:
            assert M.concurrence(rho) == pytest.approx(concurrence(q), abs=1e-7)
            assert M.entanglement_of_formation(rho) == pytest.approx(entanglement_of_formation(q), abs=1e-6)
    for v in pure:
        expected = entropy(qk_partial_trace(Statevector(v, dims=(db, da)), [0]), base=2)
        assert M.entropy_of_entanglement(v) == pytest.approx(expected, abs=1e-9)
        assert M.entropy_of_entanglement(dm(v)) == pytest.approx(expected, abs=1e-9)
    rho = mixed[-1]  # not pure: the entropy of its reduced state all the same
    assert M.entropy_of_entanglement(rho) == pytest.approx(entropy(qk_partial_trace(qk(rho, da, db), [0]), base=2))


@pytest.mark.parametrize(
    "state,c,eof,neg,ent",
    [
        (dm(BELL), 1.0, 1.0, 0.5, 1.0),
        (dm([1, 0, 0, 0]), 0.0, 0.0, 0.0, 0.0),
        (dm(np.array([1, 1, 0, 1]) / math.sqrt(3)), 2 / 3, 0.5500477595827574, None, None),
        (np.eye(4) / 4, 0.0, 0.0, 0.0, 1.0),
    ],
    ids=["bell", "product", "three-term", "mixed"],
)
def test_named_states(state, c, eof, neg, ent):
    assert M.concurrence(state) == pytest.approx(c, abs=1e-12)
    assert M.entanglement_of_formation(state) == pytest.approx(eof, abs=1e-9)
    if neg is not None:
        assert M.negativity(state) == pytest.approx(neg, abs=1e-12)
        assert M.entropy_of_entanglement(state) == pytest.approx(ent, abs=1e-12)
    assert all(type(f(state)) is float for f in (M.concurrence, M.negativity, M.entropy_of_entanglement))


def test_measures_normalise_unnormalised_states():
    rho = dm(BELL)
    assert M.concurrence(2 * rho) == pytest.approx(1.0)
    assert M.entanglement_of_formation(2 * rho) == pytest.approx(1.0)
    assert M.negativity(3 * rho) == pytest.approx(0.5)
    assert M.entropy_of_entanglement([2, 0, 0, 0]) == pytest.approx(0.0, abs=1e-12)
    assert M.entropy_of_entanglement(2 * BELL) == pytest.approx(1.0)
    # the rearrangements stay linear
    np.testing.assert_allclose(M.partial_trace(2 * rho, 2, 2), 2 * M.partial_trace(rho, 2, 2))
    np.testing.assert_allclose(M.partial_transpose(2 * rho, 2, 2), 2 * M.partial_transpose(rho, 2, 2))
    for f in (M.concurrence, M.negativity, M.entropy_of_entanglement, M.entanglement_of_formation):
        with pytest.raises(ValueError, match="zero trace"):
            f(np.zeros((4, 4)))
    with pytest.raises(ValueError, match="zero trace"):
        M.entropy_of_entanglement(np.zeros(4))


def test_entanglement_of_formation_at_the_ends():
    # Phases of a Bell state where rounding lifts C above 1: the binary entropy stays 1, not NaN.
    lifted = 0
    for a in np.linspace(0, 2 * np.pi, 60):
        rho = dm([R, 0, 0, R * np.exp(1j * a)])
        eof = M.entanglement_of_formation(rho)
        if M.concurrence(rho) > 1:
            lifted += 1
            assert eof == 1.0
        assert eof == pytest.approx(1.0, abs=1e-6)
    assert lifted
    # concurrence positive but tiny: x evaluates to exactly 1
    eps = 1e-9
    v = np.array([1, 0, 0, eps]) / math.sqrt(1 + eps * eps)
    assert 0 < M.concurrence(dm(v)) < 1e-8
    assert M.entanglement_of_formation(dm(v)) == 0.0


def test_partial_transpose_keeps_shape_and_element_type():
    rng = np.random.default_rng(1)
    for dtype in (np.int64, np.float32, np.float64, np.complex64, np.complex128, object):
        x = rng.integers(-5, 5, (6, 6)) + (1j * rng.integers(-5, 5, (6, 6)) if np.dtype(dtype).kind in "cO" else 0)
        x = x.astype(dtype)
        both = M.partial_transpose(M.partial_transpose(x, 2, 3, 0), 2, 3, 1)
        assert both.dtype == x.dtype and both.shape == x.shape
        np.testing.assert_array_equal(both, x.T)
        assert x.dtype == np.dtype(dtype)  # input untouched
    # rows and columns beyond dA*dB stay zero; the partial trace is complex
    big = np.arange(36.0).reshape(6, 6)
    pt = M.partial_transpose(big, 2, 2)
    assert not pt[4:].any() and not pt[:, 4:].any()
    assert M.partial_trace(big, 2, 2).dtype == np.complex128
    a, b = random_density_matrix(2, seed=3).data, random_density_matrix(3, seed=4).data
    np.testing.assert_allclose(M.partial_trace(np.kron(a, b), 2, 3, 0), a, atol=1e-15)
    np.testing.assert_allclose(M.partial_trace(np.kron(a, b), 2, 3, keep=7), b, atol=1e-15)
    # a list works as an array; zero or negative dimensions select nothing
    assert M.partial_transpose([[1, 2], [3, 4]], 1, 2, 1).tolist() == [[1, 3], [2, 4]]
    assert not M.partial_transpose(big, 0, 3).any()
    assert M.partial_trace(big, 3, 0).tolist() == [[0j] * 3] * 3


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: M.concurrence(BELL), ValueError, "Concurrence requires a 4x4 two-qubit density matrix"),
        (lambda: M.entanglement_of_formation(np.eye(8)), ValueError, "Concurrence requires a 4x4"),
        (lambda: M.negativity(np.eye(5)), ValueError, "Cannot determine subsystem dimensions"),
        (lambda: M.entropy_of_entanglement(np.eye(5)), ValueError, "Cannot determine subsystem dimensions"),
        (lambda: M.entropy_of_entanglement(np.ones(7)), ValueError, "Cannot determine subsystem dimensions"),
        (lambda: M.negativity(np.zeros((0, 0))), ZeroDivisionError, None),
        (lambda: M.entropy_of_entanglement(np.zeros(0)), ZeroDivisionError, None),
        (lambda: M.negativity(BELL), IndexError, None),
        (lambda: M.partial_transpose(np.eye(4), 3, 2), IndexError, None),
        (lambda: M.partial_transpose(np.eye(4), 10**6, 10**6), IndexError, None),
        (lambda: M.partial_trace(np.eye(4), 2, 3), IndexError, None),
        (lambda: M.partial_trace(np.eye(4), -2, 2), ValueError, "negative dimensions"),
        (lambda: M.partial_trace(np.eye(4), 10**9, 0), ValueError, "exceeds"),
        (lambda: M.partial_transpose(np.eye(4), "2", 2), TypeError, "Argument 'dim_a' has incorrect type"),
        (lambda: M.partial_trace(np.eye(4), 2, 2, keep=None), TypeError, "Argument 'keep' has incorrect type"),
        (lambda: M.negativity(np.eye(4), 1.5j), TypeError, "Argument 'subsystem'"),
        (lambda: M.partial_transpose(np.eye(4), 2**70, 2), OverflowError, None),
        (lambda: M.negativity(np.zeros((4160, 4160), dtype=np.uint8)), ValueError, "exceeds"),
        (lambda: M.entropy_of_entanglement(np.zeros(4160)), ValueError, "exceeds"),
    ],
)
def test_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_numbers_are_truncated_to_integers():
    rho = random_density_matrix(6, seed=2).data
    np.testing.assert_array_equal(M.partial_transpose(rho, 2.9, 3.2, True), M.partial_transpose(rho, 2, 3, 1))


S = M.EntanglementMeasure


@pytest.mark.parametrize(
    "state,expected",
    [
        (
            BELL,
            {"concurrence": 1.0, "entanglement_of_formation": 1.0, "negativity": 0.5, "entropy_of_entanglement": 1.0},
        ),
        (
            np.array([1.0, 0, 0, 0]),
            {"concurrence": 0.0, "entanglement_of_formation": 0.0, "negativity": 0.0, "entropy_of_entanglement": 0.0},
        ),
        (
            np.eye(4) / 4,
            {"concurrence": 0.0, "entanglement_of_formation": 0.0, "negativity": 0.0, "entropy_of_entanglement": None},
        ),
        (np.array([1.0, 0]), {"negativity": 0.0, "entropy_of_entanglement": 0.0}),
        (np.eye(2) / 2, {"negativity": 0.0, "entropy_of_entanglement": None}),
        (np.eye(5) / 5, {"negativity": None, "entropy_of_entanglement": None}),
        (
            np.ones((4, 2)),
            {
                "concurrence": None,
                "entanglement_of_formation": None,
                "negativity": None,
                "entropy_of_entanglement": None,
            },
        ),
        (
            np.zeros((4, 4)),
            {
                "concurrence": None,
                "entanglement_of_formation": None,
                "negativity": None,
                "entropy_of_entanglement": None,
            },
        ),
    ],
    ids=["bell", "product", "mixed", "qubit", "mixed-qubit", "5x5", "4x2", "zero"],
)
def test_summary(state, expected):
    got = S(state).compute_all_measures()
    assert list(got) == list(expected)
    for k, v in expected.items():
        assert (got[k] is None) if v is None else got[k] == pytest.approx(v, abs=1e-9), k


def test_summary_state_and_purity_bound():
    v = 2 * BELL  # stays unnormalised: trace 4, purity 16 as tr rho^2
    m = S(v)
    assert m.dim == 4 and np.trace(m.state) == pytest.approx(4.0)
    assert m.compute_all_measures()["entropy_of_entanglement"] == pytest.approx(1.0)
    given = np.eye(4)
    assert S(given).state is given
    # the purity bound 0.99 is strict: just above computes the entropy, just below gives None
    for purity, present in ((0.9901, True), (0.9899, False)):
        a = (1 + math.sqrt(2 * purity - 1)) / 2  # a^2 + (1 - a)^2 = purity
        got = S(np.diag([a, 1 - a, 0, 0])).compute_all_measures()["entropy_of_entanglement"]
        assert (got is not None) is present


@pytest.mark.parametrize(
    "state,threshold,expected",
    [
        (BELL, 1e-6, True),
        (BELL, 0.6, False),
        (BELL, 0.5, False),
        (BELL, 1, False),
        (np.array([1.0, 0, 0, 0]), 1e-6, False),
        (np.eye(5), 1e-6, False),
    ],
)
def test_is_entangled(state, threshold, expected):
    assert S(state).is_entangled(threshold) is expected


def test_summary_type_errors_and_attribute_error():
    with pytest.raises(TypeError):
        S(BELL).is_entangled("x")
    with pytest.raises(AttributeError):
        S([1, 0, 0, 0])
    with pytest.raises(ValueError, match="exceeds"):
        S(np.zeros(5000))
