// Formal checks between circuits (inverse, equivalent, commute), caller
// predicates on a circuit's unitary, a symbolic analysis, and a verifier of
// transformations, optimisations and decompositions.
#include <lumora/circuit/gates.hpp>
#include <lumora/verification/common.hpp>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace lc = lumora::circuit;
namespace lv = lumora::verification;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using cplx = std::complex<double>;

namespace {

using lv::kDefaultTol;
// Fixed limit for the inverse and commute relations, compared with a Frobenius norm over the whole
// matrix. Small errors therefore add up with size: 1e-11 on each diagonal entry gives 2e-11 at
// dimension 4, which passes, but 3.2e-10 at dimension 1024, which does not.
constexpr double kBound = 1e-10;

LUMORA_NAMES(gate_type, targets, verify_relationship, verify_transformation);
lv::Common V;

// Imports and looks the name up at call time, not while this module loads. A function replaced on
// its module is therefore picked up by the next call, and functions of this same module can be
// reached the same way.
nb::object sibling(const char *module, const char *name) { return rt::import(module).attr(name); }

// Square matrix in row-major order: v holds d * d entries, and entry (i, j) is v[i * d + j].
struct Dense {
    std::vector<cplx> v;
    size_t d = 0;
};
Dense dense(nb::handle circuit) {
    nb::object u = V.unitary(circuit);
    Dense out;
    // Only the first axis is read, since a circuit's unitary is square.
    out.d = nb::cast<size_t>(nb::tuple(u.attr("shape"))[0]);
    out.v = rt::from_array<cplx>(u, "complex128");
    return out;
}

// Row-major product through NumPy's matmul (BLAS).
std::vector<cplx> matmul(const Dense &a, const Dense &b) {
    // The vectors handed to NumPy are moved from, so copies are made: a and b are const, and the
    // commute relation multiplies the same two matrices a second time in the other order.
    std::vector<cplx> ca(a.v), cb(b.v);
    nb::object x = rt::to_numpy(std::move(ca), {a.d, a.d}), y = rt::to_numpy(std::move(cb), {b.d, b.d});
    // The C API returns a new reference, or null with a Python error set. The wrapper takes
    // ownership of the first and turns the second into an exception.
    nb::object p = rt::steal_or_throw(PyNumber_MatrixMultiply(x.ptr(), y.ptr()));
    return rt::from_array<cplx>(p, "complex128");
}

// Builds both unitaries, then picks the test by name. The result has "verified" in each case, but
// the other keys depend on the branch: a property with its distance or norm, or only a reason when
// no test could be made.
nb::object relation(nb::handle c1, nb::handle c2, const std::string &name) {
    // Must come before the unitaries are combined: the products and the entry-by-entry difference
    // below need equal dimensions. It also spares building two matrices that cannot be compared.
    if (!rt::equal(rt::getattr(c1, V.n_qubits), rt::getattr(c2, V.n_qubits))) {
        nb::dict d;
        d["verified"] = false;
        d["reason"] = "Different number of qubits";
        return d;
    }
    Dense u1 = dense(c1), u2 = dense(c2);
    nb::dict d;
    if (name == "inverse") {
        // One product is enough, because a one-sided inverse of a square matrix is also the
        // inverse on the other side. The distance is taken from the identity itself, so a global
        // phase counts: a one-qubit product equal to -I lies at sqrt(8), about 2.83, and is not
        // verified.
        const double dist = lv::identity_distance(matmul(u1, u2), u1.d);
        d["verified"] = V.np_bool(dist < kBound);
        d["property"] = "inverse";
        d["distance_from_identity"] = rt::py_float(dist);
    } else if (name == "equivalent") {
        std::vector<cplx> a1(u1.v), a2(u2.v);
        nb::object x = rt::to_numpy(std::move(a1), {u1.d, u1.d}), y = rt::to_numpy(std::move(a2), {u2.d, u2.d});
        nb::object check = sibling("lumora.verification.equivalence", "check_unitary_equivalence");
        // No tolerance is passed, so the checker's own default decides. Its result is read by
        // position, the flag first and the distance second.
        nb::object r = rt::vcall(check, {x.ptr(), y.ptr()});
        d["verified"] = nb::borrow(r[0]);
        d["property"] = "equivalent";
        d["distance"] = nb::borrow(r[1]);
    } else if (name == "commute") {
        std::vector<cplx> ab = matmul(u1, u2), ba = matmul(u2, u1);
        double s = 0.0;
        // Sums |AB - BA|^2 over the entries, which gives the Frobenius norm after the root. For
        // the Pauli matrices X and Z the difference has entries -2 and 2, so s is 8 and the norm
        // about 2.83.
        for (size_t i = 0; i < ab.size(); ++i) s += std::norm(ab[i] - ba[i]);
        const double norm = std::sqrt(s);
        d["verified"] = V.np_bool(norm < kBound);
        d["property"] = "commute";
        d["commutator_norm"] = rt::py_float(norm);
    } else {
        // An unknown name is reported in the dictionary instead of raised, so callers have to read
        // "reason" to tell it from a relation that was tested and failed.
        d["verified"] = false;
        d["reason"] = "Unknown property: " + name;
    }
    return d;
}

LUMORA_ARGS(AlgebraicArgs, circuit, property_check, property_name);
nb::object algebraic(Args &a) {
    nb::handle circuit = a[AlgebraicArgs::circuit], check = a[AlgebraicArgs::property_check],
               name = a[AlgebraicArgs::property_name];
    // Stays outside the try: a circuit whose unitary cannot be built raises to the caller, while a
    // failure of the predicate becomes an "error" entry.
    nb::object u = V.unitary(circuit);
    nb::dict d;
    try {
        nb::object r = rt::call1(check, u);
        // The truth test can raise as well and is covered by the same handler. A predicate that
        // returns a NumPy array of several elements, for example, ends as an error report, since
        // such an array has no single truth value.
        bool ok = rt::truthy(r);
        nb::object n = rt::getattr(circuit, V.n_qubits), g = V.gate_count(circuit);
        d["verified"] = ok;
        d["property"] = name;
        d["n_qubits"] = n;
        d["n_gates"] = g;
    } catch (nb::python_error &e) {
        // Exceptions outside the Exception hierarchy, such as KeyboardInterrupt, pass through, so
        // the user can still stop a long predicate.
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
    // Equality alone does not make a pair cancel: a kind outside these four returns false even
    // when a and b are equal.
    const int ka = lc::kind_index(a);
    const bool table = ka == (int) lc::GateKind::X || ka == (int) lc::GateKind::Y || ka == (int) lc::GateKind::Z ||
                       ka == (int) lc::GateKind::H;
    return table && rt::equal(a, b);
}

LUMORA_ARGS(SymbolicArgs, circuit);
nb::object symbolic(Args &a) {
    nb::handle circuit = a[SymbolicArgs::circuit];
    nb::dict d;
    d["n_qubits"] = rt::getattr(circuit, V.n_qubits);
    nb::object gates = rt::snapshot(rt::getattr(circuit, V.gates));
    // PyList_GET_SIZE and PyList_GET_ITEM do no type check and the items are borrowed, so gates
    // must be a real list and stay in scope while they are used.
    const Py_ssize_t g = PyList_GET_SIZE(gates.ptr());
    d["n_gates"] = nb::int_((long long) g);
    d["depth"] = rt::getattr(circuit, V.depth);
    // Owned references, fetched once per gate, so that the counting and both pattern loops work on
    // the same values.
    std::vector<nb::object> types, targets;
    for (Py_ssize_t i = 0; i < g; ++i) {
        nb::handle gate = PyList_GET_ITEM(gates.ptr(), i);
        types.push_back(rt::getattr(gate, N.gate_type));
        targets.push_back(rt::getattr(gate, N.targets));
    }
    nb::dict counts;
    for (const nb::object &t : types) {
        nb::object key = rt::steal_or_throw(PyObject_Str(t.ptr()));
        // Returns a borrowed reference. Null has two meanings, a missing key or a failed lookup,
        // and only PyErr_Occurred tells them apart. A missing key starts at 1.
        PyObject *cur = PyDict_GetItemWithError(counts.ptr(), key.ptr());
        if (!cur && PyErr_Occurred()) throw nb::python_error();
        counts[key] = nb::int_(cur ? PyLong_AsLongLong(cur) + 1 : 1);
    }
    d["gate_counts"] = counts;
    nb::list patterns;
    // Compares neighbours in list order, with overlapping windows: three equal gates at positions
    // 0, 1 and 2 are reported at 0 and at 1. Writing the bound as i + 1 < g leaves lists of zero
    // or one gate without a pass.
    for (Py_ssize_t i = 0; i + 1 < g; ++i)
        if (rt::equal(types[i], types[i + 1]) && rt::equal(targets[i], targets[i + 1]))
            patterns.append(nb::str(("Repeated " + rt::str(types[i]) + " at position " + std::to_string(i)).c_str()));
    // A second pass, so the inverse pairs follow all the repeats in the list. A cancelling pair
    // appears in both groups.
    for (Py_ssize_t i = 0; i + 1 < g; ++i)
        if (rt::equal(targets[i], targets[i + 1]) && self_inverse(types[i], types[i + 1]))
            patterns.append(nb::str(("Inverse pair at position " + std::to_string(i) + ": " + rt::str(types[i]) + "-" +
                                     rt::str(types[i + 1]))
                                        .c_str()));
    d["patterns"] = patterns;
    nb::object u = V.unitary(circuit);
    nb::handle np = rt::numpy();
    nb::object udag = u.attr("conj")().attr("T");
    d["is_hermitian"] = np.attr("allclose")(u, udag);
    // Against 0 the relative part of allclose vanishes, which leaves only its absolute tolerance.
    d["is_real"] = np.attr("allclose")(np.attr("imag")(u), 0);
    nb::object det = np.attr("linalg").attr("det")(u);
    Py_complex c = PyComplex_AsCComplex(det.ptr());
    // The conversion signals failure with a real part of -1.0, which is also a valid determinant,
    // so the error flag has to be asked too.
    if (c.real == -1.0 && PyErr_Occurred()) throw nb::python_error();
    d["determinant"] = rt::steal_or_throw(PyComplex_FromDoubles(c.real, c.imag));
    d["determinant_magnitude"] = rt::py_float(std::hypot(c.real, c.imag));
    return d;
}

// ------------------------------------------------------------------ FormalVerifier

nb::object checked_dict(nb::object r) {
    // None passes, but a subclass of dict is refused, because the check is for the exact type.
    if (!r.is_none() && !PyDict_CheckExact(r.ptr()))
        rt::raise_type_error(std::string("Expected dict, got ") + Py_TYPE(r.ptr())->tp_name);
    return r;
}

nb::object fv_init(Args &a) { return V.init(a); }

LUMORA_ARGS(RelationshipArgs, self, circuit1, circuit2, relationship);
nb::object fv_relationship(Args &a) {
    using P = RelationshipArgs;
    nb::object f = sibling("lumora.verification.formal", "verify_circuit_identity");
    // Goes through the public function, so the method and the function give the same dictionary.
    return checked_dict(rt::vcall(f, {a[P::circuit1].ptr(), a[P::circuit2].ptr(), a[P::relationship].ptr()}));
}

LUMORA_ARGS(TransformationArgs, self, input_circuit, output_circuit, transformation_name);
nb::object fv_transformation(Args &a) {
    using P = TransformationArgs;
    nb::handle in = a[P::input_circuit], out = a[P::output_circuit];
    nb::object tol = rt::getattr(a.self(), V.tolerance);
    nb::object check = sibling("lumora.verification.equivalence", "check_circuit_equivalence");
    nb::object r = rt::vcall(check, {in.ptr(), out.ptr(), tol.ptr()});
    nb::object gi = V.gate_count(in), go = V.gate_count(out);
    nb::dict d;
    d["transformation"] = a[P::transformation_name];
    d["preserves_functionality"] = nb::borrow(r[0]);
    d["input_gates"] = gi;
    d["output_gates"] = go;
    // Input minus output: going from 10 gates to 7 gives 3, and a transformation that adds gates
    // gives a negative number.
    d["gate_reduction"] = rt::sub(gi, go);
    d["details"] = nb::borrow(r[1]);
    return d;
}

LUMORA_ARGS(OptimizationArgs, self, original, optimized);
nb::object fv_optimization(Args &a) {
    nb::handle orig = a[OptimizationArgs::original], opt = a[OptimizationArgs::optimized];
    nb::object name = nb::str("optimization");
    nb::object r =
        checked_dict(rt::call_method(a.self(), N.verify_transformation, {orig.ptr(), opt.ptr(), name.ptr()}));
    nb::object d1 = rt::getattr(orig, V.depth), d2 = rt::getattr(opt, V.depth);
    nb::object g1 = V.gate_count(orig), g2 = V.gate_count(opt);
    nb::dict imp;
    imp["gate_count_reduction"] = rt::sub(g1, g2);
    imp["depth_reduction"] = rt::sub(d1, d2);
    imp["original_depth"] = d1;
    imp["optimized_depth"] = d2;
    // Written into the dictionary that verify_transformation returned, so the caller gets that
    // report extended, not a copy.
    rt::set_item(r, "improvements", imp);
    return r;
}

LUMORA_ARGS(DecompositionArgs, self, target_gate, decomposition);
nb::object fv_decomposition(Args &a) {
    nb::object f = sibling("lumora.verification.properties", "verify_splinter");
    nb::object tol = rt::getattr(a.self(), V.tolerance);
    // Here target_gate is a matrix and decomposition a circuit. The pair that comes back is split
    // into the flag and the details.
    nb::object r =
        rt::vcall(f, {a[DecompositionArgs::target_gate].ptr(), a[DecompositionArgs::decomposition].ptr(), tol.ptr()});
    nb::dict d;
    d["decomposition_correct"] = nb::borrow(r[0]);
    d["details"] = nb::borrow(r[1]);
    return d;
}

LUMORA_ARGS(ComprehensiveArgs, self, circuit);
nb::object fv_comprehensive(Args &a) {
    nb::handle self = a.self(), circuit = a[ComprehensiveArgs::circuit];
    sibling("lumora.verification.equivalence", "EquivalenceChecker");
    nb::object pv_cls = sibling("lumora.verification.properties", "PropertyVerifier");
    // The property checks get a verifier of their own, created with this object's tolerance.
    nb::object pv = rt::call1(pv_cls, rt::getattr(self, V.tolerance));
    nb::object props = pv.attr("check_all_properties")(circuit);
    nb::object sym = sibling("lumora.verification.formal", "symbolic_circuit_analysis")(circuit);
    // A circuit without gates stands for the identity. It takes its qubit count from the circuit
    // under test, as relation rejects circuits of different widths.
    nb::object empty = rt::call1(V.circuit_cls.get(), rt::getattr(circuit, V.n_qubits));
    nb::object rel = nb::str("equivalent");
    nb::object ident = rt::call_method(self, N.verify_relationship, {circuit.ptr(), empty.ptr(), rel.ptr()});
    nb::dict d;
    d["properties"] = props;
    d["symbolic_analysis"] = sym;
    // Holds the whole relation dictionary, not a bare flag.
    d["is_identity"] = ident;
    return d;
}

LUMORA_ARGS(IdentityArgs, circuit1, circuit2, property_name);

void build(nb::module_ m) {
    // The registered name is also a lookup key: fv_relationship finds this function through the
    // module under the same string, so both must change together.
    rt::def(
        m, "verify_circuit_identity",
        rt::sig<IdentityArgs>({Arg("circuit1"), Arg("circuit2"), Arg("property_name", Kind::Str).def("inverse")}),
        [](Args &a) -> nb::object {
            using P = IdentityArgs;
            return relation(a[P::circuit1], a[P::circuit2], a.to_string(P::property_name));
        },
        "Checks the relation \"inverse\", \"equivalent\" or \"commute\" between two circuits.");
    rt::def(m, "check_algebraic_property",
            rt::sig<AlgebraicArgs>({Arg("circuit"), Arg("property_check"), Arg("property_name", Kind::Str).def("")}),
            algebraic, "Applies a caller's predicate to the circuit's unitary.");
    // fv_comprehensive looks this function up by its registered name.
    rt::def(m, "symbolic_circuit_analysis", rt::sig<SymbolicArgs>({Arg("circuit")}), symbolic,
            "Gate counts, simple gate patterns and properties of the unitary.");
    rt::ClassBuilder cb(m, "FormalVerifier", {}, "Verifies transformations, optimisations and decompositions.");
    cb.method("__init__", rt::sig<lv::ToleranceArgs>({Arg("tolerance", Kind::Float).def(kDefaultTol)}), fv_init,
              "Keep tolerance, the numerical tolerance every check of this object uses.")
        .method("verify_relationship",
                rt::sig<RelationshipArgs>({Arg("circuit1"), Arg("circuit2"), Arg("relationship", Kind::Str)}),
                fv_relationship, "The relation dictionary of verify_circuit_identity.")
        .method("verify_transformation",
                rt::sig<TransformationArgs>(
                    {Arg("input_circuit"), Arg("output_circuit"), Arg("transformation_name", Kind::Str)}),
                fv_transformation, "Whether a transformation kept the circuit's function.")
        .method("verify_optimization", rt::sig<OptimizationArgs>({Arg("original"), Arg("optimized")}), fv_optimization,
                "Transformation check with gate-count and depth improvements.")
        .method("verify_decomposition", rt::sig<DecompositionArgs>({Arg("target_gate"), Arg("decomposition")}),
                fv_decomposition, "Whether a circuit implements a gate matrix.")
        .method("comprehensive_verification", rt::sig<ComprehensiveArgs>({Arg("circuit")}), fv_comprehensive,
                "Properties, symbolic analysis and identity relation of one circuit.");
    cb.build();
}

} // namespace

// Names and shared helpers are set up before build registers the functions that rely on them.
LUMORA_MODULE(formal, m) {
    N.intern_all();
    V.load(m, {"List", "Tuple", "Dict", "Optional", "Any", "Callable"});
    V.load_matrix(m);
    m.attr("__doc__") = "Formal relations, algebraic properties and symbolic analysis of circuits.";
    build(m);
}
