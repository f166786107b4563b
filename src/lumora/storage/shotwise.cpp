// Measurement-cost control for training: a shot/basis policy adapted to the
// gradient variance, and batched measurement that stops once the most frequent
// outcome is known with enough confidence.
#include <lumora/numeric/npstats.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace num = lumora::numeric;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.storage.shotwise";
rt::Logger logger(kModule);

// Each entry becomes a member of N, interned by the module init. The settings and counters named
// here are ordinary attributes of the Python objects; the C++ side keeps no second copy of them.
LUMORA_NAMES(available_bases, active_bases, min_bases, initial_shots, current_shots, min_shots, max_shots,
             confidence_threshold, gradient_variance_history, iteration, total_shots_saved, check_interval,
             total_measurements, total_early_stops, total_shots_executed, total_shots_budgeted, policy, early_stop,
             _compute_confidence, get_statistics, counts, run, items);

// Classes that the functions construct themselves: measure builds a result, and combined_init
// builds a default policy or early-stopping measurement when it is given None.
struct State {
    rt::Immortal result_cls, policy_cls, early_cls;
};
State S;

using rt::py_float;
using rt::py_int;

// Truncation toward zero into a 64-bit int; refused when out of range (a C++ cast would be undefined).
long long trunc_ll(double x) {
    if (std::isnan(x)) rt::raise_value_error("cannot convert float NaN to integer");
    // The negated comparison also refuses infinity. The limit lies just under 2^63, about
    // 9.223e18, so a value that passes fits into the cast below.
    if (!(std::fabs(x) < 9.2e18)) rt::raise(PyExc_OverflowError, "shot count out of range");
    return (long long) std::trunc(x);
}

// Reads the attribute anew on each call, so a value assigned from Python between two calls takes
// effect.
long long attr_ll(nb::handle self, const rt::Immortal &name) { return rt::as_ll(rt::getattr(self, name)); }

// The callers use PyList macros that do not check their argument, so an attribute replaced by a
// tuple must be refused here. The result is the attribute's own list, not a copy: an append to it
// changes the object's state.
nb::list list_attr(nb::handle self, const rt::Immortal &name) {
    nb::object o = rt::getattr(self, name);
    if (!PyList_Check(o.ptr())) rt::raise_type_error(rt::str(name.get()) + " must be a list");
    return nb::borrow<nb::list>(o);
}

std::vector<double> doubles_of(nb::handle list, Py_ssize_t from = 0) {
    // Converting an element can run Python code that changes the list, so the loop works on a
    // snapshot whose length stays fixed.
    nb::object snap = rt::snapshot(list);
    Py_ssize_t n = PyList_GET_SIZE(snap.ptr());
    std::vector<double> v;
    for (Py_ssize_t i = from < 0 ? 0 : from; i < n; ++i) v.push_back(rt::to_double(PyList_GET_ITEM(snap.ptr(), i)));
    return v;
}

// The four counters of an EarlyStoppingMeasurement.
const rt::Immortal *const kEarlyCounters[] = {&N.total_measurements, &N.total_early_stops, &N.total_shots_executed,
                                              &N.total_shots_budgeted};

// ------------------------------------------------------------------ AdaptiveMeasurementPolicy

LUMORA_ARGS(PolicyInitArgs, self, initial_bases, min_bases, initial_shots, min_shots, max_shots, confidence_threshold);
// Stores the settings and the starting state of the policy. policy_update later changes
// current_shots, active_bases, the history and two counters; policy_reset restores these from
// initial_shots and available_bases, which must therefore stay untouched by the adaptation.
nb::object policy_init(Args &a) {
    using P = PolicyInitArgs;
    nb::handle self = a.self();
    nb::object bases;
    // The None test has to come first, because the size macro is valid for a real list and nothing
    // else. An empty list counts as not given.
    if (a.is_none(P::initial_bases) || PyList_GET_SIZE(a[P::initial_bases].ptr()) == 0) {
        bases = nb::list();
        for (const char *b : {"X", "Y", "Z"}) rt::check(PyList_Append(bases.ptr(), nb::str(b).ptr()) == 0);
    } else {
        bases = nb::borrow(a[P::initial_bases]);
    }
    rt::setattr(self, N.available_bases, bases);
    // A separate list, so that active_bases and available_bases are not the same object.
    // available_bases itself is the caller's list when one was passed.
    rt::setattr(self, N.active_bases, rt::snapshot(bases));
    rt::setattr(self, N.min_bases, a[P::min_bases]);
    rt::setattr(self, N.initial_shots, a[P::initial_shots]);
    rt::setattr(self, N.current_shots, a[P::initial_shots]);
    rt::setattr(self, N.min_shots, a[P::min_shots]);
    rt::setattr(self, N.max_shots, a[P::max_shots]);
    rt::setattr(self, N.confidence_threshold, a[P::confidence_threshold]);
    rt::setattr(self, N.gradient_variance_history, nb::list());
    rt::setattr(self, N.iteration, py_int(0));
    rt::setattr(self, N.total_shots_saved, py_int(0));
    if (logger.enabled(rt::Logger::INFO))
        logger.info("Initialized AdaptiveMeasurementPolicy: bases=" + rt::str(bases) +
                    ", shots=" + rt::str(a[P::initial_shots]) + ", min_bases=" + rt::str(a[P::min_bases]) +
                    ", threshold=" + rt::str(a[P::confidence_threshold]));
    return nb::none();
}

LUMORA_ARGS(ConfigArgs, self, training_phase);
// Reads the policy without changing it, so asking for a config repeatedly, or for different
// phases, does not affect the adaptation.
nb::object policy_config(Args &a) {
    nb::handle self = a.self();
    std::string phase = a.to_string(ConfigArgs::training_phase);
    nb::object bases, shots;
    if (phase == "exploration") {
        bases = rt::getattr(self, N.available_bases);
        shots = rt::getattr(self, N.max_shots);
    } else if (phase == "refinement") {
        nb::object active = rt::getattr(self, N.active_bases);
        Py_ssize_t k = (Py_ssize_t) attr_ll(self, N.min_bases);
        // A slice keeps the first k active bases and tolerates a k beyond the end: with X, Y, Z
        // active, min_bases 1 gives X, and min_bases 5 gives all three.
        bases = rt::steal_or_throw(PySequence_GetSlice(active.ptr(), 0, k));
        shots = rt::getattr(self, N.max_shots);
    } else {
        // Taken for "convergence", the default, and for any unknown phase name, which raises no
        // error. These are the values policy_update adapts; max_shots in the other two branches
        // ignores the adapted shot count.
        bases = rt::getattr(self, N.active_bases);
        shots = rt::getattr(self, N.current_shots);
    }
    nb::dict d;
    rt::set_item(d, "bases", bases);
    rt::set_item(d, "shots", shots);
    // The policy only hands this value on; its own adaptation does not depend on it.
    rt::set_item(d, "early_stop_confidence", rt::getattr(self, N.confidence_threshold));
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Measurement config for '" + phase + "': bases=" + std::to_string(rt::length(bases)) +
                     ", shots=" + rt::str(shots));
    return std::move(d);
}

LUMORA_ARGS(UpdateArgs, self, gradient_variance);
// Appends the value, then compares the mean of the last ten with fixed limits. Above 0.5 shots
// grow, below 0.1 they shrink, and from 0.1 to 0.5 inclusive nothing changes. Once ten values
// exist, each call can adapt again, so a lasting high or low variance moves the shots step by
// step.
nb::object policy_update(Args &a) {
    nb::handle self = a.self();
    // Converted before the append, so an argument that is not a number leaves history and
    // iteration as they were.
    double value = a.to_double(UpdateArgs::gradient_variance);
    nb::list history = list_attr(self, N.gradient_variance_history);
    rt::check(PyList_Append(history.ptr(), py_float(value).ptr()) == 0);
    // Counts the first nine calls too, although they return before any adaptation.
    long long iteration = attr_ll(self, N.iteration) + 1;
    rt::setattr(self, N.iteration, py_int(iteration));
    Py_ssize_t n = PyList_GET_SIZE(history.ptr());
    if (n < 10) return nb::none();
    // A sliding window: on the twelfth call n is 12, so the values from index 2 on are used.
    std::vector<double> window = doubles_of(history, n - 10);
    double m = num::pairwise_sum(window.data(), window.size()) / (double) window.size();
    long long old_shots = attr_ll(self, N.current_shots);
    nb::list active = list_attr(self, N.active_bases);
    Py_ssize_t old_bases = PyList_GET_SIZE(active.ptr());
    long long shots = old_shots;
    if (m > 0.5) {
        long long cap = attr_ll(self, N.max_shots);
        double grown = (double) old_shots * 1.2;
        // Truncated: 1024 * 1.2 = 1228.8 becomes 1228. A product too large for a 64-bit integer
        // goes straight to the cap, where trunc_ll would raise instead.
        long long raised = grown >= 9.2e18 ? cap : trunc_ll(grown);
        shots = raised < cap ? raised : cap;
    } else if (m < 0.1) {
        // Truncated as well: 1024 falls to 921, then 828, then 745 on successive calls, until
        // min_shots holds it.
        long long cut = trunc_ll((double) old_shots * 0.9);
        long long floor = attr_ll(self, N.min_shots);
        shots = cut > floor ? cut : floor;
    }
    Py_ssize_t new_bases = old_bases;
    // A mean below 0.05 is also below 0.1, so one call can lower the shots and drop a basis. The
    // strict comparison keeps the count from going under min_bases.
    if (m < 0.05 && (long long) old_bases > attr_ll(self, N.min_bases)) {
        // Makes a shorter new list instead of cutting the old one, because a config returned by
        // policy_config may still hold the old list.
        nb::object shrunk = rt::steal_or_throw(PyList_GetSlice(active.ptr(), 0, old_bases - 1));
        rt::setattr(self, N.active_bases, shrunk);
        new_bases = old_bases - 1;
    }
    if (shots != old_shots) rt::setattr(self, N.current_shots, py_int(shots));
    if (shots != old_shots || new_bases != old_bases) {
        // Adds the signed change of the shot setting: 1024 to 921 adds 103, while 1024 to 1228
        // adds -204. Dropping a basis without a shot change adds 0.
        long long saved = attr_ll(self, N.total_shots_saved) + (old_shots - shots);
        rt::setattr(self, N.total_shots_saved, py_int(saved));
        if (logger.enabled(rt::Logger::INFO))
            logger.info("Iteration " + std::to_string(iteration) + ": Adapted measurement policy (variance=" +
                        rt::fixed(m, 4) + "): shots: " + std::to_string(old_shots) + " \u2192 " +
                        std::to_string(shots) + ", bases: " + std::to_string(old_bases) + " \u2192 " +
                        std::to_string(new_bases) + " [Total saved: " + std::to_string(saved) + " shots]");
    }
    return nb::none();
}

// Before the first update, the dict holds nothing but iterations = 0. combined_stats relies on
// this: it tests iterations before it reads the other keys.
nb::object policy_stats(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    nb::object history = rt::getattr(self, N.gradient_variance_history);
    std::vector<double> h = doubles_of(history);
    if (h.empty()) {
        rt::set_item(d, "iterations", py_int(0));
        return std::move(d);
    }
    long long iteration = attr_ll(self, N.iteration);
    nb::object current = rt::getattr(self, N.current_shots);
    rt::set_item(d, "iterations", py_int(iteration));
    rt::set_item(d, "current_shots", current);
    rt::set_item(d, "active_bases", py_int(rt::length(rt::getattr(self, N.active_bases))));
    // The mean over the whole history since the last reset, unlike the ten-value window that
    // policy_update decides by.
    rt::set_item(d, "mean_variance", py_float(num::pairwise_sum(h.data(), h.size()) / (double) h.size()));
    rt::set_item(d, "total_shots_saved", rt::getattr(self, N.total_shots_saved));
    if (iteration > 0) rt::set_item(d, "avg_shots_per_iteration", py_float(rt::to_double(current)));
    else rt::set_item(d, "avg_shots_per_iteration", rt::getattr(self, N.initial_shots));
    return std::move(d);
}

nb::object policy_reset(Args &a) {
    nb::handle self = a.self();
    // Copied again, so that after a reset active_bases and available_bases are still two separate
    // lists.
    rt::setattr(self, N.active_bases, rt::snapshot(rt::getattr(self, N.available_bases)));
    rt::setattr(self, N.current_shots, rt::getattr(self, N.initial_shots));
    nb::list history = list_attr(self, N.gradient_variance_history);
    // A null replacement deletes the slice, and the end index is clipped to the length, so this
    // empties the list in place. Code holding a reference to the history sees it emptied too.
    rt::check(PyList_SetSlice(history.ptr(), 0, PY_SSIZE_T_MAX, nullptr) == 0);
    rt::setattr(self, N.iteration, py_int(0));
    rt::setattr(self, N.total_shots_saved, py_int(0));
    logger.info("Reset AdaptiveMeasurementPolicy");
    return nb::none();
}

// ------------------------------------------------------------------ EarlyStoppingMeasurement

LUMORA_ARGS(EarlyInitArgs, self, confidence_threshold, min_shots, check_interval);
// Stores the settings and starts all four counters at zero. The interval is converted and tested
// before the first attribute is set, so a refused value leaves no partly filled object.
nb::object early_init(Args &a) {
    using P = EarlyInitArgs;
    nb::handle self = a.self();
    long long interval = a.to_int(P::check_interval);
    // A batch of no shots never advances, so the measurement could not end.
    if (interval < 1) rt::raise_value_error("check_interval must be at least 1, got " + std::to_string(interval));
    rt::setattr(self, N.confidence_threshold, a[P::confidence_threshold]);
    rt::setattr(self, N.min_shots, a[P::min_shots]);
    rt::setattr(self, N.check_interval, a[P::check_interval]);
    for (const rt::Immortal *c : kEarlyCounters) rt::setattr(self, *c, py_int(0));
    if (logger.enabled(rt::Logger::INFO))
        logger.info("Initialized EarlyStoppingMeasurement: threshold=" + rt::str(a[P::confidence_threshold]) +
                    ", min_shots=" + rt::str(a[P::min_shots]) + ", check_interval=" + rt::str(a[P::check_interval]));
    return nb::none();
}

// p and its standard error over the counts actually returned: a backend that
// returns more (or fewer) counts than requested must not push p outside [0, 1].
double confidence(nb::handle counts, long long total_shots) {
    // Without counts or shots there is no share to estimate. The result 0.0 keeps a positive
    // threshold from being met. total_shots serves for this test alone; the figures below come
    // from the counts.
    if (PyDict_GET_SIZE(counts.ptr()) == 0 || total_shots == 0) return 0.0;
    nb::object values = rt::steal_or_throw(PyDict_Values(counts.ptr()));
    double largest = -INFINITY, total = 0.0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        double v = rt::to_double(PyList_GET_ITEM(values.ptr(), i));
        total += v;
        if (v > largest) largest = v;
    }
    // Written as a negation so that a NaN total also ends here, before the division.
    if (!(total > 0.0)) return 0.0;
    double p = largest / total;
    // Standard error of a share p among total counts. It shrinks with the square root of the
    // total, so four times the counts halve it.
    double se = std::sqrt(p * (1.0 - p) / total);
    // With 90 of 100 counts on one outcome, p is 0.9, se is 0.03 and c is 1 - 0.1176 = 0.8824,
    // under the default threshold 0.95. At the same share, 600 counts give an se of about 0.0122
    // and a c of about 0.952, which passes.
    double c = 1.0 - 3.92 * se;
    // Reached with a NaN when, for example, a negative count makes p exceed 1: counts 10 and -1
    // give p = 10/9 and the square root of a negative number.
    if (!std::isfinite(c)) return 0.0;
    if (c > 1.0) c = 1.0;
    // Small samples fall below zero: one count on each of two outcomes gives an se of about 0.354
    // and a c of about -0.39, reported as 0.
    if (c < 0.0) c = 0.0;
    return c;
}

LUMORA_ARGS(ConfidenceArgs, self, counts, total_shots);
// The method form of confidence. measure goes through this method by name, so a subclass that
// overrides it changes when measuring stops.
nb::object compute_confidence(Args &a) {
    return py_float(confidence(a[ConfidenceArgs::counts], a.to_int(ConfidenceArgs::total_shots)));
}

// Adds one batch to the running totals, outcome by outcome: 30 and 20 for "00" and "11", followed
// by 28 and 22, leave 58 and 42. It asks the mapping for items(), so a batch need not be a plain
// dict.
void accumulate(nb::handle acc, nb::handle mapping) {
    nb::object pairs = rt::snapshot(rt::call_method(mapping, N.items));
    nb::object zero = py_int(0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
        nb::object pair = nb::borrow(PyList_GET_ITEM(pairs.ptr(), i));
        // Turns any two-element iterable into a tuple, which makes the unchecked tuple access
        // below valid once the size has been tested.
        nb::object seq = rt::steal_or_throw(PySequence_Tuple(pair.ptr()));
        if (PyTuple_GET_SIZE(seq.ptr()) != 2) rt::raise_value_error("counts items must be (outcome, count) pairs");
        nb::object key = nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 0));
        nb::object count = nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 1));
        nb::object prev = rt::dict_get(acc, key);
        // An outcome not seen before starts from zero, so outcomes that first appear in a late
        // batch are counted as well.
        nb::object sum = rt::add(prev.is_valid() ? prev : zero, count);
        rt::check(PyDict_SetItem(acc.ptr(), key.ptr(), sum.ptr()) == 0);
    }
}

LUMORA_ARGS(MeasureArgs, self, circuit, max_shots, backend);
// Runs the batches one after another: call the backend, add the counts, and once min_shots is
// reached ask for the confidence. The totals live in the coroutine frame, so several measurements
// can run interleaved on one object; they share the four counters, updated after the loop.
Coro measure(Args a) {
    using P = MeasureArgs;
    // The frame takes its own references to self, circuit and backend because it is suspended at
    // each await while other code runs.
    nb::object self = nb::borrow(a.self());
    nb::object circuit = nb::borrow(a[P::circuit]);
    long long max_shots = a.to_int(P::max_shots);
    nb::object backend = nb::borrow(a[P::backend]);
    nb::object extra = a.kwargs.is_valid() ? nb::borrow(a.kwargs) : nb::object(nb::dict());
    const double start = rt::unix_time();
    // The settings are read once, before the first await. Changing them on the object during a
    // measurement affects the next one, not this one.
    long long interval = attr_ll(self, N.check_interval);
    long long min_shots = attr_ll(self, N.min_shots);
    double threshold = rt::to_double(rt::getattr(self, N.confidence_threshold));
    // Tested again although early_init refuses such values, because the attribute can be
    // reassigned from Python. An interval of 0 would leave requested unchanged and the loop
    // endless.
    if (interval < 1) rt::raise_value_error("check_interval must be at least 1");
    nb::dict acc;
    long long requested = 0;
    bool stopped = false;
    nb::object args = nb::make_tuple(circuit);
    // A repeated shots keyword fails as the backend call would, but before it is made.
    if (max_shots > 0 && PyDict_GetItemString(extra.ptr(), "shots"))
        rt::raise_type_error("measure_with_early_stop() got multiple values for keyword argument 'shots'");
    // With a budget of zero or less the body is skipped: the backend is not called, the counts
    // stay empty and the confidence comes out as 0.
    while (requested < max_shots) {
        // The last batch takes what is left: a budget of 120 with an interval of 50 runs 50, 50
        // and 20.
        long long batch = std::min(interval, max_shots - requested);
        // A new dict for each batch, so a backend that keeps the keywords of an earlier call does
        // not see them change.
        nb::dict kw;
        rt::set_item(kw, "shots", py_int(batch));
        rt::check(PyDict_Update(kw.ptr(), extra.ptr()) == 0);
        nb::object counts;
        // Tried in the order measure_async, run_async, run; the first one present is used. Their
        // results differ: measure_async yields the counts themselves, run_async an object with a
        // counts attribute, and run may return either form.
        nb::object method = rt::optional_attr(backend, "measure_async");
        if (method.is_valid()) {
            nb::object pending = rt::steal_or_throw(PyObject_Call(method.ptr(), args.ptr(), kw.ptr()));
            counts = co_await pending;
        } else if ((method = rt::optional_attr(backend, "run_async")).is_valid()) {
            nb::object pending = rt::steal_or_throw(PyObject_Call(method.ptr(), args.ptr(), kw.ptr()));
            nb::object value = co_await pending;
            counts = rt::getattr(value, N.counts);
        } else {
            // The last choice is a plain lookup, so a backend with none of the three methods fails
            // with the error for a missing run.
            method = rt::getattr(backend, N.run);
            // The synchronous path runs off the loop, so other tasks keep going.
            std::function<nb::object()> work = [method, args, kw]() -> nb::object {
                // The closure captures by copy and thus holds its own references to the method and
                // its arguments while the executor runs the call.
                return rt::steal_or_throw(PyObject_Call(method.ptr(), args.ptr(), kw.ptr()));
            };
            nb::object future = rt::in_executor(std::move(work));
            nb::object value = co_await future;
            nb::object c = rt::optional_attr(value, "counts");
            counts = c.is_valid() ? c : value;
        }
        accumulate(acc, counts);
        rt::check_signals();
        // Progress is counted in shots requested, not in counts returned, so a backend that
        // returns too few counts cannot keep the loop from ending.
        requested += batch;
        // Tested after whole batches only: with min_shots 100 and an interval of 30 the first test
        // comes at 120 shots.
        if (requested >= min_shots) {
            // Called through the object, not as the C++ function, so that an override in a
            // subclass is respected.
            nb::object conf_obj = rt::call_method(self, N._compute_confidence, {acc.ptr(), py_int(requested).ptr()});
            double conf = rt::to_double(conf_obj);
            if (conf >= threshold) {
                stopped = true;
                if (logger.enabled(rt::Logger::DEBUG))
                    logger.debug("Early stop at " + std::to_string(requested) + "/" + std::to_string(max_shots) +
                                 " shots (confidence=" + rt::fixed(conf, 3) + ")");
                break;
            }
        }
    }
    // Counters first, in one step with no await, so interleaved measurements stay consistent.
    long long tm = attr_ll(self, N.total_measurements) + 1;
    long long te = attr_ll(self, N.total_early_stops) + (stopped ? 1 : 0);
    long long tx = attr_ll(self, N.total_shots_executed) + requested;
    // Adds the full budget even after an early stop, so budgeted minus executed is the saving:
    // stopping at 600 of 1000 adds 400 to it. A measurement that ends with an exception does not
    // get this far and leaves the counters unchanged.
    long long tb = attr_ll(self, N.total_shots_budgeted) + max_shots;
    rt::setattr(self, N.total_measurements, py_int(tm));
    rt::setattr(self, N.total_early_stops, py_int(te));
    rt::setattr(self, N.total_shots_executed, py_int(tx));
    rt::setattr(self, N.total_shots_budgeted, py_int(tb));
    // Wall-clock time from the start of the coroutine body, including the time spent suspended
    // while the backend worked.
    double ms = (rt::unix_time() - start) * 1000.0;
    // Computed again from the final counts because the loop may not have computed it: the budget
    // can end before min_shots is reached.
    nb::object final_conf = rt::call_method(self, N._compute_confidence, {acc.ptr(), py_int(requested).ptr()});
    // The arguments are positional and must follow the field order of MeasurementResult in the
    // module init. bases_used is not passed and stays None.
    nb::object result = S.result_cls.get()(acc, py_int(requested), nb::bool_(stopped), final_conf, py_float(ms));
    co_return result;
}

// Derives rates from the four counters. Two measurements with budgets of 1000, one stopped at 600
// and one run in full, give early_stop_rate 0.5, avg_shots_executed 800, total_shots_saved 400 and
// savings_rate 0.2.
nb::object early_stats(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    long long tm = attr_ll(self, N.total_measurements);
    // Avoids dividing by zero. savings_rate is then absent from the dict, which combined_stats
    // covers with a default of 0.
    if (tm == 0) {
        rt::set_item(d, "total_measurements", py_int(0));
        return std::move(d);
    }
    long long te = attr_ll(self, N.total_early_stops), tx = attr_ll(self, N.total_shots_executed),
              tb = attr_ll(self, N.total_shots_budgeted);
    rt::set_item(d, "total_measurements", py_int(tm));
    rt::set_item(d, "early_stops", py_int(te));
    rt::set_item(d, "early_stop_rate", py_float((double) te / (double) tm));
    rt::set_item(d, "avg_shots_executed", py_float((double) tx / (double) tm));
    rt::set_item(d, "avg_shots_budgeted", py_float((double) tb / (double) tm));
    rt::set_item(d, "total_shots_saved", py_int(tb - tx));
    // The budget can be zero although measurements were counted, namely when they were all called
    // with max_shots 0.
    rt::set_item(d, "savings_rate", tb > 0 ? py_float((double) (tb - tx) / (double) tb) : py_int(0));
    return std::move(d);
}

nb::object early_reset(Args &a) {
    for (const rt::Immortal *c : kEarlyCounters) rt::setattr(a.self(), *c, py_int(0));
    logger.info("Reset EarlyStoppingMeasurement statistics");
    return nb::none();
}

// ------------------------------------------------------------------ CombinedAdaptiveMeasurement

LUMORA_ARGS(CombinedInitArgs, self, measurement_policy, haltwatch);
// Holds the two parts side by side without linking them: the confidence threshold of the policy is
// not passed to the measurement. Parts given by the caller are shared, not copied, so their use
// elsewhere shows in the statistics here.
nb::object combined_init(Args &a) {
    using P = CombinedInitArgs;
    nb::handle self = a.self();
    rt::setattr(self, N.policy,
                a.is_none(P::measurement_policy) ? S.policy_cls.get()() : nb::borrow(a[P::measurement_policy]));
    // The argument and the statistics key are called haltwatch, while the attribute is early_stop;
    // code that reads the part from the object needs the latter.
    rt::setattr(self, N.early_stop, a.is_none(P::haltwatch) ? S.early_cls.get()() : nb::borrow(a[P::haltwatch]));
    logger.info("Initialized CombinedAdaptiveMeasurement");
    return nb::none();
}

// Asks both parts for their statistics through Python methods and adds an estimate once the policy
// has seen at least one update. Before that the policy's dict lacks current_shots and
// active_bases, so the estimate is left out.
nb::object combined_stats(Args &a) {
    nb::handle self = a.self();
    nb::object policy = rt::getattr(self, N.policy);
    nb::object early = rt::getattr(self, N.early_stop);
    nb::object ps = rt::call_method(policy, N.get_statistics);
    nb::object es = rt::call_method(early, N.get_statistics);
    nb::dict d;
    rt::set_item(d, "policy", ps);
    rt::set_item(d, "haltwatch", es);
    nb::object it = ps.attr("get")("iterations", 0);
    if (rt::to_double(it) > 0) {
        // The cost of one iteration without adaptation, as shots times bases: 1024 shots in 3
        // bases make 3072. The current setting is costed the same way below, so 512 shots in 2
        // bases make 1024.
        double baseline = rt::to_double(rt::getattr(policy, N.initial_shots)) *
                          (double) rt::length(rt::getattr(policy, N.available_bases));
        double cost = rt::to_double(ps["current_shots"]) * rt::to_double(ps["active_bases"]);
        // The example gives (3072 - 1024) / 3072, about 0.667. The value is negative when the
        // policy has raised the shots above the starting cost.
        nb::object pr = baseline > 0 ? py_float((baseline - cost) / baseline) : py_int(0);
        nb::object er = es.attr("get")("savings_rate", 0);
        nb::dict e;
        rt::set_item(e, "policy_reduction", pr);
        rt::set_item(e, "early_stop_reduction", er);
        // The savings multiply because early stopping acts on what the policy leaves over: with
        // 0.667 and 0.2, the remaining cost is 0.333 * 0.8, about 0.267, so the combined reduction
        // is about 0.733. Adding the two would overstate it.
        rt::set_item(e, "combined_reduction", py_float(1.0 - (1.0 - rt::to_double(pr)) * (1.0 - rt::to_double(er))));
        rt::set_item(d, "estimated_total_savings", e);
    }
    return std::move(d);
}

} // namespace

LUMORA_MODULE(shotwise, m) {
    m.attr("__doc__") = "Measurement-cost control: adaptive shot policy and batched measurement with early stopping.";
    // Must come before the classes are usable, since their methods look up attributes through N.
    N.intern_all();
    {
        rt::ClassBuilder cb(m, "MeasurementResult", {}, "Result of one measurement with early stopping.");
        // measure fills the first five fields by position, so a new field belongs after them, with
        // a default.
        cb.field("counts", "Dict[str, int]")
            .field("shots", "int")
            .field("early_stopped", "bool", nb::bool_(false))
            .field("confidence", "float", py_float(0.0))
            .field("execution_time_ms", "float", py_float(0.0))
            .field("bases_used", "Optional[List[str]]", nb::none());
        S.result_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "AdaptiveMeasurementPolicy", {},
                            "Adaptive choice of measurement bases and shots.\n\n"
                            "Chooses measurement bases and shot counts per training phase and adapts them to\n"
                            "the reported gradient variance.");
        cb.method("__init__",
                  rt::sig<PolicyInitArgs>({Arg("initial_bases", Kind::List).none(), Arg("min_bases", Kind::Int).def(1),
                                           Arg("initial_shots", Kind::Int).def(1024),
                                           Arg("min_shots", Kind::Int).def(256), Arg("max_shots", Kind::Int).def(4096),
                                           Arg("confidence_threshold", Kind::FloatStrict).def(0.95)}),
                  policy_init,
                  "Create a policy.\n\n"
                  "Args:\n"
                  "    initial_bases: Measurement bases (None or empty: X, Y, Z)\n"
                  "    min_bases: Fewest bases kept when the variance is low\n"
                  "    initial_shots: Shots to start from\n"
                  "    min_shots, max_shots: Bounds of the adapted shot count\n"
                  "    confidence_threshold: Early-stop confidence handed out with each config")
            .method("get_measurement_config",
                    rt::sig<ConfigArgs>({Arg("training_phase", Kind::Str).def("convergence")}), policy_config,
                    "Bases, shots and early-stop confidence for a training phase.\n\n"
                    "\"exploration\": every basis at max_shots; \"refinement\": the first min_bases\n"
                    "active bases at max_shots; anything else: the active bases at the current shots.")
            .method("update_policy", rt::sig<UpdateArgs>({Arg("gradient_variance", Kind::FloatStrict)}), policy_update,
                    "Record a gradient variance and adapt shots and bases to the last ten values.\n\n"
                    "From the tenth call on, a mean above 0.5 raises the shots by 20% (up to max_shots),\n"
                    "below 0.1 lowers them by 10% (down to min_shots), and below 0.05 also drops the\n"
                    "last active basis while more than min_bases remain.")
            .method("get_statistics", {}, policy_stats, "Adaptation statistics as a new dict.")
            .method("reset", {}, policy_reset, "Back to the initial shots and all bases; history emptied.");
        // Kept so that combined_init can call the class without arguments; the defaults in the
        // signature above then apply.
        S.policy_cls.set(cb.build());
    }
    {
        rt::ClassBuilder cb(m, "EarlyStoppingMeasurement", {},
                            "Measurement that stops early once the outcome is clear.\n\n"
                            "Measures in batches of shots and stops once the most frequent outcome is\n"
                            "known with the required confidence.");
        cb.method(
              "__init__",
              rt::sig<EarlyInitArgs>({Arg("confidence_threshold", Kind::FloatStrict).def(0.95),
                                      Arg("min_shots", Kind::Int).def(100), Arg("check_interval", Kind::Int).def(50)}),
              early_init,
              "Create the measurement.\n\n"
              "Args:\n"
              "    confidence_threshold: Confidence at which measuring stops\n"
              "    min_shots: Shots taken before the confidence is tested\n"
              "    check_interval: Shots per batch, at least 1 (ValueError otherwise)")
            .coroutine_va("measure_with_early_stop",
                          rt::sig<MeasureArgs>({Arg("circuit"), Arg("max_shots", Kind::Int), Arg("backend")}), false,
                          true, measure,
                          "Measure in batches until the budget is spent or the confidence is reached.\n\n"
                          "Each batch of check_interval shots (fewer for the last) is awaited from\n"
                          "backend.measure_async or backend.run_async, or run with backend.run in the\n"
                          "loop's default executor; further keywords go to that call. The confidence is\n"
                          "1 - 3.92 * the standard error of the most frequent outcome's share.\n"
                          "Returns a MeasurementResult of the summed counts.")
            .method("_compute_confidence",
                    rt::sig<ConfidenceArgs>({Arg("counts", Kind::Dict), Arg("total_shots", Kind::Int)}),
                    compute_confidence, "Confidence in [0, 1] of the most frequent outcome.")
            .method("get_statistics", {}, early_stats, "Early-stop statistics as a new dict.")
            .method("reset_statistics", {}, early_reset, "Zero the counters; settings stay.");
        // Kept for combined_init, like the policy class. Its defaults test the confidence from 100
        // shots on, in batches of 50, so the earliest stop comes after the second batch.
        S.early_cls.set(cb.build());
    }
    {
        rt::ClassBuilder cb(m, "CombinedAdaptiveMeasurement", {},
                            "One adaptive policy and one early-stopping measurement, with their joint savings.");
        cb.method("__init__", rt::sig<CombinedInitArgs>({Arg("measurement_policy").none(), Arg("haltwatch").none()}),
                  combined_init,
                  "Combine a measurement policy and an early-stopping measurement.\n\n"
                  "None builds a default AdaptiveMeasurementPolicy or EarlyStoppingMeasurement.")
            .method("get_combined_statistics", {}, combined_stats, "Statistics of both parts and estimated savings.");
        cb.build();
    }
}
