"""QAOA: problem Hamiltonians, circuit construction, the engine-backed
simulator and cost, and whole runs on the simulator and on backends."""

import itertools
import math

import numpy as np
import pytest
from support.random_circuits import random_circuit
from support.variational import circuit_state, cut_size, hamiltonian_matrix, max_cut

from lumora.algorithms import qaoa as qaoa_mod
from lumora.algorithms.qaoa import QAOA, QAOAResult, create_maxcut_hamiltonian, create_partition_hamiltonian
from lumora.backends.backend_manager import MockQuantumBackend
from lumora.core import UnifiedCircuit

TRIANGLE = [(0, 1), (1, 2), (0, 2)]


def gates(circuit):
    return [(g.gate_type.value, list(g.targets), (g.parameters or {}).get("angle")) for g in circuit.gates]


# ------------------------------------------------------------------ Hamiltonians


def test_maxcut_hamiltonian_terms_and_minimum_is_the_maximum_cut():
    h = create_maxcut_hamiltonian(TRIANGLE)
    assert h == [(0.5, "ZZI"), (0.5, "IZZ"), (0.5, "ZIZ")]
    q = QAOA(h)
    costs = {"".join(b): q._evaluate_cost("".join(b)) for b in itertools.product("01", repeat=3)}
    # The lowest cost belongs to the cuts of size 2, not to 000 and 111.
    assert costs["000"] == costs["111"] == 1.5
    assert min(costs.values()) == -0.5 and costs["100"] == -0.5
    assert create_maxcut_hamiltonian([(0, 3)]) == [(0.5, "ZIIZ")]
    assert create_maxcut_hamiltonian([(2, 2)]) == [(0.5, "IIZ")]


@pytest.mark.parametrize(
    "edges, exc",
    [
        ([], ValueError),  # maximum of an empty sequence
        ([(0, 1, 2)], ValueError),  # unpacking
        ([(0, -1)], ValueError),  # negative vertex: refused, not wrapped
        ([(0, 1.5)], TypeError),
        (((0, 1),), TypeError),  # not exactly a list
    ],
)
def test_maxcut_hamiltonian_errors(edges, exc):
    with pytest.raises(exc):
        create_maxcut_hamiltonian(edges)


def test_partition_hamiltonian():
    h = create_partition_hamiltonian([1, 2, 3])
    assert h == [(2, "ZZI"), (3, "ZIZ"), (6, "IZZ")]
    assert all(type(c) is int for c, _ in h)
    assert create_partition_hamiltonian([]) == create_partition_hamiltonian([5]) == []
    with pytest.raises(TypeError):
        create_partition_hamiltonian((1, 2))
    with pytest.raises(TypeError):
        create_partition_hamiltonian([1, None])


# ------------------------------------------------------------------ constructor


def test_constructor_attributes_and_argument_rules():
    h = [(1.0, "ZZI"), (0.5, "Z")]
    q = QAOA(h, n_layers=2.9, max_iterations=True, tol=1)
    assert q.cost_hamiltonian is h and q.n_qubits == 3 and q.n_layers == 2 and q.max_iterations == 1
    assert q.tol == 1.0 and type(q.tol) is float
    assert (q.mixer, q.optimizer_method) == ("X", "COBYLA")
    assert q.iteration_history == [] and q.n_evals == 0
    assert QAOA([]).n_qubits == 0
    with pytest.raises(TypeError, match="cost_hamiltonian"):
        QAOA(((1.0, "Z"),))
    with pytest.raises(TypeError, match="n_layers"):
        QAOA(h, n_layers="2")
    with pytest.raises(ValueError):
        QAOA([(1.0, "Z", 3)])


# ------------------------------------------------------------------ circuits


def test_triangle_layer_gate_sequence():
    q = QAOA(create_maxcut_hamiltonian(TRIANGLE))
    beta, gamma = 0.3, 0.7
    g = gates(q._create_circuit([beta, gamma]))
    a = 2 * gamma * 0.5
    assert g == [
        ("H", [0], None),
        ("H", [1], None),
        ("H", [2], None),
        ("CNOT", [0, 1], None),
        ("RZ", [1], a),
        ("CNOT", [0, 1], None),
        ("CNOT", [1, 2], None),
        ("RZ", [2], a),
        ("CNOT", [1, 2], None),
        ("CNOT", [0, 2], None),
        ("RZ", [2], a),
        ("CNOT", [0, 2], None),
        ("RX", [0], 0.6),
        ("RX", [1], 0.6),
        ("RX", [2], 0.6),
    ]


@pytest.mark.parametrize(
    "pauli, expected",
    [
        ("III", []),
        ("", []),
        ("IIZI", [("RZ", [2], 0.4)]),
        (
            "XZIZ",
            [
                ("H", [0], None),
                ("CNOT", [0, 1], None),
                ("CNOT", [1, 3], None),
                ("RZ", [3], 0.4),
                ("CNOT", [1, 3], None),
                ("CNOT", [0, 1], None),
                ("H", [0], None),
            ],
        ),
        (
            "YIX",
            [
                ("RX", [0], math.pi / 2),
                ("H", [2], None),
                ("CNOT", [0, 2], None),
                ("RZ", [2], 0.4),
                ("CNOT", [0, 2], None),
                ("RX", [0], -math.pi / 2),
                ("H", [2], None),
            ],
        ),
        ("Q", [("RZ", [0], 0.4)]),  # any other letter acts as Z
    ],
)
def test_pauli_rotation_sequences(pauli, expected):
    q = QAOA([(1.0, "IIII")])
    c = UnifiedCircuit(n_qubits=4)
    q._apply_pauli_rotation(c, pauli, 0.4)
    assert gates(c) == expected


def test_pauli_rotation_is_exp_of_the_pauli_on_the_state():
    # The circuit of exp(-i a P / 2) for a mixed string, checked on a random state.
    q = QAOA([(1.0, "III")])
    c = UnifiedCircuit(n_qubits=3)
    for k in range(3):
        c.add_gate("RY", [k], parameters={"angle": 0.3 + k})
        c.add_gate("RZ", [k], parameters={"angle": 1.1 * k})
    before = circuit_state(c)
    q._apply_pauli_rotation(c, "XYZ", 0.8)
    p = hamiltonian_matrix([(1.0, "XYZ")], 3)
    u = np.cos(0.4) * np.eye(8) - 1j * np.sin(0.4) * p
    assert np.allclose(q._simulate_circuit(c), u @ before, atol=1e-12)


def test_layers_mixers_and_short_vectors():
    q = QAOA([(1.0, "ZZ")], n_layers=0)
    assert [g[0] for g in gates(q._create_circuit([]))] == ["H", "H"]
    with pytest.raises(ValueError, match="at least 1 qubit"):
        QAOA([])._create_circuit([])
    with pytest.raises(IndexError):
        QAOA([(1.0, "ZZ")], n_layers=2)._create_circuit([0.1, 0.2, 0.3])
    bad = QAOA([(1.0, "ZZ")], mixer="XY")
    with pytest.raises(ValueError, match="^Unknown mixer: XY$"):
        bad.run(initial_parameters=np.array([0.1, 0.2]))
    assert bad.n_evals == 0 and bad.iteration_history == []
    assert len(QAOA([(1.0, "ZZ")], n_layers=0, mixer="XY")._create_circuit([]).gates) == 2


# ------------------------------------------------------------------ simulator


@pytest.mark.parametrize("seed", range(4))
def test_every_gate_kind_with_controls_matches_the_dense_reference(seed):
    c = random_circuit(4, seed)
    q = QAOA([(1.0, "ZZZZ")])
    assert np.allclose(q._simulate_circuit(c), circuit_state(c), atol=1e-10)
    # Gate by gate through _apply_gate gives the same, never touching its input.
    s = np.zeros(16, dtype=complex)
    s[0] = 1
    for g in c.gates:
        before = s.copy()
        out = q._apply_gate(s, g, 4)
        assert out is not s and np.array_equal(s, before)
        s = out
    assert np.allclose(s, circuit_state(c), atol=1e-10)


def test_rotation_conventions_are_the_circuit_models():
    q = QAOA([(1.0, "Z")])

    def one(kind, angle):
        c = UnifiedCircuit(n_qubits=1)
        c.add_gate(kind, [0], parameters={"angle": angle})
        return q._simulate_circuit(c)

    assert np.allclose(one("RZ", 0.8), [np.exp(-0.4j), 0])
    assert np.allclose(one("RX", math.pi), [0, -1j])
    assert np.allclose(one("RY", math.pi / 2), [math.cos(math.pi / 4), math.sin(math.pi / 4)])
    c = UnifiedCircuit(n_qubits=3)
    c.add_gate("X", [0])
    s = q._simulate_circuit(c)
    assert s[1] == 1  # qubit 0 is the least significant bit


def test_measurements_write_qubit_k_at_character_k():
    q = QAOA([(1.0, "ZII")])
    c = UnifiedCircuit(n_qubits=3)
    c.add_gate("X", [0])
    np.random.seed(3)
    assert q._simulate_measurements(c, 20) == {"100": 20}
    bell = UnifiedCircuit(n_qubits=2).add_gate("H", [0]).add_gate("CNOT", [0, 1])
    counts = QAOA([(1.0, "ZZ")])._simulate_measurements(bell, 400)
    assert set(counts) == {"00", "11"} and sum(counts.values()) == 400
    # The measured qubit pays the cost of its own letter.
    assert q._evaluate_cost("100") == -1.0


def test_evaluate_cost_rules():
    q = QAOA([(1.0, "ZZ")])
    assert [q._evaluate_cost(b) for b in ("00", "01", "10", "11")] == [1.0, -1.0, -1.0, 1.0]
    assert QAOA([(2.0, "XZ"), (3.0, "YI")])._evaluate_cost("11") == 0.0
    assert QAOA([])._evaluate_cost("0101") == 0.0
    with pytest.raises(IndexError):
        QAOA([(1.0, "IIZ")])._evaluate_cost("0")
    with pytest.raises(TypeError):
        q._evaluate_cost(b"01")


# ------------------------------------------------------------------ cost


class GateByGate(QAOA):
    """Overrides _create_circuit, which takes the gate-by-gate path."""

    def _create_circuit(self, parameters):
        return super()._create_circuit(parameters)


def exact_mean(q, params):
    state = circuit_state(q._create_circuit(params))
    costs = [q._evaluate_cost("".join(str((b >> k) & 1) for k in range(q.n_qubits))) for b in range(len(state))]
    return float(np.dot(np.abs(state) ** 2, costs))


@pytest.mark.parametrize("seed", range(3))
def test_diagonal_cost_layers_agree_with_gate_by_gate(seed):
    rng = np.random.default_rng(seed)
    n = 5
    h = [(float(rng.normal()), "".join(rng.choice(["I", "Z"], size=n))) for _ in range(7)] + [(0.7, "ZIZ")]
    params = rng.uniform(0, 2 * np.pi, 6)
    fast = QAOA(h, n_layers=3)._compute_cost(params)
    slow = GateByGate(h, n_layers=3)._compute_cost(params)
    assert abs(fast - slow) < 1e-10
    assert fast == pytest.approx(exact_mean(QAOA(h, n_layers=3), params), abs=1e-10)


def test_letters_other_than_i_and_z_cost_as_evaluate_cost_reads_them():
    h = [(1.0, "XZI"), (0.5, "ZQZ"), (-0.8, "IZZ")]
    q = QAOA(h, n_layers=2)
    params = np.array([0.4, 1.3, 2.2, 0.9])
    assert q._compute_cost(params) == pytest.approx(exact_mean(q, params), abs=1e-10)
    # Exact: the same parameters give the same value every time.
    assert q._compute_cost(params) == q._compute_cost(params)


def test_edits_of_the_shared_hamiltonian_reach_the_cost():
    h = [(1.0, "ZZ")]
    q = QAOA(h)
    p = np.array([0.3, 0.9])
    q._compute_cost(p)
    h[0] = (2.0, "ZZ")
    assert q._compute_cost(p) == pytest.approx(GateByGate([(2.0, "ZZ")])._compute_cost(p), abs=1e-12)


# ------------------------------------------------------------------ runs


@pytest.mark.parametrize(
    "n, edges, layers, seed",
    [
        (4, [(0, 1), (1, 2), (2, 3), (3, 0)], 2, 0),
        (5, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0), (0, 2)], 3, 1),
        (6, [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3), (0, 3), (1, 4)], 3, 2),
    ],
)
def test_runs_find_a_maximum_cut(n, edges, layers, seed):
    np.random.seed(seed)
    best = None
    for attempt in range(3):  # a few starts, as one would run QAOA
        r = QAOA(create_maxcut_hamiltonian(edges), n_layers=layers, max_iterations=300).run()
        bits = [int(ch) for ch in r.optimal_solution]
        best = max(best or 0, cut_size(bits, edges))
        if best == max_cut(edges, n):
            break
    assert best == max_cut(edges, n)
    assert isinstance(r, QAOAResult) and len(r.optimal_solution) == n
    assert r.optimal_cost == pytest.approx(
        QAOA(create_maxcut_hamiltonian(edges), n_layers=layers)._compute_cost(r.optimal_parameters), abs=1e-12
    )


def test_history_copies_and_two_runs():
    q = QAOA([(1.0, "ZZ")], max_iterations=15)
    x0 = np.array([0.1, 0.2])
    r1 = q.run(initial_parameters=x0, n_shots=50)
    assert len(r1.iteration_history) == r1.n_iterations == q.n_evals > 0
    assert r1.iteration_history is q.iteration_history
    vecs = [v for v, _ in r1.iteration_history]
    assert len({id(v) for v in vecs}) == len(vecs) and all(isinstance(c, float) for _, c in r1.iteration_history)
    first = list(r1.iteration_history)
    r2 = q.run(initial_parameters=x0, n_shots=50)
    assert r1.iteration_history == first and r2.iteration_history is not r1.iteration_history


class FixedCounts:
    def __init__(self, counts):
        self.counts = counts
        self.calls = []

    def execute(self, circuit, n_shots):
        self.calls.append((circuit.n_qubits, n_shots))
        return self.counts


def test_backend_contract_of_a_plain_object():
    h = [(1.0, "ZI"), (0.5, "ZZ")]
    backend = FixedCounts({"01": 3, "10": 1})
    q = QAOA(h, max_iterations=5)
    expected = 0.75 * q._evaluate_cost("01") + 0.25 * q._evaluate_cost("10")
    r = q.run(backend=backend, n_shots=77)
    assert all(c == expected for _, c in r.iteration_history)
    assert (r.optimal_solution, r.solution_probability) == ("01", 0.75)
    assert set(backend.calls) == {(2, 77)}
    tie = QAOA(h, max_iterations=5).run(backend=FixedCounts({"00": 2, "11": 2}))
    assert tie.optimal_solution == "00"


def test_n_shots_below_one_is_refused():
    q = QAOA([(1.0, "ZZ")])
    for n in (0, -3):
        with pytest.raises(ValueError, match="n_shots"):
            q.run(n_shots=n)
    with pytest.raises(ValueError):
        q._extract_solution(q._create_circuit([0.1, 0.2]), backend=FixedCounts({}))
    assert q._compute_cost([0.1, 0.2], FixedCounts({})) == 0.0


def test_mock_backend_end_to_end_finds_a_maximum_cut():
    edges = [(0, 1), (1, 2), (2, 3), (3, 0)]
    np.random.seed(5)
    backend = MockQuantumBackend()
    r = QAOA(create_maxcut_hamiltonian(edges), n_layers=2, max_iterations=120).run(backend=backend, n_shots=500)
    assert cut_size([int(ch) for ch in r.optimal_solution], edges) == max_cut(edges, 4)
    assert r.optimal_cost < -1.0  # the sampled mean sits near the optimum, not near 0


def test_minimize_is_called_as_described(monkeypatch):
    seen = {}
    real = qaoa_mod.minimize

    def spy(fun, x0, **kw):
        seen.update(kw, x0=np.array(x0))
        return real(fun, x0, **kw)

    monkeypatch.setattr(qaoa_mod, "minimize", spy)
    np.random.seed(11)
    QAOA([(1.0, "ZZ")], n_layers=2, max_iterations=7, tol=0.01).run(n_shots=20)
    assert seen["method"] == "COBYLA" and seen["options"] == {"maxiter": 7} and seen["tol"] == 0.01
    np.random.seed(11)
    assert np.array_equal(seen["x0"], np.random.uniform(0, 2 * np.pi, 4))


@pytest.mark.parametrize(
    "call",
    [
        lambda q: q.run(initial_parameters="ab"),
        lambda q: q._compute_cost(None),
        lambda q: q._compute_cost([0.1, "x"]),
        lambda q: q._apply_gate(np.zeros(3), UnifiedCircuit(n_qubits=1).add_gate("H", [0]).gates[0], 1),
        lambda q: q._apply_gate([1, 0], "H", 1),
        lambda q: q._simulate_measurements(UnifiedCircuit(n_qubits=2), -1),
        lambda q: q._simulate_circuit(None),
        lambda q: q._apply_pauli_rotation(UnifiedCircuit(n_qubits=2), "ZZZ", 1.0),
        lambda q: q._apply_cost_hamiltonian(UnifiedCircuit(n_qubits=2), "x"),
        lambda q: q._extract_solution(None, FixedCounts({"0": "x"})),
    ],
)
def test_hostile_arguments_raise(call):
    with pytest.raises((TypeError, ValueError, IndexError, AttributeError)):
        call(QAOA([(1.0, "ZZ")]))


def test_a_state_too_large_is_refused_by_the_engine():
    q = QAOA([(1.0, "Z" * 40)], n_layers=0)
    with pytest.raises((MemoryError, ValueError)):
        q._compute_cost([])
