/*
 * Runs C++ coroutines as Python coroutine objects that asyncio can drive, and builds task helpers
 * on top. wrap_coroutine puts a Coro's frame in a CoroObject; step, behind send, throw and
 * iteration, resumes the frame and drives the awaitable that the body has left in its promise.
 * Data passes through promise fields: awaiting out of the body, resume_value or resume_error back
 * in, result or error at the end. The helpers start and cancel asyncio tasks in slices, with a
 * turn of the event loop between them, and a gather that fails stops its tasks.
 */
#include <lumora/runtime/coro.hpp>
#include <lumora/runtime/pyops.hpp>
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/interop.hpp>
#include <lumora/runtime/classes.hpp>

#include <algorithm>
#include <cstddef>
#include <structmember.h>

namespace lumora::rt {

namespace {

struct CoroObject {
    // Owned by this object, and null once the body has ended or been closed, so it is tested
    // before use.
    PyObject_HEAD Coro::handle_type h;
    PyObject *qualname;
    // True while step drives the frame; a nested send, throw or close is then refused, since a
    // frame that is executing must not be resumed or destroyed.
    bool running;
    bool started;
    bool finished;
    PyObject *weakrefs;
};

PyTypeObject *coro_type = nullptr;

// Takes the value out of a StopIteration in flight (None if it carries none).
nb::object fetch_stop_value() {
    nb::object exc = PendingError().take();
    if (!exc.is_valid()) return nb::none();
    PyObject *v = PyObject_GetAttrString(exc.ptr(), "value");
    if (!v) {
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(v);
}

void finish(CoroObject *self) {
    // Set before the frame is destroyed: destructors in it can run Python code, and a call back
    // into this object must find it ended.
    self->finished = true;
    if (self->h) {
        self->h.destroy();
        self->h = {};
    }
}

// Resumes the C++ body until it suspends on a Python awaitable or ends.
// Returns true when it suspended (a new awaitable is waiting to be driven).
PySendResult complete(CoroObject *self, PyObject **out) {
    CoroPromise &p = self->h.promise();
    if (p.error) {
        // The promise lives in the frame, so the error is copied, or the result moved out, before
        // finish destroys it.
        std::exception_ptr e = p.error;
        finish(self);
        set_python_error(e);
        *out = nullptr;
        return PYGEN_ERROR;
    }
    nb::object r = p.result.is_valid() ? std::move(p.result) : nb::none();
    finish(self);
    *out = r.release().ptr();
    return PYGEN_RETURN;
}

// The one driver of send() and throw(): `value` is sent, or `exc` is thrown in.
PySendResult step(CoroObject *self, PyObject *value, PyObject *exc, PyObject **out) {
    *out = nullptr;
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (self->finished || !self->h) {
        if (exc) {
            PyErr_SetObject((PyObject *) Py_TYPE(exc), exc);
            return PYGEN_ERROR;
        }
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (!self->started) {
        if (exc) { // thrown into a coroutine that never ran: it ends with the exception
            finish(self);
            PyErr_SetObject((PyObject *) Py_TYPE(exc), exc);
            return PYGEN_ERROR;
        }
        // There is no co_await yet to receive a value, so the first send must carry None.
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
    }
    self->running = true;
    CoroPromise &p = self->h.promise();
    nb::object send_value = nb::borrow(value);
    nb::object throw_exc = nb::borrow(exc);
    PySendResult status;
    // For a body that awaits A and then returns 5: the first send runs it up to the co_await, then
    // sends None to A. If A yields f, f goes to the caller and the body stays suspended. The next
    // send goes to A alone; when A returns 3, the body resumes with 3, ends, and complete reports
    // 5.
    for (;;) {
        if (!self->started) {
            self->started = true;
            self->h.resume();
        } else if (p.awaiting.is_valid()) {
            nb::object it = p.awaiting;
            PyObject *res = nullptr;
            PySendResult st;
            if (throw_exc.is_valid()) {
                // An awaitable without throw() cannot take the exception, so it is raised at the
                // co_await in the body instead.
                nb::object th = nb::steal(PyObject_GetAttrString(it.ptr(), "throw"));
                if (!th.is_valid()) {
                    PyErr_Clear();
                    PyErr_SetObject((PyObject *) Py_TYPE(throw_exc.ptr()), throw_exc.ptr());
                    st = PYGEN_ERROR;
                } else {
                    res = PyObject_CallOneArg(th.ptr(), throw_exc.ptr());
                    if (res) {
                        st = PYGEN_NEXT;
                    } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                        // StopIteration from throw() means the awaitable dealt with the exception
                        // and finished; its value becomes the result of the co_await.
                        res = fetch_stop_value().release().ptr();
                        st = PYGEN_RETURN;
                    } else {
                        st = PYGEN_ERROR;
                    }
                }
                throw_exc = nb::object();
            } else {
                st = PyIter_Send(it.ptr(), send_value.ptr(), &res);
            }
            if (st == PYGEN_NEXT) {
                *out = res;
                status = PYGEN_NEXT;
                break;
            }
            // Cleared before the body resumes, because the resumed body may reach another co_await
            // and store a new iterator here.
            p.awaiting = nb::object();
            if (st == PYGEN_RETURN) {
                p.resume_value = nb::steal(res);
            } else {
                // The python_error object takes the pending error with it, so the body resumes
                // with none set, and await_resume rethrows it where the body can catch it.
                p.resume_error = std::make_exception_ptr(nb::python_error());
            }
            self->h.resume();
        } else if (throw_exc.is_valid()) {
            // Suspended without an awaitable cannot happen; treat as thrown into the body.
            PyErr_SetObject((PyObject *) Py_TYPE(throw_exc.ptr()), throw_exc.ptr());
            p.resume_error = std::make_exception_ptr(nb::python_error());
            throw_exc = nb::object();
            self->h.resume();
        }
        if (self->h.done()) {
            status = complete(self, out);
            break;
        }
        // Suspended on a fresh awaitable: drive it from the start.
        send_value = nb::none();
    }
    self->running = false;
    return status;
}

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **presult) {
    return step((CoroObject *) self, arg, nullptr, presult);
}

PyObject *set_stop_iteration(PyObject *value) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    // The instance is built here because PyErr_SetObject would unpack a tuple into constructor
    // arguments: a result of (1, 2) would arrive as 1. This function owns value and releases it on
    // both paths.
    PyObject *e = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (e) {
        PyErr_SetObject(PyExc_StopIteration, e);
        Py_DECREF(e);
    }
    return nullptr;
}

PyObject *result_of(PySendResult st, PyObject *res) {
    if (st == PYGEN_NEXT) return res;
    if (st == PYGEN_RETURN) return set_stop_iteration(res);
    return nullptr;
}

PyObject *coro_send(PyObject *self, PyObject *arg) {
    PyObject *res;
    PySendResult st = step((CoroObject *) self, arg, nullptr, &res);
    return result_of(st, res);
}

PyObject *coro_iternext(PyObject *self) {
    PyObject *res;
    PySendResult st = step((CoroObject *) self, Py_None, nullptr, &res);
    if (st == PYGEN_RETURN) return set_stop_iteration(res);
    return st == PYGEN_NEXT ? res : nullptr;
}

// Accepts the older type, value, traceback form as well as a single instance. A class with a
// matching instance as value uses that instance; otherwise the class is called, with the value
// unless it is None.
PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
        return nullptr;
    }
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : Py_None;
    nb::object exc;
    if (PyExceptionInstance_Check(typ)) {
        exc = nb::borrow(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (val != Py_None && PyObject_IsInstance(val, typ) == 1) {
            exc = nb::borrow(val);
        } else {
            PyObject *e = val == Py_None ? PyObject_CallNoArgs(typ) : PyObject_CallOneArg(typ, val);
            if (!e) return nullptr;
            exc = nb::steal(e);
        }
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
        return nullptr;
    }
    if (nargs > 2 && args[2] != Py_None) PyException_SetTraceback(exc.ptr(), args[2]);
    PyObject *res;
    PySendResult st = step((CoroObject *) self, Py_None, exc.ptr(), &res);
    return result_of(st, res);
}

// Closes the pending awaitable, then destroys the frame. The body sees no exception, unlike a
// Python coroutine, which gets GeneratorExit; only the destructors of its locals run. An error
// from the awaitable's close is reported as unraisable, and a second close does nothing.
PyObject *coro_close(PyObject *self, PyObject *) {
    auto *c = (CoroObject *) self;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (c->h && !c->finished) {
        nb::object it = c->h.promise().awaiting;
        c->h.promise().awaiting = nb::object();
        if (it.is_valid()) {
            PyObject *cl = PyObject_GetAttrString(it.ptr(), "close");
            if (cl) {
                PyObject *r = PyObject_CallNoArgs(cl);
                Py_DECREF(cl);
                if (!r) PyErr_WriteUnraisable(it.ptr());
                Py_XDECREF(r);
            } else {
                PyErr_Clear();
            }
        }
        finish(c);
    }
    Py_RETURN_NONE;
}

PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

// The references the frame's promise holds are visible to the collector, so an
// abandoned pending task (task -> coroutine -> awaited future -> task) is freed.
// References in the frame's own locals are not: awaitables handed to co_await
// as temporaries are moved into the promise (await_transform(nb::object&&)).
int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *c = (CoroObject *) self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->qualname);
    if (c->h) {
        CoroPromise &p = c->h.promise();
        Py_VISIT(p.awaiting.ptr());
        Py_VISIT(p.result.ptr());
        Py_VISIT(p.resume_value.ptr());
    }
    return 0;
}

int coro_clear(PyObject *self) {
    auto *c = (CoroObject *) self;
    if (c->h && !c->running) {
        // Keeps the awaitable alive until the handle is null and finished is set, so code run by
        // its release finds the coroutine already ended. A running frame is left alone, as it
        // cannot be destroyed while it executes.
        nb::object keep = std::move(c->h.promise().awaiting);
        c->h.destroy();
        c->h = {};
        c->finished = true;
    }
    return 0;
}

// As the interpreter's coroutines: warn when one is dropped without ever being
// awaited, and close the awaitable of one dropped mid-way.
void coro_finalize(PyObject *self) {
    auto *c = (CoroObject *) self;
    if (!c->h || c->finished || c->running) return;
    // Objects can die while an error is in flight, so that error is set aside before the warning
    // or close runs Python code.
    PendingError pending;
    if (!c->started) {
        // The warning comes back as an error when the filters turn it into one; a finalizer cannot
        // raise, so it is only reported.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0)
            PyErr_WriteUnraisable(self);
        finish(c);
    } else {
        PyObject *r = PyObject_CallMethod(self, "close", nullptr);
        if (!r) PyErr_WriteUnraisable(self);
        Py_XDECREF(r);
    }
}

void coro_dealloc(PyObject *self) {
    auto *c = (CoroObject *) self;
    // Runs first, while the object is still whole, because the finalizer may call close or hand
    // out a new reference that keeps the object alive.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return; // resurrected
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    if (c->h) {
        c->h.destroy();
        c->h = {};
    }
    Py_CLEAR(c->qualname);
    // The type is read before the memory is freed; an instance of a heap type holds a reference to
    // its type, given back last.
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *coro_repr(PyObject *self) {
    auto *c = (CoroObject *) self;
    return PyUnicode_FromFormat("<coroutine object %U at %p>", c->qualname, self);
}

PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(((CoroObject *) self)->qualname); }
PyObject *get_name(PyObject *self, void *) {
    PyObject *q = ((CoroObject *) self)->qualname;
    Py_ssize_t n = PyUnicode_GET_LENGTH(q);
    // The name is the part after the last dot: 'Gate.run' has its dot at 4, so the name starts at
    // 5. With no dot the search returns -1 and the whole text is used; -2 means an error.
    Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, n, -1);
    if (dot == -2) return nullptr;
    return PyUnicode_Substring(q, dot + 1, n);
}
PyObject *get_running(PyObject *self, void *) { return PyBool_FromLong(((CoroObject *) self)->running); }
PyObject *get_await(PyObject *self, void *) {
    auto *c = (CoroObject *) self;
    if (c->h && !c->finished && c->h.promise().awaiting.is_valid()) return Py_NewRef(c->h.promise().awaiting.ptr());
    Py_RETURN_NONE;
}
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyGetSetDef coro_getset[] = {{"__qualname__", get_qualname, nullptr, nullptr, nullptr},
                             {"__name__", get_name, nullptr, nullptr, nullptr},
                             {"cr_running", get_running, nullptr, nullptr, nullptr},
                             {"cr_await", get_await, nullptr, nullptr, nullptr},
                             {"cr_frame", get_none, nullptr, nullptr, nullptr},
                             {"cr_code", get_none, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef coro_methods[] = {{"send", (PyCFunction) coro_send, METH_O, nullptr},
                              {"throw", (PyCFunction) (void (*)(void)) coro_throw, METH_FASTCALL, nullptr},
                              {"close", (PyCFunction) coro_close, METH_NOARGS, nullptr},
                              {nullptr, nullptr, 0, nullptr}};

// A type made from a spec learns through this member where its weak reference list is kept.
PyMemberDef coro_members[] = {{"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
                              {nullptr, 0, 0, 0, nullptr}};

PyType_Slot coro_slots[] = {{Py_tp_dealloc, (void *) coro_dealloc},   {Py_tp_traverse, (void *) coro_traverse},
                            {Py_tp_clear, (void *) coro_clear},       {Py_tp_finalize, (void *) coro_finalize},
                            {Py_tp_members, (void *) coro_members},   {Py_tp_repr, (void *) coro_repr},
                            {Py_tp_iternext, (void *) coro_iternext}, {Py_tp_methods, (void *) coro_methods},
                            {Py_tp_getset, (void *) coro_getset},     {Py_am_await, (void *) coro_await},
                            {Py_am_send, (void *) coro_am_send},      {0, nullptr}};

PyType_Spec coro_spec = {"lumora.coroutine", (int) sizeof(CoroObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                         coro_slots};

PyTypeObject *get_coro_type() {
    if (!coro_type) {
        // Kept only once registered: asyncio accepts nothing else as a coroutine.
        nb::object tp = steal_or_throw(PyType_FromSpec(&coro_spec));
        import("collections.abc").attr("Coroutine").attr("register")(tp);
        coro_type = (PyTypeObject *) tp.release().ptr();
    }
    return coro_type;
}

} // namespace

// Only parks the iterator. As await_suspend returns void, control goes back to the h.resume() in
// step, which then drives the iterator.
void PyAwaiter::await_suspend(std::coroutine_handle<>) noexcept { promise->awaiting = std::move(iter); }

nb::object PyAwaiter::await_resume() {
    if (promise->resume_error) {
        // Swapped for null so that the next co_await does not raise the same error again.
        std::exception_ptr e = std::exchange(promise->resume_error, nullptr);
        std::rethrow_exception(e);
    }
    nb::object v = std::move(promise->resume_value);
    return v.is_valid() ? v : nb::none();
}

PyAwaiter CoroPromise::await_transform(nb::handle awaitable) { return PyAwaiter{this, awaitable_iter(awaitable)}; }

PyAwaiter CoroPromise::await_transform(Coro &&other) {
    // The wrapper is its own iterator, so awaitable_iter is not needed, and step drives a nested
    // Coro like any other Python awaitable.
    return PyAwaiter{this, wrap_coroutine(std::move(other), "<lumora coroutine>")};
}

PacerAwaiter CoroPromise::await_transform(Pacer &pacer) {
    if (!pacer.due()) return PacerAwaiter{&pacer, PyAwaiter{this, nb::object()}, true};
    nb::object turn = loop_turn();
    return PacerAwaiter{&pacer, PyAwaiter{this, awaitable_iter(turn)}, false};
}

nb::object loop_turn() {
    static PyObject *sleep = nullptr; // asyncio.sleep, kept for the process lifetime
    if (!sleep) sleep = nb::object(import("asyncio").attr("sleep")).release().ptr();
    nb::object zero = nb::int_(0);
    return call1(sleep, zero);
}

namespace {

// The synchronous way out for catch blocks, where C++ does not allow co_await. A cancel that
// raises is passed over so the remaining tasks are still asked.
void cancel_each(nb::handle tasks) noexcept {
    PendingError pending;
    Py_ssize_t n = PyList_GET_SIZE(tasks.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *r = PyObject_CallMethod(PyList_GET_ITEM(tasks.ptr(), i), "cancel", nullptr);
        if (r) Py_DECREF(r);
        else PyErr_Clear();
    }
}

nb::object ask(nb::handle task, const char *method) {
    return steal_or_throw(PyObject_CallMethod(task.ptr(), method, nullptr));
}

// A task that has ended with an error (cancelled ones do not count).
bool failed(nb::handle task) {
    // The order matters: exception() raises on a task that is not done or was cancelled, so both
    // are ruled out first.
    if (!truthy(ask(task, "done")) || truthy(ask(task, "cancelled"))) return false;
    return !ask(task, "exception").is_none();
}

} // namespace

namespace {

// The next slice's size from the time the last turn took.
std::size_t next_slice(std::size_t slice, Pacer::Clock::duration spent, std::size_t n) {
    const Pacer::Clock::duration budget = Pacer::kBudget;
    // Below half the budget the slice doubles, capped at n; up to the budget it stays; above that
    // it shrinks in proportion. A slice of 8 that took a quarter of the budget becomes 16, and one
    // that took four times the budget becomes 2. The floor of 1 keeps the callers' loops moving.
    if (spent < budget / 2) return std::min(slice * 2, n);
    if (spent <= budget) return slice;
    return std::max<std::size_t>(1,
                                 (std::size_t) ((double) slice * ((double) budget.count() / (double) spent.count())));
}

} // namespace

// tasks must be a list, as the unchecked list macros are used on it. It is taken by value so that
// the frame holds a reference across the suspensions.
Coro cancel_tasks(nb::object tasks) {
    const std::size_t n = (std::size_t) PyList_GET_SIZE(tasks.ptr());
    std::size_t slice = 1, i = 0;
    try {
        while (i < n) {
            auto t0 = Pacer::Clock::now();
            for (const std::size_t end = std::min(n, i + slice); i < end; ++i) {
                PyObject *r = PyObject_CallMethod(PyList_GET_ITEM(tasks.ptr(), (Py_ssize_t) i), "cancel", nullptr);
                if (r) Py_DECREF(r);
                else PyErr_Clear();
            }
            // The last slice is not followed by a turn, so on return its tasks have been asked to
            // cancel but need not have ended.
            if (i == n) break;
            nb::object turn = loop_turn();
            co_await turn;
            slice = next_slice(slice, Pacer::Clock::now() - t0, n);
        }
    } catch (...) {
        cancel_each(tasks); // stopped itself: the rest at once
        throw;
    }
    co_return nb::none();
}

namespace {

// A gather left behind (its tasks cancelled) ends holding an error nobody awaits;
// asyncio would report it as never retrieved, so it is read once the gather settles.
void retrieve_when_done(nb::handle gathered) {
    static PyObject *retrieve = nullptr; // kept for the process lifetime
    if (!retrieve) {
        FunctionSpec spec;
        spec.name = "retrieve_outcome";
        spec.args.emplace_back("future");
        retrieve = make_function(std::move(spec),
                                 [](Args &a) -> nb::object {
                                     nb::handle fut = a[0];
                                     PyObject *cancelled = PyObject_CallMethod(fut.ptr(), "cancelled", nullptr);
                                     // exception() raises on a cancelled future, so that call is
                                     // skipped; a cancelled() call that fails counts as cancelled.
                                     bool skip = !cancelled || PyObject_IsTrue(cancelled) == 1;
                                     Py_XDECREF(cancelled);
                                     PyObject *r =
                                         skip ? nullptr : PyObject_CallMethod(fut.ptr(), "exception", nullptr);
                                     Py_XDECREF(r);
                                     PyErr_Clear();
                                     return nb::none();
                                 })
                       .release()
                       .ptr();
    }
    PyObject *r = PyObject_CallMethod(gathered.ptr(), "add_done_callback", "O", retrieve);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

} // namespace

Coro gather_tasks(nb::object tasks, bool return_exceptions) {
    static PyObject *gather = nullptr, *shield = nullptr; // kept for the process lifetime
    if (!gather) {
        nb::object asyncio = import("asyncio");
        gather = nb::object(asyncio.attr("gather")).release().ptr();
        shield = nb::object(asyncio.attr("shield")).release().ptr();
    }
    nb::object args = steal_or_throw(PyList_AsTuple(tasks.ptr()));
    nb::dict kw;
    if (return_exceptions) kw["return_exceptions"] = nb::bool_(true);
    nb::object all = steal_or_throw(PyObject_Call(gather, args.ptr(), kw.ptr()));
    // Shielded: a cancel of this coroutine leaves the tasks to be stopped here.
    nb::object shielded = call1(shield, all);
    nb::object results, error;
    try {
        results = co_await shielded;
    } catch (nb::python_error &e) {
        // co_await is not allowed inside a handler, so the exception is kept and the cleanup runs
        // after the block.
        error = nb::borrow(e.value());
    }
    if (error.is_valid()) {
        // Both a failed task and a cancel of this coroutine arrive here. The gather leaves its
        // other tasks running when one fails, so they are cancelled before the error goes on.
        Coro stopping = cancel_tasks(tasks);
        co_await std::move(stopping);
        retrieve_when_done(all);
        raise_object(error);
    }
    co_return results;
}

// Calls make(i) for 0 to n - 1 and returns the list of tasks. If the turns stay under half the
// budget, n = 10 starts 1, 2, 4 and then the last 3. With stop_at_failure, a failed task ends the
// loop and the shorter list is returned without raising, so the caller has to look for the
// failure.
Coro start_tasks(std::size_t n, std::function<nb::object(std::size_t)> make, bool stop_at_failure) {
    static PyObject *ensure_future = nullptr; // kept for the process lifetime
    if (!ensure_future) ensure_future = nb::object(import("asyncio").attr("ensure_future")).release().ptr();
    nb::list tasks;
    std::size_t slice = 1, i = 0;
    nb::object error; // what stopped the starting: the started tasks are stopped before it is raised
    try {
        while (i < n) {
            auto t0 = Pacer::Clock::now();
            const std::size_t first = i, end = std::min(n, i + slice);
            for (; i < end; ++i) {
                nb::object aw = make(i);
                tasks.append(call1(ensure_future, aw));
            }
            if (i == n) break;
            nb::object turn = loop_turn();
            co_await turn;
            if (stop_at_failure) {
                bool stop = false;
                // Looks at the slice just started, whose tasks have had one turn; earlier slices
                // are not looked at again.
                for (std::size_t j = first; j < end && !stop; ++j)
                    stop = failed(PyList_GET_ITEM(tasks.ptr(), (Py_ssize_t) j));
                if (stop) break;
            }
            // The turn ran this slice's first steps: size the next one to the budget.
            slice = next_slice(slice, Pacer::Clock::now() - t0, n);
        }
    } catch (nb::python_error &e) {
        error = nb::borrow(e.value());
    } catch (...) {
        cancel_each(tasks);
        throw;
    }
    if (error.is_valid()) {
        Coro stopping = cancel_tasks(tasks);
        co_await std::move(stopping);
        raise_object(error);
    }
    co_return tasks;
}

nb::object awaitable_iter(nb::handle obj) {
    PyObject *o = obj.ptr();
    // Both kinds of coroutine come back as they are, since PyIter_Send can drive them directly.
    // Calling get_coro_type here also makes sure coro_type is set for the comparison further down.
    if (Py_TYPE(o) == get_coro_type() || PyCoro_CheckExact(o)) return nb::borrow(obj);
    if (PyGen_CheckExact(o)) {
        // Generator-based coroutines (types.coroutine) are awaitable as they are.
        PyObject *code = PyObject_GetAttrString(o, "gi_code");
        if (code) {
            long flags = 0;
            PyObject *f = PyObject_GetAttrString(code, "co_flags");
            if (f) {
                flags = PyLong_AsLong(f);
                Py_DECREF(f);
            }
            Py_DECREF(code);
            PyErr_Clear();
            if (flags & CO_ITERABLE_COROUTINE) return nb::borrow(obj);
        } else {
            PyErr_Clear();
        }
    }
    PyAsyncMethods *am = Py_TYPE(o)->tp_as_async;
    if (!am || !am->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
        throw nb::python_error();
    }
    nb::object it = steal_or_throw(am->am_await(o));
    // The interpreter's own await makes the same two checks on what __await__ returns: it may not
    // be a coroutine, and it must be an iterator.
    if (PyCoro_CheckExact(it.ptr()) || Py_TYPE(it.ptr()) == coro_type)
        raise_type_error("__await__() returned a coroutine");
    if (!PyIter_Check(it.ptr())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.ptr())->tp_name);
        throw nb::python_error();
    }
    return it;
}

nb::object wrap_coroutine(Coro coro, const std::string &qualname) {
    PyTypeObject *tp = get_coro_type();
    // Everything that can fail comes before the frame is handed over: an object
    // dropped half-built would be finalized as a coroutine never awaited.
    nb::object name = steal_or_throw(PyUnicode_FromString(qualname.c_str()));
    auto *c = (CoroObject *) tp->tp_alloc(tp, 0);
    if (!c) throw_pending();
    c->running = c->started = c->finished = false;
    c->weakrefs = nullptr;
    c->qualname = name.release().ptr();
    // From here the object owns the frame, which finish, coro_clear or coro_dealloc destroys.
    c->h = coro.release();
    return nb::steal((PyObject *) c);
}

} // namespace lumora::rt
