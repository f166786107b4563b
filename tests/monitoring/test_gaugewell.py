import dataclasses
import datetime as dt
import json
import logging
import math
import os
import subprocess
import sys
from collections import defaultdict, deque

import numpy as np
import pytest

from lumora.monitoring import gaugewell as gw
from lumora.monitoring.gaugewell import (
    BackendMetrics,
    CostMetrics,
    ExecutionMetrics,
    MetricsSummary,
    PerformanceMonitor,
    create_gaugewell,
)

T0 = dt.datetime(2026, 3, 1, 8, 0, 0)
LOGGER = "lumora.monitoring.gaugewell"


class Clock:
    """Stands in for datetime inside the module; tests move the time."""

    def __init__(self, t=T0):
        self.t = t

    def now(self):
        return self.t

    def advance(self, seconds):
        self.t += dt.timedelta(seconds=seconds)


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(gw, "datetime", c)
    return c


def record(mon, name="sim", t=0.5, **kw):
    kw.setdefault("shots", 1000)
    mon.record_execution(name, kw.pop("qubits", 4), kw.pop("gates", 10), kw.pop("depth", 3), kw.pop("shots"), t, **kw)


# ---------------------------------------------------------------- records


def test_records_are_dataclasses_with_fresh_containers():
    for cls in (ExecutionMetrics, BackendMetrics, CostMetrics, MetricsSummary):
        assert dataclasses.is_dataclass(cls)
    a, b = ExecutionMetrics("x", 1, 2, 3, 4, 0.5), ExecutionMetrics("x", 1, 2, 3, 4, 0.5)
    a.metadata["k"] = 1
    assert b.metadata == {} and isinstance(a.timestamp, dt.datetime)
    c, d = CostMetrics("x"), CostMetrics("x")
    assert type(c.cost_by_circuit_size) is defaultdict and c.cost_by_circuit_size.default_factory is float
    c.cost_by_shots[5] += 1.0
    c.cost_over_time.append(1)
    assert d.cost_by_shots == {} and d.cost_over_time == []
    bm = BackendMetrics("x")
    assert bm.min_execution_time == math.inf and bm.success_rate == 1.0 and bm.first_execution is None


def test_execution_to_dict_deep_copies_and_iso():
    rec = ExecutionMetrics("x", 1, 2, 3, 4, 0.5, timestamp=T0, metadata={"n": {"a": 1}})
    d = rec.to_dict()
    assert list(d) == [f.name for f in dataclasses.fields(ExecutionMetrics)]
    assert d["timestamp"] == "2026-03-01T08:00:00"
    d["metadata"]["n"]["a"] = 2
    assert rec.metadata == {"n": {"a": 1}}
    rec.timestamp = T0.replace(microsecond=5)
    assert rec.to_dict()["timestamp"] == "2026-03-01T08:00:00.000005"
    rec.timestamp = "later"
    with pytest.raises(AttributeError):
        rec.to_dict()


def test_backend_update_rules():
    bm = BackendMetrics("b")
    m1 = ExecutionMetrics("b", 1, 1, 1, 10, 0.5, queue_time=1.0, cost=0.2, success=False, timestamp=T0)
    bm.update(m1)
    assert (bm.min_execution_time, bm.max_execution_time, bm.avg_execution_time) == (0.5, 0.5, 0.5)
    assert bm.first_execution == bm.last_execution == T0
    assert bm.throughput == 0.0 and bm.success_rate == 0.0 and bm.failed_executions == 1
    bm.update(ExecutionMetrics("b", 1, 1, 1, 10, 1.5, timestamp=T0 + dt.timedelta(seconds=2)))
    assert bm.throughput == 1.0 and bm.success_rate == 0.5 and bm.total_shots == 20
    assert bm.avg_queue_time == 0.5 and bm.avg_cost_per_execution == pytest.approx(0.1)
    bm.update(ExecutionMetrics("b", 1, 1, 1, 10, 1.0, timestamp=T0 - dt.timedelta(seconds=5)))
    assert bm.last_execution == T0 - dt.timedelta(seconds=5) and bm.throughput == 1.0
    neg = BackendMetrics("n")
    neg.update(ExecutionMetrics("n", 1, 1, 1, 1, -1.0, timestamp=T0))
    assert neg.max_execution_time == 0.0 and neg.min_execution_time == -1.0


def test_add_cost_and_conversions():
    cm = CostMetrics("c")
    cm.add_cost(0.25, 4, 1000, T0)
    cm.add_cost(cost=0.25, qubits=4.9, shots=1000, timestamp=T0)
    assert cm.total_cost == 0.5 and cm.cost_by_circuit_size == {4: 0.5} and cm.cost_by_shots == {1000: 0.5}
    assert cm.cost_over_time == [(T0, 0.25), (T0, 0.25)]
    with pytest.raises(TypeError, match="Argument 'qubits' has incorrect type"):
        cm.add_cost(0.1, "4", 1, T0)
    with pytest.raises(TypeError):
        cm.add_cost("0.1", 4, 1, T0)
    assert cm.total_cost == 0.5


def test_summary_to_dict_empty_and_never_updated():
    s = MetricsSummary(0, 0, 0, 0, 0.0, 0, 0.0, 0.0, 0.0, {"b": BackendMetrics("b")}, T0, T0)
    d = s.to_dict()
    assert list(d) == [
        "total_backends",
        "total_executions",
        "total_successful",
        "total_failed",
        "total_cost",
        "total_shots",
        "overall_success_rate",
        "avg_execution_time",
        "total_execution_time",
        "start_time",
        "end_time",
        "backends",
    ]
    b = d["backends"]["b"]
    assert list(b) == [f.name for f in dataclasses.fields(BackendMetrics)]
    assert b["first_execution"] is None and b["min_execution_time"] == math.inf


# ---------------------------------------------------------------- monitor


def test_detailed_logging_and_init_log(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    mon = create_gaugewell(history_size=5, enable_detailed_logging=1)
    record(mon, cost=0.01)
    mon.enable_detailed_logging = False
    record(mon, cost=0.01)
    assert [r.getMessage() for r in caplog.records] == [
        "PerformanceMonitor initialized (history_size=5)",
        "[SUCCESS] sim - qubits=4, gates=10, shots=1000, time=0.500s, cost=$0.0100",
    ]
    assert all(r.levelno == logging.INFO and r.name == LOGGER for r in caplog.records)


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"circuit_qubits": "4"}, TypeError, "Argument 'circuit_qubits'"),
        ({"error_message": None}, TypeError, "Argument 'error_message'"),
        ({"backend_name": None}, TypeError, "Argument 'backend_name'"),
        ({"metadata": [1]}, TypeError, "Argument 'metadata'"),
        ({"execution_time": "1"}, TypeError, "Argument 'execution_time'"),
        ({"execution_time": -0.1}, ValueError, "execution_time"),
        ({"execution_time": math.nan}, ValueError, "execution_time"),
        ({"queue_time": math.inf}, ValueError, "queue_time"),
        ({"cost": -1.0}, ValueError, "cost"),
    ],
)
def test_record_refuses_bad_arguments_before_any_change(kwargs, exc, text):
    mon = PerformanceMonitor()
    args = dict(backend_name="sim", circuit_qubits=4, circuit_gates=1, circuit_depth=1, shots=1, execution_time=1.0)
    args.update(kwargs)
    with pytest.raises(exc, match=text):
        mon.record_execution(**args)
    assert mon.backend_metrics == {} and mon.total_executions == 0 and mon.execution_history == {}


def test_negative_history_size_is_refused():
    with pytest.raises(ValueError, match="history_size"):
        PerformanceMonitor(history_size=-1)


def test_record_basics_cost_and_metadata_copy():
    mon = PerformanceMonitor()
    meta = {"job": 1}
    record(mon, qubits=4.9, cost=0.0, metadata=meta)
    meta["job"] = 2
    rec = mon.get_execution_history("sim")[0]
    assert rec.circuit_qubits == 4 and rec.metadata == {"job": 1}
    assert mon.get_cost_metrics("sim") == CostMetrics("sim")
    assert mon.get_backend_metrics("nope") is None and mon.get_cost_metrics("nope") is None
    assert mon.get_execution_history("nope") == [] and "nope" not in mon.execution_history


def test_history_window_and_percentiles():
    mon = PerformanceMonitor(history_size=2)
    for t in (1.0, 2.0, 4.0):
        record(mon, t=t)
    hist = mon.get_execution_history("sim")
    assert [r.execution_time for r in hist] == [4.0, 2.0]
    bm = mon.get_backend_metrics("sim")
    assert (bm.p50_execution_time, bm.p95_execution_time, bm.p99_execution_time) == (3.0, 3.9, 3.98)
    assert bm.total_executions == 3 and isinstance(mon.latency_history["sim"], deque)
    mon.history_size = 10  # capacity is fixed at construction
    record(mon, t=8.0)
    assert len(mon.latency_history["sim"]) == 2


@pytest.mark.parametrize("size", [1, 7, 64])
def test_percentiles_match_numpy_with_eviction(size):
    rng = np.random.default_rng(size)
    mon = PerformanceMonitor(history_size=size)
    times = np.concatenate([rng.exponential(size=150), np.repeat(rng.exponential(size=20), 3)])
    for i, t in enumerate(times):
        record(mon, t=float(t))
        window = times[max(0, i + 1 - size) : i + 1]
        bm = mon.backend_metrics["sim"]
        for q, got in zip((50, 95, 99), (bm.p50_execution_time, bm.p95_execution_time, bm.p99_execution_time)):
            assert got == pytest.approx(float(np.percentile(window, q)), rel=1e-12)


def test_percentiles_follow_a_deque_the_caller_changed():
    mon = PerformanceMonitor(history_size=4)
    for t in (1.0, 2.0, 3.0):
        record(mon, t=t)
    mon.latency_history["sim"].append(100.0)
    record(mon, t=5.0)  # evicts 1.0
    assert mon.backend_metrics["sim"].p50_execution_time == pytest.approx(np.percentile([2.0, 3.0, 100.0, 5.0], 50))
    mon.latency_history["sim"][0] = 50.0
    record(mon, t=6.0)  # evicts the 50.0 the window never saw
    assert mon.backend_metrics["sim"].p50_execution_time == pytest.approx(np.percentile([3.0, 100.0, 5.0, 6.0], 50))
    mon.latency_history["sim"][0] = math.nan
    mon._update_percentiles("sim")
    assert math.isnan(mon.backend_metrics["sim"].p99_execution_time)


def test_zero_capacity_keeps_histories_empty():
    mon = PerformanceMonitor(history_size=0)
    record(mon, cost=1.0)
    assert mon.get_execution_history("sim") == [] and mon.get_throughput_over_time("sim") == []
    bm = mon.backend_metrics["sim"]
    assert bm.p50_execution_time == 0.0 and bm.total_executions == 1 and mon.cost_metrics["sim"].total_cost == 1.0


@pytest.mark.parametrize(
    "limit, n", [(None, 3), (0, 3), (1, 1), (-1, 2), (-5, 0), (9, 3), (1.7, 1), (2**70, 3), (-(2**70), 0)]
)
def test_history_limit_slices(limit, n):
    mon = PerformanceMonitor()
    for t in (1.0, 2.0, 3.0):
        record(mon, t=t)
    assert [r.execution_time for r in mon.get_execution_history("sim", limit)] == [3.0, 2.0, 1.0][:n]


def test_summary_selection():
    mon = PerformanceMonitor()
    record(mon, "a", t=1.0)
    record(mon, "b", t=3.0, success=False)
    assert mon.get_summary([]).total_backends == 2
    s = mon.get_summary(["a", "a", "zz"])
    assert (s.total_backends, s.total_executions, list(s.backends)) == (1, 2, ["a"])
    assert s.backends["a"] is mon.backend_metrics["a"]
    none = mon.get_summary(["zz"])
    assert (none.total_backends, none.total_executions, none.overall_success_rate, none.avg_execution_time) == (
        0,
        0,
        0.0,
        0.0,
    )
    with pytest.raises(TypeError, match="Argument 'backend_names'"):
        mon.get_summary(("a",))


@pytest.mark.parametrize(
    "window, expected",
    [
        (60, [(0, 2 / 60), (60, 1 / 60)]),
        (30, [(0, 1 / 30), (60, 0.0)]),
        (0, [(0, 0), (60, 0)]),
        (-5, [(0, 0), (60, 0)]),
    ],
)
def test_throughput_windows(window, expected):
    mon = PerformanceMonitor()
    for _ in range(3):
        record(mon)
    for rec, off in zip(mon.get_execution_history("sim")[::-1], (0, 30, 90)):
        rec.timestamp = T0 + dt.timedelta(seconds=off)  # live records
    got = mon.get_throughput_over_time("sim", window)
    assert got == [(T0 + dt.timedelta(seconds=s), v) for s, v in expected]
    assert mon.get_throughput_over_time("nope") == []


def _reference_throughput(times, window):
    out, cur, end = [], times[0], times[-1]
    while cur <= end:
        c = sum(1 for t in times if cur <= t < cur + dt.timedelta(seconds=window))
        out.append((cur, c / window if window > 0 else 0))
        cur += dt.timedelta(seconds=60)
    return out


def test_throughput_matches_literal_scan_on_unordered_times():
    rng = np.random.default_rng(2)
    mon = PerformanceMonitor(history_size=50)
    for _ in range(60):
        record(mon)
    recs = mon.get_execution_history("sim")[::-1]
    for rec in recs:
        rec.timestamp = T0 + dt.timedelta(microseconds=int(rng.integers(0, 3_600_000_000)))
    times = [r.timestamp for r in recs]
    for window in (1, 60, 150, 7):
        assert mon.get_throughput_over_time("sim", window) == _reference_throughput(times, window)


def test_cost_over_time(clock):
    mon = PerformanceMonitor()
    t1 = clock.t
    record(mon, "A", cost=1.0)
    clock.advance(10)
    record(mon, "B", cost=2.0)
    clock.advance(10)
    record(mon, "A", cost=3.0)
    t2, t3 = t1 + dt.timedelta(seconds=10), t1 + dt.timedelta(seconds=20)
    assert mon.get_cost_over_time() == mon.get_cost_over_time("") == [(t1, 1.0), (t2, 3.0), (t3, 6.0)]
    assert mon.get_cost_over_time("A") == [(t1, 1.0), (t3, 4.0)]
    assert mon.get_cost_over_time("zz") == []


def test_reset(clock, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    mon = PerformanceMonitor()
    start = mon.start_time
    record(mon, "A")
    record(mon, "B")
    clock.advance(5)
    mon.reset("A")
    assert list(mon.backend_metrics) == ["B"] and mon.total_executions == 2 and mon.start_time == start
    record(mon, "A")
    assert mon.backend_metrics["A"].total_executions == 1 and list(mon.get_summary().backends) == ["B", "A"]
    mon.reset("")
    assert mon.backend_metrics == mon.latency_history == {} and mon.total_executions == 0 and mon.start_time > start
    msgs = [r.getMessage() for r in caplog.records]
    assert msgs[-2:] == ["Reset metrics for backend: A", "Reset all metrics"]


def test_reset_of_a_name_with_a_lone_surrogate(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    mon = PerformanceMonitor()
    record(mon, "\ud800")
    mon.reset("\ud800")
    assert mon.backend_metrics == {} and mon.get_backend_metrics("\ud800") is None
    assert caplog.records[-1].getMessage() == "Reset metrics for backend: \ud800"


# ---------------------------------------------------------------- reports


def _summary_lines(
    start,
    end,
    backends="0",
    execs="0",
    ok="0",
    failed="0",
    rate="0.00%",
    cost="$0.0000",
    shots="0",
    avg="0.000s",
    total="0.00s",
):
    return [
        "",
        "=" * 80,
        "PERFORMANCE SUMMARY",
        "=" * 80,
        f"Time Period: {start} to {end}",
        f"Total Backends: {backends}",
        f"Total Executions: {execs}",
        f"  Successful: {ok}",
        f"  Failed: {failed}",
        f"Success Rate: {rate}",
        f"Total Cost: {cost}",
        f"Total Shots: {shots}",
        f"Avg Execution Time: {avg}",
        f"Total Execution Time: {total}",
        "",
        "-" * 80,
        "PER-BACKEND METRICS",
        "-" * 80,
    ]


def test_print_summary_empty_and_unknown(clock, capsys):
    mon = PerformanceMonitor()
    clock.advance(1.5)
    mon.print_summary()
    tail = ["", "=" * 80, ""]
    expected = _summary_lines("2026-03-01 08:00:00", "2026-03-01 08:00:01.500000") + tail
    assert capsys.readouterr().out == "\n".join(expected) + "\n"
    record(mon)
    mon.print_summary(["zz"])
    assert capsys.readouterr().out == "\n".join(expected) + "\n"


def test_print_summary_backend_block(clock, capsys):
    mon = PerformanceMonitor()
    record(mon, "sim", t=0.5, cost=0.01)
    clock.advance(10)
    record(mon, "sim", t=1.5, cost=0.01)
    mon.print_summary()
    out = capsys.readouterr().out.split("\n")
    assert out[:18] == _summary_lines(
        "2026-03-01 08:00:00",
        "2026-03-01 08:00:10",
        "1",
        "2",
        "2",
        "0",
        "100.00%",
        "$0.0200",
        "2,000",
        "1.000s",
        "2.00s",
    )
    assert out[18:] == [
        "",
        "sim:",
        "  Executions: 2",
        "  Success Rate: 100.00%",
        "  Throughput: 0.20 exec/s",
        "  Avg Execution Time: 1.000s",
        "  P50/P95/P99: 1.000s / 1.450s / 1.490s",
        "  Total Cost: $0.0200",
        "  Avg Cost: $0.010000",
        "",
        "=" * 80,
        "",
        "",
    ]


def test_export_to_json(tmp_path, clock, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    mon = PerformanceMonitor()
    record(mon, "ä-backend", cost=0.5, metadata={"note": "naïve", "nan": math.nan})
    clock.advance(1)
    record(mon, "b", t=math.inf if False else 2.0)
    path = tmp_path / "m.json"
    mon.export_to_json(str(path))
    data = json.load(open(path))
    assert list(data) == list(mon.get_summary().to_dict())
    assert len(data["backends"]["b"]) == 20 and data["backends"]["b"]["first_execution"] == "2026-03-01T08:00:01"
    mon.export_to_json(str(path), include_history=True)
    text = path.read_text(encoding="ascii")
    data = json.loads(text)
    summary = mon.get_summary().to_dict()
    assert list(data)[-1] == "history"
    assert text == json.dumps({**summary, "history": data["history"]}, indent=2)
    assert data["history"]["ä-backend"] == json.loads(
        json.dumps([r.to_dict() for r in mon.execution_history["ä-backend"]])
    )
    assert "NaN" in text and caplog.records[-1].getMessage() == f"Metrics exported to {path}"


def test_export_failure_leaves_previous_file(tmp_path, caplog):
    mon = PerformanceMonitor()
    record(mon, metadata={"when": T0})
    path = tmp_path / "m.json"
    mon.export_to_json(str(path))
    before = path.read_text()
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(TypeError):
        mon.export_to_json(str(path), include_history=True)
    assert path.read_text() == before and [p.name for p in tmp_path.iterdir()] == ["m.json"]
    with pytest.raises(OSError):
        mon.export_to_json(str(tmp_path / "missing" / "m.json"))
    with pytest.raises(OSError):
        mon.export_to_json(str(tmp_path))
    with pytest.raises(TypeError, match="Argument 'filepath'"):
        mon.export_to_json(tmp_path / "x.json")
    assert caplog.records == [] and [p.name for p in tmp_path.iterdir()] == ["m.json"]


def test_end_to_end_three_backends(tmp_path, clock, capsys):
    rng = np.random.default_rng(0)
    mon = PerformanceMonitor(history_size=500)
    offsets = np.sort(rng.integers(0, 86_400, size=300))
    names = rng.choice(["alpha", "beta", "gamma"], size=300)
    costs = rng.choice([0.0, 0.1, 0.25], size=300)
    times = rng.exponential(size=300)
    for off, name, c, t in zip(offsets, names, costs, times):
        clock.t = T0 + dt.timedelta(seconds=int(off))
        record(mon, str(name), t=float(t), cost=float(c))
    mon.print_summary()
    printed = capsys.readouterr().out
    assert "alpha:" in printed and "gamma:" in printed
    path = tmp_path / "run.json"
    mon.export_to_json(str(path), include_history=True)
    data = json.load(open(path))
    summary = mon.get_summary().to_dict()
    data.pop("end_time"), summary.pop("end_time")
    history = data.pop("history")
    assert data == summary
    assert list(history) == list(mon.execution_history)
    for name in ("alpha", "beta", "gamma"):
        sel = names == name
        ts = [T0 + dt.timedelta(seconds=int(o)) for o in offsets[sel]]
        assert [h["timestamp"] for h in history[name]] == [t.isoformat() for t in ts]
        # throughput against a NumPy count of each 60 s window
        secs = offsets[sel]
        starts = np.arange(secs[0], secs[-1] + 1, 60)
        counts = np.searchsorted(secs, starts + 60, "left") - np.searchsorted(secs, starts, "left")
        got = mon.get_throughput_over_time(name)
        assert [g[0] for g in got] == [T0 + dt.timedelta(seconds=int(s)) for s in starts]
        assert [g[1] for g in got] == list(counts / 60)
        # cumulative cost against NumPy
        pos = costs[sel] > 0
        cum = np.cumsum(costs[sel][pos])
        assert [c for _, c in mon.get_cost_over_time(name)] == pytest.approx(cum)
        assert mon.backend_metrics[name].p95_execution_time == pytest.approx(np.percentile(times[sel], 95), rel=1e-12)


def test_export_removes_temporaries_of_killed_writers(tmp_path):
    gone = subprocess.Popen([sys.executable, "-c", ""])
    gone.wait()
    stale = tmp_path / f".m.json.tmp-{gone.pid}-00ff"
    kept = [tmp_path / f".m.json.tmp-{os.getpid()}-00ff", tmp_path / f".n.json.tmp-{gone.pid}-00ff"]
    for p in [stale, *kept]:
        p.write_bytes(b"{")
    mon = PerformanceMonitor()
    record(mon)
    mon.export_to_json(str(tmp_path / "m.json"))
    assert not stale.exists() and all(p.exists() for p in kept)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["m.json"] + [p.name for p in kept])
