// Optimisation profiler: gate-count and depth reductions of an optimisation
// pass, optional verification and timing, strategy comparison (with the
// functional check done on the engine), benchmarks and a text report.
#include <lumora/circuit/convert.hpp>
#include <lumora/circuit/gates.hpp>
#include <lumora/engine/simulator.hpp>
#include <lumora/engine/stop.hpp>
#include <lumora/ml/pyhelpers.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace ml = lumora::ml;
namespace eng = lumora::engine;
namespace lc = lumora::circuit;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.profiling.clockmark";
// Unitaries are compared column by column up to this width; wider circuits
// are compared on random product states while two states fit in memory.
constexpr long long kMaxUnitaryQubits = 12;
// A state of 24 qubits has 2^24, or 16,777,216, amplitudes, and the comparison holds two such
// states at once.
constexpr long long kMaxStateQubits = 24;
// More probe states make the sampled comparison stricter, at the cost of one more run of both
// circuits each.
constexpr int kProductStates = 3;
// Allowed shortfall from 1 in the normalised trace and in the modulus of each overlap.
constexpr double kFidelityTol = 1e-9;

// These names are prepared by intern_all() in the module init. They cover the attributes of
// circuits and records as well as the profiler methods that are called through self.
LUMORA_NAMES(results, gates, depth, value, perf_counter, original_gates, optimized_gates, original_depth,
             optimized_depth, optimization_time, gate_reduction, depth_reduction, gate_reduction_pct,
             depth_reduction_pct, preserves_functionality, profile_optimization, profile_optimization_with_timing);

// Filled while the module loads and only read afterwards. The numpy and builtin functions are
// taken once, so rebinding np on this module does not change which functions the statistics use.
struct State {
    rt::Immortal optimization_result_cls, time, np_mean, np_std, builtin_max, builtin_min, builtin_sum;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

// A gate count going from 10 to 7 gives 100 * 3 / 10 = 30.0, and growth from 10 to 12 gives -20.0.
// An empty circuit gives 0.0 instead of a division by zero.
nb::object pct(nb::handle reduction, nb::handle before) {
    if (!rt::compare(before, nb::int_(0), Py_GT)) return rt::py_float(0.0);
    return rt::div(rt::mul(nb::int_(100), reduction), before);
}

// The function is looked up on the time module at each call, so a replacement set there takes
// effect.
nb::object perf_counter() { return rt::call_method(S.time.get(), N.perf_counter); }

// ------------------------------------------------------------------ profiling

LUMORA_ARGS(ProfileArgs, self, original, optimized, verify_fn);
// Builds one record from the sizes of the two circuits and adds it to the history. The other
// profiling methods go through this one by name, so a subclass that replaces it changes them too.
nb::object profile(Args &a) {
    nb::handle self = a.self(), original = a[ProfileArgs::original], optimized = a[ProfileArgs::optimized],
               verify = a[ProfileArgs::verify_fn];
    nb::object nb_before = nb::int_((long long) rt::length(rt::getattr(original, N.gates)));
    nb::object nb_after = nb::int_((long long) rt::length(rt::getattr(optimized, N.gates)));
    nb::object d_before = rt::getattr(original, N.depth);
    nb::object d_after = rt::getattr(optimized, N.depth);
    // Reductions are before minus after, so a pass that makes the circuit larger gives negative
    // numbers.
    nb::object gr = rt::sub(nb_before, nb_after);
    nb::object dr = rt::sub(d_before, d_after);
    nb::object gp = pct(gr, nb_before), dp = pct(dr, d_before);
    nb::object flag = nb::borrow(Py_True);
    if (rt::truthy(verify)) {
        try {
            // The return value of verify_fn is stored as it is, without conversion to bool;
            // readers of the record test its truth value.
            flag = rt::steal_or_throw(
                PyObject_CallFunctionObjArgs(verify.ptr(), original.ptr(), optimized.ptr(), nullptr));
        } catch (nb::python_error &e) {
            // A verifier that raises an ordinary exception counts as a failed check, while
            // KeyboardInterrupt and SystemExit pass through and no record is made.
            if (!e.matches(PyExc_Exception)) throw;
            flag = nb::borrow(Py_False);
        }
    }
    nb::object zero_time = rt::py_float(0.0);
    // The arguments are positional, so their order must match the order of the field() calls in
    // build(). The time is a placeholder that profile_timed overwrites.
    nb::object rec = rt::steal_or_throw(PyObject_CallFunctionObjArgs(
        S.optimization_result_cls.ptr(), nb_before.ptr(), nb_after.ptr(), d_before.ptr(), d_after.ptr(),
        zero_time.ptr(), gr.ptr(), dr.ptr(), gp.ptr(), dp.ptr(), flag.ptr(), nullptr));
    // The history and the caller share the same record object. Fields set later by profile_timed
    // and compare therefore show up in the history as well.
    ml::list_append(rt::getattr(self, N.results), rec);
    return rec;
}

LUMORA_ARGS(TimedArgs, self, original, optimization_fn, verify_fn);
// Runs the pass between two clock readings and leaves the measuring of sizes to
// profile_optimization. If the pass raises, the error reaches the caller and nothing is added to
// the history.
nb::object profile_timed(Args &a) {
    nb::handle self = a.self(), original = a[TimedArgs::original], fn = a[TimedArgs::optimization_fn],
               verify = a[TimedArgs::verify_fn];
    nb::object t0 = perf_counter();
    // The original's gates and depth are read only after this call, so fn has to return a new
    // circuit and leave its input alone. A pass that edits in place would be compared with its own
    // result.
    nb::object optimized = rt::call1(fn, original);
    nb::object t1 = perf_counter();
    // Taken before profiling, so the time spent in verify_fn is not included.
    nb::object elapsed = rt::sub(t1, t0);
    nb::object rec = rt::call_method(self, N.profile_optimization, {original.ptr(), optimized.ptr(), verify.ptr()});
    rt::setattr(rec, N.optimization_time, elapsed);
    return rec;
}

// ------------------------------------------------------------------ functional check on the engine

bool has_unbound_parameter(nb::handle circuit) {
    nb::object gates = rt::snapshot(rt::getattr(circuit, N.gates));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gates.ptr()); ++i) {
        nb::object params = rt::optional_attr(PyList_GET_ITEM(gates.ptr(), i), "parameters");
        // Gates without parameters, or with parameters that are not a dict, have nothing to
        // inspect here.
        if (!params.is_valid() || !PyDict_Check(params.ptr())) continue;
        nb::object values = rt::steal_or_throw(PyDict_Values(params.ptr()));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(values.ptr()); ++j) {
            nb::handle v = PyList_GET_ITEM(values.ptr(), j);
            if (lc::is_parameter(v) && rt::getattr(v, N.value).is_none()) return true;
        }
    }
    return false;
}

// Overlap <U1 s | U2 s> for each probe state s; true when every overlap has
// modulus >= 1 - tol and all share one phase.
bool same_phase_overlaps(const std::vector<eng::cplx> &overlaps, double norm) {
    eng::cplx first = overlaps.front() / norm;
    for (eng::cplx o : overlaps) {
        o /= norm;
        if (std::abs(o) < 1.0 - kFidelityTol) return false;
        // Modulus alone is not enough. Identity and Z give overlaps 1 and -1 on the two basis
        // states: both have modulus 1, yet the phases differ, so the circuits are not equal up to
        // one global phase.
        if (std::abs(o - first) > 1e-6) return false;
    }
    return true;
}

// Runs both circuits on the same inputs and compares the outputs, using the full trace for narrow
// circuits and sampled states for wider ones. Both circuits must have the same width, since the
// buffers are sized from c1 alone; preserves() checks this first.
bool engine_equivalent(const eng::Circuit &c1, const eng::Circuit &c2) {
    const int n = c1.n_qubits;
    const size_t dim = (size_t) 1 << n;
    eng::Program p1(c1), p2(c2);
    eng::StateVector a(dim), b(dim);
    if (n <= kMaxUnitaryQubits) {
        // |Tr(U1^dag U2)| / 2^n, one column at a time.
        eng::cplx tr = 0.0;
        // Column j of each unitary is the output for basis state j, and the products of matching
        // columns add up to the trace. This takes 2^n runs of each circuit, 4096 at 12 qubits, but
        // only two state vectors of memory.
        for (size_t j = 0; j < dim; ++j) {
            // Polled once per column so that a long comparison can be stopped between runs.
            eng::poll_stop();
            std::fill(a.begin(), a.end(), eng::cplx(0.0));
            a[j] = 1.0;
            // Both runs need the same input, so the copy is taken before p1 overwrites a.
            b = a;
            p1.run(a);
            p2.run(b);
            eng::cplx col = 0.0;
            for (size_t i = 0; i < dim; ++i) col += std::conj(a[i]) * b[i];
            tr += col;
        }
        // The modulus reaches 2^n only when the unitaries differ by a phase alone. For one qubit,
        // identity against minus identity gives |-2| / 2 = 1 and passes, while identity against Z
        // gives |1 - 1| / 2 = 0 and fails.
        return std::abs(tr) / (double) dim >= 1.0 - kFidelityTol;
    }
    // The fixed seed makes the probe states, and so the verdict for a given pair, repeatable from
    // call to call.
    std::mt19937_64 rng(0x5eed1234abcdULL);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
    std::vector<eng::cplx> overlaps;
    for (int s = 0; s < kProductStates; ++s) {
        std::vector<eng::cplx> q0(n), q1(n);
        for (int q = 0; q < n; ++q) {
            // The two amplitudes are cos(th) and sin(th) times a phase, so each qubit has norm 1
            // and so does their product. That is why the overlaps need no further scaling below.
            double th = angle(rng) / 2.0, ph = angle(rng);
            q0[q] = std::cos(th);
            q1[q] = std::polar(std::sin(th), ph);
        }
        // Qubit 0 is the most significant bit.
        for (size_t i = 0; i < dim; ++i) {
            eng::cplx v = 1.0;
            // With n = 3 and i = 4, binary 100, qubit 0 reads the top bit and takes q1[0], while
            // qubits 1 and 2 take q0. A different bit order here would put the factors on the
            // wrong qubits.
            for (int q = 0; q < n; ++q) v *= ((i >> (n - 1 - q)) & 1) ? q1[q] : q0[q];
            a[i] = v;
        }
        eng::poll_stop();
        b = a;
        p1.run(a);
        p2.run(b);
        eng::cplx o = 0.0;
        // Conjugating the first output makes this the inner product of the two results, which has
        // modulus 1 when they agree up to a phase.
        for (size_t i = 0; i < dim; ++i) o += std::conj(a[i]) * b[i];
        overlaps.push_back(o);
    }
    return same_phase_overlaps(overlaps, 1.0);
}

// Whether `other` does what `original` does, up to a global phase. Circuits
// that cannot be checked (unbound parameters, too wide) count as preserving.
bool preserves(nb::handle original, nb::handle other) {
    long long n1, n2;
    try {
        n1 = lc::n_qubits_of(original);
        n2 = lc::n_qubits_of(other);
    } catch (nb::python_error &e) {
        // If a width cannot be read, the circuit counts as not preserving, unlike the cases that
        // are merely uncheckable.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    if (n1 != n2) return false;
    if (has_unbound_parameter(original) || has_unbound_parameter(other)) return true;
    // Testing n1 is enough because the widths are equal by now. The limit also keeps the shift
    // that computes the state size in range.
    if (n1 > kMaxStateQubits) return true;
    eng::Circuit c1, c2;
    try {
        c1 = lc::to_engine(original);
        c2 = lc::to_engine(other);
    } catch (nb::python_error &e) {
        // A circuit that cannot be converted for the engine is reported as not preserving, so one
        // bad strategy does not end the whole comparison.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    try {
        return lc::engine_call([&] { return engine_equivalent(c1, c2); });
    } catch (nb::python_error &e) {
        // Narrower than the handlers above: only a ValueError from the run becomes a negative
        // verdict.
        if (!e.matches(PyExc_ValueError)) throw; // interrupts and cancellation propagate
        return false;
    }
}

LUMORA_ARGS(CompareArgs, self, original, optimizations);
// Profiles each strategy, replaces the default verdict with the engine's, and ranks only the
// strategies that pass.
nb::object compare(Args &a) {
    nb::handle self = a.self(), original = a[CompareArgs::original];
    // The item list is a separate copy, so changes to the dict made by code called in the loop do
    // not disturb the iteration.
    nb::object items = rt::steal_or_throw(PyDict_Items(a[CompareArgs::optimizations].ptr()));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    // All names are checked before any profiling, so a reserved name raises without leaving
    // records in the history. Keys that are not strings cannot clash and are accepted.
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle name = PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 0);
        if (PyUnicode_Check(name.ptr()) && (PyUnicode_CompareWithASCIIString(name.ptr(), "best_gate_reduction") == 0 ||
                                            PyUnicode_CompareWithASCIIString(name.ptr(), "best_depth_reduction") == 0))
            rt::raise_value_error("Strategy name " + rt::repr(name) +
                                  " is reserved for the best-strategy keys of the comparison");
    }
    nb::dict out;
    nb::object best_gate, best_depth, best_gp, best_dp;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle pair = PyList_GET_ITEM(items.ptr(), i);
        nb::handle name = PyTuple_GET_ITEM(pair.ptr(), 0), circ = PyTuple_GET_ITEM(pair.ptr(), 1);
        // Called without verify_fn, so the record first says True; the engine's verdict then
        // overwrites it, in the history too.
        nb::object rec = rt::call_method(self, N.profile_optimization, {original.ptr(), circ.ptr()});
        bool ok = preserves(original, circ);
        rt::setattr(rec, N.preserves_functionality, nb::bool_(ok));
        nb::dict entry;
        entry["gate_reduction"] = rt::getattr(rec, N.gate_reduction);
        entry["gate_reduction_pct"] = rt::getattr(rec, N.gate_reduction_pct);
        entry["depth_reduction"] = rt::getattr(rec, N.depth_reduction);
        entry["depth_reduction_pct"] = rt::getattr(rec, N.depth_reduction_pct);
        entry["final_gates"] = rt::getattr(rec, N.optimized_gates);
        entry["final_depth"] = rt::getattr(rec, N.optimized_depth);
        entry["preserves_functionality"] = nb::bool_(ok);
        out[name] = entry;
        // A failing strategy keeps its entry in the result but cannot be named best, however many
        // gates it removes.
        if (!ok) continue;
        nb::object gp = entry["gate_reduction_pct"], dp = entry["depth_reduction_pct"];
        auto better = [](nb::handle x, nb::handle best) { return rt::compare(x, best, Py_GT); };
        // The first preserving strategy is taken whatever its value, even a negative one, and
        // later ones must be strictly better. With 20, 35 and 35 percent the second wins, as ties
        // go to the earlier entry.
        if (!best_gate.is_valid() || better(gp, best_gp)) {
            best_gate = nb::borrow(name);
            best_gp = gp;
        }
        if (!best_depth.is_valid() || better(dp, best_dp)) {
            best_depth = nb::borrow(name);
            best_dp = dp;
        }
    }
    // Both winners are set at the first preserving strategy, so one test covers both. When no
    // strategy preserves the circuit, the two keys are absent.
    if (best_gate.is_valid()) {
        out["best_gate_reduction"] = best_gate;
        out["best_depth_reduction"] = best_depth;
    }
    return out;
}

// ------------------------------------------------------------------ statistics

nb::object field_list(nb::handle records, const rt::Immortal &name) {
    Py_ssize_t n = PyList_GET_SIZE(records.ptr());
    // The list starts with empty slots that PyList_SET_ITEM fills by taking over a reference,
    // which is why each value is released to it.
    nb::object out = rt::steal_or_throw(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(out.ptr(), i, rt::getattr(PyList_GET_ITEM(records.ptr(), i), name).release().ptr());
    return out;
}

// Tests truth and not identity with True, because verify_fn may have stored another kind of value.
long long count_true(nb::handle records) {
    long long c = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.ptr()); ++i)
        c += rt::truthy(rt::getattr(PyList_GET_ITEM(records.ptr(), i), N.preserves_functionality)) ? 1 : 0;
    return c;
}

nb::object statistics(Args &a) {
    nb::object recs = rt::snapshot(rt::getattr(a.self(), N.results));
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    nb::dict d;
    // max and min raise on an empty list, so the empty history is answered early.
    if (n == 0) return d;
    nb::object g = field_list(recs, N.gate_reduction_pct), dp = field_list(recs, N.depth_reduction_pct),
               t = field_list(recs, N.optimization_time);
    long long ok = count_true(recs);
    d["n_optimizations"] = nb::int_((long long) n);
    d["avg_gate_reduction_pct"] = rt::call1(S.np_mean.get(), g);
    d["avg_depth_reduction_pct"] = rt::call1(S.np_mean.get(), dp);
    // Records made without timing hold 0.0 and are averaged in with the timed ones; a single one
    // also brings the minimum down to 0.0.
    d["avg_optimization_time"] = rt::call1(S.np_mean.get(), t);
    d["max_gate_reduction_pct"] = rt::call1(S.builtin_max.get(), g);
    d["max_depth_reduction_pct"] = rt::call1(S.builtin_max.get(), dp);
    d["min_optimization_time"] = rt::call1(S.builtin_min.get(), t);
    d["max_optimization_time"] = rt::call1(S.builtin_max.get(), t);
    d["successful_optimizations"] = nb::int_(ok);
    d["failed_optimizations"] = nb::int_((long long) n - ok);
    return d;
}

LUMORA_ARGS(BenchmarkArgs, self, circuits, optimization_fn, verify_fn);
// Profiles every circuit through the timed method on self, so these runs also join the profiler's
// history. An exception from the pass ends the benchmark, but records of earlier circuits stay
// there.
nb::object benchmark(Args &a) {
    using P = BenchmarkArgs;
    nb::handle self = a.self();
    nb::object circuits = rt::snapshot(a[P::circuits]);
    nb::object recs = nb::list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(circuits.ptr()); ++i) {
        nb::object rec =
            rt::call_method(self, N.profile_optimization_with_timing,
                            {PyList_GET_ITEM(circuits.ptr(), i), a[P::optimization_fn].ptr(), a[P::verify_fn].ptr()});
        ml::list_append(recs, rec);
    }
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    nb::object g = field_list(recs, N.gate_reduction_pct), dp = field_list(recs, N.depth_reduction_pct),
               t = field_list(recs, N.optimization_time);
    long long ok = count_true(recs);
    nb::dict d;
    d["n_circuits"] = nb::int_((long long) PyList_GET_SIZE(circuits.ptr()));
    d["avg_gate_reduction_pct"] = rt::call1(S.np_mean.get(), g);
    d["std_gate_reduction_pct"] = rt::call1(S.np_std.get(), g);
    d["avg_depth_reduction_pct"] = rt::call1(S.np_mean.get(), dp);
    d["std_depth_reduction_pct"] = rt::call1(S.np_std.get(), dp);
    // Times of 1.0 and 3.0 seconds give a mean of 2.0, a deviation of 1.0 and a total of 4.0.
    d["avg_time"] = rt::call1(S.np_mean.get(), t);
    d["std_time"] = rt::call1(S.np_std.get(), t);
    d["total_time"] = rt::call1(S.builtin_sum.get(), t);
    // The guard covers an empty circuit list, for which the rate is 0.0.
    d["success_rate"] = rt::py_float(n ? (double) ok / (double) n : 0.0);
    d["results"] = recs;
    return d;
}

// ------------------------------------------------------------------ report

std::string fmt(nb::handle v, const char *spec) {
    nb::object s = rt::steal_or_throw(PyObject_Format(v.ptr(), nb::str(spec).ptr()));
    return rt::str(s);
}

LUMORA_ARGS(ReportArgs, self, result);
// Reads only attributes, so an object with the same fields works as well as a record. A cut from
// 10 gates to 7 prints as "Gate Reduction: 3 (30.00%)".
nb::object report(Args &a) {
    nb::handle r = a[ReportArgs::result];
    const std::string rule(60, '=');
    std::string s;
    s += rule + "\nOPTIMIZATION PROFILE REPORT\n" + rule + "\n";
    s += "Original Gates: " + rt::str(rt::getattr(r, N.original_gates)) + "\n";
    s += "Optimized Gates: " + rt::str(rt::getattr(r, N.optimized_gates)) + "\n";
    s += "Gate Reduction: " + rt::str(rt::getattr(r, N.gate_reduction)) + " (" +
         fmt(rt::getattr(r, N.gate_reduction_pct), ".2f") + "%)\n\n";
    s += "Original Depth: " + rt::str(rt::getattr(r, N.original_depth)) + "\n";
    s += "Optimized Depth: " + rt::str(rt::getattr(r, N.optimized_depth)) + "\n";
    s += "Depth Reduction: " + rt::str(rt::getattr(r, N.depth_reduction)) + " (" +
         fmt(rt::getattr(r, N.depth_reduction_pct), ".2f") + "%)\n\n";
    s += "Optimization Time: " + fmt(rt::getattr(r, N.optimization_time), ".6f") + " seconds\n";
    s += std::string("Preserves Functionality: ") +
         (rt::truthy(rt::getattr(r, N.preserves_functionality)) ? "\u2713 Yes" : "\u2717 No") + "\n";
    // The text ends with the rule and no newline, so callers that print several reports add their
    // own break.
    s += rule;
    return rt::text(s);
}

LUMORA_ARGS(ProfilePairArgs, original, optimized, verify_fn);

void build(nb::module_ m) {
    {
        // The field order is also the order of the constructor's positional arguments, which
        // profile() relies on.
        rt::ClassBuilder cb(m, "OptimizationResult", {}, "Outcome of one profiled optimisation run.");
        cb.field("original_gates", "int")
            .field("optimized_gates", "int")
            .field("original_depth", "int")
            .field("optimized_depth", "int")
            .field("optimization_time", "float")
            .field("gate_reduction", "int")
            .field("depth_reduction", "int")
            .field("gate_reduction_pct", "float")
            .field("depth_reduction_pct", "float")
            .field("preserves_functionality", "bool");
        // Kept in S because profile() creates its records from this reference.
        S.optimization_result_cls.set(cb.build_dataclass());
    }
    rt::ClassBuilder cb(m, "OptimizationProfiler", {},
                        "Profiler of optimisation passes.\n\n"
                        "Reductions, verification, timing, comparisons and benchmarks, with a history of\n"
                        "every run.");
    cb.method("__init__", {},
              [](Args &a) -> nb::object {
                  // Each profiler gets its own new list, so histories are not shared between
                  // instances.
                  rt::setattr(a.self(), N.results, nb::list());
                  return nb::none();
              })
        .method("profile_optimization",
                rt::sig<ProfileArgs>({Arg("original"), Arg("optimized"), Arg("verify_fn").none()}), profile,
                "Compare a circuit before and after optimisation.\n\n"
                "preserves_functionality is verify_fn(original, optimized) (False when it raises);\n"
                "without verify_fn nothing is checked and it is True. The result is also appended to\n"
                "the history; optimization_time is 0.0.")
        .method("profile_optimization_with_timing",
                rt::sig<TimedArgs>({Arg("original"), Arg("optimization_fn"), Arg("verify_fn").none()}), profile_timed,
                "Run and time optimization_fn on the circuit, then profile the pair.\n\n"
                "optimization_time is the call's wall time in seconds.")
        .method("compare_optimizations", rt::sig<CompareArgs>({Arg("original"), Arg("optimizations", Kind::Dict)}),
                compare,
                "Profile several optimised versions; the functional check runs on the engine.\n\n"
                "optimizations maps a strategy name to its circuit. Each entry reports the reductions,\n"
                "the final size and whether the circuit acts as the original up to a global phase\n"
                "(circuits with unbound parameters or over 24 qubits count as preserving). Among\n"
                "preserving strategies, best_gate_reduction and best_depth_reduction name the best.")
        .method("get_statistics", {}, statistics,
                "Summary statistics over every profiled run (an empty dict before any).")
        .method("benchmark_optimization",
                rt::sig<BenchmarkArgs>({Arg("circuits", Kind::List), Arg("optimization_fn"), Arg("verify_fn").none()}),
                benchmark,
                "Timed profile of one pass over a list of circuits.\n\n"
                "Returns means and population standard deviations of the reductions and times, the\n"
                "total time, the success rate and the per-circuit results.")
        .method("generate_report", rt::sig<ReportArgs>({Arg("result")}), report,
                "Fixed-layout text report of one run.");
    cb.build();
    rt::def(
        m, "profile_optimization",
        rt::sig<ProfilePairArgs>({Arg("original"), Arg("optimized"), Arg("verify_fn").none()}),
        [](Args &a) -> nb::object {
            using P = ProfilePairArgs;
            // The class is looked up by name at call time, so a replacement bound on the module is
            // used.
            nb::object p = rt::steal_or_throw(PyObject_CallNoArgs(S.globals("OptimizationProfiler").ptr()));
            return rt::call_method(p, N.profile_optimization,
                                   {a[P::original].ptr(), a[P::optimized].ptr(), a[P::verify_fn].ptr()});
        },
        "Profile one pair with a fresh profiler (no history is kept).");
}

} // namespace

LUMORA_MODULE(clockmark, m) {
    N.intern_all();
    // Bound to this module so that the later lookup of OptimizationProfiler finds the class that
    // build() adds.
    S.globals.bind(m);
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    nb::handle np = rt::numpy();
    m.attr("np") = np;
    S.np_mean.set(np.attr("mean"));
    S.np_std.set(np.attr("std"));
    nb::object time = rt::import("time");
    m.attr("time") = time;
    S.time.set(time);
    nb::object builtins = rt::import("builtins");
    S.builtin_max.set(builtins.attr("max"));
    S.builtin_min.set(builtins.attr("min"));
    S.builtin_sum.set(builtins.attr("sum"));
    m.attr("__doc__") = "Optimisation profiler.";
    // Runs last, once the references that the registered methods use have been filled in.
    build(m);
}
