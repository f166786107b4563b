"""Training metrics against NumPy and the json module, one thread.

    python benchmarks/bench_training_metrics.py [n_params] [n_batches]

1. GradientNoiseTracker.update with n_params-element gradients and a full SNR
   window of 10, against a NumPy reference computing the same figures (copy
   into a deque, norm, var, max, min, mean |g|, np.stack of the window plus
   mean and std for the SNR).
2. PerformanceTracker._save_metrics with n_batches batch records, against
   json.dump(obj, f, indent=2) of the same (pre-built) dicts to the same three
   files; the bytes are checked to be identical.
Ratios below 1.0 mean lumora is faster. Best of 5 rounds.
"""

import os

for var in ("LUMORA_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import collections  # noqa: E402
import dataclasses  # noqa: E402
import json  # noqa: E402
import logging  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

from lumora.ml.jitterlog import GradientNoiseTracker  # noqa: E402
from lumora.ml.pacemeter import PerformanceTracker  # noqa: E402

ROUNDS = 5


def best(fn, rounds=ROUNDS):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


class NumpyNoise:
    def __init__(self, window_size=100, snr_window=10):
        self.history = collections.deque(maxlen=window_size)
        self.snr_window = snr_window

    def update(self, g, step):
        self.history.append(g.copy())
        snr = 0.0
        if len(self.history) >= self.snr_window:
            stacked = np.stack(list(self.history)[-self.snr_window :])
            snr = float(np.mean(np.abs(np.mean(stacked, axis=0)) / (np.std(stacked, axis=0) + 1e-8)))
        return (
            step,
            float(np.linalg.norm(g)),
            float(np.var(g)),
            snr,
            float(np.max(g)),
            float(np.min(g)),
            float(np.mean(np.abs(g))),
        )


def bench_update(n_params, steps=10):
    logging.getLogger("lumora.ml.jitterlog").setLevel(logging.ERROR)
    rng = np.random.default_rng(0)
    pool = [rng.standard_normal(n_params) for _ in range(12)]
    ours, ref = GradientNoiseTracker(), NumpyNoise()
    for i in range(10):
        ours.update(pool[i], i)
        ref.update(pool[i], i)
    s, r = ours.update(pool[10], 10), ref.update(pool[10], 10)
    assert abs(s.gradient_snr - r[3]) <= 1e-12 * abs(r[3]) and s.gradient_variance == r[2]

    def run(tracker):
        return lambda: [tracker.update(pool[i % 12], i) for i in range(steps)]

    t_ours, t_ref = best(run(ours)) / steps, best(run(ref)) / steps
    print(
        f"update, {n_params} parameters, window 10: lumora {t_ours * 1e3:.2f} ms, "
        f"numpy {t_ref * 1e3:.2f} ms, ratio {t_ours / t_ref:.3f}"
    )


class Recording(PerformanceTracker):
    def get_statistics(self):
        self.last_stats = super().get_statistics()
        return self.last_stats


def bench_save(n_batches):
    logging.getLogger("lumora.ml.pacemeter").setLevel(logging.ERROR)
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as d:
        t = Recording(d, save_interval=10**9)
        for i in range(n_batches):
            t.log_batch(
                i % 100,
                i // 100,
                float(rng.random()),
                float(rng.random() * 3),
                int(rng.integers(1, 96)),
                float(rng.random() * 50),
                0.01,
                cache_stats={"hit_rate": float(rng.random())},
                method_used="spsa",
            )
            if i % 100 == 99:
                t.log_epoch(i // 100)
        t_ours = best(t._save_metrics)
        ours = {
            n: open(os.path.join(d, n), "rb").read()
            for n in ("batch_metrics.json", "epoch_metrics.json", "statistics.json")
        }
        objs = {
            "batch_metrics.json": [dataclasses.asdict(b) for b in t.batch_metrics],
            "epoch_metrics.json": [dataclasses.asdict(e) for e in t.epoch_metrics],
            "statistics.json": t.last_stats,
        }

        def reference():
            for name, obj in objs.items():
                with open(os.path.join(d, name), "w") as f:
                    json.dump(obj, f, indent=2)

        t_ref = best(reference)
        for name, data in ours.items():
            assert open(os.path.join(d, name), "rb").read() == data, name
    print(
        f"_save_metrics, {n_batches} batch records: lumora {t_ours * 1e3:.1f} ms, "
        f"json.dump {t_ref * 1e3:.1f} ms, ratio {t_ours / t_ref:.3f} (identical bytes)"
    )


if __name__ == "__main__":
    n_params = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
    n_batches = int(sys.argv[2]) if len(sys.argv) > 2 else 10**5
    bench_update(n_params)
    bench_save(n_batches)
