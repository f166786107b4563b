// Per-backend monitor of circuit executions: aggregates, cost breakdowns,
// bounded histories with execution-time percentiles, a printed summary and a
// JSON export. The export is written where the caller says and holds each
// execution's metadata in clear text.
#include <lumora/runtime/runtime.hpp>
#include <lumora/storage/durable.hpp>

#include <datetime.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::getattr;
using rt::Kind;
using rt::setattr;

namespace {

// The sorted latency window of one backend, kept in step with its deque so a
// record costs one insertion and one removal instead of a copy and a sort.
struct Window {
    nb::object deque; // the deque this window mirrors
    // Ascending and free of NaN. NaN compares false with everything, so a single one in here would
    // break the binary searches below. Equal latencies are kept as separate entries, because the
    // window stands for a multiset.
    std::vector<double> sorted;
    // NaN samples are only counted. They still add to size(), which must equal the deque's length
    // for the window to be accepted as in step, and one is enough to turn the percentiles into
    // NaN.
    size_t nan_count = 0;
    size_t size() const { return sorted.size() + nan_count; }
    void insert(double v) {
        if (std::isnan(v)) {
            ++nan_count;
            return;
        }
        // upper_bound places a duplicate after its equals, which keeps the order without moving
        // them. The search is logarithmic; shifting the tail of the vector is linear, but still
        // cheaper than sorting the whole window again.
        sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), v), v);
    }
    // Removes one occurrence of v and reports whether it was there. False means the window no
    // longer matches its deque, and record_execution answers that by rebuilding the window from
    // the deque.
    bool erase(double v) {
        if (std::isnan(v)) {
            if (nan_count == 0) return false;
            --nan_count;
            return true;
        }
        auto it = std::lower_bound(sorted.begin(), sorted.end(), v);
        // lower_bound gives the first element not less than v, which need not be v itself. Erasing
        // 2.5 from {1, 2, 3} lands on 3, so without the equality test the wrong sample would be
        // dropped.
        if (it == sorted.end() || *it != v) return false;
        sorted.erase(it);
        return true;
    }
};

// The native half of a monitor, held in a capsule on the Python object. The capacity is fixed when
// __init__ runs, so assigning history_size later changes the attribute but not the length of new
// deques. The windows are keyed by the backend name as a string.
struct MonitorState {
    long long capacity = 0;
    std::unordered_map<std::string, Window> windows;
};

// The attribute names this code reads through N. The module body calls N.intern_all() before it
// registers any class or function, so the handlers can use them without making a string on each
// access.
LUMORA_NAMES(history_size, enable_detailed_logging, backend_metrics, cost_metrics, execution_history, latency_history,
             start_time, total_executions, _gaugewell_state, update, add_cost, append, isoformat, timestamp,
             successful_executions, failed_executions, total_shots, total_cost, total_execution_time, total_queue_time,
             avg_execution_time, avg_queue_time, avg_cost_per_execution, min_execution_time, max_execution_time,
             p50_execution_time, p95_execution_time, p99_execution_time, success_rate, throughput, first_execution,
             last_execution, cost_by_circuit_size, cost_by_shots, cost_over_time, backends, end_time, total_successful,
             total_failed, overall_success_rate, total_backends, get_summary, to_dict, write, success, shots, cost,
             execution_time, queue_time);

// References filled in once while the module loads and used by the handlers afterwards.
// record_execution and get_summary build the classes stored here, whereas create_gaugewell looks
// PerformanceMonitor up through globals at each call.
struct State {
    rt::Immortal execution_metrics_cls, backend_metrics_cls, cost_metrics_cls, metrics_summary_cls;
    rt::Immortal module, deque, now, asdict, json_dumps, defaultdict_float;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;
rt::Logger logger("lumora.monitoring.gaugewell");

// Goes through PyObject_Format, so a spec means the same as in Python's format() and the value's
// own type does the formatting. Integers of any size and replaced attribute types therefore print
// as they would from Python.
nb::object fmt(nb::handle v, const char *spec) {
    nb::object s = nb::str(spec);
    return rt::steal_or_throw(PyObject_Format(v.ptr(), s.ptr()));
}
std::string fmt_s(nb::handle v, const char *spec) { return rt::str(fmt(v, spec)); }

// Reads, adds and stores as Python objects, so integer counters do not wrap at 64 bits. The sum is
// a new object bound back to the attribute; the old value is not changed in place.
void add_to(nb::handle obj, const rt::Immortal &name, nb::handle v) {
    setattr(obj, name, rt::add(getattr(obj, name), v));
}

// Looked up on the module each time, so a caller (or a test) may swap the clock.
nb::object now() {
    // The module's datetime attribute is the datetime class, not the standard module of the same
    // name, so a replacement needs a now() of its own. Called without a time zone, the standard
    // class returns a naive local time.
    nb::object dt = rt::steal_or_throw(PyObject_GetAttrString(S.module.ptr(), "datetime"));
    return dt.attr("now")();
}

// ------------------------------------------------------------------ records

LUMORA_ARGS(UpdateArgs, self, metric);
// Folds one execution into the record. The counters and sums come first, because the averages, the
// success rate and the throughput below are all derived from the updated totals rather than
// adjusted step by step.
nb::object backend_update(Args &a) {
    nb::handle self = a.self(), m = a[UpdateArgs::metric];
    nb::object one = nb::int_(1);
    add_to(self, N.total_executions, one);
    if (rt::truthy(getattr(m, N.success))) add_to(self, N.successful_executions, one);
    else add_to(self, N.failed_executions, one);
    add_to(self, N.total_shots, getattr(m, N.shots));
    add_to(self, N.total_cost, getattr(m, N.cost));
    nb::object et = getattr(m, N.execution_time);
    add_to(self, N.total_execution_time, et);
    add_to(self, N.total_queue_time, getattr(m, N.queue_time));
    // The minimum starts at infinity, so the first finite time replaces it. The maximum starts at
    // 0.0 and moves only for a time above that. Both tests are strict, so an equal time leaves the
    // stored value alone.
    if (rt::less(et, getattr(self, N.min_execution_time))) setattr(self, N.min_execution_time, et);
    if (rt::less(getattr(self, N.max_execution_time), et)) setattr(self, N.max_execution_time, et);
    nb::object total = getattr(self, N.total_executions);
    nb::object zero = nb::int_(0);
    // Guards the divisions for a record whose counter was set to zero or below from outside. After
    // three successes and one failure, for example, the success rate becomes 3 / 4 = 0.75.
    if (rt::less(zero, total)) {
        setattr(self, N.avg_execution_time, rt::div(getattr(self, N.total_execution_time), total));
        setattr(self, N.avg_queue_time, rt::div(getattr(self, N.total_queue_time), total));
        setattr(self, N.avg_cost_per_execution, rt::div(getattr(self, N.total_cost), total));
        setattr(self, N.success_rate, rt::div(getattr(self, N.successful_executions), total));
    }
    nb::object ts = getattr(m, N.timestamp);
    // The first timestamp is set once and then kept, while the last one follows the latest call.
    // The last is the most recently recorded, which after a clock change need not be the latest in
    // time.
    if (getattr(self, N.first_execution).is_none()) setattr(self, N.first_execution, ts);
    setattr(self, N.last_execution, ts);
    nb::object first = getattr(self, N.first_execution), last = getattr(self, N.last_execution);
    if (!first.is_none() && !last.is_none()) {
        nb::object delta = rt::sub(last, first);
        double duration = rt::to_double(delta.attr("total_seconds")());
        // With a single execution first and last coincide, the duration is zero and the throughput
        // keeps its previous value, 0.0 on a new record. Two executions 4 seconds apart give 2 / 4
        // = 0.5 per second. A negative duration, from a clock set back, is skipped as well.
        if (duration > 0) setattr(self, N.throughput, rt::div(total, nb::float_(duration)));
    }
    return nb::none();
}

LUMORA_ARGS(AddCostArgs, self, cost, qubits, shots, timestamp);
// Adds one cost to the total, to both breakdowns and to the timeline. The total and the breakdowns
// keep running sums; the timeline keeps the single amounts, and cumulative() sums them only when
// asked.
nb::object cost_add(Args &a) {
    using P = AddCostArgs;
    nb::handle self = a.self();
    nb::handle cost = a[P::cost], qubits = a[P::qubits], shots = a[P::shots], ts = a[P::timestamp];
    add_to(self, N.total_cost, cost);
    // Both breakdowns are updated by the same steps, and the address of the interned name tells
    // which key to use. A cost of 0.2 for 5 qubits and 1000 shots adds 0.2 under 5 in one map and
    // under 1000 in the other.
    for (const rt::Immortal *map : {&N.cost_by_circuit_size, &N.cost_by_shots}) {
        nb::object d = getattr(self, *map);
        nb::handle key = map == &N.cost_by_circuit_size ? qubits : shots;
        // The maps are created as defaultdict(float), so the first cost under a new key is added
        // to 0.0. A plain dict put in their place would raise KeyError here.
        nb::object cur = rt::item(d, key);
        rt::set_item(d, key, rt::add(cur, cost));
    }
    // This list has no maximum length, unlike the execution and latency deques. The cost timeline
    // therefore still covers executions that have already dropped out of the history.
    nb::object lst = getattr(self, N.cost_over_time);
    nb::object pair = nb::make_tuple(ts, cost);
    rt::call_method(lst, N.append, {pair.ptr()});
    return nb::none();
}

// Used for the first and last execution, which are None on a record that has not been updated yet.
// None passes through and becomes null in JSON.
nb::object iso_or_none(nb::handle v) {
    if (v.is_none()) return nb::none();
    return rt::call_method(v, N.isoformat);
}

// asdict copies the fields recursively, so changing the result does not reach the stored record.
// The timestamp is then overwritten with ISO text, because the json module cannot encode a
// datetime.
nb::object exec_to_dict(Args &a) {
    nb::object d = rt::vcall(S.asdict.get(), {a.self().ptr()});
    nb::object ts = getattr(a.self(), N.timestamp);
    d[nb::str("timestamp")] = rt::call_method(ts, N.isoformat);
    return d;
}

nb::object summary_to_dict(Args &a) {
    nb::handle self = a.self();
    nb::object backends = getattr(self, N.backends);
    // PyMapping_Items returns a new list, so the loop does not depend on the backends mapping
    // staying the same size while Python code runs inside asdict and isoformat.
    nb::object items = rt::steal_or_throw(PyMapping_Items(backends.ptr()));
    nb::dict bdict;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        nb::object name = pair[0], rec = pair[1];
        nb::object d = rt::vcall(S.asdict.get(), {rec.ptr()});
        for (const char *k : {"first_execution", "last_execution"}) {
            // The two optional times are converted inside the copy made by asdict, so the live
            // BackendMetrics keeps its datetime objects and can go on subtracting them.
            nb::str key(k);
            d[key] = iso_or_none(d[key]);
        }
        bdict[name] = d;
    }
    nb::dict out;
    const std::pair<const char *, const rt::Immortal *> plain[] = {{"total_backends", &N.total_backends},
                                                                   {"total_executions", &N.total_executions},
                                                                   {"total_successful", &N.total_successful},
                                                                   {"total_failed", &N.total_failed},
                                                                   {"total_cost", &N.total_cost},
                                                                   {"total_shots", &N.total_shots},
                                                                   {"overall_success_rate", &N.overall_success_rate},
                                                                   {"avg_execution_time", &N.avg_execution_time},
                                                                   {"total_execution_time", &N.total_execution_time}};
    for (auto &[k, slot] : plain) out[k] = getattr(self, *slot);
    // The summary's own start and end must be real datetimes. Unlike the per-backend times they
    // are not tested for None, and a summary built by hand with None there raises here.
    out["start_time"] = rt::call_method(getattr(self, N.start_time), N.isoformat);
    out["end_time"] = rt::call_method(getattr(self, N.end_time), N.isoformat);
    out["backends"] = bdict;
    return out;
}

// ------------------------------------------------------------------ monitor

MonitorState &state_of(nb::handle self) {
    nb::object cap = getattr(self, N._gaugewell_state);
    auto *st = static_cast<MonitorState *>(PyCapsule_GetPointer(cap.ptr(), "lumora.gaugewell.state"));
    if (!st) throw nb::python_error();
    return *st;
}

// The callers pass the result straight to PyDict functions, which need a real dict. Since the
// attributes can be rebound from Python, the type is tested on each access and a clear TypeError
// is raised instead.
nb::object dict_attr(nb::handle self, const rt::Immortal &name) {
    nb::object d = getattr(self, name);
    if (!PyDict_Check(d.ptr())) rt::raise_type_error("monitor attribute is not a dictionary");
    return d;
}

double percentile(const Window &w, double q) {
    if (w.nan_count) return std::nan("");
    const auto &v = w.sorted;
    const size_t n = v.size();
    const double h = static_cast<double>(n - 1) * (q / 100.0);
    const double fi = std::floor(h);
    const size_t i = static_cast<size_t>(fi);
    const double t = h - fi;
    // Keeps the upper neighbour inside the vector. With one sample i is 0 and j becomes min(1, 0)
    // = 0, so the difference is zero and that sample is the answer for each percentile.
    const size_t j = std::min(i + 1, n - 1);
    const double diff = v[j] - v[i];
    // Interpolates from whichever end is nearer, which limits rounding error and gives exactly
    // v[j] as t approaches 1. For {1, 2, 3, 4} and q = 50, t is 0.5, so the second form gives 3 -
    // 1 * 0.5 = 2.5.
    return t < 0.5 ? v[i] + diff * t : v[j] - diff * (1.0 - t);
}

void set_percentiles(nb::handle self, nb::handle name, const Window &w) {
    // A window stays empty when the capacity is 0. The percentile fields then keep their current
    // values, 0.0 on a new record, and the test also protects percentile() from an empty vector.
    if (w.size() == 0) return;
    nb::object bm = rt::dict_get(dict_attr(self, N.backend_metrics), name);
    if (!bm.is_valid()) {
        // the literal algorithm would fail on the missing record; nothing to set
        rt::raise(PyExc_KeyError, rt::repr(name));
    }
    setattr(bm, N.p50_execution_time, nb::float_(percentile(w, 50)));
    setattr(bm, N.p95_execution_time, nb::float_(percentile(w, 95)));
    setattr(bm, N.p99_execution_time, nb::float_(percentile(w, 99)));
}

// Finds the backend's latency deque or creates and stores an empty one. The second argument is the
// deque's maximum length, so an append to a full deque silently drops the oldest entry;
// record_execution has to look at that entry beforehand.
nb::object latency_deque(nb::handle self, nb::handle name, const MonitorState &st) {
    nb::object lat = dict_attr(self, N.latency_history);
    nb::object dq = rt::dict_get(lat, name);
    if (!dq.is_valid()) {
        dq = rt::vcall(S.deque.get(), {nb::list().ptr(), nb::int_(st.capacity).ptr()});
        lat[name] = dq;
    }
    return dq;
}

// Recomputes a window from its deque, at the cost of a full sort. The result is built aside and
// moved in at the end, so an item that cannot be converted to a double throws and leaves the old
// window unchanged.
void rebuild(Window &w, nb::handle dq) {
    nb::object items = rt::snapshot(dq);
    Window fresh;
    // Holding a reference keeps the deque alive, so its address cannot be reused by another deque.
    // The pointer comparison in record_execution depends on that.
    fresh.deque = nb::borrow(dq);
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    fresh.sorted.reserve((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v = rt::to_double(nb::borrow(PyList_GET_ITEM(items.ptr(), i)));
        if (std::isnan(v)) ++fresh.nan_count;
        else fresh.sorted.push_back(v);
    }
    std::sort(fresh.sorted.begin(), fresh.sorted.end());
    w = std::move(fresh);
}

// Methods that name one backend.
LUMORA_ARGS(BackendArgs, self, backend_name);

// Rebuilds the window whatever its state, so it also picks up edits made directly to the latency
// deque. For an unknown backend it creates an empty deque and sets nothing; latencies without a
// matching BackendMetrics raise KeyError.
nb::object update_percentiles(Args &a) {
    nb::handle self = a.self(), name = a[BackendArgs::backend_name];
    MonitorState &st = state_of(self);
    nb::object dq = latency_deque(self, name, st);
    Window &w = st.windows[rt::str(name)];
    rebuild(w, dq);
    set_percentiles(self, name, w);
    return nb::none();
}

// The finiteness test also rejects NaN, which would pass a plain v < 0 check because comparisons
// with NaN are false. Zero is accepted. One NaN or infinity let in here would stay in the running
// sums for good.
void check_amount(const char *name, double v) {
    if (!std::isfinite(v) || v < 0) rt::raise_value_error(std::string(name) + " must be a finite non-negative number");
}

// These names are the positions of the arguments in Args, with self first. The list given to
// rt::sig in the module body leaves self out but must keep the others in the same order, or a
// handler would read the wrong argument.
LUMORA_ARGS(InitArgs, self, history_size, enable_detailed_logging);
nb::object monitor_init(Args &a) {
    nb::handle self = a.self();
    const long long cap = a.to_int(InitArgs::history_size);
    // Tested before anything is allocated or stored. Zero is allowed and means that nothing is
    // retained, while the aggregates are still kept.
    if (cap < 0) rt::raise_value_error("history_size must be non-negative");
    auto *st = new MonitorState;
    st->capacity = cap;
    // From here the capsule owns the state and frees it when the last reference goes. Running
    // __init__ again replaces the capsule, and with it the old windows and capacity.
    nb::object capsule = rt::steal_or_throw(PyCapsule_New(st, "lumora.gaugewell.state", [](PyObject *c) {
        delete static_cast<MonitorState *>(PyCapsule_GetPointer(c, "lumora.gaugewell.state"));
    }));
    setattr(self, N._gaugewell_state, capsule);
    setattr(self, N.history_size, a[InitArgs::history_size]);
    setattr(self, N.enable_detailed_logging, a[InitArgs::enable_detailed_logging]);
    setattr(self, N.backend_metrics, nb::dict());
    setattr(self, N.cost_metrics, nb::dict());
    setattr(self, N.execution_history, nb::dict());
    setattr(self, N.latency_history, nb::dict());
    setattr(self, N.start_time, now());
    setattr(self, N.total_executions, nb::int_(0));
    logger.info("PerformanceMonitor initialized (history_size=" + std::to_string(cap) + ")");
    return nb::none();
}

LUMORA_ARGS(RecordArgs, self, backend_name, circuit_qubits, circuit_gates, circuit_depth, shots, execution_time,
            queue_time, cost, success, error_message, metadata);
// Records one execution in a fixed order: validate, build the record, update the aggregates and
// costs, append to the histories, then refresh the percentiles. Arguments that fail validation are
// rejected before any of the monitor's data has changed.
nb::object record_execution(Args &a) {
    using P = RecordArgs;
    nb::handle self = a.self(), name = a[P::backend_name];
    // These doubles serve the checks, the window and the log line. The records themselves are
    // given the caller's original Python objects.
    const double et = a.to_double(P::execution_time), qt = a.to_double(P::queue_time), cost = a.to_double(P::cost);
    check_amount("execution_time", et);
    check_amount("queue_time", qt);
    check_amount("cost", cost);
    MonitorState &st = state_of(self);
    // A copy, so a dictionary the caller reuses does not rewrite the history.
    nb::object meta =
        a.is_none(P::metadata) ? nb::dict() : nb::object(rt::steal_or_throw(PyDict_Copy(a[P::metadata].ptr())));
    // Built on the first call and reused. The names must stay in the same order as the values in
    // the call below, because each value is matched to its name by position. The timestamp is not
    // passed, so the class's default factory supplies it.
    static PyObject *kw = rt::kwnames({"backend_name", "circuit_qubits", "circuit_gates", "circuit_depth", "shots",
                                       "execution_time", "queue_time", "cost", "success", "error_message", "metadata"});
    nb::object rec =
        rt::vcall(S.execution_metrics_cls.get(),
                  {name.ptr(), a[P::circuit_qubits].ptr(), a[P::circuit_gates].ptr(), a[P::circuit_depth].ptr(),
                   a[P::shots].ptr(), a[P::execution_time].ptr(), a[P::queue_time].ptr(), a[P::cost].ptr(),
                   a[P::success].ptr(), a[P::error_message].ptr(), meta.ptr()},
                  kw);
    nb::object bms = dict_attr(self, N.backend_metrics), cms = dict_attr(self, N.cost_metrics);
    nb::object bm = rt::dict_get(bms, name);
    // The metrics and cost records of a backend are created together. The cost step below relies
    // on this: it looks the cost record up without a fallback and would raise if only the metrics
    // record existed.
    if (!bm.is_valid()) {
        bm = rt::vcall(S.backend_metrics_cls.get(), {name.ptr()});
        bms[name] = bm;
        cms[name] = rt::vcall(S.cost_metrics_cls.get(), {name.ptr()});
    }
    rt::call_method(bm, N.update, {rec.ptr()});
    // A free execution adds no entry to the cost timeline or the breakdowns. The cost total would
    // not change anyway, and the execution is still counted in BackendMetrics. The cost entry
    // reuses the record's timestamp, so both carry the same time.
    if (cost > 0) {
        nb::object cm = rt::item(cms, name);
        nb::object ts = getattr(rec, N.timestamp);
        rt::call_method(cm, N.add_cost, {a[P::cost].ptr(), a[P::circuit_qubits].ptr(), a[P::shots].ptr(), ts.ptr()});
    }
    nb::object eh = dict_attr(self, N.execution_history);
    nb::object edq = rt::dict_get(eh, name);
    // The execution history is created on first use with the same maximum length as the latency
    // deque. At capacity 0 the deque exists but discards whatever is appended.
    if (!edq.is_valid()) {
        edq = rt::vcall(S.deque.get(), {nb::list().ptr(), nb::int_(st.capacity).ptr()});
        eh[name] = edq;
    }
    rt::call_method(edq, N.append, {rec.ptr()});

    nb::object dq = latency_deque(self, name, st);
    const Py_ssize_t before = rt::length(dq);
    nb::object evicted;
    // The oldest latency must be read before the append, since a full deque drops it without
    // returning it. With capacity 3 and latencies [5, 1, 4], recording 2 evicts 5, so the sorted
    // window goes from {1, 4, 5} through {1, 4} to {1, 2, 4}.
    if (st.capacity > 0 && before >= st.capacity) evicted = rt::steal_or_throw(PySequence_GetItem(dq.ptr(), 0));
    rt::call_method(dq, N.append, {a[P::execution_time].ptr()});
    Window &w = st.windows[rt::str(name)];
    // The window may be updated in place only if it was built from this same deque object and had
    // as many entries before the append. A first record, a replaced deque or a changed length
    // fails the test and leads to a rebuild.
    bool in_step = w.deque.is_valid() && w.deque.ptr() == dq.ptr() && w.size() == (size_t) before;
    if (in_step && st.capacity > 0) {
        if (evicted.is_valid()) {
            PyObject *ev = evicted.ptr();
            // An evicted item that is not a float was put there by other code, so no attempt is
            // made to find it in the window. If erase fails, the flag turns false and the
            // insertion is skipped as well.
            in_step = PyFloat_Check(ev) && w.erase(PyFloat_AS_DOUBLE(ev));
        }
        if (in_step) w.insert(et);
    }
    // This has to follow the append, because rebuild reads the deque and must see the new latency.
    // It replaces the whole window, so the steps above need not undo anything.
    if (!in_step) rebuild(w, dq);
    set_percentiles(self, name, w);

    // The monitor's own count goes up only after the steps above have succeeded. It does not
    // depend on how many executions the histories retain.
    add_to(self, N.total_executions, nb::int_(1));
    if (rt::truthy(getattr(self, N.enable_detailed_logging))) {
        const bool ok = rt::truthy(a[P::success]);
        logger.info(std::string("[") + (ok ? "SUCCESS" : "FAILED") + "] " + rt::str(name) +
                    " - qubits=" + rt::str(a[P::circuit_qubits]) + ", gates=" + rt::str(a[P::circuit_gates]) +
                    ", shots=" + rt::str(a[P::shots]) + ", time=" + rt::fixed(et, 3) + "s, cost=$" +
                    rt::fixed(cost, 4));
    }
    return nb::none();
}

nb::object get_record(Args &a, const rt::Immortal &attr) {
    nb::object v = rt::dict_get(dict_attr(a.self(), attr), a[BackendArgs::backend_name]);
    return v.is_valid() ? v : nb::none();
}

// Works like lst[:limit], except that 0 keeps the whole list. When nothing is cut the same list is
// returned, so the caller must pass one it owns, not a stored one.
nb::object slice_list(nb::object lst, nb::handle limit) {
    if (limit.is_none()) return lst;
    // Beyond 64 bits a limit keeps everything or nothing, as a slice would.
    int overflow = 0;
    long long k = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (k == -1 && PyErr_Occurred()) throw nb::python_error();
    // The replacement values are large enough to act as no limit or as dropping everything. Adding
    // the list length to the negative one cannot overflow, since the length is not negative.
    if (overflow) k = overflow > 0 ? LLONG_MAX : LLONG_MIN + 1;
    if (k == 0) return lst;
    const Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
    // For a list of 5, a limit of 3 keeps 3 and a limit of 9 keeps 5. A limit of -2 keeps 5 - 2 =
    // 3, and -7 gives -2, which is raised to 0 and yields an empty list.
    Py_ssize_t keep = k >= 0 ? (Py_ssize_t) std::min<long long>(k, n) : (Py_ssize_t) std::max<long long>(0, n + k);
    return rt::steal_or_throw(PyList_GetSlice(lst.ptr(), 0, keep));
}

LUMORA_ARGS(HistoryArgs, self, backend_name, limit);
nb::object get_execution_history(Args &a) {
    nb::object dq = rt::dict_get(dict_attr(a.self(), N.execution_history), a[HistoryArgs::backend_name]);
    nb::object lst = dq.is_valid() ? rt::snapshot(dq) : nb::object(nb::list());
    // The snapshot is reversed, not the deque, which must stay oldest first for eviction.
    // Reversing before the slice makes the limit count from the newest execution.
    rt::check(PyList_Reverse(lst.ptr()) == 0);
    return slice_list(lst, a[HistoryArgs::limit]);
}

// get_summary and print_summary.
LUMORA_ARGS(SummaryArgs, self, backend_names);
// Adds up the stored aggregates and does not read the histories, so executions that have been
// evicted still count. The summary refers to the live BackendMetrics objects, so their figures
// move on with later executions while the totals stay as computed.
nb::object get_summary(Args &a) {
    nb::handle self = a.self();
    nb::object bms = dict_attr(self, N.backend_metrics);
    nb::handle wanted = a[SummaryArgs::backend_names];
    nb::object names = (!wanted.is_none() && PyList_GET_SIZE(wanted.ptr()) > 0)
                           ? rt::snapshot(wanted)
                           : nb::object(rt::steal_or_throw(PyDict_Keys(bms.ptr())));
    nb::object execs = nb::int_(0), succ = nb::int_(0), fail = nb::int_(0), shots = nb::int_(0);
    nb::object cost = nb::float_(0.0), time = nb::float_(0.0);
    nb::dict included;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        nb::object name = nb::borrow(PyList_GET_ITEM(names.ptr(), i));
        nb::object rec = rt::dict_get(bms, name);
        if (!rec.is_valid()) continue;
        included[name] = rec;
        execs = rt::add(execs, getattr(rec, N.total_executions));
        succ = rt::add(succ, getattr(rec, N.successful_executions));
        fail = rt::add(fail, getattr(rec, N.failed_executions));
        cost = rt::add(cost, getattr(rec, N.total_cost));
        shots = rt::add(shots, getattr(rec, N.total_shots));
        time = rt::add(time, getattr(rec, N.total_execution_time));
    }
    nb::object rate = nb::float_(0.0), avg = nb::float_(0.0);
    // Without executions both figures stay 0.0, which avoids a division by zero. The average is
    // weighted by executions: one run of 10 s on one backend and nine runs totalling 9 s on
    // another give 19 / 10 = 1.9 s, not the mean of the two averages.
    if (rt::less(nb::int_(0), execs)) {
        rate = rt::div(succ, execs);
        avg = rt::div(time, execs);
    }
    nb::object start = getattr(self, N.start_time), end = now();
    // These arguments are positional and must follow the field order of MetricsSummary as declared
    // in the module body. Several neighbours have the same type, so a swap there would go
    // unnoticed.
    return rt::vcall(S.metrics_summary_cls.get(),
                     {nb::int_(PyDict_Size(included.ptr())).ptr(), execs.ptr(), succ.ptr(), fail.ptr(), cost.ptr(),
                      shots.ptr(), rate.ptr(), avg.ptr(), time.ptr(), included.ptr(), start.ptr(), end.ptr()});
}

// Windows of window_seconds starting every 60 s from the oldest retained record:
// one sort of the offsets, then two pointers that only move forward.
LUMORA_ARGS(ThroughputArgs, self, backend_name, window_seconds);
nb::object throughput_over_time(Args &a) {
    nb::object dq = rt::dict_get(dict_attr(a.self(), N.execution_history), a[ThroughputArgs::backend_name]);
    nb::list out;
    if (!dq.is_valid()) return out;
    nb::object recs = rt::snapshot(dq);
    const Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    if (n == 0) return out;
    const long long window = a.to_int(ThroughputArgs::window_seconds);
    std::vector<nb::object> times((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i)
        times[(size_t) i] = getattr(nb::borrow(PyList_GET_ITEM(recs.ptr(), i)), N.timestamp);
    // Records are appended at the right of the deque, so the front is the oldest one retained.
    // Once the history is full this origin moves forward, and the windows start later.
    nb::object t0 = times.front();
    auto offset_us = [&](nb::handle t) -> long long {
        nb::object d = rt::sub(t, t0);
        if (!PyDelta_Check(d.ptr())) rt::raise_type_error("execution timestamps must be datetimes");
        // Python stores a negative difference as negative days with non-negative seconds and
        // microseconds, and this sum handles that: one microsecond before t0 is -1 day, 86399 s
        // and 999999 us, which adds up to -1. Whole microseconds keep the window edges exact.
        return ((long long) PyDateTime_DELTA_GET_DAYS(d.ptr()) * 86400LL + PyDateTime_DELTA_GET_SECONDS(d.ptr())) *
                   1000000LL +
               PyDateTime_DELTA_GET_MICROSECONDS(d.ptr());
    };
    std::vector<long long> off((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) off[(size_t) i] = offset_us(times[(size_t) i]);
    // Taken before the sort, so it is the offset of the last recorded execution. It decides how
    // many windows are produced.
    const long long end = off.back();
    std::sort(off.begin(), off.end());
    const long long step = 60LL * 1000000LL;
    const long long wlen = window * 1000000LL;
    nb::object step_td = rt::steal_or_throw(PyDelta_FromDSU(0, 60, 0));
    nb::object cur = t0;
    nb::object zero = nb::int_(0);
    size_t lo = 0, hi = 0;
    // With executions at 0, 30 and 90 s and a 60 s window, end is 90 s. The window at 0 holds two,
    // giving 2 / 60, and the window at 60 s holds one, giving 1 / 60. The next start, 120 s, is
    // past the end. Windows without executions are still listed, with rate 0.
    for (long long start = 0, k = 0; start <= end; start += step, ++k) {
        // A long gap between executions produces many windows, so pending signals are checked once
        // per 1024 of them. Ctrl-C can then interrupt the loop.
        if ((k & 1023) == 0 && PyErr_CheckSignals() != 0) throw nb::python_error();
        while (lo < off.size() && off[lo] < start) ++lo;
        // Needed when the window is shorter than the 60 s step. With a 10 s window, an execution
        // at 30 s lies in no window; lo moves past it while hi has not, and hi - lo would wrap
        // around.
        if (hi < lo) hi = lo;
        while (hi < off.size() && off[hi] < start + wlen) ++hi;
        // A window of zero or fewer seconds gives the integer 0 for each start and avoids the
        // division by zero. The window is half open, so an execution exactly at its end is not
        // counted in it.
        nb::object value = window > 0 ? nb::object(nb::float_((double) (hi - lo) / (double) window)) : zero;
        out.append(nb::make_tuple(cur, value));
        cur = rt::add(cur, step_td);
    }
    return out;
}

// Turns single costs into running totals in the order given: 0.5 and then 0.25 become 0.5 and
// 0.75. Each addition makes a new object, so the totals already stored in earlier pairs do not
// change.
nb::object cumulative(nb::handle pairs) {
    nb::list out;
    nb::object total = nb::float_(0.0);
    nb::object items = rt::snapshot(pairs);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object p = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        nb::object ts = p[0], c = p[1];
        total = rt::add(total, c);
        out.append(nb::make_tuple(ts, total));
    }
    return out;
}

nb::object cost_over_time(Args &a) {
    nb::object cms = dict_attr(a.self(), N.cost_metrics);
    nb::handle name = a[BackendArgs::backend_name];
    // An empty name means the same as None here and selects all backends. One backend's costs are
    // used in recording order, without sorting.
    if (!name.is_none() && PyUnicode_GET_LENGTH(name.ptr()) > 0) {
        nb::object cm = rt::dict_get(cms, name);
        if (!cm.is_valid()) return nb::list();
        return cumulative(getattr(cm, N.cost_over_time));
    }
    // The pairs are gathered in a new list, so the sort below does not reorder the lists stored in
    // the cost records.
    nb::list joined;
    nb::object values = rt::steal_or_throw(PyDict_Values(cms.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        nb::object lst = getattr(nb::borrow(PyList_GET_ITEM(values.ptr(), i)), N.cost_over_time);
        joined.attr("extend")(lst);
    }
    // Sorting by the timestamp alone leaves pairs with equal times in the order they were joined,
    // since Python's sort is stable. Without the key, equal times would be ordered by cost.
    nb::object key = rt::import("operator").attr("itemgetter")(0);
    joined.attr("sort")(nb::arg("key") = key);
    return cumulative(joined);
}

nb::object reset(Args &a) {
    nb::handle self = a.self();
    MonitorState &st = state_of(self);
    nb::handle name = a[BackendArgs::backend_name];
    if (!name.is_none() && PyUnicode_GET_LENGTH(name.ptr()) > 0) {
        for (const rt::Immortal *attr :
             {&N.backend_metrics, &N.cost_metrics, &N.execution_history, &N.latency_history}) {
            nb::object d = dict_attr(self, *attr);
            // PyDict_DelItem raises KeyError for a missing key, so the name is looked up first.
            // Resetting an unknown backend is therefore allowed and changes nothing.
            if (PyDict_Contains(d.ptr(), name.ptr()) == 1) rt::check(PyDict_DelItem(d.ptr(), name.ptr()) == 0);
        }
        // The sorted window belongs to the deque just removed and holds a reference to it, so
        // leaving it would keep the old latencies in memory. This branch leaves the monitor's own
        // execution count and start time as they are.
        st.windows.erase(rt::str(name));
        logger.info("Reset metrics for backend: " + rt::str(name));
        return nb::none();
    }
    // The dictionaries are emptied in place, so code that already holds one of them sees it become
    // empty. Records and deques it obtained earlier keep their contents but are no longer updated.
    for (const rt::Immortal *attr : {&N.backend_metrics, &N.cost_metrics, &N.execution_history, &N.latency_history})
        PyDict_Clear(dict_attr(self, *attr).ptr());
    st.windows.clear();
    setattr(self, N.start_time, now());
    setattr(self, N.total_executions, nb::int_(0));
    logger.info("Reset all metrics");
    return nb::none();
}

nb::object print_summary(Args &a) {
    // Goes through the Python method, so a subclass that overrides get_summary also changes the
    // printed report. export_to_json does the same.
    nb::object summary = rt::call_method(a.self(), N.get_summary, {a[SummaryArgs::backend_names].ptr()});
    // Read at each call, so output redirected by replacing sys.stdout goes to the replacement.
    nb::object out = rt::import("sys").attr("stdout");
    auto line = [&](const std::string &s) {
        nb::object text = nb::str((s + "\n").c_str());
        rt::call_method(out, N.write, {text.ptr()});
    };
    // Rates are stored as fractions: 0.975 is printed as 97.50%.
    auto pct = [&](nb::handle v) { return fmt_s(rt::mul(v, nb::int_(100)), ".2f") + "%"; };
    const std::string eq(80, '='), dash(80, '-');
    line("");
    line(eq);
    line("PERFORMANCE SUMMARY");
    line(eq);
    line("Time Period: " + rt::str(getattr(summary, N.start_time)) + " to " + rt::str(getattr(summary, N.end_time)));
    line("Total Backends: " + rt::str(getattr(summary, N.total_backends)));
    line("Total Executions: " + rt::str(getattr(summary, N.total_executions)));
    line("  Successful: " + rt::str(getattr(summary, N.total_successful)));
    line("  Failed: " + rt::str(getattr(summary, N.total_failed)));
    line("Success Rate: " + pct(getattr(summary, N.overall_success_rate)));
    line("Total Cost: $" + fmt_s(getattr(summary, N.total_cost), ".4f"));
    line("Total Shots: " + fmt_s(getattr(summary, N.total_shots), ","));
    line("Avg Execution Time: " + fmt_s(getattr(summary, N.avg_execution_time), ".3f") + "s");
    line("Total Execution Time: " + fmt_s(getattr(summary, N.total_execution_time), ".2f") + "s");
    line("");
    line(dash);
    line("PER-BACKEND METRICS");
    line(dash);
    nb::object items = rt::steal_or_throw(PyMapping_Items(getattr(summary, N.backends).ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        nb::object name = pair[0], m = pair[1];
        line("");
        line(fmt_s(name, "") + ":");
        line("  Executions: " + rt::str(getattr(m, N.total_executions)));
        line("  Success Rate: " + pct(getattr(m, N.success_rate)));
        line("  Throughput: " + fmt_s(getattr(m, N.throughput), ".2f") + " exec/s");
        line("  Avg Execution Time: " + fmt_s(getattr(m, N.avg_execution_time), ".3f") + "s");
        // The percentiles cover only the retained latencies, while the averages and counts around
        // them cover the executions since the record was created. With a small history_size the
        // two can differ widely.
        line("  P50/P95/P99: " + fmt_s(getattr(m, N.p50_execution_time), ".3f") + "s / " +
             fmt_s(getattr(m, N.p95_execution_time), ".3f") + "s / " + fmt_s(getattr(m, N.p99_execution_time), ".3f") +
             "s");
        line("  Total Cost: $" + fmt_s(getattr(m, N.total_cost), ".4f"));
        line("  Avg Cost: $" + fmt_s(getattr(m, N.avg_cost_per_execution), ".6f"));
    }
    line("");
    line(eq);
    line("");
    return nb::none();
}

// The text is made in full before the file is touched, then written to a
// sibling temporary file and moved over the target, so a failure leaves the
// previous file as it was.
LUMORA_ARGS(ExportArgs, self, filepath, include_history);
nb::object export_to_json(Args &a) {
    nb::handle self = a.self(), path = a[ExportArgs::filepath];
    nb::object summary = rt::call_method(self, N.get_summary);
    nb::object data = rt::call_method(summary, N.to_dict);
    if (a.to_bool(ExportArgs::include_history)) {
        nb::dict hist;
        nb::object eh = dict_attr(self, N.execution_history);
        nb::object items = rt::steal_or_throw(PyDict_Items(eh.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            // The exported history runs oldest first, the reverse of get_execution_history. The
            // snapshot keeps the loop independent of the deque, which raises if it changes while
            // being iterated.
            nb::object recs = rt::snapshot(nb::object(pair[1]));
            nb::list lst;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(recs.ptr()); ++k)
                lst.append(rt::call_method(nb::borrow(PyList_GET_ITEM(recs.ptr(), k)), N.to_dict));
            hist[nb::object(pair[0])] = lst;
        }
        data["history"] = hist;
    }
    // Metadata that JSON cannot represent raises TypeError here, before any file has been created.
    // By default dumps escapes non-ASCII characters, which is why the file can be opened with
    // ASCII encoding below.
    nb::object text = S.json_dumps.get()(data, nb::arg("indent") = 2);
    nb::object os = rt::import("os");
    nb::object secrets = rt::import("secrets");
    // A sibling named after this process, so the next export to the file can
    // tell a killed writer's leftover from one still being written.
    nb::object parts = os.attr("path").attr("split")(path);
    nb::object head = parts[0], tail = parts[1];
    // For a target named out.json the prefix is ".out.json.tmp-", and the process id, a dash and
    // the random token follow it. The cleanup below searches by this prefix, so the two must
    // change together.
    nb::object prefix = rt::steal_or_throw(PyUnicode_FromFormat(".%U.tmp-", tail.ptr()));
    try {
        // Best effort: a name the file system cannot spell fails below, at the open.
        std::string dir = rt::truthy(head) ? lumora::storage::fs_bytes(head) : std::string(".");
        std::string pre = lumora::storage::fs_bytes(prefix);
        // The directory and the prefix have been copied into C++ strings, so the scan needs no
        // Python object and other threads can run meanwhile.
        rt::ReleasedGil release;
        lumora::storage::platform::remove_dead_temporaries(dir, pre);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw; // UnicodeError, embedded NUL
    }
    nb::object token = secrets.attr("token_hex")(8);
    // The temporary file goes in the target's own directory because a rename is atomic only within
    // one file system. An empty head leaves a bare name in the current directory.
    nb::object tmp = os.attr("path").attr("join")(
        head, rt::steal_or_throw(PyUnicode_FromFormat("%U%ld-%U", prefix.ptr(),
                                                      lumora::storage::platform::current_pid(), token.ptr())));
    nb::object io = rt::import("io");
    // Mode "x" refuses to open an existing file, so no other writer's temporary is overwritten.
    // The open stands outside the try block on purpose: if it fails, the cleanup must not remove a
    // file this call did not create.
    nb::object f = io.attr("open")(tmp, "x", nb::arg("encoding") = "ascii");
    try {
        try {
            f.attr("write")(text);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        // Closing flushes the buffered text, so a full disk is reported here and the target stays
        // untouched. Windows would also refuse to rename a file that is still open.
        f.attr("close")();
        nb::object existing = rt::try_import("shutil");
        // Replacing a file would otherwise give it the temporary's permissions, so the mode of an
        // existing target is copied first. A failure to copy it is ignored and the export goes on.
        if (nb::cast<bool>(os.attr("path").attr("isfile")(path))) {
            try {
                existing.attr("copymode")(path, tmp);
            } catch (nb::python_error &) {}
        }
        os.attr("replace")(tmp, path);
    } catch (nb::python_error &e) {
        // The error is handed back to the interpreter, the temporary is removed under
        // rt::keep_error, and the exception thrown last picks up the current Python error. A
        // failed write therefore still reaches the caller as an exception.
        e.restore();
        rt::keep_error([&] { os.attr("remove")(tmp); });
        throw nb::python_error();
    }
    logger.info("Metrics exported to " + rt::str(path));
    return nb::none();
}

LUMORA_ARGS(CreateArgs, history_size, enable_detailed_logging);

} // namespace

LUMORA_MODULE(gaugewell, m) {
    m.attr("__doc__") = "Per-backend monitor of circuit executions: aggregates, costs, histories and export.";
    N.intern_all();
    S.globals.bind(m);
    // The PyDelta functions used by throughput_over_time work through a table that this macro
    // loads. It reports failure only by leaving the pointer null, hence the test that follows.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
    nb::object datetime_mod = rt::import("datetime");
    nb::object collections = rt::import("collections");
    nb::object dataclasses = rt::import("dataclasses");
    nb::object typing = rt::import("typing");
    // This is the attribute that now() reads, so it must keep its name. The typing names below are
    // the ones used in the text annotations of the dataclass fields.
    m.attr("datetime") = datetime_mod.attr("datetime");
    m.attr("timedelta") = datetime_mod.attr("timedelta");
    m.attr("defaultdict") = collections.attr("defaultdict");
    m.attr("deque") = collections.attr("deque");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    for (const char *n : {"Any", "Dict", "List", "Optional", "Tuple"}) m.attr(n) = typing.attr(n);
    m.attr("logger") = rt::import("logging").attr("getLogger")("lumora.monitoring.gaugewell");
    S.deque.set(collections.attr("deque"));
    S.module.set(m);
    // Must come before ExecutionMetrics is built, because its timestamp field takes this function
    // as default factory. The function calls now(), so a replaced clock also affects records
    // created later.
    S.now.set(rt::def(m, "_now", {}, [](Args &) { return now(); }, "The current local time."));
    S.asdict.set(dataclasses.attr("asdict"));
    S.json_dumps.set(rt::import("json").attr("dumps"));
    // A default factory is called without arguments, so defaultdict and float are bound together
    // here. Each CostMetrics gets its own map, and new keys in it start at 0.0.
    S.defaultdict_float.set(
        rt::import("functools")
            .attr("partial")(collections.attr("defaultdict"), nb::handle((PyObject *) &PyFloat_Type)));

    nb::handle list_t((PyObject *) &PyList_Type), dict_t((PyObject *) &PyDict_Type);
    {
        rt::ClassBuilder cb(m, "ExecutionMetrics", {}, "Metrics for a single circuit execution.");
        cb.field("backend_name", "str")
            .field("circuit_qubits", "int")
            .field("circuit_gates", "int")
            .field("circuit_depth", "int")
            .field("shots", "int")
            .field("execution_time", "float")
            .field("queue_time", "float", nb::float_(0.0))
            .field("cost", "float", nb::float_(0.0))
            .field("success", "bool", nb::bool_(true))
            .field("error_message", "str", nb::str(""))
            .field_factory("timestamp", "datetime", S.now.get())
            .field_factory("metadata", "Dict[str, Any]", dict_t)
            .method("to_dict", {}, exec_to_dict, "Dictionary form; the timestamp as ISO text.");
        S.execution_metrics_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "BackendMetrics", {}, "Aggregated metrics for a backend.");
        // Only the name has no default, so record_execution can create the record from the backend
        // name alone. CostMetrics follows the same rule.
        cb.field("backend_name", "str");
        for (const char *f : {"total_executions", "successful_executions", "failed_executions", "total_shots"})
            cb.field(f, "int", nb::int_(0));
        for (const char *f : {"total_cost", "total_execution_time", "total_queue_time", "avg_execution_time",
                              "avg_queue_time", "avg_cost_per_execution"})
            cb.field(f, "float", nb::float_(0.0));
        // Infinity and 0.0 are the starting points for the comparisons in backend_update. Recorded
        // times are finite, so the minimum stops being infinite after the first execution.
        cb.field("min_execution_time", "float", nb::float_(INFINITY))
            .field("max_execution_time", "float", nb::float_(0.0));
        for (const char *f : {"p50_execution_time", "p95_execution_time", "p99_execution_time"})
            cb.field(f, "float", nb::float_(0.0));
        // A backend without executions reports a success rate of 1.0, whereas a summary over no
        // executions reports 0.0.
        cb.field("success_rate", "float", nb::float_(1.0))
            .field("throughput", "float", nb::float_(0.0))
            .field("first_execution", "Optional[datetime]", nb::none())
            .field("last_execution", "Optional[datetime]", nb::none())
            .method("update", rt::sig<UpdateArgs>({Arg("metric")}), backend_update,
                    "Fold one execution into the aggregates.");
        S.backend_metrics_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "CostMetrics", {}, "Cost breakdown of a backend.");
        cb.field("backend_name", "str")
            .field("total_cost", "float", nb::float_(0.0))
            .field_factory("cost_by_circuit_size", "Dict[int, float]", S.defaultdict_float.get())
            .field_factory("cost_by_shots", "Dict[int, float]", S.defaultdict_float.get())
            .field_factory("cost_over_time", "List[Tuple[datetime, float]]", list_t)
            .method("add_cost",
                    rt::sig<AddCostArgs>({Arg("cost", Kind::FloatStrict), Arg("qubits", Kind::Int),
                                          Arg("shots", Kind::Int), Arg("timestamp")}),
                    cost_add, "Add the cost of one execution.");
        S.cost_metrics_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "MetricsSummary", {}, "Totals over a set of backends.");
        // None of these fields has a default, and get_summary fills them by position, so adding or
        // moving one means changing that call too.
        cb.field("total_backends", "int")
            .field("total_executions", "int")
            .field("total_successful", "int")
            .field("total_failed", "int")
            .field("total_cost", "float")
            .field("total_shots", "int")
            .field("overall_success_rate", "float")
            .field("avg_execution_time", "float")
            .field("total_execution_time", "float")
            .field("backends", "Dict[str, BackendMetrics]")
            .field("start_time", "datetime")
            .field("end_time", "datetime")
            .method("to_dict", {}, summary_to_dict, "Dictionary form; times as ISO text.");
        S.metrics_summary_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "PerformanceMonitor", {},
                            "Per-backend monitor of circuit executions. It opens no socket and serves nothing; "
                            "export_to_json writes where the caller says, with execution metadata in clear text.");
        cb.method("__init__",
                  rt::sig<InitArgs>({Arg("history_size", Kind::Int).def(10000),
                                     Arg("enable_detailed_logging", Kind::Bool).def(false)}),
                  monitor_init,
                  "Create an empty monitor.\n\nArgs:\n"
                  "    history_size: Executions and latencies retained per backend (0 keeps none;\n"
                  "        negative raises ValueError); the aggregates count every execution\n"
                  "    enable_detailed_logging: Log one info line per recorded execution")
            .method("record_execution",
                    rt::sig<RecordArgs>({Arg("backend_name", Kind::Str), Arg("circuit_qubits", Kind::Int),
                                         Arg("circuit_gates", Kind::Int), Arg("circuit_depth", Kind::Int),
                                         Arg("shots", Kind::Int), Arg("execution_time", Kind::FloatStrict),
                                         Arg("queue_time", Kind::FloatStrict).def(0.0),
                                         Arg("cost", Kind::FloatStrict).def(0.0), Arg("success", Kind::Bool).def(true),
                                         Arg("error_message", Kind::Str).def(""), Arg("metadata", Kind::Dict).none()}),
                    record_execution,
                    "Record one execution. Negative or non-finite times and costs raise ValueError; "
                    "metadata is stored as a shallow copy.")
            .method("_update_percentiles", rt::sig<BackendArgs>({Arg("backend_name", Kind::Str)}), update_percentiles)
            .method(
                "get_backend_metrics", rt::sig<BackendArgs>({Arg("backend_name", Kind::Str)}),
                [](Args &a) { return get_record(a, N.backend_metrics); },
                "The live BackendMetrics of a backend, or None when it has recorded nothing.")
            .method(
                "get_cost_metrics", rt::sig<BackendArgs>({Arg("backend_name", Kind::Str)}),
                [](Args &a) { return get_record(a, N.cost_metrics); },
                "The live CostMetrics of a backend, or None when it has recorded nothing.")
            .method("get_execution_history",
                    rt::sig<HistoryArgs>({Arg("backend_name", Kind::Str), Arg("limit", Kind::Int).none()}),
                    get_execution_history,
                    "Retained executions of a backend, most recent first.\n\n"
                    "limit keeps the first limit of them; a negative limit drops that many from the\n"
                    "end, and 0 or None keeps all.")
            .method("get_summary", rt::sig<SummaryArgs>({Arg("backend_names", Kind::List).none()}), get_summary,
                    "Totals over the named backends as a MetricsSummary.\n\n"
                    "None or an empty list names every backend; names that recorded nothing are left out.")
            .method("get_throughput_over_time",
                    rt::sig<ThroughputArgs>({Arg("backend_name", Kind::Str), Arg("window_seconds", Kind::Int).def(60)}),
                    throughput_over_time,
                    "Executions per second over time, as (window start, rate) pairs.\n\n"
                    "Windows last window_seconds and start every 60 seconds from the oldest retained\n"
                    "execution.")
            .method("get_cost_over_time", rt::sig<BackendArgs>({Arg("backend_name", Kind::Str).none()}), cost_over_time,
                    "Cumulative cost over time, as (timestamp, running total) pairs.\n\n"
                    "One backend's costs, or with None or \"\" every backend's merged in time order.")
            .method("reset", rt::sig<BackendArgs>({Arg("backend_name", Kind::Str).none()}), reset,
                    "Forget one backend's records, or with None or \"\" all of them.\n\n"
                    "A full reset also restarts the start time and the execution count.")
            .method("print_summary", rt::sig<SummaryArgs>({Arg("backend_names", Kind::List).none()}), print_summary,
                    "Print the summary report to sys.stdout.")
            .method("export_to_json",
                    rt::sig<ExportArgs>({Arg("filepath", Kind::Str), Arg("include_history", Kind::Bool).def(false)}),
                    export_to_json,
                    "Write the summary (and optionally the histories) as JSON to filepath, replacing it "
                    "atomically. The file holds each execution's metadata in clear text.");
        // Built as an ordinary class, not a dataclass, because monitor_init sets the attributes
        // itself.
        cb.build();
    }
    rt::def(
        m, "create_gaugewell",
        rt::sig<CreateArgs>(
            {Arg("history_size", Kind::Int).def(10000), Arg("enable_detailed_logging", Kind::Bool).def(false)}),
        [](Args &a) {
            static PyObject *kw = rt::kwnames({"history_size", "enable_detailed_logging"});
            // Looked up by name at call time, so a PerformanceMonitor rebound on the module is the
            // one created. It has to accept both arguments by keyword.
            return rt::vcall(S.globals("PerformanceMonitor"),
                             {a[CreateArgs::history_size].ptr(), a[CreateArgs::enable_detailed_logging].ptr()}, kw);
        },
        "Create a PerformanceMonitor.");
}
