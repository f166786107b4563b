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

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

constexpr const char *kModule = "lumora.kernels.learngram";

struct State {
    rt::Immortal module, base_init, bound_fn, minimize, kta, objective_fn;
    rt::Immortal s_pfm, s_parameters, s_n_qubits, s_kernel_cache, s_feature_map, s_update, s_get, s_compute_matrix,
        s_copy;
};
State S;

nb::handle np() { return rt::numpy(); }

// The bound feature map is a method of the kernel (kernel.feature_map(x)), so
// the kernel -> map -> kernel cycle is one the collector can see and break.
nb::object bound_map(nb::handle kernel) { return rt::steal_or_throw(PyMethod_New(S.bound_fn.ptr(), kernel.ptr())); }

nb::object call_bound(Args &a) {
    nb::handle kernel = a[0];
    nb::object pfm = rt::getattr(kernel, S.s_pfm);
    nb::object params = rt::getattr(kernel, S.s_parameters);
    return pfm(a[1], params);
}

nb::object tk_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, S.s_pfm, a[1]);
    rt::setattr(self, S.s_parameters, rt::call_method(a[2], S.s_copy));
    rt::setattr(self, S.s_n_qubits, a[3]);
    rt::setattr(self, S.s_kernel_cache, nb::dict());
    S.base_init.get()(self, bound_map(self), a[3]);
    return nb::none();
}

nb::object tk_update(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, S.s_parameters, rt::call_method(a[1], S.s_copy));
    rt::setattr(self, S.s_feature_map, bound_map(self));
    rt::getattr(self, S.s_kernel_cache).attr("clear")();
    return nb::none();
}

nb::object tk_get(Args &a) { return rt::call_method(rt::getattr(a.self(), S.s_parameters), S.s_copy); }

nb::object loss(nb::handle K, nb::handle y, nb::handle type);

// objective(kernel, X, y, loss_fn, params) -> -loss at params.
nb::object objective(Args &a) {
    nb::handle kernel = a[0];
    rt::call_method(kernel, S.s_update, {a[4].ptr()});
    nb::object K = rt::call_method(kernel, S.s_compute_matrix, {a[1].ptr()});
    nb::object l = loss(K, a[2], a[3]);
    return rt::steal_or_throw(PyNumber_Negative(l.ptr()));
}

// Runs `body`; when it raises, the kernel gets `params` back first.
template <class F>
nb::object restoring(nb::handle kernel, nb::handle params, F &&body) {
    try {
        return body();
    } catch (nb::python_error &e) {
        e.restore();
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject *r = PyObject_CallMethodOneArg(kernel.ptr(), S.s_update.ptr(), params.ptr());
        if (!r) PyErr_Clear(); // the original error is the one to report
        Py_XDECREF(r);
        PyErr_Restore(t, v, tb);
        throw nb::python_error();
    }
}

nb::object tk_train(Args &a) {
    nb::handle self = a.self();
    nb::object start = rt::call_method(self, S.s_get);
    return restoring(self, start, [&]() -> nb::object {
        nb::object partial = rt::import("functools").attr("partial");
        nb::object fn = partial(S.objective_fn.get(), self, a[1], a[2], a[3]);
        nb::dict options;
        options["maxiter"] = a[4];
        nb::object res = S.minimize.get()(fn, rt::getattr(self, S.s_parameters), nb::arg("method") = a[5],
                                          nb::arg("options") = options);
        nb::object x = res.attr("x");
        rt::call_method(self, S.s_update, {x.ptr()});
        nb::dict out;
        out["final_parameters"] = x;
        out["final_loss"] = rt::steal_or_throw(PyNumber_Negative(res.attr("fun").ptr()));
        out["n_evaluations"] = res.attr("nfev");
        out["success"] = res.attr("success");
        return out;
    });
}

// ------------------------------------------------------------------ functions

nb::object loss(nb::handle K, nb::handle y, nb::handle type) {
    const std::string t = rt::as_text(type, "loss_type");
    if (t == "alignment") return S.kta.get()(K, y);
    if (t == "margin") {
        nb::object col = np().attr("array")(y).attr("reshape")(-1, 1);
        nb::object n = col.attr("shape")[0];
        nb::object same = rt::steal_or_throw(PyObject_RichCompare(col.ptr(), col.attr("T").ptr(), Py_EQ))
                              .attr("astype")(np().attr("float64"));
        auto mul = [](nb::handle p, nb::handle q) { return rt::steal_or_throw(PyNumber_Multiply(p.ptr(), q.ptr())); };
        nb::object other = rt::steal_or_throw(PyNumber_Subtract(nb::int_(1).ptr(), same.ptr()));
        nb::object margin = rt::steal_or_throw(
            PyNumber_Subtract(np().attr("sum")(mul(K, same)).ptr(), np().attr("sum")(mul(K, other)).ptr()));
        return rt::steal_or_throw(PyNumber_TrueDivide(margin.ptr(), mul(n, n).ptr()));
    }
    if (t == "accuracy") {
        const Py_ssize_t n = rt::length(y);
        if (n < 2) rt::raise_value_error("accuracy needs at least 2 labelled samples, got " + std::to_string(n));
        // A float copy: -inf fits in it whatever K's dtype is.
        nb::object Kf = np().attr("array")(K, nb::arg("dtype") = np().attr("float64"));
        nb::object ninf = nb::float_(-INFINITY);
        long long correct = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            rt::check_signals_every((size_t) i, 256);
            nb::object idx = nb::int_((long long) i);
            nb::object row = rt::steal_or_throw(PyObject_GetItem(Kf.ptr(), idx.ptr())).attr("copy")();
            rt::check(PyObject_SetItem(row.ptr(), idx.ptr(), ninf.ptr()) == 0);
            nb::object nearest = np().attr("argmax")(row);
            nb::object yi = rt::steal_or_throw(PyObject_GetItem(y.ptr(), idx.ptr()));
            nb::object yn = rt::steal_or_throw(PyObject_GetItem(y.ptr(), nearest.ptr()));
            if (rt::equal(yi, yn)) ++correct;
        }
        return nb::float_((double) correct / (double) n);
    }
    rt::raise_value_error("Unknown loss type: " + t);
}

nb::object kernel_loss(Args &a) { return loss(a[0], a[1], a[2]); }

nb::object optimize_kernel_parameters(Args &a) {
    nb::object k = own_class("TrainableQuantumKernel")(a[2], a[3]);
    nb::object res = k.attr("train")(a[0], a[1], a[4], a[5]);
    return nb::make_tuple(res["final_parameters"], res["final_loss"]);
}

nb::object alignment_at(nb::handle kernel, nb::handle X, nb::handle y) {
    nb::object K = rt::call_method(kernel, S.s_compute_matrix, {X.ptr()});
    return loss(K, y, nb::str("alignment"));
}

nb::object gradient_free_optimization(Args &a) {
    nb::handle X = a[0], y = a[1], kernel = a[2];
    const long long iters = a.to_int(3);
    nb::handle step = a[4];
    nb::object params = rt::call_method(kernel, S.s_get);
    nb::object start = rt::call_method(params, S.s_copy);
    return restoring(kernel, start, [&]() -> nb::object {
        for (long long it = 0; it < iters; ++it) {
            rt::check_signals();
            nb::object best_loss = alignment_at(kernel, X, y);
            nb::object best = rt::call_method(params, S.s_copy);
            const Py_ssize_t d = rt::length(params);
            for (Py_ssize_t i = 0; i < d; ++i) {
                nb::object idx = nb::int_((long long) i);
                for (int sign : {1, -1}) {
                    nb::object probe = rt::call_method(params, S.s_copy);
                    nb::object cur = rt::steal_or_throw(PyObject_GetItem(probe.ptr(), idx.ptr()));
                    nb::object moved = rt::steal_or_throw(sign > 0 ? PyNumber_Add(cur.ptr(), step.ptr())
                                                                   : PyNumber_Subtract(cur.ptr(), step.ptr()));
                    rt::check(PyObject_SetItem(probe.ptr(), idx.ptr(), moved.ptr()) == 0);
                    rt::call_method(kernel, S.s_update, {probe.ptr()});
                    nb::object l = alignment_at(kernel, X, y);
                    int gt = PyObject_RichCompareBool(l.ptr(), best_loss.ptr(), Py_GT);
                    rt::check(gt >= 0);
                    if (gt) {
                        best_loss = l;
                        best = probe;
                    }
                }
            }
            params = best;
            rt::call_method(kernel, S.s_update, {params.ptr()});
        }
        return params;
    });
}

nb::object gramcore_svm_score(Args &a) {
    nb::handle K_test = a[1], y_train = a[2], y_test = a[3];
    const Py_ssize_t n = rt::length(y_test);
    if (n == 0) rt::raise(PyExc_ZeroDivisionError, "division by zero");
    long long correct = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object idx = nb::int_((long long) i);
        nb::object row = rt::steal_or_throw(PyObject_GetItem(K_test.ptr(), idx.ptr()));
        nb::object nearest = np().attr("argmax")(row);
        nb::object pred = rt::steal_or_throw(PyObject_GetItem(y_train.ptr(), nearest.ptr()));
        nb::object truth = rt::steal_or_throw(PyObject_GetItem(y_test.ptr(), idx.ptr()));
        if (rt::equal(pred, truth)) ++correct;
    }
    return nb::float_((double) correct / (double) n);
}

nb::object kernel_parameter_sensitivity(Args &a) {
    nb::handle X = a[0], y = a[1], kernel = a[2], idx = a[3], range = a[4];
    nb::object original = rt::call_method(kernel, S.s_get);
    const Py_ssize_t n = rt::length(range);
    nb::object losses = np().attr("zeros")(n);
    return restoring(kernel, original, [&]() -> nb::object {
        Py_ssize_t i = 0;
        for (nb::object &v : rt::seq_items(range)) {
            nb::object p = rt::call_method(original, S.s_copy);
            rt::check(PyObject_SetItem(p.ptr(), idx.ptr(), v.ptr()) == 0);
            rt::call_method(kernel, S.s_update, {p.ptr()});
            nb::object l = alignment_at(kernel, X, y);
            rt::check(PyObject_SetItem(losses.ptr(), nb::int_((long long) i).ptr(), l.ptr()) == 0);
            ++i;
        }
        rt::call_method(kernel, S.s_update, {original.ptr()});
        return losses;
    });
}

} // namespace

LUMORA_MODULE(learngram, m) {
    own_globals.set(m.attr("__dict__"));
    m.attr("np") = rt::numpy();
    m.attr("__doc__") = "Trainable quantum kernel with parameter optimisation.\n\n"
                        "Learns kernel parameters to improve performance on specific tasks.";
    nb::object typing = rt::import("typing");
    for (const char *n : {"Callable", "Optional", "Dict", "Tuple"}) m.attr(n) = typing.attr(n);
    nb::object minimize = rt::import("scipy.optimize").attr("minimize");
    m.attr("minimize") = minimize;
    S.minimize.set(minimize);
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    nb::object gram = rt::import("lumora.kernels.gramcore");
    nb::object base = gram.attr("QuantumKernel");
    m.attr("QuantumKernel") = base;
    m.attr("kernel_target_alignment") = gram.attr("kernel_target_alignment");
    S.kta.set(gram.attr("kernel_target_alignment"));
    S.module.set(m);
    S.base_init.set(base.attr("__init__"));
    const std::pair<rt::Immortal *, const char *> names[] = {
        {&S.s_pfm, "parameterized_feature_map"}, {&S.s_parameters, "parameters"}, {&S.s_n_qubits, "n_qubits"},
        {&S.s_kernel_cache, "_kernel_cache"}, {&S.s_feature_map, "feature_map"}, {&S.s_update, "update_parameters"},
        {&S.s_get, "get_parameters"}, {&S.s_compute_matrix, "compute_matrix"}, {&S.s_copy, "copy"}};
    for (auto &[slot, name] : names) rt::intern(*slot, name);
    {
        rt::FunctionSpec s;
        s.name = "feature_map";
        s.qualname = "TrainableQuantumKernel.__init__.<locals>.feature_map";
        s.module = kModule;
        s.doc = "The parameterised feature map at the kernel's current parameters.";
        s.args = {Arg("kernel"), Arg("x")};
        S.bound_fn.set(rt::make_function(std::move(s), call_bound));
    }
    {
        rt::FunctionSpec s;
        s.name = "objective";
        s.qualname = "TrainableQuantumKernel.train.<locals>.objective";
        s.module = kModule;
        s.args = {Arg("kernel"), Arg("X"), Arg("y"), Arg("loss_fn"), Arg("params")};
        S.objective_fn.set(rt::make_function(std::move(s), objective));
    }

    rt::ClassBuilder cb(m, "TrainableQuantumKernel", {base},
                        "Quantum kernel whose feature-map parameters are optimised to maximise\n"
                        "kernel-target alignment or minimise classification loss.");
    cb.method("__init__",
              {Arg("parameterized_feature_map"), Arg("initial_parameters"), Arg("n_qubits", Kind::Int).none()}, tk_init)
        .method("update_parameters", {Arg("new_parameters")}, tk_update, "Moves the kernel to new parameters.")
        .method("train",
                {Arg("X_train"), Arg("y_train"), Arg("loss_fn", Kind::Str).def("alignment"),
                 Arg("max_iter", Kind::Int).def(100), Arg("method", Kind::Str).def("COBYLA")},
                tk_train, "Optimises the parameters with scipy.optimize.minimize.")
        .method("get_parameters", {}, tk_get, "A copy of the current parameters.");
    cb.build();

    rt::def(m, "optimize_kernel_parameters",
            {Arg("X"), Arg("y"), Arg("parameterized_feature_map"), Arg("initial_parameters"),
             Arg("loss_fn", Kind::Str).def("alignment"), Arg("max_iter", Kind::Int).def(100)},
            optimize_kernel_parameters, "Trains a new trainable kernel; returns (parameters, loss).");
    rt::def(m, "kernel_loss", {Arg("K"), Arg("y"), Arg("loss_type", Kind::Str).def("alignment")}, kernel_loss,
            "Kernel quality against labels: alignment, margin or accuracy (larger is better).");
    rt::def(m, "gradient_free_optimization",
            {Arg("X"), Arg("y"), Arg("kernel"), Arg("n_iterations", Kind::Int).def(50), Arg("step_size", Kind::Float).def(0.1)},
            gradient_free_optimization, "Coordinate search with a fixed step.");
    rt::def(m, "gramcore_svm_score", {Arg("K_train"), Arg("K_test"), Arg("y_train"), Arg("y_test")}, gramcore_svm_score,
            "Accuracy of nearest-by-kernel labelling of the test samples.");
    rt::def(m, "kernel_parameter_sensitivity",
            {Arg("X"), Arg("y"), Arg("kernel"), Arg("param_idx", Kind::Int), Arg("param_range")},
            kernel_parameter_sensitivity, "Alignment along a range of values of one parameter.");
}
