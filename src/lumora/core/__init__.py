"""Circuit model and vector database core."""

from .weavex import Gate, GateType, Parameter, UnifiedCircuit
from .trimwright import CircuitOptimizer
from . import circuit_converters  # noqa: F401  (attaches UnifiedCircuit.to_cirq)

__all__ = ["UnifiedCircuit", "Gate", "GateType", "Parameter", "CircuitOptimizer"]
