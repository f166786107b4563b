// Chores of the ml modules that run jobs and keep caches (the batch managers,
// the circuit cache, the native-gate compiler): a clock read as Python reads
// it, running totals kept as attributes, and mapping entries that may be gone.
#pragma once
#include <lumora/runtime/runtime.hpp>

namespace lumora::ml {
namespace nb = nanobind;

// time.time() of the time module, looked up at each reading, so a clock that a
// caller patches in is the one read.
class ModuleClock {
public:
    void bind(nb::handle time_module) {
        module_.set(time_module);
        rt::intern(time_, "time");
    }
    nb::object now() const { return rt::call_method(module_.get(), time_); }
    double seconds() const { return rt::to_double(now()); }

private:
    rt::Immortal module_, time_;
};

// obj.<name> += amount, by the values' own addition.
inline void add_to(nb::handle obj, const rt::Immortal &name, nb::handle amount) {
    rt::setattr(obj, name, rt::add(rt::getattr(obj, name), amount));
}

// total / count when count > 0, else `otherwise`.
inline nb::object ratio_or(nb::handle total, nb::handle count, nb::handle otherwise) {
    if (!rt::compare(count, nb::int_(0), Py_GT)) return nb::borrow(otherwise);
    return rt::div(total, count);
}

// mapping[key], or an invalid object when the mapping raises KeyError.
inline nb::object item_or_absent(nb::handle mapping, nb::handle key) {
    PyObject *v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// del mapping[key]; a key already gone is no error.
inline void discard(nb::handle mapping, nb::handle key) {
    if (PyObject_DelItem(mapping.ptr(), key.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
}

} // namespace lumora::ml
