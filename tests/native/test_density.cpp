// Density matrices, partial traces, purity, eigenvalues and entropies.
#include <random>

#include "check.hpp"
#include "reference.hpp"

using namespace lumora::engine;
using ref::Mat;

namespace {

StateVector ghz(int n) {
    Circuit c;
    c.n_qubits = n;
    c.ops.push_back(make_op(Kind::H, {0}));
    for (int q = 1; q < n; ++q) c.ops.push_back(make_op(Kind::CNOT, {q - 1, q}));
    return simulate(c);
}

} // namespace

TEST(bell_state_reduces_to_maximally_mixed_qubit) {
    const StateVector bell = ghz(2);
    for (int keep : {0, 1}) {
        const std::vector<int> k = {keep};
        const Mat want = {0.5, 0, 0, 0.5};
        CHECK(ref::max_diff(reduced_density_matrix(bell, k), want) < 1e-15);
        CHECK(ref::max_diff(partial_trace(density_matrix(bell), k), want) < 1e-15);
        CHECK_NEAR(purity(want), 0.5, 1e-15);
        CHECK_NEAR(von_neumann_entropy(want), 1.0, 1e-12);
        CHECK_NEAR(entanglement_entropy(bell, k), 1.0, 1e-12);
    }
    CHECK_NEAR(purity(density_matrix(bell)), 1.0, 1e-14);
    CHECK_NEAR(von_neumann_entropy(density_matrix(bell)), 0.0, 1e-10);
}

TEST(partial_trace_keeps_qubits_in_listed_order) {
    // |01>: qubit 1 is |1>. Keeping [1, 0] puts qubit 1 in the high bit.
    const StateVector s = {0, 1, 0, 0};
    const Mat rho = reduced_density_matrix(s, std::vector<int>{1, 0});
    CHECK_NEAR(rho[2 * 4 + 2], 1.0, 0.0);
    std::mt19937_64 rng(4);
    const StateVector r = ref::random_state(5, rng);
    for (const std::vector<int> &keep : std::vector<std::vector<int>>{{3, 1}, {4, 0, 2}, {0, 1, 2, 3, 4}, {}}) {
        const Mat a = reduced_density_matrix(r, keep), b = partial_trace(density_matrix(r), keep);
        CHECK(ref::max_diff(a, b) < 1e-14);
    }
    // Keeping everything in a permuted order equals conjugating by the permutation.
    const Mat full = reduced_density_matrix(r, std::vector<int>{4, 3, 2, 1, 0});
    CHECK_NEAR(full[1 * 32 + 3], r[16] * std::conj(r[24]), 1e-15);
}

TEST(hermitian_eigenvalues_recover_a_known_spectrum) {
    std::mt19937_64 rng(8);
    const std::vector<double> spectrum = {-1.5, -1e-3, 0.0, 0.0, 0.2, 0.7, 2.0, 3.25};
    Mat d(64);
    for (int i = 0; i < 8; ++i) d[i * 8 + i] = spectrum[i];
    const Mat u = ref::random_unitary(3, rng);
    const std::vector<double> got = hermitian_eigenvalues(ref::matmul(ref::matmul(u, d), ref::dagger(u)));
    CHECK(got.size() == spectrum.size());
    for (std::size_t i = 0; i < got.size(); ++i) CHECK_NEAR(got[i], spectrum[i], 1e-12);
    const std::vector<double> two = hermitian_eigenvalues(Mat{1.0, cplx{0, 1}, cplx{0, -1}, 1.0});
    CHECK_NEAR(two[0], 0.0, 1e-14);
    CHECK_NEAR(two[1], 2.0, 1e-14);
}

TEST(entanglement_entropy_uses_either_side) {
    const StateVector g = ghz(5);
    CHECK_NEAR(entanglement_entropy(g, std::vector<int>{0, 1, 2}), 1.0, 1e-12);
    CHECK_NEAR(entanglement_entropy(g, std::vector<int>{4}), 1.0, 1e-12);
    CHECK_NEAR(entanglement_entropy(g, std::vector<int>{4}, std::exp(1.0)), std::log(2.0), 1e-12);
    CHECK_NEAR(entanglement_entropy(zero_state(4), std::vector<int>{1, 2}), 0.0, 1e-12);
    // A random 6-qubit state: both sides agree.
    std::mt19937_64 rng(2);
    const StateVector r = ref::random_state(6, rng);
    CHECK_NEAR(von_neumann_entropy(reduced_density_matrix(r, std::vector<int>{0, 5})),
               von_neumann_entropy(reduced_density_matrix(r, std::vector<int>{1, 2, 3, 4})), 1e-10);
}

CHECK_MAIN()
