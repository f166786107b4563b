// Small call and text helpers shared by the workflow modules (stages that only
// call, order and forward the caller's objects).
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <cstddef>
#include <initializer_list>

namespace lumora::workflows {
namespace nb = nanobind;
namespace rt = lumora::rt;

using rt::call1;
using rt::call_kw;

// Whether o is a str (or subclass) equal to s: names read back from open
// attributes, so any other object simply matches nothing.
inline bool name_is(nb::handle o, const char *s) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), s) == 0;
}

// ValueError "<prefix><str(value)>", the text built by the interpreter so any
// str passes through unchanged.
[[noreturn]] inline void raise_value_with(const char *prefix, nb::handle value) {
    nb::object msg = rt::steal_or_throw(PyUnicode_FromFormat("%s%S", prefix, value.ptr()));
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw nb::python_error();
}

// An optional stage of a chain: stage(x), or x itself when the stage is None.
inline nb::object apply_stage(nb::handle stage, nb::handle x) {
    return stage.is_none() ? nb::borrow(x) : call1(stage, x);
}

// A __call__ body forwarding its one argument (at position Pos, after self) to
// a method looked up on the instance, so subclasses may override the method.
template <std::size_t Pos> rt::Body forward_to(const rt::Immortal &method) {
    return [&method](rt::Args &a) { return rt::call_method(a.self(), method, {a[Pos].ptr()}); };
}

} // namespace lumora::workflows
