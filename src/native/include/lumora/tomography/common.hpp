// Shared by the state and process tomography modules: the qubit count read
// from an object, capped before anything is allocated, and matrix products of
// caller-supplied arrays (also used by the verification and entanglement
// modules).
#pragma once
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <string>

namespace lumora::tomography {
namespace nb = nanobind;

// n as a C++ integer. A negative n makes 2^n fractional, which no size can
// use (TypeError, as range() of a float); above `max_qubits` ValueError.
inline int qubit_count(nb::handle n_obj, int max_qubits, const char *what) {
    nb::object n = rt::convert_int(n_obj, "n_qubits");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow < 0 || (!overflow && v < 0))
        rt::raise_type_error("'float' object cannot be interpreted as an integer");
    if (overflow > 0 || v > max_qubits)
        rt::raise_value_error(std::string(what) + " supports at most " + std::to_string(max_qubits) + " qubits, got " +
                              rt::str(n));
    return (int) v;
}

// The inputs or bases a caller gave, or self.<default_method>() for None or an empty list.
inline nb::object given_or_default(nb::handle self, nb::handle given, const rt::Immortal &default_method) {
    if (given.is_none() || PyList_GET_SIZE(given.ptr()) == 0) return rt::call_method(self, default_method);
    return nb::borrow(given);
}

} // namespace lumora::tomography

namespace lumora::tomography {} // namespace lumora::tomography
