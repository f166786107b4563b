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

struct State {
    rt::Immortal tf, cls;
    rt::Immortal s_activation, s_use_bias, s_bias, s_output_dim;
};
State S;

nb::handle activations() { return S.tf.get().attr("keras").attr("activations"); }

nb::object dense_init(Args &a) {
    nb::handle self = a.self();
    nb::dict kw;
    kw["n_qubits"] = a[1];
    kw["n_layers"] = a[2];
    kw["backend"] = a[5];
    kw["shots"] = a[6];
    // Keras keywords (name, dtype, ...) pass on; the named four cannot repeat
    // in **kwargs, since the signature already binds them.
    if (a.kwargs.is_valid())
        for (auto &[k, v] : rt::dict_items(a.kwargs)) rt::check(PyDict_SetItem(kw.ptr(), k.ptr(), v.ptr()) == 0);
    nb::object init = fw::super_of(S.cls.get(), self).attr("__init__");
    rt::call_kw(init, kw);
    rt::setattr(self, S.s_activation, activations().attr("get")(a[3]));
    rt::setattr(self, S.s_use_bias, nb::bool_(rt::truthy(a[4])));
    rt::setattr(self, S.s_bias, nb::none());
    rt::setattr(self, S.s_output_dim, nb::int_(a.to_int(1) * 3));
    return nb::none();
}

nb::object dense_build(Args &a) {
    nb::handle self = a.self();
    fw::super_of(S.cls.get(), self).attr("build")(a[1]);
    if (rt::truthy(rt::getattr(self, S.s_use_bias))) {
        nb::object bias =
            self.attr("add_weight")("name"_a = "bias", "shape"_a = nb::make_tuple(rt::getattr(self, S.s_output_dim)),
                                    "initializer"_a = "zeros", "trainable"_a = true,
                                    "dtype"_a = S.tf.get().attr("float32"));
        rt::setattr(self, S.s_bias, bias);
    }
    return nb::none();
}

nb::object dense_call(Args &a) {
    nb::handle self = a.self();
    nb::object output = fw::super_of(S.cls.get(), self).attr("call")(a[1], "training"_a = a[2]);
    if (rt::truthy(rt::getattr(self, S.s_use_bias))) {
        nb::object bias = rt::getattr(self, S.s_bias);
        output = rt::steal_or_throw(PyNumber_Add(output.ptr(), bias.ptr()));
    }
    nb::object activation = rt::getattr(self, S.s_activation);
    if (!activation.is_none()) output = activation(output);
    return output;
}

nb::object dense_get_config(Args &a) {
    nb::handle self = a.self();
    nb::object config = fw::super_of(S.cls.get(), self).attr("get_config")();
    nb::dict extra;
    extra["activation"] = activations().attr("serialize")(rt::getattr(self, S.s_activation));
    extra["use_bias"] = rt::getattr(self, S.s_use_bias);
    config.attr("update")(extra);
    return config;
}

} // namespace

LUMORA_MODULE(fullstage, m) {
    m.attr("__doc__") = "QuantumDense: a Keras quantum layer that stands where a Dense layer stands.";
    nb::object tf = rt::import("tensorflow");
    S.tf.set(tf);
    m.attr("tf") = tf;
    nb::object base = rt::import("lumora.tensorflow.tessel").attr("QuantumLayer");
    m.attr("QuantumLayer") = base;
    rt::intern(S.s_activation, "activation");
    rt::intern(S.s_use_bias, "use_bias");
    rt::intern(S.s_bias, "bias");
    rt::intern(S.s_output_dim, "output_dim");

    rt::ClassBuilder cb(m, "QuantumDense", {base},
                        "A quantum replacement of a Keras Dense layer: the QuantumLayer's n_qubits * 3\n"
                        "outputs (units), plus an optional trainable bias and an optional activation.");
    cb.method_va("__init__",
                 {Arg("n_qubits", Kind::Int), Arg("n_layers", Kind::Int).def(2), Arg("activation").none(),
                  Arg("use_bias").def(false), Arg("backend", Kind::Str).def("simulator"),
                  Arg("shots", Kind::Int).def(1024)},
                 false, true, dense_init, "Further keyword arguments (name, dtype, ...) go to QuantumLayer.")
        .method("build", {Arg("input_shape")}, dense_build, "Build the quantum weights, then the bias if used.")
        .method("call", {Arg("inputs"), Arg("training").none()}, dense_call,
                "Quantum outputs, plus the bias, through the activation.")
        .method("get_config", {}, dense_get_config, "QuantumLayer's config plus activation and use_bias.")
        .property("units", [](Args &a) { return rt::getattr(a.self(), S.s_output_dim); }, nullptr,
                  "Output width, n_qubits * 3.");
    nb::object cls = cb.build();
    S.cls.set(cls);
    fw::opaque_to_autograph(cls, {"__init__", "build", "call", "get_config"});
}
