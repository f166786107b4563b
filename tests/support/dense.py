"""Dense-matrix references for circuit tests: qubit 0 is the most significant bit
(the leftmost Kronecker factor)."""

import math

import numpy as np

PI = math.pi

I2 = np.eye(2, dtype=complex)
P0 = np.diag([1, 0]).astype(complex)
P1 = np.diag([0, 1]).astype(complex)
FIXED = {
    "H": np.array([[1, 1], [1, -1]]) / np.sqrt(2),
    "X": np.array([[0, 1], [1, 0]]),
    "Y": np.array([[0, -1j], [1j, 0]]),
    "Z": np.diag([1, -1]),
    "S": np.diag([1, 1j]),
    "T": np.diag([1, np.exp(1j * PI / 4)]),
}


def rot(axis, a):
    c, s = math.cos(a / 2), math.sin(a / 2)
    return {
        "RX": np.array([[c, -1j * s], [-1j * s, c]]),
        "RY": np.array([[c, -s], [s, c]]),
        "RZ": np.diag([np.exp(-1j * a / 2), np.exp(1j * a / 2)]),
    }[axis]


def gpi(p):
    return np.array([[0, np.exp(-1j * p)], [np.exp(1j * p), 0]])


def gpi2(p):
    return np.array([[1, -1j * np.exp(-1j * p)], [-1j * np.exp(1j * p), 1]]) / np.sqrt(2)


def ms(p0, p1, t):
    c, s = math.cos(t), math.sin(t)
    return np.array(
        [
            [c, 0, 0, -1j * np.exp(-1j * (p0 + p1)) * s],
            [0, c, -1j * np.exp(-1j * (p0 - p1)) * s, 0],
            [0, -1j * np.exp(1j * (p0 - p1)) * s, c, 0],
            [-1j * np.exp(1j * (p0 + p1)) * s, 0, 0, c],
        ]
    )


def embed(n, ops):
    """Kronecker product of single-qubit factors {qubit: 2x2}, identity elsewhere."""
    out = np.eye(1, dtype=complex)
    for q in range(n):
        out = np.kron(out, ops.get(q, I2))
    return out


def on_qubits(n, m, qubits):
    """A k-qubit matrix m (first qubit most significant) acting on `qubits` of n."""
    k = len(qubits)
    full = np.zeros((2**n, 2**n), dtype=complex)
    for r in range(2**k):
        for c in range(2**k):
            if m[r, c] == 0:
                continue
            # |r><c| on the listed qubits, written as a product of single-qubit outer products.
            ops = {}
            for i, q in enumerate(qubits):
                bit_r, bit_c = (r >> (k - 1 - i)) & 1, (c >> (k - 1 - i)) & 1
                e = np.zeros((2, 2), dtype=complex)
                e[bit_r, bit_c] = 1
                ops[q] = e
            full += m[r, c] * embed(n, ops)
    return full


def controlled(m, k):
    """m with k leading control qubits."""
    d = m.shape[0]
    out = np.eye(d * 2**k, dtype=complex)
    out[-d:, -d:] = m
    return out
