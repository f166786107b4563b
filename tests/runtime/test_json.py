"""The native JSON writer matches json.dumps(obj, indent=N) to the byte."""

import enum
import json
import math

import pytest

from lumora import _selftest as st


class Level(enum.IntEnum):
    LOW = 1


class Kind(str, enum.Enum):
    A = "a"


class MyFloat(float):
    def __repr__(self):
        return "not used"


CASES = [
    {},
    [],
    {"n_qubits": 3, "gates": [], "parameters": {}, "metadata": {}},
    {"a": [1, 2.5, None, True, False, "x"], "b": {"c": {"d": []}}},
    ['quote" backslash\\ \n\r\t\b\f \x01 \x7f é ü 中 😀'],
    [math.nan, math.inf, -math.inf, 1e-7, 1e16, 0.1, -0.0, 10**30],
    {1: "int key", 2.5: "float key", True: "bool", None: "none", "s": "str"},  # noqa: F601  (True and 1 are one key, as in json.dumps)
    (1, (2, 3)),
    [Level.LOW, Kind.A, MyFloat(1.5)],
]


@pytest.mark.parametrize("value", CASES)
@pytest.mark.parametrize("indent", [2, 4, 0])
def test_matches_json_dumps(value, indent):
    assert st.json_dumps(value, indent) == json.dumps(value, indent=indent)


@pytest.mark.parametrize(
    "value, exc",
    [({"x": object()}, TypeError), ({(1, 2): 1}, TypeError), ([{1, 2}], TypeError)],
)
def test_errors_match_json_dumps(value, exc):
    with pytest.raises(exc) as ours:
        st.json_dumps(value)
    with pytest.raises(exc) as theirs:
        json.dumps(value, indent=2)
    assert str(ours.value) == str(theirs.value)


def test_circular_reference():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        st.json_dumps(loop)
