"""The circuit optimiser against Cirq's transformers on the same circuits.

    python benchmarks/bench_trimwright.py [--gates 10000] [--qubits 10] [--repeat 5]

Random circuits are built once, converted once with UnifiedCircuit.to_cirq
(conversion not timed), then each trimwright strategy and each Cirq
transformer runs on them. Prints the best time of each and the ratio
trimwright / Cirq (below 1.0: trimwright is faster).
"""

from __future__ import annotations

import argparse
import time

import cirq
import numpy as np

from lumora.core import UnifiedCircuit

ONE = ["H", "X", "Y", "Z", "S", "T"]
ROT = ["RX", "RY", "RZ"]
TWO = ["CNOT", "CZ", "SWAP"]


def random_circuit(n_qubits: int, n_gates: int, seed: int) -> UnifiedCircuit:
    rng = np.random.default_rng(seed)
    c = UnifiedCircuit(n_qubits)
    for _ in range(n_gates):
        r = rng.random()
        if r < 0.4:
            c.add_gate(ONE[rng.integers(len(ONE))], int(rng.integers(n_qubits)))
        elif r < 0.75:
            c.add_gate(
                ROT[rng.integers(len(ROT))],
                int(rng.integers(n_qubits)),
                parameters={"angle": float(rng.uniform(-np.pi, np.pi))},
            )
        else:
            a, b = (int(q) for q in rng.choice(n_qubits, 2, replace=False))
            c.add_gate(TWO[rng.integers(len(TWO))], [a, b])
    return c


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--gates", type=int, default=10_000)
    ap.add_argument("--qubits", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--circuits", type=int, default=3)
    args = ap.parse_args()

    circuits = [random_circuit(args.qubits, args.gates, seed) for seed in range(args.circuits)]
    converted = [c.to_cirq() for c in circuits]

    def over_all(f, items):
        return lambda: [f(x) for x in items]

    # Cirq releases without merge_single_qubit_gates_to_phased_x_z name it
    # merge_single_qubit_gates_to_phxz (same merge into PhasedXZGate).
    merge_name = "merge_single_qubit_gates_to_phased_x_z"
    if not hasattr(cirq, merge_name):
        merge_name = "merge_single_qubit_gates_to_phxz"
    peers = {
        merge_name: over_all(getattr(cirq, merge_name), converted),
        "drop_negligible_operations": over_all(cirq.drop_negligible_operations, converted),
    }
    peer_times = {name: best(fn, args.repeat) / args.circuits for name, fn in peers.items()}

    print(
        f"{args.circuits} random circuits, {args.qubits} qubits, {args.gates} gates; best of {args.repeat}, per circuit"
    )
    print(f"{'trimwright strategy':<14}{'ms':>10}   " + "".join(f"{'/ ' + n:>44}" for n in peer_times))
    for strategy in ["none", "basic", "aggressive", "ionq_native", "depth", "gate_count"]:
        t = best(over_all(lambda c: c.optimize(strategy), circuits), args.repeat) / args.circuits
        ratios = "".join(f"{t / pt:>44.3f}" for pt in peer_times.values())
        print(f"{strategy:<14}{t * 1e3:>10.2f}   {ratios}")
    print()
    for name, pt in peer_times.items():
        print(f"cirq.{name}: {pt * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
