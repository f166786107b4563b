/*
 * Helpers between C++ and the Python C API: imports with different ways of failing, one-time
 * warnings, logging, and text and number conversion. A failed Python call generally surfaces as a
 * thrown nb::python_error, while the optional imports return an empty object instead. LazyModule
 * and Logger look up their Python object on first use and keep it, so later calls skip the lookup.
 * str, repr and text share one treatment of lone surrogates, so strings survive the trip in both
 * directions.
 */
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/interop.hpp>

#include <cstdio>

namespace lumora::rt {

nb::object import(const char *name) { return steal_or_throw(PyImport_ImportModule(name)); }

// Swallows whatever the import raises, not just ImportError; use probe_import where a module that
// breaks while loading should be noticed.
nb::object try_import(const char *name) {
    PyObject *m = PyImport_ImportModule(name);
    if (!m) {
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(m);
}

nb::object probe_import(const char *name) {
    PyObject *m = PyImport_ImportModule(name);
    if (m) return nb::steal(m);
    // Only ImportError and its subclasses count as absence. A ValueError raised by the module's
    // own code, say, is passed on.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// Looks in the given dict alone, without falling back to builtins as a Python name lookup would.
// The result holds its own reference, so it outlives a rebinding of the name.
nb::object module_global(nb::handle module_dict, const char *name) {
    PyObject *v = PyDict_GetItemString(module_dict.ptr(), name); // borrowed
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}

nb::object import_dependency(const char *name, const char *user) {
    PyObject *m = PyImport_ImportModule(name);
    if (m) return nb::steal(m);
    // Narrower than ImportError: a package that is found but fails to import one of its names
    // keeps its own error.
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw nb::python_error();
    nb::python_error missing;
    nb::object replacement = import("lumora").attr("_missing_dependency")(missing.value(), user);
    // Getting the same exception back means there is nothing to add, and chaining it would make it
    // its own cause.
    if (replacement.is(missing.value())) throw missing;
    // As `raise replacement from missing`.
    PyException_SetCause(replacement.ptr(), missing.value().inc_ref().ptr());
    raise_object(replacement);
}

std::string install_hint(const char *name) { return str(import("lumora").attr("_install_hint")(name)); }

bool package_found(const char *name) {
    // A module already in sys.modules is what an import would return, whatever it is:
    // test suites put stand-ins there (a MagicMock, a ModuleType without __spec__),
    // which find_spec refuses with ValueError. None there blocks the import.
    nb::object key = steal_or_throw(PyUnicode_FromString(name));
    PyObject *present = PyObject_GetItem(PyImport_GetModuleDict(), key.ptr());
    if (present) {
        bool blocked = present == Py_None;
        Py_DECREF(present);
        return !blocked;
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    try {
        return !import("importlib.util").attr("find_spec")(name).is_none();
    } catch (nb::python_error &e) {
        // A finder that fails says nothing about the package: the import itself decides later.
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
}

// The warning's stack level of the innermost frame outside the import machinery and
// lumora's package namespaces: the user's import line when a module warns as it loads.
static int caller_stacklevel() {
    auto machinery = [](const std::string &f) {
        auto ends = [&](std::string_view tail) {
            if (f.size() < tail.size()) return false;
            for (size_t i = 0; i < tail.size(); ++i) {
                char c = f[f.size() - tail.size() + i], t = tail[i];
                // A slash in the tail also matches a backslash, so Windows paths are recognised.
                if (c != t && !(t == '/' && c == '\\')) return false;
            }
            return true;
        };
        return f.rfind("<frozen importlib", 0) == 0 || ends("/importlib/__init__.py") || ends("/lumora/__init__.py");
    };
    int level = 1;
    nb::object frame = nb::borrow((PyObject *) PyEval_GetFrame());
    while (frame.is_valid() && !frame.is_none()) {
        nb::object code = steal_or_throw((PyObject *) PyFrame_GetCode((PyFrameObject *) frame.ptr()));
        if (!machinery(str(code.attr("co_filename")))) break;
        ++level;
        frame = nb::steal((PyObject *) PyFrame_GetBack((PyFrameObject *) frame.ptr()));
    }
    return frame.is_valid() ? level : 1;
}

void warn_missing_once(bool &warned, const char *name, const std::string &message) {
    if (warned) return;
    // Set before anything can throw, so a warning that a filter turns into an exception is raised
    // once and not on each later call.
    warned = true;
    std::string msg = message + " Install with: " + install_hint(name);
    if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), caller_stacklevel()) < 0) throw nb::python_error();
}

// The cache is filled only by a successful import, so a failed one is tried again on the next
// call. Callers get a borrowed handle.
nb::handle LazyModule::get() {
    if (!mod_) mod_ = (user_ ? import_dependency(name_, user_) : import(name_)).release().ptr();
    return mod_;
}

nb::handle Logger::logger() {
    if (!logger_) logger_ = import("logging").attr("getLogger")(name_).release().ptr();
    return logger_;
}

bool Logger::enabled(int level) {
    nb::object r = logger().attr("isEnabledFor")(level);
    return PyObject_IsTrue(r.ptr()) == 1;
}

// Rounds the level down to a named method: one between WARNING and ERROR is logged as a warning.
// The message goes in without arguments, so logging leaves any percent signs in it alone.
void Logger::log(int level, const std::string &msg) {
    const char *method = level >= ERROR     ? (level >= CRITICAL ? "critical" : "error")
                         : level >= WARNING ? "warning"
                         : level >= INFO    ? "info"
                                            : "debug";
    logger().attr(method)(text(msg));
}

// The shortest text that reads back as the same double, as Python's repr gives: 0.1 stays "0.1",
// and 1 becomes "1.0".
std::string repr_float(double x) {
    char *s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw nb::python_error();
    std::string r(s);
    PyMem_Free(s);
    return r;
}

// Keeps trailing zeros: 2.5 with two digits gives "2.50".
std::string fixed(double x, int digits) {
    char *s = PyOS_double_to_string(x, 'f', digits, 0, nullptr);
    if (!s) throw nb::python_error();
    std::string r(s);
    PyMem_Free(s);
    return r;
}

// UTF-8 of a str; lone surrogates are kept rather than refused, so that a
// message quoting user text can always be built.
static std::string utf8_lossless(PyObject *s) {
    Py_ssize_t n;
    const char *c = PyUnicode_AsUTF8AndSize(s, &n);
    // The buffer belongs to the str object, so it is copied; passing the size keeps embedded null
    // characters.
    if (c) return std::string(c, (size_t) n);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object b = steal_or_throw(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), (size_t) PyBytes_GET_SIZE(b.ptr()));
}

std::string str(nb::handle o) {
    nb::object s = steal_or_throw(PyObject_Str(o.ptr()));
    return utf8_lossless(s.ptr());
}

std::string repr(nb::handle o) {
    nb::object s = steal_or_throw(PyObject_Repr(o.ptr()));
    return utf8_lossless(s.ptr());
}

// Reverses str and repr, restoring the surrogates they let through. Bytes that are still not valid
// UTF-8 become U+FFFD instead of raising.
nb::str text(std::string_view s) {
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t) s.size(), "surrogatepass");
    if (!o) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
        PyErr_Clear();
        o = PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t) s.size(), "replace");
    }
    return nb::steal<nb::str>(check(o));
}

// numpy is imported by the first call to an accessor below, not when this library loads.
static LazyModule np_mod("numpy");
static LazyModule np_random_mod("numpy.random");
nb::handle numpy() { return np_mod.get(); }
nb::handle numpy_random() { return np_random_mod.get(); }

} // namespace lumora::rt
