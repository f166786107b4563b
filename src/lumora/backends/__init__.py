"""lumora.backends: quantum backends and the interface they share."""
from .backend_manager import BackendManager, MockQuantumBackend
from .quantum_backend_interface import (
    BackendCapabilities,
    BackendType,
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
    amplitude_encode_to_circuit,
)

__all__ = [
    "BackendCapabilities",
    "BackendManager",
    "BackendType",
    "CircuitBuilder",
    "ExecutionResult",
    "GateType",
    "MockQuantumBackend",
    "QuantumBackend",
    "QuantumCircuit",
    "QuantumGate",
    "amplitude_encode_to_circuit",
]
