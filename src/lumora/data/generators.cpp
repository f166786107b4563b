// Mini-batch iterators over arrays in memory, dataset files, balanced classes
// and endless restarts. Index arrays are int64 so that one take per array
// gathers a batch, and RandomState draws follow a fixed order for replay.
#include <lumora/data/sizes.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::data::floor_div;
using lumora::data::sat_add;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// The logger and the create_data_generator spec at the end both take this name, so log records and
// the factory's module stay in step.
constexpr const char *kModule = "lumora.data.generators";
rt::Logger logger(kModule);

// Python attribute and method names, used below as N.name. The generators keep their state in
// attributes of the Python object rather than in C++ fields, so a caller can read or replace any
// of it between calls, and the methods read it again each time.
LUMORA_NAMES(x_data, y_data, batch_size, shuffle, augmentation, preprocessing, random_seed, n_samples, n_batches, rng,
             indices, current_index, zip, file_size, compress_type, compress_size, MAGIC_PREFIX, hasobject, itemsize,
             names, header_offset, ExternalLink, SoftLink, Group, Dataset, path, external, is_virtual, data_path,
             file_format, chunk_size, data_key, labels_key, n_chunks, current_chunk, current_chunk_idx,
             current_batch_idx, base_generator, shuffle_on_reset, iterator, classes, class_indices, n_classes,
             samples_per_class, remainder, class_positions, reset);

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Globals globals;

// A size or position the caller may have set to anything int-like.
long long int_value(nb::handle o) { return rt::as_int(o, "value"); }

// Ends a __next__ call by raising Python's StopIteration as a C++ exception. Since it never
// returns, the code after a call to it can rely on the condition that was tested.
[[noreturn]] void stop() {
    PyErr_SetNone(PyExc_StopIteration);
    throw nb::python_error();
}

// ceil(n / d) with the true division the interpreter would do (d == 0 raises).
long long ceil_div(long long n, long long d) {
    // C++ double division by zero would give infinity or NaN instead of an error, so zero is
    // turned away first.
    if (d == 0) rt::raise(PyExc_ZeroDivisionError, "division by zero");
    // Rounding up counts the short last batch: 100 samples in batches of 32 give 3.125, so 4
    // batches, and 0 samples give 0. The quotient is exact enough only while n fits a double's 53
    // bits.
    return (long long) std::ceil((double) n / (double) d);
}

// Products of caller-set sizes, kept inside 64 bits.
long long checked_mul(long long a, long long b) {
    // The builtin returns true when the product does not fit and leaves a wrapped value in r, so r
    // is used only after the test.
    long long r;
    if (__builtin_mul_overflow(a, b, &r)) rt::raise(PyExc_OverflowError, "row range is too large");
    return r;
}

// numpy arrays gather with one take; other containers index as Python would.
nb::object take(nb::handle data, nb::handle idx) { return rt::item(data, idx); }

nb::object arange_i64(long long n) { return rt::numpy().attr("arange")(n, nb::arg("dtype") = "int64"); }

// ---------------------------------------------------------------- QuantumDataGenerator
LUMORA_ARGS(GeneratorInitArgs, self, x_data, y_data, batch_size, shuffle, augmentation, preprocessing, random_seed);
// Checks the lengths and batch size, stores the arguments as attributes, then builds the index
// order that qdg_next walks. The data arrays are never reordered; shuffling touches only the index
// array.
nb::object qdg_init(Args &a) {
    nb::handle self = a.self();
    long long bs = a.to_int(GeneratorInitArgs::batch_size);
    Py_ssize_t nx = rt::length(a[GeneratorInitArgs::x_data]);
    Py_ssize_t ny = rt::length(a[GeneratorInitArgs::y_data]);
    if (nx != ny)
        rt::raise_value_error("x_data and y_data must have same length: " + std::to_string(nx) + " vs " +
                              std::to_string(ny));
    // Zero gets past this test and is stopped further down by ceil_div, which raises
    // ZeroDivisionError.
    if (bs < 0) rt::raise_value_error("batch_size must be positive, got " + std::to_string(bs));
    rt::setattr(self, N.x_data, a[GeneratorInitArgs::x_data]);
    rt::setattr(self, N.y_data, a[GeneratorInitArgs::y_data]);
    rt::setattr(self, N.batch_size, a[GeneratorInitArgs::batch_size]);
    rt::setattr(self, N.shuffle, a[GeneratorInitArgs::shuffle]);
    rt::setattr(self, N.augmentation, a[GeneratorInitArgs::augmentation]);
    rt::setattr(self, N.preprocessing, a[GeneratorInitArgs::preprocessing]);
    rt::setattr(self, N.random_seed, a[GeneratorInitArgs::random_seed]);
    rt::setattr(self, N.n_samples, rt::py_int(nx));
    long long nb_ = ceil_div(nx, bs);
    rt::setattr(self, N.n_batches, rt::py_int(nb_));
    // Each generator owns its RandomState, so its order depends on its own seed and number of
    // rewinds, not on other users of NumPy's global generator.
    nb::object rng = rt::numpy_random().attr("RandomState")(a[GeneratorInitArgs::random_seed]);
    rt::setattr(self, N.rng, rng);
    nb::object idx = arange_i64(nx);
    rt::setattr(self, N.indices, idx);
    rt::setattr(self, N.current_index, rt::py_int(0));
    // The shuffle works in place on the array just stored as indices, so no second store is
    // needed. A for loop shuffles again through __iter__, so this first order is seen only when
    // next() is called without iter().
    if (a.to_bool(GeneratorInitArgs::shuffle)) rng.attr("shuffle")(idx);
    logger.info("Initialized QuantumDataGenerator: " + std::to_string(nx) + " samples, " + std::to_string(nb_) +
                " batches of size " + std::to_string(bs));
    return nb::none();
}

// Shared by __iter__ and reset. The indices are shuffled from their current order, not from
// 0..n-1, so the order of an epoch depends on all the shuffles before it as well as on the seed.
nb::object qdg_rewind(nb::handle self) {
    rt::setattr(self, N.current_index, rt::py_int(0));
    if (rt::truthy(rt::getattr(self, N.shuffle)))
        rt::getattr(self, N.rng).attr("shuffle")(rt::getattr(self, N.indices));
    return nb::none();
}

// Serves one batch by slicing the index array and gathering both data arrays with the same
// indices, which keeps each feature row with its label.
nb::object qdg_next(Args &a) {
    nb::handle self = a.self();
    long long cur = int_value(rt::getattr(self, N.current_index));
    long long n = int_value(rt::getattr(self, N.n_samples));
    // The position stays at the end, so further calls keep raising StopIteration until a rewind.
    if (cur >= n) stop();
    long long bs = int_value(rt::getattr(self, N.batch_size));
    // The last batch is cut at n: with 100 samples and batches of 32, position 96 gives the slice
    // 96 to 100, four samples. sat_add keeps a huge batch_size from wrapping around before the
    // minimum is taken.
    long long end = std::min(sat_add(cur, bs), n);
    nb::object sl = rt::steal_or_throw(PySlice_New(rt::py_int(cur).ptr(), rt::py_int(end).ptr(), nullptr));
    nb::object bidx = take(rt::getattr(self, N.indices), sl);
    nb::object xb = take(rt::getattr(self, N.x_data), bidx);
    nb::object yb = take(rt::getattr(self, N.y_data), bidx);
    nb::object aug = rt::getattr(self, N.augmentation);
    // Both callables see the features only, and augmentation runs first, so preprocessing receives
    // its output. None, or any other false value, skips the step.
    if (rt::truthy(aug)) xb = aug(xb);
    nb::object pre = rt::getattr(self, N.preprocessing);
    if (rt::truthy(pre)) xb = pre(xb);
    // The position moves only after the gathers and callables have succeeded. If one of them
    // raises, the next call serves the same batch again.
    rt::setattr(self, N.current_index, rt::py_int(end));
    return nb::make_tuple(xb, yb);
}

// ---------------------------------------------------------------- StreamingDataGenerator
bool ends_with(const std::string &s, const char *suf) {
    std::string t(suf);
    // The size test must come first, because the subtraction is unsigned and would wrap for a
    // string shorter than the suffix.
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Runs f(resource) and closes the resource on every path; a failure while
// closing after an error does not hide that error.
template <class F> auto with_closed(nb::object resource, F f) {
    // The result is computed before close runs, so f must return something that outlives the
    // resource, such as an array already in memory. If this close itself fails, the handler below
    // tries once more and the first failure is the one passed on.
    try {
        auto r = f(resource);
        resource.attr("close")();
        return r;
    } catch (...) {
        rt::keep_error([&] { resource.attr("close")(); });
        throw;
    }
}

// An NPZ member as numpy's reader would resolve a key: the exact member name
// first, then the name with ".npy". Its length and rows come from the .npy
// header and the bytes they cover, so a small archive whose members inflate
// to gigabytes costs only what is read.
struct NpyMember {
    bool found = false;      // a member answers the key
    bool raw = false;        // no .npy magic: numpy hands over the member's bytes
    bool streamable = false; // rows can be read without the rest of the member
    bool stored = false;     // not compressed: rows are read in place in the archive
    bool fortran = false;
    // The shape stays invalid unless the array header was parsed, and npz_length tests for that
    // before it looks at the number of dimensions.
    nb::object name, dtype, shape;
    long long size = 0;       // inflated size the archive declares for the member
    long long data_start = 0; // offset of the array data inside the member
    long long file_start = 0; // offset of the member's bytes in the archive (stored)
    // row_items starts at 1 so that a one-dimensional array has one item per row. rows is the
    // first dimension, the member's byte count for a raw member, and stays 0 for a 0-d array.
    long long itemsize = 1, row_items = 1, rows = 0;
};

// PySequence_Contains returns -1 with a Python error set when the comparison fails, so that case
// is thrown before the result is read as a bool.
bool names_contain(nb::handle names, nb::handle name) {
    int has = PySequence_Contains(names.ptr(), name.ptr());
    rt::check(has >= 0);
    return has;
}

NpyMember npz_member(nb::handle npz, nb::handle path, const std::string &key) {
    NpyMember m;
    nb::object zf = rt::getattr(npz, N.zip);
    nb::object names = zf.attr("namelist")();
    nb::object exact = nb::str(key.c_str(), key.size()), npy = nb::str((key + ".npy").c_str());
    if (names_contain(names, exact)) m.name = exact;
    else if (names_contain(names, npy)) m.name = npy;
    else return m;
    // From here on a result that is neither raw nor streamable means the member exists but must be
    // loaded by numpy. A missing key returned above with found still false.
    m.found = true;
    nb::object info = zf.attr("getinfo")(m.name);
    m.size = int_value(rt::getattr(info, N.file_size));
    // Zip method 0 means stored without compression; any other method is read through the zip
    // module's inflating stream.
    m.stored = int_value(rt::getattr(info, N.compress_type)) == 0;
    // A stored member is read in place: it may not claim bytes past its own.
    if (m.stored && m.size > int_value(rt::getattr(info, N.compress_size)))
        rt::raise_value_error("archive member " + rt::repr(m.name) + " declares more bytes than it stores");
    nb::object fmt = rt::import("numpy.lib.format");
    with_closed(zf.attr("open")(m.name), [&](nb::handle f) {
        // Eight bytes cover the six magic bytes and the major and minor version, which leaves the
        // stream exactly where numpy's header readers expect to start.
        nb::object head = f.attr("read")(8);
        nb::object magic = rt::getattr(fmt, N.MAGIC_PREFIX);
        nb::object prefix = rt::steal_or_throw(PySequence_GetSlice(head.ptr(), 0, rt::length(magic)));
        // Without the magic the member is not an array. Its rows are then single bytes, so length
        // and slicing work on the byte count.
        if (!rt::equal(prefix, magic)) {
            m.raw = true;
            m.rows = m.size;
            return 0;
        }
        if (rt::length(head) < 8) return 0; // numpy reports the truncated header
        // Indexing Python bytes gives integers, so the two version bytes can be compared as
        // numbers directly.
        long long major = int_value(take(head, rt::py_int(6))), minor = int_value(take(head, rt::py_int(7)));
        if (minor != 0 || major < 1 || major > 3) return 0; // numpy refuses the version
        // Version 3 differs from 2 only in the header's text encoding (UTF-8
        // field names); shapes, sizes and offsets read the same.
        nb::object hdr = fmt.attr(major == 1 ? "read_array_header_1_0" : "read_array_header_2_0")(f);
        // The header reader returns the tuple (shape, fortran_order, dtype). The borrowed items
        // get their own references here, so they outlive the tuple.
        m.shape = nb::borrow(PyTuple_GET_ITEM(hdr.ptr(), 0));
        m.fortran = rt::truthy(nb::borrow(PyTuple_GET_ITEM(hdr.ptr(), 1)));
        m.dtype = nb::borrow(PyTuple_GET_ITEM(hdr.ptr(), 2));
        // Object elements are stored as a pickle, not as fixed-size items, so no row offset could
        // be computed. The refusal matches loading with allow_pickle off.
        if (rt::truthy(rt::getattr(m.dtype, N.hasobject)))
            rt::raise_value_error("Object arrays cannot be loaded when allow_pickle=False");
        m.itemsize = int_value(rt::getattr(m.dtype, N.itemsize));
        // The header's length varies, so the start of the array data is taken from the stream
        // position right after the header was read.
        m.data_start = int_value(f.attr("tell")());
        const Py_ssize_t ndim = PyTuple_GET_SIZE(m.shape.ptr());
        long long count = 1;
        // Splits the shape into rows and items per row. Shape (100, 28, 28) gives rows 100,
        // row_items 784 and count 78400. For a 0-d array the loop does not run and count stays 1,
        // the single element it holds. Each product is overflow-checked, so a huge shape raises
        // instead of wrapping to a small count.
        for (Py_ssize_t i = 0; i < ndim; ++i) {
            long long d = int_value(PyTuple_GET_ITEM(m.shape.ptr(), i));
            if (i == 0) m.rows = d;
            else m.row_items = checked_mul(m.row_items, d);
            count = checked_mul(count, d);
        }
        // A member never inflates past the array its header declares, and a
        // header that declares more than the member holds is refused before
        // anything is allocated for it.
        if (sat_add(m.data_start, checked_mul(count, m.itemsize)) > m.size)
            rt::raise_value_error("archive member " + rt::repr(m.name) + " holds " + std::to_string(m.size) +
                                  " bytes, fewer than its array header declares");
        // A 0-d array has no rows to slice. A version 3 header with field names is left to numpy
        // too, because those names are UTF-8 and the version 2 reader used above would decode them
        // differently.
        m.streamable = ndim >= 1 && !(major == 3 && !rt::getattr(m.dtype, N.names).is_none());
        return 0;
    });
    // Only stored members need their place in the archive. Compressed ones are addressed by
    // offsets in the inflated stream, where data_start is enough.
    if (m.stored && (m.streamable || m.raw)) {
        // The member's bytes start after its local header (30 bytes, then the
        // name and extra fields, whose lengths may differ from the directory's).
        long long hoff = int_value(rt::getattr(info, N.header_offset));
        with_closed(rt::import("io").attr("open")(path, "rb"), [&](nb::handle f) {
            f.attr("seek")(hoff);
            nb::bytes local = nb::cast<nb::bytes>(f.attr("read")(30));
            if (local.size() != 30) rt::raise_value_error("truncated archive member");
            auto *b = (const unsigned char *) local.c_str();
            // The lengths are 16-bit little-endian numbers at bytes 26 and 28. For a header at
            // offset 0, a 5-byte name and 20 extra bytes, the member's bytes start at 0 + 30 + 5 +
            // 20 = 55.
            long long nlen = b[26] | (b[27] << 8), elen = b[28] | (b[29] << 8);
            m.file_start = hoff + 30 + nlen + elen;
            return 0;
        });
    }
    return m;
}

// Answers len() of an array from its header alone where possible. Whatever is left goes to numpy,
// which raises KeyError for a missing key; sg_init depends on that error type.
long long npz_length(nb::handle npz, nb::handle path, nb::handle key) {
    NpyMember m = npz_member(npz, path, rt::as_text(key, "key"));
    if (m.raw || m.streamable) return m.raw ? m.size : m.rows;
    if (m.found && m.shape.is_valid() && PyTuple_GET_SIZE(m.shape.ptr()) == 0)
        rt::raise_type_error("len() of unsized object");
    return (long long) rt::length(take(npz, key));
}

// The bytes of a C-contiguous array as a flat uint8 view, for any element type.
nb::object bytes_of(nb::handle arr) { return arr.attr("reshape")(-1).attr("view")("u1"); }

// Reads member bytes at increasing offsets into buffers: in place in the
// archive for stored members, through the inflating stream otherwise (which
// inflates only up to the last byte asked for).
nb::object npz_read_rows(nb::handle npz, nb::handle path, const NpyMember &m, long long s, long long e) {
    nb::handle np = rt::numpy();
    // Bounds as a slice of this member's own rows would take them.
    Py_ssize_t start = (Py_ssize_t) s, stop = (Py_ssize_t) e;
    // PySlice_AdjustIndices clips both bounds as Python slicing does and returns the row count.
    // With 10 rows, a slice 8 to 12 becomes 8 to 10 and gives 2 rows; a start past the end gives
    // 0.
    const long long rows = PySlice_AdjustIndices((Py_ssize_t) (m.raw ? m.size : m.rows), &start, &stop, 1);
    s = start;
    nb::object zf = rt::getattr(npz, N.zip);
    // A stored member is read through a second, plain handle on the archive, so its offsets count
    // from the start of the file. For a compressed member they count from the start of the
    // inflated data. read_at adds file_start only in the first case.
    nb::object src = m.stored ? rt::import("io").attr("open")(path, "rb") : zf.attr("open")(m.name);
    return with_closed(src, [&](nb::handle f) {
        auto read_at = [&](long long offset, nb::handle view, long long n) {
            f.attr("seek")(m.stored ? sat_add(m.file_start, offset) : offset);
            // readinto fills the caller's memory directly, without a temporary bytes object. A
            // shorter count than asked for means the file ended early, and it raises rather than
            // leaving part of the uninitialised buffer in the result.
            long long got = int_value(f.attr("readinto")(view));
            if (got != n) rt::raise_value_error("archive member " + rt::repr(m.name) + " is truncated");
        };
        if (m.raw) {
            // Bytes objects cannot be written to, so the data goes into a bytearray and is copied
            // into the bytes object a caller would get from numpy.
            nb::object buf = rt::steal_or_throw(PyByteArray_FromStringAndSize(nullptr, (Py_ssize_t) rows));
            if (rows > 0) read_at(s, buf, rows);
            return rt::steal_or_throw(PyBytes_FromObject(buf.ptr()));
        }
        nb::object rest = rt::steal_or_throw(PyTuple_GetSlice(m.shape.ptr(), 1, PyTuple_GET_SIZE(m.shape.ptr())));
        // The result keeps all dimensions but the first: 32 rows of a (100, 28, 28) array have the
        // shape (32, 28, 28).
        nb::object shape = rt::steal_or_throw(PySequence_Concat(nb::make_tuple(rows).ptr(), rest.ptr()));
        const long long row_bytes = checked_mul(m.row_items, m.itemsize);
        // In C order the wanted rows lie next to each other, so one read is enough. With float32
        // rows of 784 items, row_bytes is 3136; rows 32 to 64 start 100352 bytes after data_start
        // and take another 100352 bytes.
        if (!m.fortran) {
            nb::object out = np.attr("empty")(shape, nb::arg("dtype") = m.dtype);
            const long long n = checked_mul(rows, row_bytes);
            // With no rows or zero-sized rows there is nothing to read, and the empty array is
            // returned as it is.
            if (n > 0) {
                read_at(sat_add(m.data_start, checked_mul(s, row_bytes)), bytes_of(out), n);
            }
            return out;
        }
        // Fortran order keeps each column's rows together: one read per
        // column into the transposed C-order buffer numpy itself would build.
        const Py_ssize_t nd = PyTuple_GET_SIZE(shape.ptr());
        nb::object rev = nb::steal(rt::check(PyTuple_New(nd)));
        // PyTuple_SET_ITEM takes over a reference, while the item read from shape is only
        // borrowed, hence the new reference. Shape (2, 3, 4) becomes (4, 3, 2).
        for (Py_ssize_t i = 0; i < nd; ++i)
            PyTuple_SET_ITEM(rev.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(shape.ptr(), nd - 1 - i)));
        nb::object buf = np.attr("empty")(rev, nb::arg("dtype") = m.dtype);
        // Bytes that one column adds to the result. A column here is one combination of the
        // trailing indices, and there are row_items of them.
        const long long col = checked_mul(rows, m.itemsize);
        if (col > 0) {
            nb::object flat = bytes_of(buf);
            for (long long c = 0; c < m.row_items; ++c) {
                rt::check_signals_every((size_t) c, 1024);
                // Column c starts after c full columns of the stored array, then skips s rows. For
                // a (100, 3) array of 8-byte items and rows 10 to 20, column 1 starts at (100 +
                // 10) * 8 = 880 bytes past data_start and fills bytes 80 to 160 of the buffer.
                long long off = checked_mul(sat_add(checked_mul(c, m.rows), s), m.itemsize);
                // Slicing a numpy array gives a view, so reading into this part writes straight
                // into buf.
                nb::object part = rt::steal_or_throw(
                    PySequence_GetSlice(flat.ptr(), (Py_ssize_t) (c * col), (Py_ssize_t) ((c + 1) * col)));
                read_at(sat_add(m.data_start, off), part, col);
            }
        }
        // Transposing restores the row-first shape without copying and gives a Fortran-ordered
        // array.
        return buf.attr("transpose")();
    });
}

// Reads rows s to e of one array and works out the member's layout again on each call. Plain
// arrays and raw members are read in part, the rest is loaded whole by numpy and then sliced.
nb::object npz_rows(nb::handle npz, nb::handle path, const std::string &key, long long s, long long e) {
    NpyMember m = npz_member(npz, path, key);
    if (m.raw || m.streamable) return npz_read_rows(npz, path, m, s, e);
    // What is left (missing keys, 0-d arrays, headers numpy refuses) goes
    // through numpy, never past the array size the header declares.
    nb::object arr = take(npz, nb::str(key.c_str(), key.size()));
    nb::object sl = rt::steal_or_throw(PySlice_New(rt::py_int(s).ptr(), rt::py_int(e).ptr(), nullptr));
    return take(arr, sl);
}

// numpy opens the archive but loads members only when they are indexed, so f can inspect the zip
// directory cheaply. With pickling off, object arrays reached through numpy are refused as well.
template <class F> auto with_npz(nb::handle path, F f) {
    return with_closed(rt::numpy().attr("load")(path, nb::arg("allow_pickle") = false), f);
}

// h5py is imported only when an HDF5 file is read, so NPZ files work without it installed.
template <class F> auto with_h5(nb::handle path, F f) {
    nb::object h5 = rt::import("h5py");
    return with_closed(h5.attr("File")(path, "r"), f);
}

// The dataset under `key`, walked one link at a time so that nothing outside
// the file is opened: a crafted file could otherwise serve the bytes of any
// local file through external raw storage, an external link or a virtual
// dataset. Soft links are followed inside the file.
nb::object h5_dataset(nb::handle file, nb::handle key) {
    nb::object h5 = rt::import("h5py");
    nb::object ext_link = rt::getattr(h5, N.ExternalLink), soft_link = rt::getattr(h5, N.SoftLink),
               group_cls = rt::getattr(h5, N.Group), dataset_cls = rt::getattr(h5, N.Dataset);
    const std::string name = rt::as_text(key, "key");
    // Does not return, since the call inside raises. The checks below rely on that and have no
    // return of their own.
    auto refuse = [&](const std::string &why) {
        rt::raise_value_error("HDF5 dataset '" + name + "' " + why + "; only data held in the file itself is read");
    };
    // Cuts a path at its slashes and drops empty and "." parts, then appends the rest in reverse
    // so that pop_back yields them in path order. "a//./b" adds b and then a, and a is walked
    // first.
    auto split = [](const std::string &path, std::vector<std::string> &todo) {
        std::vector<std::string> parts;
        size_t i = 0;
        while (i <= path.size()) {
            size_t j = path.find('/', i);
            if (j == std::string::npos) j = path.size();
            std::string part = path.substr(i, j - i);
            if (!part.empty() && part != ".") parts.push_back(part);
            i = j + 1;
        }
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    };
    nb::object root = take(file, nb::str("/"));
    // at is the group in which the next part is looked up, and obj is the last object reached. An
    // absolute key starts at the root group, a relative one at the handle passed in.
    nb::object at = name.rfind('/', 0) == 0 ? root : nb::borrow(file);
    std::vector<std::string> todo; // components still to walk, last first
    split(name, todo);
    int soft_hops = 0;
    nb::object obj = at;
    while (!todo.empty()) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        // Parts remain but the walk has reached something that is not a group, such as a dataset
        // in the middle of the path. That counts as a missing key.
        if (!rt::is_instance(at, group_cls)) rt::raise(PyExc_KeyError, name);
        nb::object comp = nb::str(part.c_str(), part.size());
        // getlink returns the link's description without opening its target, so the kind of link
        // is known before anything is followed.
        nb::object link = at.attr("get")(comp, nb::arg("getlink") = true);
        // A missing name fails in h5py's own words; nothing is followed.
        if (link.is_none()) return take(at, comp);
        if (rt::is_instance(link, ext_link)) refuse("is reached through an external link");
        if (rt::is_instance(link, soft_link)) {
            // Sixteen soft links are followed and the seventeenth is refused, which ends a chain
            // of links that point back to each other.
            if (++soft_hops > 16) refuse("is reached through too many soft links");
            std::string target = rt::as_text(rt::getattr(link, N.path), "link path");
            // A relative target goes on from the group that holds the link, so at stays where it
            // is.
            if (target.rfind('/', 0) == 0) at = root;
            split(target, todo);
            continue;
        }
        // Only ordinary links get here, so opening the object stays within this file.
        obj = take(at, comp);
        at = obj;
    }
    // A group can be returned as well, without these two checks, which concern only how a dataset
    // stores its values.
    if (rt::is_instance(obj, dataset_cls)) {
        if (!rt::getattr(obj, N.external).is_none()) refuse("stores its data in external files");
        if (rt::truthy(rt::getattr(obj, N.is_virtual))) refuse("is a virtual dataset");
    }
    return obj;
}

// Row count of the array whose key is held in the attribute keyattr, so the same code serves data
// and labels. It opens and closes the file on each call and needs data_path, file_format and the
// key attribute to be set already.
long long sg_size_of(nb::handle self, const rt::Immortal &keyattr) {
    nb::object path = rt::getattr(self, N.data_path);
    nb::object key = rt::getattr(self, keyattr);
    std::string fmt = rt::as_text(rt::getattr(self, N.file_format), "file_format");
    if (fmt == "npz") return with_npz(path, [&](nb::handle npz) { return npz_length(npz, path, key); });
    return with_h5(path, [&](nb::handle file) { return (long long) rt::length(h5_dataset(file, key)); });
}

nb::object sg_size(Args &a) { return rt::py_int(sg_size_of(a.self(), N.data_key)); }

// Reads chunk ci of both arrays and returns them as an (x, y) tuple. It changes no attribute, so
// calling it does not disturb an iteration. The file is open only during the read, and no handle
// is kept between chunks.
nb::object sg_load(nb::handle self, long long ci) {
    long long cs = int_value(rt::getattr(self, N.chunk_size));
    long long n = int_value(rt::getattr(self, N.n_samples));
    long long s = checked_mul(ci, cs);
    // The last chunk ends at n_samples: with 25000 rows and chunks of 10000, chunk 2 covers 20000
    // to 25000. Labels beyond n_samples are therefore never read.
    long long e = std::min(sat_add(s, cs), n);
    nb::object path = rt::getattr(self, N.data_path);
    nb::object dk = rt::getattr(self, N.data_key), lk = rt::getattr(self, N.labels_key);
    std::string fmt = rt::as_text(rt::getattr(self, N.file_format), "file_format");
    nb::object pair;
    if (fmt == "npz") {
        pair = with_npz(path, [&](nb::handle npz) {
            nb::object x = npz_rows(npz, path, rt::as_text(dk, "data_key"), s, e);
            nb::object y = npz_rows(npz, path, rt::as_text(lk, "labels_key"), s, e);
            return nb::make_tuple(x, y);
        });
    } else {
        pair = with_h5(path, [&](nb::handle file) {
            nb::object sl = rt::steal_or_throw(PySlice_New(rt::py_int(s).ptr(), rt::py_int(e).ptr(), nullptr));
            // Slicing an h5py dataset copies the rows into a numpy array, so the result stays
            // valid after with_h5 closes the file.
            nb::object x = take(h5_dataset(file, dk), sl);
            return nb::make_tuple(x, take(h5_dataset(file, lk), sl));
        });
    }
    // The level is tested first so that the message is not built when debug output is off.
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Loaded chunk " + std::to_string(ci) + ": samples " + std::to_string(s) + "-" + std::to_string(e));
    return pair;
}

// Argument slots for __init__, in the order of the Arg list registered with it below, with self in
// front.
LUMORA_ARGS(StreamInitArgs, self, data_path, batch_size, chunk_size, shuffle, data_key, labels_key);
// Stores the arguments, picks the format, then measures the file. It reads array headers and
// lengths but normally no rows, which wait for sg_next.
nb::object sg_init(Args &a) {
    nb::handle self = a.self();
    long long bs = a.to_int(StreamInitArgs::batch_size), cs = a.to_int(StreamInitArgs::chunk_size);
    std::string path = a.to_string(StreamInitArgs::data_path);
    if (bs <= 0) rt::raise_value_error("batch_size must be positive, got " + std::to_string(bs));
    rt::setattr(self, N.data_path, a[StreamInitArgs::data_path]);
    rt::setattr(self, N.batch_size, a[StreamInitArgs::batch_size]);
    rt::setattr(self, N.chunk_size, a[StreamInitArgs::chunk_size]);
    rt::setattr(self, N.shuffle, a[StreamInitArgs::shuffle]);
    rt::setattr(self, N.data_key, a[StreamInitArgs::data_key]);
    rt::setattr(self, N.labels_key, a[StreamInitArgs::labels_key]);
    // The format comes from the file name alone, and the comparison is case-sensitive, so
    // "data.NPZ" is refused.
    const char *fmt = nullptr;
    if (ends_with(path, ".npz")) fmt = "npz";
    else if (ends_with(path, ".h5") || ends_with(path, ".hdf5")) fmt = "hdf5";
    else rt::raise_value_error("Unsupported file format. Use .npz or .hdf5: " + path);
    // This must be stored before the size is taken, because sg_size_of reads the format, path and
    // key from the object.
    rt::setattr(self, N.file_format, nb::str(fmt));
    long long n = sg_size_of(self, N.data_key);
    rt::setattr(self, N.n_samples, rt::py_int(n));
    // A partial last chunk counts: 25000 rows in chunks of 10000 give 3. A chunk size of zero
    // raises ZeroDivisionError here.
    long long nc = ceil_div(n, cs);
    rt::setattr(self, N.n_chunks, rt::py_int(nc));
    if (n > 0) {
        // Labels shorter than the data would end the stream with misaligned or missing rows.
        long long ny = -1;
        // A missing labels key does not fail construction: ny stays -1, the comparison below is
        // skipped, and the KeyError appears when the first chunk is loaded. Other failures pass
        // through. Extra labels are accepted.
        try {
            ny = sg_size_of(self, N.labels_key);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_KeyError)) throw;
        }
        if (ny >= 0 && ny < n)
            rt::raise_value_error("labels array has fewer rows than the data: " + std::to_string(ny) + " vs " +
                                  std::to_string(n));
    }
    rt::setattr(self, N.current_chunk, nb::none());
    rt::setattr(self, N.current_chunk_idx, rt::py_int(0));
    rt::setattr(self, N.current_batch_idx, rt::py_int(0));
    logger.info("Initialized StreamingDataGenerator: " + std::to_string(n) + " samples, " + std::to_string(nc) +
                " chunks of size " + std::to_string(cs));
    return nb::none();
}

// Dropping the chunk is what makes sg_next load again, starting at chunk 0. No random state is
// reset, so a shuffled second pass gets new permutations.
nb::object sg_rewind(nb::handle self) {
    rt::setattr(self, N.current_chunk_idx, rt::py_int(0));
    rt::setattr(self, N.current_batch_idx, rt::py_int(0));
    rt::setattr(self, N.current_chunk, nb::none());
    return nb::none();
}

// Serves slices of the current chunk and loads the next one when it is used up. current_chunk_idx
// names the next chunk to load, not the one in memory.
nb::object sg_next(Args &a) {
    nb::handle self = a.self();
    nb::object chunk = rt::getattr(self, N.current_chunk);
    long long bi = int_value(rt::getattr(self, N.current_batch_idx));
    bool need = chunk.is_none();
    // Item 0 of the pair is the feature array, and its length decides when the chunk is finished.
    if (!need) need = bi >= rt::length(nb::borrow(PyTuple_GetItem(chunk.ptr(), 0)));
    if (need) {
        long long ci = int_value(rt::getattr(self, N.current_chunk_idx));
        if (ci >= int_value(rt::getattr(self, N.n_chunks))) stop();
        // Loading comes before any attribute changes, so a failed read leaves the position alone
        // and the next call tries the same chunk again.
        chunk = sg_load(self, ci);
        rt::setattr(self, N.current_chunk, chunk);
        rt::setattr(self, N.current_batch_idx, rt::py_int(0));
        rt::setattr(self, N.current_chunk_idx, rt::py_int(ci + 1));
        bi = 0;
        if (rt::truthy(rt::getattr(self, N.shuffle))) {
            nb::object x = nb::borrow(PyTuple_GET_ITEM(chunk.ptr(), 0));
            nb::object y = nb::borrow(PyTuple_GET_ITEM(chunk.ptr(), 1));
            // One permutation is applied to both arrays, so rows and labels stay paired. Rows move
            // only within their chunk; the chunks themselves are always read in file order.
            nb::object idx = rt::numpy_random().attr("permutation")(rt::length(x));
            chunk = nb::make_tuple(take(x, idx), take(y, idx));
            rt::setattr(self, N.current_chunk, chunk);
        }
    }
    nb::object x = nb::borrow(PyTuple_GetItem(chunk.ptr(), 0));
    nb::object y = nb::borrow(PyTuple_GetItem(chunk.ptr(), 1));
    long long rows = rt::length(x);
    long long bs = int_value(rt::getattr(self, N.batch_size));
    // Batches stop at the end of the chunk. A chunk of 10000 rows with batches of 32 gives 312
    // full batches and one of 16 rows, and the next batch starts in a new chunk.
    long long end = std::min(sat_add(bi, bs), rows);
    nb::object sl = rt::steal_or_throw(PySlice_New(rt::py_int(bi).ptr(), rt::py_int(end).ptr(), nullptr));
    nb::object xb = take(x, sl), yb = take(y, sl);
    rt::setattr(self, N.current_batch_idx, rt::py_int(end));
    return nb::make_tuple(xb, yb);
}

// ---------------------------------------------------------------- InfiniteDataGenerator
nb::object checked_item(nb::handle item) {
    // None is let through as it is. Anything else must be a tuple, and subclasses of tuple pass
    // too.
    if (!item.is_none() && !PyTuple_Check(item.ptr()))
        rt::raise_type_error(std::string("Expected tuple, got ") + Py_TYPE(item.ptr())->tp_name);
    return nb::borrow(item);
}

// Fetches one item and tells the end of the iteration apart from an error. The returned object is
// empty only when ended has been set, so callers must test ended before using it.
nb::object next_of(nb::handle it, bool &ended) {
    PyObject *r = PyIter_Next(it.ptr());
    if (r) return nb::steal(r);
    // A null result means either a plain end or an exception. A pending StopIteration is cleared
    // and counted as the end; any other error is thrown to the caller.
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) throw nb::python_error();
        PyErr_Clear();
    }
    ended = true;
    return nb::object();
}

LUMORA_ARGS(InfiniteInitArgs, self, base_generator, shuffle_on_reset);
// Asking for the iterator runs the base's __iter__, so wrapping a QuantumDataGenerator rewinds it,
// and reshuffles it when its shuffle is on.
nb::object inf_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, N.base_generator, a[InfiniteInitArgs::base_generator]);
    rt::setattr(self, N.shuffle_on_reset, a[InfiniteInitArgs::shuffle_on_reset]);
    nb::object it = rt::steal_or_throw(PyObject_GetIter(a[InfiniteInitArgs::base_generator].ptr()));
    rt::setattr(self, N.iterator, it);
    logger.info("Initialized InfiniteDataGenerator");
    return nb::none();
}

// Passes on items until the base runs out, then restarts it once and returns the first item of the
// new pass, so the caller does not notice the boundary.
nb::object inf_next(Args &a) {
    nb::handle self = a.self();
    // PyIter_Next requires a real iterator, and the attribute may have been replaced since
    // construction, so the type is checked on each call.
    if (!PyIter_Check(rt::getattr(self, N.iterator).ptr())) rt::raise_type_error("iterator is not an iterator");
    bool ended = false;
    nb::object item = next_of(rt::getattr(self, N.iterator), ended);
    if (!ended) return checked_item(item);
    nb::object base = rt::getattr(self, N.base_generator);
    if (rt::truthy(rt::getattr(self, N.shuffle_on_reset))) {
        // The hook is optional, so a plain list can serve as the base. With a shuffling
        // QuantumDataGenerator the hook reshuffles and the __iter__ call below does so again,
        // which makes two draws per restart.
        nb::object hook = rt::optional_attr(base, "on_epoch_end");
        if (hook.is_valid()) hook();
    }
    nb::object it = rt::steal_or_throw(PyObject_GetIter(base.ptr()));
    rt::setattr(self, N.iterator, it);
    if (!PyIter_Check(it.ptr())) rt::raise_type_error("iterator is not an iterator");
    ended = false;
    item = next_of(it, ended);
    // A second end right after a restart means the base has nothing to give. Stopping here avoids
    // restarting forever. A generator object used as the base ends here too, since iterating it
    // again does not start it over.
    if (ended) stop();
    return checked_item(item);
}

// ---------------------------------------------------------------- BalancedBatchGenerator
nb::object fresh_positions(nb::handle self) {
    nb::object pos = nb::dict();
    nb::object classes = rt::getattr(self, N.classes);
    for (nb::handle c : classes) rt::set_item(pos, c, rt::py_int(0));
    return pos;
}

// Shuffles each class's index array in place inside class_indices, so nothing is stored back. The
// classes are visited in their stored order, which fixes the order of the random draws.
void shuffle_classes(nb::handle self) {
    nb::object rng = rt::getattr(self, N.rng);
    nb::object ci = rt::getattr(self, N.class_indices);
    for (nb::handle c : rt::getattr(self, N.classes)) rng.attr("shuffle")(take(ci, c));
}

LUMORA_ARGS(BalancedInitArgs, self, x_data, y_data, batch_size, shuffle, random_seed);
// Groups the sample indices by label, then works out how many each class gives per batch and how
// many batches a pass can serve.
nb::object bal_init(Args &a) {
    nb::handle self = a.self();
    long long bs = a.to_int(BalancedInitArgs::batch_size);
    if (bs < 0) rt::raise_value_error("batch_size must be positive, got " + std::to_string(bs));
    nb::handle np = rt::numpy();
    rt::setattr(self, N.x_data, a[BalancedInitArgs::x_data]);
    rt::setattr(self, N.y_data, a[BalancedInitArgs::y_data]);
    rt::setattr(self, N.batch_size, a[BalancedInitArgs::batch_size]);
    rt::setattr(self, N.shuffle, a[BalancedInitArgs::shuffle]);
    rt::setattr(self, N.rng, rt::numpy_random().attr("RandomState")(a[BalancedInitArgs::random_seed]));
    // np.unique returns the labels sorted, so the order of the classes, and with it who gets the
    // remainder, does not depend on the order of the samples.
    nb::object classes = np.attr("unique")(a[BalancedInitArgs::y_data]);
    rt::setattr(self, N.classes, classes);
    nb::object ci = nb::dict();
    long long min_size = -1;
    for (nb::handle c : classes) {
        // The comparison works element by element on a numpy array, and np.where turns the mask
        // into a one-item tuple of index arrays. Item 0 holds the positions of class c in
        // ascending order.
        nb::object eq = rt::steal_or_throw(PyObject_RichCompare(a[BalancedInitArgs::y_data].ptr(), c.ptr(), Py_EQ));
        nb::object w = take(np.attr("where")(eq), rt::py_int(0));
        long long sz = rt::length(w);
        if (min_size < 0 || sz < min_size) min_size = sz;
        rt::set_item(ci, c, w);
    }
    rt::setattr(self, N.class_indices, ci);
    if (a.to_bool(BalancedInitArgs::shuffle)) shuffle_classes(self);
    long long nc = rt::length(classes);
    // With 32 samples and 3 classes, spc is 10 and rem is 2, so the batch takes 11, 11 and 10
    // samples.
    long long spc = floor_div(bs, nc);
    long long rem = bs - spc * nc;
    rt::setattr(self, N.n_classes, rt::py_int(nc));
    rt::setattr(self, N.samples_per_class, rt::py_int(spc));
    rt::setattr(self, N.remainder, rt::py_int(rem));
    rt::setattr(self, N.class_positions, fresh_positions(self));
    // A batch smaller than the number of classes leaves no sample for some of them. It is refused
    // here, which also keeps zero away from the division below.
    if (spc == 0) rt::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    // Batches a pass really serves: the first `rem` classes give spc + 1 per batch.
    long long nbat = -1, i = 0;
    for (nb::handle c : classes) {
        long long sz = rt::length(take(ci, c));
        long long t = spc + (i < rem ? 1 : 0);
        // Counts the batches whose start leaves at least spc samples, the same test bal_next
        // makes. With sz 10, spc 3 and t 4, batches start at 0 and 4, while 8 leaves only 2, so k
        // is 7 / 4 + 1 = 2. The smallest k over all classes limits the pass.
        long long k = sz < spc ? 0 : (sz - spc) / t + 1;
        if (nbat < 0 || k < nbat) nbat = k;
        ++i;
    }
    rt::setattr(self, N.n_batches, rt::py_int(nbat < 0 ? 0 : nbat));
    logger.info("Initialized BalancedBatchGenerator: " + std::to_string(nc) + " classes, " + std::to_string(spc) +
                " samples per class per batch");
    return nb::none();
}

// Takes the next run of indices from each class, joins them into one index array and gathers both
// data arrays with it.
nb::object bal_next(Args &a) {
    nb::handle self = a.self();
    nb::object classes = rt::getattr(self, N.classes);
    nb::object ci = rt::getattr(self, N.class_indices);
    nb::object pos = rt::getattr(self, N.class_positions);
    long long spc = int_value(rt::getattr(self, N.samples_per_class));
    long long rem = int_value(rt::getattr(self, N.remainder));
    std::vector<nb::object> cls;
    for (nb::handle c : classes) cls.push_back(nb::borrow(c));
    // All classes are tested before any position moves, so a call that ends the pass changes
    // nothing. The test asks for spc samples even where a class gives one more.
    for (auto &c : cls)
        if (sat_add(int_value(take(pos, c)), spc) > rt::length(take(ci, c))) stop();
    std::vector<nb::object> parts;
    long long i = 0;
    for (auto &c : cls) {
        long long n = spc + (i < rem ? 1 : 0);
        long long s = int_value(take(pos, c));
        // Slicing stops at the end of the index array, so a class with exactly spc samples left
        // gives spc even when its share is spc + 1. The position still moves by the full share.
        nb::object sl = rt::steal_or_throw(PySlice_New(rt::py_int(s).ptr(), rt::py_int(sat_add(s, n)).ptr(), nullptr));
        parts.push_back(take(take(ci, c), sl));
        rt::set_item(pos, c, rt::py_int(sat_add(s, n)));
        ++i;
    }
    nb::list lst;
    for (auto &p : parts) lst.append(p);
    nb::handle np = rt::numpy();
    // np.concatenate raises on an empty list, so without classes an empty int64 index is used.
    // Otherwise astype copies only when the joined indices have another integer type.
    nb::object idx = parts.empty() ? np.attr("empty")(0, nb::arg("dtype") = "int64")
                                   : np.attr("concatenate")(lst).attr("astype")("int64", nb::arg("copy") = false);
    // Without this the samples would stand in blocks, class after class. It draws from the same
    // RandomState as shuffle_classes, so the two affect each other's later results.
    if (rt::truthy(rt::getattr(self, N.shuffle))) rt::getattr(self, N.rng).attr("shuffle")(idx);
    nb::object xb = take(rt::getattr(self, N.x_data), idx);
    nb::object yb = take(rt::getattr(self, N.y_data), idx);
    return nb::make_tuple(xb, yb);
}

// ---------------------------------------------------------------- factory
LUMORA_ARGS(CreateArgs, x_data, y_data, batch_size, generator_type);
// Chooses a class by name and passes the three data arguments by position and any further keywords
// unchanged, so a wrong keyword is reported by the class it reaches.
nb::object create(Args &a) {
    std::string t = a.to_string(CreateArgs::generator_type);
    // The keywords are copied into a dict of their own, and an empty one is used when the caller
    // gave none, so the call below has a dict in every case.
    nb::object kw = (a.kwargs.is_valid() && PyDict_Check(a.kwargs.ptr()))
                        ? nb::steal(rt::check(PyDict_Copy(a.kwargs.ptr())))
                        : nb::dict();
    nb::object args = nb::make_tuple(a[CreateArgs::x_data], a[CreateArgs::y_data], a[CreateArgs::batch_size]);
    auto build = [&](nb::handle cls) { return rt::steal_or_throw(PyObject_Call(cls.ptr(), args.ptr(), kw.ptr())); };
    if (t == "standard") return build(globals("QuantumDataGenerator"));
    if (t == "balanced") return build(globals("BalancedBatchGenerator"));
    // The extra keywords go to the inner generator. The wrapper gets only that generator, so its
    // shuffle_on_reset keeps the default of true.
    if (t == "infinite") return globals("InfiniteDataGenerator")(build(globals("QuantumDataGenerator")));
    rt::raise_value_error("Unsupported generator type: " + t + ". Use 'standard', 'balanced', or 'infinite'");
}

// Slots for _load_chunk, which takes one chunk number and hands it to sg_load.
LUMORA_ARGS(LoadChunkArgs, self, chunk_idx);

} // namespace

LUMORA_MODULE(generators, m) {
    m.attr("__doc__") = "Mini-batch iterators over arrays, dataset files, balanced classes and endless restarts.";
    N.intern_all();
    // Ties the lookup in create to this module, which is where it finds the generator classes.
    globals.bind(m);
    m.attr("logger") = logger.logger();
    {
        rt::ClassBuilder cb(m, "QuantumDataGenerator", {}, "Shuffled mini-batches over arrays in memory.");
        cb.method("__init__",
                  rt::sig<GeneratorInitArgs>({Arg("x_data"), Arg("y_data"), Arg("batch_size", Kind::Int).def(32),
                                              Arg("shuffle", Kind::Bool).def(true), Arg("augmentation").none(),
                                              Arg("preprocessing").none(), Arg("random_seed", Kind::Int).def(42)}),
                  qdg_init,
                  "Serve (x_batch, y_batch) tuples of at most batch_size samples, each sample once per epoch.\n\n"
                  "Args:\n"
                  "    x_data, y_data: Features and labels of equal length (ValueError otherwise)\n"
                  "    batch_size: Samples per batch; the last batch of an epoch may be shorter\n"
                  "    shuffle: Reshuffle the order at every rewind with the generator's own RandomState\n"
                  "    augmentation: Callable applied to each feature batch first\n"
                  "    preprocessing: Callable applied to each feature batch second\n"
                  "    random_seed: Seed of that RandomState")
            .method("__len__", {}, [](Args &a) { return rt::getattr(a.self(), N.n_batches); })
            .method("__iter__", {},
                    [](Args &a) {
                        // Each iter() call starts a new epoch, so a loop left halfway does not
                        // resume, and two loops over one generator share a single position.
                        qdg_rewind(a.self());
                        return nb::borrow(a.self());
                    })
            .method("__next__", {}, qdg_next)
            .method(
                "reset", {}, [](Args &a) { return qdg_rewind(a.self()); },
                "Rewind to the first batch, reshuffling the order when shuffle is on.")
            .method(
                "on_epoch_end", {},
                [](Args &a) {
                    // The call goes through the object's own reset attribute, so a subclass that
                    // overrides reset has its version run between epochs.
                    rt::call_method(a.self(), N.reset);
                    return nb::none();
                },
                "Call reset(); the hook InfiniteDataGenerator runs between epochs.");
        cb.build();
    }
    {
        rt::ClassBuilder cb(m, "StreamingDataGenerator", {},
                            "Mini-batches read chunk by chunk from an NPZ or HDF5 file.");
        cb.method(
              "__init__",
              rt::sig<StreamInitArgs>({Arg("data_path"), Arg("batch_size", Kind::Int).def(32),
                                       Arg("chunk_size", Kind::Int).def(10000), Arg("shuffle", Kind::Bool).def(true),
                                       Arg("data_key").def("x"), Arg("labels_key").def("y")}),
              [](Args &a) {
                  // The path and keys are checked after the numbers, as the argument order states.
                  using P = StreamInitArgs;
                  // The names and the slots below are matched by position, so both arrays must
                  // keep the same order.
                  const char *names[] = {"data_path", "data_key", "labels_key"};
                  size_t slots[] = {P::data_path, P::data_key, P::labels_key};
                  // Only exact str objects pass; a str subclass is turned down like any other
                  // type. The loop runs before sg_init, so no attribute is set when one of the
                  // three is wrong.
                  for (int i = 0; i < 3; ++i)
                      if (!PyUnicode_CheckExact(a[slots[i]].ptr()))
                          rt::raise_arg_type(names[i], "str", a[slots[i]], PyUnicode_Check(a[slots[i]].ptr()));
                  return sg_init(a);
              },
              "Stream (x_batch, y_batch) tuples from a file without loading it whole.\n\nArgs:\n"
              "    data_path: A .npz, .h5 or .hdf5 file\n"
              "    batch_size: Rows per batch; batches never span two chunks\n"
              "    chunk_size: Rows read from the file at a time\n"
              "    shuffle: Permute the rows of each chunk (NumPy's global generator)\n"
              "    data_key, labels_key: Names of the feature and label arrays in the file")
            .method("_get_dataset_size", {}, sg_size)
            .method("_load_chunk", rt::sig<LoadChunkArgs>({Arg("chunk_idx", Kind::Int)}),
                    [](Args &a) { return sg_load(a.self(), a.to_int(LoadChunkArgs::chunk_idx)); })
            .method("__iter__", {},
                    [](Args &a) {
                        // A new loop starts at the first chunk and reads it from the file again,
                        // even if it was the one in memory.
                        sg_rewind(a.self());
                        return nb::borrow(a.self());
                    })
            .method("__next__", {}, sg_next)
            .method(
                "reset", {}, [](Args &a) { return sg_rewind(a.self()); },
                "Rewind to the first chunk; the loaded chunk is dropped.");
        cb.build();
    }
    {
        // Unlike the other three, this class neither rewinds in __iter__ nor has a length: a new
        // loop carries on where the last one stopped.
        rt::ClassBuilder cb(m, "InfiniteDataGenerator", {}, "Endless batches, restarting the base generator.");
        cb.method("__init__",
                  rt::sig<InfiniteInitArgs>({Arg("base_generator"), Arg("shuffle_on_reset", Kind::Bool).def(true)}),
                  inf_init,
                  "Wrap an iterable of (x_batch, y_batch) tuples.\n\nArgs:\n"
                  "    base_generator: Iterated again whenever it is exhausted; a base that yields\n"
                  "        nothing at all ends the iteration\n"
                  "    shuffle_on_reset: Call the base's on_epoch_end (when it has one) before restarting")
            .method("__iter__", {}, [](Args &a) { return nb::borrow(a.self()); })
            .method("__next__", {}, inf_next);
        cb.build();
    }
    {
        rt::ClassBuilder cb(m, "BalancedBatchGenerator", {}, "Batches with the same number of samples per class.");
        cb.method(
              "__init__",
              rt::sig<BalancedInitArgs>({Arg("x_data"), Arg("y_data"), Arg("batch_size", Kind::Int).def(32),
                                         Arg("shuffle", Kind::Bool).def(true), Arg("random_seed", Kind::Int).def(42)}),
              bal_init,
              "Serve batches with the same number of samples from every class.\n\n"
              "Each batch takes batch_size // n_classes samples per class (the first\n"
              "batch_size % n_classes classes one more); a pass ends when a class runs short.\n\nArgs:\n"
              "    x_data, y_data: Features and labels\n"
              "    batch_size: Samples per batch, at least the number of classes\n"
              "    shuffle: Shuffle each class's samples at construction and reset, and each batch\n"
              "    random_seed: Seed of the generator's own RandomState")
            .method("__len__", {}, [](Args &a) { return rt::getattr(a.self(), N.n_batches); })
            .method("__iter__", {},
                    [](Args &a) {
                        // Starting a loop resets the positions but does not reshuffle the classes,
                        // so without a reset each pass draws from the same order within each
                        // class. The shuffle of each batch still differs.
                        rt::setattr(a.self(), N.class_positions, fresh_positions(a.self()));
                        return nb::borrow(a.self());
                    })
            .method("__next__", {}, bal_next)
            .method(
                "reset", {},
                [](Args &a) {
                    // reset goes further than __iter__: it also reshuffles each class, which
                    // changes which samples end up together in a batch.
                    rt::setattr(a.self(), N.class_positions, fresh_positions(a.self()));
                    if (rt::truthy(rt::getattr(a.self(), N.shuffle))) shuffle_classes(a.self());
                    return nb::none();
                },
                "Start a new pass from the first sample of every class, reshuffling them when shuffle is on.");
        cb.build();
    }
    rt::FunctionSpec s;
    s.name = "create_data_generator";
    s.qualname = "create_data_generator";
    s.module = kModule;
    s.doc = "Build a 'standard', 'balanced' or 'infinite' batch generator.";
    s.args = rt::sig<CreateArgs>({Arg("x_data"), Arg("y_data"), Arg("batch_size", Kind::Int).def(32),
                                  Arg("generator_type", Kind::Str).def("standard")});
    // Lets callers add options such as shuffle or random_seed, which create reads from a.kwargs
    // and passes on.
    s.var_kwargs = true;
    nb::setattr(m, "create_data_generator", rt::make_function(std::move(s), create));
}
