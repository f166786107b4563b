// Rows taken from the writer's buffer. An AsyncBuffer whose pop is its own
// gives them straight off its queue.Queue, in one go under the queue's lock;
// this is the only unit that touches the queue's insides.
#include "common.hpp"

#include <algorithm>

namespace lumora::lazyquill {

namespace {
constexpr Py_ssize_t kDrainBehind = 1; // a long write takes whole batches as soon as one is queued
} // namespace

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

namespace {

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

} // namespace

// Returns how many items were taken (Nones included, which are dropped). One
// pop per row, each a round of queue.Queue.get in the interpreter, was what
// limited the writer's rate. When the queue holds `behind` batches of `unit`
// rows or more, the writer takes, after `want`, as many whole batches as are
// queued, up to `most` rows in all. Any other buffer is asked one pop at a
// time, for up to `want` items (`most` when `want` is 0).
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
    bump(buffer, N.popped_count, k);
    // keep_row may call a rows.append written in Python: each item is held while it runs.
    for (Py_ssize_t i = 0; i < k; ++i) keep_row(rows, nb::borrow(PyList_GET_ITEM(items.ptr(), i)));
    return k;
}

// Up to a row group's worth, in whole batches of flush_interval rows, so that
// the rows left at the end wait for the time-triggered flush no longer than
// they would have.
void drain(nb::handle self) {
    exit_point();
    try {
        nb::object rows = rt::getattr(self, N.rows);
        const long long n = rt::length(rows), interval = std::max(1LL, interval_of(self));
        const long long most = std::min<long long>(kTakeMax, std::max<long long>(kRowGroupRows, interval) - n);
        if (most > 0)
            take(self, rows, 0, (Py_ssize_t) std::min<long long>(interval, kTakeMax), (Py_ssize_t) most, kDrainBehind);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw; // the loop's next pop reports it
    }
}

long long queued(nb::handle self) {
    try {
        return (long long) rt::length(rt::getattr(self, N.buffer));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return -1;
    }
}

long long dropped_by_buffer(nb::handle self) {
    nb::object v = rt::optional_attr(rt::getattr(self, N.buffer), "dropped_count");
    if (!v.is_valid() || !PyLong_CheckExact(v.ptr())) return 0;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow || n < 0 ? 0 : n;
}

} // namespace lumora::lazyquill
