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

constexpr const char *kModule = "lumora.profiling.pacescope";
// Per-qubit tables are built in C++; wider "circuits" are refused rather than
// allocated.
constexpr long long kMaxTableQubits = 1LL << 22;
// 2**n as an exact int is kept below a few MiB.
constexpr long long kMaxMemoryQubits = 1LL << 24;

// Each name here becomes a member of N, which the code uses for attribute lookups and method
// calls; an attribute read through N has to be listed first.
LUMORA_NAMES(tolerance, metrics_history, n_qubits, gates, depth, gate_type, targets, analyze_circuit,
             _analyze_gate_distribution, _analyze_qubit_utilization, _estimate_parallelism, _estimate_memory,
             _compute_efficiency_metrics, n_gates, memory_estimate, parallelism_score, qubit_utilization, idle_qubits,
             utilization_uniformity, efficiency, depth_to_gates_ratio, gate_distribution, two_qubit_gates,
             single_qubit_gates);

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Globals globals;

using rt::item;
// Python float infinity, the single-to-two ratio of a circuit without two-qubit gates.
nb::object inf() { return rt::py_float(std::numeric_limits<double>::infinity()); }

// ------------------------------------------------------------------ steps

// The analyses of one circuit.
LUMORA_ARGS(CircuitArgs, self, circuit);

// Walks the gates once, tallying kinds by slot and sorting gates by target count, then builds the
// result dict from the tallies. H, CNOT, H gives counts {H: 2, CNOT: 1}, two single-qubit gates,
// one two-qubit gate and a ratio of 2.0.
nb::object gate_distribution(Args &a) {
    nb::object gates = rt::snapshot(rt::getattr(a[CircuitArgs::circuit], N.gates));
    // Kinds are counted by identity first (members are singletons); a new
    // object is matched to an equal earlier key as a dict would match it.
    std::vector<nb::object> keys;
    // keys, tally and index share one numbering: keys[slot] is the kind, tally[slot] its count,
    // and index maps the kind back to slot. The two vectors must therefore grow together.
    std::vector<long long> tally;
    std::vector<std::pair<PyObject *, size_t>> alias;
    std::vector<nb::object> keep;
    nb::dict index;
    long long single = 0, two = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gates.ptr()); ++i) {
        nb::handle g = PyList_GET_ITEM(gates.ptr(), i);
        nb::object kind = rt::getattr(g, N.gate_type);
        size_t slot = (size_t) -1;
        // A pointer match skips hashing and equality for a kind object seen before. The scan is
        // linear, so its cost grows with the number of distinct kind objects, not with the number
        // of gates.
        for (auto &p : alias)
            if (p.first == kind.ptr()) {
                slot = p.second;
                break;
            }
        if (slot == (size_t) -1) {
            // The lookup returns null both for a missing key and for a failure such as an
            // unhashable kind, so the error indicator has to tell the two apart.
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
            // Equal but distinct objects each get their own alias to the same slot, so their
            // counts merge under the first one seen.
            alias.emplace_back(kind.ptr(), slot);
            keep.push_back(kind); // the alias pointer stays valid
        }
        ++tally[slot];
        Py_ssize_t nt = rt::length(rt::getattr(g, N.targets));
        // Gates with no targets, or with three or more, still count in gate_counts but in neither
        // of these tallies, so single plus two can be less than the gate total.
        if (nt == 1) ++single;
        else if (nt == 2) ++two;
    }
    // Filling the dict in slot order keeps the kinds in the order in which the circuit first uses
    // them.
    nb::dict counts;
    for (size_t k = 0; k < keys.size(); ++k)
        rt::check(PyDict_SetItem(counts.ptr(), keys[k].ptr(), nb::int_(tally[k]).ptr()) == 0);
    nb::object most = nb::none(), best;
    nb::object items = rt::steal_or_throw(PyDict_Items(counts.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::handle pair = PyList_GET_ITEM(items.ptr(), i);
        nb::handle c = PyTuple_GET_ITEM(pair.ptr(), 1);
        // The strict comparison lets the earliest kind win a tie: with H: 3 and CNOT: 3 in that
        // order, H stays. Without gates the loop does not run and most_common_gate is None.
        if (!best.is_valid() || rt::compare(c, best, Py_GT)) {
            best = nb::borrow(c);
            most = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
        }
    }
    nb::dict d;
    d["gate_counts"] = counts;
    d["single_qubit_gates"] = nb::int_(single);
    d["two_qubit_gates"] = nb::int_(two);
    // Testing for zero first avoids a division by zero; a circuit with no gates at all also
    // reports infinity here.
    d["single_to_two_ratio"] = two > 0 ? rt::py_float((double) single / (double) two) : inf();
    d["most_common_gate"] = most;
    d["unique_gate_types"] = nb::int_((long long) PyDict_GET_SIZE(counts.ptr()));
    return d;
}

// Raises KeyError with the offending target as its value, as a failed dict lookup would.
[[noreturn]] void key_error(nb::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw nb::python_error();
}

// Counts how many gate targets fall on each qubit, then derives the totals from that table. Three
// qubits with H on 0 and CNOT on 0 and 1 give usage 2, 1, 0: average 1.0, maximum 2, minimum 0,
// one idle qubit.
nb::object qubit_utilization(Args &a) {
    nb::handle circuit = a[CircuitArgs::circuit];
    nb::object n_obj = rt::getattr(circuit, N.n_qubits);
    // Accepts ints and objects with __index__, while a float raises TypeError. The original object
    // is kept for the average below.
    nb::object n_idx = rt::steal_or_throw(PyNumber_Index(n_obj.ptr()));
    long long n = PyLong_AsLongLong(n_idx.ptr());
    // -1 is both a legal value and the error marker of the conversion, hence the second test.
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    // This has to precede the vectors below, whose size follows n directly; the limit is 4194304
    // qubits.
    if (n > kMaxTableQubits) rt::raise_value_error("n_qubits too large for a per-qubit table: " + std::to_string(n));
    // A negative count yields an empty table instead of wrapping to a huge unsigned size. Any
    // target then fails the range test below.
    size_t width = (size_t) std::max(0LL, n);
    std::vector<long long> usage(width, 0);
    nb::object gates = rt::snapshot(rt::getattr(circuit, N.gates));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gates.ptr()); ++i) {
        // A qubit listed twice in one gate's targets is counted twice.
        nb::object targets = rt::snapshot(rt::getattr(PyList_GET_ITEM(gates.ptr(), i), N.targets));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(targets.ptr()); ++j) {
            nb::handle t = PyList_GET_ITEM(targets.ptr(), j);
            // Dict-key semantics: an int (or bool) equal to a qubit index.
            if (!PyLong_Check(t.ptr())) key_error(t);
            int overflow = 0;
            // The overflow variant reports an oversized int through a flag instead of raising
            // OverflowError, so that such a target ends in the same KeyError as any other index
            // outside the table.
            long long q = PyLong_AsLongLongAndOverflow(t.ptr(), &overflow);
            if (q == -1 && PyErr_Occurred()) throw nb::python_error();
            // This test guards the unchecked vector access on the next line. Negative indices are
            // refused too, not counted from the end as in a Python list.
            if (overflow || q < 0 || q >= n) key_error(t);
            ++usage[(size_t) q];
        }
    }
    nb::dict table;
    long long total = 0, mx = 0, mn = 0, idle = 0;
    std::vector<double> vals(width);
    for (size_t q = 0; q < width; ++q) {
        // Lets Ctrl-C interrupt a wide table: pending signals are checked once per 65536 qubits,
        // first at q = 65535.
        if ((q & 0xFFFF) == 0xFFFF && PyErr_CheckSignals() < 0) throw nb::python_error();
        table[nb::int_((long long) q)] = nb::int_(usage[q]);
        total += usage[q];
        // Qubit 0 seeds both extremes. Starting the minimum from the initial 0 would pin it there
        // even when each qubit is used.
        mx = q ? std::max(mx, usage[q]) : usage[q];
        mn = q ? std::min(mn, usage[q]) : usage[q];
        idle += usage[q] == 0;
        vals[q] = (double) usage[q];
    }
    nb::dict d;
    d["qubit_usage"] = table;
    // Without qubits the average is the int 0, not a float, and the division is skipped.
    d["avg_gates_per_qubit"] = n > 0 ? rt::div(nb::int_(total), n_obj) : nb::int_(0);
    d["max_gates_on_qubit"] = nb::int_(mx);
    d["min_gates_on_qubit"] = nb::int_(mn);
    d["idle_qubits"] = nb::int_(idle);
    double uniformity = 0.0;
    if (width) {
        double mean = num::np_mean(vals.data(), width);
        // One minus the standard deviation over the mean: equal usage gives 1.0, and strongly
        // uneven usage can go below zero, as 4, 0, 0, 0 does with mean 1 and a deviation above 1.
        // A mean of zero, when no gate touches a qubit, leaves 0.0 and avoids dividing by it.
        if (mean > 0) uniformity = 1.0 - num::np_std(vals.data(), width) / mean;
    }
    d["utilization_uniformity"] = rt::py_float(uniformity);
    return d;
}

// Average gates per layer divided by the qubit count, capped at 1.0. Twelve gates at depth 4 on 5
// qubits give 3 per layer and a score of 0.6.
nb::object parallelism(Args &a) {
    nb::handle circuit = a[CircuitArgs::circuit];
    nb::object depth = rt::getattr(circuit, N.depth);
    Py_ssize_t n_gates = rt::length(rt::getattr(circuit, N.gates));
    nb::object zero = nb::int_(0);
    // Has to run before the division by depth; an empty circuit scores 0.0 as well.
    if (rt::compare(depth, zero, Py_EQ) || n_gates == 0) return rt::py_float(0.0);
    nb::object per_layer = rt::div(nb::int_((long long) n_gates), depth);
    nb::object n = rt::getattr(circuit, N.n_qubits);
    if (!rt::compare(n, zero, Py_GT)) return rt::py_float(0.0);
    nb::object ratio = rt::div(per_layer, n);
    nb::object one = rt::py_float(1.0);
    // Twelve gates at depth 2 on 3 qubits would give 2.0, so the cap returns 1.0.
    return rt::compare(one, ratio, Py_LT) ? one : ratio;
}

// Estimates bytes as 16 per amplitude for 2**n amplitudes, plus a flat 100 per gate. Ten qubits
// and 20 gates give 16384 + 2000 = 18384.
nb::object memory(Args &a) {
    nb::handle circuit = a[CircuitArgs::circuit];
    nb::object n = rt::getattr(circuit, N.n_qubits);
    nb::object n_idx = rt::steal_or_throw(PyNumber_Index(n.ptr()));
    int overflow = 0;
    long long nv = PyLong_AsLongLongAndOverflow(n_idx.ptr(), &overflow);
    if (nv == -1 && PyErr_Occurred()) throw nb::python_error();
    // Refuses the count before the power is computed, since the integer itself takes about n bits:
    // 2 MiB at the limit. An int beyond 64 bits shows up as a positive overflow flag.
    if (overflow > 0 || nv > kMaxMemoryQubits)
        rt::raise(PyExc_OverflowError, "n_qubits too large for a memory estimate: " + rt::str(n));
    // Python integers keep the result exact for widths where a 64-bit product would overflow.
    nb::object amps = rt::steal_or_throw(PyNumber_Power(nb::int_(2).ptr(), n.ptr(), Py_None));
    nb::object bytes = rt::mul(amps, nb::int_(16));
    nb::object per_gate = nb::int_(100LL * (long long) rt::length(rt::getattr(circuit, N.gates)));
    return rt::add(bytes, per_gate);
}

// Division that yields 0.0 when the divisor is zero or negative, so efficiency needs no checks of
// its own for empty circuits.
nb::object guarded_div(nb::handle num, nb::handle den) {
    nb::object zero = nb::int_(0);
    if (!rt::compare(den, zero, Py_GT)) return rt::py_float(0.0);
    return rt::div(num, den);
}

nb::object efficiency(Args &a) {
    nb::handle circuit = a[CircuitArgs::circuit];
    nb::object n_gates = nb::int_((long long) rt::length(rt::getattr(circuit, N.gates)));
    nb::object n = rt::getattr(circuit, N.n_qubits);
    nb::object depth = rt::getattr(circuit, N.depth);
    nb::dict d;
    d["gates_per_qubit"] = guarded_div(n_gates, n);
    d["gates_per_depth"] = guarded_div(n_gates, depth);
    d["depth_to_gates_ratio"] = guarded_div(depth, n_gates);
    nb::object area = rt::mul(n, depth);
    nb::object zero = nb::int_(0);
    // Sparsity is the share of the qubit-by-layer grid left after each gate takes one cell. A
    // two-qubit gate also counts as one cell, whatever its targets.
    if (rt::compare(area, zero, Py_GT)) d["sparsity"] = rt::sub(rt::py_float(1.0), rt::div(n_gates, area));
    else d["sparsity"] = rt::py_float(0.0);
    return d;
}

// ------------------------------------------------------------------ analyses

nb::object analyze(Args &a) {
    // Collects the sizes, then runs the five partial analyses in turn. compare and suggest read
    // this dict by key, so renaming a key here means changing them too.
    nb::handle self = a.self(), circuit = a[CircuitArgs::circuit];
    nb::dict d;
    d["n_qubits"] = rt::getattr(circuit, N.n_qubits);
    d["n_gates"] = nb::int_((long long) rt::length(rt::getattr(circuit, N.gates)));
    d["depth"] = rt::getattr(circuit, N.depth);
    // The steps are called as methods on self, not as C++ functions, so a subclass that overrides
    // one of them changes the full analysis.
    d["gate_distribution"] = rt::call_method(self, N._analyze_gate_distribution, {circuit.ptr()});
    d["qubit_utilization"] = rt::call_method(self, N._analyze_qubit_utilization, {circuit.ptr()});
    d["parallelism_score"] = rt::call_method(self, N._estimate_parallelism, {circuit.ptr()});
    d["memory_estimate"] = rt::call_method(self, N._estimate_memory, {circuit.ptr()});
    d["efficiency"] = rt::call_method(self, N._compute_efficiency_metrics, {circuit.ptr()});
    return d;
}

// Percentage by which second is smaller than first: 40 to 30 gives 25.0, 40 to 50 gives -25.0. A
// first value that is not positive gives 0.0.
nb::object reduction_pct(nb::handle first, nb::handle second) {
    nb::object zero = nb::int_(0);
    if (!rt::compare(first, zero, Py_GT)) return rt::py_float(0.0);
    nb::object diff = rt::sub(first, second);
    return rt::div(rt::mul(diff, nb::int_(100)), first);
}

LUMORA_ARGS(CompareArgs, self, circuit1, circuit2);
// Analyses both circuits through self, then subtracts the results. The two full analyses are
// returned next to the differences.
nb::object compare(Args &a) {
    nb::handle self = a.self();
    nb::object r1 = rt::call_method(self, N.analyze_circuit, {a[CompareArgs::circuit1].ptr()});
    nb::object r2 = rt::call_method(self, N.analyze_circuit, {a[CompareArgs::circuit2].ptr()});
    // Second minus first, so a shrinking circuit has a negative difference but a positive
    // reduction: 40 to 30 gates is -10 here and 25.0 percent below.
    auto diff = [&](const rt::Immortal &k) { return rt::sub(item(r2, k), item(r1, k)); };
    nb::dict diffs;
    diffs["gate_count_diff"] = diff(N.n_gates);
    diffs["depth_diff"] = diff(N.depth);
    diffs["memory_diff"] = diff(N.memory_estimate);
    diffs["parallelism_diff"] = diff(N.parallelism_score);
    diffs["gate_reduction_pct"] = reduction_pct(item(r1, N.n_gates), item(r2, N.n_gates));
    diffs["depth_reduction_pct"] = reduction_pct(item(r1, N.depth), item(r2, N.depth));
    nb::dict d;
    d["circuit1"] = r1;
    d["circuit2"] = r2;
    d["differences"] = diffs;
    return d;
}

// Runs one full analysis and tests its values against independent rules; several can apply at
// once, in this fixed order, and the list is empty when none does.
nb::object suggest(Args &a) {
    nb::object r = rt::call_method(a.self(), N.analyze_circuit, {a[CircuitArgs::circuit].ptr()});
    nb::list out;
    nb::object util = item(r, N.qubit_utilization), eff = item(r, N.efficiency), dist = item(r, N.gate_distribution);
    // The bound is strict, so exactly 0.3 gives no advice. A circuit without gates scores 0.0 and
    // does get this sentence.
    if (rt::compare(item(r, N.parallelism_score), rt::py_float(0.3), Py_LT))
        out.append(nb::str("Low parallelism detected. Consider reordering gates to increase parallel execution."));
    nb::object idle = item(util, N.idle_qubits);
    if (rt::compare(idle, nb::int_(0), Py_GT))
        out.append(nb::str((rt::str(idle) + " idle qubits detected. Consider reducing circuit width.").c_str()));
    if (rt::compare(item(util, N.utilization_uniformity), rt::py_float(0.5), Py_LT))
        out.append(nb::str("Uneven qubit utilization. Some qubits are used much more than others."));
    // One gate per layer gives a ratio of 1.0; the rule starts to apply once layers hold fewer
    // than two gates on average.
    if (rt::compare(item(eff, N.depth_to_gates_ratio), rt::py_float(0.5), Py_GT))
        out.append(nb::str("High depth-to-gates ratio. Circuit may benefit from gate commutation optimizations."));
    if (rt::compare(item(dist, N.two_qubit_gates), item(dist, N.single_qubit_gates), Py_GT))
        out.append(nb::str("High ratio of two-qubit gates. These are typically more expensive to execute."));
    // The limit is a decimal gigabyte. The state vector alone takes about 0.54 GB at 25 qubits and
    // 1.07 GB at 26, so 26 is the first width that passes it by itself.
    nb::object mem = item(r, N.memory_estimate);
    nb::object giga = rt::py_float(1e9);
    if (rt::compare(mem, giga, Py_GT)) {
        nb::object gb = rt::div(mem, giga);
        out.append(nb::str(
            ("Large memory requirement (" + rt::fixed(rt::to_double(gb), 2) + " GB). Consider circuit splitting.")
                .c_str()));
    }
    return out;
}

LUMORA_ARGS(InitArgs, self, tolerance);
LUMORA_ARGS(AnalyzeArgs, circuit);

// Registers the classes and the module function. The method names must match those in
// LUMORA_NAMES, since analyze, compare and suggest reach the steps by name.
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
    cb.method(
          "__init__", rt::sig<InitArgs>({Arg("tolerance", Kind::FloatStrict).def(1e-10)}),
          [](Args &a) -> nb::object {
              rt::setattr(a.self(), N.tolerance, a[InitArgs::tolerance]);
              // Each analyzer gets its own list, so instances share no history.
              rt::setattr(a.self(), N.metrics_history, nb::list());
              return nb::none();
          },
          "Create an analyzer.\n\nArgs:\n    tolerance: Numerical tolerance for comparisons")
        .method("analyze_circuit", rt::sig<CircuitArgs>({Arg("circuit")}), analyze,
                "Full analysis of a circuit.\n\n"
                "Returns:\n    n_qubits, n_gates, depth, gate_distribution, qubit_utilization,\n"
                "    parallelism_score, memory_estimate (bytes) and efficiency; the circuit is not run")
        .method("_analyze_gate_distribution", rt::sig<CircuitArgs>({Arg("circuit")}), gate_distribution)
        .method("_analyze_qubit_utilization", rt::sig<CircuitArgs>({Arg("circuit")}), qubit_utilization)
        .method("_estimate_parallelism", rt::sig<CircuitArgs>({Arg("circuit")}), parallelism,
                "Higher score means more gates can potentially execute in parallel.")
        .method("_estimate_memory", rt::sig<CircuitArgs>({Arg("circuit")}), memory,
                "State vector simulation requires 2^n complex numbers.")
        .method("_compute_efficiency_metrics", rt::sig<CircuitArgs>({Arg("circuit")}), efficiency)
        .method("compare_circuits", rt::sig<CompareArgs>({Arg("circuit1"), Arg("circuit2")}), compare,
                "Analyse two circuits and their differences.\n\n"
                "Returns:\n    circuit1 and circuit2 (each as analyze_circuit gives it) and differences\n"
                "    (circuit2 minus circuit1, and the gate and depth reductions in percent)")
        .method("suggest_optimizations", rt::sig<CircuitArgs>({Arg("circuit")}), suggest,
                "Advice sentences from fixed threshold rules.");
    cb.build();
    rt::def(
        m, "analyze_performance", rt::sig<AnalyzeArgs>({Arg("circuit")}),
        [](Args &a) -> nb::object {
            // The class is looked up at call time, and each call builds a new analyzer with the
            // default tolerance.
            nb::object an = rt::steal_or_throw(PyObject_CallNoArgs(globals("PerformanceAnalyzer").ptr()));
            return rt::call_method(an, N.analyze_circuit, {a[AnalyzeArgs::circuit].ptr()});
        },
        "Analyse a circuit with a default PerformanceAnalyzer.");
}

} // namespace

LUMORA_MODULE(pacescope, m) {
    // Interning comes first because the functions registered by build use the members of N.
    N.intern_all();
    // Binding to this module is what lets globals find PerformanceAnalyzer when
    // analyze_performance runs.
    globals.bind(m);
    nb::object core = rt::import("lumora.core");
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    m.attr("GateType") = core.attr("GateType");
    m.attr("np") = rt::numpy();
    m.attr("__doc__") = "Performance analyzer for quantum circuits.";
    build(m);
}
