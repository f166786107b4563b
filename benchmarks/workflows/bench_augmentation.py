"""QuantumAugmentation.apply against a NumPy implementation drawing the same RandomState stream.

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 python benchmarks/workflows/bench_augmentation.py

Data: 10^4 x 64 float64. Both sides are seeded alike and checked equal before timing.
Runs both sides interleaved (their gates stay in step) and prints the best and the median run per
side, with the ratios lumora / NumPy (below 1.0: lumora faster).
"""

import os
import time

os.environ.setdefault("LUMORA_NUM_THREADS", "1")
import numpy as np  # noqa: E402

from lumora.data.augmentation import QuantumAugmentation  # noqa: E402


class NumpyAugmentation:
    def __init__(self, probability, seed, ps=0.1, an=0.01, rr=0.1):
        self.p, self.ps, self.an, self.rr = probability, ps, an, rr
        self.rng = np.random.RandomState(seed)

    def apply(self, data):
        a = data.copy()
        if self.rng.rand() < self.p:
            a = a + self.rng.uniform(-self.ps, self.ps, a.shape)
        if self.rng.rand() < self.p:
            a = a + self.rng.normal(0, self.an, a.shape)
            if a.ndim == 2:
                n = np.linalg.norm(a, axis=1, keepdims=True)
                a = a / np.where(n == 0, 1, n)
        if self.rng.rand() < self.p:
            ang = self.rng.uniform(-self.rr, self.rr, a.shape[0])
            if a.ndim == 2 and a.shape[1] >= 2:
                r = a.copy()
                c, s = np.cos(ang), np.sin(ang)
                x0, x1 = a[:, 0], a[:, 1]
                r[:, 0] = c * x0 - s * x1
                r[:, 1] = s * x0 + c * x1
                a = r
        return a


def timed(f, x):
    t0 = time.perf_counter()
    f(x)
    return time.perf_counter() - t0


def main():
    x = np.random.RandomState(0).rand(10_000, 64)
    for p in (1.0, 0.5):
        ours, ref = QuantumAugmentation(probability=p, random_seed=1), NumpyAugmentation(p, 1)
        for _ in range(3):
            assert np.array_equal(ours.apply(x), ref.apply(x))
        tl, tn = [], []
        for i in range(40):  # who goes first alternates, so allocator state favours neither side
            if i % 2:
                tn.append(timed(ref.apply, x))
                tl.append(timed(ours.apply, x))
            else:
                tl.append(timed(ours.apply, x))
                tn.append(timed(ref.apply, x))
        tl, tn = np.array(tl), np.array(tn)
        print(
            f"probability={p}: best lumora {tl.min() * 1e3:.2f} ms / numpy {tn.min() * 1e3:.2f} ms = "
            f"{tl.min() / tn.min():.2f}; total of 40 runs {tl.sum() * 1e3:.1f} ms / {tn.sum() * 1e3:.1f} ms = "
            f"{tl.sum() / tn.sum():.2f}"
        )


if __name__ == "__main__":
    main()
