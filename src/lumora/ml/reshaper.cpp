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

constexpr const char *kModule = "lumora.ml.reshaper";
rt::Logger logger(kModule);
constexpr double kTwoPi = 2.0 * M_PI;

struct Names {
    rt::Immortal gate, target, targets, rotation, control, controls, circuit, qubits, get, empty;
};
Names N;

nb::object py_float(double v) { return rt::steal_or_throw(PyFloat_FromDouble(v)); }
nb::object py_int(long long v) { return rt::steal_or_throw(PyLong_FromLongLong(v)); }
long long as_ll(nb::handle o) {
    long long r = PyLong_AsLongLong(o.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}
void set(nb::handle self, const char *name, nb::handle v) { rt::check(PyObject_SetAttrString(self.ptr(), name, v.ptr()) == 0); }
void set_item(nb::handle d, const char *k, nb::handle v) { rt::check(PyDict_SetItemString(d.ptr(), k, v.ptr()) == 0); }

// Python's float %: the result takes the sign of the divisor.
double py_mod(double x, double y) {
    double m = std::fmod(x, y);
    if (m != 0.0) {
        if ((y < 0) != (m < 0)) m += y;
    } else {
        m = std::copysign(0.0, y);
    }
    return m;
}

// gate.get(key), or an invalid object when missing (dicts fast, other objects through their get).
nb::object gate_get(nb::handle gate, const rt::Immortal &key) {
    if (PyDict_CheckExact(gate.ptr())) {
        PyObject *v = PyDict_GetItemWithError(gate.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v ? nb::borrow(v) : nb::object();
    }
    nb::object getter = rt::getattr(gate, N.get);
    nb::object v = getter(nb::handle(key.ptr()));
    return v.is_none() ? nb::object() : v;
}

// Gate kinds by name: 1-3 the rotations rx, ry, rz; 4 the phase gate; 5 entangling.
enum Code : int { Other = 0, RX = 1, RY = 2, RZ = 3, Phase = 4, Entangling = 5 };

struct Interned {
    rt::Immortal rx, ry, rz, p, cnot, cz, swap, ms;
};
Interned K;

int code_of_name(nb::handle name) {
    PyObject *o = name.ptr();
    // Names written as literals are interned: pointer checks settle most gates.
    if (o == K.rx.ptr()) return RX;
    if (o == K.ry.ptr()) return RY;
    if (o == K.rz.ptr()) return RZ;
    if (o == K.p.ptr()) return Phase;
    if (o == K.cnot.ptr() || o == K.cz.ptr() || o == K.swap.ptr() || o == K.ms.ptr()) return Entangling;
    if (!PyUnicode_Check(o)) return Other;
    static const std::pair<const char *, int> table[] = {{"rx", RX}, {"ry", RY}, {"rz", RZ}, {"p", Phase},
                                                         {"cnot", Entangling}, {"cz", Entangling},
                                                         {"swap", Entangling}, {"ms", Entangling}};
    for (const auto &e : table)
        if (PyUnicode_CompareWithASCIIString(o, e.first) == 0) return e.second;
    return Other;
}

// A controlled rotation is not a plain rotation: rx(2*pi) controlled is not the
// identity, and merging it with an uncontrolled neighbour changes the circuit.
bool controlled(nb::handle gate) { return gate_get(gate, N.control).is_valid() || gate_get(gate, N.controls).is_valid(); }

double rotation_of(nb::handle gate) {
    nb::object r = gate_get(gate, N.rotation);
    if (!r.is_valid()) return 0.0;
    return rt::to_double(r);
}

nb::object target_of(nb::handle gate) {
    nb::object t = gate_get(gate, N.target);
    if (t.is_valid() && rt::truthy(t)) return t;
    nb::object ts = gate_get(gate, N.targets);
    if (!ts.is_valid()) return nb::none();
    return rt::steal_or_throw(PySequence_GetItem(ts.ptr(), 0));
}

nb::list gates_arg(nb::handle g) {
    if (!PyList_CheckExact(g.ptr())) rt::raise_arg_type("gates", "list", g, PyList_Check(g.ptr()));
    return nb::borrow<nb::list>(g);
}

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
    nb::object snap = rt::steal_or_throw(PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX));
    Py_ssize_t n = PyList_GET_SIZE(snap.ptr());
    Items items((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Item &it = items[(size_t) i];
        it.gate = nb::borrow(PyList_GET_ITEM(snap.ptr(), i));
        nb::object name = gate_get(it.gate, N.gate);
        it.code = name.is_valid() ? code_of_name(name) : Other;
        if (it.code >= RX && it.code <= Phase) it.ctrl = controlled(it.gate);
        if ((i & 0xFFFF) == 0xFFFF && PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    return items;
}

nb::list to_list(const Items &items) {
    nb::list out = nb::steal<nb::list>(rt::check(PyList_New((Py_ssize_t) items.size())));
    for (size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(out.ptr(), (Py_ssize_t) i, Py_NewRef(items[i].gate.ptr()));
    return out;
}

bool plain_rotation(const Item &it) { return it.code >= RX && it.code <= RZ && !it.ctrl; }

Items merge_items(Items in) {
    if (in.size() < 2) return in;
    Items out;
    out.reserve(in.size());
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
        while (j < in.size() && in[j].code == in[i].code && !in[j].ctrl && rt::equal(target(j), t)) {
            sum += rotation_of(in[j].gate);
            ++j;
        }
        nb::handle g = in[i].gate;
        nb::object merged = PyDict_CheckExact(g.ptr()) ? rt::steal_or_throw(PyDict_Copy(g.ptr()))
                                                       : rt::steal_or_throw(PyObject_CallMethod(g.ptr(), "copy", nullptr));
        double reduced = py_mod(sum, kTwoPi);
        nb::object value = py_float(reduced);
        rt::check(PyObject_SetItem(merged.ptr(), N.rotation.ptr(), value.ptr()) == 0);
        Item m;
        m.gate = std::move(merged);
        m.code = in[i].code;
        m.has_rot = true;
        m.rot = reduced;
        out.push_back(std::move(m));
        i = j;
        if ((out.size() & 0xFFFF) == 0xFFFF && PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    return out;
}

Items identity_items(Items in, double threshold) {
    Items out;
    out.reserve(in.size());
    for (Item &it : in) {
        if (it.code >= RX && it.code <= Phase && !it.ctrl) {
            double a = py_mod(std::fabs(it.has_rot ? it.rot : rotation_of(it.gate)), kTwoPi);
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
    if (ent.size() < 3 || remove <= 0) return false;
    std::vector<size_t> middle(ent.begin() + 1, ent.end() - 1);
    long long m = (long long) middle.size();
    long long k_n = remove < m ? remove : m;
    double step = (double) m / (double) (k_n > 1 ? k_n : 1);
    std::vector<char> drop(n, 0);
    for (long long k = 0; k < k_n; ++k) {
        long long idx = (long long) ((double) k * step);
        if (idx < m) drop[middle[(size_t) idx]] = 1;
    }
    Items kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (!drop[i]) kept.push_back(std::move(items[i]));
    items = std::move(kept);
    return true;
}

nb::object merge_rotations(nb::list given) {
    if (PyList_GET_SIZE(given.ptr()) < 2) return given;
    return to_list(merge_items(classify(given)));
}

nb::object remove_identities(nb::list given, double threshold) {
    return to_list(identity_items(classify(given), threshold));
}

nb::object prune(nb::list given, long long target) {
    if ((long long) PyList_GET_SIZE(given.ptr()) <= target) return given;
    Items items = classify(given);
    if (!prune_items(items, target)) return given;
    return to_list(items);
}

long long depth_for(nb::handle self, long long epoch, long long total) {
    double progress = (double) epoch / (double) (total > 1 ? total : 1);
    double I = (double) as_ll(self.attr("initial_depth")), M = (double) as_ll(self.attr("min_depth"));
    nb::object sched = self.attr("adaptation_schedule");
    std::string s = PyUnicode_Check(sched.ptr()) ? rt::str(sched) : std::string();
    double raw;
    if (s == "exponential") {
        raw = M + (I - M) * std::exp(-3.0 * progress);
    } else if (s == "step") {
        raw = progress < 0.3 ? I : progress < 0.7 ? (I + M) / 2.0 : M;
    } else {
        if (s != "linear") logger.warning("Unknown schedule '" + rt::str(sched) + "', using linear");
        raw = I - (I - M) * progress;
    }
    double c = std::ceil(raw);
    if (!std::isfinite(c) || std::fabs(c) > 9.0e18) rt::raise_value_error("depth schedule gives a non-finite depth");
    long long depth = (long long) c;
    set(self, "current_depth", py_int(depth));
    return depth;
}

std::string techniques_text(const std::vector<const char *> &t) {
    std::string s = "[";
    for (size_t i = 0; i < t.size(); ++i) s += (i ? ", '" : "'") + std::string(t[i]) + "'";
    return s + "]";
}

nb::object optimize(Args &a) {
    nb::handle self = a.self();
    long long target;
    if (!a.is_none(2)) target = a.to_int(2);
    else if (!a.is_none(3) && !a.is_none(4)) target = depth_for(self, a.to_int(3), a.to_int(4));
    else target = as_ll(self.attr("current_depth"));
    nb::handle circuit = a[1];
    PyObject *raw = PyDict_GetItemWithError(circuit.ptr(), N.circuit.ptr());
    if (!raw && PyErr_Occurred()) throw nb::python_error();
    nb::object given = raw ? nb::borrow(raw) : nb::object(nb::list());
    nb::list gates = gates_arg(given);
    Py_ssize_t input = PyList_GET_SIZE(gates.ptr());
    std::vector<const char *> techniques;
    Items items = classify(gates);
    if (rt::truthy(self.attr("enable_gate_merging"))) {
        items = merge_items(std::move(items));
        techniques.push_back("gate_merging");
    }
    if (rt::truthy(self.attr("enable_identity_removal"))) {
        items = identity_items(std::move(items), rt::to_double(self.attr("identity_threshold")));
        techniques.push_back("identity_removal");
    }
    if (rt::truthy(self.attr("enable_entanglement_pruning")) && (long long) items.size() > target) {
        prune_items(items, target);
        techniques.push_back("entanglement_pruning");
    }
    // Always a new list: the result must not alias the caller's circuit.
    nb::object final_gates = to_list(items);
    Py_ssize_t out = PyList_GET_SIZE(final_gates.ptr());
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Circuit optimization: " + std::to_string(input) + "\u2192" + std::to_string(out) + " depth, " +
                     std::to_string(input) + "\u2192" + std::to_string(out) + " gates, techniques=" +
                     techniques_text(techniques));
    PyObject *q = PyDict_GetItemWithError(circuit.ptr(), N.qubits.ptr());
    if (!q && PyErr_Occurred()) throw nb::python_error();
    nb::dict result;
    nb::object qubits = q ? nb::borrow(q) : py_int(0);
    set_item(result, "qubits", qubits);
    set_item(result, "circuit", final_gates);
    return std::move(result);
}

nb::object init(Args &a) {
    nb::handle self = a.self();
    set(self, "initial_depth", a[1]);
    set(self, "min_depth", a[2]);
    set(self, "adaptation_schedule", a[3]);
    set(self, "enable_gate_merging", a[4]);
    set(self, "enable_identity_removal", a[5]);
    set(self, "enable_entanglement_pruning", a[6]);
    set(self, "identity_threshold", a[7]);
    set(self, "current_depth", a[1]);
    if (logger.enabled(rt::Logger::INFO))
        logger.info("Initialized adaptive circuit optimizer: depth " + rt::str(a[1]) + "\u2192" + rt::str(a[2]) +
                    ", schedule=" + rt::str(a[3]));
    return nb::none();
}

nb::object stats(Args &a) {
    nb::handle self = a.self();
    nb::dict d, en;
    for (const char *k : {"current_depth", "min_depth", "initial_depth", "adaptation_schedule"}) set_item(d, k, self.attr(k));
    set_item(en, "gate_merging", self.attr("enable_gate_merging"));
    set_item(en, "identity_removal", self.attr("enable_identity_removal"));
    set_item(en, "entanglement_pruning", self.attr("enable_entanglement_pruning"));
    set_item(d, "optimizations_enabled", en);
    return std::move(d);
}

} // namespace

LUMORA_MODULE(reshaper, m) {
    rt::intern(N.gate, "gate");
    rt::intern(N.target, "target");
    rt::intern(N.targets, "targets");
    rt::intern(N.rotation, "rotation");
    rt::intern(N.control, "control");
    rt::intern(N.controls, "controls");
    rt::intern(N.circuit, "circuit");
    rt::intern(N.qubits, "qubits");
    rt::intern(N.get, "get");
    rt::intern(K.rx, "rx");
    rt::intern(K.ry, "ry");
    rt::intern(K.rz, "rz");
    rt::intern(K.p, "p");
    rt::intern(K.cnot, "cnot");
    rt::intern(K.cz, "cz");
    rt::intern(K.swap, "swap");
    rt::intern(K.ms, "ms");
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
                        "by design (it changes what the circuit computes).");
    cb.method("__init__",
              {Arg("initial_depth", Kind::Int).def(4), Arg("min_depth", Kind::Int).def(2),
               Arg("adaptation_schedule", Kind::Str).def("linear"), Arg("enable_gate_merging", Kind::Bool).def(true),
               Arg("enable_identity_removal", Kind::Bool).def(true),
               Arg("enable_entanglement_pruning", Kind::Bool).def(true),
               Arg("identity_threshold", Kind::Float).def(1e-6)},
              init)
        .method("get_depth_for_epoch", {Arg("epoch", Kind::Int), Arg("total_epochs", Kind::Int)},
                [](Args &a) { return py_int(depth_for(a.self(), a.to_int(1), a.to_int(2))); },
                "Target depth (gate count) for the epoch; stored in current_depth.")
        .method("optimize_circuit",
                {Arg("circuit", Kind::Dict), Arg("target_depth", Kind::Int).none(), Arg("epoch", Kind::Int).none(),
                 Arg("total_epochs", Kind::Int).none()},
                optimize, "Run the enabled passes towards the target depth; returns a new circuit dict.")
        .method("_merge_rotations", {Arg("gates")},
                [](Args &a) -> nb::object { return merge_rotations(gates_arg(a[1])); },
                "Merge adjacent equal rotations on one target; angles reduced into [0, 2*pi).")
        .method("_remove_identity_gates", {Arg("gates"), Arg("threshold", Kind::Float)},
                [](Args &a) -> nb::object { return remove_identities(gates_arg(a[1]), a.to_double(2)); },
                "Drop rotations and phase gates by an angle within threshold of a multiple of 2*pi.")
        .method("_prune_entanglement", {Arg("gates"), Arg("target_depth", Kind::Int)},
                [](Args &a) -> nb::object { return prune(gates_arg(a[1]), a.to_int(2)); },
                "Remove middle entangling gates evenly until the target gate count is met.")
        .method("_compute_depth", {Arg("gates")},
                [](Args &a) -> nb::object { return py_int(PyList_GET_SIZE(gates_arg(a[1]).ptr())); },
                "Number of gates.")
        .method("get_statistics", {}, stats, "Depths, schedule and enabled passes as a new dict.");
    cb.build();
}
