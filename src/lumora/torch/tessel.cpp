// PyTorch QuantumLayer: a variational circuit per input row (RY encoding,
// trainable RY/RZ layers with a CNOT ring), exact <X>, <Y>, <Z> of every qubit
// on the engine and exact gradients for inputs and weights.
#include <lumora/circuit/convert.hpp>
#include <lumora/frameworks/qlayer.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/frameworks/layer_args.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cctype>
#include <numbers>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Connects a batched circuit run on the engine to torch's autograd. layer_forward passes inputs,
// weights and sizes to the Function's apply, and torch then calls fn_forward and, during a
// backward pass, fn_backward. Both validate with shape_of, flatten the tensors to float64 and call
// qlayer_run, which receives gradient buffers only in the backward case. The context carries just
// two tensors and two sizes, so the backward pass runs the circuits again. Module setup fills S
// with torch and the Function class that layer_forward needs.
LUMORA_NAMES(save_for_backward, saved_tensors, needs_input_grad, n_qubits, n_layers, backend, shots, weights, apply);

struct State {
    rt::Immortal torch, function_cls;
};
State S;

nb::handle torch() { return S.torch.get(); }

// A tensor as a flat float64 vector (no autograd history is read).
std::vector<double> flat(nb::handle t) {
    // numpy() refuses tensors that require grad or live on another device, hence detach and cpu.
    // The other two steps give row-major doubles whatever the dtype or strides of the input.
    nb::object d = t.attr("detach")().attr("cpu")().attr("to")(torch().attr("float64")).attr("contiguous")();
    return rt::from_array<double>(d.attr("numpy")(), "float64");
}

nb::object as_tensor(std::vector<double> &&v, nb::handle shape, nb::handle dtype) {
    // The size has to be read before the vector is moved into the array.
    const size_t n = v.size();
    nb::object arr = rt::to_numpy(std::move(v), {n});
    return torch().attr("from_numpy")(arr).attr("reshape")(shape).attr("to")(dtype);
}

// The checked shape of a call: rows of n_qubits inputs.
struct Call {
    int n = 0, layers = 0;
    // Number of circuits to run, with all leading axes multiplied together: inputs of shape [2, 5,
    // 4] on 4 qubits give 10.
    std::size_t batch = 0;
    // The inputs' shape with its last axis replaced by 3n, so [2, 5, 4] becomes [2, 5, 12].
    nb::object out_shape;
};

// Used by the forward and the backward pass, so both derive the same batch and output shape from
// the same tensors.
Call shape_of(nb::handle inputs, nb::handle weights, int n, int layers) {
    if (!rt::is_instance(inputs, torch().attr("Tensor")))
        rt::raise_type_error(std::string("inputs must be a torch.Tensor, got ") + Py_TYPE(inputs.ptr())->tp_name);
    // A separate list, so its last entry can be overwritten below without touching the tensor's
    // shape.
    nb::object shape = rt::snapshot(inputs.attr("shape"));
    const Py_ssize_t rank = rt::length(shape);
    if (rank < 1) rt::raise_value_error("inputs must have at least one dimension");
    const long long last = rt::as_int(nb::handle(PyList_GET_ITEM(shape.ptr(), rank - 1)), "inputs dimension");
    lumora::frameworks::check_last_dim(last, n);
    // Two angles per qubit and layer: 2 layers on 3 qubits need 12 values. The cast makes the
    // product 64 bits wide before it can overflow an int.
    if (rt::as_int(weights.attr("numel")(), "weights size") != (long long) layers * n * 2)
        rt::raise_value_error("weights must have shape (n_layers, n_qubits, 2)");
    Call c;
    c.n = n;
    c.layers = layers;
    // The division is exact because the last axis has just been checked against n. An empty
    // leading axis gives a batch of 0.
    c.batch = (std::size_t) (rt::as_int(inputs.attr("numel")(), "inputs size") / n);
    // PyList_SetItem takes over the reference, so the new integer is released to it.
    PyList_SetItem(shape.ptr(), rank - 1, nb::int_(3 * (long long) n).release().ptr());
    c.out_shape = nb::tuple(shape);
    return c;
}

// Floating inputs keep their dtype. Integer inputs get torch's default dtype instead, because
// casting expectations between -1 and 1 to integers would destroy them.
nb::object out_dtype(nb::handle inputs) {
    nb::object dt = inputs.attr("dtype");
    return rt::truthy(dt.attr("is_floating_point")) ? dt : torch().attr("get_default_dtype")();
}

LUMORA_ARGS(FnForwardArgs, ctx, inputs, weights, n_qubits, n_layers);
nb::object fn_forward(Args &a) {
    using P = FnForwardArgs;
    nb::handle ctx = a[P::ctx], inputs = a[P::inputs], weights = a[P::weights];
    const int n = (int) a.to_int(P::n_qubits), layers = (int) a.to_int(P::n_layers);
    Call c = shape_of(inputs, weights, n, layers);
    // The output holds three values per qubit and row: 10 rows on 4 qubits need 120.
    std::vector<double> x = flat(inputs), w = flat(weights), out(c.batch * 3 * (std::size_t) n);
    lumora::circuit::engine_call([&] { lumora::frameworks::qlayer_run(n, layers, c.batch, x, w, out); });
    // Tensors go through save_for_backward so that torch can detect an in-place change before the
    // backward pass. The two sizes are plain integers and are kept as attributes.
    rt::call_method(ctx, N.save_for_backward, {inputs.ptr(), weights.ptr()});
    rt::setattr(ctx, N.n_qubits, nb::int_(n));
    rt::setattr(ctx, N.n_layers, nb::int_(layers));
    return as_tensor(std::move(out), c.out_shape, out_dtype(inputs));
}

LUMORA_ARGS(FnBackwardArgs, ctx, grad_output);
// Computes the vector-Jacobian product for inputs and weights together. Torch expects one result
// per argument of forward after ctx, in the same order.
nb::object fn_backward(Args &a) {
    nb::handle ctx = a[FnBackwardArgs::ctx], grad_output = a[FnBackwardArgs::grad_output];
    nb::object saved = rt::getattr(ctx, N.saved_tensors);
    nb::object inputs = saved[0], weights = saved[1];
    const int n = (int) rt::as_int(rt::getattr(ctx, N.n_qubits), "n_qubits");
    const int layers = (int) rt::as_int(rt::getattr(ctx, N.n_layers), "n_layers");
    Call c = shape_of(inputs, weights, n, layers);
    std::vector<double> x = flat(inputs), w = flat(weights), g = flat(grad_output);
    if (g.size() != c.batch * 3 * (std::size_t) n) rt::raise_value_error("grad_output does not match the layer output");
    // out is only a buffer here and its values are dropped. gx and gw have the flat layout of x
    // and w, so they can be reshaped to the original tensors.
    std::vector<double> out(g.size()), gx(x.size()), gw(w.size());
    lumora::circuit::engine_call([&] { lumora::frameworks::qlayer_run(n, layers, c.batch, x, w, out, g, gx, gw); });
    nb::object needs = rt::getattr(ctx, N.needs_input_grad);
    nb::object grad_x = nb::none(), grad_w = nb::none();
    // needs_input_grad follows the order of forward's arguments: entry 0 is inputs, entry 1 is
    // weights. Both gradients are already computed; an unwanted one is just not converted.
    if (rt::truthy(needs[0])) grad_x = as_tensor(std::move(gx), inputs.attr("shape"), inputs.attr("dtype"));
    if (rt::truthy(needs[1])) grad_w = as_tensor(std::move(gw), weights.attr("shape"), weights.attr("dtype"));
    // The last two entries stand for n_qubits and n_layers, which are not tensors and so have no
    // gradient.
    return nb::make_tuple(grad_x, grad_w, nb::none(), nb::none());
}

nb::object layer_init(Args &a) {
    nb::handle self = a.self();
    const lumora::frameworks::LayerConfig c = lumora::frameworks::read_layer_args(a);
    const long long n = c.n_qubits, layers = c.n_layers;
    nb::object nn = torch().attr("nn");
    // nn.Module has to be initialised before the Parameter is assigned below, otherwise that
    // assignment raises.
    nn.attr("Module").attr("__init__")(self);
    rt::setattr(self, N.n_qubits, nb::int_(n));
    rt::setattr(self, N.n_layers, nb::int_(layers));
    rt::setattr(self, N.backend, nb::str(c.backend.c_str()));
    rt::setattr(self, N.shots, nb::int_(c.shots));
    // Uniform angles in [0, 2 pi), from torch's global generator.
    nb::object w = torch().attr("rand")(nb::int_(layers), nb::int_(n), nb::int_(2));
    w = rt::mul(w, nb::float_(2 * std::numbers::pi));
    // The scaling is done before wrapping, so the Parameter is a leaf tensor that optimizers
    // accept. With n_layers = 0 it is empty, which agrees with the size check in shape_of.
    rt::setattr(self, N.weights, nn.attr("Parameter")(w));
    return nb::none();
}

LUMORA_ARGS(ForwardArgs, self, inputs);
// Sizes and weights are read from the object on each call, so replacing the weights takes effect
// at once, and a wrong element count is caught by shape_of. backend and shots are not passed on
// and have no effect on the result.
nb::object layer_forward(Args &a) {
    nb::handle self = a.self();
    nb::object weights = rt::getattr(self, N.weights), n = rt::getattr(self, N.n_qubits),
               layers = rt::getattr(self, N.n_layers);
    return rt::call_method(S.function_cls.get(), N.apply,
                           {a[ForwardArgs::inputs].ptr(), weights.ptr(), n.ptr(), layers.ptr()});
}

nb::object layer_extra_repr(Args &a) {
    nb::handle self = a.self();
    return rt::text(
        "n_qubits=" + rt::str(rt::getattr(self, N.n_qubits)) + ", n_layers=" + rt::str(rt::getattr(self, N.n_layers)) +
        ", backend=" + rt::repr(rt::getattr(self, N.backend)) + ", shots=" + rt::str(rt::getattr(self, N.shots)));
}

} // namespace

LUMORA_MODULE(tessel, m) {
    m.attr("__doc__") =
        "PyTorch QuantumLayer: exact expectations and gradients of a variational circuit on the engine.";
    N.intern_all();
    nb::object t = rt::import("torch");
    S.torch.set(t);
    m.attr("torch") = t;
    m.attr("nn") = t.attr("nn");
    lumora::circuit::install_engine_hooks();
    {
        rt::ClassBuilder cb(m, "_QuantumLayerFunction", {t.attr("autograd").attr("Function")},
                            "Autograd function of QuantumLayer: engine forward pass, adjoint backward pass.");
        // Static because torch calls both with the context as first argument and never with an
        // instance.
        cb.staticmethod("forward",
                        rt::sig<FnForwardArgs>({Arg("ctx"), Arg("inputs"), Arg("weights"), Arg("n_qubits", Kind::Int),
                                                Arg("n_layers", Kind::Int)}),
                        fn_forward)
            .staticmethod("backward", rt::sig<FnBackwardArgs>({Arg("ctx"), Arg("grad_output")}), fn_backward);
        S.function_cls.set(cb.build());
    }
    rt::ClassBuilder cb(m, "QuantumLayer", {t.attr("nn").attr("Module")},
                        "Variational quantum layer: RY(x_i) encoding of the last axis (length n_qubits),\n"
                        "n_layers of RY and RZ per qubit (weights (n_layers, n_qubits, 2)) each followed by a\n"
                        "CNOT ring; outputs [..., 3 n_qubits] with <X>, <Y>, <Z> of qubit i at 3i, 3i+1, 3i+2,\n"
                        "exact on the engine for the backends 'simulator' and 'local'.");
    cb.method("__init__", lumora::frameworks::layer_init_table(), layer_init,
              "Layer of n_qubits (1 to the engine's limit) and n_layers >= 0, with weights drawn uniformly\n"
              "in [0, 2 pi) from torch's generator; shots (>= 1) is kept for the configuration.")
        .method("forward", rt::sig<ForwardArgs>({Arg("inputs")}), layer_forward,
                "[..., n_qubits] -> [..., 3 n_qubits].")
        .method("extra_repr", {}, layer_extra_repr,
                "The layer's settings for repr: n_qubits, n_layers, backend and shots.");
    cb.build();
}
