/*
 * Rebuilds density matrices from Pauli-basis outcome probabilities, by linear inversion or
 * iterative maximum likelihood, and turns a Pauli transfer matrix into a chi matrix. Pauli strings
 * are coded as (x << n) | z, with qubit 0 on the highest bit of each n-bit mask. Both estimators
 * gather the measured data under these codes with Walsh-Hadamard transforms and get back to a
 * matrix through pauli_combination. The iterative estimator and the chi conversion call poll_stop,
 * so an exception can end them without a result.
 */
#include "lumora/engine/tomography.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "lumora/engine/stop.hpp"

namespace lumora::engine {

namespace {

inline int pop(std::uint64_t v) { return std::popcount(v); }

// (-i)^k
inline cplx minus_i_pow(int k) {
    switch (k & 3) {
        case 0: return {1.0, 0.0};
        case 1: return {0.0, -1.0};
        case 2: return {-1.0, 0.0};
        default: return {0.0, 1.0};
    }
}

// Unnormalised and in place: v[s] becomes the sum over o of (-1)^|o & s| v[o], so applying it
// twice multiplies by len. len must be a power of two; {0.75, 0.25} becomes {1, 0.5}.
template <class T> void walsh_hadamard(T *v, std::size_t len) {
    for (std::size_t h = 1; h < len; h <<= 1)
        for (std::size_t i = 0; i < len; i += h << 1)
            for (std::size_t j = i; j < i + h; ++j) {
                T a = v[j], b = v[j + h];
                v[j] = a + b;
                v[j + h] = a - b;
            }
}

// Masks of the letters of a label; false when the label is not n letters X/Y/Z.
bool label_masks(const std::string &label, int n, std::uint32_t &xm, std::uint32_t &zm) {
    if (label.size() != (std::size_t) n) return false;
    xm = zm = 0;
    for (int q = 0; q < n; ++q) {
        const std::uint32_t bit = 1u << (n - 1 - q);
        switch (label[(std::size_t) q]) {
            case 'X': xm |= bit; break;
            case 'Y':
                xm |= bit;
                zm |= bit;
                break;
            case 'Z': zm |= bit; break;
            default: return false;
        }
    }
    return true;
}

// p borrows the caller's probabilities, so the BasisData must outlive each Basis.
struct Basis {
    std::uint32_t xm, zm;
    const std::vector<double> *p;
};

// Entries with a bad label or fewer than 2^n probabilities are dropped without an error; both
// estimators read just the first 2^n values of the rest.
std::vector<Basis> usable(int n, const std::vector<BasisData> &data) {
    std::vector<Basis> out;
    for (const BasisData &b : data) {
        Basis u{0, 0, &b.probabilities};
        if (label_masks(b.label, n, u.xm, u.zm) && b.probabilities.size() >= (std::size_t(1) << n)) out.push_back(u);
    }
    return out;
}

// Keeps the label's letters on the qubits in subset and puts the identity elsewhere. For n = 2 and
// label XZ, xm = 2 and zm = 1, so subset 3 gives code 9 and subset 1 gives code 1, the Z alone.
inline std::uint32_t code_of(const Basis &b, std::uint32_t subset, int n) {
    return ((subset & b.xm) << n) | (subset & b.zm);
}

std::vector<cplx> matmul(const std::vector<cplx> &a, const std::vector<cplx> &b, std::size_t d) {
    std::vector<cplx> c(d * d);
    for (std::size_t i = 0; i < d; ++i) {
        cplx *ci = c.data() + i * d;
        for (std::size_t k = 0; k < d; ++k) {
            const cplx aik = a[i * d + k];
            if (aik == cplx(0.0)) continue;
            const cplx *bk = b.data() + k * d;
            for (std::size_t j = 0; j < d; ++j) ci[j] += aik * bk[j];
        }
    }
    return c;
}

} // namespace

// Reads u as base-4 digits, first qubit most significant; for n = 1 the order I, X, Y, Z gives
// codes 0, 2, 3, 1.
std::vector<std::uint32_t> pauli_codes_public_order(int n) {
    const std::size_t D = std::size_t(1) << (2 * n);
    std::vector<std::uint32_t> codes(D);
    for (std::size_t u = 0; u < D; ++u) {
        std::uint32_t x = 0, z = 0;
        for (int q = 0; q < n; ++q) {
            const unsigned digit = (unsigned) (u >> (2 * (n - 1 - q))) & 3u; // I X Y Z
            const std::uint32_t bit = 1u << (n - 1 - q);
            if (digit == 1 || digit == 2) x |= bit;
            if (digit == 2 || digit == 3) z |= bit;
        }
        codes[u] = (x << n) | z;
    }
    return codes;
}

// Computes tr(P rho) for each code. A fixed x selects d entries of rho, and one transform over r
// applies the signs for all z at once. For Y with n = 1 the result is -i (rho10 - rho01).
std::vector<cplx> pauli_expectations(int n, const std::vector<cplx> &rho) {
    const std::size_t d = std::size_t(1) << n;
    std::vector<cplx> out(d * d), b(d);
    for (std::size_t x = 0; x < d; ++x) {
        for (std::size_t r = 0; r < d; ++r) b[r] = rho[(r ^ x) * d + r];
        walsh_hadamard(b.data(), d);
        for (std::size_t z = 0; z < d; ++z) out[(x << n) | z] = minus_i_pow(pop(x & z)) * b[z];
    }
    return out;
}

// Sums coeffs[c] P(c). A string with flip mask x has its one nonzero entry of row r at column r ^
// x, so each x fills separate cells. Expectations must be divided by d first to give back rho.
std::vector<cplx> pauli_combination(int n, const std::vector<cplx> &coeffs) {
    const std::size_t d = std::size_t(1) << n;
    std::vector<cplx> out(d * d), a(d);
    for (std::size_t x = 0; x < d; ++x) {
        for (std::size_t z = 0; z < d; ++z) a[z] = coeffs[(x << n) | z] * minus_i_pow(pop(x & z));
        walsh_hadamard(a.data(), d);
        for (std::size_t r = 0; r < d; ++r) out[r * d + (r ^ x)] = a[r];
    }
    return out;
}

std::vector<cplx> linear_inversion(int n, const std::vector<BasisData> &data) {
    const std::size_t d = std::size_t(1) << n, D = d * d;
    std::vector<double> sum(D, 0.0), count(D, 0.0), e(d);
    for (const Basis &b : usable(n, data)) {
        std::copy_n(b.p->begin(), d, e.begin());
        // e[s] becomes the expectation of the label restricted to s: the outcome parities over
        // those bits, averaged as signs.
        walsh_hadamard(e.data(), d);
        for (std::uint32_t s = 0; s < d; ++s) {
            const std::uint32_t c = code_of(b, s, n);
            sum[c] += e[s];
            count[c] += 1.0;
        }
    }
    std::vector<cplx> coeffs(D);
    // A string covered by several bases gets their plain mean, and one that no basis covers gets
    // 0.
    for (std::size_t c = 0; c < D; ++c) coeffs[c] = count[c] > 0.0 ? sum[c] / count[c] / (double) d : 0.0;
    // Set after the loop so that the trace is 1 even if the probabilities do not sum to 1 or no
    // basis was usable.
    coeffs[0] = 1.0 / (double) d;
    return pauli_combination(n, coeffs);
}

// Repeats rho -> R rho R / trace, where R sums (frequency / predicted probability) times the
// outcome's projector. It starts from the maximally mixed state, which is also the result when no
// basis can be used.
std::vector<cplx> maximum_likelihood(int n, const std::vector<BasisData> &data, const MleOptions &options) {
    const std::size_t d = std::size_t(1) << n, D = d * d;
    std::vector<cplx> rho(D);
    for (std::size_t i = 0; i < d; ++i) rho[i * d + i] = 1.0 / (double) d;
    const std::vector<Basis> bases = usable(n, data);
    // Frequencies: each basis's non-negative entries, normalised to sum 1.
    std::vector<std::vector<double>> freq;
    std::vector<const Basis *> used;
    for (const Basis &b : bases) {
        std::vector<double> f(b.p->begin(), b.p->begin() + (std::ptrdiff_t) d);
        double total = 0.0;
        for (double &v : f) {
            // The negated test also turns NaN into 0.
            if (!(v > 0.0)) v = 0.0;
            total += v;
        }
        // Skipping both pushes keeps freq and used matched by index.
        if (!(total > 0.0) || !std::isfinite(total)) continue;
        for (double &v : f) v /= total;
        freq.push_back(std::move(f));
        used.push_back(&b);
    }
    if (used.empty()) return rho;
    std::vector<double> e(d), w(d);
    std::vector<cplx> rcoef(D);
    for (int it = 0; it < options.max_iterations; ++it) {
        poll_stop();
        const std::vector<cplx> t = pauli_expectations(n, rho);
        std::fill(rcoef.begin(), rcoef.end(), cplx(0.0));
        for (std::size_t bi = 0; bi < used.size(); ++bi) {
            const Basis &b = *used[bi];
            for (std::uint32_t s = 0; s < d; ++s) e[s] = t[code_of(b, s, n)].real();
            walsh_hadamard(e.data(), d); // d * outcome probabilities
            for (std::size_t o = 0; o < d; ++o) {
                const double p = e[o] / (double) d;
                // Outcomes with zero frequency add nothing; the floor avoids division by a p that
                // is zero or negative through rounding.
                w[o] = freq[bi][o] > 0.0 ? freq[bi][o] / std::max(p, 1e-300) : 0.0;
            }
            walsh_hadamard(w.data(), d);
            // An outcome's projector is 1/d times the signed sum of the basis's restricted
            // strings, hence the transform of w and this division.
            for (std::uint32_t s = 0; s < d; ++s) rcoef[code_of(b, s, n)] += w[s] / (double) d;
        }
        const std::vector<cplx> R = pauli_combination(n, rcoef);
        std::vector<cplx> next = matmul(matmul(R, rho, d), R, d);
        double tr = 0.0;
        for (std::size_t i = 0; i < d; ++i) tr += next[i * d + i].real();
        // Leaves before the swap, so the last valid rho is returned.
        if (!(tr > 0.0) || !std::isfinite(tr)) break;
        double change = 0.0;
        // Kept exactly Hermitian so rounding does not accumulate.
        std::vector<cplx> herm(D);
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j)
                herm[i * d + j] = 0.5 * (next[i * d + j] + std::conj(next[j * d + i])) / tr;
        next.swap(herm);
        for (std::size_t k = 0; k < D; ++k) change = std::max(change, std::abs(next[k] - rho[k]));
        rho.swap(next);
        if (change < options.tolerance) break;
    }
    return rho;
}

std::vector<cplx> chi_from_ptm(int n, const std::vector<double> &ptm) {
    const std::size_t d = std::size_t(1) << n, D = d * d;
    const std::vector<std::uint32_t> codes = pauli_codes_public_order(n);
    std::vector<std::size_t> index_of(D);
    for (std::size_t u = 0; u < D; ++u) index_of[codes[u]] = u;
    const std::uint32_t zmask = (std::uint32_t) d - 1;
    auto xs = [&](std::uint32_t c) { return c >> n; };
    auto zs = [&](std::uint32_t c) { return c & zmask; };
    // P(a) P(b) = i^k P(a ^ b) with k = |xa&za| + |xb&zb| + 2|za&xb| - |x&z| (mod 4).
    auto mul_phase = [&](std::uint32_t a, std::uint32_t b) {
        const std::uint32_t c = a ^ b;
        // With n = 1, X times Z has codes 2 and 1, giving k = 0 + 0 + 0 - 1, which matches XZ =
        // -iY.
        return pop(xs(a) & zs(a)) + pop(xs(b) & zs(b)) + 2 * pop(zs(a) & xs(b)) - pop(xs(c) & zs(c));
    };
    static const cplx ipow[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    // chi_mn = d^-2 sum_i R_ij i^k, j fixed by P_m P_i P_n P_j ~ I; tr(P_m P_i P_n P_j) = d i^k.
    std::vector<cplx> chi(D * D);
    for (std::size_t mu = 0; mu < D; ++mu) {
        const std::uint32_t m = codes[mu];
        for (std::size_t nu = 0; nu < D; ++nu) {
            const std::uint32_t nn = codes[nu];
            cplx acc = 0.0;
            for (std::size_t iu = 0; iu < D; ++iu) {
                const std::uint32_t i = codes[iu];
                // Codes combine by XOR, but ptm is laid out in the public order, so index_of maps
                // the column's code back.
                const double r = ptm[iu * D + index_of[m ^ i ^ nn]];
                if (r == 0.0) continue;
                const std::uint32_t mi = m ^ i, min_ = mi ^ nn;
                int k = mul_phase(m, i) + mul_phase(mi, nn) + mul_phase(min_, min_);
                // The remainder keeps its sign in C++, so k = -1 has to be shifted to index 3.
                acc += r * ipow[((k % 4) + 4) % 4];
            }
            chi[mu * D + nu] = acc / (double) D;
        }
        if ((mu & 15) == 15) poll_stop();
    }
    return chi;
}

} // namespace lumora::engine
