"""QubitOperator.to_matrix against Qiskit's SparsePauliOp.to_matrix() and
jordan_wigner_transform against PennyLane's qml.jordan_wigner, one thread.

    LUMORA_NUM_THREADS=1 RAYON_NUM_THREADS=1 OMP_NUM_THREADS=1 \
        PYTHONPATH=build/<name>/stage python benchmarks/chemistry/bench_chemistry.py

The to_matrix row alternates the two sides (lumora, Qiskit, lumora, ...) so that load
from other work hits both alike, and reports the median ratio of the pairs; pin the run
(`taskset -c 2,3`) and set the thread variables to the same count for both sides.
"""

import os
import time

for var in ("LUMORA_NUM_THREADS", "RAYON_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402
import pennylane as qml  # noqa: E402
from qiskit.quantum_info import SparsePauliOp  # noqa: E402

from lumora.chemistry.hamiltonian import create_beh2_hamiltonian, jordan_wigner_transform  # noqa: E402
from lumora.chemistry.operators import QubitOperator  # noqa: E402


def best(f, repeat):
    out, times = None, []
    for _ in range(repeat):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return min(times), out


def bench_to_matrix(n=12, n_terms=200, repeat=15):
    rng = np.random.default_rng(0)
    labels = ["".join("IXYZ"[int(k)] for k in rng.integers(0, 4, size=n)) for _ in range(n_terms)]
    coefs = rng.normal(size=n_terms) + 1j * rng.normal(size=n_terms)
    op = QubitOperator(
        {tuple((q, l) for q, l in enumerate(lab) if l != "I"): complex(c) for lab, c in zip(labels, coefs)}
    )
    # A Qiskit label is the Kronecker order left to right, so label[q] as our qubit q gives the same matrix.
    sp = SparsePauliOp(labels, coefs)
    assert np.allclose(op.to_matrix(n), sp.to_matrix(), atol=1e-9)
    tl, tq = [], []
    for _ in range(repeat):
        tl.append(best(lambda: op.to_matrix(n), 1)[0])
        tq.append(best(lambda: sp.to_matrix(), 1)[0])
    return float(np.median(tl)), float(np.median(tq)), float(np.median(np.array(tl) / np.array(tq)))


def bench_jw(repeat=20):
    f = create_beh2_hamiltonian().to_fermion_operator()
    fs = qml.fermi.FermiSentence({})
    for term, c in f.terms.items():
        fs[qml.fermi.FermiWord({(i, m): "+" if a == 1 else "-" for i, (m, a) in enumerate(term)})] = float(c)
    t_l, q = best(lambda: jordan_wigner_transform(f), repeat)
    t_p, ps = best(lambda: qml.jordan_wigner(fs, ps=True), repeat)
    assert np.allclose(q.to_matrix(6), ps.to_mat(wire_order=range(6)), atol=1e-10)
    return t_l, t_p


if __name__ == "__main__":
    t_l, t_q, ratio = bench_to_matrix()
    print(
        f"to_matrix 12 qubits, 200 terms (medians): lumora {t_l * 1e3:.2f} ms, Qiskit {t_q * 1e3:.2f} ms, "
        f"median ratio {ratio:.3f} (threads {os.environ['LUMORA_NUM_THREADS']})"
    )
    t_l, t_p = bench_jw()
    print(f"jordan_wigner BeH2: lumora {t_l * 1e6:.1f} us, PennyLane {t_p * 1e6:.1f} us, ratio {t_l / t_p:.3f}")
