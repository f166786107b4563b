// Small checked wrappers of the interpreter's object protocol, shared by the
// modules so each call site stays one line and every error becomes a
// nb::python_error.
#pragma once
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/interop.hpp>

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>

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
    const size_t nkw = kwnames ? (size_t) PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw > n - 1) raise_runtime_error("call_method: more keyword names than values");
    return steal_or_throw(PyObject_VectorcallMethod(name.ptr(), v, n - nkw, kwnames));
}

// ------------------------------------------------------------------ numbers
inline nb::object py_float(double x) { return steal_or_throw(PyFloat_FromDouble(x)); }
inline nb::object py_int(long long v) { return steal_or_throw(PyLong_FromLongLong(v)); }
inline nb::object py_bool(bool b) { return nb::borrow(b ? Py_True : Py_False); }
// An exact int as a C++ integer (OverflowError beyond 64 bits, TypeError for non-ints).
inline long long as_ll(nb::handle o) {
    long long r = PyLong_AsLongLong(o.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}
// Seconds since the epoch, as time.time() gives them.
inline double unix_time() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ------------------------------------------------------------------ arithmetic (Python semantics)
inline nb::object add(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }
inline nb::object sub(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline nb::object mul(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline nb::object div(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline nb::object floordiv(nb::handle a, nb::handle b) {
    return steal_or_throw(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
inline nb::object power(nb::handle a, nb::handle b) {
    return steal_or_throw(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}
inline nb::object neg(nb::handle a) { return steal_or_throw(PyNumber_Negative(a.ptr())); }
// a op b for a rich comparison op (Py_LT, ...), by the operands' own methods.
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    check(r >= 0);
    return r == 1;
}
inline bool less(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }

// ------------------------------------------------------------------ items
inline nb::object item(nb::handle o, nb::handle key) { return steal_or_throw(PyObject_GetItem(o.ptr(), key.ptr())); }
inline nb::object item(nb::handle o, const Immortal &key) { return item(o, key.get()); }
inline nb::object item(nb::handle o, const char *key) { return item(o, nb::str(key)); }
inline void set_item(nb::handle o, nb::handle key, nb::handle v) {
    check(PyObject_SetItem(o.ptr(), key.ptr(), v.ptr()) == 0);
}
inline void set_item(nb::handle o, const Immortal &key, nb::handle v) { set_item(o, key.get(), v); }
inline void set_item(nb::handle o, const char *key, nb::handle v) { set_item(o, nb::str(key), v); }
// d[key] of an exact dict held strongly, or an invalid object when absent
// (errors from the key's __hash__/__eq__ propagate).
inline nb::object dict_get(nb::handle d, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::object();
}
inline nb::object dict_get(nb::handle d, const Immortal &key) { return dict_get(d, key.get()); }
inline nb::object dict_get(nb::handle d, const char *key) { return dict_get(d, nb::str(key)); }
// A list copy of any sequence or iterable: walk it while callers may change the original.
inline nb::object snapshot(nb::handle seq) { return steal_or_throw(PySequence_List(seq.ptr())); }

// ------------------------------------------------------------------ module globals
// A module's globals read when used, as Python code reads them, so a name that a
// caller or test rebinds on the module is the one that is used.
class Globals {
public:
    void bind(nb::handle module) { dict_.set(nb::handle(PyModule_GetDict(module.ptr()))); }
    nb::object operator()(const char *name) const { return module_global(dict_.get(), name); }
    nb::handle dict() const { return dict_.get(); }

private:
    Immortal dict_;
};

// ------------------------------------------------------------------ errors during clean-up
// The exception being raised, taken off the indicator and put back later, so that
// clean-up code that calls into Python can run while an error is pending.
class PendingError {
public:
    PendingError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &exc_, &tb_);
        if (type_) {
            PyErr_NormalizeException(&type_, &exc_, &tb_);
            if (tb_ && exc_) PyException_SetTraceback(exc_, tb_);
        }
#endif
    }
    ~PendingError() { restore(); }
    // The exception instance (null when none was pending).
    PyObject *value() const noexcept { return exc_; }
    // Takes the exception away: it is not restored.
    nb::object take() noexcept {
#if PY_VERSION_HEX < 0x030C0000
        Py_CLEAR(type_);
        Py_CLEAR(tb_);
#endif
        return nb::steal(std::exchange(exc_, nullptr));
    }
    // Restores `replacement` (an exception instance) in place of the pending one.
    void replace(nb::object replacement) noexcept {
        nb::object old = take();
        (void) old;
        PyObject *exc = replacement.release().ptr();
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc);
#else
        PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
    }
    void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        if (exc_) PyErr_SetRaisedException(std::exchange(exc_, nullptr));
#else
        if (type_)
            PyErr_Restore(std::exchange(type_, nullptr), std::exchange(exc_, nullptr), std::exchange(tb_, nullptr));
#endif
    }
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;

private:
    PyObject *exc_ = nullptr;
#if PY_VERSION_HEX < 0x030C0000
    PyObject *type_ = nullptr, *tb_ = nullptr;
#endif
};

// Runs `cleanup` (a release, a close, a stop) without losing the exception in
// flight: its own failure is reported as unraisable on `context` when given and
// dropped otherwise; the original error stays the one raised. Safe in destructors.
template <class F> void keep_error(F &&cleanup, nb::handle context = nb::handle()) noexcept {
    PendingError pending;
    try {
        cleanup();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (...) {}
    if (PyErr_Occurred()) {
        if (context) PyErr_WriteUnraisable(context.ptr());
        else PyErr_Clear();
    }
}

} // namespace lumora::rt
