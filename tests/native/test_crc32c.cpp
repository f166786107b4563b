// The checkpoint checksum: every path (instruction, three streams, table)
// gives the one CRC-32C, however the bytes are split.
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "lumora/storage/crc32c.hpp"

namespace crc = lumora::storage::crc32c;

namespace {

// Checks CRC-32C against a known check value and against the table path, over many lengths, start
// offsets and split points. by_table adds the initial and final inversion around the raw portable
// routine, so its results compare directly with crc::of.
uint32_t by_table(const std::vector<unsigned char> &d, size_t from, size_t n) {
    return ~crc::detail::portable(~0u, d.data() + from, n);
}

std::vector<unsigned char> bytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<unsigned char> d(n);
    for (auto &b : d) b = static_cast<unsigned char>(g());
    return d;
}

} // namespace

TEST(known_answer) {
    const char text[] = "123456789";
    CHECK(crc::of(text, 9) == 0xE3069283u);
    CHECK(by_table(std::vector<unsigned char>(text, text + 9), 0, 9) == 0xE3069283u);
    CHECK(crc::of(text, 0) == 0u);
}

TEST(every_path_agrees_with_the_table) {
    const auto d = bytes(300000, 7);
    // Lengths around the three-stream threshold and odd offsets (unaligned reads).
    for (size_t n : {1u, 7u, 8u, 9u, 63u, 4096u, 65535u, 65536u, 65537u, 200001u, 299990u})
        for (size_t from : {0u, 1u, 3u, 8u})
            if (from + n <= d.size()) CHECK(crc::of(d.data() + from, n) == by_table(d, from, n));
}

TEST(pieces_extend_and_combine_to_the_whole) {
    const auto d = bytes(150000, 11);
    const uint32_t whole = crc::of(d.data(), d.size());
    // Cuts at 0 and 150000 leave one piece empty; its checksum of 0 must be neutral on either
    // side.
    for (size_t cut : {0u, 1u, 4095u, 70000u, 149999u, 150000u}) {
        const uint32_t a = crc::of(d.data(), cut), b = crc::of(d.data() + cut, d.size() - cut);
        CHECK(crc::extend(a, d.data() + cut, d.size() - cut) == whole);
        // combine sees no data, so it needs the second piece's byte length to advance the first
        // checksum past it.
        CHECK(crc::combine(a, b, d.size() - cut) == whole);
    }
}

CHECK_MAIN()
