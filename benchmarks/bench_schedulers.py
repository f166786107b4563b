"""Schedulers and early stopping against PyTorch and Keras, one thread.

    python benchmarks/bench_schedulers.py [--steps 100000] [--epochs 10000] [--repeat 5]

Times --steps argument-less step() calls of CosineAnnealingLR and CyclicLR
against the torch schedulers' step() on a one-parameter SGD, and --epochs
should_stop calls of EarlyStopping against keras.callbacks.EarlyStopping's
on_epoch_end on the same metric values. Prints the best time of each and the
ratio lumora / peer (below 1.0: lumora is faster).
"""

from __future__ import annotations

import os

for var in (
    "LUMORA_NUM_THREADS",
    "OMP_NUM_THREADS",
    "MKL_NUM_THREADS",
    "TF_NUM_INTRAOP_THREADS",
    "TF_NUM_INTEROP_THREADS",
):
    os.environ[var] = "1"
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import argparse  # noqa: E402
import logging  # noqa: E402
import time  # noqa: E402
import types  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import torch  # noqa: E402

tf.config.threading.set_intra_op_parallelism_threads(1)
tf.config.threading.set_inter_op_parallelism_threads(1)
torch.set_num_threads(1)

import keras  # noqa: E402

from lumora.ml.haltwatch import EarlyStopping  # noqa: E402
from lumora.ml.schedulers import CosineAnnealingLR, CyclicLR  # noqa: E402


def best(make_and_run, repeat: int) -> float:
    """make_and_run() builds fresh objects and returns the callable to time."""
    times = []
    for _ in range(repeat):
        run = make_and_run()
        t0 = time.perf_counter()
        run()
        times.append(time.perf_counter() - t0)
    return min(times)


def torch_sched(make, n):
    def setup():
        param = torch.nn.Parameter(torch.zeros(1))
        opt = torch.optim.SGD([param], lr=0.1)
        sched = make(opt)
        opt.step()

        def run():
            for _ in range(n):
                sched.step()

        return run

    return setup


def ours_sched(make, n):
    def setup():
        sched = make()

        def run():
            step = sched.step
            for _ in range(n):
                step()

        return run

    return setup


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=100_000)
    ap.add_argument("--epochs", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    logging.getLogger("lumora").setLevel(logging.WARNING)
    warnings.simplefilter("ignore")
    tls = torch.optim.lr_scheduler
    n = args.steps

    rows = []
    t_ours = best(ours_sched(lambda: CosineAnnealingLR(0.1, 1000, 0.001), n), args.repeat)
    t_peer = best(torch_sched(lambda o: tls.CosineAnnealingLR(o, 1000, 0.001), n), args.repeat)
    rows.append((f"CosineAnnealingLR.step x{n}", t_ours, "torch CosineAnnealingLR.step", t_peer))
    t_ours = best(ours_sched(lambda: CyclicLR(0.001, 0.1, 500), n), args.repeat)
    t_peer = best(
        torch_sched(lambda o: tls.CyclicLR(o, 0.001, 0.1, step_size_up=500, cycle_momentum=False), n), args.repeat
    )
    rows.append((f"CyclicLR.step x{n}", t_ours, "torch CyclicLR.step", t_peer))

    rng = np.random.default_rng(0)
    values = np.round(1.0 + (rng.normal(0, 0.02, args.epochs) - 0.001).cumsum(), 3).tolist()

    def ours_es():
        es = EarlyStopping(patience=10, verbose=False, restore_best_weights=False)

        def run():
            stop = es.should_stop
            for epoch, v in enumerate(values):
                stop(epoch, v)

        return run

    def keras_es():
        model = types.SimpleNamespace(stop_training=False)
        cb = keras.callbacks.EarlyStopping(monitor="val_loss", patience=10, restore_best_weights=False)
        cb.set_model(model)
        cb.on_train_begin()

        def run():
            end = cb.on_epoch_end
            for epoch, v in enumerate(values):
                end(epoch, {"val_loss": v})

        return run

    t_ours = best(ours_es, args.repeat)
    t_peer = best(keras_es, args.repeat)
    rows.append((f"EarlyStopping.should_stop x{len(values)}", t_ours, "keras EarlyStopping.on_epoch_end", t_peer))

    print(f"{'lumora':42} {'ms':>9}   {'peer':36} {'ms':>9}  ratio")
    for name, a, peer, b in rows:
        print(f"{name:42} {a * 1e3:9.2f}   {peer:36} {b * 1e3:9.2f}  {a / b:.3f}")


if __name__ == "__main__":
    main()
