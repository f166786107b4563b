"""Gate fusion and the peephole pass against Cirq and Qiskit, one thread.

    LUMORA_NUM_THREADS=1 RAYON_NUM_THREADS=1 python benchmarks/rewrite/bench_rewrite.py [repeat]

Random 64-qubit circuits of 10^5 gates (RX, RY, RZ, H, X, CNOT) in which about
half the gates stand in runs to merge (like rotations on one qubit, H H and X X
pairs, some with a gate on another qubit between them). Timed on the same gates:
lumora's GateFuser(c).apply_fusions() and apply_peephole_optimization(c);
Cirq's merge_single_qubit_gates_to_phxz (Cirq 1.7's name) on a cirq.Circuit;
Qiskit's PassManager([Optimize1qGatesDecomposition(basis=["rx", "ry", "rz",
"cx"]), CommutativeCancellation()]).run(qc). Best of `repeat` runs (Cirq once),
seconds; ratios are lumora / peer (below 1.0: lumora is faster). Building the
input circuits is not timed. The peers resynthesise every single-qubit run into
one or a few gates; lumora's fuser merges one-axis rotation runs and cancels
adjacent inverse pairs, and the peephole pass applies its nine templates once.
"""

import os

os.environ.setdefault("LUMORA_NUM_THREADS", "1")
os.environ.setdefault("RAYON_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import gc  # noqa: E402
import random  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import cirq  # noqa: E402
from qiskit import QuantumCircuit  # noqa: E402
from qiskit.transpiler import PassManager  # noqa: E402
from qiskit.transpiler.passes import CommutativeCancellation, Optimize1qGatesDecomposition  # noqa: E402

from lumora.core import GateType, UnifiedCircuit  # noqa: E402
from lumora.optimization.mergewright import GateFuser  # noqa: E402
from lumora.optimization.motifscan import apply_peephole_optimization  # noqa: E402


def random_gates(n_qubits, n_gates, seed):
    rng = random.Random(seed)
    out = []
    while len(out) < n_gates:
        q = rng.randrange(n_qubits)
        r = rng.random()
        if r < 0.25:  # a run of like rotations, sometimes interleaved
            kind = rng.choice(["RX", "RY", "RZ"])
            for _ in range(rng.randint(2, 4)):
                out.append((kind, [q], rng.uniform(-3, 3)))
                if rng.random() < 0.3:
                    out.append(("H", [(q + 1 + rng.randrange(n_qubits - 1)) % n_qubits], None))
        elif r < 0.4:  # an inverse pair
            kind = rng.choice(["H", "X"])
            out += [(kind, [q], None), (kind, [q], None)]
        elif r < 0.55:
            out.append(("CNOT", rng.sample(range(n_qubits), 2), None))
        else:
            kind = rng.choice(["RX", "RY", "RZ", "H", "X"])
            out.append((kind, [q], rng.uniform(-3, 3) if kind.startswith("R") else None))
    return out[:n_gates]


def to_lumora(n, gates):
    c = UnifiedCircuit(n_qubits=n)
    for kind, q, a in gates:
        c.add_gate(GateType[kind], q, parameters={"angle": a} if a is not None else None)
    return c


def to_qiskit(n, gates):
    qc = QuantumCircuit(n)
    for kind, q, a in gates:
        if kind == "CNOT":
            qc.cx(q[0], q[1])
        elif kind == "H":
            qc.h(q[0])
        elif kind == "X":
            qc.x(q[0])
        else:
            getattr(qc, kind.lower())(a, q[0])
    return qc


def to_cirq(n, gates):
    qs = cirq.LineQubit.range(n)
    one = {"H": cirq.H, "X": cirq.X}
    rot = {"RX": cirq.rx, "RY": cirq.ry, "RZ": cirq.rz}
    ops = []
    for kind, q, a in gates:
        if kind == "CNOT":
            ops.append(cirq.CNOT(qs[q[0]], qs[q[1]]))
        elif kind in one:
            ops.append(one[kind](qs[q[0]]))
        else:
            ops.append(rot[kind](a)(qs[q[0]]))
    return cirq.Circuit(ops)


def without_gc(f):
    """The call with the cyclic collector paused by the caller: lumora's passes
    build 10^5 Python gate objects, and CPython 3.11 runs full collections
    while they are made; the peers' circuits are not Python objects."""

    def run():
        gc.disable()
        try:
            return f()
        finally:
            gc.enable()

    return run


def best(f, repeat):
    t, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = f()
        t = min(t, time.perf_counter() - t0)
    return t, out


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    n, size = 64, 100_000
    gates = random_gates(n, size, 1)
    c, qc, cc = to_lumora(n, gates), to_qiskit(n, gates), to_cirq(n, gates)
    pm = PassManager([Optimize1qGatesDecomposition(basis=["rx", "ry", "rz", "cx"]), CommutativeCancellation()])
    t_qiskit, q_out = best(lambda: pm.run(qc), repeat)
    t_cirq, c_out = best(lambda: cirq.merge_single_qubit_gates_to_phxz(cc), 1)
    t_fuse, f_out = best(lambda: GateFuser(c).apply_fusions(), repeat)
    t_peep, p_out = best(lambda: apply_peephole_optimization(c), repeat)
    print(
        f"{n} qubits, {size} gates; gates after: fuser {len(f_out.gates)}, peephole {len(p_out.gates)}, "
        f"qiskit {q_out.size()}, cirq {len(list(c_out.all_operations()))}"
    )
    print(f"qiskit {t_qiskit:.3f} s, cirq {t_cirq:.3f} s")
    t_fuse_nogc, _ = best(without_gc(lambda: GateFuser(c).apply_fusions()), repeat)
    t_peep_nogc, _ = best(without_gc(lambda: apply_peephole_optimization(c)), repeat)
    print("| operation | lumora s | / Qiskit passes | / Cirq merge to PhasedXZ |")
    print("|---|---|---|---|")
    for name, t in [
        ("GateFuser(c).apply_fusions()", t_fuse),
        ("apply_peephole_optimization(c)", t_peep),
        ("GateFuser(c).apply_fusions(), collector paused by the caller", t_fuse_nogc),
        ("apply_peephole_optimization(c), collector paused by the caller", t_peep_nogc),
    ]:
        print(f"| `{name}` | {t:.4f} | {t / t_qiskit:.3f} | {t / t_cirq:.3f} |")


if __name__ == "__main__":
    main()
