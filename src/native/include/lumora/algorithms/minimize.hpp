// What the variational runs (qaoa, vqe) share: their module set-up and the
// recorded minimisation. Every objective value is appended to the history with
// a copy of its parameters and counted in n_evals while the module's
// `minimize` (looked up at run time, so a patched one is used) searches from x0.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <functional>
#include <utility>

namespace lumora::algorithms {
namespace nb = nanobind;

struct Variational {
    rt::Immortal module, iteration_history, n_evals, copy;
    PyObject *kw_minimize = nullptr; // ("method", "options", "tol")

    // Binds the module and gives it the `np` and `minimize` it reads at run time.
    void load(nb::module_ m) {
        module.set(m);
        m.attr("np") = rt::numpy();
        m.attr("minimize") = rt::import("scipy.optimize").attr("minimize");
        rt::intern(iteration_history, "iteration_history");
        rt::intern(n_evals, "n_evals");
        rt::intern(copy, "copy");
        kw_minimize = rt::kwnames({"method", "options", "tol"});
    }
};

// self.iteration_history and self.n_evals start afresh; the objective is a
// Python function named `qualname` in `module_name` that returns
// evaluate(params). Returns minimize's result object.
LUMORA_ARGS(ObjectiveArgs, params);

inline nb::object recorded_minimize(nb::handle self, nb::handle x0, const Variational &V, const char *module_name,
                                    const char *qualname, std::function<nb::object(nb::handle)> evaluate) {
    nb::list history;
    rt::setattr(self, V.iteration_history, history);
    rt::setattr(self, V.n_evals, nb::int_(0));
    nb::object me = nb::borrow(self);
    rt::FunctionSpec spec;
    spec.name = "objective";
    spec.qualname = qualname;
    spec.module = module_name;
    spec.args = rt::sig<ObjectiveArgs>({rt::Arg("params")});
    const rt::Immortal *copy_name = &V.copy, *n_evals = &V.n_evals;
    nb::object objective = rt::make_function(
        spec, [me, history, evaluate = std::move(evaluate), copy_name, n_evals](rt::Args &o) -> nb::object {
            nb::handle params = o[ObjectiveArgs::params];
            nb::object value = evaluate(params);
            nb::object copy = rt::call_method(params, *copy_name);
            rt::check(PyList_Append(history.ptr(), nb::make_tuple(copy, value).ptr()) == 0);
            nb::object n = rt::getattr(me, *n_evals);
            rt::setattr(me, *n_evals, rt::add(n, nb::int_(1)));
            return value;
        });
    nb::dict options;
    options["maxiter"] = nb::getattr(self, "max_iterations");
    nb::object minimize = V.module.get().attr("minimize");
    nb::object method = nb::getattr(self, "optimizer_method"), tol = nb::getattr(self, "tol");
    PyObject *argv[] = {objective.ptr(), x0.ptr(), method.ptr(), options.ptr(), tol.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(minimize.ptr(), argv, 2, V.kw_minimize));
}

// Whether `backend` follows the backend interface (counts in its results).
inline bool is_interface_backend(nb::handle backend) {
    nb::object mod = rt::try_import("lumora.backends.quantum_backend_interface");
    if (!mod.is_valid()) return false;
    return rt::is_instance(backend, mod.attr("QuantumBackend"));
}

// The function `name` defined on the class itself (what own_method compares with).
inline nb::handle class_function(nb::handle cls, const char *name) {
    return nb::handle(PyDict_GetItemString(((PyTypeObject *) cls.ptr())->tp_dict, name));
}

} // namespace lumora::algorithms
