// Simultaneous-perturbation gradient estimates: two executions per estimate,
// whatever the number of parameters, plus a wrapper that rescales the gains
// from the recent gradient spread and loss progress.
#include <lumora/qml/gradient.hpp>
#include <lumora/spsa/result.hpp>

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

// Names the logger and is the module name handed to export_modules at load time.
constexpr const char *kModule = "lumora.ml.dualprobe";
// Upper bound on the history entries one adaptation looks at. It applies to gradients and losses
// alike, so older estimates stop influencing the gains.
constexpr size_t kWindow = 10;

rt::Logger logger(kModule);

LUMORA_NAMES(backend, c_decay, a_decay, c_initial, a_initial, min_perturbation, iteration, total_circuits_executed,
             total_time_ms, _momentum_buffer, function_value, execute_circuit, get_gain_parameters, estimate_gradient,
             gradients, reset, get_statistics, spsa, adapt_every, gradient_history, loss_history, _adapt_gains);

// Python objects shared by the functions here and filled in while the module loads.
// build_estimator stores estimator_cls, which the adaptive class's __init__ calls to make its
// wrapped estimator.
struct State {
    rt::Immortal grad_result, estimator_cls, gather;
    // Keyword names for the execute_circuit calls: the last argument in the list is passed as
    // shots=, the circuit before it stays positional.
    PyObject *shots_kw = nullptr;
};
State S;

using qml::attr_float;
using qml::attr_int;

std::pair<double, double> gains(nb::handle self, long long iteration) {
    auto [c, a] = qml::spsa_gains(self, iteration, {N.c_initial, N.c_decay, N.a_initial, N.a_decay});
    double floor = attr_float(self, N.min_perturbation, "min_perturbation");
    // The floor applies to c alone. estimate divides by 2 * c_k, so a positive floor keeps a long
    // run from dividing by an ever smaller number; a_k may go on shrinking.
    if (floor > c) c = floor;
    return {c, a};
}

// The instance's own schedule, so a subclass's override applies.
std::pair<double, double> gains_of(nb::handle self, long long iteration) {
    nb::object it = nb::int_(iteration);
    return qml::gain_pair(rt::call_method(self, N.get_gain_parameters, {it.ptr()}));
}

// ------------------------------------------------------------------ SPSAGradientEstimator

LUMORA_ARGS(EstimateArgs, self, circuit_builder, loss_function, parameters, shots, frozen_indices);

// Args is taken by value because the coroutine frame outlives the call that creates it. The
// objects needed after the suspension are also held as owned references.
Coro estimate(Args a) {
    using P = EstimateArgs;
    // The clock starts before the circuits are built, so total_time_ms covers circuit building,
    // both executions and the two loss calls.
    double t0 = rt::unix_time();
    nb::object self = nb::borrow(a.self()), builder = nb::borrow(a[P::circuit_builder]),
               loss = nb::borrow(a[P::loss_function]);
    nb::object shots = nb::borrow(a[P::shots]);
    nb::object frozen = nb::borrow(a[P::frozen_indices]);
    std::vector<double> theta = qml::param_vector(a[P::parameters]);
    const size_t n = theta.size();

    // Read before the counter is raised at the end, so the first estimate uses the gains for
    // iteration 0.
    long long iteration = attr_int(self, N.iteration, "iteration");
    auto [c_k, a_k] = gains_of(self, iteration);

    // One random sign per parameter. All parameters move at once, which is why two executions are
    // enough for a vector of length n.
    std::vector<double> delta = qml::random_signs(n);
    if (!frozen.is_none()) {
        // A snapshot: the caller's set may change while its items are read.
        std::vector<nb::object> idx = rt::seq_items(rt::snapshot(frozen));
        // A zero sign leaves the parameter at its value in both circuits and makes its gradient
        // entry zero. A repeated index simply writes the zero again.
        for (const nb::object &i : idx) delta[qml::norm_index(rt::as_int(i, "frozen index"), n)] = 0.0;
    }
    std::vector<double> plus(theta), minus(theta);
    for (size_t i = 0; i < n; ++i) {
        // The two points lie symmetrically around theta. With theta 0.5, c_k 0.1 and sign -1, plus
        // is 0.4 and minus is 0.6.
        plus[i] = theta[i] + c_k * delta[i];
        minus[i] = theta[i] - c_k * delta[i];
    }
    nb::object circuit_plus = rt::call1(builder, qml::np_vector(std::move(plus)));
    nb::object circuit_minus = rt::call1(builder, qml::np_vector(std::move(minus)));
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("SPSA iteration " + std::to_string(iteration) +
                     ": Executing 2 circuits with c_k=" + rt::fixed(c_k, 6));

    // Both execute_circuit calls are made before either result is awaited, so gather can run them
    // side by side. The backend attribute is looked up again for the second call.
    nb::object backend_a = rt::getattr(self, N.backend);
    nb::object run_plus = rt::call_method(backend_a, N.execute_circuit, {circuit_plus.ptr(), shots.ptr()}, S.shots_kw);
    nb::object backend_b = rt::getattr(self, N.backend);
    nb::object run_minus =
        rt::call_method(backend_b, N.execute_circuit, {circuit_minus.ptr(), shots.ptr()}, S.shots_kw);
    // gather propagates the first failure at once and leaves the other run going.
    nb::object both = S.gather.get()(run_plus, run_minus);
    nb::object results = co_await both;
    // gather returns results in argument order, whichever run finishes first, so index 0 belongs
    // to the plus circuit. Swapping them would flip the sign of the gradient.
    std::vector<nb::object> pair = rt::seq_items(results);
    nb::object loss_plus = rt::call1(loss, pair.at(0));
    nb::object loss_minus = rt::call1(loss, pair.at(1));
    double lp = rt::to_double(loss_plus), lm = rt::to_double(loss_minus);

    // Central difference along the random direction; c_k must not be zero. Losses 0.8 and 0.6 with
    // c_k 0.1 give 0.2 / 0.2 = 1.0.
    double scale = (lp - lm) / (2.0 * c_k);
    std::vector<double> grad(n);
    double delta_sq = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // The estimate formally divides by the sign, but for +1 and -1 dividing and multiplying
        // agree. Multiplying also gives a clean zero for frozen entries, where a division would be
        // 0 by 0. A scale of 1.0 and sign -1 give -1.0.
        grad[i] = scale * delta[i];
        // Sums to the number of parameters that moved. Four parameters with one frozen give 3, so
        // perturbation_norm is about 1.732.
        delta_sq += delta[i] * delta[i];
    }
    // The mean of the two perturbed losses stands in for the loss at theta, which is not executed
    // because that would take a third circuit.
    double value = (lp + lm) / 2.0;

    // The counters are read again after the await, and nothing suspends between this read and the
    // writes below. Overlapping estimates on one instance therefore do not lose each other's
    // counts. A failed run or loss call leaves the counters as they were.
    long long it_now = attr_int(self, N.iteration, "iteration") + 1;
    long long circ_now = attr_int(self, N.total_circuits_executed, "total_circuits_executed") + 2;
    rt::setattr(self, N.iteration, nb::int_(it_now));
    rt::setattr(self, N.total_circuits_executed, nb::int_(circ_now));
    double ms = (rt::unix_time() - t0) * 1000.0;
    rt::setattr(self, N.total_time_ms, nb::float_(attr_float(self, N.total_time_ms, "total_time_ms") + ms));

    if (logger.enabled(rt::Logger::INFO))
        logger.info("SPSA gradient computed: loss=" + rt::fixed(value, 4) + ", ||\u2207||=" +
                    rt::fixed(qml::l2_norm(grad), 4) + ", time=" + rt::fixed(ms, 2) + "ms, circuits=2");

    // The iteration reported here is the count after this estimate, while c_k and a_k belong to
    // the count before it: the first estimate reports 1 with the gains of iteration 0.
    nb::dict meta;
    meta["iteration"] = nb::int_(it_now);
    meta["c_k"] = nb::float_(c_k);
    meta["a_k"] = nb::float_(a_k);
    meta["loss_plus"] = loss_plus;
    meta["loss_minus"] = loss_minus;
    meta["perturbation_norm"] = nb::float_(std::sqrt(delta_sq));
    meta["total_circuits"] = nb::int_(circ_now);
    co_return qml::gradient_result(S.grad_result.get(), qml::np_vector(std::move(grad)), nb::float_(value), nb::int_(2),
                                   ms, nullptr, meta);
}

LUMORA_ARGS(MomentumArgs, self, circuit_builder, loss_function, parameters, momentum, shots);

// Runs a plain estimate, then replaces the result's gradients with the moving average. The loss
// value and metadata in the result remain those of the plain estimate.
Coro estimate_momentum(Args a) {
    using P = MomentumArgs;
    nb::object self = nb::borrow(a.self());
    nb::object momentum = nb::float_(a.to_double(P::momentum));
    // Goes through the instance, so an overridden estimate_gradient is used. frozen_indices is not
    // passed and keeps its default there.
    nb::object pending = rt::call_method(
        self, N.estimate_gradient,
        {a[P::circuit_builder].ptr(), a[P::loss_function].ptr(), a[P::parameters].ptr(), a[P::shots].ptr()});
    nb::object result = co_await pending;
    nb::object grads = rt::getattr(result, N.gradients);
    // The attribute is missing until the first momentum estimate and again after reset. Without it
    // the raw gradient is returned and becomes the starting average, so the average is not pulled
    // towards zero at the start.
    nb::object buffer = rt::optional_attr(self, "_momentum_buffer");
    if (buffer.is_valid()) {
        nb::object keep = nb::float_(1.0 - a.to_double(P::momentum));
        // With momentum 0.9, an old average of 1.0 and a new gradient of 2.0 give 0.9 + 0.2 = 1.1.
        grads = rt::add(rt::mul(momentum, buffer), rt::mul(keep, grads));
        rt::setattr(result, N.gradients, grads);
    }
    rt::setattr(self, N._momentum_buffer, grads);
    co_return result;
}

// Collects the counters and derives the average time per estimate. Three estimates taking 120.0 ms
// together give 40.0; before the first estimate the average is the integer 0, which avoids a
// division by zero.
nb::object statistics(nb::handle self) {
    long long it = attr_int(self, N.iteration, "iteration");
    nb::object total_time = rt::getattr(self, N.total_time_ms);
    nb::dict d;
    d["iteration"] = rt::getattr(self, N.iteration);
    d["total_circuits_executed"] = rt::getattr(self, N.total_circuits_executed);
    d["total_time_ms"] = total_time;
    d["avg_time_per_gradient_ms"] =
        it > 0 ? nb::object(nb::float_(rt::as_float(total_time, "total_time_ms") / (double) it))
               : nb::object(nb::int_(0));
    // The counter already points at the coming estimate, because estimate raises it after using
    // it. Hence these are the gains the next call will use if nothing changes them.
    d["current_c_k"] = nb::float_(gains_of(self, it).first);
    d["current_a_k"] = nb::float_(gains_of(self, it).second);
    return d;
}

LUMORA_ARGS(EstimatorInitArgs, self, backend, c_decay, a_decay, c_initial, a_initial, min_perturbation);
LUMORA_ARGS(GainArgs, self, iteration);

// Registers the estimator class and keeps it in S. It must run before an adaptive wrapper is
// constructed.
void build_estimator(nb::module_ m) {
    using P = EstimatorInitArgs;
    rt::ClassBuilder cb(m, "SPSAGradientEstimator", {},
                        "Simultaneous Perturbation Stochastic Approximation (SPSA) gradient estimator.\n\n"
                        "Two circuit executions per gradient, whatever the number of parameters. The\n"
                        "perturbation is drawn from numpy's global generator, so np.random.seed replays it.\n\n"
                        "Args:\n"
                        "    backend: runs the two perturbed circuits\n"
                        "    c_decay, c_initial: perturbation size c_k = c_initial / (k + 1)**c_decay\n"
                        "    a_decay, a_initial: step gain a_k = a_initial / (k + 1)**a_decay, reported in the\n"
                        "        result's metadata (the estimator takes no step)\n"
                        "    min_perturbation: lower bound of c_k");
    cb.method("__init__",
              rt::sig<P>({Arg("backend"), Arg("c_decay", Kind::FloatStrict).def(0.101),
                          Arg("a_decay", Kind::FloatStrict).def(0.602), Arg("c_initial", Kind::FloatStrict).def(0.1),
                          Arg("a_initial", Kind::FloatStrict).def(0.01),
                          Arg("min_perturbation", Kind::FloatStrict).def(1e-4)}),
              [](Args &a) -> nb::object {
                  nb::handle s = a.self();
                  rt::setattr(s, N.backend, a[P::backend]);
                  rt::setattr(s, N.c_decay, a[P::c_decay]);
                  rt::setattr(s, N.a_decay, a[P::a_decay]);
                  rt::setattr(s, N.c_initial, a[P::c_initial]);
                  rt::setattr(s, N.a_initial, a[P::a_initial]);
                  rt::setattr(s, N.min_perturbation, a[P::min_perturbation]);
                  // No _momentum_buffer is set here: its absence is how estimate_momentum
                  // recognises that there is no average yet.
                  rt::setattr(s, N.iteration, nb::int_(0));
                  rt::setattr(s, N.total_circuits_executed, nb::int_(0));
                  rt::setattr(s, N.total_time_ms, nb::float_(0.0));
                  return nb::none();
              })
        .method(
            "get_gain_parameters", rt::sig<GainArgs>({Arg("iteration", Kind::Int)}),
            [](Args &a) -> nb::object {
                auto [c, g] = gains(a.self(), a.to_int(GainArgs::iteration));
                return nb::make_tuple(nb::float_(c), nb::float_(g));
            },
            "Gains (c_k, a_k) of the estimate made at this iteration count.")
        .coroutine("estimate_gradient",
                   rt::sig<EstimateArgs>({Arg("circuit_builder"), Arg("loss_function"), Arg("parameters"),
                                          Arg("shots", Kind::Int).def(1000), Arg("frozen_indices", Kind::Set).none()}),
                   estimate, "Estimate the gradient from two perturbed executions.")
        .coroutine(
            "estimate_gradient_with_momentum",
            rt::sig<MomentumArgs>({Arg("circuit_builder"), Arg("loss_function"), Arg("parameters"),
                                   Arg("momentum", Kind::FloatStrict).def(0.9), Arg("shots", Kind::Int).def(1000)}),
            estimate_momentum, "SPSA estimate smoothed by an exponential moving average.")
        .method(
            "reset", {},
            [](Args &a) -> nb::object {
                nb::handle s = a.self();
                rt::setattr(s, N.iteration, nb::int_(0));
                rt::setattr(s, N.total_circuits_executed, nb::int_(0));
                rt::setattr(s, N.total_time_ms, nb::float_(0.0));
                // Deleting an attribute that does not exist raises AttributeError, so the buffer
                // is removed only when a momentum estimate has created it.
                if (rt::optional_attr(s, "_momentum_buffer").is_valid())
                    rt::check(PyObject_DelAttr(s.ptr(), N._momentum_buffer.ptr()) == 0);
                return nb::none();
            },
            "Reset the counters and the momentum buffer (the gains are kept).")
        .method(
            "get_statistics", {}, [](Args &a) -> nb::object { return statistics(a.self()); },
            "Counters and the gains of the next estimate.");
    S.estimator_cls.set(cb.build());
}

// ------------------------------------------------------------------ SPSAOptimizerWithAdaptiveGains

nb::object last_window(nb::handle list_obj) {
    nb::object snap = rt::snapshot(list_obj);
    Py_ssize_t len = PyList_GET_SIZE(snap.ptr());
    // 25 entries start the slice at 15 and keep the newest ten; 4 entries start it at 0 and keep
    // all four.
    Py_ssize_t from = len > (Py_ssize_t) kWindow ? len - (Py_ssize_t) kWindow : 0;
    return nb::steal(rt::check(PyList_GetSlice(snap.ptr(), from, len)));
}

// Adjusts the wrapped estimator's initial gains, not the gains of one iteration, so each change
// shifts the whole remaining schedule and repeated changes multiply. The two gains are decided
// separately: c_initial by the spread of gradient lengths, a_initial by loss progress.
nb::object adapt_gains(Args &a) {
    nb::handle self = a.self();
    nb::object grads_hist = rt::getattr(self, N.gradient_history);
    // A spread needs at least two gradients; with fewer, the loss-based rule is skipped as well.
    if (rt::length(grads_hist) < 2) return nb::none();
    std::vector<nb::object> grads = rt::seq_items(last_window(grads_hist));
    nb::handle linalg_norm = rt::numpy().attr("linalg").attr("norm");
    std::vector<double> norms;
    // Each gradient is reduced to its length, so gradients that differ in direction but not in
    // size count as having no spread.
    for (const nb::object &g : grads) norms.push_back(rt::to_double(linalg_norm(g)));
    double mean = 0.0, var = 0.0;
    for (double x : norms) mean += x;
    mean /= (double) norms.size();
    for (double x : norms) var += (x - mean) * (x - mean);
    // Population variance, divided by the number of norms. Norms 1 and 4 have mean 2.5 and
    // variance 2.25, which exceeds 1.0 and raises a c_initial of 0.1 to 0.11.
    var /= (double) norms.size();

    std::vector<nb::object> losses = rt::seq_items(last_window(rt::getattr(self, N.loss_history)));
    bool have_losses = !losses.empty();
    double improvement = 0.0;
    if (have_losses) {
        // Compares the oldest and newest loss in the window and ignores those between. From 2.0 to
        // 1.5 is an improvement of 0.25; from 1.0 to 0.995 it is 0.005, which counts as slow
        // below.
        double first = rt::to_double(losses.front()), last = rt::to_double(losses.back());
        // A zero oldest loss would divide by zero on every later adaptation.
        improvement = std::fabs(first) < 1e-12 ? 0.0 : (first - last) / first;
    }

    nb::object spsa = rt::getattr(self, N.spsa);
    // Variances from 0.1 to 1.0, both included, leave c_initial alone. The limits are absolute and
    // do not scale with the size of the gradients.
    if (var > 1.0) {
        rt::setattr(spsa, N.c_initial, nb::float_(attr_float(spsa, N.c_initial, "c_initial") * 1.1));
        logger.info("SPSA: Increased c_initial due to high gradient variance");
    } else if (var < 0.1) {
        rt::setattr(spsa, N.c_initial, nb::float_(attr_float(spsa, N.c_initial, "c_initial") * 0.9));
        logger.info("SPSA: Decreased c_initial due to low gradient variance");
    }
    // The absolute value makes a slight rise in loss count as slow too, while a clear rise does
    // not raise a_initial. An oldest loss near zero gives improvement 0 and so lands here.
    if (have_losses && std::fabs(improvement) < 0.01) {
        rt::setattr(spsa, N.a_initial, nb::float_(attr_float(spsa, N.a_initial, "a_initial") * 1.1));
        logger.info("SPSA: Increased a_initial due to slow convergence");
    }
    return nb::none();
}

LUMORA_ARGS(AdaptiveEstimateArgs, self, circuit_builder, loss_function, parameters);

// Adapts the gains when due, delegates the estimate to the wrapped estimator and records its
// gradient and loss for later adaptations.
Coro adaptive_estimate(Args a) {
    using P = AdaptiveEstimateArgs;
    nb::object self = nb::borrow(a.self());
    nb::object spsa = rt::getattr(self, N.spsa);
    long long it = attr_int(spsa, N.iteration, "iteration");
    long long every = attr_int(self, N.adapt_every, "adapt_every");
    // __init__ refuses zero as well, but the attribute can be changed afterwards, and the modulo
    // below would then divide by zero.
    if (every == 0) rt::raise(PyExc_ZeroDivisionError, "adapt_every must not be 0");
    // The count comes from the wrapped estimator. With adapt_every 10 the first adaptation runs
    // before the eleventh estimate, whose gains already reflect it.
    if (it > 0 && it % every == 0) rt::call_method(self, N._adapt_gains);
    nb::object method = rt::getattr(spsa, N.estimate_gradient);
    nb::object pos = nb::make_tuple(a[P::circuit_builder], a[P::loss_function], a[P::parameters]);
    // Keyword arguments beyond the three named ones, such as shots or frozen_indices, are passed
    // on to the wrapped estimator.
    nb::object pending =
        rt::steal_or_throw(PyObject_Call(method.ptr(), pos.ptr(), a.kwargs.is_valid() ? a.kwargs.ptr() : nullptr));
    nb::object result = co_await pending;
    nb::object grads = rt::getattr(result, N.gradients);
    nb::object value = rt::getattr(result, N.function_value);
    // Recorded after the await, so a failed estimate adds to neither history.
    rt::check(PyList_Append(rt::getattr(self, N.gradient_history).ptr(), grads.ptr()) == 0);
    rt::check(PyList_Append(rt::getattr(self, N.loss_history).ptr(), value.ptr()) == 0);
    co_return result;
}

LUMORA_ARGS(AdaptiveInitArgs, self, backend, adapt_every);

void build_adaptive(nb::module_ m) {
    using P = AdaptiveInitArgs;
    rt::ClassBuilder cb(m, "SPSAOptimizerWithAdaptiveGains", {},
                        "SPSA with gains rescaled from the recent gradient spread and loss progress.\n\n"
                        "Returns the wrapped estimator's results unchanged; it takes no step itself.\n\n"
                        "Args:\n"
                        "    backend: passed to the wrapped SPSAGradientEstimator\n"
                        "    adapt_every: estimates between two gain adaptations (not 0)");
    cb.method("__init__", rt::sig<P>({Arg("backend"), Arg("adapt_every", Kind::Int).def(10)}),
              [](Args &a) -> nb::object {
                  if (a.to_int(P::adapt_every) == 0) rt::raise_value_error("adapt_every must not be 0");
                  nb::handle s = a.self();
                  rt::setattr(s, N.backend, a[P::backend]);
                  rt::setattr(s, N.adapt_every, a[P::adapt_every]);
                  // The wrapped estimator receives just the backend, so its decay and gain
                  // settings start at their defaults.
                  rt::setattr(s, N.spsa, rt::call1(S.estimator_cls.get(), a[P::backend]));
                  rt::setattr(s, N.gradient_history, nb::list());
                  rt::setattr(s, N.loss_history, nb::list());
                  return nb::none();
              })
        .coroutine_va("estimate_gradient",
                      rt::sig<AdaptiveEstimateArgs>({Arg("circuit_builder"), Arg("loss_function"), Arg("parameters")}),
                      false, true, adaptive_estimate, "SPSA estimate, adapting the gains every adapt_every estimates.")
        .method("_adapt_gains", {}, adapt_gains, "Rescale c_initial and a_initial from the recent history.")
        .method(
            "reset", {},
            [](Args &a) -> nb::object {
                nb::handle s = a.self();
                // The wrapped reset leaves c_initial and a_initial alone, so gains changed by
                // earlier adaptations stay in force.
                rt::call_method(rt::getattr(s, N.spsa), N.reset);
                // Clearing in place keeps the same list objects, so a reference held elsewhere
                // sees the emptied history.
                rt::getattr(s, N.gradient_history).attr("clear")();
                rt::getattr(s, N.loss_history).attr("clear")();
                return nb::none();
            },
            "Reset the wrapped estimator and empty both histories.")
        .method(
            "get_statistics", {},
            [](Args &a) -> nb::object {
                nb::handle s = a.self();
                nb::object d = rt::call_method(rt::getattr(s, N.spsa), N.get_statistics);
                d["gradient_history_length"] = nb::int_((long long) rt::length(rt::getattr(s, N.gradient_history)));
                d["loss_history_length"] = nb::int_((long long) rt::length(rt::getattr(s, N.loss_history)));
                return d;
            },
            "The wrapped estimator's statistics and the history lengths.");
    cb.build();
}

} // namespace

LUMORA_MODULE(dualprobe, m) {
    m.attr("__doc__") = "Simultaneous-perturbation (SPSA) gradient estimates and an adaptive wrapper.";
    // The interned names are used for attribute access throughout, so they are prepared before the
    // classes are built.
    N.intern_all();
    qml::export_interface(m, {"ExecutionResult", "QuantumBackend", "QuantumCircuit"});
    qml::export_modules(m, kModule);
    qml::export_dataclass(m);
    S.gather.set(rt::import("asyncio").attr("gather"));
    S.shots_kw = rt::kwnames({"shots"});
    S.grad_result.set(lumora::spsa::build_result_class(m, "spsa"));
    // The estimator comes first because the adaptive class constructs it through S.estimator_cls.
    build_estimator(m);
    build_adaptive(m);
}
