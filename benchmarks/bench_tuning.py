"""Grid search and the MLflow tracker against plain Python, one thread.

    python benchmarks/bench_tuning.py

1. latticewalk `GridSearch.search` over 10^4 combinations (100 x 100) of a
   trivial objective, verbose off, against a plain-Python loop doing the same
   bookkeeping: itertools.product, a dict and a record per combination, the
   strict comparison and a copy of the best parameters.
2. ledgerline `MLflowTracker.log_metric` against `mlflow.log_metric` on the
   same run of a sqlite store in a temporary directory, 1,000 calls each.
Ratios below 1.0 mean lumora is faster. Best of 5 rounds (1 round for MLflow,
alternating the two sides, whose time is the store's).
"""

import os

for var in ("LUMORA_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import itertools  # noqa: E402
import logging  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

from lumora.ml.tuning.latticewalk import GridSearch  # noqa: E402


def objective(p):
    return p["a"] - p["b"]


def python_grid(grid, fn):
    names = list(grid)
    results = []
    best_score, best_params = float("inf"), None
    for trial, combo in enumerate(itertools.product(*grid.values())):
        params = dict(zip(names, combo))
        try:
            score = fn(params)
            results.append({"params": params, "score": score, "trial": trial})
            if score < best_score:
                best_score, best_params = score, params.copy()
        except Exception:
            pass
    return best_params, best_score


def best_of(fn, rounds=5):
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def bench_grid():
    grid = {"a": list(range(100)), "b": list(range(100))}
    ours = best_of(lambda: GridSearch(grid, verbose=False).search(objective))
    peer = best_of(lambda: python_grid(grid, objective))
    assert GridSearch(grid, verbose=False).search(objective) == python_grid(grid, objective)
    print(f"grid 10^4 combos: lumora {ours * 1e3:.2f} ms, python {peer * 1e3:.2f} ms, ratio {ours / peer:.3f}")


def bench_mlflow(n=1000):
    import mlflow

    from lumora.ml.tracking.ledgerline import MLflowConfig, MLflowTracker

    logging.getLogger("lumora").setLevel(logging.WARNING)
    with tempfile.TemporaryDirectory() as d:
        tracker = MLflowTracker(MLflowConfig(tracking_uri=f"sqlite:///{d}/bench.db", log_system_metrics=False))
        tracker.start_run("bench")
        ours = peer = 0.0
        # Alternate halves and which side goes first: the store's write time dominates and drifts.
        for rnd in range(10):
            sides = [("ours", tracker.log_metric), ("peer", mlflow.log_metric)]
            for side, fn in sides if rnd % 2 == 0 else sides[::-1]:
                t = time.perf_counter()
                for i in range(n // 10):
                    fn(side, float(i), step=i)
                dt = time.perf_counter() - t
                if side == "ours":
                    ours += dt
                else:
                    peer += dt
        tracker.end_run()
    print(f"log_metric x{n}: lumora {ours:.3f} s, mlflow {peer:.3f} s, ratio {ours / peer:.3f}")


if __name__ == "__main__":
    bench_grid()
    bench_mlflow()
