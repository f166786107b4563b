"""Metric records and AsyncMetricsLogger (logging coroutines, stop, stats)."""

import asyncio
import dataclasses
import threading
import time
from collections import OrderedDict

import pandas as pd
import pytest

from lumora.storage.rowplan import AsyncMetricsLogger, QuantumMetrics, TrainingMetrics

TRAINING_FIELDS = [
    "epoch",
    "step",
    "timestamp",
    "train_loss",
    "val_loss",
    "grad_norm",
    "grad_max",
    "grad_min",
    "circuit_execution_time_ms",
    "circuits_executed",
    "qubits_used",
    "shots_per_circuit",
    "backend",
    "queue_time_ms",
    "cost_usd",
    "credits_used",
    "batch_time_ms",
    "throughput_samples_per_sec",
]


def test_training_record_row():
    row = TrainingMetrics(1, 100, 12.5, 0.5).to_dict()
    assert list(row) == TRAINING_FIELDS
    assert row == {
        "epoch": 1,
        "step": 100,
        "timestamp": 12.5,
        "train_loss": 0.5,
        "val_loss": None,
        "grad_norm": 0.0,
        "grad_max": 0.0,
        "grad_min": 0.0,
        "circuit_execution_time_ms": 0.0,
        "circuits_executed": 0,
        "qubits_used": 0,
        "shots_per_circuit": 1024,
        "backend": "simulator",
        "queue_time_ms": None,
        "cost_usd": None,
        "credits_used": None,
        "batch_time_ms": 0.0,
        "throughput_samples_per_sec": 0.0,
    }
    fields = dataclasses.fields(TrainingMetrics)
    assert fields[4].type == "Optional[float]" and fields[0].type == "int"
    assert TrainingMetrics.__module__ == "lumora.storage.rowplan"


def test_quantum_record_row_and_identity():
    q = QuantumMetrics(epoch="e", step=1, timestamp=2.0, train_loss=3)
    row = q.to_dict()
    assert len(row) == 29 and list(row)[6:8] == ["gradient_variance", "gradient_snr"]
    assert (
        row["measurement_bases_used"],
        row["measurement_efficiency"],
        row["expressibility_score"],
        row["entanglement_entropy"],
        row["estimated_cost_usd"],
    ) == (1, 1.0, None, None, 0.0)
    assert row["epoch"] == "e" and type(row["train_loss"]) is int
    assert not isinstance(q, TrainingMetrics)
    assert QuantumMetrics(1, 1, 1.0, 1.0) == QuantumMetrics(1, 1, 1.0, 1.0)
    with pytest.raises(TypeError):
        {q}
    q.train_loss = 9
    assert row["train_loss"] == 3 and q.to_dict()["train_loss"] == 9


@pytest.mark.parametrize(
    "call", [lambda: TrainingMetrics(1, 2, 3.0), lambda: TrainingMetrics(1, 2, 3.0, 4.0, gradient_snr=1.0)]
)
def test_constructor_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "cost, estimate, expected", [(None, 0.025, 0.025), (0.0, 0.025, 0.025), (0.01, 0.025, 0.01), (None, 0.0, 0.0)]
)
def test_to_training_metrics_cost(cost, estimate, expected):
    q = QuantumMetrics(
        1, 7, 1.0, 0.2, cost_usd=cost, estimated_cost_usd=estimate, backend="qpu", queue_time_ms=3.0, credits_used=2.0
    )
    t = q.to_training_metrics()
    assert type(t) is TrainingMetrics and list(t.to_dict()) == TRAINING_FIELDS
    assert t.cost_usd == expected
    assert (t.step, t.backend, t.queue_time_ms, t.credits_used) == (7, "qpu", 3.0, 2.0)


# ------------------------------------------------------------------ logger


@pytest.fixture
def logger(tmp_path):
    lg = AsyncMetricsLogger(tmp_path / "new" / "metrics.parquet", buffer_size=8, flush_interval=1000)
    # keep the rows in the buffer, where the tests read them
    lg.writer._stop_event.set()
    lg.writer.join(5)
    yield lg
    lg.stop()


def rows(lg):
    out = []
    while (r := lg.buffer.pop(0)) is not None:
        out.append(r)
    return out


def test_logger_starts_one_writer(tmp_path, capsys):
    before = set(threading.enumerate())
    lg = AsyncMetricsLogger(str(tmp_path / "a" / "b" / "m.parquet"))
    try:
        assert (tmp_path / "a" / "b").is_dir()
        # Threads of earlier tests may still be ending: only the new ones count.
        assert set(threading.enumerate()) - before == {lg.writer}
        assert lg.writer.name == "AsyncMetricsWriter" and lg.writer.daemon
        s = lg.stats()
        assert list(s) == ["buffer", "writer"]
        assert (s["buffer"]["name"], s["buffer"]["maxsize"], s["buffer"]["pushed"]) == ("metrics", 1000, 0)
    finally:
        lg.stop()
    out = capsys.readouterr().out
    assert "\U0001f4dd AsyncMetricsWriter started: " in out and "\u2713 AsyncMetricsWriter stopped: 0 rows" in out


def test_log_step_row(logger):
    t0 = time.time()
    asyncio.run(logger.log_step(1, 100, 1, grad_norm=0.1, shots_per_circuit=2048, cost_usd=0.02))
    asyncio.run(logger.log_step(2.7, True, 0.5))
    t1 = time.time()
    r1, r2 = rows(logger)
    assert list(r1) == TRAINING_FIELDS
    assert (r1["epoch"], r1["step"], r1["train_loss"], r1["grad_norm"]) == (1, 100, 1.0, 0.1)
    assert type(r1["train_loss"]) is float and t0 <= r1["timestamp"] <= t1
    assert (r1["shots_per_circuit"], r1["cost_usd"], r1["backend"]) == (2048, 0.02, "simulator")
    assert (r2["epoch"], r2["step"]) == (2, 1)


def test_log_step_errors(logger):
    with pytest.raises(TypeError, match="Argument 'epoch' has incorrect type"):
        logger.log_step("1", 1, 0.5)
    with pytest.raises(TypeError):
        logger.log_step(1, 1, "x")
    for kw in ({"timestamp": 1.0}, {"gradient_snr": 2.0}):
        with pytest.raises(TypeError):
            asyncio.run(logger.log_step(1, 1, 0.5, **kw))
    coro = logger.log_step(1, 1, 0.5)  # never awaited: pushes nothing
    coro.close()
    assert logger.buffer.pushed_count == 0


def test_log_epoch_rows(logger):
    asyncio.run(logger.log_epoch(3, {"loss": 0.4, "circuit_time_ms": 12.5, "ignored": 1}, {"loss": 0.45}))
    asyncio.run(logger.log_epoch(4, {}, {}))
    asyncio.run(logger.log_epoch(5, {"grad_norm": 2.0, "backend": "ionq"}, {"acc": 1.0}))
    r3, r4, r5 = rows(logger)
    assert (
        r3["step"],
        r3["train_loss"],
        r3["val_loss"],
        r3["grad_norm"],
        r3["circuit_execution_time_ms"],
        r3["circuits_executed"],
        r3["backend"],
    ) == (-1, 0.4, 0.45, 0.0, 12.5, 0, "simulator")
    assert (r4["train_loss"], r4["val_loss"]) == (0.0, None)
    assert (r5["val_loss"], r5["grad_norm"], r5["backend"]) == (None, 2.0, "ionq")
    for bad in (OrderedDict(loss=1.0), None):
        with pytest.raises(TypeError, match="train_metrics"):
            logger.log_epoch(1, bad)
    with pytest.raises(TypeError, match="val_metrics"):
        logger.log_epoch(1, {}, [])


def test_log_records(logger):
    q = QuantumMetrics(1, 2, 3.0, 0.1)
    t = TrainingMetrics(1, 2, 3.0, 0.1)
    asyncio.run(logger.log(q))
    asyncio.run(logger.log(t))
    with pytest.raises(AttributeError):
        asyncio.run(logger.log(object()))
    assert rows(logger) == [q.to_dict(), t.to_dict()]
    assert logger.stats()["buffer"]["pushed"] == 2
    assert asyncio.iscoroutinefunction(AsyncMetricsLogger.log_step)


def test_rows_reach_the_file_and_stop_drains_the_buffer(tmp_path):
    path = tmp_path / "m.parquet"
    lg = AsyncMetricsLogger(path, flush_interval=100)

    async def main():
        for i in range(250):
            await lg.log_step(1, i, float(i))

    asyncio.run(main())
    lg.stop()
    df = pd.read_parquet(path)
    # every row, including those still queued at stop, in push order
    assert list(df["step"]) == list(range(250)) and list(df.columns) == TRAINING_FIELDS
    assert lg.stats()["writer"]["pending_rows"] == 0


def test_stop_writes_every_row_logged_before_it(tmp_path, capsys):
    """Far more rows queued at stop than ten flush intervals: all are written."""
    path = tmp_path / "m.parquet"
    lg = AsyncMetricsLogger(path, buffer_size=50000, flush_interval=10)

    async def main():
        for i in range(20000):
            await lg.log_step(0, i, 1.0)

    asyncio.run(main())
    lg.stop()
    lg.writer.join(60)
    assert pd.read_parquet(path)["step"].tolist() == list(range(20000))
    assert lg.stats()["writer"]["rows_written"] == 20000 and "not written" not in capsys.readouterr().out


def test_logging_after_stop(tmp_path, capsys):
    lg = AsyncMetricsLogger(tmp_path / "m.parquet", buffer_size=2)
    lg.stop()
    capsys.readouterr()
    for i in range(3):
        asyncio.run(lg.log_step(1, i, 0.0))
    out = capsys.readouterr().out
    assert out.count("\u26a0\ufe0f  AsyncMetricsLogger stopped") == 1
    assert lg.stats()["buffer"]["dropped"] == 1
    lg.stop()  # a second stop returns at once
    assert not (tmp_path / "m.parquet").exists()


def test_exit_without_stop_writes_the_rows_and_exits_cleanly(tmp_path):
    """The interpreter ends with the writer thread running: it is stopped (and
    flushes) before daemon threads are cut off, so the process neither crashes
    nor loses the rows."""
    import os
    import subprocess
    import sys

    code = (
        "import asyncio, sys\n"
        "from lumora.storage.rowplan import AsyncMetricsLogger\n"
        "lg = AsyncMetricsLogger(sys.argv[1])\n"
        "asyncio.run(lg.log_step(1, 7, 0.5))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for i in range(3):
        path = tmp_path / f"m{i}.parquet"
        r = subprocess.run([sys.executable, "-c", code, str(path)], env=env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert pd.read_parquet(path)["step"].tolist() == [7]


def writer_threads():
    return [t for t in threading.enumerate() if t.name == "AsyncMetricsWriter"]


def wait_until(cond, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.02)


def test_dropped_logger_stops_its_writer(tmp_path):
    """A logger dropped without stop() neither leaves its thread running nor
    loses its rows; loggers that follow on the same file keep every row."""
    before = len(writer_threads())
    path = tmp_path / "m.parquet"
    for i in range(3):
        logger = AsyncMetricsLogger(path)
        asyncio.run(logger.log_step(0, i, 0.5))
        del logger
    wait_until(lambda: len(writer_threads()) == before)
    assert sorted(pd.read_parquet(path)["step"]) == [0, 1, 2]


def test_failed_writer_start_leaves_no_thread(tmp_path, monkeypatch):
    from lumora.storage import lazyquill

    begun = []

    def start_then_fail(self):
        threading.Thread.start(self)
        begun.append(self)
        raise MemoryError("while waiting for the thread")

    monkeypatch.setattr(lazyquill.AsyncMetricsWriter, "start", start_then_fail)
    with pytest.raises(MemoryError):
        AsyncMetricsLogger(tmp_path / "m.parquet")
    begun[0].join(10)
    assert not begun[0].is_alive()
