// Batch SPSA: one ±1 direction per call shared by every sample, all 2·B
// perturbed circuits handed to the batch manager at once; and a variant that
// runs the scheme on a random subset of the batch.
#include <lumora/qml/common.hpp>
#include <lumora/spsa/result.hpp>

#include <cmath>
#include <limits>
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

constexpr const char *kModule = "lumora.ml.twinprobe";
constexpr int kMaxCountQubits = 26;

rt::Logger logger(kModule);

struct State {
    rt::Immortal grad_result, parallel_cls, batch_manager_cls;
    rt::Immortal backend, batch_manager, c_decay, a_decay, c_initial, a_initial, iteration, total_circuits,
        total_time, current_model, tessel, parameters, build_circuit, process_measurements, process_result,
        get_gain_parameters, execute_batch, counts, output_dim, subsample_size, copy;
    PyObject *batch_kw = nullptr, *shots_kw = nullptr;
};
State St;

double attr_float(nb::handle o, const rt::Immortal &name, const char *what) {
    return rt::as_float(rt::getattr(o, name), what);
}
long long attr_int(nb::handle o, const rt::Immortal &name, const char *what) {
    return rt::as_int(rt::getattr(o, name), what);
}

nb::object layer_of(nb::handle model) {
    nb::object t = rt::optional_attr(model, "tessel");
    return t.is_valid() ? t : nb::borrow(model);
}

std::pair<double, double> gains(nb::handle self, long long iteration) {
    long long k = iteration + 1;
    if (k == 0) rt::raise(PyExc_ZeroDivisionError, "float division by zero");
    if (k < 0) rt::raise_value_error("iteration must not be below -1, got " + std::to_string(iteration));
    double c = attr_float(self, St.c_initial, "c_initial") / std::pow((double) k, attr_float(self, St.c_decay, "c_decay"));
    double a = attr_float(self, St.a_initial, "a_initial") / std::pow((double) k, attr_float(self, St.a_decay, "a_decay"));
    return {c, a};
}

double vnorm(const std::vector<double> &v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

// Steps shared by both estimators: gains, δ, and the plus-then-minus circuits.
struct Prepared {
    double c_k = 0.0, a_k = 0.0;
    std::vector<double> delta;
    nb::object circuits; // list: plus circuits, then minus circuits
};

Prepared prepare(nb::handle self, nb::handle model, const std::vector<nb::object> &samples) {
    rt::setattr(self, St.current_model, model);
    nb::object layer = layer_of(model);
    nb::object saved = rt::call_method(rt::getattr(layer, St.parameters), St.copy);
    std::vector<double> theta = qml::param_vector(saved);
    const size_t n = theta.size();
    Prepared p;
    {
        nb::object it = rt::getattr(self, St.iteration);
        nb::object pair = rt::call_method(self, St.get_gain_parameters, {it.ptr()});
        std::vector<nb::object> g = rt::seq_items(pair);
        if (g.size() != 2) rt::raise_value_error("get_gain_parameters must return two values");
        p.c_k = rt::to_double(g[0]);
        p.a_k = rt::to_double(g[1]);
    }
    nb::list choices;
    choices.append(nb::int_(-1));
    choices.append(nb::int_(1));
    nb::object drawn = rt::numpy_random().attr("choice")(choices, nb::arg("size") = nb::int_((long long) n));
    p.delta = rt::from_array<double>(rt::numpy().attr("asarray")(drawn, nb::arg("dtype") = "float64"), "float64");
    if (p.delta.size() != n) rt::raise_runtime_error("perturbation has the wrong length");
    std::vector<double> plus(theta), minus(theta);
    for (size_t i = 0; i < n; ++i) {
        plus[i] = theta[i] + p.c_k * p.delta[i];
        minus[i] = theta[i] - p.c_k * p.delta[i];
    }
    nb::object plus_arr = qml::np_vector(std::move(plus)), minus_arr = qml::np_vector(std::move(minus));
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Building " + std::to_string(2 * samples.size()) + " circuits for batch gradient...");
    nb::list plus_c, minus_c;
    try {
        for (size_t i = 0; i < samples.size(); ++i) {
            rt::setattr(layer, St.parameters, plus_arr);
            plus_c.append(rt::call_method(layer, St.build_circuit, {samples[i].ptr()}));
            rt::setattr(layer, St.parameters, minus_arr);
            minus_c.append(rt::call_method(layer, St.build_circuit, {samples[i].ptr()}));
            rt::check_signals_every(i, 64);
        }
    } catch (...) {
        // A failed build must not leave the layer at a perturbed point.
        PyObject *et, *ev, *tb;
        PyErr_Fetch(&et, &ev, &tb);
        if (PyObject_SetAttr(layer.ptr(), St.parameters.ptr(), saved.ptr()) != 0) PyErr_Clear();
        PyErr_Restore(et, ev, tb);
        throw;
    }
    rt::setattr(layer, St.parameters, saved);
    p.circuits = nb::steal(rt::check(PySequence_List(plus_c.ptr())));
    rt::check(PyList_SetSlice(p.circuits.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, minus_c.ptr()) == 0);
    return p;
}

// Mean loss of the first (or second) half of the results against the targets.
double half_loss(nb::handle self, nb::handle model, nb::handle loss, const std::vector<nb::object> &results,
                 size_t from, size_t count, const std::vector<nb::object> &ys, size_t divisor) {
    double total = 0.0;
    for (size_t i = 0; i < count && from + i < results.size() && i < ys.size(); ++i) {
        nb::object out = rt::call_method(self, St.process_result, {model.ptr(), results[from + i].ptr()});
        nb::object l = rt::steal_or_throw(PyObject_CallFunctionObjArgs(loss.ptr(), out.ptr(), ys[i].ptr(), nullptr));
        total += rt::to_double(l);
    }
    return total / (double) divisor;
}

void advance(nb::handle self, long long n_circuits, double ms, long long &it_now) {
    it_now = attr_int(self, St.iteration, "iteration") + 1;
    long long circ = attr_int(self, St.total_circuits, "total_circuits") + n_circuits;
    double total = attr_float(self, St.total_time, "total_time_ms") + ms;
    rt::setattr(self, St.iteration, nb::int_(it_now));
    rt::setattr(self, St.total_circuits, nb::int_(circ));
    rt::setattr(self, St.total_time, nb::float_(total));
}

nb::object make_result(std::vector<double> grad, double value, long long n, double ms, const char *method,
                       nb::dict meta) {
    nb::dict kw;
    kw["gradients"] = qml::np_vector(std::move(grad));
    kw["function_value"] = nb::float_(value);
    kw["n_circuit_executions"] = nb::int_(n);
    kw["computation_time_ms"] = nb::float_(ms);
    kw["method"] = nb::str(method);
    kw["metadata"] = meta;
    return rt::call_kw(St.grad_result.get(), kw);
}

std::vector<nb::object> rows(nb::handle seq) {
    return rt::seq_items(nb::steal(rt::check(PySequence_List(seq.ptr()))));
}

void check_batch(Py_ssize_t nx, Py_ssize_t ny) {
    if (nx != ny)
        rt::raise_value_error("batch_x and batch_y must have the same length, got " + std::to_string(nx) + " and " +
                              std::to_string(ny));
    if (nx == 0) rt::raise(PyExc_ZeroDivisionError, "cannot estimate a gradient over an empty batch");
}

// ------------------------------------------------------------------ ParallelSPSAEstimator

Coro parallel_estimate(Args a) {
    double t0 = rt::unix_time();
    nb::object self = nb::borrow(a.self()), model = nb::borrow(a[1]), loss = nb::borrow(a[4]);
    nb::object shots = nb::borrow(a[5]);
    std::vector<nb::object> xs = rows(a[2]), ys = rows(a[3]);
    check_batch((Py_ssize_t) xs.size(), (Py_ssize_t) ys.size());
    const size_t B = xs.size();
    Prepared p = prepare(self, model, xs);
    const long long n_circ = (long long) rt::length(p.circuits);
    if (logger.enabled(rt::Logger::INFO))
        logger.info("SPSA batch gradient: Submitting " + std::to_string(n_circ) + " circuits (batch_size=" +
                    std::to_string(B) + ", perturbations=2)");
    nb::object manager = rt::getattr(self, St.batch_manager);
    nb::object pending =
        rt::call_method(manager, St.execute_batch, {p.circuits.ptr(), shots.ptr(), Py_True}, St.batch_kw);
    nb::object results_obj = co_await pending;
    std::vector<nb::object> results = rows(results_obj);
    const size_t plus_n = std::min(B, results.size());
    double lp = half_loss(self, model, loss, results, 0, plus_n, ys, B);
    double lm = half_loss(self, model, loss, results, B, results.size() > B ? results.size() - B : 0, ys, B);
    double scale = (lp - lm) / (2.0 * p.c_k);
    std::vector<double> grad(p.delta.size());
    for (size_t i = 0; i < grad.size(); ++i) grad[i] = scale * p.delta[i];
    double value = (lp + lm) / 2.0;
    double ms = (rt::unix_time() - t0) * 1000.0;
    long long it_now = 0;
    advance(self, n_circ, ms, it_now);
    if (logger.enabled(rt::Logger::INFO)) {
        double throughput = ms > 0.0 ? (double) n_circ / (ms / 1000.0) : std::numeric_limits<double>::infinity();
        logger.info("SPSA batch gradient: loss=" + rt::fixed(value, 4) + ", ||\u2207||=" + rt::fixed(vnorm(grad), 4) +
                    ", time=" + rt::fixed(ms, 2) + "ms, circuits=" + std::to_string(n_circ) +
                    ", throughput=" + rt::fixed(throughput, 1) + " circuits/s");
    }
    nb::dict meta;
    meta["iteration"] = nb::int_(it_now);
    meta["c_k"] = nb::float_(p.c_k);
    meta["a_k"] = nb::float_(p.a_k);
    meta["batch_size"] = nb::int_((long long) B);
    meta["loss_plus"] = nb::float_(lp);
    meta["loss_minus"] = nb::float_(lm);
    meta["perturbation_norm"] = nb::float_(vnorm(p.delta));
    co_return make_result(std::move(grad), value, n_circ, ms, "spsa_parallel_batch", meta);
}

// Probabilities from counts, qubit 0 the most significant bit.
nb::object counts_output(nb::handle counts) {
    nb::object snap = nb::steal(rt::check(PyDict_Items(nb::steal(rt::check(PyDict_Copy(counts.ptr()))).ptr())));
    std::vector<nb::object> items = rt::seq_items(snap);
    if (items.empty()) rt::raise_value_error("Cannot process result with empty counts");
    std::vector<std::pair<std::string, double>> entries;
    double total = 0.0;
    for (const nb::object &kv : items) {
        nb::object key = rt::steal_or_throw(PySequence_GetItem(kv.ptr(), 0));
        nb::object val = rt::steal_or_throw(PySequence_GetItem(kv.ptr(), 1));
        double c = rt::as_float(val, "count");
        entries.emplace_back(rt::as_text(key, "bitstring"), c);
        total += c;
    }
    const size_t n = entries.front().first.size();
    if (n > (size_t) kMaxCountQubits)
        rt::raise_value_error("counts over " + std::to_string(n) + " qubits are too many for a probability vector (at most " +
                              std::to_string(kMaxCountQubits) + ")");
    if (total == 0.0) rt::raise(PyExc_ZeroDivisionError, "float division by zero");
    const size_t dim = (size_t) 1 << n;
    std::vector<double> out(dim, 0.0);
    for (const auto &[bits, c] : entries) {
        size_t idx = 0;
        for (char ch : bits) {
            if (ch != '0' && ch != '1') rt::raise_value_error("bitstring '" + bits + "' is not binary");
            if (idx >= dim) break;
            idx = idx * 2 + (size_t) (ch - '0');
        }
        if (bits.size() > n || idx >= dim)
            rt::raise(PyExc_IndexError, "bitstring '" + bits + "' is longer than " + std::to_string(n) + " bits");
        out[idx] += c / total;
    }
    return qml::np_vector(std::move(out));
}

nb::object process_result(Args &a) {
    nb::object model = nb::borrow(a[1]), result = nb::borrow(a[2]);
    nb::object layer = layer_of(model);
    nb::object output;
    if (rt::optional_attr(layer, "_process_measurements").is_valid()) {
        output = rt::call_method(layer, St.process_measurements, {result.ptr()});
    } else {
        nb::object counts = rt::optional_attr(result, "counts");
        if (!counts.is_valid())
            rt::raise_value_error("Cannot process result without counts or _process_measurements method");
        if (!PyDict_Check(counts.ptr())) rt::raise(PyExc_TypeError, "counts must be a dict");
        output = counts_output(counts);
    }
    nb::object dim = rt::optional_attr(model, "output_dim");
    if (dim.is_valid()) {
        long long d = rt::as_int(dim, "output_dim");
        if ((long long) rt::length(output) != d) {
            nb::object sl = nb::steal(rt::check(PySlice_New(Py_None, nb::int_(d).ptr(), Py_None)));
            output = rt::steal_or_throw(PyObject_GetItem(output.ptr(), sl.ptr()));
        }
    }
    return output;
}

void init_common(nb::handle self, nb::handle backend, nb::handle manager) {
    rt::setattr(self, St.backend, backend);
    int truth = PyObject_IsTrue(manager.ptr());
    rt::check(truth >= 0);
    nb::object m = truth ? nb::borrow(manager) : rt::call1(St.batch_manager_cls.get(), backend);
    rt::setattr(self, St.batch_manager, m);
}

void build_parallel(nb::module_ m) {
    rt::ClassBuilder cb(m, "ParallelSPSAEstimator", {},
                        "SPSA gradient of a batch loss with every circuit submitted in one batch.\n\n"
                        "One perturbation per call, shared by all samples: 2*B circuits per gradient.");
    cb.method("__init__",
              {Arg("backend"), Arg("batch_manager").none(), Arg("c_decay", Kind::FloatStrict).def(0.101),
               Arg("a_decay", Kind::FloatStrict).def(0.602), Arg("c_initial", Kind::FloatStrict).def(0.1),
               Arg("a_initial", Kind::FloatStrict).def(0.01)},
              [](Args &a) -> nb::object {
                  nb::handle s = a.self();
                  init_common(s, a[1], a[2]);
                  rt::setattr(s, St.c_decay, a[3]);
                  rt::setattr(s, St.a_decay, a[4]);
                  rt::setattr(s, St.c_initial, a[5]);
                  rt::setattr(s, St.a_initial, a[6]);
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
                "Gains (c_k, a_k) at this iteration count.")
        .coroutine("estimate_batch_gradient",
                   {Arg("model"), Arg("batch_x"), Arg("batch_y"), Arg("loss_function"),
                    Arg("shots", Kind::Int).def(1000)},
                   parallel_estimate, "SPSA gradient of the mean loss over the batch.")
        .method("_process_result", {Arg("model"), Arg("result")}, process_result,
                "The model's output for one execution result.");
    St.parallel_cls.set(cb.build());
    m.attr("SPSABatchGradientEstimator") = St.parallel_cls.get();
}

// ------------------------------------------------------------------ SubsampledSPSAEstimator

Coro subsampled_estimate(Args a) {
    double t0 = rt::unix_time();
    nb::object self = nb::borrow(a.self()), model = nb::borrow(a[1]), loss = nb::borrow(a[4]);
    nb::object bx = nb::borrow(a[2]), by = nb::borrow(a[3]);
    nb::object shots = nb::borrow(a[5]);
    Py_ssize_t B = rt::length(bx);
    check_batch(B, rt::length(by));
    long long size = attr_int(self, St.subsample_size, "subsample_size");
    long long k = std::min(size, (long long) B);
    if (k == 0) rt::raise(PyExc_ZeroDivisionError, "cannot estimate a gradient over an empty subsample");
    nb::object indices = rt::numpy_random().attr("choice")(nb::int_((long long) B), nb::arg("size") = nb::int_(k),
                                                           nb::arg("replace") = false);
    nb::object sub_x = rt::steal_or_throw(PyObject_GetItem(bx.ptr(), indices.ptr()));
    nb::object sub_y = rt::steal_or_throw(PyObject_GetItem(by.ptr(), indices.ptr()));
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Subsampled " + std::to_string(k) + "/" + std::to_string(B) + " samples for gradient estimation");
    std::vector<nb::object> xs = rows(sub_x), ys = rows(sub_y);
    Prepared p = prepare(self, model, xs);
    const long long n_circ = (long long) rt::length(p.circuits);
    if (logger.enabled(rt::Logger::INFO))
        logger.info("SPSA subsampled gradient: " + std::to_string(n_circ) + " circuits (subsample=" + std::to_string(k) +
                    "/" + std::to_string(B) + ")");
    nb::object manager = rt::getattr(self, St.batch_manager);
    nb::object pending = rt::call_method(manager, St.execute_batch, {p.circuits.ptr(), shots.ptr()}, St.shots_kw);
    nb::object results_obj = co_await pending;
    std::vector<nb::object> results = rows(results_obj);
    const size_t K = (size_t) k;
    double lp = half_loss(self, model, loss, results, 0, std::min(K, results.size()), ys, K);
    double lm = half_loss(self, model, loss, results, K, results.size() > K ? results.size() - K : 0, ys, K);
    double scale = (lp - lm) / (2.0 * p.c_k);
    std::vector<double> grad(p.delta.size());
    for (size_t i = 0; i < grad.size(); ++i) grad[i] = scale * p.delta[i];
    double value = (lp + lm) / 2.0;
    double ms = (rt::unix_time() - t0) * 1000.0;
    long long it_now = 0;
    advance(self, n_circ, ms, it_now);
    if (logger.enabled(rt::Logger::INFO))
        logger.info("SPSA subsampled: loss=" + rt::fixed(value, 4) + ", ||\u2207||=" + rt::fixed(vnorm(grad), 4) +
                    ", time=" + rt::fixed(ms, 2) + "ms, circuits=" + std::to_string(n_circ));
    nb::dict meta;
    meta["iteration"] = nb::int_(it_now);
    meta["subsample_size"] = nb::int_(k);
    meta["full_batch_size"] = nb::int_((long long) B);
    meta["subsample_ratio"] = nb::float_((double) k / (double) B);
    meta["c_k"] = nb::float_(p.c_k);
    meta["a_k"] = nb::float_(p.a_k);
    co_return make_result(std::move(grad), value, n_circ, ms, "spsa_subsampled", meta);
}

void build_subsampled(nb::module_ m) {
    rt::ClassBuilder cb(m, "SubsampledSPSAEstimator", {St.parallel_cls.get()},
                        "SPSA with Gradient Subsampling\n\n"
                        "Runs the batch SPSA scheme on a random subset of subsample_size samples.");
    cb.method_va("__init__", {Arg("backend"), Arg("batch_manager").none(), Arg("subsample_size", Kind::Int).def(5)},
                 false, true,
                 [](Args &a) -> nb::object {
                     nb::object init = St.parallel_cls.get().attr("__init__");
                     nb::object pos = nb::make_tuple(a.self(), a[1], a[2]);
                     rt::steal_or_throw(
                         PyObject_Call(init.ptr(), pos.ptr(), a.kwargs.is_valid() ? a.kwargs.ptr() : nullptr));
                     rt::setattr(a.self(), St.subsample_size, a[3]);
                     return nb::none();
                 })
        .coroutine("estimate_batch_gradient",
                   {Arg("model"), Arg("batch_x"), Arg("batch_y"), Arg("loss_function"),
                    Arg("shots", Kind::Int).def(1000)},
                   subsampled_estimate, "SPSA gradient over a random subset of the batch.")
        .method("adjust_subsample_size",
                {Arg("gradient_variance", Kind::Float), Arg("target_variance", Kind::Float).def(0.1)},
                [](Args &a) -> nb::object {
                    nb::handle s = a.self();
                    double v = a.to_double(1), t = a.to_double(2);
                    long long cur = attr_int(s, St.subsample_size, "subsample_size");
                    long long next = cur;
                    const char *word = nullptr;
                    if (v > t) {
                        next = std::min(cur + 1, 10LL);
                        word = "Increasing";
                    } else if (v < t * 0.5) {
                        next = std::max(cur - 1, 2LL);
                        word = "Decreasing";
                    }
                    if (word && next != cur) {
                        logger.info(std::string(word) + " subsample size: " + std::to_string(cur) + " \u2192 " +
                                    std::to_string(next) + " (variance=" + rt::fixed(v, 4) + ")");
                        rt::setattr(s, St.subsample_size, nb::int_(next));
                    }
                    return nb::none();
                },
                "Grow the subset when the gradient is noisy, shrink it when quiet (between 2 and 10).");
    cb.build();
}

} // namespace

LUMORA_MODULE(twinprobe, m) {
    nb::object asyncio = rt::import("asyncio");
    m.attr("asyncio") = asyncio;
    m.attr("logging") = rt::import("logging");
    m.attr("time") = rt::import("time");
    m.attr("dataclass") = rt::import("dataclasses").attr("dataclass");
    nb::object typing = rt::import("typing");
    for (const char *name : {"Any", "Callable", "Dict", "List", "Optional"}) m.attr(name) = typing.attr(name);
    m.attr("np") = rt::numpy();
    nb::object iface = rt::import("lumora.backends.quantum_backend_interface");
    for (const char *name : {"ExecutionResult", "QuantumBackend", "QuantumCircuit"}) m.attr(name) = iface.attr(name);
    St.batch_manager_cls.set(rt::import("lumora.ml.bargepool").attr("CircuitBatchManager"));
    m.attr("CircuitBatchManager") = St.batch_manager_cls.get();
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);

    St.batch_kw = rt::kwnames({"circuits", "shots", "wait_for_results"});
    St.shots_kw = rt::kwnames({"shots"});
    rt::intern(St.backend, "backend");
    rt::intern(St.batch_manager, "batch_manager");
    rt::intern(St.c_decay, "c_decay");
    rt::intern(St.a_decay, "a_decay");
    rt::intern(St.c_initial, "c_initial");
    rt::intern(St.a_initial, "a_initial");
    rt::intern(St.iteration, "iteration");
    rt::intern(St.total_circuits, "total_circuits");
    rt::intern(St.total_time, "total_time_ms");
    rt::intern(St.current_model, "_current_full_model");
    rt::intern(St.tessel, "tessel");
    rt::intern(St.parameters, "parameters");
    rt::intern(St.build_circuit, "build_circuit");
    rt::intern(St.process_measurements, "_process_measurements");
    rt::intern(St.process_result, "_process_result");
    rt::intern(St.get_gain_parameters, "get_gain_parameters");
    rt::intern(St.execute_batch, "execute_batch");
    rt::intern(St.counts, "counts");
    rt::intern(St.output_dim, "output_dim");
    rt::intern(St.subsample_size, "subsample_size");
    rt::intern(St.copy, "copy");

    St.grad_result.set(lumora::spsa::build_result_class(m, "spsa_parallel_batch"));
    build_parallel(m);
    build_subsampled(m);
}
