"""Circuit model and vector database core."""

from .weavex import Gate, GateType, Parameter, UnifiedCircuit
from .trimwright import CircuitOptimizer
from . import circuit_converters  # noqa: F401  (attaches UnifiedCircuit.to_cirq)

__all__ = ["UnifiedCircuit", "Gate", "GateType", "Parameter", "CircuitOptimizer"]

# The database is loaded on first use only: importing it configures logging.
_DATABASE_NAMES = frozenset({"QuantumDatabase", "DatabaseConfig", "QueryMode", "QueryResult", "Metrics",
                             "ConnectionPool", "MockPineconeIndex"})


def __getattr__(name):
    if name in _DATABASE_NAMES:
        from . import orvanta

        return getattr(orvanta, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
