#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/interop.hpp>

#include <cstdio>

namespace lumora::rt {

nb::object import(const char *name) { return steal_or_throw(PyImport_ImportModule(name)); }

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
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

nb::object module_global(nb::handle module_dict, const char *name) {
    PyObject *v = PyDict_GetItemString(module_dict.ptr(), name); // borrowed
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}

nb::handle LazyModule::get() {
    if (!mod_) mod_ = import(name_).release().ptr();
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

void Logger::log(int level, const std::string &msg) {
    const char *method = level >= ERROR     ? (level >= CRITICAL ? "critical" : "error")
                         : level >= WARNING ? "warning"
                         : level >= INFO    ? "info"
                                            : "debug";
    logger().attr(method)(text(msg));
}

std::string repr_float(double x) {
    char *s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw nb::python_error();
    std::string r(s);
    PyMem_Free(s);
    return r;
}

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

nb::str text(std::string_view s) {
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t) s.size(), "surrogatepass");
    if (!o) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
        PyErr_Clear();
        o = PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t) s.size(), "replace");
    }
    return nb::steal<nb::str>(check(o));
}

static LazyModule np_mod("numpy");
static LazyModule np_random_mod("numpy.random");
nb::handle numpy() { return np_mod.get(); }
nb::handle numpy_random() { return np_random_mod.get(); }

} // namespace lumora::rt
