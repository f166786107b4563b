// In-memory superposition states of the vector database: one state per stored
// id, with a lifetime in milliseconds, capacity eviction and a periodic sweep.
// Every change of the table happens under one asyncio lock. Walks over a
// caller-sized table or list give the loop turns while they hold it, so other
// tasks and timeouts go on; table changes that need the lock wait for them.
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
// Lifetime of a state when neither the call nor a configuration supplies one.
constexpr double kDefaultCoherenceMs = 1000.0;
constexpr long long kDefaultIntervalS = 60;

rt::Logger logger(kModule);

LUMORA_NAMES(states, _lock, _decoherence_task, config, time, vector, creation_time, coherence_time, status,
             measurement_count, last_measured, acquire, release, max_quantum_states, default_coherence_time,
             decoherence_check_interval, _evict_oldest_state, _decoherence_loop, cancel, apply_decoherence);

struct State {
    rt::Immortal time_module, asyncio, state_cls, status_cls;
    // Each enum member is a single object, which lets coherent() compare pointers before anything
    // slower.
    rt::Immortal decohered, active, measured; // StateStatus members
    PyObject *state_kw = nullptr;             // keyword names of the QuantumState construction
};
State S;

// Gives seconds, while lifetimes are in milliseconds, hence the factor of 1000 in coherent().
double now() {
    // Looked up on every reading so that a patched time.time is honoured.
    nb::object f = rt::getattr(S.time_module.get(), N.time);
    return rt::to_double(rt::steal_or_throw(PyObject_CallNoArgs(f.ptr())));
}

nb::dict states_of(nb::handle self) {
    nb::object s = rt::getattr(self, N.states);
    // states is a public attribute that can be rebound, and the PyDict calls in this file, above
    // all the unchecked size macro, need a real dict.
    if (!PyDict_Check(s.ptr())) rt::raise_type_error("StateManager.states must be a dict");
    return nb::borrow<nb::dict>(s);
}

// Coherent while younger than its coherence time and not marked decohered.
bool coherent(nb::handle state, double current) {
    // Worked through: a state created at 10.0 with a lifetime of 1000 ms is coherent at 10.5,
    // where its age is 500, but not at 11.0, where the age equals the lifetime.
    double created = rt::to_double(rt::getattr(state, N.creation_time));
    nb::object ct = rt::getattr(state, N.coherence_time);
    double age = (current - created) * 1000.0;
    if (PyFloat_CheckExact(ct.ptr()) || PyLong_CheckExact(ct.ptr())) {
        // The negated less-than makes a NaN age or lifetime count as expired.
        if (!(age < rt::to_double(ct))) return false;
    } else {
        // A lifetime of another type goes through Python's comparison, which can run code outside
        // this module. That is one reason the walks work on snapshots.
        if (!rt::less(nb::float_(age), ct)) return false;
    }
    nb::object status = rt::getattr(state, N.status);
    // Identity settles the question for real StateStatus values: a member that is not this object
    // is not DECOHERED. The comparison at the end serves a status of some other type.
    if (status.ptr() == S.decohered.ptr()) return false;
    if (Py_TYPE(status.ptr()) == (PyTypeObject *) S.status_cls.ptr()) return true;
    return rt::compare(status, S.decohered.get(), Py_NE);
}

// The table's states, as a snapshot that later Python code cannot disturb.
nb::object snapshot_values(const nb::dict &states) { return rt::steal_or_throw(PyDict_Values(states.ptr())); }

// The state stored under id (a strong reference), or an invalid object.
nb::object lookup(const nb::dict &states, nb::handle id) { return rt::dict_get(states, id); }

// A missing id is no error, because a reader may have dropped it already. Other failures, such as
// one raised while hashing the id, are passed on.
void remove(const nb::dict &states, nb::handle id) {
    if (PyDict_DelItem(states.ptr(), id.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
    }
}

// The lock is entered with acquire()/release() around bodies that never suspend.
nb::object acquire(nb::handle lock) { return rt::call_method(lock, N.acquire); }
// Unlike acquiring, releasing needs no await, so it can be called from a catch block, where a C++
// coroutine may not suspend.
void release(nb::handle lock) { rt::call_method(lock, N.release); }

// Runs `body`, which never suspends, while the acquired lock is held; the lock
// is released on every way out.
template <class F> nb::object holding(nb::handle lock, F &&body) {
    // body is an ordinary callable and cannot co_await. create_superposition() and
    // apply_decoherence() suspend while they hold the lock, so they write out the same try and
    // release themselves.
    nb::object result;
    try {
        result = body();
    } catch (...) {
        release(lock);
        throw;
    }
    release(lock);
    return result;
}

// ------------------------------------------------------------------ QuantumState

LUMORA_ARGS(CoherentArgs, self, current_time);
// current_time must be in seconds on the same clock as creation_time.
nb::object is_coherent(Args &a) { return nb::bool_(coherent(a.self(), a.to_double(CoherentArgs::current_time))); }

// ------------------------------------------------------------------ StateManager

LUMORA_ARGS(CreateArgs, self, state_id, vectors, contexts, coherence_time);
// Works in a fixed order under the lock: make room, weight the contexts, choose a lifetime, read
// the clock, insert. The lock stays held across the awaits, so another create, measurement or
// sweep has to wait; get_state() and update_state() do not use it and can still run in between.
Coro create_superposition(Args a) {
    using P = CreateArgs;
    nb::handle self = a.self();
    // Refused before anything changes: an empty list has no weight and no vector.
    if (PyList_GET_SIZE(a[P::contexts].ptr()) == 0) rt::raise_value_error("contexts must not be empty");
    if (PyList_GET_SIZE(a[P::vectors].ptr()) == 0) rt::raise_value_error("vectors must not be empty");
    nb::object lock = rt::getattr(self, N._lock);
    nb::object acquiring = acquire(lock);
    // The lock is held only once this await finishes, so the try block starts after it: a call
    // cancelled while waiting must not release a lock it never got.
    co_await acquiring;
    nb::object result;
    try {
        nb::dict states = states_of(self);
        nb::object config = rt::getattr(self, N.config);
        // Without a configuration there is no capacity limit.
        bool has_config = rt::truthy(config);
        nb::handle id = a[P::state_id];
        // Replacing a stored id frees its own slot, so nothing else is evicted.
        if (has_config && !lookup(states, id).is_valid()) {
            nb::object cap = rt::getattr(config, N.max_quantum_states);
            nb::object n = nb::int_((long long) PyDict_GET_SIZE(states.ptr()));
            // One state makes way: with a cap of 3 and 3 stored, eviction leaves 2 and the insert
            // brings the table back to 3. The method is called through the instance, so a subclass
            // can replace the policy.
            if (rt::compare(n, cap, Py_GE)) {
                nb::object evicting = rt::call_method(self, N._evict_oldest_state);
                co_await evicting;
            }
        }
        nb::list contexts = nb::borrow<nb::list>(a[P::contexts]);
        // A copy, because the loop below gives up turns in which the caller could change its own
        // list.
        nb::object names = rt::steal_or_throw(PyList_GetSlice(contexts.ptr(), 0, PY_SSIZE_T_MAX));
        Py_ssize_t n = PyList_GET_SIZE(names.ptr());
        if (n == 0) rt::raise_value_error("contexts must not be empty"); // emptied while waiting for the lock
        // Every context gets the same share: four contexts get 0.25 each.
        nb::object weight = nb::float_(1.0 / (double) n);
        nb::object pairs = rt::steal_or_throw(PyList_New(n));
        rt::Pacer pace;
        for (Py_ssize_t i = 0; i < n; ++i) {
            co_await pace;
            // The tuple takes its own references to the name and the weight; the list then takes
            // over the tuple.
            PyObject *t = rt::check(PyTuple_Pack(2, PyList_GET_ITEM(names.ptr(), i), weight.ptr()));
            PyList_SET_ITEM(pairs.ptr(), i, t);
        }
        nb::object ct;
        nb::handle given = a[P::coherence_time];
        // A lifetime of 0 counts as not given, just like None, and the default applies.
        if (!given.is_none() && rt::truthy(given)) ct = nb::borrow(given);
        else if (has_config) ct = rt::getattr(config, N.default_coherence_time);
        else ct = nb::float_(kDefaultCoherenceMs);
        // Only the first vector is stored. The bounds-checked call is needed here: if the list was
        // emptied while this call waited, it sets an IndexError instead of reading past the end.
        nb::object vector = nb::borrow(PyList_GetItem(a[P::vectors].ptr(), 0));
        if (!vector.is_valid()) throw nb::python_error();
        // Read after all the waiting, so the lifetime starts when the state is stored and not when
        // the call was made.
        nb::object created = nb::float_(now());
        nb::object state = rt::call_kw(S.state_cls.get(), S.state_kw,
                                       {id.ptr(), vector.ptr(), pairs.ptr(), ct.ptr(), created.ptr(), S.active.ptr()});
        // Overwrites an earlier state of the same id, which keeps its place in the table's order.
        if (PyDict_SetItem(states.ptr(), id.ptr(), state.ptr()) < 0) throw nb::python_error();
        if (logger.enabled(rt::Logger::DEBUG)) logger.debug("Created superposition state: " + a.to_string(P::state_id));
        result = state;
    } catch (...) {
        release(lock);
        throw;
    }
    release(lock);
    co_return result;
}

LUMORA_ARGS(MeasureArgs, self, state_id, query_context);
// Gives the stored vector, or None when the id is missing or its state has expired. Measuring
// changes the status but neither removes the state nor moves its creation time, so it can be
// measured again until its lifetime ends.
Coro measure_with_context(Args a) {
    nb::handle self = a.self(), id = a[MeasureArgs::state_id];
    nb::object lock = rt::getattr(self, N._lock);
    nb::object acquiring = acquire(lock);
    co_await acquiring;
    co_return holding(lock, [&]() -> nb::object {
        nb::dict states = states_of(self);
        nb::object state = lookup(states, id);
        if (!state.is_valid()) return nb::none();
        // One reading serves both the expiry test and last_measured.
        double t = now();
        if (!coherent(state, t)) {
            // Marked before removal, so code still holding the object can see that it has expired.
            rt::setattr(state, N.status, S.decohered.get());
            remove(states, id);
            return nb::none();
        }
        rt::setattr(state, N.status, S.measured.get());
        nb::object count = rt::getattr(state, N.measurement_count);
        rt::setattr(state, N.measurement_count, rt::add(count, nb::int_(1)));
        rt::setattr(state, N.last_measured, nb::float_(t));
        return rt::getattr(state, N.vector);
    });
}

LUMORA_ARGS(StateIdArgs, self, state_id);
// A plain function that takes no lock and drops an expired entry on the spot. It can therefore run
// during the turns a lock holder gives away, which is why eviction and sweep look up each id
// again.
nb::object get_state(Args &a) {
    nb::handle id = a[StateIdArgs::state_id];
    nb::dict states = states_of(a.self());
    nb::object state = lookup(states, id);
    if (!state.is_valid()) return nb::none();
    if (coherent(state, now())) return state;
    remove(states, id);
    return nb::none();
}

LUMORA_ARGS(UpdateArgs, self, state_id, new_vector);
// Moving creation_time to now restarts the lifetime along with the new vector. An id that is not
// stored is ignored without an error. The status is left alone, so a state already marked
// DECOHERED does not become coherent again.
nb::object update_state(Args &a) {
    nb::object state = lookup(states_of(a.self()), a[UpdateArgs::state_id]);
    if (!state.is_valid()) return nb::none();
    rt::setattr(state, N.vector, a[UpdateArgs::new_vector]);
    rt::setattr(state, N.creation_time, nb::float_(now()));
    return nb::none();
}

// Judges every state against one clock reading. Expired states are left out but stay in the table,
// and the result holds the state objects themselves, not copies.
nb::object get_coherent_states(Args &a) {
    nb::object values = snapshot_values(states_of(a.self()));
    double t = now();
    nb::list out;
    for (nb::handle s : values)
        if (coherent(s, t)) out.append(s);
    return out;
}

// Serves both get_active_count and get_state_count. Expired entries not yet swept are left out, so
// the result can be lower than the table size that create_superposition() compares with the cap.
long long active_count(nb::handle self) {
    nb::object values = snapshot_values(states_of(self));
    double t = now();
    long long n = 0;
    for (nb::handle s : values) n += coherent(s, t) ? 1 : 0;
    return n;
}

// Must run with the lock held and does not take it: create_superposition() already has it, and an
// asyncio lock acquired twice by one task would wait forever. Age alone decides, so a state with a
// short lifetime that has already expired gets no preference.
Coro evict_oldest_state(Args a) {
    nb::dict states = states_of(a.self());
    if (PyDict_GET_SIZE(states.ptr()) == 0) co_return nb::none();
    // A copy of the ids, because the table can change during a turn and Python refuses to go on
    // iterating a dict whose size has changed.
    nb::object ids = rt::steal_or_throw(PyDict_Keys(states.ptr()));
    nb::object oldest;
    double best = 0.0;
    rt::Pacer pace;
    for (nb::handle id : ids) {
        co_await pace;
        nb::object state = lookup(states, id); // a reader may drop it during a turn
        if (!state.is_valid()) continue;
        double c = rt::to_double(rt::getattr(state, N.creation_time));
        // The strict comparison keeps the earlier table entry on a tie: creation times 5, 3, 3
        // select the second state.
        if (!oldest.is_valid() || c < best) {
            best = c;
            oldest = nb::borrow(id);
        }
    }
    // Possible even though the table was not empty at the start, if every id vanished during the
    // turns.
    if (!oldest.is_valid()) co_return nb::none();
    remove(states, oldest);
    if (logger.enabled(rt::Logger::DEBUG)) logger.debug("Evicted state: " + rt::str(oldest));
    co_return nb::none();
}

// ------------------------------------------------------------------ decoherence sweep

// Seconds between sweeps: the configured value, or 60 without a configuration.
nb::object interval_of(nb::handle self) {
    nb::object config = rt::getattr(self, N.config);
    if (!rt::truthy(config)) return nb::int_(kDefaultIntervalS);
    return rt::getattr(config, N.decoherence_check_interval);
}

// A positive, finite number of seconds; anything else would make the loop spin.
bool valid_interval(nb::handle v, double &seconds) {
    // Subclasses pass too, so True counts as one second. None and strings are refused.
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr())) return false;
    seconds = PyFloat_Check(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : PyLong_AsDouble(v.ptr());
    // An int too large for a double is reported as -1.0 with an error set. That error is cleared
    // because the callers raise or log their own message. A real -1 has no error set and fails the
    // test below.
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return std::isfinite(seconds) && seconds > 0.0;
}

// A finished or cancelled task counts as not running, so start() can replace it; so does None or
// an object without a done attribute.
bool task_running(nb::handle task) {
    if (task.is_none() || !rt::truthy(task)) return false;
    nb::object done = rt::optional_attr(task, "done");
    if (!done.is_valid()) return false;
    return !rt::truthy(done());
}

// The interval is checked first, so a bad configuration raises even while a sweep is running.
// Nothing is awaited between the task check and storing the new task, so two starts on the same
// event loop cannot both create one.
Coro start(Args a) {
    nb::handle self = a.self();
    nb::object interval = interval_of(self);
    double seconds;
    if (!valid_interval(interval, seconds))
        rt::raise_value_error("decoherence_check_interval must be a positive number of seconds, got " +
                              rt::repr(interval));
    // One sweeping task per manager: a second start while it runs changes nothing.
    if (task_running(rt::getattr(self, N._decoherence_task))) co_return nb::none();
    nb::object loop_coro = rt::call_method(self, N._decoherence_loop);
    nb::object task = S.asyncio.get().attr("create_task")(loop_coro);
    // This reference keeps the task alive, since asyncio itself holds only weak references to
    // tasks.
    rt::setattr(self, N._decoherence_task, task);
    logger.info("State manager started");
    co_return nb::none();
}

// Cancels the task and then waits for it, which gives an interrupted sweep the chance to release
// the lock. The finished task stays on the attribute; task_running() sees that it is done, so the
// manager can be started again.
Coro stop(Args a) {
    nb::handle self = a.self();
    nb::object task = rt::getattr(self, N._decoherence_task);
    if (rt::truthy(task)) {
        rt::call_method(task, N.cancel);
        try {
            co_await task;
        } catch (nb::python_error &e) {
            // The loop itself turns cancellation into a normal return, but CancelledError still
            // arrives here when the task was cancelled before its first step. Other errors go on
            // to the caller.
            if (!e.matches(S.asyncio.get().attr("CancelledError").ptr())) throw;
        }
    }
    logger.info("State manager stopped");
    co_return nb::none();
}

// Sleeps before it sweeps, so the first sweep comes a full interval after the start. The interval
// is read again on each pass, so a changed configuration counts from the next sleep.
Coro decoherence_loop(Args a) {
    nb::handle self = a.self();
    nb::object cancelled = S.asyncio.get().attr("CancelledError");
    for (;;) {
        try {
            nb::object interval = interval_of(self);
            double seconds;
            if (!valid_interval(interval, seconds)) {
                // Logged like any failed pass, then the default wait instead of none at all.
                logger.error("Error in decoherence loop: decoherence_check_interval must be a positive number "
                             "of seconds, got " +
                             rt::repr(interval));
                interval = nb::int_(kDefaultIntervalS);
            }
            nb::object sleeping = S.asyncio.get().attr("sleep")(interval);
            co_await sleeping;
            // apply_decoherence() takes the lock itself, so the loop must not hold it here.
            nb::object sweeping = rt::call_method(self, N.apply_decoherence);
            co_await sweeping;
        } catch (nb::python_error &e) {
            // Tested before anything is logged, because cancellation is how stop() ends the loop.
            if (e.matches(cancelled.ptr())) co_return nb::none();
            // Lets KeyboardInterrupt and SystemExit out, which are not subclasses of Exception.
            // Ordinary errors are logged and the loop carries on.
            if (!e.matches(PyExc_Exception)) throw;
            logger.error("Error in decoherence loop: " + rt::str(e.value()));
        }
    }
}

// Holds the lock for the whole walk, turns included, so creates and measurements wait until it
// ends. The result names only what this sweep removed; an entry that a reader dropped meanwhile is
// not in it.
Coro apply_decoherence(Args a) {
    nb::handle self = a.self();
    nb::object lock = rt::getattr(self, N._lock);
    nb::object acquiring = acquire(lock);
    co_await acquiring;
    nb::list removed;
    try {
        nb::dict states = states_of(self);
        // Taken once for the whole sweep. A state renewed by update_state() during a turn then has
        // a creation time later than t, hence a negative age, and is kept.
        double t = now();
        // The ids only (one list, no pair per entry), each state read when its turn comes.
        nb::object ids = rt::steal_or_throw(PyDict_Keys(states.ptr()));
        rt::Pacer pace;
        for (nb::handle id : ids) {
            co_await pace;
            // During a turn a reader may have dropped the id already.
            nb::object state = lookup(states, id);
            if (!state.is_valid() || coherent(state, t)) continue;
            rt::setattr(state, N.status, S.decohered.get());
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

LUMORA_ARGS(InitArgs, self, config);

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
        // Has to be set before QuantumState is built below, because the default of its status
        // field is read from here.
        S.status_cls.set(cls);
        S.decohered.set(cls.attr("DECOHERED"));
        S.active.set(cls.attr("ACTIVE"));
        S.measured.set(cls.attr("MEASURED"));
    }
    {
        rt::ClassBuilder cb(m, "QuantumState", {}, "Represents a quantum state with metadata");
        // Fields without a default come first, as a dataclass requires. A state built directly
        // starts as CREATED, whereas create_superposition() passes ACTIVE.
        cb.field("state_id", "str")
            .field("vector", "np.ndarray")
            .field("contexts", "List[Tuple[str, float]]")
            .field("coherence_time", "float")
            .field("creation_time", "float")
            .field("status", "StateStatus", S.status_cls.get().attr("CREATED"))
            .field("measurement_count", "int", nb::int_(0))
            .field("last_measured", "Optional[float]", nb::none())
            .method("is_coherent", rt::sig<CoherentArgs>({Arg("current_time", Kind::Float)}), is_coherent,
                    "Check if state is still coherent");
        S.state_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "StateManager", {}, "Manages quantum states with superposition and coherence");
        cb.method(
              "__init__", rt::sig<InitArgs>({Arg("config").none()}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  // The object itself is kept, so later changes to its limits and interval take
                  // effect on a running manager.
                  rt::setattr(self, N.config, a[InitArgs::config]);
                  rt::setattr(self, N.states, nb::dict());
                  // Each manager has its own lock, so separate tables do not hold each other up.
                  rt::setattr(self, N._lock, S.asyncio.get().attr("Lock")());
                  rt::setattr(self, N._decoherence_task, nb::none());
                  return nb::none();
              },
              "Empty state table. `config` (a DatabaseConfig) supplies max_quantum_states,\n"
              "default_coherence_time and decoherence_check_interval when given.")
            .coroutine("create_superposition",
                       rt::sig<CreateArgs>({Arg("state_id", Kind::Str), Arg("vectors", Kind::List),
                                            Arg("contexts", Kind::List), Arg("coherence_time", Kind::Float).none()}),
                       create_superposition, "Create a quantum state in superposition of multiple contexts")
            .coroutine("measure_with_context",
                       rt::sig<MeasureArgs>({Arg("state_id", Kind::Str), Arg("query_context", Kind::Str)}),
                       measure_with_context, "Measure quantum state with context collapse")
            .method("get_state", rt::sig<StateIdArgs>({Arg("state_id", Kind::Str)}), get_state,
                    "Retrieve a quantum state by ID")
            .method("update_state", rt::sig<UpdateArgs>({Arg("state_id", Kind::Str), Arg("new_vector")}), update_state,
                    "Update a quantum state with new vector")
            .method("get_coherent_states", {}, get_coherent_states, "Get all currently coherent states")
            .method(
                "get_active_count", {}, [](Args &a) { return nb::int_(active_count(a.self())); },
                "Get count of active coherent states")
            .method(
                "get_state_count", {}, [](Args &a) { return nb::int_(active_count(a.self())); },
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
    m.attr("__doc__") = "In-memory superposition states of the vector database, with lifetimes and eviction.";
    // The names the module's body imports, as its namespace would hold them.
    for (const char *name : {"asyncio", "logging", "time"}) m.attr(name) = rt::import(name);
    m.attr("np") = rt::import("numpy");
    nb::object dataclasses = rt::import("dataclasses"), typing = rt::import("typing");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    m.attr("Enum") = rt::import("enum").attr("Enum");
    for (const char *name : {"Dict", "List", "Optional", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);
    S.time_module.set(rt::import("time"));
    S.asyncio.set(rt::import("asyncio"));
    N.intern_all();
    // These names pair by position with the values create_superposition() passes, so both lists
    // must change together.
    S.state_kw = rt::kwnames({"state_id", "vector", "contexts", "coherence_time", "creation_time", "status"});
    build(m);
}
