"""AsyncMetricsWriter: batching, the metrics file (appended row groups and
footers, merges of short row groups, whole rewrites when columns change, append
to an earlier file), failures (unstorable batches, unreadable or damaged file,
I/O errors with back-off, bounded pending rows) and interruption by killing the
process at any point of a flush."""

import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import time

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from lumora.storage import lazyquill
from lumora.storage.lazyquill import AsyncMetricsWriter, recover_metrics_file
from lumora.storage.lazytray import AsyncBuffer

WARN = "\u26a0\ufe0f  "


def row(i, **extra):
    return {"epoch": 0, "step": i, "loss": i / 10, **extra}


def listing(folder):
    """The folder's entries, the writers' lock file left out."""
    return sorted(f for f in os.listdir(folder) if not f.endswith(".lock"))


def wait_for(cond, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.02)


def started(buffer, path, **kw):
    w = AsyncMetricsWriter(buffer, path, **kw)
    w.start()
    return w


def test_batches_and_final_flush(tmp_path, capsys):
    path = tmp_path / "m.parquet"
    b = AsyncBuffer(1000)
    w = started(b, path)
    for i in range(250):
        b.push(row(i))
    wait_for(lambda: w.flushes == 2)
    assert w.rows_written == 200 and len(pd.read_parquet(path)) == 200
    w.stop()
    s = w.stats()
    assert s == {"rows_written": 250, "flushes": 3, "errors": 0, "pending_rows": 0, "output_path": str(path)}
    df = pd.read_parquet(path)
    assert list(df["step"]) == list(range(250)) and list(df.columns) == ["epoch", "step", "loss"]
    assert pq.ParquetFile(path).metadata.row_group(0).column(0).compression == "GZIP"
    out = capsys.readouterr().out
    assert out.startswith(f"\U0001f4dd AsyncMetricsWriter started: {path}\n")
    assert out.endswith("\u2713 AsyncMetricsWriter stopped: 250 rows written, 3 flushes\n")
    assert listing(tmp_path) == ["m.parquet"]  # no temporary file left


def test_no_rows_no_file(tmp_path, capsys):
    w = started(AsyncBuffer(10), tmp_path / "sub" / "m.parquet")
    w.stop()
    assert (tmp_path / "sub").is_dir() and not (tmp_path / "sub" / "m.parquet").exists()
    assert "stopped: 0 rows written, 0 flushes" in capsys.readouterr().out


def test_time_flush_none_items_and_union_of_columns(tmp_path):
    path = tmp_path / "m.parquet"
    b = AsyncBuffer(10)
    w = started(b, path, flush_interval=1000, flush_seconds=0.2)
    b.push(row(0))
    b.push(None)
    b.push({"step": 1, "extra": "x"})
    wait_for(lambda: w.rows_written == 2)
    w.stop()
    df = pd.read_parquet(path)
    assert list(df.columns) == ["epoch", "step", "loss", "extra"]
    assert df["extra"].isna().tolist() == [True, False] and df["loss"].isna().tolist() == [False, True]


def test_appends_to_an_earlier_file(tmp_path):
    path = tmp_path / "m.parquet"
    pd.DataFrame([row(0), row(1)]).to_parquet(path, compression="gzip", index=False, engine="pyarrow")
    b = AsyncBuffer(10)
    w = started(b, path, flush_interval=1)
    b.push(row(2, note="n"))
    b.push(row(3.5))  # int column meets a float: promoted
    wait_for(lambda: w.flushes == 2)
    w.stop()
    df = pd.read_parquet(path)
    assert df["step"].tolist() == [0, 1, 2, 3.5] and df["note"].isna().tolist() == [True, True, False, True]


@pytest.mark.parametrize(
    "rows",
    [
        [{"a": 1}, {"a": 2}],
        [{"a": 1}, {"a": None}],  # an int column with a gap becomes float64
        [{"a": 1}, {"b": 2.5}],
        [{"a": 1}, {"a": 2.5}, {"a": float("nan")}],
        [{"a": True}, {"a": None}],
        [{"a": "x"}, {"a": None}, {"a": "\u00e9\U0001f600"}],
        [{"a": None}, {}],  # a missing key is NaN to pandas: float64
        [{"a": None}, {"a": None}],
        [{"a": True}, {}],
        [{"a": "x"}, {}],
        [{"a": 2**63}, {"a": 1}],  # beyond int64: pandas' own inference
        [{"a": 2**60}, {"a": 0.5}],
        [{"a": [1, 2]}, {"a": None}],
        [{1: "int key"}, {"b": 1}],
    ],
)
def test_batch_columns_typed_as_pandas_types_them(tmp_path, rows):
    """Row dictionaries become the columns and types that pandas gives them,
    nulls included, whether or not the batch goes through a DataFrame."""
    path = tmp_path / "m.parquet"
    want = pa.Table.from_pandas(pd.DataFrame(rows), preserve_index=False)
    w = flushed(path, rows)
    got = pq.read_table(path)
    assert w.errors == 0 and got.schema.equals(want.schema) and got.equals(want)


@pytest.mark.parametrize(
    "rows, rewritten",
    [
        ([{"step": 2, "phase": "c", "n": 3}], False),
        ([{"step": 2, "phase": None, "n": None}], False),
        ([{"step": 2, "phase": "c", "n": 2**40}], True),  # does not fit the file's int32: widened
        ([{"step": 2, "phase": "c", "n": 3, "new": 1.0}], True),
    ],
)
def test_batch_fits_the_types_of_a_file_written_elsewhere(tmp_path, rows, rewritten):
    """String rows into a file that pyarrow wrote (string, not the batch's
    large_string) and ints into its int32 column extend the file in place, its
    row groups untouched; only values that do not fit, or a new column, make
    the file be written anew."""
    path = tmp_path / "m.parquet"
    pq.write_table(pa.table({"step": [0, 1], "phase": ["a", "b"], "n": pa.array([1, 2], pa.int32())}), path)
    before = path.read_bytes()
    w = flushed(path, rows)
    after = pq.read_table(path)
    assert w.errors == 0 and after.num_rows == 3 and after["step"].to_pylist() == [0, 1, 2]
    assert (path.read_bytes()[: len(before)] == before) != rewritten
    assert after.schema.field("phase").type == pa.string()
    assert after.schema.field("n").type == (pa.int64() if rewritten and rows[0]["n"] == 2**40 else pa.int32())
    assert after["n"].to_pylist() == [1, 2, rows[0]["n"]]


def test_queued_rows_are_taken_off_the_queue_in_batches(tmp_path):
    """The writer takes what an AsyncBuffer holds in bulk, not by one pop per
    row, counts them as popped, and writes them in whole batches; a buffer
    whose pop is replaced is read through that pop."""
    path = tmp_path / "m.parquet"
    b = AsyncBuffer(0)
    gets = []
    real_get = b.queue.get
    b.queue.get = lambda *a, **kw: gets.append(1) or real_get(*a, **kw)
    for i in range(2050):
        b.push(row(i))
    w = started(b, path, flush_interval=100, flush_seconds=1e9)
    wait_for(lambda: w.rows_written == 2000)
    assert b.popped_count == 2050 and len(gets) <= 2 and w.stats()["pending_rows"] == 50
    w.stop()
    assert pd.read_parquet(path)["step"].tolist() == list(range(2050))

    popped = []
    b2 = AsyncBuffer(0)
    own = b2.pop
    b2.pop = lambda timeout=None: popped.append(1) or own(timeout=timeout)
    for i in range(30):
        b2.push(row(i))
    w2 = started(b2, tmp_path / "m2.parquet", flush_interval=10, flush_seconds=1e9)
    wait_for(lambda: w2.rows_written == 30)
    w2.stop()
    assert len(popped) >= 30 and pd.read_parquet(tmp_path / "m2.parquet")["step"].tolist() == list(range(30))


def test_unstorable_batch_is_set_aside(tmp_path, capsys):
    path = tmp_path / "m.parquet"
    b = AsyncBuffer(10)
    w = started(b, path, flush_interval=2)
    b.push(row(0))
    b.push(row(1))
    wait_for(lambda: w.flushes == 1)
    b.push(row(2, tag=1))
    b.push(row(3, tag="a"))  # a column mixing int and str
    wait_for(lambda: w.errors == 1)
    b.push(row(4))
    b.push(row(5))
    wait_for(lambda: w.flushes == 2)
    w.stop()
    assert pd.read_parquet(path)["step"].tolist() == [0, 1, 4, 5]
    rejected = (tmp_path / "m.parquet.rejected.jsonl").read_text().splitlines()
    assert [pd.io.json.ujson_loads(r)["step"] for r in rejected] == [2, 3]
    assert w.stats()["pending_rows"] == 0
    assert capsys.readouterr().out.count(WARN + "Metrics rows set aside (2 rows") == 1


def test_unreadable_file_is_moved_aside(tmp_path, capsys):
    path = tmp_path / "m.parquet"
    path.write_bytes(b"not parquet")
    (tmp_path / "m.parquet.unreadable-1").write_bytes(b"older")
    b = AsyncBuffer(10)
    w = started(b, path, flush_interval=1)
    b.push(row(0))
    wait_for(lambda: w.flushes == 1)
    w.stop()
    assert (tmp_path / "m.parquet.unreadable-2").read_bytes() == b"not parquet"
    assert (tmp_path / "m.parquet.unreadable-1").read_bytes() == b"older"
    assert pd.read_parquet(path)["step"].tolist() == [0]
    assert WARN + "Unreadable metrics file moved aside" in capsys.readouterr().out


@pytest.mark.parametrize(
    "how, error",
    [
        ("encode", OSError(28, "No space left on device")),
        ("rewrite-mid-file", OSError(28, "No space left on device")),
        ("encode", MemoryError("No space left on device")),
        (1, OSError(28, "No space left on device")),
    ],
    ids=["raise-before-writing", "raise-mid-rewrite", "out-of-memory", "fsync-of-new-bytes"],
)
def test_failed_write_keeps_the_previous_file_and_retries(tmp_path, monkeypatch, capsys, how, error):
    path = tmp_path / "m.parquet"
    b = AsyncBuffer(100)
    w = started(b, path, flush_interval=2)
    b.push(row(0))
    b.push(row(1))
    wait_for(lambda: w.flushes == 1)
    real = pq.ParquetWriter
    failures = []

    def failing(where, schema, **kw):
        if len(failures) < 2:
            failures.append(where)
            if how == "rewrite-mid-file":
                with open(where, "wb") as f:
                    f.write(b"PAR1 half a file")
            raise error
        return real(where, schema, **kw)

    if isinstance(how, int):  # the fsync after the new row groups and footer were written past the end

        def fail_once():
            monkeypatch.setattr(lazyquill, "_before_sync", None)
            raise error

        monkeypatch.setattr(lazyquill, "_before_sync", fail_once)
    else:
        monkeypatch.setattr(pq, "ParquetWriter", failing)
    extra = {"note": "n"} if how == "rewrite-mid-file" else {}  # a new column: the file is rewritten
    b.push(row(2, **extra))
    b.push(row(3))
    wait_for(lambda: w.errors == 1)
    # The bytes that may not have reached the disk are cut off again: the
    # previous complete file, and the rows wait for the retry.
    assert pd.read_parquet(path)["step"].tolist() == [0, 1]
    assert w.stats()["pending_rows"] == 2
    wait_for(lambda: w.flushes == 2)  # retried after the back-off (0.5 s, then 1 s)
    w.stop()
    assert pd.read_parquet(path)["step"].tolist() == [0, 1, 2, 3]
    assert pq.ParquetFile(path).metadata.num_rows == 4
    assert w.errors == (1 if isinstance(how, int) else 2) and listing(tmp_path) == ["m.parquet"]
    out = capsys.readouterr().out
    assert out.count(WARN + "Error writing metrics: ") == 1  # one line per streak
    assert "No space left on device" in out


def test_failing_writes_bound_the_pending_rows(tmp_path, monkeypatch):
    attempts = []

    def failing(*a, **kw):
        attempts.append(1)
        raise OSError(5, "I/O error")

    monkeypatch.setattr(pq, "ParquetWriter", failing)
    b = AsyncBuffer(50)
    w = started(b, tmp_path / "m.parquet", flush_interval=2)
    for i in range(50):
        b.push(row(i))
    wait_for(lambda: len(w.rows) == 20)
    tried = len(attempts)
    wait_for(lambda: len(attempts) > tried, 30)  # one more failed write, after its back-off
    assert len(w.rows) == 20 and len(b) == 30  # 10 flush intervals; the rest stays in the buffer
    for i in range(100):
        b.push(row(i))
    assert b.dropped_count == 80
    w._stop_event.set()
    w.join(10)
    assert not w.is_alive()


def test_loop_errors_are_reported_and_survived(tmp_path, capsys):
    class Flaky:
        calls = 0

        def pop(self, timeout=None):
            Flaky.calls += 1
            if Flaky.calls == 1:
                raise KeyError("gone")
            return row(Flaky.calls) if Flaky.calls < 4 else None

    w = started(Flaky(), tmp_path / "m.parquet", flush_interval=2)
    wait_for(lambda: w.flushes == 1)
    w.stop()
    assert w.errors == 1
    assert WARN + "AsyncMetricsWriter error: 'gone'" in capsys.readouterr().out


def test_arguments_and_stop_before_start(tmp_path):
    with pytest.raises(TypeError, match="Argument 'flush_interval' has incorrect type"):
        AsyncMetricsWriter(AsyncBuffer(1), tmp_path / "m", flush_interval="1")
    with pytest.raises(TypeError):
        AsyncMetricsWriter(AsyncBuffer(1), tmp_path / "m", flush_seconds="1")
    with pytest.raises(TypeError):
        AsyncMetricsWriter(AsyncBuffer(1), 5)
    w = AsyncMetricsWriter(AsyncBuffer(1), str(tmp_path / "m"), flush_interval=2.9, flush_seconds=1)
    assert (w.flush_interval, w.flush_seconds, w.name, w.daemon) == (2, 1.0, "AsyncMetricsWriter", True)
    with pytest.raises(RuntimeError):
        w.stop()


def test_rewrite_streams_the_file_in_row_groups(tmp_path, monkeypatch):
    """A flush never loads the file's table whole: an earlier file written as one
    large row group comes out re-cut into bounded row groups, rows in order."""
    path = tmp_path / "m.parquet"
    pd.DataFrame([row(i) for i in range(40000)]).to_parquet(path, compression="gzip", index=False)

    def whole(*a, **kw):
        raise AssertionError("whole table read")

    monkeypatch.setattr(pq, "read_table", whole)
    monkeypatch.setattr(pq.ParquetFile, "read", whole)
    b = AsyncBuffer(10)
    w = started(b, path, flush_interval=1)
    b.push(row(40000, note="n"))
    wait_for(lambda: w.flushes == 1)
    b.push(row(40001))
    wait_for(lambda: w.flushes == 2)
    w.stop()
    monkeypatch.undo()
    meta = pq.ParquetFile(path).metadata
    assert [meta.row_group(i).num_rows for i in range(meta.num_row_groups)] == [16384, 16384, 7233, 1]
    df = pd.read_parquet(path)
    assert df["step"].tolist() == list(range(40002)) and df["note"].notna().sum() == 1
    assert w.errors == 0 and listing(tmp_path) == ["m.parquet"]


REWRITE_MEMORY = textwrap.dedent("""
    import sys
    import pyarrow as pa
    from lumora.storage.lazyquill import AsyncMetricsWriter
    from lumora.storage.lazytray import AsyncBuffer
    w = AsyncMetricsWriter(AsyncBuffer(1), sys.argv[1])
    w.rows.append({"step": -1, **{f"c{i}": 0.5 for i in range(8)}, "extra": "new column"})
    pool = pa.default_memory_pool()
    w._flush()
    print("RESULT", w.rows_written, w.errors, pool.max_memory())
""")


def test_rewrite_holds_one_row_group_at_a_time(tmp_path):
    """A flush that writes the file anew (a new column) reads it one row group
    at a time and lets each go: Arrow's peak allocation stays within a few row
    groups, far below the table (iterating the whole file kept every group)."""
    import numpy as np

    path = tmp_path / "m.parquet"
    groups, per = 40, 8192
    schema = pa.schema([("step", pa.int64())] + [(f"c{i}", pa.float64()) for i in range(8)])
    rng = np.random.default_rng(0)
    with pq.ParquetWriter(path, schema) as wr:
        for g in range(groups):
            cols = {"step": np.arange(g * per, (g + 1) * per), **{f"c{i}": rng.random(per) for i in range(8)}}
            wr.write_table(pa.table(cols, schema=schema))
    table_bytes = groups * per * 9 * 8
    written_group = 16384 * 9 * 8  # the row groups the writer writes
    out = subprocess.run([sys.executable, "-c", REWRITE_MEMORY, str(path)], capture_output=True, text=True, timeout=300)
    written, errors, peak = map(int, out.stdout.split("RESULT")[1].split())
    assert (written, errors) == (1, 0)
    assert peak < 4 * written_group < table_bytes / 4
    meta = pq.ParquetFile(path).metadata
    assert (
        meta.num_rows == groups * per + 1 and pq.read_table(path, columns=["extra"])["extra"].null_count == groups * per
    )


NEAR_LIMIT = textwrap.dedent("""
    import resource, sys, time
    from lumora.storage.lazyquill import AsyncMetricsWriter
    from lumora.storage.lazytray import AsyncBuffer
    path = sys.argv[1]
    b = AsyncBuffer(10)
    w = AsyncMetricsWriter(b, path, flush_interval=1)
    w.start()
    size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + (24 << 20), hard))
    b.push({"step": 0})
    while w.errors == 0:
        time.sleep(0.01)
    held = (w.flushes, w.stats()["pending_rows"])
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    while w.flushes == 0:
        time.sleep(0.01)
    w.stop()
    print("RESULT", held, w.rows_written)
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits as Linux sets them")
def test_write_near_the_address_space_limit_is_put_off(tmp_path):
    path = tmp_path / "m.parquet"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(
        [sys.executable, "-c", NEAR_LIMIT, str(path)], capture_output=True, text=True, env=env, timeout=120
    )
    assert out.returncode == 0, out.stderr
    assert "RESULT (0, 1) 1" in out.stdout
    assert WARN + "Error writing metrics: not enough memory to write the metrics file" in out.stdout
    assert pd.read_parquet(path)["step"].tolist() == [0]


CHILD = textwrap.dedent("""
    import sys, time
    from lumora.storage.lazyquill import AsyncMetricsWriter
    from lumora.storage.lazytray import AsyncBuffer
    path, start = sys.argv[1], int(sys.argv[2])
    b = AsyncBuffer(100000)
    w = AsyncMetricsWriter(b, path, flush_interval=50)
    w.start()
    i, reported = start, -1
    while True:
        b.push({"step": i, "payload": "x" * 200})
        i += 1
        if i % 50 == 0:
            time.sleep(0.001)
        if w.rows_written != reported:
            reported = w.rows_written
            # One write per report: print() writes its parts separately, and the
            # writer thread's own messages could land between them.
            sys.stdout.write(f"<written {reported}>\\n")
            sys.stdout.flush()
""")

WRITTEN = re.compile(r"<written (\d+)>")


def test_temporaries_of_the_file_are_removed_under_its_lock(tmp_path):
    """At start, under the file's lock, every temporary of the file is stale
    (whatever process, PID namespace or host made it); other files' stay."""
    stale = [tmp_path / f".m.parquet.tmp-{pid}-1" for pid in (os.getpid(), os.getppid(), 999999999)]
    kept = tmp_path / ".n.parquet.tmp-999999999-1"
    for p in [*stale, kept]:
        p.write_bytes(b"x")
    flushed(tmp_path / "m.parquet", [row(0)])
    started(AsyncBuffer(10), tmp_path / "m.parquet").stop()
    assert not any(p.exists() for p in stale) and kept.exists()


def read_after_kill(path):
    """The steps a reader gets. A kill in the instant a flush extends the file
    leaves part of a footer at its end; the next writer cuts it back."""
    try:
        return pd.read_parquet(path)["step"].tolist()
    except Exception:  # noqa: BLE001 - pyarrow's error for a file without a footer at its end
        started(AsyncBuffer(1), path).stop()
        return pd.read_parquet(path)["step"].tolist()


def test_killed_writer_loses_nothing_written(tmp_path):
    """SIGKILL at arbitrary points of a run: the file is always complete, holds
    every row the writer had reported written, and a new run extends it."""
    path = tmp_path / "m.parquet"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    total = 0
    for delay in (0.6, 0.9, 1.3):
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, str(path), str(total)], stdout=subprocess.PIPE, text=True, env=env
        )
        reported = 0
        deadline = time.monotonic() + delay
        for line in child.stdout:
            for found in WRITTEN.findall(line):
                reported = int(found)
            if time.monotonic() > deadline and reported > 0:
                break
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        steps = read_after_kill(path)
        assert len(steps) >= total + reported
        assert steps == list(range(len(steps)))  # complete, in order, nothing duplicated
        total = len(steps)


def flushed(path, rows, **kw):
    """A writer that is never started, flushing the given rows at once."""
    w = AsyncMetricsWriter(AsyncBuffer(1), path, **kw)
    w.rows.extend(rows)
    w._flush()
    return w


def metric_row(i):
    from lumora.storage.rowplan import TrainingMetrics

    return TrainingMetrics(epoch=i // 1000, step=i, timestamp=1.5 * i, train_loss=i / 7).to_dict()


def test_long_run_appends_and_keeps_every_row(tmp_path):
    """A hundred and fifty small flushes: none changes a byte of the file before
    it (or the file is replaced whole by its compacted copy), each leaves a file
    that pyarrow and pandas read whole, short row groups are merged so their
    number stays bounded, and replaced row groups and old footers never make the
    file more than about twice its data."""
    path = tmp_path / "m.parquet"
    w = AsyncMetricsWriter(AsyncBuffer(1), path)
    before, n, compacted = b"", 0, 0
    for k in range(150):
        w.rows.extend(metric_row(n + j) for j in range(3))
        n += 3
        w._flush()
        data = path.read_bytes()
        meta = pq.ParquetFile(path).metadata
        assert meta.num_rows == n and meta.num_row_groups <= 33
        if len(data) > len(before):
            assert data[: len(before)] == before
        else:
            compacted += 1
        assert len(data) <= 2 * live_bytes(path) + (64 << 10) + 4096
        before = data
        if k % 50 == 0:
            assert pd.read_parquet(path)["step"].tolist() == list(range(n))
    assert w.errors == 0 and w.flushes == 150 and compacted >= 1
    df = pd.read_parquet(path)
    whole = tmp_path / "whole.parquet"
    flushed(whole, [metric_row(i) for i in range(n)])
    pd.testing.assert_frame_equal(df, pd.read_parquet(whole))  # same values and dtypes as one write
    assert pq.read_table(path).schema.equals(pq.read_table(whole).schema)


def live_bytes(path):
    """The column chunks and the footer of a file: what its readers use."""
    data = path.read_bytes()
    meta = pq.ParquetFile(path).metadata
    chunks = sum(
        meta.row_group(i).column(j).total_compressed_size
        for i in range(meta.num_row_groups)
        for j in range(meta.num_columns)
    )
    return chunks + int.from_bytes(data[-8:-4], "little") + 12


KILL_AT = textwrap.dedent("""
    import os, signal, sys
    from lumora.storage import lazyquill
    from lumora.storage.lazyquill import AsyncMetricsWriter
    from lumora.storage.lazytray import AsyncBuffer
    path, last = sys.argv[1], int(sys.argv[2])
    w = AsyncMetricsWriter(AsyncBuffer(1), path)
    n = 0
    for size in (100, 100, 50, last):
        if n == 250:
            lazyquill._before_sync = lambda: os.kill(os.getpid(), signal.SIGKILL)
        w.rows.extend({"step": n + i, "payload": "x" * 40} for i in range(size))
        n += size
        w._flush()
""")


@pytest.mark.parametrize("last", [10, 16300], ids=["append", "merge"])
def test_kill_before_the_flush_to_disk(tmp_path, last):
    """SIGKILL once a flush that appends (or merges the short row groups at the
    end) has written its bytes, before their fsync: readers get the new rows,
    and the next writer goes on."""
    path = tmp_path / "m.parquet"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(
        [sys.executable, "-c", KILL_AT, str(path), str(last)], capture_output=True, env=env, timeout=120
    )
    assert out.returncode == -signal.SIGKILL, out.stderr
    held = 250 + last
    assert pd.read_parquet(path)["step"].tolist() == list(range(held))
    assert pq.read_table(path).num_rows == held
    b = AsyncBuffer(10)
    w = started(b, path, flush_interval=1)
    b.push({"step": held, "payload": "y"})
    wait_for(lambda: w.flushes == 1)
    w.stop()
    assert pd.read_parquet(path)["step"].tolist() == list(range(held + 1))
    assert listing(tmp_path) == ["m.parquet"]


TORN = textwrap.dedent("""
    import os, resource, signal, sys
    from lumora.storage.lazyquill import AsyncMetricsWriter
    from lumora.storage.lazytray import AsyncBuffer
    path, rows = sys.argv[1], int(sys.argv[2])
    w = AsyncMetricsWriter(AsyncBuffer(1), path)
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    size = os.path.getsize(path)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size + 64, size + 64))
    w.rows.extend({"step": 1000 + i, "loss": 0.5} for i in range(rows))
    w._flush()
""")


@pytest.mark.skipif(not hasattr(signal, "SIGXFSZ"), reason="file-size limits")
@pytest.mark.parametrize("origin, rows", [("own", 1), ("own", 40), ("pandas", 5)], ids=["append", "merge", "first"])
def test_torn_write_is_restored_by_recover_metrics_file(tmp_path, origin, rows):
    """A writer killed while it writes a flush's bytes past the end, also its
    first flush onto a file pandas wrote: the rows of before are untouched, and
    recover_metrics_file cuts exactly the recorded torn bytes off without a
    writer; on a file that reads it changes nothing."""
    path = tmp_path / "m.parquet"
    if origin == "own":
        w = AsyncMetricsWriter(AsyncBuffer(1), path)
        for i in range(31):
            w.rows.append({"step": i, "loss": 0.5})
            w._flush()
    else:
        pd.DataFrame({"step": range(1000), "loss": [0.25] * 1000}).to_parquet(path, index=False)
    before = path.read_bytes()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", TORN, str(path), str(rows)], capture_output=True, env=env, timeout=60)
    assert out.returncode == -signal.SIGXFSZ, out.stderr
    torn = path.read_bytes()
    assert len(torn) == len(before) + 64 and torn.startswith(before)
    with pytest.raises(Exception):  # noqa: B017 - pyarrow's error for a file without a footer at its end
        pq.read_table(path)
    assert recover_metrics_file(path) == 64
    assert path.read_bytes() == before and recover_metrics_file(str(path)) == 0
    assert os.path.getsize(tmp_path / ".m.parquet.lock") == 0  # the record is cleared
    with pytest.raises(FileNotFoundError):
        recover_metrics_file(tmp_path / "none.parquet")
    with pytest.raises(FileNotFoundError):
        recover_metrics_file(tmp_path / "no folder" / "none.parquet")
    assert listing(tmp_path) == ["m.parquet"] and not (tmp_path / ".none.parquet.lock").exists()
    (tmp_path / "bad.parquet").write_bytes(b"PAR1" + b"x" * 100)
    with pytest.raises(ValueError, match="does not read as Parquet"):
        recover_metrics_file(tmp_path / "bad.parquet")
    (tmp_path / "empty.parquet").write_bytes(b"")  # the writer takes it as an empty metrics file
    assert recover_metrics_file(tmp_path / "empty.parquet") == 0


def flipped_in_last_footer(raw):
    """The first flip of one bit in the last footer that pyarrow refuses the file for."""
    n = int.from_bytes(raw[-8:-4], "little")
    for off in range(0, n, 3):
        b = bytearray(raw)
        b[len(b) - 8 - n + off] ^= 0x80
        try:
            pq.read_table(pa.BufferReader(bytes(b)))
        except Exception:  # noqa: BLE001 - any refusal
            return bytes(b)
    raise AssertionError("no flip made the file unreadable")


def test_damaged_last_footer_is_never_cut(tmp_path, capsys):
    """Damage (no tear) in the last footer of a file of ours: recover_metrics_file
    raises saying what does not read, and the writer moves the file aside whole:
    the last flush's rows are in that copy, not deleted."""
    path = tmp_path / "m.parquet"
    for k in range(3):
        flushed(path, [row(k * 100 + i) for i in range(100)])
    damaged = flipped_in_last_footer(path.read_bytes())
    path.write_bytes(damaged)
    with pytest.raises(ValueError, match="does not read as Parquet"):
        recover_metrics_file(path)
    assert path.read_bytes() == damaged
    w = flushed(path, [row(300)])
    assert (tmp_path / "m.parquet.unreadable-1").read_bytes() == damaged
    assert w.errors == 0 and pd.read_parquet(path)["step"].tolist() == [300]
    assert "cut back" not in capsys.readouterr().out


def test_bytes_no_write_record_claims_are_never_cut(tmp_path, capsys):
    """Bytes past the last footer of a file of ours that no interrupted write
    recorded (a gap, then part of a copy of a footer): recover_metrics_file
    says what does not read and changes nothing; the next writer moves the file
    aside whole."""
    path = tmp_path / "m.parquet"
    flushed(path, [row(i) for i in range(3)])
    flushed(path, [row(3)])
    good = path.read_bytes()
    fake = b"PAR1" + b"\x01" * 20 + (16).to_bytes(4, "little") + b"PAR1"  # a footer that does not parse
    with open(path, "ab") as f:
        f.write(b"\0" * 3000 + fake + good[-2000:-3])
    damaged = path.read_bytes()
    with pytest.raises(ValueError, match="does not read as Parquet .*no interrupted write"):
        recover_metrics_file(path)
    assert path.read_bytes() == damaged
    w = flushed(path, [row(4)])
    assert w.errors == 0 and pd.read_parquet(path)["step"].tolist() == [4]
    assert (tmp_path / "m.parquet.unreadable-1").read_bytes() == damaged
    assert "cut back" not in capsys.readouterr().out


def varint(u):
    out = bytearray()
    while u >= 0x80:
        out.append((u & 0x7F) | 0x80)
        u >>= 7
    return bytes(out + bytes([u]))


def with_footer(raw, footer):
    n = int.from_bytes(raw[-8:-4], "little")
    return raw[: -8 - n] + footer + len(footer).to_bytes(4, "little") + b"PAR1"


def damaged_page(raw, path):
    chunk = pq.ParquetFile(path).metadata.row_group(0).column(1)
    data = bytearray(raw)
    data[chunk.data_page_offset + chunk.total_compressed_size - 6] ^= 0xFF  # the gzip checksum of "step"
    return bytes(data)


def no_version(raw, path):
    n = int.from_bytes(raw[-8:-4], "little")
    footer = raw[-8 - n : -8]
    assert footer[0] == 0x15 and footer[2] == 0x19  # field 1 (version), then the schema list
    return with_footer(raw, b"\x29" + footer[3:])  # pyarrow: OSError without an errno


def many_schema_elements(raw, path):
    n = 1 << 20  # a count that a reader must not take for a size to allocate
    return b"PAR1" + with_footer(b"PAR1", bytes([0x29, 0xFC]) + varint(n) + b"\x00" * n + b"\x00")[4:]


def torn_foreign_tail(raw, path):
    return raw + b"\0" * 100 + raw[-300:-3]  # no footer of this library to go back to: never cut


@pytest.mark.parametrize("damage", [damaged_page, no_version, many_schema_elements, torn_foreign_tail])
def test_unreadable_file_from_elsewhere_is_moved_aside_whole(tmp_path, capsys, damage):
    """A file whose pages or footer do not decode (pyarrow's OSError without an
    errno is no failing disk), or that a parser would blow up into memory, is
    never extended nor cut: it is moved aside byte for byte with a warning
    naming where, and the rows go to a new file; _flush raises nothing."""
    path = tmp_path / "m.parquet"
    pd.DataFrame([row(i) for i in range(50)]).to_parquet(path, compression="gzip", index=False)
    data = damage(path.read_bytes(), path)
    path.write_bytes(data)
    w = flushed(path, [row(50)])
    assert (w.errors, w.flushes, w.rows) == (0, 1, [])
    assert (tmp_path / "m.parquet.unreadable-1").read_bytes() == data
    assert pd.read_parquet(path)["step"].tolist() == [50]
    out = capsys.readouterr().out
    assert WARN + "Unreadable metrics file moved aside (" in out and f"{path}.unreadable-1" in out


def test_foreign_file_the_parser_refuses_is_extended_never_cut(tmp_path, monkeypatch, capsys):
    """A valid file whose footer is over the writer's limit, holding a small
    Parquet file as a value (an earlier "PAR1" that parses): extended by the
    rewrite, every row kept."""
    small = tmp_path / "small.parquet"
    pq.write_table(pa.table({"step": [0, 1, 2], "loss": [0.5, 0.4, 0.3]}), small)
    path = tmp_path / "m.parquet"
    blob = [small.read_bytes()] + [b"x"] * 99
    table = pa.table({"step": list(range(100)), "loss": [0.5] * 100, "blob": blob})
    pq.write_table(table.replace_schema_metadata({"note": "n" * 20000}), path, compression="none")
    monkeypatch.setattr(lazyquill, "_footer_limit", 8192)
    w = flushed(path, [{"step": 100, "loss": 0.1, "blob": b"y"}])
    assert w.errors == 0 and pq.read_table(path)["step"].to_pylist() == list(range(101))
    assert "cut back" not in capsys.readouterr().out


def test_row_groups_of_other_writers_are_never_merged(tmp_path):
    """A file written elsewhere in short row groups: one-row flushes append and
    merge only the row groups this library appended."""
    path = tmp_path / "m.parquet"
    pq.write_table(pa.table({"step": list(range(5000)), "loss": [0.5] * 5000}), path, row_group_size=1000)
    w = AsyncMetricsWriter(AsyncBuffer(1), path)
    for i in range(40):
        w.rows.append({"step": 5000 + i, "loss": 0.1})
        w._flush()
    meta = pq.ParquetFile(path).metadata
    sizes = [meta.row_group(i).num_rows for i in range(meta.num_row_groups)]
    assert sizes[:5] == [1000] * 5 and sum(sizes[5:]) == 40 and len(sizes) < 5 + 32
    assert pq.read_table(path)["step"].to_pylist() == list(range(5040)) and w.errors == 0


def test_reader_opened_before_a_flush_reads_after_it(tmp_path):
    """Appends, merges and compactions never change a byte that a reader who
    opened the file before them uses."""
    import random

    path = tmp_path / "m.parquet"
    w = AsyncMetricsWriter(AsyncBuffer(1), path)
    rng = random.Random(1)
    step, merges = 0, 0
    for _ in range(250):
        n = rng.randint(1, 40)
        reader = pq.ParquetFile(path) if path.exists() else None
        groups = reader.metadata.num_row_groups if reader else 0
        w.rows.extend({"step": s, "loss": s / 10} for s in range(step, step + n))
        w._flush()
        if reader:
            assert reader.read().column("step").to_pylist() == list(range(step))
            merges += pq.ParquetFile(path).metadata.num_row_groups <= groups
        step += n
    assert merges >= 2 and w.errors == 0 and pq.read_table(path).num_rows == step


def test_wide_rows_bound_what_a_merge_encodes(tmp_path):
    """Wide rows: the short row groups at the end are merged before their footer
    entries grow large, a row group that reached a megabyte of column chunks is
    kept as it is (never read and encoded again), and a flush that merges leaves
    the reclaim to the next one; every row stays in order."""
    import random

    path = tmp_path / "m.parquet"
    rng = random.Random(5)
    w = AsyncMetricsWriter(AsyncBuffer(1), path, flush_interval=10**9, flush_seconds=1e9)
    step, kept, most_tail, ino, groups, both, reclaims = 0, {}, 0, None, [], 0, 0
    for k in range(71):
        for _ in range(1000 if k == 0 else 40):  # the first: data that a merge's replaced tail cannot double
            w.rows.append({"step": step, **{f"f{j}": rng.random() for j in range(200)}})
            step += 1
        w._flush()
        meta = pq.ParquetFile(path).metadata
        merged, replaced = meta.num_row_groups <= len(groups), ino not in (None, path.stat().st_ino)
        both += merged and replaced
        reclaims += replaced
        ino = path.stat().st_ino
        groups = [meta.row_group(i) for i in range(meta.num_row_groups)]
        first = pq.read_table(path, columns=["step"])["step"].to_pylist()
        starts = [sum(g.num_rows for g in groups[:i]) for i in range(len(groups))]
        size = [sum(g.column(j).total_compressed_size for j in range(g.num_columns)) for g in groups]
        big = {first[s]: g.num_rows for s, g, b in zip(starts, groups, size) if b >= 1 << 20}
        assert kept.items() <= big.items()  # same first row and length: not merged again
        kept = big
        tail = 0
        while tail < len(groups) and size[-1 - tail] < 1 << 20:
            tail += 1
        most_tail = max(most_tail, tail)
        assert first == list(range(step))
    assert w.errors == 0 and len(kept) >= 3 and 2 <= most_tail <= 16 and reclaims >= 2 and both == 0


def test_footers_stay_within_what_the_writer_reads(tmp_path, monkeypatch):
    """When the next footer would pass the writer's limit, the file is rewritten
    in longer row groups; it keeps being appended to, every row in order."""
    path = tmp_path / "m.parquet"
    monkeypatch.setattr(lazyquill, "_footer_limit", 2500)
    w = AsyncMetricsWriter(AsyncBuffer(1), path)
    n, longest = 0, 0
    for _ in range(12):
        w.rows.extend({"step": n + i, "loss": 0.5} for i in range(16384))
        n += 16384
        w._flush()
        data = path.read_bytes()
        assert int.from_bytes(data[-8:-4], "little") <= 2500
        meta = pq.ParquetFile(path).metadata
        longest = max(longest, max(meta.row_group(i).num_rows for i in range(meta.num_row_groups)))
    assert longest > 16384 and w.errors == 0
    assert pq.read_table(path)["step"].to_pylist() == list(range(n))


def test_symbolic_link_path_writes_through_to_its_target(tmp_path):
    target = tmp_path / "shared" / "m.parquet"
    target.parent.mkdir()
    link = tmp_path / "m.parquet"
    link.symlink_to(target)
    w = AsyncMetricsWriter(AsyncBuffer(1), link)
    for rows in ([{"step": 0, "a": 1.0}], [{"step": 1, "a": 2.0}], [{"step": 2, "b": "new"}], [{"step": 3}]):
        w.rows.extend(rows)
        w._flush()
    assert link.is_symlink() and w.errors == 0
    assert pq.read_table(target)["step"].to_pylist() == [0, 1, 2, 3]
    assert listing(tmp_path / "shared") == ["m.parquet"] and (tmp_path / "shared" / ".m.parquet.lock").exists()


TWO = textwrap.dedent("""
    import contextlib, io, json, os, sys, threading, time
    from lumora.storage.lazyquill import AsyncMetricsWriter
    from lumora.storage.lazytray import AsyncBuffer
    path, src, backup = sys.argv[1], sys.argv[2], sys.argv[3] == "backup"
    def copy_folder():  # opens and closes every file of the folder, the lock file too
        folder = os.path.dirname(path)
        while True:
            for name in os.listdir(folder):
                try:
                    with open(os.path.join(folder, name), "rb") as f:
                        f.read(1)
                except OSError:
                    pass
    if backup:
        threading.Thread(target=copy_folder, daemon=True).start()
    w = AsyncMetricsWriter(AsyncBuffer(1), path)
    out = io.StringIO()
    k, t0 = 0, time.time()
    with contextlib.redirect_stdout(out):
        while time.time() - t0 < 1.5:
            m = (1, 7, 40)[k % 3]
            w.rows.extend({"src": src, "k": j, "val": j * 0.5} for j in range(k, k + m))
            w._flush()
            k += m
    print(json.dumps([w.rows_written, w.errors, out.getvalue()]))
""")


@pytest.mark.parametrize("setup", ["plain", "backup", "lock_is_a_directory"])
def test_two_writer_processes_on_one_file(tmp_path, setup):
    """Two processes appending to one file take turns: every row each counted
    is in the file once, the file reads throughout. So too while a thread of one
    of them opens and closes every file of the folder (the lock belongs to the
    open file, so another descriptor's close leaves it held), and where the lock
    file cannot be used (the metrics file's own lock keeps the turns)."""
    import json

    path = tmp_path / "m.parquet"
    pd.DataFrame({"src": ["seed"], "k": [0], "val": [0.0]}).to_parquet(path, index=False)
    if setup == "lock_is_a_directory":
        (tmp_path / ".m.parquet.lock").mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", TWO, str(path), s, setup if s == "A" else ""],
            stdout=subprocess.PIPE,
            text=True,
            env=env,
        )
        for s in "AB"
    ]
    counted = [json.loads(p.communicate(timeout=60)[0].splitlines()[-1]) for p in procs]
    rows = pq.read_table(path).to_pylist()[1:]
    for src, (written, errors, _) in zip("AB", counted):
        mine = [r["k"] for r in rows if r["src"] == src]
        assert errors == 0 and written > 0 and sorted(mine) == list(range(written))
    assert len(rows) == sum(c[0] for c in counted) and all(r["val"] == r["k"] * 0.5 for r in rows)
    assert not any("unreadable" in f or ".tmp-" in f for f in os.listdir(tmp_path))
    for _, _, said in counted:
        assert "not locked" not in said and "cut back" not in said
        assert said.count("lock file unusable") == (setup == "lock_is_a_directory")


def test_rows_logged_during_a_long_rewrite_are_taken(tmp_path, monkeypatch):
    """A new column rewrites the whole file; rows pushed meanwhile are taken
    from the buffer between row groups instead of overflowing it."""
    path = tmp_path / "m.parquet"
    flushed(path, [row(i) for i in range(3 * 16384)])
    b = AsyncBuffer(5)
    real = pq.ParquetWriter
    pushed = []

    class Producing(real):
        def write_table(self, table, *a, **kw):
            for _ in range(4):  # a producer logging while the group is written
                pushed.append(len(pushed))
                b.push(row(3 * 16384 + 1 + pushed[-1]))
            return super().write_table(table, *a, **kw)

    w = AsyncMetricsWriter(b, path, flush_interval=1)
    w.rows.append(row(3 * 16384, note="n"))
    monkeypatch.setattr(pq, "ParquetWriter", Producing)
    w._flush()
    monkeypatch.undo()
    assert b.dropped_count == 0 and len(w.rows) + len(b) == len(pushed) == 16
    w.start()
    wait_for(lambda: w.rows_written == 1 + len(pushed))
    w.stop()
    assert pd.read_parquet(path)["step"].tolist() == list(range(3 * 16384 + 1 + len(pushed)))


def test_path_reader_across_a_reclaim_gets_an_error_never_a_wrong_row(tmp_path):
    """A path reader (what pq.read_table does) reads the footer on one open and
    the row groups on a second; a reclaim renames a new file over the path in
    between. With row groups of equal byte sizes (columns of one shape, each
    flush a run of one value), the old offsets fall on chunks of the same size in
    the new file: the read fails or is right, never another chunk's values."""
    import pyarrow.dataset as ds
    import pyarrow.fs as pafs

    path = tmp_path / "m.parquet"
    fs, fmt = pafs.LocalFileSystem(), ds.ParquetFileFormat()
    w = AsyncMetricsWriter(AsyncBuffer(1), path)

    def flush(f):
        w.rows.extend({"k": f, **{f"c{j}": float(f * 10 + j) for j in range(6)}} for _ in range(4096))
        w._flush()

    flush(0)
    straddled = errors = 0
    for f in range(1, 200):
        frag = fmt.make_fragment(str(path), fs)
        schema = frag.physical_schema  # the footer, read and kept
        ino = os.stat(path).st_ino
        flush(f)
        if os.stat(path).st_ino == ino:
            continue
        straddled += 1
        try:
            t = ds.FileSystemDataset([frag], schema=schema, format=fmt, filesystem=fs).to_table()
        except OSError:
            errors += 1
            continue
        ks = t.column("k").to_pylist()
        for j in range(6):
            assert t.column(f"c{j}").to_pylist() == [float(k * 10 + j) for k in ks]
        if straddled >= 6:
            break
    assert straddled >= 3 and w.errors == 0
    assert pq.read_table(path).num_rows == 4096 * (f + 1)


READ_ONLY_FOLDER = 0o555


def without_file_mode_override(cmd):
    """The command, run without root's right to ignore file modes."""
    if os.geteuid() != 0:
        return cmd
    if not shutil.which("setpriv"):
        pytest.skip("root without setpriv: the folder's mode would not apply")
    caps = "-dac_override,-dac_read_search"
    return ["setpriv", f"--inh-caps={caps}", f"--bounding-set={caps}", *cmd]


RO_CHILD = textwrap.dedent("""
    import contextlib, io, json, sys
    from lumora.storage.lazyquill import AsyncMetricsWriter
    from lumora.storage.lazytray import AsyncBuffer
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        w = AsyncMetricsWriter(AsyncBuffer(1), sys.argv[1])
        for k in range(120):
            w.rows.extend({"step": k * 40 + i, "loss": 0.5} for i in range(40))
            w._flush()
        appended = (w.rows_written, w.errors)
        w.rows.append({"step": -2, "loss": 0.5, "note": "a new column"})
        for _ in range(3):
            w._retry_at = 0.0
            w._flush()
    print(json.dumps([appended, w.rows_written, w.stats()["pending_rows"], out.getvalue()]))
""")


@pytest.mark.skipif(not hasattr(os, "geteuid"), reason="POSIX modes")
def test_read_only_folder(tmp_path):
    """A writable metrics file in a folder that takes no new file: flushes append
    (the file itself is locked), the reclaim that cannot run is said once and is
    no error, and rows that need a rewrite wait, said once."""
    import json

    folder = tmp_path / "shared"
    folder.mkdir()
    path = folder / "m.parquet"
    flushed(path, [{"step": -1, "loss": 0.5}])
    (folder / ".m.parquet.lock").unlink()
    cmd = without_file_mode_override([sys.executable, "-c", RO_CHILD, str(path)])
    folder.chmod(READ_ONLY_FOLDER)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=120)
    finally:
        folder.chmod(stat.S_IRWXU)
    appended, written, pending, said = json.loads(out.stdout.strip().splitlines()[-1])
    assert appended == [4800, 0] and written == 4800 and pending == 1
    assert pq.read_table(path)["step"].to_pylist() == list(range(-1, 4800))
    assert said.count("lock file unusable") == 1 and "not locked" not in said
    assert said.count("keeps the space of its old footers") == 1
    assert said.count("wait in memory") == 1 and "[Errno 13]" in said and "Error writing metrics" not in said


RO_NEW_KEY_CHILD = textwrap.dedent("""
    import contextlib, io, json, sys
    from lumora.storage.lazyquill import AsyncMetricsWriter
    from lumora.storage.lazytray import AsyncBuffer
    out = io.StringIO()
    seen = []
    def fit(a, b):
        return [{"step": i, "loss": 0.5} for i in range(a, b)]
    with contextlib.redirect_stdout(out):
        w = AsyncMetricsWriter(AsyncBuffer(1), sys.argv[1], flush_interval=10)
        w.rows.extend(fit(0, 10))
        w._flush()
        # one row with a new key among rows that fit: only it waits
        w.rows.extend(fit(10, 15) + [{"step": 15, "loss": 0.5, "lr": 0.1}] + fit(16, 20))
        w._flush()
        seen.append([w.rows_written, w.stats()["pending_rows"], w.errors])
        for k in range(3):  # the rewrite is not tried again at once; rows that fit go on
            w.rows.extend(fit(20 + 10 * k, 30 + 10 * k))
            w._flush()
        seen.append([w.rows_written, w.stats()["pending_rows"], w.errors])
        # more rows that need the rewrite than the bound (10 intervals) keeps
        w.rows.extend({"step": 1000 + i, "lr": 0.1} for i in range(150))
        w._flush()
        seen.append([w.rows_written, w.stats()["pending_rows"], w.errors])
    print(json.dumps([seen, out.getvalue()]), flush=True)
    sys.stdin.readline()  # the folder takes new files again
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        w.start()
        w.stop()
    print(json.dumps([w.rows_written, w.stats()["pending_rows"], out.getvalue()]), flush=True)
""")


@pytest.mark.skipif(not hasattr(os, "geteuid"), reason="POSIX modes")
def test_read_only_folder_new_key_holds_back_only_its_rows(tmp_path):
    """A row with a new key needs a rewrite the folder refuses: rows that fit
    the file go on being appended, only the others wait (bounded, the excess
    dropped and counted), and at stop, with the folder writable again, the
    waiting rows are written."""
    import json

    folder = tmp_path / "shared"
    folder.mkdir()
    path = folder / "m.parquet"
    flushed(path, [{"step": -1, "loss": 0.5}])
    cmd = without_file_mode_override([sys.executable, "-c", RO_NEW_KEY_CHILD, str(path)])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    folder.chmod(READ_ONLY_FOLDER)
    child = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        first = child.stdout.readline()
    finally:
        folder.chmod(stat.S_IRWXU)
    out, _ = child.communicate("go\n", timeout=120)
    seen, said = json.loads(first)
    written, pending, said_at_stop = json.loads(out.strip().splitlines()[-1])
    assert seen == [[19, 1, 1], [49, 1, 1], [49, 100, 1]], said
    assert said.count("wait in memory") == 1 and said.count("51 metrics rows dropped") == 1, said
    assert written == 149 and pending == 0
    assert "51 rows not written" in said_at_stop and "51 dropped while waiting for a rewrite" in said_at_stop
    t = pq.read_table(path)
    kept = [s for s in range(50) if s != 15]
    assert t["step"].to_pylist() == [-1, *kept, 15, *range(1000, 1099)]
    assert t["lr"].to_pylist() == [None] * 50 + [0.1] * 100


RO_FITS_CHILD = textwrap.dedent("""
    import contextlib, io, json, sys
    from lumora.storage.lazyquill import AsyncMetricsWriter
    from lumora.storage.lazytray import AsyncBuffer
    with contextlib.redirect_stdout(io.StringIO()):
        w = AsyncMetricsWriter(AsyncBuffer(1), sys.argv[1])
        w.rows.extend(json.loads(sys.argv[2]))
        w._flush()
    print(json.dumps([w.rows_written, [r["step"] for r in w.rows]]))
""")


@pytest.mark.skipif(not hasattr(os, "geteuid"), reason="POSIX modes")
@pytest.mark.parametrize(
    "column, value",
    [(pa.float64(), 2**53 + 1), (pa.float64(), -(2**60)), (pa.float32(), 2**24 + 1)],
    ids=["float64", "float64_negative", "float32"],
)
def test_read_only_folder_writes_every_row_pyarrow_stores(tmp_path, column, value):
    """In a folder that takes no new file, a value its column cannot hold as
    pyarrow stores it waits with the rows that need a rewrite (a new key), and
    holds back no row that fits."""
    import json

    folder = tmp_path / "shared"
    folder.mkdir()
    path = folder / "m.parquet"
    pq.write_table(pa.table({"step": pa.array([-1], pa.int64()), "v": pa.array([1], column)}), path)
    batch = [{"step": i, "v": 0.5} for i in range(6)]
    batch[2]["v"] = value
    batch[4]["new"] = "key"
    cmd = without_file_mode_override([sys.executable, "-c", RO_FITS_CHILD, str(path), json.dumps(batch)])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    folder.chmod(READ_ONLY_FOLDER)
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=120)
    finally:
        folder.chmod(stat.S_IRWXU)
    written, waiting = json.loads(out.stdout.strip().splitlines()[-1])
    assert (written, waiting) == (4, [2, 4]), out.stderr
    assert pq.read_table(path)["step"].to_pylist() == [-1, 0, 1, 3, 5]


FORK_CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    from lumora.storage import lazyquill
    from lumora.storage.lazyquill import AsyncMetricsWriter, recover_metrics_file
    from lumora.storage.lazytray import AsyncBuffer
    path = sys.argv[1]
    w = AsyncMetricsWriter(AsyncBuffer(1), path)
    stop = threading.Event()
    def flusher():
        k = 0
        while not stop.is_set():
            w.rows.extend({"step": k + i, "note": "x" * 200} for i in range(3000))
            k += 3000
            w._flush()
    t = threading.Thread(target=flusher)
    t.start()
    time.sleep(0.5)
    # Whether the flusher held (or awaited) its turn at the instant of the fork:
    # counted under the GIL, which the forking thread holds until the fork.
    landed = []
    os.register_at_fork(before=lambda: landed.append(lazyquill._turns_held() > 0))
    codes = []
    while sum(landed) < 8 and len(landed) < 400:
        time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            signal.alarm(10)
            w2 = AsyncMetricsWriter(AsyncBuffer(1), path + ".child")
            w2.rows.append({"step": 0})
            w2._flush()
            recover_metrics_file(path)
            os._exit(0 if w2.rows_written == 1 else 1)
        codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    stop.set()
    t.join()
    print(json.dumps([codes, w.errors, sum(landed)]))
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork")
def test_child_forked_during_a_flush_holds_no_turn(tmp_path):
    import json

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(
        [sys.executable, "-W", "ignore", "-c", FORK_CHILD, str(tmp_path / "m.parquet")],
        capture_output=True,
        text=True,
        env=env,
        timeout=180,
    )
    codes, errors, landed = json.loads(out.stdout.strip().splitlines()[-1])
    assert landed == 8 and codes == [0] * len(codes) and errors == 0


HOLD = textwrap.dedent("""
    import fcntl, os, sys, time
    fds = [os.open(p, os.O_RDWR | os.O_CREAT, 0o666) for p in sys.argv[1:]]
    for fd in fds:
        fcntl.lockf(fd, fcntl.LOCK_EX)
    print("held", flush=True)
    sys.stdin.read()
""")


@pytest.fixture
def lock_holder():
    """Another process that holds the locks of the given files until released (or the test ends)."""
    holders = []

    def release():
        while holders:
            h = holders.pop()
            h.stdin.close()
            h.wait()

    def hold(*paths):
        h = subprocess.Popen(
            [sys.executable, "-c", HOLD, *map(str, paths)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        holders.append(h)
        assert h.stdout.readline().strip() == "held"
        return release

    yield hold
    release()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="OFD locks meet the fcntl lock of another program")
@pytest.mark.parametrize("interval, n", [(1000, 10), (50, 730)], ids=["few", "beyond_the_pending_bound"])
def test_stop_that_gives_up_says_how_many_rows_are_not_written(tmp_path, capsys, lock_holder, interval, n):
    """Another process holds the file's lock past stop()'s wait: stop() returns
    and says how many rows are not written yet; the thread goes on and writes
    every one of them once the lock is free."""
    release = lock_holder(tmp_path / ".m.parquet.lock")
    b = AsyncBuffer(0)
    w = started(b, tmp_path / "m.parquet", flush_interval=interval, flush_seconds=60)
    for i in range(n):
        b.push(row(i))
    w.stop()
    assert w.is_alive()
    assert f"{n} rows not written yet" in capsys.readouterr().out
    release()
    w.join(60)
    assert not w.is_alive() and pd.read_parquet(tmp_path / "m.parquet")["step"].tolist() == list(range(n))
    assert w.rows_written == n and "not written" not in capsys.readouterr().out


def test_stop_writes_every_queued_row(tmp_path, capsys):
    """Rows queued far beyond ten flush intervals are all written at stop, in
    order, and nothing is said to be lost."""
    path = tmp_path / "m.parquet"
    b = AsyncBuffer(50000)
    w = started(b, path, flush_interval=10, flush_seconds=60)
    for i in range(20000):
        b.push(row(i))
    w.stop()
    w.join(60)
    assert pq.read_table(path)["step"].to_pylist() == list(range(20000))
    assert w.stats()["rows_written"] == 20000 and w.stats()["pending_rows"] == 0 and len(b) == 0
    assert "not written" not in capsys.readouterr().out


def test_rows_that_end_unwritten_are_counted_once(tmp_path, capsys):
    """Writes that keep failing (the path is a folder) and a buffer that was
    full: at stop one line gives every row not written, by cause."""
    path = tmp_path / "m.parquet"
    path.mkdir()
    b = AsyncBuffer(5)
    for i in range(8):
        b.push(row(i))
    w = started(b, path, flush_interval=2, flush_seconds=60)
    w.stop()
    w.join(60)
    out = capsys.readouterr().out
    lines = [line for line in out.splitlines() if "rows not written" in line]
    assert len(lines) == 1 and lines[0].startswith(WARN), out
    assert "8 rows not written" in lines[0] and "3 dropped by the full buffer" in lines[0]
    assert w.rows_written == 0


EXIT_CHILD = textwrap.dedent("""
    import atexit, signal, sys
    from lumora.storage.lazyquill import AsyncMetricsWriter
    from lumora.storage.lazytray import AsyncBuffer
    folder, writers, ends = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    for k in range(writers):
        b = AsyncBuffer(0)
        w = AsyncMetricsWriter(b, f"{folder}/m{k}.parquet", flush_interval=5, flush_seconds=60)
        w.start()
        for i in range(12):
            b.push({"step": i})
    if ends != "deadline":
        # A second Ctrl-C, or a signal handler calling sys.exit, while the exit hook waits.
        def interrupt(*_):
            raise KeyboardInterrupt if ends == "interrupt" else SystemExit(3)
        signal.signal(signal.SIGALRM, interrupt)
        atexit.register(signal.setitimer, signal.ITIMER_REAL, 0.5)  # runs before the writers' hook
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="OFD locks meet the fcntl lock of another program")
@pytest.mark.parametrize("writers, ends", [(1, "deadline"), (3, "deadline"), (2, "interrupt"), (1, "sys_exit")])
def test_exit_while_the_last_flush_waits_says_what_is_lost(tmp_path, lock_holder, writers, ends):
    """The process ends while its writers wait for another process's lock: the
    exit says once per writer how many rows are lost, whatever ends the exit
    hook's wait, and the process exits cleanly (no crash of a writer thread
    left running as the interpreter finalizes)."""
    lock_holder(*(tmp_path / f".m{k}.parquet.lock" for k in range(writers)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(
        [sys.executable, "-c", EXIT_CHILD, str(tmp_path), str(writers), ends],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    lines = [line for line in out.stdout.splitlines() if "not written" in line]
    assert out.returncode == 0 and "Fatal" not in out.stderr, out.stderr
    assert len(lines) == writers and all("12 rows not written" in line and "exit" in line for line in lines), out


def test_rows_left_in_the_buffer_at_stop_are_counted(tmp_path, capsys):
    """Rows the buffer still holds when the thread ends (pushed while stop
    drained, or not given up by the buffer) are counted in the closing line."""

    class Holding:
        def pop(self, timeout=None):
            return None

        def __len__(self):
            return 7

    w = started(Holding(), tmp_path / "m.parquet")
    w.stop()
    w.join(60)
    assert "7 rows not written (7 still in the buffer)" in capsys.readouterr().out


# ---------------------------------------------------------------- the turn at its edges

NOCAPS = [
    "setpriv",
    "--inh-caps=-dac_override,-dac_read_search,-fowner",
    "--bounding-set=-dac_override,-dac_read_search,-fowner",
    "--",
]


def without_root_rights():
    """The prefix that runs a command without root's right to ignore file modes; None where that cannot be had."""
    import shutil

    if not sys.platform.startswith("linux") or os.geteuid() != 0 or not shutil.which("setpriv"):
        return None
    return NOCAPS


RACER = textwrap.dedent("""
    import json, os, sys, time
    from lumora.storage.lazyquill import AsyncMetricsWriter
    from lumora.storage.lazytray import AsyncBuffer
    path, wid, batches, go = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    w = AsyncMetricsWriter(AsyncBuffer(1), path, flush_interval=10**9, flush_seconds=1e9)
    open(go + "." + str(wid), "w").close()
    while not os.path.exists(go):
        time.sleep(0.0005)
    acked = []
    for k in range(batches):
        b = wid * 1000 + k
        # Batches of several sizes, one with a column of its own (a rewrite).
        w.rows[:] = [{"b": b, "i": i, **({f"w{wid}": 1.0} if k == 2 else {})} for i in range((5, 50, 200)[k % 3])]
        before = w.rows_written
        w._flush()
        if not w.rows and w.rows_written > before:
            acked.append([b, (5, 50, 200)[k % 3]])
        del w.rows[:]
    print(json.dumps(acked))
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="lock file modes and setpriv")
@pytest.mark.parametrize(
    "start, lock, writers, batches, rounds",
    [
        ("missing", "directory", 3, 9, 2),  # only the creation of the file keeps them apart
        ("missing", "mode_000", 3, 9, 2),  # another user's lock file
        ("unreadable", "directory", 2, 1, 6),  # one moves the file aside while the other waits on its lock
    ],
)
def test_writers_on_a_file_that_appears_or_vanishes_keep_every_row(tmp_path, start, lock, writers, batches, rounds):
    """Writer processes start together where the lock file cannot be used: a file
    that appears or vanishes while one waits is never its file, so each row a
    writer reports written is in the file exactly once."""
    prefix = []
    if lock == "mode_000":
        prefix = without_root_rights()
        if prefix is None and os.geteuid() == 0:
            pytest.skip("needs setpriv to give up root's rights")
        prefix = prefix or []
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for r in range(rounds):
        d = tmp_path / f"r{r}"
        d.mkdir()
        d.chmod(0o777)
        path = d / "m.parquet"
        if lock == "directory":
            (d / ".m.parquet.lock").mkdir()
        else:
            (d / ".m.parquet.lock").write_bytes(b"")
            (d / ".m.parquet.lock").chmod(0)
        if start == "unreadable":
            path.write_bytes(b"PAR1" + os.urandom(4000) + b"\x10\x00\x00\x00PAR1")
            path.chmod(0o666)
        go = str(d / "go")
        kids = [
            subprocess.Popen(
                prefix + [sys.executable, "-c", RACER, str(path), str(k + 1), str(batches), go],
                stdout=subprocess.PIPE,
                text=True,
                env=env,
            )
            for k in range(writers)
        ]
        wait_for(lambda: all(os.path.exists(f"{go}.{k + 1}") for k in range(writers)), timeout=120)
        open(go, "w").close()
        acked = [b for k in kids for b in json.loads(k.communicate(timeout=300)[0].splitlines()[-1])]
        t = pq.read_table(path, columns=["b", "i"])
        got = sorted(zip(t["b"].to_pylist(), t["i"].to_pylist()))
        assert len(got) == len(set(got))  # nothing twice
        want = sorted((b, i) for b, n in acked for i in range(n))
        assert set(want) <= set(got) and len(acked) == writers * batches
        assert not [f for f in os.listdir(d) if "unreadable" in f] or start == "unreadable"


PRELOADS = {
    # link() refused, as on FAT, exFAT and many FUSE mounts.
    "no_links": """
        int link(const char *a, const char *b) { (void) a; (void) b; errno = EPERM; return -1; }
        int linkat(int fa, const char *a, int fb, const char *b, int f) {
            (void) fa; (void) a; (void) fb; (void) b; (void) f; errno = EPERM; return -1;
        }""",
    # A temporary that keeps its name after the link.
    "unlink_refused": """
        int unlink(const char *p) {
            if (strstr(p, ".tmp-")) { errno = EBUSY; return -1; }
            return (int) syscall(SYS_unlinkat, AT_FDCWD, p, 0);
        }""",
    # fsync of a folder fails (a failing disk) after a new file took its name.
    "dir_fsync_eio": """
        static int failing(int fd, long no) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) { errno = EIO; return -1; }
            return (int) syscall(no, fd);
        }
        int fsync(int fd) { return failing(fd, SYS_fsync); }
        int fdatasync(int fd) { return failing(fd, SYS_fdatasync); }""",
    # A file system without locks (some network file systems).
    "no_locks": """
        static int refused(int cmd) {
            return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
        }
        int fcntl(int fd, int cmd, ...) {
            va_list ap; va_start(ap, cmd); void *arg = va_arg(ap, void *); va_end(ap);
            if (refused(cmd)) { errno = ENOLCK; return -1; }
            return (int) syscall(SYS_fcntl, fd, cmd, arg);
        }
        int fcntl64(int fd, int cmd, ...) {
            va_list ap; va_start(ap, cmd); void *arg = va_arg(ap, void *); va_end(ap);
            if (refused(cmd)) { errno = ENOLCK; return -1; }
            return (int) syscall(SYS_fcntl, fd, cmd, arg);
        }
        int flock(int fd, int op) { (void) fd; (void) op; errno = ENOLCK; return -1; }""",
}

FIRST_FLUSHES = textwrap.dedent("""
    import contextlib, io, json, os, sys
    from lumora.storage.lazyquill import AsyncMetricsWriter
    from lumora.storage.lazytray import AsyncBuffer
    path = sys.argv[1]
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        w = AsyncMetricsWriter(AsyncBuffer(1), path)
        for k in range(3):
            w.rows.append({"step": k})
            w._retry_at = 0.0
            w._flush()
        left = sorted(os.listdir(os.path.dirname(path)))
    print(json.dumps([w.rows_written, w.errors, left, out.getvalue()]))
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="LD_PRELOAD")
@pytest.mark.parametrize(
    "case, said, not_said",
    [
        (
            "no_links",
            ["folder has no hard links: a new metrics file takes its name by a rename that never replaces"],
            ["Error"],
        ),
        ("unlink_refused", ["temporary name stays"], ["Error", "names (hard links)"]),
        ("dir_fsync_eio", ["folder could not be flushed (Input/output error)"], ["Error", "takes no new file"]),
        ("no_locks", ["not locked (the file system offers no locks)"], ["itself is locked", "Error"]),
    ],
)
def test_first_flushes_where_the_file_system_lacks_a_feature(tmp_path, case, said, not_said):
    """A new file is made and every row written where the file system has no
    hard links, where a temporary keeps its name, or where it offers no locks;
    each is said once, in true words, and no temporary is left after the next flush."""
    import shutil

    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler")
    src = tmp_path / "pre.c"
    src.write_text(
        "#define _GNU_SOURCE\n#include <errno.h>\n#include <fcntl.h>\n#include <stdarg.h>\n"
        "#include <string.h>\n#include <sys/stat.h>\n#include <sys/syscall.h>\n#include <unistd.h>\n" + PRELOADS[case]
    )
    lib = tmp_path / "pre.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(lib), str(src)], check=True)
    (tmp_path / "d").mkdir()
    path = tmp_path / "d" / "m.parquet"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), LD_PRELOAD=str(lib))
    out = subprocess.run(
        [sys.executable, "-c", FIRST_FLUSHES, str(path)], capture_output=True, text=True, env=env, timeout=120
    )
    written, errors, left, text = json.loads(out.stdout.strip().splitlines()[-1])
    assert written == 3 and errors == 0 and pq.read_table(path)["step"].to_pylist() == [0, 1, 2]
    assert [f for f in left if not f.endswith(".lock")] == ["m.parquet"]
    for s in said:
        assert text.count(s) == 1, text
    for s in not_said:
        assert s not in text, text


def test_flush_alone_removes_stale_temporaries_and_leaves_a_neighbours(tmp_path):
    """A killed writer's temporary goes at the next flush (no start needed); a
    neighbour file named like a temporary, and its own temporaries, stay."""
    flushed(tmp_path / "m.parquet", [row(0)])
    flushed(tmp_path / "m.parquet.tmp-x", [row(0)])
    ours = [tmp_path / ".m.parquet.tmp-999999999-1", tmp_path / ".m.parquet.tmp-1-2.placed"]
    theirs = [tmp_path / ".m.parquet.tmp-x.tmp-999999999-1", tmp_path / ".m.parquet.tmp-xy"]
    for p in ours + theirs:
        p.write_bytes(b"x")
    w = flushed(tmp_path / "m.parquet", [row(1)])
    assert w.errors == 0 and not any(p.exists() for p in ours) and all(p.exists() for p in theirs)
    assert pd.read_parquet(tmp_path / "m.parquet.tmp-x")["step"].tolist() == [0]


def test_folder_is_looked_through_on_the_first_turn_and_after_a_failure(tmp_path, monkeypatch):
    """A flush does not list the folder (slow beside many files) unless it is
    the process's first turn on the file or the flush before it failed."""
    w = flushed(tmp_path / "m.parquet", [row(0)])
    stale = tmp_path / ".m.parquet.tmp-999999999-1"
    stale.write_bytes(b"x")
    w.rows.append(row(1))
    w._flush()
    assert stale.exists() and w.rows_written == 2

    def fail():
        raise OSError(5, "Input/output error")

    monkeypatch.setattr(lazyquill, "_before_sync", fail)
    w.rows.append(row(2))
    w._flush()
    assert w.errors == 1 and stale.exists()
    monkeypatch.setattr(lazyquill, "_before_sync", None)
    w._retry_at = 0.0
    w._flush()
    assert not stale.exists() and pq.read_table(tmp_path / "m.parquet")["step"].to_pylist() == [0, 1, 2]


def test_turns_of_files_done_with_are_not_kept(tmp_path):
    """A process writing many files keeps no per-file turn once their flushes end."""
    for i in range(50):
        flushed(tmp_path / f"m{i}.parquet", [row(0)])
    assert lazyquill._turns_held() == 0


def test_facts_about_files_stay_bounded_by_files(tmp_path):
    """What a process knows of files it wrote (row groups known to read) is kept
    for the files written last only, however many distinct files it writes."""
    for i in range(300):
        flushed(tmp_path / f"m{i}.parquet", [row(0)])
    assert 0 < lazyquill._known_files() <= 256


KILLED_AFTER_WRITE = textwrap.dedent("""
    import os, signal, sys
    import lumora.storage.lazyquill as lq
    from lumora.storage.lazytray import AsyncBuffer
    path, first, batches = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    w = lq.AsyncMetricsWriter(AsyncBuffer(1), path, flush_interval=10**9, flush_seconds=1e9)
    for b in range(first, first + batches):
        w.rows.extend({"b": b, "i": i} for i in range(100))
        w._flush()
        assert not w.rows
        print(os.path.getsize(path), flush=True)
    # The next append's bytes reach the file; the process dies before its record is cleared.
    lq._before_sync = lambda: os.kill(os.getpid(), signal.SIGKILL)
    w.rows.extend({"b": first + batches, "i": i} for i in range(100))
    w._flush()
""")


@pytest.mark.skipif(not hasattr(os, "link") or sys.platform == "win32", reason="hard links and SIGKILL")
@pytest.mark.parametrize("second", ["second name", "no lock file"])
def test_a_stale_record_never_cuts_appends_made_after_it(tmp_path, second):
    """A writer killed after its append reached the file leaves its record; a
    second writer that does not see it (through a second name, with its own lock
    file; or unable to use the lock file) appends past it and is killed
    mid-append. The stale record cuts nothing; the second writer's record, kept
    in its own lock file or a record file of its own, cuts exactly its torn write."""
    path, other = tmp_path / "m.parquet", tmp_path / "n.parquet"
    lock = tmp_path / ".m.parquet.lock"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

    def run(p, first, batches):
        out = subprocess.run(
            [sys.executable, "-c", KILLED_AFTER_WRITE, str(p), str(first), str(batches)],
            capture_output=True,
            text=True,
            env=env,
            timeout=120,
        )
        assert out.returncode == -signal.SIGKILL, out.stderr
        return [int(line) for line in out.stdout.split("\n") if line.isdigit()]  # past the warnings

    run(path, 0, 1)
    assert lock.stat().st_size > 0  # the record stayed
    if second == "second name":
        os.link(path, other)
        ends = run(other, 10, 3)
    else:
        kept = lock.read_bytes()
        lock.unlink()
        lock.mkdir()  # unusable for the second writer
        ends = run(path, 10, 3)
        assert [p.name for p in tmp_path.glob(".m.parquet.record-*")]  # where its record went
        lock.rmdir()
        lock.write_bytes(kept)
    with open(path, "r+b") as f:  # the second writer's last append torn
        f.truncate(ends[-1] + (os.path.getsize(path) - ends[-1]) // 2)
    torn = os.path.getsize(path)
    assert recover_metrics_file(path) == torn - ends[-1]
    assert lock.stat().st_size == 0 and not list(tmp_path.glob(".m.parquet.record-*"))
    if second == "second name":
        assert recover_metrics_file(other) == 0
    t = pq.read_table(path)
    assert sorted(set(t["b"].to_pylist())) == [0, 1, 10, 11, 12] and t.num_rows == 500
