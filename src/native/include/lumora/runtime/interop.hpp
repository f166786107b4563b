// Imports, logging, numbers in text, numpy and module-level helpers.
#pragma once
#include <nanobind/nanobind.h>
#include <string>
#include <string_view>

namespace lumora::rt {
namespace nb = nanobind;

// Imports through the interpreter's machinery, so sys.modules is honoured.
nb::object import(const char *name);
// Tries an import; an ImportError (or any Exception during import) gives an
// invalid object instead.
nb::object try_import(const char *name);
// An optional SDK: only ImportError counts as absent (invalid object); any other
// failure while importing it propagates.
nb::object probe_import(const char *name);
// A module global read at call time (tests and callers may rebind it); a missing
// name raises NameError as Python code would.
nb::object module_global(nb::handle module_dict, const char *name);

// A package an area needs but lumora does not install: when it is missing, the
// ModuleNotFoundError names `user` and the pip command that installs it, as the
// package namespaces' lazy imports do (lumora._missing_dependency).
nb::object import_dependency(const char *name, const char *user);
// The pip command that installs such a package (by import name), for messages.
std::string install_hint(const char *name);
// Whether an import of a package would find it, without importing it: an entry in
// sys.modules (anything but None) counts as found. Never raises an ordinary exception.
bool package_found(const char *name);
// For an area that carries on without its package: one UserWarning per process
// (`warned` is that process-wide flag), `message` followed by the pip command.
void warn_missing_once(bool &warned, const char *name, const std::string &message);

// An import done once, on first use (for optional or heavy packages). With a
// `user`, a missing package is reported as import_dependency reports it.
class LazyModule {
public:
    explicit LazyModule(const char *name, const char *user = nullptr) : name_(name), user_(user) {}
    nb::handle get();
    nb::object attr(const char *a) { return get().attr(a); }

private:
    const char *name_;
    const char *user_;
    PyObject *mod_ = nullptr; // kept for the process lifetime
};

// One logger per module: logging.getLogger(name), fetched lazily.
class Logger {
public:
    enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };
    explicit Logger(const char *name) : name_(name) {}
    bool enabled(int level);
    void log(int level, const std::string &msg);
    void debug(const std::string &m) { log(DEBUG, m); }
    void info(const std::string &m) { log(INFO, m); }
    void warning(const std::string &m) { log(WARNING, m); }
    void error(const std::string &m) { log(ERROR, m); }
    nb::handle logger();

private:
    const char *name_;
    PyObject *logger_ = nullptr;
};

// Python's own text forms of numbers and objects. str() and repr() keep lone
// surrogates (UTF-8 with "surrogatepass"), as Python's own str() would; text()
// turns such bytes back into the same str.
std::string repr_float(double x);        // repr(float): shortest round-trip
std::string fixed(double x, int digits); // format(x, ".Nf")
std::string str(nb::handle o);           // str(o)
std::string repr(nb::handle o);          // repr(o)
// A str from C++ text that never fails on its bytes: what str() above produced
// comes back unchanged, and any other invalid byte reads as U+FFFD.
nb::str text(std::string_view s);

// numpy, imported on first use.
nb::handle numpy();
// numpy's global generator (numpy.random), so np.random.seed reproduces draws.
nb::handle numpy_random();

// A constant object kept for the process lifetime (no destructor runs at exit,
// when the interpreter may already be gone).
class Immortal {
public:
    Immortal() = default;
    void set(nb::handle h) { p_ = Py_NewRef(h.ptr()); }
    nb::handle get() const { return p_; }
    PyObject *ptr() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject *p_ = nullptr;
};

} // namespace lumora::rt
