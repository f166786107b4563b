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

// What a call takes in memory for an array it is given.
struct ValuesCost {
    double copy_itemsize = 0; // bytes per value of the copies the call makes (0: it reads the values in place)
    double out_bytes = 0;     // what it allocates besides (its result)
};

// The layout facts of a numpy array that decide what a call on it costs.
struct ArrayLayout {
    bool is_array = false;
    double values = 0, itemsize = 0;
    bool c_contiguous = false;
    bool repeats = false; // a zero stride on an axis longer than one: fewer values exist than it shows
    std::vector<long long> shape;
};

inline ArrayLayout array_layout(nb::handle x) {
    ArrayLayout l;
    if (!is_instance(x, numpy().attr("ndarray"))) return l;
    l.is_array = true;
    l.values = double(as_int(x.attr("size"), "size"));
    l.itemsize = double(as_int(x.attr("itemsize"), "itemsize"));
    l.c_contiguous = truthy(x.attr("flags").attr("c_contiguous"));
    std::vector<nb::object> shape = seq_items(x.attr("shape")), strides = seq_items(x.attr("strides"));
    for (size_t i = 0; i < shape.size(); ++i) {
        l.shape.push_back(as_int(shape[i], "shape"));
        if (i < strides.size() && l.shape.back() > 1 && as_int(strides[i], "strides") == 0) l.repeats = true;
    }
    return l;
}

// ValueError before the work starts when a numpy array given to a call cannot fit:
// - a view with zero strides (one number broadcast to 2**40) costs nothing to pass,
//   but a walk over more values than the machine's memory could hold never ends in
//   useful time, whatever the call allocates;
// - otherwise only what the call itself allocates counts (`cost`, by the real dtype
//   and whether it copies); values that exist already (in memory or a mapped file)
//   are read where they are.
// Both compare with the machine's total memory, which no allocation can exceed.
inline void check_values_fit(nb::handle x, const char *what, const ArrayLayout &l, const ValuesCost &cost) {
    if (!l.is_array) return;
    const double total = double(physical_memory());
    if (total <= 0) return;
    const std::string head = std::string(what) + " of " + fixed(l.values, 0) + " values is too large: ";
    const double shown = l.values * l.itemsize;
    if (l.repeats && shown > total)
        raise_value_error(head + "a broadcast view standing for " + fixed(shown, 0) +
                          " bytes, more than the machine's total memory of " + fixed(total, 0) + " bytes");
    const double need = l.values * cost.copy_itemsize + cost.out_bytes;
    if (need > total)
        raise_value_error(head + "the call needs " + fixed(need, 0) +
                          " bytes, more than the machine's total memory of " + fixed(total, 0) + " bytes");
}
inline void check_values_fit(nb::handle x, const char *what, const ValuesCost &cost) {
    check_values_fit(x, what, array_layout(x), cost);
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
