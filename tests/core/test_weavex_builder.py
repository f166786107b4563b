"""The rewrite passes rebuild circuits through the circuit model's C++ entry
for add_gate. Each case re-adds one gate both ways (the pass, and add_gate
called from Python with the gate's five fields) and the two must agree: gates,
registry, errors."""

import numpy as np
import pytest

from lumora.core import Gate, Parameter, UnifiedCircuit
from lumora.core import GateType as G
from lumora.optimization.mergewright import GateFuser


class DictSub(dict):
    pass


def gate(kind, targets, **kw):
    return Gate(kind, targets=targets, **kw)


def mutated(g, **fields):
    for k, v in fields.items():
        setattr(g, k, v)
    return g


CASES = {
    "symbolic name": gate(G.RX, [0], parameters={"angle": "theta"}),
    "symbolic Parameter": gate(G.RZ, [1], parameters={"angle": Parameter("phi", None, True), "k": 2}),
    "bound Parameter": gate(G.RY, [1], parameters={"angle": Parameter("b", 0.5, False)}),
    "controls and name": gate(G.X, [1], controls=[0], name="cx"),
    "int control": mutated(gate(G.Z, [1]), controls=0),
    "text gate type": mutated(gate(G.H, [0]), gate_type="S"),
    "dropped values": gate(G.RX, [0], parameters={"angle": np.float32(0.5), "n": np.int64(3), "b": True, "f": 1.5}),
    "target out of range": gate(G.H, [2]),
    "negative control": gate(G.X, [1], controls=[-1]),
    "tuple targets with controls": mutated(gate(G.X, [1]), targets=(1,), controls=[0]),
    "dict subclass parameters": mutated(gate(G.RX, [0]), parameters=DictSub(angle=0.1)),
    "name not text": mutated(gate(G.H, [0]), name=3),
    "wrong arity": mutated(gate(G.H, [0]), targets=[0, 1]),
    "unknown text gate type": mutated(gate(G.H, [0]), gate_type="NOPE"),
}


def source_with(g):
    c = UnifiedCircuit(n_qubits=2)
    c.gates.append(g)  # directly: add_gate's checks and registration happen on the rebuild
    return c


def outcome(make):
    try:
        c = make()
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return ("error", type(e), str(e), getattr(e, "__notes__", None))
    return ("ok", c.gates, {k: (v.name, v.value, v.is_symbolic) for k, v in c.parameters.items()})


def by_python(src):
    def make():
        out = UnifiedCircuit(n_qubits=src.n_qubits)
        for g in src.gates:
            out.add_gate(g.gate_type, g.targets, g.controls, g.parameters, g.name)
        return out

    return make


@pytest.mark.parametrize("case", list(CASES))
def test_rebuild_agrees_with_add_gate(case):
    src = source_with(CASES[case])
    assert outcome(lambda: GateFuser(src).apply_fusions([])) == outcome(by_python(src))


def test_rebuild_shares_registered_parameters_and_copies_parameter_maps():
    p = Parameter("phi", None, True)
    src = (
        UnifiedCircuit(n_qubits=1)
        .add_gate(G.RZ, 0, parameters={"angle": p})
        .add_gate(G.RX, 0, parameters={"angle": 0.3})
    )
    out = GateFuser(src).apply_fusions([])
    assert out.parameters == {"phi": p} and out.parameters["phi"] is p
    assert out.gates[0].parameters["angle"] is p
    for a, b in zip(src.gates, out.gates):
        assert a == b and a is not b and a.parameters is not b.parameters
        assert a.targets is b.targets  # a given list is stored as passed


def test_rebuild_honours_patched_add_gate_and_gate_class(monkeypatch):
    src = UnifiedCircuit(n_qubits=2).add_gate(G.H, 0).add_gate(G.CNOT, [0, 1])
    calls = []
    original = UnifiedCircuit.add_gate

    def add_gate(self, *args, **kw):
        calls.append(args[0])
        return original(self, *args, **kw)

    with monkeypatch.context() as m:
        m.setattr(UnifiedCircuit, "add_gate", add_gate)
        GateFuser(src).apply_fusions([])
    assert calls == [G.H, G.CNOT]

    seen = []
    own_validate = Gate._validate_gate
    with monkeypatch.context() as m:
        m.setattr(Gate, "_validate_gate", lambda g: seen.append(g.gate_type) or own_validate(g))
        GateFuser(src).apply_fusions([])
    assert seen == [G.H, G.CNOT]
    seen.clear()
    GateFuser(src).apply_fusions([])  # the class's own again
    assert seen == []
