// Rule-based rewriting of UnifiedCircuit gates into a native gate set, one
// level deep: a rule's output is never rewritten again, so a result may still
// hold gates outside the native set (the H of the CZ rule, the H and T of the
// Toffoli rule).
#include <lumora/circuit/gates.hpp>
#include <lumora/circuit/rewrite.hpp>
#include <lumora/runtime/runtime.hpp>

#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::circuit::GateKind;
using lumora::circuit::kind_index;
using lumora::rewrite::Step;
using rt::Arg;
using rt::Args;
using rt::Kind;
using rt::call_method;
using rt::getattr;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

constexpr double kPi = 3.141592653589793;

struct State {
    rt::Immortal gate, circuit, gate_type;
    rt::Immortal s_native_gates, s_is_native, s_decompose_gate, s_decompose, s_targets, s_controls, s_gate_type,
        s_gates, s_n_qubits;
    rt::Immortal rule_names[9];
};
State S;
rt::Logger logger("lumora.compiler.splinter");

// Rule order of decompose_gate and the kinds they handle.
constexpr GateKind kRuleKinds[9] = {GateKind::H, GateKind::X, GateKind::Y, GateKind::Z, GateKind::S,
                                    GateKind::T, GateKind::CZ, GateKind::SWAP, GateKind::CCX};
constexpr const char *kRuleNames[9] = {"_decompose_hadamard", "_decompose_x", "_decompose_y",
                                       "_decompose_z",        "_decompose_s", "_decompose_t",
                                       "_decompose_cz",       "_decompose_swap", "_decompose_toffoli"};

bool native(nb::handle self, GateKind k) {
    nb::object set = getattr(self, S.s_native_gates);
    int r = PySequence_Contains(set.ptr(), lumora::circuit::Model::get().member(k).ptr());
    rt::check(r >= 0);
    return r == 1;
}

// The gate's targets, exactly `n` of them, as Python's tuple unpacking would
// take them (same ValueError texts).
std::vector<nb::object> unpack(nb::handle gate, size_t n) {
    std::vector<nb::object> t = rt::seq_items(getattr(gate, S.s_targets));
    if (t.size() > n)
        rt::raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    if (t.size() < n)
        rt::raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(t.size()) + ")");
    return t;
}

nb::object first_target(nb::handle gate) {
    std::vector<nb::object> t = rt::seq_items(getattr(gate, S.s_targets));
    if (t.empty()) rt::raise_value_error(rt::str(getattr(gate, S.s_gate_type)) + " gate has no target qubit");
    return t[0];
}

nb::object keep(nb::handle gate) {
    nb::list l;
    l.append(gate);
    return l;
}

nb::object emit(const std::vector<Step> &steps, const nb::object *qs) {
    nb::list out;
    lumora::rewrite::emit_steps(S.gate.get(), steps, qs, out);
    return out;
}

nb::object one_qubit(nb::handle gate, std::vector<Step> steps) {
    nb::object q = first_target(gate);
    return emit(steps, &q);
}

Step rot(GateKind k, double angle) { return Step{k, {0, 0}, 1, angle}; }
Step two(GateKind k, int a, int b) { return Step{k, {a, b}, 2, 0}; }

nb::object rule_hadamard(Args &a) {
    nb::object q = first_target(a[1]);
    if (native(a.self(), GateKind::RZ) && native(a.self(), GateKind::RY))
        return emit({rot(GateKind::RZ, kPi), rot(GateKind::RY, kPi / 2)}, &q);
    return keep(a[1]);
}
nb::object rule_x(Args &a) {
    nb::object q = first_target(a[1]);
    if (native(a.self(), GateKind::RX)) return emit({rot(GateKind::RX, kPi)}, &q);
    return keep(a[1]);
}
nb::object rule_y(Args &a) {
    nb::object q = first_target(a[1]);
    if (native(a.self(), GateKind::RY)) return emit({rot(GateKind::RY, kPi)}, &q);
    if (native(a.self(), GateKind::RZ) && native(a.self(), GateKind::RX))
        return emit({rot(GateKind::RZ, kPi), rot(GateKind::RX, kPi)}, &q);
    return keep(a[1]);
}
nb::object rule_z_like(Args &a, double angle) {
    nb::object q = first_target(a[1]);
    if (native(a.self(), GateKind::RZ)) return emit({rot(GateKind::RZ, angle)}, &q);
    return keep(a[1]);
}
nb::object rule_cz(Args &a) {
    std::vector<nb::object> q = unpack(a[1], 2);
    if (native(a.self(), GateKind::CNOT) && native(a.self(), GateKind::H))
        return emit({Step{GateKind::H, {1, 0}, 1, 0}, two(GateKind::CNOT, 0, 1), Step{GateKind::H, {1, 0}, 1, 0}},
                    q.data());
    return keep(a[1]);
}
nb::object rule_swap(Args &a) {
    std::vector<nb::object> q = unpack(a[1], 2);
    if (native(a.self(), GateKind::CNOT))
        return emit({two(GateKind::CNOT, 0, 1), two(GateKind::CNOT, 1, 0), two(GateKind::CNOT, 0, 1)}, q.data());
    return keep(a[1]);
}
nb::object rule_toffoli(Args &a) {
    std::vector<nb::object> q = unpack(a[1], 3);
    if (native(a.self(), GateKind::CNOT)) return emit(lumora::rewrite::toffoli_steps(), q.data());
    return keep(a[1]);
}

nb::object decompose_gate(Args &a) {
    nb::handle self = a.self(), gate = a[1];
    nb::object gt = getattr(gate, S.s_gate_type);
    if (rt::truthy(call_method(self, S.s_is_native, {gt.ptr()}))) return keep(gate);
    int k = kind_index(gt);
    int rule = -1;
    for (int i = 0; i < 9; ++i)
        if (k == (int) kRuleKinds[i]) rule = i;
    // The rules read targets only: a controlled gate would come out uncontrolled.
    bool controlled = lumora::rewrite::has_controls(getattr(gate, S.s_controls));
    if (rule >= 0 && !controlled) return call_method(self, S.rule_names[rule], {gate.ptr()});
    if (rule < 0) logger.warning("No decomposition rule for " + rt::str(gt) + ", keeping as-is");
    return keep(gate);
}

nb::object decompose(nb::handle self, nb::handle circuit) {
    nb::object result = lumora::rewrite::new_circuit(getattr(circuit, S.s_n_qubits));
    nb::object src = lumora::rewrite::gate_list(circuit);
    nb::object out = getattr(result, S.s_gates);
    Py_ssize_t n_in = PyList_GET_SIZE(src.ptr());
    for (Py_ssize_t i = 0; i < n_in; ++i) {
        rt::check_signals_every((size_t) i, 1024);
        nb::object gate = nb::borrow(PyList_GET_ITEM(src.ptr(), i));
        nb::object parts = call_method(self, S.s_decompose_gate, {gate.ptr()});
        for (nb::object &g : rt::seq_items(parts)) lumora::rewrite::append(out, g);
    }
    lumora::rewrite::register_parameters(result, out);
    logger.info("Decomposed " + std::to_string(n_in) + " gates to " + std::to_string(rt::length(out)) +
                " native gates");
    return result;
}

nb::object default_native() {
    const auto &m = lumora::circuit::Model::get();
    nb::object s = rt::steal_or_throw(PySet_New(nullptr));
    for (GateKind k : {GateKind::RX, GateKind::RY, GateKind::RZ, GateKind::CNOT})
        rt::check(PySet_Add(s.ptr(), m.member(k).ptr()) == 0);
    return s;
}

} // namespace

LUMORA_MODULE(splinter, m) {
    own_globals.set(m.attr("__dict__"));
    m.attr("__doc__") = "Gate Decomposition to Native Gate Sets.\n\n"
                        "Rewrites gates into a native gate set by fixed rules, one level deep: gates a rule "
                        "emits are not rewritten again, so a result may hold non-native gates.";
    nb::object core = rt::import("lumora.core");
    for (const char *n : {"UnifiedCircuit", "GateType", "Gate"}) m.attr(n) = core.attr(n);
    S.gate.set(core.attr("Gate"));
    S.circuit.set(core.attr("UnifiedCircuit"));
    S.gate_type.set(core.attr("GateType"));
    nb::object typing = rt::import("typing");
    for (const char *n : {"List", "Set", "Optional"}) m.attr(n) = typing.attr(n);
    m.attr("logger") = logger.logger();
    const std::pair<rt::Immortal *, const char *> names[] = {
        {&S.s_native_gates, "native_gates"}, {&S.s_is_native, "is_native"}, {&S.s_decompose_gate, "decompose_gate"},
        {&S.s_decompose, "decompose"},       {&S.s_targets, "targets"},     {&S.s_controls, "controls"},
        {&S.s_gate_type, "gate_type"},       {&S.s_gates, "gates"},         {&S.s_n_qubits, "n_qubits"}};
    for (auto &[slot, name] : names) rt::intern(*slot, name);
    for (int i = 0; i < 9; ++i) rt::intern(S.rule_names[i], kRuleNames[i]);

    rt::ClassBuilder cb(m, "GateDecomposer", {}, "Decomposes gates into a native gate set.");
    cb.method("__init__", {Arg("native_gates", Kind::Set).none()},
              [](Args &a) {
                  rt::setattr(a.self(), S.s_native_gates, a.is_none(1) ? default_native() : nb::object(nb::borrow(a[1])));
                  return nb::none();
              })
        .method("is_native", {Arg("gate_type")},
                [](Args &a) {
                    nb::object set = getattr(a.self(), S.s_native_gates);
                    int r = PySequence_Contains(set.ptr(), a[1].ptr());
                    rt::check(r >= 0);
                    return nb::object(nb::bool_(r == 1));
                },
                "Whether a gate type is native.")
        .method("decompose_gate", {Arg("gate")}, decompose_gate, "Decompose one gate into native gates.")
        .method("_decompose_hadamard", {Arg("gate")}, rule_hadamard)
        .method("_decompose_x", {Arg("gate")}, rule_x)
        .method("_decompose_y", {Arg("gate")}, rule_y)
        .method("_decompose_z", {Arg("gate")}, [](Args &a) { return rule_z_like(a, kPi); })
        .method("_decompose_s", {Arg("gate")}, [](Args &a) { return rule_z_like(a, kPi / 2); })
        .method("_decompose_t", {Arg("gate")}, [](Args &a) { return rule_z_like(a, kPi / 4); })
        .method("_decompose_cz", {Arg("gate")}, rule_cz)
        .method("_decompose_swap", {Arg("gate")}, rule_swap)
        .method("_decompose_toffoli", {Arg("gate")}, rule_toffoli)
        .method("decompose", {Arg("circuit")}, [](Args &a) { return decompose(a.self(), a[1]); },
                "Decompose a circuit into native gates.");
    cb.build();

    rt::def(m, "decompose_to_native_gates", {Arg("circuit"), Arg("native_gates", Kind::Set).none()},
            [](Args &a) {
                static PyObject *kw = rt::kwnames({"native_gates"});
                PyObject *argv[] = {a[1].ptr()};
                nb::object d = rt::steal_or_throw(PyObject_Vectorcall(own_class("GateDecomposer").ptr(), argv, 0, kw));
                return call_method(d, S.s_decompose, {a[0].ptr()});
            },
            "Decompose a circuit to native gates.");
}
