// The turn on one metrics file. Threads of one process take an in-process
// turn first (a lock of the interpreter's type per file: waiting for it lets
// the GIL go, and flushes of other files go on meanwhile), then writer
// processes take the file turn (mf::Turn), whose findings are said here.
#include <lumora/runtime/safety.hpp>
#include <lumora/storage/durable.hpp>

#include "common.hpp"

namespace lumora::lazyquill {

// A file's lock lives while some flush holds or awaits it (counted under the
// GIL), so a process that writes many files keeps none for files it is done
// with. A child forked during a flush starts with none held (reset_turns).
static std::unordered_map<std::string, long> turn_users;
static unsigned long long turn_era = 0;

LocalTurn::LocalTurn(const std::string &k) : key(k), era(turn_era) {
    nb::object name = nb::bytes(key.data(), key.size());
    nb::handle turns = S.turns.get();
    lock = rt::dict_get(turns, name);
    if (!lock.is_valid()) {
        lock = S.lock_cls.get()();
        rt::check(PyDict_SetItem(turns.ptr(), name.ptr(), lock.ptr()) == 0);
    }
    ++turn_users[key];
    try {
        rt::call_method(lock, N.acquire);
    } catch (...) {
        leave();
        throw;
    }
}

LocalTurn::~LocalTurn() {
    rt::keep_error([&] { rt::call_method(lock, N.release); });
    leave();
}

void LocalTurn::leave() {
    if (era != turn_era) return; // the entry was the parent's
    auto it = turn_users.find(key);
    if (it == turn_users.end() || --it->second > 0) return;
    turn_users.erase(it);
    rt::keep_error([&] {
        nb::object name = nb::bytes(key.data(), key.size());
        if (PyDict_DelItem(S.turns.get().ptr(), name.ptr()) != 0) PyErr_Clear();
    });
}

void reset_turns() {
    PyDict_Clear(S.turns.get().ptr());
    turn_users.clear();
    ++turn_era;
}

size_t turns_held() { return turn_users.size(); }

FileTurn::FileTurn(const Target &t, bool sweep_folder) : local(t.bytes), target(t) {
    sweep = sweep_folder;
    const std::string lock_at = st::fs_bytes(t.sibling("." + rt::str(t.path.attr("name")) + ".lock"));
    const int64_t cap = footer_cap();
    {
        TurnWait waiting;
        io(t.bytes, [&] {
            rt::ReleasedGil nogil;
            take(t.bytes, lock_at, cap);
        });
    }
    exit_point();
    if (no_locks || (!locked() && !create_only)) {
        const std::string why = no_locks ? "the file system offers no locks" : lock_error.message();
        say_once("unlocked", t.bytes,
                 "Metrics file not locked (" + why + "), so two writer processes on it may lose rows: " + t.text());
    } else if (!recorded) {
        say_once("lockfile", t.bytes,
                 "Metrics lock file unusable (" + lock_error.message() +
                     "): the metrics file itself is locked, and a write in progress is recorded in a file of "
                     "its own beside it (where the folder refuses one, a write it interrupts cannot be "
                     "restored): " +
                     t.text());
    }
    if (recovered.what == mf::Recovery::Cut) cut = recovered.cut;
}

FileTurn::~FileTurn() {
    // The file locks go before the in-process turn lets the next thread in.
    drop_record_place();
    file.close();
    lock_file.close();
}

void FileTurn::reopen() {
    io(path, [&] {
        rt::ReleasedGil nogil;
        mf::Turn::reopen();
    });
}

// Replacing the file the turn holds, or, where there was none, only where none
// appeared meanwhile. Once the new file has the name its rows are in the file,
// even where the folder could not be flushed after: that is said, not retried,
// since writing the rows again would repeat them.
void FileTurn::install_from(const std::string &tmp) {
    std::error_code unflushed;
    io(path, [&] {
        rt::ReleasedGil nogil;
        unflushed = place(tmp);
    });
    if (unflushed)
        say_once("folder-sync", target.bytes,
                 "Metrics folder could not be flushed (" + unflushed.message() +
                     "): the new metrics file is in place, but a power loss may undo its name: " + target.text());
    if (create_only && naming != mf::Naming::Link)
        say_once("naming", target.bytes,
                 std::string("Metrics folder has no hard links: a new metrics file takes its name by ") +
                     mf::naming_text(naming) +
                     ", so that it never replaces a file another writer made meanwhile: " + target.text());
    untidy = (bool) leftover;
    if (leftover)
        S.print.warning("Metrics file written, but its temporary name stays (" + leftover.message() +
                        "); the next flush removes it: " + rt::str(st::fs_text(tmp)));
}

// Never the rows of a file whose turn this writer does not hold (one that
// appeared while it had none to lock), and an empty file (a claim left
// behind) holds none.
bool FileTurn::rows_to_keep() const {
    if (create_only) return false;
    int64_t size = -1;
    if (writable && !file.size(size) && size == 0) return false;
    return st::path_exists(target.bytes);
}

} // namespace lumora::lazyquill
