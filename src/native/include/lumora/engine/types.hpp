#pragma once
// Basic types of the state-vector engine.
//
// Conventions used everywhere in lumora::engine:
//  * A state of n qubits has 2^n amplitudes. Qubit 0 is the MOST significant
//    bit of a basis-state index and the leftmost character of a bitstring.
//  * Dense matrices are row-major; for a matrix acting on a list of qubits the
//    first listed qubit is the most significant bit of the row/column index
//    (qubit 0 is the leftmost Kronecker factor).
//  * Functions never keep references to caller memory and touch no global
//    mutable state, so independent calls may run concurrently.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumora::engine {

using cplx = std::complex<double>;
using StateVector = std::vector<cplx>;
using StateSpan = std::span<cplx>;
using ConstStateSpan = std::span<const cplx>;

// Largest qubit count accepted for a state; beyond it the index arithmetic
// and the allocation are both unreasonable.
inline constexpr int kMaxQubits = 40;

// |0...0> on n qubits (0 <= n <= kMaxQubits).
StateVector zero_state(int n_qubits);
// Computational basis state |index> on n qubits.
StateVector basis_state(int n_qubits, std::uint64_t index);

// A buffer of `count` amplitudes for large results that the caller fills in
// parallel (a dense matrix, ...). *zeroed tells whether it holds zeros: fresh
// memory does (its pages are then asked for as transparent huge pages and are
// faulted in, cleared by the system, by whichever thread first writes them).
// The last large buffer released is kept for a request of the same size, its
// pages marked free for the system to take back under memory pressure (Linux);
// writing it over costs less than the system clearing fresh pages. Never null
// (throws std::bad_alloc); release with free_amplitudes(data, count).
cplx *allocate_amplitudes(std::size_t count, bool *zeroed);
void free_amplitudes(cplx *data, std::size_t count) noexcept;

// Number of qubits of a state with `size` amplitudes; throws
// std::invalid_argument unless size is a power of two.
int qubit_count(std::size_t size);

} // namespace lumora::engine
