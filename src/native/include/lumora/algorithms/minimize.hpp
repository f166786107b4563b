// The recorded minimisation the variational runs (qaoa, vqe) share: every
// objective value is appended to the history with a copy of its parameters
// and counted in n_evals while the module's `minimize` (looked up at run time,
// so a patched one is used) searches from x0.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <functional>
#include <utility>

namespace lumora::algorithms {
namespace nb = nanobind;

struct RecordNames {
    const rt::Immortal &history, &n_evals, &copy, &module;
    PyObject *kw_minimize; // ("method", "options", "tol")
};

// self.iteration_history and self.n_evals start afresh; the objective is a
// Python function named `qualname` in `module_name` that returns
// evaluate(params). Returns minimize's result object.
inline nb::object recorded_minimize(nb::handle self, nb::handle x0, const RecordNames &N, const char *module_name,
                                    const char *qualname, std::function<nb::object(nb::handle)> evaluate) {
    nb::list history;
    rt::setattr(self, N.history, history);
    rt::setattr(self, N.n_evals, nb::int_(0));
    nb::object me = nb::borrow(self);
    rt::FunctionSpec spec;
    spec.name = "objective";
    spec.qualname = qualname;
    spec.module = module_name;
    spec.args = {rt::Arg("params")};
    const rt::Immortal *copy_name = &N.copy, *n_evals = &N.n_evals;
    nb::object objective = rt::make_function(
        spec, [me, history, evaluate = std::move(evaluate), copy_name, n_evals](rt::Args &o) -> nb::object {
            nb::object value = evaluate(o[0]);
            nb::object copy = rt::call_method(o[0], *copy_name);
            rt::check(PyList_Append(history.ptr(), nb::make_tuple(copy, value).ptr()) == 0);
            nb::object n = rt::getattr(me, *n_evals);
            nb::object one = nb::int_(1);
            rt::setattr(me, *n_evals, rt::steal_or_throw(PyNumber_Add(n.ptr(), one.ptr())));
            return value;
        });
    nb::dict options;
    options["maxiter"] = nb::getattr(self, "max_iterations");
    nb::object minimize = N.module.get().attr("minimize");
    nb::object method = nb::getattr(self, "optimizer_method"), tol = nb::getattr(self, "tol");
    PyObject *argv[] = {objective.ptr(), x0.ptr(), method.ptr(), options.ptr(), tol.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(minimize.ptr(), argv, 2, N.kw_minimize));
}

} // namespace lumora::algorithms
