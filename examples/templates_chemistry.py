"""Templates and chemistry: Grover search for a marked bitstring, phase estimation of the
T gate (phase 1/8), and the H2 model Hamiltonian mapped to qubits and solved by VQE.

The molecular Hamiltonians are stored model values, not ab-initio integrals: the H2
energy here is not the textbook H2/STO-3G value (see "Where lumora's definitions differ
from the usual ones" in the README).

    python examples/templates_chemistry.py
"""

import numpy as np

from lumora.algorithms import VQE, create_hardware_efficient_ansatz
from lumora.backends import MockQuantumBackend
from lumora.chemistry import create_h2_hamiltonian
from lumora.core import GateType
from lumora.templates import create_anglefind_unitary, grover_search
from lumora.templates.anglefind import anglefind


def pauli_list(qubit_operator, n_qubits):
    """QubitOperator terms {((qubit, letter), ...): c} as VQE's [(c, "ZI..."), ...]."""
    terms = []
    for term, coefficient in qubit_operator.terms.items():
        word = ["I"] * n_qubits
        for qubit, letter in term:
            word[qubit] = letter
        terms.append((float(np.real(coefficient)), "".join(word)))
    return terms


def main() -> None:
    np.random.seed(3)
    backend = MockQuantumBackend(name="mock", max_qubits=10, noise_level=0.0)

    counts = backend.execute(grover_search(3, ["101"]), shots=1000).counts
    print("Grover, most frequent:", max(counts, key=lambda k: counts[k]), f"({max(counts.values())}/1000)")

    def prepare_one(circuit):  # the T gate's eigenstate |1> on the target qubit 3
        circuit.add_gate(GateType.X, 3)

    circuit = anglefind(3, 1, create_anglefind_unitary(GateType.T, 3), prepare_one)
    counts = backend.execute(circuit, shots=100).counts
    reading = max(counts, key=lambda k: counts[k])[:3]
    print(f"phase estimation of T: counting register {reading} -> phase {int(reading, 2) / 8}")

    h2 = create_h2_hamiltonian(0.735)
    hamiltonian = pauli_list(h2.to_qubit_operator(), h2.n_qubits)
    print("H2 model as Pauli terms:", [(round(c, 6), w) for c, w in hamiltonian])
    energy = VQE(hamiltonian, create_hardware_efficient_ansatz(2, 2), optimizer_method="BFGS").run().eigenvalue
    exact = np.linalg.eigvalsh(h2.to_qubit_operator().to_matrix(2))[0]
    print(f"VQE energy {energy:.6f} Ha, exact {exact:.6f} Ha")


if __name__ == "__main__":
    main()
