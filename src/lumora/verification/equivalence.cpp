// Circuit equivalence: dense unitaries of small circuits (built on the engine)
// and phase-insensitive comparisons of unitaries, states and circuits.
#include <lumora/circuit/convert.hpp>
#include <lumora/circuit/gates.hpp>
#include <lumora/engine/density.hpp>
#include <lumora/verification/common.hpp>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace eng = lumora::engine;
namespace lc = lumora::circuit;
namespace lv = lumora::verification;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using cplx = std::complex<double>;

namespace {

// Decides whether matrices, states or circuits agree up to a global phase by reducing each pair to
// an overlap whose magnitude is 1 on a match. unitary_of turns circuits into dense unitaries and
// read_dense reads array arguments; unitary_overlap or state_distance then yields a distance,
// which verdict compares with the tolerance. Module functions take the tolerance per call, while
// EquivalenceChecker keeps it on the object and reads it through V. Matrices of different shape
// and circuits of different width are settled early, without an overlap.
constexpr long long kMaxQubits = eng::kMaxDenseQubits;
using lv::kDefaultTol;
// Reported as the distance when two matrices differ in shape and cannot be compared entry by
// entry.
const double kInf = std::numeric_limits<double>::infinity();
// Stands for an undefined distance. Comparisons with NaN are false, so verdict turns it into not
// equivalent.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

lv::Common V;

// The flat values alone could not tell a 2 x 8 matrix from a 4 x 4 one, so the shape is kept
// beside them.
struct Dense {
    std::vector<cplx> v;
    std::vector<Py_ssize_t> shape;
};

// asarray converts lists and real arrays too, so the comparisons below deal only with complex
// doubles.
Dense read_dense(nb::handle x) {
    nb::object arr = rt::numpy().attr("asarray")(x, nb::arg("dtype") = "complex128");
    nb::tuple shape = nb::borrow<nb::tuple>(arr.attr("shape"));
    Dense d;
    for (size_t i = 0; i < shape.size(); ++i) d.shape.push_back(nb::cast<Py_ssize_t>(shape[i]));
    d.v = rt::from_array<cplx>(arr, "complex128");
    return d;
}

nb::object dense_to_numpy(std::vector<cplx> &&m, size_t dim) { return rt::to_numpy(std::move(m), {dim, dim}); }

// Called before the matrix is allocated, because the size grows as 4^n: 10 qubits already take
// 2^20 entries of 16 bytes, or 16 MiB. There is no lower bound here; callers deal with negative n.
void check_width(long long n, const char *what) {
    if (n > kMaxQubits)
        rt::raise_value_error(std::string(what) + " builds a dense 2^n x 2^n matrix and accepts at most " +
                              std::to_string(kMaxQubits) + " qubits, got " + std::to_string(n));
}

// Unitary of a circuit model circuit, row-major, dim = 2^n.
std::vector<cplx> unitary_of(nb::handle circuit, long long &n_out) {
    long long n = lc::n_qubits_of(circuit);
    check_width(n, "_circuit_to_matrix");
    eng::Circuit c = lc::to_engine(circuit);
    n_out = n;
    return lc::engine_call([&] { return eng::circuit_unitary(c); });
}

// 1 - |Tr(U1^H U2)| / rows, with Tr(U1^H U2) = sum conj(U1) * U2; NaN for no rows.
struct Overlap {
    // Keeps the complex value, because its angle is the phase of U2 relative to U1, which distance
    // loses.
    cplx normalized;
    double distance;
};
// Summing entry by entry gives the trace without a matrix product, so the cost is the number of
// entries. For 2 x 2 matrices with U2 = i U1 the sum is 2i, normalized is i and the distance 0;
// identity against X sums to 0 and gives 1. Both vectors must have the same length, which the
// callers establish first.
Overlap unitary_overlap(const std::vector<cplx> &u1, const std::vector<cplx> &u2, Py_ssize_t rows) {
    cplx ip = 0.0;
    for (size_t i = 0; i < u1.size(); ++i) ip += std::conj(u1[i]) * u2[i];
    if (rows == 0) return {cplx(kNaN, kNaN), kNaN};
    cplx norm = ip / (double) rows;
    return {norm, 1.0 - std::abs(norm)};
}

bool verdict(double distance, double tol) { return std::abs(distance) < tol; }

// Verdicts decided without a distance (shapes, widths) are bools.
nb::object flag_of(bool computed, bool flag) { return computed ? V.np_bool(flag) : rt::py_bool(flag); }

struct UnitaryCheck {
    bool same_shape;
    bool equivalent;
    double distance;
    Overlap ov;
};

UnitaryCheck compare_dense(const Dense &a, const Dense &b, double tol) {
    // Different shapes are a verdict and not an error. Only arrays that share a shape other than
    // two-dimensional raise below.
    if (a.shape != b.shape) return {false, false, kInf, {}};
    if (a.shape.size() != 2) rt::raise_value_error("U1 and U2 must be two-dimensional arrays");
    Overlap ov = unitary_overlap(a.v, b.v, a.shape[0]);
    return {true, verdict(ov.distance, tol), ov.distance, ov};
}

// State distance 1 - |<a/|a|, b/|b|>|; NaN when either norm is zero.
double state_distance(const cplx *a, const cplx *b, size_t n) {
    double na = 0.0, nbb = 0.0;
    cplx ip = 0.0;
    for (size_t i = 0; i < n; ++i) {
        na += std::norm(a[i]);
        nbb += std::norm(b[i]);
        ip += std::conj(a[i]) * b[i];
    }
    // A zero vector has no direction to compare, and the division below would be 0 / 0.
    if (na == 0.0 || nbb == 0.0) return kNaN;
    return 1.0 - std::abs(ip) / (std::sqrt(na) * std::sqrt(nbb));
}

// ------------------------------------------------------------------ matrix builders

LUMORA_ARGS(ToMatrixArgs, circuit);
nb::object circuit_to_matrix(Args &a) {
    long long n = 0;
    std::vector<cplx> u = unitary_of(a[ToMatrixArgs::circuit], n);
    return dense_to_numpy(std::move(u), (size_t) 1 << n);
}

LUMORA_ARGS(GateMatrixArgs, gate, target, n_qubits);
// Fills the matrix directly instead of multiplying Kronecker factors: each row gets two entries,
// one for each value of the target qubit in the column index.
nb::object single_qubit_gate_matrix(Args &a) {
    long long target = a.to_int(GateMatrixArgs::target), n = a.to_int(GateMatrixArgs::n_qubits);
    check_width(n, "_single_qubit_gate_matrix");
    Dense g = read_dense(a[GateMatrixArgs::gate]);
    if (g.shape.size() != 2 || g.shape[0] != 2 || g.shape[1] != 2) rt::raise_value_error("gate must be a 2 x 2 matrix");
    // A negative count is treated as 0 qubits, which keeps the shift valid and ends in the 1 x 1
    // identity.
    if (n < 0) n = 0;
    const size_t dim = (size_t) 1 << n;
    std::vector<cplx> m(dim * dim);
    // A target outside the register gives the identity and no error, unlike _cnot_matrix, which
    // raises.
    if (target < 0 || target >= n) {
        for (size_t i = 0; i < dim; ++i) m[i * dim + i] = 1.0;
    } else {
        // Qubit 0 is the most significant bit: with n = 3, target 0 is bit value 4 and target 2 is
        // bit value 1.
        const size_t bit = (size_t) 1 << (n - 1 - target);
        for (size_t r = 0; r < dim; ++r) {
            // rb is the target's value in this row and base the row with that bit cleared. With n
            // = 3 and target 0, row 5 has rb = 1 and base = 1, so the gate's second row goes to
            // columns 1 and 5.
            const size_t rb = (r & bit) ? 1 : 0, base = r & ~bit;
            m[r * dim + base] = g.v[rb * 2 + 0];
            m[r * dim + (base | bit)] = g.v[rb * 2 + 1];
        }
    }
    return dense_to_numpy(std::move(m), dim);
}

LUMORA_ARGS(CnotArgs, n_qubits, control, target);
nb::object cnot_matrix(Args &a) {
    long long n = a.to_int(CnotArgs::n_qubits), control = a.to_int(CnotArgs::control),
              target = a.to_int(CnotArgs::target);
    check_width(n, "_cnot_matrix");
    // This also rejects n <= 0, since no control can then be in range. Together with the next
    // check it leaves n >= 2 for the shifts.
    if (control < 0 || control >= n || target < 0 || target >= n)
        rt::raise_value_error("control and target must be in range [0, " + std::to_string(n) + ")");
    if (control == target) rt::raise_value_error("control and target must be different qubits");
    const size_t dim = (size_t) 1 << n;
    const size_t cb = (size_t) 1 << (n - 1 - control), tb = (size_t) 1 << (n - 1 - target);
    std::vector<cplx> m(dim * dim);
    // Column i has its 1 in the row that basis state i is sent to. For n = 2, control 0 and target
    // 1, cb is 2 and tb is 1, so columns 2 and 3 swap rows while 0 and 1 stay in place.
    for (size_t i = 0; i < dim; ++i) m[((i & cb) ? (i ^ tb) : i) * dim + i] = 1.0;
    return dense_to_numpy(std::move(m), dim);
}

// ------------------------------------------------------------------ comparisons

LUMORA_ARGS(UnitaryPairArgs, U1, U2, tolerance);
nb::object check_unitary_equivalence(Args &a) {
    double tol = a.to_double(UnitaryPairArgs::tolerance);
    Dense u1 = read_dense(a[UnitaryPairArgs::U1]), u2 = read_dense(a[UnitaryPairArgs::U2]);
    UnitaryCheck r = compare_dense(u1, u2, tol);
    return nb::make_tuple(flag_of(r.same_shape, r.equivalent), rt::py_float(r.distance));
}

LUMORA_ARGS(StatePairArgs, state1, state2, tolerance);
nb::object check_state_equivalence(Args &a) {
    double tol = a.to_double(StatePairArgs::tolerance);
    Dense s1 = read_dense(a[StatePairArgs::state1]), s2 = read_dense(a[StatePairArgs::state2]);
    // Only the number of entries has to agree, so a row vector can be compared with a column
    // vector.
    if (s1.v.size() != s2.v.size())
        rt::raise_value_error("states must have the same size, got " + std::to_string(s1.v.size()) + " and " +
                              std::to_string(s2.v.size()));
    double d = state_distance(s1.v.data(), s2.v.data(), s1.v.size());
    return nb::make_tuple(V.np_bool(verdict(d, tol)), rt::py_float(d));
}

bool same_width(nb::handle c1, nb::handle c2) {
    nb::object n1 = rt::getattr(c1, V.n_qubits), n2 = rt::getattr(c2, V.n_qubits);
    return rt::equal(n1, n2);
}

nb::object different_width() {
    nb::dict d;
    d["reason"] = "Different number of qubits";
    return d;
}

// Result of comparing two circuits. The unitaries are kept so that checker_circuit can test single
// columns without building them again.
struct CircuitCheck {
    bool equivalent;
    nb::object details;
    std::vector<cplx> u1, u2;
    // Stays 0 when the widths differ and no unitary was built. Otherwise it is 2^n and at least 1,
    // so callers use dim != 0 to ask whether a distance was computed.
    size_t dim = 0;
};

CircuitCheck circuit_check(nb::handle c1, nb::handle c2, double tol) {
    CircuitCheck out;
    // Comes before the unitaries are built, so circuits of different width cost nothing and
    // unitary_overlap gets matrices of equal size.
    if (!same_width(c1, c2)) {
        out.equivalent = false;
        out.details = different_width();
        return out;
    }
    long long n = 0;
    out.u1 = unitary_of(c1, n);
    out.u2 = unitary_of(c2, n);
    out.dim = (size_t) 1 << n;
    Overlap ov = unitary_overlap(out.u1, out.u2, (Py_ssize_t) out.dim);
    out.equivalent = verdict(ov.distance, tol);
    nb::dict d;
    d["unitary_distance"] = rt::py_float(ov.distance);
    d["n_qubits"] = rt::getattr(c1, V.n_qubits);
    d["circuit1_depth"] = rt::getattr(c1, V.depth);
    d["circuit2_depth"] = rt::getattr(c2, V.depth);
    d["circuit1_gates"] = V.gate_count(c1);
    d["circuit2_gates"] = V.gate_count(c2);
    out.details = d;
    return out;
}

LUMORA_ARGS(CircuitPairArgs, circuit1, circuit2, tolerance);
CircuitCheck circuit_check(Args &a) {
    return circuit_check(a[CircuitPairArgs::circuit1], a[CircuitPairArgs::circuit2],
                         a.to_double(CircuitPairArgs::tolerance));
}

nb::object check_circuit_equivalence(Args &a) {
    CircuitCheck r = circuit_check(a);
    return nb::make_tuple(flag_of(r.dim != 0, r.equivalent), r.details);
}

// Does the same work as check_circuit_equivalence, since both unitaries and the details are built,
// and then returns only the flag.
nb::object circuits_equal_up_to_phase(Args &a) {
    CircuitCheck r = circuit_check(a);
    return flag_of(r.dim != 0, r.equivalent);
}

nb::object checker_init(Args &a) { return V.init(a); }

LUMORA_ARGS(CheckUnitaryArgs, self, U1, U2);
nb::object checker_unitary(Args &a) {
    double tol = V.tolerance_of(a.self());
    Dense u1 = read_dense(a[CheckUnitaryArgs::U1]), u2 = read_dense(a[CheckUnitaryArgs::U2]);
    UnitaryCheck r = compare_dense(u1, u2, tol);
    nb::dict d;
    d["equivalent"] = flag_of(r.same_shape, r.equivalent);
    d["distance"] = rt::py_float(r.distance);
    // The angle t for which U2 is about e^(it) U1, in radians between -pi and pi: U2 = i U1 gives
    // atan2(1, 0) = 1.5708. It is None without a match, where no single phase relates the two.
    d["global_phase"] =
        r.equivalent ? rt::py_float(std::atan2(r.ov.normalized.imag(), r.ov.normalized.real())) : nb::none();
    double diff = kInf;
    if (r.same_shape) {
        double s = 0.0;
        for (size_t i = 0; i < u1.v.size(); ++i) s += std::norm(u1.v[i] - u2.v[i]);
        diff = std::sqrt(s);
    }
    d["matrix_norm_diff"] = rt::py_float(diff);
    return d;
}

LUMORA_ARGS(CheckCircuitArgs, self, circuit1, circuit2);
nb::object checker_circuit(Args &a) {
    double tol = V.tolerance_of(a.self());
    CircuitCheck r = circuit_check(a[CheckCircuitArgs::circuit1], a[CheckCircuitArgs::circuit2], tol);
    nb::dict d;
    d["equivalent"] = flag_of(r.dim != 0, r.equivalent);
    d["details"] = r.details;
    if (r.dim) {
        nb::list tests;
        // At most four inputs are tested: one qubit has just 2 basis states, three qubits have 8
        // and stop at 4.
        const size_t dim = r.dim, count = dim < 4 ? dim : 4;
        std::vector<cplx> c1(dim), c2(dim);
        for (size_t i = 0; i < count; ++i) {
            for (size_t k = 0; k < dim; ++k) {
                c1[k] = r.u1[k * dim + i];
                c2[k] = r.u2[k * dim + i];
            }
            double dist = state_distance(c1.data(), c2.data(), dim);
            nb::dict t;
            t["input_state"] = nb::int_((long long) i);
            t["equivalent"] = V.np_bool(verdict(dist, tol));
            t["distance"] = rt::py_float(dist);
            tests.append(t);
        }
        d["basis_state_tests"] = tests;
    }
    return d;
}

LUMORA_ARGS(CompareArgs, self, circuits);
// Compares each unordered pair once and mirrors the result, so 4 circuits need 6 comparisons. Each
// unitary that is built stays in memory until the end.
nb::object checker_multiple(Args &a) {
    double tol = V.tolerance_of(a.self());
    // A list of its own, so changes to the caller's list do not affect the loop. It also keeps the
    // circuits alive while at() hands out borrowed references.
    nb::object circuits = rt::snapshot(a[CompareArgs::circuits]);
    const Py_ssize_t n = PyList_GET_SIZE(circuits.ptr());
    auto at = [&](Py_ssize_t i) { return nb::handle(PyList_GET_ITEM(circuits.ptr(), i)); };
    // The byte matrix and its boolean copy, refused before either exists.
    const double nd = (double) n;
    rt::check_memory("An equivalence matrix of " + std::to_string(n) + " x " + std::to_string(n) + " circuits",
                     2.0 * nd * nd + 40.0 * nd);
    // One unitary per circuit, built when a pair first needs it.
    std::vector<std::vector<cplx>> us((size_t) n);
    // -1 marks a unitary that is not built yet; 0 would not do, because it is a possible width.
    std::vector<long long> widths((size_t) n, -1);
    auto unitary = [&](Py_ssize_t i) -> const std::vector<cplx> & {
        // unitary_of writes the width through its reference argument, which is what marks slot i
        // as built.
        if (widths[i] < 0) us[i] = unitary_of(at(i), widths[i]);
        return us[i];
    };
    std::vector<uint8_t> m((size_t) (n * n), 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        for (Py_ssize_t j = i; j < n; ++j) {
            rt::check_signals_every((size_t) j, 1024);
            // A circuit equals itself by definition here, so the diagonal needs no unitary and a
            // list of one circuit builds none.
            if (i == j) {
                m[i * n + i] = 1;
                continue;
            }
            bool eq = false;
            // Circuits of different width count as not equivalent, and this pair does not cause
            // their unitaries to be built.
            if (same_width(at(i), at(j))) {
                // us has its full size from the start and is not resized, so this reference stays
                // valid while the next call fills another slot.
                const auto &ui = unitary(i);
                const auto &uj = unitary(j);
                eq = verdict(unitary_overlap(ui, uj, (Py_ssize_t) ((size_t) 1 << widths[i])).distance, tol);
            }
            // Swapping the circuits only conjugates the overlap and leaves its magnitude
            // unchanged, so one result serves both halves.
            m[i * n + j] = m[j * n + i] = eq ? 1 : 0;
        }
    }
    bool all = true;
    // Has to read m before the next line moves it away. An empty list leaves the flag true, next
    // to a 0 x 0 matrix.
    for (uint8_t v : m) all = all && v;
    nb::object flat = rt::to_numpy(std::move(m), {(size_t) n, (size_t) n});
    nb::dict d;
    d["n_circuits"] = nb::int_((long long) n);
    // astype makes a second array of n * n bytes, the reason for the factor 2 in the memory
    // estimate.
    d["equivalence_matrix"] = flat.attr("astype")("bool");
    d["all_equivalent"] = V.np_bool(all);
    return d;
}

void build(nb::module_ m) {
    rt::def(m, "_circuit_to_matrix", rt::sig<ToMatrixArgs>({Arg("circuit").like(rt::circuit_protocol)}),
            circuit_to_matrix, "Dense unitary of a circuit (qubit 0 most significant), computed on the engine.");
    rt::def(m, "_single_qubit_gate_matrix",
            rt::sig<GateMatrixArgs>({Arg("gate"), Arg("target", Kind::Int), Arg("n_qubits", Kind::Int)}),
            single_qubit_gate_matrix, "A 2 x 2 gate on one qubit of n, identity elsewhere.");
    rt::def(m, "_cnot_matrix",
            rt::sig<CnotArgs>({Arg("n_qubits", Kind::Int), Arg("control", Kind::Int), Arg("target", Kind::Int)}),
            cnot_matrix, "Permutation matrix of a controlled NOT on n qubits.");
    rt::def(m, "check_unitary_equivalence",
            rt::sig<UnitaryPairArgs>({Arg("U1"), Arg("U2"), Arg("tolerance", Kind::Float).def(kDefaultTol)}),
            check_unitary_equivalence, "(equivalent, distance) of two matrices up to a global phase.");
    rt::def(m, "check_state_equivalence",
            rt::sig<StatePairArgs>({Arg("state1"), Arg("state2"), Arg("tolerance", Kind::Float).def(kDefaultTol)}),
            check_state_equivalence,
            "(equivalent, distance) of two state vectors up to normalisation and global phase.");
    // One signature for both functions, since they read their arguments through the same
    // CircuitPairArgs.
    const auto circuit_pair = rt::sig<CircuitPairArgs>({Arg("circuit1").like(rt::circuit_protocol),
                                                        Arg("circuit2").like(rt::circuit_protocol),
                                                        Arg("tolerance", Kind::Float).def(kDefaultTol)});
    rt::def(m, "check_circuit_equivalence", circuit_pair, check_circuit_equivalence,
            "(equivalent, details) of two circuits through their unitaries.");
    rt::def(m, "circuits_equal_up_to_phase", circuit_pair, circuits_equal_up_to_phase,
            "Whether two circuits have the same unitary up to a global phase.");
    rt::ClassBuilder cb(m, "EquivalenceChecker", {}, "Class for checking various types of equivalence.");
    cb.method("__init__", rt::sig<lv::ToleranceArgs>({Arg("tolerance", Kind::Float).def(kDefaultTol)}), checker_init,
              "Keep tolerance, the numerical tolerance every check of this object uses.")
        .method("check_unitary", rt::sig<CheckUnitaryArgs>({Arg("U1"), Arg("U2")}), checker_unitary,
                "Verdict, distance, global phase and Frobenius distance of two matrices.")
        .method("check_circuit",
                rt::sig<CheckCircuitArgs>(
                    {Arg("circuit1").like(rt::circuit_protocol), Arg("circuit2").like(rt::circuit_protocol)}),
                checker_circuit, "Circuit verdict with details and tests on the first basis states.")
        .method("compare_multiple_circuits", rt::sig<CompareArgs>({Arg("circuits", Kind::List)}), checker_multiple,
                "Pairwise equivalence matrix of a list of circuits.");
    cb.build();
}

} // namespace

LUMORA_MODULE(equivalence, m) {
    V.load(m);
    m.attr("__doc__") = "Circuit unitaries and equivalence checks up to a global phase.";
    build(m);
}
