// Which gates of a UnifiedCircuit may change places: a fixed, conservative rule
// table (can_commute), a memoising analyser over gate positions, and two
// rewrites that move gates only past gates they commute with.
#include <lumora/circuit/rewrite.hpp>
#include <lumora/optimization/passes.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::circuit::GateKind;
using lumora::rewrite::GateInfo;
using lumora::rewrite::GateView;
using rt::Arg;
using rt::Args;
using rt::call_method;
using rt::getattr;
using rt::Kind;

namespace {

using Fields = lumora::rewrite::Names;

// Names looked up on Python objects at run time. check_commutation and _get_commutation_reason are
// listed because analyze and find_commuting_window reach them through self rather than by a direct
// C++ call, so an override in a subclass takes part.
LUMORA_NAMES(circuit, _commutation_cache, check_commutation, _get_commutation_reason, phi);

// Filled once when the module block builds the dataclass. analyze calls the class held here, so
// rebinding CommutationRelation on the module does not change what analyze returns.
struct State {
    rt::Immortal commutation_relation_cls;
};
State S;

bool kind_in(int k, std::initializer_list<GateKind> set) {
    for (GateKind g : set)
        if (k == (int) g) return true;
    return false;
}
bool is_pauli(int k) { return kind_in(k, {GateKind::X, GateKind::Y, GateKind::Z}); }
// These kinds have diagonal matrices in the computational basis, and diagonal matrices commute
// whatever their angles. Controls keep a gate diagonal, which is why rule 4 in commute need not
// look at them. A new kind belongs here only if its matrix is diagonal.
bool is_diagonal(int k) { return kind_in(k, {GateKind::Z, GateKind::S, GateKind::T, GateKind::RZ, GateKind::CZ}); }

// Kinds decide when both are known. A negative kind on either side says nothing about equality, so
// the Python type objects are compared instead.
bool same_type(const GateInfo &a, const GateInfo &b) {
    if (a.kind >= 0 && b.kind >= 0) return a.kind == b.kind;
    return rt::equal(a.type, b.type);
}

// The phase of a GPI/GPI2 gate, None when it has none; a parameter map that is
// no dict has no phase we can read, so such gates are never taken as equal.
nb::object phase_of(nb::handle gate, bool &readable) {
    nb::object p = getattr(gate, Fields::get().parameters);
    readable = true;
    if (p.is_none()) return nb::none();
    if (!PyDict_Check(p.ptr())) {
        readable = false;
        return nb::none();
    }
    // A dict without phi gives None, just like a missing parameter map, so two gates that both
    // lack a phase compare equal in rule 2.
    nb::object v = rt::dict_get(p, N.phi);
    return v.is_valid() ? v : nb::none();
}

// Takes its argument by value, so the gate's own target order, which other rules depend on, is
// left alone. For example {2, 0, 2} becomes {0, 2}.
std::vector<int> sorted_unique(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Tries the rules in order and returns true at the first match. The answer is the same with a and
// b exchanged, which the cache key in check_commutation relies on. Both infos should come from one
// GateView so that their qubit ids can be compared; ga and gb are needed just for reading phases.
bool commute(const GateInfo &a, const GateInfo &b, nb::handle ga, nb::handle gb) {
    // 1: disjoint qubit sets (controls counted).
    bool overlap = false;
    // Both of a's lists are tested against all the qubits b touches, so a control shared with a
    // target counts as overlap. A gate with no qubits at all overlaps nothing and commutes with
    // whatever it is compared to.
    for (int q : a.targets) overlap = overlap || b.touches(q);
    for (int q : a.controls) overlap = overlap || b.touches(q);
    if (!overlap) return true;
    // This comparison depends on order: [0, 1] and [1, 0] differ. Rule 7 needs that, because
    // exchanging a CNOT's two targets makes a different gate, while rule 4 compares sorted sets
    // since order means nothing to a diagonal gate.
    const bool targets_equal = a.targets == b.targets;
    // 2: the same single-target type on the same qubit, neither controlled.
    // GPI(a)GPI(b) and GPI2(a)GPI2(b) commute only for equal phases.
    if (targets_equal && a.targets.size() == 1 && a.controls.empty() && b.controls.empty() && same_type(a, b)) {
        // Other kinds pass without a look at their parameters: two RZ gates on one qubit turn
        // about the same axis, so their angles do not matter.
        if (!kind_in(a.kind, {GateKind::GPI, GateKind::GPI2})) return true;
        bool ra, rb;
        nb::object pa = phase_of(ga, ra), pb = phase_of(gb, rb);
        // If either phase is unreadable or the two differ, control falls through. No later rule
        // accepts GPI or GPI2, so the result is then false.
        if (ra && rb && rt::equal(pa, pb)) return true;
    }
    // 3: equal Pauli gates on the same targets, controls or not.
    if (is_pauli(a.kind) && a.kind == b.kind && targets_equal) return true;
    // 4: diagonal gates on the same set of targets.
    if (is_diagonal(a.kind) && is_diagonal(b.kind) && sorted_unique(a.targets) == sorted_unique(b.targets)) return true;
    // 5, 6: a CNOT and a plain Z on its control (a controlled Z there is a CZ
    // that may reach the CNOT's target).
    auto cnot_z = [](const GateInfo &cx, const GateInfo &z) {
        if (cx.kind != (int) GateKind::CNOT || z.kind != (int) GateKind::Z) return false;
        // Keeps targets[0] from being read on an empty vector. Rule 1 does not exclude this case,
        // since a gate without targets can still overlap through its controls.
        if (z.targets.empty() || cx.targets.empty()) lumora::rewrite::raise_list_index();
        // A CNOT holds its control in targets[0]. With CNOT targets [0, 1], a plain Z on 0
        // commutes, while a Z on 1 matches no rule and ends as false.
        return z.controls.empty() && z.targets[0] == cx.targets[0];
    };
    // The lambda expects the CNOT first, so both orders are tried to keep commute symmetric.
    if (cnot_z(a, b) || cnot_z(b, a)) return true;
    // 7: equal CNOTs.
    if (a.kind == (int) GateKind::CNOT && b.kind == (int) GateKind::CNOT && targets_equal) return true;
    // False means that no rule matched, not that the gates were shown to conflict. The rewrites
    // then leave the order alone, which costs a chance to move a gate but not correctness.
    return false;
}

// Places both gates in one temporary list so that a single GateView reads them and their qubit ids
// share one numbering.
bool can_commute(nb::handle g1, nb::handle g2) {
    nb::object pair = nb::steal(rt::check(PyList_New(2)));
    // PyList_SET_ITEM takes over a reference, while g1 and g2 are borrowed from the caller, so
    // each needs a new reference first.
    PyList_SET_ITEM(pair.ptr(), 0, Py_NewRef(g1.ptr()));
    PyList_SET_ITEM(pair.ptr(), 1, Py_NewRef(g2.ptr()));
    GateView v(pair, 0, 2);
    return commute(v[0], v[1], g1, g2);
}

// ------------------------------------------------------------------ analyser

LUMORA_ARGS(InitArgs, self, circuit);
nb::object analyzer_init(Args &a) {
    rt::setattr(a.self(), N.circuit, a[InitArgs::circuit]);
    rt::setattr(a.self(), N._commutation_cache, nb::dict());
    return nb::none();
}

nb::object gate_at(nb::handle gates, long long idx) { return rt::item(gates, nb::int_(idx)); }

// Slot names for the lookups in Args. They follow the order of the Arg list passed to rt::sig in
// the module block, with self in front for methods; change both together.
LUMORA_ARGS(CheckArgs, self, idx1, idx2);
nb::object check_commutation(Args &a) {
    long long i1 = a.to_int(CheckArgs::idx1), i2 = a.to_int(CheckArgs::idx2);
    // The smaller index goes first, so asking for (5, 2) and (2, 5) uses the single entry (2, 5).
    nb::object key = i1 < i2 ? nb::make_tuple(i1, i2) : nb::make_tuple(i2, i1);
    nb::object cache = getattr(a.self(), N._commutation_cache);
    nb::object hit = call_method(cache, Fields::get().s_get, {key.ptr()});
    // None can stand for a miss because the stored answers are True or False. A cached False is
    // not None and is returned like a cached True.
    if (!hit.is_none()) return hit;
    // The circuit is read only after a miss, and the answer is stored only once it is complete, so
    // an exception from the lookup or the rules leaves no entry behind.
    nb::object gates = getattr(getattr(a.self(), N.circuit), Fields::get().gates);
    nb::object g1 = gate_at(gates, i1), g2 = gate_at(gates, i2);
    nb::object answer = rt::py_bool(can_commute(g1, g2));
    rt::set_item(cache, key, answer);
    return answer;
}

LUMORA_ARGS(ReasonArgs, self, gate1, gate2, commutes);
// Works the text out again from targets and types; it does not know which rule commute matched.
// The checks run from the verdict to shared targets to equal types. A CNOT on [0, 1] and a Z on
// [0] share qubit 0 but differ in type, so they get the last text.
nb::object commutation_reason(Args &a) {
    if (!a.to_bool(ReasonArgs::commutes)) return nb::str("Gates do not commute");
    nb::handle g1 = a[ReasonArgs::gate1], g2 = a[ReasonArgs::gate2];
    const Fields &F = Fields::get();
    nb::object t1 = rt::steal_or_throw(PySet_New(getattr(g1, F.targets).ptr()));
    nb::object t2 = rt::steal_or_throw(PySet_New(getattr(g2, F.targets).ptr()));
    nb::object common = rt::steal_or_throw(PyNumber_And(t1.ptr(), t2.ptr()));
    if (rt::length(common) == 0) return nb::str("Disjoint qubit sets");
    if (rt::equal(getattr(g1, F.gate_type), getattr(g2, F.gate_type))) return nb::str("Same gate type on same qubits");
    return nb::str("Gates commute algebraically");
}

// Builds n(n-1)/2 records, so 4 gates give 6. Each verdict goes through check_commutation and
// therefore fills the cache, and is then handed to the reason method so both fields of a record
// agree.
nb::object analyze(Args &a) {
    nb::handle self = a.self();
    nb::object gates = lumora::rewrite::gate_list(getattr(self, N.circuit));
    Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    nb::list out;
    size_t step = 0;
    for (Py_ssize_t i = 0; i < n; ++i)
        for (Py_ssize_t j = i + 1; j < n; ++j) {
            rt::check_signals_every(++step);
            nb::object ii = nb::int_(i), jj = nb::int_(j);
            nb::object commutes = call_method(self, N.check_commutation, {ii.ptr(), jj.ptr()});
            nb::handle gi = PyList_GET_ITEM(gates.ptr(), i), gj = PyList_GET_ITEM(gates.ptr(), j);
            nb::object reason = call_method(self, N._get_commutation_reason, {gi.ptr(), gj.ptr(), commutes.ptr()});
            // Passed by position, so this order must match the field order in the
            // CommutationRelation builder: both indices, the verdict, the reason.
            PyObject *argv[] = {ii.ptr(), jj.ptr(), commutes.ptr(), reason.ptr()};
            out.append(rt::steal_or_throw(PyObject_Vectorcall(S.commutation_relation_cls.ptr(), argv, 4, nullptr)));
        }
    return out;
}

LUMORA_ARGS(WindowArgs, self, gate_idx, direction);
// Each neighbour is compared with the gate at gate_idx alone, not with the other neighbours. The
// window therefore tells how far that one gate can travel, not that its members may be shuffled
// among themselves.
nb::object find_commuting_window(Args &a) {
    nb::handle self = a.self();
    long long idx = a.to_int(WindowArgs::gate_idx);
    bool forward = rt::equal(a[WindowArgs::direction], nb::str("forward"));
    Py_ssize_t n = rt::length(getattr(getattr(self, N.circuit), Fields::get().gates));
    nb::list out;
    nb::object gi = nb::int_(idx);
    auto commutes = [&](long long i) {
        nb::object ii = nb::int_(i);
        return rt::truthy(call_method(self, N.check_commutation, {gi.ptr(), ii.ptr()}));
    };
    size_t step = 0;
    if (forward) {
        // An index at or past the end gives an empty window, and testing first avoids overflow in
        // idx + 1 for a huge idx. With 5 gates and idx 2, this loop tries 3 and then 4.
        for (long long i = idx < n ? idx + 1 : n; i < n; ++i) {
            rt::check_signals_every(++step);
            if (!commutes(i)) break;
            out.append(nb::int_(i));
        }
    } else {
        // The mirror case: idx 2 tries 1 and then 0, while an idx of 0 or below starts at -1 and
        // yields an empty list.
        for (long long i = idx > 0 ? idx - 1 : -1; i >= 0; --i) {
            rt::check_signals_every(++step);
            if (!commutes(i)) break;
            out.append(nb::int_(i));
        }
    }
    return out;
}

// ------------------------------------------------------------------ rewrites

nb::object rebuild(nb::handle source, nb::handle gates) {
    // The result is put together by adding the gates again one at a time, so the order of the list
    // passed in decides the order of the new circuit.
    lumora::rewrite::Rebuild out(source);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gates.ptr()); ++i) {
        rt::check_signals_every((size_t) i);
        out.readd(PyList_GET_ITEM(gates.ptr(), i));
    }
    return out.result();
}

LUMORA_ARGS(CommuteGatesArgs, circuit, idx1, idx2);
nb::object commute_gates(Args &a) {
    long long idx1 = a.to_int(CommuteGatesArgs::idx1), idx2 = a.to_int(CommuteGatesArgs::idx2);
    nb::handle circuit = a[CommuteGatesArgs::circuit];
    nb::object gates = lumora::rewrite::gate_list(circuit);
    Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    // idx1 may lie after idx2, so lo and hi bound the stretch while p1 and p2 stay tied to the
    // caller's arguments.
    Py_ssize_t p1 = lumora::rewrite::list_position(n, idx1), p2 = lumora::rewrite::list_position(n, idx2);
    Py_ssize_t lo = std::min(p1, p2), hi = std::max(p1, p2);
    // Reads just the stretch between the two gates, yet it is still indexed by positions in the
    // full list.
    GateView v(gates, lo, hi + 1);
    auto gate = [&](Py_ssize_t i) { return nb::handle(PyList_GET_ITEM(gates.ptr(), i)); };
    // Both gates pass every gate between them, so each must commute with those too.
    bool ok = commute(v[p1], v[p2], gate(p1), gate(p2));
    // Swapping positions 1 and 4 tests that pair and then both gates against 2 and 3, five checks
    // in all. The loop stops at the first failure.
    for (Py_ssize_t k = lo + 1; ok && k < hi; ++k) {
        rt::check_signals_every((size_t) k);
        ok = commute(v[lo], v[k], gate(lo), gate(k)) && commute(v[hi], v[k], gate(hi), gate(k));
    }
    if (!ok)
        rt::raise_value_error("Gates at indices " + std::to_string(idx1) + " and " + std::to_string(idx2) +
                              " do not commute");
    // Owned references to both gates are taken before the first write. PyList_SetItem drops the
    // reference to the entry it replaces and takes over the one it is given, hence the release
    // calls below.
    nb::object a1 = nb::borrow(gate(p1)), a2 = nb::borrow(gate(p2));
    rt::check(PyList_SetItem(gates.ptr(), p1, a2.release().ptr()) == 0);
    rt::check(PyList_SetItem(gates.ptr(), p2, a1.release().ptr()) == 0);
    return rebuild(circuit, gates);
}

LUMORA_ARGS(ReorderArgs, circuit, optimize_for);
// Greedy grouping: the first unplaced gate opens a group, later gates that can reach it join, and
// the group is written out before the next one starts. For H on 0, CNOT on [0, 1] and X on 2, the
// X joins the H and the order becomes H, X, CNOT.
nb::object reorder_commuting_gates(Args &a) {
    nb::handle circuit = a[ReorderArgs::circuit];
    nb::object gates = lumora::rewrite::gate_list(circuit);
    if (!rt::equal(a[ReorderArgs::optimize_for], nb::str("depth"))) return rebuild(circuit, gates);
    Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    GateView v(gates, 0, n);
    auto gate = [&](Py_ssize_t i) { return nb::handle(PyList_GET_ITEM(gates.ptr(), i)); };
    auto ok = [&](Py_ssize_t x, Py_ssize_t y) { return commute(v[x], v[y], gate(x), gate(y)); };
    std::vector<char> processed((size_t) n, 0);
    nb::object order = nb::steal(rt::check(PyList_New(0)));
    size_t step = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (processed[(size_t) i]) continue;
        std::vector<Py_ssize_t> group{i};
        // Unprocessed gates a candidate would move ahead of.
        std::vector<Py_ssize_t> passed;
        for (Py_ssize_t j = i + 1; j < n; ++j) {
            if (processed[(size_t) j]) continue;
            bool joins = true;
            for (Py_ssize_t m : group) {
                rt::check_signals_every(++step);
                if (!ok(j, m)) {
                    joins = false;
                    break;
                }
            }
            // Commuting with the group is not enough, since joining also moves j ahead of the
            // gates left behind. With H on 0, CNOT on [0, 1] and X on 1, the X commutes with the H
            // but not with the CNOT, so it stays after it.
            for (size_t k = 0; joins && k < passed.size(); ++k) {
                rt::check_signals_every(++step);
                joins = ok(j, passed[k]);
            }
            if (joins) group.push_back(j);
            else passed.push_back(j);
        }
        // Members were collected by rising position, so they keep their relative order. The group
        // contains at least i, and processed gates are skipped later, so each gate is written
        // exactly once.
        for (Py_ssize_t m : group) {
            processed[(size_t) m] = 1;
            rt::check(PyList_Append(order.ptr(), gate(m).ptr()) == 0);
        }
    }
    return rebuild(circuit, order);
}

LUMORA_ARGS(CanCommuteArgs, gate1, gate2);

} // namespace

LUMORA_MODULE(commutation, m) {
    N.intern_all();
    lumora::optimization::export_pass_names(m, {"List", "Set", "Tuple", "Dict"});
    m.attr("__doc__") = "Gate commutation analysis and commutation-based reordering.";

    {
        rt::ClassBuilder cb(m, "CommutationRelation", {}, "Represents commutation relationship between gates.");
        cb.field("gate1_idx", "int")
            .field("gate2_idx", "int")
            .field("commute", "bool")
            .field("reason", "str", nb::str(""));
        S.commutation_relation_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "CommutationAnalyzer", {},
                            "Analyzes gate commutation relationships in quantum circuits.\n\n"
                            "Gates commute if they can be applied in any order without affecting the final "
                            "result.\nAnswers are memoised per pair of positions in _commutation_cache and "
                            "are not refreshed when the circuit changes.");
        cb.method("__init__", rt::sig<InitArgs>({Arg("circuit")}), analyzer_init,
                  "Analyse the gates of circuit (a UnifiedCircuit), indexed by position.")
            .method("analyze", {}, analyze,
                    "Analyze all pairwise commutation relations.\n\n"
                    "Returns:\n    One CommutationRelation per pair i < j, in row order")
            .method("check_commutation", rt::sig<CheckArgs>({Arg("idx1", Kind::Int), Arg("idx2", Kind::Int)}),
                    check_commutation, "Check if gates at two indices commute.")
            .method("find_commuting_window",
                    rt::sig<WindowArgs>({Arg("gate_idx", Kind::Int), Arg("direction", Kind::Str).def("forward")}),
                    find_commuting_window,
                    "Find the run of neighbouring gates that commute with the given gate.\n\n"
                    "Returns the positions walked from gate_idx, nearest first, up to the first gate\n"
                    "that does not commute; direction is \"forward\" (any other value walks backward).")
            .method("_get_commutation_reason",
                    rt::sig<ReasonArgs>({Arg("gate1"), Arg("gate2"), Arg("commutes", Kind::Bool)}), commutation_reason,
                    "Get reason for commutation relationship.");
        cb.build();
    }
    rt::def(
        m, "can_commute", rt::sig<CanCommuteArgs>({Arg("gate1"), Arg("gate2")}),
        [](Args &a) { return rt::py_bool(can_commute(a[CanCommuteArgs::gate1], a[CanCommuteArgs::gate2])); },
        "Check if two gates commute.");
    rt::def(m, "commute_gates",
            rt::sig<CommuteGatesArgs>({Arg("circuit"), Arg("idx1", Kind::Int), Arg("idx2", Kind::Int)}), commute_gates,
            "Swap order of two commuting gates.");
    rt::def(m, "reorder_commuting_gates",
            rt::sig<ReorderArgs>({Arg("circuit"), Arg("optimize_for", Kind::Str).def("depth")}),
            reorder_commuting_gates,
            "Reorder commuting gates to optimize circuit.\n\n"
            "Only optimize_for=\"depth\" reorders: each gate is followed by the later gates that\n"
            "commute with it and with every gate they pass. \"gate_count\", \"locality\" and any\n"
            "other value return a copy in the original order. Returns a new UnifiedCircuit.");
}
