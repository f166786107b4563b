#pragma once
// Trajectory-style noise: errors are sampled and applied to the state.

#include <cstdint>

#include "lumora/engine/measure.hpp"
#include "lumora/engine/types.hpp"

namespace lumora::engine {

enum class Pauli : std::uint8_t { I = 0, X = 1, Y = 2, Z = 3 };

void apply_pauli(StateSpan state, int qubit, Pauli pauli);

// With probability p applies X, Y or Z (each p/3) to `qubit`, chosen by one
// uniform u in [0, 1): u < p/3 -> X, < 2p/3 -> Y, < p -> Z, else nothing.
// Returns the Pauli applied. p must be in [0, 1].
Pauli apply_depolarizing(StateSpan state, int qubit, double p, double u);
Pauli apply_depolarizing(StateSpan state, int qubit, double p, const UniformSource &uniform);

} // namespace lumora::engine
