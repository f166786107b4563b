// Shrinks IonQ JSON gate lists while a model trains: a depth schedule (depth is
// the gate count) and three passes, rotation merging, identity removal and
// thinning of the middle entangling gates.
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Classifies a gate list once into Items, hands that vector from pass to pass, and builds a Python
// list again at the end. optimize runs the enabled passes in a fixed order: merging comes first,
// so rotations that cancel become near-zero angles for identity removal to drop, and pruning comes
// last, so it counts only the survivors. The target gate count comes from the call, from
// depth_for, or from the current_depth attribute, which init sets and depth_for overwrites. The
// single-pass methods wrap the same item functions and do not read the enable flags.
constexpr const char *kModule = "lumora.ml.reshaper";
rt::Logger logger(kModule);
constexpr double kTwoPi = 2.0 * M_PI;

// Gate keys, the gate names the passes know, and the optimizer's attributes.
LUMORA_NAMES(gate, target, targets, rotation, control, controls, circuit, qubits, get, copy, rx, ry, rz, p, cnot, cz,
             swap, ms, initial_depth, min_depth, adaptation_schedule, enable_gate_merging, enable_identity_removal,
             enable_entanglement_pruning, identity_threshold, current_depth);

// Python's float %: the result takes the sign of the divisor.
double py_mod(double x, double y) {
    // fmod takes the sign of x, so a nonzero remainder on the wrong side is moved up by y: x =
    // -1.0 with y = 2*pi gives -1.0, then about 5.283.
    double m = std::fmod(x, y);
    if (m != 0.0) {
        if ((y < 0) != (m < 0)) m += y;
    } else {
        // A zero remainder also takes the divisor's sign, so x = -2*pi gives 0.0 and not -0.0.
        m = std::copysign(0.0, y);
    }
    return m;
}

// gate.get(key), or an invalid object when missing (dicts fast, other objects through their get).
nb::object gate_get(nb::handle gate, const rt::Immortal &key) {
    if (PyDict_CheckExact(gate.ptr())) {
        // The lookup returns a borrowed reference, and null both for a missing key and for an
        // error. The PyErr_Occurred check tells the two apart, and nb::borrow takes a reference of
        // its own.
        PyObject *v = PyDict_GetItemWithError(gate.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v ? nb::borrow(v) : nb::object();
    }
    nb::object getter = rt::getattr(gate, N.get);
    nb::object v = getter(nb::handle(key.ptr()));
    // A one-argument get() answers None for a missing key, so None becomes the invalid object that
    // callers test with is_valid().
    return v.is_none() ? nb::object() : v;
}

// Gate kinds by name: 1-3 the rotations rx, ry, rz; 4 the phase gate; 5 entangling.
enum Code : int { Other = 0, RX = 1, RY = 2, RZ = 3, Phase = 4, Entangling = 5 };

int code_of_name(nb::handle name) {
    PyObject *o = name.ptr();
    // Names written as literals are interned: pointer checks settle most gates.
    if (o == N.rx.ptr()) return RX;
    if (o == N.ry.ptr()) return RY;
    if (o == N.rz.ptr()) return RZ;
    if (o == N.p.ptr()) return Phase;
    if (o == N.cnot.ptr() || o == N.cz.ptr() || o == N.swap.ptr() || o == N.ms.ptr()) return Entangling;
    // A name that is not a string is no error: the gate becomes Other, which every pass carries
    // through unchanged.
    if (!PyUnicode_Check(o)) return Other;
    // Equal text can live in a different string object, for example one built at run time, so the
    // pointer checks may miss it and the text is compared here. The match is exact: "RX" in
    // capitals ends up as Other.
    static const std::pair<const char *, int> table[] = {{"rx", RX},           {"ry", RY},           {"rz", RZ},
                                                         {"p", Phase},         {"cnot", Entangling}, {"cz", Entangling},
                                                         {"swap", Entangling}, {"ms", Entangling}};
    for (const auto &e : table)
        if (PyUnicode_CompareWithASCIIString(o, e.first) == 0) return e.second;
    return Other;
}

// A controlled rotation is not a plain rotation: rx(2*pi) controlled is not the
// identity, and merging it with an uncontrolled neighbour changes the circuit.
bool controlled(nb::handle gate) {
    return gate_get(gate, N.control).is_valid() || gate_get(gate, N.controls).is_valid();
}

// A gate without a rotation counts as angle 0.0, so it adds nothing to a merge, and identity
// removal drops it for any positive threshold.
double rotation_of(nb::handle gate) {
    nb::object r = gate_get(gate, N.rotation);
    if (!r.is_valid()) return 0.0;
    return rt::to_double(r);
}

// Finds the qubit that merging compares. A falsy target such as 0 falls through to the first entry
// of targets, and to None when there is no targets key, so two gates that both have target 0 and
// no targets still compare equal. An empty targets sequence raises.
nb::object target_of(nb::handle gate) {
    nb::object t = gate_get(gate, N.target);
    if (t.is_valid() && rt::truthy(t)) return t;
    nb::object ts = gate_get(gate, N.targets);
    if (!ts.is_valid()) return nb::none();
    return rt::steal_or_throw(PySequence_GetItem(ts.ptr(), 0));
}

// Accepts exact lists only, not subclasses, since the callers go on to read the size with the
// unchecked PyList macros.
nb::list gates_arg(nb::handle g) {
    if (!PyList_CheckExact(g.ptr())) rt::raise_arg_type("gates", "list", g, PyList_Check(g.ptr()));
    return nb::borrow<nb::list>(g);
}

// One gate with what classify learned about it, so later passes need not look up its name or
// controls again. rot has a meaning only while has_rot is true; otherwise the angle is still to be
// read from the gate with rotation_of.
struct Item {
    nb::object gate;
    int code = Other;
    bool ctrl = false;
    bool has_rot = false; // rot already known (a merged or reduced rotation)
    double rot = 0.0;
};
using Items = std::vector<Item>;

// Passes work on a snapshot: a gate's own get() may run code that changes the caller's list.
Items classify(nb::handle list) {
    // The slice is a new list with its own references, so the unchecked size and item reads below
    // stay valid even if a get() call shrinks the original.
    nb::object snap = rt::steal_or_throw(PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX));
    Py_ssize_t n = PyList_GET_SIZE(snap.ptr());
    Items items((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Item &it = items[(size_t) i];
        it.gate = nb::borrow(PyList_GET_ITEM(snap.ptr(), i));
        nb::object name = gate_get(it.gate, N.gate);
        it.code = name.is_valid() ? code_of_name(name) : Other;
        // Controls are looked up only for rotations and phase gates, the kinds whose handling
        // depends on them. For Entangling and Other, ctrl stays false whatever the gate holds.
        if (it.code >= RX && it.code <= Phase) it.ctrl = controlled(it.gate);
        // Looks for a pending signal once every 65536 gates, so Ctrl+C can interrupt a very long
        // list at little cost.
        if ((i & 0xFFFF) == 0xFFFF && PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    return items;
}

// PyList_SET_ITEM takes over a reference, hence Py_NewRef: the items keep theirs. The gate objects
// are shared with the input unless merging has replaced them by copies.
nb::list to_list(const Items &items) {
    nb::list out = nb::steal<nb::list>(rt::check(PyList_New((Py_ssize_t) items.size())));
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(out.ptr(), (Py_ssize_t) i, Py_NewRef(items[i].gate.ptr()));
    return out;
}

// Relies on RX, RY and RZ being consecutive in Code. Phase lies outside the range, so phase gates
// are never merged, though identity removal does handle them.
bool plain_rotation(const Item &it) { return it.code >= RX && it.code <= RZ && !it.ctrl; }

// Replaces each run of neighbouring plain rotations of one kind on one target by a single gate
// with the summed angle: rx(4.0), rx(3.0) on the same target becomes rx(7.0 - 2*pi), about 0.717.
// A gate of any other sort in between ends the run, even one on another qubit. Takes its input by
// value, since passed-through gates are moved out of it.
Items merge_items(Items in) {
    if (in.size() < 2) return in;
    Items out;
    out.reserve(in.size());
    // Caches targets by input index and keeps them alive, because t below is only a borrowed
    // handle. The target that ends one run is reused when that gate starts the next.
    std::vector<nb::object> targets(in.size());
    auto target = [&](size_t k) -> nb::handle {
        if (!targets[k].is_valid()) targets[k] = target_of(in[k].gate);
        return targets[k];
    };
    size_t i = 0;
    while (i < in.size()) {
        if (!plain_rotation(in[i])) {
            out.push_back(std::move(in[i]));
            ++i;
            continue;
        }
        nb::handle t = target(i);
        double sum = rotation_of(in[i].gate);
        size_t j = i + 1;
        // The cheap code and control tests come first, so target lookup and Python equality run
        // only for gates that could really merge.
        while (j < in.size() && in[j].code == in[i].code && !in[j].ctrl && rt::equal(target(j), t)) {
            sum += rotation_of(in[j].gate);
            ++j;
        }
        // The first gate of the run is copied before its rotation is set, so the caller's gate
        // stays unchanged and its other keys carry over. A run of one gate is copied and reduced
        // as well.
        nb::handle g = in[i].gate;
        nb::object merged =
            PyDict_CheckExact(g.ptr()) ? rt::steal_or_throw(PyDict_Copy(g.ptr())) : rt::call_method(g, N.copy);
        double reduced = py_mod(sum, kTwoPi);
        rt::set_item(merged, N.rotation, rt::py_float(reduced));
        Item m;
        m.gate = std::move(merged);
        m.code = in[i].code;
        // Stores the reduced angle so that identity_items need not read it back from the Python
        // object.
        m.has_rot = true;
        m.rot = reduced;
        out.push_back(std::move(m));
        i = j;
        if ((out.size() & 0xFFFF) == 0xFFFF && PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    return out;
}

// Drops uncontrolled rotations and phase gates whose angle is close to a multiple of 2*pi, and
// keeps the order of the rest. The angle is taken from rot when merging has already computed it.
Items identity_items(Items in, double threshold) {
    Items out;
    out.reserve(in.size());
    for (Item &it : in) {
        if (it.code >= RX && it.code <= Phase && !it.ctrl) {
            double a = py_mod(std::fabs(it.has_rot ? it.rot : rotation_of(it.gate)), kTwoPi);
            // Both ends of the circle count: with threshold 1e-6, angles 5e-7 and 2*pi - 5e-7 are
            // both dropped. The comparisons are strict, so threshold 0 keeps even an angle of
            // exactly 0, and a NaN angle is kept too.
            if (a < threshold || a > kTwoPi - threshold) continue;
        }
        out.push_back(std::move(it));
    }
    return out;
}

// Returns false (items untouched) when nothing is pruned by rule.
bool prune_items(Items &items, long long target) {
    size_t n = items.size();
    if ((long long) n <= target) return false;
    std::vector<size_t> ent;
    for (size_t i = 0; i < n; ++i)
        if (items[i].code == Entangling) ent.push_back(i);
    long long remove = (long long) n - target;
    // The first and last entangling gates always stay, so there must be at least three for one to
    // be removable.
    if (ent.size() < 3 || remove <= 0) return false;
    std::vector<size_t> middle(ent.begin() + 1, ent.end() - 1);
    long long m = (long long) middle.size();
    // Removal is capped by the number of middle gates, so the result can stay above target when
    // the rest of the circuit is not entangling.
    long long k_n = remove < m ? remove : m;
    // Spreads the removals over the middle gates: with m = 6 and k_n = 4 the step is 1.5, and the
    // loop drops middle positions 0, 1, 3 and 4. As k_n never exceeds m, the step is at least 1
    // and no position is picked twice.
    double step = (double) m / (double) (k_n > 1 ? k_n : 1);
    std::vector<char> drop(n, 0);
    for (long long k = 0; k < k_n; ++k) {
        long long idx = (long long) ((double) k * step);
        if (idx < m) drop[middle[(size_t) idx]] = 1;
    }
    // Items are moved only from here on, after the last early return, so a false result leaves the
    // caller's vector intact.
    Items kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (!drop[i]) kept.push_back(std::move(items[i]));
    items = std::move(kept);
    return true;
}

// Lists with fewer than two gates come back as the same object, with the angle not reduced; longer
// ones give a new list.
nb::object merge_rotations(nb::list given) {
    if (PyList_GET_SIZE(given.ptr()) < 2) return given;
    return to_list(merge_items(classify(given)));
}

nb::object remove_identities(nb::list given, double threshold) {
    return to_list(identity_items(classify(given), threshold));
}

// Returns the given list itself when it already meets the target or has nothing to prune, so a
// caller must not assume the result is a copy.
nb::object prune(nb::list given, long long target) {
    if ((long long) PyList_GET_SIZE(given.ptr()) <= target) return given;
    Items items = classify(given);
    if (!prune_items(items, target)) return given;
    return to_list(items);
}

// Computes the target for an epoch and stores it in current_depth, which a later optimize call
// without arguments uses. With initial 4, min 2 and epoch 5 of 10, linear gives 3, step gives 3,
// and exponential gives about 2.45, rounded up to 3.
long long depth_for(nb::handle self, long long epoch, long long total) {
    // A total of zero or less is treated as 1, which avoids dividing by zero.
    double progress = (double) epoch / (double) (total > 1 ? total : 1);
    double I = (double) rt::as_ll(rt::getattr(self, N.initial_depth));
    double M = (double) rt::as_ll(rt::getattr(self, N.min_depth));
    nb::object sched = rt::getattr(self, N.adaptation_schedule);
    std::string s = PyUnicode_Check(sched.ptr()) ? rt::str(sched) : std::string();
    double raw;
    if (s == "exponential") {
        raw = M + (I - M) * std::exp(-3.0 * progress);
    } else if (s == "step") {
        // The bounds belong to the later stage: progress of exactly 0.3 already gives the
        // midpoint, and exactly 0.7 gives M.
        raw = progress < 0.3 ? I : progress < 0.7 ? (I + M) / 2.0 : M;
    } else {
        if (s != "linear") logger.warning("Unknown schedule '" + rt::str(sched) + "', using linear");
        raw = I - (I - M) * progress;
    }
    double c = std::ceil(raw);
    // Converting a double outside the long long range is undefined in C++, so NaN, infinities and
    // magnitudes above 9.0e18, just under that range's limit, are rejected before the cast.
    if (!std::isfinite(c) || std::fabs(c) > 9.0e18) rt::raise_value_error("depth schedule gives a non-finite depth");
    long long depth = (long long) c;
    rt::setattr(self, N.current_depth, rt::py_int(depth));
    return depth;
}

// Formats the names like a Python list for the debug line, such as ['gate_merging',
// 'identity_removal'], or [] when no pass was enabled.
std::string techniques_text(const std::vector<const char *> &t) {
    std::string s = "[";
    for (size_t i = 0; i < t.size(); ++i) s += (i ? ", '" : "'") + std::string(t[i]) + "'";
    return s + "]";
}

LUMORA_ARGS(OptimizeArgs, self, circuit, target_depth, epoch, total_epochs);
// An explicit target_depth wins. Otherwise epoch and total_epochs must both be given for the
// schedule to run; with only one of them, the stored current_depth is used and left as it is.
nb::object optimize(Args &a) {
    using P = OptimizeArgs;
    nb::handle self = a.self();
    long long target;
    if (!a.is_none(P::target_depth)) target = a.to_int(P::target_depth);
    else if (!a.is_none(P::epoch) && !a.is_none(P::total_epochs))
        target = depth_for(self, a.to_int(P::epoch), a.to_int(P::total_epochs));
    else target = rt::as_ll(rt::getattr(self, N.current_depth));
    nb::handle circuit = a[P::circuit];
    nb::object raw = rt::dict_get(circuit, N.circuit);
    // A circuit dict without a "circuit" key is treated as an empty gate list, not as an error.
    nb::object given = raw.is_valid() ? raw : nb::object(nb::list());
    nb::list gates = gates_arg(given);
    Py_ssize_t input = PyList_GET_SIZE(gates.ptr());
    std::vector<const char *> techniques;
    Items items = classify(gates);
    if (rt::truthy(rt::getattr(self, N.enable_gate_merging))) {
        items = merge_items(std::move(items));
        techniques.push_back("gate_merging");
    }
    if (rt::truthy(rt::getattr(self, N.enable_identity_removal))) {
        items = identity_items(std::move(items), rt::to_double(rt::getattr(self, N.identity_threshold)));
        techniques.push_back("identity_removal");
    }
    // The size is taken after the earlier passes, so a circuit they have already brought down to
    // the target loses no entangling gates.
    if (rt::truthy(rt::getattr(self, N.enable_entanglement_pruning)) && (long long) items.size() > target) {
        prune_items(items, target);
        techniques.push_back("entanglement_pruning");
    }
    // Always a new list: the result must not alias the caller's circuit.
    nb::object final_gates = to_list(items);
    Py_ssize_t out = PyList_GET_SIZE(final_gates.ptr());
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Circuit optimization: " + std::to_string(input) + "\u2192" + std::to_string(out) + " depth, " +
                     std::to_string(input) + "\u2192" + std::to_string(out) +
                     " gates, techniques=" + techniques_text(techniques));
    // The result carries only qubits and circuit; other keys of the input dict are not copied. A
    // missing qubits entry becomes 0.
    nb::object q = rt::dict_get(circuit, N.qubits);
    nb::dict result;
    nb::object qubits = q.is_valid() ? q : rt::py_int(0);
    rt::set_item(result, "qubits", qubits);
    rt::set_item(result, "circuit", final_gates);
    return std::move(result);
}

LUMORA_ARGS(InitArgs, self, initial_depth, min_depth, adaptation_schedule, enable_gate_merging, enable_identity_removal,
            enable_entanglement_pruning, identity_threshold);
// Stores the settings as plain attributes, which the other methods read afresh on each call, so a
// later change from Python takes effect at the next call.
nb::object init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    rt::setattr(self, N.initial_depth, a[P::initial_depth]);
    rt::setattr(self, N.min_depth, a[P::min_depth]);
    rt::setattr(self, N.adaptation_schedule, a[P::adaptation_schedule]);
    rt::setattr(self, N.enable_gate_merging, a[P::enable_gate_merging]);
    rt::setattr(self, N.enable_identity_removal, a[P::enable_identity_removal]);
    rt::setattr(self, N.enable_entanglement_pruning, a[P::enable_entanglement_pruning]);
    rt::setattr(self, N.identity_threshold, a[P::identity_threshold]);
    // Starting at initial_depth gives optimize a target even before any epoch has been scheduled.
    rt::setattr(self, N.current_depth, a[P::initial_depth]);
    if (logger.enabled(rt::Logger::INFO))
        logger.info("Initialized adaptive circuit optimizer: depth " + rt::str(a[P::initial_depth]) + "\u2192" +
                    rt::str(a[P::min_depth]) + ", schedule=" + rt::str(a[P::adaptation_schedule]));
    return nb::none();
}

// Builds both dicts anew from the live attributes, so changing the result does not alter the
// optimizer.
nb::object stats(Args &a) {
    nb::handle self = a.self();
    nb::dict d, en;
    rt::set_item(d, "current_depth", rt::getattr(self, N.current_depth));
    rt::set_item(d, "min_depth", rt::getattr(self, N.min_depth));
    rt::set_item(d, "initial_depth", rt::getattr(self, N.initial_depth));
    rt::set_item(d, "adaptation_schedule", rt::getattr(self, N.adaptation_schedule));
    rt::set_item(en, "gate_merging", rt::getattr(self, N.enable_gate_merging));
    rt::set_item(en, "identity_removal", rt::getattr(self, N.enable_identity_removal));
    rt::set_item(en, "entanglement_pruning", rt::getattr(self, N.enable_entanglement_pruning));
    rt::set_item(d, "optimizations_enabled", en);
    return std::move(d);
}

LUMORA_ARGS(DepthArgs, self, epoch, total_epochs);
nb::object depth_for_epoch(Args &a) {
    return rt::py_int(depth_for(a.self(), a.to_int(DepthArgs::epoch), a.to_int(DepthArgs::total_epochs)));
}

// _merge_rotations and _compute_depth
LUMORA_ARGS(GatesArgs, self, gates);
nb::object merge_rotations_of(Args &a) { return merge_rotations(gates_arg(a[GatesArgs::gates])); }
nb::object compute_depth(Args &a) { return rt::py_int(PyList_GET_SIZE(gates_arg(a[GatesArgs::gates]).ptr())); }

LUMORA_ARGS(IdentityArgs, self, gates, threshold);
// Uses the threshold passed in the call; the identity_threshold attribute is not read here.
nb::object remove_identities_of(Args &a) {
    return remove_identities(gates_arg(a[IdentityArgs::gates]), a.to_double(IdentityArgs::threshold));
}

LUMORA_ARGS(PruneArgs, self, gates, target_depth);
nb::object prune_of(Args &a) { return prune(gates_arg(a[PruneArgs::gates]), a.to_int(PruneArgs::target_depth)); }

} // namespace

LUMORA_MODULE(reshaper, m) {
    m.attr("__doc__") = "Shrinks IonQ JSON gate lists during training by a depth schedule and simplification passes.";
    // Comes before the classes are built: gate lookups use these names as keys, and code_of_name
    // compares pointers against them.
    N.intern_all();
    {
        rt::ClassBuilder cb(m, "CircuitOptimizationResult", {}, "Result of circuit optimization");
        cb.field("original_depth", "int")
            .field("optimized_depth", "int")
            .field("original_gate_count", "int")
            .field("optimized_gate_count", "int")
            .field("optimization_time_ms", "float")
            .field("techniques_applied", "List[str]");
        cb.build_dataclass();
    }
    rt::ClassBuilder cb(m, "AdaptiveCircuitOptimizer", {},
                        "Simplifies IonQ JSON gate lists during training. Depth is the gate count; the\n"
                        "schedule cuts it from the first epoch on, and pruning of entangling gates is lossy\n"
                        "by design (it changes what the circuit computes).\n\n"
                        "Args:\n"
                        "    initial_depth: target gate count at epoch 0\n"
                        "    min_depth: target gate count at the last epoch\n"
                        "    adaptation_schedule: \"linear\", \"exponential\" or \"step\" (anything else is linear)\n"
                        "    enable_gate_merging: merge adjacent rotations of one kind on the same qubit\n"
                        "    enable_identity_removal: drop rotations within identity_threshold of a multiple of 2*pi\n"
                        "    enable_entanglement_pruning: drop entangling gates down to the target depth\n"
                        "    identity_threshold: that tolerance, in radians");
    // Each Arg list follows the order of its LUMORA_ARGS declaration, leaving out self. Keep the
    // two in step when adding or moving a parameter.
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("initial_depth", Kind::Int).def(4), Arg("min_depth", Kind::Int).def(2),
                                 Arg("adaptation_schedule", Kind::Str).def("linear"),
                                 Arg("enable_gate_merging", Kind::Bool).def(true),
                                 Arg("enable_identity_removal", Kind::Bool).def(true),
                                 Arg("enable_entanglement_pruning", Kind::Bool).def(true),
                                 Arg("identity_threshold", Kind::Float).def(1e-6)}),
              init)
        .method("get_depth_for_epoch", rt::sig<DepthArgs>({Arg("epoch", Kind::Int), Arg("total_epochs", Kind::Int)}),
                depth_for_epoch, "Target depth (gate count) for the epoch; stored in current_depth.")
        .method("optimize_circuit",
                rt::sig<OptimizeArgs>({Arg("circuit", Kind::Dict), Arg("target_depth", Kind::Int).none(),
                                       Arg("epoch", Kind::Int).none(), Arg("total_epochs", Kind::Int).none()}),
                optimize, "Run the enabled passes towards the target depth; returns a new circuit dict.")
        .method("_merge_rotations", rt::sig<GatesArgs>({Arg("gates")}), merge_rotations_of,
                "Merge adjacent equal rotations on one target; angles reduced into [0, 2*pi).")
        .method("_remove_identity_gates", rt::sig<IdentityArgs>({Arg("gates"), Arg("threshold", Kind::Float)}),
                remove_identities_of,
                "Drop rotations and phase gates by an angle within threshold of a multiple of 2*pi.")
        .method("_prune_entanglement", rt::sig<PruneArgs>({Arg("gates"), Arg("target_depth", Kind::Int)}), prune_of,
                "Remove middle entangling gates evenly until the target gate count is met.")
        .method("_compute_depth", rt::sig<GatesArgs>({Arg("gates")}), compute_depth, "Number of gates.")
        .method("get_statistics", {}, stats, "Depths, schedule and enabled passes as a new dict.");
    cb.build();
}
