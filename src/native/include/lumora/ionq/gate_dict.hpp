// The one reader of IonQ gate dictionaries ({"gate", "target", "targets",
// "control", "controls", "rotation", "phase", "phases", "angle"}), shared by
// the native-gate compiler, the IonQ REST client and the batch managers.
//
// Reading rules: the name is matched lower-cased; a one-qubit gate takes
// "targets"[0] (looked up first, so a "targets" that cannot be indexed fails
// even beside "target") and then "target"; "cnot"/"cz" take "control" and
// "target"; "swap" takes a two-element "targets", else "control" and
// "target". A gate without the qubits its rule reads raises ValueError naming
// the gate. Values are copied, never converted, except angles, which must be
// numbers. Every value is held by a strong reference before anything else runs.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <string>
#include <utility>

namespace lumora::ionq {
namespace nb = nanobind;

// Interned key strings, made on first use and kept for the process lifetime.
struct Keys {
    rt::Immortal gate, target, targets, control, controls, rotation, phase, phases, angle, qubits, circuit, lower;
    static const Keys &get() {
        static Keys k = [] {
            Keys k;
            const std::pair<rt::Immortal *, const char *> names[] = {
                {&k.gate, "gate"},         {&k.target, "target"},     {&k.targets, "targets"}, {&k.control, "control"},
                {&k.controls, "controls"}, {&k.rotation, "rotation"}, {&k.phase, "phase"},     {&k.phases, "phases"},
                {&k.angle, "angle"},       {&k.qubits, "qubits"},     {&k.circuit, "circuit"}, {&k.lower, "lower"}};
            for (auto &[slot, name] : names) rt::intern(*slot, name);
            return k;
        }();
        return k;
    }
};

inline void set(nb::handle d, const rt::Immortal &key, nb::handle value) {
    rt::check(PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) == 0);
}

// The lower-cased "gate" text ("" when missing). A value that is not text
// raises TypeError: it has no lower-case form.
inline std::string gate_kind(nb::handle gate) {
    nb::object v = rt::dict_get(gate, Keys::get().gate);
    if (!v.is_valid()) return std::string();
    if (!PyUnicode_Check(v.ptr()))
        rt::raise_type_error(std::string("Gate name must be text, got ") + Py_TYPE(v.ptr())->tp_name);
    if (PyUnicode_IS_ASCII(v.ptr())) {
        std::string s(PyUnicode_AsUTF8(v.ptr()), (size_t) PyUnicode_GET_LENGTH(v.ptr()));
        for (char &ch : s)
            if (ch >= 'A' && ch <= 'Z') ch = (char) (ch - 'A' + 'a');
        return s;
    }
    nb::object low = rt::steal_or_throw(PyObject_CallMethodNoArgs(v.ptr(), Keys::get().lower.ptr()));
    if (!PyUnicode_Check(low.ptr())) rt::raise_type_error("Gate name must be text");
    Py_ssize_t n = 0;
    const char *u = PyUnicode_AsUTF8AndSize(low.ptr(), &n);
    if (!u) throw nb::python_error();
    return std::string(u, (size_t) n);
}

[[noreturn]] inline void missing_qubits(const char *name, const char *what) {
    rt::raise_value_error(std::string("Gate '") + name + "' needs " + what);
}

// The qubit of a one-qubit gate: "targets"[0], else "target".
inline nb::object one_qubit_target(nb::handle gate, const char *name) {
    const Keys &k = Keys::get();
    nb::object targets = rt::dict_get(gate, k.targets);
    if (targets.is_valid()) {
        Py_ssize_t n = -1;
        if (PyList_Check(targets.ptr()) || PyTuple_Check(targets.ptr())) n = PySequence_Fast_GET_SIZE(targets.ptr());
        // An empty list has no first element: "target" decides then.
        if (n != 0) {
            nb::object zero = nb::int_(0);
            nb::object first = rt::steal_or_throw(PyObject_GetItem(targets.ptr(), zero.ptr()));
            nb::object target = rt::dict_get(gate, k.target);
            return target.is_valid() ? target : first;
        }
    }
    nb::object target = rt::dict_get(gate, k.target);
    if (!target.is_valid()) missing_qubits(name, "a \"target\" or \"targets\" qubit");
    return target;
}

// "control" and "target" of "cnot" and "cz".
inline std::pair<nb::object, nb::object> control_target(nb::handle gate, const char *name) {
    const Keys &k = Keys::get();
    nb::object c = rt::dict_get(gate, k.control), t = rt::dict_get(gate, k.target);
    if (!c.is_valid() || !t.is_valid()) missing_qubits(name, "\"control\" and \"target\" qubits");
    return {std::move(c), std::move(t)};
}

// The two qubits of a "swap": a two-element "targets", else "control" and "target".
inline std::pair<nb::object, nb::object> swap_pair(nb::handle gate, const char *name = "swap") {
    const Keys &k = Keys::get();
    nb::object targets = rt::dict_get(gate, k.targets);
    if (targets.is_valid()) {
        // A snapshot, so a sequence that changes under us cannot be read past its end.
        nb::object pair = rt::steal_or_throw(PySequence_Fast(targets.ptr(), "swap \"targets\" must be a sequence"));
        if (PySequence_Fast_GET_SIZE(pair.ptr()) == 2)
            return {nb::borrow(PySequence_Fast_GET_ITEM(pair.ptr(), 0)),
                    nb::borrow(PySequence_Fast_GET_ITEM(pair.ptr(), 1))};
    }
    nb::object c = rt::dict_get(gate, k.control), t = rt::dict_get(gate, k.target);
    if (!c.is_valid() || !t.is_valid()) missing_qubits(name, "two \"targets\" or \"control\" and \"target\" qubits");
    return {std::move(c), std::move(t)};
}

// A real-valued key ("rotation", "phase", "angle"): `dflt` when missing; a
// value that is not a number raises TypeError naming the key and the gate.
inline double real(nb::handle gate, const rt::Immortal &key, double dflt, const char *name) {
    nb::object v = rt::dict_get(gate, key);
    if (!v.is_valid()) return dflt;
    PyNumberMethods *nm = Py_TYPE(v.ptr())->tp_as_number;
    if (PyUnicode_Check(v.ptr()) || !nm || !(nm->nb_float || nm->nb_index))
        rt::raise_type_error(std::string("Gate '") + name + "': \"" + PyUnicode_AsUTF8(key.ptr()) +
                             "\" must be a number, got " + Py_TYPE(v.ptr())->tp_name);
    return rt::to_double(v);
}

// True when the gate names extra control qubits (how IonQ writes controlled gates).
inline bool has_controls(nb::handle gate) {
    nb::object v = rt::dict_get(gate, Keys::get().controls);
    return v.is_valid() && !v.is_none() && rt::truthy(v);
}

} // namespace lumora::ionq
