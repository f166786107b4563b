"""Cost of one metrics flush against the rows already in the file.

    python benchmarks/storage/bench_metrics_flush.py [ROWS_IN_FILE ...]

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
"""

import contextlib
import io
import statistics
import sys
import tempfile
import time
from pathlib import Path

import pandas as pd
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


def main():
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


if __name__ == "__main__":
    main()
