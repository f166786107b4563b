// Natural gradient estimator: a shift-rule gradient of the caller's loss,
// preconditioned by the Fubini-Study metric of the state the circuit builder
// prepares (computed on the engine, cached per builder, size and parameters).
#include <lumora/qml/gradient.hpp>
#include <lumora/qml/metric.hpp>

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

// Estimates a natural gradient by solving two problems for the same parameters and joining them.
// estimate checks the builder's circuit, awaits the shifted loss evaluations, then awaits the
// metric, inverts it with a regularised diagonal and multiplies it by the gradient. The steps are
// looked up on the instance by name. The metric cache and its counters are Python attributes of
// the estimator, and the cache shares its keys with a second dict that holds the builders. The
// module setup must intern the names and fill S before any of this runs.
constexpr const char *kModule = "lumora.ml.curvewalk";
// Default shift of pi/2, which puts the two evaluations for a parameter pi apart.
constexpr double kHalfPi = 1.5707963267948966;

rt::Logger logger(kModule);

// Attribute and method names used through N. The module setup interns them, so a name used as
// N.something has to be listed here.
LUMORA_NAMES(execute_circuit, _evaluate_loss, _parameter_shift_gradient, _compute_qfim, _invert_qfim, _get_cache_key,
             backend, regularization, cache_size, parameter_shift_delta, use_qfim_cache, qfim_cache,
             _qfim_cache_builders, cache_hits, cache_misses, qfim, n_circuit_executions, cache_hit, copy);

// Python classes and functions fetched once by the module setup, so the estimator does not import
// them on each call.
struct State {
    rt::Immortal qfim_result, grad_result, gather, linalg_error, md5;
};
State S;

// Builds a QFIMResult by keyword, so the keys here must match the fields declared in the module
// setup.
nb::object make_qfim(nb::handle matrix, double ms, long long n_exec, bool hit) {
    nb::dict kw;
    kw["qfim"] = matrix;
    kw["computation_time_ms"] = nb::float_(ms);
    kw["n_circuit_executions"] = nb::int_(n_exec);
    kw["cache_hit"] = nb::bool_(hit);
    return rt::call_kw(S.qfim_result.get(), kw);
}

// Reads, adds and writes back without suspending, so coroutines that share an event loop cannot
// lose a count between the read and the write.
void add_to_counter(nb::handle self, const rt::Immortal &name) {
    nb::object v = rt::getattr(self, name);
    nb::object one = nb::int_(1);
    rt::setattr(self, name, rt::add(v, one));
}

// The head of _evaluate_loss and _parameter_shift_gradient.
LUMORA_ARGS(LossArgs, self, circuit_fn, parameters, loss_fn, shots);

// One evaluation for shift_gradient, which starts 2n of these. The objects are held as owned
// references because they are needed again after the co_await, when the caller may have dropped
// its own.
Coro evaluate_loss(Args a) {
    using P = LossArgs;
    nb::object self = nb::borrow(a.self()), fn = nb::borrow(a[P::circuit_fn]), params = nb::borrow(a[P::parameters]),
               loss = nb::borrow(a[P::loss_fn]);
    nb::object circuit = rt::call1(fn, params);
    nb::object backend = rt::getattr(self, N.backend);
    nb::object pending = rt::call_method(backend, N.execute_circuit, {circuit.ptr(), a[P::shots].ptr()});
    co_await pending;
    co_return rt::call1(loss, params);
}

// Gives a pair: the gradient as a vector of n values and the number of evaluations, 2n. Both
// estimate and any override have to keep this order, since estimate picks the items by position.
// Without parameters no task is started and the pair is an empty vector and 0.
Coro shift_gradient(Args a) {
    using P = LossArgs;
    nb::object self = nb::borrow(a.self()), fn = nb::borrow(a[P::circuit_fn]), loss = nb::borrow(a[P::loss_fn]);
    std::vector<double> p = qml::param_vector(a[P::parameters]);
    const size_t n = p.size();
    nb::object shots = nb::int_(a.to_int(P::shots));
    // Evaluation j shifts parameter j / 2 up (even j) or down (odd j); they are
    // started a slice at a time, so that many parameters never hold the loop.
    auto make = [&](size_t j) {
        double d = rt::as_float(rt::getattr(self, N.parameter_shift_delta), "parameter_shift_delta");
        // Each evaluation shifts a fresh copy of the parameters, so the shifts do not add up and
        // tasks that overlap do not share an array.
        std::vector<double> q(p);
        // For two parameters, j = 0 and 1 shift parameter 0 up and down, and j = 2 and 3 do the
        // same with parameter 1.
        q[j / 2] += j % 2 == 0 ? d : -d;
        nb::object arr = qml::np_vector(std::move(q));
        return rt::call_method(self, N._evaluate_loss, {fn.ptr(), arr.ptr(), loss.ptr(), shots.ptr()});
    };
    std::vector<double> grad(n, 0.0);
    if (n > 0) {
        Coro starting = rt::start_tasks(2 * n, make, true);
        nb::object started = co_await std::move(starting);
        // gather takes the tasks as separate positional arguments, which PyObject_Call expects as
        // a tuple.
        nb::object tasks = rt::steal_or_throw(PyList_AsTuple(started.ptr()));
        nb::object all = rt::steal_or_throw(PyObject_Call(S.gather.ptr(), tasks.ptr(), nullptr));
        // gather returns results in the order of its arguments, not in the order they finish; the
        // pairing below depends on this. The first exception of an evaluation is raised here.
        nb::object results = co_await all;
        std::vector<nb::object> r = rt::seq_items(results);
        nb::object delta = rt::getattr(self, N.parameter_shift_delta);
        nb::object two = nb::int_(2);
        nb::object denom = rt::mul(two, delta);
        // Items 2i and 2i + 1 are the up and down evaluations of parameter i, so for i = 1 the
        // difference is r[2] - r[3]. This has to match the numbering used in make.
        for (size_t i = 0; i < n; ++i) grad[i] = rt::to_double(rt::div(rt::sub(r[2 * i], r[2 * i + 1]), denom));
    }
    co_return nb::make_tuple(qml::np_vector(std::move(grad)), nb::int_(2 * (long long) n));
}

LUMORA_ARGS(CacheKeyArgs, self, circuit_fn, parameters);

// Hashes a text such as "module.name@address_3_" for three parameters, followed by the raw bytes
// of their values. Values have to agree bit for bit: a change in the last digit gives another key,
// and so do 0.0 and -0.0. The address separates two builders with the same name, such as closures
// from one function.
nb::object cache_key(Args &a) {
    nb::handle fn = a[CacheKeyArgs::circuit_fn];
    std::vector<double> p = qml::param_vector(a[CacheKeyArgs::parameters]);
    nb::handle type = (PyObject *) Py_TYPE(fn.ptr());
    nb::object module = rt::optional_attr(fn, "__module__");
    nb::object qual = rt::optional_attr(fn, "__qualname__");
    // A callable object or a partial has no __qualname__ of its own, so the name of its type is
    // used.
    if (!qual.is_valid() || !PyUnicode_Check(qual.ptr())) qual = type.attr("__qualname__");
    std::string text = (module.is_valid() ? rt::str(module) : std::string("?")) + "." + rt::str(qual) + "@" +
                       std::to_string((unsigned long long) (uintptr_t) fn.ptr()) + "_" + std::to_string(p.size()) + "_";
    nb::object data = nb::steal(rt::check(PyBytes_FromStringAndSize(text.data(), (Py_ssize_t) text.size())));
    nb::object h = rt::call1(S.md5.get(), data);
    nb::object raw = nb::steal(rt::check(
        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(p.data()), (Py_ssize_t) (p.size() * sizeof(double)))));
    h.attr("update")(raw);
    return h.attr("hexdigest")();
}

LUMORA_ARGS(QfimArgs, self, circuit_fn, parameters, shots);

// Returns the metric as a QFIMResult, from the cache if it can. The lookup runs before any await,
// so two overlapping calls for the same key may both miss and both compute; the later one then
// replaces the entry of the first.
Coro compute_qfim(Args a) {
    nb::object self = nb::borrow(a.self()), fn = nb::borrow(a[QfimArgs::circuit_fn]),
               params = nb::borrow(a[QfimArgs::parameters]);
    // Read once, so that the lookup and the later store follow the same decision even if the
    // attribute is switched during the await.
    bool use_cache = rt::truthy(rt::getattr(self, N.use_qfim_cache));
    nb::object key;
    if (use_cache) {
        key = rt::call_method(self, N._get_cache_key, {fn.ptr(), params.ptr()});
        nb::object cache = rt::getattr(self, N.qfim_cache);
        PyObject *hit = PyDict_Check(cache.ptr()) ? PyDict_GetItemWithError(cache.ptr(), key.ptr()) : nullptr;
        // A null without a pending error is an ordinary miss; with one, the lookup itself has
        // failed.
        if (!hit && PyErr_Occurred()) throw nb::python_error();
        if (hit) {
            nb::object entry = nb::borrow(hit);
            add_to_counter(self, N.cache_hits);
            logger.debug("QFIM cache hit (key=" + rt::str(key).substr(0, 8) + "...)");
            // The result of a hit gets its own copy of the matrix, so changing it leaves the
            // cached entry as it was. Time and executions are reported as 0, because the stored
            // figures belong to the call that computed the metric.
            nb::object matrix = rt::call_method(rt::getattr(entry, N.qfim), N.copy);
            co_return make_qfim(matrix, 0.0, 0, true);
        }
        // Counted before the computation, so a call that fails further down still counts as a
        // miss. With the cache switched off neither counter moves.
        add_to_counter(self, N.cache_misses);
    }
    double t0 = rt::unix_time();
    std::vector<double> p = qml::param_vector(params);
    const size_t n = p.size();
    nb::object matrix;
    // Without parameters the metric is a 0 by 0 matrix and the engine is not asked.
    if (n == 0) {
        matrix = rt::numpy().attr("zeros")(nb::make_tuple(0, 0));
    } else {
        std::vector<int> which(n);
        // Asks for the metric over all parameters, in their own order, so that rows and columns
        // line up with the gradient.
        for (size_t i = 0; i < n; ++i) which[i] = (int) i;
        std::shared_ptr<qml::MetricJob> job = qml::metric_prepare(fn, p, std::move(which));
        Coro run = qml::metric_await(job);
        co_await std::move(run);
        // The job is shared with the awaited run and stays alive here until that has finished;
        // only then is its buffer moved into the n by n array.
        matrix = rt::to_numpy(std::move(job->metric), {n, n});
    }
    double ms = (rt::unix_time() - t0) * 1000.0;
    // The execution count is 0 because the metric comes from the engine and no circuit goes to the
    // backend for it.
    nb::object result = make_qfim(matrix, ms, 0, false);
    if (use_cache) {
        key = rt::call_method(self, N._get_cache_key, {fn.ptr(), params.ptr()});
        nb::object cache = rt::getattr(self, N.qfim_cache);
        nb::object refs = rt::getattr(self, N._qfim_cache_builders);
        rt::set_item(cache, key, result);
        // The entry keeps the builder alive, so its identity cannot be reused by another.
        rt::set_item(refs, key, fn);
        long long bound = rt::as_int(rt::getattr(self, N.cache_size), "cache_size");
        // One entry was added, so dropping one is enough while the bound stays the same. With a
        // cache_size of 0 the new entry itself is dropped at once, and the result is still
        // returned.
        if ((long long) rt::length(cache) > bound) {
            // A dict iterates in insertion order, so the first key is the oldest entry. A hit does
            // not move an entry back, so one in frequent use is dropped by age like the others.
            nb::object oldest =
                rt::steal_or_throw(PyIter_Next(rt::steal_or_throw(PyObject_GetIter(cache.ptr())).ptr()));
            rt::check(PyObject_DelItem(cache.ptr(), oldest.ptr()) == 0);
            // The builder's reference goes together with the entry; otherwise it would be kept
            // alive for a metric that is no longer stored.
            if (PyDict_Check(refs.ptr()) && PyDict_Contains(refs.ptr(), oldest.ptr()) == 1)
                rt::check(PyObject_DelItem(refs.ptr(), oldest.ptr()) == 0);
        }
    }
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("QFIM computed: " + std::to_string(n) + "\u00d7" + std::to_string(n) + " matrix, 0 executions, " +
                     rt::fixed(ms, 2) + "ms");
    co_return result;
}

LUMORA_ARGS(InvertArgs, self, qfim);

// Adds the regularization to the diagonal and inverts the sum. A parameter that does not affect
// the state has a zero row and column; with 0.01 its diagonal becomes 0.01 and its inverse 100,
// where the bare metric would be singular. A diagonal metric entry of 0.25 becomes 0.26 and about
// 3.85.
nb::object invert_qfim(Args &a) {
    nb::handle np = rt::numpy();
    nb::object q = np.attr("asarray")(a[InvertArgs::qfim]);
    nb::object n = q.attr("shape")[0];
    double reg = rt::as_float(rt::getattr(a.self(), N.regularization), "regularization");
    nb::object scaled = rt::mul(nb::float_(reg), np.attr("eye")(n));
    nb::object r = rt::add(q, scaled);
    try {
        return np.attr("linalg").attr("inv")(r);
    } catch (nb::python_error &e) {
        // Only a failure of the linear algebra leads to the fallback; other errors, such as a
        // wrong type, go on to the caller.
        if (!e.matches(S.linalg_error.get())) throw;
    }
    logger.warning("QFIM inversion failed, using pseudo-inverse");
    // The pseudo-inverse is taken of the same regularised matrix, not of the bare metric.
    return np.attr("linalg").attr("pinv")(r);
}

LUMORA_ARGS(EstimateArgs, self, circuit_fn, parameters, loss_fn, shots, batch_x, batch_y);

// Runs the gradient and the metric one after the other, not at the same time. Each goes through
// the instance by name, so an override of a step is used here as well.
Coro estimate(Args a) {
    using P = EstimateArgs;
    double t0 = rt::unix_time();
    nb::object self = nb::borrow(a.self()), fn = nb::borrow(a[P::circuit_fn]), loss = nb::borrow(a[P::loss_fn]);
    std::vector<double> p = qml::param_vector(a[P::parameters]);
    const size_t n = p.size();
    // A new array made from the converted values, so later changes to the caller's own parameters
    // do not reach the steps below.
    nb::object params = qml::np_vector(p);
    nb::object shots = nb::int_(a.to_int(P::shots));
    // A builder whose circuits the metric cannot read fails before any execution.
    qml::check_metric_circuit(rt::call1(fn, qml::np_vector(p)));
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Computing natural gradient for " + std::to_string(n) +
                     " parameters (shots=" + std::to_string(a.to_int(P::shots)) + ")");
    nb::object g_pending =
        rt::call_method(self, N._parameter_shift_gradient, {fn.ptr(), params.ptr(), loss.ptr(), shots.ptr()});
    nb::object g_pair = co_await g_pending;
    nb::object grad = rt::steal_or_throw(PySequence_GetItem(g_pair.ptr(), 0));
    nb::object g_count = rt::steal_or_throw(PySequence_GetItem(g_pair.ptr(), 1));
    nb::object q_pending = rt::call_method(self, N._compute_qfim, {fn.ptr(), params.ptr(), shots.ptr()});
    nb::object qres = co_await q_pending;
    nb::object inv = rt::call_method(self, N._invert_qfim, {rt::getattr(qres, N.qfim).ptr()});
    // An n by n matrix times a vector of n values; the order of parameters is the same in both,
    // since both come from the same vector.
    nb::object natural = rt::steal_or_throw(PyNumber_MatrixMultiply(inv.ptr(), grad.ptr()));
    double ms = (rt::unix_time() - t0) * 1000.0;
    // Adds what the two steps report: with 3 parameters 6 evaluations for the gradient and 0 for
    // the metric, so 6, whether the metric was cached or not.
    nb::object total = rt::add(g_count, rt::getattr(qres, N.n_circuit_executions));
    bool hit = rt::truthy(rt::getattr(qres, N.cache_hit));
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Natural gradient computed: " + rt::str(total) + " circuit executions, " + rt::fixed(ms, 2) +
                     "ms, QFIM cache_hit=" + (hit ? "True" : "False"));
    // The loss at the unshifted parameters is called directly, without a circuit run, and so is
    // not part of the count.
    nb::object value = rt::call1(loss, params);
    co_return qml::gradient_result(S.grad_result.get(), natural, value, total, ms);
}

LUMORA_ARGS(InitArgs, self, backend, regularization, cache_size, parameter_shift_delta, use_qfim_cache);

void build_estimator(nb::module_ m) {
    using P = InitArgs;
    rt::ClassBuilder cb(m, "NaturalGradientEstimator", {},
                        "Natural gradient estimator: a shift-rule gradient preconditioned by the\n"
                        "Fubini-Study metric (quantum Fisher information / 4) of the state the circuit\n"
                        "builder prepares, computed on the state-vector engine and cached.\n\n"
                        "Args:\n"
                        "    backend: runs the shifted circuits (execute_circuit is awaited for each)\n"
                        "    regularization: added to the metric's diagonal before it is inverted\n"
                        "    cache_size: metrics kept; the oldest is dropped beyond it\n"
                        "    parameter_shift_delta: shift of the gradient's shift rule\n"
                        "    use_qfim_cache: reuse the metric of the same builder and parameters");
    cb.method("__init__",
              rt::sig<P>({Arg("backend"), Arg("regularization", Kind::FloatStrict).def(0.01),
                          Arg("cache_size", Kind::Int).def(100),
                          Arg("parameter_shift_delta", Kind::FloatStrict).def(kHalfPi),
                          Arg("use_qfim_cache", Kind::Bool).def(true)}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  rt::setattr(self, N.backend, a[P::backend]);
                  rt::setattr(self, N.regularization, a[P::regularization]);
                  rt::setattr(self, N.cache_size, a[P::cache_size]);
                  rt::setattr(self, N.parameter_shift_delta, a[P::parameter_shift_delta]);
                  rt::setattr(self, N.use_qfim_cache, a[P::use_qfim_cache]);
                  // The two dicts are filled, trimmed and cleared together under the same keys;
                  // code that removes an entry from one has to remove it from the other.
                  rt::setattr(self, N.qfim_cache, nb::dict());
                  rt::setattr(self, N._qfim_cache_builders, nb::dict());
                  rt::setattr(self, N.cache_hits, nb::int_(0));
                  rt::setattr(self, N.cache_misses, nb::int_(0));
                  logger.info("Initialized natural gradient estimator: regularization=" +
                              rt::repr_float(a.to_double(P::regularization)) +
                              ", cache_size=" + std::to_string(a.to_int(P::cache_size)));
                  return nb::none();
              })
        .coroutine(
            "estimate_natural_gradient",
            rt::sig<EstimateArgs>({Arg("circuit_fn"), Arg("parameters"), Arg("loss_fn"),
                                   Arg("shots", Kind::Int).def(1000), Arg("batch_x").none(), Arg("batch_y").none()}),
            estimate,
            "Estimate the natural gradient (F + regularization * I)^-1 g.\n\n"
            "circuit_fn builds the circuit from the parameters, loss_fn(parameters) gives the loss\n"
            "(2n shifted evaluations for g). batch_x and batch_y are accepted and unused. Returns a\n"
            "GradientResult whose function_value is loss_fn at the parameters.")
        .coroutine("_parameter_shift_gradient",
                   rt::sig<LossArgs>({Arg("circuit_fn"), Arg("parameters"), Arg("loss_fn"), Arg("shots", Kind::Int)}),
                   shift_gradient, "Shift-rule gradient of loss_fn; all 2n evaluations at once")
        .coroutine("_evaluate_loss",
                   rt::sig<LossArgs>({Arg("circuit_fn"), Arg("parameters"), Arg("loss_fn"), Arg("shots", Kind::Int)}),
                   evaluate_loss, "Execute the circuit and return loss_fn(parameters)")
        .coroutine("_compute_qfim", rt::sig<QfimArgs>({Arg("circuit_fn"), Arg("parameters"), Arg("shots", Kind::Int)}),
                   compute_qfim, "Fubini-Study metric of circuit_fn(parameters), cached")
        .method("_invert_qfim", rt::sig<InvertArgs>({Arg("qfim")}), invert_qfim, "Inverse of the regularised metric")
        .method("_get_cache_key", rt::sig<CacheKeyArgs>({Arg("circuit_fn"), Arg("parameters")}), cache_key,
                "Cache key naming the builder object, the parameter count and values")
        .method(
            "get_statistics", {},
            [](Args &a) -> nb::object {
                nb::handle self = a.self();
                nb::dict d;
                nb::object hits = rt::getattr(self, N.cache_hits), misses = rt::getattr(self, N.cache_misses);
                // Here cache_size is the number of metrics held now, not the limit of the same
                // name set in the constructor.
                d["cache_size"] = nb::int_((long long) rt::length(rt::getattr(self, N.qfim_cache)));
                d["cache_hits"] = hits;
                d["cache_misses"] = misses;
                nb::object sum = rt::add(hits, misses);
                // Before the first lookup the sum is 0, and the rate is given as 0.0 instead of
                // dividing by it. Three hits and one miss give 0.75.
                d["cache_hit_rate"] = rt::to_double(sum) > 0 ? rt::div(hits, sum) : nb::object(nb::float_(0.0));
                d["regularization"] = rt::getattr(self, N.regularization);
                return d;
            },
            "Cache statistics")
        .method(
            "clear_cache", {},
            [](Args &a) -> nb::object {
                // Empties the existing dicts in place and sets the counters back, so the hit rate
                // starts again at 0.0.
                rt::getattr(a.self(), N.qfim_cache).attr("clear")();
                rt::getattr(a.self(), N._qfim_cache_builders).attr("clear")();
                rt::setattr(a.self(), N.cache_hits, nb::int_(0));
                rt::setattr(a.self(), N.cache_misses, nb::int_(0));
                return nb::none();
            },
            "Clear the metric cache and its counters");
    cb.build();
}

} // namespace

LUMORA_MODULE(curvewalk, m) {
    m.attr("__doc__") = "Natural gradient estimator preconditioned by the Fubini-Study metric.";
    // Has to come before anything that uses N, which includes the estimator's constructor.
    N.intern_all();
    qml::export_interface(m, {"QuantumBackend"});
    nb::object slope = rt::import("lumora.ml.slopewright");
    // The result class is taken from the other module and not defined again, so results of both
    // are instances of one class.
    m.attr("GradientResult") = slope.attr("GradientResult");
    qml::export_modules(m, kModule);
    S.grad_result.set(slope.attr("GradientResult"));
    S.gather.set(rt::import("asyncio").attr("gather"));
    S.linalg_error.set(rt::numpy().attr("linalg").attr("LinAlgError"));
    S.md5.set(rt::import("hashlib").attr("md5"));
    {
        // make_qfim builds its results from this class, so it is stored in S before the estimator
        // is made available.
        rt::ClassBuilder cb(m, "QFIMResult", {}, "Metric tensor with its cost and cache flag");
        cb.field("qfim", "np.ndarray")
            .field("computation_time_ms", "float")
            .field("n_circuit_executions", "int")
            .field("cache_hit", "bool", nb::bool_(false));
        S.qfim_result.set(cb.build_dataclass());
    }
    build_estimator(m);
}
