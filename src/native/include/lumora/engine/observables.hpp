#pragma once
// Expectation values and overlaps, computed without copying the state.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lumora/engine/types.hpp"

namespace lumora::engine {

// <psi|P|psi> for a Pauli string with one character per qubit ('I','X','Y',
// 'Z', lower case accepted), character i acting on qubit i. The length must
// equal the qubit count. Unnormalised states are not renormalised.
double expectation_pauli(ConstStateSpan state, std::string_view paulis);

// A Pauli string as bit masks over basis indices.
struct PauliMasks {
    std::uint64_t flip = 0;  // X or Y
    std::uint64_t phase = 0; // Y or Z: sign (-1)^bit
    int n_y = 0;
};
// Re <bra|P|ket> = Re i^{n_y} sum_i (-1)^{|i & phase|} conj(bra[i ^ flip]) ket[i];
// with bra == ket, <psi|P|psi>. Sizes must match; flip must stay inside the state.
double expectation_masks(ConstStateSpan ket, ConstStateSpan bra, const PauliMasks &masks);

struct PauliTerm {
    double coefficient = 1.0;
    std::string paulis;
};
// Sum_k coefficient_k <psi|P_k|psi>.
double expectation_pauli_sum(ConstStateSpan state, std::span<const PauliTerm> terms);

// One string of a Pauli sum, for pauli_sum_matrix: X or Y letters in x, Y or Z
// letters in z (bit positions of a row index), the coefficient already
// multiplied by (-i)^{number of Y letters}.
struct PauliXZ {
    std::uint64_t x = 0, z = 0;
    cplx coefficient;
};
// Writes the dense 2^n x 2^n matrix of the sum into `out` (row-major, 4^n
// entries): entry (r, r ^ x) is the sum over the strings with that x of
// coefficient * (-1)^{|r & z|}, every other entry 0. With `zeroed` the buffer
// already holds zeros and only those entries are written. Rows are split
// across the pool; every entry is computed alone, so the result does not
// depend on the thread count.
void pauli_sum_matrix(cplx *out, int n, std::span<const PauliXZ> terms, bool zeroed);

// <a|b> (a conjugated); sizes must match.
cplx inner_product(ConstStateSpan a, ConstStateSpan b);
// |<a|b>|^2.
double fidelity(ConstStateSpan a, ConstStateSpan b);
double norm_squared(ConstStateSpan state);

} // namespace lumora::engine
