#pragma once
// Internal kernels. Callers have validated everything: positions are distinct,
// below n, and the state holds 2^n amplitudes.

#include <cstdint>

#include "lumora/engine/types.hpp"

// Full unrolling of the small fixed-size loops lets independent rows
// overlap; without it every row is one long chain of dependent FMAs.
#if defined(__clang__)
#define LUMORA_UNROLL _Pragma("unroll")
#elif defined(__GNUC__)
#define LUMORA_UNROLL _Pragma("GCC unroll 64")
#else
#define LUMORA_UNROLL
#endif

namespace lumora::engine::detail {

inline constexpr int kMaxKernelQubits = 4; // dense/diagonal kernels

// Where a kernel acts. Bit position p of a basis index belongs to qubit n-1-p.
struct GateSpec {
    int n = 0;
    int k = 0;                      // number of target positions
    int pos[kMaxKernelQubits] = {}; // target positions, ascending
    std::uint64_t cmask = 0;        // control bits that must all be 1
    int nins = 0;                   // targets + controls
    std::uint64_t low[64] = {};     // (1 << p) - 1 for each of them, ascending p
    // Range of the loop over the free bits that a kernel covers (split across
    // threads); `first` is even.
    std::uint64_t first = 0;
    std::uint64_t last = ~std::uint64_t{0};
};

inline std::uint64_t loop_count(const GateSpec &g) { return std::uint64_t{1} << (g.n - g.nins); }
inline std::uint64_t loop_end(const GateSpec &g) {
    const std::uint64_t c = loop_count(g);
    return g.last < c ? g.last : c;
}

// `targets` need not be sorted for the flip/swap kernels but must be sorted
// ascending for dense/diagonal (local bit j <-> pos[j]).
GateSpec make_spec(int n, const int *targets, int k, const int *controls, int nc);

// Index i of the loop over the free bits, with zeros inserted at every
// target/control position.
inline std::uint64_t insert_zeros(std::uint64_t i, const GateSpec &g) {
    for (int j = 0; j < g.nins; ++j) {
        const std::uint64_t lo = g.low[j];
        i = ((i & ~lo) << 1) | (i & lo);
    }
    return i;
}

// Bit mask of the target and control positions.
inline std::uint64_t inserted_mask(const GateSpec &g) {
    std::uint64_t m = 0;
    for (int j = 0; j < g.nins; ++j) m |= g.low[j] + 1;
    return m;
}

// m: row-major 2^k x 2^k in local order (local bit j <-> pos[j]).
void apply_dense(cplx *a, const GateSpec &g, const cplx *m, bool simd);
// d: 2^k diagonal entries in local order.
void apply_diagonal(cplx *a, const GateSpec &g, const cplx *d, bool simd);
// Multiplies the amplitudes whose target and control bits are all 1.
void apply_phase_on_ones(cplx *a, const GateSpec &g, cplx phase);
// X on pos[0] where controls are 1.
void apply_flip(cplx *a, const GateSpec &g);
// Exchanges the values of pos[0] and pos[1] where controls are 1.
void apply_swap(cplx *a, const GateSpec &g);

// Gathered cache windows: moves the rows r = 0, step, 2 step, ... (< rows) of
// `span` amplitudes between base + row_offset[r] and buf + r * run, into the
// buffer (gather) or back out of it. Rows are short and scattered, so a
// library call per row costs more than the copy itself.
void copy_rows(cplx *buf, cplx *base, const std::uint64_t *row_offset, std::uint64_t rows, std::uint64_t step,
               std::uint64_t span, std::uint64_t run, bool gather, bool simd);

// Copies `count` amplitudes to `dst` with stores that bypass the caches (where
// the CPU has them): for results written once and not read back soon.
// stream_fence() orders them before the data is handed on.
void stream_out(cplx *dst, const cplx *src, std::uint64_t count);
void stream_fence();

bool cpu_has_avx2_fma();
// Complex multiply-adds per amplitude that apply_dense spends on the 2^k x 2^k
// matrix m: the entries of the zero pattern its kernel skips to, halved for a
// real matrix (the portable path: dense).
double dense_cost(int k, const cplx *m, bool simd);
double dense_cost_avx2(int k, const cplx *m);
// Return false when the configuration is not covered (caller falls back).
bool apply_dense_avx2(cplx *a, const GateSpec &g, const cplx *m);
bool apply_diagonal_avx2(cplx *a, const GateSpec &g, const cplx *d);
bool copy_rows_avx2(cplx *buf, cplx *base, const std::uint64_t *row_offset, std::uint64_t rows, std::uint64_t step,
                    std::uint64_t span, std::uint64_t run, bool gather);

} // namespace lumora::engine::detail
