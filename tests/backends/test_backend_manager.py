"""BackendManager (registry, default, class-level lookups, close_all) and
MockQuantumBackend, whose counts are checked against dense numpy references."""

import asyncio
import math

import numpy as np
import pytest
from support.dense import FIXED, on_qubits, rot

from lumora.backends.backend_manager import BackendManager, MockQuantumBackend
from lumora.backends.quantum_backend_interface import (
    BackendCapabilities,
    BackendType,
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
)
from lumora.core import GateType as ModelGate
from lumora.core import UnifiedCircuit

G = GateType


def circuit(n, *gates):
    """QuantumCircuit from (gate_type, qubits[, angle]) tuples."""
    return QuantumCircuit(n, [QuantumGate(g[0], list(g[1]), {"angle": g[2]} if len(g) > 2 else {}) for g in gates])


def run(backend, c, shots=1000, **kw):
    return asyncio.run(backend.execute_circuit(c, shots=shots, **kw))


# ------------------------------------------------------------------ dense reference

CNOT = np.eye(4)[[0, 1, 3, 2]]
CZ = np.diag([1, 1, 1, -1])
SWAP = np.eye(4)[[0, 2, 1, 3]]
TOFFOLI = np.eye(8)[[0, 1, 2, 3, 4, 5, 7, 6]]
ONE = {G.HADAMARD: "H", G.PAULI_X: "X", G.PAULI_Y: "Y", G.PAULI_Z: "Z", G.S: "S", G.T: "T"}


def reference_probabilities(c):
    state = np.zeros(2**c.n_qubits, dtype=complex)
    state[0] = 1
    for g in c.gates:
        if g.gate_type in ONE:
            m = FIXED[ONE[g.gate_type]]
        elif g.gate_type in (G.RX, G.RY, G.RZ):
            m = rot(g.gate_type.name, g.parameters["angle"])
        elif g.gate_type is G.PHASE:
            m = np.diag([1, np.exp(1j * g.parameters["angle"])])
        elif g.gate_type is G.MEASURE:
            continue
        else:
            m = {G.CNOT: CNOT, G.CZ: CZ, G.SWAP: SWAP, G.TOFFOLI: TOFFOLI}[g.gate_type]
        state = on_qubits(c.n_qubits, np.asarray(m, dtype=complex), g.qubits) @ state
    return np.abs(state) ** 2


def gate_matrix(g):
    if g.gate_type in ONE:
        return np.asarray(FIXED[ONE[g.gate_type]], dtype=complex)
    if g.gate_type in (G.RX, G.RY, G.RZ):
        return np.asarray(rot(g.gate_type.name, g.parameters["angle"]), dtype=complex)
    if g.gate_type is G.PHASE:
        return np.diag([1, np.exp(1j * g.parameters["angle"])])
    return np.asarray({G.CNOT: CNOT, G.CZ: CZ, G.SWAP: SWAP, G.TOFFOLI: TOFFOLI}[g.gate_type], dtype=complex)


def reference_noisy_probabilities(c, p):
    """Diagonal of the density matrix: after each gate, depolarising noise on every qubit it touches."""
    n = c.n_qubits
    rho = np.zeros((2**n, 2**n), dtype=complex)
    rho[0, 0] = 1
    paulis = [np.asarray(FIXED[k], dtype=complex) for k in "XYZ"]
    for g in c.gates:
        if g.gate_type is G.MEASURE:
            continue
        u = on_qubits(n, gate_matrix(g), g.qubits)
        rho = u @ rho @ u.conj().T
        for q in g.qubits:
            rho = (1 - p) * rho + p / 3 * sum(e @ rho @ e for e in (on_qubits(n, m, [q]) for m in paulis))
    return rho.diagonal().real


# ------------------------------------------------------------------ MockQuantumBackend


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([(G.PAULI_X, [0])], "100"),
        ([(G.PAULI_Y, [1])], "010"),
        ([(G.PAULI_X, [2]), (G.PAULI_Z, [2])], "001"),
        ([(G.HADAMARD, [0]), (G.S, [0]), (G.S, [0]), (G.HADAMARD, [0])], "100"),  # HZH = X
        ([(G.HADAMARD, [1]), (G.T, [1])] + [(G.T, [1])] * 3 + [(G.HADAMARD, [1])], "010"),  # T^4 = Z
        ([(G.HADAMARD, [0]), (G.PHASE, [0], math.pi), (G.HADAMARD, [0])], "100"),  # PHASE(pi) = Z
        ([(G.RX, [2], math.pi)], "001"),
        ([(G.RY, [0], math.pi)], "100"),
        ([(G.HADAMARD, [0]), (G.RZ, [0], math.pi), (G.HADAMARD, [0])], "100"),
        ([(G.PAULI_X, [1]), (G.CNOT, [1, 2])], "011"),  # control first
        ([(G.PAULI_X, [2]), (G.CNOT, [1, 2])], "001"),
        ([(G.PAULI_X, [0]), (G.PAULI_X, [1]), (G.HADAMARD, [1]), (G.CZ, [0, 1]), (G.HADAMARD, [1])], "100"),
        ([(G.PAULI_X, [0]), (G.SWAP, [0, 2])], "001"),
        ([(G.PAULI_X, [0]), (G.PAULI_X, [1]), (G.TOFFOLI, [0, 1, 2])], "111"),
        ([(G.PAULI_X, [0]), (G.TOFFOLI, [0, 1, 2])], "100"),
        ([("pauli_x", [2])], "001"),  # value text accepted
    ],
    ids=lambda v: None if isinstance(v, list) else v,
)
def test_mock_deterministic_circuits(gates, expected):
    result = run(MockQuantumBackend(), circuit(3, *gates), shots=50)
    assert result.counts == {expected: 50}
    assert result.probabilities == {expected: 1.0}
    assert result.total_shots == 50 and result.samples == [expected] * 50


def test_mock_matches_dense_reference_on_a_mixed_circuit():
    c = circuit(
        3,
        (G.HADAMARD, [0]),
        (G.RY, [1], 0.7),
        (G.CNOT, [0, 2]),
        (G.RZ, [2], 1.1),
        (G.PHASE, [1], 0.4),
        (G.HADAMARD, [1]),
        (G.CZ, [1, 0]),
        (G.RX, [2], 2.0),
        (G.TOFFOLI, [2, 1, 0]),
        (G.SWAP, [1, 2]),
        (G.T, [0]),
        (G.S, [2]),
        (G.HADAMARD, [2]),
        (G.PAULI_Y, [1]),
    )
    np.random.seed(3)
    shots = 40000
    result = run(MockQuantumBackend(), c, shots=shots)
    expected = reference_probabilities(c)
    observed = np.zeros(8)
    for bits, n in result.counts.items():
        observed[int(bits, 2)] = n / shots
    assert np.abs(observed - expected).sum() / 2 < 0.02
    assert sum(result.counts.values()) == shots
    for bits, n in result.counts.items():
        assert result.probabilities[bits] == n / shots


def test_mock_counts_only_measured_qubits_in_qubit_order():
    c = circuit(3, (G.PAULI_X, [0]), (G.PAULI_X, [2]), (G.MEASURE, [2]), (G.MEASURE, [0, 2]))
    result = run(MockQuantumBackend(), c, shots=10)
    assert result.counts == {"11": 10}
    assert result.metadata["measured_qubits"] == [0, 2]
    built = CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build()
    assert set(run(MockQuantumBackend(), built, shots=200).counts) == {"00", "11"}


def test_mock_reproducible_from_numpy_seed():
    c = CircuitBuilder(3).h(0).h(1).h(2).build()
    backend = MockQuantumBackend(noise_level=0.05)
    np.random.seed(11)
    first = run(backend, c, shots=300)
    np.random.seed(11)
    second = run(backend, c, shots=300)
    assert first.samples == second.samples and first.counts == second.counts
    assert run(backend, c, shots=300).samples != second.samples


def test_mock_runs_unified_circuits_and_sync_execute():
    u = UnifiedCircuit(2)
    u.add_gate(ModelGate.X, [0])
    u.add_gate(ModelGate.CNOT, [0, 1])
    backend = MockQuantumBackend()
    assert run(backend, u, shots=20).counts == {"11": 20}
    result = backend.execute(u, shots=5)
    assert isinstance(result, ExecutionResult) and result.counts == {"11": 5}


@pytest.mark.parametrize("p", [0.3, 0.9])
def test_mock_depolarising_noise_rate(p):
    # After X, a depolarising error flips the bit back with probability 2p/3 (X or Y).
    np.random.seed(5)
    shots = 20000
    result = run(MockQuantumBackend(noise_level=p), circuit(1, (G.PAULI_X, [0])), shots=shots)
    assert abs(result.counts.get("0", 0) / shots - 2 * p / 3) < 0.02
    assert result.metadata["noise_level"] == p


def test_mock_noise_on_every_qubit_a_gate_touches():
    # CNOT leaves |00>, but noise on both of its qubits flips each with probability 2p/3.
    np.random.seed(9)
    shots = 20000
    counts = run(MockQuantumBackend(noise_level=0.3), circuit(2, (G.CNOT, [0, 1])), shots=shots).counts
    assert abs(counts.get("00", 0) / shots - 0.8**2) < 0.02


MIXED_GATES = [
    (G.HADAMARD, [0]),
    (G.RY, [1], 0.7),
    (G.CNOT, [0, 2]),
    (G.RZ, [2], 1.1),
    (G.S, [1]),
    (G.HADAMARD, [1]),
    (G.TOFFOLI, [2, 1, 0]),
    (G.RX, [2], 2.0),
]


def noisy_mixed_circuit(n=3):
    # The same gates on every block of three qubits (a last qubit or two get H and RY), so every
    # qubit carries gates and noise while the blocks stay independent: the counts follow the
    # three-qubit reference. Measured: qubits 0 and 2 (qubit 1 is a marginal), and with more
    # than one block the first qubit of the last one.
    blocks = n // 3
    gates = [(g[0], [q + 3 * b for q in g[1]], *g[2:]) for b in range(blocks) for g in MIXED_GATES]
    gates += [g for q in range(3 * blocks, n) for g in ((G.HADAMARD, [q]), (G.RY, [q], 0.4))]
    measured = [2, 0] + ([3 * (blocks - 1)] if blocks > 1 else [])
    return circuit(n, *gates, (G.MEASURE, measured))


# Up to 12 qubits the density matrix (3 qubits) or one trajectory per shot (12 qubits and a
# few shots), whichever costs less; one error trajectory per shot from 13.
@pytest.mark.parametrize("n, shots", [(3, 4000), (3, 100000), (12, 1000), (13, 1000)])
def test_mock_noisy_counts_follow_the_channel(n, shots):
    c = noisy_mixed_circuit(n)
    assert {q for g in c.gates for q in g.qubits} == set(range(n))
    full = reference_noisy_probabilities(noisy_mixed_circuit(), 0.15).reshape(2, 2, 2)
    expected = full.sum(axis=1).ravel()  # index (q0, q2)
    if n > 3:  # and the last block's first qubit, independent of the first block
        expected = np.outer(expected, full.sum(axis=(1, 2))).ravel()
    np.random.seed(21)
    counts = run(MockQuantumBackend(noise_level=0.15), c, shots=shots).counts
    width = 3 if n > 3 else 2
    observed = np.array([counts.get(format(i, f"0{width}b"), 0) for i in range(2**width)])
    assert observed.sum() == shots
    # Pearson's statistic, 3 or 7 degrees of freedom: 40 and 50 are beyond the 1e-7 tail.
    assert ((observed - shots * expected) ** 2 / (shots * expected)).sum() < (50 if n > 3 else 40)


# The density matrix (one qubit, many shots) and one trajectory per shot (12 qubits, few shots).
@pytest.mark.parametrize("n, shots", [(1, 100000), (12, 300)])
def test_mock_noisy_spread_is_the_shot_noise_of_its_shots(n, shots):
    # Independent shots: <Z> over seeds spreads as sqrt((1 - <Z>^2) / shots). Trajectories
    # shared by ten shots each would give about three times that.
    p = 0.2
    mean = -(1 - 4 * p / 3)
    backend = MockQuantumBackend(noise_level=p)
    z = []
    for seed in range(40):
        np.random.seed(seed)
        counts = backend.execute(circuit(n, (G.PAULI_X, [0]), (G.MEASURE, [0])), shots=shots).counts
        z.append((counts.get("0", 0) - counts.get("1", 0)) / shots)
    binomial = (1 - mean**2) / shots
    # Sum of squares against the exact mean over the binomial variance: chi-squared on 40
    # degrees of freedom, below 80 and above 15 but in the 1e-4 tails.
    ratio = ((np.array(z) - mean) ** 2).sum() / binomial
    assert 15 < ratio < 80
    assert abs(np.mean(z) - mean) < 5 * math.sqrt(binomial / 40)


@pytest.fixture
def threads():
    from lumora import _engine

    yield _engine.set_num_threads
    _engine.set_num_threads(0)


def test_mock_noisy_trajectories_do_not_depend_on_the_thread_count(threads):
    # 12 qubits and few shots: one trajectory per shot, shared out over the engine's threads.
    c = noisy_mixed_circuit(12)
    runs = []
    for n in (1, 4):
        threads(n)
        np.random.seed(3)
        runs.append(MockQuantumBackend(noise_level=0.15).execute(c, shots=300).samples)
    assert runs[0] == runs[1]


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: circuit(2, (G.CNOT, [0])), ValueError, r"Gate 0 \(cnot\) acts on 2 qubits, got 1"),
        (lambda: circuit(2, (G.RX, [0])), ValueError, r"Gate 0 \(rx\) needs an 'angle' parameter"),
        (lambda: circuit(2, (G.HADAMARD, [2])), ValueError, r"Qubit indices must be in range \[0, 2\)"),
        (lambda: circuit(2, (G.HADAMARD, [-1])), ValueError, "Qubit indices must be in range"),
        (lambda: circuit(2, (G.MEASURE, [0]), (G.SWAP, [1, 1])), ValueError, r"Gate 1 \(swap\): "),
        (lambda: circuit(2, (G.HADAMARD, [0.5])), TypeError, "Qubit indices must be integers"),
        (lambda: circuit(2, ("fredkin", [0])), ValueError, "Unsupported gate type: fredkin"),
        (lambda: circuit(2, (ModelGate.H, [0])), ValueError, "Unsupported gate type"),
        (lambda: QuantumCircuit(2, [QuantumGate(G.RX, [0], {"angle": "x"})]), TypeError, "must be a number"),
        (lambda: QuantumCircuit(2, [QuantumGate(G.RX, [0], {"angle": float("nan")})]), ValueError, r"Gate 0 \(rx\): "),
        (lambda: QuantumCircuit(0), ValueError, "at least 1 qubit"),
        (lambda: QuantumCircuit(21), ValueError, "Circuit has 21 qubits but mock_simulator supports at most 20"),
        (lambda: "not a circuit", TypeError, "Expected a QuantumCircuit or UnifiedCircuit, got str"),
    ],
)
def test_mock_refuses_bad_circuits(make, error, message):
    with pytest.raises(error, match=message):
        run(MockQuantumBackend(), make())


def test_mock_arguments_and_capabilities():
    with pytest.raises(ValueError, match="shots must be positive, got 0"):
        run(MockQuantumBackend(), circuit(1), shots=0)
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
        MockQuantumBackend().execute_circuit(circuit(1), shots="10")
    with pytest.raises(ValueError, match=r"noise_level must be in \[0, 1\], got 1.5"):
        MockQuantumBackend(noise_level=1.5)
    with pytest.raises(ValueError, match=r"max_qubits must be in \[1, 30\], got 0"):
        MockQuantumBackend(max_qubits=0)

    backend = MockQuantumBackend(name="m", max_qubits=5, noise_level=0.0)
    assert isinstance(backend, QuantumBackend)
    assert asyncio.run(backend.initialize()) is None and backend._initialized
    caps = backend.get_capabilities()
    assert isinstance(caps, BackendCapabilities)
    assert caps.backend_type is BackendType.SIMULATOR and caps.max_qubits == 5
    assert set(caps.supported_gates) == set(GateType) and GateType.MEASURE not in caps.native_gate_set
    assert caps.native_gates == caps.native_gate_set and caps.native_gates is not caps.native_gate_set
    result = run(backend, circuit(1), shots=3, job_name="extra keywords are ignored")
    assert result.metadata["backend"] == "m" and result.metadata["shots"] == 3
    with pytest.raises(NotImplementedError, match="MockQuantumBackend does not support job cancellation"):
        asyncio.run(backend.cancel_job("j"))


# ------------------------------------------------------------------ BackendManager


class Closing:
    def __init__(self, log, name, fail=False):
        self.log, self.name, self.fail = log, name, fail

    async def close(self):
        await asyncio.sleep(0)
        self.log.append(self.name)
        if self.fail:
            raise RuntimeError(f"{self.name} broke")


class Cleaning:
    def __init__(self, log):
        self.log = log

    def cleanup(self):
        self.log.append("cleanup")


@pytest.fixture
def shared_reset():
    """A fresh process-wide manager for the test, dropped afterwards."""

    def drop():
        if "_shared_instance" in BackendManager.__dict__:
            delattr(BackendManager, "_shared_instance")

    drop()
    yield
    drop()


def test_register_get_default_and_list():
    mgr = BackendManager()
    a, b = MockQuantumBackend(name="a"), MockQuantumBackend(name="b")
    assert mgr.get_backend() is None and mgr.get_backend(None) is None  # nothing registered yet
    mgr.register_backend("a", a)
    assert mgr.get_backend() is a  # the first registration becomes the default
    meta = {"description": "Mock simulator for testing"}
    mgr.register_backend("b", b, set_as_default=True, metadata=meta)
    meta["description"] = "changed later"
    assert mgr.get_backend(None) is b and mgr.get_backend("a") is a
    assert mgr.list_backends() == [
        {"name": "a", "type": "MockQuantumBackend", "is_default": False, "metadata": {}},
        {
            "name": "b",
            "type": "MockQuantumBackend",
            "is_default": True,
            "metadata": {"description": "Mock simulator for testing"},
        },
    ]
    mgr.set_default_backend("a")
    assert mgr.get_backend() is a and mgr.default_backend_name == "a"
    mgr.register_backend("a", b)  # a name registered again is replaced
    assert mgr.get_backend("a") is b


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.get_backend("qsim"), ValueError, r"Unknown backend: qsim \(registered: \['a'\]\)"),
        (lambda m: m.set_default_backend("qsim"), ValueError, "Unknown backend: qsim"),
        (lambda m: m.register_backend("x", None), TypeError, "backend must not be None"),
        (lambda m: m.register_backend(1, object()), TypeError, "Argument 'name' has incorrect type"),
        (lambda m: m.register_backend("x", object(), metadata=[]), TypeError, "Argument 'metadata' has incorrect type"),
        (lambda m: m.get_backend(3), TypeError, "Argument 'name' has incorrect type"),
    ],
)
def test_manager_errors(call, error, message):
    mgr = BackendManager()
    mgr.register_backend("a", MockQuantumBackend())
    with pytest.raises(error, match=message):
        call(mgr)


def test_class_level_calls_use_the_shared_manager(shared_reset):
    backend = MockQuantumBackend()
    with pytest.raises(ValueError, match="Unknown backend: qsim"):
        BackendManager.get_backend("qsim")
    BackendManager.shared().register_backend("qsim", backend)
    assert BackendManager.get_backend("qsim") is backend
    assert BackendManager.shared() is BackendManager.shared()
    BackendManager.register_backend("other", MockQuantumBackend(), set_as_default=True)
    assert [d["name"] for d in BackendManager.list_backends()] == ["qsim", "other"]
    # Instances keep their own registry.
    mine = BackendManager()
    assert mine.list_backends() == [] and mine is not BackendManager.shared()
    assert asyncio.iscoroutinefunction(BackendManager.close_all) and asyncio.iscoroutinefunction(mine.close_all)


def test_close_all_closes_every_backend_and_empties_the_registry():
    log = []
    mgr = BackendManager()
    mock = MockQuantumBackend()
    asyncio.run(mock.initialize())
    mgr.register_backend("one", Closing(log, "one"))
    mgr.register_backend("plain", object())
    mgr.register_backend("two", Cleaning(log))
    mgr.register_backend("mock", mock, set_as_default=True)
    asyncio.run(mgr.close_all())
    assert log == ["one", "cleanup"] and not mock._initialized
    assert mgr.list_backends() == []
    assert mgr.get_backend() is None
    with pytest.raises(ValueError, match="Unknown backend: one"):
        mgr.get_backend("one")


def test_close_all_tries_every_backend_then_raises_the_first_failure(caplog):
    log = []
    mgr = BackendManager()
    for name, fail in [("a", True), ("b", True), ("c", False)]:
        mgr.register_backend(name, Closing(log, name, fail))
    with pytest.raises(RuntimeError, match="a broke"):
        asyncio.run(mgr.close_all())
    assert log == ["a", "b", "c"] and mgr.list_backends() == []
    assert "Closing backend b failed: b broke" in caplog.text
