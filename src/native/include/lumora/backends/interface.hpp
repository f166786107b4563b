// What every backend module takes from lumora.backends.quantum_backend_interface,
// and the module globals they all publish.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <initializer_list>

namespace lumora::backends {
namespace nb = nanobind;

// The interface module and the records a backend builds.
struct Interface {
    rt::Immortal module, capabilities, backend_type, gate_type, execution_result;

    void load() {
        nb::object m = rt::import("lumora.backends.quantum_backend_interface");
        module.set(m);
        capabilities.set(m.attr("BackendCapabilities"));
        backend_type.set(m.attr("BackendType"));
        gate_type.set(m.attr("GateType"));
        execution_result.set(m.attr("ExecutionResult"));
    }
    // The interface's names, published on the backend module as it imports them.
    void publish(nb::handle m, std::initializer_list<const char *> names) const {
        for (const char *name : names) nb::setattr(m, name, module.get().attr(name));
    }
    nb::object base() const { return module.get().attr("QuantumBackend"); }
};

// The module-level names a backend module's Python form imports: the given
// typing names, logging, numpy as np, and its logger.
inline void publish_common(nb::handle m, rt::Logger &logger, std::initializer_list<const char *> typing_names) {
    nb::object typing = rt::import("typing");
    for (const char *name : typing_names) nb::setattr(m, name, typing.attr(name));
    nb::setattr(m, "logging", rt::import("logging"));
    nb::setattr(m, "np", rt::import("numpy"));
    nb::setattr(m, "logger", logger.logger());
}

// UnifiedCircuit and GateType of the circuit model, as the simulators import them.
inline void publish_core(nb::handle m) {
    nb::object core = rt::import("lumora.core");
    nb::setattr(m, "UnifiedCircuit", core.attr("UnifiedCircuit"));
    nb::setattr(m, "GateType", core.attr("GateType"));
}

} // namespace lumora::backends
