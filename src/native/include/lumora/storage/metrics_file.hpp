// The rules of the metrics file, on plain open files and free of Python: its
// last footer, the mark that tells a footer this library wrote at its place,
// the write record that makes a cut after an interrupted append exact, the
// append itself. The writers' turn that applies the record is in turn.hpp, the
// reclaim plan that packs the live bytes into a new file in reclaim.hpp.
//
// The write record lives in the lock file, which a writer holds across a flush
// anyway. Before a flush writes past the end it records where the file ended,
// the length and CRC-32C of its last footer, and where and with which footer the
// file will end; the record is flushed to the disk before the first byte goes
// past the end and cleared once the file is. Whoever takes the lock next and
// finds a record knows exactly what happened: the write completed (the file ends
// in the recorded new footer), or it was cut short, and then the bytes past the
// recorded end are cut off, but only while the recorded footer is still in
// place there, the record names this file, and no footer was completed past
// the recorded end since (a writer that could not see the record appended
// there: the record describes no byte of the tail). A file that does not read
// and has no record is never cut here.
//
// A writer that cannot use the lock file keeps its record in a file of its own
// beside the metrics file (".<name>.record-<pid>"), and one writing through a
// second name (hard link) keeps it in that name's lock file. A torn file with no
// record of its own is cut by such a record only where it provably describes
// the file, by the same rules as its own: the same file (device and number), a
// size within its ends, its old footer intact at its old end, and no footer
// completed past it.
#pragma once
#include <lumora/storage/parquet_footer.hpp>
#include <lumora/storage/platform.hpp>

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace lumora::storage::metrics {

namespace pf = lumora::storage::parquet;
using platform::File;

// A failed read, write or flush of one of the files; `path` names the file
// where it is not the metrics file.
struct IoFailure {
    std::error_code err;
    std::string path;
};

// Key-value entry by which this library marks a footer it wrote: "<offset of the
// footer's first byte> <index of the first row group it appended>". The offset
// tells a footer of ours at its place from a copy of one found elsewhere.
inline constexpr char kMarkKey[] = "lumora.metrics.footer";

// The last footer of a file.
struct Footer {
    int64_t end = 0, start = 0, data_end = 4; // the file's end, the footer's first byte, past the last data byte
    uint32_t length = 0, crc = 0;             // of the metadata; CRC-32C of [start, end)
    pf::Meta meta;
    int64_t own_from = -1; // from our mark when it names this place; else -1

    bool ours() const { return own_from >= 0; }
    // The first row group this library appended in the run that ends the file:
    // only those are ever merged.
    size_t own_groups_from() const { return ours() ? (size_t) own_from : meta.groups.size(); }
};

// Exactly n bytes at off; pf::Bad when the file ends first.
std::string read_exact(const File &f, int64_t off, int64_t n);
int64_t size_of(const File &f);

// The footer that ends at `end`; pf::Bad unless it is complete, at most `cap`
// bytes, and every byte it refers to lies between the leading magic and itself.
Footer footer_at(const File &f, int64_t end, int64_t cap);

// The file's bytes up to `end` begin with the magic.
bool starts_as_parquet(const File &f);

// The end of a file (metadata with our mark, length, magic) for these groups,
// the footer's first byte at `at`.
std::string ending(const pf::Meta &m, const std::vector<const pf::Group *> &groups, int64_t at, int64_t own_from);

// The metadata without our mark: what describes the columns, whatever the place.
std::string unmarked_ending(const pf::Meta &m);

// ------------------------------------------------------------------ write record

struct Record {
    int64_t old_end = 0, new_end = 0;
    uint32_t old_length = 0, old_crc = 0; // the footer ending at old_end: [old_end - 8 - old_length, old_end)
    uint32_t new_length = 0, new_crc = 0; // the footer ending at new_end, as recorded
    bool has_id = false;                  // records of earlier versions name no file
    platform::FileId id;                  // the metrics file written
};
constexpr size_t kRecordSize = 60, kRecordSizeV1 = 44;

// Without the file's identity, in the earlier layout.
std::string encode_record(const Record &r);
// False for bytes that are not a whole, intact record (an empty lock file, say).
bool decode_record(const std::string &bytes, Record &r);

// What the record in the lock file told. A record describes only the file it
// names, whose size lies in (old_end, new_end] and which holds no complete
// footer past old_end other than the recorded new one: a file that grew past
// new_end, or past a footer ending inside the range, was written on since (by
// a writer that could not see the record), one at or below old_end was cut or
// replaced.
struct Recovery {
    enum What { None, Completed, Cut, Stale } what = None;
    int64_t cut = 0;      // bytes removed
    bool foreign = false; // by another name's or writer's record
    bool applied() const { return what == Completed || what == Cut; }
};

// Applies and clears the record held in `lock`, if any, to the metrics file
// `f` (both held under the lock).
Recovery apply_record(File &f, File &lock, int64_t cap);

// The file of its own in which a writer without a usable lock file keeps its
// record: ".<name>.record-<pid>".
std::string record_name(const std::string &name, long long pid);
// `entry` is a record of `name`'s writers that could not use its lock file
// (pid set), or any such record file in the folder (name empty). A pid of more
// than 18 digits is no pid: not a record file's name.
bool is_record_of(const std::string &name, const std::string &entry, long long *pid = nullptr);

// For a torn metrics file `f` at `path` (held under its own lock) that no
// record of its own described: the first record in a lock file or record file
// of the same folder that provably describes it is applied and cleared. The
// record files of this name are looked at first, then other names' lock and
// record files. Only files that can hold a record (its size) and take a lock
// without waiting are read; at most kForeignRecords records of this file that
// do not apply are tried. None is applied where the file ends in a footer.
constexpr int kForeignRecords = 64;
Recovery apply_foreign_record(File &f, const std::string &path, const std::string &lock_path, int64_t cap);

// Writes `bytes` past the end of the file, which ends in `last` and whose new
// footer is the last `tail_length` bytes of `bytes`, then flushes it: recorded in
// `lock` first when there is one. A failure takes the bytes back (the rows may
// not have reached the disk) and throws IoFailure; the record is cleared only
// once the file is back on the disk at its old end. `flush` replaces f.sync()
// where given (tests make it fail).
void append(File &f, File *lock, const Footer &last, const std::string &bytes, size_t tail_length,
            std::error_code (*flush)(File &) = nullptr);

// ------------------------------------------------------------------ mark

// Gives the footer at the end of a file that pyarrow wrote our mark (the first
// row group appended by us: 0). False, and nothing changed, when the file does
// not end in a footer this library can extend; `meta` has its row groups.
bool mark(File &f, int64_t cap, pf::Meta &meta);

} // namespace lumora::storage::metrics
