"""Optimisation profiler: reductions, verification, timing, the engine-backed
functional check of strategy comparisons, statistics, benchmarks and the report."""

import time

import numpy as np
import pytest
from support.random_circuits import random_circuit

from lumora.core import CircuitOptimizer, Parameter, UnifiedCircuit
from lumora.core import GateType as G
from lumora.profiling import clockmark
from lumora.profiling.clockmark import OptimizationProfiler, OptimizationResult, profile_optimization

STRATEGIES = ["none", "basic", "aggressive", "ionq_native", "depth", "gate_count"]


def line(n, kinds=(G.H,)):
    c = UnifiedCircuit(1)
    for i in range(n):
        c.add_gate(kinds[i % len(kinds)], [0])
    return c


def test_record_and_reductions():
    r = profile_optimization(line(4), line(6))
    assert isinstance(r, OptimizationResult)
    assert (r.gate_reduction, r.gate_reduction_pct, r.depth_reduction, r.depth_reduction_pct) == (-2, -50.0, -2, -50.0)
    assert profile_optimization(line(7), line(4)).gate_reduction_pct == 42.857142857142854
    empty = profile_optimization(line(0), line(3))
    assert (empty.gate_reduction, empty.gate_reduction_pct, empty.depth_reduction_pct) == (-3, 0.0, 0.0)
    assert r == OptimizationProfiler().profile_optimization(line(4), line(6))
    with pytest.raises(TypeError):
        hash(r)
    assert repr(r).startswith("OptimizationResult(original_gates=4, optimized_gates=6, original_depth=4,")


def test_report_layout():
    p = OptimizationProfiler()
    r = p.profile_optimization(line(7), line(4), verify_fn=lambda a, b: False)
    assert p.generate_report(r) == "\n".join(
        [
            "=" * 60,
            "OPTIMIZATION PROFILE REPORT",
            "=" * 60,
            "Original Gates: 7",
            "Optimized Gates: 4",
            "Gate Reduction: 3 (42.86%)",
            "",
            "Original Depth: 7",
            "Optimized Depth: 4",
            "Depth Reduction: 3 (42.86%)",
            "",
            "Optimization Time: 0.000000 seconds",
            "Preserves Functionality: \u2717 No",
            "=" * 60,
        ]
    )
    grown = p.profile_optimization(line(4), line(6))
    assert "Gate Reduction: -2 (-50.00%)" in p.generate_report(grown)
    assert p.generate_report(grown).splitlines()[12] == "Preserves Functionality: \u2713 Yes"


def test_verifier_outcomes():
    p = OptimizationProfiler()

    def boom(a, b):
        raise ValueError("nope")

    assert p.profile_optimization(line(2), line(1), boom).preserves_functionality is False
    seen = []
    assert (
        p.profile_optimization(line(2), line(1), lambda a, b: seen.append((a, b)) or "yes").preserves_functionality
        == "yes"
    )
    assert len(seen) == 1 and seen[0][0].gates and len(seen[0][1].gates) == 1

    def interrupt(a, b):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        p.profile_optimization(line(2), line(1), interrupt)
    assert len(p.results) == 2


def test_timing(monkeypatch):
    ticks = iter([1.0, 3.5])
    p = OptimizationProfiler()

    def fn(c):
        return line(1)

    monkeypatch.setattr(time, "perf_counter", lambda: next(ticks))
    r = p.profile_optimization_with_timing(line(3), fn)
    monkeypatch.undo()
    assert r.optimization_time == 2.5 and p.results == [r] and p.results[0] is r

    def failing(c):
        raise RuntimeError("pass failed")

    with pytest.raises(RuntimeError):
        p.profile_optimization_with_timing(line(3), failing)
    assert len(p.results) == 1


def test_trimwright_strategies_compared_for_real():
    c = random_circuit(4, seed=7, rounds=2, control_rate=0.0)
    c.add_gate(G.H, [0])
    c.add_gate(G.H, [0])  # something for the passes to remove
    opts = {s: CircuitOptimizer(strategy=s).optimize(c) for s in STRATEGIES}
    p = OptimizationProfiler()
    out = p.compare_optimizations(c, opts)
    assert list(out) == STRATEGIES + ["best_gate_reduction", "best_depth_reduction"]
    for s in STRATEGIES:
        e = out[s]
        assert list(e) == [
            "gate_reduction",
            "gate_reduction_pct",
            "depth_reduction",
            "depth_reduction_pct",
            "final_gates",
            "final_depth",
            "preserves_functionality",
        ]
        assert e["final_gates"] == len(opts[s].gates) and e["final_depth"] == opts[s].depth
        assert e["preserves_functionality"] is True, s
    best = max(STRATEGIES, key=lambda s: out[s]["gate_reduction_pct"])
    assert out[best]["gate_reduction_pct"] == out[out["best_gate_reduction"]]["gate_reduction_pct"]
    bench = p.benchmark_optimization([c, random_circuit(3, seed=8)], CircuitOptimizer("basic").optimize)
    assert bench["n_circuits"] == 2 and bench["success_rate"] == 1.0 and len(p.results) == 8
    assert bench["total_time"] == sum(r.optimization_time for r in bench["results"]) > 0
    assert bench["results"][0] is p.results[6]


def broken(c):
    """The circuit without its last gate."""
    out = UnifiedCircuit(c.n_qubits)
    for g in c.gates[:-1]:
        out.add_gate(g.gate_type, g.targets, controls=g.controls, parameters=g.parameters)
    return out


@pytest.mark.parametrize("n", [3, 14])
def test_functional_check_on_the_engine(n):
    c = random_circuit(n, seed=n, rounds=1, control_rate=0.3)
    c.add_gate(G.T, [1])
    # Z X = -X Z: equal up to a global phase.
    zx, xz = UnifiedCircuit(n), UnifiedCircuit(n)
    zx.add_gate(G.Z, [0])
    zx.add_gate(G.X, [0])
    xz.add_gate(G.X, [0])
    xz.add_gate(G.Z, [0])
    out = OptimizationProfiler().compare_optimizations(c, {"broken": broken(c), "same": c})
    assert out["broken"]["preserves_functionality"] is False
    assert out["same"]["preserves_functionality"] is True
    # The bigger reduction breaks the circuit, so it is not the best.
    assert out["broken"]["gate_reduction_pct"] > out["same"]["gate_reduction_pct"]
    assert out["best_gate_reduction"] == out["best_depth_reduction"] == "same"
    assert OptimizationProfiler().compare_optimizations(zx, {"p": xz})["p"]["preserves_functionality"] is True


def test_unverifiable_and_mismatched_circuits():
    c = UnifiedCircuit(2)
    c.add_gate(G.RX, [0], parameters={"angle": Parameter("theta")})
    other = UnifiedCircuit(2)
    wide = UnifiedCircuit(3)
    p = OptimizationProfiler()
    out = p.compare_optimizations(c, {"unbound": other, "wide": wide})
    assert out["unbound"]["preserves_functionality"] is True
    assert out["wide"]["preserves_functionality"] is False
    assert p.results[1].preserves_functionality is False
    assert p.get_statistics()["failed_optimizations"] == 1
    big = UnifiedCircuit(30)
    assert p.compare_optimizations(big, {"x": UnifiedCircuit(30)})["x"]["preserves_functionality"] is True


def test_comparison_edges():
    p = OptimizationProfiler()
    assert p.compare_optimizations(line(2), {}) == {}
    tie = p.compare_optimizations(line(2, (G.H,)), {"a": line(2), "b": line(2)})
    assert tie["best_gate_reduction"] == "a"
    for reserved in ("best_gate_reduction", "best_depth_reduction"):
        with pytest.raises(ValueError, match=reserved):
            p.compare_optimizations(line(2), {"ok": line(2), reserved: line(2)})
    assert len(p.results) == 2

    class D(dict):
        pass

    for bad in (D(a=line(1)), None, [("a", line(1))]):
        with pytest.raises(TypeError, match="Argument 'optimizations' has incorrect type"):
            p.compare_optimizations(line(1), bad)


def test_statistics():
    p = OptimizationProfiler()
    assert p.get_statistics() == {}
    p.compare_optimizations(line(4), {"a": line(4), "b": line(4)})
    s = p.get_statistics()
    assert list(s) == [
        "n_optimizations",
        "avg_gate_reduction_pct",
        "avg_depth_reduction_pct",
        "avg_optimization_time",
        "max_gate_reduction_pct",
        "max_depth_reduction_pct",
        "min_optimization_time",
        "max_optimization_time",
        "successful_optimizations",
        "failed_optimizations",
    ]
    assert (
        s["n_optimizations"],
        s["min_optimization_time"],
        s["max_optimization_time"],
        s["successful_optimizations"],
        s["failed_optimizations"],
    ) == (2, 0.0, 0.0, 2, 0)
    p.profile_optimization(line(4), line(2), lambda a, b: False)
    s = p.get_statistics()
    assert s["avg_gate_reduction_pct"] == pytest.approx(50 / 3) and s["max_gate_reduction_pct"] == 50.0
    assert s["failed_optimizations"] == 1


def test_benchmark_edges():
    p = OptimizationProfiler()
    with pytest.warns(RuntimeWarning):
        b = p.benchmark_optimization([], lambda c: c)
    assert np.isnan(b["avg_time"]) and b["total_time"] == 0 and type(b["total_time"]) is int
    assert b["success_rate"] == 0.0 and b["results"] == [] and b["n_circuits"] == 0
    with pytest.raises(TypeError, match="Argument 'circuits' has incorrect type"):
        p.benchmark_optimization((line(1),), lambda c: c)
    calls = []

    def fn(c):
        calls.append(c)
        if len(calls) == 2:
            raise RuntimeError("stop")
        return c

    with pytest.raises(RuntimeError):
        p.benchmark_optimization([line(1), line(2), line(3)], fn)
    assert len(p.results) == 1


def test_module_function_keeps_no_history():
    r = clockmark.profile_optimization(line(3), line(2))
    assert r == OptimizationProfiler().profile_optimization(line(3), line(2))
