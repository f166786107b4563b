"""Random UnifiedCircuits rich in what circuit rewriting passes look for: runs of
like rotations (numeric angles, bound symbolic and bound plain Parameters),
template patterns, inverse pairs and GPI/GPI2 pairs, some of them controlled and
interleaved with gates on other qubits, mixed with random gates of every kind."""

import math
import random

from lumora.core import GateType, Parameter, UnifiedCircuit

G = GateType
ONE_QUBIT_FIXED = ["H", "X", "Y", "Z", "S", "T"]
PATTERNS = [
    ["H", "H"],
    ["X", "X"],
    ["Y", "Y"],
    ["Z", "Z"],
    ["S", "S"],
    ["T"] * 4,
    ["X", "Z", "X"],
    ["H", "X", "H"],
    ["H", "Z", "H"],
    ["T", "T"],
    ["S", "H"],
]
WIDTH = {"CNOT": 2, "CZ": 2, "SWAP": 2, "MS": 2, "CCX": 3, "CSWAP": 3}


class _Angles:
    def __init__(self, rng):
        self.rng = rng
        self.count = 0

    def __call__(self):
        x = self.rng.choice([self.rng.uniform(-math.pi, math.pi), 0.5, -0.5, 1e-11])
        kind = self.rng.random()
        self.count += 1
        if kind < 0.15:
            return Parameter(f"p{self.count}", value=x, is_symbolic=True)
        if kind < 0.25:
            return Parameter(f"b{self.count}", value=x)
        return x


def _params(kind, angle, rng):
    if kind in ("RX", "RY", "RZ"):
        return {"angle": angle()}
    if kind in ("GPI", "GPI2"):
        return {"phi": rng.choice([0.3, 1.1, rng.uniform(-math.pi, math.pi)])}
    if kind == "MS":
        return {"phi0": rng.uniform(-3, 3), "phi1": rng.uniform(-3, 3), "theta": math.pi / 4}
    return None


def build_circuit(n_qubits, *gates):
    """A circuit from (type, targets[, controls[, parameters[, name]]]) tuples."""
    c = UnifiedCircuit(n_qubits=n_qubits)
    for g in gates:
        t, targets, controls, params, name = (list(g) + [None] * 3)[:5]
        c.add_gate(t, targets, controls=controls, parameters=params, name=name)
    return c


def random_rewrite_circuit(n_qubits, seed, steps=25, control_rate=0.25):
    rng = random.Random(seed)
    angle = _Angles(rng)
    c = UnifiedCircuit(n_qubits=n_qubits)

    def other_gate(avoid):
        free = [q for q in range(n_qubits) if q not in avoid]
        if free:
            kind = rng.choice(ONE_QUBIT_FIXED + ["RZ", "RX"])
            c.add_gate(G[kind], rng.choice(free), parameters=_params(kind, angle, rng))

    def controls_for(used):
        free = [q for q in range(n_qubits) if q not in used]
        if free and rng.random() < control_rate:
            return rng.sample(free, 1)
        return None

    for _ in range(steps):
        r = rng.random()
        q = rng.randrange(n_qubits)
        if r < 0.3:  # a run of like rotations, sometimes with a gate elsewhere between
            kind = rng.choice(["RX", "RY", "RZ"])
            ctrl = controls_for([q])
            for _ in range(rng.randint(2, 4)):
                c.add_gate(G[kind], q, controls=list(ctrl) if ctrl else None, parameters={"angle": angle()})
                if rng.random() < 0.3:
                    other_gate([q] + (ctrl or []))
                if rng.random() < 0.1:  # a gate touching the controls in between
                    other_gate([q])
        elif r < 0.55:  # a template pattern
            ctrl = controls_for([q])
            for kind in rng.choice(PATTERNS):
                c.add_gate(G[kind], q, controls=list(ctrl) if ctrl else None)
                if rng.random() < 0.15:
                    other_gate([q])
        elif r < 0.65 and n_qubits >= 2:  # repeated two-qubit gates
            kind = rng.choice(["CNOT", "SWAP", "CZ", "CNOT"])
            pair = rng.sample(range(n_qubits), 2)
            for _ in range(2):
                c.add_gate(G[kind], list(pair))
        elif r < 0.75:  # GPI / GPI2 pairs, equal phase or not
            kind = rng.choice(["GPI", "GPI2"])
            phases = [0.7, 0.7] if rng.random() < 0.5 else [0.7, 1.9]
            for phi in phases:
                c.add_gate(G[kind], q, parameters={"phi": phi})
        else:  # any gate, sometimes controlled
            kind = rng.choice(list(G.__members__))
            width = WIDTH.get(kind, 1)
            if width > n_qubits:
                continue
            targets = rng.sample(range(n_qubits), width)
            c.add_gate(G[kind], targets, controls=controls_for(targets), parameters=_params(kind, angle, rng))
    return c
