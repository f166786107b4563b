// Black-box gradient estimators for PyTorch: SPSA, parameter shift and forward
// finite differences of any forward function, evaluated without autograd.
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <numbers>
#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

rt::Immortal torch_mod, set_grad_enabled, is_grad_enabled;

nb::handle torch() { return torch_mod.get(); }

// torch.no_grad() for a C++ scope: recording is restored however the scope ends.
class NoGrad {
  public:
    NoGrad() {
        previous_ = rt::truthy(is_grad_enabled.get()());
        set_grad_enabled.get()(false);
    }
    ~NoGrad() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallOneArg(set_grad_enabled.ptr(), previous_ ? Py_True : Py_False);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(set_grad_enabled.ptr());
        PyErr_Restore(type, value, tb);
    }
    NoGrad(const NoGrad &) = delete;
    NoGrad &operator=(const NoGrad &) = delete;

  private:
    bool previous_ = true;
};

nb::object op(binaryfunc f, nb::handle a, nb::handle b) { return rt::steal_or_throw(f(a.ptr(), b.ptr())); }
nb::object sub(nb::handle a, nb::handle b) { return op(PyNumber_Subtract, a, b); }
nb::object div(nb::handle a, nb::handle b) { return op(PyNumber_TrueDivide, a, b); }

nb::object call(nb::handle fn, nb::handle inputs, nb::handle params) {
    return rt::steal_or_throw(PyObject_CallFunctionObjArgs(fn.ptr(), inputs.ptr(), params.ptr(), nullptr));
}

// `t[i] += amount` (or -=), as the interpreter runs it.
void shift_slice(nb::handle t, long long i, nb::handle amount, bool up) {
    nb::object key = nb::int_(i);
    nb::object item = rt::steal_or_throw(PyObject_GetItem(t.ptr(), key.ptr()));
    nb::object moved = up ? op(PyNumber_InPlaceAdd, item, amount) : op(PyNumber_InPlaceSubtract, item, amount);
    rt::check(PyObject_SetItem(t.ptr(), key.ptr(), moved.ptr()) == 0);
}

long long first_dim(nb::handle params) {
    nb::object shape = params.attr("shape");
    return rt::as_int(rt::steal_or_throw(PySequence_GetItem(shape.ptr(), 0)), "params.shape[0]");
}

nb::object spsa(Args &a) {
    nb::handle fn = a[0], params = a[1], inputs = a[2];
    const double eps = a.to_double(3);
    nb::object delta = torch().attr("rand_like")(params);
    nb::object half = nb::float_(0.5);
    delta = torch().attr("where")(rt::steal_or_throw(PyObject_RichCompare(delta.ptr(), half.ptr(), Py_LT)),
                                  nb::float_(-1.0), nb::float_(1.0));
    nb::object step = op(PyNumber_Multiply, nb::float_(eps), delta);
    nb::object plus = op(PyNumber_Add, params, step), minus = sub(params, step);
    nb::object out_plus, out_minus;
    {
        NoGrad guard;
        out_plus = call(fn, inputs, plus);
        out_minus = call(fn, inputs, minus);
    }
    nb::object diff = sub(out_plus, out_minus);
    if (rt::as_int(diff.attr("numel")(), "numel()") > 1) diff = diff.attr("mean")();
    return div(diff, op(PyNumber_Multiply, nb::float_(2 * eps), delta));
}

nb::object parameter_shift(Args &a) {
    nb::handle fn = a[0], params = a[1], inputs = a[2];
    const double shift = a.to_double(3);
    const long long n = first_dim(params);
    // The rule is exact for f = a + b cos(t) + c sin(t) with this divisor; the
    // shifted values coincide when sin(shift) is 0 and carry no slope.
    const double divisor = 2 * std::sin(shift);
    if (!(std::abs(divisor) > 1e-12))
        rt::raise_value_error("shift " + rt::repr_float(shift) + " has sin(shift) = 0: the shifted evaluations carry no gradient");
    nb::object amount = nb::float_(shift), div_by = nb::float_(divisor);
    nb::list grads;
    {
        NoGrad guard;
        for (long long i = 0; i < n; ++i) {
            nb::object plus = params.attr("clone")();
            shift_slice(plus, i, amount, true);
            nb::object minus = params.attr("clone")();
            shift_slice(minus, i, amount, false);
            nb::object out_plus = call(fn, inputs, plus);
            nb::object out_minus = call(fn, inputs, minus);
            grads.append(div(sub(out_plus, out_minus), div_by).attr("mean")());
            rt::check_signals();
        }
    }
    return torch().attr("stack")(grads);
}

nb::object finite_difference(Args &a) {
    nb::handle fn = a[0], params = a[1], inputs = a[2];
    const double eps = a.to_double(3);
    const long long n = first_dim(params);
    nb::object amount = nb::float_(eps);
    nb::list grads;
    {
        NoGrad guard;
        nb::object base = call(fn, inputs, params);
        for (long long i = 0; i < n; ++i) {
            nb::object pert = params.attr("clone")();
            shift_slice(pert, i, amount, true);
            // The step the dtype could store: (p + eps) - p, not eps itself.
            nb::object key = nb::int_(i);
            nb::object stored = sub(rt::steal_or_throw(PyObject_GetItem(pert.ptr(), key.ptr())),
                                    rt::steal_or_throw(PyObject_GetItem(params.ptr(), key.ptr())));
            const double step =
                rt::to_double(stored.attr("to")(torch().attr("float64")).attr("mean")().attr("item")());
            if (step == 0)
                rt::raise_value_error("epsilon " + rt::repr_float(eps) + " is lost in the precision of params[" +
                                      std::to_string(i) + "]");
            nb::object out = call(fn, inputs, pert);
            grads.append(div(sub(out, base), nb::float_(step)).attr("mean")());
            rt::check_signals();
        }
    }
    return torch().attr("stack")(grads);
}

} // namespace

LUMORA_MODULE(dualslope, m) {
    m.attr("__doc__") = "Black-box gradient estimators (SPSA, parameter shift, finite differences) for PyTorch.";
    nb::object t = rt::import("torch");
    torch_mod.set(t);
    m.attr("torch") = t;
    nb::object np = rt::import("numpy");
    m.attr("np") = np;
    m.attr("Callable") = rt::import("typing").attr("Callable");
    set_grad_enabled.set(t.attr("_C").attr("_set_grad_enabled"));
    is_grad_enabled.set(t.attr("is_grad_enabled"));
    const double half_pi = rt::to_double(np.attr("pi")) / 2;
    rt::def(m, "spsa_gradient",
            {Arg("forward_fn"), Arg("params"), Arg("inputs"), Arg("epsilon", Kind::FloatStrict).def(0.01)}, spsa,
            "SPSA estimate: two evaluations with all parameters perturbed by a random sign vector.");
    rt::def(m, "parameter_shift_gradient",
            {Arg("forward_fn"), Arg("params"), Arg("inputs"), Arg("shift", Kind::FloatStrict).def(half_pi)},
            parameter_shift, "Per slice of the first dimension: mean of (f(+shift) - f(-shift)) / (2 sin(shift)).");
    rt::def(m, "finite_difference_gradient",
            {Arg("forward_fn"), Arg("params"), Arg("inputs"), Arg("epsilon", Kind::FloatStrict).def(1e-5)},
            finite_difference, "Per slice of the first dimension: mean of (f(p + eps) - f(p)) / stored step.");
}
