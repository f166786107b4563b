#pragma once
// Gate-list representation of a circuit and its validation.

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "lumora/engine/types.hpp"

namespace lumora::engine {

// Angles are in radians. Matrices of the gates (qubit order = targets order):
//   RX(t)=exp(-i t X/2), RY(t)=exp(-i t Y/2), RZ(t)=exp(-i t Z/2), P(l)=diag(1,e^{il})
//   GPI(p)    = [[0, e^{-ip}], [e^{ip}, 0]]
//   GPI2(p)   = 1/sqrt2 [[1, -i e^{-ip}], [-i e^{ip}, 1]]
//   MS(p0,p1,t): c=cos(t), s=sin(t)  (t = pi/4 is fully entangling)
//     [[c,0,0,-i e^{-i(p0+p1)} s],[0,c,-i e^{-i(p0-p1)} s,0],
//      [0,-i e^{i(p0-p1)} s,c,0],[-i e^{i(p0+p1)} s,0,0,c]]
//   CNOT targets [control, target]; CCX [c1, c2, target]; CSWAP [control, a, b].
//   Matrix1 / Matrix2 take Op::matrix (4 / 16 entries, row-major).
enum class Kind : std::uint8_t {
    I,
    H,
    X,
    Y,
    Z,
    S,
    Sdg,
    T,
    Tdg,
    RX,
    RY,
    RZ,
    P,
    CNOT,
    CZ,
    SWAP,
    CCX,
    CSWAP,
    GPI,
    GPI2,
    MS,
    Matrix1,
    Matrix2,
};

struct Op {
    Kind kind = Kind::I;
    std::vector<int> targets;
    // Extra controls: the gate acts only where all of them are |1>.
    std::vector<int> controls;
    std::array<double, 3> params{};
    std::vector<cplx> matrix; // Matrix1 / Matrix2 only
};

struct Circuit {
    int n_qubits = 0;
    std::vector<Op> ops;
};

// Convenience constructors (no validation; validate() does that).
Op make_op(Kind kind, std::vector<int> targets, std::array<double, 3> params = {}, std::vector<int> controls = {});
Op make_matrix_op(std::vector<int> targets, std::vector<cplx> matrix, std::vector<int> controls = {});

int target_count(Kind kind);           // qubits listed in Op::targets
int param_count(Kind kind);            // meaningful entries of Op::params
std::string_view kind_name(Kind kind); // lower case, e.g. "cnot", "gpi2"
// Accepts kind_name() spellings and the aliases "cx", "id", "toffoli",
// "fredkin" and "phase"; case-sensitive.
std::optional<Kind> kind_from_name(std::string_view name);

// Row-major 2^k x 2^k matrix of the gate on its targets only (controls
// excluded), first target = most significant bit.
std::vector<cplx> gate_matrix(const Op &op);

// Throws std::out_of_range for a qubit outside [0, n_qubits) and
// std::invalid_argument for a wrong target count, repeated qubits, a matrix
// of the wrong size, or non-finite parameters/matrix entries.
void validate(const Op &op, int n_qubits);
// Validates n_qubits and every op; messages name the offending op index.
void validate(const Circuit &circuit);

} // namespace lumora::engine
