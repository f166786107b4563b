// Structural circuit metrics from the gate list alone: entangling share,
// parallelism, as-soon-as-possible layers, critical path, qubit usage and the
// qubit pairs that must interact. Metrics reach one another through the
// instance; the summary of an unmodified analyser reads the gates once.
#include <lumora/analysis/gate_table.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rt = lumora::rt;
namespace an = lumora::analysis;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;

namespace {

LUMORA_NAMES(circuit, _entangling_gates, _parallel_layers, compute_circuit_depth, count_entangling_gates,
             compute_entanglement_measure, compute_parallelism_score, find_parallel_layers,
             compute_critical_path_length, analyze_qubit_usage, compute_connectivity_requirements, summary);

// The class and the depth function are remembered as they were at import, so that plain_instance
// can tell whether either has since been replaced.
struct State {
    rt::Immortal module, metrics_cls, original_depth_fn;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

using an::return_int;

nb::object circuit_of(nb::handle self) { return rt::getattr(self, N.circuit); }
nb::object gates_of(nb::handle circuit) { return rt::getattr(circuit, an::Names::get().gates); }

// The function is looked up on the module at each call, so a replacement assigned there takes
// effect at once; plain_instance relies on the same lookup to notice it.
nb::object depth_fn() { return rt::getattr(S.module.get(), N.compute_circuit_depth); }
nb::object call_depth(nb::handle circuit) { return rt::call1(depth_fn(), circuit); }

// ------------------------------------------------------------------ kernels on a gate table

long long entangling_of(const an::GateTable &t) {
    // A gate counts once if it has several targets or any control, the rule cm_count applies to
    // the Python objects. The two must stay in step, or the summary would depend on the path it
    // took.
    long long c = 0;
    for (size_t g = 0; g < t.size(); ++g) c += (t.n_targets[g] > 1 || t.has_controls[g]) ? 1 : 0;
    return c;
}

// Layer (from 1) of every gate; indices already normalised to [0, n).
std::vector<long long> layer_times(const an::GateTable &t, long long n, long long &max_time) {
    // avail[q] is the last layer in which qubit q is busy, and a gate goes one layer after the
    // latest of its qubits. For gates on (0), (1), (0, 1), (2) the layers are 1, 1, 2, 1 and
    // max_time is 2. The indices address avail without a bounds check, so the range must hold on
    // entry.
    std::vector<long long> avail((size_t) std::max(0LL, n), 0), times(t.size());
    max_time = 0;
    for (size_t g = 0; g < t.size(); ++g) {
        size_t w = t.width(g);
        // A gate without qubits has no latest layer to follow, so it is refused with the wording
        // of Python's max() on an empty sequence.
        if (!w) rt::raise_value_error("max() arg is an empty sequence");
        const long long *q = t.begin(g);
        long long s = 0;
        for (size_t i = 0; i < w; ++i) s = std::max(s, avail[(size_t) q[i]]);
        ++s;
        // The update needs its own loop after the maximum is known, because all qubits of the gate
        // become busy up to the same layer.
        for (size_t i = 0; i < w; ++i) avail[(size_t) q[i]] = s;
        times[g] = s;
        max_time = std::max(max_time, s);
    }
    return times;
}

nb::object layers_list(const an::GateTable &t, long long n) {
    long long max_time;
    std::vector<long long> times = layer_times(t, n, max_time);
    // No inner list stays empty: a gate lands in layer s > 1 only because an earlier one occupies
    // layer s - 1 on a shared qubit.
    std::vector<std::vector<long long>> layers((size_t) max_time);
    // Layers count from 1 and the vector from 0. Gates are visited in order, so indices ascend
    // within a layer; the four gates of the example in layer_times give [[0, 1, 3], [2]].
    for (size_t g = 0; g < times.size(); ++g) layers[(size_t) times[g] - 1].push_back((long long) g);
    nb::object out = rt::steal_or_throw(PyList_New((Py_ssize_t) layers.size()));
    for (size_t k = 0; k < layers.size(); ++k) {
        PyObject *l = rt::check(PyList_New((Py_ssize_t) layers[k].size()));
        // PyList_SET_ITEM takes over the reference, so the inner list belongs to out before it is
        // filled. If creating an integer fails below, releasing out frees everything, and list
        // deallocation tolerates the slots still null.
        PyList_SET_ITEM(out.ptr(), (Py_ssize_t) k, l);
        for (size_t i = 0; i < layers[k].size(); ++i)
            PyList_SET_ITEM(l, (Py_ssize_t) i, rt::check(PyLong_FromLongLong(layers[k][i])));
    }
    return out;
}

nb::object int_list(const std::vector<long long> &v) {
    nb::object out = rt::steal_or_throw(PyList_New((Py_ssize_t) v.size()));
    for (size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(out.ptr(), (Py_ssize_t) i, rt::check(PyLong_FromLongLong(v[i])));
    return out;
}

// Idle time is measured in gate-list positions and not in layers: a qubit used by gates 0 and 3
// only has been idle for 2 gates. The stretches before its first gate and after its last are not
// counted. Indices must lie in [0, n), as they address the vectors directly.
nb::object usage_dict(const an::GateTable &t, long long n, nb::handle n_obj) {
    size_t N = (size_t) std::max(0LL, n);
    std::vector<long long> counts(N, 0), idle(N, 0), last(N, -1);
    for (size_t g = 0; g < t.size(); ++g) {
        const long long *q = t.begin(g);
        for (size_t i = 0; i < t.width(g); ++i) {
            size_t k = (size_t) q[i];
            ++counts[k];
            // A last value of -1 marks a qubit not used yet, so its first gate adds no idle time.
            if (last[k] >= 0) idle[k] += (long long) g - last[k] - 1;
            last[k] = (long long) g;
        }
    }
    long long active = 0;
    for (long long c : counts) active += c > 0;
    nb::dict d;
    d["gate_counts_per_qubit"] = int_list(counts);
    d["idle_time_per_qubit"] = int_list(idle);
    // The circuit's own n_qubits object is stored, not the converted number, so the caller gets it
    // back unchanged.
    d["total_qubits"] = n_obj;
    d["active_qubits"] = nb::int_(active);
    return d;
}

std::set<std::pair<long long, long long>> pairs_of(const an::GateTable &t) {
    std::set<std::pair<long long, long long>> s;
    // Putting the smaller index first makes (2, 0) and (0, 2) the same entry, so each pair counts
    // once whichever qubit is the control.
    auto add = [&](long long a, long long b) { s.emplace(std::min(a, b), std::max(a, b)); };
    for (size_t g = 0; g < t.size(); ++g) {
        const long long *q = t.begin(g);
        // The table stores the targets of a gate first and its controls after them, hence q[nt +
        // c] below. Controls are paired with targets but not with one another: controls 0 and 1 on
        // target 2 give (0, 2) and (1, 2). Control 0 on targets 1 and 2 gives (1, 2), (0, 1) and
        // (0, 2).
        size_t nt = t.n_targets[g], nc = t.width(g) - nt;
        if (nt == 2) add(q[0], q[1]);
        // Controls of a two-target gate (a controlled SWAP) touch both targets too.
        if (nc && nt)
            for (size_t c = 0; c < nc; ++c)
                for (size_t i = 0; i < nt; ++i) add(q[nt + c], q[i]);
    }
    return s;
}

nb::object pairs_set(const std::set<std::pair<long long, long long>> &s) {
    nb::object out = rt::steal_or_throw(PySet_New(nullptr));
    for (auto &p : s) {
        nb::object tup = rt::steal_or_throw(Py_BuildValue("(LL)", p.first, p.second));
        // PySet_Add takes its own reference, so the tuple is still released here at the end of
        // each turn.
        rt::check(PySet_Add(out.ptr(), tup.ptr()) == 0);
    }
    return out;
}

// ------------------------------------------------------------------ methods

LUMORA_ARGS(InitArgs, self, circuit);
// None marks both caches as not yet computed. These three attributes are also the ones
// plain_instance allows for; a fourth one added here would send every summary down the slow path
// unless the limit there is raised.
nb::object cm_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, N.circuit, a[InitArgs::circuit]);
    rt::setattr(self, N._entangling_gates, nb::none());
    rt::setattr(self, N._parallel_layers, nb::none());
    return nb::none();
}

// The count is taken once and then read back from the attribute, so gates added to the circuit
// after the first call are not seen by this instance.
nb::object cm_count(Args &a) {
    nb::handle self = a.self();
    if (rt::getattr(self, N._entangling_gates).is_none()) {
        const an::Names &fields = an::Names::get();
        nb::object it = rt::steal_or_throw(PyObject_GetIter(gates_of(circuit_of(self)).ptr()));
        long long c = 0;
        while (PyObject *g = PyIter_Next(it.ptr())) {
            nb::object gate = nb::steal(g);
            if (rt::length(rt::getattr(gate, fields.targets)) > 1 || rt::truthy(rt::getattr(gate, fields.controls)))
                ++c;
        }
        // The iterator also ends with null on failure; checking before the store keeps a partial
        // count out of the cache.
        if (PyErr_Occurred()) throw nb::python_error();
        rt::setattr(self, N._entangling_gates, nb::int_(c));
    }
    return return_int(rt::getattr(self, N._entangling_gates));
}

nb::object cm_measure(Args &a) {
    nb::handle self = a.self();
    Py_ssize_t total = rt::length(gates_of(circuit_of(self)));
    // Returning early avoids a division by zero and leaves the entangling count uncached.
    if (total == 0) return rt::py_float(0.0);
    nb::object count = rt::call_method(self, N.count_entangling_gates);
    return rt::div(count, nb::int_((long long) total));
}

// A depth of 3 over 4 gates gives 1 - 0.75 = 0.25, and a fully sequential circuit gives 0. A depth
// of zero is handled apart, since the formula would otherwise report perfect parallelism for a
// circuit with no layers. The caller must ensure that total is not zero.
nb::object parallelism_from(nb::handle depth, Py_ssize_t total) {
    nb::object zero = nb::int_(0);
    if (rt::equal(depth, zero)) return rt::py_float(0.0);
    nb::object q = rt::div(depth, nb::int_((long long) total));
    return rt::sub(rt::py_float(1.0), q);
}

nb::object cm_parallelism(Args &a) {
    nb::object circuit = circuit_of(a.self());
    Py_ssize_t total = rt::length(gates_of(circuit));
    if (total == 0) return rt::py_float(0.0);
    return parallelism_from(call_depth(circuit), total);
}

nb::object cm_layers(Args &a) {
    nb::handle self = a.self();
    nb::object cached = rt::getattr(self, N._parallel_layers);
    // The cached list itself is returned and not a copy, so a caller that changes it changes later
    // results as well.
    if (!cached.is_none()) return cached;
    nb::object circuit = circuit_of(self);
    nb::object gates = gates_of(circuit);
    nb::object layers;
    // With no gates the qubit count is never read, so an empty circuit succeeds even if its
    // n_qubits is unusable.
    if (!rt::truthy(gates)) {
        layers = nb::list();
    } else {
        long long n = an::n_qubits_of(circuit);
        an::GateTable t = an::read_gates(gates, n, an::IndexRule::ListPosition, true);
        layers = layers_list(t, n);
    }
    rt::setattr(self, N._parallel_layers, layers);
    return layers;
}

// The value comes from the module's depth function, not from the layers found by cm_layers, so
// replacing that function changes this metric and the parallelism score but not the layers.
nb::object cm_critical(Args &a) { return return_int(call_depth(circuit_of(a.self()))); }

nb::object cm_usage(Args &a) {
    nb::object circuit = circuit_of(a.self());
    nb::object n_obj = rt::getattr(circuit, an::Names::get().n_qubits);
    long long n = an::n_qubits_of(circuit);
    an::GateTable t = an::read_gates(gates_of(circuit), n, an::IndexRule::ListPosition, true);
    return usage_dict(t, n, n_obj);
}

nb::object cm_connectivity(Args &a) {
    nb::object circuit = circuit_of(a.self());
    // Pairs are only collected and never used to address an array, so no qubit count is needed and
    // 0 is passed.
    an::GateTable t = an::read_gates(gates_of(circuit), 0, an::IndexRule::Raw, false);
    return pairs_set(pairs_of(t));
}

// Whether the summary may take its values from one read of the gates: the
// instance is a plain CircuitMetrics with no method replaced and the depth
// function is the complexity module's own.
bool plain_instance(nb::handle self) {
    // The type must match exactly, as a subclass may override a metric that the quick path would
    // then bypass.
    if ((PyObject *) Py_TYPE(self.ptr()) != S.metrics_cls.ptr()) return false;
    nb::object dict = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!dict.is_valid()) throw nb::python_error();
    // The constructor sets three attributes. More than three means that something was added to the
    // instance, possibly a function hiding a method, so the summary then calls each metric by
    // name.
    if (PyDict_Check(dict.ptr()) && PyDict_GET_SIZE(dict.ptr()) > 3) return false;
    return depth_fn().ptr() == S.original_depth_fn.ptr();
}

// A null result with done false tells cm_summary to take the ordinary path. Each such exit comes
// before the first write to the instance, so the fallback starts from unchanged caches.
nb::object summary_fast(nb::handle self, nb::handle circuit, nb::handle gates, bool &done) {
    done = false;
    nb::object n_obj = rt::getattr(circuit, an::Names::get().n_qubits);
    long long n;
    an::GateTable t;
    try {
        n = an::n_qubits_of(circuit);
        t = an::read_gates(gates, n, an::IndexRule::Raw, true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::object(); // the ordinary path raises what each metric raises
    }
    // The kernels below address vectors by qubit index without checks, so a negative or too large
    // index, or a gate without qubits, leaves the case to the ordinary path. With n = 3, an index
    // of -1 or 3 does so.
    for (size_t g = 0; g < t.size(); ++g) {
        if (!t.width(g)) return nb::object();
        for (size_t i = 0; i < t.width(g); ++i) {
            long long q = t.begin(g)[i];
            if (q < 0 || q >= n) return nb::object();
        }
    }
    done = true;
    size_t total = t.size();
    // A count cached earlier wins over the table, just as it would in cm_count, so both paths
    // report the same number after the circuit has changed.
    nb::object ent = rt::getattr(self, N._entangling_gates);
    if (ent.is_none()) {
        ent = nb::int_(entangling_of(t));
        rt::setattr(self, N._entangling_gates, ent);
    }
    ent = return_int(ent);
    nb::object measure = total ? rt::div(ent, nb::int_((long long) total)) : rt::py_float(0.0);
    long long depth = 0;
    an::asap_steps(t, n, &depth);
    nb::object depth_obj = nb::int_(depth);
    // One depth value feeds both the critical path and the parallelism score, where the ordinary
    // path calls the depth function once for each.
    nb::object parallelism = total ? parallelism_from(depth_obj, (Py_ssize_t) total) : rt::py_float(0.0);
    nb::object usage = usage_dict(t, n, n_obj);
    size_t pairs = pairs_of(t).size();
    nb::object layers = rt::getattr(self, N._parallel_layers);
    // The layers are stored even though the summary reports only how many there are, so a later
    // find_parallel_layers call reuses them.
    if (layers.is_none()) {
        layers = total ? layers_list(t, n) : nb::list();
        rt::setattr(self, N._parallel_layers, layers);
    }
    nb::dict d;
    d["total_gates"] = nb::int_((long long) total);
    d["entangling_gates"] = ent;
    d["entanglement_measure"] = measure;
    d["parallelism_score"] = parallelism;
    d["critical_path_length"] = depth_obj;
    d["qubit_usage"] = usage;
    d["connectivity_requirements"] = nb::int_((long long) pairs);
    d["parallel_layers"] = nb::int_((long long) rt::length(layers));
    return d;
}

nb::object cm_summary(Args &a) {
    nb::handle self = a.self();
    nb::object circuit = circuit_of(self);
    nb::object gates = gates_of(circuit);
    // An exact list has no iteration code of its own, so reading it once gives what each metric
    // would see; a list subclass or another container takes the ordinary path.
    if (plain_instance(self) && PyList_CheckExact(gates.ptr())) {
        bool done;
        nb::object d = summary_fast(self, circuit, gates, done);
        if (done) return d;
    }
    nb::dict d;
    d["total_gates"] = nb::int_((long long) rt::length(gates));
    // Here each metric is called by name on the instance, so overrides in a subclass or on the
    // object take effect. The keys must match those of summary_fast, since callers cannot tell
    // which path ran.
    d["entangling_gates"] = rt::call_method(self, N.count_entangling_gates);
    d["entanglement_measure"] = rt::call_method(self, N.compute_entanglement_measure);
    d["parallelism_score"] = rt::call_method(self, N.compute_parallelism_score);
    d["critical_path_length"] = rt::call_method(self, N.compute_critical_path_length);
    d["qubit_usage"] = rt::call_method(self, N.analyze_qubit_usage);
    d["connectivity_requirements"] =
        nb::int_((long long) rt::length(rt::call_method(self, N.compute_connectivity_requirements)));
    d["parallel_layers"] = nb::int_((long long) rt::length(rt::call_method(self, N.find_parallel_layers)));
    return d;
}

LUMORA_ARGS(CircuitArgs, circuit);
// Builds the body of a module-level function that makes a fresh CircuitMetrics per call and runs
// one method on it, so no cache carries over between calls. The lambda keeps a pointer to the
// name, which therefore has to outlive it; the entries of N do.
rt::Body module_fn(const rt::Immortal *method) {
    return [method](Args &a) -> nb::object {
        nb::object metrics = rt::call1(S.globals("CircuitMetrics"), a[CircuitArgs::circuit]);
        return rt::call_method(metrics, *method);
    };
}

void build(nb::module_ m) {
    rt::ClassBuilder cb(m, "CircuitMetrics", {},
                        "Structural metrics of one circuit, computed on request from its gate list;\n"
                        "the entangling count and the parallel layers are cached on first use.");
    cb.method("__init__", rt::sig<InitArgs>({Arg("circuit")}), cm_init)
        .method("count_entangling_gates", {}, cm_count, "Gates with more than one target or with controls (cached).")
        .method("compute_entanglement_measure", {}, cm_measure, "Entangling gates divided by all gates.")
        .method("compute_parallelism_score", {}, cm_parallelism, "1 - depth / number of gates.")
        .method("find_parallel_layers", {}, cm_layers, "Greedy as-soon-as-possible layers of gate indices (cached).")
        .method("compute_critical_path_length", {}, cm_critical, "The circuit depth.")
        .method("analyze_qubit_usage", {}, cm_usage, "Gate counts and idle gates per qubit.")
        .method("compute_connectivity_requirements", {}, cm_connectivity,
                "Set of (q1, q2) qubit pairs, q1 <= q2, that gates make interact.")
        .method("summary", {}, cm_summary, "All metrics in one dictionary.");
    // plain_instance compares against this class, so it has to be recorded here for the quick path
    // to be reachable.
    S.metrics_cls.set(cb.build());
    struct Fn {
        const char *name;
        const rt::Immortal *method;
        const char *doc;
    };
    const Fn fns[] = {
        {"compute_entanglement_measure", &N.compute_entanglement_measure,
         "Share of entangling gates in a circuit, from 0 to 1 (0.0 for an empty circuit)."},
        {"compute_parallelism_score", &N.compute_parallelism_score,
         "1 - depth / number of gates of a circuit (0.0 for an empty circuit)."},
        {"compute_critical_path_length", &N.compute_critical_path_length, "Depth of a circuit, as an int."},
        {"analyze_circuit_structure", &N.summary,
         "All structural metrics of a circuit in one dictionary (CircuitMetrics.summary)."}};
    // Only the method pointer goes into each body, so the local table may disappear once
    // registration is done.
    for (auto &f : fns) rt::def(m, f.name, rt::sig<CircuitArgs>({Arg("circuit")}), module_fn(f.method), f.doc);
}

} // namespace

LUMORA_MODULE(wirecount, m) {
    S.globals.bind(m);
    N.intern_all();
    nb::object core = rt::import("lumora.core");
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    m.attr("GateType") = core.attr("GateType");
    nb::object fn = rt::import("lumora.analysis.complexity").attr("compute_circuit_depth");
    m.attr("compute_circuit_depth") = fn;
    // The same object goes on the module and into the state. While the two agree, plain_instance
    // allows the quick path; a new function assigned to the module attribute breaks the match, and
    // the summary then calls it.
    S.original_depth_fn.set(fn);
    S.module.set(m);
    m.attr("__doc__") = "Structural circuit metrics.";
    build(m);
}
