// Gate sequences shared by the template modules (grover, liftwave, anglefind,
// qft): an exact multi-controlled phase / X / Z without ancillas, and one
// path for appending gates through add_gate.
#pragma once
#include <algorithm>
#include <lumora/circuit/gates.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace lumora::templates {
namespace nb = nanobind;
using circuit::GateKind;

// One gate over positions in a caller's qubit list.
struct Op {
    GateKind kind;
    std::vector<int> q;
    double angle = 0.0;
    bool has_angle = false;
};

// Builds exact multi-controlled gates from CNOT, CCX, H and RZ. Every block
// is exact up to one global phase of the whole block (it is never controlled
// itself), and its gate count grows as the square of the number of qubits.
class McBuilder {
public:
    std::vector<Op> ops;

    void h(int t) { ops.push_back(Op{GateKind::H, {t}}); }
    void cnot(int c, int t) { ops.push_back(Op{GateKind::CNOT, {c, t}}); }
    void ccx(int a, int b, int t) { ops.push_back(Op{GateKind::CCX, {a, b, t}}); }
    void rz(int t, double a) { ops.push_back(Op{GateKind::RZ, {t}, a, true}); }

    // diag(1, 1, 1, e^{i phi}) on (a, b), times e^{-i phi/4}.
    void cphase(int a, int b, double phi) {
        rz(a, phi * 0.5);
        rz(b, phi * 0.5);
        cnot(a, b);
        rz(b, -phi * 0.5);
        cnot(a, b);
    }

    // e^{i phi} on the state where every qubit of qs is 1.
    void mcphase(const std::vector<int> &qs, double phi) {
        const size_t m = qs.size();
        if (m == 0) return;
        if (m == 1) return rz(qs[0], phi);
        if (m == 2) return cphase(qs[0], qs[1], phi);
        // Split the phase between the last qubit t and the last-but-one c: the
        // rest R toggles c twice, so c's own phases cancel unless R is all ones;
        // the remaining half-phase goes on R and t, unrolled from the smallest set.
        const int t = qs[m - 1];
        cphase(qs[0], t, std::ldexp(phi, -(int) std::min<size_t>(m - 2, 4000)));
        for (size_t s = 3; s <= m; ++s) {
            rt::check_signals_every(s, 16);
            const double ph = std::ldexp(phi, -(int) std::min<size_t>(m - s, 4000));
            const int c = qs[s - 2];
            std::vector<int> rest(qs.begin(), qs.begin() + (long) (s - 2));
            mcx(rest, c, {t});
            cphase(c, t, -ph / 2);
            mcx(rest, c, {t});
            cphase(c, t, ph / 2);
        }
    }

    // X on t when all controls are 1; `spare` qubits are borrowed in any state
    // and given back unchanged.
    void mcx(const std::vector<int> &ctl, int t, const std::vector<int> &spare) {
        const size_t k = ctl.size();
        if (k == 0) {
            ops.push_back(Op{GateKind::X, {t}});
            return;
        }
        if (k == 1) return cnot(ctl[0], t);
        if (k == 2) return ccx(ctl[0], ctl[1], t);
        if (spare.size() >= k - 2) return vchain(ctl, spare, t);
        if (!spare.empty()) {
            // Two halves, each borrowing the other's qubits: a ^= AND(g1); t ^= AND(g2)·a, twice.
            const int a = spare[0];
            const size_t m1 = (k + 1) / 2;
            std::vector<int> g1(ctl.begin(), ctl.begin() + (long) m1), g2(ctl.begin() + (long) m1, ctl.end());
            std::vector<int> s1 = g2, c2 = g2;
            s1.push_back(t);
            c2.push_back(a);
            for (int rep = 0; rep < 2; ++rep) {
                mcx(g1, a, s1);
                mcx(c2, t, g1);
            }
            return;
        }
        h(t);
        std::vector<int> all = ctl;
        all.push_back(t);
        mcphase(all, std::numbers::pi);
        h(t);
    }

private:
    // Toffoli ladder over borrowed qubits; the second half restores them.
    void vchain(const std::vector<int> &c, const std::vector<int> &a, int t) {
        const int k = (int) c.size();
        auto ladder = [&] {
            for (int i = k - 3; i >= 1; --i) ccx(c[i + 1], a[i - 1], a[i]);
            ccx(c[0], c[1], a[0]);
            for (int i = 1; i <= k - 3; ++i) ccx(c[i + 1], a[i - 1], a[i]);
        };
        ccx(c[k - 1], a[k - 3], t);
        ladder();
        ccx(c[k - 1], a[k - 3], t);
        ladder();
    }
};

// The circuit model's entry points, interned once per module.
struct Api {
    rt::Immortal add_gate, k_angle, gates, gate_type, targets, controls, parameters, name, n_qubits, circuit_cls,
        gate_type_cls;
    PyObject *kw_t = nullptr, *kw_tp = nullptr, *kw_tpcn = nullptr, *kw_n = nullptr;

    void load(nb::handle module) {
        nb::object core = rt::import("lumora.core");
        circuit_cls.set(core.attr("UnifiedCircuit"));
        gate_type_cls.set(core.attr("GateType"));
        module.attr("UnifiedCircuit") = circuit_cls.get();
        module.attr("GateType") = gate_type_cls.get();
        rt::intern(add_gate, "add_gate");
        rt::intern(k_angle, "angle");
        rt::intern(gates, "gates");
        rt::intern(gate_type, "gate_type");
        rt::intern(targets, "targets");
        rt::intern(controls, "controls");
        rt::intern(parameters, "parameters");
        rt::intern(name, "name");
        rt::intern(n_qubits, "n_qubits");
        kw_t = rt::kwnames({"targets"});
        kw_tp = rt::kwnames({"targets", "parameters"});
        kw_tpcn = rt::kwnames({"targets", "parameters", "controls", "name"});
        kw_n = rt::kwnames({"n_qubits"});
    }
    nb::object member(GateKind k) const { return nb::borrow(circuit::Model::get().member(k)); }

    nb::object new_circuit(nb::handle n) const {
        PyObject *argv[] = {n.ptr()};
        return rt::steal_or_throw(PyObject_Vectorcall(circuit_cls.ptr(), argv, 0, kw_n));
    }
    // circuit.add_gate(gate_type, targets=targets[, parameters=params])
    void add(nb::handle circuit, nb::handle type, nb::handle targets, nb::handle params = nb::handle()) const {
        if (!params.is_valid()) {
            PyObject *argv[] = {circuit.ptr(), type.ptr(), targets.ptr()};
            rt::steal_or_throw(PyObject_VectorcallMethod(add_gate.ptr(), argv, 2, kw_t));
            return;
        }
        PyObject *argv[] = {circuit.ptr(), type.ptr(), targets.ptr(), params.ptr()};
        rt::steal_or_throw(PyObject_VectorcallMethod(add_gate.ptr(), argv, 2, kw_tp));
    }
    // add_gate with every field of a copied gate.
    void add_full(nb::handle circuit, nb::handle type, nb::handle targets, nb::handle params, nb::handle ctl,
                  nb::handle gname) const {
        PyObject *argv[] = {circuit.ptr(), type.ptr(), targets.ptr(), params.ptr(), ctl.ptr(), gname.ptr()};
        rt::steal_or_throw(PyObject_VectorcallMethod(add_gate.ptr(), argv, 2, kw_tpcn));
    }
    void add_kind(nb::handle circuit, GateKind k, std::initializer_list<nb::handle> qs) const {
        nb::object t = nb::steal(rt::check(PyList_New((Py_ssize_t) qs.size())));
        Py_ssize_t i = 0;
        for (nb::handle q : qs) PyList_SET_ITEM(t.ptr(), i++, Py_NewRef(q.ptr()));
        add(circuit, member(k), t);
    }
    nb::object angle_dict(double a) const {
        nb::object d = nb::steal(rt::check(PyDict_New()));
        nb::object v = nb::float_(a);
        rt::check(PyDict_SetItem(d.ptr(), k_angle.ptr(), v.ptr()) == 0);
        return d;
    }
    // Appends builder ops over the caller's qubit objects.
    void emit(nb::handle circuit, const std::vector<Op> &ops, const std::vector<nb::object> &qubits) const {
        size_t i = 0;
        for (const Op &op : ops) {
            rt::check_signals_every(i++, 1024);
            nb::object t = nb::steal(rt::check(PyList_New((Py_ssize_t) op.q.size())));
            for (size_t j = 0; j < op.q.size(); ++j)
                PyList_SET_ITEM(t.ptr(), (Py_ssize_t) j, Py_NewRef(qubits[(size_t) op.q[j]].ptr()));
            if (op.has_angle) add(circuit, member(op.kind), t, angle_dict(op.angle));
            else add(circuit, member(op.kind), t);
        }
    }
    // The qubit count of a circuit as an object (read through the attribute).
    nb::object width(nb::handle circuit) const { return rt::getattr(circuit, n_qubits); }
};

// [0, 1, ..., n - 1] as int objects; n read from a circuit's n_qubits.
inline std::vector<nb::object> range_objects(long long n) {
    std::vector<nb::object> v;
    if (n > 0) {
        rt::check_memory("A list of " + std::to_string(n) + " qubits", (double) n * 48.0);
        v.reserve((size_t) n);
    }
    for (long long i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i);
        v.push_back(nb::int_(i));
    }
    return v;
}

inline long long as_count(nb::handle n) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) rt::raise(PyExc_OverflowError, "n_qubits " + rt::str(n) + " is too large");
    return overflow < 0 ? -1 : v;
}

// A new list holding the objects of `qs`.
inline nb::object list_of(const std::vector<nb::object> &qs) {
    nb::object l = nb::steal(rt::check(PyList_New((Py_ssize_t) qs.size())));
    for (size_t i = 0; i < qs.size(); ++i) PyList_SET_ITEM(l.ptr(), (Py_ssize_t) i, Py_NewRef(qs[i].ptr()));
    return l;
}

// Amplification rounds for `marked` states among 2**n: int(pi/4 * sqrt(2**n / marked)),
// and 1 whenever that is not above 1.
inline nb::object amplification_rounds(nb::handle n_obj, double marked) {
    const long long n = as_count(n_obj);
    const double v =
        std::numbers::pi / 4 * std::sqrt(std::ldexp(1.0, (int) std::clamp<long long>(n, -4096, 4096)) / marked);
    if (!std::isfinite(v) || v >= 9.2e18) rt::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    const long long r = (long long) v;
    return nb::int_(r > 1 ? r : 1);
}

// The exact block on m qubits holds about 40·m² gates: refuse before building
// one that cannot fit in memory.
inline void check_block_size(size_t m) {
    const double ops = 40.0 * (double) m * (double) m;
    rt::check_memory("A multi-controlled gate on " + std::to_string(m) + " qubits", ops * (sizeof(Op) + 16));
}

// A circuit gate is a Python Gate object with its lists and dict (about 300
// bytes): refuse a template of `gates` gates that cannot fit before adding any.
inline void check_gate_count(const std::string &what, double gates) { rt::check_memory(what, gates * 320.0); }

// Gates of a Fourier transform on n qubits whose phases reach `reach` qubits
// apart: H on each, five per controlled phase, the final swaps.
inline double fourier_gates(double n, double reach) {
    if (n <= 0) return 0.0;
    reach = std::clamp(reach, 0.0, n - 1);
    return n + 5.0 * (reach * n - reach * (reach + 1) / 2) + n / 2;
}

// X on `target` when every qubit of `controls` (a list) is 1: CNOT and CCX for
// one and two controls, the exact ancilla-free block beyond.
inline void apply_mcx(const Api &api, nb::handle circuit, nb::handle controls, nb::handle target) {
    std::vector<nb::object> qs = rt::seq_items(controls);
    const size_t k = qs.size();
    qs.push_back(nb::borrow(target));
    if (k == 0) return api.add_kind(circuit, GateKind::X, {target});
    if (k == 1) return api.add_kind(circuit, GateKind::CNOT, {qs[0], target});
    if (k == 2) return api.add_kind(circuit, GateKind::CCX, {qs[0], qs[1], target});
    check_block_size(k + 1);
    McBuilder b;
    std::vector<int> ctl(k);
    for (size_t i = 0; i < k; ++i) ctl[i] = (int) i;
    b.mcx(ctl, (int) k, {});
    api.emit(circuit, b.ops, qs);
}

// Z on the last of `qubits` controlled by the others (a symmetric phase flip of
// the all-ones state).
inline void apply_mcz(const Api &api, nb::handle circuit, nb::handle qubits) {
    const Py_ssize_t k = rt::length(qubits);
    if (k == 0) return;
    if (k == 1) return api.add(circuit, api.member(GateKind::Z), qubits);
    if (k == 2) return api.add(circuit, api.member(GateKind::CZ), qubits);
    std::vector<nb::object> qs = rt::seq_items(qubits);
    if (qs.size() < 3) return apply_mcz(api, circuit, nb::list());
    nb::object t = qs.back();
    nb::object ctl = nb::steal(rt::check(PyList_New((Py_ssize_t) qs.size() - 1)));
    for (size_t i = 0; i + 1 < qs.size(); ++i) PyList_SET_ITEM(ctl.ptr(), (Py_ssize_t) i, Py_NewRef(qs[i].ptr()));
    api.add_kind(circuit, GateKind::H, {t});
    apply_mcx(api, circuit, ctl, t);
    api.add_kind(circuit, GateKind::H, {t});
}

// e^{i phi} on the state where every qubit of `qs` is 1 (up to a global phase).
inline void apply_mcphase(const Api &api, nb::handle circuit, const std::vector<nb::object> &qs, double phi) {
    check_block_size(qs.size());
    McBuilder b;
    std::vector<int> idx(qs.size());
    for (size_t i = 0; i < qs.size(); ++i) idx[i] = (int) i;
    b.mcphase(idx, phi);
    api.emit(circuit, b.ops, qs);
}

LUMORA_ARGS(McArgs, circuit, qubits);
LUMORA_ARGS(McxArgs, circuit, controls, target);

// The modules' _apply_multi_controlled_z / _x, over the module's `api`.
inline void def_multi_controlled(nb::module_ &m, const Api &api) {
    using rt::Arg;
    using rt::Kind;
    const Api *p = &api;
    rt::def(m, "_apply_multi_controlled_z", rt::sig<McArgs>({Arg("circuit"), Arg("qubits", Kind::List)}),
            [p](rt::Args &a) {
                apply_mcz(*p, a[McArgs::circuit], a[McArgs::qubits]);
                return nb::none();
            });
    rt::def(m, "_apply_multi_controlled_x",
            rt::sig<McxArgs>({Arg("circuit"), Arg("controls", Kind::List), Arg("target", Kind::Int)}),
            [p](rt::Args &a) {
                apply_mcx(*p, a[McxArgs::circuit], a[McxArgs::controls], a[McxArgs::target]);
                return nb::none();
            });
}

} // namespace lumora::templates
