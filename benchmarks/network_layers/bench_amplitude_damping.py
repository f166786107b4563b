"""QuantumNonlinearity amplitude damping against NumPy and torch on one thread.

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 \
        python benchmarks/network_layers/bench_amplitude_damping.py [repeats]
"""

import os
import sys
import timeit

os.environ.setdefault("LUMORA_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from lumora.layers.quantum_core.bendfold import QuantumNonlinearity  # noqa: E402


def best(fn, repeats):
    return min(timeit.repeat(fn, number=5, repeat=repeats)) / 5


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    g = 0.1
    x = np.random.default_rng(0).standard_normal((1024, 1024))
    layer = QuantumNonlinearity(10, "amplitude_damping", g)
    ref = np.where(x > 0, x * np.sqrt(1 - g), 0.1 * x)
    assert np.array_equal(layer(x), ref)

    timings = {
        "lumora (sync __call__)": best(lambda: layer(x), repeats),
        "numpy.where": best(lambda: np.where(x > 0, x * np.sqrt(1 - g), 0.1 * x), repeats),
    }
    try:
        import torch

        torch.set_num_threads(1)
        t = torch.from_numpy(x.copy())
        c = float(np.sqrt(1 - g))
        timings["torch.where"] = best(lambda: torch.where(t > 0, t * c, 0.1 * t), repeats)
    except ImportError:
        pass
    for name, sec in timings.items():
        print(f"{name:24s} {sec * 1e3:8.3f} ms")
    peers = [v for k, v in timings.items() if not k.startswith("lumora")]
    print(f"ratio lumora / faster peer: {timings['lumora (sync __call__)'] / min(peers):.2f}")


if __name__ == "__main__":
    main()
