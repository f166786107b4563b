// IonQ's native gate matrices and the shared native rules, checked on the
// engine: each rule's gates, simulated as GPI/GPI2/MS ops, give the gate's own
// unitary up to a global phase; the pair rules hold exactly when they fire.
#include <lumora/engine/density.hpp>
#include <lumora/ionq/native_gates.hpp>

#include <random>

#include "check.hpp"

using namespace lumora::engine;
namespace ionq = lumora::ionq;

namespace {

// Collects a rule's gates as engine ops.
struct Ops {
    Circuit c;
    explicit Ops(int n) { c.n_qubits = n; }
    void gpi(int q, double phi) { c.ops.push_back(make_op(Kind::GPI, {q}, {phi})); }
    void gpi2(int q, double phi) { c.ops.push_back(make_op(Kind::GPI2, {q}, {phi})); }
    // Both phases are fixed at zero, so a rule must get its phases from the GPI and GPI2 calls
    // around the MS.
    void ms(int a, int b) { c.ops.push_back(make_op(Kind::MS, {a, b}, {0.0, 0.0, ionq::kMsAngle})); }
};

// max |a - e^{i g} b| over entries, with the global phase g taken from the
// largest entry of b.
double phase_distance(const std::vector<cplx> &a, const std::vector<cplx> &b) {
    // Dividing by the largest entry keeps g from a zero or tiny divisor: a unitary of size N has
    // an entry of magnitude at least 1/sqrt(N).
    std::size_t k = 0;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (std::abs(b[i]) > std::abs(b[k])) k = i;
    const cplx g = a[k] / b[k];
    // g is not normalised, so its departure from magnitude 1 counts as distance. With a = 2b, g is
    // 2 and a - g b is zero throughout, yet the result is 1.
    double d = std::abs(std::abs(g) - 1.0);
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - g * b[i]));
    return d;
}

std::vector<cplx> unitary_of(int n, std::vector<Op> ops) {
    Circuit c;
    c.n_qubits = n;
    c.ops = std::move(ops);
    return circuit_unitary(c);
}

} // namespace

TEST(matrices_match_engine) {
    std::mt19937_64 rng(7);
    // The range passes a full turn both ways (2 pi is about 6.28), so angles that wrap are
    // compared too.
    std::uniform_real_distribution<double> ang(-7.0, 7.0);
    for (int i = 0; i < 20; ++i) {
        const double a = ang(rng), b = ang(rng), t = ang(rng);
        const auto g1 = ionq::gpi_matrix(a), g2 = ionq::gpi2_matrix(a);
        const auto m = ionq::ms_matrix(a, b, t);
        const auto e1 = gate_matrix(make_op(Kind::GPI, {0}, {a}));
        const auto e2 = gate_matrix(make_op(Kind::GPI2, {0}, {a}));
        const auto em = gate_matrix(make_op(Kind::MS, {0, 1}, {a, b, t}));
        // Entries are compared directly, so here the global phase has to agree as well, unlike in
        // the rule tests below.
        for (int k = 0; k < 4; ++k) CHECK_NEAR(g1[k], e1[k], 1e-12);
        for (int k = 0; k < 4; ++k) CHECK_NEAR(g2[k], e2[k], 1e-12);
        for (int k = 0; k < 16; ++k) CHECK_NEAR(m[k], em[k], 1e-12);
    }
}

TEST(rules_reproduce_their_gates) {
    for (double theta : {0.0, 0.7, -2.3, 3.14159, 9.0}) {
        Ops o(1);
        ionq::rz(o, 0, theta);
        CHECK_NEAR(phase_distance(circuit_unitary(o.c), unitary_of(1, {make_op(Kind::RZ, {0}, {theta})})), 0.0, 1e-10);
    }
    // Captureless lambdas convert to this plain function pointer, which lets the three rules share
    // one table.
    struct One {
        void (*rule)(Ops &, const int &);
        Kind kind;
    };
    const One ones[] = {{[](Ops &o, const int &q) { ionq::h(o, q); }, Kind::H},
                        {[](Ops &o, const int &q) { ionq::x(o, q); }, Kind::X},
                        {[](Ops &o, const int &q) { ionq::y(o, q); }, Kind::Y}};
    for (const One &r : ones) {
        // The gate goes on qubit 1 of two, so a rule that ignored its argument and acted on qubit
        // 0 would give a different unitary.
        Ops o(2);
        r.rule(o, 1);
        CHECK_NEAR(phase_distance(circuit_unitary(o.c), unitary_of(2, {make_op(r.kind, {1})})), 0.0, 1e-10);
    }
    // The pairs put the first qubit both before and after the second, adjacent and apart. The
    // third qubit must come out untouched, and CNOT, not being symmetric, shows swapped roles.
    for (auto [c, u] : {std::pair{0, 1}, std::pair{2, 0}, std::pair{1, 2}}) {
        Ops a(3), b(3);
        ionq::cnot(a, c, u);
        ionq::cz(b, c, u);
        CHECK_NEAR(phase_distance(circuit_unitary(a.c), unitary_of(3, {make_op(Kind::CNOT, {c, u})})), 0.0, 1e-10);
        CHECK_NEAR(phase_distance(circuit_unitary(b.c), unitary_of(3, {make_op(Kind::CZ, {c, u})})), 0.0, 1e-10);
    }
}

TEST(pair_rules_are_exact) {
    const double pi = ionq::kPi;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> ang(-10.0, 10.0);
    int fired = 0;
    for (int i = 0; i < 400; ++i) {
        const double a = ang(rng);
        // Partners that should fire (shifted by whole turns) and near misses.
        const double shifts[] = {0.0, pi, -pi, 2 * pi, 3 * pi, 1e-3, pi + 1e-3, ang(rng)};
        for (bool g2 : {false, true}) {
            for (double s : shifts) {
                const double b = a + s;
                const Kind k = g2 ? Kind::GPI2 : Kind::GPI;
                const auto pair = unitary_of(1, {make_op(k, {0}, {a}), make_op(k, {0}, {b})});
                switch (ionq::pair_rule(g2, a, b)) {
                    case ionq::PairOutcome::Cancel:
                        ++fired;
                        CHECK_NEAR(phase_distance(pair, unitary_of(1, {make_op(Kind::I, {0})})), 0.0, 1e-9);
                        break;
                    case ionq::PairOutcome::FuseToGpi:
                        ++fired;
                        // Only GPI2 pairs can fuse: a product of two GPI gates is diagonal, while
                        // a GPI has nothing on its diagonal.
                        CHECK(g2);
                        CHECK_NEAR(phase_distance(
                                       pair, unitary_of(1, {make_op(Kind::GPI, {0}, {ionq::floor_mod(a, 2 * pi)})})),
                                   0.0, 1e-9);
                        break;
                    case ionq::PairOutcome::Keep:
                        // Kept pairs are no identity and (for GPI2) no single GPI.
                        CHECK(phase_distance(pair, unitary_of(1, {make_op(Kind::I, {0})})) > 1e-6);
                        break;
                }
            }
        }
    }
    // The loops try 400 x 2 x 8 = 6400 pairs; this count shows that the firing branches were
    // really exercised.
    CHECK(fired > 1000);
    // Comparisons with NaN are false, and the answer must then be the one that leaves both gates
    // in place.
    CHECK(ionq::pair_rule(false, 0.0, std::nan("")) == ionq::PairOutcome::Keep);
    // Adding 2 pi to so small a negative number rounds to 2 pi itself, but the result must stay
    // strictly below it.
    CHECK(ionq::floor_mod(-1e-300, 2 * pi) < 2 * pi);
}

CHECK_MAIN()
