// Pauli expectations and overlaps against the dense reference.
#include <random>

#include "check.hpp"
#include "reference.hpp"

using namespace lumora::engine;
using ref::Mat;

namespace {

// Entries are in row-major order, so -i sits in row 0, column 1 of Y. Letters other than uppercase
// X, Y and Z give the identity.
Mat pauli_matrix(char c) {
    const cplx i1{0, 1};
    switch (c) {
        case 'X': return {0, 1, 1, 0};
        case 'Y': return {0, -i1, i1, 0};
        case 'Z': return {1, 0, 0, -1};
        default: return {1, 0, 0, 1};
    }
}

std::string random_pauli(int n, std::mt19937_64 &rng) {
    std::string s(n, 'I');
    // Indexes into the string literal; 4 divides the generator's 2^64 values, so the letters are
    // equally likely.
    for (char &c : s) c = "IXYZ"[rng() % 4];
    return s;
}

} // namespace

TEST(pauli_expectations_match_dense_reference) {
    std::mt19937_64 rng(9);
    for (int n = 1; n <= 5; ++n)
        for (int trial = 0; trial < 20; ++trial) {
            const StateVector s = ref::random_state(n, rng);
            const std::string p = random_pauli(n, rng);
            Mat m = {1};
            // Starts from the 1x1 matrix {1}; each letter doubles both dimensions, reaching 32x32
            // for n = 5.
            for (char c : p) m = ref::kron(m, pauli_matrix(c));
            // A Pauli string is Hermitian, so <s|P|s> is real up to rounding and its real part is
            // enough.
            const cplx want = inner_product(s, ref::apply(m, s));
            CHECK_MSG(std::abs(expectation_pauli(s, p) - want.real()) < 1e-12, p);
        }
}

TEST(pauli_expectations_on_wide_registers_match_applied_paulis) {
    // 12 qubits spans the sign table and the outer loop of the kernel.
    std::mt19937_64 rng(10);
    const int n = 12;
    const StateVector s = ref::random_state(n, rng);
    for (int trial = 0; trial < 10; ++trial) {
        std::string p = random_pauli(n, rng);
        // Ensures that at least one trial acts on both the first and the last qubit, which random
        // letters might miss.
        if (trial == 0) p = "YIIIIIIIIIIY";
        StateVector ps = s;
        // Builds P|s> one gate per letter. The letters act on different qubits, so the order of
        // the gates does not matter.
        for (int q = 0; q < n; ++q)
            if (p[q] != 'I') apply_op(ps, make_op(p[q] == 'X' ? Kind::X : p[q] == 'Y' ? Kind::Y : Kind::Z, {q}));
        CHECK_MSG(std::abs(expectation_pauli(s, p) - inner_product(s, ps).real()) < 1e-12, p);
    }
}

TEST(pauli_sums_and_known_values) {
    Circuit c;
    c.n_qubits = 2;
    c.ops = {make_op(Kind::H, {0}), make_op(Kind::CNOT, {0, 1})};
    const StateVector bell = simulate(c);
    CHECK_NEAR(expectation_pauli(bell, "ZZ"), 1.0, 1e-14);
    CHECK_NEAR(expectation_pauli(bell, "xx"), 1.0, 1e-14);
    // Y on both qubits maps |00> to i*i|11> = -|11> and |11> to -|00>, hence the minus sign.
    CHECK_NEAR(expectation_pauli(bell, "YY"), -1.0, 1e-14);
    // The two halves of the Bell state contribute +0.5 and -0.5.
    CHECK_NEAR(expectation_pauli(bell, "ZI"), 0.0, 1e-14);
    const std::vector<PauliTerm> h = {{0.5, "ZZ"}, {-2.0, "YY"}, {3.0, "IZ"}, {1.5, "II"}};
    // Term by term: 0.5*1, -2*(-1), 3*0 and 1.5*1, which add up to 4.
    CHECK_NEAR(expectation_pauli_sum(bell, h), 0.5 + 2.0 + 0.0 + 1.5, 1e-14);
    CHECK_NEAR(expectation_pauli_sum(bell, {}), 0.0, 0.0);
    StateVector one = zero_state(3);
    apply_op(one, make_op(Kind::X, {2}));
    // Only qubit 2 is |1>, so this pins letter k of the string to qubit k.
    CHECK_NEAR(expectation_pauli(one, "IIZ"), -1.0, 0.0);
    CHECK_NEAR(expectation_pauli(one, "ZII"), 1.0, 0.0);
    CHECK_THROWS_AS(expectation_pauli(bell, "Z"), std::invalid_argument);
    CHECK_THROWS_AS(expectation_pauli(bell, "ZA"), std::invalid_argument);
    // One term of the wrong length rejects the sum, even though the term before it is valid.
    CHECK_THROWS_AS(expectation_pauli_sum(bell, std::vector<PauliTerm>{{1.0, "ZZ"}, {1.0, "ZZZ"}}),
                    std::invalid_argument);
}

TEST(overlaps_conjugate_the_first_state) {
    const cplx i1{0, 1};
    const StateVector a = {i1, 0}, b = {1, 0};
    // conj(i) * 1 = -i; conjugating the second argument instead would give +i.
    CHECK_NEAR(inner_product(a, b), -i1, 1e-15);
    CHECK_NEAR(inner_product(b, a), i1, 1e-15);
    const double r = 1 / std::sqrt(2.0);
    const StateVector plus = {r, r}, minus = {r, -r};
    CHECK_NEAR(fidelity(plus, minus), 0.0, 1e-15);
    CHECK_NEAR(fidelity(plus, b), 0.5, 1e-15);
    // The input is deliberately not normalised: 9 + 16 = 25, which is exact in floating point.
    CHECK_NEAR(norm_squared(StateVector{3, 4}), 25.0, 0.0);
    CHECK_THROWS_AS(inner_product(plus, zero_state(2)), std::invalid_argument);
}

CHECK_MAIN()
