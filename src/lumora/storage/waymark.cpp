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
#include <lumora/runtime/runtime.hpp>
#include <lumora/storage/console.hpp>
#include <lumora/storage/durable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace fsx = lumora::storage;
namespace nb = nanobind;
using namespace nb::literals;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

// Attribute of the groups below a checkpoint that records what plain zarr cannot:
// member order, int keys and JSON leaves.
constexpr const char *kLayout = "lumora_layout";
// Group-name prefixes of a save or prune in progress; none begins with "epoch_".
const std::string kPartial = "partial-", kReady = "ready-", kReplaced = "replaced-", kRemoved = "removed-";

LUMORA_NAMES(_lock, acquire, release, _save_sync, _load_sync);

struct State {
    rt::Immortal zarr, np, path_cls, rlock, rmtree, mapping, np_generic, group_cls, json;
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

nb::object plain_dict(nb::handle mapping) { return nb::borrow((PyObject *) &PyDict_Type)(mapping); }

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
// remaining tasks and is raised here.
void run_parallel(size_t n, const std::function<void(size_t)> &task) {
    if (n == 0) return;
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    size_t threads = std::min<size_t>({n, (size_t) std::min(hw, 8u)});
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
    std::string dir;
    bool v3 = false;
    std::vector<size_t> shape, grid;
    size_t split = 0, k = 1, rest = 1, itemsize = 1;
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

void dump_json(const std::string &path, nb::handle doc) {
    nb::object text = S.json.get().attr("dumps")(doc, "indent"_a = 2).attr("encode")("utf-8");
    std::error_code err;
    {
        nb::gil_scoped_release nogil;
        err = fsx::platform::write_file(path, PyBytes_AS_STRING(text.ptr()), (size_t) PyBytes_GET_SIZE(text.ptr()));
    }
    if (err) fsx::raise_os_error(err, path);
}

void write_chunk(const WriteArray &a, size_t index) {
    std::vector<size_t> gc = unravel(index, a.grid);
    size_t start = 0, count = 1, rows = 1;
    if (!a.shape.empty()) {
        size_t lead = 0; // position along the axes before the split one
        for (size_t i = 0; i < a.split; ++i) lead = lead * a.shape[i] + gc[i];
        size_t row = gc[a.split] * a.k;
        rows = std::min(a.k, a.shape[a.split] - row);
        start = (lead * a.shape[a.split] + row) * a.rest;
        count = rows * a.rest;
    }
    nb::object piece =
        rt::steal_or_throw(PySequence_GetSlice(a.flat.ptr(), (Py_ssize_t) start, (Py_ssize_t) (start + count)));
    if (rows < a.k) { // the edge chunk is stored at full size, padded with the fill value 0
        nb::object full = S.np.get().attr("zeros")(a.k * a.rest, "dtype"_a = a.dtype);
        nb::object head = rt::steal_or_throw(PySlice_New(nullptr, nb::int_(count).ptr(), nullptr));
        rt::check(PyObject_SetItem(full.ptr(), head.ptr(), piece.ptr()) == 0);
        piece = full;
    }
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
        if (!err && missing) place_box(a, gc, nullptr); // never written: the fill value
    }
    if (err) fsx::raise_os_error(err, path);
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
        a.codec.attr("decode")(blob, "out"_a = view);
        return;
    }
    nb::object tmp = S.np.get().attr("empty")(chunk_bytes, "dtype"_a = "uint8");
    a.codec.attr("decode")(blob, "out"_a = tmp);
    Py_buffer view;
    rt::check(PyObject_GetBuffer(tmp.ptr(), &view, PyBUF_SIMPLE) == 0);
    {
        nb::gil_scoped_release nogil;
        place_box(a, gc, (const char *) view.buf);
    }
    PyBuffer_Release(&view);
}

// ------------------------------------------------------------------ writing

void write_array(nb::handle self, nb::handle group, const Node &n, bool overwrite) {
    nb::object codec = self.attr("compressor");
    nb::str name(n.name.c_str(), n.name.size());
    if (rt::truthy(self.attr("is_zarr_v3"))) {
        nb::list compressors;
        compressors.append(codec);
        group.attr("create_array")("name"_a = name, "data"_a = n.value, "compressors"_a = compressors,
                                   "overwrite"_a = true);
    } else if (overwrite) {
        group.attr("array")(name, "data"_a = n.value, "compressor"_a = codec, "overwrite"_a = true);
    } else {
        group.attr("array")(name, "data"_a = n.value, "compressor"_a = codec);
    }
}

// zarr's metadata of the first array of each dtype in a save, reused with other shapes
// and chunks for the rest: one zarr call per dtype rather than one per array.
struct ArrayTemplate {
    nb::object doc, codec; // codec None: an encoding this writer does not produce
};
using Templates = std::map<std::string, ArrayTemplate>;

// Numbers in plain bytes get their metadata here and their chunks later, all at once (`big`).
bool write_plain(nb::handle self, nb::handle group, const Node &n, bool overwrite, const std::string &path,
                 std::vector<WriteArray> &big, Templates &templates) {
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
            return true;
        }
    } else if (it->second.codec.is_none()) {
        return false;
    } else {
        nb::object doc = it->second.doc;
        doc["shape"] = nb::list(size_tuple(w.shape));
        if (w.v3) doc["chunk_grid"]["configuration"]["chunk_shape"] = nb::list(size_tuple(chunk));
        else doc["chunks"] = nb::list(size_tuple(chunk));
        std::error_code err = fsx::platform::make_dirs(w.dir);
        if (err) fsx::raise_os_error(err, w.dir);
        dump_json(meta, doc);
    }
    w.codec = it->second.codec;
    w.dtype = dtype;
    w.flat = S.np.get().attr("ascontiguousarray")(arr).attr("reshape")(-1);
    big.push_back(std::move(w));
    return true;
}

// `path` is the group's directory: each array is handed to the disk as soon as it is written.
void write_group(nb::handle self, nb::handle group, const std::vector<Node> &nodes, bool overwrite,
                 const std::string &path, std::vector<WriteArray> &big, Templates &templates) {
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
    group.attr("attrs")[kLayout] = layout;
    for (const Node &n : nodes) {
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
        if (n.kind == Node::ARRAY) {
            if (write_plain(self, group, n, overwrite, path, big, templates)) continue;
            write_array(self, group, n, overwrite);
            fsx::start_writeback(path + "/" + n.name);
        } else if (n.kind == Node::GROUP) {
            write_group(self, group.attr("create_group")(nb::str(n.name.c_str(), n.name.size())), n.children, overwrite,
                        path + "/" + n.name, big, templates);
        }
    }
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

// Finishes swaps that a dead process left half done and removes its unfinished groups.
void recover(nb::handle self) {
    std::string dir = dir_of(self);
    std::string group;
    bool dead = false;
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
        fsx::rename_durable(dir + "/" + name, aside);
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
    std::string dir = dir_of(self), tok = token();
    std::string partial = kPartial + name + "-" + tok, ready = kReady + name + "-" + tok,
                replaced = kReplaced + name + "-" + tok;
    std::string final_path = dir + "/" + name;
    nb::object root = self.attr("root");
    try {
        nb::object group = root.attr("create_group")(rt::text(partial));
        std::vector<WriteArray> big;
        Templates templates;
        write_group(self, group.attr("create_group")("model"), model, true, dir + "/" + partial + "/model", big,
                    templates);
        if (with_optim)
            write_group(self, group.attr("create_group")("optimizer"), optim, false, dir + "/" + partial + "/optimizer",
                        big, templates);
        std::vector<std::pair<size_t, size_t>> jobs;
        for (size_t i = 0; i < big.size(); ++i)
            for (size_t c = 0, n = big[i].chunks(); c < n; ++c) jobs.emplace_back(i, c);
        run_parallel(jobs.size(), [&](size_t j) { write_chunk(big[jobs[j].first], jobs[j].second); });
        double ts = rt::unix_time();
        nb::dict attrs;
        attrs["epoch"] = epoch;
        attrs["timestamp"] = nb::float_(ts);
        attrs["save_duration_ms"] = nb::float_((rt::unix_time() - start) * 1000.0);
        if (!meta.is_none()) attrs.update(nb::borrow<nb::dict>(meta));
        group.attr("attrs").attr("update")(attrs);
        fsx::flush_tree(dir + "/" + partial);
        fsx::rename_durable(dir + "/" + partial, dir + "/" + ready);
        if (fsx::path_exists(final_path)) fsx::rename_durable(final_path, dir + "/" + replaced);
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

// An array of plain numbers through blosc, read from its metadata document: an output
// array whose chunks are queued in `big` (a 0-d array is read at once and returned as its
// value), or an invalid object when zarr has to read it.
nb::object read_array_dir(nb::handle self, nb::handle doc, const std::string &where, std::vector<ReadArray> &big) {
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
        return out[nb::tuple()];
    }
    big.push_back(std::move(r));
    return out;
}

// Read-back rule, after refusing arrays whose stored form could run code when decoded.
nb::object read_array(nb::handle self, nb::handle arr, const std::string &where) {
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
    if (nb::cast<long long>(arr.attr("ndim")) == 0) return arr[nb::tuple()];
    return rt::item(arr, nb::slice(nb::none(), nb::none(), nb::none()));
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

// Members come in the order the save recorded, then any others; every recorded one must
// be there. `rel` is the group's path below the store's root, `attrs` its attributes.
nb::object read_group(nb::handle self, const std::string &rel, nb::handle attrs, std::vector<ReadArray> &big) {
    RecursionGuard guard(" while loading a checkpoint");
    std::string path = dir_of(self) + "/" + rel;
    nb::object layout = doc_get(attrs, kLayout);
    std::vector<std::string> names;
    std::set<std::string> ints, seen;
    nb::object json = doc_get(layout, "json");
    if (!PyDict_Check(json.ptr())) json = nb::dict();
    nb::object order = doc_get(layout, "order"), ik = doc_get(layout, "int_keys");
    if (PyList_Check(order.ptr()))
        for (nb::handle n : order)
            if (PyUnicode_Check(n.ptr()) && seen.insert(rt::str(n)).second) names.push_back(rt::str(n));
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
    std::vector<std::string> extra = list_dir(path);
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
    for (const std::string &name : names) {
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
            out[key] = read_group(self, where, doc, big);
            continue;
        }
        nb::object v = read_array_dir(self, doc, where, big);
        if (!v.is_valid()) { // an encoding zarr has to read
            nb::object member = self.attr("root")[fs_text(where)];
            v = read_array(self, member, where);
        }
        out[key] = v;
    }
    return out;
}

// load, _load_sync and get_checkpoint_info name one epoch.
LUMORA_ARGS(EpochArgs, self, epoch);
nb::object load_sync(Args &a) {
    nb::handle self = a.self();
    Locked lock(self);
    std::string name = group_name(a[EpochArgs::epoch]);
    nb::object root = self.attr("root");
    if (!has_member(root, name)) rt::raise_value_error("Checkpoint not found: " + name);
    nb::object group = root[rt::text(name)];
    std::string path = dir_of(self) + "/" + name;
    nb::object model_attrs, optim_attrs;
    int model_kind = node_at(path + "/model", model_attrs), optim_kind = node_at(path + "/optimizer", optim_attrs);
    // A finished save always wrote "model"; its attributes without it mean parts were lost.
    if (model_kind != 1 && rt::truthy(group.attr("attrs").attr("__contains__")("save_duration_ms")))
        raise_incomplete(name, {"model"});
    std::vector<ReadArray> big;
    nb::object model = model_kind == 1 ? read_group(self, name + "/model", model_attrs, big) : nb::object(nb::dict());
    nb::object optim =
        optim_kind == 1 ? read_group(self, name + "/optimizer", optim_attrs, big) : nb::object(nb::dict());
    std::vector<std::pair<size_t, size_t>> jobs;
    for (size_t i = 0; i < big.size(); ++i)
        for (size_t c = 0, n = big[i].chunks(); c < n; ++c) jobs.emplace_back(i, c);
    run_parallel(jobs.size(), [&](size_t j) { read_chunk(big[jobs[j].first], jobs[j].second); });
    nb::dict out;
    out["epoch"] = a[EpochArgs::epoch];
    out["model_state"] = model;
    out["optimizer_state"] = optim;
    out["metadata"] = plain_dict(group.attr("attrs"));
    return out;
}

double array_bytes(nb::handle group, const std::string &where) {
    RecursionGuard guard(" while sizing a checkpoint");
    double total = 0;
    nb::object keys = rt::snapshot(group.attr("keys")());
    for (nb::handle n : keys) {
        nb::object member = group[n];
        std::string path = where + "/" + rt::str(n);
        if (rt::is_instance(member, S.group_cls)) {
            total += array_bytes(member, path);
        } else {
            checked_nbytes(member, path);
            total += rt::to_double(member.attr("nbytes"));
        }
    }
    return total;
}

nb::object checkpoint_info(Args &a) {
    nb::handle self = a.self();
    std::string name = group_name(a[EpochArgs::epoch]);
    nb::object root = self.attr("root");
    if (!has_member(root, name)) rt::raise_value_error("Checkpoint not found: " + name);
    nb::object group = root[rt::text(name)];
    double bytes = has_member(group, "model") ? array_bytes(group["model"], name + "/model") : 0.0;
    nb::dict out;
    out["epoch"] = a[EpochArgs::epoch];
    out["timestamp"] = group.attr("attrs").attr("get")("timestamp");
    out["model_size_mb"] = nb::float_(bytes / 1048576.0);
    out["metadata"] = plain_dict(group.attr("attrs"));
    return out;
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
