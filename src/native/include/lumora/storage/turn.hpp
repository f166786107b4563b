// A writer's turn on a metrics file across processes, free of Python: the
// locks that order writers, the write record left for the file applied when the
// turn is taken, stale temporaries swept, and a new file given its name without
// replacing one made meanwhile. The file's own rules (footer, write record,
// append) are in metrics_file.hpp.
#pragma once
#include <lumora/storage/metrics_file.hpp>
#include <lumora/storage/platform.hpp>

#include <string>
#include <system_error>

namespace lumora::storage::metrics {

// Temporaries of the metrics file `name` (a bare file name) in its folder:
// ".<name>.tmp-<pid>-<n>", and a copy of one with ".placed" added. Names are
// matched whole, so a neighbour file named "<name>.tmp-x" and its own
// temporaries are never taken for these.
std::string temp_name(const std::string &name, long pid, unsigned long long n);
bool is_temp_of(const std::string &name, const std::string &entry);

// How a new metrics file took its name (platform::new_name).
using Naming = platform::Naming;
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
// place(), which never replaces one (a file that appears meanwhile ends the
// attempt: Raced). Where the lock file is unusable, a missing file's turn is an
// empty file created exclusively and locked (a claim), which the first write
// replaces; an empty metrics file holds no rows. Where the file system offers
// no locks the writer goes on unlocked and no record is kept, so nothing is
// ever cut.
class Turn {
public:
    // Takes the turn on `path`, the lock file at `lock_path`: waits while
    // another writer holds it, applies a write record left for the file, and,
    // where `sweep` is set and a lock excludes every other writer, removes
    // stale temporaries (which lists the folder).
    // Throws IoFailure for a failure other than a missing file or one that
    // refuses writing (which is then opened for reading, unlocked).
    void take(const std::string &path, const std::string &lock_path, int64_t cap);
    // The path changed under a held turn (the file was moved aside, or the
    // creation race was lost): the metrics file is opened and locked again.
    void reopen();
    // Gives the finished temporary `tmp` the metrics file's name and flushes the
    // folder: a plain rename over the file the turn holds, or, where there was
    // none, a naming that never replaces (then `naming` tells which one was
    // used). Throws Raced when a file appeared at the path meanwhile, IoFailure
    // when the temporary did not take the name; `leftover` is set when the
    // temporary kept its name too. Once the name is taken the file is in place:
    // a failure to flush the folder is returned, not thrown.
    std::error_code place(const std::string &tmp);
    // place(), with a failure to flush the folder thrown as IoFailure too.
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
    bool sweep = true;             // take() removes stale temporaries (it lists the folder)
    bool recorded = false;         // the lock file is held: appends are recorded there
    bool create_only = false;      // there is no metrics file: it is created, never replaced
    bool writable = false;         // `file` is open for update (and locked where locks work)
    bool no_locks = false;         // the file system offers no locks
    std::error_code lock_error;    // why the lock file is unusable (when not recorded)
    Recovery recovered;            // what the record left for the file did
    int replaced = 0, removed = 0; // times the path named another file, or none, after a wait
    int temporaries = 0;           // stale temporaries and dead writers' empty record files removed
    Naming naming = Naming::Link;  // the first naming place() tries; after it, the one used
    std::error_code leftover;      // the temporary could not lose its name after a link

    bool locked() const { return recorded || file.locked(); }
    // Every other writer of the file waits for this turn.
    bool exclusive() const { return recorded || (writable && file.locked()); }

private:
    std::error_code open_file();
    void sweep_folder();
    int64_t cap_ = 0;
    File spare_; // the record file, once made
    std::string spare_path_;
};

} // namespace lumora::storage::metrics
