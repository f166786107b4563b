"""Symbolic circuits shared by the PyTorch binding tests."""

from lumora.core import GateType, UnifiedCircuit


def mixed_circuit():
    """Three qubits, every parameterised kind, a controlled rotation and the
    name "a" bound in three gates; names a, b, c, d, e."""
    c = UnifiedCircuit(3)
    c.add_gate(GateType.H, [0])
    c.add_gate(GateType.RY, [0], parameters={"angle": "a"})
    c.add_gate(GateType.RX, [1], parameters={"angle": "b"})
    c.add_gate(GateType.CNOT, [0, 2])
    c.add_gate(GateType.RX, [2], controls=[1], parameters={"angle": "a"})
    c.add_gate(GateType.GPI2, [1], parameters={"phi": "c"})
    c.add_gate(GateType.MS, [0, 1], parameters={"phi0": "d", "phi1": 0.3, "theta": "e"})
    c.add_gate(GateType.GPI, [2], parameters={"phi": "d"})
    c.add_gate(GateType.RZ, [0], parameters={"angle": "b"})
    c.add_gate(GateType.RY, [2], parameters={"angle": "a"})
    c.add_gate(GateType.H, [1])
    return c


def two_ry(name="t"):
    """One qubit, RY(t) twice: <Z> = cos 2t."""
    c = UnifiedCircuit(1)
    c.add_gate(GateType.RY, [0], parameters={"angle": name})
    c.add_gate(GateType.RY, [0], parameters={"angle": name})
    return c
