// Raising Python exceptions from C++ and translating C++ exceptions back.
#pragma once
#include <nanobind/nanobind.h>
#include <exception>
#include <string>

namespace lumora::rt {
namespace nb = nanobind;

// Sets the Python error indicator and unwinds to the nearest boundary.
[[noreturn]] void raise(PyObject *type, const std::string &message);
[[noreturn]] void raise_value_error(const std::string &message);
[[noreturn]] void raise_type_error(const std::string &message);
[[noreturn]] void raise_runtime_error(const std::string &message);
// Raises an exception object (an instance) as is.
[[noreturn]] void raise_object(nb::handle exc);
// Throws the pending Python error after a failed C API call. Some calls report
// failure without setting one when memory runs out (type creation, for one);
// nb::python_error would then abort, so a SystemError stands in, as the
// interpreter itself reports such a return.
[[noreturn]] inline void throw_pending() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}
// Throws if a raw C API call failed (false / null result).
inline void check(bool ok) {
    if (!ok) throw_pending();
}
inline PyObject *check(PyObject *o) {
    if (!o) throw_pending();
    return o;
}
inline nb::object steal_or_throw(PyObject *o) {
    if (!o) throw_pending();
    return nb::steal(o);
}

// Converts the exception in flight into the Python error indicator.
void set_python_error(std::exception_ptr e) noexcept;

// The "Argument ... has incorrect type" TypeError, with the note for subclasses
// of built-in types.
[[noreturn]] void raise_arg_type(const char *arg_name, const char *expected, nb::handle given, bool subclass_note);

} // namespace lumora::rt
