// Times random layered circuits (a layer of random RX/RY/RZ on every qubit,
// then CNOT/CZ on a brickwork of neighbouring pairs) on the state-vector
// engine, for several fusion widths.
//
// usage: lumora_engine_bench [max_qubits=24] [depth=100] [reps=3] [min_qubits=12] [fusion=all]
//        lumora_engine_bench far QUBITS [depth=10] [reps=3]
//   far: RY on every qubit then CNOT(q, n-1-q), the far-apart case of
//   bench_threads.py; times the |0...0> allocation and the run apart.
//        lumora_engine_bench pairs QUBITS [depth=20] [reps=3] [fusion=3]
//   pairs: a random RX/RY/RZ on every qubit, then CNOTs on a random pairing of
//   all qubits; prints the fused blocks by width and their multiply-adds per
//   amplitude, the state passes and the run time.
//        lumora_engine_bench kernel [rounds=40]
//   kernel: one two-qubit block (RX x RY: entries real or imaginary) on bits 4
//   and 7 of states that live in L1, L2 and beyond; best ns per amplitude.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>
#include <string_view>

#include "kernels.hpp"
#include "lumora/engine/engine.hpp"

using namespace lumora::engine;

// The generator is seeded by the caller, so within one build the same n, depth and seed give the
// same circuit, and all the fusion widths timed in main run the same gates.
static Circuit random_circuit(int n, int depth, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
    std::uniform_int_distribution<int> axis(0, 2);
    Circuit c;
    c.n_qubits = n;
    const Kind rot[3] = {Kind::RX, Kind::RY, Kind::RZ};
    for (int d = 0; d < depth; ++d) {
        for (int q = 0; q < n; ++q) c.ops.push_back(make_op(rot[axis(rng)], {q}, {angle(rng), 0, 0}));
        // The kind changes every two layers and the offset below every layer: layers 0 and 1 are
        // CNOT on even and odd pairs, 2 and 3 are CZ on the same pairs, then CNOT comes again.
        const Kind two = (d / 2) % 2 == 0 ? Kind::CNOT : Kind::CZ;
        // For n = 5 an even layer pairs (0,1) and (2,3), an odd one (1,2) and (3,4); the bound q +
        // 1 < n leaves out a last qubit without a partner.
        for (int q = d % 2; q + 1 < n; q += 2) c.ops.push_back(make_op(two, {q, q + 1}));
    }
    return c;
}

static Circuit far_circuit(int n, int depth, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
    Circuit c;
    c.n_qubits = n;
    for (int d = 0; d < depth; ++d) {
        for (int q = 0; q < n; ++q) c.ops.push_back(make_op(Kind::RY, {q}, {angle(rng), 0, 0}));
        // Stopping at n / 2 takes each pair once and never pairs a qubit with itself: n = 5 gives
        // (0,4) and (1,3), and qubit 2 gets no CNOT.
        for (int q = 0; q < n / 2; ++q) c.ops.push_back(make_op(Kind::CNOT, {q, n - 1 - q}));
    }
    return c;
}

static Circuit pairs_circuit(int n, int depth, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
    std::uniform_int_distribution<int> axis(0, 2);
    Circuit c;
    c.n_qubits = n;
    const Kind rot[3] = {Kind::RX, Kind::RY, Kind::RZ};
    std::vector<int> perm(n);
    for (int d = 0; d < depth; ++d) {
        for (int q = 0; q < n; ++q) c.ops.push_back(make_op(rot[axis(rng)], {q}, {angle(rng), 0, 0}));
        for (int q = 0; q < n; ++q) perm[q] = q;
        std::shuffle(perm.begin(), perm.end(), rng);
        for (int k = 0; k + 1 < n; k += 2) c.ops.push_back(make_op(Kind::CNOT, {perm[k], perm[k + 1]}));
    }
    return c;
}

static int pairs_main(int argc, char **argv) {
    const int n = argc > 2 ? std::atoi(argv[2]) : 20;
    const int depth = argc > 3 ? std::atoi(argv[3]) : 20;
    const int reps = argc > 4 ? std::atoi(argv[4]) : 3;
    const int fuse = argc > 5 ? std::atoi(argv[5]) : 3;
    const Circuit c = pairs_circuit(n, depth, 17);
    const Program program(c, RunOptions{fuse, true});
    // The last slot takes blocks wider than kMaxFusedQubits, so the min below keeps the index in
    // range; the printed line shows widths 1 to kMaxFusedQubits.
    int by_width[kMaxFusedQubits + 2] = {};
    double madds = 0; // complex multiply-adds per amplitude, exact zeros left out
    for (const auto &b : program.blocks()) {
        const std::size_t k = b.positions.size(), d = std::size_t{1} << k;
        ++by_width[std::min<std::size_t>(k, kMaxFusedQubits + 1)];
        std::size_t nz = 0;
        for (const cplx &z : b.matrix) nz += z != cplx{};
        // Nonzero entries divided by rows give the mean number of multiplies per output amplitude:
        // a full 3-qubit block has 64 / 8 = 8, a diagonal one 8 / 8 = 1. Blocks with unfused >= 0
        // are counted by width but add nothing here.
        madds += b.unfused >= 0 ? 0.0 : double(nz) / double(d);
    }
    std::printf("pairs %d qubits depth %d fusion %d: %zu blocks (", n, depth, fuse, program.blocks().size());
    for (int k = 1; k <= kMaxFusedQubits; ++k) std::printf("%s%d-qubit %d", k > 1 ? ", " : "", k, by_width[k]);
    std::printf("), %.1f multiply-adds per amplitude, estimated cost %.1f\n", madds, program.estimated_cost());
    for (int r = 0; r < reps; ++r) {
        // Each repetition gets a new zero state, made before the clock starts, and the program was
        // compiled once above, so the time is that of the run alone.
        StateVector state = zero_state(n);
        std::size_t passes = 0;
        const auto t0 = std::chrono::steady_clock::now();
        program.run_from_zero(state, &passes);
        const auto t1 = std::chrono::steady_clock::now();
        std::printf("run %.4f s  (%zu passes, norm %.12f)\n", std::chrono::duration<double>(t1 - t0).count(), passes,
                    norm_squared(state));
        std::fflush(stdout);
    }
    return 0;
}

static int far_main(int argc, char **argv) {
    const int n = argc > 2 ? std::atoi(argv[2]) : 24;
    const int depth = argc > 3 ? std::atoi(argv[3]) : 10;
    const int reps = argc > 4 ? std::atoi(argv[4]) : 3;
    const Circuit c = far_circuit(n, depth, 99);
    const Program program(c, RunOptions{});
    std::printf("far %d qubits depth %d: %zu blocks, threads %d\n", n, depth, program.blocks().size(), num_threads());
    for (int r = 0; r < reps; ++r) {
        // Here the clock starts before the allocation; t1 ends that part and starts the run, so
        // the total is the sum of the two. The norm is taken after t2 and stays out of all three.
        const auto t0 = std::chrono::steady_clock::now();
        StateVector state = zero_state(n);
        const auto t1 = std::chrono::steady_clock::now();
        std::size_t passes = 0;
        program.run_from_zero(state, &passes);
        const auto t2 = std::chrono::steady_clock::now();
        std::printf("alloc %.4f s  run %.4f s  total %.4f s  (%zu passes, norm %.12f)\n",
                    std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
                    std::chrono::duration<double>(t2 - t0).count(), passes, norm_squared(state));
        std::fflush(stdout);
    }
    return 0;
}

static int kernel_main(int argc, char **argv) {
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 40;
    // These are the half-angle cosines and sines of RX(0.6) and RY(1.4). RX has real diagonal and
    // imaginary off-diagonal entries and RY is real, so no product below has both parts.
    const cplx c(std::cos(0.3), 0), s(0, -std::sin(0.3)), cy = std::cos(0.7), sy = std::sin(0.7);
    const cplx rx[4] = {c, s, s, c}, ry[4] = {cy, -sy, sy, cy};
    // Kronecker product with RX on the high bit of the row and column index and RY on the low one:
    // m[2 * 4 + 1] is rx[2] * ry[1], that is s * -sy.
    std::vector<cplx> m(16);
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k) m[r * 4 + k] = rx[(r >> 1) * 2 + (k >> 1)] * ry[(r & 1) * 2 + (k & 1)];
    const int sizes[] = {9, 10, 12, 13, 14, 16};
    double best[17];
    std::fill(best, best + 17, 1e9);
    StateVector a = zero_state(16);
    // Smaller sizes work on the front of this one buffer. The block is unitary, so applying it
    // over and over keeps the norm, and the values neither overflow nor fade into denormals.
    for (auto &z : a) z = cplx(0.25, -0.125);
    const int pos[2] = {4, 7};
    for (int r = 0; r < rounds; ++r)
        for (int n : sizes) {
            const auto g = detail::make_spec(n, pos, 2, nullptr, 0);
            // Holds the work at 2^22 amplitudes per size and round: 8192 calls for n = 9, 64 for n
            // = 16.
            const long reps = (1L << 22) >> n;
            const auto t0 = std::chrono::steady_clock::now();
            for (long k = 0; k < reps; ++k) detail::apply_dense(a.data(), g, m.data(), true);
            const auto t1 = std::chrono::steady_clock::now();
            best[n] = std::min(best[n], std::chrono::duration<double>(t1 - t0).count() / double(reps) * 1e9);
        }
    // Each call has a fixed cost: the step between two sizes is the kernel's own.
    std::printf("amplitudes  ns/call  ns/amplitude (step from the size before)\n");
    for (int i = 0; i < 6; ++i) {
        const int n = sizes[i];
        std::printf("%10ld %8.1f", 1L << n, best[n]);
        // From 9 to 10 qubits the extra time is divided by 1024 - 512 = 512 amplitudes. The first
        // size has nothing to subtract and shows ns per call alone.
        if (i > 0) std::printf("  %.3f", (best[n] - best[sizes[i - 1]]) / double((1L << n) - (1L << sizes[i - 1])));
        std::printf("\n");
    }
    return 0;
}

int main(int argc, char **argv) {
    // The mode words are tested first because anything else in argv[1] is read as a qubit count;
    // atoi turns an unknown word into 0, which prints the headings and no rows.
    if (argc > 1 && std::string_view(argv[1]) == "kernel") return kernel_main(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "far") return far_main(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "pairs") return pairs_main(argc, argv);
    const int max_n = argc > 1 ? std::atoi(argv[1]) : 24;
    const int depth = argc > 2 ? std::atoi(argv[2]) : 100;
    const int reps = argc > 3 ? std::atoi(argv[3]) : 3;
    const int min_n = argc > 4 ? std::atoi(argv[4]) : 12;
    const int only_fuse = argc > 5 ? std::atoi(argv[5]) : -1;
    std::printf("simd available: %s\n", simd_available() ? "yes" : "no");
    std::printf("%6s %6s %8s %6s %8s %12s\n", "qubits", "depth", "fusion", "simd", "blocks", "seconds");
    for (int n : {12, 16, 20, 22, 24}) {
        if (n > max_n) break;
        if (n < min_n) continue;
        const Circuit c = random_circuit(n, depth, 1234);
        for (int fuse : {0, 2, 3, 4}) {
            if (only_fuse >= 0 && fuse != only_fuse) continue;
            for (bool simd : {true, false}) {
                // Runs without SIMD are timed up to 20 qubits and at width 3, and width 0 also
                // stops at 20 qubits, so by default n = 16 prints five rows and n = 24 three.
                if (!simd && (n > 20 || fuse != 3)) continue;
                if (fuse == 0 && n > 20) continue;
                const RunOptions opt{fuse, simd};
                double best = 1e300, compile = 0;
                std::size_t blocks = 0;
                StateVector state;
                for (int r = 0; r < (n >= 24 ? 1 : reps); ++r) {
                    state = zero_state(n);
                    const auto t0 = std::chrono::steady_clock::now();
                    const Program program(c, opt);
                    const auto tc = std::chrono::steady_clock::now();
                    program.run(state);
                    const auto t1 = std::chrono::steady_clock::now();
                    // The seconds column covers fusion plus run and keeps the fastest repetition,
                    // while the fusion time shown beside it is that of the last one.
                    compile = std::chrono::duration<double>(tc - t0).count();
                    blocks = program.blocks().size();
                    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
                }
                std::printf("%6d %6d %8d %6s %8zu %12.4f   (fusion %.4f s, norm %.12f)\n", n, depth, fuse,
                            simd ? "avx2" : "off", blocks, best, compile, norm_squared(state));
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
