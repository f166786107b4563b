// The reclaim plan: page headers told from other bytes (sizes bounded by their
// wire type), the replaced file's header places read in few calls, and spans
// placed so that no page of the new file starts where the replaced file held a
// page header, at a bounded cost, on files whose row groups repeat byte for byte.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "check.hpp"
#include "scratch_files.hpp"
#include "lumora/storage/reclaim.hpp"

namespace mf = lumora::storage::metrics;
namespace pf = lumora::storage::parquet;
namespace plat = lumora::storage::platform;

namespace {

constexpr int64_t kCap = 1 << 20;

using scratch_files::slurp;

std::string scratch() { return scratch_files::scratch("rc"); }

std::string file_with(plat::File &f, const std::string &bytes) {
    const std::string path = scratch();
    CHECK(!plat::write_file(path, bytes.data(), bytes.size()));
    CHECK(!f.open(path, plat::File::Update));
    return path;
}

// A page header: type, sizes as the given wire type, and the header of the kind.
std::string header(int type, int64_t uncompressed, int64_t compressed, uint8_t size_type = pf::T_I32) {
    pf::Writer w;
    int16_t last = 0;
    w.field(mf::kPageType, pf::T_I32, last);
    w.varint(pf::Writer::zig(type));
    w.field(mf::kPageUncompressed, size_type, last);
    w.varint(pf::Writer::zig(uncompressed));
    w.field(mf::kPageCompressed, size_type, last);
    w.varint(pf::Writer::zig(compressed));
    w.field(type == 2 ? mf::kDictHeader : mf::kDataHeader, pf::T_STRUCT, last);
    int16_t d = 0;
    for (int16_t id = 1; id <= 3; ++id) {
        w.field(id, pf::T_I32, d);
        w.varint(pf::Writer::zig(id == 1 ? 10 : 0));
    }
    w.stop();
    w.stop();
    return w.out;
}

// The pyarrow file's data region written `copies` times, each followed by a
// footer naming every copy so far (as flushes that rewrite the same row groups
// leave a file): every copy's pages sit at the same offsets within it.
struct Repeated {
    std::string bytes;
    pf::Meta meta; // the last footer's
};
Repeated repeated(const char *name, int copies) {
    const std::string src = slurp(std::string(LUMORA_TEST_DATA "/") + name);
    plat::File f;
    file_with(f, src);
    const mf::Footer last = mf::footer_at(f, mf::size_of(f), kCap);
    const std::string region = src.substr(4, (size_t) (last.start - 4));
    Repeated out;
    out.bytes.assign(pf::kMagic, 4);
    std::vector<pf::Group> all;
    for (int c = 0; c < copies; ++c) {
        const int64_t at = (int64_t) out.bytes.size();
        out.bytes += region;
        for (pf::Group g : last.meta.groups) {
            pf::shift(g, 4, INT64_MAX, at - 4, -1);
            all.push_back(g);
        }
        std::vector<const pf::Group *> ptrs;
        for (const pf::Group &g : all) ptrs.push_back(&g);
        out.bytes += mf::ending(last.meta, ptrs, (int64_t) out.bytes.size(), 0);
    }
    out.meta = last.meta;
    out.meta.groups = all;
    return out;
}

// Every place of the file's bytes that reads as a page header.
std::set<int64_t> every_header(const std::string &bytes) {
    std::set<int64_t> out;
    for (size_t i = 4; i < bytes.size(); ++i) {
        int64_t head = 0, body = 0;
        if (mf::page_header(bytes.data() + i, std::min<size_t>(bytes.size() - i, 1 << 16), head, body)) out.insert(i);
    }
    return out;
}

} // namespace

TEST(page_headers_are_told_from_other_bytes) {
    const std::string h = header(0, 100, 40);
    int64_t head = 0, body = 0;
    CHECK(mf::page_header(h.data(), h.size(), head, body) && head == (int64_t) h.size() && body == 40);
    std::string dict = h;
    dict[1] = (char) pf::Writer::zig(2); // a dictionary page without its header
    CHECK(!mf::page_header(dict.data(), dict.size(), head, body));
    for (size_t n = 0; n < h.size(); ++n) CHECK(!mf::page_header(h.data(), n, head, body));
    CHECK(!mf::page_header(h.data() + 1, h.size() - 1, head, body));
}

TEST(page_header_sizes_are_bounded_by_their_wire_type) {
    int64_t head = 0, body = 0;
    // The largest i32 is a size; anything a 32-bit field cannot hold is no header.
    const std::string top = header(0, INT32_MAX, INT32_MAX);
    CHECK(mf::page_header(top.data(), top.size(), head, body) && body == INT32_MAX);
    struct Case {
        int64_t uncompressed, compressed;
        uint8_t type;
    };
    const Case refused[] = {
        {100, (int64_t) INT32_MAX + 1, pf::T_I32},
        {100, INT64_MAX, pf::T_I32},
        {100, INT64_MIN, pf::T_I32},
        {INT64_MAX, 40, pf::T_I32},
        {100, -1, pf::T_I32},
        {100, 40, pf::T_I64}, // not the format's type
        {100, 40000, pf::T_I16},
    };
    for (const Case &c : refused) {
        const std::string h = header(0, c.uncompressed, c.compressed, c.type);
        CHECK(!mf::page_header(h.data(), h.size(), head, body));
    }
}

TEST(header_places_of_real_files) {
    for (const char *name : {"pyarrow_plain.parquet", "pyarrow_nested.parquet", "pyarrow_page_index_v2.parquet"}) {
        const Repeated r = repeated(name, 5);
        plat::File f;
        file_with(f, r.bytes);
        std::vector<pf::Range> ranges;
        for (const pf::Group &g : r.meta.groups) ranges.insert(ranges.end(), g.ranges.begin(), g.ranges.end());
        int64_t reads = 0;
        const std::vector<int64_t> pages = mf::page_starts(f, ranges, reads);
        CHECK(!pages.empty() && reads <= 2);
        reads = 0;
        const std::vector<int64_t> places = mf::header_places(f, mf::size_of(f), reads);
        // Pages and footers are walked: every page of every copy is found, each
        // place found reads as a header, and a few calls read the whole file.
        for (int64_t p : pages) CHECK(std::binary_search(places.begin(), places.end(), p));
        const std::set<int64_t> every = every_header(r.bytes);
        for (int64_t p : places) CHECK(every.count(p) == 1);
        CHECK(reads <= 4 * 5 + 2);
    }
}

TEST(spans_avoid_old_headers_at_a_bounded_cost) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 200; ++round) {
        // Spans of 1-4 pages and old headers at a density from sparse to every few bytes.
        std::vector<pf::Range> spans;
        std::vector<int64_t> pages;
        int64_t at = 4 + (int64_t) (rng() % 5000);
        const int nspans = 1 + (int) (rng() % 300);
        for (int s = 0; s < nspans; ++s) {
            const int64_t len = 20 + (int64_t) (rng() % 400);
            spans.push_back({at, at + len});
            for (int64_t q = at; q < at + len; q += 10 + (int64_t) (rng() % 200)) pages.push_back(q);
            at += len + (int64_t) (rng() % 3 == 0 ? rng() % 300 : 0);
        }
        mf::OldHeaders old;
        old.end = at + (int64_t) (rng() % 10000);
        old.known_to = old.end;
        const int64_t step = 2 + (int64_t) (rng() % 200);
        for (int64_t p = 4; p < old.end; p += 1 + (int64_t) (rng() % step)) old.places.push_back(p);
        const bool same = round % 2 == 0;
        const mf::Placement P = mf::place_spans(spans, pages, old, same);
        CHECK(P.starts.size() == spans.size());
        int64_t cursor = 4, pad = 0;
        for (size_t s = 0; s < spans.size(); ++s) {
            CHECK(P.starts[s] >= cursor);
            pad += P.starts[s] - cursor;
            cursor = P.starts[s] + (spans[s].hi - spans[s].lo);
            for (int64_t q : pages)
                if (q >= spans[s].lo && q < spans[s].hi) {
                    const int64_t now = P.starts[s] + (q - spans[s].lo);
                    CHECK((same && now == q) || !old.at(now));
                }
        }
        CHECK(P.pad == pad && P.end == cursor && P.tries <= mf::kTryBudget + 64);
        if (step > 50) CHECK(!P.beyond); // sparse old headers: every span finds a place near
    }
}

TEST(no_place_near_goes_past_the_old_end) {
    // A header at every place of the replaced file: no gap helps.
    std::vector<pf::Range> spans{{4, 104}, {104, 204}};
    std::vector<int64_t> pages{4, 50, 104, 150};
    mf::OldHeaders old;
    old.end = old.known_to = 3 * mf::kMaxGap;
    for (int64_t p = 4; p < old.end; ++p) old.places.push_back(p);
    mf::Placement P = mf::place_spans(spans, pages, old, false);
    CHECK(P.beyond && P.starts[0] == old.end && P.starts[1] == old.end + 100 && P.pad == old.end - 4);
    CHECK(P.tries <= 2 * (mf::kMaxGap + 1));
    // The same file's pages in place are those very pages.
    P = mf::place_spans(spans, pages, old, true);
    CHECK(!P.beyond && P.starts[0] == 4 && P.starts[1] == 104 && P.pad == 0);
    // Places not read (past known_to) count as headers; a small budget is kept.
    old.places.clear();
    old.known_to = 4;
    P = mf::place_spans(spans, pages, old, false, 4, 10);
    CHECK(P.beyond && P.starts[0] == old.end && P.tries <= 12);
}

TEST(reclaim_of_repeated_groups_lands_no_page_on_an_old_header) {
    for (const char *name : {"pyarrow_plain.parquet", "pyarrow_nested.parquet", "pyarrow_page_index_v2.parquet"}) {
        for (int copies : {2, 9}) {
            const Repeated r = repeated(name, copies);
            plat::File f;
            file_with(f, r.bytes);
            const mf::Footer last = mf::footer_at(f, mf::size_of(f), kCap);
            // The last copy's groups live; the same bytes a copy earlier held the same pages.
            const size_t per = r.meta.groups.size() / (size_t) copies;
            std::vector<pf::Group> keep(last.meta.groups.end() - (long) per, last.meta.groups.end());
            mf::ReclaimPlan plan = mf::plan_reclaim(last.meta, keep, 0, f, f, true);
            CHECK(plan.reads <= 4 * copies + 4);
            plat::File out;
            CHECK(!out.open(scratch(), plat::File::CreateNew));
            mf::copy_reclaim(f, out, plan);
            const mf::Footer placed = mf::footer_at(out, mf::size_of(out), kCap);
            CHECK(placed.ours() && placed.meta.groups.size() == keep.size());
            for (size_t g = 0; g < keep.size(); ++g)
                for (size_t i = 0; i < keep[g].ranges.size(); ++i) {
                    const pf::Range a = keep[g].ranges[i], b = placed.meta.groups[g].ranges[i];
                    CHECK(mf::read_exact(out, b.lo, b.hi - b.lo) == mf::read_exact(f, a.lo, a.hi - a.lo));
                }
            // No page of the new file where the old one held a header.
            const std::string now = mf::read_exact(out, 0, mf::size_of(out));
            const std::set<int64_t> old = every_header(r.bytes);
            int64_t reads = 0;
            std::vector<pf::Range> ranges;
            for (const pf::Group &g : placed.meta.groups) ranges.insert(ranges.end(), g.ranges.begin(), g.ranges.end());
            const std::vector<int64_t> pages = mf::page_starts(out, ranges, reads);
            CHECK(!pages.empty());
            for (int64_t p : pages) CHECK(old.count(p) == 0);
            // The next reclaim walks this file page by page, over the gaps' zeros.
            std::vector<int64_t> places = mf::header_places(out, mf::size_of(out), reads);
            if (std::string(name) != "pyarrow_page_index_v2.parquet") CHECK(places == pages);
            CHECK(mf::size_of(out) < mf::size_of(f) && now.size() == (size_t) mf::size_of(out));
            CHECK(plan.pad > 0 && !plan.in_place);
        }
    }
}

CHECK_MAIN()
