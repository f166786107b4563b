// Who writes a temporary group, and whether it still lives. A process number means nothing
// in another container or on another host, and a restarted process may get its
// predecessor's: so every save, prune and recovery holds an advisory lock on a file of its
// own at the folder's root (".lumora-lock-<token>") while any temporary name with its token
// exists, and a group is a dead writer's when that lock can be taken. The lock goes with the
// process across namespaces and hosts (where the file system honours it) and ends with it,
// however it ends. Tokens are 128 random bits, never repeated and not a name a user writes
// by chance. Names written by earlier versions ("<pid>x<n>") are still read, judged by
// their process number.
#include "waymark.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace lumora::waymark {

namespace plat = fsx::platform;

namespace {

const std::string kLockPrefix = ".lumora-lock-";

bool is_hex(const std::string &s, size_t from, size_t n) {
    if (s.size() < from + n) return false;
    for (size_t i = from; i < from + n; ++i) {
        const char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_digits(const std::string &s) {
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

uint64_t mix(uint64_t x) { // splitmix64: spreads a weak seed over all bits
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

bool warned_unlocked = false;

} // namespace

std::string lock_path(const std::string &dir, const std::string &token) { return dir + "/" + kLockPrefix + token; }

bool lock_file_entry(const std::string &entry, std::string &token) {
    if (entry.compare(0, kLockPrefix.size(), kLockPrefix) != 0) return false;
    token = entry.substr(kLockPrefix.size());
    return is_token(token);
}

bool is_token(const std::string &tail) { return tail.size() == 33 && tail[0] == 't' && is_hex(tail, 1, 32); }

std::string new_token() {
    uint64_t a = 0, b = 0;
    try {
        std::random_device rd;
        a = ((uint64_t) rd() << 32) ^ rd();
        b = ((uint64_t) rd() << 32) ^ rd();
    } catch (const std::exception &) {}
    // Without a random device the clock, the process, the counter and an address still
    // tell tokens apart.
    const uint64_t t = (uint64_t) std::chrono::system_clock::now().time_since_epoch().count();
    a ^= mix(t ^ ((uint64_t) plat::current_pid() << 32));
    b ^= mix(++seq ^ (uint64_t) (uintptr_t) &a ^ mix(t));
    char buf[40];
    std::snprintf(buf, sizeof buf, "t%016llx%016llx", (unsigned long long) a, (unsigned long long) b);
    return buf;
}

Owner::Owner(const std::string &dir) : dir_(dir) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        token_ = new_token();
        path_ = lock_path(dir, token_);
        std::error_code err = file_.open(path_, plat::File::CreateNew);
        if (err == std::errc::file_exists) continue;
        if (err) fsx::raise_os_error(err, path_);
        {
            rt::ReleasedGil nogil;
            err = file_.lock(true);
        }
        if (err && plat::lock_unsupported(err)) {
            // The file stays, unlocked: every other manager then counts this save as alive.
            created_ = true;
            if (!warned_unlocked) {
                warned_unlocked = true;
                S.print.warning("The file system of " + rt::str(fs_text(dir)) +
                                " gives no file locks: leftovers of interrupted saves there are kept, not removed");
            }
            return;
        }
        if (err) {
            file_.close();
            plat::remove_file(path_);
            fsx::raise_os_error(err, path_);
        }
        // A manager that removed the file of a dead writer of this name took it from
        // under us before the lock: another token then.
        plat::FileId mine, named;
        if (!file_.identity(mine) && !plat::identity_of(path_, named) && mine == named) {
            created_ = true;
            return;
        }
        file_.close();
    }
    rt::raise_object(nb::borrow(PyExc_OSError)(
        rt::text("Could not create a lock file in the checkpoint folder " + rt::str(fs_text(dir)))));
}

Owner::Owner(const std::string &dir, const std::string &token, adopt_t) : dir_(dir), token_(token) {
    path_ = lock_path(dir, token);
    std::error_code err = file_.open(path_, plat::File::Update);
    if (err == std::errc::no_such_file_or_directory) err = file_.open(path_, plat::File::CreateNew);
    if (err || file_.lock(false)) {
        file_.close();
        return;
    }
    plat::FileId mine, named;
    if (file_.identity(mine) || plat::identity_of(path_, named) || !(mine == named)) {
        file_.close();
        return;
    }
    created_ = true;
}

Owner::~Owner() {
    if (!created_) return;
    // Removed while still locked, so that no one takes the name for a dead writer's
    // between the two.
#ifdef _WIN32
    file_.close();
    plat::remove_file(path_);
#else
    plat::remove_file(path_);
    file_.close();
#endif
}

bool owner_alive(const std::string &dir, const std::string &token) {
    const std::string path = lock_path(dir, token);
    plat::File f;
    std::error_code err = f.open(path, plat::File::Update);
    if (err == std::errc::no_such_file_or_directory) return false;
    // A folder this process may not write (a read-only evaluator): it removes nothing, but
    // a dead writer's group must not make it list or wait for an epoch that is gone.
    if (err) return !plat::unlocked_for_reader(path); // cannot be inspected: counts as alive
    return static_cast<bool>(f.lock(false));
}

std::string new_save_id(const std::string &token) {
    const auto t = (unsigned long long) std::chrono::system_clock::now().time_since_epoch().count();
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx-", t);
    return buf + token;
}

bool save_of(nb::handle id, const std::string &token) {
    if (!PyUnicode_Check(id.ptr())) return false;
    const std::string text = rt::str(id);
    return text.size() == 17 + token.size() && text[16] == '-' && text.compare(17, std::string::npos, token) == 0;
}

bool parse_temp(const std::string &entry, const std::string &prefix, Temp &t) {
    if (entry.compare(0, prefix.size(), prefix) != 0) return false;
    const size_t dash = entry.find_last_of('-');
    if (dash == std::string::npos || dash <= prefix.size()) return false;
    t.prefix = prefix;
    t.group = entry.substr(prefix.size(), dash - prefix.size());
    t.tail = entry.substr(dash + 1);
    if (t.group.compare(0, 6, "epoch_") != 0) return false;
    if (is_token(t.tail)) {
        t.legacy = false;
        return true;
    }
    const size_t x = t.tail.find('x');
    if (x == std::string::npos || !is_digits(t.tail.substr(0, x)) || !is_digits(t.tail.substr(x + 1))) return false;
    t.legacy = true;
    t.pid = std::strtol(t.tail.c_str(), nullptr, 10);
    return t.pid > 0;
}

bool parse_any_temp(const std::string &entry, Temp &t) {
    for (const std::string *prefix : {&kPartial, &kReady, &kReplaced, &kRemoved})
        if (parse_temp(entry, *prefix, t)) return true;
    return false;
}

// A process of this version never makes a name of the earlier form, so one carrying this
// process's number is a predecessor's (a restarted process 1 of a container).
bool temp_dead(const std::string &dir, const Temp &t) {
    if (!t.legacy) return !owner_alive(dir, t.tail);
    return t.pid == plat::current_pid() || !plat::process_alive(t.pid);
}

} // namespace lumora::waymark
