"""Argument rules shared by every compiled module."""

import logging
from collections import OrderedDict

import numpy as np
import pytest

from lumora import _selftest as st

BASE = dict(i=1, f=1.0, b=True, s="s", l=[], d={})


def parse(**overrides):
    kwargs = {**BASE, **overrides}
    return st.parse(**kwargs)


@pytest.mark.parametrize(
    "value, expected",
    [(2.9, 2), (-2.9, -2), (True, 1), (np.int64(7), 7), (np.float32(3.5), 3), (5, 5)],
)
def test_int_converts_any_number_by_truncation(value, expected):
    out = parse(i=value)[0]
    assert out == expected and type(out) is int


def test_exact_int_is_kept_unchanged():
    big = 10**30
    assert parse(i=big)[0] is big


@pytest.mark.parametrize("value", ["3", None, [1]])
def test_int_refuses_non_numbers(value):
    with pytest.raises(TypeError) as e:
        parse(i=value)
    assert str(e.value) == f"Argument 'i' has incorrect type (expected int, got {type(value).__name__})"


def test_float_and_bool_conversions():
    out = parse(f=3, b=[])
    assert out[1] == 3.0 and type(out[1]) is float
    assert out[2] is False
    assert parse(b="x")[2] is True


class OnlyInt:
    def __int__(self):
        return 1


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("own error")


@pytest.mark.parametrize("value, got", [("x", "str"), (None, "NoneType"), ([1.0], "list"), (OnlyInt(), "OnlyInt")])
@pytest.mark.parametrize("call, name", [(lambda v: parse(f=v), "f"), (lambda v: st.strict_float(v), "x")])
def test_float_refusal_names_the_argument(value, got, call, name):
    with pytest.raises(TypeError) as e:
        call(value)
    assert str(e.value) == f"Argument '{name}' has incorrect type (expected float, got {got})"


def test_float_conversion_keeps_the_objects_own_error():
    with pytest.raises(ZeroDivisionError, match="own error"):
        parse(f=BadFloat())
    assert parse(f=np.float32(0.5))[1] == 0.5


@pytest.mark.parametrize(
    "name, value, expected, got",
    [
        ("s", 1, "str", "int"),
        ("l", (1,), "list", "tuple"),
        ("d", [], "dict", "list"),
        ("s", None, "str", "NoneType"),
        ("st", frozenset(), "set", "frozenset"),
        ("ob", 1, "bool", "int"),
        ("of", "x", "float", "str"),
    ],
)
def test_exact_type_refusals(name, value, expected, got):
    with pytest.raises(TypeError) as e:
        parse(**{name: value})
    assert str(e.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    assert not getattr(e.value, "__notes__", None)


def test_subclass_of_builtin_is_refused_with_note():
    with pytest.raises(TypeError) as e:
        parse(d=OrderedDict())
    assert str(e.value) == "Argument 'd' has incorrect type (expected dict, got collections.OrderedDict)"
    assert any("subclasses of built-in types" in n for n in e.value.__notes__)


def test_none_only_where_default_is_none():
    out = parse(st=None, ob=None, of=None, oi=None)
    assert out[6:] == (None, None, None, None)
    assert parse(oi=2.5)[9] == 2


def test_numeric_conversions_run_before_type_tests():
    # Both arguments are wrong: the int conversion is reported first even
    # though the str argument comes earlier in the list of type tests.
    with pytest.raises(TypeError, match="Argument 'oi'"):
        parse(s=1, oi="x")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "parse() missing 6 required positional arguments: 'i', 'f', 'b', 's', 'l', and 'd'"),
        ((1, 1.0, True, "s"), {}, "parse() missing 2 required positional arguments: 'l' and 'd'"),
        ((1, 1.0), {"b": 1, "s": "", "d": {}}, "parse() missing 1 required positional argument: 'l'"),
        (tuple(range(11)), {}, "parse() takes at most 10 positional arguments (11 given)"),
        ((1,), {}, "parse() missing 5 required positional arguments: 'f', 'b', 's', 'l', and 'd'"),
        (
            (1,),
            {"i": 1, "f": 1.0, "b": 1, "s": "", "l": [], "d": {}},
            "parse() got multiple values for keyword argument 'i'",
        ),
        ((), {**BASE, "zz": 1}, "parse() got an unexpected keyword argument 'zz'"),
    ],
)
def test_call_shape_errors(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        st.parse(*args, **kwargs)
    assert str(e.value) == message


def test_exactly_form_and_singular():
    with pytest.raises(TypeError) as e:
        st.strict_float(1.0, 2.0)
    assert str(e.value) == "strict_float() takes exactly 1 positional argument (2 given)"


def test_missing_text_is_the_interpreters_own():
    def parse(i, f, b, s, l, d, st=None, ob=None, of=None, oi=None):
        pass

    for args, kwargs in [((), {}), ((1,), {"s": ""}), ((1, 2, 3), {"d": {}}), ((1, 2, 3, 4, 5), {})]:
        with pytest.raises(TypeError) as ours:
            st.parse(*args, **kwargs)
        with pytest.raises(TypeError) as python:
            parse(*args, **kwargs)
        # Python names a nested function by its qualified name; the text after it must agree.
        assert str(ours.value).split("() ", 1)[1] == str(python.value).split("() ", 1)[1]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: st.parse(zz=1), "parse() got an unexpected keyword argument 'zz'"),
        (lambda: st.parse(1, zz=1), "parse() got an unexpected keyword argument 'zz'"),
        (lambda: st.parse(1, i=2), "parse() got multiple values for keyword argument 'i'"),
        (lambda: st.Widget().grow(bogus=1), "grow() got an unexpected keyword argument 'bogus'"),
        (lambda: st.Widget(bogus=1), "__init__() got an unexpected keyword argument 'bogus'"),
        (lambda: st.fail_after_sleep(msg="x"), "fail_after_sleep() got an unexpected keyword argument 'msg'"),
        # With the keywords in order, the missing argument is what remains.
        (lambda: st.parse(i=1), "parse() missing 5 required positional arguments: 'f', 'b', 's', 'l', and 'd'"),
        (lambda: st.Widget().grow(), "grow() missing 1 required positional argument: 'by'"),
        (lambda: st.Widget.make(), "make() missing 1 required positional argument: 'size'"),
        (lambda: st.Widget.twice(), "twice() missing 1 required positional argument: 'x'"),
        (lambda: st.Widget.grow(), "grow() missing 2 required positional arguments: 'self' and 'by'"),
    ],
)
def test_keyword_errors_come_before_missing_arguments(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


@pytest.mark.parametrize(
    "value, message",
    [
        (2**63, "Argument 'x' is too large (expected an int below 2**63)"),
        (-(2**63) - 1, "Argument 'x' is too small (expected an int from -2**63)"),
        (2.0**80, "Argument 'x' is too large (expected an int below 2**63)"),
    ],
)
def test_int_beyond_64_bits_names_the_argument(value, message):
    with pytest.raises(OverflowError) as e:
        st.Widget.twice(value)
    assert str(e.value) == message
    assert st.Widget.twice(2**62 - 1) == 2**63 - 2


def test_text_with_lone_surrogates():
    assert st.str_arg("é\x00z") == "é\x00z"
    with pytest.raises(ValueError) as e:
        st.str_arg("ab\ud800")
    assert type(e.value) is ValueError
    assert str(e.value) == (
        "Argument 's' is not valid text (expected a str without lone surrogates, found one at index 2)"
    )
    # Messages and log lines that quote the text keep it as it was.
    with pytest.raises(ValueError, match="^bad value: x\ud800$"):
        st.raise_quoting("x\ud800")


def test_log_line_quoting_a_surrogate(caplog):
    with caplog.at_level(logging.WARNING, logger="lumora._selftest"), pytest.raises(ValueError):
        st.raise_quoting("\udcff")
    assert [r.getMessage() for r in caplog.records if r.name == "lumora._selftest"] == ["quoting \udcff"]


def test_failed_conversion_inside_native_code_reports_the_python_error():
    # Not a C++ library text such as "basic_string: construction from null".
    with pytest.raises(UnicodeEncodeError):
        st.cstr_length("\ud800")
    assert st.cstr_length("xé") == 3


class Circuitish:
    n_qubits = 1
    gates = ()


class FailingGates:
    n_qubits = 1

    @property
    def gates(self):
        raise KeyError("own error")


class Iterable:
    def __iter__(self):
        return iter(())


@pytest.mark.parametrize(
    "value", [[1, 2], (1.0,), np.zeros((2, 2)), 3, 2.5, 1j, np.float32(1), memoryview(b"ab"), Iterable(), range(3)]
)
def test_array_like_takes_numbers_in_any_form(value):
    assert st.shapes(value)[0] is value


@pytest.mark.parametrize(
    "value, got",
    [("ab", "str"), (b"ab", "bytes"), ({"a": 1}, "dict"), ({1}, "set"), (None, "NoneType"), (object(), "object")],
)
def test_array_like_refuses_text_mappings_and_objects(value, got):
    with pytest.raises(TypeError) as e:
        st.shapes(value)
    assert str(e.value) == f"Argument 'data' has incorrect type (expected array-like, got {got})"
    assert st.shapes([1], None)[1] is None  # None only where the default is None
    with pytest.raises(TypeError, match="Argument 'maybe'"):
        st.shapes([1], value if value is not None else "x")


def test_protocol_takes_look_alikes_and_names_the_argument():
    c = Circuitish()
    assert st.shapes([1], circuit=c)[2] is c and st.shapes([1], circuit=None)[2] is None
    for bad, got in [(5, "int"), ("c", "str"), (type("NoGates", (), {"n_qubits": 1})(), "NoGates")]:
        with pytest.raises(TypeError) as e:
            st.shapes([1], circuit=bad)
        assert str(e.value) == f"Argument 'circuit' has incorrect type (expected UnifiedCircuit, got {got})"
    with pytest.raises(KeyError, match="own error"):  # a failing attribute keeps its own error
        st.shapes([1], circuit=FailingGates())
