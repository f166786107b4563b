/*
 * Turns a tree of Python values into indented JSON text. json_dumps starts the Encoder at level 0;
 * value picks a writer by type, and the container writers call value again one level deeper, all
 * appending to one buffer. Non-ASCII characters are escaped on the way, so the finished buffer can
 * be decoded as plain ASCII. A failure leaves as an exception, and the half-written text is
 * dropped with the Encoder.
 */
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/json.hpp>
#include <lumora/runtime/safety.hpp>

#include <string>
#include <vector>

namespace lumora::rt {

namespace {

struct Encoder {
    std::string out;
    int indent;
    std::vector<PyObject *> stack; // containers being written, for the circularity check

    // With indent 2, level 3 gives a line break and 6 spaces. The product is cast to an unsigned
    // size, so indent must not be negative; 0 still breaks the lines.
    void newline(int level) {
        out.push_back('\n');
        out.append((size_t) (indent * level), ' ');
    }

    void string(PyObject *s) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        int kind = PyUnicode_KIND(s);
        const void *data = PyUnicode_DATA(s);
        out.push_back('"');
        char buf[16];
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            switch (c) {
                case '"': out += "\\\""; continue;
                case '\\': out += "\\\\"; continue;
                case '\n': out += "\\n"; continue;
                case '\r': out += "\\r"; continue;
                case '\t': out += "\\t"; continue;
                case '\b': out += "\\b"; continue;
                case '\f': out += "\\f"; continue;
                default: break;
            }
            // DEL and the control characters not handled above take the four-digit escape, and so
            // does a lone surrogate, which is written out instead of failing.
            if (c >= ' ' && c <= '~') {
                out.push_back((char) c);
            } else if (c >= 0x10000) {
                Py_UCS4 v = c - 0x10000;
                snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xd800 | ((v >> 10) & 0x3ff), 0xdc00 | (v & 0x3ff));
                out += buf;
            } else {
                snprintf(buf, sizeof buf, "\\u%04x", (unsigned) c);
                out += buf;
            }
        }
        out.push_back('"');
    }

    // The callers pass the base type's repr, so a subclass of int or float with its own __repr__
    // still comes out as a number.
    void text_of(PyObject *o, reprfunc repr) {
        nb::object s = steal_or_throw(repr(o));
        Py_ssize_t n;
        const char *c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
        if (!c) throw nb::python_error();
        out.append(c, (size_t) n);
    }

    void floating(PyObject *o) {
        double d = PyFloat_AS_DOUBLE(o);
        // NaN is the one float unequal to itself. These three need their own spelling because repr
        // would give nan, inf and -inf.
        if (d != d) out += "NaN";
        else if (d == Py_HUGE_VAL) out += "Infinity";
        else if (d == -Py_HUGE_VAL) out += "-Infinity";
        else text_of(o, PyFloat_Type.tp_repr);
    }

    // Compares by identity with the containers still open: a list may appear twice side by side,
    // but not inside itself. The caller pops the entry once its closing bracket is written.
    void enter(PyObject *o) {
        for (PyObject *p : stack)
            if (p == o) raise(PyExc_ValueError, "Circular reference detected");
        stack.push_back(o);
    }

    void value(PyObject *o, int level) {
        if (PyUnicode_Check(o)) return string(o);
        if (o == Py_None) {
            out += "null";
            return;
        }
        // bool is a subclass of int, so both constants must be matched before PyLong_Check, or
        // int's repr would write True as 1.
        if (o == Py_True) {
            out += "true";
            return;
        }
        if (o == Py_False) {
            out += "false";
            return;
        }
        if (PyLong_Check(o)) return text_of(o, PyLong_Type.tp_repr);
        if (PyFloat_Check(o)) return floating(o);
        if (PyList_Check(o) || PyTuple_Check(o)) return array(o, level);
        if (PyDict_Check(o)) return object(o, level);
        PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", short_type_name(Py_TYPE(o)));
        throw nb::python_error();
    }

    void array(PyObject *o, int level) {
        RecursionGuard guard(" while encoding a JSON object");
        nb::object seq = steal_or_throw(PySequence_Fast(o, "expected a sequence"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        if (n == 0) {
            out += "[]";
            return;
        }
        enter(o);
        out.push_back('[');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out.push_back(',');
            newline(level + 1);
            value(PySequence_Fast_GET_ITEM(seq.ptr(), i), level + 1);
        }
        newline(level);
        out.push_back(']');
        stack.pop_back();
    }

    // JSON keys are strings, so the other scalars are written between quotes: the key 1.5 becomes
    // "1.5" and None becomes "null".
    void key(PyObject *k) {
        if (PyUnicode_Check(k)) return string(k);
        out.push_back('"');
        if (PyFloat_Check(k)) floating(k);
        else if (k == Py_True) out += "true";
        else if (k == Py_False) out += "false";
        else if (k == Py_None) out += "null";
        else if (PyLong_Check(k)) text_of(k, PyLong_Type.tp_repr);
        else {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %s",
                         short_type_name(Py_TYPE(k)));
            throw nb::python_error();
        }
        out.push_back('"');
    }

    void object(PyObject *o, int level) {
        RecursionGuard guard(" while encoding a JSON object");
        if (PyDict_GET_SIZE(o) == 0) {
            out += "{}";
            return;
        }
        enter(o);
        out.push_back('{');
        // Items are taken as a list first, as the interpreter's encoder does, so
        // a dict changed by a key's repr cannot be walked while it changes.
        nb::object items = steal_or_throw(PyDict_Items(o));
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *kv = PyList_GET_ITEM(items.ptr(), i);
            if (i) out.push_back(',');
            newline(level + 1);
            key(PyTuple_GET_ITEM(kv, 0));
            out += ": ";
            value(PyTuple_GET_ITEM(kv, 1), level + 1);
        }
        newline(level);
        out.push_back('}');
        stack.pop_back();
    }
};

} // namespace

nb::str json_dumps(nb::handle obj, int indent) {
    Encoder e{{}, indent, {}};
    e.value(obj.ptr(), 0);
    return nb::steal<nb::str>(
        steal_or_throw(PyUnicode_DecodeASCII(e.out.data(), (Py_ssize_t) e.out.size(), nullptr)).release());
}

} // namespace lumora::rt
