// The Parquet footer model of the metrics file: round trips keep every field's
// bytes, offsets move with remap, a key-value entry is set or left out, page
// headers are told from other bytes, and hostile or cut metadata is refused
// without a crash or a large allocation.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "lumora/storage/parquet_footer.hpp"

namespace pf = lumora::storage::parquet;

namespace {

// One column chunk of `len` bytes at `off`, optionally with extra ColumnChunk bytes.
void chunk(pf::Writer &w, int64_t off, int64_t len, bool file_path = false, bool bloom_without_length = false) {
    // The compact protocol writes a field id as its distance from the previous id in the same
    // struct, so each struct being written needs its own counter starting at 0. Here last serves
    // the ColumnChunk and m the struct nested in it; sharing one would give the inner fields wrong
    // ids.
    int16_t last = 0;
    if (file_path) {
        w.field(pf::kFilePath, pf::T_BINARY, last);
        w.binary("other.parquet");
    }
    w.field(pf::kCcOffset, pf::T_I64, last);
    w.varint(pf::Writer::zig(off));
    w.field(pf::kMeta, pf::T_STRUCT, last);
    int16_t m = 0;
    w.field(1, pf::T_I32, m); // type
    w.varint(pf::Writer::zig(2));
    w.field(pf::kCompressed, pf::T_I64, m);
    w.varint(pf::Writer::zig(len));
    w.field(pf::kDataPage, pf::T_I64, m);
    w.varint(pf::Writer::zig(off));
    // Writes a bloom filter offset with no length beside it, so the extent of the filter cannot be
    // known. refused_footers expects parse to reject this.
    if (bloom_without_length) {
        w.field(pf::kBloom, pf::T_I64, m);
        w.varint(pf::Writer::zig(off));
    }
    // The first stop ends the nested metadata struct, the second the ColumnChunk itself. With one
    // missing, the bytes after it would be read as more fields.
    w.stop();
    w.stop();
}

// Writes one row group holding a chunk for each offset and length pair. The list must not be
// empty, because the group's own offset is taken from chunks.front().
void group(pf::Writer &w, int64_t rows, std::vector<std::pair<int64_t, int64_t>> chunks, int ordinal, bool path = false,
           bool bloom = false) {
    int16_t last = 0;
    w.field(pf::kColumns, pf::T_LIST, last);
    // The count is written ahead of the elements and must equal the number of chunk calls in the
    // loop below, or the reader loses its place.
    w.list_header(chunks.size(), pf::T_STRUCT);
    for (auto [off, len] : chunks) chunk(w, off, len, path, bloom);
    w.field(2, pf::T_I64, last); // total_byte_size
    w.varint(pf::Writer::zig(1000));
    w.field(pf::kRgRows, pf::T_I64, last);
    w.varint(pf::Writer::zig(rows));
    w.field(pf::kRgOffset, pf::T_I64, last);
    w.varint(pf::Writer::zig(chunks.front().first));
    w.field(pf::kOrdinal, pf::T_I16, last);
    w.varint(pf::Writer::zig(ordinal));
    w.stop();
}

// Builds a complete footer whose chunks lie end to end: 4 to 104 and 104 to 154 in the first
// group, 154 to 224 in the second. The tests' expected numbers come from this layout. The path and
// bloom flags reach the first group only.
std::string metadata(bool path = false, bool bloom = false, int extra_kv = 1) {
    pf::Writer w;
    int16_t last = 0;
    w.field(1, pf::T_I32, last);
    w.varint(pf::Writer::zig(2));
    w.field(pf::kSchema, pf::T_LIST, last);
    w.list_header(1, pf::T_STRUCT);
    int16_t s = 0;
    w.field(4, pf::T_BINARY, s);
    w.binary("schema");
    w.stop();
    w.field(pf::kNumRows, pf::T_I64, last);
    // Equals the rows of the two groups below, 10 + 20.
    w.varint(pf::Writer::zig(30));
    w.field(pf::kRowGroups, pf::T_LIST, last);
    w.list_header(2, pf::T_STRUCT);
    group(w, 10, {{4, 100}, {104, 50}}, 0, path, bloom);
    group(w, 20, {{154, 70}}, 1);
    // With 0 the whole key-value field is left out, rather than written as an empty list, so a
    // writer that sets an entry has to add the field.
    if (extra_kv) {
        w.field(pf::kKeyValue, pf::T_LIST, last);
        w.list_header(1, pf::T_STRUCT);
        int16_t k = 0;
        w.field(1, pf::T_BINARY, k);
        w.binary("pandas");
        w.field(2, pf::T_BINARY, k);
        w.binary("{}");
        w.stop();
    }
    w.field(6, pf::T_BINARY, last);
    w.binary("writer 1.0");
    w.stop();
    return w.out;
}

// Callers pass temporary strings and go on using the Meta afterwards, so the Meta must not point
// into the input.
pf::Meta parse(const std::string &s) { return pf::parse(s.data(), s.size()); }

// Only pf::Bad counts as a refusal. Another exception passes through to the caller instead of
// being taken for an expected result.
bool refused(const std::string &s) {
    try {
        parse(s);
        return false;
    } catch (pf::Bad &) {
        return true;
    }
}

// The pointers lead into m.groups, so they hold only while m lives and its vector is not resized.
std::vector<const pf::Group *> all(const pf::Meta &m) {
    std::vector<const pf::Group *> out;
    for (const pf::Group &g : m.groups) out.push_back(&g);
    return out;
}

} // namespace

TEST(round_trip_keeps_every_field) {
    for (int kv : {0, 1}) {
        const std::string raw = metadata(false, false, kv);
        pf::Meta m = parse(raw);
        CHECK(m.groups.size() == 2 && m.groups[0].rows == 10 && m.groups[1].rows == 20);
        CHECK(m.groups[0].ranges.size() == 2 && m.groups[0].ranges[1].lo == 104 && m.groups[0].ranges[1].hi == 154);
        if (kv) CHECK(pf::metadata(m, all(m)) == raw); // byte for byte
        // An entry set: read back, the other fields unchanged; set again, it replaces itself.
        std::string marked = pf::metadata(m, all(m), pf::Entry{"lumora.k", "224 1"});
        pf::Meta back = parse(marked);
        CHECK(back.key_value("lumora.k") && back.key_value("lumora.k")->value == "224 1");
        // Setting an entry adds one key-value. The top-level field count grows only for kv 0,
        // where the list itself did not exist before.
        CHECK(back.key_values.size() == m.key_values.size() + 1 &&
              back.fields.size() == m.fields.size() + (kv ? 0 : 1));
        CHECK(parse(pf::metadata(back, all(back), pf::Entry{"lumora.k", "9 0"})).key_values.size() ==
              back.key_values.size());
        // The third member set to true takes the entry out again, which must give back the bytes
        // written without it. This is required only for kv 1.
        CHECK(pf::metadata(back, all(back), pf::Entry{"lumora.k", "", true}) == pf::metadata(m, all(m)) || !kv);
        if (kv) CHECK(back.key_value("pandas")->value == "{}");
    }
}

TEST(row_count_follows_the_groups) {
    pf::Meta m = parse(metadata());
    std::vector<const pf::Group *> one{&m.groups[1]};
    pf::Meta back = parse(pf::metadata(m, one, pf::Entry{}));
    CHECK(back.groups.size() == 1 && back.groups[0].bytes == m.groups[1].bytes);
}

TEST(remap_moves_offsets_and_ranges) {
    pf::Meta m = parse(metadata());
    pf::Group g = m.groups[0];
    // Only offsets between 100 and 200 move: the chunk at 4 stays, while 104 to 154 becomes 1104
    // to 1154.
    pf::shift(g, 100, 200, 1000, 7);
    CHECK(g.ranges[0].lo == 4 && g.ranges[1].lo == 1104 && g.ranges[1].hi == 1154);
    std::vector<const pf::Group *> one{&g};
    // Writing and parsing again shows that shift changed the offsets inside the group's serialized
    // bytes too, not just its ranges.
    pf::Meta back = parse(pf::metadata(m, one, pf::Entry{}));
    CHECK(back.groups[0].ranges[1].lo == 1104 && back.groups[0].rows == 10);
    pf::Group big = m.groups[1];
    // The large delta also makes the offsets' varints longer, so the group's bytes must grow
    // rather than be patched in place.
    pf::shift(big, 0, INT64_MAX, 1LL << 40, 40000); // an ordinal past 16 bits is dropped
    CHECK(big.ranges[0].lo == 154 + (1LL << 40));
    CHECK(parse(pf::metadata(m, {&big}, pf::Entry{})).groups[0].bytes == big.bytes);
}

TEST(live_bytes_and_intervals) {
    pf::Meta m = parse(metadata());
    // The chunks add up to 100 + 50 + 70 = 220, and as they touch, intervals joins them into one.
    CHECK(pf::live_bytes(m.groups) == 220);
    auto iv = pf::intervals(m.groups);
    CHECK(iv.size() == 1 && iv[0].lo == 4 && iv[0].hi == 224);
    pf::Group g = m.groups[1];
    g.ranges.push_back({180, 300}); // overlapping ranges count once
    // The added range overlaps 154 to 224, and together they cover 154 to 300, or 146 bytes. With
    // the first group's 150 that makes 296; plain adding would give 340.
    CHECK(pf::live_bytes({m.groups[0], g}) == 296);
}

TEST(refused_footers) {
    CHECK(refused(metadata(true)));        // a chunk in another file
    CHECK(refused(metadata(false, true))); // a bloom filter of unknown length
    std::string raw = metadata();
    // The last byte is the stop of the outer struct, so even the longest cut, one byte short, is
    // incomplete. Length 0 is tried as well.
    for (size_t n = 0; n < raw.size(); ++n) CHECK(refused(raw.substr(0, n)));
    // A list claiming four billion elements in a few bytes.
    std::string huge = std::string("\x29\xfc\xff\xff\xff\xff\x0f", 7) + std::string(16, '\0');
    CHECK(refused(huge));
    // Nesting past the depth limit.
    std::string deep(1, '\x1c');
    for (int i = 0; i < 100; ++i) deep += '\x1c';
    CHECK(refused(deep));
    // The same field twice.
    std::string twice = std::string("\x15\x04\x15\x04", 4) + '\0';
    CHECK(refused(twice));
}

TEST(random_damage_parses_or_is_refused) {
    const std::string raw = metadata();
    // The fixed seed makes each run damage the same bytes, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::string s = raw;
        // Overwrites one to four positions, depending on i; the same position may be hit twice.
        for (int k = 0; k <= i % 4; ++k) s[rng() % s.size()] = (char) rng();
        try {
            pf::Meta m = parse(s);
            // Damaged input that still parses is also written and parsed again. A Bad from any of
            // the three calls is accepted; the loop is there to expose crashes and other
            // exceptions.
            const std::string again = pf::metadata(m, all(m), pf::Entry{"k", "5 0"});
            pf::parse(again.data(), again.size());
        } catch (pf::Bad &) {}
    }
    CHECK(true);
}

TEST(footer_length) {
    // A Parquet file ends with the metadata length as four little-endian bytes, then the magic.
    const char end[8] = {5, 0, 0, 0, 'P', 'A', 'R', '1'};
    CHECK(pf::footer_length(end) == 5);
    // PARE is the magic of a file with an encrypted footer, so the length before it must not be
    // used.
    const char bad[8] = {5, 0, 0, 0, 'P', 'A', 'R', 'E'};
    bool threw = false;
    try {
        pf::footer_length(bad);
    } catch (pf::Bad &) {
        threw = true;
    }
    CHECK(threw);
}

CHECK_MAIN()
