#pragma once
// Dense reference linear algebra for checking the engine on a few qubits.
// Qubit 0 is the leftmost Kronecker factor / most significant index bit.

#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "lumora/engine/engine.hpp"

namespace ref {

using lumora::engine::cplx;
using Mat = std::vector<cplx>; // row-major square

inline std::size_t dim_of(const Mat &m) {
    std::size_t d = 1;
    while (d * d < m.size()) ++d;
    return d;
}

inline Mat identity(std::size_t d) {
    Mat m(d * d);
    for (std::size_t i = 0; i < d; ++i) m[i * d + i] = 1;
    return m;
}

inline Mat kron(const Mat &a, const Mat &b) {
    const std::size_t da = dim_of(a), db = dim_of(b), d = da * db;
    Mat m(d * d);
    for (std::size_t i = 0; i < da; ++i)
        for (std::size_t j = 0; j < da; ++j)
            for (std::size_t k = 0; k < db; ++k)
                for (std::size_t l = 0; l < db; ++l) m[(i * db + k) * d + j * db + l] = a[i * da + j] * b[k * db + l];
    return m;
}

inline Mat matmul(const Mat &a, const Mat &b) {
    const std::size_t d = dim_of(a);
    Mat m(d * d);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t k = 0; k < d; ++k)
            for (std::size_t j = 0; j < d; ++j) m[i * d + j] += a[i * d + k] * b[k * d + j];
    return m;
}

inline Mat dagger(const Mat &a) {
    const std::size_t d = dim_of(a);
    Mat m(d * d);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) m[i * d + j] = std::conj(a[j * d + i]);
    return m;
}

inline double max_diff(const std::vector<cplx> &a, const std::vector<cplx> &b) {
    if (a.size() != b.size()) return 1e300;
    double m = 0;
    for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

// u (on `qubits`, first = most significant) on an n-qubit register: the
// 1-qubit case is a literal Kronecker product; the general case acts as u on
// the listed bits and as identity on the rest.
inline Mat embed(int n, const std::vector<int> &qubits, const Mat &u) {
    if (qubits.size() == 1) {
        Mat m = {1};
        for (int q = 0; q < n; ++q) m = kron(m, q == qubits[0] ? u : identity(2));
        return m;
    }
    const std::size_t d = std::size_t{1} << n, k = qubits.size(), du = std::size_t{1} << k;
    std::uint64_t mask = 0;
    for (int q : qubits) mask |= std::uint64_t{1} << (n - 1 - q);
    auto sub = [&](std::uint64_t x) {
        std::uint64_t s = 0;
        for (std::size_t j = 0; j < k; ++j) s = (s << 1) | ((x >> (n - 1 - qubits[j])) & 1);
        return s;
    };
    Mat m(d * d);
    for (std::uint64_t r = 0; r < d; ++r)
        for (std::uint64_t c = 0; c < d; ++c)
            if ((r & ~mask) == (c & ~mask)) m[r * d + c] = u[sub(r) * du + sub(c)];
    return m;
}

// Matrix on [controls..., targets...] applying u where all controls are 1.
inline Mat controlled(const Mat &u, std::size_t n_controls) {
    const std::size_t du = dim_of(u), d = du << n_controls, off = d - du;
    Mat m = identity(d);
    for (std::size_t r = 0; r < du; ++r)
        for (std::size_t c = 0; c < du; ++c) m[(off + r) * d + off + c] = u[r * du + c];
    return m;
}

inline std::vector<cplx> apply(const Mat &m, const std::vector<cplx> &v) {
    const std::size_t d = v.size();
    std::vector<cplx> out(d);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) out[i] += m[i * d + j] * v[j];
    return out;
}

inline std::vector<cplx> random_state(int n, std::mt19937_64 &rng) {
    std::normal_distribution<double> g;
    std::vector<cplx> v(std::size_t{1} << n);
    double s = 0;
    for (auto &z : v) {
        z = {g(rng), g(rng)};
        s += std::norm(z);
    }
    for (auto &z : v) z /= std::sqrt(s);
    return v;
}

inline Mat random_unitary(int k, std::mt19937_64 &rng) {
    // Gram-Schmidt on a random complex matrix.
    const std::size_t d = std::size_t{1} << k;
    std::normal_distribution<double> g;
    Mat m(d * d);
    for (auto &z : m) z = {g(rng), g(rng)};
    for (std::size_t c = 0; c < d; ++c) {
        for (std::size_t p = 0; p < c; ++p) {
            cplx dot = 0;
            for (std::size_t r = 0; r < d; ++r) dot += std::conj(m[r * d + p]) * m[r * d + c];
            for (std::size_t r = 0; r < d; ++r) m[r * d + c] -= dot * m[r * d + p];
        }
        double nn = 0;
        for (std::size_t r = 0; r < d; ++r) nn += std::norm(m[r * d + c]);
        for (std::size_t r = 0; r < d; ++r) m[r * d + c] /= std::sqrt(nn);
    }
    return m;
}

// Full-register matrix of an engine op, from its base matrix.
inline Mat op_matrix(int n, const lumora::engine::Op &op) {
    std::vector<int> qubits = op.controls;
    qubits.insert(qubits.end(), op.targets.begin(), op.targets.end());
    return embed(n, qubits, controlled(lumora::engine::gate_matrix(op), op.controls.size()));
}

} // namespace ref
