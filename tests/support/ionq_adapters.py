"""Helpers for the IonQ SDK adapter tests (mosslink, kitelink, trapline).

Import the fixtures into a test module to use them:
    from support.ionq_adapters import clean_ionq_env  # noqa: F401  (autouse)
"""

import math

import numpy as np
import pytest

# Every variable through which an SDK could pick up a real key.
KEY_VARIABLES = ("IONQ_API_KEY", "CIRQ_IONQ_API_KEY", "IONQ_API_TOKEN", "QISKIT_IONQ_API_TOKEN")


@pytest.fixture(autouse=True)
def clean_ionq_env(monkeypatch, tmp_path):
    """No API key from the environment, and a fresh cwd (qiskit-ionq reads a .env there)."""
    for name in KEY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)


def engine_probabilities(circuit) -> np.ndarray:
    """The engine's exact distribution of an interface QuantumCircuit (qubit 0 most
    significant). PHASE differs from RZ only by a global phase here."""
    from lumora import _engine as E
    from lumora.backends.quantum_backend_interface import GateType as IG
    from lumora.core import GateType as G
    from lumora.core import UnifiedCircuit

    kinds = {
        IG.HADAMARD: G.H,
        IG.PAULI_X: G.X,
        IG.PAULI_Y: G.Y,
        IG.PAULI_Z: G.Z,
        IG.S: G.S,
        IG.T: G.T,
        IG.RX: G.RX,
        IG.RY: G.RY,
        IG.RZ: G.RZ,
        IG.PHASE: G.RZ,
        IG.CNOT: G.CNOT,
        IG.CZ: G.CZ,
        IG.SWAP: G.SWAP,
        IG.TOFFOLI: G.CCX,
    }
    unified = UnifiedCircuit(circuit.n_qubits)
    for gate in circuit.gates:
        if gate.gate_type == IG.MEASURE:
            continue
        params = {"angle": gate.parameters["angle"]} if "angle" in gate.parameters else None
        unified.add_gate(kinds[gate.gate_type], list(gate.qubits), parameters=params)
    return np.asarray(E.probabilities(unified))


def assert_matches(probabilities: dict, exact: np.ndarray, shots: int):
    """Every outcome frequency within 5 sigma of the exact probability; keys are
    n-bit strings with qubit 0 leftmost."""
    n = int(round(math.log2(len(exact))))
    assert all(len(k) == n for k in probabilities), probabilities
    for index, p in enumerate(exact):
        got = probabilities.get(format(index, f"0{n}b"), 0.0)
        sigma = math.sqrt(max(p * (1 - p), 1e-12) / shots)
        assert abs(got - p) <= 5 * sigma + 1e-9, (index, got, p, probabilities)
