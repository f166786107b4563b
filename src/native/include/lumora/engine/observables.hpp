#pragma once
// Expectation values and overlaps, computed without copying the state.

#include <span>
#include <string>
#include <string_view>

#include "lumora/engine/types.hpp"

namespace lumora::engine {

// <psi|P|psi> for a Pauli string with one character per qubit ('I','X','Y',
// 'Z', lower case accepted), character i acting on qubit i. The length must
// equal the qubit count. Unnormalised states are not renormalised.
double expectation_pauli(ConstStateSpan state, std::string_view paulis);

struct PauliTerm {
    double coefficient = 1.0;
    std::string paulis;
};
// Sum_k coefficient_k <psi|P_k|psi>.
double expectation_pauli_sum(ConstStateSpan state, std::span<const PauliTerm> terms);

// <a|b> (a conjugated); sizes must match.
cplx inner_product(ConstStateSpan a, ConstStateSpan b);
// |<a|b>|^2.
double fidelity(ConstStateSpan a, ConstStateSpan b);
double norm_squared(ConstStateSpan state);

} // namespace lumora::engine
