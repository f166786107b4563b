"""Parallel layers and text diagrams against Qiskit and Cirq, one thread.

    LUMORA_NUM_THREADS=1 RAYON_NUM_THREADS=1 python benchmarks/parallel_layers/bench_parallel_layers.py

Random 64-qubit circuits of 10^5 gates (H, X, RZ, CNOT, CZ): lumora's
find_parallel_layers and optimize_for_parallelism against Qiskit's
list(circuit_to_dag(qc).layers()) and cirq.Circuit(ops) (EARLIEST insertion) on
the same gates; lumora's visualize of a 16-qubit, 10^4-gate circuit against
cirq.Circuit.to_text_diagram(). Best of several runs, seconds; ratios are
lumora / peer (below 1.0: lumora is faster). Cirq's text diagram is timed once
(it takes minutes).
"""

import os

os.environ.setdefault("LUMORA_NUM_THREADS", "1")
os.environ.setdefault("RAYON_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import random  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import cirq  # noqa: E402
from qiskit import QuantumCircuit  # noqa: E402
from qiskit.converters import circuit_to_dag  # noqa: E402

from lumora.core import GateType, UnifiedCircuit  # noqa: E402
from lumora.optimization.parallelization import find_parallel_layers, optimize_for_parallelism  # noqa: E402
from lumora.visualization.wiresketch import CircuitVisualizer  # noqa: E402

KINDS = ["H", "X", "RZ", "CNOT", "CZ"]


def random_gates(n_qubits, n_gates, seed):
    rng = random.Random(seed)
    out = []
    for _ in range(n_gates):
        kind = rng.choice(KINDS)
        if kind in ("CNOT", "CZ"):
            out.append((kind, rng.sample(range(n_qubits), 2), None))
        else:
            out.append((kind, [rng.randrange(n_qubits)], rng.uniform(-3, 3) if kind == "RZ" else None))
    return out


def to_lumora(n, gates):
    c = UnifiedCircuit(n)
    for kind, q, a in gates:
        c.add_gate(GateType[kind], q, parameters={"angle": a} if a is not None else None)
    return c


def to_qiskit(n, gates):
    qc = QuantumCircuit(n)
    for kind, q, a in gates:
        {
            "H": lambda: qc.h(q[0]),
            "X": lambda: qc.x(q[0]),
            "RZ": lambda: qc.rz(a, q[0]),
            "CNOT": lambda: qc.cx(q[0], q[1]),
            "CZ": lambda: qc.cz(q[0], q[1]),
        }[kind]()
    return qc


def to_cirq_ops(n, gates):
    qs = cirq.LineQubit.range(n)
    ops = []
    for kind, q, a in gates:
        if kind == "H":
            ops.append(cirq.H(qs[q[0]]))
        elif kind == "X":
            ops.append(cirq.X(qs[q[0]]))
        elif kind == "RZ":
            ops.append(cirq.rz(a)(qs[q[0]]))
        elif kind == "CNOT":
            ops.append(cirq.CNOT(qs[q[0]], qs[q[1]]))
        else:
            ops.append(cirq.CZ(qs[q[0]], qs[q[1]]))
    return ops


def best(f, repeat):
    t = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    gates = random_gates(64, 100_000, 1)
    c = to_lumora(64, gates)
    qc = to_qiskit(64, gates)
    ops = to_cirq_ops(64, gates)
    assert len(find_parallel_layers(c)) == c.depth == len(cirq.Circuit(ops)) == qc.depth()

    t_qiskit = best(lambda: list(circuit_to_dag(qc).layers()), repeat)
    t_cirq = best(lambda: cirq.Circuit(ops), repeat)
    rows = [
        ("find_parallel_layers", best(lambda: find_parallel_layers(c), repeat)),
        ("optimize_for_parallelism", best(lambda: optimize_for_parallelism(c), repeat)),
    ]
    print(f"64 qubits, 100000 gates, depth {c.depth}; qiskit layers {t_qiskit:.3f} s, cirq.Circuit {t_cirq:.3f} s")
    print("| operation | lumora s | / Qiskit layers | / cirq.Circuit |")
    print("|---|---|---|---|")
    for name, t in rows:
        print(f"| `{name}` | {t:.4f} | {t / t_qiskit:.3f} | {t / t_cirq:.3f} |")

    small = random_gates(16, 10_000, 2)
    c16 = to_lumora(16, small)
    circ16 = cirq.Circuit(to_cirq_ops(16, small))
    vis = CircuitVisualizer()
    t_vis = best(lambda: vis.visualize(c16), repeat)
    t_cirq_text = best(circ16.to_text_diagram, 1)  # about 100 s a run
    print(
        f"| `visualize` (16 qubits, 10000 gates) | {t_vis:.4f} | | {t_vis / t_cirq_text:.4f} "
        f"(to_text_diagram {t_cirq_text:.3f} s) |"
    )


if __name__ == "__main__":
    main()
