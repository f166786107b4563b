/*
 * Counts how often each distinct row of 0s and 1s occurs in a sample matrix. Rows are packed into
 * 64-bit words, equal words are brought together by a table or a sort, and each distinct row is
 * written back as text with its count. count_rows picks the method by width, and each method
 * yields the outcomes in ascending order. The code makes no Python calls and reports a bad entry
 * as std::invalid_argument.
 */
#include <lumora/sampling/counts.hpp>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace lumora::sampling {

namespace {

// The slow path, entered only once pack has seen a bad value: it scans the row again from column 0
// to name the first offender.
template <class T> [[noreturn]] void bad_entry(const RowsView<T> &v, std::size_t r) {
    for (std::size_t c = 0; c < v.cols; ++c) {
        T x = v.data[(std::ptrdiff_t) r * v.row_stride + (std::ptrdiff_t) c * v.col_stride];
        if (x != T(0) && x != T(1))
            throw std::invalid_argument("sample row " + std::to_string(r) + ", column " + std::to_string(c) +
                                        " holds " + std::to_string((long long) x) + "; samples must be 0 or 1");
    }
    throw std::invalid_argument("samples must be 0 or 1");
}

// Bits [from, from + n) of row r, column `from` in the highest position.
template <class T> std::uint64_t pack(const RowsView<T> &v, std::size_t r, std::size_t from, std::size_t n) {
    // Strides count elements, not bytes, and are signed so that reversed views work.
    const T *p = v.data + (std::ptrdiff_t) r * v.row_stride + (std::ptrdiff_t) from * v.col_stride;
    // ORing the values leaves bad at 0 or 1 exactly when every entry is 0 or 1, which spares a
    // branch per entry. A 2 sets a higher bit, and -1 widens to all ones. The row 1, 0, 1 packs to
    // 5. At most 64 columns fit in a key.
    std::uint64_t key = 0, bad = 0;
    if (v.col_stride == 1) {
        for (std::size_t c = 0; c < n; ++c) {
            auto x = (std::uint64_t) p[c];
            bad |= x;
            key = (key << 1) | (x & 1u);
        }
    } else {
        for (std::size_t c = 0; c < n; ++c, p += v.col_stride) {
            auto x = (std::uint64_t) *p;
            bad |= x;
            key = (key << 1) | (x & 1u);
        }
    }
    if (bad > 1) bad_entry(v, r);
    return key;
}

// Undoes pack. A last word with fewer columns is right-aligned: at width 70 the second word
// supplies 6 characters, read from bit 5 down to bit 0.
void write_key(std::string &out, const std::uint64_t *words, std::size_t width) {
    std::size_t c = 0;
    for (std::size_t w = 0; c < width; ++w) {
        std::size_t n = std::min<std::size_t>(64, width - c);
        for (std::size_t b = 0; b < n; ++b, ++c) out.push_back((char) ('0' + ((words[w] >> (n - 1 - b)) & 1u)));
    }
}

// LSD radix sort on the low `bits` bits; passes whose digit is constant are skipped.
void radix_sort(std::vector<std::uint64_t> &keys, std::size_t bits) {
    std::vector<std::uint64_t> tmp(keys.size());
    for (std::size_t shift = 0; shift < bits; shift += 8) {
        // Counts are stored one slot up, so that after the running sum count[d] is where digit d
        // starts. For the digits 2, 0, 2 the sum gives count[0] = 0 and count[2] = 1.
        std::size_t count[257] = {};
        for (std::uint64_t k : keys) ++count[((k >> shift) & 0xFFu) + 1];
        bool trivial = false;
        for (int d = 1; d <= 256; ++d)
            if (count[d] == keys.size()) trivial = true;
        // The test needs the raw counts, so it comes before the running sum. Skipping is sound
        // because a pass with one digit would leave the order as it is.
        if (trivial) continue;
        for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
        // Going through the keys in order keeps equal digits in their earlier order, which the
        // later passes rely on.
        for (std::uint64_t k : keys) tmp[count[(k >> shift) & 0xFFu]++] = k;
        keys.swap(tmp);
    }
}

template <class T> Histogram count_narrow(const RowsView<T> &v) {
    Histogram h;
    h.width = v.cols;
    const std::size_t w = v.cols;
    // A dense table is cheapest when it is not much larger than the sample.
    if (w <= 26 && (std::size_t{1} << w) <= std::max<std::size_t>(4 * v.rows, 1u << 16) && v.rows < (1ull << 32)) {
        std::vector<std::uint32_t> table(std::size_t{1} << w, 0);
        for (std::size_t r = 0; r < v.rows; ++r) ++table[pack(v, r, 0, w)];
        for (std::size_t k = 0; k < table.size(); ++k) {
            if (!table[k]) continue;
            std::uint64_t word = k;
            write_key(h.keys, &word, w);
            h.counts.push_back(table[k]);
        }
        return h;
    }
    std::vector<std::uint64_t> keys(v.rows);
    for (std::size_t r = 0; r < v.rows; ++r) keys[r] = pack(v, r, 0, w);
    radix_sort(keys, w);
    // After sorting, equal keys are neighbours, so each run [i, j) is one outcome seen j - i
    // times.
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i + 1;
        while (j < keys.size() && keys[j] == keys[i]) ++j;
        write_key(h.keys, &keys[i], w);
        h.counts.push_back(j - i);
        i = j;
    }
    return h;
}

template <class T> Histogram count_wide(const RowsView<T> &v) {
    Histogram h;
    h.width = v.cols;
    // 130 columns take 3 words, the last holding 2 bits. The short word is the same width in each
    // row, so comparing word by word agrees with comparing the text.
    const std::size_t words = (v.cols + 63) / 64;
    std::vector<std::uint64_t> keys(v.rows * words);
    for (std::size_t r = 0; r < v.rows; ++r)
        for (std::size_t w = 0; w < words; ++w) {
            std::size_t from = w * 64;
            keys[r * words + w] = pack(v, r, from, std::min<std::size_t>(64, v.cols - from));
        }
    // Sorts row numbers instead of the rows, so the packed words stay where they are.
    std::vector<std::size_t> order(v.rows);
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto less = [&](std::size_t a, std::size_t b) {
        return std::lexicographical_compare(&keys[a * words], &keys[a * words] + words, &keys[b * words],
                                            &keys[b * words] + words);
    };
    auto same = [&](std::size_t a, std::size_t b) {
        return std::equal(&keys[a * words], &keys[a * words] + words, &keys[b * words]);
    };
    std::sort(order.begin(), order.end(), less);
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i + 1;
        while (j < order.size() && same(order[j], order[i])) ++j;
        write_key(h.keys, &keys[order[i] * words], v.cols);
        h.counts.push_back(j - i);
        i = j;
    }
    return h;
}

} // namespace

template <class T> Histogram count_rows(const RowsView<T> &v) {
    if (v.rows == 0) return Histogram{v.cols, {}, {}};
    // Rows without columns are all the same empty outcome, so there is one count holding the
    // number of rows.
    if (v.cols == 0) return Histogram{0, {}, {v.rows}};
    return v.cols <= 64 ? count_narrow(v) : count_wide(v);
}

// The template is defined in this source file, so other sources can link only to the element types
// listed here. A new type in count_any needs a line here too.
template Histogram count_rows(const RowsView<bool> &);
template Histogram count_rows(const RowsView<std::int8_t> &);
template Histogram count_rows(const RowsView<std::uint8_t> &);
template Histogram count_rows(const RowsView<std::int16_t> &);
template Histogram count_rows(const RowsView<std::int32_t> &);
template Histogram count_rows(const RowsView<std::int64_t> &);
template Histogram count_rows(const RowsView<std::uint64_t> &);

} // namespace lumora::sampling
