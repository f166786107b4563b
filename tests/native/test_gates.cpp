// Gate kernels, fusion and the dense unitary against a dense reference.
#include <algorithm>
#include <numbers>
#include <random>

#include "check.hpp"
#include "reference.hpp"

using namespace lumora::engine;
using ref::Mat;

namespace {

// Holds the gate kernels, the fuser and the cache-blocked runs to independently computed states.
// Gate matrices are first pinned to their formulas; single kernels and small circuits are then
// compared with dense matrix products, and larger registers with unfused scalar runs. random_op
// and random_circuit draw from a generator passed by reference, so adding or reordering draws
// changes the later cases of a test. Tolerances loosen up to 1e-11 for whole circuits, where
// rounding adds up.
const cplx I1{0, 1};
// Row-major: entry (row, column) of a 2x2 matrix is at row * 2 + column.
const Mat kId = {1, 0, 0, 1}, kX = {0, 1, 1, 0}, kY = {0, -I1, I1, 0}, kZ = {1, 0, 0, -1};

// x and y must have the same size: the result takes its size from x, and y is indexed alongside.
Mat lin(cplx a, const Mat &x, cplx b, const Mat &y) {
    Mat m(x.size());
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = a * x[i] + b * y[i];
    return m;
}
// exp(-i t P / 2) for a Pauli P.
Mat rot(const Mat &p, double t) { return lin(std::cos(t / 2), kId, -I1 * std::sin(t / 2), p); }

// The randomized tests draw their kinds from this list, so a kind left out of it gets no random
// coverage.
std::vector<Kind> all_kinds() {
    return {Kind::I,   Kind::H,     Kind::X,   Kind::Y,    Kind::Z,  Kind::S,       Kind::Sdg,    Kind::T,
            Kind::Tdg, Kind::RX,    Kind::RY,  Kind::RZ,   Kind::P,  Kind::CNOT,    Kind::CZ,     Kind::SWAP,
            Kind::CCX, Kind::CSWAP, Kind::GPI, Kind::GPI2, Kind::MS, Kind::Matrix1, Kind::Matrix2};
}

// A random valid op on n qubits (kinds needing more qubits than n are skipped
// by the caller), with random distinct qubits and optional extra controls.
Op random_op(Kind kind, int n, std::mt19937_64 &rng, int max_controls) {
    // One shuffled permutation is cut into targets first and controls after them, which keeps all
    // the qubits of an op distinct without redrawing.
    std::vector<int> q(n);
    for (int i = 0; i < n; ++i) q[i] = i;
    std::shuffle(q.begin(), q.end(), rng);
    const int k = target_count(kind);
    // Requires k <= n, or the upper bound turns negative. Capping at n - k keeps targets and
    // controls within the register: a CNOT on three qubits gets at most one extra control even
    // when max_controls is 3.
    const int nc = std::uniform_int_distribution<int>(0, std::min(max_controls, n - k))(rng);
    std::uniform_real_distribution<double> ang(-4.0, 4.0);
    // All kinds get three angles, as many as MS takes. The braces evaluate the three draws from
    // left to right, so their order is defined.
    Op op = make_op(kind, std::vector<int>(q.begin(), q.begin() + k), {ang(rng), ang(rng), ang(rng)},
                    std::vector<int>(q.begin() + k, q.begin() + k + nc));
    // Matrix kinds have no built-in entries, so they get a random unitary of matching size, 2x2
    // for one target and 4x4 for two.
    if (kind == Kind::Matrix1 || kind == Kind::Matrix2) op.matrix = ref::random_unitary(k, rng);
    return op;
}

Circuit random_circuit(int n, int n_ops, std::mt19937_64 &rng, int max_controls) {
    Circuit c;
    c.n_qubits = n;
    const auto kinds = all_kinds();
    // Counts accepted ops and not attempts: a kind that needs more qubits than n is drawn again.
    // The one-target kinds let the loop finish even for n = 1.
    while (static_cast<int>(c.ops.size()) < n_ops) {
        const Kind kind = kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(rng)];
        if (target_count(kind) <= n) c.ops.push_back(random_op(kind, n, rng, max_controls));
    }
    return c;
}

} // namespace

TEST(gate_matrices_follow_their_definitions) {
    const double a = 0.37, b = -1.21, t = 0.83, r = 1 / std::sqrt(2.0);
    const double pi = std::numbers::pi;
    // The first listed target is the high bit of the index, so this CNOT exchanges indices 2 and
    // 3, binary 10 and 11.
    const Mat cnot = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};
    const Mat swap = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    // MS uses the whole angle t, unlike rot, which halves its angle. Equal weights are therefore
    // reached at t = pi/4 and not at pi/2.
    const double c = std::cos(t), s = std::sin(t);
    const Mat ms = {c,
                    0,
                    0,
                    -I1 * std::exp(-I1 * (a + b)) * s,
                    0,
                    c,
                    -I1 * std::exp(-I1 * (a - b)) * s,
                    0,
                    0,
                    -I1 * std::exp(I1 * (a - b)) * s,
                    c,
                    0,
                    -I1 * std::exp(I1 * (a + b)) * s,
                    0,
                    0,
                    c};
    struct Case {
        Op op;
        Mat want;
    };
    const Case cases[] = {
        {make_op(Kind::I, {0}), kId},
        {make_op(Kind::H, {0}), lin(r, kX, r, kZ)},
        {make_op(Kind::X, {0}), kX},
        {make_op(Kind::Y, {0}), kY},
        {make_op(Kind::Z, {0}), kZ},
        {make_op(Kind::S, {0}), {1, 0, 0, I1}},
        {make_op(Kind::Sdg, {0}), {1, 0, 0, -I1}},
        {make_op(Kind::T, {0}), {1, 0, 0, std::exp(I1 * pi / 4.0)}},
        {make_op(Kind::Tdg, {0}), {1, 0, 0, std::exp(-I1 * pi / 4.0)}},
        {make_op(Kind::RX, {0}, {a}), rot(kX, a)},
        {make_op(Kind::RY, {0}, {a}), rot(kY, a)},
        {make_op(Kind::RZ, {0}, {a}), rot(kZ, a)},
        {make_op(Kind::P, {0}, {a}), {1, 0, 0, std::exp(I1 * a)}},
        {make_op(Kind::GPI, {0}, {a}), {0, std::exp(-I1 * a), std::exp(I1 * a), 0}},
        {make_op(Kind::GPI2, {0}, {a}), {r, -I1 * r * std::exp(-I1 * a), -I1 * r * std::exp(I1 * a), r}},
        {make_op(Kind::CNOT, {0, 1}), cnot},
        {make_op(Kind::CZ, {0, 1}), ref::controlled(kZ, 1)},
        {make_op(Kind::SWAP, {0, 1}), swap},
        {make_op(Kind::MS, {0, 1}, {a, b, t}), ms},
        {make_op(Kind::CCX, {0, 1, 2}), ref::controlled(kX, 2)},
        {make_op(Kind::CSWAP, {0, 1, 2}), ref::controlled(swap, 1)},
    };
    for (const auto &cs : cases)
        CHECK_MSG(ref::max_diff(gate_matrix(cs.op), cs.want) < 1e-14, std::string(kind_name(cs.op.kind)));
}

TEST(ionq_gates_are_unitary_and_ms_entangles) {
    for (double p0 : {0.0, 0.4, -2.5, 3.9})
        for (double p1 : {0.0, 1.3, -0.7})
            for (double t : {0.0, std::numbers::pi / 2, 1.9}) {
                for (const Op &op : {make_op(Kind::GPI, {0}, {p0}), make_op(Kind::GPI2, {0}, {p1}),
                                     make_op(Kind::MS, {0, 1}, {p0, p1, t})}) {
                    const Mat u = gate_matrix(op);
                    CHECK(ref::max_diff(ref::matmul(ref::dagger(u), u), ref::identity(ref::dim_of(u))) < 1e-14);
                }
            }
    // Fully entangling MS on |00> gives (|00> - i|11>)/sqrt2.
    StateVector s = zero_state(2);
    // At t = pi/4 the cosine and sine are both 1/sqrt2. Starting from |00> picks the first column
    // of the MS matrix, which with zero phases is r, 0, 0, -i r.
    apply_op(s, make_op(Kind::MS, {0, 1}, {0, 0, std::numbers::pi / 4}));
    const double r = 1 / std::sqrt(2.0);
    CHECK(ref::max_diff(s, {r, 0, 0, cplx{0, -r}}) < 1e-14);
}

TEST(qubit_zero_is_the_most_significant_bit) {
    StateVector s = zero_state(3);
    apply_op(s, make_op(Kind::X, {2}));
    CHECK(std::abs(s[1] - 1.0) < 1e-15); // |001>
    apply_op(s, make_op(Kind::CNOT, {2, 0}));
    CHECK(std::abs(s[0b101] - 1.0) < 1e-15); // control qubit 2, target qubit 0
    // A 4x4 matrix listed on [2, 0]: its high bit is qubit 2.
    Op m = make_matrix_op({2, 0}, gate_matrix(make_op(Kind::CNOT, {0, 1})));
    apply_op(s, m); // qubit 2 is 1 -> flips qubit 0
    CHECK(std::abs(s[0b001] - 1.0) < 1e-15);
    StateVector h = zero_state(2);
    apply_op(h, make_op(Kind::H, {0}));
    // Qubit 0 has weight 2 in a two-qubit index, so H moves amplitude to |10>, index 2. Nothing
    // may touch |01>, hence the exact comparison with zero.
    CHECK(std::abs(h[2] - 1 / std::sqrt(2.0)) < 1e-15 && std::abs(h[1]) == 0);
}

TEST(every_kernel_matches_dense_reference) {
    // Random qubit choices cover adjacent, distant and reversed orders, bit 0
    // as target or control, and up to three extra controls.
    std::mt19937_64 rng(7);
    int checked = 0;
    for (int n = 1; n <= 6; ++n) {
        for (Kind kind : all_kinds()) {
            if (target_count(kind) > n) continue;
            for (int trial = 0; trial < 12; ++trial) {
                const Op op = random_op(kind, n, rng, 3);
                const StateVector in = ref::random_state(n, rng);
                // op_matrix expands the op to the whole register, extra controls included, so the
                // reference is a plain matrix-vector product.
                const StateVector want = ref::apply(ref::op_matrix(n, op), in);
                for (bool simd : {true, false}) {
                    // apply_op works in place, so each path needs its own copy of the input.
                    StateVector got = in;
                    apply_op(got, op, simd);
                    CHECK_MSG(ref::max_diff(got, want) < 1e-12, std::string(kind_name(op.kind)) + " n=" +
                                                                    std::to_string(n) + (simd ? " simd" : " scalar"));
                    ++checked;
                }
            }
        }
    }
    // Guards against a loop that silently skips its cases. With n from 3 to 6 alone, the 23 kinds
    // give 4 * 23 * 12 * 2 = 2208 checks.
    CHECK(checked > 1000);
}

TEST(fused_programs_match_dense_reference) {
    std::mt19937_64 rng(11);
    for (int n = 1; n <= 7; ++n) {
        for (int trial = 0; trial < 4; ++trial) {
            const Circuit c = random_circuit(n, 30, rng, 2);
            Mat u = ref::identity(std::size_t{1} << n);
            // Each op multiplies from the left because it acts after the ones already in u.
            for (const Op &op : c.ops) u = ref::matmul(ref::op_matrix(n, op), u);
            const StateVector in = ref::random_state(n, rng);
            const StateVector want = ref::apply(u, in);
            for (int fuse = 0; fuse <= kMaxFusedQubits; ++fuse)
                for (bool simd : {true, false}) {
                    StateVector got = in;
                    run(got, c, {fuse, simd});
                    CHECK_MSG(ref::max_diff(got, want) < 1e-11, "n=" + std::to_string(n) +
                                                                    " fuse=" + std::to_string(fuse) +
                                                                    (simd ? " simd" : " scalar"));
                }
            // The unitary takes no fusion limit or SIMD choice, so it is compared outside those
            // loops, once per register size.
            if (trial == 0) CHECK(ref::max_diff(circuit_unitary(c), u) < 1e-11);
        }
    }
}

TEST(fusion_on_larger_registers_matches_unfused_kernels) {
    // Long contiguous runs and many blocks: compare against per-op kernels,
    // which the dense reference covers above.
    std::mt19937_64 rng(5);
    for (int n : {9, 12}) {
        const Circuit c = random_circuit(n, 120, rng, 1);
        const StateVector in = ref::random_state(n, rng);
        StateVector want = in;
        // A fusion limit of 0 with SIMD off is the baseline, so the loop over limits starts at 1.
        run(want, c, {0, false});
        for (int fuse = 1; fuse <= kMaxFusedQubits; ++fuse) {
            StateVector got = in;
            run(got, c, {fuse, true});
            CHECK_MSG(ref::max_diff(got, want) < 1e-11, "n=" + std::to_string(n) + " fuse=" + std::to_string(fuse));
        }
        // All ops drawn are unitary, so the norm must still be 1 after 120 of them. This checks
        // the baseline itself, which the comparisons above take for granted.
        CHECK_NEAR(norm_squared(want), 1.0, 1e-12);
    }
}

// Registers wider than the cache-blocking chunk run fused blocks in stages
// over chunks of the state, some gathered from strided bits; the result must
// match applying the ops one by one.
TEST(cache_blocked_programs_match_unfused_kernels) {
    std::mt19937_64 rng(4242);
    for (int n : {15, 17, 18}) {
        // Mostly local brickwork (long stages), plus random ops on any qubits.
        Circuit c;
        c.n_qubits = n;
        std::uniform_real_distribution<double> ang(-4.0, 4.0);
        const Kind rot[3] = {Kind::RX, Kind::RY, Kind::RZ};
        for (int d = 0; d < 12; ++d) {
            // Adding d shifts the axes by one per layer, so neighbouring qubits get different
            // rotations and a qubit gets a different axis in the next layer.
            for (int q = 0; q < n; ++q) c.ops.push_back(make_op(rot[(q + d) % 3], {q}, {ang(rng)}));
            // Pairs start at qubit 0 in even layers and at qubit 1 in odd ones, which links all
            // neighbours over two layers. The gate changes every two layers, so both alignments
            // are tried with CNOT and with CZ.
            for (int q = d % 2; q + 1 < n; q += 2)
                c.ops.push_back(make_op(d % 4 < 2 ? Kind::CNOT : Kind::CZ, {q, q + 1}));
            const Circuit extra = random_circuit(n, 6, rng, 1);
            c.ops.insert(c.ops.end(), extra.ops.begin(), extra.ops.end());
        }
        const StateVector in = ref::random_state(n, rng);
        StateVector want = in;
        // run with limit 0 is itself under test below, so the baseline applies the ops directly
        // and avoids the block machinery.
        for (const Op &op : c.ops) apply_op(want, op, false);
        for (int fuse = 0; fuse <= kMaxFusedQubits; ++fuse) {
            for (bool simd : {true, false}) {
                StateVector got = in;
                run(got, c, {fuse, simd});
                CHECK_MSG(ref::max_diff(got, want) < 1e-11,
                          "n=" + std::to_string(n) + " fuse=" + std::to_string(fuse) + " simd=" + std::to_string(simd));
            }
        }
    }
}

// The SIMD dense kernels skip entries that are exactly zero, with code chosen
// by the zero pattern. Each pattern (and sparser ones it covers) must give the
// dense result wherever the block sits, bit 0 included.
TEST(sparse_dense_blocks_match_dense_reference) {
    std::mt19937_64 rng(77);
    std::normal_distribution<double> gauss;
    // Bit x of a mask allows entry x of the row-major 4x4 matrix, at row x / 4 and column x % 4,
    // to be nonzero. For example 0x8421 sets bits 0, 5, 10 and 15, the diagonal, and 0x4821 sets
    // bits 0, 5, 11 and 14, where a CNOT has its ones.
    const std::uint64_t masks[] = {0xffff, 0x4821, 0x8412, 0x1284, 0x2148, 0x8421, 0xcc33, 0x33cc,
                                   0xa5a5, 0x5aa5, 0x6969, 0x9696, 0x2481, 0x8241, 0x1842, 0x4218,
                                   0x6699, 0x9966, 0x3cc3, 0xc33c, 0x5a5a, 0xa55a, 0x0ff0, 0x000f,
                                   0x4820, 0xcc30, 0xa1a4, 0x6909, 0x2480, 0x6099}; // strictly inside a pattern
    // Real entries on `mask`, imaginary ones elsewhere (RX beside RY and CNOT)
    // run a kernel of their own; a stray complex entry must not.
    const std::uint64_t split[] = {0x6699, 0x9966, 0x5aa5, 0xa55a, 0x6969, 0x9696, 0x3cc3, 0xc33c,
                                   0xa5a5, 0x5a5a, 0xcc33, 0x33cc, 0x4821, 0xffff, 0x0000};
    // In a five-qubit register qubit 4 is index bit 0, so three of the placements touch the lowest
    // bit. Reversed pairs exchange the roles of the matrix's two index bits.
    const std::vector<std::vector<int>> placements = {{0, 1}, {1, 0}, {2, 4}, {4, 2}, {3, 4}, {0, 4}};
    const int n = 5;
    // These random matrices are in general not unitary. That is enough here, since both sides only
    // have to apply the same linear map, but the norm of the result means nothing.
    std::vector<Mat> matrices;
    for (std::uint64_t mask : masks) {
        // A fresh Mat holds exact zeros, and entries outside the mask stay so. Tiny nonzero values
        // there would not exercise the skipping.
        Mat u(16);
        for (int x = 0; x < 16; ++x)
            if ((mask >> x) & 1) u[x] = {gauss(rng), gauss(rng)};
        matrices.push_back(u);
    }
    for (std::uint64_t mask : split) {
        // With -1 the real and imaginary split stays intact. With 5 the second diagonal entry gets
        // both parts, so it fits neither group and the split kernel would lose half of it.
        for (int stray : {-1, 5}) {
            Mat u(16);
            for (int x = 0; x < 16; ++x) u[x] = (mask >> x) & 1 ? cplx{gauss(rng), 0} : cplx{0, gauss(rng)};
            if (stray >= 0) u[stray] = {gauss(rng), gauss(rng)};
            matrices.push_back(u);
        }
    }
    for (std::size_t mi = 0; mi < matrices.size(); ++mi) {
        const Mat &u = matrices[mi];
        for (const auto &q : placements) {
            for (bool ctrl : {false, true}) {
                std::vector<int> controls;
                // The control must differ from both targets: qubit 1 unless the placement uses it,
                // otherwise qubit 2. This relies on no placement holding 1 and 2 together; adding
                // one would make the op invalid.
                if (ctrl) controls.push_back(q[0] == 1 || q[1] == 1 ? 2 : 1);
                Op op = make_op(Kind::Matrix2, q, {}, controls);
                op.matrix = u;
                const StateVector in = ref::random_state(n, rng);
                const StateVector want = ref::apply(ref::op_matrix(n, op), in);
                StateVector got = in;
                apply_op(got, op, true);
                CHECK_MSG(ref::max_diff(got, want) < 1e-12, "matrix=" + std::to_string(mi) +
                                                                " q=" + std::to_string(q[0]) + "," +
                                                                std::to_string(q[1]) + " ctrl=" + std::to_string(ctrl));
            }
        }
    }
    // 3-qubit blocks get their zeros from fusion: rotations about Z next to
    // CNOT/CZ give controlled and paired patterns.
    for (int n3 : {3, 6}) {
        Circuit c;
        c.n_qubits = n3;
        std::uniform_int_distribution<int> axis(0, 2);
        std::uniform_real_distribution<double> ang(-4.0, 4.0);
        const Kind rot[3] = {Kind::RX, Kind::RY, Kind::RZ};
        for (int d = 0; d < 40; ++d) {
            for (int q = 0; q < n3; ++q) c.ops.push_back(make_op(rot[axis(rng)], {q}, {ang(rng)}));
            for (int q = d % 2; q + 1 < n3; q += 2)
                c.ops.push_back(make_op(d % 4 < 2 ? Kind::CNOT : Kind::CZ, {q, q + 1}));
        }
        const StateVector in = ref::random_state(n3, rng);
        StateVector want = in;
        for (const Op &op : c.ops) apply_op(want, op, false);
        // Two is the smallest limit at which a CNOT or CZ fits into a block with its neighbouring
        // rotations.
        for (int fuse = 2; fuse <= kMaxFusedQubits; ++fuse) {
            StateVector got = in;
            run(got, c, {fuse, true});
            CHECK_MSG(ref::max_diff(got, want) < 1e-11, "n=" + std::to_string(n3) + " fuse=" + std::to_string(fuse));
        }
    }
}

// Two-qubit gates on random pairs of far-apart qubits: large registers take
// two-qubit blocks here (three-qubit ones would be dense), and the cache-blocked
// run matches the ops one by one.
TEST(random_pairs_take_two_qubit_blocks_and_match_unfused_kernels) {
    std::mt19937_64 rng(515);
    for (int n : {17, 18}) {
        Circuit c;
        c.n_qubits = n;
        std::uniform_real_distribution<double> ang(-4.0, 4.0);
        std::uniform_int_distribution<int> axis(0, 2);
        const Kind rot[3] = {Kind::RX, Kind::RY, Kind::RZ};
        std::vector<int> perm(n);
        for (int d = 0; d < 10; ++d) {
            for (int q = 0; q < n; ++q) c.ops.push_back(make_op(rot[axis(rng)], {q}, {ang(rng)}));
            for (int q = 0; q < n; ++q) perm[q] = q;
            std::shuffle(perm.begin(), perm.end(), rng);
            // Pairing up one permutation puts each qubit in at most one CNOT per layer. For n = 17
            // the last entry, perm[16], has no partner and gets only its rotation.
            for (int k = 0; k + 1 < n; k += 2) c.ops.push_back(make_op(Kind::CNOT, {perm[k], perm[k + 1]}));
        }
        const Program wide(c, {3, true});
        // A limit of 3 permits three-qubit blocks but does not demand them; for this circuit the
        // program must settle for at most two qubits per block.
        for (const auto &b : wide.blocks()) CHECK(b.positions.size() <= 2);
        // Plans with two-qubit blocks are still allowed under the wider limit, so raising it must
        // not raise the estimated cost.
        CHECK(wide.estimated_cost() <= Program(c, {2, true}).estimated_cost());
        const StateVector in = ref::random_state(n, rng);
        StateVector want = in;
        for (const Op &op : c.ops) apply_op(want, op, false);
        for (int fuse : {2, 3, 4}) {
            for (bool simd : {true, false}) {
                StateVector got = in;
                run(got, c, {fuse, simd});
                CHECK_MSG(ref::max_diff(got, want) < 1e-11,
                          "n=" + std::to_string(n) + " fuse=" + std::to_string(fuse) + " simd=" + std::to_string(simd));
            }
        }
    }
}

TEST(fuser_merges_and_detects_diagonal_blocks) {
    Circuit c;
    c.n_qubits = 3;
    for (int q = 0; q < 3; ++q) c.ops.push_back(make_op(Kind::RZ, {q}, {0.1 * (q + 1)}));
    // CZ ties qubits 0 and 2 into one block, which is then full at a limit of 2. Qubit 1 has to
    // stay outside, where T joins its RZ.
    c.ops.push_back(make_op(Kind::CZ, {0, 2}));
    c.ops.push_back(make_op(Kind::T, {1}));
    const Program p(c, {2, true});
    // RZ(0), RZ(2), CZ(0,2) -> one block; RZ(1), T(1) -> another; both diagonal.
    CHECK(p.blocks().size() == 2);
    // A negative unfused marks a fused block; zero or more marks an op kept as it was.
    for (const auto &b : p.blocks()) CHECK(b.diagonal && b.unfused < 0);
    // Wider than the fusion limit stays an unfused op.
    c.ops.push_back(make_op(Kind::CCX, {0, 1, 2}));
    // CCX is op 5 of the circuit while unfused is 0, so that number is not a position in the
    // circuit. Raising the limit to 3 makes room for its three qubits and the op is fused. Each
    // Program is built afresh because c has grown since p was made.
    CHECK(Program(c, {2, true}).blocks().back().unfused == 0);
    CHECK(Program(c, {3, true}).blocks().back().unfused < 0);
}

CHECK_MAIN()
