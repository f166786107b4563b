// What the units of lumora.storage.lazyquill share: the module's imports and
// interned names, the writer's native state, the file a flush writes, and the
// declarations of each unit (the file beside each block says which).
//
//   schema_fit.cpp    which rows and columns the file's types hold as they are
//   file_turn.cpp     the turn on one file: in-process, then across processes
//   known_groups.cpp  row groups known to read, by file
//   append.cpp        one write into a held turn, with its outcome
//   reclaim.cpp       the space of replaced row groups won back
//   rewrite.cpp       the whole file written again
//   recovery.cpp      interrupted writes cut, unreadable files moved aside
//   flush_policy.cpp  what a flush does with each outcome (retry, split, set aside)
//   buffer_take.cpp   rows taken from the buffer (the only unit touching queue.Queue)
//   writer_thread.cpp the thread's life: passes, stop, the exit hook
//   module.cpp        the module table
#pragma once
#include <lumora/runtime/runtime.hpp>
#include <lumora/storage/console.hpp>
#include <lumora/storage/durable.hpp>
#include <lumora/storage/metrics_file.hpp>
#include <lumora/storage/parquet_footer.hpp>
#include <lumora/storage/reclaim.hpp>
#include <lumora/storage/turn.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

namespace lumora::lazyquill {

namespace rt = lumora::rt;
namespace st = lumora::storage;
namespace pf = lumora::storage::parquet;
namespace mf = lumora::storage::metrics;
namespace plat = lumora::storage::platform;
namespace nb = nanobind;

constexpr Py_ssize_t kRowGroupRows = 16384; // rows per row group: what a flush holds in memory
constexpr int64_t kMaxFooter = 64 << 20;
constexpr Py_ssize_t kTakeMax = 1 << 17; // items taken in one pass, so stop and the clock are looked at
constexpr double kJoinTimeout = 5.0;

struct Interned {
    LUMORA_NAMES(buffer, output_path, flush_interval, flush_seconds, rows, _stop_event, _last_flush, rows_written,
                 flushes, errors, pop, is_set, set, join, _flush, append, clear, wait, stop, acquire, release, discard,
                 add, _footer_limit, is_alive, queue, popped_count, mutex, not_full, notify, popleft, dropped_count,
                 _native);
};
inline Interned interned;
inline auto &N = interned.N;

struct State {
    rt::Immortal live, turns, lock_cls, thread_cls, thread_init, event_cls, path_cls, sleep, pd, pa, pq, json, os;
    rt::Immortal pa_types;
    rt::Immortal buffer_cls, buffer_pop, queue_cls, deque_cls; // the buffer whose queue is taken from directly
    rt::Immortal schemas; // Arrow schemas of the footers seen, by their metadata without row groups
    rt::Immortal module;
    st::Printer print;
};
inline State S;

// ------------------------------------------------------------------ the writer (writer_thread.cpp)

// What a writer keeps between flushes besides the attributes its Part names;
// held in a capsule on the instance, so it is checked once per call.
struct WriterState {
    double retry_at = 0.0, backoff = 0.0; // failed writes: the next try, and the wait before it
    double rewrite_at = 0.0;              // a rewrite the folder refused: the next try
    Py_ssize_t waiting = 0;               // rows at the front of `rows` that wait for a rewrite
    long long lost = 0, lost_said = 0;    // rows dropped while waiting for a rewrite; the count last said
    bool told = false;                    // the unwritten rows were counted aloud
    bool running = false;                 // its thread is in run()
    bool sweep = true;                    // the next turn looks through the folder: the first, or after a failure
};

// The writer's state, held with the capsule that owns it.
struct Writer {
    nb::handle self;
    nb::object capsule;
    WriterState *st;
    explicit Writer(nb::handle self);
    WriterState *operator->() const { return st; }
};

long long interval_of(nb::handle self); // flush_interval as a count
long long pending_cap(nb::handle self); // rows held while writes fail
void bump(nb::handle self, const rt::Immortal &counter, long long amount);

// ------------------------------------------------------------------ failures (failures.cpp)

std::string exc_text(const nb::python_error &e);
bool is_os_error(const nb::python_error &e);
// Corrupt or foreign content, as opposed to a failing disk or a lack of memory.
bool unreadable(const nb::python_error &e);
// A folder that refuses new files (read-only, or not ours).
bool folder_refuses(const nb::python_error &e);
// A warning printed once per file and kind.
void say_once(const std::string &what, const std::string &file, const std::string &text);

// Failures of the metrics file's native calls, as the interpreter's OSError with the path.
template <class F> auto io(const std::string &path, F &&fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const mf::IoFailure &e) {
        st::raise_os_error(e.err, e.path.empty() ? path : e.path);
    }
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

// Footers larger than this are neither read nor written; tests lower it.
int64_t footer_cap();

// ------------------------------------------------------------------ the file a flush writes

// output_path with its symbolic links resolved (a rewrite renames the new file
// over the link's target, never over the link), as a Path and as file-system
// bytes, encoded once per flush.
struct Target {
    nb::object path;
    std::string bytes;
    std::string text() const { return rt::str(path); }
    nb::object sibling(const std::string &name) const; // a file beside it, as a Path
    static Target of(nb::handle output_path);
};

// ------------------------------------------------------------------ schema fitting (schema_fit.cpp)

// The table laid out as `schema`: columns in its order, missing ones null, others cast.
nb::object conform(nb::handle table, nb::handle schema);
// The batch with columns the file holds in another type of the same kind cast to it where every value fits.
nb::object fitted(nb::handle batch, nb::handle schema);
// The schema both hold, promoted; `schema` itself when the batch brings nothing new.
nb::object unified(nb::handle schema, nb::handle given);
// The schema without this library's mark, which names a place in one file only.
nb::object unmarked(nb::handle schema);
// The Arrow schema a footer describes, read by pyarrow from the footer alone.
nb::object file_schema(const pf::Meta &meta);
// The rows of `rows` whose every value the file's columns store as it is; the others go to `rest`.
nb::list rows_that_fit(nb::handle rows, nb::handle schema, nb::list &rest);

// ------------------------------------------------------------------ the turn (file_turn.cpp)

// The in-process turn on one file (a lock of the interpreter's type per file).
struct LocalTurn {
    std::string key;
    nb::object lock;
    unsigned long long era;
    explicit LocalTurn(const std::string &k);
    ~LocalTurn();
    void leave();
    LocalTurn(const LocalTurn &) = delete;
    LocalTurn &operator=(const LocalTurn &) = delete;
};

// A writer's turn on a metrics file across processes (mf::Turn), after the
// in-process one, with what taking it found said here.
struct FileTurn : mf::Turn {
    LocalTurn local;
    const Target &target;
    int64_t cut = 0;     // bytes of an interrupted write cut off when the turn was taken
    bool untidy = false; // a temporary kept its name: the next turn looks through the folder

    // `sweep`: the folder is looked through for what stale writers left (a
    // process's first turn on the file, and after a failed or interrupted flush).
    explicit FileTurn(const Target &t, bool sweep = true);
    ~FileTurn();
    void reopen(); // the path changed under the held turn: the file there now, or none
    // Gives the finished temporary the metrics file's name (mf::Raced when
    // another writer made the file meanwhile).
    void install_from(const std::string &tmp);
    // Whether a rewrite reads the rows of the file at the path.
    bool rows_to_keep() const;
};
void reset_turns();
size_t turns_held();

// ------------------------------------------------------------------ known row groups (known_groups.cpp)

void remember(const std::string &key, const std::vector<pf::Group> &groups);
void remember(const std::string &key, const std::vector<const pf::Group *> &groups);
// Row groups this process has not seen are read through once.
void verify(nb::handle self, const Target &target, const pf::Meta &meta);
size_t known_count();
nb::object group_batches(nb::handle source, Py_ssize_t i); // one row group, in batches

// ------------------------------------------------------------------ one write (append.cpp)

enum class Stage { Convert, Read, Write };

// What one write into a held turn did: the rows are in the file; the file
// must be written whole instead (a new column or type, no footer to extend, a
// footer past the cap); another writer made the file meanwhile (the turn is
// taken again and the rows go into that one).
struct Outcome {
    enum What { Written, NeedsRewrite, Raced } what = Written;
    int64_t group_rows = kRowGroupRows; // of the rewrite: longer ones bring a footer back under the cap
};
// Appends the batch into the file the turn holds, or says that the file must be written whole.
Outcome append_into(nb::handle self, FileTurn &turn, nb::handle batch, Stage &stage);
// pyarrow's Parquet writer as every write of the file uses it.
nb::object open_writer(nb::handle where, nb::handle schema);

// ------------------------------------------------------------------ reclaim (reclaim.cpp)

std::string temp_name(const Target &target);
// Writes the file `out` per `plan`, from `src`, and flushes it; removed again on failure.
void put_plan_to(const std::string &out, const plat::File &src, const mf::ReclaimPlan &plan);
void reclaim(const Target &target, plat::File &src, const pf::Meta &base, std::vector<pf::Group> groups,
             int64_t own_from);
size_t reclaim_pending();

// ------------------------------------------------------------------ rewrite (rewrite.cpp)

Outcome rewrite(nb::handle self, FileTurn &turn, nb::handle batch, Stage &stage, int64_t group_rows);

// ------------------------------------------------------------------ recovery (recovery.cpp)

void move_aside(const Target &target, const nb::python_error &e);
void said_cut(const Target &target, int64_t cut);
void define_recovery(nb::handle m); // recover_metrics_file

// ------------------------------------------------------------------ flush policy (flush_policy.cpp)

nb::object flush(rt::Args &a);

// ------------------------------------------------------------------ the buffer (buffer_take.cpp)

nb::object pop(nb::handle self, double timeout);
void keep_row(nb::handle rows, nb::handle item);
// Up to `want` items from the buffer without waiting (see there for unit, most, behind).
Py_ssize_t take(nb::handle self, nb::handle rows, Py_ssize_t want, Py_ssize_t unit = 0, Py_ssize_t most = 0,
                Py_ssize_t behind = 4);
// Rows that arrive during a long write are taken, so the buffer does not overflow.
void drain(nb::handle self);
long long queued(nb::handle self);            // rows in the buffer; -1 for one that cannot say
long long dropped_by_buffer(nb::handle self); // rows a full AsyncBuffer refused

// ------------------------------------------------------------------ thread (writer_thread.cpp)

void define_writer(nb::handle m);
// Where the writer thread may stop for good: once the exit hook gave up on it,
// or the interpreter exits, it calls no Python code again and waits,
// without the GIL, for the process to end. GIL held.
void exit_point();
// Around a wait for another writer's turn, on a writer thread: the exit hook
// need not wait for such a thread to reach an exit point, since it calls
// exit_point() before any other Python work once the wait ends.
struct TurnWait {
    TurnWait();
    ~TurnWait();
    TurnWait(const TurnWait &) = delete;
    TurnWait &operator=(const TurnWait &) = delete;
};

} // namespace lumora::lazyquill
