// Reading the circuit model's objects (lumora.core.weavex) from another module:
// gate kinds, qubit lists and parameter values, each checked before use.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <string>
#include <vector>

namespace lumora::circuit {
namespace nb = nanobind;

// In GateType's definition order.
enum class GateKind : int { H, X, Y, Z, S, T, RX, RY, RZ, CNOT, CZ, SWAP, GPI, GPI2, MS, CCX, CSWAP };
inline constexpr int kNumGateKinds = 17;
inline constexpr const char *kGateKindNames[kNumGateKinds] = {
    "H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP", "GPI", "GPI2", "MS", "CCX", "CSWAP"};

// Number of `targets` a kind acts on (CCX: two controls and the target;
// CSWAP: the control and the swapped pair).
inline int target_count(GateKind k) {
    switch (k) {
        case GateKind::CNOT:
        case GateKind::CZ:
        case GateKind::SWAP:
        case GateKind::MS: return 2;
        case GateKind::CCX:
        case GateKind::CSWAP: return 3;
        default: return 1;
    }
}

// The weavex classes and GateType members, imported on first use.
struct Model {
    rt::Immortal gate_type, parameter, gate, circuit;
    rt::Immortal members[kNumGateKinds];

    static Model &get() {
        static Model m;
        if (!m.circuit) {
            nb::object weavex = rt::import("lumora.core.weavex");
            m.gate_type.set(weavex.attr("GateType"));
            m.parameter.set(weavex.attr("Parameter"));
            m.gate.set(weavex.attr("Gate"));
            for (int i = 0; i < kNumGateKinds; ++i) m.members[i].set(m.gate_type.get().attr(kGateKindNames[i]));
            m.circuit.set(weavex.attr("UnifiedCircuit"));
        }
        return m;
    }
    nb::handle member(GateKind k) const { return members[(int) k].get(); }
};

// Index of the GateType member a gate_type stands for (a member, or a str equal
// to a member's value, as set membership would find it); -1 for anything else.
inline int kind_index(nb::handle gate_type) {
    const Model &m = Model::get();
    for (int i = 0; i < kNumGateKinds; ++i)
        if (gate_type.ptr() == m.members[i].ptr()) return i;
    if (!PyUnicode_Check(gate_type.ptr())) return -1;
    for (int i = 0; i < kNumGateKinds; ++i)
        if (PyUnicode_CompareWithASCIIString(gate_type.ptr(), kGateKindNames[i]) == 0) return i;
    return -1;
}

inline bool is_parameter(nb::handle o) { return rt::is_instance(o, Model::get().parameter); }

// Appends the qubits of a `targets` or `controls` value (a sequence of ints, an
// int, or None for none), each checked against [0, n_qubits).
inline void read_qubits(nb::handle value, long long n_qubits, std::vector<long long> &out) {
    if (value.is_none()) return;
    auto take = [&](nb::handle q) {
        if (!PyLong_Check(q.ptr()))
            rt::raise_type_error(std::string("Qubit indices must be integers, got ") + Py_TYPE(q.ptr())->tp_name);
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(q.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow || v < 0 || v >= n_qubits)
            rt::raise_value_error("Qubit indices must be in range [0, " + std::to_string(n_qubits) + ")");
        out.push_back(v);
    };
    if (PyLong_Check(value.ptr())) {
        take(value);
        return;
    }
    nb::object it = rt::steal_or_throw(PyObject_GetIter(value.ptr()));
    const size_t start = out.size();
    while (PyObject *q = PyIter_Next(it.ptr())) {
        take(nb::steal(q));
        // An endless iterable of valid indices must still end: more entries than
        // qubits means one repeats.
        if (out.size() - start > (size_t) n_qubits)
            rt::raise_value_error("A gate lists more qubits than the circuit's " + std::to_string(n_qubits) +
                                  ": a qubit is repeated");
        rt::check_signals_every(out.size());
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// A circuit's n_qubits as a positive C++ integer.
inline long long n_qubits_of(nb::handle circuit) {
    nb::object n = circuit.attr("n_qubits");
    if (!PyLong_Check(n.ptr()))
        rt::raise_type_error(std::string("n_qubits must be an int, got ") + Py_TYPE(n.ptr())->tp_name);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) rt::raise(PyExc_OverflowError, "n_qubits " + rt::str(n) + " is too large");
    if (overflow || v < 1) rt::raise_value_error("Circuit must have at least 1 qubit");
    return v;
}

// The number a gate parameter stands for: a plain number, or the value bound
// to a Parameter. A missing key (or parameters of None) gives `dflt`.
inline double param_value(nb::handle params, const char *key, double dflt) {
    if (params.is_none()) return dflt;
    if (!PyDict_Check(params.ptr()))
        rt::raise_type_error(std::string("Gate parameters must be a dict or None, got ") +
                             Py_TYPE(params.ptr())->tp_name);
    PyObject *v = PyDict_GetItemString(params.ptr(), key); // borrowed
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return dflt;
    }
    nb::object value = nb::borrow(v);
    if (is_parameter(value)) {
        nb::object bound = value.attr("value");
        if (bound.is_none())
            rt::raise_value_error("Parameter '" + rt::str(value.attr("name")) + "' is not bound: bind a value first");
        value = bound;
    }
    PyNumberMethods *nm = Py_TYPE(value.ptr())->tp_as_number;
    if (PyUnicode_Check(value.ptr()) || !nm || !(nm->nb_float || nm->nb_index))
        rt::raise_type_error(std::string("Gate parameter '") + key + "' must be a number, got " +
                             Py_TYPE(value.ptr())->tp_name);
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

} // namespace lumora::circuit
