"""State-vector simulation: lumora's engine against qsim and PennyLane lightning.qubit,
one thread each, on the same random circuits, in one run.

    OMP_NUM_THREADS=1 python benchmarks/engine/bench_engine.py [max_qubits=20] [depth=100]

Each layer: a random RX/RY/RZ on every qubit, then CNOT or CZ on alternating
neighbour pairs. Prints seconds (best of 3) and the ratio lumora / faster peer.
"""

import os
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import cirq  # noqa: E402
import numpy as np  # noqa: E402
import pennylane as qml  # noqa: E402
import qsimcirq  # noqa: E402

from lumora import _engine  # noqa: E402
from lumora.core import GateType, UnifiedCircuit  # noqa: E402


def layers(n, depth, seed=7):
    rng = np.random.default_rng(seed)
    out = []
    for d in range(depth):
        out.append([("rot", q, int(rng.integers(3)), float(rng.uniform(0, 2 * np.pi))) for q in range(n)])
        out.append([("cz" if rng.integers(2) else "cx", q, q + 1) for q in range(d % 2, n - 1, 2)])
    return out


def to_lumora(n, ls):
    c = UnifiedCircuit(n)
    rot = [GateType.RX, GateType.RY, GateType.RZ]
    for layer in ls:
        for g in layer:
            if g[0] == "rot":
                c.add_gate(rot[g[2]], g[1], parameters={"angle": g[3]})
            else:
                c.add_gate(GateType.CZ if g[0] == "cz" else GateType.CNOT, [g[1], g[2]])
    return c


def to_cirq(n, ls):
    q = cirq.LineQubit.range(n)
    rot = [cirq.rx, cirq.ry, cirq.rz]
    ops = []
    for layer in ls:
        for g in layer:
            ops.append(
                rot[g[2]](g[3])(q[g[1]])
                if g[0] == "rot"
                else (cirq.CZ if g[0] == "cz" else cirq.CNOT)(q[g[1]], q[g[2]])
            )
    return cirq.Circuit(ops)


def to_pennylane(n, ls):
    dev = qml.device("lightning.qubit", wires=n)
    rot = [qml.RX, qml.RY, qml.RZ]

    @qml.qnode(dev)
    def circuit():
        for layer in ls:
            for g in layer:
                if g[0] == "rot":
                    rot[g[2]](g[3], wires=g[1])
                elif g[0] == "cz":
                    qml.CZ(wires=[g[1], g[2]])
                else:
                    qml.CNOT(wires=[g[1], g[2]])
        return qml.state()

    return circuit


def best(fn, repeat=3):
    t = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


def main():
    max_q = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    depth = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    qsim = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=1))
    print(f"{'qubits':>6} {'depth':>5} {'lumora s':>9} {'qsim s':>9} {'lightning s':>11} {'ratio':>6}")
    for n in [q for q in (12, 16, 20, 24) if q <= max_q]:
        ls = layers(n, depth)
        lc, cc, pc = to_lumora(n, ls), to_cirq(n, ls), to_pennylane(n, ls)
        a = best(lambda: _engine.simulate(lc))
        b = best(lambda: qsim.simulate(cc))
        c = best(lambda: pc())
        print(f"{n:6d} {depth:5d} {a:9.3f} {b:9.3f} {c:11.3f} {a / min(b, c):6.2f}")


if __name__ == "__main__":
    main()
