"""Cost of one metrics flush beside many other files in the metrics file's folder.

    python benchmarks/storage/bench_metrics_full_folder.py [OTHERS ...]   (default 0 and 100000)

For each count a fresh folder gets OTHERS empty files beside the metrics file;
then 50 flushes of 10 rows each are timed into the existing file, calling the
writer's _flush directly (no thread). A process lists the folder on its first
turn on the file and after a failed flush, not on every flush, so the median
flush beside 100,000 files should stay within 1.5x of the one beside none.
Prints the median flush and the cost of one listing of the folder, for scale.
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

from lumora.storage.lazyquill import AsyncMetricsWriter
from lumora.storage.lazytray import AsyncBuffer


def flush_ms(others, flushes=50):
    d = tempfile.mkdtemp()
    try:
        for i in range(others):
            open(os.path.join(d, f"run-{i:06d}.json"), "w").close()
        w = AsyncMetricsWriter(AsyncBuffer(1), os.path.join(d, "m.parquet"), flush_interval=10**9, flush_seconds=1e9)
        times = []
        for k in range(flushes + 1):
            w.rows.extend({"step": k * 10 + i, "loss": 0.5} for i in range(10))
            t = time.perf_counter()
            w._flush()
            if k:  # the first flush makes the file and takes the first turn
                times.append(time.perf_counter() - t)
        assert w.errors == 0 and not w.rows
        t = time.perf_counter()
        os.listdir(d)
        return statistics.median(times) * 1e3, (time.perf_counter() - t) * 1e3
    finally:
        shutil.rmtree(d)


def main():
    counts = [int(a) for a in sys.argv[1:]] or [0, 100000]
    base = None
    print(f"{'other files':>12} {'flush ms (median)':>18} {'vs none':>8} {'one listing ms':>15}")
    for n in counts:
        ms, listing = flush_ms(n)
        base = base or ms
        print(f"{n:>12} {ms:>18.2f} {ms / base:>7.2f}x {listing:>15.2f}")


if __name__ == "__main__":
    main()
