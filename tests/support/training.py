"""Training a tessel layer on the mock backend by plain gradient descent."""

import asyncio

import numpy as np

from lumora.backends.backend_manager import MockQuantumBackend
from lumora.ml.tessel import QuantumLayer


def mock_layer_problem(seed=7):
    """A two-qubit, one-layer tessel layer on a fresh mock backend, a circuit builder that
    loads parameters into it for one fixed input, and a loss that drives both qubits towards |1>.
    Returns (backend, layer, builder, loss)."""
    np.random.seed(seed)
    backend = MockQuantumBackend()
    layer = QuantumLayer(2, 1, backend)
    x = np.array([0.5, 0.5])

    def builder(p):
        layer.parameters = p
        return layer.build_circuit(x)

    def loss(result):
        return float(layer._process_measurements(result).sum())

    return backend, layer, builder, loss


def descend(step, p, lr, steps):
    """``steps`` updates p <- p - lr * gradients, where ``step(p)`` is a coroutine giving a
    result with ``function_value`` and ``gradients``. Returns (losses, final p)."""
    losses = []
    for _ in range(steps):
        res = asyncio.run(step(p))
        losses.append(res.function_value)
        p = p - lr * res.gradients
    return losses, p
