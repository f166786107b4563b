#pragma once
// Many circuits in one call.
//
// Every circuit of a batch has the same qubit count. Small circuits (fewer
// than kParallelQubits qubits) are spread across the pool, one circuit per
// task; larger ones run one after another, each split across the pool.
// Either way a circuit's result comes from one fixed computation, so it is
// bit-identical to running it alone and does not depend on the thread count.
// Results are row-major: row b belongs to circuits[b].

#include <cstddef>
#include <span>
#include <vector>

#include "lumora/engine/circuit.hpp"
#include "lumora/engine/observables.hpp"
#include "lumora/engine/simulator.hpp"
#include "lumora/engine/types.hpp"

namespace lumora::engine {

// Checks every circuit (messages name the circuit's index) and that they all
// have the same qubit count, which is returned; 0 for an empty batch.
int validate_batch(std::span<const Circuit> circuits);

// batch x 2^n amplitudes: each circuit run from |0...0>.
std::vector<cplx> batch_states(std::span<const Circuit> circuits, const RunOptions &options = {});
// batch x 2^n probabilities.
std::vector<double> batch_probabilities(std::span<const Circuit> circuits, const RunOptions &options = {});
// batch x observables.size(): entry (b, k) = sum_j c_j <psi_b|P_j|psi_b> over
// the terms of observables[k].
std::vector<double> batch_expectations(std::span<const Circuit> circuits,
                                       std::span<const std::vector<PauliTerm>> observables,
                                       const RunOptions &options = {});

// One circuit under many parameter sets. `parameters` holds rows x columns
// values (row-major); row r gives circuit r, a copy of `base` where, for
// every binding, ops[op].params[slot] = offset + scale * parameters[r][column].
struct ParameterBinding {
    std::size_t op = 0;
    int slot = 0; // < param_count(ops[op].kind)
    std::size_t column = 0;
    double scale = 1.0;
    double offset = 0.0;
};
std::vector<Circuit> bind_batch(const Circuit &base, std::span<const ParameterBinding> bindings,
                                std::span<const double> parameters, std::size_t columns);

} // namespace lumora::engine
