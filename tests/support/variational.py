"""Independent dense references for the variational algorithms, in their
layout: qubit q is bit q of a state index (qubit 0 the least significant)."""

import itertools

import numpy as np

from support import dense

PAULI = {"I": np.eye(2), "X": dense.FIXED["X"], "Y": dense.FIXED["Y"], "Z": dense.FIXED["Z"]}


def _gate_matrix(gate):
    kind = gate.gate_type.value
    p = gate.parameters or {}
    if kind in dense.FIXED:
        return dense.FIXED[kind]
    if kind in ("RX", "RY", "RZ"):
        return dense.rot(kind, p.get("angle", 0.0))
    if kind == "GPI":
        return dense.gpi(p["phi"])
    if kind == "GPI2":
        return dense.gpi2(p["phi"])
    if kind == "MS":
        return dense.ms(p["phi0"], p["phi1"], p["theta"])
    if kind in ("CNOT", "CZ"):
        return dense.controlled(dense.FIXED["X" if kind == "CNOT" else "Z"], 1)
    if kind == "SWAP":
        return np.eye(4)[[0, 2, 1, 3]]
    if kind == "CCX":
        return dense.controlled(dense.FIXED["X"], 2)
    if kind == "CSWAP":
        return dense.controlled(np.eye(4)[[0, 2, 1, 3]], 1)
    raise AssertionError(kind)


def circuit_state(circuit):
    """The circuit's state from |0...0>, qubit 0 the least significant bit."""
    n = circuit.n_qubits
    psi = np.zeros(2**n, dtype=complex)
    psi[0] = 1
    for g in circuit.gates:
        m = _gate_matrix(g)
        controls = list(g.controls or [])
        if controls:
            m = dense.controlled(m, len(controls))
        psi = dense.on_qubits(n, m, controls + list(g.targets)) @ psi
    # support.dense puts qubit 0 first (most significant): reverse the bit order.
    return psi.reshape([2] * n).transpose(list(reversed(range(n)))).ravel()


def hamiltonian_matrix(terms, n):
    """Sum of c * P with letter q acting on qubit q (bit q)."""
    out = np.zeros((2**n, 2**n), dtype=complex)
    for c, p in terms:
        m = np.eye(1)
        for ch in reversed(p.ljust(n, "I")):
            m = np.kron(m, PAULI[ch])
        out += c * m
    return out


def ground_energy(terms, n):
    return float(np.linalg.eigvalsh(hamiltonian_matrix(terms, n))[0])


def max_cut(edges, n):
    """Size of the largest cut, by brute force."""
    return max(sum(b[i] != b[j] for i, j in edges) for b in itertools.product((0, 1), repeat=n))


def cut_size(bits, edges):
    return sum(bits[i] != bits[j] for i, j in edges)
