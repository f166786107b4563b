// Directory swaps: how a save and a prune move checkpoint groups in and out of the listing
// in one rename each, and how a manager opened on the folder finishes or undoes what a
// dead process left half done and removes its leftovers.
#include "waymark.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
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
    rt::ReleasedGil nogil;
    return fsx::platform::list_dir(dir);
}

namespace {

bool vanished(std::error_code err) { return err == std::errc::no_such_file_or_directory; }

// Another group took the name first (a save of the same epoch in another process).
bool taken(std::error_code err) { return err == std::errc::directory_not_empty || err == std::errc::file_exists; }

// A rename and a flush of the directory that holds the new name, without the GIL.
std::error_code rename_synced(const std::string &from, const std::string &to, std::string &failed) {
    rt::ReleasedGil nogil;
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
void drop_replaced(const std::string &dir, const std::string &aside, const std::string &group,
                   const std::string &token) {
    std::string old = dir + "/" + kRemoved + group + "-" + token;
    if (move_if_there(aside, old)) discard(old);
}

} // namespace

// Puts the complete group at `ready` in place of the checkpoint `group`, whatever another
// process's save of the same epoch does meanwhile: the last one to land wins, and what it
// replaced goes, never left behind. Where the system exchanges two directories in one step,
// the epoch is never missing; elsewhere it is for the moment between two renames, and a
// load that finds it missing while a live `ready-` or `replaced-` group of the epoch exists
// looks again. `token` is the caller's (held), for the names of what it moves aside. True
// when a stored checkpoint was replaced.
bool install(const std::string &dir, const std::string &ready, const std::string &group, const std::string &token) {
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
            rt::ReleasedGil nogil;
            err = fsx::platform::exchange(ready, target, unsupported);
            if (!err && !unsupported) err = fsx::platform::sync_file(dir);
        }
        if (!unsupported) {
            if (err && vanished(err) && fsx::path_exists(ready)) continue; // pruned meanwhile
            if (err) fsx::raise_os_error(err, target);
            // `ready` holds the replaced checkpoint now, whose save is not the one the name
            // carries: recovery never installs it. Out of the way, then deleted.
            drop_replaced(dir, ready, group, token);
            return true;
        }
        std::string aside = dir + "/" + kReplaced + group + "-" + token;
        if (!move_if_there(target, aside)) continue; // pruned meanwhile
        err = rename_synced(ready, target, failed);
        if (!err) {
            drop_replaced(dir, aside, group, token);
            return true;
        }
        if (failed == ready && taken(err)) { // a later save landed between the two renames
            drop_replaced(dir, aside, group, token);
            continue;
        }
        if (!fsx::path_exists(target)) fsx::platform::rename(aside, target);
        fsx::raise_os_error(err, failed);
    }
    rt::raise_object(nb::borrow(PyExc_OSError)(
        rt::text("Checkpoint " + group + " was not put in place: other saves of the epoch kept replacing it")));
}

// The identifier of the save that wrote the checkpoint at `path`, as its model group
// records it; None when it cannot be read.
nb::object read_save_id(const std::string &path) {
    nb::object doc;
    try {
        if (node_at(path + "/model", doc) != 1) return nb::none();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
        return nb::none();
    }
    nb::object id = doc_get(doc_get(doc, kLayout), "save");
    return PyUnicode_Check(id.ptr()) ? id : nb::none();
}

namespace {

// The start of the save that wrote the checkpoint at `path`, from its identifier; 0 when
// it cannot be read.
unsigned long long save_time(const std::string &path) {
    nb::object id = read_save_id(path);
    if (id.is_none()) return 0;
    std::string text = rt::str(id);
    if (text.size() < 17 || text[16] != '-') return 0;
    char *end = nullptr;
    unsigned long long t = std::strtoull(text.substr(0, 16).c_str(), &end, 16);
    return end && *end == '\0' ? t : 0;
}

} // namespace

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

// The same for an entry this operation did not make, with a line that names it.
void discard_noted(const std::string &dir, const std::string &entry, const std::string &what) {
    const std::string path = dir + "/" + entry;
    if (!fsx::platform::exists(path)) return;
    discard(path);
    if (!fsx::platform::exists(path))
        S.print.warning("Removed " + rt::str(fs_text(entry)) + " from the checkpoint folder: " + what);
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
        std::error_code err = fsx::platform::remove_file(path);
        if (!err) {
            S.print.warning("Removed " + rt::str(fs_text(e)) +
                            " from the checkpoint folder: a metadata file zarr left unfinished");
        } else if (fsx::path_exists(path)) {
            try {
                fsx::raise_os_error(err, path);
            } catch (nb::python_error &e) {
                S.print.warning("Could not remove " + rt::str(fs_text(path)) + ": " + rt::str(e.value()));
            }
        }
    }
}

namespace {

const char *kReplacedCopy = "the checkpoint an interrupted save replaced";
const char *kLeftover = "a leftover of an interrupted save or prune";

// Puts a `ready-` group (a complete save, which a dead writer made) in place unless the
// stored checkpoint is the newer save.
void finish_ready(const std::string &dir, const std::string &entry, const std::string &group,
                  const std::string &token) {
    const std::string from = dir + "/" + entry, target = dir + "/" + group;
    const unsigned long long stored = fsx::path_exists(target) ? save_time(target) : 0, made = save_time(from);
    if (stored && (!made || stored > made)) {
        discard_noted(dir, entry, "an interrupted save of " + group + " older than the stored one");
        return;
    }
    install(dir, from, group, token);
    S.print("\xe2\x9c\x93 Completed interrupted checkpoint save: " + rt::str(fs_text(group)));
}

// A `replaced-` group of a dead writer: the stored checkpoint it moved aside. It is put back
// when the epoch is missing and the writer's `ready-` group was there (a two-rename swap cut
// between its renames, whose new save did not go in); otherwise it was replaced already, or
// the epoch was pruned since.
void finish_replaced(const std::string &dir, const std::string &entry, const std::string &group, bool cut_swap) {
    std::string target = dir + "/" + group, old = dir + "/" + entry, failed;
    if (fsx::path_exists(target) || !cut_swap) {
        discard_noted(dir, entry, kReplacedCopy);
        return;
    }
    std::error_code err = rename_synced(old, target, failed);
    if (!err) {
        S.print.warning("Restored checkpoint after interrupted save: " + rt::str(fs_text(group)));
    } else if (failed == old && taken(err)) {
        discard_noted(dir, entry, kReplacedCopy); // another manager put the epoch back, or a save landed
    } else if (!(failed == old && vanished(err) && !fsx::path_exists(old))) {
        fsx::raise_os_error(err, failed);
    }
}

// Everything a dead writer of the current form left, under its token, now held by this
// manager: no other manager touches them meanwhile.
void finish_token(const std::string &dir, const std::vector<std::pair<std::string, Temp>> &entries,
                  const std::string &token) {
    std::set<std::string> cut_swaps;
    for (const auto &[e, t] : entries)
        if (!fsx::platform::is_directory(dir + "/" + e)) discard_noted(dir, e, kLeftover);
    for (const auto &[e, t] : entries)
        if (t.prefix == kRemoved) discard_noted(dir, e, kLeftover);
    for (const auto &[e, t] : entries)
        if (t.prefix == kReady && fsx::platform::is_directory(dir + "/" + e)) {
            cut_swaps.insert(t.group);
            // Only the save the name carries goes in: after an exchange the name holds the
            // checkpoint that save replaced.
            if (!save_of(read_save_id(dir + "/" + e), token)) discard_noted(dir, e, kReplacedCopy);
            else finish_ready(dir, e, t.group, token);
        }
    for (const auto &[e, t] : entries)
        if (t.prefix == kReplaced && fsx::platform::is_directory(dir + "/" + e))
            finish_replaced(dir, e, t.group, cut_swaps.count(t.group) > 0);
    for (const auto &[e, t] : entries)
        if (t.prefix == kPartial && fsx::platform::is_directory(dir + "/" + e)) {
            discard(dir + "/" + e);
            if (!fsx::path_exists(dir + "/" + e))
                S.print.warning("Removed unfinished checkpoint of an interrupted save: " + rt::str(fs_text(t.group)) +
                                " (" + rt::str(fs_text(e)) + ")");
        }
}

// The same for names of the earlier form ("<pid>x<n>"), judged by their process number. A
// `ready-` group is first claimed under a name of this manager, so that of managers opened
// at once one finishes the swap.
void finish_legacy(const std::string &dir, std::unique_ptr<Owner> &me) {
    Temp t;
    for (const std::string &e : list_dir(dir))
        if (parse_any_temp(e, t) && t.legacy && temp_dead(dir, t) && !fsx::platform::is_directory(dir + "/" + e))
            discard_noted(dir, e, kLeftover);
    for (const std::string &e : list_dir(dir))
        if (parse_temp(e, kRemoved, t) && t.legacy && temp_dead(dir, t)) discard_noted(dir, e, kLeftover);
    std::set<std::string> cut_swaps;
    for (const std::string &e : list_dir(dir))
        if (parse_temp(e, kReady, t) && t.legacy && temp_dead(dir, t)) cut_swaps.insert(t.group + "-" + t.tail);
    for (const std::string &e : list_dir(dir))
        if (parse_temp(e, kReady, t) && t.legacy && temp_dead(dir, t)) {
            if (!me) me = std::make_unique<Owner>(dir);
            const std::string mine = kReady + t.group + "-" + me->token();
            if (!move_if_there(dir + "/" + e, dir + "/" + mine)) continue;
            finish_ready(dir, mine, t.group, me->token());
        }
    for (const std::string &e : list_dir(dir))
        if (parse_temp(e, kReplaced, t) && t.legacy && temp_dead(dir, t))
            finish_replaced(dir, e, t.group, cut_swaps.count(t.group + "-" + t.tail) > 0);
    for (const std::string &e : list_dir(dir))
        if (parse_temp(e, kPartial, t) && t.legacy && temp_dead(dir, t)) {
            if (!fsx::path_exists(dir + "/" + e)) continue;
            discard(dir + "/" + e);
            if (!fsx::path_exists(dir + "/" + e))
                S.print.warning("Removed unfinished checkpoint of an interrupted save: " + rt::str(fs_text(t.group)) +
                                " (" + rt::str(fs_text(e)) + ")");
        }
}

} // namespace

// Finishes swaps that dead writers left half done and removes their unfinished groups.
// Managers opened at once on the folder (a trainer and an evaluator restarted together)
// share the work: each dead writer's leftovers are taken over, with its lock, by one.
void recover(nb::handle self) {
    const std::string dir = dir_of(self);
    remove_stale_zarr_temporaries(dir);
    std::map<std::string, std::vector<std::pair<std::string, Temp>>> by_token;
    std::set<std::string> lock_files;
    for (const std::string &e : list_dir(dir)) {
        Temp t;
        std::string token;
        if (parse_any_temp(e, t) && !t.legacy) by_token[t.tail].emplace_back(e, t);
        else if (lock_file_entry(e, token)) lock_files.insert(token);
    }
    for (const auto &[token, entries] : by_token) {
        if (owner_alive(dir, token)) continue;
        Owner adopted(dir, token, Owner::adopt_t{});
        if (adopted.held()) finish_token(dir, entries, token);
    }
    std::unique_ptr<Owner> me;
    finish_legacy(dir, me);
    // Lock files of writers that left no names: removed once no one holds them.
    for (const std::string &token : lock_files)
        if (!by_token.count(token) && !owner_alive(dir, token)) Owner(dir, token, Owner::adopt_t{});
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
