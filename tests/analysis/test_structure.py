"""Structural metrics (complexity analyser and wirecount), cross-checked with
Qiskit on random circuits, plus the cases the greedy layering must get right."""

import pytest
from qiskit.converters import circuit_to_dag
from support.qiskit_mapping import to_qiskit
from support.random_circuits import random_circuit

from lumora.analysis import complexity, wirecount
from lumora.analysis.complexity import CircuitComplexity, compute_circuit_depth
from lumora.analysis.wirecount import CircuitMetrics
from lumora.core import GateType as G
from lumora.core import UnifiedCircuit


def circuit(n, *gates):
    c = UnifiedCircuit(n)
    for g in gates:
        kind, targets, controls = (list(g) + [None])[:3]
        c.add_gate(kind, targets, controls=controls)
    return c


class Gt:
    def __init__(self, targets, controls=None):
        self.targets, self.controls = targets, controls


class Raw:
    """A circuit-like object whose gates skip the circuit model's checks."""

    def __init__(self, n, gates):
        self.n_qubits, self.gates = n, gates


RANDOM = [(n, seed, rate) for n, seed in [(3, 1), (4, 2), (5, 3), (6, 4), (8, 5)] for rate in (0.0, 0.5)]


@pytest.mark.parametrize("n, seed, rate", RANDOM)
def test_random_circuits_match_qiskit(n, seed, rate):
    c = random_circuit(n, seed, rounds=3, control_rate=rate)
    qc = to_qiskit(c)
    depth = qc.depth()
    assert compute_circuit_depth(c) == depth == c.depth
    cx = CircuitComplexity(c)
    assert cx.depth() == depth
    assert cx.total_gates() == len(qc.data)
    assert cx.single_qubit_gate_count() == sum(1 for i in qc.data if i.operation.num_qubits == 1)
    assert cx.two_qubit_gate_count() == qc.num_nonlocal_gates()
    assert cx.summary() == {
        "n_qubits": n,
        "total_gates": len(qc.data),
        "single_qubit_gates": cx.single_qubit_gate_count(),
        "two_qubit_gates": qc.num_nonlocal_gates(),
        "depth": depth,
    }
    m = CircuitMetrics(c)
    layers = m.find_parallel_layers()
    assert m.compute_critical_path_length() == len(layers) == depth
    assert [len(l) for l in layers] == [len(l["graph"].op_nodes()) for l in circuit_to_dag(qc).layers()]
    assert sorted(i for l in layers for i in l) == list(range(len(c.gates)))

    # The one-read summary and the method-by-method path agree.
    class Sub(CircuitMetrics):
        pass

    assert m.summary() == Sub(c).summary() == wirecount.analyze_circuit_structure(c)


def test_examples_from_the_metrics():
    c = circuit(2, (G.H, [0]), (G.H, [1]), (G.CNOT, [0, 1]), (G.X, [0]))
    m = CircuitMetrics(c)
    assert m.find_parallel_layers() == [[0, 1], [2], [3]]
    assert m.find_parallel_layers() is m.find_parallel_layers()
    assert m.compute_entanglement_measure() == 0.25
    assert m.compute_parallelism_score() == 0.25
    usage = circuit(2, (G.X, [0]), (G.X, [1]), (G.X, [1]), (G.X, [0]))
    assert CircuitMetrics(usage).analyze_qubit_usage() == {
        "gate_counts_per_qubit": [2, 2],
        "idle_time_per_qubit": [2, 0],
        "total_qubits": 2,
        "active_qubits": 2,
    }
    four = circuit(4, (G.H, [0]), (G.H, [1]), (G.H, [2]), (G.H, [3]))
    m4 = CircuitMetrics(four)
    assert (m4.find_parallel_layers(), m4.compute_parallelism_score(), m4.compute_entanglement_measure()) == (
        [[0, 1, 2, 3]],
        0.75,
        0.0,
    )
    ctrl = circuit(3, (G.H, [0]), (G.X, [2], [0]))
    mc = CircuitMetrics(ctrl)
    assert mc.find_parallel_layers() == [[0], [1]]
    assert mc.count_entangling_gates() == 1
    assert mc.compute_connectivity_requirements() == {(0, 2)}
    assert mc.analyze_qubit_usage()["active_qubits"] == 2


@pytest.mark.parametrize(
    "gate, pairs",
    [
        (Gt([3, 1]), {(1, 3)}),
        (Gt([2], [0, 1]), {(0, 2), (1, 2)}),
        (Gt([0, 1, 2]), set()),  # three targets, no controls: kind-dependent, not read
        # A controlled SWAP on [1, 0] with control 2 needs the control next to both targets.
        (Gt([1, 0], [2]), {(0, 1), (0, 2), (1, 2)}),
        (Gt([0]), set()),
        (Gt([7, 9]), {(7, 9)}),  # indices are not range-checked here
    ],
)
def test_connectivity(gate, pairs):
    assert CircuitMetrics(Raw(3, [gate])).compute_connectivity_requirements() == pairs


def test_empty_circuit_and_depth_function_calls(monkeypatch):
    calls = []
    real = wirecount.compute_circuit_depth

    def spy(c):
        calls.append(c)
        return real(c)

    monkeypatch.setattr(wirecount, "compute_circuit_depth", spy)
    c = UnifiedCircuit(3)
    m = CircuitMetrics(c)
    assert m.compute_parallelism_score() == 0.0 and calls == []
    assert m.summary() == {
        "total_gates": 0,
        "entangling_gates": 0,
        "entanglement_measure": 0.0,
        "parallelism_score": 0.0,
        "critical_path_length": 0,
        "qubit_usage": {
            "gate_counts_per_qubit": [0, 0, 0],
            "idle_time_per_qubit": [0, 0, 0],
            "total_qubits": 3,
            "active_qubits": 0,
        },
        "connectivity_requirements": 0,
        "parallel_layers": 0,
    }
    assert len(calls) == 1 and m._parallel_layers == []
    c.add_gate(G.H, [0])
    calls.clear()
    CircuitMetrics(c).summary()
    assert len(calls) == 2
    monkeypatch.setattr(wirecount, "compute_circuit_depth", lambda c: 0)
    assert CircuitMetrics(c).compute_parallelism_score() == 0.0
    monkeypatch.setattr(wirecount, "compute_circuit_depth", lambda c: 2.7)
    assert wirecount.compute_critical_path_length(c) == 2
    monkeypatch.setattr(wirecount, "compute_circuit_depth", lambda c: "deep")
    with pytest.raises(TypeError):
        wirecount.compute_critical_path_length(c)


def test_caches_are_kept_after_edits():
    c = circuit(2, (G.CNOT, [0, 1]))
    m = CircuitMetrics(c)
    layers = m.find_parallel_layers()
    assert m.count_entangling_gates() == 1
    c.add_gate(G.H, [0])
    assert m.count_entangling_gates() == 1
    assert m.compute_entanglement_measure() == 0.5
    assert m.find_parallel_layers() is layers == [[0]]
    assert m.summary()["total_gates"] == 2 and m.summary()["parallel_layers"] == 1
    assert CircuitMetrics(c).find_parallel_layers() == [[0], [1]]


def test_subclass_override_reaches_summary():
    class Fixed(CircuitMetrics):
        def count_entangling_gates(self):
            return 7

    s = Fixed(circuit(2, (G.H, [0]), (G.H, [1]))).summary()
    assert s["entangling_gates"] == 7 and s["entanglement_measure"] == 3.5


@pytest.mark.parametrize(
    "gates, method, exc",
    [
        ([Gt([5])], "find_parallel_layers", IndexError),
        ([Gt([5])], "analyze_qubit_usage", IndexError),
        ([Gt([5])], "summary", ValueError),  # the depth function refuses it first
        ([Gt([], None)], "find_parallel_layers", ValueError),
        ([Gt([], [])], "summary", ValueError),
        ([Gt((0, 1))], "find_parallel_layers", TypeError),
        ([Gt([0], (1,))], "analyze_qubit_usage", TypeError),
        ([Gt([0.5])], "find_parallel_layers", TypeError),
        ([Gt([0], 3)], "summary", TypeError),
    ],
)
def test_bad_gates_raise(gates, method, exc):
    m = CircuitMetrics(Raw(3, gates))
    with pytest.raises(exc):
        getattr(m, method)()
    assert m._parallel_layers is None


def test_negative_index_is_a_list_position():
    m = CircuitMetrics(Raw(3, [Gt([-1]), Gt([2])]))
    assert m.find_parallel_layers() == [[0], [1]]
    assert m.analyze_qubit_usage()["gate_counts_per_qubit"] == [0, 0, 2]


def test_complexity_refuses_out_of_range_qubits():
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 3\)"):
        compute_circuit_depth(Raw(3, [Gt([3])]))
    assert compute_circuit_depth(Raw(3, [Gt([]), Gt([1]), Gt([1], [2])])) == 2
    assert complexity.CircuitComplexity(Raw(3, [Gt([])])).summary()["single_qubit_gates"] == 0
    # Per-qubit tables are refused before they are allocated.
    for call in (compute_circuit_depth, lambda c: CircuitMetrics(c).analyze_qubit_usage()):
        with pytest.raises(ValueError, match="too large"):
            call(Raw(2**31, [Gt([0])]))


def test_mutating_callback_does_not_crash():
    class Evil:
        def __init__(self, lst):
            self.lst = lst

        def __index__(self):
            self.lst.clear()
            return 0

    def circuit():
        targets = []
        targets.extend([Evil(targets), 1, 2])
        return Raw(3, [Gt(targets)])

    # Read as a Python loop over the live list reads it: the walk ends where __index__ emptied it.
    assert CircuitMetrics(circuit()).find_parallel_layers() == [[0]]
    usage = CircuitMetrics(circuit()).analyze_qubit_usage()
    assert usage["gate_counts_per_qubit"] == [1, 0, 0] and usage["active_qubits"] == 1
    assert CircuitMetrics(circuit()).compute_connectivity_requirements() == set()
    assert compute_circuit_depth(circuit()) == 1
