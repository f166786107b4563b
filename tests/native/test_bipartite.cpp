// Bipartite rearrangements and Pauli-basis tomography kernels.
#include <cstring>
#include <random>

#include "check.hpp"
#include "lumora/engine/bipartite.hpp"
#include "lumora/engine/tomography.hpp"
#include "reference.hpp"

using namespace lumora::engine;
using ref::Mat;

namespace {

// Complex entries with no Hermitian symmetry or unit trace. The identities tested are linear and
// hold for any matrix, and the lack of symmetry exposes swapped rows and columns.
Mat random_matrix(std::size_t d, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g;
    Mat m(d * d);
    for (auto &v : m) v = cplx(g(rng), g(rng));
    return m;
}

} // namespace

TEST(qubit_splits_agree_with_the_qubitwise_partial_trace) {
    // 4 qubits split 1 | 3 and 2 | 2: keeping the leading qubits is tracing the rest.
    const Mat rho = random_matrix(16, 1);
    for (std::size_t da : {2u, 4u}) {
        const std::size_t db = 16 / da;
        std::vector<int> lead, tail;
        // Qubit q goes to the leading part while 2^(q+1) still fits in da: da = 2 gives {0} and
        // {1, 2, 3}, da = 4 gives {0, 1} and {2, 3}.
        for (int q = 0; q < 4; ++q) ((std::size_t(1) << (q + 1)) <= da ? lead : tail).push_back(q);
        CHECK(ref::max_diff(bipartite_partial_trace(rho.data(), 16, da, db, true), partial_trace(rho, lead)) < 1e-12);
        CHECK(ref::max_diff(bipartite_partial_trace(rho.data(), 16, da, db, false), partial_trace(rho, tail)) < 1e-12);
    }
}

TEST(both_partial_transposes_make_the_transpose) {
    // Sizes that are not powers of two, plus factors of dimension 1, where one of the two calls
    // has to act as a plain copy.
    for (auto [da, db] : {std::pair<std::size_t, std::size_t>{2, 3}, {3, 3}, {1, 40}, {40, 1}, {5, 33}}) {
        const std::size_t d = da * db;
        const Mat rho = random_matrix(d, 7);
        Mat a(d * d), b(d * d);
        partial_transpose_bytes(reinterpret_cast<const unsigned char *>(rho.data()),
                                reinterpret_cast<unsigned char *>(a.data()), d, da, db, true, sizeof(cplx));
        partial_transpose_bytes(reinterpret_cast<const unsigned char *>(a.data()),
                                reinterpret_cast<unsigned char *>(b.data()), d, da, db, false, sizeof(cplx));
        // Elements are only moved, never computed with, so exact equality is right. One flag gives
        // a single check per shape.
        bool ok = true;
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j) ok = ok && b[i * d + j] == rho[j * d + i];
        CHECK(ok);
    }
}

TEST(realignment_copies_every_element_once) {
    const std::size_t da = 2, db = 3, d = 6;
    Mat rho(d * d), r(d * d);
    // Each element holds its own index, so a value tells where it came from. Here r has 4 rows of
    // 9, and the element checked below is r[25], which must be rho[31].
    for (std::size_t k = 0; k < d * d; ++k) rho[k] = double(k);
    realign(rho.data(), d, da, db, r.data());
    // R[i*da + k][j*db + l] = rho[i*db + j][k*db + l]
    CHECK(r[(1 * da + 0) * 9 + 2 * db + 1] == rho[(1 * db + 2) * d + 0 * db + 1]);
    // 0 + 1 + ... + 35 = 630, exact in doubles. The sum catches lost or repeated elements, not
    // misplaced ones.
    double sum = 0;
    for (auto v : r) sum += v.real();
    CHECK_NEAR(sum, double(d * d * (d * d - 1) / 2), 0.0);
}

TEST(pauli_coordinates_round_trip) {
    for (int n : {1, 2, 3}) {
        const std::size_t d = std::size_t(1) << n;
        const Mat rho = random_matrix(d, 3 + n);
        std::vector<cplx> c = pauli_expectations(n, rho);
        // Pauli strings satisfy tr(PQ) = d when P = Q and 0 otherwise, so the expansion
        // coefficients are the expectations divided by d.
        for (auto &v : c) v /= double(d);
        CHECK(ref::max_diff(pauli_combination(n, c), rho) < 1e-12);
    }
}

TEST(chi_of_identity_and_of_a_pauli) {
    std::vector<double> id(16, 0.0), x(16, 0.0);
    // Step 5 walks the diagonal of a row-major 4x4 matrix. In the order I, X, Y, Z, entry 5 of chi
    // is likewise the (X, X) element.
    for (int i = 0; i < 4; ++i) id[i * 5] = 1.0;
    const double xdiag[4] = {1, 1, -1, -1}; // X rho X keeps I, X and flips Y, Z
    for (int i = 0; i < 4; ++i) x[i * 5] = xdiag[i];
    std::vector<cplx> chi = chi_from_ptm(1, id), chix = chi_from_ptm(1, x);
    for (int k = 0; k < 16; ++k) {
        CHECK_NEAR(std::abs(chi[k] - cplx(k == 0 ? 1.0 : 0.0)), 0.0, 1e-15);
        CHECK_NEAR(std::abs(chix[k] - cplx(k == 5 ? 1.0 : 0.0)), 0.0, 1e-15);
    }
}

CHECK_MAIN()
