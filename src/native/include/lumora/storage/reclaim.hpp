// The reclaim plan: a new file holding the live bytes of the metrics file, laid
// out so that a reader of an old footer gets an error there, never another
// chunk's values. Page headers, the places they hold in a file, and the choice
// of where each live span goes are here; the file's own rules are in
// metrics_file.hpp.
//
// A path reader that read a footer of the replaced file and opens the path again
// (after the rename) reads its chunks at their old offsets in the new file. So
// no page of the new file may start where the replaced file held a page header,
// unless it is that very page left in place. The replaced file's header places
// are read once, in large sequential reads; each span's place is then chosen in
// memory: at the end of the previous span, or a few zero bytes later where a
// page would land on an old header. The search is bounded: spans that find no
// place within it go past the end of the replaced file, where no old header can be.
#pragma once
#include <lumora/storage/metrics_file.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace lumora::storage::metrics {

// ------------------------------------------------------------------ page headers

// PageHeader fields.
constexpr int16_t kPageType = 1, kPageUncompressed = 2, kPageCompressed = 3, kDataHeader = 5, kIndexHeader = 6,
                  kDictHeader = 7, kDataHeaderV2 = 8;

// Whether the bytes begin with a page header a reader would take: a known page
// type, sizes (i32 on the wire, as the format has them) that are not negative
// and the header of that kind. Sets the header's length and the page's
// compressed size after it; both fit an i32, so their sum cannot overflow.
inline bool page_header(const char *data, size_t size, int64_t &header_length, int64_t &compressed) {
    using namespace pf;
    try {
        Reader r(data, size);
        int64_t v[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
        r.walk_struct(1, [&](int16_t id, uint8_t t) {
            // A field of another type than the format's is skipped, as readers do.
            if (id >= kPageType && id <= kPageCompressed && t == T_I32) {
                v[id] = r.read_int(t);
                return true;
            }
            if (id >= kDataHeader && id <= kDataHeaderV2 && t == T_STRUCT) v[id] = 1;
            return false;
        });
        const bool kind = (v[kPageType] == 0 && v[kDataHeader] > 0) || (v[kPageType] == 1 && v[kIndexHeader] > 0) ||
                          (v[kPageType] == 2 && v[kDictHeader] > 0) || (v[kPageType] == 3 && v[kDataHeaderV2] > 0);
        if (!kind || v[kPageUncompressed] < 0 || v[kPageCompressed] < 0) return false;
        header_length = (int64_t) (r.pos() - data);
        compressed = v[kPageCompressed];
        return true;
    } catch (const Bad &) {
        return false;
    }
}

// ------------------------------------------------------------------ when

// Dead bytes a file may hold whatever its size.
constexpr int64_t kDeadFloor = 64 << 10;

// Whether the space of replaced row groups and old footers outweighs the data
// `times` over.
bool reclaim_due(const std::vector<pf::Group> &groups, int64_t footer_start, int64_t times = 1);

// ------------------------------------------------------------------ header places

// Where page headers begin in the file up to `limit` (sorted), walked from the
// magic: page by page, a footer as a whole (found by its trailer), and byte by
// byte through anything else, where every place that reads as a page header
// counts. `reads` counts the read calls.
std::vector<int64_t> header_places(const File &f, int64_t limit, int64_t &reads);

// Where the pages of these ranges begin (sorted): from each range's start, page
// after page; a range whose first bytes are no page header (an index, a bloom
// filter) has none.
std::vector<int64_t> page_starts(const File &f, std::vector<pf::Range> ranges, int64_t &reads);

// ------------------------------------------------------------------ placement

// Where each span goes in the new file, whose first span may start at `from`.
struct Placement {
    std::vector<int64_t> starts; // of each span
    int64_t pad = 0;             // zero bytes between the spans (and before the first)
    int64_t end = 0;             // past the last span
    int64_t tries = 0;           // places looked up
    bool beyond = false;         // some span went past the replaced file's end
};

// What the replaced file held: header places known exactly below `known_to`,
// nothing at or past `end`, and anything in between.
struct OldHeaders {
    std::vector<int64_t> places; // sorted
    int64_t known_to = 0, end = 0;
    bool at(int64_t p) const;
};

// Gaps tried for one span, and places looked up in all, before the spans left go
// past the replaced file's end.
constexpr int64_t kMaxGap = 4096;
constexpr int64_t kTryBudget = 1 << 22;

// The spans (sorted, disjoint) placed one after the other from `from`, each at
// the first place where none of its `pages` (sorted, in the spans' coordinates)
// lands on an old header; with `same_file`, a page that stays where it was is
// that very page and may.
Placement place_spans(const std::vector<pf::Range> &spans, const std::vector<int64_t> &pages, const OldHeaders &old,
                      bool same_file, int64_t from = 4, int64_t budget = kTryBudget);

// ------------------------------------------------------------------ plan

// A new file holding the live bytes of `groups` in file order, then one footer.
struct ReclaimPlan {
    std::vector<pf::Range> spans;  // in the old file
    std::vector<int64_t> starts;   // of each span in the new file
    std::vector<pf::Group> groups; // with their new offsets
    std::string ending;
    int64_t pad = 0;       // zero bytes between the spans (and after the magic)
    bool in_place = false; // every span starts where it was in `src`
    int64_t reads = 0;     // read calls the plan made
};

// The file `src`'s row groups laid out for the new file that replaces
// `replaced` (the same file for a reclaim, the file a rewrite replaces): no page
// of the new file where the replaced file held a page header (but for a page
// left in place by a reclaim). Spans are the row groups' ranges merged where
// they overlap, so that a column chunk can move on its own.
ReclaimPlan plan_reclaim(const pf::Meta &base, std::vector<pf::Group> groups, int64_t own_from, const File &src,
                         const File &replaced, bool same_file);

// Copies per the plan, a bounded chunk at a time, and flushes `dst`.
void copy_reclaim(const File &src, File &dst, const ReclaimPlan &plan);

} // namespace lumora::storage::metrics
