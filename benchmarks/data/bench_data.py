"""Batch generators against their peers, one thread, ratios taken in one run.

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 PYTHONPATH=build/<name>/stage python benchmarks/data/bench_data.py

1. One shuffled epoch of QuantumDataGenerator over 10^6 x 64 float32, batch 32,
   against torch's DataLoader(TensorDataset(...), batch_size=32, shuffle=True, num_workers=0).
2. Streaming an uncompressed NPZ of 10^6 rows in chunks of 10^4 against reloading the whole
   array for every chunk (np.load(...)[key][start:end]), the same batches.
"""

import os
import sys
import tempfile
import time

os.environ.setdefault("LUMORA_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def bench_in_memory():
    import torch
    from torch.utils.data import DataLoader, TensorDataset

    from lumora.data.generators import QuantumDataGenerator

    torch.set_num_threads(1)
    x = np.random.RandomState(0).standard_normal((1_000_000, 64)).astype(np.float32)
    y = np.arange(1_000_000, dtype=np.int64)
    gen = QuantumDataGenerator(x, y, 32)

    def ours():
        for _ in gen:
            pass

    loader = DataLoader(
        TensorDataset(torch.from_numpy(x), torch.from_numpy(y)), batch_size=32, shuffle=True, num_workers=0
    )

    def peer():
        for _ in loader:
            pass

    t_ours, t_peer = best(ours), best(peer, repeat=1)
    print(f"in-memory epoch: lumora {t_ours:.3f}s  torch DataLoader {t_peer:.3f}s  ratio {t_ours / t_peer:.4f}")


def bench_streaming():
    from lumora.data.generators import StreamingDataGenerator

    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "s.npz")
        np.savez(
            path, x=np.random.RandomState(1).standard_normal((1_000_000, 16)).astype(np.float32), y=np.arange(1_000_000)
        )
        gen = StreamingDataGenerator(path, 32, 10_000, shuffle=False)

        def ours():
            for _ in gen:
                pass

        def reload_whole():
            n, cs, bs = 1_000_000, 10_000, 32
            for s in range(0, n, cs):
                with np.load(path) as f:
                    xc, yc = f["x"][s : s + cs], f["y"][s : s + cs]
                for b in range(0, len(xc), bs):
                    xc[b : b + bs], yc[b : b + bs]

        t_ours, t_peer = best(ours), best(reload_whole, repeat=1)
        print(f"streaming NPZ: lumora {t_ours:.3f}s  whole-array reload {t_peer:.3f}s  ratio {t_ours / t_peer:.4f}")


if __name__ == "__main__":
    which = sys.argv[1:] or ["memory", "stream"]
    if "memory" in which:
        bench_in_memory()
    if "stream" in which:
        bench_streaming()
