// Performance analyser: gate mix, per-qubit load, parallelism, state-vector
// memory, efficiency ratios, circuit comparison and threshold advice, all
// read from the gate list without executing the circuit.
#include <lumora/ml/pyhelpers.hpp>
#include <lumora/numeric/npstats.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace ml = lumora::ml;
namespace num = lumora::numeric;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

constexpr const char *kModule = "lumora.profiling.pacescope";
// Per-qubit tables are built in C++; wider "circuits" are refused rather than
// allocated.
constexpr long long kMaxTableQubits = 1LL << 22;
// 2**n as an exact int is kept below a few MiB.
constexpr long long kMaxMemoryQubits = 1LL << 24;

struct State {

    rt::Immortal a_tolerance, a_history, a_n_qubits, a_gates, a_depth, a_gate_type, a_targets;
    rt::Immortal m_analyze, m_dist, m_util, m_par, m_mem, m_eff;
    rt::Immortal k_n_gates, k_depth, k_mem, k_par, k_util, k_idle, k_unif, k_eff, k_dtg, k_dist, k_two, k_single;
};
State St;

nb::object attr(nb::handle o, const rt::Immortal &n) { return rt::getattr(o, n); }
using rt::item;
nb::object num_op(binaryfunc f, nb::handle a, nb::handle b) { return rt::steal_or_throw(f(a.ptr(), b.ptr())); }
bool cmp(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    rt::check(r >= 0);
    return r == 1;
}
nb::object inf() { return rt::py_float(std::numeric_limits<double>::infinity()); }

// ------------------------------------------------------------------ steps

nb::object gate_distribution(Args &a) {
    nb::object gates = rt::snapshot(attr(a[1], St.a_gates));
    // Kinds are counted by identity first (members are singletons); a new
    // object is matched to an equal earlier key as a dict would match it.
    std::vector<nb::object> keys;
    std::vector<long long> tally;
    std::vector<std::pair<PyObject *, size_t>> alias;
    std::vector<nb::object> keep;
    nb::dict index;
    long long single = 0, two = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gates.ptr()); ++i) {
        nb::handle g = PyList_GET_ITEM(gates.ptr(), i);
        nb::object kind = attr(g, St.a_gate_type);
        size_t slot = (size_t) -1;
        for (auto &p : alias)
            if (p.first == kind.ptr()) {
                slot = p.second;
                break;
            }
        if (slot == (size_t) -1) {
            PyObject *found = PyDict_GetItemWithError(index.ptr(), kind.ptr());
            if (!found && PyErr_Occurred()) throw nb::python_error();
            if (found) {
                slot = (size_t) PyLong_AsSsize_t(found);
            } else {
                slot = keys.size();
                keys.push_back(kind);
                tally.push_back(0);
                rt::check(PyDict_SetItem(index.ptr(), kind.ptr(), nb::int_((long long) slot).ptr()) == 0);
            }
            alias.emplace_back(kind.ptr(), slot);
            keep.push_back(kind); // the alias pointer stays valid
        }
        ++tally[slot];
        Py_ssize_t nt = rt::length(attr(g, St.a_targets));
        if (nt == 1) ++single;
        else if (nt == 2) ++two;
    }
    nb::dict counts;
    for (size_t k = 0; k < keys.size(); ++k)
        rt::check(PyDict_SetItem(counts.ptr(), keys[k].ptr(), nb::int_(tally[k]).ptr()) == 0);
    nb::object most = nb::none(), best;
    nb::object items = rt::steal_or_throw(PyDict_Items(counts.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::handle pair = PyList_GET_ITEM(items.ptr(), i);
        nb::handle c = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (!best.is_valid() || cmp(c, best, Py_GT)) {
            best = nb::borrow(c);
            most = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
        }
    }
    nb::dict d;
    d["gate_counts"] = counts;
    d["single_qubit_gates"] = nb::int_(single);
    d["two_qubit_gates"] = nb::int_(two);
    d["single_to_two_ratio"] = two > 0 ? rt::py_float((double) single / (double) two) : inf();
    d["most_common_gate"] = most;
    d["unique_gate_types"] = nb::int_((long long) PyDict_GET_SIZE(counts.ptr()));
    return d;
}

[[noreturn]] void key_error(nb::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw nb::python_error();
}

nb::object qubit_utilization(Args &a) {
    nb::handle circuit = a[1];
    nb::object n_obj = attr(circuit, St.a_n_qubits);
    nb::object n_idx = rt::steal_or_throw(PyNumber_Index(n_obj.ptr()));
    long long n = PyLong_AsLongLong(n_idx.ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (n > kMaxTableQubits) rt::raise_value_error("n_qubits too large for a per-qubit table: " + std::to_string(n));
    size_t N = (size_t) std::max(0LL, n);
    std::vector<long long> usage(N, 0);
    nb::object gates = rt::snapshot(attr(circuit, St.a_gates));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gates.ptr()); ++i) {
        nb::object targets = rt::snapshot(attr(PyList_GET_ITEM(gates.ptr(), i), St.a_targets));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(targets.ptr()); ++j) {
            nb::handle t = PyList_GET_ITEM(targets.ptr(), j);
            // Dict-key semantics: an int (or bool) equal to a qubit index.
            if (!PyLong_Check(t.ptr())) key_error(t);
            int overflow = 0;
            long long q = PyLong_AsLongLongAndOverflow(t.ptr(), &overflow);
            if (q == -1 && PyErr_Occurred()) throw nb::python_error();
            if (overflow || q < 0 || q >= n) key_error(t);
            ++usage[(size_t) q];
        }
    }
    nb::dict table;
    long long total = 0, mx = 0, mn = 0, idle = 0;
    std::vector<double> vals(N);
    for (size_t q = 0; q < N; ++q) {
        if ((q & 0xFFFF) == 0xFFFF && PyErr_CheckSignals() < 0) throw nb::python_error();
        table[nb::int_((long long) q)] = nb::int_(usage[q]);
        total += usage[q];
        mx = q ? std::max(mx, usage[q]) : usage[q];
        mn = q ? std::min(mn, usage[q]) : usage[q];
        idle += usage[q] == 0;
        vals[q] = (double) usage[q];
    }
    nb::dict d;
    d["qubit_usage"] = table;
    d["avg_gates_per_qubit"] = n > 0 ? num_op(PyNumber_TrueDivide, nb::int_(total), n_obj) : nb::int_(0);
    d["max_gates_on_qubit"] = nb::int_(mx);
    d["min_gates_on_qubit"] = nb::int_(mn);
    d["idle_qubits"] = nb::int_(idle);
    double uniformity = 0.0;
    if (N) {
        double mean = num::np_mean(vals.data(), N);
        if (mean > 0) uniformity = 1.0 - num::np_std(vals.data(), N) / mean;
    }
    d["utilization_uniformity"] = rt::py_float(uniformity);
    return d;
}

nb::object parallelism(Args &a) {
    nb::handle circuit = a[1];
    nb::object depth = attr(circuit, St.a_depth);
    Py_ssize_t n_gates = rt::length(attr(circuit, St.a_gates));
    nb::object zero = nb::int_(0);
    if (cmp(depth, zero, Py_EQ) || n_gates == 0) return rt::py_float(0.0);
    nb::object per_layer = num_op(PyNumber_TrueDivide, nb::int_((long long) n_gates), depth);
    nb::object n = attr(circuit, St.a_n_qubits);
    if (!cmp(n, zero, Py_GT)) return rt::py_float(0.0);
    nb::object ratio = num_op(PyNumber_TrueDivide, per_layer, n);
    nb::object one = rt::py_float(1.0);
    return cmp(one, ratio, Py_LT) ? one : ratio;
}

nb::object memory(Args &a) {
    nb::handle circuit = a[1];
    nb::object n = attr(circuit, St.a_n_qubits);
    nb::object n_idx = rt::steal_or_throw(PyNumber_Index(n.ptr()));
    int overflow = 0;
    long long nv = PyLong_AsLongLongAndOverflow(n_idx.ptr(), &overflow);
    if (nv == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0 || nv > kMaxMemoryQubits)
        rt::raise(PyExc_OverflowError, "n_qubits too large for a memory estimate: " + rt::str(n));
    nb::object amps = rt::steal_or_throw(PyNumber_Power(nb::int_(2).ptr(), n.ptr(), Py_None));
    nb::object bytes = num_op(PyNumber_Multiply, amps, nb::int_(16));
    nb::object per_gate = nb::int_(100LL * (long long) rt::length(attr(circuit, St.a_gates)));
    return num_op(PyNumber_Add, bytes, per_gate);
}

nb::object guarded_div(nb::handle num, nb::handle den) {
    nb::object zero = nb::int_(0);
    if (!cmp(den, zero, Py_GT)) return rt::py_float(0.0);
    return num_op(PyNumber_TrueDivide, num, den);
}

nb::object efficiency(Args &a) {
    nb::handle circuit = a[1];
    nb::object n_gates = nb::int_((long long) rt::length(attr(circuit, St.a_gates)));
    nb::object n = attr(circuit, St.a_n_qubits);
    nb::object depth = attr(circuit, St.a_depth);
    nb::dict d;
    d["gates_per_qubit"] = guarded_div(n_gates, n);
    d["gates_per_depth"] = guarded_div(n_gates, depth);
    d["depth_to_gates_ratio"] = guarded_div(depth, n_gates);
    nb::object area = num_op(PyNumber_Multiply, n, depth);
    nb::object zero = nb::int_(0);
    if (cmp(area, zero, Py_GT))
        d["sparsity"] = num_op(PyNumber_Subtract, rt::py_float(1.0), num_op(PyNumber_TrueDivide, n_gates, area));
    else
        d["sparsity"] = rt::py_float(0.0);
    return d;
}

// ------------------------------------------------------------------ analyses

nb::object analyze(Args &a) {
    nb::handle self = a.self(), circuit = a[1];
    nb::dict d;
    d["n_qubits"] = attr(circuit, St.a_n_qubits);
    d["n_gates"] = nb::int_((long long) rt::length(attr(circuit, St.a_gates)));
    d["depth"] = attr(circuit, St.a_depth);
    d["gate_distribution"] = rt::call_method(self, St.m_dist, {circuit.ptr()});
    d["qubit_utilization"] = rt::call_method(self, St.m_util, {circuit.ptr()});
    d["parallelism_score"] = rt::call_method(self, St.m_par, {circuit.ptr()});
    d["memory_estimate"] = rt::call_method(self, St.m_mem, {circuit.ptr()});
    d["efficiency"] = rt::call_method(self, St.m_eff, {circuit.ptr()});
    return d;
}

nb::object reduction_pct(nb::handle first, nb::handle second) {
    nb::object zero = nb::int_(0);
    if (!cmp(first, zero, Py_GT)) return rt::py_float(0.0);
    nb::object diff = num_op(PyNumber_Subtract, first, second);
    return num_op(PyNumber_TrueDivide, num_op(PyNumber_Multiply, diff, nb::int_(100)), first);
}

nb::object compare(Args &a) {
    nb::handle self = a.self();
    nb::object r1 = rt::call_method(self, St.m_analyze, {a[1].ptr()});
    nb::object r2 = rt::call_method(self, St.m_analyze, {a[2].ptr()});
    auto diff = [&](const rt::Immortal &k) { return num_op(PyNumber_Subtract, item(r2, k), item(r1, k)); };
    nb::dict diffs;
    diffs["gate_count_diff"] = diff(St.k_n_gates);
    diffs["depth_diff"] = diff(St.k_depth);
    diffs["memory_diff"] = diff(St.k_mem);
    diffs["parallelism_diff"] = diff(St.k_par);
    diffs["gate_reduction_pct"] = reduction_pct(item(r1, St.k_n_gates), item(r2, St.k_n_gates));
    diffs["depth_reduction_pct"] = reduction_pct(item(r1, St.k_depth), item(r2, St.k_depth));
    nb::dict d;
    d["circuit1"] = r1;
    d["circuit2"] = r2;
    d["differences"] = diffs;
    return d;
}

nb::object suggest(Args &a) {
    nb::object r = rt::call_method(a.self(), St.m_analyze, {a[1].ptr()});
    nb::list out;
    nb::object util = item(r, St.k_util), eff = item(r, St.k_eff), dist = item(r, St.k_dist);
    if (cmp(item(r, St.k_par), rt::py_float(0.3), Py_LT))
        out.append(nb::str("Low parallelism detected. Consider reordering gates to increase parallel execution."));
    nb::object idle = item(util, St.k_idle);
    if (cmp(idle, nb::int_(0), Py_GT))
        out.append(nb::str((rt::str(idle) + " idle qubits detected. Consider reducing circuit width.").c_str()));
    if (cmp(item(util, St.k_unif), rt::py_float(0.5), Py_LT))
        out.append(nb::str("Uneven qubit utilization. Some qubits are used much more than others."));
    if (cmp(item(eff, St.k_dtg), rt::py_float(0.5), Py_GT))
        out.append(nb::str("High depth-to-gates ratio. Circuit may benefit from gate commutation optimizations."));
    if (cmp(item(dist, St.k_two), item(dist, St.k_single), Py_GT))
        out.append(nb::str("High ratio of two-qubit gates. These are typically more expensive to execute."));
    nb::object mem = item(r, St.k_mem);
    nb::object giga = rt::py_float(1e9);
    if (cmp(mem, giga, Py_GT)) {
        nb::object gb = num_op(PyNumber_TrueDivide, mem, giga);
        out.append(nb::str(("Large memory requirement (" + rt::fixed(rt::to_double(gb), 2) +
                            " GB). Consider circuit splitting.").c_str()));
    }
    return out;
}

void build(nb::module_ m) {
    {
        rt::ClassBuilder cb(m, "PerformanceMetrics", {}, "Performance metrics for circuit analysis.");
        cb.field("execution_time", "float")
            .field("memory_estimate", "int")
            .field("gate_efficiency", "float")
            .field("qubit_utilization", "float")
            .field("parallelism_score", "float");
        cb.build_dataclass();
    }
    rt::ClassBuilder cb(m, "PerformanceAnalyzer", {}, "Analyzer for quantum circuit performance characteristics.");
    cb.method("__init__", {Arg("tolerance", Kind::FloatStrict).def(1e-10)},
              [](Args &a) -> nb::object {
                  rt::setattr(a.self(), St.a_tolerance, a[1]);
                  rt::setattr(a.self(), St.a_history, nb::list());
                  return nb::none();
              })
        .method("analyze_circuit", {Arg("circuit")}, analyze, "Full analysis of a circuit.")
        .method("_analyze_gate_distribution", {Arg("circuit")}, gate_distribution)
        .method("_analyze_qubit_utilization", {Arg("circuit")}, qubit_utilization)
        .method("_estimate_parallelism", {Arg("circuit")}, parallelism,
                "Higher score means more gates can potentially execute in parallel.")
        .method("_estimate_memory", {Arg("circuit")}, memory,
                "State vector simulation requires 2^n complex numbers.")
        .method("_compute_efficiency_metrics", {Arg("circuit")}, efficiency)
        .method("compare_circuits", {Arg("circuit1"), Arg("circuit2")}, compare, "Analyse two circuits and their differences.")
        .method("suggest_optimizations", {Arg("circuit")}, suggest, "Advice sentences from fixed threshold rules.");
    cb.build();
    rt::def(m, "analyze_performance", {Arg("circuit")},
            [](Args &a) -> nb::object {
                nb::object an = rt::steal_or_throw(PyObject_CallNoArgs(own_class("PerformanceAnalyzer").ptr()));
                return rt::call_method(an, St.m_analyze, {a[0].ptr()});
            },
            "Analyse a circuit with a default PerformanceAnalyzer.");
}

} // namespace

LUMORA_MODULE(pacescope, m) {
    own_globals.set(m.attr("__dict__"));
    auto I = [](rt::Immortal &slot, const char *s) { rt::intern(slot, s); };
    I(St.a_tolerance, "tolerance");
    I(St.a_history, "metrics_history");
    I(St.a_n_qubits, "n_qubits");
    I(St.a_gates, "gates");
    I(St.a_depth, "depth");
    I(St.a_gate_type, "gate_type");
    I(St.a_targets, "targets");
    I(St.m_analyze, "analyze_circuit");
    I(St.m_dist, "_analyze_gate_distribution");
    I(St.m_util, "_analyze_qubit_utilization");
    I(St.m_par, "_estimate_parallelism");
    I(St.m_mem, "_estimate_memory");
    I(St.m_eff, "_compute_efficiency_metrics");
    I(St.k_n_gates, "n_gates");
    I(St.k_depth, "depth");
    I(St.k_mem, "memory_estimate");
    I(St.k_par, "parallelism_score");
    I(St.k_util, "qubit_utilization");
    I(St.k_idle, "idle_qubits");
    I(St.k_unif, "utilization_uniformity");
    I(St.k_eff, "efficiency");
    I(St.k_dtg, "depth_to_gates_ratio");
    I(St.k_dist, "gate_distribution");
    I(St.k_two, "two_qubit_gates");
    I(St.k_single, "single_qubit_gates");
    nb::object core = rt::import("lumora.core");
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    m.attr("GateType") = core.attr("GateType");
    m.attr("np") = rt::numpy();
    m.attr("__doc__") = "Performance analyzer for quantum circuits.";
    build(m);
}
