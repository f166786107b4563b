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
using rt::Kind;
using rt::call_method;
using rt::getattr;

namespace {

struct State {
    rt::Immortal cirq, pi;
    rt::Immortal s_on, s_optimization_level, s_circuits_compiled, s_total_before, s_total_after, s_decompose_gate,
        s_optimize_circuit, s_estimate_speedup, s_append, s_all_operations, s_gate, s_qubits, s_rx, s_ry, s_rz;
    rt::Immortal rule_names[7];
};
State S;

enum Rule { RX, RY, RZ, PAULI, H, CNOT, CZ, NONE };
constexpr const char *kRuleNames[7] = {"_decompose_rx", "_decompose_ry",   "_decompose_rz", "_decompose_pauli",
                                       "_decompose_h",  "_decompose_cnot", "_decompose_cz"};

// str(gate) up to its first "(".
std::string gate_name(nb::handle gate) {
    std::string s = rt::str(gate);
    size_t p = s.find('(');
    return p == std::string::npos ? s : s.substr(0, p);
}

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
    nb::object on = getattr(gate, S.s_on);
    nb::object args = rt::steal_or_throw(PySequence_Tuple(qubits.ptr()));
    nb::list l;
    l.append(rt::steal_or_throw(PyObject_Call(on.ptr(), args.ptr(), nullptr)));
    return l;
}

// rot.on(q) for each qubit, appended to `out`.
void each(nb::handle rot, const std::vector<nb::object> &qs, nb::list &out) {
    for (auto &q : qs) out.append(rt::steal_or_throw(PyObject_CallMethodOneArg(rot.ptr(), S.s_on.ptr(), q.ptr())));
}

// cirq.rx / ry / rz of np.pi
nb::object half_turn(const rt::Immortal &factory) { return getattr(cirq(), factory)(S.pi.get()); }

nb::object decompose_pauli(Args &a) {
    std::string n = gate_name(a[1]);
    const rt::Immortal *f = n == "X" ? &S.s_rx : n == "Y" ? &S.s_ry : n == "Z" ? &S.s_rz : nullptr;
    if (!f) return unchanged(a[1], a[2]);
    nb::object rot = half_turn(*f);
    nb::list out;
    each(rot, rt::seq_items(a[2]), out);
    return out;
}

nb::object decompose_h(Args &a) {
    std::vector<nb::object> qs = rt::seq_items(a[1]);
    nb::object rz = half_turn(S.s_rz);
    nb::object ry = getattr(cirq(), S.s_ry)(rt::steal_or_throw(PyNumber_TrueDivide(S.pi.ptr(), nb::int_(2).ptr())));
    nb::list out;
    each(rz, qs, out);
    each(ry, qs, out);
    return out;
}

nb::object decompose_cnot(Args &a) {
    nb::object args = rt::steal_or_throw(PySequence_Tuple(a[1].ptr()));
    nb::list out;
    out.append(rt::steal_or_throw(PyObject_Call(cirq().attr("CNOT").ptr(), args.ptr(), nullptr)));
    return out;
}

nb::object decompose_cz(Args &a) {
    std::vector<nb::object> qs = rt::seq_items(a[1]);
    if (qs.size() > 2) rt::raise_value_error("too many values to unpack (expected 2)");
    if (qs.size() < 2)
        rt::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(qs.size()) + ")");
    nb::object h = cirq().attr("H"), cnot = cirq().attr("CNOT");
    nb::list out;
    out.append(h(qs[1]));
    out.append(cnot(qs[0], qs[1]));
    out.append(h(qs[1]));
    return out;
}

nb::object decompose_gate(Args &a) {
    nb::handle self = a.self(), gate = a[1], qubits = a[2];
    Rule r = rule_of(gate_name(gate));
    if (r == NONE) return unchanged(gate, qubits);
    nb::object out = (r == H || r == CNOT || r == CZ) ? call_method(self, S.rule_names[r], {qubits.ptr()})
                                                      : call_method(self, S.rule_names[r], {gate.ptr(), qubits.ptr()});
    if (!out.is_none() && !PyList_Check(out.ptr()))
        rt::raise_type_error(std::string("Expected list, got ") + Py_TYPE(out.ptr())->tp_name);
    return out;
}

nb::object optimize_circuit(Args &a) {
    nb::object c = nb::borrow(a[1]);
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
        if (!e.matches(PyExc_Exception)) throw;
    }
    return c;
}

nb::object compile(Args &a) {
    nb::handle self = a.self(), circuit = a[1];
    nb::object ops = rt::steal_or_throw(PySequence_List(call_method(circuit, S.s_all_operations).ptr()));
    nb::object before = nb::int_(PyList_GET_SIZE(ops.ptr()));
    nb::object native = cirq().attr("Circuit")();
    size_t count = 0;
    for (nb::object &moment : rt::seq_items(circuit)) {
        for (nb::object &op : rt::seq_items(moment)) {
            rt::check_signals_every(++count, 256);
            nb::object gate = getattr(op, S.s_gate), qubits = getattr(op, S.s_qubits);
            nb::object parts = call_method(self, S.s_decompose_gate, {gate.ptr(), qubits.ptr()});
            call_method(native, S.s_append, {parts.ptr()});
        }
    }
    nb::object level = getattr(self, S.s_optimization_level);
    nb::object two = nb::int_(2);
    int ge = PyObject_RichCompareBool(level.ptr(), two.ptr(), Py_GE);
    rt::check(ge >= 0);
    if (ge) native = call_method(self, S.s_optimize_circuit, {native.ptr()});
    nb::object after_ops = rt::steal_or_throw(PySequence_List(call_method(native, S.s_all_operations).ptr()));
    nb::object after = nb::int_(PyList_GET_SIZE(after_ops.ptr()));
    auto add = [&](const rt::Immortal &name, nb::handle v) {
        rt::setattr(self, name, rt::steal_or_throw(PyNumber_Add(getattr(self, name).ptr(), v.ptr())));
    };
    add(S.s_circuits_compiled, nb::int_(1));
    add(S.s_total_before, before);
    add(S.s_total_after, after);
    return native;
}

nb::object estimate_speedup(nb::handle self) {
    double before = rt::to_double(getattr(self, S.s_total_before));
    double after = rt::to_double(getattr(self, S.s_total_after));
    if (before == 0) return nb::float_(1.0);
    double reduction = 1.0 - after / before;
    double denom = 1.0 - reduction * 0.8;
    if (denom == 0) rt::raise(PyExc_ZeroDivisionError, "float division by zero");
    return nb::float_(1.0 / denom);
}

nb::object stats(nb::handle self) {
    nb::object n = getattr(self, S.s_circuits_compiled);
    nb::dict d;
    nb::object zero = nb::int_(0);
    if (rt::equal(n, zero)) {
        d["circuits_compiled"] = zero;
        d["avg_gates_before"] = zero;
        d["avg_gates_after"] = zero;
        d["gate_reduction"] = zero;
        d["estimated_speedup"] = nb::float_(1.0);
        return d;
    }
    nb::object before = getattr(self, S.s_total_before), after = getattr(self, S.s_total_after);
    nb::object avg_b = rt::steal_or_throw(PyNumber_TrueDivide(before.ptr(), n.ptr()));
    nb::object avg_a = rt::steal_or_throw(PyNumber_TrueDivide(after.ptr(), n.ptr()));
    d["circuits_compiled"] = n;
    d["total_gates_before"] = before;
    d["total_gates_after"] = after;
    d["avg_gates_before"] = avg_b;
    d["avg_gates_after"] = avg_a;
    int pos = PyObject_RichCompareBool(avg_b.ptr(), zero.ptr(), Py_GT);
    rt::check(pos >= 0);
    if (pos)
        d["gate_reduction"] = nb::float_(1.0 - rt::to_double(avg_a) / rt::to_double(avg_b));
    else
        d["gate_reduction"] = zero;
    d["estimated_speedup"] = call_method(self, S.s_estimate_speedup);
    d["optimization_level"] = getattr(self, S.s_optimization_level);
    return d;
}

} // namespace

LUMORA_MODULE(traplower, m) {
    m.attr("__doc__") = "Trapped-ion native-gate compilation of Cirq circuits.";
    nb::object np = rt::import("numpy");
    nb::object cirq_mod = rt::import("cirq");
    m.attr("np") = np;
    m.attr("cirq") = cirq_mod;
    nb::object typing = rt::import("typing");
    for (const char *n : {"List", "Dict", "Any"}) m.attr(n) = typing.attr(n);
    S.cirq.set(cirq_mod);
    S.pi.set(np.attr("pi"));
    const std::pair<rt::Immortal *, const char *> names[] = {
        {&S.s_on, "on"},
        {&S.s_optimization_level, "optimization_level"},
        {&S.s_circuits_compiled, "circuits_compiled"},
        {&S.s_total_before, "total_gates_before"},
        {&S.s_total_after, "total_gates_after"},
        {&S.s_decompose_gate, "_decompose_gate"},
        {&S.s_optimize_circuit, "_optimize_circuit"},
        {&S.s_estimate_speedup, "estimate_speedup"},
        {&S.s_append, "append"},
        {&S.s_all_operations, "all_operations"},
        {&S.s_gate, "gate"},
        {&S.s_qubits, "qubits"},
        {&S.s_rx, "rx"},
        {&S.s_ry, "ry"},
        {&S.s_rz, "rz"}};
    for (auto &[slot, name] : names) rt::intern(*slot, name);
    for (int i = 0; i < 7; ++i) rt::intern(S.rule_names[i], kRuleNames[i]);

    rt::ClassBuilder cb(m, "IonQNativeCompiler", {}, "Compiles Cirq circuits to IonQ-friendly gates.");
    auto keep_gate = [](Args &a) { return unchanged(a[1], a[2]); };
    cb.method("__init__", {Arg("optimization_level", Kind::Int).def(2)},
              [](Args &a) {
                  nb::handle self = a.self();
                  rt::setattr(self, S.s_optimization_level, a[1]);
                  rt::setattr(self, S.s_circuits_compiled, nb::int_(0));
                  rt::setattr(self, S.s_total_before, nb::int_(0));
                  rt::setattr(self, S.s_total_after, nb::int_(0));
                  return nb::none();
              })
        .method("compile", {Arg("circuit")}, compile, "Compile a Cirq circuit to native gates.")
        .method("_decompose_gate", {Arg("gate"), Arg("qubits")}, decompose_gate)
        .method("_decompose_rx", {Arg("gate"), Arg("qubits")}, keep_gate)
        .method("_decompose_ry", {Arg("gate"), Arg("qubits")}, keep_gate)
        .method("_decompose_rz", {Arg("gate"), Arg("qubits")}, keep_gate)
        .method("_decompose_pauli", {Arg("gate"), Arg("qubits")}, decompose_pauli)
        .method("_decompose_h", {Arg("qubits")}, decompose_h)
        .method("_decompose_cnot", {Arg("qubits")}, decompose_cnot)
        .method("_decompose_cz", {Arg("qubits")}, decompose_cz)
        .method("_optimize_circuit", {Arg("circuit")}, optimize_circuit)
        .method("estimate_speedup", {}, [](Args &a) { return estimate_speedup(a.self()); },
                "Estimated speed-up from the gate reduction.")
        .method("stats", {}, [](Args &a) { return stats(a.self()); }, "Compilation statistics.");
    cb.build();
}
