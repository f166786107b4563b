// Background thread that drains a row buffer into one gzip-compressed Parquet
// file. Each flush streams the file's row groups and the new rows into a
// temporary file in the same directory, fsyncs it and renames it over the
// metrics file, so an interruption leaves the previous or the new complete file
// and memory stays bounded by a row group whatever the file's length. Batches pyarrow cannot store are
// set aside as JSON lines, an unreadable earlier file is moved aside, and I/O
// failures are retried with back-off while the pending rows are bounded.
#include <lumora/runtime/runtime.hpp>
#include <lumora/storage/console.hpp>
#include <lumora/storage/durable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace st = lumora::storage;
namespace nb = nanobind;
using namespace nb::literals;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

constexpr double kPopTimeout = 0.5;
constexpr double kJoinTimeout = 5.0;
constexpr double kDrainSeconds = 2.0; // of the 5 s join, for taking the rows still queued at stop
constexpr double kBackoffFirst = 0.5;
constexpr double kBackoffMax = 30.0;
constexpr long long kPendingFactor = 10; // rows held while writes fail: this many flush intervals
constexpr int kGzipLevel = 1;
constexpr Py_ssize_t kRowGroupRows = 16384; // rows per row group: what a flush holds in memory
constexpr long long kHeadroomBase = 64LL << 20;
constexpr double kHeadroomFactor = 4.0; // of the bytes of what a flush holds

LUMORA_NAMES(buffer, output_path, flush_interval, flush_seconds, rows, _stop_event, _last_flush, rows_written, flushes,
             errors, _retry_at, _backoff, pop, is_set, set, join, _flush, append, clear, wait, stop, acquire, release,
             discard, add);

struct State {
    rt::Immortal live, rewrite_lock, thread_cls, thread_init, event_cls, path_cls, sleep, pd, pa, pq, json;
    st::Printer print;
};
State S;
std::atomic<unsigned long long> tmp_seq{0};

// counter += amount on an instance attribute.
void bump(nb::handle self, const rt::Immortal &counter, nb::handle amount) {
    rt::setattr(self, counter, rt::add(rt::getattr(self, counter), amount));
}
std::string exc_text(const nb::python_error &e) { return rt::str(e.value()); }
bool is_os_error(const nb::python_error &e) { return e.matches(PyExc_OSError); }

// ------------------------------------------------------------------ construction

LUMORA_ARGS(InitArgs, self, buffer, output_path, flush_interval, flush_seconds);
nb::object init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    S.thread_init.get()(self, "daemon"_a = true, "name"_a = "AsyncMetricsWriter");
    rt::setattr(self, N.buffer, a[P::buffer]);
    nb::object path = rt::call1(S.path_cls.get(), a[P::output_path]);
    rt::setattr(self, N.output_path, path);
    rt::setattr(self, N.flush_interval, a[P::flush_interval]);
    rt::setattr(self, N.flush_seconds, a[P::flush_seconds]);
    path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    rt::setattr(self, N.rows, nb::list());
    rt::setattr(self, N._stop_event, rt::steal_or_throw(PyObject_CallNoArgs(S.event_cls.ptr())));
    rt::setattr(self, N._last_flush, rt::py_float(rt::unix_time()));
    nb::object zero = nb::int_(0);
    rt::setattr(self, N.rows_written, zero);
    rt::setattr(self, N.flushes, zero);
    rt::setattr(self, N.errors, zero);
    rt::setattr(self, N._retry_at, nb::float_(0.0));
    rt::setattr(self, N._backoff, nb::float_(0.0));
    return nb::none();
}

// ------------------------------------------------------------------ flush

// Temporary files of writers whose process is gone (killed mid-write).
void remove_stale_temps(nb::handle self) {
    nb::object path = rt::getattr(self, N.output_path);
    std::string dir = st::fs_bytes(path.attr("parent"));
    std::string prefix = "." + st::fs_bytes(path.attr("name")) + ".tmp-";
    nb::gil_scoped_release nogil;
    st::platform::remove_dead_temporaries(dir, prefix);
}

nb::object table_from_rows(nb::handle rows) {
    nb::object df = S.pd.get().attr("DataFrame")(rows);
    // One converter thread: the writer starts no threads of its own.
    return S.pa.get().attr("Table").attr("from_pandas")(df, "preserve_index"_a = false, "nthreads"_a = 1);
}

// Near an address-space limit, Arrow's Parquet encoders can use a failed
// allocation unchecked and crash the process. A write that may not fit is put
// off like any failed write, so the rows wait for room instead.
void ensure_room(nb::handle batch) {
    long long left = st::platform::address_space_headroom();
    if (left < 0) return;
    double rows = std::max(1.0, rt::to_double(batch.attr("num_rows")));
    double per_row = rt::to_double(batch.attr("nbytes")) / rows + 1.0;
    double need = (double) kHeadroomBase + kHeadroomFactor * per_row * (rows + (double) kRowGroupRows);
    if ((double) left >= need) return;
    PyErr_Format(PyExc_MemoryError,
                 "not enough memory to write the metrics file: %lld MiB left under the process's memory limit, "
                 "%lld MiB wanted",
                 left >> 20, (long long) (need / 1048576.0) + 1);
    throw nb::python_error();
}

// Corrupt or foreign content, as opposed to a failing disk or a lack of memory.
bool unreadable(const nb::python_error &e) {
    return e.matches(PyExc_Exception) && !is_os_error(e) && !e.matches(PyExc_MemoryError);
}

// A file that exists but is not Parquet is renamed aside (never deleted) so writing can go on.
void move_aside(const std::string &p, const nb::python_error &e) {
    std::string aside;
    for (long n = 1;; ++n) {
        aside = p + ".unreadable-" + std::to_string(n);
        if (!st::path_exists(aside)) break;
    }
    st::rename_durable(p, aside);
    S.print.warning("Unreadable metrics file moved aside (" + exc_text(e) + "): " + rt::str(st::fs_text(aside)));
}

// Calls close() on scope exit without disturbing an exception in flight.
struct Closer {
    nb::object obj;
    void close() {
        if (!obj.is_valid() || obj.is_none()) return;
        nb::object o = std::move(obj);
        rt::keep_error([&] { o.attr("close")(); });
    }
    ~Closer() { close(); }
};

// The table laid out as `schema`: columns in its order, missing ones null,
// others cast to the promoted type.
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

enum Stage { CONVERT, READ, WRITE };

// Held through the interpreter's lock type, so waiting for it lets the GIL go.
struct Turn {
    Turn() { rt::call_method(S.rewrite_lock.get(), N.acquire); }
    ~Turn() {
        rt::keep_error([] { rt::call_method(S.rewrite_lock.get(), N.release); });
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
};

// Writes the file's rows followed by the batch to a temporary file in the same
// directory, fsyncs it and renames it over the metrics file. The file is read
// one row group at a time and written in row groups of kRowGroupRows rows, so
// a flush holds about two row groups, never the whole table.
void rewrite(nb::handle self, nb::handle batch, Stage &stage) {
    nb::object path = rt::getattr(self, N.output_path);
    std::string out_b = st::fs_bytes(path);
    stage = READ;
    Closer source;
    if (st::path_exists(out_b)) source.obj = S.pq.get().attr("ParquetFile")(nb::str(path));
    stage = CONVERT;
    nb::object schema = batch.attr("schema");
    if (source.obj.is_valid()) {
        nb::list both;
        both.append(source.obj.attr("schema_arrow"));
        both.append(schema);
        schema = S.pa.get().attr("unify_schemas")(both, "promote_options"_a = "permissive");
    }
    nb::object last = conform(batch, schema);

    stage = WRITE;
    std::string name = rt::str(path.attr("name"));
    std::string tmp_name =
        "." + name + ".tmp-" + std::to_string(st::platform::current_pid()) + "-" + std::to_string(++tmp_seq);
    nb::object tmp = path.attr("parent").attr("__truediv__")(rt::text(tmp_name));
    std::string tmp_b = st::fs_bytes(tmp);
    nb::object group = nb::int_(kRowGroupRows);
    Closer writer;
    try {
        // pyarrow's gzip default is level 9: 15x slower than level 1 for a file 1% smaller.
        // No dictionary pages: Arrow's dictionary encoder is where an unchecked failed
        // allocation crashes, and gzip already folds the repeated values.
        writer.obj = S.pq.get().attr("ParquetWriter")(tmp, schema, "compression"_a = "gzip",
                                                      "compression_level"_a = kGzipLevel, "use_dictionary"_a = false);
        nb::object write = writer.obj.attr("write_table");
        if (source.obj.is_valid()) {
            nb::object pending = nb::none();
            stage = READ;
            nb::object it = rt::steal_or_throw(PyObject_GetIter(
                source.obj.attr("iter_batches")("batch_size"_a = group, "use_threads"_a = false).ptr()));
            for (;;) {
                stage = READ;
                nb::object rb = nb::steal(PyIter_Next(it.ptr()));
                if (!rb.is_valid()) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    break;
                }
                stage = WRITE;
                nb::list one;
                one.append(rb);
                nb::object chunk = conform(S.pa.get().attr("Table").attr("from_batches")(one), schema);
                if (!pending.is_none()) {
                    nb::list parts;
                    parts.append(pending);
                    parts.append(chunk);
                    chunk = S.pa.get().attr("concat_tables")(parts);
                }
                pending = chunk;
                // Full row groups go out as they fill; the rest waits for more rows.
                while (nb::cast<Py_ssize_t>(pending.attr("num_rows")) >= kRowGroupRows) {
                    write(pending.attr("slice")(0, group), "row_group_size"_a = group);
                    pending = pending.attr("slice")(group);
                }
            }
            source.close();
            if (!pending.is_none() && nb::cast<Py_ssize_t>(pending.attr("num_rows")) > 0) {
                nb::list parts;
                parts.append(pending);
                parts.append(last);
                last = S.pa.get().attr("concat_tables")(parts);
            }
        }
        stage = WRITE;
        write(last, "row_group_size"_a = group);
        nb::object w = std::move(writer.obj);
        w.attr("close")();
        st::flush_path(tmp_b);
        st::rename_durable(tmp_b, out_b);
    } catch (...) {
        writer.close();
        st::platform::remove_file(tmp_b);
        throw;
    }
}

// Rows pyarrow cannot store go to <output_path>.rejected.jsonl, one JSON object a line.
void set_aside(nb::handle self, nb::handle rows, const std::string &why) {
    nb::object path = rt::getattr(self, N.output_path);
    nb::object target = path.attr("with_name")(rt::str(path.attr("name")) + ".rejected.jsonl");
    nb::object dumps = S.json.get().attr("dumps");
    nb::object repr = rt::import("builtins").attr("repr");
    std::string text;
    for (nb::handle row : rows) {
        nb::object line;
        try {
            line = dumps(row, "default"_a = repr);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            line = dumps(repr(row));
        }
        text += rt::str(line);
        text += '\n';
    }
    nb::object f = rt::import("builtins").attr("open")(target, "a", "encoding"_a = "utf-8");
    try {
        f.attr("write")(rt::text(text));
        f.attr("flush")();
        rt::import("os").attr("fsync")(f.attr("fileno")());
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    S.print.warning("Metrics rows set aside (" + std::to_string(rt::length(rows)) + " rows, " + why +
                    "): " + rt::str(target));
}

void flush_done(nb::handle self, nb::handle rows) {
    rt::setattr(self, N._last_flush, rt::py_float(rt::unix_time()));
    rt::call_method(rows, N.clear);
    rt::setattr(self, N._backoff, nb::float_(0.0));
    rt::setattr(self, N._retry_at, nb::float_(0.0));
}

void failed(nb::handle self, const nb::python_error &e) {
    bump(self, N.errors, nb::int_(1));
    double backoff = rt::to_double(rt::getattr(self, N._backoff));
    if (backoff <= 0.0) {
        S.print.warning("Error writing metrics: " + exc_text(e));
        backoff = kBackoffFirst;
    } else {
        backoff = std::min(backoff * 2.0, kBackoffMax);
    }
    rt::setattr(self, N._backoff, nb::float_(backoff));
    rt::setattr(self, N._retry_at, nb::float_(rt::unix_time() + backoff));
}

nb::object flush(Args &a) {
    nb::handle self = a.self();
    nb::object rows = rt::getattr(self, N.rows);
    if (rt::length(rows) == 0) return nb::none();
    nb::object n = nb::int_(rt::length(rows));
    Stage stage = CONVERT;
    try {
        nb::object batch = table_from_rows(rows);
        ensure_room(batch);
        // Writers of one process take turns, so a writer starting on the file of
        // one still finishing never rewrites a file that is about to change.
        Turn turn;
        for (int attempt = 0;; ++attempt) {
            try {
                rewrite(self, batch, stage);
                break;
            } catch (nb::python_error &e) {
                if (stage != READ || attempt > 0 || !unreadable(e)) throw;
                move_aside(st::fs_bytes(rt::getattr(self, N.output_path)), e);
            }
        }
        bump(self, N.rows_written, n);
        bump(self, N.flushes, nb::int_(1));
        flush_done(self, rows);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A lack of memory passes like a failing disk: the rows wait for the retry.
        if (is_os_error(e) || e.matches(PyExc_MemoryError) || stage == READ) {
            failed(self, e);
            return nb::none();
        }
        // The batch itself cannot be stored: keep the file as it is and go on.
        try {
            bump(self, N.errors, nb::int_(1));
            set_aside(self, rows, exc_text(e));
            rt::setattr(self, N._last_flush, rt::py_float(rt::unix_time()));
            rt::call_method(rows, N.clear);
        } catch (nb::python_error &e2) {
            if (!e2.matches(PyExc_Exception)) throw;
            failed(self, e2);
        }
    }
    return nb::none();
}

// ------------------------------------------------------------------ thread body

nb::object pop(nb::handle self, double timeout) {
    static PyObject *kw = rt::kwnames({"timeout"});
    nb::object buffer = rt::getattr(self, N.buffer);
    nb::object t = nb::float_(timeout);
    return rt::call_method(buffer, N.pop, {t.ptr()}, kw);
}

long long pending_cap(nb::handle self) {
    nb::object fi = rt::getattr(self, N.flush_interval);
    int overflow = 0;
    long long v = PyLong_Check(fi.ptr()) ? PyLong_AsLongLongAndOverflow(fi.ptr(), &overflow) : 1;
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0 || v > (1LL << 40)) return 1LL << 44;
    return std::max(1LL, v * kPendingFactor);
}

void one_pass(nb::handle self) {
    nb::object rows = rt::getattr(self, N.rows);
    if (rt::length(rows) < pending_cap(self)) {
        nb::object item = pop(self, kPopTimeout);
        if (!item.is_none()) rt::call_method(rows, N.append, {item.ptr()});
    } else {
        // Writes are failing: leave further rows in the buffer, which drops them at capacity.
        nb::object t = nb::float_(kPopTimeout);
        rt::call_method(rt::getattr(self, N._stop_event), N.wait, {t.ptr()});
    }
    Py_ssize_t n = rt::length(rows);
    bool should = rt::compare(nb::int_(n), rt::getattr(self, N.flush_interval), Py_GE);
    if (!should)
        should = rt::unix_time() - rt::to_double(rt::getattr(self, N._last_flush)) >=
                 rt::to_double(rt::getattr(self, N.flush_seconds));
    if (should && n > 0 && rt::unix_time() >= rt::to_double(rt::getattr(self, N._retry_at)))
        rt::call_method(self, N._flush);
}

bool stop_requested(nb::handle self) { return rt::truthy(rt::call_method(rt::getattr(self, N._stop_event), N.is_set)); }

// Writers whose thread runs. At interpreter exit they are stopped (and flush)
// before the daemon threads are cut off: a thread cut off inside native frames
// would unwind them without the GIL.
nb::handle live_writers() { return S.live.get(); }

nb::object stop_live_writers(Args &) {
    nb::object writers = rt::snapshot(live_writers());
    for (nb::handle w : writers) {
        try {
            rt::call_method(w, N.stop);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return nb::none();
}

struct LiveEntry {
    nb::handle self;
    explicit LiveEntry(nb::handle s) : self(s) { rt::call_method(live_writers(), N.add, {s.ptr()}); }
    ~LiveEntry() {
        rt::keep_error([&] { rt::call_method(S.live.get(), N.discard, {self.ptr()}); });
    }
};

nb::object run(Args &a) {
    nb::handle self = a.self();
    LiveEntry live(self);
    S.print("\xf0\x9f\x93\x9d AsyncMetricsWriter started: " + rt::str(rt::getattr(self, N.output_path)));
    try {
        remove_stale_temps(self);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    while (!stop_requested(self)) {
        try {
            one_pass(self);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            S.print.warning("AsyncMetricsWriter error: " + exc_text(e));
            bump(self, N.errors, nb::int_(1));
            S.sleep.get()(0.1);
        }
    }
    // Rows still queued at stop go into the final flush, within part of stop's join.
    try {
        nb::object rows = rt::getattr(self, N.rows);
        double deadline = rt::unix_time() + kDrainSeconds;
        while (rt::length(rows) < pending_cap(self) && rt::unix_time() < deadline) {
            nb::object item = pop(self, 0.0);
            if (item.is_none()) break;
            rt::call_method(rows, N.append, {item.ptr()});
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        S.print.warning("AsyncMetricsWriter error: " + exc_text(e));
        bump(self, N.errors, nb::int_(1));
    }
    if (rt::length(rt::getattr(self, N.rows)) > 0) rt::call_method(self, N._flush);
    S.print("\xe2\x9c\x93 AsyncMetricsWriter stopped: " + rt::str(rt::getattr(self, N.rows_written)) +
            " rows written, " + rt::str(rt::getattr(self, N.flushes)) + " flushes");
    return nb::none();
}

nb::object stop(Args &a) {
    nb::handle self = a.self();
    rt::call_method(rt::getattr(self, N._stop_event), N.set);
    static PyObject *kw = rt::kwnames({"timeout"});
    nb::object t = nb::float_(kJoinTimeout);
    rt::call_method(self, N.join, {t.ptr()}, kw);
    return nb::none();
}

nb::object stats(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    d["rows_written"] = rt::getattr(self, N.rows_written);
    d["flushes"] = rt::getattr(self, N.flushes);
    d["errors"] = rt::getattr(self, N.errors);
    d["pending_rows"] = nb::int_(rt::length(rt::getattr(self, N.rows)));
    d["output_path"] = nb::str(rt::getattr(self, N.output_path));
    return d;
}

} // namespace

LUMORA_MODULE(lazyquill, m) {
    m.attr("__doc__") = "Background thread that writes buffered metric rows to a compressed Parquet file.";
    nb::object threading = rt::import("threading");
    S.thread_cls.set(threading.attr("Thread"));
    S.thread_init.set(threading.attr("Thread").attr("__init__"));
    S.event_cls.set(threading.attr("Event"));
    S.rewrite_lock.set(threading.attr("Lock")());
    S.path_cls.set(rt::import("pathlib").attr("Path"));
    N.intern_all();
    S.sleep.set(rt::import("time").attr("sleep"));
    S.print.bind();
    S.pd.set(rt::import("pandas"));
    S.pa.set(rt::import("pyarrow"));
    S.pq.set(rt::import("pyarrow.parquet"));
    S.json.set(rt::import("json"));
    m.attr("pd") = S.pd.get();

    rt::ClassBuilder cb(m, "AsyncMetricsWriter", {S.thread_cls.get()},
                        "Background writer of metric rows to a Parquet file.\n\n"
                        "Daemon thread writing rows from a buffer to one gzip Parquet file, in\n"
                        "batches of flush_interval rows or every flush_seconds.");
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("buffer"), Arg("output_path"), Arg("flush_interval", Kind::Int).def(100),
                                 Arg("flush_seconds", Kind::Float).def(10.0)}),
              init,
              "Create the writer thread (not started; call start()).\n\n"
              "Args:\n"
              "    buffer: Source of row dicts, read with pop(timeout), such as an AsyncBuffer\n"
              "    output_path: The Parquet file; its directory is created now, and rows already in\n"
              "        the file are kept\n"
              "    flush_interval: Rows per write\n"
              "    flush_seconds: Longest wait before pending rows are written")
        .method("run", {}, run, "The thread's body: take rows, flush in batches, flush once more at stop.")
        .method("_flush", {}, flush, "Write the pending rows; failures are reported, never raised.")
        .method("stop", {}, stop, "Request the stop and wait up to 5 s for the final flush.")
        .method("stats", {}, stats, "Counters as a new dictionary.");
    cb.build();

    S.live.set(rt::import("weakref").attr("WeakSet")());
    rt::FunctionSpec spec;
    spec.name = "_stop_live_writers";
    spec.qualname = "_stop_live_writers";
    spec.module = "lumora.storage.lazyquill";
    rt::import("atexit").attr("register")(rt::make_function(std::move(spec), stop_live_writers));
}
