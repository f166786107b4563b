// Bipartite entanglement measures (concurrence, negativity, entropy of
// entanglement, entanglement of formation), the partial transpose and
// partial trace beneath them, and a summary class. The measures are of the
// normalised state rho / tr(rho); the two rearrangements stay linear.
#include <lumora/circuit/convert.hpp>
#include <lumora/engine/bipartite.hpp>
#include <lumora/engine/density.hpp>
#include <lumora/entanglement/bipartite.hpp>
#include <lumora/entanglement/guarded.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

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

// Each function takes a Python array, checks its shape, and then works either on the raw element
// bytes or on complex128 values. Negativity goes through the partial transpose, entropy of a
// matrix through the partial trace, and entanglement of formation through the concurrence; each
// divides by the trace itself, so callers may pass unnormalised states. The class keeps a state
// and its dimension as Python attributes, and its methods read them back and call the same
// functions, turning failures into None or False. The interned names in N are the only state
// shared here, and they are filled at module load before anything is registered.
LUMORA_NAMES(state, dim);

// Rows and columns of a two-dimensional array; IndexError otherwise.
std::pair<long long, long long> matrix_shape(nb::handle arr) {
    ent::require_matrix(arr);
    nb::tuple shape = nb::borrow<nb::tuple>(arr.attr("shape"));
    long long r = nb::cast<long long>(shape[0]), c = nb::cast<long long>(shape[1]);
    // The longer side is the one checked, so a non-square matrix is judged by its larger
    // dimension.
    ent::check_side(std::max(r, c));
    return {r, c};
}

std::vector<cplx> complex_copy(nb::handle arr) { return rt::from_array<cplx>(arr, "complex128"); }

// Only moves elements and does no arithmetic on them, which is how the element type survives.
// Object arrays go through NumPy indexing, all others through a byte-level copy.
nb::object partial_transpose_impl(nb::handle state, long long da, long long db, bool transpose_a) {
    nb::object arr = ent::as_array(state);
    auto [rows, cols] = matrix_shape(arr);
    nb::object dtype = arr.attr("dtype");
    // Starts from zeros because a factor of zero or less returns this array as it stands, and
    // because the index path below writes only the leading da*db block.
    nb::object result = rt::numpy().attr("zeros")(arr.attr("shape"), nb::arg("dtype") = dtype);
    if (da <= 0 || db <= 0) return result;
    // Each factor is compared with the row count before the two are multiplied, since a product
    // such as 3 * 2^62 would overflow long long. The size rows + 1 stands for a block that cannot
    // fit.
    if (da > rows || db > rows) ent::check_block(rows + 1, rows, cols);
    ent::check_block(da * db, rows, cols);
    const size_t a = (size_t) da, b = (size_t) db, c = (size_t) cols;
    if (rt::truthy(dtype.attr("hasobject"))) {
        // Object elements carry references: move them with NumPy's own indexing.
        const size_t n = a * b;
        // One source and one destination index per element of the n by n block, n being da*db.
        std::vector<long long> src(n * n), dst(n * n);
        size_t t = 0;
        for (size_t i = 0; i < a; ++i)
            for (size_t j = 0; j < a; ++j)
                for (size_t k = 0; k < b; ++k)
                    for (size_t l = 0; l < b; ++l, ++t) {
                        // Row (i, k) and column (j, l) of the block, flattened with the full
                        // column count c as stride so a block smaller than the matrix still lands
                        // correctly. With a = b = 2, c = 4 and i, j, k, l = 0, 1, 0, 1, dst is 3,
                        // entry (0, 3). Transposing the first factor swaps i and j and reads 9,
                        // entry (2, 1); transposing the second swaps k and l and reads 6, entry
                        // (1, 2).
                        dst[t] = (long long) ((i * b + k) * c + j * b + l);
                        src[t] = transpose_a ? (long long) ((j * b + k) * c + i * b + l)
                                             : (long long) ((i * b + l) * c + j * b + k);
                    }
        nb::object flat_in = rt::numpy().attr("ascontiguousarray")(arr).attr("reshape")(-1);
        // The zeros array is contiguous, so this reshape is a view and writes through it reach
        // result.
        nb::object flat_out = result.attr("reshape")(-1);
        nb::object si = rt::to_numpy(std::move(src), {n * n}), di = rt::to_numpy(std::move(dst), {n * n});
        // Indexing with an array gathers the values into a new array, and the assignment then
        // scatters them; NumPy keeps the reference counts right on both sides.
        nb::object values = rt::steal_or_throw(PyObject_GetItem(flat_in.ptr(), si.ptr()));
        rt::check(PyObject_SetItem(flat_out.ptr(), di.ptr(), values.ptr()) == 0);
        return result;
    }
    // A strided or Fortran-ordered input is copied here, because the byte routine is given only a
    // column count and an item size, no strides.
    nb::object in = rt::numpy().attr("ascontiguousarray")(arr);
    Py_buffer vin{}, vout{};
    rt::check(PyObject_GetBuffer(in.ptr(), &vin, PyBUF_C_CONTIGUOUS) == 0);
    // Py_buffer has no destructor, so when the second request fails the first buffer must be
    // released by hand before throwing.
    if (PyObject_GetBuffer(result.ptr(), &vout, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) {
        PyBuffer_Release(&vin);
        throw nb::python_error();
    }
    const size_t item = (size_t) vin.itemsize;
    {
        // The inner scope takes the GIL back before the buffers are released, which is a Python
        // call. Both buffers stay held during the copy, so the memory cannot be freed meanwhile.
        rt::ReleasedGil release;
        eng::partial_transpose_bytes(static_cast<const unsigned char *>(vin.buf),
                                     static_cast<unsigned char *>(vout.buf), c, a, b, transpose_a, item);
    }
    PyBuffer_Release(&vin);
    PyBuffer_Release(&vout);
    return result;
}

// The result is complex128 whatever the input type, with the kept factor's dimension as its side.
nb::object partial_trace_impl(nb::handle state, long long da, long long db, bool keep_a) {
    nb::object arr = ent::as_array(state);
    auto [rows, cols] = matrix_shape(arr);
    const long long side = keep_a ? da : db, other = keep_a ? db : da;
    // Must come before the cast to size_t, which would turn a negative dimension into a huge one.
    if (side < 0) rt::raise_value_error("negative dimensions are not allowed");
    ent::check_side(side, "reduced state dimension");
    const size_t s = (size_t) side;
    // Tracing over an empty factor sums nothing, so the result is all zeros; a kept dimension of 0
    // gives a 0 by 0 matrix.
    if (side == 0 || other <= 0) {
        std::vector<cplx> zeros(s * s);
        return rt::to_numpy(std::move(zeros), {s, s});
    }
    // Bounds the traced factor before da * db is formed; the kept one has already been through
    // check_side.
    if (other > rows) ent::check_block(rows + 1, rows, cols);
    ent::check_block(da * db, rows, cols);
    nb::object in = rt::numpy().attr("ascontiguousarray")(arr, nb::arg("dtype") = "complex128");
    auto view = nb::cast<nb::ndarray<const cplx, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(in);
    // Points into the memory of in, which must therefore outlive the engine call. No copy is made
    // when the input is already contiguous complex128.
    const cplx *data = view.data();
    std::vector<cplx> out = lc::engine_call(
        [&] { return eng::bipartite_partial_trace(data, (size_t) cols, (size_t) da, (size_t) db, keep_a); });
    return rt::to_numpy(std::move(out), {s, s});
}

// --------------------------------------------------------------- measures

double concurrence_impl(nb::handle state) {
    nb::object arr = ent::as_array(state);
    nb::object shape = arr.attr("shape");
    if (!rt::equal(shape, nb::make_tuple(4, 4)))
        rt::raise_value_error("Concurrence requires a 4x4 two-qubit density matrix");
    std::vector<cplx> rho = complex_copy(arr);
    // Indices 0, 5, 10 and 15 are the diagonal of a row-major 4 by 4 matrix. Without the division
    // the concurrence would scale with the trace.
    const double t = ent::normalising_trace(rho[0].real() + rho[5].real() + rho[10].real() + rho[15].real());
    for (cplx &v : rho) v /= t;
    // R = rho Y rho* Y with Y = sigma_y (x) sigma_y, a signed anti-diagonal.
    static const double ydiag[4] = {-1.0, 1.0, 1.0, -1.0}; // Y[i][3 - i]
    // Multiplies by Y from the right without a full product: column j of the result is column 3 -
    // j of m times Y[3 - j][j], which is ydiag[3 - j]. Column 0, for example, is minus column 3.
    auto times_y = [](const std::vector<cplx> &m) {
        std::vector<cplx> r(16);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) r[i * 4 + j] = m[i * 4 + (3 - j)] * ydiag[3 - j];
        return r;
    };
    auto mul = [](const std::vector<cplx> &a, const std::vector<cplx> &b) {
        std::vector<cplx> r(16);
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 4; ++k)
                for (int j = 0; j < 4; ++j) r[i * 4 + j] += a[i * 4 + k] * b[k * 4 + j];
        return r;
    };
    std::vector<cplx> conj(16);
    for (int i = 0; i < 16; ++i) conj[i] = std::conj(rho[i]);
    std::vector<cplx> R = mul(times_y(rho), times_y(conj));
    // R is in general not Hermitian, so the general eigenvalue routine is needed rather than
    // eigvalsh.
    nb::object ev = rt::numpy().attr("linalg").attr("eigvals")(rt::to_numpy(std::move(R), {4, 4}));
    std::vector<cplx> w = rt::from_array<cplx>(ev, "complex128");
    double l[4];
    // Rounding can leave a tiny imaginary part or a slightly negative real part; dropping the one
    // and clamping the other keeps the root from being NaN.
    for (int i = 0; i < 4; ++i) l[i] = std::sqrt(std::max(w[i].real(), 0.0));
    // Descending order matters, as the three smaller roots are subtracted from the largest. A Bell
    // state gives 1, 0, 0, 0 and so 1; the maximally mixed state gives four times 1/4, so -1/2,
    // which is returned as 0.
    std::sort(l, l + 4, [](double x, double y) { return x > y; });
    const double c = l[0] - l[1] - l[2] - l[3];
    return c > 0.0 ? c : 0.0;
}

// Binary entropy of x = (1 + sqrt(1 - c^2)) / 2, where c is the concurrence. For c = 0.6 the root
// is 0.8, x is 0.9 and the result about 0.469.
double eof_impl(nb::handle state) {
    double c = concurrence_impl(state);
    if (c > 1.0) c = 1.0; // rounding lifts maximally entangled states to 1 + 2e-16
    if (c == 0.0) return 0.0;
    const double x = (1.0 + std::sqrt(1.0 - c * c)) / 2.0;
    // A tiny nonzero c, such as 1e-9, still rounds x to exactly 1, and 0 * log2(0) would then be
    // NaN.
    if (x == 0.0 || x == 1.0) return 0.0;
    return -x * std::log2(x) - (1.0 - x) * std::log2(1.0 - x);
}

// Subsystem 0 transposes the first factor and any other value the second. The two results are
// transposes of each other, so for a Hermitian state the choice does not change the value.
double negativity_impl(nb::handle state, long long subsystem) {
    nb::object arr = ent::as_array(state);
    ent::Split s = ent::checked_split(arr);
    nb::object pt = partial_transpose_impl(arr, s.da, s.db, subsystem == 0);
    std::vector<double> ev = ent::eigvalsh(pt);
    // Eigenvalues scale linearly with the state, so dividing their absolute sum by the trace
    // equals normalising first. A Bell state has 1/2 three times and -1/2 once: the sum is 2 and
    // the negativity 1/2.
    const double t = ent::normalising_trace(ent::real_trace(arr));
    double norm = 0.0;
    for (double v : ev) norm += std::abs(v);
    return (norm / std::abs(t) - 1.0) / 2.0;
}

double entropy_impl(nb::handle state) {
    nb::object arr = ent::as_array(state);
    std::vector<cplx> rho_a;
    size_t da;
    // A state vector is reduced directly, without building its N by N density matrix.
    if (ent::ndim_of(arr) == 1) {
        ent::Split s = ent::checked_split(arr);
        std::vector<cplx> psi = complex_copy(arr);
        double norm2 = 0.0;
        for (const cplx &v : psi) norm2 += std::norm(v);
        // The return value is not used; the division below takes the squared norm itself.
        ent::normalising_trace(norm2);
        da = (size_t) s.da;
        rho_a = lc::engine_call([&] { return eng::reduced_from_vector(psi.data(), da, (size_t) s.db); });
        for (cplx &v : rho_a) v /= norm2;
    } else {
        ent::Split s = ent::checked_split(arr);
        nb::object reduced = partial_trace_impl(arr, s.da, s.db, true);
        const double t = ent::normalising_trace(ent::real_trace(arr));
        da = (size_t) s.da;
        rho_a = complex_copy(reduced);
        // The partial trace preserves the trace, so the full matrix's trace also normalises the
        // reduced one.
        for (cplx &v : rho_a) v /= t;
    }
    std::vector<double> ev = ent::eigvalsh(rt::to_numpy(std::move(rho_a), {da, da}));
    double acc = 0.0;
    // Skips zero eigenvalues and those rounding made slightly negative, for which l * log2(l) is
    // NaN. Two eigenvalues of 1/2 sum to -1, giving 1 bit.
    for (double l : ev)
        if (l > 1e-10) acc += l * std::log2(l);
    return -acc;
}

// ------------------------------------------------------------------ class

LUMORA_ARGS(InitArgs, self, state);
nb::object measure_init(Args &a) {
    nb::object state = nb::borrow(a[InitArgs::state]);
    if (rt::equal(state.attr("ndim"), nb::int_(1))) {
        // Checked before the outer product, which allocates the square of this length.
        ent::check_side(ent::first_dim(state), "state vector length");
        // NumPy's outer does not conjugate, so the second factor is conjugated here to give entry
        // (i, j) as psi_i * conj(psi_j).
        state = rt::numpy().attr("outer")(state, rt::numpy().attr("conj")(state));
    }
    ent::keep_state(a.self(), state, N.state, N.dim);
    return nb::none();
}

// tr(rho^2) / (tr rho)^2 of the unnormalised matrix.
double summary_purity(nb::handle state) {
    nb::object arr = ent::as_array(state);
    auto [rows, cols] = matrix_shape(arr);
    if (rows != cols) rt::raise_value_error("purity needs a square matrix");
    std::vector<cplx> rho = complex_copy(arr);
    double t = 0.0;
    for (long long i = 0; i < rows; ++i) t += rho[(size_t) (i * rows + i)].real();
    // Raises as Python division would; in C++ the quotient would silently become infinity or NaN.
    if (t == 0.0) rt::raise(PyExc_ZeroDivisionError, "float division by zero");
    const double p = lc::engine_call([&] { return eng::purity(rho); });
    // Purity is quadratic in the matrix, hence the squared trace: twice a pure state has tr(rho^2)
    // = 4 and trace 2, which gives 1.
    return p / (t * t);
}

nb::object compute_all(Args &a) {
    nb::handle self = a.self();
    nb::object state = rt::getattr(self, N.state);
    nb::object dim = rt::getattr(self, N.dim);
    nb::dict out;
    // For other dimensions these two keys are absent rather than None.
    if (rt::equal(dim, nb::int_(4))) {
        try {
            out["concurrence"] = rt::py_float(concurrence_impl(state));
            out["entanglement_of_formation"] = rt::py_float(eof_impl(state));
        } catch (nb::python_error &e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception and must keep
            // propagating. Otherwise both entries become None, even if the concurrence had already
            // been stored.
            if (!e.matches(PyExc_Exception)) throw;
            out["concurrence"] = nb::none();
            out["entanglement_of_formation"] = nb::none();
        }
    }
    out["negativity"] = ent::or_fallback([&] { return rt::py_float(negativity_impl(state, 0)); }, nb::none());
    out["entropy_of_entanglement"] = ent::or_fallback(
        [&]() -> nb::object {
            // Reduced entropy measures entanglement only for pure states. The maximally mixed
            // two-qubit state would give 1 bit though it is separable, but its purity of 0.25
            // keeps it out.
            if (summary_purity(state) > 0.99) return rt::py_float(entropy_impl(state));
            return nb::none();
        },
        nb::none());
    return out;
}

LUMORA_ARGS(IsEntangledArgs, self, threshold);
nb::object measure_is_entangled(Args &a) {
    // Converted outside the fallback, so an unusable threshold is not reported as False, while a
    // failure of the negativity is.
    const double threshold = a.to_double(IsEntangledArgs::threshold);
    nb::object state = rt::getattr(a.self(), N.state);
    return rt::py_bool(ent::or_fallback([&] { return negativity_impl(state, 0) > threshold; }, false));
}

// These lists follow the order of the Arg lists in build; plain functions have no self entry.
LUMORA_ARGS(StateArgs, state);
LUMORA_ARGS(NegativityArgs, state, subsystem);
LUMORA_ARGS(TransposeArgs, state, dim_a, dim_b, subsystem);
LUMORA_ARGS(TraceArgs, state, dim_a, dim_b, keep);

void build(nb::module_ m) {
    const auto state_only = rt::sig<StateArgs>({Arg("state", Kind::Array)});
    rt::def(
        m, "concurrence", state_only,
        [](Args &a) -> nb::object { return rt::py_float(concurrence_impl(a[StateArgs::state])); },
        "Concurrence of a two-qubit density matrix (normalised to unit trace).");
    rt::def(
        m, "negativity", rt::sig<NegativityArgs>({Arg("state", Kind::Array), Arg("subsystem", Kind::Int).def(0)}),
        [](Args &a) -> nb::object {
            return rt::py_float(negativity_impl(a[NegativityArgs::state], a.to_int(NegativityArgs::subsystem)));
        },
        "(||rho^T||_1 - 1) / 2 of rho / tr(rho), the split inferred from the dimension.");
    rt::def(
        m, "partial_transpose",
        rt::sig<TransposeArgs>({Arg("state", Kind::Array), Arg("dim_a", Kind::Int), Arg("dim_b", Kind::Int),
                                Arg("subsystem", Kind::Int).def(0)}),
        [](Args &a) -> nb::object {
            using P = TransposeArgs;
            return partial_transpose_impl(a[P::state], a.to_int(P::dim_a), a.to_int(P::dim_b),
                                          a.to_int(P::subsystem) == 0);
        },
        "Partial transpose over the first (subsystem 0) or second factor; same shape and element type.");
    rt::def(
        m, "entropy_of_entanglement", state_only,
        [](Args &a) -> nb::object { return rt::py_float(entropy_impl(a[StateArgs::state])); },
        "Von Neumann entropy in bits of the first factor's reduced state (vector or density matrix).");
    rt::def(
        m, "partial_trace",
        rt::sig<TraceArgs>({Arg("state", Kind::Array), Arg("dim_a", Kind::Int), Arg("dim_b", Kind::Int),
                            Arg("keep", Kind::Int).def(0)}),
        [](Args &a) -> nb::object {
            using P = TraceArgs;
            return partial_trace_impl(a[P::state], a.to_int(P::dim_a), a.to_int(P::dim_b), a.to_int(P::keep) == 0);
        },
        "Complex reduced density matrix of the first (keep 0) or second factor.");
    rt::def(
        m, "entanglement_of_formation", state_only,
        [](Args &a) -> nb::object { return rt::py_float(eof_impl(a[StateArgs::state])); },
        "Entanglement of formation of a two-qubit density matrix, from its concurrence.");

    rt::ClassBuilder cb(m, "EntanglementMeasure", {}, "Every applicable entanglement measure of one state.");
    cb.method("__init__", rt::sig<InitArgs>({Arg("state", Kind::Array)}), measure_init,
              "Keep state as a density matrix: a state vector becomes its outer product.")
        .method("compute_all_measures", {}, compute_all, "The measures that apply, None where one fails.")
        .method("is_entangled", rt::sig<IsEntangledArgs>({Arg("threshold", Kind::Float).def(1e-6)}),
                measure_is_entangled, "Whether the negativity exceeds the threshold.");
    cb.build();
}

} // namespace

LUMORA_MODULE(measures, m) {
    // The class methods look up attributes through these names, so they are interned before build
    // registers the methods.
    N.intern_all();
    ent::load_module(m, {"Optional", "Tuple"});
    // Imported at load time, so this module needs SciPy even for callers that use neither
    // function.
    nb::object sla = rt::import("scipy.linalg");
    m.attr("sqrtm") = sla.attr("sqrtm");
    m.attr("logm") = sla.attr("logm");
    m.attr("__doc__") = "Bipartite entanglement measures and their summary.";
    build(m);
}
