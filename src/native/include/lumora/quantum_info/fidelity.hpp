// Mixed-state distances of two density matrices (row-major, dim x dim).
// Header-only so any module linking the engine can use it.
#pragma once
#include "lumora/engine/density.hpp"

#include <cmath>
#include <complex>
#include <span>
#include <vector>

namespace lumora::quantum_info {
using cplx = std::complex<double>;

// Uhlmann fidelity (Tr sqrt(sqrt(rho) sigma sqrt(rho)))^2 of two positive
// semidefinite matrices. With any factor rho = B B^H, B^H sigma B has the
// spectrum of rho sigma, and so of sqrt(rho) sigma sqrt(rho); a pivoted-free
// semidefinite Cholesky gives B without an eigenvector solver.
inline double uhlmann_fidelity(std::span<const cplx> rho, std::span<const cplx> sigma, std::size_t d) {
    std::vector<cplx> b(d * d, cplx(0.0));
    double scale = 0.0;
    for (std::size_t i = 0; i < d; ++i) scale = std::max(scale, std::abs(rho[i * d + i].real()));
    const double tol = 1e-14 * static_cast<double>(d) * scale;
    for (std::size_t k = 0; k < d; ++k) {
        double piv = rho[k * d + k].real();
        for (std::size_t j = 0; j < k; ++j) piv -= std::norm(b[k * d + j]);
        if (!(piv > tol)) continue; // a (numerically) dependent column of a semidefinite matrix
        const double r = std::sqrt(piv);
        b[k * d + k] = r;
        for (std::size_t i = k + 1; i < d; ++i) {
            // Hermitian part of rho, so a slightly asymmetric input still factors.
            cplx s = 0.5 * (rho[i * d + k] + std::conj(rho[k * d + i]));
            for (std::size_t j = 0; j < k; ++j) s -= b[i * d + j] * std::conj(b[k * d + j]);
            b[i * d + k] = s / r;
        }
    }
    // t = sigma B, m = B^H t
    std::vector<cplx> t(d * d, cplx(0.0)), m(d * d, cplx(0.0));
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t l = 0; l < d; ++l) {
            const cplx s = sigma[i * d + l];
            if (s == cplx(0.0)) continue;
            for (std::size_t j = 0; j <= l; ++j) t[i * d + j] += s * b[l * d + j];
        }
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t l = i; l < d; ++l) {
            const cplx c = std::conj(b[l * d + i]);
            if (c == cplx(0.0)) continue;
            for (std::size_t j = 0; j < d; ++j) m[i * d + j] += c * t[l * d + j];
        }
    double root = 0.0;
    for (double l : engine::hermitian_eigenvalues(m))
        if (l > 0.0) root += std::sqrt(l);
    return root * root;
}

// Half the trace norm of rho - sigma (both taken as Hermitian).
inline double trace_distance(std::span<const cplx> rho, std::span<const cplx> sigma, std::size_t d) {
    std::vector<cplx> diff(d * d);
    for (std::size_t i = 0; i < d * d; ++i) diff[i] = rho[i] - sigma[i];
    double s = 0.0;
    for (double l : engine::hermitian_eigenvalues(diff)) s += std::abs(l);
    return 0.5 * s;
}

} // namespace lumora::quantum_info
