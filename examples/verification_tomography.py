"""Verification and tomography: prove CNOT = (I⊗H) CZ (I⊗H) by unitaries, measure a Bell
pair in the nine Pauli bases on the mock backend, reconstruct its density matrix by
maximum likelihood, and check it: Bell fidelity, concurrence (1 for a Bell pair) and the
partial-transpose test.

    python examples/verification_tomography.py
"""

import itertools

import numpy as np

from lumora.backends import MockQuantumBackend
from lumora.core import GateType, UnifiedCircuit
from lumora.entanglement import concurrence, ppt_criterion, verify_bell_state
from lumora.tomography import reconstruct_state
from lumora.verification import check_circuit_equivalence


def bell_measured_in(basis: str) -> UnifiedCircuit:
    c = UnifiedCircuit(2).add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1])
    for qubit, letter in enumerate(basis):
        if letter == "X":
            c.add_gate(GateType.H, qubit)
        elif letter == "Y":  # RX(π/2) maps the Y eigenbasis onto the Z one
            c.add_gate(GateType.RX, qubit, parameters={"angle": np.pi / 2})
    return c


def main() -> None:
    cnot = UnifiedCircuit(2).add_gate(GateType.CNOT, [0, 1])
    via_cz = UnifiedCircuit(2).add_gate(GateType.H, 1).add_gate(GateType.CZ, [0, 1]).add_gate(GateType.H, 1)
    print("CNOT equivalent to H CZ H:", check_circuit_equivalence(cnot, via_cz)[0])

    np.random.seed(5)
    backend = MockQuantumBackend(name="mock", max_qubits=4)
    shots = 4000
    data = {}
    for basis in map("".join, itertools.product("XYZ", repeat=2)):
        counts = backend.execute(bell_measured_in(basis), shots=shots).counts
        data[basis] = [counts.get(format(k, "02b"), 0) / shots for k in range(4)]
    rho = reconstruct_state(data, 2, "mle")
    print("reconstructed density matrix (real part):\n", np.round(rho.real, 2))
    check = verify_bell_state(rho)
    print(
        f"closest Bell state {check['closest_bell_state']}, fidelity {check['target_fidelity']:.3f}, "
        f"concurrence {concurrence(rho):.3f}"
    )
    # A negative eigenvalue of the partial transpose proves entanglement (-0.5 for a Bell pair).
    print(f"smallest eigenvalue of the partial transpose: {ppt_criterion(rho):.3f}")


if __name__ == "__main__":
    main()
