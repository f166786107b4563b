// Stopping criteria for a training loop: patience-based early stopping, a
// convergence detector over a bounded metric history, and a factory.
#include <lumora/numeric/npstats.hpp>
#include <lumora/qml/training.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace num = lumora::numeric;
namespace qml = lumora::qml;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// The same string names the logger and, in the module init, becomes the module of the factory
// function, so both change together.
constexpr const char *kModule = "lumora.ml.haltwatch";
rt::Logger logger(kModule);
rt::LazyModule copy_mod("copy");

// Every attribute or method name reached as N.something in this file has to be listed here.
// N.intern_all() fills the table during module init, before a class exists whose methods could
// read it.
LUMORA_NAMES(patience, min_delta, mode, restore_best_weights, baseline, verbose, wait, stopped_epoch, best_epoch,
             best_value, best_weights, monitor_op, _is_improvement, window_size, plateau_threshold,
             divergence_threshold, history, epochs, append, _calculate_trend, has_plateaued, is_diverging,
             is_oscillating, get_trend_direction);

// Shared by the whole module and filled once in module init. The comparison functions are handed
// to each EarlyStopping instance by its constructor, and globals serves the factory's class
// lookup.
struct State {
    rt::Immortal np_less, np_greater;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

using qml::attr_double;
using qml::attr_truthy;
using qml::raise_with_text;
using qml::str_is;
using rt::py_bool;
using rt::py_float;

// Reads the attribute on each call, so assigning a new mode to a live object changes the direction
// of its next check. Anything other than "min" is treated as "max" here; the constructors reject
// other strings through valid_mode.
bool mode_is_min(nb::handle self) { return str_is(rt::getattr(self, N.mode), "min"); }

bool valid_mode(nb::handle m) { return str_is(m, "min") || str_is(m, "max"); }

// Callers test this before they build a message, so the attribute reads and string formatting are
// skipped when nothing would be logged.
bool log_on(nb::handle self, int level) { return attr_truthy(self, N.verbose) && logger.enabled(level); }

// ------------------------------------------------------------------ EarlyStopping

double start_value(nb::handle self) {
    // Used by reset, and follows the same rule as the constructor: a baseline wins, otherwise the
    // worst possible value for the mode. It works from the current baseline and mode attributes,
    // not from the values first passed in.
    nb::object baseline = rt::getattr(self, N.baseline);
    if (!baseline.is_none()) return rt::to_double(baseline);
    // Starting from the infinity on the losing side makes any finite first value an improvement:
    // with "min", 5.0 < inf - min_delta holds for every finite min_delta.
    return mode_is_min(self) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
}

// The caller's weights as they are now: an optimiser updating them in place
// must not rewrite the stored best. Objects that refuse to be copied are kept
// by reference.
nb::object snapshot_weights(nb::handle weights) {
    // Called through the C API so that a failed copy comes back as a null pointer with the Python
    // error still set, which the lines below then sort into fatal and tolerable.
    PyObject *r = PyObject_CallOneArg(copy_mod.attr("deepcopy").ptr(), weights.ptr());
    if (r) return nb::steal(r);
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they propagate instead of
    // being turned into a warning.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    // Constructing python_error takes the pending exception and clears Python's error indicator.
    // That has to happen before str() runs below, because Python code must not be called with an
    // error still set.
    nb::python_error err;
    nb::object exc = nb::borrow(err.value());
    std::string why = std::string(Py_TYPE(exc.ptr())->tp_name);
    // An exception's own __str__ can raise. In that case the warning falls back to the type name
    // alone, and should_stop carries on.
    try {
        std::string text = rt::str(exc);
        if (!text.empty()) why += ": " + text;
    } catch (nb::python_error &) {}
    logger.warning("Best weights could not be deep-copied (" + why + "); keeping a reference to them");
    return nb::borrow(weights);
}

// The comparison is strict and includes the margin. With mode "min", best 0.50 and min_delta 0.01,
// a value must fall below 0.49: 0.48 counts and 0.495 does not. A NaN value compares false in both
// modes, so it is never an improvement and uses up patience like any other bad epoch.
nb::object es_is_improvement(nb::handle self, double v) {
    double best = attr_double(self, N.best_value);
    double delta = attr_double(self, N.min_delta);
    return py_bool(mode_is_min(self) ? v < best - delta : v > best + delta);
}

// These names index the argument pack, so their order has to match the Arg list passed to rt::sig
// for the method, with self in front. The other LUMORA_ARGS lists follow the same rule.
LUMORA_ARGS(ShouldStopArgs, self, epoch, current_value, weights);

// Each call takes one of two paths: an improvement records the new best and resets wait, anything
// else adds one to wait and compares it with patience. With patience 2 and mode "min", the values
// 0.5, 0.6, 0.7 give wait 0, 1, 2 and the third call returns True. With patience 0 the first call
// without improvement already stops, since 1 >= 0.
nb::object es_should_stop(Args &a) {
    nb::handle self = a.self();
    nb::handle epoch = a[ShouldStopArgs::epoch];
    nb::handle value = a[ShouldStopArgs::current_value];
    double v = a.to_double(ShouldStopArgs::current_value);
    // Dispatched as a Python method, so a subclass that overrides _is_improvement decides what
    // counts. The double v serves only the log message; the object passed in is what gets tested
    // and stored.
    if (rt::truthy(rt::call_method(self, N._is_improvement, {value.ptr()}))) {
        rt::setattr(self, N.best_value, value);
        rt::setattr(self, N.best_epoch, epoch);
        rt::setattr(self, N.wait, nb::int_(0));
        // If the caller passes no weights with a new best value, the earlier snapshot is replaced
        // by None. Keeping it would pair best_value with weights from a different epoch.
        if (attr_truthy(self, N.restore_best_weights))
            rt::setattr(self, N.best_weights,
                        a.is_none(ShouldStopArgs::weights) ? nb::none() : snapshot_weights(a[ShouldStopArgs::weights]));
        if (log_on(self, rt::Logger::INFO))
            logger.info("Epoch " + rt::str(epoch) + ": " + rt::str(rt::getattr(self, N.mode)) + " improved to " +
                        rt::fixed(v, 6));
        return py_bool(false);
    }
    nb::object wait = rt::add(rt::getattr(self, N.wait), nb::int_(1));
    // The counter is stored before the patience test and is not cleared when stopping triggers. A
    // caller that keeps going gets True again on each further call without improvement, and
    // stopped_epoch moves to that later epoch.
    rt::setattr(self, N.wait, wait);
    nb::object patience = rt::getattr(self, N.patience);
    if (log_on(self, rt::Logger::INFO))
        logger.info("Epoch " + rt::str(epoch) + ": No improvement for " + rt::str(wait) +
                    " epochs (patience: " + rt::str(patience) + ")");
    // The comparison yields -1 when it raises, which would pass for true in the test below; the
    // check catches it first.
    int stop = PyObject_RichCompareBool(wait.ptr(), patience.ptr(), Py_GE);
    rt::check(stop >= 0);
    if (!stop) return py_bool(false);
    rt::setattr(self, N.stopped_epoch, epoch);
    if (log_on(self, rt::Logger::INFO))
        logger.info("Early stopping triggered at epoch " + rt::str(epoch) +
                    ". Best epoch: " + rt::str(rt::getattr(self, N.best_epoch)) +
                    " with value: " + rt::fixed(attr_double(self, N.best_value), 6));
    return py_bool(true);
}

LUMORA_ARGS(EarlyStoppingInitArgs, self, patience, min_delta, mode, restore_best_weights, baseline, verbose);
LUMORA_ARGS(ImprovementArgs, self, current_value);

// The object only answers and remembers. The training loop calls should_stop once per epoch, ends
// itself on True, and then fetches get_best_weights() and loads them into the model, as nothing
// here touches the model.
void build_early_stopping(nb::module_ m) {
    using P = EarlyStoppingInitArgs;
    rt::ClassBuilder cb(m, "EarlyStopping", {},
                        "Stop when the monitored metric has not improved for patience calls.\n\n"
                        "should_stop(epoch, current_value, weights=None) answers each epoch; with\n"
                        "restore_best_weights a deep copy of the weights passed with the best value is\n"
                        "kept for get_best_weights().\n\n"
                        "Args:\n"
                        "    patience: calls in a row without improvement before stopping (>= 0)\n"
                        "    min_delta: improvement a value must exceed to count (>= 0)\n"
                        "    mode: \"min\" or \"max\"\n"
                        "    restore_best_weights: keep a deep copy of the best weights\n"
                        "    baseline: starting best value (None: +inf for \"min\", -inf for \"max\")\n"
                        "    verbose: log every call's outcome");
    cb.method("__init__",
              rt::sig<P>({Arg("patience", Kind::Int).def(10), Arg("min_delta", Kind::Float).def(0.0),
                          Arg("mode", Kind::Str).def("min"), Arg("restore_best_weights", Kind::Bool).def(true),
                          Arg("baseline", Kind::Float).none(), Arg("verbose", Kind::Bool).def(true)}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  // All argument checks come before the first setattr, so a rejected call leaves
                  // no half-configured attributes on the object.
                  if (!valid_mode(a[P::mode])) raise_with_text("Mode must be 'min' or 'max', got: ", a[P::mode]);
                  std::string mode = a.to_string(P::mode);
                  if (PyObject_RichCompareBool(a[P::patience].ptr(), nb::int_(0).ptr(), Py_LT) == 1)
                      rt::raise_value_error("Patience must be non-negative, got: " + rt::str(a[P::patience]));
                  double delta = a.to_double(P::min_delta);
                  if (delta < 0.0)
                      rt::raise_value_error("min_delta must be non-negative, got: " + rt::repr_float(delta));
                  // Negative zero gets past the test above, because -0.0 < 0.0 is false. fabs
                  // turns it into 0.0, so the sign appears neither in the attribute nor in the
                  // log.
                  delta = std::fabs(delta);
                  bool is_min = mode == "min";
                  rt::setattr(self, N.patience, a[P::patience]);
                  rt::setattr(self, N.min_delta, py_float(delta));
                  rt::setattr(self, N.mode, a[P::mode]);
                  rt::setattr(self, N.restore_best_weights, a[P::restore_best_weights]);
                  rt::setattr(self, N.baseline, a[P::baseline]);
                  rt::setattr(self, N.verbose, a[P::verbose]);
                  rt::setattr(self, N.wait, nb::int_(0));
                  rt::setattr(self, N.stopped_epoch, nb::int_(0));
                  rt::setattr(self, N.best_epoch, nb::int_(0));
                  // A baseline is stored as the best value before any epoch has run, so the first
                  // metric must beat it by more than min_delta. With baseline 0.3 and mode "min",
                  // a run that stays above 0.3 spends its patience from the first call, and
                  // best_weights remains None.
                  rt::setattr(self, N.best_value,
                              a.is_none(P::baseline) ? py_float(is_min ? std::numeric_limits<double>::infinity()
                                                                       : -std::numeric_limits<double>::infinity())
                                                     : nb::borrow(a[P::baseline]));
                  rt::setattr(self, N.best_weights, nb::none());
                  rt::setattr(self, N.monitor_op, is_min ? S.np_less.get() : S.np_greater.get());
                  logger.info("Initialized EarlyStopping: patience=" + rt::str(a[P::patience]) +
                              ", min_delta=" + rt::repr_float(delta) + ", mode=" + mode);
                  return nb::none();
              })
        .method("should_stop",
                rt::sig<ShouldStopArgs>(
                    {Arg("epoch", Kind::Int), Arg("current_value", Kind::Float), Arg("weights").none()}),
                es_should_stop, "Record one epoch's metric; True when patience calls in a row did not improve.")
        .method(
            "_is_improvement", rt::sig<ImprovementArgs>({Arg("current_value", Kind::Float)}),
            [](Args &a) { return es_is_improvement(a.self(), a.to_double(ImprovementArgs::current_value)); },
            "Whether the value would improve on best_value by more than min_delta.")
        .method(
            "get_best_weights", {}, [](Args &a) { return rt::getattr(a.self(), N.best_weights); },
            "The weights stored with the best value, or None.")
        .method(
            "reset", {},
            [](Args &a) -> nb::object {
                nb::handle self = a.self();
                rt::setattr(self, N.wait, nb::int_(0));
                rt::setattr(self, N.stopped_epoch, nb::int_(0));
                rt::setattr(self, N.best_epoch, nb::int_(0));
                // Goes through start_value, so the baseline applies again after a reset instead of
                // being replaced by infinity.
                rt::setattr(self, N.best_value, py_float(start_value(self)));
                rt::setattr(self, N.best_weights, nb::none());
                if (log_on(self, rt::Logger::INFO)) logger.info("Early stopping state reset");
                return nb::none();
            },
            "Return the tracking state to its starting values; settings stay.")
        .method(
            "get_state", {},
            [](Args &a) -> nb::object {
                nb::handle self = a.self();
                nb::dict d;
                // The dict keys are the attribute names themselves. The weights are left out, as
                // are baseline, restore_best_weights and verbose, so this dict alone is not enough
                // to rebuild the object.
                const rt::Immortal *keys[] = {&N.wait,     &N.stopped_epoch, &N.best_epoch, &N.best_value,
                                              &N.patience, &N.min_delta,     &N.mode};
                for (const rt::Immortal *k : keys)
                    rt::check(PyDict_SetItem(d.ptr(), k->ptr(), rt::getattr(self, *k).ptr()) == 0);
                return std::move(d);
            },
            "The tracking state and settings as a new dict.");
    cb.build();
}

// ------------------------------------------------------------------ ConvergenceDetector

// The values of a list, converted from a private copy so that a __float__
// that mutates the caller's list cannot pull items from under the loop.
std::vector<double> to_doubles(nb::handle seq) {
    nb::object copy = rt::steal_or_throw(PySequence_List(seq.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(copy.ptr());
    std::vector<double> out;
    out.reserve((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Lets Ctrl-C interrupt a long conversion. The mask matches once every 65,536 items, first
        // at index 65,535, so short lists never pay for the check.
        if ((i & 0xFFFF) == 0xFFFF) rt::check(PyErr_CheckSignals() == 0);
        out.push_back(rt::to_double(PyList_GET_ITEM(copy.ptr(), i)));
    }
    return out;
}

nb::object history(nb::handle self) { return rt::getattr(self, N.history); }

// The last window_size entries as a new list (Python slice semantics), or an
// invalid object while the history is shorter than the window.
nb::object window_list(nb::handle self) {
    // The length is compared as a Python int because window_size is a Python object that may
    // exceed the C integer range. With window_size 10, nine entries give the invalid object and
    // ten give the slice [-10:]. Callers must test is_valid() before using the result.
    nb::object hist = history(self);
    nb::object ws = rt::getattr(self, N.window_size);
    nb::object len = rt::steal_or_throw(PyLong_FromSsize_t(rt::length(hist)));
    int short_history = PyObject_RichCompareBool(len.ptr(), ws.ptr(), Py_LT);
    rt::check(short_history >= 0);
    if (short_history) return nb::object();
    nb::object start = rt::steal_or_throw(PyNumber_Negative(ws.ptr()));
    nb::object sl = rt::steal_or_throw(PySlice_New(start.ptr(), nullptr, nullptr));
    nb::object w = rt::steal_or_throw(PyObject_GetItem(hist.ptr(), sl.ptr()));
    // Copies the slice into a real list, so the window handed to _calculate_trend is separate from
    // the stored history.
    return rt::steal_or_throw(PySequence_List(w.ptr()));
}

// Ordinary least squares with the positions 0 to n-1 as x: slope = (n*sum_xy - sum_x*sum_y) /
// (n*sum_x2 - sum_x^2). For 1, 3, 5 the sums are sum_y = 9, sum_xy = 13, sum_x = 3 and sum_x2 = 5,
// giving (39 - 27) / (15 - 9) = 2 per step.
double trend_of(const std::vector<double> &y) {
    size_t n = y.size();
    // One point has no slope, and its denominator would be zero: 1*0 - 0*0.
    if (n < 2) return 0.0;
    double sum_y = 0.0, sum_xy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sum_y += y[i];
        sum_xy += (double) i * y[i];
    }
    // The sums over positions have closed forms and are kept exact in 128 bits. The product nn *
    // sum_x2 grows like n^4 / 3 and would overflow a signed 64-bit integer at around 73,000
    // values.
    __int128 nn = (__int128) n;
    __int128 sum_x = nn * (nn - 1) / 2;
    __int128 sum_x2 = (nn - 1) * nn * (2 * nn - 1) / 6;
    __int128 den = nn * sum_x2 - sum_x * sum_x;
    double num = (double) n * sum_xy - (double) sum_x * sum_y;
    if (den == 0) return 0.0;
    return num / (double) den;
}

// Calls the Python method instead of trend_of directly, so overriding _calculate_trend in a
// subclass changes is_diverging, get_trend_direction and get_statistics alike.
double self_trend(nb::handle self, nb::handle window) {
    return rt::to_double(rt::call_method(self, N._calculate_trend, {window.ptr()}));
}

// Measures spread relative to the size of the metric, so one threshold suits large and small
// values. A window with mean 0.5 and standard deviation 0.00004 has a ratio of 0.00008, which is
// below the default 0.0001 and counts as a plateau. A NaN ratio compares false and reports no
// plateau.
nb::object cd_has_plateaued(Args &a) {
    nb::handle self = a.self();
    nb::object w = window_list(self);
    if (!w.is_valid()) return py_bool(false);
    std::vector<double> v = to_doubles(w);
    // The constructor demands a window_size of at least 2, but the attribute can be reassigned.
    // With 0 and no history, the length test passes and the slice [0:] is empty.
    if (v.empty()) return py_bool(false);
    num::Moments mo = num::moments(v.data(), v.size());
    // Near a zero mean the ratio would explode or divide by zero, so the plain standard deviation
    // is compared with the threshold instead.
    double cv = std::fabs(mo.mean) < 1e-10 ? mo.std : mo.std / std::fabs(mo.mean);
    double thr = attr_double(self, N.plateau_threshold);
    bool r = cv < thr;
    if (r && log_on(self, rt::Logger::INFO))
        logger.info("Plateau detected: CV=" + rt::fixed(cv, 6) + " < threshold=" + rt::repr_float(thr));
    return py_bool(r);
}

nb::object cd_is_diverging(Args &a) {
    nb::handle self = a.self();
    nb::object w = window_list(self);
    if (!w.is_valid()) return py_bool(false);
    // A loss that has blown up to NaN or infinity is diverging whatever its slope.
    std::vector<double> v = to_doubles(w);
    bool non_finite = false;
    for (double x : v) non_finite |= !std::isfinite(x);
    // Computed even when a non-finite value has already settled the answer, because the warning
    // below prints it.
    double trend = self_trend(self, w);
    double thr = attr_double(self, N.divergence_threshold);
    // The wrong direction depends on the mode. With threshold 0.1, the window 1.0, 1.2, 1.4 has
    // slope 0.2 and diverges under "min", while the reverse order has slope -0.2 and diverges
    // under "max". A NaN slope fails both comparisons, which is why non_finite is tested
    // separately.
    bool r = non_finite || (mode_is_min(self) ? trend > thr : trend < -thr);
    if (r && log_on(self, rt::Logger::WARNING))
        logger.warning("Divergence detected: trend=" + rt::fixed(trend, 6) + ", threshold=" + rt::repr_float(thr));
    return py_bool(r);
}

int sign_of(double d) { return d > 0 ? 1 : d < 0 ? -1 : d == 0 ? 0 : 2; } // 2: NaN, unequal to any sign

LUMORA_ARGS(OscillatingArgs, self, oscillation_threshold);

// Compares the sign of each step with the sign of the next. The window 1, 2, 1, 2 has steps +, -,
// + and so 2 changes out of 2, ratio 1.0; 1, 2, 3, 2, 1 has 1 change out of 3. A flat step has its
// own sign, so 1, 2, 2, 3 counts two changes.
nb::object cd_is_oscillating(Args &a) {
    nb::handle self = a.self();
    double thr = a.to_double(OscillatingArgs::oscillation_threshold);
    nb::object w = window_list(self);
    if (!w.is_valid()) return py_bool(false);
    std::vector<double> v = to_doubles(w);
    long long steps = v.size() > 1 ? (long long) v.size() - 1 : 0;
    long long changes = 0;
    for (long long i = 1; i < steps; ++i) {
        int s0 = sign_of(v[(size_t) i] - v[(size_t) i - 1]), s1 = sign_of(v[(size_t) i + 1] - v[(size_t) i]);
        // Two NaN steps in a row both yield 2 and would look equal, so the second test counts that
        // pair as a change as well.
        if (s0 != s1 || s0 == 2) ++changes;
    }
    // n values make n-1 steps and n-2 neighbouring pairs. A window of two values has no pair to
    // compare, and the ratio falls back to 0.
    long long possible = steps - 1;
    double ratio = possible > 0 ? (double) changes / (double) possible : 0.0;
    bool r = ratio > thr;
    if (r && log_on(self, rt::Logger::INFO))
        logger.info("Oscillation detected: ratio=" + rt::fixed(ratio, 2) + ", changes=" + std::to_string(changes) +
                    "/" + std::to_string(possible));
    return py_bool(r);
}

nb::object cd_trend_direction(Args &a) {
    nb::handle self = a.self();
    nb::object w = window_list(self);
    if (!w.is_valid()) return nb::str("insufficient_data");
    double trend = self_trend(self, w);
    // This applies plateau_threshold to the slope, whereas has_plateaued applies it to the
    // relative spread, so the two can disagree: a window that swings widely around a level line is
    // "stable" without being a plateau.
    if (std::fabs(trend) < attr_double(self, N.plateau_threshold)) return nb::str("stable");
    // Everything that is not strictly improving ends up as "degrading", including a NaN slope,
    // which fails the stable test and both of these comparisons.
    bool improving = mode_is_min(self) ? trend < 0 : trend > 0;
    return nb::str(improving ? "improving" : "degrading");
}

// Two ranges are mixed in the result. best_value is searched over the whole retained history,
// while mean, std, min, max and the trend cover only the window. With window_size 3 and history
// 0.2, 0.5, 0.4, 0.6 under "min", best_value is 0.2 but min is 0.4.
nb::object cd_statistics(Args &a) {
    nb::handle self = a.self();
    nb::object hist = history(self);
    nb::object w = window_list(self);
    nb::dict d;
    // A short history returns a dict with different keys, so callers should look for "status"
    // before reading any statistic.
    if (!w.is_valid()) {
        d["status"] = nb::str("insufficient_data");
        d["samples"] = rt::steal_or_throw(PyLong_FromSsize_t(rt::length(hist)));
        d["required"] = rt::getattr(self, N.window_size);
        return std::move(d);
    }
    // Entries as stored, compared as min()/max() would: a private copy, so a
    // comparison that runs Python code cannot change what is walked.
    nb::object all = rt::steal_or_throw(PySequence_List(hist.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(all.ptr());
    if (n == 0) rt::raise_value_error("history is empty");
    std::vector<double> v = to_doubles(w);
    if (v.empty()) rt::raise_value_error("the window is empty");
    d["current_value"] = nb::borrow(PyList_GET_ITEM(all.ptr(), n - 1));
    int op = mode_is_min(self) ? Py_LT : Py_GT;
    nb::object best = nb::borrow(PyList_GET_ITEM(all.ptr(), 0));
    // Only a strictly better entry replaces the current one, so among equal values the earliest
    // object is returned.
    for (Py_ssize_t i = 1; i < n; ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(all.ptr(), i));
        int better = PyObject_RichCompareBool(item.ptr(), best.ptr(), op);
        rt::check(better >= 0);
        if (better) best = item;
    }
    d["best_value"] = best;
    num::Moments mo = num::moments(v.data(), v.size());
    double lo = v[0], hi = v[0];
    for (double x : v) {
        // fmin and fmax ignore a NaN operand, which would hide a NaN in the window. Setting both
        // bounds to NaN, and keeping them there once lo is NaN, makes it visible in the result.
        if (std::isnan(lo) || std::isnan(x)) lo = hi = std::numeric_limits<double>::quiet_NaN();
        else {
            lo = std::fmin(lo, x);
            hi = std::fmax(hi, x);
        }
    }
    d["mean"] = py_float(mo.mean);
    d["std"] = py_float(mo.std);
    d["min"] = py_float(lo);
    d["max"] = py_float(hi);
    d["trend"] = py_float(self_trend(self, w));
    // These go through the Python methods, so overrides are honoured and the entries match what a
    // direct call would return. Each one takes its own window from the history and may log its own
    // detection; is_oscillating runs with its default threshold of 0.5.
    d["trend_direction"] = rt::call_method(self, N.get_trend_direction);
    d["has_plateaued"] = rt::call_method(self, N.has_plateaued);
    d["is_diverging"] = rt::call_method(self, N.is_diverging);
    d["is_oscillating"] = rt::call_method(self, N.is_oscillating);
    d["samples_analyzed"] = rt::steal_or_throw(PyLong_FromSize_t(v.size()));
    return std::move(d);
}

LUMORA_ARGS(UpdateArgs, self, epoch, value);

// The only method that adds data; the checks just read what it has stored. History and epochs grow
// side by side, so index i in one belongs to index i in the other.
nb::object cd_update(Args &a) {
    nb::handle self = a.self();
    nb::object hist = history(self);
    rt::call_method(hist, N.append, {a[UpdateArgs::value].ptr()});
    nb::object epochs = rt::getattr(self, N.epochs);
    rt::call_method(epochs, N.append, {a[UpdateArgs::epoch].ptr()});
    nb::object cap = rt::mul(nb::int_(3), rt::getattr(self, N.window_size));
    nb::object len = rt::steal_or_throw(PyLong_FromSsize_t(rt::length(hist)));
    int over = PyObject_RichCompareBool(len.ptr(), cap.ptr(), Py_GT);
    rt::check(over >= 0);
    // With window_size 10 the cap is 30, so the 31st value triggers the slice [-30:] and the
    // oldest entry drops out. Both lists are cut with the same slice to stay aligned. The
    // attributes are rebound to new lists, so a reference to history taken earlier stops receiving
    // updates.
    if (over) {
        nb::object start = rt::neg(cap);
        nb::object sl = rt::steal_or_throw(PySlice_New(start.ptr(), nullptr, nullptr));
        rt::setattr(self, N.history, rt::item(hist, sl));
        rt::setattr(self, N.epochs, rt::item(epochs, sl));
    }
    return nb::none();
}

LUMORA_ARGS(DetectorInitArgs, self, window_size, plateau_threshold, divergence_threshold, mode, verbose);
LUMORA_ARGS(TrendArgs, self, values);

// The training loop calls update once per epoch and may then ask any check in any order, since
// none of them changes the history. Until window_size values have arrived, the three yes/no checks
// answer False and the other two report "insufficient_data".
void build_detector(nb::module_ m) {
    using P = DetectorInitArgs;
    rt::ClassBuilder cb(m, "ConvergenceDetector", {},
                        "Watch one metric and report, over the last window_size values, plateau,\n"
                        "divergence, oscillation and trend. History is capped at 3 * window_size.\n\n"
                        "Args:\n"
                        "    window_size: values each check looks at (at least 2)\n"
                        "    plateau_threshold: a coefficient of variation below it is a plateau, a slope\n"
                        "        smaller than it in magnitude a stable trend\n"
                        "    divergence_threshold: a slope in the wrong direction beyond it is divergence\n"
                        "    mode: \"min\" or \"max\", the direction of improvement\n"
                        "    verbose: log detections");
    cb.method("__init__",
              rt::sig<P>({Arg("window_size", Kind::Int).def(10), Arg("plateau_threshold", Kind::Float).def(1e-4),
                          Arg("divergence_threshold", Kind::Float).def(0.1), Arg("mode", Kind::Str).def("min"),
                          Arg("verbose", Kind::Bool).def(true)}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  if (!valid_mode(a[P::mode])) raise_with_text("Mode must be 'min' or 'max', got: ", a[P::mode]);
                  std::string mode = a.to_string(P::mode);
                  // Two is the smallest window with a slope. Oscillation needs at least three
                  // values, so with a window of 2 that check has a ratio of 0.
                  if (PyObject_RichCompareBool(a[P::window_size].ptr(), nb::int_(2).ptr(), Py_LT) == 1)
                      rt::raise_value_error("window_size must be at least 2, got: " + rt::str(a[P::window_size]));
                  rt::setattr(self, N.window_size, a[P::window_size]);
                  rt::setattr(self, N.plateau_threshold, a[P::plateau_threshold]);
                  rt::setattr(self, N.divergence_threshold, a[P::divergence_threshold]);
                  rt::setattr(self, N.mode, a[P::mode]);
                  rt::setattr(self, N.verbose, a[P::verbose]);
                  rt::setattr(self, N.history, nb::list());
                  rt::setattr(self, N.epochs, nb::list());
                  logger.info("Initialized ConvergenceDetector: window_size=" + rt::str(a[P::window_size]) +
                              ", plateau_threshold=" + rt::repr_float(a.to_double(P::plateau_threshold)) +
                              ", mode=" + mode);
                  return nb::none();
              })
        .method("update", rt::sig<UpdateArgs>({Arg("epoch", Kind::Int), Arg("value", Kind::Float)}), cd_update,
                "Record one epoch's value.")
        .method("has_plateaued", {}, cd_has_plateaued,
                "Whether the window's coefficient of variation is below plateau_threshold.")
        .method("is_diverging", {}, cd_is_diverging,
                "Whether the window trends the wrong way faster than divergence_threshold, or holds NaN/inf.")
        .method("is_oscillating", rt::sig<OscillatingArgs>({Arg("oscillation_threshold", Kind::Float).def(0.5)}),
                cd_is_oscillating, "Whether the share of direction changes in the window exceeds the threshold.")
        .method(
            "_calculate_trend", rt::sig<TrendArgs>({Arg("values", Kind::List)}),
            [](Args &a) { return py_float(trend_of(to_doubles(a[TrendArgs::values]))); },
            "Least-squares slope of the values against their positions.")
        .method("get_trend_direction", {}, cd_trend_direction,
                "'improving', 'degrading', 'stable' or 'insufficient_data'.")
        .method("get_statistics", {}, cd_statistics, "Statistics of the window (or the shortfall).")
        .method(
            "reset", {},
            [](Args &a) -> nb::object {
                nb::handle self = a.self();
                // Binds new lists instead of clearing the old ones, so a history list the caller
                // still holds keeps its contents.
                rt::setattr(self, N.history, nb::list());
                rt::setattr(self, N.epochs, nb::list());
                if (log_on(self, rt::Logger::INFO)) logger.info("Convergence detector state reset");
                return nb::none();
            },
            "Empty the history; settings stay.");
    cb.build();
}

LUMORA_ARGS(CreateArgs, strategy);

// The strategy argument only selects the class; all other keywords reach its constructor, so
// create_haltwatch("patience", patience=5) builds EarlyStopping(patience=5). Defaults and argument
// checks therefore live in the two constructors alone.
nb::object create_haltwatch(Args &a) {
    nb::handle strategy = a[CreateArgs::strategy];
    nb::object kw = rt::steal_or_throw(PyDict_Copy(a.kwargs.ptr()));
    if (str_is(strategy, "patience")) return rt::call_kw(S.globals("EarlyStopping"), kw);
    if (str_is(strategy, "convergence")) return rt::call_kw(S.globals("ConvergenceDetector"), kw);
    // raise_with_text has to throw, because no return value follows it.
    raise_with_text("Unsupported strategy: ", strategy, ". Use 'patience' or 'convergence'");
}

} // namespace

// The shared state comes first: the module globals, the name table and the NumPy functions are in
// place before the classes whose methods read them are built.
LUMORA_MODULE(haltwatch, m) {
    m.attr("__doc__") = "Stopping criteria for training loops: early stopping, convergence detection and a factory.";
    S.globals.bind(m);
    N.intern_all();
    nb::handle np = rt::numpy();
    S.np_less.set(np.attr("less"));
    S.np_greater.set(np.attr("greater"));
    build_early_stopping(m);
    build_detector(m);
    rt::FunctionSpec s;
    s.name = "create_haltwatch";
    s.qualname = "create_haltwatch";
    s.module = kModule;
    s.doc = "Build a stopping criterion: 'patience' (EarlyStopping) or 'convergence' (ConvergenceDetector).";
    s.args = rt::sig<CreateArgs>({Arg("strategy", Kind::Str).def("patience")});
    // Lets the factory accept keywords it does not declare; they arrive in a.kwargs and are
    // forwarded from there.
    s.var_kwargs = true;
    nb::setattr(m, "create_haltwatch", rt::make_function(std::move(s), create_haltwatch));
}
