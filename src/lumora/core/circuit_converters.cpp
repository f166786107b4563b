// Conversions of UnifiedCircuit to other forms: the IonQ JSON circuit dict and
// a Cirq circuit (attached to UnifiedCircuit as to_cirq when the module loads).
#include <lumora/circuit/gates.hpp>
#include <lumora/runtime/runtime.hpp>

#include <numbers>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::circuit::GateKind;
using lumora::circuit::kGateKindNames;
using lumora::circuit::Model;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

rt::LazyModule cirq("cirq", "UnifiedCircuit.to_cirq");
// Used only for GPI, GPI2 and MS, so a circuit without those gates converts without touching
// cirq_ionq.
rt::LazyModule cirq_ionq("cirq_ionq", "UnifiedCircuit.to_cirq");
rt::LazyModule trimwright("lumora.core.trimwright");

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// MS without a "theta" entry is the fully entangling gate.
constexpr double kDefaultMsTheta = std::numbers::pi / 4.0;

// One gate of a circuit, read and checked.
struct GateView {
    GateKind kind;
    // Includes the controls that belong to the kind itself, placed first: a CNOT has {control,
    // target} here. The controls member below holds only additional ones.
    std::vector<long long> targets;
    std::vector<long long> controls;
    nb::object params;
};

// Both converters read their gates through this function. Afterwards targets has the exact length
// for the kind, which lets ionq_gate() index t[0] and t[1] directly, and no qubit occurs twice.
// Parameters stay unread until a converter asks for a key.
GateView read_gate(nb::handle gate, long long n_qubits) {
    nb::object gt = gate.attr("gate_type");
    int k = lumora::circuit::kind_index(gt);
    if (k < 0) rt::raise_value_error("Unsupported gate type: " + rt::repr(gt));
    GateView v{(GateKind) k, {}, {}, gate.attr("parameters")};
    lumora::circuit::read_qubits(gate.attr("targets"), n_qubits, v.targets);
    lumora::circuit::read_qubits(gate.attr("controls"), n_qubits, v.controls);
    int want = lumora::circuit::target_count(v.kind);
    if ((int) v.targets.size() != want)
        rt::raise_value_error("GateType." + std::string(kGateKindNames[k]) + " requires exactly " +
                              std::to_string(want) + (want == 1 ? " target qubit" : " target qubits"));
    // Targets and controls are searched together, since a control that is also a target is as
    // invalid as a repeated target: a CNOT on {0, 1} with extra control 1 is refused.
    std::vector<long long> all = v.targets;
    all.insert(all.end(), v.controls.begin(), v.controls.end());
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = i + 1; j < all.size(); ++j)
            if (all[i] == all[j])
                rt::raise_value_error("GateType." + std::string(kGateKindNames[k]) + " acts on qubit " +
                                      std::to_string(all[i]) + " more than once");
    return v;
}

double angle(const GateView &g, const char *key, double dflt = 0.0) {
    return lumora::circuit::param_value(g.params, key, dflt);
}

// ------------------------------------------------------------------ IonQ JSON

// A parameter for the JSON form: a number in radians, or an unbound Parameter
// kept as it is (the form cannot hold a symbol, and the optimiser converts
// circuits before they are bound).
nb::object ionq_value(const GateView &g, const char *key, double dflt = 0.0) {
    // Only a Parameter whose value is None is returned as the object itself. A bound one goes on
    // to angle() and comes out as a float.
    if (PyDict_Check(g.params.ptr())) {
        nb::object v = rt::dict_get(g.params, key);
        if (v.is_valid() && lumora::circuit::is_parameter(v.ptr()) && v.attr("value").is_none()) return v;
    }
    return nb::float_(angle(g, key, dflt));
}

// Copies positions from `from` up to but not including `to`. The default `to` is the largest
// size_t, so the vector's own end decides.
nb::list int_list(const std::vector<long long> &qs, size_t from = 0, size_t to = (size_t) -1) {
    nb::list l;
    for (size_t i = from; i < qs.size() && i < to; ++i) l.append(nb::int_(qs[i]));
    return l;
}

// A gate in the IonQ JSON form (names, keys and radians as the rest of the
// library reads them). Gates with controls beyond the kind's own are written
// the way IonQ's API writes them, with a "controls" list.
nb::dict ionq_gate(const GateView &g) {
    // Indexed by the GateKind value, so the names must stay in the order of that enum, and a new
    // kind needs its name at the matching position.
    static const char *lower[] = {"h",    "x",  "y",    "z",   "s",    "t",  "rx",  "ry",   "rz",
                                  "cnot", "cz", "swap", "gpi", "gpi2", "ms", "ccx", "cswap"};
    nb::dict d;
    const auto &t = g.targets;
    std::vector<long long> controls; // leading targets that are controls, then extra controls
    const char *name = lower[(int) g.kind];
    std::vector<long long> acted(t);
    // Rewrites a kind with built-in controls as its base gate plus a controls list. CCX on {0, 1,
    // 2} becomes "x" with controls {0, 1} and target 2; CSWAP on {0, 1, 2} becomes "swap" with
    // control 0 and targets {1, 2}. CNOT and CZ come here only when they have extra controls: CNOT
    // on {0, 1} with extra control 2 becomes "x" with controls {0, 2} and target 1.
    if (g.kind == GateKind::CCX || g.kind == GateKind::CSWAP ||
        (!g.controls.empty() && (g.kind == GateKind::CNOT || g.kind == GateKind::CZ))) {
        size_t lead = g.kind == GateKind::CCX ? 2 : 1;
        controls.assign(t.begin(), t.begin() + (long) lead);
        acted.assign(t.begin() + (long) lead, t.end());
        name = g.kind == GateKind::CZ ? "z" : g.kind == GateKind::CSWAP ? "swap" : "x";
    }
    // Applies to every kind: an H with an extra control keeps the name "h" and gains a controls
    // list.
    controls.insert(controls.end(), g.controls.begin(), g.controls.end());

    d["gate"] = name;
    // The shape depends on the gate. A plain CNOT or CZ has a single "control" number, the others
    // with controls have a "controls" list; one acted-on qubit is a number under "target", several
    // are a list under "targets".
    if (!controls.empty()) {
        d["controls"] = int_list(controls);
        if (acted.size() == 1) d["target"] = acted[0];
        else d["targets"] = int_list(acted);
    } else if (g.kind == GateKind::CNOT || g.kind == GateKind::CZ) {
        d["control"] = t[0];
        d["target"] = t[1];
    } else if (acted.size() == 1) {
        d["target"] = acted[0];
    } else {
        d["targets"] = int_list(acted);
    }
    // The keys differ from the circuit's own: angle is written as "rotation", phi as "phase", and
    // the theta of MS as "angle". The remaining kinds write no parameter.
    switch (g.kind) {
        case GateKind::RX:
        case GateKind::RY:
        case GateKind::RZ: d["rotation"] = ionq_value(g, "angle"); break;
        case GateKind::GPI:
        case GateKind::GPI2: d["phase"] = ionq_value(g, "phi"); break;
        case GateKind::MS: {
            nb::list phases;
            phases.append(ionq_value(g, "phi0"));
            phases.append(ionq_value(g, "phi1"));
            d["phases"] = phases;
            d["angle"] = ionq_value(g, "theta", kDefaultMsTheta);
            break;
        }
        default: break;
    }
    return d;
}

LUMORA_ARGS(ToIonqArgs, circuit, optimize);
nb::object to_ionq_native(Args &a) {
    nb::object circuit = nb::borrow(a[ToIonqArgs::circuit]);
    // On by default, so a caller who wants the gates exactly as given must pass False. The qubit
    // count below is read afterwards because circuit may be a different object by then.
    if (a.to_bool(ToIonqArgs::optimize)) {
        nb::dict kw;
        kw["strategy"] = "basic";
        circuit = trimwright.attr("CircuitOptimizer")(**kw).attr("optimize")(circuit);
    }
    long long n = lumora::circuit::n_qubits_of(circuit);
    nb::list gates;
    for (nb::handle gate : circuit.attr("gates")) gates.append(ionq_gate(read_gate(gate, n)));
    nb::dict out;
    out["qubits"] = n;
    out["circuit"] = gates;
    return out;
}

// ------------------------------------------------------------------ Cirq

nb::object cirq_gate(const GateView &g) {
    nb::handle c = cirq.get();
    // Gives the bare gate; to_cirq() adds extra controls and qubits. CNOT, CZ, CCX and CSWAP need
    // no reordering, since Cirq also takes their own controls before the qubits acted on.
    switch (g.kind) {
        case GateKind::H: return c.attr("H");
        case GateKind::X: return c.attr("X");
        case GateKind::Y: return c.attr("Y");
        case GateKind::Z: return c.attr("Z");
        case GateKind::S: return c.attr("S");
        case GateKind::T: return c.attr("T");
        case GateKind::RX: return c.attr("rx")(angle(g, "angle"));
        case GateKind::RY: return c.attr("ry")(angle(g, "angle"));
        case GateKind::RZ: return c.attr("rz")(angle(g, "angle"));
        case GateKind::CNOT: return c.attr("CNOT");
        case GateKind::CZ: return c.attr("CZ");
        case GateKind::SWAP: return c.attr("SWAP");
        case GateKind::CCX: return c.attr("CCX");
        case GateKind::CSWAP: return c.attr("CSWAP");
        // cirq_ionq's native gates take phases and theta in turns.
        case GateKind::GPI: {
            // A phase of pi radians becomes 0.5 turns.
            nb::dict kw;
            kw["phi"] = angle(g, "phi") / kTwoPi;
            return cirq_ionq.attr("GPIGate")(**kw);
        }
        case GateKind::GPI2: {
            nb::dict kw;
            kw["phi"] = angle(g, "phi") / kTwoPi;
            return cirq_ionq.attr("GPI2Gate")(**kw);
        }
        case GateKind::MS: {
            // Phases are divided by 2 pi but theta by pi, so a phase of pi/2 and the default theta
            // of pi/4 both come out as 0.25.
            nb::dict kw;
            kw["phi0"] = angle(g, "phi0") / kTwoPi;
            kw["phi1"] = angle(g, "phi1") / kTwoPi;
            // cirq-ionq writes MS theta in half turns: cos(pi * theta) on the diagonal.
            kw["theta"] = angle(g, "theta", kDefaultMsTheta) / std::numbers::pi;
            return cirq_ionq.attr("MSGate")(**kw);
        }
    }
    rt::raise_value_error("Unsupported gate type");
}

nb::object to_cirq(Args &a) {
    nb::handle circuit = a.self();
    long long n = lumora::circuit::n_qubits_of(circuit);
    // cirq needs every qubit present (idle ones get an identity): an object or two per qubit.
    rt::check_memory("a cirq circuit on " + std::to_string(n) + " qubits", double(n) * 400.0);
    nb::handle c = cirq.get();
    // The range yields qubits 0 to n-1 in order, so a position in the vector below equals the
    // circuit's qubit number.
    nb::object line = c.attr("LineQubit").attr("range")(n);
    // Owns the qubit objects for the whole conversion, which lets argv hold plain borrowed
    // pointers.
    std::vector<nb::object> qubits;
    qubits.reserve((size_t) n);
    for (nb::handle q : line) qubits.push_back(nb::borrow(q));
    std::vector<char> used((size_t) n, 0);

    nb::list ops;
    nb::object s_on = nb::str("on");
    for (nb::handle gate : circuit.attr("gates")) {
        GateView g = read_gate(gate, n);
        nb::object cg = cirq_gate(g);
        // Slot 0 is kept for the gate, because a vectorcall method takes its object first. It is
        // filled just before the call, as cg may still be replaced by its controlled form.
        std::vector<PyObject *> argv{nullptr};
        if (!g.controls.empty()) {
            nb::dict kw;
            kw["num_controls"] = g.controls.size();
            cg = cg.attr("controlled")(**kw);
            // A controlled Cirq gate takes the added controls ahead of the original gate's qubits:
            // CNOT on {0, 1} with extra control 2 is applied to 2, 0, 1.
            for (long long q : g.controls) argv.push_back(qubits[(size_t) q].ptr());
        }
        for (long long q : g.targets) argv.push_back(qubits[(size_t) q].ptr());
        for (long long q : g.targets) used[(size_t) q] = 1;
        for (long long q : g.controls) used[(size_t) q] = 1;
        argv[0] = cg.ptr();
        // The count passed includes the gate in slot 0.
        ops.append(rt::steal_or_throw(PyObject_VectorcallMethod(s_on.ptr(), argv.data(), argv.size(), nullptr)));
    }
    // Every qubit must be present in the result, so idle ones get an identity.
    nb::list all;
    nb::object identity = c.attr("I");
    // Has to follow the gate loop, since only then is used complete. The identities lead the final
    // list and the gates keep their order behind them.
    for (long long q = 0; q < n; ++q)
        if (!used[(size_t) q]) all.append(identity.attr("on")(qubits[(size_t) q]));
    for (nb::handle op : ops) all.append(op);
    return c.attr("Circuit")(all);
}

} // namespace

LUMORA_MODULE(circuit_converters, m) {
    m.attr("__doc__") = "Conversions of UnifiedCircuit to the IonQ JSON circuit form and to Cirq (to_cirq).";
    Model::get();
    {
        rt::ClassBuilder cb(m, "IonQNativeConverter", {}, "Converts circuits to IonQ's JSON circuit form");
        cb.staticmethod("to_ionq_native", rt::sig<ToIonqArgs>({Arg("circuit"), Arg("optimize", Kind::Bool).def(true)}),
                        to_ionq_native,
                        "Convert a UnifiedCircuit to an IonQ JSON circuit dict {\"qubits\", \"circuit\"}");
        cb.build();
    }
    rt::FunctionSpec spec;
    spec.name = "to_cirq";
    spec.qualname = "UnifiedCircuit.to_cirq";
    spec.module = "lumora.core.circuit_converters";
    spec.doc = "Convert to a cirq.Circuit on LineQubits 0..n_qubits-1";
    // This function is made outside a ClassBuilder, so self is listed by hand; to_cirq() reads it
    // through a.self().
    spec.args = {Arg("self")};
    // Set on the class, so circuits created before this module was loaded have the method too.
    nb::setattr(Model::get().circuit.get(), "to_cirq", rt::make_function(std::move(spec), to_cirq));
}
