// State tomography: a density matrix reconstructed from the outcome
// probabilities measured in Pauli bases, by linear inversion or maximum
// likelihood, and its fidelity with a target.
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

// Each name listed here becomes a member of N, used below for attribute and method lookups.
// N.intern_all() in the module initialiser has to run before any of those lookups, so a new name
// belongs in this list first.
LUMORA_NAMES(n_qubits, measurement_bases, measurements, _default_bases, _linear_inversion, _maximum_likelihood,
             reconstruct, _matrix_sqrt, add_measurement);

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Globals globals;

// The attribute is read and range-checked again on every call, so a changed n_qubits takes effect
// at the next reconstruction. Zero has its own branch in reconstruct_with.
int n_of(nb::handle self) {
    return tomo::qubit_count(rt::getattr(self, N.n_qubits), eng::kMaxStateTomographyQubits, "state tomography");
}

// Builds the labels by counting from 0 to 3^n - 1 in base 3, one digit per qubit. For n = 0 the
// product stays 1 and the list holds a single empty label.
nb::object labels(int n) {
    size_t total = 1;
    for (int i = 0; i < n; ++i) total *= 3;
    nb::list out;
    static const char letters[3] = {'Z', 'X', 'Y'};
    std::string s((size_t) n, 'Z');
    for (size_t i = 0; i < total; ++i) {
        size_t v = i;
        // Digits are peeled off from the right, so the last qubit varies fastest and qubit 0 is
        // the leftmost letter. With n = 2 and i = 5, 5 % 3 = 2 gives 'Y' for qubit 1, then 5 / 3 =
        // 1 gives 'X' for qubit 0: "XY".
        for (int q = n - 1; q >= 0; --q) {
            s[(size_t) q] = letters[v % 3];
            v /= 3;
        }
        out.append(rt::text(s));
    }
    return out;
}

// Compares bytes, so lower-case letters and any non-ASCII text fail. recorded() relies on this to
// decide which dictionary keys count.
bool valid_label(const std::string &s, int n) {
    if (s.size() != (size_t) n) return false;
    for (char c : s)
        if (c != 'X' && c != 'Y' && c != 'Z') return false;
    return true;
}

// The recorded vectors under labels of n letters X/Y/Z; others are ignored.
std::vector<eng::BasisData> recorded(nb::handle self, int n) {
    nb::object meas = rt::getattr(self, N.measurements);
    const size_t d = size_t(1) << n;
    std::vector<eng::BasisData> out;
    for (auto &[key, value] : rt::dict_items(meas)) {
        if (!PyUnicode_Check(key.ptr())) continue;
        Py_ssize_t len = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(key.ptr(), &len);
        // A str holding a lone surrogate has no UTF-8 form, and the failed conversion leaves a
        // Python exception pending. It must be cleared before the key is skipped, or it would
        // surface in a later, unrelated call.
        if (!utf8) {
            PyErr_Clear();
            continue;
        }
        std::string label(utf8, (size_t) len);
        if (!valid_label(label, n)) continue;
        // Conversion comes after the label test, so an entry that is going to be ignored can hold
        // any value without raising. Lists and integer arrays are accepted because asarray turns
        // them into float64.
        nb::object arr = rt::numpy().attr("asarray")(value, nb::arg("dtype") = "float64");
        const long long nd = nb::cast<long long>(arr.attr("ndim"));
        if (nd != 1) rt::raise_value_error("probabilities for basis '" + label + "' must be a one-dimensional vector");
        std::vector<double> p = rt::from_array<double>(arr, "float64");
        // Too few entries is an error, while extra ones are cut off by the resize below. For n =
        // 2, d is 4: a vector of 3 raises, and one of 6 keeps its first 4 values unnormalised.
        if (p.size() < d)
            rt::raise(PyExc_IndexError, "index " + std::to_string(p.size()) +
                                            " is out of bounds for axis 0 with size " + std::to_string(p.size()) +
                                            " (basis '" + label + "' needs " + std::to_string(d) + " probabilities)");
        p.resize(d);
        // The label is moved only here because the error messages above still need it.
        out.push_back({std::move(label), std::move(p)});
    }
    return out;
}

nb::object one_by_one() {
    std::vector<double> one{1.0};
    return rt::to_numpy(std::move(one), {1, 1});
}

// Shared body of _linear_inversion and _maximum_likelihood. All Python data is copied into C++
// vectors first, so the lambda given to engine_call touches no Python object.
nb::object reconstruct_with(nb::handle self, bool mle) {
    const int n = n_of(self);
    // With no qubits the state is the 1 x 1 matrix [1], returned before the measurements are even
    // looked at.
    if (n == 0) return one_by_one();
    std::vector<eng::BasisData> data = recorded(self, n);
    std::vector<cplx> rho =
        lc::engine_call([&] { return mle ? eng::maximum_likelihood(n, data) : eng::linear_inversion(n, data); });
    const size_t d = size_t(1) << n;
    return rt::to_numpy(std::move(rho), {d, d});
}

LUMORA_ARGS(InitArgs, self, n_qubits, measurement_bases);
// n_qubits has to be stored first: the default for the bases comes from _default_bases, which
// reads it back from self. Reconstruction goes by the keys of measurements, not by
// measurement_bases.
nb::object init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, N.n_qubits, a[InitArgs::n_qubits]);
    rt::setattr(self, N.measurement_bases,
                tomo::given_or_default(self, a[InitArgs::measurement_bases], N._default_bases));
    rt::setattr(self, N.measurements, nb::dict());
    return nb::none();
}

LUMORA_ARGS(AddMeasurementArgs, self, basis, probabilities);
// Stores the value unchecked under its basis, replacing an earlier entry for the same label. Shape
// and length are examined only when recorded() reads them, so a bad vector raises at
// reconstruction.
nb::object add_measurement(Args &a) {
    nb::object meas = rt::getattr(a.self(), N.measurements);
    rt::set_item(meas, a[AddMeasurementArgs::basis], a[AddMeasurementArgs::probabilities]);
    return nb::none();
}

LUMORA_ARGS(ReconstructArgs, self, method);
// Dispatches through the Python methods, so a subclass that overrides either one is honoured. The
// match is exact and case-sensitive; other names raise ValueError.
nb::object reconstruct(Args &a) {
    const std::string method = a.to_string(ReconstructArgs::method);
    if (method == "linear") return rt::call_method(a.self(), N._linear_inversion);
    if (method == "mle") return rt::call_method(a.self(), N._maximum_likelihood);
    rt::raise_value_error("Unknown method: " + method);
}

LUMORA_ARGS(MatrixSqrtArgs, self, matrix);
// Computes V diag(sqrt(w)) V^H from the eigendecomposition of the matrix. eigh assumes a Hermitian
// argument and by default reads only its lower triangle, so an asymmetric input is not detected.
nb::object matrix_sqrt(Args &a) {
    // eigh refuses object arrays, so both products here are numeric.
    nb::object res = rt::numpy().attr("linalg").attr("eigh")(a[MatrixSqrtArgs::matrix]);
    nb::object w = nb::borrow(res[0]), v = nb::borrow(res[1]);
    // Linear inversion can yield slightly negative eigenvalues, and their square root would be
    // NaN. An eigenvalue of -0.01 is raised to 0 here, which means the result squared need not
    // equal the input.
    nb::object root = rt::numpy().attr("sqrt")(rt::numpy().attr("maximum")(w, 0));
    nb::object diag = rt::numpy().attr("diag")(root);
    nb::object left = rt::steal_or_throw(PyNumber_MatrixMultiply(v.ptr(), diag.ptr()));
    nb::object vh = v.attr("conj")().attr("T");
    return rt::steal_or_throw(PyNumber_MatrixMultiply(left.ptr(), vh.ptr()));
}

LUMORA_ARGS(FidelityArgs, self, target_state);
// Evaluates (tr sqrt(s T s))^2, where s is the root of the reconstruction and T the target density
// matrix. For rho = diag(1, 0) and T = diag(0.5, 0.5), s T s is diag(0.5, 0), the trace of its
// root is about 0.707, and the fidelity is 0.5.
nb::object fidelity(Args &a) {
    nb::handle self = a.self();
    // No method is passed, so the signature's default, "linear", applies.
    nb::object rho = rt::call_method(self, N.reconstruct);
    nb::object s = rt::call_method(self, N._matrix_sqrt, {rho.ptr()});
    nb::object p = rt::matmul(rt::matmul(s, a[FidelityArgs::target_state], false), s, false);
    nb::object root = rt::call_method(self, N._matrix_sqrt, {p.ptr()});
    const double tr = rt::to_double(rt::numpy().attr("real")(rt::numpy().attr("trace")(root)));
    // Clamped eigenvalues can push the square past 1. A reconstruction diag(1.1, -0.1) against
    // diag(1, 0) gives 1.1, which the clip brings back to 1.
    return rt::numpy().attr("clip")(rt::py_float(tr * tr), 0, 1);
}

// Goes through the same class and methods a Python caller would use, so the one-call functions and
// the class share their checks. The method name is examined last, after every measurement has been
// stored.
nb::object run(nb::handle measurements, nb::handle n_qubits, const char *method) {
    nb::object obj = globals("StateTomoGraphy")(n_qubits);
    for (auto &[key, value] : rt::dict_items(measurements))
        rt::call_method(obj, N.add_measurement, {key.ptr(), value.ptr()});
    nb::object m = nb::str(method);
    return rt::call_method(obj, N.reconstruct, {m.ptr()});
}

LUMORA_ARGS(QubitsArgs, n_qubits);
LUMORA_ARGS(RunArgs, measurements, n_qubits);
LUMORA_ARGS(RunByNameArgs, measurements, n_qubits, method);

// Registers the class first, then the module-level functions. Each signature lists its parameters
// in the order of the matching LUMORA_ARGS line, with self left out.
void build(nb::module_ m) {
    rt::ClassBuilder cb(m, "StateTomoGraphy", {}, "Density matrix reconstruction from Pauli-basis measurements.");
    cb.method("__init__", rt::sig<InitArgs>({Arg("n_qubits", Kind::Int), Arg("measurement_bases", Kind::List).none()}),
              init,
              "Prepare tomography of an n_qubits state.\n\n"
              "measurement_bases (labels over Z, X, Y, qubit 0 first) defaults, when None or empty, to\n"
              "all 3^n of them.")
        .method("add_measurement", rt::sig<AddMeasurementArgs>({Arg("basis", Kind::Str), Arg("probabilities")}),
                add_measurement, "Records the outcome probabilities of one basis.")
        .method("reconstruct", rt::sig<ReconstructArgs>({Arg("method", Kind::Str).def("linear")}), reconstruct,
                "The density matrix by \"linear\" inversion or \"mle\".")
        .method("fidelity", rt::sig<FidelityArgs>({Arg("target_state")}), fidelity,
                "Uhlmann fidelity of the linear reconstruction.")
        .method(
            "_default_bases", {}, [](Args &a) -> nb::object { return labels(n_of(a.self())); },
            "All 3^n Pauli basis labels.")
        .method(
            "_linear_inversion", {}, [](Args &a) { return reconstruct_with(a.self(), false); },
            "rho = sum <P> P / 2^n from the recorded bases.")
        .method(
            "_maximum_likelihood", {}, [](Args &a) { return reconstruct_with(a.self(), true); },
            "Iterative maximum-likelihood estimate (a physical state).")
        .method("_matrix_sqrt", rt::sig<MatrixSqrtArgs>({Arg("matrix")}), matrix_sqrt,
                "Square root of a Hermitian PSD matrix.");
    cb.build();
    rt::def(
        m, "generate_measurement_bases", rt::sig<QubitsArgs>({Arg("n_qubits", Kind::Int)}),
        [](Args &a) -> nb::object {
            // Needs no instance: the argument gets the same range check that n_of applies to the
            // attribute.
            return labels(
                tomo::qubit_count(a[QubitsArgs::n_qubits], eng::kMaxStateTomographyQubits, "state tomography"));
        },
        "All 3^n labels over Z, X, Y, qubit 0 first.");
    const auto run_sig = rt::sig<RunArgs>({Arg("measurements", Kind::Dict), Arg("n_qubits", Kind::Int)});
    rt::def(
        m, "linear_inversion", run_sig,
        [](Args &a) { return run(a[RunArgs::measurements], a[RunArgs::n_qubits], "linear"); },
        "Linear-inversion reconstruction in one call.");
    rt::def(
        m, "maximum_likelihood_estimation", run_sig,
        [](Args &a) { return run(a[RunArgs::measurements], a[RunArgs::n_qubits], "mle"); },
        "Maximum-likelihood reconstruction in one call.");
    rt::def(
        m, "reconstruct_state",
        rt::sig<RunByNameArgs>(
            {Arg("measurements", Kind::Dict), Arg("n_qubits", Kind::Int), Arg("method", Kind::Str).def("linear")}),
        [](Args &a) {
            using P = RunByNameArgs;
            // The string must outlive the call, since run receives only a pointer to its
            // characters.
            std::string method = a.to_string(P::method);
            return run(a[P::measurements], a[P::n_qubits], method.c_str());
        },
        "Reconstruction by the named method in one call.");
}

} // namespace

LUMORA_MODULE(slicescan, m) {
    // The module is bound before build registers anything, because run looks its class up through
    // globals at call time.
    globals.bind(m);
    N.intern_all();
    m.attr("np") = rt::numpy();
    nb::object core = rt::import("lumora.core");
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    m.attr("GateType") = core.attr("GateType");
    // scipy.optimize is imported while the module loads, not at the first reconstruction.
    m.attr("minimize") = rt::import("scipy.optimize").attr("minimize");
    m.attr("__doc__") = "State tomography from Pauli-basis measurement statistics.";
    build(m);
}
