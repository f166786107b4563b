"""Seconds of one noisy MockQuantumBackend run (noise_level 0.01) by qubits, depth and shots.

    python benchmarks/simulators/bench_noisy_mock.py [QUBITS] [DEPTHS] [SHOTS]

Defaults: QUBITS 8,10,12, DEPTHS 5,20,60, SHOTS 1000,10000,100000 (comma-separated). Each
layer is RY on every qubit and CNOTs on alternating neighbour pairs, as in a hardware-efficient
ansatz. Up to 12 qubits the mock picks the cheaper of its two exact paths (the density matrix or
one trajectory per shot) from the sizes alone; best of 2.
"""

import math
import sys
import time

import numpy as np

from lumora.backends.backend_manager import MockQuantumBackend
from lumora.backends.quantum_backend_interface import GateType as G
from lumora.backends.quantum_backend_interface import QuantumCircuit, QuantumGate


def layered(n, depth):
    ops = []
    for d in range(depth):
        ops += [QuantumGate(G.RY, [q], {"angle": 0.1 + 0.01 * d}) for q in range(n)]
        ops += [QuantumGate(G.CNOT, [q, q + 1], {}) for q in range(d % 2, n - 1, 2)]
    return QuantumCircuit(n, ops)


def ints(arg, default):
    return [int(x) for x in (arg or default).split(",")]


if __name__ == "__main__":
    args = sys.argv[1:] + [None] * 3
    qubits, depths, shots = ints(args[0], "8,10,12"), ints(args[1], "5,20,60"), ints(args[2], "1000,10000,100000")
    backend = MockQuantumBackend(noise_level=0.01)
    print("| qubits | depth | gates | " + " | ".join(f"{s:,} shots" for s in shots) + " |")
    print("|---" * (3 + len(shots)) + "|")
    for n in qubits:
        for depth in depths:
            c = layered(n, depth)
            cells = []
            for s in shots:
                best = math.inf
                for _ in range(2):
                    np.random.seed(0)
                    t = time.perf_counter()
                    backend.execute(c, shots=s)
                    best = min(best, time.perf_counter() - t)
                cells.append(f"{best:.3f}")
            print(f"| {n} | {depth} | {len(c.gates)} | " + " | ".join(cells) + " |", flush=True)
