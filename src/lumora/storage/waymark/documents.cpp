// The store's metadata documents, read and written as files (zarr 3's zarr.json, zarr 2's
// .zarray/.zgroup/.zattrs): what a node is, its codecs, and whether its shape and chunk
// grid can be right, before any data is read.
#include "waymark.hpp"

#include <cmath>
#include <set>

namespace lumora::waymark {

// A member of a metadata document read from disk: None when absent or when the
// document is no dict, so lookups chain over documents of any shape.
nb::object doc_get(nb::handle d, const char *key) {
    if (!PyDict_Check(d.ptr())) return nb::none();
    PyObject *v = PyDict_GetItemString(d.ptr(), key);
    return v ? nb::borrow(v) : nb::none();
}

bool is_text(nb::handle v, const char *text) { return PyUnicode_Check(v.ptr()) && rt::str(v) == text; }

// The numcodecs codec that gives the blosc bytes of an array's metadata (zarr 3's codec
// list or zarr 2's compressor), or None when its encoding is anything but plain bytes
// (little-endian, C order) through blosc.
nb::object blosc_codec(nb::handle doc, bool v3) {
    nb::object numcodecs = rt::import("numcodecs");
    if (!v3) {
        nb::object comp = doc_get(doc, "compressor");
        if (!doc_get(doc, "filters").is_none() || !is_text(doc_get(doc, "order"), "C") ||
            !is_text(doc_get(comp, "id"), "blosc"))
            return nb::none();
        return numcodecs.attr("Blosc")("cname"_a = doc_get(comp, "cname"), "clevel"_a = doc_get(comp, "clevel"),
                                       "shuffle"_a = doc_get(comp, "shuffle"),
                                       "blocksize"_a = doc_get(comp, "blocksize"));
    }
    nb::object codecs = doc_get(doc, "codecs");
    if (!PyList_Check(codecs.ptr()) || PyList_GET_SIZE(codecs.ptr()) != 2) return nb::none();
    nb::object first = nb::borrow(PyList_GET_ITEM(codecs.ptr(), 0)),
               second = nb::borrow(PyList_GET_ITEM(codecs.ptr(), 1));
    if (!is_text(doc_get(first, "name"), "bytes") || !is_text(doc_get(second, "name"), "blosc")) return nb::none();
    nb::object endian = doc_get(doc_get(first, "configuration"), "endian");
    if (!endian.is_none() && !is_text(endian, "little")) return nb::none();
    nb::object conf = doc_get(second, "configuration");
    nb::object shuffle = doc_get(conf, "shuffle");
    int sh = is_text(shuffle, "noshuffle")    ? 0
             : is_text(shuffle, "shuffle")    ? 1
             : is_text(shuffle, "bitshuffle") ? 2
                                              : -1;
    if (sh < 0 || !PyLong_Check(doc_get(conf, "typesize").ptr())) return nb::none();
    return numcodecs.attr("Blosc")("cname"_a = doc_get(conf, "cname"), "clevel"_a = doc_get(conf, "clevel"),
                                   "shuffle"_a = sh, "blocksize"_a = doc_get(conf, "blocksize"),
                                   "typesize"_a = doc_get(conf, "typesize"));
}

// JSON documents of the store, read and written as files. A document is read through one
// open file, so a swap of its checkpoint meanwhile gives the old text or the new, never
// the first bytes of one and the rest of the other. One that does not parse raises
// ValueError naming the file.
nb::object load_json(const std::string &path) {
    std::string text;
    bool missing = false;
    std::error_code err;
    {
        rt::ReleasedGil nogil;
        err = fsx::platform::read_whole_file(path, text, missing, 64u << 20);
    }
    if (missing) return nb::object();
    if (err) fsx::raise_os_error(err, path);
    nb::object blob = rt::steal_or_throw(PyBytes_FromStringAndSize(text.data(), (Py_ssize_t) text.size()));
    try {
        return S.json.get().attr("loads")(blob);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw; // JSONDecodeError, UnicodeDecodeError
        raise_value_error_from(e, "Metadata document " + rt::str(fs_text(path)) + " is not valid JSON");
    }
}

// A document as one text, keys sorted: what a checksum of the document is taken over.
std::string canonical(nb::handle doc) {
    return rt::str(S.json.get().attr("dumps")(doc, "sort_keys"_a = true, "separators"_a = nb::make_tuple(",", ":")));
}

void dump_json(const std::string &path, nb::handle doc) {
    nb::object text = S.json.get().attr("dumps")(doc, "indent"_a = 2).attr("encode")("utf-8");
    std::error_code err;
    {
        rt::ReleasedGil nogil;
        err = fsx::platform::write_file(path, PyBytes_AS_STRING(text.ptr()), (size_t) PyBytes_GET_SIZE(text.ptr()));
    }
    if (err) fsx::raise_os_error(err, path);
}

// What the metadata files at `path` describe: 0 nothing, 1 a group (`doc` its attributes),
// 2 an array (`doc` its metadata); zarr 3 and zarr 2 layouts alike.
int node_at(const std::string &path, nb::object &doc) {
    if (nb::object meta = load_json(path + "/zarr.json"); meta.is_valid()) {
        nb::object type = doc_get(meta, "node_type");
        if (is_text(type, "array")) {
            doc = meta;
            return 2;
        }
        if (!is_text(type, "group")) return 0;
        doc = doc_get(meta, "attributes");
        if (!PyDict_Check(doc.ptr())) doc = nb::dict();
        return 1;
    }
    if (fsx::path_exists(path + "/.zarray")) {
        doc = load_json(path + "/.zarray");
        return doc.is_valid() && PyDict_Check(doc.ptr()) ? 2 : 0;
    }
    if (fsx::path_exists(path + "/.zgroup")) {
        doc = load_json(path + "/.zattrs");
        if (!doc.is_valid() || !PyDict_Check(doc.ptr())) doc = nb::dict();
        return 1;
    }
    return 0;
}

// Codecs a checkpoint array may use: none of them runs code while decoding.
bool codec_allowed(const std::string &id) {
    static const std::set<std::string> ok = {"bytes",
                                             "blosc",
                                             "zstd",
                                             "gzip",
                                             "zlib",
                                             "lz4",
                                             "bz2",
                                             "lzma",
                                             "transpose",
                                             "crc32c",
                                             "sharding_indexed",
                                             "endian",
                                             "numcodecs.blosc",
                                             "numcodecs.zstd",
                                             "numcodecs.zlib",
                                             "numcodecs.gzip",
                                             "numcodecs.lz4",
                                             "numcodecs.bz2",
                                             "numcodecs.lzma"};
    return ok.count(id) > 0;
}

void collect_codec_ids(nb::handle spec, std::vector<std::string> &ids, int depth) {
    if (spec.is_none() || depth > 8) return;
    if (PyList_Check(spec.ptr()) || PyTuple_Check(spec.ptr())) {
        for (nb::handle c : spec) collect_codec_ids(c, ids, depth + 1);
        return;
    }
    if (PyDict_Check(spec.ptr())) {
        for (const char *key : {"name", "id"}) {
            PyObject *v = PyDict_GetItemString(spec.ptr(), key);
            if (v && PyUnicode_Check(v)) ids.push_back(rt::str(v));
        }
        PyObject *conf = PyDict_GetItemString(spec.ptr(), "configuration");
        if (conf && PyDict_Check(conf)) {
            PyObject *inner = PyDict_GetItemString(conf, "codecs");
            if (inner) collect_codec_ids(nb::borrow(inner), ids, depth + 1);
            PyObject *index = PyDict_GetItemString(conf, "index_codecs");
            if (index) collect_codec_ids(nb::borrow(index), ids, depth + 1);
        }
        return;
    }
    nb::object id = rt::optional_attr(spec, "codec_id");
    ids.push_back(id.is_valid() ? rt::str(id) : std::string("?"));
}

// One dimension list of an array's metadata; false when it is not a tuple of numbers.
bool read_dims(nb::handle seq, std::vector<double> &out) {
    if (!PyTuple_Check(seq.ptr()) && !PyList_Check(seq.ptr())) return false;
    for (nb::handle d : seq) {
        PyObject *idx = PyNumber_Index(d.ptr());
        if (!idx) {
            PyErr_Clear();
            return false;
        }
        double v = PyLong_AsDouble(idx);
        Py_DECREF(idx);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            v = 1e300;
        }
        out.push_back(v);
    }
    return true;
}

// The uncompressed size of an array, after checking its shape and chunk grid. Reading
// visits every chunk the grid names, present or not, so a grid of tiny chunks over a
// large shape (one edited number does it) would cost minutes and memory for nothing:
// beyond a few thousand chunks they must average 16 KiB, four times below the smallest
// chunks zarr picks by itself.
double checked_nbytes(nb::handle shape, nb::handle chunks, double itemsize, const std::string &where) {
    std::vector<double> s, c;
    bool ok = read_dims(shape, s) && read_dims(chunks, c) && s.size() == c.size();
    double elements = 1, count = 1;
    for (size_t i = 0; ok && i < s.size(); ++i) {
        // Beyond 2**62 no size is real, and none can be counted in 64 bits.
        if (s[i] < 0 || c[i] <= 0 || s[i] > 0x1p62 || c[i] > 0x1p62) ok = false;
        elements *= s[i];
        count *= std::ceil(s[i] / (c[i] > 0 ? c[i] : 1));
    }
    double bytes = elements * itemsize;
    if (ok && bytes <= 0x1p62 && (count <= 4096 || bytes >= count * 16384.0)) return bytes;
    std::string grid = ok ? ": " + rt::fixed(count, 0) + " chunks for " + rt::fixed(bytes, 0) + " bytes" : "";
    auto text = [](nb::handle v) { return rt::repr(PyList_Check(v.ptr()) ? nb::object(nb::tuple(v)) : nb::borrow(v)); };
    rt::raise_value_error("Checkpoint array " + where + " has a shape and chunk grid that cannot be right (shape " +
                          text(shape) + ", chunks " + text(chunks) + grid + ")");
}

double checked_nbytes(nb::handle arr, const std::string &where) {
    double itemsize = rt::to_double(S.np.get().attr("dtype")(arr.attr("dtype")).attr("itemsize"));
    return checked_nbytes(arr.attr("shape"), arr.attr("chunks"), itemsize, where);
}

} // namespace lumora::waymark
