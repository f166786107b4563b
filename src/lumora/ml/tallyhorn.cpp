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

// Records named series of numbers and answers questions about them. A tracker maps each name to a
// history object, whose values, steps and timestamps are parallel lists that must stay equally
// long. Adding a value goes through the history's add method, marks the name's cached statistics
// stale and may trim the oldest entries. Statistics are computed by the history on demand and kept
// by the tracker under a validity flag. The analyzer holds no data of its own and asks its tracker
// through Python method calls, so a replacement with the same methods works too.
constexpr const char *kModule = "lumora.ml.tallyhorn";
rt::Logger logger(kModule);

// Attributes and methods of the three classes, and the keys of exported entries
// and of statistics.
LUMORA_NAMES(name, values, steps, timestamps, _dropped, auto_compute_stats, history_limit, histories, _stats_cache,
             _cache_valid, tracker, add, get_latest, get_all, clear, get_statistics, get_all_values, add_metric,
             _compute_correlation, detect_trend, statistics, latest, mean, std);

struct State {
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
    // Fixed at import, unlike what globals looks up: tracker_add_metric and tracker_import build
    // their histories from history_cls even if MetricHistory is rebound on the module.
    rt::Immortal history_cls, corrcoef;
};
State S;

// ------------------------------------------------------------------ MetricHistory

LUMORA_ARGS(HistoryInitArgs, self, name);
// Creates the three parallel lists. The same position in values, steps and timestamps describes
// one entry, and the lookups below depend on that.
nb::object history_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, N.name, a[HistoryInitArgs::name]);
    rt::setattr(self, N.values, nb::list());
    rt::setattr(self, N.steps, nb::list());
    rt::setattr(self, N.timestamps, nb::list());
    // Entries trimmed from the front by the tracker: default steps keep
    // counting positions as if nothing had been dropped.
    rt::setattr(self, N._dropped, rt::py_int(0));
    return nb::none();
}

// The count of trimmed entries as a Python int (0 when absent or not an int).
nb::object dropped_of(nb::handle self) {
    nb::object d = rt::optional_attr(self, "_dropped");
    // A missing or foreign attribute counts as nothing trimmed, so adding a value still works on
    // an object that lost it.
    if (!d.is_valid() || !PyLong_Check(d.ptr())) return rt::py_int(0);
    return d;
}
nb::object plus(nb::handle a, long long b) { return rt::add(a, rt::py_int(b)); }

LUMORA_ARGS(HistoryAddArgs, self, value, step, timestamp);
// Appends one entry to each of the three lists and fills in a missing step or time. The stored
// lists are changed in place, so code that holds them sees the new entry.
nb::object history_add(Args &a) {
    nb::handle self = a.self();
    nb::object values = rt::getattr(self, N.values);
    ml::list_append(values, a[HistoryAddArgs::value]);
    nb::object step = nb::borrow(a[HistoryAddArgs::step]);
    // The value is already in the list, hence the minus one. After 3 trimmed entries and with 5
    // values now stored, the step is 3 + 5 - 1 = 7. An explicit step is kept as given and need not
    // be in order.
    if (step.is_none()) step = plus(dropped_of(self), (long long) rt::length(values) - 1);
    ml::list_append(rt::getattr(self, N.steps), step);
    nb::object ts = nb::borrow(a[HistoryAddArgs::timestamp]);
    if (ts.is_none()) ts = rt::py_float(rt::unix_time());
    ml::list_append(rt::getattr(self, N.timestamps), ts);
    return nb::none();
}

nb::object to_float(nb::handle o) { return rt::steal_or_throw(PyNumber_Float(o.ptr())); }

nb::object history_get_latest(Args &a) {
    nb::object values = rt::getattr(a.self(), N.values);
    if (rt::length(values) == 0) return nb::none();
    // Index -1 goes through the sequence protocol, which counts from the end; the length test
    // above rules out an empty list.
    return to_float(rt::steal_or_throw(PySequence_GetItem(values.ptr(), -1)));
}

nb::object history_get_all(Args &a) { return rt::snapshot(rt::getattr(a.self(), N.values)); }

LUMORA_ARGS(StepArgs, self, step);
// Searches from the front, so when a step was recorded more than once the oldest entry wins. The
// cost grows with the length of the history.
nb::object history_get_at_step(Args &a) {
    nb::handle self = a.self();
    // Comparing can run Python code that changes the list, so the loop walks a copy whose size and
    // items stay put.
    nb::object steps = rt::snapshot(rt::getattr(self, N.steps));
    Py_ssize_t n = PyList_GET_SIZE(steps.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object s = nb::borrow(PyList_GET_ITEM(steps.ptr(), i));
        if (rt::equal(s, a[StepArgs::step]))
            return to_float(rt::steal_or_throw(PySequence_GetItem(rt::getattr(self, N.values).ptr(), i)));
    }
    return nb::none();
}

LUMORA_ARGS(RangeArgs, self, start_step, end_step);
// Checks each entry on its own and does not stop at the first step beyond the end, because
// explicit steps may come in any order.
nb::object history_get_range(Args &a) {
    nb::handle self = a.self();
    nb::object steps = rt::snapshot(rt::getattr(self, N.steps));
    nb::object values = rt::snapshot(rt::getattr(self, N.values));
    // The shorter length bounds the loop, so the unchecked list access below stays inside both
    // copies even if the lists were changed from outside.
    Py_ssize_t n = std::min(PyList_GET_SIZE(steps.ptr()), PyList_GET_SIZE(values.ptr()));
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object s = nb::borrow(PyList_GET_ITEM(steps.ptr(), i));
        // Tests start_step <= s. The comparison gives 1, 0 or, with a Python error set, -1, which
        // is why the result is checked before it is used as a truth value. Both ends are
        // inclusive.
        int lo = PyObject_RichCompareBool(a[RangeArgs::start_step].ptr(), s.ptr(), Py_LE);
        rt::check(lo >= 0);
        if (!lo) continue;
        int hi = PyObject_RichCompareBool(s.ptr(), a[RangeArgs::end_step].ptr(), Py_LE);
        rt::check(hi >= 0);
        if (!hi) continue;
        out.append(nb::make_tuple(s, nb::borrow(PyList_GET_ITEM(values.ptr(), i))));
    }
    return out;
}

// Computes the summary in double precision and stores plain Python numbers. For 1, 2, 3, 4 the
// mean and median are 2.5, std is the square root of 1.25, about 1.118, and latest is 4.
nb::dict statistics_of(const std::vector<double> &v) {
    nb::dict d;
    // An empty dict is the signal for "no data"; tracker_compare and analyzer_overfitting test for
    // it before they read a key.
    if (v.empty()) return d;
    const double *p = v.data();
    size_t n = v.size();
    d["count"] = rt::py_int((long long) n);
    d["mean"] = rt::py_float(num::np_mean(p, n));
    d["std"] = rt::py_float(num::np_std(p, n));
    d["min"] = rt::py_float(num::np_min(p, n));
    d["max"] = rt::py_float(num::np_max(p, n));
    d["median"] = rt::py_float(num::np_median(p, n));
    // The newest value by position, not by step or timestamp.
    d["latest"] = rt::py_float(v.back());
    return d;
}

nb::object history_get_statistics(Args &a) { return statistics_of(ml::doubles_of(rt::getattr(a.self(), N.values))); }

// Puts new lists in place and does not empty the old ones, so a list that someone took from the
// history earlier keeps its contents. The trimmed count goes back to 0 together with the lists, or
// default steps would not restart.
nb::object history_clear(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, N.values, nb::list());
    rt::setattr(self, N.steps, nb::list());
    rt::setattr(self, N.timestamps, nb::list());
    rt::setattr(self, N._dropped, rt::py_int(0));
    return nb::none();
}

nb::object history_len(Args &a) { return rt::py_int((long long) rt::length(rt::getattr(a.self(), N.values))); }

// ------------------------------------------------------------------ MetricsTracker

nb::dict dict_attr(nb::handle self, const rt::Immortal &name) {
    nb::object d = rt::getattr(self, name);
    // The callers hand the result to PyDict functions, which need a real dict. The attributes can
    // be reassigned from Python, so the type is tested at each access; dict subclasses pass.
    if (!PyDict_Check(d.ptr())) rt::raise_type_error(std::string("Expected dict, got ") + Py_TYPE(d.ptr())->tp_name);
    return nb::borrow<nb::dict>(d);
}

// The history under name, or an invalid object.
nb::object history_of(nb::handle self, nb::handle name) {
    nb::dict h = dict_attr(self, N.histories);
    PyObject *v = PyDict_GetItemWithError(h.ptr(), name.ptr());
    if (!v) {
        // A null result means either "not there" or "the lookup failed", for example in a key's
        // hash. The error indicator tells the two apart.
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    // The dict lends its reference; borrowing takes one of our own, so the history survives even
    // if it is removed from the dict meanwhile.
    return nb::borrow(v);
}

void invalidate(nb::handle self, nb::handle name) {
    // Marks the entry stale and leaves the old statistics where they are until the next
    // computation overwrites them. Code that changes a history has to call this, because
    // tracker_get_statistics looks at the flag and does not compare values.
    rt::check(PyDict_SetItem(dict_attr(self, N._cache_valid).ptr(), name.ptr(), Py_False) == 0);
}

LUMORA_ARGS(TrackerInitArgs, self, auto_compute_stats, history_limit);
// Sets up three dicts keyed by metric name: the histories, their cached statistics and the flags
// that say whether the cache may be used.
nb::object tracker_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, N.auto_compute_stats, a[TrackerInitArgs::auto_compute_stats]);
    rt::setattr(self, N.history_limit, a[TrackerInitArgs::history_limit]);
    rt::setattr(self, N.histories, nb::dict());
    rt::setattr(self, N._stats_cache, nb::dict());
    rt::setattr(self, N._cache_valid, nb::dict());
    logger.info("MetricsTracker initialized");
    return nb::none();
}

// Copies the sequence, then cuts off its front so that the newest entries remain. The source list
// is not modified.
nb::object tail_list(nb::handle seq, long long limit) {
    nb::object l = rt::snapshot(seq);
    Py_ssize_t n = PyList_GET_SIZE(l.ptr());
    return rt::steal_or_throw(PyList_GetSlice(l.ptr(), (Py_ssize_t) num::tail_start((size_t) n, limit), n));
}

LUMORA_ARGS(AddMetricArgs, self, name, value, step, timestamp, metadata);
// Finds or creates the history, lets it record the value, marks the statistics stale and finally
// applies the limit.
nb::object tracker_add_metric(Args &a) {
    using P = AddMetricArgs;
    nb::handle self = a.self(), name = a[P::name];
    nb::object hist = history_of(self, name);
    if (!hist.is_valid()) {
        // The new history is stored in the dict before the value is added, so later calls for this
        // name find the same object.
        hist = rt::call1(S.history_cls.get(), name);
        rt::check(PyDict_SetItem(dict_attr(self, N.histories).ptr(), name.ptr(), hist.ptr()) == 0);
    }
    rt::call_method(hist, N.add, {a[P::value].ptr(), a[P::step].ptr(), a[P::timestamp].ptr()});
    // Comes before the trimming, so that an error while trimming cannot leave old statistics
    // marked as valid.
    invalidate(self, name);
    // Read at each call, so a limit changed on a live tracker takes effect with the next value
    // added to a metric.
    long long limit = rt::as_ll(rt::convert_int(rt::getattr(self, N.history_limit), "history_limit"));
    if (limit > 0) {
        Py_ssize_t n = rt::length(rt::getattr(hist, N.values));
        // With limit 3 the fourth value gives n = 4: the lists are cut to 3 entries and the
        // trimmed count becomes 1. The next default step is then 1 + 4 - 1 = 4, so the numbering
        // runs on without a gap.
        if (n > limit) {
            // All three lists are trimmed by the same limit, which keeps their positions aligned.
            // They are replaced by new lists, so a list fetched before the trimming no longer
            // follows the history.
            rt::setattr(hist, N.values, tail_list(rt::getattr(hist, N.values), limit));
            rt::setattr(hist, N.steps, tail_list(rt::getattr(hist, N.steps), limit));
            rt::setattr(hist, N.timestamps, tail_list(rt::getattr(hist, N.timestamps), limit));
            // Adds to the earlier count. n is the length before the cut, so n - limit is the
            // number of entries just removed.
            rt::setattr(hist, N._dropped, plus(dropped_of(hist), (long long) n - limit));
        }
    }
    return nb::none();
}

LUMORA_ARGS(AddMetricsArgs, self, metrics, step);
nb::object tracker_add_metrics(Args &a) {
    // The list of pairs is taken up front, so the loop is not affected if the dict changes while
    // add_metric runs. If one pair raises, those before it stay recorded.
    nb::object items = rt::steal_or_throw(PyDict_Items(a[AddMetricsArgs::metrics].ptr()));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *kv = PyList_GET_ITEM(items.ptr(), i);
        // Called as a Python method, so an override of add_metric sees these values too. No
        // timestamp is passed, and the entries get the time at which they are added one by one.
        rt::call_method(a.self(), N.add_metric,
                        {PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1), a[AddMetricsArgs::step].ptr()});
    }
    return nb::none();
}

LUMORA_ARGS(NameArgs, self, name);
nb::object tracker_get_latest(Args &a) {
    nb::object h = history_of(a.self(), a[NameArgs::name]);
    if (!h.is_valid()) return nb::none();
    return rt::call_method(h, N.get_latest);
}

nb::object tracker_get_history(Args &a) {
    nb::object h = history_of(a.self(), a[NameArgs::name]);
    // Hands out the live object. Values added to it directly skip invalidate and the history
    // limit, so recording should go through the tracker.
    return h.is_valid() ? h : nb::none();
}

nb::object tracker_get_all_values(Args &a) {
    nb::object h = history_of(a.self(), a[NameArgs::name]);
    if (!h.is_valid()) return nb::list();
    return rt::call_method(h, N.get_all);
}

// Returns the cached dict if its flag is set, otherwise asks the history and stores the answer. An
// unknown name gives a new empty dict that is not cached.
nb::object tracker_get_statistics(Args &a) {
    nb::handle self = a.self();
    nb::object h = history_of(self, a[NameArgs::name]);
    if (!h.is_valid()) return nb::dict();
    // Read once, so that looking in the cache and storing into it follow the same setting. When it
    // is off, the cache is neither read nor written.
    bool cached = rt::truthy(rt::getattr(self, N.auto_compute_stats));
    if (cached) {
        PyObject *valid = PyDict_GetItemWithError(dict_attr(self, N._cache_valid).ptr(), a[NameArgs::name].ptr());
        if (!valid && PyErr_Occurred()) throw nb::python_error();
        // A set flag is not enough: if the statistics themselves are missing, the code falls
        // through and computes them again.
        if (valid && rt::truthy(nb::borrow(valid))) {
            PyObject *s = PyDict_GetItemWithError(dict_attr(self, N._stats_cache).ptr(), a[NameArgs::name].ptr());
            if (s) return nb::borrow(s);
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }
    nb::object stats = rt::call_method(h, N.get_statistics);
    if (cached) {
        // The statistics are stored before the flag is set. In the opposite order, a failure in
        // between would leave an old dict marked as valid.
        rt::check(PyDict_SetItem(dict_attr(self, N._stats_cache).ptr(), a[NameArgs::name].ptr(), stats.ptr()) == 0);
        rt::check(PyDict_SetItem(dict_attr(self, N._cache_valid).ptr(), a[NameArgs::name].ptr(), Py_True) == 0);
    }
    return stats;
}

// A copied list of the keys lets callers call back into Python while they loop, without iterating
// over a dict that may change.
nb::object names_of(nb::handle self) { return rt::snapshot(dict_attr(self, N.histories)); }

nb::object tracker_get_all_metrics(Args &a) { return names_of(a.self()); }

nb::object tracker_summary(Args &a) {
    nb::object names = names_of(a.self());
    nb::dict out;
    // Goes through get_statistics, so the summary uses the cache and holds the cached dicts
    // themselves, not copies.
    for (nb::handle name : names) out[name] = rt::call_method(a.self(), N.get_statistics, {name.ptr()});
    return out;
}

LUMORA_ARGS(PairArgs, self, metric1, metric2);
// Differences are taken from each metric's full summary, so the two series may differ in length.
// The correlation is the one part that needs equal lengths.
nb::object tracker_compare(Args &a) {
    nb::handle self = a.self(), m1 = a[PairArgs::metric1], m2 = a[PairArgs::metric2];
    if (!history_of(self, m1).is_valid() || !history_of(self, m2).is_valid()) return nb::dict();
    nb::object s1 = rt::call_method(self, N.get_statistics, {m1.ptr()});
    nb::object s2 = rt::call_method(self, N.get_statistics, {m2.ptr()});
    nb::dict out;
    // A metric can be tracked and yet empty, for instance after reset_metric; its statistics then
    // lack the keys read below.
    if (rt::length(s1) == 0 || rt::length(s2) == 0) return out;
    out["mean_diff"] = rt::sub(rt::item(s1, N.mean), rt::item(s2, N.mean));
    out["std_diff"] = rt::sub(rt::item(s1, N.std), rt::item(s2, N.std));
    out["correlation"] = rt::call_method(self, N._compute_correlation, {m1.ptr(), m2.ptr()});
    return out;
}

// Pairs the two series by position, without regard to their recorded steps. For 1, 2, 3 and 2, 4,
// 6 the coefficient is 1.
nb::object tracker_correlation(Args &a) {
    nb::handle self = a.self();
    nb::object v1 = rt::call_method(self, N.get_all_values, {a[PairArgs::metric1].ptr()});
    nb::object v2 = rt::call_method(self, N.get_all_values, {a[PairArgs::metric2].ptr()});
    Py_ssize_t n1 = rt::length(v1), n2 = rt::length(v2);
    if (n1 != n2 || n1 == 0) return nb::none();
    // np.corrcoef itself: its covariance goes through BLAS, and its warnings
    // on a constant series are the only report of the NaN.
    nb::object c = rt::steal_or_throw(PyObject_CallFunctionObjArgs(S.corrcoef.ptr(), v1.ptr(), v2.ptr(), nullptr));
    // corrcoef returns a 2 by 2 matrix with the two series as rows. Entry (0, 1) is the
    // coefficient between them; the diagonal compares a series with itself.
    return to_float(c[nb::make_tuple(0, 1)]);
}

LUMORA_ARGS(BestArgs, self, name, mode);
nb::object tracker_best(Args &a) {
    nb::object h = history_of(a.self(), a[BestArgs::name]);
    if (!h.is_valid()) return nb::none();
    std::vector<double> v = ml::doubles_of(rt::getattr(h, N.values));
    if (v.empty()) return nb::none();
    // A mode other than "min" selects the maximum, whatever its spelling; no mode is refused.
    bool is_min = a.to_string(BestArgs::mode) == "min";
    return rt::py_float(is_min ? num::np_min(v.data(), v.size()) : num::np_max(v.data(), v.size()));
}

LUMORA_ARGS(WindowArgs, self, name, window);
// Compares two neighbouring stretches at the end of the history. The older mean comes first in the
// subtraction, so a falling series gives a positive number.
nb::object tracker_improvement(Args &a) {
    nb::object h = history_of(a.self(), a[WindowArgs::name]);
    if (!h.is_valid()) return nb::none();
    long long w = a.to_int(WindowArgs::window);
    std::vector<double> v = ml::doubles_of(rt::getattr(h, N.values));
    long long n = (long long) v.size();
    // Not enough data for two windows: None rather than a NaN mean.
    if (w <= 0 || n <= w) return nb::none();
    // The older stretch starts at 0 when there is less than two windows of data. With 25 values
    // and window 10 it covers positions 5 to 14; with 15 values it covers the first 5. As n > w it
    // has at least one value, and 2 * w cannot overflow because w is below the length of a vector.
    long long older_start = n - 2 * w > 0 ? n - 2 * w : 0;
    double older = num::np_mean(v.data() + older_start, (size_t) (n - w - older_start));
    double recent = num::np_mean(v.data() + (n - w), (size_t) w);
    return rt::py_float(older - recent);
}

nb::object tracker_reset_metric(Args &a) {
    nb::object h = history_of(a.self(), a[NameArgs::name]);
    if (!h.is_valid()) return nb::none();
    // Clears through the history's own method and then marks the statistics stale. Without the
    // second step the summary from before the reset would still be returned.
    rt::call_method(h, N.clear);
    invalidate(a.self(), a[NameArgs::name]);
    logger.info("Reset metric: " + a.to_string(NameArgs::name));
    return nb::none();
}

nb::object tracker_reset_all(Args &a) {
    // The three dicts are emptied in place, and together, so no flag or summary outlives its
    // history. A history object that someone else still holds keeps its values.
    dict_attr(a.self(), N.histories).clear();
    dict_attr(a.self(), N._stats_cache).clear();
    dict_attr(a.self(), N._cache_valid).clear();
    logger.info("Reset all metrics");
    return nb::none();
}

// Builds a dict of plain lists and dicts with one entry for each name, in the layout that
// tracker_import reads back.
nb::object tracker_export(Args &a) {
    nb::handle self = a.self();
    nb::object names = names_of(self);
    nb::dict out;
    for (nb::handle name : names) {
        nb::object h = history_of(self, name);
        // The names were copied before the loop and get_statistics may run Python code, so a name
        // can be gone by the time it is reached. It is then left out.
        if (!h.is_valid()) continue;
        nb::dict e;
        e[N.values.get()] = rt::snapshot(rt::getattr(h, N.values));
        e[N.steps.get()] = rt::snapshot(rt::getattr(h, N.steps));
        e[N.timestamps.get()] = rt::snapshot(rt::getattr(h, N.timestamps));
        nb::object stats = rt::call_method(self, N.get_statistics, {name.ptr()});
        // The statistics may be the cached dict itself, so the export gets a copy; changing it
        // does not alter the tracker's cache.
        e[N.statistics.get()] = rt::steal_or_throw(PyDict_Copy(stats.ptr()));
        out[name] = e;
    }
    return out;
}

// A new list of converted items (float() or int() of each).
nb::object converted(nb::handle seq, PyObject *(*conv)(PyObject *) ) {
    nb::object l = rt::snapshot(seq);
    Py_ssize_t n = PyList_GET_SIZE(l.ptr());
    // The new list starts with null slots that are filled in order. If a conversion fails, the
    // exception releases the partly filled list, which Python allows for slots still null.
    nb::object out = rt::steal_or_throw(PyList_New(n));
    // PyList_SET_ITEM takes over the reference that conv returns, so it is not released here.
    // PyNumber_Long cuts off a fraction: a step of 2.7 becomes 2.
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, rt::check(conv(PyList_GET_ITEM(l.ptr(), i))));
    return out;
}

LUMORA_ARGS(ImportArgs, self, data);
// Handles the entries one after another. Each is converted and checked in full before it replaces
// a history, so a bad entry leaves the metric of that name as it was, while entries before it are
// already in place.
nb::object tracker_import(Args &a) {
    nb::handle self = a.self();
    nb::object items = rt::steal_or_throw(PyDict_Items(a[ImportArgs::data].ptr()));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object name = nb::borrow(PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 0));
        nb::object entry = nb::borrow(PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 1));
        // The dict's keys are not covered by the argument check on data itself. An exact str is
        // required, so a subclass is refused as well.
        if (!PyUnicode_CheckExact(name.ptr())) rt::raise_arg_type("name", "str", name, PyUnicode_Check(name.ptr()));
        nb::object raw_v = rt::steal_or_throw(PyObject_GetItem(entry.ptr(), N.values.ptr()));
        nb::object raw_s = rt::steal_or_throw(PyObject_GetItem(entry.ptr(), N.steps.ptr()));
        nb::object raw_t = rt::steal_or_throw(PyObject_GetItem(entry.ptr(), N.timestamps.ptr()));
        nb::object values = converted(raw_v, PyNumber_Float);
        nb::object steps = converted(raw_s, PyNumber_Long);
        nb::object stamps = converted(raw_t, PyNumber_Float);
        Py_ssize_t nv = PyList_GET_SIZE(values.ptr()), ns = PyList_GET_SIZE(steps.ptr()),
                   nt = PyList_GET_SIZE(stamps.ptr());
        // The lists must match because one position describes one entry in all three; a shorter
        // list would break lookups by step.
        if (nv != ns || nv != nt)
            rt::raise_value_error("Metric '" + rt::str(name) + "': values, steps and timestamps differ in length (" +
                                  std::to_string(nv) + ", " + std::to_string(ns) + ", " + std::to_string(nt) + ")");
        // A new object replaces the old one, so a history that was fetched before the import is no
        // longer connected to the tracker. Its trimmed count starts at 0.
        nb::object h = rt::steal_or_throw(PyObject_CallOneArg(S.history_cls.ptr(), name.ptr()));
        rt::setattr(h, N.values, values);
        rt::setattr(h, N.steps, steps);
        rt::setattr(h, N.timestamps, stamps);
        // The history limit is not applied here but by the next add_metric. After importing 10
        // entries with a limit of 4, the next value makes 11, of which the newest 4 remain.
        rt::check(PyDict_SetItem(dict_attr(self, N.histories).ptr(), name.ptr(), h.ptr()) == 0);
        // The name may have existed before, with statistics of the replaced history still in the
        // cache.
        invalidate(self, name);
    }
    logger.info("Imported " + std::to_string(n) + " metrics");
    return nb::none();
}

nb::object tracker_repr(Args &a) {
    nb::object hs = rt::snapshot(dict_attr(a.self(), N.histories).values());
    long long total = 0;
    // Uses each history's __len__, so the total counts the entries still held and not those
    // trimmed away.
    for (nb::handle h : hs) total += (long long) rt::length(h);
    return nb::str(("MetricsTracker(" + std::to_string(PyList_GET_SIZE(hs.ptr())) + " metrics, " +
                    std::to_string(total) + " entries)")
                       .c_str());
}

nb::object create_tallyhorn(Args &a) {
    nb::object empty = rt::steal_or_throw(PyTuple_New(0));
    // Looks the class up at call time, so a MetricsTracker rebound on the module is the one built.
    // The keyword arguments go on unchanged, and the constructor rejects those it does not know.
    return rt::steal_or_throw(PyObject_Call(S.globals("MetricsTracker").ptr(), empty.ptr(), a.kwargs.ptr()));
}

// ------------------------------------------------------------------ MetricsAnalyzer

LUMORA_ARGS(AnalyzerInitArgs, self, tracker);
nb::object analyzer_init(Args &a) {
    // Keeps a reference to the tracker, not a copy, so later results reflect values recorded after
    // the analyzer was made.
    rt::setattr(a.self(), N.tracker, a[AnalyzerInitArgs::tracker]);
    return nb::none();
}

std::vector<double> values_for(nb::handle self, nb::handle name) {
    // Asks through get_all_values, which returns an empty list for an untracked name. Unknown and
    // empty metrics therefore look the same to the callers.
    return ml::doubles_of(rt::call_method(rt::getattr(self, N.tracker), N.get_all_values, {name.ptr()}));
}

// The last `window` values, refusing an empty selection.
std::vector<double> selection(const std::vector<double> &v, long long window, nb::handle name) {
    size_t start = num::tail_start(v.size(), window);
    // An empty series ends here whatever the window, since no start lies below a size of 0.
    if (start >= v.size())
        rt::raise_value_error("No values of metric '" + rt::str(name) + "' to analyse (window " +
                              std::to_string(window) + ")");
    return std::vector<double>(v.begin() + (std::ptrdiff_t) start, v.end());
}

// Reads the direction from the slope alone and takes lower values as better: a falling series is
// "improving". For a metric such as accuracy the words have to be read the other way round.
nb::object analyzer_trend(Args &a) {
    long long window = a.to_int(WindowArgs::window);
    std::vector<double> v = values_for(a.self(), a[WindowArgs::name]);
    // With a window of 0 or less this test cannot hold, so an empty metric then ends in the
    // ValueError of selection and not in "insufficient_data".
    if ((long long) v.size() < window) return nb::str("insufficient_data");
    std::vector<double> y = selection(v, window, a[WindowArgs::name]);
    size_t k = y.size();
    // Least-squares slope over x = 0..k-1; one point has no slope and reads as stable.
    double slope = 0.0;
    // At least two points make sxx positive, which keeps the division below from being 0 / 0.
    if (k > 1) {
        // Mean of the positions: 1 for three points, 1.5 for four. For 1.0, 0.8, 0.6 the sums are
        // sxy = -0.4 and sxx = 2, so the slope is -0.2 per entry and the answer is "improving".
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
    // The limit is an absolute change per entry, not relative to the size of the values, and
    // positions count as evenly spaced whatever steps were recorded.
    if (std::fabs(slope) < 0.001) return nb::str("stable");
    return nb::str(slope < 0.0 ? "improving" : "degrading");
}

LUMORA_ARGS(OverfitArgs, self, train_metric, val_metric, threshold);
// Compares the newest value of each metric and ignores the rest of the series, so the answer can
// change with a single new entry.
nb::object analyzer_overfitting(Args &a) {
    nb::object tracker = rt::getattr(a.self(), N.tracker);
    nb::object st = rt::call_method(tracker, N.get_statistics, {a[OverfitArgs::train_metric].ptr()});
    nb::object sv = rt::call_method(tracker, N.get_statistics, {a[OverfitArgs::val_metric].ptr()});
    // The statistics of an unknown or empty metric are an empty dict, which is false and has no
    // "latest" key to read.
    if (!rt::truthy(st) || !rt::truthy(sv)) return nb::bool_(false);
    // Validation minus training, which suits metrics where lower is better. With 0.45 against 0.30
    // the gap is 0.15, above the default threshold of 0.1, so the result is True.
    double gap = rt::to_double(nb::object(sv[N.latest.get()])) - rt::to_double(nb::object(st[N.latest.get()]));
    return nb::bool_(gap > a.to_double(OverfitArgs::threshold));
}

// Judges convergence by the spread of the last window and reports the trend beside it. The two are
// independent: 20 values rising by 0.002 each have a variance of about 0.00013, so they count as
// converged while the trend reads "degrading".
nb::object analyzer_convergence(Args &a) {
    long long window = a.to_int(WindowArgs::window);
    std::vector<double> v = values_for(a.self(), a[WindowArgs::name]);
    nb::dict out;
    // This early answer has the keys converged and reason but no variance, trend or recent_mean,
    // so callers should test for them.
    if ((long long) v.size() < window) {
        out["converged"] = nb::bool_(false);
        out["reason"] = nb::str("insufficient_data");
        return out;
    }
    std::vector<double> y = selection(v, window, a[WindowArgs::name]);
    // Mean squared distance from the window's mean. For 0.50, 0.52, 0.48, 0.50 it is 0.0008 / 4 =
    // 0.0002, below the limit of 0.001.
    double var = num::np_var(y.data(), y.size());
    out["converged"] = nb::bool_(var < 0.001);
    out["variance"] = rt::py_float(var);
    // Called as a Python method with the same name and window, so an override is honoured. It
    // fetches the values again rather than using the vector read above.
    out["trend"] = rt::call_method(a.self(), N.detect_trend, {a[WindowArgs::name].ptr(), a[WindowArgs::window].ptr()});
    out["recent_mean"] = rt::py_float(num::np_mean(y.data(), y.size()));
    return out;
}

// ------------------------------------------------------------------ module

void build(nb::module_ m) {
    {
        rt::ClassBuilder cb(m, "MetricEntry", {}, "A single recorded metric value.");
        // metadata uses a factory so that each entry gets a dict of its own; one shared default
        // dict would carry changes from one entry to another.
        cb.field("name", "str")
            .field("value", "float")
            .field("step", "Optional[int]", nb::none())
            .field("timestamp", "Optional[float]", nb::none())
            .field_factory("metadata", "Dict[str, Any]", nb::handle((PyObject *) &PyDict_Type));
        cb.build_dataclass();
    }
    {
        rt::ClassBuilder cb(m, "MetricHistory", {},
                            "Every recorded value of one metric, with steps and times.\n\n"
                            "Args:\n    name: the metric's name");
        cb.method("__init__", rt::sig<HistoryInitArgs>({Arg("name", Kind::Str)}), history_init)
            .method("add",
                    rt::sig<HistoryAddArgs>({Arg("value", Kind::Float), Arg("step", Kind::Int).none(),
                                             Arg("timestamp", Kind::Float).none()}),
                    history_add, "Record a value; the step defaults to its position, the time to now.")
            .method("get_latest", {}, history_get_latest, "The last recorded value as a float, or None when empty.")
            .method("get_all", {}, history_get_all, "A copy of the recorded values, oldest first.")
            .method("get_at_step", rt::sig<StepArgs>({Arg("step", Kind::Int)}), history_get_at_step,
                    "The value first recorded at step, or None when no entry has that step.")
            .method("get_range", rt::sig<RangeArgs>({Arg("start_step", Kind::Int), Arg("end_step", Kind::Int)}),
                    history_get_range,
                    "The (step, value) pairs whose step lies in [start_step, end_step], in recording order.")
            .method("get_statistics", {}, history_get_statistics,
                    "Summary of the values: count, mean, std (population), min, max, median and latest.\n\n"
                    "Returns an empty dict when nothing is recorded; a NaN value makes mean, std, min, max\n"
                    "and median NaN.")
            .method("clear", {}, history_clear, "Drop every entry; the next value recorded without a step gets step 0.")
            .method("__len__", {}, history_len);
        // Has to be set before a tracker records or imports anything, since both paths create
        // their histories from it.
        S.history_cls.set(cb.build());
    }
    {
        // These two signatures are shared by several methods below; the argument order must stay
        // that of NameArgs and PairArgs, through which the handlers index.
        const std::vector<Arg> name_only = rt::sig<NameArgs>({Arg("name", Kind::Str)});
        const std::vector<Arg> pair = rt::sig<PairArgs>({Arg("metric1", Kind::Str), Arg("metric2", Kind::Str)});
        rt::ClassBuilder cb(m, "MetricsTracker", {},
                            "Named metrics of a training run.\n\n"
                            "Args:\n"
                            "    auto_compute_stats: cache each metric's statistics until it changes\n"
                            "    history_limit: entries kept per metric; 0 or less keeps all");
        cb.method("__init__",
                  rt::sig<TrackerInitArgs>(
                      {Arg("auto_compute_stats", Kind::Bool).def(true), Arg("history_limit", Kind::Int).def(0)}),
                  tracker_init)
            .method("add_metric",
                    rt::sig<AddMetricArgs>({Arg("name", Kind::Str), Arg("value", Kind::Float),
                                            Arg("step", Kind::Int).none(), Arg("timestamp", Kind::Float).none(),
                                            Arg("metadata", Kind::Dict).none()}),
                    tracker_add_metric,
                    "Record a value under name, creating its history on first use.\n\n"
                    "A missing step becomes the value's position in the history, a missing timestamp the\n"
                    "current time. metadata is accepted and not stored. With a positive history_limit the\n"
                    "oldest entries beyond the limit are dropped.")
            .method("add_metrics", rt::sig<AddMetricsArgs>({Arg("metrics", Kind::Dict), Arg("step", Kind::Int).none()}),
                    tracker_add_metrics,
                    "Record every (name, value) pair of metrics at the same step, in the dict's order.")
            .method("get_latest", name_only, tracker_get_latest,
                    "The last value of name, or None when it is not tracked or empty.")
            .method("get_history", name_only, tracker_get_history,
                    "The tracker's own MetricHistory of name (not a copy), or None.")
            .method("get_all_values", name_only, tracker_get_all_values,
                    "A copy of the values of name, or [] when it is not tracked.")
            .method("get_statistics", name_only, tracker_get_statistics,
                    "Statistics of name (see MetricHistory.get_statistics); {} when it is not tracked.\n\n"
                    "With auto_compute_stats the result is cached until the metric changes, and the cached\n"
                    "dict itself is returned: treat it as read-only.")
            .method("get_all_metrics", {}, tracker_get_all_metrics,
                    "The tracked metric names, in the order they were first recorded.")
            .method("get_metrics_summary", {}, tracker_summary, "A dict of every tracked name to its statistics.")
            .method("compare_metrics", pair, tracker_compare,
                    "Compare two metrics: mean_diff and std_diff (metric1 minus metric2) and correlation.\n\n"
                    "Returns {} when either is not tracked or empty; correlation is the Pearson\n"
                    "coefficient of the two value lists, or None when their lengths differ.")
            .method("_compute_correlation", pair, tracker_correlation)
            .method("get_best_value", rt::sig<BestArgs>({Arg("name", Kind::Str), Arg("mode", Kind::Str).def("min")}),
                    tracker_best,
                    "The smallest value of name when mode is \"min\", otherwise the largest; None when the\n"
                    "metric is not tracked or empty.")
            .method("get_improvement", rt::sig<WindowArgs>({Arg("name", Kind::Str), Arg("window", Kind::Int).def(10)}),
                    tracker_improvement,
                    "Mean of the window values before the last window minus the mean of the last window.\n\n"
                    "Positive when a loss-like metric went down. The earlier window is shorter when fewer than\n"
                    "2 * window values exist; None when the metric is not tracked, window <= 0 or there are\n"
                    "no more than window values.")
            .method("reset_metric", name_only, tracker_reset_metric,
                    "Empty the history of name; the name stays tracked. Does nothing for an unknown name.")
            .method("reset_all", {}, tracker_reset_all, "Forget every metric and its cached statistics.")
            .method("export_to_dict", {}, tracker_export, "A copy of every history, with its statistics.")
            .method("import_from_dict", rt::sig<ImportArgs>({Arg("data", Kind::Dict)}), tracker_import,
                    "Replace the histories named in data (the layout of export_to_dict) with new ones.\n\n"
                    "Values and timestamps are converted to float, steps to int; statistics in data are\n"
                    "ignored. Raises ValueError when an entry's lists differ in length.")
            .method("__repr__", {}, tracker_repr);
        cb.build();
    }
    {
        rt::ClassBuilder cb(
            m, "MetricsAnalyzer", {},
            "Trend, overfitting and convergence of a tracker's metrics.\n\n"
            "Args:\n    tracker: the MetricsTracker (or anything with get_all_values and get_statistics)");
        cb.method("__init__", rt::sig<AnalyzerInitArgs>({Arg("tracker")}), analyzer_init)
            .method("detect_trend", rt::sig<WindowArgs>({Arg("name", Kind::Str), Arg("window", Kind::Int).def(10)}),
                    analyzer_trend,
                    "Classify the last window values of name by their least-squares slope.\n\n"
                    "Returns \"improving\" (slope below -0.001), \"degrading\" (above 0.001), \"stable\", or\n"
                    "\"insufficient_data\" when fewer than window values exist.")
            .method("detect_overfitting",
                    rt::sig<OverfitArgs>({Arg("train_metric", Kind::Str), Arg("val_metric", Kind::Str),
                                          Arg("threshold", Kind::Float).def(0.1)}),
                    analyzer_overfitting,
                    "True when the latest val_metric exceeds the latest train_metric by more than threshold.\n\n"
                    "False when either metric has no values.")
            .method("get_convergence_status",
                    rt::sig<WindowArgs>({Arg("name", Kind::Str), Arg("window", Kind::Int).def(20)}),
                    analyzer_convergence,
                    "Convergence of the last window values of name.\n\n"
                    "Returns converged (variance below 0.001), variance, trend (see detect_trend) and\n"
                    "recent_mean; with fewer than window values only converged=False and\n"
                    "reason=\"insufficient_data\".");
        cb.build();
    }
    rt::FunctionSpec s;
    s.name = "create_tallyhorn";
    s.qualname = "create_tallyhorn";
    s.module = kModule;
    s.doc = "A new MetricsTracker built from keyword arguments.";
    // Lets the function collect arbitrary keyword arguments, so new options of the MetricsTracker
    // constructor need no change here.
    s.var_kwargs = true;
    nb::setattr(m, "create_tallyhorn", rt::make_function(std::move(s), create_tallyhorn));
}

} // namespace

LUMORA_MODULE(tallyhorn, m) {
    m.attr("__doc__") = "Named training metrics: histories, a tracker with statistics, and a trend analyzer.";
    // Comes first because the methods built below reach attributes and dict keys through N.
    N.intern_all();
    // Ties the lookup to this module's namespace, which create_tallyhorn searches for the tracker
    // class when it is called.
    S.globals.bind(m);
    S.corrcoef.set(rt::numpy().attr("corrcoef"));
    build(m);
}
