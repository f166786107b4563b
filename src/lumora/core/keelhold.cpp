// In-memory superposition states of the vector database: one state per stored
// id, with a lifetime in milliseconds, capacity eviction and a periodic sweep.
// Every change of the table happens under one asyncio lock that is never held
// across a suspension, so the locked operations run whole on the event loop.
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.core.keelhold";
constexpr double kDefaultCoherenceMs = 1000.0;
constexpr long long kDefaultIntervalS = 60;

rt::Logger logger(kModule);

struct State {
    rt::Immortal time_mod, asyncio, state_cls, status_cls;
    rt::Immortal decohered, active, measured;
    rt::Immortal n_states, n_lock, n_task, n_config, n_time, n_vector, n_creation, n_coherence, n_status,
        n_count, n_last, n_acquire, n_release, n_max, n_default_ct, n_interval, n_evict, n_loop, n_done,
        n_cancel, n_apply;
    PyObject *state_kw = nullptr; // keyword names of the QuantumState construction
};
State St;

double now() {
    // Looked up on every reading so that a patched time.time is honoured.
    nb::object f = rt::getattr(St.time_mod.get(), St.n_time);
    return rt::to_double(rt::steal_or_throw(PyObject_CallNoArgs(f.ptr())));
}

nb::dict states_of(nb::handle self) {
    nb::object s = rt::getattr(self, St.n_states);
    if (!PyDict_Check(s.ptr())) rt::raise_type_error("StateManager.states must be a dict");
    return nb::borrow<nb::dict>(s);
}

// Coherent while younger than its coherence time and not marked decohered.
bool coherent(nb::handle state, double current) {
    double created = rt::to_double(rt::getattr(state, St.n_creation));
    nb::object ct = rt::getattr(state, St.n_coherence);
    double age = (current - created) * 1000.0;
    if (PyFloat_CheckExact(ct.ptr()) || PyLong_CheckExact(ct.ptr())) {
        if (!(age < rt::to_double(ct))) return false;
    } else {
        nb::object a = nb::float_(age);
        int r = PyObject_RichCompareBool(a.ptr(), ct.ptr(), Py_LT);
        rt::check(r >= 0);
        if (!r) return false;
    }
    nb::object status = rt::getattr(state, St.n_status);
    if (status.ptr() == St.decohered.ptr()) return false;
    if (Py_TYPE(status.ptr()) == (PyTypeObject *) St.status_cls.ptr()) return true;
    int r = PyObject_RichCompareBool(status.ptr(), St.decohered.ptr(), Py_NE);
    rt::check(r >= 0);
    return r == 1;
}

// The table's states, as a snapshot that later Python code cannot disturb.
nb::object snapshot_values(const nb::dict &states) { return rt::steal_or_throw(PyDict_Values(states.ptr())); }

// The state stored under id (a strong reference), or an invalid object.
nb::object lookup(const nb::dict &states, nb::handle id) {
    PyObject *v = PyDict_GetItemWithError(states.ptr(), id.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    return nb::borrow(v);
}

void remove(const nb::dict &states, nb::handle id) {
    if (PyDict_DelItem(states.ptr(), id.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
    }
}

// The lock is entered with acquire()/release() around bodies that never suspend.
nb::object acquire(nb::handle lock) { return rt::call_method(lock, St.n_acquire); }
void release(nb::handle lock) { rt::call_method(lock, St.n_release); }

// ------------------------------------------------------------------ QuantumState

nb::object is_coherent(Args &a) { return nb::bool_(coherent(a.self(), a.to_double(1))); }

// ------------------------------------------------------------------ StateManager

Coro create_superposition(Args a) {
    nb::handle self = a.self();
    // Refused before anything changes: an empty list has no weight and no vector.
    if (PyList_GET_SIZE(a[3].ptr()) == 0) rt::raise_value_error("contexts must not be empty");
    if (PyList_GET_SIZE(a[2].ptr()) == 0) rt::raise_value_error("vectors must not be empty");
    nb::object lock = rt::getattr(self, St.n_lock);
    nb::object acquiring = acquire(lock);
    co_await acquiring;
    nb::object result;
    try {
        nb::dict states = states_of(self);
        nb::object config = rt::getattr(self, St.n_config);
        bool has_config = rt::truthy(config);
        nb::handle id = a[1];
        // Replacing a stored id frees its own slot, so nothing else is evicted.
        if (has_config && !lookup(states, id).is_valid()) {
            nb::object cap = rt::getattr(config, St.n_max);
            nb::object n = nb::int_((long long) PyDict_GET_SIZE(states.ptr()));
            int full = PyObject_RichCompareBool(n.ptr(), cap.ptr(), Py_GE);
            rt::check(full >= 0);
            if (full) {
                nb::object evicting = rt::call_method(self, St.n_evict);
                co_await evicting;
            }
        }
        nb::list contexts = nb::borrow<nb::list>(a[3]);
        nb::object names = rt::steal_or_throw(PyList_GetSlice(contexts.ptr(), 0, PY_SSIZE_T_MAX));
        Py_ssize_t n = PyList_GET_SIZE(names.ptr());
        if (n == 0) rt::raise_value_error("contexts must not be empty"); // emptied while waiting for the lock
        nb::object weight = nb::float_(1.0 / (double) n);
        nb::object pairs = rt::steal_or_throw(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *t = rt::check(PyTuple_Pack(2, PyList_GET_ITEM(names.ptr(), i), weight.ptr()));
            PyList_SET_ITEM(pairs.ptr(), i, t);
        }
        nb::object ct;
        if (!a.is_none(4) && rt::truthy(a[4])) ct = nb::borrow(a[4]);
        else if (has_config) ct = rt::getattr(config, St.n_default_ct);
        else ct = nb::float_(kDefaultCoherenceMs);
        nb::object vector = nb::borrow(PyList_GetItem(a[2].ptr(), 0));
        if (!vector.is_valid()) throw nb::python_error();
        nb::object created = nb::float_(now());
        PyObject *argv[] = {nullptr, id.ptr(), vector.ptr(), pairs.ptr(), ct.ptr(), created.ptr(), St.active.ptr()};
        nb::object state = rt::steal_or_throw(PyObject_Vectorcall(
            St.state_cls.ptr(), argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, St.state_kw));
        if (PyDict_SetItem(states.ptr(), id.ptr(), state.ptr()) < 0) throw nb::python_error();
        if (logger.enabled(rt::Logger::DEBUG)) logger.debug("Created superposition state: " + a.to_string(1));
        result = state;
    } catch (...) {
        release(lock);
        throw;
    }
    release(lock);
    co_return result;
}

Coro measure_with_context(Args a) {
    nb::handle self = a.self();
    nb::object lock = rt::getattr(self, St.n_lock);
    nb::object acquiring = acquire(lock);
    co_await acquiring;
    nb::object result = nb::none();
    try {
        nb::dict states = states_of(self);
        nb::object state = lookup(states, a[1]);
        if (state.is_valid()) {
            double t = now();
            if (!coherent(state, t)) {
                rt::setattr(state, St.n_status, St.decohered.get());
                remove(states, a[1]);
            } else {
                rt::setattr(state, St.n_status, St.measured.get());
                nb::object count = rt::getattr(state, St.n_count);
                nb::object one = nb::int_(1);
                rt::setattr(state, St.n_count, rt::steal_or_throw(PyNumber_Add(count.ptr(), one.ptr())));
                rt::setattr(state, St.n_last, nb::float_(t));
                result = rt::getattr(state, St.n_vector);
            }
        }
    } catch (...) {
        release(lock);
        throw;
    }
    release(lock);
    co_return result;
}

nb::object get_state(Args &a) {
    nb::dict states = states_of(a.self());
    nb::object state = lookup(states, a[1]);
    if (!state.is_valid()) return nb::none();
    if (coherent(state, now())) return state;
    remove(states, a[1]);
    return nb::none();
}

nb::object update_state(Args &a) {
    nb::object state = lookup(states_of(a.self()), a[1]);
    if (!state.is_valid()) return nb::none();
    rt::setattr(state, St.n_vector, a[2]);
    rt::setattr(state, St.n_creation, nb::float_(now()));
    return nb::none();
}

nb::object get_coherent_states(Args &a) {
    nb::object values = snapshot_values(states_of(a.self()));
    double t = now();
    nb::list out;
    for (nb::handle s : values)
        if (coherent(s, t)) out.append(s);
    return out;
}

long long active_count(nb::handle self) {
    nb::object values = snapshot_values(states_of(self));
    double t = now();
    long long n = 0;
    for (nb::handle s : values) n += coherent(s, t) ? 1 : 0;
    return n;
}

Coro evict_oldest_state(Args a) {
    nb::dict states = states_of(a.self());
    if (PyDict_GET_SIZE(states.ptr()) == 0) co_return nb::none();
    nb::object items = rt::steal_or_throw(PyDict_Items(states.ptr()));
    nb::object oldest;
    double best = 0.0;
    for (nb::handle item : items) {
        double c = rt::to_double(rt::getattr(PyTuple_GET_ITEM(item.ptr(), 1), St.n_creation));
        if (!oldest.is_valid() || c < best) {
            best = c;
            oldest = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        }
    }
    remove(states, oldest);
    if (logger.enabled(rt::Logger::DEBUG)) logger.debug("Evicted state: " + rt::str(oldest));
    co_return nb::none();
}

// ------------------------------------------------------------------ decoherence sweep

// Seconds between sweeps: the configured value, or 60 without a configuration.
nb::object interval_of(nb::handle self) {
    nb::object config = rt::getattr(self, St.n_config);
    if (!rt::truthy(config)) return nb::int_(kDefaultIntervalS);
    return rt::getattr(config, St.n_interval);
}

// A positive, finite number of seconds; anything else would make the loop spin.
bool valid_interval(nb::handle v, double &seconds) {
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr())) return false;
    seconds = PyFloat_Check(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : PyLong_AsDouble(v.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return std::isfinite(seconds) && seconds > 0.0;
}

bool task_running(nb::handle task) {
    if (task.is_none() || !rt::truthy(task)) return false;
    nb::object done = rt::optional_attr(task, "done");
    if (!done.is_valid()) return false;
    return !rt::truthy(done());
}

Coro start(Args a) {
    nb::handle self = a.self();
    nb::object interval = interval_of(self);
    double seconds;
    if (!valid_interval(interval, seconds))
        rt::raise_value_error("decoherence_check_interval must be a positive number of seconds, got " +
                              rt::repr(interval));
    // One sweeping task per manager: a second start while it runs changes nothing.
    if (task_running(rt::getattr(self, St.n_task))) co_return nb::none();
    nb::object loop_coro = rt::call_method(self, St.n_loop);
    nb::object task = St.asyncio.get().attr("create_task")(loop_coro);
    rt::setattr(self, St.n_task, task);
    logger.info("State manager started");
    co_return nb::none();
}

Coro stop(Args a) {
    nb::handle self = a.self();
    nb::object task = rt::getattr(self, St.n_task);
    if (rt::truthy(task)) {
        rt::call_method(task, St.n_cancel);
        try {
            co_await task;
        } catch (nb::python_error &e) {
            if (!e.matches(St.asyncio.get().attr("CancelledError").ptr())) throw;
        }
    }
    logger.info("State manager stopped");
    co_return nb::none();
}

Coro decoherence_loop(Args a) {
    nb::handle self = a.self();
    nb::object cancelled = St.asyncio.get().attr("CancelledError");
    for (;;) {
        try {
            nb::object interval = interval_of(self);
            double seconds;
            if (!valid_interval(interval, seconds)) {
                // Logged like any failed pass, then the default wait instead of none at all.
                logger.error("Error in decoherence loop: decoherence_check_interval must be a positive number "
                             "of seconds, got " + rt::repr(interval));
                interval = nb::int_(kDefaultIntervalS);
            }
            nb::object sleeping = St.asyncio.get().attr("sleep")(interval);
            co_await sleeping;
            nb::object sweeping = rt::call_method(self, St.n_apply);
            co_await sweeping;
        } catch (nb::python_error &e) {
            if (e.matches(cancelled.ptr())) co_return nb::none();
            if (!e.matches(PyExc_Exception)) throw;
            logger.error("Error in decoherence loop: " + rt::str(e.value()));
        }
    }
}

Coro apply_decoherence(Args a) {
    nb::handle self = a.self();
    nb::object lock = rt::getattr(self, St.n_lock);
    nb::object acquiring = acquire(lock);
    co_await acquiring;
    nb::list removed;
    try {
        nb::dict states = states_of(self);
        double t = now();
        nb::object items = rt::steal_or_throw(PyDict_Items(states.ptr()));
        for (nb::handle item : items) {
            nb::handle id = PyTuple_GET_ITEM(item.ptr(), 0), state = PyTuple_GET_ITEM(item.ptr(), 1);
            if (coherent(state, t)) continue;
            rt::setattr(state, St.n_status, St.decohered.get());
            remove(states, id);
            removed.append(id);
        }
    } catch (...) {
        release(lock);
        throw;
    }
    release(lock);
    co_return removed;
}

void build(nb::module_ m) {
    nb::object enum_mod = rt::import("enum");
    {
        rt::ClassBuilder cb(m, "StateStatus", {enum_mod.attr("Enum")}, "Quantum state lifecycle status");
        cb.attr("CREATED", nb::str("created"))
            .attr("ACTIVE", nb::str("active"))
            .attr("MEASURED", nb::str("measured"))
            .attr("DECOHERED", nb::str("decohered"))
            .attr("ARCHIVED", nb::str("archived"));
        nb::object cls = cb.build();
        St.status_cls.set(cls);
        St.decohered.set(cls.attr("DECOHERED"));
        St.active.set(cls.attr("ACTIVE"));
        St.measured.set(cls.attr("MEASURED"));
    }
    {
        rt::ClassBuilder cb(m, "QuantumState", {}, "Represents a quantum state with metadata");
        cb.field("state_id", "str")
            .field("vector", "np.ndarray")
            .field("contexts", "List[Tuple[str, float]]")
            .field("coherence_time", "float")
            .field("creation_time", "float")
            .field("status", "StateStatus", St.status_cls.get().attr("CREATED"))
            .field("measurement_count", "int", nb::int_(0))
            .field("last_measured", "Optional[float]", nb::none())
            .method("is_coherent", {Arg("current_time", Kind::Float)}, is_coherent, "Check if state is still coherent");
        St.state_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "StateManager", {}, "Manages quantum states with superposition and coherence");
        cb.method("__init__", {Arg("config").none()},
                  [](Args &a) -> nb::object {
                      nb::handle self = a.self();
                      rt::setattr(self, St.n_config, a[1]);
                      rt::setattr(self, St.n_states, nb::dict());
                      rt::setattr(self, St.n_lock, St.asyncio.get().attr("Lock")());
                      rt::setattr(self, St.n_task, nb::none());
                      return nb::none();
                  })
            .coroutine("create_superposition",
                       {Arg("state_id", Kind::Str), Arg("vectors", Kind::List), Arg("contexts", Kind::List),
                        Arg("coherence_time", Kind::Float).none()},
                       create_superposition, "Create a quantum state in superposition of multiple contexts")
            .coroutine("measure_with_context", {Arg("state_id", Kind::Str), Arg("query_context", Kind::Str)},
                       measure_with_context, "Measure quantum state with context collapse")
            .method("get_state", {Arg("state_id", Kind::Str)}, get_state, "Retrieve a quantum state by ID")
            .method("update_state", {Arg("state_id", Kind::Str), Arg("new_vector")}, update_state,
                    "Update a quantum state with new vector")
            .method("get_coherent_states", {}, get_coherent_states, "Get all currently coherent states")
            .method("get_active_count", {}, [](Args &a) { return nb::int_(active_count(a.self())); },
                    "Get count of active coherent states")
            .method("get_state_count", {}, [](Args &a) { return nb::int_(active_count(a.self())); },
                    "Get number of active coherent states")
            .coroutine("_evict_oldest_state", {}, evict_oldest_state, "Evict oldest state when capacity is reached")
            .coroutine("start", {}, start, "Start the background decoherence sweep")
            .coroutine("stop", {}, stop, "Stop the background decoherence sweep")
            .coroutine("_decoherence_loop", {}, decoherence_loop, "Sweep expired states every interval")
            .coroutine("apply_decoherence", {}, apply_decoherence,
                       "Remove every expired state; returns the removed ids in table order");
        cb.build();
    }
}

} // namespace

LUMORA_MODULE(keelhold, m) {
    // The names the module's body imports, as its namespace would hold them.
    for (const char *name : {"asyncio", "logging", "time"}) m.attr(name) = rt::import(name);
    m.attr("np") = rt::import("numpy");
    nb::object dataclasses = rt::import("dataclasses"), typing = rt::import("typing");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    m.attr("Enum") = rt::import("enum").attr("Enum");
    for (const char *name : {"Dict", "List", "Optional", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);
    St.time_mod.set(rt::import("time"));
    St.asyncio.set(rt::import("asyncio"));
    rt::intern(St.n_states, "states");
    rt::intern(St.n_lock, "_lock");
    rt::intern(St.n_task, "_decoherence_task");
    rt::intern(St.n_config, "config");
    rt::intern(St.n_time, "time");
    rt::intern(St.n_vector, "vector");
    rt::intern(St.n_creation, "creation_time");
    rt::intern(St.n_coherence, "coherence_time");
    rt::intern(St.n_status, "status");
    rt::intern(St.n_count, "measurement_count");
    rt::intern(St.n_last, "last_measured");
    rt::intern(St.n_acquire, "acquire");
    rt::intern(St.n_release, "release");
    rt::intern(St.n_max, "max_quantum_states");
    rt::intern(St.n_default_ct, "default_coherence_time");
    rt::intern(St.n_interval, "decoherence_check_interval");
    rt::intern(St.n_evict, "_evict_oldest_state");
    rt::intern(St.n_loop, "_decoherence_loop");
    rt::intern(St.n_done, "done");
    rt::intern(St.n_cancel, "cancel");
    rt::intern(St.n_apply, "apply_decoherence");
    St.state_kw = rt::kwnames({"state_id", "vector", "contexts", "coherence_time", "creation_time", "status"});
    build(m);
}
