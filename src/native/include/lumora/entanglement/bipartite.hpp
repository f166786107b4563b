// Python-facing helpers of the bipartite measures and criteria: the split of a
// dimension into d_A x d_B, the trace used to normalise, NumPy's LAPACK
// eigenvalue and singular-value routines, and the size cap.
#pragma once
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace lumora::entanglement {
namespace nb = nanobind;

// Largest state side accepted (a 4096 x 4096 complex matrix is 256 MiB).
inline constexpr long long kMaxStateSide = 4096;

inline void check_side(long long side, const char *what = "state dimension") {
    if (side > kMaxStateSide)
        rt::raise_value_error(std::string(what) + " " + std::to_string(side) + " exceeds the supported maximum of " +
                              std::to_string(kMaxStateSide));
}

inline nb::object as_array(nb::handle x) { return rt::numpy().attr("asarray")(x); }

inline long long ndim_of(nb::handle arr) { return nb::cast<long long>(arr.attr("ndim")); }

// The length of the first dimension (IndexError for a 0-d array, as shape[0]).
inline long long first_dim(nb::handle arr) {
    nb::object shape = arr.attr("shape");
    nb::object d0 = rt::steal_or_throw(PySequence_GetItem(shape.ptr(), 0));
    return nb::cast<long long>(d0);
}

struct Split {
    long long da, db;
};

// d_A = floor(sqrt(d)) (the double's square root), d_B = d // d_A.
inline Split split_dim(long long d) {
    long long da = (long long) std::sqrt((double) d);
    if (da == 0) rt::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    long long db = d / da;
    if (da * db != d) rt::raise_value_error("Cannot determine subsystem dimensions");
    return {da, db};
}

// The split of a state's first dimension, capped before anything is allocated.
inline Split checked_split(nb::handle arr) {
    const long long d = first_dim(arr);
    Split s = split_dim(d);
    check_side(d);
    return s;
}

// IndexError unless the array is two-dimensional, as element indexing by
// (row, column) fails.
inline void require_matrix(nb::handle arr) {
    const long long nd = ndim_of(arr);
    if (nd != 2)
        rt::raise(PyExc_IndexError,
                  "too many indices for array: array is " + std::to_string(nd) + "-dimensional, but 2 were indexed");
}

// Real part of the trace, as numpy.trace reads it (any shape and element type).
inline double real_trace(nb::handle arr) {
    nb::object t = rt::numpy().attr("trace")(arr);
    return rt::to_double(rt::numpy().attr("real")(t));
}

// The trace a state is normalised by; a zero trace cannot be normalised.
inline double normalising_trace(double t) {
    if (t == 0.0 || std::isnan(t)) rt::raise_value_error("State has zero trace");
    return t;
}

inline std::vector<double> eigvalsh(nb::handle matrix) {
    return rt::from_array<double>(rt::numpy().attr("linalg").attr("eigvalsh")(matrix), "float64");
}

inline std::vector<double> singular_values(nb::handle matrix) {
    nb::object sv = rt::numpy().attr("linalg").attr("svd")(matrix, nb::arg("compute_uv") = false);
    return rt::from_array<double>(sv, "float64");
}

// IndexError for a block of `need` rows and columns that the array does not have.
inline void check_block(long long need, long long rows, long long cols) {
    if (need > rows || need > cols)
        rt::raise(PyExc_IndexError,
                  "index " + std::to_string(need - 1) + " is out of bounds for axis " +
                      (need > rows ? "0 with size " + std::to_string(rows) : "1 with size " + std::to_string(cols)));
}

} // namespace lumora::entanglement
