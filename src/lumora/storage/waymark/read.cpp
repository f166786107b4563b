// Reading a checkpoint: the members its save recorded, arrays through the chunk reader or
// zarr, and the snapshot of its records taken before and after, so that a load returns one
// save while other processes save and prune in the same folder.
#include "waymark.hpp"

#include <algorithm>
#include <set>

namespace lumora::waymark {

// An array of plain numbers through blosc, read from its metadata document: an output
// array whose chunks are queued in `big` (a 0-d array is read at once and returned as its
// value), or an invalid object when zarr has to read it. `check` is the array's checksum
// record, or None.
nb::object read_array_dir(nb::handle self, nb::handle doc, const std::string &where, std::vector<ReadArray> &big,
                          nb::handle check) {
    ReadArray r;
    nb::object format = doc_get(doc, "zarr_format");
    r.v3 = PyLong_Check(format.ptr()) && PyLong_AsLong(format.ptr()) == 3;
    nb::object shape = doc_get(doc, "shape"), chunks, type, fill = doc_get(doc, "fill_value");
    if (r.v3) {
        nb::object grid = doc_get(doc, "chunk_grid"), keys = doc_get(doc, "chunk_key_encoding");
        chunks = doc_get(doc_get(grid, "configuration"), "chunk_shape");
        type = doc_get(doc, "data_type");
        nb::object sep = doc_get(doc_get(keys, "configuration"), "separator");
        if (!is_text(doc_get(grid, "name"), "regular") || !is_text(doc_get(keys, "name"), "default") ||
            !(sep.is_none() || is_text(sep, "/") || is_text(sep, ".")) ||
            !(doc_get(doc, "storage_transformers").is_none() || rt::length(doc_get(doc, "storage_transformers")) == 0))
            return nb::object();
        r.sep = sep.is_none() ? '/' : rt::str(sep)[0];
    } else {
        chunks = doc_get(doc, "chunks");
        type = doc_get(doc, "dtype");
        nb::object sep = doc_get(doc, "dimension_separator");
        if (!(sep.is_none() || is_text(sep, "/") || is_text(sep, "."))) return nb::object();
        r.sep = sep.is_none() ? '.' : rt::str(sep)[0];
    }
    if (!PyUnicode_Check(type.ptr())) return nb::object();
    nb::object dtype;
    try {
        dtype = S.np.get().attr("dtype")(type);
    } catch (nb::python_error &) {
        return nb::object();
    }
    if (!plain_numbers(dtype) || !numeric(S.np.get().attr("empty")(0, "dtype"_a = dtype))) return nb::object();
    // Fill values as JSON numbers, booleans, NaN/Infinity texts or [re, im]; others go to zarr.
    if (PyList_Check(fill.ptr()) && PyList_GET_SIZE(fill.ptr()) == 2) {
        nb::object f = nb::borrow((PyObject *) &PyFloat_Type);
        fill = nb::borrow((PyObject *) &PyComplex_Type)(f(nb::borrow(PyList_GET_ITEM(fill.ptr(), 0))),
                                                        f(nb::borrow(PyList_GET_ITEM(fill.ptr(), 1))));
    } else if (PyUnicode_Check(fill.ptr())) {
        std::string t = rt::str(fill);
        if (t != "NaN" && t != "Infinity" && t != "-Infinity") return nb::object();
        fill = nb::borrow((PyObject *) &PyFloat_Type)(fill);
    } else if (!fill.is_none() && !PyLong_Check(fill.ptr()) && !PyFloat_Check(fill.ptr())) {
        return nb::object();
    }
    r.itemsize = nb::cast<size_t>(dtype.attr("itemsize"));
    checked_nbytes(shape, chunks, (double) r.itemsize, where);
    r.codec = blosc_codec(doc, r.v3);
    if (r.codec.is_none()) return nb::object();
    r.shape = size_list(shape);
    r.chunk = size_list(chunks);
    if (r.chunk.size() != r.shape.size()) return nb::object();
    if (!check.is_none()) {
        check_form(check, where, dtype, shape);
        r.crc = recorded_crc(check, where);
        r.checked = true;
    }
    for (size_t i = 0; i < r.shape.size(); ++i) r.grid.push_back((r.shape[i] + r.chunk[i] - 1) / r.chunk[i]);
    if (fill.is_none()) {
        r.fill.assign(r.itemsize, '\0');
    } else {
        nb::object raw = S.np.get().attr("array")(fill, "dtype"_a = dtype).attr("tobytes")();
        r.fill.assign(PyBytes_AS_STRING(raw.ptr()), (size_t) PyBytes_GET_SIZE(raw.ptr()));
    }
    if (r.fill.size() != r.itemsize) return nb::object();
    r.out = S.np.get().attr("empty")(size_tuple(r.shape), "dtype"_a = dtype);
    r.flat = r.out.attr("reshape")(-1);
    Py_buffer view;
    rt::check(PyObject_GetBuffer(r.out.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) == 0);
    r.base = (char *) view.buf; // the array owns its memory and outlives the reads
    PyBuffer_Release(&view);
    r.dir = dir_of(self) + "/" + where;
    r.where = where;
    nb::object out = r.out;
    if (r.shape.empty()) { // the read-back rule gives a 0-d array's single element
        read_chunk(r, 0);
        if (r.checked && crc::of(r.base, r.itemsize) != r.crc) raise_damaged(where);
        return out[nb::tuple()];
    }
    big.push_back(std::move(r));
    return out;
}

// A ValueError whose cause is the error being handled.
[[noreturn]] void raise_value_error_from(nb::python_error &cause, const std::string &message) {
    nb::object err = nb::borrow(PyExc_ValueError)(rt::text(message));
    PyException_SetCause(err.ptr(), nb::borrow(cause.value()).release().ptr());
    PyErr_SetObject(PyExc_ValueError, err.ptr());
    throw nb::python_error();
}

// Read-back rule, after refusing arrays whose stored form could run code when decoded;
// then the checksum record, when there is one.
nb::object read_array(nb::handle self, nb::handle arr, const std::string &where, nb::handle check) {
    checked_nbytes(arr, where);
    nb::object dtype = S.np.get().attr("dtype")(arr.attr("dtype"));
    if (rt::str(dtype.attr("kind")) == "O")
        rt::raise_value_error("Checkpoint array " + where + " has data type " + rt::str(dtype) +
                              ", which is not loaded");
    std::vector<std::string> ids;
    if (rt::truthy(self.attr("is_zarr_v3"))) {
        nb::object md = arr.attr("metadata").attr("to_dict")();
        for (const char *key : {"codecs", "filters", "compressor"}) {
            PyObject *v = PyDict_GetItemString(md.ptr(), key);
            if (v) collect_codec_ids(nb::borrow(v), ids);
        }
    } else {
        collect_codec_ids(arr.attr("filters"), ids);
        collect_codec_ids(arr.attr("compressor"), ids);
    }
    for (const std::string &id : ids)
        if (!codec_allowed(id))
            rt::raise_value_error("Checkpoint array " + where + " uses the codec " + id + ", which is not loaded");
    nb::object out;
    try {
        out = nb::cast<long long>(arr.attr("ndim")) == 0 ? nb::object(arr[nb::tuple()])
                                                         : rt::item(arr, nb::slice(nb::none(), nb::none(), nb::none()));
    } catch (nb::python_error &e) {
        // Chunks that do not decode with the codecs the metadata names: the library's own
        // error (a failed reshape, a bad gzip stream, ...) says nothing of the checkpoint.
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        raise_value_error_from(e, "Checkpoint array " + where +
                                      " is damaged: its chunks do not decode with the codecs its metadata names");
    }
    if (!check.is_none()) {
        nb::object values = S.np.get().attr("asarray")(out);
        check_form(check, where, values.attr("dtype"), values.attr("shape"));
        if (values_crc(values) != recorded_crc(check, where)) raise_damaged(where);
    }
    return out;
}

// A group's members: those its save recorded, in the recorded order (an array added later,
// by zarr itself, is no part of the checkpoint), or, for a group without a record (made
// by plain zarr), all it holds. Every recorded member must be there and, when `save` names
// the save, belong to it. `rel` is the group's path below the store's root, `attrs` its
// attributes.
nb::object read_group(nb::handle self, const std::string &rel, nb::handle attrs, std::vector<ReadArray> &big,
                      nb::handle save) {
    RecursionGuard guard(" while loading a checkpoint");
    std::string path = dir_of(self) + "/" + rel;
    nb::object layout = doc_get(attrs, kLayout);
    check_layout(rel, layout);
    if (nb::object found = doc_get(layout, "save"); !save.is_none() && !rt::equal(found, save))
        raise_other_save(rel, found);
    std::vector<std::string> names;
    std::set<std::string> ints, seen;
    nb::object json = doc_get(layout, "json");
    if (!PyDict_Check(json.ptr())) json = nb::dict();
    nb::object order = doc_get(layout, "order"), ik = doc_get(layout, "int_keys");
    if (PyList_Check(order.ptr()))
        for (nb::handle n : order)
            if (PyUnicode_Check(n.ptr()) && seen.insert(rt::str(n)).second) names.push_back(rt::str(n));
    const size_t recorded = names.size();
    if (PyList_Check(ik.ptr()))
        for (nb::handle n : ik)
            if (PyUnicode_Check(n.ptr())) ints.insert(rt::str(n));
    std::map<std::string, std::pair<int, nb::object>> nodes;
    std::vector<std::string> missing;
    for (const std::string &n : names) {
        if (PyDict_GetItemString(json.ptr(), n.c_str())) continue;
        nb::object doc;
        int kind = node_at(path + "/" + n, doc);
        if (kind == 0) missing.push_back(n);
        nodes[n] = {kind, doc};
    }
    if (!missing.empty()) raise_incomplete(rel, missing);
    std::vector<std::string> extra;
    if (!PyList_Check(order.ptr())) extra = list_dir(path);
    std::sort(extra.begin(), extra.end());
    for (const std::string &n : extra) {
        if (seen.count(n) || n.empty() || n[0] == '.' || n == "zarr.json") continue;
        nb::object doc;
        int kind = node_at(path + "/" + n, doc);
        if (kind == 0) continue;
        nodes[n] = {kind, doc};
        names.push_back(n);
    }
    nb::dict out;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &name = names[i];
        // Members added to the group later (by zarr itself) carry no record of the save.
        nb::handle own_save = i < recorded ? save : nb::handle(Py_None);
        nb::object n = fs_text(name);
        nb::object key = n;
        if (ints.count(name)) {
            PyObject *v = PyLong_FromUnicodeObject(n.ptr(), 10);
            if (v) key = nb::steal(v);
            else PyErr_Clear();
        }
        PyObject *j = PyDict_GetItemWithError(json.ptr(), n.ptr());
        if (j) {
            out[key] = nb::borrow(j);
            continue;
        }
        if (PyErr_Occurred()) throw nb::python_error();
        auto [kind, doc] = nodes[name];
        std::string where = rel + "/" + name;
        if (kind == 1) {
            out[key] = read_group(self, where, doc, big, own_save);
            continue;
        }
        nb::object check = array_check(path + "/" + name, doc);
        if (nb::object found = doc_get(check, "save"); !own_save.is_none() && !rt::equal(found, own_save))
            raise_other_save(where, found);
        nb::object v = read_array_dir(self, doc, where, big, check);
        if (!v.is_valid()) { // an encoding zarr has to read
            nb::object member;
            try {
                member = self.attr("root")[fs_text(where)];
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
                raise_value_error_from(e, "Checkpoint array " + where + " is damaged: zarr cannot open its metadata");
            }
            v = read_array(self, member, where, check);
        }
        out[key] = v;
    }
    return out;
}

bool take_snapshot(const std::string &path, Snapshot &s) {
    nb::object doc;
    if (node_at(path, doc) != 1) return false;
    s.meta = doc;
    s.model_kind = node_at(path + "/model", s.model_doc);
    if (s.model_kind == 0) s.model_doc = nb::none();
    s.save = doc_get(doc_get(s.model_doc, kLayout), "save");
    if (!PyUnicode_Check(s.save.ptr())) s.save = nb::none();
    s.text = canonical(nb::make_tuple(s.meta, s.model_doc));
    return true;
}

// What load and get_checkpoint_info both check before reading anything else: the model
// group's record and the checkpoint's attributes against it.
void check_record(const std::string &name, const Snapshot &s) {
    if (s.model_kind != 1) return;
    nb::object layout = doc_get(s.model_doc, kLayout);
    check_layout(name + "/model", layout);
    check_attributes(name, layout, s.meta);
}

bool same_save(const std::string &path, const Snapshot &s) {
    try {
        Snapshot now;
        return take_snapshot(path, now) && now.text == s.text;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Runs a read of checkpoint `name` and returns what it gave when the checkpoint was the
// same save before and after it. Saves and prunes of other managers (other processes)
// replace or remove a checkpoint at any moment; a read they cut into is made once more
// from the current save, and a second one raises. An error of a read of an unchanged
// checkpoint is the checkpoint's own and is raised as it is.
nb::object one_save(nb::handle self, const std::string &name, const std::function<nb::object(const Snapshot &)> &read) {
    const std::string path = dir_of(self) + "/" + name;
    for (int round = 0;; ++round) {
        Snapshot s;
        bool found;
        try {
            found = take_snapshot(path, s);
        } catch (nb::python_error &e) {
            if (round > 0 || !e.matches(PyExc_OSError)) throw;
            continue; // its files were being removed
        }
        if (!found) rt::raise_value_error("Checkpoint not found: " + name);
        nb::object out;
        try {
            out = read(s);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception) || same_save(path, s)) throw;
        }
        if (out.is_valid() && same_save(path, s)) return out;
        if (round > 0)
            rt::raise_value_error("Checkpoint " + name +
                                  " was replaced or removed while it was being read, twice (a save or prune of "
                                  "the same folder ran at the same time)");
    }
}

// The uncompressed size of the arrays below a group, over the members a load returns.
double array_bytes(nb::handle self, const std::string &rel, nb::handle attrs) {
    RecursionGuard guard(" while sizing a checkpoint");
    nb::object layout = doc_get(attrs, kLayout), order = doc_get(layout, "order"), json = doc_get(layout, "json");
    check_layout(rel, layout);
    const bool recorded = PyList_Check(order.ptr());
    nb::object root = self.attr("root"), names;
    if (recorded) names = rt::snapshot(order);
    else names = rt::snapshot(root[fs_text(rel)].attr("keys")());
    std::string dir = dir_of(self);
    std::vector<std::string> missing;
    double total = 0;
    for (nb::handle n : names) {
        if (!PyUnicode_Check(n.ptr())) continue;
        if (PyDict_Check(json.ptr())) {
            int leaf = PyDict_Contains(json.ptr(), n.ptr());
            rt::check(leaf >= 0);
            if (leaf) continue;
        }
        std::string name = rt::str(n), where = rel + "/" + name;
        nb::object doc;
        int kind = node_at(dir + "/" + where, doc);
        if (kind == 0 && recorded) missing.push_back(name);
        if (kind == 1) total += array_bytes(self, where, doc);
        if (kind != 2) continue;
        nb::object member = root[fs_text(where)];
        checked_nbytes(member, where);
        total += rt::to_double(member.attr("nbytes"));
    }
    if (!missing.empty()) raise_incomplete(rel, missing);
    return total;
}

} // namespace lumora::waymark
