// IonQ native-gate compiler (lumora.ml.pulsewright): rewrites circuits in the
// IonQ JSON form into GPI, GPI2 and MS gates with exact rules, runs peephole
// passes that only apply exact pair identities, and keeps running statistics.
// Every private step is looked up on the compiler object, so subclasses can
// replace any of them.
#include <lumora/ionq/gate_dict.hpp>
#include <lumora/ionq/native_gates.hpp>
#include <lumora/runtime/runtime.hpp>

#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace ionq = lumora::ionq;
using ionq::Keys;
using rt::Arg;
using rt::Args;
using rt::call_method;
using rt::getattr;
using rt::Kind;
using rt::setattr;
using rt::truthy;

namespace {

constexpr const char *kModule = "lumora.ml.pulsewright";
constexpr double kPi = ionq::kPi;

rt::Logger logger(kModule);

// The native gates' names, the compiler's attributes and its overridable steps.
LUMORA_NAMES(gpi, gpi2, ms, optimize_depth, optimize_fidelity, gates_compiled, gates_reduced, compilation_time_ms,
             native_gates, _decompose_gate, _decompose_hadamard, _decompose_pauli_x, _decompose_pauli_y,
             _decompose_pauli_z, _decompose_ry, _decompose_rz, _decompose_rx, _decompose_cnot, _decompose_cz,
             _decompose_swap, _optimize_gate_sequence, _try_merge_gates, compile_circuit, compile_circuit_v4_1,
             _eliminate_swap_gates_v4_1, _merge_rotations_advanced_v4_1, _merge_rotation_sequence,
             _reorder_commuting_gates_v4_1, _get_affected_qubits, get);

// Filled during module initialisation, before the classes below exist, and then shared by every
// compiler object.
struct State {
    rt::Immortal decomposition_cls;
    rt::Immortal zero, ms_angle; // the float constants of every MS gate
};
State S;

// The clock is monotonic, so setting the system time cannot distort an interval. Only differences
// between two readings mean anything.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The arguments are passed by position, so their order must stay that of the GateDecomposition
// fields declared at module initialisation. Both numbers are fixed estimates chosen by the calling
// rule, not measurements.
nb::object decomposition(nb::handle gates, double fidelity, double reduction) {
    return S.decomposition_cls.get()(gates, nb::float_(fidelity), nb::float_(reduction));
}

// The C API calls that follow this check, such as PyDict_Copy, need a real dict. Dict subclasses
// are accepted.
void require_dict(nb::handle v, const char *what) {
    if (!PyDict_Check(v.ptr()))
        rt::raise_type_error(std::string(what) + " must be gate dictionaries, got " + Py_TYPE(v.ptr())->tp_name);
}

// Accepts any iterable, because an overridden step may return something other than a list. Items
// appended before an error stay in the list.
void extend(nb::handle list, nb::handle items) {
    nb::object it = rt::steal_or_throw(PyObject_GetIter(items.ptr()));
    while (PyObject *g = PyIter_Next(it.ptr())) {
        // PyIter_Next hands over a new reference and PyList_Append takes its own, so this owner
        // releases ours even when the append throws.
        nb::object owned = nb::steal(g);
        rt::check(PyList_Append(list.ptr(), g) == 0);
    }
    // PyIter_Next returns null both at the end and on failure; only the pending Python error tells
    // them apart.
    if (PyErr_Occurred()) throw nb::python_error();
}

// ------------------------------------------------------------------ native dictionaries

// Writes native gate dictionaries in the compiler's key order.
struct Emitter {
    // Gates are kept in the order in which they act on the qubits, so the order of calls is part
    // of each rule.
    nb::list out;

    void phase_gate(const rt::Immortal &name, nb::handle q, double phi) {
        const Keys &k = Keys::get();
        nb::dict d;
        ionq::set(d, k.gate, name.get());
        // The caller's own label object is stored, so a label keeps its type and is not turned
        // into a number.
        ionq::set(d, k.target, q);
        nb::float_ p(phi);
        ionq::set(d, k.phase, p);
        out.append(d);
    }
    void gpi(nb::handle q, double phi) { phase_gate(N.gpi, q, phi); }
    void gpi2(nb::handle q, double phi) { phase_gate(N.gpi2, q, phi); }
    void ms(nb::handle a, nb::handle b) {
        const Keys &k = Keys::get();
        nb::dict d;
        ionq::set(d, k.gate, N.ms.get());
        // New lists are made for each gate, so editing one gate's phases cannot change another's.
        // The float constants are immutable and can be shared.
        nb::list targets, phases;
        targets.append(a);
        targets.append(b);
        phases.append(S.zero.get());
        phases.append(S.zero.get());
        ionq::set(d, k.targets, targets);
        ionq::set(d, k.phases, phases);
        ionq::set(d, k.angle, S.ms_angle.get());
        out.append(d);
    }
};

// ------------------------------------------------------------------ rules

using OneQubitRule = void (*)(Emitter &, nb::handle, double);

// Every decomposition rule and _decompose_gate take one gate dictionary.
LUMORA_ARGS(GateArgs, self, gate_dict);

// One-qubit rules: the resolved target, then (for rotations) the angle.
template <OneQubitRule rule, bool rotation> rt::Body one_qubit(const char *name, double fidelity, double reduction) {
    return [=](Args &a) {
        nb::handle gate = a[GateArgs::gate_dict];
        nb::object t = ionq::one_qubit_target(gate, name);
        // Rules that are not rotations get 0.0 and ignore it; the gate's rotation entry is not
        // read for them.
        double theta = rotation ? ionq::real(gate, Keys::get().rotation, 0.0, name) : 0.0;
        Emitter e;
        rule(e, t, theta);
        return decomposition(e.out, fidelity, reduction);
    };
}

void rule_h(Emitter &e, nb::handle t, double) { ionq::h(e, t); }
void rule_x(Emitter &e, nb::handle t, double) { ionq::x(e, t); }
void rule_y(Emitter &e, nb::handle t, double) { ionq::y(e, t); }
// GPI(0) is X. The quarter turns about +Y before it and about -Y after it carry the X axis onto Z,
// so the three together act as Z.
void rule_z(Emitter &e, nb::handle t, double) {
    e.gpi2(t, kPi / 2);
    e.gpi(t, 0.0);
    e.gpi2(t, -kPi / 2);
}
void rule_rz(Emitter &e, nb::handle t, double theta) { ionq::rz(e, t, theta); }
// The angle sits only in the middle phase. For theta = 0 the three gates turn about -Y by pi/2 +
// pi + pi/2 = 2 pi, which is the identity; for theta = pi the middle gate is X up to sign and the
// outer turns cancel around it, leaving X.
void rule_rx(Emitter &e, nb::handle t, double theta) {
    e.gpi2(t, -kPi / 2);
    e.gpi(t, -theta / 2 - kPi / 2);
    e.gpi2(t, -kPi / 2);
}
// Same scheme as rule_rx with the outer turns about -X. For theta = 0 the turns add up to 2 pi,
// the identity; for theta = pi the middle phase is -pi/2, which is Y up to sign, and the outer
// turns cancel around it.
void rule_ry(Emitter &e, nb::handle t, double theta) {
    e.gpi2(t, -kPi);
    e.gpi(t, theta / 2 - kPi);
    e.gpi2(t, -kPi);
}

nb::object rule_cnot(Args &a) {
    auto [c, u] = ionq::control_target(a[GateArgs::gate_dict], "cnot");
    Emitter e;
    ionq::cnot(e, nb::handle(c), nb::handle(u));
    return decomposition(e.out, 0.995, 0.2);
}

nb::object rule_cz(Args &a) {
    auto [c, u] = ionq::control_target(a[GateArgs::gate_dict], "cz");
    Emitter e;
    ionq::cz(e, nb::handle(c), nb::handle(u));
    return decomposition(e.out, 0.995, 0.0);
}

// Three CNOTs with the roles alternating exchange the qubits: from p=1, q=0 the first sets q=1,
// the second clears p, and the third changes nothing, giving p=0, q=1.
nb::object rule_swap(Args &a) {
    auto [p, q] = ionq::swap_pair(a[GateArgs::gate_dict]);
    const Keys &k = Keys::get();
    nb::list out;
    const std::pair<nb::handle, nb::handle> cnots[] = {{p, q}, {q, p}, {p, q}};
    for (auto [c, u] : cnots) {
        // This dictionary has only control and target, so an overriding _decompose_cnot cannot
        // count on a gate name or other keys of the SWAP.
        nb::dict d;
        ionq::set(d, k.control, c);
        ionq::set(d, k.target, u);
        // Going through the object makes SWAP follow a subclass's CNOT rule.
        nb::object rec = call_method(a.self(), N._decompose_cnot, {d.ptr()});
        // Only the gates are taken from the record; its estimates are dropped. The 0.985 below is
        // 0.995 cubed, rounded, and does not follow an override's own figure.
        extend(out, getattr(rec, N.native_gates));
    }
    return decomposition(out, 0.985, 0.0);
}

// The gate is placed in the list without copying, so the result shares the caller's dictionary and
// a later edit of one shows in the other.
nb::object pass_through(nb::handle gate, double fidelity) {
    nb::list l;
    l.append(gate);
    return decomposition(l, fidelity, 0.0);
}

struct Dispatch {
    const char *name;
    const rt::Immortal *method; // nullptr: a Z-axis or square-root-of-X form written here
    // Read only for the fixed forms: the phase of the GPI2 for v and vi, and of the second GPI for
    // the others. Entries that name a method leave it 0.
    double phi;
};

// Tries the overridable rules, then the fixed forms, then gates that are already native. Whatever
// is left is kept unchanged with a warning rather than rejected, so compiled circuits can contain
// non-native gates.
nb::object decompose_gate(Args &a) {
    nb::handle self = a.self(), gate = a[GateArgs::gate_dict];
    const std::string kind = ionq::gate_kind(gate);
    // A controlled gate is not its uncontrolled gate: leave it to IonQ's compiler.
    if (!ionq::has_controls(gate)) {
        // The table holds addresses of interned names, not bound methods; each is looked up on the
        // object at call time, so overrides take effect.
        static const Dispatch table[] = {{"h", &N._decompose_hadamard, 0},      {"x", &N._decompose_pauli_x, 0},
                                         {"pauli_x", &N._decompose_pauli_x, 0}, {"y", &N._decompose_pauli_y, 0},
                                         {"pauli_y", &N._decompose_pauli_y, 0}, {"z", &N._decompose_pauli_z, 0},
                                         {"pauli_z", &N._decompose_pauli_z, 0}, {"ry", &N._decompose_ry, 0},
                                         {"rz", &N._decompose_rz, 0},           {"rx", &N._decompose_rx, 0},
                                         {"cnot", &N._decompose_cnot, 0},       {"cz", &N._decompose_cz, 0},
                                         {"swap", &N._decompose_swap, 0}};
        for (const Dispatch &d : table)
            if (kind == d.name) return call_method(self, *d.method, {gate.ptr()});
        // IonQ's names of the fixed Z rotations (RZ angle 2 phi) and of sqrt(X).
        static const Dispatch fixed[] = {{"s", nullptr, kPi / 4},   {"si", nullptr, -kPi / 4}, {"t", nullptr, kPi / 8},
                                         {"ti", nullptr, -kPi / 8}, {"v", nullptr, 0.0},       {"vi", nullptr, kPi}};
        for (const Dispatch &d : fixed) {
            if (kind != d.name) continue;
            nb::object t = ionq::one_qubit_target(gate, d.name);
            Emitter e;
            // v and vi are the only names in this table that start with v. GPI2(0) is a quarter
            // turn about X and GPI2(pi) the opposite one.
            if (kind[0] == 'v') e.gpi2(t, d.phi);
            else {
                // GPI(0) followed by GPI(phi) is RZ(2 phi). For s, phi = pi/4 gives RZ(pi/2); for
                // ti, phi = -pi/8 gives RZ(-pi/4).
                e.gpi(t, 0.0);
                e.gpi(t, d.phi);
            }
            return decomposition(e.out, 0.9995, 0.0);
        }
        // Reached only without controls; a controlled gpi, gpi2 or ms takes the warning path
        // below.
        if (kind == "gpi" || kind == "gpi2" || kind == "ms") return pass_through(gate, 0.9995);
    }
    logger.warning("Unsupported gate type: " + kind + ", passing through");
    // The estimate 1.0 goes with a gate left as it was; nothing has been decomposed here.
    return pass_through(gate, 1.0);
}

// ------------------------------------------------------------------ peephole pass

// gate1 then gate2: None (no change), {} (they cancel) or the fused gate.
nb::object try_merge_gates(nb::handle g1, nb::handle g2) {
    const Keys &k = Keys::get();
    nb::object t1 = rt::dict_get(g1, k.target), t2 = rt::dict_get(g2, k.target);
    // A gate with a target never pairs with one without. Two gates that both lack a target can
    // still pair, and their fused gate then gets the target None.
    if (t1.is_valid() != t2.is_valid()) return nb::none();
    if (t1.is_valid() && !rt::equal(t1, t2)) return nb::none();
    nb::object k1 = rt::dict_get(g1, k.gate), k2 = rt::dict_get(g2, k.gate);
    // Only exact str names take part. A missing name, or one of another type, means no merge
    // rather than an error.
    if (!k1.is_valid() || !k2.is_valid() || !PyUnicode_CheckExact(k1.ptr()) || !PyUnicode_CheckExact(k2.ptr()))
        return nb::none();
    bool gpi2 = PyUnicode_CompareWithASCIIString(k1.ptr(), "gpi2") == 0;
    bool gpi = !gpi2 && PyUnicode_CompareWithASCIIString(k1.ptr(), "gpi") == 0;
    // Both gates must have the same name, so a GPI next to a GPI2 is left alone.
    if (!(gpi || gpi2) || PyUnicode_Compare(k1.ptr(), k2.ptr()) != 0) return nb::none();
    const char *name = gpi2 ? "gpi2" : "gpi";
    double a = ionq::real(g1, k.phase, 0.0, name), b = ionq::real(g2, k.phase, 0.0, name);
    switch (ionq::pair_rule(gpi2, a, b)) {
        // The empty dict is falsy but is not None, which is how the caller tells a pair to be
        // dropped from a pair to be kept.
        case ionq::PairOutcome::Cancel: return nb::dict();
        // Two quarter turns about one axis make the half turn GPI(a). Only a is needed, since the
        // pair's phases name the same axis.
        case ionq::PairOutcome::FuseToGpi: {
            nb::dict d;
            ionq::set(d, k.gate, N.gpi.get());
            ionq::set(d, k.target, t1.is_valid() ? nb::handle(t1) : nb::none());
            // Brings the phase into one positive turn: -pi/2 is stored as 3 pi/2. The axis is the
            // same.
            nb::float_ p(ionq::floor_mod(a, 2 * kPi));
            ionq::set(d, k.phase, p);
            return d;
        }
        default: return nb::none();
    }
}

LUMORA_ARGS(GatesArgs, self, gates);
// One pass from left to right over list neighbours. A fused gate is not compared with what follows
// it, and gates that become neighbours because a pair between them cancelled are not compared
// either. Gates on one qubit with another qubit's gate between them are not paired;
// _merge_rotations_advanced_v4_1 handles those.
nb::object optimize_gate_sequence(Args &a) {
    nb::handle self = a.self(), gates = a[GatesArgs::gates];
    // compile_circuit tests the flag itself before calling, so this serves direct callers. They
    // get back the same list object, not a copy.
    if (!truthy(getattr(self, N.optimize_depth))) return nb::borrow(gates);
    nb::list optimized;
    Py_ssize_t i = 0;
    // The length is read again at each step: an overriding _try_merge_gates may change the list.
    while (i < PyList_GET_SIZE(gates.ptr())) {
        // An owned reference is needed because the call below may run Python code that removes
        // this item from the list.
        nb::object gate = nb::borrow(PyList_GET_ITEM(gates.ptr(), i));
        if (i + 1 < PyList_GET_SIZE(gates.ptr())) {
            nb::object next = nb::borrow(PyList_GET_ITEM(gates.ptr(), i + 1));
            nb::object merged = call_method(self, N._try_merge_gates, {gate.ptr(), next.ptr()});
            if (!merged.is_none()) {
                // None has been ruled out, so a falsy result is the empty dict for a cancelled
                // pair: nothing is appended and both gates are skipped.
                if (truthy(merged)) optimized.append(merged);
                i += 2;
                continue;
            }
        }
        optimized.append(gate);
        i += 1;
    }
    return optimized;
}

// ------------------------------------------------------------------ compile_circuit

// mapping.get(key, dflt) for the circuit dictionaries returned by compile_circuit.
nb::object get_or(nb::handle mapping, const rt::Immortal &key, nb::handle dflt) {
    if (PyDict_Check(mapping.ptr())) {
        nb::object v = rt::dict_get(mapping, key);
        return v.is_valid() ? v : nb::borrow(dflt);
    }
    // Reached when an overriding compile_circuit returns a mapping that is not a dict; its own get
    // method then decides.
    return call_method(mapping, N.get, {key.ptr(), dflt.ptr()});
}

LUMORA_ARGS(CircuitArgs, self, circuit);
// Decomposes gate by gate through _decompose_gate, joins the results in input order, runs the
// peephole pass if enabled and then updates the statistics. The input circuit's own dictionary is
// not modified here.
nb::object compile_circuit(Args &a) {
    nb::handle self = a.self(), circuit = a[CircuitArgs::circuit];
    const Keys &k = Keys::get();
    double start = now_seconds();
    nb::object gates = rt::dict_get(circuit, k.circuit);
    // A circuit without a gate list compiles as an empty one.
    if (!gates.is_valid()) gates = nb::list();
    // Counted before any overridable step runs, so a step that edits the caller's list does not
    // change the reported input size.
    Py_ssize_t n_in = rt::length(gates);
    logger.info("Compiling " + std::to_string(n_in) + " gates to native format...");

    // A snapshot: overridden steps may change the caller's list while we walk it.
    nb::object snapshot = rt::snapshot(gates);
    nb::object native = nb::list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i) {
        nb::object gate = nb::borrow(PyList_GET_ITEM(snapshot.ptr(), i));
        nb::object rec = call_method(self, N._decompose_gate, {gate.ptr()});
        nb::object natives = getattr(rec, N.native_gates);
        extend(native, natives);
        // Lets Ctrl-C stop a long circuit between gates; the counters are then still untouched.
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
    }
    if (truthy(getattr(self, N.optimize_depth))) native = call_method(self, N._optimize_gate_sequence, {native.ptr()});
    Py_ssize_t n_out = rt::length(native);

    double elapsed_ms = (now_seconds() - start) * 1000.0;
    // The reduction is negative when decomposition adds more gates than the pass removes. A single
    // h becomes GPI2 and GPI, so it counts as 1 - 2 = -1.
    nb::object d_in = nb::int_(n_in), d_red = nb::int_(n_in - n_out), d_ms = nb::float_(elapsed_ms);
    // All three counters change together or not at all.
    nb::object compiled = rt::add(getattr(self, N.gates_compiled), d_in);
    nb::object reduced = rt::add(getattr(self, N.gates_reduced), d_red);
    nb::object time_ms = rt::add(getattr(self, N.compilation_time_ms), d_ms);
    // Steps and additions that can raise have finished by now, so a failure in one of them leaves
    // this circuit out of the statistics entirely.
    setattr(self, N.gates_compiled, compiled);
    setattr(self, N.gates_reduced, reduced);
    setattr(self, N.compilation_time_ms, time_ms);

    if (logger.enabled(rt::Logger::INFO)) {
        // An empty circuit would divide by zero. When the output has grown the figure is negative:
        // 1 gate in and 2 out logs -100.0%.
        double pct = n_in > 0 ? (double) (n_in - n_out) / (double) n_in * 100.0 : 0.0;
        logger.info("Compilation complete: " + std::to_string(n_in) + " \u2192 " + std::to_string(n_out) + " gates (" +
                    rt::fixed(pct, 1) + "% reduction) in " + rt::fixed(elapsed_ms, 2) + "ms");
    }
    // Only qubits and circuit are carried over; other keys of the input circuit do not reach the
    // result.
    nb::dict result;
    nb::object qubits = rt::dict_get(circuit, k.qubits);
    // A missing qubit count becomes 0; it is not worked out from the gates.
    ionq::set(result, k.qubits, qubits.is_valid() ? nb::handle(qubits) : nb::handle(nb::int_(0)));
    ionq::set(result, k.circuit, native);
    return result;
}

// Both averages are per input gate over the object's lifetime, including avg_compilation_time_ms:
// 10 gates compiled in 2 ms report 0.2, however many circuits they came from.
nb::object get_stats(Args &a) {
    nb::handle self = a.self();
    nb::object compiled = getattr(self, N.gates_compiled), reduced = getattr(self, N.gates_reduced),
               time_ms = getattr(self, N.compilation_time_ms);
    nb::object zero = nb::int_(0), hundred = nb::int_(100);
    nb::object pct = zero, per_gate = zero;
    // Before any gate has been compiled both averages stay the integer 0, which avoids a division
    // by zero.
    if (rt::compare(compiled, zero, Py_GT)) {
        pct = rt::mul(rt::div(reduced, compiled), hundred);
        per_gate = rt::div(time_ms, compiled);
    }
    nb::dict d;
    d["total_gates_compiled"] = compiled;
    d["total_gates_reduced"] = reduced;
    d["avg_reduction_pct"] = pct;
    d["avg_compilation_time_ms"] = per_gate;
    return d;
}

// ------------------------------------------------------------------ version 4.1 pipeline

LUMORA_ARGS(V41Args, self, circuit, enable_advanced_opts);
// Runs the ordinary compilation first and the three extra passes on its output. Only the inner
// compile_circuit call updates the counters, so gates and time saved or spent by the extra passes
// are not in get_stats.
nb::object compile_circuit_v4_1(Args &a) {
    nb::handle self = a.self(), circuit = a[V41Args::circuit];
    const Keys &k = Keys::get();
    double start = now_seconds();
    nb::object native = call_method(self, N.compile_circuit, {circuit.ptr()});
    // With the extra passes off, the caller gets the very object compile_circuit returned.
    if (!a.to_bool(V41Args::enable_advanced_opts)) return native;
    nb::object gates = rt::item(native, k.circuit);
    // This pass must come first: it copies the gate dictionaries, so the later passes work on
    // dictionaries separate from those of the input circuit, which pass-through gates would
    // otherwise share.
    gates = call_method(self, N._eliminate_swap_gates_v4_1, {gates.ptr()});
    gates = call_method(self, N._merge_rotations_advanced_v4_1, {gates.ptr()});
    gates = call_method(self, N._reorder_commuting_gates_v4_1, {gates.ptr()});
    double elapsed_ms = (now_seconds() - start) * 1000.0;
    if (logger.enabled(rt::Logger::INFO)) {
        nb::object input = rt::dict_get(circuit, k.circuit);
        Py_ssize_t n_in = input.is_valid() ? rt::length(input) : 0;
        logger.info("v4.1 Enhanced compilation: " + std::to_string(n_in) + " \u2192 " +
                    std::to_string(rt::length(gates)) + " gates in " + rt::fixed(elapsed_ms, 2) + "ms");
    }
    nb::dict result;
    // The gate list is required above, but a result without qubits falls back to 0.
    ionq::set(result, k.qubits, get_or(native, k.qubits, nb::int_(0)));
    ionq::set(result, k.circuit, gates);
    return result;
}

// The {"qubits", "circuit"} form has no place for a final qubit permutation, so
// SWAPs are not turned into relabellings: every gate is copied as it is.
nb::object eliminate_swap_gates(Args &a) {
    nb::object snapshot = rt::snapshot(a[GatesArgs::gates]);
    nb::list out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i) {
        nb::handle gate = PyList_GET_ITEM(snapshot.ptr(), i);
        require_dict(gate, "gates");
        (void) ionq::gate_kind(gate); // a name that is not text stops the pass
        // The copy is shallow: nested lists such as targets and phases are still shared with the
        // input gate.
        out.append(nb::steal(rt::check(PyDict_Copy(gate.ptr()))));
    }
    return out;
}

// Labels come in the order target, control, targets, controls, and duplicates are kept. The merge
// pass tolerates duplicates because it removes a qubit's run on the first visit.
nb::object get_affected_qubits(nb::handle gate) {
    const Keys &k = Keys::get();
    nb::list out;
    for (const rt::Immortal *key : {&k.target, &k.control}) {
        nb::object v = rt::dict_get(gate, *key);
        if (v.is_valid()) out.append(v);
    }
    for (const rt::Immortal *key : {&k.targets, &k.controls}) {
        nb::object v = rt::dict_get(gate, *key);
        // A controls entry of None counts as no controls. None under targets gets no such
        // treatment and raises when iterated.
        if (!v.is_valid() || (key == &k.controls && v.is_none())) continue;
        nb::object it = rt::steal_or_throw(PyObject_GetIter(v.ptr()));
        while (PyObject *q = PyIter_Next(it.ptr())) out.append(nb::steal(q));
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return out;
}

// Holds back the rotations of each qubit until another gate touches that qubit, then writes them
// out merged. This is exact because gates on different qubits commute. For GPI on 0, GPI on 1, MS
// on 0 and 2, GPI on 1, the run of qubit 0 is written before the MS, while both gates on qubit 1
// meet in one run at the end.
nb::object merge_rotations_advanced(Args &a) {
    nb::handle self = a.self(), gates = a[GatesArgs::gates];
    // An empty input list is returned as the same object, not a new list.
    if (PyList_GET_SIZE(gates.ptr()) == 0) return nb::borrow(gates);
    const Keys &k = Keys::get();
    nb::object snapshot = rt::snapshot(gates);
    nb::list optimized;
    // Labels serve as dictionary keys, so they must be hashable, and labels that compare equal
    // share one run.
    nb::dict pending; // qubit label -> held rotations, in arrival order
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i) {
        nb::object gate = nb::borrow(PyList_GET_ITEM(snapshot.ptr(), i));
        require_dict(gate, "gates");
        const std::string kind = ionq::gate_kind(gate);
        nb::object target = rt::dict_get(gate, k.target);
        // A rotation without a target cannot be assigned to a run, so it goes the way of other
        // gates and is written at once.
        if ((kind == "gpi" || kind == "gpi2") && target.is_valid()) {
            nb::object run = rt::dict_get(pending, target);
            if (!run.is_valid()) {
                run = nb::list();
                rt::check(PyDict_SetItem(pending.ptr(), target.ptr(), run.ptr()) == 0);
            }
            rt::check(PyList_Append(run.ptr(), gate.ptr()) == 0);
            continue;
        }
        // Only the runs of the qubits this gate touches are flushed. An override that omits a
        // qubit would let that qubit's rotations move past the gate.
        nb::object qubits = call_method(self, N._get_affected_qubits, {gate.ptr()});
        nb::object qs = rt::snapshot(qubits);
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(qs.ptr()); ++j) {
            nb::object q = nb::borrow(PyList_GET_ITEM(qs.ptr(), j));
            nb::object run = rt::dict_get(pending, q);
            if (!run.is_valid()) continue;
            // Removed before merging, so a label listed twice does not write its run twice. The
            // local reference keeps the run alive.
            rt::check(PyDict_DelItem(pending.ptr(), q.ptr()) == 0);
            extend(optimized, call_method(self, N._merge_rotation_sequence, {run.ptr()}));
        }
        // Appended after the flush, since the held rotations came before this gate.
        optimized.append(gate);
    }
    nb::object labels = rt::steal_or_throw(PyDict_Keys(pending.ptr()));
    // Makes the order of the remaining runs depend on the labels, not on which qubit appeared
    // first. Labels left here must be comparable with each other; a mix of int and str raises
    // TypeError.
    rt::check(PyList_Sort(labels.ptr()) == 0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i) {
        nb::object run = rt::dict_get(pending, PyList_GET_ITEM(labels.ptr(), i));
        extend(optimized, call_method(self, N._merge_rotation_sequence, {run.ptr()}));
    }
    return optimized;
}

// One qubit's held rotations: neighbours that form an exact identity cancel,
// equal GPI2s become one GPI, and the result is compared again with the gate
// before it; every other gate stays (a zero phase is no identity: GPI(0) is X).
LUMORA_ARGS(SequenceArgs, self, rotation_gates);
// Works like a stack: each gate is compared with the last one kept. The targets are not compared,
// so the caller must pass gates of a single qubit.
nb::object merge_rotation_sequence(Args &a) {
    nb::handle run = a[SequenceArgs::rotation_gates];
    Py_ssize_t n = PyList_GET_SIZE(run.ptr());
    if (n == 0) return nb::list();
    // A single gate has no partner, so the same list is returned without the checks and copies
    // below.
    if (n == 1) return nb::borrow(run);
    const Keys &k = Keys::get();
    nb::object snapshot = rt::snapshot(run);
    nb::list merged;
    // Gates of kind 0 are kept as they are and also stop merging across them.
    auto kind_of = [&](nb::handle g) -> int { // 1 gpi, 2 gpi2, 0 other
        nb::object v = rt::dict_get(g, k.gate);
        if (!v.is_valid() || !PyUnicode_CheckExact(v.ptr())) return 0;
        if (PyUnicode_CompareWithASCIIString(v.ptr(), "gpi") == 0) return 1;
        if (PyUnicode_CompareWithASCIIString(v.ptr(), "gpi2") == 0) return 2;
        return 0;
    };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i) {
        nb::object gate = nb::borrow(PyList_GET_ITEM(snapshot.ptr(), i));
        require_dict(gate, "rotation_gates");
        if (!rt::dict_get(gate, k.gate).is_valid()) {
            PyErr_SetObject(PyExc_KeyError, k.gate.ptr());
            throw nb::python_error();
        }
        // Fusing rewrites the name and phase in place, so it has to work on a copy to leave the
        // caller's gate unchanged.
        nb::object g = nb::steal(rt::check(PyDict_Copy(gate.ptr())));
        // Fold g into the end of the merged run while an exact identity applies.
        for (;;) {
            Py_ssize_t top = PyList_GET_SIZE(merged.ptr()) - 1;
            int kg = kind_of(g);
            if (top < 0 || kg == 0) break;
            nb::object prev = nb::borrow(PyList_GET_ITEM(merged.ptr(), top));
            if (kind_of(prev) != kg) break;
            const char *name = kg == 2 ? "gpi2" : "gpi";
            double pa = ionq::real(prev, k.phase, 0.0, name), pb = ionq::real(g, k.phase, 0.0, name);
            ionq::PairOutcome o = ionq::pair_rule(kg == 2, pa, pb);
            if (o == ionq::PairOutcome::Keep) break;
            // A null replacement deletes the last item; prev still owns the dictionary for use
            // below.
            rt::check(PyList_SetSlice(merged.ptr(), top, top + 1, nullptr) == 0);
            if (o == ionq::PairOutcome::Cancel) {
                // An invalid object marks the gate as used up, so it is not appended. The next
                // input gate then meets whatever is now last, which lets GPI(0), GPI(1), GPI(1),
                // GPI(0) cancel completely.
                g = nb::object();
                break;
            }
            // Two equal GPI2s are one GPI, which may meet the gate before them.
            g = prev; // our own copy, keys of the first gate of the pair
            ionq::set(g, k.gate, N.gpi.get());
            nb::float_ p(ionq::floor_mod(pa, 2 * kPi));
            ionq::set(g, k.phase, p);
        }
        if (g.is_valid()) merged.append(g);
    }
    return merged;
}

// ------------------------------------------------------------------ benchmark

// Mean and population deviation of run times, kept as running sums (Welford),
// so a large num_runs needs no memory.
struct Timing {
    long long n = 0;
    double mean = 0, m2 = 0;
    // The second factor uses the mean after its update, which the method depends on. Adding 2 and
    // then 4 gives mean 3 and m2 = 2 * (4 - 3) = 2, so the deviation is sqrt(2 / 2) = 1.
    void add(double x) {
        ++n;
        double d = x - mean;
        mean += d / (double) n;
        m2 += d * (x - mean);
    }
    double stddev() const { return n ? std::sqrt(m2 / (double) n) : 0.0; }
};

LUMORA_ARGS(BenchmarkArgs, self, circuit, num_runs);
// Times all compile_circuit runs first, then all compile_circuit_v4_1 runs. Without overrides the
// second kind calls compile_circuit too, so num_runs = 10 adds 20 compilations to the statistics.
nb::object benchmark_compilation(Args &a) {
    nb::handle self = a.self(), circuit = a[BenchmarkArgs::circuit];
    long long runs = a.to_int(BenchmarkArgs::num_runs);
    // At least one run is needed, since the gate counts below are read from the last result of
    // each loop.
    if (runs < 1) rt::raise_value_error("num_runs must be at least 1");
    const Keys &k = Keys::get();
    Timing a34, a41;
    nb::object r34, r41;
    for (long long i = 0; i < runs; ++i) {
        double start = now_seconds();
        r34 = call_method(self, N.compile_circuit, {circuit.ptr()});
        // The clock is read right after the call, so the signal check stays out of the measured
        // time.
        a34.add(now_seconds() - start);
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
    }
    for (long long i = 0; i < runs; ++i) {
        double start = now_seconds();
        r41 = call_method(self, N.compile_circuit_v4_1, {circuit.ptr()});
        a41.add(now_seconds() - start);
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
    }
    Py_ssize_t n34 = rt::length(rt::item(r34, k.circuit));
    Py_ssize_t n41 = rt::length(rt::item(r41, k.circuit));
    auto block = [](const Timing &t, Py_ssize_t count) {
        nb::dict d;
        d["avg_time_ms"] = nb::float_(t.mean * 1000.0);
        d["std_time_ms"] = nb::float_(t.stddev() * 1000.0);
        d["gate_count"] = nb::int_(count);
        return d;
    };
    nb::dict improvement;
    // As numpy divides: x / 0.0 is inf, 0.0 / 0.0 is nan.
    double speedup = a41.mean != 0.0 ? a34.mean / a41.mean : (a34.mean == 0.0 ? std::nan("") : HUGE_VAL);
    // The v3.4 mean divided by the v4.1 mean: 3 ms against 2 ms gives 1.5, and a value below 1
    // means v4.1 took longer.
    improvement["time_speedup"] = nb::float_(speedup);
    // A difference in gates, not a percentage; it is positive when v4.1 gives the shorter circuit.
    improvement["gate_reduction"] = nb::int_(n34 - n41);
    nb::dict out;
    out["v3.4"] = block(a34, n34);
    out["v4.1"] = block(a41, n41);
    out["improvement"] = improvement;
    return out;
}

LUMORA_ARGS(MergeArgs, self, gate1, gate2);
nb::object try_merge(Args &a) { return try_merge_gates(a[MergeArgs::gate1], a[MergeArgs::gate2]); }

// Returns the same list object, so compile_circuit_v4_1 keeps the order left by the merge pass
// unless a subclass overrides this step.
nb::object reorder_commuting_gates(Args &a) { return nb::borrow(a[GatesArgs::gates]); }

LUMORA_ARGS(AffectedArgs, self, gate);
nb::object affected_qubits(Args &a) { return get_affected_qubits(a[AffectedArgs::gate]); }

// ------------------------------------------------------------------ class

LUMORA_ARGS(InitArgs, self, optimize_depth, optimize_fidelity);
// Creates the attributes the other methods read, so a subclass with its own __init__ must call
// this one or set them itself. Calling it again resets the statistics.
nb::object init(Args &a) {
    nb::handle self = a.self();
    setattr(self, N.optimize_depth, nb::bool_(a.to_bool(InitArgs::optimize_depth)));
    setattr(self, N.optimize_fidelity, nb::bool_(a.to_bool(InitArgs::optimize_fidelity)));
    setattr(self, N.gates_compiled, nb::int_(0));
    setattr(self, N.gates_reduced, nb::int_(0));
    setattr(self, N.compilation_time_ms, nb::float_(0.0));
    return nb::none();
}

constexpr const char *kCompilerDoc =
    "Compiler for IonQ native gates\n\n"
    "IonQ native gates:\n"
    "- GPi(phi): rotation by pi about the axis at angle phi in the XY plane\n"
    "- GPi2(phi): rotation by pi/2 about the axis at angle phi in the XY plane\n"
    "- MS(phi0, phi1): Molmer-Sorensen entangling two-qubit gate\n\n"
    "Phases and angles are radians. Every decomposition and every merge is exact up\n"
    "to a global phase.\n\n"
    "Args:\n"
    "    optimize_depth: Minimize gate count (compile_circuit runs the peephole pass)\n"
    "    optimize_fidelity: Prioritize high-fidelity decompositions (stored; no operation\n"
    "        reads it)";

// One row of the table that registers the decomposition methods; they share a signature and differ
// only in these three values.
struct Rule {
    const char *name;
    rt::Body body;
    const char *doc;
};

} // namespace

// The order matters: names and float constants are set up first, and the GateDecomposition class
// is stored before a compiler object can be made, because the rules call it.
LUMORA_MODULE(pulsewright, m) {
    m.attr("__doc__") = "IonQ native-gate compiler for circuits in the IonQ JSON form.";
    N.intern_all();
    S.zero.set(nb::float_(0.0));
    S.ms_angle.set(nb::float_(ionq::kMsAngle));
    (void) Keys::get();
    nb::object typing = rt::import("typing");
    for (const char *n : {"Dict", "List", "Optional"}) m.attr(n) = typing.attr(n);
    // Published as a module attribute for Python users, so importing this module imports numpy;
    // the C++ code here does not call it.
    m.attr("np") = rt::import("numpy");
    m.attr("logger") = logger.logger();
    nb::object enum_mod = rt::import("enum");
    {
        // The enum is for Python callers. The compiler compares and writes gate names as plain
        // strings, not enum members.
        rt::ClassBuilder cb(m, "NativeGateType", {enum_mod.attr("Enum")}, "IonQ native gate types");
        cb.attr("GPI", nb::str("gpi")).attr("GPI2", nb::str("gpi2")).attr("MS", nb::str("ms"));
        cb.build();
    }
    {
        rt::ClassBuilder cb(m, "GateDecomposition", {}, "Result of gate decomposition");
        // The field order fixes the positional arguments that decomposition() passes; reordering
        // the fields would swap the values without an error.
        cb.field("native_gates", "List[Dict]")
            .field("fidelity_estimate", "float")
            .field("gate_count_reduction", "float");
        S.decomposition_cls.set(cb.build_dataclass());
    }
    rt::ClassBuilder cb(m, "IonQNativeGateCompiler", {}, kCompilerDoc);
    cb.method("__init__",
              rt::sig<InitArgs>(
                  {Arg("optimize_depth", Kind::Bool).def(true), Arg("optimize_fidelity", Kind::Bool).def(true)}),
              init)
        .method("compile_circuit", rt::sig<CircuitArgs>({Arg("circuit", Kind::Dict)}), compile_circuit,
                "Compile circuit to IonQ native gates")
        .method("get_stats", {}, get_stats, "Get compiler statistics")
        .method("_decompose_gate", rt::sig<GateArgs>({Arg("gate_dict", Kind::Dict)}), decompose_gate,
                "Decompose single gate to native gates");
    // The numbers are each rule's fidelity and gate-reduction estimates. _decompose_gate finds
    // these methods by name, so a name changed here must also change in its table.
    const Rule rules[] = {
        {"_decompose_hadamard", one_qubit<rule_h, false>("h", 0.999, 0.0), "H = GPi2(pi/2) then GPi(0)"},
        {"_decompose_pauli_x", one_qubit<rule_x, false>("x", 0.9995, 0.0), "X = GPi(0)"},
        {"_decompose_pauli_y", one_qubit<rule_y, false>("y", 0.9995, 0.0), "Y = GPi(pi/2)"},
        {"_decompose_pauli_z", one_qubit<rule_z, false>("z", 0.999, 0.0), "Z = GPi2(pi/2), GPi(0), GPi2(-pi/2)"},
        {"_decompose_ry", one_qubit<rule_ry, true>("ry", 0.9995, 0.66),
         "RY(theta) = GPi2(-pi), GPi(theta/2 - pi), GPi2(-pi)"},
        {"_decompose_rz", one_qubit<rule_rz, true>("rz", 0.9995, 0.66), "RZ(theta) = GPi(0), GPi(theta/2)"},
        {"_decompose_rx", one_qubit<rule_rx, true>("rx", 0.999, 0.0),
         "RX(theta) = GPi2(-pi/2), GPi(-theta/2 - pi/2), GPi2(-pi/2)"},
        {"_decompose_cnot", rule_cnot,
         "CNOT(c, t) = GPi2(c, pi/2), MS(c, t), GPi2(t, pi), GPi2(c, pi), GPi2(c, -pi/2)"},
        {"_decompose_cz", rule_cz, "CZ = H on the target, CNOT, H on the target"},
        {"_decompose_swap", rule_swap, "SWAP = three CNOTs"},
    };
    // Shared by the four passes that take a gate list and read it through GatesArgs.
    const std::vector<Arg> gates = rt::sig<GatesArgs>({Arg("gates", Kind::List)});
    for (const Rule &r : rules) cb.method(r.name, rt::sig<GateArgs>({Arg("gate_dict", Kind::Dict)}), r.body, r.doc);
    cb.method("_optimize_gate_sequence", gates, optimize_gate_sequence, "Optimize native gate sequence")
        .method("_try_merge_gates", rt::sig<MergeArgs>({Arg("gate1", Kind::Dict), Arg("gate2", Kind::Dict)}), try_merge,
                "Try to merge two adjacent gates")
        .method("compile_circuit_v4_1",
                rt::sig<V41Args>({Arg("circuit", Kind::Dict), Arg("enable_advanced_opts", Kind::Bool).def(true)}),
                compile_circuit_v4_1,
                "v4.1 compilation with advanced optimizations\n\n"
                "Runs compile_circuit, then, with enable_advanced_opts, merges each qubit's runs of\n"
                "single-qubit rotations; SWAPs and the gate order are kept. Returns a new circuit dict.")
        .method("_eliminate_swap_gates_v4_1", gates, eliminate_swap_gates,
                "Copy the gates; SWAPs stay, as the circuit form cannot carry a qubit relabelling")
        .method("_merge_rotations_advanced_v4_1", gates, merge_rotations_advanced,
                "Merge runs of single-qubit rotations on each qubit")
        .method("_merge_rotation_sequence", rt::sig<SequenceArgs>({Arg("rotation_gates", Kind::List)}),
                merge_rotation_sequence, "Merge one qubit's run of rotations by exact identities")
        .method("_reorder_commuting_gates_v4_1", gates, reorder_commuting_gates,
                "Reorder commuting gates (no reordering is done)")
        .method("_get_affected_qubits", rt::sig<AffectedArgs>({Arg("gate", Kind::Dict)}), affected_qubits,
                "Get list of qubits affected by gate")
        .method("benchmark_compilation",
                rt::sig<BenchmarkArgs>({Arg("circuit", Kind::Dict), Arg("num_runs", Kind::Int).def(10)}),
                benchmark_compilation,
                "Benchmark v3.4 vs v4.1 compilation\n\n"
                "Times num_runs calls of compile_circuit (\"v3.4\") and of compile_circuit_v4_1 (\"v4.1\").\n"
                "Returns each one's avg_time_ms, std_time_ms (population) and gate_count, and an\n"
                "improvement dict with time_speedup and gate_reduction. The runs add to get_stats.");
    cb.build();
}
