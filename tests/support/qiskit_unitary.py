"""UnifiedCircuit -> simulable Qiskit QuantumCircuit, for unitary cross-checks.

Qubit q of the circuit model is Qiskit's qubit n-1-q, so Operator(qc).data is
indexed like the library's unitaries (qubit 0 most significant). IonQ's native
gates go through qiskit-ionq (phases in turns, MS theta in units of pi)."""

import math
import random

from qiskit import QuantumCircuit
from qiskit.circuit import library as lib

from lumora.core import GateType, UnifiedCircuit


def _param(gate, key):
    return float(gate.parameters.get(key, 0.0)) if gate.parameters else 0.0


def _qiskit_gate(gate):
    from qiskit_ionq import GPI2Gate, GPIGate, MSGate

    kind = gate.gate_type.value
    simple = {
        "H": lib.HGate,
        "X": lib.XGate,
        "Y": lib.YGate,
        "Z": lib.ZGate,
        "S": lib.SGate,
        "T": lib.TGate,
        "CNOT": lib.CXGate,
        "CZ": lib.CZGate,
        "SWAP": lib.SwapGate,
        "CCX": lib.CCXGate,
        "CSWAP": lib.CSwapGate,
    }
    if kind in simple:
        return simple[kind]()
    if kind in ("RX", "RY", "RZ"):
        return {"RX": lib.RXGate, "RY": lib.RYGate, "RZ": lib.RZGate}[kind](_param(gate, "angle"))
    if kind == "GPI":
        return GPIGate(_param(gate, "phi") / (2 * math.pi))
    if kind == "GPI2":
        return GPI2Gate(_param(gate, "phi") / (2 * math.pi))
    if kind == "MS":
        return MSGate(
            _param(gate, "phi0") / (2 * math.pi), _param(gate, "phi1") / (2 * math.pi), _param(gate, "theta") / math.pi
        )
    raise ValueError(kind)


def to_qiskit(circuit):
    n = circuit.n_qubits
    qc = QuantumCircuit(n)
    for g in circuit.gates:
        op = _qiskit_gate(g)
        controls = list(g.controls or [])
        if controls:
            op = op.control(len(controls))
        qc.append(op, [n - 1 - q for q in controls + list(g.targets)])
    return qc


WIDTH = {
    "H": 1,
    "X": 1,
    "Y": 1,
    "Z": 1,
    "S": 1,
    "T": 1,
    "RX": 1,
    "RY": 1,
    "RZ": 1,
    "CNOT": 2,
    "CZ": 2,
    "SWAP": 2,
    "GPI": 1,
    "GPI2": 1,
    "MS": 2,
    "CCX": 3,
    "CSWAP": 3,
}


def random_small_circuit(n_qubits, n_gates, seed, control_rate=0.3):
    """Random gates of every kind that fits the width, with parameters and some extra controls."""
    rng = random.Random(seed)
    kinds = [k for k, w in WIDTH.items() if w <= n_qubits]
    c = UnifiedCircuit(n_qubits)
    angle = lambda: rng.uniform(-math.pi, math.pi)  # noqa: E731
    for _ in range(n_gates):
        kind = rng.choice(kinds)
        qubits = rng.sample(range(n_qubits), n_qubits)
        targets, free = qubits[: WIDTH[kind]], qubits[WIDTH[kind] :]
        controls = free[: rng.randint(1, min(2, len(free)))] if free and rng.random() < control_rate else None
        params = None
        if kind in ("RX", "RY", "RZ"):
            params = {"angle": angle()}
        elif kind in ("GPI", "GPI2"):
            params = {"phi": angle()}
        elif kind == "MS":
            params = {"phi0": angle(), "phi1": angle(), "theta": angle()}
        c.add_gate(GateType[kind], targets, controls=controls, parameters=params)
    return c
