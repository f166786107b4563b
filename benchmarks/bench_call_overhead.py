"""Per-call cost of the compiled modules: argument parsing, conversions and a small body.

    LUMORA_NUM_THREADS=1 python benchmarks/bench_call_overhead.py [--repeat 7] [--json out.json]

Each case calls one public callable many times with small, valid arguments (positional and
keyword forms, defaults, a method on an instance, a dataclass record, a module function over
numpy) and reports the best-of-`--repeat` microseconds per call. Run it against two builds
(PYTHONPATH=build/<a>/stage, then build/<b>/stage) on the same machine to compare them; with
--json the figures are written for that comparison (`--compare a.json b.json` prints ratios).
"""

from __future__ import annotations

import argparse
import json
import time

import numpy as np


def cases():
    from lumora.analysis.gaugecalc import QuantumMetricsComputer
    from lumora.core.weavex import Gate, GateType, UnifiedCircuit
    from lumora.kernels.gramcore import kernel_alignment
    from lumora.ml.schedulers import CosineAnnealingLR, StepLR
    from lumora.monitoring.gaugewell import PerformanceMonitor
    from lumora.optimization.tierstash import LRUCache
    from lumora.runtime.answerstash import ResultCache
    from lumora.templates.qft import qft

    circuit = UnifiedCircuit(4)
    for q in range(3):
        circuit.add_gate(GateType.H, [q])
        circuit.add_gate(GateType.CNOT, [q, q + 1])
    monitor = PerformanceMonitor(history_size=1000)
    cache = ResultCache(max_size=256)
    lru = LRUCache(256)
    step = StepLR(0.1, step_size=10)
    cosine = CosineAnnealingLR(0.1, T_max=100)
    metrics = QuantumMetricsComputer()
    k1 = np.eye(4)
    k2 = np.full((4, 4), 0.5)

    def add_gate():
        c = UnifiedCircuit(2)
        c.add_gate(GateType.RX, [0], parameters={"theta": 0.1})
        c.add_gate(GateType.CNOT, [0, 1])

    def record():
        monitor.record_execution("sim", 4, 10, 3, 100, 0.01, queue_time=0.0, cost=0.0, success=True)

    return {
        "UnifiedCircuit(2) + 2 add_gate": add_gate,
        "Gate(...) record": lambda: Gate(GateType.H, [0]),
        "circuit.depth": lambda: circuit.depth,
        "qft(4)": lambda: qft(4),
        "kernel_alignment(4x4)": lambda: kernel_alignment(k1, k2),
        "monitor.record_execution (10 args)": record,
        "ResultCache put/get": lambda: (cache.put("k", 1), cache.get("k")),
        "LRUCache put/get": lambda: (lru.put("k", 1), lru.get("k")),
        "StepLR.step()": step.step,
        "CosineAnnealingLR.get_lr()": cosine.get_lr,
        "compute_expressibility(circuit)": lambda: metrics.compute_expressibility(circuit),
    }


def measure(fn, repeat, budget=0.2):
    n = 1
    while True:  # calls per timing, so one timing takes about `budget` seconds
        t = time.perf_counter()
        for _ in range(n):
            fn()
        if time.perf_counter() - t > budget / 4 or n > 1 << 22:
            break
        n *= 4
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t) / n)
    return best * 1e6


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--json")
    ap.add_argument("--compare", nargs=2, metavar=("BEFORE", "AFTER"))
    args = ap.parse_args()
    if args.compare:
        a, b = (json.load(open(p)) for p in args.compare)
        print(f"{'case':40s} {'before us':>10s} {'after us':>10s} {'after/before':>13s}")
        for k in a:
            if k in b:
                print(f"{k:40s} {a[k]:10.3f} {b[k]:10.3f} {b[k] / a[k]:13.2f}")
        return
    out = {}
    for name, fn in cases().items():
        out[name] = measure(fn, args.repeat)
        print(f"{name:40s} {out[name]:10.3f} us")
    if args.json:
        json.dump(out, open(args.json, "w"), indent=1)


if __name__ == "__main__":
    main()
