// Safe forms for native code walking caller data: owned snapshots of dicts and
// sequences (no borrowed reference survives a call into Python), recursion
// bounded by the interpreter's limit, signal checks in long loops, and sizes
// checked before memory is taken.
#pragma once
#include <lumora/runtime/errors.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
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
// blocked on a file lock or an fsync). Taking the GIL back during finalization ends
// such a thread with pthread_exit, which aborts the process when it starts in a
// destructor (as in nb::gil_scoped_release). Each module registers an atexit callback
// (exit_guard) that marks the interpreter as exiting; a thread other than the one that
// exits whose wait ends after that sleeps until the process is gone instead, as Python
// 3.14 does itself. A thread already taking the GIL back when the mark is set is waited
// for by the callback, so no window is left between the check and the take-back.
class ReleasedGil {
public:
    ReleasedGil() : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() { take_back(state_); }
    ReleasedGil(const ReleasedGil &) = delete;
    ReleasedGil &operator=(const ReleasedGil &) = delete;

private:
    static void take_back(PyThreadState *state) noexcept;
    PyThreadState *state_;
};

// True once the interpreter has begun to exit (this module's atexit callback ran).
// A thread that may outlive the interpreter calls no Python code after that.
bool interpreter_exiting() noexcept;
// Registers this module's atexit callback (and its reset in a forked child). GIL held;
// called once per module at initialisation, before the module's own atexit callbacks,
// so that those run first.
void install_exit_guard();

// The short name of a type, as in the interpreter's own messages ("int", "MyClass").
inline const char *short_type_name(PyTypeObject *type) {
    const char *name = type->tp_name, *dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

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
// MemoryError "<what> needs <bytes> bytes, more than <limit_name> of <limit> bytes".
[[noreturn]] void raise_memory(const std::string &what, double bytes, double limit,
                               const char *limit_name = "the machine's total memory");
// Raises MemoryError before allocating when `bytes` exceeds the machine's total memory.
void check_memory(const std::string &what, double bytes);

} // namespace lumora::rt
