// Small dense complex matrices for Kraus-operator sets: products, Kronecker
// lifts and the composition of two channels, plus numpy conversion.
#pragma once
#include <lumora/runtime/runtime.hpp>
#include <lumora/runtime/ndarray.hpp>

#include <complex>
#include <initializer_list>
#include <string>
#include <vector>

namespace lumora::noise {
namespace nb = nanobind;
using cplx = std::complex<double>;

struct Mat {
    int dim = 0;
    std::vector<cplx> a; // row-major

    Mat() = default;
    explicit Mat(int d) : dim(d), a(size_t(d) * d) {}
    Mat(int d, std::initializer_list<cplx> v) : dim(d), a(v) {}
    static Mat identity(int d) {
        Mat m(d);
        for (int i = 0; i < d; ++i) m.a[size_t(i) * d + i] = 1.0;
        return m;
    }
    cplx &operator()(int r, int c) { return a[size_t(r) * dim + c]; }
    const cplx &operator()(int r, int c) const { return a[size_t(r) * dim + c]; }
    Mat operator*(double s) const {
        Mat m = *this;
        for (cplx &x : m.a) x *= s;
        return m;
    }
    Mat operator*(const Mat &o) const {
        Mat m(dim);
        for (int i = 0; i < dim; ++i)
            for (int k = 0; k < dim; ++k) {
                cplx x = (*this)(i, k);
                if (x == cplx(0.0)) continue;
                for (int j = 0; j < dim; ++j) m(i, j) += x * o(k, j);
            }
        return m;
    }
};

inline Mat kron(const Mat &x, const Mat &y) {
    Mat m(x.dim * y.dim);
    for (int i = 0; i < x.dim; ++i)
        for (int j = 0; j < x.dim; ++j)
            for (int k = 0; k < y.dim; ++k)
                for (int l = 0; l < y.dim; ++l) m(i * y.dim + k, j * y.dim + l) = x(i, j) * y(k, l);
    return m;
}

// Combined sets grow as products of the components' sizes; beyond this many
// operators a composition is refused before anything is allocated.
inline constexpr size_t kMaxKrausOperators = size_t(1) << 18;

inline void check_count(size_t a, size_t b) {
    if (a != 0 && b > kMaxKrausOperators / a)
        rt::raise(PyExc_MemoryError, "a combined Kraus set of " + std::to_string(a) + " x " + std::to_string(b) +
                                         " operators is too large (at most " + std::to_string(kMaxKrausOperators) +
                                         ")");
}

// A one-qubit set lifted to two qubits: K_a ⊗ K_b over all pairs, a major.
inline std::vector<Mat> lift_pairs(const std::vector<Mat> &ops) {
    check_count(ops.size(), ops.size());
    std::vector<Mat> out;
    out.reserve(ops.size() * ops.size());
    for (const Mat &x : ops)
        for (const Mat &y : ops) out.push_back(kron(x, y));
    return out;
}

inline bool uniform_dim(const std::vector<Mat> &ops, int &dim) {
    if (ops.empty()) return false;
    dim = ops[0].dim;
    for (const Mat &m : ops)
        if (m.dim != dim) return false;
    return true;
}

// The later channel after the earlier: K_next × K_prev, next in the outer
// loop. A one-qubit set meeting a two-qubit one is lifted to both qubits of
// the pair; other shape mismatches are skipped pairwise.
inline std::vector<Mat> compose(const std::vector<Mat> &prev, const std::vector<Mat> &next) {
    int dp = 0, dn = 0;
    const std::vector<Mat> *p = &prev, *n = &next;
    std::vector<Mat> lifted;
    if (uniform_dim(prev, dp) && uniform_dim(next, dn) && dp != dn) {
        if (dp == 2 && dn == 4) {
            lifted = lift_pairs(prev);
            p = &lifted;
        } else if (dp == 4 && dn == 2) {
            lifted = lift_pairs(next);
            n = &lifted;
        }
    }
    check_count(n->size(), p->size());
    std::vector<Mat> out;
    for (const Mat &kn : *n)
        for (const Mat &kp : *p)
            if (kn.dim == kp.dim) out.push_back(kn * kp);
    return out;
}

inline nb::object to_numpy(const Mat &m) {
    std::vector<cplx> v = m.a;
    size_t d = (size_t) m.dim;
    return rt::to_numpy(std::move(v), {d, d});
}

// A square matrix from any array-like; refuses other shapes and sizes beyond
// what a Kraus operator of a few qubits can be.
inline Mat from_python(nb::handle obj) {
    nb::object arr = rt::numpy().attr("asarray")(obj, nb::arg("dtype") = "complex128");
    nb::object shape = arr.attr("shape");
    if (rt::length(shape) != 2 || !rt::equal(shape[0], shape[1]))
        rt::raise_value_error("Kraus operators must be square matrices, got shape " + rt::str(shape));
    long long d = PyLong_AsLongLong(nb::object(shape[0]).ptr());
    if (d == -1 && PyErr_Occurred()) throw nb::python_error();
    if (d < 1 || d > 64) rt::raise_value_error("Kraus operator dimension " + std::to_string(d) + " is not supported");
    Mat m((int) d);
    std::vector<cplx> flat = rt::from_array<cplx>(arr, "complex128");
    if (flat.size() != m.a.size()) rt::raise_value_error("Kraus operator has an unexpected size");
    m.a = std::move(flat);
    return m;
}

} // namespace lumora::noise
