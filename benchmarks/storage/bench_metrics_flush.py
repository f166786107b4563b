"""Cost of one metrics flush against the rows already in the file.

    python benchmarks/storage/bench_metrics_flush.py [ROWS_IN_FILE ...]
    python benchmarks/storage/bench_metrics_flush.py wide [COLUMNS] [FLUSHES]   (the wide-row part alone)

For each size (default 10,000 and 1,000,000 rows) a metrics file is filled with
TrainingMetrics rows by AsyncMetricsWriter (flushes of 16,384 rows up to the
size), then FLUSHES flushes of 100 rows each are timed on every file, taking
turns (so a busy machine slows all sizes alike), calling the writer's _flush
directly (no thread): mean, median and slowest flush, and the mean against the
first size. The peer is the rewrite every flush used to do: pandas
read_parquet, concat and to_parquet of the whole table (gzip), timed once per
size (best of 2 below 100,000 rows). The last columns give each file's size
after the run against its data (column chunks and one footer): replaced row
groups and old footers are reclaimed once they outweigh the data, a cost the
timed flushes include, as they include taking the writers' lock file.

Then, in one interleaved run (REPS rounds, each kind in turn, medians):
rows per second of the writer thread (rows pushed into an AsyncBuffer by the
caller's thread, timed until the writer has written them all) against
pyarrow.parquet.ParquetWriter writing the same row dictionaries in batches of
the same size with the same codec (gzip level 1, no dictionary), each batch
converted with pa.Table.from_pylist, at batches of 1,000 and 10,000 rows.

Then wide rows: FLUSHES (default 1,500) flushes of 1 to 50 rows (seeded) of
COLUMNS (default 300) float columns, timed one by one: the longest flush, and
the longest of those that reclaimed the file (its space of old footers and
replaced row groups outweighed the data, so the live bytes were copied to a new
file, laid out so that no page lands where the old file held a page header).
A reclaim holds the file's lock: every writer of the file waits for it. The
other long flushes are those that merge the short row groups at the end (read
and encoded again): with wide rows a merge stops at a megabyte of column chunks
or 256 KiB of their footer entries, and leaves a reclaim to the next flush.

Last, the peak memory of a flush that must write the file anew (its row brings
a new column) on an 80 MiB file that pyarrow wrote (1,000,000 rows of an int
and 8 float64 columns, row groups of 10,000), in a fresh process: the growth of
peak RSS and the peak of Arrow's memory pool, against the pool's peak when
pyarrow reads one row group of the file alone and against the bytes of a row
group as the writer writes them (16,384 rows).
"""

import contextlib
import io
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

from lumora.storage.lazyquill import AsyncMetricsWriter
from lumora.storage.lazytray import AsyncBuffer
from lumora.storage.rowplan import TrainingMetrics

FLUSHES = 400  # covers several merges of the short row groups at the end of the file
ROWS = 100


def rows(start, n):
    return [
        TrainingMetrics(epoch=i // 1000, step=i, timestamp=1.7e9 + i, train_loss=1.0 / (i + 1)).to_dict()
        for i in range(start, start + n)
    ]


def fill(path, total):
    w = AsyncMetricsWriter(AsyncBuffer(1), path)
    n = 0
    while n < total:
        k = min(16384, total - n)
        w.rows.extend(rows(n, k))
        n += k
        w._flush()
    return w, n


def ours(paths, sizes):
    writers = [fill(p, total) for p, total in zip(paths, sizes)]
    times = [[] for _ in sizes]
    for k in range(FLUSHES):
        for j in range(len(sizes)):
            i = (j + k) % len(sizes)
            w, n = writers[i]
            w.rows.extend(rows(n, ROWS))
            t0 = time.perf_counter()
            w._flush()
            times[i].append(time.perf_counter() - t0)
            writers[i] = (w, n + ROWS)
    sizes_out = []
    for p, (w, _) in zip(paths, writers):
        assert w.errors == 0 and pd.read_parquet(p, columns=["step"])["step"].is_monotonic_increasing
        sizes_out.append((p.stat().st_size, data_bytes(p)))
    return times, sizes_out


def data_bytes(path):
    meta = pq.ParquetFile(path).metadata
    chunks = sum(
        meta.row_group(i).column(j).total_compressed_size
        for i in range(meta.num_row_groups)
        for j in range(meta.num_columns)
    )
    return chunks + meta.serialized_size + 12


def peer(path, total):
    pd.DataFrame(rows(0, total)).to_parquet(path, engine="pyarrow", compression="gzip", index=False)
    new = pd.DataFrame(rows(total, ROWS))
    best = float("inf")
    for _ in range(2 if total < 100_000 else 1):
        t0 = time.perf_counter()
        df = pd.concat([pd.read_parquet(path), new], ignore_index=True)
        df.to_parquet(path, engine="pyarrow", compression="gzip", index=False)
        best = min(best, time.perf_counter() - t0)
    return best


THREAD_ROWS = 200_000
REPS = 3


def thread_rate(path, rows, batch):
    buf = AsyncBuffer(0)
    w = AsyncMetricsWriter(buf, path, flush_interval=batch, flush_seconds=1e9)
    w.start()
    t0 = time.perf_counter()
    for r in rows:
        buf.push(r)
    while w.rows_written < len(rows) and w.is_alive():
        time.sleep(0.001)
    dt = time.perf_counter() - t0
    w.stop()
    assert w.errors == 0 and pq.ParquetFile(path).metadata.num_rows == len(rows)
    return dt


def pyarrow_rate(path, rows, batch):
    t0 = time.perf_counter()
    first = pa.Table.from_pylist(rows[:batch])
    with pq.ParquetWriter(path, first.schema, compression="gzip", compression_level=1, use_dictionary=False) as wr:
        wr.write_table(first)
        for i in range(batch, len(rows), batch):
            wr.write_table(pa.Table.from_pylist(rows[i : i + batch], schema=first.schema))
    dt = time.perf_counter() - t0
    assert pq.ParquetFile(path).metadata.num_rows == len(rows)
    return dt


def throughput(d):
    data = rows(0, THREAD_ROWS)
    out = {}
    for batch in (1000, 10_000):
        times = {"thread": [], "pyarrow": []}
        for rep in range(REPS):
            for kind, f in (("thread", thread_rate), ("pyarrow", pyarrow_rate)):
                p = Path(d) / f"t_{kind}_{batch}_{rep}.parquet"
                times[kind].append(f(p, data, batch))
                p.unlink()
        out[batch] = {k: THREAD_ROWS / statistics.median(v) for k, v in times.items()}
    return out


REWRITE_CHILD = """
import contextlib, io, json, resource, sys
import pyarrow as pa, pyarrow.parquet as pq
pool = pa.default_memory_pool()
if sys.argv[2] == "read":
    pq.ParquetFile(sys.argv[1]).read_row_group(0, use_threads=False)
    print(json.dumps(dict(pool=pool.max_memory())))
    sys.exit()
from lumora.storage.lazyquill import AsyncMetricsWriter
from lumora.storage.lazytray import AsyncBuffer
w = AsyncMetricsWriter(AsyncBuffer(1), sys.argv[1], flush_interval=10**9, flush_seconds=1e9)
w.rows.append({"step": -1, **{f"c{i}": 0.5 for i in range(8)}, "extra": "new column"})
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
with contextlib.redirect_stdout(io.StringIO()):
    w._flush()
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(dict(rss=(after - before) * 1024, pool=pool.max_memory(), errors=w.errors, written=w.rows_written)))
"""


def rewrite_memory(d, n=1_000_000, group=10_000):
    path = Path(d) / "rewrite.parquet"
    schema = pa.schema([("step", pa.int64())] + [(f"c{i}", pa.float64()) for i in range(8)])
    rng = np.random.default_rng(0)
    with pq.ParquetWriter(path, schema) as wr:
        for g in range(0, n, group):
            cols = {"step": np.arange(g, g + group), **{f"c{i}": rng.random(group) for i in range(8)}}
            wr.write_table(pa.table(cols, schema=schema))

    def child(mode):
        out = subprocess.run([sys.executable, "-c", REWRITE_CHILD, str(path), mode], capture_output=True, text=True)
        return json.loads(out.stdout.strip().splitlines()[-1])

    size = path.stat().st_size
    read_one = child("read")["pool"]
    res = child("rewrite")
    assert res["errors"] == 0 and res["written"] == 1
    return size, read_one, res, 16384 * 9 * 8


def wide(d, cols=300, flushes=1500):
    path = Path(d) / "wide.parquet"
    rng = np.random.default_rng(3)
    w = AsyncMetricsWriter(AsyncBuffer(1), path, flush_interval=10**9, flush_seconds=1e9)
    k, times, reclaims, merges, ino, groups = 0, [], [], [], None, 0
    for _ in range(flushes):
        for _ in range(int(rng.integers(1, 51))):
            w.rows.append({"step": k, "loss": 1.0 / (k + 1), **{f"f{j}": (k * 31 + j) / 7.0 for j in range(cols)}})
            k += 1
        t0 = time.perf_counter()
        w._flush()
        dt = time.perf_counter() - t0
        now, n = path.stat().st_ino, pq.ParquetFile(path).metadata.num_row_groups
        (reclaims if ino is not None and now != ino else merges if 0 < n <= groups else times).append(dt)
        ino, groups = now, n
    assert w.errors == 0 and pq.ParquetFile(path).metadata.num_rows == k
    return k, times, reclaims, merges, path.stat().st_size


def print_wide(cols, flushes):
    with tempfile.TemporaryDirectory() as d, contextlib.redirect_stdout(io.StringIO()):
        k, times, reclaims, merges, size = wide(d, cols, flushes)
    longest = max(times + reclaims + merges)
    print(
        f"{cols} float columns, {flushes} flushes of 1-50 rows ({k:,} rows, file {size / 1e6:.1f} MB): "
        f"longest flush {longest * 1e3:.0f} ms; {len(reclaims)} reclaims, longest "
        f"{max(reclaims, default=0) * 1e3:.0f} ms; {len(merges)} merges of the short row groups (no reclaim), "
        f"longest {max(merges, default=0) * 1e3:.0f} ms; other flushes mean {statistics.mean(times) * 1e3:.1f} ms, "
        f"longest {max(times) * 1e3:.0f} ms"
    )


def main():
    if sys.argv[1:2] == ["wide"]:
        print_wide(int(sys.argv[2]) if len(sys.argv) > 2 else 300, int(sys.argv[3]) if len(sys.argv) > 3 else 1500)
        return
    sizes = [int(a) for a in sys.argv[1:]] or [10_000, 1_000_000]
    with tempfile.TemporaryDirectory() as d, contextlib.redirect_stdout(io.StringIO()):
        times, files = ours([Path(d) / f"m{i}.parquet" for i in range(len(sizes))], sizes)
        rewrite = [peer(Path(d) / f"p{i}.parquet", total) for i, total in enumerate(sizes)]
    base = statistics.mean(times[0])
    print(
        f"{'rows in file':>12} | {'mean ms':>8} | {'median':>7} | {'slowest':>8} | {'/ first':>7} | {'rewrite ms':>10}"
        f" | {'file MB':>7} | {'data MB':>7}"
    )
    for total, t, r, (size, data) in zip(sizes, times, rewrite, files):
        mean = statistics.mean(t)
        print(
            f"{total:>12,} | {mean * 1e3:8.2f} | {statistics.median(t) * 1e3:7.2f} | "
            f"{max(t) * 1e3:8.1f} | {mean / base:7.2f} | {r * 1e3:10.0f} | {size / 1e6:7.2f} | {data / 1e6:7.2f}"
        )
    with tempfile.TemporaryDirectory() as d, contextlib.redirect_stdout(io.StringIO()):
        rates = throughput(d)
    print()
    print(f"{'batch rows':>10} | {'thread rows/s':>13} | {'ParquetWriter rows/s':>20} | {'ratio':>5}")
    for batch, r in rates.items():
        print(f"{batch:>10,} | {r['thread']:>13,.0f} | {r['pyarrow']:>20,.0f} | {r['thread'] / r['pyarrow']:5.2f}")
    print()
    print_wide(300, 1500)
    with tempfile.TemporaryDirectory() as d:
        size, read_one, res, group = rewrite_memory(d)
    mib = 2**20
    print()
    print(
        f"rewrite of a {size / mib:.0f} MiB file: peak RSS +{res['rss'] / mib:.1f} MiB, Arrow pool peak "
        f"{res['pool'] / mib:.2f} MiB (reading one row group alone: {read_one / mib:.2f} MiB; "
        f"one row group of the writer's: {group / mib:.2f} MiB; pool peak beyond the one-group read: "
        f"{(res['pool'] - read_one) / group:.2f} row groups)"
    )


if __name__ == "__main__":
    main()
