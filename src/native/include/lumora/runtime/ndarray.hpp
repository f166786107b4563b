// numpy arrays in and out of C++ buffers.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <complex>
#include <initializer_list>
#include <vector>

namespace lumora::rt {
namespace nb = nanobind;

// Hands a vector to numpy without copying: the array owns the buffer.
template <class T>
nb::object to_numpy(std::vector<T> &&values, std::initializer_list<size_t> shape) {
    auto *heap = new std::vector<T>(std::move(values));
    nb::capsule owner(heap, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    std::vector<size_t> sh(shape);
    return nb::cast(nb::ndarray<nb::numpy, T>(heap->data(), sh.size(), sh.data(), owner), nb::rv_policy::reference);
}

// A copy of any array-like as a flat vector of T (numpy does the dtype conversion).
template <class T>
std::vector<T> from_array(nb::handle array_like, const char *dtype) {
    nb::object np = nb::module_::import_("numpy");
    nb::object arr = np.attr("ascontiguousarray")(array_like, nb::arg("dtype") = dtype).attr("ravel")();
    auto view = nb::cast<nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(arr);
    return std::vector<T>(view.data(), view.data() + view.shape(0));
}

} // namespace lumora::rt
