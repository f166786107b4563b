"""Local simulator backends against their own libraries, one thread, same inputs, one run.

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 python benchmarks/simulators/bench_simulators.py [a] [b] [c]

(a) counting 10^6 shots x 24 qubits: boltsim's counting (the one both backends use)
    against qml.counts().process_samples and cirq.Result.histogram on the same array;
(b) qsim <Z0>: QsimBackend(num_threads=1).compute_expectation(circuit, "Z") (simulate
    plus the O(2^n) sum) against QSimSimulator.simulate_expectation_values with cirq.Z
    on qubit 0, at 20, 24 and 26 qubits;
(c) LightningBackend.execute of 10-qubit, 100-gate circuits (1000 shots) against a
    hand-written lightning.qubit QNode returning qml.counts() (device made per call,
    and made once).
Times are best of 3 in seconds; ratio = lumora / peer (below 1.0: lumora is faster).
"""

import math
import os
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("LUMORA_NUM_THREADS", "1")

import cirq  # noqa: E402
import numpy as np  # noqa: E402
import pennylane as qml  # noqa: E402
import qsimcirq  # noqa: E402

from lumora.backends import boltsim, flintsim  # noqa: E402
from lumora.core import GateType, UnifiedCircuit  # noqa: E402


def best(fn, repeat=3):
    out = math.inf
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        out = min(out, time.perf_counter() - t)
    return out


def row(name, ours, peers):
    cells = " | ".join(f"{p:.4f} ({ours / p:.3f})" for p in peers)
    print(f"| {name} | {ours:.4f} | {cells} |", flush=True)


def bench_counting():
    shots, n = 10**6, 24
    rng = np.random.default_rng(3)
    wires = qml.wires.Wires(range(n))
    print("\n(a) counting 1e6 x 24 | lumora s | qml.counts s (ratio) | cirq histogram s (ratio) |")
    cases = {
        "uniform bits": rng.integers(0, 2, size=(shots, n), dtype=np.int64),
        "biased bits (p=0.05)": (rng.random((shots, n)) < 0.05).astype(np.int64),
    }
    for name, samples in cases.items():
        ours = best(lambda: boltsim._count_samples(samples, shots))
        pl = best(lambda: qml.counts(wires=wires).process_samples(samples, wire_order=wires))
        result = cirq.ResultDict(params=cirq.ParamResolver({}), records={"result": samples[:, None, :]})
        cq = best(lambda: result.histogram(key="result"))
        row(name, ours, [pl, cq])


def layered(n, depth, seed=11):
    rng = np.random.default_rng(seed)
    c = UnifiedCircuit(n)
    rot = [GateType.RX, GateType.RY, GateType.RZ]
    for d in range(depth):
        for q in range(n):
            c.add_gate(rot[int(rng.integers(3))], q, parameters={"angle": float(rng.uniform(0, 2 * np.pi))})
        for q in range(d % 2, n - 1, 2):
            c.add_gate(GateType.CNOT, [q, q + 1])
    return c


class CachedState(flintsim.QsimBackend):
    """Times the Z sum alone: the state comes from a finished simulation."""

    state = None

    def get_state_vector(self, circuit):
        return self.state


def bench_expectation():
    backend = flintsim.QsimBackend(num_threads=1)
    cached = CachedState(num_threads=1)
    simulator = qsimcirq.QSimSimulator(qsim_options=qsimcirq.QSimOptions(cpu_threads=1))
    print(
        "\n(b) qsim <Z0> | lumora s | simulate_expectation_values s (ratio) "
        "| of lumora: get_state_vector s | of lumora: Z sum s |"
    )
    for n in (20, 24, 26):
        c = layered(n, 4)
        cc = c.to_cirq()
        z0 = [cirq.Z(cirq.LineQubit(0))]
        repeat = 3
        ours = best(lambda: backend.compute_expectation(c, "Z"), repeat)
        theirs = best(lambda: simulator.simulate_expectation_values(cc, observables=z0), repeat)
        state_only = best(lambda: backend.get_state_vector(c), repeat)
        cached.state = backend.get_state_vector(c)
        z_only = best(lambda: cached.compute_expectation(c, "Z"), repeat)
        a = cached.compute_expectation(c, "Z")
        cached.state = None
        b = simulator.simulate_expectation_values(cc, observables=z0)[0].real
        assert abs(a - b) < 1e-4, (a, b)
        print(
            f"| {n} qubits, {len(c.gates)} gates | {ours:.4f} | {theirs:.4f} ({ours / theirs:.3f}) "
            f"| {state_only:.4f} | {z_only:.4f} |",
            flush=True,
        )


def random_native(n, n_gates, seed):
    rng = np.random.default_rng(seed)
    ops = []
    single = ["H", "X", "Y", "Z", "S", "T"]
    for _ in range(n_gates):
        k = int(rng.integers(4))
        if k == 0:
            ops.append((single[int(rng.integers(6))], [int(rng.integers(n))], None))
        elif k == 1:
            ops.append(
                (["RX", "RY", "RZ"][int(rng.integers(3))], [int(rng.integers(n))], float(rng.uniform(0, 2 * np.pi)))
            )
        else:
            a, b = (int(x) for x in rng.choice(n, 2, replace=False))
            ops.append((["CNOT", "CZ", "SWAP"][int(rng.integers(3))], [a, b], None))
    return ops


PL = {
    "H": qml.Hadamard,
    "X": qml.PauliX,
    "Y": qml.PauliY,
    "Z": qml.PauliZ,
    "S": qml.S,
    "T": qml.T,
    "RX": qml.RX,
    "RY": qml.RY,
    "RZ": qml.RZ,
    "CNOT": qml.CNOT,
    "CZ": qml.CZ,
    "SWAP": qml.SWAP,
}


def hand_written(n, ops, shots, dev=None):
    def run():
        @qml.set_shots(shots)
        @qml.qnode(dev or qml.device("lightning.qubit", wires=n))
        def node():
            for kind, wires, angle in ops:
                if angle is None:
                    PL[kind](wires=wires)
                else:
                    PL[kind](angle, wires=wires)
            return qml.counts()

        return node()

    return run


def bench_execute():
    n, n_gates, shots, count = 10, 100, 1000, 20
    circuits = [random_native(n, n_gates, s) for s in range(count)]
    unified = []
    for ops in circuits:
        c = UnifiedCircuit(n)
        for kind, wires, angle in ops:
            c.add_gate(GateType[kind], wires, parameters=None if angle is None else {"angle": angle})
        unified.append(c)
    backend = boltsim.LightningBackend()
    peers_fresh = [hand_written(n, ops, shots) for ops in circuits]
    dev = qml.device("lightning.qubit", wires=n)
    peers_reused = [hand_written(n, ops, shots, dev) for ops in circuits]
    for c in unified[:2]:
        backend.execute(c, shots=shots)
    ours = best(lambda: [backend.execute(c, shots=shots) for c in unified])
    fresh = best(lambda: [p() for p in peers_fresh])
    reused = best(lambda: [p() for p in peers_reused])
    print(
        f"\n(c) execute, {count} circuits of {n} qubits / {n_gates} gates, {shots} shots "
        "| lumora s | QNode, device per call s (ratio) | QNode, one device s (ratio) |"
    )
    row("LightningBackend.execute", ours, [fresh, reused])


if __name__ == "__main__":
    parts = sys.argv[1:] or ["a", "b", "c"]
    if "a" in parts:
        bench_counting()
    if "b" in parts:
        bench_expectation()
    if "c" in parts:
        bench_execute()
