// Properties of circuits through their unitaries: unitarity, reversibility,
// gate commutation, identity and decomposition checks.
#include <lumora/circuit/convert.hpp>
#include <lumora/circuit/adjoint.hpp>
#include <lumora/circuit/gates.hpp>
#include <lumora/engine/density.hpp>
#include <lumora/engine/stop.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/verification/common.hpp>

#include <algorithm>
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

using lv::kDefaultTol;
// Absolute limit on the norm over all n qubits, so idle qubits count: a local norm of 5e-11 passes
// with none, but four of them scale it by 4 to 2e-10, which fails.
constexpr double kCommuteBound = 1e-10;
// Deviation reported for a matrix that is not square, which lies above any finite tolerance.
const double kInf = std::numeric_limits<double>::infinity();

LUMORA_NAMES(gate_type, targets, controls, parameters, add_gate, verify_unitarity, verify_reversibility,
             analyze_commutativity, verify_identity);
lv::Common V;

// (flag, deviation) with deviation = ||A^H A - I||_F; (False, inf) when not square.
std::pair<nb::object, double> unitarity(nb::handle matrix, double tol) {
    nb::handle np = rt::numpy();
    nb::object a = np.attr("asarray")(matrix);
    nb::tuple shape = nb::borrow<nb::tuple>(a.attr("shape"));
    if (shape.size() != 2) rt::raise_value_error("matrix must be a two-dimensional array");
    // A wrong number of dimensions raises, but a non-square matrix is a valid question with the
    // answer no. Returning here also keeps the later distance to square products.
    if (!rt::equal(shape[0], shape[1])) return {nb::bool_(false), kInf};
    // A caller's object array is multiplied as complex numbers.
    a = rt::numeric_operand(a, false);
    nb::object adag = a.attr("conj")().attr("T");
    // For a unitary A this product is the identity. For A = 2I of size 2 it is 4I, so the
    // deviation is the norm of 3I, 3 * sqrt(2) or about 4.24.
    nb::object prod = rt::matmul(adag, a, false);
    std::vector<cplx> p = rt::from_array<cplx>(prod, "complex128");
    const double dev = lv::identity_distance(p, nb::cast<size_t>(shape[0]));
    // The comparison is strict, so a deviation equal to the tolerance fails, and a tolerance of 0
    // rejects even an exact unitary. A NaN deviation gives false as well.
    return {V.np_bool(dev < tol), dev};
}

LUMORA_ARGS(IsUnitaryArgs, matrix, tolerance);
nb::object is_unitary(Args &a) {
    auto [flag, dev] = unitarity(a[IsUnitaryArgs::matrix], a.to_double(IsUnitaryArgs::tolerance));
    return nb::make_tuple(flag, rt::py_float(dev));
}

nb::object reversible(nb::handle circuit) {
    // Unlike the unitarity report, this turns a failure to build the unitary into False. Only
    // Exception and its subclasses are absorbed; a KeyboardInterrupt still reaches the caller.
    try {
        nb::object u = V.unitary(circuit);
        return unitarity(u, kDefaultTol).first;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::bool_(false);
    }
}

// ------------------------------------------------------------------ commutators on the joint support

std::vector<int> qubits_of(const std::vector<eng::Op> &ops) {
    // Targets and controls count alike, as an op acts on both. An op with target 3 and control 1
    // followed by one with target 1 gives {1, 3}.
    std::vector<int> q;
    for (const eng::Op &op : ops) {
        q.insert(q.end(), op.targets.begin(), op.targets.end());
        q.insert(q.end(), op.controls.begin(), op.controls.end());
    }
    // commutator_norm depends on this order and on the absence of duplicates: set_union needs
    // sorted input, and its test for disjoint supports compares sizes.
    std::sort(q.begin(), q.end());
    q.erase(std::unique(q.begin(), q.end()), q.end());
    return q;
}

// ||AB - BA||_F of the two op sequences as n-qubit operators, computed on the
// k qubits they touch: the full commutator is C (x) I_{n-k}, so its norm is
// ||C||_F * sqrt(2^(n-k)). Exactly 0 for disjoint supports.
double commutator_norm(const std::vector<eng::Op> &a, const std::vector<eng::Op> &b, const std::vector<int> &qa,
                       const std::vector<int> &qb, int n) {
    std::vector<int> support;
    std::set_union(qa.begin(), qa.end(), qb.begin(), qb.end(), std::back_inserter(support));
    // The union is as large as both sets together only when they share no qubit, and operators on
    // separate qubits commute. Most of the cost is saved here, since no matrix is built.
    if (support.size() == qa.size() + qb.size()) return 0.0;
    const int k = (int) support.size();
    // Builds the unitary of a sequence on the shared support alone, with 2^k rows instead of 2^n.
    auto local = [&](const std::vector<eng::Op> &ops) {
        eng::Circuit c;
        c.n_qubits = k;
        // Taken by value because the qubit numbers are rewritten below; the caller's ops are used
        // again for other pairs.
        for (eng::Op op : ops) {
            // Replaces a qubit by its position in the sorted support: with support {2, 5}, qubit 5
            // becomes 1. Both sequences use the same support, so their matrices share one basis.
            for (int &q : op.targets) q = (int) (std::lower_bound(support.begin(), support.end(), q) - support.begin());
            for (int &q : op.controls)
                q = (int) (std::lower_bound(support.begin(), support.end(), q) - support.begin());
            c.ops.push_back(std::move(op));
        }
        return eng::circuit_unitary(c);
    };
    const std::vector<cplx> ua = local(a), ub = local(b);
    const size_t d = (size_t) 1 << k;
    double s = 0.0;
    for (size_t i = 0; i < d; ++i) {
        // The triple loop costs d^3 steps, so from 7 qubits on each row gives a stop request a
        // chance. Smaller products are short enough to go without.
        if (d > 64) eng::poll_stop();
        for (size_t j = 0; j < d; ++j) {
            cplx ab = 0.0, ba = 0.0;
            for (size_t m = 0; m < d; ++m) {
                ab += ua[i * d + m] * ub[m * d + j];
                ba += ub[i * d + m] * ua[m * d + j];
            }
            s += std::norm(ab - ba);
        }
    }
    // The factor stands for the n - k untouched qubits. The Pauli matrices X and Z on the same
    // qubit of three give s = 8 and k = 1, so the result is sqrt(8 * 4), about 5.66.
    return std::sqrt(s * std::ldexp(1.0, n - k));
}

LUMORA_ARGS(CommutativityArgs, gate1, gate2, targets1, targets2, n_qubits);
nb::object check_commutativity(Args &a) {
    using P = CommutativityArgs;
    nb::object n = rt::py_int(a.to_int(P::n_qubits));
    // Each gate gets its own circuit of the same width, so the two can be multiplied in either
    // order.
    nb::object c1 = rt::call1(V.circuit_cls.get(), n), c2 = rt::call1(V.circuit_cls.get(), n);
    rt::call_method(c1, N.add_gate, {a[P::gate1].ptr(), a[P::targets1].ptr()});
    rt::call_method(c2, N.add_gate, {a[P::gate2].ptr(), a[P::targets2].ptr()});
    eng::Circuit e1 = lc::to_engine(c1), e2 = lc::to_engine(c2);
    const std::vector<int> q1 = qubits_of(e1.ops), q2 = qubits_of(e2.ops);
    // The numeric part works on engine data alone; Python objects are converted before it and
    // created after it.
    double norm = lc::engine_call([&] { return commutator_norm(e1.ops, e2.ops, q1, q2, e1.n_qubits); });
    return nb::make_tuple(V.np_bool(norm < kCommuteBound), rt::py_float(norm));
}

// ------------------------------------------------------------------ decomposition

LUMORA_ARGS(SplinterArgs, original_gate, decomposed_circuit, tolerance);
nb::object verify_splinter(Args &a) {
    nb::handle gate = a[SplinterArgs::original_gate], circuit = a[SplinterArgs::decomposed_circuit];
    nb::object tol = rt::py_float(a.to_double(SplinterArgs::tolerance));
    nb::object d = V.unitary(circuit);
    nb::object check = rt::import("lumora.verification.equivalence").attr("check_unitary_equivalence");
    // The gate matrix and the circuit's unitary go to the shared equivalence check, together with
    // the caller's tolerance.
    nb::object res = rt::vcall(check, {gate.ptr(), d.ptr(), tol.ptr()});
    nb::object flag = nb::borrow(res[0]), distance = nb::borrow(res[1]);
    nb::dict details;
    details["distance"] = distance;
    details["n_gates"] = V.gate_count(circuit);
    details["depth"] = rt::getattr(circuit, V.depth);
    // The same flag object is also the first element of the returned tuple, so the two cannot
    // disagree.
    details["correct"] = flag;
    return nb::make_tuple(flag, details);
}

// ------------------------------------------------------------------ PropertyVerifier

nb::object pv_init(Args &a) { return V.init(a); }

// The reports each take one circuit.
LUMORA_ARGS(CircuitArgs, self, circuit);

nb::object pv_unitarity(Args &a) {
    nb::handle circuit = a[CircuitArgs::circuit];
    nb::object u = V.unitary(circuit);
    auto [flag, dev] = unitarity(u, V.tolerance_of(a.self()));
    nb::dict d;
    d["is_unitary"] = flag;
    d["deviation"] = rt::py_float(dev);
    d["n_qubits"] = rt::getattr(circuit, V.n_qubits);
    d["n_gates"] = V.gate_count(circuit);
    d["depth"] = rt::getattr(circuit, V.depth);
    return d;
}

// The real inverse: the gates in reverse order, each replaced by its adjoint
// with its controls kept. False when any gate cannot be added back.
bool can_invert(nb::handle circuit) {
    try {
        // The inverse is built only to see whether it can be; the circuit itself is dropped and
        // just the outcome is returned.
        nb::object inv = rt::call1(V.circuit_cls.get(), rt::getattr(circuit, V.n_qubits));
        nb::object gates = rt::snapshot(rt::getattr(circuit, V.gates));
        // Runs backwards because the inverse of a product reverses its factors: gates A, B, C are
        // undone by the adjoints of C, B, A. An empty circuit skips the loop and counts as
        // invertible.
        for (Py_ssize_t i = PyList_GET_SIZE(gates.ptr()) - 1; i >= 0; --i) {
            nb::handle g = PyList_GET_ITEM(gates.ptr(), i);
            nb::object targets = rt::getattr(g, N.targets), controls = rt::getattr(g, N.controls);
            // One gate may need several gates for its adjoint. They are added in the order given,
            // each on the original targets and controls.
            for (const lc::AdjointGate &adj : lc::adjoint_of(rt::getattr(g, N.gate_type), rt::getattr(g, N.parameters)))
                rt::call_method(inv, N.add_gate, {adj.type.ptr(), targets.ptr(), controls.ptr(), adj.params.ptr()});
        }
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

nb::object pv_reversibility(Args &a) {
    nb::handle circuit = a[CircuitArgs::circuit];
    nb::dict d;
    d["is_reversible"] = reversible(circuit);
    // Independent of is_reversible: that entry tests the matrix, this one whether the gates can be
    // inverted and added one by one.
    d["can_construct_inverse"] = rt::py_bool(can_invert(circuit));
    d["n_qubits"] = rt::getattr(circuit, V.n_qubits);
    return d;
}

nb::object pv_commutativity(Args &a) {
    nb::handle circuit = a[CircuitArgs::circuit];
    eng::Circuit c = lc::to_engine(circuit);
    const size_t g = c.ops.size();
    // The matrix takes g * g bytes, so the limit of 32768 gates caps it at 1 GiB. The pairs also
    // grow with the square of g.
    if (g > (size_t) 1 << 15) rt::raise_value_error("too many gates for a pairwise commutation matrix");
    std::vector<std::vector<eng::Op>> ops(g);
    std::vector<std::vector<int>> qs(g);
    for (size_t i = 0; i < g; ++i) {
        // Wraps each op as a sequence of one, the form commutator_norm takes. The qubit sets are
        // computed here once, not again for each pair.
        ops[i] = {c.ops[i]};
        qs[i] = qubits_of(ops[i]);
    }
    // Bytes instead of vector<bool>, whose packed bits cannot serve as an array buffer; the
    // conversion to bool comes at the end.
    std::vector<uint8_t> m(g * g, 0);
    long long true_entries = 0;
    lc::engine_call([&] {
        for (size_t i = 0; i < g; ++i) {
            eng::poll_stop();
            // A gate commutes with itself, so the diagonal is set without computing a norm.
            m[i * g + i] = 1;
            ++true_entries;
            for (size_t j = i + 1; j < g; ++j) {
                bool ok = commutator_norm(ops[i], ops[j], qs[i], qs[j], c.n_qubits) < kCommuteBound;
                // Commuting is symmetric, so only pairs with j > i are computed and each result is
                // stored twice, which is why the count rises by 2.
                m[i * g + j] = m[j * g + i] = ok ? 1 : 0;
                true_entries += ok ? 2 : 0;
            }
        }
        return 0;
    });
    // Takes the diagonal out and halves the rest. With three gates and one commuting pair,
    // true_entries is 5, so commuting is (5 - 3) / 2 = 1 out of total = 3.
    const long long gg = (long long) g, commuting = (true_entries - gg) / 2, total = gg * (gg - 1) / 2;
    nb::dict d;
    d["n_gates"] = nb::int_(gg);
    d["commute_matrix"] = rt::to_numpy(std::move(m), {g, g}).attr("astype")("bool");
    d["n_commuting_pairs"] = nb::int_(commuting);
    d["total_pairs"] = nb::int_(total);
    // With fewer than two gates there are no pairs; the ratio is then 1.0 and the division by zero
    // is avoided.
    d["commutativity_ratio"] =
        total > 0 ? rt::numpy().attr("float64")((double) commuting / (double) total) : rt::py_float(1.0);
    return d;
}

nb::object pv_identity(Args &a) {
    nb::handle circuit = a[CircuitArgs::circuit];
    nb::object u = V.unitary(circuit);
    std::vector<cplx> v = rt::from_array<cplx>(u, "complex128");
    // Measured from the identity itself, with no allowance for a global phase: a one-qubit circuit
    // equal to -I is at about 2.83 and is not the identity here.
    const double dist = lv::identity_distance(v, nb::cast<size_t>(nb::tuple(u.attr("shape"))[0]));
    nb::dict r;
    r["is_identity"] = V.np_bool(dist < V.tolerance_of(a.self()));
    r["distance_from_identity"] = rt::py_float(dist);
    r["n_qubits"] = rt::getattr(circuit, V.n_qubits);
    r["n_gates"] = V.gate_count(circuit);
    return r;
}

nb::object pv_all(Args &a) {
    nb::handle self = a.self(), circuit = a[CircuitArgs::circuit];
    // The four reports are called by name on the object, so overrides in a subclass take effect.
    // An override must keep the keys that the summary reads below.
    nb::object un = rt::call_method(self, N.verify_unitarity, {circuit.ptr()});
    nb::object rev = rt::call_method(self, N.verify_reversibility, {circuit.ptr()});
    nb::object com = rt::call_method(self, N.analyze_commutativity, {circuit.ptr()});
    nb::object idn = rt::call_method(self, N.verify_identity, {circuit.ptr()});
    using rt::item;
    nb::dict d;
    d["unitarity"] = un;
    d["reversibility"] = rev;
    d["commutativity"] = com;
    d["identity"] = idn;
    nb::dict s;
    // The summary copies the flags from the reports instead of testing again, so both agree.
    s["is_unitary"] = item(un, "is_unitary");
    s["is_reversible"] = item(rev, "is_reversible");
    s["is_identity"] = item(idn, "is_identity");
    s["n_qubits"] = rt::getattr(circuit, V.n_qubits);
    s["n_gates"] = V.gate_count(circuit);
    s["depth"] = rt::getattr(circuit, V.depth);
    d["summary"] = s;
    return d;
}

LUMORA_ARGS(ReversibleArgs, circuit);

void build(nb::module_ m) {
    rt::def(m, "is_unitary", rt::sig<IsUnitaryArgs>({Arg("matrix"), Arg("tolerance", Kind::Float).def(kDefaultTol)}),
            is_unitary, "(is unitary, ||A^H A - I||_F) of a square matrix.");
    rt::def(
        m, "is_reversible", rt::sig<ReversibleArgs>({Arg("circuit")}),
        [](Args &a) -> nb::object { return reversible(a[ReversibleArgs::circuit]); },
        "Whether the circuit's unitary is unitary; False when it cannot be built.");
    rt::def(m, "check_commutativity",
            rt::sig<CommutativityArgs>({Arg("gate1"), Arg("gate2"), Arg("targets1", Kind::List),
                                        Arg("targets2", Kind::List), Arg("n_qubits", Kind::Int)}),
            check_commutativity, "(commute, commutator norm) of two bare gates on n qubits.");
    rt::def(m, "verify_splinter",
            rt::sig<SplinterArgs>(
                {Arg("original_gate"), Arg("decomposed_circuit"), Arg("tolerance", Kind::Float).def(kDefaultTol)}),
            verify_splinter, "Whether a circuit implements a gate matrix up to a global phase.");
    // One signature serves the five methods that take just a circuit; their handlers all read it
    // through CircuitArgs.
    const auto circuit_only = rt::sig<CircuitArgs>({Arg("circuit")});
    rt::ClassBuilder cb(m, "PropertyVerifier", {}, "Checks properties of a circuit through its unitary.");
    cb.method("__init__", rt::sig<lv::ToleranceArgs>({Arg("tolerance", Kind::Float).def(kDefaultTol)}), pv_init,
              "Keep tolerance, the numerical tolerance every check of this object uses.")
        .method("verify_unitarity", circuit_only, pv_unitarity, "Unitarity report.")
        .method("verify_reversibility", circuit_only, pv_reversibility, "Reversibility report.")
        .method("analyze_commutativity", circuit_only, pv_commutativity,
                "Pairwise commutation of the circuit's gates, with their parameters and controls.")
        .method("verify_identity", circuit_only, pv_identity, "Whether the unitary is exactly the identity.")
        .method("check_all_properties", circuit_only, pv_all, "All four reports and a summary.");
    cb.build();
}

} // namespace

// The order matters: build comes last, after the names and helpers its functions use have been
// loaded.
LUMORA_MODULE(properties, m) {
    N.intern_all();
    V.load(m, {"Dict", "List", "Tuple", "Optional", "Any"});
    V.load_matrix(m);
    m.attr("__doc__") = "Unitarity, reversibility, commutation and identity checks of circuits.";
    build(m);
}
