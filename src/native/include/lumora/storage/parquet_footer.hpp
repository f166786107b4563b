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
#include <lumora/storage/thrift_compact.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumora::storage::parquet {

// The codec's names, as the footer model uses them.
using namespace lumora::storage::thrift;

inline constexpr char kMagic[4] = {'P', 'A', 'R', '1'};

// FileMetaData fields.
constexpr int16_t kSchema = 2, kNumRows = 3, kRowGroups = 4, kKeyValue = 5;
// RowGroup fields.
constexpr int16_t kColumns = 1, kRgRows = 3, kRgOffset = 5, kOrdinal = 7;
// ColumnChunk fields, and the ColumnMetaData in field 3.
constexpr int16_t kFilePath = 1, kCcOffset = 2, kMeta = 3, kOffsetIndex = 4, kOffsetIndexLen = 5, kColumnIndex = 6,
                  kColumnIndexLen = 7;
constexpr int16_t kCompressed = 7, kDataPage = 9, kIndexPage = 10, kDictPage = 11, kBloom = 14, kBloomLen = 15;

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

// An entry of the key-value list: its encoding, and its key and value when they are strings.
struct KeyValue {
    std::string bytes, key, value;
};

struct Meta {
    std::vector<Field> fields;
    std::vector<Group> groups;
    std::vector<KeyValue> key_values;

    const Field *field(int16_t id) const {
        for (const Field &f : fields)
            if (f.id == id) return &f;
        return nullptr;
    }
    const KeyValue *key_value(const std::string &key) const {
        for (const KeyValue &kv : key_values)
            if (kv.key == key) return &kv;
        return nullptr;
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
                KeyValue kv;
                r.walk_struct(2, [&](int16_t kid, uint8_t kt) {
                    if ((kid != 1 && kid != 2) || kt != T_BINARY) return false;
                    (kid == 1 ? kv.key : kv.value) = r.read_binary();
                    return true;
                });
                kv.bytes.assign(start, (size_t) (r.pos() - start));
                m.key_values.push_back(std::move(kv));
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

// A key-value entry that a footer gets in place of any entry of the same key,
// or with `remove`, the key left out.
struct Entry {
    std::string key, value;
    bool remove = false;
};

// The metadata with these row groups (and their row count) and, when `set` has
// a key, its entry at the end of the key-value list.
inline std::string metadata(const Meta &m, const std::vector<const Group *> &groups, const Entry &set = {}) {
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
    const bool editing = !set.key.empty(), adding = editing && !set.remove;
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
            size_t n = adding ? 1 : 0;
            for (const KeyValue &e : m.key_values) n += !(editing && e.key == set.key);
            if (n == 0) continue;
            w.field(f->id, T_LIST, last);
            w.list_header(n, T_STRUCT);
            for (const KeyValue &e : m.key_values)
                if (!(editing && e.key == set.key)) w.out += e.bytes;
            if (adding) {
                int16_t kl = 0;
                w.field(1, T_BINARY, kl);
                w.binary(set.key);
                w.field(2, T_BINARY, kl);
                w.binary(set.value);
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
inline std::string tail(const Meta &m, const std::vector<const Group *> &groups, const Entry &set = {}) {
    std::string s = metadata(m, groups, set);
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
