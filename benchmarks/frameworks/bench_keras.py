"""Keras QuantumDense against PennyLane's TorchLayer on lightning.qubit
(diff_method="adjoint"; PennyLane 0.45 has no KerasLayer), same ansatz and
values, one thread, forward + backward of a batch, best of N.

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 python benchmarks/frameworks/bench_keras.py
"""

import os
import sys
import time

os.environ.setdefault("LUMORA_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import torch  # noqa: E402

tf.config.threading.set_intra_op_parallelism_threads(1)
tf.config.threading.set_inter_op_parallelism_threads(1)
torch.set_num_threads(1)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests"))
from support.pennylane_layers import torch_layer as pennylane_layer  # noqa: E402

from lumora.tensorflow.fullstage import QuantumDense  # noqa: E402


def best(fn, repeats):
    fn()
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def quantum_dense(n=8, layers=2, batch=32):
    ours = QuantumDense(n, n_layers=layers)
    ours.build((None, n))
    theirs = pennylane_layer(n, layers)
    with torch.no_grad():
        theirs.weights.copy_(torch.tensor(ours.quantum_weights.numpy()))
    x = np.random.default_rng(0).uniform(0, 1, (batch, n)).astype(np.float32)

    def run_ours():
        xi = tf.constant(x)
        with tf.GradientTape() as tape:
            tape.watch(xi)
            total = tf.reduce_sum(ours(xi))
        return tape.gradient(total, [xi, ours.quantum_weights])[0].numpy()

    def run_theirs():
        theirs.zero_grad()
        xi = torch.tensor(x).requires_grad_(True)
        theirs(xi).sum().backward()
        return xi.grad.numpy()

    assert np.allclose(run_ours(), run_theirs(), atol=1e-4)
    return best(run_ours, 10), best(run_theirs, 3)


if __name__ == "__main__":
    ours, theirs = quantum_dense()
    print(
        f"QuantumDense(8, n_layers=2) fwd+bwd, batch 32: lumora {ours * 1e3:.2f} ms, "
        f"TorchLayer lightning adjoint {theirs * 1e3:.2f} ms, ratio {ours / theirs:.3f}"
    )
