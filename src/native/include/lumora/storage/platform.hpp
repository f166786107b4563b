// File-system and process calls of the storage modules, free of Python and the
// same on Windows and Linux. Paths are the bytes os.fsencode gives (UTF-8 on
// Windows), so names Python can spell round-trip unchanged. Failures come back
// as std::error_code: the errno on POSIX, the Win32 error code on Windows.
#pragma once
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace lumora::storage::platform {

long current_pid();

// True unless the process is known to be gone: one we may not inspect counts as
// alive, so its files are never taken for a dead writer's. A number no process
// can have (0, negative, beyond the system's process ids) names none.
bool process_alive(long long pid);

// Bytes the process may still map before its address-space (or data) limit makes
// allocations fail, or -1 when no such limit is set or it cannot be read. Near
// such a limit some libraries dereference the null of a failed allocation.
long long address_space_headroom();

// Flushes one file to the disk. A directory is flushed where the system can
// (POSIX), and is a success where it cannot.
std::error_code sync_file(const std::string &path);

// Every file and directory below and including `root`; `failed` names the path
// that could not be read or flushed.
std::error_code sync_tree(const std::string &root, std::string &failed);

// Asks the system to start writing the files below `root` without waiting, where
// it offers that (Linux); best effort, errors are ignored.
void start_writeback(const std::string &root);

std::error_code rename(const std::string &from, const std::string &to);

// Swaps two existing entries in one step, so that neither name is ever missing: Linux's
// renameat2(RENAME_EXCHANGE), macOS's renamex_np(RENAME_SWAP). `unsupported` is set, and
// nothing changed, where the system or the file system has no such call (Windows among them).
std::error_code exchange(const std::string &a, const std::string &b, bool &unsupported);
std::error_code remove_file(const std::string &path);

// Like lstat: a dangling symbolic link exists.
bool exists(const std::string &path);

// The entry itself is a symbolic link (or another reparse point on Windows), whatever it points at.
bool is_symlink(const std::string &path);

// A directory itself, not a link to one.
bool is_directory(const std::string &path);

// Creates a directory and its missing parents; an existing one is fine.
std::error_code make_dirs(const std::string &path);

// Creates or truncates a file and writes all of `data` to it, then asks the system to
// start writing it back (without waiting) where it offers that.
std::error_code write_file(const std::string &path, const char *data, size_t size);

// The size of a regular file (not a link); `missing` is set, and no error returned, when
// there is no entry.
std::error_code file_size(const std::string &path, size_t &size, bool &missing);

// Reads exactly `size` bytes from the start of a file.
std::error_code read_file(const std::string &path, char *data, size_t size);

// A whole regular file (not a link) read through one open handle, so that a rename over it
// meanwhile gives either the old bytes or the new, never a mix; `missing` is set, and no
// error returned, when there is no entry. Longer than `limit`: file_too_large.
std::error_code read_whole_file(const std::string &path, std::string &out, bool &missing, size_t limit);

// Entry names of a directory; empty when it cannot be read.
std::vector<std::string> list_dir(const std::string &dir);

// Removes the entries of `dir` named `prefix` + PID + anything, where PID is a
// process that is gone: temporary files of a writer killed mid-write. Those of
// this process and of live ones are kept (a writer may be using them).
void remove_dead_temporaries(const std::string &dir, const std::string &prefix);

// The directory holding `path` ("." for a bare name).
std::string parent_dir(const std::string &path);
// The last component of `path`: the entry's name in its directory.
std::string file_name(const std::string &path);

// Gives `from` the name `to` unless `to` exists (then EEXIST and nothing
// changes), so that a new file appears whole and never replaces one made
// meanwhile: a second name (link), which `from` then loses. `unlinked` carries
// a failure to remove `from`: the file is in place but keeps both names.
std::error_code link_new(const std::string &from, const std::string &to, std::error_code &unlinked);

// The failure of link_new says the file system has no hard links (FAT, exFAT,
// many FUSE mounts) rather than that this one link was refused.
bool links_unsupported(std::error_code err);

// The same in one rename that never replaces: renameat2(RENAME_NOREPLACE) on
// Linux, renamex_np(RENAME_EXCL) on macOS, MoveFileEx without replacing on
// Windows. `unsupported` is set, and nothing changed, where the system or the
// file system has no such call.
std::error_code rename_noreplace(const std::string &from, const std::string &to, bool &unsupported);

// How new_name gave a file its name, in the order tried.
enum class Naming {
    Link,            // a second name, then the first one removed
    NoReplaceRename, // one rename that refuses to replace
    Claim,           // an empty file created exclusively, locked, then renamed over
};

// What new_name did. `err` is file_exists when `to` named a file (made by
// someone else meanwhile): nothing changed then. Any other failure names the
// path it concerns in `failed`; `leftover` carries a failure to remove `from`
// after a link (the file is in place but keeps both names).
struct NewName {
    Naming used = Naming::Link;
    std::error_code err, leftover;
    std::string failed;
};

// Gives the finished file `from` the name `to` only where `to` names nothing,
// so that the new file appears whole and never replaces one made meanwhile:
// a link, where the file system has no hard links a rename that never
// replaces, where it has neither the claim (an empty file made exclusively;
// readers may meet it for a moment). Starts at `first` (a caller that learnt
// what the folder lacks skips it) and says in `used` which one it took. The
// claim is locked where `lock_claim`, so that a writer that opened it first
// and took it for an empty file keeps its turn: when the path then names
// another file the claim is not ours (file_exists).
NewName new_name(const std::string &from, const std::string &to, Naming first, bool lock_claim);

// Which file an open file or a path is: device and file number.
struct FileId {
    uint64_t device = 0, index = 0;
    bool operator==(const FileId &o) const { return device == o.device && index == o.index; }
};

// The file a path names, through symbolic links.
std::error_code identity_of(const std::string &path, FileId &id);

// An open file: a descriptor on POSIX, a handle on Windows. Reads and writes
// take explicit offsets, so one open file serves several readers in turn.
//
// lock() takes an exclusive lock owned by this open file (its open file
// description), not by the process: on Linux an OFD lock (F_OFD_SETLKW), where
// that is missing flock, on Windows LockFileEx on one byte far past any data
// (Windows locks are mandatory, so readers of the file are never blocked). A lock
// of one open file excludes every other open file of the same file, in this
// process too, and closing another descriptor of the file, as a backup thread or
// shutil.copytree does, leaves it alone. On Linux it also excludes the classic
// fcntl locks of other programs. Released by unlock(), close() or the end of
// the process; a child forked meanwhile never holds it (see fork handling in
// platform.cpp).
class File {
public:
    enum Mode { Read, Update, CreateUpdate, CreateNew };
    File() = default;
    ~File() { close(); }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    std::error_code open(const std::string &path, Mode mode);
    bool is_open() const { return handle_ != kNone; }
    void close();

    // Up to n bytes at off; `got` < n only where the file ends.
    std::error_code read_at(int64_t off, char *data, size_t n, size_t &got) const;
    std::error_code write_at(int64_t off, const char *data, size_t n);
    std::error_code size(int64_t &n) const;
    std::error_code truncate(int64_t n);
    std::error_code sync();
    std::error_code identity(FileId &id) const;
    // How many names (hard links) the file has.
    std::error_code links(uint64_t &n) const;

    // Waits until the lock is ours; without `wait`, a lock held elsewhere fails at once.
    std::error_code lock(bool wait = true);
    void unlock();
    bool locked() const { return locked_; }

private:
    static constexpr intptr_t kNone = -1;
    intptr_t handle_ = kNone;
    bool locked_ = false;
    int kind_ = 0; // which call took the lock (POSIX: OFD or flock)
};

// The file system offers no locks there (some network file systems).
bool lock_unsupported(std::error_code err);

// Whether a file this process may only read is locked by no one, asked without taking the
// lock where the system can (Linux's open-file locks, also over NFS); false when it cannot tell.
bool unlocked_for_reader(const std::string &path);

} // namespace lumora::storage::platform
