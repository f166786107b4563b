"""VQE: the engine-backed simulator and Pauli expectations, the ansatz
factories, and whole runs on the simulator and on backends."""

import math

import numpy as np
import pytest
from support.random_circuits import random_circuit
from support.variational import circuit_state, ground_energy, hamiltonian_matrix

from lumora.algorithms import vqe as vqe_mod
from lumora.algorithms.vqe import VQE, VQEResult, create_hardware_efficient_ansatz, create_uccsd_ansatz
from lumora.backends.backend_manager import MockQuantumBackend
from lumora.core import UnifiedCircuit

H2 = [(0.5, "ZI"), (0.3, "XX"), (0.2, "YY"), (-0.4, "IZ"), (0.1, "ZZ")]
H3 = [(-0.7, "ZZI"), (0.4, "IXX"), (0.35, "YIY"), (0.2, "XII"), (-0.3, "IIZ"), (0.15, "XYZ")]


def gates(circuit):
    return [(g.gate_type.value, list(g.targets), (g.parameters or {}).get("angle")) for g in circuit.gates]


def empty_factory(params):
    return UnifiedCircuit(n_qubits=1)


def test_constructor_defaults_and_argument_rules():
    h = [(1.0, "Z")]
    v = VQE(h, empty_factory, tol=1)
    assert v.hamiltonian is h and v.ansatz_factory is empty_factory
    assert (v.optimizer_method, v.max_iterations, v.tol) == ("COBYLA", 1000, 1.0) and type(v.tol) is float
    assert VQE(h, empty_factory, max_iterations=1000.0).max_iterations == 1000
    assert VQE(h, empty_factory, max_iterations=True).max_iterations == 1
    assert v.iteration_history == [] and v.n_evals == 0
    with pytest.raises(TypeError, match="hamiltonian"):
        VQE(((1.0, "Z"),), empty_factory)
    with pytest.raises(TypeError):
        VQE(h)


# ------------------------------------------------------------------ expectation


def s(*amps):
    return np.array(amps, dtype=complex)


R2 = 1 / math.sqrt(2)


@pytest.mark.parametrize(
    "state, pauli, expected",
    [
        (s(0, 1, 0, 0), "ZI", -1.0),
        (s(0, 1, 0, 0), "IZ", 1.0),
        (s(R2, 1j * R2), "Y", 1.0),
        (np.kron(s(R2, 1j * R2), s(R2, 1j * R2)), "YY", 1.0),
        (s(1, 0, 0, 0), "ZZ", 1.0),
        (s(0, 1), "z", 1.0),  # lower case is the identity
        (s(R2, -R2), "X", -1.0),
        (s(1e-11, 1e-11), "Z", 0.0),  # amplitudes below 1e-10 are skipped
        (s(0, 1), "", 1.0),
    ],
)
def test_pauli_expectation_examples(state, pauli, expected):
    assert VQE([], empty_factory)._pauli_expectation(state, pauli) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("seed", range(3))
def test_pauli_expectation_matches_the_dense_operator(seed):
    rng = np.random.default_rng(seed)
    psi = rng.normal(size=8) + 1j * rng.normal(size=8)
    psi /= np.linalg.norm(psi)
    v = VQE([], empty_factory)
    for p in ("XYZ", "YYI", "IXY", "ZIX", "YZY"):
        ref = np.vdot(psi, hamiltonian_matrix([(1.0, p)], 3) @ psi).real
        assert v._pauli_expectation(list(psi), p) == pytest.approx(ref, abs=1e-12)


def test_pauli_expectation_errors():
    v = VQE([], empty_factory)
    with pytest.raises(IndexError):
        v._pauli_expectation(s(1, 0), "IX")
    assert v._pauli_expectation(s(1, 0), "IZ") == 1.0
    with pytest.raises(TypeError, match="pauli_string"):
        v._pauli_expectation(s(1, 0), 3)


# ------------------------------------------------------------------ simulator


@pytest.mark.parametrize("seed", range(3))
def test_every_gate_kind_is_simulated(seed):
    c = random_circuit(4, seed + 10)
    v = VQE([], empty_factory)
    assert np.allclose(v._simulate_circuit(c), circuit_state(c), atol=1e-10)
    st = np.eye(16, dtype=complex)[0]
    for g in c.gates:
        st = v._apply_gate(st, g, 4)
    assert np.allclose(st, circuit_state(c), atol=1e-10)


def test_conventions():
    v = VQE([], empty_factory)
    c = UnifiedCircuit(n_qubits=1).add_gate("RY", [0], parameters={"angle": math.pi / 2})
    st = v._simulate_circuit(c)
    assert np.allclose(st, [R2, R2]) and v._pauli_expectation(st, "X") == pytest.approx(1.0)
    c = UnifiedCircuit(n_qubits=1).add_gate("RZ", [0], parameters={"angle": 0.6})
    assert np.allclose(v._simulate_circuit(c), [np.exp(-0.3j), 0])
    bell = UnifiedCircuit(n_qubits=2).add_gate("H", [0]).add_gate("CNOT", [0, 1])
    assert np.allclose(v._simulate_circuit(bell), [R2, 0, 0, R2])
    x = UnifiedCircuit(n_qubits=2).add_gate("X", [1])
    assert np.allclose(v._simulate_circuit(x), [0, 0, 1, 0])


# ------------------------------------------------------------------ factories


def test_hardware_efficient_factory_layouts():
    f = create_hardware_efficient_ansatz(2, 1)
    assert f.__name__ == "ansatz_factory"
    assert gates(f([0.1, 0.2, 0.3, 0.4])) == [
        ("RY", [0], 0.1),
        ("RZ", [0], 0.2),
        ("RY", [1], 0.3),
        ("RZ", [1], 0.4),
        ("CNOT", [0, 1], None),
    ]
    assert [g[0] for g in gates(create_hardware_efficient_ansatz(1, 2)(np.arange(4.0)))] == ["RY", "RZ"] * 2
    c = create_hardware_efficient_ansatz(3, 2)(np.arange(12.0))
    assert len(c.gates) == 16 and gates(c)[-2:] == [("CNOT", [0, 1], None), ("CNOT", [1, 2], None)]
    assert c.n_parameters == 0
    assert gates(create_hardware_efficient_ansatz(2.7, 1)(np.arange(4.0))) == gates(
        create_hardware_efficient_ansatz(2, 1)(np.arange(4.0))
    )
    with pytest.raises(TypeError, match="n_qubits"):
        create_hardware_efficient_ansatz("2", 1)
    with pytest.raises(TypeError):
        f([1, 2, 3, 4], 5)
    with pytest.raises(IndexError):
        f([1, 2, 3])
    with pytest.raises(ValueError, match="at least 1 qubit"):
        create_hardware_efficient_ansatz(0, 1)([])


def test_uccsd_factory_layouts_and_reference_occupation():
    f = create_uccsd_ansatz(4, 2)
    g = gates(f([0.1, 0.2, 0.3, 0.4]))
    assert g[:2] == [("X", [0], None), ("X", [1], None)] and len(g) == 14
    assert g[2:5] == [("CNOT", [0, 2], None), ("RY", [2], 0.1), ("CNOT", [0, 2], None)]
    assert [x[1] for x in g[3::3]] == [[2], [3], [2], [3]]
    assert gates(create_uccsd_ansatz(2, 2)([])) == [("X", [0], None), ("X", [1], None)]
    with pytest.raises(ValueError, match="Qubit indices"):
        create_uccsd_ansatz(2, 3)([])
    # The X gates take effect: at zero angles the state is |1100> (qubits 0, 1 set).
    st = VQE([], f)._simulate_circuit(f(np.zeros(4)))
    assert abs(st[0b0011]) == pytest.approx(1.0)
    energy = VQE([(1.0, "ZIII"), (1.0, "IIZI")], f)._compute_expectation(np.zeros(4))
    assert energy == pytest.approx(0.0)


# ------------------------------------------------------------------ energy and runs


def test_compute_expectation_examples():
    assert VQE([(0.5, "Z"), (0.25, "X")], empty_factory)._compute_expectation([1, 2]) == 0.5
    assert VQE([], empty_factory)._compute_expectation([1]) == 0.0
    f = create_hardware_efficient_ansatz(3, 2)
    p = np.random.default_rng(1).uniform(0, 6, 12)
    psi = circuit_state(f(p))
    ref = np.vdot(psi, hamiltonian_matrix(H3, 3) @ psi).real
    assert VQE(H3, f)._compute_expectation(p) == pytest.approx(ref, abs=1e-12)
    assert VQE([(1j, "Z")], empty_factory)._compute_expectation([0]) == 1j


@pytest.mark.parametrize("ham, n, layers, seed", [(H2, 2, 2, 0), (H3, 3, 3, 1)])
def test_runs_reach_the_exact_ground_energy(ham, n, layers, seed):
    np.random.seed(seed)
    v = VQE(ham, create_hardware_efficient_ansatz(n, layers), optimizer_method="BFGS", tol=1e-10)
    r = v.run()
    assert isinstance(r, VQEResult) and len(r.optimal_parameters) == 2 * n * layers
    assert r.eigenvalue == pytest.approx(ground_energy(ham, n), abs=1e-6)
    assert len(r.iteration_history) == r.n_iterations == v.n_evals


def test_starting_vectors():
    np.random.seed(4)
    seen = []

    def spy(fun, x0, **kw):
        seen.append(np.array(x0))
        return vqe_mod.minimize.__wrapped__(fun, x0, **kw)

    class Raising:
        def __call__(self, params):
            raise RuntimeError("no")

    def no_count(params):
        if len(params) == 10:
            return object()  # no n_parameters
        return UnifiedCircuit(n_qubits=1)

    real = vqe_mod.minimize
    spy.__wrapped__ = real
    vqe_mod.minimize, saved = spy, real
    try:
        VQE([(1.0, "Z")], no_count, max_iterations=30).run()
        assert len(seen[-1]) == 4
        # The module's own factories give their own count; draws keep their order.
        np.random.seed(9)
        VQE([(1.0, "ZZ")], create_hardware_efficient_ansatz(2, 1), max_iterations=30).run()
        np.random.seed(9)
        np.random.uniform(0, 2 * np.pi, 10)
        assert np.array_equal(seen[-1], np.random.uniform(0, 2 * np.pi, 4))
        VQE([(1.0, "ZZZZ")], create_hardware_efficient_ansatz(4, 3), max_iterations=30).run()
        assert len(seen[-1]) == 24
        with pytest.raises(RuntimeError):
            VQE([(1.0, "Z")], Raising(), max_iterations=30).run()  # the run itself still fails
        with pytest.raises(ValueError, match="initial_parameters"):
            VQE([(1.0, "Z")], empty_factory).run()
    finally:
        vqe_mod.minimize = saved


def test_history_copies_and_two_runs():
    v = VQE(H2, create_hardware_efficient_ansatz(2, 1), max_iterations=20)
    x0 = np.full(4, 0.3)
    r1 = v.run(initial_parameters=x0)
    assert r1.iteration_history is v.iteration_history and len(r1.iteration_history) == r1.n_iterations
    first = [(p.copy(), e) for p, e in r1.iteration_history]
    r2 = v.run(initial_parameters=x0)
    assert len(r1.iteration_history) == len(first) and r2.iteration_history is not r1.iteration_history
    assert all(np.array_equal(a, b) and e == f for (a, e), (b, f) in zip(first, r1.iteration_history))


def test_steps_are_looked_up_on_the_instance():
    calls = []

    class Traced(VQE):
        def _pauli_expectation(self, state, pauli_string):
            calls.append(pauli_string)
            return super()._pauli_expectation(state, pauli_string)

    f = create_hardware_efficient_ansatz(2, 1)
    p = np.arange(4.0)
    assert Traced(H2, f)._compute_expectation(p) == pytest.approx(VQE(H2, f)._compute_expectation(p), abs=1e-12)
    assert calls == [t for _, t in H2]


class Stepwise(VQE):
    """Wrapping a step sends the energy down the method-by-method path."""

    def _pauli_expectation(self, state, pauli_string):
        return super()._pauli_expectation(state, pauli_string)


@pytest.mark.parametrize(
    "factory, params",
    [
        (create_uccsd_ansatz(4, 2), np.zeros(4)),  # exact zeros
        (create_uccsd_ansatz(4, 2), np.full(4, 3e-11)),  # amplitudes just below the skip bound
        (create_hardware_efficient_ansatz(5, 2), np.random.default_rng(2).uniform(0, 6, 20)),
    ],
)
def test_energy_on_one_state_matches_the_stepwise_path(factory, params):
    ham = [(0.3, "XXYY"), (0.2, "ZIZI"), (1.0, "IIII"), (0.5, "YXXY"), (-0.7, "XZ"), (0.25, "YIIIY")]
    ham = [(c, p[: factory(params).n_qubits]) for c, p in ham]
    fast, slow = VQE(ham, factory)._compute_expectation(params), Stepwise(ham, factory)._compute_expectation(params)
    assert fast == pytest.approx(slow, abs=1e-12)
    psi = circuit_state(factory(params))
    n = factory(params).n_qubits
    assert fast == pytest.approx(np.vdot(psi, hamiltonian_matrix(ham, n) @ psi).real, abs=1e-10)


def test_energy_term_beyond_the_register_raises_as_the_stepwise_path():
    f = create_hardware_efficient_ansatz(2, 1)
    for cls in (VQE, Stepwise):
        with pytest.raises(IndexError, match="index 4 is out of bounds for a state of size 4"):
            cls([(1.0, "ZZ"), (1.0, "IIX")], f)._compute_expectation(np.zeros(4))
    assert VQE([(1.0, "IIZ")], f)._compute_expectation(np.zeros(4)) == 1.0
    with pytest.raises(IndexError, match="index 3 is out of bounds for a state of size 3"):
        VQE([], f)._pauli_expectation(s(0, 2, 3), "IX")


class StateBackend:
    """A plain backend returning amplitudes, as the contract of any other object reads."""

    def execute(self, circuit):
        return list(circuit_state(circuit))


def test_plain_backend_returns_amplitudes():
    f = create_hardware_efficient_ansatz(2, 1)
    p = np.array([0.3, 1.2, 2.1, 0.4])
    assert VQE(H2, f)._compute_expectation(p, StateBackend()) == pytest.approx(
        VQE(H2, f)._compute_expectation(p), abs=1e-12
    )


def test_mock_backend_estimates_within_sampling_error_end_to_end():
    f = create_hardware_efficient_ansatz(2, 2)
    np.random.seed(2)
    exact = VQE(H2, f, optimizer_method="BFGS", tol=1e-10).run()
    backend = MockQuantumBackend()
    sampled = [VQE(H2, f)._compute_expectation(exact.optimal_parameters, backend) for _ in range(5)]
    # Each term from 1000 shots: the standard error of the sum is below 0.03.
    assert abs(np.mean(sampled) - exact.eigenvalue) < 0.05
    r = VQE(H2, f, max_iterations=60).run(initial_parameters=exact.optimal_parameters, backend=backend)
    assert abs(r.eigenvalue - ground_energy(H2, 2)) < 0.1
    assert r.optimal_circuit.n_qubits == 2


@pytest.mark.parametrize(
    "call",
    [
        lambda: VQE(H2, None)._compute_expectation([1]),
        lambda: VQE([(1.0, 5)], empty_factory)._compute_expectation([1]),
        lambda: VQE([(1.0,)], empty_factory)._compute_expectation([1]),
        lambda: VQE([], empty_factory)._apply_gate([1, 0, 0], None, 2),
        lambda: VQE([], empty_factory)._apply_gate([1, 0], "H", 1),
        lambda: VQE([], empty_factory)._pauli_expectation("abc", "Z"),
        lambda: VQE([], empty_factory)._simulate_circuit(object()),
        lambda: create_uccsd_ansatz(2, 1)(None),
        lambda: create_hardware_efficient_ansatz(2, 1)(params={"a": 1}),
    ],
)
def test_hostile_arguments_raise(call):
    with pytest.raises((TypeError, ValueError, IndexError, KeyError, AttributeError)):
        call()
