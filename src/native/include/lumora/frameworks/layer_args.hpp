// The constructor arguments shared by the framework QuantumLayers (Keras and
// PyTorch): one signature, its checks (sizes, shots, the engine backend) and
// the input width check of their forward passes.
#pragma once
#include <lumora/engine/types.hpp>
#include <lumora/frameworks/backend_names.hpp>
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/names.hpp>

#include <string>
#include <vector>

namespace lumora::frameworks {

inline void check_layer_args(long long n_qubits, long long n_layers, long long shots, const std::string &backend) {
    if (n_qubits < 1 || n_qubits > engine::kMaxQubits)
        rt::raise_value_error("n_qubits must be between 1 and " + std::to_string(engine::kMaxQubits) + ", got " +
                              std::to_string(n_qubits));
    if (n_layers < 0) rt::raise_value_error("n_layers must be non-negative, got " + std::to_string(n_layers));
    if (shots < 1) rt::raise_value_error("shots must be positive, got " + std::to_string(shots));
    checked_engine_backend(backend, "QuantumLayer");
}

LUMORA_ARGS(LayerInitArgs, self, n_qubits, n_layers, backend, shots);

// QuantumLayer.__init__(n_qubits, n_layers=2, backend="simulator", shots=1024).
inline std::vector<rt::Arg> layer_init_table() {
    using rt::Arg;
    using rt::Kind;
    return rt::sig<LayerInitArgs>({Arg("n_qubits", Kind::Int), Arg("n_layers", Kind::Int).def(2),
                                   Arg("backend", Kind::Str).def("simulator"), Arg("shots", Kind::Int).def(1024)});
}

struct LayerConfig {
    long long n_qubits, n_layers, shots;
    std::string backend;
};

// The arguments of layer_init_table(), checked.
inline LayerConfig read_layer_args(const rt::Args &a) {
    using P = LayerInitArgs;
    LayerConfig c{a.to_int(P::n_qubits), a.to_int(P::n_layers), a.to_int(P::shots), a.to_string(P::backend)};
    check_layer_args(c.n_qubits, c.n_layers, c.shots, c.backend);
    return c;
}

// The inputs' last dimension against n_qubits (a negative `last` is unknown and passes).
inline void check_last_dim(long long last, long long n_qubits) {
    if (last >= 0 && last != n_qubits)
        rt::raise_value_error("the last dimension of inputs must be n_qubits = " + std::to_string(n_qubits) + ", got " +
                              std::to_string(last));
}

} // namespace lumora::frameworks
