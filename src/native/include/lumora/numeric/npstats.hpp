// Reductions that give NumPy's results to the bit for float64 data: np.sum
// over a contiguous array is a pairwise sum (8-way unrolled leaves of at most
// 128 elements, halves split at multiples of 8) started from 0.0, and mean,
// var and std are built on it exactly as NumPy builds them.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace lumora::numeric {

// Pairwise sum of f(i) for i in [0, n), in NumPy's summation tree.
template <class F> double pairwise_sum(F &&f, size_t begin, size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (size_t i = 0; i < n; ++i) res += f(begin + i);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (size_t j = 0; j < 8; ++j) r[j] = f(begin + j);
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (size_t j = 0; j < 8; ++j) r[j] += f(begin + i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += f(begin + i);
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(f, begin, n2) + pairwise_sum(f, begin + n2, n - n2);
}

// The same tree over a[0, n) without the 0.0 start, so a run of -0.0 keeps
// its sign; the callers that divide it into a mean have always returned that.
inline double pairwise_sum(const double *a, size_t n) {
    return pairwise_sum([a](size_t i) { return a[i]; }, 0, n);
}

// Mean (pairwise_sum(a, n) / n) and population standard deviation, as
// np.mean / np.std give them for a non-empty run.
struct Moments {
    double mean, std;
};
inline Moments moments(const double *a, size_t n) {
    const double mean = pairwise_sum(a, n) / (double) n;
    const double ss = pairwise_sum(
        [a, mean](size_t i) {
            double d = a[i] - mean;
            return d * d;
        },
        0, n);
    return {mean, std::sqrt(ss / (double) n)};
}

inline double np_sum(const double *a, size_t n) {
    return 0.0 + pairwise_sum([a](size_t i) { return a[i]; }, 0, n);
}
inline double np_mean(const double *a, size_t n) {
    return n ? np_sum(a, n) / (double) n : std::numeric_limits<double>::quiet_NaN();
}
inline double np_var(const double *a, size_t n) {
    if (!n) return std::numeric_limits<double>::quiet_NaN();
    double m = np_mean(a, n);
    return (0.0 + pairwise_sum(
                      [a, m](size_t i) {
                          double d = a[i] - m;
                          return d * d;
                      },
                      0, n)) /
           (double) n;
}
inline double np_std(const double *a, size_t n) { return std::sqrt(np_var(a, n)); }

// np.min / np.max: a NaN anywhere gives NaN. n must be positive.
inline double np_min(const double *a, size_t n) {
    double r = a[0];
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return a[i];
        if (a[i] < r) r = a[i];
    }
    return r;
}
inline double np_max(const double *a, size_t n) {
    double r = a[0];
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return a[i];
        if (a[i] > r) r = a[i];
    }
    return r;
}

// np.median: the middle value, or the mean of the two middle values; NaN when
// any value is NaN. n must be positive.
inline double np_median(const double *a, size_t n) {
    std::vector<double> v(a, a + n);
    for (double x : v)
        if (std::isnan(x)) return x;
    size_t h = n / 2;
    std::nth_element(v.begin(), v.begin() + (std::ptrdiff_t) h, v.end());
    if (n % 2) return v[h];
    double hi = v[h];
    double lo = *std::max_element(v.begin(), v.begin() + (std::ptrdiff_t) h);
    return (lo + hi) / 2.0;
}

// Start of the slice [-n:] of a sequence of length len, with Python's meaning
// of negative indices (n = 0 takes everything, negative n skips |n| entries).
inline size_t tail_start(size_t len, long long n) {
    if (n > 0) return (unsigned long long) n >= len ? 0 : len - (size_t) n;
    if (n == 0) return 0;
    unsigned long long skip =
        n == std::numeric_limits<long long>::min() ? (unsigned long long) 1 << 63 : (unsigned long long) -n;
    return skip >= len ? len : (size_t) skip;
}

// Gradient signal-to-noise: over k gradients of one length, the sum over
// positions j of |mean_j| / (std_j + 1e-8), with numpy's axis-0 mean and std
// (rows summed in order) and the ratios summed in numpy's pairwise tree. Each
// leaf's ratios come from the k gradients in one fused pass, so no stacked
// copy is ever made. The per-position loops are vectorised: each position's
// arithmetic is unchanged, and the values under the root are never negative,
// so errno is moot.
#if defined(__GNUC__) && !defined(__clang__)
#define LUMORA_NPSTATS_HOT __attribute__((optimize("O3", "no-math-errno")))
#else
#define LUMORA_NPSTATS_HOT
#endif
// The ratios for positions [begin, begin + n), n <= 128, into out.
LUMORA_NPSTATS_HOT inline void snr_block(const std::vector<const double *> &p, size_t begin, size_t n, double *out) {
    double sum[128], dev[128];
    const double k = (double) p.size();
    for (size_t j = 0; j < n; ++j) sum[j] = 0.0;
    for (const double *a : p)
        for (size_t j = 0; j < n; ++j) sum[j] += a[begin + j];
    for (size_t j = 0; j < n; ++j) {
        sum[j] /= k;
        dev[j] = 0.0;
    }
    for (const double *a : p)
        for (size_t j = 0; j < n; ++j) {
            double d = a[begin + j] - sum[j];
            dev[j] += d * d;
        }
    for (size_t j = 0; j < n; ++j) out[j] = std::fabs(sum[j]) / (std::sqrt(dev[j] / k) + 1e-8);
}
#undef LUMORA_NPSTATS_HOT

inline double snr_sum(const std::vector<const double *> &p, size_t begin, size_t n) {
    if (n <= 128) {
        double r[128];
        snr_block(p, begin, n, r);
        return pairwise_sum([&r](size_t i) { return r[i]; }, 0, n);
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return snr_sum(p, begin, n2) + snr_sum(p, begin + n2, n - n2);
}

} // namespace lumora::numeric
