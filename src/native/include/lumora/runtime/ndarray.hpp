// numpy arrays in and out of C++ buffers.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <lumora/runtime/interop.hpp>
#include <lumora/runtime/pyops.hpp>
#include <lumora/runtime/safety.hpp>
#include <complex>
#include <initializer_list>
#include <string>
#include <vector>

namespace lumora::rt {
namespace nb = nanobind;

// Hands a vector to numpy without copying: the array owns the buffer.
template <class T> nb::object to_numpy(std::vector<T> &&values, std::initializer_list<size_t> shape) {
    auto *heap = new std::vector<T>(std::move(values));
    nb::capsule owner(heap, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    std::vector<size_t> sh(shape);
    return nb::cast(nb::ndarray<nb::numpy, T>(heap->data(), sh.size(), sh.data(), owner), nb::rv_policy::reference);
}

// ValueError when a numpy array stands for more values than the machine's memory
// holds as float64: a broadcast view (one number broadcast to 2**40) costs nothing
// to pass but a reduction over it walks every value, and any float64 copy of it
// fails only after that. Anything else passes: its values exist already.
inline void check_values_fit(nb::handle x, const char *what) {
    if (!is_instance(x, numpy().attr("ndarray"))) return;
    const long long values = as_int(x.attr("size"), "size");
    const double bytes = 8.0 * double(values), limit = double(physical_memory());
    if (limit > 0 && bytes > limit)
        raise_value_error(std::string(what) + " of " + std::to_string(values) +
                          " values is too large: " + fixed(bytes, 0) + " bytes as float64, more than the " +
                          fixed(limit, 0) + " bytes of memory available");
}

// A copy of any array-like as a flat vector of T (numpy does the dtype conversion).
template <class T> std::vector<T> from_array(nb::handle array_like, const char *dtype) {
    nb::object np = nb::module_::import_("numpy");
    nb::object arr = np.attr("ascontiguousarray")(array_like, nb::arg("dtype") = dtype).attr("ravel")();
    auto view = nb::cast<nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(arr);
    return std::vector<T>(view.data(), view.data() + view.shape(0));
}

// An operand for numpy's matrix product that never takes the object-dtype path:
// numpy's object matmul reads a freed product when an element multiplication
// fails part-way, and corrupts the heap. An object array (or a list or tuple that
// numpy reads as one) becomes float64 — or complex128 when its elements are
// complex, or always with real_first false; a bad element raises TypeError or
// ValueError here. Anything else comes back unchanged.
inline nb::object numeric_operand(nb::handle x, bool real_first = true) {
    nb::handle np = numpy();
    nb::object arr;
    if (is_instance(x, np.attr("ndarray"))) {
        arr = nb::borrow(x);
    } else if (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr())) {
        try {
            arr = np.attr("asarray")(x);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return nb::borrow(x); // the product raises its own error for it
        }
    } else {
        return nb::borrow(x);
    }
    if (!equal(arr.attr("dtype").attr("kind"), nb::str("O"))) return nb::borrow(x);
    if (real_first) {
        try {
            return np.attr("asanyarray")(arr, nb::arg("dtype") = np.attr("float64"));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TypeError)) throw;
        }
    }
    return np.attr("asanyarray")(arr, nb::arg("dtype") = np.attr("complex128"));
}

// a @ b, never through numpy's object-dtype matmul (see numeric_operand).
inline nb::object matmul(nb::handle a, nb::handle b, bool real_first = true) {
    nb::object x = numeric_operand(a, real_first), y = numeric_operand(b, real_first);
    return steal_or_throw(PyNumber_MatrixMultiply(x.ptr(), y.ptr()));
}

} // namespace lumora::rt
