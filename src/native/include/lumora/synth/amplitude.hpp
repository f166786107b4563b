// State preparation from an amplitude vector (pure C++, no Python.h).
#pragma once
#include <complex>
#include <span>
#include <vector>

namespace lumora::synth {

struct Step {
    enum class Kind { RY, RZ, CNOT } kind;
    int target;
    int control;
    double angle;
};

// Gates that prepare the normalised `amplitudes` (2^n entries, qubit 0 the most significant
// bit) from |0...0>, up to a global phase: uniformly controlled RY for the magnitudes, then
// uniformly controlled RZ for the phases, each as rotations and CNOTs in Gray-code order;
// angles from a fast Walsh-Hadamard transform, O(n 2^n). control = -1 for rotations.
// A uniformly controlled rotation whose angles agree for every control value is emitted as
// one plain rotation (none when its angle is zero). Throws std::invalid_argument for a size
// that is not a power of two, a non-finite entry or a zero vector. Long runs poll
// lumora::engine::poll_stop(), so they may throw lumora::engine::Interrupted.
std::vector<Step> amplitude_preparation(std::span<const std::complex<double>> amplitudes);

// In-place fast Walsh-Hadamard transform (unnormalised): v[j] <- sum_p (-1)^popcount(p & j) v[p].
// v.size() must be a power of two.
void walsh_hadamard(std::span<double> v);

} // namespace lumora::synth
