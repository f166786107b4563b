// The rules of the metrics file, on plain open files and free of Python: its
// last footer, the mark that tells a footer this library wrote at its place,
// the write record that makes a cut after an interrupted append exact, the
// append itself. The reclaim plan that packs the live bytes into a new file is
// in reclaim.hpp.
//
// The write record lives in the lock file, which a writer holds across a flush
// anyway. Before a flush writes past the end it records where the file ended,
// the length and CRC-32C of its last footer, and where and with which footer the
// file will end; the record is flushed to the disk before the first byte goes
// past the end and cleared once the file is. Whoever takes the lock next and
// finds a record knows exactly what happened: the write completed (the file ends
// in the recorded new footer), or it was cut short, and then the bytes past the
// recorded end are cut off, but only while the recorded footer is still in
// place there and nothing since has left the file ending in a footer. A file
// that does not read and has no record is never cut here.
//
// A writer that cannot use the lock file keeps its record in a file of its own
// beside the metrics file (".<name>.record-<pid>"), and one writing through a
// second name (hard link) keeps it in that name's lock file. A torn file with no
// record of its own is cut by such a record only where it provably describes
// the file: the same file (device and number), a size within its ends, and its
// old footer intact at its old end.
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

// What the record in the lock file told. A record describes only a file whose
// size lies in (old_end, new_end]: one that grew past new_end was written on
// since (by a writer that could not see the record), one at or below old_end
// was cut or replaced.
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
std::string record_name(const std::string &name, long pid);
// `entry` is a record of `name`'s writers that could not use its lock file
// (pid set), or any such record file in the folder (name empty).
bool is_record_of(const std::string &name, const std::string &entry, long *pid = nullptr);

// For a torn metrics file `f` at `path` (held under its own lock) that no
// record of its own described: the first record in a lock file or record file
// of the same folder that provably describes it is applied and cleared. Only
// records whose file takes a lock without waiting are read, at most
// kForeignRecords of them; none is applied where the file ends in a footer.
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

// ------------------------------------------------------------------ turn

// Temporaries of the metrics file `name` (a bare file name) in its folder:
// ".<name>.tmp-<pid>-<n>", and a copy of one with ".placed" added. Names are
// matched whole, so a neighbour file named "<name>.tmp-x" and its own
// temporaries are never taken for these.
std::string temp_name(const std::string &name, long pid, unsigned long long n);
bool is_temp_of(const std::string &name, const std::string &entry);

// How a new metrics file takes its name without replacing one another writer
// made meanwhile, in the order tried: a second name (link, then the temporary
// name removed), one rename that refuses to replace, or, where the file system
// has neither, an empty file created exclusively as the claim, locked, and then
// replaced by the new file (readers may meet the empty file meanwhile).
enum class Naming { Link, NoReplaceRename, Claim };
const char *naming_text(Naming n);

// The path was taken meanwhile by a file another writer made: take the turn
// again (reopen) and write into that file.
struct Raced {};

// A writer's turn on a metrics file across processes, held from reading the
// footer to the last flush of a write. Locks belong to the open file, not the
// process (platform::File::lock), so nothing else in the process can drop them.
// Two are taken:
// - the lock file beside the metrics file, which exists before the metrics file
//   does and holds the write record of an append in progress;
// - the metrics file itself, opened for update, so that the lock follows the
//   file (hard links) and writers that cannot use the lock file still take
//   turns with every other.
// After waiting for the metrics file's lock the path must still name the file
// locked: a file renamed over the path (a rewrite, a reclaim) or a path left
// empty (a file moved aside) means the wait was for a file that is no longer
// the metrics file; the turn then opens and locks what the path names now, or
// goes on with no file. Under the lock file a missing file is created only by
// install(), which never replaces one (a file that appears meanwhile ends the
// attempt: Raced). Where the lock file is unusable, a missing file's turn is an
// empty file created exclusively and locked (a claim), which the first write
// replaces; an empty metrics file holds no rows. Where the file system offers
// no locks the writer goes on unlocked and no record is kept, so nothing is
// ever cut.
class Turn {
public:
    // Takes the turn on `path`, the lock file at `lock_path`: waits while
    // another writer holds it, applies a write record left for the file, and
    // removes stale temporaries where a lock excludes every other writer.
    // Throws IoFailure for a failure other than a missing file or one that
    // refuses writing (which is then opened for reading, unlocked).
    void take(const std::string &path, const std::string &lock_path, int64_t cap);
    // The path changed under a held turn (the file was moved aside, or the
    // creation race was lost): the metrics file is opened and locked again.
    void reopen();
    // Gives the finished temporary `tmp` the metrics file's name and flushes the
    // folder: a plain rename over the file the turn holds, or, where there was
    // none, a naming that never replaces (then `naming` tells which one was used).
    // Throws Raced when a file appeared at the path meanwhile, IoFailure else;
    // `leftover` is set when the temporary kept its name too.
    void install(const std::string &tmp);
    // Where an append keeps its record: the lock file, else (the metrics file
    // locked) a record file of this writer's own beside it, created and its
    // folder flushed before the first record; none in a folder that refuses it.
    File *record_place();
    // Removes the record file once it holds no record.
    void drop_record_place();
    ~Turn() { drop_record_place(); }

    platform::File lock_file, file;
    std::string path, lock_path;
    bool recorded = false;         // the lock file is held: appends are recorded there
    bool create_only = false;      // there is no metrics file: it is created, never replaced
    bool writable = false;         // `file` is open for update (and locked where locks work)
    bool no_locks = false;         // the file system offers no locks
    std::error_code lock_error;    // why the lock file is unusable (when not recorded)
    Recovery recovered;            // what the record left for the file did
    int replaced = 0, removed = 0; // times the path named another file, or none, after a wait
    int temporaries = 0;           // stale temporaries and dead writers' empty record files removed
    Naming naming = Naming::Link;  // the first naming install() tries; after it, the one used
    std::error_code leftover;      // the temporary could not lose its name after a link

    bool locked() const { return recorded || file.locked(); }
    // Every other writer of the file waits for this turn.
    bool exclusive() const { return recorded || (writable && file.locked()); }

private:
    std::error_code open_file();
    int64_t cap_ = 0;
    File spare_; // the record file, once made
    std::string spare_path_;
};

// ------------------------------------------------------------------ mark

// Gives the footer at the end of a file that pyarrow wrote our mark (the first
// row group appended by us: 0). False, and nothing changed, when the file does
// not end in a footer this library can extend; `meta` has its row groups.
bool mark(File &f, int64_t cap, pf::Meta &meta);

} // namespace lumora::storage::metrics
