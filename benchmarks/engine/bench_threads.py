"""The engine on every core: lumora against qsim, lightning.qubit and Qiskit Aer.

    python benchmarks/engine/bench_threads.py table THREADS QUBITS...   # THREADS: a number or "all"
    python benchmarks/engine/bench_threads.py scaling QUBITS [THREADS...]
    python benchmarks/engine/bench_threads.py batch
    python benchmarks/engine/bench_threads.py eig
    python benchmarks/engine/bench_threads.py z0 THREADS QUBITS...      # <Z0> after a circuit

Thread settings are fixed before anything is imported: LUMORA_NUM_THREADS for the
engine, OMP_NUM_THREADS for lightning.qubit, cpu_threads for qsim and
max_parallel_threads for Aer. Aer is optional: it runs in the interpreter named by
AER_PYTHON (a throwaway venv with qiskit-aer, see benchmarks/requirements-bench.txt),
in a subprocess, and its state is checked like the others'. Every peer's state is
checked against lumora's (fidelity 1 to 1e-4; qsim works in complex64). Times are
seconds, best of REPEAT (default 2) runs. PEERS (default "qsim,lightning") names the
in-process peers to time; PEERS=qsim skips lightning.qubit.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

MODE = sys.argv[1] if len(sys.argv) > 1 else "table"
if MODE in ("table", "z0"):
    THREADS = os.cpu_count() if sys.argv[2] == "all" else int(sys.argv[2])
else:
    THREADS = os.cpu_count()
if MODE != "scaling":
    os.environ["LUMORA_NUM_THREADS"] = str(THREADS)
    os.environ["OMP_NUM_THREADS"] = str(THREADS)

import cirq  # noqa: E402
import numpy as np  # noqa: E402
import pennylane as qml  # noqa: E402
import qsimcirq  # noqa: E402

from lumora import _engine  # noqa: E402
from lumora.core import GateType, UnifiedCircuit  # noqa: E402

REPEAT = int(os.environ.get("REPEAT", "2"))
AER_PYTHON = os.environ.get("AER_PYTHON")
PEERS = os.environ.get("PEERS", "qsim,lightning").split(",")


# A circuit is a list of (name, qubits, angle) with name in rx ry rz h cx cz crz.
def random_layers(n, depth, seed=7):
    rng = np.random.default_rng(seed)
    ops = []
    for d in range(depth):
        ops += [("rx ry rz".split()[rng.integers(3)], (q,), float(rng.uniform(0, 2 * np.pi))) for q in range(n)]
        ops += [("cz" if rng.integers(2) else "cx", (q, q + 1), 0.0) for q in range(d % 2, n - 1, 2)]
    return ops


def qft(n):
    ops = []
    for j in range(n):
        ops.append(("h", (j,), 0.0))
        for k in range(j + 1, n):
            ops.append(("crz", (k, j), np.pi / 2 ** (k - j)))
    return ops


def far_pairs(n, depth, seed=9):
    rng = np.random.default_rng(seed)
    ops = []
    for _ in range(depth):
        ops += [("ry", (q,), float(rng.uniform(0, 2 * np.pi))) for q in range(n)]
        ops += [("cx", (q, n - 1 - q), 0.0) for q in range(n // 2)]
    return ops


def to_lumora(n, ops):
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


def to_cirq(n, ops):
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


def to_pennylane(n, ops):
    dev = qml.device("lightning.qubit", wires=n)
    one = {"rx": qml.RX, "ry": qml.RY, "rz": qml.RZ}

    @qml.qnode(dev)
    def circuit():
        for name, qs, a in ops:
            if name in one:
                one[name](a, wires=qs[0])
            elif name == "h":
                qml.Hadamard(wires=qs[0])
            elif name == "crz":
                qml.CRZ(a, wires=list(qs))
            else:
                (qml.CZ if name == "cz" else qml.CNOT)(wires=list(qs))
        return qml.state()

    return circuit


AER_SCRIPT = r"""
import json, sys, time, numpy as np
from qiskit import QuantumCircuit
from qiskit_aer import AerSimulator
n, ops, threads, repeat, out = json.load(open(sys.argv[1]))
qc = QuantumCircuit(n)
for name, qs, a in ops:
    # Qiskit's qubit 0 is the least significant bit: mirror the wires.
    qs = [n - 1 - q for q in qs]
    if name in ("rx", "ry", "rz"): getattr(qc, name)(a, qs[0])
    elif name == "h": qc.h(qs[0])
    elif name == "crz": qc.crz(a, qs[0], qs[1])
    elif name == "cz": qc.cz(qs[0], qs[1])
    else: qc.cx(qs[0], qs[1])
qc.save_statevector()
sim = AerSimulator(method="statevector", max_parallel_threads=threads, fusion_enable=True)
best = 1e9
for _ in range(repeat):
    t0 = time.perf_counter(); res = sim.run(qc, shots=1).result(); best = min(best, time.perf_counter() - t0)
np.save(out, np.asarray(res.get_statevector(qc)))
print(best)
"""


def aer_time(n, ops, threads, want):
    if not AER_PYTHON:
        return None
    with tempfile.TemporaryDirectory() as d:
        spec, out = os.path.join(d, "c.json"), os.path.join(d, "s.npy")
        json.dump([n, [list(o) for o in ops], threads, REPEAT, out], open(spec, "w"))
        p = subprocess.run([AER_PYTHON, "-c", AER_SCRIPT, spec], capture_output=True, text=True)
        if p.returncode != 0:
            print("aer failed:", p.stderr[-300:], file=sys.stderr)
            return None
        check(want, np.load(out))
        return float(p.stdout.strip().splitlines()[-1])


def check(want, got):
    # In slices: no full-size complex128 copy of a complex64 peer state.
    want, got = np.asarray(want).reshape(-1), np.asarray(got).reshape(-1)
    ip, nw, ng = 0j, 0.0, 0.0
    for i in range(0, want.size, 1 << 22):
        w, g = want[i : i + (1 << 22)], got[i : i + (1 << 22)].astype(np.complex128)
        ip += np.vdot(w, g)
        nw += np.vdot(w, w).real
        ng += np.vdot(g, g).real
    f = abs(ip) ** 2 / (nw * ng)
    assert abs(f - 1) < 1e-4, f"state differs: fidelity {f}"


def best(fn):
    t, out = 1e9, None
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        out = fn()
        t = min(t, time.perf_counter() - t0)
    return t, out


def table(qubits):
    qsim = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=THREADS))
    print(f"threads {THREADS} (machine: {os.cpu_count()} cores)")
    print(f"{'circuit':<9} {'qubits':>6} {'lumora':>8} {'qsim':>8} {'lightning':>9} {'aer':>8} {'ratio':>6}")
    for n in qubits:
        depth = 20 if n <= 20 else 10 if n <= 26 else 5
        for label, ops in (("random", random_layers(n, depth)), ("qft", qft(n)), ("far", far_pairs(n, depth))):
            lc = to_lumora(n, ops)
            tl, state = best(lambda: _engine.simulate(lc))
            cc = to_cirq(n, ops)
            tq, s = best(lambda: qsim.simulate(cc, qubit_order=cirq.LineQubit.range(n)).final_state_vector)
            check(state, s)
            del s
            tp = None
            if n <= 26 and "lightning" in PEERS:
                pc = to_pennylane(n, ops)
                tp, s = best(pc)
                check(state, s)
                del s
            ta = aer_time(n, ops, THREADS, state) if n <= 26 else None
            del state
            peers = [t for t in (tq, tp, ta) if t is not None]
            fmt = lambda t: f"{t:8.3f}" if t is not None else f"{'-':>8}"  # noqa: E731
            print(f"{label:<9} {n:6d} {tl:8.3f} {tq:8.3f} {fmt(tp):>9} {fmt(ta)} {tl / min(peers):6.2f}", flush=True)


def layered(n, depth, seed=11):
    """The circuits of the qsim <Z0> benchmark in benchmarks/simulators: RX/RY/RZ, CNOT brickwork."""
    rng = np.random.default_rng(seed)
    ops = []
    for d in range(depth):
        ops += [("rx ry rz".split()[int(rng.integers(3))], (q,), float(rng.uniform(0, 2 * np.pi))) for q in range(n)]
        ops += [("cx", (q, q + 1), 0.0) for q in range(d % 2, n - 1, 2)]
    return ops


def z0(qubits):
    """<Z0> after a circuit: the engine (simulate, then the Pauli sum) against
    qsim's simulate_expectation_values, which never leaves C++."""
    qsim = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=THREADS))
    print(f"threads {THREADS}; 4 layers of random rotations and CNOTs")
    print(f"{'qubits':>6} {'lumora':>8} {'qsim':>8} {'ratio':>6}")
    for n in qubits:
        ops = layered(n, 4)
        lc, cc = to_lumora(n, ops), to_cirq(n, ops)
        z = "Z" + "I" * (n - 1)
        tl, a = best(lambda: _engine.expectation(lc, z))
        obs = [cirq.Z(cirq.LineQubit(0))]
        tq, b = best(lambda: qsim.simulate_expectation_values(cc, observables=obs)[0].real)
        assert abs(a - b) < 1e-4, (a, b)
        print(f"{n:6d} {tl:8.4f} {tq:8.4f} {tl / tq:6.2f}", flush=True)


def bandwidth(nbytes=1 << 30, threads=None):
    """Copy bandwidth (read + write bytes / s) of numpy copies in parallel threads."""
    import concurrent.futures as cf

    threads = threads or os.cpu_count()
    src = np.ones(nbytes // 8)
    dst = np.empty_like(src)
    parts = np.array_split(np.arange(src.size), threads)
    spans = [(p[0], p[-1] + 1) for p in parts]
    with cf.ThreadPoolExecutor(threads) as ex:
        t = 1e9
        for _ in range(3):
            t0 = time.perf_counter()
            list(ex.map(lambda s: np.copyto(dst[s[0] : s[1]], src[s[0] : s[1]]), spans))
            t = min(t, time.perf_counter() - t0)
    return 2 * nbytes / t


def scaling(n, counts):
    ops = random_layers(n, 10)
    lc = to_lumora(n, ops)
    passes = _engine.state_passes(lc)
    moved = passes * 2 * 16 * 2**n  # each pass reads and writes the state
    print(
        f"{n} qubits, random layers depth 10: {passes} passes over the state, "
        f"{moved / 2**30:.1f} GiB moved per run; machine: {os.cpu_count()} cores"
    )
    print(f"{'threads':>7} {'lumora s':>9} {'speed-up':>8} {'engine GB/s':>11} {'copy GB/s':>9} {'fraction':>8}")
    base = None
    for k in counts:
        _engine.set_num_threads(k)
        t, s = best(lambda: _engine.simulate(lc))
        del s
        base = base or t
        bw = bandwidth(threads=k)
        print(
            f"{k:7d} {t:9.3f} {base / t:8.2f} {moved / t / 1e9:11.1f} {bw / 1e9:9.1f} {moved / t / bw:8.2f}", flush=True
        )


def batch():
    n, count, gates = 8, 2000, 50
    rng = np.random.default_rng(1)
    circuits = []
    for _ in range(count):
        ops = []
        for g in range(gates):
            if g % 5 == 4:
                a = int(rng.integers(n - 1))
                ops.append(("cx", (a, a + 1), 0.0))
            else:
                ops.append(("rx ry rz".split()[rng.integers(3)], (int(rng.integers(n)),), float(rng.uniform(0, 6.28))))
        circuits.append(ops)
    lcs = [to_lumora(n, ops) for ops in circuits]
    ccs = [to_cirq(n, ops) for ops in circuits]
    qubits = cirq.LineQubit.range(n)
    qsim = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=1))
    tl, states = best(lambda: _engine.simulate_batch(lcs))
    tq, got = best(lambda: [qsim.simulate(c, qubit_order=qubits).final_state_vector for c in ccs])
    for w, g in zip(states[:50], got[:50]):
        check(w, g)
    pcs = [to_pennylane(n, ops) for ops in circuits[:200]]
    tp, got = best(lambda: [p() for p in pcs])
    tp *= count / 200
    for w, g in zip(states[:50], got[:50]):
        check(w, g)
    print(f"{count} circuits, {n} qubits, {gates} gates; threads {THREADS}")
    print(
        f"lumora simulate_batch {tl:.3f} s   qsim loop {tq:.3f} s   lightning loop {tp:.3f} s "
        f"(200 timed, scaled)   ratio {tl / min(tq, tp):.3f}"
    )


def eig():
    rng = np.random.default_rng(0)
    a = rng.normal(size=(1024, 1024)) + 1j * rng.normal(size=(1024, 1024))
    h = a + a.conj().T
    _engine.eigvalsh(h[:64, :64])  # LAPACK found once
    tl, x = best(lambda: _engine.eigvalsh(h))
    tn, y = best(lambda: np.linalg.eigvalsh(h))
    assert np.abs(x - y).max() < 1e-8
    print(
        f"1024x1024 Hermitian eigenvalues: lumora {tl:.3f} s  numpy.linalg.eigvalsh {tn:.3f} s  "
        f"ratio {tl / tn:.2f}  (threads {THREADS})"
    )


if __name__ == "__main__":
    if MODE == "table":
        table([int(x) for x in sys.argv[3:]])
    elif MODE == "scaling":
        scaling(int(sys.argv[2]), [int(x) for x in sys.argv[3:]] or [1, 2, 4, 8])
    elif MODE == "batch":
        batch()
    elif MODE == "z0":
        z0([int(x) for x in sys.argv[3:]])
    else:
        eig()
