// Building UnifiedCircuit objects gate by gate from the encoding modules: one
// road through the circuit's own add_gate, with the angle rule they share.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <initializer_list>
#include <string>

namespace lumora::embed {
namespace nb = nanobind;

// The circuit model as `lumora.core` exports it, fetched when a module loads.
struct CircuitApi {
    rt::Immortal circuit_cls, gate_type, add_gate, angle, complexfloating;
    PyObject *kw_n_qubits = nullptr, *kw_parameters = nullptr;

    void load(nb::handle module) {
        nb::object core = rt::import("lumora.core");
        circuit_cls.set(core.attr("UnifiedCircuit"));
        gate_type.set(core.attr("GateType"));
        module.attr("UnifiedCircuit") = circuit_cls.get();
        module.attr("GateType") = gate_type.get();
        complexfloating.set(rt::numpy().attr("complexfloating"));
        rt::intern(add_gate, "add_gate");
        rt::intern(angle, "angle");
        kw_n_qubits = rt::kwnames({"n_qubits"});
        kw_parameters = rt::kwnames({"parameters"});
    }

    // GateType.<name>, read at each use so a patched enumeration is honoured.
    nb::object member(const char *name) const { return gate_type.get().attr(name); }

    nb::object new_circuit(nb::handle n_qubits) const {
        PyObject *argv[] = {n_qubits.ptr()};
        return rt::steal_or_throw(PyObject_Vectorcall(circuit_cls.ptr(), argv, 0, kw_n_qubits));
    }

    // An angle the circuit keeps: ints and floats (subclasses included) as
    // they are, other real numbers (numpy integer and float32 scalars) through
    // float(), which add_gate would otherwise drop without a word.
    nb::object angle_value(nb::handle v) const {
        PyObject *o = v.ptr();
        if (PyLong_Check(o) || PyFloat_Check(o)) return nb::borrow(v);
        if (PyComplex_Check(o) || rt::is_instance(v, complexfloating.get()))
            rt::raise_type_error(std::string("Rotation angle must be a real number, not ") + Py_TYPE(o)->tp_name);
        return nb::float_(rt::as_float(v, "Rotation angle"));
    }

    // circuit.add_gate(gate_type, [targets...]) or with parameters={"angle": angle}.
    void add(nb::handle circuit, nb::handle gate_type, std::initializer_list<nb::handle> targets,
             nb::handle angle_or_null = nb::handle()) const {
        nb::object t = rt::steal_or_throw(PyList_New((Py_ssize_t) targets.size()));
        Py_ssize_t i = 0;
        for (nb::handle q : targets) PyList_SET_ITEM(t.ptr(), i++, Py_NewRef(q.ptr()));
        if (!angle_or_null.is_valid()) {
            PyObject *argv[] = {circuit.ptr(), gate_type.ptr(), t.ptr()};
            rt::steal_or_throw(PyObject_VectorcallMethod(add_gate.ptr(), argv, 3, nullptr));
            return;
        }
        nb::object value = angle_value(angle_or_null);
        nb::object params = rt::steal_or_throw(PyDict_New());
        rt::check(PyDict_SetItem(params.ptr(), angle.ptr(), value.ptr()) == 0);
        PyObject *argv[] = {circuit.ptr(), gate_type.ptr(), t.ptr(), params.ptr()};
        rt::steal_or_throw(PyObject_VectorcallMethod(add_gate.ptr(), argv, 3, kw_parameters));
    }
};

// "Data dimension <len> != n_features <n>" unless len(data) == n_features.
inline void check_dimension(nb::handle data, nb::handle n_features) {
    nb::object len = nb::int_(rt::length(data));
    int ne = PyObject_RichCompareBool(len.ptr(), n_features.ptr(), Py_NE);
    rt::check(ne >= 0);
    if (ne) rt::raise_value_error("Data dimension " + rt::str(len) + " != n_features " + rt::str(n_features));
}

} // namespace lumora::embed
