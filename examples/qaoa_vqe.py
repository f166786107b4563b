"""QAOA and VQE: a maximum cut of a four-node ring by QAOA, and the ground energy of a
two-qubit Hamiltonian by VQE against numpy's exact eigenvalue.

Hamiltonians are lists of (coefficient, Pauli word) pairs, qubit i at position i.

    python examples/qaoa_vqe.py
"""

import numpy as np

from lumora.algorithms import QAOA, VQE, create_hardware_efficient_ansatz, create_maxcut_hamiltonian

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1, -1])}


def dense(hamiltonian):
    """The Hamiltonian as a matrix (qubit 0 the leftmost Kronecker factor), for checking."""
    total = 0
    for coefficient, word in hamiltonian:
        term = np.array([[1.0]])
        for letter in word:
            term = np.kron(term, PAULI[letter])
        total = total + coefficient * term
    return total


def main() -> None:
    np.random.seed(0)  # starting parameters and sampling use numpy's global generator
    edges = [(0, 1), (1, 2), (2, 3), (3, 0)]
    result = QAOA(create_maxcut_hamiltonian(edges), n_layers=2, max_iterations=300).run()
    bits = result.optimal_solution
    cut = sum(bits[i] != bits[j] for i, j in edges)
    print(f"QAOA: partition {bits}, cut {cut} of {len(edges)} edges")

    hamiltonian = [(-1.05, "II"), (0.39, "ZI"), (-0.39, "IZ"), (-0.01, "ZZ"), (0.18, "XX")]
    vqe = VQE(hamiltonian, create_hardware_efficient_ansatz(2, 2), optimizer_method="BFGS", tol=1e-10)
    energy = vqe.run().eigenvalue
    exact = np.linalg.eigvalsh(dense(hamiltonian))[0]
    print(f"VQE: energy {energy:.6f}, exact {exact:.6f}")


if __name__ == "__main__":
    main()
