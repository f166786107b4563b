// Entanglement witnesses and separability criteria: CHSH, the PPT and Bell
// witnesses, the realignment (CCNR) criterion and a class applying them. The
// criteria judge rho / tr(rho).
#include <lumora/circuit/convert.hpp>
#include <lumora/engine/bipartite.hpp>
#include <lumora/entanglement/bipartite.hpp>
#include <lumora/entanglement/guarded.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>
#include <lumora/tomography/common.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace eng = lumora::engine;
namespace lc = lumora::circuit;
namespace ent = lumora::entanglement;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using cplx = std::complex<double>;

namespace {

LUMORA_NAMES(state, dim);

// Objects shared by the functions below. The module entry fills both before it registers anything
// that could use them.
struct State {
    rt::Immortal partial_transpose, bell_witness; // measures' partial_transpose, I/2 - |phi+><phi+|
};
State S;

// Eigenvalues and witness values this close to zero may be rounding noise, so -1e-9 does not count
// as entanglement while -1e-3 does.
constexpr double kEntangledBelow = -1e-6;
// Rounding puts about 40 % of product states 2e-16 above the bound of 1.
constexpr double kCcnrBound = 1.0 + 1e-9;

// A separable state keeps non-negative eigenvalues under partial transposition, so a negative
// result proves entanglement. A Bell state gives -0.5. The caller compares the result with
// kEntangledBelow.
double ppt_impl(nb::handle state, long long subsystem) {
    nb::object arr = ent::as_array(state);
    ent::Split s = ent::checked_split(arr);
    nb::object pt = S.partial_transpose.get()(state, s.da, s.db, subsystem);
    std::vector<double> ev = ent::eigvalsh(pt);
    const double t = ent::normalising_trace(ent::real_trace(arr));
    double lo = INFINITY;
    // Each eigenvalue is divided before the minimum is taken, because dividing by a negative trace
    // would reverse their order.
    for (double v : ev) lo = std::min(lo, v / t);
    return lo;
}

// The realigned matrix as a new complex NumPy array (written once, never zero-filled).
nb::object realigned(nb::handle arr, long long cols, const ent::Split &s) {
    // The raw pointer handed to the engine assumes row-major complex entries without gaps, and
    // this conversion provides that for other layouts and number types.
    nb::object in = rt::numpy().attr("ascontiguousarray")(arr, nb::arg("dtype") = "complex128");
    auto view = nb::cast<nb::ndarray<const cplx, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(in);
    const size_t da = (size_t) s.da, db = (size_t) s.db;
    // The result has dA^2 rows and dB^2 columns, so a 2 x 3 split turns a 6 x 6 matrix into a 4 x
    // 9 one. Its contents are undefined until the engine call fills them.
    nb::object out = rt::numpy().attr("empty")(nb::make_tuple(da * da, db * db), nb::arg("dtype") = "complex128");
    auto dst = nb::cast<nb::ndarray<cplx, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(out);
    lc::engine_call([&] {
        eng::realign(view.data(), (size_t) cols, da, db, dst.data());
        return 0;
    });
    return out;
}

// Sums the singular values of the realigned matrix and divides by the trace. Separable states stay
// at or below 1; a two-qubit Bell state has four singular values of 1/2 and reaches 2.
double realigned_norm(nb::handle state) {
    nb::object arr = ent::as_array(state);
    ent::Split s = ent::checked_split(arr);
    const long long d = s.da * s.db;
    ent::require_matrix(arr);
    const long long cols = nb::cast<long long>(nb::tuple(arr.attr("shape"))[1]);
    // The shape checks have to precede the pointer reads below, which have no bounds checks of
    // their own.
    ent::check_block(d, d, cols);
    double t = 0.0;
    {
        nb::object in = rt::numpy().attr("ascontiguousarray")(arr, nb::arg("dtype") = "complex128");
        auto view = nb::cast<nb::ndarray<const cplx, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(in);
        // The step between rows is the real column count, not d. With 4 columns, diagonal entry 2
        // sits at offset 2 * 4 + 2 = 10. The enclosing block releases the converted array before
        // realigned makes its own.
        for (size_t i = 0; i < (size_t) d; ++i) t += view.data()[i * (size_t) cols + i].real();
    }
    // The returned value is not used: the division below takes |t| so that the norm stays
    // non-negative.
    ent::normalising_trace(t);
    double norm = 0.0;
    for (double v : ent::singular_values(realigned(arr, cols, s))) norm += v;
    return norm / std::abs(t);
}

// True means the criterion found no violation, which is weaker than proof that the state is
// separable.
bool ccnr_impl(nb::handle state) { return realigned_norm(state) <= kCcnrBound; }

// Evaluates tr(W rho) / tr(rho), which is 1/2 minus the overlap with phi+. The state phi+ gives
// -1/2 and |00> gives 0. The other three Bell states give +1/2, so a positive value does not rule
// out entanglement.
double bell_value(nb::handle state) {
    nb::object arr = ent::as_array(state);
    if (ent::first_dim(arr) != 4) rt::raise_value_error("Bell witness requires two-qubit state");
    nb::object prod = rt::matmul(S.bell_witness.get(), arr, false);
    const double v = ent::real_trace(prod);
    return v / ent::normalising_trace(ent::real_trace(arr));
}

// Type names are matched exactly, including case. The PPT branch transposes subsystem 0.
double witness_impl(nb::handle state, const std::string &type) {
    if (type == "PPT") return ppt_impl(state, 0);
    if (type == "Bell") return bell_value(state);
    rt::raise_value_error("Unknown witness type: " + type);
}

LUMORA_ARGS(ChshArgs, measurements, inequality);
nb::object chsh(Args &a) {
    const std::string inequality = a.to_string(ChshArgs::inequality);
    if (inequality != "CHSH") rt::raise_value_error("Unknown inequality type: " + inequality);
    nb::handle m = a[ChshArgs::measurements];
    auto get = [&](const char *key) -> nb::object {
        nb::object v = rt::dict_get(m, key);
        // A correlation missing from the dict counts as 0.0, so a partial set of measurements
        // still yields a value.
        return v.is_valid() ? v : rt::py_float(0.0);
    };
    nb::object ab = get("AB"), abp = get("AB_prime"), apb = get("A_primeB"), apbp = get("A_primeB_prime");
    // With AB, A'B and A'B' at 0.707 and AB' at -0.707, the sum is 2.83, the quantum maximum. The
    // arithmetic runs on Python objects, so the number type supplied by the caller can carry
    // through to the result.
    nb::object s = rt::add(rt::add(rt::sub(ab, abp), apb), apbp);
    s = rt::steal_or_throw(PyNumber_Absolute(s.ptr()));
    // The comparison is strict, so S = 2 exactly is not a violation. Its result is kept as an
    // object and tested for truth, since number types such as NumPy scalars need not return a
    // Python bool.
    nb::object gt = rt::steal_or_throw(PyObject_RichCompare(s.ptr(), rt::py_float(2.0).ptr(), Py_GT));
    return nb::make_tuple(s, rt::py_bool(rt::truthy(gt)));
}

// ------------------------------------------------------------------ class

using ent::or_fallback;

LUMORA_ARGS(InitArgs, self, state);
nb::object witness_init(Args &a) {
    ent::keep_state(a.self(), a[InitArgs::state], N.state, N.dim);
    return nb::none();
}

// Each test runs under its own guard, so a failure in one is recorded under its key and the rest
// still run.
nb::object apply_all(Args &a) {
    nb::handle self = a.self();
    nb::object state = rt::getattr(self, N.state);
    nb::object dim = rt::getattr(self, N.dim);
    nb::dict out;
    ent::guarded(out, "ppt_criterion", [&] {
        // Which subsystem is transposed does not affect the verdict: the two partial transposes
        // are full transposes of each other and share their eigenvalues.
        const double v = ppt_impl(state, 0);
        nb::dict d;
        d["min_eigenvalue"] = rt::py_float(v);
        d["is_entangled"] = nb::bool_(v < kEntangledBelow);
        return nb::object(d);
    });
    ent::guarded(out, "ccnr_criterion", [&] {
        const bool sep = ccnr_impl(state);
        nb::dict d;
        d["is_separable"] = nb::bool_(sep);
        d["is_entangled"] = nb::bool_(!sep);
        return nb::object(d);
    });
    // The witness is a 4 x 4 matrix, so for other dimensions the key is left out of the result
    // instead of holding an error.
    if (rt::equal(dim, nb::int_(4)))
        ent::guarded(out, "bell_witness", [&] {
            const double v = bell_value(state);
            nb::dict d;
            d["value"] = rt::py_float(v);
            d["is_entangled"] = nb::bool_(v < kEntangledBelow);
            return nb::object(d);
        });
    return out;
}

nb::object witness_is_entangled(Args &a) {
    nb::object state = rt::getattr(a.self(), N.state);
    // The fallback is false, so a test that cannot run is reported as no entanglement detected.
    return nb::bool_(or_fallback([&] { return ppt_impl(state, 0) < kEntangledBelow; }, false));
}

// Tries PPT first and CCNR second, and names the first one violated.
nb::object separability(Args &a) {
    nb::object state = rt::getattr(a.self(), N.state);
    if (or_fallback([&] { return ppt_impl(state, 0) < kEntangledBelow; }, false))
        return nb::make_tuple(false, "PPT criterion violated");
    // The fallback here is true because the meaning is reversed: ccnr_impl answers "separable",
    // and a failed test must not count as a violation.
    if (!or_fallback([&] { return ccnr_impl(state); }, true)) return nb::make_tuple(false, "CCNR criterion violated");
    // Means that neither criterion detected entanglement. In larger dimensions some entangled
    // states pass both.
    return nb::make_tuple(true, "All criteria satisfied");
}

LUMORA_ARGS(WitnessArgs, state, witness_type);
LUMORA_ARGS(PptArgs, state, subsystem);
LUMORA_ARGS(StateArgs, state);

void build(nb::module_ m) {
    rt::def(m, "bell_inequality_test",
            rt::sig<ChshArgs>({Arg("measurements", Kind::Dict), Arg("inequality", Kind::Str).def("CHSH")}), chsh,
            "CHSH value S = |AB - AB' + A'B + A'B'| and whether it exceeds 2.");
    rt::def(
        m, "witness_operator", rt::sig<WitnessArgs>({Arg("state"), Arg("witness_type", Kind::Str).def("PPT")}),
        [](Args &a) -> nb::object {
            return rt::py_float(witness_impl(a[WitnessArgs::state], a.to_string(WitnessArgs::witness_type)));
        },
        "Value of the PPT or Bell-state witness on rho / tr(rho).");
    rt::def(
        m, "ppt_criterion", rt::sig<PptArgs>({Arg("state"), Arg("subsystem", Kind::Int).def(0)}),
        [](Args &a) -> nb::object { return rt::py_float(ppt_impl(a[PptArgs::state], a.to_int(PptArgs::subsystem))); },
        "Smallest eigenvalue of the partial transpose of rho / tr(rho).");
    rt::def(
        m, "ccnr_criterion", rt::sig<StateArgs>({Arg("state")}),
        [](Args &a) -> nb::object { return rt::py_bool(ccnr_impl(a[StateArgs::state])); },
        "Whether the realigned rho / tr(rho) has trace norm at most 1.");
    rt::def(
        m, "_realign", rt::sig<StateArgs>({Arg("state")}),
        [](Args &a) -> nb::object {
            nb::object arr = ent::as_array(a[StateArgs::state]);
            ent::Split s = ent::checked_split(arr);
            const long long d = s.da * s.db;
            if (ent::ndim_of(arr) != 2 || nb::cast<long long>(nb::tuple(arr.attr("shape"))[1]) != d)
                rt::raise_value_error("state must be a square matrix");
            // Here the column count must equal d exactly. In a 2 x 2 split, rho[0][3] has i = 0, j
            // = 0, k = 1, l = 1 and moves to R[1][1].
            return realigned(arr, d, s);
        },
        "The realigned matrix R[i*dA + k][j*dB + l] = rho[i*dB + j][k*dB + l].");

    rt::ClassBuilder cb(m, "EntanglementWitness", {}, "Applies the witnesses and criteria to one density matrix.");
    cb.method("__init__", rt::sig<InitArgs>({Arg("state")}), witness_init, "Keep state, a density matrix, as given.")
        .method("apply_all_tests", {}, apply_all, "Every test, or its error text.")
        .method("is_entangled", {}, witness_is_entangled, "Whether the PPT test detects entanglement.")
        .method("separability_test", {}, separability, "(is_separable, deciding criterion).");
    cb.build();
}

} // namespace

LUMORA_MODULE(witnesses, m) {
    N.intern_all();
    ent::load_module(m, {"Dict", "Tuple", "Optional"});
    nb::object pt = rt::import("lumora.entanglement.measures").attr("partial_transpose");
    m.attr("partial_transpose") = pt;
    // ppt_impl calls this stored object, so rebinding the module attribute later does not change
    // which function it uses.
    S.partial_transpose.set(pt);
    // W = I/2 - |phi+><phi+|
    std::vector<double> w(16, 0.0);
    const double r = 1.0 / std::sqrt(2.0);
    // In a flat 4 x 4 array the diagonal lies at offsets 0, 5, 10 and 15, hence the step of 5.
    for (int i = 0; i < 4; ++i) w[i * 5] = 0.5;
    // The projector onto phi+ has 1/2 in its four corner entries. Subtracting it leaves about 0 at
    // (0,0) and (3,3), -1/2 at (0,3) and (3,0), and the middle diagonal entries at 1/2.
    for (int i : {0, 3})
        for (int j : {0, 3}) w[i * 4 + j] -= r * r;
    S.bell_witness.set(rt::to_numpy(std::move(w), {4, 4}));
    m.attr("__doc__") = "Entanglement witnesses and separability criteria.";
    build(m);
}
