// Circuit profiler: times each gate of a circuit while a caller's function
// executes it (or while a one-microsecond pause stands in for it) and derives
// per-kind times, bottlenecks, comparisons and summaries from a profile.
#include <lumora/ml/pyhelpers.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace rt = lumora::rt;
namespace ml = lumora::ml;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

constexpr const char *kModule = "lumora.profiling.wiretime";

struct State {
    rt::Immortal gate_profile_cls, circuit_profile_cls, time_mod, np_std, builtin_min, builtin_max;
    rt::Immortal f_perf_counter, f_sleep, a_profiles, a_gates, a_gate_type, a_targets, a_n_qubits, a_depth;
    rt::Immortal f_gate_profiles, f_total_time, f_avg, f_exec_time, f_gate_type, f_n_qubits, f_n_gates, f_depth,
        f_gate_counts;
    rt::Immortal m_profile;
};
State St;

nb::object attr(nb::handle o, const rt::Immortal &n) { return rt::getattr(o, n); }
nb::object num_op(binaryfunc f, nb::handle a, nb::handle b) { return rt::steal_or_throw(f(a.ptr(), b.ptr())); }
bool positive(nb::handle v) {
    nb::object zero = nb::int_(0);
    int r = PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_GT);
    rt::check(r >= 0);
    return r == 1;
}
nb::object inf() { return rt::py_float(std::numeric_limits<double>::infinity()); }

nb::object clock() {
    nb::object f = attr(St.time_mod.get(), St.f_perf_counter);
    return rt::steal_or_throw(PyObject_CallNoArgs(f.ptr()));
}

nb::object post_init(Args &a) {
    nb::handle self = a.self();
    nb::object profiles = attr(self, St.f_gate_profiles);
    if (rt::truthy(profiles)) {
        nb::object n = nb::int_((long long) rt::length(profiles));
        rt::setattr(self, St.f_avg, num_op(PyNumber_TrueDivide, attr(self, St.f_total_time), n));
    }
    return nb::none();
}

nb::object profile_circuit(Args &a) {
    nb::handle self = a.self(), circuit = a[1], execute = a[2];
    bool run = rt::truthy(execute);
    nb::object pause = rt::py_float(1e-6);
    nb::object start = clock();
    nb::list records;
    nb::dict counts;
    nb::object gates = attr(circuit, St.a_gates);
    nb::object it = rt::steal_or_throw(PyObject_GetIter(gates.ptr()));
    long long position = 0;
    while (PyObject *g = PyIter_Next(it.ptr())) {
        nb::object gate = nb::steal(g);
        nb::object gate_start = clock();
        if (run) {
            rt::steal_or_throw(PyObject_CallOneArg(execute.ptr(), gate.ptr()));
        } else {
            nb::object sleep = attr(St.time_mod.get(), St.f_sleep);
            rt::steal_or_throw(PyObject_CallOneArg(sleep.ptr(), pause.ptr()));
        }
        nb::object gate_time = num_op(PyNumber_Subtract, clock(), gate_start);
        nb::object kind = attr(gate, St.a_gate_type);
        nb::object targets = attr(gate, St.a_targets);
        nb::object pos = nb::int_(position++);
        nb::object rec = rt::steal_or_throw(PyObject_CallFunctionObjArgs(
            St.gate_profile_cls.ptr(), kind.ptr(), targets.ptr(), gate_time.ptr(), pos.ptr(), nullptr));
        records.append(rec);
        PyObject *prev = PyDict_GetItemWithError(counts.ptr(), kind.ptr());
        if (!prev && PyErr_Occurred()) throw nb::python_error();
        nb::object next = prev ? num_op(PyNumber_Add, nb::borrow(prev), nb::int_(1)) : nb::int_(1);
        rt::check(PyDict_SetItem(counts.ptr(), kind.ptr(), next.ptr()) == 0);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object total = num_op(PyNumber_Subtract, clock(), start);
    nb::object n_qubits = attr(circuit, St.a_n_qubits);
    nb::object n_gates = nb::int_((long long) rt::length(attr(circuit, St.a_gates)));
    nb::object depth = attr(circuit, St.a_depth);
    nb::object profile = rt::steal_or_throw(PyObject_CallFunctionObjArgs(
        St.circuit_profile_cls.ptr(), n_qubits.ptr(), n_gates.ptr(), depth.ptr(), total.ptr(), records.ptr(),
        counts.ptr(), nullptr));
    ml::list_append(attr(self, St.a_profiles), profile);
    return profile;
}

nb::object time_distribution(Args &a) {
    nb::object recs = rt::snapshot(attr(a[1], St.f_gate_profiles));
    nb::dict dist;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(recs.ptr()); ++i) {
        nb::handle r = PyList_GET_ITEM(recs.ptr(), i);
        nb::object kind = attr(r, St.f_gate_type), t = attr(r, St.f_exec_time);
        PyObject *prev = PyDict_GetItemWithError(dist.ptr(), kind.ptr());
        if (!prev && PyErr_Occurred()) throw nb::python_error();
        nb::object base = prev ? nb::borrow(prev) : rt::py_float(0.0);
        rt::check(PyDict_SetItem(dist.ptr(), kind.ptr(), num_op(PyNumber_Add, base, t).ptr()) == 0);
    }
    return dist;
}

nb::object bottlenecks(Args &a) {
    nb::handle profile = a[1];
    nb::object cutoff = num_op(PyNumber_Multiply, attr(profile, St.f_total_time), a[2]);
    nb::object recs = rt::snapshot(attr(profile, St.f_gate_profiles));
    std::vector<std::pair<nb::object, nb::object>> kept; // (time, record)
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(recs.ptr()); ++i) {
        nb::object r = nb::borrow(PyList_GET_ITEM(recs.ptr(), i));
        nb::object t = attr(r, St.f_exec_time);
        int gt = PyObject_RichCompareBool(t.ptr(), cutoff.ptr(), Py_GT);
        rt::check(gt >= 0);
        if (gt) kept.emplace_back(std::move(t), std::move(r));
    }
    // Largest first; equal times keep their order (a stable sort, as sorted(reverse=True)).
    std::vector<double> keys;
    for (auto &k : kept) keys.push_back(rt::to_double(k.first));
    std::vector<size_t> order(kept.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return keys[x] > keys[y]; });
    nb::list out;
    for (size_t i : order) out.append(kept[i].second);
    return out;
}

nb::object compare_profiles(Args &a) {
    nb::handle p1 = a[1], p2 = a[2];
    nb::object t1 = attr(p1, St.f_total_time), t2 = attr(p2, St.f_total_time);
    nb::dict d;
    d["time_diff"] = num_op(PyNumber_Subtract, t2, t1);
    d["time_ratio"] = positive(t1) ? num_op(PyNumber_TrueDivide, t2, t1) : inf();
    d["gate_count_diff"] = num_op(PyNumber_Subtract, attr(p2, St.f_n_gates), attr(p1, St.f_n_gates));
    d["depth_diff"] = num_op(PyNumber_Subtract, attr(p2, St.f_depth), attr(p1, St.f_depth));
    d["speedup"] = positive(t2) ? num_op(PyNumber_TrueDivide, t1, t2) : inf();
    return d;
}

nb::object summary(Args &a) {
    nb::handle p = a[1];
    nb::object recs = rt::snapshot(attr(p, St.f_gate_profiles));
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    nb::object times = rt::steal_or_throw(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(times.ptr(), i, attr(PyList_GET_ITEM(recs.ptr(), i), St.f_exec_time).release().ptr());
    auto call = [&](const rt::Immortal &f) { return rt::steal_or_throw(PyObject_CallOneArg(f.ptr(), times.ptr())); };
    nb::object total = attr(p, St.f_total_time), nq = attr(p, St.f_n_qubits), ng = attr(p, St.f_n_gates);
    nb::dict d;
    d["n_qubits"] = nq;
    d["n_gates"] = ng;
    d["depth"] = attr(p, St.f_depth);
    d["total_time"] = total;
    d["avg_gate_time"] = attr(p, St.f_avg);
    d["min_gate_time"] = n ? call(St.builtin_min) : rt::py_float(0.0);
    d["max_gate_time"] = n ? call(St.builtin_max) : rt::py_float(0.0);
    d["std_gate_time"] = n ? call(St.np_std) : rt::py_float(0.0);
    d["gate_counts"] = attr(p, St.f_gate_counts);
    d["time_per_qubit"] = positive(nq) ? num_op(PyNumber_TrueDivide, total, nq) : rt::py_float(0.0);
    d["time_per_gate"] = positive(ng) ? num_op(PyNumber_TrueDivide, total, ng) : rt::py_float(0.0);
    return d;
}

void build(nb::module_ m) {
    {
        rt::ClassBuilder cb(m, "GateProfile", {}, "Profile data for a single gate.");
        cb.field("gate_type", "GateType").field("targets", "List[int]").field("execution_time", "float").field(
            "position", "int");
        St.gate_profile_cls.set(cb.build_dataclass());
    }
    {
        nb::handle builtins_list = (PyObject *) &PyList_Type, builtins_dict = (PyObject *) &PyDict_Type;
        rt::ClassBuilder cb(m, "CircuitProfile", {}, "Profile data for an entire circuit.");
        cb.field("n_qubits", "int")
            .field("n_gates", "int")
            .field("depth", "int")
            .field("total_time", "float")
            .field_factory("gate_profiles", "List[GateProfile]", builtins_list)
            .field_factory("gate_counts", "Dict[GateType, int]", builtins_dict)
            .field("avg_gate_time", "float", nb::float_(0.0))
            .method("__post_init__", {}, post_init, "Calculate derived metrics.");
        St.circuit_profile_cls.set(cb.build_dataclass());
    }
    rt::ClassBuilder cb(m, "CircuitProfiler", {},
                        "Profiler for quantum circuits.\n\nMeasures execution time, gate statistics, and performance metrics.");
    cb.method("__init__", {},
              [](Args &a) -> nb::object {
                  rt::setattr(a.self(), St.a_profiles, nb::list());
                  return nb::none();
              })
        .method("profile_circuit", {Arg("circuit"), Arg("execute_fn").none()}, profile_circuit,
                "Profile a circuit gate by gate.\n\nWithout execute_fn each gate is a one-microsecond sleep, so the\n"
                "gate times then measure the timer's and the scheduler's slack, not any execution.\n\n"
                "Args:\n    circuit: Circuit to profile\n"
                "    execute_fn: Optional function to execute circuit (for timing)")
        .method("get_gate_time_distribution", {Arg("profile")}, time_distribution,
                "Returns:\n    Dictionary mapping gate types to total execution time")
        .method("get_bottlenecks", {Arg("profile"), Arg("threshold", Kind::FloatStrict).def(0.1)}, bottlenecks,
                "Gates slower than a fraction of the total time.\n\nArgs:\n"
                "    threshold: Fraction of total time to consider bottleneck")
        .method("compare_profiles", {Arg("profile1"), Arg("profile2")}, compare_profiles)
        .method("get_summary", {Arg("profile")}, summary);
    cb.build();
    rt::def(m, "profile_circuit", {Arg("circuit"), Arg("execute_fn").none()},
            [](Args &a) -> nb::object {
                nb::object p = rt::steal_or_throw(PyObject_CallNoArgs(own_class("CircuitProfiler").ptr()));
                return rt::call_method(p, St.m_profile, {a[0].ptr(), a[1].ptr()});
            },
            "Profile a circuit with a fresh CircuitProfiler.");
}

} // namespace

LUMORA_MODULE(wiretime, m) {
    own_globals.set(m.attr("__dict__"));
    auto I = [](rt::Immortal &slot, const char *s) { rt::intern(slot, s); };
    I(St.f_perf_counter, "perf_counter");
    I(St.f_sleep, "sleep");
    I(St.a_profiles, "profiles");
    I(St.a_gates, "gates");
    I(St.a_gate_type, "gate_type");
    I(St.a_targets, "targets");
    I(St.a_n_qubits, "n_qubits");
    I(St.a_depth, "depth");
    I(St.f_gate_profiles, "gate_profiles");
    I(St.f_total_time, "total_time");
    I(St.f_avg, "avg_gate_time");
    I(St.f_exec_time, "execution_time");
    I(St.f_gate_type, "gate_type");
    I(St.f_n_qubits, "n_qubits");
    I(St.f_n_gates, "n_gates");
    I(St.f_depth, "depth");
    I(St.f_gate_counts, "gate_counts");
    I(St.m_profile, "profile_circuit");
    nb::object core = rt::import("lumora.core");
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    m.attr("GateType") = core.attr("GateType");
    nb::object time = rt::import("time");
    m.attr("time") = time;
    St.time_mod.set(time);
    nb::handle np = rt::numpy();
    m.attr("np") = np;
    St.np_std.set(np.attr("std"));
    nb::object builtins = rt::import("builtins");
    St.builtin_min.set(builtins.attr("min"));
    St.builtin_max.set(builtins.attr("max"));
    m.attr("__doc__") = "Circuit profiling for performance analysis.";
    build(m);
}
