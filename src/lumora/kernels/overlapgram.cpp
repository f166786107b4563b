// Fidelity kernel: exact state fidelities from the engine, or a binomial
// estimate of them, and fidelity helpers (swap test, Fisher information).
#include <lumora/kernels/states.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace lk = lumora::kernels;
namespace eng = lumora::engine;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.kernels.overlapgram";

LUMORA_NAMES(feature_map, use_measurement, _compute_overlap, _compute_fidelity_statevector,
             _estimate_fidelity_measurement, compute_matrix, state_fidelity, astype);

// evaluate, statevector, measurement and overlap are the unmodified methods that the matrix path
// compares an instance against; base_init is the parent's initialiser.
struct State {
    rt::Immortal module, base, cls, base_init, evaluate, statevector, measurement, overlap;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

nb::handle np() { return rt::numpy(); }

// Rounding can push a fidelity slightly past 1, for example 1.0000000000000002, which numpy's
// binomial rejects as a probability. With this argument order nan comes out as 0.
double clip01(double f) { return std::min(1.0, std::max(0.0, f)); }

// k ~ Binomial(n, p) from numpy's global generator.
nb::object binomial(nb::handle n, nb::handle p) { return rt::numpy_random().attr("binomial")(n, p); }

// The shot count is later used as a divisor, so zero has to be refused as well as negative values.
void check_shots(long long n) {
    if (n < 1) rt::raise_value_error("n_shots must be at least 1, got " + std::to_string(n));
}

LUMORA_ARGS(InitArgs, self, feature_map, n_qubits, use_measurement);
// The base initialiser stores the map and the qubit count; only the measurement flag is added
// here, as a plain Python bool.
nb::object fk_init(Args &a) {
    nb::handle self = a.self();
    S.base_init.get()(self, a[InitArgs::feature_map], a[InitArgs::n_qubits]);
    rt::setattr(self, N.use_measurement, rt::py_bool(a.to_bool(InitArgs::use_measurement)));
    return nb::none();
}

LUMORA_ARGS(EvaluateArgs, self, x1, x2);
// Builds both circuits, then hands them to the exact or the sampled method through self, so
// replacing either one takes effect. n_qubits isn't filled in from the circuits here, unlike in
// the base class.
nb::object fk_evaluate(Args &a) {
    nb::handle self = a.self();
    nb::object c1 = lk::call1(rt::getattr(self, N.feature_map), a[EvaluateArgs::x1]);
    nb::object c2 = lk::call1(rt::getattr(self, N.feature_map), a[EvaluateArgs::x2]);
    // Read at each call, so the flag can be switched on an existing kernel.
    if (rt::truthy(rt::getattr(self, N.use_measurement)))
        return rt::call_method(self, N._estimate_fidelity_measurement, {c1.ptr(), c2.ptr()});
    return rt::call_method(self, N._compute_fidelity_statevector, {c1.ptr(), c2.ptr()});
}

LUMORA_ARGS(StatevectorArgs, self, circuit1, circuit2);
// Uses the inherited _compute_overlap through self; replacing that method also changes the sampled
// estimate, which starts from this value.
nb::object fk_statevector(Args &a) {
    using P = StatevectorArgs;
    nb::object ov = rt::call_method(a.self(), N._compute_overlap, {a[P::circuit1].ptr(), a[P::circuit2].ptr()});
    return lk::squared_magnitude(ov);
}

LUMORA_ARGS(MeasurementArgs, self, circuit1, circuit2, n_shots);
// No circuit is measured: the exact fidelity serves as the success probability of a binomial draw.
// With a fidelity of 0.25 and 1000 shots, a draw of 262 gives 0.262.
nb::object fk_measurement(Args &a) {
    using P = MeasurementArgs;
    long long shots = a.to_int(P::n_shots);
    check_shots(shots);
    nb::object f =
        rt::call_method(a.self(), N._compute_fidelity_statevector, {a[P::circuit1].ptr(), a[P::circuit2].ptr()});
    nb::object k = binomial(a[P::n_shots], nb::float_(clip01(rt::to_double(f))));
    return nb::float_(rt::to_double(k) / (double) shots);
}

// Matrix path: fidelities from states; with use_measurement one binomial draw
// per entry, row by row, in a single call of the generator.
using lk::PathArgs;
// Called by compute_matrix for this class and for subclasses without a path of their own. It
// returns None as soon as one of the four methods is replaced, and the caller then evaluates each
// entry separately.
nb::object fk_path(Args &a) {
    nb::handle self = a[PathArgs::self], X = a[PathArgs::X], Y = a[PathArgs::Y];
    const char *own[] = {"evaluate", "_compute_fidelity_statevector", "_estimate_fidelity_measurement",
                         "_compute_overlap"};
    // Must keep the order of the names above, since the two arrays are compared position by
    // position.
    nb::handle expected[] = {S.evaluate.get(), S.statevector.get(), S.measurement.get(), S.overlap.get()};
    for (int i = 0; i < 4; ++i)
        if (!lk::is_own(self, own[i], expected[i])) return nb::none();
    std::size_t rows = 0, cols = 0;
    std::vector<nb::object> xs = lk::samples(X, rows), ys = lk::samples(Y, cols);
    // The callback does nothing, which matches evaluate in leaving n_qubits alone.
    lk::Collected col = lk::collect_entries(self, xs, ys, rows, cols, [](nb::handle) {});
    std::vector<double> out;
    lk::fill_entries(col, lk::Measure::Overlap, out);
    const bool measure = rt::truthy(rt::getattr(self, N.use_measurement));
    nb::object K = lk::to_matrix(std::move(out), rows, cols);
    // Returning before the draw leaves numpy's random state untouched for exact or empty matrices.
    if (!measure || rows * cols == 0) return K;
    nb::object p = np().attr("clip")(K, 0.0, 1.0);
    // 1000 equals the default n_shots of _estimate_fidelity_measurement, which evaluate uses. The
    // two must change together, or matrix entries and single values would have different noise.
    // Entries (i, j) and (j, i) are drawn separately, so a sampled matrix of X with itself needn't
    // be symmetric.
    nb::object k = binomial(nb::int_(1000), p);
    return rt::call_method(rt::div(k, nb::int_(1000)), N.astype, {nb::str("float64").ptr()});
}

LUMORA_ARGS(StatesArgs, state1, state2);
// vdot conjugates its first argument and doesn't normalise, so both states must have unit length.
// [1, 0] and [0.6, 0.8] give 0.36, but [2, 0] with [1, 0] gives 4.
nb::object state_fidelity(Args &a) {
    return lk::squared_magnitude(np().attr("vdot")(a[StatesArgs::state1], a[StatesArgs::state2]));
}

LUMORA_ARGS(OverlapgramArgs, X, feature_map, Y, use_measurement);
nb::object compute_overlapgram(Args &a) {
    using P = OverlapgramArgs;
    nb::object k = S.globals("FidelityQuantumKernel")(a[P::feature_map], nb::arg("use_measurement") =
                                                                             nb::bool_(a.to_bool(P::use_measurement)));
    return rt::call_method(k, N.compute_matrix, {a[P::X].ptr(), a[P::Y].ptr()});
}

// Works directly on engine states without a kernel object, so replaced kernel methods play no part
// in the swap test.
double engine_fidelity(nb::handle c1, nb::handle c2) {
    eng::Circuit e1 = lk::engine_circuit(c1), e2 = lk::engine_circuit(c2);
    lk::check_same_width(e1.n_qubits, e2.n_qubits);
    return lumora::circuit::engine_call([&] { return eng::fidelity(eng::simulate(e1), eng::simulate(e2)); });
}

LUMORA_ARGS(SwapTestArgs, circuit1, circuit2, n_shots);
// In a swap test the control qubit reads 0 with probability (1 + F) / 2. That count is drawn from
// the exact fidelity and solved for F: for F = 0.5 the probability is 0.75, and 740 of 1000 gives
// 2 * 0.74 - 1 = 0.48.
nb::object swap_test_fidelity(Args &a) {
    using P = SwapTestArgs;
    long long shots = a.to_int(P::n_shots);
    check_shots(shots);
    const double f = clip01(engine_fidelity(a[P::circuit1], a[P::circuit2]));
    nb::object k = binomial(a[P::n_shots], nb::float_((1.0 + f) / 2.0));
    // Near F = 0 the draw can fall below half the shots: 480 of 1000 would give -0.04, which is
    // clipped to 0.
    return nb::float_(clip01(2.0 * rt::to_double(k) / (double) shots - 1.0));
}

// The formula holds for pure states: a fidelity of 0.36 gives sqrt(0.64) = 0.8. state_fidelity is
// looked up on the module, so a rebound one is used.
nb::object trace_distance(Args &a) {
    nb::object f =
        rt::call_method(S.module.get(), N.state_fidelity, {a[StatesArgs::state1].ptr(), a[StatesArgs::state2].ptr()});
    nb::object d = rt::sub(nb::int_(1), f);
    // Rounding can make 1 - F slightly negative for equal states, and the square root would then
    // be nan.
    return np().attr("sqrt")(np().attr("maximum")(d, 0.0));
}

LUMORA_ARGS(FisherArgs, circuit, parameter_idx, delta);
nb::object quantum_fisher_information(Args &a) {
    long long idx = a.to_int(FisherArgs::parameter_idx);
    const double delta = a.to_double(FisherArgs::delta);
    eng::Circuit c = lk::engine_circuit(a[FisherArgs::circuit]);
    // Numbers the gate parameters in circuit order. Gates with 1, 0 and 3 parameters give (0, 0),
    // (2, 0), (2, 1), (2, 2), so index 2 means the second parameter of the third gate.
    std::vector<std::pair<std::size_t, int>> slots;
    for (std::size_t i = 0; i < c.ops.size(); ++i)
        for (int s = 0; s < eng::param_count(c.ops[i].kind); ++s) slots.emplace_back(i, s);
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    // Python-style negative indices are refused.
    if (idx < 0 || (std::size_t) idx >= slots.size())
        rt::raise_value_error("parameter_idx " + std::to_string(idx) + " is out of range for a circuit with " +
                              std::to_string(slots.size()) + " numeric gate parameters");
    if (delta == 0.0 || !std::isfinite(delta)) rt::raise_value_error("delta must be a non-zero finite number");
    eng::Circuit shifted = c;
    shifted.ops[slots[(std::size_t) idx].first].params[(std::size_t) slots[(std::size_t) idx].second] += delta;
    const double f =
        lumora::circuit::engine_call([&] { return eng::fidelity(eng::simulate(c), eng::simulate(shifted)); });
    // Capping F at 1 keeps rounding from producing a negative result, which the division by delta
    // squared would magnify.
    return nb::float_(4.0 * (1.0 - std::min(1.0, f)) / (delta * delta));
}

LUMORA_ARGS(AverageArgs, X, feature_map);
// Uses exact fidelities, as the kernel is created with its measurement flag at the default.
nb::object average_fidelity(Args &a) {
    nb::handle X = a[AverageArgs::X];
    nb::object k = rt::call1(S.globals("FidelityQuantumKernel"), a[AverageArgs::feature_map]);
    nb::object K = rt::call_method(k, N.compute_matrix, {X.ptr()});
    const Py_ssize_t n = rt::length(X);
    // There are no pairs to average, and n * (n - 1) would be 0.
    if (n <= 1) return nb::float_(1.0);
    // Removing the trace leaves both (i, j) and (j, i), hence the divisor n * (n - 1): 6 entries
    // for 3 samples.
    nb::object total = rt::sub(np().attr("sum")(K), np().attr("trace")(K));
    return rt::div(total, nb::int_((long long) n * (n - 1)));
}

} // namespace

LUMORA_MODULE(overlapgram, m) {
    m.attr("__doc__") = "Fidelity quantum kernel (exact or sampled) and fidelity helpers.";
    S.globals.bind(m);
    N.intern_all();
    m.attr("np") = rt::numpy();
    nb::object typing = rt::import("typing");
    for (const char *n : {"Callable", "Optional"}) m.attr(n) = typing.attr(n);
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    nb::object gram = rt::import("lumora.kernels.gramcore");
    nb::object base = gram.attr("QuantumKernel");
    m.attr("QuantumKernel") = base;
    S.module.set(m);
    S.base.set(base);
    S.base_init.set(base.attr("__init__"));
    // Taken from the base because this class doesn't define its own _compute_overlap.
    S.overlap.set(base.attr("_compute_overlap"));

    rt::ClassBuilder cb(m, "FidelityQuantumKernel", {base},
                        "Fidelity kernel |<psi(x1)|psi(x2)>|^2 from engine states, or its binomial\n"
                        "estimate over a number of shots when use_measurement is set.");
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("feature_map"), Arg("n_qubits", Kind::Int).none(),
                                 Arg("use_measurement", Kind::Bool).def(false)}),
              fk_init,
              "Kernel over `feature_map`; with use_measurement each value is a binomial estimate\n"
              "over 1000 shots instead of the exact fidelity.")
        .method("evaluate", rt::sig<EvaluateArgs>({Arg("x1"), Arg("x2")}), fk_evaluate, "Kernel value of two samples.")
        .method("_compute_fidelity_statevector", rt::sig<StatevectorArgs>({Arg("circuit1"), Arg("circuit2")}),
                fk_statevector, "Exact fidelity of the states of two circuits.")
        .method("_estimate_fidelity_measurement",
                rt::sig<MeasurementArgs>({Arg("circuit1"), Arg("circuit2"), Arg("n_shots", Kind::Int).def(1000)}),
                fk_measurement, "Binomial estimate of the fidelity over n_shots.");
    nb::object cls = cb.build();
    S.cls.set(cls);
    S.evaluate.set(cls.attr("evaluate"));
    S.statevector.set(cls.attr("_compute_fidelity_statevector"));
    S.measurement.set(cls.attr("_estimate_fidelity_measurement"));
    // Comes after the references above are stored, since fk_path reads them. Without the
    // registration, compute_matrix would reach the base class, find evaluate replaced and compute
    // each entry singly.
    lk::register_matrix_path(gram, cls, kModule, fk_path);

    rt::def(m, "state_fidelity", rt::sig<StatesArgs>({Arg("state1"), Arg("state2")}), state_fidelity,
            "|<state1|state2>|^2.");
    rt::def(m, "compute_overlapgram",
            rt::sig<OverlapgramArgs>(
                {Arg("X"), Arg("feature_map"), Arg("Y").none(), Arg("use_measurement", Kind::Bool).def(false)}),
            compute_overlapgram, "Fidelity kernel matrix.");
    rt::def(m, "swap_test_fidelity",
            rt::sig<SwapTestArgs>({Arg("circuit1"), Arg("circuit2"), Arg("n_shots", Kind::Int).def(1000)}),
            swap_test_fidelity, "Swap-test estimate of the fidelity of two circuits' states.");
    rt::def(m, "trace_distance", rt::sig<StatesArgs>({Arg("state1"), Arg("state2")}), trace_distance,
            "sqrt(1 - F), 1 - F clipped at 0.");
    rt::def(m, "quantum_fisher_information",
            rt::sig<FisherArgs>({Arg("circuit"), Arg("parameter_idx", Kind::Int), Arg("delta", Kind::Float).def(0.01)}),
            quantum_fisher_information, "Quantum Fisher information of one gate parameter (finite difference).");
    rt::def(m, "average_fidelity", rt::sig<AverageArgs>({Arg("X"), Arg("feature_map")}), average_fidelity,
            "Mean off-diagonal fidelity of a data set.");
}
