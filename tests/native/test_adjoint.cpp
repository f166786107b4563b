// Adjoint gradients against central finite differences of the engine itself.
#include <random>

#include "check.hpp"
#include "lumora/engine/adjoint.hpp"
#include "lumora/frameworks/qlayer.hpp"

using namespace lumora::engine;

namespace {

// A random circuit using every parameterised kind, with and without controls,
// and a binding table in which several slots share a column.
struct Case {
    // Angles in the ops are derived from params through bindings, so they go stale when params
    // change until bind runs again.
    Circuit circuit;
    std::vector<ParameterBinding> bindings;
    std::vector<double> params;
};

// Overwrites each bound slot with offset + scale * params[column]. With offset 1, scale 0.5 and a
// column value of 2 the slot becomes 2. It never reads the old angle, so calling it repeatedly is
// harmless.
void bind(Case &c) {
    for (const ParameterBinding &b : c.bindings)
        c.circuit.ops[b.op].params[b.slot] = b.offset + b.scale * c.params[b.column];
}

// Needs n >= 2: the loops that redraw a second, distinct qubit would never end on one qubit, and
// the CNOTs would get the same qubit twice. The same rng state gives the same case.
Case random_case(int n, std::mt19937_64 &rng, std::size_t columns) {
    std::uniform_real_distribution<double> u(-3, 3);
    Case c;
    c.circuit.n_qubits = n;
    c.params.resize(columns);
    for (double &p : c.params) p = u(rng);
    const Kind kinds[] = {Kind::RX, Kind::RY, Kind::RZ, Kind::P, Kind::GPI, Kind::GPI2, Kind::MS};
    auto q = [&] { return static_cast<int>(rng() % n); };
    for (int g = 0; g < 24; ++g) {
        const Kind k = kinds[rng() % 7];
        Op op;
        if (k == Kind::MS) {
            int a = q(), b = q();
            while (b == a) b = q();
            op = make_op(k, {a, b});
        } else {
            int t = q();
            op = make_op(k, {t});
            if (rng() % 3 == 0) { // a controlled form
                int ctl = q();
                while (ctl == t) ctl = q();
                op.controls = {ctl};
            }
        }
        // Pushed before its bindings are recorded, so size() - 1 is this op's index. The fixed
        // gates follow the bindings and take indices of their own, which is why g cannot serve as
        // the op index.
        c.circuit.ops.push_back(op);
        // Columns are drawn at random, so slots of different gates can share one. A third slot
        // gets scale 0.5, so a gradient that forgets the chain-rule factor is caught.
        for (int s = 0; s < param_count(k); ++s)
            c.bindings.push_back({c.circuit.ops.size() - 1, s, rng() % columns, s == 2 ? 0.5 : 1.0, u(rng)});
        // Some fixed entangling gates between the parameterised ones.
        if (g % 4 == 3) c.circuit.ops.push_back(make_op(Kind::CNOT, {g % n, (g + 1) % n}));
        if (g % 6 == 5) c.circuit.ops.push_back(make_op(Kind::H, {g % n}));
    }
    // The ops were made without angles; this fills them in from params.
    bind(c);
    return c;
}

// Returns n + 1 observables: Z on each qubit in turn, then a weighted sum of two Pauli strings.
// For n = 3 the strings are ZII, IZI, IIZ and finally 0.7 XIY - 0.3 ZZZ, which exercises bases
// other than Z and terms that must be added up.
std::vector<std::vector<PauliTerm>> observables(int n) {
    std::vector<std::vector<PauliTerm>> obs;
    for (int q = 0; q < n; ++q) {
        std::string z(n, 'I');
        z[q] = 'Z';
        obs.push_back({{1.0, z}});
    }
    std::string xy(n, 'I');
    xy[0] = 'X';
    xy[n - 1] = 'Y';
    obs.push_back({{0.7, xy}, {-0.3, std::string(n, 'Z')}});
    return obs;
}

// Row-major, one row per observable and one column per parameter, the layout the adjoint Jacobian
// is compared in. The central difference has an error of order h squared plus rounding of roughly
// 1e-16 / 1e-6 = 1e-10, well below the 1e-6 the caller allows.
std::vector<double> finite_jacobian(Case c, const std::vector<std::vector<PauliTerm>> &obs) {
    const double h = 1e-6;
    const std::size_t cols = c.params.size();
    std::vector<double> jac(obs.size() * cols);
    // Shifting a column moves every slot bound to it at once, so the quotient is the total
    // derivative over all gates that share the parameter.
    for (std::size_t j = 0; j < cols; ++j) {
        Case plus = c, minus = c;
        plus.params[j] += h;
        minus.params[j] -= h;
        // Needed after the shift: the copied ops still hold the angles of the unshifted params.
        bind(plus);
        bind(minus);
        const StateVector sp = simulate(plus.circuit), sm = simulate(minus.circuit);
        for (std::size_t k = 0; k < obs.size(); ++k)
            jac[k * cols + j] = (expectation_pauli_sum(sp, obs[k]) - expectation_pauli_sum(sm, obs[k])) / (2 * h);
    }
    return jac;
}

} // namespace

TEST(inverse_ops_undo_every_kind) {
    std::mt19937_64 rng(1);
    const Kind kinds[] = {Kind::H, Kind::S,   Kind::Sdg,  Kind::T,  Kind::Tdg,  Kind::RX,   Kind::RY,   Kind::RZ,
                          Kind::P, Kind::GPI, Kind::GPI2, Kind::MS, Kind::CNOT, Kind::SWAP, Kind::CSWAP};
    for (Kind k : kinds) {
        const int t = target_count(k);
        std::vector<int> targets;
        for (int i = 0; i < t; ++i) targets.push_back(i);
        Op op = make_op(k, targets, {0.3, -1.1, 0.7});
        // A scrambled state rather than a basis state, on which a diagonal gate would only change
        // the phase and a wrong inverse could go unseen.
        StateVector s = simulate(random_case(3, rng, 3).circuit), r = s;
        apply_op(s, op);
        apply_op(s, inverse_op(op));
        // Fidelity ignores a global phase, so an inverse that is right up to phase is accepted.
        CHECK_MSG(fidelity(s, r) > 1 - 1e-12, std::string(kind_name(k)));
    }
    // This matrix is symmetric but not Hermitian, and its square is i times X. An inverse that
    // returned the matrix unchanged, or only transposed it, would flip qubit 1 and give fidelity
    // 0.
    Op m = make_matrix_op(
        {1}, {cplx(0, 1) / std::sqrt(2.0), 1 / std::sqrt(2.0), 1 / std::sqrt(2.0), cplx(0, 1) / std::sqrt(2.0)});
    StateVector s = zero_state(2), r = s;
    apply_op(s, m);
    apply_op(s, inverse_op(m));
    CHECK(fidelity(s, r) > 1 - 1e-12);
}

TEST(jacobian_matches_finite_differences_for_every_parameterised_kind) {
    std::mt19937_64 rng(7);
    for (int n : {2, 3, 5}) {
        for (int trial = 0; trial < 4; ++trial) {
            const Case c = random_case(n, rng, 6);
            const auto obs = observables(n);
            const AdjointJacobian a = adjoint_jacobian(c.circuit, obs, c.bindings, c.params.size());
            const std::vector<double> fd = finite_jacobian(c, obs);
            // The forward values are held to 1e-12 against a plain simulation, while the
            // derivatives get 1e-6, since there the finite differences limit the accuracy.
            const StateVector psi = simulate(c.circuit);
            for (std::size_t k = 0; k < obs.size(); ++k)
                CHECK_NEAR(a.values[k], expectation_pauli_sum(psi, obs[k]), 1e-12);
            for (std::size_t i = 0; i < fd.size(); ++i) CHECK_NEAR(a.jacobian[i], fd[i], 1e-6);
        }
    }
}

TEST(shared_parameter_sums_its_gates) {
    // Two RY(t) in a row: <Z> = cos 2t, derivative -2 sin 2t.
    Circuit c;
    c.n_qubits = 1;
    const double t = 0.4;
    c.ops = {make_op(Kind::RY, {0}, {t}), make_op(Kind::RY, {0}, {t})};
    // Fields are op, slot, column, scale, offset: slot 0 of both gates reads column 0 unchanged,
    // so the Jacobian has a single entry that must collect both contributions.
    const ParameterBinding b[] = {{0, 0, 0, 1, 0}, {1, 0, 0, 1, 0}};
    const std::vector<std::vector<PauliTerm>> obs = {{{1.0, "Z"}}};
    const AdjointJacobian a = adjoint_jacobian(c, obs, b, 1);
    CHECK_NEAR(a.values[0], std::cos(2 * t), 1e-12);
    // At t = 0.4 this is -2 sin 0.8, about -1.435; counting only one of the two gates would give
    // half of it.
    CHECK_NEAR(a.jacobian[0], -2 * std::sin(2 * t), 1e-12);
}

TEST(vjp_equals_cotangent_times_jacobian_and_batches_agree) {
    std::mt19937_64 rng(11);
    const int n = 4;
    const auto obs = observables(n);
    std::vector<Circuit> circuits;
    std::vector<double> cot;
    Case first = random_case(n, rng, 5);
    // All six circuits keep the gates and bindings of the first and differ only in their angles,
    // which lets one binding table serve the whole batch.
    for (int b = 0; b < 6; ++b) {
        Case c = first;
        for (double &p : c.params) p += 0.1 * b;
        bind(c);
        circuits.push_back(c.circuit);
        // Flat layout, circuit by circuit. With n = 4 there are 5 observables, so b * 7 + k never
        // repeats and each cotangent is different; mixed-up rows would show.
        for (std::size_t k = 0; k < obs.size(); ++k) cot.push_back(std::sin(double(b * 7 + k)));
    }
    const BatchVjp batch = batch_adjoint_vjp(circuits, obs, cot, first.bindings, 5);
    for (std::size_t b = 0; b < circuits.size(); ++b) {
        const AdjointJacobian a = adjoint_jacobian(circuits[b], obs, first.bindings, 5);
        // A view of the 5 cotangents of circuit b; cot must stay alive and unresized while it is
        // used.
        const std::span<const double> cb(cot.data() + b * obs.size(), obs.size());
        const AdjointVjp v = adjoint_vjp(circuits[b], obs, cb, first.bindings, 5);
        for (std::size_t j = 0; j < 5; ++j) {
            // Entry j of the cotangent row times the Jacobian, whose rows are 5 parameters long.
            // This checks the single product, and the batch is then checked against the single
            // product.
            double want = 0;
            for (std::size_t k = 0; k < obs.size(); ++k) want += cb[k] * a.jacobian[k * 5 + j];
            CHECK_NEAR(v.gradient[j], want, 1e-10);
            CHECK_NEAR(batch.gradients[b * 5 + j], v.gradient[j], 1e-12);
        }
        for (std::size_t k = 0; k < obs.size(); ++k) CHECK_NEAR(batch.values[b * obs.size() + k], a.values[k], 1e-12);
    }
}

TEST(bad_arguments_throw) {
    Circuit c;
    c.n_qubits = 1;
    c.ops = {make_op(Kind::RX, {0}, {0.1})};
    const std::vector<std::vector<PauliTerm>> obs = {{{1.0, "Z"}}};
    // The circuit has one op with one slot: op 3 does not exist, RX has no slot 1, and column 2 is
    // one past the end when 2 columns are declared below.
    const ParameterBinding bad_op[] = {{3, 0, 0, 1, 0}}, bad_slot[] = {{0, 1, 0, 1, 0}}, bad_col[] = {{0, 0, 2, 1, 0}};
    CHECK_THROWS_AS(adjoint_jacobian(c, obs, bad_op, 1), std::out_of_range);
    CHECK_THROWS_AS(adjoint_jacobian(c, obs, bad_slot, 1), std::out_of_range);
    CHECK_THROWS_AS(adjoint_jacobian(c, obs, bad_col, 2), std::out_of_range);
    const std::vector<std::vector<PauliTerm>> wide = {{{1.0, "ZZ"}}};
    CHECK_THROWS_AS(adjoint_jacobian(c, wide, {}, 0), std::invalid_argument);
    // Two cotangents for a single observable.
    const double cot[] = {1.0, 2.0};
    CHECK_THROWS_AS(adjoint_vjp(c, obs, cot, {}, 0), std::invalid_argument);
    // The extra H makes the two circuits differ in structure, which a batch with shared bindings
    // must refuse.
    Circuit other = c;
    other.ops.push_back(make_op(Kind::H, {0}));
    const Circuit two[] = {c, other};
    const double cot2[] = {1.0, 1.0};
    CHECK_THROWS_AS(batch_adjoint_vjp(two, obs, cot2, {}, 0), std::invalid_argument);
}

TEST(layer_ansatz_outputs_and_gradients_match_finite_differences) {
    using lumora::frameworks::qlayer_run;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-2, 2);
    for (int n : {1, 2, 3}) {
        const int layers = 2;
        // Two weights per qubit and layer, three outputs per qubit and sample: n = 2 gives 8
        // weights and 6 outputs per sample.
        const std::size_t batch = 3, nw = static_cast<std::size_t>(layers * n * 2), k = 3 * n;
        std::vector<double> x(batch * n), w(nw), g(batch * k);
        for (std::vector<double> *v : {&x, &w, &g})
            for (double &e : *v) e = u(rng);
        std::vector<double> out(batch * k), gx(batch * n), gw(nw);
        qlayer_run(n, layers, batch, x, w, out, g, gx, gw);
        // The scalar whose gradient gx and gw should be: the outputs weighted by the cotangents g,
        // summed over the batch. It uses the call without gradient arguments, so both forms of
        // qlayer_run are exercised.
        auto loss = [&](const std::vector<double> &xs, const std::vector<double> &ws) {
            std::vector<double> o(batch * k);
            qlayer_run(n, layers, batch, xs, ws, o);
            double s = 0;
            for (std::size_t i = 0; i < o.size(); ++i) s += g[i] * o[i];
            return s;
        };
        const double h = 1e-6;
        for (std::size_t i = 0; i < x.size(); ++i) {
            auto p = x, m = x;
            p[i] += h;
            m[i] -= h;
            CHECK_NEAR(gx[i], (loss(p, w) - loss(m, w)) / (2 * h), 1e-6);
        }
        // Every sample uses the same weights, so gw must hold the sum over the batch, whereas each
        // gx entry belongs to one sample.
        for (std::size_t i = 0; i < w.size(); ++i) {
            auto p = w, m = w;
            p[i] += h;
            m[i] -= h;
            CHECK_NEAR(gw[i], (loss(x, p) - loss(x, m)) / (2 * h), 1e-6);
        }
        // One qubit: RY(x) RY(w0) RZ(w1) RY(w2) RZ(w3) has a closed form for <Z>.
        if (n == 1)
            CHECK_NEAR(out[2],
                       std::cos(x[0] + w[0]) * std::cos(w[2]) - std::sin(x[0] + w[0]) * std::cos(w[1]) * std::sin(w[2]),
                       1e-12);
    }
    std::vector<double> out(3);
    // Two inputs where one qubit and one sample need one; the next check passes one weight where
    // two are needed.
    CHECK_THROWS_AS(qlayer_run(1, 1, 1, std::vector<double>{0.1, 0.2}, std::vector<double>{0, 0}, out),
                    std::invalid_argument);
    CHECK_THROWS_AS(qlayer_run(1, 1, 1, std::vector<double>{0.1}, std::vector<double>{0}, out), std::invalid_argument);
}

CHECK_MAIN()
