// The batch builder: rows (dictionaries) to Arrow arrays, written straight into
// Arrow's buffers, typed as pandas types them.
#include "batch.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lumora::lazyquill {

namespace rt = lumora::rt;
using namespace nb::literals;

namespace {

// What a column of a batch holds, by the exact type of its values.
enum Kinds : unsigned { K_INT = 1, K_FLOAT = 2, K_BOOL = 4, K_STR = 8, K_NONE = 16, K_MISSING = 32 };

struct Column {
    nb::object name, values; // values: a list, one per row, None where the row has no value
    unsigned kinds = 0;
    Py_ssize_t filled = 0;
};

// The Arrow type pandas gives a column of these kinds (an int column with a
// missing value becomes float64, strings its pyarrow-backed large_string), or
// an invalid object for a mix that pandas leaves to its object inference.
nb::object type_of(nb::handle pa, unsigned kinds) {
    // pandas fills a missing key with NaN, a float, where None stays an object.
    if (kinds == (K_NONE | K_MISSING)) return pa.attr("float64")();
    kinds = kinds & K_MISSING ? (kinds & ~K_MISSING) | K_NONE : kinds;
    switch (kinds) {
        case K_INT: return pa.attr("int64")();
        case K_BOOL:
        case K_BOOL | K_NONE: return pa.attr("bool_")();
        case K_STR:
        case K_STR | K_NONE: return pa.attr("large_string")();
        case K_NONE: return pa.attr("null")();
        default: break;
    }
    if ((kinds & ~(K_INT | K_FLOAT | K_NONE)) == 0 && (kinds & (K_INT | K_FLOAT))) return pa.attr("float64")();
    return {};
}

// A buffer of n zero bytes owned by a bytes object, for Arrow to wrap.
struct Bytes {
    nb::object obj;
    unsigned char *p = nullptr;
    explicit Bytes(size_t n) {
        obj = rt::steal_or_throw(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t) n));
        p = (unsigned char *) PyBytes_AS_STRING(obj.ptr());
        std::memset(p, 0, n);
    }
    nb::object arrow(nb::handle pa) const { return pa.attr("py_buffer")(obj); }
};

void set_bit(unsigned char *bits, Py_ssize_t i) { bits[i >> 3] |= (unsigned char) (1u << (i & 7)); }

// The column's values written straight into Arrow's buffers: a null for None,
// and for a NaN as pandas' conversion has it. Invalid when a string has no
// UTF-8 form.
nb::object column_array(nb::handle pa, const Column &col, Py_ssize_t n) {
    nb::object type = type_of(pa, col.kinds);
    if (!type.is_valid()) return {};
    if (col.kinds == K_NONE) return pa.attr("nulls")(n);
    if (col.kinds == (K_NONE | K_MISSING)) return pa.attr("nulls")(n, "type"_a = type);
    PyObject *list = col.values.ptr();
    Bytes valid(((size_t) n + 7) / 8);
    Py_ssize_t nulls = 0;
    nb::list buffers;
    buffers.append(nb::none());
    if (col.kinds & K_STR) {
        size_t total = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = PyList_GET_ITEM(list, i);
            if (v == Py_None) continue;
            Py_ssize_t len = 0;
            if (!PyUnicode_AsUTF8AndSize(v, &len)) {
                PyErr_Clear();
                return {};
            }
            total += (size_t) len;
        }
        Bytes offsets(((size_t) n + 1) * 8), data(total);
        int64_t at = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = PyList_GET_ITEM(list, i);
            if (v == Py_None) {
                ++nulls;
            } else {
                Py_ssize_t len = 0;
                const char *u = PyUnicode_AsUTF8AndSize(v, &len);
                if (!u || (size_t) (at + len) > total) {
                    PyErr_Clear();
                    return {};
                }
                std::memcpy(data.p + at, u, (size_t) len);
                at += len;
                set_bit(valid.p, i);
            }
            std::memcpy(offsets.p + 8 * (i + 1), &at, 8);
        }
        buffers.append(offsets.arrow(pa));
        buffers.append(data.arrow(pa));
    } else if (col.kinds & K_BOOL) {
        Bytes data(((size_t) n + 7) / 8);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = PyList_GET_ITEM(list, i);
            if (v == Py_None) {
                ++nulls;
                continue;
            }
            set_bit(valid.p, i);
            if (v == Py_True) set_bit(data.p, i);
        }
        buffers.append(data.arrow(pa));
    } else {
        const bool ints = col.kinds == K_INT;
        Bytes data((size_t) n * 8);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = PyList_GET_ITEM(list, i);
            if (ints) {
                long long x = PyLong_AsLongLong(v);
                if (x == -1 && PyErr_Occurred()) throw nb::python_error();
                std::memcpy(data.p + 8 * i, &x, 8);
                set_bit(valid.p, i);
                continue;
            }
            double x = 0.0;
            if (v == Py_None) {
                ++nulls;
                continue;
            }
            if (PyFloat_CheckExact(v)) {
                x = PyFloat_AS_DOUBLE(v);
            } else {
                x = PyLong_AsDouble(v);
                if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
            }
            if (std::isnan(x)) {
                ++nulls;
                continue;
            }
            std::memcpy(data.p + 8 * i, &x, 8);
            set_bit(valid.p, i);
        }
        buffers.append(data.arrow(pa));
    }
    if (nulls > 0) buffers[0] = valid.arrow(pa);
    return pa.attr("Array").attr("from_buffers")(type, n, buffers, "null_count"_a = nulls);
}

// The batch as a table built column by column from the row dictionaries, typed
// as pandas types them: building a DataFrame of the rows first cost more than
// encoding and compressing them. Rows that are not all dictionaries of plain
// ints, floats, bools, strings and None keyed by strings, or whose values pyarrow
// refuses, give an invalid object, and go the DataFrame's way.
nb::object typed_table(nb::handle pa, nb::handle rows) {
    if (!PyList_CheckExact(rows.ptr())) return {};
    const nb::object all = rt::steal_or_throw(PySequence_List(rows.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(all.ptr());
    if (n == 0) return {};
    // The columns, in the order their keys first appear. Nothing here runs code
    // of the caller's or allocates what the garbage collector tracks, so the
    // borrowed keys stay valid.
    nb::object index = rt::steal_or_throw(PyDict_New());
    std::vector<Column> cols;
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject *row = PyList_GET_ITEM(all.ptr(), r);
        if (!PyDict_CheckExact(row)) return {};
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(row, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return {};
            if (PyDict_GetItemWithError(index.ptr(), key)) continue;
            if (PyErr_Occurred()) throw nb::python_error();
            nb::object at = nb::int_(cols.size());
            rt::check(PyDict_SetItem(index.ptr(), key, at.ptr()) == 0);
            cols.emplace_back().name = nb::borrow(key);
        }
    }
    if (cols.empty()) return {};
    for (Column &col : cols) {
        col.values = rt::steal_or_throw(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(col.values.ptr(), i, Py_NewRef(Py_None));
    }
    // The values, each typed by its exact built-in type. Creating the lists may
    // have run a finalizer that changed a row: a key not seen above sends the
    // batch the DataFrame's way.
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject *row = PyList_GET_ITEM(all.ptr(), r);
        if (!PyDict_CheckExact(row)) return {};
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(row, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return {};
            PyObject *at = PyDict_GetItemWithError(index.ptr(), key);
            if (!at) {
                if (PyErr_Occurred()) throw nb::python_error();
                return {};
            }
            Column &col = cols[(size_t) PyLong_AsSsize_t(at)];
            if (value == Py_None) {
                col.kinds |= K_NONE;
            } else if (PyBool_Check(value)) {
                col.kinds |= K_BOOL;
            } else if (PyLong_CheckExact(value)) {
                int overflow = 0;
                PyLong_AsLongLongAndOverflow(value, &overflow);
                if (overflow) return {};
                col.kinds |= K_INT;
            } else if (PyFloat_CheckExact(value)) {
                col.kinds |= K_FLOAT;
            } else if (PyUnicode_CheckExact(value)) {
                col.kinds |= K_STR;
            } else {
                return {};
            }
            PyObject *old = PyList_GET_ITEM(col.values.ptr(), r);
            PyList_SET_ITEM(col.values.ptr(), r, Py_NewRef(value));
            Py_DECREF(old);
            ++col.filled;
        }
    }
    nb::list arrays, names;
    for (Column &col : cols) {
        if (col.filled < n) col.kinds |= K_MISSING;
        nb::object built = column_array(pa, col, n);
        if (!built.is_valid()) return {};
        arrays.append(built);
        col.values = nb::object();
        names.append(col.name);
    }
    return pa.attr("Table").attr("from_arrays")(arrays, "names"_a = names);
}

} // namespace

nb::object table_from_rows(nb::handle rows, nb::handle pa, nb::handle pd) {
    nb::object typed = typed_table(pa, rows);
    if (typed.is_valid()) return typed;
    nb::object df = pd.attr("DataFrame")(rows);
    // One converter thread: the writer starts no threads of its own.
    return pa.attr("Table").attr("from_pandas")(df, "preserve_index"_a = false, "nthreads"_a = 1);
}

} // namespace lumora::lazyquill
