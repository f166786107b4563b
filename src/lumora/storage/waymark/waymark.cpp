// Training checkpoints in a Zarr hierarchy (zarr 2 or 3), one group per epoch.
//
// A save validates and converts everything first, builds the checkpoint under a
// temporary group name, fsyncs it and swaps it in (one exchange of two directories where
// the system has one, two renames elsewhere), so an interrupted or failed save leaves the
// earlier checkpoint of that epoch intact.
// Arrays of plain numbers are chunked so each chunk is one contiguous run of their
// bytes, and their chunks are compressed, written and read on several threads, in the
// files and encoding zarr itself uses; zarr writes the metadata of the first array of
// each dtype and the others reuse it, and loading reads the metadata files directly
// (anything unusual goes back to zarr).
// Pruning renames a checkpoint out of the listing before deleting it. A manager
// opened on the directory finishes or undoes a swap that a dead process left half
// done and removes its leftovers. Loading refuses a checkpoint with recorded members
// missing, and array metadata whose chunk grid cannot be right. Values NumPy cannot
// store as numbers become JSON attributes; no object or pickle codec is ever written
// or read.
// Other processes save and prune in the same folder while a load runs. Every group and
// array of a save records the save's identifier and its place in the checkpoint, every
// array a CRC-32C of its bytes, every group's layout record its own CRC-32C, and the model
// group one of each of the checkpoint's attributes; a load checks them all, returns only
// the members the save recorded, and takes the checkpoint for one save only when it names
// the same save before and after.
// This file keeps the class and its methods; the units beside it own the rest (see
// waymark.hpp).
#include "waymark.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace lumora::waymark;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace lumora::waymark {
State S;
std::atomic<unsigned long long> seq{0};
} // namespace lumora::waymark

namespace {

LUMORA_NAMES(_lock, acquire, release, _save_sync, _load_sync);

// Holds the manager's lock; acquiring waits with the GIL released.
struct Locked {
    nb::object lock;
    explicit Locked(nb::handle self) : lock(rt::getattr(self, N._lock)) { rt::call_method(lock, N.acquire); }
    ~Locked() {
        rt::keep_error([&] { rt::call_method(lock, N.release); });
    }
};

std::string group_name(nb::handle epoch) {
    nb::object spec = nb::str("04d");
    return "epoch_" + rt::str(rt::steal_or_throw(PyObject_Format(epoch.ptr(), spec.ptr())));
}

// Managers started together on a new folder (a trainer and an evaluator) both create its
// root group; zarr's "group exists" for the one that comes second means it can open it.
nb::object open_root(const std::function<nb::object()> &open) {
    try {
        return open();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
    }
    return open();
}

// The zarr format of a checkpoint folder, from its root document, or, when that was lost,
// from its checkpoints' documents: 3, 2, or 0 for a new folder (or one that says both). A
// root document that does not parse is named here, not left to zarr's JSONDecodeError.
struct FolderFormat {
    int format = 0;
    std::string doc; // the document that says so, below the folder
    bool root = false;
};

FolderFormat folder_format(const std::string &path, const std::string &shown) {
    FolderFormat f;
    const bool three = fsx::path_exists(path + "/zarr.json"), two = fsx::path_exists(path + "/.zgroup");
    for (auto [doc, fmt] : {std::pair{"zarr.json", 3}, std::pair{".zgroup", 2}, std::pair{".zattrs", 2}}) {
        if (fmt == 2 && !two) continue;
        try {
            load_json(path + "/" + doc);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            raise_value_error_from(e, "Checkpoint folder " + shown + " cannot be opened: its root document " + doc +
                                          " (zarr format " + std::to_string(fmt) + ") is not valid JSON");
        }
    }
    if (three || two) {
        if (three != two) f = {three ? 3 : 2, three ? "zarr.json" : ".zgroup", true};
        return f;
    }
    for (const std::string &e : list_dir(path)) {
        if (e.compare(0, 6, "epoch_") != 0) continue;
        for (auto [doc, fmt] : {std::pair{"zarr.json", 3}, std::pair{".zgroup", 2}})
            if (fsx::path_exists(path + "/" + e + "/" + doc)) {
                if (f.format && f.format != fmt) return {};
                if (!f.format || e + "/" + doc < f.doc) f = {fmt, e + "/" + doc, false};
            }
    }
    return f;
}

LUMORA_ARGS(InitArgs, self, checkpoint_dir, keep_last, compression, compression_level);
nb::object init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    nb::object dir = rt::call1(S.path_cls.get(), a[P::checkpoint_dir]);
    self.attr("checkpoint_dir") = dir;
    dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    self.attr("keep_last") = a[P::keep_last];
    self.attr("compression") = a[P::compression];
    self.attr("compression_level") = a[P::compression_level];
    nb::object zarr = nb::borrow(S.zarr.get());
    nb::object pieces = zarr.attr("__version__").attr("split")(".");
    nb::list version;
    Py_ssize_t n = std::min<Py_ssize_t>(rt::length(pieces), 2);
    for (Py_ssize_t i = 0; i < n; ++i) version.append(nb::int_(nb::borrow(pieces[i])));
    nb::object tup = nb::tuple(version);
    const bool v3 = rt::compare(tup, nb::make_tuple(3, 0), Py_GE);
    self.attr("is_zarr_v3") = nb::bool_(v3);
    nb::object store;
    nb::str dir_text(dir);
    std::string path = fsx::fs_bytes(dir);
    // The folder keeps the format it was made in: a save writes that format, and one zarr 2
    // cannot write is refused rather than mixed with another.
    const std::string shown = rt::str(dir_text), version_text = rt::str(zarr.attr("__version__"));
    const FolderFormat made = folder_format(path, shown);
    if (!v3 && made.format == 3)
        rt::raise_value_error("Checkpoint folder " + shown + " is in zarr format 3" +
                              (made.root ? "" : " (" + made.doc + "; its root document zarr.json is missing)") +
                              ", which zarr " + version_text + " cannot read or write: open it with zarr 3");
    // What zarr makes of a root document it cannot take names the folder and the document.
    auto opened = [&](const std::function<nb::object()> &open) {
        try {
            return open_root(open);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError) || e.matches(PyExc_OSError)) throw;
            std::string doc = made.root ? made.doc + " (zarr format " + std::to_string(made.format) + ")"
                                        : std::string("zarr.json or .zgroup");
            raise_value_error_from(e, "Checkpoint folder " + shown + " cannot be opened: zarr " + version_text +
                                          " does not take its root document " + doc + " (" +
                                          rt::str(nb::str(e.type().attr("__name__"))) + ": " +
                                          rt::str(nb::str(e.value())) + ")");
        }
    };
    nb::object blosc =
        rt::import("numcodecs").attr("Blosc")("cname"_a = a[P::compression], "clevel"_a = a[P::compression_level]);
    if (v3) {
        store = rt::import("zarr.storage").attr("LocalStore")(dir_text);
        // Not the consolidated copy a zarr.consolidate_metadata call may have left at the
        // root: it keeps the epochs of that moment.
        // A format-2 folder whose root document was lost stays in format 2.
        nb::object format = made.format == 2 && !made.root ? nb::object(nb::int_(2)) : nb::none();
        self.attr("root") = opened([&] {
            return zarr.attr("open_group")("store"_a = store, "mode"_a = "a", "use_consolidated"_a = false,
                                           "zarr_format"_a = format);
        });
        const bool three = rt::equal(self.attr("root").attr("metadata").attr("zarr_format"), nb::int_(3));
        self.attr("_format3") = nb::bool_(three);
        self.attr("compressor") =
            three ? rt::import("zarr.codecs")
                        .attr("BloscCodec")("cname"_a = a[P::compression], "clevel"_a = a[P::compression_level])
                  : blosc;
    } else {
        store = zarr.attr("DirectoryStore")(dir_text);
        self.attr("root") = opened([&] { return zarr.attr("open_group")("store"_a = store, "mode"_a = "a"); });
        self.attr("_format3") = nb::bool_(false);
        self.attr("compressor") = blosc;
    }
    self.attr("store") = store;
    rt::setattr(self, N._lock, rt::steal_or_throw(PyObject_CallNoArgs(S.rlock.ptr())));
    Locked lock(self);
    recover(self);
    return nb::none();
}

bool is_group_dir(const std::string &path) {
    return fsx::platform::is_directory(path) &&
           (fsx::path_exists(path + "/zarr.json") || fsx::path_exists(path + "/.zgroup") ||
            fsx::path_exists(path + "/.zarray"));
}

// Whether `group`, seen in the folder a moment ago and gone or changed when looked at, is
// still a checkpoint: there again, or moved aside by a live save that puts it back (a
// resave where the system has no exchange of two directories). While the folder still
// shows the name, or a live save's `ready-` group of it, it is looked at again, a few times.
bool still_listed(const std::string &dir, const std::string &group) {
    for (int round = 0; round < 8; ++round) {
        if (is_group_dir(dir + "/" + group)) return true;
        bool seen = false;
        for (const std::string &e : list_dir(dir)) {
            Temp t;
            if (e == group) {
                seen = true;
                continue;
            }
            const bool replaced = parse_temp(e, kReplaced, t);
            if (!replaced && !parse_temp(e, kReady, t)) continue;
            if (t.group != group || temp_dead(dir, t)) continue;
            if (replaced) return true;
            seen = true;
        }
        if (!seen) return false;
    }
    return false;
}

// The epochs are the names of the folder's entries, read from the folder itself: no
// document is read (one that does not parse is its checkpoint's damage, named when it is
// loaded), and no consolidated copy of the metadata is consulted.
// Where a resave takes two renames (no exchange of directories), an epoch whose stored group
// a live process has just moved aside is listed all the same: it is back a moment later, and
// a load waits for it. Each entry is looked at again after the folder was read, since a
// swap may have moved it meanwhile.
nb::object list_checkpoints_impl(nb::handle self) {
    std::string dir = dir_of(self);
    std::set<std::string> groups, again;
    for (const std::string &e : list_dir(dir)) {
        Temp t;
        if (e.compare(0, 6, "epoch_") == 0) {
            // Not a group at this moment may be a group moved aside and back meanwhile.
            if (is_group_dir(dir + "/" + e)) groups.insert(e);
            else again.insert(e);
        } else if (parse_temp(e, kReplaced, t) || parse_temp(e, kReady, t)) {
            if (t.prefix == kReplaced && !temp_dead(dir, t)) groups.insert(t.group);
            else again.insert(t.group); // finished meanwhile, maybe: its epoch is then there
        }
    }
    for (const std::string &g : again)
        if (!groups.count(g) && still_listed(dir, g)) groups.insert(g);
    nb::list out;
    for (const std::string &name : groups) {
        size_t end = name.find('_', 6);
        std::string digits = name.substr(6, end == std::string::npos ? std::string::npos : end - 6);
        nb::object text = fs_text(digits);
        PyObject *v = PyLong_FromUnicodeObject(text.ptr(), 10);
        if (!v) { // "epoch_best" and the like are no checkpoints
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        out.append(nb::steal(v));
    }
    rt::check(PyList_Sort(out.ptr()) == 0);
    return out;
}

nb::object list_checkpoints(Args &a) { return list_checkpoints_impl(a.self()); }

nb::object latest_checkpoint(Args &a) {
    nb::object lst = list_checkpoints_impl(a.self());
    Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
    if (n == 0) return nb::none();
    return nb::borrow(PyList_GET_ITEM(lst.ptr(), n - 1));
}

// Pruning to the newest keep_last. The epoch a save just wrote is no exception: when
// keep_last newer ones are stored it goes, so that whatever order concurrent saves land in,
// the newest keep_last are what remains.
void prune(nb::handle self) {
    Locked lock(self);
    nb::object lst = list_checkpoints_impl(self);
    nb::object keep_last = self.attr("keep_last");
    nb::object count = nb::int_(PyList_GET_SIZE(lst.ptr()));
    if (rt::compare(count, keep_last, Py_LE)) return;
    nb::object stop = rt::neg(keep_last);
    nb::object sl = rt::steal_or_throw(PySlice_New(nullptr, stop.ptr(), nullptr));
    nb::object candidates = rt::item(lst, sl);
    std::string dir = dir_of(self);
    const std::vector<std::string> entries = list_dir(dir);
    std::unique_ptr<Owner> me;
    for (nb::handle epoch : candidates) {
        std::string name = group_name(epoch);
        if (!fsx::platform::is_directory(dir + "/" + name)) continue;
        // A dead save's `ready-` or `replaced-` group of this epoch may hold a checkpoint of
        // it (a swap killed before it was done): it goes with the epoch, or the next manager
        // would put the pruned epoch back.
        for (const std::string &e : entries) {
            Temp t;
            if (!(parse_temp(e, kReady, t) || parse_temp(e, kReplaced, t)) || t.group != name || !temp_dead(dir, t))
                continue;
            if (t.legacy) {
                discard_noted(dir, e, "an interrupted save of a pruned checkpoint");
                continue;
            }
            Owner adopted(dir, t.tail, Owner::adopt_t{});
            if (adopted.held()) discard_noted(dir, e, "an interrupted save of a pruned checkpoint");
        }
        // Out of the listing in one step; a deletion cut short leaves a leftover that
        // the next manager removes, never a listed checkpoint with parts missing.
        if (!me) me = std::make_unique<Owner>(dir);
        std::string aside = dir + "/" + kRemoved + name + "-" + me->token();
        if (!move_if_there(dir + "/" + name, aside)) continue; // another manager pruned it first
        remove_tree(aside);
        S.print("  Removed old checkpoint: " + name);
    }
}

nb::object cleanup(Args &a) {
    prune(a.self());
    return nb::none();
}

// save and _save_sync take the same arguments.
LUMORA_ARGS(SaveArgs, self, epoch, model_state, optimizer_state, metadata);
nb::object save_sync(Args &a) {
    using P = SaveArgs;
    nb::handle self = a.self();
    double start = rt::unix_time();
    nb::handle epoch = a[P::epoch], optimizer_state = a[P::optimizer_state], metadata = a[P::metadata];
    // Required here, yet None is allowed: the rule is applied by hand.
    for (auto [value, what] : {std::pair{optimizer_state, "optimizer_state"}, std::pair{metadata, "metadata"}})
        if (!value.is_none() && !PyDict_CheckExact(value.ptr()))
            rt::raise_arg_type(what, "dict", value, PyDict_Check(value.ptr()));
    std::string name = group_name(epoch);

    // Everything is checked and converted before the store is touched.
    std::vector<Node> model, optim;
    plan_group(a[P::model_state], "model_state", model);
    bool with_optim = !optimizer_state.is_none() && PyDict_GET_SIZE(optimizer_state.ptr()) > 0;
    if (with_optim) plan_group(optimizer_state, "optimizer_state", optim);
    nb::object meta = nb::none();
    if (!metadata.is_none() && PyDict_GET_SIZE(metadata.ptr()) > 0) meta = json_value(metadata, "metadata");

    Locked lock(self);
    std::string dir = dir_of(self);
    Owner me(dir);
    const std::string tok = me.token(), save = new_save_id(tok);
    std::string partial = kPartial + name + "-" + tok, ready = kReady + name + "-" + tok;
    std::string final_path = dir + "/" + name;
    const bool stored = fsx::path_exists(final_path);
    try {
        nb::object group = create_detached_group(self, dir + "/" + partial, partial);
        nb::object model_group = group.attr("create_group")("model");
        std::vector<WriteArray> big;
        Templates templates;
        nb::dict model_layout =
            write_group(self, model_group, model, true, dir + "/" + partial + "/model", "model", big, templates, save);
        if (with_optim)
            write_group(self, group.attr("create_group")("optimizer"), optim, false, dir + "/" + partial + "/optimizer",
                        "optimizer", big, templates, save);
        std::vector<std::pair<size_t, size_t>> jobs;
        for (size_t i = 0; i < big.size(); ++i)
            for (size_t c = 0, n = big[i].chunks(); c < n; ++c) jobs.emplace_back(i, c);
        run_parallel(jobs.size(), [&](size_t j) { write_chunk(big[jobs[j].first], jobs[j].second); });
        finish_arrays(big, save);
        double ts = rt::unix_time();
        nb::dict attrs;
        attrs["epoch"] = epoch;
        attrs["timestamp"] = nb::float_(ts);
        attrs["save_duration_ms"] = nb::float_((rt::unix_time() - start) * 1000.0);
        if (!meta.is_none()) attrs.update(nb::borrow<nb::dict>(meta));
        group.attr("attrs").attr("update")(attrs);
        // The attributes as a load will read them, tied to this save in the model group's.
        nb::object written;
        if (node_at(dir + "/" + partial, written) != 1)
            rt::raise_value_error("Checkpoint " + name + " was not written: its group vanished during the save");
        model_layout["metadata_crc32c"] = nb::int_((long long) crc_of_text(canonical(written)));
        nb::dict each;
        for (auto &[k, v] : rt::dict_items(written)) each[k] = nb::int_((long long) crc_of_text(canonical(v)));
        model_layout["attributes"] = each;
        model_layout["optimizer"] = nb::bool_(with_optim);
        seal_layout(model_layout);
        model_group.attr("attrs")[kLayout] = model_layout;
        fsx::flush_tree(dir + "/" + partial);
        fsx::rename_durable(dir + "/" + partial, dir + "/" + ready);
        // Another manager on the folder may prune the stored checkpoint at any moment: this
        // save then puts the epoch back, as if the prune had come first, and says so.
        if (!install(dir, dir + "/" + ready, name, tok) && stored)
            S.print.warning("Checkpoint " + name +
                            " was pruned by another process while this save wrote it; the save puts it back");
    } catch (...) {
        // The stored checkpoint is untouched (or already replaced): drop the unfinished one.
        for (const std::string &p : {partial, ready})
            if (fsx::path_exists(dir + "/" + p)) {
                try {
                    remove_tree(dir + "/" + p);
                } catch (nb::python_error &) {}
            }
        throw;
    }

    nb::object keep_last = self.attr("keep_last");
    if (rt::compare(keep_last, nb::int_(0), Py_GT)) prune(self);
    S.print("\xe2\x9c\x93 Checkpoint saved: " + name + " (" + rt::fixed(rt::unix_time() - start, 2) + "s)");
    return nb::none();
}

// A format-3 checkpoint in a format-2 folder (a zarr 3 manager saved into it while its root
// document was lost) is beyond zarr 2: named, not left to a TypeError of its codecs.
void check_readable(nb::handle self, const std::string &name) {
    if (rt::truthy(self.attr("is_zarr_v3")) || !fsx::path_exists(dir_of(self) + "/" + name + "/zarr.json")) return;
    rt::raise_value_error("Checkpoint " + name + " is in zarr format 3 (" + name + "/zarr.json), which zarr " +
                          rt::str(S.zarr.get().attr("__version__")) + " cannot read: load it with zarr 3");
}

// load, _load_sync and get_checkpoint_info name one epoch.
LUMORA_ARGS(EpochArgs, self, epoch);
nb::object load_from(nb::handle self, const std::string &name, const Snapshot &s, nb::handle epoch) {
    Walk w;
    w.self = self;
    w.dir = dir_of(self);
    w.sealed = s.sealed;
    w.placed = s.placed;
    std::string path = w.dir + "/" + name;
    check_readable(self, name);
    nb::object optim_attrs;
    int optim_kind = node_at(path + "/optimizer", optim_attrs);
    check_record(name, path, s);
    // An optimizer group that the save did not write is no part of the checkpoint.
    if (nb::object wrote = doc_get(doc_get(s.model_doc, kLayout), "optimizer"); PyBool_Check(wrote.ptr())) {
        if (wrote.ptr() == Py_True && optim_kind != 1) raise_incomplete(name, {"optimizer"});
        if (wrote.ptr() == Py_False) optim_kind = 0;
    }
    nb::object model = s.model_kind == 1 ? read_group(w, name + "/model", s.model_doc, s.save) : nb::object(nb::dict());
    nb::object optim =
        optim_kind == 1 ? read_group(w, name + "/optimizer", optim_attrs, s.save) : nb::object(nb::dict());
    std::vector<ReadArray> &big = w.big;
    std::vector<std::pair<size_t, size_t>> jobs;
    for (size_t i = 0; i < big.size(); ++i)
        for (size_t c = 0, n = big[i].chunks(); c < n; ++c) jobs.emplace_back(i, c);
    run_parallel(jobs.size(), [&](size_t j) { read_chunk(big[jobs[j].first], jobs[j].second); });
    verify_checksums(big);
    nb::dict out;
    out["epoch"] = epoch;
    out["model_state"] = model;
    out["optimizer_state"] = optim;
    out["metadata"] = s.meta;
    return out;
}

nb::object load_sync(Args &a) {
    nb::handle self = a.self();
    Locked lock(self);
    std::string name = group_name(a[EpochArgs::epoch]);
    nb::handle epoch = a[EpochArgs::epoch];
    return one_save(self, name, [&](const Snapshot &s) { return load_from(self, name, s, epoch); });
}

// The model group's members with the checks of a load, their sizes in place of their data.
nb::object checkpoint_info(Args &a) {
    nb::handle self = a.self();
    std::string name = group_name(a[EpochArgs::epoch]);
    nb::handle epoch = a[EpochArgs::epoch];
    return one_save(self, name, [&](const Snapshot &s) {
        Walk w;
        w.self = self;
        w.dir = dir_of(self);
        w.sizes = true;
        w.sealed = s.sealed;
        w.placed = s.placed;
        check_readable(self, name);
        check_record(name, w.dir + "/" + name, s);
        if (s.model_kind == 1) read_group(w, name + "/model", s.model_doc, s.save);
        nb::dict out;
        out["epoch"] = epoch;
        out["timestamp"] = s.meta.attr("get")("timestamp");
        out["model_size_mb"] = nb::float_(w.total / 1048576.0);
        out["metadata"] = s.meta;
        return nb::object(out);
    });
}

// The coroutines hand the blocking work, the sync method looked up on the
// instance, to the loop's default executor. The future is built in a statement
// of its own (see coro.hpp on co_await temporaries).
Coro save(Args a) {
    using P = SaveArgs;
    nb::object method = rt::getattr(a.self(), N._save_sync);
    nb::object epoch = nb::borrow(a[P::epoch]), model = nb::borrow(a[P::model_state]),
               optim = nb::borrow(a[P::optimizer_state]), meta = nb::borrow(a[P::metadata]);
    nb::object fut = rt::in_executor([method, epoch, model, optim, meta] {
        return rt::vcall(method, {epoch.ptr(), model.ptr(), optim.ptr(), meta.ptr()});
    });
    co_await fut;
    co_return nb::none();
}

Coro load(Args a) {
    nb::object method = rt::getattr(a.self(), N._load_sync);
    nb::object epoch = nb::borrow(a[EpochArgs::epoch]);
    nb::object fut = rt::in_executor([method, epoch] { return rt::call1(method, epoch); });
    nb::object r = co_await fut;
    co_return r;
}

} // namespace

LUMORA_MODULE(waymark, m) {
    m.attr("__doc__") = "Training checkpoints in a Zarr hierarchy, one group per epoch.";
    N.intern_all();
    S.path_cls.set(rt::import("pathlib").attr("Path"));
    S.np.set(rt::import("numpy"));
    S.zarr.set(rt::import("zarr"));
    rt::import("numcodecs");
    S.print.bind();
    S.rlock.set(rt::import("threading").attr("RLock"));
    S.rmtree.set(rt::import("shutil").attr("rmtree"));
    S.mapping.set(rt::import("collections.abc").attr("Mapping"));
    S.np_generic.set(S.np.get().attr("generic"));
    S.json.set(rt::import("json"));
    S.deepcopy.set(rt::import("copy").attr("deepcopy"));
    S.os.set(rt::import("os"));
    S.is_regular.set(rt::import("stat").attr("S_ISREG"));

    rt::ClassBuilder cb(m, "CheckpointManager", {},
                        "Manager of training checkpoints.\n\n"
                        "Saves, lists, restores and prunes training checkpoints in a Zarr\n"
                        "hierarchy, one group per epoch, Blosc-compressed.");
    cb.method(
          "__init__",
          rt::sig<InitArgs>({Arg("checkpoint_dir"), Arg("keep_last", Kind::Int).def(5),
                             Arg("compression", Kind::Str).def("zstd"), Arg("compression_level", Kind::Int).def(3)}),
          init,
          "Open (or create) the checkpoint directory.\n\n"
          "Args:\n"
          "    checkpoint_dir: Directory of the Zarr hierarchy; leftovers of interrupted saves are\n"
          "        cleaned up here\n"
          "    keep_last: Newest checkpoints kept after each save\n"
          "    compression, compression_level: Blosc compressor name and level")
        .coroutine("save",
                   rt::sig<SaveArgs>({Arg("epoch", Kind::Int), Arg("model_state", Kind::Dict),
                                      Arg("optimizer_state", Kind::Dict).none(), Arg("metadata", Kind::Dict).none()}),
                   save,
                   "Write a checkpoint on the loop's default executor, then prune.\n\n"
                   "model_state and optimizer_state map names to arrays (nested dicts become groups);\n"
                   "metadata must be JSON-serialisable. An existing checkpoint of the epoch is replaced.")
        .method("_save_sync",
                rt::sig<SaveArgs>(
                    {Arg("epoch", Kind::Int), Arg("model_state", Kind::Dict), Arg("optimizer_state"), Arg("metadata")}),
                save_sync)
        .coroutine("load", rt::sig<EpochArgs>({Arg("epoch", Kind::Int)}), load,
                   "Read a checkpoint on the loop's default executor.\n\n"
                   "Returns {epoch, model_state, optimizer_state, metadata}; ValueError when the epoch\n"
                   "has no checkpoint or it is incomplete.")
        .method("_load_sync", rt::sig<EpochArgs>({Arg("epoch", Kind::Int)}), load_sync)
        .method("list_checkpoints", {}, list_checkpoints, "Stored epochs, ascending.")
        .method("latest_checkpoint", {}, latest_checkpoint, "The newest stored epoch, or None.")
        .method("_cleanup_old_checkpoints", {}, cleanup)
        .method("get_checkpoint_info", rt::sig<EpochArgs>({Arg("epoch", Kind::Int)}), checkpoint_info,
                "Metadata and model size of one checkpoint, without reading array data.\n\n"
                "Returns {epoch, timestamp, model_size_mb, metadata}; ValueError for a missing epoch.");
    cb.build();
}
