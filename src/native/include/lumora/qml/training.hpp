// Pieces the training-loop modules (schedulers, stopping criteria) share: exact
// string tests, messages that quote a value as str() does, and attribute reads.
#pragma once
#include <lumora/runtime/runtime.hpp>

namespace lumora::qml {
namespace nb = nanobind;
namespace rt = lumora::rt;

// A str equal to `s` (a subclass counts, other types never match).
inline bool str_is(nb::handle o, const char *s) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), s) == 0;
}

// ValueError whose text embeds str(value), built by the interpreter so that
// any text (lone surrogates included) passes through unchanged.
[[noreturn]] inline void raise_with_text(const char *prefix, nb::handle value, const char *suffix = "") {
    nb::object msg = rt::steal_or_throw(PyUnicode_FromFormat("%s%S%s", prefix, value.ptr(), suffix));
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw nb::python_error();
}

inline double attr_double(nb::handle self, const rt::Immortal &name) { return rt::to_double(rt::getattr(self, name)); }
inline bool attr_truthy(nb::handle self, const rt::Immortal &name) { return rt::truthy(rt::getattr(self, name)); }

} // namespace lumora::qml
