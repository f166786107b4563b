// Batch SPSA: one ±1 direction per call shared by every sample, all 2·B
// perturbed circuits handed to the batch manager at once; and a variant that
// runs the scheme on a random subset of the batch.
#include <lumora/qml/gradient.hpp>
#include <lumora/spsa/result.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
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
// The vector has 2^n doubles, so 26 qubits already take 67,108,864 entries, or 512 MiB. Each
// further qubit doubles that.
constexpr int kMaxCountQubits = 26;

rt::Logger logger(kModule);

// These become the members of N, used for attribute and method access throughout. The module's
// init interns them before anything else uses them, and a new name must be added here first.
LUMORA_NAMES(backend, batch_manager, c_decay, a_decay, c_initial, a_initial, iteration, total_circuits, total_time_ms,
             _current_full_model, parameters, build_circuit, _process_measurements, _process_result,
             get_gain_parameters, execute_batch, subsample_size, copy);

// Objects made once at module init and read by the estimators: the result class, the base class of
// the subsampled variant, the default manager class, and the keyword-name tuples for
// execute_batch.
struct State {
    rt::Immortal grad_result, parallel_cls, batch_manager_cls;
    PyObject *batch_kw = nullptr, *shots_kw = nullptr;
};
State S;

using qml::attr_float;
using qml::attr_int;

// The parameters and build_circuit are taken from the model's "tessel" attribute when it has one,
// otherwise from the model itself. Both prepare and process_result go through here, so circuits
// are built and measured by the same object.
nb::object layer_of(nb::handle model) {
    nb::object t = rt::optional_attr(model, "tessel");
    return t.is_valid() ? t : nb::borrow(model);
}

// Steps shared by both estimators: gains, δ, and the plus-then-minus circuits.
struct Prepared {
    // The perturbation size c_k enters the gradient. The step gain a_k is carried along just to be
    // reported in the result's metadata.
    double c_k = 0.0, a_k = 0.0;
    std::vector<double> delta;
    nb::object circuits; // list: plus circuits, then minus circuits
};

// Builds all circuits at two perturbed points and puts the layer back before returning. It does
// not suspend, so no other coroutine on the same event loop can see the layer at a perturbed
// point, and the circuits run after the restore.
Prepared prepare(nb::handle self, nb::handle model, const std::vector<nb::object> &samples) {
    rt::setattr(self, N._current_full_model, model);
    nb::object layer = layer_of(model);
    // A copy is taken so that the restore does not depend on the array the layer holds while its
    // parameters are being replaced.
    nb::object saved = rt::call_method(rt::getattr(layer, N.parameters), N.copy);
    std::vector<double> theta = qml::param_vector(saved);
    const size_t n = theta.size();
    Prepared p;
    {
        // The gains use the count of estimates finished so far, so the first one runs with
        // iteration 0. The call goes through the Python method, which lets a subclass supply its
        // own gain schedule.
        nb::object it = rt::getattr(self, N.iteration);
        std::tie(p.c_k, p.a_k) = qml::gain_pair(rt::call_method(self, N.get_gain_parameters, {it.ptr()}));
    }
    p.delta = qml::random_signs(n);
    std::vector<double> plus(theta), minus(theta);
    // All parameters move at once, which is why two points are enough whatever the parameter
    // count. With theta = [0.5, 1.0], c_k = 0.1 and delta = [+1, -1], plus is [0.6, 0.9] and minus
    // is [0.4, 1.1].
    for (size_t i = 0; i < n; ++i) {
        plus[i] = theta[i] + p.c_k * p.delta[i];
        minus[i] = theta[i] - p.c_k * p.delta[i];
    }
    nb::object plus_arr = qml::np_vector(std::move(plus)), minus_arr = qml::np_vector(std::move(minus));
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Building " + std::to_string(2 * samples.size()) + " circuits for batch gradient...");
    nb::list plus_c, minus_c;
    try {
        // Both circuits of a sample are built in one round, so the layer has to be switched to the
        // right point before each build. Separate lists keep the two halves apart despite the
        // interleaved building.
        for (size_t i = 0; i < samples.size(); ++i) {
            rt::setattr(layer, N.parameters, plus_arr);
            plus_c.append(rt::call_method(layer, N.build_circuit, {samples[i].ptr()}));
            rt::setattr(layer, N.parameters, minus_arr);
            minus_c.append(rt::call_method(layer, N.build_circuit, {samples[i].ptr()}));
            // This sits inside the try so that an interruption of a long build also restores the
            // parameters.
            rt::check_signals_every(i, 64);
        }
    } catch (...) {
        // A failed build must not leave the layer at a perturbed point.
        rt::keep_error([&] { rt::setattr(layer, N.parameters, saved); });
        throw;
    }
    rt::setattr(layer, N.parameters, saved);
    p.circuits = rt::snapshot(plus_c);
    // Both bounds are clipped to the list's length, which makes this an append of the whole minus
    // list. For three samples, indices 0 to 2 are the plus circuits and 3 to 5 the minus ones;
    // both_losses relies on that order.
    rt::check(PyList_SetSlice(p.circuits.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, minus_c.ptr()) == 0);
    return p;
}

// Mean loss of the first (or second) half of the results against the targets.
// A coroutine (its result a float) that gives the loop turns over a long batch.
Coro half_loss(nb::object self, nb::object model, nb::object loss, std::vector<nb::object> results, size_t from,
               size_t count, std::vector<nb::object> ys, size_t divisor) {
    // The arguments are taken by value because the body continues after suspensions, when
    // references into the caller's temporaries might no longer be valid.
    double total = 0.0;
    rt::Pacer pace;
    // The loop ends at the shortest of count, the available results and the targets, so neither
    // vector is read past its end. The offset applies to the results alone: both halves are
    // compared with the same targets, starting at ys[0].
    for (size_t i = 0; i < count && from + i < results.size() && i < ys.size(); ++i) {
        co_await pace;
        // Called as a method on self, so a subclass can change how a result becomes a model
        // output.
        nb::object out = rt::call_method(self, N._process_result, {model.ptr(), results[from + i].ptr()});
        // The loss receives the output first and the target second, and must return something
        // convertible to a float.
        nb::object l = rt::steal_or_throw(PyObject_CallFunctionObjArgs(loss.ptr(), out.ptr(), ys[i].ptr(), nullptr));
        total += rt::to_double(l);
    }
    co_return nb::float_(total / (double) divisor);
}

// Both halves' mean losses, the plus half first.
Coro both_losses(nb::object self, nb::object model, nb::object loss, std::vector<nb::object> results, size_t half,
                 size_t plus_count, std::vector<nb::object> ys) {
    // The sizes are unsigned, so the test prevents a wrap to a huge count. With half = 3 and 2
    // results the minus count is 0; with 6 results it is 3.
    const size_t minus_count = results.size() > half ? results.size() - half : 0;
    Coro plus = half_loss(self, model, loss, results, 0, plus_count, ys, half);
    // The plus half finishes before the minus half is started, so the loss function sees its calls
    // in a fixed order and the two halves do not interleave.
    nb::object lp = co_await std::move(plus);
    Coro minus = half_loss(self, model, loss, results, half, minus_count, ys, half);
    nb::object lm = co_await std::move(minus);
    co_return nb::make_tuple(lp, lm);
}

// Runs at the end of a successful estimate. A failed build, execution or loss call therefore
// leaves the counters alone, and a retry uses the same gains.
void advance(nb::handle self, long long n_circuits, double ms, long long &it_now) {
    // The counters are read here, not remembered from the start, because other estimates on this
    // object may have finished during the awaits. All three are read before the first write, so a
    // value that cannot be converted leaves them unchanged.
    it_now = attr_int(self, N.iteration, "iteration") + 1;
    long long circ = attr_int(self, N.total_circuits, "total_circuits") + n_circuits;
    double total = attr_float(self, N.total_time_ms, "total_time_ms") + ms;
    rt::setattr(self, N.iteration, nb::int_(it_now));
    rt::setattr(self, N.total_circuits, nb::int_(circ));
    rt::setattr(self, N.total_time_ms, nb::float_(total));
}

nb::object make_result(std::vector<double> grad, double value, long long n, double ms, const char *method,
                       nb::dict meta) {
    return qml::gradient_result(S.grad_result.get(), qml::np_vector(std::move(grad)), nb::float_(value), nb::int_(n),
                                ms, method, meta);
}

std::vector<nb::object> rows(nb::handle seq) { return rt::seq_items(rt::snapshot(seq)); }

void check_batch(Py_ssize_t nx, Py_ssize_t ny) {
    // Lengths are compared first, so 3 inputs with 0 targets is a ValueError, while two empty
    // batches give the ZeroDivisionError. The size later divides the summed losses, so it must not
    // be zero.
    if (nx != ny)
        rt::raise_value_error("batch_x and batch_y must have the same length, got " + std::to_string(nx) + " and " +
                              std::to_string(ny));
    if (nx == 0) rt::raise(PyExc_ZeroDivisionError, "cannot estimate a gradient over an empty batch");
}

// ------------------------------------------------------------------ ParallelSPSAEstimator

// Both estimators' estimate_batch_gradient.
LUMORA_ARGS(BatchArgs, self, model, batch_x, batch_y, loss_function, shots);

Coro parallel_estimate(Args a) {
    using P = BatchArgs;
    // The clock starts before the circuits are built, so the reported time covers building,
    // execution and the loss calls, not the backend alone.
    double t0 = rt::unix_time();
    // These owning references keep the arguments alive in the coroutine frame across its
    // suspensions.
    nb::object self = nb::borrow(a.self()), model = nb::borrow(a[P::model]), loss = nb::borrow(a[P::loss_function]);
    nb::object shots = nb::borrow(a[P::shots]);
    std::vector<nb::object> xs = rows(a[P::batch_x]), ys = rows(a[P::batch_y]);
    check_batch((Py_ssize_t) xs.size(), (Py_ssize_t) ys.size());
    const size_t B = xs.size();
    Prepared p = prepare(self, model, xs);
    const long long n_circ = (long long) rt::length(p.circuits);
    if (logger.enabled(rt::Logger::INFO))
        logger.info("SPSA batch gradient: Submitting " + std::to_string(n_circ) +
                    " circuits (batch_size=" + std::to_string(B) + ", perturbations=2)");
    nb::object manager = rt::getattr(self, N.batch_manager);
    // S.batch_kw names all three values, so circuits, shots and wait_for_results=True go in by
    // keyword. The order of the values must match the order in which the module's init lists the
    // names.
    nb::object pending =
        rt::call_method(manager, N.execute_batch, {p.circuits.ptr(), shots.ptr(), Py_True}, S.batch_kw);
    nb::object results_obj = co_await pending;
    std::vector<nb::object> results = rows(results_obj);
    const size_t plus_n = std::min(B, results.size());
    Coro losing = both_losses(self, model, loss, results, B, plus_n, ys);
    nb::object losses = co_await std::move(losing);
    double lp = rt::to_double(losses[0]), lm = rt::to_double(losses[1]);
    // Central difference along delta. With losses 0.8 and 0.6 and c_k = 0.1 the scale is 0.2 / 0.2
    // = 1.0, so delta = [+1, -1] gives the gradient [1, -1]. SPSA divides by delta[i], but for a
    // value of ±1 that equals multiplying by it.
    double scale = (lp - lm) / (2.0 * p.c_k);
    std::vector<double> grad(p.delta.size());
    for (size_t i = 0; i < grad.size(); ++i) grad[i] = scale * p.delta[i];
    // The reported value is the mean of the losses at the two perturbed points. The loss at the
    // unperturbed parameters is not evaluated, as that would need further circuits.
    double value = (lp + lm) / 2.0;
    double ms = (rt::unix_time() - t0) * 1000.0;
    long long it_now = 0;
    advance(self, n_circ, ms, it_now);
    if (logger.enabled(rt::Logger::INFO)) {
        // A coarse clock can give a zero interval for a fast batch; infinity is logged then
        // instead of dividing by zero.
        double throughput = ms > 0.0 ? (double) n_circ / (ms / 1000.0) : std::numeric_limits<double>::infinity();
        logger.info("SPSA batch gradient: loss=" + rt::fixed(value, 4) +
                    ", ||\u2207||=" + rt::fixed(qml::l2_norm(grad), 4) + ", time=" + rt::fixed(ms, 2) +
                    "ms, circuits=" + std::to_string(n_circ) + ", throughput=" + rt::fixed(throughput, 1) +
                    " circuits/s");
    }
    nb::dict meta;
    meta["iteration"] = nb::int_(it_now);
    meta["c_k"] = nb::float_(p.c_k);
    meta["a_k"] = nb::float_(p.a_k);
    meta["batch_size"] = nb::int_((long long) B);
    meta["loss_plus"] = nb::float_(lp);
    meta["loss_minus"] = nb::float_(lm);
    // This is the norm of the ±1 direction before scaling by c_k, so it equals the square root of
    // the parameter count: 2 for four parameters.
    meta["perturbation_norm"] = nb::float_(qml::l2_norm(p.delta));
    co_return make_result(std::move(grad), value, n_circ, ms, "spsa_parallel_batch", meta);
}

// Probabilities from counts, qubit 0 the most significant bit.
nb::object counts_output(nb::handle counts) {
    // Works on the items of a copy, so conversions that run Python code while the entries are read
    // cannot disturb the iteration.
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
    // The first key sets the register width for the whole result. The limit is tested before the
    // vector is allocated, so an oversized width fails with a clear message and not by running out
    // of memory.
    const size_t n = entries.front().first.size();
    if (n > (size_t) kMaxCountQubits)
        rt::raise_value_error("counts over " + std::to_string(n) +
                              " qubits are too many for a probability vector (at most " +
                              std::to_string(kMaxCountQubits) + ")");
    // Each count is divided by the total below, so counts that are all zero are refused here with
    // the error Python's own division would give.
    if (total == 0.0) rt::raise(PyExc_ZeroDivisionError, "float division by zero");
    const size_t dim = (size_t) 1 << n;
    std::vector<double> out(dim, 0.0);
    for (const auto &[bits, c] : entries) {
        // Reads the key as a binary number from the left: "101" takes idx through 1, 2 and 5. A
        // key shorter than the first is read as if padded with zeros on the left.
        size_t idx = 0;
        for (char ch : bits) {
            if (ch != '0' && ch != '1') rt::raise_value_error("bitstring '" + bits + "' is not binary");
            // Leaves the loop once the index is out of range, so a very long key cannot overflow
            // it. The check after the loop then rejects the key.
            if (idx >= dim) break;
            idx = idx * 2 + (size_t) (ch - '0');
        }
        // The length test is needed beside the index test, because a longer key with leading
        // zeros, such as "0001" for three qubits, still yields a small index.
        if (bits.size() > n || idx >= dim)
            rt::raise(PyExc_IndexError, "bitstring '" + bits + "' is longer than " + std::to_string(n) + " bits");
        // Added, not assigned, since keys of different length can name the same state: "01" and
        // "001" both land on index 1.
        out[idx] += c / total;
    }
    return qml::np_vector(std::move(out));
}

LUMORA_ARGS(ProcessResultArgs, self, model, result);

nb::object process_result(Args &a) {
    nb::object model = nb::borrow(a[ProcessResultArgs::model]), result = nb::borrow(a[ProcessResultArgs::result]);
    nb::object layer = layer_of(model);
    nb::object output;
    // A layer that provides _process_measurements decides the output itself and the result's
    // counts are not looked at. Otherwise the output is the probability vector computed from those
    // counts.
    if (rt::optional_attr(layer, "_process_measurements").is_valid()) {
        output = rt::call_method(layer, N._process_measurements, {result.ptr()});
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
        // The slice can just shorten the output: 8 probabilities with output_dim 2 keep the first
        // two, without rescaling, so they need not sum to 1. An output shorter than output_dim
        // stays as it is. The size is read from the model, not from the inner layer.
        if ((long long) rt::length(output) != d) {
            nb::object sl = nb::steal(rt::check(PySlice_New(Py_None, nb::int_(d).ptr(), Py_None)));
            output = rt::item(output, sl);
        }
    }
    return output;
}

void init_common(nb::handle self, nb::handle backend, nb::handle manager) {
    rt::setattr(self, N.backend, backend);
    // The result is negative when the truth test itself raised, which the check turns into an
    // exception. None or another falsy manager leads to a new one built over this backend.
    int truth = PyObject_IsTrue(manager.ptr());
    rt::check(truth >= 0);
    nb::object m = truth ? nb::borrow(manager) : rt::call1(S.batch_manager_cls.get(), backend);
    rt::setattr(self, N.batch_manager, m);
}

LUMORA_ARGS(ParallelInitArgs, self, backend, batch_manager, c_decay, a_decay, c_initial, a_initial);
LUMORA_ARGS(GainArgs, self, iteration);

void build_parallel(nb::module_ m) {
    using P = ParallelInitArgs;
    rt::ClassBuilder cb(m, "ParallelSPSAEstimator", {},
                        "SPSA gradient of a batch loss with every circuit submitted in one batch.\n\n"
                        "One perturbation per call, shared by all samples: 2*B circuits per gradient.\n\n"
                        "Args:\n"
                        "    backend: runs the circuits\n"
                        "    batch_manager: a CircuitBatchManager; None builds one over backend\n"
                        "    c_decay, c_initial: perturbation size c_k = c_initial / (k + 1)**c_decay\n"
                        "    a_decay, a_initial: step gain a_k = a_initial / (k + 1)**a_decay, reported in the\n"
                        "        result's metadata (the estimator takes no step)");
    cb.method("__init__",
              rt::sig<P>({Arg("backend"), Arg("batch_manager").none(), Arg("c_decay", Kind::FloatStrict).def(0.101),
                          Arg("a_decay", Kind::FloatStrict).def(0.602), Arg("c_initial", Kind::FloatStrict).def(0.1),
                          Arg("a_initial", Kind::FloatStrict).def(0.01)}),
              [](Args &a) -> nb::object {
                  nb::handle s = a.self();
                  init_common(s, a[P::backend], a[P::batch_manager]);
                  rt::setattr(s, N.c_decay, a[P::c_decay]);
                  rt::setattr(s, N.a_decay, a[P::a_decay]);
                  rt::setattr(s, N.c_initial, a[P::c_initial]);
                  rt::setattr(s, N.a_initial, a[P::a_initial]);
                  // The counters start here and grow in advance. The iteration doubles as the
                  // index of the gain schedule, so setting it back to 0 also restarts the decay.
                  rt::setattr(s, N.iteration, nb::int_(0));
                  rt::setattr(s, N.total_circuits, nb::int_(0));
                  rt::setattr(s, N.total_time_ms, nb::float_(0.0));
                  return nb::none();
              })
        .method(
            "get_gain_parameters", rt::sig<GainArgs>({Arg("iteration", Kind::Int)}),
            [](Args &a) -> nb::object {
                // Reads the settings from the object on each call, so changing c_initial or a
                // decay affects the next estimate. By the formula in the class docstring, the
                // defaults give (0.1, 0.01) at iteration 0 and about (0.0793, 0.0025) at iteration
                // 9.
                auto [c, g] = qml::spsa_gains(a.self(), a.to_int(GainArgs::iteration),
                                              {N.c_initial, N.c_decay, N.a_initial, N.a_decay});
                return nb::make_tuple(nb::float_(c), nb::float_(g));
            },
            "Gains (c_k, a_k) at this iteration count.")
        .coroutine("estimate_batch_gradient",
                   rt::sig<BatchArgs>({Arg("model"), Arg("batch_x"), Arg("batch_y"), Arg("loss_function"),
                                       Arg("shots", Kind::Int).def(1000)}),
                   parallel_estimate, "SPSA gradient of the mean loss over the batch.")
        .method("_process_result", rt::sig<ProcessResultArgs>({Arg("model"), Arg("result")}), process_result,
                "The model's output for one execution result.");
    // The class is kept because build_subsampled derives from it and calls its constructor. The
    // next line publishes the same class under a second name.
    S.parallel_cls.set(cb.build());
    m.attr("SPSABatchGradientEstimator") = S.parallel_cls.get();
}

// ------------------------------------------------------------------ SubsampledSPSAEstimator

Coro subsampled_estimate(Args a) {
    using P = BatchArgs;
    double t0 = rt::unix_time();
    nb::object self = nb::borrow(a.self()), model = nb::borrow(a[P::model]), loss = nb::borrow(a[P::loss_function]);
    nb::object bx = nb::borrow(a[P::batch_x]), by = nb::borrow(a[P::batch_y]);
    nb::object shots = nb::borrow(a[P::shots]);
    Py_ssize_t B = rt::length(bx);
    check_batch(B, rt::length(by));
    long long size = attr_int(self, N.subsample_size, "subsample_size");
    // A subset cannot exceed the batch: size 5 with 3 samples uses all 3, and size 5 with 32 uses
    // 5. The bound is also what allows drawing without replacement below.
    long long k = std::min(size, (long long) B);
    // The batch is known to be non-empty by now, so a zero here comes from a subsample_size of 0.
    if (k == 0) rt::raise(PyExc_ZeroDivisionError, "cannot estimate a gradient over an empty subsample");
    nb::object indices = rt::numpy_random().attr("choice")(nb::int_((long long) B), nb::arg("size") = nb::int_(k),
                                                           nb::arg("replace") = false);
    // The same index array is applied to inputs and targets, which keeps the pairs together. Both
    // must accept an array as an index, as NumPy arrays do; a plain list does not.
    nb::object sub_x = rt::item(bx, indices);
    nb::object sub_y = rt::item(by, indices);
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Subsampled " + std::to_string(k) + "/" + std::to_string(B) + " samples for gradient estimation");
    std::vector<nb::object> xs = rows(sub_x), ys = rows(sub_y);
    Prepared p = prepare(self, model, xs);
    const long long n_circ = (long long) rt::length(p.circuits);
    if (logger.enabled(rt::Logger::INFO))
        logger.info("SPSA subsampled gradient: " + std::to_string(n_circ) +
                    " circuits (subsample=" + std::to_string(k) + "/" + std::to_string(B) + ")");
    nb::object manager = rt::getattr(self, N.batch_manager);
    // The circuits go in positionally and just shots by keyword, since S.shots_kw holds that one
    // name. Unlike the full-batch estimator, this call leaves wait_for_results to the manager's
    // default.
    nb::object pending = rt::call_method(manager, N.execute_batch, {p.circuits.ptr(), shots.ptr()}, S.shots_kw);
    nb::object results_obj = co_await pending;
    std::vector<nb::object> results = rows(results_obj);
    // The halves are split at the subset size, not at the batch size, because prepare was given
    // the drawn samples: 5 samples make 10 circuits, with the minus half starting at index 5.
    const size_t K = (size_t) k;
    Coro losing = both_losses(self, model, loss, results, K, std::min(K, results.size()), ys);
    nb::object losses = co_await std::move(losing);
    double lp = rt::to_double(losses[0]), lm = rt::to_double(losses[1]);
    double scale = (lp - lm) / (2.0 * p.c_k);
    std::vector<double> grad(p.delta.size());
    for (size_t i = 0; i < grad.size(); ++i) grad[i] = scale * p.delta[i];
    double value = (lp + lm) / 2.0;
    double ms = (rt::unix_time() - t0) * 1000.0;
    long long it_now = 0;
    advance(self, n_circ, ms, it_now);
    if (logger.enabled(rt::Logger::INFO))
        logger.info("SPSA subsampled: loss=" + rt::fixed(value, 4) +
                    ", ||\u2207||=" + rt::fixed(qml::l2_norm(grad), 4) + ", time=" + rt::fixed(ms, 2) +
                    "ms, circuits=" + std::to_string(n_circ));
    nb::dict meta;
    meta["iteration"] = nb::int_(it_now);
    meta["subsample_size"] = nb::int_(k);
    meta["full_batch_size"] = nb::int_((long long) B);
    // The share of the batch behind this gradient, for example 5 / 32 = 0.15625. The cast avoids
    // an integer division, which would give 0 for a proper subset.
    meta["subsample_ratio"] = nb::float_((double) k / (double) B);
    meta["c_k"] = nb::float_(p.c_k);
    meta["a_k"] = nb::float_(p.a_k);
    co_return make_result(std::move(grad), value, n_circ, ms, "spsa_subsampled", meta);
}

LUMORA_ARGS(SubsampledInitArgs, self, backend, batch_manager, subsample_size);
LUMORA_ARGS(AdjustArgs, self, gradient_variance, target_variance);

void build_subsampled(nb::module_ m) {
    rt::ClassBuilder cb(m, "SubsampledSPSAEstimator", {S.parallel_cls.get()},
                        "SPSA with Gradient Subsampling\n\n"
                        "Runs the batch SPSA scheme on a random subset of subsample_size samples.\n\n"
                        "Args:\n"
                        "    backend, batch_manager: as for ParallelSPSAEstimator\n"
                        "    subsample_size: samples drawn (without replacement) per gradient\n"
                        "    **kwargs: the gain settings of ParallelSPSAEstimator");
    cb.method_va("__init__",
                 rt::sig<SubsampledInitArgs>(
                     {Arg("backend"), Arg("batch_manager").none(), Arg("subsample_size", Kind::Int).def(5)}),
                 false, true,
                 [](Args &a) -> nb::object {
                     using P = SubsampledInitArgs;
                     // The base constructor is called first and sets the backend, the manager, the
                     // gains and the counters. Extra keywords are handed to it unchanged, so their
                     // names and types are checked against its signature.
                     nb::object init = S.parallel_cls.get().attr("__init__");
                     nb::object pos = nb::make_tuple(a.self(), a[P::backend], a[P::batch_manager]);
                     rt::steal_or_throw(
                         PyObject_Call(init.ptr(), pos.ptr(), a.kwargs.is_valid() ? a.kwargs.ptr() : nullptr));
                     rt::setattr(a.self(), N.subsample_size, a[P::subsample_size]);
                     return nb::none();
                 })
        .coroutine("estimate_batch_gradient",
                   rt::sig<BatchArgs>({Arg("model"), Arg("batch_x"), Arg("batch_y"), Arg("loss_function"),
                                       Arg("shots", Kind::Int).def(1000)}),
                   subsampled_estimate, "SPSA gradient over a random subset of the batch.")
        .method(
            "adjust_subsample_size",
            rt::sig<AdjustArgs>({Arg("gradient_variance", Kind::Float), Arg("target_variance", Kind::Float).def(0.1)}),
            [](Args &a) -> nb::object {
                nb::handle s = a.self();
                double v = a.to_double(AdjustArgs::gradient_variance), t = a.to_double(AdjustArgs::target_variance);
                // The size is read at the start of each estimate, so a change made here takes
                // effect with the next one. The estimator does not call this method itself; the
                // caller supplies the measured variance.
                long long cur = attr_int(s, N.subsample_size, "subsample_size");
                long long next = cur;
                const char *word = nullptr;
                // Between half the target and the target nothing changes, which keeps the size
                // from swinging back and forth. With target 0.1 and size 5, a variance of 0.12
                // gives 6, 0.04 gives 4 and 0.07 leaves 5. A NaN fails both comparisons and
                // changes nothing.
                if (v > t) {
                    next = std::min(cur + 1, 10LL);
                    word = "Increasing";
                } else if (v < t * 0.5) {
                    next = std::max(cur - 1, 2LL);
                    word = "Decreasing";
                }
                // At a limit the bounded step equals the current size, so neither a log line nor a
                // write follows: a size of 10 with a high variance stays at 10.
                if (word && next != cur) {
                    logger.info(std::string(word) + " subsample size: " + std::to_string(cur) + " \u2192 " +
                                std::to_string(next) + " (variance=" + rt::fixed(v, 4) + ")");
                    rt::setattr(s, N.subsample_size, nb::int_(next));
                }
                return nb::none();
            },
            "Grow the subset when the gradient is noisy, shrink it when quiet (between 2 and 10).");
    cb.build();
}

} // namespace

LUMORA_MODULE(twinprobe, m) {
    m.attr("__doc__") = "Batch SPSA gradients with one shared perturbation, and a subsampling variant.";
    // Must come first, since the attribute accesses in the estimators go through these names.
    N.intern_all();
    qml::export_modules(m, kModule);
    qml::export_dataclass(m);
    qml::export_typing(m);
    qml::export_interface(m, {"ExecutionResult", "QuantumBackend", "QuantumCircuit"});
    // The manager class is taken at import, so a failure to load that module fails this one as
    // well, not a later constructor call.
    S.batch_manager_cls.set(rt::import("lumora.ml.bargepool").attr("CircuitBatchManager"));
    m.attr("CircuitBatchManager") = S.batch_manager_cls.get();

    // The order of the names is the order in which the estimators pass the matching values to
    // execute_batch; changing one side alone would bind values to the wrong parameters.
    S.batch_kw = rt::kwnames({"circuits", "shots", "wait_for_results"});
    S.shots_kw = rt::kwnames({"shots"});
    S.grad_result.set(lumora::spsa::build_result_class(m, "spsa_parallel_batch"));
    // The parallel class has to be built first, because the subsampled one uses it as its base.
    build_parallel(m);
    build_subsampled(m);
}
