"""QFT circuits on the engine against the DFT matrix (qubit 0 most significant)."""

import numpy as np
import pytest
from support.quantum import assert_same_up_to_phase

from lumora import _engine as E
from lumora.core import GateType, UnifiedCircuit
from lumora.templates.qft import _add_controlled_phase, inverse_qft, qft, qft_rotations


def dft(n):
    d = 2**n
    j, k = np.meshgrid(np.arange(d), np.arange(d), indexing="ij")
    return np.exp(2j * np.pi * j * k / d) / np.sqrt(d)


def gates(c):
    return [(g.gate_type, list(g.targets), (g.parameters or {}).get("angle")) for g in c.gates]


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5])
def test_qft_is_dft_and_inverse_undoes_it(n):
    u = E.unitary(qft(n))
    assert_same_up_to_phase(u, dft(n).T)  # column j is the image of |j>
    assert_same_up_to_phase(E.unitary(inverse_qft(n)) @ u, np.eye(2**n))
    for deg in (0, 1):
        assert_same_up_to_phase(E.unitary(inverse_qft(n, deg)) @ E.unitary(qft(n, deg)), np.eye(2**n))


def test_gate_lists_and_approximation():
    q = np.pi / 4
    assert gates(qft(2)) == [
        (GateType.H, [0], None),
        (GateType.RZ, [1], q),
        (GateType.RZ, [0], q),
        (GateType.CNOT, [1, 0], None),
        (GateType.RZ, [0], -q),
        (GateType.CNOT, [1, 0], None),
        (GateType.H, [1], None),
        (GateType.SWAP, [0, 1], None),
    ]
    assert gates(inverse_qft(2))[:3] == [(GateType.SWAP, [0, 1], None), (GateType.H, [1], None), (GateType.RZ, [1], -q)]
    assert len(qft(3).gates) == 3 + 3 * 5 + 1
    assert len(qft(3, 1).gates) == 3 + 2 * 5 + 1
    assert gates(qft(4, 3)) == gates(qft(4)) == gates(qft(4, 99))
    assert [g for g in gates(qft(4, -1))] == [(GateType.H, [i], None) for i in range(4)] + [
        (GateType.SWAP, [0, 3], None),
        (GateType.SWAP, [1, 2], None),
    ]
    assert gates(qft(3.9)) == gates(qft(3)) and gates(qft(True)) == gates(qft(1))
    r = qft_rotations(2, 3)
    assert r.n_qubits == 5 and gates(r)[0] == (GateType.H, [3], None) and gates(r)[-1] == (GateType.H, [4], None)
    assert gates(r)[1] == (GateType.RZ, [4], np.pi / 4) and len(r.gates) == 7


@pytest.mark.parametrize(
    "build",
    [
        lambda: qft(2**31),
        lambda: inverse_qft(10**9),
        lambda: qft_rotations(2**31),
        lambda: qft(10**6, approximation_degree=10**5),
    ],
)
def test_sizes_beyond_memory_are_refused_before_any_gate(build):
    with pytest.raises(MemoryError, match="Fourier transform on"):
        build()


def test_errors():
    with pytest.raises(ValueError, match="Circuit must have at least 1 qubit"):
        qft(0)
    with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type"):
        qft("3")
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 1\)"):
        qft_rotations(2, -1)
    c = UnifiedCircuit(n_qubits=2)
    with pytest.raises(ValueError):
        _add_controlled_phase(c, 1, 5, 0.3)
    assert len(c.gates) == 1  # not atomic: the gate before the failing one stays
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'angle'"):
        _add_controlled_phase(c, 1, 0)
