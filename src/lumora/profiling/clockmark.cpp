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

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

constexpr const char *kModule = "lumora.profiling.clockmark";
// Unitaries are compared column by column up to this width; wider circuits
// are compared on random product states while two states fit in memory.
constexpr long long kMaxUnitaryQubits = 12;
constexpr long long kMaxStateQubits = 24;
constexpr int kProductStates = 3;
constexpr double kFidelityTol = 1e-9;

struct State {
    rt::Immortal result_cls, time_mod, np_mean, np_std, builtin_max, builtin_min, builtin_sum;
    rt::Immortal a_results, a_gates, a_depth, a_n_qubits, a_parameters, a_value, f_perf_counter;
    rt::Immortal f_og, f_zg, f_od, f_zd, f_time, f_gr, f_dr, f_grp, f_drp, f_pf;
    rt::Immortal m_profile, m_timed;
};
State St;

nb::object attr(nb::handle o, const rt::Immortal &n) { return rt::getattr(o, n); }

nb::object pct(nb::handle reduction, nb::handle before) {
    nb::object zero = nb::int_(0);
    int gt = PyObject_RichCompareBool(before.ptr(), zero.ptr(), Py_GT);
    rt::check(gt >= 0);
    if (!gt) return rt::py_float(0.0);
    nb::object hundred = nb::int_(100);
    nb::object prod = rt::steal_or_throw(PyNumber_Multiply(hundred.ptr(), reduction.ptr()));
    return rt::steal_or_throw(PyNumber_TrueDivide(prod.ptr(), before.ptr()));
}

nb::object perf_counter() {
    nb::object f = attr(St.time_mod.get(), St.f_perf_counter);
    return rt::steal_or_throw(PyObject_CallNoArgs(f.ptr()));
}

// ------------------------------------------------------------------ profiling

nb::object profile(Args &a) {
    nb::handle self = a.self(), original = a[1], optimized = a[2], verify = a[3];
    nb::object nb_before = nb::int_((long long) rt::length(attr(original, St.a_gates)));
    nb::object nb_after = nb::int_((long long) rt::length(attr(optimized, St.a_gates)));
    nb::object d_before = attr(original, St.a_depth);
    nb::object d_after = attr(optimized, St.a_depth);
    nb::object gr = rt::steal_or_throw(PyNumber_Subtract(nb_before.ptr(), nb_after.ptr()));
    nb::object dr = rt::steal_or_throw(PyNumber_Subtract(d_before.ptr(), d_after.ptr()));
    nb::object gp = pct(gr, nb_before), dp = pct(dr, d_before);
    nb::object flag = nb::borrow(Py_True);
    if (rt::truthy(verify)) {
        try {
            flag = rt::steal_or_throw(PyObject_CallFunctionObjArgs(verify.ptr(), original.ptr(), optimized.ptr(), nullptr));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            flag = nb::borrow(Py_False);
        }
    }
    nb::object zero_time = rt::py_float(0.0);
    nb::object rec = rt::steal_or_throw(PyObject_CallFunctionObjArgs(
        St.result_cls.ptr(), nb_before.ptr(), nb_after.ptr(), d_before.ptr(), d_after.ptr(), zero_time.ptr(), gr.ptr(),
        dr.ptr(), gp.ptr(), dp.ptr(), flag.ptr(), nullptr));
    ml::list_append(attr(self, St.a_results), rec);
    return rec;
}

nb::object profile_timed(Args &a) {
    nb::handle self = a.self(), original = a[1], fn = a[2], verify = a[3];
    nb::object t0 = perf_counter();
    nb::object optimized = rt::steal_or_throw(PyObject_CallOneArg(fn.ptr(), original.ptr()));
    nb::object t1 = perf_counter();
    nb::object elapsed = rt::steal_or_throw(PyNumber_Subtract(t1.ptr(), t0.ptr()));
    nb::object rec = rt::call_method(self, St.m_profile, {original.ptr(), optimized.ptr(), verify.ptr()});
    rt::setattr(rec, St.f_time, elapsed);
    return rec;
}

// ------------------------------------------------------------------ functional check on the engine

bool has_unbound_parameter(nb::handle circuit) {
    nb::object gates = rt::snapshot(attr(circuit, St.a_gates));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gates.ptr()); ++i) {
        nb::object params = rt::optional_attr(PyList_GET_ITEM(gates.ptr(), i), "parameters");
        if (!params.is_valid() || !PyDict_Check(params.ptr())) continue;
        nb::object values = rt::steal_or_throw(PyDict_Values(params.ptr()));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(values.ptr()); ++j) {
            nb::handle v = PyList_GET_ITEM(values.ptr(), j);
            if (lc::is_parameter(v) && attr(v, St.a_value).is_none()) return true;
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
        if (std::abs(o - first) > 1e-6) return false;
    }
    return true;
}

bool engine_equivalent(const eng::Circuit &c1, const eng::Circuit &c2) {
    const int n = c1.n_qubits;
    const size_t dim = (size_t) 1 << n;
    eng::Program p1(c1), p2(c2);
    eng::StateVector a(dim), b(dim);
    if (n <= kMaxUnitaryQubits) {
        // |Tr(U1^dag U2)| / 2^n, one column at a time.
        eng::cplx tr = 0.0;
        for (size_t j = 0; j < dim; ++j) {
            eng::poll_stop();
            std::fill(a.begin(), a.end(), eng::cplx(0.0));
            a[j] = 1.0;
            b = a;
            p1.run(a);
            p2.run(b);
            eng::cplx col = 0.0;
            for (size_t i = 0; i < dim; ++i) col += std::conj(a[i]) * b[i];
            tr += col;
        }
        return std::abs(tr) / (double) dim >= 1.0 - kFidelityTol;
    }
    std::mt19937_64 rng(0x5eed1234abcdULL);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
    std::vector<eng::cplx> overlaps;
    for (int s = 0; s < kProductStates; ++s) {
        std::vector<eng::cplx> q0(n), q1(n);
        for (int q = 0; q < n; ++q) {
            double th = angle(rng) / 2.0, ph = angle(rng);
            q0[q] = std::cos(th);
            q1[q] = std::polar(std::sin(th), ph);
        }
        // Qubit 0 is the most significant bit.
        for (size_t i = 0; i < dim; ++i) {
            eng::cplx v = 1.0;
            for (int q = 0; q < n; ++q) v *= ((i >> (n - 1 - q)) & 1) ? q1[q] : q0[q];
            a[i] = v;
        }
        eng::poll_stop();
        b = a;
        p1.run(a);
        p2.run(b);
        eng::cplx o = 0.0;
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
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    if (n1 != n2) return false;
    if (has_unbound_parameter(original) || has_unbound_parameter(other)) return true;
    if (n1 > kMaxStateQubits) return true;
    eng::Circuit c1, c2;
    try {
        c1 = lc::to_engine(original);
        c2 = lc::to_engine(other);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    try {
        return lc::engine_call([&] { return engine_equivalent(c1, c2); });
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw; // interrupts and cancellation propagate
        return false;
    }
}

nb::object compare(Args &a) {
    nb::handle self = a.self(), original = a[1];
    nb::object items = rt::steal_or_throw(PyDict_Items(a[2].ptr()));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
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
        nb::object rec = rt::call_method(self, St.m_profile, {original.ptr(), circ.ptr()});
        bool ok = preserves(original, circ);
        rt::setattr(rec, St.f_pf, nb::bool_(ok));
        nb::dict entry;
        entry["gate_reduction"] = attr(rec, St.f_gr);
        entry["gate_reduction_pct"] = attr(rec, St.f_grp);
        entry["depth_reduction"] = attr(rec, St.f_dr);
        entry["depth_reduction_pct"] = attr(rec, St.f_drp);
        entry["final_gates"] = attr(rec, St.f_zg);
        entry["final_depth"] = attr(rec, St.f_zd);
        entry["preserves_functionality"] = nb::bool_(ok);
        out[name] = entry;
        if (!ok) continue;
        nb::object gp = entry["gate_reduction_pct"], dp = entry["depth_reduction_pct"];
        auto better = [](nb::handle x, nb::handle best) {
            int r = PyObject_RichCompareBool(x.ptr(), best.ptr(), Py_GT);
            rt::check(r >= 0);
            return r == 1;
        };
        if (!best_gate.is_valid() || better(gp, best_gp)) {
            best_gate = nb::borrow(name);
            best_gp = gp;
        }
        if (!best_depth.is_valid() || better(dp, best_dp)) {
            best_depth = nb::borrow(name);
            best_dp = dp;
        }
    }
    if (best_gate.is_valid()) {
        out["best_gate_reduction"] = best_gate;
        out["best_depth_reduction"] = best_depth;
    }
    return out;
}

// ------------------------------------------------------------------ statistics

nb::object field_list(nb::handle records, const rt::Immortal &name) {
    Py_ssize_t n = PyList_GET_SIZE(records.ptr());
    nb::object out = rt::steal_or_throw(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(out.ptr(), i, attr(PyList_GET_ITEM(records.ptr(), i), name).release().ptr());
    return out;
}

nb::object call(const rt::Immortal &f, nb::handle arg) {
    return rt::steal_or_throw(PyObject_CallOneArg(f.ptr(), arg.ptr()));
}

long long count_true(nb::handle records) {
    long long c = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.ptr()); ++i)
        c += rt::truthy(attr(PyList_GET_ITEM(records.ptr(), i), St.f_pf)) ? 1 : 0;
    return c;
}

nb::object statistics(Args &a) {
    nb::object recs = rt::snapshot(attr(a.self(), St.a_results));
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    nb::dict d;
    if (n == 0) return d;
    nb::object g = field_list(recs, St.f_grp), dp = field_list(recs, St.f_drp), t = field_list(recs, St.f_time);
    long long ok = count_true(recs);
    d["n_optimizations"] = nb::int_((long long) n);
    d["avg_gate_reduction_pct"] = call(St.np_mean, g);
    d["avg_depth_reduction_pct"] = call(St.np_mean, dp);
    d["avg_optimization_time"] = call(St.np_mean, t);
    d["max_gate_reduction_pct"] = call(St.builtin_max, g);
    d["max_depth_reduction_pct"] = call(St.builtin_max, dp);
    d["min_optimization_time"] = call(St.builtin_min, t);
    d["max_optimization_time"] = call(St.builtin_max, t);
    d["successful_optimizations"] = nb::int_(ok);
    d["failed_optimizations"] = nb::int_((long long) n - ok);
    return d;
}

nb::object benchmark(Args &a) {
    nb::handle self = a.self();
    nb::object circuits = rt::snapshot(a[1]);
    nb::object recs = nb::list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(circuits.ptr()); ++i) {
        nb::object rec = rt::call_method(self, St.m_timed, {PyList_GET_ITEM(circuits.ptr(), i), a[2].ptr(), a[3].ptr()});
        ml::list_append(recs, rec);
    }
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    nb::object g = field_list(recs, St.f_grp), dp = field_list(recs, St.f_drp), t = field_list(recs, St.f_time);
    long long ok = count_true(recs);
    nb::dict d;
    d["n_circuits"] = nb::int_((long long) PyList_GET_SIZE(circuits.ptr()));
    d["avg_gate_reduction_pct"] = call(St.np_mean, g);
    d["std_gate_reduction_pct"] = call(St.np_std, g);
    d["avg_depth_reduction_pct"] = call(St.np_mean, dp);
    d["std_depth_reduction_pct"] = call(St.np_std, dp);
    d["avg_time"] = call(St.np_mean, t);
    d["std_time"] = call(St.np_std, t);
    d["total_time"] = call(St.builtin_sum, t);
    d["success_rate"] = rt::py_float(n ? (double) ok / (double) n : 0.0);
    d["results"] = recs;
    return d;
}

// ------------------------------------------------------------------ report

std::string fmt(nb::handle v, const char *spec) {
    nb::object s = rt::steal_or_throw(PyObject_Format(v.ptr(), nb::str(spec).ptr()));
    return rt::str(s);
}

nb::object report(Args &a) {
    nb::handle r = a[1];
    const std::string rule(60, '=');
    std::string s;
    s += rule + "\nOPTIMIZATION PROFILE REPORT\n" + rule + "\n";
    s += "Original Gates: " + rt::str(attr(r, St.f_og)) + "\n";
    s += "Optimized Gates: " + rt::str(attr(r, St.f_zg)) + "\n";
    s += "Gate Reduction: " + rt::str(attr(r, St.f_gr)) + " (" + fmt(attr(r, St.f_grp), ".2f") + "%)\n\n";
    s += "Original Depth: " + rt::str(attr(r, St.f_od)) + "\n";
    s += "Optimized Depth: " + rt::str(attr(r, St.f_zd)) + "\n";
    s += "Depth Reduction: " + rt::str(attr(r, St.f_dr)) + " (" + fmt(attr(r, St.f_drp), ".2f") + "%)\n\n";
    s += "Optimization Time: " + fmt(attr(r, St.f_time), ".6f") + " seconds\n";
    s += std::string("Preserves Functionality: ") + (rt::truthy(attr(r, St.f_pf)) ? "\u2713 Yes" : "\u2717 No") + "\n";
    s += rule;
    return rt::text(s);
}

void build(nb::module_ m) {
    {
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
        St.result_cls.set(cb.build_dataclass());
    }
    rt::ClassBuilder cb(m, "OptimizationProfiler", {},
                        "Profiles optimisation passes: reductions, verification, timing, comparisons\n"
                        "and benchmarks, with a history of every run.");
    cb.method("__init__", {},
              [](Args &a) -> nb::object {
                  rt::setattr(a.self(), St.a_results, nb::list());
                  return nb::none();
              })
        .method("profile_optimization", {Arg("original"), Arg("optimized"), Arg("verify_fn").none()}, profile,
                "Compare a circuit before and after optimisation.")
        .method("profile_optimization_with_timing", {Arg("original"), Arg("optimization_fn"), Arg("verify_fn").none()},
                profile_timed, "Run and time optimization_fn on the circuit, then profile the pair.")
        .method("compare_optimizations", {Arg("original"), Arg("optimizations", Kind::Dict)}, compare,
                "Profile several optimised versions; the functional check runs on the engine.")
        .method("get_statistics", {}, statistics, "Summary statistics over every profiled run.")
        .method("benchmark_optimization", {Arg("circuits", Kind::List), Arg("optimization_fn"), Arg("verify_fn").none()},
                benchmark, "Timed profile of one pass over a list of circuits.")
        .method("generate_report", {Arg("result")}, report, "Fixed-layout text report of one run.");
    cb.build();
    rt::def(m, "profile_optimization", {Arg("original"), Arg("optimized"), Arg("verify_fn").none()},
            [](Args &a) -> nb::object {
                nb::object p = rt::steal_or_throw(PyObject_CallNoArgs(own_class("OptimizationProfiler").ptr()));
                return rt::call_method(p, St.m_profile, {a[0].ptr(), a[1].ptr(), a[2].ptr()});
            },
            "Profile one pair with a fresh profiler (no history is kept).");
}

} // namespace

LUMORA_MODULE(clockmark, m) {
    own_globals.set(m.attr("__dict__"));
    auto I = [](rt::Immortal &slot, const char *s) { rt::intern(slot, s); };
    I(St.a_results, "results");
    I(St.a_gates, "gates");
    I(St.a_depth, "depth");
    I(St.a_n_qubits, "n_qubits");
    I(St.a_parameters, "parameters");
    I(St.a_value, "value");
    I(St.f_perf_counter, "perf_counter");
    I(St.f_og, "original_gates");
    I(St.f_zg, "optimized_gates");
    I(St.f_od, "original_depth");
    I(St.f_zd, "optimized_depth");
    I(St.f_time, "optimization_time");
    I(St.f_gr, "gate_reduction");
    I(St.f_dr, "depth_reduction");
    I(St.f_grp, "gate_reduction_pct");
    I(St.f_drp, "depth_reduction_pct");
    I(St.f_pf, "preserves_functionality");
    I(St.m_profile, "profile_optimization");
    I(St.m_timed, "profile_optimization_with_timing");
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    nb::handle np = rt::numpy();
    m.attr("np") = np;
    St.np_mean.set(np.attr("mean"));
    St.np_std.set(np.attr("std"));
    nb::object time = rt::import("time");
    m.attr("time") = time;
    St.time_mod.set(time);
    nb::object builtins = rt::import("builtins");
    St.builtin_max.set(builtins.attr("max"));
    St.builtin_min.set(builtins.attr("min"));
    St.builtin_sum.set(builtins.attr("sum"));
    m.attr("__doc__") = "Optimisation profiler.";
    build(m);
}
