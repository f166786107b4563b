"""Device compilation against Qiskit's transpile and Cirq's RouteCQC.

Random 20-qubit circuits of 2,000 gates (H, RX/RY/RZ, CNOT) compiled for a 5x4
grid to {RX, RY, RZ, CNOT} at optimisation level 1, and routing alone against
cirq.RouteCQC on the same grid. Best of N runs per circuit, seconds.

    LUMORA_NUM_THREADS=1 RAYON_NUM_THREADS=1 OMP_NUM_THREADS=1 \
        python benchmarks/compile/bench_compile.py [circuits] [repeats]
"""

import logging
import math
import random
import sys
import time

import cirq
from qiskit import QuantumCircuit, transpile
from qiskit.transpiler import CouplingMap

from lumora.compiler.forgeline import CircuitCompiler
from lumora.compiler.topology import create_topology
from lumora.core import GateType, UnifiedCircuit

ROWS, COLS, N, GATES = 5, 4, 20, 2000


def random_gates(seed):
    rng = random.Random(seed)
    out = []
    for _ in range(GATES):
        r = rng.random()
        if r < 0.4:
            out.append(("cx", rng.sample(range(N), 2), None))
        elif r < 0.6:
            out.append(("h", [rng.randrange(N)], None))
        else:
            out.append((rng.choice(["rx", "ry", "rz"]), [rng.randrange(N)], rng.uniform(-math.pi, math.pi)))
    return out


def to_lumora(gates):
    c = UnifiedCircuit(N)
    names = {"cx": GateType.CNOT, "h": GateType.H, "rx": GateType.RX, "ry": GateType.RY, "rz": GateType.RZ}
    for name, qs, angle in gates:
        c.add_gate(names[name], qs, parameters=None if angle is None else {"angle": angle})
    return c


def to_qiskit(gates):
    qc = QuantumCircuit(N)
    for name, qs, angle in gates:
        if angle is None:
            getattr(qc, name)(*qs)
        else:
            getattr(qc, name)(angle, *qs)
    return qc


def to_cirq(gates):
    q = cirq.LineQubit.range(N)
    ops = []
    for name, qs, angle in gates:
        if name == "cx":
            ops.append(cirq.CNOT(q[qs[0]], q[qs[1]]))
        elif name == "h":
            ops.append(cirq.H(q[qs[0]]))
        else:
            ops.append(getattr(cirq, name)(angle)(q[qs[0]]))
    return cirq.Circuit(ops)


def best(f, repeats):
    times, out = [], None
    for _ in range(repeats):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return min(times), out


def main():
    n_circuits = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    logging.disable(logging.CRITICAL)
    topo = create_topology("grid", rows=ROWS, cols=COLS)
    native = {GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT}
    cmap = CouplingMap.from_grid(ROWS, COLS)
    grid = cirq.GridQubit.rect(ROWS, COLS)
    device_graph = cirq.testing.construct_grid_device(ROWS, COLS).metadata.nx_graph
    router = cirq.RouteCQC(device_graph)
    rows = []
    for seed in range(n_circuits):
        gates = random_gates(seed)
        lc, qc, cc = to_lumora(gates), to_qiskit(gates), to_cirq(gates)
        compiler = CircuitCompiler(topo, native_gates=native, optimization_level=1)
        t_l, res = best(lambda: compiler.compile(lc), repeats)
        t_q, qout = best(
            lambda: transpile(
                qc, coupling_map=cmap, basis_gates=["rx", "ry", "rz", "cx"], optimization_level=1, seed_transpiler=seed
            ),
            repeats,
        )
        t_lr, routed = best(lambda: compiler._route_circuit(lc, compiler._initial_placement(lc)), repeats)
        cc_grid = cc.transform_qubits(lambda q: grid[q.x])
        t_c, cout = best(lambda: router(cc_grid), repeats)
        c_swaps = sum(1 for op in cout.all_operations() if isinstance(op.gate, cirq.SwapPowGate)) - sum(
            1 for op in cc.all_operations() if isinstance(op.gate, cirq.SwapPowGate)
        )
        l_cx = sum(1 for g in res.compiled_circuit.gates if g.gate_type == GateType.CNOT)
        q_cx = sum(1 for inst in qout.data if inst.operation.name == "cx")
        rows.append(
            (
                seed,
                t_l,
                t_q,
                res.swap_count,
                res.gate_count_compiled,
                l_cx,
                len(qout.data),
                q_cx,
                t_lr,
                t_c,
                routed[2],
                c_swaps,
            )
        )
    print(
        "| circuit | lumora compile s | Qiskit transpile s | ratio | lumora SWAPs | lumora gates (CNOT) "
        "| Qiskit gates (CX) | lumora route s | RouteCQC s | ratio | lumora SWAPs | RouteCQC SWAPs |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for s, tl, tq, sw, gl, lcx, gq, qcx, tlr, tc, rsw, csw in rows:
        print(
            f"| {s} | {tl:.4f} | {tq:.4f} | {tl / tq:.2f} | {sw} | {gl} ({lcx}) | {gq} ({qcx}) | {tlr:.4f} | "
            f"{tc:.4f} | {tlr / tc:.3f} | {rsw} | {csw} |"
        )


if __name__ == "__main__":
    main()
