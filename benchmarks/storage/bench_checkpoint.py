"""Checkpoint save + load against the disk's own bound, from one run.

    python benchmarks/storage/bench_checkpoint.py [REPEAT]

A ~370 MB model (10 Linear layers of 1760 x 1760, float32) and its Adam state after two
steps. lumora: CheckpointManager._save_sync + _load_sync (fsync before the swap, a CRC-32C
of every array written at save and verified at load). Bound: numpy writing the same arrays
to one .npy file each, fsync per file and for the folder, reading them back. Both in the
same folder (BENCH_TMP, else the temp folder: put it on a real disk, a tmpfs makes fsync
free), best of REPEAT (5) runs taken in turn. LUMORA_NUM_THREADS limits the chunk I/O threads.
"""

import contextlib
import gc
import io
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np


def best_of_each(fns, repeat, setup):
    """Best time of each function, their runs taken in turn so that a change of load on the
    machine falls on both."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, t in zip(fns, times):
            setup()
            gc.collect()
            t0 = time.perf_counter()
            fn()
            t.append(time.perf_counter() - t0)
    return [min(t) for t in times]


def adam_state(n_layers=10, width=1760):
    import torch

    torch.manual_seed(0)
    model = torch.nn.Sequential(*(torch.nn.Linear(width, width) for _ in range(n_layers)))
    opt = torch.optim.Adam(model.parameters(), lr=1e-3)
    for _ in range(2):
        opt.zero_grad()
        model(torch.randn(8, width)).pow(2).mean().backward()
        opt.step()
    return dict(model.state_dict()), opt.state_dict()


def arrays_of(state, prefix=""):
    for k, v in state.items():
        if isinstance(v, dict):
            yield from arrays_of(v, f"{prefix}{k}.")
        elif hasattr(v, "numpy"):
            yield f"{prefix}{k}", v.detach().numpy()


def main(repeat):
    from lumora.storage.waymark import CheckpointManager

    model, optim = adam_state()
    arrays = dict(arrays_of({"model": model, "optim": optim}))
    total = sum(a.nbytes for a in arrays.values())
    base = Path(tempfile.mkdtemp(dir=os.environ.get("BENCH_TMP"), prefix="bench_ckpt_"))
    phases = {}

    def clear():  # deleting the previous run's files is no part of either figure
        for d in (base / "npy", base / "ckpt"):
            shutil.rmtree(d, ignore_errors=True)

    def numpy_bound():
        d = base / "npy"
        d.mkdir()
        for i, a in enumerate(arrays.values()):
            with open(d / f"{i}.npy", "wb") as f:
                np.save(f, a)
                f.flush()
                os.fsync(f.fileno())
        fd = os.open(d, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        out = [np.load(d / f"{i}.npy") for i in range(len(arrays))]
        assert out[-1].shape == arrays[list(arrays)[-1]].shape

    def ours():
        m = CheckpointManager(base / "ckpt", keep_last=0)
        t0 = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            m._save_sync(1, model, optim, None)
        t1 = time.perf_counter()
        out = m._load_sync(1)
        t2 = time.perf_counter()
        if t2 - t0 < phases.get("total", float("inf")):
            phases.update(total=t2 - t0, save=t1 - t0, load=t2 - t1)
        assert np.array_equal(out["model_state"]["0.weight"], model["0.weight"].numpy())

    try:
        t_np, t_ours = best_of_each([numpy_bound, ours], repeat, clear)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print(
        f"checkpoint {total / 2**20:.0f} MiB in {len(arrays)} arrays, save + load: lumora {t_ours:.2f} s "
        f"(save {phases['save']:.2f} s, load {phases['load']:.2f} s), numpy write + fsync + read {t_np:.2f} s, "
        f"ratio {t_ours / t_np:.2f}"
    )


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
