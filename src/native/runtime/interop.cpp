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
    const char *method = level >= ERROR ? (level >= CRITICAL ? "critical" : "error")
                         : level >= WARNING ? "warning"
                         : level >= INFO    ? "info"
                                            : "debug";
    logger().attr(method)(nb::str(msg.c_str(), msg.size()));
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

std::string str(nb::handle o) {
    nb::object s = steal_or_throw(PyObject_Str(o.ptr()));
    Py_ssize_t n;
    const char *c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!c) throw nb::python_error();
    return std::string(c, (size_t) n);
}

std::string repr(nb::handle o) {
    nb::object s = steal_or_throw(PyObject_Repr(o.ptr()));
    Py_ssize_t n;
    const char *c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!c) throw nb::python_error();
    return std::string(c, (size_t) n);
}

static LazyModule np_mod("numpy");
static LazyModule np_random_mod("numpy.random");
nb::handle numpy() { return np_mod.get(); }
nb::handle numpy_random() { return np_random_mod.get(); }

} // namespace lumora::rt
