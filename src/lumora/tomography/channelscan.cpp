// Process tomography: the Pauli transfer matrix of a channel fitted to
// recorded (input, output) density matrices, the chi matrix that follows
// from it, and the process and average gate fidelities.
#include <lumora/circuit/convert.hpp>
#include <lumora/engine/tomography.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>
#include <lumora/tomography/common.hpp>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace eng = lumora::engine;
namespace lc = lumora::circuit;
namespace tomo = lumora::tomography;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using cplx = std::complex<double>;

namespace {

// Recorded pairs of density matrices are converted to Pauli coordinates, and a least-squares fit
// over them yields the transfer matrix R, from which chi and the average fidelity follow.
// ProcessTomography keeps the pairs and the qubit count but caches no fit, so each reconstruction
// solves again from the current pairs. The module-level functions create such an object, feed it
// through add_input_output and call its methods by name. Enough pairs must be added first: the
// inputs have to span all 4^n dimensions of the operator space. product_states generates input
// sets that do.
LUMORA_NAMES(n_qubits, dim, input_states, input_output_pairs, _default_input_states, reconstruct_chi_matrix,
             reconstruct_pauli_transfer_matrix, average_gate_fidelity, add_input_output);

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Globals globals;

// Reads the attribute anew at each use, so a value assigned after construction goes through
// qubit_count as well.
int n_of(nb::handle self) {
    return tomo::qubit_count(rt::getattr(self, N.n_qubits), eng::kMaxProcessTomographyQubits, "process tomography");
}

// One-qubit states |0>, |1>, |+>, |+i>, |->, |-i> with their element kinds
// (0 integer, 1 real, 2 complex).
struct OneQubit {
    // The 2x2 matrix in row-major order: m[row * 2 + column].
    cplx m[4];
    int kind;
};
// The order matters. The first four matrices are linearly independent, so their products with k =
// 4 already span the operator space; k = 6 adds the other eigenstates of X and Y and makes the set
// overcomplete.
const OneQubit kStates[6] = {
    {{1, 0, 0, 0}, 0},           {{0, 0, 0, 1}, 0},
    {{0.5, 0.5, 0.5, 0.5}, 1},   {{0.5, cplx(0, -0.5), cplx(0, 0.5), 0.5}, 2},
    {{0.5, -0.5, -0.5, 0.5}, 1}, {{0.5, cplx(0, 0.5), cplx(0, -0.5), 0.5}, 2},
};

// Tensor products of the first `k` one-qubit states over n qubits, qubit 0
// the leftmost factor, in counting order (qubit 0's choice most significant).
nb::object product_states(int n, int k) {
    nb::list out;
    const size_t d = size_t(1) << n;
    size_t total = 1;
    // total is k^n, for instance 6 * 6 = 36 states for two qubits and k = 6.
    for (int i = 0; i < n; ++i) total *= (size_t) k;
    std::vector<int> choice((size_t) n, 0);
    for (size_t t = 0; t < total; ++t) {
        // Reads t as an n-digit number in base k, last qubit first. With n = 2 and k = 6, t = 8
        // gives 8 % 6 = 2 for qubit 1 and then 1 for qubit 0, which is |1> times |+>.
        size_t v = t;
        int kind = 0;
        for (int q = n - 1; q >= 0; --q) {
            choice[(size_t) q] = (int) (v % (size_t) k);
            v /= (size_t) k;
            // The product takes the widest element kind among its factors, so a single |+i> or
            // |-i> makes the whole matrix complex.
            kind = std::max(kind, kStates[choice[(size_t) q]].kind);
        }
        std::vector<cplx> m(d * d);
        for (size_t r = 0; r < d; ++r)
            for (size_t c = 0; c < d; ++c) {
                cplx e = 1.0;
                for (int q = 0; q < n; ++q) {
                    // Qubit 0 belongs to the highest bit of the row and column index. For n = 2, r
                    // = 2 and c = 0, qubit 0 contributes m[2] and qubit 1 contributes m[0].
                    const int sh = n - 1 - q;
                    e *= kStates[choice[(size_t) q]].m[((r >> sh) & 1) * 2 + ((c >> sh) & 1)];
                }
                m[r * d + c] = e;
            }
        nb::object arr = rt::to_numpy(std::move(m), {d, d});
        // real is a view into the complex array; the copy gives the result its own float64
        // storage, so the complex buffer can be freed.
        if (kind == 1) arr = arr.attr("real").attr("copy")();
        else if (kind == 0) arr = arr.attr("real").attr("astype")("int64");
        out.append(arr);
        rt::check_signals_every(t, 256);
    }
    return out;
}

// Integer and real input is widened to complex128 before the shape test. The shape has to be
// exactly (d, d), so a flat array of d * d values is rejected.
std::vector<cplx> matrix_of(nb::handle x, size_t d, const char *what) {
    nb::object arr = rt::numpy().attr("asarray")(x, nb::arg("dtype") = "complex128");
    if (!rt::equal(arr.attr("shape"), nb::make_tuple(d, d)))
        rt::raise_value_error(std::string(what) + " must be a " + std::to_string(d) + "x" + std::to_string(d) +
                              " density matrix, got shape " + rt::str(arr.attr("shape")));
    return rt::from_array<cplx>(arr, "complex128");
}

// The Pauli transfer matrix (public order, row-major) fitted by least squares.
std::vector<double> fit_ptm(nb::handle self, int n) {
    // D = 4^n counts the Pauli strings on n qubits: 4 for one qubit, 16 for two. R is D x D.
    const size_t d = size_t(1) << n, D = d * d;
    std::vector<nb::object> pairs = rt::seq_items(rt::getattr(self, N.input_output_pairs));
    const std::vector<std::uint32_t> codes = eng::pauli_codes_public_order(n);
    // Row p holds the Pauli coordinates of pair p, the input in a and the output in b.
    std::vector<double> a(pairs.size() * D), b(pairs.size() * D);
    for (size_t p = 0; p < pairs.size(); ++p) {
        std::vector<nb::object> two = rt::seq_items(pairs[p]);
        if (two.size() != 2) rt::raise_value_error("input_output_pairs entries must be (input, output) pairs");
        std::vector<cplx> in = matrix_of(two[0], d, "input state"), out = matrix_of(two[1], d, "output state");
        auto coords = lc::engine_call(
            [&] { return std::make_pair(eng::pauli_expectations(n, in), eng::pauli_expectations(n, out)); });
        // codes[u] is the engine's index of the Pauli string at public position u, so the columns
        // of both matrices, and hence R, end up in public order. Pauli expectations of a Hermitian
        // matrix are real, so taking the real part loses nothing for a density matrix.
        for (size_t u = 0; u < D; ++u) {
            a[p * D + u] = coords.first[codes[u]].real();
            b[p * D + u] = coords.second[codes[u]].real();
        }
    }
    long long rank = 0;
    nb::object solution;
    // Without pairs the solver is skipped and rank stays 0. The rank test below then raises,
    // before the unset solution would be read.
    if (!pairs.empty()) {
        const size_t m = pairs.size();
        nb::object A = rt::to_numpy(std::move(a), {m, D}), B = rt::to_numpy(std::move(b), {m, D});
        nb::tuple res =
            nb::borrow<nb::tuple>(rt::numpy().attr("linalg").attr("lstsq")(A, B, nb::arg("rcond") = nb::none()));
        // lstsq returns the solution, residuals, rank and singular values, in that order.
        rank = nb::cast<long long>(res[2]);
        solution = nb::borrow(res[0]);
    }
    // Below full rank, many R fit the pairs equally well and lstsq would quietly return the one of
    // least norm. One qubit with just |0> and |1> recorded has rank 2 of 4 and is refused, as is
    // any set of fewer than D pairs.
    if (rank < (long long) D)
        rt::raise_value_error("the recorded input states span " + std::to_string(rank) +
                              " dimensions of the operator space; a " + std::to_string(n) + "-qubit process needs " +
                              std::to_string(D));
    // out = R in, so the solution X of A X = B is R transposed.
    std::vector<double> x = rt::from_array<double>(solution, "float64"), r(D * D);
    for (size_t i = 0; i < D; ++i)
        for (size_t j = 0; j < D; ++j) r[i * D + j] = x[j * D + i];
    return r;
}

LUMORA_ARGS(InitArgs, self, n_qubits, input_states);
// n_qubits is stored first because both n_of and the default states read it back from the object.
// The size test runs before the default states are made, as their number and their size both grow
// as 4^n.
nb::object init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, N.n_qubits, a[InitArgs::n_qubits]);
    nb::object n = rt::convert_int(a[InitArgs::n_qubits], "n_qubits");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    // The conversion returns -1 for a real -1, for an error and for an overflow. Only an error
    // sets a Python exception; an overflow such as 2**70 shows up in the flag alone, which is why
    // the next test looks at it separately.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0 || v > eng::kMaxProcessTomographyQubits) n_of(self); // raises the size error
    rt::setattr(self, N.dim, rt::power(nb::int_(2), n));
    rt::setattr(self, N.input_states, tomo::given_or_default(self, a[InitArgs::input_states], N._default_input_states));
    rt::setattr(self, N.input_output_pairs, nb::list());
    return nb::none();
}

LUMORA_ARGS(AddPairArgs, self, input_state, output_state);
nb::object add_pair(Args &a) {
    // Nothing is checked when a pair is recorded. A wrong shape or a non-numeric entry surfaces in
    // fit_ptm, at the first reconstruction.
    nb::object pairs = rt::getattr(a.self(), N.input_output_pairs);
    nb::object pair = nb::make_tuple(a[AddPairArgs::input_state], a[AddPairArgs::output_state]);
    // The direct append is kept for plain lists. A list subclass or another container assigned to
    // the attribute has its own append method called.
    if (PyList_CheckExact(pairs.ptr())) rt::check(PyList_Append(pairs.ptr(), pair.ptr()) == 0);
    else rt::steal_or_throw(PyObject_CallMethod(pairs.ptr(), "append", "O", pair.ptr()));
    return nb::none();
}

nb::object ptm(Args &a) {
    const int n = n_of(a.self());
    const size_t D = size_t(1) << (2 * n);
    return rt::to_numpy(fit_ptm(a.self(), n), {D, D});
}

// Fits R first and converts it, so chi needs the same full-rank set of inputs as the transfer
// matrix.
nb::object chi(Args &a) {
    const int n = n_of(a.self());
    const size_t D = size_t(1) << (2 * n);
    std::vector<double> r = fit_ptm(a.self(), n);
    return rt::to_numpy(lc::engine_call([&] { return eng::chi_from_ptm(n, r); }), {D, D});
}

LUMORA_ARGS(ProcessFidelityArgs, self, target_process);
nb::object process_fidelity(Args &a) {
    // Called by name through the object, so a subclass that overrides the reconstruction is
    // respected. The target is multiplied as given and must therefore be a chi matrix in the same
    // Pauli order.
    nb::object c = rt::call_method(a.self(), N.reconstruct_chi_matrix);
    nb::object prod = rt::matmul(c, a[ProcessFidelityArgs::target_process], false);
    const double f = rt::to_double(rt::numpy().attr("real")(rt::numpy().attr("trace")(prod)));
    return rt::numpy().attr("clip")(rt::py_float(f), 0, 1);
}

// Compares the channel with the identity, since no target is passed in. For one qubit, the
// identity has tr R = 4, giving (4 / 2 + 1) / 3 = 1; full depolarising has tr R = 1, giving (0.5 +
// 1) / 3 = 0.5.
nb::object average_gate_fidelity(Args &a) {
    nb::handle self = a.self();
    // With nothing recorded the result is 0.0 instead of the rank error that the reconstructions
    // raise. Too few pairs still raise in fit_ptm.
    if (rt::length(rt::getattr(self, N.input_output_pairs)) == 0) return rt::py_float(0.0);
    const int n = n_of(self);
    const size_t D = size_t(1) << (2 * n);
    const double d = std::ldexp(1.0, n);
    std::vector<double> r = fit_ptm(self, n);
    double tr = 0.0;
    for (size_t i = 0; i < D; ++i) tr += r[i * D + i];
    return rt::numpy().attr("float64")((tr / d + 1.0) / (d + 1.0));
}

// Python's `a, b = item`.
std::pair<nb::object, nb::object> unpack2(nb::handle item) {
    PyObject *it = PyObject_GetIter(item.ptr());
    if (!it) {
        PyErr_Clear();
        rt::raise_type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(item.ptr())->tp_name + " object");
    }
    nb::object iter = nb::steal(it);
    nb::object vals[3];
    int got = 0;
    // Stops at the third value, which is enough to know that there are too many, so even an
    // endless iterator ends here.
    while (got < 3) {
        PyObject *v = PyIter_Next(iter.ptr());
        if (!v) {
            // PyIter_Next returns null both at the end and on failure; only a pending exception
            // tells them apart.
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        vals[got++] = nb::steal(v);
    }
    if (got > 2) rt::raise_value_error("too many values to unpack (expected 2)");
    if (got < 2) rt::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
    return {vals[0], vals[1]};
}
// method names the reconstruction to call at the end, which lets one helper serve both the
// transfer matrix and the chi matrix functions.
nb::object from_pairs(nb::handle pairs, nb::handle n_qubits, const rt::Immortal &method) {
    nb::object obj = globals("ProcessTomography")(n_qubits);
    for (nb::object &item : rt::seq_items(pairs)) {
        auto [in, out] = unpack2(item);
        rt::call_method(obj, N.add_input_output, {in.ptr(), out.ptr()});
    }
    return rt::call_method(obj, method);
}

LUMORA_ARGS(ReconstructArgs, quantum_process, n_qubits, n_measurements);
nb::object reconstruct_process(Args &a) {
    nb::handle process = a[ReconstructArgs::quantum_process], n_qubits = a[ReconstructArgs::n_qubits];
    nb::object obj = globals("ProcessTomography")(n_qubits);
    const int n = tomo::qubit_count(n_qubits, eng::kMaxProcessTomographyQubits, "process tomography");
    // All 6^n states are built before the first call of process: 6 for one qubit, 36 for two. Each
    // is passed to the channel and recorded with what it returns, in generation order. An
    // exception from the channel ends the run with no partial result.
    for (nb::object &state : rt::seq_items(product_states(n, 6))) {
        nb::object out = rt::call1(process, state);
        rt::call_method(obj, N.add_input_output, {state.ptr(), out.ptr()});
    }
    nb::dict d;
    // Each of these three methods makes its own fit from the same pairs, so the work is done three
    // times but the results agree with each other.
    d["chi_matrix"] = rt::call_method(obj, N.reconstruct_chi_matrix);
    d["ptm"] = rt::call_method(obj, N.reconstruct_pauli_transfer_matrix);
    d["average_fidelity"] = rt::call_method(obj, N.average_gate_fidelity);
    return d;
}

LUMORA_ARGS(QubitsArgs, n_qubits);
LUMORA_ARGS(PairsArgs, input_output_pairs, n_qubits);

void build(nb::module_ m) {
    rt::ClassBuilder cb(m, "ProcessTomography", {}, "Process reconstruction from input and output density matrices.");
    cb.method("__init__", rt::sig<InitArgs>({Arg("n_qubits", Kind::Int), Arg("input_states", Kind::List).none()}), init,
              "Prepare tomography of an n_qubits channel.\n\n"
              "input_states (density matrices) defaults, when None or empty, to the 4^n products of\n"
              "|0>, |1>, |+> and |+i>, qubit 0 the leftmost factor.")
        .method("add_input_output", rt::sig<AddPairArgs>({Arg("input_state"), Arg("output_state")}), add_pair,
                "Records one input state and the channel's output for it.")
        .method("reconstruct_chi_matrix", {}, chi,
                "chi with E(rho) = sum chi_mn P_m rho P_n (trace 1 if trace-preserving).")
        .method("reconstruct_pauli_transfer_matrix", {}, ptm, "R with tr(P_i E(rho)) = sum_j R_ij tr(P_j rho).")
        .method("process_fidelity", rt::sig<ProcessFidelityArgs>({Arg("target_process")}), process_fidelity,
                "Re tr(chi T), clipped to [0, 1].")
        .method("average_gate_fidelity", {}, average_gate_fidelity, "(tr R / d + 1) / (d + 1).")
        .method(
            "_default_input_states", {}, [](Args &a) -> nb::object { return product_states(n_of(a.self()), 4); },
            "Tensor products of |0>, |1>, |+>, |+i> (4^n states).");
    cb.build();
    rt::def(
        m, "generate_input_states", rt::sig<QubitsArgs>({Arg("n_qubits", Kind::Int)}),
        [](Args &a) -> nb::object {
            return product_states(
                tomo::qubit_count(a[QubitsArgs::n_qubits], eng::kMaxProcessTomographyQubits, "process tomography"), 6);
        },
        "Tensor products of the six one-qubit Pauli eigenstates (6^n states).");
    const auto pairs_sig = rt::sig<PairsArgs>({Arg("input_output_pairs", Kind::List), Arg("n_qubits", Kind::Int)});
    rt::def(
        m, "pauli_transfer_matrix", pairs_sig,
        [](Args &a) {
            return from_pairs(a[PairsArgs::input_output_pairs], a[PairsArgs::n_qubits],
                              N.reconstruct_pauli_transfer_matrix);
        },
        "Pauli transfer matrix of recorded pairs.");
    rt::def(
        m, "chi_matrix_reconstruction", pairs_sig,
        [](Args &a) {
            return from_pairs(a[PairsArgs::input_output_pairs], a[PairsArgs::n_qubits], N.reconstruct_chi_matrix);
        },
        "Chi matrix of recorded pairs.");
    rt::def(m, "reconstruct_process",
            rt::sig<ReconstructArgs>(
                {Arg("quantum_process"), Arg("n_qubits", Kind::Int), Arg("n_measurements", Kind::Int).def(100)}),
            reconstruct_process, "Chi matrix, Pauli transfer matrix and average fidelity of a callable channel.");
}

} // namespace

// globals is bound to the module before anything else because from_pairs and reconstruct_process
// look up ProcessTomography through it at call time.
LUMORA_MODULE(channelscan, m) {
    globals.bind(m);
    N.intern_all();
    m.attr("np") = rt::numpy();
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    m.attr("__doc__") = "Process tomography in the Pauli basis.";
    build(m);
}
