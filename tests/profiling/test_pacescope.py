"""Performance analyser: cross-checked with Qiskit on random circuits, plus the
worked cases of the analysis and the advice rules."""

import math
from collections import Counter

import pytest
from support.qiskit_mapping import to_qiskit
from support.random_circuits import random_circuit

from lumora.core import GateType as G
from lumora.core import UnifiedCircuit
from lumora.profiling import pacescope
from lumora.profiling.pacescope import PerformanceAnalyzer, PerformanceMetrics, analyze_performance


def circuit(n, *gates):
    c = UnifiedCircuit(n)
    for kind, targets in gates:
        c.add_gate(kind, targets)
    return c


@pytest.mark.parametrize("n, seed, rate", [(3, 1, 0.0), (5, 2, 0.0), (6, 3, 0.4), (8, 4, 0.4)])
def test_random_circuits_match_qiskit(n, seed, rate):
    c = random_circuit(n, seed, rounds=3, control_rate=rate)
    qc = to_qiskit(c)
    r = analyze_performance(c)
    assert r["depth"] == qc.depth() and r["n_gates"] == len(qc.data)
    counts = r["gate_distribution"]["gate_counts"]
    if rate == 0.0:
        assert {k.value.lower(): v for k, v in counts.items()} == dict(qc.count_ops())
    else:
        # Controls are not read: the kinds are counted as they are.
        assert Counter({k.value: v for k, v in counts.items()}) == Counter(g.gate_type.value for g in c.gates)
        assert sum(qc.count_ops().values()) == sum(counts.values())
    assert list(counts) == list(dict.fromkeys(g.gate_type for g in c.gates))
    assert all(type(k) is G for k in counts)


def test_empty_circuit():
    a = PerformanceAnalyzer()
    r = a.analyze_circuit(UnifiedCircuit(3))
    assert list(r) == [
        "n_qubits",
        "n_gates",
        "depth",
        "gate_distribution",
        "qubit_utilization",
        "parallelism_score",
        "memory_estimate",
        "efficiency",
    ]
    assert r["gate_distribution"] == {
        "gate_counts": {},
        "single_qubit_gates": 0,
        "two_qubit_gates": 0,
        "single_to_two_ratio": math.inf,
        "most_common_gate": None,
        "unique_gate_types": 0,
    }
    assert r["qubit_utilization"] == {
        "qubit_usage": {0: 0, 1: 0, 2: 0},
        "avg_gates_per_qubit": 0.0,
        "max_gates_on_qubit": 0,
        "min_gates_on_qubit": 0,
        "idle_qubits": 3,
        "utilization_uniformity": 0.0,
    }
    assert (r["parallelism_score"], r["memory_estimate"]) == (0.0, 128)
    assert r["efficiency"] == {
        "gates_per_qubit": 0.0,
        "gates_per_depth": 0.0,
        "depth_to_gates_ratio": 0.0,
        "sparsity": 0.0,
    }
    assert a.suggest_optimizations(UnifiedCircuit(3)) == [
        "Low parallelism detected. Consider reordering gates to increase parallel execution.",
        "3 idle qubits detected. Consider reducing circuit width.",
        "Uneven qubit utilization. Some qubits are used much more than others.",
    ]


def test_h_then_cnot():
    c = circuit(2, (G.H, [0]), (G.CNOT, [0, 1]))
    a = PerformanceAnalyzer()
    r = a.analyze_circuit(c)
    d, u = r["gate_distribution"], r["qubit_utilization"]
    assert d["gate_counts"] == {G.H: 1, G.CNOT: 1} and d["gate_counts"]["H"] == 1
    assert (d["single_qubit_gates"], d["two_qubit_gates"], d["single_to_two_ratio"]) == (1, 1, 1.0)
    assert d["most_common_gate"] is G.H
    assert u["qubit_usage"] == {0: 2, 1: 1} and u["avg_gates_per_qubit"] == 1.5
    assert (u["max_gates_on_qubit"], u["min_gates_on_qubit"], u["idle_qubits"]) == (2, 1, 0)
    assert u["utilization_uniformity"] == 0.6666666666666667
    assert (r["depth"], r["parallelism_score"], r["memory_estimate"]) == (2, 0.5, 264)
    assert r["efficiency"] == {
        "gates_per_qubit": 1.0,
        "gates_per_depth": 1.0,
        "depth_to_gates_ratio": 1.0,
        "sparsity": 0.5,
    }
    assert a.suggest_optimizations(c) == [
        "High depth-to-gates ratio. Circuit may benefit from gate commutation optimizations."
    ]


def test_uneven_load_and_wide_gates():
    u = PerformanceAnalyzer()._analyze_qubit_utilization(circuit(4, *[(G.H, [0])] * 4))
    assert u["utilization_uniformity"] == -0.7320508075688772 and u["idle_qubits"] == 3
    ccx = circuit(3, (G.CCX, [0, 1, 2]), (G.CNOT, [0, 1]), (G.CZ, [1, 2]))
    d = PerformanceAnalyzer()._analyze_gate_distribution(ccx)
    assert d["gate_counts"][G.CCX] == 1 and (d["single_qubit_gates"], d["two_qubit_gates"]) == (0, 2)
    assert (
        "High ratio of two-qubit gates. These are typically more expensive to execute."
        in PerformanceAnalyzer().suggest_optimizations(ccx)
    )


def test_compare_circuits():
    three = circuit(1, (G.H, [0]), (G.X, [0]), (G.Z, [0]))
    two = circuit(1, (G.H, [0]), (G.X, [0]))
    r = PerformanceAnalyzer().compare_circuits(three, two)
    assert list(r) == ["circuit1", "circuit2", "differences"]
    assert r["differences"] == {
        "gate_count_diff": -1,
        "depth_diff": -1,
        "memory_diff": -100,
        "parallelism_diff": 0.0,
        "gate_reduction_pct": 33.333333333333336,
        "depth_reduction_pct": 33.333333333333336,
    }
    r0 = PerformanceAnalyzer().compare_circuits(UnifiedCircuit(1), two)["differences"]
    assert (r0["gate_reduction_pct"], r0["depth_reduction_pct"]) == (0.0, 0.0)


def test_memory_is_an_exact_big_int():
    a = PerformanceAnalyzer()
    assert a._estimate_memory(UnifiedCircuit(26)) == 1073741824
    assert "Large memory requirement (1.07 GB). Consider circuit splitting." in a.suggest_optimizations(
        UnifiedCircuit(26)
    )
    assert a._estimate_memory(UnifiedCircuit(70)) == 2**70 * 16


class Raw:
    def __init__(self, n, gates, depth=1):
        self.n_qubits, self.gates, self.depth = n, gates, depth


class RawGate:
    def __init__(self, targets):
        self.gate_type, self.targets = G.X, targets


@pytest.mark.parametrize("target", [3, -1, 1.0, "0"])
def test_target_outside_range_raises_keyerror(target):
    with pytest.raises(KeyError) as e:
        analyze_performance(Raw(3, [RawGate([0]), RawGate([target])]))
    assert e.value.args == (target,)


def test_hostile_sizes():
    with pytest.raises(OverflowError):
        PerformanceAnalyzer()._estimate_memory(Raw(10**12, []))
    with pytest.raises(ValueError):
        PerformanceAnalyzer()._analyze_qubit_utilization(Raw(10**12, []))


def test_steps_are_reached_through_the_instance():
    class Flat(PerformanceAnalyzer):
        def _estimate_parallelism(self, circuit):
            return 0.9

    assert Flat().analyze_circuit(UnifiedCircuit(1))["parallelism_score"] == 0.9
    assert Flat().suggest_optimizations(circuit(1, (G.H, [0])))[0].startswith("High depth")


def test_constructor_and_record():
    a = PerformanceAnalyzer(1)
    assert a.tolerance == 1.0 and type(a.tolerance) is float and a.metrics_history == []
    assert PerformanceAnalyzer().tolerance == 1e-10
    with pytest.raises(TypeError):
        PerformanceAnalyzer("tight")
    m = PerformanceMetrics(1.0, 2, 0.5, 0.5, 0.1)
    assert m == PerformanceMetrics(
        execution_time=1.0, memory_estimate=2, gate_efficiency=0.5, qubit_utilization=0.5, parallelism_score=0.1
    )
    assert pacescope.PerformanceAnalyzer.__module__ == "lumora.profiling.pacescope"
