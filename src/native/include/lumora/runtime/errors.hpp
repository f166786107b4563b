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
// Throws if the Python error indicator is set (after a raw C API call).
inline void check(bool ok) {
    if (!ok) throw nb::python_error();
}
inline PyObject *check(PyObject *o) {
    if (!o) throw nb::python_error();
    return o;
}
inline nb::object steal_or_throw(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// Converts the exception in flight into the Python error indicator.
void set_python_error(std::exception_ptr e) noexcept;

// The "Argument ... has incorrect type" TypeError, with the note for subclasses
// of built-in types.
[[noreturn]] void raise_arg_type(const char *arg_name, const char *expected, nb::handle given, bool subclass_note);

} // namespace lumora::rt
