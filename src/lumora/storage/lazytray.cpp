// Bounded FIFO between a producer that must never wait and one consumer thread.
// A standard queue.Queue holds the items and does all locking and waiting (its
// blocking get waits on a lock with the GIL released); the buffer adds only
// counters and the every-hundredth-drop warning line.
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

struct State {
    rt::Immortal queue_cls, full, empty, time, print;
    rt::Immortal s_queue, s_put_nowait, s_get, s_get_nowait, s_qsize, s_empty, s_full, s_pushed, s_dropped,
        s_popped, s_maxsize, s_name, s_created_at;
};
State S;

double now() { return rt::to_double(S.time.get()()); }

// counter += 1 on an instance attribute; under the GIL nothing runs in between.
nb::object bump(nb::handle self, const rt::Immortal &name) {
    nb::object v = rt::getattr(self, name);
    nb::object one = nb::int_(1);
    nb::object r = rt::steal_or_throw(PyNumber_Add(v.ptr(), one.ptr()));
    rt::setattr(self, name, r);
    return r;
}

bool pending_is(PyObject *exc_type) {
    return PyErr_ExceptionMatches(exc_type) != 0;
}

nb::object init(Args &a) {
    nb::handle self = a.self();
    nb::object maxsize = nb::borrow(a[1]);
    nb::object name = nb::borrow(a[2]);
    if (name.is_none() || !rt::truthy(name)) name = nb::str("lazytray");
    rt::setattr(self, S.s_maxsize, maxsize);
    rt::setattr(self, S.s_name, name);
    static PyObject *kw = rt::kwnames({"maxsize"});
    PyObject *argv[] = {maxsize.ptr()};
    rt::setattr(self, S.s_queue, rt::steal_or_throw(PyObject_Vectorcall(S.queue_cls.ptr(), argv, 0, kw)));
    nb::object zero = nb::int_(0);
    rt::setattr(self, S.s_pushed, zero);
    rt::setattr(self, S.s_dropped, zero);
    rt::setattr(self, S.s_popped, zero);
    rt::setattr(self, S.s_created_at, nb::float_(now()));
    return nb::none();
}

nb::object push(Args &a) {
    nb::handle self = a.self();
    nb::object q = rt::getattr(self, S.s_queue);
    PyObject *argv[] = {q.ptr(), a[1].ptr()};
    PyObject *r = PyObject_VectorcallMethod(S.s_put_nowait.ptr(), argv, 2, nullptr);
    if (r) {
        Py_DECREF(r);
        bump(self, S.s_pushed);
        return nb::bool_(true);
    }
    if (!pending_is(S.full.ptr())) throw nb::python_error();
    PyErr_Clear();
    nb::object dropped = bump(self, S.s_dropped);
    nb::object hundred = nb::int_(100);
    nb::object rem = rt::steal_or_throw(PyNumber_Remainder(dropped.ptr(), hundred.ptr()));
    if (!rt::truthy(rem)) {
        std::string line = "\xe2\x9a\xa0\xef\xb8\x8f  " + rt::str(rt::getattr(self, S.s_name)) +
                           ": Buffer full, dropped " + rt::str(dropped) + " items";
        S.print.get()(rt::text(line));
    }
    return nb::bool_(false);
}

nb::object pop(Args &a) {
    nb::handle self = a.self();
    // queue.Queue.get spins at full CPU for ever on a NaN time-out.
    if (!a.is_none(1) && std::isnan(a.to_double(1)))
        rt::raise_value_error("'timeout' must be a non-negative number");
    nb::object q = rt::getattr(self, S.s_queue);
    static PyObject *kw = rt::kwnames({"timeout"});
    PyObject *argv[] = {q.ptr(), a[1].ptr()};
    PyObject *r = PyObject_VectorcallMethod(S.s_get.ptr(), argv, 1, kw);
    if (!r) {
        if (!pending_is(S.empty.ptr())) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    nb::object item = nb::steal(r);
    bump(self, S.s_popped);
    return item;
}

nb::object queue_call(nb::handle self, const rt::Immortal &method) {
    return rt::call_method(rt::getattr(self, S.s_queue), method);
}

nb::object len(Args &a) { return queue_call(a.self(), S.s_qsize); }
nb::object is_empty(Args &a) { return queue_call(a.self(), S.s_empty); }
nb::object is_full(Args &a) { return queue_call(a.self(), S.s_full); }

nb::object stats(Args &a) {
    nb::handle self = a.self();
    nb::object uptime = rt::steal_or_throw(
        PyNumber_Subtract(nb::float_(now()).ptr(), rt::getattr(self, S.s_created_at).ptr()));
    nb::object pushed = rt::getattr(self, S.s_pushed), popped = rt::getattr(self, S.s_popped),
               dropped = rt::getattr(self, S.s_dropped);
    nb::object total = rt::steal_or_throw(PyNumber_Add(pushed.ptr(), dropped.ptr()));
    nb::object zero = nb::int_(0);
    nb::object drop_rate = zero;
    int gt = PyObject_RichCompareBool(total.ptr(), zero.ptr(), Py_GT);
    rt::check(gt >= 0);
    if (gt) drop_rate = rt::steal_or_throw(PyNumber_TrueDivide(dropped.ptr(), total.ptr()));
    nb::object maxsize = rt::getattr(self, S.s_maxsize);
    nb::object size = nb::int_(rt::length(self));
    nb::object size2 = nb::int_(rt::length(self));
    // An unbounded queue (capacity <= 0) is never full: report it as empty of capacity.
    nb::object utilization = nb::float_(0.0);
    int pos = PyObject_RichCompareBool(maxsize.ptr(), zero.ptr(), Py_GT);
    rt::check(pos >= 0);
    if (pos) utilization = rt::steal_or_throw(PyNumber_TrueDivide(size2.ptr(), maxsize.ptr()));
    nb::dict d;
    d["name"] = rt::getattr(self, S.s_name);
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
    nb::object q = rt::getattr(a.self(), S.s_queue);
    while (!rt::truthy(rt::call_method(q, S.s_empty))) {
        PyObject *argv[] = {q.ptr()};
        PyObject *r = PyObject_VectorcallMethod(S.s_get_nowait.ptr(), argv, 1, nullptr);
        if (!r) {
            if (!pending_is(S.empty.ptr())) throw nb::python_error();
            PyErr_Clear();
            break;
        }
        Py_DECREF(r);
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
    }
    return nb::none();
}

} // namespace

LUMORA_MODULE(lazytray, m) {
    nb::object queue = rt::import("queue");
    S.queue_cls.set(queue.attr("Queue"));
    S.full.set(queue.attr("Full"));
    S.empty.set(queue.attr("Empty"));
    S.time.set(rt::import("time").attr("time"));
    S.print.set(rt::import("builtins").attr("print"));
    rt::intern(S.s_queue, "queue");
    rt::intern(S.s_put_nowait, "put_nowait");
    rt::intern(S.s_get, "get");
    rt::intern(S.s_get_nowait, "get_nowait");
    rt::intern(S.s_qsize, "qsize");
    rt::intern(S.s_empty, "empty");
    rt::intern(S.s_full, "full");
    rt::intern(S.s_pushed, "pushed_count");
    rt::intern(S.s_dropped, "dropped_count");
    rt::intern(S.s_popped, "popped_count");
    rt::intern(S.s_maxsize, "maxsize");
    rt::intern(S.s_name, "name");
    rt::intern(S.s_created_at, "created_at");

    rt::ClassBuilder cb(m, "AsyncBuffer", {},
                        "Bounded FIFO whose push never blocks: at capacity the pushed item is\n"
                        "dropped and counted, with a warning line on every hundredth drop.");
    cb.method("__init__", {Arg("maxsize", Kind::Int).def(10000), Arg("name", Kind::Str).none()}, init)
        .method("push", {Arg("item")}, push, "Queue the item without waiting; False when it was dropped.")
        .method("pop", {Arg("timeout", Kind::FloatStrict).none()}, pop,
                "The oldest item, waiting up to timeout seconds (None: no limit); None on time-out.")
        .method("__len__", {}, len)
        .method("is_empty", {}, is_empty)
        .method("is_full", {}, is_full)
        .method("stats", {}, stats, "Counters, fill level and age as a new dictionary.")
        .method("clear", {}, clear, "Discard every queued item; the counters stay.");
    cb.build();
}
