/*
 * Keeps native code within the interpreter's rules: threads that return after exit has begun,
 * recursion depth, argument conversion and memory limits. Exit handling rests on three atomics
 * shared by the atexit callback, the fork callback and ReleasedGil::take_back; install_exit_guard
 * has to run first for the callbacks to exist. The conversion helpers take a label for the value,
 * so that their own errors can name it, and report failure by throwing.
 */
#include <lumora/runtime/safety.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <lumora/engine/memory.hpp>

namespace lumora::rt {

namespace {
// The exit mark and the threads between reading it and holding the GIL again. Each
// module has its own copy (the runtime is linked into every module) and its own callback.
std::atomic<bool> exiting{false};
std::atomic<int> taking_back{0};
std::atomic<unsigned long> exiting_thread{0};

// Runs as an atexit callback, with the GIL held. The thread's identity is stored before the mark,
// so a thread that sees the mark also sees whose exit it is.
PyObject *mark_exiting(PyObject *, PyObject *) {
    exiting_thread.store(PyThread_get_thread_ident());
    exiting.store(true);
    if (taking_back.load() > 0) {
        // They wait for the GIL: let them have it, a bounded time (a thread that died
        // in a fork's parent would otherwise be waited for for ever).
        PyThreadState *state = PyEval_SaveThread();
        // At most 2000 sleeps of 1 ms, so roughly two seconds or a little more.
        for (int i = 0; i < 2000 && taking_back.load() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PyEval_RestoreThread(state);
    }
    Py_RETURN_NONE;
}

// exiting_thread can keep its old value, because it is read only when exiting is true.
PyObject *reset_in_child(PyObject *, PyObject *) {
    // The child has one thread: none of the parent's is taking the GIL back here.
    taking_back.store(0);
    exiting.store(false);
    Py_RETURN_NONE;
}

// A function object keeps a pointer to its definition, so both definitions need static storage.
PyMethodDef mark_exiting_def = {"_lumora_mark_exiting", mark_exiting, METH_NOARGS, nullptr};
PyMethodDef reset_in_child_def = {"_lumora_reset_exit_mark", reset_in_child, METH_NOARGS, nullptr};
} // namespace

void ReleasedGil::take_back(PyThreadState *state) noexcept {
    // Announce first, then read the mark; mark_exiting does the reverse, setting the mark and then
    // reading the count. Whichever way the two interleave, either this thread sees the mark or the
    // exiting thread sees the count and waits.
    taking_back.fetch_add(1);
    if (exiting.load() && PyThread_get_thread_ident() != exiting_thread.load()) {
        // The count is given back before parking, or the exiting thread would wait its full time
        // for a thread that never takes the GIL. Parking for good keeps this thread from touching
        // an interpreter that is being torn down.
        taking_back.fetch_sub(1);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    PyEval_RestoreThread(state);
    taking_back.fetch_sub(1);
}

bool interpreter_exiting() noexcept { return exiting.load(); }

void install_exit_guard() {
    static bool installed = false;
    if (installed) return;
    nb::object mark = steal_or_throw(PyCFunction_New(&mark_exiting_def, nullptr));
    nb::object atexit = steal_or_throw(PyImport_ImportModule("atexit"));
    nb::object registered = steal_or_throw(PyObject_CallMethod(atexit.ptr(), "register", "O", mark.ptr()));
    nb::object os = steal_or_throw(PyImport_ImportModule("os"));
    // Platforms without fork lack this function and need no reset.
    if (PyObject_HasAttrString(os.ptr(), "register_at_fork")) {
        nb::object reset = steal_or_throw(PyCFunction_New(&reset_in_child_def, nullptr));
        nb::object fn = steal_or_throw(PyObject_GetAttrString(os.ptr(), "register_at_fork"));
        nb::object kwargs = steal_or_throw(PyDict_New());
        // register_at_fork takes its callbacks by keyword only, hence the empty tuple and the dict
        // in the call below.
        if (PyDict_SetItemString(kwargs.ptr(), "after_in_child", reset.ptr()) != 0) throw nb::python_error();
        nb::object args = steal_or_throw(PyTuple_New(0));
        nb::object done = steal_or_throw(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
    }
    // Set last, so that a failed step above leaves the flag clear and the next call tries again.
    installed = true;
}

// Returns owned references, so the caller may run Python code or change the mapping while it walks
// the result. A dict subclass takes the direct path too, which means an items() it overrides is
// not called.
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
        // A mapping's own items() can yield anything, and the unchecked tuple macros below need
        // exactly two entries.
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
            raise_type_error("mapping items must be (key, value) pairs");
        out.emplace_back(nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1)));
    }
    return out;
}

// A list or tuple is read in place and any other iterable is first collected into a list. The
// copied references keep the elements alive even if the source changes later.
std::vector<nb::object> seq_items(nb::handle sequence) {
    nb::object fast = steal_or_throw(PySequence_Fast(sequence.ptr(), "expected a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    std::vector<nb::object> out;
    out.reserve((size_t) n);
    PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(nb::borrow(items[i]));
    return out;
}

// From 3.12 on, Py_EnterRecursiveCall bounds C calls by a fixed count (10,000 in 3.13), not by
// the recursion limit, and that many levels of native recursion overflow a thread's stack
// before the count is reached: native levels are also counted here, against the limit.
namespace {
thread_local int native_depth = 0;
}
RecursionGuard::RecursionGuard(const char *where) {
    // With a limit of 1000, a guard is refused when 1000 are already alive on this thread.
    if (native_depth >= Py_GetRecursionLimit()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        throw nb::python_error();
    }
    if (Py_EnterRecursiveCall(where) != 0) throw nb::python_error();
    // Counted last: the destructor does not run when a constructor throws, so a refused guard must
    // leave the count untouched.
    ++native_depth;
}
RecursionGuard::~RecursionGuard() {
    --native_depth;
    Py_LeaveRecursiveCall();
}

// Accepts int and objects with __index__, so True gives 1, while floats are refused even when
// whole. The result must fit in 64 signed bits: 2**63 is reported as too large.
long long as_int(nb::handle value, const std::string &what) {
    PyObject *o = value.ptr();
    if (!PyLong_Check(o) && (PyFloat_Check(o) || !Py_TYPE(o)->tp_as_number || !Py_TYPE(o)->tp_as_number->nb_index))
        raise_type_error(what + " must be an integer, not " + short_type_name(Py_TYPE(o)));
    nb::object idx = steal_or_throw(PyNumber_Index(o));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    // -1 is also a valid result, so only a pending Python error marks a failure. An overflow
    // returns -1 with no error set and is caught by the next line.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) raise(PyExc_OverflowError, what + (overflow > 0 ? " is too large" : " is too small"));
    return v;
}

// NaN and the infinities pass through unchanged; a caller that needs a finite number must check
// for it. An int such as 10**400 has no double and raises OverflowError.
double as_float(nb::handle value, const std::string &what) {
    PyObject *o = value.ptr();
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (!PyLong_Check(o) &&
        !(Py_TYPE(o)->tp_as_number && (Py_TYPE(o)->tp_as_number->nb_float || Py_TYPE(o)->tp_as_number->nb_index)))
        raise_type_error(what + " must be a real number, not " + short_type_name(Py_TYPE(o)));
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

// Copies by length, so embedded null characters survive. A str holding a lone surrogate has no
// UTF-8 form and ends in the ValueError.
std::string as_text(nb::handle value, const std::string &what) {
    if (!PyUnicode_Check(value.ptr()))
        raise_type_error(what + " must be a str, not " + short_type_name(Py_TYPE(value.ptr())));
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
// Sizes below 1e15 are printed in full and larger ones in three digits: 2**60 reads 1.15e+18.
// Using double lets a size exceed 64 bits without wrapping.
std::string bytes_text(double b) {
    char buf[64];
    if (b < 1e15) std::snprintf(buf, sizeof buf, "%.0f", b);
    else std::snprintf(buf, sizeof buf, "%.3g", b);
    return buf;
}
} // namespace

void raise_memory(const std::string &what, double bytes, double limit, const char *limit_name) {
    raise(PyExc_MemoryError, what + " needs " + bytes_text(bytes) + " bytes, more than " + limit_name + " of " +
                                 bytes_text(limit) + " bytes");
}

void check_memory(const std::string &what, double bytes) {
    const double limit = (double) physical_memory();
    // A limit of 0 turns the check off, and a request exactly equal to the limit passes.
    if (limit > 0 && bytes > limit) raise_memory(what, bytes, limit);
}

} // namespace lumora::rt
