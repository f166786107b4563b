"""Parallel layers, reordering for parallelism, critical path and timing."""

import pytest
from support.random_circuits import random_circuit

from lumora.core import Gate, GateType, UnifiedCircuit
from lumora.optimization.parallelization import (
    ParallelizationAnalyzer,
    ParallelLayer,
    analyze_critical_path,
    compute_circuit_depth,
    estimate_execution_time,
    find_parallel_layers,
    get_parallelism_profile,
    optimize_for_parallelism,
)

G = GateType


def circuit(n, *gates):
    """gates: (type, targets[, controls[, params[, name]]])"""
    c = UnifiedCircuit(n)
    for g in gates:
        t, targets, controls, params, name = (list(g) + [None] * 3)[:5]
        c.add_gate(t, targets, controls=controls, parameters=params, name=name)
    return c


def layer_indices(layers):
    return [[i for i, _ in layer.gates] for layer in layers]


def qubits(g):
    return set(g.targets) | (set(g.controls) if g.controls else set())


def reference_schedule(c):
    """The dependency batching written out pair by pair (quadratic)."""
    gates = c.gates
    deps = {i: {j for j in range(i) if qubits(gates[i]) & qubits(gates[j])} for i in range(len(gates))}
    scheduled, available = [], {i for i in deps if not deps[i]}
    while available:
        scheduled += sorted(available)
        done = set(scheduled)
        available = {i for i in deps if i not in done and deps[i] <= done}
    return scheduled


def test_parallel_layer_is_a_mutable_dataclass():
    layer = ParallelLayer(0, [], set(), 0)
    assert layer == ParallelLayer(layer_id=0, gates=[], qubits_used=set(), depth_position=0)
    layer.layer_id = 3
    assert repr(layer).startswith("ParallelLayer(layer_id=3")


def test_empty_circuit():
    c = UnifiedCircuit(2)
    a = ParallelizationAnalyzer(c)
    assert find_parallel_layers(c) == [] and compute_circuit_depth(c) == 0
    assert get_parallelism_profile(c) == [] and a.compute_depth() == 0
    stats = a.get_parallelism_stats()
    assert stats == {"total_gates": 0, "depth": 0, "avg_parallelism": 0, "max_parallelism": 0, "efficiency": 0}
    assert all(type(v) is int for v in stats.values())
    assert a.visualize_layers() == "Circuit Depth: 0 layers\nTotal Gates: 0\n"
    out = optimize_for_parallelism(c)
    assert out is not c and out.n_qubits == 2 and out.gates == []
    assert analyze_critical_path(c) == {
        "critical_qubit": -1,
        "critical_path_length": 0,
        "critical_path_gates": [],
        "qubit_depths": {},
    }
    t = estimate_execution_time(c)
    assert t == 0.0 and type(t) is float


def test_visualize_layers_text():
    c = circuit(2, ("H", 0), ("CNOT", [0, 1]))
    a = ParallelizationAnalyzer(c)
    text = "\n".join(
        [
            "Circuit Depth: 2 layers",
            "Total Gates: 2",
            "",
            "Layer 0:",
            "  Gate 0: GateType.H on qubits [0]",
            "",
            "Layer 1:",
            "  Gate 1: GateType.CNOT on qubits [0,1]",
            "",
        ]
    )
    assert a.visualize_layers() == text and a.visualize_layers() == text
    # The analyser holds the circuit by reference and lays it out afresh.
    c.add_gate("X", 1)
    assert "Total Gates: 3" in a.visualize_layers() and a.compute_depth() == 3


def test_blocked_gate_keeps_its_place():
    # A gate that cannot join a layer blocks its qubits: the H waits for the
    # second CNOT, as the circuit orders them.
    c = circuit(3, ("CNOT", [0, 1]), ("CNOT", [1, 2]), ("H", 2))
    layers = find_parallel_layers(c)
    assert layer_indices(layers) == [[0], [1], [2]]
    assert compute_circuit_depth(c) == c.depth == 3
    assert [l.qubits_used for l in layers] == [{0, 1}, {1, 2}, {2}]
    assert all(l.layer_id == l.depth_position == k for k, l in enumerate(layers))
    assert layers[0].gates[0][1] is c.gates[0]
    assert estimate_execution_time(c) == 5.0
    assert [g.targets for g in optimize_for_parallelism(c).gates] == [[0, 1], [1, 2], [2]]


def test_controls_count_as_qubits():
    c = circuit(3, ("X", [0], [2]), ("H", 2), ("H", 1))
    layers = find_parallel_layers(c)
    assert layer_indices(layers) == [[0, 2], [1]]
    assert layers[0].qubits_used == {0, 1, 2}
    # A control-only overlap keeps the order in the rebuilt circuit as well.
    out = optimize_for_parallelism(circuit(3, ("H", 2), ("X", [0], [2]), ("H", 1)))
    assert [(g.gate_type, g.targets, g.controls) for g in out.gates] == [
        (G.H, [2], None),
        (G.H, [1], None),
        (G.X, [0], [2]),
    ]


@pytest.mark.parametrize(
    "gates, profile, stats",
    [
        ([("H", 0), ("X", 1), ("Y", 2)], [3], {"avg_parallelism": 3.0, "max_parallelism": 3, "efficiency": 3.0}),
        ([("H", 0), ("X", 0), ("Y", 0)], [1, 1, 1], {"avg_parallelism": 1.0, "max_parallelism": 1, "efficiency": 1.0}),
        (
            [("H", 0), ("H", 1), ("CNOT", [0, 1]), ("H", 2)],
            [3, 1],
            {"avg_parallelism": 2.0, "max_parallelism": 3, "efficiency": 2.0},
        ),
    ],
)
def test_profile_and_stats(gates, profile, stats):
    c = circuit(3, *gates)
    assert get_parallelism_profile(c) == profile
    got = ParallelizationAnalyzer(c).get_parallelism_stats()
    assert list(got) == ["total_gates", "depth", "avg_parallelism", "max_parallelism", "efficiency"]
    assert got == {"total_gates": len(gates), "depth": len(profile), **stats}
    assert type(got["avg_parallelism"]) is float


def test_analyzer_goes_through_analyze():
    class OneLayer(ParallelizationAnalyzer):
        def analyze(self):
            gates = list(enumerate(self.circuit.gates))
            return [ParallelLayer(7, gates, {0}, 7)]

    c = circuit(2, ("H", 0), ("H", 0))
    a = OneLayer(c)
    assert a.compute_depth() == 1
    assert a.get_parallelism_stats() == {
        "total_gates": 2,
        "depth": 1,
        "avg_parallelism": 2.0,
        "max_parallelism": 2,
        "efficiency": 2.0,
    }
    assert a.visualize_layers().splitlines()[3:6] == [
        "Layer 7:",
        "  Gate 0: GateType.H on qubits [0]",
        "  Gate 1: GateType.H on qubits [0]",
    ]


@pytest.mark.parametrize("seed", range(6))
def test_random_circuits(seed):
    c = random_circuit(5 + seed % 3, seed, rounds=4, control_rate=0.4)
    layers = find_parallel_layers(c)
    assert len(layers) == compute_circuit_depth(c) == c.depth
    assert sorted(i for l in layers for i, _ in l.gates) == list(range(len(c.gates)))
    level = {}
    for l in layers:
        idx = [i for i, _ in l.gates]
        assert idx == sorted(idx)
        seen = set()
        for i, g in l.gates:
            assert not (qubits(g) & seen)
            seen |= qubits(g)
            level[i] = l.layer_id
        assert seen == l.qubits_used
    for i in range(len(c.gates)):
        for j in range(i):
            if qubits(c.gates[i]) & qubits(c.gates[j]):
                assert level[j] < level[i]
    assert get_parallelism_profile(c) == [len(l.gates) for l in layers]

    out = optimize_for_parallelism(c)
    order = reference_schedule(c)
    assert [(g.gate_type, g.targets, g.controls, g.parameters) for g in out.gates] == [
        (c.gates[i].gate_type, c.gates[i].targets, c.gates[i].controls, c.gates[i].parameters) for i in order
    ]
    assert out.depth == c.depth


def test_optimize_keeps_controls_and_name_and_input():
    c = circuit(3, ("H", 0), ("H", 1), ("CNOT", [0, 1]), ("RX", 2, [1], {"angle": 0.5}, "rot"))
    before = list(c.gates)
    out = optimize_for_parallelism(c)
    assert c.gates == before
    assert [g.targets for g in out.gates] == [[0], [1], [0, 1], [2]]
    rx = out.gates[3]
    assert (rx.controls, rx.name, rx.parameters) == ([1], "rot", {"angle": 0.5})
    nothing_moves = circuit(2, ("H", 0), ("H", 0))
    assert optimize_for_parallelism(nothing_moves) is not nothing_moves


def test_critical_path():
    c = circuit(3, ("H", 1), ("H", 0), ("X", 0), ("X", 1), ("X", [2], [0]))
    assert analyze_critical_path(c) == {
        "critical_qubit": 0,
        "critical_path_length": 3,
        "critical_path_gates": [1, 2, 4],
        "qubit_depths": {1: 2, 0: 3, 2: 1},
    }
    tie = circuit(2, ("H", 1), ("H", 0))
    assert analyze_critical_path(tie)["critical_qubit"] == 1
    twice = circuit(2, ("CCX", [0, 0, 1]))
    assert analyze_critical_path(twice)["critical_path_gates"] == [0, 0]
    assert list(analyze_critical_path(twice)) == [
        "critical_qubit",
        "critical_path_length",
        "critical_path_gates",
        "qubit_depths",
    ]


@pytest.mark.parametrize(
    "gates, table, expected",
    [
        ([("H", 0), ("CNOT", [1, 2])], None, 2.0),
        ([("S", 0)], None, 1.0),
        ([("SWAP", [0, 1]), ("CCX", [0, 1, 2]), ("RZ", 0, None, {"angle": 1.0})], None, 8.5),
        ([("H", 0), ("H", 0), ("CNOT", [0, 1])], {}, 3.0),
        ([("H", 0), ("CNOT", [0, 1])], {"CNOT": 5, "H": 2}, 7.0),
        ([("H", 0), ("X", 1)], {G.X: 3}, 3.0),
    ],
)
def test_estimate_execution_time(gates, table, expected):
    t = estimate_execution_time(circuit(3, *gates), table)
    assert t == expected and type(t) is float


def test_estimate_rejects_non_dicts():
    class D(dict):
        pass

    c = circuit(1, ("H", 0))
    for bad, name in ((D(), "D"), ([], "list"), ("x", "str")):
        with pytest.raises(TypeError, match=rf"Argument 'gate_times' has incorrect type \(expected dict, got {name}\)"):
            estimate_execution_time(c, bad)
    assert estimate_execution_time(circuit=c, gate_times=None) == 1.0


def test_argument_rules_and_foreign_objects():
    with pytest.raises(TypeError, match=r"find_parallel_layers\(\) takes exactly 1 positional argument \(2 given\)"):
        find_parallel_layers(1, 2)
    with pytest.raises(TypeError, match="estimate_execution_time"):
        estimate_execution_time()
    for f in (
        find_parallel_layers,
        compute_circuit_depth,
        optimize_for_parallelism,
        analyze_critical_path,
        get_parallelism_profile,
        estimate_execution_time,
    ):
        with pytest.raises(AttributeError):
            f(object())
    with pytest.raises(AttributeError):
        ParallelizationAnalyzer(None).analyze()


def test_gates_put_in_by_hand():
    """Qubit objects that are not machine ints fall back to Python equality."""
    c = UnifiedCircuit(2)
    c.gates.extend([Gate(G.H, ["a"]), Gate(G.X, [1]), Gate(G.Y, [True]), Gate(G.Z, [2**80]), Gate(G.CCX, [])])
    assert layer_indices(find_parallel_layers(c)) == [[0, 1, 3, 4], [2]]
    assert analyze_critical_path(c)["qubit_depths"] == {"a": 1, 1: 2, 2**80: 1}
    c.gates.append(Gate(G.H, [[0]]))
    with pytest.raises(TypeError):
        find_parallel_layers(c)
    c.gates[-1] = Gate(G.H, [-5])
    assert compute_circuit_depth(c) == 2
    c.gates[0] = Gate(G.H, [0])
    with pytest.raises(ValueError, match="Qubit indices must be in range"):
        optimize_for_parallelism(c)  # the circuit model refuses the index when re-adding
