"""Basis and angle encodings: gate lists, basis and product states on the engine, argument errors."""

import numpy as np
import pytest
from support.embed_checks import gate_list, state

from lumora.embeddings.bitpack import BasisEncoding, basis_encode, basis_encode_integer
from lumora.embeddings.turnpack import AngleEncoding, angle_encode


def xs(circuit):
    assert all(kind == "X" and angle is None for kind, _, angle in gate_list(circuit))
    return [t[0] for _, t, _ in gate_list(circuit)]


@pytest.mark.parametrize(
    "data, n, ones",
    [
        ([1, 0, 1], 3, [0, 2]),
        ([0, 0], 2, []),
        ([True, False], 2, [0]),
        (np.array([1.0, 1.0]), 2, [0, 1]),
        ((0, 1), 2, [1]),
    ],
)
def test_basis_encode(data, n, ones):
    c = basis_encode(data)
    assert c.n_qubits == n and xs(c) == ones


@pytest.mark.parametrize(
    "value, n, ones",
    [
        (5, 3, [0, 2]),
        (1, 3, [2]),
        (0, 3, []),
        (7, 3, [0, 1, 2]),
        (6, 4, [1, 2]),
        (5.9, 3, [0, 2]),
        (True, 1, [0]),
        (np.int64(2), 2, [0]),
    ],
)
def test_basis_encode_integer(value, n, ones):
    c = basis_encode_integer(value, n)
    assert c.n_qubits == n and xs(c) == ones
    assert xs(BasisEncoding().encode_integer(value=value, n_qubits=n)) == ones


def test_wide_integer_circuit_stays_valid():
    c = basis_encode_integer(2**69 + 1, 70)
    assert c.n_qubits == 70 and xs(c) == [0, 69]


@pytest.mark.parametrize("n", range(1, 11))
def test_basis_states_on_engine(n):
    rng = np.random.default_rng(n)
    bits = rng.integers(0, 2, size=n)
    index = int("".join(map(str, bits)), 2)
    assert np.allclose(state(basis_encode(bits)), np.eye(2**n)[index], atol=1e-12)
    assert np.allclose(state(basis_encode_integer(index, n)), np.eye(2**n)[index], atol=1e-12)


def test_encode_integer_goes_through_encode():
    class Spy(BasisEncoding):
        def encode(self, data):
            self.seen = list(data)
            return super().encode(data)

    s = Spy()
    s.encode_integer(6, 4)
    assert s.seen == [0, 1, 1, 0]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: basis_encode([1.9, 0.5]), ValueError, "position 0 must be 0 or 1, got 1.9"),
        (lambda: basis_encode([0, -1, 1]), ValueError, "position 1 must be 0 or 1, got -1"),
        (lambda: basis_encode([1, 2]), ValueError, "position 1"),
        (lambda: basis_encode([1, np.nan]), ValueError, "position 1"),
        (lambda: basis_encode([1j]), TypeError, "complex"),
        (lambda: basis_encode([[1, 0]]), ValueError, "one-dimensional"),
        (lambda: basis_encode([]), ValueError, "Circuit must have at least 1 qubit"),
        (lambda: basis_encode_integer(8, 3), ValueError, "^Value 8 too large for 3 qubits$"),
        (lambda: basis_encode_integer(-1, 3), ValueError, "non-negative"),
        (lambda: basis_encode_integer(0, 0), ValueError, "n_qubits must be at least 1"),
        (lambda: basis_encode_integer(1, -1), ValueError, "n_qubits must be at least 1"),
        (
            lambda: basis_encode_integer("5", 3),
            TypeError,
            r"Argument 'value' has incorrect type \(expected int, got str\)",
        ),
        (lambda: basis_encode_integer("5", None), TypeError, "'value'"),
        (lambda: basis_encode_integer(0, 2**60), MemoryError, "n_qubits 1152921504606846976"),
        (lambda: basis_encode_integer(0, 2**70), OverflowError, "n_qubits"),
        (lambda: BasisEncoding(1), TypeError, "positional"),
    ],
)
def test_basis_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


@pytest.mark.parametrize("rotation, gate", [("X", "RX"), ("Y", "RY"), ("Z", "RZ")])
def test_angle_encode_gates(rotation, gate):
    c = angle_encode([0.1, 0.2, 0.3], rotation)
    assert gate_list(c) == [(gate, [0], 0.1), (gate, [1], 0.2), (gate, [2], 0.3)]
    assert gate_list(AngleEncoding(rotation=rotation).encode([0.1, 0.2, 0.3])) == gate_list(c)


def test_angle_default_and_numpy_values():
    assert AngleEncoding().rotation == "Y"
    c = angle_encode(np.array([1, 2, 3]))
    assert [g[2] for g in gate_list(c)] == [1.0, 2.0, 3.0]
    assert all(type(g.parameters["angle"]) is float for g in c.gates)
    c = angle_encode(np.array([0.5], dtype=np.float32))
    assert c.gates[0].parameters == {"angle": 0.5}
    assert type(angle_encode([2]).gates[0].parameters["angle"]) is int


ROT = {
    "X": lambda t: np.array([np.cos(t / 2), -1j * np.sin(t / 2)]),
    "Y": lambda t: np.array([np.cos(t / 2), np.sin(t / 2)]),
    "Z": lambda t: np.array([np.exp(-0.5j * t), 0]),
}


@pytest.mark.parametrize("rotation", "XYZ")
@pytest.mark.parametrize("n", [1, 4, 10])
def test_angle_product_states_on_engine(rotation, n):
    angles = np.random.default_rng(n).uniform(-np.pi, np.pi, n)
    expected = np.array([1.0 + 0j])
    for t in angles:
        expected = np.kron(expected, ROT[rotation](t))
    assert abs(np.vdot(expected, state(angle_encode(angles, rotation)))) ** 2 == pytest.approx(1.0, abs=1e-10)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: AngleEncoding("y"), ValueError, "^Rotation must be X, Y, or Z, got y$"),
        (lambda: AngleEncoding("XY"), ValueError, "got XY"),
        (
            lambda: AngleEncoding(None),
            TypeError,
            r"Argument 'rotation' has incorrect type \(expected str, got NoneType\)",
        ),
        (lambda: angle_encode([1.0], rotation=1), TypeError, "'rotation'"),
        (lambda: angle_encode([]), ValueError, "Circuit must have at least 1 qubit"),
        (lambda: angle_encode([1j]), TypeError, "real number"),
        (lambda: angle_encode(["a"]), TypeError, "real number"),
        (lambda: angle_encode(3), TypeError, "len"),
    ],
)
def test_angle_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_reassigned_rotation_is_a_key_error():
    enc = AngleEncoding()
    enc.rotation = "W"
    with pytest.raises(KeyError, match="W"):
        enc.encode([1.0])
    enc.rotation = ["unhashable"]
    with pytest.raises(TypeError):
        enc.encode([1.0])
