// QuantumLinear: the PyTorch QuantumLayer as a stand-in for nn.Linear, with an
// optional trainable bias on its n_qubits * 3 outputs.
#include <lumora/runtime/runtime.hpp>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

rt::Immortal torch_mod, builtins_super, linear_class;

// super(QuantumLinear, self)
nb::object super_of(nb::handle self) { return builtins_super.get()(linear_class.get(), self); }

nb::object init(Args &a) {
    nb::handle self = a.self();
    nb::object n_qubits = nb::borrow(a[1]);
    nb::object kw = nb::dict();
    kw["n_qubits"] = n_qubits;
    kw["n_layers"] = a[2];
    kw["backend"] = a[4];
    kw["shots"] = a[5];
    rt::call_kw(super_of(self).attr("__init__"), kw);
    const bool use_bias = rt::truthy(a[3]);
    self.attr("use_bias") = nb::bool_(use_bias);
    nb::object out_features = rt::steal_or_throw(PyNumber_Multiply(n_qubits.ptr(), nb::int_(3).ptr()));
    self.attr("out_features") = out_features;
    nb::handle torch = torch_mod.get();
    if (use_bias) {
        nb::object zeros = torch.attr("zeros")(out_features);
        self.attr("bias") = torch.attr("nn").attr("Parameter")(zeros, nb::arg("requires_grad") = true);
    } else {
        self.attr("register_parameter")("bias", nb::none());
    }
    return nb::none();
}

nb::object forward(Args &a) {
    nb::handle self = a.self();
    nb::object output = super_of(self).attr("forward")(a[1]);
    if (rt::truthy(self.attr("use_bias")))
        output = rt::steal_or_throw(PyNumber_Add(output.ptr(), self.attr("bias").ptr()));
    return output;
}

} // namespace

LUMORA_MODULE(straightstage, m) {
    m.attr("__doc__") = "QuantumLinear: a quantum stand-in for torch.nn.Linear.";
    nb::object torch = rt::import("torch");
    torch_mod.set(torch);
    m.attr("torch") = torch;
    m.attr("nn") = torch.attr("nn");
    nb::object base = rt::import("lumora.torch.tessel").attr("QuantumLayer");
    m.attr("QuantumLayer") = base;
    builtins_super.set(rt::import("builtins").attr("super"));
    rt::ClassBuilder cb(m, "QuantumLinear", {base},
                        "Quantum replacement of a Linear layer: the QuantumLayer's n_qubits * 3 outputs plus an\n"
                        "optional trainable bias; out_features is n_qubits * 3.");
    cb.method("__init__",
              {Arg("n_qubits", Kind::Int), Arg("n_layers", Kind::Int).def(2), Arg("bias", Kind::Any).def(false),
               Arg("backend", Kind::Str).def("simulator"), Arg("shots", Kind::Int).def(1024)},
              init)
        .method("forward", {Arg("inputs")}, forward, "The base layer's output plus the bias when there is one.");
    linear_class.set(cb.build());
}
