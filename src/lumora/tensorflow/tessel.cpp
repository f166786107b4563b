// Keras QuantumLayer: a variational circuit per input row (RY encoding,
// trainable RY/RZ layers with a CNOT ring), exact <X>, <Y>, <Z> of every qubit
// on the engine, and exact gradients for inputs and weights through
// tf.custom_gradient. Values cross as float32; the engine works in float64.
#include <lumora/circuit/convert.hpp>
#include <lumora/frameworks/layer_args.hpp>
#include <lumora/frameworks/qlayer.hpp>
#include <lumora/frameworks/tf.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <numbers>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace fw = lumora::frameworks;
using rt::Arg;
using rt::Args;
using rt::Kind;
using namespace nb::literals;

namespace {

// Module setup turns two numpy-backed functions into one TensorFlow op with a custom gradient and
// puts a Keras layer on top of it. A layer call casts and flattens its input to [rows, n], runs
// the op, then restores the leading dimensions with 3n values at the end. Inside the op, the
// forward pass reaches the engine through forward_np; the backward pass goes through backward_np,
// which receives the inputs and weights again and recomputes from them. S carries the shared
// Python objects and must be filled by module setup before a layer is used. A layer must also be
// built before it is called.
constexpr const char *kModule = "lumora.tensorflow.tessel";

LUMORA_NAMES(n_qubits, n_layers, backend, shots, quantum_weights, supports_jit, shape, set_shape, get_config, __init__);

// Python objects that the free functions below share, since their own arguments give them no way
// to reach the module, the op or the class. Module setup fills the fields and nothing here changes
// them afterwards.
struct State {
    rt::Immortal tf, layer_cls, op, forward_np, backward_np;
};
State S;

nb::handle tf() { return S.tf.get(); }

// PySequence_GetItem returns a new reference, so steal takes it over and the item is released once
// it has been converted. what is passed on to name the value.
long long dim(nb::handle shape, Py_ssize_t i, const char *what) {
    return rt::as_int(nb::steal(rt::check(PySequence_GetItem(shape.ptr(), i))), what);
}

// A numpy array's shape as a list of ints.
std::vector<long long> shape_of(nb::handle array, const char *what) {
    nb::object shape = rt::snapshot(rt::getattr(array, N.shape));
    std::vector<long long> out;
    for (Py_ssize_t i = 0; i < rt::length(shape); ++i) out.push_back(dim(shape, i, what));
    return out;
}

// For inputs [5, 3] and weights [2, 3, 2] this holds n = 3, layers = 2 and rows = 5, with 15
// values in x and 12 in w.
struct Batch {
    int n = 0, layers = 0;
    size_t rows = 0;
    std::vector<double> x, w;
};

// Inputs [rows, n] and weights [n_layers, n, 2], as the graph hands them to the
// numpy functions; checked before any buffer is read.
Batch read_batch(nb::handle inputs, nb::handle weights) {
    std::vector<long long> xs = shape_of(inputs, "inputs"), ws = shape_of(weights, "weights");
    if (xs.size() != 2) rt::raise_value_error("inputs must be a matrix [rows, n_qubits]");
    // The rank test has to come first: || stops there, so ws[2] and ws[1] are not read from a
    // shorter shape. Comparing ws[1] with xs[1] ties both arrays to one qubit count.
    if (ws.size() != 3 || ws[2] != 2 || ws[1] != xs[1])
        rt::raise_value_error("weights must have shape (n_layers, " + std::to_string(xs[1]) + ", 2)");
    // Bounding the width here keeps the later cast to int lossless. A row count of zero is
    // accepted, and both callers handle it.
    if (xs[1] < 1 || xs[1] > lumora::engine::kMaxQubits)
        rt::raise_value_error("n_qubits must be between 1 and " + std::to_string(lumora::engine::kMaxQubits) +
                              ", got " + std::to_string(xs[1]));
    Batch b;
    b.n = (int) xs[1];
    b.layers = (int) ws[0];
    b.rows = (size_t) xs[0];
    b.x = rt::from_array<double>(inputs, "float64");
    b.w = rt::from_array<double>(weights, "float64");
    return b;
}

// Narrows every value to float32, the dtype that expectations_body declares to numpy_function. The
// product of shape must equal v.size().
nb::object as_float32(const std::vector<double> &v, std::initializer_list<size_t> shape) {
    std::vector<float> f(v.begin(), v.end());
    return rt::to_numpy(std::move(f), shape);
}

// numpy_function bodies: the forward values and the vector-Jacobian product.
LUMORA_ARGS(ValuesArgs, inputs, weights);
LUMORA_ARGS(BackwardArgs, inputs, weights, grad_outputs);
nb::object forward_np(Args &a) {
    Batch b = read_batch(a[ValuesArgs::inputs], a[ValuesArgs::weights]);
    const size_t k = 3 * (size_t) b.n;
    std::vector<double> out(b.rows * k, 0.0);
    // An empty batch skips the engine but still returns an array of shape [0, 3n], so the result
    // keeps its rank and width.
    if (b.rows > 0)
        lumora::circuit::engine_call([&] { lumora::frameworks::qlayer_run(b.n, b.layers, b.rows, b.x, b.w, out); });
    return as_float32(out, {b.rows, k});
}

nb::object backward_np(Args &a) {
    Batch b = read_batch(a[BackwardArgs::inputs], a[BackwardArgs::weights]);
    const size_t k = 3 * (size_t) b.n;
    std::vector<double> g = rt::from_array<double>(a[BackwardArgs::grad_outputs], "float64");
    // Only the total count is compared: 5 rows of 3 qubits need 5 * 9 = 45 values, however they
    // are arranged.
    if (g.size() != b.rows * k) rt::raise_value_error("grad_outputs do not match the layer output");
    // Both gradients start at zero, so an empty batch returns gw as zeros in the full weight shape
    // and gx as [0, n]. The run takes out as well, but only gx and gw are returned.
    std::vector<double> out(g.size()), gx(b.x.size(), 0.0), gw(b.w.size(), 0.0);
    if (b.rows > 0)
        lumora::circuit::engine_call(
            [&] { lumora::frameworks::qlayer_run(b.n, b.layers, b.rows, b.x, b.w, out, g, gx, gw); });
    // The order, inputs before weights, has to match the unpacking in grad_fn.
    return nb::make_tuple(as_float32(gx, {b.rows, (size_t) b.n}), as_float32(gw, {(size_t) b.layers, (size_t) b.n, 2}));
}

LUMORA_ARGS(GradArgs, grad_outputs);

// The body that tf.custom_gradient wraps: (inputs [rows, n], weights) ->
// (outputs [rows, 3n], grad_fn). The gradient is exact (engine adjoint).
nb::object expectations_body(Args &a) {
    nb::object inputs = nb::borrow(a[ValuesArgs::inputs]), weights = nb::borrow(a[ValuesArgs::weights]);
    nb::object f32 = tf().attr("float32");
    nb::list inp;
    inp.append(inputs);
    inp.append(weights);
    // In a graph, numpy_function calls forward_np when the op executes, not while it is traced,
    // and its result has no static shape. The set_shape call below puts the shape back.
    nb::object y = tf().attr("numpy_function")(S.forward_np.get(), inp, f32, "name"_a = "quantum_layer_forward");
    // The static width may be None while tracing, and the output width then stays None. Otherwise
    // it is tripled, so [None, 3] gives [None, 9].
    nb::object n = rt::getattr(inputs, N.shape)[1];
    nb::list out_shape;
    out_shape.append(rt::getattr(inputs, N.shape)[0]);
    out_shape.append(n.is_none() ? nb::object(nb::none()) : rt::mul(n, nb::int_(3)));
    rt::call_method(y, N.set_shape, {out_shape.ptr()});

    rt::FunctionSpec spec;
    spec.name = "grad_fn";
    spec.qualname = "QuantumLayer.call.<locals>.grad_fn";
    spec.module = kModule;
    spec.args = rt::sig<GradArgs>({Arg("grad_outputs")});
    // inputs and weights are captured by value, which holds a reference to each: grad_fn is called
    // after expectations_body has returned.
    nb::object grad_fn = rt::make_function(spec, [inputs, weights](Args &g) -> nb::object {
        nb::object f32 = tf().attr("float32");
        nb::list inp;
        inp.append(inputs);
        inp.append(weights);
        inp.append(tf().attr("cast")(g[GradArgs::grad_outputs], f32));
        // A list of two dtypes makes numpy_function return two tensors, whereas the single dtype
        // of the forward call gives one bare tensor.
        nb::list tout;
        tout.append(f32);
        tout.append(f32);
        nb::object grads =
            tf().attr("numpy_function")(S.backward_np.get(), inp, tout, "name"_a = "quantum_layer_backward");
        nb::object gx = grads[0], gw = grads[1];
        // The static shapes are lost in numpy_function; each gradient has the shape of the tensor
        // it belongs to. The temporary shape object lives until the end of the full expression, so
        // its raw pointer stays valid during the call.
        rt::call_method(gx, N.set_shape, {rt::getattr(inputs, N.shape).ptr()});
        rt::call_method(gw, N.set_shape, {rt::getattr(weights, N.shape).ptr()});
        // custom_gradient expects one gradient per argument of the wrapped function, in argument
        // order.
        nb::list out;
        out.append(gx);
        out.append(gw);
        return out;
    });
    fw::opaque_to_autograph(grad_fn);
    return nb::make_tuple(y, grad_fn);
}

// Reads the arguments and checks the memory estimate before it touches the object, so a rejected
// configuration leaves no half-initialised layer. Weights are left to layer_build.
nb::object layer_init(Args &a) {
    nb::handle self = a.self();
    const fw::LayerConfig c = fw::read_layer_args(a);
    // In the estimate below, 2 counts the RY and RZ angles and 12 is 4 bytes of float32 plus 8 of
    // float64: 3 layers of 4 qubits give 3 * 4 * 2 * 12 = 288 bytes. Multiplying as double avoids
    // integer overflow for huge arguments.
    const long long n = c.n_qubits, layers = c.n_layers;
    // float32 weights, and the float64 copy each run makes of them.
    rt::check_memory("weights of " + std::to_string(layers) + " layers", double(layers) * double(n) * 2.0 * 12.0);
    // The Keras constructor has to run before the attributes are set, because Keras tracks
    // assignments with state created there. It also means that the supports_jit value set below is
    // the one that stays.
    nb::object init = rt::getattr(fw::super_of(S.layer_cls.get(), self), N.__init__);
    rt::call_kw(init, a.kwargs);
    rt::setattr(self, N.n_qubits, nb::int_(n));
    rt::setattr(self, N.n_layers, nb::int_(layers));
    rt::setattr(self, N.backend, nb::str(c.backend.c_str()));
    rt::setattr(self, N.shots, nb::int_(c.shots));
    // The graph calls numpy functions, which XLA cannot compile.
    rt::setattr(self, N.supports_jit, rt::py_bool(false));
    // None marks the layer as not built, which layer_call tests for.
    rt::setattr(self, N.quantum_weights, nb::none());
    return nb::none();
}

long long attr_int(nb::handle self, const rt::Immortal &name, const char *what) {
    return rt::as_int(rt::getattr(self, name), what);
}

// The last dimension of a shape, or -1 when it is unknown.
long long last_dim(nb::handle shape) {
    if (shape.is_none()) return -1;
    nb::object dims = rt::snapshot(shape);
    const Py_ssize_t rank = rt::length(dims);
    if (rank < 1) rt::raise_value_error("inputs must have at least one dimension");
    // PyList_GET_ITEM checks no bounds and returns a borrowed reference, hence the rank test above
    // and the borrow here.
    nb::object last = nb::borrow(PyList_GET_ITEM(dims.ptr(), rank - 1));
    return last.is_none() ? -1 : rt::as_int(last, "inputs dimension");
}

LUMORA_ARGS(BuildArgs, self, input_shape);
nb::object layer_build(Args &a) {
    nb::handle self = a.self();
    const long long n = attr_int(self, N.n_qubits, "n_qubits");
    const long long layers = attr_int(self, N.n_layers, "n_layers");
    fw::check_last_dim(last_dim(a[BuildArgs::input_shape]), n);
    // Rotation angles start uniformly spread over one full turn, from 0 to 2 pi.
    nb::object init = tf().attr("keras")
                          .attr("initializers")
                          .attr("RandomUniform")("minval"_a = 0.0, "maxval"_a = 2 * std::numbers::pi);
    // add_weight registers the variable with Keras, so it is trained and saved with the layer. The
    // shape is the one read_batch demands.
    nb::object w = self.attr("add_weight")("name"_a = "quantum_weights", "shape"_a = nb::make_tuple(layers, n, 2),
                                           "initializer"_a = init, "trainable"_a = true, "dtype"_a = "float32");
    rt::setattr(self, N.quantum_weights, w);
    return nb::none();
}

LUMORA_ARGS(CallArgs, self, inputs, training);
// With n = 3, an input of [2, 5, 3] is flattened to [10, 3], the op returns [10, 9] and the last
// reshape gives [2, 5, 9]. A single vector [3] runs as one row and comes back as [9], since its
// leading shape is empty.
nb::object layer_call(Args &a) {
    nb::handle self = a.self();
    const long long n = attr_int(self, N.n_qubits, "n_qubits");
    nb::object x = fw::cast_float32(tf(), a[CallArgs::inputs]);
    nb::object static_shape = rt::getattr(x, N.shape);
    fw::check_last_dim(last_dim(static_shape), n);
    nb::object weights = rt::getattr(self, N.quantum_weights);
    if (weights.is_none()) rt::raise_runtime_error("QuantumLayer is not built: call build(input_shape) first");
    nb::object w = fw::cast_float32(tf(), weights);
    nb::list rows_shape;
    rows_shape.append(nb::int_(-1));
    rows_shape.append(nb::int_(n));
    nb::object flat = tf().attr("reshape")(x, rows_shape);
    nb::object y = S.op.get()(flat, w);
    // The leading dimensions come from the runtime shape, because static ones can be None while
    // tracing.
    nb::object leading = tf().attr("shape")(x)[nb::slice(nb::none(), nb::int_(-1), nb::none())];
    nb::list tail;
    tail.append(nb::int_(3 * n));
    nb::list parts;
    parts.append(leading);
    // concat needs both parts in one dtype, so the constant takes that of the runtime shape.
    parts.append(tf().attr("constant")(tail, "dtype"_a = leading.attr("dtype")));
    nb::object out = tf().attr("reshape")(y, tf().attr("concat")(parts, 0));
    // Reshaping to a computed shape can lose static sizes that later layers need. They are rebuilt
    // from the static input shape: (None, 5, 3) gives (None, 5, 9).
    nb::list tail_static;
    tail_static.append(nb::int_(3 * n));
    rt::call_method(
        out, N.set_shape,
        {static_shape[nb::slice(nb::none(), nb::int_(-1), nb::none())].attr("concatenate")(tail_static).ptr()});
    return out;
}

// Works on the shape alone, without building or running anything: for 3 qubits, (None, 4, 3) gives
// (None, 4, 9).
nb::object layer_output_shape(Args &a) {
    const long long n = attr_int(a.self(), N.n_qubits, "n_qubits");
    nb::object dims = rt::snapshot(a[BuildArgs::input_shape]);
    const Py_ssize_t rank = rt::length(dims);
    if (rank < 1) rt::raise_value_error("inputs must have at least one dimension");
    // PyList_SetItem takes over the reference it is given, so release() gives up ownership first;
    // without it the integer would be released twice.
    rt::check(PyList_SetItem(dims.ptr(), rank - 1, nb::int_(3 * n).release().ptr()) == 0);
    return nb::tuple(dims);
}

// Starts from the base config, which holds entries such as the name and dtype. The default
// from_config passes entries to the constructor as keywords, so these keys have to stay valid
// argument names.
nb::object layer_get_config(Args &a) {
    nb::handle self = a.self();
    nb::object config = rt::call_method(fw::super_of(S.layer_cls.get(), self), N.get_config);
    for (const rt::Immortal *name : {&N.n_qubits, &N.n_layers, &N.backend, &N.shots})
        rt::set_item(config, *name, rt::getattr(self, *name));
    return config;
}

} // namespace

LUMORA_MODULE(tessel, m) {
    m.attr("__doc__") = "Keras QuantumLayer: exact expectations and gradients of a variational circuit on the engine.";
    nb::object tf_mod = rt::import("tensorflow");
    S.tf.set(tf_mod);
    m.attr("tf") = tf_mod;
    m.attr("np") = rt::import("numpy");
    lumora::circuit::install_engine_hooks();
    N.intern_all();

    // Gives a C++ body a Python signature, name and docstring. The three functions behind the op
    // are all made this way.
    auto private_fn = [&](const char *name, std::vector<Arg> args, rt::Body body, const char *doc) {
        rt::FunctionSpec spec;
        spec.name = name;
        spec.qualname = name;
        spec.module = kModule;
        spec.doc = doc;
        spec.args = std::move(args);
        nb::object f = rt::make_function(std::move(spec), std::move(body));
        fw::opaque_to_autograph(f);
        return f;
    };
    S.forward_np.set(private_fn("_forward_values", rt::sig<ValuesArgs>({Arg("inputs"), Arg("weights")}), forward_np,
                                "<X>, <Y>, <Z> per qubit, float32 [rows, 3 n_qubits]."));
    S.backward_np.set(private_fn("_backward_values",
                                 rt::sig<BackwardArgs>({Arg("inputs"), Arg("weights"), Arg("grad_outputs")}),
                                 backward_np, "Exact gradients of the inputs and weights (float32)."));
    m.attr("_forward_values") = S.forward_np.get();
    m.attr("_backward_values") = S.backward_np.get();
    nb::object body = private_fn("_expectations", rt::sig<ValuesArgs>({Arg("inputs"), Arg("weights")}),
                                 expectations_body, "Outputs [rows, 3 n_qubits] and their exact gradient function.");
    // custom_gradient consumes the (y, grad_fn) pair that the body returns: callers of op receive
    // y alone, and TensorFlow keeps grad_fn for the backward pass.
    nb::object op = tf_mod.attr("custom_gradient")(body);
    fw::opaque_to_autograph(op);
    S.op.set(op);
    m.attr("quantum_expectations") = op;

    rt::ClassBuilder cb(m, "QuantumLayer", {tf_mod.attr("keras").attr("layers").attr("Layer")},
                        "Variational quantum Keras layer: RY(x_i) encoding of the last axis (length n_qubits),\n"
                        "n_layers of RY and RZ per qubit (weights (n_layers, n_qubits, 2)) each followed by a\n"
                        "CNOT ring; outputs float32 [..., 3 n_qubits] with <X>, <Y>, <Z> of qubit i at 3i, 3i+1,\n"
                        "3i+2, exact on the engine for the backends 'simulator' and 'local', with exact\n"
                        "gradients for inputs and weights. shots is kept for the configuration.");
    cb.method_va("__init__", fw::layer_init_table(), false, true, layer_init,
                 "Further keyword arguments (name, dtype, ...) go to the Keras Layer.")
        .method("build", rt::sig<BuildArgs>({Arg("input_shape")}), layer_build,
                "Create the weights (n_layers, n_qubits, 2).")
        .method("call", rt::sig<CallArgs>({Arg("inputs"), Arg("training").none()}), layer_call,
                "[..., n_qubits] -> float32 [..., 3 n_qubits].")
        .method("compute_output_shape", rt::sig<BuildArgs>({Arg("input_shape")}), layer_output_shape,
                "The input shape with its last dimension 3 n_qubits.")
        .method("get_config", {}, layer_get_config, "The Layer's config plus n_qubits, n_layers, backend and shots.");
    nb::object cls = cb.build();
    // layer_init and layer_get_config pass this class to super_of, so it has to be stored before
    // the first instance is created.
    S.layer_cls.set(cls);
    fw::opaque_to_autograph(cls, {"__init__", "build", "call", "compute_output_shape", "get_config"});
}
