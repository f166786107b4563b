// Simultaneous-perturbation gradient estimates: two executions per estimate,
// whatever the number of parameters, plus a wrapper that rescales the gains
// from the recent gradient spread and loss progress.
#include <lumora/qml/common.hpp>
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

constexpr const char *kModule = "lumora.ml.dualprobe";
constexpr size_t kWindow = 10;

rt::Logger logger(kModule);

struct State {
    rt::Immortal grad_result, estimator_cls, gather;
    rt::Immortal backend, c_decay, a_decay, c_initial, a_initial, min_perturbation, iteration, total_circuits,
        total_time, momentum_buffer, function_value, execute_circuit, get_gain_parameters, estimate_gradient, gradients, reset,
        get_statistics, spsa, adapt_every, gradient_history, loss_history, adapt_gains;
    PyObject *shots_kw = nullptr;
};
State St;

double attr_float(nb::handle self, const rt::Immortal &name, const char *what) {
    return rt::as_float(rt::getattr(self, name), what);
}
long long attr_int(nb::handle self, const rt::Immortal &name, const char *what) {
    return rt::as_int(rt::getattr(self, name), what);
}

std::pair<double, double> gains(nb::handle self, long long iteration) {
    long long k = iteration + 1;
    if (k == 0) rt::raise(PyExc_ZeroDivisionError, "float division by zero");
    if (k < 0) rt::raise_value_error("iteration must not be below -1, got " + std::to_string(iteration));
    double c = attr_float(self, St.c_initial, "c_initial") / std::pow((double) k, attr_float(self, St.c_decay, "c_decay"));
    double a = attr_float(self, St.a_initial, "a_initial") / std::pow((double) k, attr_float(self, St.a_decay, "a_decay"));
    double floor = attr_float(self, St.min_perturbation, "min_perturbation");
    if (floor > c) c = floor;
    return {c, a};
}

// The instance's own schedule, so a subclass's override applies.
std::pair<double, double> gains_of(nb::handle self, long long iteration) {
    nb::object it = nb::int_(iteration);
    nb::object pair = rt::call_method(self, St.get_gain_parameters, {it.ptr()});
    std::vector<nb::object> items = rt::seq_items(pair);
    if (items.size() != 2) rt::raise_value_error("get_gain_parameters must return two values");
    return {rt::to_double(items[0]), rt::to_double(items[1])};
}

double norm(const std::vector<double> &v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

nb::object make_result(std::vector<double> grad, double value, double ms, nb::object metadata) {
    nb::dict kw;
    kw["gradients"] = qml::np_vector(std::move(grad));
    kw["function_value"] = nb::float_(value);
    kw["n_circuit_executions"] = nb::int_(2);
    kw["computation_time_ms"] = nb::float_(ms);
    kw["metadata"] = metadata;
    return rt::call_kw(St.grad_result.get(), kw);
}

// ------------------------------------------------------------------ SPSAGradientEstimator

Coro estimate(Args a) {
    double t0 = rt::unix_time();
    nb::object self = nb::borrow(a.self()), builder = nb::borrow(a[1]), loss = nb::borrow(a[2]);
    nb::object shots = nb::borrow(a[4]);
    nb::object frozen = nb::borrow(a[5]);
    std::vector<double> theta = qml::param_vector(a[3]);
    const size_t n = theta.size();

    long long iteration = attr_int(self, St.iteration, "iteration");
    auto [c_k, a_k] = gains_of(self, iteration);

    nb::list choices;
    choices.append(nb::int_(-1));
    choices.append(nb::int_(1));
    nb::object drawn = rt::numpy_random().attr("choice")(choices, nb::arg("size") = nb::int_((long long) n));
    std::vector<double> delta = rt::from_array<double>(rt::numpy().attr("asarray")(drawn, nb::arg("dtype") = "float64"),
                                                       "float64");
    if (delta.size() != n) rt::raise_runtime_error("perturbation has the wrong length");
    if (!frozen.is_none()) {
        // A snapshot: the caller's set may change while its items are read.
        std::vector<nb::object> idx = rt::seq_items(nb::steal(rt::check(PySequence_List(frozen.ptr()))));
        for (const nb::object &i : idx) delta[qml::norm_index(rt::as_int(i, "frozen index"), n)] = 0.0;
    }
    std::vector<double> plus(theta), minus(theta);
    for (size_t i = 0; i < n; ++i) {
        plus[i] = theta[i] + c_k * delta[i];
        minus[i] = theta[i] - c_k * delta[i];
    }
    nb::object circuit_plus = rt::call1(builder, qml::np_vector(std::move(plus)));
    nb::object circuit_minus = rt::call1(builder, qml::np_vector(std::move(minus)));
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("SPSA iteration " + std::to_string(iteration) + ": Executing 2 circuits with c_k=" +
                     rt::fixed(c_k, 6));

    nb::object backend_a = rt::getattr(self, St.backend);
    nb::object run_plus = rt::call_method(backend_a, St.execute_circuit, {circuit_plus.ptr(), shots.ptr()}, St.shots_kw);
    nb::object backend_b = rt::getattr(self, St.backend);
    nb::object run_minus =
        rt::call_method(backend_b, St.execute_circuit, {circuit_minus.ptr(), shots.ptr()}, St.shots_kw);
    // gather propagates the first failure at once and leaves the other run going.
    nb::object both = St.gather.get()(run_plus, run_minus);
    nb::object results = co_await both;
    std::vector<nb::object> pair = rt::seq_items(results);
    nb::object loss_plus = rt::call1(loss, pair.at(0));
    nb::object loss_minus = rt::call1(loss, pair.at(1));
    double lp = rt::to_double(loss_plus), lm = rt::to_double(loss_minus);

    double scale = (lp - lm) / (2.0 * c_k);
    std::vector<double> grad(n);
    double delta_sq = 0.0;
    for (size_t i = 0; i < n; ++i) {
        grad[i] = scale * delta[i];
        delta_sq += delta[i] * delta[i];
    }
    double value = (lp + lm) / 2.0;

    long long it_now = attr_int(self, St.iteration, "iteration") + 1;
    long long circ_now = attr_int(self, St.total_circuits, "total_circuits_executed") + 2;
    rt::setattr(self, St.iteration, nb::int_(it_now));
    rt::setattr(self, St.total_circuits, nb::int_(circ_now));
    double ms = (rt::unix_time() - t0) * 1000.0;
    rt::setattr(self, St.total_time, nb::float_(attr_float(self, St.total_time, "total_time_ms") + ms));

    if (logger.enabled(rt::Logger::INFO))
        logger.info("SPSA gradient computed: loss=" + rt::fixed(value, 4) + ", ||\u2207||=" + rt::fixed(norm(grad), 4) +
                    ", time=" + rt::fixed(ms, 2) + "ms, circuits=2");

    nb::dict meta;
    meta["iteration"] = nb::int_(it_now);
    meta["c_k"] = nb::float_(c_k);
    meta["a_k"] = nb::float_(a_k);
    meta["loss_plus"] = loss_plus;
    meta["loss_minus"] = loss_minus;
    meta["perturbation_norm"] = nb::float_(std::sqrt(delta_sq));
    meta["total_circuits"] = nb::int_(circ_now);
    co_return make_result(std::move(grad), value, ms, meta);
}

Coro estimate_momentum(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object momentum = nb::float_(a.to_double(4));
    nb::object pending =
        rt::call_method(self, St.estimate_gradient, {a[1].ptr(), a[2].ptr(), a[3].ptr(), a[5].ptr()});
    nb::object result = co_await pending;
    nb::object grads = rt::getattr(result, St.gradients);
    nb::object buffer = rt::optional_attr(self, "_momentum_buffer");
    if (buffer.is_valid()) {
        nb::object keep = nb::float_(1.0 - a.to_double(4));
        nb::object old_part = rt::steal_or_throw(PyNumber_Multiply(momentum.ptr(), buffer.ptr()));
        nb::object new_part = rt::steal_or_throw(PyNumber_Multiply(keep.ptr(), grads.ptr()));
        grads = rt::steal_or_throw(PyNumber_Add(old_part.ptr(), new_part.ptr()));
        rt::setattr(result, St.gradients, grads);
    }
    rt::setattr(self, St.momentum_buffer, grads);
    co_return result;
}

nb::object statistics(nb::handle self) {
    long long it = attr_int(self, St.iteration, "iteration");
    nb::object total_time = rt::getattr(self, St.total_time);
    nb::dict d;
    d["iteration"] = rt::getattr(self, St.iteration);
    d["total_circuits_executed"] = rt::getattr(self, St.total_circuits);
    d["total_time_ms"] = total_time;
    d["avg_time_per_gradient_ms"] =
        it > 0 ? nb::object(nb::float_(rt::as_float(total_time, "total_time_ms") / (double) it)) : nb::object(nb::int_(0));
    d["current_c_k"] = nb::float_(gains_of(self, it).first);
    d["current_a_k"] = nb::float_(gains_of(self, it).second);
    return d;
}

void build_estimator(nb::module_ m) {
    rt::ClassBuilder cb(m, "SPSAGradientEstimator", {},
                        "Simultaneous Perturbation Stochastic Approximation (SPSA) gradient estimator.\n\n"
                        "Two circuit executions per gradient, whatever the number of parameters. The\n"
                        "perturbation is drawn from numpy's global generator, so np.random.seed replays it.");
    cb.method("__init__",
              {Arg("backend"), Arg("c_decay", Kind::FloatStrict).def(0.101), Arg("a_decay", Kind::FloatStrict).def(0.602),
               Arg("c_initial", Kind::FloatStrict).def(0.1), Arg("a_initial", Kind::FloatStrict).def(0.01),
               Arg("min_perturbation", Kind::FloatStrict).def(1e-4)},
              [](Args &a) -> nb::object {
                  nb::handle s = a.self();
                  rt::setattr(s, St.backend, a[1]);
                  rt::setattr(s, St.c_decay, a[2]);
                  rt::setattr(s, St.a_decay, a[3]);
                  rt::setattr(s, St.c_initial, a[4]);
                  rt::setattr(s, St.a_initial, a[5]);
                  rt::setattr(s, St.min_perturbation, a[6]);
                  rt::setattr(s, St.iteration, nb::int_(0));
                  rt::setattr(s, St.total_circuits, nb::int_(0));
                  rt::setattr(s, St.total_time, nb::float_(0.0));
                  return nb::none();
              })
        .method("get_gain_parameters", {Arg("iteration", Kind::Int)},
                [](Args &a) -> nb::object {
                    auto [c, g] = gains(a.self(), a.to_int(1));
                    return nb::make_tuple(nb::float_(c), nb::float_(g));
                },
                "Gains (c_k, a_k) of the estimate made at this iteration count.")
        .coroutine("estimate_gradient",
                   {Arg("circuit_builder"), Arg("loss_function"), Arg("parameters"), Arg("shots", Kind::Int).def(1000),
                    Arg("frozen_indices", Kind::Set).none()},
                   estimate, "Estimate the gradient from two perturbed executions.")
        .coroutine("estimate_gradient_with_momentum",
                   {Arg("circuit_builder"), Arg("loss_function"), Arg("parameters"),
                    Arg("momentum", Kind::FloatStrict).def(0.9), Arg("shots", Kind::Int).def(1000)},
                   estimate_momentum, "SPSA estimate smoothed by an exponential moving average.")
        .method("reset", {},
                [](Args &a) -> nb::object {
                    nb::handle s = a.self();
                    rt::setattr(s, St.iteration, nb::int_(0));
                    rt::setattr(s, St.total_circuits, nb::int_(0));
                    rt::setattr(s, St.total_time, nb::float_(0.0));
                    if (rt::optional_attr(s, "_momentum_buffer").is_valid())
                        rt::check(PyObject_DelAttr(s.ptr(), St.momentum_buffer.ptr()) == 0);
                    return nb::none();
                },
                "Reset the counters and the momentum buffer (the gains are kept).")
        .method("get_statistics", {}, [](Args &a) -> nb::object { return statistics(a.self()); },
                "Counters and the gains of the next estimate.");
    St.estimator_cls.set(cb.build());
}

// ------------------------------------------------------------------ SPSAOptimizerWithAdaptiveGains

nb::object last_window(nb::handle list_obj) {
    nb::object snap = nb::steal(rt::check(PySequence_List(list_obj.ptr())));
    Py_ssize_t len = PyList_GET_SIZE(snap.ptr());
    Py_ssize_t from = len > (Py_ssize_t) kWindow ? len - (Py_ssize_t) kWindow : 0;
    return nb::steal(rt::check(PyList_GetSlice(snap.ptr(), from, len)));
}

nb::object adapt_gains(Args &a) {
    nb::handle self = a.self();
    nb::object grads_hist = rt::getattr(self, St.gradient_history);
    if (rt::length(grads_hist) < 2) return nb::none();
    std::vector<nb::object> grads = rt::seq_items(last_window(grads_hist));
    nb::handle linalg_norm = rt::numpy().attr("linalg").attr("norm");
    std::vector<double> norms;
    for (const nb::object &g : grads) norms.push_back(rt::to_double(linalg_norm(g)));
    double mean = 0.0, var = 0.0;
    for (double x : norms) mean += x;
    mean /= (double) norms.size();
    for (double x : norms) var += (x - mean) * (x - mean);
    var /= (double) norms.size();

    std::vector<nb::object> losses = rt::seq_items(last_window(rt::getattr(self, St.loss_history)));
    bool have_losses = !losses.empty();
    double improvement = 0.0;
    if (have_losses) {
        double first = rt::to_double(losses.front()), last = rt::to_double(losses.back());
        // A zero oldest loss would divide by zero on every later adaptation.
        improvement = std::fabs(first) < 1e-12 ? 0.0 : (first - last) / first;
    }

    nb::object spsa = rt::getattr(self, St.spsa);
    if (var > 1.0) {
        rt::setattr(spsa, St.c_initial, nb::float_(attr_float(spsa, St.c_initial, "c_initial") * 1.1));
        logger.info("SPSA: Increased c_initial due to high gradient variance");
    } else if (var < 0.1) {
        rt::setattr(spsa, St.c_initial, nb::float_(attr_float(spsa, St.c_initial, "c_initial") * 0.9));
        logger.info("SPSA: Decreased c_initial due to low gradient variance");
    }
    if (have_losses && std::fabs(improvement) < 0.01) {
        rt::setattr(spsa, St.a_initial, nb::float_(attr_float(spsa, St.a_initial, "a_initial") * 1.1));
        logger.info("SPSA: Increased a_initial due to slow convergence");
    }
    return nb::none();
}

Coro adaptive_estimate(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object spsa = rt::getattr(self, St.spsa);
    long long it = attr_int(spsa, St.iteration, "iteration");
    long long every = attr_int(self, St.adapt_every, "adapt_every");
    if (every == 0) rt::raise(PyExc_ZeroDivisionError, "adapt_every must not be 0");
    if (it > 0 && it % every == 0) rt::call_method(self, St.adapt_gains);
    nb::object method = rt::getattr(spsa, St.estimate_gradient);
    nb::object pos = nb::make_tuple(a[1], a[2], a[3]);
    nb::object pending = rt::steal_or_throw(
        PyObject_Call(method.ptr(), pos.ptr(), a.kwargs.is_valid() ? a.kwargs.ptr() : nullptr));
    nb::object result = co_await pending;
    nb::object grads = rt::getattr(result, St.gradients);
    nb::object value = rt::getattr(result, St.function_value);
    rt::check(PyList_Append(rt::getattr(self, St.gradient_history).ptr(), grads.ptr()) == 0);
    rt::check(PyList_Append(rt::getattr(self, St.loss_history).ptr(), value.ptr()) == 0);
    co_return result;
}

void build_adaptive(nb::module_ m) {
    rt::ClassBuilder cb(m, "SPSAOptimizerWithAdaptiveGains", {},
                        "SPSA with gains rescaled from the recent gradient spread and loss progress.\n\n"
                        "Returns the wrapped estimator's results unchanged; it takes no step itself.");
    cb.method("__init__", {Arg("backend"), Arg("adapt_every", Kind::Int).def(10)},
              [](Args &a) -> nb::object {
                  if (a.to_int(2) == 0) rt::raise_value_error("adapt_every must not be 0");
                  nb::handle s = a.self();
                  rt::setattr(s, St.backend, a[1]);
                  rt::setattr(s, St.adapt_every, a[2]);
                  rt::setattr(s, St.spsa, rt::call1(St.estimator_cls.get(), a[1]));
                  rt::setattr(s, St.gradient_history, nb::list());
                  rt::setattr(s, St.loss_history, nb::list());
                  return nb::none();
              })
        .coroutine_va("estimate_gradient", {Arg("circuit_builder"), Arg("loss_function"), Arg("parameters")}, false,
                      true, adaptive_estimate, "SPSA estimate, adapting the gains every adapt_every estimates.")
        .method("_adapt_gains", {}, adapt_gains, "Rescale c_initial and a_initial from the recent history.")
        .method("reset", {},
                [](Args &a) -> nb::object {
                    nb::handle s = a.self();
                    rt::call_method(rt::getattr(s, St.spsa), St.reset);
                    rt::getattr(s, St.gradient_history).attr("clear")();
                    rt::getattr(s, St.loss_history).attr("clear")();
                    return nb::none();
                },
                "Reset the wrapped estimator and empty both histories.")
        .method("get_statistics", {},
                [](Args &a) -> nb::object {
                    nb::handle s = a.self();
                    nb::object d = rt::call_method(rt::getattr(s, St.spsa), St.get_statistics);
                    d["gradient_history_length"] = nb::int_((long long) rt::length(rt::getattr(s, St.gradient_history)));
                    d["loss_history_length"] = nb::int_((long long) rt::length(rt::getattr(s, St.loss_history)));
                    return d;
                },
                "The wrapped estimator's statistics and the history lengths.");
    cb.build();
}

} // namespace

LUMORA_MODULE(dualprobe, m) {
    nb::object iface = rt::import("lumora.backends.quantum_backend_interface");
    for (const char *name : {"ExecutionResult", "QuantumBackend", "QuantumCircuit"}) m.attr(name) = iface.attr(name);
    nb::object asyncio = rt::import("asyncio");
    m.attr("asyncio") = asyncio;
    m.attr("logging") = rt::import("logging");
    m.attr("time") = rt::import("time");
    m.attr("np") = rt::numpy();
    m.attr("dataclass") = rt::import("dataclasses").attr("dataclass");
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);

    St.gather.set(asyncio.attr("gather"));
    St.shots_kw = rt::kwnames({"shots"});
    rt::intern(St.backend, "backend");
    rt::intern(St.c_decay, "c_decay");
    rt::intern(St.a_decay, "a_decay");
    rt::intern(St.c_initial, "c_initial");
    rt::intern(St.a_initial, "a_initial");
    rt::intern(St.min_perturbation, "min_perturbation");
    rt::intern(St.iteration, "iteration");
    rt::intern(St.total_circuits, "total_circuits_executed");
    rt::intern(St.total_time, "total_time_ms");
    rt::intern(St.momentum_buffer, "_momentum_buffer");
    rt::intern(St.execute_circuit, "execute_circuit");
    rt::intern(St.get_gain_parameters, "get_gain_parameters");
    rt::intern(St.estimate_gradient, "estimate_gradient");
    rt::intern(St.gradients, "gradients");
    rt::intern(St.function_value, "function_value");
    rt::intern(St.reset, "reset");
    rt::intern(St.get_statistics, "get_statistics");
    rt::intern(St.spsa, "spsa");
    rt::intern(St.adapt_every, "adapt_every");
    rt::intern(St.gradient_history, "gradient_history");
    rt::intern(St.loss_history, "loss_history");
    rt::intern(St.adapt_gains, "_adapt_gains");

    St.grad_result.set(lumora::spsa::build_result_class(m, "spsa"));
    build_estimator(m);
    build_adaptive(m);
}
