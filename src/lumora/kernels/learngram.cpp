// Trainable quantum kernel with parameter optimisation: learns the parameters
// of a feature map to improve performance on a specific task.
#include <lumora/kernels/states.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace lk = lumora::kernels;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.kernels.learngram";

LUMORA_NAMES(parameterized_feature_map, parameters, n_qubits, _kernel_cache, feature_map, update_parameters,
             get_parameters, compute_matrix, copy, clear, train, x, fun, nfev, success, shape);

// base_init, minimize and kta are captured at import, so rebinding minimize or
// kernel_target_alignment on the module doesn't change what training uses. bound_fn and
// objective_fn are function objects made once and shared by all kernels.
struct State {
    rt::Immortal module, base_init, bound_fn, minimize, kta, objective_fn;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

nb::handle np() { return rt::numpy(); }

// The bound feature map is a method of the kernel (kernel.feature_map(x)), so
// the kernel -> map -> kernel cycle is one the collector can see and break.
nb::object bound_map(nb::handle kernel) { return rt::steal_or_throw(PyMethod_New(S.bound_fn.ptr(), kernel.ptr())); }

LUMORA_ARGS(BoundArgs, kernel, x);
// Parameters are read from the kernel at each call and not stored in the map, so even a bound map
// obtained earlier follows the kernel's current parameters.
nb::object call_bound(Args &a) {
    nb::handle kernel = a[BoundArgs::kernel];
    nb::object pfm = rt::getattr(kernel, N.parameterized_feature_map);
    nb::object params = rt::getattr(kernel, N.parameters);
    return pfm(a[BoundArgs::x], params);
}

LUMORA_ARGS(InitArgs, self, parameterized_feature_map, initial_parameters, n_qubits);
// Sets the trainable attributes, then runs the base initialiser with the bound map as the feature
// map. From then on, the inherited evaluate and compute_matrix work at the current parameters
// without knowing about them.
nb::object tk_init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    rt::setattr(self, N.parameterized_feature_map, a[P::parameterized_feature_map]);
    // A copy keeps later in-place changes to the caller's array from moving the kernel unnoticed.
    rt::setattr(self, N.parameters, rt::call_method(a[P::initial_parameters], N.copy));
    rt::setattr(self, N.n_qubits, a[P::n_qubits]);
    rt::setattr(self, N._kernel_cache, nb::dict());
    // The captured __init__ is the plain function from the base class, so self is passed
    // explicitly.
    S.base_init.get()(self, bound_map(self), a[P::n_qubits]);
    return nb::none();
}

LUMORA_ARGS(UpdateArgs, self, new_parameters);
// The one route by which the code here moves an existing kernel. It also puts the bound map back
// in feature_map, replacing anything assigned there since, and empties the cache, whose contents
// would belong to the old parameters.
nb::object tk_update(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, N.parameters, rt::call_method(a[UpdateArgs::new_parameters], N.copy));
    rt::setattr(self, N.feature_map, bound_map(self));
    rt::call_method(rt::getattr(self, N._kernel_cache), N.clear);
    return nb::none();
}

// The caller gets a copy, so editing it has no effect until it is passed to update_parameters.
nb::object tk_get(Args &a) { return rt::call_method(rt::getattr(a.self(), N.parameters), N.copy); }

// Declared ahead because objective needs it. Larger results mean a better kernel, despite the
// name.
nb::object loss(nb::handle K, nb::handle y, nb::handle type);

// objective(kernel, X, y, loss_fn, params) -> -loss at params.
LUMORA_ARGS(ObjectiveArgs, kernel, X, y, loss_fn, params);
// Each evaluation moves the kernel itself to params, so during a run the kernel sits at whatever
// point the optimiser tried last.
nb::object objective(Args &a) {
    using P = ObjectiveArgs;
    nb::handle kernel = a[P::kernel];
    rt::call_method(kernel, N.update_parameters, {a[P::params].ptr()});
    nb::object K = rt::call_method(kernel, N.compute_matrix, {a[P::X].ptr()});
    // scipy minimises, so the quality is negated: an alignment of 0.8 is reported as -0.8.
    return rt::neg(loss(K, a[P::y], a[P::loss_fn]));
}

// Runs `body`; when it raises, the kernel gets `params` back first.
template <class F> nb::object restoring(nb::handle kernel, nb::handle params, F &&body) {
    // On success nothing is restored; the body is responsible for where it leaves the kernel.
    try {
        return body();
    } catch (nb::python_error &e) {
        // Puts the caught error back as Python's current error, so that the throw below can pick
        // it up again once the parameters have been reset.
        e.restore();
        // The original error is the one to report.
        rt::keep_error([&] { rt::call_method(kernel, N.update_parameters, {params.ptr()}); });
        throw nb::python_error();
    }
}

LUMORA_ARGS(TrainArgs, self, X_train, y_train, loss_fn, max_iter, method);
// Snapshots the parameters, lets scipy search through objective, then moves the kernel to the
// point found. Any Python error on the way, from the feature map, the loss or scipy, puts the
// snapshot back.
nb::object tk_train(Args &a) {
    using P = TrainArgs;
    nb::handle self = a.self();
    nb::object start = rt::call_method(self, N.get_parameters);
    return restoring(self, start, [&]() -> nb::object {
        nb::object partial = rt::import("functools").attr("partial");
        // Binds everything except params, which leaves the one-argument function that scipy calls.
        // The order must match the argument list of objective.
        nb::object fn = partial(S.objective_fn.get(), self, a[P::X_train], a[P::y_train], a[P::loss_fn]);
        nb::dict options;
        options["maxiter"] = a[P::max_iter];
        // What maxiter limits depends on the method; for COBYLA it is the number of function
        // evaluations, each of which computes one whole kernel matrix.
        nb::object res = S.minimize.get()(fn, rt::getattr(self, N.parameters), nb::arg("method") = a[P::method],
                                          nb::arg("options") = options);
        nb::object x = rt::getattr(res, N.x);
        // The last point evaluated needn't be the one returned, so the kernel is moved to the
        // result explicitly.
        rt::call_method(self, N.update_parameters, {x.ptr()});
        nb::dict out;
        out["final_parameters"] = x;
        // Undoes the sign change made in objective: a minimum of -0.8 is reported as 0.8.
        out["final_loss"] = rt::neg(rt::getattr(res, N.fun));
        out["n_evaluations"] = rt::getattr(res, N.nfev);
        out["success"] = rt::getattr(res, N.success);
        return out;
    });
}

// ------------------------------------------------------------------ functions

nb::object loss(nb::handle K, nb::handle y, nb::handle type) {
    const std::string t = rt::as_text(type, "loss_type");
    if (t == "alignment") return S.kta.get()(K, y);
    // The same-label sum minus the different-label sum, divided by n^2. For y = [1, -1] and K =
    // [[1, 0.2], [0.2, 1]] the sums are 2 and 0.4, so the result is 1.6 / 4 = 0.4.
    if (t == "margin") {
        nb::object col = np().attr("array")(y).attr("reshape")(-1, 1);
        nb::object n = rt::getattr(col, N.shape)[0];
        // Comparing the n by 1 column with its 1 by n transpose broadcasts to an n by n mask, 1.0
        // where two samples share a label and 0.0 elsewhere.
        nb::object same = rt::steal_or_throw(PyObject_RichCompare(col.ptr(), col.attr("T").ptr(), Py_EQ))
                              .attr("astype")(np().attr("float64"));
        nb::object other = rt::sub(nb::int_(1), same);
        nb::object margin = rt::sub(np().attr("sum")(rt::mul(K, same)), np().attr("sum")(rt::mul(K, other)));
        return rt::div(margin, rt::mul(n, n));
    }
    // Leave-one-out nearest neighbour: each sample is given the label of the other sample with the
    // largest kernel value, and the share of matches is returned.
    if (t == "accuracy") {
        const Py_ssize_t n = rt::length(y);
        // With a single sample nothing is left to compare once its own entry is masked.
        if (n < 2) rt::raise_value_error("accuracy needs at least 2 labelled samples, got " + std::to_string(n));
        // A float copy: -inf fits in it whatever K's dtype is.
        nb::object Kf = np().attr("array")(K, nb::arg("dtype") = np().attr("float64"));
        nb::object ninf = nb::float_(-INFINITY);
        long long correct = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            rt::check_signals_every((size_t) i, 256);
            nb::object idx = nb::int_((long long) i);
            // Indexing an array by row gives a view, so the copy keeps the mask written below out
            // of Kf.
            nb::object row = rt::call_method(rt::item(Kf, idx), N.copy);
            // A sample is usually most similar to itself. Masking turns row 0 of [1, 0.3, 0.7]
            // into [-inf, 0.3, 0.7], and argmax picks sample 2. On a tie argmax takes the lowest
            // index.
            rt::set_item(row, idx, ninf);
            nb::object nearest = np().attr("argmax")(row);
            nb::object yi = rt::item(y, idx);
            nb::object yn = rt::item(y, nearest);
            if (rt::equal(yi, yn)) ++correct;
        }
        return nb::float_((double) correct / (double) n);
    }
    // This throws, so no path leaves the function without a value.
    rt::raise_value_error("Unknown loss type: " + t);
}

LUMORA_ARGS(LossArgs, K, y, loss_type);
nb::object kernel_loss(Args &a) { return loss(a[LossArgs::K], a[LossArgs::y], a[LossArgs::loss_type]); }

LUMORA_ARGS(OptimizeArgs, X, y, parameterized_feature_map, initial_parameters, loss_fn, max_iter);
// No method is passed, so train uses its default. Only the parameters and the quality are
// returned; the trained kernel is dropped with the local handle.
nb::object optimize_kernel_parameters(Args &a) {
    using P = OptimizeArgs;
    nb::object k = S.globals("TrainableQuantumKernel")(a[P::parameterized_feature_map], a[P::initial_parameters]);
    nb::object res =
        rt::call_method(k, N.train, {a[P::X].ptr(), a[P::y].ptr(), a[P::loss_fn].ptr(), a[P::max_iter].ptr()});
    return nb::make_tuple(res["final_parameters"], res["final_loss"]);
}

// Quality at the kernel's current parameters. Callers must call update_parameters first, and each
// call computes a full matrix of X against itself.
nb::object alignment_at(nb::handle kernel, nb::handle X, nb::handle y) {
    nb::object K = rt::call_method(kernel, N.compute_matrix, {X.ptr()});
    return loss(K, y, nb::str("alignment"));
}

LUMORA_ARGS(CoordinateArgs, X, y, kernel, n_iterations, step_size);
// Each iteration tries every coordinate one step up and one step down, then takes the single best
// move. Unlike train, it works on a kernel supplied by the caller and leaves that kernel at the
// parameters returned.
nb::object gradient_free_optimization(Args &a) {
    using P = CoordinateArgs;
    nb::handle X = a[P::X], y = a[P::y], kernel = a[P::kernel];
    const long long iters = a.to_int(P::n_iterations);
    nb::handle step = a[P::step_size];
    nb::object params = rt::call_method(kernel, N.get_parameters);
    // A separate copy of the starting point, kept for restoring because params is replaced as the
    // search moves.
    nb::object start = rt::call_method(params, N.copy);
    return restoring(kernel, start, [&]() -> nb::object {
        // With zero or fewer iterations the kernel isn't touched and its current parameters are
        // returned.
        for (long long it = 0; it < iters; ++it) {
            rt::check_signals();
            // The starting point is measured again in each round, so a round costs 2d + 1
            // matrices: 3 parameters over 50 rounds take 350.
            nb::object best_loss = alignment_at(kernel, X, y);
            nb::object best = rt::call_method(params, N.copy);
            const Py_ssize_t d = rt::length(params);
            for (Py_ssize_t i = 0; i < d; ++i) {
                nb::object idx = nb::int_((long long) i);
                for (int sign : {1, -1}) {
                    // Probes start from params and not from best, so at most one coordinate
                    // changes per round. From [0.5, 1.0] with step 0.1 the probes are [0.6, 1.0],
                    // [0.4, 1.0], [0.5, 1.1] and [0.5, 0.9].
                    nb::object probe = rt::call_method(params, N.copy);
                    nb::object cur = rt::item(probe, idx);
                    rt::set_item(probe, idx, sign > 0 ? rt::add(cur, step) : rt::sub(cur, step));
                    rt::call_method(kernel, N.update_parameters, {probe.ptr()});
                    nb::object l = alignment_at(kernel, X, y);
                    // Strictly greater, so on a tie the current point or the earlier probe is
                    // kept. If no probe is better, the next round starts from the same point, as
                    // there is no early stop.
                    if (rt::compare(l, best_loss, Py_GT)) {
                        best_loss = l;
                        best = probe;
                    }
                }
            }
            params = best;
            // The kernel is still at the last probe tried, which needn't be the best one.
            rt::call_method(kernel, N.update_parameters, {params.ptr()});
        }
        return params;
    });
}

LUMORA_ARGS(ScoreArgs, K_train, K_test, y_train, y_test);
// Rows of K_test are test samples and columns are training samples. A row of [0.2, 0.9, 0.4] picks
// training sample 1, and its label is the prediction.
nb::object gramcore_svm_score(Args &a) {
    nb::handle K_test = a[ScoreArgs::K_test], y_train = a[ScoreArgs::y_train], y_test = a[ScoreArgs::y_test];
    const Py_ssize_t n = rt::length(y_test);
    // An empty test set has no accuracy; this raises the same exception type as the Python
    // division would.
    if (n == 0) rt::raise(PyExc_ZeroDivisionError, "division by zero");
    long long correct = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object idx = nb::int_((long long) i);
        nb::object nearest = np().attr("argmax")(rt::item(K_test, idx));
        nb::object pred = rt::item(y_train, nearest);
        nb::object truth = rt::item(y_test, idx);
        if (rt::equal(pred, truth)) ++correct;
    }
    return nb::float_((double) correct / (double) n);
}

LUMORA_ARGS(SensitivityArgs, X, y, kernel, param_idx, param_range);
// Sweeps one parameter through the given values while the others stay at their original setting,
// and returns the alignments in the order of the values.
nb::object kernel_parameter_sensitivity(Args &a) {
    using P = SensitivityArgs;
    nb::handle X = a[P::X], y = a[P::y], kernel = a[P::kernel], idx = a[P::param_idx], range = a[P::param_range];
    nb::object original = rt::call_method(kernel, N.get_parameters);
    // The length is needed up front to size the result, so a generator isn't accepted for
    // param_range.
    const Py_ssize_t n = rt::length(range);
    nb::object losses = np().attr("zeros")(n);
    return restoring(kernel, original, [&]() -> nb::object {
        Py_ssize_t i = 0;
        for (nb::object &v : rt::seq_items(range)) {
            // Starting from the original each time means position idx is the only difference
            // between two points of the sweep.
            nb::object p = rt::call_method(original, N.copy);
            rt::set_item(p, idx, v);
            rt::call_method(kernel, N.update_parameters, {p.ptr()});
            nb::object l = alignment_at(kernel, X, y);
            rt::set_item(losses, nb::int_((long long) i), l);
            ++i;
        }
        // restoring acts only when an error is raised, so a completed sweep has to put the
        // original parameters back itself.
        rt::call_method(kernel, N.update_parameters, {original.ptr()});
        return losses;
    });
}

} // namespace

LUMORA_MODULE(learngram, m) {
    S.globals.bind(m);
    N.intern_all();
    m.attr("np") = rt::numpy();
    m.attr("__doc__") = "Trainable quantum kernel with parameter optimisation.\n\n"
                        "Learns kernel parameters to improve performance on specific tasks.";
    nb::object typing = rt::import("typing");
    for (const char *n : {"Callable", "Optional", "Dict", "Tuple"}) m.attr(n) = typing.attr(n);
    nb::object minimize = rt::import("scipy.optimize").attr("minimize");
    m.attr("minimize") = minimize;
    S.minimize.set(minimize);
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    // Importing the base module here makes sure its class exists before it is used as a parent
    // below.
    nb::object gram = rt::import("lumora.kernels.gramcore");
    nb::object base = gram.attr("QuantumKernel");
    m.attr("QuantumKernel") = base;
    m.attr("kernel_target_alignment") = gram.attr("kernel_target_alignment");
    S.kta.set(gram.attr("kernel_target_alignment"));
    S.module.set(m);
    S.base_init.set(base.attr("__init__"));
    {
        // kernel has to be the first argument, since PyMethod_New fills that position when
        // bound_map binds the function.
        rt::FunctionSpec s;
        s.name = "feature_map";
        s.qualname = "TrainableQuantumKernel.__init__.<locals>.feature_map";
        s.module = kModule;
        s.doc = "The parameterised feature map at the kernel's current parameters.";
        s.args = rt::sig<BoundArgs>({Arg("kernel"), Arg("x")});
        S.bound_fn.set(rt::make_function(std::move(s), call_bound));
    }
    {
        rt::FunctionSpec s;
        s.name = "objective";
        s.qualname = "TrainableQuantumKernel.train.<locals>.objective";
        s.module = kModule;
        // params comes last because partial fills the arguments before it.
        s.args = rt::sig<ObjectiveArgs>({Arg("kernel"), Arg("X"), Arg("y"), Arg("loss_fn"), Arg("params")});
        S.objective_fn.set(rt::make_function(std::move(s), objective));
    }

    // No matrix path is registered for this class, so compute_matrix walks up to QuantumKernel and
    // uses its state-based path, with the bound map treated as an ordinary feature map.
    rt::ClassBuilder cb(m, "TrainableQuantumKernel", {base},
                        "Quantum kernel whose feature-map parameters are optimised to maximise\n"
                        "kernel-target alignment or minimise classification loss.");
    cb.method("__init__",
              rt::sig<InitArgs>(
                  {Arg("parameterized_feature_map"), Arg("initial_parameters"), Arg("n_qubits", Kind::Int).none()}),
              tk_init,
              "Kernel over parameterized_feature_map(x, parameters), starting from a copy of\n"
              "initial_parameters (an array).")
        .method("update_parameters", rt::sig<UpdateArgs>({Arg("new_parameters")}), tk_update,
                "Moves the kernel to new parameters.")
        .method("train",
                rt::sig<TrainArgs>({Arg("X_train"), Arg("y_train"), Arg("loss_fn", Kind::Str).def("alignment"),
                                    Arg("max_iter", Kind::Int).def(100), Arg("method", Kind::Str).def("COBYLA")}),
                tk_train,
                "Optimises the parameters with scipy.optimize.minimize to maximise kernel_loss(loss_fn).\n\n"
                "The kernel keeps the parameters found (its starting ones when the run raises). Returns a\n"
                "dict: final_parameters, final_loss (the quality reached), n_evaluations, success.")
        .method("get_parameters", {}, tk_get, "A copy of the current parameters.");
    cb.build();

    rt::def(m, "optimize_kernel_parameters",
            rt::sig<OptimizeArgs>({Arg("X"), Arg("y"), Arg("parameterized_feature_map"), Arg("initial_parameters"),
                                   Arg("loss_fn", Kind::Str).def("alignment"), Arg("max_iter", Kind::Int).def(100)}),
            optimize_kernel_parameters, "Trains a new trainable kernel; returns (parameters, loss).");
    rt::def(m, "kernel_loss", rt::sig<LossArgs>({Arg("K"), Arg("y"), Arg("loss_type", Kind::Str).def("alignment")}),
            kernel_loss, "Kernel quality against labels: alignment, margin or accuracy (larger is better).");
    rt::def(m, "gradient_free_optimization",
            rt::sig<CoordinateArgs>({Arg("X"), Arg("y"), Arg("kernel"), Arg("n_iterations", Kind::Int).def(50),
                                     Arg("step_size", Kind::Float).def(0.1)}),
            gradient_free_optimization, "Coordinate search with a fixed step.");
    rt::def(m, "gramcore_svm_score", rt::sig<ScoreArgs>({Arg("K_train"), Arg("K_test"), Arg("y_train"), Arg("y_test")}),
            gramcore_svm_score, "Accuracy of nearest-by-kernel labelling of the test samples.");
    rt::def(
        m, "kernel_parameter_sensitivity",
        rt::sig<SensitivityArgs>({Arg("X"), Arg("y"), Arg("kernel"), Arg("param_idx", Kind::Int), Arg("param_range")}),
        kernel_parameter_sensitivity, "Alignment along a range of values of one parameter.");
}
