// The forward pass shared by the coroutine layers (lumora.layers.quantum_core):
// every pass takes (inputs, training=False), and __call__ runs call_async to
// completion outside an event loop.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <vector>

namespace lumora::frameworks {
namespace nb = nanobind;

LUMORA_ARGS(PassArgs, self, inputs, training);

inline std::vector<rt::Arg> pass_table() {
    return rt::sig<PassArgs>({rt::Arg("inputs"), rt::Arg("training", rt::Kind::Bool).def(false)});
}

// __call__(inputs, training=False): call_async run synchronously.
inline nb::object call_pass_sync(rt::Args &a) {
    nb::object self = nb::borrow(a.self()), inputs = nb::borrow(a[PassArgs::inputs]),
               training = nb::borrow(a[PassArgs::training]);
    return rt::run_sync([&] { return self.attr("call_async")(inputs, training); },
                        "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead.");
}

} // namespace lumora::frameworks
