"""Amplitude amplification: the inversion about the prepared state is
2|psi><psi| - I (up to sign) on the engine, with exact adjoints of the preparation."""

import numpy as np
import pytest
from support.quantum import assert_same_up_to_phase

from lumora import _engine as E
from lumora.core import GateType, UnifiedCircuit
from lumora.templates.liftwave import (
    _apply_inverse_state_preparation,
    _apply_inversion_about_state,
    _apply_rotation_about_state,
    fixed_point_amplification,
    liftwave,
    oblivious_liftwave,
)


def rich_prep(c):
    """Every gate kind whose inverse is not itself, some with controls."""
    n = c.n_qubits
    c.add_gate(GateType.RY, targets=[0], parameters={"angle": 0.7})
    c.add_gate(GateType.H, targets=[1])
    c.add_gate(GateType.S, targets=[1])
    c.add_gate(GateType.T, targets=[0], controls=[1])
    c.add_gate(GateType.GPI2, targets=[n - 1], parameters={"phi": 0.4})
    c.add_gate(GateType.MS, targets=[0, n - 1], parameters={"phi0": 0.1, "phi1": 0.5, "theta": 0.3})
    c.add_gate(GateType.RZ, targets=[n - 1], parameters={"angle": -1.1}, controls=[0])
    c.add_gate(GateType.CNOT, targets=[n - 1, 0])


@pytest.mark.parametrize("n", [2, 3, 4, 5])
def test_inversion_about_state(n):
    prep = UnifiedCircuit(n_qubits=n)
    rich_prep(prep)
    psi = E.simulate(prep)
    c = UnifiedCircuit(n_qubits=n)
    _apply_inverse_state_preparation(c, rich_prep)
    assert_same_up_to_phase(E.unitary(c) @ E.unitary(prep), np.eye(2**n))
    c = UnifiedCircuit(n_qubits=n)
    _apply_inversion_about_state(c, rich_prep)
    assert_same_up_to_phase(E.unitary(c), 2 * np.outer(psi, psi.conj()) - np.eye(2**n))


@pytest.mark.parametrize("n", [1, 3])
def test_rotation_about_state_is_a_phase_on_psi(n):
    prep = UnifiedCircuit(n_qubits=n)
    prep.add_gate(GateType.H, targets=list(range(n))[:1])
    for q in range(1, n):
        prep.add_gate(GateType.RY, targets=[q], parameters={"angle": 0.3 * q})
    psi = E.simulate(prep)

    def p(c):
        for g in prep.gates:
            c.add_gate(g.gate_type, targets=list(g.targets), parameters=g.parameters)

    c = UnifiedCircuit(n_qubits=n)
    _apply_rotation_about_state(c, p, 0.9)
    proj = np.outer(psi, psi.conj())
    assert_same_up_to_phase(E.unitary(c), np.eye(2**n) + (np.exp(0.9j) - 1) * proj)


def test_amplifies_marked_state():
    n = 4

    def prep(c):
        for q in range(n):
            c.add_gate(GateType.H, targets=[q])

    def oracle(c):  # marks |1011>
        c.add_gate(GateType.X, targets=[1])
        c.add_gate(GateType.H, targets=[3])
        c.add_gate(GateType.CCX, targets=[0, 1, 2])  # placeholder replaced below
        c.gates.pop()
        from lumora.templates.grover import _apply_multi_controlled_x

        _apply_multi_controlled_x(c, [0, 1, 2], 3)
        c.add_gate(GateType.H, targets=[3])
        c.add_gate(GateType.X, targets=[1])

    p = E.probabilities(liftwave(n, prep, oracle))
    assert p[0b1011] > 0.9


def test_gate_lists_and_counts():
    calls = []

    def prep(c):
        calls.append(1)
        c.add_gate(GateType.H, targets=[0])
        c.add_gate(GateType.H, targets=[1])

    def oracle(c):
        c.add_gate(GateType.CZ, targets=[0, 1])

    c = liftwave(2, prep, oracle)
    assert [(g.gate_type.value, g.targets) for g in c.gates] == [
        ("H", [0]),
        ("H", [1]),
        ("CZ", [0, 1]),
        ("H", [1]),
        ("H", [0]),
        ("X", [0]),
        ("X", [1]),
        ("CZ", [0, 1]),
        ("X", [0]),
        ("X", [1]),
        ("H", [0]),
        ("H", [1]),
    ]
    assert len(calls) == 3
    f = fixed_point_amplification(2, prep, oracle, 0.5)
    # the phase on |00> is a controlled phase between the X layers
    assert [g.gate_type.value for g in f.gates][5:14] == ["X", "X", "RZ", "RZ", "CNOT", "RZ", "CNOT", "X", "X"]
    assert len(f.gates) == len(fixed_point_amplification(2, prep, oracle, 2.0).gates)
    assert len(liftwave(2, prep, oracle, 0).gates) == 2
    o = oblivious_liftwave(2, 0, prep, oracle)
    assert o.n_qubits == 2 and len(o.gates) == 12
    o = oblivious_liftwave(2, 1, prep, oracle)
    assert o.n_qubits == 3 and o.gates[0].targets == [2] and o.gates[0].gate_type == GateType.H
    # inverse of RY keeps the recorded dict; controls and names travel
    rec = {"angle": 0.3}
    c = UnifiedCircuit(n_qubits=2)

    def p2(s):
        s.add_gate(GateType.RY, targets=[0], parameters=rec)
        s.add_gate(GateType.CNOT, targets=[0, 1], name="entangle")
        s.add_gate(GateType.X, targets=[1], controls=[0])

    _apply_inverse_state_preparation(c, p2)
    assert [(g.gate_type, g.targets, g.controls, g.name, g.parameters) for g in c.gates] == [
        (GateType.X, [1], [0], None, None),
        (GateType.CNOT, [0, 1], None, "entangle", None),
        (GateType.RY, [0], None, None, {"angle": -0.3}),
    ]
    assert rec == {"angle": 0.3}


@pytest.mark.parametrize(
    "build",
    [
        lambda: oblivious_liftwave(1, 10**9, lambda c: None, lambda c: None),
        lambda: liftwave(2**31, lambda c: None, lambda c: None, 1),
        lambda: _apply_inversion_about_state(UnifiedCircuit(n_qubits=2**40), lambda c: None),
    ],
)
def test_sizes_beyond_memory_are_refused_before_any_gate(build):
    with pytest.raises(MemoryError, match="qubits"):
        build()


def test_errors():
    def bad(c):
        c.add_gate(GateType.RX, targets=[0], parameters={"theta": 1.0})

    with pytest.raises(KeyError):
        _apply_inverse_state_preparation(UnifiedCircuit(n_qubits=1), bad)
    with pytest.raises(AttributeError):
        _apply_inverse_state_preparation(UnifiedCircuit(n_qubits=1), lambda c: c.add_gate(GateType.RX, targets=[0]))
    with pytest.raises(TypeError):
        fixed_point_amplification(2, lambda c: None, lambda c: None, "big")
    with pytest.raises(ValueError, match="Circuit must have at least 1 qubit"):
        oblivious_liftwave(0, 0, lambda c: None, lambda c: None)
