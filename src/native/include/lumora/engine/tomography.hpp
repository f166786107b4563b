#pragma once
// Pauli-basis tomography kernels. A Pauli string on n qubits is coded by two
// n-bit masks (x, z) over basis-index bits (qubit 0 = most significant bit):
// P(x, z) = i^|x&z| X^x Z^z, so a qubit in both masks carries Y. Its code is
// (x << n) | z. Public orderings (Pauli transfer and chi matrices) list the
// strings with letters I, X, Y, Z per qubit, qubit 0 the leading digit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lumora/engine/types.hpp"

namespace lumora::engine {

// Largest qubit counts of the tomography kernels (3^8 bases of 2^8 outcomes;
// 4^4 x 4^4 process matrices).
inline constexpr int kMaxStateTomographyQubits = 8;
inline constexpr int kMaxProcessTomographyQubits = 4;

// One measured basis: a label of n letters X, Y, Z (qubit 0 first) and the
// outcome probabilities, 2^n of them, outcome index with qubit 0 most significant.
struct BasisData {
    std::string label;
    std::vector<double> probabilities;
};

// The (x, z) code of each Pauli string in public order.
std::vector<std::uint32_t> pauli_codes_public_order(int n);

// tr(P rho) for every code, from a 2^n x 2^n row-major matrix.
std::vector<cplx> pauli_expectations(int n, const std::vector<cplx> &rho);
// Sum over codes of c[code] * P(code), a 2^n x 2^n row-major matrix.
std::vector<cplx> pauli_combination(int n, const std::vector<cplx> &coeffs);

// Linear inversion: every Pauli string is estimated from each recorded basis
// that measures it (averaged; a string no basis measures counts 0, the identity
// 1), and rho = sum <P> P / 2^n. Probabilities are used as given.
std::vector<cplx> linear_inversion(int n, const std::vector<BasisData> &data);

struct MleOptions {
    int max_iterations = 2000;
    double tolerance = 1e-10; // largest entry change of rho between iterations
};
// Maximum likelihood by the iterative R rho R map from I/d over the recorded
// frequencies (each basis normalised to sum 1); a physical state. Polls the
// thread's stop check once per iteration.
std::vector<cplx> maximum_likelihood(int n, const std::vector<BasisData> &data, const MleOptions &options = {});

// chi (trace-1 convention: E(rho) = sum chi_mn P_m rho P_n) from the Pauli
// transfer matrix R (public order, row-major D x D, D = 4^n).
std::vector<cplx> chi_from_ptm(int n, const std::vector<double> &ptm);

} // namespace lumora::engine
