// Training checkpoints in a Zarr hierarchy (zarr 2 or 3), one group per epoch.
//
// A save validates and converts everything first, builds the checkpoint under a
// temporary group name, fsyncs it and swaps it in by renaming directories, so an
// interrupted or failed save leaves the earlier checkpoint of that epoch intact.
// Arrays of plain numbers are chunked so each chunk is one contiguous run of their
// bytes, and their chunks are compressed, written and read on several threads, in the
// files and encoding zarr itself uses; zarr writes the metadata of the first array of
// each dtype and the others reuse it, and loading reads the metadata files directly
// (anything unusual goes back to zarr).
// Pruning renames a checkpoint out of the listing before deleting it. A manager
// opened on the directory finishes or undoes a swap that a dead process left half
// done and removes its leftovers. Loading refuses a checkpoint with recorded members
// missing, and array metadata whose chunk grid cannot be right. Values NumPy cannot
// store as numbers become JSON attributes; no object or pickle codec is ever written
// or read.
// Other processes save and prune in the same folder while a load runs. Every group and
// array of a save records the save's identifier, every array a CRC-32C of its bytes, and
// the model group one of the checkpoint's attributes; a load checks them all, and takes
// the checkpoint for one save only when it names the same save before and after.
#include <lumora/circuit/convert.hpp>
#include <lumora/engine/parallel.hpp>
#include <lumora/runtime/runtime.hpp>
#include <lumora/storage/console.hpp>
#include <lumora/storage/crc32c.hpp>
#include <lumora/storage/durable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace fsx = lumora::storage;
namespace crc = lumora::storage::crc32c;
namespace nb = nanobind;
using namespace nb::literals;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

// Attribute of the groups below a checkpoint that records what plain zarr cannot:
// member order, int keys and JSON leaves; the identifier of the save that wrote the
// group ("save"); and the CRC-32C of the record itself ("crc32c", over the other fields),
// so that an edit of any of them is seen. The model group's also records the checkpoint
// group's attributes, one CRC-32C each ("attributes") and all together
// ("metadata_crc32c", what earlier versions check), and whether the save wrote an
// optimizer group.
constexpr const char *kLayout = "lumora_layout";
// Attribute of every array a save writes: {"save", "crc32c", "dtype", "shape"}, the
// CRC-32C of the array's C-order little-endian bytes, and the dtype (little-endian
// form) and shape those bytes have. The checkpoint group's own attributes stay the
// caller's metadata.
constexpr const char *kCheck = "lumora_check";
// Group-name prefixes of a save or prune in progress; none begins with "epoch_".
const std::string kPartial = "partial-", kReady = "ready-", kReplaced = "replaced-", kRemoved = "removed-";

LUMORA_NAMES(_lock, acquire, release, _save_sync, _load_sync);

struct State {
    rt::Immortal zarr, np, path_cls, rlock, rmtree, mapping, np_generic, group_cls, json, deepcopy, os, is_regular;
    fsx::Printer print;
};
State S;
std::atomic<unsigned long long> seq{0};

using fsx::fs_text;
using rt::RecursionGuard;

// Holds the manager's lock; acquiring waits with the GIL released.
struct Locked {
    nb::object lock;
    explicit Locked(nb::handle self) : lock(rt::getattr(self, N._lock)) { rt::call_method(lock, N.acquire); }
    ~Locked() {
        rt::keep_error([&] { rt::call_method(lock, N.release); });
    }
};

std::string group_name(nb::handle epoch) {
    nb::object spec = nb::str("04d");
    return "epoch_" + rt::str(rt::steal_or_throw(PyObject_Format(epoch.ptr(), spec.ptr())));
}

bool has_member(nb::handle group, const std::string &name) {
    nb::object n = rt::text(name);
    int r = PySequence_Contains(group.ptr(), n.ptr());
    rt::check(r >= 0);
    return r == 1;
}

int node_at(const std::string &path, nb::object &doc);

// ------------------------------------------------------------------ JSON values

std::string tname(nb::handle o) { return Py_TYPE(o.ptr())->tp_name; }

nb::object json_value(nb::handle v, const std::string &where) {
    RecursionGuard guard(" while converting a checkpoint value to JSON");
    if (v.is_none() || PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
        PyUnicode_Check(v.ptr()))
        return nb::borrow(v);
    if (rt::is_instance(v, S.np_generic)) {
        nb::object item = v.attr("item")();
        if (rt::is_instance(item, S.np_generic))
            rt::raise_type_error(where + ": a value of type " + tname(v) + " cannot be stored as JSON");
        return json_value(item, where);
    }
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        nb::object items = rt::steal_or_throw(PySequence_List(v.ptr()));
        nb::list out;
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            out.append(json_value(PyList_GET_ITEM(items.ptr(), i), where + "[" + std::to_string(i) + "]"));
        return out;
    }
    if (PyDict_Check(v.ptr()) || rt::is_instance(v, S.mapping)) {
        nb::object items = rt::steal_or_throw(PyMapping_Items(v.ptr()));
        nb::dict out;
        for (nb::handle kv : items) {
            nb::handle k = PyTuple_GET_ITEM(kv.ptr(), 0), val = PyTuple_GET_ITEM(kv.ptr(), 1);
            if (!PyUnicode_Check(k.ptr()))
                rt::raise_type_error(where + ": key " + rt::repr(k) + " of type " + tname(k) +
                                     " cannot be stored as JSON (keys must be str)");
            out[k] = json_value(val, where + "[" + rt::repr(k) + "]");
        }
        return out;
    }
    rt::raise_type_error(where + ": a value of type " + tname(v) + " cannot be stored as JSON");
}

// ------------------------------------------------------------------ planning a save

struct Node {
    enum Kind { ARRAY, GROUP, JSON } kind;
    std::string name;
    bool int_key = false;
    nb::object value; // array, or JSON value
    std::vector<Node> children;
};

void check_name(const std::string &name, nb::handle key) {
    const char *why = nullptr;
    if (name.empty()) why = "it is empty";
    else if (name.find('/') != std::string::npos) why = "it contains '/'";
    else if (name.find('\0') != std::string::npos) why = "it contains a NUL character";
    else if (name == "." || name == "..") why = "it is '.' or '..'";
    else if (name == "zarr.json" || name == ".zgroup" || name == ".zarray" || name == ".zattrs" || name == ".zmetadata")
        why = "it is a name the store reserves";
    if (why) rt::raise_value_error("Invalid checkpoint key " + rt::repr(key) + ": " + why);
}

// Array conversion of one value: cpu().detach().numpy(), numpy(), or numpy.asarray.
nb::object to_array(nb::handle v) {
    nb::object r;
    if (nb::object cpu = rt::optional_attr(v, "cpu"); cpu.is_valid()) r = cpu().attr("detach")().attr("numpy")();
    else if (nb::object np_m = rt::optional_attr(v, "numpy"); np_m.is_valid()) r = np_m();
    else r = S.np.get().attr("asarray")(v);
    return S.np.get().attr("asarray")(r);
}

bool numeric(nb::handle arr) {
    std::string kind = rt::str(arr.attr("dtype").attr("kind"));
    return kind.size() == 1 && std::string("biufc").find(kind[0]) != std::string::npos;
}

void plan_group(nb::handle mapping, const std::string &where, std::vector<Node> &out) {
    RecursionGuard guard(" while reading a checkpoint state");
    nb::object items = rt::steal_or_throw(PyMapping_Items(mapping.ptr()));
    std::set<std::string> seen;
    for (nb::handle kv : items) {
        nb::object key = nb::borrow(PyTuple_GET_ITEM(kv.ptr(), 0));
        nb::object value = nb::borrow(PyTuple_GET_ITEM(kv.ptr(), 1));
        Node node;
        node.name = rt::str(key);
        node.int_key = PyLong_CheckExact(key.ptr());
        check_name(node.name, key);
        if (!seen.insert(node.name).second)
            rt::raise_value_error("Invalid checkpoint key " + rt::repr(key) + ": another key of " + where +
                                  " has the same name");
        std::string path = where + "[" + rt::repr(key) + "]";
        if (PyDict_Check(value.ptr()) || rt::is_instance(value, S.mapping)) {
            node.kind = Node::GROUP;
            plan_group(value, path, node.children);
        } else {
            nb::object arr;
            try {
                arr = to_array(value);
            } catch (nb::python_error &e) {
                // Ragged lists and the like: kept as JSON when they are JSON.
                if (!e.matches(PyExc_ValueError)) throw;
            }
            if (arr.is_valid() && numeric(arr)) {
                node.kind = Node::ARRAY;
                node.value = arr;
            } else {
                node.kind = Node::JSON;
                node.value = json_value(value, path);
            }
        }
        out.push_back(std::move(node));
    }
}

// ------------------------------------------------------------------ chunk-parallel array I/O
//
// zarr's per-array and per-chunk calls cost more than the data: chunks are compressed
// (numcodecs' Blosc, which runs without the GIL), written and read here on several
// threads at once, in exactly the files and encoding zarr itself uses.

constexpr double kChunkBytes = 4 << 20; // chunk size the writer aims at

// Runs task(i) for every i < n on a few threads that hold the GIL except where a task lets
// it go; the calling thread waits without it, answering signals. The first error stops the
// remaining tasks and is raised here. As many threads as the engine's pool may use
// (set_num_threads, LUMORA_NUM_THREADS, the cores the process may run on), at most 8:
// more do not make a disk faster.
void run_parallel(size_t n, const std::function<void(size_t)> &task) {
    if (n == 0) return;
    lumora::circuit::install_engine_hooks();
    size_t limit = (size_t) std::clamp(lumora::engine::num_threads(), 1, 8);
    size_t threads = std::min(n, limit);
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    size_t running = threads;
    nb::object error; // set under the GIL
    auto worker = [&] {
        PyGILState_STATE g = PyGILState_Ensure();
        while (!stop.load()) {
            size_t i = next.fetch_add(1);
            if (i >= n) break;
            try {
                task(i);
            } catch (nb::python_error &e) {
                if (!error.is_valid()) error = nb::borrow(e.value());
                stop = true;
            } catch (std::bad_alloc &) {
                if (!error.is_valid())
                    error = nb::borrow(PyExc_MemoryError)("out of memory while moving checkpoint chunks");
                stop = true;
            } catch (std::exception &) {
                if (!error.is_valid()) error = nb::borrow(PyExc_RuntimeError)("checkpoint chunk I/O failed");
                stop = true;
            }
        }
        PyGILState_Release(g);
        std::lock_guard<std::mutex> lk(mu);
        if (--running == 0) cv.notify_all();
    };
    std::vector<std::thread> pool;
    {
        nb::gil_scoped_release nogil;
        size_t started = 0;
        try {
            for (; started < threads; ++started) pool.emplace_back(worker);
        } catch (const std::system_error &) {
            // Out of threads or address space: the ones running do the work, or this thread alone.
            std::lock_guard<std::mutex> lk(mu);
            running -= threads - started;
        }
        if (started == 0) {
            running = 1;
            worker();
        }
        std::unique_lock<std::mutex> lk(mu);
        while (running > 0) {
            if (cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return running == 0; })) break;
            lk.unlock();
            bool interrupted;
            {
                nb::gil_scoped_acquire gil;
                interrupted = PyErr_CheckSignals() < 0;
                if (interrupted) {
                    nb::python_error e;
                    if (!error.is_valid()) error = nb::borrow(e.value());
                }
            }
            if (interrupted) stop = true;
            lk.lock();
        }
        lk.unlock();
        for (std::thread &t : pool) t.join();
    }
    if (error.is_valid()) {
        PyErr_SetObject((PyObject *) Py_TYPE(error.ptr()), error.ptr());
        throw nb::python_error();
    }
}

bool little_endian_host() {
    const uint16_t one = 1;
    return *(const uint8_t *) &one == 1;
}

// A C-contiguous, native little-endian number array: its bytes are the chunk encoding's.
bool plain_numbers(nb::handle dtype) {
    std::string order = rt::str(dtype.attr("byteorder"));
    return little_endian_host() && (order == "=" || order == "<" || order == "|");
}

// The chunk key of a grid position: "c/1/0" (zarr 3's default) or "1.0" (zarr 2's).
std::string chunk_key(const std::vector<size_t> &coords, bool v3, char sep) {
    std::string key = v3 ? "c" : "";
    for (size_t i = 0; i < coords.size(); ++i) {
        if (v3 || i > 0) key += sep;
        key += std::to_string(coords[i]);
    }
    if (coords.empty() && !v3) key = "0";
    return key;
}

std::vector<size_t> unravel(size_t index, const std::vector<size_t> &grid) {
    std::vector<size_t> c(grid.size());
    for (size_t i = grid.size(); i-- > 0;) {
        c[i] = index % grid[i];
        index /= grid[i];
    }
    return c;
}

std::vector<size_t> size_list(nb::handle seq) {
    std::vector<size_t> out;
    for (nb::handle d : seq) out.push_back(nb::cast<size_t>(d));
    return out;
}

nb::tuple size_tuple(const std::vector<size_t> &v) {
    nb::list l;
    for (size_t x : v) l.append(x);
    return nb::tuple(l);
}

// One large array on its way to disk: chunks (1, ..., 1, k, full rest), so that every
// chunk is one contiguous run of the array's bytes and only the last along the split
// axis needs padding.
struct WriteArray {
    nb::object flat, codec, dtype;
    nb::object doc; // its metadata, written once its checksum is known
    std::string dir;
    bool v3 = false;
    const char *base = nullptr; // the bytes of `flat`
    std::vector<size_t> shape, grid;
    size_t split = 0, k = 1, rest = 1, itemsize = 1;
    std::vector<uint32_t> crcs; // of each chunk's bytes, padding excluded
    std::vector<uint64_t> lens;
    size_t chunks() const {
        size_t n = 1;
        for (size_t g : grid) n *= g;
        return n;
    }
};

std::vector<size_t> chunk_shape_for(const std::vector<size_t> &shape, size_t itemsize, size_t &split, size_t &k,
                                    size_t &rest) {
    size_t target = std::max<size_t>(1, (size_t) kChunkBytes / itemsize);
    split = 0;
    rest = 1;
    k = 1;
    if (shape.empty()) return {};
    for (size_t i = 1; i < shape.size(); ++i) rest *= shape[i];
    while (split + 1 < shape.size() && rest > target) rest /= shape[++split];
    k = std::max<size_t>(1, std::min(shape[split], target / rest));
    std::vector<size_t> chunk(shape.size(), 1);
    chunk[split] = k;
    for (size_t i = split + 1; i < shape.size(); ++i) chunk[i] = shape[i];
    return chunk;
}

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

// JSON documents of the store, read and written as files.
nb::object load_json(const std::string &path) {
    size_t size = 0;
    bool missing = false;
    std::error_code err = fsx::platform::file_size(path, size, missing);
    if (missing) return nb::object();
    if (!err && size > (64u << 20)) err = std::make_error_code(std::errc::file_too_large);
    if (err) fsx::raise_os_error(err, path);
    nb::object blob = rt::steal_or_throw(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t) size));
    {
        nb::gil_scoped_release nogil;
        err = fsx::platform::read_file(path, PyBytes_AS_STRING(blob.ptr()), size);
    }
    if (err) fsx::raise_os_error(err, path);
    return S.json.get().attr("loads")(blob);
}

// A document as one text, keys sorted: what a checksum of the document is taken over.
std::string canonical(nb::handle doc) {
    return rt::str(S.json.get().attr("dumps")(doc, "sort_keys"_a = true, "separators"_a = nb::make_tuple(",", ":")));
}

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

void seal_layout(nb::dict &layout) {
    layout["crc32c"] = nb::int_((long long) layout_crc(layout));
}

void dump_json(const std::string &path, nb::handle doc) {
    nb::object text = S.json.get().attr("dumps")(doc, "indent"_a = 2).attr("encode")("utf-8");
    std::error_code err;
    {
        nb::gil_scoped_release nogil;
        err = fsx::platform::write_file(path, PyBytes_AS_STRING(text.ptr()), (size_t) PyBytes_GET_SIZE(text.ptr()));
    }
    if (err) fsx::raise_os_error(err, path);
}

// The chunk's bytes are copied first, and both the checksum and the encoding are taken
// from the copy: an array that the caller changes during the save gives a checkpoint
// whose checksum still matches its files.
void write_chunk(WriteArray &a, size_t index) {
    std::vector<size_t> gc = unravel(index, a.grid);
    size_t start = 0, count = 1;
    if (!a.shape.empty()) {
        size_t lead = 0; // position along the axes before the split one
        for (size_t i = 0; i < a.split; ++i) lead = lead * a.shape[i] + gc[i];
        size_t row = gc[a.split] * a.k;
        size_t rows = std::min(a.k, a.shape[a.split] - row);
        start = (lead * a.shape[a.split] + row) * a.rest;
        count = rows * a.rest;
    }
    // the edge chunk is stored at full size, padded with the fill value 0
    const size_t full = (a.shape.empty() ? 1 : a.k * a.rest) * a.itemsize, used = count * a.itemsize;
    nb::object copy = rt::steal_or_throw(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t) full));
    {
        nb::gil_scoped_release nogil;
        char *dst = PyBytes_AS_STRING(copy.ptr());
        std::memcpy(dst, a.base + start * a.itemsize, used);
        std::memset(dst + used, 0, full - used);
        a.crcs[index] = crc::of(dst, used);
        a.lens[index] = used;
    }
    nb::object piece = S.np.get().attr("frombuffer")(copy, "dtype"_a = a.dtype);
    nb::object blob = a.codec.attr("encode")(piece);
    if (!PyBytes_Check(blob.ptr())) blob = nb::bytes(nb::borrow(blob));
    std::string path = a.dir + "/" + chunk_key(gc, a.v3, a.v3 ? '/' : '.');
    const char *data = PyBytes_AS_STRING(blob.ptr());
    size_t size = (size_t) PyBytes_GET_SIZE(blob.ptr());
    std::error_code err;
    {
        nb::gil_scoped_release nogil;
        if (a.v3) err = fsx::platform::make_dirs(fsx::platform::parent_dir(path));
        if (!err) err = fsx::platform::write_file(path, data, size);
    }
    if (err) fsx::raise_os_error(err, path);
}

// One large array on its way into memory; any chunk grid, chunks decoded in place where
// they are one contiguous run of the output.
struct ReadArray {
    nb::object out, flat, codec; // output, its flat view, a Blosc codec to decode with
    std::string dir, where;
    bool v3 = false;
    char sep = '.';
    std::vector<size_t> shape, chunk, grid;
    size_t itemsize = 1;
    std::string fill; // one element of the fill value
    char *base = nullptr;
    // Written by a save that records checksums: every chunk must be there, and the bytes
    // must give `crc`.
    bool checked = false;
    uint32_t crc = 0;
    size_t nbytes() const {
        size_t n = itemsize;
        for (size_t d : shape) n *= d;
        return n;
    }
    size_t chunks() const {
        size_t n = 1;
        for (size_t g : grid) n *= g;
        return n;
    }
};

// Copies (or fills, when `src` is null) the box of one chunk into the output.
void place_box(const ReadArray &a, const std::vector<size_t> &gc, const char *src) {
    size_t nd = a.shape.size();
    if (nd == 0) {
        std::memcpy(a.base, src ? src : a.fill.data(), a.itemsize);
        return;
    }
    std::vector<size_t> start(nd), extent(nd);
    for (size_t i = 0; i < nd; ++i) {
        start[i] = gc[i] * a.chunk[i];
        extent[i] = std::min(a.chunk[i], a.shape[i] - start[i]);
    }
    size_t run = extent[nd - 1] * a.itemsize;
    std::vector<size_t> idx(nd, 0);
    while (true) {
        size_t o = 0, c = 0;
        for (size_t i = 0; i < nd; ++i) {
            o = o * a.shape[i] + start[i] + idx[i];
            c = c * a.chunk[i] + idx[i];
        }
        char *dst = a.base + o * a.itemsize;
        if (src) std::memcpy(dst, src + c * a.itemsize, run);
        else
            for (size_t j = 0; j < extent[nd - 1]; ++j) std::memcpy(dst + j * a.itemsize, a.fill.data(), a.itemsize);
        size_t i = nd - 1;
        while (i-- > 0) {
            if (++idx[i] < extent[i]) break;
            idx[i] = 0;
        }
        if (i == (size_t) -1) break;
    }
}

// A payload the codec cannot decode is a damaged chunk like any other.
void decode_chunk(const ReadArray &a, nb::handle blob, nb::handle out, const std::string &key) {
    try {
        a.codec.attr("decode")(blob, "out"_a = out);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        rt::raise_value_error("Checkpoint array " + a.where + " has a damaged chunk " + key);
    }
}

void read_chunk(const ReadArray &a, size_t index) {
    std::vector<size_t> gc = unravel(index, a.grid);
    std::string key = chunk_key(gc, a.v3, a.sep);
    std::string path = a.dir + "/" + key;
    size_t chunk_elems = 1;
    for (size_t c : a.chunk) chunk_elems *= c;
    size_t chunk_bytes = chunk_elems * a.itemsize;
    size_t size = 0;
    bool missing = false;
    std::error_code err;
    {
        nb::gil_scoped_release nogil;
        err = fsx::platform::file_size(path, size, missing);
        if (!err && missing && !a.checked) place_box(a, gc, nullptr); // never written: the fill value
    }
    if (err) fsx::raise_os_error(err, path);
    // This writer writes every chunk: one missing is a lost file, an incomplete copy or a
    // checkpoint pruned while it was read.
    if (missing && a.checked) rt::raise_value_error("Checkpoint array " + a.where + " is missing its chunk " + key);
    if (missing) return;
    // Blosc adds at most a 16-byte header; anything larger is no chunk of this array.
    if (size < 16 || size > chunk_bytes + 16 + 1024)
        rt::raise_value_error("Checkpoint array " + a.where + " has a damaged chunk " + key);
    nb::object blob = rt::steal_or_throw(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t) size));
    char *buf = PyBytes_AS_STRING(blob.ptr());
    {
        nb::gil_scoped_release nogil;
        err = fsx::platform::read_file(path, buf, size);
    }
    if (err) fsx::raise_os_error(err, path);
    const unsigned char *h = (const unsigned char *) buf;
    size_t nbytes = (size_t) h[4] | (size_t) h[5] << 8 | (size_t) h[6] << 16 | (size_t) h[7] << 24;
    size_t cbytes = (size_t) h[12] | (size_t) h[13] << 8 | (size_t) h[14] << 16 | (size_t) h[15] << 24;
    if (nbytes != chunk_bytes || cbytes != size)
        rt::raise_value_error("Checkpoint array " + a.where + " has a damaged chunk " + key);
    // A chunk that is whole rows of the output decodes straight into it.
    size_t nd = a.shape.size(), lead = 0;
    while (lead < nd && a.chunk[lead] == 1) ++lead;
    bool flat = (gc.empty() || (lead == nd) ||
                 ((gc[lead] + 1) * a.chunk[lead] <= a.shape[lead] &&
                  std::equal(a.chunk.begin() + lead + 1, a.chunk.end(), a.shape.begin() + lead + 1)));
    if (flat) {
        size_t o = 0;
        for (size_t i = 0; i < nd; ++i) o = o * a.shape[i] + gc[i] * a.chunk[i];
        nb::object view =
            rt::steal_or_throw(PySequence_GetSlice(a.flat.ptr(), (Py_ssize_t) o, (Py_ssize_t) (o + chunk_elems)));
        decode_chunk(a, blob, view, key);
        return;
    }
    nb::object tmp = S.np.get().attr("empty")(chunk_bytes, "dtype"_a = "uint8");
    decode_chunk(a, blob, tmp, key);
    Py_buffer view;
    rt::check(PyObject_GetBuffer(tmp.ptr(), &view, PyBUF_SIMPLE) == 0);
    {
        nb::gil_scoped_release nogil;
        place_box(a, gc, (const char *) view.buf);
    }
    PyBuffer_Release(&view);
}

// ------------------------------------------------------------------ writing

// The dtype in little-endian form ("<f8", "|b1"): the byte order checksums are taken in.
std::string le_dtype(nb::handle dtype) { return rt::str(dtype.attr("newbyteorder")("<").attr("str")); }

nb::dict make_check(const std::string &save, uint32_t sum, nb::handle dtype, const std::vector<size_t> &shape) {
    nb::dict c;
    c["save"] = rt::text(save);
    c["crc32c"] = nb::int_((long long) sum);
    c["dtype"] = rt::text(le_dtype(dtype));
    c["shape"] = nb::list(size_tuple(shape));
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
        nb::gil_scoped_release nogil;
        sum = crc::of(view.buf, (size_t) view.len);
    }
    PyBuffer_Release(&view);
    return sum;
}

// Identifies one save among all saves of any epoch, in any process.
std::string new_save_id() {
    uint64_t r = 0;
    try {
        std::random_device rd;
        r = ((uint64_t) rd() << 32) ^ rd();
    } catch (const std::exception &) {
        // the clock, the process and the counter still tell saves apart
    }
    auto t = (unsigned long long) std::chrono::system_clock::now().time_since_epoch().count();
    char buf[80];
    std::snprintf(buf, sizeof buf, "%016llx-%lx-%016llx", t, (long) fsx::platform::current_pid(),
                  (unsigned long long) (r ^ ++seq));
    return buf;
}

// An array zarr writes itself (an encoding this writer does not produce); it returns the
// array, whose attributes then get the checksum.
nb::object write_array(nb::handle self, nb::handle group, const Node &n, bool overwrite) {
    nb::object codec = self.attr("compressor");
    nb::str name(n.name.c_str(), n.name.size());
    if (rt::truthy(self.attr("is_zarr_v3"))) {
        nb::list compressors;
        compressors.append(codec);
        return group.attr("create_array")("name"_a = name, "data"_a = n.value, "compressors"_a = compressors,
                                          "overwrite"_a = true);
    }
    if (overwrite) return group.attr("array")(name, "data"_a = n.value, "compressor"_a = codec, "overwrite"_a = true);
    return group.attr("array")(name, "data"_a = n.value, "compressor"_a = codec);
}

void check_zarr_written(nb::handle created, nb::handle value, const std::string &save) {
    nb::object arr = S.np.get().attr("asarray")(value);
    created.attr("attrs")[kCheck] = make_check(save, values_crc(arr), arr.attr("dtype"), size_list(arr.attr("shape")));
}

// zarr's metadata of the first array of each dtype in a save, reused with other shapes
// and chunks for the rest: one zarr call per dtype rather than one per array.
struct ArrayTemplate {
    nb::object doc, codec; // codec None: an encoding this writer does not produce
};
using Templates = std::map<std::string, ArrayTemplate>;

// Numbers in plain bytes get their chunks later, all at once (`big`), and their metadata
// after that, with the checksum of the chunks.
bool write_plain(nb::handle self, nb::handle group, const Node &n, bool overwrite, const std::string &path,
                 std::vector<WriteArray> &big, Templates &templates, const std::string &save) {
    nb::object arr = n.value, dtype = arr.attr("dtype");
    if (!plain_numbers(dtype)) return false;
    WriteArray w;
    w.v3 = rt::truthy(self.attr("is_zarr_v3"));
    w.shape = size_list(arr.attr("shape"));
    w.itemsize = nb::cast<size_t>(dtype.attr("itemsize"));
    std::vector<size_t> chunk = chunk_shape_for(w.shape, w.itemsize, w.split, w.k, w.rest);
    for (size_t i = 0; i < chunk.size(); ++i) w.grid.push_back((w.shape[i] + chunk[i] - 1) / chunk[i]);
    w.dir = path + "/" + n.name;
    std::string meta = w.dir + (w.v3 ? "/zarr.json" : "/.zarray");
    std::string key = rt::str(dtype.attr("str"));
    auto it = templates.find(key);
    if (it == templates.end()) {
        nb::str name(n.name.c_str(), n.name.size());
        nb::object codec = self.attr("compressor"), created;
        if (w.v3) {
            nb::list compressors;
            compressors.append(codec);
            created = group.attr("create_array")("name"_a = name, "shape"_a = size_tuple(w.shape), "dtype"_a = dtype,
                                                 "chunks"_a = size_tuple(chunk), "compressors"_a = compressors,
                                                 "overwrite"_a = true);
        } else {
            created = group.attr("create")(name, "shape"_a = size_tuple(w.shape), "chunks"_a = size_tuple(chunk),
                                           "dtype"_a = dtype, "compressor"_a = codec, "overwrite"_a = overwrite);
        }
        ArrayTemplate t;
        t.doc = load_json(meta);
        t.codec = t.doc.is_valid() ? blosc_codec(t.doc, w.v3) : nb::none();
        it = templates.emplace(key, t).first;
        if (t.codec.is_none()) { // zarr writes the data
            created[nb::ellipsis()] = arr;
            check_zarr_written(created, arr, save);
            return true;
        }
    } else if (it->second.codec.is_none()) {
        return false;
    }
    w.doc = S.deepcopy.get()(it->second.doc);
    w.doc["shape"] = nb::list(size_tuple(w.shape));
    if (w.v3) w.doc["chunk_grid"]["configuration"]["chunk_shape"] = nb::list(size_tuple(chunk));
    else w.doc["chunks"] = nb::list(size_tuple(chunk));
    std::error_code err = fsx::platform::make_dirs(w.dir);
    if (err) fsx::raise_os_error(err, w.dir);
    w.codec = it->second.codec;
    w.dtype = dtype;
    w.flat = S.np.get().attr("ascontiguousarray")(arr).attr("reshape")(-1);
    Py_buffer view;
    rt::check(PyObject_GetBuffer(w.flat.ptr(), &view, PyBUF_C_CONTIGUOUS) == 0);
    w.base = (const char *) view.buf; // `flat` keeps its memory while the chunks are written
    PyBuffer_Release(&view);
    w.crcs.assign(w.chunks(), 0);
    w.lens.assign(w.chunks(), 0);
    big.push_back(std::move(w));
    return true;
}

// Metadata of the arrays whose chunks were just written, with their checksums.
void finish_arrays(std::vector<WriteArray> &big, const std::string &save) {
    for (WriteArray &w : big) {
        uint32_t sum = 0;
        for (size_t c = 0; c < w.crcs.size(); ++c) sum = crc::combine(sum, w.crcs[c], w.lens[c]);
        nb::dict attrs;
        attrs[kCheck] = make_check(save, sum, w.dtype, w.shape);
        if (w.v3) {
            w.doc["attributes"] = attrs;
            dump_json(w.dir + "/zarr.json", w.doc);
        } else {
            dump_json(w.dir + "/.zarray", w.doc);
            dump_json(w.dir + "/.zattrs", attrs);
        }
    }
}

// `path` is the group's directory: each array is handed to the disk as soon as it is
// written. Returns the layout recorded in the group's attributes.
nb::dict write_group(nb::handle self, nb::handle group, const std::vector<Node> &nodes, bool overwrite,
                     const std::string &path, std::vector<WriteArray> &big, Templates &templates,
                     const std::string &save) {
    nb::list order, int_keys;
    nb::dict json;
    for (const Node &n : nodes) {
        nb::str name(n.name.c_str(), n.name.size());
        order.append(name);
        if (n.int_key) int_keys.append(name);
        if (n.kind == Node::JSON) json[name] = n.value;
    }
    nb::dict layout;
    layout["order"] = order;
    layout["int_keys"] = int_keys;
    layout["json"] = json;
    layout["save"] = rt::text(save);
    seal_layout(layout);
    group.attr("attrs")[kLayout] = layout;
    for (const Node &n : nodes) {
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
        if (n.kind == Node::ARRAY) {
            if (write_plain(self, group, n, overwrite, path, big, templates, save)) continue;
            check_zarr_written(write_array(self, group, n, overwrite), n.value, save);
            fsx::start_writeback(path + "/" + n.name);
        } else if (n.kind == Node::GROUP) {
            write_group(self, group.attr("create_group")(nb::str(n.name.c_str(), n.name.size())), n.children, overwrite,
                        path + "/" + n.name, big, templates, save);
        }
    }
    return layout;
}

// ------------------------------------------------------------------ directory swaps

std::string dir_of(nb::handle self) { return fsx::fs_bytes(self.attr("checkpoint_dir")); }

// A link or a file is unlinked itself: whatever a link points at is never touched.
void remove_tree(const std::string &path) {
    if (fsx::platform::is_directory(path)) {
        rt::call1(S.rmtree.get(), fs_text(path));
        return;
    }
    if (std::error_code err = fsx::platform::remove_file(path)) fsx::raise_os_error(err, path);
}

std::vector<std::string> list_dir(const std::string &dir) {
    nb::gil_scoped_release nogil;
    return fsx::platform::list_dir(dir);
}

// Renames a checkpoint group out of the way, durably; false when it is not there (any
// longer): another process pruned or moved it first.
bool move_if_there(const std::string &from, const std::string &to) {
    std::error_code err;
    std::string failed = from;
    bool gone = false;
    {
        nb::gil_scoped_release nogil;
        if (!(err = fsx::platform::rename(from, to))) {
            failed = fsx::platform::parent_dir(to);
            err = fsx::platform::sync_file(failed);
        } else {
            gone = !fsx::platform::exists(from);
        }
    }
    if (gone) return false;
    if (err) fsx::raise_os_error(err, failed);
    return true;
}

std::string token() { return std::to_string(fsx::platform::current_pid()) + "x" + std::to_string(++seq); }

// "<prefix><group>-<pid>x<n>": the group and whether its process has gone.
bool parse_temp(const std::string &entry, const std::string &prefix, std::string &group, bool &dead) {
    if (entry.compare(0, prefix.size(), prefix) != 0) return false;
    size_t dash = entry.find_last_of('-');
    if (dash == std::string::npos || dash <= prefix.size()) return false;
    group = entry.substr(prefix.size(), dash - prefix.size());
    if (group.compare(0, 6, "epoch_") != 0) return false;
    long pid = std::strtol(entry.c_str() + dash + 1, nullptr, 10);
    dead = pid > 0 && pid != fsx::platform::current_pid() && !fsx::platform::process_alive(pid);
    return true;
}

bool parse_any_temp(const std::string &entry, std::string &group, bool &dead) {
    for (const std::string *prefix : {&kPartial, &kReady, &kReplaced, &kRemoved})
        if (parse_temp(entry, *prefix, group, dead)) return true;
    return false;
}

// Leftovers are removed where they can be; one that cannot is reported and left, so
// that the store still opens.
void discard(const std::string &path) {
    try {
        remove_tree(path);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        S.print.warning("Could not remove " + rt::str(fs_text(path)) + ": " + rt::str(e.value()));
    }
}

// zarr writes each metadata file through a temporary one beside it ("zarr.<32 hex>.partial",
// ".zgroup.<32 hex>.partial"), which a writer killed at that moment leaves behind, and warns
// about one at the root on every later open and listing. Its name carries no process: one
// left unchanged for a minute is a dead writer's, as a live one holds it for the moment
// that writing a small file takes (and one stopped longer than that gets an error from
// zarr when it renames its file, no damaged metadata).
constexpr double kStaleSeconds = 60;

bool zarr_temporary(const std::string &entry) {
    for (const char *prefix : {"zarr.", ".zgroup.", ".zattrs.", ".zarray."}) {
        size_t n = std::strlen(prefix);
        if (entry.compare(0, n, prefix) != 0) continue;
        std::string rest = entry.substr(n);
        return rest.size() == 40 && rest.compare(32, 8, ".partial") == 0 &&
               std::all_of(rest.begin(), rest.begin() + 32,
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }
    return false;
}

void remove_stale_zarr_temporaries(const std::string &dir) {
    double now = rt::unix_time();
    for (const std::string &e : list_dir(dir)) {
        if (!zarr_temporary(e)) continue;
        std::string path = dir + "/" + e;
        nb::object st;
        try {
            st = S.os.get().attr("lstat")(fs_text(path));
        } catch (nb::python_error &err) {
            if (!err.matches(PyExc_OSError)) throw;
            continue; // gone already
        }
        if (!rt::truthy(S.is_regular.get()(st.attr("st_mode"))) ||
            now - rt::to_double(st.attr("st_mtime")) < kStaleSeconds)
            continue;
        if (std::error_code err = fsx::platform::remove_file(path); err && fsx::path_exists(path)) {
            try {
                fsx::raise_os_error(err, path);
            } catch (nb::python_error &e) {
                S.print.warning("Could not remove " + rt::str(fs_text(path)) + ": " + rt::str(e.value()));
            }
        }
    }
}

// Finishes swaps that a dead process left half done and removes its unfinished groups.
void recover(nb::handle self) {
    std::string dir = dir_of(self);
    std::string group;
    bool dead = false;
    remove_stale_zarr_temporaries(dir);
    // Only directories this library made are ever renamed into place; anything else
    // under one of its names (a link above all) goes without being followed.
    for (const std::string &e : list_dir(dir))
        if (parse_any_temp(e, group, dead) && dead && !fsx::platform::is_directory(dir + "/" + e))
            discard(dir + "/" + e);
    for (const std::string &e : list_dir(dir))
        if (parse_temp(e, kRemoved, group, dead) && dead) discard(dir + "/" + e);
    for (const std::string &e : list_dir(dir)) // a complete new checkpoint replaces the stored one
        if (parse_temp(e, kReady, group, dead) && dead) {
            std::string target = dir + "/" + group, ready = dir + "/" + e;
            std::string aside = dir + "/" + kReplaced + group + "-" + token();
            bool moved = fsx::path_exists(target);
            if (moved) fsx::rename_durable(target, aside);
            fsx::rename_durable(ready, target);
            if (moved) discard(aside);
            S.print("\xe2\x9c\x93 Completed interrupted checkpoint save: " + rt::str(fs_text(group)));
        }
    for (const std::string &e : list_dir(dir))
        if (parse_temp(e, kReplaced, group, dead) && dead) {
            std::string target = dir + "/" + group, old = dir + "/" + e;
            if (fsx::path_exists(target)) {
                discard(old);
            } else {
                fsx::rename_durable(old, target);
                S.print.warning("Restored checkpoint after interrupted save: " + rt::str(fs_text(group)));
            }
        }
    for (const std::string &e : list_dir(dir))
        if (parse_temp(e, kPartial, group, dead) && dead) {
            discard(dir + "/" + e);
            S.print.warning("Removed unfinished checkpoint of an interrupted save: " + rt::str(fs_text(group)));
        }
}

// The group of a save in progress. With zarr 3 it is opened on a store of its own, so that
// zarr's checks of parent groups write their temporary files inside it, never at the root.
nb::object create_detached_group(nb::handle self, const std::string &path, const std::string &name) {
    nb::object root = self.attr("root");
    if (!rt::truthy(self.attr("is_zarr_v3"))) return root.attr("create_group")(rt::text(name));
    nb::object store = rt::import("zarr.storage").attr("LocalStore")(fs_text(path));
    return S.zarr.get().attr("open_group")("store"_a = store, "mode"_a = "w-",
                                           "zarr_format"_a = root.attr("metadata").attr("zarr_format"));
}

// ------------------------------------------------------------------ manager

LUMORA_ARGS(InitArgs, self, checkpoint_dir, keep_last, compression, compression_level);
nb::object init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    nb::object dir = rt::call1(S.path_cls.get(), a[P::checkpoint_dir]);
    self.attr("checkpoint_dir") = dir;
    dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    self.attr("keep_last") = a[P::keep_last];
    self.attr("compression") = a[P::compression];
    self.attr("compression_level") = a[P::compression_level];
    nb::object zarr = nb::borrow(S.zarr.get());
    nb::object pieces = zarr.attr("__version__").attr("split")(".");
    nb::list version;
    Py_ssize_t n = std::min<Py_ssize_t>(rt::length(pieces), 2);
    for (Py_ssize_t i = 0; i < n; ++i) version.append(nb::int_(nb::borrow(pieces[i])));
    nb::object tup = nb::tuple(version);
    const bool v3 = rt::compare(tup, nb::make_tuple(3, 0), Py_GE);
    self.attr("is_zarr_v3") = nb::bool_(v3);
    nb::object store;
    nb::str dir_text(dir);
    if (v3) {
        self.attr("compressor") =
            rt::import("zarr.codecs")
                .attr("BloscCodec")("cname"_a = a[P::compression], "clevel"_a = a[P::compression_level]);
        store = rt::import("zarr.storage").attr("LocalStore")(dir_text);
    } else {
        self.attr("compressor") =
            rt::import("numcodecs").attr("Blosc")("cname"_a = a[P::compression], "clevel"_a = a[P::compression_level]);
        store = zarr.attr("DirectoryStore")(dir_text);
    }
    self.attr("store") = store;
    self.attr("root") = zarr.attr("open_group")("store"_a = store, "mode"_a = "a");
    rt::setattr(self, N._lock, rt::steal_or_throw(PyObject_CallNoArgs(S.rlock.ptr())));
    Locked lock(self);
    recover(self);
    return nb::none();
}

nb::object list_checkpoints_impl(nb::handle self) {
    nb::object keys = rt::snapshot(self.attr("root").attr("keys")());
    nb::list out;
    for (nb::handle k : keys) {
        if (!PyUnicode_Check(k.ptr())) continue;
        std::string name = rt::str(k);
        if (name.compare(0, 6, "epoch_") != 0) continue;
        size_t end = name.find('_', 6);
        std::string digits = name.substr(6, end == std::string::npos ? std::string::npos : end - 6);
        nb::object text = rt::text(digits);
        PyObject *v = PyLong_FromUnicodeObject(text.ptr(), 10);
        if (!v) { // "epoch_best" and the like are no checkpoints
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        out.append(nb::steal(v));
    }
    rt::check(PyList_Sort(out.ptr()) == 0);
    return out;
}

nb::object list_checkpoints(Args &a) { return list_checkpoints_impl(a.self()); }

nb::object latest_checkpoint(Args &a) {
    nb::object lst = list_checkpoints_impl(a.self());
    Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
    if (n == 0) return nb::none();
    return nb::borrow(PyList_GET_ITEM(lst.ptr(), n - 1));
}

// Pruning to the newest keep_last; `keep` (when valid) is the epoch just saved.
void prune(nb::handle self, nb::handle keep) {
    Locked lock(self);
    nb::object lst = list_checkpoints_impl(self);
    nb::object keep_last = self.attr("keep_last");
    nb::object count = nb::int_(PyList_GET_SIZE(lst.ptr()));
    if (rt::compare(count, keep_last, Py_LE)) return;
    nb::object stop = rt::neg(keep_last);
    nb::object sl = rt::steal_or_throw(PySlice_New(nullptr, stop.ptr(), nullptr));
    nb::object candidates = rt::item(lst, sl);
    nb::object root = self.attr("root");
    std::string dir = dir_of(self);
    for (nb::handle epoch : candidates) {
        if (keep.is_valid() && rt::equal(epoch, keep)) continue;
        std::string name = group_name(epoch);
        if (!has_member(root, name)) continue;
        // Out of the listing in one step; a deletion cut short leaves a leftover that
        // the next manager removes, never a listed checkpoint with parts missing.
        std::string aside = dir + "/" + kRemoved + name + "-" + token();
        if (!move_if_there(dir + "/" + name, aside)) continue; // another manager pruned it first
        remove_tree(aside);
        S.print("  Removed old checkpoint: " + name);
    }
}

nb::object cleanup(Args &a) {
    prune(a.self(), nb::handle());
    return nb::none();
}

// save and _save_sync take the same arguments.
LUMORA_ARGS(SaveArgs, self, epoch, model_state, optimizer_state, metadata);
nb::object save_sync(Args &a) {
    using P = SaveArgs;
    nb::handle self = a.self();
    double start = rt::unix_time();
    nb::handle epoch = a[P::epoch], optimizer_state = a[P::optimizer_state], metadata = a[P::metadata];
    // Required here, yet None is allowed: the rule is applied by hand.
    for (auto [value, what] : {std::pair{optimizer_state, "optimizer_state"}, std::pair{metadata, "metadata"}})
        if (!value.is_none() && !PyDict_CheckExact(value.ptr()))
            rt::raise_arg_type(what, "dict", value, PyDict_Check(value.ptr()));
    std::string name = group_name(epoch);

    // Everything is checked and converted before the store is touched.
    std::vector<Node> model, optim;
    plan_group(a[P::model_state], "model_state", model);
    bool with_optim = !optimizer_state.is_none() && PyDict_GET_SIZE(optimizer_state.ptr()) > 0;
    if (with_optim) plan_group(optimizer_state, "optimizer_state", optim);
    nb::object meta = nb::none();
    if (!metadata.is_none() && PyDict_GET_SIZE(metadata.ptr()) > 0) meta = json_value(metadata, "metadata");

    Locked lock(self);
    std::string dir = dir_of(self), tok = token(), save = new_save_id();
    std::string partial = kPartial + name + "-" + tok, ready = kReady + name + "-" + tok,
                replaced = kReplaced + name + "-" + tok;
    std::string final_path = dir + "/" + name;
    const bool stored = fsx::path_exists(final_path);
    nb::object root = self.attr("root");
    try {
        nb::object group = create_detached_group(self, dir + "/" + partial, partial);
        nb::object model_group = group.attr("create_group")("model");
        std::vector<WriteArray> big;
        Templates templates;
        nb::dict model_layout =
            write_group(self, model_group, model, true, dir + "/" + partial + "/model", big, templates, save);
        if (with_optim)
            write_group(self, group.attr("create_group")("optimizer"), optim, false, dir + "/" + partial + "/optimizer",
                        big, templates, save);
        std::vector<std::pair<size_t, size_t>> jobs;
        for (size_t i = 0; i < big.size(); ++i)
            for (size_t c = 0, n = big[i].chunks(); c < n; ++c) jobs.emplace_back(i, c);
        run_parallel(jobs.size(), [&](size_t j) { write_chunk(big[jobs[j].first], jobs[j].second); });
        finish_arrays(big, save);
        double ts = rt::unix_time();
        nb::dict attrs;
        attrs["epoch"] = epoch;
        attrs["timestamp"] = nb::float_(ts);
        attrs["save_duration_ms"] = nb::float_((rt::unix_time() - start) * 1000.0);
        if (!meta.is_none()) attrs.update(nb::borrow<nb::dict>(meta));
        group.attr("attrs").attr("update")(attrs);
        // The attributes as a load will read them, tied to this save in the model group's.
        nb::object written;
        if (node_at(dir + "/" + partial, written) != 1)
            rt::raise_value_error("Checkpoint " + name + " was not written: its group vanished during the save");
        model_layout["metadata_crc32c"] = nb::int_((long long) crc_of_text(canonical(written)));
        nb::dict each;
        for (auto &[k, v] : rt::dict_items(written)) each[k] = nb::int_((long long) crc_of_text(canonical(v)));
        model_layout["attributes"] = each;
        model_layout["optimizer"] = nb::bool_(with_optim);
        seal_layout(model_layout);
        model_group.attr("attrs")[kLayout] = model_layout;
        fsx::flush_tree(dir + "/" + partial);
        fsx::rename_durable(dir + "/" + partial, dir + "/" + ready);
        // Another manager on the folder may prune the stored checkpoint at any moment: this
        // save then puts the epoch back, as if the prune had come first, and says so.
        if (!move_if_there(final_path, dir + "/" + replaced) && stored)
            S.print.warning("Checkpoint " + name +
                            " was pruned by another process while this save wrote it; the save puts it back");
        fsx::rename_durable(dir + "/" + ready, final_path);
    } catch (...) {
        // Put the stored checkpoint back if it was moved aside, then drop the unfinished one.
        if (!fsx::path_exists(final_path) && fsx::path_exists(dir + "/" + replaced))
            fsx::platform::rename(dir + "/" + replaced, final_path);
        for (const std::string &p : {partial, ready})
            if (fsx::path_exists(dir + "/" + p)) {
                try {
                    remove_tree(dir + "/" + p);
                } catch (nb::python_error &) {}
            }
        throw;
    }
    if (fsx::path_exists(dir + "/" + replaced)) remove_tree(dir + "/" + replaced);

    nb::object keep_last = self.attr("keep_last");
    if (rt::compare(keep_last, nb::int_(0), Py_GT)) prune(self, epoch);
    S.print("\xe2\x9c\x93 Checkpoint saved: " + name + " (" + rt::fixed(rt::unix_time() - start, 2) + "s)");
    return nb::none();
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

void collect_codec_ids(nb::handle spec, std::vector<std::string> &ids, int depth = 0) {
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
        if (s[i] < 0 || c[i] <= 0) ok = false;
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

// ------------------------------------------------------------------ checksums at load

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
        nb::gil_scoped_release nogil;
        for (size_t j = 0; j < pieces.size(); ++j) sum(j);
    } else {
        run_parallel(pieces.size(), [&](size_t j) {
            nb::gil_scoped_release nogil;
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

[[noreturn]] void raise_incomplete(const std::string &where, const std::vector<std::string> &missing) {
    size_t slash = where.find('/');
    std::string ckpt = where.substr(0, slash), list;
    std::string prefix = slash == std::string::npos ? "" : where.substr(slash + 1) + "/";
    for (const std::string &m : missing) list += (list.empty() ? "" : ", ") + prefix + m;
    rt::raise_value_error("Checkpoint " + ckpt + " is incomplete: " + list + (missing.size() == 1 ? " is" : " are") +
                          " missing");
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

// What a read starts from: the checkpoint group's attributes and the model group's, which
// name the save (None for checkpoints written before saves were identified).
struct Snapshot {
    nb::object meta, model_doc, save;
    int model_kind = 0;
    std::string text; // both documents: the same text, the same save
};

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
template <class Read> nb::object one_save(nb::handle self, const std::string &name, Read &&read) {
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

// load, _load_sync and get_checkpoint_info name one epoch.
LUMORA_ARGS(EpochArgs, self, epoch);
nb::object load_from(nb::handle self, const std::string &name, const Snapshot &s, nb::handle epoch) {
    std::string path = dir_of(self) + "/" + name;
    // A finished save always wrote "model"; its attributes without it mean parts were lost.
    if (s.model_kind != 1 && PyDict_GetItemString(s.meta.ptr(), "save_duration_ms")) raise_incomplete(name, {"model"});
    nb::object optim_attrs;
    int optim_kind = node_at(path + "/optimizer", optim_attrs);
    check_record(name, s);
    // An optimizer group that the save did not write is no part of the checkpoint.
    if (nb::object wrote = doc_get(doc_get(s.model_doc, kLayout), "optimizer"); PyBool_Check(wrote.ptr())) {
        if (wrote.ptr() == Py_True && optim_kind != 1) raise_incomplete(name, {"optimizer"});
        if (wrote.ptr() == Py_False) optim_kind = 0;
    }
    std::vector<ReadArray> big;
    nb::object model =
        s.model_kind == 1 ? read_group(self, name + "/model", s.model_doc, big, s.save) : nb::object(nb::dict());
    nb::object optim =
        optim_kind == 1 ? read_group(self, name + "/optimizer", optim_attrs, big, s.save) : nb::object(nb::dict());
    std::vector<std::pair<size_t, size_t>> jobs;
    for (size_t i = 0; i < big.size(); ++i)
        for (size_t c = 0, n = big[i].chunks(); c < n; ++c) jobs.emplace_back(i, c);
    run_parallel(jobs.size(), [&](size_t j) { read_chunk(big[jobs[j].first], jobs[j].second); });
    verify_checksums(big);
    nb::dict out;
    out["epoch"] = epoch;
    out["model_state"] = model;
    out["optimizer_state"] = optim;
    out["metadata"] = s.meta;
    return out;
}

nb::object load_sync(Args &a) {
    nb::handle self = a.self();
    Locked lock(self);
    std::string name = group_name(a[EpochArgs::epoch]);
    nb::handle epoch = a[EpochArgs::epoch];
    return one_save(self, name, [&](const Snapshot &s) { return load_from(self, name, s, epoch); });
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

nb::object checkpoint_info(Args &a) {
    nb::handle self = a.self();
    std::string name = group_name(a[EpochArgs::epoch]);
    nb::handle epoch = a[EpochArgs::epoch];
    return one_save(self, name, [&](const Snapshot &s) {
        check_record(name, s);
        double bytes = s.model_kind == 1 ? array_bytes(self, name + "/model", s.model_doc) : 0.0;
        nb::dict out;
        out["epoch"] = epoch;
        out["timestamp"] = s.meta.attr("get")("timestamp");
        out["model_size_mb"] = nb::float_(bytes / 1048576.0);
        out["metadata"] = s.meta;
        return nb::object(out);
    });
}

// The coroutines hand the blocking work, the sync method looked up on the
// instance, to the loop's default executor. The future is built in a statement
// of its own (see coro.hpp on co_await temporaries).
Coro save(Args a) {
    using P = SaveArgs;
    nb::object method = rt::getattr(a.self(), N._save_sync);
    nb::object epoch = nb::borrow(a[P::epoch]), model = nb::borrow(a[P::model_state]),
               optim = nb::borrow(a[P::optimizer_state]), meta = nb::borrow(a[P::metadata]);
    nb::object fut = rt::in_executor([method, epoch, model, optim, meta] {
        return rt::vcall(method, {epoch.ptr(), model.ptr(), optim.ptr(), meta.ptr()});
    });
    co_await fut;
    co_return nb::none();
}

Coro load(Args a) {
    nb::object method = rt::getattr(a.self(), N._load_sync);
    nb::object epoch = nb::borrow(a[EpochArgs::epoch]);
    nb::object fut = rt::in_executor([method, epoch] { return rt::call1(method, epoch); });
    nb::object r = co_await fut;
    co_return r;
}

} // namespace

LUMORA_MODULE(waymark, m) {
    m.attr("__doc__") = "Training checkpoints in a Zarr hierarchy, one group per epoch.";
    N.intern_all();
    S.path_cls.set(rt::import("pathlib").attr("Path"));
    S.np.set(rt::import("numpy"));
    S.zarr.set(rt::import("zarr"));
    rt::import("numcodecs");
    S.print.bind();
    S.rlock.set(rt::import("threading").attr("RLock"));
    S.rmtree.set(rt::import("shutil").attr("rmtree"));
    S.mapping.set(rt::import("collections.abc").attr("Mapping"));
    S.np_generic.set(S.np.get().attr("generic"));
    S.group_cls.set(S.zarr.get().attr("Group"));
    S.json.set(rt::import("json"));
    S.deepcopy.set(rt::import("copy").attr("deepcopy"));
    S.os.set(rt::import("os"));
    S.is_regular.set(rt::import("stat").attr("S_ISREG"));

    rt::ClassBuilder cb(m, "CheckpointManager", {},
                        "Manager of training checkpoints.\n\n"
                        "Saves, lists, restores and prunes training checkpoints in a Zarr\n"
                        "hierarchy, one group per epoch, Blosc-compressed.");
    cb.method(
          "__init__",
          rt::sig<InitArgs>({Arg("checkpoint_dir"), Arg("keep_last", Kind::Int).def(5),
                             Arg("compression", Kind::Str).def("zstd"), Arg("compression_level", Kind::Int).def(3)}),
          init,
          "Open (or create) the checkpoint directory.\n\n"
          "Args:\n"
          "    checkpoint_dir: Directory of the Zarr hierarchy; leftovers of interrupted saves are\n"
          "        cleaned up here\n"
          "    keep_last: Newest checkpoints kept after each save\n"
          "    compression, compression_level: Blosc compressor name and level")
        .coroutine("save",
                   rt::sig<SaveArgs>({Arg("epoch", Kind::Int), Arg("model_state", Kind::Dict),
                                      Arg("optimizer_state", Kind::Dict).none(), Arg("metadata", Kind::Dict).none()}),
                   save,
                   "Write a checkpoint on the loop's default executor, then prune.\n\n"
                   "model_state and optimizer_state map names to arrays (nested dicts become groups);\n"
                   "metadata must be JSON-serialisable. An existing checkpoint of the epoch is replaced.")
        .method("_save_sync",
                rt::sig<SaveArgs>(
                    {Arg("epoch", Kind::Int), Arg("model_state", Kind::Dict), Arg("optimizer_state"), Arg("metadata")}),
                save_sync)
        .coroutine("load", rt::sig<EpochArgs>({Arg("epoch", Kind::Int)}), load,
                   "Read a checkpoint on the loop's default executor.\n\n"
                   "Returns {epoch, model_state, optimizer_state, metadata}; ValueError when the epoch\n"
                   "has no checkpoint or it is incomplete.")
        .method("_load_sync", rt::sig<EpochArgs>({Arg("epoch", Kind::Int)}), load_sync)
        .method("list_checkpoints", {}, list_checkpoints, "Stored epochs, ascending.")
        .method("latest_checkpoint", {}, latest_checkpoint, "The newest stored epoch, or None.")
        .method("_cleanup_old_checkpoints", {}, cleanup)
        .method("get_checkpoint_info", rt::sig<EpochArgs>({Arg("epoch", Kind::Int)}), checkpoint_info,
                "Metadata and model size of one checkpoint, without reading array data.\n\n"
                "Returns {epoch, timestamp, model_size_mb, metadata}; ValueError for a missing epoch.");
    cb.build();
}
