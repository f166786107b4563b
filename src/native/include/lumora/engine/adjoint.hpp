#pragma once
// Exact gradients of Pauli expectations by adjoint differentiation.
//
// One forward run, then one backward sweep that undoes the gates one by one
// and, at every parameterised gate, adds 2 Re <lambda| dU |phi>. The cost is
// a few state passes per gate whatever the number of parameters.
//
// Parameters are the columns of a parameter vector; `bindings` (the same
// records bind_batch takes) say which op slot each column drives, as
// ops[op].params[slot] = offset + scale * column. The circuit passed in must
// already hold the bound values; a column bound in several slots gets the sum
// of their contributions (times each binding's scale). Every parameterised
// kind is differentiable (RX, RY, RZ, P, GPI, GPI2, MS), with or without
// controls; the derivative of a gate is taken from gate_matrix itself, so it
// follows whatever convention the gate uses.

#include <cstddef>
#include <span>
#include <vector>

#include "lumora/engine/batch.hpp"
#include "lumora/engine/circuit.hpp"
#include "lumora/engine/observables.hpp"
#include "lumora/engine/types.hpp"

namespace lumora::engine {

struct AdjointJacobian {
    std::vector<double> values;   // observables.size(): <O_k>
    std::vector<double> jacobian; // observables.size() x columns, row-major: d<O_k>/d column
};

// Expectations of `observables` and their Jacobian. Throws
// std::invalid_argument / std::out_of_range for a bad circuit, observable or
// binding (bindings are checked as bind_batch checks them).
AdjointJacobian adjoint_jacobian(const Circuit &circuit, std::span<const std::vector<PauliTerm>> observables,
                                 std::span<const ParameterBinding> bindings, std::size_t columns);

struct AdjointVjp {
    std::vector<double> values;   // observables.size(): <O_k>
    std::vector<double> gradient; // columns: d(sum_k cotangent[k] <O_k>)/d column
};

// Vector-Jacobian product: one backward sweep for sum_k cotangent[k] O_k.
// cotangent.size() must equal observables.size().
AdjointVjp adjoint_vjp(const Circuit &circuit, std::span<const std::vector<PauliTerm>> observables,
                       std::span<const double> cotangent, std::span<const ParameterBinding> bindings,
                       std::size_t columns);

// adjoint_vjp for many circuits of one shape sharing `bindings` (circuit b is
// usually bind_batch's row b). cotangents is batch x observables.size();
// values come back batch x observables.size(), gradients batch x columns.
// Circuits below kParallelQubits qubits are spread across the pool.
struct BatchVjp {
    std::vector<double> values;
    std::vector<double> gradients;
};
BatchVjp batch_adjoint_vjp(std::span<const Circuit> circuits, std::span<const std::vector<PauliTerm>> observables,
                           std::span<const double> cotangents, std::span<const ParameterBinding> bindings,
                           std::size_t columns);

// out = sum_j c_j P_j psi (out is resized to psi's size).
void apply_pauli_sum(ConstStateSpan psi, std::span<const PauliTerm> terms, StateVector &out);

// The inverse of an op as an op (parameter negation where that is exact).
Op inverse_op(const Op &op);

} // namespace lumora::engine
