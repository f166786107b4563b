// The footer of a Parquet file, read and written without Python: "PAR1", column
// chunks, the Thrift-encoded (compact protocol) FileMetaData, its 4-byte
// little-endian length and "PAR1". Chunk offsets are absolute and readers skip
// bytes no footer points at, so a writer can put new row groups and a new
// footer after the end of a file without touching a byte of it.
//
// Only what appending needs is decoded: the row count and the row groups (their
// rows and the byte ranges they use). Every other field, and each row group, is
// kept as its encoded bytes and written back unchanged, so a hostile footer
// costs at most its own size in memory: counts are bounded by the bytes left,
// skipping allocates nothing, and a failed allocation reads as a bad footer.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace lumora::storage::parquet {

struct Bad {}; // bytes that do not parse or do not describe a sound file

// Thrift compact-protocol field types (plain constants: they mix with the uint8_t read off the wire).
constexpr uint8_t T_STOP = 0;
constexpr uint8_t T_TRUE = 1;
constexpr uint8_t T_FALSE = 2;
constexpr uint8_t T_BYTE = 3;
constexpr uint8_t T_I16 = 4;
constexpr uint8_t T_I32 = 5;
constexpr uint8_t T_I64 = 6;
constexpr uint8_t T_DOUBLE = 7;
constexpr uint8_t T_BINARY = 8;
constexpr uint8_t T_LIST = 9;
constexpr uint8_t T_SET = 10;
constexpr uint8_t T_MAP = 11;
constexpr uint8_t T_STRUCT = 12;

constexpr int kMaxDepth = 32;
inline constexpr char kMagic[4] = {'P', 'A', 'R', '1'};

// Key-value entry by which this library marks a footer it wrote: "<offset of the
// footer's first byte> <index of the first row group it appended>". The offset
// tells a footer of ours at its place from a copy of one found elsewhere (inside
// a stored value, say), which a crash recovery must never cut back to.
inline constexpr char kMarkKey[] = "lumora.metrics.footer";

// FileMetaData fields.
constexpr int16_t kSchema = 2, kNumRows = 3, kRowGroups = 4, kKeyValue = 5;
// RowGroup fields.
constexpr int16_t kColumns = 1, kRgRows = 3, kRgOffset = 5, kOrdinal = 7;
// ColumnChunk fields, and the ColumnMetaData in field 3.
constexpr int16_t kFilePath = 1, kCcOffset = 2, kMeta = 3, kOffsetIndex = 4, kOffsetIndexLen = 5, kColumnIndex = 6,
                  kColumnIndexLen = 7;
constexpr int16_t kCompressed = 7, kDataPage = 9, kIndexPage = 10, kDictPage = 11, kBloom = 14, kBloomLen = 15;

class Reader {
public:
    Reader(const char *p, size_t n) : p_((const uint8_t *) p), end_(p_ + n) {}
    bool done() const { return p_ == end_; }
    const char *pos() const { return (const char *) p_; }
    size_t left() const { return (size_t) (end_ - p_); }
    bool bool_value() const { return bool_; }

    uint8_t byte() {
        if (p_ == end_) throw Bad{};
        return *p_++;
    }
    uint64_t varint() {
        uint64_t r = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            uint8_t b = byte();
            r |= (uint64_t) (b & 0x7f) << shift;
            if (!(b & 0x80)) return r;
        }
        throw Bad{};
    }
    static int64_t zigzag(uint64_t u) { return (int64_t) (u >> 1) ^ -(int64_t) (u & 1); }
    // A count of elements, each of which takes at least a byte.
    size_t count() {
        uint64_t n = varint();
        if (n > left()) throw Bad{};
        return (size_t) n;
    }
    int64_t read_int(uint8_t t) {
        if (t == T_BYTE) return (int8_t) byte();
        if (t == T_I16 || t == T_I32 || t == T_I64) return zigzag(varint());
        throw Bad{};
    }
    std::string read_binary() {
        size_t n = count();
        std::string s((const char *) p_, n);
        p_ += n;
        return s;
    }
    size_t list_header(uint8_t &elem) {
        uint8_t h = byte();
        size_t n = h >> 4;
        if (n == 15) n = count();
        else if (n > left()) throw Bad{};
        elem = h & 0x0f;
        return n;
    }

    // Hands each field of a struct to on_field(id, type), which reads it and
    // returns true, or returns false to have it skipped. A boolean field comes
    // as T_TRUE, its value in bool_value().
    template <class F> void walk_struct(int depth, F &&on_field) {
        if (depth > kMaxDepth) throw Bad{};
        int16_t last = 0;
        for (;;) {
            uint8_t h = byte();
            if (h == T_STOP) return;
            uint8_t t = h & 0x0f, delta = h >> 4;
            int64_t fid = delta ? last + delta : zigzag(varint());
            if (fid < -32768 || fid > 32767) throw Bad{};
            last = (int16_t) fid;
            if (t == T_TRUE || t == T_FALSE) {
                bool_ = t == T_TRUE;
                t = T_TRUE;
            }
            if (!on_field(last, t) && t != T_TRUE) skip(t, depth + 1);
        }
    }

    void skip(uint8_t t, int depth) {
        if (depth > kMaxDepth) throw Bad{};
        switch (t) {
            case T_TRUE:
            case T_FALSE:
            case T_BYTE: byte(); break;
            case T_I16:
            case T_I32:
            case T_I64: varint(); break;
            case T_DOUBLE:
                if (left() < 8) throw Bad{};
                p_ += 8;
                break;
            case T_BINARY: p_ += count(); break;
            case T_LIST:
            case T_SET: {
                uint8_t elem = 0;
                size_t n = list_header(elem);
                for (size_t i = 0; i < n; ++i) skip(elem, depth + 1);
                break;
            }
            case T_MAP: {
                size_t n = count();
                uint8_t kv = n ? byte() : 0;
                for (size_t i = 0; i < n; ++i) {
                    skip(kv >> 4, depth + 1);
                    skip(kv & 0x0f, depth + 1);
                }
                break;
            }
            case T_STRUCT: walk_struct(depth, [](int16_t, uint8_t) { return false; }); break;
            default: throw Bad{};
        }
    }

private:
    const uint8_t *p_, *end_;
    bool bool_ = false;
};

class Writer {
public:
    std::string out;
    static uint64_t zig(int64_t x) { return ((uint64_t) x << 1) ^ (uint64_t) (x >> 63); }
    void varint(uint64_t u) {
        while (u >= 0x80) {
            out.push_back((char) (u | 0x80));
            u >>= 7;
        }
        out.push_back((char) u);
    }
    // A field header; `last` is the id of the struct's previous field.
    void field(int16_t id, uint8_t t, int16_t &last) {
        int delta = id - last;
        if (delta > 0 && delta <= 15) {
            out.push_back((char) (delta << 4 | t));
        } else {
            out.push_back((char) t);
            varint(zig(id));
        }
        last = id;
    }
    void list_header(size_t n, uint8_t elem) {
        if (n < 15) {
            out.push_back((char) (n << 4 | elem));
        } else {
            out.push_back((char) (0xf0 | elem));
            varint(n);
        }
    }
    void binary(const std::string &s) {
        varint(s.size());
        out += s;
    }
    void stop() { out.push_back((char) T_STOP); }
};

struct Range {
    int64_t lo, hi;
};

// A row group kept as its encoded bytes (a struct's encoding does not depend on
// where it sits), with what appending needs of it.
struct Group {
    std::string bytes;
    int64_t rows = -1;
    std::vector<Range> ranges; // what its readers use: column chunks, page indexes, bloom filters
};

// A top-level field of FileMetaData other than the row groups, the row count and
// the key-value list, which keep their places here with empty bytes.
struct Field {
    int16_t id = 0;
    uint8_t type = T_STOP; // T_TRUE/T_FALSE for a boolean: the value is in the type
    std::string raw;       // the value's encoding
};

struct Meta {
    std::vector<Field> fields;
    std::vector<Group> groups;
    std::vector<std::string> key_values; // encoded KeyValue structs, this library's mark left out
    int64_t mark_at = -1;                // from the mark, when there is one
    int64_t own_from = -1;

    const Field *field(int16_t id) const {
        for (const Field &f : fields)
            if (f.id == id) return &f;
        return nullptr;
    }
    // Written by this library at this place: the footer starts at `footer_start`.
    bool ours(int64_t footer_start) const {
        return mark_at == footer_start && own_from >= 0 && own_from <= (int64_t) groups.size();
    }
};

namespace detail {

inline void scan_group(Reader &r, Group &g, int depth) {
    auto add = [&](int64_t off, int64_t len) {
        if (off < 4 || len < 0 || off > INT64_MAX - len) throw Bad{};
        g.ranges.push_back({off, off + len});
    };
    r.walk_struct(depth, [&](int16_t id, uint8_t t) {
        if (id == kRgRows) {
            g.rows = r.read_int(t);
            return true;
        }
        if (id != kColumns) return false;
        uint8_t elem = 0;
        if (t != T_LIST) throw Bad{};
        size_t n = r.list_header(elem);
        if (elem != T_STRUCT || n == 0) throw Bad{};
        for (size_t i = 0; i < n; ++i) {
            int64_t v[16];
            std::fill(std::begin(v), std::end(v), -1);
            int64_t cc[8];
            std::fill(std::begin(cc), std::end(cc), -1);
            r.walk_struct(depth + 2, [&](int16_t cid, uint8_t ct) {
                if (cid == kFilePath) throw Bad{}; // a chunk in another file
                if (cid == kMeta) {
                    if (ct != T_STRUCT) throw Bad{};
                    r.walk_struct(depth + 3, [&](int16_t mid, uint8_t mt) {
                        if (mid != kCompressed && (mid < kDataPage || mid > kBloomLen || mid == 12 || mid == 13))
                            return false;
                        v[mid] = r.read_int(mt);
                        return true;
                    });
                    cc[kMeta] = 1;
                    return true;
                }
                if (cid < kOffsetIndex || cid > kColumnIndexLen) return false;
                cc[cid] = r.read_int(ct);
                return true;
            });
            if (cc[kMeta] < 0 || v[kDataPage] < 0) throw Bad{};
            int64_t start = v[kDataPage];
            for (int16_t fid : {kDictPage, kIndexPage})
                if (v[fid] > 0) start = std::min(start, v[fid]);
            add(start, v[kCompressed]);
            // A bloom filter without its length has no known end: such a file is
            // not extended in place.
            if (v[kBloom] >= 0) add(v[kBloom], v[kBloomLen]);
            if (cc[kOffsetIndex] >= 0) add(cc[kOffsetIndex], cc[kOffsetIndexLen]);
            if (cc[kColumnIndex] >= 0) add(cc[kColumnIndex], cc[kColumnIndexLen]);
        }
        return true;
    });
    if (g.rows < 0) throw Bad{};
}

// Parses "<at> <own_from>".
inline bool parse_mark(const std::string &s, int64_t &at, int64_t &own) {
    int64_t v[2] = {0, 0};
    size_t i = 0;
    for (int k = 0; k < 2; ++k) {
        if (k == 1) {
            if (i >= s.size() || s[i] != ' ') return false;
            ++i;
        }
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 18) v[k] = v[k] * 10 + (s[i++] - '0');
        if (i == start) return false;
    }
    if (i != s.size()) return false;
    at = v[0];
    own = v[1];
    return true;
}

inline Meta parse_unchecked(const char *data, size_t size) {
    Reader r(data, size);
    Meta m;
    bool listed = false, counted = false;
    std::vector<bool> seen(1 << 16);
    r.walk_struct(0, [&](int16_t id, uint8_t t) {
        if (seen[(uint16_t) id]) throw Bad{}; // a field twice
        seen[(uint16_t) id] = true;
        Field f;
        f.id = id;
        f.type = t == T_TRUE ? (r.bool_value() ? T_TRUE : T_FALSE) : t;
        if (id == kRowGroups) {
            uint8_t elem = 0;
            if (t != T_LIST) throw Bad{};
            listed = true;
            size_t n = r.list_header(elem);
            if (elem != T_STRUCT) throw Bad{};
            for (size_t i = 0; i < n; ++i) {
                const char *start = r.pos();
                Group g;
                scan_group(r, g, 2);
                g.bytes.assign(start, (size_t) (r.pos() - start));
                m.groups.push_back(std::move(g));
            }
        } else if (id == kNumRows) {
            r.read_int(t);
            counted = true;
        } else if (id == kKeyValue) {
            uint8_t elem = 0;
            if (t != T_LIST) throw Bad{};
            size_t n = r.list_header(elem);
            if (elem != T_STRUCT) throw Bad{};
            for (size_t i = 0; i < n; ++i) {
                const char *start = r.pos();
                std::string key, value;
                r.walk_struct(2, [&](int16_t kid, uint8_t kt) {
                    if ((kid != 1 && kid != 2) || kt != T_BINARY) return false;
                    (kid == 1 ? key : value) = r.read_binary();
                    return true;
                });
                if (key == kMarkKey) {
                    if (!parse_mark(value, m.mark_at, m.own_from)) m.mark_at = m.own_from = -1;
                    continue;
                }
                m.key_values.emplace_back(start, (size_t) (r.pos() - start));
            }
        } else if (t != T_TRUE) {
            const char *start = r.pos();
            r.skip(t, 1);
            f.raw.assign(start, (size_t) (r.pos() - start));
        }
        m.fields.push_back(std::move(f));
        return true;
    });
    if (!r.done() || !listed || !counted || !m.field(kSchema)) throw Bad{};
    return m;
}

// Copies a struct, handing each field to edit(id, type, reader, writer, last),
// which either writes it (header and value) and returns true, or returns false
// to have it copied unchanged.
template <class F> void copy_struct(Reader &r, Writer &w, int depth, F &&edit) {
    int16_t last = 0;
    r.walk_struct(depth, [&](int16_t id, uint8_t t) {
        uint8_t wt = t == T_TRUE ? (r.bool_value() ? T_TRUE : T_FALSE) : t;
        if (edit(id, t, r, w, last)) return true;
        w.field(id, wt, last);
        if (t == T_TRUE) return true;
        const char *start = r.pos();
        r.skip(t, depth + 1);
        w.out.append(start, (size_t) (r.pos() - start));
        return true;
    });
    w.stop();
}

} // namespace detail

// The FileMetaData in `data`. Bad when it does not parse, lacks what a Parquet
// reader requires, refers to another file or has a range of unknown length.
inline Meta parse(const char *data, size_t size) {
    try {
        return detail::parse_unchecked(data, size);
    } catch (const std::bad_alloc &) {
        throw Bad{};
    } catch (const std::length_error &) {
        throw Bad{};
    }
}

// Rewrites the row group's file offsets through `map` (applied to its ranges as
// well) and, when ordinal >= 0, renumbers it (dropping the ordinal where it would
// not fit its 16 bits).
template <class Map> void remap(Group &g, Map &&map, int64_t ordinal) {
    using detail::copy_struct;
    Reader r(g.bytes.data(), g.bytes.size());
    Writer w;
    auto offset = [&](uint8_t t, Reader &rr, Writer &ww, int16_t id, int16_t &last) {
        int64_t v = rr.read_int(t);
        uint8_t wt = t == T_BYTE ? T_I64 : t; // written as the integer type it was
        ww.field(id, wt, last);
        ww.varint(Writer::zig(map(v)));
    };
    copy_struct(r, w, 1, [&](int16_t id, uint8_t t, Reader &rr, Writer &ww, int16_t &last) {
        if (id == kRgOffset && t != T_TRUE) {
            offset(t, rr, ww, id, last);
            return true;
        }
        if (id == kOrdinal && t != T_TRUE) {
            rr.read_int(t);
            if (ordinal < 0) return false;
            if (ordinal <= 32767) {
                ww.field(id, T_I16, last);
                ww.varint(Writer::zig(ordinal));
            }
            return true;
        }
        if (id != kColumns || t != T_LIST) return false;
        uint8_t elem = 0;
        size_t n = rr.list_header(elem);
        if (elem != T_STRUCT) throw Bad{};
        ww.field(id, T_LIST, last);
        ww.list_header(n, elem);
        for (size_t i = 0; i < n; ++i) {
            copy_struct(rr, ww, 3, [&](int16_t cid, uint8_t ct, Reader &r2, Writer &w2, int16_t &l2) {
                if ((cid == kCcOffset || cid == kOffsetIndex || cid == kColumnIndex) && ct != T_TRUE) {
                    offset(ct, r2, w2, cid, l2);
                    return true;
                }
                if (cid != kMeta || ct != T_STRUCT) return false;
                w2.field(cid, T_STRUCT, l2);
                copy_struct(r2, w2, 4, [&](int16_t mid, uint8_t mt, Reader &r3, Writer &w3, int16_t &l3) {
                    if ((mid == kDataPage || mid == kIndexPage || mid == kDictPage || mid == kBloom) && mt != T_TRUE) {
                        offset(mt, r3, w3, mid, l3);
                        return true;
                    }
                    return false;
                });
                return true;
            });
        }
        return true;
    });
    if (!r.done()) throw Bad{};
    g.bytes = std::move(w.out);
    for (Range &x : g.ranges) {
        int64_t lo = map(x.lo);
        x.hi = lo + (x.hi - x.lo);
        x.lo = lo;
    }
}

// Adds delta to the offsets in [lo, hi).
inline void shift(Group &g, int64_t lo, int64_t hi, int64_t delta, int64_t ordinal) {
    remap(g, [&](int64_t v) { return v >= lo && v < hi ? v + delta : v; }, ordinal);
}

struct Mark {
    int64_t at = -1; // where the footer's first byte will be; < 0: no mark
    int64_t own_from = 0;
};

// The metadata with these row groups (and their row count) and, with a mark,
// this library's mark in its key-value list.
inline std::string metadata(const Meta &m, const std::vector<const Group *> &groups, const Mark &mark) {
    Writer w;
    int16_t last = 0;
    std::vector<const Field *> order;
    bool has_kv = false;
    for (const Field &f : m.fields) has_kv |= f.id == kKeyValue;
    Field kv;
    kv.id = kKeyValue;
    kv.type = T_LIST;
    for (const Field &f : m.fields) {
        if (!has_kv && f.id > kKeyValue && (order.empty() || order.back()->id <= kKeyValue)) order.push_back(&kv);
        order.push_back(&f);
    }
    if (!has_kv && (order.empty() || order.back()->id < kKeyValue)) order.push_back(&kv);
    for (const Field *f : order) {
        if (f->id == kRowGroups) {
            w.field(f->id, T_LIST, last);
            w.list_header(groups.size(), T_STRUCT);
            for (const Group *g : groups) w.out += g->bytes;
        } else if (f->id == kNumRows) {
            int64_t rows = 0;
            for (const Group *g : groups) rows += g->rows;
            w.field(f->id, T_I64, last);
            w.varint(Writer::zig(rows));
        } else if (f->id == kKeyValue) {
            size_t n = m.key_values.size() + (mark.at >= 0 ? 1 : 0);
            if (n == 0) continue;
            w.field(f->id, T_LIST, last);
            w.list_header(n, T_STRUCT);
            for (const std::string &e : m.key_values) w.out += e;
            if (mark.at >= 0) {
                int16_t kl = 0;
                w.field(1, T_BINARY, kl);
                w.binary(kMarkKey);
                w.field(2, T_BINARY, kl);
                w.binary(std::to_string(mark.at) + " " + std::to_string(mark.own_from));
                w.stop();
            }
        } else {
            w.field(f->id, f->type, last);
            w.out += f->raw;
        }
    }
    w.stop();
    return std::move(w.out);
}

// The end of a file: metadata, its length, the magic.
inline std::string tail(const Meta &m, const std::vector<const Group *> &groups, const Mark &mark) {
    std::string s = metadata(m, groups, mark);
    uint32_t n = (uint32_t) s.size();
    for (int i = 0; i < 4; ++i) s.push_back((char) (n >> (8 * i)));
    s.append(kMagic, 4);
    return s;
}

// The metadata length that the 8 bytes ending a file give; Bad unless they end in the magic.
inline uint32_t footer_length(const char *last8) {
    if (std::memcmp(last8 + 4, kMagic, 4) != 0) throw Bad{};
    uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = len << 8 | (uint8_t) last8[i];
    return len;
}

// Bytes the row groups use, counting bytes shared by several ranges once.
inline int64_t live_bytes(const std::vector<Group> &groups) {
    std::vector<Range> all;
    for (const Group &g : groups) all.insert(all.end(), g.ranges.begin(), g.ranges.end());
    std::sort(all.begin(), all.end(), [](const Range &a, const Range &b) { return a.lo < b.lo; });
    int64_t total = 0, hi = INT64_MIN;
    for (const Range &r : all) {
        if (r.lo >= hi) total += r.hi - r.lo;
        else if (r.hi > hi) total += r.hi - hi;
        hi = std::max(hi, r.hi);
    }
    return total;
}

// The ranges of the row groups merged into disjoint intervals, in file order.
inline std::vector<Range> intervals(const std::vector<Group> &groups) {
    std::vector<Range> all;
    for (const Group &g : groups) all.insert(all.end(), g.ranges.begin(), g.ranges.end());
    std::sort(all.begin(), all.end(), [](const Range &a, const Range &b) { return a.lo < b.lo; });
    std::vector<Range> out;
    for (const Range &r : all) {
        if (!out.empty() && r.lo <= out.back().hi) out.back().hi = std::max(out.back().hi, r.hi);
        else out.push_back(r);
    }
    return out;
}

} // namespace lumora::storage::parquet
