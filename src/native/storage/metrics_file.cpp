#include <lumora/storage/crc32c.hpp>
#include <lumora/storage/metrics_file.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace lumora::storage::metrics {

namespace {

void check(std::error_code err) {
    if (err) throw IoFailure{err};
}

uint32_t crc_of(const std::string &s) { return crc32c::of(s.data(), s.size()); }

// Parses "<at> <own_from>".
bool parse_mark(const std::string &s, int64_t &at, int64_t &own) {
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

void put(std::string &out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back((char) (v >> (8 * i)));
}
uint64_t get(const char *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | (uint8_t) p[i];
    return v;
}

constexpr char kRecordMagic[4] = {'L', 'Q', 'W', 'R'};
constexpr uint32_t kRecordVersion = 2; // 1: without the file's identity

} // namespace

std::string read_exact(const File &f, int64_t off, int64_t n) {
    if (off < 0 || n < 0) throw pf::Bad{};
    std::string out((size_t) n, '\0');
    size_t got = 0;
    check(f.read_at(off, out.data(), (size_t) n, got));
    if ((int64_t) got != n) throw pf::Bad{};
    return out;
}

int64_t size_of(const File &f) {
    int64_t n = 0;
    check(f.size(n));
    return n;
}

bool starts_as_parquet(const File &f) {
    char head[4];
    size_t got = 0;
    check(f.read_at(0, head, 4, got));
    return got == 4 && std::memcmp(head, pf::kMagic, 4) == 0;
}

Footer footer_at(const File &f, int64_t end, int64_t cap) {
    if (end < 12) throw pf::Bad{};
    const std::string trailer = read_exact(f, end - 8, 8);
    const uint32_t len = pf::footer_length(trailer.data());
    if ((int64_t) len > end - 12 || (int64_t) len > cap) throw pf::Bad{};
    Footer F;
    F.end = end;
    F.length = len;
    F.start = end - 8 - (int64_t) len;
    const std::string raw = read_exact(f, F.start, len);
    F.crc = crc32c::extend(crc_of(raw), trailer.data(), trailer.size());
    F.meta = pf::parse(raw.data(), raw.size());
    for (const pf::Group &g : F.meta.groups)
        for (const pf::Range &r : g.ranges) F.data_end = std::max(F.data_end, r.hi);
    if (F.data_end > F.start) throw pf::Bad{};
    if (const pf::KeyValue *kv = F.meta.key_value(kMarkKey)) {
        int64_t at = -1, own = -1;
        if (parse_mark(kv->value, at, own) && at == F.start && own <= (int64_t) F.meta.groups.size()) F.own_from = own;
    }
    return F;
}

std::string ending(const pf::Meta &m, const std::vector<const pf::Group *> &groups, int64_t at, int64_t own_from) {
    return pf::tail(m, groups, pf::Entry{kMarkKey, std::to_string(at) + " " + std::to_string(own_from)});
}

std::string unmarked_ending(const pf::Meta &m) { return pf::tail(m, {}, pf::Entry{kMarkKey, "", true}); }

// ------------------------------------------------------------------ write record

std::string encode_record(const Record &r) {
    std::string out(kRecordMagic, 4);
    put(out, r.has_id ? kRecordVersion : 1, 4);
    put(out, (uint64_t) r.old_end, 8);
    put(out, (uint64_t) r.new_end, 8);
    put(out, r.old_length, 4);
    put(out, r.old_crc, 4);
    put(out, r.new_length, 4);
    put(out, r.new_crc, 4);
    if (r.has_id) {
        put(out, r.id.device, 8);
        put(out, r.id.index, 8);
    }
    put(out, crc_of(out), 4);
    return out;
}

bool decode_record(const std::string &b, Record &r) {
    if (b.size() < kRecordSizeV1 || std::memcmp(b.data(), kRecordMagic, 4) != 0) return false;
    const uint64_t version = get(b.data() + 4, 4);
    const size_t size = version == 1 ? kRecordSizeV1 : kRecordSize;
    if ((version != 1 && version != kRecordVersion) || b.size() < size) return false;
    if (get(b.data() + size - 4, 4) != crc32c::of(b.data(), size - 4)) return false;
    r.has_id = version != 1;
    if (r.has_id) {
        r.id.device = get(b.data() + 40, 8);
        r.id.index = get(b.data() + 48, 8);
    }
    r.old_end = (int64_t) get(b.data() + 8, 8);
    r.new_end = (int64_t) get(b.data() + 16, 8);
    r.old_length = (uint32_t) get(b.data() + 24, 4);
    r.old_crc = (uint32_t) get(b.data() + 28, 4);
    r.new_length = (uint32_t) get(b.data() + 32, 4);
    r.new_crc = (uint32_t) get(b.data() + 36, 4);
    return r.old_end >= 12 && r.new_end > r.old_end;
}

namespace {

// The footer ending at `end` is the recorded one: same length, same checksum.
bool footer_is(const File &f, int64_t end, uint32_t length, uint32_t crc) {
    try {
        if (end < 12 + (int64_t) length) return false;
        const std::string trailer = read_exact(f, end - 8, 8);
        if (pf::footer_length(trailer.data()) != length) return false;
        const std::string raw = read_exact(f, end - 8 - (int64_t) length, length);
        return crc32c::extend(crc_of(raw), trailer.data(), 8) == crc;
    } catch (const pf::Bad &) {
        return false;
    }
}

bool ends_in_footer(const File &f, int64_t end, int64_t cap) {
    try {
        footer_at(f, end, cap);
        return true;
    } catch (const pf::Bad &) {
        return false;
    }
}

// The record held in `lock`; false when it holds none, or a record cut short
// (written before any byte past the end).
bool read_record(const File &lock, Record &r) {
    const int64_t held = size_of(lock);
    if (held == 0) return false;
    std::string bytes((size_t) std::min<int64_t>(held, (int64_t) kRecordSize), '\0');
    size_t got = 0;
    check(lock.read_at(0, bytes.data(), bytes.size(), got));
    bytes.resize(got);
    return decode_record(bytes, r);
}

// A complete footer lies in [from, to) and ends before `to`: its magic is
// searched for in chunks, and each place it is found whose length fits is read
// as a footer. Past kFooterCandidates such places the range is taken for one
// that holds a footer: no torn write of ours looks like that.
constexpr int kFooterCandidates = 64;
bool footer_within(const File &f, int64_t from, int64_t to, int64_t cap) {
    constexpr int64_t kChunk = 1 << 20;
    std::string buf;
    int candidates = 0;
    for (int64_t at = from; at < to - 4;) {
        // Chunks overlap by three bytes, so a magic across their border is found.
        const int64_t n = std::min<int64_t>(kChunk, to - at);
        buf.assign((size_t) n, '\0');
        size_t got = 0;
        check(f.read_at(at, buf.data(), (size_t) n, got));
        for (size_t i = 0; i + 4 <= got; ++i) {
            if (std::memcmp(buf.data() + i, pf::kMagic, 4) != 0) continue;
            const int64_t end = at + (int64_t) i + 4;
            if (end >= to || end - 12 < from) continue;
            const std::string trailer = read_exact(f, end - 8, 4);
            const int64_t length = (int64_t) get(trailer.data(), 4);
            if (length > cap || end - 8 - length < from) continue;
            if (++candidates > kFooterCandidates || ends_in_footer(f, end, cap)) return true;
        }
        if ((int64_t) got < n || at + n >= to) break;
        at += n - 3;
    }
    return false;
}

// Applies `r` to `f` (whose identity is `id`): nothing but the f.sync() of a
// completed write, or the cut of one cut short.
Recovery apply(File &f, const platform::FileId &id, const Record &r, int64_t cap) {
    Recovery out;
    const int64_t size = size_of(f);
    if ((r.has_id && !(r.id == id)) || size <= r.old_end || size > r.new_end) {
        out.what = Recovery::Stale; // another file, or written on past the recorded end since, or cut
    } else if (size == r.new_end && footer_is(f, size, r.new_length, r.new_crc)) {
        // The write completed, but may not have reached the disk: it does before
        // the record goes, or a power loss could leave a torn tail unrecorded.
        check(f.sync());
        out.what = Recovery::Completed;
    } else if (footer_is(f, r.old_end, r.old_length, r.old_crc) && !ends_in_footer(f, size, cap) &&
               !footer_within(f, r.old_end, size, cap)) {
        check(f.truncate(r.old_end));
        check(f.sync());
        out.what = Recovery::Cut;
        out.cut = size - r.old_end;
    } else {
        // The file is not the one recorded, or it was completed since, or a
        // writer that could not see the record appended past its old end (the
        // recorded write never began): the tail is not the recorded write's.
        out.what = Recovery::Stale;
    }
    return out;
}

} // namespace

Recovery apply_record(File &f, File &lock, int64_t cap) {
    Record r;
    Recovery out;
    if (read_record(lock, r)) {
        platform::FileId id;
        check(f.identity(id));
        out = apply(f, id, r, cap);
    } else if (size_of(lock) == 0) {
        return out;
    }
    check(lock.truncate(0));
    return out;
}

std::string record_name(const std::string &name, long long pid) {
    return "." + name + ".record-" + std::to_string(pid);
}

bool is_record_of(const std::string &name, const std::string &entry, long long *pid) {
    static const std::string tag = ".record-";
    const size_t at = entry.rfind(tag);
    if (at == std::string::npos || at < 2 || entry[0] != '.') return false;
    if (!name.empty() && (at != name.size() + 1 || entry.compare(1, name.size(), name) != 0)) return false;
    const size_t from = at + tag.size();
    // 18 digits fit a 64-bit integer whatever the platform's long.
    if (entry.size() == from || entry.size() - from > 18) return false;
    long long v = 0;
    for (size_t i = from; i < entry.size(); ++i) {
        if (entry[i] < '0' || entry[i] > '9') return false;
        v = v * 10 + (entry[i] - '0');
    }
    if (pid) *pid = v;
    return true;
}

namespace {

bool is_lock_name(const std::string &entry) {
    static const std::string tail = ".lock";
    return entry.size() > tail.size() + 1 && entry[0] == '.' &&
           entry.compare(entry.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

Recovery apply_foreign_record(File &f, const std::string &path, const std::string &lock_path, int64_t cap) {
    Recovery none;
    const int64_t size = size_of(f);
    // A file ending in the magic is taken for one ending in a footer, so that a
    // whole file costs four bytes here; a tear just after the magic is left as
    // it is.
    if (size < 12 || read_exact(f, size - 4, 4) == std::string(pf::kMagic, 4) || ends_in_footer(f, size, cap))
        return none;
    platform::FileId id;
    check(f.identity(id));
    const std::string dir = platform::parent_dir(path), name = platform::file_name(path);
    const std::string own_lock = platform::file_name(lock_path);
    // This name's record files first: a crowd of other files never hides them.
    std::vector<std::string> own, others;
    for (std::string &entry : platform::list_dir(dir)) {
        if (entry == own_lock) continue;
        if (is_record_of(name, entry)) own.push_back(std::move(entry));
        else if (is_lock_name(entry) || is_record_of("", entry)) others.push_back(std::move(entry));
    }
    int tried = 0;
    for (const std::vector<std::string> *list : {&own, &others}) {
        for (const std::string &entry : *list) {
            const std::string at = dir + "/" + entry;
            // Empty lock files of finished runs, and anything too short for a
            // record, are passed over without opening them.
            size_t held = 0;
            bool missing = false;
            if (platform::file_size(at, held, missing) || missing || held < kRecordSize) continue;
            // Only a record file that takes a lock at once: one held belongs to a
            // writer at work (on another file, or waiting for this one), whose
            // record may change meanwhile.
            File other;
            if (other.open(at, File::Update) || other.lock(false)) continue;
            Record r;
            try {
                if (!read_record(other, r) || !r.has_id || !(r.id == id)) continue;
            } catch (const IoFailure &) {
                continue;
            }
            Recovery out = apply(f, id, r, cap);
            if (!out.applied()) {
                if (++tried >= kForeignRecords) return none;
                continue;
            }
            // Cleared, so that it never describes a later write of the file.
            (void) other.truncate(0);
            out.foreign = true;
            return out;
        }
    }
    return none;
}

void append(File &f, File *lock, const Footer &last, const std::string &bytes, size_t tail_length,
            std::error_code (*flush)(File &)) {
    if (tail_length < 12 || tail_length > bytes.size()) throw pf::Bad{};
    if (lock) {
        Record r;
        r.has_id = true;
        check(f.identity(r.id));
        r.old_end = last.end;
        r.new_end = last.end + (int64_t) bytes.size();
        r.old_length = last.length;
        r.old_crc = last.crc;
        r.new_length = (uint32_t) (tail_length - 8);
        r.new_crc = crc32c::of(bytes.data() + bytes.size() - tail_length, tail_length);
        const std::string rec = encode_record(r);
        check(lock->write_at(0, rec.data(), rec.size()));
        check(lock->sync());
    }
    std::error_code err = f.write_at(last.end, bytes.data(), bytes.size());
    if (!err) err = flush ? flush(f) : f.sync();
    if (err) {
        // The bytes may not have reached the disk: taken back, to be written again.
        // The record goes only once the file is on the disk at its old end; where
        // that fails it stays, for the next holder to cut.
        if (!f.truncate(last.end) && !f.sync() && lock) (void) lock->truncate(0);
        throw IoFailure{err};
    }
    if (lock) (void) lock->truncate(0);
}

// ------------------------------------------------------------------ mark

bool mark(File &f, int64_t cap, pf::Meta &meta) {
    Footer F;
    try {
        F = footer_at(f, size_of(f), cap);
    } catch (const pf::Bad &) {
        return false;
    }
    std::vector<const pf::Group *> all;
    for (const pf::Group &g : F.meta.groups) all.push_back(&g);
    const std::string e = ending(F.meta, all, F.start, 0);
    check(f.truncate(F.start));
    check(f.write_at(F.start, e.data(), e.size()));
    meta = std::move(F.meta);
    return true;
}

} // namespace lumora::storage::metrics
