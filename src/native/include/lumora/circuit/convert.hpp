// The one conversion from a Python UnifiedCircuit (its gates, targets, controls and
// "angle"/"phi"/"phi0"/"phi1"/"theta" parameters, bound Parameter values) to
// the engine's gate list. Every module that simulates a circuit uses it.
#pragma once
#include <lumora/engine/circuit.hpp>
#include <lumora/engine/memory.hpp>
#include <lumora/engine/stop.hpp>
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/safety.hpp>
#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>

#include <vector>

namespace lumora::circuit {
namespace nb = nanobind;

// Raises the pending Python error of an interrupted engine call, or
// asyncio.CancelledError when none is pending. GIL held.
[[noreturn]] void raise_interrupted();

// Reads circuit.n_qubits and circuit.gates with the checked readers of
// gates.hpp (so it agrees with to_cirq: a rotation without "angle" is the
// identity rotation). Raises ValueError for an unknown gate type, an unbound
// symbolic parameter (naming it) or a qubit index outside [0, n_qubits);
// TypeError for non-integer indices or non-numeric parameters. Must be called
// with the GIL held.
engine::Circuit to_engine(nb::handle circuit);

// Reads the number of one gate parameter slot for to_engine's second form: op
// is the index of the gate (and of its engine op), slot the engine parameter
// (0 for "angle"/"phi"; 0, 1, 2 for MS's "phi0", "phi1", "theta"), key its
// name and value what the gate's parameters hold there (a number or a
// Parameter). Returns the number to use, or nullopt to read the value as the
// first form does.
using SlotResolver = std::function<std::optional<double>(std::size_t op, int slot, const char *key, nb::handle value)>;

// to_engine with every present parameter slot passed through `resolve` first,
// so a caller can bind symbolic parameters by name and learn which slot each
// one feeds. Every gate's parameters must then be a dict or None (TypeError),
// even on gates without a parameter slot. Absent keys take their defaults
// without a call.
engine::Circuit to_engine(nb::handle circuit, const SlotResolver &resolve);

// The backend interface's QuantumCircuit (lumora.backends.quantum_backend_interface):
// n_qubits and QuantumGates whose gate_type is an interface GateType member (or
// its value text), qubits control first and rotations/PHASE under "angle".
// PHASE becomes P and TOFFOLI CCX. MEASURE adds no op: its qubits (all qubits
// when it lists none) are added to `measured`, sorted and without repeats;
// callers treat measurement as deferred to the end. Raises ValueError for an
// unknown gate type, a wrong qubit count, a missing "angle" or a qubit outside
// [0, n_qubits); TypeError for non-integer qubits or non-numeric angles. Must
// be called with the GIL held.
engine::Circuit interface_to_engine(nb::handle circuit, std::vector<int> *measured = nullptr);

// Gives this module's copy of the engine what it cannot find without Python:
// the process's one thread pool (lumora._engine's), the cores the process may
// use (os.sched_getaffinity), a fresh thread pool in a forked child
// (os.register_at_fork) and scipy's LAPACK for large eigenproblems.
// Idempotent; PythonStop calls it. GIL held.
void install_engine_hooks();

// Makes this copy's pool the process's: sets m._pool, the capsule the other
// modules' install_engine_hooks() look up. lumora._engine calls it first
// thing in its initialisation.
void publish_engine_pool(nb::module_ &m);

// Stop check for engine work run without the GIL: at most every 50 ms it takes
// the GIL and runs the interpreter's signal handlers (so Ctrl-C interrupts a
// long simulation), and it answers true at once when `cancel` is set.
struct PythonStop {
    explicit PythonStop(const std::atomic<bool> *cancel = nullptr);
    engine::StopCheck check() { return {&PythonStop::poll, this}; }
    static bool poll(void *self);

    const std::atomic<bool> *cancel;
    std::chrono::steady_clock::time_point next;
};

// Runs engine work without the GIL; the engine's argument errors become
// ValueError, an interrupted run re-raises what the signal handler raised
// (KeyboardInterrupt) or, when `cancel` was set, asyncio's CancelledError.
template <class F> auto engine_call(F &&f, const std::atomic<bool> *cancel = nullptr) {
    try {
        PythonStop stop(cancel);
        engine::StopScope scope(stop.check());
        ::lumora::rt::ReleasedGil release;
        return f();
    } catch (const engine::Interrupted &) {
        raise_interrupted();
    } catch (const engine::StateTooLarge &e) {
        rt::raise(PyExc_MemoryError, e.what());
    } catch (const std::invalid_argument &e) {
        rt::raise_value_error(e.what());
    } catch (const std::out_of_range &e) {
        rt::raise_value_error(e.what());
    }
}

} // namespace lumora::circuit
