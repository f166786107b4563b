"""Fermion and qubit operators: addition, scaling and the dense matrix of a Pauli sum."""

import numpy as np
import pytest

from lumora.chemistry.operators import FermionOperator, QubitOperator, anticommutator, commutator, normal_ordered

I2 = np.eye(2)
PAULI = {"I": I2, "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1, -1])}


def dense(term, n):
    """Kronecker reference, letters on one qubit multiplied in term order (qubit 0 leftmost)."""
    per = [I2.astype(complex) for _ in range(n)]
    for q, l in term:
        per[q] = per[q] @ PAULI[l]
    out = np.ones((1, 1), complex)
    for m in per:
        out = np.kron(out, m)
    return out


def test_to_matrix_matches_kronecker_reference():
    rng = np.random.default_rng(3)
    n = 4
    terms = {}
    for _ in range(30):
        k = tuple((int(q), "IXYZ"[int(rng.integers(4))]) for q in rng.integers(0, n, size=rng.integers(0, 6)))
        terms[k] = complex(rng.normal(), rng.normal())
    op = QubitOperator(terms)
    ref = sum(c * dense(k, n) for k, c in terms.items())
    np.testing.assert_allclose(op.to_matrix(n), ref, atol=1e-12)
    m = QubitOperator({((0, "X"),): 1}).to_matrix(2)
    assert m.dtype == np.complex128 and sorted(map(tuple, np.argwhere(m))) == [(0, 2), (1, 3), (2, 0), (3, 1)]
    np.testing.assert_allclose(QubitOperator({((0, "X"), (0, "Z")): 1}).to_matrix(1), PAULI["X"] @ PAULI["Z"])
    np.testing.assert_allclose(QubitOperator({(): 2.5}).to_matrix(3), 2.5 * np.eye(8))
    np.testing.assert_array_equal(QubitOperator().to_matrix(2), np.zeros((4, 4)))
    np.testing.assert_array_equal(QubitOperator({(): 3}).to_matrix(0), [[3]])
    np.testing.assert_array_equal(
        QubitOperator({((1, "X"),): 1}).to_matrix(2.9), QubitOperator({((1, "X"),): 1}).to_matrix(2)
    )


def test_to_matrix_of_terms_sharing_x_patterns():
    # Many terms per X pattern (past the point where a group's row sums are
    # precomputed), Y letters in them, and keys that reduce to one Pauli
    # string with different phases (XZ = -iY).
    rng = np.random.default_rng(8)
    n = 5
    terms = {}
    for fixed in ([(0, "X")], [(1, "Y"), (3, "X")], []):
        for _ in range(25):
            rest = tuple((q, "IZ"[int(rng.integers(2))]) for q in range(n) if q not in dict(fixed))
            terms[tuple(fixed) + rest] = complex(rng.normal(), rng.normal())
    terms[((2, "X"), (2, "Z"))] = 0.7
    terms[((2, "Y"),)] = 0.3j
    terms[((4, "Z"), (4, "Z"))] = -1.5
    op = QubitOperator(terms)
    ref = sum(c * dense(k, n) for k, c in terms.items())
    np.testing.assert_allclose(op.to_matrix(n), ref, atol=1e-12)


def random_pauli_sum(n, count, seed):
    rng = np.random.default_rng(seed)
    terms = {}
    for _ in range(count):
        key = tuple((q, "IXYZ"[int(k)]) for q, k in enumerate(rng.integers(0, 4, size=n)) if k)
        terms[key] = complex(rng.normal(), rng.normal())
    return QubitOperator(terms), terms


def test_large_matrices_in_fresh_and_reused_buffers_across_thread_counts():
    # 10 qubits: a 16 MiB matrix, large enough to be split across threads and
    # for its buffer to be kept and written over by the next call of that size.
    from lumora import _engine

    n = 10
    op, terms = random_pauli_sum(n, 40, 5)
    first = op.to_matrix(n)
    held = first.copy()
    del first
    keep = _engine.get_num_threads()
    try:
        _engine.set_num_threads(1)
        one = op.to_matrix(n)  # written over the buffer `first` released
        _engine.set_num_threads(3)
        three = op.to_matrix(n)  # fresh: `one` still holds the kept buffer
    finally:
        _engine.set_num_threads(keep)
    np.testing.assert_array_equal(one, held)
    np.testing.assert_array_equal(three, held)
    other, other_terms = random_pauli_sum(n, 25, 6)
    del one
    m = other.to_matrix(n)  # reuses a buffer that held another matrix: no stale entry survives
    rows = np.random.default_rng(0).choice(2**n, 24, replace=False)
    for ops, mat in ((terms, held), (other_terms, m)):
        ref = np.zeros((len(rows), 2**n), complex)
        for key, c in ops.items():
            letters = dict(key)
            full = dense(tuple((q, letters.get(q, "I")) for q in range(n)), n)
            ref += c * full[rows]
        np.testing.assert_allclose(mat[rows], ref, atol=1e-12)


@pytest.mark.parametrize(
    "terms,n,exc",
    [
        ({((2, "X"),): 1}, 2, IndexError),
        ({((-1, "X"),): 1}, 2, ValueError),
        ({((0, "W"),): 1}, 1, KeyError),
        ({(): 1}, -1, ValueError),
        ({(): 1}, "2", TypeError),
        ({(): 1}, 40, MemoryError),
    ],
)
def test_to_matrix_errors(terms, n, exc):
    with pytest.raises(exc):
        QubitOperator(terms).to_matrix(n)


def test_memory_error_names_size():
    with pytest.raises(MemoryError, match="n_qubits=30.*bytes"):
        QubitOperator({(): 1}).to_matrix(30)


def test_addition_and_scaling():
    a = FermionOperator({((0, 1), (1, 0)): 0.5, ((2, 1),): 1e-12, ((3, 1),): 2e-12})
    assert (a + FermionOperator({((0, 1), (1, 0)): -0.5})).terms == {((3, 1),): 2e-12}
    s = a + FermionOperator({((5, 0),): 1.0})
    assert list(s.terms) == [((0, 1), (1, 0)), ((3, 1),), ((5, 0),)] and type(s) is FermionOperator
    assert a.terms[((2, 1),)] == 1e-12  # operands unchanged
    assert (a * 0).terms == {k: 0 for k in a.terms}
    assert (2 * a) == (a * 2) and (a * True) == (a * 1)
    assert (a * np.float64(2.0)).terms[((0, 1), (1, 0))] == 1.0
    for bad in (a, np.int64(2), "x"):
        with pytest.raises(NotImplementedError, match="Operator multiplication not implemented"):
            a * bad
    with pytest.raises(TypeError):
        FermionOperator() + QubitOperator({((0, "X"),): 1})
    with pytest.raises(TypeError):
        QubitOperator() + FermionOperator()
    with pytest.raises(AttributeError):
        a + 3
    x = QubitOperator({((0, "X"), (1, "X")): 0.3}) + QubitOperator({((1, "X"), (0, "X")): 0.3})
    assert len(x.terms) == 2
    np.testing.assert_allclose(x.to_matrix(2), 0.6 * np.kron(PAULI["X"], PAULI["X"]))
    assert FermionOperator().terms is not FermionOperator().terms
    assert repr(QubitOperator()) == "QubitOperator(terms={})"


@pytest.mark.parametrize(
    "f,args", [(commutator, (1, 2)), (anticommutator, (QubitOperator(), None)), (normal_ordered, (FermionOperator(),))]
)
def test_placeholders_refuse(f, args):
    with pytest.raises(NotImplementedError):
        f(*args)
