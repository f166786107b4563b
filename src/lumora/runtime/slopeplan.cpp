// Gradient strategies of the async runtime (lumora.runtime.slopeplan): the
// GradientEstimate record, the abstract GradientStrategy, an SPSA strategy that
// perturbs the caller's loss function directly, two placeholders and a wrapper
// that tunes the SPSA sample count from the variances it sees.
#include <lumora/numeric/npstats.hpp>
#include <lumora/qml/gradient.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace qml = lumora::qml;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

// Builds a Python module whose strategy classes share one coroutine signature and return one
// record type. A direct estimate reads its settings from the Python object, evaluates the loss at
// pairs of shifted points, averages the resulting gradients and advances the object's iteration
// counter. The wrapping strategy awaits another strategy's estimate, appends its variance to a
// bounded history and may then change that strategy's sample count, which takes effect from the
// next estimate. Settings and history live in instance attributes, while the Python callables and
// the record class sit in one static state that module initialisation fills before any estimate
// can run.
constexpr const char *kModule = "lumora.runtime.slopeplan";
// The history keeps at most 100 variances, but tuning looks at the newest 10 and waits until that
// many exist.
constexpr size_t kHistory = 100, kWindow = 10;
// These bounds apply where the wrapper changes a count. The SPSA constructor itself accepts any
// count of at least 1.
constexpr long long kMaxSamples = 5, kMinSamples = 1;

rt::Logger logger(kModule);

LUMORA_NAMES(epsilon, samples_per_gradient, adaptive_epsilon, iteration, estimate_gradient, variance, metadata, spsa,
             variance_threshold, variance_history);

// Python objects looked up once at module initialisation and used by the coroutines afterwards.
// The record class is the last to be filled, because it is built in the same initialisation.
struct State {
    rt::Immortal estimate_cls, iscoroutinefunction, gather;
};
State S;

using qml::attr_int;

// A count below one would average nothing (and divide by zero).
long long checked_samples(nb::handle self) {
    // The attribute is read afresh on every call, so a count set by the wrapper or by user code
    // after construction is picked up. Such an assignment bypasses the constructor's check, which
    // is why the range is tested again here.
    long long n = attr_int(self, N.samples_per_gradient, "samples_per_gradient");
    if (n < 1) rt::raise_value_error("samples_per_gradient must be at least 1, got " + std::to_string(n));
    return n;
}

// The record is built by keyword, so these keys must match the field names declared for
// GradientEstimate at module initialisation. Renaming a field in one place only makes every
// estimate fail at its end.
nb::object make_estimate(nb::object gradient, double variance, long long executions, double ms, const char *name,
                         nb::object metadata) {
    nb::dict kw;
    kw["gradient"] = gradient;
    kw["variance"] = nb::float_(variance);
    kw["n_circuit_executions"] = nb::int_(executions);
    kw["computation_time_ms"] = nb::float_(ms);
    kw["strategy_name"] = nb::str(name);
    kw["metadata"] = metadata;
    return rt::call_kw(S.estimate_cls.get(), kw);
}

// ------------------------------------------------------------------ SPSA strategy

LUMORA_ARGS(SpsaInitArgs, self, epsilon, samples_per_gradient, adaptive_epsilon, backend);

// The sample count is validated before the first attribute is set, so a rejected count leaves the
// object without settings.
nb::object spsa_init(Args &a) {
    using P = SpsaInitArgs;
    nb::handle self = a.self();
    long long samples = a.to_int(P::samples_per_gradient);
    if (samples < 1) rt::raise_value_error("samples_per_gradient must be at least 1, got " + std::to_string(samples));
    rt::setattr(self, N.epsilon, nb::float_(a.to_double(P::epsilon)));
    rt::setattr(self, N.samples_per_gradient, a[P::samples_per_gradient]);
    rt::setattr(self, N.adaptive_epsilon, nb::bool_(a.to_bool(P::adaptive_epsilon)));
    // The counter holds completed estimates. Starting at 0 gives the first estimate the full
    // epsilon.
    rt::setattr(self, N.iteration, nb::int_(0));
    logger.info("Initialized SPSA gradient estimator: epsilon=" + rt::repr_float(a.to_double(P::epsilon)) +
                ", samples=" + rt::str(a[P::samples_per_gradient]) +
                ", adaptive=" + (a.to_bool(P::adaptive_epsilon) ? "True" : "False"));
    return nb::none();
}

// estimate_gradient(self, circuit, params, loss_fn, **kwargs) of every strategy.
LUMORA_ARGS(EstimateArgs, self, circuit, params, loss_fn);

// The arguments are taken by value so that they live in the coroutine's frame across suspensions.
// Settings are read once before the loop, then each sample adds one gradient to a running sum and
// keeps a copy for the variance.
Coro spsa_estimate(Args a) {
    using P = EstimateArgs;
    const double t0 = rt::unix_time();
    nb::object self = nb::borrow(a.self()), loss = nb::borrow(a[P::loss_fn]);
    // The parameters are copied into a vector of their own, so a caller that changes its array
    // while this coroutine is suspended does not move the point being estimated.
    const std::vector<double> theta = qml::param_vector(a[P::params]);
    const size_t n = theta.size();
    const long long samples = checked_samples(self);

    const double epsilon = rt::as_float(rt::getattr(self, N.epsilon), "epsilon");
    const long long iteration = attr_int(self, N.iteration, "iteration");
    const bool adaptive = rt::truthy(rt::getattr(self, N.adaptive_epsilon));
    // With epsilon 0.1, iteration 0 uses 0.1, iteration 50 uses 0.1 / 1.5, about 0.067, and
    // iteration 100 uses 0.05. The value is fixed before the loop, so the samples of one estimate
    // share it.
    const double eps = adaptive ? epsilon / (1.0 + (double) iteration / 100.0) : epsilon;
    // The branch is chosen from the function, not from what it returns. A plain function that
    // returns an awaitable counts as synchronous, and its result must then convert to a number
    // directly.
    const bool is_async = rt::truthy(S.iscoroutinefunction.get()(loss));

    std::vector<double> sum(n, 0.0);
    // Each sample's gradient is kept because the variance needs the single values, which the sum
    // no longer shows.
    std::vector<std::vector<double>> grads;
    // The reservation stops at 65536 entries so that a huge count does not claim its memory up
    // front; the vector still grows past that if needed.
    grads.reserve((size_t) std::min<long long>(samples, 1 << 16));
    long long executions = 0;
    rt::Pacer pace; // a synchronous loss never yields on its own
    for (long long s = 0; s < samples; ++s) {
        co_await pace;
        rt::check_signals_every((size_t) s, 64);
        std::vector<double> delta = qml::random_signs(n);
        std::vector<double> plus(theta), minus(theta);
        for (size_t i = 0; i < n; ++i) {
            // All parameters move at once, which is why the cost does not depend on n. For theta
            // {1, 2}, eps 0.1 and delta {1, -1}, plus is {1.1, 1.9} and minus is {0.9, 2.1}.
            plus[i] += eps * delta[i];
            minus[i] -= eps * delta[i];
        }
        nb::object lp, lm;
        if (is_async) {
            // Both calls are made before anything is awaited, so gather can run the two
            // evaluations concurrently.
            nb::object run_plus = rt::call1(loss, qml::np_vector(plus));
            nb::object run_minus = rt::call1(loss, qml::np_vector(minus));
            nb::object both = S.gather.get()(run_plus, run_minus);
            nb::object pair = co_await both;
            std::vector<nb::object> values = rt::seq_items(pair);
            // gather returns results in the order of its arguments, not of completion, so the
            // first value belongs to the plus point. Swapping the two would flip the gradient's
            // sign.
            lp = values.at(0);
            lm = values.at(1);
        } else {
            lp = rt::call1(loss, qml::np_vector(plus));
            lm = rt::call1(loss, qml::np_vector(minus));
        }
        // The slope along delta, by central difference. For the loss x² + y² at the points above,
        // (4.82 - 5.22) / 0.2 gives -2.
        const double scale = (rt::to_double(lp) - rt::to_double(lm)) / (2.0 * eps);
        std::vector<double> g(n);
        for (size_t i = 0; i < n; ++i) {
            // SPSA divides by delta[i]; multiplying gives the same result as long as each entry is
            // +1 or -1. In the example g is {-2, 2}. A second sample with delta {1, 1} has slope 6
            // and g {6, 6}, and the average of both is {2, 4}, the exact gradient of that loss.
            g[i] = scale * delta[i];
            sum[i] += g[i];
        }
        // g is moved away here, so its values must already have been added to the sum.
        grads.push_back(std::move(g));
        executions += 2;
    }

    const long long final_samples = checked_samples(self);
    std::vector<double> gradient(n);
    for (size_t i = 0; i < n; ++i) gradient[i] = sum[i] / (double) final_samples;

    double variance = 0.0;
    // One sample shows no spread and an empty parameter vector has no columns, so both report a
    // variance of 0.0.
    if (grads.size() > 1 && n > 0) {
        std::vector<double> per_param(n), column(grads.size());
        for (size_t i = 0; i < n; ++i) {
            // Collects parameter i across the samples. The variance is taken per parameter and
            // then averaged over the parameters into the single number the record carries.
            for (size_t k = 0; k < grads.size(); ++k) column[k] = grads[k][i];
            per_param[i] = lumora::numeric::np_var(column.data(), column.size());
        }
        variance = lumora::numeric::np_mean(per_param.data(), n);
    }

    // The counter is read again because another estimate on the same object may have advanced it
    // while this one was suspended. There is no await between this read and the write, so
    // estimates sharing one event loop do not lose an increment.
    const long long it_now = attr_int(self, N.iteration, "iteration") + 1;
    rt::setattr(self, N.iteration, nb::int_(it_now));
    // This is elapsed time, so it includes whatever else ran while the coroutine was suspended.
    const double ms = (rt::unix_time() - t0) * 1000.0;
    nb::dict meta;
    // The metadata pairs the epsilon actually used with the counter after its increment: the first
    // estimate reports iteration 1, although its epsilon was computed from iteration 0.
    meta["epsilon"] = nb::float_(eps);
    meta["iteration"] = nb::int_(it_now);
    meta["samples"] = rt::getattr(self, N.samples_per_gradient);
    co_return make_estimate(qml::np_vector(gradient), variance, executions, ms, "SPSA", meta);
}

// ------------------------------------------------------------------ placeholders

Coro not_implemented(Args) {
    // The co_return below is not reached, but its presence makes this function a coroutine, as the
    // shared builder requires of a body.
    rt::raise(PyExc_NotImplementedError, "Not yet implemented");
    co_return nb::none();
}

// ------------------------------------------------------------------ adaptive strategy

LUMORA_ARGS(AdaptiveInitArgs, self, spsa_estimator, variance_threshold, depth_threshold);

// The wrapped strategy is stored by reference, so later changes to its sample count are visible to
// everyone who holds it. Its methods are not checked here; a missing estimate_gradient shows up at
// the first estimate.
nb::object adaptive_init(Args &a) {
    using P = AdaptiveInitArgs;
    nb::handle self = a.self();
    rt::setattr(self, N.spsa, a[P::spsa_estimator]);
    rt::setattr(self, N.variance_threshold, nb::float_(a.to_double(P::variance_threshold)));
    nb::setattr(self, "depth_threshold", a[P::depth_threshold]);
    rt::setattr(self, N.variance_history, nb::list());
    logger.info("Initialized adaptive gradient estimator: variance_threshold=" +
                rt::repr_float(a.to_double(P::variance_threshold)) +
                ", depth_threshold=" + rt::str(a[P::depth_threshold]));
    return nb::none();
}

std::vector<double> history_values(nb::handle history) {
    std::vector<double> out;
    for (const nb::object &v : rt::seq_items(history)) out.push_back(rt::as_float(v, "variance"));
    return out;
}

// Moves the wrapped strategy's sample count one step towards `target`,
// bounded to [1, 5], and logs the change it reads back.
void adjust_samples(nb::handle wrapped, bool raise_count, double window_mean) {
    nb::object old_obj = rt::getattr(wrapped, N.samples_per_gradient);
    long long old = rt::as_int(old_obj, "samples_per_gradient");
    // One step per call: 3 becomes 4 when raising and 2 when lowering. A count already at 5 or 1
    // stays there when pushed further the same way.
    long long target = raise_count ? std::min(old + 1, kMaxSamples) : std::max(old - 1, kMinSamples);
    rt::setattr(wrapped, N.samples_per_gradient, nb::int_(target));
    // The value is read back rather than assumed, since the wrapped object may store something
    // else than it was given. An unchanged count, as at a bound, is not logged.
    nb::object now = rt::getattr(wrapped, N.samples_per_gradient);
    if (rt::equal(now, old_obj)) return;
    if (logger.enabled(rt::Logger::INFO))
        logger.info(std::string(raise_count ? "Increased" : "Reduced") + " SPSA samples: " + rt::str(old_obj) +
                    " \u2192 " + rt::str(now) + " (variance=" + rt::fixed(window_mean, 4) + ")");
}

// Delegates the estimate, then records and tunes. The returned object is the wrapped strategy's
// own record, so its strategy_name stays that of the wrapped strategy.
Coro adaptive_estimate(Args a) {
    using P = EstimateArgs;
    nb::object self = nb::borrow(a.self());
    nb::object wrapped = rt::getattr(self, N.spsa);
    nb::object pending;
    {
        nb::object method = rt::getattr(wrapped, N.estimate_gradient);
        nb::object args = nb::make_tuple(a[P::circuit], a[P::params], a[P::loss_fn]);
        // PyObject_Call accepts a null keyword dictionary, so a call without extra keywords needs
        // no empty one.
        PyObject *kw = a.kwargs.is_valid() ? a.kwargs.ptr() : nullptr;
        pending = rt::steal_or_throw(PyObject_Call(method.ptr(), args.ptr(), kw));
    }
    // Tuning happens after this await, so a new sample count cannot affect the estimate being
    // returned.
    nb::object result = co_await pending;

    nb::object variance = rt::getattr(result, N.variance);
    nb::object history = rt::getattr(self, N.variance_history);
    // The conversion comes before the append, so a variance that is not a number raises without
    // leaving a bad entry in the history.
    nb::object entry = nb::float_(rt::as_float(variance, "variance"));
    // The new entry goes at the end and the oldest is deleted from the front, which keeps the list
    // in time order for the window below. The 101st entry pushes out the first.
    history.attr("append")(entry);
    while (rt::length(history) > (Py_ssize_t) kHistory) rt::check(PySequence_DelItem(history.ptr(), 0) == 0);

    std::vector<double> values = history_values(history);
    if (values.size() >= kWindow) {
        // Points at the newest ten values: with 25 recorded, the window begins at index 15.
        const double *tail = values.data() + values.size() - kWindow;
        const double mean = lumora::numeric::np_mean(tail, kWindow);
        const double threshold = rt::as_float(rt::getattr(self, N.variance_threshold), "variance_threshold");
        // With a threshold of 0.1, a mean of 0.12 adds a sample, 0.04 removes one and 0.07 changes
        // nothing. The gap between half the threshold and the threshold keeps the count from
        // flipping back and forth. The window is not cleared after a change, so the next estimate
        // may move the count again.
        if (mean > threshold) adjust_samples(wrapped, true, mean);
        else if (mean < threshold / 2.0) adjust_samples(wrapped, false, mean);
    }

    nb::object meta = rt::getattr(result, N.metadata);
    // A missing or empty metadata is replaced by a new dictionary, which has to be attached to the
    // result or the entries below would be lost. A filled one is extended in place.
    if (meta.is_none() || !rt::truthy(meta)) {
        meta = nb::dict();
        rt::setattr(result, N.metadata, meta);
    }
    meta["adaptive_strategy"] = nb::bool_(true);
    meta["variance_history_size"] = nb::int_((long long) rt::length(history));
    co_return result;
}

// Covers the whole kept history, not just the ten values that drive the tuning.
nb::object adaptive_statistics(Args &a) {
    nb::handle self = a.self();
    std::vector<double> values = history_values(rt::getattr(self, N.variance_history));
    nb::dict d;
    // Returning here keeps the moments from being computed over zero values.
    if (values.empty()) return d;
    auto mom = lumora::numeric::moments(values.data(), values.size());
    d["variance_history_size"] = nb::int_((long long) values.size());
    d["mean_variance"] = nb::float_(mom.mean);
    d["std_variance"] = nb::float_(mom.std);
    // This is the count the next estimate will use, which may differ from the counts behind the
    // recorded variances.
    d["current_spsa_samples"] = rt::getattr(rt::getattr(self, N.spsa), N.samples_per_gradient);
    return d;
}

// ------------------------------------------------------------------ class assembly

nb::object read_only_property(const char *qualname, const char *value) {
    rt::FunctionSpec s;
    s.name = "name";
    s.qualname = qualname;
    s.module = kModule;
    s.doc = std::string("The strategy's name, \"") + value + "\".";
    s.args = {Arg("self")};
    std::string v(value);
    return rt::import("builtins").attr("property")(rt::make_function(std::move(s), [v](Args &) -> nb::object {
        return rt::text(v);
    }));
}

// estimate_gradient(self, circuit, params, loss_fn, **kwargs)
nb::object estimate_function(const std::string &cls, rt::CoroBody body) {
    rt::FunctionSpec s;
    s.name = "estimate_gradient";
    s.qualname = cls + ".estimate_gradient";
    s.module = kModule;
    s.doc = "Estimate the gradient of loss_fn at params; returns a GradientEstimate.";
    // Bodies pick their arguments through EstimateArgs, so this list must keep that order.
    s.args = rt::sig<EstimateArgs>({Arg("self"), Arg("circuit"), Arg("params"), Arg("loss_fn")});
    s.var_kwargs = true;
    return rt::make_coroutine_function(std::move(s), std::move(body));
}

[[noreturn]] void refuse(const char *message) { rt::raise(PyExc_NotImplementedError, message); }

// Both abstract members are overridden, so construction gets as far as __init__ and raises the
// given message instead of Python's error about abstract classes.
void build_placeholder(nb::module_ m, nb::handle base, const char *cls, const char *name, const char *message) {
    rt::ClassBuilder cb(m, cls, {base}, "Placeholder: constructing it raises NotImplementedError.");
    std::string q(cls);
    // Only the pointer is captured, so the message must outlive the class; the callers pass string
    // literals.
    cb.method("__init__", {}, [message](Args &) -> nb::object { refuse(message); });
    cb.attr("estimate_gradient", estimate_function(q, not_implemented));
    cb.attr("name", read_only_property((q + ".name").c_str(), name));
    cb.build();
}

} // namespace

// Order matters here: names are interned before classes use them, the record class is stored
// before an estimate can need it, and the base is built before the classes that derive from it.
LUMORA_MODULE(slopeplan, m) {
    m.attr("__doc__") = "Gradient strategies of the asynchronous runtime: SPSA, placeholders and a wrapper.";
    N.intern_all();
    nb::object asyncio = rt::import("asyncio");
    S.iscoroutinefunction.set(asyncio.attr("iscoroutinefunction"));
    S.gather.set(asyncio.attr("gather"));
    m.attr("BaseSPSAEstimator") = rt::import("lumora.ml.dualprobe").attr("SPSAGradientEstimator");
    m.attr("QuantumCircuit") = rt::import("lumora.backends.quantum_backend_interface").attr("QuantumCircuit");
    nb::object abc = rt::import("abc");
    nb::object abstract = abc.attr("abstractmethod");

    {
        rt::ClassBuilder cb(m, "GradientEstimate", {}, "Result of a gradient strategy.");
        // The field with a default comes last, because a dataclass does not allow a field without
        // a default after one that has it.
        cb.field("gradient", "np.ndarray")
            .field("variance", "float")
            .field("n_circuit_executions", "int")
            .field("computation_time_ms", "float")
            .field("strategy_name", "str")
            .field("metadata", "Optional[Dict[str, Any]]", nb::none());
        S.estimate_cls.set(cb.build_dataclass());
    }

    nb::object base;
    {
        rt::ClassBuilder cb(m, "GradientStrategy", {abc.attr("ABC")},
                            "Interface of the runtime's gradient strategies: an estimate_gradient\n"
                            "coroutine and a read-only name.");
        // With ABC as the base, marking this member and name as abstract stops Python from
        // instantiating a subclass that lacks either.
        cb.attr("estimate_gradient",
                abstract(estimate_function("GradientStrategy", [](Args) -> Coro { co_return nb::none(); })));
        rt::FunctionSpec s;
        s.name = "name";
        s.qualname = "GradientStrategy.name";
        s.module = kModule;
        s.doc = "The strategy's name, recorded as strategy_name in its estimates.";
        s.args = {Arg("self")};
        // The getter is marked abstract before it is wrapped, since a property takes its abstract
        // state from its getter.
        nb::object getter = abstract(rt::make_function(std::move(s), [](Args &) { return nb::none(); }));
        cb.attr("name", rt::import("builtins").attr("property")(getter));
        base = cb.build();
    }
    {
        rt::ClassBuilder cb(m, "SPSAGradientEstimator", {base},
                            "SPSA on the caller's loss function: two evaluations per sample whatever\n"
                            "the number of parameters, perturbations from numpy's global generator.\n\n"
                            "Args:\n"
                            "    epsilon: perturbation size; with adaptive_epsilon it shrinks as\n"
                            "        epsilon / (1 + iteration / 100)\n"
                            "    samples_per_gradient: perturbations averaged per estimate (at least 1)\n"
                            "    adaptive_epsilon: shrink epsilon over the iterations\n"
                            "    backend: accepted and unused");
        // The argument list given to a method leaves out self, whereas the function specifications
        // above name it explicitly.
        cb.method("__init__",
                  rt::sig<SpsaInitArgs>(
                      {Arg("epsilon", Kind::FloatStrict).def(0.1), Arg("samples_per_gradient", Kind::Int).def(1),
                       Arg("adaptive_epsilon", Kind::Bool).def(true), Arg("backend", Kind::Str).def("simulator")}),
                  spsa_init);
        cb.attr("estimate_gradient", estimate_function("SPSAGradientEstimator", spsa_estimate));
        cb.attr("name", read_only_property("SPSAGradientEstimator.name", "SPSA"));
        cb.build();
    }
    build_placeholder(m, base, "ParameterShiftGradientEstimator", "ParameterShift",
                      "Parameter-shift gradient estimator will be implemented in v4.2");
    build_placeholder(m, base, "NaturalGradientEstimator", "NaturalGradient",
                      "Natural gradient estimator is in research phase");
    {
        rt::ClassBuilder cb(m, "AdaptiveGradientEstimator", {base},
                            "Wraps a strategy and moves its samples_per_gradient between 1 and 5 from\n"
                            "the mean of its last ten variances.\n\n"
                            "Args:\n"
                            "    spsa_estimator: the wrapped strategy (with a samples_per_gradient attribute)\n"
                            "    variance_threshold: a mean above it adds a sample, a mean below half of it\n"
                            "        removes one\n"
                            "    depth_threshold: stored and unused");
        cb.method(
            "__init__",
            rt::sig<AdaptiveInitArgs>({Arg("spsa_estimator"), Arg("variance_threshold", Kind::FloatStrict).def(0.1),
                                       Arg("depth_threshold", Kind::Int).def(10)}),
            adaptive_init);
        cb.attr("estimate_gradient", estimate_function("AdaptiveGradientEstimator", adaptive_estimate));
        cb.attr("name", read_only_property("AdaptiveGradientEstimator.name", "Adaptive"));
        cb.method("get_statistics", {}, adaptive_statistics,
                  "Statistics of the recorded variances (the last 100).\n\n"
                  "Returns variance_history_size, mean_variance, std_variance and current_spsa_samples;\n"
                  "{} before any estimate.");
        cb.build();
    }
}
