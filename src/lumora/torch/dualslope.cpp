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

// Torch objects shared by every estimator here. The module initialiser fills them before it
// registers the functions, so the functions use them without checking.
struct State {
    rt::Immortal torch, set_grad_enabled, is_grad_enabled;
};
State S;

// torch.no_grad() for a C++ scope: recording is restored however the scope ends.
class NoGrad {
public:
    // The current mode is read before it is switched off. If the read throws, nothing has changed
    // yet and the destructor, which does not run for an unfinished constructor, is not needed.
    NoGrad() {
        previous_ = rt::truthy(S.is_grad_enabled.get()());
        S.set_grad_enabled.get()(false);
    }
    // Puts back the saved mode rather than turning recording on, so a caller already inside
    // no_grad stays there. It may run while an exception is unwinding, hence the detour through
    // keep_error instead of a plain call.
    ~NoGrad() {
        rt::keep_error([this] { rt::call1(S.set_grad_enabled.get(), rt::py_bool(previous_)); },
                       S.set_grad_enabled.get());
    }
    // A copy would restore the mode a second time, possibly after other code had changed it.
    NoGrad(const NoGrad &) = delete;
    NoGrad &operator=(const NoGrad &) = delete;

private:
    bool previous_ = true;
};

// Fixes the calling convention of forward_fn: inputs first, parameters second.
nb::object call(nb::handle fn, nb::handle inputs, nb::handle params) {
    return rt::vcall(fn, {inputs.ptr(), params.ptr()});
}

// `t[i] += amount` (or -=), as the interpreter runs it.
void shift_slice(nb::handle t, long long i, nb::handle amount, bool up) {
    // Indexing a tensor with an integer gives a view, so the in-place operation already changes t.
    // The callers therefore pass a clone, never the caller's own params. For a 2-D tensor the
    // whole row i moves by the same amount.
    nb::object key = nb::int_(i);
    nb::object item = rt::item(t, key);
    nb::object moved =
        rt::steal_or_throw((up ? PyNumber_InPlaceAdd : PyNumber_InPlaceSubtract)(item.ptr(), amount.ptr()));
    rt::set_item(t, key, moved);
}

// Params needs at least one dimension: a 0-d tensor has an empty shape and the lookup raises.
long long first_dim(nb::handle params) {
    nb::object shape = params.attr("shape");
    return rt::as_int(rt::steal_or_throw(PySequence_GetItem(shape.ptr(), 0)), "params.shape[0]");
}

LUMORA_ARGS(EpsilonArgs, forward_fn, params, inputs, epsilon);
nb::object spsa(Args &a) {
    nb::handle fn = a[EpsilonArgs::forward_fn], params = a[EpsilonArgs::params], inputs = a[EpsilonArgs::inputs];
    const double eps = a.to_double(EpsilonArgs::epsilon);
    nb::object delta = S.torch.get().attr("rand_like")(params);
    nb::object half = nb::float_(0.5);
    // Uniform draws in [0, 1) become signs with equal chance: 0.3 turns into -1 and 0.8 into +1.
    // No entry is zero, so the division by delta at the end is not upset by the draw.
    delta = S.torch.get().attr("where")(rt::steal_or_throw(PyObject_RichCompare(delta.ptr(), half.ptr(), Py_LT)),
                                        nb::float_(-1.0), nb::float_(1.0));
    nb::object step = rt::mul(nb::float_(eps), delta);
    nb::object plus = rt::add(params, step), minus = rt::sub(params, step);
    nb::object out_plus, out_minus;
    {
        // Only the two evaluations run without recording; the guard ends before the arithmetic on
        // their results.
        NoGrad guard;
        out_plus = call(fn, inputs, plus);
        out_minus = call(fn, inputs, minus);
    }
    nb::object diff = rt::sub(out_plus, out_minus);
    // An output with several elements is reduced to one number, so that the division below yields
    // a result with the shape of params whatever the output's shape.
    if (rt::as_int(diff.attr("numel")(), "numel()") > 1) diff = diff.attr("mean")();
    // Every entry shares one difference and differs only by its own sign. For f = 3p at p = 1 with
    // eps = 0.01 and delta = -1, the outputs are 2.97 and 3.03, and -0.06 / -0.02 gives 3.
    return rt::div(diff, rt::mul(nb::float_(2 * eps), delta));
}

LUMORA_ARGS(ShiftArgs, forward_fn, params, inputs, shift);
nb::object parameter_shift(Args &a) {
    nb::handle fn = a[ShiftArgs::forward_fn], params = a[ShiftArgs::params], inputs = a[ShiftArgs::inputs];
    const double shift = a.to_double(ShiftArgs::shift);
    const long long n = first_dim(params);
    // The rule is exact for f = a + b cos(t) + c sin(t) with this divisor; the
    // shifted values coincide when sin(shift) is 0 and carry no slope.
    const double divisor = 2 * std::sin(shift);
    // Phrased as a negated comparison so that NaN is rejected as well. A shift of pi gives a
    // divisor near 2.4e-16 in floating point, not exactly 0, which is why there is a tolerance.
    if (!(std::abs(divisor) > 1e-12))
        rt::raise_value_error("shift " + rt::repr_float(shift) +
                              " has sin(shift) = 0: the shifted evaluations carry no gradient");
    nb::object amount = nb::float_(shift), div_by = nb::float_(divisor);
    nb::list grads;
    {
        NoGrad guard;
        // Costs two evaluations per slice: params of shape (3, 4) take 6 calls and return 3
        // values, each for a whole row shifted together.
        for (long long i = 0; i < n; ++i) {
            // Fresh clones in each round keep earlier shifts from accumulating and leave params
            // untouched.
            nb::object plus = params.attr("clone")();
            shift_slice(plus, i, amount, true);
            nb::object minus = params.attr("clone")();
            shift_slice(minus, i, amount, false);
            nb::object out_plus = call(fn, inputs, plus);
            nb::object out_minus = call(fn, inputs, minus);
            // The mean makes each entry a 0-d tensor, so the stack at the end has shape (n,).
            grads.append(rt::div(rt::sub(out_plus, out_minus), div_by).attr("mean")());
            // Lets Ctrl-C stop a long run between evaluations.
            rt::check_signals();
        }
    }
    return S.torch.get().attr("stack")(grads);
}

nb::object finite_difference(Args &a) {
    nb::handle fn = a[EpsilonArgs::forward_fn], params = a[EpsilonArgs::params], inputs = a[EpsilonArgs::inputs];
    const double eps = a.to_double(EpsilonArgs::epsilon);
    const long long n = first_dim(params);
    nb::object amount = nb::float_(eps);
    nb::list grads;
    {
        NoGrad guard;
        // The unshifted value is computed once and reused, so n slices cost n + 1 evaluations.
        nb::object base = call(fn, inputs, params);
        for (long long i = 0; i < n; ++i) {
            nb::object pert = params.attr("clone")();
            shift_slice(pert, i, amount, true);
            // The step the dtype could store: (p + eps) - p, not eps itself.
            nb::object key = nb::int_(i);
            // In float32 at p = 1 an eps of 1e-5 is stored as about 1.00136e-5; dividing by eps
            // itself would misstate the slope by roughly 0.14%.
            nb::object stored = rt::sub(rt::item(pert, key), rt::item(params, key));
            // Elements of one slice can round to different steps, so their average is used, taken
            // in float64 to avoid rounding again.
            const double step =
                rt::to_double(stored.attr("to")(S.torch.get().attr("float64")).attr("mean")().attr("item")());
            // In float32 at p = 1000 neighbouring values are about 6.1e-5 apart, so adding 1e-5
            // changes nothing and the step is 0. Raising here prevents a division by zero.
            if (step == 0)
                rt::raise_value_error("epsilon " + rt::repr_float(eps) + " is lost in the precision of params[" +
                                      std::to_string(i) + "]");
            nb::object out = call(fn, inputs, pert);
            grads.append(rt::div(rt::sub(out, base), nb::float_(step)).attr("mean")());
            rt::check_signals();
        }
    }
    return S.torch.get().attr("stack")(grads);
}

} // namespace

LUMORA_MODULE(dualslope, m) {
    m.attr("__doc__") = "Black-box gradient estimators (SPSA, parameter shift, finite differences) for PyTorch.";
    nb::object t = rt::import("torch");
    S.torch.set(t);
    m.attr("torch") = t;
    nb::object np = rt::import("numpy");
    m.attr("np") = np;
    m.attr("Callable") = rt::import("typing").attr("Callable");
    S.set_grad_enabled.set(t.attr("_C").attr("_set_grad_enabled"));
    S.is_grad_enabled.set(t.attr("is_grad_enabled"));
    // At this default shift the sine is 1, so the divisor in parameter_shift is 2.
    const double half_pi = rt::to_double(np.attr("pi")) / 2;
    rt::def(m, "spsa_gradient",
            rt::sig<EpsilonArgs>(
                {Arg("forward_fn"), Arg("params"), Arg("inputs"), Arg("epsilon", Kind::FloatStrict).def(0.01)}),
            spsa, "SPSA estimate: two evaluations with all parameters perturbed by a random sign vector.");
    rt::def(m, "parameter_shift_gradient",
            rt::sig<ShiftArgs>(
                {Arg("forward_fn"), Arg("params"), Arg("inputs"), Arg("shift", Kind::FloatStrict).def(half_pi)}),
            parameter_shift, "Per slice of the first dimension: mean of (f(+shift) - f(-shift)) / (2 sin(shift)).");
    rt::def(m, "finite_difference_gradient",
            rt::sig<EpsilonArgs>(
                {Arg("forward_fn"), Arg("params"), Arg("inputs"), Arg("epsilon", Kind::FloatStrict).def(1e-5)}),
            finite_difference, "Per slice of the first dimension: mean of (f(p + eps) - f(p)) / stored step.");
}
