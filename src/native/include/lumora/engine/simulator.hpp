#pragma once
// Applying gates and circuits to a state vector in place.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumora/engine/circuit.hpp"
#include "lumora/engine/types.hpp"

namespace lumora::engine {

// Largest block the fuser may build; blocks are dense 2^k x 2^k matrices.
inline constexpr int kMaxFusedQubits = 4;
// From this many qubits a program asked for blocks of 3 or more qubits is
// also fused into two-qubit blocks, and the cheaper of the two is kept.
inline constexpr int kWidthChoiceQubits = 17;

struct RunOptions {
    // Gates are merged into dense blocks on at most this many qubits
    // (1..kMaxFusedQubits). 0 disables fusion: every op runs its own
    // specialised kernel.
    int max_fused_qubits = 3;
    // Use the AVX2/FMA kernels when the CPU has them. Turning it off forces the
    // portable kernels (useful to cross-check them).
    bool use_simd = true;
};

// True when this build and CPU can run the AVX2/FMA kernels.
bool simd_available();

// Validates `op` against the state's qubit count, then applies it in place
// with a kernel specialised for its kind.
void apply_op(StateSpan state, const Op &op, bool use_simd = true);

// A circuit compiled into fused blocks; reusable for many states of the same
// qubit count (trajectories, unitary columns, ...).
class Program {
public:
    struct Block {
        std::vector<int> positions; // bit positions (n-1-qubit), ascending
        std::vector<cplx> matrix;   // row-major; local bit j <-> positions[j]
        bool diagonal = false;
        int unfused = -1; // >= 0: index of an op run as it is
    };

    Program() = default;
    // Validates the circuit, then fuses it.
    Program(const Circuit &circuit, const RunOptions &options = {});

    int n_qubits() const { return n_qubits_; }
    const std::vector<Block> &blocks() const { return blocks_; }
    // Complex multiply-adds per amplitude that running the blocks takes (zero
    // patterns the kernels skip left out), plus an allowance per block.
    double estimated_cost() const;

    // Applies the program in place; the state must have 2^n_qubits amplitudes.
    // `passes`, when given, receives how many times the state was streamed
    // through memory (cache-blocked stages and whole-state kernels).
    void run(StateSpan state, std::size_t *passes = nullptr) const;
    // The same on a state the caller knows to be |0...0>: amplitudes that are
    // certainly still zero (qubits no block has touched yet are 1) are skipped.
    void run_from_zero(StateSpan state, std::size_t *passes = nullptr) const;

private:
    void fuse(const Circuit &circuit, std::size_t max_k);
    // zero: bit positions p such that every amplitude with bit p set is 0.
    void run_impl(StateSpan state, std::size_t *passes, std::uint64_t zero) const;
    int n_qubits_ = 0;
    bool use_simd_ = true;
    std::vector<Block> blocks_;
    std::vector<Op> unfused_; // ops kept as they are (too wide to fuse)
};

// Validates, compiles and applies `circuit` to `state` in place.
void run(StateSpan state, const Circuit &circuit, const RunOptions &options = {});
// Runs `circuit` from |0...0>.
StateVector simulate(const Circuit &circuit, const RunOptions &options = {});

} // namespace lumora::engine
