"""Grover circuits and the exact multi-controlled gates, on the engine."""

import numpy as np
import pytest
from support.quantum import assert_same_up_to_phase

from lumora import _engine as E
from lumora.core import GateType, UnifiedCircuit
from lumora.templates.grover import (
    _apply_multi_controlled_x,
    _apply_multi_controlled_z,
    create_oracle_from_bitstring,
    grover_circuit,
    grover_diffusion,
    grover_search,
)


@pytest.mark.parametrize("k", range(1, 8))
def test_multi_controlled_x_and_z_are_exact(k):
    n = k + 1
    d = 2**n
    c = UnifiedCircuit(n_qubits=n)
    _apply_multi_controlled_x(c, list(range(k)), k)
    mcx = np.eye(d)
    mcx[[d - 2, d - 1]] = mcx[[d - 1, d - 2]]
    assert_same_up_to_phase(E.unitary(c), mcx)
    c = UnifiedCircuit(n_qubits=n)
    _apply_multi_controlled_z(c, list(range(n)))
    assert_same_up_to_phase(E.unitary(c), np.diag([1.0] * (d - 1) + [-1.0]))
    assert {g.gate_type for g in c.gates} <= {
        GateType.CNOT,
        GateType.CCX,
        GateType.H,
        GateType.RZ,
        GateType.Z,
        GateType.CZ,
    }


def test_controls_in_any_order_and_gate_count_is_polynomial():
    c = UnifiedCircuit(n_qubits=5)
    _apply_multi_controlled_x(c, [4, 0, 2], 1)
    u = E.unitary(c)
    idx = lambda bits: int("".join(map(str, bits)), 2)
    for b in range(32):
        bits = [(b >> (4 - i)) & 1 for i in range(5)]
        out = list(bits)
        if bits[4] and bits[0] and bits[2]:
            out[1] ^= 1
        assert abs(abs(u[idx(out), b]) - 1) < 1e-9
    counts = []
    for k in (8, 16, 32):
        c = UnifiedCircuit(n_qubits=k + 1)
        _apply_multi_controlled_x(c, list(range(k)), k)
        counts.append(len(c.gates))
    assert counts[2] / counts[1] < 5  # quadratic: doubling the controls about quadruples the gates


@pytest.mark.parametrize("n", [3, 4, 5, 6])
@pytest.mark.parametrize("m", [1, 2, 3])
def test_success_probability(n, m):
    rng = np.random.default_rng(n * 10 + m)
    marked = [format(int(x), f"0{n}b") for x in rng.choice(2**n, size=m, replace=False)]
    p = E.probabilities(grover_search(n, marked))
    success = sum(p[int(s, 2)] for s in marked)
    assert success > 0.75, (marked, success)


def test_default_iterations_and_gate_lists():
    assert [len(grover_circuit(n, lambda c: None).gates) for n in (1, 4)] == [
        1 + 5,
        4 + 3 * len(grover_diffusion(4).gates),
    ]
    g2 = [(g.gate_type, list(g.targets)) for g in grover_diffusion(2).gates]
    assert g2 == [
        (GateType.H, [0]),
        (GateType.H, [1]),
        (GateType.X, [0]),
        (GateType.X, [1]),
        (GateType.CZ, [0, 1]),
        (GateType.X, [0]),
        (GateType.X, [1]),
        (GateType.H, [0]),
        (GateType.H, [1]),
    ]
    assert [(g.gate_type, list(g.targets)) for g in grover_diffusion(3).gates][6:9] == [
        (GateType.H, [2]),
        (GateType.CCX, [0, 1, 2]),
        (GateType.H, [2]),
    ]
    c = grover_circuit(3, create_oracle_from_bitstring("101"))
    assert len(c.gates) == 43
    assert len(grover_circuit(3, lambda c: None, 0).gates) == 3
    assert len(grover_circuit(3, lambda c: None, 2.9).gates) == 3 + 2 * 15
    # three qubits, two marked states: one iteration finds them with certainty
    c = grover_search(3, ["101", "011"])
    p = E.probabilities(c)
    assert p[0b101] + p[0b011] == pytest.approx(1.0)
    a = UnifiedCircuit(n_qubits=3)
    create_oracle_from_bitstring("1x1")(a)
    b = UnifiedCircuit(n_qubits=3)
    create_oracle_from_bitstring("111")(b)
    assert [(g.gate_type, g.targets) for g in a.gates] == [(g.gate_type, g.targets) for g in b.gates]
    assert len(grover_search(3, [], None).gates) == 3 + 2 * 15


@pytest.mark.parametrize(
    "build",
    [
        lambda: grover_circuit(2**31, lambda c: None, 1),
        lambda: grover_diffusion(2**31),
        lambda: grover_search(100, ["0" * 100]),
        lambda: grover_search(100, []),
    ],
)
def test_sizes_beyond_memory_are_refused_before_any_gate(build):
    with pytest.raises(MemoryError, match="qubits"):
        build()


def test_errors():
    with pytest.raises(ValueError, match="Bitstring length 2 != n_qubits 3"):
        grover_search(3, ["10"])
    assert len(grover_search(3, ["10"], 0).gates) == 3
    with pytest.raises(TypeError, match="expected str"):
        grover_search(3, [5])
    with pytest.raises(TypeError, match="expected list"):
        grover_search(3, ("101",))
    with pytest.raises(ValueError, match="Circuit must have at least 1 qubit"):
        grover_diffusion(0)
    with pytest.raises(TypeError):
        _apply_multi_controlled_x(UnifiedCircuit(n_qubits=2), [0], None)
