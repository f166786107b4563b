// Projected quantum kernel using measurement outcomes: kernels built on the
// engine's measurement probabilities (in a chosen basis) and Pauli
// expectations of the feature map's circuits, rather than on the full state
// overlap, plus distances between distributions.
#include <lumora/kernels/states.hpp>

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

// Names this module when pk_path is registered with gramcore at the end of the module body.
constexpr const char *kModule = "lumora.kernels.shadowgram";

// Attribute and method names looked up through N. The module body calls N.intern_all() before it
// publishes any function that uses them.
LUMORA_NAMES(feature_map, measurement_basis, n_shots, _get_measurement_distribution, _apply_basis_change,
             _compute_distribution_kernel, n_qubits, add_gate, copy, compute_matrix, _get_pauli_expectations, T);

// Python objects captured while the module body runs. evaluate, distribution, basis_change and
// dist_kernel hold the class's methods as first built, and pk_path compares an instance's methods
// with them to notice overrides.
struct State {
    rt::Immortal module, cls, base_init, gate_type, evaluate, distribution, basis_change, dist_kernel;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
// The one instance shared by the functions here. The module body fills it, and the kernel
// functions only read it.
State S;

nb::handle np() { return rt::numpy(); }

LUMORA_ARGS(InitArgs, self, feature_map, n_qubits, measurement_basis, n_shots);
// Runs the base initialiser first, then adds the two settings of this class. The basis is stored
// without checking its text: a name other than "X" or "Y" gets no gates later and so behaves as
// the computational basis.
nb::object pk_init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    S.base_init.get()(self, a[P::feature_map], a[P::n_qubits]);
    rt::setattr(self, N.measurement_basis, a[P::measurement_basis]);
    rt::setattr(self, N.n_shots, a[P::n_shots]);
    return nb::none();
}

LUMORA_ARGS(EvaluateArgs, self, x1, x2);
// Encodes both samples, turns each circuit into a distribution and compares the two. Each step is
// looked up on self, so a Python subclass that overrides one of the underscore methods changes the
// result here. pk_path must give the same values for instances without overrides.
nb::object pk_evaluate(Args &a) {
    nb::handle self = a.self();
    nb::object c1 = lk::call1(rt::getattr(self, N.feature_map), a[EvaluateArgs::x1]);
    nb::object c2 = lk::call1(rt::getattr(self, N.feature_map), a[EvaluateArgs::x2]);
    nb::object d1 = rt::call_method(self, N._get_measurement_distribution, {c1.ptr()});
    nb::object d2 = rt::call_method(self, N._get_measurement_distribution, {c2.ptr()});
    return rt::call_method(self, N._compute_distribution_kernel, {d1.ptr(), d2.ptr()});
}

// Simulates the circuit exactly and returns its outcome probabilities as a one-dimensional array.
// No random numbers are drawn, so repeated calls on one circuit agree.
nb::object probabilities_of(nb::handle circuit) {
    eng::Circuit c = lk::engine_circuit(circuit);
    std::vector<double> p = lumora::circuit::engine_call([&] { return eng::probabilities(eng::simulate(c)); });
    // The length is taken before the move. Reading p.size() inside the call below could see a
    // vector that has already been emptied, as argument evaluation order is not fixed.
    const std::size_t n = p.size();
    return rt::to_numpy(std::move(p), {n});
}

LUMORA_ARGS(DistributionArgs, self, circuit);
// Only the exact text "computational" skips the copy. Another name such as "Z" still copies the
// circuit and calls _apply_basis_change, which hands the copy back without added gates, so the
// probabilities come out the same.
nb::object pk_distribution(Args &a) {
    nb::handle self = a.self();
    nb::object circuit = nb::borrow(a[DistributionArgs::circuit]);
    nb::object basis = rt::getattr(self, N.measurement_basis);
    if (!rt::equal(basis, nb::str("computational"))) {
        // The layer goes on a copy: the caller's circuit stays as it was.
        nb::object copy = rt::call_method(circuit, N.copy);
        nb::object b = rt::getattr(self, N.measurement_basis);
        // The returned object is what gets simulated, so an override of _apply_basis_change may
        // build a new circuit instead of extending the copy.
        circuit = rt::call_method(self, N._apply_basis_change, {copy.ptr(), b.ptr()});
    }
    return probabilities_of(circuit);
}

LUMORA_ARGS(BasisArgs, self, circuit, basis);
// Adds one gate per qubit to the circuit it is given and returns that same object, so a caller
// that needs the original intact must pass a copy, as pk_distribution does. With two qubits and
// "X" it appends H on qubit 0, then H on qubit 1. pk_path builds the same layer from engine
// operations, so a change to the gates or the angle has to be made in both places.
nb::object pk_apply_basis(Args &a) {
    nb::handle circuit = a[BasisArgs::circuit];
    const std::string basis = a.to_string(BasisArgs::basis);
    // Unknown names fall through here without an error, before n_qubits is read.
    if (basis != "X" && basis != "Y") return nb::borrow(circuit);
    const long long n = rt::as_int(rt::getattr(circuit, N.n_qubits), "n_qubits");
    nb::handle gt = S.gate_type.get();
    for (long long i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i);
        // A new list for each gate, so that no two gates can end up sharing one targets object.
        nb::list targets;
        targets.append(nb::int_(i));
        if (basis == "X") {
            rt::getattr(circuit, N.add_gate)(gt.attr("H"), nb::arg("targets") = targets);
        } else {
            nb::dict params;
            // A quarter turn about the X axis carries the Y axis onto the Z axis, so computational
            // outcomes then read Y. Which end lands on outcome 0 does not affect the kernel,
            // because both distributions are relabelled alike.
            params["angle"] = nb::float_(-rt::to_double(np().attr("pi")) * 0.5);
            rt::getattr(circuit, N.add_gate)(gt.attr("RX"), nb::arg("targets") = targets,
                                             nb::arg("parameters") = params);
        }
    }
    return nb::borrow(circuit);
}

// Sums sqrt(p_i q_i) over the outcomes. For p = [0.5, 0.5] and q = [1, 0] the products are [0.5,
// 0] and the result is about 0.7071. The inputs are neither normalised nor checked for sign; a
// negative product turns the sum into NaN.
nb::object bc_of(nb::handle p, nb::handle q) {
    // numpy's element-wise product: Python's * would repeat a list q times
    nb::object prod = np().attr("multiply")(p, q);
    return np().attr("sum")(np().attr("sqrt")(prod));
}

LUMORA_ARGS(DistKernelArgs, self, dist1, dist2);
// Squaring gives 1 for identical normalised distributions and 0 for distributions with no outcome
// in common. The 0.7071 of the example at bc_of becomes 0.5.
nb::object pk_dist_kernel(Args &a) {
    return rt::power(bc_of(a[DistKernelArgs::dist1], a[DistKernelArgs::dist2]), nb::int_(2));
}

// Matrix path: probabilities of each distinct circuit (with the basis layer)
// once, K = (sqrt(P_X) sqrt(P_Y)^T)^2.
using lk::PathArgs;
// Computes the whole matrix without calling the Python-level methods for each pair. It returns
// None to decline whenever those methods or the basis might behave differently from what is built
// in here.
nb::object pk_path(Args &a) {
    nb::handle self = a[PathArgs::self], X = a[PathArgs::X], Y = a[PathArgs::Y];
    const char *own[] = {"evaluate", "_get_measurement_distribution", "_apply_basis_change",
                         "_compute_distribution_kernel"};
    // Must stay in the same order as own, because the loop pairs the two arrays by index. A single
    // overridden method is enough to decline, since the engine path would bypass it.
    nb::handle expected[] = {S.evaluate.get(), S.distribution.get(), S.basis_change.get(), S.dist_kernel.get()};
    for (int i = 0; i < 4; ++i)
        if (!lk::is_own(self, own[i], expected[i])) return nb::none();
    nb::object basis = rt::getattr(self, N.measurement_basis);
    // Exact str only: a subclass could define its own equality, which the comparison in
    // pk_distribution would honour and the std::string comparison below would not.
    if (!PyUnicode_CheckExact(basis.ptr())) return nb::none();
    const std::string b = rt::as_text(basis, "measurement_basis");
    std::size_t rows = 0, cols = 0;
    std::vector<nb::object> xs = lk::samples(X, rows), ys = lk::samples(Y, cols);
    lk::Collected col = lk::collect_entries(self, xs, ys, rows, cols, [](nb::handle) {});
    std::vector<eng::Op> layer;
    // Mirrors pk_apply_basis: H for "X", RX by -pi/2 for "Y", one per qubit. For other names, or
    // when no qubits were collected, the layer stays empty and the circuits are measured as they
    // are.
    if (col.n_qubits > 0 && (b == "X" || b == "Y"))
        for (int q = 0; q < col.n_qubits; ++q)
            layer.push_back(b == "X" ? eng::make_op(eng::Kind::H, {q})
                                     : eng::make_op(eng::Kind::RX, {q}, {-M_PI * 0.5, 0, 0}));
    std::vector<double> out;
    lk::fill_entries(col, lk::Measure::Bhattacharyya, out, layer);
    return lk::to_matrix(std::move(out), rows, cols);
}

// ------------------------------------------------------------------ functions

LUMORA_ARGS(MeasurementKernelArgs, X, feature_map, Y, measurement_basis, n_shots);
// Builds a temporary kernel object and leaves the work to its compute_matrix. A Y of None is
// passed on as None, not replaced by X here.
nb::object measurement_kernel(Args &a) {
    using P = MeasurementKernelArgs;
    nb::object cls = S.globals("ProjectedQuantumKernel");
    nb::object k = cls(a[P::feature_map], nb::arg("measurement_basis") = a[P::measurement_basis],
                       nb::arg("n_shots") = a[P::n_shots]);
    return rt::call_method(k, N.compute_matrix, {a[P::X].ptr(), a[P::Y].ptr()});
}

LUMORA_ARGS(ShadowgramArgs, X, feature_map, observables, Y);
// Adds up one kernel matrix per listed basis and divides by the number listed. For ["X", "Z"] that
// is (K_X + K_computational) / 2. A basis listed twice is counted twice in both the sum and the
// divisor, so it weighs double.
nb::object compute_shadowgram(Args &a) {
    using P = ShadowgramArgs;
    nb::handle X = a[P::X], fm = a[P::feature_map], obs = a[P::observables];
    nb::handle Y = a.is_none(P::Y) ? X : a[P::Y];
    std::vector<nb::object> items = rt::seq_items(obs);
    // An empty list would leave nothing to average and make the final division one by zero.
    if (items.empty()) rt::raise_value_error("observables must name at least one measurement basis");
    nb::object acc = np().attr("zeros")(nb::make_tuple(rt::length(X), rt::length(Y)));
    nb::object cls = S.globals("ProjectedQuantumKernel");
    for (nb::object &o : items) {
        nb::object k = cls(fm, nb::arg("measurement_basis") = o);
        nb::object K = rt::call_method(k, N.compute_matrix, {X.ptr(), Y.ptr()});
        // An in-place add may return a different object from its left operand, so the result has
        // to be assigned back to acc.
        acc = rt::steal_or_throw(PyNumber_InPlaceAdd(acc.ptr(), K.ptr()));
    }
    return rt::steal_or_throw(PyNumber_InPlaceTrueDivide(acc.ptr(), nb::int_((long long) items.size()).ptr()));
}

LUMORA_ARGS(ExpectationsArgs, circuit, pauli_strings);
// Simulates the circuit once and evaluates each string on that one state. All strings are checked
// before the simulation starts, so a bad one late in the list costs no engine work. An empty list
// gives an empty array without converting the circuit at all.
nb::object get_pauli_expectations(Args &a) {
    std::vector<nb::object> strings = rt::seq_items(a[ExpectationsArgs::pauli_strings]);
    std::vector<double> out(strings.size(), 0.0);
    if (!strings.empty()) {
        eng::Circuit c = lk::engine_circuit(a[ExpectationsArgs::circuit]);
        std::vector<std::string> ps;
        for (nb::object &s : strings) {
            if (!PyUnicode_Check(s.ptr()))
                rt::raise_type_error("Pauli string must be a str, not " + std::string(Py_TYPE(s.ptr())->tp_name));
            std::string p = rt::as_text(s, "Pauli string");
            // Needs exactly one upper-case letter per qubit. For two qubits "XZ" passes, while
            // "X", "XZI" and "xz" are refused.
            bool ok = (long long) p.size() == c.n_qubits;
            for (char ch : p) ok = ok && (ch == 'I' || ch == 'X' || ch == 'Y' || ch == 'Z');
            if (!ok)
                rt::raise_value_error("Pauli string " + rt::repr(s) + " must hold one of I, X, Y, Z for each of the " +
                                      std::to_string(c.n_qubits) + " qubits");
            ps.push_back(std::move(p));
        }
        // Only C++ data is touched inside this call: the strings were copied into ps beforehand,
        // and the results go to out, which already has its full size.
        lumora::circuit::engine_call([&] {
            eng::StateVector st = eng::simulate(c);
            for (std::size_t i = 0; i < ps.size(); ++i) out[i] = eng::expectation_pauli(st, ps[i]);
            return 0;
        });
    }
    const std::size_t n = out.size();
    return rt::to_numpy(std::move(out), {n});
}

// Builds one row per sample and one column per Pauli string. An empty string list gives an array
// of shape (n, 0).
nb::object expectation_rows(nb::handle data, nb::handle fm, nb::handle strings) {
    std::size_t n = 0;
    std::vector<nb::object> xs = lk::samples(data, n);
    const std::size_t p = (std::size_t) rt::length(strings);
    nb::object rows = np().attr("zeros")(nb::make_tuple(n, p));
    // Looked up on the module by name at each call, so a replacement assigned to the module's
    // _get_pauli_expectations takes effect here.
    nb::object get = rt::getattr(S.module.get(), N._get_pauli_expectations);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        nb::object c = lk::call1(fm, xs[i]);
        rt::set_item(rows, nb::int_((long long) i), get(c, strings));
    }
    return rows;
}

LUMORA_ARGS(PauliKernelArgs, X, feature_map, pauli_strings, Y);
// Entry (i, j) is the sum over the strings of <P>_i <P>_j. Rows [1, 0] and [0.6, 0.8] give 0.6.
// The diagonal is a squared length, not fixed at 1. When Y is None, the feature map runs over X a
// second time to build ey.
nb::object pauli_expectation_kernel(Args &a) {
    using P = PauliKernelArgs;
    nb::handle X = a[P::X], fm = a[P::feature_map], strings = a[P::pauli_strings];
    nb::handle Y = a.is_none(P::Y) ? X : a[P::Y];
    // Both are float64 arrays of our own making, whatever the expectations hold.
    nb::object ex = expectation_rows(X, fm, strings);
    nb::object ey = expectation_rows(Y, fm, strings);
    return rt::steal_or_throw(PyNumber_MatrixMultiply(ex.ptr(), rt::getattr(ey, N.T).ptr()));
}

LUMORA_ARGS(DistributionsArgs, p, q);
nb::object bhattacharyya_coefficient(Args &a) { return bc_of(a[DistributionsArgs::p], a[DistributionsArgs::q]); }

// Works from the unsquared coefficient. The 0.7071 of the example at bc_of gives sqrt(0.2929),
// about 0.541.
nb::object hellinger_distance(Args &a) {
    nb::object bc = bc_of(a[DistributionsArgs::p], a[DistributionsArgs::q]);
    nb::object d = rt::sub(nb::int_(1), bc);
    // Rounding can push the coefficient of two equal distributions slightly above 1. Without the
    // clip, the square root of that tiny negative difference would be NaN instead of 0.
    return np().attr("sqrt")(np().attr("maximum")(d, 0.0));
}

LUMORA_ARGS(ShadowKernelArgs, X, feature_map, n_shadows, Y);
// Fills K[i, j] from the distance between the raw samples. For x = [0, 0] and y = [3, 4] the norm
// is 5 and the entry is exp(-5), about 0.0067. Equal samples give 1.
nb::object classical_shadow_kernel(Args &a) {
    using P = ShadowKernelArgs;
    nb::handle X = a[P::X];
    nb::handle Y = a.is_none(P::Y) ? X : a[P::Y];
    std::size_t rows = 0, cols = 0;
    std::vector<nb::object> xs = lk::samples(X, rows);
    cols = (std::size_t) rt::length(Y);
    // Checks the size, at 8 bytes per double, before the buffer is allocated on the next line.
    lk::check_matrix_memory(rows, cols, 8.0);
    std::vector<double> K(rows * cols, 0.0);
    nb::object norm = np().attr("linalg").attr("norm"), exp = np().attr("exp");
    for (std::size_t i = 0; i < xs.size(); ++i) {
        std::vector<nb::object> ys = rt::seq_items(Y);
        // Y is read again for each row while cols was fixed at the start. If it yields more items
        // than that, j would run into the next row or past the end of K.
        if (ys.size() > cols) rt::raise(PyExc_IndexError, "index out of bounds for axis 1");
        for (std::size_t j = 0; j < ys.size(); ++j) {
            nb::object n = norm(rt::sub(xs[i], ys[j]));
            // Row-major index: with cols = 3, entry (1, 2) is element 5.
            K[i * cols + j] = rt::to_double(exp(rt::neg(n)));
        }
    }
    return lk::to_matrix(std::move(K), rows, cols);
}

} // namespace

// Order matters here: globals and names are set up first, the base class is imported before the
// class derived from it is built, and the built methods are captured before the matrix path that
// compares against them is registered.
LUMORA_MODULE(shadowgram, m) {
    S.globals.bind(m);
    N.intern_all();
    m.attr("np") = rt::numpy();
    m.attr("__doc__") = "Projected quantum kernel using measurement outcomes.\n\n"
                        "Kernels that rest on measurement statistics of the encoded states rather than\n"
                        "on the full state overlap.";
    nb::object typing = rt::import("typing");
    for (const char *n : {"List", "Callable", "Optional"}) m.attr(n) = typing.attr(n);
    nb::object core = rt::import("lumora.core");
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    m.attr("GateType") = core.attr("GateType");
    S.gate_type.set(core.attr("GateType"));
    nb::object gram = rt::import("lumora.kernels.gramcore");
    nb::object base = gram.attr("QuantumKernel");
    m.attr("QuantumKernel") = base;
    S.module.set(m);
    // pk_init calls this captured initialiser directly, so the base's __init__ is looked up once,
    // at import.
    S.base_init.set(base.attr("__init__"));

    rt::ClassBuilder cb(m, "ProjectedQuantumKernel", {base},
                        "Quantum kernel based on measurement projections.\n\n"
                        "Computes kernel from measurement outcome distributions.");
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("feature_map"), Arg("n_qubits", Kind::Int).none(),
                                 Arg("measurement_basis", Kind::Str).def("computational"),
                                 Arg("n_shots", Kind::Int).def(1000)}),
              pk_init,
              "measurement_basis: \"computational\", \"X\" or \"Y\" (\"Z\" and any other text: computational).\n"
              "n_shots is stored; the distributions are exact probabilities, not sampled.")
        .method("evaluate", rt::sig<EvaluateArgs>({Arg("x1"), Arg("x2")}), pk_evaluate,
                "Squared Bhattacharyya coefficient of the two distributions.")
        .method("_get_measurement_distribution", rt::sig<DistributionArgs>({Arg("circuit")}), pk_distribution,
                "Measurement probabilities of a copy of the circuit with the basis layer appended.")
        .method("_apply_basis_change", rt::sig<BasisArgs>({Arg("circuit"), Arg("basis", Kind::Str)}), pk_apply_basis,
                "Appends the basis-change layer to the circuit and returns it.")
        .method("_compute_distribution_kernel", rt::sig<DistKernelArgs>({Arg("dist1"), Arg("dist2")}), pk_dist_kernel,
                "Squared Bhattacharyya coefficient.");
    nb::object cls = cb.build();
    S.cls.set(cls);
    // Captured straight after the build, so that pk_path has the unmodified methods to compare
    // with.
    S.evaluate.set(cls.attr("evaluate"));
    S.distribution.set(cls.attr("_get_measurement_distribution"));
    S.basis_change.set(cls.attr("_apply_basis_change"));
    S.dist_kernel.set(cls.attr("_compute_distribution_kernel"));
    lk::register_matrix_path(gram, cls, kModule, pk_path);

    rt::def(m, "measurement_kernel",
            rt::sig<MeasurementKernelArgs>({Arg("X"), Arg("feature_map"), Arg("Y").none(),
                                            Arg("measurement_basis", Kind::Str).def("computational"),
                                            Arg("n_shots", Kind::Int).def(1000)}),
            measurement_kernel, "Kernel matrix of a ProjectedQuantumKernel in one basis.");
    rt::def(m, "compute_shadowgram",
            rt::sig<ShadowgramArgs>({Arg("X"), Arg("feature_map"), Arg("observables", Kind::List), Arg("Y").none()}),
            compute_shadowgram, "Mean of the projected kernel matrices over the listed bases.");
    rt::def(m, "pauli_expectation_kernel",
            rt::sig<PauliKernelArgs>({Arg("X"), Arg("feature_map"), Arg("pauli_strings", Kind::List), Arg("Y").none()}),
            pauli_expectation_kernel, "Dot products of the samples' Pauli-expectation vectors.");
    // expectation_rows fetches this function from the module by this name, so renaming it here
    // also means changing N.
    rt::def(m, "_get_pauli_expectations", rt::sig<ExpectationsArgs>({Arg("circuit"), Arg("pauli_strings", Kind::List)}),
            get_pauli_expectations, "<P> of the circuit's state for each Pauli string (qubit 0 first).");
    rt::def(m, "hellinger_distance", rt::sig<DistributionsArgs>({Arg("p"), Arg("q")}), hellinger_distance,
            "sqrt(1 - BC), 1 - BC clipped at 0.");
    rt::def(m, "bhattacharyya_coefficient", rt::sig<DistributionsArgs>({Arg("p"), Arg("q")}), bhattacharyya_coefficient,
            "sum(sqrt(p q)).");
    rt::def(m, "classical_shadow_kernel",
            rt::sig<ShadowKernelArgs>(
                {Arg("X"), Arg("feature_map"), Arg("n_shadows", Kind::Int).def(100), Arg("Y").none()}),
            classical_shadow_kernel, "exp(-||x - y||) of the raw samples.");
}
