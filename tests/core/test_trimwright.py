"""The circuit optimiser: strategies, metrics, the attached method and the passes."""

import sys
import types

import numpy as np
import pytest

from lumora.core import Gate, GateType, Parameter, UnifiedCircuit, trimwright
from lumora.core.trimwright import CircuitOptimizer, OptimizationMetrics

G = GateType
STRATEGIES = ["none", "basic", "aggressive", "ionq_native", "depth", "gate_count"]
PASSES = ["_basic_optimization", "_apply_gate_patterns", "_commute_gates", "_parallelize_gates"]


def circuit(n, *gates):
    """gates: (type, targets[, params[, controls]])"""
    c = UnifiedCircuit(n)
    for g in gates:
        t, targets, params, controls = (list(g) + [None, None])[:4]
        c.add_gate(t, targets, controls=controls, parameters=params)
    return c


def kinds(c):
    return [(g.gate_type.value, g.targets) for g in c.gates]


def test_attached_optimize_method():
    f = UnifiedCircuit.optimize
    assert f.__name__ == "optimize_circuit"
    assert f.__qualname__ == "_add_optimize_method.<locals>.optimize_circuit"
    assert f.__annotations__ == {"strategy": "str", "target_backend": "Optional[str]", "return": "'UnifiedCircuit'"}
    assert trimwright._add_optimize_method() is None
    assert UnifiedCircuit.optimize is not f and UnifiedCircuit.optimize.__name__ == "optimize_circuit"


# ------------------------------------------------------------------ metrics record


def test_metrics_record():
    m = OptimizationMetrics(10, 7, 5, 4, 3, 0)
    assert repr(m) == (
        "OptimizationMetrics(\n  Gates: 10 → 7 (30.0% reduction)\n  Depth: 5 → 4 (20.0% reduction)\n"
        "  Changes: -3 gates, +0 gates\n)"
    )
    grown = OptimizationMetrics(2, 3, 1, 2, 0, 1)
    assert (grown.gate_reduction_percent, grown.depth_reduction_percent) == (-50.0, -100.0)
    assert OptimizationMetrics(3, 2, 0, 0, 1, 0).gate_reduction_percent == pytest.approx(100 / 3)
    zero = OptimizationMetrics(0.0, 0, 0, 0, 0, 0)
    assert zero.gate_reduction_percent == 0.0 and isinstance(zero.depth_reduction_percent, float)
    assert m == OptimizationMetrics(10, 7, 5, 4, 3, 0)
    with pytest.raises(TypeError):
        hash(m)
    with pytest.raises(AttributeError):
        m.gate_reduction_percent = 1.0
    with pytest.raises(TypeError):
        OptimizationMetrics(1, 2, 3)


# ------------------------------------------------------------------ optimiser frame


def test_constructor_arguments():
    o = CircuitOptimizer()
    assert (o.strategy, o.target_backend, o.metrics, o.get_metrics()) == ("auto", None, None, None)
    assert CircuitOptimizer("Basic").strategy == "Basic"

    class S(str):
        pass

    for bad in (dict(strategy=None), dict(strategy=S("basic")), dict(target_backend=3)):
        with pytest.raises(TypeError):
            CircuitOptimizer(**bad)
    with pytest.raises(TypeError) as e:
        CircuitOptimizer(None)
    assert str(e.value) == "Argument 'strategy' has incorrect type (expected str, got NoneType)"
    with pytest.raises(TypeError):
        trimwright.optimize(UnifiedCircuit(1), strategy=1)
    with pytest.raises(TypeError):
        UnifiedCircuit(1).optimize(target_backend=b"ionq")


@pytest.mark.parametrize(
    "target, expected",
    [
        (None, "basic"),
        ("qsim", "basic"),
        ("", "basic"),
        ("IONQ", "ionq_native"),
        ("ionq_simulator", "ionq_native"),
        ("Simulator", "aggressive"),
        ("local", "aggressive"),
    ],
)
def test_auto_select_strategy(target, expected):
    assert CircuitOptimizer(target_backend=target)._auto_select_strategy() == expected


def test_unknown_strategy_keeps_previous_metrics():
    c = circuit(2, ("H", 0))
    o = CircuitOptimizer("basic")
    o.optimize(c)
    before = o.metrics
    for name in ("Basic", " basic", "fast"):
        o.strategy = name
        with pytest.raises(ValueError) as e:
            o.optimize(c)
        assert str(e.value) == "Unknown optimization strategy: " + name
    assert o.metrics is before


def test_none_strategy_copies_and_counts():
    c = circuit(3, ("H", 0), ("CNOT", [0, 1]), ("X", 2), ("RZ", 1, {"angle": 0.3}))
    o = CircuitOptimizer("none")
    r = o.optimize(c)
    assert r is not c and r.gates is not c.gates and r.to_dict() == c.to_dict()
    m = o.get_metrics()
    assert (m.original_gate_count, m.optimized_gate_count, m.gates_removed, m.gates_added) == (4, 4, 0, 0)
    assert m.original_depth == m.optimized_depth == c.depth
    assert (m.gate_reduction_percent, m.depth_reduction_percent) == (0.0, 0.0)


def test_empty_circuit_metrics():
    o = CircuitOptimizer("basic")
    r = o.optimize(UnifiedCircuit(2))
    assert r.n_qubits == 2 and r.gates == []
    m = o.metrics
    assert (m.original_gate_count, m.optimized_gate_count, m.original_depth, m.optimized_depth) == (0, 0, 0, 0)
    assert (m.gate_reduction_percent, m.depth_reduction_percent) == (0.0, 0.0)


def test_module_function_and_attached_method():
    c = circuit(2, ("H", 0), ("H", 0), ("X", 1))
    result, metrics = trimwright.optimize(c, "basic")
    assert kinds(result) == [("X", [1])]
    assert (metrics.original_gate_count, metrics.optimized_gate_count, metrics.gates_removed) == (3, 1, 2)

    o = CircuitOptimizer("basic")
    o.optimize(c)
    # The second element is the very record of the optimiser the function built.
    r, m = trimwright.optimize(c, strategy="none", target_backend=None)
    assert isinstance(m, OptimizationMetrics) and m.optimized_gate_count == 3 and m is not o.metrics

    fresh = UnifiedCircuit(2)
    copy = fresh.optimize("none")
    assert copy is not fresh and copy.to_dict() == fresh.to_dict()
    assert not hasattr(copy, "metrics")
    assert kinds(c.optimize()) == [("X", [1])]  # auto without a backend is basic


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_strategies_leave_input_alone_and_keep_metadata(strategy):
    c = circuit(3, ("H", 1), ("CNOT", [0, 1]), ("H", 1), ("RZ", 0, {"angle": "theta"}), ("X", 2), ("X", 2))
    c._metadata["noise"] = {"p": [0.1]}
    before = list(c.gates)
    snapshot = c.to_dict()
    r = CircuitOptimizer(strategy).optimize(c)
    assert c.gates == before and all(a is b for a, b in zip(c.gates, before)) and c.to_dict() == snapshot
    assert r.n_qubits == 3 and r.parameters == c.parameters and r.parameters is not c.parameters
    assert r._metadata == {"noise": {"p": [0.1]}}
    assert r._metadata is not c._metadata and r._metadata["noise"] is not c._metadata["noise"]


def test_pipelines():
    # H(1) CNOT(0,1) H(1) becomes CZ only in the aggressive pipelines; X X cancels in all.
    c = circuit(2, ("H", 1), ("CNOT", [0, 1]), ("H", 1), ("X", 0), ("X", 0))
    assert kinds(c.optimize("basic")) == [("H", [1]), ("CNOT", [0, 1]), ("H", [1])]
    for s in ("aggressive", "depth", "gate_count"):
        assert kinds(c.optimize(s)) == [("CZ", [0, 1])]


def test_aggressive_ends_with_a_fresh_basic_optimiser():
    # The commutation sweep brings X(0) ... X(0) together; the final basic pass cancels them.
    c = circuit(2, ("X", 0), ("H", 1), ("X", 0))
    o = CircuitOptimizer("aggressive")
    r = o.optimize(c)
    assert kinds(r) == [("H", [1])]
    assert o.metrics.original_gate_count == 3 and o.metrics.optimized_gate_count == 1


def test_subclass_passes_are_used():
    calls = []

    class Logged(CircuitOptimizer):
        def _gates_cancel(self, gate1, gate2):
            calls.append("cancel")
            return False

        def _can_commute(self, gate1, gate2):
            calls.append("commute")
            return False

    c = circuit(1, ("H", 0), ("H", 0))
    assert len(Logged("basic").optimize(c).gates) == 2
    assert len(Logged()._commute_gates(c).gates) == 2
    assert calls == ["cancel", "commute"]


# ------------------------------------------------------------------ IonQ-native pass


def test_ionq_native_pass_calls_converter(monkeypatch):
    c = circuit(2, ("H", 0), ("H", 0), ("RX", 1, {"angle": 0.5}), ("CNOT", [0, 1]))
    o = CircuitOptimizer()
    assert kinds(o._ionq_native_optimization(c)) == kinds(o._basic_optimization(c))

    seen = []
    fake = types.ModuleType("lumora.core.circuit_converters")

    class IonQNativeConverter:
        @staticmethod
        def to_ionq_native(circuit, optimize=False):
            seen.append((circuit, optimize))
            return {"qubits": 2, "circuit": []}

    fake.IonQNativeConverter = IonQNativeConverter
    monkeypatch.setitem(sys.modules, "lumora.core.circuit_converters", fake)
    r = CircuitOptimizer(target_backend="ionq_qpu").optimize(c)
    assert seen == [(r, True)]

    del fake.IonQNativeConverter
    o = CircuitOptimizer("ionq_native")
    with pytest.raises(ImportError):
        o.optimize(c)
    assert o.metrics is None


# ------------------------------------------------------------------ passes


@pytest.mark.parametrize("name", PASSES)
def test_pass_on_empty_circuit(name):
    c = UnifiedCircuit(3)
    c.parameters["a"] = Parameter("a", None, True)
    r = getattr(CircuitOptimizer(), name)(c)
    assert r.n_qubits == 3 and r.gates == [] and r.parameters == c.parameters
    assert r.parameters is not c.parameters and r.parameters["a"] is c.parameters["a"]


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([("H", 0), ("H", 0)], []),
        ([("H", 0), ("H", 1)], [("H", [0]), ("H", [1])]),
        ([("H", 0), ("H", 0), ("H", 0)], [("H", [0])]),
        ([("X", 0), ("H", 0), ("H", 0), ("X", 0)], [("X", [0]), ("X", [0])]),
        ([("CNOT", [0, 1]), ("CNOT", [0, 1])], []),
        ([("CNOT", [0, 1]), ("CNOT", [1, 0])], [("CNOT", [0, 1]), ("CNOT", [1, 0])]),
        ([("SWAP", [0, 1]), ("SWAP", [1, 0])], [("SWAP", [0, 1]), ("SWAP", [1, 0])]),
        ([("S", 0), ("S", 0), ("T", 1), ("T", 1)], [("S", [0]), ("S", [0]), ("T", [1]), ("T", [1])]),
        ([("CZ", [0, 1]), ("CZ", [0, 1])], [("CZ", [0, 1]), ("CZ", [0, 1])]),
    ],
)
def test_basic_cancellation(gates, expected):
    assert kinds(CircuitOptimizer()._basic_optimization(circuit(2, *gates))) == expected


def test_basic_keeps_unrewritten_gates_and_merges_rotations():
    c = circuit(2, ("RZ", 0, {"angle": 0.1}), ("RZ", 0, {"angle": 0.2}), ("RZ", 0, {"angle": 0.4}), ("X", 1))
    r = CircuitOptimizer()._basic_optimization(c)
    assert [g.parameters["angle"] for g in r.gates[:2]] == [pytest.approx(0.3), 0.4]
    assert r.gates[1] is c.gates[2] and r.gates[2] is c.gates[3]
    assert r.gates[0].targets is c.gates[0].targets


@pytest.mark.parametrize(
    "g1, g2, angle",
    [
        (("RX", 0, {"angle": 0.5}), ("RX", 0, {"angle": -0.5}), 0.0),
        (("RY", 0, {"angle": 1}), ("RY", 0, {"angle": 2}), 3),
        (("RZ", 0, {"angle": True}), ("RZ", 0, {"angle": 2.5}), 3.5),
        (("RZ", 0, {"angle": 0.1}), ("RZ", 1, {"angle": 0.2}), None),
        (("RX", 0, {"angle": 0.5}), ("RX", 0, {"angle": "theta"}), None),
        (("RX", 0, {"angle": 0.5}), ("RY", 0, {"angle": 0.5}), None),
        (("RX", 0, {}), ("RX", 0, {}), None),
        (("RX", 0), ("RX", 0, {"angle": 0.5}), None),
        (("GPI", 0, {"angle": 0.5}), ("GPI", 0, {"angle": 0.5}), None),
    ],
)
def test_try_merge_rotations(g1, g2, angle):
    c = circuit(2, g1, g2)
    merged = CircuitOptimizer()._try_merge_rotations(*c.gates)
    if angle is None:
        assert merged is None
        assert kinds(CircuitOptimizer()._basic_optimization(c)) == kinds(c)
    else:
        assert isinstance(merged, Gate) and merged.parameters["angle"] == angle
        assert type(merged.parameters["angle"]) is type(angle)


def test_merged_rotation_keeps_other_keys_name_and_controls():
    g1 = Gate(G.RX, [0], controls=[2], parameters={"angle": 0.25, "label": "a"}, name="first")
    g2 = Gate(G.RX, [0], controls=[2], parameters={"angle": 0.5, "label": "b"}, name="second")
    merged = CircuitOptimizer()._try_merge_rotations(g1, g2)
    assert merged.parameters == {"angle": 0.75, "label": "a"} and list(merged.parameters) == ["angle", "label"]
    assert (merged.name, merged.controls, merged.gate_type) == ("first", [2], G.RX)
    assert g1.parameters == {"angle": 0.25, "label": "a"}


@pytest.mark.parametrize(
    "c1, c2, paired",
    [
        (None, None, True),
        (None, [], True),
        ([], None, True),
        ([1], [1], True),
        ([1], None, False),
        (None, [1], False),
        ([1], [2], False),
        ([1, 2], [2, 1], False),
    ],
)
def test_pairs_need_equal_controls(c1, c2, paired):
    o = CircuitOptimizer()
    assert o._gates_cancel(Gate(G.X, [0], controls=c1), Gate(G.X, [0], controls=c2)) is paired
    merged = o._try_merge_rotations(Gate(G.RZ, [0], c1, {"angle": 0.1}), Gate(G.RZ, [0], c2, {"angle": 0.2}))
    assert (merged is not None) is paired
    # A controlled X followed by a plain X is a different circuit from nothing at all.
    c = circuit(3, ("X", 0, None, c1), ("X", 0, None, c2))
    assert len(o._basic_optimization(c).gates) == (0 if paired else 2)


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([("H", 1), ("CNOT", [0, 1]), ("H", 1)], [("CZ", [0, 1])]),
        ([("H", 0), ("CNOT", [0, 1]), ("H", 0)], [("H", [0]), ("CNOT", [0, 1]), ("H", [0])]),
        ([("H", 1), ("CNOT", [0, 1]), ("H", 0)], [("H", [1]), ("CNOT", [0, 1]), ("H", [0])]),
        ([("H", 1), ("CNOT", [0, 1]), ("X", 0), ("H", 1)], [("H", [1]), ("CNOT", [0, 1]), ("X", [0]), ("H", [1])]),
        ([("X", 0), ("H", 2), ("CNOT", [1, 2]), ("H", 2), ("H", 2)], [("X", [0]), ("CZ", [1, 2]), ("H", [2])]),
    ],
)
def test_gate_patterns(gates, expected):
    c = circuit(3, *gates)
    r = CircuitOptimizer()._apply_gate_patterns(c)
    assert kinds(r) == expected
    for g in r.gates:
        if g.gate_type != G.CZ:
            assert any(g is s for s in c.gates)


def test_gate_pattern_edge_cases():
    o = CircuitOptimizer()
    cz = o._apply_gate_patterns(circuit(2, ("H", 1), ("CNOT", [0, 1]), ("H", 1))).gates[0]
    assert cz.targets == [0, 1] and cz.controls is None and cz.parameters is None
    # Any control on the three gates blocks the rewrite.
    for controlled in range(3):
        gates = [("H", 1), ("CNOT", [0, 1]), ("H", 1)]
        gates[controlled] = gates[controlled] + (None, [2])
        assert len(o._apply_gate_patterns(circuit(3, *gates)).gates) == 3
    # A CNOT whose targets list was shortened is left alone; an index outside the
    # circuit raises add_gate's error.
    c = circuit(2, ("H", 1), ("CNOT", [0, 1]), ("H", 1))
    c.gates[1].targets.pop()
    assert len(o._apply_gate_patterns(c).gates) == 3
    bad = UnifiedCircuit(2)
    bad.gates += [Gate(G.H, [5]), Gate(G.CNOT, [0, 5]), Gate(G.H, [5])]
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
        o._apply_gate_patterns(bad)


@pytest.mark.parametrize(
    "g1, g2, commute",
    [
        (Gate(G.H, [0]), Gate(G.X, [1]), True),
        (Gate(G.RZ, [0], parameters={"angle": 1.0}), Gate(G.S, [0]), True),
        (Gate(G.Z, [0]), Gate(G.T, [0]), True),
        (Gate(G.X, [0]), Gate(G.Z, [0]), False),
        (Gate(G.CNOT, [0, 1]), Gate(G.RZ, [1], parameters={"angle": 1.0}), False),
        (Gate(G.CZ, [0, 1]), Gate(G.CZ, [0, 1]), False),
        (Gate(G.X, [0], controls=[1]), Gate(G.Y, [1]), False),
        (Gate(G.X, [0], controls=[]), Gate(G.Y, [1]), True),
        (Gate(G.Z, [0], controls=[1]), Gate(G.RZ, [1], controls=[0]), True),
        (Gate(G.Z, [0.0]), Gate(G.Z, [0]), True),
        (Gate(G.H, ["a"]), Gate(G.H, ["b"]), True),
        (Gate(G.H, ["a"]), Gate(G.CZ, [0, "a"]), False),
    ],
)
def test_can_commute(g1, g2, commute):
    o = CircuitOptimizer()
    assert o._can_commute(g1, g2) is commute and o._can_commute(g2, g1) is commute


def test_commute_gates_sweeps():
    o = CircuitOptimizer()
    c = circuit(1, ("X", 0), ("Z", 0), ("Y", 0))
    r = o._commute_gates(c)
    assert [g is s for g, s in zip(r.gates, c.gates)] == [True] * 3

    # Commuting neighbours exchange on every sweep; the pass still ends, and the
    # result holds every input gate once.
    rng = np.random.default_rng(3)
    names = ["H", "X", "Z", "S", "T", "RZ"]
    c = UnifiedCircuit(4)
    for _ in range(200):
        name = names[rng.integers(len(names))]
        c.add_gate(name, int(rng.integers(4)), parameters={"angle": 0.1} if name == "RZ" else None)
    c.add_gate("CNOT", [0, 1])
    r = o._commute_gates(c)
    assert sorted(map(id, r.gates)) == sorted(map(id, c.gates))
    # One sweep carries a gate that commutes with everything after it to the end.
    c = circuit(3, ("X", 0), ("H", 1), ("H", 2), ("Z", 0))
    assert kinds(o._commute_gates(c)) != kinds(c)


def test_commuted_circuit_keeps_its_unitary():
    pytest.importorskip("cirq")
    import cirq

    rng = np.random.default_rng(7)
    c = UnifiedCircuit(3)
    for _ in range(60):
        kind = ["H", "X", "Z", "S", "T", "RZ", "RX", "CNOT", "CZ"][rng.integers(9)]
        q = [int(x) for x in rng.permutation(3)[:2]]
        if kind in ("CNOT", "CZ"):
            c.add_gate(kind, q)
        else:
            c.add_gate(kind, q[0], parameters={"angle": float(rng.normal())} if kind.startswith("R") else None)
    order = cirq.LineQubit.range(3)
    u = c.to_cirq().unitary(qubit_order=order)
    for strategy in ("basic", "aggressive", "depth"):
        r = c.optimize(strategy)
        np.testing.assert_allclose(r.to_cirq().unitary(qubit_order=order), u, atol=1e-9)


def test_parallelize_gates_copies_the_list():
    c = circuit(2, ("H", 0), ("X", 1))
    r = CircuitOptimizer()._parallelize_gates(c)
    assert r.gates is not c.gates and all(a is b for a, b in zip(r.gates, c.gates)) and len(r.gates) == 2


def test_pass_errors_propagate():
    c = UnifiedCircuit(2)
    c.gates.append(Gate(G.RX, [0], parameters={"angle": 0.1}))
    c.gates.append(Gate(G.RX, [0], parameters={"angle": 0.2}))
    c.gates[1].targets = c.gates[0].targets = [0, 1]  # now invalid for a new RX
    o = CircuitOptimizer("basic")
    with pytest.raises(ValueError, match="GateType.RX requires exactly 1 target qubit"):
        o.optimize(c)
    assert o.metrics is None
