import logging
import math

import pytest

from lumora.ml.reshaper import AdaptiveCircuitOptimizer, CircuitOptimizationResult

TWO_PI = 2 * math.pi


def g(name, target=1, rotation=None, **extra):
    d = {"gate": name, "target": target, **extra}
    if rotation is not None:
        d["rotation"] = rotation
    return d


@pytest.mark.parametrize(
    "gates,want",
    [
        ([g("rx", 1, 0.5), g("rx", 1, 0.3)], [("rx", 0.8)]),
        ([g("rx", 1, 0.5), g("rx", 2, 0.3)], [("rx", 0.5), ("rx", 0.3)]),
        ([g("rx", 1, 0.5), g("cnot", targets=[1, 2]), g("rx", 1, 0.3)], [("rx", 0.5), ("cnot", None), ("rx", 0.3)]),
        ([g("rx", 1, 0.5), g("ry", 1, 0.3)], [("rx", 0.5), ("ry", 0.3)]),
        ([g("h"), g("rx", 1, 7.0)], [("h", None), ("rx", 7.0 - TWO_PI)]),
        ([g("rz", 1, -1.0), g("rz", 1)], [("rz", TWO_PI - 1.0)]),
        # "target" 0 is falsy: both targets read as None and still merge
        ([{"gate": "rx", "target": 0, "rotation": 1.0}, {"gate": "rx", "target": 0, "rotation": 1.0}], [("rx", 2.0)]),
        (
            [{"gate": "ry", "targets": [3], "rotation": 1.0}, {"gate": "ry", "target": 3, "rotation": 1.0}],
            [("ry", 2.0)],
        ),
        # a controlled rotation is neither merged nor reduced
        ([g("rx", 1, 0.5, control=0), g("rx", 1, 0.3)], [("rx", 0.5), ("rx", 0.3)]),
        ([g("rx", 1, 0.5), g("rx", 1, 7.0, controls=[0])], [("rx", 0.5), ("rx", 7.0)]),
    ],
)
def test_merge_table(gates, want):
    before = [dict(x) for x in gates]
    out = AdaptiveCircuitOptimizer()._merge_rotations(gates)
    assert [x["gate"] for x in out] == [w[0] for w in want]
    for x, (_, r) in zip(out, want):
        assert (x.get("rotation") is None) if r is None else math.isclose(x["rotation"], r, abs_tol=1e-12)
    assert gates == before
    for x in out:
        if x["gate"] not in ("rx", "ry", "rz") or "control" in x or "controls" in x:
            assert any(x is y for y in gates)


def test_merge_short_list_is_same_object_and_first_gate_keys_win():
    o = AdaptiveCircuitOptimizer()
    one = [g("rx", 1, 7.0)]
    assert o._merge_rotations(one) is one
    out = o._merge_rotations([g("rx", 1, 0.1, tag="a"), g("rx", 1, 0.2, tag="b", extra=1)])
    assert out == [{"gate": "rx", "target": 1, "rotation": pytest.approx(0.3), "tag": "a"}]


@pytest.mark.parametrize(
    "gate,kept",
    [
        (g("rz", 1, TWO_PI - 1e-7), False),
        (g("rz", 1, -1e-7), False),
        (g("rz", 1, 0), False),
        (g("p", 1, 0), False),
        (g("rx", 1), False),
        (g("h"), True),
        (g("rz", 1, 0.1), True),
        (g("rx", 1, TWO_PI, control=0), True),
        (g("cnot", rotation=0.0), True),
        (g("rz", 1, 4 * math.pi), False),
    ],
)
def test_identity_removal_table(gate, kept):
    out = AdaptiveCircuitOptimizer()._remove_identity_gates([gate], 1e-6)
    assert (out == [gate]) is kept and (not kept or out[0] is gate)


@pytest.mark.parametrize(
    "pattern,target,removed",
    [
        ("hchchchchch", 9, [3, 5]),  # entangling at 1,3,5,7,9; remove 2
        ("hchchchchch", 0, [3, 5, 7]),  # never the first or the last
        ("cchcc", 4, [1]),
        ("cchc", 1, [1]),
        ("hchc", 1, []),  # two entangling gates: untouched
        ("hchchc", 6, []),  # already at target
    ],
)
def test_prune_table(pattern, target, removed):
    names = {"h": "h", "c": "cnot"}
    gates = [{"gate": names[c], "i": i} for i, c in enumerate(pattern)]
    out = AdaptiveCircuitOptimizer()._prune_entanglement(gates, target)
    assert [x["i"] for x in out] == [i for i in range(len(gates)) if i not in removed]
    assert all(any(x is y for y in gates) for x in out)


@pytest.mark.parametrize(
    "schedule,expect",
    [
        ("linear", [4, 4, 3, 3, 2]),
        ("exponential", [4, 3, 3, 3, 3]),
        ("step", [4, 4, 3, 2, 2]),
    ],
)
def test_depth_schedule(schedule, expect):
    o = AdaptiveCircuitOptimizer(adaptation_schedule=schedule)
    assert [o.get_depth_for_epoch(e, 4) for e in range(5)] == expect
    assert o.current_depth == expect[-1]
    assert o.get_depth_for_epoch(0, 0) == 4


def test_unknown_schedule_warns_and_is_linear(caplog):
    o = AdaptiveCircuitOptimizer(adaptation_schedule="Linear")
    with caplog.at_level(logging.WARNING, logger="lumora.ml.reshaper"):
        assert o.get_depth_for_epoch(2, 4) == 3
    assert caplog.messages == ["Unknown schedule 'Linear', using linear"]
    s = AdaptiveCircuitOptimizer(adaptation_schedule="step")
    assert [s.get_depth_for_epoch(e, 10) for e in (3, 7)] == [3, 2]


def test_optimize_pipeline(caplog):
    o = AdaptiveCircuitOptimizer()
    with caplog.at_level(logging.DEBUG, logger="lumora.ml.reshaper"):
        assert o.optimize_circuit({}) == {"qubits": 0, "circuit": []}
    assert (
        caplog.messages[-1]
        == "Circuit optimization: 0→0 depth, 0→0 gates, techniques=['gate_merging', 'identity_removal']"
    )
    gates = [
        g("rx", 1, 0.5),
        g("rx", 1, -0.5),
        g("cnot", targets=[0, 1]),
        g("h"),
        g("cnot", targets=[0, 1]),
        g("cnot", targets=[1, 2]),
        g("cnot", targets=[0, 2]),
    ]
    circ = {"qubits": 3, "circuit": gates, "name": "x"}
    snapshot = [dict(x) for x in gates]
    with caplog.at_level(logging.DEBUG, logger="lumora.ml.reshaper"):
        out = o.optimize_circuit(circ, epoch=4, total_epochs=4)
    assert o.current_depth == 2
    assert out["qubits"] == 3 and set(out) == {"qubits", "circuit"}
    assert [x["gate"] for x in out["circuit"]] == ["cnot", "h", "cnot"]
    assert out["circuit"][0] is gates[2] and gates == snapshot
    assert "entanglement_pruning" in caplog.messages[-1]
    # later calls reuse the scheduled depth; an explicit target wins
    assert len(o.optimize_circuit(circ)["circuit"]) == 3
    assert len(o.optimize_circuit(circ, target_depth=10)["circuit"]) == 5


def test_result_is_always_a_new_list():
    o = AdaptiveCircuitOptimizer(enable_gate_merging=False, enable_identity_removal=False)
    gates = [g("h")]
    out = o.optimize_circuit({"circuit": gates})
    assert out["circuit"] == gates and out["circuit"] is not gates


def test_errors_and_statistics():
    o = AdaptiveCircuitOptimizer()
    assert o.get_statistics() == {
        "current_depth": 4,
        "min_depth": 2,
        "initial_depth": 4,
        "adaptation_schedule": "linear",
        "optimizations_enabled": {"gate_merging": True, "identity_removal": True, "entanglement_pruning": True},
    }
    with pytest.raises(TypeError, match=r"Argument 'circuit' has incorrect type \(expected dict, got list\)"):
        o.optimize_circuit([])
    with pytest.raises(TypeError, match="gates"):
        o.optimize_circuit({"circuit": (g("h"),)})
    with pytest.raises(TypeError, match="gates"):
        o._merge_rotations(None)
    with pytest.raises(AttributeError):
        o._merge_rotations([1, 2])
    with pytest.raises(TypeError):
        o._merge_rotations([g("rx", 1, "a"), g("h")])
    with pytest.raises(IndexError):
        o._merge_rotations([{"gate": "rx", "targets": []}, g("h")])
    with pytest.raises(TypeError):
        AdaptiveCircuitOptimizer(adaptation_schedule=None)
    assert o._compute_depth([1, 2, 3]) == 3
    r = CircuitOptimizationResult(1, 1, 1, 1, 0.5, ["gate_merging"])
    assert r.techniques_applied == ["gate_merging"]
