#pragma once
// The variational ansatz of the framework QuantumLayers (PyTorch and Keras),
// with exact outputs and vector-Jacobian products on the engine. Plain C++:
// callers release the GIL around these calls (lumora::circuit::engine_call).
//
// Circuit for one input row x (length n):
//   RY(x_i) on every qubit i;
//   then per layer l: RY(w[l][i][0]) and RZ(w[l][i][1]) on every qubit i, and
//   a CNOT ring: CNOT(i, i+1 mod n) for every i when n >= 3, CNOT(0, 1) when
//   n == 2, nothing when n == 1.
// Outputs per row: 3n values, <X_i>, <Y_i>, <Z_i> of qubit i at 3i, 3i+1, 3i+2.
//
// Buffers are row-major doubles: inputs batch x n, weights n_layers x n x 2,
// outputs and output gradients batch x 3n, input gradients batch x n, weight
// gradients n_layers x n x 2 (summed over the batch).

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumora/engine/adjoint.hpp"
#include "lumora/engine/batch.hpp"

namespace lumora::frameworks {

namespace qlayer_detail {

namespace eng = lumora::engine;

inline void check_shape(int n_qubits, int n_layers, std::size_t batch, std::size_t n_inputs, std::size_t n_weights) {
    if (n_qubits < 1 || n_qubits > eng::kMaxQubits)
        throw std::invalid_argument("n_qubits must be between 1 and " + std::to_string(eng::kMaxQubits) + ", got " +
                                    std::to_string(n_qubits));
    if (n_layers < 0) throw std::invalid_argument("n_layers must be non-negative, got " + std::to_string(n_layers));
    const std::size_t n = static_cast<std::size_t>(n_qubits);
    if (batch != 0 && n_inputs / batch != n)
        throw std::invalid_argument("inputs must have " + std::to_string(n_qubits) + " values per row");
    if (n_inputs != batch * n) throw std::invalid_argument("inputs do not fill the batch");
    if (n_weights != static_cast<std::size_t>(n_layers) * n * 2)
        throw std::invalid_argument("weights must have shape (" + std::to_string(n_layers) + ", " +
                                    std::to_string(n_qubits) + ", 2)");
}

inline std::vector<std::vector<eng::PauliTerm>> bloch_observables(int n) {
    std::vector<std::vector<eng::PauliTerm>> obs;
    obs.reserve(3 * static_cast<std::size_t>(n));
    for (int q = 0; q < n; ++q)
        for (char p : {'X', 'Y', 'Z'}) {
            std::string s(n, 'I');
            s[q] = p;
            obs.push_back(std::vector<eng::PauliTerm>(1, eng::PauliTerm{1.0, s}));
        }
    return obs;
}

} // namespace qlayer_detail

// Columns of the parameter vector: input x_i is column i, weight w[l][i][k]
// is column n + (l * n + i) * 2 + k.
inline engine::Circuit qlayer_circuit(int n_qubits, int n_layers, std::vector<engine::ParameterBinding> *bindings) {
    namespace eng = lumora::engine;
    eng::Circuit c;
    c.n_qubits = n_qubits;
    const std::size_t n = static_cast<std::size_t>(n_qubits);
    auto add = [&](eng::Kind k, int q, std::size_t column) {
        c.ops.push_back(eng::make_op(k, {q}));
        if (bindings) bindings->push_back({c.ops.size() - 1, 0, column, 1.0, 0.0});
    };
    for (int q = 0; q < n_qubits; ++q) add(eng::Kind::RY, q, static_cast<std::size_t>(q));
    for (int l = 0; l < n_layers; ++l) {
        for (int q = 0; q < n_qubits; ++q) {
            const std::size_t base = n + (static_cast<std::size_t>(l) * n + static_cast<std::size_t>(q)) * 2;
            add(eng::Kind::RY, q, base);
            add(eng::Kind::RZ, q, base + 1);
        }
        if (n_qubits == 2) c.ops.push_back(eng::make_op(eng::Kind::CNOT, {0, 1}));
        if (n_qubits >= 3)
            for (int q = 0; q < n_qubits; ++q) c.ops.push_back(eng::make_op(eng::Kind::CNOT, {q, (q + 1) % n_qubits}));
    }
    return c;
}

// Runs the batch; fills outputs (batch x 3n) and, when grad_outputs is given,
// grad_inputs (batch x n) and grad_weights (n_layers x n x 2). Throws
// std::invalid_argument for bad shapes or non-finite values.
inline void qlayer_run(int n_qubits, int n_layers, std::size_t batch, std::span<const double> inputs,
                       std::span<const double> weights, std::span<double> outputs,
                       std::span<const double> grad_outputs = {}, std::span<double> grad_inputs = {},
                       std::span<double> grad_weights = {}) {
    namespace eng = lumora::engine;
    qlayer_detail::check_shape(n_qubits, n_layers, batch, inputs.size(), weights.size());
    const std::size_t n = static_cast<std::size_t>(n_qubits), k = 3 * n, columns = n + weights.size();
    const bool backward = grad_outputs.data() != nullptr;
    if (outputs.size() != batch * k) throw std::invalid_argument("outputs must hold batch x 3 n_qubits values");
    if (backward &&
        (grad_outputs.size() != batch * k || grad_inputs.size() != batch * n || grad_weights.size() != weights.size()))
        throw std::invalid_argument("gradient buffers do not match the batch");
    std::vector<eng::ParameterBinding> bindings;
    const eng::Circuit base = qlayer_circuit(n_qubits, n_layers, &bindings);
    std::vector<double> params(batch * columns);
    for (std::size_t b = 0; b < batch; ++b) {
        std::copy(inputs.begin() + b * n, inputs.begin() + (b + 1) * n, params.begin() + b * columns);
        std::copy(weights.begin(), weights.end(), params.begin() + b * columns + n);
    }
    const std::vector<eng::Circuit> circuits = eng::bind_batch(base, bindings, params, columns);
    const auto obs = qlayer_detail::bloch_observables(n_qubits);
    const std::vector<double> zeros = backward ? std::vector<double>{} : std::vector<double>(batch * k, 0.0);
    const eng::BatchVjp r = eng::batch_adjoint_vjp(
        circuits, obs, backward ? grad_outputs : std::span<const double>(zeros),
        backward ? std::span<const eng::ParameterBinding>(bindings) : std::span<const eng::ParameterBinding>(),
        columns);
    std::copy(r.values.begin(), r.values.end(), outputs.begin());
    if (!backward) return;
    std::fill(grad_weights.begin(), grad_weights.end(), 0.0);
    for (std::size_t b = 0; b < batch; ++b) {
        const double *g = r.gradients.data() + b * columns;
        std::copy(g, g + n, grad_inputs.begin() + b * n);
        for (std::size_t j = 0; j < weights.size(); ++j) grad_weights[j] += g[n + j];
    }
}

} // namespace lumora::frameworks
