/*
 * Computes expectation values of Pauli sums and their gradients by adjoint differentiation. A
 * circuit is simulated forward once, observables are applied to the final state to form adjoint
 * states, and a backward sweep undoes the ops one by one while adding up overlaps. The Jacobian
 * carries one adjoint state per observable; the vector-Jacobian product first merges the weighted
 * observables into one operator and so carries a single one. Bindings link op parameters to
 * gradient columns and are checked up front, because the sweep indexes by them directly. The batch
 * form repeats the product per circuit with one shared binding index.
 */
#include "lumora/engine/adjoint.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "lumora/engine/memory.hpp"
#include "lumora/engine/parallel.hpp"
#include "lumora/engine/simulator.hpp"
#include "lumora/engine/stop.hpp"

namespace lumora::engine {

namespace {

// Every entry of a parameterised gate's matrix is a + b e^{i w t} + c e^{-i w t}
// in each of its parameters t, so dU/dt = w/2 (U(t + pi/2w) - U(t - pi/2w))
// exactly. w is 1/2 for the half-angle rotations and 1 for phases and MS.
double frequency(Kind kind) {
    switch (kind) {
        case Kind::RX:
        case Kind::RY:
        case Kind::RZ: return 0.5;
        default: return 1.0;
    }
}

// For RX, w = 1/2 gives a shift of pi and a factor of 1/4: the entry cos(t/2) becomes (-sin(t/2) -
// sin(t/2)) / 4 = -sin(t/2) / 2. With w = 1 the shift is pi/2 and the factor 1/2. The result is
// generally not unitary.
std::vector<cplx> derivative_matrix(const Op &op, int slot) {
    const double w = frequency(op.kind), s = std::numbers::pi / (2 * w);
    Op plus = op, minus = op;
    plus.params[slot] += s;
    minus.params[slot] -= s;
    std::vector<cplx> d = gate_matrix(plus);
    const std::vector<cplx> m = gate_matrix(minus);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = (d[i] - m[i]) * (w / 2);
    return d;
}

// A Pauli string in bit form: flip marks the qubits whose bit is inverted (X, Y), sign those whose
// 1 contributes a minus (Z, Y), and n_y counts the factors of i still owed.
struct Masks {
    std::uint64_t flip = 0, sign = 0;
    int n_y = 0;
};

Masks pauli_masks(const std::string &p, int n) {
    Masks m;
    for (int q = 0; q < n; ++q) {
        // Qubit 0 is the most significant bit. For three qubits "XYZ" gives flip = 110, sign = 011
        // and n_y = 1. The string must have at least n characters, which apply_pauli_sum checks
        // first.
        const std::uint64_t bit = std::uint64_t{1} << (n - 1 - q);
        switch (p[q]) {
            case 'X':
            case 'x': m.flip |= bit; break;
            case 'Y':
            case 'y':
                m.flip |= bit;
                m.sign |= bit;
                ++m.n_y;
                break;
            case 'Z':
            case 'z': m.sign |= bit; break;
            // Other characters leave the masks unchanged and so act as the identity.
            default: break;
        }
    }
    return m;
}

void check_bindings(const Circuit &c, std::span<const ParameterBinding> bindings, std::size_t columns) {
    for (const ParameterBinding &p : bindings) {
        // The op index is checked first because the slot check reads that op.
        if (p.op >= c.ops.size())
            throw std::out_of_range("binding names op " + std::to_string(p.op) + " of " + std::to_string(c.ops.size()));
        if (p.slot < 0 || p.slot >= param_count(c.ops[p.op].kind))
            throw std::out_of_range("op " + std::to_string(p.op) + " (" + std::string(kind_name(c.ops[p.op].kind)) +
                                    ") has no parameter " + std::to_string(p.slot));
        if (p.column >= columns)
            throw std::out_of_range("binding names column " + std::to_string(p.column) + " of " +
                                    std::to_string(columns));
        if (!std::isfinite(p.scale)) throw std::invalid_argument("binding scale is not finite");
    }
}

// Per op, the bindings that read it (indices into `bindings`).
std::vector<std::vector<std::size_t>> bindings_by_op(const Circuit &c, std::span<const ParameterBinding> bindings) {
    std::vector<std::vector<std::size_t>> by_op(c.ops.size());
    // Several bindings may name the same op, even the same slot; each keeps its own entry and
    // their contributions add up.
    for (std::size_t i = 0; i < bindings.size(); ++i) by_op[bindings[i].op].push_back(i);
    return by_op;
}

// The backward sweep: psi is the final state (consumed), lambdas[k] = O_k psi
// (consumed). Adds d/d column into grads[k * columns + column].
void sweep(const Circuit &c, StateVector &psi, std::vector<StateVector> &lambdas,
           std::span<const ParameterBinding> bindings, const std::vector<std::vector<std::size_t>> &by_op,
           std::size_t columns, double *grads) {
    const int n = c.n_qubits;
    StateVector mu;
    // Entering step j, psi and the lambdas both stand just after op j. Undoing the op on psi alone
    // gives its input, while the lambdas stay on the output side, which is what the overlap with
    // the op's derivative needs.
    for (std::size_t j = c.ops.size(); j-- > 0;) {
        poll_stop();
        const Op &op = c.ops[j];
        const Op inv = inverse_op(op);
        apply_op(psi, inv);
        if (!by_op[j].empty()) {
            std::uint64_t mask = 0;
            // Uses the same bit order as pauli_masks: control qubit 0 of two gives mask 10.
            for (int q : op.controls) mask |= std::uint64_t{1} << (n - 1 - q);
            for (int slot = 0; slot < param_count(op.kind); ++slot) {
                bool used = false;
                // A slot that no binding reads is skipped before the costly state copy; bindings
                // that share a slot share one overlap.
                for (std::size_t b : by_op[j]) used |= bindings[b].slot == slot;
                if (!used) continue;
                mu.assign(psi.begin(), psi.end());
                // Where a control is 0 the op is the identity and does not depend on the
                // parameter, so its derivative is zero there. Clearing those amplitudes lets the
                // derivative matrix then act on the targets alone: with mask 10, amplitudes 00 and
                // 01 are cleared.
                if (mask)
                    for (std::size_t k = 0; k < mu.size(); ++k)
                        if ((k & mask) != mask) mu[k] = 0;
                apply_op(mu, make_matrix_op(op.targets, derivative_matrix(op, slot)));
                for (std::size_t k = 0; k < lambdas.size(); ++k) {
                    // The product rule gives two terms that are complex conjugates for a Hermitian
                    // observable, so their sum is twice the real part.
                    const double d = 2 * inner_product(lambdas[k], mu).real();
                    // Chain rule: the parameter moves by scale per unit of its column. Adding
                    // rather than assigning lets one column drive many ops.
                    for (std::size_t b : by_op[j])
                        if (bindings[b].slot == slot) grads[k * columns + bindings[b].column] += bindings[b].scale * d;
                }
            }
        }
        // The adjoint states catch up with psi for the next step; after op 0 there is none, so
        // that work is saved.
        if (j > 0)
            for (StateVector &l : lambdas) apply_op(l, inv);
    }
}

// Validation precedes simulation, and the sweep relies on the same ops being well formed.
StateVector final_state(const Circuit &c) {
    validate(c);
    return simulate(c);
}

std::vector<double> values_of(const StateVector &psi, std::span<const std::vector<PauliTerm>> observables) {
    std::vector<double> v(observables.size());
    for (std::size_t k = 0; k < observables.size(); ++k) v[k] = expectation_pauli_sum(psi, observables[k]);
    return v;
}

// Runs one circuit's VJP into values[K] and grad[columns] (zeroed by caller).
void vjp_one(const Circuit &c, std::span<const std::vector<PauliTerm>> observables, const double *cot,
             std::span<const ParameterBinding> bindings, const std::vector<std::vector<std::size_t>> &by_op,
             std::size_t columns, double *values, double *grad) {
    // The values are written before any early return, so they are filled in even when there is no
    // gradient to compute.
    StateVector psi = final_state(c);
    const std::vector<double> v = values_of(psi, observables);
    std::copy(v.begin(), v.end(), values);
    std::vector<PauliTerm> combined;
    // The weighted sum of expectations is the expectation of the weighted sum, so one adjoint
    // state serves all observables. Weights {2, -1} on 0.5 Z and X combine into 1.0 Z - 1.0 X.
    for (std::size_t k = 0; k < observables.size(); ++k) {
        if (!std::isfinite(cot[k])) throw std::invalid_argument("cotangent " + std::to_string(k) + " is not finite");
        // A zero weight contributes nothing, so its terms are left out; if all weights are zero,
        // the sweep is skipped and the gradient stays zero.
        if (cot[k] == 0) continue;
        for (const PauliTerm &t : observables[k]) combined.push_back({cot[k] * t.coefficient, t.paulis});
    }
    if (combined.empty() || bindings.empty()) return;
    std::vector<StateVector> lambdas(1);
    apply_pauli_sum(psi, combined, lambdas[0]);
    sweep(c, psi, lambdas, bindings, by_op, columns, grad);
}

} // namespace

// Controls and targets are copied unchanged, as the inverse of a controlled gate is the controlled
// inverse. For the matrix kinds the result is an inverse only if the matrix is unitary.
Op inverse_op(const Op &op) {
    Op inv = op;
    switch (op.kind) {
        case Kind::RX:
        case Kind::RY:
        case Kind::RZ:
        case Kind::P: inv.params[0] = -op.params[0]; break;
        // params[2] is the MS interaction angle; the two phases before it stay as they are.
        case Kind::MS: inv.params[2] = -op.params[2]; break;
        // Adding pi to the phase flips the sign of both off-diagonal entries, which is exactly the
        // adjoint of GPI2.
        case Kind::GPI2: inv.params[0] = op.params[0] + std::numbers::pi; break;
        case Kind::S: inv.kind = Kind::Sdg; break;
        case Kind::Sdg: inv.kind = Kind::S; break;
        case Kind::T: inv.kind = Kind::Tdg; break;
        case Kind::Tdg: inv.kind = Kind::T; break;
        case Kind::Matrix1:
        case Kind::Matrix2: {
            const std::size_t d = op.kind == Kind::Matrix1 ? 2 : 4;
            if (op.matrix.size() != d * d) throw std::invalid_argument("matrix op of the wrong size");
            // Conjugate transpose, read from op and written to inv so that no entry is overwritten
            // before it is used.
            for (std::size_t r = 0; r < d; ++r)
                for (std::size_t k = 0; k < d; ++k) inv.matrix[r * d + k] = std::conj(op.matrix[k * d + r]);
            break;
        }
        default: break; // GPI and the fixed gates are their own inverses
    }
    return inv;
}

// Replaces the contents of out with the sum of the terms applied to psi. The two must not share
// storage, because out is cleared before psi is read.
void apply_pauli_sum(ConstStateSpan psi, std::span<const PauliTerm> terms, StateVector &out) {
    const int n = qubit_count(psi.size());
    out.assign(psi.size(), cplx{});
    for (const PauliTerm &t : terms) {
        if (t.paulis.size() != static_cast<std::size_t>(n))
            throw std::invalid_argument("Pauli string '" + t.paulis + "' has " + std::to_string(t.paulis.size()) +
                                        " characters for " + std::to_string(n) + " qubits");
        const Masks m = pauli_masks(t.paulis, n);
        // Y equals i times a Z followed by an X, so each Y owes a factor of i. Two of them give
        // -1: YY on 00 yields -1 times 11. The factors repeat after four.
        static const cplx kPhase[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        const cplx c = t.coefficient * kPhase[m.n_y % 4];
        for (std::size_t k = 0; k < psi.size(); ++k) {
            // An odd number of set bits under the sign mask negates the amplitude: "ZZ" negates 01
            // and 10 but keeps 00 and 11.
            const cplx a = (std::popcount(k & m.sign) & 1) ? -psi[k] : psi[k];
            out[k ^ m.flip] += c * a;
        }
    }
}

AdjointJacobian adjoint_jacobian(const Circuit &circuit, std::span<const std::vector<PauliTerm>> observables,
                                 std::span<const ParameterBinding> bindings, std::size_t columns) {
    check_bindings(circuit, bindings, columns);
    // The state, the derivative scratch and one adjoint state per observable.
    check_state_memory(circuit.n_qubits, 16.0, 2.0 + double(observables.size()));
    StateVector psi = final_state(circuit);
    AdjointJacobian out;
    out.values = values_of(psi, observables);
    // Stored row by row, one row per observable: with 3 columns, observable 1 and column 2 sit at
    // index 5. Columns that no binding names stay zero.
    out.jacobian.assign(observables.size() * columns, 0.0);
    if (observables.empty() || bindings.empty()) return out;
    std::vector<StateVector> lambdas(observables.size());
    for (std::size_t k = 0; k < observables.size(); ++k) apply_pauli_sum(psi, observables[k], lambdas[k]);
    sweep(circuit, psi, lambdas, bindings, bindings_by_op(circuit, bindings), columns, out.jacobian.data());
    return out;
}

AdjointVjp adjoint_vjp(const Circuit &circuit, std::span<const std::vector<PauliTerm>> observables,
                       std::span<const double> cotangent, std::span<const ParameterBinding> bindings,
                       std::size_t columns) {
    if (cotangent.size() != observables.size())
        throw std::invalid_argument("cotangent has " + std::to_string(cotangent.size()) + " entries for " +
                                    std::to_string(observables.size()) + " observables");
    check_bindings(circuit, bindings, columns);
    // Three states: the simulated one, the derivative scratch and the single merged adjoint state,
    // however many observables there are.
    check_state_memory(circuit.n_qubits, 16.0, 3.0);
    AdjointVjp out;
    out.values.assign(observables.size(), 0.0);
    out.gradient.assign(columns, 0.0);
    vjp_one(circuit, observables, cotangent.data(), bindings, bindings_by_op(circuit, bindings), columns,
            out.values.data(), out.gradient.data());
    return out;
}

BatchVjp batch_adjoint_vjp(std::span<const Circuit> circuits, std::span<const std::vector<PauliTerm>> observables,
                           std::span<const double> cotangents, std::span<const ParameterBinding> bindings,
                           std::size_t columns) {
    const int n = validate_batch(circuits);
    const std::size_t k = observables.size(), rows = circuits.size();
    if (cotangents.size() != rows * k)
        throw std::invalid_argument("cotangents hold " + std::to_string(cotangents.size()) + " values for " +
                                    std::to_string(rows) + " circuits x " + std::to_string(k) + " observables");
    // Dividing the limit instead of multiplying the sizes keeps the test itself from overflowing,
    // and the max avoids a division by zero for an empty batch. With 4 rows, up to 2^38 columns
    // pass.
    if (columns > (std::size_t{1} << 40) / std::max<std::size_t>(rows, 1))
        throw std::invalid_argument("gradient of " + std::to_string(rows) + " x " + std::to_string(columns) +
                                    " entries is too large");
    for (const Circuit &c : circuits) {
        // The binding index is built from the first circuit and used for all of them, so op
        // positions must line up. Gate kinds may still differ, which is why the bindings are
        // checked against each circuit.
        if (c.ops.size() != circuits[0].ops.size())
            throw std::invalid_argument("circuits of one batch must have the same number of ops");
        check_bindings(c, bindings, columns);
    }
    if (n >= kParallelQubits) check_state_memory(n, 16.0, 3.0);
    BatchVjp out;
    out.values.assign(rows * k, 0.0);
    out.gradients.assign(rows * columns, 0.0);
    // Must come before circuits[0] is read below.
    if (rows == 0) return out;
    const auto by_op = bindings_by_op(circuits[0], bindings);
    // Each call writes only its own row of values and gradients and keeps its states local, so
    // rows can run concurrently without locking.
    auto one = [&](std::size_t b) {
        vjp_one(circuits[b], observables, cotangents.data() + b * k, bindings, by_op, columns,
                out.values.data() + b * k, out.gradients.data() + b * columns);
    };
    // Small circuits are spread over the workers, one per task. Larger ones run one after another,
    // so only one circuit's states exist at a time, as the memory check above assumes.
    if (n < kParallelQubits) parallel_for(rows, one);
    else
        for (std::size_t b = 0; b < rows; ++b) one(b);
    return out;
}

} // namespace lumora::engine
