"""IonQ gate dictionaries on the engine: native dictionaries become a UnifiedCircuit
of GPI/GPI2/MS, standard ones a UnifiedCircuit of the circuit model's gates."""

import math

from lumora.core import GateType, UnifiedCircuit

PI = math.pi

# IonQ's fixed one-qubit names as Z or X rotations (equal up to a global phase).
FIXED = {
    "s": ("RZ", PI / 2),
    "si": ("RZ", -PI / 2),
    "t": ("RZ", PI / 4),
    "ti": ("RZ", -PI / 4),
    "v": ("RX", PI / 2),
    "vi": ("RX", -PI / 2),
}
ALIASES = {"pauli_x": "x", "pauli_y": "y", "pauli_z": "z"}


def _target(g):
    return g["target"] if "target" in g else g["targets"][0]


def native_circuit(n_qubits, gates):
    """A UnifiedCircuit of the native dictionaries (phases and MS angle in radians)."""
    c = UnifiedCircuit(n_qubits)
    for g in gates:
        kind = g["gate"].lower()
        if kind in ("gpi", "gpi2"):
            c.add_gate(
                GateType.GPI if kind == "gpi" else GateType.GPI2, [g["target"]], parameters={"phi": g.get("phase", 0.0)}
            )
        elif kind == "ms":
            p0, p1 = g.get("phases", [0.0, 0.0])
            c.add_gate(GateType.MS, list(g["targets"]), parameters={"phi0": p0, "phi1": p1, "theta": g["angle"]})
        else:
            raise AssertionError(f"not a native gate: {g}")
    return c


def standard_circuit(n_qubits, gates):
    """A UnifiedCircuit of IonQ gate dictionaries in standard names (the reference)."""
    c = UnifiedCircuit(n_qubits)
    for g in gates:
        kind = ALIASES.get(g["gate"].lower(), g["gate"].lower())
        if kind in FIXED:
            axis, angle = FIXED[kind]
            c.add_gate(GateType[axis], [_target(g)], parameters={"angle": angle})
        elif kind in ("h", "x", "y", "z"):
            c.add_gate(GateType[kind.upper()], [_target(g)])
        elif kind in ("rx", "ry", "rz"):
            c.add_gate(GateType[kind.upper()], [_target(g)], parameters={"angle": g.get("rotation", 0.0)})
        elif kind in ("cnot", "cz"):
            c.add_gate(GateType[kind.upper()], [g["control"], g["target"]])
        elif kind == "swap":
            c.add_gate(GateType.SWAP, list(g["targets"]))
        else:
            c.gates.extend(native_circuit(n_qubits, [g]).gates)
    return c
