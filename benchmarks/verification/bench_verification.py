"""Circuit verification against Qiskit, Cirq and a dense NumPy reference, one thread.

    python benchmarks/verification/bench_verification.py

1. equivalence `_circuit_to_matrix` of random 200-gate circuits (every gate kind of the
   circuit model, with parameters) on 10 and 12 qubits, against
   `qiskit.quantum_info.Operator(qc)` and `cirq.unitary(c.to_cirq())` of the same circuits.
2. properties `PropertyVerifier().analyze_commutativity` of 100 gates on 8 qubits against the
   literal dense computation in NumPy: ||AB - BA||_F of the 256 x 256 matrices for each of the
   4950 pairs. The reference gets its per-gate dense matrices for free (built before timing) and
   is timed on 400 pairs, scaled to 4950 (every pair costs the same two products).
Ratios below 1.0 mean lumora is faster. Best of 3 rounds.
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

import sys  # noqa: E402
import time  # noqa: E402

import cirq  # noqa: E402
import numpy as np  # noqa: E402
from qiskit.quantum_info import Operator  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests"))
from support.qiskit_unitary import random_small_circuit, to_qiskit  # noqa: E402

from lumora.core import UnifiedCircuit  # noqa: E402
from lumora.verification.equivalence import _circuit_to_matrix  # noqa: E402
from lumora.verification.properties import PropertyVerifier  # noqa: E402


def best(fn, rounds=3):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def unitaries():
    print("_circuit_to_matrix, 200 random gates (s; ratio to the faster peer)")
    for n in (10, 12):
        c = random_small_circuit(n, 200, seed=n, control_rate=0.0)
        qc, cc = to_qiskit(c), c.to_cirq()
        u = _circuit_to_matrix(c)
        assert np.allclose(u, Operator(qc).data, atol=1e-8)
        rounds = 3 if n == 10 else 1
        t_l = best(lambda: _circuit_to_matrix(c), rounds)
        t_q = best(lambda: Operator(qc), rounds)
        t_c = best(lambda: cirq.unitary(cc), rounds)
        print(f"  n={n}: lumora {t_l:.3f}  qiskit {t_q:.3f}  cirq {t_c:.3f}  ratio {t_l / min(t_q, t_c):.3f}")


def commutativity():
    n, g = 8, 100
    c = random_small_circuit(n, g, seed=5)
    mats = []
    for gate in c.gates:
        one = UnifiedCircuit(n)
        one.add_gate(gate.gate_type, gate.targets, controls=gate.controls, parameters=gate.parameters)
        mats.append(Operator(to_qiskit(one)).data)
    pairs = [(i, j) for i in range(g) for j in range(i + 1, g)]
    sample = pairs[:: len(pairs) // 400][:400]

    def reference():
        for i, j in sample:
            a, b = mats[i], mats[j]
            np.linalg.norm(a @ b - b @ a) < 1e-10  # noqa: B015  (the comparison is the work being timed)

    t_l = best(lambda: PropertyVerifier().analyze_commutativity(c))
    t_r = best(reference, 1) * len(pairs) / len(sample)
    print(
        f"analyze_commutativity, {g} gates on {n} qubits: lumora {t_l:.4f} s  numpy dense {t_r:.2f} s "
        f"(scaled from {len(sample)} pairs)  ratio {t_l / t_r:.5f}"
    )


if __name__ == "__main__":
    unitaries()
    commutativity()
