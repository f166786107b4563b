// AVX2/FMA kernels, compiled for that target only per function so the rest of
// the library runs on any x86-64; callers check cpu_has_avx2_fma() first.
#include "kernels.hpp"

#include <algorithm>
#include <bit>
#include <iterator>

#if defined(__x86_64__) || defined(_M_X64)
#define LUMORA_HAVE_AVX2_KERNELS 1
#include <immintrin.h>
#if defined(__GNUC__) || defined(__clang__)
#define LUMORA_AVX2 __attribute__((target("avx2,fma")))
#else
#define LUMORA_AVX2
#endif
#endif

#ifndef LUMORA_ROW_PREFETCH
#define LUMORA_ROW_PREFETCH 8 // rows fetched ahead by copy_rows (0: none)
#endif

namespace lumora::engine::detail {

#ifdef LUMORA_HAVE_AVX2_KERNELS
namespace {

// Amplitudes are interleaved (re, im); one __m256d holds two of them.
// A complex product x*m is addsub(x*re(m), swap(x)*im(m)); the two halves are
// accumulated separately so each matrix entry costs two FMAs.

template <int K> LUMORA_AVX2 void offsets(const GateSpec &g, std::uint64_t *off) {
    for (int l = 0; l < (1 << K); ++l) {
        std::uint64_t o = 0;
        for (int j = 0; j < K; ++j)
            if ((l >> j) & 1) o |= std::uint64_t{1} << g.pos[j];
        off[l] = 2 * o;
    }
}

// Mask: bit r*D+c set where m[r][c] may be nonzero. Fused blocks often have
// exact zeros (rotations about Z, CNOT/CZ), and skipping them at compile time
// cuts FMAs without changing any rounded sum.
// (4-qubit blocks have more entries than mask bits and always run dense.)
template <int K> constexpr std::uint64_t kFull = K >= 3 ? ~std::uint64_t{0} : (std::uint64_t{1} << (1 << (2 * K))) - 1;

constexpr bool nz(std::uint64_t mask, int r, int c, int d) { return r * d + c >= 64 || ((mask >> (r * d + c)) & 1); }

// No target on bit 0: amplitudes i and i+1 share every matrix entry, so one
// vector holds the same local index of two neighbouring groups. Up to two
// qubits, an imaginary part acts on the input with re and im swapped (once
// per input vector) and signs (-, +): both halves of an entry go into one sum,
// which needs no combining step per output. Wider blocks would need the
// swapped inputs in registers as well (spills): their imaginary parts are
// summed unswapped and swapped once per output vector.
// (Wider register tiles measured no faster: the loop runs near FMA peak.)
// MaskRe / MaskIm: entries whose real / imaginary part may be nonzero; the
// other half of each FMA pair is left out. Real matrices (RY, H, CNOT, CZ,
// SWAP and their products) have MaskIm 0: each output is the real combination
// alone. Entries that are real or imaginary but never both (RX next to RY and
// CNOT) cost one FMA each as well. Skipped FMAs would only add exact zeros.
template <int K, std::uint64_t MaskRe, std::uint64_t MaskIm>
LUMORA_AVX2 void dense_high(double *a, const GateSpec &g, const cplx *m) {
    constexpr int D = 1 << K;
    constexpr int R = D < 2 ? D : 2;
    constexpr bool kSwapInputs = K <= 2;
    std::uint64_t off[D];
    offsets<K>(g, off);
    alignas(32) __m256d mr[D * D], mi[D * D];
    for (int x = 0; x < D * D; ++x) {
        const double re = m[x].real(), im = m[x].imag();
        mr[x] = _mm256_set1_pd(re);
        mi[x] = kSwapInputs ? _mm256_set_pd(im, -im, im, -im) : _mm256_set1_pd(im);
    }
    const std::uint64_t count = loop_end(g);
    // Next group: set the inserted bits (and bit 0, inside the vector), add one, clear them
    // again; no re-insertion per run, which short runs (low targets) paid for every group.
    const std::uint64_t skip = inserted_mask(g) | 1;
    const std::uint64_t cmask = g.cmask; // a store through `a` could alias g
    std::uint64_t y = insert_zeros(g.first, g);
    for (std::uint64_t o = g.first; o < count; o += 2, y = ((y | skip) + 1) & ~skip) {
        double *p = a + 2 * (y | cmask);
        __m256d v[D], s[kSwapInputs ? D : 1];
        LUMORA_UNROLL
        for (int c = 0; c < D; ++c) {
            v[c] = _mm256_loadu_pd(p + off[c]);
            if constexpr (kSwapInputs) {
                bool swapped = false;
                LUMORA_UNROLL
                for (int r = 0; r < D; ++r) swapped = swapped || nz(MaskIm, r, c, D);
                if (swapped) s[c] = _mm256_permute_pd(v[c], 5);
            }
        }
        LUMORA_UNROLL
        for (int r0 = 0; r0 < D; r0 += R) {
            __m256d re[R], im[R];
            bool first_re[R], first_im[R];
            LUMORA_UNROLL
            for (int r = 0; r < R; ++r) first_re[r] = first_im[r] = true;
            LUMORA_UNROLL
            for (int c = 0; c < D; ++c) {
                LUMORA_UNROLL
                for (int r = 0; r < R; ++r) {
                    const int x = (r0 + r) * D + c;
                    if (nz(MaskRe, r0 + r, c, D)) {
                        re[r] = first_re[r] ? _mm256_mul_pd(v[c], mr[x]) : _mm256_fmadd_pd(v[c], mr[x], re[r]);
                        first_re[r] = false;
                    }
                    if (nz(MaskIm, r0 + r, c, D)) {
                        if constexpr (kSwapInputs) {
                            const __m256d in = s[c];
                            re[r] = first_re[r] ? _mm256_mul_pd(in, mi[x]) : _mm256_fmadd_pd(in, mi[x], re[r]);
                            first_re[r] = false;
                        } else {
                            im[r] = first_im[r] ? _mm256_mul_pd(v[c], mi[x]) : _mm256_fmadd_pd(v[c], mi[x], im[r]);
                            first_im[r] = false;
                        }
                    }
                }
            }
            LUMORA_UNROLL
            for (int r = 0; r < R; ++r) {
                if (first_re[r]) re[r] = _mm256_setzero_pd();
                if (first_im[r]) _mm256_storeu_pd(p + off[r0 + r], re[r]);
                else _mm256_storeu_pd(p + off[r0 + r], _mm256_addsub_pd(re[r], _mm256_permute_pd(im[r], 5)));
            }
        }
    }
}

// Target on bit 0: a vector holds the pair (local 2m, 2m+1). Output pair j is
// A[j][m] * v + B[j][m] * swap_halves(v), where A carries the entries that
// keep bit 0 and B those that flip it.
template <int K, std::uint64_t MaskRe, std::uint64_t MaskIm>
LUMORA_AVX2 void dense_low(double *a, const GateSpec &g, const cplx *m) {
    constexpr int D = 1 << K;
    constexpr int H = D / 2;
    std::uint64_t off[D];
    offsets<K>(g, off);
    alignas(32) __m256d ar[H * H], ai[H * H], br[H * H], bi[H * H];
    for (int j = 0; j < H; ++j) {
        for (int c = 0; c < H; ++c) {
            const cplx a00 = m[(2 * j) * D + 2 * c], a11 = m[(2 * j + 1) * D + 2 * c + 1];
            const cplx b01 = m[(2 * j) * D + 2 * c + 1], b10 = m[(2 * j + 1) * D + 2 * c];
            ar[j * H + c] = _mm256_set_pd(a11.real(), a11.real(), a00.real(), a00.real());
            ai[j * H + c] = _mm256_set_pd(a11.imag(), a11.imag(), a00.imag(), a00.imag());
            br[j * H + c] = _mm256_set_pd(b10.real(), b10.real(), b01.real(), b01.real());
            bi[j * H + c] = _mm256_set_pd(b10.imag(), b10.imag(), b01.imag(), b01.imag());
        }
    }
    constexpr int R = H < 2 ? H : 2;
    const std::uint64_t count = loop_end(g);
    const std::uint64_t skip = inserted_mask(g); // bit 0 is a target
    const std::uint64_t cmask = g.cmask;
    std::uint64_t y = insert_zeros(g.first, g);
    for (std::uint64_t o = g.first; o < count; ++o, y = ((y | skip) + 1) & ~skip) {
        double *p = a + 2 * (y | cmask);
        __m256d v[H], w[H];
        LUMORA_UNROLL
        for (int c = 0; c < H; ++c) {
            v[c] = _mm256_loadu_pd(p + off[2 * c]);
            w[c] = _mm256_permute2f128_pd(v[c], v[c], 1);
        }
        LUMORA_UNROLL
        for (int j0 = 0; j0 < H; j0 += R) {
            __m256d re[R], im[R];
            bool first_re[R], first_im[R];
            LUMORA_UNROLL
            for (int j = 0; j < R; ++j) first_re[j] = first_im[j] = true;
            LUMORA_UNROLL
            for (int t = 0; t < 2 * H; ++t) { // t = 2c (A term) or 2c+1 (B term)
                LUMORA_UNROLL
                for (int j = 0; j < R; ++j) {
                    const int r = 2 * (j0 + j), c = t / 2, x = (j0 + j) * H + c;
                    const bool flip = t & 1;
                    const __m256d in = flip ? w[c] : v[c];
                    if (nz(MaskRe, r, 2 * c + flip, D) || nz(MaskRe, r + 1, 2 * c + !flip, D)) {
                        const __m256d mre = flip ? br[x] : ar[x];
                        re[j] = first_re[j] ? _mm256_mul_pd(in, mre) : _mm256_fmadd_pd(in, mre, re[j]);
                        first_re[j] = false;
                    }
                    if (nz(MaskIm, r, 2 * c + flip, D) || nz(MaskIm, r + 1, 2 * c + !flip, D)) {
                        const __m256d mim = flip ? bi[x] : ai[x];
                        im[j] = first_im[j] ? _mm256_mul_pd(in, mim) : _mm256_fmadd_pd(in, mim, im[j]);
                        first_im[j] = false;
                    }
                }
            }
            LUMORA_UNROLL
            for (int j = 0; j < R; ++j) {
                if (first_re[j]) re[j] = _mm256_setzero_pd();
                if (first_im[j]) _mm256_storeu_pd(p + off[2 * (j0 + j)], re[j]);
                else _mm256_storeu_pd(p + off[2 * (j0 + j)], _mm256_addsub_pd(re[j], _mm256_permute_pd(im[j], 5)));
            }
        }
    }
}

template <int K> LUMORA_AVX2 void diagonal_high(double *a, const GateSpec &g, const cplx *d) {
    constexpr int D = 1 << K;
    std::uint64_t off[D];
    offsets<K>(g, off);
    __m256d dr[D], di[D];
    for (int c = 0; c < D; ++c) {
        dr[c] = _mm256_set1_pd(d[c].real());
        di[c] = _mm256_set1_pd(d[c].imag());
    }
    const std::uint64_t count = loop_end(g);
    const std::uint64_t skip = inserted_mask(g) | 1;
    const std::uint64_t cmask = g.cmask;
    std::uint64_t y = insert_zeros(g.first, g);
    for (std::uint64_t o = g.first; o < count; o += 2, y = ((y | skip) + 1) & ~skip) {
        double *p = a + 2 * (y | cmask);
        LUMORA_UNROLL
        for (int c = 0; c < D; ++c) {
            const __m256d v = _mm256_loadu_pd(p + off[c]);
            const __m256d s = _mm256_permute_pd(v, 5);
            _mm256_storeu_pd(p + off[c], _mm256_fmaddsub_pd(v, dr[c], _mm256_mul_pd(s, di[c])));
        }
    }
}

template <int K> LUMORA_AVX2 void diagonal_low(double *a, const GateSpec &g, const cplx *d) {
    constexpr int D = 1 << K;
    constexpr int H = D / 2;
    std::uint64_t off[D];
    offsets<K>(g, off);
    __m256d dr[H], di[H];
    for (int c = 0; c < H; ++c) {
        const cplx d0 = d[2 * c], d1 = d[2 * c + 1];
        dr[c] = _mm256_set_pd(d1.real(), d1.real(), d0.real(), d0.real());
        di[c] = _mm256_set_pd(d1.imag(), d1.imag(), d0.imag(), d0.imag());
    }
    const std::uint64_t count = loop_end(g);
    const std::uint64_t skip = inserted_mask(g); // bit 0 is a target
    const std::uint64_t cmask = g.cmask;
    std::uint64_t y = insert_zeros(g.first, g);
    for (std::uint64_t o = g.first; o < count; ++o, y = ((y | skip) + 1) & ~skip) {
        double *p = a + 2 * (y | cmask);
        LUMORA_UNROLL
        for (int c = 0; c < H; ++c) {
            const __m256d v = _mm256_loadu_pd(p + off[2 * c]);
            const __m256d s = _mm256_permute_pd(v, 5);
            _mm256_storeu_pd(p + off[2 * c], _mm256_fmaddsub_pd(v, dr[c], _mm256_mul_pd(s, di[c])));
        }
    }
}

// Bit 0 must be either a target (low kernels) or free (high kernels); a
// control on bit 0 is left to the portable path.
bool covered(const GateSpec &g) {
    return g.k >= 1 && g.k <= kMaxKernelQubits && (g.cmask & 1) == 0 && (g.pos[0] == 0 || g.n - g.nins >= 1);
}

template <int K, std::uint64_t Re, std::uint64_t Im>
LUMORA_AVX2 void dense_split(double *p, const GateSpec &g, const cplx *m) {
    if (g.pos[0] == 0) dense_low<K, Re, Im>(p, g, m);
    else dense_high<K, Re, Im>(p, g, m);
}

template <int K, std::uint64_t Mask>
LUMORA_AVX2 void dense_masked(double *p, const GateSpec &g, const cplx *m, bool real) {
    real ? dense_split<K, Mask, 0>(p, g, m) : dense_split<K, Mask, Mask>(p, g, m);
}

// Zero patterns with their own instantiation: the ones random layers of
// rotations and CNOT/CZ produce (controlled-U on either qubit, CNOT-like
// pairings, permutations with phases). A mask that merely covers the nonzeros
// is valid; anything else runs dense.
template <int K, std::uint64_t M0, std::uint64_t... Ms>
LUMORA_AVX2 void dense_dispatch(double *p, const GateSpec &g, const cplx *m, std::uint64_t mask, bool real) {
    if constexpr (sizeof...(Ms) == 0) {
        dense_masked<K, M0>(p, g, m, real);
    } else {
        if ((mask & ~M0) == 0) return dense_masked<K, M0>(p, g, m, real);
        dense_dispatch<K, Ms...>(p, g, m, mask, real);
    }
}

// Two-qubit matrices whose entries are each real or imaginary, never both
// (RX with RY or RX and CNOT): the real parts on pattern P, the imaginary
// parts on its complement. Returns false for any other matrix.
template <std::uint64_t P0, std::uint64_t... Ps>
LUMORA_AVX2 bool split_dispatch(double *p, const GateSpec &g, const cplx *m, std::uint64_t re, std::uint64_t im) {
    constexpr std::uint64_t full = kFull<2>;
    if ((re & ~P0) == 0 && (im & ~(full & ~P0)) == 0) {
        dense_split<2, P0, full & ~P0>(p, g, m);
        return true;
    }
    if constexpr (sizeof...(Ps) == 0) return false;
    else return split_dispatch<Ps...>(p, g, m, re, im);
}

// The scattered side is fetched a few rows ahead: each row is its own short
// stream that the hardware prefetchers do not follow.
LUMORA_AVX2 void copy_rows_impl(double *buf, double *base, const std::uint64_t *row_offset, std::uint64_t rows,
                                std::uint64_t step, std::uint64_t span, std::uint64_t run, bool gather) {
    constexpr std::uint64_t ahead = LUMORA_ROW_PREFETCH;
    const std::uint64_t width = 2 * span; // doubles per row
    for (std::uint64_t r = 0; r < rows; r += step) {
        if (ahead > 0 && r + ahead * step < rows) {
            const double *next = base + 2 * row_offset[r + ahead * step];
            for (std::uint64_t x = 0; x < width; x += 8)
                _mm_prefetch(reinterpret_cast<const char *>(next + x), _MM_HINT_T0);
        }
        double *row = base + 2 * row_offset[r];
        double *tile = buf + 2 * r * run;
        if (gather) {
            for (std::uint64_t x = 0; x < width; x += 4) _mm256_storeu_pd(tile + x, _mm256_loadu_pd(row + x));
        } else {
            for (std::uint64_t x = 0; x < width; x += 4) _mm256_storeu_pd(row + x, _mm256_loadu_pd(tile + x));
        }
    }
}

} // namespace

// The zero patterns with their own instantiation, in dispatch order.
constexpr std::uint64_t kPatterns2[] = {0x4821, 0x8412, 0x1284, 0x2148, 0x2481, 0x8241, 0x1842, 0x4218, 0xcc33, 0xa5a5,
                                        0x6969, 0x9696, 0x5aa5, 0x33cc, 0x6699, 0x9966, 0x3cc3, 0xc33c, 0x5a5a, 0xa55a};
// Real parts of two-qubit matrices split into real and imaginary entries.
constexpr std::uint64_t kSplit2[] = {0x6699, 0x9966, 0x5aa5, 0xa55a, 0x6969, 0x9696,
                                     0x3cc3, 0xc33c, 0xa5a5, 0x5a5a, 0xcc33, 0x33cc};
constexpr std::uint64_t kPatterns3[] = {0xa050a0500a050a05ull, 0xc0c030300c0c0303ull, 0x3030c0c00c0c0303ull,
                                        0xf0f0f0f00f0f0f0full, 0x0f0f0f0ff0f0f0f0ull, 0xcccc3333cccc3333ull,
                                        0xaa55aa55aa55aa55ull};

double dense_cost_avx2(int k, const cplx *m) {
    const int d = 1 << k;
    bool real = true;
    std::uint64_t mask = 0;
    for (int x = 0; x < d * d; ++x) {
        real = real && m[x].imag() == 0.0;
        if (k <= 3 && m[x] != cplx{}) mask |= std::uint64_t{1} << x;
    }
    double per_row = d; // dense
    if (k == 2 && !real && std::popcount(mask) == 16) {
        std::uint64_t re = 0, im = 0;
        for (int x = 0; x < 16; ++x) {
            re |= std::uint64_t(m[x].real() != 0.0) << x;
            im |= std::uint64_t(m[x].imag() != 0.0) << x;
        }
        for (std::uint64_t q : kSplit2)
            if ((re & ~q) == 0 && (im & ~(kFull<2> & ~q)) == 0) return 2.0; // half of dense
    }
    auto try_patterns = [&](const std::uint64_t *first, const std::uint64_t *last) {
        for (const std::uint64_t *q = first; q != last; ++q)
            if ((mask & ~*q) == 0) {
                per_row = double(std::popcount(*q)) / d;
                return;
            }
    };
    if (k == 2) try_patterns(std::begin(kPatterns2), std::end(kPatterns2));
    if (k == 3) try_patterns(std::begin(kPatterns3), std::end(kPatterns3));
    return real ? per_row / 2 : per_row;
}

bool apply_dense_avx2(cplx *a, const GateSpec &g, const cplx *m) {
    if (!cpu_has_avx2_fma() || !covered(g)) return false;
    double *p = reinterpret_cast<double *>(a);
    std::uint64_t mask = 0;
    bool real = true;
    for (int x = 0; x < (1 << (2 * g.k)) && real; ++x) real = m[x].imag() == 0.0;
    if (g.k <= 3) {
        const int dd = 1 << (2 * g.k);
        for (int x = 0; x < dd; ++x)
            if (m[x] != cplx{}) mask |= std::uint64_t{1} << x;
    }
    switch (g.k) {
        case 1: dense_masked<1, kFull<1>>(p, g, m, real); break;
        case 2: {
            if (!real) {
                std::uint64_t re = 0, im = 0;
                for (int x = 0; x < 16; ++x) {
                    re |= std::uint64_t(m[x].real() != 0.0) << x;
                    im |= std::uint64_t(m[x].imag() != 0.0) << x;
                }
                // Sparser patterns first: a split only pays on dense matrices.
                if ((re & im) == 0 && std::popcount(mask) == 16 &&
                    split_dispatch<kSplit2[0], kSplit2[1], kSplit2[2], kSplit2[3], kSplit2[4], kSplit2[5], kSplit2[6],
                                   kSplit2[7], kSplit2[8], kSplit2[9], kSplit2[10], kSplit2[11]>(p, g, m, re, im))
                    break;
            }
            dense_dispatch<2, kPatterns2[0], kPatterns2[1], kPatterns2[2], kPatterns2[3], kPatterns2[4], kPatterns2[5],
                           kPatterns2[6], kPatterns2[7], kPatterns2[8], kPatterns2[9], kPatterns2[10], kPatterns2[11],
                           kPatterns2[12], kPatterns2[13], kPatterns2[14], kPatterns2[15], kPatterns2[16],
                           kPatterns2[17], kPatterns2[18], kPatterns2[19], kFull<2>>(p, g, m, mask, real);
            break;
        }
        case 3:
            dense_dispatch<3, kPatterns3[0], kPatterns3[1], kPatterns3[2], kPatterns3[3], kPatterns3[4], kPatterns3[5],
                           kPatterns3[6], kFull<3>>(p, g, m, mask, real);
            break;
        case 4: dense_masked<4, kFull<4>>(p, g, m, real); break;
        default: return false;
    }
    return true;
}

bool apply_diagonal_avx2(cplx *a, const GateSpec &g, const cplx *d) {
    if (!cpu_has_avx2_fma() || !covered(g)) return false;
    double *p = reinterpret_cast<double *>(a);
    const bool low = g.pos[0] == 0;
    switch (g.k) {
        case 1: low ? diagonal_low<1>(p, g, d) : diagonal_high<1>(p, g, d); break;
        case 2: low ? diagonal_low<2>(p, g, d) : diagonal_high<2>(p, g, d); break;
        case 3: low ? diagonal_low<3>(p, g, d) : diagonal_high<3>(p, g, d); break;
        case 4: low ? diagonal_low<4>(p, g, d) : diagonal_high<4>(p, g, d); break;
        default: return false;
    }
    return true;
}

bool copy_rows_avx2(cplx *buf, cplx *base, const std::uint64_t *row_offset, std::uint64_t rows, std::uint64_t step,
                    std::uint64_t span, std::uint64_t run, bool gather) {
    if (!cpu_has_avx2_fma() || span % 2 != 0) return false;
    copy_rows_impl(reinterpret_cast<double *>(buf), reinterpret_cast<double *>(base), row_offset, rows, step, span, run,
                   gather);
    return true;
}

#else

bool copy_rows_avx2(cplx *, cplx *, const std::uint64_t *, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                    bool) {
    return false;
}
bool apply_dense_avx2(cplx *, const GateSpec &, const cplx *) { return false; }
double dense_cost_avx2(int k, const cplx *) { return double(1 << k); }
bool apply_diagonal_avx2(cplx *, const GateSpec &, const cplx *) { return false; }

#endif

} // namespace lumora::engine::detail
