"""Quantum training metrics: duck-typed readers, expressibility, entropies
(cross-checked with qiskit.quantum_info) and the gradient signal-to-noise ratio."""

import logging
import math
from collections import namedtuple

import numpy as np
import pytest
from qiskit.quantum_info import Statevector, entropy, partial_trace

from lumora.analysis.gaugecalc import QuantumMetricsComputer, compute_all_quantum_metrics
from lumora.core import GateType, UnifiedCircuit

LOGGER = "lumora.analysis.gaugecalc"


class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class G2:
    num_qubits = 2


@pytest.fixture
def qm():
    return QuantumMetricsComputer()


def test_constructor_log(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        q = QuantumMetricsComputer()
    assert [r.getMessage() for r in caplog.records] == ["Initialized QuantumMetricsComputer"]
    assert vars(q) == {}


@pytest.mark.parametrize(
    "circuit, expected",
    [
        (Obj(n_qubits=2, depth=4, gates=[G2()] * 3), 0.45),
        (Obj(n_qubits=2, depth=20, gates=[G2()] * 10), 1.0),
        (Obj(n_qubits=0, depth=5, gates=[G2()] * 3), 0.25),
        (Obj(), 0.0),
    ],
)
def test_heuristic_expressibility(qm, circuit, expected):
    assert qm.compute_expressibility(circuit) == pytest.approx(expected)


def test_expressibility_methods_and_debug_line(qm, caplog):
    c = Obj(n_qubits=2, depth=4, gates=[G2()] * 3)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        qm.compute_expressibility(c)
    assert "Expressibility (heuristic): 0.450 (depth=4, entangling=3, qubits=2)" in caplog.text
    with pytest.raises(NotImplementedError, match="Sampling-based expressibility will be implemented in v4.2"):
        qm.compute_expressibility(c, "sampling")
    with pytest.raises(ValueError, match="^Unknown method: exact$"):
        qm.compute_expressibility(c, method="exact")
    with pytest.raises(TypeError, match="Argument 'method' has incorrect type"):
        qm.compute_expressibility(c, None)


def test_readers(qm):
    class Method:
        def depth(self):
            return 7

    assert qm._get_circuit_depth(Method()) == 7
    assert qm._get_circuit_depth(Obj(depth=7)) == 7
    assert qm._get_circuit_depth(Obj(gates=[1, 2, 3])) == 3
    assert qm._get_circuit_depth(Obj(depth=4.0)) == 4 and type(qm._get_circuit_depth(Obj(depth=4.0))) is int
    assert qm._get_circuit_depth(Obj()) == 0
    assert qm._get_n_qubits(Obj(n_qubits=4, num_qubits=5)) == 4
    assert qm._get_n_qubits(Obj(num_qubits=5)) == 5
    assert qm._get_n_qubits(Obj(n_qubits=None)) is None
    assert qm._count_entangling_gates(Obj()) == 0
    with pytest.raises(TypeError, match="Expected int, got str"):
        qm._get_circuit_depth(Obj(depth="3"))

    class Broken:
        @property
        def n_qubits(self):
            raise RuntimeError("boom")

    # Only AttributeError means "absent".
    with pytest.raises(RuntimeError, match="boom"):
        qm._get_n_qubits(Broken())


Named = namedtuple("Named", "name qubits_")


@pytest.mark.parametrize(
    "gate, counts",
    [
        (Obj(num_qubits=2), True),
        (Obj(num_qubits=1, qubits=[0, 1]), False),
        (Obj(qubits=[0, 1]), True),
        (Obj(qubits=[0]), False),
        (("cx", [0, 1]), True),
        (Named("cx", (0, 1)), True),
        (("cx", 0, 1), False),
        (["h"], False),
        ({"gate": "cx", "targets": [0, 1]}, False),
        ("cx", False),
        # A circuit-model-like gate: targets plus controls.
        (Obj(targets=[0, 1], controls=None), True),
        (Obj(targets=[2], controls=[0]), True),
        (Obj(targets=[2], controls=[]), False),
    ],
)
def test_two_qubit_rules(qm, gate, counts):
    assert bool(qm._is_two_qubit_gate(gate)) is counts


def test_unified_circuit_counts_entangling_gates(qm):
    c = UnifiedCircuit(3)
    c.add_gate(GateType.H, [0])
    c.add_gate(GateType.CNOT, [0, 1])
    c.add_gate(GateType.X, [2], controls=[1])
    c.add_gate(GateType.CCX, [0, 1, 2])
    assert qm._count_entangling_gates(c) == 3
    assert qm._get_circuit_depth(c) == c.depth == 4
    # depth 0.4, entangling 3 / 9
    assert qm.compute_expressibility(c) == pytest.approx((0.4 + 3 / 9) / 2)


def test_subclass_override_reaches_every_metric():
    class Five(QuantumMetricsComputer):
        def _count_entangling_gates(self, circuit):
            return 6

    assert Five().compute_expressibility(Obj(n_qubits=2, depth=0)) == 0.5
    assert compute_all_quantum_metrics(Obj(n_qubits=2, depth=0))["entangling_gates"] == 0


# ------------------------------------------------------------------ entropies


def random_state(n, rng):
    v = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return v / np.linalg.norm(v)


CASES = [
    (n, keep) for n in range(1, 7) for keep in ([], [0], [n - 1], [0, n - 1], [n - 1, 0]) if len(set(keep)) == len(keep)
]


@pytest.mark.parametrize("n, keep", CASES)
def test_reduced_matrices_and_entropies_match_qiskit(qm, n, keep):
    rng = np.random.default_rng(100 * n + len(keep))
    psi = random_state(n, rng)
    traced = [q for q in range(n) if q not in keep]
    ref = partial_trace(Statevector(psi), traced)
    rho = np.outer(psi, psi.conj())
    red = qm._partial_trace(rho, keep, n)
    assert red.shape == (2 ** len(keep),) * 2
    np.testing.assert_allclose(red, ref.data, atol=1e-12)
    assert qm.compute_entanglement_entropy(psi, keep) == pytest.approx(entropy(ref, base=2), abs=1e-9)


def test_known_entropies_and_warnings(qm, caplog):
    bell = np.array([1, 0, 0, 1]) / math.sqrt(2)
    assert qm.compute_entanglement_entropy(bell, [0]) == pytest.approx(1.0)
    np.testing.assert_allclose(qm._partial_trace(np.outer(bell, bell), [0], 2), np.eye(2) / 2)
    assert qm.compute_entanglement_entropy(np.array([1.0, 0.0]), [0]) == 0.0
    assert qm.compute_entanglement_entropy(np.zeros(4), [1]) == 0.0
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert qm.compute_entanglement_entropy(bell, []) == pytest.approx(0.0, abs=1e-12)
        assert np.isnan(qm.compute_entanglement_entropy(np.zeros(128), [0], method="other"))
    assert "Using general partial trace for 0 qubits. May be slow." in caplog.text
    assert (
        "System too large (7 qubits) for exact entropy computation. Returning NaN. "
        "Approximation methods coming in v4.2."
    ) in caplog.text


@pytest.mark.parametrize(
    "call, exc, match",
    [
        (
            lambda q: q.compute_entanglement_entropy(np.ones(6), [0]),
            ValueError,
            "State vector length must be a power of two, got 6",
        ),
        (lambda q: q.compute_entanglement_entropy(np.ones(0), [0]), ValueError, "got 0"),
        (
            lambda q: q.compute_entanglement_entropy(np.ones(8), [0], "svd"),
            NotImplementedError,
            "Method 'svd' not yet implemented",
        ),
        (
            lambda q: q.compute_entanglement_entropy(np.ones(8), [0, 1, 2]),
            NotImplementedError,
            "Partial trace for large subsystems not yet optimized. Coming in v4.2.",
        ),
        (lambda q: q.compute_entanglement_entropy(np.ones(8), [3]), ValueError, "distinct and in range"),
        (lambda q: q.compute_entanglement_entropy(np.ones(8), [-1]), ValueError, "distinct and in range"),
        (lambda q: q.compute_entanglement_entropy(np.ones(8), [1, 1]), ValueError, "distinct and in range"),
        (lambda q: q.compute_entanglement_entropy(np.ones(8), (0,)), TypeError, "subsystem_qubits"),
        (lambda q: q._partial_trace(np.eye(4), [0], 3), ValueError, "square of side"),
        (lambda q: q._partial_trace(np.ones(16), [0], 2), ValueError, "square of side"),
        (lambda q: q._partial_trace(np.eye(2), [0], 40), ValueError, "total_qubits"),
        (lambda q: q._compute_entropy_exact(np.ones(2**13), [0], 13), ValueError, "too large"),
        (lambda q: q._insert_bit(1, 10**10, 1, 0), OverflowError, "position too large"),
    ],
)
def test_entropy_errors(qm, call, exc, match):
    with pytest.raises(exc, match=match):
        call(qm)


def test_insert_bit(qm):
    assert qm._insert_bit(5, 1, 1, 4) == 11
    assert qm._insert_bit(5, 0, 0, 0) == 10
    assert qm._insert_bit(3.9, True, 1, 0) == 7
    assert qm._insert_bit(2**70, 3, 1, 0) == 2**71 + 8


# ------------------------------------------------------------------ gradient SNR


def test_gradient_snr(qm):
    assert qm.compute_gradient_snr([np.array([1.0])]) == 0.0
    two = [np.array([1.0, 2.0]), np.array([3.0, 2.0])]
    assert qm.compute_gradient_snr(two) == pytest.approx((2.0 / (1.0 + 1e-8) + 2.0 / 1e-8) / 2)
    rng = np.random.default_rng(3)
    hist = [rng.normal(size=(3, 2)) for _ in range(10)]

    def ref(h):
        s = np.stack(h)
        return float(np.mean(np.abs(np.mean(s, axis=0)) / (np.std(s, axis=0) + 1e-8)))

    assert qm.compute_gradient_snr(hist) == ref(hist)
    assert qm.compute_gradient_snr(hist, 3) == ref(hist[-3:])
    assert qm.compute_gradient_snr(hist, 0) == ref(hist)
    assert qm.compute_gradient_snr(hist, -4) == ref(hist[4:])
    with pytest.raises(ValueError):
        qm.compute_gradient_snr([np.ones(2), np.ones(3)])
    with pytest.raises(TypeError, match="gradient_history"):
        qm.compute_gradient_snr(tuple(hist))


# ------------------------------------------------------------------ all at once


def test_compute_all(caplog):
    c = Obj(n_qubits=2, depth=4, gates=[G2()] * 3)
    r = compute_all_quantum_metrics(c)
    assert list(r) == [
        "expressibility",
        "circuit_depth",
        "entangling_gates",
        "n_qubits",
        "entanglement_entropy",
        "gradient_snr",
    ]
    assert r == {
        "expressibility": pytest.approx(0.45),
        "circuit_depth": 4,
        "entangling_gates": 3,
        "n_qubits": 2,
        "entanglement_entropy": None,
        "gradient_snr": None,
    }
    bell = np.array([1, 0, 0, 1]) / math.sqrt(2)
    full = compute_all_quantum_metrics(c, bell, [np.ones(2), np.ones(2) * 3])
    assert full["entanglement_entropy"] == pytest.approx(1.0)
    assert full["gradient_snr"] == pytest.approx(2 / (1 + 1e-8))
    assert compute_all_quantum_metrics(c, gradient_history=[])["gradient_snr"] is None
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert compute_all_quantum_metrics(c, np.zeros(128))["entanglement_entropy"] is None
        assert caplog.records == []
        # One amplitude: qubit 0 does not exist; guarded.
        assert compute_all_quantum_metrics(c, np.ones(1))["entanglement_entropy"] is None
    assert "Could not compute entanglement entropy: " in caplog.text
    with pytest.raises(ValueError, match="power of two"):
        compute_all_quantum_metrics(c, np.ones(0))
    with pytest.raises(TypeError):
        compute_all_quantum_metrics(c, None, (1, 2))
