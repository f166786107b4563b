#include <lumora/storage/reclaim.hpp>

#include <algorithm>
#include <cstring>

namespace lumora::storage::metrics {

namespace {

void check(std::error_code err) {
    if (err) throw IoFailure{err};
}

// A file read forward through one buffer of at least a block: what is asked
// for near what was read last costs no read call.
class Window {
public:
    Window(const File &f, int64_t &reads) : f_(f), reads_(reads) { size_ = size_of(f); }
    int64_t size() const { return size_; }

    // The bytes from `pos`, `want` of them or up to the end of the file; `have` says how many.
    const char *get(int64_t pos, int64_t want, int64_t &have) {
        want = std::max<int64_t>(0, std::min(want, size_ - pos));
        if (pos < at_ || pos + want > at_ + (int64_t) n_) {
            const int64_t len = std::min(std::max(want, kBlock), size_ - pos);
            if ((int64_t) buf_.size() < len) buf_.resize((size_t) len);
            size_t got = 0;
            ++reads_;
            check(f_.read_at(pos, buf_.data(), (size_t) len, got));
            at_ = pos;
            n_ = got;
            want = std::min<int64_t>(want, (int64_t) got);
        }
        have = want;
        return buf_.data() + (pos - at_);
    }

    static constexpr int64_t kBlock = 1 << 20;

private:
    const File &f_;
    int64_t &reads_;
    int64_t size_ = 0, at_ = 0;
    size_t n_ = 0;
    std::string buf_;
};

// Bytes given to a page header's parse: more than any header a writer makes
// (its statistics are bounded), few enough to read at once.
constexpr int64_t kHeaderPeek = 64 << 10;

bool page_in(Window &w, int64_t pos, int64_t hi, int64_t &length) {
    int64_t have = 0, head = 0, body = 0;
    const char *p = w.get(pos, std::min(kHeaderPeek, hi - pos), have);
    if (!page_header(p, (size_t) have, head, body) || body > hi - pos - head) return false;
    length = head + body;
    return true;
}

uint32_t le32(const char *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | (uint8_t) p[i];
    return v;
}

// Past the first "PAR1" at `from` or later (the trailer of a footer, maybe):
// that place, or -1 when there is none.
int64_t next_trailer(Window &w, int64_t from) {
    for (int64_t pos = from; pos + 4 <= w.size();) {
        int64_t have = 0;
        const char *p = w.get(pos, Window::kBlock, have);
        for (const char *q = p; q + 4 <= p + have; ++q) {
            q = (const char *) std::memchr(q, 'P', (size_t) (p + have - q));
            if (!q || q + 4 > p + have) break;
            if (std::memcmp(q, pf::kMagic, 4) == 0) return pos + (q - p) + 4;
        }
        if (have < 4) return -1;
        pos += have - 3; // the next look overlaps a magic cut at this one's end
    }
    return -1;
}

// Footers longer than this are not taken for one (their bytes are looked at one by one).
constexpr int64_t kFooterMax = 64 << 20;

// A footer of this length ends at `end`: its length says so and its metadata is one whole struct.
bool footer_ends(Window &w, int64_t end, int64_t len) {
    int64_t have = 0;
    const char *t = w.get(end - 8, 8, have);
    if (have < 8 || (int64_t) le32(t) != len || len > kFooterMax || end - 8 - len < 4) return false;
    const char *p = w.get(end - 8 - len, len, have);
    if (have < len) return false;
    try {
        pf::Reader r(p, (size_t) len);
        r.skip(pf::T_STRUCT, 0);
        return r.done();
    } catch (const pf::Bad &) {
        return false;
    }
}

// The length that the 4 bytes before the magic ending at `end` give.
int64_t said_length(Window &w, int64_t end) {
    int64_t have = 0;
    const char *t = w.get(end - 8, 8, have);
    return have < 8 ? -1 : (int64_t) le32(t);
}

} // namespace

bool reclaim_due(const std::vector<pf::Group> &groups, int64_t footer_start, int64_t times) {
    const int64_t live = pf::live_bytes(groups);
    const int64_t dead = footer_start - 4 - live;
    return dead / std::max<int64_t>(times, 1) > live && dead > kDeadFloor;
}

bool OldHeaders::at(int64_t p) const {
    if (p >= end) return false;
    if (p >= known_to) return true;
    return std::binary_search(places.begin(), places.end(), p);
}

std::vector<int64_t> header_places(const File &f, int64_t limit, int64_t &reads) {
    Window w(f, reads);
    limit = std::min(limit, w.size());
    std::vector<int64_t> out;
    int64_t pos = 4, length = 0;
    while (pos < limit) {
        // Zero bytes (a plan's gaps) start no header: the next span follows them.
        int64_t have = 0;
        const char *z = w.get(pos, std::min<int64_t>(4096, limit - pos), have);
        int64_t zeros = 0;
        while (zeros < have && z[zeros] == 0) ++zeros;
        if (zeros > 0) {
            pos += zeros;
            continue;
        }
        if (page_in(w, pos, w.size(), length)) {
            out.push_back(pos);
            pos += length;
            continue;
        }
        int64_t end = next_trailer(w, pos + 1);
        if (end > 0 && footer_ends(w, end, end - 8 - pos)) {
            pos = end;
            continue;
        }
        // Bytes of no known form: every place of them is looked at, up to a
        // trailer whose footer is whole, past which pages begin again.
        for (;;) {
            const int64_t to = std::min(end > 0 ? end : w.size(), limit);
            for (; pos < to; ++pos)
                if (page_in(w, pos, w.size(), length)) out.push_back(pos);
            if (end <= 0 || pos >= limit || footer_ends(w, end, said_length(w, end))) break;
            end = next_trailer(w, end);
        }
    }
    return out;
}

std::vector<int64_t> page_starts(const File &f, std::vector<pf::Range> ranges, int64_t &reads) {
    Window w(f, reads);
    std::sort(ranges.begin(), ranges.end(), [](const pf::Range &a, const pf::Range &b) { return a.lo < b.lo; });
    std::vector<int64_t> out;
    for (const pf::Range &r : ranges) {
        int64_t length = 0;
        for (int64_t at = r.lo; at < r.hi && page_in(w, at, r.hi, length); at += length) out.push_back(at);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Placement place_spans(const std::vector<pf::Range> &spans, const std::vector<int64_t> &pages, const OldHeaders &old,
                      bool same_file, int64_t from, int64_t budget) {
    Placement P;
    int64_t cursor = from;
    auto first_page = pages.begin();
    for (const pf::Range &s : spans) {
        first_page = std::lower_bound(first_page, pages.end(), s.lo);
        const auto last_page = std::lower_bound(first_page, pages.end(), s.hi);
        auto clear_at = [&](int64_t start) {
            for (auto q = first_page; q != last_page; ++q) {
                const int64_t now = start + (*q - s.lo);
                ++P.tries;
                if (!(same_file && now == *q) && old.at(now)) return false;
            }
            return true;
        };
        int64_t start = -1;
        if (P.tries < budget)
            for (int64_t g = 0; g <= kMaxGap && P.tries < budget; ++g)
                if (clear_at(cursor + g)) {
                    start = cursor + g;
                    break;
                }
        if (start < 0) {
            // No place near: past the replaced file's end no old header can be.
            start = std::max(cursor, old.end);
            P.beyond = true;
        }
        P.starts.push_back(start);
        P.pad += start - cursor;
        cursor = start + (s.hi - s.lo);
    }
    P.end = cursor;
    return P;
}

namespace {

// The ranges merged where they overlap; ranges that only touch (one column
// chunk after another) stay apart, so that each can move on its own.
std::vector<pf::Range> pieces(const std::vector<pf::Group> &groups) {
    std::vector<pf::Range> all;
    for (const pf::Group &g : groups) all.insert(all.end(), g.ranges.begin(), g.ranges.end());
    std::sort(all.begin(), all.end(), [](const pf::Range &a, const pf::Range &b) { return a.lo < b.lo; });
    std::vector<pf::Range> out;
    for (const pf::Range &r : all) {
        if (!out.empty() && r.lo < out.back().hi) out.back().hi = std::max(out.back().hi, r.hi);
        else out.push_back(r);
    }
    return out;
}

// Room past the live bytes that the header places are read for: spans placed
// with gaps reach that far before they would go past the replaced file's end.
constexpr int64_t kSlack = 1 << 20;

} // namespace

ReclaimPlan plan_reclaim(const pf::Meta &base, std::vector<pf::Group> groups, int64_t own_from, const File &src,
                         const File &replaced, bool same_file) {
    ReclaimPlan P;
    P.spans = pieces(groups);
    std::vector<pf::Range> chunk_ranges;
    for (const pf::Group &g : groups) chunk_ranges.insert(chunk_ranges.end(), g.ranges.begin(), g.ranges.end());
    const std::vector<int64_t> pages = page_starts(src, std::move(chunk_ranges), P.reads);

    int64_t live = 0;
    for (const pf::Range &r : P.spans) live += r.hi - r.lo;
    OldHeaders old;
    old.end = size_of(replaced);
    old.known_to = std::min(old.end, 4 + live + kSlack + live / 16);
    old.places = header_places(replaced, old.known_to, P.reads);
    std::sort(old.places.begin(), old.places.end());

    const Placement at = place_spans(P.spans, pages, old, same_file);
    P.starts = at.starts;
    P.pad = at.pad;
    P.in_place = true;
    for (size_t i = 0; i < P.spans.size(); ++i) P.in_place &= P.starts[i] == P.spans[i].lo;
    auto map = [&](int64_t v) -> int64_t {
        auto it =
            std::upper_bound(P.spans.begin(), P.spans.end(), v, [](int64_t x, const pf::Range &r) { return x < r.lo; });
        if (it == P.spans.begin()) return v;
        size_t i = (size_t) (it - P.spans.begin()) - 1;
        return P.starts[i] + std::min(v, P.spans[i].hi) - P.spans[i].lo;
    };
    // Offsets inside a span move with it; one just past it (an old writer's
    // column chunk offset) stays just past it.
    std::vector<const pf::Group *> ptrs;
    for (pf::Group &g : groups) {
        pf::remap(g, map, -1);
        ptrs.push_back(&g);
    }
    P.ending = ending(base, ptrs, at.end, own_from);
    P.groups = std::move(groups);
    return P;
}

void copy_reclaim(const File &src, File &dst, const ReclaimPlan &plan) {
    check(dst.write_at(0, pf::kMagic, 4));
    constexpr int64_t kChunk = 4 << 20;
    // Spans of one row group lie one after the other: read through one buffer.
    int64_t reads = 0;
    Window in(src, reads);
    const std::string zeros((size_t) std::min<int64_t>(kChunk, std::max<int64_t>(plan.pad, 1)), '\0');
    int64_t at = 4;
    auto fill_to = [&](int64_t to) {
        // Written, not left as a hole: every byte of the new file is defined.
        while (at < to) {
            const int64_t n = std::min<int64_t>(to - at, (int64_t) zeros.size());
            check(dst.write_at(at, zeros.data(), (size_t) n));
            at += n;
        }
    };
    for (size_t i = 0; i < plan.spans.size(); ++i) {
        const pf::Range &r = plan.spans[i];
        fill_to(plan.starts[i]);
        for (int64_t lo = r.lo; lo < r.hi;) {
            int64_t have = 0;
            const char *part = in.get(lo, std::min(kChunk, r.hi - lo), have);
            if (have <= 0) throw pf::Bad{}; // the file shrank under us
            check(dst.write_at(at, part, (size_t) have));
            at += have;
            lo += have;
        }
    }
    check(dst.write_at(at, plan.ending.data(), plan.ending.size()));
    check(dst.sync());
}

} // namespace lumora::storage::metrics
