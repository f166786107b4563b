"""Backends for the layer and gradient tests: an exact one (the engine's
probabilities, no sampling), a counter of executions in flight, and a
duck-typed fake with or without a coupling map; plus the same circuit for
PennyLane."""

import asyncio
from types import SimpleNamespace

import numpy as np

from lumora import _engine as E
from lumora.backends.quantum_backend_interface import ExecutionResult, QuantumBackend
from lumora.core import GateType, UnifiedCircuit

_KIND = {
    "hadamard": GateType.H,
    "pauli_x": GateType.X,
    "rx": GateType.RX,
    "ry": GateType.RY,
    "rz": GateType.RZ,
    "cnot": GateType.CNOT,
}


def to_unified(qc):
    """The interface's QuantumCircuit as a UnifiedCircuit (measurements dropped)."""
    uc = UnifiedCircuit(qc.n_qubits)
    for g in qc.gates:
        kind = g.gate_type.value
        if kind == "measure":
            continue
        q = list(g.qubits)
        if kind == "cnot":
            uc.add_gate(GateType.CNOT, q)
        elif kind in ("rx", "ry", "rz"):
            uc.add_gate(_KIND[kind], q, parameters={"angle": float(g.parameters["angle"])})
        else:
            uc.add_gate(_KIND[kind], q)
    return uc


def exact_probabilities(circuit):
    uc = circuit if isinstance(circuit, UnifiedCircuit) else to_unified(circuit)
    return np.asarray(E.probabilities(uc))


def exact_result(circuit, shots=1000):
    p = exact_probabilities(circuit)
    n = int(np.log2(len(p)))
    keys = [format(i, "b").zfill(n) for i in range(len(p))]
    return ExecutionResult(
        counts={k: v * shots for k, v in zip(keys, p) if v > 0},
        probabilities={k: v for k, v in zip(keys, p) if v > 0},
        total_shots=shots,
    )


class ExactBackend(QuantumBackend):
    """Results carry the engine's exact probabilities (counts = probability x shots)."""

    def __init__(self, connectivity=None):
        self.connectivity = connectivity
        self.calls = []

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.calls.append(circuit)
        await asyncio.sleep(0)
        return exact_result(circuit, shots)

    def get_capabilities(self):
        return SimpleNamespace(connectivity=self.connectivity)


class InFlightBackend:
    """Duck-typed: counts executions in flight; `fail_at` makes that call raise."""

    def __init__(self, fail_at=None, delay=0.01):
        self.in_flight = self.peak = self.calls = self.cancelled = 0
        self.fail_at, self.delay = fail_at, delay

    async def execute_circuit(self, circuit, shots=1000):
        self.calls += 1
        call = self.calls
        self.in_flight += 1
        self.peak = max(self.peak, self.in_flight)
        try:
            await asyncio.sleep(self.delay if call != self.fail_at else 0)
            if call == self.fail_at:
                raise RuntimeError("backend down")
            return exact_result(circuit, shots)
        except asyncio.CancelledError:
            self.cancelled += 1
            raise
        finally:
            self.in_flight -= 1


def qml_apply(qc):
    """Applies the interface circuit's gates inside a PennyLane QNode."""
    import pennylane as qml

    for g in qc.gates:
        kind, q = g.gate_type.value, list(g.qubits)
        if kind == "measure":
            continue
        if kind == "hadamard":
            qml.Hadamard(q[0])
        elif kind == "cnot":
            qml.CNOT(wires=q)
        else:
            getattr(qml, kind.upper())(g.parameters["angle"], wires=q[0])


class LazyModule:
    """A module imported on first attribute access, so collecting the tests does not
    load PennyLane's large import graph into every other test's process state."""

    def __init__(self, name):
        self._name = name

    def __getattr__(self, attr):
        import importlib

        return getattr(importlib.import_module(self._name), attr)


qml = LazyModule("pennylane")
pnp = LazyModule("pennylane.numpy")
