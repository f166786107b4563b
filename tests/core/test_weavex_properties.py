"""Property tests of the circuit model: round trips through dict and JSON, and
the containers-changed-mid-walk cases under generated inputs."""

import copy
import json

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st

from lumora.core import GateType, Parameter, UnifiedCircuit  # noqa: E402

N_QUBITS = 4
names = st.text("abcxyz_", min_size=1, max_size=4)
angles = st.one_of(st.floats(allow_nan=False, allow_infinity=False, width=64), st.integers(-5, 5), names)
one_target = st.sampled_from(["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "GPI", "GPI2"])
two_target = st.sampled_from(["CNOT", "CZ", "SWAP", "MS"])


@st.composite
def gates(draw):
    if draw(st.booleans()):
        kind = draw(one_target)
        qubits = draw(st.lists(st.integers(0, N_QUBITS - 1), min_size=1, max_size=1))
    else:
        kind = draw(two_target)
        qubits = draw(st.lists(st.integers(0, N_QUBITS - 1), min_size=2, max_size=2, unique=True))
    params = draw(st.none() | st.dictionaries(st.sampled_from(["angle", "phi", "theta"]), angles, max_size=2))
    controls = draw(st.none() | st.lists(st.integers(0, N_QUBITS - 1), max_size=1))
    if controls and controls[0] in qubits:
        controls = None
    return kind, qubits, controls, params


json_leaf = st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=5)
json_values = st.recursive(
    json_leaf,
    lambda kids: st.lists(kids, max_size=3) | st.dictionaries(st.text(max_size=3), kids, max_size=3),
    max_leaves=12,
)


@st.composite
def circuits(draw):
    c = UnifiedCircuit(N_QUBITS)
    for kind, qubits, controls, params in draw(st.lists(gates(), max_size=12)):
        c.add_gate(GateType(kind), qubits, controls=controls, parameters=params)
    c._metadata = draw(st.dictionaries(st.text(max_size=4), json_values, max_size=3))
    return c


def form(c):
    return json.loads(json.dumps(c.to_dict(), sort_keys=True))


@settings(max_examples=60, deadline=None)
@given(circuits())
def test_dict_and_json_round_trips(c):
    assert form(UnifiedCircuit.from_dict(c.to_dict())) == form(c)
    restored = UnifiedCircuit.from_json(c.to_json())
    assert form(restored) == form(c) and restored.depth == c.depth and len(restored) == len(c)
    # Restored gates share the registry's Parameters, so binding reaches them.
    for g in restored.gates:
        for v in (g.parameters or {}).values():
            if isinstance(v, Parameter) and v.name in restored.parameters:
                assert v is restored.parameters[v.name]


@settings(max_examples=60, deadline=None)
@given(circuits(), st.dictionaries(names, st.floats(allow_nan=False), max_size=4))
def test_copy_and_bind_match_deepcopy(c, values):
    assert form(c.copy()) == form(copy.deepcopy(c))
    bound = c.bind_parameters(values)
    expected = copy.deepcopy(c)
    for name, value in values.items():
        if name in expected.parameters:
            expected.parameters[name].value = value
            expected.parameters[name].is_symbolic = False
    assert form(bound) == form(expected)


@settings(max_examples=40, deadline=None)
@given(
    st.dictionaries(st.sampled_from(["angle", "phi", "theta", "x"]), angles, min_size=1, max_size=4), st.integers(0, 3)
)
def test_add_gate_with_registry_clearing_the_callers_parameters(params, when):
    calls = []
    original = dict(params)

    class Clearing(dict):
        def __contains__(self, key):
            calls.append(key)
            if len(calls) > when:
                params.clear()
            return super().__contains__(key)

    c = UnifiedCircuit(1)
    c.parameters = Clearing()
    c.add_gate(GateType.RX, 0, parameters=params)
    assert set(c.gates[0].parameters) == set(original)


@settings(max_examples=40, deadline=None)
@given(st.dictionaries(names, st.floats(allow_nan=False), min_size=1, max_size=6), st.integers(0, 5))
def test_bind_with_registry_clearing_the_values(values, when):
    calls = []

    class Clearing(dict):
        def __contains__(self, key):
            calls.append(key)
            if len(calls) > when:
                values.clear()
            return super().__contains__(key)

    class Sub(UnifiedCircuit):
        def copy(self):
            out = super().copy()
            out.parameters = Clearing(out.parameters)
            return out

    c = Sub(1)
    for name in values:
        c.add_gate(GateType.RX, 0, parameters={"angle": name})
    expected = dict(values)
    bound = c.bind_parameters(values)
    assert {n: p.value for n, p in bound.parameters.items()} == expected


@settings(max_examples=30, deadline=None)
@given(st.integers(1, 6), st.integers(0, 5))
def test_from_dict_relinking_with_eq_emptying_the_registry(n, when):
    made, calls = [], []

    class Sub(UnifiedCircuit):
        def __init__(self, n_qubits):
            super().__init__(n_qubits)
            made.append(self)

    class Evil:
        def __eq__(self, other):
            calls.append(1)
            if len(calls) > when:
                made[-1].parameters.clear()
            return True

        __hash__ = object.__hash__

    evil = Evil()
    data = {
        "n_qubits": 1,
        "parameters": {f"t{i}": {"name": f"t{i}", "value": evil} for i in range(n)},
        "gates": [
            {"gate_type": "RX", "targets": [0], "parameters": {"angle": {"name": f"t{i}", "value": evil}}}
            for i in range(n)
        ],
    }
    c = Sub.from_dict(data)
    assert len(c.gates) == n
