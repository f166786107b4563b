// Building circuits of the circuit model (lumora.core.weavex) from another
// module without going through Python for each gate: UnifiedCircuit.add_gate
// and the Gate constructor, reached through a table the model exports, and
// CircuitBuilder, the new circuit a pass fills gate by gate.
#pragma once
#include <lumora/circuit/gates.hpp>
#include <lumora/runtime/runtime.hpp>

#include <utility>

namespace lumora::circuit {
namespace nb = nanobind;

// The table lumora.core.weavex exports as the capsule `_builder_api`. Each
// entry returns 0 (or a new reference) on success, -1 (or null) with the
// Python error set on failure: no C++ exception crosses the module boundary.
struct BuilderApi {
    static constexpr const char *kCapsule = "lumora.core.weavex._builder_api";
    static constexpr int kVersion = 1;
    int version;
    // circuit.add_gate(gate_type, targets, controls, parameters, name) with the
    // class's own method, minus the argument parser (its type tests included).
    int (*add_gate)(PyObject *circuit, PyObject *const args[5]);
    // Gate(gate_type=, targets=, controls=, parameters=, name=), each field given.
    PyObject *(*new_gate)(PyObject *const fields[5]);
    // UnifiedCircuit.__dict__["add_gate"], to tell when it is overridden.
    PyObject *add_gate_function;

    static const BuilderApi &get() {
        static const BuilderApi *api = nullptr;
        if (!api) {
            Model::get();
            auto *p = static_cast<const BuilderApi *>(PyCapsule_Import(kCapsule, 0));
            if (!p) throw nb::python_error();
            if (p->version != kVersion) rt::raise(PyExc_ImportError, "lumora.core.weavex has another builder version");
            api = p;
        }
        return *api;
    }
};

// Interned names of the model's fields and methods, read by the passes.
struct FieldNames {
    rt::Immortal gate_type, targets, controls, parameters, name, n_qubits, gates, add_gate, angle, s_get;
    static const FieldNames &get() {
        static FieldNames n;
        if (!n.gate_type) {
            const std::pair<rt::Immortal *, const char *> all[] = {
                {&n.gate_type, "gate_type"}, {&n.targets, "targets"},
                {&n.controls, "controls"},   {&n.parameters, "parameters"},
                {&n.name, "name"},           {&n.n_qubits, "n_qubits"},
                {&n.gates, "gates"},         {&n.add_gate, "add_gate"},
                {&n.angle, "angle"},         {&n.s_get, "get"}};
            for (auto &[slot, text] : all) rt::intern(*slot, text);
        }
        return n;
    }
};

// A Gate with all five fields, built as Gate(...) by keyword would build it.
inline nb::object new_gate(nb::handle gate_type, nb::handle targets, nb::handle controls = nb::none(),
                           nb::handle parameters = nb::none(), nb::handle name = nb::none()) {
    PyObject *fields[5] = {gate_type.ptr(), targets.ptr(), controls.ptr(), parameters.ptr(), name.ptr()};
    return rt::steal_or_throw(BuilderApi::get().new_gate(fields));
}

// A new, empty UnifiedCircuit(n_qubits=n).
inline nb::object new_circuit(nb::handle n_qubits) {
    static PyObject *kw = rt::kwnames({"n_qubits"});
    PyObject *argv[] = {n_qubits.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(Model::get().circuit.ptr(), argv, 0, kw));
}

// Whether circuit.add_gate is the model's own method (no subclass, patched class
// or instance attribute overrides it), so that its body may be run directly.
inline bool has_own_add_gate(nb::handle circuit) {
    nb::object bound = rt::getattr(circuit, FieldNames::get().add_gate);
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == BuilderApi::get().add_gate_function &&
           PyMethod_GET_SELF(bound.ptr()) == circuit.ptr();
}

// add_gate's body on a circuit whose add_gate is the model's own, by position.
inline void add_gate_direct(nb::handle circuit, PyObject *const args[5]) {
    rt::check(BuilderApi::get().add_gate(circuit.ptr(), args) == 0);
}

// A new circuit of the source's width, filled through add_gate: each gate is a
// new Gate, its parameters copied and symbolic ones registered as add_gate does.
// add_gate is looked up once; while it is the model's own, gates go straight to
// its body, otherwise (a patched class) the override is called.
class CircuitBuilder {
public:
    explicit CircuitBuilder(nb::handle source) {
        api_ = &BuilderApi::get();
        nb::object n = rt::getattr(source, FieldNames::get().n_qubits);
        result_ = new_circuit(n);
        add_ = rt::getattr(result_, FieldNames::get().add_gate);
        own_ = has_own_add_gate(result_);
    }
    void add(nb::handle gt, nb::handle targets, nb::handle controls, nb::handle params, nb::handle name) {
        PyObject *argv[5] = {gt.ptr(), targets.ptr(), controls.ptr(), params.ptr(), name.ptr()};
        if (own_) rt::check(api_->add_gate(result_.ptr(), argv) == 0);
        else rt::steal_or_throw(PyObject_Vectorcall(add_.ptr(), argv, 5, nullptr));
        rt::check_signals_every(++count_);
    }
    // Re-adds a gate with its type, targets, controls, parameters and name:
    // dropping the controls would make it another circuit.
    void readd(nb::handle gate) {
        const FieldNames &N = FieldNames::get();
        nb::object gt = rt::getattr(gate, N.gate_type), targets = rt::getattr(gate, N.targets),
                   controls = rt::getattr(gate, N.controls), params = rt::getattr(gate, N.parameters),
                   name = rt::getattr(gate, N.name);
        add(gt, targets, controls, params, name);
    }
    nb::object result() const { return result_; }

private:
    const BuilderApi *api_ = nullptr;
    nb::object result_, add_;
    bool own_ = false;
    size_t count_ = 0;
};

} // namespace lumora::circuit
