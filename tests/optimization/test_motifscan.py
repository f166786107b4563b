"""Template optimiser, its entry points and rotation merging."""

import pytest
from support.quantum import assert_same_up_to_phase
from support.rewrite_circuits import build_circuit as circuit
from support.rewrite_circuits import random_rewrite_circuit

from lumora.core import GateType, Parameter, UnifiedCircuit
from lumora.optimization.motifscan import (
    OptimizationTemplate,
    TemplateOptimizer,
    apply_peephole_optimization,
    create_optimization_template,
    match_and_replace_templates,
    optimize_rotation_sequences,
    standard_templates,
)

G = GateType


def ops(c):
    return [(g.gate_type.name, g.targets) for g in c.gates]


def one_qubit(*names):
    return circuit(1, *[(G[n], 0) for n in names])


def test_standard_templates_table():
    ts = standard_templates()
    assert ts is not standard_templates() and ts[0] is not standard_templates()[0]
    assert [
        (t.name, [p.name for p in t.pattern], [r.name for r in t.replacement], t.description, t.savings) for t in ts
    ] == [
        ("hadamard_cancel", ["H", "H"], [], "Cancel adjacent Hadamard gates", 2),
        ("X_cancel", ["X", "X"], [], "Cancel adjacent X gates", 2),
        ("Y_cancel", ["Y", "Y"], [], "Cancel adjacent Y gates", 2),
        ("Z_cancel", ["Z", "Z"], [], "Cancel adjacent Z gates", 2),
        ("s_to_z", ["S", "S"], ["Z"], "Two S gates = Z gate", 1),
        ("t4_to_z", ["T"] * 4, ["Z"], "Four T gates = Z gate", 3),
        ("xzx_simplify", ["X", "Z", "X"], ["Z"], "Simplify X Z X pattern", 2),
        ("hxh_to_z", ["H", "X", "H"], ["Z"], "H X H = Z", 2),
        ("hzh_to_x", ["H", "Z", "H"], ["X"], "H Z H = X", 2),
    ]
    assert {t.pattern_qubits for t in ts} == {1}
    assert ts[0] == OptimizationTemplate("hadamard_cancel", [G.H, G.H], [], 1, "Cancel adjacent Hadamard gates", 2)
    assert TemplateOptimizer(one_qubit("H")).templates == ts


@pytest.mark.parametrize(
    "names, expected",
    [
        (["H", "X", "H", "H"], ["Z", "H"]),  # hxh_to_z at 0 wins over hadamard_cancel at 2
        (["H", "H", "H"], ["H"]),
        (["H", "H", "H", "H"], []),
        (["S", "S", "S", "S"], ["Z", "Z"]),  # one pass: the two Zs stay
        (["T"] * 5, ["Z", "T"]),
        (["X", "Z", "X"], ["Z"]),
        (["H", "Z", "H", "X"], ["X", "X"]),
    ],
)
def test_peephole_examples(names, expected):
    out = apply_peephole_optimization(one_qubit(*names))
    assert [g.gate_type.name for g in out.gates] == expected


def test_no_match_returns_the_same_object_and_matches_need_one_qubit():
    c = circuit(2, (G.H, 0), (G.H, 1))
    assert apply_peephole_optimization(c) is c
    assert match_and_replace_templates(one_qubit("H", "H"), []) is not None
    c2 = one_qubit("H", "H")
    assert match_and_replace_templates(c2, []) is c2
    assert ops(match_and_replace_templates(c2, None)) == []


def test_find_matches_order_and_earlier_template_wins():
    c = one_qubit("H", "H", "X", "X")
    opt = TemplateOptimizer(c)
    matches = opt.find_matches()
    assert [(i, t.name) for i, t in matches] == [(0, "hadamard_cancel"), (2, "X_cancel")]
    # Two templates matching at one start: the earlier one is applied.
    long = OptimizationTemplate("hh_to_x", [G.H, G.H], [G.X], 1, "", 1)
    opt = TemplateOptimizer(one_qubit("H", "H"))
    opt.templates = [long] + opt.templates
    assert ops(opt.apply_templates()) == [("X", [0])]
    opt.templates = opt.templates[1:] + [long]
    assert ops(opt.apply_templates()) == []


def test_controls_and_names_travel_and_must_agree():
    # A controlled H does not cancel a plain one; equal controls do cancel.
    c = circuit(3, (G.H, 0, [1]), (G.H, 0), (G.H, 0, [1]), (G.H, 0, [1]), (G.X, 2, None, None, "keep"))
    out = apply_peephole_optimization(c)
    assert [(g.gate_type.name, g.targets, g.controls, g.name) for g in out.gates] == [
        ("H", [0], [1], None),
        ("H", [0], None, None),
        ("X", [2], None, "keep"),
    ]
    # The replacement of a controlled window is controlled too.
    out = apply_peephole_optimization(circuit(2, (G.H, 0, [1]), (G.X, 0, [1]), (G.H, 0, [1])))
    assert [(g.gate_type.name, g.controls) for g in out.gates] == [("Z", [1])]


def test_controlled_window_needs_an_exact_replacement():
    # X Z X is -Z: a global phase alone, but a relative one under a control.
    plain = one_qubit("X", "Z", "X")
    assert ops(apply_peephole_optimization(plain)) == [("Z", [0])]
    c = circuit(2, (G.X, 0, [1]), (G.Z, 0, [1]), (G.X, 0, [1]))
    out = apply_peephole_optimization(c)
    assert out is c
    assert_same_up_to_phase(out, c)


@pytest.mark.parametrize("template", standard_templates(), ids=lambda t: t.name)
def test_every_standard_template_under_a_control(template):
    c = circuit(2, *[(g, 0, [1]) for g in template.pattern])
    out = apply_peephole_optimization(c)
    assert_same_up_to_phase(out, c)
    assert len(out.gates) == (3 if template.name == "xzx_simplify" else len(template.replacement))


def test_multi_qubit_templates_need_the_same_targets():
    cx2 = OptimizationTemplate("cx_cancel", [G.CNOT, G.CNOT], [], 2, "", 2)
    unrelated = circuit(4, (G.CNOT, [0, 1]), (G.CNOT, [2, 3]))
    assert match_and_replace_templates(unrelated, [cx2]) is unrelated
    assert ops(match_and_replace_templates(circuit(2, (G.CNOT, [0, 1]), (G.CNOT, [0, 1])), [cx2])) == []
    # A replacement of two types emits both on the first gate's targets.
    t = create_optimization_template("x_to_zy", [G.X], [G.Z, G.Y])
    assert ops(match_and_replace_templates(circuit(2, (G.X, 1)), [t])) == [("Z", [1]), ("Y", [1])]


def test_template_errors():
    empty = OptimizationTemplate("none", [], [G.X], 1, "", -1)
    with pytest.raises(ValueError, match="empty pattern"):
        match_and_replace_templates(one_qubit("H"), [empty])
    to_one = OptimizationTemplate("cx", [G.CNOT], [G.X], 2, "", 0)
    with pytest.raises(ValueError, match="requires exactly 1 target qubit"):
        match_and_replace_templates(circuit(2, (G.CNOT, [0, 1])), [to_one])
    opt = TemplateOptimizer(one_qubit("H"))
    with pytest.raises(IndexError):
        opt._create_replacement_gates(5, standard_templates()[0])
    with pytest.raises(TypeError, match="Argument 'start_idx' has incorrect type"):
        opt._matches_template("0", standard_templates()[0])
    with pytest.raises(TypeError, match="expected list, got tuple"):
        match_and_replace_templates(opt.circuit, ())
    for args in [(1, [], [], ""), ("n", (), [], ""), ("n", [], [], None)]:
        with pytest.raises(TypeError):
            create_optimization_template(*args)


def test_create_template_and_overrides():
    t = create_optimization_template("t", [G.H, G.X, G.H], [G.Z], "d")
    assert (t.pattern_qubits, t.savings, t.description) == (1, 2, "d")
    assert create_optimization_template("u", [G.X], [G.Z, G.Y]).savings == -1
    assert create_optimization_template("v", [G.X], []).description == ""

    class NoCancel(TemplateOptimizer):
        def _matches_template(self, start_idx, template):
            return template.name != "hadamard_cancel" and super()._matches_template(start_idx, template)

    c = one_qubit("H", "H", "X", "X")
    assert ops(NoCancel(c).apply_templates()) == [("H", [0]), ("H", [0])]
    opt = TemplateOptimizer(c)
    opt.add_template(create_optimization_template("hh", [G.H, G.H], [G.Y]))
    assert opt.templates[-1].name == "hh" and len(opt.templates) == 10
    assert opt._matches_template(2.9, opt.templates[1]) is True
    assert [g.gate_type for g in opt._create_replacement_gates(0, opt.templates[4])] == [G.Z]


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([("RZ", 0.3), ("RZ", 0.2)], [("RZ", 0.5)]),
        ([("RX", 0.5), ("RX", -0.5)], []),
        ([("RX", 3.0), ("RX", 3.0)], [("RX", 6.0)]),
        ([("RY", 1e-10)], []),
        ([("RY", -1e-10)], []),
        ([("RY", 2e-10)], [("RY", 2e-10)]),
        ([("RX", 0.1), ("RY", 0.2), ("RX", 0.3)], [("RX", 0.1), ("RY", 0.2), ("RX", 0.3)]),
        ([("H", None), ("H", None)], [("H", None), ("H", None)]),
    ],
)
def test_rotation_merging(gates, expected):
    c = circuit(1, *[(G[t], 0, None, None if a is None else {"angle": a}) for t, a in gates])
    out = optimize_rotation_sequences(c)
    assert [g.gate_type.name for g in out.gates] == [t for t, _ in expected]
    angles = [None if g.parameters is None else g.parameters["angle"] for g in out.gates]
    assert angles == [a if a is None else pytest.approx(a) for _, a in expected]
    assert out is not c and len(c.gates) == len(gates)


def test_rotation_merging_runs_controls_and_parameters():
    p = Parameter("theta", value=0.4, is_symbolic=True)
    c = circuit(
        3,
        (G.RZ, 0, None, {"angle": 0.1}),
        (G.H, 1),
        (G.RZ, 0, None, {"angle": 0.2}),  # interrupted
        (G.RZ, 1, None, {"angle": 0.1, "extra": 2.0}, "named"),  # lone, renamed kept
        (G.RX, 2, [0], {"angle": 0.1}),
        (G.RX, 2, [0], {"angle": 0.2}),  # equal controls
        (G.RX, 2, None, {"angle": 0.3}),  # other controls
        (G.RY, 0, None, {"angle": 0.5}),
        (G.RY, 0, None, {"angle": p}),
        (G.RY, 0, None, {"angle": 0.5}),
        (G.RZ, 1, None, {}),
    )  # no angle: gone
    out = optimize_rotation_sequences(c)
    got = [(g.gate_type.name, g.targets, g.controls, g.parameters, g.name) for g in out.gates]
    assert got[:6] == [
        ("RZ", [0], None, {"angle": 0.1}, None),
        ("H", [1], None, None, None),
        ("RZ", [0], None, {"angle": 0.2}, None),
        ("RZ", [1], None, {"angle": 0.1}, "named"),
        ("RX", [2], [0], {"angle": pytest.approx(0.3)}, None),
        ("RX", [2], None, {"angle": 0.3}, None),
    ]
    # A Parameter angle is copied unchanged and ends the run.
    assert got[6:] == [
        ("RY", [0], None, {"angle": 0.5}, None),
        ("RY", [0], None, {"angle": p}, None),
        ("RY", [0], None, {"angle": 0.5}, None),
    ]
    assert "theta" in out.parameters
    assert_same_up_to_phase(out, c)
    assert optimize_rotation_sequences(UnifiedCircuit(n_qubits=3)).n_qubits == 3
    with pytest.raises(AttributeError):
        optimize_rotation_sequences(circuit(1, (G.RZ, 0)))


@pytest.mark.parametrize("seed", range(12))
def test_random_circuits_keep_their_unitary(seed):
    c = random_rewrite_circuit(4, seed)
    before = [(g.gate_type, list(g.targets), g.controls) for g in c.gates]
    cx = OptimizationTemplate("cx_cancel", [G.CNOT, G.CNOT], [], 2, "", 2)
    for out in (
        apply_peephole_optimization(c),
        optimize_rotation_sequences(c),
        match_and_replace_templates(c, standard_templates() + [cx]),
    ):
        assert_same_up_to_phase(out, c)
    assert [(g.gate_type, g.targets, g.controls) for g in c.gates] == before
