// Background thread that drains a row buffer into one gzip-compressed Parquet
// file. A flush appends its rows as new row groups past the end of the file and
// ends it with a new footer, so its cost does not grow with the file and no
// byte of the complete file before it changes: readers that opened it keep
// reading, and an interruption leaves bytes no footer points at, which the next
// writer (or recover_metrics_file) cuts off exactly, by the write record kept in
// the lock file (metrics_file.hpp). Short row groups this library appended are
// merged into full ones as they gather, which bounds the footer; the space of
// replaced row groups and old footers is reclaimed by copying the live bytes to
// a new file once it outweighs the data. A new column or type rewrites the file
// once (temporary file, fsync, rename), holding a row group at a time. Writer
// processes take turns through locks owned by the open file, on a lock file
// beside the metrics file and on the file itself (FileTurn). Batches pyarrow
// cannot store are set aside as JSON lines, an unreadable earlier file is moved
// aside, and I/O failures are retried with back-off while the pending rows are
// bounded.
#include <lumora/runtime/runtime.hpp>
#include <lumora/storage/console.hpp>
#include <lumora/storage/crc32c.hpp>
#include <lumora/storage/durable.hpp>
#include <lumora/storage/metrics_file.hpp>
#include <lumora/storage/parquet_footer.hpp>
#include <lumora/storage/reclaim.hpp>

#include "lazyquill.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace rt = lumora::rt;
namespace st = lumora::storage;
namespace pf = lumora::storage::parquet;
namespace mf = lumora::storage::metrics;
namespace plat = lumora::storage::platform;
namespace crc32c = lumora::storage::crc32c;
namespace nb = nanobind;
using namespace nb::literals;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

constexpr double kPopTimeout = 0.5;
constexpr Py_ssize_t kTakeMax = 1 << 17;    // items taken in one pass, so stop and the clock are looked at
constexpr Py_ssize_t kBehind = 4;           // batches queued that tell a writer it has fallen behind
constexpr long long kCatchUpRows = 1 << 15; // rows of such a writer's flush: its last one ends soon after the rows do
constexpr double kJoinTimeout = 5.0;
constexpr double kDrainSeconds = 2.0; // of the 5 s join, for taking the rows still queued at stop
constexpr double kBackoffFirst = 0.5;
constexpr double kBackoffMax = 30.0;
constexpr long long kPendingFactor = 10; // rows held while writes fail: this many flush intervals
constexpr int kGzipLevel = 1;
constexpr Py_ssize_t kRowGroupRows = 16384; // rows per row group: what a flush holds in memory
constexpr size_t kMaxTail = 32;             // row groups shorter than kShortRows at the end before a merge
// Row groups of at least half the full length are left as they are: merging
// them again would encode every row of a writer that flushes such batches twice.
constexpr int64_t kShortRows = kRowGroupRows / 2;
// Nor are those of this many bytes, whatever their rows: a merge reads and
// encodes its whole tail while writers wait, so with wide rows the tail's
// merged group would otherwise be encoded again and again up to kShortRows.
constexpr int64_t kShortBytes = 1 << 20;
// Footer bytes of the short row groups before a merge, whatever their number:
// every flush writes them again, and a merge reads their column chunks one by one.
constexpr int64_t kTailFooter = 256 << 10;
constexpr int64_t kMaxFooter = 64 << 20;
constexpr int kReadRetries = 2; // of a file that does not read, before it is moved aside
constexpr long long kHeadroomBase = 64LL << 20;
constexpr double kHeadroomFactor = 4.0; // of the bytes of what a flush holds

LUMORA_NAMES(buffer, output_path, flush_interval, flush_seconds, rows, _stop_event, _last_flush, rows_written, flushes,
             errors, _retry_at, _backoff, pop, is_set, set, join, _flush, append, clear, wait, stop, acquire, release,
             discard, add, _footer_limit, is_alive, queue, popped_count, mutex, not_full, notify, popleft, _waiting,
             _rewrite_at, _lost, _lost_said, dropped_count, _lost_told);

struct State {
    rt::Immortal live, turns, lock_cls, thread_cls, thread_init, event_cls, path_cls, sleep, pd, pa, pq, json, io, os;
    rt::Immortal pa_types;
    rt::Immortal buffer_cls, buffer_pop, queue_cls, deque_cls; // the buffer whose queue is taken from directly
    rt::Immortal schemas; // Arrow schemas of the footers seen, by their metadata without row groups
    rt::Immortal module;
    // Row groups known to read, by file, the files most recently written first: see verify.
    struct Known {
        std::unordered_set<std::string> digests;
        std::list<std::string>::iterator at;
    };
    std::unordered_map<std::string, Known> verified;
    std::list<std::string> verified_order;
    size_t verified_digests = 0;
    std::set<std::string> said;                            // "<what>\0<file>": warnings printed once per file
    std::unordered_map<std::string, long> turn_users;      // per file in `turns`: flushes holding or awaiting it
    unsigned long long turn_era = 0;                       // a fork's child starts a new one
    std::unordered_map<std::string, double> reclaim_after; // files whose folder refused a reclaim: when to try again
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
    rt::setattr(self, N._waiting, zero);
    rt::setattr(self, N._rewrite_at, nb::float_(0.0));
    rt::setattr(self, N._lost, zero);
    rt::setattr(self, N._lost_said, zero);
    rt::setattr(self, N._lost_told, nb::bool_(false));
    return nb::none();
}

// ------------------------------------------------------------------ flush

// A warning printed once per file and kind. A process that writes very many
// files forgets what it said to them all at once, rather than grow.
constexpr size_t kSaidMax = 4096;
void say_once(const std::string &what, nb::handle target, const std::string &text) {
    if (S.said.size() >= kSaidMax) S.said.clear();
    if (S.said.insert(what + std::string(1, '\0') + st::fs_bytes(target)).second) S.print.warning(text);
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

// An OSError that pyarrow raises for bytes it cannot decode carries no errno;
// one from the operating system (a failing disk) does.
bool decode_error(const nb::python_error &e) {
    if (!e.matches(PyExc_OSError)) return false;
    nb::object no = nb::getattr(e.value(), "errno", nb::none());
    return no.is_none();
}

// Corrupt or foreign content, as opposed to a failing disk or a lack of memory.
bool unreadable(const nb::python_error &e) {
    return e.matches(PyExc_Exception) && !e.matches(PyExc_MemoryError) && (!is_os_error(e) || decode_error(e));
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

// Both types of one kind whose values may fit either way: strings, binaries
// or integers of another width.
bool same_kind(nb::handle a, nb::handle b) {
    nb::handle types = S.pa_types.get();
    auto is = [&](const char *f, nb::handle t) { return rt::truthy(types.attr(f)(t)); };
    auto text = [&](nb::handle t) { return is("is_string", t) || is("is_large_string", t); };
    auto bin = [&](nb::handle t) { return is("is_binary", t) || is("is_large_binary", t); };
    return (is("is_integer", a) && is("is_integer", b)) || (text(a) && text(b)) || (bin(a) && bin(b));
}

// The batch with each column that the file holds in another type of the same
// kind cast to the file's type where every value fits (the large_string of a
// batch into the string of a file that pandas or pyarrow wrote), so that
// storing it changes neither the file's types nor its other row groups.
// Columns that do not fit stay as they are.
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

enum Stage { CONVERT, READ, WRITE };

// The in-process turn on one file: a lock of the interpreter's type per file
// (waiting for it lets the GIL go), so threads of one process writing one file
// take turns before any file lock and flushes of other files go on meanwhile.
// A file's lock lives while some flush holds or awaits it (counted under the
// GIL), so a process that writes many files keeps none for files it is done
// with. A child forked during a flush starts with none held (reset_turns).
struct LocalTurn {
    std::string key;
    nb::object lock;
    unsigned long long era = S.turn_era;
    explicit LocalTurn(const std::string &k) : key(k) {
        nb::object name = nb::bytes(key.data(), key.size());
        nb::handle turns = S.turns.get();
        lock = rt::dict_get(turns, name);
        if (!lock.is_valid()) {
            lock = S.lock_cls.get()();
            rt::check(PyDict_SetItem(turns.ptr(), name.ptr(), lock.ptr()) == 0);
        }
        ++S.turn_users[key];
        try {
            rt::call_method(lock, N.acquire);
        } catch (...) {
            leave();
            throw;
        }
    }
    ~LocalTurn() {
        rt::keep_error([&] { rt::call_method(lock, N.release); });
        leave();
    }
    void leave() {
        if (era != S.turn_era) return; // the entry was the parent's
        auto it = S.turn_users.find(key);
        if (it == S.turn_users.end() || --it->second > 0) return;
        S.turn_users.erase(it);
        rt::keep_error([&] {
            nb::object name = nb::bytes(key.data(), key.size());
            if (PyDict_DelItem(S.turns.get().ptr(), name.ptr()) != 0) PyErr_Clear();
        });
    }
    LocalTurn(const LocalTurn &) = delete;
    LocalTurn &operator=(const LocalTurn &) = delete;
};

nb::object reset_turns(Args &) {
    PyDict_Clear(S.turns.get().ptr());
    S.turn_users.clear();
    ++S.turn_era;
    return nb::none();
}

// Files whose in-process turn some flush holds or awaits (tests look at it).
nb::object turns_held(Args &) { return nb::int_(S.turn_users.size()); }

// Files this process keeps facts about: row groups known to read, a reclaim to try again.
nb::object known_files(Args &) { return nb::int_(S.verified.size() + S.reclaim_after.size()); }

// ------------------------------------------------------------------ append

nb::object pop(nb::handle self, double timeout);
Py_ssize_t take(nb::handle self, nb::handle rows, Py_ssize_t want, Py_ssize_t unit = 0, Py_ssize_t most = 0,
                Py_ssize_t behind = kBehind);
long long interval_of(nb::handle self);
long long pending_cap(nb::handle self);

// Rows that arrive during a long write (a whole rewrite, the first reading of
// a file, a merge) are taken from the buffer, up to a row group's worth, so
// the buffer does not overflow because the file is long.
// They come in whole batches of flush_interval rows, so that the rows left at
// the end wait for the time-triggered flush no longer than they would have.
void drain(nb::handle self) {
    try {
        nb::object rows = rt::getattr(self, N.rows);
        const long long n = rt::length(rows), interval = std::max(1LL, interval_of(self));
        const long long most = std::min<long long>(kTakeMax, std::max<long long>(kRowGroupRows, interval) - n);
        if (most > 0) take(self, rows, 0, (Py_ssize_t) std::min<long long>(interval, kTakeMax), (Py_ssize_t) most, 1);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw; // the loop's next pop reports it
    }
}

// The file the rows go to: output_path with its symbolic links resolved, so that
// a rewrite renames the new file over the link's target, never over the link.
nb::object target_of(nb::handle path) {
    return rt::call1(S.path_cls.get(), S.os.get().attr("path").attr("realpath")(path));
}

// Footers larger than this are neither read nor written; tests lower it.
int64_t footer_cap() {
    nb::object v = rt::getattr(S.module.get(), N._footer_limit);
    long long n = PyLong_Check(v.ptr()) ? PyLong_AsLongLong(v.ptr()) : -1;
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    return n > 0 ? std::min<long long>(n, kMaxFooter) : kMaxFooter;
}

// Tests set _before_sync to a callable run after an append's bytes are written
// and before their fsync (to fail it, or to kill the process there).
bool sync_hooked() {
    nb::handle m = S.module.get();
    return nb::hasattr(m, "_before_sync") && !m.attr("_before_sync").is_none();
}
std::error_code hooked_sync(plat::File &f) {
    {
        nb::gil_scoped_acquire gil;
        try {
            S.module.get().attr("_before_sync")();
        } catch (nb::python_error &e) {
            nb::object no = nb::getattr(e.value(), "errno", nb::none());
            const int v = PyLong_Check(no.ptr()) ? (int) PyLong_AsLong(no.ptr()) : EIO;
            return std::error_code(v > 0 ? v : EIO, std::generic_category());
        }
    }
    return f.sync();
}

// Failures of the metrics file's native calls, as the interpreter's OSError with the path.
template <class F> auto io(const std::string &path, F &&fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const mf::IoFailure &e) {
        st::raise_os_error(e.err, e.path.empty() ? path : e.path);
    }
}

void said_cut(nb::handle target, int64_t cut) {
    if (cut > 0)
        S.print.warning("Metrics file cut back to its last complete write (" + std::to_string(cut) +
                        " bytes of an interrupted write removed): " + rt::str(target));
}

// A writer's turn on a metrics file across processes (mf::Turn), after the
// in-process one, with what taking it found said here.
struct FileTurn : mf::Turn {
    LocalTurn turn;
    int64_t cut = 0; // bytes of an interrupted write cut off when the turn was taken

    explicit FileTurn(nb::handle target) : turn(st::fs_bytes(target)) {
        const std::string where = st::fs_bytes(target);
        const std::string lock_at =
            st::fs_bytes(target.attr("with_name")(rt::text("." + rt::str(target.attr("name")) + ".lock")));
        const int64_t cap = footer_cap();
        io(where, [&] {
            rt::ReleasedGil nogil;
            take(where, lock_at, cap);
        });
        if (no_locks || (!locked() && !create_only)) {
            const std::string why = no_locks ? "the file system offers no locks" : lock_error.message();
            say_once("unlocked", target,
                     "Metrics file not locked (" + why +
                         "), so two writer processes on it may lose rows: " + rt::str(target));
        } else if (!recorded) {
            say_once("lockfile", target,
                     "Metrics lock file unusable (" + lock_error.message() +
                         "): the metrics file itself is locked, and a write in progress is recorded in a file of "
                         "its own beside it (where the folder refuses one, a write it interrupts cannot be "
                         "restored): " +
                         rt::str(target));
        }
        if (recovered.what == mf::Recovery::Cut) cut = recovered.cut;
    }
    ~FileTurn() {
        // The file locks go before the in-process turn lets the next thread in.
        drop_record_place();
        file.close();
        lock_file.close();
    }

    // The path changed under the held turn: the file there now, or none.
    void reopen() {
        io(path, [&] {
            rt::ReleasedGil nogil;
            mf::Turn::reopen();
        });
    }
    plat::File *record() { return record_place(); }
};

// The turn of the flush running on this thread, for the steps of a flush.
thread_local FileTurn *t_turn = nullptr;
struct TurnScope {
    FileTurn *prev;
    explicit TurnScope(FileTurn &t) : prev(t_turn) { t_turn = &t; }
    ~TurnScope() { t_turn = prev; }
};

// Gives a finished temporary file the metrics file's name: replacing the file
// the turn holds, or, where there was none, only where none appeared meanwhile
// (mf::Raced: another writer made it, and the flush goes on with that one).
void install(nb::handle target, const std::string &tmp, const std::string &out) {
    if (!t_turn) return st::rename_durable(tmp, out);
    io(out, [&] {
        rt::ReleasedGil nogil;
        t_turn->install(tmp);
    });
    if (t_turn->create_only && t_turn->naming != mf::Naming::Link)
        say_once("naming", target,
                 std::string("Metrics folder has no hard links: a new metrics file takes its name by ") +
                     mf::naming_text(t_turn->naming) +
                     ", so that it never replaces a file another writer made meanwhile: " + rt::str(target));
    if (t_turn->leftover)
        S.print.warning("Metrics file written, but its temporary name stays (" + t_turn->leftover.message() +
                        "); the next flush removes it: " + rt::str(st::fs_text(tmp)));
}

// Whether a rewrite reads the rows of the file at the path: never those of a
// file whose turn this writer does not hold (one that appeared while it had
// none to lock), and an empty file (a claim left behind) holds none.
bool rows_to_keep(const std::string &out) {
    if (!t_turn) return st::path_exists(out);
    if (t_turn->create_only) return false;
    int64_t size = -1;
    if (t_turn->writable && !t_turn->file.size(size) && size == 0) return false;
    return st::path_exists(out);
}

// The metrics file, through the turn's open file; reads and writes let the GIL go.
struct File {
    plat::File &h;
    const std::string &path;

    int64_t size() {
        return io(path, [&] { return mf::size_of(h); });
    }
    std::string read_at(int64_t off, int64_t n) {
        return io(path, [&] {
            rt::ReleasedGil nogil;
            return mf::read_exact(h, off, n);
        });
    }
};

// pyarrow opens the file and reads its footer.
bool pyarrow_reads(nb::handle target) {
    try {
        Closer reader;
        reader.obj = S.pq.get().attr("ParquetFile")(target);
        reader.obj.attr("metadata");
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception) || (is_os_error(e) && !decode_error(e)) || e.matches(PyExc_MemoryError)) throw;
        return false;
    }
}

// Reads the file's footer. False when it has none this writer can extend in
// place: a file that does not end in a footer is left to the rewrite, which
// reads it through pyarrow or moves it aside whole; it is never cut here (an
// interrupted write of ours was cut when the turn was taken).
bool load(File &f, mf::Footer &L) {
    const int64_t size = f.size();
    if (size < 12) return false;
    try {
        if (f.read_at(0, 4) != std::string(pf::kMagic, 4)) return false;
        const int64_t cap = footer_cap();
        L = io(f.path, [&] {
            rt::ReleasedGil nogil;
            return mf::footer_at(f.h, size, cap);
        });
        return true;
    } catch (pf::Bad &) {
        return false;
    }
}

// The Arrow schema a footer describes, read by pyarrow from the footer alone.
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

// pyarrow's gzip default is level 9: 15x slower than level 1 for a file 1% smaller.
// No dictionary pages: Arrow's dictionary encoder is where an unchecked failed
// allocation crashes, and gzip already folds the repeated values.
nb::object open_writer(nb::handle where, nb::handle schema) {
    return S.pq.get().attr("ParquetWriter")(where, schema, "compression"_a = "gzip", "compression_level"_a = kGzipLevel,
                                            "use_dictionary"_a = false);
}

// The table as a Parquet file in memory, in row groups of kRowGroupRows.
std::string encode(nb::handle table, nb::handle schema) {
    nb::object sink = S.pa.get().attr("BufferOutputStream")();
    Closer writer;
    writer.obj = open_writer(sink, schema);
    writer.obj.attr("write_table")(table, "row_group_size"_a = kRowGroupRows);
    nb::object w = std::move(writer.obj);
    w.attr("close")();
    nb::object buf = sink.attr("getvalue")();
    Py_buffer view;
    if (PyObject_GetBuffer(buf.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    std::string out((const char *) view.buf, (size_t) view.len);
    PyBuffer_Release(&view);
    return out;
}

// Row groups of a file known to read: what this process wrote or has read
// through, by a digest of their encoded metadata (which holds their offsets),
// and only those that the file's last footer lists. Together the digests of
// every file stay within kKnownBytes, however wide the rows, and at most
// kKnownFiles files are kept, those written last: a process that writes one
// file after another keeps no memory per file it is done with.
constexpr size_t kKnownBytes = 8 << 20;
constexpr size_t kDigestCost = 80; // a 16-byte digest in a hash set, with the set's own memory
constexpr size_t kKnownFiles = 256;

std::string digest(const std::string &bytes) {
    const uint64_t h = std::hash<std::string>{}(bytes);
    const uint32_t c = crc32c::of(bytes.data(), bytes.size());
    const uint32_t n = (uint32_t) bytes.size();
    std::string d(16, '\0');
    std::memcpy(d.data(), &h, 8);
    std::memcpy(d.data() + 8, &c, 4);
    std::memcpy(d.data() + 12, &n, 4);
    return d;
}

bool is_known(const std::string &key, const pf::Group &g) {
    auto it = S.verified.find(key);
    return it != S.verified.end() && it->second.digests.count(digest(g.bytes)) != 0;
}

void forget(std::unordered_map<std::string, State::Known>::iterator it) {
    S.verified_digests -= it->second.digests.size();
    S.verified_order.erase(it->second.at);
    S.verified.erase(it);
}

const pf::Group &group_of(const pf::Group &g) { return g; }
const pf::Group &group_of(const pf::Group *g) { return *g; }

// The file's row groups are now these, all known to read.
template <class Groups> void remember(const std::string &key, const Groups &groups) {
    std::unordered_set<std::string> now;
    for (const auto &g : groups) now.insert(digest(group_of(g).bytes));
    auto it = S.verified.find(key);
    if (it != S.verified.end()) forget(it);
    if (now.size() * kDigestCost > kKnownBytes) return; // read through again at the next flush
    while (!S.verified_order.empty() &&
           (S.verified.size() >= kKnownFiles || (S.verified_digests + now.size()) * kDigestCost > kKnownBytes))
        forget(S.verified.find(S.verified_order.back()));
    S.verified_order.push_front(key);
    S.verified_digests += now.size();
    S.verified[key] = State::Known{std::move(now), S.verified_order.begin()};
}

// One row group of a file read as batches of kRowGroupRows rows: a very long
// group is never held whole.
nb::object group_batches(nb::handle source, Py_ssize_t i) {
    nb::list one;
    one.append(nb::int_(i));
    return rt::steal_or_throw(PyObject_GetIter(
        source.attr("iter_batches")("batch_size"_a = kRowGroupRows, "row_groups"_a = one, "use_threads"_a = false)
            .ptr()));
}

// Row groups this process has not seen are read through once, as a rewrite
// would, one at a time: rows are never added to a file whose stored pages do
// not read. Those another writer appended meanwhile are all that is read.
void verify(nb::handle self, nb::handle target, const std::string &key, const pf::Meta &meta) {
    nb::object source;
    for (size_t i = 0; i < meta.groups.size(); ++i) {
        if (is_known(key, meta.groups[i])) continue;
        if (!source.is_valid()) source = S.pq.get().attr("ParquetFile")(target);
        drain(self);
        if (meta.groups[i].rows <= 4 * kRowGroupRows) {
            source.attr("read_row_group")(i, "use_threads"_a = false);
            continue;
        }
        nb::object it = group_batches(source, (Py_ssize_t) i);
        while (nb::object rb = nb::steal(PyIter_Next(it.ptr()))) {}
        if (PyErr_Occurred()) throw nb::python_error();
    }
    if (source.is_valid()) source.attr("close")();
    remember(key, meta.groups);
}

std::string temp_name(nb::handle target) {
    return rt::str(
        st::fs_text(mf::temp_name(st::fs_bytes(target.attr("name")), st::platform::current_pid(), ++tmp_seq)));
}

// A folder that refuses new files (read-only, or not ours): said once, and
// tried again after a while rather than on every flush.
constexpr double kReclaimRetry = 600.0;
bool folder_refuses(const nb::python_error &e) {
    if (e.matches(PyExc_PermissionError)) return true;
    nb::object no = nb::getattr(e.value(), "errno", nb::none());
    if (!PyLong_Check(no.ptr())) return false;
    const long v = PyLong_AsLong(no.ptr());
    return v == EROFS || v == EACCES || v == EPERM;
}

// Writes the file `out` per `plan`, from `src`, and flushes it; removed again on failure.
void put_plan_to(const std::string &out, const plat::File &src, const mf::ReclaimPlan &plan) {
    std::error_code err;
    {
        rt::ReleasedGil nogil;
        plat::File dst;
        if (!(err = dst.open(out, plat::File::CreateNew))) {
            try {
                mf::copy_reclaim(src, dst, plan);
            } catch (const mf::IoFailure &e) {
                err = e.err;
            } catch (const pf::Bad &) {
                err = std::make_error_code(std::errc::io_error); // the file shrank under us
            }
        }
    }
    if (err) {
        st::platform::remove_file(out);
        st::raise_os_error(err, out);
    }
}

// Writes a new file beside the metrics file per `plan`, and renames it over the file.
void put_plan(nb::handle target, const plat::File &src, const mf::ReclaimPlan &plan) {
    const std::string tmp_b = st::fs_bytes(target.attr("with_name")(rt::text(temp_name(target))));
    put_plan_to(tmp_b, src, plan);
    try {
        st::rename_durable(tmp_b, st::fs_bytes(target));
    } catch (...) {
        st::platform::remove_file(tmp_b);
        throw;
    }
}

// Reclaims the space of replaced row groups and old footers: the bytes the row
// groups use are copied, in file order and a bounded chunk at a time, to a new
// file with one footer, which is flushed and renamed over the file. Readers
// holding the old file keep reading it. In a folder that refuses the new file
// the file keeps its dead bytes: said once, and no error of the flush.
void compact(nb::handle target, const std::string &key, File &src, const pf::Meta &base, std::vector<pf::Group> groups,
             int64_t own_from) {
    // A file with more names than one keeps them: a new file renamed over one
    // name would leave the others on the old one.
    uint64_t names = 1;
    if (!src.h.links(names) && names > 1) {
        say_once("links", target,
                 "Metrics file has " + std::to_string(names) +
                     " names (hard links), so the space of its old footers is not reclaimed: " + rt::str(target));
        return;
    }
    auto later = S.reclaim_after.find(key);
    if (later != S.reclaim_after.end()) {
        if (rt::unix_time() < later->second) return;
        S.reclaim_after.erase(later);
    }
    mf::ReclaimPlan plan = io(src.path, [&] {
        rt::ReleasedGil nogil;
        return mf::plan_reclaim(base, std::move(groups), own_from, src.h, src.h, true);
    });
    try {
        put_plan(target, src.h, plan);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError) || !folder_refuses(e)) throw;
        const double now = rt::unix_time();
        if (S.reclaim_after.size() >= kKnownFiles) {
            // Files whose wait is over, else the one tried again soonest, make room.
            for (auto k = S.reclaim_after.begin(); k != S.reclaim_after.end();)
                k = k->second <= now ? S.reclaim_after.erase(k) : std::next(k);
            if (S.reclaim_after.size() >= kKnownFiles)
                S.reclaim_after.erase(
                    std::min_element(S.reclaim_after.begin(), S.reclaim_after.end(),
                                     [](const auto &a, const auto &b) { return a.second < b.second; }));
        }
        S.reclaim_after[key] = now + kReclaimRetry;
        say_once("reclaim", target,
                 "Metrics file keeps the space of its old footers: its folder takes no new file (" + exc_text(e) +
                     "), so it grows past twice its data until it does: " + rt::str(target));
        return;
    }
    remember(key, plan.groups);
}

constexpr int64_t kMergeBytes = 64 << 20; // a longer tail of short row groups is left as it is
constexpr int64_t kMaxGroupFactor = 256;  // row groups at most this many times kRowGroupRows

// Appends the batch to the metrics file. False when the file must be written
// whole instead: there is none yet, the batch brings a new column or type, the
// file does not end in a footer this writer can extend, or the footer would
// outgrow what the writer reads back (then `group_rows` says how long the
// rewrite's row groups must be).
//
// Nothing of the file as it stands is overwritten: the new row groups (with
// the short ones this library appended at the end, merged) and the new footer
// go past its end in one write. A reader that opened the file before keeps
// reading its rows; a crash leaves bytes no footer points at, which the next
// writer cuts. Replaced row groups and old footers are reclaimed once they
// outweigh the data (compact).
bool append_rows(nb::handle self, nb::handle target, nb::handle batch, Stage &stage, int64_t &group_rows) {
    using namespace pf;
    stage = READ;
    // A file we may not write (but may replace) is rewritten, as it always was.
    if (!t_turn || !t_turn->writable) return false;
    File f{t_turn->file, t_turn->path};
    mf::Footer L;
    if (!load(f, L)) return false;
    const std::string key = st::fs_bytes(target);
    verify(self, target, key, L.meta);
    nb::object schema = file_schema(L.meta);

    stage = CONVERT;
    nb::object table = fitted(batch, schema);
    nb::object given = table.attr("schema");
    if (!rt::truthy(given.attr("equals")(schema))) {
        nb::list both;
        both.append(schema);
        both.append(given);
        nb::object unified = S.pa.get().attr("unify_schemas")(both, "promote_options"_a = "permissive");
        if (!rt::truthy(unified.attr("equals")(schema))) return false;
    }
    table = conform(table, schema);

    // Short row groups this library appended at the end are merged with the
    // batch once they hold a full group's rows or there are kMaxTail of them,
    // so the footer stays small; row groups of other writers stay as they are.
    const std::vector<Group> &groups = L.meta.groups;
    const size_t own = L.own_groups_from();
    size_t keep = groups.size();
    int64_t tail_rows = 0, tail_bytes = 0, tail_footer = 0;
    while (keep > own && groups[keep - 1].rows < kShortRows) {
        int64_t bytes = 0;
        for (const Range &r : groups[keep - 1].ranges) bytes += r.hi - r.lo;
        if (bytes >= kShortBytes) break;
        tail_rows += groups[--keep].rows;
        tail_bytes += bytes;
        tail_footer += (int64_t) groups[keep].bytes.size();
    }
    const size_t tail = groups.size() - keep;
    const int64_t n = nb::cast<int64_t>(table.attr("num_rows"));
    if (tail == 0 || tail_bytes > kMergeBytes ||
        (tail_rows + n < kRowGroupRows && tail < kMaxTail && tail_footer < kTailFooter))
        keep = groups.size();
    const bool merged = keep < groups.size();
    if (merged) {
        stage = READ;
        Closer source;
        source.obj = S.pq.get().attr("ParquetFile")(target);
        nb::list which;
        for (size_t i = keep; i < groups.size(); ++i) which.append(nb::int_(i));
        nb::object old = source.obj.attr("read_row_groups")(which, "use_threads"_a = false);
        source.close();
        stage = CONVERT;
        nb::list parts;
        parts.append(conform(old, schema));
        parts.append(table);
        table = S.pa.get().attr("concat_tables")(parts);
        drain(self);
    }

    stage = WRITE;
    const std::string enc = encode(table, schema);
    if (enc.size() < 12 || enc.compare(0, 4, kMagic, 4) != 0) throw Bad{};
    const uint32_t len = footer_length(enc.data() + enc.size() - 8);
    if ((int64_t) len > (int64_t) enc.size() - 12) throw Bad{};
    const int64_t body_end = (int64_t) enc.size() - 8 - (int64_t) len;
    Meta added = parse(enc.data() + body_end, len);
    // Same leaf columns and types, or the row groups would not fit the footer.
    if (added.field(kSchema)->raw != L.meta.field(kSchema)->raw) return false;
    for (const Group &g : added.groups)
        for (const Range &r : g.ranges)
            if (r.hi > body_end) throw Bad{};

    const int64_t at = L.end;
    std::vector<const Group *> next;
    for (size_t i = 0; i < keep; ++i) next.push_back(&groups[i]);
    for (Group &g : added.groups) {
        shift(g, 4, INT64_MAX, at - 4, (int64_t) next.size());
        next.push_back(&g);
    }
    std::string body = enc.substr(4, (size_t) body_end - 4);
    const int64_t own_next = (int64_t) std::min(own, keep);
    const int64_t footer_start = at + (int64_t) body.size();
    const std::string ending = mf::ending(L.meta, next, footer_start, own_next);
    if ((int64_t) ending.size() - 8 > footer_cap()) {
        // Longer row groups, written whole, bring the footer back to half the cap.
        int64_t factor = 2;
        while (factor < kMaxGroupFactor && (int64_t) ending.size() - 8 > factor * (footer_cap() / 2)) factor *= 2;
        group_rows = kRowGroupRows * factor;
        return false;
    }
    body += ending;
    // Recorded in the lock file first, so that an interruption is cut exactly;
    // a failure takes the bytes back, to be written again.
    const bool hooked = sync_hooked();
    io(f.path, [&] {
        rt::ReleasedGil nogil;
        mf::append(f.h, t_turn->record(), L, body, ending.size(), hooked ? hooked_sync : nullptr);
    });
    // The rows are in the file: from here on a failure is reported, never
    // retried, since writing the rows again would repeat them.
    try {
        remember(key, next);
        std::vector<Group> now;
        for (const Group *g : next) now.push_back(*g);
        // A flush that merged has read and encoded the tail: the reclaim that
        // the replaced tail often makes due waits for the next flush, so that
        // one flush does not carry both, unless the dead bytes are twice the data.
        if (mf::reclaim_due(now, footer_start, merged ? 2 : 1))
            compact(target, key, f, L.meta, std::move(now), own_next);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        bump(self, N.errors, nb::int_(1));
        S.print.warning("Error writing metrics: " + exc_text(e));
    } catch (Bad &) {}
    return true;
}

bool append(nb::handle self, nb::handle target, nb::handle batch, Stage &stage, int64_t &group_rows) {
    try {
        return append_rows(self, target, batch, stage, group_rows);
    } catch (pf::Bad &) {
        return false; // raised only before the first write
    }
}

// The rewritten file's footer, as pyarrow wrote it, gets this library's mark,
// so that the next flush appends to it. Its pages are laid out as a reclaim
// lays them out (see plan_reclaim): where one would start at the place of a page
// of the file it replaces, the file is copied once more with a few zero bytes
// before that span, so that a reader of the old footer gets an error, never
// another column's values.
void mark_rewritten(nb::handle tmp, const std::string &key) {
    const std::string tmp_b = st::fs_bytes(tmp);
    const int64_t cap = footer_cap();
    plat::File f;
    std::error_code err;
    {
        rt::ReleasedGil nogil;
        err = f.open(tmp_b, plat::File::Update);
    }
    if (err) st::raise_os_error(err, tmp_b);
    mf::Footer F;
    try {
        F = io(tmp_b, [&] {
            rt::ReleasedGil nogil;
            return mf::footer_at(f, mf::size_of(f), cap);
        });
    } catch (pf::Bad &) {
        return; // left unmarked: pyarrow reads it, and it is rewritten whole when extended
    }
    const plat::File *old = t_turn && t_turn->file.is_open() ? &t_turn->file : nullptr;
    mf::ReclaimPlan plan;
    if (old) {
        plan = io(tmp_b, [&] {
            rt::ReleasedGil nogil;
            return mf::plan_reclaim(F.meta, F.meta.groups, 0, f, *old, false);
        });
    }
    std::vector<pf::Group> groups;
    if (old && !plan.in_place) {
        // The copy goes to a second temporary, then takes the first one's name.
        const std::string copy_b = tmp_b + ".placed";
        try {
            put_plan_to(copy_b, f, plan);
            st::rename_durable(copy_b, tmp_b);
        } catch (...) {
            st::platform::remove_file(copy_b);
            throw;
        }
        groups = std::move(plan.groups);
    } else {
        io(tmp_b, [&] {
            rt::ReleasedGil nogil;
            mf::mark(f, cap, F.meta);
        });
        groups = std::move(F.meta.groups);
    }
    remember(key, groups);
}

// The schema without this library's mark, which names a place in one file only.
nb::object unmarked(nb::handle schema) {
    nb::object md = schema.attr("metadata");
    nb::object k = nb::bytes(mf::kMarkKey, sizeof(mf::kMarkKey) - 1);
    if (md.is_none() || !PyDict_Check(md.ptr()) || !PyDict_Contains(md.ptr(), k.ptr())) return nb::borrow(schema);
    nb::object copy = rt::steal_or_throw(PyDict_Copy(md.ptr()));
    rt::check(PyDict_DelItem(copy.ptr(), k.ptr()) == 0);
    return schema.attr("with_metadata")(copy);
}

// Row group i of the file, passed to `use` whole when it is short and in
// batches of kRowGroupRows rows of that group alone when it is long.
template <class F> void each_part(nb::handle source, Py_ssize_t i, F &&use) {
    nb::object meta = source.attr("metadata").attr("row_group")(i);
    if (nb::cast<int64_t>(meta.attr("num_rows")) <= 4 * kRowGroupRows) {
        use(source.attr("read_row_group")(i, "use_threads"_a = false));
        return;
    }
    nb::object it = group_batches(source, i);
    nb::object from_batches = S.pa.get().attr("Table").attr("from_batches");
    while (nb::object rb = nb::steal(PyIter_Next(it.ptr()))) {
        nb::list b;
        b.append(rb);
        use(from_batches(b));
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// The whole file, when appending cannot do: writes the file's rows followed by
// the batch to a temporary file in the same directory, fsyncs it and renames it
// over the metrics file. The file is read one row group at a time and written
// in row groups of group_rows rows, so a flush holds about two row groups,
// never the whole table.
void rewrite(nb::handle self, nb::handle target, nb::handle batch, Stage &stage, int64_t group_rows) {
    std::string out_b = st::fs_bytes(target);
    stage = READ;
    Closer source;
    if (rows_to_keep(out_b)) source.obj = S.pq.get().attr("ParquetFile")(target);
    stage = CONVERT;
    nb::object batch_in = nb::borrow(batch);
    if (source.obj.is_valid()) batch_in = fitted(batch, source.obj.attr("schema_arrow"));
    nb::object schema = batch_in.attr("schema");
    if (source.obj.is_valid()) {
        nb::list both;
        both.append(source.obj.attr("schema_arrow"));
        both.append(schema);
        schema = S.pa.get().attr("unify_schemas")(both, "promote_options"_a = "permissive");
    }
    schema = unmarked(schema);
    nb::object last = conform(batch_in, schema);

    stage = WRITE;
    nb::object tmp = target.attr("with_name")(rt::text(temp_name(target)));
    std::string tmp_b = st::fs_bytes(tmp);
    nb::object group = nb::int_(group_rows);
    Closer writer;
    try {
        writer.obj = open_writer(tmp, schema);
        nb::object write = writer.obj.attr("write_table");
        if (source.obj.is_valid()) {
            nb::object pending = nb::none();
            stage = READ;
            const Py_ssize_t groups = nb::cast<Py_ssize_t>(source.obj.attr("metadata").attr("num_row_groups"));
            for (Py_ssize_t i = 0; i < groups; ++i) {
                // One row group at a time, each let go once written: iter_batches
                // over the file keeps every group's buffers until it ends.
                stage = READ;
                each_part(source.obj, i, [&](nb::object part) {
                    stage = WRITE;
                    nb::object chunk = conform(part, schema);
                    part = nb::object();
                    if (!pending.is_none()) {
                        nb::list parts;
                        parts.append(pending);
                        parts.append(chunk);
                        chunk = S.pa.get().attr("concat_tables")(parts);
                    }
                    pending = std::move(chunk);
                    // Full row groups go out as they fill; the rest waits for more rows.
                    while (nb::cast<Py_ssize_t>(pending.attr("num_rows")) >= group_rows) {
                        write(pending.attr("slice")(0, group), "row_group_size"_a = group);
                        pending = pending.attr("slice")(group);
                        drain(self);
                    }
                    stage = READ;
                });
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
        mark_rewritten(tmp, out_b);
        st::flush_path(tmp_b);
        install(target, tmp_b, out_b);
    } catch (...) {
        writer.close();
        st::platform::remove_file(tmp_b);
        throw;
    }
}

// pyarrow reads the whole file, a row group at a time; the error when it does not.
std::string read_through(nb::handle target) {
    try {
        Closer reader;
        reader.obj = S.pq.get().attr("ParquetFile")(target);
        const Py_ssize_t n = nb::cast<Py_ssize_t>(reader.obj.attr("metadata").attr("num_row_groups"));
        for (Py_ssize_t i = 0; i < n; ++i) reader.obj.attr("read_row_group")(i, "use_threads"_a = false);
        return {};
    } catch (nb::python_error &e) {
        if (!unreadable(e)) throw;
        return exc_text(e);
    }
}

// Takes the writers' turn on the file: an interrupted write recorded for it is
// cut off, and temporaries a flush left are removed. Returns the bytes cut.
int64_t settle(nb::handle target) { return FileTurn(target).cut; }

int64_t recover_path(nb::handle path) {
    nb::object target = target_of(path);
    const std::string b = st::fs_bytes(target);
    // Nothing is made for a path that names no file, not even the lock file.
    std::error_code err;
    size_t size = 0;
    bool missing = false;
    {
        rt::ReleasedGil nogil;
        err = plat::file_size(b, size, missing);
        if (!err && missing) err = std::make_error_code(std::errc::no_such_file_or_directory);
        if (!err && plat::is_directory(b)) err = std::make_error_code(std::errc::is_a_directory);
    }
    if (err == std::errc::invalid_argument) err = std::make_error_code(std::errc::is_a_directory);
    if (err) st::raise_os_error(err, b);
    const int64_t cut = settle(target);
    const std::string why = read_through(target);
    if (why.empty()) return cut;
    PyErr_Format(PyExc_ValueError,
                 "%U does not read as Parquet (%s), and no interrupted write of this library is recorded for it: "
                 "it is left as it is",
                 nb::str(target).ptr(), why.c_str());
    throw nb::python_error();
}

// At start, a file whose end is an interrupted write is cut back before it is read again.
void recover(nb::handle self) {
    nb::object target = target_of(rt::getattr(self, N.output_path));
    if (!st::path_exists(st::fs_bytes(target))) return;
    said_cut(target, settle(target));
}

LUMORA_ARGS(RecoverArgs, path);
nb::object recover_file(Args &a) {
    nb::handle path = a[RecoverArgs::path];
    nb::object fs = rt::steal_or_throw(PyOS_FSPath(path.ptr()));
    return nb::int_(recover_path(fs));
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

// The batch's rows leave `rows`; rows taken while it was written stay.
void take_out(nb::handle rows, Py_ssize_t from, Py_ssize_t to) {
    rt::check(PySequence_DelSlice(rows.ptr(), from, to) == 0);
}

void flush_done(nb::handle self) {
    rt::setattr(self, N._last_flush, rt::py_float(rt::unix_time()));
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

// ---------------------------------------------------- rows that wait for a rewrite

// Where the folder takes no new file, a rewrite (a new column or a wider type)
// cannot run while appends still can: the rows that need it wait at the front
// of `rows` (`_waiting` says how many), bounded, and are tried again every
// kRewriteRetry seconds and at stop, while rows that fit the file go on being
// appended.
constexpr double kRewriteRetry = 30.0;

Py_ssize_t waiting_count(nb::handle self, nb::handle rows) {
    nb::object w = rt::optional_attr(self, "_waiting");
    if (!w.is_valid() || !PyLong_CheckExact(w.ptr())) return 0;
    const Py_ssize_t v = PyLong_AsSsize_t(w.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    // Whoever changed `rows` meanwhile (clear) changed what waits too.
    return std::max<Py_ssize_t>(0, std::min(v, rt::length(rows)));
}

bool rewrite_put_off(nb::handle self) {
    nb::object at = rt::optional_attr(self, "_rewrite_at");
    return at.is_valid() && PyFloat_CheckExact(at.ptr()) && rt::unix_time() < PyFloat_AS_DOUBLE(at.ptr());
}

// A count kept in an attribute; 0 when it is not a plain int that fits.
long long count_attr(nb::handle self, const char *name) {
    nb::object v = rt::optional_attr(self, name);
    if (!v.is_valid() || !PyLong_CheckExact(v.ptr())) return 0;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow || n < 0 ? 0 : n;
}
long long lost_of(nb::handle self) { return count_attr(self, "_lost"); }

// Python types whose values an Arrow column of type `t` holds as they are.
enum Fits : unsigned { F_INT = 1, F_FLOAT = 2, F_BOOL = 4, F_STR = 8, F_BYTES = 16, F_INT64 = 32 };
unsigned fits_of(nb::handle t) {
    nb::handle ty = S.pa_types.get();
    auto is = [&](const char *f) { return rt::truthy(ty.attr(f)(t)); };
    if (is("is_int64")) return F_INT | F_INT64;
    if (is("is_integer")) return F_INT;
    if (is("is_floating")) return F_INT | F_FLOAT;
    if (is("is_boolean")) return F_BOOL;
    if (is("is_string") || is("is_large_string")) return F_STR;
    if (is("is_binary") || is("is_large_binary")) return F_BYTES;
    return 0;
}

// Whether the row's keys are all columns of the file and each value goes into
// its column as it is (None into any).
bool row_fits(nb::handle row, nb::handle columns) {
    if (!PyDict_CheckExact(row.ptr())) return false;
    for (auto [k, v] : rt::dict_items(row)) {
        if (!PyUnicode_CheckExact(k.ptr())) return false;
        nb::object f = nb::borrow(PyDict_GetItemWithError(columns.ptr(), k.ptr()));
        if (!f.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        const unsigned fits = (unsigned) PyLong_AsUnsignedLong(f.ptr());
        PyObject *o = v.ptr();
        PyTypeObject *t = Py_TYPE(o);
        if (o == Py_None) continue;
        if (t == &PyLong_Type) {
            if (!(fits & F_INT)) return false;
            if (fits & F_INT64) {
                int overflow = 0;
                (void) PyLong_AsLongLongAndOverflow(o, &overflow);
                if (overflow) return false;
            }
        } else if (t == &PyFloat_Type) {
            if (!(fits & F_FLOAT)) return false;
        } else if (t == &PyBool_Type) {
            if (!(fits & F_BOOL)) return false;
        } else if (t == &PyUnicode_Type) {
            if (!(fits & F_STR)) return false;
        } else if (t == &PyBytes_Type) {
            if (!(fits & F_BYTES)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Appends the rows of `todo` that fit the file as it is; the others go to
// `rest`, in their order. Returns how many were appended. Runs in the turn.
Py_ssize_t append_fitting(nb::handle self, nb::handle target, nb::handle todo, nb::list &rest, Stage &stage) {
    stage = READ;
    nb::object schema;
    {
        Closer reader;
        reader.obj = S.pq.get().attr("ParquetFile")(target);
        schema = unmarked(reader.obj.attr("schema_arrow"));
    }
    stage = CONVERT;
    nb::dict columns;
    const Py_ssize_t width = nb::cast<Py_ssize_t>(schema.attr("__len__")());
    for (Py_ssize_t i = 0; i < width; ++i) {
        nb::object field = schema.attr("field")(i);
        columns[field.attr("name")] = nb::int_(fits_of(field.attr("type")));
    }
    nb::list fit;
    for (nb::handle row : rt::snapshot(todo)) {
        if (row_fits(row, columns)) fit.append(row);
        else rest.append(row);
    }
    if (rt::length(fit) == 0) return 0;
    nb::object table;
    try {
        table = S.pa.get().attr("Table").attr("from_pylist")(fit, "schema"_a = schema);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception) || is_os_error(e) || e.matches(PyExc_MemoryError)) throw;
        table = nb::object();
    }
    int64_t group_rows = kRowGroupRows;
    if (table.is_valid() && append(self, target, table, stage, group_rows)) return rt::length(fit);
    // Not even these: all wait, in their order.
    rest = nb::list();
    for (nb::handle row : rt::snapshot(todo)) rest.append(row);
    return 0;
}

// The first `count` rows become `rest`, the rows that wait, up to the pending
// rows' bound; the newest beyond it are dropped, and said with their count
// (again each time the count has doubled, so a long run says it a few times,
// not on every flush).
void keep_waiting(nb::handle self, nb::handle rows, Py_ssize_t count, nb::handle rest, nb::handle target) {
    const Py_ssize_t cap = (Py_ssize_t) std::min<long long>(pending_cap(self), PY_SSIZE_T_MAX);
    const Py_ssize_t n = rt::length(rest);
    const Py_ssize_t keep = std::min(n, cap);
    nb::object kept = rt::steal_or_throw(PySequence_GetSlice(rest.ptr(), 0, keep));
    rt::check(PySequence_SetSlice(rows.ptr(), 0, count, kept.ptr()) == 0);
    rt::setattr(self, N._waiting, nb::int_(keep));
    if (n == keep) return;
    const long long lost = lost_of(self) + (long long) (n - keep);
    rt::setattr(self, N._lost, nb::int_(lost));
    const long long before = count_attr(self, "_lost_said");
    if (lost < 2 * before) return;
    rt::setattr(self, N._lost_said, nb::int_(lost));
    S.print.warning(std::to_string(lost) +
                    " metrics rows dropped so far: they need the file rewritten (a new column "
                    "or a wider type), its folder takes no new file, and " +
                    std::to_string(keep) + " such rows already wait: " + rt::str(target));
}

nb::object flush(Args &a) {
    nb::handle self = a.self();
    nb::object rows = rt::getattr(self, N.rows);
    const Py_ssize_t count = rt::length(rows);
    // Rows that wait for a rewrite (at the front) are left out until it is tried again.
    const Py_ssize_t held = waiting_count(self, rows);
    const bool retry = held > 0 && !rewrite_put_off(self);
    const Py_ssize_t from = retry ? 0 : held;
    if (count == from) return nb::none();
    nb::object todo = rt::steal_or_throw(PySequence_GetSlice(rows.ptr(), from, count));
    const Py_ssize_t total = count - from;
    Stage stage = CONVERT;
    Py_ssize_t written = total;
    nb::list rest;
    try {
        try {
            nb::object batch = lumora::lazyquill::table_from_rows(todo, S.pa.get(), S.pd.get());
            ensure_room(batch);
            nb::object target = target_of(rt::getattr(self, N.output_path));
            // Writers of one process take turns, then writer processes do, so a
            // writer never extends or rewrites a file that another is changing.
            FileTurn lock(target);
            TurnScope scope(lock);
            said_cut(target, lock.cut);
            bool moved = false, split = false;
            for (int attempt = 0, raced = 0;; ++attempt) {
                bool rewriting = false;
                try {
                    int64_t group_rows = kRowGroupRows;
                    if (!append(self, target, batch, stage, group_rows)) {
                        // A rewrite the folder refused a moment ago is not tried on every flush.
                        if (lock.writable && rewrite_put_off(self)) {
                            split = true;
                            break;
                        }
                        rewriting = true;
                        rewrite(self, target, batch, stage, group_rows);
                    }
                    break;
                } catch (mf::Raced &) {
                    // Another writer made the file meanwhile: the rows go into that one.
                    if (++raced > 8) {
                        PyErr_SetString(PyExc_OSError, "the metrics file keeps appearing and vanishing");
                        throw nb::python_error();
                    }
                    lock.reopen();
                    --attempt;
                } catch (nb::python_error &e) {
                    if (rewriting && is_os_error(e) && folder_refuses(e)) {
                        if (lock.writable) {
                            // The file takes appends: only the rows that need the rewrite wait.
                            bump(self, N.errors, nb::int_(1));
                            rt::setattr(self, N._rewrite_at, rt::py_float(rt::unix_time() + kRewriteRetry));
                            say_once("rewrite", target,
                                     "Metrics rows that need the file rewritten (a new column or a wider type) wait "
                                     "in memory, up to " +
                                         std::to_string(pending_cap(self)) + " rows, retried every " +
                                         std::to_string((int) kRewriteRetry) +
                                         " s and at stop, while rows that fit the file are appended: its folder takes "
                                         "no new file (" +
                                         exc_text(e) + "): " + rt::str(target));
                            split = true;
                            break;
                        }
                        say_once("rewrite", target,
                                 "Metrics rows that need the file rewritten (a new column or a wider type) wait in "
                                 "memory, up to " +
                                     std::to_string(pending_cap(self)) +
                                     " rows, and are retried: the file's folder takes no new file (" + exc_text(e) +
                                     "): " + rt::str(target));
                    }
                    if (stage != READ || moved || !unreadable(e)) throw;
                    // A file that another program is writing may read a moment
                    // later: only one that stays unreadable is moved aside.
                    if (attempt < kReadRetries) {
                        S.sleep.get()(0.1 * (attempt + 1));
                        continue;
                    }
                    move_aside(st::fs_bytes(target), e);
                    moved = true;
                    lock.reopen();
                }
            }
            if (split) written = append_fitting(self, target, todo, rest, stage);
        } catch (const std::bad_alloc &) {
            PyErr_SetString(PyExc_MemoryError, "not enough memory to write the metrics file");
            throw nb::python_error();
        }
        if (written > 0) {
            bump(self, N.rows_written, nb::int_(written));
            bump(self, N.flushes, nb::int_(1));
            flush_done(self);
        }
        if (rt::length(rest) > 0) {
            // The rows that waited before, then those that wait now, in their order.
            nb::object before = rt::steal_or_throw(PySequence_GetSlice(rows.ptr(), 0, from));
            nb::object all = rt::steal_or_throw(PySequence_Concat(before.ptr(), rest.ptr()));
            keep_waiting(self, rows, count, all, target_of(rt::getattr(self, N.output_path)));
        } else {
            take_out(rows, from, count);
            if (retry) rt::setattr(self, N._waiting, nb::int_(0));
        }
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
            set_aside(self, todo, exc_text(e));
            rt::setattr(self, N._last_flush, rt::py_float(rt::unix_time()));
            take_out(rows, from, count);
            if (retry) rt::setattr(self, N._waiting, nb::int_(0));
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

// A popped None is not a row.
void keep_row(nb::handle rows, nb::handle item) {
    if (item.is_none()) return;
    if (PyList_CheckExact(rows.ptr())) rt::check(PyList_Append(rows.ptr(), item.ptr()) == 0);
    else rt::call_method(rows, N.append, {item.ptr()});
}

// The queue of a buffer that is an AsyncBuffer whose pop is its own, so that
// taking items off the queue is what its pop does; an invalid object otherwise.
nb::object own_queue(nb::handle buffer) {
    if ((PyObject *) Py_TYPE(buffer.ptr()) != S.buffer_cls.ptr()) return {};
    nb::object cls_pop = rt::getattr(S.buffer_cls.get(), N.pop);
    if (!cls_pop.is(S.buffer_pop.get())) return {};
    nb::object dict = rt::steal_or_throw(PyObject_GenericGetDict(buffer.ptr(), nullptr));
    if (!PyDict_CheckExact(dict.ptr())) return {};
    nb::object q = nb::borrow(PyDict_GetItemWithError(dict.ptr(), N.queue.ptr()));
    if (!q.is_valid() && PyErr_Occurred()) throw nb::python_error();
    nb::object popped = nb::borrow(PyDict_GetItemWithError(dict.ptr(), N.popped_count.ptr()));
    if (!popped.is_valid() && PyErr_Occurred()) throw nb::python_error();
    int shadowed = PyDict_Contains(dict.ptr(), N.pop.ptr());
    rt::check(shadowed >= 0);
    if (shadowed || !popped.is_valid() || !PyLong_CheckExact(popped.ptr()) || !q.is_valid() ||
        (PyObject *) Py_TYPE(q.ptr()) != S.queue_cls.ptr())
        return {};
    return q;
}

// The queue's mutex for a scope, taken the way queue.Queue takes it (the
// interpreter's lock lets the GIL go while it waits).
struct QueueMutex {
    nb::object mutex;
    explicit QueueMutex(nb::object m) : mutex(std::move(m)) { rt::call_method(mutex, N.acquire); }
    ~QueueMutex() {
        rt::keep_error([&] { rt::call_method(mutex, N.release); });
    }
    QueueMutex(const QueueMutex &) = delete;
    QueueMutex &operator=(const QueueMutex &) = delete;
};

// Up to `want` items from the buffer without waiting; returns how many were
// taken (Nones included, which are dropped). An AsyncBuffer gives them straight
// off its queue, in one go under the queue's lock, and counts them as popped:
// one pop per row, each a round of queue.Queue.get in the interpreter, was what
// limited the writer's rate. When it holds `behind` batches of `unit` rows or
// more, the writer takes, after `want`, as many whole batches as are queued,
// up to `most` rows in all. Any other buffer is asked one pop at a time, for
// up to `want` items (`most` when `want` is 0).
Py_ssize_t take(nb::handle self, nb::handle rows, Py_ssize_t want, Py_ssize_t unit, Py_ssize_t most,
                Py_ssize_t behind) {
    if (want <= 0 && (unit <= 0 || most <= 0)) return 0;
    nb::object buffer = rt::getattr(self, N.buffer);
    nb::object q = own_queue(buffer);
    if (!q.is_valid()) {
        if (want <= 0) want = most;
        Py_ssize_t got = 0;
        while (got < want) {
            nb::object item = pop(self, 0.0);
            if (item.is_none()) break;
            ++got;
            keep_row(rows, item);
        }
        return got;
    }
    nb::object items;
    {
        QueueMutex held(rt::getattr(q, N.mutex));
        nb::object dq = rt::getattr(q, N.queue);
        if ((PyObject *) Py_TYPE(dq.ptr()) != S.deque_cls.ptr()) {
            PyErr_SetString(PyExc_TypeError, "the buffer's queue holds no deque");
            throw nb::python_error();
        }
        Py_ssize_t avail = rt::length(dq);
        Py_ssize_t k = std::min(avail, std::max<Py_ssize_t>(want, 0));
        // Whole batches only, so that rows left over wait as they would have.
        if (unit > 0 && avail / std::max<Py_ssize_t>(behind, 1) >= unit && most > want && avail > want)
            k = std::max(k, want + (std::min(avail, most) - want) / unit * unit);
        if (k == 0) return 0;
        if (k == avail) {
            items = rt::steal_or_throw(PySequence_List(dq.ptr()));
            rt::call_method(dq, N.clear);
        } else {
            items = rt::steal_or_throw(PyList_New(0));
            for (Py_ssize_t i = 0; i < k; ++i) {
                nb::object item = rt::call_method(dq, N.popleft);
                rt::check(PyList_Append(items.ptr(), item.ptr()) == 0);
            }
        }
        // Producers waiting for room (a bounded queue's blocking put) may go on.
        nb::object freed = nb::int_(k);
        rt::call_method(rt::getattr(q, N.not_full), N.notify, {freed.ptr()});
    }
    Py_ssize_t k = PyList_GET_SIZE(items.ptr());
    bump(buffer, N.popped_count, nb::int_(k));
    // keep_row may call a rows.append written in Python: each item is held while it runs.
    for (Py_ssize_t i = 0; i < k; ++i) keep_row(rows, nb::borrow(PyList_GET_ITEM(items.ptr(), i)));
    return k;
}

// flush_interval as a count; a value that is no int counts as 1.
long long interval_of(nb::handle self) {
    nb::object fi = rt::getattr(self, N.flush_interval);
    int overflow = 0;
    long long v = PyLong_Check(fi.ptr()) ? PyLong_AsLongLongAndOverflow(fi.ptr(), &overflow) : 1;
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return v;
}

long long pending_cap(nb::handle self) {
    long long v = interval_of(self);
    if (v > (1LL << 40)) return 1LL << 44;
    return v < 1 ? 1 : v * kPendingFactor;
}

// One pass takes what the buffer holds, up to what completes a batch of
// flush_interval rows, and waits for a row only when it holds none, so the
// batches are those of one pop per pass. A writer that has fallen behind (an
// AsyncBuffer holding kBehind intervals' rows or more) takes what is queued,
// up to the pending rows' bound, into one flush: the fixed cost of a flush (a
// new encoder, the fsync) then no longer caps the rows it writes per second.
void one_pass(nb::handle self) {
    nb::object rows = rt::getattr(self, N.rows);
    const long long cap = pending_cap(self);
    // Rows that wait for a rewrite are left out of the batch and of its bound.
    const Py_ssize_t held = waiting_count(self, rows);
    Py_ssize_t n = rt::length(rows) - held;
    const long long interval = std::max(1LL, interval_of(self));
    const long long goal = std::min(cap, interval);
    // Rows taken during the last flush may already fill a batch: it is written
    // first, unless writes are failing and the pass is to wait.
    const bool full = n >= goal && rt::unix_time() >= rt::to_double(rt::getattr(self, N._retry_at));
    if (n < cap && !full) {
        Py_ssize_t want = (Py_ssize_t) std::min<long long>(kTakeMax, std::max<long long>(1, goal - n));
        Py_ssize_t unit = 0, most = 0;
        if (interval <= kTakeMax / kBehind) {
            unit = (Py_ssize_t) interval;
            most = (Py_ssize_t) std::min<long long>({kTakeMax, cap - n, std::max<long long>(interval, kCatchUpRows)});
        }
        if (take(self, rows, want, unit, most) == 0) {
            nb::object item = pop(self, kPopTimeout);
            if (!item.is_none()) {
                keep_row(rows, item);
                take(self, rows, want - 1);
            }
        }
    } else if (!full && rt::unix_time() < rt::to_double(rt::getattr(self, N._retry_at))) {
        // Writes are failing: leave further rows in the buffer, which drops them at capacity.
        nb::object t = nb::float_(kPopTimeout);
        rt::call_method(rt::getattr(self, N._stop_event), N.wait, {t.ptr()});
    }
    n = rt::length(rows) - held;
    bool should = rt::compare(nb::int_(n), rt::getattr(self, N.flush_interval), Py_GE);
    if (!should)
        should = rt::unix_time() - rt::to_double(rt::getattr(self, N._last_flush)) >=
                 rt::to_double(rt::getattr(self, N.flush_seconds));
    if (should && n > 0 && rt::unix_time() >= rt::to_double(rt::getattr(self, N._retry_at)))
        rt::call_method(self, N._flush);
}

bool stop_requested(nb::handle self) { return rt::truthy(rt::call_method(rt::getattr(self, N._stop_event), N.is_set)); }

// Rows queued in the buffer, or -1 for a buffer that cannot say.
long long queued(nb::handle self) {
    try {
        return (long long) rt::length(rt::getattr(self, N.buffer));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return -1;
    }
}

// Rows the buffer refused because it was full (an AsyncBuffer counts them).
long long dropped_by_buffer(nb::handle self) { return count_attr(rt::getattr(self, N.buffer), "dropped_count"); }

std::string rows_text(long long n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

// Says, once per writer, how many rows end unwritten and why.
void say_unwritten(nb::handle self, long long queued_rows, const std::string &when) {
    // Taken before counting: counting may run Python code, and another thread with it.
    if (rt::truthy(rt::getattr(self, N._lost_told))) return;
    rt::setattr(self, N._lost_told, nb::bool_(true));
    nb::object rows = rt::getattr(self, N.rows);
    const long long waiting = waiting_count(self, rows), pending = (long long) rt::length(rows) - waiting;
    const long long dropped = dropped_by_buffer(self), lost = lost_of(self);
    const long long total = pending + waiting + std::max(0LL, queued_rows) + dropped + lost;
    if (total == 0) {
        rt::setattr(self, N._lost_told, nb::bool_(false));
        return;
    }
    std::string parts;
    auto part = [&](long long n, const char *what) {
        if (n <= 0) return;
        parts += (parts.empty() ? "" : ", ") + std::to_string(n) + what;
    };
    part(pending, " taken but not written");
    part(waiting, " waiting for a rewrite the folder refuses");
    part(queued_rows, " still in the buffer");
    part(dropped, " dropped by the full buffer");
    part(lost, " dropped while waiting for a rewrite");
    S.print.warning("AsyncMetricsWriter " + when + " with " + rows_text(total) + " not written (" + parts +
                    "): " + rt::str(rt::getattr(self, N.output_path)));
}

// Writers whose thread runs. At interpreter exit they are stopped (and flush)
// before the daemon threads are cut off: a thread cut off inside native frames
// would unwind them without the GIL.
nb::handle live_writers() { return S.live.get(); }

bool exiting = false; // stop() runs from the exit hook: what is not written now is lost

nb::object stop_live_writers(Args &) {
    exiting = true;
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

void loop_error(nb::handle self, const nb::python_error &e) {
    S.print.warning("AsyncMetricsWriter error: " + exc_text(e));
    bump(self, N.errors, nb::int_(1));
}

// After the stop request: every row queued when the thread saw it is written,
// in flushes of up to kCatchUpRows rows (or flush_interval, if larger), as a
// writer that has fallen behind writes them; rows pushed later are not waited
// for. Rows that wait for a rewrite are tried once more. A flush that writes
// nothing ends it. Returns the rows owed that are still in the buffer.
long long finish(nb::handle self) {
    long long owed = queued(self); // -1: take until the buffer gives nothing
    try {
        nb::object rows = rt::getattr(self, N.rows);
        const long long interval = std::max(1LL, interval_of(self));
        const Py_ssize_t batch = (Py_ssize_t) std::min<long long>(kTakeMax, std::max(interval, kCatchUpRows));
        rt::setattr(self, N._rewrite_at, nb::float_(0.0));
        bool first = true;
        // Counts leave out the rows that wait for a rewrite (at the front of `rows`).
        auto active = [&] { return rt::length(rows) - waiting_count(self, rows); };
        for (;;) {
            Py_ssize_t n = active();
            while (owed != 0 && n < batch) {
                const Py_ssize_t want = owed < 0 ? batch - n : (Py_ssize_t) std::min<long long>(batch - n, owed);
                const Py_ssize_t got = take(self, rows, want);
                if (got == 0) owed = 0; // emptied meanwhile (clear, another consumer)
                else if (owed > 0) owed -= got;
                n = active();
                rt::check_signals();
            }
            if (n == 0 && !(first && waiting_count(self, rows) > 0)) break;
            first = false;
            nb::object before = rt::getattr(self, N.rows_written);
            rt::call_method(self, N._flush);
            if (active() >= n && rt::compare(rt::getattr(self, N.rows_written), before, Py_EQ)) break;
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        loop_error(self, e);
        if (owed < 0) owed = queued(self);
    }
    return owed < 0 ? 0 : owed;
}

nb::object run(Args &a) {
    nb::handle self = a.self();
    LiveEntry live(self);
    S.print("\xf0\x9f\x93\x9d AsyncMetricsWriter started: " + rt::str(rt::getattr(self, N.output_path)));
    try {
        recover(self);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    while (!stop_requested(self)) {
        try {
            one_pass(self);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            loop_error(self, e);
            S.sleep.get()(0.1);
        }
    }
    const long long left = finish(self);
    S.print("\xe2\x9c\x93 AsyncMetricsWriter stopped: " + rt::str(rt::getattr(self, N.rows_written)) +
            " rows written, " + rt::str(rt::getattr(self, N.flushes)) + " flushes");
    try {
        say_unwritten(self, left, "stopped");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        loop_error(self, e);
    }
    return nb::none();
}

// Gives up after kJoinTimeout: a flush may wait that long for another process's
// turn on the file. The thread goes on; the rows it has not written yet are
// counted aloud, since the process may exit before it gets to them. From the
// exit hook, what is not written then is lost, and said so.
nb::object stop(Args &a) {
    nb::handle self = a.self();
    rt::call_method(rt::getattr(self, N._stop_event), N.set);
    static PyObject *kw = rt::kwnames({"timeout"});
    nb::object t = nb::float_(kJoinTimeout);
    rt::call_method(self, N.join, {t.ptr()}, kw);
    if (!rt::truthy(rt::call_method(self, N.is_alive))) return nb::none();
    const long long pending = (long long) rt::length(rt::getattr(self, N.rows));
    const long long in_buffer = queued(self);
    if (exiting) {
        say_unwritten(self, in_buffer, "cut off at exit, its last flush unfinished after 5 s,");
        return nb::none();
    }
    S.print.warning(
        "AsyncMetricsWriter did not finish its last flush within " + std::to_string((int) kJoinTimeout) +
        " s (another process may hold the file's lock): " + std::to_string(pending + std::max(0LL, in_buffer)) +
        " rows not written yet; it goes on, and says what it could not write: " +
        rt::str(rt::getattr(self, N.output_path)));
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
    S.lock_cls.set(threading.attr("Lock"));
    S.turns.set(nb::dict());
    S.path_cls.set(rt::import("pathlib").attr("Path"));
    N.intern_all();
    S.sleep.set(rt::import("time").attr("sleep"));
    S.print.bind();
    S.pd.set(rt::import("pandas"));
    S.pa.set(rt::import("pyarrow"));
    S.pq.set(rt::import("pyarrow.parquet"));
    S.pa_types.set(rt::import("pyarrow.types"));
    S.json.set(rt::import("json"));
    S.io.set(rt::import("io"));
    S.os.set(rt::import("os"));
    S.schemas.set(nb::dict());
    S.module.set(m);
    nb::object tray = rt::import("lumora.storage.lazytray").attr("AsyncBuffer");
    S.buffer_cls.set(tray);
    S.buffer_pop.set(tray.attr("pop"));
    S.queue_cls.set(rt::import("queue").attr("Queue"));
    S.deque_cls.set(rt::import("collections").attr("deque"));
    m.attr("_footer_limit") = nb::int_(kMaxFooter);
    m.attr("_before_sync") = nb::none();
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
        .method("run", {}, run,
                "The thread's body: take rows, flush in batches; at stop, write every row queued by then.")
        .method("_flush", {}, flush, "Write the pending rows; failures are reported, never raised.")
        .method("stop", {}, stop,
                "Request the stop and wait up to 5 s while the thread writes every row queued by then.\n\n"
                "When the wait ends first, the thread goes on in the background and this says how many\n"
                "rows are not written yet. Rows that end unwritten (a write that keeps failing, the\n"
                "process exiting first, rows the full buffer dropped) are counted in one warning line.")
        .method("stats", {}, stats, "Counters as a new dictionary.");
    cb.build();

    rt::def(m, "_turns_held", {}, turns_held, "Files whose in-process turn a flush holds or awaits.");
    rt::def(m, "_known_files", {}, known_files, "Files this process keeps facts about (row groups, reclaim retries).");
    rt::def(m, "recover_metrics_file", rt::sig<RecoverArgs>({Arg("path")}), recover_file,
            "Cut off what a writer killed during a flush left at the end of a metrics file.\n\n"
            "Takes the writers' lock, so it is safe beside running writers. Only the bytes of a\n"
            "write that a writer recorded before it began are ever cut; a file that reads is left\n"
            "as it is.\n\n"
            "Args:\n"
            "    path: The metrics file\n\n"
            "Returns:\n"
            "    The number of bytes removed, for a file that pyarrow then reads whole (0 when\n"
            "    nothing was cut)\n\n"
            "Raises:\n"
            "    ValueError: The file does not read (what pyarrow says is in the message) and no\n"
            "        interrupted write is recorded for it; it is left as it is\n"
            "    FileNotFoundError: There is no file at the path (nothing is created)\n"
            "    OSError: The file cannot be read or changed");

    S.live.set(rt::import("weakref").attr("WeakSet")());
    rt::FunctionSpec spec;
    spec.name = "_stop_live_writers";
    spec.qualname = "_stop_live_writers";
    spec.module = "lumora.storage.lazyquill";
    rt::import("atexit").attr("register")(rt::make_function(std::move(spec), stop_live_writers));
    // A child forked while a writer thread flushes holds none of the parent's turns.
    nb::handle os_mod = S.os.get();
    if (nb::hasattr(os_mod, "register_at_fork")) {
        rt::FunctionSpec reset;
        reset.name = "_reset_turns";
        reset.qualname = "_reset_turns";
        reset.module = "lumora.storage.lazyquill";
        os_mod.attr("register_at_fork")("after_in_child"_a = rt::make_function(std::move(reset), reset_turns));
    }
}
