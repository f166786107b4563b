"""The circuit model: gate kinds, parameters, gates, UnifiedCircuit and its dict/JSON form."""

import copy
import json
from collections import OrderedDict

import pytest

from lumora.core import Gate, GateType, Parameter, UnifiedCircuit

ALL = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP", "GPI", "GPI2", "MS", "CCX", "CSWAP"]


# ------------------------------------------------------------------ GateType


def test_gate_type_members_values_and_text():
    assert [m.value for m in GateType] == ALL and [m.name for m in GateType] == ALL
    assert GateType.__doc__ == "Supported quantum gate types"
    assert isinstance(GateType.RX, str) and GateType.RX == "RX" and hash(GateType.RX) == hash("RX")
    assert str(GateType.RX) == format(GateType.RX) == "GateType.RX"
    assert GateType("CNOT") is GateType.CNOT
    with pytest.raises(ValueError):
        GateType("cnot")


# ------------------------------------------------------------------ Parameter


def test_parameter_dataclass():
    p = Parameter("a")
    assert (p.value, p.is_symbolic) == (None, False)
    assert p == Parameter("a", None, False) and repr(p) == "Parameter(name='a', value=None, is_symbolic=False)"
    assert p.to_dict() == {"name": "a", "value": None, "is_symbolic": False}
    assert list(p.to_dict()) == ["name", "value", "is_symbolic"]
    assert Parameter.from_dict({"name": "b", "value": 0.5}) == Parameter("b", 0.5)
    with pytest.raises(TypeError):
        hash(p)
    with pytest.raises(TypeError) as e:
        Parameter.from_dict(OrderedDict(name="a"))
    assert str(e.value) == "Argument 'data' has incorrect type (expected dict, got collections.OrderedDict)"
    with pytest.raises(TypeError):
        Parameter.from_dict({"name": "a", "extra": 1})


# ------------------------------------------------------------------ Gate


def test_gate_normalisation():
    g = Gate("CNOT", [0, 1])
    assert g.gate_type is GateType.CNOT
    assert Gate(GateType.H, 0).targets == [0]
    t = Gate(GateType.H, True).targets
    assert t == [True] and t[0] is True
    assert Gate(GateType.H, 0, controls=1).controls == 1
    assert Gate(None, [0]).gate_type is None


@pytest.mark.parametrize(
    "gate_type, targets, message",
    [
        (GateType.RX, [0, 1], "GateType.RX requires exactly 1 target qubit"),
        ("GPI2", [], "GateType.GPI2 requires exactly 1 target qubit"),
        (GateType.MS, [0], "GateType.MS requires exactly 2 target qubits"),
        ("SWAP", [0, 1, 2], "GateType.SWAP requires exactly 2 target qubits"),
    ],
)
def test_gate_arity(gate_type, targets, message):
    with pytest.raises(ValueError) as e:
        Gate(gate_type, targets)
    assert str(e.value) == message


def test_gate_without_arity_rule_and_bad_targets():
    Gate(GateType.CCX, [0, 1])
    Gate(GateType.CSWAP, [])
    Gate(GateType.CCX, [2], controls=[0, 1])
    with pytest.raises(ValueError):
        Gate("rx", [0])
    with pytest.raises(TypeError):
        Gate(GateType.H, 1.5)


def test_validate_gate_looked_up_on_instance():
    class Loose(Gate):
        def _validate_gate(self):
            self.checked = True

    assert Loose(GateType.RX, [0, 1]).checked


def test_gate_dict_form():
    assert Gate(GateType.H, 0).to_dict() == {"gate_type": "H", "targets": [0]}
    d = Gate(GateType.H, 0, controls=[], parameters={}).to_dict()
    assert d == {"gate_type": "H", "targets": [0], "controls": [], "parameters": {}}
    g = Gate(GateType.RY, [0], parameters={"angle": Parameter("theta_1", None, True), "k": 2}, name="n")
    d = g.to_dict()
    assert list(d) == ["gate_type", "targets", "parameters", "name"]
    assert d["parameters"] == {"angle": {"name": "theta_1", "value": None, "is_symbolic": True}, "k": 2}
    assert d["targets"] is g.targets
    assert Gate.from_dict(d) == g


def test_gate_from_dict():
    g = Gate.from_dict(
        {"gate_type": "RX", "targets": [0], "parameters": {"angle": 0.5, "p": {"name": "n"}, "q": {"x": 1}}}
    )
    assert g.gate_type is GateType.RX
    assert g.parameters == {"angle": 0.5, "p": Parameter("n"), "q": {"x": 1}}
    record = {"gate_type": "H", "targets": [0], "extra": 1}
    with pytest.raises(TypeError):
        Gate.from_dict(record)
    assert record == {"gate_type": "H", "targets": [0], "extra": 1}


# ------------------------------------------------------------------ UnifiedCircuit


@pytest.mark.parametrize("n, expected", [(3.7, 3), (True, 1), (4, 4)])
def test_constructor_converts(n, expected):
    c = UnifiedCircuit(n)
    assert c.n_qubits == expected and type(c.n_qubits) is int
    assert list(vars(c)) == ["n_qubits", "gates", "parameters", "_metadata", "_depth"]
    assert not hasattr(c, "metadata")


@pytest.mark.parametrize("n", [0, -3])
def test_constructor_refuses_small(n):
    with pytest.raises(ValueError, match="^Circuit must have at least 1 qubit$"):
        UnifiedCircuit(n)


def test_constructor_refuses_non_number():
    with pytest.raises(TypeError, match=r"Argument 'n_qubits' has incorrect type \(expected int, got str\)"):
        UnifiedCircuit("3")
    with pytest.raises(OverflowError, match=r"^Argument 'n_qubits' is too large \(expected an int below 2\*\*63\)$"):
        UnifiedCircuit(2**64)
    assert UnifiedCircuit(n_qubits=2).n_qubits == 2


def test_add_gate_range_checks_leave_circuit_unchanged():
    c = UnifiedCircuit(4).add_gate(GateType.H, 0)
    depth = c.depth
    for bad in (4, -1, [0, 5]):
        with pytest.raises(ValueError) as e:
            c.add_gate(GateType.CNOT if isinstance(bad, list) else GateType.H, bad)
        assert str(e.value) == "Qubit indices must be in range [0, 4)"
    with pytest.raises(ValueError):
        c.add_gate(GateType.X, 0, controls=9)
    assert len(c) == 1 and c._depth == depth


def test_add_gate_argument_rules():
    c = UnifiedCircuit(2)
    with pytest.raises(TypeError, match="Argument 'parameters'"):
        c.add_gate(GateType.H, 0, parameters=[("angle", 1)])
    with pytest.raises(TypeError, match="Argument 'name'"):
        c.add_gate(GateType.H, 0, name=1)
    for targets, controls, named, got in [
        ((0,), None, "targets", "tuple"),
        ("zero", None, "targets", "str"),
        ([0], "1", "controls", "str"),
    ]:
        with pytest.raises(TypeError) as e:
            c.add_gate(GateType.H, targets, controls)
        assert str(e.value) == f"Argument '{named}' has incorrect type (expected int or list, got {got})"
    with pytest.raises(TypeError) as e:
        c.add_gate(GateType.H, ["0"])
    assert str(e.value) == (
        "Argument 'targets' has incorrect type (expected int qubit indices, got an index of type str)"
    )
    with pytest.raises(TypeError, match=r"^Argument 'controls' .* got an index of type NoneType\)$"):
        c.add_gate(GateType.X, [0], controls=[None])
    assert len(c) == 0


def test_add_gate_registers_symbolic_parameters():
    c = UnifiedCircuit(2)
    assert c.add_gate(GateType.RY, 0, parameters={"angle": "theta_0"}) is c
    c.add_gate(GateType.RZ, 1, parameters={"angle": "theta_0"})
    p = c.parameters["theta_0"]
    assert p == Parameter("theta_0", None, True)
    assert c.gates[0].parameters["angle"] is p and c.gates[1].parameters["angle"] is p
    assert c.n_parameters == 1 and c.get_parameter_names() == ["theta_0"]


def test_add_gate_parameter_values():
    c = UnifiedCircuit(1)
    c.add_gate(GateType.RX, 0, parameters={"angle": 0.25, "b": True, "n": None, "l": [1]})
    assert c.gates[0].parameters == {"angle": 0.25, "b": True}
    assert c.n_parameters == 0
    c.add_gate(GateType.RX, 0, parameters={"angle": None})
    assert c.gates[1].parameters == {}

    own = Parameter("phi", None, True)
    other = Parameter("phi", 1.0, True)
    fixed = Parameter("fixed", 1.0, False)
    c.add_gate(GateType.RX, 0, parameters={"angle": own})
    c.add_gate(GateType.RX, 0, parameters={"angle": other, "f": fixed})
    assert c.parameters["phi"] is own and c.gates[3].parameters["angle"] is other
    assert "fixed" not in c.parameters


def test_failed_add_gate_keeps_new_registrations():
    c = UnifiedCircuit(2)
    with pytest.raises(ValueError):
        c.add_gate("RX", [0, 1], parameters={"angle": "new"})
    assert len(c) == 0 and "new" in c.parameters


def test_parameterized_layer():
    c = UnifiedCircuit(3).add_parameterized_layer(GateType.RY, "theta")
    assert [g.parameters["angle"].name for g in c.gates] == ["theta_0", "theta_1", "theta_2"]
    assert [g.targets for g in c.gates] == [[0], [1], [2]]
    c.add_parameterized_layer(GateType.RY, "theta")
    assert len(c) == 6 and c.n_parameters == 3
    c6 = UnifiedCircuit(6).add_parameterized_layer(GateType.RX, "theta", [2, 5])
    assert c6.get_parameter_names() == ["theta_2", "theta_5"]
    with pytest.raises(TypeError, match="Argument 'qubits'"):
        c6.add_parameterized_layer(GateType.RX, "t", (0, 1))


@pytest.mark.parametrize(
    "n, pattern, pairs",
    [
        (4, "linear", [[0, 1], [1, 2], [2, 3]]),
        (4, "circular", [[0, 1], [1, 2], [2, 3], [3, 0]]),
        (4, "full", [[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]]),
        (2, "circular", [[0, 1]]),
        (1, "full", []),
    ],
)
def test_entangling_layer(n, pattern, pairs):
    c = UnifiedCircuit(n).add_entangling_layer(pattern=pattern)
    assert [g.targets for g in c.gates] == pairs
    assert all(g.gate_type is GateType.CNOT for g in c.gates)


def test_entangling_layer_errors():
    c = UnifiedCircuit(3)
    with pytest.raises(ValueError, match="^Unknown entanglement pattern: star$"):
        c.add_entangling_layer(GateType.CZ, "star")
    with pytest.raises(ValueError, match="requires exactly 1 target qubit"):
        c.add_entangling_layer(GateType.H)
    assert len(c) == 0


def test_builders_call_add_gate_on_the_instance():
    calls = []

    class Spy(UnifiedCircuit):
        def add_gate(self, *args, **kwargs):
            calls.append(kwargs.get("targets"))
            return super().add_gate(*args, **kwargs)

    Spy(3).add_parameterized_layer(GateType.RX, "a").add_entangling_layer()
    assert calls == [[0], [1], [2], [0, 1], [1, 2]]


def test_depth():
    assert UnifiedCircuit(2).depth == 0
    assert UnifiedCircuit(2).add_gate(GateType.H, 0).add_gate(GateType.H, 1).depth == 1
    c = UnifiedCircuit(3).add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1]).add_gate(GateType.X, 2)
    assert c.depth == 2
    ctrl = UnifiedCircuit(3).add_gate(GateType.X, 1).add_gate(GateType.X, 0, controls=[1])
    assert ctrl.depth == 2
    with pytest.raises(AttributeError):
        c.depth = 1


def test_depth_cache_only_cleared_by_add_gate():
    c = UnifiedCircuit(2).add_gate(GateType.H, 0)
    assert c.depth == 1
    c.gates.append(Gate(GateType.H, [0]))
    assert c.depth == 1
    c.add_gate(GateType.H, 0)
    assert c.depth == 3


def test_depth_refuses_out_of_range_gate():
    c = UnifiedCircuit.from_dict({"n_qubits": 2, "gates": [{"gate_type": "H", "targets": [7]}], "parameters": {}})
    with pytest.raises(ValueError, match=r"^Qubit indices must be in range \[0, 2\)$"):
        c.depth


def test_bind_parameters():
    c = UnifiedCircuit(2).add_gate(GateType.RY, 0, parameters={"angle": "theta_0"})
    c.add_gate(GateType.RY, 1, parameters={"angle": "theta_0"}).add_gate(GateType.RZ, 1, parameters={"angle": "u"})
    b = c.bind_parameters({"theta_0": 0.1, "nope": 5})
    assert b is not c and b.parameters["theta_0"] == Parameter("theta_0", 0.1, False)
    assert b.gates[0].parameters["angle"].value == 0.1 and b.gates[1].parameters["angle"] is b.parameters["theta_0"]
    assert b.parameters["u"].is_symbolic and "nope" not in b.parameters
    assert c.parameters["theta_0"] == Parameter("theta_0", None, True)
    assert b.n_parameters == c.n_parameters == 2
    with pytest.raises(TypeError, match="Argument 'values'"):
        c.bind_parameters([("theta_0", 1)])


def test_copy_is_deep_and_keeps_sharing():
    c = UnifiedCircuit(2).add_gate(GateType.RY, 0, parameters={"angle": "t"})
    c._metadata["noise"] = {"p": [1]}
    c.tag = ["extra"]
    d = c.copy()
    assert type(d) is UnifiedCircuit and d.to_dict() == c.to_dict() and d.tag == ["extra"]
    assert d.gates is not c.gates and d.gates[0] is not c.gates[0]
    assert d.parameters["t"] is not c.parameters["t"]
    assert d.gates[0].parameters["angle"] is d.parameters["t"]
    assert d.gates[0].gate_type is GateType.RY
    assert d._metadata["noise"]["p"] is not c._metadata["noise"]["p"]
    assert copy.deepcopy(c).to_dict() == c.to_dict()


def test_text_forms():
    assert repr(UnifiedCircuit(2)) == "UnifiedCircuit(n_qubits=2, n_gates=0, n_parameters=0, depth=0)"
    c = UnifiedCircuit(2).add_gate(GateType.RX, 0, parameters={"angle": "beta"})
    c.add_gate(GateType.RX, 1, parameters={"angle": "alpha"})
    assert str(c) == (
        "UnifiedCircuit:\n  Qubits: 2\n  Gates: 2\n  Depth: 1\n  Parameters: 2\n"
        "  Parameter names:\n    - alpha\n    - beta"
    )
    assert str(UnifiedCircuit(1)).splitlines()[-1] == "  Parameters: 0"
    assert len(c) == 2


# ------------------------------------------------------------------ dict and JSON form


def test_empty_circuit_form_and_json():
    c = UnifiedCircuit(3)
    d = c.to_dict()
    assert d == {"n_qubits": 3, "gates": [], "parameters": {}, "metadata": {}}
    assert list(d) == ["n_qubits", "gates", "parameters", "metadata"] and d["metadata"] is c._metadata
    assert c.to_json() == '{\n  "n_qubits": 3,\n  "gates": [],\n  "parameters": {},\n  "metadata": {}\n}'


def test_form_of_symbolic_and_bound_circuits():
    c = UnifiedCircuit(1).add_gate(GateType.RY, 0, parameters={"angle": "theta_0"})
    record = {"name": "theta_0", "value": None, "is_symbolic": True}
    d = c.to_dict()
    assert d["parameters"] == {"theta_0": record} and d["gates"][0]["parameters"]["angle"] == record
    b = UnifiedCircuit.from_json(c.bind_parameters({"theta_0": 0.7}).to_json())
    assert b.parameters["theta_0"].value == 0.7 and b.gates[0].parameters["angle"].value == 0.7


def test_read_relinks_gate_parameters_to_registry():
    c = UnifiedCircuit(2).add_parameterized_layer(GateType.RY, "theta")
    r = UnifiedCircuit.from_json(c.to_json())
    assert r.gates[1].parameters["angle"] is r.parameters["theta_1"]
    bound = r.bind_parameters({"theta_0": 0.3})
    assert bound.gates[0].parameters["angle"].value == 0.3


def test_read_keeps_distinct_parameter_records_apart():
    c = UnifiedCircuit(1)
    c.add_gate(GateType.RX, 0, parameters={"angle": Parameter("p", None, True)})
    c.add_gate(GateType.RX, 0, parameters={"angle": Parameter("p", 2.0, True)})
    r = UnifiedCircuit.from_dict(c.to_dict())
    assert r.gates[0].parameters["angle"] is r.parameters["p"]
    assert r.gates[1].parameters["angle"].value == 2.0


def test_from_dict_variants():
    r = UnifiedCircuit.from_dict({"n_qubits": 2, "gates": [{"gate_type": "H", "targets": [7]}], "parameters": {}})
    assert r._metadata == {} and r.gates[0].targets == [7] and r._depth is None
    assert UnifiedCircuit.from_dict({"n_qubits": 1, "gates": [], "parameters": {}, "metadata": None})._metadata is None

    class Sub(UnifiedCircuit):
        pass

    assert type(Sub.from_json(UnifiedCircuit(1).to_json())) is Sub


@pytest.mark.parametrize(
    "data, exc",
    [
        ({"gates": [], "parameters": {}}, KeyError),
        ({"n_qubits": 1, "parameters": {}}, KeyError),
        ({"n_qubits": 1, "gates": []}, KeyError),
        ({"n_qubits": 0, "gates": [], "parameters": {}}, ValueError),
        ({"n_qubits": 1, "gates": [], "parameters": []}, AttributeError),
        ({"n_qubits": 1, "gates": [{"gate_type": "rx", "targets": [0]}], "parameters": {}}, ValueError),
        ({"n_qubits": 1, "gates": [{"gate_type": "H", "targets": [0], "x": 1}], "parameters": {}}, TypeError),
    ],
)
def test_from_dict_errors(data, exc):
    before = json.dumps(data)
    with pytest.raises(exc):
        UnifiedCircuit.from_dict(data)
    assert json.dumps(data) == before


def test_from_json_errors_and_argument_rules():
    with pytest.raises(TypeError, match=r"expected dict, got list"):
        UnifiedCircuit.from_json("[1, 2]")
    with pytest.raises(json.JSONDecodeError):
        UnifiedCircuit.from_json("not json")
    with pytest.raises(TypeError, match=r"Argument 'json_str' has incorrect type \(expected str, got bytes\)"):
        UnifiedCircuit.from_json(b"{}")
    with pytest.raises(TypeError, match=r"Argument 'data' has incorrect type \(expected dict, got NoneType\)"):
        UnifiedCircuit.from_dict(None)


def test_to_json_refuses_unserialisable_metadata():
    c = UnifiedCircuit(1)
    c._metadata["x"] = object()
    with pytest.raises(TypeError):
        c.to_json()


def test_json_round_trip_is_stable():
    c = UnifiedCircuit(3).add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1], name="bell")
    c.add_gate(GateType.X, 2, controls=[0, 1]).add_gate(GateType.MS, [1, 2], parameters={"phi0": 0.1, "theta": "t"})
    c._metadata["noise"] = {"p": 0.01, "ünï": "ç"}
    text = c.to_json()
    assert "\\u00fc" in text
    assert UnifiedCircuit.from_json(text).to_json() == text


def test_copy_matches_deepcopy_for_foreign_objects():
    shared = (1, [2])
    c = UnifiedCircuit(2).add_gate(GateType.RY, 0, parameters={"angle": "t"})
    c._metadata.update(a=shared, b=shared, obj=Parameter("p"))
    c.extra = {"circuit": c}
    d = c.copy()
    assert d._metadata["a"] is d._metadata["b"] and d._metadata["a"] is not shared
    assert d._metadata["a"] == shared and d._metadata["obj"] == Parameter("p")
    assert d.extra["circuit"] is d


def test_subclass_copy_uses_its_own_deepcopy_hook():
    class Tracked(UnifiedCircuit):
        def __deepcopy__(self, memo):
            return "custom"

    assert Tracked(1).copy() == "custom"


def test_patched_gate_class_is_still_honoured(monkeypatch):
    seen = []
    monkeypatch.setattr(Gate, "_validate_gate", lambda self: seen.append(self.gate_type))
    UnifiedCircuit(2).add_gate(GateType.RX, [0, 1])  # arity goes unchecked by the patched method
    Gate.from_dict({"gate_type": "H", "targets": [0]})
    assert seen == [GateType.RX, GateType.H]


def test_a_controlled_gate_given_one_target_shows_the_accepted_form():
    c = UnifiedCircuit(2)
    with pytest.raises(ValueError) as info:
        c.add_gate(GateType.CNOT, 1, controls=[0])
    assert str(info.value) == "GateType.CNOT requires exactly 2 target qubits"  # the message stays as it was
    assert info.value.__notes__ == [
        "a two-qubit gate takes both qubits as targets: add_gate(GateType.CNOT, [control, target]); "
        "controls are not targets"
    ]
    assert c.gates == []
    doc = UnifiedCircuit.add_gate.__doc__
    assert all(word in doc for word in ("targets:", "controls:", "parameters:", "[control, target]", '"angle"'))
    assert UnifiedCircuit.add_gate.__annotations__["gate_type"] == GateType | str
