// Formal checks between circuits (inverse, equivalent, commute), caller
// predicates on a circuit's unitary, a symbolic analysis, and a verifier of
// transformations, optimisations and decompositions.
#include <lumora/circuit/gates.hpp>
#include <lumora/ml/pyhelpers.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace ml = lumora::ml;
namespace lc = lumora::circuit;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using cplx = std::complex<double>;

namespace {

constexpr double kDefaultTol = 1e-10;
constexpr double kBound = 1e-10;

struct State {
    rt::Immortal to_matrix, circuit_cls, np_true, np_false;
    rt::Immortal a_n_qubits, a_gates, a_depth, a_tolerance, a_gate_type, a_targets;
    rt::Immortal m_relationship, m_transformation;
};
State St;

nb::object np_bool(bool b) { return nb::borrow(b ? St.np_true.get() : St.np_false.get()); }
nb::object attr(nb::handle o, const rt::Immortal &n) { return rt::getattr(o, n); }
using rt::call1;
nb::object gate_count(nb::handle circuit) { return nb::int_((long long) rt::length(attr(circuit, St.a_gates))); }
nb::object sibling(const char *module, const char *name) { return rt::import(module).attr(name); }

struct Dense {
    std::vector<cplx> v;
    size_t d = 0;
};
Dense dense(nb::handle circuit) {
    nb::object u = call1(St.to_matrix.get(), circuit);
    Dense out;
    out.d = nb::cast<size_t>(nb::tuple(u.attr("shape"))[0]);
    out.v = rt::from_array<cplx>(u, "complex128");
    return out;
}

// Row-major product through NumPy's matmul (BLAS).
std::vector<cplx> matmul(const Dense &a, const Dense &b) {
    std::vector<cplx> ca(a.v), cb(b.v);
    nb::object x = rt::to_numpy(std::move(ca), {a.d, a.d}), y = rt::to_numpy(std::move(cb), {b.d, b.d});
    nb::object p = rt::steal_or_throw(PyNumber_MatrixMultiply(x.ptr(), y.ptr()));
    return rt::from_array<cplx>(p, "complex128");
}

nb::object relation(nb::handle c1, nb::handle c2, const std::string &name) {
    if (!rt::equal(attr(c1, St.a_n_qubits), attr(c2, St.a_n_qubits))) {
        nb::dict d;
        d["verified"] = false;
        d["reason"] = "Different number of qubits";
        return d;
    }
    Dense u1 = dense(c1), u2 = dense(c2);
    nb::dict d;
    if (name == "inverse") {
        std::vector<cplx> p = matmul(u1, u2);
        double s = 0.0;
        for (size_t i = 0; i < u1.d; ++i)
            for (size_t j = 0; j < u1.d; ++j) s += std::norm(p[i * u1.d + j] - (i == j ? 1.0 : 0.0));
        const double dist = std::sqrt(s);
        d["verified"] = np_bool(dist < kBound);
        d["property"] = "inverse";
        d["distance_from_identity"] = rt::py_float(dist);
    } else if (name == "equivalent") {
        std::vector<cplx> a1(u1.v), a2(u2.v);
        nb::object x = rt::to_numpy(std::move(a1), {u1.d, u1.d}), y = rt::to_numpy(std::move(a2), {u2.d, u2.d});
        nb::object check = sibling("lumora.verification.equivalence", "check_unitary_equivalence");
        nb::object r = rt::steal_or_throw(PyObject_CallFunctionObjArgs(check.ptr(), x.ptr(), y.ptr(), nullptr));
        d["verified"] = nb::borrow(r[0]);
        d["property"] = "equivalent";
        d["distance"] = nb::borrow(r[1]);
    } else if (name == "commute") {
        std::vector<cplx> ab = matmul(u1, u2), ba = matmul(u2, u1);
        double s = 0.0;
        for (size_t i = 0; i < ab.size(); ++i) s += std::norm(ab[i] - ba[i]);
        const double norm = std::sqrt(s);
        d["verified"] = np_bool(norm < kBound);
        d["property"] = "commute";
        d["commutator_norm"] = rt::py_float(norm);
    } else {
        d["verified"] = false;
        d["reason"] = "Unknown property: " + name;
    }
    return d;
}

nb::object algebraic(Args &a) {
    nb::handle circuit = a[0], check = a[1], name = a[2];
    nb::object u = call1(St.to_matrix.get(), circuit);
    nb::dict d;
    try {
        nb::object r = call1(check, u);
        bool ok = rt::truthy(r);
        nb::object n = attr(circuit, St.a_n_qubits), g = gate_count(circuit);
        d["verified"] = ok;
        d["property"] = name;
        d["n_qubits"] = n;
        d["n_gates"] = g;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::dict err;
        err["verified"] = false;
        err["property"] = name;
        err["error"] = rt::steal_or_throw(PyObject_Str(e.value().ptr()));
        return err;
    }
    return d;
}

bool self_inverse(nb::handle a, nb::handle b) {
    const int ka = lc::kind_index(a);
    const bool table = ka == (int) lc::GateKind::X || ka == (int) lc::GateKind::Y || ka == (int) lc::GateKind::Z ||
                       ka == (int) lc::GateKind::H;
    return table && rt::equal(a, b);
}

nb::object symbolic(Args &a) {
    nb::handle circuit = a[0];
    nb::dict d;
    d["n_qubits"] = attr(circuit, St.a_n_qubits);
    nb::object gates = rt::snapshot(attr(circuit, St.a_gates));
    const Py_ssize_t g = PyList_GET_SIZE(gates.ptr());
    d["n_gates"] = nb::int_((long long) g);
    d["depth"] = attr(circuit, St.a_depth);
    std::vector<nb::object> types, targets;
    for (Py_ssize_t i = 0; i < g; ++i) {
        nb::handle gate = PyList_GET_ITEM(gates.ptr(), i);
        types.push_back(attr(gate, St.a_gate_type));
        targets.push_back(attr(gate, St.a_targets));
    }
    nb::dict counts;
    for (const nb::object &t : types) {
        nb::object key = rt::steal_or_throw(PyObject_Str(t.ptr()));
        PyObject *cur = PyDict_GetItemWithError(counts.ptr(), key.ptr());
        if (!cur && PyErr_Occurred()) throw nb::python_error();
        counts[key] = nb::int_(cur ? PyLong_AsLongLong(cur) + 1 : 1);
    }
    d["gate_counts"] = counts;
    nb::list patterns;
    for (Py_ssize_t i = 0; i + 1 < g; ++i)
        if (rt::equal(types[i], types[i + 1]) && rt::equal(targets[i], targets[i + 1]))
            patterns.append(nb::str(("Repeated " + rt::str(types[i]) + " at position " + std::to_string(i)).c_str()));
    for (Py_ssize_t i = 0; i + 1 < g; ++i)
        if (rt::equal(targets[i], targets[i + 1]) && self_inverse(types[i], types[i + 1]))
            patterns.append(nb::str(("Inverse pair at position " + std::to_string(i) + ": " + rt::str(types[i]) + "-" +
                                     rt::str(types[i + 1])).c_str()));
    d["patterns"] = patterns;
    nb::object u = call1(St.to_matrix.get(), circuit);
    nb::handle np = rt::numpy();
    nb::object udag = u.attr("conj")().attr("T");
    d["is_hermitian"] = np.attr("allclose")(u, udag);
    d["is_real"] = np.attr("allclose")(np.attr("imag")(u), 0);
    nb::object det = np.attr("linalg").attr("det")(u);
    Py_complex c = PyComplex_AsCComplex(det.ptr());
    if (c.real == -1.0 && PyErr_Occurred()) throw nb::python_error();
    d["determinant"] = rt::steal_or_throw(PyComplex_FromDoubles(c.real, c.imag));
    d["determinant_magnitude"] = rt::py_float(std::hypot(c.real, c.imag));
    return d;
}

// ------------------------------------------------------------------ FormalVerifier

nb::object checked_dict(nb::object r) {
    if (!r.is_none() && !PyDict_CheckExact(r.ptr()))
        rt::raise_type_error(std::string("Expected dict, got ") + Py_TYPE(r.ptr())->tp_name);
    return r;
}

nb::object fv_init(Args &a) {
    rt::setattr(a.self(), St.a_tolerance, rt::py_float(a.to_double(1)));
    return nb::none();
}

nb::object fv_relationship(Args &a) {
    nb::object f = sibling("lumora.verification.formal", "verify_circuit_identity");
    return checked_dict(rt::steal_or_throw(PyObject_CallFunctionObjArgs(f.ptr(), a[1].ptr(), a[2].ptr(), a[3].ptr(), nullptr)));
}

nb::object fv_transformation(Args &a) {
    nb::handle in = a[1], out = a[2];
    nb::object tol = attr(a.self(), St.a_tolerance);
    nb::object check = sibling("lumora.verification.equivalence", "check_circuit_equivalence");
    nb::object r = rt::steal_or_throw(PyObject_CallFunctionObjArgs(check.ptr(), in.ptr(), out.ptr(), tol.ptr(), nullptr));
    nb::object gi = gate_count(in), go = gate_count(out);
    nb::dict d;
    d["transformation"] = a[3];
    d["preserves_functionality"] = nb::borrow(r[0]);
    d["input_gates"] = gi;
    d["output_gates"] = go;
    d["gate_reduction"] = rt::steal_or_throw(PyNumber_Subtract(gi.ptr(), go.ptr()));
    d["details"] = nb::borrow(r[1]);
    return d;
}

nb::object fv_optimization(Args &a) {
    nb::handle orig = a[1], opt = a[2];
    nb::object name = nb::str("optimization");
    nb::object r = checked_dict(rt::call_method(a.self(), St.m_transformation, {orig.ptr(), opt.ptr(), name.ptr()}));
    nb::object d1 = attr(orig, St.a_depth), d2 = attr(opt, St.a_depth);
    nb::object g1 = gate_count(orig), g2 = gate_count(opt);
    nb::dict imp;
    imp["gate_count_reduction"] = rt::steal_or_throw(PyNumber_Subtract(g1.ptr(), g2.ptr()));
    imp["depth_reduction"] = rt::steal_or_throw(PyNumber_Subtract(d1.ptr(), d2.ptr()));
    imp["original_depth"] = d1;
    imp["optimized_depth"] = d2;
    nb::object key = nb::str("improvements");
    rt::check(PyObject_SetItem(r.ptr(), key.ptr(), imp.ptr()) == 0);
    return r;
}

nb::object fv_decomposition(Args &a) {
    nb::object f = sibling("lumora.verification.properties", "verify_splinter");
    nb::object tol = attr(a.self(), St.a_tolerance);
    nb::object r = rt::steal_or_throw(PyObject_CallFunctionObjArgs(f.ptr(), a[1].ptr(), a[2].ptr(), tol.ptr(), nullptr));
    nb::dict d;
    d["decomposition_correct"] = nb::borrow(r[0]);
    d["details"] = nb::borrow(r[1]);
    return d;
}

nb::object fv_comprehensive(Args &a) {
    nb::handle self = a.self(), circuit = a[1];
    sibling("lumora.verification.equivalence", "EquivalenceChecker");
    nb::object pv_cls = sibling("lumora.verification.properties", "PropertyVerifier");
    nb::object pv = call1(pv_cls, attr(self, St.a_tolerance));
    nb::object props = pv.attr("check_all_properties")(circuit);
    nb::object sym = sibling("lumora.verification.formal", "symbolic_circuit_analysis")(circuit);
    nb::object empty = call1(St.circuit_cls.get(), attr(circuit, St.a_n_qubits));
    nb::object rel = nb::str("equivalent");
    nb::object ident = rt::call_method(self, St.m_relationship, {circuit.ptr(), empty.ptr(), rel.ptr()});
    nb::dict d;
    d["properties"] = props;
    d["symbolic_analysis"] = sym;
    d["is_identity"] = ident;
    return d;
}

void build(nb::module_ m) {
    rt::def(m, "verify_circuit_identity",
            {Arg("circuit1"), Arg("circuit2"), Arg("property_name", Kind::Str).def("inverse")},
            [](Args &a) -> nb::object { return relation(a[0], a[1], a.to_string(2)); },
            "Checks the relation \"inverse\", \"equivalent\" or \"commute\" between two circuits.");
    rt::def(m, "check_algebraic_property",
            {Arg("circuit"), Arg("property_check"), Arg("property_name", Kind::Str).def("")}, algebraic,
            "Applies a caller's predicate to the circuit's unitary.");
    rt::def(m, "symbolic_circuit_analysis", {Arg("circuit")}, symbolic,
            "Gate counts, simple gate patterns and properties of the unitary.");
    rt::ClassBuilder cb(m, "FormalVerifier", {}, "Verifies transformations, optimisations and decompositions.");
    cb.method("__init__", {Arg("tolerance", Kind::Float).def(kDefaultTol)}, fv_init)
        .method("verify_relationship", {Arg("circuit1"), Arg("circuit2"), Arg("relationship", Kind::Str)},
                fv_relationship, "The relation dictionary of verify_circuit_identity.")
        .method("verify_transformation",
                {Arg("input_circuit"), Arg("output_circuit"), Arg("transformation_name", Kind::Str)},
                fv_transformation, "Whether a transformation kept the circuit's function.")
        .method("verify_optimization", {Arg("original"), Arg("optimized")}, fv_optimization,
                "Transformation check with gate-count and depth improvements.")
        .method("verify_decomposition", {Arg("target_gate"), Arg("decomposition")}, fv_decomposition,
                "Whether a circuit implements a gate matrix.")
        .method("comprehensive_verification", {Arg("circuit")}, fv_comprehensive,
                "Properties, symbolic analysis and identity relation of one circuit.");
    cb.build();
}

} // namespace

LUMORA_MODULE(formal, m) {
    auto I = [](rt::Immortal &slot, const char *s) { rt::intern(slot, s); };
    I(St.a_n_qubits, "n_qubits");
    I(St.a_gates, "gates");
    I(St.a_depth, "depth");
    I(St.a_tolerance, "tolerance");
    I(St.a_gate_type, "gate_type");
    I(St.a_targets, "targets");
    I(St.m_relationship, "verify_relationship");
    I(St.m_transformation, "verify_transformation");
    nb::handle np = rt::numpy();
    m.attr("np") = np;
    St.np_true.set(np.attr("True_"));
    St.np_false.set(np.attr("False_"));
    nb::object typing = rt::import("typing");
    for (const char *n : {"List", "Tuple", "Dict", "Optional", "Any", "Callable"}) m.attr(n) = typing.attr(n);
    nb::object core = rt::import("lumora.core");
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    m.attr("GateType") = core.attr("GateType");
    St.circuit_cls.set(core.attr("UnifiedCircuit"));
    nb::object to_matrix = rt::import("lumora.verification.equivalence").attr("_circuit_to_matrix");
    m.attr("_circuit_to_matrix") = to_matrix;
    St.to_matrix.set(to_matrix);
    m.attr("__doc__") = "Formal relations, algebraic properties and symbolic analysis of circuits.";
    build(m);
}
