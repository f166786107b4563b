// Quantum phase estimation circuits: a counting register, controlled powers
// of a caller's unitary, and the inverse QFT read-out.
#include <lumora/templates/gates.hpp>

#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace tp = lumora::templates;
using rt::Arg;
using rt::Args;
using rt::Kind;
using lumora::circuit::GateKind;

namespace {

tp::Api A;
rt::Immortal UnitaryCls, InverseQft, S_gate_type, S_target, S_angle;
PyObject *kw_tpc = nullptr, *kw_tc = nullptr;

// The gates of U^power on the unitary's target: `power` copies of its one
// gate, each controlled by `control` when one is given.
void append_power(nb::handle u, nb::handle circuit, long long power, nb::handle control) {
    nb::object gt = rt::getattr(u, S_gate_type), tq = rt::getattr(u, S_target), angle = rt::getattr(u, S_angle);
    for (long long i = 0; i < power; ++i) {
        rt::check_signals_every((size_t) i, 256);
        nb::object targets = nb::steal(rt::check(PyList_New(1)));
        PyList_SET_ITEM(targets.ptr(), 0, Py_NewRef(tq.ptr()));
        nb::object params;
        if (!angle.is_none()) {
            params = nb::steal(rt::check(PyDict_New()));
            rt::check(PyDict_SetItem(params.ptr(), A.k_angle.ptr(), angle.ptr()) == 0);
        }
        if (!control.is_valid()) {
            if (params.is_valid()) A.add(circuit, gt, targets, params);
            else A.add(circuit, gt, targets);
            continue;
        }
        nb::object controls = nb::steal(rt::check(PyList_New(1)));
        PyList_SET_ITEM(controls.ptr(), 0, Py_NewRef(control.ptr()));
        if (params.is_valid()) {
            PyObject *argv[] = {circuit.ptr(), gt.ptr(), targets.ptr(), params.ptr(), controls.ptr()};
            rt::steal_or_throw(PyObject_VectorcallMethod(A.add_gate.ptr(), argv, 2, kw_tpc));
        } else {
            PyObject *argv[] = {circuit.ptr(), gt.ptr(), targets.ptr(), controls.ptr()};
            rt::steal_or_throw(PyObject_VectorcallMethod(A.add_gate.ptr(), argv, 2, kw_tc));
        }
    }
}

// The repetition count of `power`, refused before any gate is added when the
// gates cannot fit in memory (a power past 64 bits never can).
long long clamp_power(nb::handle power) {
    int overflow = 0;
    long long p = PyLong_AsLongLongAndOverflow(power.ptr(), &overflow);
    if (p == -1 && PyErr_Occurred()) throw nb::python_error();
    const double gates = overflow > 0 ? 0x1p64 : overflow < 0 ? 0.0 : (double) std::max(p, 0LL);
    tp::check_gate_count("U^" + rt::str(power) + " as repeated gates", gates);
    return overflow < 0 ? 0 : p;
}

// The module's own unitaries are appended controlled; any other callable is
// called with (circuit, power) as it is.
void controlled_power(nb::handle circuit, nb::handle control, nb::handle unitary, nb::handle power) {
    if (rt::is_instance(unitary, UnitaryCls)) return append_power(unitary, circuit, clamp_power(power), control);
    PyObject *argv[] = {circuit.ptr(), power.ptr()};
    rt::steal_or_throw(PyObject_Vectorcall(unitary.ptr(), argv, 2, nullptr));
}

void call1(nb::handle f, nb::handle x) {
    PyObject *argv[] = {x.ptr()};
    rt::steal_or_throw(PyObject_Vectorcall(f.ptr(), argv, 1, nullptr));
}

nb::object anglefind(Args &a) {
    nb::object width = rt::steal_or_throw(PyNumber_Add(a[0].ptr(), a[1].ptr()));
    nb::object c = A.new_circuit(width);
    const long long nc = a.to_int(0);
    // the inverse transform on the counting register is the largest part
    tp::check_gate_count("Phase estimation with " + std::to_string(nc) + " counting qubits",
                         2.0 * (double) std::max(nc, 0LL) + tp::fourier_gates((double) nc, (double) nc));
    if (!a.is_none(3)) call1(a[3], c);
    for (long long i = 0; i < nc; ++i) {
        rt::check_signals_every((size_t) i);
        A.add_kind(c, GateKind::H, {nb::int_(i)});
    }
    nb::object one = nb::int_(1);
    for (long long idx = 0; idx < nc; ++idx) {
        rt::check_signals();
        nb::object shift = nb::int_(nc - 1 - idx);
        nb::object power = rt::steal_or_throw(PyNumber_Lshift(one.ptr(), shift.ptr()));
        controlled_power(c, nb::int_(idx), a[2], power);
    }
    nb::object inv = InverseQft.get()(a[0]);
    // Copied gates keep every field, controls and name included.
    for (nb::object g : rt::seq_items(rt::getattr(inv, A.gates))) {
        nb::object t = rt::getattr(g, A.targets), p = rt::getattr(g, A.parameters), ct = rt::getattr(g, A.controls),
                   nm = rt::getattr(g, A.name), gt = rt::getattr(g, A.gate_type);
        A.add_full(c, gt, t, p, ct, nm);
    }
    return c;
}

nb::object iterative_anglefind(Args &a) {
    nb::object width = rt::steal_or_throw(PyNumber_Add(a[0].ptr(), nb::int_(1).ptr()));
    nb::object c = A.new_circuit(width);
    if (!a.is_none(3)) call1(a[3], c);
    nb::object zero = nb::int_(0);
    A.add_kind(c, GateKind::H, {zero});
    controlled_power(c, zero, a[1], nb::int_(1));
    A.add_kind(c, GateKind::H, {zero});
    return c;
}

nb::object phase_kickback(Args &a) {
    nb::object c = A.new_circuit(a[0]);
    const long long n = a.to_int(0), q = a.to_int(2);
    tp::check_gate_count("A phase kickback circuit on " + std::to_string(n) + " qubits", 6.0 * (double) n);
    nb::handle tq = a[2];
    A.add_kind(c, GateKind::X, {tq});
    A.add_kind(c, GateKind::H, {tq});
    for (long long i = 0; i < n; ++i)
        if (i != q) A.add_kind(c, GateKind::H, {nb::int_(i)});
    nb::object rz = A.member(GateKind::RZ), cnot = A.member(GateKind::CNOT);
    for (long long i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i);
        if (i == q) continue;
        nb::object t = nb::steal(rt::check(PyList_New(1)));
        PyList_SET_ITEM(t.ptr(), 0, Py_NewRef(tq.ptr()));
        nb::object d = nb::steal(rt::check(PyDict_New()));
        rt::check(PyDict_SetItem(d.ptr(), A.k_angle.ptr(), a[1].ptr()) == 0);
        A.add(c, rz, t, d);
        A.add_kind(c, GateKind::CNOT, {nb::int_(i), tq});
    }
    return c;
}

} // namespace

LUMORA_MODULE(anglefind, m) {
    A.load(m);
    m.attr("__doc__") = "Quantum phase estimation circuits.";
    nb::object qft = rt::import("lumora.templates.qft");
    InverseQft.set(qft.attr("inverse_qft"));
    m.attr("inverse_qft") = InverseQft.get();
    m.attr("Callable") = rt::import("typing").attr("Callable");
    rt::intern(S_gate_type, "gate_type");
    rt::intern(S_target, "target_qubit");
    rt::intern(S_angle, "angle");
    kw_tpc = rt::kwnames({"targets", "parameters", "controls"});
    kw_tc = rt::kwnames({"targets", "controls"});

    rt::ClassBuilder cb(m, "AnglefindUnitary", {},
                        "U^power as power repetitions of one gate on target_qubit. Called with (circuit, power) it "
                        "appends the plain gates; the phase-estimation builders append them controlled by their "
                        "counting qubit.");
    cb.method("__init__", {Arg("gate_type"), Arg("target_qubit", Kind::Int), Arg("angle", Kind::Float).none()},
              [](Args &a) {
                  rt::setattr(a.self(), S_gate_type, a[1]);
                  rt::setattr(a.self(), S_target, a[2]);
                  rt::setattr(a.self(), S_angle, a[3]);
                  return nb::none();
              })
        .method("__call__", {Arg("circuit"), Arg("power", Kind::Int)},
                [](Args &a) {
                    append_power(a.self(), a[1], clamp_power(a[2]), nb::handle());
                    return nb::none();
                })
        .method("__repr__", {}, [](Args &a) {
            return nb::str(("<anglefind unitary " + rt::repr(rt::getattr(a.self(), S_gate_type)) + " on qubit " +
                            rt::repr(rt::getattr(a.self(), S_target)) + ", angle " +
                            rt::repr(rt::getattr(a.self(), S_angle)) + ">")
                               .c_str());
        });
    UnitaryCls.set(cb.build());

    rt::def(m, "anglefind",
            {Arg("n_counting_qubits", Kind::Int), Arg("n_target_qubits", Kind::Int), Arg("unitary"),
             Arg("state_preparation").none()},
            anglefind,
            "Phase estimation: counting qubits 0..c-1, targets c..c+t-1, controlled powers, inverse QFT.");
    rt::def(m, "iterative_anglefind",
            {Arg("n_target_qubits", Kind::Int), Arg("unitary"), Arg("precision_bits", Kind::Int).def(8),
             Arg("state_preparation").none()},
            iterative_anglefind,
            "One iteration with counting qubit 0: H, the unitary with power 1, H. precision_bits is checked "
            "but not used: no later iteration is built.");
    rt::def(m, "create_anglefind_unitary",
            {Arg("gate_type"), Arg("target_qubit", Kind::Int), Arg("angle", Kind::Float).none()},
            [](Args &a) {
                PyObject *argv[] = {a[0].ptr(), a[1].ptr(), a[2].ptr()};
                nb::object u = rt::steal_or_throw(PyObject_Vectorcall(UnitaryCls.ptr(), argv, 3, nullptr));
                u.attr("__name__") = "unitary";
                u.attr("__qualname__") = "create_anglefind_unitary.<locals>.unitary";
                nb::dict ann;
                ann["circuit"] = A.circuit_cls.get();
                ann["power"] = nb::borrow((PyObject *) &PyLong_Type);
                ann["return"] = nb::none();
                u.attr("__annotations__") = ann;
                return u;
            },
            "A unitary callable realising U^power as power repetitions of one gate.");
    rt::def(m, "phase_kickback_circuit",
            {Arg("n_qubits", Kind::Int), Arg("phase_angle", Kind::Float), Arg("target_qubit", Kind::Int).def(0)},
            phase_kickback, "A phase-kickback demonstration circuit.");
    rt::def(m, "_apply_controlled_unitary_power",
            {Arg("circuit"), Arg("control", Kind::Int), Arg("targets", Kind::List), Arg("unitary"),
             Arg("power", Kind::Int)},
            [](Args &a) {
                controlled_power(a[0], a[1], a[3], a[4]);
                return nb::none();
            });
}
