// Size arithmetic the batch generators and splitters share: sizes come from
// callers as any int, so sums saturate and divisions follow Python's rules.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <climits>

namespace lumora::data {

// a + b clamped to the 64-bit range.
inline long long sat_add(long long a, long long b) {
    long long r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? LLONG_MAX : LLONG_MIN;
    return r;
}

// n // d as the interpreter computes it (rounded toward negative infinity;
// ZeroDivisionError for d == 0).
inline long long floor_div(long long n, long long d) {
    if (d == 0) rt::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    long long q = n / d;
    if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
    return q;
}

} // namespace lumora::data
