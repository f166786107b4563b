"""Training control, one thread.

    python benchmarks/bench_training_control.py

1. reshaper `optimize_circuit` on an IonQ JSON circuit of 10^5 gates (random
   rotations, phase gates, Hadamards and entangling gates, some adjacent
   rotation runs and near-identities) against the same three passes written
   in plain Python here (outputs checked equal).
2. budgetsplit `get_shots_for_batch` over 5 gradients of 10^6 parameters
   against `np.std([np.linalg.norm(g) for g in grads])`.
Ratios below 1.0 mean lumora is faster. Best of 5 rounds.
"""

import os

for var in ("LUMORA_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import math  # noqa: E402
import random  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

from lumora.ml.budgetsplit import AdaptiveShotAllocator  # noqa: E402
from lumora.ml.reshaper import AdaptiveCircuitOptimizer  # noqa: E402

ROUNDS = 5
ROT = {"rx", "ry", "rz"}
ENT = {"cnot", "cz", "swap", "ms"}


def best(f):
    t = math.inf
    for _ in range(ROUNDS):
        s = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - s)
    return t


def py_target(g):
    t = g.get("target")
    if t:
        return t
    return g["targets"][0] if "targets" in g else None


def py_merge(gates):
    if len(gates) < 2:
        return gates
    out, i = [], 0
    while i < len(gates):
        g = gates[i]
        if g.get("gate", "") not in ROT:
            out.append(g)
            i += 1
            continue
        t, s, j = py_target(g), g.get("rotation", 0.0), i + 1
        while j < len(gates) and gates[j].get("gate", "") == g.get("gate", "") and py_target(gates[j]) == t:
            s += gates[j].get("rotation", 0.0)
            j += 1
        m = dict(g)
        m["rotation"] = s % (2 * math.pi)
        out.append(m)
        i = j
    return out


def py_identity(gates, thr):
    out = []
    for g in gates:
        if g.get("gate", "") in ROT or g.get("gate", "") == "p":
            a = abs(g.get("rotation", 0.0)) % (2 * math.pi)
            if a < thr or a > 2 * math.pi - thr:
                continue
        out.append(g)
    return out


def py_prune(gates, target):
    if len(gates) <= target:
        return gates
    pos = [i for i, g in enumerate(gates) if g.get("gate", "") in ENT]
    remove = len(gates) - target
    if len(pos) < 3 or remove <= 0:
        return gates
    mid = pos[1:-1]
    n = min(remove, len(mid))
    step = len(mid) / max(n, 1)
    drop = {mid[int(k * step)] for k in range(n) if int(k * step) < len(mid)}
    return [g for i, g in enumerate(gates) if i not in drop]


def py_optimize(circuit, target):
    gates = py_identity(py_merge(circuit.get("circuit", [])), 1e-6)
    if len(gates) > target:
        gates = py_prune(gates, target)
    return {"qubits": circuit.get("qubits", 0), "circuit": list(gates)}


def make_circuit(n, seed=1):
    rnd = random.Random(seed)
    gates = []
    for _ in range(n):
        r = rnd.random()
        if r < 0.5:
            gates.append(
                {
                    "gate": rnd.choice(["rx", "ry", "rz"]),
                    "target": rnd.randrange(1, 4),
                    "rotation": rnd.choice([rnd.uniform(-7, 7), 0.0, 2 * math.pi]),
                }
            )
        elif r < 0.6:
            gates.append({"gate": "p", "targets": [rnd.randrange(8)], "rotation": rnd.uniform(0, 1)})
        elif r < 0.75:
            gates.append({"gate": "h", "targets": [rnd.randrange(8)]})
        else:
            a, b = rnd.sample(range(8), 2)
            gates.append({"gate": rnd.choice(["cnot", "cz", "ms"]), "targets": [a, b]})
    return {"qubits": 8, "circuit": gates}


def main():
    circ = make_circuit(100_000)
    opt = AdaptiveCircuitOptimizer()
    target = 60_000
    assert opt.optimize_circuit(circ, target_depth=target) == py_optimize(circ, target)
    t_l = best(lambda: opt.optimize_circuit(circ, target_depth=target))
    t_p = best(lambda: py_optimize(circ, target))
    print(
        f"optimize_circuit 1e5 gates: lumora {t_l * 1e3:.2f} ms, plain Python {t_p * 1e3:.2f} ms, ratio {t_l / t_p:.3f}"
    )

    rng = np.random.default_rng(0)
    grads = [rng.normal(size=1_000_000) * (1 + i) for i in range(5)]
    alloc = AdaptiveShotAllocator()
    t_l = best(lambda: alloc.get_shots_for_batch(5, 10, grads))
    t_n = best(lambda: np.std([np.linalg.norm(g) for g in grads]))
    print(f"get_shots_for_batch 5 x 1e6: lumora {t_l * 1e3:.3f} ms, NumPy {t_n * 1e3:.3f} ms, ratio {t_l / t_n:.3f}")


if __name__ == "__main__":
    main()
