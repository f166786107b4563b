"""UnifiedCircuit -> Qiskit QuantumCircuit for structural cross-checks only.

Every gate becomes an opaque Qiskit gate on its qubits (controls first, then
targets), named after its kind with one "c" per extra control, so depth,
count_ops, num_nonlocal_gates and DAG layers can be compared; the gates carry
no matrices and the circuit cannot be simulated."""

from qiskit import QuantumCircuit
from qiskit.circuit import Gate as QiskitGate


def qiskit_name(gate):
    controls = gate.controls or []
    return "c" * len(controls) + gate.gate_type.value.lower()


def to_qiskit(circuit):
    qc = QuantumCircuit(circuit.n_qubits)
    for g in circuit.gates:
        qubits = list(g.controls or []) + list(g.targets)
        qc.append(QiskitGate(qiskit_name(g), len(qubits), []), qubits)
    return qc
