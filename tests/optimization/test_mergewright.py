"""Gate fuser and the gate-fusion entry points."""

import pytest
from support.quantum import assert_same_up_to_phase
from support.rewrite_circuits import build_circuit as circuit
from support.rewrite_circuits import random_rewrite_circuit

from lumora.core import GateType, Parameter, UnifiedCircuit
from lumora.optimization.mergewright import (
    FusionOpportunity,
    GateFuser,
    fuse_rotation_gates,
    fuse_single_qubit_gates,
    identify_fusion_opportunities,
)

G = GateType


def rot(kind, q, angle, controls=None, name=None):
    return (G[kind], q, controls, {"angle": angle}, name)


def ops(c):
    return [(g.gate_type.name, g.targets, g.controls, g.parameters, g.name) for g in c.gates]


def summary(opps):
    return [(o.start_idx, o.end_idx, [t.name for t in o.gate_types], o.qubits, o.description, o.savings) for o in opps]


def test_opportunity_records():
    c = circuit(
        3,
        (G.X, 0),
        (G.X, 0),
        rot("RZ", 1, 0.5),
        (G.H, 2),
        rot("RZ", 1, 0.25),
        rot("RZ", 1, 0.1),
        (G.H, 0),
        (G.S, 0),
        (G.CNOT, [0, 1]),
        (G.CNOT, [1, 0]),
    )
    assert summary(GateFuser(c).find_fusion_opportunities()) == [
        (0, 1, ["X", "X"], [0], "Cancel inverse gates", 2),
        (2, 5, ["RZ"] * 3, [1], "Combine 3 GateType.RZ rotations", 2),
        (6, 7, ["H", "S"], [0], "Fuse 2 single-qubit gates", 1),
    ]
    assert identify_fusion_opportunities(UnifiedCircuit(n_qubits=1)) == []
    assert identify_fusion_opportunities(circuit(1, (G.H, 0))) == []
    opp = FusionOpportunity(0, 1, [G.H, G.H], [0], "Cancel inverse gates", 2)
    assert opp == FusionOpportunity(
        start_idx=0, end_idx=1, gate_types=[G.H, G.H], qubits=[0], description="Cancel inverse gates", savings=2
    )


@pytest.mark.parametrize(
    "gates, expected",
    [
        # inverse pairs cancel; three H leave one
        ([(G.X, 0), (G.X, 0)], []),
        ([(G.H, 0), (G.H, 0), (G.H, 0)], [("H", [0])]),
        ([(G.SWAP, [0, 1]), (G.SWAP, [0, 1])], []),
        ([(G.CNOT, [0, 1]), (G.CNOT, [1, 0])], [("CNOT", [0, 1]), ("CNOT", [1, 0])]),
        # a controlled X does not cancel a plain X
        ([(G.X, 0, [1]), (G.X, 0)], [("X", [0]), ("X", [0])]),
        # rotation runs of one axis
        ([rot("RZ", 0, 0.5), rot("RZ", 0, 0.25)], [("RZ", [0], 0.75)]),
        ([rot("RZ", 0, 0.3), rot("RZ", 0, -0.3)], [("RZ", [0], 0.0)]),
        # mixed axes or mixed gates: not representable by one gate, kept as they are
        ([rot("RX", 0, 0.1), rot("RY", 0, 0.2)], [("RX", [0], 0.1), ("RY", [0], 0.2)]),
        ([(G.X, 0), (G.H, 1), (G.X, 0)], [("X", [0]), ("H", [1]), ("X", [0])]),
        ([rot("RX", 0, 0.1), rot("RY", 1, 0.2), rot("RX", 0, 0.3)], [("RX", [0], 0.4), ("RY", [1], 0.2)]),
        (
            [rot("RZ", 0, 0.1), (G.CNOT, [0, 1]), rot("RZ", 0, 0.2)],
            [("RZ", [0], 0.1), ("CNOT", [0, 1]), ("RZ", [0], 0.2)],
        ),
        # a control on the run's qubit ends the run
        ([rot("RZ", 0, 0.1), (G.X, 1, [0]), rot("RZ", 0, 0.2)], [("RZ", [0], 0.1), ("X", [1]), ("RZ", [0], 0.2)]),
        ([(G.RZ, 0, None, {}), rot("RZ", 0, 0.2)], [("RZ", [0], 0.2)]),
    ],
)
def test_apply_fusions_examples(gates, expected):
    c = circuit(2, *gates)
    out = GateFuser(c).apply_fusions()
    got = [(g.gate_type.name, g.targets) + ((g.parameters["angle"],) if g.parameters else ()) for g in out.gates]
    assert [x[:2] for x in got] == [x[:2] for x in expected]
    assert [x[2:] for x in got] == [tuple(pytest.approx(v) for v in x[2:]) for x in expected]
    assert out is not c and len(c.gates) == len(gates)
    assert_same_up_to_phase(out, c)


def test_controlled_runs_and_names():
    # Equal controls: fused, keeping controls and the first name; the gate on
    # another qubit between the members stays after the fused gate.
    c = circuit(3, rot("RX", 0, 0.1, [2], "a"), (G.H, 1), rot("RX", 0, 0.2, [2], "b"))
    assert ops(GateFuser(c).apply_fusions()) == [
        ("RX", [0], [2], {"angle": pytest.approx(0.3)}, "a"),
        ("H", [1], None, None, None),
    ]
    # A gate touching the controls between the members, or unequal controls: kept.
    for c in (
        circuit(3, rot("RX", 0, 0.1, [2]), (G.H, 2), rot("RX", 0, 0.2, [2])),
        circuit(3, rot("RX", 0, 0.1, [2]), rot("RX", 0, 0.2)),
    ):
        out = GateFuser(c).apply_fusions()
        assert ops(out) == ops(c)
        assert_same_up_to_phase(out, c)
    # Parameters are not summed: the run stays.
    p = Parameter("t", value=0.3, is_symbolic=True)
    c = circuit(1, rot("RZ", 0, p), rot("RZ", 0, 0.2))
    out = GateFuser(c).apply_fusions()
    assert ops(out) == ops(c) and "t" in out.parameters


def test_apply_fusions_lists():
    c = circuit(2, (G.H, 0), (G.H, 0), (G.X, 1, None, None, "n"))
    f = GateFuser(c)
    # No opportunity at all, or an empty list: still a new circuit of every gate.
    for out in (f.apply_fusions([]), GateFuser(circuit(1, (G.H, 0))).apply_fusions()):
        assert out is not c and len(out.gates) in (3, 1)
    assert ops(f.apply_fusions([])) == ops(c)
    # Overlapping caller opportunities: the first applied wins, the other is skipped.
    pair = FusionOpportunity(0, 1, [G.H, G.H], [0], "Cancel inverse gates", 2)
    bad = FusionOpportunity(1, 2, [G.H, G.X], [0], "Cancel inverse gates", 2)
    assert ops(f.apply_fusions([bad, pair])) == [("X", [1], None, None, "n")]
    # A "Cancel inverse gates" record over gates that do not cancel removes nothing.
    assert ops(f.apply_fusions([bad])) == ops(c)
    # Ranges naming no gates are ignored; a range past the end fails as a list index.
    assert ops(f.apply_fusions([FusionOpportunity(-2, 0, [], [], "x", 0)])) == ops(c)
    with pytest.raises(IndexError):
        f.apply_fusions([FusionOpportunity(1, 9, [], [], "Fuse", 0)])
    with pytest.raises(TypeError, match="Argument 'opportunities' has incorrect type"):
        f.apply_fusions((pair,))
    with pytest.raises(AttributeError):
        GateFuser(circuit(1, (G.RZ, 0), (G.RZ, 0))).apply_fusions()


def test_finders_and_fused_gate_through_the_instance():
    c = circuit(2, rot("RZ", 0, 0.1), (G.H, 1), rot("RZ", 0, 0.2), (G.Y, 1), (G.Y, 1))
    f = GateFuser(c)
    assert f._find_inverse_pair(3).description == "Cancel inverse gates"
    assert f._find_inverse_pair(4) is None and f._find_inverse_pair(-1) is None
    assert summary([f._find_rotation_sequence(0.7)]) == [
        (0, 2, ["RZ", "RZ"], [0], "Combine 2 GateType.RZ rotations", 1)
    ]
    assert f._find_single_qubit_sequence(1).end_idx == 4
    assert f._find_rotation_sequence(1) is None
    fused = f._create_fused_gate(f._find_rotation_sequence(0))
    assert (fused.gate_type, fused.targets, fused.parameters) == (G.RZ, [0], {"angle": pytest.approx(0.3)})
    assert f._create_fused_gate(f._find_inverse_pair(3)) is None
    with pytest.raises(TypeError, match="Argument 'start_idx'"):
        f._find_inverse_pair("0")

    class OnlyPairs(GateFuser):
        def _find_rotation_sequence(self, start_idx):
            return None

    # The single-qubit finder takes the RZ run instead; it is still one axis, so it fuses.
    assert [o.description for o in OnlyPairs(c).find_fusion_opportunities()] == [
        "Fuse 2 single-qubit gates",
        "Cancel inverse gates",
    ]
    out = OnlyPairs(c).apply_fusions()
    assert [g.gate_type.name for g in out.gates] == ["RZ", "H"]

    class Doubling(GateFuser):
        def _create_fused_gate(self, opportunity):
            g = super()._create_fused_gate(opportunity)
            if g is not None:
                g.parameters = {"angle": 2 * g.parameters["angle"]}
            return g

    out = Doubling(c).apply_fusions()
    assert [(g.gate_type.name, g.parameters) for g in out.gates][:2] == [
        ("RZ", {"angle": pytest.approx(0.6)}),
        ("H", None),
    ]


def test_entry_points_filter_by_description():
    c = circuit(2, (G.H, 0), (G.H, 0), rot("RZ", 1, 0.1), rot("RZ", 1, 0.2), (G.S, 0), (G.H, 0))
    assert [o.description for o in identify_fusion_opportunities(c)] == [
        "Cancel inverse gates",
        "Combine 2 GateType.RZ rotations",
        "Fuse 2 single-qubit gates",
    ]
    rot_only = fuse_rotation_gates(c)
    assert [g.gate_type.name for g in rot_only.gates] == ["H", "H", "RZ", "S", "H"]
    single = fuse_single_qubit_gates(c)
    assert [g.gate_type.name for g in single.gates] == ["H", "H", "RZ", "RZ", "S", "H"]
    assert ops(fuse_single_qubit_gates(c)) == ops(single)
    empty = UnifiedCircuit(n_qubits=3)
    assert fuse_rotation_gates(empty) is not empty and fuse_rotation_gates(empty).n_qubits == 3
    with pytest.raises(AttributeError):
        identify_fusion_opportunities(42)


@pytest.mark.parametrize("seed", range(12))
def test_random_circuits_keep_their_unitary(seed):
    c = random_rewrite_circuit(4, seed)
    before = ops(c)
    f = GateFuser(c)
    found = f.find_fusion_opportunities()
    assert all(a.end_idx < b.start_idx for a, b in zip(found, found[1:]))
    for out in (f.apply_fusions(), fuse_single_qubit_gates(c), fuse_rotation_gates(c)):
        assert_same_up_to_phase(out, c)
    assert ops(c) == before


def test_long_circuit_scan_is_linear():
    # Runs whose members are far apart: the finders jump by next use.
    n = 20000
    c = UnifiedCircuit(n_qubits=3)
    for i in range(n):
        c.add_gate(G.RZ, 0, parameters={"angle": 0.001})
        c.add_gate(G.H, 1 + i % 2)
    out = GateFuser(c).apply_fusions()
    assert len(out.gates) == n + 1
    assert out.gates[0].parameters["angle"] == pytest.approx(n * 0.001)
