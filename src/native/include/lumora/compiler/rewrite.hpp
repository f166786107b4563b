// Helpers shared by the circuit passes that rebuild a UnifiedCircuit from gate
// objects (gate decomposition, device compilation): gates built without the
// interpreted constructor path, the six-CNOT Toffoli sequence, and the
// registration of symbolic parameters that add_gate would have done.
#pragma once
#include <lumora/circuit/gates.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <vector>

namespace lumora::compiler {
namespace nb = nanobind;
using circuit::GateKind;

// One gate of a fixed rewrite: a kind, indices into the rule's qubit list and,
// for rotations, an angle.
struct Step {
    GateKind kind;
    int q[2];
    int nq;
    double angle;
};

// The published six-CNOT Toffoli for qubits {c1, c2, t} = {0, 1, 2}; T
// inverse is RZ(-pi/4), equal to it up to a global phase.
inline const std::vector<Step> &toffoli_steps() {
    static const double pi = 3.141592653589793;
    static const std::vector<Step> steps = {
        {GateKind::H, {2, 0}, 1, 0},       {GateKind::CNOT, {1, 2}, 2, 0}, {GateKind::RZ, {2, 0}, 1, -pi / 4},
        {GateKind::CNOT, {0, 2}, 2, 0},    {GateKind::T, {2, 0}, 1, 0},    {GateKind::CNOT, {1, 2}, 2, 0},
        {GateKind::RZ, {2, 0}, 1, -pi / 4}, {GateKind::CNOT, {0, 2}, 2, 0}, {GateKind::T, {1, 0}, 1, 0},
        {GateKind::T, {2, 0}, 1, 0},       {GateKind::H, {2, 0}, 1, 0},    {GateKind::CNOT, {0, 1}, 2, 0},
        {GateKind::T, {0, 0}, 1, 0},       {GateKind::RZ, {1, 0}, 1, -pi / 4}, {GateKind::CNOT, {0, 1}, 2, 0}};
    return steps;
}

// A new, empty UnifiedCircuit(n_qubits=n).
inline nb::object new_circuit(nb::handle n_qubits) {
    static PyObject *kw = rt::kwnames({"n_qubits"});
    PyObject *argv[] = {n_qubits.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(circuit::Model::get().circuit.ptr(), argv, 0, kw));
}

// A list snapshot of circuit.gates: callbacks may change the circuit while a pass walks it.
inline nb::object gate_snapshot(nb::handle circuit) {
    return rt::steal_or_throw(PySequence_List(circuit.attr("gates").ptr()));
}

// Appends to a circuit's gate list (its own append when it is not an exact list).
inline void append(nb::handle list, nb::handle item) {
    if (PyList_CheckExact(list.ptr()))
        rt::check(PyList_Append(list.ptr(), item.ptr()) == 0);
    else
        list.attr("append")(item);
}

inline bool is_rotation(GateKind k) { return k == GateKind::RX || k == GateKind::RY || k == GateKind::RZ; }

// Gate(gate_type, targets=..., parameters=...) with controls and name left None.
inline nb::object make_gate(nb::handle gate_cls, GateKind kind, nb::handle targets, nb::handle parameters) {
    static PyObject *kw = rt::kwnames({"targets", "parameters"});
    PyObject *argv[] = {circuit::Model::get().member(kind).ptr(), targets.ptr(), parameters.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(gate_cls.ptr(), argv, 1, kw));
}

// A new one-entry parameter map {"angle": angle}.
inline nb::object angle_params(double angle) {
    nb::dict d;
    d["angle"] = nb::float_(angle);
    return d;
}

// Appends the gates of `steps` acting on qubits `qs` (Python objects, used as
// given) to the list `out`.
inline void emit_steps(nb::handle gate_cls, const std::vector<Step> &steps, const nb::object *qs, nb::handle out) {
    for (const Step &s : steps) {
        nb::object targets = rt::steal_or_throw(PyList_New(s.nq));
        for (int i = 0; i < s.nq; ++i) PyList_SET_ITEM(targets.ptr(), i, nb::object(qs[s.q[i]]).release().ptr());
        nb::object params = is_rotation(s.kind) ? angle_params(s.angle) : nb::object(nb::none());
        nb::object g = make_gate(gate_cls, s.kind, targets, params);
        rt::check(PyList_Append(out.ptr(), g.ptr()) == 0);
    }
}

// Whether a gate's `controls` value names at least one qubit.
inline bool has_controls(nb::handle controls) {
    if (controls.is_none()) return false;
    if (PyList_CheckExact(controls.ptr())) return PyList_GET_SIZE(controls.ptr()) > 0;
    return rt::truthy(controls);
}

// Enters every symbolic Parameter found in the gates' parameter maps into the
// circuit's registry under its name, as add_gate does, so bind_parameters on a
// rebuilt circuit binds them. Names already registered are left alone.
inline void register_parameters(nb::handle circuit_obj, nb::handle gates) {
    nb::object registry = circuit_obj.attr("parameters");
    nb::handle param_cls = circuit::Model::get().parameter.get();
    nb::object snapshot = rt::steal_or_throw(PySequence_List(gates.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(snapshot.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i);
        nb::object params = nb::borrow(PyList_GET_ITEM(snapshot.ptr(), i)).attr("parameters");
        if (!PyDict_Check(params.ptr())) continue;
        for (auto &[key, value] : rt::dict_items(params)) {
            (void) key;
            if (!rt::is_instance(value, param_cls)) continue;
            if (!rt::truthy(value.attr("is_symbolic"))) continue;
            nb::object name = value.attr("name");
            int has = PySequence_Contains(registry.ptr(), name.ptr());
            rt::check(has >= 0);
            if (!has) rt::check(PyObject_SetItem(registry.ptr(), name.ptr(), value.ptr()) == 0);
        }
    }
}

} // namespace lumora::compiler
