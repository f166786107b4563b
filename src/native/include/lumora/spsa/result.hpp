// The six-field gradient record the SPSA modules each define as their own class.
#pragma once
#include <lumora/runtime/runtime.hpp>

namespace lumora::spsa {
namespace nb = nanobind;

// GradientResult in `m`: gradients, function_value, n_circuit_executions,
// computation_time_ms, method (default `method`), metadata (default None).
inline nb::object build_result_class(nb::handle m, const char *method) {
    lumora::rt::ClassBuilder cb(m, "GradientResult", {}, "Result of a gradient computation");
    cb.field("gradients", "np.ndarray")
        .field("function_value", "float")
        .field("n_circuit_executions", "int")
        .field("computation_time_ms", "float")
        .field("method", "str", nb::str(method))
        .field("metadata", "Optional[Dict[str, Any]]", nb::none());
    return cb.build_dataclass();
}

} // namespace lumora::spsa
