// Counting measured bitstrings: rows of 0/1 samples (one row per shot, column i
// = qubit i = the i-th character of the bitstring) become the distinct
// bitstrings in ascending order with how often each occurred. Pure C++; no
// Python.h, so it can run with the GIL released.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::sampling {

struct Histogram {
    std::size_t width = 0;             // characters per bitstring (qubits per row)
    std::string keys;                  // the distinct bitstrings, concatenated, ascending
    std::vector<std::uint64_t> counts; // counts[i] belongs to key(i)

    std::size_t size() const { return counts.size(); }
    std::string_view key(std::size_t i) const { return std::string_view(keys).substr(i * width, width); }
};

// A strided 2-D view of samples; strides are in elements, so transposed or
// sliced numpy arrays are read in place.
template <class T> struct RowsView {
    const T *data = nullptr;
    std::size_t rows = 0, cols = 0;
    std::ptrdiff_t row_stride = 0, col_stride = 1;
};

// Throws std::invalid_argument when an entry is neither 0 nor 1 (naming the row
// and column) and std::bad_alloc when the working memory cannot be had.
// Instantiated for bool, int8, uint8, int16, int32, int64 and uint64.
template <class T> Histogram count_rows(const RowsView<T> &rows);

// Contiguous row-major convenience form.
template <class T> Histogram count_rows(const T *data, std::size_t rows, std::size_t cols) {
    return count_rows(RowsView<T>{data, rows, cols, (std::ptrdiff_t) cols, 1});
}

} // namespace lumora::sampling
