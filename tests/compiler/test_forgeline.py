"""Device compiler: placement, SWAP routing, reduction of wide gates, stages and
the equivalence of compiled circuits with their source on the engine."""

import logging
import math
import random

import numpy as np
import pytest

from lumora import _engine
from lumora.compiler.forgeline import CircuitCompiler, CompilationResult, compile_circuit
from lumora.compiler.splinter import GateDecomposer
from lumora.compiler.topology import DeviceTopology, create_topology
from lumora.core import Gate, GateType, Parameter, UnifiedCircuit

G = GateType
LOG = "lumora.compiler.forgeline"


def circuit(n, *gates):
    c = UnifiedCircuit(n)
    for g in gates:
        t, targets, controls, params = (list(g) + [None] * 2)[:4]
        c.add_gate(t, targets, controls=controls, parameters=params)
    return c


def summary(c):
    return [(g.gate_type.name, list(g.targets)) for g in c.gates]


# ------------------------------------------------------------ equivalence


def embed(psi, n, n_dev, mapping):
    """State of the device with logical qubit l on physical mapping[l] and every
    other physical qubit in |0>."""
    phys = [mapping[l] for l in range(n)]
    order = sorted(range(n), key=lambda l: phys[l])
    full = np.zeros((2,) * n_dev, dtype=complex)
    used = set(phys)
    full[tuple(slice(None) if p in used else 0 for p in range(n_dev))] = psi.reshape((2,) * n).transpose(order)
    return full.reshape(-1)


def assert_equivalent(source, result, n_dev, seed=0):
    rng = np.random.default_rng(seed)
    n = source.n_qubits
    phases = []
    for _ in range(2):
        psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
        psi /= np.linalg.norm(psi)
        want = embed(_engine.simulate(source, psi.copy()), n, n_dev, result.final_mapping)
        got = _engine.simulate(result.compiled_circuit, embed(psi, n, n_dev, result.initial_mapping))
        overlap = np.vdot(want, got)
        assert abs(overlap) == pytest.approx(1.0, abs=1e-9)
        phases.append(overlap)
    assert phases[0] == pytest.approx(phases[1], abs=1e-9)  # one global phase for every input


def assert_coupled(result, topology):
    for g in result.compiled_circuit.gates:
        assert not g.controls
        assert len(g.targets) <= 2
        if len(g.targets) == 2:
            assert topology.is_connected(*g.targets), summary(result.compiled_circuit)


KINDS = [
    "H",
    "X",
    "Y",
    "Z",
    "S",
    "T",
    "RX",
    "RY",
    "RZ",
    "CNOT",
    "CZ",
    "SWAP",
    "CCX",
    "CSWAP",
    "CX1",
    "CZ1",
    "MS",
    "GPI",
    "GPI2",
]


def random_source(n, seed, n_gates=40):
    rng = random.Random(seed)
    c = UnifiedCircuit(n)
    for _ in range(n_gates):
        kind = rng.choice(KINDS if n >= 3 else KINDS[:12])
        q = rng.sample(range(n), n)
        a = lambda: rng.uniform(-math.pi, math.pi)  # noqa: E731
        if kind == "CX1":
            c.add_gate(G.X, [q[0]], controls=[q[1]])
        elif kind == "CZ1":
            c.add_gate(G.Z, [q[0]], controls=[q[1]])
        elif kind in ("RX", "RY", "RZ"):
            c.add_gate(kind, [q[0]], parameters={"angle": a()})
        elif kind in ("GPI", "GPI2"):
            c.add_gate(kind, [q[0]], parameters={"phi": a()})
        elif kind == "MS":
            c.add_gate(kind, q[:2], parameters={"phi0": a(), "phi1": a(), "theta": a()})
        else:
            width = {"CNOT": 2, "CZ": 2, "SWAP": 2, "CCX": 3, "CSWAP": 3}.get(kind, 1)
            c.add_gate(kind, q[:width])
    return c


@pytest.mark.parametrize(
    "kind, n_dev, n_logical, level",
    [
        ("linear", 5, 5, 0),
        ("linear", 6, 4, 1),
        ("grid", 9, 9, 0),
        ("grid", 9, 6, 2),
        ("grid", 9, 9, 1),
        ("linear", 9, 7, 0),
    ],
)
def test_random_circuits_equal_their_source_on_coupled_qubits(kind, n_dev, n_logical, level):
    topo = create_topology("grid", rows=3, cols=3) if kind == "grid" else create_topology("linear", n_qubits=n_dev)
    for seed in range(3):
        source = random_source(n_logical, seed * 31 + n_dev)
        before = summary(source)
        result = CircuitCompiler(topo, optimization_level=level).compile(source)
        assert summary(source) == before
        assert result.compiled_circuit.n_qubits == n_dev
        assert_coupled(result, topo)
        assert_equivalent(source, result, n_dev, seed)
        assert sorted(result.final_mapping) == list(range(n_logical))
        assert len(set(result.final_mapping.values())) == n_logical


def test_native_set_reaches_the_decomposer_and_level_1_uses_only_it():
    topo = create_topology("grid", rows=3, cols=3)
    source = random_source(8, 5)
    native = {G.RX, G.RY, G.RZ, G.CNOT, G.H, G.T}  # H and T: the Toffoli rule emits them
    result = CircuitCompiler(topo, native_gates=native, optimization_level=1).compile(source)
    kinds = {g.gate_type for g in result.compiled_circuit.gates}
    assert kinds <= native | {G.MS, G.GPI, G.GPI2}
    assert_equivalent(source, result, 9)


# ------------------------------------------------------------ placement


def test_placement_ranks_pairs_stably_and_fills_the_rest():
    topo = create_topology("linear", n_qubits=4)
    comp = CircuitCompiler(topo)
    c = circuit(4, (G.CNOT, [2, 3]), (G.CNOT, [0, 1]), (G.CNOT, [1, 0]), (G.CNOT, [3, 2]))
    placement = comp._initial_placement(c)
    assert list(placement.items()) == [(2, 0), (3, 1), (0, 2), (1, 3)]
    assert comp._initial_placement(circuit(3, (G.H, [2]), (G.CCX, [0, 1, 2]))) == {0: 0, 1: 1, 2: 2}


def test_placement_partner_of_an_isolated_qubit_zero_gets_its_own_qubit():
    topo = DeviceTopology(3, [(1, 2)])
    placement = CircuitCompiler(topo)._initial_placement(circuit(3, (G.CNOT, [1, 2])))
    assert placement == {1: 0, 2: 1, 0: 2}


def test_find_connected_qubit():
    comp = CircuitCompiler(create_topology("linear", n_qubits=4))
    assert comp._find_connected_qubit(1, {0}) == 2
    assert comp._find_connected_qubit(1.9, {0, 1, 2}) == 3  # neighbours all used: lowest free
    with pytest.raises(ValueError, match="No free physical qubit"):
        comp._find_connected_qubit(0, {0, 1, 2, 3})
    with pytest.raises(TypeError, match="expected set, got frozenset"):
        comp._find_connected_qubit(0, frozenset())
    with pytest.raises(TypeError, match="expected int, got str"):
        comp._find_connected_qubit("0", set())


# ------------------------------------------------------------ routing


def test_route_inserts_swaps_along_the_path():
    topo = create_topology("linear", n_qubits=4)
    comp = CircuitCompiler(topo)
    mapping = {0: 0, 1: 1, 2: 2, 3: 3}
    routed, final, swaps = comp._route_circuit(circuit(4, (G.CNOT, [0, 3])), mapping)
    assert summary(routed) == [("SWAP", [0, 1]), ("SWAP", [1, 2]), ("CNOT", [2, 3])]
    assert (final, swaps) == ({0: 2, 1: 0, 2: 1, 3: 3}, 2)
    assert mapping == {0: 0, 1: 1, 2: 2, 3: 3}
    assert routed.n_qubits == 4 and routed.parameters == {}


def test_route_moves_a_qubit_through_free_physical_qubits():
    topo = create_topology("linear", n_qubits=5)
    routed, final, swaps = CircuitCompiler(topo)._route_circuit(circuit(2, (G.CZ, [0, 1])), {0: 0, 1: 4})
    assert summary(routed) == [("SWAP", [0, 1]), ("SWAP", [1, 2]), ("SWAP", [2, 3]), ("CZ", [3, 4])]
    assert final == {0: 3, 1: 4} and swaps == 3


def test_route_maps_controls_keeps_parameters_and_registers_symbols():
    topo = create_topology("all_to_all", n_qubits=3)
    theta = Parameter("theta", None, True)
    c = UnifiedCircuit(3)
    c.add_gate(G.RX, [0], controls=[2], parameters={"angle": theta})
    routed, final, _ = CircuitCompiler(topo)._route_circuit(c, {0: 1, 1: 0, 2: 2})
    (g,) = routed.gates
    assert (g.targets, g.controls) == ([1], [2])
    assert g.parameters is c.gates[0].parameters
    assert routed.parameters == {"theta": theta}


def test_route_errors():
    comp = CircuitCompiler(create_topology("linear", n_qubits=3))
    mapping = {0: 0, 1: 1}
    with pytest.raises(KeyError):
        comp._route_circuit(circuit(3, (G.H, [0]), (G.CNOT, [0, 2])), mapping)
    assert mapping == {0: 0, 1: 1}
    with pytest.raises(ValueError, match="not on the device"):
        comp._route_circuit(circuit(1, (G.H, [0])), {0: 7})
    with pytest.raises(TypeError, match="expected dict, got list"):
        comp._route_circuit(circuit(1), [])


# ------------------------------------------------------------ compile pipeline


def test_compile_example_and_logs(caplog):
    topo = create_topology("linear", n_qubits=3)
    c = circuit(3, (G.CNOT, [0, 1]), (G.CNOT, [0, 1]), (G.CNOT, [0, 2]))
    with caplog.at_level(logging.DEBUG, logger=LOG):
        r = CircuitCompiler(topo, optimization_level=0).compile(c)
    assert isinstance(r, CompilationResult)
    assert r.initial_mapping == {0: 0, 1: 1, 2: 2} and r.final_mapping == {0: 1, 1: 0, 2: 2}
    assert r.swap_count == 1
    assert summary(r.compiled_circuit) == [
        ("CNOT", [0, 1]),
        ("CNOT", [0, 1]),
        ("CNOT", [0, 1]),
        ("CNOT", [1, 0]),
        ("CNOT", [0, 1]),
        ("CNOT", [1, 2]),
    ]
    assert (r.original_depth, r.compiled_depth, r.gate_count_original, r.gate_count_compiled) == (3, 6, 3, 6)
    assert r.metadata == {"topology": "linear_3", "optimization_level": 0}
    msgs = [(rec.levelname, rec.getMessage()) for rec in caplog.records if rec.name == LOG]
    assert msgs == [
        ("INFO", "Compiling circuit with 3 gates"),
        ("DEBUG", "Initial placement: {0: 0, 1: 1, 2: 2}"),
        ("INFO", "Routing added 1 SWAP gates"),
    ]


def test_compile_too_wide_and_empty(caplog):
    topo = create_topology("linear", n_qubits=3)
    with (
        caplog.at_level(logging.DEBUG, logger=LOG),
        pytest.raises(ValueError, match="^Circuit has 4 qubits but device only has 3$"),
    ):
        CircuitCompiler(topo).compile(UnifiedCircuit(4))
    assert not [r for r in caplog.records if r.name == LOG]
    r = CircuitCompiler(topo).compile(UnifiedCircuit(2))
    assert (r.original_depth, r.compiled_depth, r.gate_count_original, r.gate_count_compiled) == (0, 0, 0, 0)
    assert r.compiled_circuit.n_qubits == 3 and r.compiled_circuit.gates == []


def test_levels_above_zero_run_the_optimizer_once(monkeypatch):
    import lumora.core as core

    calls = []
    real = core.CircuitOptimizer

    class Spy(real):
        def optimize(self, c):
            calls.append(c)
            return super().optimize(c)

    topo = create_topology("linear", n_qubits=2)
    c = circuit(2, (G.X, [0]), (G.X, [0]), (G.H, [1]))
    r0 = CircuitCompiler(topo, optimization_level=0).compile(c)
    monkeypatch.setattr(core, "CircuitOptimizer", Spy)
    results = [CircuitCompiler(topo, optimization_level=lvl).compile(c) for lvl in (1, 2, 3, 7, 2.9)]
    assert len(calls) == 5
    assert len({str(summary(r.compiled_circuit)) for r in results}) == 1
    assert results[-1].metadata["optimization_level"] == 2
    assert r0.gate_count_compiled == 4 and results[0].gate_count_compiled < 4


def test_calculate_depth():
    comp = CircuitCompiler(create_topology("linear", n_qubits=3))
    assert comp._calculate_depth(circuit(3, (G.H, [0]), (G.CNOT, [0, 1]), (G.X, [2]))) == 2
    assert comp._calculate_depth(circuit(3, (G.X, [0], [1]), (G.X, [1]))) == 1  # controls take no part
    bad = UnifiedCircuit(2)
    bad.gates.append(Gate(G.CCX, targets=[]))
    with pytest.raises(ValueError):
        comp._calculate_depth(bad)
    bad.gates[:] = [Gate(G.H, targets=[5])]
    with pytest.raises(IndexError):
        comp._calculate_depth(bad)


def test_wide_gates_are_reduced_and_routed():
    topo = create_topology("linear", n_qubits=3)
    source = circuit(3, (G.H, [0]), (G.H, [1]), (G.CCX, [0, 2, 1]), (G.CSWAP, [1, 0, 2]), (G.X, [2], [0]))
    result = CircuitCompiler(topo, optimization_level=0).compile(source)
    assert_coupled(result, topo)
    assert_equivalent(source, result, 3)
    with pytest.raises(ValueError, match=r"GateType\.RX with controls \[0\]"):
        CircuitCompiler(topo).compile(circuit(3, (G.RX, [1], [0], {"angle": 0.3})))
    with pytest.raises(ValueError, match=r"GateType\.X with controls \[0, 1\]"):
        CircuitCompiler(topo).compile(circuit(3, (G.X, [2], [0, 1])))


def test_symbolic_parameters_bind_after_compilation():
    topo = create_topology("linear", n_qubits=3)
    c = UnifiedCircuit(3)
    c.add_gate(G.H, [0]).add_gate(G.RY, [2], parameters={"angle": "a"}).add_gate(G.CNOT, [0, 2])
    result = compile_circuit(c, topo, optimization_level=0)
    assert result.compiled_circuit.get_parameter_names() == ["a"]
    bound_src = c.bind_parameters({"a": 0.7})
    bound = result.compiled_circuit.bind_parameters({"a": 0.7})
    assert_equivalent(bound_src, CompilationResult(**{**result.__dict__, "compiled_circuit": bound}), 3)


def test_compile_circuit_builds_a_topology_and_checks_arguments():
    c = circuit(3, (G.CNOT, [0, 1]), (G.CNOT, [0, 1]), (G.CNOT, [0, 2]))
    r = compile_circuit(c, topology_type="linear")
    assert r.metadata["topology"] == "linear_3" and r.swap_count == 1
    r = compile_circuit(c, create_topology("all_to_all", n_qubits=4), topology_type="nonsense")
    assert r.metadata["topology"] == "all_to_all_4" and r.swap_count == 0
    with pytest.raises(ValueError, match="'ring'"):
        compile_circuit(c, topology_type="ring")
    for kwargs, expected in [
        ({"native_gates": frozenset()}, "set"),
        ({"native_gates": [G.RX]}, "set"),
        ({"optimization_level": "2"}, "int"),
        ({"topology_type": None}, "str"),
    ]:
        with pytest.raises(TypeError, match=f"expected {expected}, got"):
            compile_circuit(c, **kwargs)
    with pytest.raises(TypeError, match="expected set, got list"):
        CircuitCompiler(create_topology("linear", n_qubits=3), [G.RX])
    comp = CircuitCompiler(create_topology("linear", n_qubits=3))
    assert isinstance(comp.decomposer, GateDecomposer)
    assert comp.decomposer.native_gates == {G.RX, G.RY, G.RZ, G.CNOT}


def test_a_duck_typed_topology_and_overridden_steps():
    class Ring:
        n_qubits = 4
        name = object()

        def get_neighbors(self, q):
            return ((q + 1) % 4, (q - 1) % 4)

        def is_connected(self, a, b):
            return (a - b) % 4 in (1, 3)

        def shortest_path(self, a, b):
            step = 1 if (b - a) % 4 <= 2 else -1
            path = [a]
            while path[-1] != b:
                path.append((path[-1] + step) % 4)
            return path

    class Identity(CircuitCompiler):
        def _initial_placement(self, c):
            return {i: i for i in range(c.n_qubits)}

    source = circuit(4, (G.CNOT, [0, 2]), (G.CZ, [3, 0]), (G.CNOT, [1, 3]))
    r = Identity(Ring(), optimization_level=0).compile(source)
    assert r.metadata["topology"] is Ring.name
    assert r.initial_mapping == {0: 0, 1: 1, 2: 2, 3: 3}
    assert_equivalent(source, r, 4)
