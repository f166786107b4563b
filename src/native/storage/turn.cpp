#include <lumora/storage/turn.hpp>

namespace lumora::storage::metrics {

namespace {

void check(std::error_code err) {
    if (err) throw IoFailure{err};
}

bool refused(std::error_code err) {
    return err == std::errc::permission_denied || err == std::errc::read_only_file_system;
}

} // namespace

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
    if (sweep && (exclusive() || (recorded && create_only))) sweep_folder();
}

// Under a lock that every other writer waits for, every temporary present is a
// dead writer's, whichever process or host made it; so is a record file of the
// name, but a live process's record is kept while it holds one.
void Turn::sweep_folder() {
    const std::string dir = platform::parent_dir(path), name = platform::file_name(path);
    const long long self = platform::current_pid();
    for (const std::string &entry : platform::list_dir(dir)) {
        long long pid = 0;
        bool drop = is_temp_of(name, entry);
        if (!drop && is_record_of(name, entry, &pid) && pid != self) {
            size_t size = 0;
            bool missing = false;
            drop =
                !platform::process_alive(pid) || (!platform::file_size(dir + "/" + entry, size, missing) && size == 0);
        }
        if (drop && !platform::remove_file(dir + "/" + entry)) ++temporaries;
    }
}

File *Turn::record_place() {
    if (recorded) return &lock_file;
    if (!writable || !file.locked()) return nullptr;
    if (!spare_.is_open()) {
        const std::string dir = platform::parent_dir(path);
        const std::string at = dir + "/" + record_name(platform::file_name(path), platform::current_pid());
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

std::error_code Turn::place(const std::string &tmp) {
    leftover.clear();
    if (!create_only) {
        // The file the turn holds (or, with no locks, whatever is there) is replaced.
        if (std::error_code err = platform::rename(tmp, path)) throw IoFailure{err, tmp};
    } else {
        platform::NewName got = platform::new_name(tmp, path, naming, !no_locks);
        naming = got.used;
        leftover = got.leftover;
        if (got.err == std::errc::file_exists) throw Raced{};
        if (got.err) throw IoFailure{got.err, got.failed};
    }
    return platform::sync_file(platform::parent_dir(path));
}

void Turn::install(const std::string &tmp) {
    if (std::error_code err = place(tmp)) throw IoFailure{err, platform::parent_dir(path)};
}

} // namespace lumora::storage::metrics
