/*
 * Puts the operating system's file calls behind plain path strings: flushing of trees, whole-file
 * reads and writes, renames that swap or refuse to replace, and a File handle with positioned I/O
 * and an exclusive lock. Many functions exist twice, once for Windows and once for POSIX, and
 * callers rely on both halves keeping the same contract. Expected outcomes, such as a missing file
 * or a call the system lacks, come back through a bool with an empty error code, so both have to
 * be checked. On POSIX, descriptors that hold a lock are also kept in a process-wide table, which
 * a forked child empties. new_name builds on the link, rename and File parts and falls from one
 * way of naming to the next.
 */
#include <lumora/storage/platform.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#ifdef __APPLE__
#include <stdio.h>
#endif
#endif

namespace lumora::storage::platform {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32

// The first call, given no buffer, returns the length needed; the second one fills it. The source
// length is passed explicitly, so no terminator is counted in n. Empty input returns early because
// the API treats a length of zero as an error.
std::wstring wide(const std::string &utf8) {
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int) utf8.size(), nullptr, 0);
    std::wstring out((size_t) n, L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int) utf8.size(), out.data(), n);
    return out;
}

std::string narrow(const std::wstring &w) {
    if (w.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), (int) w.size(), nullptr, 0, nullptr, nullptr);
    std::string out((size_t) n, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), (int) w.size(), out.data(), n, nullptr, nullptr);
    return out;
}

// std::filesystem would read narrow strings in the ANSI code page, not UTF-8.
fs::path to_path(const std::string &p) { return fs::path(wide(p)); }
std::string from_path(const fs::path &p) { return narrow(p.native()); }

// Has to be called right after the failing call: a later Win32 call, CloseHandle included, may
// overwrite the thread's error code.
std::error_code last_error() { return std::error_code((int) ::GetLastError(), std::system_category()); }

#else

// Kept as raw bytes: names need not be valid in any encoding.
fs::path to_path(const std::string &p) { return fs::path(p); }
std::string from_path(const fs::path &p) { return p.native(); }

#endif

} // namespace

#ifdef _WIN32

long current_pid() { return (long) ::GetCurrentProcessId(); }

bool process_alive(long long pid) {
    if (pid <= 0 || pid > (long long) UINT32_MAX) return false;
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD) pid);
    // Being denied access proves that the process exists; other failures to open it are taken to
    // mean that it is gone.
    if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    // An exit code that cannot be read counts as alive, so that doubt never makes a running
    // process look dead.
    bool alive = !::GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
    ::CloseHandle(h);
    return alive;
}

std::error_code sync_file(const std::string &path) {
    std::wstring w = wide(path);
    DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return last_error();
    // Windows keeps directory entries durable itself and cannot flush a directory handle.
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    // FlushFileBuffers needs a handle with write access, though nothing is written here. Sharing
    // everything lets the flush work while others have the file open.
    HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    std::error_code ec;
    if (!::FlushFileBuffers(h)) ec = last_error();
    ::CloseHandle(h);
    return ec;
}

// Does nothing here: it would only give the flushing a head start, and sync_tree does the flushing
// itself.
void start_writeback(const std::string &) {}

// -1 stands for no known limit, as in the POSIX version.
long long address_space_headroom() { return -1; }

#else

long current_pid() { return (long) ::getpid(); }

bool process_alive(long long pid) {
    // kill() of 0 or -1 would ask about a group, and a number cut to pid_t about another process.
    if (pid <= 0 || pid != (long long) (pid_t) pid) return false;
    // Signal 0 delivers nothing and only checks the target. EPERM means that the process exists
    // but may not be signalled by this one.
    return ::kill((pid_t) pid, 0) == 0 || errno == EPERM;
}

// Returns the smaller of the rooms left under the soft limits on address space and on data, or -1
// when neither is set or the usage cannot be read. With 4 GiB of address space allowed and 1 GiB
// used, and 2 GiB of data allowed and 1.5 GiB used, the rooms are 3 and 0.5 GiB, so the result is
// 0.5 GiB.
long long address_space_headroom() {
    struct rlimit as{}, data{};
    const bool as_set = ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
    const bool data_set = ::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    if (!as_set && !data_set) return -1;
#ifdef __linux__
    // statm: total size and data+stack, in pages.
    std::FILE *f = std::fopen("/proc/self/statm", "re");
    if (!f) return -1;
    unsigned long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, dat = 0;
    const int got = std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text, &lib, &dat);
    std::fclose(f);
    // The data figure is the sixth field, so a shorter line cannot be used.
    if (got != 6) return -1;
    const unsigned long long page = (unsigned long long) ::sysconf(_SC_PAGESIZE);
    long long left = -1;
    // A limit already passed gives 0, where the unsigned subtraction would wrap to a huge number.
    // The cap of 2^62 keeps the result within a long long. A negative `left` means that no limit
    // has been counted yet.
    auto take = [&](unsigned long long limit, unsigned long long used) {
        const long long room = limit > used ? (long long) std::min<unsigned long long>(limit - used, 1ULL << 62) : 0;
        left = left < 0 ? room : std::min(left, room);
    };
    if (as_set) take(as.rlim_cur, size * page);
    if (data_set) take(data.rlim_cur, dat * page);
    return left;
#else
    return -1;
#endif
}

std::error_code sync_file(const std::string &path) {
    // Read-only access is enough for fsync, and it is the only way to open a directory, which
    // sync_tree passes here as well.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    // errno is saved before close(), which may change it.
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems refuse fsync on directories; that is no failure of ours.
    if (rc == EINVAL || rc == EBADF) rc = 0;
    return std::error_code(rc, std::generic_category());
}

// Asks the kernel to begin writing out the dirty pages of each regular file under `root`, without
// waiting. It promises no durability and reports no errors: whatever cannot be read or opened is
// skipped, and sync_tree still has to follow.
void start_writeback(const std::string &root) {
#ifdef __linux__
    std::vector<fs::path> todo{to_path(root)};
    while (!todo.empty()) {
        fs::path dir = std::move(todo.back());
        todo.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            // A separate code, so that one entry whose status cannot be read is skipped without
            // ending the loop, which runs on `ec`.
            std::error_code sec;
            // The status of the link itself is taken, so links are not followed: the walk stays
            // inside the tree and cannot run in circles.
            fs::file_status st = it->symlink_status(sec);
            if (sec) continue;
            if (fs::is_directory(st)) {
                todo.push_back(it->path());
            } else if (fs::is_regular_file(st)) {
                int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
                ::close(fd);
            }
        }
    }
#else
    (void) root;
#endif
}

#endif

std::error_code sync_tree(const std::string &root, std::string &failed) {
    std::vector<fs::path> todo{to_path(root)};
    while (!todo.empty()) {
        fs::path dir = std::move(todo.back());
        todo.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            fs::file_status st = it->symlink_status(ec);
            if (ec) {
                failed = from_path(it->path());
                return ec;
            }
            if (fs::is_directory(st)) {
                todo.push_back(it->path());
            } else if (fs::is_regular_file(st)) {
                std::string p = from_path(it->path());
                if ((ec = sync_file(p))) {
                    failed = p;
                    return ec;
                }
            }
        }
        std::string d = from_path(dir);
        // An error that ended the listing is still in `ec`: the directory is then reported as
        // failed and not flushed, because some of its entries may not have been seen.
        if (!ec) ec = sync_file(d);
        if (ec) {
            failed = d;
            return ec;
        }
    }
    return {};
}

// Replaces a file already at `to`; rename_noreplace is the one that refuses.
std::error_code rename(const std::string &from, const std::string &to) {
    std::error_code ec;
    fs::rename(to_path(from), to_path(to), ec);
    return ec;
}

#ifdef _WIN32

// MoveFileEx replaces files only, and no Win32 call exchanges two directories.
std::error_code exchange(const std::string &, const std::string &, bool &unsupported) {
    unsupported = true;
    return {};
}

#else

// Swaps what two paths name in one step, so that neither name is missing in between. There are
// three outcomes: swapped, a real error, or `unsupported` set with an empty code and nothing
// changed. A caller that looks only at the code would take the last for success.
std::error_code exchange(const std::string &a, const std::string &b, bool &unsupported) {
    unsupported = false;
    // Starting from ENOSYS sends a platform with neither call below to the unsupported result.
    int rc = -1, err = ENOSYS;
#if defined(__linux__) && defined(SYS_renameat2)
    // Through syscall(): the glibc wrapper came late (2.28) and musl's later still.
    constexpr unsigned kExchange = 1u << 1; // RENAME_EXCHANGE
    rc = (int) ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), kExchange);
    err = rc == 0 ? 0 : errno;
#elif defined(__APPLE__) && defined(RENAME_SWAP)
    rc = ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
    err = rc == 0 ? 0 : errno;
#endif
    if (rc == 0) return {};
    // EINVAL is among these because a file system that does not know the flag answers with it.
    if (err == ENOSYS || err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP) {
        unsupported = true;
        return {};
    }
    return std::error_code(err, std::generic_category());
}

#endif

// A path that does not exist is no error: fs::remove then leaves the code empty. A link is removed
// itself, not its target.
std::error_code remove_file(const std::string &path) {
    std::error_code ec;
    fs::remove(to_path(path), ec);
    return ec;
}

// Looks at the entry itself, so a link whose target is gone still counts as existing.
bool exists(const std::string &path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(to_path(path), ec));
}

bool is_symlink(const std::string &path) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(to_path(path), ec);
    if (ec) return false;
#ifdef _WIN32
    // Junctions are not symlinks to std::filesystem, yet they lead elsewhere just the same.
    if (fs::is_symlink(st)) return true;
    DWORD attrs = ::GetFileAttributesW(wide(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    return fs::is_symlink(st);
#endif
}

// A link to a directory is not a directory here. is_symlink is asked first because on Windows it
// also catches junctions.
bool is_directory(const std::string &path) {
    std::error_code ec;
    return !is_symlink(path) && fs::is_directory(fs::symlink_status(to_path(path), ec));
}

std::error_code make_dirs(const std::string &path) {
    std::error_code ec;
    fs::create_directories(to_path(path), ec);
    return ec;
}

#ifdef _WIN32

// Creates the file or empties an existing one, and shares it with nobody while writing. A failure
// leaves what was written so far, and success does not mean that the data is on the disk:
// sync_file does that.
std::error_code write_file(const std::string &path, const char *data, size_t size) {
    HANDLE h =
        ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    std::error_code ec;
    while (size > 0 && !ec) {
        // WriteFile counts in 32 bits, so larger data goes in parts of at most 1 GiB: 2.5 GiB
        // takes at least three calls.
        DWORD part = (DWORD) std::min<size_t>(size, 1u << 30), done = 0;
        if (!::WriteFile(h, data, part, &done, nullptr)) ec = last_error();
        data += done;
        size -= done;
    }
    ::CloseHandle(h);
    return ec;
}

// Fills exactly `size` bytes or fails. The size is taken beforehand by the caller; bytes that the
// file gained since are not read.
std::error_code read_file(const std::string &path, char *data, size_t size) {
    HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    std::error_code ec;
    while (size > 0 && !ec) {
        DWORD part = (DWORD) std::min<size_t>(size, 1u << 30), done = 0;
        if (!::ReadFile(h, data, part, &done, nullptr)) ec = last_error();
        else if (done == 0) ec = std::make_error_code(std::errc::io_error); // shorter than it was
        data += done;
        size -= done;
    }
    ::CloseHandle(h);
    return ec;
}

#else

std::error_code write_file(const std::string &path, const char *data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    int rc = 0;
    // write() may take only part of the data, so the loop goes on from `done`. A signal that
    // arrives before anything was written is no error, only a reason to try again.
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = errno;
            break;
        }
        done += (size_t) n;
    }
#ifdef __linux__
    // Starts the write-out early, so that a later fsync has less left to wait for. Its result is
    // ignored because nothing depends on it.
    if (!rc) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    // Some file systems report a failed write only at close(). An earlier error is kept, since it
    // is nearer to the cause.
    if (::close(fd) != 0 && !rc) rc = errno;
    return std::error_code(rc, std::generic_category());
}

std::error_code read_file(const std::string &path, char *data, size_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    int rc = 0;
    for (size_t done = 0; done < size;) {
        ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { // a file that shrank since its size was taken
            // A read of 0 bytes sets no errno, so the early end of the file is given a code of its
            // own.
            rc = n < 0 ? errno : EIO;
            break;
        }
        done += (size_t) n;
    }
    ::close(fd);
    return std::error_code(rc, std::generic_category());
}

#endif

// `size` has a meaning only when the returned code is empty and `missing` is false. Anything but a
// regular file, a directory or a link for example, is an invalid argument.
std::error_code file_size(const std::string &path, size_t &size, bool &missing) {
    std::error_code ec;
    // A link is no chunk: data is only ever read from files inside the store.
    fs::file_status st = fs::symlink_status(to_path(path), ec);
    missing = false;
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) {
            missing = true;
            ec.clear();
        }
        return ec;
    }
    if (!fs::is_regular_file(st)) return std::make_error_code(std::errc::invalid_argument);
    uintmax_t n = fs::file_size(to_path(path), ec);
    size = (size_t) n;
    return ec;
}

#ifdef _WIN32

// Reads a regular file of at most `limit` bytes. Full sharing lets others write, rename or delete
// the file meanwhile. The flag for reparse points opens a link itself, not its target, so that the
// attribute check below can refuse it. After an error `out` may hold part of the content.
std::error_code read_whole_file(const std::string &path, std::string &out, bool &missing, size_t limit) {
    missing = false;
    out.clear();
    HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = ::GetLastError();
        missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        return missing ? std::error_code() : last_error();
    }
    std::error_code ec;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) ec = last_error();
    else if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        ec = std::make_error_code(std::errc::invalid_argument);
    char buf[65536];
    while (!ec) {
        DWORD done = 0;
        if (!::ReadFile(h, buf, sizeof buf, &done, nullptr)) ec = last_error();
        else if (done == 0) break;
        else if (out.size() + done > limit) ec = std::make_error_code(std::errc::file_too_large);
        else out.append(buf, done);
    }
    ::CloseHandle(h);
    return ec;
}

#else

std::error_code read_whole_file(const std::string &path, std::string &out, bool &missing, size_t limit) {
    missing = false;
    out.clear();
    // With O_NOFOLLOW the open fails with ELOOP when the last part of the path is a link. Links in
    // the directories before it are still followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        int err = errno;
        missing = err == ENOENT || err == ENOTDIR;
        if (err == ELOOP) err = EINVAL; // a link
        return missing ? std::error_code() : std::error_code(err, std::generic_category());
    }
    int rc = 0;
    struct stat st{};
    // The checks are made on the open descriptor, so they describe the very file that is read,
    // even if the path is given to another one meanwhile.
    if (::fstat(fd, &st) != 0) rc = errno;
    else if (!S_ISREG(st.st_mode)) rc = EINVAL;
    else if ((unsigned long long) st.st_size > limit) rc = EFBIG;
    else out.reserve((size_t) st.st_size);
    char buf[65536];
    // The limit is checked again on the bytes read, since the file may grow after fstat. With a
    // limit of 100, a file of 90 bytes that grows to 120 passes the first check and ends in EFBIG
    // here.
    while (!rc) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rc = errno;
        else if (n == 0) break;
        else if (out.size() + (size_t) n > limit) rc = EFBIG;
        else out.append(buf, (size_t) n);
    }
    ::close(fd);
    return std::error_code(rc, std::generic_category());
}

#endif

// Returns bare names in no particular order, without "." and "..". An error ends the listing
// quietly, so an unreadable directory looks like an empty one.
std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(to_path(dir), ec), end; !ec && it != end; it.increment(ec))
        out.push_back(from_path(it->path().filename()));
    return out;
}

// Removes entries named `prefix`, then a process number, then either nothing or "-" and more, when
// that process is no longer running. With the prefix "t-", both "t-123" and "t-123-x" belong to
// process 123, while "t-12a" is left alone. A number in use again by a new process only keeps the
// file until a later call.
void remove_dead_temporaries(const std::string &dir, const std::string &prefix) {
    const long self = current_pid();
    for (const std::string &name : list_dir(dir)) {
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        long pid = 0;
        size_t i = prefix.size();
        // Stopping once pid reaches 100000000 keeps it within nine digits, which fit a 32-bit
        // long. Of "1234567890" the first nine digits are read; the "0" that follows is not "-",
        // so the name is skipped.
        for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < 100000000L; ++i)
            pid = pid * 10 + (name[i] - '0');
        if (i == prefix.size() || (i < name.size() && name[i] != '-')) continue;
        if (pid <= 0 || pid == self || process_alive(pid)) continue;
        remove_file(dir + "/" + name);
    }
}

// A bare name gives ".", so that the result can be joined with "/" and an entry name: "a" gives
// "." and "d/a" gives "d".
std::string parent_dir(const std::string &path) {
    fs::path parent = to_path(path).parent_path();
    return parent.empty() ? std::string(".") : from_path(parent);
}

// The part after the last separator: "d/a" gives "a", and "d/" gives an empty string.
std::string file_name(const std::string &path) {
#ifdef _WIN32
    const size_t cut = path.find_last_of("/\\");
#else
    const size_t cut = path.find_last_of('/');
#endif
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Tells a system or file system that cannot lock from a lock that someone else holds, whose codes
// are not listed here. Only the number is compared, so the code has to come from File::lock or
// another native call.
bool lock_unsupported(std::error_code err) {
#ifdef _WIN32
    return err.value() == ERROR_NOT_SUPPORTED || err.value() == ERROR_INVALID_FUNCTION;
#else
    int e = err.value();
    return e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS || e == EINVAL;
#endif
}

#ifdef _WIN32

// A move that never replaces is what Windows offers: no second name needed.
std::error_code link_new(const std::string &, const std::string &, std::error_code &unlinked) {
    // This is the code that links_unsupported looks for, so new_name goes on to rename_noreplace.
    unlinked.clear();
    return std::make_error_code(std::errc::operation_not_supported);
}

bool links_unsupported(std::error_code err) { return err == std::errc::operation_not_supported; }

std::error_code rename_noreplace(const std::string &from, const std::string &to, bool &unsupported) {
    unsupported = false;
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
    if (!::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        std::error_code ec = last_error();
        // Both codes become the portable file_exists, so that a taken name looks the same as on
        // POSIX.
        if (ec.value() == ERROR_ALREADY_EXISTS || ec.value() == ERROR_FILE_EXISTS)
            return std::make_error_code(std::errc::file_exists);
        return ec;
    }
    return {};
}

namespace {
std::error_code id_of_handle(HANDLE h, FileId &id) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return last_error();
    id.device = info.dwVolumeSerialNumber;
    // The two 32-bit halves form one number: high 1 and low 2 give 0x100000002.
    id.index = (uint64_t) info.nFileIndexHigh << 32 | info.nFileIndexLow;
    return {};
}
// The byte that carries the lock: far past any data, since Windows locks are mandatory.
constexpr DWORD kLockLow = 0xFFFFFFFEu, kLockHigh = 0x7FFFFFFFu;
} // namespace

// Asking for no access is enough to read the identity. Backup semantics are what lets CreateFile
// open a directory. A link is followed, so the identity is that of its target.
std::error_code identity_of(const std::string &path, FileId &id) {
    HANDLE h = ::CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    std::error_code ec = id_of_handle(h, id);
    ::CloseHandle(h);
    return ec;
}

std::error_code File::open(const std::string &path, Mode mode) {
    // A File that is opened again first gives up its old handle and lock.
    close();
    DWORD access = mode == Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    DWORD how = mode == CreateUpdate ? OPEN_ALWAYS : mode == CreateNew ? CREATE_NEW : OPEN_EXISTING;
    HANDLE h = ::CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, how, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    handle_ = (intptr_t) h;
    return {};
}

void File::close() {
    if (handle_ == kNone) return;
    // The lock goes first, while the handle is still valid. A second close() returns at the check
    // above.
    unlock();
    ::CloseHandle((HANDLE) handle_);
    handle_ = kNone;
}

// Reads up to n bytes at `off`. The end of the file is no error: the call succeeds with `got`
// below n, and the caller has to compare the two.
std::error_code File::read_at(int64_t off, char *data, size_t n, size_t &got) const {
    got = 0;
    while (got < n) {
        OVERLAPPED ov{};
        uint64_t at = (uint64_t) off + got;
        ov.Offset = (DWORD) at;
        ov.OffsetHigh = (DWORD) (at >> 32);
        DWORD part = (DWORD) std::min<size_t>(n - got, 1u << 30), done = 0;
        if (!::ReadFile((HANDLE) handle_, data + got, part, &done, &ov)) {
            std::error_code ec = last_error();
            // With an explicit offset, a read at or past the end fails with this code, where a
            // plain read would return 0 bytes.
            if (ec.value() == ERROR_HANDLE_EOF) return {};
            return ec;
        }
        if (done == 0) return {};
        got += done;
    }
    return {};
}

std::error_code File::write_at(int64_t off, const char *data, size_t n) {
    size_t put = 0;
    while (put < n) {
        OVERLAPPED ov{};
        uint64_t at = (uint64_t) off + put;
        ov.Offset = (DWORD) at;
        ov.OffsetHigh = (DWORD) (at >> 32);
        DWORD part = (DWORD) std::min<size_t>(n - put, 1u << 30), done = 0;
        if (!::WriteFile((HANDLE) handle_, data + put, part, &done, &ov)) return last_error();
        // A write that succeeds without taking a byte would repeat forever, so it is reported as a
        // full disk.
        if (done == 0) return std::make_error_code(std::errc::no_space_on_device);
        put += done;
    }
    return {};
}

std::error_code File::size(int64_t &n) const {
    LARGE_INTEGER v{};
    if (!::GetFileSizeEx((HANDLE) handle_, &v)) return last_error();
    n = (int64_t) v.QuadPart;
    return {};
}

// Sets the end directly, without moving the handle's file position.
std::error_code File::truncate(int64_t n) {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = n;
    if (!::SetFileInformationByHandle((HANDLE) handle_, FileEndOfFileInfo, &info, sizeof info)) return last_error();
    return {};
}

std::error_code File::sync() {
    if (!::FlushFileBuffers((HANDLE) handle_)) return last_error();
    return {};
}

std::error_code File::identity(FileId &id) const { return id_of_handle((HANDLE) handle_, id); }

std::error_code File::links(uint64_t &n) const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle((HANDLE) handle_, &info)) return last_error();
    n = info.nNumberOfLinks;
    return {};
}

// Takes an exclusive lock on a single byte. With `wait` false it fails at once when another handle
// holds that byte.
std::error_code File::lock(bool wait) {
    OVERLAPPED ov{};
    ov.Offset = kLockLow;
    ov.OffsetHigh = kLockHigh;
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (!::LockFileEx((HANDLE) handle_, flags, 0, 1, 0, &ov)) return last_error();
    locked_ = true;
    return {};
}

void File::unlock() {
    if (!locked_) return;
    locked_ = false;
    // The range has to be the very one that lock() took, or Windows refuses to release it.
    OVERLAPPED ov{};
    ov.Offset = kLockLow;
    ov.OffsetHigh = kLockHigh;
    ::UnlockFileEx((HANDLE) handle_, 0, 1, 0, &ov);
}

#else

std::error_code link_new(const std::string &from, const std::string &to, std::error_code &unlinked) {
    // A second name, then the first one removed: link() never replaces an entry.
    unlinked.clear();
    if (::link(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::generic_category());
    int rc;
    do {
        rc = ::unlink(from.c_str());
    } while (rc != 0 && errno == EINTR);
    // The new name is already in place, so this is still a success. `unlinked` tells the caller
    // that the old name remains as a second name of the same file.
    if (rc != 0) unlinked = std::error_code(errno, std::generic_category());
    return {};
}

// The category is checked because the same numbers mean other things elsewhere. EPERM is how a
// file system without hard links answers, and EMLINK means that the file can take no further name.
bool links_unsupported(std::error_code err) {
    const int e = err.value();
    return err.category() == std::generic_category() &&
           (e == EPERM || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP || e == EMLINK);
}

// Follows the contract of exchange: `unsupported` comes with an empty code and nothing moved. A
// name already taken comes back as EEXIST, an ordinary error.
std::error_code rename_noreplace(const std::string &from, const std::string &to, bool &unsupported) {
    unsupported = false;
    int rc = -1, err = ENOSYS;
#if defined(__linux__) && defined(SYS_renameat2)
    constexpr unsigned kNoReplace = 1u << 0; // RENAME_NOREPLACE
    rc = (int) ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), kNoReplace);
    err = rc == 0 ? 0 : errno;
#elif defined(__APPLE__) && defined(RENAME_EXCL)
    rc = ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
    err = rc == 0 ? 0 : errno;
#endif
    if (rc == 0) return {};
    if (err == ENOSYS || err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP) {
        unsupported = true;
        return {};
    }
    return std::error_code(err, std::generic_category());
}

namespace {

// Reads errno, so no other call may come between the failure and this one.
std::error_code posix_error() { return std::error_code(errno, std::generic_category()); }

// Descriptors whose open file holds a lock. A child forked meanwhile closes its
// copies, so that a child that outlives its parent does not keep the parent's
// lock: a lock of an open file lasts while any descriptor of it is open. Plain
// atomics, since the child's handler may only make async-signal-safe calls.
constexpr int kSlots = 64;
// Static storage starts at 0, which is a valid descriptor; -1 marks a free slot, and remember_held
// writes it before the first use.
std::atomic<int> held_fds[kSlots];
std::once_flag fork_handler_once;

// Closing the child's copy does not release the parent's lock, because the parent's descriptor
// still refers to the same open file. A File that was locked at the fork is therefore not usable
// in the child.
void close_held_in_child() {
    for (auto &slot : held_fds) {
        int fd = slot.exchange(-1);
        if (fd >= 0) ::close(fd);
    }
}

void remember_held(int fd) {
    std::call_once(fork_handler_once, [] {
        // The slots are freed before the handler is registered; otherwise a fork could make the
        // child close descriptor 0.
        for (auto &slot : held_fds) slot.store(-1);
        ::pthread_atfork(nullptr, nullptr, close_held_in_child);
    });
    for (auto &slot : held_fds) {
        // Set anew for each slot: a failed compare_exchange_strong overwrites it with the value it
        // found. With all 64 slots taken the descriptor is simply not recorded; the lock itself
        // still holds.
        int none = -1;
        if (slot.compare_exchange_strong(none, fd)) return;
    }
}

void forget_held(int fd) {
    for (auto &slot : held_fds) {
        int v = fd;
        if (slot.compare_exchange_strong(v, -1)) return;
    }
}

// Records which call took the lock, because unlock() has to release it through the same one.
enum LockKind { kNoLock = 0, kOfd = 1, kFlock = 2 };

} // namespace

// Device and inode number together identify a file while it exists; an inode number may be used
// again after the file is deleted. stat() follows links, so two paths to one file give the same
// identity.
std::error_code identity_of(const std::string &path, FileId &id) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return posix_error();
    id.device = (uint64_t) st.st_dev;
    id.index = (uint64_t) st.st_ino;
    return {};
}

std::error_code File::open(const std::string &path, Mode mode) {
    close();
    int flags = (mode == Read ? O_RDONLY : O_RDWR) | O_CLOEXEC | (mode == CreateUpdate ? O_CREAT : 0) |
                (mode == CreateNew ? O_CREAT | O_EXCL : 0);
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return posix_error();
    struct stat st{};
    // POSIX lets a directory be opened for reading, so it is refused here, before handle_ is set.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::make_error_code(std::errc::is_a_directory);
    }
    handle_ = fd;
    return {};
}

void File::close() {
    if (handle_ == kNone) return;
    unlock();
    ::close((int) handle_);
    handle_ = kNone;
}

// pread leaves the descriptor's file position alone. Fewer than n bytes at the end of the file is
// a success, as on Windows.
std::error_code File::read_at(int64_t off, char *data, size_t n, size_t &got) const {
    got = 0;
    while (got < n) {
        ssize_t k = ::pread((int) handle_, data + got, n - got, (off_t) (off + (int64_t) got));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return posix_error();
        if (k == 0) break;
        got += (size_t) k;
    }
    return {};
}

std::error_code File::write_at(int64_t off, const char *data, size_t n) {
    size_t put = 0;
    while (put < n) {
        ssize_t k = ::pwrite((int) handle_, data + put, n - put, (off_t) (off + (int64_t) put));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return posix_error();
        if (k == 0) return std::make_error_code(std::errc::no_space_on_device);
        put += (size_t) k;
    }
    return {};
}

std::error_code File::size(int64_t &n) const {
    struct stat st{};
    if (::fstat((int) handle_, &st) != 0) return posix_error();
    n = (int64_t) st.st_size;
    return {};
}

// A length beyond the present end makes the file longer, and the added part reads as zeros.
std::error_code File::truncate(int64_t n) {
    int rc;
    do {
        rc = ::ftruncate((int) handle_, (off_t) n);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? std::error_code() : posix_error();
}

// Unlike sync_file, this forgives no error code: open() refuses directories, so there is no
// refusal to excuse.
std::error_code File::sync() { return ::fsync((int) handle_) == 0 ? std::error_code() : posix_error(); }

std::error_code File::identity(FileId &id) const {
    struct stat st{};
    if (::fstat((int) handle_, &st) != 0) return posix_error();
    id.device = (uint64_t) st.st_dev;
    id.index = (uint64_t) st.st_ino;
    return {};
}

// The count drops to 0 once the last name of the open file has been removed.
std::error_code File::links(uint64_t &n) const {
    struct stat st{};
    if (::fstat((int) handle_, &st) != 0) return posix_error();
    n = (uint64_t) st.st_nlink;
    return {};
}

// Tries a lock of the open file first and falls back to flock() only where the kernel does not
// know that command. A lock held by someone else is returned as an error when `wait` is false and
// never leads to the fallback. The first kind needs a descriptor open for writing, so a File
// opened with Read cannot take it.
std::error_code File::lock(bool wait) {
    const int fd = (int) handle_;
    int rc = -1, err = 0;
#ifdef F_OFD_SETLKW
    // Zero start and length cover the whole file, however far it grows. The zeroed l_pid is
    // required too: these commands refuse any other value.
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    do {
        rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    err = rc == 0 ? 0 : errno;
    if (rc == 0) kind_ = kOfd;
    // A kernel without OFD locks refuses the command itself: flock then.
    if (rc != 0 && err != EINVAL) return std::error_code(err, std::generic_category());
#endif
    if (rc != 0) {
        do {
            rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return posix_error();
        kind_ = kFlock;
    }
    locked_ = true;
    remember_held(fd);
    return {};
}

void File::unlock() {
    if (!locked_) return;
    locked_ = false;
    const int fd = (int) handle_;
    // Has to happen before close() frees the number. Otherwise another open could get the same
    // number, and a child forked then would close an unrelated file.
    forget_held(fd);
#ifdef F_OFD_SETLK
    if (kind_ == kOfd) {
        struct flock fl{};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        ::fcntl(fd, F_OFD_SETLK, &fl);
    }
#endif
    if (kind_ == kFlock) ::flock(fd, LOCK_UN);
    kind_ = kNoLock;
}

#endif

// Gives the file at `from` the name `to` without replacing anything there. Starting with `first`,
// it goes from link to non-replacing rename to claim, moving on only when the system lacks the
// current way; any other error, a taken name included, ends the call. `used` tells which way was
// tried last, and `failed` which path the error concerns.
NewName new_name(const std::string &from, const std::string &to, Naming first, bool lock_claim) {
    NewName out;
    out.used = first;
    out.failed = from;
    if (out.used == Naming::Link) {
        out.err = link_new(from, to, out.leftover);
        if (!out.err || !links_unsupported(out.err)) return out;
        out.used = Naming::NoReplaceRename;
    }
    if (out.used == Naming::NoReplaceRename) {
        bool unsupported = false;
        out.err = rename_noreplace(from, to, unsupported);
        if (!unsupported) return out;
        out.used = Naming::Claim;
    }
    File claim;
    // The claim reserves the name: creating it fails if `to` exists, and the rename below then
    // replaces only this empty file.
    out.err = claim.open(to, File::CreateNew);
    if (out.err) {
        if (out.err != std::errc::file_exists) out.failed = to;
        return out;
    }
    // A lock that cannot be taken does not stop the naming; the identity check below is made
    // either way.
    if (lock_claim) (void) claim.lock();
    // A writer that opened the claim first holds its lock and takes it for an
    // empty metrics file; then the path names that writer's file, not ours.
    FileId mine, now;
    // Compares the file behind the open handle with the one the path names now. An identity that
    // cannot be read counts as a difference, and `to` is not removed then, since it may belong to
    // someone else.
    if (claim.identity(mine) || identity_of(to, now) || !(mine == now)) {
        out.err = std::make_error_code(std::errc::file_exists);
        return out;
    }
    // The empty claim is removed when the rename fails, so that the name becomes free again.
    if ((out.err = rename(from, to))) (void) remove_file(to);
    return out;
}

// True only when the kernel confirms that no conflicting lock is held at this moment; one may be
// taken right afterwards. A file that cannot be opened, or a system that cannot be asked, gives
// false, which therefore does not prove that a lock exists.
bool unlocked_for_reader(const std::string &path) {
#if !defined(_WIN32) && defined(F_OFD_GETLK)
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // Only asks whether a write lock could be placed and takes none, so a read-only descriptor
    // will do. The kernel sets l_type to F_UNLCK when nothing stands in the way, and otherwise
    // describes the lock that does.
    const int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
    ::close(fd);
    return rc == 0 && fl.l_type == F_UNLCK;
#else
    (void) path;
    return false;
#endif
}

} // namespace lumora::storage::platform
