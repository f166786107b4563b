"""Gradients of a tessel layer and one curvewalk natural-gradient step against
PennyLane on lightning.qubit, one thread.

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 python benchmarks/bench_gradients.py

Ratios are lumora / PennyLane (below 1.0: lumora is faster); best of 5.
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
from lumora.ml.curvewalk import NaturalGradientEstimator
from lumora.ml.slopewright import QuantumGradientComputer
from lumora.ml.tessel import QuantumLayer

N, DEPTH, SHOTS, REPS = 8, 3, 1000, 5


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
    x = np.linspace(0.1, 0.9, N)
    p0 = layer.parameters.copy()
    assert len(p0) == 72

    def builder(p):
        layer.parameters = p
        return layer.build_circuit(x)

    def loss(result):
        return float(layer._process_measurements(result).sum())

    qgc = QuantumGradientComputer(backend)
    t_ours = best(lambda: asyncio.run(qgc.compute_gradients(builder, loss, p0)))

    dev = qml.device("lightning.qubit", wires=N)

    @qml.set_shots(SHOTS)
    @qml.qnode(dev, diff_method="parameter-shift")
    def qnode(p):
        pl_layer(p, x)
        return qml.expval(sum(qml.PauliZ(i) for i in range(N)))

    pp = pnp.array(p0, requires_grad=True)
    t_pl = best(lambda: qml.gradients.param_shift(qnode)(pp))
    print(
        f"parameter-shift gradient, 72 parameters, {SHOTS} shots: lumora {t_ours * 1e3:.1f} ms, "
        f"PennyLane {t_pl * 1e3:.1f} ms, ratio {t_ours / t_pl:.2f}"
    )

    # Where the 2P + 1 executions spend their time.
    circuits = [builder(p0) for _ in range(145)]
    t_build = best(lambda: [builder(p0) for _ in range(145)], 3)
    t_exec = best(lambda: [backend.execute(c, SHOTS) for c in circuits], 3)
    t_exec1 = best(lambda: [backend.execute(c, 1) for c in circuits], 3)
    results = [backend.execute(c, SHOTS) for c in circuits]
    t_read = best(lambda: [loss(r) for r in results], 3)
    print(
        f"  per gradient: build {t_build * 1e3:.1f} ms, execute (sync, {SHOTS} shots) {t_exec * 1e3:.1f} ms "
        f"of which 1-shot execute {t_exec1 * 1e3:.1f} ms, loss read-out {t_read * 1e3:.1f} ms, "
        f"asyncio/executor rest {(t_ours - t_build - t_exec - t_read) * 1e3:.1f} ms"
    )

    # One natural-gradient step: 2P executions on the mock plus the engine metric.
    est = NaturalGradientEstimator(backend, use_qfim_cache=False)
    loss_p = lambda p: float(np.sum(p**2))
    t_step = best(lambda: asyncio.run(est.estimate_natural_gradient(builder, p0, loss_p)))
    t_metric = best(lambda: asyncio.run(est._compute_qfim(builder, p0, SHOTS)))

    adev = qml.device("lightning.qubit", wires=N)

    @qml.qnode(adev)
    def state_qnode(p):
        pl_layer(p, x)
        return qml.expval(qml.PauliZ(0))

    grad = np.ones(72)

    def pl_step():
        metric = qml.adjoint_metric_tensor(state_qnode)(pp)
        return np.linalg.solve(np.asarray(metric) + 0.01 * np.eye(72), grad)

    t_pl_step = best(pl_step, 1)  # tens of seconds a call
    print(
        f"natural-gradient step: lumora {t_step * 1e3:.1f} ms (metric alone {t_metric * 1e3:.1f} ms), "
        f"PennyLane adjoint_metric_tensor + solve {t_pl_step * 1e3:.1f} ms, ratio {t_step / t_pl_step:.4f} "
        f"(metric alone {t_metric / t_pl_step:.4f})"
    )


if __name__ == "__main__":
    main()
