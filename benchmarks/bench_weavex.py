"""Compiled circuit model against a plain-Python implementation of the same API.

    python benchmarks/bench_weavex.py

Prints the time of each operation for both and the ratio compiled / plain
(below 1.0: the compiled module is faster).
"""

from __future__ import annotations

import copy
import json
import time
from dataclasses import dataclass
from enum import Enum
from typing import Dict, List, Optional, Union

from lumora.core import GateType, UnifiedCircuit


# ---------------------------------------------------------------- plain-Python peer
class PyGateType(str, Enum):
    H = "H"
    X = "X"
    Y = "Y"
    Z = "Z"
    S = "S"
    T = "T"
    RX = "RX"
    RY = "RY"
    RZ = "RZ"  # noqa: E702
    CNOT = "CNOT"
    CZ = "CZ"
    SWAP = "SWAP"
    GPI = "GPI"
    GPI2 = "GPI2"
    MS = "MS"  # noqa: E702
    CCX = "CCX"
    CSWAP = "CSWAP"  # noqa: E702


ONE = {
    PyGateType.H,
    PyGateType.X,
    PyGateType.Y,
    PyGateType.Z,
    PyGateType.S,
    PyGateType.T,
    PyGateType.RX,
    PyGateType.RY,
    PyGateType.RZ,
    PyGateType.GPI,
    PyGateType.GPI2,
}
TWO = {PyGateType.CNOT, PyGateType.CZ, PyGateType.SWAP, PyGateType.MS}


@dataclass
class PyParameter:
    name: str
    value: Optional[float] = None
    is_symbolic: bool = False

    def to_dict(self):
        return {"name": self.name, "value": self.value, "is_symbolic": self.is_symbolic}

    @classmethod
    def from_dict(cls, data):
        return cls(**data)


@dataclass
class PyGate:
    gate_type: PyGateType
    targets: List[int]
    controls: Optional[List[int]] = None
    parameters: Optional[Dict[str, Union[float, PyParameter]]] = None
    name: Optional[str] = None

    def __post_init__(self):
        if isinstance(self.gate_type, str):
            self.gate_type = PyGateType(self.gate_type)
        if isinstance(self.targets, int):
            self.targets = [self.targets]
        self._validate_gate()

    def _validate_gate(self):
        if self.gate_type in ONE and len(self.targets) != 1:
            raise ValueError(f"{self.gate_type} requires exactly 1 target qubit")
        if self.gate_type in TWO and len(self.targets) != 2:
            raise ValueError(f"{self.gate_type} requires exactly 2 target qubits")

    def to_dict(self):
        d = {
            "gate_type": self.gate_type.value if isinstance(self.gate_type, PyGateType) else self.gate_type,
            "targets": self.targets,
        }
        if self.controls is not None:
            d["controls"] = self.controls
        if self.parameters is not None:
            d["parameters"] = {k: v.to_dict() if isinstance(v, PyParameter) else v for k, v in self.parameters.items()}
        if self.name is not None:
            d["name"] = self.name
        return d

    @classmethod
    def from_dict(cls, data):
        data = dict(data)
        if data.get("parameters") is not None:
            data["parameters"] = {
                k: PyParameter.from_dict(v) if isinstance(v, dict) and "name" in v else v
                for k, v in data["parameters"].items()
            }
        return cls(**data)


class PyCircuit:
    def __init__(self, n_qubits: int):
        if n_qubits < 1:
            raise ValueError("Circuit must have at least 1 qubit")
        self.n_qubits = n_qubits
        self.gates = []
        self.parameters = {}
        self._metadata = {}
        self._depth = None

    def add_gate(self, gate_type, targets, controls=None, parameters=None, name=None):
        if isinstance(targets, int):
            targets = [targets]
        if isinstance(controls, int):
            controls = [controls]
        for q in targets + (controls if controls else []):
            if q >= self.n_qubits or q < 0:
                raise ValueError(f"Qubit indices must be in range [0, {self.n_qubits})")
        gate_params = None
        if parameters is not None:
            gate_params = {}
            for k, v in parameters.items():
                if isinstance(v, str):
                    if v not in self.parameters:
                        self.parameters[v] = PyParameter(v, None, True)
                    gate_params[k] = self.parameters[v]
                elif isinstance(v, (int, float)):
                    gate_params[k] = v
                elif isinstance(v, PyParameter):
                    gate_params[k] = v
                    if v.is_symbolic and v.name not in self.parameters:
                        self.parameters[v.name] = v
        self.gates.append(
            PyGate(gate_type=gate_type, targets=targets, controls=controls, parameters=gate_params, name=name)
        )
        self._depth = None
        return self

    def copy(self):
        return copy.deepcopy(self)

    def bind_parameters(self, values):
        c = self.copy()
        for k, v in values.items():
            if k in c.parameters:
                c.parameters[k].value = v
                c.parameters[k].is_symbolic = False
        return c

    def to_dict(self):
        return {
            "n_qubits": self.n_qubits,
            "gates": [g.to_dict() for g in self.gates],
            "parameters": {k: p.to_dict() for k, p in self.parameters.items()},
            "metadata": self._metadata,
        }

    def to_json(self):
        return json.dumps(self.to_dict(), indent=2)

    @classmethod
    def from_dict(cls, data):
        c = cls(n_qubits=data["n_qubits"])
        c.parameters = {k: PyParameter.from_dict(v) for k, v in data["parameters"].items()}
        c.gates = [PyGate.from_dict(g) for g in data["gates"]]
        c._metadata = data.get("metadata", {})
        return c

    @classmethod
    def from_json(cls, text):
        return cls.from_dict(json.loads(text))


# ---------------------------------------------------------------- workloads
def build(cls, gt, n_gates, n_qubits=16):
    c = cls(n_qubits)
    for i in range(n_gates):
        k = i % 4
        q = i % n_qubits
        if k == 0:
            c.add_gate(gt.H, q)
        elif k == 1:
            c.add_gate(gt.CNOT, [q, (q + 1) % n_qubits])
        elif k == 2:
            c.add_gate(gt.RY, q, parameters={"angle": f"theta_{i % 64}"})
        else:
            c.add_gate(gt.RZ, q, parameters={"angle": 0.5})
    return c


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    rows = []
    values = {f"theta_{i}": 0.01 * i for i in range(64)}
    for label, fn in [
        ("build 10,000 gates", lambda cls, gt: lambda: build(cls, gt, 10_000)),
        ("bind_parameters, 1,000 gates", lambda cls, gt: lambda c=build(cls, gt, 1_000): c.bind_parameters(values)),
        ("to_json, 1,000 gates", lambda cls, gt: lambda c=build(cls, gt, 1_000): c.to_json()),
        ("from_json, 1,000 gates", lambda cls, gt: lambda t=build(cls, gt, 1_000).to_json(): cls.from_json(t)),
    ]:
        compiled = best(fn(UnifiedCircuit, GateType))
        plain = best(fn(PyCircuit, PyGateType))
        rows.append((label, compiled, plain))
    print(f"{'operation':32} {'lumora ms':>10} {'plain ms':>10} {'ratio':>7}")
    for label, a, b in rows:
        print(f"{label:32} {a * 1e3:10.2f} {b * 1e3:10.2f} {a / b:7.2f}")


if __name__ == "__main__":
    main()


# ---------------------------------------------------------------- Qiskit peer
def qiskit_rows(sizes=(1_000, 4_000), n_qubits=16):
    """bind_parameters against Qiskit's assign_parameters (dict form), P
    parameters each on one RY, between CNOT ladders; both return a new circuit."""
    try:
        from qiskit.circuit import Parameter as QParameter
        from qiskit.circuit import QuantumCircuit as QCircuit
    except ImportError:
        return []
    rows = []
    for p in sizes:
        ours = UnifiedCircuit(n_qubits)
        theirs = QCircuit(n_qubits)
        params = [QParameter(f"theta_{i}") for i in range(p)]
        for i in range(p):
            q = i % n_qubits
            ours.add_gate(GateType.RY, q, parameters={"angle": f"theta_{i}"})
            theirs.ry(params[i], q)
            if q == n_qubits - 1:
                for k in range(n_qubits - 1):
                    ours.add_gate(GateType.CNOT, [k, k + 1])
                    theirs.cx(k, k + 1)
        by_name = {f"theta_{i}": 0.001 * i for i in range(p)}
        by_param = {params[i]: 0.001 * i for i in range(p)}
        a = best(lambda: ours.bind_parameters(by_name), repeat=7)
        b = best(lambda: theirs.assign_parameters(by_param), repeat=7)
        rows.append((f"bind {p:,} params vs Qiskit", a, b))
    return rows


def main_qiskit():
    rows = qiskit_rows()
    if rows:
        print(f"{'operation':32} {'lumora ms':>10} {'qiskit ms':>10} {'ratio':>7}")
        for label, a, b in rows:
            print(f"{label:32} {a * 1e3:10.2f} {b * 1e3:10.2f} {a / b:7.2f}")


if __name__ == "__main__":
    main_qiskit()
