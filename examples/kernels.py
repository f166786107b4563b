"""Kernels: the fidelity kernel |<φ(x)|φ(y)>|² of a ZZ feature map as a Gram matrix
(the same from the base and the fidelity kernel), and a trainable kernel whose scale is fitted
to raise its alignment with the labels.

    python examples/kernels.py
"""

import numpy as np

from lumora.core import GateType, UnifiedCircuit
from lumora.embeddings import ZZFeatureMap
from lumora.kernels import FidelityQuantumKernel, QuantumKernel, TrainableQuantumKernel, kernel_target_alignment


def scaled_map(x, params):
    """One qubit, RY(w·x): the trainable scale w decides how far apart samples look."""
    return UnifiedCircuit(1).add_gate(GateType.RY, 0, parameters={"angle": float(params[0] * x[0])})


def main() -> None:
    X = np.array([[0.1, 0.2], [0.4, 0.3], [2.0, 1.5]])
    feature_map = ZZFeatureMap(2, reps=2)
    K = QuantumKernel(feature_map.encode).compute_matrix(X)
    print("Gram matrix:\n", np.round(K, 4))
    print("fidelity kernel agrees:", np.allclose(FidelityQuantumKernel(feature_map.encode).compute_matrix(X), K))

    X1, y1 = np.array([[0.0], [0.2], [2.8], [3.0]]), np.array([1, 1, -1, -1])
    kernel = TrainableQuantumKernel(scaled_map, np.array([0.05]))
    before = kernel_target_alignment(kernel.compute_matrix(X1), y1)
    result = kernel.train(X1, y1, max_iter=40)
    after = kernel_target_alignment(kernel.compute_matrix(X1), y1)
    print(f"alignment {before:.3f} -> {after:.3f} (scale {result['final_parameters'][0]:.3f})")


if __name__ == "__main__":
    main()
