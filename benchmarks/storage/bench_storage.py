"""Storage against its peers, as ratios from one run (ours / peer; below 1.0 is faster).

    python benchmarks/storage/bench_storage.py [checkpoint|writer|push ...]

checkpoint: CheckpointManager._save_sync + _load_sync of 100M float32 values in 10
            arrays vs torch.save + torch.load of the same tensors (same disk, best of 2).
disk:       save + load of a ~370 MB model + Adam state vs the disk's own bound: numpy
            writing the same arrays to one file each, fsync per file and folder, reading
            them back (same folder, same run, best of 3).
writer:     10^4 TrainingMetrics rows through AsyncMetricsWriter in flushes of 100 vs a
            pandas read-concatenate-rewrite of the file per flush on the same rows.
push:       AsyncBuffer.push from 4 producer threads vs queue.Queue.put_nowait.
"""

import contextlib
import gc
import io
import os
import queue
import shutil
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def bench_checkpoint(tmp):
    import torch

    from lumora.storage.waymark import CheckpointManager

    rng = np.random.default_rng(0)
    arrays = {f"layer{i}.weight": rng.standard_normal(10_000_000, dtype=np.float32) for i in range(10)}
    tensors = {k: torch.from_numpy(v) for k, v in arrays.items()}

    def ours():
        d = tmp / "ckpt"
        shutil.rmtree(d, ignore_errors=True)
        m = CheckpointManager(d, keep_last=0)
        with contextlib.redirect_stdout(io.StringIO()):
            m._save_sync(1, tensors, None, None)
        out = m._load_sync(1)
        assert out["model_state"]["layer9.weight"][-1] == arrays["layer9.weight"][-1]

    def peer():
        p = tmp / "ckpt.pt"
        torch.save(tensors, p)
        out = torch.load(p)
        assert out["layer9.weight"][-1] == tensors["layer9.weight"][-1]

    def bare_zarr():
        # the store alone: same codec and calls, no validation, no temporary group, no fsync
        import zarr
        from zarr.codecs import BloscCodec

        d = tmp / "bare"
        shutil.rmtree(d, ignore_errors=True)
        g = zarr.open_group(str(d), mode="a").create_group("model")
        for k, v in arrays.items():
            g.create_array(name=k, data=v, compressors=[BloscCodec(cname="zstd", clevel=3)], overwrite=True)
        out = {k: g[k][:] for k in arrays}
        assert out["layer9.weight"][-1] == arrays["layer9.weight"][-1]

    t_ours, t_peer, t_bare = best(ours, 2), best(peer, 2), best(bare_zarr, 2)
    print(
        f"checkpoint 100M float32: lumora {t_ours:.2f} s, torch {t_peer:.2f} s, ratio {t_ours / t_peer:.2f}; "
        f"bare zarr without fsync {t_bare:.2f} s, ratio {t_bare / t_peer:.2f}"
    )


def adam_state(n_layers=10, width=1760):
    """A model of ~123 MB and its Adam state after a few steps: ~370 MB in all."""
    import torch

    torch.manual_seed(0)
    model = torch.nn.Sequential(*(torch.nn.Linear(width, width) for _ in range(n_layers)))
    opt = torch.optim.Adam(model.parameters(), lr=1e-3)
    for _ in range(2):
        opt.zero_grad()
        model(torch.randn(8, width)).pow(2).mean().backward()
        opt.step()
    return dict(model.state_dict()), opt.state_dict()


def flat(state, prefix=""):
    for k, v in state.items():
        if isinstance(v, dict):
            yield from flat(v, f"{prefix}{k}.")
        elif hasattr(v, "numpy"):
            yield f"{prefix}{k}", v.detach().numpy()


def bench_disk(tmp):
    from lumora.storage.waymark import CheckpointManager

    model, optim = adam_state()
    arrays = dict(flat({"model": model, "optim": optim}))
    total = sum(a.nbytes for a in arrays.values())

    def numpy_bound():
        d = tmp / "npy"
        shutil.rmtree(d, ignore_errors=True)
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
        d = tmp / "ckpt"
        shutil.rmtree(d, ignore_errors=True)
        m = CheckpointManager(d, keep_last=0)
        with contextlib.redirect_stdout(io.StringIO()):
            m._save_sync(1, model, optim, None)
        out = m._load_sync(1)
        w = out["model_state"]["0.weight"]
        assert np.array_equal(w, model["0.weight"].numpy())

    t_np, t_ours = best(numpy_bound, 3), best(ours, 3)
    print(
        f"checkpoint {total / 2**20:.0f} MiB in {len(arrays)} arrays, save + load: lumora {t_ours:.2f} s, "
        f"numpy write + fsync + read {t_np:.2f} s, ratio {t_ours / t_np:.2f}"
    )


def bench_writer(tmp):
    import pandas as pd

    from lumora.storage.lazyquill import AsyncMetricsWriter
    from lumora.storage.lazytray import AsyncBuffer
    from lumora.storage.rowplan import TrainingMetrics

    rows = [
        TrainingMetrics(i // 1000, i, 1.7e9 + i, 1.0 / (i + 1), grad_norm=0.1, circuits_executed=i).to_dict()
        for i in range(10_000)
    ]

    def ours():
        path = tmp / "ours.parquet"
        path.unlink(missing_ok=True)
        b = AsyncBuffer(20_000)
        w = AsyncMetricsWriter(b, path, flush_interval=100, flush_seconds=1e9)
        with contextlib.redirect_stdout(io.StringIO()):
            w.start()
            for r in rows:
                b.push(r)
            while w.rows_written < len(rows):
                time.sleep(0.001)
            w.stop()
        assert w.flushes == 100

    def peer(**level):
        path = tmp / "peer.parquet"
        path.unlink(missing_ok=True)
        for i in range(0, len(rows), 100):
            df = pd.DataFrame(rows[i : i + 100])
            if path.exists():
                df = pd.concat([pd.read_parquet(path), df], ignore_index=True)
            df.to_parquet(path, compression="gzip", index=False, engine="pyarrow", **level)

    t_ours, t_peer = best(ours, 3), best(peer, 3)
    t_peer1 = best(lambda: peer(compression_level=1), 3)
    print(
        f"writer 10^4 rows / 100 flushes: lumora {t_ours:.3f} s, pandas rewrite {t_peer:.3f} s, "
        f"ratio {t_ours / t_peer:.2f}; against the rewrite at gzip level 1 ({t_peer1:.3f} s) "
        f"{t_ours / t_peer1:.2f}"
    )


def bench_push(_tmp):
    from lumora.storage.lazytray import AsyncBuffer

    n, producers = 200_000, 4

    def run(make_push):
        def go():
            push = make_push()
            threads = [threading.Thread(target=lambda: [push(i) for i in range(n)]) for _ in range(producers)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        return go

    t_ours = best(run(lambda: AsyncBuffer(n * producers).push), 5)
    t_peer = best(run(lambda: queue.Queue(maxsize=n * producers).put_nowait), 5)
    print(f"push, 4 producers x {n}: lumora {t_ours:.3f} s, put_nowait {t_peer:.3f} s, ratio {t_ours / t_peer:.2f}")


if __name__ == "__main__":
    which = sys.argv[1:] or ["checkpoint", "disk", "writer", "push"]
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as d:
        for name in which:
            globals()[f"bench_{name}"](Path(d))
