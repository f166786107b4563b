// The Thrift compact protocol, as Parquet footers use it: varints, zigzag
// integers, field headers with id deltas, lists, maps and structs. Reading is
// bounded by the bytes at hand (counts are checked against what is left, depth
// is capped, skipping allocates nothing), so hostile input costs at most its own
// size; any inconsistency throws Bad.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace lumora::storage::thrift {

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
    // An integer of its wire type's range: an i16 or i32 whose varint holds more
    // is refused, so that sums of a few such values cannot overflow.
    int64_t read_int(uint8_t t) {
        if (t == T_BYTE) return (int8_t) byte();
        if (t != T_I16 && t != T_I32 && t != T_I64) throw Bad{};
        const int64_t v = zigzag(varint());
        if (t == T_I16 && (v < INT16_MIN || v > INT16_MAX)) throw Bad{};
        if (t == T_I32 && (v < INT32_MIN || v > INT32_MAX)) throw Bad{};
        return v;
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

} // namespace lumora::storage::thrift
