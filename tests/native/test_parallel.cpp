// The engine's worker threads: identical results for any thread count,
// interruption from the calling thread only, nesting, concurrent callers,
// batches and the eigenvalue paths.
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "check.hpp"
#include "lumora/engine/engine.hpp"
#include "reference.hpp"

using namespace lumora::engine;

namespace {

// Random layers that reach every fusion/stage path: rotations, neighbour and
// far-apart two-qubit gates, controlled and three-qubit gates.
Circuit random_circuit(int n, int depth, std::uint64_t seed) {
    // The seed fixes the circuit, so calls with equal arguments in one build return the same gates
    // and angles.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    Circuit c;
    c.n_qubits = n;
    for (int d = 0; d < depth; ++d) {
        // Picks RX or one of the two enumerators after it, so this depends on the order of Kind.
        for (int q = 0; q < n; ++q)
            c.ops.push_back(make_op(static_cast<Kind>(static_cast<int>(Kind::RX) + static_cast<int>(rng() % 3)), {q},
                                    {angle(rng)}));
        // The starting qubit alternates between layers. With n = 5, even layers pair (0,1) and
        // (2,3), odd layers (1,2) and (3,4), so entanglement spreads along the whole register.
        for (int q = d % 2; q + 1 < n; q += 2) c.ops.push_back(make_op(rng() % 2 ? Kind::CNOT : Kind::CZ, {q, q + 1}));
        c.ops.push_back(make_op(Kind::SWAP, {0, n - 1}));
        // Gives {1, 2, 3} for n = 5 and {1, 9, 17} for n = 19; the three indices are distinct from
        // n = 5 upwards.
        c.ops.push_back(make_op(Kind::CCX, {1, n / 2, n - 2}));
        c.ops.push_back(make_op(Kind::H, {n / 3}, {}, {0}));
    }
    return c;
}

// Stricter than ==: 0.0 and -0.0 compare as different here, and so does a change in the last bit.
bool same_bits(const void *a, const void *b, std::size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

// Sets the thread count for a scope. The destructor runs on exceptions too, and goes back to the
// setting 0 rather than to the previous count, so an inner instance would also end the effect of
// an outer one.
struct Threads {
    explicit Threads(int n) { set_num_threads(n); }
    ~Threads() { set_num_threads(0); }
};

} // namespace

TEST(results_are_bit_identical_for_any_thread_count) {
    // 19 qubits: above the parallel threshold and wide enough for gathered
    // (non-contiguous) cache-blocking windows.
    const int n = 19;
    const Circuit c = random_circuit(n, 6, 11);
    // Both strings have n letters (2 + 15 + 2 = 19 for the second). The first is diagonal and only
    // changes signs, while the second also pairs up different amplitudes.
    const std::vector<PauliTerm> h = {{0.5, std::string(n, 'Z')}, {-1.25, "XY" + std::string(n - 4, 'I') + "ZX"}};
    const std::vector<int> keep = {0, 5, n - 1};
    std::vector<double> u(1000);
    std::mt19937_64 rng(5);
    for (double &x : u) x = std::uniform_real_distribution<double>(0, 1)(rng);

    struct Out {
        StateVector s;
        std::vector<double> p, marg;
        double e = 0, norm = 0, pur = 0;
        cplx ip;
        std::vector<std::uint64_t> shots;
        std::vector<cplx> rdm;
    };
    auto compute = [&](int threads) {
        // Must come before the engine calls so that they all use this count; it is reset when the
        // lambda returns.
        Threads t(threads);
        Out o;
        o.s = simulate(c);
        o.p = probabilities(o.s);
        o.marg = marginal_probabilities(o.s, keep);
        o.e = expectation_pauli_sum(o.s, h);
        o.norm = norm_squared(o.s);
        // The reversed copy makes this a general complex overlap instead of a second norm.
        o.ip = inner_product(o.s, StateVector(o.s.rbegin(), o.s.rend()));
        o.shots = sample(o.s, u);
        o.rdm = reduced_density_matrix(o.s, keep);
        o.pur = purity(o.rdm);
        return o;
    };
    const Out one = compute(1);
    // Equal bits alone would not reveal an error shared by all the runs, so the reference is
    // checked for itself.
    CHECK_NEAR(one.norm, 1.0, 1e-12);
    // A count of 3 cannot divide the 2^19 amplitudes evenly. Floating-point sums depend on the
    // order of addition, so equal bits require that order not to vary with the thread count.
    for (int threads : {2, 3, 8}) {
        const Out many = compute(threads);
        CHECK_MSG(same_bits(one.s.data(), many.s.data(), one.s.size() * sizeof(cplx)), std::to_string(threads));
        CHECK(one.p == many.p);
        CHECK(one.marg == many.marg);
        CHECK(same_bits(&one.e, &many.e, sizeof(double)));
        CHECK(same_bits(&one.norm, &many.norm, sizeof(double)));
        CHECK(same_bits(&one.ip, &many.ip, sizeof(cplx)));
        CHECK(one.shots == many.shots);
        CHECK(same_bits(one.rdm.data(), many.rdm.data(), one.rdm.size() * sizeof(cplx)));
        CHECK(same_bits(&one.pur, &many.pur, sizeof(double)));
    }
    // The threaded run agrees with the unfused single-kernel path.
    RunOptions plain;
    plain.max_fused_qubits = 0;
    Threads t(4);
    // Fusing gates changes the rounding, so this comparison needs a tolerance instead of equal
    // bits.
    CHECK(ref::max_diff(simulate(c, plain), one.s) < 1e-10);
}

TEST(far_apart_gates_run_in_gathered_windows) {
    // Pairs (q, n-1-q) fit no window of consecutive positions: the scheduler
    // assembles windows from the positions they need.
    const int n = 19;
    Circuit c;
    c.n_qubits = n;
    std::mt19937_64 rng(4);
    for (int d = 0; d < 4; ++d) {
        // The angle differs for every qubit and layer, so a gate applied to the wrong position is
        // not hidden by symmetry.
        for (int q = 0; q < n; ++q) c.ops.push_back(make_op(Kind::RY, {q}, {0.1 + 0.37 * q + d}));
        // Pairs run from (0,18) to (8,10). Qubit 9 is left over and is reached by the CCX below.
        for (int q = 0; q < n / 2; ++q) c.ops.push_back(make_op(Kind::CNOT, {q, n - 1 - q}));
        c.ops.push_back(make_op(Kind::CCX, {2, 9, n - 3}));
    }
    RunOptions plain;
    plain.max_fused_qubits = 0;
    const StateVector want = simulate(c, plain);
    Program program(c);
    StateVector s = zero_state(n);
    std::size_t passes = 0;
    program.run(s, &passes);
    CHECK(ref::max_diff(s, want) < 1e-10);
    // The circuit has 4 * (19 + 9 + 1) = 116 gates. A correct state does not show that they were
    // grouped; the bound on passes does.
    CHECK_MSG(passes < 12, std::to_string(passes));
}

TEST(sampling_matches_the_serial_inverse_cdf) {
    // Weights spread over many chunks, with empty chunks and the top edge.
    const std::size_t dim = std::size_t{1} << 17;
    std::vector<double> w(dim, 0.0);
    // Leaves 32 nonzero weights at 3, 4100, 8197 and so on, with values from 1 to 7. They are not
    // normalised, which is why the reference below scales each draw by the total.
    for (std::size_t i = 3; i < dim; i += 4097) w[i] = 1.0 + static_cast<double>(i % 7);
    double total = 0;
    for (double x : w) total += x;
    // The draws are unsorted on purpose: results must come back in the order of the draws.
    std::vector<double> u = {0.0, 0.5, 0.999999999999, 0.25, 0.75};
    Threads t(8);
    const std::vector<std::uint64_t> got = sample_distribution(w, u);
    for (std::size_t k = 0; k < u.size(); ++k) {
        double cum = 0;
        std::size_t want = 0;
        for (std::size_t i = 0; i < dim; ++i)
            if (w[i] > 0) {
                // Remembers the last outcome with weight, so a draw that rounding pushes past the
                // final sum still lands on a possible one.
                want = i;
                // The comparison is strict, so a draw exactly on a boundary goes to the next
                // outcome. For u = 0 the answer is index 3, the first with any weight.
                if (cum + w[i] > u[k] * total) break;
                cum += w[i];
            }
        CHECK_MSG(got[k] == want, std::to_string(k));
    }
}

TEST(only_the_calling_thread_runs_the_stop_check) {
    Threads t(4);
    struct Ctx {
        // The counters are atomic because a check on the wrong thread must be counted without a
        // data race.
        std::thread::id caller;
        std::atomic<int> calls{0}, foreign{0};
    } ctx;
    ctx.caller = std::this_thread::get_id();
    auto fn = [](void *p) {
        auto *c = static_cast<Ctx *>(p);
        if (std::this_thread::get_id() != c->caller) ++c->foreign;
        // The first 20 calls let the work go on; the 21st and later ones ask it to stop.
        return ++c->calls > 20;
    };
    // Stays in place until the test ends, so it covers both the loop and the simulation.
    StopScope scope({fn, &ctx});
    std::atomic<std::size_t> ran{0};
    CHECK_THROWS_AS(parallel_for(100000,
                                 [&](std::size_t) {
                                     ++ran;
                                     // Stretches the loop to about half a second or more on four
                                     // threads, leaving time for the check to be called often
                                     // enough.
                                     std::this_thread::sleep_for(std::chrono::microseconds(20));
                                 }),
                    Interrupted);
    CHECK(ctx.foreign == 0);
    CHECK(ran < 100000);
    // A long simulation stops the same way.
    ctx.calls = 0;
    StateVector s = zero_state(20);
    CHECK_THROWS_AS(run(s, random_circuit(20, 40, 1)), Interrupted);
    CHECK(ctx.foreign == 0);
}

TEST(task_errors_reach_the_caller_and_nesting_runs_inline) {
    Threads t(4);
    CHECK_THROWS_AS(parallel_for(1000,
                                 [](std::size_t i) {
                                     // The exception may start on a worker, where leaving the
                                     // thread function would terminate the program, so it has to
                                     // be carried over to the caller.
                                     if (i == 777) throw std::runtime_error("task failed");
                                 }),
                    std::runtime_error);
    std::vector<int> hits(64 * 64, 0);
    // Each (i, j) owns one slot, for example (2, 5) owns 133, so plain ints need no locking.
    parallel_for(64, [&](std::size_t i) { parallel_for(64, [&](std::size_t j) { ++hits[i * 64 + j]; }); });
    bool all_once = true;
    // A 0 would mean a lost task, and a 2 one that ran twice.
    for (int h : hits) all_once = all_once && h == 1;
    CHECK(all_once);
}

TEST(concurrent_callers_take_turns) {
    Threads t(4);
    const Circuit c = random_circuit(16, 4, 2);
    // Computed before the callers start, so it is a reference free of contention and is only read
    // afterwards.
    const StateVector want = simulate(c);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int k = 0; k < 4; ++k)
        callers.emplace_back([&] {
            // The temporary state lives until the end of the full expression, so its data pointer
            // is valid during the comparison. Mismatches are only counted here and checked after
            // the join.
            for (int r = 0; r < 3; ++r)
                if (!same_bits(simulate(c).data(), want.data(), want.size() * sizeof(cplx))) ++wrong;
        });
    for (auto &th : callers) th.join();
    CHECK(wrong == 0);
}

TEST(batches_equal_single_runs) {
    for (int n : {5, 15}) { // spread across threads / split per circuit
        std::vector<Circuit> cs;
        // Different seeds give different circuits, so a result stored in the wrong slot is
        // noticed.
        for (int b = 0; b < 5; ++b) cs.push_back(random_circuit(n, 2, 100 + b));
        const std::vector<std::vector<PauliTerm>> obs = {
            {{1.0, std::string(n, 'Z')}}, {{0.5, "X" + std::string(n - 1, 'I')}, {2.0, std::string(n, 'Y')}}};
        Threads t(4);
        // States lie one after another: with n = 5 each takes 32 amplitudes and circuit 3 starts
        // at 96. Expectations are laid out by circuit, then by observable.
        const std::vector<cplx> states = batch_states(cs);
        const std::vector<double> probs = batch_probabilities(cs);
        const std::vector<double> ex = batch_expectations(cs, obs);
        const std::size_t dim = std::size_t{1} << n;
        CHECK(states.size() == cs.size() * dim && probs.size() == states.size() && ex.size() == cs.size() * 2);
        for (std::size_t b = 0; b < cs.size(); ++b) {
            const StateVector s = simulate(cs[b]);
            CHECK(same_bits(s.data(), states.data() + b * dim, dim * sizeof(cplx)));
            const std::vector<double> p = probabilities(s);
            CHECK(same_bits(p.data(), probs.data() + b * dim, dim * sizeof(double)));
            for (std::size_t k = 0; k < obs.size(); ++k) CHECK(ex[b * 2 + k] == expectation_pauli_sum(s, obs[k]));
        }
    }
    CHECK(batch_states({}).empty());
}

TEST(bound_parameter_sets_and_batch_errors) {
    Circuit base;
    base.n_qubits = 2;
    base.ops = {make_op(Kind::RY, {0}, {0.0}), make_op(Kind::CNOT, {0, 1}), make_op(Kind::RZ, {1}, {0.0})};
    // The first binding sets parameter 0 of op 0 to 2.0 * column 1 + 0.5; the second copies column
    // 0 into op 2 unchanged.
    const std::vector<ParameterBinding> bind = {{0, 0, 1, 2.0, 0.5}, {2, 0, 0}};
    const std::vector<double> params = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    const std::vector<Circuit> cs = bind_batch(base, bind, params, 2);
    CHECK(cs.size() == 3);
    // Six values in rows of 2 give three circuits. Row 1 is {0.3, 0.4}, so RY gets 0.5 + 2.0 * 0.4
    // = 1.3 and RZ gets 0.3.
    CHECK(cs[1].ops[0].params[0] == 0.5 + 2.0 * 0.4 && cs[1].ops[2].params[0] == 0.3);
    // Six values cannot be split into rows of 4.
    CHECK_THROWS_AS(bind_batch(base, bind, params, 4), std::invalid_argument);
    CHECK_THROWS_AS(bind_batch(base, {{{1, 0, 0}}}, params, 2), std::out_of_range); // CNOT has no parameter
    CHECK_THROWS_AS(bind_batch(base, {{{3, 0, 0}}}, params, 2), std::out_of_range);
    // With two columns per row, only columns 0 and 1 exist.
    CHECK_THROWS_AS(bind_batch(base, {{{0, 0, 2}}}, params, 2), std::out_of_range);
    std::vector<Circuit> mixed = {base, random_circuit(3, 1, 1)};
    CHECK_THROWS_AS(batch_states(mixed), std::invalid_argument);
    mixed[1] = base;
    mixed[1].ops[0].targets = {7};
    CHECK_THROWS_AS(batch_probabilities(mixed), std::out_of_range);
    CHECK_THROWS_AS(batch_expectations(cs, std::vector<std::vector<PauliTerm>>{{{1.0, "ZZZ"}}}), std::invalid_argument);
}

TEST(eigenvalues_without_lapack_use_jacobi_at_every_size) {
    // No provider in a plain C++ program: large matrices still work.
    std::mt19937_64 rng(9);
    for (int n : {3, 6}) {
        const StateVector v = ref::random_state(n, rng);
        const std::vector<cplx> rho = density_matrix(v);
        const std::vector<double> ev = hermitian_eigenvalues(rho);
        // The density matrix of a pure state is a projector: one eigenvalue is 1 and the rest are
        // 0. Checking back and front this way also relies on ascending order.
        CHECK_NEAR(ev.back(), 1.0, 1e-10);
        CHECK_NEAR(ev.front(), 0.0, 1e-10);
    }
    // Confirms that the results above were obtained without LAPACK.
    CHECK(!lapack_available());
}

TEST(thread_count_settings) {
    set_num_threads(3);
    CHECK(num_threads() == 3);
    set_num_threads(0);
    CHECK(num_threads() >= 1);
    set_available_cores(2);
    // The core count is checked only when the environment variable is unset, as the variable can
    // influence the result.
    if (!std::getenv("LUMORA_NUM_THREADS")) CHECK(num_threads() == 2);
    // The setting outlives this test, so it is put back to 0 for whatever runs next.
    set_available_cores(0);
}

CHECK_MAIN()
