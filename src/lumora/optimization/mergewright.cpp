// Gate fusion over a UnifiedCircuit: adjacent inverse pairs cancel, runs of
// rotations about one axis on one qubit become one rotation. A per-qubit
// next-use index lets each finder jump from one gate on its qubit to the next,
// so one scan costs O(gates).
#include <lumora/circuit/rewrite.hpp>
#include <lumora/optimization/passes.hpp>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::circuit::GateKind;
using lumora::circuit::Model;
using lumora::rewrite::GateInfo;
using lumora::rewrite::GateView;
using rt::Arg;
using rt::Args;
using rt::call_method;
using rt::getattr;
using rt::Kind;

namespace {

// Both the text shown to users and the marker that identifies an inverse pair when a record comes
// back from Python. The comparison is exact, so a custom finder must use this same string for its
// record to count as a cancellation.
const char *const kCancel = "Cancel inverse gates";

using Fields = lumora::rewrite::Names;

LUMORA_NAMES(circuit, find_fusion_opportunities, _find_inverse_pair, _find_rotation_sequence,
             _find_single_qubit_sequence, _create_fused_gate, apply_fusions, start_idx, end_idx, description);

struct State {
    // make_opportunity calls this class directly, so rebinding FusionOpportunity on the module
    // does not change the records it builds.
    rt::Immortal fusion_opportunity_cls;
    // GateFuser's own methods, so a pass can tell when one was replaced.
    rt::Immortal original_find, original_inverse, original_rotation, original_single, original_create;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

bool is_rotation(int k) { return k == (int) GateKind::RX || k == (int) GateKind::RY || k == (int) GateKind::RZ; }
// Applying one of these gates twice gives the identity, so two equal neighbours can be dropped. S,
// T and the rotations are absent because their squares are not the identity in general.
bool is_self_inverse(int k) {
    for (GateKind g : {GateKind::X, GateKind::Y, GateKind::Z, GateKind::H, GateKind::CNOT, GateKind::SWAP})
        if (k == (int) g) return true;
    return false;
}

// The gates of one circuit, read once, with the next gate touching each qubit
// of each gate (or a linear search when no index was built).
class Scanner {
public:
    // With indexed set, one extra backward pass prepares the jumps used by next. Callers that
    // follow at most one run, or none, pass false and do without it.
    Scanner(nb::object gates, bool indexed)
        : gates_(std::move(gates)), n_(PyList_GET_SIZE(gates_.ptr())), v_(gates_, 0, n_) {
        if (!indexed) return;
        // off_[i] is where gate i's slots start in next_, one slot per target followed by one per
        // control. A gate on two qubits followed by a gate on one gives {0, 2, 3}. Even an empty
        // circuit stores one entry, so a non-empty off_ tells next that the index exists.
        off_.reserve((size_t) n_ + 1);
        off_.push_back(0);
        for (Py_ssize_t i = 0; i < n_; ++i) off_.push_back(off_.back() + v_[i].targets.size() + v_[i].controls.size());
        // The value n_ means that no later gate touches the qubit, which lets loops over next end
        // with a plain comparison against n().
        next_.assign(off_.back(), n_);
        std::vector<Py_ssize_t> last((size_t) v_.n_ids(), n_);
        // Walks backward so that last[q] holds the nearest later gate on q. For H on 0, X on 1 and
        // RZ on 0, gate 2 sets last[0] to 2, and gate 0 then stores 2 as its successor.
        for (Py_ssize_t i = n_ - 1; i >= 0; --i) {
            const GateInfo &g = v_[i];
            size_t s = off_[(size_t) i];
            for (int q : g.targets) next_[s++] = last[(size_t) q];
            for (int q : g.controls) next_[s++] = last[(size_t) q];
            // The updates come after both reads. If they were mixed, a gate that names a qubit
            // twice would record itself as its own successor and a run over that qubit would not
            // advance.
            for (int q : g.targets) last[(size_t) q] = i;
            for (int q : g.controls) last[(size_t) q] = i;
        }
    }
    Py_ssize_t n() const { return n_; }
    const GateInfo &operator[](Py_ssize_t i) const { return v_[i]; }
    // A borrowed handle; the list in gates_ keeps the gate alive.
    nb::handle gate(Py_ssize_t i) const { return PyList_GET_ITEM(gates_.ptr(), i); }
    const nb::object &gates() const { return gates_; }

    // The first gate after i that touches qubit q (a qubit of gate i), or n.
    Py_ssize_t next(Py_ssize_t i, int q) const {
        // Finds q's slot by walking gate i's qubits in the order the constructor used, targets and
        // then controls. Changing one order without the other would return the successor of a
        // different qubit.
        if (!off_.empty()) {
            const GateInfo &g = v_[i];
            size_t s = off_[(size_t) i];
            for (int t : g.targets) {
                if (t == q) return next_[s];
                ++s;
            }
            for (int c : g.controls) {
                if (c == q) return next_[s];
                ++s;
            }
        }
        // Reached without an index, and also when q is not a qubit of gate i, since the index has
        // no slot for that pair.
        for (Py_ssize_t j = i + 1; j < n_; ++j) {
            rt::check_signals_every((size_t) j);
            if (v_[j].touches(q)) return j;
        }
        return n_;
    }

private:
    // Must stay the first member: members are initialised in declaration order, and n_ and v_ are
    // both read from gates_ after the list has been moved into it.
    nb::object gates_;
    Py_ssize_t n_;
    GateView v_;
    std::vector<size_t> off_;
    std::vector<Py_ssize_t> next_;
};

enum class RunKind { Inverse, Rotation, Single };
// Members are positions in rising order, at least two of them, with the start in front. A run may
// have gaps where gates on other qubits lie between its members; an inverse pair has none.
struct Found {
    RunKind kind;
    std::vector<Py_ssize_t> members;
};

// Reads gate i + 1, so the caller must make sure it exists. Targets are compared in order, so a
// CNOT on [0, 1] does not cancel one on [1, 0].
bool inverse_pair(const Scanner &sc, Py_ssize_t i) {
    const GateInfo &a = sc[i], &b = sc[i + 1];
    return is_self_inverse(a.kind) && a.kind == b.kind && a.targets == b.targets &&
           lumora::rewrite::same_controls(a, b);
}

std::optional<Found> find_inverse(const Scanner &sc, long long start) {
    // Comparing with n() - 1 leaves room for the partner gate and also rejects an empty circuit,
    // where the bound is -1.
    if (start < 0 || start >= sc.n() - 1) return std::nullopt;
    if (!inverse_pair(sc, (Py_ssize_t) start)) return std::nullopt;
    return Found{RunKind::Inverse, {(Py_ssize_t) start, (Py_ssize_t) start + 1}};
}

// Rotation runs take later gates of the first gate's type on its qubit;
// single-qubit runs take any later one-target gate on it. Either ends at the
// first other gate touching the qubit, as target or control.
std::optional<Found> find_run(const Scanner &sc, long long start, RunKind kind) {
    // Collects by type and qubit without comparing controls or angles. A rotation run reported
    // here can therefore still be refused later by fused_gate.
    if (start < 0 || start >= sc.n()) return std::nullopt;
    const GateInfo &first = sc[(Py_ssize_t) start];
    if (kind == RunKind::Rotation ? !is_rotation(first.kind) : first.targets.size() != 1) return std::nullopt;
    // Only a rotation can get here without targets, because the single-qubit case has already
    // required exactly one.
    if (first.targets.empty()) lumora::rewrite::raise_list_index();
    const int q = first.targets[0];
    Found f{kind, {(Py_ssize_t) start}};
    // Jumps along the gates that touch q, passing over the rest. For RZ on 0, X on 1, RZ on 0,
    // CNOT on [0, 1], RZ on 0 the members are {0, 2}: the X is skipped and the CNOT ends the run.
    for (Py_ssize_t j = sc.next((Py_ssize_t) start, q); j < sc.n(); j = sc.next(j, q)) {
        const GateInfo &g = sc[j];
        if (g.targets.size() != 1 || g.targets[0] != q) break;
        if (kind == RunKind::Rotation && g.kind != first.kind) break;
        f.members.push_back(j);
    }
    // One gate alone leaves nothing to merge.
    if (f.members.size() < 2) return std::nullopt;
    return f;
}

nb::object make_opportunity(const Scanner &sc, const Found &f) {
    const Fields &F = Fields::get();
    const Py_ssize_t start = f.members.front(), end = f.members.back();
    const long long count = (long long) f.members.size();
    nb::list types, qubits;
    std::string description;
    // A run of count gates is expected to shrink to one gate, so 3 gates save 2. An inverse pair
    // disappears completely and overrides this with 2.
    long long savings = count - 1;
    nb::handle first = sc.gate(start);
    if (f.kind == RunKind::Inverse) {
        types.append(sc[start].type);
        types.append(sc[end].type);
        qubits = nb::borrow<nb::list>(rt::snapshot(getattr(first, F.targets)));
        description = kCancel;
        savings = 2;
    } else {
        for (Py_ssize_t m : f.members) types.append(f.kind == RunKind::Rotation ? sc[start].type : sc[m].type);
        // Taken from the gate object rather than from GateInfo, so the record carries the
        // circuit's own qubit value and not the id used inside the view.
        qubits.append(rt::steal_or_throw(PySequence_GetItem(getattr(first, F.targets).ptr(), 0)));
        // fuse_filtered picks opportunities by the words "rotation" and "single-qubit" in these
        // texts, so rewording them changes what the two module-level fusion functions apply.
        description = f.kind == RunKind::Rotation
                          ? "Combine " + std::to_string(count) + " " + rt::str(sc[start].type) + " rotations"
                          : "Fuse " + std::to_string(count) + " single-qubit gates";
    }
    // Built once and kept for the life of the process. The names must stay in the order of argv
    // below, because the call passes zero positional arguments and matches each value to its
    // keyword by place.
    static PyObject *kw = rt::kwnames({"start_idx", "end_idx", "gate_types", "qubits", "description", "savings"});
    nb::object s = nb::int_(start), e = nb::int_(end), d = nb::str(description.c_str()), sv = nb::int_(savings);
    PyObject *argv[] = {s.ptr(), e.ptr(), types.ptr(), qubits.ptr(), d.ptr(), sv.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(S.fusion_opportunity_cls.ptr(), argv, 0, kw));
}

nb::object fuser_gates(nb::handle self) { return lumora::rewrite::gate_list(getattr(self, N.circuit)); }

LUMORA_ARGS(FinderArgs, self, start_idx);
// Shared body of the three finder methods. It reads the circuit anew on each call, so it sees
// gates added since the last one, and returns None when nothing starts at start_idx.
nb::object finder_method(Args &a, RunKind kind) {
    Scanner sc(fuser_gates(a.self()), false);
    long long start = a.to_int(FinderArgs::start_idx);
    std::optional<Found> f = kind == RunKind::Inverse ? find_inverse(sc, start) : find_run(sc, start, kind);
    return f ? make_opportunity(sc, *f) : nb::none();
}

// One opportunity of a scan or of a caller's list: the record itself, or
// (from the fuser's own finders, when nobody needs the record) the run found.
struct Opp {
    // At least one of obj and found is set. obj stays invalid when an own finder ran without
    // records; found stays empty when the opportunity came from Python.
    nb::object obj;
    long long start = 0, end = 0;
    bool cancel = false;
    std::optional<Found> found;
};

// The scan: at each position the finders in order, the first find wins and the
// scan goes on after it. With `records` false the own finders' finds stay C++.
std::vector<Opp> scan(nb::handle self, const Scanner &sc, bool records) {
    struct Finder {
        RunKind kind;
        const rt::Immortal *name, *original;
        bool own;
    };
    // The order matters because the finders overlap. Two adjacent X gates on one qubit also form a
    // single-qubit run, and two RZ gates match both run finders; trying the narrower match first
    // gives them the result that can shorten the circuit.
    Finder finders[3] = {{RunKind::Inverse, &N._find_inverse_pair, &S.original_inverse, false},
                         {RunKind::Rotation, &N._find_rotation_sequence, &S.original_rotation, false},
                         {RunKind::Single, &N._find_single_qubit_sequence, &S.original_single, false}};
    // Decided once per scan. Finders that were not replaced run in C++ on the shared index, while
    // a replaced one is called through Python at each position the scan tries it.
    for (Finder &f : finders) f.own = lumora::rewrite::is_own_method(self, *f.name, *f.original);
    std::vector<Opp> out;
    for (Py_ssize_t i = 0; i < sc.n();) {
        rt::check_signals_every((size_t) i);
        Py_ssize_t next = i + 1;
        for (const Finder &f : finders) {
            Opp o;
            if (f.own) {
                o.found = f.kind == RunKind::Inverse ? find_inverse(sc, i) : find_run(sc, i, f.kind);
                if (!o.found) continue;
                o.start = i;
                o.end = o.found->members.back();
                o.cancel = f.kind == RunKind::Inverse;
                if (records) o.obj = make_opportunity(sc, *o.found);
                // Continues after the last member, so gates lying between members do not start
                // opportunities of their own. A run with members {0, 3} makes the scan go on at 4,
                // without trying 1 or 2.
                next = (Py_ssize_t) o.end + 1;
            } else {
                nb::object ii = nb::int_(i);
                o.obj = call_method(self, *f.name, {ii.ptr()});
                if (o.obj.is_none()) continue;
                // A replaced finder that reports an end before i must not stall the scan.
                o.start = i;
                o.end = rt::as_int(getattr(o.obj, N.end_idx), "end_idx");
                o.cancel = rt::equal(getattr(o.obj, N.description), nb::str(kCancel));
                // If a replaced finder at position 5 reports an end of 2, the next position is 6
                // and not 3, so the loop still advances.
                next = std::max<Py_ssize_t>(i + 1, (Py_ssize_t) o.end + 1);
            }
            out.push_back(std::move(o));
            break;
        }
        i = next;
    }
    return out;
}

nb::object find_fusion_opportunities(Args &a) {
    Scanner sc(fuser_gates(a.self()), true);
    nb::list out;
    // Needs the scan with records on, because otherwise obj would be invalid for the finds of the
    // own finders.
    for (Opp &o : scan(a.self(), sc, true)) out.append(o.obj);
    return out;
}

// One rotation for the stretch [start, end] when its gates on the first gate's
// qubit are rotations about one axis with equal controls and numeric angles and
// no other gate of the stretch touches those controls; None otherwise.
nb::object fused_gate(const Scanner &sc, long long start, long long end, bool cancel) {
    // Positions outside the circuit raise, even for a cancelling record, while a reversed range
    // inside it just yields None below.
    if (start < 0 || start >= sc.n() || end >= sc.n()) lumora::rewrite::raise_list_index();
    if (end < start || cancel) return nb::none();
    const Fields &F = Fields::get();
    const GateInfo &first = sc[(Py_ssize_t) start];
    if (!is_rotation(first.kind) || first.targets.size() != 1) return nb::none();
    const int q = first.targets[0];
    // Starts from an integer zero and adds through Python, so the angles' own number types decide
    // the type of the sum. Angles 0.25 and 0.5 give 0.75.
    nb::object total = nb::int_(0);
    for (Py_ssize_t k = (Py_ssize_t) start; k <= (Py_ssize_t) end; ++k) {
        rt::check_signals_every((size_t) k);
        const GateInfo &g = sc[k];
        // The merged gate takes the place of the first one, so later rotations in effect move
        // ahead of the gates between them. That is fine for gates on unrelated qubits, but an X on
        // a control between two controlled rotations would change when they act, so the merge is
        // refused.
        if (!g.touches(q)) {
            if (g.touches_any(first.controls)) return nb::none();
            continue;
        }
        // Each gate on q must match the first in kind, target and controls. This is also where a
        // mixed single-qubit run that begins with a rotation is turned down.
        if (g.kind != first.kind || g.targets.size() != 1 || g.targets[0] != q ||
            !lumora::rewrite::same_controls(g, first))
            return nb::none();
        nb::object angle = lumora::rewrite::angle_of(getattr(sc.gate(k), F.parameters));
        // An angle that is missing or not a number cannot be added here, so the whole stretch is
        // left unmerged instead of being merged in part.
        if (!lumora::rewrite::is_number(angle)) return nb::none();
        total = rt::add(total, angle);
    }
    nb::handle g0 = sc.gate((Py_ssize_t) start);
    // Targets and controls are copied so that the new gate does not share lists with the gate it
    // replaces. Controls of None are passed on as None.
    nb::object targets = rt::snapshot(getattr(g0, F.targets));
    nb::object controls = getattr(g0, F.controls);
    if (!controls.is_none()) controls = rt::snapshot(controls);
    nb::dict params;
    params[nb::handle(F.angle.get())] = total;
    // The merged gate takes the name of the first gate; the other names are dropped with their
    // gates.
    nb::object name = getattr(g0, F.name);
    return lumora::rewrite::build_gate(Model::get().gate.get(), first.type, targets, controls, params, name);
}

LUMORA_ARGS(CreateArgs, self, opportunity);
// Reads the record by attribute, so an object with start_idx, end_idx and description is enough.
// The gates come from the circuit as it is now; the record's gate_types, qubits and savings are
// not consulted.
nb::object create_fused_gate(Args &a) {
    Scanner sc(fuser_gates(a.self()), false);
    nb::handle opp = a[CreateArgs::opportunity];
    long long start = rt::as_int(getattr(opp, N.start_idx), "start_idx");
    long long end = rt::as_int(getattr(opp, N.end_idx), "end_idx");
    return fused_gate(sc, start, end, rt::equal(getattr(opp, N.description), nb::str(kCancel)));
}

LUMORA_ARGS(ApplyArgs, self, opportunities);
// Gathers opportunities from the scan or the caller, maps them by start position, then walks the
// circuit once, adding to the result either a merged gate or the original. Each opportunity is
// checked against the gates before it takes effect, so one that does not fit leaves them in place.
nb::object apply_fusions(Args &a) {
    nb::handle self = a.self(), given_opps = a[ApplyArgs::opportunities];
    nb::object circuit = getattr(self, N.circuit);
    std::vector<Opp> opps;
    std::unique_ptr<Scanner> scanner;
    // Needs both conditions: a replaced find_fusion_opportunities must be called so that its
    // choice counts. Replaced single finders do not prevent this path, because scan handles them
    // itself.
    if (given_opps.is_none() && lumora::rewrite::is_own_method(self, N.find_fusion_opportunities, S.original_find)) {
        // The fuser's own scan, without building records nobody reads.
        scanner = std::make_unique<Scanner>(lumora::rewrite::gate_list(circuit), true);
        opps = scan(self, *scanner, false);
    } else {
        nb::object given =
            given_opps.is_none() ? call_method(self, N.find_fusion_opportunities) : nb::borrow(given_opps);
        // Works on a copy, since the attribute reads in the loop can run Python code that might
        // alter the caller's list.
        nb::object items = rt::snapshot(given);
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.ptr()); ++k) {
            Opp o;
            o.obj = nb::borrow(PyList_GET_ITEM(items.ptr(), k));
            o.start = rt::as_int(getattr(o.obj, N.start_idx), "start_idx");
            o.end = rt::as_int(getattr(o.obj, N.end_idx), "end_idx");
            o.cancel = rt::equal(getattr(o.obj, N.description), nb::str(kCancel));
            opps.push_back(std::move(o));
        }
        // Created after the Python calls above, so it reflects the circuit as they left it. No
        // index is needed, since applying opportunities does not use next.
        scanner = std::make_unique<Scanner>(lumora::rewrite::gate_list(circuit), false);
    }
    // The first opportunity for each start; ranges that start before the
    // circuit or end before they start name no gates and are ignored.
    std::unordered_map<long long, const Opp *> first_at;
    // The map stores pointers into opps, so opps must not grow from here on. emplace keeps the
    // entry already present, which is how the first opportunity for a start wins.
    for (const Opp &o : opps)
        if (o.start >= 0 && o.end >= o.start) first_at.emplace(o.start, &o);
    const Scanner &sc = *scanner;
    const Py_ssize_t n = sc.n();
    const bool own_create = lumora::rewrite::is_own_method(self, N._create_fused_gate, S.original_create);
    lumora::rewrite::Rebuild out(circuit);
    for (Py_ssize_t i = 0; i < n;) {
        rt::check_signals_every((size_t) i);
        auto it = first_at.find(i);
        if (it != first_at.end()) {
            const Opp &o = *it->second;
            if (o.cancel) {
                // The record is not taken at its word: the two gates must be neighbours and
                // inverse in the circuit itself. Otherwise gate i is kept and the walk moves on by
                // one.
                if (o.end == i + 1 && i + 1 < n && inverse_pair(sc, i)) {
                    // Neither gate has been added to the result, so skipping both is the
                    // cancellation.
                    i += 2;
                    continue;
                }
            } else {
                nb::object fused;
                if (own_create) {
                    fused = fused_gate(sc, i, o.end, false);
                } else {
                    // A replaced _create_fused_gate expects a record, so it is built at this point
                    // if the scan kept only the run.
                    nb::object record = o.obj.is_valid() ? o.obj : make_opportunity(sc, *o.found);
                    fused = call_method(self, N._create_fused_gate, {record.ptr()});
                }
                // On None nothing is skipped: gate i is added below and the walk advances by one,
                // so an opportunity that starts inside the stretch can still apply.
                if (!fused.is_none()) {
                    // fused_gate has already checked this bound, but a replaced method may return
                    // a gate for a range that runs past the end, and the loop below would then
                    // read beyond the gates.
                    if (o.end >= n) lumora::rewrite::raise_list_index();
                    out.readd(fused);
                    // The gates between the run's members stay, in order.
                    const GateInfo &first = sc[i];
                    // A run's members are recognised by touching the first gate's target, because
                    // a caller's record has no member list. For RZ on 0, X on 1, RZ on 0 the
                    // result is the merged RZ followed by the X.
                    for (Py_ssize_t k = i + 1; k <= (Py_ssize_t) o.end; ++k)
                        if (first.targets.empty() || !sc[k].touches(first.targets[0])) out.readd(sc.gate(k));
                    i = (Py_ssize_t) o.end + 1;
                    continue;
                }
            }
        }
        // The default path, taken where no opportunity starts or where one was turned down.
        out.readd(sc.gate(i));
        i += 1;
    }
    return out.result();
}

// ------------------------------------------------------------------ entry points

nb::object new_fuser(nb::handle circuit) {
    PyObject *argv[] = {circuit.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(S.globals("GateFuser").ptr(), argv, 1, nullptr));
}

bool contains(nb::handle text, const char *part) {
    // Same as Python's "in" test. A negative result means an exception is pending, which the check
    // passes on instead of reading it as "not found".
    int r = PySequence_Contains(text.ptr(), nb::str(part).ptr());
    rt::check(r >= 0);
    return r == 1;
}

// Takes the opportunities of a normal scan and keeps one sort by the wording of the description.
// The text for inverse pairs contains neither word, so both functions leave such pairs in place.
nb::object fuse_filtered(nb::handle circuit, bool rotations) {
    nb::object fuser = new_fuser(circuit);
    nb::object found = rt::snapshot(call_method(fuser, N.find_fusion_opportunities));
    nb::list kept;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(found.ptr()); ++k) {
        nb::handle o = PyList_GET_ITEM(found.ptr(), k);
        nb::object d = getattr(o, N.description);
        bool keep = rotations ? contains(d.attr("lower")(), "rotation") : contains(d, "single-qubit");
        if (keep) kept.append(o);
    }
    // An empty list is passed as it is. It is not None, so apply_fusions applies nothing instead
    // of starting a scan of its own that would bring back what was filtered out.
    return call_method(fuser, N.apply_fusions, {kept.ptr()});
}

LUMORA_ARGS(InitArgs, self, circuit);
LUMORA_ARGS(CircuitArgs, circuit);

} // namespace

LUMORA_MODULE(mergewright, m) {
    N.intern_all();
    // Gives new_fuser access to the module's names, which it needs to find GateFuser when an entry
    // point is called.
    S.globals.bind(m);
    lumora::optimization::export_pass_names(m, {"List", "Tuple", "Optional", "Dict"});
    m.attr("__doc__") = "Gate fusion: cancel adjacent inverse pairs and combine runs of like rotations.";

    {
        rt::ClassBuilder cb(m, "FusionOpportunity", {}, "Represents an opportunity to fuse gates.");
        cb.field("start_idx", "int")
            .field("end_idx", "int")
            .field("gate_types", "List[GateType]")
            .field("qubits", "List[int]")
            .field("description", "str")
            .field("savings", "int");
        S.fusion_opportunity_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "GateFuser", {}, "Identifies and applies gate fusion optimizations.");
        cb.method(
              "__init__", rt::sig<InitArgs>({Arg("circuit")}),
              [](Args &a) {
                  rt::setattr(a.self(), N.circuit, a[InitArgs::circuit]);
                  return nb::none();
              },
              "Work on circuit (a UnifiedCircuit), held by reference and never modified.")
            .method("find_fusion_opportunities", {}, find_fusion_opportunities,
                    "Find all gate fusion opportunities in circuit.\n\n"
                    "One left-to-right scan tries at each position an adjacent inverse pair, then a\n"
                    "rotation run, then a single-qubit run, and goes on after what it found; each gate\n"
                    "belongs to at most one FusionOpportunity.")
            .method("apply_fusions", rt::sig<ApplyArgs>({Arg("opportunities", Kind::List).none()}), apply_fusions,
                    "Apply fusion optimizations to circuit.\n\n"
                    "Inverse pairs are dropped and rotation runs become one rotation by the summed\n"
                    "angle (when their controls agree and every angle is a number). Runs of mixed\n"
                    "single-qubit gates are kept as they are, since no single gate type can stand\n"
                    "for them.\n\n"
                    "Args:\n    opportunities: The opportunities to apply (None: find_fusion_opportunities())\n\n"
                    "Returns:\n    A new UnifiedCircuit")
            .method(
                "_find_single_qubit_sequence", rt::sig<FinderArgs>({Arg("start_idx", Kind::Int)}),
                [](Args &a) { return finder_method(a, RunKind::Single); },
                "Find sequence of single-qubit gates on same qubit.")
            .method(
                "_find_rotation_sequence", rt::sig<FinderArgs>({Arg("start_idx", Kind::Int)}),
                [](Args &a) { return finder_method(a, RunKind::Rotation); },
                "Find sequence of rotation gates that can be combined.")
            .method(
                "_find_inverse_pair", rt::sig<FinderArgs>({Arg("start_idx", Kind::Int)}),
                [](Args &a) { return finder_method(a, RunKind::Inverse); }, "Find pairs of inverse gates that cancel.")
            .method("_create_fused_gate", rt::sig<CreateArgs>({Arg("opportunity")}), create_fused_gate,
                    "Create a single gate representing the fused operation.");
        nb::object cls = cb.build();
        // Read from the class dict right after the class is built, before calling code can patch
        // it. These are the reference objects for the own-method tests, so each key must match the
        // name its method was registered under.
        nb::object d = cls.attr("__dict__");
        S.original_find.set(d["find_fusion_opportunities"]);
        S.original_inverse.set(d["_find_inverse_pair"]);
        S.original_rotation.set(d["_find_rotation_sequence"]);
        S.original_single.set(d["_find_single_qubit_sequence"]);
        S.original_create.set(d["_create_fused_gate"]);
    }
    rt::def(
        m, "fuse_single_qubit_gates", rt::sig<CircuitArgs>({Arg("circuit")}),
        [](Args &a) { return fuse_filtered(a[CircuitArgs::circuit], false); },
        "Apply only the single-qubit-run opportunities; returns a new circuit.\n\n"
        "Such runs mix gate types (runs of one rotation type are rotation runs), and mixed\n"
        "runs are never merged, so the gates come back unchanged; use fuse_rotation_gates or\n"
        "GateFuser.apply_fusions to shorten a circuit.");
    rt::def(
        m, "fuse_rotation_gates", rt::sig<CircuitArgs>({Arg("circuit")}),
        [](Args &a) { return fuse_filtered(a[CircuitArgs::circuit], true); },
        "Combine consecutive rotation gates of same type.\n\n"
        "Only the rotation-run opportunities are applied (inverse pairs stay); returns a new\n"
        "circuit.");
    // Hands back whatever the fuser's find method returns; the circuit is only read.
    rt::def(
        m, "identify_fusion_opportunities", rt::sig<CircuitArgs>({Arg("circuit")}),
        [](Args &a) { return call_method(new_fuser(a[CircuitArgs::circuit]), N.find_fusion_opportunities); },
        "Identify all fusion opportunities without applying them.");
}
