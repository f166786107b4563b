"""IonQ native-gate compilation: lumora.ml.pulsewright against Cirq's compiler to
IonQ's Aria native gateset on the same random circuits (one thread).

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 python benchmarks/pulsewright/bench_pulsewright.py [circuits] [gates]
"""

import math
import os
import random
import sys
import time

os.environ.setdefault("LUMORA_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import cirq  # noqa: E402
import cirq_ionq  # noqa: E402

from lumora.ml.pulsewright import IonQNativeGateCompiler  # noqa: E402

N_QUBITS = 8


def random_circuit(rng, count):
    """The same random circuit as an IonQ gate-dictionary circuit and as a cirq.Circuit."""
    q = cirq.LineQubit.range(N_QUBITS)
    gates, ops = [], []
    for _ in range(count):
        kind = rng.choice(["h", "x", "y", "z", "rx", "ry", "rz", "cnot", "cz", "swap"])
        a, b = rng.sample(range(N_QUBITS), 2)
        if kind in ("rx", "ry", "rz"):
            theta = rng.uniform(-math.pi, math.pi)
            gates.append({"gate": kind, "target": a, "rotation": theta})
            ops.append(getattr(cirq, kind)(theta)(q[a]))
        elif kind in ("cnot", "cz"):
            gates.append({"gate": kind, "control": a, "target": b})
            ops.append((cirq.CNOT if kind == "cnot" else cirq.CZ)(q[a], q[b]))
        elif kind == "swap":
            gates.append({"gate": "swap", "targets": [a, b]})
            ops.append(cirq.SWAP(q[a], q[b]))
        else:
            gates.append({"gate": kind, "target": a})
            ops.append(getattr(cirq, kind.upper())(q[a]))
    return {"qubits": N_QUBITS, "circuit": gates}, cirq.Circuit(ops)


def timed(fn, items):
    start = time.perf_counter()
    for item in items:
        fn(item)
    return time.perf_counter() - start


def main():
    n_circuits = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    n_gates = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rng = random.Random(2026)
    pairs = [random_circuit(rng, n_gates) for _ in range(n_circuits)]
    dicts = [p[0] for p in pairs]
    circuits = [p[1] for p in pairs]
    compiler = IonQNativeGateCompiler()
    gateset = cirq_ionq.AriaNativeGateset()

    t_std = min(timed(compiler.compile_circuit, dicts) for _ in range(3))
    t_v41 = min(timed(compiler.compile_circuit_v4_1, dicts) for _ in range(3))
    t_cirq = timed(lambda c: cirq.optimize_for_target_gateset(c, gateset=gateset), circuits)
    per = 1000.0 / n_circuits
    print(f"{n_circuits} circuits of {n_gates} gates on {N_QUBITS} qubits, ms per circuit")
    print(f"  compile_circuit         {t_std * per:9.2f}   ratio to cirq {t_std / t_cirq:.4f}")
    print(f"  compile_circuit_v4_1    {t_v41 * per:9.2f}   ratio to cirq {t_v41 / t_cirq:.4f}")
    print(f"  cirq AriaNativeGateset  {t_cirq * per:9.2f}")


if __name__ == "__main__":
    main()
