"""Default kernel Gram matrix against qiskit-machine-learning, one thread.

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 \
        PYTHONPATH=<stage>:<qiskit-machine-learning target> python benchmarks/kernels/bench_kernels.py [N]

create_default_kernel(8).compute_matrix(X, Y) with N x N samples of 8 features, against
FidelityStatevectorKernel over a parameterised Qiskit circuit with the same gates (the ZZ map,
two repetitions, full entanglement). Prints seconds (best of 3), the ratio lumora / peer (below
1.0: lumora is faster) and the largest difference of the two matrices, which must stay below
1e-10. qiskit-machine-learning is a benchmark-only requirement (requirements-bench.txt).
"""

import os
import sys
import time

for var in ("LUMORA_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "RAYON_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402
from qiskit import QuantumCircuit  # noqa: E402
from qiskit.circuit import ParameterVector  # noqa: E402
from qiskit_machine_learning.kernels import FidelityStatevectorKernel  # noqa: E402

from lumora.kernels.gramcore import create_default_kernel  # noqa: E402


def zz_qiskit(n):
    x = ParameterVector("x", n)
    qc = QuantumCircuit(n)
    for i in range(n):
        qc.h(i)
    pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]
    for rep in range(2):
        for i in range(n):
            qc.rz(2 * x[i], i)
        if rep == 0:
            for i, j in pairs:
                qc.cx(i, j)
                qc.rz(2 * ((np.pi - x[i]) * (np.pi - x[j])), j)
                qc.cx(i, j)
    return qc


def best(f, repeat=3):
    times, out = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return min(times), out


def main():
    n_samples = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    rng = np.random.default_rng(0)
    X = rng.uniform(0, np.pi, (n_samples, 8))
    Y = rng.uniform(0, np.pi, (n_samples, 8))
    kernel = create_default_kernel(8)
    ours_t, ours = best(lambda: kernel.compute_matrix(X, Y))

    def peer():
        # A new kernel per run: its statevector cache would otherwise carry over.
        return FidelityStatevectorKernel(feature_map=zz_qiskit(8)).evaluate(X, Y)

    peer_t, theirs = best(peer)
    diff = float(np.abs(ours - theirs).max())
    print(
        f"N = M = {n_samples}: lumora {ours_t:.4f} s, qiskit-machine-learning {peer_t:.4f} s, "
        f"ratio {ours_t / peer_t:.3f}, max |difference| {diff:.2e}"
    )
    assert diff < 1e-10, diff


if __name__ == "__main__":
    main()
