// Safe forms for native code walking caller data: owned snapshots of dicts and
// sequences (no borrowed reference survives a call into Python), recursion
// bounded by the interpreter's limit, signal checks in long loops, and sizes
// checked before memory is taken.
#pragma once
#include <lumora/runtime/errors.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumora::rt {

// The (key, value) pairs of a dict, each held strongly: callers may run any
// Python code (comparisons, __hash__, __setitem__) while walking them.
// Any mapping works; for exact dicts no Python code runs while snapshotting.
std::vector<std::pair<nb::object, nb::object>> dict_items(nb::handle mapping);
// The items of a list or tuple (or any iterable), each held strongly.
std::vector<nb::object> seq_items(nb::handle sequence);

// Enters one level of recursion over caller data; RecursionError (as
// copy.deepcopy and json.dumps raise) past the interpreter's limit.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// Releases the GIL for a wait that may outlast the interpreter (a daemon thread
// blocked on a file lock). Taking the GIL back during shutdown ends such a thread
// with pthread_exit, which aborts the process when it starts in a destructor (as in
// nb::gil_scoped_release): a thread other than the main one whose wait ends then
// sleeps until the process is gone instead, as Python 3.14 does itself.
class ReleasedGil {
public:
    ReleasedGil() : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() {
        if (shutting_down() && !_PyOS_IsMainThread())
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        PyEval_RestoreThread(state_);
    }
    ReleasedGil(const ReleasedGil &) = delete;
    ReleasedGil &operator=(const ReleasedGil &) = delete;

private:
    static bool shutting_down() {
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsFinalizing() != 0;
#else
        return _Py_IsFinalizing() != 0;
#endif
    }
    PyThreadState *state_;
};

// Runs pending signal handlers (Ctrl-C); throws their exception. GIL held.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}
// Every `every` iterations (a power of two) of a long loop.
inline void check_signals_every(size_t i, size_t every = 4096) {
    if ((i & (every - 1)) == every - 1) check_signals();
}

// An int-like value (int or anything with __index__) as a C++ integer; TypeError
// "<what> must be an integer, not <type>", OverflowError "<what> is too large"
// (or too small) beyond 64 bits.
long long as_int(nb::handle value, const std::string &what);
// A real number (int, float or anything with __float__); TypeError naming `what` otherwise.
double as_float(nb::handle value, const std::string &what);
// A str as UTF-8; TypeError naming `what` for other types, ValueError for text that
// cannot be encoded (lone surrogates).
std::string as_text(nb::handle value, const std::string &what);

// Total physical memory of the machine in bytes (0 when unknown).
std::uint64_t physical_memory();
// MemoryError "<what> needs <bytes> bytes, more than the <limit> bytes ...".
[[noreturn]] void raise_memory(const std::string &what, double bytes, double limit);
// Raises MemoryError before allocating when `bytes` exceeds the machine's memory.
void check_memory(const std::string &what, double bytes);

} // namespace lumora::rt
