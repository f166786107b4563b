// Building UnifiedCircuit objects gate by gate from the encoding modules: one
// path through the circuit's own add_gate, with the angle rule they share.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <initializer_list>
#include <string>

namespace lumora::embed {
namespace nb = nanobind;

// The circuit model as `lumora.core` exports it, fetched when a module loads.
struct CircuitApi {
    rt::Immortal circuit_cls, gate_type, add_gate, angle, complexfloating;
    // The circuit model's own add_gate and Gate methods, to see whether they were replaced.
    rt::Immortal gate_cls, own_add_gate, own_gate_init, own_post_init, own_validate;
    rt::Immortal s_gates, s_depth, s_gate_type, s_targets, s_controls, s_parameters, s_name, s_n_qubits, s_init,
        s_post_init, s_validate;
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
        const std::pair<rt::Immortal *, const char *> names[] = {{&s_gates, "gates"},
                                                                 {&s_depth, "_depth"},
                                                                 {&s_gate_type, "gate_type"},
                                                                 {&s_targets, "targets"},
                                                                 {&s_controls, "controls"},
                                                                 {&s_parameters, "parameters"},
                                                                 {&s_name, "name"},
                                                                 {&s_n_qubits, "n_qubits"},
                                                                 {&s_init, "__init__"},
                                                                 {&s_post_init, "__post_init__"},
                                                                 {&s_validate, "_validate_gate"}};
        for (auto &[slot, name] : names) rt::intern(*slot, name);
        gate_cls.set(core.attr("Gate"));
        own_add_gate.set(type_entry(circuit_cls.get(), add_gate));
        own_gate_init.set(type_entry(gate_cls.get(), s_init));
        own_post_init.set(type_entry(gate_cls.get(), s_post_init));
        own_validate.set(type_entry(gate_cls.get(), s_validate));
    }

    static nb::handle type_entry(nb::handle cls, const rt::Immortal &name) {
        PyObject *v = PyDict_GetItemWithError(((PyTypeObject *) cls.ptr())->tp_dict, name.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v ? nb::handle(v) : nb::handle(Py_None);
    }

    // add_gate can be done here, with the same effect, while the circuit is a
    // plain UnifiedCircuit and neither add_gate nor Gate's construction was replaced.
    bool own_model(nb::handle circuit) const {
        return Py_TYPE(circuit.ptr()) == (PyTypeObject *) circuit_cls.ptr() &&
               type_entry(circuit_cls.get(), add_gate).ptr() == own_add_gate.ptr() &&
               type_entry(gate_cls.get(), s_init).ptr() == own_gate_init.ptr() &&
               type_entry(gate_cls.get(), s_post_init).ptr() == own_post_init.ptr() &&
               type_entry(gate_cls.get(), s_validate).ptr() == own_validate.ptr();
    }

    // What add_gate does for these arguments: a Gate appended to gates, the cached depth reset.
    void append_gate(nb::handle circuit, nb::handle gate_type, nb::handle targets, nb::handle params) const {
        nb::object empty = nb::steal(rt::check(PyTuple_New(0)));
        nb::object gate =
            rt::steal_or_throw(PyBaseObject_Type.tp_new((PyTypeObject *) gate_cls.ptr(), empty.ptr(), nullptr));
        rt::setattr(gate, s_gate_type, gate_type);
        rt::setattr(gate, s_targets, targets);
        rt::setattr(gate, s_controls, nb::none());
        rt::setattr(gate, s_parameters, params);
        rt::setattr(gate, s_name, nb::none());
        nb::object gates = rt::getattr(circuit, s_gates);
        if (PyList_CheckExact(gates.ptr())) rt::check(PyList_Append(gates.ptr(), gate.ptr()) == 0);
        else gates.attr("append")(gate);
        rt::setattr(circuit, s_depth, nb::none());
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

    // Appends gates to one circuit. Whether add_gate can be done here is decided
    // when the writer is made: make a new one after calling code that may
    // replace the circuit model's methods.
    struct Writer {
        const CircuitApi &api;
        nb::handle circuit;
        bool fast;
        long long n_qubits;

        // circuit.add_gate(gate_type, [targets...]) or with parameters={"angle": angle}.
        void add(nb::handle gate_type, std::initializer_list<nb::handle> targets,
                 nb::handle angle_or_null = nb::handle()) const {
            nb::object t = rt::steal_or_throw(PyList_New((Py_ssize_t) targets.size()));
            Py_ssize_t i = 0;
            for (nb::handle q : targets) PyList_SET_ITEM(t.ptr(), i++, Py_NewRef(q.ptr()));
            nb::object value = angle_or_null.is_valid() ? api.angle_value(angle_or_null) : nb::object();
            // Gate types here are GateType members with their own target counts.
            if (fast && PyObject_TypeCheck(gate_type.ptr(), (PyTypeObject *) api.gate_type.ptr()) &&
                in_range(targets)) {
                nb::object params = nb::none();
                if (value.is_valid()) {
                    params = rt::steal_or_throw(PyDict_New());
                    rt::check(PyDict_SetItem(params.ptr(), api.angle.ptr(), value.ptr()) == 0);
                }
                api.append_gate(circuit, gate_type, t, params);
                return;
            }
            if (!value.is_valid()) {
                PyObject *argv[] = {circuit.ptr(), gate_type.ptr(), t.ptr()};
                rt::steal_or_throw(PyObject_VectorcallMethod(api.add_gate.ptr(), argv, 3, nullptr));
                return;
            }
            nb::object params = rt::steal_or_throw(PyDict_New());
            rt::check(PyDict_SetItem(params.ptr(), api.angle.ptr(), value.ptr()) == 0);
            PyObject *argv[] = {circuit.ptr(), gate_type.ptr(), t.ptr(), params.ptr()};
            rt::steal_or_throw(PyObject_VectorcallMethod(api.add_gate.ptr(), argv, 3, api.kw_parameters));
        }

        bool in_range(std::initializer_list<nb::handle> targets) const {
            for (nb::handle q : targets) {
                if (!PyLong_CheckExact(q.ptr())) return false;
                int overflow = 0;
                const long long v = PyLong_AsLongLongAndOverflow(q.ptr(), &overflow);
                if (overflow || v < 0 || v >= n_qubits) return false;
            }
            return true;
        }
    };

    Writer writer(nb::handle circuit) const {
        long long nq = -1;
        bool fast = own_model(circuit);
        if (fast) {
            nb::object n = rt::getattr(circuit, s_n_qubits);
            int overflow = 0;
            nq = PyLong_CheckExact(n.ptr()) ? PyLong_AsLongLongAndOverflow(n.ptr(), &overflow) : -1;
            if (nq == -1 && PyErr_Occurred()) throw nb::python_error();
            fast = !overflow && nq >= 1;
        }
        return Writer{*this, circuit, fast, nq};
    }
};

// Pauses the interpreter's cyclic collector while a circuit is built: every
// gate adds tracked objects that all stay alive, so collections during the
// build find nothing, yet with many circuits alive each one rescans them all.
// The previous state is restored on exit (nested builds leave it alone).
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

private:
    bool was_enabled_;
};

// "Data dimension <len> != n_features <n>" unless len(data) == n_features.
inline void check_dimension(nb::handle data, nb::handle n_features) {
    nb::object len = nb::int_(rt::length(data));
    int ne = PyObject_RichCompareBool(len.ptr(), n_features.ptr(), Py_NE);
    rt::check(ne >= 0);
    if (ne) rt::raise_value_error("Data dimension " + rt::str(len) + " != n_features " + rt::str(n_features));
}

} // namespace lumora::embed
