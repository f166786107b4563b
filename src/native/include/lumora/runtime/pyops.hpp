// Small checked wrappers of the interpreter's object protocol, shared by the
// modules so each call site stays one line and every error becomes a
// nb::python_error.
#pragma once
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/interop.hpp>

#include <initializer_list>
#include <string>

namespace lumora::rt {

// An interned name, kept for the process lifetime (attribute and keyword names).
inline void intern(Immortal &slot, const char *s) { slot.set(nb::steal(check(PyUnicode_InternFromString(s)))); }
// A tuple of keyword names for vectorcall, kept for the process lifetime.
inline PyObject *kwnames(std::initializer_list<const char *> names) {
    PyObject *t = check(PyTuple_New((Py_ssize_t) names.size()));
    Py_ssize_t i = 0;
    for (const char *n : names) PyTuple_SET_ITEM(t, i++, check(PyUnicode_InternFromString(n)));
    return t;
}

inline nb::object getattr(nb::handle o, const Immortal &name) {
    return steal_or_throw(PyObject_GetAttr(o.ptr(), name.ptr()));
}
inline void setattr(nb::handle o, const Immortal &name, nb::handle v) {
    check(PyObject_SetAttr(o.ptr(), name.ptr(), v.ptr()) == 0);
}
// The attribute, or an invalid object when it is missing (AttributeError only;
// other failures still raise).
inline nb::object optional_attr(nb::handle o, const char *name) {
    PyObject *v = PyObject_GetAttrString(o.ptr(), name);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

inline bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    check(r >= 0);
    return r == 1;
}
inline bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    check(r >= 0);
    return r == 1;
}
inline bool is_instance(nb::handle o, nb::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    check(r >= 0);
    return r == 1;
}
inline bool is_instance(nb::handle o, const Immortal &cls) { return is_instance(o, cls.get()); }
inline Py_ssize_t length(nb::handle o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}
inline double to_double(nb::handle o) {
    double d = PyFloat_AsDouble(o.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

// f(x): the one-argument call every module makes.
inline nb::object call1(nb::handle f, nb::handle x) { return steal_or_throw(PyObject_CallOneArg(f.ptr(), x.ptr())); }

// f called with `values`: the leading ones positionally, the trailing ones by
// the names in kwnames (a tuple from kwnames() above, or nullptr for none).
inline nb::object vcall(nb::handle f, std::initializer_list<PyObject *> values, PyObject *kwnames = nullptr) {
    // Slot 0 is spare so the callee may use it (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject *v[17];
    size_t n = 1;
    for (PyObject *a : values) {
        if (n == 17) raise_runtime_error("vcall: too many arguments");
        v[n++] = a;
    }
    const size_t nkw = kwnames ? (size_t) PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw > n - 1) raise_runtime_error("vcall: more keyword names than values");
    return steal_or_throw(PyObject_Vectorcall(f.ptr(), v + 1, (n - 1 - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// f(**dict(zip(kwnames, values))): keyword arguments only, in kwnames' order.
inline nb::object call_kw(nb::handle f, PyObject *kwnames, std::initializer_list<PyObject *> values) {
    if (!kwnames || (size_t) PyTuple_GET_SIZE(kwnames) != values.size())
        raise_runtime_error("call_kw: one keyword name per value");
    return vcall(f, values, kwnames);
}

// f(**kwargs) for a dict of keyword arguments.
inline nb::object call_kw(nb::handle f, nb::handle kwargs) {
    nb::object empty = steal_or_throw(PyTuple_New(0));
    return steal_or_throw(PyObject_Call(f.ptr(), empty.ptr(), kwargs.ptr()));
}

// A method looked up on the object (so subclasses and instances may override
// it), called with positional arguments followed by those named in kwnames.
inline nb::object call_method(nb::handle o, const Immortal &name, std::initializer_list<PyObject *> args = {},
                              PyObject *kwnames = nullptr) {
    PyObject *v[16];
    size_t n = 0;
    v[n++] = o.ptr();
    for (PyObject *a : args) {
        if (n == 16) raise_runtime_error("call_method: too many arguments");
        v[n++] = a;
    }
    size_t npos = n - (kwnames ? (size_t) PyTuple_GET_SIZE(kwnames) : 0);
    return steal_or_throw(PyObject_VectorcallMethod(name.ptr(), v, npos, kwnames));
}

} // namespace lumora::rt
