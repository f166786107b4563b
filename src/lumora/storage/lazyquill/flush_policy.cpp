// The flush policy: what a flush does with the outcome of each write. Writers
// of one process take turns, then writer processes do; a batch whose file must
// be written whole is rewritten; another writer's new file takes the rows; a
// file that stays unreadable is moved aside; where the folder takes no new
// file, rows that fit the file are appended and the others wait, bounded;
// batches pyarrow cannot store are set aside as JSON lines; I/O failures are
// retried with back-off.
#include <lumora/storage/platform.hpp>

#include "batch.hpp"
#include "common.hpp"

#include <algorithm>

namespace lumora::lazyquill {

using namespace nb::literals;

namespace {

constexpr double kBackoffFirst = 0.5;
constexpr double kBackoffMax = 30.0;
constexpr int kReadRetries = 2; // of a file that does not read, before it is moved aside
constexpr long long kHeadroomBase = 64LL << 20;
constexpr double kHeadroomFactor = 4.0; // of the bytes of what a flush holds
// Where the folder takes no new file, rows that need a rewrite wait at the
// front of `rows`, bounded, and are tried again this often and at stop.
constexpr double kRewriteRetry = 30.0;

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
        S.os.get().attr("fsync")(f.attr("fileno")());
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    S.print.warning("Metrics rows set aside (" + std::to_string(rt::length(rows)) + " rows, " + why +
                    "): " + rt::str(target));
}

void flush_done(const Writer &w) {
    rt::setattr(w.self, N._last_flush, rt::py_float(rt::unix_time()));
    w->backoff = 0.0;
    w->retry_at = 0.0;
}

void failed(const Writer &w, const nb::python_error &e) {
    bump(w.self, N.errors, 1);
    w->sweep = true; // the next turn looks through the folder again
    if (w->backoff <= 0.0) {
        S.print.warning("Error writing metrics: " + exc_text(e));
        w->backoff = kBackoffFirst;
    } else {
        w->backoff = std::min(w->backoff * 2.0, kBackoffMax);
    }
    w->retry_at = rt::unix_time() + w->backoff;
}

// Rows at the front of `rows` that wait for a rewrite; whoever changed `rows`
// meanwhile (clear) changed what waits too.
Py_ssize_t waiting_in(const Writer &w, nb::handle rows) {
    return std::max<Py_ssize_t>(0, std::min(w->waiting, rt::length(rows)));
}

// The first `count` rows become `rest`, the rows that wait, up to the pending
// rows' bound; the newest beyond it are dropped, and said with their count
// (again each time the count has doubled, so a long run says it a few times,
// not on every flush).
void keep_waiting(const Writer &w, nb::handle rows, Py_ssize_t count, nb::handle rest, const Target &target) {
    const Py_ssize_t cap = (Py_ssize_t) std::min<long long>(pending_cap(w.self), PY_SSIZE_T_MAX);
    const Py_ssize_t n = rt::length(rest);
    const Py_ssize_t keep = std::min(n, cap);
    nb::object kept = rt::steal_or_throw(PySequence_GetSlice(rest.ptr(), 0, keep));
    rt::check(PySequence_SetSlice(rows.ptr(), 0, count, kept.ptr()) == 0);
    w->waiting = keep;
    if (n == keep) return;
    w->lost += (long long) (n - keep);
    if (w->lost < 2 * w->lost_said) return;
    w->lost_said = w->lost;
    S.print.warning(std::to_string(w->lost) +
                    " metrics rows dropped so far: they need the file rewritten (a new column "
                    "or a wider type), its folder takes no new file, and " +
                    std::to_string(keep) + " such rows already wait: " + target.text());
}

// Appends the rows of `todo` that fit the file as it is; the others go to
// `rest`, in their order. Returns how many were appended. Runs in the turn.
Py_ssize_t append_fitting(nb::handle self, FileTurn &turn, nb::handle todo, nb::list &rest, Stage &stage) {
    stage = Stage::Read;
    nb::object schema;
    {
        Closer reader;
        reader.obj = S.pq.get().attr("ParquetFile")(turn.target.path);
        schema = unmarked(reader.obj.attr("schema_arrow"));
    }
    stage = Stage::Convert;
    nb::list fit = rows_that_fit(todo, schema, rest);
    const Py_ssize_t n = rt::length(fit);
    if (n == 0) return 0;
    nb::object table = S.pa.get().attr("Table").attr("from_pylist")(fit, "schema"_a = schema);
    if (append_into(self, turn, table, stage).what == Outcome::Written) return n;
    // Not even these: all wait, in their order.
    rest = nb::list();
    for (nb::handle row : rt::snapshot(todo)) rest.append(row);
    return 0;
}

// Where the folder takes no new file. The file takes appends: only the rows
// that need the rewrite wait. With no file yet, every row waits for the folder.
void say_folder_refuses(const Writer &w, const FileTurn &turn, const nb::python_error &e) {
    const std::string cap = std::to_string(pending_cap(w.self));
    const Target &t = turn.target;
    if (turn.writable) {
        say_once("rewrite", t.bytes,
                 "Metrics rows that need the file rewritten (a new column or a wider type) wait in memory, up to " +
                     cap + " rows, retried every " + std::to_string((int) kRewriteRetry) +
                     " s and at stop, while rows that fit the file are appended: its folder takes no new file (" +
                     exc_text(e) + "): " + t.text());
    } else if (turn.create_only || !st::path_exists(t.bytes)) {
        say_once("rewrite", t.bytes,
                 "Metrics rows wait in memory, up to " + cap +
                     " rows, and are retried: the metrics file cannot be made, its folder takes no new file (" +
                     exc_text(e) + "): " + t.text());
    } else {
        say_once("rewrite", t.bytes,
                 "Metrics rows that need the file rewritten (a new column or a wider type) wait in memory, up to " +
                     cap + " rows, and are retried: the file's folder takes no new file (" + exc_text(e) +
                     "): " + t.text());
    }
}

// Writes `batch` within the turn. True when only the rows that fit the file
// are to be appended (the read-only split).
bool write_batch(const Writer &w, FileTurn &turn, nb::handle batch, Stage &stage) {
    bool moved = false;
    for (int attempt = 0, raced = 0;; ++attempt) {
        bool rewriting = false;
        try {
            Outcome o = append_into(w.self, turn, batch, stage);
            if (o.what == Outcome::NeedsRewrite) {
                // A rewrite the folder refused a moment ago is not tried on every flush.
                if (turn.writable && rt::unix_time() < w->rewrite_at) return true;
                rewriting = true;
                o = rewrite(w.self, turn, batch, stage, o.group_rows);
            }
            if (o.what == Outcome::Written) return false;
            // Another writer made the file meanwhile: the rows go into that one.
            if (++raced > 8) {
                PyErr_SetString(PyExc_OSError, "the metrics file keeps appearing and vanishing");
                throw nb::python_error();
            }
            turn.reopen();
            --attempt;
        } catch (nb::python_error &e) {
            if (rewriting && is_os_error(e) && folder_refuses(e)) {
                say_folder_refuses(w, turn, e);
                if (turn.writable) {
                    bump(w.self, N.errors, 1);
                    w->rewrite_at = rt::unix_time() + kRewriteRetry;
                    return true;
                }
            }
            if (stage != Stage::Read || moved || !unreadable(e)) throw;
            // A file that another program is writing may read a moment
            // later: only one that stays unreadable is moved aside.
            if (attempt < kReadRetries) {
                S.sleep.get()(0.1 * (attempt + 1));
                continue;
            }
            move_aside(turn.target, e);
            moved = true;
            turn.reopen();
        }
    }
}

} // namespace

nb::object flush(rt::Args &a) {
    exit_point();
    const Writer w(a.self());
    nb::object rows = rt::getattr(w.self, N.rows);
    const Py_ssize_t count = rt::length(rows);
    // Rows that wait for a rewrite (at the front) are left out until it is tried again.
    const Py_ssize_t held = waiting_in(w, rows);
    const bool retry = held > 0 && rt::unix_time() >= w->rewrite_at;
    const Py_ssize_t from = retry ? 0 : held;
    if (count == from) return nb::none();
    nb::object todo = rt::steal_or_throw(PySequence_GetSlice(rows.ptr(), from, count));
    Stage stage = Stage::Convert;
    Py_ssize_t written = count - from;
    nb::list rest;
    bool untidy = false;
    try {
        const Target target = Target::of(rt::getattr(w.self, N.output_path));
        try {
            nb::object batch = table_from_rows(todo, S.pa.get(), S.pd.get());
            ensure_room(batch);
            // The folder is looked through on the first turn and after a failure,
            // not on every flush: a folder of many files would make each one slow.
            const bool sweep = w->sweep;
            w->sweep = true; // until this flush ends well
            FileTurn turn(target, sweep);
            said_cut(target, turn.cut);
            if (write_batch(w, turn, batch, stage)) written = append_fitting(w.self, turn, todo, rest, stage);
            untidy = turn.untidy;
        } catch (const std::bad_alloc &) {
            PyErr_SetString(PyExc_MemoryError, "not enough memory to write the metrics file");
            throw nb::python_error();
        }
        w->sweep = untidy;
        if (written > 0) {
            bump(w.self, N.rows_written, written);
            bump(w.self, N.flushes, 1);
            flush_done(w);
        }
        if (rt::length(rest) > 0) {
            // The rows that waited before, then those that wait now, in their order.
            nb::object before = rt::steal_or_throw(PySequence_GetSlice(rows.ptr(), 0, from));
            nb::object all = rt::steal_or_throw(PySequence_Concat(before.ptr(), rest.ptr()));
            keep_waiting(w, rows, count, all, target);
        } else {
            rt::check(PySequence_DelSlice(rows.ptr(), from, count) == 0);
            if (retry) w->waiting = 0;
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A lack of memory passes like a failing disk: the rows wait for the retry.
        if (is_os_error(e) || e.matches(PyExc_MemoryError) || stage == Stage::Read) {
            failed(w, e);
            return nb::none();
        }
        // The batch itself cannot be stored: keep the file as it is and go on.
        try {
            bump(w.self, N.errors, 1);
            set_aside(w.self, todo, exc_text(e));
            rt::setattr(w.self, N._last_flush, rt::py_float(rt::unix_time()));
            rt::check(PySequence_DelSlice(rows.ptr(), from, count) == 0);
            if (retry) w->waiting = 0;
        } catch (nb::python_error &e2) {
            if (!e2.matches(PyExc_Exception)) throw;
            failed(w, e2);
        }
    }
    return nb::none();
}

} // namespace lumora::lazyquill
