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
using rt::call_method;
using rt::getattr;
using rt::Kind;

namespace {

constexpr double kPi = 3.141592653589793;

LUMORA_NAMES(native_gates, is_native, decompose_gate, decompose, targets, controls, gate_type, gates, n_qubits,
             _decompose_hadamard, _decompose_x, _decompose_y, _decompose_z, _decompose_s, _decompose_t, _decompose_cz,
             _decompose_swap, _decompose_toffoli);

// Module-wide state, filled when the module loads and read by the functions below.
struct State {
    // Bound once at module load and passed to every emit() call, whereas `globals` is looked up by
    // name on each use.
    rt::Immortal gate_cls;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;
rt::Logger logger("lumora.compiler.splinter");

// Rule order of decompose_gate: the kinds and the methods that handle them.
constexpr GateKind kRuleKinds[9] = {GateKind::H, GateKind::X,  GateKind::Y,    GateKind::Z,  GateKind::S,
                                    GateKind::T, GateKind::CZ, GateKind::SWAP, GateKind::CCX};
// Runs parallel to kRuleKinds, so both arrays must change together: index 6 pairs GateKind::CZ
// with _decompose_cz. It holds addresses of the name slots, not their values, because
// N.intern_all() fills the slots only when the module loads.
const rt::Immortal *const kRuleMethods[9] = {&N._decompose_hadamard, &N._decompose_x,    &N._decompose_y,
                                             &N._decompose_z,        &N._decompose_s,    &N._decompose_t,
                                             &N._decompose_cz,       &N._decompose_swap, &N._decompose_toffoli};

// Reads the native_gates attribute on each call, so a set changed or replaced after construction
// takes effect at once. The rules use this directly and do not go through the Python method
// is_native; an override of that method reaches only the check in decompose_gate.
bool native(nb::handle self, GateKind k) {
    nb::object set = getattr(self, N.native_gates);
    int r = PySequence_Contains(set.ptr(), lumora::circuit::Model::get().member(k).ptr());
    // PySequence_Contains gives -1 when the lookup itself fails; that must surface as an error,
    // not count as "not native".
    rt::check(r >= 0);
    return r == 1;
}

// The gate's targets, exactly `n` of them, as Python's tuple unpacking would
// take them (same ValueError texts).
std::vector<nb::object> unpack(nb::handle gate, size_t n) {
    std::vector<nb::object> t = rt::seq_items(getattr(gate, N.targets));
    if (t.size() > n) rt::raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    if (t.size() < n)
        rt::raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(t.size()) + ")");
    return t;
}

// Only the first target is used and extra ones are ignored, unlike unpack(), which insists on an
// exact count. An empty target list raises ValueError.
nb::object first_target(nb::handle gate) {
    std::vector<nb::object> t = rt::seq_items(getattr(gate, N.targets));
    if (t.empty()) rt::raise_value_error(rt::str(getattr(gate, N.gate_type)) + " gate has no target qubit");
    return t[0];
}

// The list holds the very gate object passed in, not a copy.
nb::object keep(nb::handle gate) {
    nb::list l;
    l.append(gate);
    return l;
}

// Builds new gates from `steps`, whose qubit numbers are indices into `qs`. No length is passed
// along, so the caller must make sure `qs` reaches the highest index used; the rules do so through
// first_target() or unpack().
nb::object emit(const std::vector<Step> &steps, const nb::object *qs) {
    nb::list out;
    lumora::rewrite::emit_steps(S.gate_cls.get(), steps, qs, out);
    return out;
}

nb::object one_qubit(nb::handle gate, std::vector<Step> steps) {
    nb::object q = first_target(gate);
    return emit(steps, &q);
}

// The 1 is the number of qubit indices in use, so the second index is only filler.
Step rot(GateKind k, double angle) { return Step{k, {0, 0}, 1, angle}; }
Step two(GateKind k, int a, int b) { return Step{k, {a, b}, 2, 0}; }

// Every rule takes the gate alone.
LUMORA_ARGS(GateArgs, self, gate);

// Steps are listed in the order they act: RZ(pi) first, then RY(pi/2), which gives H up to a
// global phase. Swapping them gives a different gate. The target is fetched before the native
// check, so a gate without targets raises even when it would have been kept.
nb::object rule_hadamard(Args &a) {
    nb::object q = first_target(a[GateArgs::gate]);
    if (native(a.self(), GateKind::RZ) && native(a.self(), GateKind::RY))
        return emit({rot(GateKind::RZ, kPi), rot(GateKind::RY, kPi / 2)}, &q);
    return keep(a[GateArgs::gate]);
}
nb::object rule_x(Args &a) {
    nb::object q = first_target(a[GateArgs::gate]);
    if (native(a.self(), GateKind::RX)) return emit({rot(GateKind::RX, kPi)}, &q);
    return keep(a[GateArgs::gate]);
}
// Prefers the single RY(pi). Without RY it falls back to RZ(pi) then RX(pi), which equals Y up to
// a global phase.
nb::object rule_y(Args &a) {
    nb::object q = first_target(a[GateArgs::gate]);
    if (native(a.self(), GateKind::RY)) return emit({rot(GateKind::RY, kPi)}, &q);
    if (native(a.self(), GateKind::RZ) && native(a.self(), GateKind::RX))
        return emit({rot(GateKind::RZ, kPi), rot(GateKind::RX, kPi)}, &q);
    return keep(a[GateArgs::gate]);
}
// Shared by Z, S and T, which differ from an RZ of pi, pi/2 and pi/4 only by a global phase.
nb::object rule_z_like(Args &a, double angle) {
    nb::object q = first_target(a[GateArgs::gate]);
    if (native(a.self(), GateKind::RZ)) return emit({rot(GateKind::RZ, angle)}, &q);
    return keep(a[GateArgs::gate]);
}
// Puts H on the second qubit before and after a CNOT from the first, since H turns X into Z. Both
// qubits come from the gate's targets. H must be native too, so with the default set (RX, RY, RZ,
// CNOT) a CZ comes back unchanged.
nb::object rule_cz(Args &a) {
    std::vector<nb::object> q = unpack(a[GateArgs::gate], 2);
    if (native(a.self(), GateKind::CNOT) && native(a.self(), GateKind::H))
        return emit({Step{GateKind::H, {1, 0}, 1, 0}, two(GateKind::CNOT, 0, 1), Step{GateKind::H, {1, 0}, 1, 0}},
                    q.data());
    return keep(a[GateArgs::gate]);
}
// Three CNOTs with alternating direction exchange the qubits. Starting from (1, 0): the first
// gives (1, 1), the second (0, 1), the third leaves (0, 1).
nb::object rule_swap(Args &a) {
    std::vector<nb::object> q = unpack(a[GateArgs::gate], 2);
    if (native(a.self(), GateKind::CNOT))
        return emit({two(GateKind::CNOT, 0, 1), two(GateKind::CNOT, 1, 0), two(GateKind::CNOT, 0, 1)}, q.data());
    return keep(a[GateArgs::gate]);
}
// Only CNOT is tested here; the other gates in the step list are emitted whether or not they are
// native.
nb::object rule_toffoli(Args &a) {
    std::vector<nb::object> q = unpack(a[GateArgs::gate], 3);
    if (native(a.self(), GateKind::CNOT)) return emit(lumora::rewrite::toffoli_steps(), q.data());
    return keep(a[GateArgs::gate]);
}

nb::object decompose_gate(Args &a) {
    nb::handle self = a.self(), gate = a[GateArgs::gate];
    nb::object gt = getattr(gate, N.gate_type);
    // Comes before the rule lookup, so a native gate is kept whatever its targets or controls.
    // Calling through `self` lets a subclass override is_native.
    if (rt::truthy(call_method(self, N.is_native, {gt.ptr()}))) return keep(gate);
    int k = kind_index(gt);
    int rule = -1;
    for (int i = 0; i < 9; ++i)
        if (k == (int) kRuleKinds[i]) rule = i;
    // The rules read targets only: a controlled gate would come out uncontrolled.
    bool controlled = lumora::rewrite::has_controls(getattr(gate, N.controls));
    // Called by name on `self`, so a subclass can replace a single rule.
    if (rule >= 0 && !controlled) return call_method(self, *kRuleMethods[rule], {gate.ptr()});
    // Only a missing rule is logged. A controlled gate whose kind has a rule is kept without a
    // warning.
    if (rule < 0) logger.warning("No decomposition rule for " + rt::str(gt) + ", keeping as-is");
    return keep(gate);
}

// Leaves the input's gate list as it is and fills a new circuit with the same n_qubits. With the
// default set, [H, S] becomes RZ, RY, RZ, logged as 2 gates to 3.
nb::object decompose(nb::handle self, nb::handle circuit) {
    nb::object result = lumora::rewrite::new_circuit(getattr(circuit, N.n_qubits));
    nb::object src = lumora::rewrite::gate_list(circuit);
    // This is the new circuit's own list, so appending to `out` fills `result` directly.
    nb::object out = getattr(result, N.gates);
    Py_ssize_t n_in = PyList_GET_SIZE(src.ptr());
    for (Py_ssize_t i = 0; i < n_in; ++i) {
        // Lets an interrupt such as Ctrl-C stop a long circuit, without paying for the check on
        // every gate.
        rt::check_signals_every((size_t) i, 1024);
        nb::object gate = nb::borrow(PyList_GET_ITEM(src.ptr(), i));
        nb::object parts = call_method(self, N.decompose_gate, {gate.ptr()});
        for (nb::object &g : rt::seq_items(parts)) lumora::rewrite::append(out, g);
    }
    // Needs the complete gate list, so it runs after the loop.
    lumora::rewrite::register_parameters(result, out);
    logger.info("Decomposed " + std::to_string(n_in) + " gates to " + std::to_string(rt::length(out)) +
                " native gates");
    return result;
}

LUMORA_ARGS(InitArgs, self, native_gates);
LUMORA_ARGS(IsNativeArgs, self, gate_type);
LUMORA_ARGS(CircuitArgs, self, circuit);
LUMORA_ARGS(DecomposeArgs, circuit, native_gates);

// Makes a new set on each call, so decomposers built with None do not share one mutable set.
nb::object default_native() {
    const auto &m = lumora::circuit::Model::get();
    nb::object s = rt::steal_or_throw(PySet_New(nullptr));
    for (GateKind k : {GateKind::RX, GateKind::RY, GateKind::RZ, GateKind::CNOT})
        rt::check(PySet_Add(s.ptr(), m.member(k).ptr()) == 0);
    return s;
}

} // namespace

LUMORA_MODULE(splinter, m) {
    S.globals.bind(m);
    // The names must be interned before any method runs, since attribute lookups and kRuleMethods
    // go through N.
    N.intern_all();
    m.attr("__doc__") = "Gate Decomposition to Native Gate Sets.\n\n"
                        "Rewrites gates into a native gate set by fixed rules, one level deep: gates a rule "
                        "emits are not rewritten again, so a result may hold non-native gates.";
    nb::object core = rt::import("lumora.core");
    for (const char *n : {"UnifiedCircuit", "GateType", "Gate"}) m.attr(n) = core.attr(n);
    S.gate_cls.set(core.attr("Gate"));
    nb::object typing = rt::import("typing");
    for (const char *n : {"List", "Set", "Optional"}) m.attr(n) = typing.attr(n);
    m.attr("logger") = logger.logger();

    // decompose_gate finds the rules by name, so each entry of kRuleMethods needs a method
    // registered here under the same name.
    rt::ClassBuilder cb(m, "GateDecomposer", {}, "Decomposes gates into a native gate set.");
    cb.method(
          "__init__", rt::sig<InitArgs>({Arg("native_gates", Kind::Set).none()}),
          [](Args &a) {
              nb::handle given = a[InitArgs::native_gates];
              // A set passed in is stored itself, not copied, so later changes by the caller
              // change what counts as native. An empty set is not None and stays empty: no gate is
              // native then.
              rt::setattr(a.self(), N.native_gates, given.is_none() ? default_native() : nb::borrow(given));
              return nb::none();
          },
          "Decomposer into `native_gates`, a set of GateType (None: RX, RY, RZ and CNOT).")
        .method(
            "is_native", rt::sig<IsNativeArgs>({Arg("gate_type")}),
            [](Args &a) {
                nb::object set = getattr(a.self(), N.native_gates);
                int r = PySequence_Contains(set.ptr(), a[IsNativeArgs::gate_type].ptr());
                rt::check(r >= 0);
                return nb::object(nb::bool_(r == 1));
            },
            "Whether a gate type is native.")
        .method("decompose_gate", rt::sig<GateArgs>({Arg("gate")}), decompose_gate,
                "Decompose one gate into a list of gates.\n\n"
                "A native gate, a controlled gate and a gate without a rule come back unchanged (alone).")
        .method("_decompose_hadamard", rt::sig<GateArgs>({Arg("gate")}), rule_hadamard)
        .method("_decompose_x", rt::sig<GateArgs>({Arg("gate")}), rule_x)
        .method("_decompose_y", rt::sig<GateArgs>({Arg("gate")}), rule_y)
        .method("_decompose_z", rt::sig<GateArgs>({Arg("gate")}), [](Args &a) { return rule_z_like(a, kPi); })
        .method("_decompose_s", rt::sig<GateArgs>({Arg("gate")}), [](Args &a) { return rule_z_like(a, kPi / 2); })
        .method("_decompose_t", rt::sig<GateArgs>({Arg("gate")}), [](Args &a) { return rule_z_like(a, kPi / 4); })
        .method("_decompose_cz", rt::sig<GateArgs>({Arg("gate")}), rule_cz)
        .method("_decompose_swap", rt::sig<GateArgs>({Arg("gate")}), rule_swap)
        .method("_decompose_toffoli", rt::sig<GateArgs>({Arg("gate")}), rule_toffoli)
        .method(
            "decompose", rt::sig<CircuitArgs>({Arg("circuit")}),
            [](Args &a) { return decompose(a.self(), a[CircuitArgs::circuit]); },
            "Decompose a circuit into native gates; returns a new UnifiedCircuit.");
    cb.build();

    rt::def(
        m, "decompose_to_native_gates", rt::sig<DecomposeArgs>({Arg("circuit"), Arg("native_gates", Kind::Set).none()}),
        [](Args &a) {
            // Built on the first call and kept for the life of the process.
            static PyObject *kw = rt::kwnames({"native_gates"});
            // None is passed on as it is, and __init__ turns it into the default set.
            nb::object d = rt::call_kw(S.globals("GateDecomposer"), kw, {a[DecomposeArgs::native_gates].ptr()});
            return call_method(d, N.decompose, {a[DecomposeArgs::circuit].ptr()});
        },
        "Decompose a circuit to native gates with GateDecomposer(native_gates); returns a new UnifiedCircuit.");
}
