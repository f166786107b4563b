// Directory swaps: how a save and a prune move checkpoint groups in and out of the listing
// in one rename each, and how a manager opened on the folder finishes or undoes what a
// dead process left half done and removes its leftovers.
#include "waymark.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace lumora::waymark {

// zarr writes each metadata file through a temporary one beside it ("zarr.<32 hex>.partial",
// ".zgroup.<32 hex>.partial"), which a writer killed at that moment leaves behind, and warns
// about one at the root on every later open and listing. Its name carries no process: one
// left unchanged for a minute is a dead writer's, as a live one holds it for the moment
// that writing a small file takes (and one stopped longer than that gets an error from
// zarr when it renames its file, no damaged metadata).
constexpr double kStaleSeconds = 60;

std::string dir_of(nb::handle self) { return fsx::fs_bytes(self.attr("checkpoint_dir")); }

bool format3(nb::handle self) { return rt::truthy(self.attr("_format3")); }

// A link or a file is unlinked itself: whatever a link points at is never touched.
void remove_tree(const std::string &path) {
    if (fsx::platform::is_directory(path)) {
        rt::call1(S.rmtree.get(), fs_text(path));
        return;
    }
    if (std::error_code err = fsx::platform::remove_file(path)) fsx::raise_os_error(err, path);
}

std::vector<std::string> list_dir(const std::string &dir) {
    nb::gil_scoped_release nogil;
    return fsx::platform::list_dir(dir);
}

namespace {

bool vanished(std::error_code err) { return err == std::errc::no_such_file_or_directory; }

// Another group took the name first (a save of the same epoch in another process).
bool taken(std::error_code err) { return err == std::errc::directory_not_empty || err == std::errc::file_exists; }

// A rename and a flush of the directory that holds the new name, without the GIL.
std::error_code rename_synced(const std::string &from, const std::string &to, std::string &failed) {
    nb::gil_scoped_release nogil;
    failed = from;
    std::error_code err = fsx::platform::rename(from, to);
    if (!err) {
        failed = fsx::platform::parent_dir(to);
        err = fsx::platform::sync_file(failed);
    }
    return err;
}

} // namespace

// Renames a checkpoint group out of the way, durably; false when it is not there (any
// longer): another process pruned or moved it first.
bool move_if_there(const std::string &from, const std::string &to) {
    std::string failed;
    std::error_code err = rename_synced(from, to, failed);
    if (err && failed == from && !fsx::path_exists(from)) return false;
    if (err) fsx::raise_os_error(err, failed);
    return true;
}

namespace {

// A replaced checkpoint goes under a `removed-` name before it is deleted: a deletion cut
// short must not leave a `replaced-` group, which recovery would put back as the epoch.
void drop_replaced(const std::string &dir, const std::string &aside, const std::string &group) {
    std::string old = dir + "/" + kRemoved + group + "-" + token();
    if (move_if_there(aside, old)) discard(old);
}

} // namespace

// Puts the complete group at `ready` in place of the checkpoint `group`, whatever another
// process's save of the same epoch does meanwhile: the last one to land wins, and what it
// replaced goes, never left behind. Where the system exchanges two directories in one step,
// the epoch is never missing; elsewhere it is for the moment between two renames, and a
// load that finds it missing while a `ready-` or `replaced-` group of the epoch exists looks
// again. True when a stored checkpoint was replaced.
bool install(const std::string &dir, const std::string &ready, const std::string &group) {
    const std::string target = dir + "/" + group;
    std::string failed;
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (!fsx::path_exists(target)) {
            std::error_code err = rename_synced(ready, target, failed);
            if (!err) return false;
            if (failed == ready && taken(err)) continue; // another save put one there first
            fsx::raise_os_error(err, failed);
        }
        bool unsupported = false;
        std::error_code err;
        {
            nb::gil_scoped_release nogil;
            err = fsx::platform::exchange(ready, target, unsupported);
            if (!err && !unsupported) err = fsx::platform::sync_file(dir);
        }
        if (!unsupported) {
            if (err && vanished(err) && fsx::path_exists(ready)) continue; // pruned meanwhile
            if (err) fsx::raise_os_error(err, target);
            // `ready` holds the replaced checkpoint now: out of the way under a name that
            // says so, then deleted.
            drop_replaced(dir, ready, group);
            return true;
        }
        std::string aside = dir + "/" + kReplaced + group + "-" + token();
        if (!move_if_there(target, aside)) continue; // pruned meanwhile
        err = rename_synced(ready, target, failed);
        if (!err) {
            drop_replaced(dir, aside, group);
            return true;
        }
        if (failed == ready && taken(err)) { // a later save landed between the two renames
            drop_replaced(dir, aside, group);
            continue;
        }
        if (!fsx::path_exists(target)) fsx::platform::rename(aside, target);
        fsx::raise_os_error(err, failed);
    }
    rt::raise_object(nb::borrow(PyExc_OSError)(
        rt::text("Checkpoint " + group + " was not put in place: other saves of the epoch kept replacing it")));
}

// The start of the save that wrote the checkpoint at `path`, from the identifier its model
// group records; 0 when it cannot be read.
unsigned long long save_time(const std::string &path) {
    nb::object doc;
    try {
        if (node_at(path + "/model", doc) != 1) return 0;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
        return 0;
    }
    nb::object id = doc_get(doc_get(doc, kLayout), "save");
    if (!PyUnicode_Check(id.ptr())) return 0;
    std::string text = rt::str(id);
    if (text.size() < 17 || text[16] != '-') return 0;
    char *end = nullptr;
    unsigned long long t = std::strtoull(text.substr(0, 16).c_str(), &end, 16);
    return end && *end == '\0' ? t : 0;
}

std::string token() { return std::to_string(fsx::platform::current_pid()) + "x" + std::to_string(++seq); }

// "<prefix><group>-<pid>x<n>": the group and whether its process has gone.
bool parse_temp(const std::string &entry, const std::string &prefix, std::string &group, bool &dead) {
    if (entry.compare(0, prefix.size(), prefix) != 0) return false;
    size_t dash = entry.find_last_of('-');
    if (dash == std::string::npos || dash <= prefix.size()) return false;
    group = entry.substr(prefix.size(), dash - prefix.size());
    if (group.compare(0, 6, "epoch_") != 0) return false;
    long pid = std::strtol(entry.c_str() + dash + 1, nullptr, 10);
    dead = pid > 0 && pid != fsx::platform::current_pid() && !fsx::platform::process_alive(pid);
    return true;
}

namespace {

// The process part of a temporary name ("<pid>" of "...-<pid>x<n>").
std::string temp_pid(const std::string &entry) {
    size_t dash = entry.find_last_of('-');
    std::string tail = dash == std::string::npos ? "" : entry.substr(dash + 1);
    return tail.substr(0, tail.find('x'));
}

} // namespace

bool parse_any_temp(const std::string &entry, std::string &group, bool &dead) {
    for (const std::string *prefix : {&kPartial, &kReady, &kReplaced, &kRemoved})
        if (parse_temp(entry, *prefix, group, dead)) return true;
    return false;
}

// Leftovers are removed where they can be; one that cannot is reported and left, so
// that the store still opens. One that another manager removed meanwhile is no failure.
void discard(const std::string &path) {
    try {
        remove_tree(path);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        if (!fsx::path_exists(path)) return;
        S.print.warning("Could not remove " + rt::str(fs_text(path)) + ": " + rt::str(e.value()));
    }
}

bool zarr_temporary(const std::string &entry) {
    for (const char *prefix : {"zarr.", ".zgroup.", ".zattrs.", ".zarray."}) {
        size_t n = std::strlen(prefix);
        if (entry.compare(0, n, prefix) != 0) continue;
        std::string rest = entry.substr(n);
        return rest.size() == 40 && rest.compare(32, 8, ".partial") == 0 &&
               std::all_of(rest.begin(), rest.begin() + 32,
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }
    return false;
}

void remove_stale_zarr_temporaries(const std::string &dir) {
    double now = rt::unix_time();
    for (const std::string &e : list_dir(dir)) {
        if (!zarr_temporary(e)) continue;
        std::string path = dir + "/" + e;
        nb::object st;
        try {
            st = S.os.get().attr("lstat")(fs_text(path));
        } catch (nb::python_error &err) {
            if (!err.matches(PyExc_OSError)) throw;
            continue; // gone already
        }
        if (!rt::truthy(S.is_regular.get()(st.attr("st_mode"))) ||
            now - rt::to_double(st.attr("st_mtime")) < kStaleSeconds)
            continue;
        if (std::error_code err = fsx::platform::remove_file(path); err && fsx::path_exists(path)) {
            try {
                fsx::raise_os_error(err, path);
            } catch (nb::python_error &e) {
                S.print.warning("Could not remove " + rt::str(fs_text(path)) + ": " + rt::str(e.value()));
            }
        }
    }
}

// Finishes swaps that a dead process left half done and removes its unfinished groups.
// Managers opened at once on the folder (a trainer and an evaluator restarted together)
// each try: a rename whose source is gone means another did the work.
void recover(nb::handle self) {
    std::string dir = dir_of(self);
    std::string group;
    bool dead = false;
    remove_stale_zarr_temporaries(dir);
    // Only directories this library made are ever renamed into place; anything else
    // under one of its names (a link above all) goes without being followed.
    for (const std::string &e : list_dir(dir))
        if (parse_any_temp(e, group, dead) && dead && !fsx::platform::is_directory(dir + "/" + e))
            discard(dir + "/" + e);
    for (const std::string &e : list_dir(dir))
        if (parse_temp(e, kRemoved, group, dead) && dead) discard(dir + "/" + e);
    // A two-rename swap cut between its renames leaves the process's `ready-` group beside
    // its `replaced-` one; a `replaced-` group without it was already replaced.
    std::set<std::string> cut_swaps;
    for (const std::string &e : list_dir(dir))
        if (parse_temp(e, kReady, group, dead) && dead) cut_swaps.insert(group + "-" + temp_pid(e));
    // A complete new checkpoint replaces the stored one, unless the stored one is the
    // newer save: a killed save that had exchanged the two leaves the old one under its
    // `ready-` name, and one that records no save (written before saves were identified, or
    // half deleted) is older than any that does. The group is first claimed under a name of
    // this process, so that of managers opened at once one finishes the swap.
    for (const std::string &e : list_dir(dir))
        if (parse_temp(e, kReady, group, dead) && dead) {
            std::string mine = dir + "/" + kReady + group + "-" + token();
            if (!move_if_there(dir + "/" + e, mine)) continue;
            std::string target = dir + "/" + group;
            unsigned long long stored = fsx::path_exists(target) ? save_time(target) : 0, made = save_time(mine);
            if (stored && (!made || stored > made)) {
                discard(mine);
                continue;
            }
            install(dir, mine, group);
            S.print("\xe2\x9c\x93 Completed interrupted checkpoint save: " + rt::str(fs_text(group)));
        }
    for (const std::string &e : list_dir(dir))
        if (parse_temp(e, kReplaced, group, dead) && dead) {
            std::string target = dir + "/" + group, old = dir + "/" + e, failed;
            if (fsx::path_exists(target) || !cut_swaps.count(group + "-" + temp_pid(e))) {
                discard(old);
                continue;
            }
            std::error_code err = rename_synced(old, target, failed);
            if (!err) {
                S.print.warning("Restored checkpoint after interrupted save: " + rt::str(fs_text(group)));
            } else if (failed == old && taken(err)) {
                discard(old); // another manager put the epoch back, or a save landed
            } else if (!(failed == old && vanished(err) && !fsx::path_exists(old))) {
                fsx::raise_os_error(err, failed);
            }
        }
    for (const std::string &e : list_dir(dir))
        if (parse_temp(e, kPartial, group, dead) && dead) {
            if (!fsx::path_exists(dir + "/" + e)) continue;
            discard(dir + "/" + e);
            S.print.warning("Removed unfinished checkpoint of an interrupted save: " + rt::str(fs_text(group)));
        }
}

// The group of a save in progress. With zarr 3 it is opened on a store of its own, so that
// zarr's checks of parent groups write their temporary files inside it, never at the root.
nb::object create_detached_group(nb::handle self, const std::string &path, const std::string &name) {
    nb::object root = self.attr("root");
    if (!rt::truthy(self.attr("is_zarr_v3"))) return root.attr("create_group")(rt::text(name));
    nb::object store = rt::import("zarr.storage").attr("LocalStore")(fs_text(path));
    return S.zarr.get().attr("open_group")("store"_a = store, "mode"_a = "w-",
                                           "zarr_format"_a = root.attr("metadata").attr("zarr_format"));
}

} // namespace lumora::waymark
