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

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

struct State {
    rt::Immortal a_n_qubits, a_measurement_bases, a_measurements, m_default_bases, m_linear, m_mle, m_reconstruct,
        m_matrix_sqrt, m_add_measurement;
};
State St;

nb::object np() { return nb::borrow(rt::numpy()); }

int n_of(nb::handle self) {
    return tomo::qubit_count(rt::getattr(self, St.a_n_qubits), eng::kMaxStateTomographyQubits, "state tomography");
}

nb::object labels(int n) {
    size_t total = 1;
    for (int i = 0; i < n; ++i) total *= 3;
    nb::list out;
    static const char letters[3] = {'Z', 'X', 'Y'};
    std::string s((size_t) n, 'Z');
    for (size_t i = 0; i < total; ++i) {
        size_t v = i;
        for (int q = n - 1; q >= 0; --q) {
            s[(size_t) q] = letters[v % 3];
            v /= 3;
        }
        out.append(rt::text(s));
    }
    return out;
}

bool valid_label(const std::string &s, int n) {
    if (s.size() != (size_t) n) return false;
    for (char c : s)
        if (c != 'X' && c != 'Y' && c != 'Z') return false;
    return true;
}

// The recorded vectors under labels of n letters X/Y/Z; others are ignored.
std::vector<eng::BasisData> recorded(nb::handle self, int n) {
    nb::object meas = rt::getattr(self, St.a_measurements);
    const size_t d = size_t(1) << n;
    std::vector<eng::BasisData> out;
    for (auto &[key, value] : rt::dict_items(meas)) {
        if (!PyUnicode_Check(key.ptr())) continue;
        Py_ssize_t len = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(key.ptr(), &len);
        if (!utf8) {
            PyErr_Clear();
            continue;
        }
        std::string label(utf8, (size_t) len);
        if (!valid_label(label, n)) continue;
        nb::object arr = np().attr("asarray")(value, nb::arg("dtype") = "float64");
        const long long nd = nb::cast<long long>(arr.attr("ndim"));
        if (nd != 1)
            rt::raise_value_error("probabilities for basis '" + label + "' must be a one-dimensional vector");
        std::vector<double> p = rt::from_array<double>(arr, "float64");
        if (p.size() < d)
            rt::raise(PyExc_IndexError, "index " + std::to_string(p.size()) + " is out of bounds for axis 0 with size " +
                                            std::to_string(p.size()) + " (basis '" + label + "' needs " +
                                            std::to_string(d) + " probabilities)");
        p.resize(d);
        out.push_back({std::move(label), std::move(p)});
    }
    return out;
}

nb::object one_by_one() {
    std::vector<double> one{1.0};
    return rt::to_numpy(std::move(one), {1, 1});
}

nb::object reconstruct_with(nb::handle self, bool mle) {
    const int n = n_of(self);
    if (n == 0) return one_by_one();
    std::vector<eng::BasisData> data = recorded(self, n);
    std::vector<cplx> rho = lc::engine_call(
        [&] { return mle ? eng::maximum_likelihood(n, data) : eng::linear_inversion(n, data); });
    const size_t d = size_t(1) << n;
    return rt::to_numpy(std::move(rho), {d, d});
}

nb::object init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, St.a_n_qubits, a[1]);
    nb::object bases = nb::borrow(a[2]);
    if (bases.is_none() || PyList_GET_SIZE(bases.ptr()) == 0) bases = rt::call_method(self, St.m_default_bases);
    rt::setattr(self, St.a_measurement_bases, bases);
    rt::setattr(self, St.a_measurements, nb::dict());
    return nb::none();
}

nb::object add_measurement(Args &a) {
    nb::object meas = rt::getattr(a.self(), St.a_measurements);
    rt::check(PyObject_SetItem(meas.ptr(), a[1].ptr(), a[2].ptr()) == 0);
    return nb::none();
}

nb::object reconstruct(Args &a) {
    const std::string method = a.to_string(1);
    if (method == "linear") return rt::call_method(a.self(), St.m_linear);
    if (method == "mle") return rt::call_method(a.self(), St.m_mle);
    rt::raise_value_error("Unknown method: " + method);
}

nb::object matrix_sqrt(Args &a) {
    nb::object res = np().attr("linalg").attr("eigh")(a[1]);
    nb::object w = nb::borrow(res[0]), v = nb::borrow(res[1]);
    nb::object root = np().attr("sqrt")(np().attr("maximum")(w, 0));
    nb::object diag = np().attr("diag")(root);
    nb::object left = rt::steal_or_throw(PyNumber_MatrixMultiply(v.ptr(), diag.ptr()));
    nb::object vh = v.attr("conj")().attr("T");
    return rt::steal_or_throw(PyNumber_MatrixMultiply(left.ptr(), vh.ptr()));
}

nb::object fidelity(Args &a) {
    nb::handle self = a.self();
    nb::object rho = rt::call_method(self, St.m_reconstruct);
    nb::object s = rt::call_method(self, St.m_matrix_sqrt, {rho.ptr()});
    nb::object p = rt::steal_or_throw(PyNumber_MatrixMultiply(s.ptr(), a[1].ptr()));
    p = rt::steal_or_throw(PyNumber_MatrixMultiply(p.ptr(), s.ptr()));
    nb::object root = rt::call_method(self, St.m_matrix_sqrt, {p.ptr()});
    const double tr = rt::to_double(np().attr("real")(np().attr("trace")(root)));
    return np().attr("clip")(nb::float_(tr * tr), 0, 1);
}

nb::object run(nb::handle measurements, nb::handle n_qubits, const char *method) {
    nb::object obj = own_class("StateTomoGraphy")(n_qubits);
    for (auto &[key, value] : rt::dict_items(measurements)) rt::call_method(obj, St.m_add_measurement, {key.ptr(), value.ptr()});
    nb::object m = nb::str(method);
    return rt::call_method(obj, St.m_reconstruct, {m.ptr()});
}

void build(nb::module_ m) {
    rt::ClassBuilder cb(m, "StateTomoGraphy", {}, "Density matrix reconstruction from Pauli-basis measurements.");
    cb.method("__init__", {Arg("n_qubits", Kind::Int), Arg("measurement_bases", Kind::List).none()}, init)
        .method("add_measurement", {Arg("basis", Kind::Str), Arg("probabilities")}, add_measurement,
                "Records the outcome probabilities of one basis.")
        .method("reconstruct", {Arg("method", Kind::Str).def("linear")}, reconstruct,
                "The density matrix by \"linear\" inversion or \"mle\".")
        .method("fidelity", {Arg("target_state")}, fidelity, "Uhlmann fidelity of the linear reconstruction.")
        .method("_default_bases", {},
                [](Args &a) -> nb::object { return labels(n_of(a.self())); }, "All 3^n Pauli basis labels.")
        .method("_linear_inversion", {}, [](Args &a) { return reconstruct_with(a.self(), false); },
                "rho = sum <P> P / 2^n from the recorded bases.")
        .method("_maximum_likelihood", {}, [](Args &a) { return reconstruct_with(a.self(), true); },
                "Iterative maximum-likelihood estimate (a physical state).")
        .method("_matrix_sqrt", {Arg("matrix")}, matrix_sqrt, "Square root of a Hermitian PSD matrix.");
    cb.build();
    rt::def(m, "generate_measurement_bases", {Arg("n_qubits", Kind::Int)},
            [](Args &a) -> nb::object {
                return labels(tomo::qubit_count(a[0], eng::kMaxStateTomographyQubits, "state tomography"));
            },
            "All 3^n labels over Z, X, Y, qubit 0 first.");
    rt::def(m, "linear_inversion", {Arg("measurements", Kind::Dict), Arg("n_qubits", Kind::Int)},
            [](Args &a) { return run(a[0], a[1], "linear"); }, "Linear-inversion reconstruction in one call.");
    rt::def(m, "maximum_likelihood_estimation", {Arg("measurements", Kind::Dict), Arg("n_qubits", Kind::Int)},
            [](Args &a) { return run(a[0], a[1], "mle"); }, "Maximum-likelihood reconstruction in one call.");
    rt::def(m, "reconstruct_state",
            {Arg("measurements", Kind::Dict), Arg("n_qubits", Kind::Int), Arg("method", Kind::Str).def("linear")},
            [](Args &a) {
                std::string method = a.to_string(2);
                return run(a[0], a[1], method.c_str());
            },
            "Reconstruction by the named method in one call.");
}

} // namespace

LUMORA_MODULE(slicescan, m) {
    own_globals.set(m.attr("__dict__"));
    rt::intern(St.a_n_qubits, "n_qubits");
    rt::intern(St.a_measurement_bases, "measurement_bases");
    rt::intern(St.a_measurements, "measurements");
    rt::intern(St.m_default_bases, "_default_bases");
    rt::intern(St.m_linear, "_linear_inversion");
    rt::intern(St.m_mle, "_maximum_likelihood");
    rt::intern(St.m_reconstruct, "reconstruct");
    rt::intern(St.m_matrix_sqrt, "_matrix_sqrt");
    rt::intern(St.m_add_measurement, "add_measurement");
    m.attr("np") = rt::numpy();
    nb::object core = rt::import("lumora.core");
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    m.attr("GateType") = core.attr("GateType");
    m.attr("minimize") = rt::import("scipy.optimize").attr("minimize");
    m.attr("__doc__") = "State tomography from Pauli-basis measurement statistics.";
    build(m);
}
