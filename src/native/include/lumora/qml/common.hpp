// Small helpers shared by the layer and gradient modules.
#pragma once
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace lumora::qml {
namespace nb = nanobind;
namespace rt = lumora::rt;

// A float64 copy of a one-dimensional parameter vector.
inline std::vector<double> param_vector(nb::handle params) {
    nb::handle np = rt::numpy();
    nb::object arr = np.attr("array")(params, nb::arg("dtype") = "float64");
    long long ndim = nb::cast<long long>(arr.attr("ndim"));
    if (ndim != 1)
        rt::raise_value_error("parameters must be a one-dimensional vector, got " + std::to_string(ndim) +
                              " dimensions");
    return rt::from_array<double>(arr, "float64");
}

inline nb::object np_vector(std::vector<double> v) {
    size_t n = v.size();
    return rt::to_numpy(std::move(v), {n});
}

// A parameter index as numpy reads it (negative counts from the end).
inline size_t norm_index(long long k, size_t n) {
    long long m = (long long) n;
    if (k < -m || k >= m)
        rt::raise(PyExc_IndexError,
                  "index " + std::to_string(k) + " is out of bounds for axis 0 with size " + std::to_string(n));
    return (size_t) (k < 0 ? k + m : k);
}

} // namespace lumora::qml
