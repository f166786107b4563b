// What the entanglement modules (measures, verification, witnesses) share:
// their module set-up, the state their classes keep, and the per-test error
// entries of their summaries: a check that fails with an ordinary exception is
// reported as {"error": message} and the summary goes on; interrupts and exits
// propagate.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <initializer_list>

namespace lumora::entanglement {
namespace nb = nanobind;

// `np` and the typing names given on the module.
inline void load_module(nb::module_ m, std::initializer_list<const char *> typing_names) {
    m.attr("np") = rt::numpy();
    nb::object typing = rt::import("typing");
    for (const char *n : typing_names) m.attr(n) = typing.attr(n);
}

// self.state = state; self.dim = state.shape[0] (IndexError for a 0-d state).
inline void keep_state(nb::handle self, nb::handle state, const rt::Immortal &state_name,
                       const rt::Immortal &dim_name) {
    rt::setattr(self, state_name, state);
    nb::object shape = state.attr("shape");
    rt::setattr(self, dim_name, rt::steal_or_throw(PySequence_GetItem(shape.ptr(), 0)));
}

inline nb::object error_entry(nb::python_error &e) {
    nb::dict d;
    d["error"] = rt::steal_or_throw(PyObject_Str(e.value().ptr()));
    return d;
}

// out[key] = check(), or the error entry.
template <class F> void guarded(nb::dict &out, const char *key, F &&check) {
    try {
        out[key] = check();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        out[key] = error_entry(e);
    }
}

// check(), or `fallback` when it fails with an ordinary exception.
template <class F> auto or_fallback(F &&check, decltype(check()) fallback) {
    try {
        return check();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return fallback;
    }
}

} // namespace lumora::entanglement
