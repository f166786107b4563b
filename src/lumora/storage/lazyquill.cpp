// Background thread that drains a row buffer into one gzip-compressed Parquet
// file. A flush appends its rows as new row groups after the stored ones and
// ends the file with a new footer, so its cost does not grow with the file; the
// small row groups at the end are merged into full ones as they gather, which
// bounds the footer. The previous footer stays whole until the new one is
// complete, so an interruption leaves the previous or the new complete file.
// A new column or type rewrites the file once (temporary file, fsync, rename),
// holding a row group at a time. Batches pyarrow cannot store are set aside as
// JSON lines, an unreadable earlier file is moved aside, and I/O failures are
// retried with back-off while the pending rows are bounded.
#include <lumora/runtime/runtime.hpp>
#include <lumora/storage/console.hpp>
#include <lumora/storage/durable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace rt = lumora::rt;
namespace st = lumora::storage;
namespace nb = nanobind;
using namespace nb::literals;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

constexpr double kPopTimeout = 0.5;
constexpr double kJoinTimeout = 5.0;
constexpr double kDrainSeconds = 2.0; // of the 5 s join, for taking the rows still queued at stop
constexpr double kBackoffFirst = 0.5;
constexpr double kBackoffMax = 30.0;
constexpr long long kPendingFactor = 10; // rows held while writes fail: this many flush intervals
constexpr int kGzipLevel = 1;
constexpr Py_ssize_t kRowGroupRows = 16384; // rows per row group: what a flush holds in memory
constexpr size_t kMaxTail = 32;             // row groups shorter than kRowGroupRows at the end before a merge
constexpr uint32_t kMaxFooter = 64u << 20;
constexpr long long kHeadroomBase = 64LL << 20;
constexpr double kHeadroomFactor = 4.0; // of the bytes of what a flush holds

LUMORA_NAMES(buffer, output_path, flush_interval, flush_seconds, rows, _stop_event, _last_flush, rows_written, flushes,
             errors, _retry_at, _backoff, pop, is_set, set, join, _flush, append, clear, wait, stop, acquire, release,
             discard, add);

struct State {
    rt::Immortal live, rewrite_lock, thread_cls, thread_init, event_cls, path_cls, sleep, pd, pa, pq, json, io, os;
    rt::Immortal schemas; // Arrow schemas of the footers seen, by their metadata without row groups
    rt::Immortal written; // path -> (size, footer) of the last append to it in this process
    st::Printer print;
};
State S;
std::atomic<unsigned long long> tmp_seq{0};

// counter += amount on an instance attribute.
void bump(nb::handle self, const rt::Immortal &counter, nb::handle amount) {
    rt::setattr(self, counter, rt::add(rt::getattr(self, counter), amount));
}
std::string exc_text(const nb::python_error &e) { return rt::str(e.value()); }
bool is_os_error(const nb::python_error &e) { return e.matches(PyExc_OSError); }

// ------------------------------------------------------------------ construction

LUMORA_ARGS(InitArgs, self, buffer, output_path, flush_interval, flush_seconds);
nb::object init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    S.thread_init.get()(self, "daemon"_a = true, "name"_a = "AsyncMetricsWriter");
    rt::setattr(self, N.buffer, a[P::buffer]);
    nb::object path = rt::call1(S.path_cls.get(), a[P::output_path]);
    rt::setattr(self, N.output_path, path);
    rt::setattr(self, N.flush_interval, a[P::flush_interval]);
    rt::setattr(self, N.flush_seconds, a[P::flush_seconds]);
    path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    rt::setattr(self, N.rows, nb::list());
    rt::setattr(self, N._stop_event, rt::steal_or_throw(PyObject_CallNoArgs(S.event_cls.ptr())));
    rt::setattr(self, N._last_flush, rt::py_float(rt::unix_time()));
    nb::object zero = nb::int_(0);
    rt::setattr(self, N.rows_written, zero);
    rt::setattr(self, N.flushes, zero);
    rt::setattr(self, N.errors, zero);
    rt::setattr(self, N._retry_at, nb::float_(0.0));
    rt::setattr(self, N._backoff, nb::float_(0.0));
    return nb::none();
}

// ------------------------------------------------------------------ Parquet footer

// A Parquet file is "PAR1", column chunks, the Thrift-encoded (compact protocol)
// FileMetaData, its 4-byte little-endian length and "PAR1". Chunk offsets are
// absolute, so bytes between chunks are ignored by readers: a flush can write
// its row groups after the referenced data and a new footer after them, and
// leaves the rows already stored untouched.
namespace footer {

enum : uint8_t {
    T_STOP = 0,
    T_TRUE = 1,
    T_FALSE = 2,
    T_BYTE = 3,
    T_I16 = 4,
    T_I32 = 5,
    T_I64 = 6,
    T_DOUBLE = 7,
    T_BINARY = 8,
    T_LIST = 9,
    T_SET = 10,
    T_MAP = 11,
    T_STRUCT = 12
};

struct Bad {}; // metadata that does not parse or does not describe a sound file

// One Thrift value, kept whole so it is written back byte for byte.
struct Value {
    uint8_t type = T_STOP;
    int16_t id = 0;          // the field id, for a field of a struct
    int64_t num = 0;         // integers, booleans (1/0) and the bits of a double
    std::string bin;         // binary and string
    uint8_t elem = 0;        // element type of a list or set; key << 4 | value of a map
    std::vector<Value> kids; // fields of a struct, elements, or keys and values alternately

    Value *field(int16_t fid) {
        for (Value &k : kids)
            if (k.id == fid) return &k;
        return nullptr;
    }
    const Value *field(int16_t fid) const { return const_cast<Value *>(this)->field(fid); }
    bool is_int() const { return type == T_BYTE || type == T_I16 || type == T_I32 || type == T_I64; }
};

constexpr int kMaxDepth = 32;

class Reader {
public:
    Reader(const char *p, size_t n) : p_((const uint8_t *) p), end_(p_ + n) {}
    bool done() const { return p_ == end_; }
    const char *pos() const { return (const char *) p_; }

    Value read_struct(int depth) {
        Value v;
        v.type = T_STRUCT;
        walk_struct(depth, [&](int16_t fid, uint8_t t) {
            Value f = t == T_TRUE ? Value{} : read_value(t, depth + 1);
            if (t == T_TRUE) {
                f.type = T_TRUE;
                f.num = bool_;
            }
            f.id = fid;
            v.kids.push_back(std::move(f));
            return true;
        });
        return v;
    }

    // Hands each field of a struct to on_field(id, type), which reads it and
    // returns true, or returns false to have it skipped. A boolean field comes
    // as T_TRUE, its value in bool_.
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

    int64_t read_int(uint8_t t) {
        if (t == T_BYTE) return (int8_t) byte();
        if (t == T_I16 || t == T_I32 || t == T_I64) return zigzag(varint());
        throw Bad{};
    }

    size_t list_header(uint8_t &elem) {
        uint8_t h = byte();
        size_t n = h >> 4;
        if (n == 15) n = count();
        else if (n > (size_t) (end_ - p_)) throw Bad{};
        elem = h & 0x0f;
        return n;
    }

    Value read_value(uint8_t t, int depth) {
        if (depth > kMaxDepth) throw Bad{};
        Value v;
        v.type = t;
        switch (t) {
            case T_TRUE:
            case T_FALSE: // an element of a list: one byte
                v.type = T_TRUE;
                v.num = byte() == 1;
                break;
            case T_BYTE:
            case T_I16:
            case T_I32:
            case T_I64: v.num = read_int(t); break;
            case T_DOUBLE:
                if (end_ - p_ < 8) throw Bad{};
                for (int i = 7; i >= 0; --i) v.num = (int64_t) (((uint64_t) v.num << 8) | p_[i]);
                p_ += 8;
                break;
            case T_BINARY: {
                size_t n = count();
                v.bin.assign((const char *) p_, n);
                p_ += n;
                break;
            }
            case T_LIST:
            case T_SET: {
                size_t n = list_header(v.elem);
                v.kids.reserve(n);
                for (size_t i = 0; i < n; ++i) v.kids.push_back(read_value(v.elem, depth + 1));
                break;
            }
            case T_MAP: {
                size_t n = count();
                if (n) v.elem = byte();
                for (size_t i = 0; i < n; ++i) {
                    v.kids.push_back(read_value(v.elem >> 4, depth + 1));
                    v.kids.push_back(read_value(v.elem & 0x0f, depth + 1));
                }
                break;
            }
            case T_STRUCT: {
                Value s = read_struct(depth);
                v.kids = std::move(s.kids);
                break;
            }
            default: throw Bad{};
        }
        return v;
    }

private:
    const uint8_t *p_, *end_;
    bool bool_ = false;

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
    size_t count() {
        uint64_t n = varint();
        if (n > (uint64_t) (end_ - p_)) throw Bad{}; // every element takes at least a byte
        return (size_t) n;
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
                if (end_ - p_ < 8) throw Bad{};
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
};

// FileMetaData fields.
constexpr int16_t kSchema = 2, kNumRows = 3, kRowGroups = 4;
// RowGroup fields.
constexpr int16_t kColumns = 1, kRgRows = 3, kRgOffset = 5, kOrdinal = 7;
// ColumnChunk fields, and the ColumnMetaData in field 3.
constexpr int16_t kFilePath = 1, kCcOffset = 2, kMeta = 3, kOffsetIndex = 4, kOffsetIndexLen = 5, kColumnIndex = 6,
                  kColumnIndexLen = 7;
constexpr int16_t kCompressed = 7, kDataPage = 9, kIndexPage = 10, kDictPage = 11, kBloom = 14, kBloomLen = 15;

const char kMagic[] = "PAR1";

struct Range {
    int64_t lo, hi;
};

// A row group kept as its encoded bytes (a struct's encoding does not depend
// on where it sits), with what the appending needs of it.
struct Group {
    std::string bytes;
    int64_t rows = -1;
    std::vector<Range> ranges; // what its readers use: column chunks, page indexes, bloom filters
};

// FileMetaData: the row groups apart, the other fields whole (field 4 is an
// empty placeholder that keeps its place).
struct Meta {
    Value top;
    std::vector<Group> groups;
};

void scan_group(Reader &r, Group &g, int depth) {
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
            if (v[kBloom] >= 0) add(v[kBloom], v[kBloomLen]);
            if (cc[kOffsetIndex] >= 0) add(cc[kOffsetIndex], cc[kOffsetIndexLen]);
            if (cc[kColumnIndex] >= 0) add(cc[kColumnIndex], cc[kColumnIndexLen]);
        }
        return true;
    });
    if (g.rows < 0) throw Bad{};
}

Meta parse(const std::string &bytes) {
    Reader r(bytes.data(), bytes.size());
    Meta m;
    m.top.type = T_STRUCT;
    bool listed = false;
    r.walk_struct(0, [&](int16_t id, uint8_t t) {
        Value f;
        if (id == kRowGroups) {
            if (t != T_LIST || listed) throw Bad{};
            listed = true;
            size_t n = r.list_header(f.elem);
            if (f.elem != T_STRUCT) throw Bad{};
            for (size_t i = 0; i < n; ++i) {
                const char *start = r.pos();
                Group g;
                scan_group(r, g, 2);
                g.bytes.assign(start, (size_t) (r.pos() - start));
                m.groups.push_back(std::move(g));
            }
            f.type = T_LIST;
        } else if (t == T_TRUE) {
            f.type = T_TRUE;
        } else {
            f = r.read_value(t, 1);
        }
        f.id = id;
        m.top.kids.push_back(std::move(f));
        return true;
    });
    if (!r.done() || !listed || !m.top.field(kSchema)) throw Bad{};
    const Value *n = m.top.field(kNumRows);
    if (!n || !n->is_int()) throw Bad{};
    return m;
}

bool same(const Value &a, const Value &b) {
    if (a.type != b.type || a.id != b.id || a.num != b.num || a.elem != b.elem || a.bin != b.bin ||
        a.kids.size() != b.kids.size())
        return false;
    for (size_t i = 0; i < a.kids.size(); ++i)
        if (!same(a.kids[i], b.kids[i])) return false;
    return true;
}

class Writer {
public:
    std::string out;
    // At the top level, field 4 is written as the given row groups.
    void write_struct(const Value &v, const std::vector<const Group *> *groups = nullptr) {
        int16_t last = 0;
        for (const Value &f : v.kids) {
            uint8_t t = f.type == T_TRUE ? (f.num ? T_TRUE : T_FALSE) : f.type;
            int delta = f.id - last;
            if (delta > 0 && delta <= 15) {
                out.push_back((char) (delta << 4 | t));
            } else {
                out.push_back((char) t);
                varint(zig(f.id));
            }
            last = f.id;
            if (groups && f.id == kRowGroups) {
                list_header(groups->size(), T_STRUCT);
                for (const Group *g : *groups) out += g->bytes;
            } else if (f.type != T_TRUE) {
                write_value(f);
            }
        }
        out.push_back((char) T_STOP);
    }

private:
    static uint64_t zig(int64_t x) { return ((uint64_t) x << 1) ^ (uint64_t) (x >> 63); }
    void varint(uint64_t u) {
        while (u >= 0x80) {
            out.push_back((char) (u | 0x80));
            u >>= 7;
        }
        out.push_back((char) u);
    }
    void list_header(size_t n, uint8_t elem) {
        if (n < 15) {
            out.push_back((char) (n << 4 | elem));
        } else {
            out.push_back((char) (0xf0 | elem));
            varint(n);
        }
    }
    void write_value(const Value &v) {
        switch (v.type) {
            case T_TRUE: out.push_back((char) (v.num ? 1 : 2)); break;
            case T_BYTE: out.push_back((char) v.num); break;
            case T_I16:
            case T_I32:
            case T_I64: varint(zig(v.num)); break;
            case T_DOUBLE:
                for (int i = 0; i < 8; ++i) out.push_back((char) ((uint64_t) v.num >> (8 * i)));
                break;
            case T_BINARY:
                varint(v.bin.size());
                out += v.bin;
                break;
            case T_LIST:
            case T_SET:
                list_header(v.kids.size(), v.elem);
                for (const Value &k : v.kids) write_value(k);
                break;
            case T_MAP:
                varint(v.kids.size() / 2);
                if (!v.kids.empty()) out.push_back((char) v.elem);
                for (const Value &k : v.kids) write_value(k);
                break;
            case T_STRUCT: write_struct(v); break;
            default: throw Bad{};
        }
    }
};

// Adds delta to the row group's offsets that lie in [lo, hi) and, when
// ordinal >= 0, renumbers it.
void shift(Group &g, int64_t lo, int64_t hi, int64_t delta, int64_t ordinal) {
    Reader r(g.bytes.data(), g.bytes.size());
    Value rg = r.read_struct(1);
    auto move = [&](Value *f) {
        if (f && f->is_int() && f->num >= lo && f->num < hi) f->num += delta;
    };
    move(rg.field(kRgOffset));
    for (Value &cc : rg.field(kColumns)->kids) {
        for (int16_t fid : {kCcOffset, kOffsetIndex, kColumnIndex}) move(cc.field(fid));
        Value *meta = cc.field(kMeta);
        for (int16_t fid : {kDataPage, kIndexPage, kDictPage, kBloom}) move(meta->field(fid));
    }
    if (Value *ord = rg.field(kOrdinal); ord && ordinal >= 0) {
        if (ordinal > 32767) rg.kids.erase(rg.kids.begin() + (ord - rg.kids.data()));
        else ord->num = ordinal;
    }
    Writer w;
    w.write_struct(rg);
    g.bytes = std::move(w.out);
    for (Range &x : g.ranges)
        if (x.lo >= lo && x.lo < hi) x.lo += delta, x.hi += delta;
}

// The footer that ends a file: metadata with these row groups, length, magic.
std::string tail_bytes(const Value &top, const std::vector<const Group *> &groups) {
    Value t = top;
    int64_t rows = 0;
    for (const Group *g : groups) rows += g->rows;
    t.field(kNumRows)->num = rows;
    Writer w;
    w.write_struct(t, &groups);
    std::string s = std::move(w.out);
    uint32_t n = (uint32_t) s.size();
    for (int i = 0; i < 4; ++i) s.push_back((char) (n >> (8 * i)));
    s.append(kMagic, 4);
    return s;
}

} // namespace footer

// ------------------------------------------------------------------ flush

// Temporary files of writers whose process is gone (killed mid-write).
void remove_stale_temps(nb::handle self) {
    nb::object path = rt::getattr(self, N.output_path);
    std::string dir = st::fs_bytes(path.attr("parent"));
    std::string prefix = "." + st::fs_bytes(path.attr("name")) + ".tmp-";
    nb::gil_scoped_release nogil;
    st::platform::remove_dead_temporaries(dir, prefix);
}

nb::object table_from_rows(nb::handle rows) {
    nb::object df = S.pd.get().attr("DataFrame")(rows);
    // One converter thread: the writer starts no threads of its own.
    return S.pa.get().attr("Table").attr("from_pandas")(df, "preserve_index"_a = false, "nthreads"_a = 1);
}

// Near an address-space limit, Arrow's Parquet encoders can use a failed
// allocation unchecked and crash the process. A write that may not fit is put
// off like any failed write, so the rows wait for room instead.
void ensure_room(nb::handle batch) {
    long long left = st::platform::address_space_headroom();
    if (left < 0) return;
    double rows = std::max(1.0, rt::to_double(batch.attr("num_rows")));
    double per_row = rt::to_double(batch.attr("nbytes")) / rows + 1.0;
    double need = (double) kHeadroomBase + kHeadroomFactor * per_row * (rows + (double) kRowGroupRows);
    if ((double) left >= need) return;
    PyErr_Format(PyExc_MemoryError,
                 "not enough memory to write the metrics file: %lld MiB left under the process's memory limit, "
                 "%lld MiB wanted",
                 left >> 20, (long long) (need / 1048576.0) + 1);
    throw nb::python_error();
}

// Corrupt or foreign content, as opposed to a failing disk or a lack of memory.
bool unreadable(const nb::python_error &e) {
    return e.matches(PyExc_Exception) && !is_os_error(e) && !e.matches(PyExc_MemoryError);
}

// A file that exists but is not Parquet is renamed aside (never deleted) so writing can go on.
void move_aside(const std::string &p, const nb::python_error &e) {
    std::string aside;
    for (long n = 1;; ++n) {
        aside = p + ".unreadable-" + std::to_string(n);
        if (!st::path_exists(aside)) break;
    }
    st::rename_durable(p, aside);
    S.print.warning("Unreadable metrics file moved aside (" + exc_text(e) + "): " + rt::str(st::fs_text(aside)));
}

// Calls close() on scope exit without disturbing an exception in flight.
struct Closer {
    nb::object obj;
    void close() {
        if (!obj.is_valid() || obj.is_none()) return;
        nb::object o = std::move(obj);
        rt::keep_error([&] { o.attr("close")(); });
    }
    ~Closer() { close(); }
};

// The table laid out as `schema`: columns in its order, missing ones null,
// others cast to the promoted type.
nb::object conform(nb::handle table, nb::handle schema) {
    nb::object ts = table.attr("schema");
    if (rt::truthy(ts.attr("equals")(schema))) return nb::borrow(table);
    nb::object rows = table.attr("num_rows");
    nb::list cols;
    Py_ssize_t n = rt::length(schema);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object field = schema.attr("field")(i);
        nb::object type = field.attr("type");
        Py_ssize_t at = nb::cast<Py_ssize_t>(ts.attr("get_field_index")(field.attr("name")));
        if (at < 0) {
            cols.append(S.pa.get().attr("nulls")(rows, "type"_a = type));
            continue;
        }
        nb::object col = table.attr("column")(at);
        if (!rt::truthy(col.attr("type").attr("equals")(type))) col = col.attr("cast")(type);
        cols.append(col);
    }
    return S.pa.get().attr("Table").attr("from_arrays")(cols, "schema"_a = schema);
}

enum Stage { CONVERT, READ, WRITE };

// Held through the interpreter's lock type, so waiting for it lets the GIL go.
struct Turn {
    Turn() { rt::call_method(S.rewrite_lock.get(), N.acquire); }
    ~Turn() {
        rt::keep_error([] { rt::call_method(S.rewrite_lock.get(), N.release); });
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
};

// ------------------------------------------------------------------ append

nb::object pop(nb::handle self, double timeout);

// Rows that arrive during a long write (a whole rewrite, the first reading of
// a file, a merge) are taken from the buffer, up to a row group's worth, so
// the buffer does not overflow because the file is long.
void drain(nb::handle self) {
    try {
        nb::object rows = rt::getattr(self, N.rows);
        while (rt::length(rows) < kRowGroupRows) {
            nb::object item = pop(self, 0.0);
            if (item.is_none()) break;
            rt::call_method(rows, N.append, {item.ptr()});
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw; // the loop's next pop reports it
    }
}

// The metrics file opened for update through the interpreter's file object:
// portable, and its calls let the GIL go. os.fsync is looked up at each call.
struct File {
    nb::object f;

    int64_t size() { return nb::cast<int64_t>(f.attr("seek")(0, 2)); }
    // Exactly n bytes at off; Bad when the file ends first.
    std::string read_at(int64_t off, int64_t n) {
        f.attr("seek")(off);
        std::string out;
        while ((int64_t) out.size() < n) {
            nb::object chunk = f.attr("read")(n - (int64_t) out.size());
            if (!PyBytes_Check(chunk.ptr()) || PyBytes_GET_SIZE(chunk.ptr()) == 0) throw footer::Bad{};
            out.append(PyBytes_AS_STRING(chunk.ptr()), (size_t) PyBytes_GET_SIZE(chunk.ptr()));
        }
        return out;
    }
    void write_at(int64_t off, const std::string &data) {
        f.attr("seek")(off);
        size_t done = 0;
        while (done < data.size()) {
            nb::object view = rt::steal_or_throw(PyMemoryView_FromMemory(
                const_cast<char *>(data.data() + done), (Py_ssize_t) (data.size() - done), PyBUF_READ));
            nb::object n = f.attr("write")(view);
            long long k = n.is_none() ? 0 : nb::cast<long long>(n);
            if (k <= 0) {
                PyErr_SetString(PyExc_OSError, "the metrics file accepted no more bytes");
                throw nb::python_error();
            }
            done += (size_t) k;
        }
    }
    void truncate(int64_t n) { f.attr("truncate")(n); }
    void sync() { S.os.get().attr("fsync")(f.attr("fileno")()); }
};

struct Loaded {
    int64_t size = 0, footer_start = 0, data_end = 4;
    std::string raw; // the footer's bytes
    footer::Meta meta;
};

// The footer that ends at `end`; Bad unless it is complete and every byte it
// refers to lies between the leading magic and itself.
Loaded load_at(File &f, int64_t end) {
    using namespace footer;
    if (end < 12) throw Bad{};
    std::string t = f.read_at(end - 8, 8);
    if (std::memcmp(t.data() + 4, kMagic, 4) != 0) throw Bad{};
    uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = len << 8 | (uint8_t) t[(size_t) i];
    // Ours stay far below this; a larger one (a damaged length) is left to the rewrite.
    if ((int64_t) len > end - 12 || len > kMaxFooter) throw Bad{};
    Loaded L;
    L.size = end;
    L.footer_start = end - 8 - (int64_t) len;
    L.raw = f.read_at(L.footer_start, len);
    L.meta = parse(L.raw);
    for (const Group &g : L.meta.groups)
        for (const Range &r : g.ranges) L.data_end = std::max(L.data_end, r.hi);
    if (L.data_end > L.footer_start) throw Bad{};
    return L;
}

// Reads the file's footer. A tail that is not a complete footer is the part
// written by a flush that was killed before it finished: the file is cut back
// to the last complete footer before it. False when there is none.
bool load(nb::handle self, File &f, Loaded &L) {
    const int64_t size = f.size();
    try {
        if (size < 12 || f.read_at(0, 4) != std::string(footer::kMagic, 4)) return false;
        L = load_at(f, size);
        return true;
    } catch (footer::Bad &) {}
    constexpr int64_t kChunk = 1 << 20;
    for (int64_t pos = size - 1; pos >= 12;) {
        const int64_t lo = std::max<int64_t>(0, pos - kChunk);
        std::string buf;
        try {
            buf = f.read_at(lo, pos - lo);
        } catch (footer::Bad &) {
            return false;
        }
        for (int64_t e = pos; e - 4 >= lo && e >= 12; --e) {
            if (std::memcmp(buf.data() + (e - 4 - lo), footer::kMagic, 4) != 0) continue;
            try {
                L = load_at(f, e);
            } catch (footer::Bad &) {
                continue;
            }
            f.truncate(e);
            f.sync();
            S.print.warning("Metrics file cut back to its last complete write (" + std::to_string(size - e) +
                            " bytes of an interrupted write removed): " + rt::str(rt::getattr(self, N.output_path)));
            return true;
        }
        if (lo == 0) break;
        pos = lo + 3;
    }
    return false;
}

nb::object open_for_update(nb::handle path) {
    try {
        return S.io.get().attr("open")(path, "r+b", "buffering"_a = 0);
    } catch (nb::python_error &e) {
        // A file we may not write (but may replace) is rewritten, as it always was.
        if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_PermissionError)) return nb::none();
        throw;
    }
}

// The Arrow schema a footer describes, read by pyarrow from the footer alone.
nb::object file_schema(const footer::Meta &meta) {
    std::string key = std::string(footer::kMagic, 4) + footer::tail_bytes(meta.top, {});
    nb::object k = nb::bytes(key.data(), key.size());
    nb::handle cache = S.schemas.get();
    nb::object hit = rt::dict_get(cache, k);
    if (hit.is_valid()) return hit;
    Closer reader;
    reader.obj = S.pq.get().attr("ParquetFile")(S.pa.get().attr("BufferReader")(k));
    nb::object schema = reader.obj.attr("schema_arrow");
    reader.close();
    if (rt::length(cache) >= 16) rt::call_method(cache, N.clear);
    rt::check(PyDict_SetItem(cache.ptr(), k.ptr(), schema.ptr()) == 0);
    return schema;
}

// pyarrow's gzip default is level 9: 15x slower than level 1 for a file 1% smaller.
// No dictionary pages: Arrow's dictionary encoder is where an unchecked failed
// allocation crashes, and gzip already folds the repeated values.
nb::object open_writer(nb::handle where, nb::handle schema) {
    return S.pq.get().attr("ParquetWriter")(where, schema, "compression"_a = "gzip", "compression_level"_a = kGzipLevel,
                                            "use_dictionary"_a = false);
}

// The table as a Parquet file in memory, in row groups of kRowGroupRows.
std::string encode(nb::handle table, nb::handle schema) {
    nb::object sink = S.pa.get().attr("BufferOutputStream")();
    Closer writer;
    writer.obj = open_writer(sink, schema);
    writer.obj.attr("write_table")(table, "row_group_size"_a = kRowGroupRows);
    nb::object w = std::move(writer.obj);
    w.attr("close")();
    nb::object buf = sink.attr("getvalue")();
    Py_buffer view;
    if (PyObject_GetBuffer(buf.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    std::string out((const char *) view.buf, (size_t) view.len);
    PyBuffer_Release(&view);
    return out;
}

// Appends the batch to the metrics file. False when the file must be written
// whole instead: there is none yet, the batch brings a new column or type, or
// the file does not end in a footer this writer can extend.
//
// The new row groups go right after the data the kept row groups use, then
// the new footer; the file is then cut to its end. Whatever those writes cover
// (the old footer, merged row groups) is first copied past the end of the file
// with a footer of its own, so until the cut the file ends in a complete
// footer of the previous content.
bool append_rows(nb::handle self, nb::handle batch, Stage &stage) {
    using namespace footer;
    nb::object path = rt::getattr(self, N.output_path);
    stage = READ;
    Closer handle;
    handle.obj = open_for_update(path);
    if (handle.obj.is_none()) return false;
    File f{handle.obj};
    Loaded L;
    if (!load(self, f, L)) return false;

    // A file this process did not leave as it is now is read through once, as
    // a rewrite would: one that pyarrow cannot read is moved aside, not extended.
    nb::object key = nb::str(path);
    nb::object last = rt::dict_get(S.written.get(), key);
    if (!last.is_valid() || nb::cast<int64_t>(last[0]) != L.size ||
        !rt::compare(nb::object(last[1]), nb::bytes(L.raw.data(), L.raw.size()), Py_EQ)) {
        // Row group by row group, as readers do (iterating batches checks less);
        // a large foreign group is iterated so memory stays bounded.
        nb::object source = S.pq.get().attr("ParquetFile")(path);
        for (size_t i = 0; i < L.meta.groups.size(); ++i) {
            drain(self);
            if (L.meta.groups[i].rows <= 4 * kRowGroupRows) {
                source.attr("read_row_group")(i, "use_threads"_a = false);
                continue;
            }
            nb::list one;
            one.append(nb::int_(i));
            nb::object it = rt::steal_or_throw(PyObject_GetIter(
                source
                    .attr("iter_batches")("batch_size"_a = kRowGroupRows, "row_groups"_a = one, "use_threads"_a = false)
                    .ptr()));
            while (nb::object rb = nb::steal(PyIter_Next(it.ptr()))) {}
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }
    nb::object schema = file_schema(L.meta);

    stage = CONVERT;
    nb::object given = batch.attr("schema");
    if (!rt::truthy(given.attr("equals")(schema))) {
        nb::list both;
        both.append(schema);
        both.append(given);
        nb::object unified = S.pa.get().attr("unify_schemas")(both, "promote_options"_a = "permissive");
        if (!rt::truthy(unified.attr("equals")(schema))) return false;
    }
    nb::object table = conform(batch, schema);

    // Short row groups at the end are merged with the batch once they hold a
    // full group's rows or there are kMaxTail of them, so the footer stays small.
    const std::vector<Group> &groups = L.meta.groups;
    size_t keep = groups.size();
    int64_t tail_rows = 0;
    while (keep > 0 && groups[keep - 1].rows < kRowGroupRows) tail_rows += groups[--keep].rows;
    const size_t tail = groups.size() - keep;
    const int64_t n = nb::cast<int64_t>(table.attr("num_rows"));
    if (tail == 0 || (tail_rows + n < kRowGroupRows && tail < kMaxTail)) keep = groups.size();
    if (keep < groups.size()) {
        stage = READ;
        nb::object source = S.pq.get().attr("ParquetFile")(path);
        nb::list which;
        for (size_t i = keep; i < groups.size(); ++i) which.append(nb::int_(i));
        nb::object old = source.attr("read_row_groups")(which, "use_threads"_a = false);
        stage = CONVERT;
        nb::list parts;
        parts.append(conform(old, schema));
        parts.append(table);
        table = S.pa.get().attr("concat_tables")(parts);
        drain(self);
    }

    stage = WRITE;
    const std::string enc = encode(table, schema);
    if (enc.size() < 12 || enc.compare(0, 4, kMagic, 4) != 0) throw Bad{};
    uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = len << 8 | (uint8_t) enc[enc.size() - 8 + (size_t) i];
    if ((int64_t) len > (int64_t) enc.size() - 12) throw Bad{};
    const int64_t body_end = (int64_t) enc.size() - 8 - (int64_t) len;
    Meta added = parse(enc.substr((size_t) body_end, len));
    // Same leaf columns and types, or the row groups would not fit the footer.
    if (!same(*added.top.field(kSchema), *L.meta.top.field(kSchema))) return false;
    for (const Group &g : added.groups)
        for (const Range &r : g.ranges)
            if (r.hi > body_end) throw Bad{};

    // Where the new data starts: after what the kept row groups use, unless a
    // merged row group straddles that point.
    int64_t at = 4;
    for (size_t i = 0; i < keep; ++i)
        for (const Range &r : groups[i].ranges) at = std::max(at, r.hi);
    for (size_t i = keep; i < groups.size(); ++i)
        for (const Range &r : groups[i].ranges)
            if (r.lo < at && r.hi > at) at = L.data_end;

    std::vector<const Group *> next;
    for (size_t i = 0; i < keep; ++i) next.push_back(&groups[i]);
    for (Group &g : added.groups) {
        shift(g, 4, INT64_MAX, at - 4, (int64_t) next.size());
        next.push_back(&g);
    }
    std::string body = enc.substr(4, (size_t) body_end - 4);
    const std::string ending = tail_bytes(L.meta.top, next);
    body += ending;
    const int64_t end = at + (int64_t) body.size();

    if (at < L.data_end || end > L.footer_start) {
        const int64_t copy_at = std::max(L.size, end);
        std::vector<Group> moved(groups.begin() + (std::ptrdiff_t) keep, groups.end());
        std::vector<const Group *> previous;
        for (size_t i = 0; i < keep; ++i) previous.push_back(&groups[i]);
        for (Group &g : moved) {
            shift(g, at, L.data_end, copy_at - at, -1);
            previous.push_back(&g);
        }
        std::string copy = at < L.data_end ? f.read_at(at, L.data_end - at) : std::string();
        copy += tail_bytes(L.meta.top, previous);
        try {
            f.write_at(copy_at, copy);
            f.sync();
        } catch (...) {
            rt::keep_error([&] { f.truncate(L.size); });
            throw;
        }
    }
    f.write_at(at, body);
    f.sync();
    f.truncate(end);
    // The rows are in the file: from here on a failure is reported, never
    // retried, since writing the rows again would repeat them.
    try {
        rt::check(PyDict_SetItem(S.written.get().ptr(), key.ptr(),
                                 nb::make_tuple(end, nb::bytes(ending.data(), ending.size() - 8)).ptr()) == 0);
        f.sync();
        nb::object h = std::move(handle.obj);
        h.attr("close")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        bump(self, N.errors, nb::int_(1));
        S.print.warning("Error writing metrics: " + exc_text(e));
    }
    return true;
}

// A file whose end is an interrupted write is cut back before it is read again.
void recover(nb::handle self) {
    Turn turn;
    Closer handle;
    handle.obj = open_for_update(rt::getattr(self, N.output_path));
    if (handle.obj.is_none()) return;
    File f{handle.obj};
    Loaded L;
    load(self, f, L);
}

bool append(nb::handle self, nb::handle batch, Stage &stage) {
    try {
        return append_rows(self, batch, stage);
    } catch (footer::Bad &) {
        return false; // raised only before the first write
    }
}

// Notes the file as this process left it, so the next append trusts it.
void remember(nb::handle path) {
    try {
        Closer handle;
        handle.obj = open_for_update(path);
        if (handle.obj.is_none()) return;
        File f{handle.obj};
        Loaded L = load_at(f, f.size());
        rt::check(PyDict_SetItem(S.written.get().ptr(), nb::str(path).ptr(),
                                 nb::make_tuple(L.size, nb::bytes(L.raw.data(), L.raw.size())).ptr()) == 0);
    } catch (footer::Bad &) {
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The whole file, when appending cannot do: writes the file's rows followed by
// the batch to a temporary file in the same directory, fsyncs it and renames it
// over the metrics file. The file is read one row group at a time and written
// in row groups of kRowGroupRows rows, so a flush holds about two row groups,
// never the whole table.
void rewrite(nb::handle self, nb::handle batch, Stage &stage) {
    nb::object path = rt::getattr(self, N.output_path);
    std::string out_b = st::fs_bytes(path);
    stage = READ;
    Closer source;
    if (st::path_exists(out_b)) source.obj = S.pq.get().attr("ParquetFile")(nb::str(path));
    stage = CONVERT;
    nb::object schema = batch.attr("schema");
    if (source.obj.is_valid()) {
        nb::list both;
        both.append(source.obj.attr("schema_arrow"));
        both.append(schema);
        schema = S.pa.get().attr("unify_schemas")(both, "promote_options"_a = "permissive");
    }
    nb::object last = conform(batch, schema);

    stage = WRITE;
    std::string name = rt::str(path.attr("name"));
    std::string tmp_name =
        "." + name + ".tmp-" + std::to_string(st::platform::current_pid()) + "-" + std::to_string(++tmp_seq);
    nb::object tmp = path.attr("parent").attr("__truediv__")(rt::text(tmp_name));
    std::string tmp_b = st::fs_bytes(tmp);
    nb::object group = nb::int_(kRowGroupRows);
    Closer writer;
    try {
        writer.obj = open_writer(tmp, schema);
        nb::object write = writer.obj.attr("write_table");
        if (source.obj.is_valid()) {
            nb::object pending = nb::none();
            stage = READ;
            nb::object it = rt::steal_or_throw(PyObject_GetIter(
                source.obj.attr("iter_batches")("batch_size"_a = group, "use_threads"_a = false).ptr()));
            for (;;) {
                stage = READ;
                nb::object rb = nb::steal(PyIter_Next(it.ptr()));
                if (!rb.is_valid()) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    break;
                }
                stage = WRITE;
                nb::list one;
                one.append(rb);
                nb::object chunk = conform(S.pa.get().attr("Table").attr("from_batches")(one), schema);
                if (!pending.is_none()) {
                    nb::list parts;
                    parts.append(pending);
                    parts.append(chunk);
                    chunk = S.pa.get().attr("concat_tables")(parts);
                }
                pending = chunk;
                // Full row groups go out as they fill; the rest waits for more rows.
                while (nb::cast<Py_ssize_t>(pending.attr("num_rows")) >= kRowGroupRows) {
                    write(pending.attr("slice")(0, group), "row_group_size"_a = group);
                    pending = pending.attr("slice")(group);
                    drain(self);
                }
            }
            source.close();
            if (!pending.is_none() && nb::cast<Py_ssize_t>(pending.attr("num_rows")) > 0) {
                nb::list parts;
                parts.append(pending);
                parts.append(last);
                last = S.pa.get().attr("concat_tables")(parts);
            }
        }
        stage = WRITE;
        write(last, "row_group_size"_a = group);
        nb::object w = std::move(writer.obj);
        w.attr("close")();
        st::flush_path(tmp_b);
        st::rename_durable(tmp_b, out_b);
        remember(path);
    } catch (...) {
        writer.close();
        st::platform::remove_file(tmp_b);
        throw;
    }
}

// Rows pyarrow cannot store go to <output_path>.rejected.jsonl, one JSON object a line.
void set_aside(nb::handle self, nb::handle rows, const std::string &why) {
    nb::object path = rt::getattr(self, N.output_path);
    nb::object target = path.attr("with_name")(rt::str(path.attr("name")) + ".rejected.jsonl");
    nb::object dumps = S.json.get().attr("dumps");
    nb::object repr = rt::import("builtins").attr("repr");
    std::string text;
    for (nb::handle row : rows) {
        nb::object line;
        try {
            line = dumps(row, "default"_a = repr);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            line = dumps(repr(row));
        }
        text += rt::str(line);
        text += '\n';
    }
    nb::object f = rt::import("builtins").attr("open")(target, "a", "encoding"_a = "utf-8");
    try {
        f.attr("write")(rt::text(text));
        f.attr("flush")();
        rt::import("os").attr("fsync")(f.attr("fileno")());
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    S.print.warning("Metrics rows set aside (" + std::to_string(rt::length(rows)) + " rows, " + why +
                    "): " + rt::str(target));
}

// The batch's rows leave `rows`; rows taken while it was written stay.
void take_out(nb::handle rows, Py_ssize_t n) { rt::check(PySequence_DelSlice(rows.ptr(), 0, n) == 0); }

void flush_done(nb::handle self, nb::handle rows, Py_ssize_t n) {
    rt::setattr(self, N._last_flush, rt::py_float(rt::unix_time()));
    take_out(rows, n);
    rt::setattr(self, N._backoff, nb::float_(0.0));
    rt::setattr(self, N._retry_at, nb::float_(0.0));
}

void failed(nb::handle self, const nb::python_error &e) {
    bump(self, N.errors, nb::int_(1));
    double backoff = rt::to_double(rt::getattr(self, N._backoff));
    if (backoff <= 0.0) {
        S.print.warning("Error writing metrics: " + exc_text(e));
        backoff = kBackoffFirst;
    } else {
        backoff = std::min(backoff * 2.0, kBackoffMax);
    }
    rt::setattr(self, N._backoff, nb::float_(backoff));
    rt::setattr(self, N._retry_at, nb::float_(rt::unix_time() + backoff));
}

nb::object flush(Args &a) {
    nb::handle self = a.self();
    nb::object rows = rt::getattr(self, N.rows);
    const Py_ssize_t count = rt::length(rows);
    if (count == 0) return nb::none();
    nb::object n = nb::int_(count);
    Stage stage = CONVERT;
    try {
        nb::object batch = table_from_rows(rows);
        ensure_room(batch);
        // Writers of one process take turns, so a writer starting on the file of
        // one still finishing never rewrites a file that is about to change.
        Turn turn;
        for (int attempt = 0;; ++attempt) {
            try {
                if (!append(self, batch, stage)) rewrite(self, batch, stage);
                break;
            } catch (nb::python_error &e) {
                if (stage != READ || attempt > 0 || !unreadable(e)) throw;
                move_aside(st::fs_bytes(rt::getattr(self, N.output_path)), e);
            }
        }
        bump(self, N.rows_written, n);
        bump(self, N.flushes, nb::int_(1));
        flush_done(self, rows, count);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A lack of memory passes like a failing disk: the rows wait for the retry.
        if (is_os_error(e) || e.matches(PyExc_MemoryError) || stage == READ) {
            failed(self, e);
            return nb::none();
        }
        // The batch itself cannot be stored: keep the file as it is and go on.
        try {
            bump(self, N.errors, nb::int_(1));
            set_aside(self, rt::steal_or_throw(PySequence_GetSlice(rows.ptr(), 0, count)), exc_text(e));
            rt::setattr(self, N._last_flush, rt::py_float(rt::unix_time()));
            take_out(rows, count);
        } catch (nb::python_error &e2) {
            if (!e2.matches(PyExc_Exception)) throw;
            failed(self, e2);
        }
    }
    return nb::none();
}

// ------------------------------------------------------------------ thread body

nb::object pop(nb::handle self, double timeout) {
    static PyObject *kw = rt::kwnames({"timeout"});
    nb::object buffer = rt::getattr(self, N.buffer);
    nb::object t = nb::float_(timeout);
    return rt::call_method(buffer, N.pop, {t.ptr()}, kw);
}

long long pending_cap(nb::handle self) {
    nb::object fi = rt::getattr(self, N.flush_interval);
    int overflow = 0;
    long long v = PyLong_Check(fi.ptr()) ? PyLong_AsLongLongAndOverflow(fi.ptr(), &overflow) : 1;
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0 || v > (1LL << 40)) return 1LL << 44;
    return std::max(1LL, v * kPendingFactor);
}

void one_pass(nb::handle self) {
    nb::object rows = rt::getattr(self, N.rows);
    if (rt::length(rows) < pending_cap(self)) {
        nb::object item = pop(self, kPopTimeout);
        if (!item.is_none()) rt::call_method(rows, N.append, {item.ptr()});
    } else if (rt::unix_time() < rt::to_double(rt::getattr(self, N._retry_at))) {
        // Writes are failing: leave further rows in the buffer, which drops them at capacity.
        nb::object t = nb::float_(kPopTimeout);
        rt::call_method(rt::getattr(self, N._stop_event), N.wait, {t.ptr()});
    }
    Py_ssize_t n = rt::length(rows);
    bool should = rt::compare(nb::int_(n), rt::getattr(self, N.flush_interval), Py_GE);
    if (!should)
        should = rt::unix_time() - rt::to_double(rt::getattr(self, N._last_flush)) >=
                 rt::to_double(rt::getattr(self, N.flush_seconds));
    if (should && n > 0 && rt::unix_time() >= rt::to_double(rt::getattr(self, N._retry_at)))
        rt::call_method(self, N._flush);
}

bool stop_requested(nb::handle self) { return rt::truthy(rt::call_method(rt::getattr(self, N._stop_event), N.is_set)); }

// Writers whose thread runs. At interpreter exit they are stopped (and flush)
// before the daemon threads are cut off: a thread cut off inside native frames
// would unwind them without the GIL.
nb::handle live_writers() { return S.live.get(); }

nb::object stop_live_writers(Args &) {
    nb::object writers = rt::snapshot(live_writers());
    for (nb::handle w : writers) {
        try {
            rt::call_method(w, N.stop);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return nb::none();
}

struct LiveEntry {
    nb::handle self;
    explicit LiveEntry(nb::handle s) : self(s) { rt::call_method(live_writers(), N.add, {s.ptr()}); }
    ~LiveEntry() {
        rt::keep_error([&] { rt::call_method(S.live.get(), N.discard, {self.ptr()}); });
    }
};

nb::object run(Args &a) {
    nb::handle self = a.self();
    LiveEntry live(self);
    S.print("\xf0\x9f\x93\x9d AsyncMetricsWriter started: " + rt::str(rt::getattr(self, N.output_path)));
    try {
        remove_stale_temps(self);
        recover(self);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    while (!stop_requested(self)) {
        try {
            one_pass(self);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            S.print.warning("AsyncMetricsWriter error: " + exc_text(e));
            bump(self, N.errors, nb::int_(1));
            S.sleep.get()(0.1);
        }
    }
    // Rows still queued at stop go into the final flush, within part of stop's join.
    try {
        nb::object rows = rt::getattr(self, N.rows);
        double deadline = rt::unix_time() + kDrainSeconds;
        while (rt::length(rows) < pending_cap(self) && rt::unix_time() < deadline) {
            nb::object item = pop(self, 0.0);
            if (item.is_none()) break;
            rt::call_method(rows, N.append, {item.ptr()});
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        S.print.warning("AsyncMetricsWriter error: " + exc_text(e));
        bump(self, N.errors, nb::int_(1));
    }
    if (rt::length(rt::getattr(self, N.rows)) > 0) rt::call_method(self, N._flush);
    S.print("\xe2\x9c\x93 AsyncMetricsWriter stopped: " + rt::str(rt::getattr(self, N.rows_written)) +
            " rows written, " + rt::str(rt::getattr(self, N.flushes)) + " flushes");
    return nb::none();
}

nb::object stop(Args &a) {
    nb::handle self = a.self();
    rt::call_method(rt::getattr(self, N._stop_event), N.set);
    static PyObject *kw = rt::kwnames({"timeout"});
    nb::object t = nb::float_(kJoinTimeout);
    rt::call_method(self, N.join, {t.ptr()}, kw);
    return nb::none();
}

nb::object stats(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    d["rows_written"] = rt::getattr(self, N.rows_written);
    d["flushes"] = rt::getattr(self, N.flushes);
    d["errors"] = rt::getattr(self, N.errors);
    d["pending_rows"] = nb::int_(rt::length(rt::getattr(self, N.rows)));
    d["output_path"] = nb::str(rt::getattr(self, N.output_path));
    return d;
}

} // namespace

LUMORA_MODULE(lazyquill, m) {
    m.attr("__doc__") = "Background thread that writes buffered metric rows to a compressed Parquet file.";
    nb::object threading = rt::import("threading");
    S.thread_cls.set(threading.attr("Thread"));
    S.thread_init.set(threading.attr("Thread").attr("__init__"));
    S.event_cls.set(threading.attr("Event"));
    S.rewrite_lock.set(threading.attr("Lock")());
    S.path_cls.set(rt::import("pathlib").attr("Path"));
    N.intern_all();
    S.sleep.set(rt::import("time").attr("sleep"));
    S.print.bind();
    S.pd.set(rt::import("pandas"));
    S.pa.set(rt::import("pyarrow"));
    S.pq.set(rt::import("pyarrow.parquet"));
    S.json.set(rt::import("json"));
    S.io.set(rt::import("io"));
    S.os.set(rt::import("os"));
    S.schemas.set(nb::dict());
    S.written.set(nb::dict());
    m.attr("pd") = S.pd.get();

    rt::ClassBuilder cb(m, "AsyncMetricsWriter", {S.thread_cls.get()},
                        "Background writer of metric rows to a Parquet file.\n\n"
                        "Daemon thread writing rows from a buffer to one gzip Parquet file, in\n"
                        "batches of flush_interval rows or every flush_seconds.");
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("buffer"), Arg("output_path"), Arg("flush_interval", Kind::Int).def(100),
                                 Arg("flush_seconds", Kind::Float).def(10.0)}),
              init,
              "Create the writer thread (not started; call start()).\n\n"
              "Args:\n"
              "    buffer: Source of row dicts, read with pop(timeout), such as an AsyncBuffer\n"
              "    output_path: The Parquet file; its directory is created now, and rows already in\n"
              "        the file are kept\n"
              "    flush_interval: Rows per write\n"
              "    flush_seconds: Longest wait before pending rows are written")
        .method("run", {}, run, "The thread's body: take rows, flush in batches, flush once more at stop.")
        .method("_flush", {}, flush, "Write the pending rows; failures are reported, never raised.")
        .method("stop", {}, stop, "Request the stop and wait up to 5 s for the final flush.")
        .method("stats", {}, stats, "Counters as a new dictionary.");
    cb.build();

    S.live.set(rt::import("weakref").attr("WeakSet")());
    rt::FunctionSpec spec;
    spec.name = "_stop_live_writers";
    spec.qualname = "_stop_live_writers";
    spec.module = "lumora.storage.lazyquill";
    rt::import("atexit").attr("register")(rt::make_function(std::move(spec), stop_live_writers));
}
