// Properties of circuits through their unitaries: unitarity, reversibility,
// gate commutation, identity and decomposition checks.
#include <lumora/circuit/convert.hpp>
#include <lumora/circuit/adjoint.hpp>
#include <lumora/circuit/gates.hpp>
#include <lumora/engine/density.hpp>
#include <lumora/engine/stop.hpp>
#include <lumora/ml/pyhelpers.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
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
using cplx = std::complex<double>;

namespace {

constexpr double kDefaultTol = 1e-10;
constexpr double kCommuteBound = 1e-10;
const double kInf = std::numeric_limits<double>::infinity();

struct State {
    rt::Immortal to_matrix, circuit_cls, np_true, np_false;
    rt::Immortal a_n_qubits, a_gates, a_depth, a_tolerance, a_gate_type, a_targets, a_controls, a_parameters;
    rt::Immortal m_add_gate, m_unitarity, m_reversibility, m_commutativity, m_identity;
};
State St;

nb::object np_bool(bool b) { return nb::borrow(b ? St.np_true.get() : St.np_false.get()); }
nb::object attr(nb::handle o, const rt::Immortal &n) { return rt::getattr(o, n); }
using rt::call1;

nb::object dense_unitary(nb::handle circuit) { return call1(St.to_matrix.get(), circuit); }

nb::object gate_count(nb::handle circuit) { return nb::int_((long long) rt::length(attr(circuit, St.a_gates))); }

// (flag, deviation) with deviation = ||A^H A - I||_F; (False, inf) when not square.
std::pair<nb::object, double> unitarity(nb::handle matrix, double tol) {
    nb::handle np = rt::numpy();
    nb::object a = np.attr("asarray")(matrix);
    nb::tuple shape = nb::borrow<nb::tuple>(a.attr("shape"));
    if (shape.size() != 2) rt::raise_value_error("matrix must be a two-dimensional array");
    if (!rt::equal(shape[0], shape[1])) return {nb::bool_(false), kInf};
    nb::object adag = a.attr("conj")().attr("T");
    nb::object prod = rt::steal_or_throw(PyNumber_MatrixMultiply(adag.ptr(), a.ptr()));
    std::vector<cplx> p = rt::from_array<cplx>(prod, "complex128");
    const size_t d = nb::cast<size_t>(shape[0]);
    double s = 0.0;
    for (size_t i = 0; i < d; ++i)
        for (size_t j = 0; j < d; ++j) s += std::norm(p[i * d + j] - (i == j ? 1.0 : 0.0));
    const double dev = std::sqrt(s);
    return {np_bool(dev < tol), dev};
}

nb::object is_unitary(Args &a) {
    auto [flag, dev] = unitarity(a[0], a.to_double(1));
    return nb::make_tuple(flag, rt::py_float(dev));
}

nb::object reversible(nb::handle circuit) {
    try {
        nb::object u = dense_unitary(circuit);
        return unitarity(u, kDefaultTol).first;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::bool_(false);
    }
}

// ------------------------------------------------------------------ commutators on the joint support

std::vector<int> qubits_of(const std::vector<eng::Op> &ops) {
    std::vector<int> q;
    for (const eng::Op &op : ops) {
        q.insert(q.end(), op.targets.begin(), op.targets.end());
        q.insert(q.end(), op.controls.begin(), op.controls.end());
    }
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
    if (support.size() == qa.size() + qb.size()) return 0.0;
    const int k = (int) support.size();
    auto local = [&](const std::vector<eng::Op> &ops) {
        eng::Circuit c;
        c.n_qubits = k;
        for (eng::Op op : ops) {
            for (int &q : op.targets) q = (int) (std::lower_bound(support.begin(), support.end(), q) - support.begin());
            for (int &q : op.controls) q = (int) (std::lower_bound(support.begin(), support.end(), q) - support.begin());
            c.ops.push_back(std::move(op));
        }
        return eng::circuit_unitary(c);
    };
    const std::vector<cplx> ua = local(a), ub = local(b);
    const size_t d = (size_t) 1 << k;
    double s = 0.0;
    for (size_t i = 0; i < d; ++i) {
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
    return std::sqrt(s * std::ldexp(1.0, n - k));
}

nb::object check_commutativity(Args &a) {
    nb::object n = nb::int_(a.to_int(4));
    nb::object c1 = call1(St.circuit_cls.get(), n), c2 = call1(St.circuit_cls.get(), n);
    rt::call_method(c1, St.m_add_gate, {a[0].ptr(), a[2].ptr()});
    rt::call_method(c2, St.m_add_gate, {a[1].ptr(), a[3].ptr()});
    eng::Circuit e1 = lc::to_engine(c1), e2 = lc::to_engine(c2);
    const std::vector<int> q1 = qubits_of(e1.ops), q2 = qubits_of(e2.ops);
    double norm = lc::engine_call([&] { return commutator_norm(e1.ops, e2.ops, q1, q2, e1.n_qubits); });
    return nb::make_tuple(np_bool(norm < kCommuteBound), rt::py_float(norm));
}

// ------------------------------------------------------------------ decomposition

nb::object verify_splinter(Args &a) {
    nb::handle gate = a[0], circuit = a[1];
    nb::object tol = rt::py_float(a.to_double(2));
    nb::object d = dense_unitary(circuit);
    nb::object check = rt::import("lumora.verification.equivalence").attr("check_unitary_equivalence");
    nb::object res = rt::steal_or_throw(PyObject_CallFunctionObjArgs(check.ptr(), gate.ptr(), d.ptr(), tol.ptr(), nullptr));
    nb::object flag = nb::borrow(res[0]), distance = nb::borrow(res[1]);
    nb::dict details;
    details["distance"] = distance;
    details["n_gates"] = gate_count(circuit);
    details["depth"] = attr(circuit, St.a_depth);
    details["correct"] = flag;
    return nb::make_tuple(flag, details);
}

// ------------------------------------------------------------------ PropertyVerifier

double tolerance_of(nb::handle self) { return rt::to_double(attr(self, St.a_tolerance)); }

nb::object pv_init(Args &a) {
    rt::setattr(a.self(), St.a_tolerance, rt::py_float(a.to_double(1)));
    return nb::none();
}

nb::object pv_unitarity(Args &a) {
    nb::handle circuit = a[1];
    nb::object u = dense_unitary(circuit);
    auto [flag, dev] = unitarity(u, tolerance_of(a.self()));
    nb::dict d;
    d["is_unitary"] = flag;
    d["deviation"] = rt::py_float(dev);
    d["n_qubits"] = attr(circuit, St.a_n_qubits);
    d["n_gates"] = gate_count(circuit);
    d["depth"] = attr(circuit, St.a_depth);
    return d;
}

// The real inverse: the gates in reverse order, each replaced by its adjoint
// with its controls kept. False when any gate cannot be added back.
bool can_invert(nb::handle circuit) {
    try {
        nb::object inv = call1(St.circuit_cls.get(), attr(circuit, St.a_n_qubits));
        nb::object gates = rt::snapshot(attr(circuit, St.a_gates));
        for (Py_ssize_t i = PyList_GET_SIZE(gates.ptr()) - 1; i >= 0; --i) {
            nb::handle g = PyList_GET_ITEM(gates.ptr(), i);
            nb::object targets = attr(g, St.a_targets), controls = attr(g, St.a_controls);
            for (const lc::AdjointGate &adj : lc::adjoint_of(attr(g, St.a_gate_type), attr(g, St.a_parameters)))
                rt::call_method(inv, St.m_add_gate, {adj.type.ptr(), targets.ptr(), controls.ptr(), adj.params.ptr()});
        }
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

nb::object pv_reversibility(Args &a) {
    nb::handle circuit = a[1];
    nb::dict d;
    d["is_reversible"] = reversible(circuit);
    d["can_construct_inverse"] = nb::bool_(can_invert(circuit));
    d["n_qubits"] = attr(circuit, St.a_n_qubits);
    return d;
}

nb::object pv_commutativity(Args &a) {
    nb::handle circuit = a[1];
    eng::Circuit c = lc::to_engine(circuit);
    const size_t g = c.ops.size();
    if (g > (size_t) 1 << 15) rt::raise_value_error("too many gates for a pairwise commutation matrix");
    std::vector<std::vector<eng::Op>> ops(g);
    std::vector<std::vector<int>> qs(g);
    for (size_t i = 0; i < g; ++i) {
        ops[i] = {c.ops[i]};
        qs[i] = qubits_of(ops[i]);
    }
    std::vector<uint8_t> m(g * g, 0);
    long long true_entries = 0;
    lc::engine_call([&] {
        for (size_t i = 0; i < g; ++i) {
            eng::poll_stop();
            m[i * g + i] = 1;
            ++true_entries;
            for (size_t j = i + 1; j < g; ++j) {
                bool ok = commutator_norm(ops[i], ops[j], qs[i], qs[j], c.n_qubits) < kCommuteBound;
                m[i * g + j] = m[j * g + i] = ok ? 1 : 0;
                true_entries += ok ? 2 : 0;
            }
        }
        return 0;
    });
    const long long gg = (long long) g, commuting = (true_entries - gg) / 2, total = gg * (gg - 1) / 2;
    nb::dict d;
    d["n_gates"] = nb::int_(gg);
    d["commute_matrix"] = rt::to_numpy(std::move(m), {g, g}).attr("astype")("bool");
    d["n_commuting_pairs"] = nb::int_(commuting);
    d["total_pairs"] = nb::int_(total);
    d["commutativity_ratio"] = total > 0 ? rt::numpy().attr("float64")((double) commuting / (double) total)
                                         : rt::py_float(1.0);
    return d;
}

nb::object pv_identity(Args &a) {
    nb::handle circuit = a[1];
    nb::object u = dense_unitary(circuit);
    std::vector<cplx> v = rt::from_array<cplx>(u, "complex128");
    const size_t d = nb::cast<size_t>(nb::tuple(u.attr("shape"))[0]);
    double s = 0.0;
    for (size_t i = 0; i < d; ++i)
        for (size_t j = 0; j < d; ++j) s += std::norm(v[i * d + j] - (i == j ? 1.0 : 0.0));
    const double dist = std::sqrt(s);
    nb::dict r;
    r["is_identity"] = np_bool(dist < tolerance_of(a.self()));
    r["distance_from_identity"] = rt::py_float(dist);
    r["n_qubits"] = attr(circuit, St.a_n_qubits);
    r["n_gates"] = gate_count(circuit);
    return r;
}

nb::object pv_all(Args &a) {
    nb::handle self = a.self(), circuit = a[1];
    nb::object un = rt::call_method(self, St.m_unitarity, {circuit.ptr()});
    nb::object rev = rt::call_method(self, St.m_reversibility, {circuit.ptr()});
    nb::object com = rt::call_method(self, St.m_commutativity, {circuit.ptr()});
    nb::object idn = rt::call_method(self, St.m_identity, {circuit.ptr()});
    auto item = [](nb::handle d, const char *k) { return rt::steal_or_throw(PyObject_GetItem(d.ptr(), nb::str(k).ptr())); };
    nb::dict d;
    d["unitarity"] = un;
    d["reversibility"] = rev;
    d["commutativity"] = com;
    d["identity"] = idn;
    nb::dict s;
    s["is_unitary"] = item(un, "is_unitary");
    s["is_reversible"] = item(rev, "is_reversible");
    s["is_identity"] = item(idn, "is_identity");
    s["n_qubits"] = attr(circuit, St.a_n_qubits);
    s["n_gates"] = gate_count(circuit);
    s["depth"] = attr(circuit, St.a_depth);
    d["summary"] = s;
    return d;
}

void build(nb::module_ m) {
    rt::def(m, "is_unitary", {Arg("matrix"), Arg("tolerance", Kind::Float).def(kDefaultTol)}, is_unitary,
            "(is unitary, ||A^H A - I||_F) of a square matrix.");
    rt::def(m, "is_reversible", {Arg("circuit")},
            [](Args &a) -> nb::object { return reversible(a[0]); },
            "Whether the circuit's unitary is unitary; False when it cannot be built.");
    rt::def(m, "check_commutativity",
            {Arg("gate1"), Arg("gate2"), Arg("targets1", Kind::List), Arg("targets2", Kind::List),
             Arg("n_qubits", Kind::Int)},
            check_commutativity, "(commute, commutator norm) of two bare gates on n qubits.");
    rt::def(m, "verify_splinter",
            {Arg("original_gate"), Arg("decomposed_circuit"), Arg("tolerance", Kind::Float).def(kDefaultTol)},
            verify_splinter, "Whether a circuit implements a gate matrix up to a global phase.");
    rt::ClassBuilder cb(m, "PropertyVerifier", {}, "Checks properties of a circuit through its unitary.");
    cb.method("__init__", {Arg("tolerance", Kind::Float).def(kDefaultTol)}, pv_init)
        .method("verify_unitarity", {Arg("circuit")}, pv_unitarity, "Unitarity report.")
        .method("verify_reversibility", {Arg("circuit")}, pv_reversibility, "Reversibility report.")
        .method("analyze_commutativity", {Arg("circuit")}, pv_commutativity,
                "Pairwise commutation of the circuit's gates, with their parameters and controls.")
        .method("verify_identity", {Arg("circuit")}, pv_identity, "Whether the unitary is exactly the identity.")
        .method("check_all_properties", {Arg("circuit")}, pv_all, "All four reports and a summary.");
    cb.build();
}

} // namespace

LUMORA_MODULE(properties, m) {
    auto I = [](rt::Immortal &slot, const char *s) { rt::intern(slot, s); };
    I(St.a_n_qubits, "n_qubits");
    I(St.a_gates, "gates");
    I(St.a_depth, "depth");
    I(St.a_tolerance, "tolerance");
    I(St.a_gate_type, "gate_type");
    I(St.a_targets, "targets");
    I(St.a_controls, "controls");
    I(St.a_parameters, "parameters");
    I(St.m_add_gate, "add_gate");
    I(St.m_unitarity, "verify_unitarity");
    I(St.m_reversibility, "verify_reversibility");
    I(St.m_commutativity, "analyze_commutativity");
    I(St.m_identity, "verify_identity");
    nb::handle np = rt::numpy();
    m.attr("np") = np;
    St.np_true.set(np.attr("True_"));
    St.np_false.set(np.attr("False_"));
    nb::object typing = rt::import("typing");
    for (const char *n : {"Dict", "List", "Tuple", "Optional", "Any"}) m.attr(n) = typing.attr(n);
    nb::object core = rt::import("lumora.core");
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    m.attr("GateType") = core.attr("GateType");
    St.circuit_cls.set(core.attr("UnifiedCircuit"));
    nb::object to_matrix = rt::import("lumora.verification.equivalence").attr("_circuit_to_matrix");
    m.attr("_circuit_to_matrix") = to_matrix;
    St.to_matrix.set(to_matrix);
    m.attr("__doc__") = "Unitarity, reversibility, commutation and identity checks of circuits.";
    build(m);
}
