"""Circuit profiler: per-gate timing, derived averages, bottlenecks,
comparisons and summaries."""

import math
import time

import numpy as np
import pytest

from lumora.core import GateType as G
from lumora.core import UnifiedCircuit
from lumora.profiling import wiretime
from lumora.profiling.wiretime import CircuitProfile, CircuitProfiler, GateProfile


def sample():
    c = UnifiedCircuit(3)
    c.add_gate(G.H, [0])
    c.add_gate(G.CNOT, [0, 1])
    c.add_gate(G.H, [2])
    return c


def test_profile_with_execute_fn():
    c = sample()
    seen = []
    p = CircuitProfiler()
    prof = p.profile_circuit(c, execute_fn=seen.append)
    assert seen == c.gates and p.profiles == [prof]
    assert [g.position for g in prof.gate_profiles] == [0, 1, 2]
    assert all(g.targets is orig.targets for g, orig in zip(prof.gate_profiles, c.gates))
    assert list(prof.gate_counts.items()) == [(G.H, 2), (G.CNOT, 1)]
    assert type(next(iter(prof.gate_counts))) is G
    assert (prof.n_qubits, prof.n_gates, prof.depth) == (3, 3, 2)
    assert prof.total_time >= sum(g.execution_time for g in prof.gate_profiles) >= 0
    assert prof.avg_gate_time == prof.total_time / 3


def test_pause_stands_in_for_execution(monkeypatch):
    pauses = []
    real = time.sleep
    monkeypatch.setattr(time, "sleep", lambda s: (pauses.append(s), real(s)))
    prof = wiretime.profile_circuit(sample())
    assert pauses == [1e-6] * 3
    assert all(g.execution_time > 0 for g in prof.gate_profiles)


def test_failing_execute_fn_leaves_no_profile():
    p = CircuitProfiler()

    def boom(g):
        raise RuntimeError("device")

    with pytest.raises(RuntimeError, match="device"):
        p.profile_circuit(sample(), boom)
    assert p.profiles == []


def hand_built(times=(0.1, 0.3), total=0.5):
    gates = [GateProfile(G.H if i % 2 == 0 else G.X, [i], t, i) for i, t in enumerate(times)]
    return CircuitProfile(2, len(gates), 2, total, gates, {G.H: 1}, avg_gate_time=99.0)


def test_hand_built_profile_and_bottlenecks():
    prof = hand_built()
    assert prof.avg_gate_time == 0.25
    p = CircuitProfiler()
    b = p.get_bottlenecks(prof)
    assert [g.execution_time for g in b] == [0.3, 0.1] and b[0] is prof.gate_profiles[1]
    assert [g.execution_time for g in p.get_bottlenecks(prof, 0.2)] == [0.3]
    assert p.get_bottlenecks(prof, threshold=1) == []
    ties = hand_built((0.2, 0.1, 0.2), total=1.0)
    assert [g.position for g in p.get_bottlenecks(ties, 0.05)] == [0, 2, 1]
    with pytest.raises(TypeError):
        p.get_bottlenecks(prof, "high")
    assert p.get_gate_time_distribution(ties) == {G.H: pytest.approx(0.4), G.X: 0.1}
    assert CircuitProfile(1, 0, 0, 0.0).avg_gate_time == 0.0
    assert CircuitProfile(1, 0, 0, 0.0, avg_gate_time=3.0).avg_gate_time == 3.0


def test_compare_and_summary():
    p = CircuitProfiler()
    a, b = hand_built(total=0.5), hand_built(total=0.25)
    assert p.compare_profiles(a, b) == {
        "time_diff": -0.25,
        "time_ratio": 0.5,
        "gate_count_diff": 0,
        "depth_diff": 0,
        "speedup": 2.0,
    }
    zero = CircuitProfile(1, 0, 0, 0.0)
    assert p.compare_profiles(zero, a)["time_ratio"] == math.inf
    assert p.compare_profiles(a, zero)["speedup"] == math.inf
    s = p.get_summary(a)
    assert list(s) == [
        "n_qubits",
        "n_gates",
        "depth",
        "total_time",
        "avg_gate_time",
        "min_gate_time",
        "max_gate_time",
        "std_gate_time",
        "gate_counts",
        "time_per_qubit",
        "time_per_gate",
    ]
    assert (s["min_gate_time"], s["max_gate_time"]) == (0.1, 0.3)
    assert s["std_gate_time"] == np.std([0.1, 0.3]) and s["gate_counts"] is a.gate_counts
    assert (s["time_per_qubit"], s["time_per_gate"]) == (0.25, 0.25)
    e = p.get_summary(p.profile_circuit(UnifiedCircuit(2)))
    assert (e["n_gates"], e["min_gate_time"], e["max_gate_time"], e["std_gate_time"], e["time_per_gate"]) == (
        0,
        0.0,
        0.0,
        0.0,
        0.0,
    )
    assert e["gate_counts"] == {} and e["avg_gate_time"] == 0.0 and e["total_time"] >= 0


def test_circuit_edited_by_execute_fn_is_read_again():
    c = sample()
    prof = wiretime.profile_circuit(c, lambda g: c.gates.clear() if g.gate_type is G.CNOT else None)
    assert len(prof.gate_profiles) == 2 and prof.n_gates == 0
