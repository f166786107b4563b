"""The circuit model under hostile callers: containers changed while native code
walks them, deep nesting, huge sizes and malformed loaded circuits."""

import json
import sys

import pytest

from lumora.core import GateType, Parameter, UnifiedCircuit

# ------------------------------------------------------------------ containers changed mid-walk


def test_add_gate_survives_registry_that_clears_the_callers_parameters():
    params = {"angle": "theta", "phi": "other", "x": 0.5}

    class Clearing(dict):
        def __contains__(self, key):
            params.clear()
            return super().__contains__(key)

    c = UnifiedCircuit(1)
    c.parameters = Clearing()
    c.add_gate(GateType.RX, 0, parameters=params)
    gate = c.gates[0]
    assert params == {}
    assert set(gate.parameters) == {"angle", "phi", "x"} and gate.parameters["x"] == 0.5
    assert gate.parameters["angle"] is c.parameters["theta"]


def test_bind_parameters_survives_copy_whose_registry_clears_the_values():
    values = {f"p{i}": float(i) for i in range(50)}

    class Clearing(dict):
        def __contains__(self, key):
            values.clear()
            return super().__contains__(key)

    class Sub(UnifiedCircuit):
        def copy(self):
            out = super().copy()
            out.parameters = Clearing(out.parameters)
            return out

    c = Sub(1)
    for i in range(50):
        c.add_gate(GateType.RX, 0, parameters={"angle": f"p{i}"})
    bound = c.bind_parameters(values)
    assert values == {}
    assert [bound.parameters[f"p{i}"].value for i in range(50)] == [float(i) for i in range(50)]


def test_from_dict_relinking_survives_a_value_whose_eq_empties_the_registry():
    made = []

    class Sub(UnifiedCircuit):
        def __init__(self, n_qubits):
            super().__init__(n_qubits)
            made.append(self)

    class Evil:
        def __eq__(self, other):
            made[-1].parameters.clear()
            return True

        __hash__ = object.__hash__

    evil = Evil()
    data = {
        "n_qubits": 1,
        "parameters": {f"t{i}": {"name": f"t{i}", "value": evil} for i in range(20)},
        "gates": [
            {"gate_type": "RX", "targets": [0], "parameters": {"angle": {"name": f"t{i}", "value": evil}}}
            for i in range(20)
        ],
    }
    c = Sub.from_dict(data)
    assert len(c.gates) == 20 and all(isinstance(g.parameters["angle"], Parameter) for g in c.gates)


# ------------------------------------------------------------------ recursion over caller data


def nested(depth):
    root = cur = []
    for _ in range(depth):
        nxt = []
        cur.append(nxt)
        cur = nxt
    return root


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.copy(),
        lambda c: c.bind_parameters({}),
        lambda c: c.to_json(),
    ],
)
def test_deep_metadata_raises_recursion_error(call):
    c = UnifiedCircuit.from_dict({"n_qubits": 1, "gates": [], "parameters": {}, "metadata": {"m": nested(50_000)}})
    with pytest.raises(RecursionError):
        call(c)
    # Still usable afterwards, within the limit.
    c._metadata = {"m": nested(min(200, sys.getrecursionlimit() // 4))}
    assert c.copy()._metadata == c._metadata
    assert json.loads(c.to_json())["metadata"] == c._metadata


# ------------------------------------------------------------------ sizes and loaded circuits


def test_depth_follows_the_gates_not_n_qubits():
    c = UnifiedCircuit.from_json('{"n_qubits": 1073741824, "gates": [], "parameters": {}}')
    assert c.depth == 0 and "n_qubits=1073741824" in repr(c)
    c.add_gate(GateType.CNOT, [5, 1_000_000_000]).add_gate(GateType.H, 5).add_gate(GateType.H, 7)
    assert c.depth == 2 and "Depth: 2" in str(c)
    huge = UnifiedCircuit.from_dict(
        {"n_qubits": 2**62, "gates": [{"gate_type": "H", "targets": [2**61]}], "parameters": {}}
    )
    assert huge.depth == 1


@pytest.mark.parametrize(
    "gate, field",
    [
        ({"gate_type": "H", "targets": ["0"]}, "targets"),
        ({"gate_type": "CNOT", "targets": [0, 1.0]}, "targets"),
        ({"gate_type": "X", "targets": [0], "controls": [None]}, "controls"),
    ],
)
def test_repr_of_loaded_circuit_with_non_integer_qubit_names_gate_and_field(gate, field):
    c = UnifiedCircuit.from_dict({"n_qubits": 3, "gates": [{"gate_type": "H", "targets": [0]}, gate], "parameters": {}})
    with pytest.raises(TypeError, match=rf"Gate 1 \({gate['gate_type']}|GateType\.{gate['gate_type']}\).*'{field}'"):
        repr(c)


def test_layers_on_huge_registers_refuse_before_allocating():
    c = UnifiedCircuit.from_dict({"n_qubits": 2**40, "gates": [], "parameters": {}})
    with pytest.raises(MemoryError, match="entangling layer of .* gates needs .* bytes"):
        c.add_entangling_layer(GateType.CZ, "full")
    with pytest.raises(MemoryError, match="layer of 1099511627776 gates"):
        c.add_parameterized_layer(GateType.RX, "t")
    c.n_qubits = 2**70
    with pytest.raises(OverflowError, match="n_qubits is too large"):
        c.add_entangling_layer()
    assert len(c) == 0


# ------------------------------------------------------------------ copying keeps sharing exactly


class Holder:
    """A foreign object (copied by copy.deepcopy) pointing into the circuit."""

    def __init__(self, *refs):
        self.refs = refs


def test_copy_keeps_every_sharing_relation_as_deepcopy_does():
    import copy as stdlib_copy

    c = (
        UnifiedCircuit(3)
        .add_gate(GateType.RX, 0, parameters={"angle": "a"})
        .add_gate(GateType.RY, 1, parameters={"angle": "a"})
    )
    shared_targets = [2]
    c.add_gate(GateType.H, shared_targets).add_gate(GateType.X, shared_targets)
    c.gates[3].targets = c.gates[2].targets  # one list in two gates
    tags = ["t"]
    c._metadata = {
        "tags": tags,
        "again": tags,
        "holder": Holder(c.gates[0], c.parameters["a"], tags),
        (1, 2): "tuple key",
        "self": None,
    }
    c._metadata["self"] = c._metadata  # a cycle

    def relations(x):
        g = x.gates
        m = x._metadata
        return [
            g[0].parameters["angle"] is g[1].parameters["angle"] is x.parameters["a"],
            g[2].targets is g[3].targets,
            m["tags"] is m["again"] is m["holder"].refs[2],
            m["holder"].refs[0] is g[0],
            m["holder"].refs[1] is x.parameters["a"],
            m["self"] is m,
        ]

    for made in (c.copy(), c.bind_parameters({"a": 0.5})):
        assert relations(made) == relations(stdlib_copy.deepcopy(c)) == [True] * 6
        assert made.gates[0] is not c.gates[0] and made._metadata["tags"] is not tags
    bound = c.bind_parameters({"a": 0.5})
    assert bound.gates[1].parameters["angle"].value == 0.5 and c.parameters["a"].value is None


def test_endless_qubit_iterable_is_refused_not_looped():
    import itertools

    from lumora import _engine as E

    c = UnifiedCircuit(3).add_gate(GateType.H, 0)
    c.gates[0].targets = itertools.repeat(0)
    with pytest.raises(ValueError, match="more qubits than the circuit's 3: a qubit is repeated"):
        E.simulate(c)
