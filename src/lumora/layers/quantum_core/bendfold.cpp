// Quantum-inspired activation layer: amplitude damping, phase damping, parametric evolution.
#include <lumora/runtime/runtime.hpp>

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;
using rt::truthy;
using namespace nb::literals;

namespace {

const char *kSyncInLoop =
    "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead.";

nb::object np() { return nb::module_::import_("numpy"); }

// The strength in force; a learnable flag switched on later gets its parameter here.
double strength_in_force(nb::handle self) {
    if (truthy(self.attr("learnable"))) {
        nb::object p = rt::optional_attr(self, "strength_param");
        if (!p.is_valid()) {
            p = np().attr("array")(nb::make_tuple(self.attr("strength")), "dtype"_a = np().attr("float32"));
            self.attr("strength_param") = p;
        }
        return rt::to_double(p[0]);
    }
    return rt::to_double(self.attr("strength"));
}

double clip01(double s) { return std::isnan(s) ? s : std::min(1.0, std::max(0.0, s)); }

nb::object init(Args &a) {
    nb::handle self = a.self();
    self.attr("n_qubits") = a[1];
    self.attr("nonlinearity_type") = a[2];
    self.attr("strength") = a[3];
    self.attr("learnable") = a[4];
    self.attr("backend") = a[5];
    if (a.to_bool(4))
        self.attr("strength_param") = np().attr("array")(nb::make_tuple(a[3]), "dtype"_a = np().attr("float32"));
    self.attr("executor") = nb::none();
    return nb::none();
}

Coro call_async(Args a) {
    nb::handle self = a.self();
    nb::object kind = self.attr("nonlinearity_type");
    const char *method = nullptr;
    if (rt::equal(kind, nb::str("amplitude_damping"))) method = "_amplitude_damping";
    else if (rt::equal(kind, nb::str("phase_damping"))) method = "_phase_damping";
    else if (rt::equal(kind, nb::str("parametric"))) method = "_parametric_evolution";
    if (!method) {
        std::string msg = "Unknown nonlinearity type: " + rt::str(kind);
        throw nb::value_error(msg.c_str());
    }
    nb::object aw = self.attr(method)(a[1], a[2]);
    nb::object r = co_await aw;
    co_return r;
}

// One pass over a float64 buffer: x > 0 scales by sqrt(1 - gamma), the rest by 0.1.
// Selecting the factor (not the product) keeps the loop branch-free, so random
// signs cost no mispredictions and the compiler can vectorise it.
void damp(const double *__restrict x, double *__restrict out, size_t n, double pos) {
    for (size_t i = 0; i < n; ++i) {
        double v = x[i];
        out[i] = (v > 0.0 ? pos : 0.1) * v;
    }
}

nb::object amplitude_damping_impl(nb::handle self, nb::handle inputs) {
    nb::object shape = inputs.attr("shape");
    nb::object rows = shape[0];
    nb::object cols = shape[1]; // a one-dimensional input has no feature axis: IndexError
    double gamma = clip01(strength_in_force(self));
    double pos = std::sqrt(1.0 - gamma);
    nb::object numpy = np();
    nb::object dtype = inputs.attr("dtype");
    bool keep_dtype = nb::cast<std::string>(dtype.attr("kind")) == "f";
    nb::object x = numpy.attr("ascontiguousarray")(inputs, "dtype"_a = numpy.attr("float64"));
    nb::object out = numpy.attr("empty_like")(x);
    using View = nb::ndarray<double, nb::c_contig, nb::device::cpu>;
    auto xv = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(x);
    auto ov = nb::cast<View>(out);
    size_t n = xv.size();
    {
        nb::gil_scoped_release nogil;
        damp(xv.data(), ov.data(), n, pos);
    }
    // Floating input keeps its dtype; integer and boolean input give float64.
    if (keep_dtype && !rt::equal(dtype, x.attr("dtype"))) out = out.attr("astype")(dtype);
    return out;
}

Coro amplitude_damping(Args a) { co_return amplitude_damping_impl(a.self(), a[1]); }

Coro phase_damping(Args a) {
    nb::handle self = a.self(), inputs = a[1];
    nb::object numpy = np();
    double gamma = clip01(strength_in_force(self));
    nb::object g = nb::float_(gamma);
    nb::object scale = numpy.attr("sqrt")(nb::float_(1.0 - gamma));
    nb::object out;
    if (a.to_bool(2)) {
        nb::object shape = nb::tuple(inputs.attr("shape"));
        nb::object noise = numpy.attr("random").attr("randn")(*shape) * g;
        out = inputs * scale + noise * nb::float_(0.1);
    } else {
        out = inputs * scale;
    }
    co_return out;
}

Coro parametric(Args a) {
    double angle = strength_in_force(a.self());
    nb::object r = np().attr("tanh")(a[1] * nb::float_(angle));
    co_return r;
}

nb::object set_strength(Args &a) {
    nb::handle self = a.self();
    if (truthy(self.attr("learnable"))) {
        (void) strength_in_force(self);
        nb::object p = self.attr("strength_param");
        p[0] = a[1];
    } else {
        self.attr("strength") = a[1];
    }
    return nb::none();
}

nb::object get_config(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    for (const char *k : {"n_qubits", "nonlinearity_type", "strength", "learnable", "backend"}) d[k] = self.attr(k);
    return d;
}

nb::object call_sync(Args &a) {
    nb::object self = nb::borrow(a.self()), inputs = nb::borrow(a[1]), training = nb::borrow(a[2]);
    return rt::run_sync([&] { return self.attr("call_async")(inputs, training); }, kSyncInLoop);
}

} // namespace

LUMORA_MODULE(bendfold, m) {
    m.attr("__doc__") = "Quantum non-linearity layer: activations named after quantum operations.";
    std::vector<Arg> pass = {Arg("inputs"), Arg("training", Kind::Bool).def(false)};
    rt::ClassBuilder cb(m, "QuantumNonlinearity", {}, "Activation layer: amplitude damping, phase damping or parametric evolution.");
    cb.method_va("__init__",
                 {Arg("n_qubits", Kind::Int), Arg("nonlinearity_type", Kind::Str).def("amplitude_damping"),
                  Arg("strength", Kind::Float).def(0.1), Arg("learnable", Kind::Bool).def(false),
                  Arg("backend", Kind::Str).def("ionq")},
                 false, true, init)
        .coroutine("call_async", pass, call_async, "Forward pass (coroutine).")
        .coroutine("_amplitude_damping", pass, amplitude_damping, "Damp positive activations, leak the rest.")
        .coroutine("_phase_damping", pass, phase_damping, "Scale activations; Gaussian noise when training.")
        .coroutine("_parametric_evolution", pass, parametric, "tanh of the activations times the angle.")
        .method("set_strength", {Arg("strength", Kind::Float)}, set_strength, "Set the strength in force.")
        .method("get_config", {}, get_config, "The layer's settings.")
        .method("__call__", pass, call_sync, "Run the forward pass synchronously.");
    cb.build();
}
