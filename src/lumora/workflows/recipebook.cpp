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
using lumora::workflows::apply_stage;
using lumora::workflows::call1;
using lumora::workflows::forward_to;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Names used below as N.x; N.intern_all() must run before the first of them is needed.
LUMORA_NAMES(quantum_component, classical_preprocessor, classical_postprocessor, encoding_circuit, n_qubits,
             circuit_builder, n_parameters, parameters, processing_function, forward, encode, process, copy);

// Set up by the module initialiser and only read after that. It belongs to this module alone,
// being inside the unnamed namespace.
struct State {
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
    // randn is captured at import and draws from numpy's global generator, so numpy.random.seed
    // makes the initial parameters of a layer repeatable.
    rt::Immortal randn, scale;
    // Names for the three values create_hybrid_model passes, in the same order.
    PyObject *kw_hybrid = nullptr;
};
State S;

LUMORA_ARGS(XArgs, self, x);
LUMORA_ARGS(DataArgs, self, data);
LUMORA_ARGS(OutputArgs, self, quantum_output);

// ------------------------------------------------------------------ QuantumClassicalHybrid

nb::object hybrid_forward(Args &a) {
    nb::handle self = a.self();
    nb::object x = nb::borrow(a[XArgs::x]);
    // An absent preprocessor leaves x as it is. With x + 1, then 2 * x, then -x as the three
    // callables, an input of 3 becomes 4, 8 and finally -8.
    x = apply_stage(rt::getattr(self, N.classical_preprocessor), x);
    // The component is called directly, without the skipping that the optional steps get, so it
    // must be callable. All three attributes are read at call time, and replacing one on the model
    // affects the next forward().
    nb::object out = call1(rt::getattr(self, N.quantum_component), x);
    return apply_stage(rt::getattr(self, N.classical_postprocessor), out);
}

LUMORA_ARGS(HybridInitArgs, self, quantum_component, classical_preprocessor, classical_postprocessor);

void build_hybrid(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumClassicalHybrid", {},
                        "Hybrid quantum-classical model.\n\n"
                        "A hybrid model: classical_preprocessor (optional), quantum_component, then\n"
                        "classical_postprocessor (optional). Subclasses may override forward().");
    cb.method("__init__",
              rt::sig<HybridInitArgs>({Arg("quantum_component"), Arg("classical_preprocessor").none(),
                                       Arg("classical_postprocessor").none()}),
              [](Args &a) -> nb::object {
                  using P = HybridInitArgs;
                  nb::handle self = a.self();
                  // The callables are stored without being checked or wrapped; an unsuitable one
                  // fails only when forward() reaches it.
                  rt::setattr(self, N.quantum_component, a[P::quantum_component]);
                  rt::setattr(self, N.classical_preprocessor, a[P::classical_preprocessor]);
                  rt::setattr(self, N.classical_postprocessor, a[P::classical_postprocessor]);
                  return nb::none();
              })
        .method("forward", rt::sig<XArgs>({Arg("x")}), hybrid_forward, "The output of the last stage for input x.")
        .method("__call__", rt::sig<XArgs>({Arg("x")}), forward_to<XArgs::x>(N.forward));
    cb.build();
}

// ------------------------------------------------------------------ QuantumPreprocessor

LUMORA_ARGS(PreprocessorInitArgs, self, encoding_circuit, n_qubits);

void build_preprocessor(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumPreprocessor", {},
                        "Encoder of classical data into a circuit.\n\n"
                        "Turn classical data into a circuit with encoding_circuit. Unrelated to the\n"
                        "feature preprocessor of lumora.data.preprocessing.");
    cb.method("__init__", rt::sig<PreprocessorInitArgs>({Arg("encoding_circuit"), Arg("n_qubits", Kind::Int)}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  rt::setattr(self, N.encoding_circuit, a[PreprocessorInitArgs::encoding_circuit]);
                  // Kept as a plain attribute: encode() hands only data to encoding_circuit, so
                  // the circuit function must know its own width.
                  rt::setattr(self, N.n_qubits, a[PreprocessorInitArgs::n_qubits]);
                  return nb::none();
              })
        .method(
            "encode", rt::sig<DataArgs>({Arg("data")}),
            [](Args &a) { return call1(rt::getattr(a.self(), N.encoding_circuit), a[DataArgs::data]); },
            "What encoding_circuit returns for data.")
        .method("__call__", rt::sig<DataArgs>({Arg("data")}), forward_to<DataArgs::data>(N.encode));
    cb.build();
}

// ------------------------------------------------------------------ QuantumLayer

LUMORA_ARGS(LayerInitArgs, self, circuit_builder, n_qubits, n_parameters);
nb::object layer_init(Args &a) {
    using P = LayerInitArgs;
    nb::handle self = a.self();
    // These attributes are set before the size is examined. If a later step throws, the object
    // already has them but has no parameters from this call.
    rt::setattr(self, N.circuit_builder, a[P::circuit_builder]);
    rt::setattr(self, N.n_qubits, a[P::n_qubits]);
    rt::setattr(self, N.n_parameters, a[P::n_parameters]);
    // numpy refuses negative sizes itself; a size the machine cannot hold is
    // refused here rather than left to the allocator.
    int overflow = 0;
    // A value out of range sets overflow to 1 or -1 and raises no Python error, so huge sizes can
    // still be handled below.
    long long n = PyLong_AsLongLongAndOverflow(a[P::n_parameters].ptr(), &overflow);
    // -1 is both the error result and a possible argument, so the pending exception has to be
    // checked to tell them apart.
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    // The estimate is 8 bytes per double: a million parameters ask for 8,000,000 bytes. It is
    // computed in floating point so that the product cannot overflow, and a count too large for
    // long long is passed as 1e300. Zero and negative counts skip the check.
    if (overflow > 0 || n > 0) rt::check_memory("a parameter vector", overflow > 0 ? 1e300 : double(n) * 8.0);
    // The original Python integer is passed, not n. Zero gives an empty vector, which is a valid
    // layer without parameters.
    nb::object draws = call1(S.randn.get(), a[P::n_parameters]);
    // The product is a new array owned by the layer; a draw of 1.5 becomes 0.15.
    rt::setattr(self, N.parameters, rt::mul(draws, S.scale.get()));
    return nb::none();
}

LUMORA_ARGS(UpdateArgs, self, new_parameters);
nb::object layer_update(Args &a) {
    nb::handle self = a.self(), fresh = a[UpdateArgs::new_parameters];
    // Only len() is compared; the type and the element values of new_parameters are taken as they
    // come.
    nb::object got = rt::steal_or_throw(PyLong_FromSsize_t(rt::length(fresh)));
    nb::object expected = rt::getattr(self, N.n_parameters);
    // The check comes before the assignment, so a mismatch leaves the old parameters in place.
    // With n_parameters = 3 and two values the message reads "Expected 3 parameters, got 2".
    if (rt::compare(got, expected, Py_NE)) {
        nb::object msg =
            rt::steal_or_throw(PyUnicode_FromFormat("Expected %S parameters, got %S", expected.ptr(), got.ptr()));
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw nb::python_error();
    }
    // The copy keeps later in-place edits of the caller's array out of the layer. It uses the
    // object's own copy method, so a list is accepted and stays a list, while a tuple, which has
    // no such method, raises an error.
    rt::setattr(self, N.parameters, rt::call_method(fresh, N.copy));
    return nb::none();
}

void build_layer(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumLayer", {},
                        "Quantum layer with trainable parameters.\n\n"
                        "A parameterised quantum layer: circuit_builder(x, parameters) builds its circuit;\n"
                        "parameters start as 0.1 * numpy.random.randn(n_parameters). Unrelated to the\n"
                        "variational layers of lumora.ml.");
    cb.method(
          "__init__",
          rt::sig<LayerInitArgs>({Arg("circuit_builder"), Arg("n_qubits", Kind::Int), Arg("n_parameters", Kind::Int)}),
          layer_init)
        .method(
            "forward", rt::sig<XArgs>({Arg("x")}),
            [](Args &a) {
                nb::handle self = a.self();
                nb::object builder = rt::getattr(self, N.circuit_builder);
                // The builder gets the live parameter object, not a copy, so a builder that writes
                // into it changes the layer. get_parameters() returns a copy for callers who want
                // to modify the values freely.
                nb::object params = rt::getattr(self, N.parameters);
                return rt::vcall(builder, {a[XArgs::x].ptr(), params.ptr()});
            },
            "What circuit_builder returns for x and the layer's own parameter array.")
        .method("update_parameters", rt::sig<UpdateArgs>({Arg("new_parameters")}), layer_update,
                "Replace the parameters by a copy of new_parameters (length n_parameters).")
        .method(
            "get_parameters", {}, [](Args &a) { return rt::call_method(rt::getattr(a.self(), N.parameters), N.copy); },
            "A copy of the current parameters.")
        .method("__call__", rt::sig<XArgs>({Arg("x")}), forward_to<XArgs::x>(N.forward));
    cb.build();
}

// ------------------------------------------------------------------ ClassicalPostprocessor

LUMORA_ARGS(PostprocessorInitArgs, self, processing_function);

void build_postprocessor(nb::module_ m) {
    rt::ClassBuilder cb(m, "ClassicalPostprocessor", {}, "Post-process quantum outputs with processing_function.");
    cb.method("__init__", rt::sig<PostprocessorInitArgs>({Arg("processing_function")}),
              [](Args &a) -> nb::object {
                  // process() reads this attribute on each call, so it can be replaced on an
                  // existing object.
                  rt::setattr(a.self(), N.processing_function, a[PostprocessorInitArgs::processing_function]);
                  return nb::none();
              })
        .method(
            "process", rt::sig<OutputArgs>({Arg("quantum_output")}),
            [](Args &a) { return call1(rt::getattr(a.self(), N.processing_function), a[OutputArgs::quantum_output]); },
            "What processing_function returns for quantum_output.")
        .method("__call__", rt::sig<OutputArgs>({Arg("quantum_output")}),
                forward_to<OutputArgs::quantum_output>(N.process));
    cb.build();
}

// No self slot, because the factory is a plain module function.
LUMORA_ARGS(CreateArgs, quantum_circuit, preprocessing, postprocessing);

} // namespace

// Names, globals and constants come first, since the handlers registered afterwards use them
// without checks.
LUMORA_MODULE(recipebook, m) {
    N.intern_all();
    S.globals.bind(m);
    nb::handle np = rt::numpy();
    m.attr("np") = np;
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    S.randn.set(rt::numpy_random().attr("randn"));
    S.scale.set(nb::float_(0.1));
    // The order must follow the value list in create_hybrid_model, and the spelling must follow
    // the parameters of QuantumClassicalHybrid. Swapping two names would silently exchange the
    // steps.
    S.kw_hybrid = rt::kwnames({"quantum_component", "classical_preprocessor", "classical_postprocessor"});
    m.attr("__doc__") = "Hybrid model patterns: pre-processing, quantum layers and post-processing chained.";

    build_hybrid(m);
    build_preprocessor(m);
    build_layer(m);
    build_postprocessor(m);
    rt::def(
        m, "create_hybrid_model",
        rt::sig<CreateArgs>({Arg("quantum_circuit"), Arg("preprocessing").none(), Arg("postprocessing").none()}),
        [](Args &a) {
            // The class is looked up on each call. Steps left out arrive as None and are passed on
            // as None, which hybrid_forward then skips.
            return rt::call_kw(S.globals("QuantumClassicalHybrid"), S.kw_hybrid,
                               {a[CreateArgs::quantum_circuit].ptr(), a[CreateArgs::preprocessing].ptr(),
                                a[CreateArgs::postprocessing].ptr()});
        },
        "A QuantumClassicalHybrid of the three callables, stored unchanged.");
}
