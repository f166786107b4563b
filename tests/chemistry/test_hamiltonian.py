"""Jordan-Wigner mapping against a dense fermionic reference and PennyLane, and the model molecules."""

import numpy as np
import pennylane as qml
import pytest

from lumora.chemistry.hamiltonian import (
    FermionOperator,
    MolecularHamiltonian,
    create_beh2_hamiltonian,
    create_h2_hamiltonian,
    create_lih_hamiltonian,
    fermion_to_qubit_operator,
    jordan_wigner_transform,
)


def ladder(j, n, create):
    """a†_j or a_j in the occupation basis (mode 0 most significant), from the anticommutation sign."""
    d = 2**n
    m = np.zeros((d, d))
    for s in range(d):
        occ = [(s >> (n - 1 - k)) & 1 for k in range(n)]
        if occ[j] == (0 if create else 1):
            sign = (-1) ** sum(occ[:j])
            t = s ^ (1 << (n - 1 - j))
            m[t, s] = sign
    return m


def fermion_dense(op, n):
    out = np.zeros((2**n, 2**n), complex)
    for term, c in op.terms.items():
        m = np.eye(2**n)
        for mode, action in term:
            m = m @ ladder(mode, n, action == 1)
        out += c * m
    return out


def random_fermion(rng, n, count=25):
    terms = {}
    for _ in range(count):
        length = int(rng.integers(0, 5))
        terms[tuple((int(rng.integers(n)), int(rng.integers(2))) for _ in range(length))] = complex(
            rng.normal(), rng.normal()
        )
    return FermionOperator(terms)


def to_pennylane(op):
    fs = qml.fermi.FermiSentence({})
    for term, c in op.terms.items():
        word = qml.fermi.FermiWord({(i, mode): "+" if a == 1 else "-" for i, (mode, a) in enumerate(term)})
        fs[word] = fs[word] + c if word in fs else c
    return fs


@pytest.mark.parametrize("seed", range(4))
def test_jordan_wigner_matches_dense_reference_and_pennylane(seed):
    n = 4
    op = random_fermion(np.random.default_rng(seed), n)
    q = jordan_wigner_transform(op)
    np.testing.assert_allclose(q.to_matrix(n), fermion_dense(op, n), atol=1e-12)
    ps = qml.jordan_wigner(to_pennylane(op), ps=True)
    np.testing.assert_allclose(q.to_matrix(n), ps.to_mat(wire_order=range(n)), atol=1e-12)
    for key in q.terms:  # canonical keys: qubit order, no identities
        assert [p[0] for p in key] == sorted({p[0] for p in key}) and all(p[1] != "I" for p in key)


def test_mapping_details():
    assert jordan_wigner_transform(FermionOperator({((0, 1), (0, 0)): 2})).terms == {(): 1.0, ((0, "Z"),): -1.0}
    r = jordan_wigner_transform(FermionOperator({((0, 1), (0, 0)): 1 + 1j}))
    assert r.terms == {(): 0.5 + 0.5j, ((0, "Z"),): -0.5 - 0.5j}
    assert all(
        type(v) is float
        for v in jordan_wigner_transform(FermionOperator({((0, 1), (2, 0)): 1.0, ((2, 1), (0, 0)): 1.0})).terms.values()
    )
    assert jordan_wigner_transform(FermionOperator({((0, 1), (0, 1)): 1.0})).terms == {}
    assert jordan_wigner_transform(FermionOperator({((1, 1),): 1.0}), 5) == jordan_wigner_transform(
        FermionOperator({((1, 1),): 1.0}), 2.5
    )
    assert fermion_to_qubit_operator(FermionOperator({(): 0.7})).terms == {(): 0.7}
    with pytest.raises(ValueError, match="^Unknown transformation method: bravyi_kitaev$"):
        fermion_to_qubit_operator(FermionOperator(), "bravyi_kitaev")
    with pytest.raises(TypeError):
        jordan_wigner_transform(FermionOperator(), "5")
    with pytest.raises(ValueError):
        jordan_wigner_transform(FermionOperator({((-1, 1),): 1.0}))
    with pytest.raises(ValueError):
        jordan_wigner_transform(FermionOperator({((0, 2),): 1.0}))


def test_h2_model():
    h = create_h2_hamiltonian()
    f = h.to_fermion_operator()
    assert list(f.terms.items()) == [
        ((), 0.7151),
        (((0, 1), (0, 0)), -1.25),
        (((1, 1), (1, 0)), -1.25),
        (((0, 1), (0, 1), (0, 0), (0, 0)), pytest.approx(0.33785)),
        (((0, 1), (1, 1), (0, 0), (1, 0)), pytest.approx(0.33225)),
        (((1, 1), (0, 1), (1, 0), (0, 0)), pytest.approx(0.33225)),
        (((1, 1), (1, 1), (1, 0), (1, 0)), pytest.approx(0.33785)),
    ]
    q = h.to_qubit_operator()
    n0 = np.diag([0, 0, 1, 1])
    n1 = np.diag([0, 1, 0, 1])
    np.testing.assert_allclose(q.to_matrix(2), 0.7151 * np.eye(4) - 1.25 * (n0 + n1) - 0.6645 * n0 @ n1, atol=1e-12)
    assert min(np.linalg.eigvalsh(q.to_matrix(2))) == pytest.approx(-2.4494)
    s2 = create_h2_hamiltonian(1.48)
    assert s2.one_body[0, 0] == -2.5 and s2.nuclear_repulsion == pytest.approx(0.35755)
    assert s2.two_body[0, 1, 1, 0] == pytest.approx(0.33225)


@pytest.mark.parametrize("factory,n,nf,nq", [(create_lih_hamiltonian, 4, 25, 15), (create_beh2_hamiltonian, 6, 43, 22)])
def test_larger_models_agree_with_dense_reference(factory, n, nf, nq):
    h = factory()
    f = h.to_fermion_operator()
    q = h.to_qubit_operator()
    assert h.n_qubits == h.n_orbitals == n and len(f.terms) == nf and len(q.terms) == nq
    np.testing.assert_allclose(q.to_matrix(n), fermion_dense(f, n), atol=1e-10)


def test_molecular_hamiltonian_edges():
    assert () not in MolecularHamiltonian(np.zeros((3, 3)), np.zeros((3,) * 4), 1e-12).to_fermion_operator().terms
    m = MolecularHamiltonian(np.zeros((3, 3)), np.zeros((3,) * 4), 2e-12)
    assert m.n_qubits == 3 and m.to_fermion_operator().terms == {(): 2e-12}
    with pytest.raises(AttributeError):
        MolecularHamiltonian([[1.0]], np.zeros((1,) * 4))
    with pytest.raises(IndexError):
        MolecularHamiltonian(np.zeros((3, 2)), np.zeros((3,) * 4)).to_fermion_operator()
    for bad in (0.0, -1.0, float("nan")):
        with pytest.raises(ValueError, match="bond_length must be positive"):
            create_lih_hamiltonian(bad)
    with pytest.raises(TypeError):
        create_h2_hamiltonian("1")
