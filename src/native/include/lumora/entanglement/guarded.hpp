// Per-test error entries of the entanglement summaries: a check that fails
// with an ordinary exception is reported as {"error": message} and the
// summary goes on; interrupts and exits propagate.
#pragma once
#include <lumora/runtime/runtime.hpp>

namespace lumora::entanglement {
namespace nb = nanobind;

inline nb::object error_entry(nb::python_error &e) {
    nb::dict d;
    d["error"] = rt::steal_or_throw(PyObject_Str(e.value().ptr()));
    return d;
}

// out[key] = check(), or the error entry.
template <class F>
void guarded(nb::dict &out, const char *key, F &&check) {
    try {
        out[key] = check();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        out[key] = error_entry(e);
    }
}

// check(), or `fallback` when it fails with an ordinary exception.
template <class F>
auto or_fallback(F &&check, decltype(check()) fallback) {
    try {
        return check();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return fallback;
    }
}

} // namespace lumora::entanglement
