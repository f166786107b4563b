// Runs a list of circuits on one backend: through its job operations (submit,
// then poll all jobs together) when it has its own, else concurrently through
// execute_circuit. Results come back one per circuit, in input order.
#include <lumora/ml/bookkeeping.hpp>
#include <lumora/runtime/runtime.hpp>
#include <lumora/runtime/safety.hpp>

#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace ml = lumora::ml;
using rt::Arg;
using rt::Args;
using rt::call_method;
using rt::Coro;
using rt::getattr;
using rt::Kind;
using rt::setattr;

namespace {

LUMORA_NAMES(backend, max_batch_size, polling_interval, timeout, _active_jobs, _completed_jobs,
             total_circuits_submitted, total_circuits_completed, total_submission_time_ms, total_execution_time_ms,
             status, result, complete_time, job_id, completed, failed, submitted, cancelled, submit_job_async,
             check_job_status, get_job_result, execute_circuit, cancel_job, _execute_batch_async,
             _execute_batch_parallel, _execute_single_circuit, _poll_for_results, wait_for, gather, sleep,
             ensure_future, append);

// Handles filled in by the module initialiser and shared by the functions below. now() needs the
// clock bound, so no coroutine may run before the module has loaded.
struct State {
    rt::Immortal asyncio, deque, job_cls, backend_base_cls;
    ml::ModuleClock clock;
};
State S;
rt::Logger logger("lumora.ml.bargepool");

double now() { return S.clock.seconds(); }

std::string num(long long n) { return std::to_string(n); }

// The statistics live as Python attributes on the manager, not in native fields, so get_stats and
// Python code see the same values.
void add_int(nb::handle self, const rt::Immortal &name, long long n) { ml::add_to(self, name, nb::int_(n)); }
void add_float(nb::handle self, const rt::Immortal &name, double x) { ml::add_to(self, name, nb::float_(x)); }

// A job operation counts only when the backend's class supplies its own: the
// interface's base class defines each as a default that raises.
bool offers(nb::handle backend, const rt::Immortal &name) {
    // A missing attribute means the operation is not offered. One that exists is then compared
    // with the interface's default, because a subclass inherits that default and would otherwise
    // appear to support it.
    nb::object attr = rt::optional_attr(backend, PyUnicode_AsUTF8(name.ptr()));
    if (!attr.is_valid()) return false;
    if (!S.backend_base_cls) return true;
    // Looks only in the base class's own dict. A name the base does not define cannot be its
    // default, so the attribute found on the backend counts.
    nb::object base_fn = rt::dict_get(((PyTypeObject *) S.backend_base_cls.ptr())->tp_dict, name);
    if (!base_fn.is_valid()) return true;
    // A bound method exposes its function as __func__. A plain callable set on the instance has
    // none and counts as the backend's own.
    nb::object fn = rt::optional_attr(attr, "__func__");
    return !(fn.is_valid() && fn.ptr() == base_fn.ptr());
}

// asyncio.wait_for(awaitable, seconds)
nb::object bounded(nb::handle awaitable, double seconds) {
    // When the time runs out, wait_for cancels the inner awaitable and raises a timeout error. The
    // returned object does nothing until it is awaited.
    nb::object t = nb::float_(seconds);
    return call_method(S.asyncio.get(), N.wait_for, {awaitable.ptr(), t.ptr()});
}
nb::object sleep_for(double seconds) {
    nb::object t = nb::float_(seconds);
    return call_method(S.asyncio.get(), N.sleep, {t.ptr()});
}

// CancelledError derives from BaseException rather than Exception, so the handlers that test with
// this let a cancellation of the task pass through.
bool is_exception(nb::python_error &e) { return e.matches(PyExc_Exception); }
std::string text_of(nb::python_error &e) { return rt::str(e.value()); }

// The deadline of a call: its own when truthy, else the manager's.
double deadline_of(nb::handle self, nb::handle timeout) {
    // Zero counts as not given: a timeout of 0 on a manager set to 120.0 means 120 seconds, not an
    // immediate failure.
    if (!timeout.is_none() && rt::truthy(timeout)) return rt::to_double(timeout);
    return rt::to_double(getattr(self, N.timeout));
}

// Gives an invalid object, not None, when the id is not in the table, so callers must test
// is_valid() before using the record.
nb::object active_record(nb::handle self, nb::handle job_id) {
    return ml::item_or_absent(getattr(self, N._active_jobs), job_id);
}

// Shared ending for a polling deadline that has run out. It does not return, so callers need no
// code after it. Job records are left as they are, and the jobs can still be polled or cancelled
// by id.
[[noreturn]] void raise_timeout(double elapsed, size_t pending, size_t total) {
    logger.error("Polling timeout after " + rt::fixed(elapsed, 2) + "s, " + num((long long) pending) + "/" +
                 num((long long) total) + " jobs still pending");
    rt::raise(PyExc_TimeoutError, "Batch execution timeout: " + num((long long) pending) + " jobs incomplete");
}

// ------------------------------------------------------------------ construction, stats

LUMORA_ARGS(InitArgs, self, backend, max_batch_size, polling_interval, timeout);
nb::object init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    setattr(self, N.backend, a[P::backend]);
    setattr(self, N.max_batch_size, a[P::max_batch_size]);
    setattr(self, N.polling_interval, a[P::polling_interval]);
    setattr(self, N.timeout, a[P::timeout]);
    setattr(self, N._active_jobs, nb::dict());
    // The history keeps the 1000 most recently completed jobs. The deque drops the oldest record
    // when one more is appended, so memory stays bounded on a long-lived manager.
    nb::object maxlen = nb::int_(1000);
    static PyObject *kw = rt::kwnames({"maxlen"});
    setattr(self, N._completed_jobs, rt::call_kw(S.deque.get(), kw, {maxlen.ptr()}));
    // Counts start as an integer and times as a float, so each statistic has its proper type
    // before anything has run.
    nb::object zero = nb::int_(0), fzero = nb::float_(0.0);
    setattr(self, N.total_circuits_submitted, zero);
    setattr(self, N.total_circuits_completed, zero);
    setattr(self, N.total_submission_time_ms, fzero);
    setattr(self, N.total_execution_time_ms, fzero);
    return nb::none();
}

// An integer 0 is passed as the fallback, so the averages have a value to show before anything has
// been counted.
nb::object average(nb::handle total, nb::handle count) { return ml::ratio_or(total, count, nb::int_(0)); }

nb::object get_stats(Args &a) {
    nb::handle self = a.self();
    nb::object sub = getattr(self, N.total_circuits_submitted), done = getattr(self, N.total_circuits_completed);
    nb::object sub_ms = getattr(self, N.total_submission_time_ms), exec_ms = getattr(self, N.total_execution_time_ms);
    nb::object avg_sub = average(sub_ms, sub), avg_exec = average(exec_ms, done);
    nb::dict d;
    d["circuits_submitted"] = sub;
    d["circuits_completed"] = done;
    d["active_jobs"] = nb::int_(rt::length(getattr(self, N._active_jobs)));
    d["total_submission_time_ms"] = sub_ms;
    d["total_execution_time_ms"] = exec_ms;
    d["avg_submission_ms"] = avg_sub;
    d["avg_execution_ms"] = avg_exec;
    // The sum of the two averages, not an average of its own, because submissions and completions
    // are counted separately.
    d["avg_total_ms"] = rt::add(avg_sub, avg_exec);
    return d;
}

LUMORA_ARGS(JobArgs, self, job_id);
nb::object get_job_status(Args &a) {
    nb::handle self = a.self(), job_id = a[JobArgs::job_id];
    // The active table is asked first because it is a direct lookup; the history needs a scan. A
    // cancelled job is in neither, since drop_record removes it without adding it to the history,
    // so it reads as None.
    nb::object rec = active_record(self, job_id);
    if (rec.is_valid()) return getattr(rec, N.status);
    // Copies the history into a vector, because the comparisons below may run Python code and a
    // deque must not change while it is iterated.
    std::vector<nb::object> history = rt::seq_items(getattr(self, N._completed_jobs));
    for (auto &r : history)
        if (rt::equal(getattr(r, N.job_id), job_id)) return getattr(r, N.status);
    return nb::none();
}

// ------------------------------------------------------------------ coroutines

nb::object start_run(nb::handle self, nb::handle backend, nb::handle circuits, nb::handle shots, nb::handle wait,
                     nb::handle deadline) {
    // submit_job_async alone decides the route. The other job operations are tested where they are
    // used, so a backend may offer submission without a status check. The parallel route has no
    // job ids to hand out, so wait_for_results is not passed on.
    if (offers(backend, N.submit_job_async))
        return call_method(self, N._execute_batch_async, {circuits.ptr(), shots.ptr(), wait.ptr(), deadline.ptr()});
    return call_method(self, N._execute_batch_parallel, {circuits.ptr(), shots.ptr(), deadline.ptr()});
}

// execute_batch and _execute_batch_async
LUMORA_ARGS(BatchArgs, self, circuits, shots, wait_for_results, timeout);
// The arguments are taken by value because the body outlives the call: a reference would dangle
// after the first suspension. Objects needed across an await are borrowed into owning locals for
// the same reason.
Coro execute_batch(Args a) {
    using P = BatchArgs;
    nb::object self = nb::borrow(a.self());
    // Works on a copy, so a caller that changes its list while the batch runs cannot shift the
    // order or the count.
    nb::object circuits = rt::snapshot(a[P::circuits]);
    Py_ssize_t n = PyList_GET_SIZE(circuits.ptr());
    // An empty batch ends before the backend is touched, which also keeps the per-circuit time
    // below from dividing by zero.
    if (n == 0) co_return nb::list();
    double start = now();
    // Settled to a number here, because the two inner coroutines declare their timeout as a
    // required float.
    nb::object deadline = nb::float_(deadline_of(self, a[P::timeout]));
    nb::object backend = getattr(self, N.backend);
    nb::object shots = nb::borrow(a[P::shots]), wait = nb::borrow(a[P::wait_for_results]);
    // Goes through methods on self, so a subclass can replace either route.
    nb::object run = start_run(self, backend, circuits, shots, wait, deadline);
    nb::object results = co_await run;
    double ms = (now() - start) * 1000.0;
    logger.info("Batch execution complete: " + num(n) + " circuits in " + rt::fixed(ms, 2) + "ms (" +
                rt::fixed(ms / (double) n, 2) + "ms per circuit)");
    co_return results;
}

// Builds the record for a job just accepted. The completion time, result and error are left to the
// dataclass defaults, which are None.
nb::object new_job(nb::handle job_id, nb::handle circuit, nb::handle shots, double t) {
    nb::dict kw;
    kw["job_id"] = job_id;
    kw["circuit"] = circuit;
    kw["shots"] = shots;
    kw["status"] = N.submitted.get();
    kw["submit_time"] = nb::float_(t);
    return rt::call_kw(S.job_cls.get(), kw);
}

Coro execute_batch_async(Args a) {
    using P = BatchArgs;
    nb::object self = nb::borrow(a.self());
    nb::object circuits = rt::snapshot(a[P::circuits]);
    nb::object shots = nb::borrow(a[P::shots]);
    bool wait = a.to_bool(P::wait_for_results);
    double deadline = a.to_double(P::timeout);
    Py_ssize_t n = PyList_GET_SIZE(circuits.ptr());
    double start = now();
    nb::list ids;
    logger.debug("Submitting " + num(n) + " circuits asynchronously...");
    // Submissions are made one after another, so the ids end up in circuit order; polling later
    // relies on that order for its results.
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object circuit = nb::borrow(PyList_GET_ITEM(circuits.ptr(), i));
        nb::object backend = getattr(self, N.backend);
        nb::object submitting = call_method(backend, N.submit_job_async, {circuit.ptr(), shots.ptr()});
        nb::object guarded = bounded(submitting, deadline);
        // Drops this frame's reference, so the wrapper alone holds the submission while the
        // coroutine is suspended.
        submitting.reset();
        double t0 = now();
        nb::object job_id;
        bool timed_out = false;
        try {
            job_id = co_await guarded;
        } catch (nb::python_error &e) {
            // Tells this deadline from a TimeoutError of the backend's own. With a deadline of 120
            // s, one raised after 3 s is passed on unchanged, and one that arrives after the full
            // 120 s is reported as the batch timing out.
            if (!e.matches(PyExc_TimeoutError) || now() - t0 < deadline) throw;
            timed_out = true;
        }
        // Raised outside the handler, when the caught exception has already been released. The
        // circuit that timed out counts as not submitted: of 5 circuits, a timeout at i = 2
        // reports 3.
        if (timed_out) {
            logger.error("Job submission timeout after " + rt::fixed(deadline, 2) + "s, " + num(n - i) + "/" + num(n) +
                         " circuits not submitted");
            rt::raise(PyExc_TimeoutError, "Batch execution timeout: " + num(n - i) + " jobs incomplete");
        }
        ids.append(job_id);
        nb::object rec = new_job(job_id, circuit, shots, now());
        // Recorded as soon as the id is known. If a later submission fails, the jobs already
        // accepted are still in the table, where cancel_all can find them.
        rt::set_item(getattr(self, N._active_jobs), job_id, rec);
    }
    double ms = (now() - start) * 1000.0;
    // Reached only when the whole list was submitted; an exception in the loop leaves both
    // statistics unchanged.
    add_float(self, N.total_submission_time_ms, ms);
    add_int(self, N.total_circuits_submitted, n);
    logger.debug("Submitted " + num(n) + " circuits in " + rt::fixed(ms, 2) + "ms (" + rt::fixed(ms / (double) n, 2) +
                 "ms per circuit)");
    // Without waiting, the caller gets the job ids instead of results and can pass them to
    // wait_for_job.
    if (!wait) co_return ids;
    nb::object polling = call_method(self, N._poll_for_results, {ids.ptr(), nb::float_(deadline).ptr()});
    nb::object results = co_await polling;
    co_return results;
}

// Settles one job whose status is "completed": history, counters, table.
void record_completion(nb::handle self, nb::handle job_id, nb::handle result) {
    // The record may be missing, for instance when the job was cancelled while its result was
    // being fetched, or was not submitted through this manager. The completion is counted all the
    // same.
    nb::object rec = active_record(self, job_id);
    if (rec.is_valid()) {
        setattr(rec, N.status, N.completed.get());
        setattr(rec, N.complete_time, nb::float_(now()));
        setattr(rec, N.result, result);
        nb::object history = getattr(self, N._completed_jobs);
        // Appended to the history before it leaves the active table, so if the append raises the
        // job is still known under its id.
        call_method(history, N.append, {rec.ptr()});
        ml::discard(getattr(self, N._active_jobs), job_id);
    }
    add_int(self, N.total_circuits_completed, 1);
}

// Changes the status but keeps the record in the active table, so get_job_status goes on answering
// "failed" for this id.
void mark_failed(nb::handle self, nb::handle job_id) {
    logger.error("Job " + rt::str(job_id) + " failed");
    nb::object rec = active_record(self, job_id);
    if (rec.is_valid()) setattr(rec, N.status, N.failed.get());
}

LUMORA_ARGS(PollArgs, self, job_ids, timeout);
// Asks about the open jobs one after another, sleeps, and repeats until each has a result or has
// failed. Results are gathered by id and put in the order of job_ids at the end. One failed job
// makes the call raise, but only after the others have settled.
Coro poll_for_results(Args a) {
    nb::object self = nb::borrow(a.self());
    std::vector<nb::object> ids = rt::seq_items(a[PollArgs::job_ids]);
    double timeout = a.to_double(PollArgs::timeout);
    size_t total = ids.size();
    double start = now();
    nb::dict results;
    // Tracked by position, not by id, so an id that appears twice is settled once for each place.
    // n_pending must go down with each flag cleared, or the loop would not end.
    std::vector<bool> pending(total, true);
    size_t n_pending = total;
    logger.debug("Polling for " + num((long long) total) + " job results...");
    while (n_pending) {
        double elapsed = now() - start;
        // Tested at the start of a round. The awaits inside a round carry their own limits, so a
        // single stuck call cannot hold the loop past this test indefinitely.
        if (elapsed > timeout) raise_timeout(elapsed, n_pending, total);
        for (size_t i = 0; i < total; ++i) {
            if (!pending[i]) continue;
            nb::object job_id = ids[i];
            nb::object backend = getattr(self, N.backend);
            // Starts as completed, so a backend without its own status check goes straight to
            // fetching the result.
            nb::object status = nb::borrow(N.completed.get());
            std::string err;
            bool settled_failed = false, hung = false;
            // A status check that fails leaves the job pending; a failed fetch settles it as failed.
            if (offers(backend, N.check_job_status)) {
                // The time left plus one polling interval. With a timeout of 120 s, an interval of
                // 0.5 s and 119.8 s gone, the call gets 0.7 s. When the time is already used up it
                // still gets the interval, never a negative limit.
                double bound =
                    std::max(timeout - (now() - start), 0.0) + rt::to_double(getattr(self, N.polling_interval));
                nb::object asking = call_method(backend, N.check_job_status, {job_id.ptr()});
                nb::object guarded = bounded(asking, bound);
                asking.reset();
                double t0 = now();
                try {
                    status = co_await guarded;
                } catch (nb::python_error &e) {
                    if (!is_exception(e)) throw;
                    // Only a timeout that lasted the whole bound is this code's own and ends the
                    // batch. An earlier one came from the backend and is treated like any other
                    // failed check.
                    if (e.matches(PyExc_TimeoutError) && now() - t0 >= bound) hung = true;
                    err = text_of(e);
                    status = nb::none();
                }
            }
            if (hung) raise_timeout(now() - start, n_pending, total);
            if (!err.empty() || status.is_none()) {
                if (!err.empty()) logger.warning("Error checking job " + rt::str(job_id) + ": " + err);
                // The job stays pending and is asked about again in the next round.
                continue;
            }
            bool completed = false, failed = false;
            // Status values come from the backend, so comparing them may run Python code that
            // raises. Such an error is handled like a failed check.
            try {
                completed = rt::equal(status, N.completed.get());
                // A status that is neither "completed" nor "failed" settles nothing, and the job
                // waits for the next round.
                failed = !completed && rt::equal(status, N.failed.get());
            } catch (nb::python_error &e) {
                if (!is_exception(e)) throw;
                logger.warning("Error checking job " + rt::str(job_id) + ": " + text_of(e));
                continue;
            }
            if (completed) {
                // Worked out afresh, because the status check has used up some of the remaining
                // time.
                double bound =
                    std::max(timeout - (now() - start), 0.0) + rt::to_double(getattr(self, N.polling_interval));
                nb::object fetching = call_method(backend, N.get_job_result, {job_id.ptr()});
                nb::object guarded = bounded(fetching, bound);
                fetching.reset();
                double t0 = now();
                nb::object result;
                try {
                    result = co_await guarded;
                    if (!result.is_none()) record_completion(self, job_id, result);
                } catch (nb::python_error &e) {
                    if (!is_exception(e)) throw;
                    if (e.matches(PyExc_TimeoutError) && now() - t0 >= bound) hung = true;
                    err = text_of(e);
                }
                if (hung) raise_timeout(now() - start, n_pending, total);
                if (!err.empty()) {
                    logger.warning("Error checking job " + rt::str(job_id) + ": " + err);
                    settled_failed = true;
                } else if (result.is_none()) {
                    // A completed job whose result is None has nothing to return and is settled as
                    // failed.
                    mark_failed(self, job_id);
                    settled_failed = true;
                } else {
                    rt::check(PyDict_SetItem(results.ptr(), job_id.ptr(), result.ptr()) == 0);
                    pending[i] = false;
                    --n_pending;
                }
            } else if (failed) {
                mark_failed(self, job_id);
                settled_failed = true;
            }
            if (settled_failed) {
                // With a repeated id, an earlier place may already have stored a result. The test
                // keeps a later failure from overwriting it with None.
                int has = PyDict_Contains(results.ptr(), job_id.ptr());
                rt::check(has >= 0);
                if (!has) rt::check(PyDict_SetItem(results.ptr(), job_id.ptr(), Py_None) == 0);
                pending[i] = false;
                --n_pending;
            }
        }
        // No sleep after the last job settles, so the results are returned without an extra
        // interval of delay.
        if (n_pending) {
            nb::object sleeping = sleep_for(rt::to_double(getattr(self, N.polling_interval)));
            co_await sleeping;
            if (n_pending < total)
                logger.debug("Polling progress: " + num((long long) (total - n_pending)) + "/" +
                             num((long long) total) + " complete");
        }
    }
    double ms = (now() - start) * 1000.0;
    // Added before failures are examined, so a batch with failed jobs still counts its time. One
    // that ran out of time has already left through raise_timeout.
    add_float(self, N.total_execution_time_ms, ms);
    logger.debug("Polling complete: " + num((long long) total) + " results in " + rt::fixed(ms, 2) + "ms");
    nb::list ordered;
    long long failed = 0;
    for (auto &id : ids) {
        // The lookup returns a borrowed reference and reports errors separately, so a null must be
        // told apart from a raised exception.
        PyObject *r = PyDict_GetItemWithError(results.ptr(), id.ptr());
        if (!r && PyErr_Occurred()) throw nb::python_error();
        nb::object v = r ? nb::borrow(r) : nb::none();
        if (v.is_none()) ++failed;
        ordered.append(v);
    }
    // One failure is enough to withhold the whole list: with 3 jobs of which 1 failed, the message
    // says 1 out of 3. Results of tracked jobs that did complete remain on their records in the
    // history.
    if (failed) {
        logger.error(num(failed) + "/" + num((long long) total) + " jobs failed");
        rt::raise_runtime_error(num(failed) + " out of " + num((long long) total) + " jobs failed during execution");
    }
    co_return ordered;
}

// Starts the single-circuit runs a slice at a time, so a long batch never holds
// the loop, and gathers them; the first failure ends the batch and stops the
// rest (a run failing as it starts also stops the starting).
Coro run_all(nb::object self, nb::object circuits, nb::object shots) {
    // The parameters are owning copies held in the coroutine frame. The lambda below refers to
    // them by reference, which is valid because the frame lives until both awaits are done.
    const size_t n = (size_t) PyList_GET_SIZE(circuits.ptr());
    auto make = [&](size_t i) {
        // Called through self, so a subclass can replace how a single circuit runs.
        return call_method(self, N._execute_single_circuit,
                           {PyList_GET_ITEM(circuits.ptr(), (Py_ssize_t) i), shots.ptr()});
    };
    Coro starting = rt::start_tasks(n, make, true);
    nb::object started = co_await std::move(starting);
    Coro gathering = rt::gather_tasks(started);
    nb::object results = co_await std::move(gathering);
    co_return results;
}

LUMORA_ARGS(ParallelArgs, self, circuits, shots, timeout);
Coro execute_batch_parallel(Args a) {
    using P = ParallelArgs;
    nb::object self = nb::borrow(a.self());
    nb::object circuits = rt::snapshot(a[P::circuits]);
    Py_ssize_t n = PyList_GET_SIZE(circuits.ptr());
    double deadline = a.to_double(P::timeout);
    logger.debug("Executing " + num(n) + " circuits in parallel (backend doesn't support async submission)");
    // wait_for needs a Python awaitable, so the native coroutine is wrapped first. One deadline
    // then covers both starting and gathering, however many circuits there are.
    nb::object running = rt::wrap_coroutine(run_all(self, circuits, nb::borrow(a[P::shots])),
                                            "CircuitBatchManager._execute_batch_parallel.<locals>.run_all");
    nb::object guarded = bounded(running, deadline);
    running.reset();
    nb::object results, timeout_error;
    try {
        results = co_await guarded;
    } catch (nb::python_error &e) {
        // Other failures, such as the first circuit that failed, leave here unchanged and without
        // the timeout message.
        if (!e.matches(PyExc_TimeoutError)) throw;
        timeout_error = nb::borrow(e.value());
    }
    if (timeout_error.is_valid()) {
        logger.error("Batch execution timeout after " + rt::repr_float(deadline) + "s for " + num(n) + " circuits");
        // Raises the very exception object that was caught, so its type and text reach the caller
        // as they were.
        rt::raise_object(timeout_error);
    }
    co_return rt::snapshot(results);
}

LUMORA_ARGS(SingleArgs, self, circuit, shots);
Coro execute_single_circuit(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object backend = getattr(self, N.backend);
    nb::object running =
        call_method(backend, N.execute_circuit, {a[SingleArgs::circuit].ptr(), a[SingleArgs::shots].ptr()});
    nb::object result;
    try {
        // The run has no deadline of its own here; the limit set around the whole batch covers it.
        result = co_await running;
    } catch (nb::python_error &e) {
        // Logged only for ordinary errors. When the batch stops its remaining runs by cancelling
        // them, they end without an error line each. The exception is passed on in both cases.
        if (e.matches(PyExc_Exception)) logger.error("Circuit execution failed: " + text_of(e));
        throw;
    }
    // Reached only on success, so failed and cancelled runs are not counted as completed.
    add_int(self, N.total_circuits_completed, 1);
    co_return result;
}

LUMORA_ARGS(WaitArgs, self, job_id, timeout);
Coro wait_for_job(Args a) {
    nb::object self = nb::borrow(a.self());
    // Polls a list of one, so a single job follows the same deadline, history and counting rules
    // as a batch. A failed job therefore raises instead of returning None.
    nb::list ids;
    ids.append(a[WaitArgs::job_id]);
    nb::object deadline = nb::float_(deadline_of(self, a[WaitArgs::timeout]));
    nb::object polling = call_method(self, N._poll_for_results, {ids.ptr(), deadline.ptr()});
    nb::object results = co_await polling;
    // Covers a replaced _poll_for_results that returns an empty list, where taking the first item
    // would raise.
    if (rt::length(results) == 0) co_return nb::none();
    co_return rt::steal_or_throw(PySequence_GetItem(results.ptr(), 0));
}

void drop_record(nb::handle self, nb::handle job_id) {
    // Looked up afresh, because the job may have completed while the backend was being asked to
    // cancel it. In that case the record is gone from the table and its completed status is left
    // alone.
    nb::object rec = active_record(self, job_id);
    if (!rec.is_valid()) return;
    // Set before the record is dropped, so code that still holds the record sees that the job was
    // cancelled.
    setattr(rec, N.status, N.cancelled.get());
    ml::discard(getattr(self, N._active_jobs), job_id);
}

Coro cancel_job(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object job_id = nb::borrow(a[JobArgs::job_id]);
    // An unknown or already settled id is not an error; the call simply returns.
    if (!active_record(self, job_id).is_valid()) co_return nb::none();
    nb::object backend = getattr(self, N.backend);
    // If the backend has no cancel operation of its own, the job is only dropped from this
    // manager's table.
    if (offers(backend, N.cancel_job)) {
        nb::object cancelling = call_method(backend, N.cancel_job, {job_id.ptr()});
        nb::object guarded = bounded(cancelling, rt::to_double(getattr(self, N.timeout)));
        cancelling.reset();
        bool unsupported = false;
        try {
            co_await guarded;
        } catch (nb::python_error &e) {
            // Only a refusal to support cancelling is tolerated. Another error, a timeout
            // included, leaves through here before drop_record, so the job remains active and can
            // be cancelled again.
            if (!e.matches(PyExc_NotImplementedError)) throw;
            unsupported = true;
        }
        if (unsupported)
            logger.warning("Backend cannot cancel job " + rt::str(job_id) + "; it goes on at the provider");
    }
    drop_record(self, job_id);
    co_return nb::none();
}

Coro cancel_all(Args a) {
    nb::object self = nb::borrow(a.self());
    // Copies the ids first, because cancel_job removes entries and a dict must not change size
    // while it is iterated.
    nb::object keys = rt::snapshot(getattr(self, N._active_jobs));
    std::vector<nb::object> ids = rt::seq_items(keys);
    for (auto &id : ids) {
        // Cancels one job at a time through the public method. An error from one ends the loop,
        // and the ids after it stay active.
        nb::object cancelling = call_method(self, N.cancel_job, {id.ptr()});
        co_await cancelling;
    }
    co_return nb::none();
}

} // namespace

LUMORA_MODULE(bargepool, m) {
    m.attr("__doc__") = "Runs a list of circuits on one backend, concurrently, with results in input order.";
    N.intern_all();
    nb::object iface = rt::import("lumora.backends.quantum_backend_interface");
    for (const char *name : {"ExecutionResult", "QuantumBackend", "QuantumCircuit"}) m.attr(name) = iface.attr(name);
    // offers() compares the backend's methods with this class's defaults, so it has to be the
    // interface's own class.
    S.backend_base_cls.set(iface.attr("QuantumBackend"));
    nb::object asyncio = rt::import("asyncio"), time_mod = rt::import("time");
    nb::object collections = rt::import("collections");
    m.attr("asyncio") = asyncio;
    m.attr("time") = time_mod;
    m.attr("logging") = rt::import("logging");
    m.attr("deque") = collections.attr("deque");
    m.attr("logger") = logger.logger();
    S.asyncio.set(asyncio);
    // Binds the clock to the time module that is also exposed here; the elapsed times and
    // deadlines above are read through it.
    S.clock.bind(time_mod);
    S.deque.set(collections.attr("deque"));

    {
        rt::ClassBuilder cb(m, "CircuitJob", {}, "Tracks a submitted circuit job");
        // The fields with defaults come last, as a dataclass requires. new_job fills the first
        // five by keyword.
        cb.field("job_id", "str")
            .field("circuit", "QuantumCircuit")
            .field("shots", "int")
            .field("status", "str")
            .field("submit_time", "float")
            .field("complete_time", "Optional[float]", nb::none())
            .field("result", "Optional[ExecutionResult]", nb::none())
            .field("error", "Optional[str]", nb::none());
        S.job_cls.set(cb.build_dataclass());
    }

    rt::ClassBuilder cb(m, "CircuitBatchManager", {},
                        "Manages parallel circuit execution with job tracking.\n\n"
                        "Runs a list of circuits through the backend's job operations when it has its own,\n"
                        "otherwise concurrently through execute_circuit; results come back in input order.\n\n"
                        "Args:\n"
                        "    backend: the backend that runs the circuits\n"
                        "    max_batch_size: stored only; no batch is split by it\n"
                        "    polling_interval: seconds between job status polls\n"
                        "    timeout: seconds a batch may take when execute_batch names none");
    // The public coroutines supply defaults, while the underscored ones require their arguments,
    // because their callers here have already settled the shots and the deadline.
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("backend"), Arg("max_batch_size", Kind::Int).def(100),
                                 Arg("polling_interval", Kind::FloatStrict).def(0.5),
                                 Arg("timeout", Kind::FloatStrict).def(120.0)}),
              init)
        .coroutine("execute_batch",
                   rt::sig<BatchArgs>({Arg("circuits", Kind::List), Arg("shots", Kind::Int).def(1000),
                                       Arg("wait_for_results", Kind::Bool).def(true),
                                       Arg("timeout", Kind::FloatStrict).none()}),
                   execute_batch, "Execute a batch of circuits; one result per circuit, in input order.")
        .coroutine("_execute_batch_async",
                   rt::sig<BatchArgs>({Arg("circuits", Kind::List), Arg("shots", Kind::Int),
                                       Arg("wait_for_results", Kind::Bool), Arg("timeout", Kind::FloatStrict)}),
                   execute_batch_async, "Submit every circuit as a job, then poll them together.")
        .coroutine("_execute_batch_parallel",
                   rt::sig<ParallelArgs>(
                       {Arg("circuits", Kind::List), Arg("shots", Kind::Int), Arg("timeout", Kind::FloatStrict)}),
                   execute_batch_parallel, "Run every circuit concurrently under one deadline.")
        .coroutine("_execute_single_circuit", rt::sig<SingleArgs>({Arg("circuit"), Arg("shots", Kind::Int)}),
                   execute_single_circuit, "Run one circuit on the backend.")
        .coroutine("_poll_for_results",
                   rt::sig<PollArgs>({Arg("job_ids", Kind::List), Arg("timeout", Kind::FloatStrict)}), poll_for_results,
                   "Poll jobs until each has a result or has failed.")
        .coroutine("wait_for_job",
                   rt::sig<WaitArgs>({Arg("job_id", Kind::Str), Arg("timeout", Kind::FloatStrict).none()}),
                   wait_for_job, "Wait for one job's result.")
        .method("get_job_status", rt::sig<JobArgs>({Arg("job_id", Kind::Str)}), get_job_status,
                "Status of a tracked job, or None.")
        .coroutine("cancel_job", rt::sig<JobArgs>({Arg("job_id", Kind::Str)}), cancel_job, "Cancel an active job.")
        .coroutine("cancel_all", {}, cancel_all, "Cancel every active job.")
        .method("get_stats", {}, get_stats, "Execution statistics.");
    cb.build();
}
