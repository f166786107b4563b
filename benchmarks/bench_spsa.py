"""One batch SPSA gradient (twinprobe through bargepool on MockQuantumBackend)
against PennyLane's SPSAOptimizer.compute_grad on lightning.qubit, one thread.

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 python benchmarks/bench_spsa.py

A 72-parameter tessel layer (8 qubits, depth 3), a batch of 32 samples, so 64
circuits of 1,000 shots per gradient on both sides. Ratio is lumora / PennyLane
(below 1.0: lumora is faster); best of 5.
"""

import asyncio
import os
import time

os.environ.setdefault("LUMORA_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np
import pennylane as qml
from pennylane import numpy as pnp

from lumora.backends.backend_manager import MockQuantumBackend
from lumora.ml.tessel import QuantumLayer
from lumora.ml.twinprobe import ParallelSPSAEstimator

N, DEPTH, SHOTS, BATCH, REPS = 8, 3, 1000, 32, 5


def best(f, reps=REPS):
    out = []
    for _ in range(reps):
        t = time.perf_counter()
        f()
        out.append(time.perf_counter() - t)
    return min(out)


def pl_layer(p, x):
    for i in range(N):
        qml.RY(np.pi * x[i], wires=i)
    for b in range(DEPTH):
        for q in range(N):
            k = 3 * (b * N + q)
            qml.RX(p[k], wires=q)
            qml.RY(p[k + 1], wires=q)
            qml.RZ(p[k + 2], wires=q)
        for i in range(N - 1):
            qml.CNOT(wires=[i, i + 1])


def main():
    np.random.seed(0)
    backend = MockQuantumBackend()
    layer = QuantumLayer(N, DEPTH, backend)
    assert layer.parameters.size == 72
    xs = np.random.default_rng(1).uniform(0, 1, size=(BATCH, N))
    ys = np.zeros(BATCH)

    def loss(out, y):
        return float(np.sum(out) - y)

    est = ParallelSPSAEstimator(backend)
    t_ours = best(lambda: asyncio.run(est.estimate_batch_gradient(layer, xs, ys, loss, shots=SHOTS)))

    dev = qml.device("lightning.qubit", wires=N)

    @qml.set_shots(SHOTS)
    @qml.qnode(dev)
    def qnode(p, x):
        pl_layer(p, x)
        return qml.expval(sum(qml.PauliZ(i) for i in range(N)))

    def batch_loss(p):
        return pnp.mean(pnp.stack([qnode(p, x) for x in xs]))

    opt = qml.SPSAOptimizer(maxiter=10, c=0.1, gamma=0.101)
    pp = pnp.array(layer.parameters.copy(), requires_grad=True)
    t_pl = best(lambda: opt.compute_grad(batch_loss, (pp,), {}))
    print(
        f"batch SPSA gradient, 72 parameters, batch {BATCH} ({2 * BATCH} circuits), {SHOTS} shots: "
        f"lumora {t_ours * 1e3:.1f} ms, PennyLane {t_pl * 1e3:.1f} ms, ratio {t_ours / t_pl:.2f}"
    )


if __name__ == "__main__":
    main()
