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
using rt::Kind;
using rt::getattr;
using rt::setattr;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

// The sorted latency window of one backend, kept in step with its deque so a
// record costs one insertion and one removal instead of a copy and a sort.
struct Window {
    nb::object deque; // the deque this window mirrors
    std::vector<double> sorted;
    size_t nan_count = 0;
    size_t size() const { return sorted.size() + nan_count; }
    void insert(double v) {
        if (std::isnan(v)) { ++nan_count; return; }
        sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), v), v);
    }
    bool erase(double v) {
        if (std::isnan(v)) {
            if (nan_count == 0) return false;
            --nan_count;
            return true;
        }
        auto it = std::lower_bound(sorted.begin(), sorted.end(), v);
        if (it == sorted.end() || *it != v) return false;
        sorted.erase(it);
        return true;
    }
};

struct MonitorState {
    long long capacity = 0;
    std::unordered_map<std::string, Window> windows;
};

struct Names {
    rt::Immortal exec_cls, backend_cls, cost_cls, summary_cls;
    rt::Immortal module, deque, now, asdict, json_dumps, defaultdict_float, timedelta;
    rt::Immortal s_history_size, s_detailed, s_backend_metrics, s_cost_metrics, s_exec_history, s_latency_history,
        s_start_time, s_total_executions, s_state, s_update, s_add_cost, s_append, s_isoformat, s_timestamp,
        s_successful, s_failed, s_total_shots, s_total_cost, s_total_et, s_total_qt, s_avg_et, s_avg_qt, s_avg_cost,
        s_min_et, s_max_et, s_p50, s_p95, s_p99, s_success_rate, s_throughput, s_first, s_last, s_cost_by_size,
        s_cost_by_shots, s_cost_over_time, s_backends, s_end_time, s_total_successful, s_total_failed,
        s_overall_rate, s_total_backends, s_get_summary, s_to_dict, s_update_percentiles, s_write, s_backend_name,
        s_success, s_shots, s_cost, s_execution_time, s_queue_time;
};
Names N;
rt::Logger logger("lumora.monitoring.gaugewell");

std::string utf8(nb::handle s) {
    nb::object b = rt::steal_or_throw(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), (size_t) PyBytes_GET_SIZE(b.ptr()));
}

nb::object fmt(nb::handle v, const char *spec) {
    nb::object s = nb::str(spec);
    return rt::steal_or_throw(PyObject_Format(v.ptr(), s.ptr()));
}
std::string fmt_s(nb::handle v, const char *spec) { return utf8(fmt(v, spec)); }

nb::object add(nb::handle a, nb::handle b) { return rt::steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object div(nb::handle a, nb::handle b) { return rt::steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    rt::check(r >= 0);
    return r == 1;
}
void add_to(nb::handle obj, const rt::Immortal &name, nb::handle v) { setattr(obj, name, add(getattr(obj, name), v)); }

// Looked up on the module each time, so a caller (or a test) may swap the clock.
nb::object now() {
    nb::object dt = rt::steal_or_throw(PyObject_GetAttrString(N.module.ptr(), "datetime"));
    return dt.attr("now")();
}

using rt::vcall;

// ------------------------------------------------------------------ records

nb::object backend_update(Args &a) {
    nb::handle self = a.self(), m = a[1];
    nb::object one = nb::int_(1);
    add_to(self, N.s_total_executions, one);
    if (rt::truthy(getattr(m, N.s_success))) add_to(self, N.s_successful, one);
    else add_to(self, N.s_failed, one);
    add_to(self, N.s_total_shots, getattr(m, N.s_shots));
    add_to(self, N.s_total_cost, getattr(m, N.s_cost));
    nb::object et = getattr(m, N.s_execution_time);
    add_to(self, N.s_total_et, et);
    add_to(self, N.s_total_qt, getattr(m, N.s_queue_time));
    if (less(et, getattr(self, N.s_min_et))) setattr(self, N.s_min_et, et);
    if (less(getattr(self, N.s_max_et), et)) setattr(self, N.s_max_et, et);
    nb::object total = getattr(self, N.s_total_executions);
    nb::object zero = nb::int_(0);
    if (less(zero, total)) {
        setattr(self, N.s_avg_et, div(getattr(self, N.s_total_et), total));
        setattr(self, N.s_avg_qt, div(getattr(self, N.s_total_qt), total));
        setattr(self, N.s_avg_cost, div(getattr(self, N.s_total_cost), total));
        setattr(self, N.s_success_rate, div(getattr(self, N.s_successful), total));
    }
    nb::object ts = getattr(m, N.s_timestamp);
    if (getattr(self, N.s_first).is_none()) setattr(self, N.s_first, ts);
    setattr(self, N.s_last, ts);
    nb::object first = getattr(self, N.s_first), last = getattr(self, N.s_last);
    if (!first.is_none() && !last.is_none()) {
        nb::object delta = rt::steal_or_throw(PyNumber_Subtract(last.ptr(), first.ptr()));
        double duration = rt::to_double(delta.attr("total_seconds")());
        if (duration > 0) setattr(self, N.s_throughput, div(total, nb::float_(duration)));
    }
    return nb::none();
}

nb::object cost_add(Args &a) {
    nb::handle self = a.self();
    nb::handle cost = a[1], qubits = a[2], shots = a[3], ts = a[4];
    add_to(self, N.s_total_cost, cost);
    for (const rt::Immortal *map : {&N.s_cost_by_size, &N.s_cost_by_shots}) {
        nb::object d = getattr(self, *map);
        nb::handle key = map == &N.s_cost_by_size ? qubits : shots;
        nb::object cur = rt::steal_or_throw(PyObject_GetItem(d.ptr(), key.ptr()));
        rt::check(PyObject_SetItem(d.ptr(), key.ptr(), add(cur, cost).ptr()) == 0);
    }
    nb::object lst = getattr(self, N.s_cost_over_time);
    nb::object pair = nb::make_tuple(ts, cost);
    rt::call_method(lst, N.s_append, {pair.ptr()});
    return nb::none();
}

nb::object iso_or_none(nb::handle v) {
    if (v.is_none()) return nb::none();
    return rt::call_method(v, N.s_isoformat);
}

nb::object exec_to_dict(Args &a) {
    nb::object d = vcall(N.asdict.get(), {a.self().ptr()});
    nb::object ts = getattr(a.self(), N.s_timestamp);
    d[nb::str("timestamp")] = rt::call_method(ts, N.s_isoformat);
    return d;
}

nb::object summary_to_dict(Args &a) {
    nb::handle self = a.self();
    nb::object backends = getattr(self, N.s_backends);
    nb::object items = rt::steal_or_throw(PyMapping_Items(backends.ptr()));
    nb::dict bdict;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        nb::object name = pair[0], rec = pair[1];
        nb::object d = vcall(N.asdict.get(), {rec.ptr()});
        for (const char *k : {"first_execution", "last_execution"}) {
            nb::str key(k);
            d[key] = iso_or_none(d[key]);
        }
        bdict[name] = d;
    }
    nb::dict out;
    const std::pair<const char *, const rt::Immortal *> plain[] = {
        {"total_backends", &N.s_total_backends}, {"total_executions", &N.s_total_executions},
        {"total_successful", &N.s_total_successful}, {"total_failed", &N.s_total_failed},
        {"total_cost", &N.s_total_cost}, {"total_shots", &N.s_total_shots},
        {"overall_success_rate", &N.s_overall_rate}, {"avg_execution_time", &N.s_avg_et},
        {"total_execution_time", &N.s_total_et}};
    for (auto &[k, slot] : plain) out[k] = getattr(self, *slot);
    out["start_time"] = rt::call_method(getattr(self, N.s_start_time), N.s_isoformat);
    out["end_time"] = rt::call_method(getattr(self, N.s_end_time), N.s_isoformat);
    out["backends"] = bdict;
    return out;
}

// ------------------------------------------------------------------ monitor

MonitorState &state_of(nb::handle self) {
    nb::object cap = getattr(self, N.s_state);
    auto *st = static_cast<MonitorState *>(PyCapsule_GetPointer(cap.ptr(), "lumora.gaugewell.state"));
    if (!st) throw nb::python_error();
    return *st;
}

nb::object dict_attr(nb::handle self, const rt::Immortal &name) {
    nb::object d = getattr(self, name);
    if (!PyDict_Check(d.ptr())) rt::raise_type_error("monitor attribute is not a dictionary");
    return d;
}

nb::object dict_get(nb::handle d, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::object();
}

double percentile(const Window &w, double q) {
    if (w.nan_count) return std::nan("");
    const auto &v = w.sorted;
    const size_t n = v.size();
    const double h = static_cast<double>(n - 1) * (q / 100.0);
    const double fi = std::floor(h);
    const size_t i = static_cast<size_t>(fi);
    const double t = h - fi;
    const size_t j = std::min(i + 1, n - 1);
    const double diff = v[j] - v[i];
    return t < 0.5 ? v[i] + diff * t : v[j] - diff * (1.0 - t);
}

void set_percentiles(nb::handle self, nb::handle name, const Window &w) {
    if (w.size() == 0) return;
    nb::object bm = dict_get(dict_attr(self, N.s_backend_metrics), name);
    if (!bm.is_valid()) {
        // the literal algorithm would fail on the missing record; nothing to set
        rt::raise(PyExc_KeyError, utf8(rt::steal_or_throw(PyObject_Repr(name.ptr()))));
    }
    setattr(bm, N.s_p50, nb::float_(percentile(w, 50)));
    setattr(bm, N.s_p95, nb::float_(percentile(w, 95)));
    setattr(bm, N.s_p99, nb::float_(percentile(w, 99)));
}

nb::object latency_deque(nb::handle self, nb::handle name, const MonitorState &st) {
    nb::object lat = dict_attr(self, N.s_latency_history);
    nb::object dq = dict_get(lat, name);
    if (!dq.is_valid()) {
        dq = vcall(N.deque.get(), {nb::list().ptr(), nb::int_(st.capacity).ptr()});
        lat[name] = dq;
    }
    return dq;
}

void rebuild(Window &w, nb::handle dq) {
    nb::object items = rt::steal_or_throw(PySequence_List(dq.ptr()));
    Window fresh;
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

nb::object update_percentiles(Args &a) {
    nb::handle self = a.self(), name = a[1];
    MonitorState &st = state_of(self);
    nb::object dq = latency_deque(self, name, st);
    Window &w = st.windows[utf8(name)];
    rebuild(w, dq);
    set_percentiles(self, name, w);
    return nb::none();
}

void check_amount(const char *name, double v) {
    if (!std::isfinite(v) || v < 0) rt::raise_value_error(std::string(name) + " must be a finite non-negative number");
}

nb::object monitor_init(Args &a) {
    nb::handle self = a.self();
    const long long cap = a.to_int(1);
    if (cap < 0) rt::raise_value_error("history_size must be non-negative");
    auto *st = new MonitorState;
    st->capacity = cap;
    nb::object capsule = rt::steal_or_throw(PyCapsule_New(st, "lumora.gaugewell.state", [](PyObject *c) {
        delete static_cast<MonitorState *>(PyCapsule_GetPointer(c, "lumora.gaugewell.state"));
    }));
    setattr(self, N.s_state, capsule);
    setattr(self, N.s_history_size, a[1]);
    setattr(self, N.s_detailed, a[2]);
    setattr(self, N.s_backend_metrics, nb::dict());
    setattr(self, N.s_cost_metrics, nb::dict());
    setattr(self, N.s_exec_history, nb::dict());
    setattr(self, N.s_latency_history, nb::dict());
    setattr(self, N.s_start_time, now());
    setattr(self, N.s_total_executions, nb::int_(0));
    logger.info("PerformanceMonitor initialized (history_size=" + std::to_string(cap) + ")");
    return nb::none();
}

// backend_name, circuit_qubits, circuit_gates, circuit_depth, shots, execution_time,
// queue_time, cost, success, error_message, metadata
nb::object record_execution(Args &a) {
    nb::handle self = a.self(), name = a[1];
    const double et = a.to_double(6), qt = a.to_double(7), cost = a.to_double(8);
    check_amount("execution_time", et);
    check_amount("queue_time", qt);
    check_amount("cost", cost);
    MonitorState &st = state_of(self);
    // A copy, so a dictionary the caller reuses does not rewrite the history.
    nb::object meta = a.is_none(11) ? nb::dict() : nb::object(rt::steal_or_throw(PyDict_Copy(a[11].ptr())));
    static PyObject *kw = rt::kwnames({"backend_name", "circuit_qubits", "circuit_gates", "circuit_depth", "shots",
                                       "execution_time", "queue_time", "cost", "success", "error_message",
                                       "metadata"});
    nb::object rec = vcall(N.exec_cls.get(), {name.ptr(), a[2].ptr(), a[3].ptr(), a[4].ptr(), a[5].ptr(), a[6].ptr(),
                                              a[7].ptr(), a[8].ptr(), a[9].ptr(), a[10].ptr(), meta.ptr()},
                           kw);
    nb::object bms = dict_attr(self, N.s_backend_metrics), cms = dict_attr(self, N.s_cost_metrics);
    nb::object bm = dict_get(bms, name);
    if (!bm.is_valid()) {
        bm = vcall(N.backend_cls.get(), {name.ptr()});
        bms[name] = bm;
        cms[name] = vcall(N.cost_cls.get(), {name.ptr()});
    }
    rt::call_method(bm, N.s_update, {rec.ptr()});
    if (cost > 0) {
        nb::object cm = rt::steal_or_throw(PyObject_GetItem(cms.ptr(), name.ptr()));
        nb::object ts = getattr(rec, N.s_timestamp);
        rt::call_method(cm, N.s_add_cost, {a[8].ptr(), a[2].ptr(), a[5].ptr(), ts.ptr()});
    }
    nb::object eh = dict_attr(self, N.s_exec_history);
    nb::object edq = dict_get(eh, name);
    if (!edq.is_valid()) {
        edq = vcall(N.deque.get(), {nb::list().ptr(), nb::int_(st.capacity).ptr()});
        eh[name] = edq;
    }
    rt::call_method(edq, N.s_append, {rec.ptr()});

    nb::object dq = latency_deque(self, name, st);
    const Py_ssize_t before = rt::length(dq);
    nb::object evicted;
    if (st.capacity > 0 && before >= st.capacity) evicted = rt::steal_or_throw(PySequence_GetItem(dq.ptr(), 0));
    rt::call_method(dq, N.s_append, {a[6].ptr()});
    Window &w = st.windows[utf8(name)];
    bool in_step = w.deque.is_valid() && w.deque.ptr() == dq.ptr() && w.size() == (size_t) before;
    if (in_step && st.capacity > 0) {
        if (evicted.is_valid()) {
            PyObject *ev = evicted.ptr();
            in_step = PyFloat_Check(ev) && w.erase(PyFloat_AS_DOUBLE(ev));
        }
        if (in_step) w.insert(et);
    }
    if (!in_step) rebuild(w, dq);
    set_percentiles(self, name, w);

    add_to(self, N.s_total_executions, nb::int_(1));
    if (rt::truthy(getattr(self, N.s_detailed))) {
        const bool ok = rt::truthy(a[9]);
        logger.info(std::string("[") + (ok ? "SUCCESS" : "FAILED") + "] " + utf8(name) + " - qubits=" + rt::str(a[2]) +
                    ", gates=" + rt::str(a[3]) + ", shots=" + rt::str(a[5]) + ", time=" + rt::fixed(et, 3) +
                    "s, cost=$" + rt::fixed(cost, 4));
    }
    return nb::none();
}

nb::object get_record(Args &a, const rt::Immortal &attr) {
    nb::object v = dict_get(dict_attr(a.self(), attr), a[1]);
    return v.is_valid() ? v : nb::none();
}

nb::object slice_list(nb::object lst, nb::handle limit) {
    if (limit.is_none()) return lst;
    // Beyond 64 bits a limit keeps everything or nothing, as a slice would.
    int overflow = 0;
    long long k = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (k == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) k = overflow > 0 ? LLONG_MAX : LLONG_MIN + 1;
    if (k == 0) return lst;
    const Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
    Py_ssize_t keep = k >= 0 ? (Py_ssize_t) std::min<long long>(k, n) : (Py_ssize_t) std::max<long long>(0, n + k);
    return rt::steal_or_throw(PyList_GetSlice(lst.ptr(), 0, keep));
}

nb::object get_execution_history(Args &a) {
    nb::object dq = dict_get(dict_attr(a.self(), N.s_exec_history), a[1]);
    nb::object lst = dq.is_valid() ? nb::object(rt::steal_or_throw(PySequence_List(dq.ptr()))) : nb::object(nb::list());
    rt::check(PyList_Reverse(lst.ptr()) == 0);
    return slice_list(lst, a[2]);
}

nb::object get_summary(Args &a) {
    nb::handle self = a.self();
    nb::object bms = dict_attr(self, N.s_backend_metrics);
    nb::object names = (!a.is_none(1) && PyList_GET_SIZE(a[1].ptr()) > 0)
                           ? nb::object(rt::steal_or_throw(PySequence_List(a[1].ptr())))
                           : nb::object(rt::steal_or_throw(PyDict_Keys(bms.ptr())));
    nb::object execs = nb::int_(0), succ = nb::int_(0), fail = nb::int_(0), shots = nb::int_(0);
    nb::object cost = nb::float_(0.0), time = nb::float_(0.0);
    nb::dict included;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        nb::object name = nb::borrow(PyList_GET_ITEM(names.ptr(), i));
        nb::object rec = dict_get(bms, name);
        if (!rec.is_valid()) continue;
        included[name] = rec;
        execs = add(execs, getattr(rec, N.s_total_executions));
        succ = add(succ, getattr(rec, N.s_successful));
        fail = add(fail, getattr(rec, N.s_failed));
        cost = add(cost, getattr(rec, N.s_total_cost));
        shots = add(shots, getattr(rec, N.s_total_shots));
        time = add(time, getattr(rec, N.s_total_et));
    }
    nb::object rate = nb::float_(0.0), avg = nb::float_(0.0);
    if (less(nb::int_(0), execs)) {
        rate = div(succ, execs);
        avg = div(time, execs);
    }
    nb::object start = getattr(self, N.s_start_time), end = now();
    return vcall(N.summary_cls.get(), {nb::int_(PyDict_Size(included.ptr())).ptr(), execs.ptr(), succ.ptr(),
                                       fail.ptr(), cost.ptr(), shots.ptr(), rate.ptr(), avg.ptr(), time.ptr(),
                                       included.ptr(), start.ptr(), end.ptr()});
}

// Windows of window_seconds starting every 60 s from the oldest retained record:
// one sort of the offsets, then two pointers that only move forward.
nb::object throughput_over_time(Args &a) {
    nb::object dq = dict_get(dict_attr(a.self(), N.s_exec_history), a[1]);
    nb::list out;
    if (!dq.is_valid()) return out;
    nb::object recs = rt::steal_or_throw(PySequence_List(dq.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    if (n == 0) return out;
    const long long window = a.to_int(2);
    std::vector<nb::object> times((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) times[(size_t) i] = getattr(nb::borrow(PyList_GET_ITEM(recs.ptr(), i)), N.s_timestamp);
    nb::object t0 = times.front();
    auto offset_us = [&](nb::handle t) -> long long {
        nb::object d = rt::steal_or_throw(PyNumber_Subtract(t.ptr(), t0.ptr()));
        if (!PyDelta_Check(d.ptr())) rt::raise_type_error("execution timestamps must be datetimes");
        return ((long long) PyDateTime_DELTA_GET_DAYS(d.ptr()) * 86400LL + PyDateTime_DELTA_GET_SECONDS(d.ptr())) *
                   1000000LL +
               PyDateTime_DELTA_GET_MICROSECONDS(d.ptr());
    };
    std::vector<long long> off((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) off[(size_t) i] = offset_us(times[(size_t) i]);
    const long long end = off.back();
    std::sort(off.begin(), off.end());
    const long long step = 60LL * 1000000LL;
    const long long wlen = window * 1000000LL;
    nb::object step_td = rt::steal_or_throw(PyDelta_FromDSU(0, 60, 0));
    nb::object cur = t0;
    nb::object zero = nb::int_(0);
    size_t lo = 0, hi = 0;
    for (long long start = 0, k = 0; start <= end; start += step, ++k) {
        if ((k & 1023) == 0 && PyErr_CheckSignals() != 0) throw nb::python_error();
        while (lo < off.size() && off[lo] < start) ++lo;
        if (hi < lo) hi = lo;
        while (hi < off.size() && off[hi] < start + wlen) ++hi;
        nb::object value = window > 0 ? nb::object(nb::float_((double) (hi - lo) / (double) window)) : zero;
        out.append(nb::make_tuple(cur, value));
        cur = rt::steal_or_throw(PyNumber_Add(cur.ptr(), step_td.ptr()));
    }
    return out;
}

nb::object cumulative(nb::handle pairs) {
    nb::list out;
    nb::object total = nb::float_(0.0);
    nb::object items = rt::steal_or_throw(PySequence_List(pairs.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object p = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        nb::object ts = p[0], c = p[1];
        total = add(total, c);
        out.append(nb::make_tuple(ts, total));
    }
    return out;
}

nb::object cost_over_time(Args &a) {
    nb::object cms = dict_attr(a.self(), N.s_cost_metrics);
    if (!a.is_none(1) && PyUnicode_GET_LENGTH(a[1].ptr()) > 0) {
        nb::object cm = dict_get(cms, a[1]);
        if (!cm.is_valid()) return nb::list();
        return cumulative(getattr(cm, N.s_cost_over_time));
    }
    nb::list joined;
    nb::object values = rt::steal_or_throw(PyDict_Values(cms.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        nb::object lst = getattr(nb::borrow(PyList_GET_ITEM(values.ptr(), i)), N.s_cost_over_time);
        joined.attr("extend")(lst);
    }
    nb::object key = rt::import("operator").attr("itemgetter")(0);
    joined.attr("sort")(nb::arg("key") = key);
    return cumulative(joined);
}

nb::object reset(Args &a) {
    nb::handle self = a.self();
    MonitorState &st = state_of(self);
    if (!a.is_none(1) && PyUnicode_GET_LENGTH(a[1].ptr()) > 0) {
        for (const rt::Immortal *attr : {&N.s_backend_metrics, &N.s_cost_metrics, &N.s_exec_history, &N.s_latency_history}) {
            nb::object d = dict_attr(self, *attr);
            if (PyDict_Contains(d.ptr(), a[1].ptr()) == 1) rt::check(PyDict_DelItem(d.ptr(), a[1].ptr()) == 0);
        }
        st.windows.erase(utf8(a[1]));
        logger.info("Reset metrics for backend: " + utf8(a[1]));
        return nb::none();
    }
    for (const rt::Immortal *attr : {&N.s_backend_metrics, &N.s_cost_metrics, &N.s_exec_history, &N.s_latency_history})
        PyDict_Clear(dict_attr(self, *attr).ptr());
    st.windows.clear();
    setattr(self, N.s_start_time, now());
    setattr(self, N.s_total_executions, nb::int_(0));
    logger.info("Reset all metrics");
    return nb::none();
}

nb::object print_summary(Args &a) {
    nb::object summary = rt::call_method(a.self(), N.s_get_summary, {a[1].ptr()});
    nb::object out = rt::import("sys").attr("stdout");
    auto line = [&](const std::string &s) {
        nb::object text = nb::str((s + "\n").c_str());
        rt::call_method(out, N.s_write, {text.ptr()});
    };
    auto pct = [&](nb::handle v) { return fmt_s(rt::steal_or_throw(PyNumber_Multiply(v.ptr(), nb::int_(100).ptr())), ".2f") + "%"; };
    const std::string eq(80, '='), dash(80, '-');
    line("");
    line(eq);
    line("PERFORMANCE SUMMARY");
    line(eq);
    line("Time Period: " + rt::str(getattr(summary, N.s_start_time)) + " to " + rt::str(getattr(summary, N.s_end_time)));
    line("Total Backends: " + rt::str(getattr(summary, N.s_total_backends)));
    line("Total Executions: " + rt::str(getattr(summary, N.s_total_executions)));
    line("  Successful: " + rt::str(getattr(summary, N.s_total_successful)));
    line("  Failed: " + rt::str(getattr(summary, N.s_total_failed)));
    line("Success Rate: " + pct(getattr(summary, N.s_overall_rate)));
    line("Total Cost: $" + fmt_s(getattr(summary, N.s_total_cost), ".4f"));
    line("Total Shots: " + fmt_s(getattr(summary, N.s_total_shots), ","));
    line("Avg Execution Time: " + fmt_s(getattr(summary, N.s_avg_et), ".3f") + "s");
    line("Total Execution Time: " + fmt_s(getattr(summary, N.s_total_et), ".2f") + "s");
    line("");
    line(dash);
    line("PER-BACKEND METRICS");
    line(dash);
    nb::object items = rt::steal_or_throw(PyMapping_Items(getattr(summary, N.s_backends).ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        nb::object name = pair[0], m = pair[1];
        line("");
        line(utf8(fmt(name, "")) + ":");
        line("  Executions: " + rt::str(getattr(m, N.s_total_executions)));
        line("  Success Rate: " + pct(getattr(m, N.s_success_rate)));
        line("  Throughput: " + fmt_s(getattr(m, N.s_throughput), ".2f") + " exec/s");
        line("  Avg Execution Time: " + fmt_s(getattr(m, N.s_avg_et), ".3f") + "s");
        line("  P50/P95/P99: " + fmt_s(getattr(m, N.s_p50), ".3f") + "s / " + fmt_s(getattr(m, N.s_p95), ".3f") +
             "s / " + fmt_s(getattr(m, N.s_p99), ".3f") + "s");
        line("  Total Cost: $" + fmt_s(getattr(m, N.s_total_cost), ".4f"));
        line("  Avg Cost: $" + fmt_s(getattr(m, N.s_avg_cost), ".6f"));
    }
    line("");
    line(eq);
    line("");
    return nb::none();
}

// The text is made in full before the file is touched, then written to a
// sibling temporary file and moved over the target, so a failure leaves the
// previous file as it was.
nb::object export_to_json(Args &a) {
    nb::handle self = a.self(), path = a[1];
    nb::object summary = rt::call_method(self, N.s_get_summary);
    nb::object data = rt::call_method(summary, N.s_to_dict);
    if (a.to_bool(2)) {
        nb::dict hist;
        nb::object eh = dict_attr(self, N.s_exec_history);
        nb::object items = rt::steal_or_throw(PyDict_Items(eh.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            nb::object recs = rt::steal_or_throw(PySequence_List(nb::object(pair[1]).ptr()));
            nb::list lst;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(recs.ptr()); ++k)
                lst.append(rt::call_method(nb::borrow(PyList_GET_ITEM(recs.ptr(), k)), N.s_to_dict));
            hist[nb::object(pair[0])] = lst;
        }
        data["history"] = hist;
    }
    nb::object text = N.json_dumps.get()(data, nb::arg("indent") = 2);
    nb::object os = rt::import("os");
    nb::object secrets = rt::import("secrets");
    // A sibling named after this process, so the next export to the file can
    // tell a killed writer's leftover from one still being written.
    nb::object parts = os.attr("path").attr("split")(path);
    nb::object head = parts[0], tail = parts[1];
    nb::object prefix = rt::steal_or_throw(PyUnicode_FromFormat(".%U.tmp-", tail.ptr()));
    try {
        // Best effort: a name the file system cannot spell fails below, at the open.
        std::string dir = rt::truthy(head) ? lumora::storage::fs_bytes(head) : std::string(".");
        std::string pre = lumora::storage::fs_bytes(prefix);
        nb::gil_scoped_release release;
        lumora::storage::platform::remove_dead_temporaries(dir, pre);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;  // UnicodeError, embedded NUL
    }
    nb::object token = secrets.attr("token_hex")(8);
    nb::object tmp = os.attr("path").attr("join")(
        head, rt::steal_or_throw(PyUnicode_FromFormat("%U%ld-%U", prefix.ptr(),
                                                      lumora::storage::platform::current_pid(), token.ptr())));
    nb::object io = rt::import("io");
    nb::object f = io.attr("open")(tmp, "x", nb::arg("encoding") = "ascii");
    try {
        try {
            f.attr("write")(text);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        nb::object existing = rt::try_import("shutil");
        if (nb::cast<bool>(os.attr("path").attr("isfile")(path))) {
            try {
                existing.attr("copymode")(path, tmp);
            } catch (nb::python_error &) {
            }
        }
        os.attr("replace")(tmp, path);
    } catch (nb::python_error &e) {
        e.restore();
        PyObject *et, *ev, *tb;
        PyErr_Fetch(&et, &ev, &tb);
        try {
            os.attr("remove")(tmp);
        } catch (nb::python_error &) {
        }
        PyErr_Restore(et, ev, tb);
        throw nb::python_error();
    }
    logger.info("Metrics exported to " + utf8(path));
    return nb::none();
}

} // namespace

LUMORA_MODULE(gaugewell, m) {
    own_globals.set(m.attr("__dict__"));
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
    nb::object datetime_mod = rt::import("datetime");
    nb::object collections = rt::import("collections");
    nb::object dataclasses = rt::import("dataclasses");
    nb::object typing = rt::import("typing");
    m.attr("datetime") = datetime_mod.attr("datetime");
    m.attr("timedelta") = datetime_mod.attr("timedelta");
    m.attr("defaultdict") = collections.attr("defaultdict");
    m.attr("deque") = collections.attr("deque");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    for (const char *n : {"Any", "Dict", "List", "Optional", "Tuple"}) m.attr(n) = typing.attr(n);
    m.attr("logger") = rt::import("logging").attr("getLogger")("lumora.monitoring.gaugewell");
    N.deque.set(collections.attr("deque"));
    N.module.set(m);
    N.now.set(rt::def(m, "_now", {}, [](Args &) { return now(); }, "The current local time."));
    N.asdict.set(dataclasses.attr("asdict"));
    N.json_dumps.set(rt::import("json").attr("dumps"));
    N.defaultdict_float.set(rt::import("functools").attr("partial")(collections.attr("defaultdict"), nb::handle((PyObject *) &PyFloat_Type)));

    const std::pair<rt::Immortal *, const char *> names[] = {
        {&N.s_history_size, "history_size"}, {&N.s_detailed, "enable_detailed_logging"},
        {&N.s_backend_metrics, "backend_metrics"}, {&N.s_cost_metrics, "cost_metrics"},
        {&N.s_exec_history, "execution_history"}, {&N.s_latency_history, "latency_history"},
        {&N.s_start_time, "start_time"}, {&N.s_total_executions, "total_executions"}, {&N.s_state, "_gaugewell_state"},
        {&N.s_update, "update"}, {&N.s_add_cost, "add_cost"}, {&N.s_append, "append"}, {&N.s_isoformat, "isoformat"},
        {&N.s_timestamp, "timestamp"}, {&N.s_successful, "successful_executions"}, {&N.s_failed, "failed_executions"},
        {&N.s_total_shots, "total_shots"}, {&N.s_total_cost, "total_cost"}, {&N.s_total_et, "total_execution_time"},
        {&N.s_total_qt, "total_queue_time"}, {&N.s_avg_et, "avg_execution_time"}, {&N.s_avg_qt, "avg_queue_time"},
        {&N.s_avg_cost, "avg_cost_per_execution"}, {&N.s_min_et, "min_execution_time"},
        {&N.s_max_et, "max_execution_time"}, {&N.s_p50, "p50_execution_time"}, {&N.s_p95, "p95_execution_time"},
        {&N.s_p99, "p99_execution_time"}, {&N.s_success_rate, "success_rate"}, {&N.s_throughput, "throughput"},
        {&N.s_first, "first_execution"}, {&N.s_last, "last_execution"}, {&N.s_cost_by_size, "cost_by_circuit_size"},
        {&N.s_cost_by_shots, "cost_by_shots"}, {&N.s_cost_over_time, "cost_over_time"}, {&N.s_backends, "backends"},
        {&N.s_end_time, "end_time"}, {&N.s_total_successful, "total_successful"}, {&N.s_total_failed, "total_failed"},
        {&N.s_overall_rate, "overall_success_rate"}, {&N.s_total_backends, "total_backends"},
        {&N.s_get_summary, "get_summary"}, {&N.s_to_dict, "to_dict"}, {&N.s_update_percentiles, "_update_percentiles"},
        {&N.s_write, "write"}, {&N.s_backend_name, "backend_name"}, {&N.s_success, "success"}, {&N.s_shots, "shots"},
        {&N.s_cost, "cost"}, {&N.s_execution_time, "execution_time"}, {&N.s_queue_time, "queue_time"}};
    for (auto &[slot, name] : names) rt::intern(*slot, name);

    nb::handle list_t((PyObject *) &PyList_Type), dict_t((PyObject *) &PyDict_Type);
    {
        rt::ClassBuilder cb(m, "ExecutionMetrics", {}, "Metrics for a single circuit execution.");
        cb.field("backend_name", "str").field("circuit_qubits", "int").field("circuit_gates", "int")
            .field("circuit_depth", "int").field("shots", "int").field("execution_time", "float")
            .field("queue_time", "float", nb::float_(0.0)).field("cost", "float", nb::float_(0.0))
            .field("success", "bool", nb::bool_(true)).field("error_message", "str", nb::str(""))
            .field_factory("timestamp", "datetime", N.now.get())
            .field_factory("metadata", "Dict[str, Any]", dict_t)
            .method("to_dict", {}, exec_to_dict, "Dictionary form; the timestamp as ISO text.");
        N.exec_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "BackendMetrics", {}, "Aggregated metrics for a backend.");
        cb.field("backend_name", "str");
        for (const char *f : {"total_executions", "successful_executions", "failed_executions", "total_shots"})
            cb.field(f, "int", nb::int_(0));
        for (const char *f : {"total_cost", "total_execution_time", "total_queue_time", "avg_execution_time",
                              "avg_queue_time", "avg_cost_per_execution"})
            cb.field(f, "float", nb::float_(0.0));
        cb.field("min_execution_time", "float", nb::float_(INFINITY)).field("max_execution_time", "float", nb::float_(0.0));
        for (const char *f : {"p50_execution_time", "p95_execution_time", "p99_execution_time"})
            cb.field(f, "float", nb::float_(0.0));
        cb.field("success_rate", "float", nb::float_(1.0)).field("throughput", "float", nb::float_(0.0))
            .field("first_execution", "Optional[datetime]", nb::none())
            .field("last_execution", "Optional[datetime]", nb::none())
            .method("update", {Arg("metric")}, backend_update, "Fold one execution into the aggregates.");
        N.backend_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "CostMetrics", {}, "Cost breakdown of a backend.");
        cb.field("backend_name", "str").field("total_cost", "float", nb::float_(0.0))
            .field_factory("cost_by_circuit_size", "Dict[int, float]", N.defaultdict_float.get())
            .field_factory("cost_by_shots", "Dict[int, float]", N.defaultdict_float.get())
            .field_factory("cost_over_time", "List[Tuple[datetime, float]]", list_t)
            .method("add_cost",
                    {Arg("cost", Kind::FloatStrict), Arg("qubits", Kind::Int), Arg("shots", Kind::Int), Arg("timestamp")},
                    cost_add, "Add the cost of one execution.");
        N.cost_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "MetricsSummary", {}, "Totals over a set of backends.");
        cb.field("total_backends", "int").field("total_executions", "int").field("total_successful", "int")
            .field("total_failed", "int").field("total_cost", "float").field("total_shots", "int")
            .field("overall_success_rate", "float").field("avg_execution_time", "float")
            .field("total_execution_time", "float").field("backends", "Dict[str, BackendMetrics]")
            .field("start_time", "datetime").field("end_time", "datetime")
            .method("to_dict", {}, summary_to_dict, "Dictionary form; times as ISO text.");
        N.summary_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "PerformanceMonitor", {},
                            "Per-backend monitor of circuit executions. It opens no socket and serves nothing; "
                            "export_to_json writes where the caller says, with execution metadata in clear text.");
        cb.method("__init__", {Arg("history_size", Kind::Int).def(10000), Arg("enable_detailed_logging", Kind::Bool).def(false)},
                  monitor_init)
            .method("record_execution",
                    {Arg("backend_name", Kind::Str), Arg("circuit_qubits", Kind::Int), Arg("circuit_gates", Kind::Int),
                     Arg("circuit_depth", Kind::Int), Arg("shots", Kind::Int), Arg("execution_time", Kind::FloatStrict),
                     Arg("queue_time", Kind::FloatStrict).def(0.0), Arg("cost", Kind::FloatStrict).def(0.0),
                     Arg("success", Kind::Bool).def(true), Arg("error_message", Kind::Str).def(""),
                     Arg("metadata", Kind::Dict).none()},
                    record_execution,
                    "Record one execution. Negative or non-finite times and costs raise ValueError; "
                    "metadata is stored as a shallow copy.")
            .method("_update_percentiles", {Arg("backend_name", Kind::Str)}, update_percentiles)
            .method("get_backend_metrics", {Arg("backend_name", Kind::Str)},
                    [](Args &a) { return get_record(a, N.s_backend_metrics); })
            .method("get_cost_metrics", {Arg("backend_name", Kind::Str)},
                    [](Args &a) { return get_record(a, N.s_cost_metrics); })
            .method("get_execution_history", {Arg("backend_name", Kind::Str), Arg("limit", Kind::Int).none()},
                    get_execution_history, "Retained executions, most recent first.")
            .method("get_summary", {Arg("backend_names", Kind::List).none()}, get_summary)
            .method("get_throughput_over_time", {Arg("backend_name", Kind::Str), Arg("window_seconds", Kind::Int).def(60)},
                    throughput_over_time, "Executions per second in windows starting every 60 seconds.")
            .method("get_cost_over_time", {Arg("backend_name", Kind::Str).none()}, cost_over_time,
                    "Cumulative cost over time.")
            .method("reset", {Arg("backend_name", Kind::Str).none()}, reset)
            .method("print_summary", {Arg("backend_names", Kind::List).none()}, print_summary,
                    "Print the summary report to sys.stdout.")
            .method("export_to_json", {Arg("filepath", Kind::Str), Arg("include_history", Kind::Bool).def(false)},
                    export_to_json,
                    "Write the summary (and optionally the histories) as JSON to filepath, replacing it "
                    "atomically. The file holds each execution's metadata in clear text.");
        cb.build();
    }
    rt::def(m, "create_gaugewell",
            {Arg("history_size", Kind::Int).def(10000), Arg("enable_detailed_logging", Kind::Bool).def(false)},
            [](Args &a) {
                static PyObject *kw = rt::kwnames({"history_size", "enable_detailed_logging"});
                return vcall(own_class("PerformanceMonitor"), {a[0].ptr(), a[1].ptr()}, kw);
            },
            "Create a PerformanceMonitor.");
}
