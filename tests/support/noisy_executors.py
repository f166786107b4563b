"""Executors for the mitigation tests: an exact one on the engine, and a noisy
one that runs the circuit as a density matrix (up to 4 qubits), applying each
gate's engine unitary followed by a noise model's Kraus operators."""

from functools import reduce

import lumora._engine as engine
import numpy as np

from lumora.core import UnifiedCircuit

PAULI = {
    "I": np.eye(2, dtype=complex),
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.array([[1, 0], [0, -1]], dtype=complex),
}


def pauli_matrix(label):
    return reduce(np.kron, [PAULI[c] for c in label])


def exact_executor(observable):
    """Expectation of a Pauli string on the noiseless engine state."""
    return lambda circuit: engine.expectation(circuit, observable)


def embed(op, qubits, n):
    """A 2^k x 2^k operator on `qubits` (first listed = most significant) as a
    2^n x 2^n matrix, qubit 0 the most significant bit."""
    k = len(qubits)
    dim = 1 << n
    idx = np.arange(dim)
    bits = [(idx >> (n - 1 - q)) & 1 for q in qubits]
    sub = np.zeros(dim, dtype=int)
    for b in bits:
        sub = (sub << 1) | b
    mask = np.zeros(dim, dtype=int)
    for q in qubits:
        mask |= 1 << (n - 1 - q)
    rest = idx & ~mask
    same_rest = rest[:, None] == rest[None, :]
    full = op[sub[:, None], sub[None, :]] * same_rest
    assert k == int(np.log2(op.shape[0]))
    return full


def apply_channel(rho, kraus, qubits, n):
    ops = [embed(np.asarray(k), qubits, n) for k in kraus]
    return sum(k @ rho @ k.conj().T for k in ops)


class DensityExecutor:
    """Noisy expectation value: after each gate, a single-qubit Kraus set acts on
    every target of the gate and a two-qubit set on the first two targets."""

    def __init__(self, model, observable):
        self.model = model
        self.observable = pauli_matrix(observable)
        self.calls = 0
        self._kraus = {}
        self._unitary = {}
        self._embedded = {}

    def _unitary_of(self, gate, n):
        key = (gate.gate_type, tuple(gate.targets), tuple(gate.controls or ()), repr(gate.parameters), n)
        if key not in self._unitary:
            c = UnifiedCircuit(n_qubits=n)
            c.gates.append(gate)
            self._unitary[key] = np.asarray(engine.unitary(c))
        return self._unitary[key]

    def _kraus_of(self, gate_type):
        if gate_type not in self._kraus:
            self._kraus[gate_type] = [np.asarray(k) for k in self.model.get_kraus_operators(gate_type)]
        return self._kraus[gate_type]

    def _apply_noise(self, rho, gate_type, qubits, n):
        key = (gate_type, tuple(qubits), n)
        if key not in self._embedded:
            self._embedded[key] = [embed(k, list(qubits), n) for k in self._kraus_of(gate_type)]
        return sum(k @ rho @ k.conj().T for k in self._embedded[key])

    def density(self, circuit):
        n = circuit.n_qubits
        rho = np.zeros((1 << n, 1 << n), dtype=complex)
        rho[0, 0] = 1.0
        for gate in circuit.gates:
            u = self._unitary_of(gate, n)
            rho = u @ rho @ u.conj().T
            kraus = self._kraus_of(gate.gate_type)
            if kraus[0].shape == (4, 4):
                rho = self._apply_noise(rho, gate.gate_type, list(gate.targets)[:2], n)
            else:
                for q in gate.targets:
                    rho = self._apply_noise(rho, gate.gate_type, [q], n)
        return rho

    def __call__(self, circuit):
        self.calls += 1
        return float(np.real(np.trace(self.density(circuit) @ self.observable)))


def bell_circuit():
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate("H", 0).add_gate("CNOT", [0, 1])
    return c


def rotation_circuit():
    """Four qubits of rotations and an entangling ladder."""
    c = UnifiedCircuit(n_qubits=4)
    for q, a in enumerate([0.3, 0.7, 1.1, 0.5]):
        c.add_gate("RY", q, parameters={"angle": a})
    for q in range(3):
        c.add_gate("CNOT", [q, q + 1])
    for q, a in enumerate([0.2, -0.4, 0.9, 0.6]):
        c.add_gate("RX", q, parameters={"angle": a})
    return c
