import math

import numpy as np
import pytest
from qiskit.quantum_info import DensityMatrix, random_density_matrix, random_statevector

from lumora.entanglement import measures
from lumora.entanglement import witnesses as W

R = 1 / math.sqrt(2)
PHI = np.outer([R, 0, 0, R], [R, 0, 0, R]).astype(complex)
PRODUCT = np.diag([1.0, 0, 0, 0])
MIXED = np.eye(4) / 4


def werner(p):
    return p * PHI + (1 - p) * MIXED


def realign_ref(rho, da, db):
    return rho.reshape(da, db, da, db).transpose(0, 2, 1, 3).reshape(da * da, db * db)


def test_partial_transpose_comes_from_measures():
    assert W.partial_transpose is measures.partial_transpose


@pytest.mark.parametrize("da,db", [(2, 2), (2, 3), (3, 3), (2, 4), (4, 4)])
def test_criteria_match_references(da, db):
    d = da * db
    for seed in range(3):
        for rho in (random_density_matrix(d, seed=seed).data, DensityMatrix(random_statevector(d, seed=seed)).data):
            pt = DensityMatrix(rho, dims=(db, da)).partial_transpose([1]).data
            low = np.linalg.eigvalsh(pt).min()
            assert W.ppt_criterion(rho) == pytest.approx(low, abs=1e-12)
            assert W.ppt_criterion(rho, -1) == pytest.approx(low, abs=1e-10)
            assert W.ppt_criterion(3 * rho) == pytest.approx(low, abs=1e-12)
            np.testing.assert_array_equal(W._realign(rho), realign_ref(rho, da, db))
            norm = np.linalg.svd(realign_ref(rho, da, db), compute_uv=False).sum()
            assert W.ccnr_criterion(rho) is bool(norm <= 1 + 1e-9)
            assert W.ccnr_criterion(2 * rho) is W.ccnr_criterion(rho)


def test_random_product_states_satisfy_ccnr():
    # The trace norm of a product state is 1 up to rounding, which may land above it.
    for seed in range(40):
        a, b = random_density_matrix(2, seed=seed).data, random_density_matrix(3, seed=seed + 77).data
        assert W.ccnr_criterion(np.kron(a, b))
        assert W.EntanglementWitness(np.kron(a, b)).separability_test() == (True, "All criteria satisfied")


@pytest.mark.parametrize(
    "meas,inequality,expected",
    [
        ({"AB": R, "AB_prime": -R, "A_primeB": R, "A_primeB_prime": R}, "CHSH", (2 * math.sqrt(2), True)),
        ({"AB": 0.5, "AB_prime": 0.5, "A_primeB": 0.5, "A_primeB_prime": 0.5}, "CHSH", (1.0, False)),
        ({"AB": 1.0, "AB_prime": 0.0, "A_primeB": 1.0, "A_primeB_prime": 0.0}, "CHSH", (2.0, False)),
        ({"AB": -1.0, "AB_prime": 1.0, "A_primeB": -1.0, "A_primeB_prime": -1.0}, "CHSH", (4.0, True)),
        ({}, "CHSH", (0.0, False)),
        ({"AB": 3, "other": "ignored"}, "CHSH", (3.0, True)),
    ],
)
def test_chsh(meas, inequality, expected):
    s, violated = W.bell_inequality_test(meas, inequality)
    assert s == pytest.approx(expected[0]) and violated is expected[1]


def test_chsh_keeps_the_number_type():
    s, v = W.bell_inequality_test({"AB": 1, "AB_prime": -1, "A_primeB": 1, "A_primeB_prime": 1})
    assert type(s) is int and s == 4 and v is True
    s, _ = W.bell_inequality_test({"AB": 1})  # missing keys count 0.0
    assert type(s) is float
    s, v = W.bell_inequality_test({"AB": np.float32(3), "AB_prime": 0, "A_primeB": 0, "A_primeB_prime": 0})
    assert isinstance(s, np.floating) and v is True
    s, _ = W.bell_inequality_test({"AB": 1 + 1j, "AB_prime": 0, "A_primeB": 0, "A_primeB_prime": 0})
    assert s == pytest.approx(math.sqrt(2))


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: W.bell_inequality_test({}, "chsh"), ValueError, "^Unknown inequality type: chsh$"),
        (lambda: W.bell_inequality_test({"AB": "x"}), TypeError, None),
        (lambda: W.bell_inequality_test(None), TypeError, "Argument 'measurements' has incorrect type"),
        (lambda: W.bell_inequality_test(type("D", (dict,), {})()), TypeError, "expected dict"),
        (lambda: W.bell_inequality_test({}, b"CHSH"), TypeError, "Argument 'inequality'"),
        (lambda: W.witness_operator(PHI, "decomposable"), ValueError, "^Unknown witness type: decomposable$"),
        (lambda: W.witness_operator(PHI, "bell"), ValueError, "Unknown witness type: bell"),
        (lambda: W.witness_operator(np.eye(8), "Bell"), ValueError, "Bell witness requires two-qubit state"),
        (lambda: W.ppt_criterion(np.eye(10)), ValueError, "Cannot determine subsystem dimensions"),
        (lambda: W.ccnr_criterion(np.eye(7)), ValueError, "Cannot determine subsystem dimensions"),
        (lambda: W.ppt_criterion(np.zeros((0, 0))), ZeroDivisionError, None),
        (lambda: W.ccnr_criterion(np.zeros((4, 4))), ValueError, "zero trace"),
        (lambda: W.ppt_criterion(np.zeros((4, 4))), ValueError, "zero trace"),
        (lambda: W.witness_operator(np.zeros((4, 4)), "Bell"), ValueError, "zero trace"),
        (lambda: W.ppt_criterion(PHI, "0"), TypeError, "Argument 'subsystem'"),
        (lambda: W.ccnr_criterion(np.zeros((4160, 4160), dtype=np.uint8)), ValueError, "exceeds"),
    ],
)
def test_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


@pytest.mark.parametrize(
    "state,ppt,bell,sep,verdict",
    [
        (PHI, -0.5, -0.5, False, (False, "PPT criterion violated")),
        (PRODUCT, 0.0, 0.0, True, (True, "All criteria satisfied")),
        (MIXED, 0.25, 0.25, True, (True, "All criteria satisfied")),
        (werner(0.3333342), (1 - 3 * 0.3333342) / 4, None, False, (False, "CCNR criterion violated")),
    ],
    ids=["bell", "product", "mixed", "werner-edge"],
)
def test_witness_class(state, ppt, bell, sep, verdict):
    w = W.EntanglementWitness(state)
    assert w.state is state and w.dim == 4
    res = w.apply_all_tests()
    assert list(res) == ["ppt_criterion", "ccnr_criterion", "bell_witness"]
    assert res["ppt_criterion"]["min_eigenvalue"] == pytest.approx(ppt, abs=1e-12)
    assert res["ppt_criterion"]["is_entangled"] is (ppt < -1e-6)
    assert res["ccnr_criterion"] == {"is_separable": sep, "is_entangled": not sep}
    if bell is not None:
        assert res["bell_witness"]["value"] == pytest.approx(bell, abs=1e-12)
        assert W.witness_operator(state, "Bell") == pytest.approx(bell, abs=1e-12)
    assert W.witness_operator(state) == pytest.approx(ppt, abs=1e-12)
    assert w.is_entangled() is (ppt < -1e-6)
    assert w.separability_test() == verdict


def test_witness_class_sizes_and_failures():
    ghz = np.zeros(8)
    ghz[[0, 7]] = R
    w = W.EntanglementWitness(np.outer(ghz, ghz))
    res = w.apply_all_tests()
    assert list(res) == ["ppt_criterion", "ccnr_criterion"] and res["ppt_criterion"]["is_entangled"]
    w5 = W.EntanglementWitness(np.eye(5))
    err = {"error": "Cannot determine subsystem dimensions"}
    assert w5.apply_all_tests() == {"ppt_criterion": err, "ccnr_criterion": err}
    assert w5.is_entangled() is False
    assert w5.separability_test() == (True, "All criteria satisfied")
    wv = W.EntanglementWitness(np.array([R, 0, 0, R]))
    res = wv.apply_all_tests()
    assert wv.dim == 4 and all(set(v) == {"error"} for v in res.values()) and len(res) == 3
    with pytest.raises(AttributeError):
        W.EntanglementWitness([[1, 0], [0, 0]])
