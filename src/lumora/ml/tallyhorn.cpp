// Named training metrics: per-metric histories with NumPy's statistics, a
// tracker with a per-name statistics cache, export and import, and an
// analyzer of trends, overfitting and convergence.
#include <lumora/ml/pyhelpers.hpp>
#include <lumora/numeric/npstats.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace ml = lumora::ml;
namespace num = lumora::numeric;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

constexpr const char *kModule = "lumora.ml.tallyhorn";
rt::Logger logger(kModule);

struct State {
    rt::Immortal history_cls, corrcoef;
    rt::Immortal a_name, a_values, a_steps, a_timestamps, a_dropped;
    rt::Immortal a_auto, a_limit, a_histories, a_cache, a_valid, a_tracker;
    rt::Immortal m_add, m_get_latest, m_get_all, m_clear, m_get_statistics, m_get_all_values, m_add_metric,
        m_corr, m_detect_trend;
    rt::Immortal k_values, k_steps, k_timestamps, k_statistics, k_latest, k_mean, k_std;
};
State St;

nb::object attr(nb::handle o, const rt::Immortal &n) { return rt::getattr(o, n); }

long long as_ll(nb::handle o) {
    long long r = PyLong_AsLongLong(o.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// ------------------------------------------------------------------ MetricHistory

nb::object history_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, St.a_name, a[1]);
    rt::setattr(self, St.a_values, nb::list());
    rt::setattr(self, St.a_steps, nb::list());
    rt::setattr(self, St.a_timestamps, nb::list());
    // Entries trimmed from the front by the tracker: default steps keep
    // counting positions as if nothing had been dropped.
    rt::setattr(self, St.a_dropped, rt::py_int(0));
    return nb::none();
}

// The count of trimmed entries as a Python int (0 when absent or not an int).
nb::object dropped_of(nb::handle self) {
    nb::object d = rt::optional_attr(self, "_dropped");
    if (!d.is_valid() || !PyLong_Check(d.ptr())) return rt::py_int(0);
    return d;
}
nb::object plus(nb::handle a, long long b) { return rt::steal_or_throw(PyNumber_Add(a.ptr(), rt::py_int(b).ptr())); }

nb::object history_add(Args &a) {
    nb::handle self = a.self();
    nb::object values = attr(self, St.a_values);
    ml::list_append(values, a[1]);
    nb::object step = nb::borrow(a[2]);
    if (step.is_none()) step = plus(dropped_of(self), (long long) rt::length(values) - 1);
    ml::list_append(attr(self, St.a_steps), step);
    nb::object ts = nb::borrow(a[3]);
    if (ts.is_none()) ts = rt::py_float(rt::unix_time());
    ml::list_append(attr(self, St.a_timestamps), ts);
    return nb::none();
}

nb::object to_float(nb::handle o) { return rt::steal_or_throw(PyNumber_Float(o.ptr())); }

nb::object history_get_latest(Args &a) {
    nb::object values = attr(a.self(), St.a_values);
    if (rt::length(values) == 0) return nb::none();
    return to_float(rt::steal_or_throw(PySequence_GetItem(values.ptr(), -1)));
}

nb::object history_get_all(Args &a) { return rt::snapshot(attr(a.self(), St.a_values)); }

nb::object history_get_at_step(Args &a) {
    nb::handle self = a.self();
    nb::object steps = rt::snapshot(attr(self, St.a_steps));
    Py_ssize_t n = PyList_GET_SIZE(steps.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object s = nb::borrow(PyList_GET_ITEM(steps.ptr(), i));
        if (rt::equal(s, a[1]))
            return to_float(rt::steal_or_throw(PySequence_GetItem(attr(self, St.a_values).ptr(), i)));
    }
    return nb::none();
}

nb::object history_get_range(Args &a) {
    nb::handle self = a.self();
    nb::object steps = rt::snapshot(attr(self, St.a_steps));
    nb::object values = rt::snapshot(attr(self, St.a_values));
    Py_ssize_t n = std::min(PyList_GET_SIZE(steps.ptr()), PyList_GET_SIZE(values.ptr()));
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object s = nb::borrow(PyList_GET_ITEM(steps.ptr(), i));
        int lo = PyObject_RichCompareBool(a[1].ptr(), s.ptr(), Py_LE);
        rt::check(lo >= 0);
        if (!lo) continue;
        int hi = PyObject_RichCompareBool(s.ptr(), a[2].ptr(), Py_LE);
        rt::check(hi >= 0);
        if (!hi) continue;
        out.append(nb::make_tuple(s, nb::borrow(PyList_GET_ITEM(values.ptr(), i))));
    }
    return out;
}

nb::dict statistics_of(const std::vector<double> &v) {
    nb::dict d;
    if (v.empty()) return d;
    const double *p = v.data();
    size_t n = v.size();
    d["count"] = rt::py_int((long long) n);
    d["mean"] = rt::py_float(num::np_mean(p, n));
    d["std"] = rt::py_float(num::np_std(p, n));
    d["min"] = rt::py_float(num::np_min(p, n));
    d["max"] = rt::py_float(num::np_max(p, n));
    d["median"] = rt::py_float(num::np_median(p, n));
    d["latest"] = rt::py_float(v.back());
    return d;
}

nb::object history_get_statistics(Args &a) { return statistics_of(ml::doubles_of(attr(a.self(), St.a_values))); }

nb::object history_clear(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, St.a_values, nb::list());
    rt::setattr(self, St.a_steps, nb::list());
    rt::setattr(self, St.a_timestamps, nb::list());
    rt::setattr(self, St.a_dropped, rt::py_int(0));
    return nb::none();
}

nb::object history_len(Args &a) { return rt::py_int((long long) rt::length(attr(a.self(), St.a_values))); }

// ------------------------------------------------------------------ MetricsTracker

nb::dict dict_attr(nb::handle self, const rt::Immortal &name) {
    nb::object d = attr(self, name);
    if (!PyDict_Check(d.ptr()))
        rt::raise_type_error(std::string("Expected dict, got ") + Py_TYPE(d.ptr())->tp_name);
    return nb::borrow<nb::dict>(d);
}

// The history under name, or an invalid object.
nb::object history_of(nb::handle self, nb::handle name) {
    nb::dict h = dict_attr(self, St.a_histories);
    PyObject *v = PyDict_GetItemWithError(h.ptr(), name.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    return nb::borrow(v);
}

void invalidate(nb::handle self, nb::handle name) {
    rt::check(PyDict_SetItem(dict_attr(self, St.a_valid).ptr(), name.ptr(), Py_False) == 0);
}

nb::object tracker_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, St.a_auto, a[1]);
    rt::setattr(self, St.a_limit, a[2]);
    rt::setattr(self, St.a_histories, nb::dict());
    rt::setattr(self, St.a_cache, nb::dict());
    rt::setattr(self, St.a_valid, nb::dict());
    logger.info("MetricsTracker initialized");
    return nb::none();
}

nb::object tail_list(nb::handle seq, long long limit) {
    nb::object l = rt::snapshot(seq);
    Py_ssize_t n = PyList_GET_SIZE(l.ptr());
    return rt::steal_or_throw(PyList_GetSlice(l.ptr(), (Py_ssize_t) num::tail_start((size_t) n, limit), n));
}

nb::object tracker_add_metric(Args &a) {
    nb::handle self = a.self();
    nb::object hist = history_of(self, a[1]);
    if (!hist.is_valid()) {
        hist = rt::steal_or_throw(PyObject_CallOneArg(St.history_cls.ptr(), a[1].ptr()));
        rt::check(PyDict_SetItem(dict_attr(self, St.a_histories).ptr(), a[1].ptr(), hist.ptr()) == 0);
    }
    rt::call_method(hist, St.m_add, {a[2].ptr(), a[3].ptr(), a[4].ptr()});
    invalidate(self, a[1]);
    long long limit = as_ll(rt::convert_int(attr(self, St.a_limit), "history_limit"));
    if (limit > 0) {
        Py_ssize_t n = rt::length(attr(hist, St.a_values));
        if (n > limit) {
            rt::setattr(hist, St.a_values, tail_list(attr(hist, St.a_values), limit));
            rt::setattr(hist, St.a_steps, tail_list(attr(hist, St.a_steps), limit));
            rt::setattr(hist, St.a_timestamps, tail_list(attr(hist, St.a_timestamps), limit));
            rt::setattr(hist, St.a_dropped, plus(dropped_of(hist), (long long) n - limit));
        }
    }
    return nb::none();
}

nb::object tracker_add_metrics(Args &a) {
    nb::object items = rt::steal_or_throw(PyDict_Items(a[1].ptr()));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *kv = PyList_GET_ITEM(items.ptr(), i);
        rt::call_method(a.self(), St.m_add_metric,
                        {PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1), a[2].ptr()});
    }
    return nb::none();
}

nb::object tracker_get_latest(Args &a) {
    nb::object h = history_of(a.self(), a[1]);
    if (!h.is_valid()) return nb::none();
    return rt::call_method(h, St.m_get_latest);
}

nb::object tracker_get_history(Args &a) {
    nb::object h = history_of(a.self(), a[1]);
    return h.is_valid() ? h : nb::none();
}

nb::object tracker_get_all_values(Args &a) {
    nb::object h = history_of(a.self(), a[1]);
    if (!h.is_valid()) return nb::list();
    return rt::call_method(h, St.m_get_all);
}

nb::object tracker_get_statistics(Args &a) {
    nb::handle self = a.self();
    nb::object h = history_of(self, a[1]);
    if (!h.is_valid()) return nb::dict();
    bool cached = rt::truthy(attr(self, St.a_auto));
    if (cached) {
        PyObject *valid = PyDict_GetItemWithError(dict_attr(self, St.a_valid).ptr(), a[1].ptr());
        if (!valid && PyErr_Occurred()) throw nb::python_error();
        if (valid && rt::truthy(nb::borrow(valid))) {
            PyObject *s = PyDict_GetItemWithError(dict_attr(self, St.a_cache).ptr(), a[1].ptr());
            if (s) return nb::borrow(s);
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }
    nb::object stats = rt::call_method(h, St.m_get_statistics);
    if (cached) {
        rt::check(PyDict_SetItem(dict_attr(self, St.a_cache).ptr(), a[1].ptr(), stats.ptr()) == 0);
        rt::check(PyDict_SetItem(dict_attr(self, St.a_valid).ptr(), a[1].ptr(), Py_True) == 0);
    }
    return stats;
}

nb::object names_of(nb::handle self) { return rt::snapshot(dict_attr(self, St.a_histories)); }

nb::object tracker_get_all_metrics(Args &a) { return names_of(a.self()); }

nb::object tracker_summary(Args &a) {
    nb::object names = names_of(a.self());
    nb::dict out;
    for (nb::handle name : names) out[name] = rt::call_method(a.self(), St.m_get_statistics, {name.ptr()});
    return out;
}

nb::object tracker_compare(Args &a) {
    nb::handle self = a.self();
    if (!history_of(self, a[1]).is_valid() || !history_of(self, a[2]).is_valid()) return nb::dict();
    nb::object s1 = rt::call_method(self, St.m_get_statistics, {a[1].ptr()});
    nb::object s2 = rt::call_method(self, St.m_get_statistics, {a[2].ptr()});
    nb::dict out;
    if (rt::length(s1) == 0 || rt::length(s2) == 0) return out;
    out["mean_diff"] = rt::steal_or_throw(
        PyNumber_Subtract(s1[St.k_mean.get()].ptr(), nb::object(s2[St.k_mean.get()]).ptr()));
    out["std_diff"] = rt::steal_or_throw(
        PyNumber_Subtract(s1[St.k_std.get()].ptr(), nb::object(s2[St.k_std.get()]).ptr()));
    out["correlation"] = rt::call_method(self, St.m_corr, {a[1].ptr(), a[2].ptr()});
    return out;
}

nb::object tracker_correlation(Args &a) {
    nb::handle self = a.self();
    nb::object v1 = rt::call_method(self, St.m_get_all_values, {a[1].ptr()});
    nb::object v2 = rt::call_method(self, St.m_get_all_values, {a[2].ptr()});
    Py_ssize_t n1 = rt::length(v1), n2 = rt::length(v2);
    if (n1 != n2 || n1 == 0) return nb::none();
    // np.corrcoef itself: its covariance goes through BLAS, and its warnings
    // on a constant series are the only report of the NaN.
    nb::object c = rt::steal_or_throw(PyObject_CallFunctionObjArgs(St.corrcoef.ptr(), v1.ptr(), v2.ptr(), nullptr));
    return to_float(c[nb::make_tuple(0, 1)]);
}

nb::object tracker_best(Args &a) {
    nb::object h = history_of(a.self(), a[1]);
    if (!h.is_valid()) return nb::none();
    std::vector<double> v = ml::doubles_of(attr(h, St.a_values));
    if (v.empty()) return nb::none();
    bool is_min = a.to_string(2) == "min";
    return rt::py_float(is_min ? num::np_min(v.data(), v.size()) : num::np_max(v.data(), v.size()));
}

nb::object tracker_improvement(Args &a) {
    nb::object h = history_of(a.self(), a[1]);
    if (!h.is_valid()) return nb::none();
    long long w = a.to_int(2);
    std::vector<double> v = ml::doubles_of(attr(h, St.a_values));
    long long n = (long long) v.size();
    // Not enough data for two windows: None rather than a NaN mean.
    if (w <= 0 || n <= w) return nb::none();
    long long older_start = n - 2 * w > 0 ? n - 2 * w : 0;
    double older = num::np_mean(v.data() + older_start, (size_t) (n - w - older_start));
    double recent = num::np_mean(v.data() + (n - w), (size_t) w);
    return rt::py_float(older - recent);
}

nb::object tracker_reset_metric(Args &a) {
    nb::object h = history_of(a.self(), a[1]);
    if (!h.is_valid()) return nb::none();
    rt::call_method(h, St.m_clear);
    invalidate(a.self(), a[1]);
    logger.info("Reset metric: " + a.to_string(1));
    return nb::none();
}

nb::object tracker_reset_all(Args &a) {
    dict_attr(a.self(), St.a_histories).clear();
    dict_attr(a.self(), St.a_cache).clear();
    dict_attr(a.self(), St.a_valid).clear();
    logger.info("Reset all metrics");
    return nb::none();
}

nb::object tracker_export(Args &a) {
    nb::handle self = a.self();
    nb::object names = names_of(self);
    nb::dict out;
    for (nb::handle name : names) {
        nb::object h = history_of(self, name);
        if (!h.is_valid()) continue;
        nb::dict e;
        e[St.k_values.get()] = rt::snapshot(attr(h, St.a_values));
        e[St.k_steps.get()] = rt::snapshot(attr(h, St.a_steps));
        e[St.k_timestamps.get()] = rt::snapshot(attr(h, St.a_timestamps));
        nb::object stats = rt::call_method(self, St.m_get_statistics, {name.ptr()});
        e[St.k_statistics.get()] = rt::steal_or_throw(PyDict_Copy(stats.ptr()));
        out[name] = e;
    }
    return out;
}

// A new list of converted items (float() or int() of each).
nb::object converted(nb::handle seq, PyObject *(*conv)(PyObject *)) {
    nb::object l = rt::snapshot(seq);
    Py_ssize_t n = PyList_GET_SIZE(l.ptr());
    nb::object out = rt::steal_or_throw(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(out.ptr(), i, rt::check(conv(PyList_GET_ITEM(l.ptr(), i))));
    return out;
}

nb::object tracker_import(Args &a) {
    nb::handle self = a.self();
    nb::object items = rt::steal_or_throw(PyDict_Items(a[1].ptr()));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object name = nb::borrow(PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 0));
        nb::object entry = nb::borrow(PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 1));
        if (!PyUnicode_CheckExact(name.ptr()))
            rt::raise_arg_type("name", "str", name, PyUnicode_Check(name.ptr()));
        nb::object raw_v = rt::steal_or_throw(PyObject_GetItem(entry.ptr(), St.k_values.ptr()));
        nb::object raw_s = rt::steal_or_throw(PyObject_GetItem(entry.ptr(), St.k_steps.ptr()));
        nb::object raw_t = rt::steal_or_throw(PyObject_GetItem(entry.ptr(), St.k_timestamps.ptr()));
        nb::object values = converted(raw_v, PyNumber_Float);
        nb::object steps = converted(raw_s, PyNumber_Long);
        nb::object stamps = converted(raw_t, PyNumber_Float);
        Py_ssize_t nv = PyList_GET_SIZE(values.ptr()), ns = PyList_GET_SIZE(steps.ptr()),
                   nt = PyList_GET_SIZE(stamps.ptr());
        if (nv != ns || nv != nt)
            rt::raise_value_error("Metric '" + rt::str(name) + "': values, steps and timestamps differ in length (" +
                                  std::to_string(nv) + ", " + std::to_string(ns) + ", " + std::to_string(nt) + ")");
        nb::object h = rt::steal_or_throw(PyObject_CallOneArg(St.history_cls.ptr(), name.ptr()));
        rt::setattr(h, St.a_values, values);
        rt::setattr(h, St.a_steps, steps);
        rt::setattr(h, St.a_timestamps, stamps);
        rt::check(PyDict_SetItem(dict_attr(self, St.a_histories).ptr(), name.ptr(), h.ptr()) == 0);
        invalidate(self, name);
    }
    logger.info("Imported " + std::to_string(n) + " metrics");
    return nb::none();
}

nb::object tracker_repr(Args &a) {
    nb::object hs = rt::snapshot(dict_attr(a.self(), St.a_histories).values());
    long long total = 0;
    for (nb::handle h : hs) total += (long long) rt::length(h);
    return nb::str(("MetricsTracker(" + std::to_string(PyList_GET_SIZE(hs.ptr())) + " metrics, " +
                    std::to_string(total) + " entries)")
                       .c_str());
}

nb::object create_tallyhorn(Args &a) {
    nb::object empty = rt::steal_or_throw(PyTuple_New(0));
    return rt::steal_or_throw(PyObject_Call(own_class("MetricsTracker").ptr(), empty.ptr(), a.kwargs.ptr()));
}

// ------------------------------------------------------------------ MetricsAnalyzer

nb::object analyzer_init(Args &a) {
    rt::setattr(a.self(), St.a_tracker, a[1]);
    return nb::none();
}

std::vector<double> values_for(nb::handle self, nb::handle name) {
    return ml::doubles_of(rt::call_method(attr(self, St.a_tracker), St.m_get_all_values, {name.ptr()}));
}

// The last `window` values, refusing an empty selection.
std::vector<double> selection(const std::vector<double> &v, long long window, nb::handle name) {
    size_t start = num::tail_start(v.size(), window);
    if (start >= v.size())
        rt::raise_value_error("No values of metric '" + rt::str(name) + "' to analyse (window " +
                              std::to_string(window) + ")");
    return std::vector<double>(v.begin() + (std::ptrdiff_t) start, v.end());
}

nb::object analyzer_trend(Args &a) {
    long long window = a.to_int(2);
    std::vector<double> v = values_for(a.self(), a[1]);
    if ((long long) v.size() < window) return nb::str("insufficient_data");
    std::vector<double> y = selection(v, window, a[1]);
    size_t k = y.size();
    // Least-squares slope over x = 0..k-1; one point has no slope and reads as stable.
    double slope = 0.0;
    if (k > 1) {
        double xm = (double) (k - 1) / 2.0;
        double ym = num::np_mean(y.data(), k);
        double sxy = 0.0, sxx = 0.0;
        for (size_t i = 0; i < k; ++i) {
            double dx = (double) i - xm;
            sxy += dx * (y[i] - ym);
            sxx += dx * dx;
        }
        slope = sxy / sxx;
    }
    if (std::fabs(slope) < 0.001) return nb::str("stable");
    return nb::str(slope < 0.0 ? "improving" : "degrading");
}

nb::object analyzer_overfitting(Args &a) {
    nb::object tracker = attr(a.self(), St.a_tracker);
    nb::object st = rt::call_method(tracker, St.m_get_statistics, {a[1].ptr()});
    nb::object sv = rt::call_method(tracker, St.m_get_statistics, {a[2].ptr()});
    if (!rt::truthy(st) || !rt::truthy(sv)) return nb::bool_(false);
    double gap = rt::to_double(nb::object(sv[St.k_latest.get()])) - rt::to_double(nb::object(st[St.k_latest.get()]));
    return nb::bool_(gap > a.to_double(3));
}

nb::object analyzer_convergence(Args &a) {
    long long window = a.to_int(2);
    std::vector<double> v = values_for(a.self(), a[1]);
    nb::dict out;
    if ((long long) v.size() < window) {
        out["converged"] = nb::bool_(false);
        out["reason"] = nb::str("insufficient_data");
        return out;
    }
    std::vector<double> y = selection(v, window, a[1]);
    double var = num::np_var(y.data(), y.size());
    out["converged"] = nb::bool_(var < 0.001);
    out["variance"] = rt::py_float(var);
    out["trend"] = rt::call_method(a.self(), St.m_detect_trend, {a[1].ptr(), a[2].ptr()});
    out["recent_mean"] = rt::py_float(num::np_mean(y.data(), y.size()));
    return out;
}

// ------------------------------------------------------------------ module

void build(nb::module_ m) {
    {
        rt::ClassBuilder cb(m, "MetricEntry", {}, "A single recorded metric value.");
        cb.field("name", "str")
            .field("value", "float")
            .field("step", "Optional[int]", nb::none())
            .field("timestamp", "Optional[float]", nb::none())
            .field_factory("metadata", "Dict[str, Any]", nb::handle((PyObject *) &PyDict_Type));
        cb.build_dataclass();
    }
    {
        rt::ClassBuilder cb(m, "MetricHistory", {}, "Every recorded value of one metric, with steps and times.");
        cb.method("__init__", {Arg("name", Kind::Str)}, history_init)
            .method("add",
                    {Arg("value", Kind::Float), Arg("step", Kind::Int).none(), Arg("timestamp", Kind::Float).none()},
                    history_add, "Record a value; the step defaults to its position, the time to now.")
            .method("get_latest", {}, history_get_latest)
            .method("get_all", {}, history_get_all)
            .method("get_at_step", {Arg("step", Kind::Int)}, history_get_at_step)
            .method("get_range", {Arg("start_step", Kind::Int), Arg("end_step", Kind::Int)}, history_get_range)
            .method("get_statistics", {}, history_get_statistics)
            .method("clear", {}, history_clear)
            .method("__len__", {}, history_len);
        St.history_cls.set(cb.build());
    }
    {
        rt::ClassBuilder cb(m, "MetricsTracker", {}, "Named metrics of a training run.");
        cb.method("__init__", {Arg("auto_compute_stats", Kind::Bool).def(true), Arg("history_limit", Kind::Int).def(0)},
                  tracker_init)
            .method("add_metric",
                    {Arg("name", Kind::Str), Arg("value", Kind::Float), Arg("step", Kind::Int).none(),
                     Arg("timestamp", Kind::Float).none(), Arg("metadata", Kind::Dict).none()},
                    tracker_add_metric)
            .method("add_metrics", {Arg("metrics", Kind::Dict), Arg("step", Kind::Int).none()}, tracker_add_metrics)
            .method("get_latest", {Arg("name", Kind::Str)}, tracker_get_latest)
            .method("get_history", {Arg("name", Kind::Str)}, tracker_get_history)
            .method("get_all_values", {Arg("name", Kind::Str)}, tracker_get_all_values)
            .method("get_statistics", {Arg("name", Kind::Str)}, tracker_get_statistics)
            .method("get_all_metrics", {}, tracker_get_all_metrics)
            .method("get_metrics_summary", {}, tracker_summary)
            .method("compare_metrics", {Arg("metric1", Kind::Str), Arg("metric2", Kind::Str)}, tracker_compare)
            .method("_compute_correlation", {Arg("metric1", Kind::Str), Arg("metric2", Kind::Str)},
                    tracker_correlation)
            .method("get_best_value", {Arg("name", Kind::Str), Arg("mode", Kind::Str).def("min")}, tracker_best)
            .method("get_improvement", {Arg("name", Kind::Str), Arg("window", Kind::Int).def(10)},
                    tracker_improvement)
            .method("reset_metric", {Arg("name", Kind::Str)}, tracker_reset_metric)
            .method("reset_all", {}, tracker_reset_all)
            .method("export_to_dict", {}, tracker_export, "A copy of every history, with its statistics.")
            .method("import_from_dict", {Arg("data", Kind::Dict)}, tracker_import)
            .method("__repr__", {}, tracker_repr);
        cb.build();
    }
    {
        rt::ClassBuilder cb(m, "MetricsAnalyzer", {}, "Trend, overfitting and convergence of a tracker's metrics.");
        cb.method("__init__", {Arg("tracker")}, analyzer_init)
            .method("detect_trend", {Arg("name", Kind::Str), Arg("window", Kind::Int).def(10)}, analyzer_trend)
            .method("detect_overfitting",
                    {Arg("train_metric", Kind::Str), Arg("val_metric", Kind::Str),
                     Arg("threshold", Kind::Float).def(0.1)},
                    analyzer_overfitting)
            .method("get_convergence_status", {Arg("name", Kind::Str), Arg("window", Kind::Int).def(20)},
                    analyzer_convergence);
        cb.build();
    }
    rt::FunctionSpec s;
    s.name = "create_tallyhorn";
    s.qualname = "create_tallyhorn";
    s.module = kModule;
    s.doc = "A new MetricsTracker built from keyword arguments.";
    s.var_kwargs = true;
    nb::setattr(m, "create_tallyhorn", rt::make_function(std::move(s), create_tallyhorn));
}

void intern_all() {
    auto I = [](rt::Immortal &slot, const char *s) { rt::intern(slot, s); };
    I(St.a_name, "name");
    I(St.a_values, "values");
    I(St.a_steps, "steps");
    I(St.a_timestamps, "timestamps");
    I(St.a_dropped, "_dropped");
    I(St.a_auto, "auto_compute_stats");
    I(St.a_limit, "history_limit");
    I(St.a_histories, "histories");
    I(St.a_cache, "_stats_cache");
    I(St.a_valid, "_cache_valid");
    I(St.a_tracker, "tracker");
    I(St.m_add, "add");
    I(St.m_get_latest, "get_latest");
    I(St.m_get_all, "get_all");
    I(St.m_clear, "clear");
    I(St.m_get_statistics, "get_statistics");
    I(St.m_get_all_values, "get_all_values");
    I(St.m_add_metric, "add_metric");
    I(St.m_corr, "_compute_correlation");
    I(St.m_detect_trend, "detect_trend");
    I(St.k_values, "values");
    I(St.k_steps, "steps");
    I(St.k_timestamps, "timestamps");
    I(St.k_statistics, "statistics");
    I(St.k_latest, "latest");
    I(St.k_mean, "mean");
    I(St.k_std, "std");
}

} // namespace

LUMORA_MODULE(tallyhorn, m) {
    own_globals.set(m.attr("__dict__"));
    intern_all();
    St.corrcoef.set(rt::numpy().attr("corrcoef"));
    build(m);
}
