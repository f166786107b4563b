#include "lumora/engine/observables.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumora/engine/parallel.hpp"

namespace lumora::engine {

namespace {

// Reductions add one partial per chunk of 2^kReduceBits amplitudes, in chunk
// order, whether the chunks ran on one thread or many.
constexpr int kReduceBits = 14;

std::size_t reduce_chunks(std::size_t size) { return size >> kReduceBits ? size >> kReduceBits : 1; }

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
    const int lb = n < 10 ? n : 10;
    const std::uint64_t lo_n = std::uint64_t{1} << lb, lo_mask = lo_n - 1;
    std::vector<double> sign(lo_n);
    for (std::uint64_t l = 0; l < lo_n; ++l) sign[l] = parity(l & m.phase) ? -1.0 : 1.0;
    const double *a = reinterpret_cast<const double *>(s);
    const double *b = reinterpret_cast<const double *>(bra);
    const std::uint64_t flo = m.flip & lo_mask, fhi = m.flip & ~lo_mask;
    const std::uint64_t size = std::uint64_t{1} << n;
    const std::size_t chunks = reduce_chunks(size);
    const std::uint64_t per = size / chunks;
    const cplx sum = parallel_sum<cplx>(chunks, [&](std::size_t c) {
        double re = 0, im = 0;
        for (std::uint64_t hi = c * per; hi < (c + 1) * per; hi += lo_n) {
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
    if ((masks.flip >> n) != 0) throw std::invalid_argument("Pauli flip mask reaches beyond the state");
    return expectation(ket.data(), bra.data(), n, masks);
}

double expectation_pauli_sum(ConstStateSpan state, std::span<const PauliTerm> terms) {
    const int n = qubit_count(state.size());
    std::vector<PauliMasks> masks;
    masks.reserve(terms.size());
    for (const PauliTerm &t : terms) {
        if (!std::isfinite(t.coefficient)) throw std::invalid_argument("Pauli coefficient is not finite");
        masks.push_back(parse(t.paulis, n));
    }
    double sum = 0;
    for (std::size_t k = 0; k < terms.size(); ++k)
        if (terms[k].coefficient != 0)
            sum += terms[k].coefficient * expectation(state.data(), state.data(), n, masks[k]);
    return sum;
}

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

double fidelity(ConstStateSpan a, ConstStateSpan b) {
    const cplx z = inner_product(a, b);
    return z.real() * z.real() + z.imag() * z.imag();
}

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
