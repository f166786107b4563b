// What a save records to be checked at load, and the checks: CRC-32C of every array's
// bytes, of every group's layout record and of each of the checkpoint's attributes, the
// save's identifier in every group and array, and the refusals that name what differs.
#include "waymark.hpp"

#include <algorithm>

namespace lumora::waymark {

uint32_t crc_of_text(const std::string &text) { return crc::of(text.data(), text.size()); }

// The checksum of a layout record: every field but the checksum itself.
uint32_t layout_crc(nb::handle layout) {
    nb::object fields = rt::steal_or_throw(PyDict_Copy(layout.ptr()));
    if (PyDict_DelItemString(fields.ptr(), "crc32c") < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
    }
    return crc_of_text(canonical(fields));
}

void seal_layout(nb::dict &layout) { layout["crc32c"] = nb::int_((long long) layout_crc(layout)); }

// The dtype in little-endian form ("<f8", "|b1"): the byte order checksums are taken in.
std::string le_dtype(nb::handle dtype) { return rt::str(dtype.attr("newbyteorder")("<").attr("str")); }

nb::dict make_check(const std::string &save, uint32_t sum, nb::handle dtype, const std::vector<size_t> &shape,
                    const std::string &place) {
    nb::dict c;
    c["save"] = rt::text(save);
    c["crc32c"] = nb::int_((long long) sum);
    c["dtype"] = rt::text(le_dtype(dtype));
    c["shape"] = nb::list(size_tuple(shape));
    c["path"] = rt::text(place);
    return c;
}

// The checksum of an array's values in little-endian byte order, for the arrays that
// zarr reads and writes itself.
uint32_t values_crc(nb::handle value) {
    nb::object arr = S.np.get().attr("asarray")(value);
    nb::object le = S.np.get().attr("ascontiguousarray")(arr, "dtype"_a = arr.attr("dtype").attr("newbyteorder")("<"));
    Py_buffer view;
    rt::check(PyObject_GetBuffer(le.ptr(), &view, PyBUF_C_CONTIGUOUS) == 0);
    uint32_t sum;
    {
        rt::ReleasedGil nogil;
        sum = crc::of(view.buf, (size_t) view.len);
    }
    PyBuffer_Release(&view);
    return sum;
}

[[noreturn]] void raise_damaged(const std::string &where) {
    rt::raise_value_error("Checkpoint array " + where +
                          " is damaged: its data does not match the checksum recorded when it was saved");
}

// The checksum of a record; a record that is there but unreadable is damage.
uint32_t recorded_crc(nb::handle check, const std::string &where) {
    nb::object c = doc_get(check, "crc32c");
    long long v = -1;
    if (PyLong_Check(c.ptr())) {
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(c.ptr(), &overflow);
        if (overflow) v = -1;
    }
    if (v < 0 || v > 0xffffffffLL)
        rt::raise_value_error("Checkpoint array " + where + " has a damaged checksum record");
    return (uint32_t) v;
}

// The dtype and shape the save recorded against those the metadata gives now: an edit
// that keeps the byte size (another dtype of the same width, a transposed shape) reads
// the same bytes as other values.
void check_form(nb::handle check, const std::string &where, nb::handle dtype, nb::handle shape) {
    nb::object want_dtype = doc_get(check, "dtype"), want_shape = doc_get(check, "shape");
    std::string got = le_dtype(dtype);
    nb::object got_shape = nb::list(shape);
    if (is_text(want_dtype, got.c_str()) && rt::equal(want_shape, got_shape)) return;
    rt::raise_value_error("Checkpoint array " + where + " does not match the record of its save: saved as " +
                          rt::repr(want_dtype) + " of shape " + rt::repr(want_shape) + ", its metadata gives " +
                          rt::repr(rt::text(got)) + " of shape " + rt::repr(got_shape));
}

// Compares the bytes of every checked array with its checksum, pieces on several threads.
void verify_checksums(const std::vector<ReadArray> &big) {
    struct Piece {
        size_t array, offset, size;
    };
    constexpr size_t kPiece = 8 << 20;
    std::vector<Piece> pieces;
    size_t total = 0;
    for (size_t i = 0; i < big.size(); ++i) {
        if (!big[i].checked) continue;
        size_t n = big[i].nbytes();
        total += n;
        for (size_t off = 0; off < n; off += kPiece) pieces.push_back({i, off, std::min(kPiece, n - off)});
    }
    std::vector<uint32_t> sums(pieces.size());
    auto sum = [&](size_t j) {
        const Piece &p = pieces[j];
        sums[j] = crc::of(big[p.array].base + p.offset, p.size);
    };
    if (total <= 2 * kPiece) {
        rt::ReleasedGil nogil;
        for (size_t j = 0; j < pieces.size(); ++j) sum(j);
    } else {
        run_parallel(pieces.size(), [&](size_t j) {
            rt::ReleasedGil nogil;
            sum(j);
        });
    }
    std::vector<uint32_t> whole(big.size(), 0);
    for (size_t j = 0; j < pieces.size(); ++j)
        whole[pieces[j].array] = crc::combine(whole[pieces[j].array], sums[j], pieces[j].size);
    for (size_t i = 0; i < big.size(); ++i)
        if (big[i].checked && whole[i] != big[i].crc) raise_damaged(big[i].where);
}

// The checksum record in an array's attributes (zarr 3: in its metadata document; zarr 2:
// the .zattrs file next to it), None when there is none.
nb::object array_check(const std::string &path, nb::handle doc) {
    nb::object attrs = doc_get(doc, "attributes");
    if (attrs.is_none()) attrs = load_json(path + "/.zattrs");
    if (!attrs.is_valid()) return nb::none();
    return doc_get(attrs, kCheck);
}

[[noreturn]] void raise_incomplete(const std::string &where, const std::vector<std::string> &missing) {
    size_t slash = where.find('/');
    std::string ckpt = where.substr(0, slash), list;
    std::string prefix = slash == std::string::npos ? "" : where.substr(slash + 1) + "/";
    for (const std::string &m : missing) list += (list.empty() ? "" : ", ") + prefix + m;
    rt::raise_value_error("Checkpoint " + ckpt + " is incomplete: " + list + (missing.size() == 1 ? " is" : " are") +
                          " missing");
}

// A member without the identifier of the save that wrote the checkpoint, or with another.
[[noreturn]] void raise_other_save(const std::string &where, nb::handle found) {
    size_t slash = where.find('/');
    std::string ckpt = where.substr(0, slash), member = where.substr(slash + 1);
    if (!PyUnicode_Check(found.ptr()))
        rt::raise_value_error("Checkpoint " + ckpt + " is damaged: " + member +
                              " has no record of the save that wrote it (its metadata was changed or replaced)");
    rt::raise_value_error("Checkpoint " + ckpt + " mixes two saves: " + member +
                          " belongs to another save than the rest");
}

// A layout record that carries its checksum must still give it.
void check_layout(const std::string &rel, nb::handle layout) {
    nb::object want = doc_get(layout, "crc32c");
    if (want.is_none() || (PyLong_Check(want.ptr()) && rt::equal(want, nb::int_((long long) layout_crc(layout)))))
        return;
    size_t slash = rel.find('/');
    rt::raise_value_error("Checkpoint " + rel.substr(0, slash) + " is damaged: the layout record of " +
                          rel.substr(slash + 1) +
                          " (its members, their order, int keys and JSON values) changed after the save");
}

// A layout record of a save that sealed its records, without its checksum.
[[noreturn]] void raise_unsealed(const std::string &rel) {
    size_t slash = rel.find('/');
    rt::raise_value_error("Checkpoint " + rel.substr(0, slash) + " is damaged: the layout record of " +
                          rel.substr(slash + 1) + " lost its checksum after the save");
}

// A record that names its place must name this one: members exchanged by renaming their
// folders hold each other's values. `required`: the save recorded every member's place.
void check_place(const std::string &rel, nb::handle record, bool required) {
    size_t slash = rel.find('/');
    std::string ckpt = rel.substr(0, slash), here = rel.substr(slash + 1);
    nb::object want = doc_get(record, "path");
    if (want.is_none() && !required) return;
    if (is_text(want, here.c_str()) && rt::str(want) == here) return;
    if (!PyUnicode_Check(want.ptr()))
        rt::raise_value_error("Checkpoint " + ckpt + " is damaged: " + here +
                              " has no record of its place in the checkpoint (its metadata was changed or replaced)");
    rt::raise_value_error("Checkpoint " + ckpt + " is damaged: " + here + " holds what the save wrote as " +
                          rt::str(want) + " (members were moved or renamed after the save)");
}

// The checkpoint group's attributes against the record of its save (the model group's
// layout): each attribute the save wrote must be unchanged; others are the caller's to add.
// A checkpoint that recorded them only all together can only be refused as a whole.
void check_attributes(const std::string &name, nb::handle layout, nb::handle meta) {
    nb::object each = doc_get(layout, "attributes");
    if (PyDict_Check(each.ptr())) {
        std::vector<std::string> changed, removed;
        size_t stamps = 0;
        for (auto &[key, sum] : rt::dict_items(each)) {
            PyObject *now = PyDict_GetItemWithError(meta.ptr(), key.ptr());
            if (!now && PyErr_Occurred()) throw nb::python_error();
            if (!now) {
                removed.push_back(rt::repr(key));
            } else if (!rt::equal(sum, nb::int_((long long) crc_of_text(canonical(nb::borrow(now)))))) {
                changed.push_back(rt::repr(key));
                stamps += is_text(key, "timestamp") || is_text(key, "save_duration_ms");
            }
        }
        // zarr 2 keeps attributes sorted, zarr 3 in the order written: names are listed sorted.
        auto listed = [](std::vector<std::string> &keys) {
            std::sort(keys.begin(), keys.end());
            std::string text = keys.size() == 1 ? "its attribute " : "its attributes ";
            for (size_t i = 0; i < keys.size(); ++i) text += (i ? ", " : "") + keys[i];
            return text;
        };
        // Both clock readings differ only when the attributes are another save's.
        if (stamps == 2 && removed.empty())
            rt::raise_value_error("Checkpoint " + name + " mixes two saves: " + listed(changed) +
                                  " are not those its save wrote");
        std::string why;
        if (!changed.empty()) why = listed(changed) + " changed after the save";
        if (!removed.empty())
            why += (why.empty() ? "" : "; ") + listed(removed) + (removed.size() == 1 ? " was" : " were") +
                   " removed after the save";
        if (!why.empty()) rt::raise_value_error("Checkpoint " + name + " was edited: " + why);
        return;
    }
    nb::object whole = doc_get(layout, "metadata_crc32c");
    if (!whole.is_none() && !rt::equal(whole, nb::int_((long long) crc_of_text(canonical(meta)))))
        rt::raise_value_error("Checkpoint " + name +
                              " was edited: its attributes changed after the save (a save of an earlier version "
                              "recorded them only all together, so which one cannot be told)");
}

} // namespace lumora::waymark
