// Chunk-parallel array I/O. zarr's per-array and per-chunk calls cost more than the data:
// chunks are compressed (numcodecs' Blosc, which runs without the GIL), written and read
// here on several threads at once, in exactly the files and encoding zarr itself uses.
#include "waymark.hpp"

#include <lumora/circuit/convert.hpp>
#include <lumora/engine/parallel.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace lumora::waymark {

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
        rt::ReleasedGil nogil;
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
        rt::ReleasedGil nogil;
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
        rt::ReleasedGil nogil;
        if (a.v3) err = fsx::platform::make_dirs(fsx::platform::parent_dir(path));
        if (!err) err = fsx::platform::write_file(path, data, size);
    }
    if (err) fsx::raise_os_error(err, path);
}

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
        rt::ReleasedGil nogil;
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
        rt::ReleasedGil nogil;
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
        rt::ReleasedGil nogil;
        place_box(a, gc, (const char *) view.buf);
    }
    PyBuffer_Release(&view);
}

} // namespace lumora::waymark
