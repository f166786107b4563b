#include <lumora/circuit/convert.hpp>
#include <lumora/circuit/gates.hpp>
#include <lumora/runtime/errors.hpp>

#include <numbers>
#include <string>

namespace lumora::circuit {

namespace {

// GateKind (GateType order) -> engine kind.
constexpr engine::Kind kEngineKind[kNumGateKinds] = {
    engine::Kind::H,    engine::Kind::X,   engine::Kind::Y,    engine::Kind::Z,   engine::Kind::S,
    engine::Kind::T,    engine::Kind::RX,  engine::Kind::RY,   engine::Kind::RZ,  engine::Kind::CNOT,
    engine::Kind::CZ,   engine::Kind::SWAP, engine::Kind::GPI, engine::Kind::GPI2, engine::Kind::MS,
    engine::Kind::CCX,  engine::Kind::CSWAP};

std::vector<int> qubits(nb::handle value, long long n_qubits) {
    std::vector<long long> read;
    read_qubits(value, n_qubits, read);
    return std::vector<int>(read.begin(), read.end());
}

} // namespace

engine::Circuit to_engine(nb::handle circuit) {
    long long n = n_qubits_of(circuit);
    if (n > engine::kMaxQubits)
        rt::raise_value_error("Cannot simulate a circuit of " + std::to_string(n) + " qubits");
    engine::Circuit c;
    c.n_qubits = (int) n;
    for (nb::handle g : circuit.attr("gates")) {
        nb::object gate_type = g.attr("gate_type");
        int k = kind_index(gate_type);
        if (k < 0) rt::raise_value_error("Unsupported gate type: " + rt::str(gate_type));
        engine::Op op;
        op.kind = kEngineKind[k];
        op.targets = qubits(g.attr("targets"), n);
        op.controls = qubits(g.attr("controls"), n);
        nb::object params = g.attr("parameters");
        switch (op.kind) {
            case engine::Kind::RX:
            case engine::Kind::RY:
            case engine::Kind::RZ: op.params[0] = param_value(params, "angle", 0.0); break;
            case engine::Kind::GPI:
            case engine::Kind::GPI2: op.params[0] = param_value(params, "phi", 0.0); break;
            case engine::Kind::MS:
                op.params[0] = param_value(params, "phi0", 0.0);
                op.params[1] = param_value(params, "phi1", 0.0);
                op.params[2] = param_value(params, "theta", std::numbers::pi / 2);
                break;
            default: break;
        }
        c.ops.push_back(std::move(op));
    }
    try {
        engine::validate(c);
    } catch (const std::exception &e) {
        rt::raise_value_error(e.what());
    }
    return c;
}

} // namespace lumora::circuit
