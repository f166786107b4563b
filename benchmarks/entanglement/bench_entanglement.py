"""Bipartite rearrangements and state tomography against Qiskit and NumPy, one thread.

    python benchmarks/entanglement/bench_entanglement.py

1. `measures.partial_transpose` of a random 12-qubit density matrix (4096 x 4096 complex,
   split 64 x 64), over either factor, against `DensityMatrix.partial_transpose` (Qiskit,
   the DensityMatrix built before timing) and a NumPy reshape/transpose copy.
2. The CCNR realignment (`witnesses._realign`, the matrix whose singular values
   `ccnr_criterion` sums) of the same matrix against the NumPy reshape/transpose copy.
3. `slicescan.linear_inversion` on 4 qubits from all 81 bases against a vectorised NumPy
   implementation of the same estimator (every Pauli string averaged over the bases that
   measure it; Pauli matrices and sign tables built before timing).
Ratios below 1.0 mean lumora is faster. Best of 5 rounds (3 for the 12-qubit matrices).
"""

import os

for var in (
    "LUMORA_NUM_THREADS",
    "OMP_NUM_THREADS",
    "OPENBLAS_NUM_THREADS",
    "MKL_NUM_THREADS",
    "RAYON_NUM_THREADS",
    "QISKIT_NUM_THREADS",
):
    os.environ[var] = "1"

import itertools  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from qiskit.quantum_info import DensityMatrix  # noqa: E402

from lumora.entanglement import measures, witnesses  # noqa: E402
from lumora.tomography import slicescan  # noqa: E402


def best(fn, rounds):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def rearrangements():
    n, da = 12, 64
    rng = np.random.default_rng(0)
    g = rng.normal(size=(4096, 4096)) + 1j * rng.normal(size=(4096, 4096))
    rho = g @ g.conj().T
    rho /= np.trace(rho)
    del g
    q = DensityMatrix(rho, dims=(2,) * n)
    lead = list(range(n // 2, n))  # our first factor is Qiskit's high qubits
    tail = list(range(n // 2))
    four = rho.reshape(da, da, da, da)
    rows = [
        (
            "partial transpose A",
            lambda: measures.partial_transpose(rho, da, da, 0),
            lambda: q.partial_transpose(lead),
            lambda: np.ascontiguousarray(four.transpose(2, 1, 0, 3)).reshape(4096, 4096),
        ),
        (
            "partial transpose B",
            lambda: measures.partial_transpose(rho, da, da, 1),
            lambda: q.partial_transpose(tail),
            lambda: np.ascontiguousarray(four.transpose(0, 3, 2, 1)).reshape(4096, 4096),
        ),
        (
            "CCNR realignment",
            lambda: witnesses._realign(rho),
            None,
            lambda: np.ascontiguousarray(four.transpose(0, 2, 1, 3)).reshape(4096, 4096),
        ),
    ]
    np.testing.assert_array_equal(rows[0][1](), rows[0][3]())
    np.testing.assert_array_equal(rows[1][1](), rows[1][3]())
    np.testing.assert_array_equal(rows[2][1](), rows[2][3]())
    print("12-qubit density matrix, 64 x 64 split (s)")
    print(f"{'':22s} {'lumora':>9s} {'qiskit':>9s} {'numpy':>9s} {'ratio':>7s}")
    for name, ours, qk, ref in rows:
        t = best(ours, 3)
        tq = best(qk, 3) if qk else float("nan")
        tn = best(ref, 3)
        peer = min(x for x in (tq, tn) if x == x)
        print(f"{name:22s} {t:9.4f} {tq:9.4f} {tn:9.4f} {t / peer:7.3f}")


def numpy_linear_inversion(data, n):
    """The same estimator in NumPy: <P> averaged over the bases that measure P."""
    d = 2**n
    letters = "IXYZ"
    mats = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1, -1])}
    labels = ["".join(t) for t in itertools.product(letters, repeat=n)]
    paulis = np.array([np.kron(np.kron(mats[s[0]], mats[s[1]]), np.kron(mats[s[2]], mats[s[3]])) for s in labels])
    index = {s: i for i, s in enumerate(labels)}
    subsets = list(itertools.product((0, 1), repeat=n))
    outcomes = np.array(list(itertools.product((0, 1), repeat=n)))
    signs = np.array([np.prod(np.where(outcomes[:, np.array(s, bool)] == 1, -1, 1), axis=1) for s in subsets])

    def run():
        total = np.zeros(len(labels))
        count = np.zeros(len(labels))
        for basis, p in data.items():
            e = signs @ p
            idx = [index["".join(b if keep else "I" for b, keep in zip(basis, s))] for s in subsets]
            np.add.at(total, idx, e)
            np.add.at(count, idx, 1)
        coeff = np.divide(total, count, out=np.zeros_like(total), where=count > 0)
        coeff[0] = 1.0
        return np.tensordot(coeff, paulis, axes=1) / d

    return run


def tomography():
    n = 4
    rng = np.random.default_rng(1)
    data = {}
    for b in slicescan.generate_measurement_bases(n):
        p = rng.random(2**n)
        data[b] = p / p.sum()
    ref = numpy_linear_inversion(data, n)
    np.testing.assert_allclose(slicescan.linear_inversion(data, n), ref(), atol=1e-12)
    t = best(lambda: slicescan.linear_inversion(data, n), 5)
    tn = best(ref, 5)
    print("4-qubit linear inversion, 81 bases (s)")
    print(f"{'':22s} {'lumora':>9s} {'numpy':>9s} {'ratio':>7s}")
    print(f"{'linear_inversion':22s} {t:9.6f} {tn:9.6f} {t / tn:7.3f}")


if __name__ == "__main__":
    rearrangements()
    tomography()
