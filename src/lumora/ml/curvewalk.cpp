// Natural gradient estimator: a shift-rule gradient of the caller's loss,
// preconditioned by the Fubini-Study metric of the state the circuit builder
// prepares (computed on the engine, cached per builder, size and parameters).
#include <lumora/qml/common.hpp>
#include <lumora/qml/metric.hpp>

#include <functional>
#include <memory>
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

constexpr const char *kModule = "lumora.ml.curvewalk";
constexpr double kHalfPi = 1.5707963267948966;

rt::Logger logger(kModule);

struct State {
    rt::Immortal qfim_result, grad_result, gather, linalg_error, md5;
    rt::Immortal execute_circuit, evaluate_loss, shift_gradient, compute_qfim, invert_qfim, cache_key, backend,
        regularization, cache_size, delta, use_cache, cache, refs, hits, misses, qfim, n_exec, cache_hit, copy;
};
State St;

nb::object make_qfim(nb::handle matrix, double ms, long long n_exec, bool hit) {
    nb::dict kw;
    kw["qfim"] = matrix;
    kw["computation_time_ms"] = nb::float_(ms);
    kw["n_circuit_executions"] = nb::int_(n_exec);
    kw["cache_hit"] = nb::bool_(hit);
    return rt::call_kw(St.qfim_result.get(), kw);
}

void add_to_counter(nb::handle self, const rt::Immortal &name) {
    nb::object v = rt::getattr(self, name);
    nb::object one = nb::int_(1);
    rt::setattr(self, name, rt::steal_or_throw(PyNumber_Add(v.ptr(), one.ptr())));
}

Coro evaluate_loss(Args a) {
    nb::object self = nb::borrow(a.self()), fn = nb::borrow(a[1]), params = nb::borrow(a[2]),
               loss = nb::borrow(a[3]);
    nb::object circuit = rt::call1(fn, params);
    nb::object backend = rt::getattr(self, St.backend);
    nb::object pending = rt::call_method(backend, St.execute_circuit, {circuit.ptr(), a[4].ptr()});
    co_await pending;
    co_return rt::call1(loss, params);
}

Coro shift_gradient(Args a) {
    nb::object self = nb::borrow(a.self()), fn = nb::borrow(a[1]), loss = nb::borrow(a[3]);
    std::vector<double> p = qml::param_vector(a[2]);
    const size_t n = p.size();
    nb::object shots = nb::int_(a.to_int(4));
    nb::object coros = nb::steal(rt::check(PyTuple_New((Py_ssize_t) (2 * n))));
    for (size_t i = 0; i < n; ++i) {
        for (int s = 0; s < 2; ++s) {
            double d = rt::as_float(rt::getattr(self, St.delta), "parameter_shift_delta");
            std::vector<double> q(p);
            q[i] += s == 0 ? d : -d;
            nb::object arr = qml::np_vector(std::move(q));
            nb::object c = rt::call_method(self, St.evaluate_loss, {fn.ptr(), arr.ptr(), loss.ptr(), shots.ptr()});
            PyTuple_SET_ITEM(coros.ptr(), (Py_ssize_t) (2 * i + s), c.release().ptr());
        }
    }
    std::vector<double> grad(n, 0.0);
    if (n > 0) {
        nb::object all = rt::steal_or_throw(PyObject_Call(St.gather.ptr(), coros.ptr(), nullptr));
        nb::object results = co_await all;
        std::vector<nb::object> r = rt::seq_items(results);
        nb::object delta = rt::getattr(self, St.delta);
        nb::object two = nb::int_(2);
        nb::object denom = rt::steal_or_throw(PyNumber_Multiply(two.ptr(), delta.ptr()));
        for (size_t i = 0; i < n; ++i)
            grad[i] = rt::to_double(rt::div(rt::sub(r[2 * i], r[2 * i + 1]), denom));
    }
    co_return nb::make_tuple(qml::np_vector(std::move(grad)), nb::int_(2 * (long long) n));
}

nb::object cache_key(Args &a) {
    nb::handle fn = a[1];
    std::vector<double> p = qml::param_vector(a[2]);
    nb::handle type = (PyObject *) Py_TYPE(fn.ptr());
    nb::object module = rt::optional_attr(fn, "__module__");
    nb::object qual = rt::optional_attr(fn, "__qualname__");
    if (!qual.is_valid() || !PyUnicode_Check(qual.ptr())) qual = type.attr("__qualname__");
    std::string text = (module.is_valid() ? rt::str(module) : std::string("?")) + "." + rt::str(qual) + "@" +
                       std::to_string((unsigned long long) (uintptr_t) fn.ptr()) + "_" + std::to_string(p.size()) + "_";
    nb::object data = nb::steal(rt::check(PyBytes_FromStringAndSize(text.data(), (Py_ssize_t) text.size())));
    nb::object h = rt::call1(St.md5.get(), data);
    nb::object raw = nb::steal(rt::check(
        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(p.data()), (Py_ssize_t) (p.size() * sizeof(double)))));
    h.attr("update")(raw);
    return h.attr("hexdigest")();
}

Coro metric_await(std::shared_ptr<qml::MetricJob> job) {
    rt::CancelFlag flag = rt::make_cancel_flag();
    std::function<nb::object()> work = [job, flag]() -> nb::object {
        lumora::circuit::engine_call([&] { qml::metric_run(*job); return 0; }, flag.get());
        return nb::none();
    };
    nb::object future = rt::in_executor(std::move(work), flag);
    co_await std::move(future);
    co_return nb::none();
}

Coro compute_qfim(Args a) {
    nb::object self = nb::borrow(a.self()), fn = nb::borrow(a[1]), params = nb::borrow(a[2]);
    bool use_cache = rt::truthy(rt::getattr(self, St.use_cache));
    nb::object key;
    if (use_cache) {
        key = rt::call_method(self, St.cache_key, {fn.ptr(), params.ptr()});
        nb::object cache = rt::getattr(self, St.cache);
        PyObject *hit = PyDict_Check(cache.ptr()) ? PyDict_GetItemWithError(cache.ptr(), key.ptr()) : nullptr;
        if (!hit && PyErr_Occurred()) throw nb::python_error();
        if (hit) {
            nb::object entry = nb::borrow(hit);
            add_to_counter(self, St.hits);
            logger.debug("QFIM cache hit (key=" + rt::str(key).substr(0, 8) + "...)");
            nb::object matrix = rt::call_method(rt::getattr(entry, St.qfim), St.copy);
            co_return make_qfim(matrix, 0.0, 0, true);
        }
        add_to_counter(self, St.misses);
    }
    double t0 = rt::unix_time();
    std::vector<double> p = qml::param_vector(params);
    const size_t n = p.size();
    nb::object matrix;
    if (n == 0) {
        matrix = rt::numpy().attr("zeros")(nb::make_tuple(0, 0));
    } else {
        std::vector<int> which(n);
        for (size_t i = 0; i < n; ++i) which[i] = (int) i;
        std::shared_ptr<qml::MetricJob> job = qml::metric_prepare(fn, p, std::move(which));
        Coro run = metric_await(job);
        co_await std::move(run);
        matrix = rt::to_numpy(std::move(job->metric), {n, n});
    }
    double ms = (rt::unix_time() - t0) * 1000.0;
    nb::object result = make_qfim(matrix, ms, 0, false);
    if (use_cache) {
        key = rt::call_method(self, St.cache_key, {fn.ptr(), params.ptr()});
        nb::object cache = rt::getattr(self, St.cache);
        nb::object refs = rt::getattr(self, St.refs);
        rt::check(PyObject_SetItem(cache.ptr(), key.ptr(), result.ptr()) == 0);
        // The entry keeps the builder alive, so its identity cannot be reused by another.
        rt::check(PyObject_SetItem(refs.ptr(), key.ptr(), fn.ptr()) == 0);
        long long bound = rt::as_int(rt::getattr(self, St.cache_size), "cache_size");
        if ((long long) rt::length(cache) > bound) {
            nb::object oldest = rt::steal_or_throw(PyIter_Next(rt::steal_or_throw(PyObject_GetIter(cache.ptr())).ptr()));
            rt::check(PyObject_DelItem(cache.ptr(), oldest.ptr()) == 0);
            if (PyDict_Check(refs.ptr()) && PyDict_Contains(refs.ptr(), oldest.ptr()) == 1)
                rt::check(PyObject_DelItem(refs.ptr(), oldest.ptr()) == 0);
        }
    }
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("QFIM computed: " + std::to_string(n) + "\u00d7" + std::to_string(n) + " matrix, 0 executions, " +
                     rt::fixed(ms, 2) + "ms");
    co_return result;
}

nb::object invert_qfim(Args &a) {
    nb::handle np = rt::numpy();
    nb::object q = np.attr("asarray")(a[1]);
    nb::object n = q.attr("shape")[0];
    double reg = rt::as_float(rt::getattr(a.self(), St.regularization), "regularization");
    nb::object scaled = rt::steal_or_throw(PyNumber_Multiply(nb::float_(reg).ptr(), np.attr("eye")(n).ptr()));
    nb::object r = rt::steal_or_throw(PyNumber_Add(q.ptr(), scaled.ptr()));
    try {
        return np.attr("linalg").attr("inv")(r);
    } catch (nb::python_error &e) {
        if (!e.matches(St.linalg_error.get())) throw;
    }
    logger.warning("QFIM inversion failed, using pseudo-inverse");
    return np.attr("linalg").attr("pinv")(r);
}

Coro estimate(Args a) {
    double t0 = rt::unix_time();
    nb::object self = nb::borrow(a.self()), fn = nb::borrow(a[1]), loss = nb::borrow(a[3]);
    std::vector<double> p = qml::param_vector(a[2]);
    const size_t n = p.size();
    nb::object params = qml::np_vector(p);
    nb::object shots = nb::int_(a.to_int(4));
    // A builder whose circuits the metric cannot read fails before any execution.
    qml::check_metric_circuit(rt::call1(fn, qml::np_vector(p)));
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Computing natural gradient for " + std::to_string(n) + " parameters (shots=" +
                     std::to_string(a.to_int(4)) + ")");
    nb::object g_pending = rt::call_method(self, St.shift_gradient, {fn.ptr(), params.ptr(), loss.ptr(), shots.ptr()});
    nb::object g_pair = co_await g_pending;
    nb::object grad = rt::steal_or_throw(PySequence_GetItem(g_pair.ptr(), 0));
    nb::object g_count = rt::steal_or_throw(PySequence_GetItem(g_pair.ptr(), 1));
    nb::object q_pending = rt::call_method(self, St.compute_qfim, {fn.ptr(), params.ptr(), shots.ptr()});
    nb::object qres = co_await q_pending;
    nb::object inv = rt::call_method(self, St.invert_qfim, {rt::getattr(qres, St.qfim).ptr()});
    nb::object natural = rt::steal_or_throw(PyNumber_MatrixMultiply(inv.ptr(), grad.ptr()));
    double ms = (rt::unix_time() - t0) * 1000.0;
    nb::object total = rt::steal_or_throw(PyNumber_Add(g_count.ptr(), rt::getattr(qres, St.n_exec).ptr()));
    bool hit = rt::truthy(rt::getattr(qres, St.cache_hit));
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Natural gradient computed: " + rt::str(total) + " circuit executions, " + rt::fixed(ms, 2) +
                     "ms, QFIM cache_hit=" + (hit ? "True" : "False"));
    nb::object value = rt::call1(loss, params);
    nb::dict kw;
    kw["gradients"] = natural;
    kw["function_value"] = value;
    kw["n_circuit_executions"] = total;
    kw["computation_time_ms"] = nb::float_(ms);
    co_return rt::call_kw(St.grad_result.get(), kw);
}

void build_estimator(nb::module_ m) {
    rt::ClassBuilder cb(m, "NaturalGradientEstimator", {},
                        "Natural gradient estimator: a shift-rule gradient preconditioned by the\n"
                        "Fubini-Study metric (quantum Fisher information / 4) of the state the circuit\n"
                        "builder prepares, computed on the state-vector engine and cached.");
    cb.method("__init__",
              {Arg("backend"), Arg("regularization", Kind::FloatStrict).def(0.01), Arg("cache_size", Kind::Int).def(100),
               Arg("parameter_shift_delta", Kind::FloatStrict).def(kHalfPi), Arg("use_qfim_cache", Kind::Bool).def(true)},
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  rt::setattr(self, St.backend, a[1]);
                  rt::setattr(self, St.regularization, a[2]);
                  rt::setattr(self, St.cache_size, a[3]);
                  rt::setattr(self, St.delta, a[4]);
                  rt::setattr(self, St.use_cache, a[5]);
                  rt::setattr(self, St.cache, nb::dict());
                  rt::setattr(self, St.refs, nb::dict());
                  rt::setattr(self, St.hits, nb::int_(0));
                  rt::setattr(self, St.misses, nb::int_(0));
                  logger.info("Initialized natural gradient estimator: regularization=" + rt::repr_float(a.to_double(2)) +
                              ", cache_size=" + std::to_string(a.to_int(3)));
                  return nb::none();
              })
        .coroutine("estimate_natural_gradient",
                   {Arg("circuit_fn"), Arg("parameters"), Arg("loss_fn"), Arg("shots", Kind::Int).def(1000),
                    Arg("batch_x").none(), Arg("batch_y").none()},
                   estimate, "Estimate the natural gradient F^-1 g")
        .coroutine("_parameter_shift_gradient",
                   {Arg("circuit_fn"), Arg("parameters"), Arg("loss_fn"), Arg("shots", Kind::Int)}, shift_gradient,
                   "Shift-rule gradient of loss_fn; all 2n evaluations at once")
        .coroutine("_evaluate_loss", {Arg("circuit_fn"), Arg("parameters"), Arg("loss_fn"), Arg("shots", Kind::Int)},
                   evaluate_loss, "Execute the circuit and return loss_fn(parameters)")
        .coroutine("_compute_qfim", {Arg("circuit_fn"), Arg("parameters"), Arg("shots", Kind::Int)}, compute_qfim,
                   "Fubini-Study metric of circuit_fn(parameters), cached")
        .method("_invert_qfim", {Arg("qfim")}, invert_qfim, "Inverse of the regularised metric")
        .method("_get_cache_key", {Arg("circuit_fn"), Arg("parameters")}, cache_key,
                "Cache key naming the builder object, the parameter count and values")
        .method("get_statistics", {},
                [](Args &a) -> nb::object {
                    nb::handle self = a.self();
                    nb::dict d;
                    nb::object hits = rt::getattr(self, St.hits), misses = rt::getattr(self, St.misses);
                    d["cache_size"] = nb::int_((long long) rt::length(rt::getattr(self, St.cache)));
                    d["cache_hits"] = hits;
                    d["cache_misses"] = misses;
                    nb::object sum = rt::steal_or_throw(PyNumber_Add(hits.ptr(), misses.ptr()));
                    d["cache_hit_rate"] = rt::to_double(sum) > 0 ? rt::div(hits, sum) : nb::object(nb::float_(0.0));
                    d["regularization"] = rt::getattr(self, St.regularization);
                    return d;
                },
                "Cache statistics")
        .method("clear_cache", {},
                [](Args &a) -> nb::object {
                    rt::getattr(a.self(), St.cache).attr("clear")();
                    rt::getattr(a.self(), St.refs).attr("clear")();
                    rt::setattr(a.self(), St.hits, nb::int_(0));
                    rt::setattr(a.self(), St.misses, nb::int_(0));
                    return nb::none();
                },
                "Clear the metric cache and its counters");
    cb.build();
}

} // namespace

LUMORA_MODULE(curvewalk, m) {
    nb::object iface = rt::import("lumora.backends.quantum_backend_interface");
    m.attr("QuantumBackend") = iface.attr("QuantumBackend");
    nb::object slope = rt::import("lumora.ml.slopewright");
    m.attr("GradientResult") = slope.attr("GradientResult");
    nb::object asyncio = rt::import("asyncio");
    m.attr("asyncio") = asyncio;
    m.attr("logging") = rt::import("logging");
    m.attr("time") = rt::import("time");
    m.attr("np") = rt::numpy();
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);
    St.grad_result.set(slope.attr("GradientResult"));
    St.gather.set(asyncio.attr("gather"));
    St.linalg_error.set(rt::numpy().attr("linalg").attr("LinAlgError"));
    St.md5.set(rt::import("hashlib").attr("md5"));
    const std::pair<rt::Immortal *, const char *> names[] = {
        {&St.execute_circuit, "execute_circuit"}, {&St.evaluate_loss, "_evaluate_loss"},
        {&St.shift_gradient, "_parameter_shift_gradient"}, {&St.compute_qfim, "_compute_qfim"},
        {&St.invert_qfim, "_invert_qfim"}, {&St.cache_key, "_get_cache_key"}, {&St.backend, "backend"},
        {&St.regularization, "regularization"}, {&St.cache_size, "cache_size"}, {&St.delta, "parameter_shift_delta"},
        {&St.use_cache, "use_qfim_cache"}, {&St.cache, "qfim_cache"}, {&St.refs, "_qfim_cache_builders"},
        {&St.hits, "cache_hits"}, {&St.misses, "cache_misses"}, {&St.qfim, "qfim"},
        {&St.n_exec, "n_circuit_executions"}, {&St.cache_hit, "cache_hit"}, {&St.copy, "copy"}};
    for (auto &[slot, text] : names) rt::intern(*slot, text);
    {
        rt::ClassBuilder cb(m, "QFIMResult", {}, "Metric tensor with its cost and cache flag");
        cb.field("qfim", "np.ndarray")
            .field("computation_time_ms", "float")
            .field("n_circuit_executions", "int")
            .field("cache_hit", "bool", nb::bool_(false));
        St.qfim_result.set(cb.build_dataclass());
    }
    build_estimator(m);
}
