"""Classes, dataclasses and enums made by the native runtime."""

import abc
import dataclasses
import enum
import threading

import pytest

from lumora import _selftest as st


def test_class_methods_properties_and_module():
    w = st.Widget(3)
    assert w.grow(2) is w and w.size == 5 and w.area == 25
    assert st.Widget.make(4).size == 4 and st.Widget.twice(2.5) == 4
    assert st.Widget.__module__ == "lumora._selftest"
    assert st.Widget.grow.__qualname__ == "Widget.grow"
    assert st.Widget.grow.__module__ == "lumora._selftest"
    w.extra = 1  # instance __dict__
    assert vars(w) == {"size": 5, "extra": 1}
    with pytest.raises(AttributeError):
        w.area = 3


def test_subclass_overrides_are_seen_by_cpp_methods():
    class Gadget(st.Widget):
        def kind(self):
            return "gadget"

    g = Gadget()
    assert g.describe() == "gadget" and g.size == 1
    assert isinstance(g, st.Widget)


def test_methods_check_arguments_with_self_counted():
    with pytest.raises(TypeError) as e:
        st.Widget().grow(1, 2)
    assert str(e.value) == "grow() takes exactly 2 positional arguments (3 given)"
    with pytest.raises(TypeError) as e:
        st.Widget().grow()
    assert str(e.value) == "grow() missing 1 required positional argument: 'by'"


@pytest.mark.parametrize("base", [abc.ABC, threading.Thread, Exception, dict])
def test_classes_can_derive_from_any_python_class(base):
    cls = st.derive(base, "Derived")
    assert issubclass(cls, base)
    obj = cls()
    assert obj.hello() == "hello from Derived"


def test_derive_from_torch_module():
    torch = pytest.importorskip("torch")
    cls = st.derive(torch.nn.Module, "Net")
    net = cls()
    assert isinstance(net, torch.nn.Module) and net.hello() == "hello from Net"


def test_dataclass_fields_defaults_factory_and_post_init():
    assert dataclasses.is_dataclass(st.Record)
    assert [f.name for f in dataclasses.fields(st.Record)] == ["a", "b", "items"]
    r1, r2 = st.Record(1), st.Record(2, "y")
    assert r1.b == "x" and r1.items == [] and r1.items is not r2.items
    assert r1 == st.Record(1) and repr(r1) == "Record(a=1, b='x', items=[])"
    assert r2.to_dict() == {"a": 2, "b": "y", "items": []}
    with pytest.raises(ValueError, match="a must be >= 0"):
        st.Record(-1)
    with pytest.raises(TypeError):
        hash(r1)


def test_enums_plain_and_str_mixin():
    assert issubclass(st.Color, enum.Enum) and st.Color(1) is st.Color.RED
    assert issubclass(st.Mode, str) and st.Mode.FAST == "fast"
    assert st.Mode("slow") is st.Mode.SLOW and st.Mode.SLOW.label() == "mode slow"
    assert [m.name for m in st.Mode] == ["FAST", "SLOW"]
    with pytest.raises(ValueError):
        st.Mode("FAST")


def test_inspect_signature_of_functions_and_methods():
    import inspect

    assert str(inspect.signature(st.Widget.grow)) == "(self, by)"
    assert str(inspect.signature(st.Widget().grow)) == "(by)"
    assert str(inspect.signature(st.Widget.make)) == "(size)"
    assert str(inspect.signature(st.sleep_then)) == "(value, delay=0.0)"
    assert list(inspect.signature(st.parse).parameters)[-1] == "oi"
