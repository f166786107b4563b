// Trapped-ion rewriting of Cirq circuits: Pauli, Hadamard and CZ gates become
// rotations, H and CNOT (matched by the gate's printed name), optionally
// simplified by Cirq's transformers, with running gate counts.
#include <lumora/runtime/runtime.hpp>

#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::call_method;
using rt::getattr;
using rt::Kind;

namespace {

// intern_all() in the module init prepares these names before any function here can run. A new
// attribute name has to be added to this list before it can be used as a member of N.
LUMORA_NAMES(on, optimization_level, circuits_compiled, total_gates_before, total_gates_after, _decompose_gate,
             _optimize_circuit, estimate_speedup, append, all_operations, gate, qubits, rx, ry, rz, _decompose_rx,
             _decompose_ry, _decompose_rz, _decompose_pauli, _decompose_h, _decompose_cnot, _decompose_cz);

// Module-wide references filled once at import. Factories such as cirq.rx are still looked up on
// the module each time they are needed.
struct State {
    rt::Immortal cirq, pi;
};
State S;

// The first seven values index the table in rule_method, so the two orders must stay the same.
// NONE has no entry there and stays last.
enum Rule { RX, RY, RZ, PAULI, H, CNOT, CZ, NONE };

// The method that rewrites gates of a rule (a subclass may replace it).
const rt::Immortal &rule_method(Rule r) {
    const rt::Immortal *methods[] = {&N._decompose_rx, &N._decompose_ry,   &N._decompose_rz, &N._decompose_pauli,
                                     &N._decompose_h,  &N._decompose_cnot, &N._decompose_cz};
    // There is no bounds check: r must not be NONE, which decompose_gate handles before it calls
    // this.
    return *methods[r];
}

// str(gate) up to its first "(".
std::string gate_name(nb::handle gate) {
    std::string s = rt::str(gate);
    // A rotation prints its angle in brackets, so "Rx(0.5π)" gives "Rx". A name without a bracket
    // is kept whole, so "X**0.5" stays as it is and matches no rule.
    size_t p = s.find('(');
    return p == std::string::npos ? s : s.substr(0, p);
}

// The match is exact and case-sensitive. Two spellings share the CNOT rule; a name not listed,
// such as SWAP, gives NONE and the gate is kept.
Rule rule_of(const std::string &n) {
    if (n == "Rx") return RX;
    if (n == "Ry") return RY;
    if (n == "Rz") return RZ;
    if (n == "X" || n == "Y" || n == "Z") return PAULI;
    if (n == "H") return H;
    if (n == "CNOT" || n == "CX") return CNOT;
    if (n == "CZ") return CZ;
    return NONE;
}

nb::object cirq() { return nb::borrow(S.cirq.get()); }

// [gate.on(*qubits)]
nb::object unchanged(nb::handle gate, nb::handle qubits) {
    // The single operation is wrapped in a list so that the caller can append it just like the
    // result of a real rewrite. The tuple conversion lets qubits be any iterable.
    nb::object on = getattr(gate, N.on);
    nb::object args = rt::steal_or_throw(PySequence_Tuple(qubits.ptr()));
    nb::list l;
    l.append(rt::steal_or_throw(PyObject_Call(on.ptr(), args.ptr(), nullptr)));
    return l;
}

// rot.on(q) for each qubit, appended to `out`.
void each(nb::handle rot, const std::vector<nb::object> &qs, nb::list &out) {
    // Entries already in `out` stay in front, which lets decompose_h build two layers with two
    // calls.
    for (auto &q : qs) out.append(rt::steal_or_throw(PyObject_CallMethodOneArg(rot.ptr(), N.on.ptr(), q.ptr())));
}

// cirq.rx / ry / rz of np.pi
nb::object half_turn(const rt::Immortal &factory) { return getattr(cirq(), factory)(S.pi.get()); }

// The rewrites of one gate: _decompose_gate, _decompose_pauli and the rotations.
LUMORA_ARGS(GateArgs, self, gate, qubits);
// The fixed rewrites that take only the qubits: _decompose_h, _decompose_cnot, _decompose_cz.
LUMORA_ARGS(QubitsArgs, self, qubits);

nb::object decompose_pauli(Args &a) {
    nb::handle gate = a[GateArgs::gate], qubits = a[GateArgs::qubits];
    std::string n = gate_name(gate);
    // Each Pauli equals its rotation by pi up to a global phase; rx(pi), for example, is -i times
    // X. The fallback below serves direct calls with another gate, since decompose_gate sends only
    // X, Y and Z here.
    const rt::Immortal *f = n == "X" ? &N.rx : n == "Y" ? &N.ry : n == "Z" ? &N.rz : nullptr;
    if (!f) return unchanged(gate, qubits);
    nb::object rot = half_turn(*f);
    nb::list out;
    each(rot, rt::seq_items(qubits), out);
    return out;
}

nb::object decompose_h(Args &a) {
    std::vector<nb::object> qs = rt::seq_items(a[QubitsArgs::qubits]);
    nb::object rz = half_turn(N.rz);
    nb::object ry = getattr(cirq(), N.ry)(rt::div(S.pi.get(), nb::int_(2)));
    nb::list out;
    // The order matters: applying rz(pi) first and ry(pi/2) second gives H up to a phase, while
    // the reverse order gives a different gate. For qubits a and b the list is rz(a), rz(b),
    // ry(a), ry(b).
    each(rz, qs, out);
    each(ry, qs, out);
    return out;
}

nb::object decompose_cnot(Args &a) {
    nb::object args = rt::steal_or_throw(PySequence_Tuple(a[QubitsArgs::qubits].ptr()));
    nb::list out;
    // Built from cirq.CNOT and not from the matched gate, because this rule receives only the
    // qubits.
    out.append(rt::steal_or_throw(PyObject_Call(cirq().attr("CNOT").ptr(), args.ptr(), nullptr)));
    return out;
}

nb::object decompose_cz(Args &a) {
    std::vector<nb::object> qs = rt::seq_items(a[QubitsArgs::qubits]);
    // The count is checked by hand so that the errors read like those of Python's own two-name
    // unpacking. After both checks qs[0] and qs[1] exist.
    if (qs.size() > 2) rt::raise_value_error("too many values to unpack (expected 2)");
    if (qs.size() < 2)
        rt::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(qs.size()) + ")");
    nb::object h = cirq().attr("H"), cnot = cirq().attr("CNOT");
    nb::list out;
    // H on the second qubit before and after the CNOT turns its X action into Z, which gives CZ.
    // These parts are not sent through decompose_gate again, so one CZ becomes three operations
    // and its H gates are not split into rotations.
    out.append(h(qs[1]));
    out.append(cnot(qs[0], qs[1]));
    out.append(h(qs[1]));
    return out;
}

nb::object decompose_gate(Args &a) {
    nb::handle self = a.self(), gate = a[GateArgs::gate], qubits = a[GateArgs::qubits];
    Rule r = rule_of(gate_name(gate));
    if (r == NONE) return unchanged(gate, qubits);
    // The H, CNOT and CZ rules take only the qubits, while the rotation and Pauli rules also need
    // the gate for its angle or name. The arguments must fit the signature each method is
    // registered with.
    nb::object out = (r == H || r == CNOT || r == CZ) ? call_method(self, rule_method(r), {qubits.ptr()})
                                                      : call_method(self, rule_method(r), {gate.ptr(), qubits.ptr()});
    // A replaced rule may return anything, so the type is checked here. A list or None goes
    // through; another type, a tuple included, raises TypeError.
    if (!out.is_none() && !PyList_Check(out.ptr()))
        rt::raise_type_error(std::string("Expected list, got ") + Py_TYPE(out.ptr())->tp_name);
    return out;
}

// compile and _optimize_circuit.
LUMORA_ARGS(CircuitArgs, self, circuit);
// Works on a best-effort basis: c is replaced after each pass that succeeds, so when a later pass
// raises, the result of the earlier ones is returned. If the merge itself fails, the input circuit
// is returned.
nb::object optimize_circuit(Args &a) {
    nb::object c = nb::borrow(a[CircuitArgs::circuit]);
    // A missing older name gives an invalid object instead of an error. The newer name is looked
    // up inside the try, so when neither exists the circuit is returned unmerged.
    nb::object merge = rt::optional_attr(cirq(), "merge_single_qubit_gates_to_phased_x_z");
    try {
        // Cirq releases without the older name call the same merge this one.
        if (!merge.is_valid()) merge = cirq().attr("merge_single_qubit_gates_to_phased_x_and_z");
        c = merge(c);
        c = cirq().attr("drop_empty_moments")(c);
        nb::dict kw;
        kw["atol"] = nb::float_(1e-8);
        nb::object drop = cirq().attr("drop_negligible_operations");
        nb::object args = nb::make_tuple(c);
        c = rt::steal_or_throw(PyObject_Call(drop.ptr(), args.ptr(), kw.ptr()));
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they still reach the
        // caller.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return c;
}

// Rewrites operation by operation through self, then updates the running totals last, so a failure
// while rewriting or counting leaves them as they were. For example, one H and one CZ at level 0
// give before = 2 and after = 2 + 3 = 5.
nb::object compile(Args &a) {
    nb::handle self = a.self(), circuit = a[CircuitArgs::circuit];
    nb::object ops = rt::snapshot(call_method(circuit, N.all_operations));
    nb::object before = nb::int_(PyList_GET_SIZE(ops.ptr()));
    nb::object native = cirq().attr("Circuit")();
    size_t count = 0;
    for (nb::object &moment : rt::seq_items(circuit)) {
        for (nb::object &op : rt::seq_items(moment)) {
            rt::check_signals_every(++count, 256);
            nb::object gate = getattr(op, N.gate), qubits = getattr(op, N.qubits);
            nb::object parts = call_method(self, N._decompose_gate, {gate.ptr(), qubits.ptr()});
            // Cirq's own insertion strategy places the parts, so the moments of the input are not
            // carried over; the order of operations on each qubit is.
            call_method(native, N.append, {parts.ptr()});
        }
    }
    // The level is read on each call, so changing the attribute affects the next compile.
    nb::object level = getattr(self, N.optimization_level);
    if (rt::compare(level, nb::int_(2), Py_GE)) native = call_method(self, N._optimize_circuit, {native.ptr()});
    // Counted after the optional simplification, so the total describes the circuit that is
    // returned.
    nb::object after_ops = rt::snapshot(call_method(native, N.all_operations));
    nb::object after = nb::int_(PyList_GET_SIZE(after_ops.ptr()));
    auto add = [&](const rt::Immortal &name, nb::handle v) {
        rt::setattr(self, name, rt::add(getattr(self, name), v));
    };
    add(N.circuits_compiled, nb::int_(1));
    add(N.total_gates_before, before);
    add(N.total_gates_after, after);
    return native;
}

nb::object estimate_speedup(nb::handle self) {
    double before = rt::to_double(getattr(self, N.total_gates_before));
    double after = rt::to_double(getattr(self, N.total_gates_after));
    // With no gates counted there is no ratio to form, so the result is neutral and the division
    // below is avoided.
    if (before == 0) return nb::float_(1.0);
    // With 100 gates before and 50 after, reduction is 0.5, denom is 0.6 and the result about
    // 1.67. If rewriting doubles the gates, reduction is -1, denom is 1.8 and the result about
    // 0.56. Removing every gate gives the upper limit of 5.
    double reduction = 1.0 - after / before;
    double denom = 1.0 - reduction * 0.8;
    // Needs a reduction of 1.25, so a negative "after" total, which compile's counts cannot
    // produce but reassigned attributes can. C++ would return infinity here; Python code would
    // raise.
    if (denom == 0) rt::raise(PyExc_ZeroDivisionError, "float division by zero");
    return nb::float_(1.0 / denom);
}

nb::object stats(nb::handle self) {
    nb::object n = getattr(self, N.circuits_compiled);
    nb::dict d;
    nb::object zero = nb::int_(0);
    // Before the first compile the averages would divide by zero, so a shorter dict without the
    // totals and the level is returned.
    if (rt::equal(n, zero)) {
        d["circuits_compiled"] = zero;
        d["avg_gates_before"] = zero;
        d["avg_gates_after"] = zero;
        d["gate_reduction"] = zero;
        d["estimated_speedup"] = nb::float_(1.0);
        return d;
    }
    nb::object before = getattr(self, N.total_gates_before), after = getattr(self, N.total_gates_after);
    nb::object avg_b = rt::div(before, n);
    nb::object avg_a = rt::div(after, n);
    d["circuits_compiled"] = n;
    d["total_gates_before"] = before;
    d["total_gates_after"] = after;
    d["avg_gates_before"] = avg_b;
    d["avg_gates_after"] = avg_a;
    // The average is zero when only empty circuits were compiled. Otherwise, two circuits with 16
    // gates in total before and 12 after give averages of 8 and 6 and a reduction of 0.25.
    if (rt::compare(avg_b, zero, Py_GT))
        d["gate_reduction"] = nb::float_(1.0 - rt::to_double(avg_a) / rt::to_double(avg_b));
    else d["gate_reduction"] = zero;
    d["estimated_speedup"] = call_method(self, N.estimate_speedup);
    d["optimization_level"] = getattr(self, N.optimization_level);
    return d;
}

LUMORA_ARGS(InitArgs, self, optimization_level);

} // namespace

LUMORA_MODULE(traplower, m) {
    // Must come first, since the methods registered below read N.
    N.intern_all();
    m.attr("__doc__") = "Trapped-ion native-gate compilation of Cirq circuits.";
    nb::object np = rt::import("numpy");
    nb::object cirq_mod = rt::import("cirq");
    m.attr("np") = np;
    m.attr("cirq") = cirq_mod;
    nb::object typing = rt::import("typing");
    for (const char *n : {"List", "Dict", "Any"}) m.attr(n) = typing.attr(n);
    S.cirq.set(cirq_mod);
    S.pi.set(np.attr("pi"));

    rt::ClassBuilder cb(m, "IonQNativeCompiler", {}, "Compiles Cirq circuits to IonQ-friendly gates.");
    // Shared by the three rotation rules, which are still registered under separate names so that
    // each can be replaced alone.
    auto keep_gate = [](Args &a) { return unchanged(a[GateArgs::gate], a[GateArgs::qubits]); };
    cb.method(
          "__init__", rt::sig<InitArgs>({Arg("optimization_level", Kind::Int).def(2)}),
          [](Args &a) {
              nb::handle self = a.self();
              // Stored as given. compile only asks whether it is at least 2, so 0 and 1 act alike,
              // and 3 acts like 2.
              rt::setattr(self, N.optimization_level, a[InitArgs::optimization_level]);
              rt::setattr(self, N.circuits_compiled, nb::int_(0));
              rt::setattr(self, N.total_gates_before, nb::int_(0));
              rt::setattr(self, N.total_gates_after, nb::int_(0));
              return nb::none();
          },
          "Create a compiler; optimization_level 2 or more also simplifies with Cirq's transformers.")
        .method("compile", rt::sig<CircuitArgs>({Arg("circuit")}), compile,
                "Rewrite a Cirq circuit into rotations and CNOTs; returns a new cirq.Circuit.\n\n"
                "X, Y and Z become rx, ry and rz by pi, H becomes rz(pi) then ry(pi/2), CZ becomes\n"
                "H CNOT H (those H gates stay H), CNOT and every other gate stay; equal up to a\n"
                "global phase. The result is not in IonQ's native GPI/GPI2/MS set. At\n"
                "optimization_level 2 or more, single-qubit runs are merged into PhasedXZ gates\n"
                "and negligible operations dropped. The gate counts feed stats().")
        .method("_decompose_gate", rt::sig<GateArgs>({Arg("gate"), Arg("qubits")}), decompose_gate)
        .method("_decompose_rx", rt::sig<GateArgs>({Arg("gate"), Arg("qubits")}), keep_gate)
        .method("_decompose_ry", rt::sig<GateArgs>({Arg("gate"), Arg("qubits")}), keep_gate)
        .method("_decompose_rz", rt::sig<GateArgs>({Arg("gate"), Arg("qubits")}), keep_gate)
        .method("_decompose_pauli", rt::sig<GateArgs>({Arg("gate"), Arg("qubits")}), decompose_pauli)
        .method("_decompose_h", rt::sig<QubitsArgs>({Arg("qubits")}), decompose_h)
        .method("_decompose_cnot", rt::sig<QubitsArgs>({Arg("qubits")}), decompose_cnot)
        .method("_decompose_cz", rt::sig<QubitsArgs>({Arg("qubits")}), decompose_cz)
        .method("_optimize_circuit", rt::sig<CircuitArgs>({Arg("circuit")}), optimize_circuit)
        .method(
            "estimate_speedup", {}, [](Args &a) { return estimate_speedup(a.self()); },
            "Estimated speed-up from the gate reduction.\n\n"
            "A heuristic 1 / (1 - 0.8 * reduction) over every circuit compiled so far, where\n"
            "reduction is 1 - gates after / gates before; 1.0 before any.")
        .method(
            "stats", {}, [](Args &a) { return stats(a.self()); },
            "Compilation statistics.\n\n"
            "Returns:\n    circuits_compiled, avg_gates_before, avg_gates_after, gate_reduction and\n"
            "    estimated_speedup; after a compile also the gate totals and optimization_level");
    cb.build();
}
