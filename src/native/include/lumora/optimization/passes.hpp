// Set-up shared by the circuit pass modules (commutation, mergewright,
// motifscan, parallelization).
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <initializer_list>

namespace lumora::optimization {
namespace nb = nanobind;

// The names a pass module offers beside its own, as its Python form imported
// them: the circuit model, dataclass and the typing names it annotates with.
inline void export_pass_names(nb::module_ m, std::initializer_list<const char *> typing_names) {
    nb::object core = rt::import("lumora.core");
    for (const char *n : {"UnifiedCircuit", "Gate", "GateType"}) m.attr(n) = core.attr(n);
    m.attr("dataclass") = rt::import("dataclasses").attr("dataclass");
    nb::object typing = rt::import("typing");
    for (const char *n : typing_names) m.attr(n) = typing.attr(n);
}

} // namespace lumora::optimization
