#pragma once
// Probabilities and sampling.
//
// Sampling is driven by caller-supplied uniforms in [0, 1) (for example
// numpy's Generator.random(shots)), so results are reproducible from the
// caller's seed. Each uniform u maps to the smallest outcome whose cumulative
// probability exceeds u * total, where total is the squared norm of the state
// (so unnormalised states are sampled as if normalised). Cost:
// O(2^n + shots) time for uniform draws (O(shots log shots) at worst),
// O(shots) extra memory.
//
// A total that is zero or not finite throws std::invalid_argument, also for
// no uniforms. The weights are read twice; a state another thread changes in
// between (a caller's array read in place) is refused the same way, or gives
// outcomes of positive weight in what was read, never of weight zero.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/engine/types.hpp"

namespace lumora::engine {

using UniformSource = std::function<double()>;

std::vector<double> probabilities(ConstStateSpan state);
// Probabilities of the listed qubits; the first listed qubit is the most
// significant bit of the result index. Qubits must be distinct.
std::vector<double> marginal_probabilities(ConstStateSpan state, std::span<const int> qubits);

// Outcomes over all qubits, one per uniform, in the uniforms' order.
std::vector<std::uint64_t> sample(ConstStateSpan state, std::span<const double> uniforms);
// Outcomes over the listed qubits (first listed = most significant bit).
std::vector<std::uint64_t> sample_qubits(ConstStateSpan state, std::span<const int> qubits,
                                         std::span<const double> uniforms);
// Draws `shots` uniforms from `uniform` first, then samples as above.
std::vector<std::uint64_t> sample(ConstStateSpan state, std::size_t shots, const UniformSource &uniform);
std::vector<std::uint64_t> sample_qubits(ConstStateSpan state, std::span<const int> qubits, std::size_t shots,
                                         const UniformSource &uniform);
// Distinct outcomes in ascending order and how often each was drawn.
struct Tally {
    std::vector<std::uint64_t> outcomes;
    std::vector<std::uint64_t> counts;
};
// The counts of sample(state, uniforms), without an outcome per shot: the
// same outcome for every uniform, in O(2^n + shots) time for uniform draws.
Tally sample_counts(ConstStateSpan state, std::span<const double> uniforms);
// Outcomes drawn from a non-negative weight vector (need not sum to 1).
std::vector<std::uint64_t> sample_distribution(std::span<const double> weights, std::span<const double> uniforms);

std::map<std::uint64_t, std::uint64_t> count_outcomes(std::span<const std::uint64_t> outcomes);

// `width` characters, qubit 0 (most significant bit) leftmost.
std::string to_bitstring(std::uint64_t index, int width);
// Inverse of to_bitstring; accepts only '0'/'1', at most 64 characters.
std::uint64_t from_bitstring(std::string_view bits);

} // namespace lumora::engine
