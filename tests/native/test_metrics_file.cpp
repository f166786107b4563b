// The metrics file's rules on real files: a lock that another descriptor's close
// leaves alone and that excludes every other open file of the file, the turn
// (a path replaced or removed while a writer waits, a creation race, an
// unusable lock file, no hard links, stale temporaries), the write record (an
// interrupted append is cut exactly, and nothing else ever is: not a record of
// another file, nor one whose write never began while others appended), the
// search for records kept elsewhere in a crowded folder, the mark on a file
// pyarrow wrote, and the reclaim plan (offsets moved with the bytes, no page
// where the old file held a page header).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "check.hpp"
#include "scratch_files.hpp"
#include "lumora/storage/crc32c.hpp"
#include "lumora/storage/metrics_file.hpp"
#include "lumora/storage/reclaim.hpp"
#include "lumora/storage/turn.hpp"

namespace mf = lumora::storage::metrics;
namespace pf = lumora::storage::parquet;
namespace plat = lumora::storage::platform;

namespace {

constexpr int64_t kCap = 1 << 20;

using scratch_files::slurp;

std::string scratch() { return scratch_files::scratch("mf"); }

// A copy of a file pyarrow wrote, opened for update.
std::string sample(plat::File &f, const char *name = "pyarrow_plain.parquet") {
    const std::string path = scratch();
    const std::string bytes = slurp(std::string(LUMORA_TEST_DATA "/") + name);
    CHECK(!plat::write_file(path, bytes.data(), bytes.size()));
    CHECK(!f.open(path, plat::File::Update));
    return path;
}

std::string contents(const plat::File &f) { return mf::read_exact(f, 0, mf::size_of(f)); }

// What a flush appends: the row groups' bytes again, then a footer naming them at their new place.
struct Flush {
    std::string bytes;
    size_t tail = 0;
};
Flush next_flush(const mf::Footer &last) {
    std::vector<pf::Group> moved;
    std::string body;
    for (const pf::Group &g : last.meta.groups) moved.push_back(g);
    std::vector<const pf::Group *> all;
    for (pf::Group &g : moved) {
        pf::shift(g, 4, INT64_MAX, last.end - 4, -1);
        all.push_back(&g);
    }
    Flush out;
    out.bytes = std::string((size_t) (last.start - 4), 'x'); // stands in for the pages
    const std::string e = mf::ending(last.meta, all, last.end + (int64_t) out.bytes.size(), 0);
    out.bytes += e;
    out.tail = e.size();
    return out;
}

mf::Record record_of(const mf::Footer &last, const Flush &fl) {
    mf::Record r;
    r.old_end = last.end;
    r.new_end = last.end + (int64_t) fl.bytes.size();
    r.old_length = last.length;
    r.old_crc = last.crc;
    r.new_length = (uint32_t) (fl.tail - 8);
    r.new_crc = lumora::storage::crc32c::of(fl.bytes.data() + fl.bytes.size() - fl.tail, fl.tail);
    return r;
}

void put_record(plat::File &lock, const mf::Record &r) {
    const std::string b = mf::encode_record(r);
    CHECK(!lock.write_at(0, b.data(), b.size()));
}

} // namespace

#ifdef F_OFD_GETLK
// Whether another open file of `path` holds a lock on it (asked without waiting).
static bool held_elsewhere(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

TEST(lock_outlives_the_close_of_another_descriptor) {
    const std::string path = scratch();
    plat::File a;
    CHECK(!a.open(path, plat::File::CreateUpdate) && !a.lock() && a.locked());
    {
        plat::File b; // what a backup thread or copytree does to the lock file
        CHECK(!b.open(path, plat::File::Read));
    }
    int fd = ::open(path.c_str(), O_RDONLY);
    ::close(fd);
    CHECK(held_elsewhere(path)); // a classic fcntl lock would be gone now
    a.unlock();
    CHECK(!held_elsewhere(path));
    CHECK(!a.lock());
    a.close();
    CHECK(!held_elsewhere(path));
}
#endif

TEST(files_are_told_apart_by_identity) {
    plat::File f;
    const std::string path = sample(f);
    plat::FileId a, b;
    CHECK(!f.identity(a) && !plat::identity_of(path, b) && a == b);
    const std::string other = scratch();
    CHECK(!plat::write_file(other, "x", 1));
    CHECK(!plat::rename(other, path)); // renamed over: the open file is no longer at the path
    CHECK(!plat::identity_of(path, b) && !(a == b));
    // Neither way of naming a new file replaces one.
    const std::string third = scratch();
    CHECK(!plat::write_file(third, "y", 1));
    std::error_code left;
    bool unsupported = false;
    CHECK(plat::link_new(third, path, left) == std::errc::file_exists && slurp(path) == "x" && slurp(third) == "y");
    CHECK(plat::rename_noreplace(third, path, unsupported) == std::errc::file_exists || unsupported);
    CHECK(slurp(path) == "x" && slurp(third) == "y");
    CHECK(!plat::link_new(third, other, left) && !left && slurp(other) == "y" && !plat::exists(third));
}

#ifdef __linux__
// link() as a file system without hard links answers it, while `no_links` is set.
static std::atomic<bool> no_links{false};
extern "C" int link(const char *from, const char *to) {
    if (no_links) {
        errno = EPERM;
        return -1;
    }
    return (int) ::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0);
}

// fsync() of a directory fails with EIO while `folder_sync_fails` is set.
static std::atomic<bool> folder_sync_fails{false};
extern "C" int fsync(int fd) {
    struct stat st{};
    if (folder_sync_fails && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return (int) ::syscall(SYS_fsync, fd);
}

// A fresh folder: the metrics file "m" and its lock file ".m.lock" go there.
static std::string folder() {
    const std::string d = scratch() + ".d";
    CHECK(!plat::make_dirs(d));
    return d;
}

// Open descriptors of this process on `path`: a second one means a waiting
// turn has opened the file and goes on to wait for its lock.
static int opened(const std::string &path) {
    int n = 0;
    DIR *d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent *e = ::readdir(d)) {
        char to[4096];
        const std::string fd = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t k = ::readlink(fd.c_str(), to, sizeof to - 1);
        if (k > 0 && std::string(to, (size_t) k) == path) ++n;
    }
    ::closedir(d);
    return n;
}

// A turn that takes the file while `first` holds it: the wait ends once
// `change` has run and `first` has let go.
template <class F> void waits_then(mf::Turn &first, mf::Turn &second, const std::string &dir, F &&change) {
    std::thread t([&] { second.take(dir + "/m", dir + "/.m.lock", kCap); });
    for (int i = 0; i < 10000 && opened(dir + "/m") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CHECK(opened(dir + "/m") == 2);
    change();
    first.file.close();
    t.join();
}

TEST(turn_waits_for_the_file_the_path_names_after_the_wait) {
    // The lock file a directory: the metrics file's own lock keeps the turns. A
    // missing file's turn is then an empty file made exclusively (a claim).
    for (int k = 0; k < 3; ++k) {
        const bool removed = k == 1, missing = k == 2;
        const std::string dir = folder(), path = dir + "/m";
        CHECK(!plat::make_dirs(dir + "/.m.lock"));
        if (!missing) CHECK(!plat::write_file(path, "old", 3));
        mf::Turn a, b;
        a.take(path, dir + "/.m.lock", kCap);
        CHECK(!a.recorded && a.lock_error == std::errc::is_a_directory && a.writable && a.file.locked());
        CHECK(!a.create_only && a.exclusive() && !a.no_locks && mf::size_of(a.file) == (missing ? 0 : 3));
        waits_then(a, b, dir, [&] {
            if (removed) { // moved aside
                CHECK(!plat::rename(path, path + ".aside"));
            } else { // a rewrite renames its new file over the one b waits for
                CHECK(!plat::write_file(dir + "/new", "new", 3));
                a.install(dir + "/new");
            }
        });
        CHECK(b.replaced == !removed && b.removed == removed);
        if (removed) {
            // Nothing there: b's turn is its own claim.
            CHECK(!b.create_only && b.writable && b.file.locked() && mf::size_of(b.file) == 0);
            CHECK(slurp(path + ".aside") == "old");
        } else {
            plat::FileId held, now;
            CHECK(b.writable && b.file.locked() && !b.file.identity(held) && !plat::identity_of(path, now));
            CHECK(held == now && mf::read_exact(b.file, 0, 3) == "new");
        }
    }
}

TEST(creation_race_is_lost_without_replacing_and_the_loser_locks_the_winner) {
    // As between a writer that holds the lock file and one that cannot open it.
    for (mf::Naming first : {mf::Naming::Link, mf::Naming::NoReplaceRename, mf::Naming::Claim}) {
        {
            const std::string dir = folder(), path = dir + "/m";
            mf::Turn a, b;
            a.take(path, dir + "/.m.lock", kCap);
            a.lock_file.close(); // b would wait for it: here both find no file
            b.take(path, dir + "/.m.lock", kCap);
            CHECK(a.create_only && b.create_only && !a.file.is_open() && !b.file.is_open());
            CHECK(!plat::write_file(dir + "/ta", "AAAA", 4) && !plat::write_file(dir + "/tb", "BB", 2));
            a.naming = b.naming = first;
            a.install(dir + "/ta");
            CHECK(slurp(path) == "AAAA" && !plat::exists(dir + "/ta"));
            CHECK(a.naming == first || (first == mf::Naming::NoReplaceRename && a.naming == mf::Naming::Claim));
            bool raced = false;
            try {
                b.install(dir + "/tb");
            } catch (const mf::Raced &) {
                raced = true;
            }
            CHECK(raced && slurp(path) == "AAAA" && slurp(dir + "/tb") == "BB");
            b.reopen();
            CHECK(b.writable && b.file.locked() && !b.create_only && mf::read_exact(b.file, 0, 4) == "AAAA");
        }
    }
}

TEST(without_hard_links_a_new_file_is_named_by_a_rename_that_never_replaces) {
    const std::string dir = folder(), path = dir + "/m";
    no_links = true;
    mf::Turn a;
    a.take(path, dir + "/.m.lock", kCap);
    CHECK(a.recorded && a.create_only);
    CHECK(!plat::write_file(dir + "/t", "new", 3));
    a.install(dir + "/t");
    CHECK(a.naming != mf::Naming::Link && slurp(path) == "new" && !plat::exists(dir + "/t"));
    // The claim, where no rename refuses to replace either: the file ends whole in place.
    const std::string p2 = dir + "/m2";
    mf::Turn c;
    c.take(p2, dir + "/.m2.lock", kCap);
    c.naming = mf::Naming::Claim;
    CHECK(!plat::write_file(dir + "/t2", "made", 4));
    c.install(dir + "/t2");
    CHECK(slurp(p2) == "made" && !plat::exists(dir + "/t2") && c.naming == mf::Naming::Claim);
    no_links = false;
}

// Once the temporary has the name the file is in place, whether it replaced the
// file or was new: a folder that cannot be flushed then is said, not taken for
// a write that failed (its rows would be written twice).
TEST(a_folder_not_flushed_after_the_name_is_taken_leaves_the_file_in_place) {
    for (bool existed : {false, true}) {
        const std::string dir = folder(), path = dir + "/m";
        if (existed) CHECK(!plat::write_file(path, "old", 3));
        mf::Turn t;
        t.take(path, dir + "/.m.lock", kCap);
        CHECK(t.create_only == !existed);
        CHECK(!plat::write_file(dir + "/t", "new", 3));
        folder_sync_fails = true;
        const std::error_code err = t.place(dir + "/t");
        folder_sync_fails = false;
        CHECK(err == std::errc::io_error && slurp(path) == "new" && !plat::exists(dir + "/t"));
        // install() keeps throwing it, naming the folder.
        CHECK(!plat::write_file(dir + "/t2", "newer", 5));
        t.create_only = false; // the file is there now: replaced
        folder_sync_fails = true;
        std::string failed;
        try {
            t.install(dir + "/t2");
        } catch (const mf::IoFailure &e) {
            failed = e.path;
        }
        folder_sync_fails = false;
        CHECK(failed == dir && slurp(path) == "newer");
    }
}

TEST(stale_temporaries_are_removed_under_the_lock_and_neighbours_kept) {
    CHECK(mf::temp_name("m.parquet", 12, 3) == ".m.parquet.tmp-12-3");
    struct Case {
        const char *entry;
        bool ours;
    } cases[] = {{".m.parquet.tmp-12-3", true},        {".m.parquet.tmp-12-3.placed", true},
                 {".m.parquet.tmp-x.tmp-12-3", false}, {".m.parquet.tmp-12-3.tmp-1-2", false},
                 {".m.parquet.tmp-12", false},         {".m.parquet.tmp--3", false},
                 {"m.parquet.tmp-12-3", false},        {".m.parquet.lock", false}};
    for (const Case &c : cases) CHECK(mf::is_temp_of("m.parquet", c.entry) == c.ours);
    for (bool exists : {false, true}) {
        const std::string dir = folder();
        if (exists) CHECK(!plat::write_file(dir + "/m", "x", 1));
        for (const char *n : {".m.tmp-1-2", ".m.tmp-1-2.placed", ".m.tmp-x.tmp-1-2", "m.tmp-x"})
            CHECK(!plat::write_file(dir + "/" + n, "t", 1));
        mf::Turn t;
        t.take(dir + "/m", dir + "/.m.lock", kCap);
        CHECK(t.temporaries == 2 && !plat::exists(dir + "/.m.tmp-1-2") && !plat::exists(dir + "/.m.tmp-1-2.placed"));
        CHECK(plat::exists(dir + "/.m.tmp-x.tmp-1-2") && plat::exists(dir + "/m.tmp-x"));
    }
}
#endif

TEST(record_round_trip_and_damage) {
    mf::Record r;
    r.old_end = 1000;
    r.new_end = 5000;
    r.old_length = 77;
    r.old_crc = 0xdeadbeef;
    r.new_length = 90;
    r.new_crc = 7;
    r.has_id = true;
    r.id = {3, 4};
    const std::string b = mf::encode_record(r);
    CHECK(b.size() == mf::kRecordSize);
    mf::Record back;
    CHECK(mf::decode_record(b, back) && back.old_end == 1000 && back.new_end == 5000 && back.old_crc == 0xdeadbeef &&
          back.new_length == 90 && back.has_id && back.id == r.id);
    for (size_t i = 0; i < b.size(); ++i) {
        std::string d = b;
        d[i] ^= 0x10;
        CHECK(!mf::decode_record(d, back));
    }
    CHECK(!mf::decode_record(b.substr(0, 40), back) && !mf::decode_record("", back));
    // A record of the earlier layout names no file, and still reads.
    r.has_id = false;
    const std::string v1 = mf::encode_record(r);
    CHECK(v1.size() == mf::kRecordSizeV1 && mf::decode_record(v1, back) && !back.has_id && back.old_end == 1000);
}

TEST(record_file_names_and_their_pids) {
    CHECK(mf::record_name("m.parquet", 12) == ".m.parquet.record-12");
    struct Case {
        const char *name, *entry;
        bool ours;
        long long pid;
    } cases[] = {
        {"m", ".m.record-12", true, 12},
        {"m", ".m.record-4000000000", true, 4000000000LL}, // past a 32-bit long
        {"m", ".m.record-999999999999999999", true, 999999999999999999LL},
        {"m", ".m.record-9999999999999999999", false, 0}, // no pid has 19 digits
        {"m", ".m.record-", false, 0},
        {"m", ".m.record-12x", false, 0},
        {"m", ".n.record-12", false, 0},
        {"", ".n.record-12", true, 12},
        {"m", "m.record-12", false, 0},
    };
    for (const Case &c : cases) {
        long long pid = 0;
        CHECK(mf::is_record_of(c.name, c.entry, &pid) == c.ours);
        if (c.ours) CHECK(pid == c.pid);
    }
    // Numbers no process has: never taken for a live writer (kill(0) asks about a group).
    for (long long pid : {0LL, -1LL, 4000000000LL, 999999999999999999LL}) CHECK(!plat::process_alive(pid));
    CHECK(plat::process_alive(plat::current_pid()));
}

TEST(append_records_and_clears) {
    plat::File f, lock;
    sample(f);
    CHECK(!lock.open(scratch(), plat::File::CreateUpdate));
    const mf::Footer last = mf::footer_at(f, mf::size_of(f), kCap);
    CHECK(!last.ours() && last.meta.groups.size() == 3);
    const std::string before = contents(f);
    const Flush fl = next_flush(last);
    mf::append(f, &lock, last, fl.bytes, fl.tail);
    CHECK(mf::size_of(lock) == 0); // cleared once the file is on disk
    CHECK(contents(f) == before + fl.bytes);
    const mf::Footer now = mf::footer_at(f, mf::size_of(f), kCap);
    CHECK(now.ours() && now.own_from == 0 && now.meta.groups.size() == 3);
    CHECK(mf::apply_record(f, lock, kCap).what == mf::Recovery::None);
}

TEST(interrupted_append_is_cut_exactly) {
    // A torn first append onto a file another program wrote: cut back to it.
    for (size_t part : {size_t(1), size_t(100), size_t(0)}) {
        plat::File f, lock;
        sample(f);
        CHECK(!lock.open(scratch(), plat::File::CreateUpdate));
        const mf::Footer last = mf::footer_at(f, mf::size_of(f), kCap);
        const std::string before = contents(f);
        const Flush fl = next_flush(last);
        put_record(lock, record_of(last, fl));
        const size_t n = part ? part : fl.bytes.size() - 1;
        CHECK(!f.write_at(last.end, fl.bytes.data(), n));
        mf::Recovery r = mf::apply_record(f, lock, kCap);
        CHECK(r.what == mf::Recovery::Cut && r.cut == (int64_t) n);
        CHECK(contents(f) == before && mf::size_of(lock) == 0);
    }
}

TEST(nothing_else_is_ever_cut) {
    auto setup = [](plat::File &f, plat::File &lock, mf::Footer &last, Flush &fl) {
        sample(f);
        CHECK(!lock.open(scratch(), plat::File::CreateUpdate));
        last = mf::footer_at(f, mf::size_of(f), kCap);
        fl = next_flush(last);
    };
    { // the write completed before its record was cleared: kept
        plat::File f, lock;
        mf::Footer last;
        Flush fl;
        setup(f, lock, last, fl);
        put_record(lock, record_of(last, fl));
        CHECK(!f.write_at(last.end, fl.bytes.data(), fl.bytes.size()));
        const std::string whole = contents(f);
        CHECK(mf::apply_record(f, lock, kCap).what == mf::Recovery::Completed && contents(f) == whole);
    }
    { // no record: a torn tail stays, for the reader to report
        plat::File f, lock;
        mf::Footer last;
        Flush fl;
        setup(f, lock, last, fl);
        CHECK(!f.write_at(last.end, fl.bytes.data(), 50));
        const std::string torn = contents(f);
        CHECK(mf::apply_record(f, lock, kCap).what == mf::Recovery::None && contents(f) == torn);
    }
    { // the recorded footer damaged: not the file recorded
        plat::File f, lock;
        mf::Footer last;
        Flush fl;
        setup(f, lock, last, fl);
        put_record(lock, record_of(last, fl));
        CHECK(!f.write_at(last.end, fl.bytes.data(), 50));
        CHECK(!f.write_at(last.start + 3, "\x7f", 1));
        const std::string damaged = contents(f);
        CHECK(mf::apply_record(f, lock, kCap).what == mf::Recovery::Stale && contents(f) == damaged);
        CHECK(mf::size_of(lock) == 0);
    }
    { // another write completed after the torn one: the file ends in a footer again
        plat::File f, lock;
        mf::Footer last;
        Flush fl;
        setup(f, lock, last, fl);
        put_record(lock, record_of(last, fl));
        CHECK(!f.write_at(last.end, fl.bytes.data(), 50));
        mf::Footer torn_end = last;
        torn_end.end = last.end + 50;
        const Flush later = next_flush(torn_end);
        CHECK(!f.write_at(torn_end.end, later.bytes.data(), later.bytes.size()));
        const std::string both = contents(f);
        CHECK(mf::apply_record(f, lock, kCap).what == mf::Recovery::Stale && contents(f) == both);
    }
    { // a completed write whose record stayed, then a later write past it torn (by a
        // writer that could not see the record): the file is past the recorded end
        plat::File f, lock;
        mf::Footer last;
        Flush fl;
        setup(f, lock, last, fl);
        put_record(lock, record_of(last, fl));
        CHECK(!f.write_at(last.end, fl.bytes.data(), fl.bytes.size()));
        mf::Footer done = mf::footer_at(f, mf::size_of(f), kCap);
        const Flush later = next_flush(done);
        CHECK(!f.write_at(done.end, later.bytes.data(), later.bytes.size() / 2));
        const std::string torn = contents(f);
        CHECK(mf::apply_record(f, lock, kCap).what == mf::Recovery::Stale && contents(f) == torn);
        CHECK(mf::size_of(lock) == 0);
    }
    { // the record names another file (a copy, or the file it named since replaced)
        plat::File f, lock;
        mf::Footer last;
        Flush fl;
        setup(f, lock, last, fl);
        mf::Record r = record_of(last, fl);
        r.has_id = true;
        CHECK(!f.identity(r.id));
        ++r.id.index;
        put_record(lock, r);
        CHECK(!f.write_at(last.end, fl.bytes.data(), 50));
        const std::string torn = contents(f);
        CHECK(mf::apply_record(f, lock, kCap).what == mf::Recovery::Stale && contents(f) == torn);
        CHECK(mf::size_of(lock) == 0);
    }
    { // the file at or below the recorded old end: cut or replaced since
        plat::File f, lock;
        mf::Footer last;
        Flush fl;
        setup(f, lock, last, fl);
        put_record(lock, record_of(last, fl));
        const std::string same = contents(f);
        CHECK(mf::apply_record(f, lock, kCap).what == mf::Recovery::Stale && contents(f) == same);
    }
    { // a record cut short (the writer stopped while writing it): cleared, nothing else
        plat::File f, lock;
        mf::Footer last;
        Flush fl;
        setup(f, lock, last, fl);
        const std::string b = mf::encode_record(record_of(last, fl));
        CHECK(!lock.write_at(0, b.data(), 20));
        const std::string same = contents(f);
        CHECK(mf::apply_record(f, lock, kCap).what == mf::Recovery::None && contents(f) == same);
        CHECK(mf::size_of(lock) == 0);
    }
}

#ifndef _WIN32
// A torn file with no record of its own, and a record kept elsewhere in its
// folder (another name's lock file, a record file of a writer without the lock
// file): applied only where it provably describes the file.
TEST(a_record_kept_elsewhere_cuts_only_the_file_it_describes) {
    enum Case { OtherName, RecordFile, OtherFile, OldFooterChanged, PastItsEnd, HeldElsewhere, NoIdentity, Whole };
    for (int k = OtherName; k <= Whole; ++k) {
        const std::string dir = folder(), path = dir + "/m";
        plat::File f;
        const std::string src = sample(f);
        f.close();
        CHECK(!plat::rename(src, path) && !f.open(path, plat::File::Update));
        const mf::Footer last = mf::footer_at(f, mf::size_of(f), kCap);
        const std::string before = contents(f);
        const Flush fl = next_flush(last);
        mf::Record r = record_of(last, fl);
        r.has_id = k != NoIdentity;
        CHECK(!f.identity(r.id));
        if (k == OtherFile) ++r.id.index; // a copy of the file, say
        if (k == PastItsEnd) r.new_end = last.end + 50;
        const std::string where = dir + (k == RecordFile ? "/.m.record-999999999" : "/.n.lock");
        plat::File rec, holder;
        CHECK(!rec.open(where, plat::File::CreateUpdate));
        put_record(rec, r);
        rec.close();
        if (k == HeldElsewhere) CHECK(!holder.open(where, plat::File::Update) && !holder.lock());
        if (k == OldFooterChanged) CHECK(!f.write_at(last.end - 20, "#", 1));
        const size_t n = k == Whole ? fl.bytes.size() : 100;
        CHECK(!f.write_at(last.end, fl.bytes.data(), n));
        const std::string torn = contents(f);
        f.close();
        mf::Turn t;
        t.take(path, dir + "/.m.lock", kCap);
        const bool cut = k == OtherName || k == RecordFile;
        CHECK(t.recovered.applied() == cut && t.recovered.foreign == cut);
        CHECK(contents(t.file) == (cut ? before : torn));
        if (cut) CHECK(t.recovered.cut == (int64_t) n);
        // Applied, the record goes: a dead writer's record file with it.
        if (k == RecordFile) CHECK(!plat::exists(where));
        if (k == OtherName) CHECK(slurp(where).empty());
        if (!cut) CHECK(!slurp(where).empty());
    }
}

// Without a usable lock file an append keeps its record in a file of its own,
// which the next turn applies after a kill, and which goes with the turn.
TEST(a_writer_without_the_lock_file_records_in_a_file_of_its_own) {
    const std::string dir = folder(), path = dir + "/m";
    CHECK(!plat::make_dirs(dir + "/.m.lock"));
    plat::File f;
    const std::string src = sample(f);
    f.close();
    CHECK(!plat::rename(src, path));
    const std::string own = dir + "/" + mf::record_name("m", plat::current_pid());
    std::string before;
    int64_t torn = 0;
    {
        mf::Turn t;
        t.take(path, dir + "/.m.lock", kCap);
        CHECK(!t.recorded && t.writable && t.file.locked());
        plat::File *place = t.record_place();
        CHECK(place != nullptr && plat::exists(own));
        const mf::Footer last = mf::footer_at(t.file, mf::size_of(t.file), kCap);
        before = contents(t.file);
        const Flush fl = next_flush(last);
        mf::append(t.file, place, last, fl.bytes, fl.tail);
        CHECK(mf::size_of(*place) == 0);
        t.drop_record_place();
        CHECK(!plat::exists(own));
        // The next append dies half way: its record stays in the record file.
        const mf::Footer now = mf::footer_at(t.file, mf::size_of(t.file), kCap);
        before = contents(t.file);
        const Flush more = next_flush(now);
        place = t.record_place();
        mf::Record r = record_of(now, more);
        r.has_id = true;
        CHECK(!t.file.identity(r.id));
        put_record(*place, r);
        CHECK(!t.file.write_at(now.end, more.bytes.data(), 77));
        torn = 77;
    } // a record file still holding a record stays
    CHECK(plat::exists(own));
    mf::Turn next;
    next.take(path, dir + "/.m.lock", kCap);
    CHECK(next.recovered.what == mf::Recovery::Cut && next.recovered.foreign && next.recovered.cut == torn);
    CHECK(contents(next.file) == before && slurp(own).empty());
}

// A metrics file "m" in a fresh folder, ending in a footer pyarrow wrote.
static std::string folder_with_file(plat::File &f) {
    const std::string dir = folder();
    const std::string src = sample(f);
    f.close();
    CHECK(!plat::rename(src, dir + "/m") && !f.open(dir + "/m", plat::File::Update));
    return dir;
}

static void record_at(const std::string &where, const mf::Record &r) {
    plat::File rec;
    CHECK(!rec.open(where, plat::File::CreateUpdate));
    put_record(rec, r);
}

// A writer killed after its record reached the disk and before its append began
// leaves a record of (old end, new end]. Another writer that cannot see it (a
// second name, no right to open the lock file, a record file whose pid a live
// process now has) appends whole writes there and is torn in the next: only its
// own record may cut the file, back to its own last footer.
TEST(a_record_whose_write_never_began_cuts_no_later_append) {
    enum Stale { OwnLock, OtherNameLock, LivePidRecordFile };
    enum Torn { InOtherName, InDeadRecordFile, Unrecorded };
    for (int s = OwnLock; s <= LivePidRecordFile; ++s)
        for (int t = InOtherName; t <= Unrecorded; ++t) {
            plat::File f;
            const std::string dir = folder_with_file(f);
            const mf::Footer first = mf::footer_at(f, mf::size_of(f), kCap);
            const Flush fl = next_flush(first);
            mf::Record stale = record_of(first, fl);
            stale.new_end = first.end + 10 * (int64_t) fl.bytes.size(); // a large batch
            stale.has_id = true;
            CHECK(!f.identity(stale.id));
            const std::string live_pid = std::to_string(plat::current_pid());
            record_at(dir + (s == OwnLock         ? "/.m.lock"
                             : s == OtherNameLock ? "/.n.lock"
                                                  : "/.m.record-" + live_pid),
                      stale);
            // The other writer: one whole append, then one torn after its record.
            CHECK(!f.write_at(first.end, fl.bytes.data(), fl.bytes.size()));
            const mf::Footer done = mf::footer_at(f, mf::size_of(f), kCap);
            const std::string acknowledged = contents(f);
            const Flush more = next_flush(done);
            mf::Record own = record_of(done, more);
            own.has_id = true;
            own.id = stale.id;
            if (t != Unrecorded) record_at(dir + (t == InOtherName ? "/.k.lock" : "/.m.record-999999999"), own);
            CHECK(!f.write_at(done.end, more.bytes.data(), 90));
            CHECK(mf::size_of(f) < stale.new_end);
            const std::string torn = contents(f);
            f.close();
            mf::Turn turn;
            turn.take(dir + "/m", dir + "/.m.lock", kCap);
            if (t == Unrecorded) {
                CHECK(!turn.recovered.applied() && contents(turn.file) == torn);
            } else {
                CHECK(turn.recovered.what == mf::Recovery::Cut && turn.recovered.foreign && turn.recovered.cut == 90);
                CHECK(contents(turn.file) == acknowledged);
            }
        }
}

// The search for records kept elsewhere looks at this name's record files first
// and spends its bound only on records of this file: a folder crowded with
// finished runs' empty lock files, garbage, and records of other files never
// hides the torn file's own record.
TEST(a_crowded_folder_does_not_hide_the_record_of_a_torn_file) {
    enum Crowd { EmptyLocks, GarbageLocks, OtherFilesRecords, StaleRecordsOfThisFile };
    for (int c = EmptyLocks; c <= StaleRecordsOfThisFile; ++c)
        for (bool in_record_file : {true, false}) {
            if (c == StaleRecordsOfThisFile && !in_record_file) continue; // what the bound is for
            plat::File f;
            const std::string dir = folder_with_file(f);
            const mf::Footer last = mf::footer_at(f, mf::size_of(f), kCap);
            const Flush fl = next_flush(last);
            mf::Record r = record_of(last, fl);
            r.has_id = true;
            CHECK(!f.identity(r.id));
            const std::string garbage(mf::kRecordSize, '\x5a'); // a record's size, no record
            for (int k = 0; k < (c == EmptyLocks ? 300 : 100); ++k) {
                const std::string at = dir + "/.run-" + std::to_string(k) + ".lock";
                mf::Record other = r;
                if (c == OtherFilesRecords) other.id.index += 1 + k;
                if (c == StaleRecordsOfThisFile) other.old_end = other.new_end - 1; // ended before the tear
                if (c == EmptyLocks) CHECK(!plat::write_file(at, "", 0));
                else if (c == GarbageLocks) CHECK(!plat::write_file(at, garbage.data(), garbage.size()));
                else record_at(at, other);
            }
            record_at(dir + (in_record_file ? "/.m.record-999999999" : "/.n.lock"), r);
            const std::string before = contents(f);
            CHECK(!f.write_at(last.end, fl.bytes.data(), 100));
            f.close();
            CHECK(!plat::make_dirs(dir + "/.m.lock")); // unusable: only records elsewhere tell
            mf::Turn turn;
            turn.take(dir + "/m", dir + "/.m.lock", kCap);
            CHECK(turn.recovered.what == mf::Recovery::Cut && turn.recovered.cut == 100);
            CHECK(contents(turn.file) == before);
        }
}
#endif

TEST(mark_of_a_pyarrow_file) {
    for (const char *name : {"pyarrow_plain.parquet", "pandas_default.parquet", "pyarrow_page_index_v2.parquet"}) {
        plat::File f;
        sample(f, name);
        const mf::Footer before = mf::footer_at(f, mf::size_of(f), kCap);
        const std::string data = mf::read_exact(f, 0, before.start);
        pf::Meta meta;
        CHECK(mf::mark(f, kCap, meta));
        const mf::Footer after = mf::footer_at(f, mf::size_of(f), kCap);
        CHECK(after.ours() && after.own_from == 0 && after.start == before.start);
        CHECK(mf::read_exact(f, 0, after.start) == data && after.meta.groups.size() == before.meta.groups.size());
        CHECK(mf::unmarked_ending(after.meta) == mf::unmarked_ending(before.meta));
    }
    plat::File junk;
    const std::string p = scratch();
    CHECK(!plat::write_file(p, "PAR1 not a footer", 17) && !junk.open(p, plat::File::Update));
    pf::Meta m;
    CHECK(!mf::mark(junk, kCap, m) && contents(junk) == "PAR1 not a footer");
}

TEST(reclaim_moves_the_live_bytes_and_no_page_lands_on_an_old_one) {
    for (const char *name : {"pyarrow_plain.parquet", "pyarrow_nested.parquet", "pyarrow_page_index_v2.parquet"}) {
        plat::File f;
        sample(f, name);
        const mf::Footer last = mf::footer_at(f, mf::size_of(f), kCap);
        // The first row group dead (as if merged away): the others move to its place.
        std::vector<pf::Group> keep(last.meta.groups.begin() + 1, last.meta.groups.end());
        mf::ReclaimPlan plan = mf::plan_reclaim(last.meta, keep, 0, f, f, true);
        plat::File out;
        const std::string out_path = scratch();
        CHECK(!out.open(out_path, plat::File::CreateNew));
        mf::copy_reclaim(f, out, plan);
        const mf::Footer placed = mf::footer_at(out, mf::size_of(out), kCap);
        CHECK(placed.ours() && placed.meta.groups.size() == keep.size());
        for (size_t g = 0; g < keep.size(); ++g) {
            CHECK(placed.meta.groups[g].rows == keep[g].rows);
            for (size_t i = 0; i < keep[g].ranges.size(); ++i) {
                const pf::Range a = keep[g].ranges[i], b = placed.meta.groups[g].ranges[i];
                CHECK(b.hi - b.lo == a.hi - a.lo && b.lo < a.lo);
                CHECK(mf::read_exact(out, b.lo, b.hi - b.lo) == mf::read_exact(f, a.lo, a.hi - a.lo));
                // Where this chunk now starts, the old file held no page header.
                int64_t head = 0, body = 0;
                std::string old_there = mf::read_exact(f, b.lo, std::min<int64_t>(256, mf::size_of(f) - b.lo));
                CHECK(!mf::page_header(old_there.data(), old_there.size(), head, body));
            }
        }
        CHECK(mf::size_of(out) < mf::size_of(f));
    }
}

TEST(reclaim_due_once_dead_bytes_outweigh_the_data) {
    pf::Group g;
    g.ranges.push_back({4, 100004});
    CHECK(!mf::reclaim_due({g}, 100004 + mf::kDeadFloor));
    CHECK(!mf::reclaim_due({g}, 200004));
    CHECK(mf::reclaim_due({g}, 200005 + mf::kDeadFloor));
    CHECK(!mf::reclaim_due({g}, 200005 + mf::kDeadFloor, 2));
    CHECK(mf::reclaim_due({g}, 300006 + mf::kDeadFloor, 2));
}

CHECK_MAIN()
