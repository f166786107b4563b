// Dense quantum states from Python (vectors or density matrices) and the
// fidelity between them, shared by the entanglement and state-rendering
// modules. Fidelities are of the normalised states rho / tr(rho).
#pragma once
#include <lumora/circuit/convert.hpp>
#include <lumora/engine/density.hpp>
#include <lumora/engine/observables.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace lumora::entanglement {
namespace nb = nanobind;
using cplx = std::complex<double>;

// Largest density matrix built from a vector (2^12 x 2^12, 256 MiB).
inline constexpr size_t kMaxDenseDim = size_t(1) << engine::kMaxDenseQubits;

struct DenseState {
    bool vector = true;
    size_t dim = 0;         // vector length, or matrix rows
    std::vector<cplx> data; // row-major for matrices
};

// A 1-D array is a state vector; a 2-D square array a density matrix.
inline DenseState read_state(nb::handle x, const char *what = "state") {
    nb::object arr = rt::numpy().attr("asarray")(x, nb::arg("dtype") = "complex128");
    nb::tuple shape = nb::borrow<nb::tuple>(arr.attr("shape"));
    DenseState s;
    if (shape.size() == 1) {
        s.dim = nb::cast<size_t>(shape[0]);
    } else if (shape.size() == 2 && nb::cast<size_t>(shape[0]) == nb::cast<size_t>(shape[1])) {
        s.vector = false;
        s.dim = nb::cast<size_t>(shape[0]);
    } else {
        rt::raise_value_error(std::string(what) + " must be a state vector or a square density matrix, got shape " +
                              rt::str(shape));
    }
    s.data = rt::from_array<cplx>(arr, "complex128");
    return s;
}

// Refuses a matrix that differs from its conjugate transpose beyond 1e-8
// relative to its largest entry: eigh would read one triangle and answer wrong.
inline void check_hermitian(const std::vector<cplx> &m, size_t d, const char *what = "density matrix") {
    double scale = 0.0, worst = 0.0;
    for (size_t i = 0; i < d; ++i)
        for (size_t j = 0; j < d; ++j) {
            scale = std::max(scale, std::abs(m[i * d + j]));
            if (j >= i) worst = std::max(worst, std::abs(m[i * d + j] - std::conj(m[j * d + i])));
        }
    if (worst > 1e-8 * std::max(scale, 1e-300)) rt::raise_value_error(std::string(what) + " must be Hermitian");
}

// Eigenvalues w (ascending) and eigenvectors (columns of v, row-major) of a
// Hermitian matrix, through numpy.linalg.eigh.
inline void eigh(const std::vector<cplx> &m, size_t d, std::vector<double> &w, std::vector<cplx> &v) {
    std::vector<cplx> copy(m);
    nb::object arr = rt::to_numpy(std::move(copy), {d, d});
    nb::object res = rt::numpy().attr("linalg").attr("eigh")(arr);
    w = rt::from_array<double>(nb::borrow(res[0]), "float64");
    v = rt::from_array<cplx>(nb::borrow(res[1]), "complex128");
}

// Row-major product through NumPy's matmul (BLAS).
inline std::vector<cplx> matmul(const std::vector<cplx> &a, const std::vector<cplx> &b, size_t d) {
    std::vector<cplx> ca(a), cb(b);
    nb::object x = rt::to_numpy(std::move(ca), {d, d}), y = rt::to_numpy(std::move(cb), {d, d});
    nb::object p = rt::steal_or_throw(PyNumber_MatrixMultiply(x.ptr(), y.ptr()));
    return rt::from_array<cplx>(p, "complex128");
}

// Principal square root V diag(sqrt(max(w, 0))) V^H of a Hermitian PSD matrix.
inline std::vector<cplx> matrix_sqrt(const std::vector<cplx> &m, size_t d) {
    std::vector<double> w;
    std::vector<cplx> v;
    eigh(m, d, w, v);
    // (V diag(sqrt w)) V^H
    std::vector<cplx> scaled(v), vh(d * d);
    for (size_t i = 0; i < d; ++i)
        for (size_t k = 0; k < d; ++k) {
            scaled[i * d + k] *= std::sqrt(std::max(w[k], 0.0));
            vh[k * d + i] = std::conj(v[i * d + k]);
        }
    return matmul(scaled, vh, d);
}

inline double trace_real(const DenseState &s) {
    if (s.vector) {
        double t = 0.0;
        for (cplx c : s.data) t += std::norm(c);
        return t;
    }
    double t = 0.0;
    for (size_t i = 0; i < s.dim; ++i) t += s.data[i * s.dim + i].real();
    return t;
}

// <psi|rho|psi> (unnormalised).
inline double sandwich(const std::vector<cplx> &psi, const std::vector<cplx> &rho, size_t d) {
    cplx acc = 0.0;
    for (size_t i = 0; i < d; ++i) {
        cplx row = 0.0;
        for (size_t j = 0; j < d; ++j) row += rho[i * d + j] * psi[j];
        acc += std::conj(psi[i]) * row;
    }
    return acc.real();
}

inline double clamp01(double f) {
    if (!(f >= 0.0)) return 0.0; // NaN too
    return f > 1.0 ? 1.0 : f;
}

// Uhlmann fidelity (Tr sqrt(sqrt(r1) r2 sqrt(r1)))^2 of r1/tr r1 and r2/tr r2,
// in [0, 1]; 0.0 when either trace is zero.
inline double state_fidelity(const DenseState &a, const DenseState &b) {
    if (a.dim != b.dim)
        rt::raise_value_error("states must have the same dimension, got " + std::to_string(a.dim) + " and " +
                              std::to_string(b.dim));
    if (!a.vector) check_hermitian(a.data, a.dim);
    if (!b.vector) check_hermitian(b.data, b.dim);
    const double ta = trace_real(a), tb = trace_real(b);
    if (!(ta > 0.0) || !(tb > 0.0)) return 0.0;
    double f;
    if (a.vector && b.vector) {
        f = circuit::engine_call([&] { return engine::fidelity(a.data, b.data); });
    } else if (a.vector || b.vector) {
        const DenseState &v = a.vector ? a : b, &m = a.vector ? b : a;
        f = sandwich(v.data, m.data, m.dim);
    } else {
        // Tr sqrt(S1 r2 S1) is the sum of the singular values of S1 S2 (S = sqrt r):
        // the singular values stay accurate where eigenvalues near zero of
        // S1 r2 S1 would turn rounding into sqrt(1e-16) errors.
        const size_t d = a.dim;
        std::vector<cplx> p = matmul(matrix_sqrt(a.data, d), matrix_sqrt(b.data, d), d);
        nb::object arr = rt::to_numpy(std::move(p), {d, d});
        nb::object sv = rt::numpy().attr("linalg").attr("svd")(arr, nb::arg("compute_uv") = false);
        double tr = 0.0;
        for (double x : rt::from_array<double>(sv, "float64")) tr += x;
        f = tr * tr;
    }
    return clamp01(f / (ta * tb));
}

} // namespace lumora::entanglement
