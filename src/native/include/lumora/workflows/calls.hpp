// Small call and text helpers shared by the workflow modules (stages that only
// call, order and forward the caller's objects).
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <initializer_list>

namespace lumora::workflows {
namespace nb = nanobind;
namespace rt = lumora::rt;

inline nb::object call1(nb::handle f, nb::handle x) { return rt::steal_or_throw(PyObject_CallOneArg(f.ptr(), x.ptr())); }

// f(**dict(zip(kwnames, values))), the values given in the order of kwnames.
inline nb::object call_kw(nb::handle f, PyObject *kwnames, std::initializer_list<PyObject *> values) {
    PyObject *argv[8];
    size_t n = 0;
    for (PyObject *v : values) {
        if (n == 8) rt::raise_runtime_error("call_kw: too many arguments");
        argv[n++] = v;
    }
    return rt::steal_or_throw(PyObject_Vectorcall(f.ptr(), argv, 0, kwnames));
}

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

} // namespace lumora::workflows
