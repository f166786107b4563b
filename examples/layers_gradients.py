"""Layers and gradients: evaluate a variational quantum layer, then estimate the gradient
of <Z> = cos(a)cos(b) for RY(a) RX(b) on one qubit by parameter shift, finite differences
and SPSA, against the exact gradient.

The estimators run circuits at the backend's default shot count; the backend below
raises it so that sampling noise stays small (finite differences divide that noise by
their step, so they need a wide step on a sampling backend).

    python examples/layers_gradients.py
"""

import asyncio
from typing import Any

import numpy as np

from lumora.backends import CircuitBuilder, MockQuantumBackend
from lumora.ml import FiniteDifferenceGradient, QuantumGradientComputer, QuantumLayer, SPSAGradientEstimator


class ManyShots(MockQuantumBackend):
    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        return await super().execute_circuit(circuit, shots=100_000, **kwargs)


def builder(theta):
    return CircuitBuilder(1).ry(0, theta[0]).rx(0, theta[1]).build()


def z_expectation(result) -> float:
    return result.probabilities.get("0", 0.0) - result.probabilities.get("1", 0.0)


async def main() -> None:
    np.random.seed(1)  # parameters and sampling come from numpy's global generator
    backend = ManyShots(name="mock", max_qubits=8, noise_level=0.0)
    await backend.initialize()

    layer = QuantumLayer(3, 2, backend, "linear")
    out = await layer.forward(np.array([0.1, 0.5, 0.9]))
    print(f"layer: {layer.n_parameters} parameters, <Z> per qubit {np.round(out, 2)}")

    theta = np.array([0.7, 0.3])
    exact = [-np.sin(0.7) * np.cos(0.3), -np.cos(0.7) * np.sin(0.3)]
    print("exact gradient:          ", np.round(exact, 3))
    estimators: dict[str, Any] = {
        "parameter shift": QuantumGradientComputer(backend),
        "finite differences": FiniteDifferenceGradient(backend, epsilon=0.05),
        "SPSA (one sample)": SPSAGradientEstimator(backend),
    }
    for name, estimator in estimators.items():
        if name.startswith("SPSA"):
            res = await estimator.estimate_gradient(builder, z_expectation, theta)
        else:
            res = await estimator.compute_gradients(builder, z_expectation, theta)
        print(f"{name + ':':26}{np.round(res.gradients, 3)}  ({res.n_circuit_executions} runs)")
    await backend.close()


if __name__ == "__main__":
    asyncio.run(main())
