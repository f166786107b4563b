"""Phase estimation: the module's own unitaries are applied controlled, so the
counting register reads the phase on the engine."""

import numpy as np
import pytest

from lumora import _engine as E
from lumora.core import GateType, UnifiedCircuit
from lumora.templates.anglefind import (
    _apply_controlled_unitary_power,
    anglefind,
    create_anglefind_unitary,
    iterative_anglefind,
    phase_kickback_circuit,
)
from lumora.templates.qft import inverse_qft


def prep_one(c):
    c.add_gate(GateType.X, targets=[c.n_qubits - 1])


@pytest.mark.parametrize(
    "gate,angle,c,expected",
    [
        (GateType.S, None, 2, 0b01),  # theta = 1/4
        (GateType.T, None, 3, 0b001),  # theta = 1/8
        (GateType.Z, None, 3, 0b100),  # theta = 1/2
        ("RZ", 2 * np.pi * 3 / 4, 3, 0b011),  # controlled RZ(a): relative phase e^{i a/2}, theta = 3/8
    ],
)
def test_reads_exact_phase(gate, angle, c, expected):
    u = create_anglefind_unitary(gate, c, angle)
    circ = anglefind(c, 1, u, prep_one)
    p = E.probabilities(circ).reshape(2**c, 2).sum(axis=1)
    assert p[expected] == pytest.approx(1.0, abs=1e-9)


def test_gate_lists():
    u = create_anglefind_unitary(GateType.RZ, 1, 0.5)
    c = anglefind(1, 1, u)
    assert [(g.gate_type, g.targets, g.controls, g.parameters) for g in c.gates] == [
        (GateType.H, [0], None, None),
        (GateType.RZ, [1], [0], {"angle": 0.5}),
        (GateType.H, [0], None, None),
    ]
    # called directly it appends the plain gates, power times
    x = UnifiedCircuit(n_qubits=3)
    create_anglefind_unitary(GateType.X, 2)(x, 3)
    create_anglefind_unitary(GateType.X, 2)(x, 0)
    assert [(g.gate_type, g.targets, g.controls, g.parameters) for g in x.gates] == [(GateType.X, [2], None, None)] * 3
    r = UnifiedCircuit(n_qubits=1)
    create_anglefind_unitary(GateType.RZ, 0, 1)(r, 1)
    assert type(r.gates[0].parameters["angle"]) is float
    # a caller's callable is called as is, with powers 4, 2, 1
    powers = []
    c = anglefind(3, 1, lambda circ, p: powers.append(p))
    assert powers == [4, 2, 1]
    inv = inverse_qft(3)
    tail = c.gates[-len(inv.gates) :]
    assert [(g.gate_type, g.targets, g.parameters) for g in tail] == [
        (g.gate_type, g.targets, g.parameters) for g in inv.gates
    ]
    assert c.gates[3].gate_type == GateType.SWAP and c.gates[-1].targets == [0]
    k = phase_kickback_circuit(3, 0.7, 1)
    assert [(g.gate_type, g.targets) for g in k.gates] == [
        (GateType.X, [1]),
        (GateType.H, [1]),
        (GateType.H, [0]),
        (GateType.H, [2]),
        (GateType.RZ, [1]),
        (GateType.CNOT, [0, 1]),
        (GateType.RZ, [1]),
        (GateType.CNOT, [2, 1]),
    ]


def test_iterative_single_iteration_and_controlled_power():
    u = create_anglefind_unitary(GateType.Z, 1)
    a, b = iterative_anglefind(1, u, 1, prep_one), iterative_anglefind(1, u, 100, prep_one)
    assert [(g.gate_type, g.targets, g.controls) for g in a.gates] == [
        (g.gate_type, g.targets, g.controls) for g in b.gates
    ]
    assert E.probabilities(a)[0b11] == pytest.approx(1.0)  # phase 1/2 kicked back to qubit 0
    c = UnifiedCircuit(n_qubits=3)
    _apply_controlled_unitary_power(c, 2, [0, 1], create_anglefind_unitary("S", 0), 2)
    assert [(g.gate_type, g.targets, g.controls) for g in c.gates] == [(GateType.S, [0], [2])] * 2
    with pytest.raises(TypeError, match="expected list"):
        _apply_controlled_unitary_power(c, 2, (0,), create_anglefind_unitary("S", 0), 2)


@pytest.mark.parametrize(
    "build", [lambda: anglefind(2**31, 1, lambda c, p: None), lambda: phase_kickback_circuit(2**40, 0.1)]
)
def test_sizes_beyond_memory_are_refused_before_any_gate(build):
    with pytest.raises(MemoryError, match="qubits"):
        build()


@pytest.mark.parametrize("power", [2**31 - 1, 2**70])
def test_unitary_powers_beyond_memory_are_refused_before_any_gate(power):
    u = create_anglefind_unitary(GateType.RZ, 1, 0.1)
    c = UnifiedCircuit(n_qubits=3)
    with pytest.raises(MemoryError, match=r"U\^%d as repeated gates needs" % power):
        u(c, power)
    with pytest.raises(MemoryError, match="repeated gates"):
        _apply_controlled_unitary_power(c, 0, [0], u, power)
    assert c.gates == []
    # the largest controlled power of 40 counting qubits is 2**39 gates
    with pytest.raises(MemoryError, match=r"U\^%d " % 2**39):
        anglefind(40, 1, u)


def test_errors():
    seen = []
    with pytest.raises(ValueError, match="Circuit must have at least 1 qubit"):
        anglefind(0, 2, lambda c, p: None, lambda c: seen.append(1))
    assert seen == [1]
    with pytest.raises(ValueError, match="requires exactly 2 target qubits"):
        create_anglefind_unitary(GateType.CNOT, 0)(UnifiedCircuit(n_qubits=2), 1)
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
        phase_kickback_circuit(2, 0.1, 5)
    with pytest.raises(TypeError, match="Argument 'n_target_qubits'"):
        iterative_anglefind("2", lambda c, p: None)
