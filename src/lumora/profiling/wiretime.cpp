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

constexpr const char *kModule = "lumora.profiling.wiretime";

// Names the code uses through N for attribute lookups and method calls; module initialisation
// interns them before the classes are built.
LUMORA_NAMES(perf_counter, sleep, profiles, gates, gate_type, targets, n_qubits, depth, gate_profiles, total_time,
             avg_gate_time, execution_time, n_gates, gate_counts, profile_circuit);

// Python objects shared by the functions below. Module initialisation fills the time, numpy and
// builtin entries, and build fills the two classes; the functions use them without checking, so
// both must have run first.
struct State {
    rt::Immortal gate_profile_cls, circuit_profile_cls, time, np_std, builtin_min, builtin_max;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

// Strict test that guards the divisors below: zero and negative values both fail it.
bool positive(nb::handle v) { return rt::compare(v, nb::int_(0), Py_GT); }
nb::object inf() { return rt::py_float(std::numeric_limits<double>::infinity()); }

// Looks perf_counter up on the time module at each call, so a replacement set on that module takes
// effect. Differences between two readings are seconds.
nb::object clock() { return rt::call_method(S.time.get(), N.perf_counter); }

// Runs after the generated __init__ of CircuitProfile and sets avg_gate_time to total time over
// record count: 0.02 s over 4 records gives 0.005. Without records the value given to the
// constructor stays, which also avoids dividing by zero.
nb::object post_init(Args &a) {
    nb::handle self = a.self();
    nb::object profiles = rt::getattr(self, N.gate_profiles);
    if (rt::truthy(profiles)) {
        nb::object n = nb::int_((long long) rt::length(profiles));
        rt::setattr(self, N.avg_gate_time, rt::div(rt::getattr(self, N.total_time), n));
    }
    return nb::none();
}

LUMORA_ARGS(ProfileArgs, self, circuit, execute_fn);
// Times each gate in turn, builds a record and a per-kind count for it, then wraps everything in a
// CircuitProfile. An exception on the way leaves the profiler's list as it was, because the append
// comes last.
nb::object profile_circuit(Args &a) {
    nb::handle self = a.self(), circuit = a[ProfileArgs::circuit], execute = a[ProfileArgs::execute_fn];
    // Truthiness decides, not a test for None, so a callable object that is falsy is replaced by
    // the pause as well.
    bool run = rt::truthy(execute);
    nb::object pause = rt::py_float(1e-6);
    // The total starts before the gate list is fetched and also covers iteration and record
    // building. It therefore exceeds the sum of the gate times by that overhead.
    nb::object start = clock();
    nb::list records;
    nb::dict counts;
    nb::object gates = rt::getattr(circuit, N.gates);
    nb::object it = rt::steal_or_throw(PyObject_GetIter(gates.ptr()));
    long long position = 0;
    // A null return means either the end or an error, which the check after the loop separates.
    // Each returned item is a new reference, so the loop body takes ownership of it.
    while (PyObject *g = PyIter_Next(it.ptr())) {
        nb::object gate = nb::steal(g);
        nb::object gate_start = clock();
        if (run) {
            // The return value is dropped, while an exception from the caller's function
            // propagates and ends the profiling.
            rt::steal_or_throw(PyObject_CallOneArg(execute.ptr(), gate.ptr()));
        } else {
            // This lookup lies inside the timed window, so its cost is part of the gate time.
            nb::object sleep = rt::getattr(S.time.get(), N.sleep);
            rt::steal_or_throw(PyObject_CallOneArg(sleep.ptr(), pause.ptr()));
        }
        // The clock is read before the gate's attributes, which keeps the bookkeeping below out of
        // the gate time.
        nb::object gate_time = rt::sub(clock(), gate_start);
        nb::object kind = rt::getattr(gate, N.gate_type);
        nb::object targets = rt::getattr(gate, N.targets);
        nb::object pos = nb::int_(position++);
        // Arguments go by position and must follow the field order of GateProfile; the null
        // pointer ends the list.
        nb::object rec = rt::steal_or_throw(PyObject_CallFunctionObjArgs(
            S.gate_profile_cls.ptr(), kind.ptr(), targets.ptr(), gate_time.ptr(), pos.ptr(), nullptr));
        records.append(rec);
        // The lookup gives a borrowed reference, so the code takes its own through nb::borrow
        // before adding. A null can also mean a failed hash or comparison, hence the error check.
        PyObject *prev = PyDict_GetItemWithError(counts.ptr(), kind.ptr());
        if (!prev && PyErr_Occurred()) throw nb::python_error();
        nb::object next = prev ? rt::add(nb::borrow(prev), nb::int_(1)) : nb::int_(1);
        rt::check(PyDict_SetItem(counts.ptr(), kind.ptr(), next.ptr()) == 0);
    }
    // Without this check, an iterator that failed halfway would pass for a finished one and yield
    // a partial profile with an exception still pending.
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object total = rt::sub(clock(), start);
    nb::object n_qubits = rt::getattr(circuit, N.n_qubits);
    // Counted from the circuit after the run, not from the records, so the two can differ if
    // execute_fn changes the gate list.
    nb::object n_gates = nb::int_((long long) rt::length(rt::getattr(circuit, N.gates)));
    nb::object depth = rt::getattr(circuit, N.depth);
    // Passes the first six fields in their declared order; avg_gate_time is left out because
    // __post_init__ computes it.
    nb::object profile = rt::steal_or_throw(PyObject_CallFunctionObjArgs(S.circuit_profile_cls.ptr(), n_qubits.ptr(),
                                                                         n_gates.ptr(), depth.ptr(), total.ptr(),
                                                                         records.ptr(), counts.ptr(), nullptr));
    // The list and the caller share one object, so a change to the returned profile also shows in
    // profiles.
    ml::list_append(rt::getattr(self, N.profiles), profile);
    return profile;
}

// The views of one profile.
LUMORA_ARGS(ProfileViewArgs, self, profile);

// Sums record times per kind, in order of first use. H 2 s, CNOT 5 s, H 3 s gives {H: 5.0, CNOT:
// 5.0}; a profile without records gives an empty dict.
nb::object time_distribution(Args &a) {
    nb::object recs = rt::snapshot(rt::getattr(a[ProfileViewArgs::profile], N.gate_profiles));
    nb::dict dist;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(recs.ptr()); ++i) {
        nb::handle r = PyList_GET_ITEM(recs.ptr(), i);
        nb::object kind = rt::getattr(r, N.gate_type), t = rt::getattr(r, N.execution_time);
        PyObject *prev = PyDict_GetItemWithError(dist.ptr(), kind.ptr());
        if (!prev && PyErr_Occurred()) throw nb::python_error();
        nb::object base = prev ? nb::borrow(prev) : rt::py_float(0.0);
        rt::check(PyDict_SetItem(dist.ptr(), kind.ptr(), rt::add(base, t).ptr()) == 0);
    }
    return dist;
}

LUMORA_ARGS(BottleneckArgs, self, profile, threshold);
// Keeps the records whose time exceeds total time times threshold, then sorts them. With a total
// of 1.0 and a threshold of 0.25, times 0.2, 0.3, 0.25 and 0.4 return the records for 0.4 and 0.3.
nb::object bottlenecks(Args &a) {
    nb::handle profile = a[BottleneckArgs::profile];
    nb::object cutoff = rt::mul(rt::getattr(profile, N.total_time), a[BottleneckArgs::threshold]);
    nb::object recs = rt::snapshot(rt::getattr(profile, N.gate_profiles));
    std::vector<std::pair<nb::object, nb::object>> kept; // (time, record)
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(recs.ptr()); ++i) {
        nb::object r = nb::borrow(PyList_GET_ITEM(recs.ptr(), i));
        nb::object t = rt::getattr(r, N.execution_time);
        // The comparison is strict, so a gate exactly at the cutoff is left out. It has to come
        // before the moves, which empty t and r.
        if (rt::compare(t, cutoff, Py_GT)) kept.emplace_back(std::move(t), std::move(r));
    }
    // Largest first; equal times keep their order (a stable sort, as sorted(reverse=True)).
    std::vector<double> keys;
    // Converting the times to doubles up front keeps Python calls, which may raise, out of the
    // sort's comparator. Sorting indices then leaves the owned references in place.
    for (auto &k : kept) keys.push_back(rt::to_double(k.first));
    std::vector<size_t> order(kept.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return keys[x] > keys[y]; });
    nb::list out;
    for (size_t i : order) out.append(kept[i].second);
    return out;
}

LUMORA_ARGS(CompareArgs, self, profile1, profile2);
// Differences are second minus first, while the two ratios are inverses of each other. Totals of 2
// s and 1 s give time_diff -1, time_ratio 0.5 and speedup 2.0; if both totals are zero, both
// ratios are infinity.
nb::object compare_profiles(Args &a) {
    nb::handle p1 = a[CompareArgs::profile1], p2 = a[CompareArgs::profile2];
    nb::object t1 = rt::getattr(p1, N.total_time), t2 = rt::getattr(p2, N.total_time);
    nb::dict d;
    d["time_diff"] = rt::sub(t2, t1);
    d["time_ratio"] = positive(t1) ? rt::div(t2, t1) : inf();
    d["gate_count_diff"] = rt::sub(rt::getattr(p2, N.n_gates), rt::getattr(p1, N.n_gates));
    d["depth_diff"] = rt::sub(rt::getattr(p2, N.depth), rt::getattr(p1, N.depth));
    d["speedup"] = positive(t2) ? rt::div(t1, t2) : inf();
    return d;
}

// Gathers the record times into one list for the statistics and takes the rest from the profile's
// own fields.
nb::object summary(Args &a) {
    nb::handle p = a[ProfileViewArgs::profile];
    nb::object recs = rt::snapshot(rt::getattr(p, N.gate_profiles));
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    // The new list has empty slots until the loop fills them. PyList_SET_ITEM takes over the
    // reference, which is why release() is needed there.
    nb::object times = rt::steal_or_throw(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(times.ptr(), i, rt::getattr(PyList_GET_ITEM(recs.ptr(), i), N.execution_time).release().ptr());
    auto call = [&](const rt::Immortal &f) { return rt::call1(f.get(), times); };
    nb::object total = rt::getattr(p, N.total_time), nq = rt::getattr(p, N.n_qubits), ng = rt::getattr(p, N.n_gates);
    nb::dict d;
    d["n_qubits"] = nq;
    d["n_gates"] = ng;
    d["depth"] = rt::getattr(p, N.depth);
    d["total_time"] = total;
    d["avg_gate_time"] = rt::getattr(p, N.avg_gate_time);
    // Python's min and max raise ValueError on an empty list, so a profile without records reports
    // 0.0 instead.
    d["min_gate_time"] = n ? call(S.builtin_min) : rt::py_float(0.0);
    d["max_gate_time"] = n ? call(S.builtin_max) : rt::py_float(0.0);
    d["std_gate_time"] = n ? call(S.np_std) : rt::py_float(0.0);
    // This is the profile's own dict, not a copy, so editing it in the summary also changes the
    // profile.
    d["gate_counts"] = rt::getattr(p, N.gate_counts);
    d["time_per_qubit"] = positive(nq) ? rt::div(total, nq) : rt::py_float(0.0);
    // Divides by the n_gates field, whereas avg_gate_time divides by the number of records; the
    // two agree as long as those counts do.
    d["time_per_gate"] = positive(ng) ? rt::div(total, ng) : rt::py_float(0.0);
    return d;
}

LUMORA_ARGS(ProfileCircuitArgs, circuit, execute_fn);

void build(nb::module_ m) {
    {
        rt::ClassBuilder cb(m, "GateProfile", {}, "Profile data for a single gate.");
        // profile_circuit fills these fields by position, so a change of order has to be made in
        // both places.
        cb.field("gate_type", "GateType")
            .field("targets", "List[int]")
            .field("execution_time", "float")
            .field("position", "int");
        S.gate_profile_cls.set(cb.build_dataclass());
    }
    {
        nb::handle builtins_list = (PyObject *) &PyList_Type, builtins_dict = (PyObject *) &PyDict_Type;
        rt::ClassBuilder cb(m, "CircuitProfile", {}, "Profile data for an entire circuit.");
        // The first six fields are also filled by position. The factories give each profile a new
        // list and dict, so instances built without them share nothing.
        cb.field("n_qubits", "int")
            .field("n_gates", "int")
            .field("depth", "int")
            .field("total_time", "float")
            .field_factory("gate_profiles", "List[GateProfile]", builtins_list)
            .field_factory("gate_counts", "Dict[GateType, int]", builtins_dict)
            .field("avg_gate_time", "float", nb::float_(0.0))
            .method("__post_init__", {}, post_init, "Calculate derived metrics.");
        S.circuit_profile_cls.set(cb.build_dataclass());
    }
    rt::ClassBuilder cb(
        m, "CircuitProfiler", {},
        "Profiler for quantum circuits.\n\nMeasures execution time, gate statistics, and performance metrics.");
    cb.method("__init__", {},
              [](Args &a) -> nb::object {
                  // A new list per profiler keeps the profiles of separate instances apart.
                  rt::setattr(a.self(), N.profiles, nb::list());
                  return nb::none();
              })
        .method("profile_circuit", rt::sig<ProfileArgs>({Arg("circuit"), Arg("execute_fn").none()}), profile_circuit,
                "Profile a circuit gate by gate.\n\nWithout execute_fn each gate is a one-microsecond sleep, so the\n"
                "gate times then measure the timer's and the scheduler's slack, not any execution.\n\n"
                "Args:\n    circuit: Circuit to profile\n"
                "    execute_fn: Optional function to execute circuit (for timing)\n\n"
                "Returns:\n    The CircuitProfile, also appended to profiles")
        .method("get_gate_time_distribution", rt::sig<ProfileViewArgs>({Arg("profile")}), time_distribution,
                "Sum the gate times of a profile per gate kind.\n\n"
                "Returns:\n    Dictionary mapping gate types to total execution time")
        .method("get_bottlenecks",
                rt::sig<BottleneckArgs>({Arg("profile"), Arg("threshold", Kind::FloatStrict).def(0.1)}), bottlenecks,
                "The profile's gate records slower than a fraction of the total time, slowest first.\n\nArgs:\n"
                "    threshold: Fraction of total time to consider bottleneck")
        .method("compare_profiles", rt::sig<CompareArgs>({Arg("profile1"), Arg("profile2")}), compare_profiles,
                "Compare two profiles, the second against the first.\n\n"
                "Returns:\n    time_diff, time_ratio (above 1 when profile2 is slower), gate_count_diff,\n"
                "    depth_diff and speedup (above 1 when profile2 is faster); a ratio whose\n"
                "    divisor is not positive is infinity")
        .method("get_summary", rt::sig<ProfileViewArgs>({Arg("profile")}), summary,
                "Summarise a profile as a dictionary.\n\n"
                "Sizes, total time, the mean, min, max and population standard deviation of the\n"
                "gate times, gate counts, and time per qubit and per gate, all in seconds.");
    cb.build();
    rt::def(
        m, "profile_circuit", rt::sig<ProfileCircuitArgs>({Arg("circuit"), Arg("execute_fn").none()}),
        [](Args &a) -> nb::object {
            using P = ProfileCircuitArgs;
            // Each call builds a new profiler through the module's current class. The caller gets
            // just the profile, and execute_fn is passed on unchanged, None included.
            nb::object p = rt::steal_or_throw(PyObject_CallNoArgs(S.globals("CircuitProfiler").ptr()));
            return rt::call_method(p, N.profile_circuit, {a[P::circuit].ptr(), a[P::execute_fn].ptr()});
        },
        "Profile a circuit with a fresh CircuitProfiler.");
}

} // namespace

LUMORA_MODULE(wiretime, m) {
    N.intern_all();
    S.globals.bind(m);
    nb::object core = rt::import("lumora.core");
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    m.attr("GateType") = core.attr("GateType");
    nb::object time = rt::import("time");
    m.attr("time") = time;
    // The functions read the time module through S, so rebinding the name time on this module does
    // not affect them, whereas replacing perf_counter or sleep on the time module does.
    S.time.set(time);
    nb::handle np = rt::numpy();
    m.attr("np") = np;
    // Held as a function object from this point on, as are min and max below, so a later
    // replacement of np.std does not reach the summary.
    S.np_std.set(np.attr("std"));
    nb::object builtins = rt::import("builtins");
    S.builtin_min.set(builtins.attr("min"));
    S.builtin_max.set(builtins.attr("max"));
    m.attr("__doc__") = "Circuit profiling for performance analysis.";
    // Comes last, so the shared entries above are filled by the time the classes become available.
    build(m);
}
