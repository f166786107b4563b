// QuantumDense: the Keras QuantumLayer with a Dense layer's classical tail, an
// optional trainable bias and an optional activation, 3 outputs per qubit.
#include <lumora/frameworks/tf.hpp>
#include <lumora/runtime/runtime.hpp>

#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace fw = lumora::frameworks;
using rt::Arg;
using rt::Args;
using rt::Kind;
using namespace nb::literals;

namespace {

// Extends QuantumLayer with a bias and an activation: each override runs the parent's method first
// and then adds its own part. The constructor records the settings and the output width, build
// turns them into a bias weight, and call adds that bias before applying the activation. The
// methods share the TensorFlow module and the finished class through S, both filled in on import.
// The class is needed there because the parent lookup starts from it.
LUMORA_NAMES(n_qubits, n_layers, backend, shots, activation, use_bias, bias, output_dim, __init__, build, call,
             get_config, update);

// Parent lookups start at cls and not at the type of self; from a subclass's own type, the lookup
// would find these same methods again and recurse.
struct State {
    rt::Immortal tf, cls;
};
State S;

nb::handle activations() { return S.tf.get().attr("keras").attr("activations"); }

LUMORA_ARGS(InitArgs, self, n_qubits, n_layers, activation, use_bias, backend, shots);
nb::object dense_init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    nb::dict kw;
    // Only the parent's own settings are forwarded; activation and use_bias are held back and
    // stored below.
    rt::set_item(kw, N.n_qubits, a[P::n_qubits]);
    rt::set_item(kw, N.n_layers, a[P::n_layers]);
    rt::set_item(kw, N.backend, a[P::backend]);
    rt::set_item(kw, N.shots, a[P::shots]);
    // Keras keywords (name, dtype, ...) pass on; the named four cannot repeat
    // in **kwargs, since the signature already binds them.
    if (a.kwargs.is_valid())
        for (auto &[k, v] : rt::dict_items(a.kwargs)) rt::set_item(kw, k, v);
    nb::object init = rt::getattr(fw::super_of(S.cls.get(), self), N.__init__);
    // Keras layers track attributes as they are set, so the base constructor has to run before the
    // setattr calls that follow.
    rt::call_kw(init, kw);
    // Keras resolves names and callables here, and turns None into its linear activation.
    rt::setattr(self, N.activation, activations().attr("get")(a[P::activation]));
    rt::setattr(self, N.use_bias, rt::py_bool(rt::truthy(a[P::use_bias])));
    // Stays None until build creates the weight, and for good when use_bias is off.
    rt::setattr(self, N.bias, nb::none());
    // Three outputs per qubit, so 4 qubits give a width of 12; build sizes the bias from this and
    // units reports it.
    rt::setattr(self, N.output_dim, nb::int_(a.to_int(P::n_qubits) * 3));
    return nb::none();
}

LUMORA_ARGS(BuildArgs, self, input_shape);
nb::object dense_build(Args &a) {
    nb::handle self = a.self();
    rt::call_method(fw::super_of(S.cls.get(), self), N.build, {a[BuildArgs::input_shape].ptr()});
    if (rt::truthy(rt::getattr(self, N.use_bias))) {
        // One weight per output, starting at zero, so an untrained bias leaves the quantum outputs
        // unchanged.
        nb::object bias = self.attr("add_weight")(
            "name"_a = "bias", "shape"_a = nb::make_tuple(rt::getattr(self, N.output_dim)), "initializer"_a = "zeros",
            "trainable"_a = true, "dtype"_a = S.tf.get().attr("float32"));
        rt::setattr(self, N.bias, bias);
    }
    return nb::none();
}

LUMORA_ARGS(CallArgs, self, inputs, training);
nb::object dense_call(Args &a) {
    nb::handle self = a.self();
    nb::object output =
        rt::getattr(fw::super_of(S.cls.get(), self), N.call)(a[CallArgs::inputs], "training"_a = a[CallArgs::training]);
    if (rt::truthy(rt::getattr(self, N.use_bias))) {
        // Needs build to have run, which Keras does on the first call of the layer object; before
        // that the attribute is still None.
        nb::object bias = rt::getattr(self, N.bias);
        // The bias is one-dimensional and broadcasts over the batch, so every row gets the same
        // offsets.
        output = rt::add(output, bias);
    }
    nb::object activation = rt::getattr(self, N.activation);
    if (!activation.is_none()) output = activation(output);
    return output;
}

nb::object dense_get_config(Args &a) {
    nb::handle self = a.self();
    nb::object config = rt::call_method(fw::super_of(S.cls.get(), self), N.get_config);
    nb::dict extra;
    // Serialised because a config has to hold plain data, not a function; the constructor's
    // activations.get accepts the result again.
    extra["activation"] = activations().attr("serialize")(rt::getattr(self, N.activation));
    extra["use_bias"] = rt::getattr(self, N.use_bias);
    // Updates the parent's dict in place, so these two entries win over any of the same name.
    rt::call_method(config, N.update, {extra.ptr()});
    return config;
}

} // namespace

LUMORA_MODULE(fullstage, m) {
    m.attr("__doc__") = "QuantumDense: a Keras quantum layer that stands where a Dense layer stands.";
    N.intern_all();
    nb::object tf = rt::import("tensorflow");
    S.tf.set(tf);
    m.attr("tf") = tf;
    nb::object base = rt::import("lumora.tensorflow.tessel").attr("QuantumLayer");
    m.attr("QuantumLayer") = base;

    rt::ClassBuilder cb(m, "QuantumDense", {base},
                        "A quantum replacement of a Keras Dense layer: the QuantumLayer's n_qubits * 3\n"
                        "outputs (units), plus an optional trainable bias and an optional activation.");
    cb.method_va("__init__",
                 rt::sig<InitArgs>({Arg("n_qubits", Kind::Int), Arg("n_layers", Kind::Int).def(2),
                                    Arg("activation").none(), Arg("use_bias").def(false),
                                    Arg("backend", Kind::Str).def("simulator"), Arg("shots", Kind::Int).def(1024)}),
                 false, true, dense_init, "Further keyword arguments (name, dtype, ...) go to QuantumLayer.")
        .method("build", rt::sig<BuildArgs>({Arg("input_shape")}), dense_build,
                "Build the quantum weights, then the bias if used.")
        .method("call", rt::sig<CallArgs>({Arg("inputs"), Arg("training").none()}), dense_call,
                "Quantum outputs, plus the bias, through the activation.")
        .method("get_config", {}, dense_get_config, "QuantumLayer's config plus activation and use_bias.")
        .property(
            "units", [](Args &a) { return rt::getattr(a.self(), N.output_dim); }, nullptr,
            "Output width, n_qubits * 3.");
    nb::object cls = cb.build();
    // The class object exists only after build(); the methods read S.cls when called, so storing
    // it here is early enough.
    S.cls.set(cls);
    // AutoGraph converts Python source, which native methods do not have, so they are marked to be
    // called as they are.
    fw::opaque_to_autograph(cls, {"__init__", "build", "call", "get_config"});
}
