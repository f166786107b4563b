"""Shared checks of the encoding tests: gate lists and engine states."""

import numpy as np

from lumora import _engine


def gate_list(circuit):
    """(type, targets, angle or None) per gate, in order."""
    out = []
    for g in circuit.gates:
        angle = None if g.parameters is None else g.parameters.get("angle", "missing")
        out.append((g.gate_type.value, list(g.targets), angle))
    return out


def state(circuit):
    return np.asarray(_engine.simulate(circuit))


def fidelity(circuit, target):
    target = np.asarray(target, dtype=complex)
    target = target / np.linalg.norm(target)
    return abs(np.vdot(target, state(circuit))) ** 2
