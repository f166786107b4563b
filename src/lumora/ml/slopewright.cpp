// Gradients of a loss over a parametrised circuit run on a backend: the
// parameter-shift rule (all parameters in flight at once), forward differences,
// and a natural gradient preconditioned by the state's Fubini-Study metric,
// computed on the engine.
#include <lumora/qml/gradient.hpp>
#include <lumora/qml/metric.hpp>

#include <cmath>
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

// Estimates how a scalar loss changes with the parameters of a circuit, and registers the Python
// classes that do so. run_point is the common step: build a circuit, await the backend, apply the
// loss. single_gradient combines two such runs, and the full, stochastic and Hessian coroutines
// reach it through the Python method _compute_single_gradient. The natural gradient takes its
// plain gradient from an inner QuantumGradientComputer and then solves against a metric. S holds
// classes that these coroutines need when they run, so the module init has to fill it first.
constexpr const char *kModule = "lumora.ml.slopewright";
// Default shift. Its sine is 1, so the divisor 2 sin(s) in single_gradient becomes 2.
constexpr double kHalfPi = 1.5707963267948966;
// Distance moved to either side in compute_hessian, which puts the two gradients compared there
// 0.02 apart.
constexpr double kHessianStep = 0.01;

rt::Logger logger(kModule);

// The names become members of N. The module init calls intern_all before it builds the classes, so
// the coroutines find them ready for attribute lookups and method calls.
LUMORA_NAMES(execute_circuit, _compute_single_gradient, compute_gradients, _compute_fisher_matrix, shift, backend,
             epsilon, regularization, slopewright, gradients, function_value, n_circuit_executions, cancel);

struct State {
    // Filled at import and read by later calls: grad_result by make_result, qgc_cls by the
    // constructor of NaturalGradientComputer, linalg_error by the fallback in natural_gradients.
    rt::Immortal grad_result, qgc_cls, gather, ensure_future, linalg_error;
};
State S;

// Shared by the four coroutines that return a GradientResult; compute_hessian returns a bare array
// instead. n_exec counts circuit runs on the backend and ms is elapsed time in milliseconds.
nb::object make_result(nb::handle gradients, nb::handle function_value, long long n_exec, double ms) {
    return qml::gradient_result(S.grad_result.get(), gradients, function_value, nb::int_(n_exec), ms);
}

// Builds the circuit for `params`, awaits its execution with the backend's
// default shots, and returns the loss of the result.
Coro run_point(nb::object backend, nb::object builder, nb::object loss, std::vector<double> params) {
    // A new array is made for this run, so a builder that writes to its argument does not disturb
    // the parameters of another run.
    nb::object arr = qml::np_vector(std::move(params));
    nb::object circuit = rt::call1(builder, arr);
    nb::object pending = rt::call_method(backend, N.execute_circuit, {circuit.ptr()});
    nb::object result = co_await pending;
    // The loss is called as a plain function: its return value is not awaited. It stays a Python
    // object here, and the callers decide when to turn it into a double.
    co_return rt::call1(loss, result);
}

double shift_of(nb::handle self) { return rt::as_float(rt::getattr(self, N.shift), "shift"); }

// ------------------------------------------------------------------ QuantumGradientComputer

LUMORA_ARGS(SingleGradientArgs, self, circuit_builder, loss_function, parameters, param_idx);

// Gradient of one parameter from two runs that differ in entry k alone. The runs are awaited one
// after the other; parallel work comes from compute_gradients, which has many of these coroutines
// in flight.
Coro single_gradient(Args a) {
    using P = SingleGradientArgs;
    // Owning references keep these objects alive while the coroutine is suspended in the awaits
    // below.
    nb::object self = nb::borrow(a.self()), builder = nb::borrow(a[P::circuit_builder]),
               loss = nb::borrow(a[P::loss_function]);
    std::vector<double> p = qml::param_vector(a[P::parameters]);
    size_t k = qml::norm_index(a.to_int(P::param_idx), p.size());
    nb::object backend = rt::getattr(self, N.backend);
    // Read once, before the first await, so that both runs and the divisor use the same shift even
    // if the attribute is changed meanwhile.
    const double shift = shift_of(self);
    std::vector<double> plus(p);
    plus[k] += shift;
    Coro run_plus = run_point(backend, builder, loss, std::move(plus));
    nb::object loss_plus = co_await std::move(run_plus);
    std::vector<double> minus(p);
    minus[k] -= shift;
    Coro run_minus = run_point(backend, builder, loss, std::move(minus));
    nb::object loss_minus = co_await std::move(run_minus);
    // The general two-term rule; it equals half the difference at shift pi/2.
    nb::object denom = nb::float_(2.0 * std::sin(shift));
    // With loss cos(x), x = pi/2 and shift pi/6 the runs give -0.5 and 0.5, and the divisor is 2 *
    // 0.5 = 1. The result is -1, which is the exact derivative -sin(pi/2).
    nb::object grad = rt::div(rt::sub(loss_plus, loss_minus), denom);
    // The pair is (gradient, circuits run). compute_gradients reads both items, while the other
    // callers take the first through first_of, so an override of _compute_single_gradient has to
    // keep this layout.
    co_return nb::make_tuple(grad, 2);
}

// The shared head of the gradient coroutines.
LUMORA_ARGS(GradientArgs, self, circuit_builder, loss_function, parameters);
LUMORA_ARGS(ComputeGradientsArgs, self, circuit_builder, loss_function, parameters, frozen_indices);

// Collects the indices that are not frozen, starts one task for each, gathers them and then runs
// the unshifted circuit for the function value. Frozen parameters keep a gradient of 0.0 and cost
// no execution.
Coro compute_gradients(Args a) {
    using P = ComputeGradientsArgs;
    double t0 = rt::unix_time();
    nb::object self = nb::borrow(a.self()), builder = nb::borrow(a[P::circuit_builder]),
               loss = nb::borrow(a[P::loss_function]);
    std::vector<double> p = qml::param_vector(a[P::parameters]);
    const size_t n = p.size();
    // PySet_New with a null argument gives an empty set. Duplicates in the list collapse, and an
    // entry outside 0..n-1, such as -1, matches no parameter because the lookup below uses the
    // plain index.
    nb::object frozen =
        nb::steal(rt::check(PySet_New(a.is_none(P::frozen_indices) ? nullptr : a[P::frozen_indices].ptr())));
    nb::object arr = qml::np_vector(p);

    // Maps a task's position to its parameter. With n = 4 and index 1 frozen it holds 0, 2, 3, so
    // the second result is stored in grads[2] and grads[1] stays 0.0.
    std::vector<size_t> evaluated;
    rt::Pacer pace;
    for (size_t k = 0; k < n; ++k) {
        co_await pace;
        nb::object key = nb::int_((long long) k);
        int has = PySet_Contains(frozen.ptr(), key.ptr());
        // PySet_Contains returns -1 with a Python error set, which must not be taken for
        // "present".
        rt::check(has >= 0);
        if (!has) evaluated.push_back(k);
    }
    // Started a slice at a time, so that many parameters never hold the loop.
    auto make = [&](size_t i) {
        // The lambda captures by reference. What it uses lives in this coroutine's frame, which
        // stays alive while starting is awaited below.
        nb::object key = nb::int_((long long) evaluated[i]);
        // The call goes through the Python attribute, so a subclass that overrides
        // _compute_single_gradient is honoured.
        return rt::call_method(self, N._compute_single_gradient, {builder.ptr(), loss.ptr(), arr.ptr(), key.ptr()});
    };
    Coro starting = rt::start_tasks(evaluated.size(), make, true);
    nb::object started = co_await std::move(starting);
    std::vector<double> grads(n, 0.0);
    long long counter = 0;
    // When every parameter is frozen, or there are none, nothing was started and the gather step
    // is skipped; the base run still happens.
    if (PyList_GET_SIZE(started.ptr()) > 0) {
        // The first failure ends the request: nothing else is left running.
        Coro gathering = rt::gather_tasks(started);
        nb::object results = co_await std::move(gathering);
        std::vector<nb::object> items = rt::seq_items(results);
        // Starting stops at the first failure, and gathering then raises it.
        if (items.size() != evaluated.size()) rt::raise_runtime_error("gradient evaluations returned the wrong count");
        for (size_t i = 0; i < items.size(); ++i) {
            nb::object g = rt::steal_or_throw(PySequence_GetItem(items[i].ptr(), 0));
            nb::object c = rt::steal_or_throw(PySequence_GetItem(items[i].ptr(), 1));
            grads[evaluated[i]] = rt::to_double(g);
            counter += rt::as_int(c, "execution count");
        }
    }
    nb::object backend = rt::getattr(self, N.backend);
    // The unshifted run comes after the gradients have succeeded, so a failed evaluation raises
    // before this execution is spent.
    Coro base = run_point(backend, builder, loss, p);
    nb::object value = co_await std::move(base);
    counter += 1;
    double ms = (rt::unix_time() - t0) * 1000.0;
    // The level is tested first so that the message is not put together when debug output is off.
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Computed " + std::to_string(evaluated.size()) + " gradients with " + std::to_string(counter) +
                     " circuit executions in " + rt::fixed(ms, 2) + "ms");
    // Two executions per evaluated parameter plus the base run: 3 evaluated parameters report 7.
    // The counter summed from the tasks' own reports goes to the log.
    co_return make_result(qml::np_vector(std::move(grads)), value, 2 * (long long) evaluated.size() + 1, ms);
}

// Awaits the Python method for one parameter at point p and passes its (gradient, count) pair on
// unchanged. Taking p by value lets compute_hessian move a shifted copy in, while
// compute_stochastic passes its own vector and keeps it.
Coro single_at(nb::object self, nb::object builder, nb::object loss, std::vector<double> p, size_t k) {
    nb::object arr = qml::np_vector(std::move(p));
    nb::object key = nb::int_((long long) k);
    nb::object pending =
        rt::call_method(self, N._compute_single_gradient, {builder.ptr(), loss.ptr(), arr.ptr(), key.ptr()});
    nb::object r = co_await pending;
    co_return r;
}

nb::object first_of(nb::handle pair) { return rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 0)); }

LUMORA_ARGS(StochasticArgs, self, circuit_builder, loss_function, parameters, batch_size);

// Evaluates a random subset of the parameters, one at a time, and leaves 0.0 in the entries that
// were not drawn. The drawn entries are not rescaled for the size of the subset.
Coro compute_stochastic(Args a) {
    using P = StochasticArgs;
    double t0 = rt::unix_time();
    nb::object self = nb::borrow(a.self()), builder = nb::borrow(a[P::circuit_builder]),
               loss = nb::borrow(a[P::loss_function]);
    std::vector<double> p = qml::param_vector(a[P::parameters]);
    const size_t n = p.size();
    long long batch = a.to_int(P::batch_size);
    // Drawing without replacement cannot yield more than n indices, so the batch is capped. With
    // 10 parameters and batch 4 there are 2 * 4 + 1 = 9 executions; with 3 parameters and batch 4
    // there are 7.
    long long take = std::min(batch, (long long) n);
    // Without replacement the indices are distinct, so no slot of grads is computed twice.
    nb::object drawn =
        rt::numpy_random().attr("choice")(nb::int_((long long) n), nb::int_(take), nb::arg("replace") = false);
    std::vector<double> grads(n, 0.0);
    long long counter = 0;
    std::vector<nb::object> order = rt::seq_items(drawn);
    rt::Pacer pace;
    for (const nb::object &idx : order) {
        co_await pace;
        size_t k = qml::norm_index(rt::as_int(idx, "index"), n);
        Coro one = single_at(self, builder, loss, p, k);
        nb::object pair = co_await std::move(one);
        grads[k] = rt::to_double(first_of(pair));
        counter += 2;
    }
    nb::object backend = rt::getattr(self, N.backend);
    Coro base = run_point(backend, builder, loss, p);
    nb::object value = co_await std::move(base);
    counter += 1;
    double ms = (rt::unix_time() - t0) * 1000.0;
    co_return make_result(qml::np_vector(std::move(grads)), value, counter, ms);
}

// Central difference of the parameter's own gradient, which gives the second derivative on the
// diagonal alone. Each entry needs two gradients of two circuits, so 3 parameters cost 12
// executions, run in sequence.
Coro compute_hessian(Args a) {
    using P = GradientArgs;
    nb::object self = nb::borrow(a.self()), builder = nb::borrow(a[P::circuit_builder]),
               loss = nb::borrow(a[P::loss_function]);
    std::vector<double> p = qml::param_vector(a[P::parameters]);
    const size_t n = p.size();
    std::vector<double> h(n, 0.0);
    rt::Pacer pace;
    for (size_t i = 0; i < n; ++i) {
        co_await pace;
        // Both copies start from the original p, so a step made for one parameter does not carry
        // over to the next.
        std::vector<double> up(p), down(p);
        up[i] += kHessianStep;
        down[i] -= kHessianStep;
        Coro plus = single_at(self, builder, loss, std::move(up), i);
        nb::object gp = co_await std::move(plus);
        Coro minus = single_at(self, builder, loss, std::move(down), i);
        nb::object gm = co_await std::move(minus);
        // For a gradient of 1.02 at the upper point and 0.98 at the lower one the entry is 0.04 /
        // 0.02 = 2.
        h[i] = (rt::to_double(first_of(gp)) - rt::to_double(first_of(gm))) / (2.0 * kHessianStep);
    }
    co_return qml::np_vector(std::move(h));
}

LUMORA_ARGS(QgcInitArgs, self, backend, shift_amount);

void build_qgc(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumGradientComputer", {},
                        "Compute gradients of quantum circuits using parameter shift rule.\n\n"
                        "compute_gradients puts every parameter's evaluation in flight at once (two\n"
                        "executions each, plus one for the function value): a backend that bills per\n"
                        "execution bills all of them.\n\n"
                        "Args:\n"
                        "    backend: runs the shifted circuits\n"
                        "    shift_amount: parameter shift s; the gradient is (f(x + s) - f(x - s)) / (2 sin s)");
    cb.method("__init__", rt::sig<QgcInitArgs>({Arg("backend"), Arg("shift_amount", Kind::FloatStrict).def(kHalfPi)}),
              [](Args &a) -> nb::object {
                  nb::setattr(a.self(), "backend", a[QgcInitArgs::backend]);
                  nb::setattr(a.self(), "shift", a[QgcInitArgs::shift_amount]);
                  nb::setattr(a.self(), "_cache", nb::dict());
                  return nb::none();
              })
        .coroutine("compute_gradients",
                   rt::sig<ComputeGradientsArgs>({Arg("circuit_builder"), Arg("loss_function"), Arg("parameters"),
                                                  Arg("frozen_indices", Kind::List).none()}),
                   compute_gradients, "Compute gradients using parameter shift rule")
        .coroutine("compute_gradient_stochastic",
                   rt::sig<StochasticArgs>({Arg("circuit_builder"), Arg("loss_function"), Arg("parameters"),
                                            Arg("batch_size", Kind::Int).def(4)}),
                   compute_stochastic, "Compute stochastic gradient using random parameter subset")
        .coroutine("compute_hessian_diagonal",
                   rt::sig<GradientArgs>({Arg("circuit_builder"), Arg("loss_function"), Arg("parameters")}),
                   compute_hessian, "Compute diagonal of Hessian matrix")
        .coroutine("_compute_single_gradient",
                   rt::sig<SingleGradientArgs>(
                       {Arg("circuit_builder"), Arg("loss_function"), Arg("parameters"), Arg("param_idx", Kind::Int)}),
                   single_gradient, "Compute gradient for a single parameter")
        .method(
            "clear_cache", {},
            [](Args &a) -> nb::object {
                a.self().attr("_cache").attr("clear")();
                return nb::none();
            },
            "Clear computation cache");
    // Keeps the class itself, so NaturalGradientComputer goes on building this one even if the
    // name is rebound on the module.
    S.qgc_cls.set(cb.build());
}

// ------------------------------------------------------------------ FiniteDifferenceGradient

Coro fd_gradients(Args a) {
    using P = GradientArgs;
    // Timing starts before the base run, so the reported time covers all n + 1 executions and the
    // waits between them.
    double t0 = rt::unix_time();
    nb::object self = nb::borrow(a.self()), builder = nb::borrow(a[P::circuit_builder]),
               loss = nb::borrow(a[P::loss_function]);
    std::vector<double> p = qml::param_vector(a[P::parameters]);
    const size_t n = p.size();
    nb::object backend = rt::getattr(self, N.backend);
    Coro base_run = run_point(backend, builder, loss, p);
    // One base value serves as the subtrahend of every step and as the function value of the
    // result. That is why n parameters need n + 1 executions and not 2n.
    nb::object base = co_await std::move(base_run);
    std::vector<double> grads(n, 0.0);
    rt::Pacer pace;
    for (size_t i = 0; i < n; ++i) {
        co_await pace;
        // Read again for each parameter, but the same object moves the parameter and divides the
        // difference, so a change of the attribute between steps cannot mix two step sizes.
        nb::object eps = rt::getattr(self, N.epsilon);
        std::vector<double> q(p);
        q[i] += rt::as_float(eps, "epsilon");
        Coro step = run_point(backend, builder, loss, std::move(q));
        nb::object value = co_await std::move(step);
        // For loss x * x at x = 1 and epsilon 1e-4 this is (1.00020001 - 1) / 1e-4, about 2.0001
        // against the exact 2. The excess equals epsilon here, as a forward difference has an
        // error of first order in the step.
        grads[i] = rt::to_double(rt::div(rt::sub(value, base), eps));
    }
    double ms = (rt::unix_time() - t0) * 1000.0;
    co_return make_result(qml::np_vector(std::move(grads)), base, (long long) n + 1, ms);
}

LUMORA_ARGS(FdInitArgs, self, backend, epsilon);

void build_fd(nb::module_ m) {
    rt::ClassBuilder cb(m, "FiniteDifferenceGradient", {},
                        "Compute gradients using finite differences\n\n"
                        "Fallback method when parameter shift is not applicable\n\n"
                        "Args:\n"
                        "    backend: runs the circuits\n"
                        "    epsilon: step of the forward difference (f(x + epsilon) - f(x)) / epsilon");
    cb.method("__init__", rt::sig<FdInitArgs>({Arg("backend"), Arg("epsilon", Kind::FloatStrict).def(1e-4)}),
              [](Args &a) -> nb::object {
                  nb::setattr(a.self(), "backend", a[FdInitArgs::backend]);
                  nb::setattr(a.self(), "epsilon", a[FdInitArgs::epsilon]);
                  return nb::none();
              })
        .coroutine("compute_gradients",
                   rt::sig<GradientArgs>({Arg("circuit_builder"), Arg("loss_function"), Arg("parameters")}),
                   fd_gradients, "Compute gradients using finite differences");
    cb.build();
}

// ------------------------------------------------------------------ NaturalGradientComputer

std::vector<int> all_indices(size_t n) {
    // Selects the whole parameter list for metric_prepare, which takes int indices; the size limit
    // in fisher_matrix keeps the cast within range.
    std::vector<int> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (int) i;
    return v;
}

LUMORA_ARGS(FisherArgs, self, circuit_builder, parameters);

// Computes the full n by n metric. The method touches neither the backend nor the loss; it needs
// just the builder and the point.
Coro fisher_matrix(Args a) {
    nb::object builder = nb::borrow(a[FisherArgs::circuit_builder]);
    std::vector<double> p = qml::param_vector(a[FisherArgs::parameters]);
    const size_t n = p.size();
    // The shift binds tighter than the comparison, so the limit is 1048576 parameters, and exactly
    // that many still pass. The test comes before the index list is built.
    if (n > (size_t) 1 << 20) rt::raise_value_error("too many parameters for the metric: " + std::to_string(n));
    std::shared_ptr<qml::MetricJob> job = qml::metric_prepare(builder, p, all_indices(n));
    Coro run = qml::metric_await(job);
    co_await std::move(run);
    // The buffer is moved out of the job, so job->metric must not be read after this. Its n * n
    // entries become an n by n array.
    co_return rt::to_numpy(std::move(job->metric), {n, n});
}

LUMORA_ARGS(OverlapArgs, self, circuit_builder, parameters, i, j);

// Prepares a metric for the one or two parameters asked for, so a single entry does not need the
// full matrix.
Coro parameter_overlap(Args a) {
    using P = OverlapArgs;
    nb::object builder = nb::borrow(a[P::circuit_builder]);
    std::vector<double> p = qml::param_vector(a[P::parameters]);
    size_t i = qml::norm_index(a.to_int(P::i), p.size());
    size_t j = qml::norm_index(a.to_int(P::j), p.size());
    // Equal indices are listed once, which turns a diagonal request into a 1 by 1 metric.
    std::vector<int> which{(int) i};
    if (j != i) which.push_back((int) j);
    std::shared_ptr<qml::MetricJob> job = qml::metric_prepare(builder, p, std::move(which));
    Coro run = qml::metric_await(job);
    co_await std::move(run);
    const size_t m = job->which.size();
    // The last entry of the first row. Two different indices give m = 2 and position 1, the
    // off-diagonal entry; equal ones give m = 1 and position 0, the diagonal.
    co_return nb::float_(job->metric[m - 1]);
}

// Awaits the plain gradient first and the metric second, adds the regularization, and solves
// metric * x = gradient for x. The loss value and the execution count are taken over from the
// plain result.
Coro natural_gradients(Args a) {
    using P = GradientArgs;
    double t0 = rt::unix_time();
    nb::object self = nb::borrow(a.self()), builder = nb::borrow(a[P::circuit_builder]),
               loss = nb::borrow(a[P::loss_function]);
    std::vector<double> p = qml::param_vector(a[P::parameters]);
    const size_t n = p.size();
    // Separate from the array handed to the builder in the check below, so a builder that changes
    // its argument there does not shift the point used for the gradient.
    nb::object arr = qml::np_vector(p);
    // A builder whose circuits the metric cannot read fails before any execution.
    qml::check_metric_circuit(rt::call1(builder, qml::np_vector(p)));
    nb::object computer = rt::getattr(self, N.slopewright);
    nb::object pending = rt::call_method(computer, N.compute_gradients, {builder.ptr(), loss.ptr(), arr.ptr()});
    nb::object plain = co_await pending;
    nb::object fisher_pending = rt::call_method(self, N._compute_fisher_matrix, {builder.ptr(), arr.ptr()});
    nb::object fisher = co_await fisher_pending;
    nb::handle np = rt::numpy();
    double reg = rt::as_float(rt::getattr(self, N.regularization), "regularization");
    nb::object eye = np.attr("eye")(nb::int_((long long) n));
    nb::object scaled = rt::mul(nb::float_(reg), eye);
    // The sum is written into the array that _compute_fisher_matrix returned, so an override
    // should hand over an array it does not keep. A parameter without influence on the state gives
    // a zero row; a regularization of 1e-8 makes its diagonal entry 1e-8, and the row no longer
    // makes the matrix singular.
    fisher = rt::steal_or_throw(PyNumber_InPlaceAdd(fisher.ptr(), scaled.ptr()));
    nb::object plain_grads = rt::getattr(plain, N.gradients);
    nb::object natural;
    try {
        natural = np.attr("linalg").attr("solve")(fisher, plain_grads);
    } catch (nb::python_error &e) {
        // A LinAlgError alone leads to the fallback. Other Python errors, such as a wrong type, go
        // on to the caller.
        if (!e.matches(S.linalg_error.get())) throw;
        logger.warning("Fisher matrix singular, using standard gradients");
        // The result then carries the very array of the plain gradient, not a copy.
        natural = plain_grads;
    }
    double ms = (rt::unix_time() - t0) * 1000.0;
    nb::object value = rt::getattr(plain, N.function_value);
    long long count = rt::as_int(rt::getattr(plain, N.n_circuit_executions), "n_circuit_executions");
    co_return make_result(natural, value, count, ms);
}

LUMORA_ARGS(NaturalInitArgs, self, backend, regularization);

void build_natural(nb::module_ m) {
    rt::ClassBuilder cb(m, "NaturalGradientComputer", {},
                        "Compute quantum natural gradients\n\n"
                        "Uses Quantum Fisher Information Matrix: the Fubini-Study metric of the state\n"
                        "the circuit prepares, computed on the state-vector engine (no backend runs).\n\n"
                        "Args:\n"
                        "    backend: runs the parameter-shift gradient that the metric preconditions\n"
                        "    regularization: added to the metric's diagonal before solving");
    using P = NaturalInitArgs;
    cb.method("__init__", rt::sig<P>({Arg("backend"), Arg("regularization", Kind::FloatStrict).def(1e-8)}),
              [](Args &a) -> nb::object {
                  nb::setattr(a.self(), "backend", a[P::backend]);
                  nb::setattr(a.self(), "regularization", a[P::regularization]);
                  // Built from the backend alone, so the inner computer uses the default shift of
                  // pi/2. It keeps the backend it was given here: assigning a new backend to the
                  // outer object later does not reach it.
                  nb::setattr(a.self(), "slopewright", rt::call1(S.qgc_cls.get(), a[P::backend]));
                  return nb::none();
              })
        .coroutine("compute_natural_gradients",
                   rt::sig<GradientArgs>({Arg("circuit_builder"), Arg("loss_function"), Arg("parameters")}),
                   natural_gradients, "Compute natural gradients using QFIM")
        .coroutine("_compute_fisher_matrix", rt::sig<FisherArgs>({Arg("circuit_builder"), Arg("parameters")}),
                   fisher_matrix, "Fubini-Study metric of the state circuit_builder(parameters) prepares")
        .coroutine(
            "_compute_parameter_overlap",
            rt::sig<OverlapArgs>({Arg("circuit_builder"), Arg("parameters"), Arg("i", Kind::Int), Arg("j", Kind::Int)}),
            parameter_overlap, "Entry (i, j) of the Fubini-Study metric");
    cb.build();
}

} // namespace

LUMORA_MODULE(slopewright, m) {
    m.attr("__doc__") = "Circuit gradients of a loss: parameter shift, finite differences and natural gradient.";
    // Has to come before the builders and before any call that looks up an attribute through N.
    N.intern_all();
    qml::export_interface(m, {"ExecutionResult", "QuantumBackend", "QuantumCircuit"});
    qml::export_modules(m, kModule);
    qml::export_dataclass(m);
    qml::export_typing(m);
    nb::object asyncio = rt::import("asyncio");
    S.gather.set(asyncio.attr("gather"));
    S.ensure_future.set(asyncio.attr("ensure_future"));
    S.linalg_error.set(rt::numpy().attr("linalg").attr("LinAlgError"));
    {
        rt::ClassBuilder cb(m, "GradientResult", {}, "Result from gradient computation");
        cb.field("gradients", "np.ndarray")
            .field("function_value", "float")
            .field("n_circuit_executions", "int")
            .field("computation_time_ms", "float");
        // Stored before the computer classes are built, so the result type is in place by the time
        // one of their methods can run.
        S.grad_result.set(cb.build_dataclass());
    }
    build_qgc(m);
    build_fd(m);
    build_natural(m);
}
