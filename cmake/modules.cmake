# One line per extension module: lumora_add_module(<subpackage>/<module> [extra libs]).
lumora_add_module(core/weavex)
lumora_add_module(_selftest)
lumora_add_module(_engine lumora_circuit)
lumora_add_module(core/trimwright)
lumora_add_module(core/circuit_converters)
lumora_add_module(backends/quantum_backend_interface lumora_circuit lumora_synth)
lumora_add_module(backends/backend_manager lumora_circuit)
lumora_add_module(backends/trelliqa)
