// Real-matrix SIMD kernels, gathered cache windows (far-apart qubits) and the
// prepared allocation of large states, against the portable per-op kernels.
#include <algorithm>
#include <random>
#include <string>

#include "check.hpp"
#include "reference.hpp"

using namespace lumora::engine;
using ref::Mat;

namespace {

// Sets the thread count for a scope. The destructor passes 0 rather than the earlier count, so
// guards do not nest: an inner one would also end the outer one's setting.
struct Threads {
    explicit Threads(int n) { set_num_threads(n); }
    ~Threads() { set_num_threads(0); }
};

// Gram-Schmidt on the columns, with real draws and real factors throughout, so imaginary parts
// stay exactly zero. The tests of the real path depend on that; a rounding-sized imaginary part
// would make the block complex.
Mat random_orthogonal(int k, std::mt19937_64 &rng) {
    const std::size_t d = std::size_t{1} << k;
    std::normal_distribution<double> g;
    Mat m(d * d);
    for (auto &z : m) z = g(rng);
    for (std::size_t c = 0; c < d; ++c) {
        for (std::size_t p = 0; p < c; ++p) {
            double dot = 0;
            for (std::size_t r = 0; r < d; ++r) dot += m[r * d + p].real() * m[r * d + c].real();
            for (std::size_t r = 0; r < d; ++r) m[r * d + c] -= dot * m[r * d + p];
        }
        double nn = 0;
        for (std::size_t r = 0; r < d; ++r) nn += std::norm(m[r * d + c]);
        for (std::size_t r = 0; r < d; ++r) m[r * d + c] /= std::sqrt(nn);
    }
    return m;
}

// The yardstick for the fused runs: one op at a time with the SIMD flag off, so it shares no
// fusion or windowing with the code under test. The input is copied and left unchanged.
StateVector per_op(const Circuit &c, const StateVector &in) {
    StateVector s = in;
    for (const Op &op : c.ops) apply_op(s, op, false);
    return s;
}

// Label for failure messages: {0, 4} with a control gives "0,4, ctrl".
std::string where(const std::vector<int> &q, bool ctrl) {
    std::string s;
    for (int x : q) s += std::to_string(x) + ",";
    return s + (ctrl ? " ctrl" : "");
}

} // namespace

// A real block takes the half-width path; a single imaginary entry must not.
TEST(real_blocks_match_dense_reference_in_every_placement) {
    std::mt19937_64 rng(31);
    const int n = 5;
    // Both orders of neighbours at either end of the register and of the two outermost qubits, so
    // the block meets adjacent as well as widely spaced amplitudes. Qubit 4 is index bit 0.
    const std::vector<std::vector<int>> pairs = {{0, 1}, {1, 0}, {4, 3}, {3, 4}, {0, 4}, {4, 0}, {2, 3}};
    for (bool almost : {false, true}) {
        for (const auto &q : pairs) {
            for (bool ctrl : {false, true}) {
                Mat u = random_orthogonal(2, rng);
                if (almost) u[15] *= cplx{0.6, 0.8}; // still unitary, now complex
                std::vector<int> controls;
                // Picks a control outside the pair: qubit 2, or 1 when the pair holds 2. A new
                // pair containing both 1 and 2 would break this.
                if (ctrl) controls.push_back(q[0] == 2 || q[1] == 2 ? 1 : 2);
                Op op = make_op(Kind::Matrix2, q, {}, controls);
                op.matrix = u;
                const StateVector in = ref::random_state(n, rng);
                // A dense matrix-vector product over all 32 amplitudes, independent of the
                // engine's kernels apart from gate_matrix.
                const StateVector want = ref::apply(ref::op_matrix(n, op), in);
                StateVector got = in;
                apply_op(got, op, true);
                CHECK_MSG(ref::max_diff(got, want) < 1e-12, where(q, ctrl) + (almost ? " complex" : " real"));
            }
        }
        // The highest, middle and lowest index bit. For t = 4 the paired amplitudes are direct
        // neighbours in memory, for t = 0 they are 16 apart.
        for (int t : {0, 2, 4}) {
            Op op = make_op(Kind::Matrix1, {t}, {});
            op.matrix = random_orthogonal(1, rng);
            if (almost) op.matrix[0] *= cplx{0.0, 1.0};
            const StateVector in = ref::random_state(n, rng);
            const StateVector want = ref::apply(ref::op_matrix(n, op), in);
            StateVector got = in;
            apply_op(got, op, true);
            CHECK_MSG(ref::max_diff(got, want) < 1e-12, "1q " + std::to_string(t));
        }
    }
}

// Fusing RY, H, X, CNOT, CZ and SWAP gives real 2-4 qubit blocks, dense and
// with the zero patterns of controlled gates.
TEST(real_fused_blocks_match_unfused_kernels) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> ang(-4.0, 4.0);
    std::uniform_int_distribution<int> pick(0, 5);
    for (int n : {4, 7}) {
        Circuit c;
        c.n_qubits = n;
        for (int d = 0; d < 30; ++d) {
            // The distance from q to r runs from 1 to n - 1, so r never equals q. For n = 4 and d
            // = 5: q = 1, distance 1 + 5 % 3 = 3, r = 0.
            const int q = d % n, r = (q + 1 + d % (n - 1)) % n;
            switch (pick(rng)) {
                case 0: c.ops.push_back(make_op(Kind::RY, {q}, {ang(rng)})); break;
                case 1: c.ops.push_back(make_op(Kind::H, {q})); break;
                case 2: c.ops.push_back(make_op(Kind::CNOT, {q, r})); break;
                case 3: c.ops.push_back(make_op(Kind::CZ, {r, q})); break;
                case 4: c.ops.push_back(make_op(Kind::SWAP, {q, r})); break;
                default: c.ops.push_back(make_op(Kind::RY, {r}, {ang(rng)}, {q})); break;
            }
        }
        const StateVector in = ref::random_state(n, rng);
        const StateVector want = per_op(c, in);
        // Each width limit cuts the same circuit into different blocks, and all must give the same
        // state. The tolerance is wider than for a single gate because rounding builds up over 30
        // of them.
        for (int fuse = 1; fuse <= kMaxFusedQubits; ++fuse) {
            StateVector got = in;
            run(got, c, {fuse, true});
            CHECK_MSG(ref::max_diff(got, want) < 1e-11, "n=" + std::to_string(n) + " fuse=" + std::to_string(fuse));
        }
    }
}

// From 19 qubits on, blocks whose qubits are both high and low run in
// windows gathered from scattered rows: pairs (q, n-1-q), controls across the
// register and complex rotations mixed in, on one thread and several.
TEST(far_apart_blocks_in_gathered_windows_match_unfused_kernels) {
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> ang(-4.0, 4.0);
    for (int n : {19, 20}) {
        Circuit c;
        c.n_qubits = n;
        // Each layer rotates all qubits and then couples the mirrored pairs. Only the layer d = 2
        // has RX gates, so real and complex blocks both occur.
        for (int d = 0; d < 4; ++d) {
            for (int q = 0; q < n; ++q)
                c.ops.push_back(make_op(d == 2 && q % 3 == 0 ? Kind::RX : Kind::RY, {q}, {ang(rng)}));
            for (int q = 0; q < n / 2; ++q) c.ops.push_back(make_op(d % 2 ? Kind::CZ : Kind::CNOT, {q, n - 1 - q}));
        }
        // A control near one end and a target near the other, then a gate spanning both ends and
        // the middle, and finally the mirrored pairs with their qubits in reverse order.
        c.ops.push_back(make_op(Kind::RY, {n - 2}, {ang(rng)}, {1}));
        c.ops.push_back(make_op(Kind::CCX, {0, n / 2, n - 1}));
        for (int q = 0; q < n / 2; ++q) c.ops.push_back(make_op(Kind::CNOT, {n - 1 - q, q}));
        const StateVector in = ref::random_state(n, rng);
        const StateVector want = per_op(c, in);
        for (int threads : {1, 4}) {
            // Lives for one turn of the loop, so the thread count is reset before the next value
            // and after the test.
            Threads t(threads);
            for (int fuse : {2, 3, 4}) {
                for (bool simd : {true, false}) {
                    StateVector got = in;
                    const Program program(c, {fuse, simd});
                    std::size_t passes = 0;
                    program.run(got, &passes);
                    const std::string what = "n=" + std::to_string(n) + " fuse=" + std::to_string(fuse) +
                                             " simd=" + std::to_string(simd) + " threads=" + std::to_string(threads);
                    CHECK_MSG(ref::max_diff(got, want) < 1e-11, what);
                    // Fewer passes than blocks means that some pass handled several blocks.
                    // Without this check the test would still succeed if every block ran on its
                    // own and the windows were never exercised.
                    CHECK_MSG(passes < program.blocks().size(), what + ": no window was used");
                }
            }
        }
    }
}

// From |0...0>, amplitudes whose untouched qubits are 1 are skipped: whole
// chunks of a stage, and groups of a block run on the whole state. Results
// must equal the full run value for value, whatever touches the qubits first
// (single blocks, stages, gathered windows, unfused wide ops, a lone qubit).
TEST(runs_from_zero_equal_full_runs) {
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> ang(-4.0, 4.0);
    // Appends count ops drawn from seven kinds. Three distinct qubits are drawn each time even if
    // the kind needs fewer, so the circuit must have at least 3 qubits or the redraw loops never
    // end.
    auto random_ops = [&](Circuit &c, int count) {
        std::uniform_int_distribution<int> q(0, c.n_qubits - 1), kind(0, 6);
        while (count-- > 0) {
            const int a = q(rng);
            int b = q(rng), d = q(rng);
            while (b == a) b = q(rng);
            while (d == a || d == b) d = q(rng);
            switch (kind(rng)) {
                case 0: c.ops.push_back(make_op(Kind::RX, {a}, {ang(rng)})); break;
                case 1: c.ops.push_back(make_op(Kind::RY, {a}, {ang(rng)}, {b})); break;
                case 2: c.ops.push_back(make_op(Kind::H, {a})); break;
                case 3: c.ops.push_back(make_op(Kind::CNOT, {a, b})); break;
                case 4: c.ops.push_back(make_op(Kind::CCX, {a, b, d})); break;
                case 5: c.ops.push_back(make_op(Kind::RZ, {a}, {ang(rng)})); break;
                default: {
                    Op op = make_op(Kind::Matrix2, {a, b}, {});
                    op.matrix = ref::random_unitary(2, rng);
                    c.ops.push_back(op);
                }
            }
        }
    };
    std::vector<Circuit> circuits;
    for (int n : {12, 17, 19, 20}) {
        Circuit c;
        c.n_qubits = n;
        random_ops(c, 3 * n);
        circuits.push_back(c);
        Circuit far; // far-apart pairs: the first stage sees a gathered window
        far.n_qubits = n;
        for (int d = 0; d < 2; ++d) {
            for (int q = 0; q < n; ++q) far.ops.push_back(make_op(Kind::RY, {q}, {ang(rng)}));
            for (int q = 0; q < n / 2; ++q) far.ops.push_back(make_op(Kind::CNOT, {q, n - 1 - q}));
        }
        circuits.push_back(far);
    }
    for (int n : {12, 19}) {
        Circuit ladder; // blocks on fresh qubits next to touched ones
        ladder.n_qubits = n;
        // For n = 12 the H gates touch 11, 9, ..., 1 and the RY gates then touch 10, 8, ..., 0, so
        // each rotation meets a qubit still at 0 next to one already in superposition.
        for (int q = n - 1; q >= 0; q -= 2) ladder.ops.push_back(make_op(Kind::H, {q}));
        for (int q = n - 2; q >= 0; q -= 2) ladder.ops.push_back(make_op(Kind::RY, {q}, {ang(rng)}));
        for (int q = 0; q + 1 < n; q += 3) ladder.ops.push_back(make_op(Kind::CZ, {q, q + 1}));
        circuits.push_back(ladder);
    }
    Circuit lone; // only the last qubit (bit 0) and one far control ever move
    lone.n_qubits = 19;
    // Seventeen qubits stay at 0 throughout, so at most 4 of the 2^19 amplitudes ever become
    // non-zero and nearly everything can be skipped.
    lone.ops.push_back(make_op(Kind::H, {18}));
    lone.ops.push_back(make_op(Kind::RY, {0}, {0.7}, {18}));
    lone.ops.push_back(make_op(Kind::RX, {18}, {0.3}));
    circuits.push_back(lone);
    for (const Circuit &c : circuits) {
        for (int threads : {1, 4}) {
            Threads t(threads);
            for (int fuse : {0, 1, 2, 3, 4}) {
                for (bool simd : {true, false}) {
                    if (!simd && (fuse != 3 || threads != 1)) continue; // the portable kernels are slow
                    const Program program(c, {fuse, simd});
                    // Both copies start as |0...0>. For run_from_zero this is a precondition,
                    // since it skips amplitudes on the assumption that they are zero.
                    StateVector want = zero_state(c.n_qubits), got = want;
                    program.run(want);
                    program.run_from_zero(got);
                    // Exact comparison is justified because skipping leaves out only groups of
                    // zeros and the remaining arithmetic is the same. A zero of either sign
                    // compares equal. The scan stops at the first difference.
                    bool same = true;
                    for (std::size_t i = 0; i < want.size() && same; ++i) same = got[i] == want[i];
                    CHECK_MSG(same, "n=" + std::to_string(c.n_qubits) + " ops=" + std::to_string(c.ops.size()) +
                                        " fuse=" + std::to_string(fuse) + " simd=" + std::to_string(simd) +
                                        " threads=" + std::to_string(threads));
                }
            }
        }
    }
    // simulate() starts from |0...0> this way; it must still follow the gates.
    const Circuit &c = circuits[2];
    // Each n above added two circuits, so index 2 is the random one on 17 qubits. The reference
    // uses other kernels that round differently, hence a tolerance here instead of equality.
    StateVector want = zero_state(c.n_qubits);
    for (const Op &op : c.ops) apply_op(want, op, false);
    CHECK(ref::max_diff(simulate(c), want) < 1e-11);
}

TEST(large_basis_states_are_exact_on_any_thread_count) {
    // Three threads cannot split 2^21 amplitudes evenly, so uneven shares are covered as well as
    // the single-threaded case.
    for (int threads : {1, 3}) {
        Threads t(threads);
        const int n = 21; // 32 MiB: large enough for the prepared allocation
        // The first and last index lie at the outer edges of the allocation, and the third lies
        // inside it.
        for (std::uint64_t index : {std::uint64_t{0}, (std::uint64_t{1} << n) - 1, std::uint64_t{123457}}) {
            const StateVector s = basis_state(n, index);
            CHECK(s.size() == std::size_t{1} << n);
            // Counts over the whole state, so a stray value anywhere fails; the check after it
            // pins the single non-zero amplitude to the requested index.
            std::size_t nonzero = 0;
            for (const cplx &z : s) nonzero += z != cplx{};
            CHECK(nonzero == 1);
            CHECK(s[index] == cplx{1.0});
        }
    }
}

CHECK_MAIN()
