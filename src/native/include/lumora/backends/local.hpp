// Glue the local simulator backends (Lightning, qsim) share.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <algorithm>

namespace lumora::backends {
namespace nb = nanobind;

// The circuit with `parameters` bound, or the circuit itself when there are none.
inline nb::object bound_circuit(nb::handle circuit, nb::handle parameters) {
    if (!parameters.is_none() && PyDict_GET_SIZE(parameters.ptr()) > 0)
        return circuit.attr("bind_parameters")(parameters);
    return nb::borrow(circuit);
}

// self.execute(circuit, shots, parameters) for each circuit, paired with its
// parameters (the shorter list wins). Both lists are snapshotted first, so an
// overridden execute that mutates them cannot shift the walk.
inline nb::list execute_each(nb::handle self, const rt::Immortal &execute, nb::handle circuits, nb::handle shots,
                             nb::handle parameters) {
    nb::object cs = rt::steal_or_throw(PySequence_Tuple(circuits.ptr()));
    nb::object ps = parameters.is_none() ? nb::object() : rt::steal_or_throw(PySequence_Tuple(parameters.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(cs.ptr());
    if (ps.is_valid()) n = std::min(n, PyTuple_GET_SIZE(ps.ptr()));
    static PyObject *kw = rt::kwnames({"shots", "parameters"});
    nb::list results;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *p = ps.is_valid() ? PyTuple_GET_ITEM(ps.ptr(), i) : Py_None;
        results.append(rt::call_method(self, execute, {PyTuple_GET_ITEM(cs.ptr(), i), shots.ptr(), p}, kw));
    }
    return results;
}

} // namespace lumora::backends
