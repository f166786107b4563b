// Quantum phase estimation circuits: a counting register, controlled powers
// of a caller's unitary, and the inverse QFT read-out.
#include <lumora/templates/gates.hpp>

#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace tp = lumora::templates;
using lumora::circuit::GateKind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Appends gates one by one to a circuit object through the api table in S, which the module
// initialiser fills along with the names in N. Both phase-estimation builders reach the unitary
// through controlled_power: an instance of the module's own class is expanded into repeated
// controlled gates, and any other callable is simply called. Powers stay Python integers until
// clamp_power turns them into a loop count. A unitary's target_qubit is an absolute position in
// the whole circuit, since nothing here shifts it past the counting register.
LUMORA_NAMES(gate_type, target_qubit, angle, __name__, __qualname__, __annotations__);

// Module-wide handles, filled once by the module initialiser. The builders read them without
// checking, so each must be set before a function that uses it can be called.
struct State {
    tp::Api api;
    rt::Immortal unitary_cls, inverse_qft;
    // Keyword-name tuples for the two vectorcalls in append_power. Names pair with the trailing
    // argv entries by position, so a tuple and its argv must be reordered together.
    PyObject *kw_targets_parameters_controls = nullptr, *kw_targets_controls = nullptr;
};
State S;

// The gates of U^power on the unitary's target: `power` copies of its one
// gate, each controlled by `control` when one is given.
void append_power(nb::handle u, nb::handle circuit, long long power, nb::handle control) {
    // Read once, before the loop: a missing attribute raises before any gate is added, even for
    // power 0, and every repetition uses the same values.
    nb::object gt = rt::getattr(u, N.gate_type), tq = rt::getattr(u, N.target_qubit), angle = rt::getattr(u, N.angle);
    for (long long i = 0; i < power; ++i) {
        rt::check_signals_every((size_t) i, 256);
        // Each repetition gets its own lists and dict, so no two gates are handed the same mutable
        // object. PyList_SET_ITEM takes over a reference, hence the Py_NewRef on a target that is
        // still needed for the next pass.
        nb::object targets = nb::steal(rt::check(PyList_New(1)));
        PyList_SET_ITEM(targets.ptr(), 0, Py_NewRef(tq.ptr()));
        // Stays an invalid object when angle is None. The calls below test that to leave the
        // parameters argument out altogether instead of passing None or an empty dict.
        nb::object params;
        if (!angle.is_none()) {
            params = nb::dict();
            rt::set_item(params, S.api.k_angle, angle);
        }
        // An invalid handle means no control. This is the path of a direct call to the unitary,
        // while the builders pass their counting qubit.
        if (!control.is_valid()) {
            if (params.is_valid()) S.api.add(circuit, gt, targets, params);
            else S.api.add(circuit, gt, targets);
            continue;
        }
        nb::object controls = nb::steal(rt::check(PyList_New(1)));
        PyList_SET_ITEM(controls.ptr(), 0, Py_NewRef(control.ptr()));
        if (params.is_valid()) {
            // The count 2 in the call covers circuit, which is the receiver, and gt. The three
            // remaining entries are keyword values named by the tuple, in the same order.
            PyObject *argv[] = {circuit.ptr(), gt.ptr(), targets.ptr(), params.ptr(), controls.ptr()};
            rt::steal_or_throw(
                PyObject_VectorcallMethod(S.api.add_gate.ptr(), argv, 2, S.kw_targets_parameters_controls));
        } else {
            PyObject *argv[] = {circuit.ptr(), gt.ptr(), targets.ptr(), controls.ptr()};
            rt::steal_or_throw(PyObject_VectorcallMethod(S.api.add_gate.ptr(), argv, 2, S.kw_targets_controls));
        }
    }
}

// The repetition count of `power`, refused before any gate is added when the
// gates cannot fit in memory (a power past 64 bits never can).
long long clamp_power(nb::handle power) {
    // On overflow the conversion returns -1 with the flag set and no exception, while a real -1
    // leaves both clear. Only -1 together with a pending exception is therefore an error.
    int overflow = 0;
    long long p = PyLong_AsLongLongAndOverflow(power.ptr(), &overflow);
    if (p == -1 && PyErr_Occurred()) throw nb::python_error();
    // The estimate is a double, so an overflowing power can be represented as 2^64 and handed to
    // the size check. Negative powers count as 0 gates: -3 passes the check, is returned as it is,
    // and the loop in append_power then runs zero times.
    const double gates = overflow > 0 ? 0x1p64 : overflow < 0 ? 0.0 : (double) std::max(p, 0LL);
    tp::check_gate_count("U^" + rt::str(power) + " as repeated gates", gates);
    return overflow < 0 ? 0 : p;
}

// The module's own unitaries are appended controlled; any other callable is
// called with (circuit, power) as it is.
void controlled_power(nb::handle circuit, nb::handle control, nb::handle unitary, nb::handle power) {
    // The power is converted before append_power starts, so a refused size leaves the circuit as
    // it was. The other branch passes the Python integer on unconverted, and its size is then up
    // to the callable.
    if (rt::is_instance(unitary, S.unitary_cls)) return append_power(unitary, circuit, clamp_power(power), control);
    rt::vcall(unitary, {circuit.ptr(), power.ptr()});
}

LUMORA_ARGS(AnglefindArgs, n_counting_qubits, n_target_qubits, unitary, state_preparation);
nb::object anglefind(Args &a) {
    using P = AnglefindArgs;
    nb::object width = rt::add(a[P::n_counting_qubits], a[P::n_target_qubits]);
    nb::object c = S.api.new_circuit(width);
    // The native count drives the loops and the estimate, while the Python argument itself is
    // passed on to the inverse transform.
    const long long nc = a.to_int(P::n_counting_qubits);
    // the inverse transform on the counting register is the largest part
    tp::check_gate_count("Phase estimation with " + std::to_string(nc) + " counting qubits",
                         2.0 * (double) std::max(nc, 0LL) + tp::fourier_gates((double) nc, (double) nc));
    // Runs before the counting register is touched and receives the whole circuit, so it must
    // address the target register itself: with 3 counting qubits the first target is qubit 3.
    if (!a.is_none(P::state_preparation)) rt::call1(a[P::state_preparation], c);
    for (long long i = 0; i < nc; ++i) {
        rt::check_signals_every((size_t) i);
        S.api.add_kind(c, GateKind::H, {nb::int_(i)});
    }
    nb::object one = nb::int_(1);
    // Counting qubit idx controls U^(2^(nc-1-idx)). For nc = 3 the powers are 4, 2 and 1, so 7
    // applications in all. The largest comes first, so a power too big to expand is refused before
    // any smaller one has been appended.
    for (long long idx = 0; idx < nc; ++idx) {
        rt::check_signals();
        nb::object shift = nb::int_(nc - 1 - idx);
        // The shift is done on Python integers because the exponent can exceed a machine word:
        // with 70 counting qubits the first power is 2^69, which clamp_power sees as an overflow
        // and not as a wrapped small number.
        nb::object power = rt::steal_or_throw(PyNumber_Lshift(one.ptr(), shift.ptr()));
        controlled_power(c, nb::int_(idx), a[P::unitary], power);
    }
    // Built as a separate circuit on the counting qubits and then copied over. Its qubit numbers
    // need no shift because the counting register starts at qubit 0 in both circuits.
    nb::object inv = rt::call1(S.inverse_qft.get(), a[P::n_counting_qubits]);
    // Copied gates keep every field, controls and name included.
    for (nb::object g : rt::seq_items(rt::getattr(inv, S.api.gates))) {
        nb::object t = rt::getattr(g, S.api.targets), p = rt::getattr(g, S.api.parameters),
                   ct = rt::getattr(g, S.api.controls), nm = rt::getattr(g, S.api.name),
                   gt = rt::getattr(g, S.api.gate_type);
        S.api.add_full(c, gt, t, p, ct, nm);
    }
    return c;
}

LUMORA_ARGS(IterativeArgs, n_target_qubits, unitary, precision_bits, state_preparation);
nb::object iterative_anglefind(Args &a) {
    using P = IterativeArgs;
    // One extra qubit for the single counting qubit. It is qubit 0, so the target register starts
    // at qubit 1 and the unitary and preparation must be written for that layout.
    nb::object width = rt::add(a[P::n_target_qubits], nb::int_(1));
    nb::object c = S.api.new_circuit(width);
    if (!a.is_none(P::state_preparation)) rt::call1(a[P::state_preparation], c);
    nb::object zero = nb::int_(0);
    S.api.add_kind(c, GateKind::H, {zero});
    // Power 1 gives one controlled gate for the module's own unitary. The H gates on both sides
    // turn the phase it leaves on qubit 0 into a difference in measurement probabilities.
    controlled_power(c, zero, a[P::unitary], nb::int_(1));
    S.api.add_kind(c, GateKind::H, {zero});
    return c;
}

LUMORA_ARGS(KickbackArgs, n_qubits, phase_angle, target_qubit);
nb::object phase_kickback(Args &a) {
    using P = KickbackArgs;
    nb::object c = S.api.new_circuit(a[P::n_qubits]);
    const long long n = a.to_int(P::n_qubits), q = a.to_int(P::target_qubit);
    // A deliberately roomy bound. For n = 3 and target 0 the circuit has X, H, two more H and two
    // RZ/CNOT pairs, 8 gates against an estimate of 18.
    tp::check_gate_count("A phase kickback circuit on " + std::to_string(n) + " qubits", 6.0 * (double) n);
    nb::handle tq = a[P::target_qubit];
    // X and then H take the target from |0> to |->, the state a CNOT answers with a sign on its
    // control. The order matters: H first would give |+>, which X leaves unchanged.
    S.api.add_kind(c, GateKind::X, {tq});
    S.api.add_kind(c, GateKind::H, {tq});
    for (long long i = 0; i < n; ++i)
        if (i != q) S.api.add_kind(c, GateKind::H, {nb::int_(i)});
    // Looked up once outside the loop, since the general add call used for gates with parameters
    // takes the gate type as an object.
    nb::object rz = S.api.member(GateKind::RZ), cnot = S.api.member(GateKind::CNOT);
    for (long long i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i);
        // The target is skipped here as in the H loop above; otherwise it would be paired with
        // itself in a CNOT.
        if (i == q) continue;
        nb::object t = nb::steal(rt::check(PyList_New(1)));
        PyList_SET_ITEM(t.ptr(), 0, Py_NewRef(tq.ptr()));
        nb::object d = nb::dict();
        rt::set_item(d, S.api.k_angle, a[P::phase_angle]);
        S.api.add(c, rz, t, d);
        S.api.add_kind(c, GateKind::CNOT, {nb::int_(i), tq});
    }
    return c;
}

LUMORA_ARGS(UnitaryInitArgs, self, gate_type, target_qubit, angle);
LUMORA_ARGS(UnitaryCallArgs, self, circuit, power);
LUMORA_ARGS(CreateUnitaryArgs, gate_type, target_qubit, angle);
LUMORA_ARGS(ControlledPowerArgs, circuit, control, targets, unitary, power);

} // namespace

LUMORA_MODULE(anglefind, m) {
    // Loading the api and interning the names come first, because the function bodies registered
    // below use both without any check.
    S.api.load(m);
    N.intern_all();
    m.attr("__doc__") = "Quantum phase estimation circuits.";
    nb::object qft = rt::import("lumora.templates.qft");
    // Resolved once at import. The builder calls the object kept in S, so rebinding the module's
    // inverse_qft attribute later does not change the circuits.
    S.inverse_qft.set(qft.attr("inverse_qft"));
    m.attr("inverse_qft") = S.inverse_qft.get();
    m.attr("Callable") = rt::import("typing").attr("Callable");
    S.kw_targets_parameters_controls = rt::kwnames({"targets", "parameters", "controls"});
    S.kw_targets_controls = rt::kwnames({"targets", "controls"});

    rt::ClassBuilder cb(m, "AnglefindUnitary", {},
                        "U^power as power repetitions of one gate on target_qubit. Called with (circuit, power) it "
                        "appends the plain gates; the phase-estimation builders append them controlled by their "
                        "counting qubit.");
    cb.method(
          "__init__",
          rt::sig<UnitaryInitArgs>(
              {Arg("gate_type"), Arg("target_qubit", Kind::Int), Arg("angle", Kind::Float).none()}),
          [](Args &a) {
              using P = UnitaryInitArgs;
              // append_power reads these attributes back on each call, so a changed attribute
              // takes effect from the next use of the instance.
              rt::setattr(a.self(), N.gate_type, a[P::gate_type]);
              rt::setattr(a.self(), N.target_qubit, a[P::target_qubit]);
              rt::setattr(a.self(), N.angle, a[P::angle]);
              return nb::none();
          },
          "Unitary of one gate of `gate_type` on target_qubit, with parameter angle (None: no parameter).")
        .method("__call__", rt::sig<UnitaryCallArgs>({Arg("circuit"), Arg("power", Kind::Int)}),
                [](Args &a) {
                    append_power(a.self(), a[UnitaryCallArgs::circuit], clamp_power(a[UnitaryCallArgs::power]),
                                 nb::handle());
                    return nb::none();
                })
        .method("__repr__", {}, [](Args &a) {
            return nb::str(("<anglefind unitary " + rt::repr(rt::getattr(a.self(), N.gate_type)) + " on qubit " +
                            rt::repr(rt::getattr(a.self(), N.target_qubit)) + ", angle " +
                            rt::repr(rt::getattr(a.self(), N.angle)) + ">")
                               .c_str());
        });
    // controlled_power recognises the module's own unitaries by this class object, so it has to be
    // stored before any builder runs.
    S.unitary_cls.set(cb.build());

    rt::def(m, "anglefind",
            rt::sig<AnglefindArgs>({Arg("n_counting_qubits", Kind::Int), Arg("n_target_qubits", Kind::Int),
                                    Arg("unitary"), Arg("state_preparation").none()}),
            anglefind, "Phase estimation: counting qubits 0..c-1, targets c..c+t-1, controlled powers, inverse QFT.");
    rt::def(m, "iterative_anglefind",
            rt::sig<IterativeArgs>({Arg("n_target_qubits", Kind::Int), Arg("unitary"),
                                    Arg("precision_bits", Kind::Int).def(8), Arg("state_preparation").none()}),
            iterative_anglefind,
            "One iteration with counting qubit 0: H, the unitary with power 1, H. precision_bits is checked "
            "but not used: no later iteration is built.");
    rt::def(
        m, "create_anglefind_unitary",
        rt::sig<CreateUnitaryArgs>(
            {Arg("gate_type"), Arg("target_qubit", Kind::Int), Arg("angle", Kind::Float).none()}),
        [](Args &a) {
            using P = CreateUnitaryArgs;
            nb::object u =
                rt::vcall(S.unitary_cls.get(), {a[P::gate_type].ptr(), a[P::target_qubit].ptr(), a[P::angle].ptr()});
            // The instance is dressed with the name, qualified name and annotations of a nested
            // Python function, for code that inspects the callable. It remains an
            // AnglefindUnitary, so the builders still expand it with controls.
            rt::setattr(u, N.__name__, nb::str("unitary"));
            rt::setattr(u, N.__qualname__, nb::str("create_anglefind_unitary.<locals>.unitary"));
            nb::dict ann;
            ann["circuit"] = S.api.circuit_cls.get();
            ann["power"] = nb::borrow((PyObject *) &PyLong_Type);
            ann["return"] = nb::none();
            rt::setattr(u, N.__annotations__, ann);
            return u;
        },
        "A unitary callable realising U^power as power repetitions of one gate.");
    rt::def(m, "phase_kickback_circuit",
            rt::sig<KickbackArgs>(
                {Arg("n_qubits", Kind::Int), Arg("phase_angle", Kind::Float), Arg("target_qubit", Kind::Int).def(0)}),
            phase_kickback, "A phase-kickback demonstration circuit.");
    // Exposes the dispatch step on its own. It appends to the caller's circuit in place and
    // returns None.
    rt::def(m, "_apply_controlled_unitary_power",
            rt::sig<ControlledPowerArgs>({Arg("circuit"), Arg("control", Kind::Int), Arg("targets", Kind::List),
                                          Arg("unitary"), Arg("power", Kind::Int)}),
            [](Args &a) {
                using P = ControlledPowerArgs;
                controlled_power(a[P::circuit], a[P::control], a[P::unitary], a[P::power]);
                return nb::none();
            });
}
