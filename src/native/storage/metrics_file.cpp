#include <lumora/storage/crc32c.hpp>
#include <lumora/storage/metrics_file.hpp>

#include <algorithm>
#include <cstring>
#include <set>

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

// Applies `r` to `f`: nothing but the f.sync() of a completed write, or the cut
// of one cut short.
Recovery apply(File &f, const Record &r, int64_t cap) {
    Recovery out;
    const int64_t size = size_of(f);
    if (size <= r.old_end || size > r.new_end) {
        out.what = Recovery::Stale; // written on past the recorded end since, or cut, or another file
    } else if (size == r.new_end && footer_is(f, size, r.new_length, r.new_crc)) {
        // The write completed, but may not have reached the disk: it does before
        // the record goes, or a power loss could leave a torn tail unrecorded.
        check(f.sync());
        out.what = Recovery::Completed;
    } else if (footer_is(f, r.old_end, r.old_length, r.old_crc) && !ends_in_footer(f, size, cap)) {
        check(f.truncate(r.old_end));
        check(f.sync());
        out.what = Recovery::Cut;
        out.cut = size - r.old_end;
    } else {
        out.what = Recovery::Stale; // the file is not the one recorded, or it was completed since
    }
    return out;
}

} // namespace

Recovery apply_record(File &f, File &lock, int64_t cap) {
    Record r;
    Recovery out;
    if (read_record(lock, r)) out = apply(f, r, cap);
    else if (size_of(lock) == 0) return out;
    check(lock.truncate(0));
    return out;
}

std::string record_name(const std::string &name, long pid) { return "." + name + ".record-" + std::to_string(pid); }

bool is_record_of(const std::string &name, const std::string &entry, long *pid) {
    static const std::string tag = ".record-";
    const size_t at = entry.rfind(tag);
    if (at == std::string::npos || at < 2 || entry[0] != '.') return false;
    if (!name.empty() && (at != name.size() + 1 || entry.compare(1, name.size(), name) != 0)) return false;
    size_t i = at + tag.size();
    long v = 0;
    const size_t from = i;
    while (i < entry.size() && entry[i] >= '0' && entry[i] <= '9' && i - from < 18) v = v * 10 + (entry[i++] - '0');
    if (i == from || i != entry.size()) return false;
    if (pid) *pid = v;
    return true;
}

namespace {

std::string file_name(const std::string &path) {
#ifdef _WIN32
    const size_t cut = path.find_last_of("/\\");
#else
    const size_t cut = path.find_last_of('/');
#endif
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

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
    const std::string dir = platform::parent_dir(path), own_lock = file_name(lock_path);
    int tried = 0;
    for (const std::string &entry : platform::list_dir(dir)) {
        if (entry == own_lock || !(is_lock_name(entry) || is_record_of("", entry))) continue;
        if (++tried > kForeignRecords) break;
        // Only a record file that takes a lock at once: one held belongs to a
        // writer at work (on another file, or waiting for this one), whose
        // record may change meanwhile.
        File other;
        if (other.open(dir + "/" + entry, File::Update) || other.lock(false)) continue;
        Record r;
        try {
            if (!read_record(other, r) || !r.has_id || !(r.id == id)) continue;
        } catch (const IoFailure &) {
            continue;
        }
        Recovery out = apply(f, r, cap);
        if (!out.applied()) continue;
        // Cleared, so that it never describes a later write of the file.
        (void) other.truncate(0);
        out.foreign = true;
        return out;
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

// ------------------------------------------------------------------ turn

std::string temp_name(const std::string &name, long pid, unsigned long long n) {
    return "." + name + ".tmp-" + std::to_string(pid) + "-" + std::to_string(n);
}

bool is_temp_of(const std::string &name, const std::string &entry) {
    const std::string pre = "." + name + ".tmp-";
    if (entry.size() <= pre.size() || entry.compare(0, pre.size(), pre) != 0) return false;
    size_t i = pre.size();
    auto number = [&] {
        const size_t from = i;
        while (i < entry.size() && entry[i] >= '0' && entry[i] <= '9') ++i;
        return i > from && i - from <= 20;
    };
    if (!number() || i >= entry.size() || entry[i++] != '-' || !number()) return false;
    return i == entry.size() || entry.compare(i, std::string::npos, ".placed") == 0;
}

const char *naming_text(Naming n) {
    switch (n) {
        case Naming::Link: return "a second name (link)";
        case Naming::NoReplaceRename: return "a rename that never replaces";
        case Naming::Claim: return "an empty file created exclusively as the claim, then replaced";
    }
    return "";
}

namespace {

bool refused(std::error_code err) {
    return err == std::errc::permission_denied || err == std::errc::read_only_file_system;
}

} // namespace

void Turn::take(const std::string &p, const std::string &lp, int64_t cap) {
    path = p;
    lock_path = lp;
    cap_ = cap;
    std::error_code lerr = lock_file.open(lock_path, File::CreateUpdate);
    if (!lerr && (lerr = lock_file.lock())) {
        no_locks = platform::lock_unsupported(lerr);
        lock_file.close();
    }
    recorded = lock_file.locked();
    lock_error = recorded ? std::error_code() : lerr;
    check(open_file());
    if (recorded && writable) recovered = apply_record(file, lock_file, cap);
    else if (recorded && create_only) check(lock_file.truncate(0)); // the file it described is gone
    // Every writer of the file holds its lock while its record exists: a torn
    // file may have been written through another name, or without the lock file.
    if (writable && file.locked() && !recovered.applied()) {
        const Recovery other = apply_foreign_record(file, path, lock_path, cap);
        if (other.applied()) recovered = other;
    }
    // Under a lock that every other writer waits for, every temporary present is
    // a dead writer's, whichever process or host made it; so is a record file of
    // the name, but a live process's record is kept while it holds one.
    if (exclusive() || (recorded && create_only)) {
        const std::string dir = platform::parent_dir(path), name = file_name(path);
        const long self = platform::current_pid();
        for (const std::string &entry : platform::list_dir(dir)) {
            long pid = 0;
            bool drop = is_temp_of(name, entry);
            if (!drop && is_record_of(name, entry, &pid) && pid != self) {
                size_t size = 0;
                bool missing = false;
                drop = !platform::process_alive(pid) ||
                       (!platform::file_size(dir + "/" + entry, size, missing) && size == 0);
            }
            if (drop && !platform::remove_file(dir + "/" + entry)) ++temporaries;
        }
    }
}

File *Turn::record_place() {
    if (recorded) return &lock_file;
    if (!writable || !file.locked()) return nullptr;
    if (!spare_.is_open()) {
        const std::string dir = platform::parent_dir(path);
        const std::string at = dir + "/" + record_name(file_name(path), platform::current_pid());
        if (spare_.open(at, File::CreateUpdate)) return nullptr; // a folder that takes no new file
        spare_path_ = at;
        (void) spare_.lock(false);
        // The record must be found after a power loss, as the file's bytes may be.
        (void) platform::sync_file(dir);
    }
    return &spare_;
}

void Turn::drop_record_place() {
    if (!spare_.is_open()) return;
    int64_t held = -1;
    const bool empty = !spare_.size(held) && held == 0;
    spare_.close();
    // One that still holds a record (a failed append not taken back) stays for the next holder.
    if (empty) (void) platform::remove_file(spare_path_);
    spare_path_.clear();
}

std::error_code Turn::open_file() {
    for (;;) {
        file.close();
        writable = create_only = false;
        std::error_code err = file.open(path, File::Update);
        if (err == std::errc::no_such_file_or_directory && !recorded && !no_locks) {
            // With no lock file to hold, the turn is an empty file made here
            // exclusively, locked like any metrics file and replaced by the first write.
            err = file.open(path, File::CreateNew);
            if (err == std::errc::file_exists) continue;
            if (err) err = std::make_error_code(std::errc::no_such_file_or_directory);
        }
        if (err == std::errc::no_such_file_or_directory) {
            create_only = true;
            return {};
        }
        if (refused(err)) {
            (void) file.open(path, File::Read); // read, then replaced whole by a rewrite
            return {};
        }
        if (err) return err;
        writable = true;
        if (no_locks) return {};
        if (std::error_code lerr = file.lock()) {
            if (platform::lock_unsupported(lerr) && !recorded) no_locks = true;
            return {};
        }
        // The wait may have been for a file that is no longer the metrics file.
        platform::FileId held, now;
        if ((err = file.identity(held))) return err;
        err = platform::identity_of(path, now);
        if (err == std::errc::no_such_file_or_directory) {
            ++removed;
            continue;
        }
        if (err) return err;
        if (held == now) return {};
        ++replaced;
    }
}

void Turn::reopen() { check(open_file()); }

void Turn::install(const std::string &tmp) {
    leftover.clear();
    const std::string dir = platform::parent_dir(path);
    auto durable = [&] {
        if (std::error_code err = platform::sync_file(dir)) throw IoFailure{err, dir};
    };
    if (!create_only) {
        // The file the turn holds (or, with no locks, whatever is there) is replaced.
        if (std::error_code err = platform::rename(tmp, path)) throw IoFailure{err, tmp};
        return durable();
    }
    if (naming == Naming::Link) {
        const std::error_code err = platform::link_new(tmp, path, leftover);
        if (!err) return durable();
        if (err == std::errc::file_exists) throw Raced{};
        if (!platform::links_unsupported(err)) throw IoFailure{err, tmp};
        naming = Naming::NoReplaceRename;
    }
    if (naming == Naming::NoReplaceRename) {
        bool unsupported = false;
        const std::error_code err = platform::rename_noreplace(tmp, path, unsupported);
        if (!unsupported) {
            if (err == std::errc::file_exists) throw Raced{};
            if (err) throw IoFailure{err, tmp};
            return durable();
        }
        naming = Naming::Claim;
    }
    // The claim: an empty file made where none is, locked, then replaced. A
    // writer that opened it first holds its lock and takes it for an empty
    // metrics file; then the path names that writer's file when the claim is
    // ours, and the race is lost.
    File claim;
    std::error_code err = claim.open(path, File::CreateNew);
    if (err == std::errc::file_exists) throw Raced{};
    if (err) throw IoFailure{err, path};
    if (!no_locks) (void) claim.lock();
    platform::FileId mine, now;
    if (claim.identity(mine) || platform::identity_of(path, now) || !(mine == now)) throw Raced{};
    if ((err = platform::rename(tmp, path))) {
        (void) platform::remove_file(path);
        throw IoFailure{err, tmp};
    }
    durable();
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
