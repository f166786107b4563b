// The Thrift compact codec on footers that pyarrow wrote (checked-in files,
// tests/native/data): skipping a FileMetaData consumes exactly its bytes, the
// footer model reads the rows, row groups and byte ranges pyarrow recorded and
// writes the metadata back byte for byte, and every column chunk starts with a
// page header. Hand-made input covers what a hostile file may hold.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "check.hpp"
#include "lumora/storage/parquet_footer.hpp"
#include "lumora/storage/reclaim.hpp"
#include "lumora/storage/thrift_compact.hpp"

namespace th = lumora::storage::thrift;
namespace pf = lumora::storage::parquet;

namespace {

// One line of footers.txt joined with the file it names. The rows, groups and footer_start are the
// expected values that the tests hold the parsed bytes against.
struct Sample {
    std::string name, bytes;
    int64_t rows = 0, footer_start = 0;
    size_t groups = 0;
};

// A file that cannot be opened gives an empty string, not an error, so callers must check the
// contents. Binary mode keeps Windows from translating line ends, which would shift offsets.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<Sample> samples() {
    std::vector<Sample> out;
    std::istringstream list(slurp(LUMORA_TEST_DATA "/footers.txt"));
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#') continue;
        Sample s;
        std::istringstream f(line);
        // The columns are read in this order and split at white space, so a file name cannot
        // contain a space.
        f >> s.name >> s.rows >> s.groups >> s.footer_start;
        s.bytes = slurp(LUMORA_TEST_DATA "/" + s.name);
        out.push_back(std::move(s));
    }
    return out;
}

// Cuts the metadata out from the end of the file: the last 8 bytes are the length and the magic,
// and the metadata lies just before them. In a file of 1000 bytes with a length of 200 it starts
// at 792. The file must hold at least 8 bytes, or the pointer falls before the buffer.
std::string metadata_of(const Sample &s) {
    const uint32_t len = pf::footer_length(s.bytes.data() + s.bytes.size() - 8);
    return s.bytes.substr(s.bytes.size() - 8 - len, len);
}

} // namespace

TEST(samples_are_there) {
    auto all = samples();
    // The other tests loop over samples() and would pass without checking anything if the list
    // were missing or empty. The exact count rules that out.
    CHECK(all.size() == 4);
    for (const Sample &s : all) CHECK(s.bytes.size() > 1000 && s.bytes.compare(0, 4, "PAR1") == 0);
}

TEST(skipping_consumes_exactly_the_metadata) {
    for (const Sample &s : samples()) {
        const std::string raw = metadata_of(s);
        CHECK((int64_t) (s.bytes.size() - 8 - raw.size()) == s.footer_start);
        th::Reader r(raw.data(), raw.size());
        r.skip(th::T_STRUCT, 0);
        CHECK(r.done());
        // FileMetaData's required fields, in the order pyarrow writes them.
        std::vector<int16_t> ids;
        th::Reader r2(raw.data(), raw.size());
        // The callback only notes the id and returns false without reading the value, which leaves
        // walk_struct to skip it and reach the next field.
        r2.walk_struct(0, [&](int16_t id, uint8_t) {
            ids.push_back(id);
            return false;
        });
        CHECK(ids.size() >= 4 && ids[0] == 1 && ids[1] == 2 && ids[2] == 3 && ids[3] == 4);
        // Cut anywhere, it is refused.
        for (size_t n = 0; n < raw.size(); n += 7) {
            th::Reader cut(raw.data(), n);
            bool threw = false;
            try {
                cut.skip(th::T_STRUCT, 0);
            } catch (th::Bad &) {
                threw = true;
            }
            CHECK(threw);
        }
    }
}

TEST(model_reads_what_pyarrow_recorded) {
    for (const Sample &s : samples()) {
        const std::string raw = metadata_of(s);
        pf::Meta m = pf::parse(raw.data(), raw.size());
        CHECK(m.groups.size() == s.groups);
        int64_t rows = 0;
        for (const pf::Group &g : m.groups) {
            rows += g.rows;
            // A range must start after the 4-byte magic that opens the file, hold at least one
            // byte and end before the footer.
            for (const pf::Range &r : g.ranges) CHECK(r.lo >= 4 && r.lo < r.hi && r.hi <= s.footer_start);
        }
        CHECK(rows == s.rows);
        std::vector<const pf::Group *> all;
        for (const pf::Group &g : m.groups) all.push_back(&g);
        CHECK(pf::metadata(m, all) == raw); // written back byte for byte
        if (s.name == "pandas_default.parquet") CHECK(m.key_value("pandas") != nullptr);
        // Every range that holds pages starts with a page header; the indexes do not.
        int pages = 0;
        for (const pf::Group &g : m.groups)
            for (const pf::Range &r : g.ranges) {
                int64_t head = 0, body = 0;
                if (lumora::storage::metrics::page_header(s.bytes.data() + r.lo, (size_t) (r.hi - r.lo), head, body)) {
                    ++pages;
                    // The header and the page body it announces must both fit in the chunk's
                    // range.
                    CHECK(head + body <= r.hi - r.lo);
                }
            }
        // A lower bound, since index ranges do not count as pages: each row group should bring at
        // least one.
        CHECK(pages >= (int) s.groups);
    }
}

TEST(remap_of_real_groups_round_trips) {
    for (const Sample &s : samples()) {
        const std::string raw = metadata_of(s);
        pf::Meta m = pf::parse(raw.data(), raw.size());
        // g is a copy, so m keeps its groups unchanged while g is shifted.
        for (pf::Group g : m.groups) {
            const pf::Group before = g;
            pf::shift(g, 4, INT64_MAX, 1000, -1);
            for (size_t i = 0; i < g.ranges.size(); ++i) CHECK(g.ranges[i].lo == before.ranges[i].lo + 1000);
            // Moving back must restore the bytes, not only the ranges. Varint lengths can change
            // on the way: an offset of 4 zigzags to 8 and takes one byte, while 1004 gives 2008
            // and takes two.
            pf::shift(g, 4, INT64_MAX, -1000, -1);
            CHECK(g.bytes == before.bytes);
        }
    }
}

TEST(varints_and_hostile_counts) {
    th::Writer w;
    // Zigzag maps 63 to 126 and -64 to 127, the last values that fit in one byte. INT64_MIN maps
    // to the largest unsigned 64-bit value, which needs ten.
    const int64_t values[] = {0, 1, -1, 63, -64, 1LL << 40, INT64_MAX, INT64_MIN};
    for (int64_t v : values) w.varint(th::Writer::zig(v));
    th::Reader r(w.out.data(), w.out.size());
    for (int64_t v : values) CHECK(th::Reader::zigzag(r.varint()) == v);
    CHECK(r.done());
    // Eleven continuation bytes: no varint.
    const std::string long_varint(11, '\x80');
    bool threw = false;
    try {
        // Ten bytes of seven bits already cover 64 bits, so the reader must give up instead of
        // following continuation bits further.
        th::Reader(long_varint.data(), long_varint.size()).varint();
    } catch (th::Bad &) {
        threw = true;
    }
    CHECK(threw);
    // A list claiming four billion elements in a few bytes is refused before any allocation.
    const std::string huge = std::string("\xf9\xff\xff\xff\xff\x0f", 6) + std::string(16, '\0');
    // Still true from the varint case, so it must be cleared or the next check would pass by
    // itself.
    threw = false;
    try {
        th::Reader(huge.data(), huge.size()).skip(th::T_LIST, 0);
    } catch (th::Bad &) {
        threw = true;
    }
    CHECK(threw);
}

TEST(integers_are_bounded_by_their_wire_type) {
    // Writes the raw varint and reads it back as type t. A refusal is reported through ok, and the
    // 0 returned with it means nothing. The cast there keeps both return types the same, as the
    // lambda's deduced type requires.
    auto read = [](uint8_t t, uint64_t wire, bool &ok) {
        th::Writer w;
        w.varint(wire);
        th::Reader r(w.out.data(), w.out.size());
        ok = true;
        try {
            return r.read_int(t);
        } catch (th::Bad &) {
            ok = false;
            return (int64_t) 0;
        }
    };
    struct Case {
        uint8_t type;
        int64_t value;
        bool fits;
    };
    // The casts widen INT32_MAX and INT32_MIN before the addition or subtraction, which would
    // otherwise overflow int. The 16-bit limits need none, as they are already computed as int.
    const Case cases[] = {
        {th::T_I16, INT16_MAX, true},
        {th::T_I16, INT16_MIN, true},
        {th::T_I16, INT16_MAX + 1, false},
        {th::T_I16, INT16_MIN - 1, false},
        {th::T_I32, INT32_MAX, true},
        {th::T_I32, INT32_MIN, true},
        {th::T_I32, (int64_t) INT32_MAX + 1, false},
        {th::T_I32, (int64_t) INT32_MIN - 1, false},
        {th::T_I32, INT64_MAX, false},
        {th::T_I64, INT64_MAX, true},
        {th::T_I64, INT64_MIN, true},
    };
    for (const Case &c : cases) {
        bool ok = false;
        // For example, 32768 is written as 65536, a valid varint. Merely narrowing the decoded
        // value to 16 bits would turn it into -32768, so read_int has to check the range.
        const int64_t v = read(c.type, th::Writer::zig(c.value), ok);
        // The value is compared only when the read was accepted.
        CHECK(ok == c.fits && (!ok || v == c.value));
    }
}

CHECK_MAIN()
