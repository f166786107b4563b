/*
 * Counts a numpy sample matrix and returns two Python dicts, one of counts and one of
 * probabilities, keyed by the outcome's text. count_samples checks the array, count_any picks the
 * element type, and count_view counts with the GIL released. The dicts are built afterwards with
 * the GIL held, and C++ failures from counting become Python errors there.
 */
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/safety.hpp>
#include <lumora/sampling/counts_py.hpp>

#include <nanobind/ndarray.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>
#include <algorithm>

namespace lumora::sampling {

namespace {

using Array = nb::ndarray<nb::ro, nb::ndim<2>, nb::device::cpu>;

// T must match the array's dtype, since the data pointer is cast unchecked. The view is filled in
// before the GIL is released, and count_rows then works on plain memory alone.
template <class T> Histogram count_view(const Array &a) {
    RowsView<T> v{static_cast<const T *>(a.data()), a.shape(0), a.shape(1), (std::ptrdiff_t) a.stride(0),
                  (std::ptrdiff_t) a.stride(1)};
    ::lumora::rt::ReleasedGil release;
    return count_rows(v);
}

Histogram count_any(const Array &a) {
    // An empty array holds no value to check, whatever numpy made its dtype.
    if (a.shape(0) == 0 || a.shape(1) == 0) return count_rows(RowsView<bool>{nullptr, a.shape(0), a.shape(1), 0, 0});
    auto dt = a.dtype();
    if (dt == nb::dtype<bool>()) return count_view<bool>(a);
    if (dt == nb::dtype<std::int8_t>()) return count_view<std::int8_t>(a);
    if (dt == nb::dtype<std::uint8_t>()) return count_view<std::uint8_t>(a);
    if (dt == nb::dtype<std::int16_t>()) return count_view<std::int16_t>(a);
    if (dt == nb::dtype<std::int32_t>()) return count_view<std::int32_t>(a);
    if (dt == nb::dtype<std::int64_t>()) return count_view<std::int64_t>(a);
    if (dt == nb::dtype<std::uint64_t>()) return count_view<std::uint64_t>(a);
    rt::raise_type_error("samples must hold integers or booleans");
}

} // namespace

CountDicts count_samples(nb::handle samples, double shots) {
    Array a;
    // The false forbids implicit conversion, so a nested list is refused instead of being copied
    // into an array.
    if (!nb::try_cast(samples, a, false))
        rt::raise_type_error(std::string("samples must be a 2-D numpy array, got ") + Py_TYPE(samples.ptr())->tp_name);
    Histogram h;
    try {
        h = count_any(a);
    } catch (const std::invalid_argument &e) {
        rt::raise_value_error(e.what());
    } catch (const std::bad_alloc &) {
        rt::raise(PyExc_MemoryError, "cannot allocate the working memory to count " + std::to_string(a.shape(0)) +
                                         " samples of " + std::to_string(a.shape(1)) + " qubits");
    }
    CountDicts out{nb::steal<nb::dict>(rt::check(PyDict_New())), nb::steal<nb::dict>(rt::check(PyDict_New()))};
    // Many outcomes share a small count: their probabilities share one float.
    std::vector<nb::object> small_probs(std::min<std::size_t>(h.size(), 4096) + 1);
    for (std::size_t i = 0; i < h.size(); ++i) {
        std::string_view k = h.key(i);
        // A maximum character of 127 gives a one-byte ASCII string, which the digits are copied
        // into directly. It must be filled before it is used as a key, because the dict hashes it.
        nb::object key = rt::steal_or_throw(PyUnicode_New((Py_ssize_t) k.size(), 127));
        if (!k.empty()) std::memcpy(PyUnicode_1BYTE_DATA(key.ptr()), k.data(), k.size());
        nb::object count = rt::steal_or_throw(PyLong_FromUnsignedLongLong(h.counts[i]));
        std::uint64_t c = h.counts[i];
        nb::object prob;
        if (c < small_probs.size() && small_probs[c].is_valid()) {
            prob = small_probs[c];
        } else {
            // The divisor is the caller's shots, not the number of rows: a count of 250 with shots
            // 1000 gives 0.25.
            prob = rt::steal_or_throw(PyFloat_FromDouble((double) c / shots));
            if (c < small_probs.size()) small_probs[c] = prob;
        }
        rt::check(PyDict_SetItem(out.counts.ptr(), key.ptr(), count.ptr()) == 0);
        rt::check(PyDict_SetItem(out.probabilities.ptr(), key.ptr(), prob.ptr()) == 0);
    }
    return out;
}

} // namespace lumora::sampling
