"""State-vector simulation: lumora's engine against qsim (and PennyLane lightning.qubit).

    OMP_NUM_THREADS=1 python benchmarks/engine/bench_engine.py [max_qubits=20] [depth=100]
    taskset -c 2,3 python benchmarks/engine/bench_engine.py families THREADS QUBITS... [--families a,b]
        [--reps 5] [--save DIR | --check DIR]

The first form: random layers (a random RX/RY/RZ on every qubit, then CNOT or CZ on
alternating neighbour pairs), one thread, best of 3, ratio lumora / faster peer.

`families`: the circuit families side by side with qsim (its default options but
cpu_threads=THREADS; LUMORA_NUM_THREADS=THREADS), repetitions interleaved (lumora, qsim,
lumora, ...) so that load from other work hits both alike; prints the median and best
of each, the ratio of the medians and the engine's state passes. Every lumora state is
checked against qsim's (fidelity 1 to 1e-4: qsim computes in complex64). --save DIR
writes lumora's states, --check DIR compares them with saved ones (1e-12), which is how
one build is checked against another. Families (20 layers up to 24 qubits, 10 above):
  pairs   a random RX/RY/RZ on every qubit, then CNOTs on a random pairing of all qubits
  brick   the same rotations, then CNOT or CZ on alternating neighbour pairs
  qft     H and controlled-RZ ladder
  far     RY on every qubit, then CNOT(q, n-1-q)
"""

import os
import statistics
import sys
import time


def _threads():
    if len(sys.argv) > 2 and sys.argv[1] == "families":
        return sys.argv[2]
    return "1"


os.environ.setdefault("OMP_NUM_THREADS", _threads())
os.environ.setdefault("LUMORA_NUM_THREADS", _threads())

import cirq  # noqa: E402
import numpy as np  # noqa: E402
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
    import pennylane as qml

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


def brickwork_main():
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


# ----------------------------------------------------------------- families
# A circuit is a list of (name, qubits, angle), name in rx ry rz h cx cz crz.


def random_pairs(n, depth, seed=5):
    rng = np.random.default_rng(seed)
    ops = []
    for _ in range(depth):
        ops += [("rx ry rz".split()[int(rng.integers(3))], (q,), float(rng.uniform(0, 2 * np.pi))) for q in range(n)]
        perm = rng.permutation(n)
        ops += [("cx", (int(perm[2 * k]), int(perm[2 * k + 1])), 0.0) for k in range(n // 2)]
    return ops


def brick(n, depth, seed=7):
    rng = np.random.default_rng(seed)
    ops = []
    for d in range(depth):
        ops += [("rx ry rz".split()[int(rng.integers(3))], (q,), float(rng.uniform(0, 2 * np.pi))) for q in range(n)]
        ops += [("cz" if rng.integers(2) else "cx", (q, q + 1), 0.0) for q in range(d % 2, n - 1, 2)]
    return ops


def qft(n, depth=0):
    ops = []
    for j in range(n):
        ops.append(("h", (j,), 0.0))
        for k in range(j + 1, n):
            ops.append(("crz", (k, j), np.pi / 2 ** (k - j)))
    return ops


def far(n, depth, seed=9):
    rng = np.random.default_rng(seed)
    ops = []
    for _ in range(depth):
        ops += [("ry", (q,), float(rng.uniform(0, 2 * np.pi))) for q in range(n)]
        ops += [("cx", (q, n - 1 - q), 0.0) for q in range(n // 2)]
    return ops


FAMILIES = {"pairs": random_pairs, "brick": brick, "qft": qft, "far": far}


def ops_to_lumora(n, ops):
    c = UnifiedCircuit(n)
    kind = {"rx": GateType.RX, "ry": GateType.RY, "rz": GateType.RZ}
    for name, qs, a in ops:
        if name in kind:
            c.add_gate(kind[name], qs[0], parameters={"angle": a})
        elif name == "h":
            c.add_gate(GateType.H, qs[0])
        elif name == "crz":
            c.add_gate(GateType.RZ, qs[1], controls=[qs[0]], parameters={"angle": a})
        else:
            c.add_gate(GateType.CZ if name == "cz" else GateType.CNOT, list(qs))
    return c


def ops_to_cirq(n, ops):
    q = cirq.LineQubit.range(n)
    one = {"rx": cirq.rx, "ry": cirq.ry, "rz": cirq.rz}
    out = []
    for name, qs, a in ops:
        if name in one:
            out.append(one[name](a)(q[qs[0]]))
        elif name == "h":
            out.append(cirq.H(q[qs[0]]))
        elif name == "crz":
            out.append(cirq.rz(a)(q[qs[1]]).controlled_by(q[qs[0]]))
        else:
            out.append((cirq.CZ if name == "cz" else cirq.CNOT)(q[qs[0]], q[qs[1]]))
    return cirq.Circuit(out)


def fidelity(want, got):
    # In slices: no full-size complex128 copy of a complex64 peer state.
    want, got = np.asarray(want).reshape(-1), np.asarray(got).reshape(-1)
    ip, nw, ng = 0j, 0.0, 0.0
    for i in range(0, want.size, 1 << 22):
        w, g = want[i : i + (1 << 22)], got[i : i + (1 << 22)].astype(np.complex128)
        ip += np.vdot(w, g)
        nw += np.vdot(w, w).real
        ng += np.vdot(g, g).real
    return abs(ip) ** 2 / (nw * ng)


def families_main(argv):
    threads = int(argv[0])
    qubits, names, reps, save, check = [], list(FAMILIES), 5, None, None
    it = iter(argv[1:])
    for a in it:
        if a == "--families":
            names = next(it).split(",")
        elif a == "--reps":
            reps = int(next(it))
        elif a == "--save":
            save = next(it)
        elif a == "--check":
            check = next(it)
        else:
            qubits.append(int(a))
    qsim = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=threads))
    print(f"threads {threads}, {reps} interleaved repetitions; seconds (median / best)")
    print(f"{'family':<6} {'qubits':>6} {'passes':>6} {'lumora':>15} {'qsim':>15} {'ratio':>6} {'fidelity-1':>10}")
    for n in qubits:
        depth = 20 if n <= 24 else 10
        for name in names:
            ops = FAMILIES[name](n, depth)
            lc, cc = ops_to_lumora(n, ops), ops_to_cirq(n, ops)
            order = cirq.LineQubit.range(n)
            tl, tq, state = [], [], None
            for _ in range(reps):
                state = None
                t0 = time.perf_counter()
                state = _engine.simulate(lc)
                tl.append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                s = qsim.simulate(cc, qubit_order=order).final_state_vector
                tq.append(time.perf_counter() - t0)
            f = fidelity(state, s)
            del s
            assert abs(f - 1) < 1e-4, f"{name} {n}: state differs from qsim's, fidelity {f}"
            tag = f"{name}-{n}.npy"
            if save:
                os.makedirs(save, exist_ok=True)
                np.save(os.path.join(save, tag), state)
            if check:
                ref = np.load(os.path.join(check, tag), mmap_mode="r")
                d = max(
                    float(np.abs(ref[i : i + (1 << 22)] - state[i : i + (1 << 22)]).max())
                    for i in range(0, state.size, 1 << 22)
                )
                assert d <= 1e-12, f"{name} {n}: differs from {check} by {d}"
            del state
            ml, mq = statistics.median(tl), statistics.median(tq)
            passes = _engine.state_passes(lc)
            print(
                f"{name:<6} {n:6d} {passes:6d} {ml:7.3f} / {min(tl):5.3f} {mq:7.3f} / {min(tq):5.3f} "
                f"{ml / mq:6.2f} {f - 1:10.1e}",
                flush=True,
            )


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "families":
        families_main(sys.argv[2:])
    else:
        brickwork_main()
