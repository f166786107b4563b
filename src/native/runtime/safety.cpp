#include <lumora/runtime/safety.hpp>

#include <cmath>
#include <cstdio>
#include <lumora/engine/memory.hpp>

namespace lumora::rt {

std::vector<std::pair<nb::object, nb::object>> dict_items(nb::handle mapping) {
    std::vector<std::pair<nb::object, nb::object>> out;
    if (PyDict_Check(mapping.ptr())) {
        // PyDict_Next runs no Python code; the references are taken before any is used.
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        out.reserve((size_t) PyDict_GET_SIZE(mapping.ptr()));
        while (PyDict_Next(mapping.ptr(), &pos, &k, &v)) out.emplace_back(nb::borrow(k), nb::borrow(v));
        return out;
    }
    nb::object items = steal_or_throw(PyMapping_Items(mapping.ptr()));
    for (nb::object &pair : seq_items(items)) {
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
            raise_type_error("mapping items must be (key, value) pairs");
        out.emplace_back(nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1)));
    }
    return out;
}

std::vector<nb::object> seq_items(nb::handle sequence) {
    nb::object fast = steal_or_throw(PySequence_Fast(sequence.ptr(), "expected a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    std::vector<nb::object> out;
    out.reserve((size_t) n);
    PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(nb::borrow(items[i]));
    return out;
}

RecursionGuard::RecursionGuard(const char *where) {
    if (Py_EnterRecursiveCall(where) != 0) throw nb::python_error();
}
RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

long long as_int(nb::handle value, const std::string &what) {
    PyObject *o = value.ptr();
    if (!PyLong_Check(o) && (PyFloat_Check(o) || !Py_TYPE(o)->tp_as_number || !Py_TYPE(o)->tp_as_number->nb_index))
        raise_type_error(what + " must be an integer, not " + _PyType_Name(Py_TYPE(o)));
    nb::object idx = steal_or_throw(PyNumber_Index(o));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) raise(PyExc_OverflowError, what + (overflow > 0 ? " is too large" : " is too small"));
    return v;
}

double as_float(nb::handle value, const std::string &what) {
    PyObject *o = value.ptr();
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (!PyLong_Check(o) &&
        !(Py_TYPE(o)->tp_as_number && (Py_TYPE(o)->tp_as_number->nb_float || Py_TYPE(o)->tp_as_number->nb_index)))
        raise_type_error(what + " must be a real number, not " + _PyType_Name(Py_TYPE(o)));
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            raise(PyExc_OverflowError, what + " is too large to convert to a float");
        }
        throw nb::python_error();
    }
    return d;
}

std::string as_text(nb::handle value, const std::string &what) {
    if (!PyUnicode_Check(value.ptr()))
        raise_type_error(what + " must be a str, not " + _PyType_Name(Py_TYPE(value.ptr())));
    Py_ssize_t n = 0;
    const char *c = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
    if (!c) {
        PyErr_Clear();
        raise_value_error(what + " cannot be encoded as UTF-8");
    }
    return std::string(c, (size_t) n);
}

std::uint64_t physical_memory() { return (std::uint64_t) engine::physical_memory_bytes(); }

namespace {
std::string bytes_text(double b) {
    char buf[64];
    if (b < 1e15) std::snprintf(buf, sizeof buf, "%.0f", b);
    else std::snprintf(buf, sizeof buf, "%.3g", b);
    return buf;
}
} // namespace

void raise_memory(const std::string &what, double bytes, double limit) {
    raise(PyExc_MemoryError, what + " needs " + bytes_text(bytes) + " bytes, more than the " + bytes_text(limit) +
                                 " bytes of memory available");
}

void check_memory(const std::string &what, double bytes) {
    const double limit = (double) physical_memory();
    if (limit > 0 && bytes > limit) raise_memory(what, bytes, limit);
}

} // namespace lumora::rt
