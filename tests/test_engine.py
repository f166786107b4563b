"""The native state-vector engine, seen through the internal lumora._engine module,
against Cirq's simulator and dense numpy references (qubit 0 most significant)."""

import cirq
import numpy as np
import pytest
from support.dense import gpi, gpi2, ms, on_qubits
from support.interrupt import interrupt_during

from lumora import _engine as E
from lumora.core import GateType, UnifiedCircuit

ONE = [GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T]
ROT = [GateType.RX, GateType.RY, GateType.RZ]
TWO = [GateType.CNOT, GateType.CZ, GateType.SWAP]
CIRQ = {
    GateType.H: cirq.H,
    GateType.X: cirq.X,
    GateType.Y: cirq.Y,
    GateType.Z: cirq.Z,
    GateType.S: cirq.S,
    GateType.T: cirq.T,
    GateType.RX: cirq.rx,
    GateType.RY: cirq.ry,
    GateType.RZ: cirq.rz,
    GateType.CNOT: cirq.CNOT,
    GateType.CZ: cirq.CZ,
    GateType.SWAP: cirq.SWAP,
    GateType.CCX: cirq.CCX,
    GateType.CSWAP: cirq.CSWAP,
}


def random_circuit(n, depth, rng, controls=False):
    c = UnifiedCircuit(n)
    ops = []
    q = cirq.LineQubit.range(n)
    for _ in range(depth):
        kind = rng.integers(4 if n >= 3 else 3)
        if kind == 0:
            g = ONE[rng.integers(len(ONE))]
            t = int(rng.integers(n))
            ctrl = [int(x) for x in rng.choice([i for i in range(n) if i != t], size=1)] if controls and n > 1 else None
            c.add_gate(g, t, controls=ctrl)
            op = CIRQ[g](q[t])
            ops.append(op.controlled_by(*[q[i] for i in ctrl]) if ctrl else op)
        elif kind == 1:
            g = ROT[rng.integers(3)]
            t = int(rng.integers(n))
            a = float(rng.uniform(-np.pi, np.pi))
            c.add_gate(g, t, parameters={"angle": a})
            ops.append(CIRQ[g](a)(q[t]))
        elif kind == 2 and n >= 2:
            g = TWO[rng.integers(3)]
            a, b = (int(x) for x in rng.choice(n, size=2, replace=False))
            c.add_gate(g, [a, b])
            ops.append(CIRQ[g](q[a], q[b]))
        elif n >= 3:
            g = [GateType.CCX, GateType.CSWAP][rng.integers(2)]
            t = [int(x) for x in rng.choice(n, size=3, replace=False)]
            c.add_gate(g, t)
            ops.append(CIRQ[g](*[q[i] for i in t]))
    return c, cirq.Circuit(ops), q


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("n", [1, 3, 6])
def test_random_circuits_match_cirq(n, seed):
    rng = np.random.default_rng(seed)
    c, cc, q = random_circuit(n, 40, rng, controls=seed % 2 == 1)
    expected = cirq.final_state_vector(cc, qubit_order=q, dtype=np.complex128) if len(cc) else np.eye(2**n)[0]
    for fused in (0, 2, 4):
        np.testing.assert_allclose(E.simulate(c, max_fused_qubits=fused), expected, atol=1e-10)


def test_native_gates_match_dense_reference():
    n = 3
    c = UnifiedCircuit(n)
    c.add_gate(GateType.GPI, 2, parameters={"phi": 0.7})
    c.add_gate(GateType.GPI2, 0, parameters={"phi": -1.1})
    c.add_gate(GateType.MS, [2, 0], parameters={"phi0": 0.3, "phi1": 1.9, "theta": 0.8})
    c.add_gate(GateType.MS, [1, 2], parameters={"phi0": 0.2, "phi1": 0.4})
    expected = (
        on_qubits(n, ms(0.2, 0.4, np.pi / 4), [1, 2])
        @ on_qubits(n, ms(0.3, 1.9, 0.8), [2, 0])
        @ on_qubits(n, gpi2(-1.1), [0])
        @ on_qubits(n, gpi(0.7), [2])
    )
    np.testing.assert_allclose(E.unitary(c), expected, atol=1e-12)
    u = E.unitary(c)
    np.testing.assert_allclose(u.conj().T @ u, np.eye(2**n), atol=1e-12)


def test_bitstrings_put_qubit_zero_leftmost():
    c = UnifiedCircuit(3).add_gate(GateType.X, 0)
    assert E.sample(c, 50, seed=0) == {"100": 50}
    assert E.probabilities(c)[0b100] == pytest.approx(1.0)


def test_sampling_is_reproducible_and_follows_numpy_seed():
    c = UnifiedCircuit(2).add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1])
    assert E.sample(c, 1000, seed=3) == E.sample(c, 1000, seed=3)
    np.random.seed(11)
    first = E.sample(c, 500)
    np.random.seed(11)
    assert E.sample(c, 500) == first and set(first) == {"00", "11"}
    assert abs(first["00"] - 250) < 60


def test_expectations_and_entropy_of_bell_state():
    c = UnifiedCircuit(2).add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1])
    assert E.expectation(c, "ZZ") == pytest.approx(1.0)
    assert E.expectation(c, "XI") == pytest.approx(0.0)
    assert E.expectation(c, [(0.5, "XX"), (2.0, "YY"), (1.0, "ZI")]) == pytest.approx(0.5 - 2.0)
    rho = E.reduced_density_matrix(c, [1])
    np.testing.assert_allclose(rho, np.eye(2) / 2, atol=1e-12)
    assert E.von_neumann_entropy(rho) == pytest.approx(1.0)
    assert E.fidelity(c, E.simulate(c)) == pytest.approx(1.0)


@pytest.mark.parametrize(
    "build, exc, match",
    [
        (lambda: UnifiedCircuit(1).add_gate(GateType.RX, 0, parameters={"angle": "t"}), ValueError, "'t' is not bound"),
        (
            lambda: UnifiedCircuit.from_dict(
                {"n_qubits": 2, "gates": [{"gate_type": "H", "targets": [5]}], "parameters": {}}
            ),
            ValueError,
            r"range \[0, 2\)",
        ),
        (
            lambda: UnifiedCircuit.from_dict(
                {"n_qubits": 2, "gates": [{"gate_type": "CNOT", "targets": [1, 1]}], "parameters": {}}
            ),
            ValueError,
            None,
        ),
    ],
)
def test_bad_circuits_are_refused(build, exc, match):
    with pytest.raises(exc, match=match):
        E.simulate(build())


def test_rotation_without_angle_is_identity_as_in_to_cirq():
    c = UnifiedCircuit(1).add_gate(GateType.RX, 0)
    np.testing.assert_allclose(E.unitary(c), np.eye(2), atol=1e-12)
    np.testing.assert_allclose(E.unitary(c), c.to_cirq().unitary(), atol=1e-12)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda c: E.sample(c, 10**9), ValueError, "shots must be between 0 and 100000000, got 1000000000"),
        (lambda c: E.sample(c, -1), ValueError, "shots must be between 0 and 100000000, got -1"),
        (lambda c: E.sample(c, 2**70), OverflowError, "Argument 'shots' is too large (expected an int below 2**63)"),
        (
            lambda c: E.simulate(c, None, 2**70),
            OverflowError,
            "Argument 'max_fused_qubits' is too large (expected an int below 2**63)",
        ),
    ],
)
def test_counts_are_refused_before_anything_is_allocated(call, exc, text):
    with pytest.raises(exc) as e:
        call(UnifiedCircuit(1))
    assert str(e.value) == text


def test_memory_errors_say_what_was_asked():
    with pytest.raises(MemoryError, match=r"^a state of 1000000000000000000 amplitudes needs "):
        E.probabilities(range(10**18))

    class Huge:
        def __array__(self, dtype=None, copy=None):
            raise MemoryError

    with pytest.raises(MemoryError, match="^not enough memory for the requested operation$") as e:
        E.probabilities(Huge())
    assert type(e.value.__context__) is MemoryError


def test_bad_states_are_refused():
    with pytest.raises(ValueError):
        E.probabilities(np.ones(3))
    with pytest.raises(ValueError):
        E.reduced_density_matrix(np.ones(4) / 2, [0, 0])
    with pytest.raises(ValueError):
        E.simulate(UnifiedCircuit(2), initial_state=np.ones(2))


def test_long_simulation_is_interrupted():
    # About 15 s of work uninterrupted; Ctrl-C lands at the engine's next check.
    n, layers = 21, 200
    c = UnifiedCircuit(n)
    for layer in range(layers):
        for q in range(n):
            c.add_gate(GateType.RX, q, parameters={"angle": 0.1 + layer * 1e-3})
        for q in range(layer % 2, n - 1, 2):
            c.add_gate(GateType.CNOT, [q, q + 1])
    # generous: CI machines may be loaded
    assert interrupt_during(lambda: E.simulate(c, max_fused_qubits=0)) < 5.0
