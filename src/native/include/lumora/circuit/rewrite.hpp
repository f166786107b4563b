// What the circuit passes share (the rewriting passes motifscan, mergewright
// and commutation; gate decomposition and the device compiler; the optimiser).
// A gate list read once: gate kinds, and the qubits of targets and controls as
// dense ids, so that later comparisons run in C++ without calling into Python.
// Qubits that are plain ints are keyed by value; any other qubit object
// switches the whole view to a dict keyed by the objects themselves, so
// equality stays Python's (1, 1.0 and True are one qubit). Then the rebuild
// every rewriting pass ends with (CircuitBuilder), and the fixed gate
// sequences, gate construction and parameter registration of the compiler.
#pragma once
#include <lumora/circuit/builder.hpp>
#include <lumora/circuit/gates.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace lumora::rewrite {
namespace nb = nanobind;
using circuit::GateKind;

using Names = circuit::FieldNames;

// A list the pass owns: later Python code cannot change its length under us.
inline nb::object gate_list(nb::handle circuit) { return rt::snapshot(rt::getattr(circuit, Names::get().gates)); }

struct GateInfo {
    int kind = -1;             // circuit::GateKind, -1 for a type the model does not know
    nb::object type;           // the gate_type object itself
    std::vector<int> targets;  // qubit ids, in order
    std::vector<int> controls; // qubit ids, in order; empty for None and []
    bool touches(int q) const {
        return std::find(targets.begin(), targets.end(), q) != targets.end() ||
               std::find(controls.begin(), controls.end(), q) != controls.end();
    }
    bool touches_any(const std::vector<int> &qs) const {
        for (int q : qs)
            if (touches(q)) return true;
        return false;
    }
};

// Gates [lo, hi) of an owned list, read once.
class GateView {
public:
    GateView(nb::handle list, Py_ssize_t lo, Py_ssize_t hi) : lo_(lo) {
        const Names &N = Names::get();
        std::vector<nb::object> qobj;
        std::vector<std::pair<size_t, size_t>> spans; // per gate: targets end, controls end in qobj
        info_.resize((size_t) std::max<Py_ssize_t>(0, hi - lo));
        for (Py_ssize_t i = lo; i < hi; ++i) {
            rt::check_signals_every((size_t) (i - lo));
            nb::handle g = PyList_GET_ITEM(list.ptr(), i);
            GateInfo &gi = info_[(size_t) (i - lo)];
            gi.type = rt::getattr(g, N.gate_type);
            gi.kind = circuit::kind_index(gi.type);
            take(rt::getattr(g, N.targets), qobj);
            size_t t_end = qobj.size();
            nb::object c = rt::getattr(g, N.controls);
            if (!c.is_none() && (PyList_CheckExact(c.ptr()) ? PyList_GET_SIZE(c.ptr()) > 0 : rt::truthy(c)))
                take(c, qobj);
            spans.emplace_back(t_end, qobj.size());
        }
        std::vector<int> ids = assign_ids(qobj);
        size_t k = 0;
        for (size_t g = 0; g < info_.size(); ++g) {
            for (; k < spans[g].first; ++k) info_[g].targets.push_back(ids[k]);
            for (; k < spans[g].second; ++k) info_[g].controls.push_back(ids[k]);
        }
    }
    const GateInfo &operator[](Py_ssize_t i) const { return info_[(size_t) (i - lo_)]; }
    Py_ssize_t lo() const { return lo_; }
    Py_ssize_t hi() const { return lo_ + (Py_ssize_t) info_.size(); }
    int n_ids() const { return n_ids_; }

private:
    static void take(nb::handle seq, std::vector<nb::object> &out) {
        nb::object items = PyList_CheckExact(seq.ptr()) ? nb::borrow(seq) : rt::snapshot(seq);
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.ptr()); ++k)
            out.push_back(nb::borrow(PyList_GET_ITEM(items.ptr(), k)));
    }
    std::vector<int> assign_ids(const std::vector<nb::object> &qobj) {
        std::vector<int> ids(qobj.size());
        bool all_ints = true;
        std::vector<long long> v(qobj.size());
        for (size_t k = 0; k < qobj.size() && all_ints; ++k) {
            int overflow = 0;
            if (!PyLong_CheckExact(qobj[k].ptr())) {
                all_ints = false;
                break;
            }
            v[k] = PyLong_AsLongLongAndOverflow(qobj[k].ptr(), &overflow);
            if (overflow) all_ints = false;
        }
        if (all_ints) {
            std::unordered_map<long long, int> map;
            for (size_t k = 0; k < qobj.size(); ++k) {
                auto [it, fresh] = map.emplace(v[k], n_ids_);
                if (fresh) ++n_ids_;
                ids[k] = it->second;
            }
            return ids;
        }
        nb::dict map;
        for (size_t k = 0; k < qobj.size(); ++k) {
            rt::check_signals_every(k);
            PyObject *found = PyDict_GetItemWithError(map.ptr(), qobj[k].ptr());
            if (found) {
                ids[k] = (int) PyLong_AsLong(found);
            } else {
                if (PyErr_Occurred()) throw nb::python_error();
                nb::object id = nb::int_(n_ids_);
                rt::check(PyDict_SetItem(map.ptr(), qobj[k].ptr(), id.ptr()) == 0);
                ids[k] = n_ids_++;
            }
        }
        return ids;
    }

    Py_ssize_t lo_;
    std::vector<GateInfo> info_;
    int n_ids_ = 0;
};

// Same controls: None and an empty list alike, otherwise the same qubits in order.
inline bool same_controls(const GateInfo &a, const GateInfo &b) { return a.controls == b.controls; }

// The angle is a plain number (int or float, subclasses included).
inline bool is_number(nb::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// The Python error of `list[i]` for a position outside the list.
[[noreturn]] inline void raise_list_index() { rt::raise(PyExc_IndexError, "list index out of range"); }

// `gates[idx]` with the list's own meaning of negative positions.
inline Py_ssize_t list_position(Py_ssize_t n, long long idx) {
    long long i = idx < 0 ? idx + n : idx;
    if (i < 0 || i >= n) raise_list_index();
    return (Py_ssize_t) i;
}

// A rotation's "angle": 0 when absent; parameters of None fail as the lookup
// `parameters.get("angle", 0)` would.
inline nb::object angle_of(nb::handle params) {
    const Names &N = Names::get();
    if (params.is_none()) rt::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
    if (PyDict_Check(params.ptr())) {
        PyObject *v = PyDict_GetItemWithError(params.ptr(), N.angle.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v ? nb::borrow(v) : nb::int_(0);
    }
    nb::object zero = nb::int_(0);
    return rt::call_method(params, N.s_get, {N.angle.ptr(), zero.ptr()});
}

// The circuit a rewriting pass builds: a new UnifiedCircuit of the source's
// width, filled as its add_gate would fill it.
using Rebuild = circuit::CircuitBuilder;
using circuit::new_circuit;

// Whether a bound method of `self` is still the class's own C++ function, so a
// pass may skip the Python call (a subclass or instance override is honoured).
inline bool is_own_method(nb::handle self, const rt::Immortal &name, const rt::Immortal &original) {
    nb::object bound = rt::getattr(self, name);
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == original.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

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
        {GateKind::H, {2, 0}, 1, 0},        {GateKind::CNOT, {1, 2}, 2, 0},     {GateKind::RZ, {2, 0}, 1, -pi / 4},
        {GateKind::CNOT, {0, 2}, 2, 0},     {GateKind::T, {2, 0}, 1, 0},        {GateKind::CNOT, {1, 2}, 2, 0},
        {GateKind::RZ, {2, 0}, 1, -pi / 4}, {GateKind::CNOT, {0, 2}, 2, 0},     {GateKind::T, {1, 0}, 1, 0},
        {GateKind::T, {2, 0}, 1, 0},        {GateKind::H, {2, 0}, 1, 0},        {GateKind::CNOT, {0, 1}, 2, 0},
        {GateKind::T, {0, 0}, 1, 0},        {GateKind::RZ, {1, 0}, 1, -pi / 4}, {GateKind::CNOT, {0, 1}, 2, 0}};
    return steps;
}

// Appends to a circuit's gate list (its own append when it is not an exact list).
inline void append(nb::handle list, nb::handle item) {
    if (PyList_CheckExact(list.ptr())) rt::check(PyList_Append(list.ptr(), item.ptr()) == 0);
    else list.attr("append")(item);
}

inline bool is_rotation(GateKind k) { return k == GateKind::RX || k == GateKind::RY || k == GateKind::RZ; }

// gate_cls(gate_type, targets=..., controls=..., parameters=..., name=...); the
// model's own Gate class is built without its interpreted constructor.
inline nb::object build_gate(nb::handle gate_cls, nb::handle gate_type, nb::handle targets,
                             nb::handle controls = nb::none(), nb::handle parameters = nb::none(),
                             nb::handle name = nb::none()) {
    if (gate_cls.ptr() == circuit::Model::get().gate.ptr())
        return circuit::new_gate(gate_type, targets, controls, parameters, name);
    static PyObject *kw = rt::kwnames({"targets", "controls", "parameters", "name"});
    PyObject *argv[] = {gate_type.ptr(), targets.ptr(), controls.ptr(), parameters.ptr(), name.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(gate_cls.ptr(), argv, 1, kw));
}

// A gate of a fixed kind with controls and name left None.
inline nb::object make_gate(nb::handle gate_cls, GateKind kind, nb::handle targets, nb::handle parameters) {
    return build_gate(gate_cls, circuit::Model::get().member(kind), targets, nb::none(), parameters);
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

} // namespace lumora::rewrite
