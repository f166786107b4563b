// Picks, call by call, between SPSA (two executions, noisy) and parameter
// shift (exact, two per parameter): from the training stage, a periodic
// accuracy check, slow loss progress and noisy gradient norms; or from a fixed
// schedule of iteration numbers.
#include <lumora/qml/gradient.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace qml = lumora::qml;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.ml.tunewright";
// Bound for the two numeric histories, applied by trim. method_history is not cut, so the counts
// in get_statistics cover the whole time since construction or the last reset.
constexpr Py_ssize_t kMaxHistory = 50;

rt::Logger logger(kModule);

// Attribute, method and keyword names used through N. Module init calls N.intern_all() before it
// builds the classes, so the methods below can rely on them.
LUMORA_NAMES(backend, enable_adaptation, methods, current_method, method_history, iteration, convergence_history,
             gradient_variance_history, _last_gradient_norm, schedule, _select_method, _is_converging_slowly,
             _gradients_too_noisy, _update_adaptation_state, _estimate_convergence_rate, estimate_gradient,
             compute_gradients, function_value, gradients, reset, shots, frozen_indices);

// Module-wide state, filled once at module init and shared by both classes: the two estimator
// classes that build_methods instantiates, and the keyword names that adaptive_compute passes
// along with its trailing arguments.
struct State {
    rt::Immortal spsa_cls, shift_cls;
    PyObject *spsa_kw = nullptr, *shift_kw = nullptr;
};
State S;

// These two strings serve as keys of the methods dict, as entries of the schedule and as the
// values recorded in method_history, so a new spelling must be carried through to callers as well.
const char *kSpsa = "spsa";
const char *kShift = "parameter_shift";

using qml::attr_int;

// Called without an order argument, so a flat gradient gives its Euclidean norm: [3, 4] gives 5.
double norm_of(nb::handle v) { return rt::to_double(rt::numpy().attr("linalg").attr("norm")(v)); }

// Builds a new pair of estimators on the same backend for the object being constructed, so two
// optimizers do not share estimator instances.
nb::object build_methods(nb::handle backend) {
    nb::dict d;
    d[kSpsa] = rt::call1(S.spsa_cls.get(), backend);
    d[kShift] = rt::call1(S.shift_cls.get(), backend);
    return d;
}

// list(seq)[slice(start, None)] with Python's slice rules.
nb::object tail(nb::handle list_obj, long long start) {
    // The slice is taken from a copy, so the result is a separate list. A negative start beyond
    // the beginning is clamped: tail of a three-entry list with -10 returns all three, which lets
    // callers ask for "the last k" without checking the length first.
    nb::object snap = rt::snapshot(list_obj);
    nb::object sl = nb::steal(rt::check(PySlice_New(nb::int_(start).ptr(), Py_None, Py_None)));
    return rt::item(snap, sl);
}

// Each distinct index once, negative ones counted from the end, as SPSA reads them.
std::vector<long long> normalised_indices(nb::handle frozen, size_t n) {
    // Example with n = 4: {-1, 3, 0} becomes 3, 3, 0, then 0, 3, 3 after sorting, then 0, 3.
    std::vector<nb::object> items = rt::seq_items(rt::snapshot(frozen));
    std::vector<long long> out;
    for (const nb::object &i : items) out.push_back((long long) qml::norm_index(rt::as_int(i, "frozen index"), n));
    // std::unique drops only neighbouring duplicates, so the sort has to come first. It also gives
    // the parameter-shift list a stable order when the caller passed a set.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The form of the frozen indices that parameter shift receives; as_set makes the one for SPSA.
nb::object as_list(const std::vector<long long> &v) {
    nb::list l;
    for (long long x : v) l.append(nb::int_(x));
    return l;
}
nb::object as_set(const std::vector<long long> &v) {
    nb::object l = as_list(v);
    return nb::steal(rt::check(PySet_New(l.ptr())));
}

// ------------------------------------------------------------------ AdaptiveGradientOptimizer

nb::object select_method(nb::handle self) {
    // iteration counts the completed calls, so the first call sees 0. The tests run in order and
    // the first match wins: 0 to 9 give SPSA whatever the histories hold, 10, 20, 30 and so on
    // give parameter shift, and just the remaining numbers reach the two history tests.
    long long it = attr_int(self, N.iteration, "iteration");
    if (it < 10) return nb::str(kSpsa);
    if (it % 10 == 0) {
        logger.info("Iteration " + std::to_string(it) + ": Using parameter shift for accuracy check");
        return nb::str(kShift);
    }
    // Both tests go through Python method lookup, so a subclass can override them. No argument is
    // passed, which means the defaults registered in build_adaptive apply: a window of 5 and a
    // threshold of 2.0.
    if (rt::truthy(rt::call_method(self, N._is_converging_slowly))) {
        logger.info("Slow convergence detected, switching to parameter shift");
        return nb::str(kShift);
    }
    if (rt::truthy(rt::call_method(self, N._gradients_too_noisy))) {
        logger.info("High gradient variance, using parameter shift");
        return nb::str(kShift);
    }
    // Reached when the loss still falls fast enough and the norms are steady, so the cheaper
    // estimate is enough.
    return nb::str(kSpsa);
}

bool converging_slowly(nb::handle self, long long window) {
    nb::object hist = rt::getattr(self, N.convergence_history);
    // One loss more than the window is required before a verdict is given: with the default of 5
    // the answer stays false until six losses are recorded, though the comparison then uses the
    // last five.
    if ((long long) rt::length(hist) < window + 1) return false;
    std::vector<nb::object> recent = rt::seq_items(tail(hist, -window));
    // A window of 1 leaves a single loss and nothing to compare it with.
    if (recent.size() < 2) return false;
    double first = rt::to_double(recent.front()), last = rt::to_double(recent.back());
    // Dividing by the absolute value keeps the sign right for negative losses: -1.0 to -1.1 gives
    // about +0.1, an improvement. The small constant prevents a division by zero when the first
    // loss is 0.
    double improvement = (first - last) / (std::fabs(first) + 1e-8);
    return improvement < 0.01;
}

// Works on the entries written by update_state, which are absolute changes of the gradient norm
// except for the first one after a start or reset, which is the norm itself. Entries 1.0, 2.5 and
// 3.1 have mean 2.2 and exceed the default 2.0; a mean of exactly 2.0 does not.
bool too_noisy(nb::handle self, double threshold) {
    nb::object hist = rt::getattr(self, N.gradient_variance_history);
    // With fewer than three entries the answer is false, so a single jump at the start cannot
    // trigger the switch.
    if (rt::length(hist) < 3) return false;
    double mean = rt::to_double(rt::numpy().attr("mean")(tail(hist, -3)));
    return mean > threshold;
}

// Stores a new, shorter list under the same attribute instead of cutting the old one in place. A
// reference taken before the call therefore keeps the untrimmed list and misses later entries;
// fetch the attribute again after a trim.
void trim(nb::handle self, const rt::Immortal &name) {
    nb::object hist = rt::getattr(self, name);
    if (rt::length(hist) > kMaxHistory) rt::setattr(self, name, tail(hist, -kMaxHistory));
}

// Adds one entry to each numeric history per finished call. Gradient norms of 3.0, 3.2 and 2.9 are
// recorded as 3.0, 0.2 and 0.3.
void update_state(nb::handle self, nb::handle result) {
    nb::object conv = rt::getattr(self, N.convergence_history);
    nb::object value = rt::getattr(result, N.function_value);
    // The loss goes in before the length test below, so a length above 1 means that an earlier
    // call has been recorded.
    rt::check(PyList_Append(conv.ptr(), value.ptr()) == 0);
    double grad_norm = norm_of(rt::getattr(result, N.gradients));
    nb::object var = rt::getattr(self, N.gradient_variance_history);
    nb::object entry;
    if (rt::length(conv) > 1) {
        // The previous norm itself, not the previous list entry: a list of
        // differences compared with a norm would read steady gradients as noise.
        nb::object prev = rt::optional_attr(self, "_last_gradient_norm");
        // __init__ does not create this attribute and reset sets it to None; in both cases 0
        // stands in for the previous norm.
        double prev_norm = prev.is_valid() && !prev.is_none() ? rt::to_double(prev) : 0.0;
        entry = nb::float_(std::fabs(grad_norm - prev_norm));
    } else {
        entry = nb::float_(grad_norm);
    }
    rt::check(PyList_Append(var.ptr(), entry.ptr()) == 0);
    // Overwritten only after the old value has been used for the difference above.
    rt::setattr(self, N._last_gradient_norm, nb::float_(grad_norm));
    // Trimming comes last because conv and var still refer to the lists that were appended to, and
    // trim may replace those on the object.
    trim(self, N.convergence_history);
    trim(self, N.gradient_variance_history);
}

// Fits a straight line through the last ten losses, or fewer, with x = 0, 1, 2 and so on, and
// returns its negated slope, so a falling loss gives a positive rate. Losses 1.0, 0.8, 0.6: xm =
// 1, ym = 0.8, sxy = -0.4, sxx = 2, and the rate is 0.2 per call.
double convergence_rate(nb::handle self) {
    nb::object hist = rt::getattr(self, N.convergence_history);
    // A slope needs two points; 0.0 is reported until then.
    if (rt::length(hist) < 2) return 0.0;
    std::vector<nb::object> recent = rt::seq_items(tail(hist, -10));
    const size_t n = recent.size();
    if (n < 2) return 0.0;
    std::vector<double> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = rt::to_double(recent[i]);
    // The mean of 0 to n-1 in closed form: 4.5 for ten losses.
    double xm = (double) (n - 1) / 2.0, ym = 0.0;
    for (double v : y) ym += v;
    ym /= (double) n;
    double sxy = 0.0, sxx = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sxy += ((double) i - xm) * (y[i] - ym);
        sxx += ((double) i - xm) * ((double) i - xm);
    }
    // sxx cannot be zero here, since n is at least 2 and the x values differ; for n = 2 it is 0.5.
    return -(sxy / sxx);
}

LUMORA_ARGS(AdaptiveComputeArgs, self, circuit_builder, loss_function, parameters, frozen_indices, shots);

// Chooses a method, awaits its estimator and only then records the outcome. The choice rests on
// the state left by earlier calls, and the histories written at the end feed the next choice.
Coro adaptive_compute(Args a) {
    using P = AdaptiveComputeArgs;
    // The coroutine is suspended while the estimator runs, so it holds its own references to the
    // object and the arguments.
    nb::object self = nb::borrow(a.self());
    nb::object builder = nb::borrow(a[P::circuit_builder]), loss = nb::borrow(a[P::loss_function]),
               params = nb::borrow(a[P::parameters]);
    nb::object shots = nb::borrow(a[P::shots]);
    nb::object frozen_set = nb::none(), frozen_list = nb::none();
    // The method is not known yet, so both container forms are prepared from the same normalised
    // indices. The parameter count is needed to resolve negative indices; without frozen indices
    // both stay None.
    if (!a.is_none(P::frozen_indices)) {
        std::vector<long long> idx = normalised_indices(a[P::frozen_indices], qml::param_vector(params).size());
        frozen_set = as_set(idx);
        frozen_list = as_list(idx);
    }
    // With adaptation off, current_method decides: the initial method or the one set by
    // force_method. With it on, the selector is called by name, so an override in a subclass takes
    // effect.
    nb::object method = rt::truthy(rt::getattr(self, N.enable_adaptation)) ? rt::call_method(self, N._select_method)
                                                                           : rt::getattr(self, N.current_method);
    nb::object estimator = rt::item(rt::getattr(self, N.methods), method);
    nb::object pending;
    // The last values in each call are passed by keyword and must follow the order of the names in
    // S.spsa_kw and S.shift_kw. shots goes to SPSA alone; parameter shift gets just the frozen
    // list.
    if (rt::equal(method, nb::str(kSpsa)))
        pending = rt::call_method(estimator, N.estimate_gradient,
                                  {builder.ptr(), loss.ptr(), params.ptr(), shots.ptr(), frozen_set.ptr()}, S.spsa_kw);
    else
        pending = rt::call_method(estimator, N.compute_gradients,
                                  {builder.ptr(), loss.ptr(), params.ptr(), frozen_list.ptr()}, S.shift_kw);
    // The object's own counters and histories are written after this point, so if the estimator
    // raises, the iteration and the histories stay as they were and the next call chooses from the
    // same state.
    nb::object result = co_await pending;

    rt::check(PyList_Append(rt::getattr(self, N.method_history).ptr(), method.ptr()) == 0);
    // With adaptation on, this makes get_statistics report the method used last rather than the
    // initial one.
    rt::setattr(self, N.current_method, method);
    // Read again after the await instead of being kept from before it, because another call on the
    // same object may have finished in the meantime.
    long long it = attr_int(self, N.iteration, "iteration") + 1;
    rt::setattr(self, N.iteration, nb::int_(it));
    rt::call_method(self, N._update_adaptation_state, {result.ptr()});
    // The level is tested first so that the norm, a call into numpy, is not computed a second time
    // when debug output is off.
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Iteration " + std::to_string(it) + ": Used " + rt::str(method) +
                     ", loss=" + rt::fixed(rt::to_double(rt::getattr(result, N.function_value)), 4) +
                     ", ||\u2207||=" + rt::fixed(norm_of(rt::getattr(result, N.gradients)), 4));
    co_return result;
}

// Builds a new dict on request. The method history spsa, spsa, parameter_shift gives the counts
// {"spsa": 2, "parameter_shift": 1}; a method that was not used has no key.
nb::object statistics(nb::handle self) {
    nb::dict counts;
    std::vector<nb::object> hist = rt::seq_items(rt::snapshot(rt::getattr(self, N.method_history)));
    for (const nb::object &m : hist) {
        // Returns a borrowed reference, or null both for a missing key and for an error, so the
        // error indicator tells the two apart. A missing key starts the count at 0.
        PyObject *cur = PyDict_GetItemWithError(counts.ptr(), m.ptr());
        if (!cur && PyErr_Occurred()) throw nb::python_error();
        long long c = cur ? rt::as_int(nb::handle(cur), "count") : 0;
        rt::check(PyDict_SetItem(counts.ptr(), m.ptr(), nb::int_(c + 1).ptr()) == 0);
    }
    nb::dict d;
    d["iteration"] = rt::getattr(self, N.iteration);
    d["current_method"] = rt::getattr(self, N.current_method);
    d["method_counts"] = counts;
    d["convergence_rate"] = rt::call_method(self, N._estimate_convergence_rate);
    nb::object var = rt::getattr(self, N.gradient_variance_history);
    // An empty history reports 0, because numpy's mean of an empty list is nan with a warning. Up
    // to ten entries are averaged here, against three in too_noisy, so this figure can differ from
    // the one that drives the choice.
    d["gradient_variance"] = rt::length(var) == 0 ? nb::object(nb::int_(0)) : rt::numpy().attr("mean")(tail(var, -10));
    d["adaptation_enabled"] = rt::getattr(self, N.enable_adaptation);
    return d;
}

LUMORA_ARGS(AdaptiveInitArgs, self, backend, initial_method, enable_adaptation);
LUMORA_ARGS(SlowlyArgs, self, window);
LUMORA_ARGS(NoisyArgs, self, threshold);
LUMORA_ARGS(UpdateStateArgs, self, result);
LUMORA_ARGS(ForceMethodArgs, self, method);

// Registers the Python class. The lambdas unpack the arguments and mostly hand over to the
// functions above; the defaults given in the signatures are the ones used when the class calls its
// own methods without arguments.
void build_adaptive(nb::module_ m) {
    using P = AdaptiveInitArgs;
    rt::ClassBuilder cb(m, "AdaptiveGradientOptimizer", {},
                        "Chooses between SPSA and parameter shift call by call.\n\n"
                        "SPSA for the first ten calls and between checks; parameter shift every tenth call\n"
                        "and when the loss falls slowly or the gradient norms are noisy.\n\n"
                        "Args:\n"
                        "    backend: passed to the SPSA and parameter-shift estimators\n"
                        "    initial_method: \"spsa\" or \"parameter_shift\", used while adaptation is off\n"
                        "    enable_adaptation: choose the method on every call");
    cb.method("__init__",
              rt::sig<P>({Arg("backend"), Arg("initial_method", Kind::Str).def(kSpsa),
                          Arg("enable_adaptation", Kind::Bool).def(true)}),
              [](Args &a) -> nb::object {
                  nb::handle s = a.self();
                  rt::setattr(s, N.backend, a[P::backend]);
                  rt::setattr(s, N.enable_adaptation, nb::bool_(rt::truthy(a[P::enable_adaptation])));
                  rt::setattr(s, N.methods, build_methods(a[P::backend]));
                  // Takes effect only while adaptation is off; otherwise the first finished call
                  // replaces it with the selected method.
                  rt::setattr(s, N.current_method, a[P::initial_method]);
                  rt::setattr(s, N.method_history, nb::list());
                  rt::setattr(s, N.iteration, nb::int_(0));
                  rt::setattr(s, N.convergence_history, nb::list());
                  rt::setattr(s, N.gradient_variance_history, nb::list());
                  logger.info("Initialized adaptive optimizer with method: " + a.to_string(P::initial_method));
                  return nb::none();
              })
        .coroutine(
            "compute_gradients",
            rt::sig<AdaptiveComputeArgs>({Arg("circuit_builder"), Arg("loss_function"), Arg("parameters"),
                                          Arg("frozen_indices", Kind::Set).none(), Arg("shots", Kind::Int).def(1000)}),
            adaptive_compute, "Gradient by the method chosen for this call.")
        .method(
            "_select_method", {}, [](Args &a) -> nb::object { return select_method(a.self()); },
            "The method for the next call.")
        .method(
            "_is_converging_slowly", rt::sig<SlowlyArgs>({Arg("window", Kind::Int).def(5)}),
            [](Args &a) -> nb::object { return nb::bool_(converging_slowly(a.self(), a.to_int(SlowlyArgs::window))); },
            "Whether the loss fell by less than 1% over the last window losses.")
        .method(
            "_gradients_too_noisy", rt::sig<NoisyArgs>({Arg("threshold", Kind::FloatStrict).def(2.0)}),
            [](Args &a) -> nb::object { return nb::bool_(too_noisy(a.self(), a.to_double(NoisyArgs::threshold))); },
            "Whether the mean of the last three noise entries exceeds threshold.")
        .method(
            "_update_adaptation_state", rt::sig<UpdateStateArgs>({Arg("result")}),
            [](Args &a) -> nb::object {
                update_state(a.self(), a[UpdateStateArgs::result]);
                return nb::none();
            },
            "Record the loss and the change of the gradient norm.")
        .method(
            "get_statistics", {}, [](Args &a) -> nb::object { return statistics(a.self()); },
            "Counters, method counts, convergence rate and gradient noise.")
        .method(
            "_estimate_convergence_rate", {},
            [](Args &a) -> nb::object { return nb::float_(convergence_rate(a.self())); },
            "Fall of the loss per call over the last 10 calls (least squares).")
        .method(
            "reset", {},
            [](Args &a) -> nb::object {
                // Puts the counter back to 0, so with adaptation on the opening run of ten SPSA
                // calls starts again. The estimator objects, current_method and the adaptation
                // switch are kept, so a forced method stays forced.
                nb::handle s = a.self();
                rt::setattr(s, N.iteration, nb::int_(0));
                // The lists are emptied in place, so a caller holding one of them sees it become
                // empty.
                rt::getattr(s, N.method_history).attr("clear")();
                rt::getattr(s, N.convergence_history).attr("clear")();
                rt::getattr(s, N.gradient_variance_history).attr("clear")();
                // The previous norm belongs to the run that was just dropped and must not enter
                // the next difference.
                rt::setattr(s, N._last_gradient_norm, nb::none());
                nb::object values = rt::getattr(s, N.methods).attr("values")();
                std::vector<nb::object> ests = rt::seq_items(rt::snapshot(values));
                // An estimator without a reset method is skipped.
                for (const nb::object &e : ests)
                    if (rt::optional_attr(e, "reset").is_valid()) rt::call_method(e, N.reset);
                logger.info("Reset adaptive optimizer");
                return nb::none();
            },
            "Empty the histories and reset the estimators' counters.")
        .method(
            "force_method", rt::sig<ForceMethodArgs>({Arg("method", Kind::Str)}),
            [](Args &a) -> nb::object {
                using P = ForceMethodArgs;
                nb::handle s = a.self();
                // On a dict this tests the keys; -1 signals an error, which must be told apart
                // from "not found". The test precedes the writes, so an unknown name raises and
                // leaves the method and the adaptation switch unchanged.
                int has = PySequence_Contains(rt::getattr(s, N.methods).ptr(), a[P::method].ptr());
                rt::check(has >= 0);
                if (!has) rt::raise_value_error("Unknown method: " + a.to_string(P::method));
                rt::setattr(s, N.current_method, a[P::method]);
                // Needed for the forced method to hold: with adaptation on, adaptive_compute asks
                // the selector and ignores current_method.
                rt::setattr(s, N.enable_adaptation, nb::bool_(false));
                logger.info("Forced gradient method to: " + a.to_string(P::method));
                return nb::none();
            },
            "Use this method for every later call (adaptation off).")
        .method(
            "enable_auto_adaptation", {},
            [](Args &a) -> nb::object {
                // The iteration and histories kept growing during forced calls, so the next choice
                // continues from them: after 12 finished calls it goes straight to the history
                // tests.
                rt::setattr(a.self(), N.enable_adaptation, nb::bool_(true));
                logger.info("Enabled automatic method adaptation");
                return nb::none();
            },
            "Choose the method again on every call.");
    cb.build();
}

// ------------------------------------------------------------------ GradientMethodScheduler

std::pair<nb::object, nb::object> unpack2(nb::handle point) {
    // Accepts an iterable of exactly two items, such as a list pair, and raises ValueError with
    // Python's own unpacking messages otherwise.
    nb::object t = rt::steal_or_throw(PySequence_Tuple(point.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    if (n > 2) rt::raise_value_error("too many values to unpack (expected 2)");
    if (n < 2) rt::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    // The temporary tuple is released on return, so the two items get their own references.
    return {nb::borrow(PyTuple_GET_ITEM(t.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(t.ptr(), 1))};
}

// Leaves the input untouched. Schedule points compare as tuples, first by iteration and then by
// method name, so at equal iterations "parameter_shift" sorts before "spsa".
nb::object sorted_copy(nb::handle seq) {
    nb::object l = rt::snapshot(seq);
    rt::check(PyList_Sort(l.ptr()) == 0);
    return l;
}

// Keywords suited to the receiving estimator: parameter shift takes no shots
// and a list of frozen indices, SPSA a set.
nb::object adapt_kwargs(nb::handle kwargs, bool spsa) {
    // The changes below go into a copy, so the dict that was passed in stays as it is; a null
    // handle means no keywords and gives an empty dict.
    nb::object kw = kwargs.is_valid() ? nb::steal(rt::check(PyDict_Copy(kwargs.ptr()))) : nb::object(nb::dict());
    // The deletion is attempted for parameter shift only. A missing key raises KeyError, which
    // just means that the caller gave no shots and is cleared; another error is passed on.
    if (!spsa && PyDict_DelItem(kw.ptr(), N.shots.ptr()) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
    }
    PyObject *frozen = PyDict_GetItemWithError(kw.ptr(), N.frozen_indices.ptr());
    if (!frozen && PyErr_Occurred()) throw nb::python_error();
    if (frozen) {
        // Replacing the dict entry drops the dict's reference to the old value, so one is held
        // here while the new container is built from it.
        nb::object f = nb::borrow(frozen);
        // For SPSA a list or tuple becomes a set; for parameter shift a set or frozenset becomes a
        // sorted list, so {3, 0} turns into [0, 3]. Other values, None included, pass through
        // unchanged, and negative indices are not resolved here as they are in adaptive_compute.
        if (spsa && (PyList_CheckExact(frozen) || PyTuple_CheckExact(frozen)))
            rt::check(PyDict_SetItem(kw.ptr(), N.frozen_indices.ptr(), nb::steal(rt::check(PySet_New(frozen))).ptr()) ==
                      0);
        else if (!spsa && (PySet_CheckExact(frozen) || PyFrozenSet_CheckExact(frozen)))
            rt::check(PyDict_SetItem(kw.ptr(), N.frozen_indices.ptr(), sorted_copy(f).ptr()) == 0);
    }
    return kw;
}

LUMORA_ARGS(ScheduledComputeArgs, self, circuit_builder, loss_function, parameters);

// Looks up the method for the current iteration, forwards the caller's extra keywords in the form
// that estimator takes, and counts the call once it has succeeded. Neither losses nor gradients
// influence the choice.
Coro scheduled_compute(Args a) {
    using P = ScheduledComputeArgs;
    nb::object self = nb::borrow(a.self());
    // Works on a copy, so a point added while this call is waiting applies to later calls only.
    std::vector<nb::object> points = rt::seq_items(rt::snapshot(rt::getattr(self, N.schedule)));
    if (points.empty()) rt::raise_value_error("the schedule holds no point");
    nb::object it = rt::getattr(self, N.iteration);
    // The first point also covers iterations before its own threshold: with the single point (5,
    // "parameter_shift"), iteration 0 uses parameter shift.
    nb::object method = unpack2(points[0]).second;
    // The last point whose threshold has been reached wins, which relies on the schedule being
    // sorted. With the default schedule, iteration 60 passes 0 and 50 but not 100 and gets
    // parameter shift; iteration 100 gets SPSA. Of two points at the same iteration, the later in
    // sort order applies.
    for (const nb::object &p : points) {
        auto [threshold, m] = unpack2(p);
        // Compared as Python objects, so a threshold need not be an int; -1 means that the
        // comparison raised.
        int ge = PyObject_RichCompareBool(it.ptr(), threshold.ptr(), Py_GE);
        rt::check(ge >= 0);
        if (ge) method = m;
    }
    nb::object estimator = rt::item(rt::getattr(self, N.methods), method);
    bool spsa = rt::equal(method, nb::str(kSpsa));
    nb::object kw = adapt_kwargs(a.kwargs, spsa);
    nb::object fn = rt::getattr(estimator, spsa ? N.estimate_gradient : N.compute_gradients);
    nb::object pos = nb::make_tuple(a[P::circuit_builder], a[P::loss_function], a[P::parameters]);
    nb::object pending = rt::steal_or_throw(PyObject_Call(fn.ptr(), pos.ptr(), kw.ptr()));
    nb::object result = co_await pending;
    // Placed after the await so that a failed call does not advance the schedule; the counter is
    // read afresh because overlapping calls may have moved it.
    rt::setattr(self, N.iteration, nb::int_(attr_int(self, N.iteration, "iteration") + 1));
    co_return result;
}

LUMORA_ARGS(SchedulerInitArgs, self, backend, schedule);
LUMORA_ARGS(AddPointArgs, self, iteration, method);

void build_scheduler(nb::module_ m) {
    rt::ClassBuilder cb(m, "GradientMethodScheduler", {},
                        "Chooses the gradient method from a fixed schedule of iteration numbers.\n\n"
                        "A point (iteration, method) applies from that call (counted from 0) onward.\n\n"
                        "Args:\n"
                        "    backend: passed to the SPSA and parameter-shift estimators\n"
                        "    schedule: list of (iteration, method) points, method \"spsa\" or\n"
                        "        \"parameter_shift\"; None gives [(0, \"spsa\"), (50, \"parameter_shift\"),\n"
                        "        (100, \"spsa\")]");
    cb.method("__init__", rt::sig<SchedulerInitArgs>({Arg("backend"), Arg("schedule", Kind::List).none()}),
              [](Args &a) -> nb::object {
                  using P = SchedulerInitArgs;
                  nb::handle s = a.self();
                  rt::setattr(s, N.backend, a[P::backend]);
                  nb::object sched;
                  // By default SPSA runs for iterations 0 to 49, parameter shift for 50 to 99, and
                  // SPSA again from 100.
                  if (a.is_none(P::schedule)) {
                      nb::list d;
                      d.append(nb::make_tuple(0, kSpsa));
                      d.append(nb::make_tuple(50, kShift));
                      d.append(nb::make_tuple(100, kSpsa));
                      sched = d;
                  } else {
                      sched = nb::borrow(a[P::schedule]);
                  }
                  // Storing a sorted copy provides the order that scheduled_compute depends on,
                  // and later changes to the caller's list have no effect. An empty list is
                  // accepted here and raises ValueError at the first gradient call.
                  rt::setattr(s, N.schedule, sorted_copy(sched));
                  rt::setattr(s, N.iteration, nb::int_(0));
                  rt::setattr(s, N.methods, build_methods(a[P::backend]));
                  return nb::none();
              })
        .coroutine_va("compute_gradients",
                      rt::sig<ScheduledComputeArgs>({Arg("circuit_builder"), Arg("loss_function"), Arg("parameters")}),
                      false, true, scheduled_compute, "Gradient by the method the schedule names for this call.")
        .method(
            "add_schedule_point", rt::sig<AddPointArgs>({Arg("iteration", Kind::Int), Arg("method", Kind::Str)}),
            [](Args &a) -> nb::object {
                using P = AddPointArgs;
                nb::handle s = a.self();
                nb::object sched = rt::getattr(s, N.schedule);
                nb::object pt = nb::make_tuple(a[P::iteration], a[P::method]);
                // Appending and sorting again restores the order, so points may be added in any
                // sequence. A point at or below the current iteration can already change the next
                // call.
                rt::check(PyList_Append(sched.ptr(), pt.ptr()) == 0);
                rt::setattr(s, N.schedule, sorted_copy(sched));
                logger.info("Added schedule point: iteration " + std::to_string(a.to_int(P::iteration)) + " -> " +
                            a.to_string(P::method));
                return nb::none();
            },
            "Switch to method from this iteration on.");
    cb.build();
}

} // namespace

LUMORA_MODULE(tunewright, m) {
    m.attr("__doc__") = "Chooses between SPSA and parameter-shift gradients, adaptively or on a schedule.";
    // Must come before the classes are built and used, since their methods reach attributes
    // through these names.
    N.intern_all();
    m.attr("np") = rt::numpy();
    m.attr("logging") = rt::import("logging");
    qml::export_interface(m, {"QuantumBackend"});
    // The estimator classes are looked up once, at import; build_methods uses these stored
    // references, so rebinding the module attributes set below does not change which classes are
    // instantiated.
    S.shift_cls.set(rt::import("lumora.ml.slopewright").attr("QuantumGradientComputer"));
    nb::object dual = rt::import("lumora.ml.dualprobe");
    S.spsa_cls.set(dual.attr("SPSAGradientEstimator"));
    m.attr("QuantumGradientComputer") = S.shift_cls.get();
    m.attr("SPSAGradientEstimator") = S.spsa_cls.get();
    m.attr("GradientResult") = dual.attr("GradientResult");
    // Has the same name as the C++ logger above, so Python code can reach it as an attribute of
    // the module.
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);

    // The order here has to match the trailing values in adaptive_compute: shots first, then the
    // frozen indices. Swapping one side alone would hand the estimator each value under the wrong
    // name.
    S.spsa_kw = rt::kwnames({"shots", "frozen_indices"});
    S.shift_kw = rt::kwnames({"frozen_indices"});
    build_adaptive(m);
    build_scheduler(m);
}
