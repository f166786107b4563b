// Bitstring counting against a std::map reference: every counting strategy
// (dense table, radix sort, multi-word keys), strided views and bad entries.
#include <lumora/sampling/counts.hpp>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"

using namespace lumora::sampling;

namespace {

// Counts rows of bits twice, once with count_rows and once with a string-keyed std::map, and
// requires the same outcomes in the same order. reference walks a RowsView by its strides and
// check_against_reference compares the two, so the width and stride tests only build data and
// views. The remaining tests pin literal results: packed keys, empty shapes and refused entries.
template <class T> std::map<std::string, std::uint64_t> reference(const RowsView<T> &v) {
    std::map<std::string, std::uint64_t> m;
    for (std::size_t r = 0; r < v.rows; ++r) {
        std::string key;
        for (std::size_t c = 0; c < v.cols; ++c)
            key.push_back(v.data[(std::ptrdiff_t) r * v.row_stride + (std::ptrdiff_t) c * v.col_stride] ? '1' : '0');
        ++m[key];
    }
    return m;
}

template <class T> void check_against_reference(const RowsView<T> &v) {
    const Histogram h = count_rows(v);
    const auto want = reference(v);
    CHECK(h.width == v.cols);
    CHECK_MSG(h.size() == want.size(), std::to_string(v.cols) + " columns");
    // std::map iterates its string keys in ascending lexicographic order, so stepping through both
    // by index also checks that the histogram is sorted.
    std::size_t i = 0;
    for (const auto &[key, count] : want) {
        // Guards the indexing below when h holds fewer outcomes than the reference.
        if (i >= h.size()) break;
        CHECK_MSG(h.key(i) == key && h.counts[i] == count, key);
        ++i;
    }
}

// Rows biased towards few outcomes, so that repeats occur at every width.
std::vector<std::int64_t> random_rows(std::size_t rows, std::size_t cols, std::mt19937_64 &rng) {
    std::vector<std::int64_t> out(rows * cols);
    std::bernoulli_distribution bit(0.15);
    for (auto &x : out) x = bit(rng) ? 1 : 0;
    return out;
}

} // namespace

TEST(every_width_matches_the_reference) {
    std::mt19937_64 rng(7);
    // 1..20: dense table; 24 with few rows: radix sort; 64/65/130: one, two and three words.
    for (std::size_t cols : {1, 2, 7, 20, 24, 33, 64, 65, 130})
        for (std::size_t rows : {1, 5, 3000}) {
            auto data = random_rows(rows, cols, rng);
            check_against_reference(RowsView<std::int64_t>{data.data(), rows, cols, (std::ptrdiff_t) cols, 1});
        }
}

TEST(strided_views_are_read_in_place) {
    std::mt19937_64 rng(11);
    const std::size_t rows = 500, cols = 9;
    auto data = random_rows(rows, cols, rng);
    // The transpose of a cols x rows array, and every other row.
    std::vector<std::int64_t> t(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) t[c * rows + r] = data[r * cols + c];
    check_against_reference(RowsView<std::int64_t>{t.data(), rows, cols, 1, (std::ptrdiff_t) rows});
    // Doubling the row stride visits rows 0, 2, 4 up to 498, so halving the row count keeps the
    // view inside data.
    check_against_reference(RowsView<std::int64_t>{data.data(), rows / 2, cols, 2 * (std::ptrdiff_t) cols, 1});
}

TEST(keys_ascend_with_qubit_zero_leftmost) {
    // Six rows of two bits: 10, 01, 01, 10, 11, 00. Sorted, 00 occurs once, 01 twice, 10 twice and
    // 11 once, and the keys are packed end to end.
    const std::int8_t rows[] = {1, 0, 0, 1, 0, 1, 1, 0, 1, 1, 0, 0};
    const Histogram h = count_rows(rows, 6, 2);
    CHECK(h.keys == "00011011");
    CHECK((h.counts == std::vector<std::uint64_t>{1, 2, 2, 1}));
}

TEST(empty_inputs) {
    const bool none[1] = {false};
    CHECK(count_rows(none, 0, 3).size() == 0);
    // Four rows without columns are four copies of the empty key, whereas no rows at all give no
    // outcome.
    const Histogram zero_width = count_rows(none, 4, 0);
    CHECK(zero_width.size() == 1 && zero_width.counts[0] == 4 && zero_width.key(0).empty());
}

TEST(entries_other_than_zero_and_one_are_refused) {
    const std::int64_t two[] = {0, 1, 1, 2};
    CHECK_THROWS_AS(count_rows(two, 2, 2), std::invalid_argument);
    const std::int8_t negative[] = {0, -1};
    CHECK_THROWS_AS(count_rows(negative, 1, 2), std::invalid_argument);
    std::vector<std::int32_t> wide(70, 0);
    // Column 69 lies past the first 64, so the bad entry falls in the second word of the key.
    wide[69] = 3;
    CHECK_THROWS_AS(count_rows(wide.data(), 1, 70), std::invalid_argument);
}

CHECK_MAIN()
