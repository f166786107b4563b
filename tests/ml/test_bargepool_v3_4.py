"""CircuitBatchManagerV34 end to end against the local IonQ service (native
compilation on and off, completed/failed/cancelled jobs in one batch), its
metrics, batch-size advice, statistics, report and example."""

import asyncio
import dataclasses
import logging
import math
import subprocess
import sys
from pathlib import Path

import pytest
from support.logs import log_capture

from lumora.ml import bargepool_v3_4 as V
from lumora.ml.fanburst import BatchJobResult, JobStatus
from lumora.ml.smart_hoardnet import SmartCircuitCache

LOGGER = "lumora.ml.bargepool_v3_4"
ROOT = Path(__file__).resolve().parents[2]


logs = log_capture(LOGGER)


def circuit():
    return {
        "qubits": 3,
        "circuit": [
            {"gate": "h", "target": 0},
            {"gate": "ry", "target": 1, "rotation": 0.7},
            {"gate": "cnot", "control": 0, "target": 2},
            {"gate": "rx", "target": 2, "rotation": 0.4},
        ],
    }


def manager(service, **kw):
    m = V.CircuitBatchManagerV34(service.api_key, **kw)
    m.batch_client.base_url = service.api_url
    return m


def exact(job):
    """The service's exact distribution, re-keyed to bitstrings with qubit 0 leftmost."""
    n = job["stats"]["qubits"]
    return {format(int(k), f"0{n}b")[::-1]: p for k, p in job["probabilities"].items()}


# ------------------------------------------------------------------ record


def test_performance_metrics_record_and_rates():
    fields = dataclasses.fields(V.PerformanceMetrics)
    assert [f.name for f in fields][:3] == ["total_circuits", "total_batches", "circuit_prep_time_ms"]
    assert len(fields) == 13 and V.PerformanceMetrics.__doc__ == "Track v3.4 performance metrics"
    fresh = V.PerformanceMetrics()
    assert all(getattr(fresh, f.name) == 0 for f in fields)
    assert (fresh.get_throughput(), fresh.get_avg_batch_time_ms()) == (0.0, 0.0)
    r = V.PerformanceMetrics(10, 2, total_time_ms=2500.0)
    assert (r.get_throughput(), r.get_avg_batch_time_ms()) == (4.0, 1250.0)
    assert V.PerformanceMetrics(total_circuits=5, total_time_ms=-1.0).get_throughput() == 0.0
    assert V.PerformanceMetrics(total_time_ms=7.0).get_avg_batch_time_ms() == 0.0
    assert r == V.PerformanceMetrics(10, 2, total_time_ms=2500.0)


# ------------------------------------------------------------------ construction


def test_constructor_builds_components_and_hides_the_key():
    m = V.CircuitBatchManagerV34("secret-key-xyz", 1, 0.0, [], True, 7.9, 30.2, "qpu.aria-1")
    assert (m.use_batch_api, m.use_native_gates, m.use_smart_caching, m.adaptive_batch_sizing) == (
        True,
        False,
        False,
        True,
    )
    assert (m.max_batch_size, m.current_batch_size, m.target, m.batch_history) == (30, 30, "qpu.aria-1", [])
    assert m.batch_client.max_connections == 7 and m.native_compiler is None and m.hoardnet is None
    assert "secret-key-xyz" not in repr(m.get_performance_stats()) + repr(m)
    full = V.CircuitBatchManagerV34("k")
    assert isinstance(full.hoardnet, SmartCircuitCache) and full.native_compiler is not None
    assert full.get_recommended_batch_size() == 50


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: V.CircuitBatchManagerV34(None), "api_key"),
        (lambda: V.CircuitBatchManagerV34("k", target=1), "target"),
        (lambda: V.CircuitBatchManagerV34("k", connection_pool_size="5"), "connection_pool_size"),
        (lambda: V.CircuitBatchManagerV34("k").execute_batch((circuit(),)), "circuits"),
        (lambda: V.CircuitBatchManagerV34("k").execute_batch([], compile_to_native=1), "compile_to_native"),
        (lambda: V.CircuitBatchManagerV34("k").execute_batch([], name_prefix=None), "name_prefix"),
        (lambda: V.CircuitBatchManagerV34("k")._convert_batch_results(()), "batch_results"),
    ],
)
def test_argument_checks(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call()


# ------------------------------------------------------------------ end to end


def test_native_compilation_on_and_off_give_the_same_distribution(ionq_service, logs):
    shots = 4000
    m = manager(ionq_service, target="qpu.aria-1")

    async def main():
        async with m:
            native = await m.execute_batch([circuit(), circuit()], shots=shots)
            plain = await m.execute_batch([circuit()], shots=shots, compile_to_native=False)
        return native, plain

    native, plain = asyncio.run(main())
    jobs = ionq_service.jobs
    assert [jobs[r["job_id"]]["gateset"] for r in native + plain] == ["native", "native", "qis"]
    reference = exact(jobs[plain[0]["job_id"]])
    for r in native + plain:
        assert r["status"] == "completed" and list(r) == ["job_id", "status", "measurements", "execution_time_ms"]
        assert sum(r["measurements"].values()) == shots
        for key, p in reference.items():
            got = r["measurements"].get(key, 0) / shots
            assert abs(got - p) <= 5 * math.sqrt(max(p * (1 - p), 1e-12) / shots) + 1e-9, (key, got, p)
    metrics = m.metrics
    assert (metrics.total_circuits, metrics.total_batches) == (3, 2)
    stats = m.native_compiler.get_stats()
    assert (metrics.gates_compiled, metrics.gates_reduced) == (
        stats["total_gates_compiled"],
        stats["total_gates_reduced"],
    )
    assert metrics.api_calls_made == m.batch_client.get_stats()["total_api_calls"]
    assert metrics.total_time_ms >= metrics.submission_time_ms + metrics.execution_time_ms
    assert m.batch_client.session is None or m.batch_client.session.closed
    info = logs(logging.INFO)
    assert info[0] == "Executing batch of 2 circuits (v3.4 mode)" and info[1].startswith(
        "Batch complete: 2 circuits in "
    )
    assert info[1].endswith(" circuits/sec)")


def test_completed_failed_and_cancelled_jobs_in_one_batch(ionq_service):
    ionq_service.delay = 0.3
    m = manager(ionq_service, use_native_gates=False)
    client = m.batch_client
    original = client.submit_batch

    async def submit_then_script(circuits, **kw):
        ids = await original(circuits, **kw)
        jobs = ionq_service.jobs
        jobs[ids[1]]["_final"], jobs[ids[1]]["_fail_message"] = "failed", "device fell over"
        jobs[ids[2]]["_final"] = "canceled"
        return ids

    client.submit_batch = submit_then_script

    async def main():
        async with m:
            return await m.execute_batch([circuit()] * 4, shots=100, name_prefix="mix")

    out = asyncio.run(main())
    assert [r["status"] for r in out] == ["completed", "failed", "canceled", "completed"]
    assert out[1] == {"job_id": out[1]["job_id"], "status": "failed", "error": "device fell over", "measurements": {}}
    assert out[2]["measurements"] == {} and "execution_time_ms" not in out[2]
    assert [ionq_service.jobs[r["job_id"]]["name"] for r in out] == [f"mix_{i}" for i in range(4)]
    assert m.metrics.total_circuits == 4


def test_conversion_of_empty_fields():
    m = V.CircuitBatchManagerV34("k", use_batch_api=False)
    out = m._convert_batch_results(
        [
            BatchJobResult("a", JobStatus.COMPLETED),
            BatchJobResult("b", JobStatus.COMPLETED, {"0": 1}, None, 0),
            BatchJobResult("c", JobStatus.FAILED),
        ]
    )
    assert out == [
        {"job_id": "a", "status": "completed", "measurements": {}, "execution_time_ms": 0.0},
        {"job_id": "b", "status": "completed", "measurements": {"0": 1}, "execution_time_ms": 0.0},
        {"job_id": "c", "status": "failed", "error": None, "measurements": {}},
    ]


def test_without_batch_api_the_sequential_stub_refuses_after_compiling(logs):
    m = V.CircuitBatchManagerV34("k", use_batch_api=False)
    with pytest.raises(
        NotImplementedError,
        match=r"^Sequential submission not implemented in v3.4. Please enable "
        r"use_batch_api=True$",
    ):
        asyncio.run(m.execute_batch([circuit()]))
    assert m.metrics.gates_compiled > 0 and m.metrics.total_batches == 0
    assert logs(logging.WARNING) == ["Using sequential submission (batch API disabled)"]
    with pytest.raises(NotImplementedError, match="^Sequential polling not implemented"):
        asyncio.run(m._poll_sequential([]))


def test_compile_flag_override_and_empty_batch():
    m = V.CircuitBatchManagerV34("k", use_native_gates=False)
    c = [circuit()]
    assert m._compile_circuits_to_native(c) is c
    m = V.CircuitBatchManagerV34("k")
    assert asyncio.run(m.execute_batch([])) == [] and m.metrics.total_batches == 0


# ------------------------------------------------------------------ batch-size advice


@pytest.mark.parametrize(
    "max_size, start, times, sizes, logged",
    [
        (50, 50, [1000, 1000, 1000], [50, 50, 50], []),
        (50, 40, [2000], [45], ["Adaptive: Increasing batch size 40 \u2192 45"]),
        (50, 30, [2800.0, 5200.0], [30, 30], []),
        (50, 12, [9000, 9000], [10, 10], ["Adaptive: Decreasing batch size 12 \u2192 10"]),
        (8, 8, [9000, 100, 100], [8, 8, 8], []),  # the floor never lifts the advice above the ceiling
        (50, 20, [100] * 5 + [14000], [25, 30, 35, 40, 45, 45], []),  # the oldest time leaves the window
    ],
)
def test_adjust_batch_size(max_size, start, times, sizes, logged, logs):
    m = V.CircuitBatchManagerV34("k", adaptive_batch_sizing=True, max_batch_size=max_size)
    m.current_batch_size = start
    seen = []
    for t in times:
        m._adjust_batch_size(t, 3)
        seen.append(m.current_batch_size)
    assert seen == sizes and len(m.batch_history) == min(len(times), 5)
    assert [s for s in logs() if s.startswith("Adaptive")][: len(logged)] == logged
    assert m.get_recommended_batch_size() == sizes[-1]
    m.adaptive_batch_sizing = False
    assert m.get_recommended_batch_size() == max_size


# ------------------------------------------------------------------ statistics and report


def test_stats_and_report_without_components(logs):
    m = V.CircuitBatchManagerV34("k", False, False, False)
    stats = m.get_performance_stats()
    assert list(stats) == [
        "total_circuits",
        "total_batches",
        "total_time_s",
        "avg_batch_time_ms",
        "throughput_circuits_per_sec",
        "features_enabled",
        "hoardnet",
        "native_compiler",
        "batch_client",
    ]
    assert stats["total_time_s"] == 0.0 and stats["hoardnet"] is stats["batch_client"] is None
    logs.clear()
    m.print_performance_report()
    lines = logs()
    assert lines[0] == "print_performance_report() is deprecated, use log_performance_report() instead"
    assert len(lines) == 16 and lines[1] == lines[3] == lines[-1] == "=" * 72
    assert lines[11:15] == [
        "  Batch Api: False",
        "  Native Gates: False",
        "  Smart Caching: False",
        "  Adaptive Batch Sizing: False",
    ]


def test_report_with_components(logs):
    m = V.CircuitBatchManagerV34("k")
    m.metrics.total_circuits, m.metrics.total_batches, m.metrics.total_time_ms = 10, 2, 2500.0
    m.hoardnet.template_hits, m.hoardnet.template_misses = 1, 3
    m.log_performance_report()
    lines = logs()
    assert len(lines) == 26
    assert lines[4:9] == [
        "  Total Circuits: 10",
        "  Total Batches: 2",
        "  Total Time: 2.5s",
        "  Avg Batch Time: 1250ms",
        "  Avg Throughput: 4.00 circuits/sec",
    ]
    assert lines[14:18] == [
        "Circuit Cache:",
        "  Template Hit Rate: 25.0%",
        "  Bound Hit Rate: 0.0%",
        "  Time Saved: 0ms",
    ]
    assert lines[18] == "Native Gate Compiler:" and lines[21] == "Batch Client:"


# ------------------------------------------------------------------ module and example


def test_module_needs_the_smart_cache(monkeypatch):
    monkeypatch.setitem(sys.modules, "lumora.ml.smart_hoardnet", None)
    code = (
        "import sys; sys.modules['lumora.ml.smart_hoardnet'] = None\n"
        "try:\n import lumora.ml.bargepool_v3_4\nexcept ImportError as e: print('ImportError')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "ImportError", out.stderr


def test_example_refuses_without_a_key(monkeypatch):
    monkeypatch.delenv("IONQ_API_KEY", raising=False)
    with pytest.raises(RuntimeError, match="IONQ_API_KEY"):
        asyncio.run(V.example_v3_4_execution())


def test_example_runs_against_the_local_service(ionq_service, monkeypatch, logs):
    monkeypatch.setenv("IONQ_API_KEY", ionq_service.api_key)
    assert asyncio.run(V.example_v3_4_execution()) is None
    lines = logs(logging.INFO)
    assert any(s.startswith("Completed 20 circuits in ") for s in lines)
    assert "Expected v3.3.1 time: ~35s" in lines and lines[-1] == "=" * 72
    assert len(ionq_service.jobs) == 20
    assert all(j["gateset"] == "native" for j in ionq_service.jobs.values())


def test_example_leaves_the_context_on_failure(ionq_service, monkeypatch, logs):
    monkeypatch.setenv("IONQ_API_KEY", ionq_service.api_key)
    exits = []
    real = V.CircuitBatchManagerV34.__aexit__

    async def boom(self, *a, **kw):
        raise ValueError("batch broke")

    async def spy(self, *args):
        exits.append(args[0])
        return await real(self, *args)

    monkeypatch.setattr(V.CircuitBatchManagerV34, "execute_batch", boom)
    monkeypatch.setattr(V.CircuitBatchManagerV34, "__aexit__", spy)
    with pytest.raises(ValueError, match="batch broke"):
        asyncio.run(V.example_v3_4_execution())
    assert exits == [ValueError]
    assert not any(s.startswith("Completed") for s in logs())


def test_example_script(ionq_service):
    env = {
        "IONQ_API_KEY": ionq_service.api_key,
        "IONQ_API_URL": ionq_service.api_url,
        "PYTHONPATH": ":".join(sys.path),
        "PATH": "/usr/bin:/bin",
    }
    out = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "bargepool_v3_4_example.py")],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert "Completed 20 circuits" in out.stdout  # the script logs to stdout


def test_a_long_compilation_gives_the_loop_turns_and_bad_items_fail_first(logs):
    m = V.CircuitBatchManagerV34("k", use_batch_api=False)
    with pytest.raises(TypeError, match=r"Argument 'circuit' has incorrect type \(expected dict, got int\)"):
        asyncio.run(m.execute_batch([circuit()] * 1000 + [5]))
    assert m.metrics.gates_compiled == 0 and m.native_compiler.get_stats()["total_gates_compiled"] == 0

    async def stopped():
        loop = asyncio.get_running_loop()
        start = loop.time()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(m.execute_batch([circuit()] * 20000), 0.05)
        return loop.time() - start

    one = V.IonQNativeGateCompiler(optimize_depth=True, optimize_fidelity=True)
    one.compile_circuit(circuit())
    per_circuit = one.get_stats()["total_gates_compiled"]
    assert asyncio.run(stopped()) < 0.5
    assert 0 < m.native_compiler.get_stats()["total_gates_compiled"] < 20000 * per_circuit


def test_an_overridden_compilation_step_is_the_one_used():
    class Mine(V.CircuitBatchManagerV34):
        def _compile_circuits_to_native(self, circuits):
            self.seen = len(circuits)
            raise RuntimeError("mine")

    m = Mine("k", use_batch_api=False)
    with pytest.raises(RuntimeError, match="mine"):
        asyncio.run(m.execute_batch([circuit(), circuit()]))
    assert m.seen == 2
