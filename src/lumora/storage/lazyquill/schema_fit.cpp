// Schema fitting: how a batch's columns are laid out as the file's, which
// types widen, and which rows the file's columns store as they are (what a
// read-only folder can still take).
#include "common.hpp"

#include <climits>
#include <cmath>

namespace lumora::lazyquill {

using namespace nb::literals;

nb::object conform(nb::handle table, nb::handle schema) {
    nb::object ts = table.attr("schema");
    if (rt::truthy(ts.attr("equals")(schema))) return nb::borrow(table);
    nb::object rows = table.attr("num_rows");
    nb::list cols;
    Py_ssize_t n = rt::length(schema);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object field = schema.attr("field")(i);
        nb::object type = field.attr("type");
        Py_ssize_t at = nb::cast<Py_ssize_t>(ts.attr("get_field_index")(field.attr("name")));
        if (at < 0) {
            cols.append(S.pa.get().attr("nulls")(rows, "type"_a = type));
            continue;
        }
        nb::object col = table.attr("column")(at);
        if (!rt::truthy(col.attr("type").attr("equals")(type))) col = col.attr("cast")(type);
        cols.append(col);
    }
    return S.pa.get().attr("Table").attr("from_arrays")(cols, "schema"_a = schema);
}

// Both types of one kind whose values may fit either way: strings, binaries
// or integers of another width.
static bool same_kind(nb::handle a, nb::handle b) {
    nb::handle types = S.pa_types.get();
    auto is = [&](const char *f, nb::handle t) { return rt::truthy(types.attr(f)(t)); };
    auto text = [&](nb::handle t) { return is("is_string", t) || is("is_large_string", t); };
    auto bin = [&](nb::handle t) { return is("is_binary", t) || is("is_large_binary", t); };
    return (is("is_integer", a) && is("is_integer", b)) || (text(a) && text(b)) || (bin(a) && bin(b));
}

// Casting to the file's type where every value fits (the large_string of a
// batch into the string of a file that pandas or pyarrow wrote) changes
// neither the file's types nor its other row groups. Columns that do not fit
// stay as they are.
nb::object fitted(nb::handle batch, nb::handle schema) {
    nb::object given = batch.attr("schema");
    nb::object out = nb::borrow(batch);
    if (rt::truthy(given.attr("equals")(schema))) return out;
    Py_ssize_t n = rt::length(given);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object field = given.attr("field")(i);
        Py_ssize_t at = nb::cast<Py_ssize_t>(schema.attr("get_field_index")(field.attr("name")));
        if (at < 0) continue;
        nb::object want = schema.attr("field")(at).attr("type");
        nb::object have = field.attr("type");
        if (rt::truthy(have.attr("equals")(want)) || !same_kind(have, want)) continue;
        nb::object col;
        try {
            col = out.attr("column")(i).attr("cast")(want, "safe"_a = true);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
            continue; // a value does not fit: the file's type widens
        }
        out = out.attr("set_column")(i, field.attr("with_type")(want), col);
    }
    return out;
}

nb::object unified(nb::handle schema, nb::handle given) {
    if (rt::truthy(given.attr("equals")(schema))) return nb::borrow(schema);
    nb::list both;
    both.append(schema);
    both.append(given);
    return S.pa.get().attr("unify_schemas")(both, "promote_options"_a = "permissive");
}

nb::object unmarked(nb::handle schema) {
    nb::object md = schema.attr("metadata");
    nb::object k = nb::bytes(mf::kMarkKey, sizeof(mf::kMarkKey) - 1);
    if (md.is_none() || !PyDict_Check(md.ptr()) || !PyDict_Contains(md.ptr(), k.ptr())) return nb::borrow(schema);
    nb::object copy = rt::steal_or_throw(PyDict_Copy(md.ptr()));
    rt::check(PyDict_DelItem(copy.ptr(), k.ptr()) == 0);
    return schema.attr("with_metadata")(copy);
}

nb::object file_schema(const pf::Meta &meta) {
    std::string key = std::string(pf::kMagic, 4) + mf::unmarked_ending(meta);
    nb::object k = nb::bytes(key.data(), key.size());
    nb::handle cache = S.schemas.get();
    nb::object hit = rt::dict_get(cache, k);
    if (hit.is_valid()) return hit;
    Closer reader;
    reader.obj = S.pq.get().attr("ParquetFile")(S.pa.get().attr("BufferReader")(k));
    nb::object schema = reader.obj.attr("schema_arrow");
    reader.close();
    if (rt::length(cache) >= 16) rt::call_method(cache, N.clear);
    rt::check(PyDict_SetItem(cache.ptr(), k.ptr(), schema.ptr()) == 0);
    return schema;
}

// ------------------------------------------------------------------ rows that fit as they are

// What a column of one Arrow type stores of Python's values, as pyarrow
// converts them: ints within the type's range (into a float column, within
// the integers its mantissa holds exactly), floats, bools, str, bytes.
struct ColumnFit {
    enum : unsigned { Int = 1, Float = 2, Bool = 4, Str = 8, Bytes = 16 };
    unsigned kinds = 0;
    bool is_signed = true;
    int bits = 64; // of an integer column; of a float column, its mantissa's digits
};

static ColumnFit fit_of(nb::handle t) {
    nb::handle ty = S.pa_types.get();
    auto is = [&](const char *f) { return rt::truthy(ty.attr(f)(t)); };
    ColumnFit f;
    if (is("is_integer")) {
        f.kinds = ColumnFit::Int;
        f.is_signed = is("is_signed_integer");
        f.bits = nb::cast<int>(t.attr("bit_width"));
    } else if (is("is_float32") || is("is_float64")) {
        f.kinds = ColumnFit::Int | ColumnFit::Float;
        f.bits = is("is_float32") ? 24 : 53;
    } else if (is("is_boolean")) {
        f.kinds = ColumnFit::Bool;
    } else if (is("is_string") || is("is_large_string")) {
        f.kinds = ColumnFit::Str;
    } else if (is("is_binary") || is("is_large_binary")) {
        f.kinds = ColumnFit::Bytes;
    }
    return f;
}

static bool int_fits(PyObject *o, const ColumnFit &f) {
    if (f.kinds & ColumnFit::Float) {
        // Exactly representable magnitudes only: pyarrow refuses the others.
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        const long long lim = 1LL << f.bits;
        return !overflow && v >= -lim && v <= lim;
    }
    if (!f.is_signed) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow < 0 || (!overflow && v < 0)) return false;
        if (!overflow) return f.bits >= 64 || (unsigned long long) v < (1ULL << f.bits);
        if (f.bits < 64) return false;
        (void) PyLong_AsUnsignedLongLong(o);
        if (!PyErr_Occurred()) return true;
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) return false;
    if (f.bits >= 64) return true;
    const long long lim = 1LL << (f.bits - 1);
    return v >= -lim && v < lim;
}

static bool row_fits(nb::handle row, const std::unordered_map<std::string, ColumnFit> &columns) {
    if (!PyDict_CheckExact(row.ptr())) return false;
    for (auto [k, v] : rt::dict_items(row)) {
        if (!PyUnicode_CheckExact(k.ptr())) return false;
        Py_ssize_t len = 0;
        const char *name = PyUnicode_AsUTF8AndSize(k.ptr(), &len);
        if (!name) {
            PyErr_Clear();
            return false;
        }
        auto it = columns.find(std::string(name, (size_t) len));
        if (it == columns.end()) return false;
        const ColumnFit &f = it->second;
        PyObject *o = v.ptr();
        PyTypeObject *t = Py_TYPE(o);
        if (o == Py_None) continue;
        bool ok = false;
        if (t == &PyLong_Type) ok = (f.kinds & ColumnFit::Int) && int_fits(o, f);
        else if (t == &PyFloat_Type) ok = f.kinds & ColumnFit::Float;
        else if (t == &PyBool_Type) ok = f.kinds & ColumnFit::Bool;
        else if (t == &PyUnicode_Type) ok = f.kinds & ColumnFit::Str;
        else if (t == &PyBytes_Type) ok = f.kinds & ColumnFit::Bytes;
        if (!ok) return false;
    }
    return true;
}

static bool pyarrow_stores(nb::handle rows, nb::handle schema) {
    try {
        S.pa.get().attr("Table").attr("from_pylist")(rows, "schema"_a = schema);
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception) || is_os_error(e) || e.matches(PyExc_MemoryError)) throw;
        return false;
    }
}

nb::list rows_that_fit(nb::handle rows, nb::handle schema, nb::list &rest) {
    std::unordered_map<std::string, ColumnFit> columns;
    const Py_ssize_t width = rt::length(schema);
    for (Py_ssize_t i = 0; i < width; ++i) {
        nb::object field = schema.attr("field")(i);
        columns[rt::str(field.attr("name"))] = fit_of(field.attr("type"));
    }
    nb::list fit;
    std::vector<nb::object> all = rt::seq_items(rows);
    std::vector<char> ok(all.size(), 0);
    for (size_t i = 0; i < all.size(); ++i) ok[i] = row_fits(all[i], columns);
    for (size_t i = 0; i < all.size(); ++i)
        if (ok[i]) fit.append(all[i]);
    // A value the checks above let through that pyarrow still refuses holds back its own row only.
    if (rt::length(fit) > 0 && !pyarrow_stores(fit, schema)) {
        fit = nb::list();
        for (size_t i = 0; i < all.size(); ++i) {
            if (!ok[i]) continue;
            nb::list one;
            one.append(all[i]);
            ok[i] = pyarrow_stores(one, schema);
            if (ok[i]) fit.append(all[i]);
        }
    }
    for (size_t i = 0; i < all.size(); ++i)
        if (!ok[i]) rest.append(all[i]);
    return fit;
}

} // namespace lumora::lazyquill
