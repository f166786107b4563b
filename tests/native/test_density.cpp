// Density matrices, partial traces, purity, eigenvalues and entropies.
#include <random>

#include "check.hpp"
#include "reference.hpp"

using namespace lumora::engine;
using ref::Mat;

namespace {

// Checks density matrices, partial traces, spectra, entropies and depolarizing noise against
// values worked out by hand or reached by a second route. ghz prepares (|0...0> + |1...1>)/sqrt2,
// whose proper subsystems each carry one bit of entropy. The dense noise test evolves a full
// density matrix, applying depolarize after each gate, and compares its diagonal with
// depolarized_probabilities.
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
        // Eigenvalues 0.5 and 0.5 give exactly one bit, so the default logarithm base is 2.
        CHECK_NEAR(von_neumann_entropy(want), 1.0, 1e-12);
        CHECK_NEAR(entanglement_entropy(bell, k), 1.0, 1e-12);
    }
    // The pair as a whole is pure although each half is maximally mixed.
    CHECK_NEAR(purity(density_matrix(bell)), 1.0, 1e-14);
    CHECK_NEAR(von_neumann_entropy(density_matrix(bell)), 0.0, 1e-10);
}

TEST(partial_trace_keeps_qubits_in_listed_order) {
    // |01>: qubit 1 is |1>. Keeping [1, 0] puts qubit 1 in the high bit.
    const StateVector s = {0, 1, 0, 0};
    const Mat rho = reduced_density_matrix(s, std::vector<int>{1, 0});
    // With qubit 1 listed first, the kept index is binary 10, which is 2, so all the weight sits
    // at row 2, column 2 of the 4x4 matrix.
    CHECK_NEAR(rho[2 * 4 + 2], 1.0, 0.0);
    std::mt19937_64 rng(4);
    const StateVector r = ref::random_state(5, rng);
    // The lists cover shuffled orders, the full register and the empty list, which traces out
    // every qubit and leaves a 1x1 matrix.
    for (const std::vector<int> &keep : std::vector<std::vector<int>>{{3, 1}, {4, 0, 2}, {0, 1, 2, 3, 4}, {}}) {
        const Mat a = reduced_density_matrix(r, keep), b = partial_trace(density_matrix(r), keep);
        CHECK(ref::max_diff(a, b) < 1e-14);
    }
    // Keeping everything in a permuted order equals conjugating by the permutation.
    const Mat full = reduced_density_matrix(r, std::vector<int>{4, 3, 2, 1, 0});
    // Reversing five bits maps row 1 (00001) to 16 (10000) and column 3 (00011) to 24 (11000).
    CHECK_NEAR(full[1 * 32 + 3], r[16] * std::conj(r[24]), 1e-15);
}

TEST(hermitian_eigenvalues_recover_a_known_spectrum) {
    std::mt19937_64 rng(8);
    // Ascending, because the results are compared by index. It includes a repeated zero, a tiny
    // value and negative ones.
    const std::vector<double> spectrum = {-1.5, -1e-3, 0.0, 0.0, 0.2, 0.7, 2.0, 3.25};
    Mat d(64);
    for (int i = 0; i < 8; ++i) d[i * 8 + i] = spectrum[i];
    const Mat u = ref::random_unitary(3, rng);
    const std::vector<double> got = hermitian_eigenvalues(ref::matmul(ref::matmul(u, d), ref::dagger(u)));
    CHECK(got.size() == spectrum.size());
    for (std::size_t i = 0; i < got.size(); ++i) CHECK_NEAR(got[i], spectrum[i], 1e-12);
    // [[1, i], [-i, 1]] has trace 2 and determinant 0, hence eigenvalues 0 and 2. Dropping the
    // imaginary parts would leave the identity and give 1 and 1.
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
    // By the Schmidt decomposition both sides of a pure state share their nonzero eigenvalues, so
    // the 4x4 and the 16x16 matrix must have equal entropy.
    CHECK_NEAR(von_neumann_entropy(reduced_density_matrix(r, std::vector<int>{0, 5})),
               von_neumann_entropy(reduced_density_matrix(r, std::vector<int>{1, 2, 3, 4})), 1e-10);
}

namespace {

// rho -> (1 - p) rho + p/3 (X rho X + Y rho Y + Z rho Z) on qubit q, dense.
Mat depolarize(const Mat &rho, int n, int q, double p) {
    Mat out = rho;
    // Only out is scaled; the Pauli products below must read the unscaled rho.
    for (cplx &x : out) x *= 1.0 - p;
    for (Kind k : {Kind::X, Kind::Y, Kind::Z}) {
        const Mat e = ref::op_matrix(n, make_op(k, {q}));
        const Mat term = ref::matmul(ref::matmul(e, rho), ref::dagger(e));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] += p / 3.0 * term[i];
    }
    return out;
}

} // namespace

TEST(depolarized_probabilities_match_a_dense_channel) {
    // Complex gates (their conjugates act on the columns), controls, three-target kinds and raw matrices.
    std::mt19937_64 rng(12);
    Circuit c;
    c.n_qubits = 3;
    c.ops = {make_op(Kind::H, {0}),           make_op(Kind::RX, {1}, {0.7}),
             make_op(Kind::S, {2}),           make_op(Kind::CNOT, {0, 2}),
             make_op(Kind::Y, {1}),           make_op(Kind::MS, {2, 0}, {0.3, -1.1, 0.6}),
             make_op(Kind::GPI2, {1}, {0.4}), make_op(Kind::RZ, {0}, {1.3}, {1}),
             make_op(Kind::CSWAP, {2, 0, 1}), make_matrix_op({1, 2}, ref::random_unitary(2, rng)),
             make_op(Kind::T, {2}),           make_op(Kind::H, {2})};
    for (double p : {0.0, 0.05, 0.3, 1.0}) {
        Mat rho(64);
        rho[0] = 1.0;
        for (const Op &op : c.ops) {
            const Mat u = ref::op_matrix(3, op);
            rho = ref::matmul(ref::matmul(u, rho), ref::dagger(u));
            // Each target and control gets its own noise after the gate. A qubit appears once per
            // op and channels on different qubits commute, so the order of the two loops does not
            // matter.
            for (int q : op.targets) rho = depolarize(rho, 3, q, p);
            for (int q : op.controls) rho = depolarize(rho, 3, q, p);
        }
        const std::vector<double> got = depolarized_probabilities(c, p);
        CHECK(got.size() == 8);
        double total = 0.0;
        for (std::size_t x = 0; x < 8; ++x) {
            // The diagonal entry x of a row-major 8x8 matrix sits at x * 8 + x, which is x * 9.
            CHECK_NEAR(got[x], rho[x * 9].real(), 1e-13);
            total += got[x];
        }
        CHECK_NEAR(total, 1.0, 1e-13);
    }
    // Noiseless, it is the state's own distribution.
    const std::vector<double> clean = depolarized_probabilities(c, 0.0), want = probabilities(simulate(c));
    for (std::size_t x = 0; x < 8; ++x) CHECK_NEAR(clean[x], want[x], 1e-14);
}

TEST(depolarized_probabilities_follow_the_channel_and_refuse_bad_input) {
    // X then noise: back to |0> with probability 2p/3; each CNOT qubit flips independently.
    Circuit x;
    x.n_qubits = 1;
    x.ops = {make_op(Kind::X, {0})};
    // Z leaves the populations alone, so only the X and Y errors, p/3 each, bring |0> back.
    CHECK_NEAR(depolarized_probabilities(x, 0.2)[0], 0.4 / 3.0, 1e-15);
    Circuit cx;
    cx.n_qubits = 2;
    cx.ops = {make_op(Kind::CNOT, {0, 1})};
    // CNOT keeps |00>, and 2p/3 is 0.2 here: outcome 00 needs both qubits unflipped, 0.8 * 0.8,
    // and outcome 11 needs both flipped.
    CHECK_NEAR(depolarized_probabilities(cx, 0.3)[0], 0.8 * 0.8, 1e-15);
    CHECK_NEAR(depolarized_probabilities(cx, 0.3)[3], 0.2 * 0.2, 1e-15);
    CHECK_THROWS_AS(depolarized_probabilities(x, 1.5), std::invalid_argument);
    CHECK_THROWS_AS(depolarized_probabilities(x, std::nan("")), std::invalid_argument);
    Circuit wide;
    wide.n_qubits = kMaxDenseQubits + 1;
    CHECK_THROWS_AS(depolarized_probabilities(wide, 0.1), std::invalid_argument);
    // Qubit 1 does not exist in a one-qubit circuit, so this is an index error and not a bad
    // value.
    x.ops.push_back(make_op(Kind::H, {1}));
    CHECK_THROWS_AS(depolarized_probabilities(x, 0.1), std::out_of_range);
}

CHECK_MAIN()
