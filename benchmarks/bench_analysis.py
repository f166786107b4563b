"""Circuit analysis against Qiskit, one thread.

    python benchmarks/bench_analysis.py [n_gates]

1. wirecount `analyze_circuit_structure` plus pacescope `analyze_performance`
   on a random 64-qubit circuit of n_gates gates (default 10^5: one-qubit gates,
   CNOTs and controlled gates), against Qiskit `depth()` plus `count_ops()` on
   the same circuit (opaque gates built by the test mapping). The circuit's
   cached depth is cleared before every lumora round, so it is computed too.
2. gaugecalc `compute_entanglement_entropy(psi, [0])` of a random 6-qubit state
   against `entropy(partial_trace(Statevector(psi), qubits 1..5), base=2)`.
Ratios below 1.0 mean lumora is faster. Best of 5 rounds.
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

import logging  # noqa: E402
import random  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from qiskit.quantum_info import Statevector, entropy, partial_trace  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from support.qiskit_mapping import to_qiskit  # noqa: E402

from lumora.analysis.gaugecalc import QuantumMetricsComputer  # noqa: E402
from lumora.analysis.wirecount import analyze_circuit_structure  # noqa: E402
from lumora.core import GateType as G  # noqa: E402
from lumora.core import UnifiedCircuit
from lumora.profiling.pacescope import analyze_performance  # noqa: E402

ROUNDS = 5
ONE = [G.H, G.X, G.Y, G.Z, G.S, G.T]


def best(fn, rounds=ROUNDS, setup=None):
    times = []
    for _ in range(rounds):
        if setup:
            setup()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def random_circuit(n_qubits, n_gates, seed=1):
    rng = random.Random(seed)
    c = UnifiedCircuit(n_qubits)
    for _ in range(n_gates):
        r = rng.random()
        if r < 0.5:
            c.add_gate(rng.choice(ONE), [rng.randrange(n_qubits)])
        elif r < 0.9:
            c.add_gate(G.CNOT, rng.sample(range(n_qubits), 2))
        else:
            a, b = rng.sample(range(n_qubits), 2)
            c.add_gate(G.X, [a], controls=[b])
    return c


def bench_structure(n_gates):
    c = random_circuit(64, n_gates)
    qc = to_qiskit(c)

    def clear_depth():
        c._depth = None  # the circuit caches its depth; measure it being computed

    def ours():
        analyze_circuit_structure(c)
        analyze_performance(c)

    def peer():
        qc.depth()
        qc.count_ops()

    assert analyze_performance(c)["depth"] == qc.depth() == analyze_circuit_structure(c)["critical_path_length"]
    t_ours = best(ours, setup=clear_depth)
    t_peer = best(peer)
    return t_ours, t_peer


def bench_entropy(reps=2000):
    rng = np.random.default_rng(0)
    psi = rng.normal(size=64) + 1j * rng.normal(size=64)
    psi /= np.linalg.norm(psi)
    qm = QuantumMetricsComputer()
    ref = entropy(partial_trace(Statevector(psi), [1, 2, 3, 4, 5]), base=2)
    assert abs(qm.compute_entanglement_entropy(psi, [0]) - ref) < 1e-9

    def ours():
        for _ in range(reps):
            qm.compute_entanglement_entropy(psi, [0])

    def peer():
        for _ in range(reps):
            entropy(partial_trace(Statevector(psi), [1, 2, 3, 4, 5]), base=2)

    return best(ours) / reps, best(peer) / reps


def main():
    logging.disable(logging.CRITICAL)
    n_gates = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    a, b = bench_structure(n_gates)
    print(
        f"wirecount summary + pacescope analyze, 64 qubits, {n_gates} gates: "
        f"lumora {a * 1e3:.1f} ms, qiskit depth+count_ops {b * 1e3:.1f} ms, ratio {a / b:.3f}"
    )
    a, b = bench_entropy()
    print(
        f"entropy of qubit 0 of a 6-qubit state: lumora {a * 1e6:.1f} us, "
        f"qiskit entropy(partial_trace) {b * 1e6:.1f} us, ratio {a / b:.3f}"
    )


if __name__ == "__main__":
    main()
