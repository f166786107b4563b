import enum
import sys

import pytest

from lumora import _selftest as st


def test_interned_names_are_the_python_texts():
    names = st.interned_names()
    assert names == ["history_size", "class", "lambda_", "__init__"]
    assert all(sys.intern(n) is n for n in names)


def test_arguments_are_read_by_their_declared_names():
    assert st.ordered("a", 2) == (3, 2, "a")
    assert st.ordered(third="c", second=True, first=None) == ("c", 1, None)


def test_a_table_out_of_step_with_its_positions_is_refused():
    with pytest.raises(
        RuntimeError,
        match=r"argument positions \(first, second, third\) do not match the table "
        r"\(first, third, second\)",
    ):
        st.mismatched_table()


def test_cleanup_failure_does_not_replace_the_error_in_flight():
    seen = []

    def hook():
        raise KeyError("cleanup")

    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_type)
    try:
        with pytest.raises(ValueError, match="first failure"):
            st.fail_with_cleanup(hook)
    finally:
        sys.unraisablehook = old
    assert seen == [KeyError]


def test_string_enum():
    assert issubclass(st.Shade, str) and issubclass(st.Shade, enum.Enum)
    assert [m.value for m in st.Shade] == ["light", "dark"]
    assert st.Shade.DARK == "dark" and st.Shade.__doc__ == "Two shades."
    assert st.Shade.__module__ == "lumora._selftest"


@pytest.mark.parametrize(
    "how, text",
    [
        ("method", r"Scratch\.grow: the argument positions must list its receiver self first \(they list none\)"),
        ("coroutine", r"Scratch\.grow: the argument positions must list its receiver self first"),
        ("classmethod", r"Scratch\.make: the argument positions must list its receiver cls first \(they list self\)"),
        ("staticmethod", r"Scratch\.twice: the argument positions must list no receiver"),
        ("function", r"scratch: the argument positions must list no receiver"),
        ("spec", r"scratch: the argument positions must list no receiver"),
    ],
)
def test_registration_checks_the_receiver_of_a_table(how, text):
    with pytest.raises(RuntimeError, match=text):
        st.misregistered(how)


def test_a_method_table_with_its_receiver_registers():
    assert st.misregistered("method_ok") is None


@pytest.mark.skipif(not st.ARG_SLOT_CHECKS, reason="argument slots are checked in the test build")
def test_test_build_refuses_a_read_past_the_arguments():
    with pytest.raises(RuntimeError, match="argument slot 1 read, but the call has 1 arguments"):
        st.read_past_arguments(0)


def test_call_method_refuses_more_keyword_names_than_values():
    with pytest.raises(RuntimeError, match="call_method: more keyword names than values"):
        st.call_method_extra_keywords(object())
