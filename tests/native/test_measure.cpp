// Probabilities, sampling from caller-supplied uniforms, bitstrings, noise.
#include <algorithm>
#include <map>
#include <random>

#include "check.hpp"
#include "reference.hpp"

using namespace lumora::engine;

TEST(marginals_follow_the_listed_qubit_order) {
    std::mt19937_64 rng(3);
    // n = 10 crosses a byte boundary of the index.
    for (int n : {3, 10}) {
        const StateVector s = ref::random_state(n, rng);
        const std::vector<double> p = probabilities(s);
        // The lists cover one qubit, reversed and mixed orders, and none at all, where the
        // marginal is a single entry holding the total.
        for (const std::vector<int> &qs : std::vector<std::vector<int>>{{0}, {n - 1, 0}, {1, n - 1, 0}, {}}) {
            std::vector<double> want(std::size_t{1} << qs.size(), 0.0);
            for (std::size_t i = 0; i < p.size(); ++i) {
                std::size_t j = 0;
                // Qubit q is bit n - 1 - q of the index, and the first listed qubit ends up
                // highest in j. For n = 3, i = 4 (binary 100) and qubits {2, 0}, the bits read are
                // 0 then 1, so j = 1.
                for (int q : qs) j = (j << 1) | ((i >> (n - 1 - q)) & 1);
                want[j] += p[i];
            }
            const std::vector<double> got = marginal_probabilities(s, qs);
            CHECK(got.size() == want.size());
            // Both sizes bound the loop, so a result of the wrong length is not read past its end.
            for (std::size_t j = 0; j < want.size() && j < got.size(); ++j) CHECK_NEAR(got[j], want[j], 1e-14);
        }
    }
}

TEST(sampling_inverts_the_cumulative_distribution) {
    // Exact binary weights so the boundaries are exact: u = 0.25 lands on the
    // start of outcome 2, skipping the zero-weight outcome 1.
    const std::vector<double> w = {0.25, 0.0, 0.25, 0.5};
    const std::vector<double> u = {0.7, 0.0, 0.25, 0.2499, 0.5, 0.999999};
    // The running sums are 0.25, 0.25, 0.5 and 1, and an outcome owns the range from the previous
    // sum up to, but not including, its own. So 0.2499 gives 0, 0.25 gives 2, and 0.5 already
    // gives 3.
    const std::vector<std::uint64_t> want = {3, 0, 2, 0, 3, 3};
    CHECK(sample_distribution(w, u) == want);
    // Unnormalised weights scale the uniforms.
    std::vector<double> w2 = w;
    // A power of two keeps the boundaries exact: the total is 8, and u = 0.25 becomes a target of
    // 2, still the start of outcome 2.
    for (double &x : w2) x *= 8;
    CHECK(sample_distribution(w2, u) == want);
    // Same distribution as a 2-qubit state; project onto qubit 0 and qubit 1.
    const StateVector s = {0.5, 0.0, 0.5, std::sqrt(0.5)};
    CHECK(sample(s, u) == want);
    // Qubit 0 is the high bit of the joint outcomes 3, 0, 2, 0, 3, 3, so outcome 2 (binary 10)
    // projects to 1.
    CHECK((sample_qubits(s, std::vector<int>{0}, u) == std::vector<std::uint64_t>{1, 0, 1, 0, 1, 1}));
    // Listing qubit 1 first swaps the two bits: outcome 2 becomes 1, while 0 and 3 stay as they
    // are.
    CHECK((sample_qubits(s, std::vector<int>{1, 0}, u) == std::vector<std::uint64_t>{3, 0, 1, 0, 3, 3}));
    // A callable source draws the same uniforms in order.
    std::size_t k = 0;
    CHECK(sample(s, u.size(), [&] { return u[k++]; }) == want);
}

TEST(sampled_bell_state_counts_are_balanced) {
    Circuit c;
    c.n_qubits = 2;
    c.ops = {make_op(Kind::H, {0}), make_op(Kind::CNOT, {0, 1})};
    const StateVector s = simulate(c);
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    const std::size_t shots = 20000;
    const auto counts = count_outcomes(sample(s, shots, [&] { return uni(rng); }));
    // The state holds only 00 and 11, so outcomes 1 and 2 must never be drawn, not even through
    // rounding.
    CHECK(counts.size() == 2 && counts.count(0) && counts.count(3));
    // 5 standard deviations of a binomial(20000, 0.5).
    CHECK(std::abs(static_cast<double>(counts.at(0)) - 10000.0) < 5 * std::sqrt(5000.0));
}

TEST(bitstrings_put_qubit_zero_first) {
    CHECK(to_bitstring(1, 3) == "001");
    CHECK(to_bitstring(6, 3) == "110");
    CHECK(to_bitstring(0, 0).empty());
    // At full width a shift by 64 would be undefined, so this limit is tried on its own.
    CHECK(to_bitstring(~std::uint64_t{0}, 64) == std::string(64, '1'));
    CHECK(from_bitstring("110") == 6);
    // 0x2d needs six bits; the three leading zeros of the nine-character string must not change
    // the value read back.
    CHECK(from_bitstring(to_bitstring(0x2d, 9)) == 0x2d);
    CHECK_THROWS_AS(to_bitstring(8, 3), std::out_of_range);
    CHECK_THROWS_AS(to_bitstring(0, 65), std::invalid_argument);
    CHECK_THROWS_AS(from_bitstring("10a"), std::invalid_argument);
}

TEST(sampling_rejects_bad_input) {
    const StateVector s = {1.0, 0.0};
    // Uniforms lie in [0, 1), so 1.0 itself is refused. The bad value comes second, so checking
    // only the first would miss it.
    for (double bad : {1.0, -0.1, std::nan("")})
        CHECK_THROWS_AS(sample(s, std::vector<double>{0.5, bad}), std::invalid_argument);
    CHECK_THROWS_AS(sample(StateVector(2), std::vector<double>{0.5}), std::invalid_argument);
    CHECK_THROWS_AS(sample_distribution(std::vector<double>{0.5, -0.1}, std::vector<double>{0.5}),
                    std::invalid_argument);
    CHECK_THROWS_AS(sample_qubits(s, std::vector<int>{1}, std::vector<double>{0.5}), std::out_of_range);
    CHECK_THROWS_AS(sample(s, 3, UniformSource{}), std::invalid_argument);
    // No uniforms is a valid request for no shots, not an error.
    CHECK(sample(s, std::vector<double>{}).empty());
}

// sample_counts must give every uniform the outcome sample() gives it, on
// both of its paths (a table for few outcomes, sorted draws otherwise), over
// several chunks, with zero and tiny weights, clustered draws and draws whose
// target rounds past the total, for any thread count.
TEST(counted_samples_match_single_shots) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::normal_distribution<double> normal;
    struct Case {
        int n;
        std::size_t shots;
        // At 1e-160 the squared amplitudes are near 1e-320, in the subnormal range, where weights
        // keep only a few significant digits.
        double scale;
        int draws; // 0 uniform, 1 clustered, 2 next to 1
    };
    for (const Case &c : std::vector<Case>{{1, 50, 1, 0},
                                           {3, 20000, 1, 0},
                                           {6, 10, 1, 0},
                                           {12, 40000, 1, 0},
                                           {16, 3000, 1, 0},
                                           {16, 3000, 1e-160, 0},
                                           {17, 70000, 3.5, 1},
                                           {15, 2000, 1, 2},
                                           {2, 5000, 1, 2}}) {
        StateVector s(std::size_t{1} << c.n);
        for (auto &a : s) a = uni(rng) < 0.3 ? cplx(0, 0) : c.scale * cplx(normal(rng), normal(rng));
        // The modulo keeps the index inside the two-entry state of n = 1, where 3 % 2 = 1.
        s[3 % s.size()] = c.scale; // never all zero
        std::vector<double> u(c.shots);
        // Clustered draws span 1e-6, less than the mean outcome width of 1/131072 (about 7.6e-6)
        // at n = 17, so many shots share an outcome. The last kind is the largest double below 1.
        for (double &x : u)
            x = c.draws == 0 ? uni(rng) : c.draws == 1 ? 0.25 + 1e-6 * uni(rng) : std::nextafter(1.0, 0.0);
        for (int threads : {1, 4}) {
            set_num_threads(threads);
            const auto want = count_outcomes(sample(s, u));
            const Tally got = sample_counts(s, u);
            CHECK(std::is_sorted(got.outcomes.begin(), got.outcomes.end()));
            // A repeated outcome would pass is_sorted and be overwritten in this map, so the sizes
            // are compared as well as the contents.
            std::map<std::uint64_t, std::uint64_t> as_map;
            for (std::size_t j = 0; j < got.outcomes.size(); ++j) as_map[got.outcomes[j]] = got.counts[j];
            CHECK_MSG(as_map == want && as_map.size() == got.outcomes.size(), "n=" + std::to_string(c.n));
        }
        set_num_threads(0);
    }
    CHECK(sample_counts(StateVector{1.0, 0.0}, std::vector<double>{}).outcomes.empty());
    CHECK_THROWS_AS(sample_counts(StateVector(4), std::vector<double>{0.5}), std::invalid_argument);
    CHECK_THROWS_AS(sample_counts(StateVector{1.0, 0.0}, std::vector<double>{1.0}), std::invalid_argument);
    // Three amplitudes are not a power of two and so describe no qubit register.
    CHECK_THROWS_AS(sample_counts(StateVector(3), std::vector<double>{0.5}), std::invalid_argument);
}

TEST(depolarizing_picks_the_pauli_from_the_uniform) {
    struct Case {
        double u;
        Pauli want;
        cplx amp0, amp1;
    };
    const cplx i1{0, 1};
    // With p = 0.3 each Pauli owns a third of [0, p): X below 0.1, Y below 0.2, Z below 0.3, and
    // from p upward nothing is applied. Z leaves the zero state unchanged, so only the returned
    // value tells it from I.
    const Case cases[] = {{0.05, Pauli::X, 0, 1},
                          {0.15, Pauli::Y, 0, i1},
                          {0.25, Pauli::Z, 1, 0},
                          {0.30, Pauli::I, 1, 0},
                          {0.99, Pauli::I, 1, 0}};
    for (const Case &c : cases) {
        // Two qubits show which one was hit: noise on qubit 0 would move the amplitude to s[2]
        // instead of s[1].
        StateVector s = zero_state(2);
        CHECK(apply_depolarizing(s, 1, 0.3, c.u) == c.want);
        CHECK_NEAR(s[0], c.amp0, 1e-15);
        CHECK_NEAR(s[1], c.amp1, 1e-15); // qubit 1 is the low bit
    }
    StateVector s = zero_state(1);
    // With p = 0 the error range is empty, so even the smallest uniform must give the identity.
    CHECK(apply_depolarizing(s, 0, 0.0, 0.0) == Pauli::I);
    CHECK_THROWS_AS(apply_depolarizing(s, 0, 1.5, 0.1), std::invalid_argument);
    CHECK_THROWS_AS(apply_depolarizing(s, 0, 0.5, 1.0), std::invalid_argument);
    // Here u is above p, so no Pauli would be applied, yet the qubit index must still be checked.
    CHECK_THROWS_AS(apply_depolarizing(s, 1, 0.5, 0.9), std::out_of_range);
}

CHECK_MAIN()
