// The one road from a Python UnifiedCircuit (its gates, targets, controls and
// "angle"/"phi"/"phi0"/"phi1"/"theta" parameters, bound Parameter values) to
// the engine's gate list. Every module that simulates a circuit uses it.
#pragma once
#include <lumora/engine/circuit.hpp>
#include <nanobind/nanobind.h>

namespace lumora::circuit {
namespace nb = nanobind;

// Reads circuit.n_qubits and circuit.gates with the checked readers of
// gates.hpp (so it agrees with to_cirq: a rotation without "angle" is the
// identity rotation). Raises ValueError for an unknown gate type, an unbound
// symbolic parameter (naming it) or a qubit index outside [0, n_qubits);
// TypeError for non-integer indices or non-numeric parameters. Must be called
// with the GIL held.
engine::Circuit to_engine(nb::handle circuit);

} // namespace lumora::circuit
