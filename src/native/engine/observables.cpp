/*
 * Computes Pauli expectation values, overlaps and norms of state vectors, and writes the dense
 * matrix of a weighted Pauli sum. Pauli text is first parsed into bit masks, and the text and mask
 * entry points then share one expectation kernel. The matrix builder instead groups its terms by X
 * mask, since terms with equal X masks fill the same entries, and then writes row by row. The
 * reductions over amplitudes all use the same chunk rule, which assumes power-of-two sizes.
 */
#include "lumora/engine/observables.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumora/engine/parallel.hpp"
#include "lumora/engine/stop.hpp"
#include "kernels.hpp"

namespace lumora::engine {

namespace {

// Reductions add one partial per chunk of 2^kReduceBits amplitudes, in chunk
// order, whether the chunks ran on one thread or many.
constexpr int kReduceBits = 14;

// 2^16 amplitudes give 4 chunks. Below 2^14 the shift yields 0, so one chunk covers the whole
// state and the callers never divide by zero.
std::size_t reduce_chunks(std::size_t size) { return size >> kReduceBits ? size >> kReduceBits : 1; }

// Character 0 is qubit 0 and maps to the highest index bit. For n = 3, "XYZ" gives flip = 6, phase
// = 3 and n_y = 1, as Y sets both masks.
PauliMasks parse(std::string_view paulis, int n) {
    if (static_cast<int>(paulis.size()) != n)
        throw std::invalid_argument("Pauli string '" + std::string(paulis) + "' has " + std::to_string(paulis.size()) +
                                    " characters, state has " + std::to_string(n) + " qubits");
    PauliMasks m;
    for (int q = 0; q < n; ++q) {
        const std::uint64_t bit = std::uint64_t{1} << (n - 1 - q);
        switch (paulis[q]) {
            case 'I':
            case 'i': break;
            case 'X':
            case 'x': m.flip |= bit; break;
            case 'Y':
            case 'y':
                m.flip |= bit;
                m.phase |= bit;
                ++m.n_y;
                break;
            case 'Z':
            case 'z': m.phase |= bit; break;
            default:
                throw std::invalid_argument("Pauli string '" + std::string(paulis) + "' may only contain I, X, Y, Z");
        }
    }
    return m;
}

// Each fold XORs the upper half onto the lower, so bit 0 ends as the XOR of all 64 bits: 1 for an
// odd number of set bits.
int parity(std::uint64_t x) {
    x ^= x >> 32;
    x ^= x >> 16;
    x ^= x >> 8;
    x ^= x >> 4;
    x ^= x >> 2;
    x ^= x >> 1;
    return static_cast<int>(x & 1);
}

// P|i> = i^{n_y} (-1)^{|i & phase|} |i ^ flip>, so
// <bra|P|ket> = i^{n_y} sum_i (-1)^{|i & phase|} conj(bra[i ^ flip]) ket[i].
// Signs of the low bits come from a table to keep the inner loop branch-free.
double expectation(const cplx *s, const cplx *bra, int n, const PauliMasks &m) {
    // Blocks hold at most 2^10 amplitudes. A chunk is either the whole state or at least 2^14
    // amplitudes, so blocks always fill it exactly.
    const int lb = n < 10 ? n : 10;
    const std::uint64_t lo_n = std::uint64_t{1} << lb, lo_mask = lo_n - 1;
    std::vector<double> sign(lo_n);
    for (std::uint64_t l = 0; l < lo_n; ++l) sign[l] = parity(l & m.phase) ? -1.0 : 1.0;
    const double *a = reinterpret_cast<const double *>(s);
    const double *b = reinterpret_cast<const double *>(bra);
    // The high flip bits choose the partner block in bra and the low bits the place inside it.
    // This works because hi has its low bits clear, so (hi + l) ^ flip equals (hi ^ fhi) + (l ^
    // flo).
    const std::uint64_t flo = m.flip & lo_mask, fhi = m.flip & ~lo_mask;
    const std::uint64_t size = std::uint64_t{1} << n;
    const std::size_t chunks = reduce_chunks(size);
    const std::uint64_t per = size / chunks;
    const cplx sum = parallel_sum<cplx>(chunks, [&](std::size_t c) {
        double re = 0, im = 0;
        for (std::uint64_t hi = c * per; hi < (c + 1) * per; hi += lo_n) {
            // The sign of a full index is the product of its high and low signs, so this one is
            // constant for the block and is applied once, after the inner loop.
            const double hs = parity(hi & m.phase) ? -1.0 : 1.0;
            const double *x = a + 2 * hi;
            const double *y = b + 2 * (hi ^ fhi);
            double r = 0, t = 0;
            for (std::uint64_t l = 0; l < lo_n; ++l) {
                const std::uint64_t f = l ^ flo;
                const double xr = x[2 * l], xi = x[2 * l + 1], yr = y[2 * f], yi = y[2 * f + 1];
                r += sign[l] * (yr * xr + yi * xi);
                t += sign[l] * (yr * xi - yi * xr);
            }
            re += hs * r;
            im += hs * t;
        }
        return cplx{re, im};
    });
    const double re = sum.real(), im = sum.imag();
    // Multiply (re + i im) by i^{n_y} and keep the real part.
    switch (m.n_y & 3) {
        case 0: return re;
        case 1: return -im;
        case 2: return -re;
        default: return im;
    }
}

void check_same_size(ConstStateSpan a, ConstStateSpan b) {
    qubit_count(a.size());
    if (a.size() != b.size())
        throw std::invalid_argument("states have different sizes (" + std::to_string(a.size()) + " vs " +
                                    std::to_string(b.size()) + ")");
}

} // namespace

double expectation_pauli(ConstStateSpan state, std::string_view paulis) {
    const int n = qubit_count(state.size());
    return expectation(state.data(), state.data(), n, parse(paulis, n));
}

double expectation_masks(ConstStateSpan ket, ConstStateSpan bra, const PauliMasks &masks) {
    check_same_size(ket, bra);
    const int n = qubit_count(ket.size());
    // A flip bit at or above n would send i ^ flip past the end of bra. A phase bit up there meets
    // only zero index bits and changes no sign.
    if ((masks.flip >> n) != 0) throw std::invalid_argument("Pauli flip mask reaches beyond the state");
    return expectation(ket.data(), bra.data(), n, masks);
}

double expectation_pauli_sum(ConstStateSpan state, std::span<const PauliTerm> terms) {
    const int n = qubit_count(state.size());
    std::vector<PauliMasks> masks;
    masks.reserve(terms.size());
    // Every term is parsed and checked before the first pass over the state, so a malformed string
    // throws even when its coefficient is zero.
    for (const PauliTerm &t : terms) {
        if (!std::isfinite(t.coefficient)) throw std::invalid_argument("Pauli coefficient is not finite");
        masks.push_back(parse(t.paulis, n));
    }
    double sum = 0;
    // Each nonzero term costs a full pass over the state; an empty list gives 0.
    for (std::size_t k = 0; k < terms.size(); ++k)
        if (terms[k].coefficient != 0)
            sum += terms[k].coefficient * expectation(state.data(), state.data(), n, masks[k]);
    return sum;
}

namespace {

// The strings of one X pattern: Z masks with their summed coefficients, and,
// when there are many, their signed sum per row worked out in advance.
struct XGroup {
    std::uint64_t x = 0;
    std::vector<std::uint64_t> z;
    std::vector<cplx> c;
    // Indexed by row, with 2^n entries; empty means the row sums are computed from z and c on
    // demand.
    std::vector<cplx> diag;
};

std::vector<XGroup> group_by_x(std::vector<PauliXZ> terms, int n) {
    // Sorting makes equal X masks adjacent, and equal Z masks adjacent within them, so comparing
    // with the last entry is enough to merge duplicates. It also gives each group a distinct x,
    // which the row writer relies on.
    std::sort(terms.begin(), terms.end(),
              [](const PauliXZ &a, const PauliXZ &b) { return a.x != b.x ? a.x < b.x : a.z < b.z; });
    std::vector<XGroup> groups;
    for (std::size_t i = 0; i < terms.size();) {
        XGroup g;
        g.x = terms[i].x;
        for (; i < terms.size() && terms[i].x == g.x; ++i) {
            if (!g.z.empty() && g.z.back() == terms[i].z) g.c.back() += terms[i].coefficient;
            else {
                g.z.push_back(terms[i].z);
                g.c.push_back(terms[i].coefficient);
            }
        }
        // Past about two Z masks per qubit, a Walsh-Hadamard transform of the
        // coefficients gives every row's sum for n operations per row.
        if (g.z.size() > static_cast<std::size_t>(2 * n + 2)) {
            g.diag.assign(std::size_t{1} << n, cplx(0, 0));
            for (std::size_t k = 0; k < g.z.size(); ++k) g.diag[g.z[k]] += g.c[k];
            // Coefficients go in at index z and row sums come out at index r, each the sum of c *
            // (-1)^{|r & z|}. For n = 1, (c0, c1) becomes (c0 + c1, c0 - c1).
            for (std::size_t h = 1; h < g.diag.size(); h <<= 1)
                for (std::size_t b = 0; b < g.diag.size(); b += 2 * h)
                    for (std::size_t j = b; j < b + h; ++j) {
                        const cplx u = g.diag[j], v = g.diag[j + h];
                        g.diag[j] = u + v;
                        g.diag[j + h] = u - v;
                    }
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

} // namespace

// Writes 2^n by 2^n entries in row-major order. A term contributes coefficient * (-1)^{|r & z|} at
// row r, column r ^ x. No power of i is added for Y, so the coefficient must carry it: a single Y
// is x = 1, z = 1 with coefficient -i. Pass zeroed only if out already holds zeros.
void pauli_sum_matrix(cplx *out, int n, std::span<const PauliXZ> terms, bool zeroed) {
    if (n < 0 || n > kMaxQubits / 2) throw std::invalid_argument("pauli_sum_matrix: qubit count out of range");
    const std::uint64_t dim = std::uint64_t{1} << n;
    for (const PauliXZ &t : terms)
        if ((t.x | t.z) >> n) throw std::invalid_argument("pauli_sum_matrix: a mask reaches beyond the qubits");
    const std::vector<XGroup> groups = group_by_x(std::vector<PauliXZ>(terms.begin(), terms.end()), n);
    auto put_row = [&](std::uint64_t r, cplx *row) {
        for (const XGroup &g : groups) {
            if (!g.diag.empty()) {
                // Plain assignment suffices: groups have distinct x, so no two of them write the
                // same column of a row.
                row[r ^ g.x] = g.diag[r];
                continue;
            }
            double re = 0, im = 0;
            for (std::size_t k = 0; k < g.z.size(); ++k) {
                const double sign = parity(r & g.z[k]) ? -1.0 : 1.0;
                re += sign * g.c[k].real();
                im += sign * g.c[k].imag();
            }
            row[r ^ g.x] = cplx(re, im);
        }
    };
    // Rows are split across threads, so fresh pages are faulted in (and
    // cleared by the system) by the thread that fills them. A used buffer gets
    // each row built in the cache and streamed out past it: one write of the
    // matrix, no read.
    auto fill = [&](std::uint64_t from, std::uint64_t to) {
        if (zeroed) {
            // Only columns reached by some group are written; the rest keep the zeros the caller
            // promised.
            for (std::uint64_t r = from; r < to; ++r) put_row(r, out + r * dim);
            return;
        }
        thread_local std::vector<cplx> tile;
        // The tile outlives the call on its thread, so it is resized and cleared before use.
        tile.assign(dim, cplx{});
        for (std::uint64_t r = from; r < to; ++r) {
            put_row(r, tile.data());
            detail::stream_out(out + r * dim, tile.data(), dim);
            // Clearing just the entries this row set leaves the tile all zero for the next row,
            // without touching dim entries each time.
            for (const XGroup &g : groups) tile[r ^ g.x] = cplx{};
        }
        detail::stream_fence();
    };
    // The matrix has 2^(2n) entries, so its size is compared as if it were a state of 2n qubits.
    if (2 * n < kParallelQubits) {
        for (std::uint64_t r = 0; r < dim; r += 256) {
            poll_stop();
            fill(r, std::min(dim, r + 256));
        }
        return;
    }
    // Both numbers are powers of two, so the rows divide evenly: n = 10 gives 256 tasks of 4 rows.
    const std::uint64_t tasks = std::min<std::uint64_t>(dim, 256), per = dim / tasks;
    parallel_for(static_cast<std::size_t>(tasks), [&](std::size_t t) { fill(t * per, (t + 1) * per); });
}

// The first argument is conjugated, so swapping a and b conjugates the result.
cplx inner_product(ConstStateSpan a, ConstStateSpan b) {
    check_same_size(a, b);
    const std::size_t chunks = reduce_chunks(a.size()), per = a.size() / chunks;
    return parallel_sum<cplx>(chunks, [&](std::size_t c) {
        double re = 0, im = 0;
        for (std::size_t i = c * per; i < (c + 1) * per; ++i) {
            const double ar = a[i].real(), ai = a[i].imag(), br = b[i].real(), bi = b[i].imag();
            re += ar * br + ai * bi;
            im += ar * bi - ai * br;
        }
        return cplx{re, im};
    });
}

// This is |<a|b>|^2 with no normalisation: doubling every amplitude of a multiplies it by 4.
double fidelity(ConstStateSpan a, ConstStateSpan b) {
    const cplx z = inner_product(a, b);
    return z.real() * z.real() + z.imag() * z.imag();
}

// No square root is taken, so a normalised state gives 1 up to rounding.
double norm_squared(ConstStateSpan state) {
    qubit_count(state.size());
    const std::size_t chunks = reduce_chunks(state.size()), per = state.size() / chunks;
    return parallel_sum<double>(chunks, [&](std::size_t c) {
        double s = 0;
        for (std::size_t i = c * per; i < (c + 1) * per; ++i)
            s += state[i].real() * state[i].real() + state[i].imag() * state[i].imag();
        return s;
    });
}

} // namespace lumora::engine
