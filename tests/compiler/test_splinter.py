"""Rule-based decomposition into a native gate set."""

import logging
import math

import pytest
from support.logs import log_capture
from support.quantum import assert_same_up_to_phase

from lumora import _engine
from lumora.compiler import splinter
from lumora.compiler.splinter import GateDecomposer, decompose_to_native_gates
from lumora.core import Gate, GateType, UnifiedCircuit

G = GateType
LOG = "lumora.compiler.splinter"
PI = math.pi


def out(gates):
    return [(g.gate_type.name, list(g.targets), g.parameters) for g in gates]


logs = log_capture(LOG, logging.INFO)


def rz(q, a):
    return ("RZ", [q], {"angle": a})


@pytest.mark.parametrize(
    "gate, native, expected",
    [
        (Gate(G.H, targets=[1]), None, [rz(1, PI), ("RY", [1], {"angle": PI / 2})]),
        (Gate(G.X, targets=[0]), None, [("RX", [0], {"angle": PI})]),
        (Gate(G.Y, targets=[0]), None, [("RY", [0], {"angle": PI})]),
        (Gate(G.Y, targets=[0]), {G.RZ, G.RX}, [rz(0, PI), ("RX", [0], {"angle": PI})]),
        (Gate(G.Y, targets=[0]), {G.RY}, [("RY", [0], {"angle": PI})]),
        (Gate(G.Z, targets=[2]), None, [rz(2, PI)]),
        (Gate(G.S, targets=[2]), None, [rz(2, PI / 2)]),
        (Gate(G.T, targets=[2]), None, [rz(2, PI / 4)]),
        (Gate(G.SWAP, targets=[0, 2]), None, [("CNOT", [0, 2], None), ("CNOT", [2, 0], None), ("CNOT", [0, 2], None)]),
        (Gate(G.CZ, targets=[0, 1]), {G.CNOT, G.H}, [("H", [1], None), ("CNOT", [0, 1], None), ("H", [1], None)]),
    ],
)
def test_rules(gate, native, expected, logs):
    got = GateDecomposer(native).decompose_gate(gate)
    assert out(got) == expected
    assert all(g.controls is None and g.name is None for g in got)
    assert not logs(logging.WARNING)


def test_toffoli_sequence_is_a_toffoli_up_to_phase():
    (steps) = GateDecomposer().decompose_gate(Gate(G.CCX, targets=[0, 1, 2]))
    assert [g.gate_type.name for g in steps] == [
        "H",
        "CNOT",
        "RZ",
        "CNOT",
        "T",
        "CNOT",
        "RZ",
        "CNOT",
        "T",
        "T",
        "H",
        "CNOT",
        "T",
        "RZ",
        "CNOT",
    ]
    assert [g.targets for g in steps if g.gate_type == G.RZ] == [[2], [2], [1]]
    c = UnifiedCircuit(3)
    c.gates.extend(steps)
    ref = UnifiedCircuit(3).add_gate(G.CCX, [0, 1, 2])
    u, v = _engine.unitary(c), _engine.unitary(ref)
    assert_same_up_to_phase(u, v, atol=1e-12)


def test_gates_without_a_route_or_rule_pass_through(logs):
    d = GateDecomposer()
    gates = [
        Gate(G.CZ, targets=[0, 1]),
        Gate(G.GPI, targets=[0]),
        Gate(G.GPI2, targets=[0]),
        Gate(G.MS, targets=[0, 1]),
        Gate(G.CSWAP, targets=[0, 1, 2]),
        Gate(G.RX, targets=[0]),
    ]
    for g in gates:
        (same,) = d.decompose_gate(g)
        assert same is g
    assert logs(logging.WARNING) == [
        f"No decomposition rule for GateType.{k}, keeping as-is" for k in ("GPI", "GPI2", "MS", "CSWAP")
    ]

    logs.clear()
    empty = GateDecomposer(set())
    for k in ("H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "GPI", "GPI2"):
        g = Gate(k, targets=[0])
        assert empty.decompose_gate(g)[0] is g
    for k in ("CNOT", "CZ", "SWAP", "MS"):
        g = Gate(k, targets=[0, 1])
        assert empty.decompose_gate(g)[0] is g
    assert [m.split("GateType.")[1].split(",")[0] for m in logs(logging.WARNING)] == [
        "RX",
        "RY",
        "RZ",
        "GPI",
        "GPI2",
        "CNOT",
        "MS",
    ]


def test_native_and_controlled_gates_are_never_rewritten(logs):
    d = GateDecomposer({G.H, G.GPI, G.RZ})
    h, gpi = Gate(G.H, targets=[0]), Gate(G.GPI, targets=[0])
    assert d.decompose_gate(h)[0] is h and d.decompose_gate(gpi)[0] is gpi
    cz = Gate(G.Z, targets=[1], controls=[0])
    cms = Gate(G.MS, targets=[1, 2], controls=[0])
    assert d.decompose_gate(cz)[0] is cz
    assert d.decompose_gate(cms)[0] is cms
    assert logs(logging.WARNING) == ["No decomposition rule for GateType.MS, keeping as-is"]


def test_native_set_is_shared_and_checked():
    native = {G.RZ}
    d = GateDecomposer(native)
    assert d.native_gates is native
    native.add(G.RX)
    assert d.is_native(G.RX) and d.is_native("RX") and not d.is_native(G.CNOT)
    for bad in (frozenset(), [G.RX], type("S", (set,), {})()):
        with pytest.raises(TypeError, match="native_gates"):
            GateDecomposer(bad)
        with pytest.raises(TypeError, match="native_gates"):
            decompose_to_native_gates(UnifiedCircuit(1), bad)


def test_rules_check_the_target_count():
    d = GateDecomposer({G.CNOT})
    bad = Gate(G.CCX, targets=[0, 1])
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        d.decompose_gate(bad)
    cz = Gate(G.CZ, targets=[0, 1])
    cz.targets.append(2)
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        GateDecomposer(set())._decompose_cz(cz)


def test_decompose_circuit(logs):
    c = UnifiedCircuit(3)
    c.metadata = {"k": 1}
    c.add_gate(G.RX, [0], parameters={"angle": "a"}).add_gate(G.CNOT, [0, 1]).add_gate(G.H, [2])
    c.add_gate(G.SWAP, [1, 2])
    r = decompose_to_native_gates(c)
    assert r.n_qubits == 3 and not getattr(r, "metadata", None)
    assert r.gates[0] is c.gates[0] and r.gates[1] is c.gates[1]
    assert len(r.gates) == 7
    assert logs() == ["Decomposed 4 gates to 7 native gates"]
    assert r.get_parameter_names() == ["a"]  # bind_parameters works on the result
    b, bs = r.bind_parameters({"a": 0.4}), c.bind_parameters({"a": 0.4})
    u, v = _engine.unitary(b), _engine.unitary(bs)
    assert_same_up_to_phase(u, v, atol=1e-12)

    logs.clear()
    e = GateDecomposer(set()).decompose(UnifiedCircuit(2))
    assert e.gates == [] and e.n_qubits == 2
    assert logs() == ["Decomposed 0 gates to 0 native gates"]


def test_subclass_rules_are_used():
    class Mine(GateDecomposer):
        def _decompose_x(self, gate):
            return [Gate(G.Y, targets=list(gate.targets))] * 2

        def is_native(self, gate_type):
            return gate_type == G.T

    r = Mine().decompose(UnifiedCircuit(1).add_gate(G.X, [0]).add_gate(G.T, [0]))
    assert [g.gate_type for g in r.gates] == [G.Y, G.Y, G.T]
    assert splinter.__doc__.startswith("Gate Decomposition to Native Gate Sets.")
