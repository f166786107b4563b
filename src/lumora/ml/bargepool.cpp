// Runs a list of circuits on one backend: through its job operations (submit,
// then poll all jobs together) when it has its own, else concurrently through
// execute_circuit. Results come back one per circuit, in input order.
#include <lumora/runtime/runtime.hpp>
#include <lumora/runtime/safety.hpp>

#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;
using rt::getattr;
using rt::setattr;

namespace {

struct State {
    rt::Immortal asyncio, time_mod, deque, job_cls, base_cls;
    rt::Immortal s_backend, s_max_batch, s_interval, s_timeout, s_active, s_completed, s_submitted, s_done,
        s_sub_ms, s_exec_ms, s_time, s_status, s_result, s_complete_time, s_job_id, s_func;
    rt::Immortal st_completed, st_failed, st_submitted, st_cancelled;
    rt::Immortal n_submit, n_check, n_fetch, n_execute, n_cancel, n_run_jobs, n_run_direct, n_single, n_poll,
        n_cancel_job, n_wait_for, n_gather, n_sleep, n_ensure_future, n_append;
};
State S;
rt::Logger logger("lumora.ml.bargepool");

double now() {
    nb::object fn = getattr(S.time_mod.get(), S.s_time);
    return rt::to_double(rt::steal_or_throw(PyObject_CallNoArgs(fn.ptr())));
}

std::string num(long long n) { return std::to_string(n); }

void add_to(nb::handle self, const rt::Immortal &name, nb::handle amount) {
    nb::object v = getattr(self, name);
    setattr(self, name, rt::steal_or_throw(PyNumber_Add(v.ptr(), amount.ptr())));
}
void add_int(nb::handle self, const rt::Immortal &name, long long n) { add_to(self, name, nb::int_(n)); }
void add_float(nb::handle self, const rt::Immortal &name, double x) { add_to(self, name, nb::float_(x)); }

// A job operation counts only when the backend's class supplies its own: the
// interface's base class defines each as a default that raises.
bool offers(nb::handle backend, const rt::Immortal &name) {
    nb::object attr = rt::optional_attr(backend, PyUnicode_AsUTF8(name.ptr()));
    if (!attr.is_valid()) return false;
    if (!S.base_cls) return true;
    PyObject *base_fn = PyDict_GetItemWithError(((PyTypeObject *) S.base_cls.ptr())->tp_dict, name.ptr());
    if (!base_fn) {
        if (PyErr_Occurred()) throw nb::python_error();
        return true;
    }
    nb::object keep = nb::borrow(base_fn);
    nb::object fn = rt::optional_attr(attr, "__func__");
    return !(fn.is_valid() && fn.ptr() == keep.ptr());
}

nb::object call1(nb::handle o, const rt::Immortal &name, nb::handle a) { return rt::call1(getattr(o, name), a); }
nb::object call2(nb::handle o, const rt::Immortal &name, nb::handle a, nb::handle b) {
    nb::object fn = getattr(o, name);
    PyObject *args[] = {a.ptr(), b.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(fn.ptr(), args, 2, nullptr));
}
nb::object call_args(nb::handle o, const rt::Immortal &name, const std::vector<nb::object> &args) {
    nb::object fn = getattr(o, name);
    std::vector<PyObject *> v;
    for (auto &a : args) v.push_back(a.ptr());
    return rt::steal_or_throw(PyObject_Vectorcall(fn.ptr(), v.data(), v.size(), nullptr));
}

// asyncio.wait_for(awaitable, timeout=seconds)
nb::object bounded(nb::handle awaitable, double seconds) {
    nb::object fn = getattr(S.asyncio.get(), S.n_wait_for);
    nb::object t = nb::float_(seconds);
    PyObject *args[] = {awaitable.ptr(), t.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(fn.ptr(), args, 2, nullptr));
}
nb::object sleep_for(double seconds) {
    nb::object t = nb::float_(seconds);
    return call1(S.asyncio.get(), S.n_sleep, t);
}

bool is_exception(nb::python_error &e) { return e.matches(PyExc_Exception); }
std::string text_of(nb::python_error &e) { return rt::str(e.value()); }

// The deadline of a call: its own when truthy, else the manager's.
double deadline_of(nb::handle self, nb::handle timeout) {
    if (!timeout.is_none() && rt::truthy(timeout)) return rt::to_double(timeout);
    return rt::to_double(getattr(self, S.s_timeout));
}

nb::object active_record(nb::handle self, nb::handle job_id) {
    nb::object table = getattr(self, S.s_active);
    PyObject *v = PyObject_GetItem(table.ptr(), job_id.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

[[noreturn]] void raise_timeout(double elapsed, size_t pending, size_t total) {
    logger.error("Polling timeout after " + rt::fixed(elapsed, 2) + "s, " + num((long long) pending) + "/" +
                 num((long long) total) + " jobs still pending");
    rt::raise(PyExc_TimeoutError, "Batch execution timeout: " + num((long long) pending) + " jobs incomplete");
}

// ------------------------------------------------------------------ construction, stats

nb::object init(Args &a) {
    nb::handle self = a.self();
    setattr(self, S.s_backend, a[1]);
    setattr(self, S.s_max_batch, a[2]);
    setattr(self, S.s_interval, a[3]);
    setattr(self, S.s_timeout, a[4]);
    setattr(self, S.s_active, nb::dict());
    nb::object maxlen = nb::int_(1000);
    PyObject *args[] = {maxlen.ptr()};
    static PyObject *kw = rt::kwnames({"maxlen"});
    setattr(self, S.s_completed, rt::steal_or_throw(PyObject_Vectorcall(S.deque.ptr(), args, 0, kw)));
    nb::object zero = nb::int_(0), fzero = nb::float_(0.0);
    setattr(self, S.s_submitted, zero);
    setattr(self, S.s_done, zero);
    setattr(self, S.s_sub_ms, fzero);
    setattr(self, S.s_exec_ms, fzero);
    return nb::none();
}

nb::object average(nb::handle total, nb::handle count) {
    int pos = PyObject_RichCompareBool(count.ptr(), nb::int_(0).ptr(), Py_GT);
    rt::check(pos >= 0);
    if (!pos) return nb::int_(0);
    return rt::steal_or_throw(PyNumber_TrueDivide(total.ptr(), count.ptr()));
}

nb::object get_stats(Args &a) {
    nb::handle self = a.self();
    nb::object sub = getattr(self, S.s_submitted), done = getattr(self, S.s_done);
    nb::object sub_ms = getattr(self, S.s_sub_ms), exec_ms = getattr(self, S.s_exec_ms);
    nb::object avg_sub = average(sub_ms, sub), avg_exec = average(exec_ms, done);
    nb::dict d;
    d["circuits_submitted"] = sub;
    d["circuits_completed"] = done;
    d["active_jobs"] = nb::int_(rt::length(getattr(self, S.s_active)));
    d["total_submission_time_ms"] = sub_ms;
    d["total_execution_time_ms"] = exec_ms;
    d["avg_submission_ms"] = avg_sub;
    d["avg_execution_ms"] = avg_exec;
    d["avg_total_ms"] = rt::steal_or_throw(PyNumber_Add(avg_sub.ptr(), avg_exec.ptr()));
    return d;
}

nb::object get_job_status(Args &a) {
    nb::handle self = a.self();
    nb::object rec = active_record(self, a[1]);
    if (rec.is_valid()) return getattr(rec, S.s_status);
    std::vector<nb::object> history = rt::seq_items(getattr(self, S.s_completed));
    for (auto &r : history)
        if (rt::equal(getattr(r, S.s_job_id), a[1])) return getattr(r, S.s_status);
    return nb::none();
}

// ------------------------------------------------------------------ coroutines

nb::object start_run(nb::handle self, nb::handle backend, nb::handle circuits, nb::handle shots, nb::handle wait,
                      nb::handle deadline) {
    std::vector<nb::object> args;
    args.push_back(nb::borrow(circuits));
    args.push_back(nb::borrow(shots));
    if (offers(backend, S.n_submit)) {
        args.push_back(nb::borrow(wait));
        args.push_back(nb::borrow(deadline));
        return call_args(self, S.n_run_jobs, args);
    }
    args.push_back(nb::borrow(deadline));
    return call_args(self, S.n_run_direct, args);
}

Coro execute_batch(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object circuits = rt::steal_or_throw(PySequence_List(a[1].ptr()));
    Py_ssize_t n = PyList_GET_SIZE(circuits.ptr());
    if (n == 0) co_return nb::list();
    double start = now();
    nb::object deadline = nb::float_(deadline_of(self, a[4]));
    nb::object backend = getattr(self, S.s_backend);
    nb::object shots = nb::borrow(a[2]), wait = nb::borrow(a[3]);
    nb::object run = start_run(self, backend, circuits, shots, wait, deadline);
    nb::object results = co_await run;
    double ms = (now() - start) * 1000.0;
    logger.info("Batch execution complete: " + num(n) + " circuits in " + rt::fixed(ms, 2) + "ms (" +
                rt::fixed(ms / (double) n, 2) + "ms per circuit)");
    co_return results;
}

nb::object new_job(nb::handle job_id, nb::handle circuit, nb::handle shots, double t) {
    nb::dict kw;
    kw["job_id"] = job_id;
    kw["circuit"] = circuit;
    kw["shots"] = shots;
    kw["status"] = S.st_submitted.get();
    kw["submit_time"] = nb::float_(t);
    nb::object empty = nb::steal(PyTuple_New(0));
    return rt::steal_or_throw(PyObject_Call(S.job_cls.ptr(), empty.ptr(), kw.ptr()));
}

Coro execute_batch_async(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object circuits = rt::steal_or_throw(PySequence_List(a[1].ptr()));
    nb::object shots = nb::borrow(a[2]);
    bool wait = a.to_bool(3);
    double deadline = a.to_double(4);
    Py_ssize_t n = PyList_GET_SIZE(circuits.ptr());
    double start = now();
    nb::list ids;
    logger.debug("Submitting " + num(n) + " circuits asynchronously...");
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object circuit = nb::borrow(PyList_GET_ITEM(circuits.ptr(), i));
        nb::object backend = getattr(self, S.s_backend);
        nb::object submitting = call2(backend, S.n_submit, circuit, shots);
        nb::object guarded = bounded(submitting, deadline);
        submitting.reset();
        double t0 = now();
        nb::object job_id;
        bool timed_out = false;
        try {
            job_id = co_await guarded;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TimeoutError) || now() - t0 < deadline) throw;
            timed_out = true;
        }
        if (timed_out) {
            logger.error("Job submission timeout after " + rt::fixed(deadline, 2) + "s, " + num(n - i) + "/" + num(n) +
                         " circuits not submitted");
            rt::raise(PyExc_TimeoutError, "Batch execution timeout: " + num(n - i) + " jobs incomplete");
        }
        ids.append(job_id);
        nb::object rec = new_job(job_id, circuit, shots, now());
        nb::object table = getattr(self, S.s_active);
        rt::check(PyObject_SetItem(table.ptr(), job_id.ptr(), rec.ptr()) == 0);
    }
    double ms = (now() - start) * 1000.0;
    add_float(self, S.s_sub_ms, ms);
    add_int(self, S.s_submitted, n);
    logger.debug("Submitted " + num(n) + " circuits in " + rt::fixed(ms, 2) + "ms (" + rt::fixed(ms / (double) n, 2) +
                 "ms per circuit)");
    if (!wait) co_return ids;
    nb::object polling = call2(self, S.n_poll, ids, nb::float_(deadline));
    nb::object results = co_await polling;
    co_return results;
}

// Settles one job whose status is "completed": history, counters, table.
void record_completion(nb::handle self, nb::handle job_id, nb::handle result) {
    nb::object rec = active_record(self, job_id);
    if (rec.is_valid()) {
        setattr(rec, S.s_status, S.st_completed.get());
        setattr(rec, S.s_complete_time, nb::float_(now()));
        setattr(rec, S.s_result, result);
        nb::object history = getattr(self, S.s_completed);
        nb::object appended = call1(history, S.n_append, rec);
        nb::object table = getattr(self, S.s_active);
        if (PyObject_DelItem(table.ptr(), job_id.ptr()) != 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
    }
    add_int(self, S.s_done, 1);
}

void mark_failed(nb::handle self, nb::handle job_id) {
    logger.error("Job " + rt::str(job_id) + " failed");
    nb::object rec = active_record(self, job_id);
    if (rec.is_valid()) setattr(rec, S.s_status, S.st_failed.get());
}

Coro poll_for_results(Args a) {
    nb::object self = nb::borrow(a.self());
    std::vector<nb::object> ids = rt::seq_items(a[1]);
    double timeout = a.to_double(2);
    size_t total = ids.size();
    double start = now();
    nb::dict results;
    std::vector<bool> pending(total, true);
    size_t n_pending = total;
    logger.debug("Polling for " + num((long long) total) + " job results...");
    while (n_pending) {
        double elapsed = now() - start;
        if (elapsed > timeout) raise_timeout(elapsed, n_pending, total);
        for (size_t i = 0; i < total; ++i) {
            if (!pending[i]) continue;
            nb::object job_id = ids[i];
            nb::object backend = getattr(self, S.s_backend);
            nb::object status = nb::borrow(S.st_completed.get());
            std::string err;
            bool settled_failed = false, hung = false;
            // A status check that fails leaves the job pending; a failed fetch settles it as failed.
            if (offers(backend, S.n_check)) {
                double bound = std::max(timeout - (now() - start), 0.0) + rt::to_double(getattr(self, S.s_interval));
                nb::object asking = call1(backend, S.n_check, job_id);
                nb::object guarded = bounded(asking, bound);
                asking.reset();
                double t0 = now();
                try {
                    status = co_await guarded;
                } catch (nb::python_error &e) {
                    if (!is_exception(e)) throw;
                    if (e.matches(PyExc_TimeoutError) && now() - t0 >= bound) hung = true;
                    err = text_of(e);
                    status = nb::none();
                }
            }
            if (hung) raise_timeout(now() - start, n_pending, total);
            if (!err.empty() || status.is_none()) {
                if (!err.empty()) logger.warning("Error checking job " + rt::str(job_id) + ": " + err);
                continue;
            }
            bool completed = false, failed = false;
            try {
                completed = rt::equal(status, S.st_completed.get());
                failed = !completed && rt::equal(status, S.st_failed.get());
            } catch (nb::python_error &e) {
                if (!is_exception(e)) throw;
                logger.warning("Error checking job " + rt::str(job_id) + ": " + text_of(e));
                continue;
            }
            if (completed) {
                double bound = std::max(timeout - (now() - start), 0.0) + rt::to_double(getattr(self, S.s_interval));
                nb::object fetching = call1(backend, S.n_fetch, job_id);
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
                int has = PyDict_Contains(results.ptr(), job_id.ptr());
                rt::check(has >= 0);
                if (!has) rt::check(PyDict_SetItem(results.ptr(), job_id.ptr(), Py_None) == 0);
                pending[i] = false;
                --n_pending;
            }
        }
        if (n_pending) {
            nb::object sleeping = sleep_for(rt::to_double(getattr(self, S.s_interval)));
            co_await sleeping;
            if (n_pending < total)
                logger.debug("Polling progress: " + num((long long) (total - n_pending)) + "/" +
                             num((long long) total) + " complete");
        }
    }
    double ms = (now() - start) * 1000.0;
    add_float(self, S.s_exec_ms, ms);
    logger.debug("Polling complete: " + num((long long) total) + " results in " + rt::fixed(ms, 2) + "ms");
    nb::list ordered;
    long long failed = 0;
    for (auto &id : ids) {
        PyObject *r = PyDict_GetItemWithError(results.ptr(), id.ptr());
        if (!r && PyErr_Occurred()) throw nb::python_error();
        nb::object v = r ? nb::borrow(r) : nb::none();
        if (v.is_none()) ++failed;
        ordered.append(v);
    }
    if (failed) {
        logger.error(num(failed) + "/" + num((long long) total) + " jobs failed");
        rt::raise_runtime_error(num(failed) + " out of " + num((long long) total) + " jobs failed during execution");
    }
    co_return ordered;
}

// Cancels the tasks still running, so a failed batch leaves nothing behind.
void cancel_all_tasks(const std::vector<nb::object> &tasks) {
    for (auto &t : tasks) {
        PyObject *r = PyObject_CallMethod(t.ptr(), "cancel", nullptr);
        if (r) Py_DECREF(r);
        else PyErr_Clear();
    }
}

// A gather whose children are cancelled (the batch timed out or was itself
// cancelled) ends holding a CancelledError nobody awaits; asyncio would report
// it as never retrieved, so it is read once the gather settles.
void retrieve_when_done(nb::handle gathered) {
    static PyObject *retrieve = nb::cpp_function([](nb::handle fut) {
        PyObject *cancelled = PyObject_CallMethod(fut.ptr(), "cancelled", nullptr);
        bool skip = cancelled && PyObject_IsTrue(cancelled) == 1;
        Py_XDECREF(cancelled);
        PyObject *r = skip || !cancelled ? nullptr : PyObject_CallMethod(fut.ptr(), "exception", nullptr);
        Py_XDECREF(r);
        PyErr_Clear();
    }).release().ptr(); // kept for the process lifetime
    PyObject *r = PyObject_CallMethod(gathered.ptr(), "add_done_callback", "O", retrieve);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

nb::object gather(const std::vector<nb::object> &tasks) {
    nb::object fn = getattr(S.asyncio.get(), S.n_gather);
    std::vector<PyObject *> v;
    for (auto &t : tasks) v.push_back(t.ptr());
    return rt::steal_or_throw(PyObject_Vectorcall(fn.ptr(), v.data(), v.size(), nullptr));
}

std::vector<nb::object> start_tasks(nb::handle self, nb::handle circuits, nb::handle shots) {
    std::vector<nb::object> tasks;
    std::vector<nb::object> items = rt::seq_items(circuits);
    try {
        for (auto &c : items) {
            nb::object coro = call2(self, S.n_single, c, shots);
            tasks.push_back(call1(S.asyncio.get(), S.n_ensure_future, coro));
        }
    } catch (...) {
        cancel_all_tasks(tasks);
        throw;
    }
    return tasks;
}

Coro execute_batch_parallel(Args a) {
    nb::object self = nb::borrow(a.self());
    Py_ssize_t n = rt::length(a[1]);
    double deadline = a.to_double(3);
    logger.debug("Executing " + num(n) + " circuits in parallel (backend doesn't support async submission)");
    std::vector<nb::object> tasks = start_tasks(self, a[1], a[2]);
    nb::object all = gather(tasks);
    nb::object guarded = bounded(all, deadline);
    nb::object results, timeout_error;
    try {
        results = co_await guarded;
    } catch (nb::python_error &e) {
        // The first failure ends the batch: its siblings are stopped, not left running.
        cancel_all_tasks(tasks);
        retrieve_when_done(all);
        if (!e.matches(PyExc_TimeoutError)) throw;
        timeout_error = nb::borrow(e.value());
    }
    if (timeout_error.is_valid()) {
        logger.error("Batch execution timeout after " + rt::repr_float(deadline) + "s for " + num(n) + " circuits");
        rt::raise_object(timeout_error);
    }
    co_return rt::steal_or_throw(PySequence_List(results.ptr()));
}

Coro execute_single_circuit(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object backend = getattr(self, S.s_backend);
    nb::object running = call2(backend, S.n_execute, a[1], a[2]);
    nb::object result;
    try {
        result = co_await running;
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_Exception)) logger.error("Circuit execution failed: " + text_of(e));
        throw;
    }
    add_int(self, S.s_done, 1);
    co_return result;
}

Coro wait_for_job(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::list ids;
    ids.append(a[1]);
    nb::object deadline = nb::float_(deadline_of(self, a[2]));
    nb::object polling = call2(self, S.n_poll, ids, deadline);
    nb::object results = co_await polling;
    if (rt::length(results) == 0) co_return nb::none();
    co_return rt::steal_or_throw(PySequence_GetItem(results.ptr(), 0));
}

void drop_record(nb::handle self, nb::handle job_id) {
    nb::object rec = active_record(self, job_id);
    if (!rec.is_valid()) return;
    setattr(rec, S.s_status, S.st_cancelled.get());
    nb::object table = getattr(self, S.s_active);
    if (PyObject_DelItem(table.ptr(), job_id.ptr()) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
    }
}

Coro cancel_job(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object job_id = nb::borrow(a[1]);
    if (!active_record(self, job_id).is_valid()) co_return nb::none();
    nb::object backend = getattr(self, S.s_backend);
    if (offers(backend, S.n_cancel)) {
        nb::object cancelling = call1(backend, S.n_cancel, job_id);
        nb::object guarded = bounded(cancelling, rt::to_double(getattr(self, S.s_timeout)));
        cancelling.reset();
        bool unsupported = false;
        try {
            co_await guarded;
        } catch (nb::python_error &e) {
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
    nb::object keys = rt::steal_or_throw(PySequence_List(getattr(self, S.s_active).ptr()));
    std::vector<nb::object> ids = rt::seq_items(keys);
    for (auto &id : ids) {
        nb::object cancelling = call1(self, S.n_cancel_job, id);
        co_await cancelling;
    }
    co_return nb::none();
}

} // namespace

LUMORA_MODULE(bargepool, m) {
    std::pair<rt::Immortal *, const char *> names[] = {
        {&S.s_backend, "backend"}, {&S.s_max_batch, "max_batch_size"}, {&S.s_interval, "polling_interval"},
        {&S.s_timeout, "timeout"}, {&S.s_active, "_active_jobs"}, {&S.s_completed, "_completed_jobs"},
        {&S.s_submitted, "total_circuits_submitted"}, {&S.s_done, "total_circuits_completed"},
        {&S.s_sub_ms, "total_submission_time_ms"}, {&S.s_exec_ms, "total_execution_time_ms"}, {&S.s_time, "time"},
        {&S.s_status, "status"}, {&S.s_result, "result"}, {&S.s_complete_time, "complete_time"},
        {&S.s_job_id, "job_id"}, {&S.s_func, "__func__"}, {&S.st_completed, "completed"}, {&S.st_failed, "failed"},
        {&S.st_submitted, "submitted"}, {&S.st_cancelled, "cancelled"}, {&S.n_submit, "submit_job_async"},
        {&S.n_check, "check_job_status"}, {&S.n_fetch, "get_job_result"}, {&S.n_execute, "execute_circuit"},
        {&S.n_cancel, "cancel_job"}, {&S.n_run_jobs, "_execute_batch_async"},
        {&S.n_run_direct, "_execute_batch_parallel"}, {&S.n_single, "_execute_single_circuit"},
        {&S.n_poll, "_poll_for_results"}, {&S.n_cancel_job, "cancel_job"}, {&S.n_wait_for, "wait_for"},
        {&S.n_gather, "gather"}, {&S.n_sleep, "sleep"}, {&S.n_ensure_future, "ensure_future"}, {&S.n_append, "append"}};
    for (auto &[slot, name] : names) rt::intern(*slot, name);

    nb::object iface = rt::import("lumora.backends.quantum_backend_interface");
    for (const char *name : {"ExecutionResult", "QuantumBackend", "QuantumCircuit"}) m.attr(name) = iface.attr(name);
    S.base_cls.set(iface.attr("QuantumBackend"));
    nb::object asyncio = rt::import("asyncio"), time_mod = rt::import("time");
    nb::object collections = rt::import("collections");
    m.attr("asyncio") = asyncio;
    m.attr("time") = time_mod;
    m.attr("logging") = rt::import("logging");
    m.attr("deque") = collections.attr("deque");
    m.attr("logger") = logger.logger();
    S.asyncio.set(asyncio);
    S.time_mod.set(time_mod);
    S.deque.set(collections.attr("deque"));

    {
        rt::ClassBuilder cb(m, "CircuitJob", {}, "Tracks a submitted circuit job");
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
                        "otherwise concurrently through execute_circuit; results come back in input order.");
    cb.method("__init__",
              {Arg("backend"), Arg("max_batch_size", Kind::Int).def(100), Arg("polling_interval", Kind::FloatStrict).def(0.5),
               Arg("timeout", Kind::FloatStrict).def(120.0)},
              init)
        .coroutine("execute_batch",
                   {Arg("circuits", Kind::List), Arg("shots", Kind::Int).def(1000),
                    Arg("wait_for_results", Kind::Bool).def(true), Arg("timeout", Kind::FloatStrict).none()},
                   execute_batch, "Execute a batch of circuits; one result per circuit, in input order.")
        .coroutine("_execute_batch_async",
                   {Arg("circuits", Kind::List), Arg("shots", Kind::Int), Arg("wait_for_results", Kind::Bool),
                    Arg("timeout", Kind::FloatStrict)},
                   execute_batch_async, "Submit every circuit as a job, then poll them together.")
        .coroutine("_execute_batch_parallel",
                   {Arg("circuits", Kind::List), Arg("shots", Kind::Int), Arg("timeout", Kind::FloatStrict)},
                   execute_batch_parallel, "Run every circuit concurrently under one deadline.")
        .coroutine("_execute_single_circuit", {Arg("circuit"), Arg("shots", Kind::Int)}, execute_single_circuit,
                   "Run one circuit on the backend.")
        .coroutine("_poll_for_results", {Arg("job_ids", Kind::List), Arg("timeout", Kind::FloatStrict)},
                   poll_for_results, "Poll jobs until each has a result or has failed.")
        .coroutine("wait_for_job", {Arg("job_id", Kind::Str), Arg("timeout", Kind::FloatStrict).none()}, wait_for_job,
                   "Wait for one job's result.")
        .method("get_job_status", {Arg("job_id", Kind::Str)}, get_job_status, "Status of a tracked job, or None.")
        .coroutine("cancel_job", {Arg("job_id", Kind::Str)}, cancel_job, "Cancel an active job.")
        .coroutine("cancel_all", {}, cancel_all, "Cancel every active job.")
        .method("get_stats", {}, get_stats, "Execution statistics.");
    cb.build();
}
