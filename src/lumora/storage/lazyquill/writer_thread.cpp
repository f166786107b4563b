// The writer thread's life: construction, the passes that take rows and
// flush them in batches, the stop that writes every row queued by then, and
// the exit hook that stops live writers before the interpreter goes.
#include <lumora/storage/durable.hpp>

#include "common.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

namespace lumora::lazyquill {

using namespace nb::literals;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {
constexpr double kPopTimeout = 0.5;
constexpr Py_ssize_t kBehind = 4;           // batches queued that tell a writer it has fallen behind
constexpr long long kCatchUpRows = 1 << 15; // rows of such a writer's flush: its last one ends soon after the rows do
constexpr long long kPendingFactor = 10;    // rows held while writes fail: this many flush intervals
constexpr char kCapsule[] = "lumora.storage.lazyquill.WriterState";
} // namespace

Writer::Writer(nb::handle s) : self(s) {
    capsule = rt::getattr(self, N._native);
    if (!PyCapsule_IsValid(capsule.ptr(), kCapsule)) {
        PyErr_SetString(PyExc_TypeError, "AsyncMetricsWriter.__init__() was not called");
        throw nb::python_error();
    }
    st = static_cast<WriterState *>(PyCapsule_GetPointer(capsule.ptr(), kCapsule));
}

void bump(nb::handle self, const rt::Immortal &counter, long long amount) {
    nb::object n = nb::int_(amount);
    rt::setattr(self, counter, rt::add(rt::getattr(self, counter), n));
}

// A value that is no int counts as 1.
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

namespace {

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
    auto *state = new WriterState();
    nb::object cap = nb::steal(PyCapsule_New(
        state, kCapsule, [](PyObject *c) { delete static_cast<WriterState *>(PyCapsule_GetPointer(c, kCapsule)); }));
    if (!cap.is_valid()) {
        delete state;
        throw nb::python_error();
    }
    rt::setattr(self, N._native, cap);
    return nb::none();
}

// One pass takes what the buffer holds, up to what completes a batch of
// flush_interval rows, and waits for a row only when it holds none, so the
// batches are those of one pop per pass. A writer that has fallen behind (an
// AsyncBuffer holding kBehind intervals' rows or more) takes what is queued,
// up to the pending rows' bound, into one flush: the fixed cost of a flush (a
// new encoder, the fsync) then no longer caps the rows it writes per second.
void one_pass(const Writer &w) {
    nb::handle self = w.self;
    nb::object rows = rt::getattr(self, N.rows);
    const long long cap = pending_cap(self);
    // Rows that wait for a rewrite are left out of the batch and of its bound.
    const Py_ssize_t held = std::max<Py_ssize_t>(0, std::min(w->waiting, rt::length(rows)));
    Py_ssize_t n = rt::length(rows) - held;
    const long long interval = std::max(1LL, interval_of(self));
    const long long goal = std::min(cap, interval);
    // Rows taken during the last flush may already fill a batch: it is written
    // first, unless writes are failing and the pass is to wait.
    const bool full = n >= goal && rt::unix_time() >= w->retry_at;
    if (n < cap && !full) {
        Py_ssize_t want = (Py_ssize_t) std::min<long long>(kTakeMax, std::max<long long>(1, goal - n));
        Py_ssize_t unit = 0, most = 0;
        if (interval <= kTakeMax / kBehind) {
            unit = (Py_ssize_t) interval;
            most = (Py_ssize_t) std::min<long long>({kTakeMax, cap - n, std::max<long long>(interval, kCatchUpRows)});
        }
        if (take(self, rows, want, unit, most, kBehind) == 0) {
            nb::object item = pop(self, kPopTimeout);
            if (!item.is_none()) {
                keep_row(rows, item);
                take(self, rows, want - 1);
            }
        }
    } else if (!full && rt::unix_time() < w->retry_at) {
        // Writes are failing: leave further rows in the buffer, which drops them at capacity.
        nb::object t = nb::float_(kPopTimeout);
        rt::call_method(rt::getattr(self, N._stop_event), N.wait, {t.ptr()});
    }
    n = rt::length(rows) - held;
    bool should = rt::compare(nb::int_(n), rt::getattr(self, N.flush_interval), Py_GE);
    if (!should)
        should = rt::unix_time() - rt::to_double(rt::getattr(self, N._last_flush)) >=
                 rt::to_double(rt::getattr(self, N.flush_seconds));
    if (should && n > 0 && rt::unix_time() >= w->retry_at) rt::call_method(self, N._flush);
}

bool stop_requested(nb::handle self) { return rt::truthy(rt::call_method(rt::getattr(self, N._stop_event), N.is_set)); }

std::string rows_text(long long n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

// Says, once per writer, how many rows end unwritten and why.
void say_unwritten(const Writer &w, long long queued_rows, const std::string &when) {
    // Taken before counting: counting may run Python code, and another thread with it.
    if (w->told) return;
    w->told = true;
    nb::handle self = w.self;
    nb::object rows = rt::getattr(self, N.rows);
    const long long waiting = std::max<Py_ssize_t>(0, std::min(w->waiting, rt::length(rows)));
    const long long pending = (long long) rt::length(rows) - waiting;
    const long long dropped = dropped_by_buffer(self), lost = w->lost;
    const long long total = pending + waiting + std::max(0LL, queued_rows) + dropped + lost;
    if (total == 0) {
        w->told = false;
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
bool exiting = false; // stop() runs from the exit hook: what is not written now is lost

// Set by the exit hook once it stops waiting: writer threads then stop at their
// next exit point, so that none calls into Python while the interpreter finalizes.
std::atomic<bool> abandoned{false};
std::atomic<int> running{0}, parked{0}, in_turn_wait{0};
thread_local bool writer_thread = false; // only a writer's own thread ever stops at an exit point

} // namespace

void exit_point() {
    if (!writer_thread || (!abandoned.load() && !rt::interpreter_exiting())) return;
    parked.fetch_add(1);
    rt::ReleasedGil nogil;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

TurnWait::TurnWait() {
    if (writer_thread) in_turn_wait.fetch_add(1);
}
TurnWait::~TurnWait() {
    if (writer_thread) in_turn_wait.fetch_sub(1);
}

namespace {

// Waits, without the GIL and deaf to signals, until every running writer
// thread has stopped at an exit point or ended; at most `seconds`.
void wait_parked(double seconds) {
    rt::ReleasedGil nogil;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (parked.load() + in_turn_wait.load() < running.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// One deadline for all live writers: each is told to stop, then each is waited
// for with what is left of kJoinTimeout. Whatever ends the wait (the deadline,
// a second Ctrl-C, a SystemExit from a signal handler), the writers still
// running stop at their next exit point and the rows they did not write are
// counted aloud.
nb::object stop_live_writers(Args &) {
    exiting = true;
    nb::object writers = rt::snapshot(S.live.get());
    static PyObject *kw = rt::kwnames({"timeout"});
    bool interrupted = false;
    try {
        for (nb::handle w : writers) rt::call_method(rt::getattr(w, N._stop_event), N.set);
        const double deadline = rt::unix_time() + kJoinTimeout;
        for (nb::handle w : writers) {
            nb::object t = nb::float_(std::max(0.0, deadline - rt::unix_time()));
            rt::call_method(w, N.join, {t.ptr()}, kw);
        }
    } catch (nb::python_error &) {
        interrupted = true; // KeyboardInterrupt, SystemExit: the exit goes on, and the count is said
    }
    abandoned.store(true);
    wait_parked(2.0);
    for (nb::handle w : writers) {
        try {
            // Not is_alive(): a join interrupted by a signal handler's exception marks a running thread stopped.
            const Writer wr(w);
            if (!wr->running) continue;
            say_unwritten(wr, queued(w),
                          interrupted ? "cut off at exit, its last flush interrupted,"
                                      : "cut off at exit, its last flush unfinished after 5 s,");
        } catch (nb::python_error &) {
            // a second interruption while counting: the next writer is still counted
        }
    }
    return nb::none();
}

struct LiveEntry {
    const Writer &w;
    nb::handle self;
    explicit LiveEntry(const Writer &wr) : w(wr), self(wr.self) {
        rt::call_method(S.live.get(), N.add, {self.ptr()});
        running.fetch_add(1);
        w->running = true;
    }
    ~LiveEntry() {
        running.fetch_sub(1);
        w->running = false;
        rt::keep_error([&] { rt::call_method(S.live.get(), N.discard, {self.ptr()}); });
    }
};

void loop_error(nb::handle self, const nb::python_error &e) {
    S.print.warning("AsyncMetricsWriter error: " + exc_text(e));
    bump(self, N.errors, 1);
}

// After the stop request: every row queued when the thread saw it is written,
// in flushes of up to kCatchUpRows rows (or flush_interval, if larger), as a
// writer that has fallen behind writes them; rows pushed later are not waited
// for. Rows that wait for a rewrite are tried once more. A flush that writes
// nothing ends it. Returns the rows owed that are still in the buffer.
long long finish(const Writer &w) {
    nb::handle self = w.self;
    long long owed = queued(self); // -1: take until the buffer gives nothing
    try {
        nb::object rows = rt::getattr(self, N.rows);
        const long long interval = std::max(1LL, interval_of(self));
        const Py_ssize_t batch = (Py_ssize_t) std::min<long long>(kTakeMax, std::max(interval, kCatchUpRows));
        w->rewrite_at = 0.0;
        bool first = true;
        // Counts leave out the rows that wait for a rewrite (at the front of `rows`).
        auto waiting = [&] { return std::max<Py_ssize_t>(0, std::min(w->waiting, rt::length(rows))); };
        auto active = [&] { return rt::length(rows) - waiting(); };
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
            if (n == 0 && !(first && waiting() > 0)) break;
            first = false;
            exit_point();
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
    const Writer w(a.self());
    nb::handle self = w.self;
    writer_thread = true;
    LiveEntry live(w);
    S.print("\xf0\x9f\x93\x9d AsyncMetricsWriter started: " + rt::str(rt::getattr(self, N.output_path)));
    try {
        // At start, a file whose end is an interrupted write is cut back before it is read again.
        const Target target = Target::of(rt::getattr(self, N.output_path));
        if (st::path_exists(target.bytes)) said_cut(target, FileTurn(target).cut);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    while (!stop_requested(self)) {
        exit_point();
        try {
            one_pass(w);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            loop_error(self, e);
            S.sleep.get()(0.1);
        }
    }
    finish(w);
    exit_point();
    // Rows pushed while the stop drained are counted too: all that the buffer still holds.
    const long long left = std::max(0LL, queued(self));
    S.print("\xe2\x9c\x93 AsyncMetricsWriter stopped: " + rt::str(rt::getattr(self, N.rows_written)) +
            " rows written, " + rt::str(rt::getattr(self, N.flushes)) + " flushes");
    try {
        say_unwritten(w, left, "stopped");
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
    const Writer w(a.self());
    nb::handle self = w.self;
    rt::call_method(rt::getattr(self, N._stop_event), N.set);
    static PyObject *kw = rt::kwnames({"timeout"});
    nb::object t = nb::float_(kJoinTimeout);
    rt::call_method(self, N.join, {t.ptr()}, kw);
    if (!rt::truthy(rt::call_method(self, N.is_alive))) return nb::none();
    const long long pending = (long long) rt::length(rt::getattr(self, N.rows));
    const long long in_buffer = queued(self);
    if (exiting) {
        say_unwritten(w, in_buffer, "cut off at exit, its last flush unfinished after 5 s,");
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

// The times a failed write and a refused rewrite are tried again (tests and
// tools set them to 0 to try at once).
nb::object get_retry_at(Args &a) { return rt::py_float(Writer(a.self())->retry_at); }
nb::object set_retry_at(Args &a) {
    Writer(a.self())->retry_at = rt::to_double(a[1]);
    return nb::none();
}
nb::object get_rewrite_at(Args &a) { return rt::py_float(Writer(a.self())->rewrite_at); }
nb::object set_rewrite_at(Args &a) {
    Writer(a.self())->rewrite_at = rt::to_double(a[1]);
    return nb::none();
}

} // namespace

void define_writer(nb::handle m) {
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
        .method("stats", {}, stats, "Counters as a new dictionary.")
        .property("_retry_at", get_retry_at, set_retry_at, "When a failed write is tried again (time.time).")
        .property("_rewrite_at", get_rewrite_at, set_rewrite_at,
                  "When rows that wait for a rewrite the folder refused are tried again (time.time).");
    cb.build();

    S.live.set(rt::import("weakref").attr("WeakSet")());
    rt::FunctionSpec spec;
    spec.name = "_stop_live_writers";
    spec.qualname = "_stop_live_writers";
    spec.module = "lumora.storage.lazyquill";
    rt::import("atexit").attr("register")(rt::make_function(std::move(spec), stop_live_writers));
}

} // namespace lumora::lazyquill
