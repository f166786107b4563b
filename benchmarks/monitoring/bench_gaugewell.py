"""Monitor and state-rendering speed against plain-Python forms of the same algorithms.

Run (one thread):
    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 \
        python benchmarks/monitoring/bench_gaugewell.py

The peers are slow enough that two are timed on a part of the work and scaled per unit
(per record, per 60-second step); each reports the ratio engine / peer in one run.
"""

import datetime as dt
import os
import time
from collections import deque

os.environ.setdefault("LUMORA_NUM_THREADS", "1")
import numpy as np

from lumora.monitoring.gaugewell import PerformanceMonitor
from lumora.visualization.glasspane import StateVisualizer


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def bench_record(n=1_000_000, window=10_000, peer_n=20_000):
    rng = np.random.default_rng(0)
    times = rng.exponential(size=n).tolist()
    mon = PerformanceMonitor(history_size=window)

    def ours():
        rec = mon.record_execution
        for t in times:
            rec("sim", 4, 10, 3, 1000, t, 0.0, 0.01)

    t_ours = timed(ours) / n

    lat = deque(times[:window], maxlen=window)  # peer starts with a full window

    def peer():
        for t in times[window : window + peer_n]:
            lat.append(t)
            w = list(lat)
            np.percentile(w, 50), np.percentile(w, 95), np.percentile(w, 99)

    t_peer = timed(peer) / peer_n
    return t_ours, t_peer


def bench_throughput(records=10_000, days=30, peer_steps=300):
    rng = np.random.default_rng(1)
    mon = PerformanceMonitor(history_size=records)
    for _ in range(records):
        mon.record_execution("sim", 1, 1, 1, 1, 0.1)
    t0 = dt.datetime(2026, 1, 1)
    offs = np.sort(rng.integers(0, days * 86_400 * 10**6, size=records))
    offs[0], offs[-1] = 0, days * 86_400 * 10**6 - 1
    for rec, o in zip(mon.execution_history["sim"], offs):
        rec.timestamp = t0 + dt.timedelta(microseconds=int(o))
    steps = None

    def ours():
        nonlocal steps
        steps = len(mon.get_throughput_over_time("sim", 60))

    t_ours = timed(ours) / steps
    times = [r.timestamp for r in mon.execution_history["sim"]]

    def peer():
        out, cur = [], times[0]
        w = dt.timedelta(seconds=60)
        for _ in range(peer_steps):
            out.append((cur, sum(1 for t in times if cur <= t < cur + w) / 60))
            cur += dt.timedelta(seconds=60)

    t_peer = timed(peer) / peer_steps
    return steps, t_ours, t_peer


def bench_density(n_qubits=10):
    rng = np.random.default_rng(2)
    d = 2**n_qubits
    g = rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))
    rho = g @ g.conj().T
    rho /= np.trace(rho).real
    rho[rng.random((d, d)) < 0.2] = 0
    vis = StateVisualizer()
    t_ours = timed(lambda: vis.visualize_density_matrix(rho))

    def peer():
        thr = 1e-10
        lines = [f"Density matrix (n_qubits={n_qubits}, dim={d}×{d}):", "=" * 50]
        for i in range(d):
            row = []
            for e in rho[i].tolist():
                if abs(e) > thr:
                    if abs(e.imag) < thr:
                        row.append(format(e.real, "+.3f"))
                    elif abs(e.real) < thr:
                        row.append(format(e.imag, "+.3f") + "i")
                    else:
                        row.append(format(e.real, ".2f") + format(e.imag, "+.2f") + "i")
                else:
                    row.append("  0  ")
            lines.append(" ".join(row))
        lines += ["", f"Trace: {np.trace(rho):.4f}", f"Purity: {np.trace(rho @ rho):.4f}"]
        return "\n".join(lines)

    t_peer = timed(peer)
    return t_ours, t_peer


if __name__ == "__main__":
    o, p = bench_record()
    print(
        f"record_execution (10^6 records, 10^4 window): {o * 1e6:.2f} us/record vs peer {p * 1e6:.1f} us/record "
        f"-> ratio {o / p:.4f}"
    )
    steps, o, p = bench_throughput()
    print(
        f"get_throughput_over_time (10^4 records, {steps} steps): {o * 1e6:.3f} us/step vs peer {p * 1e6:.0f} us/step "
        f"-> ratio {o / p:.5f}"
    )
    o, p = bench_density()
    print(f"visualize_density_matrix (10 qubits): {o:.3f} s vs peer {p:.3f} s -> ratio {o / p:.3f}")
