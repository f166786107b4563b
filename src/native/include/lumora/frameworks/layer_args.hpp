// The constructor checks shared by the framework QuantumLayers (Keras and
// PyTorch): sizes, shots and the engine backend.
#pragma once
#include <lumora/engine/types.hpp>
#include <lumora/frameworks/backend_names.hpp>
#include <lumora/runtime/errors.hpp>

#include <string>

namespace lumora::frameworks {

inline void check_layer_args(long long n_qubits, long long n_layers, long long shots, const std::string &backend) {
    if (n_qubits < 1 || n_qubits > engine::kMaxQubits)
        rt::raise_value_error("n_qubits must be between 1 and " + std::to_string(engine::kMaxQubits) + ", got " +
                              std::to_string(n_qubits));
    if (n_layers < 0) rt::raise_value_error("n_layers must be non-negative, got " + std::to_string(n_layers));
    if (shots < 1) rt::raise_value_error("shots must be positive, got " + std::to_string(shots));
    checked_engine_backend(backend, "QuantumLayer");
}

} // namespace lumora::frameworks
