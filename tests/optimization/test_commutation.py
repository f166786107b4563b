"""Commutation rules, the commutation analyser and commutation-based reordering."""

import itertools
import random

import numpy as np
import pytest
from support.quantum import assert_same_up_to_phase
from support.rewrite_circuits import random_rewrite_circuit

from lumora import _engine as E
from lumora.core import Gate, GateType, UnifiedCircuit
from lumora.optimization.commutation import (
    CommutationAnalyzer,
    CommutationRelation,
    can_commute,
    commute_gates,
    reorder_commuting_gates,
)

G = GateType


def gate(kind, targets, controls=None, **params):
    return Gate(G[kind], targets=targets, controls=controls, parameters=params or None)


def circuit(n, *gates):
    c = UnifiedCircuit(n_qubits=n)
    for g in gates:
        c.add_gate(g.gate_type, g.targets, controls=g.controls, parameters=g.parameters, name=g.name)
    return c


def ops(c):
    return [(g.gate_type.name, g.targets, g.controls) for g in c.gates]


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (gate("H", 0), gate("CNOT", [1, 2]), True),
        (gate("X", 0, [1]), gate("Z", 1), False),
        (gate("RX", 0, angle=0.1), gate("RX", 0, angle=0.2), True),
        (gate("RX", 0), gate("RY", 0), False),
        (gate("X", 0, [2]), gate("X", 0), True),
        (gate("H", 0, [2]), gate("H", 0), False),
        (gate("S", 0), gate("T", 0), True),
        (gate("RZ", 0), gate("Z", 0), True),
        (gate("Z", 0), gate("CZ", [0, 1]), False),
        (gate("CZ", [0, 1]), gate("CZ", [1, 0]), True),
        (gate("CNOT", [0, 1]), gate("Z", 0), True),
        (gate("CNOT", [0, 1]), gate("Z", 1), False),
        (gate("CNOT", [0, 1]), gate("Z", 0, [1]), False),  # a CZ reaching the CNOT's target
        (gate("CNOT", [0, 1]), gate("CNOT", [0, 1]), True),
        (gate("CNOT", [0, 1]), gate("CNOT", [0, 2]), False),
        (gate("CNOT", [0, 1]), gate("CNOT", [1, 0]), False),
        (gate("SWAP", [0, 1]), gate("SWAP", [0, 1]), False),
        (gate("GPI", 0, phi=0.3), gate("GPI", 0, phi=0.3), True),
        (gate("GPI", 0, phi=0.3), gate("GPI", 0, phi=0.4), False),
        (gate("GPI2", 0, phi=0.3), gate("GPI2", 0, phi=1.0), False),
        (gate("H", 0), gate("X", 0), False),
    ],
)
def test_can_commute_table(a, b, expected):
    assert can_commute(a, b) is expected
    assert can_commute(gate2=a, gate1=b) is expected


@pytest.mark.parametrize(
    "kind, targets, expected",
    [
        ("H", 0, True),
        ("X", 0, True),
        ("CZ", [0, 1], True),
        ("CNOT", [0, 1], True),
        ("SWAP", [0, 1], False),
        ("MS", [0, 1], False),
    ],
)
def test_a_gate_with_itself(kind, targets, expected):
    g = gate(kind, targets)
    assert can_commute(g, g) is expected


def _pairs(seed, count):
    rng = random.Random(seed)
    kinds = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "GPI", "GPI2", "CNOT", "CZ", "SWAP", "MS", "CCX"]
    width = {"CNOT": 2, "CZ": 2, "SWAP": 2, "MS": 2, "CCX": 3}
    phis = [0.3, 0.3, 1.2]

    def one():
        k = rng.choice(kinds)
        t = rng.sample(range(3), width.get(k, 1))
        free = [q for q in range(3) if q not in t]
        ctrl = [rng.choice(free)] if free and rng.random() < 0.3 else None
        params = {
            "RX": {"angle": rng.uniform(-3, 3)},
            "RY": {"angle": 0.4},
            "RZ": {"angle": -1.1},
            "GPI": {"phi": rng.choice(phis)},
            "GPI2": {"phi": rng.choice(phis)},
            "MS": {"phi0": 0.1, "phi1": 0.2, "theta": 0.785},
        }.get(k)
        return Gate(G[k], targets=t, controls=ctrl, parameters=params)

    return [(one(), one()) for _ in range(count)]


@pytest.mark.parametrize("seed", range(3))
def test_every_commuting_answer_is_true_on_the_engine(seed):
    commuting = 0
    for a, b in _pairs(seed, 400):
        if can_commute(a, b):
            commuting += 1
            np.testing.assert_allclose(E.unitary(circuit(3, a, b)), E.unitary(circuit(3, b, a)), atol=1e-9)
        assert can_commute(a, b) == can_commute(b, a)
    assert commuting > 50


def test_analyzer_relations_and_a_memo_that_outlives_circuit_changes():
    c = circuit(2, gate("X", 0), gate("Z", 0), gate("X", 1))
    a = CommutationAnalyzer(c)
    assert a._commutation_cache == {} and a.circuit is c
    assert a.analyze() == [
        CommutationRelation(0, 1, False, "Gates do not commute"),
        CommutationRelation(0, 2, True, "Disjoint qubit sets"),
        CommutationRelation(1, 2, True, "Disjoint qubit sets"),
    ]
    assert a._commutation_cache == {(0, 1): False, (0, 2): True, (1, 2): True}
    assert CommutationRelation(1, 2, True) == CommutationRelation(gate1_idx=1, gate2_idx=2, commute=True, reason="")
    # The memo is keyed by the ordered pair and is not refreshed when the circuit changes.
    b = CommutationAnalyzer(circuit(4, gate("H", 0), gate("RZ", 0), gate("H", 1), gate("Z", 2)))
    assert b.check_commutation(3, 1) is True and list(b._commutation_cache) == [(1, 3)]
    b.circuit.gates[3] = gate("X", 0)
    assert b.check_commutation(1.9, 3) is True
    assert b.check_commutation(0, 3) is False
    with pytest.raises(IndexError):
        b.check_commutation(0, 9)
    with pytest.raises(TypeError, match="Argument 'idx1' has incorrect type"):
        b.check_commutation("0", 1)


@pytest.mark.parametrize(
    "g1, g2, commutes, reason",
    [
        (gate("X", 0, [1]), gate("Z", 1), True, "Disjoint qubit sets"),
        (gate("RZ", 0), gate("RZ", 0), 1, "Same gate type on same qubits"),
        (gate("S", 0), gate("T", 0), "yes", "Gates commute algebraically"),
        (gate("S", 0), gate("T", 0), 0, "Gates do not commute"),
    ],
)
def test_reasons(g1, g2, commutes, reason):
    assert CommutationAnalyzer(None)._get_commutation_reason(g1, g2, commutes) == reason


def test_commuting_window():
    c = circuit(3, gate("H", 0), gate("Z", 1), gate("Z", 2), gate("H", 1))
    a = CommutationAnalyzer(c)
    assert a.find_commuting_window(0) == [1, 2, 3]
    assert a.find_commuting_window(3, "backward") == [2]
    assert a.find_commuting_window(3) == []
    assert a.find_commuting_window(3, "") == [2]
    assert a.find_commuting_window(10) == []
    with pytest.raises(IndexError):
        a.find_commuting_window(10, "backward")
    with pytest.raises(TypeError, match="expected str"):
        a.find_commuting_window(0, None)

    class Everything(CommutationAnalyzer):
        def check_commutation(self, idx1, idx2):
            return True

        def _get_commutation_reason(self, gate1, gate2, commutes):
            return "custom"

    e = Everything(c)
    assert e.find_commuting_window(3, "backward") == [2, 1, 0]
    assert {r.reason for r in e.analyze()} == {"custom"}


def test_commute_gates():
    c = circuit(3, gate("X", 0), gate("H", 1), gate("Z", 2, None))
    assert ops(commute_gates(c, 0, 2)) == [("Z", [2], None), ("H", [1], None), ("X", [0], None)]
    assert ops(commute_gates(c, idx1=-1, idx2=0)) == ops(commute_gates(c, 0, 2))
    with pytest.raises(ValueError, match="^Gates at indices 0 and 1 do not commute$"):
        commute_gates(circuit(1, gate("X", 0), gate("Z", 0)), 0, 1)
    h = circuit(1, gate("H", 0))
    assert ops(commute_gates(h, 0, 0)) == ops(h)
    with pytest.raises(ValueError):
        commute_gates(circuit(2, gate("SWAP", [0, 1])), 0, 0)
    # S and T commute, but not with the H between them.
    with pytest.raises(ValueError, match="Gates at indices 0 and 2 do not commute"):
        commute_gates(circuit(1, gate("S", 0), gate("H", 0), gate("T", 0)), 0, 2)
    named = UnifiedCircuit(n_qubits=3)
    named.add_gate(G.X, 0, controls=[2], name="cx").add_gate(G.Z, 1)
    out = commute_gates(named, 0, 1)
    assert [(g.gate_type, g.controls, g.name) for g in out.gates] == [(G.Z, None, None), (G.X, [2], "cx")]
    with pytest.raises(IndexError):
        commute_gates(c, 0, 3)


@pytest.mark.parametrize(
    "names, expected",
    [
        ([("X", 0), ("H", 0), ("X", 1)], [("X", 0), ("X", 1), ("H", 0)]),
        ([("Z", 0), ("H", 0), ("Z", 0)], [("Z", 0), ("H", 0), ("Z", 0)]),
        ([("H", 0), ("H", 1), ("CNOT", [0, 1])], [("H", 0), ("H", 1), ("CNOT", [0, 1])]),
        # X1 joins Z0's group ahead of X0; the last Z0 would pass X0, which it does not commute with.
        ([("Z", 0), ("X", 0), ("X", 1), ("Z", 0)], [("Z", 0), ("X", 1), ("X", 0), ("Z", 0)]),
    ],
)
def test_reorder_depth(names, expected):
    c = circuit(2, *[gate(k, t) for k, t in names])
    out = reorder_commuting_gates(c)
    assert [(g.gate_type.name, g.targets if len(g.targets) > 1 else g.targets[0]) for g in out.gates] == expected


def test_reorder_other_targets_copy():
    c = circuit(2, gate("X", 0), gate("X", 1), gate("H", 0, [1]))
    for mode in ("locality", "gate_count", "anything"):
        out = reorder_commuting_gates(c, mode)
        assert out is not c and ops(out) == ops(c)
    assert reorder_commuting_gates(UnifiedCircuit(n_qubits=2)).gates == []
    with pytest.raises(TypeError, match="expected str"):
        reorder_commuting_gates(c, None)


@pytest.mark.parametrize("seed", range(10))
def test_random_circuits_keep_their_unitary(seed):
    c = random_rewrite_circuit(4, seed)
    before = ops(c)
    assert_same_up_to_phase(reorder_commuting_gates(c), c)
    rng = random.Random(seed)
    swapped = 0
    for i, j in rng.sample(list(itertools.combinations(range(len(c.gates)), 2)), 60):
        try:
            out = commute_gates(c, i, j)
        except ValueError:
            continue
        swapped += 1
        assert_same_up_to_phase(out, c)
    assert swapped > 0
    assert ops(c) == before


def test_can_commute_needs_two_gates():
    with pytest.raises(TypeError):
        can_commute(gate("X", 0))
