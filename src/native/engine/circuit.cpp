/*
 * Describes the gate kinds in one table and builds, expands and checks ops from it. Arity,
 * parameter counts and names come from that table, both for the public lookups and for validation.
 * The make functions only assemble an op and check nothing; validate does the checking, and
 * gate_matrix relies on it for the size of a user matrix. Circuit validation fixes the qubit count
 * first and then checks the ops in order, adding the op's index to errors.
 */
#include "lumora/engine/circuit.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace lumora::engine {

namespace {

// `targets` counts a gate's own qubits, including the built-in control of CNOT or CCX. Extra
// qubits in Op::controls come on top and are not part of this count.
struct KindInfo {
    Kind kind;
    std::string_view name;
    int targets;
    int params;
};

// Searched by kind or name, so row order does not matter, but a kind without a row makes info
// throw. The matrix kinds list 0 parameters because their data sits in Op::matrix.
constexpr KindInfo kKinds[] = {
    {Kind::I, "i", 1, 0},
    {Kind::H, "h", 1, 0},
    {Kind::X, "x", 1, 0},
    {Kind::Y, "y", 1, 0},
    {Kind::Z, "z", 1, 0},
    {Kind::S, "s", 1, 0},
    {Kind::Sdg, "sdg", 1, 0},
    {Kind::T, "t", 1, 0},
    {Kind::Tdg, "tdg", 1, 0},
    {Kind::RX, "rx", 1, 1},
    {Kind::RY, "ry", 1, 1},
    {Kind::RZ, "rz", 1, 1},
    {Kind::P, "p", 1, 1},
    {Kind::CNOT, "cnot", 2, 0},
    {Kind::CZ, "cz", 2, 0},
    {Kind::SWAP, "swap", 2, 0},
    {Kind::CCX, "ccx", 3, 0},
    {Kind::CSWAP, "cswap", 3, 0},
    {Kind::GPI, "gpi", 1, 1},
    {Kind::GPI2, "gpi2", 1, 1},
    {Kind::MS, "ms", 2, 3},
    {Kind::Matrix1, "matrix1", 1, 0},
    {Kind::Matrix2, "matrix2", 2, 0},
};

// The reference points into the static table and stays valid for the whole program.
const KindInfo &info(Kind kind) {
    for (const auto &k : kKinds)
        if (k.kind == kind) return k;
    throw std::invalid_argument("unknown gate kind " + std::to_string(static_cast<int>(kind)));
}

const cplx kI{0.0, 1.0};

} // namespace

Op make_op(Kind kind, std::vector<int> targets, std::array<double, 3> params, std::vector<int> controls) {
    Op op;
    op.kind = kind;
    op.targets = std::move(targets);
    op.controls = std::move(controls);
    op.params = params;
    return op;
}

Op make_matrix_op(std::vector<int> targets, std::vector<cplx> matrix, std::vector<int> controls) {
    Op op;
    // Any count other than two becomes Matrix1, so an op with three targets is rejected later by
    // validate, which expects one.
    op.kind = targets.size() == 2 ? Kind::Matrix2 : Kind::Matrix1;
    op.targets = std::move(targets);
    op.controls = std::move(controls);
    op.matrix = std::move(matrix);
    return op;
}

int target_count(Kind kind) { return info(kind).targets; }
int param_count(Kind kind) { return info(kind).params; }
std::string_view kind_name(Kind kind) { return info(kind).name; }

// Exact, case-sensitive match on table names first, then on aliases. Unknown names give nullopt
// rather than an exception. Aliases do not round-trip: "cx" yields the kind whose kind_name is
// "cnot".
std::optional<Kind> kind_from_name(std::string_view name) {
    for (const auto &k : kKinds)
        if (k.name == name) return k.kind;
    if (name == "cx") return Kind::CNOT;
    if (name == "id") return Kind::I;
    if (name == "toffoli") return Kind::CCX;
    if (name == "fredkin") return Kind::CSWAP;
    if (name == "phase") return Kind::P;
    return std::nullopt;
}

// Returns the row-major matrix on the op's targets alone; op.controls are left out and must be
// handled by the caller. For the controlled kinds the high index bits are the controls: CNOT
// exchanges basis states 2 (10) and 3 (11).
std::vector<cplx> gate_matrix(const Op &op) {
    const double a = op.params[0];
    const double r = 1.0 / std::sqrt(2.0);
    // Half angles for the rotation gates: RX with a = pi has c = 0 and s = 1, which is -i times X.
    const double c = std::cos(a / 2), s = std::sin(a / 2);
    switch (op.kind) {
        case Kind::I: return {1, 0, 0, 1};
        case Kind::H: return {r, r, r, -r};
        case Kind::X: return {0, 1, 1, 0};
        case Kind::Y: return {0, -kI, kI, 0};
        case Kind::Z: return {1, 0, 0, -1};
        case Kind::S: return {1, 0, 0, kI};
        case Kind::Sdg: return {1, 0, 0, -kI};
        case Kind::T: return {1, 0, 0, std::polar(1.0, std::numbers::pi / 4)};
        case Kind::Tdg: return {1, 0, 0, std::polar(1.0, -std::numbers::pi / 4)};
        case Kind::RX: return {c, -kI * s, -kI * s, c};
        case Kind::RY: return {c, -s, s, c};
        case Kind::RZ: return {std::polar(1.0, -a / 2), 0, 0, std::polar(1.0, a / 2)};
        case Kind::P: return {1, 0, 0, std::polar(1.0, a)};
        case Kind::GPI: return {0, std::polar(1.0, -a), std::polar(1.0, a), 0};
        case Kind::GPI2: return {r, -kI * std::polar(r, -a), -kI * std::polar(r, a), r};
        case Kind::CNOT: return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};
        case Kind::CZ: return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1};
        case Kind::SWAP: return {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
        case Kind::MS: {
            // Unlike the rotations, the third parameter is not halved. The gate couples 00 with 11
            // and 01 with 10: with both phases 0 and t = pi/4, the diagonal is 0.7071 and the
            // antidiagonal -0.7071i.
            const double p0 = op.params[0], p1 = op.params[1], t = op.params[2];
            const double cm = std::cos(t), sm = std::sin(t);
            // sin(t) may be negative, which std::polar does not accept as a radius.
            const cplx e_sum = -kI * sm * std::polar(1.0, p0 + p1), e_dif = -kI * sm * std::polar(1.0, p0 - p1);
            // Only the phase changes sign here; the factor -i * sin(t) stays, so these are not
            // plain conjugates of the two values above.
            const cplx e_sum_c = -kI * sm * std::polar(1.0, -(p0 + p1));
            const cplx e_dif_c = -kI * sm * std::polar(1.0, -(p0 - p1));
            return {cm, 0, 0, e_sum_c, 0, cm, e_dif_c, 0, 0, e_dif, cm, 0, e_sum, 0, 0, cm};
        }
        case Kind::CCX:
        case Kind::CSWAP: {
            std::vector<cplx> m(64);
            for (int i = 0; i < 8; ++i) m[i * 8 + i] = 1;
            // Starting from the identity, CCX exchanges states 6 (110) and 7 (111), and CSWAP
            // exchanges 5 (101) and 6 (110).
            const int x = op.kind == Kind::CCX ? 6 : 5, y = op.kind == Kind::CCX ? 7 : 6;
            m[x * 8 + x] = m[y * 8 + y] = 0;
            m[x * 8 + y] = m[y * 8 + x] = 1;
            return m;
        }
        case Kind::Matrix1:
        case Kind::Matrix2: return op.matrix;
    }
    throw std::invalid_argument("unknown gate kind");
}

void validate(const Op &op, int n_qubits) {
    // Throws for a kind that is not in the table, before anything else is looked at.
    const KindInfo &k = info(op.kind);
    const std::string name(k.name);
    if (static_cast<int>(op.targets.size()) != k.targets)
        throw std::invalid_argument(name + " takes " + std::to_string(k.targets) + " target qubit(s), got " +
                                    std::to_string(op.targets.size()));
    if (op.targets.size() + op.controls.size() > static_cast<std::size_t>(n_qubits))
        throw std::invalid_argument(name + " acts on more qubits than the register has");
    // Qubit count is at most kMaxQubits, so a 64-bit mask detects repeats.
    std::uint64_t seen = 0;
    auto check = [&](int q, const char *what) {
        if (q < 0 || q >= n_qubits)
            throw std::out_of_range(name + ": " + what + " qubit " + std::to_string(q) + " out of range [0, " +
                                    std::to_string(n_qubits) + ")");
        // The range check has to come first, because a negative or too large q would make this
        // shift undefined. Targets and controls share one mask, so a control equal to a target is
        // caught: targets {0, 2} leave seen = 5, and control 2 then hits bit 4.
        const std::uint64_t bit = std::uint64_t{1} << q;
        if (seen & bit) throw std::invalid_argument(name + ": qubit " + std::to_string(q) + " used more than once");
        seen |= bit;
    };
    for (int q : op.targets) check(q, "target");
    for (int q : op.controls) check(q, "control");
    // Looks only at the parameters the kind uses; leftover slots may hold anything.
    for (int i = 0; i < k.params; ++i)
        if (!std::isfinite(op.params[i]))
            throw std::invalid_argument(name + ": parameter " + std::to_string(i) + " is not finite");
    // Checks size and finiteness but not unitarity, so a non-unitary matrix, such as the channel
    // built by depolarized_probabilities, passes these checks.
    if (op.kind == Kind::Matrix1 || op.kind == Kind::Matrix2) {
        const std::size_t want = op.kind == Kind::Matrix1 ? 4 : 16;
        if (op.matrix.size() != want)
            throw std::invalid_argument(name + " needs " + std::to_string(want) + " matrix entries, got " +
                                        std::to_string(op.matrix.size()));
        for (const cplx &z : op.matrix)
            if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
                throw std::invalid_argument(name + ": matrix entry is not finite");
    }
}

void validate(const Circuit &circuit) {
    // Must precede the op checks, which use the qubit count as the bound for their 64-bit mask.
    if (circuit.n_qubits < 0 || circuit.n_qubits > kMaxQubits)
        throw std::invalid_argument("qubit count " + std::to_string(circuit.n_qubits) + " not in [0, " +
                                    std::to_string(kMaxQubits) + "]");
    for (std::size_t i = 0; i < circuit.ops.size(); ++i) {
        try {
            validate(circuit.ops[i], circuit.n_qubits);
        } catch (const std::out_of_range &e) {
            throw std::out_of_range("op " + std::to_string(i) + ": " + e.what());
        } catch (const std::invalid_argument &e) {
            throw std::invalid_argument("op " + std::to_string(i) + ": " + e.what());
        }
    }
}

} // namespace lumora::engine
