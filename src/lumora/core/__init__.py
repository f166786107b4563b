"""Circuit model and vector database core."""

from .weavex import Gate, GateType, Parameter, UnifiedCircuit

__all__ = ["UnifiedCircuit", "Gate", "GateType", "Parameter"]
