// Caller mistakes are reported as exceptions before any memory is touched.
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "check.hpp"
#include "reference.hpp"

using namespace lumora::engine;

// Feeds invalid ops, circuits, sizes and qubit lists to the engine and checks which exception
// comes back. In the cases tried, an index outside the register gives std::out_of_range, while
// repeats, wrong counts or sizes and non-finite numbers give std::invalid_argument. Where a state
// is passed to a bad op or circuit, it is also compared with its earlier value, since an op
// refused half way would corrupt it.
TEST(invalid_ops_throw_the_right_exception) {
    const std::vector<cplx> m2(16, 1.0);
    struct Case {
        const char *what;
        Op op;
        bool out_of_range;
    };
    const Case cases[] = {
        {"target too large", make_op(Kind::H, {3}), true},
        {"negative target", make_op(Kind::X, {-1}), true},
        {"control out of range", make_op(Kind::X, {0}, {}, {7}), true},
        {"repeated target", make_op(Kind::CNOT, {1, 1}), false},
        {"control equals target", make_op(Kind::RZ, {2}, {0.1}, {2}), false},
        {"repeated control", make_op(Kind::X, {0}, {}, {1, 1}), false},
        {"too few targets", make_op(Kind::CNOT, {0}), false},
        {"too many targets", make_op(Kind::H, {0, 1}), false},
        {"more qubits than register", make_op(Kind::CCX, {0, 1, 2}, {}, {0}), false},
        {"non-finite angle", make_op(Kind::RX, {0}, {std::nan("")}), false},
        {"infinite MS angle", make_op(Kind::MS, {0, 1}, {0, 0, INFINITY}), false},
        {"matrix of wrong size", make_matrix_op({0, 1}, std::vector<cplx>(4, 1.0)), false},
        {"missing matrix", make_op(Kind::Matrix1, {0}), false},
        {"non-finite matrix", make_matrix_op({0}, {1, 0, 0, cplx{NAN, 0}}), false},
    };
    for (const Case &c : cases) {
        // Dereferencing the unique_ptr yields an lvalue generator that lives until the end of this
        // statement. The fixed seed gives each case the same starting state.
        StateVector s = ref::random_state(3, *std::make_unique<std::mt19937_64>(1));
        const StateVector before = s;
        // Two flags tell the exception types apart; if nothing is thrown both stay false and the
        // check below fails for either expectation.
        bool oor = false, inv = false;
        try {
            apply_op(s, c.op);
        } catch (const std::out_of_range &) {
            oor = true;
        } catch (const std::invalid_argument &) {
            inv = true;
        }
        CHECK_MSG(c.out_of_range ? oor : inv, c.what);
        CHECK_MSG(s == before, c.what);
    }
}

TEST(invalid_circuits_leave_the_state_untouched) {
    Circuit c;
    c.n_qubits = 3;
    // Ops 0 and 1 are valid and op 2 names qubit 3 of a three-qubit register. Checking each op
    // only when its turn came would leave H and CNOT applied.
    c.ops = {make_op(Kind::H, {0}), make_op(Kind::CNOT, {0, 1}), make_op(Kind::CZ, {1, 3})};
    StateVector s = zero_state(3);
    try {
        run(s, c);
        CHECK(false);
    } catch (const std::out_of_range &e) {
        CHECK(std::string(e.what()).find("op 2") != std::string::npos);
    }
    CHECK(s == zero_state(3));
    // Without the bad op the circuit is valid, so the next failures come from the options and the
    // state size alone.
    c.ops.pop_back();
    CHECK_THROWS_AS(run(s, c, {kMaxFusedQubits + 1, true}), std::invalid_argument);
    CHECK_THROWS_AS(run(s, c, {-1, true}), std::invalid_argument);
    StateVector wrong = zero_state(4);
    CHECK_THROWS_AS(run(wrong, c), std::invalid_argument);
    CHECK_THROWS_AS(Program(c).run(wrong), std::invalid_argument);
    c.n_qubits = -1;
    CHECK_THROWS_AS(simulate(c), std::invalid_argument);
}

TEST(sizes_and_lists_are_checked) {
    using F = std::function<void()>;
    const StateVector s2 = zero_state(2);
    StateVector odd(3);
    // dup repeats a qubit that exists, while far names qubit 5 of a two-qubit state; the same
    // functions must tell the two mistakes apart.
    const std::vector<int> dup = {1, 1}, far = {0, 5};
    // Lambdas delay each call until CHECK_THROWS_AS runs it. They capture by reference, so the
    // locals above must outlive the loop.
    const std::vector<std::pair<const char *, F>> invalid = {
        {"state not a power of two", [&] { apply_op(odd, make_op(Kind::X, {0})); }},
        {"empty state", [&] { probabilities(StateVector{}); }},
        {"too many qubits", [&] { zero_state(kMaxQubits + 1); }},
        {"unitary too large",
         [&] {
             Circuit c;
             c.n_qubits = kMaxDenseQubits + 1;
             circuit_unitary(c);
         }},
        {"density matrix too large", [&] { density_matrix(StateVector(std::size_t{1} << (kMaxDenseQubits + 1))); }},
        {"duplicate marginal qubits", [&] { marginal_probabilities(s2, dup); }},
        {"duplicate kept qubits", [&] { reduced_density_matrix(s2, dup); }},
        {"non-square density matrix", [&] { partial_trace(std::vector<cplx>(8), std::vector<int>{0}); }},
        {"eigen input too large",
         [&] { hermitian_eigenvalues(std::vector<cplx>((kMaxEigenDim + 1) * (kMaxEigenDim + 1))); }},
        {"entropy base 1", [&] { von_neumann_entropy(std::vector<cplx>{1.0}, 1.0); }},
    };
    for (const auto &[what, f] : invalid) CHECK_THROWS_AS(f(), std::invalid_argument);
    CHECK_THROWS_AS(marginal_probabilities(s2, far), std::out_of_range);
    // Two qubits have basis indices 0 to 3, so 4 is the first one outside.
    CHECK_THROWS_AS(basis_state(2, 4), std::out_of_range);
    CHECK_THROWS_AS(entanglement_entropy(s2, far), std::out_of_range);
    CHECK(!kind_from_name("nope").has_value());
    // An empty optional compares unequal to a Kind, so an unknown name would fail the check
    // without being dereferenced.
    CHECK(kind_from_name("cx") == Kind::CNOT && kind_from_name("gpi2") == Kind::GPI2);
    for (Kind k : {Kind::H, Kind::MS, Kind::CSWAP, Kind::Matrix2}) CHECK(kind_from_name(kind_name(k)) == k);
}

CHECK_MAIN()
