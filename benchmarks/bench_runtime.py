"""Async runtime: the adapter's Z pass and the result cache.

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 python benchmarks/bench_runtime.py [--keys 1024] [--qubits 25]

Z pass: IonQBackendClientAdapter._extract_expectations(counts, shots, ["Z"]) over --keys
distinct bitstrings of --qubits bits, against Qiskit's marginal_counts +
sampled_expectation_value once per qubit on the same counts (Qiskit's keys put qubit 0
rightmost, so qubit q of ours is Qiskit's index n-1-q; the values are checked equal).

Cache: 8 threads, each doing --ops get/put calls (two gets per put) on one cache of 256
entries over 512 keys, against a plain-Python OrderedDict + RLock cache written here.
Wall time of the whole run, best of --repeat. Ratios below 1.0: lumora is faster.
"""

from __future__ import annotations

import argparse
import threading
import time
from collections import OrderedDict

import numpy as np
from qiskit.result import marginal_counts, sampled_expectation_value

from lumora.runtime.answerstash import ResultCache
from lumora.runtime.relayne import IonQBackendClientAdapter


class PlainCache:
    """The reference: the same rules in plain Python."""

    def __init__(self, max_size=1000):
        self.max_size = max_size
        self.cache = OrderedDict()
        self.hits = 0
        self.misses = 0
        self.lock = threading.RLock()

    def get(self, key):
        with self.lock:
            if key in self.cache:
                self.hits += 1
                self.cache.move_to_end(key)
                return self.cache[key]
            self.misses += 1
            return None

    def put(self, key, value):
        with self.lock:
            if key in self.cache:
                self.cache.move_to_end(key)
            elif len(self.cache) >= self.max_size:
                self.cache.popitem(last=False)
            self.cache[key] = value


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times) * 1e3


class _Backend:
    target = "benchmark"


def z_pass(args):
    rng = np.random.default_rng(11)
    keys = set()
    while len(keys) < args.keys:
        keys.add("".join(rng.choice(["0", "1"], size=args.qubits)))
    counts = {k: int(c) for k, c in zip(sorted(keys), rng.integers(1, 100, size=args.keys))}
    shots = sum(counts.values())
    n = args.qubits
    adapter = IonQBackendClientAdapter(_Backend())

    def ours():
        return adapter._extract_expectations(counts, shots, ["Z"])["Z"]

    def qiskit():
        return [sampled_expectation_value(marginal_counts(counts, indices=[n - 1 - q]), "Z") for q in range(n)]

    assert np.allclose(ours(), qiskit(), atol=1e-12)
    t_ours, t_qiskit = best(ours, args.repeat), best(qiskit, args.repeat)
    print(
        f"Z pass, {args.keys} keys x {n} qubits: lumora {t_ours:.3f} ms, qiskit {t_qiskit:.3f} ms, "
        f"ratio {t_ours / t_qiskit:.3f}"
    )


def cache_run(cache, ops):
    def worker(seed):
        keys = [f"key{(seed * 7919 + i * 31) % 512}" for i in range(ops)]
        for i, k in enumerate(keys):
            if i % 3 == 0:
                cache.put(k, i)
            else:
                cache.get(k)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def cache_bench(args):
    t_ours = best(lambda: cache_run(ResultCache(256), args.ops), args.repeat)
    t_plain = best(lambda: cache_run(PlainCache(256), args.ops), args.repeat)
    print(
        f"cache, 8 threads x {args.ops} ops: lumora {t_ours:.1f} ms, plain {t_plain:.1f} ms, "
        f"ratio {t_ours / t_plain:.3f}"
    )


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--keys", type=int, default=1024)
    p.add_argument("--qubits", type=int, default=25)
    p.add_argument("--ops", type=int, default=50000)
    p.add_argument("--repeat", type=int, default=5)
    args = p.parse_args()
    z_pass(args)
    cache_bench(args)


if __name__ == "__main__":
    main()
