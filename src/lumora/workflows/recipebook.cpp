// Building blocks for hybrid quantum-classical models: an optional classical
// pre-processing step, a quantum component and an optional post-processing
// step chained in a model, a data-to-circuit block, a quantum layer owning a
// trainable parameter vector, a post-processing block and a factory. The
// blocks only store, order and forward; the caller's callables do the work.
#include <lumora/runtime/runtime.hpp>
#include <lumora/workflows/calls.hpp>

#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using lumora::workflows::call1;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

struct Names {
    rt::Immortal quantum_component, classical_preprocessor, classical_postprocessor;
    rt::Immortal encoding_circuit, n_qubits, circuit_builder, n_parameters, parameters, processing_function;
    rt::Immortal forward, encode, process, copy;
};
Names N;

struct State {
    rt::Immortal randn, scale;
    PyObject *kw_hybrid = nullptr;
};
State S;

void init_names() {
    rt::intern(N.quantum_component, "quantum_component");
    rt::intern(N.classical_preprocessor, "classical_preprocessor");
    rt::intern(N.classical_postprocessor, "classical_postprocessor");
    rt::intern(N.encoding_circuit, "encoding_circuit");
    rt::intern(N.n_qubits, "n_qubits");
    rt::intern(N.circuit_builder, "circuit_builder");
    rt::intern(N.n_parameters, "n_parameters");
    rt::intern(N.parameters, "parameters");
    rt::intern(N.processing_function, "processing_function");
    rt::intern(N.forward, "forward");
    rt::intern(N.encode, "encode");
    rt::intern(N.process, "process");
    rt::intern(N.copy, "copy");
}


// __call__ forwarding its one argument to a method looked up on the instance.
rt::Body forward_to(const rt::Immortal &method) {
    return [&method](Args &a) { return rt::call_method(a.self(), method, {a[1].ptr()}); };
}

// ------------------------------------------------------------------ QuantumClassicalHybrid

nb::object hybrid_forward(Args &a) {
    nb::handle self = a.self();
    nb::object x = nb::borrow(a[1]);
    nb::object pre = rt::getattr(self, N.classical_preprocessor);
    if (!pre.is_none()) x = call1(pre, x);
    nb::object out = call1(rt::getattr(self, N.quantum_component), x);
    nb::object post = rt::getattr(self, N.classical_postprocessor);
    if (!post.is_none()) out = call1(post, out);
    return out;
}

void build_hybrid(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumClassicalHybrid", {},
                        "A hybrid model: classical_preprocessor (optional), quantum_component, then\n"
                        "classical_postprocessor (optional). Subclasses may override forward().");
    cb.method("__init__",
              {Arg("quantum_component"), Arg("classical_preprocessor").none(), Arg("classical_postprocessor").none()},
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  rt::setattr(self, N.quantum_component, a[1]);
                  rt::setattr(self, N.classical_preprocessor, a[2]);
                  rt::setattr(self, N.classical_postprocessor, a[3]);
                  return nb::none();
              })
        .method("forward", {Arg("x")}, hybrid_forward, "The output of the last stage for input x.")
        .method("__call__", {Arg("x")}, forward_to(N.forward));
    cb.build();
}

// ------------------------------------------------------------------ QuantumPreprocessor

void build_preprocessor(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumPreprocessor", {},
                        "Turn classical data into a circuit with encoding_circuit. Unrelated to the\n"
                        "feature preprocessor of lumora.data.preprocessing.");
    cb.method("__init__", {Arg("encoding_circuit"), Arg("n_qubits", Kind::Int)},
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  rt::setattr(self, N.encoding_circuit, a[1]);
                  rt::setattr(self, N.n_qubits, a[2]);
                  return nb::none();
              })
        .method("encode", {Arg("data")},
                [](Args &a) { return call1(rt::getattr(a.self(), N.encoding_circuit), a[1]); },
                "What encoding_circuit returns for data.")
        .method("__call__", {Arg("data")}, forward_to(N.encode));
    cb.build();
}

// ------------------------------------------------------------------ QuantumLayer

nb::object layer_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, N.circuit_builder, a[1]);
    rt::setattr(self, N.n_qubits, a[2]);
    rt::setattr(self, N.n_parameters, a[3]);
    // numpy refuses negative sizes itself; a size the machine cannot hold is
    // refused here rather than left to the allocator.
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(a[3].ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0 || n > 0) rt::check_memory("a parameter vector", overflow > 0 ? 1e300 : double(n) * 8.0);
    nb::object draws = call1(S.randn.get(), a[3]);
    rt::setattr(self, N.parameters, rt::steal_or_throw(PyNumber_Multiply(draws.ptr(), S.scale.ptr())));
    return nb::none();
}

nb::object layer_update(Args &a) {
    nb::handle self = a.self(), fresh = a[1];
    nb::object got = rt::steal_or_throw(PyLong_FromSsize_t(rt::length(fresh)));
    nb::object expected = rt::getattr(self, N.n_parameters);
    int differs = PyObject_RichCompareBool(got.ptr(), expected.ptr(), Py_NE);
    rt::check(differs >= 0);
    if (differs) {
        nb::object msg = rt::steal_or_throw(
            PyUnicode_FromFormat("Expected %S parameters, got %S", expected.ptr(), got.ptr()));
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw nb::python_error();
    }
    rt::setattr(self, N.parameters, rt::call_method(fresh, N.copy));
    return nb::none();
}

void build_layer(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumLayer", {},
                        "A parameterised quantum layer: circuit_builder(x, parameters) builds its circuit;\n"
                        "parameters start as 0.1 * numpy.random.randn(n_parameters). Unrelated to the\n"
                        "variational layers of lumora.ml.");
    cb.method("__init__", {Arg("circuit_builder"), Arg("n_qubits", Kind::Int), Arg("n_parameters", Kind::Int)},
              layer_init)
        .method("forward", {Arg("x")},
                [](Args &a) {
                    nb::handle self = a.self();
                    nb::object builder = rt::getattr(self, N.circuit_builder);
                    nb::object params = rt::getattr(self, N.parameters);
                    PyObject *argv[] = {a[1].ptr(), params.ptr()};
                    return rt::steal_or_throw(PyObject_Vectorcall(builder.ptr(), argv, 2, nullptr));
                },
                "What circuit_builder returns for x and the layer's own parameter array.")
        .method("update_parameters", {Arg("new_parameters")}, layer_update,
                "Replace the parameters by a copy of new_parameters (length n_parameters).")
        .method("get_parameters", {}, [](Args &a) { return rt::call_method(rt::getattr(a.self(), N.parameters), N.copy); },
                "A copy of the current parameters.")
        .method("__call__", {Arg("x")}, forward_to(N.forward));
    cb.build();
}

// ------------------------------------------------------------------ ClassicalPostprocessor

void build_postprocessor(nb::module_ m) {
    rt::ClassBuilder cb(m, "ClassicalPostprocessor", {}, "Post-process quantum outputs with processing_function.");
    cb.method("__init__", {Arg("processing_function")},
              [](Args &a) -> nb::object {
                  rt::setattr(a.self(), N.processing_function, a[1]);
                  return nb::none();
              })
        .method("process", {Arg("quantum_output")},
                [](Args &a) { return call1(rt::getattr(a.self(), N.processing_function), a[1]); },
                "What processing_function returns for quantum_output.")
        .method("__call__", {Arg("quantum_output")}, forward_to(N.process));
    cb.build();
}

} // namespace

LUMORA_MODULE(recipebook, m) {
    own_globals.set(m.attr("__dict__"));
    init_names();
    nb::handle np = rt::numpy();
    m.attr("np") = np;
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    S.randn.set(rt::numpy_random().attr("randn"));
    S.scale.set(nb::float_(0.1));
    S.kw_hybrid = rt::kwnames({"quantum_component", "classical_preprocessor", "classical_postprocessor"});
    m.attr("__doc__") = "Hybrid model patterns: pre-processing, quantum layers and post-processing chained.";

    build_hybrid(m);
    build_preprocessor(m);
    build_layer(m);
    build_postprocessor(m);
    rt::def(m, "create_hybrid_model",
            {Arg("quantum_circuit"), Arg("preprocessing").none(), Arg("postprocessing").none()},
            [](Args &a) {
                return lumora::workflows::call_kw(own_class("QuantumClassicalHybrid"), S.kw_hybrid,
                                                  {a[0].ptr(), a[1].ptr(), a[2].ptr()});
            },
            "A QuantumClassicalHybrid of the three callables, stored unchanged.");
}
