// Reading a checkpoint: the members its save recorded, arrays through the chunk reader or
// zarr, and the snapshot of its records taken before and after, so that a load returns one
// save while other processes save and prune in the same folder. get_checkpoint_info walks
// the same members with the same checks, reading sizes instead of data, so the two agree.
#include "waymark.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace lumora::waymark {

// A ValueError whose cause is the error being handled.
[[noreturn]] void raise_value_error_from(nb::python_error &cause, const std::string &message) {
    nb::object err = nb::borrow(PyExc_ValueError)(rt::text(message));
    PyException_SetCause(err.ptr(), nb::borrow(cause.value()).release().ptr());
    PyErr_SetObject(PyExc_ValueError, err.ptr());
    throw nb::python_error();
}

namespace {

// An error of zarr or of a hostile metadata value, not one of this module's named ones, nor
// an I/O error (which a read cut into by another process gives) or a lack of memory.
bool foreign(nb::python_error &e) {
    if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError) || e.matches(PyExc_OSError)) return false;
    if (!e.matches(PyExc_ValueError)) return true;
    return rt::str(nb::str(e.value())).compare(0, 11, "Checkpoint ") != 0;
}

// The fill value of an array's metadata as one element of `dtype`, or false when zarr has
// to read the array. A value the data type cannot hold is damage, named here rather than
// left to a TypeError or OverflowError of NumPy.
bool fill_bytes(nb::handle doc, nb::handle dtype, size_t itemsize, const std::string &where, std::string &out) {
    nb::object fill = doc_get(doc, "fill_value");
    try {
        // JSON numbers, booleans, NaN/Infinity texts or [re, im]; other texts (base64 and
        // the like) go to zarr.
        if (PyList_Check(fill.ptr()) && PyList_GET_SIZE(fill.ptr()) == 2) {
            nb::object f = nb::borrow((PyObject *) &PyFloat_Type);
            fill = nb::borrow((PyObject *) &PyComplex_Type)(f(nb::borrow(PyList_GET_ITEM(fill.ptr(), 0))),
                                                            f(nb::borrow(PyList_GET_ITEM(fill.ptr(), 1))));
        } else if (PyUnicode_Check(fill.ptr())) {
            std::string t = rt::str(fill);
            if (t != "NaN" && t != "Infinity" && t != "-Infinity") return false;
            fill = nb::borrow((PyObject *) &PyFloat_Type)(fill);
        } else if (!fill.is_none() && !PyLong_Check(fill.ptr()) && !PyFloat_Check(fill.ptr())) {
            rt::raise_type_error("not a number");
        }
        if (fill.is_none()) {
            out.assign(itemsize, '\0');
        } else {
            nb::object raw = S.np.get().attr("array")(fill, "dtype"_a = dtype).attr("tobytes")();
            out.assign(PyBytes_AS_STRING(raw.ptr()), (size_t) PyBytes_GET_SIZE(raw.ptr()));
        }
    } catch (nb::python_error &e) {
        if (!foreign(e)) throw;
        raise_value_error_from(e, "Checkpoint array " + where + " is damaged: its fill value " +
                                      rt::repr(doc_get(doc, "fill_value")) + " is no value of its data type " +
                                      rt::str(nb::str(dtype)));
    }
    return out.size() == itemsize;
}

// An array of plain numbers through blosc, from its metadata document: false when zarr has
// to read it. `check` is the array's checksum record, or None.
bool plan_read(nb::handle doc, const std::string &where, nb::handle check, ReadArray &r) {
    nb::object format = doc_get(doc, "zarr_format");
    r.v3 = PyLong_Check(format.ptr()) && PyLong_AsLong(format.ptr()) == 3;
    nb::object shape = doc_get(doc, "shape"), chunks, type;
    if (r.v3) {
        nb::object grid = doc_get(doc, "chunk_grid"), keys = doc_get(doc, "chunk_key_encoding");
        chunks = doc_get(doc_get(grid, "configuration"), "chunk_shape");
        type = doc_get(doc, "data_type");
        nb::object sep = doc_get(doc_get(keys, "configuration"), "separator"),
                   transformers = doc_get(doc, "storage_transformers");
        if (!is_text(doc_get(grid, "name"), "regular") || !is_text(doc_get(keys, "name"), "default") ||
            !(sep.is_none() || is_text(sep, "/") || is_text(sep, ".")) ||
            !(transformers.is_none() || (PyList_Check(transformers.ptr()) && PyList_GET_SIZE(transformers.ptr()) == 0)))
            return false;
        r.sep = sep.is_none() ? '/' : rt::str(sep)[0];
    } else {
        chunks = doc_get(doc, "chunks");
        type = doc_get(doc, "dtype");
        // zarr opens any order and fails only when it reads: refused here, for info too.
        if (!doc_get(doc, "node_type").is_none()) return false; // a zarr 3 document saying 2: zarr's to refuse
        if (nb::object order = doc_get(doc, "order"); !order.is_none() && !is_text(order, "C") && !is_text(order, "F"))
            rt::raise_value_error("Checkpoint array " + where + " is damaged: its metadata gives the order " +
                                  rt::repr(order) + ", neither 'C' nor 'F'");
        nb::object sep = doc_get(doc, "dimension_separator");
        if (!(sep.is_none() || is_text(sep, "/") || is_text(sep, "."))) return false;
        r.sep = sep.is_none() ? '.' : rt::str(sep)[0];
    }
    if (!PyUnicode_Check(type.ptr())) return false;
    nb::object dtype;
    try {
        dtype = S.np.get().attr("dtype")(type);
    } catch (nb::python_error &) {
        return false;
    }
    if (!plain_numbers(dtype) || !numeric(S.np.get().attr("empty")(0, "dtype"_a = dtype))) return false;
    r.itemsize = nb::cast<size_t>(dtype.attr("itemsize"));
    checked_nbytes(shape, chunks, (double) r.itemsize, where);
    if (!fill_bytes(doc, dtype, r.itemsize, where, r.fill)) return false;
    r.codec = blosc_codec(doc, r.v3);
    if (r.codec.is_none()) return false;
    r.shape = size_list(shape);
    r.chunk = size_list(chunks);
    if (r.chunk.size() != r.shape.size()) return false;
    if (!check.is_none()) {
        check_form(check, where, dtype, shape);
        r.crc = recorded_crc(check, where);
        r.checked = true;
    }
    for (size_t i = 0; i < r.shape.size(); ++i) r.grid.push_back((r.shape[i] + r.chunk[i] - 1) / r.chunk[i]);
    r.dtype = dtype;
    r.where = where;
    return true;
}

// The output array of a planned read, its chunks queued in `big` (a 0-d array is read at
// once and returned as its value).
nb::object start_read(Walk &w, ReadArray &r) {
    r.out = S.np.get().attr("empty")(size_tuple(r.shape), "dtype"_a = r.dtype);
    r.flat = r.out.attr("reshape")(-1);
    Py_buffer view;
    rt::check(PyObject_GetBuffer(r.out.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) == 0);
    r.base = (char *) view.buf; // the array owns its memory and outlives the reads
    PyBuffer_Release(&view);
    r.dir = w.dir + "/" + r.where;
    nb::object out = r.out;
    if (r.shape.empty()) { // the read-back rule gives a 0-d array's single element
        read_chunk(r, 0);
        if (r.checked && crc::of(r.base, r.itemsize) != r.crc) raise_damaged(r.where);
        return out[nb::tuple()];
    }
    w.big.push_back(std::move(r));
    return out;
}

// An array in an encoding zarr has to read: the read-back rule, after refusing arrays whose
// stored form could run code when decoded; then the checksum record, when there is one.
// What zarr raises over edited metadata is damage of the named array.
nb::object zarr_member(Walk &w, const std::string &where, nb::handle check) {
    nb::object arr, dtype;
    try {
        arr = w.self.attr("root")[fs_text(where)];
        checked_nbytes(arr, where);
        dtype = S.np.get().attr("dtype")(arr.attr("dtype"));
        if (rt::str(dtype.attr("kind")) == "O")
            rt::raise_value_error("Checkpoint array " + where + " has data type " + rt::str(dtype) +
                                  ", which is not loaded");
        std::vector<std::string> ids;
        if (rt::truthy(w.self.attr("is_zarr_v3"))) {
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
        if (!check.is_none()) check_form(check, where, dtype, arr.attr("shape"));
        if (w.sizes) {
            w.total += rt::to_double(arr.attr("nbytes"));
            return nb::none();
        }
    } catch (nb::python_error &e) {
        if (!foreign(e)) throw;
        raise_value_error_from(e, "Checkpoint array " + where + " is damaged: zarr cannot open its metadata (" +
                                      rt::str(nb::str(e.type().attr("__name__"))) + ": " + rt::str(nb::str(e.value())) +
                                      ")");
    }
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

nb::object read_member(Walk &w, nb::handle doc, const std::string &where, nb::handle check) {
    ReadArray r;
    if (!plan_read(doc, where, check, r)) return zarr_member(w, where, check);
    if (!w.sizes) return start_read(w, r);
    w.total += (double) r.nbytes();
    return nb::none();
}

// A record of the model group's kind, as every save has written since the first: a dict
// with the member order.
bool is_record(nb::handle layout) { return PyDict_Check(layout.ptr()) && PyList_Check(doc_get(layout, "order").ptr()); }

// Whether any group or array below `path` carries a record of this library: a checkpoint
// that a save wrote, whatever has been lost of it since. Only directories with metadata are
// entered (never chunk folders), at most a few thousand.
bool records_below(const std::string &path) {
    std::vector<std::string> todo{path};
    size_t seen = 0;
    while (!todo.empty() && seen < 4096) {
        std::string dir = std::move(todo.back());
        todo.pop_back();
        for (const std::string &e : list_dir(dir)) {
            if (e.empty() || e[0] == '.' || e == "zarr.json") continue;
            std::string sub = dir + "/" + e;
            if (!fsx::platform::is_directory(sub)) continue;
            ++seen;
            nb::object doc;
            int kind;
            try {
                kind = node_at(sub, doc);
            } catch (nb::python_error &err) {
                if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_OSError)) throw;
                continue;
            }
            if (kind == 1) {
                if (PyDict_Check(doc_get(doc, kLayout).ptr())) return true;
                todo.push_back(sub);
            } else if (kind == 2 && PyDict_Check(array_check(sub, doc).ptr())) {
                return true;
            }
        }
    }
    return false;
}

[[noreturn]] void raise_named(nb::python_error &e, const std::string &name) {
    std::string text = rt::str(nb::str(e.value()));
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = (char) (text[0] - 'A' + 'a');
    raise_value_error_from(e, "Checkpoint " + name + " is damaged: " + text);
}

// A save of `name` on its way in or out under a temporary name of a live process (where
// the system has no exchange of two directories, a resave leaves the name empty a moment).
bool swap_pending(const std::string &dir, const std::string &name) {
    for (const std::string &e : list_dir(dir)) {
        Temp t;
        if ((parse_temp(e, kReady, t) || parse_temp(e, kReplaced, t)) && t.group == name && !temp_dead(dir, t))
            return true;
    }
    return false;
}

} // namespace

// A group's members: those its save recorded, in the recorded order (an array added later,
// by zarr itself, is no part of the checkpoint), or, for a group without a record (made
// by plain zarr), all it holds. Every recorded member must be there, in its place and, when
// `save` names the save, belong to it. `rel` is the group's path below the store's root,
// `attrs` its attributes.
nb::object read_group(Walk &w, const std::string &rel, nb::handle attrs, nb::handle save) {
    RecursionGuard guard(" while loading a checkpoint");
    std::string path = w.dir + "/" + rel;
    nb::object layout = doc_get(attrs, kLayout);
    check_layout(rel, layout);
    if (nb::object found = doc_get(layout, "save"); !save.is_none() && !rt::equal(found, save))
        raise_other_save(rel, found);
    if (!save.is_none() && w.sealed && doc_get(layout, "crc32c").is_none()) raise_unsealed(rel);
    check_place(rel, layout, w.placed && !save.is_none());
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
            out[key] = read_group(w, where, doc, own_save);
            continue;
        }
        nb::object check = array_check(path + "/" + name, doc);
        if (nb::object found = doc_get(check, "save"); !own_save.is_none() && !rt::equal(found, own_save))
            raise_other_save(where, found);
        check_place(where, check, w.placed && !own_save.is_none());
        out[key] = read_member(w, doc, where, check);
    }
    return out;
}

bool take_snapshot(const std::string &path, Snapshot &s) {
    nb::object doc;
    if (node_at(path, doc) != 1) return false;
    s.meta = doc;
    s.model_kind = node_at(path + "/model", s.model_doc);
    if (s.model_kind == 0) s.model_doc = nb::none();
    nb::object layout = doc_get(s.model_doc, kLayout);
    s.save = doc_get(layout, "save");
    if (!PyUnicode_Check(s.save.ptr())) s.save = nb::none();
    s.sealed = !doc_get(layout, "crc32c").is_none();
    s.placed = !doc_get(layout, "path").is_none();
    s.text = canonical(nb::make_tuple(s.meta, s.model_doc));
    return true;
}

// What load and get_checkpoint_info both check before reading anything else: the model
// group's record and the checkpoint's attributes against it. A checkpoint that a save of
// this library wrote (its attributes hold the save's duration, or its members carry records)
// never lacks the model group's record: without it the save, the members, int keys and JSON
// values of the checkpoint are unknown.
void check_record(const std::string &name, const std::string &path, const Snapshot &s) {
    // Every save writes the model group before the attributes: a checkpoint with either of
    // those or with records lost it since. A group made by plain zarr loads as empty.
    if (s.model_kind != 1) {
        bool saved = false;
        for (const char *key : {"epoch", "timestamp", "save_duration_ms"})
            saved = saved || PyDict_GetItemString(s.meta.ptr(), key);
        if (saved || records_below(path))
            rt::raise_value_error("Checkpoint " + name + " is damaged: its group model " +
                                  (s.model_kind == 0 ? "is missing" : "is an array") +
                                  " (every save writes that group)");
        return;
    }
    nb::object layout = doc_get(s.model_doc, kLayout);
    if (!is_record(layout)) {
        if (PyDict_GetItemString(s.meta.ptr(), "save_duration_ms") || records_below(path))
            rt::raise_value_error("Checkpoint " + name + " is damaged: the record of its group model (" + kLayout +
                                  ": the save, its members, int keys and JSON values) is missing or replaced");
        return;
    }
    // Every record that lists the attributes one by one was sealed with its checksum.
    if (!doc_get(layout, "save").is_none() && !doc_get(layout, "attributes").is_none() &&
        doc_get(layout, "crc32c").is_none())
        raise_unsealed(name + "/model");
    check_layout(name + "/model", layout);
    check_place(name + "/model", layout, false);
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
// checkpoint is the checkpoint's own and is raised naming it.
nb::object one_save(nb::handle self, const std::string &name, const std::function<nb::object(const Snapshot &)> &read) {
    const std::string dir = dir_of(self), path = dir + "/" + name;
    int waits = 0;
    bool looked_again = false;
    for (int round = 0;;) {
        Snapshot s;
        bool found;
        try {
            found = take_snapshot(path, s);
        } catch (nb::python_error &e) {
            // Files being removed, or a document that does not parse: read once more.
            const bool unparsed = e.matches(PyExc_ValueError);
            if (!unparsed && !e.matches(PyExc_OSError)) throw;
            if (round++ == 0) continue;
            if (unparsed) raise_named(e, name);
            throw;
        }
        if (!found) {
            if (waits++ < 200 && swap_pending(dir, name)) {
                looked_again = false;
                rt::ReleasedGil nogil;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // The swap may have ended between the snapshot and the look at the folder.
            if (!looked_again) {
                looked_again = true;
                continue;
            }
            rt::raise_value_error("Checkpoint not found: " + name);
        }
        nb::object out;
        try {
            out = read(s);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (same_save(path, s)) {
                if (e.matches(PyExc_ValueError) && foreign(e)) raise_named(e, name);
                throw;
            }
        }
        if (out.is_valid() && same_save(path, s)) return out;
        if (round++ > 0)
            rt::raise_value_error("Checkpoint " + name +
                                  " was replaced or removed while it was being read, twice (a save or prune of "
                                  "the same folder ran at the same time)");
    }
}

} // namespace lumora::waymark
