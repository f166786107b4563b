"""Noise and mitigation: a small density-matrix executor that applies a noise model's
Kraus operators after every gate, and zero-noise extrapolation (unitary folding) that
brings the noisy <ZZ> of a Bell pair back towards its ideal value 1.

The noise models describe channels; no simulator of the library applies them, so an
executor like this one is how they reach a result.

    python examples/noise_mitigation.py
"""

import warnings

import numpy as np

from lumora.core import GateType, UnifiedCircuit
from lumora.mitigation import ZeroNoiseExtrapolator
from lumora.noise import DepolarizingNoise, NoiseParameters

H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
CNOT = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]])
GATES = {GateType.H: H, GateType.X: np.array([[0, 1], [1, 0]]), GateType.CNOT: CNOT}
ZZ = np.diag([1.0, -1.0, -1.0, 1.0])


def on_qubits(op, qubits, n):
    """An operator on adjacent qubits in ascending order, as a 2^n matrix; qubit 0 is leftmost."""
    first = min(qubits)
    return np.kron(np.kron(np.eye(2**first), op), np.eye(2 ** (n - first - len(qubits))))


def density_executor(model, observable):
    def run(circuit: UnifiedCircuit) -> float:
        n = circuit.n_qubits
        rho = np.zeros((2**n, 2**n), dtype=complex)
        rho[0, 0] = 1.0
        for gate in circuit.gates:
            qubits = list(gate.targets)
            u = on_qubits(GATES[gate.gate_type], qubits, n)
            rho = u @ rho @ u.conj().T
            kraus = model.get_kraus_operators(gate.gate_type)
            groups = [qubits] if kraus[0].shape == (4, 4) else [[q] for q in qubits]
            for group in groups:
                ops = [on_qubits(k, group, n) for k in kraus]
                rho = sum(k @ rho @ k.conj().T for k in ops)
        return float(np.real(np.trace(rho @ observable)))

    return run


def main() -> None:
    warnings.filterwarnings("ignore", "Covariance of the parameters")  # exact three-point fits
    bell = UnifiedCircuit(2).add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1])
    noise = DepolarizingNoise(NoiseParameters(error_rate=0.01))  # two-qubit gates: 10 x 0.01
    executor = density_executor(noise, ZZ)
    print(f"ideal <ZZ> = 1, noisy <ZZ> = {executor(bell):.4f}")
    for method in ("linear", "polynomial", "richardson"):
        result = ZeroNoiseExtrapolator([1.0, 3.0, 5.0], method).mitigate(bell, executor)
        print(f"ZNE {method:>10}: {result.mitigated_value:.4f} from {np.round(result.raw_values, 4)}")


if __name__ == "__main__":
    main()
