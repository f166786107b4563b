/*
 * Applies gates in place to an array of amplitudes and supplies the copy, cost and CPU-detection
 * helpers that go with them. make_spec condenses targets and controls into a GateSpec; a kernel
 * then counts from g.first to loop_end(g), widens each counter with insert_zeros to an index that
 * has zeros at the gate's qubits, and ORs in the control mask, so only amplitudes with all
 * controls set are touched. apply_dense, apply_diagonal and copy_rows try an AVX2 routine first
 * when asked and run the scalar loop if it declines.
 */
#include "kernels.hpp"

#include <algorithm>
#include <utility>

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <immintrin.h>
#include <intrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumora::engine::detail {

// Targets {3} with control {1} give cmask = 2 and low = {1, 7}. Targets and controls must be
// distinct and number at most 64 together, the size of `all`.
GateSpec make_spec(int n, const int *targets, int k, const int *controls, int nc) {
    GateSpec g;
    g.n = n;
    g.k = k;
    int all[64];
    int m = 0;
    for (int j = 0; j < k; ++j) {
        // pos keeps the caller's target order, because bit j of a matrix index belongs to pos[j].
        // Targets beyond kMaxKernelQubits are not stored there but still count in low and nins.
        if (j < kMaxKernelQubits) g.pos[j] = targets[j];
        all[m++] = targets[j];
    }
    for (int j = 0; j < nc; ++j) {
        g.cmask |= std::uint64_t{1} << controls[j];
        all[m++] = controls[j];
    }
    // Zeros have to go in from the lowest position up, since each insertion shifts the bits above
    // it.
    std::sort(all, all + m);
    g.nins = m;
    for (int j = 0; j < m; ++j) g.low[j] = (std::uint64_t{1} << all[j]) - 1;
    return g;
}

namespace {

// Plain complex arithmetic: std::complex multiplication goes through the
// NaN-aware library routine, which is several times slower.
template <int K> void dense_scalar(double *a, const GateSpec &g, const cplx *m) {
    // D is the matrix side. off[l] spreads the bits of l over the target positions, doubled
    // because amplitudes are addressed as interleaved real and imaginary doubles: pos {0, 3} gives
    // offsets 0, 2, 16 and 18.
    constexpr int D = 1 << K;
    std::uint64_t off[D];
    for (int l = 0; l < D; ++l) {
        std::uint64_t o = 0;
        for (int j = 0; j < K; ++j)
            if ((l >> j) & 1) o |= std::uint64_t{1} << g.pos[j];
        off[l] = 2 * o;
    }
    double mr[D * D], mi[D * D];
    for (int x = 0; x < D * D; ++x) {
        mr[x] = m[x].real();
        mi[x] = m[x].imag();
    }
    const std::uint64_t count = loop_end(g);
    for (std::uint64_t i = g.first; i < count; ++i) {
        double *p = a + 2 * (insert_zeros(i, g) | g.cmask);
        // All D inputs are read before any output is written, as every output row depends on each
        // of them.
        double vr[D], vi[D];
        LUMORA_UNROLL
        for (int c = 0; c < D; ++c) {
            vr[c] = p[off[c]];
            vi[c] = p[off[c] + 1];
        }
        LUMORA_UNROLL
        for (int r = 0; r < D; ++r) {
            double sr = 0, si = 0;
            LUMORA_UNROLL
            for (int c = 0; c < D; ++c) {
                sr += mr[r * D + c] * vr[c] - mi[r * D + c] * vi[c];
                si += mr[r * D + c] * vi[c] + mi[r * D + c] * vr[c];
            }
            p[off[r]] = sr;
            p[off[r] + 1] = si;
        }
    }
}

template <int K> void diagonal_scalar(double *a, const GateSpec &g, const cplx *d) {
    // Here d holds only the D diagonal entries. Each amplitude depends on itself alone, so it is
    // updated directly without a copy of the group.
    constexpr int D = 1 << K;
    std::uint64_t off[D];
    for (int l = 0; l < D; ++l) {
        std::uint64_t o = 0;
        for (int j = 0; j < K; ++j)
            if ((l >> j) & 1) o |= std::uint64_t{1} << g.pos[j];
        off[l] = 2 * o;
    }
    const std::uint64_t count = loop_end(g);
    for (std::uint64_t i = g.first; i < count; ++i) {
        double *p = a + 2 * (insert_zeros(i, g) | g.cmask);
        LUMORA_UNROLL
        for (int c = 0; c < D; ++c) {
            const double dr = d[c].real(), di = d[c].imag();
            const double vr = p[off[c]], vi = p[off[c] + 1];
            p[off[c]] = dr * vr - di * vi;
            p[off[c] + 1] = dr * vi + di * vr;
        }
    }
}

} // namespace

void apply_dense(cplx *a, const GateSpec &g, const cplx *m, bool simd) {
    if (simd && apply_dense_avx2(a, g, m)) return;
    // std::complex<double> is guaranteed to be laid out as two adjacent doubles, which makes this
    // view valid.
    double *p = reinterpret_cast<double *>(a);
    switch (g.k) {
        case 1: return dense_scalar<1>(p, g, m);
        case 2: return dense_scalar<2>(p, g, m);
        case 3: return dense_scalar<3>(p, g, m);
        case 4: return dense_scalar<4>(p, g, m);
        // A target count outside 1 to 4 leaves the amplitudes unchanged.
        default: break;
    }
}

void apply_diagonal(cplx *a, const GateSpec &g, const cplx *d, bool simd) {
    if (simd && apply_diagonal_avx2(a, g, d)) return;
    double *p = reinterpret_cast<double *>(a);
    switch (g.k) {
        case 1: return diagonal_scalar<1>(p, g, d);
        case 2: return diagonal_scalar<2>(p, g, d);
        case 3: return diagonal_scalar<3>(p, g, d);
        case 4: return diagonal_scalar<4>(p, g, d);
        default: break;
    }
}

void apply_phase_on_ones(cplx *a, const GateSpec &g, cplx phase) {
    // Handles diagonal gates whose only entry other than 1 is the last, such as Z with phase -1.
    // Only amplitudes with all targets and controls set are visited, for instance 1 in 8 for three
    // qubits.
    std::uint64_t ones = g.cmask;
    for (int j = 0; j < g.k; ++j) ones |= std::uint64_t{1} << g.pos[j];
    double *p = reinterpret_cast<double *>(a);
    const double pr = phase.real(), pi = phase.imag();
    const std::uint64_t count = loop_end(g);
    for (std::uint64_t i = g.first; i < count; ++i) {
        double *q = p + 2 * (insert_zeros(i, g) | ones);
        const double vr = q[0], vi = q[1];
        q[0] = pr * vr - pi * vi;
        q[1] = pr * vi + pi * vr;
    }
}

void apply_flip(cplx *a, const GateSpec &g) {
    const std::uint64_t t = std::uint64_t{1} << g.pos[0];
    const std::uint64_t count = loop_end(g);
    for (std::uint64_t i = g.first; i < count; ++i) {
        // The target bit is zero in b, so each pair is swapped exactly once.
        const std::uint64_t b = insert_zeros(i, g) | g.cmask;
        std::swap(a[b], a[b | t]);
    }
}

void apply_swap(cplx *a, const GateSpec &g) {
    const std::uint64_t x = std::uint64_t{1} << g.pos[0];
    const std::uint64_t y = std::uint64_t{1} << g.pos[1];
    const std::uint64_t count = loop_end(g);
    for (std::uint64_t i = g.first; i < count; ++i) {
        // Only the states where the two targets differ trade places; 00 and 11 are unaffected by a
        // swap.
        const std::uint64_t b = insert_zeros(i, g) | g.cmask;
        std::swap(a[b | x], a[b | y]);
    }
}

// Copies scattered rows into a packed buffer (gather) or back again. Row r sits at r * run in the
// buffer, and only multiples of step are used: step 2 and run 4 pair row_offset[0] with buf + 0
// and row_offset[2] with buf + 8.
void copy_rows(cplx *buf, cplx *base, const std::uint64_t *row_offset, std::uint64_t rows, std::uint64_t step,
               std::uint64_t span, std::uint64_t run, bool gather, bool simd) {
    if (simd && copy_rows_avx2(buf, base, row_offset, rows, step, span, run, gather)) return;
    for (std::uint64_t r = 0; r < rows; r += step) {
        if (gather) std::copy_n(base + row_offset[r], span, buf + r * run);
        else std::copy_n(buf + r * run, span, base + row_offset[r]);
    }
}

double dense_cost(int k, const cplx *m, bool simd) {
    // The scalar cost is 2^k complex multiplications per amplitude, so 8 for three qubits.
    return simd && cpu_has_avx2_fma() ? dense_cost_avx2(k, m) : double(1 << k);
}

// Streaming stores bypass the cache and are weakly ordered, so call stream_fence after the last
// one before another thread reads the data. A misaligned dst takes the ordinary copy.
void stream_out(cplx *dst, const cplx *src, std::uint64_t count) {
#if defined(__SSE2__) || defined(_M_X64)
    // Non-temporal stores need 16-byte alignment, which every cplx has here.
    if ((reinterpret_cast<std::uintptr_t>(dst) & 15) == 0) {
        double *d = reinterpret_cast<double *>(dst);
        const double *s = reinterpret_cast<const double *>(src);
        for (std::uint64_t i = 0; i < count; ++i) _mm_stream_pd(d + 2 * i, _mm_loadu_pd(s + 2 * i));
        return;
    }
#endif
    std::copy_n(src, count, dst);
}

void stream_fence() {
#if defined(__SSE2__) || defined(_M_X64)
    _mm_sfence();
#endif
}

bool cpu_has_avx2_fma() {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    // A function-local static, so detection runs once and its initialisation is thread-safe.
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    static const bool has = [] {
        int r[4];
        __cpuid(r, 1);
        const bool osxsave = (r[2] >> 27) & 1, fma = (r[2] >> 12) & 1, avx = (r[2] >> 28) & 1;
        // Order matters: _xgetbv may only be executed when OSXSAVE is reported, and AVX2 is usable
        // only if the OS also preserves the wide registers.
        if (!(osxsave && fma && avx)) return false;
        if ((_xgetbv(0) & 6) != 6) return false; // OS saves YMM state
        __cpuidex(r, 7, 0);
        return ((r[1] >> 5) & 1) != 0;
    }();
    return has;
#else
    return false;
#endif
}

} // namespace lumora::engine::detail
