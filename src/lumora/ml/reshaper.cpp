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

enum class Family { Other, Rotation, Phase, Entangling };

Family family_of(nb::handle gate) {
    nb::object name = gate_get(gate, N.gate);
    if (!name.is_valid() || !PyUnicode_Check(name.ptr())) return Family::Other;
    Py_ssize_t len;
    const char *s = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
    if (!s) throw nb::python_error();
    std::string n(s, (size_t) len);
    if (n == "rx" || n == "ry" || n == "rz") return Family::Rotation;
    if (n == "p") return Family::Phase;
    if (n == "cnot" || n == "cz" || n == "swap" || n == "ms") return Family::Entangling;
    return Family::Other;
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

nb::object gate_at(nb::handle list, Py_ssize_t i) { return nb::borrow(PyList_GET_ITEM(list.ptr(), i)); }

bool same_name(nb::handle a, nb::handle b) {
    nb::object na = gate_get(a, N.gate), nb_ = gate_get(b, N.gate);
    if (!na.is_valid() || !nb_.is_valid()) return na.is_valid() == nb_.is_valid();
    return rt::equal(na, nb_);
}

// Passes walk a snapshot: a gate's own get() may run code that changes the caller's list.
nb::list snapshot(nb::handle l) { return nb::steal<nb::list>(rt::check(PyList_GetSlice(l.ptr(), 0, PY_SSIZE_T_MAX))); }

nb::list merge_rotations(nb::list given) {
    if (PyList_GET_SIZE(given.ptr()) < 2) return given;
    nb::list gates = snapshot(given);
    nb::list out;
    Py_ssize_t i = 0;
    while (i < PyList_GET_SIZE(gates.ptr())) {
        nb::object g = gate_at(gates, i);
        if (family_of(g) != Family::Rotation || controlled(g)) {
            rt::check(PyList_Append(out.ptr(), g.ptr()) == 0);
            ++i;
            continue;
        }
        nb::object target = target_of(g);
        double sum = rotation_of(g);
        Py_ssize_t j = i + 1;
        while (j < PyList_GET_SIZE(gates.ptr())) {
            nb::object h = gate_at(gates, j);
            if (!same_name(g, h)) break;
            if (controlled(h)) break;
            nb::object ht = target_of(h);
            if (!rt::equal(ht, target)) break;
            sum += rotation_of(h);
            ++j;
        }
        nb::object merged = PyDict_CheckExact(g.ptr()) ? rt::steal_or_throw(PyDict_Copy(g.ptr()))
                                                       : rt::steal_or_throw(PyObject_CallMethod(g.ptr(), "copy", nullptr));
        rt::check(PyObject_SetItem(merged.ptr(), N.rotation.ptr(), py_float(py_mod(sum, kTwoPi)).ptr()) == 0);
        rt::check(PyList_Append(out.ptr(), merged.ptr()) == 0);
        i = j;
        if ((i & 0xFFF) == 0 && PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    return out;
}

nb::list remove_identities(nb::list given, double threshold) {
    nb::list gates = snapshot(given);
    nb::list out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gates.ptr()); ++i) {
        nb::object g = gate_at(gates, i);
        Family f = family_of(g);
        if ((f == Family::Rotation || f == Family::Phase) && !controlled(g)) {
            double a = py_mod(std::fabs(rotation_of(g)), kTwoPi);
            if (a < threshold || a > kTwoPi - threshold) continue;
        }
        rt::check(PyList_Append(out.ptr(), g.ptr()) == 0);
    }
    return out;
}

nb::list prune(nb::list given, long long target) {
    Py_ssize_t n = PyList_GET_SIZE(given.ptr());
    if ((long long) n <= target) return given;
    nb::list gates = snapshot(given);
    std::vector<Py_ssize_t> ent;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (family_of(gate_at(gates, i)) == Family::Entangling) ent.push_back(i);
    long long remove = (long long) n - target;
    if (ent.size() < 3 || remove <= 0) return given;
    std::vector<Py_ssize_t> middle(ent.begin() + 1, ent.end() - 1);
    long long m = (long long) middle.size();
    long long k_n = remove < m ? remove : m;
    double step = (double) m / (double) (k_n > 1 ? k_n : 1);
    std::vector<char> drop((size_t) n, 0);
    for (long long k = 0; k < k_n; ++k) {
        long long idx = (long long) ((double) k * step);
        if (idx < m) drop[(size_t) middle[(size_t) idx]] = 1;
    }
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!drop[(size_t) i]) rt::check(PyList_Append(out.ptr(), PyList_GET_ITEM(gates.ptr(), i)) == 0);
    return out;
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
    if (rt::truthy(self.attr("enable_gate_merging"))) {
        gates = merge_rotations(gates);
        techniques.push_back("gate_merging");
    }
    if (rt::truthy(self.attr("enable_identity_removal"))) {
        gates = remove_identities(gates, rt::to_double(self.attr("identity_threshold")));
        techniques.push_back("identity_removal");
    }
    if (rt::truthy(self.attr("enable_entanglement_pruning")) && (long long) PyList_GET_SIZE(gates.ptr()) > target) {
        gates = prune(gates, target);
        techniques.push_back("entanglement_pruning");
    }
    // Always a new list: the result must not alias the caller's circuit.
    nb::object final_gates = rt::steal_or_throw(PyList_GetSlice(gates.ptr(), 0, PY_SSIZE_T_MAX));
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
