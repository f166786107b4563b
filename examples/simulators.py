"""Simulators: run one entangling circuit on the three local backends (the engine-backed
mock backend, PennyLane Lightning and qsim) and compare counts, the state vector and
<Z> on qubit 0, which is cos(0.8) = 0.6967.

    python examples/simulators.py
"""

import asyncio

import numpy as np

from lumora.backends import LightningBackend, MockQuantumBackend, QsimBackend
from lumora.core import GateType, UnifiedCircuit


def entangler() -> UnifiedCircuit:
    return UnifiedCircuit(2).add_gate(GateType.RY, 0, parameters={"angle": 0.8}).add_gate(GateType.CNOT, [0, 1])


async def on_mock(circuit: UnifiedCircuit) -> dict:
    backend = MockQuantumBackend(name="mock", max_qubits=10, noise_level=0.0)
    await backend.initialize()
    result = await backend.execute_circuit(circuit, shots=1000)
    await backend.close()
    return result.counts


def main() -> None:
    np.random.seed(7)  # the backends sample from numpy's global generator
    circuit = entangler()
    print("mock counts:", dict(sorted(asyncio.run(on_mock(circuit)).items())))

    for backend in (LightningBackend(), QsimBackend()):
        counts = backend.execute(circuit, shots=1000).counts
        state = np.round(backend.get_state_vector(circuit), 4)
        z0 = backend.compute_expectation(circuit, "Z")  # "Z" is Z on qubit 0
        print(f"{type(backend).__name__}: counts {dict(sorted(counts.items()))}, state {state}, <Z0> = {z0:.4f}")


if __name__ == "__main__":
    main()
