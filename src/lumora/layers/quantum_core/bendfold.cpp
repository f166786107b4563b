// Quantum-inspired activation layer: amplitude damping, phase damping, parametric evolution.
#include <lumora/frameworks/pass_layer.hpp>
#include <lumora/runtime/runtime.hpp>

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::frameworks::PassArgs;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;
using rt::truthy;
using namespace nb::literals;

namespace {

// Implements an activation layer as Python methods that keep their state in attributes of the
// instance. A forward pass enters at call_async, which picks one of three coroutines by the
// nonlinearity_type attribute and awaits it. Each of the three asks strength_in_force for the
// current strength, so a change made through set_strength shows in the next pass. The two dampings
// clip that strength to [0, 1] before taking a square root, while the parametric form uses it
// unclipped. The module block at the end binds these functions to the class.
LUMORA_NAMES(n_qubits, nonlinearity_type, strength, learnable, backend, strength_param, executor, shape, dtype);

nb::handle np() { return rt::numpy(); }

// The strength in force; a learnable flag switched on later gets its parameter here.
double strength_in_force(nb::handle self) {
    if (truthy(rt::getattr(self, N.learnable))) {
        nb::object p = rt::optional_attr(self, "strength_param");
        if (!p.is_valid()) {
            // The parameter is a one-element float32 array, so a strength of 0.1 reads back as
            // about 0.10000000149 once it has passed through it.
            p = np().attr("array")(nb::make_tuple(rt::getattr(self, N.strength)), "dtype"_a = np().attr("float32"));
            rt::setattr(self, N.strength_param, p);
        }
        return rt::to_double(p[0]);
    }
    return rt::to_double(rt::getattr(self, N.strength));
}

// NaN is tested first because std::max(0.0, NaN) yields 0.0, which would quietly turn an undefined
// strength into no damping.
double clip01(double s) { return std::isnan(s) ? s : std::min(1.0, std::max(0.0, s)); }

LUMORA_ARGS(InitArgs, self, n_qubits, nonlinearity_type, strength, learnable, backend);
nb::object init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    rt::setattr(self, N.n_qubits, a[P::n_qubits]);
    rt::setattr(self, N.nonlinearity_type, a[P::nonlinearity_type]);
    rt::setattr(self, N.strength, a[P::strength]);
    rt::setattr(self, N.learnable, a[P::learnable]);
    rt::setattr(self, N.backend, a[P::backend]);
    // The parameter exists from the start only when learnable is set; otherwise strength_in_force
    // creates it on first need from the strength attribute stored above.
    if (a.to_bool(P::learnable))
        rt::setattr(self, N.strength_param,
                    np().attr("array")(nb::make_tuple(a[P::strength]), "dtype"_a = np().attr("float32")));
    rt::setattr(self, N.executor, nb::none());
    return nb::none();
}

Coro call_async(Args a) {
    nb::handle self = a.self();
    // The kind is read on each call, so an unknown name passes the constructor and raises
    // ValueError here.
    nb::object kind = rt::getattr(self, N.nonlinearity_type);
    const char *method = nullptr;
    if (rt::equal(kind, nb::str("amplitude_damping"))) method = "_amplitude_damping";
    else if (rt::equal(kind, nb::str("phase_damping"))) method = "_phase_damping";
    else if (rt::equal(kind, nb::str("parametric"))) method = "_parametric_evolution";
    if (!method) {
        std::string msg = "Unknown nonlinearity type: " + rt::str(kind);
        throw nb::value_error(msg.c_str());
    }
    // Looking the method up by name on the instance lets a Python subclass override a single step.
    nb::object aw = self.attr(method)(a[PassArgs::inputs], a[PassArgs::training]);
    nb::object r = co_await aw;
    co_return r;
}

// One pass over a float64 buffer: x > 0 scales by sqrt(1 - gamma), the rest by 0.1.
// Selecting the factor (not the product) keeps the loop branch-free, so random
// signs cost no mispredictions and the compiler can vectorise it.
void damp(const double *__restrict x, double *__restrict out, size_t n, double pos) {
    for (size_t i = 0; i < n; ++i) {
        // With pos = 0.9, an input of 2.0 gives 1.8 and -2.0 gives -0.2. Zero stays zero; NaN
        // fails the comparison, takes the 0.1 factor and remains NaN.
        double v = x[i];
        out[i] = (v > 0.0 ? pos : 0.1) * v;
    }
}

nb::object amplitude_damping_impl(nb::handle self, nb::handle inputs) {
    nb::object shape = rt::getattr(inputs, N.shape);
    nb::object rows = shape[0];
    nb::object cols = shape[1]; // a one-dimensional input has no feature axis: IndexError
    double gamma = clip01(strength_in_force(self));
    // A strength of 0.19 gives sqrt(0.81) = 0.9. At 1.0 the positive values vanish while the rest
    // still pass a tenth.
    double pos = std::sqrt(1.0 - gamma);
    nb::object numpy = nb::borrow(np());
    nb::object dtype = rt::getattr(inputs, N.dtype);
    bool keep_dtype = nb::cast<std::string>(dtype.attr("kind")) == "f";
    // NumPy makes no copy when the input is already C-contiguous float64, so x can be the caller's
    // own array and must only be read; hence the const view below.
    nb::object x = numpy.attr("ascontiguousarray")(inputs, "dtype"_a = numpy.attr("float64"));
    // A fresh buffer cannot overlap x, which the __restrict pointers of damp rely on.
    nb::object out = numpy.attr("empty_like")(x);
    using View = nb::ndarray<double, nb::c_contig, nb::device::cpu>;
    auto xv = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(x);
    auto ov = nb::cast<View>(out);
    size_t n = xv.size();
    {
        // The loop touches raw buffers and no Python objects, which is what permits running it
        // without the GIL. The locals x and out keep both buffers alive meanwhile.
        rt::ReleasedGil nogil;
        damp(xv.data(), ov.data(), n, pos);
    }
    // Floating input keeps its dtype; integer and boolean input give float64.
    if (keep_dtype && !rt::equal(dtype, rt::getattr(x, N.dtype))) out = out.attr("astype")(dtype);
    return out;
}

Coro amplitude_damping(Args a) { co_return amplitude_damping_impl(a.self(), a[PassArgs::inputs]); }

Coro phase_damping(Args a) {
    nb::handle self = a.self(), inputs = a[PassArgs::inputs];
    nb::object numpy = nb::borrow(np());
    double gamma = clip01(strength_in_force(self));
    nb::object g = nb::float_(gamma);
    nb::object scale = numpy.attr("sqrt")(nb::float_(1.0 - gamma));
    nb::object out;
    if (a.to_bool(PassArgs::training)) {
        nb::object shape = nb::tuple(rt::getattr(inputs, N.shape));
        // The noise takes the input's shape and is scaled by gamma here and by 0.1 below: at gamma
        // 0.5 its standard deviation is 0.05. Outside training nothing is drawn, so NumPy's global
        // generator does not advance.
        nb::object noise = numpy.attr("random").attr("randn")(*shape) * g;
        out = inputs * scale + noise * nb::float_(0.1);
    } else {
        out = inputs * scale;
    }
    co_return out;
}

Coro parametric(Args a) {
    // The strength multiplies the input inside tanh and may be negative or above 1. Strength 0.5
    // on input 2.0 gives tanh(1.0), about 0.76.
    double angle = strength_in_force(a.self());
    nb::object r = np().attr("tanh")(rt::mul(a[PassArgs::inputs], nb::float_(angle)));
    co_return r;
}

LUMORA_ARGS(SetStrengthArgs, self, strength);
nb::object set_strength(Args &a) {
    nb::handle self = a.self(), strength = a[SetStrengthArgs::strength];
    if (truthy(rt::getattr(self, N.learnable))) {
        (void) strength_in_force(self);
        // The call above is made only for its side effect of creating a missing parameter, so this
        // lookup finds one. Writing element 0 changes the existing array in place, and other
        // holders of that array see the new value.
        nb::object p = rt::getattr(self, N.strength_param);
        p[0] = strength;
    } else {
        rt::setattr(self, N.strength, strength);
    }
    return nb::none();
}

nb::object get_config(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    // One name serves as both attribute and dictionary key, so a setting added here needs an
    // attribute of the same name.
    for (const rt::Immortal *k : {&N.n_qubits, &N.nonlinearity_type, &N.strength, &N.learnable, &N.backend})
        rt::set_item(d, *k, rt::getattr(self, *k));
    return d;
}

} // namespace

LUMORA_MODULE(bendfold, m) {
    m.attr("__doc__") = "Quantum non-linearity layer: activations named after quantum operations.";
    N.intern_all();
    // The four pass methods share one argument table, which is why call_async can hand inputs and
    // training on by position.
    const std::vector<Arg> pass = lumora::frameworks::pass_table();
    rt::ClassBuilder cb(m, "QuantumNonlinearity", {},
                        "Activation layer: amplitude damping, phase damping or parametric evolution.");
    cb.method_va(
          "__init__",
          rt::sig<InitArgs>({Arg("n_qubits", Kind::Int), Arg("nonlinearity_type", Kind::Str).def("amplitude_damping"),
                             Arg("strength", Kind::Float).def(0.1), Arg("learnable", Kind::Bool).def(false),
                             Arg("backend", Kind::Str).def("ionq")}),
          false, true, init,
          "Layer of nonlinearity_type \"amplitude_damping\", \"phase_damping\" or \"parametric\"\n"
          "(checked when called) with `strength` (clipped to [0, 1] for the dampings; the angle for\n"
          "parametric), held as a float32 parameter when learnable. n_qubits and backend are kept\n"
          "for the configuration; further keyword arguments are ignored.")
        .coroutine("call_async", pass, call_async,
                   "Forward pass (coroutine) of a (batch, features) array: amplitude damping scales positive\n"
                   "values by sqrt(1 - s) and the rest by 0.1; phase damping scales by sqrt(1 - s), adding\n"
                   "Gaussian noise when training; parametric gives tanh(s * x).")
        .coroutine("_amplitude_damping", pass, amplitude_damping, "Damp positive activations, leak the rest.")
        .coroutine("_phase_damping", pass, phase_damping, "Scale activations; Gaussian noise when training.")
        .coroutine("_parametric_evolution", pass, parametric, "tanh of the activations times the angle.")
        .method("set_strength", rt::sig<SetStrengthArgs>({Arg("strength", Kind::Float)}), set_strength,
                "Set the strength in force.")
        .method("get_config", {}, get_config, "The layer's settings.")
        .method("__call__", pass, lumora::frameworks::call_pass_sync, "Run the forward pass synchronously.");
    cb.build();
}
