// Bounded FIFO between a producer that must never wait and one consumer thread.
// A standard queue.Queue holds the items and does all locking and waiting (its
// blocking get waits on a lock with the GIL released); the buffer adds only
// counters and the every-hundredth-drop warning line.
#include <lumora/runtime/runtime.hpp>
#include <lumora/storage/console.hpp>

#include <cmath>
#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

LUMORA_NAMES(queue, put_nowait, get, get_nowait, qsize, empty, full, pushed_count, dropped_count, popped_count, maxsize,
             name, created_at, mutex, not_empty, notify, acquire, release, append, unfinished_tasks, _waiters,
             is_shutdown);

struct State {
    rt::Immortal queue_cls, queue_full, queue_empty, deque_cls;
    lumora::storage::Printer print;
};
State S;

// counter += 1 on an instance attribute; under the GIL nothing runs in between.
nb::object bump(nb::handle self, const rt::Immortal &name) {
    nb::object r = rt::add(rt::getattr(self, name), nb::int_(1));
    rt::setattr(self, name, r);
    return r;
}

bool pending_is(PyObject *exc_type) { return PyErr_ExceptionMatches(exc_type) != 0; }

LUMORA_ARGS(InitArgs, self, maxsize, name);
nb::object init(Args &a) {
    nb::handle self = a.self();
    nb::object maxsize = nb::borrow(a[InitArgs::maxsize]);
    nb::object name = nb::borrow(a[InitArgs::name]);
    if (name.is_none() || !rt::truthy(name)) name = nb::str("lazytray");
    rt::setattr(self, N.maxsize, maxsize);
    rt::setattr(self, N.name, name);
    static PyObject *kw = rt::kwnames({"maxsize"});
    rt::setattr(self, N.queue, rt::call_kw(S.queue_cls.get(), kw, {maxsize.ptr()}));
    nb::object zero = nb::int_(0);
    rt::setattr(self, N.pushed_count, zero);
    rt::setattr(self, N.dropped_count, zero);
    rt::setattr(self, N.popped_count, zero);
    rt::setattr(self, N.created_at, rt::py_float(rt::unix_time()));
    return nb::none();
}

// Whether a shut-down queue (Python 3.13's Queue.shutdown) is what this is;
// read from the instance's dict, since an attribute lookup that fails (every
// queue before 3.13) would cost an exception per push.
bool shut_down(nb::handle queue) {
    nb::object dict = rt::steal_or_throw(PyObject_GenericGetDict(queue.ptr(), nullptr));
    nb::object flag = nb::borrow(PyDict_GetItemWithError(dict.ptr(), N.is_shutdown.ptr()));
    if (!flag.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    return rt::truthy(flag);
}

// queue.Queue's test for room: `maxsize > 0 and qsize() >= maxsize` is full.
// Any int capacity counts, 2**63 and beyond included (no length reaches it).
bool has_room(nb::handle queue) {
    nb::object dq = rt::getattr(queue, N.queue);
    if ((PyObject *) Py_TYPE(dq.ptr()) != S.deque_cls.ptr()) {
        PyErr_SetString(PyExc_TypeError, "the buffer's queue holds no deque");
        throw nb::python_error();
    }
    nb::object maxsize = rt::getattr(queue, N.maxsize);
    if (PyLong_CheckExact(maxsize.ptr())) {
        int overflow = 0;
        long long cap = PyLong_AsLongLongAndOverflow(maxsize.ptr(), &overflow);
        if (cap == -1 && PyErr_Occurred()) throw nb::python_error();
        return overflow != 0 || cap <= 0 || rt::length(dq) < cap;
    }
    return !rt::compare(maxsize, nb::int_(0), Py_GT) || !rt::compare(nb::int_(rt::length(dq)), maxsize, Py_GE);
}

enum class Put { Done, Full, Shut };

// queue.Queue.put_nowait, done here for a queue that is exactly a
// queue.Queue: the same steps under the same lock, without a round of the
// interpreter for each, which was most of what a push cost. A queue that is
// shut down is left to its own put_nowait, which refuses the item as it does.
Put put_nowait(nb::handle queue, nb::handle item) {
    nb::object mutex = rt::getattr(queue, N.mutex);
    rt::call_method(mutex, N.acquire);
    Put put = Put::Full;
    try {
        if (shut_down(queue)) put = Put::Shut;
        else if (has_room(queue)) {
            rt::call_method(rt::getattr(queue, N.queue), N.append, {item.ptr()});
            put = Put::Done;
            rt::setattr(queue, N.unfinished_tasks, rt::add(rt::getattr(queue, N.unfinished_tasks), nb::int_(1)));
            // Condition.notify is a round of the interpreter even with no
            // consumer waiting, which is the usual case while items queue up.
            nb::object cond = rt::getattr(queue, N.not_empty);
            PyObject *w = PyObject_GetAttr(cond.ptr(), N._waiters.ptr());
            if (!w) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
                PyErr_Clear();
            }
            nb::object waiters = nb::steal(w);
            if (!waiters.is_valid() || (PyObject *) Py_TYPE(waiters.ptr()) != S.deque_cls.ptr() ||
                rt::length(waiters) > 0)
                rt::call_method(cond, N.notify);
        }
    } catch (...) {
        rt::keep_error([&] { rt::call_method(mutex, N.release); });
        throw;
    }
    rt::call_method(mutex, N.release);
    return put;
}

LUMORA_ARGS(PushArgs, self, item);
nb::object push(Args &a) {
    nb::handle self = a.self();
    nb::object q = rt::getattr(self, N.queue);
    bool put;
    Put fast = Put::Shut;
    if ((PyObject *) Py_TYPE(q.ptr()) == S.queue_cls.ptr()) fast = put_nowait(q, a[PushArgs::item]);
    if (fast != Put::Shut) {
        put = fast == Put::Done;
    } else {
        PyObject *argv[] = {q.ptr(), a[PushArgs::item].ptr()};
        PyObject *r = PyObject_VectorcallMethod(N.put_nowait.ptr(), argv, 2, nullptr);
        Py_XDECREF(r);
        put = r != nullptr;
        if (!put) {
            if (!pending_is(S.queue_full.ptr())) throw nb::python_error();
            PyErr_Clear();
        }
    }
    if (put) {
        bump(self, N.pushed_count);
        return nb::bool_(true);
    }
    nb::object dropped = bump(self, N.dropped_count);
    nb::object rem = rt::steal_or_throw(PyNumber_Remainder(dropped.ptr(), nb::int_(100).ptr()));
    if (!rt::truthy(rem))
        S.print.warning(rt::str(rt::getattr(self, N.name)) + ": Buffer full, dropped " + rt::str(dropped) + " items");
    return nb::bool_(false);
}

LUMORA_ARGS(PopArgs, self, timeout);
nb::object pop(Args &a) {
    nb::handle self = a.self();
    // queue.Queue.get spins at full CPU for ever on a NaN time-out.
    if (!a.is_none(PopArgs::timeout) && std::isnan(a.to_double(PopArgs::timeout)))
        rt::raise_value_error("'timeout' must be a non-negative number");
    nb::object q = rt::getattr(self, N.queue);
    static PyObject *kw = rt::kwnames({"timeout"});
    PyObject *argv[] = {q.ptr(), a[PopArgs::timeout].ptr()};
    PyObject *r = PyObject_VectorcallMethod(N.get.ptr(), argv, 1, kw);
    if (!r) {
        if (!pending_is(S.queue_empty.ptr())) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    nb::object item = nb::steal(r);
    bump(self, N.popped_count);
    return item;
}

nb::object queue_call(nb::handle self, const rt::Immortal &method) {
    return rt::call_method(rt::getattr(self, N.queue), method);
}

nb::object len(Args &a) { return queue_call(a.self(), N.qsize); }
nb::object is_empty(Args &a) { return queue_call(a.self(), N.empty); }
nb::object is_full(Args &a) { return queue_call(a.self(), N.full); }

nb::object stats(Args &a) {
    nb::handle self = a.self();
    nb::object uptime = rt::sub(rt::py_float(rt::unix_time()), rt::getattr(self, N.created_at));
    nb::object pushed = rt::getattr(self, N.pushed_count), popped = rt::getattr(self, N.popped_count),
               dropped = rt::getattr(self, N.dropped_count);
    nb::object total = rt::add(pushed, dropped);
    nb::object zero = nb::int_(0);
    nb::object drop_rate = zero;
    if (rt::compare(total, zero, Py_GT)) drop_rate = rt::div(dropped, total);
    nb::object maxsize = rt::getattr(self, N.maxsize);
    nb::object size = nb::int_(rt::length(self));
    nb::object size2 = nb::int_(rt::length(self));
    // An unbounded queue (capacity <= 0) is never full: report it as empty of capacity.
    nb::object utilization = nb::float_(0.0);
    if (rt::compare(maxsize, zero, Py_GT)) utilization = rt::div(size2, maxsize);
    nb::dict d;
    d["name"] = rt::getattr(self, N.name);
    d["size"] = size;
    d["maxsize"] = maxsize;
    d["pushed"] = pushed;
    d["popped"] = popped;
    d["dropped"] = dropped;
    d["drop_rate"] = drop_rate;
    d["utilization"] = utilization;
    d["uptime_seconds"] = uptime;
    return d;
}

nb::object clear(Args &a) {
    nb::object q = rt::getattr(a.self(), N.queue);
    while (!rt::truthy(rt::call_method(q, N.empty))) {
        PyObject *argv[] = {q.ptr()};
        PyObject *r = PyObject_VectorcallMethod(N.get_nowait.ptr(), argv, 1, nullptr);
        if (!r) {
            if (!pending_is(S.queue_empty.ptr())) throw nb::python_error();
            PyErr_Clear();
            break;
        }
        Py_DECREF(r);
        rt::check_signals();
    }
    return nb::none();
}

} // namespace

LUMORA_MODULE(lazytray, m) {
    m.attr("__doc__") = "Bounded FIFO buffer between a producer that never waits and one consumer thread.";
    N.intern_all();
    nb::object queue = rt::import("queue");
    S.queue_cls.set(queue.attr("Queue"));
    S.queue_full.set(queue.attr("Full"));
    S.queue_empty.set(queue.attr("Empty"));
    S.deque_cls.set(rt::import("collections").attr("deque"));
    S.print.bind();

    rt::ClassBuilder cb(m, "AsyncBuffer", {},
                        "Bounded FIFO buffer with a non-blocking push.\n\n"
                        "Bounded FIFO whose push never blocks: at capacity the pushed item is\n"
                        "dropped and counted, with a warning line on every hundredth drop.");
    cb.method("__init__", rt::sig<InitArgs>({Arg("maxsize", Kind::Int).def(10000), Arg("name", Kind::Str).none()}),
              init,
              "Create an empty buffer.\n\nArgs:\n"
              "    maxsize: Capacity in items; 0 or less means unbounded\n"
              "    name: Label of the warning lines and of stats() (None or empty: \"lazytray\")")
        .method("push", rt::sig<PushArgs>({Arg("item")}), push,
                "Queue the item without waiting; False when it was dropped.")
        .method("pop", rt::sig<PopArgs>({Arg("timeout", Kind::FloatStrict).none()}), pop,
                "The oldest item, waiting up to timeout seconds (None: no limit); None on time-out.")
        .method("__len__", {}, len)
        .method("is_empty", {}, is_empty, "Whether no item is queued.")
        .method("is_full", {}, is_full, "Whether the buffer is at capacity, so a push would be dropped.")
        .method("stats", {}, stats, "Counters, fill level and age as a new dictionary.")
        .method("clear", {}, clear, "Discard every queued item; the counters stay.");
    cb.build();
}
