// QuantumLinear: the PyTorch QuantumLayer as a stand-in for nn.Linear, with an
// optional trainable bias on its n_qubits * 3 outputs.
#include <lumora/frameworks/super.hpp>
#include <lumora/runtime/runtime.hpp>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace fw = lumora::frameworks;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Adds an optional bias to the outputs of QuantumLayer. Both methods first delegate to the base
// class through super_of and then do their own part. init decides once whether there is a bias and
// records it in use_bias, which forward reads on each call. Module setup stores torch and the
// finished class in S before an instance can be made.
LUMORA_NAMES(n_qubits, n_layers, backend, shots, use_bias, out_features, bias, register_parameter, forward, __init__);

struct State {
    // super_of gets this class rather than the type of self, so a Python subclass still reaches
    // QuantumLayer's methods instead of calling itself again.
    rt::Immortal torch, linear_cls;
};
State S;

LUMORA_ARGS(InitArgs, self, n_qubits, n_layers, bias, backend, shots);
nb::object init(Args &a) {
    nb::handle self = a.self();
    nb::object n_qubits = nb::borrow(a[InitArgs::n_qubits]);
    nb::object kw = nb::dict();
    rt::set_item(kw, N.n_qubits, n_qubits);
    rt::set_item(kw, N.n_layers, a[InitArgs::n_layers]);
    rt::set_item(kw, N.backend, a[InitArgs::backend]);
    rt::set_item(kw, N.shots, a[InitArgs::shots]);
    // The base constructor has to run before the bias is set, because nn.Module refuses parameters
    // until its own __init__ has run.
    rt::call_kw(rt::getattr(fw::super_of(S.linear_cls.get(), self), N.__init__), kw);
    const bool use_bias = rt::truthy(a[InitArgs::bias]);
    rt::setattr(self, N.use_bias, rt::py_bool(use_bias));
    // Three expectation values per qubit: 4 qubits give 12 outputs, the length the bias needs to
    // match the last axis.
    nb::object out_features = rt::mul(n_qubits, nb::int_(3));
    rt::setattr(self, N.out_features, out_features);
    nb::handle torch = S.torch.get();
    if (use_bias) {
        nb::object zeros = torch.attr("zeros")(out_features);
        // Assigning a Parameter registers it with nn.Module, so optimizers and state_dict find it.
        rt::setattr(self, N.bias, torch.attr("nn").attr("Parameter")(zeros, nb::arg("requires_grad") = true));
    } else {
        // Registering None keeps self.bias readable as None without adding an entry to
        // parameters().
        rt::call_method(self, N.register_parameter, {N.bias.ptr(), Py_None});
    }
    return nb::none();
}

LUMORA_ARGS(ForwardArgs, self, inputs);
nb::object forward(Args &a) {
    nb::handle self = a.self();
    nb::object output =
        rt::call_method(fw::super_of(S.linear_cls.get(), self), N.forward, {a[ForwardArgs::inputs].ptr()});
    // The test reads the flag and not the bias, since a tensor with several elements has no truth
    // value. The sum broadcasts over leading axes: [5, 12] plus [12] stays [5, 12].
    if (rt::truthy(rt::getattr(self, N.use_bias))) output = rt::add(output, rt::getattr(self, N.bias));
    return output;
}

} // namespace

LUMORA_MODULE(straightstage, m) {
    m.attr("__doc__") = "QuantumLinear: a quantum stand-in for torch.nn.Linear.";
    N.intern_all();
    nb::object torch = rt::import("torch");
    S.torch.set(torch);
    m.attr("torch") = torch;
    m.attr("nn") = torch.attr("nn");
    nb::object base = rt::import("lumora.torch.tessel").attr("QuantumLayer");
    m.attr("QuantumLayer") = base;
    rt::ClassBuilder cb(m, "QuantumLinear", {base},
                        "Quantum replacement of a Linear layer: the QuantumLayer's n_qubits * 3 outputs plus an\n"
                        "optional trainable bias; out_features is n_qubits * 3.");
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("n_qubits", Kind::Int), Arg("n_layers", Kind::Int).def(2),
                                 Arg("bias", Kind::Any).def(false), Arg("backend", Kind::Str).def("simulator"),
                                 Arg("shots", Kind::Int).def(1024)}),
              init,
              "QuantumLayer(n_qubits, n_layers, backend, shots) with a zero-initialised trainable bias of\n"
              "n_qubits * 3 entries when `bias` is true.")
        .method("forward", rt::sig<ForwardArgs>({Arg("inputs")}), forward,
                "The base layer's output plus the bias when there is one.");
    S.linear_cls.set(cb.build());
}
