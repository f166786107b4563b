// Performance tracker: batch and epoch records of a training run, run
// statistics, a speed-up estimate, convergence series and a bottleneck report,
// kept in three JSON files written through a temporary file and a rename.
#include <lumora/ml/pyhelpers.hpp>
#include <lumora/numeric/npstats.hpp>
#include <lumora/runtime/runtime.hpp>
#include <lumora/storage/platform.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace ml = lumora::ml;
namespace num = lumora::numeric;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Each logged batch becomes one record object that goes into two lists, one for the whole run and
// one for the current epoch. Closing an epoch condenses the second list into an epoch record and
// empties it, while the first keeps growing until reset. Running totals of circuits and time sit
// beside the lists as attributes of the Python instance. Saving is triggered from both logging
// methods, turns snapshots of the lists into JSON text and replaces one file after another. The
// report methods recompute their figures from the records at each call and return new dicts.
constexpr const char *kModule = "lumora.ml.pacemeter";
rt::Logger logger(kModule);

// Positions matter: the logging code fills fields by index 0 to 9, and the JSON output follows
// this order. It has to match the declarations in build() and the array length in State.
constexpr const char *kBatchFields[] = {"batch_idx",      "epoch",       "loss",          "gradient_norm",
                                        "n_circuits",     "time_ms",     "learning_rate", "timestamp",
                                        "cache_hit_rate", "method_used", "param_variance"};
// The epoch code addresses these by index as well, for example 1 for avg_loss and 4 for
// total_time_ms in the convergence series. An insertion shifts each index after it.
constexpr const char *kEpochFields[] = {"epoch",         "avg_loss",       "min_loss",          "max_loss",
                                        "total_time_ms", "total_circuits", "avg_gradient_norm", "timestamp",
                                        "cache_hit_rate"};

// hit_rate is the odd one out: it is a key looked up in the caller's cache_stats dict, not an
// attribute of the tracker or of a record.
LUMORA_NAMES(log_dir, save_interval, batch_metrics, epoch_metrics, total_circuits_executed, total_time_ms, start_time,
             current_epoch_batches, loss, gradient_norm, n_circuits, time_ms, cache_hit_rate, _save_metrics,
             get_statistics, hit_rate);

// Filled once at module load and shared by all trackers. The lengths 11 and 9 recur as plain
// numbers in the save and interning code, so a new field means changing them there too.
struct State {
    rt::Immortal batch_cls, epoch_cls, path_cls, asdict;
    // The record fields in declaration order, for the loops that walk every field.
    rt::Immortal batch_names[11], epoch_names[9];
};
State S;

nb::object attr(nb::handle o, const rt::Immortal &n) { return rt::getattr(o, n); }

nb::object call_clear(nb::handle o) { return rt::steal_or_throw(PyObject_CallMethod(o.ptr(), "clear", nullptr)); }

// The records of a list attribute, as a list snapshot.
nb::object records(nb::handle self, const rt::Immortal &name) { return rt::snapshot(attr(self, name)); }

// Expects a real list, because the macros skip the type check. Values are converted one by one,
// and one that is not a number raises.
std::vector<double> field_doubles(nb::handle recs, const rt::Immortal &name) {
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    std::vector<double> out;
    out.reserve((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(rt::to_double(attr(PyList_GET_ITEM(recs.ptr(), i), name)));
    return out;
}

// Hands back the stored objects themselves, so an integer count stays an integer in the reports
// where field_doubles would turn it into a float.
nb::list field_objects(nb::handle recs, const rt::Immortal &name) {
    nb::list out;
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.append(attr(PyList_GET_ITEM(recs.ptr(), i), name));
    return out;
}

// Callers make sure that there is at least one value, usually by returning early when there are no
// records.
double mean(const std::vector<double> &v) { return num::np_mean(v.data(), v.size()); }

// ------------------------------------------------------------------ files

[[noreturn]] void raise_os_error(const std::string &a, const std::string *b = nullptr) {
    // Saved at once, because the Python calls that build the file names may overwrite errno. It is
    // put back just before the exception is created from it.
    int err = errno;
    nb::object fa = rt::steal_or_throw(PyUnicode_DecodeFSDefaultAndSize(a.data(), (Py_ssize_t) a.size()));
    nb::object fb;
    if (b) fb = rt::steal_or_throw(PyUnicode_DecodeFSDefaultAndSize(b->data(), (Py_ssize_t) b->size()));
    errno = err;
    // Python picks the exception subclass from errno, so a missing directory surfaces as
    // FileNotFoundError. The second name is given when a rename fails, where both paths matter.
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, fa.ptr(), b ? fb.ptr() : nullptr);
    throw nb::python_error();
}

// Writes the whole text to a new temporary file in dir and renames it over
// dir/name, so a failure leaves the previous file complete and a symlink
// planted under the name is replaced rather than followed.
void write_replace(const std::string &dir, const char *name, nb::handle text) {
    Py_ssize_t len = 0;
    // The bytes belong to the str object and last as long as it does. The caller holds that object
    // through the call, so the write can read them with the GIL released.
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
    if (!data) throw nb::python_error();
    const std::string target = dir + "/" + name;
    // Gives each attempt in this process its own number. It is atomic because several threads may
    // be saving at once.
    static std::atomic<unsigned long> counter{0};
    // Chosen once per process, which makes it unlikely that a later process with the same pid
    // produces the same temporary names.
    static const unsigned long long salt =
        (unsigned long long) std::random_device{}() ^
        (unsigned long long) std::chrono::steady_clock::now().time_since_epoch().count();
    // Named after this process, so the next writer of the file can tell the
    // leftovers of a killed one from those of a writer still at work.
    const std::string prefix = "." + std::string(name) + ".tmp-";
    const long pid = lumora::storage::platform::current_pid();
    {
        // Scanning the directory can be slow, so other Python threads may run meanwhile. Leftovers
        // are cleared before this call creates its own temporary.
        rt::ReleasedGil release;
        lumora::storage::platform::remove_dead_temporaries(dir, prefix);
    }
    std::string tmp;
    std::FILE *f = nullptr;
    // Another try is made when the name is already taken, and the counter then yields a new one. A
    // different error, such as a missing directory, is raised on the first attempt.
    for (int attempt = 0; attempt < 100 && !f; ++attempt) {
        tmp = dir + "/" + prefix + std::to_string(pid) + "-" + std::to_string(salt) + "-" + std::to_string(++counter);
        // Cleared so that the test below sees the code of this fopen and not one left by an
        // earlier call.
        errno = 0;
        // "x": exclusive creation, so an entry planted under the name is never followed.
        f = std::fopen(tmp.c_str(), "wbx");
        if (!f && errno != EEXIST) raise_os_error(tmp);
    }
    if (!f) raise_os_error(tmp);
    bool ok = true;
    int err = 0;
    {
        rt::ReleasedGil release;
        // A short count means that the write failed, for instance on a full disk. The error code
        // is kept now because closing the file may change errno.
        if (std::fwrite(data, 1, (size_t) len, f) != (size_t) len) {
            ok = false;
            err = errno;
        }
        // Closing flushes what is still buffered, so a full disk may show up here first. The call
        // is the left operand, so the file is closed even after a failed write, and the ok test
        // keeps the earlier error code.
        if (std::fclose(f) != 0 && ok) {
            ok = false;
            err = errno;
        }
        // The rename waits for a complete write and close, so the target name does not come to
        // point at partial text.
        if (ok) {
            std::error_code ec;
            std::filesystem::rename(tmp, target, ec); // replaces the target in one step
            if (ec) err = ec.value();
            else err = -1; // success
        }
        // -1 marks success. The variable starts at 0, so a failure that left errno at 0 is still
        // treated as a failure, and the temporary is removed in each such case.
        if (err != -1) std::remove(tmp.c_str());
    }
    if (err == -1) return;
    // Removing the temporary and taking the GIL back can both disturb errno, so the saved code is
    // restored for raise_os_error to read.
    errno = err;
    // A write or close failure concerns the temporary alone, while a rename failure names both
    // paths.
    if (!ok) raise_os_error(tmp);
    raise_os_error(tmp, &target);
}

// The dict dataclasses.asdict gives for a record of our own class (its
// fields in order; the values are numbers, strings or None), and asdict itself
// for anything else.
nb::object record_dict(nb::handle rec, const rt::Immortal *names, size_t count, nb::handle cls) {
    // Compares the exact type, so an instance of a subclass, which may have further fields, goes
    // through asdict.
    if ((PyObject *) Py_TYPE(rec.ptr()) != cls.ptr())
        return rt::steal_or_throw(PyObject_CallOneArg(S.asdict.ptr(), rec.ptr()));
    nb::object d = rt::steal_or_throw(PyDict_New());
    for (size_t i = 0; i < count; ++i) {
        nb::object v = rt::getattr(rec, names[i]);
        // A list or dict as a value needs the recursive copy that asdict makes. The partly filled
        // dict is dropped then and the whole record starts over.
        if (!(v.is_none() || PyFloat_CheckExact(v.ptr()) || PyLong_CheckExact(v.ptr()) ||
              PyUnicode_CheckExact(v.ptr())))
            return rt::steal_or_throw(PyObject_CallOneArg(S.asdict.ptr(), rec.ptr()));
        rt::check(PyDict_SetItem(d.ptr(), names[i].ptr(), v.ptr()) == 0);
    }
    return d;
}

// json.dump(..., indent=2) of the records' dicts, written directly from the
// records of our own classes whose values are None, bool, int, float or str
// (always, unless a caller stored something else); returns false otherwise.
bool append_scalar(std::string &out, PyObject *v) {
    // The three singletons are compared by identity before the number tests. A bool is an int
    // subclass in Python and fails the exact int check below, so without these lines it would end
    // in the false branch.
    if (v == Py_None) out += "null";
    else if (v == Py_True) out += "true";
    else if (v == Py_False) out += "false";
    else if (PyFloat_CheckExact(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        // These spellings are the ones Python's json module writes and reads by default, though
        // strict JSON has no such values.
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
        else {
            // Mode 'r' gives the shortest digits that read back as the same double, and the flag
            // keeps a whole number recognisable as a float: 3.0 is written "3.0", not "3". The
            // returned buffer is ours to free.
            char *s = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!s) throw nb::python_error();
            out += s;
            PyMem_Free(s);
        }
    } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        // Python integers have no size limit. One beyond 64 bits sets overflow and is written from
        // its decimal repr, so no digits are lost.
        if (overflow) {
            nb::object r = rt::steal_or_throw(PyObject_Repr(v));
            out += PyUnicode_AsUTF8(r.ptr());
        } else {
            out += std::to_string(x);
        }
    } else if (PyUnicode_CheckExact(v)) {
        // The short path copies characters unchanged, so it takes printable ASCII without quotes
        // or backslashes. A tab or an accented letter sends the string to json_dumps for escaping.
        bool plain = PyUnicode_IS_ASCII(v);
        const char *c = plain ? (const char *) PyUnicode_DATA(v) : nullptr;
        Py_ssize_t n = PyUnicode_GET_LENGTH(v);
        // c is null for a string that is not ASCII. The plain test comes first in the condition,
        // so c is not read then.
        for (Py_ssize_t i = 0; plain && i < n; ++i) plain = c[i] >= ' ' && c[i] <= '~' && c[i] != '"' && c[i] != '\\';
        if (plain) {
            out.push_back('"');
            out.append(c, (size_t) n);
            out.push_back('"');
        } else {
            nb::str quoted = rt::json_dumps(v, 2);
            out += PyUnicode_AsUTF8(quoted.ptr());
        }
    } else {
        return false;
    }
    return true;
}

// On a false result out may hold half a document, so the caller must discard it. Nothing is undone
// here.
bool records_direct(nb::handle recs, const rt::Immortal *names, size_t count, nb::handle cls, std::string &out) {
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    // An empty list prints on one line even with an indent, so it cannot go through the bracket
    // and newline layout below.
    if (n == 0) {
        out = "[]";
        return true;
    }
    // Each key text with its indent, quotes and colon is the same for all records, so it is built
    // once, for example four spaces followed by "loss": and a space.
    std::vector<std::string> keys;
    for (size_t k = 0; k < count; ++k)
        keys.push_back(std::string("    \"") + PyUnicode_AsUTF8(names[k].ptr()) + "\": ");
    // An estimate of 32 bytes per field that spares repeated growth: 100 records of 11 fields
    // reserve 35200 bytes. Longer text still fits, since the string grows when needed.
    out.reserve((size_t) n * count * 32);
    out += "[\n";
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *rec = PyList_GET_ITEM(recs.ptr(), i);
        if ((PyObject *) Py_TYPE(rec) != cls.ptr()) return false;
        out += "  {\n";
        for (size_t k = 0; k < count; ++k) {
            out += keys[k];
            if (!append_scalar(out, rt::getattr(rec, names[k]).ptr())) return false;
            // JSON allows no comma after the last member, so the last field and, below, the last
            // record end without one.
            out += k + 1 < count ? ",\n" : "\n";
        }
        out += i + 1 < n ? "  },\n" : "  }\n";
    }
    out += "]";
    return true;
}

// Tries the direct text first and falls back to dicts for the whole list as soon as one record or
// value does not fit. Both ways are meant to give the same layout, so a format change has to be
// made in both.
nb::object records_json(nb::handle recs, const rt::Immortal *names, size_t count, nb::handle cls) {
    std::string direct;
    if (records_direct(recs, names, count, cls, direct))
        return rt::steal_or_throw(PyUnicode_DecodeASCII(direct.data(), (Py_ssize_t) direct.size(), nullptr));
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    // The new list starts with empty slots. Storing an item takes over its reference, which is why
    // each dict is released from its owner in the loop.
    nb::object list = rt::steal_or_throw(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(list.ptr(), i, record_dict(PyList_GET_ITEM(recs.ptr(), i), names, count, cls).release().ptr());
    return rt::json_dumps(list, 2);
}

// Encodes with the filesystem encoding, so directory names that are not valid UTF-8 text still map
// back to their original bytes.
std::string fs_path(nb::handle path) {
    nb::object s = rt::steal_or_throw(PyObject_Str(path.ptr()));
    nb::object b = rt::steal_or_throw(PyUnicode_EncodeFSDefault(s.ptr()));
    std::string r(PyBytes_AS_STRING(b.ptr()), (size_t) PyBytes_GET_SIZE(b.ptr()));
    // The C file functions stop at the first null byte, so a path holding one would silently name
    // another location.
    if (r.find('\0') != std::string::npos) rt::raise_value_error("embedded null byte");
    return r;
}

// A Python error while saving is logged and swallowed, so a full disk does not stop a training
// run. The files are replaced one at a time: if the second fails, the first is already new and the
// third keeps its old content.
nb::object tracker_save(Args &a) {
    nb::handle self = a.self();
    nb::object dir = attr(self, N.log_dir);
    if (dir.is_none()) return nb::none();
    try {
        std::string d = fs_path(dir);
        write_replace(d, "batch_metrics.json",
                      records_json(records(self, N.batch_metrics), S.batch_names, 11, S.batch_cls.get()));
        write_replace(d, "epoch_metrics.json",
                      records_json(records(self, N.epoch_metrics), S.epoch_names, 9, S.epoch_cls.get()));
        // The statistics are fetched last, through the method on the instance, and their runtime
        // figure is taken at that moment.
        write_replace(d, "statistics.json", rt::json_dumps(rt::call_method(self, N.get_statistics), 2));
        if (logger.enabled(rt::Logger::DEBUG)) logger.debug("Saved metrics to " + rt::str(dir));
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through and
        // still end the program.
        if (!e.matches(PyExc_Exception)) throw;
        logger.error("Error saving metrics: " + rt::str(e.value()));
    }
    return nb::none();
}

// ------------------------------------------------------------------ PerformanceTracker

LUMORA_ARGS(InitArgs, self, log_dir, save_interval);

nb::object tracker_init(Args &a) {
    nb::handle self = a.self();
    // log_batch takes the batch count modulo this value, so zero is refused before any attribute
    // is set.
    if (a.to_int(InitArgs::save_interval) == 0) rt::raise_value_error("save_interval must not be 0");
    nb::object dir = nb::none();
    if (!a.is_none(InitArgs::log_dir) && PyUnicode_GET_LENGTH(a[InitArgs::log_dir].ptr()) > 0)
        dir = rt::steal_or_throw(PyObject_CallOneArg(S.path_cls.ptr(), a[InitArgs::log_dir].ptr()));
    rt::setattr(self, N.log_dir, dir);
    rt::setattr(self, N.save_interval, a[InitArgs::save_interval]);
    rt::setattr(self, N.batch_metrics, nb::list());
    rt::setattr(self, N.epoch_metrics, nb::list());
    rt::setattr(self, N.total_circuits_executed, rt::py_int(0));
    rt::setattr(self, N.total_time_ms, rt::py_float(0.0));
    // Reference point for total_runtime_s and circuits_per_second, so time spent before the first
    // batch counts in both.
    rt::setattr(self, N.start_time, rt::py_float(rt::unix_time()));
    rt::setattr(self, N.current_epoch_batches, nb::list());
    // Existing directories are accepted, which lets a new run reuse one. An error from mkdir
    // reaches the caller, unlike the errors of later saves, which are logged.
    if (!dir.is_none()) {
        nb::dict kw;
        kw["parents"] = nb::bool_(true);
        kw["exist_ok"] = nb::bool_(true);
        rt::call_kw(dir.attr("mkdir"), kw);
        logger.info("Performance metrics will be saved to: " + rt::str(dir));
    }
    return nb::none();
}

// batch_idx to learning_rate must stay consecutive and in the order of the first seven record
// fields, because the function copies them in a loop by offset.
LUMORA_ARGS(LogBatchArgs, self, batch_idx, epoch, loss, gradient_norm, n_circuits, time_ms, learning_rate, cache_stats,
            method_used);

// Builds the record, appends it, updates the totals and then considers saving. With that order the
// files written on a save include the batch that triggered it.
nb::object tracker_log_batch(Args &a) {
    using P = LogBatchArgs;
    nb::handle self = a.self();
    nb::object hit = nb::none();
    if (!a.is_none(P::cache_stats) && PyDict_GET_SIZE(a[P::cache_stats].ptr()) > 0) {
        // The lookup returns null both for a missing key and for an error, and the pending
        // exception tells them apart. A missing key or a None value leaves the hit rate as None.
        PyObject *v = PyDict_GetItemWithError(a[P::cache_stats].ptr(), N.hit_rate.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        // The lookup lends its reference, so an own one is taken before the conversion, which may
        // run Python code.
        nb::object held = v ? nb::borrow(v) : nb::none();
        if (!held.is_none()) hit = rt::py_float(rt::to_double(held));
    }
    nb::dict kw;
    // batch_idx .. learning_rate: the fields and the arguments share their order.
    for (size_t i = 0; i < 7; ++i) kw[S.batch_names[i].get()] = a[P::batch_idx + i];
    // Index 7 is the timestamp, 8 the hit rate and 9 the method. Index 10, param_variance, is not
    // passed, so the record keeps its default of None.
    kw[S.batch_names[7].get()] = rt::py_float(rt::unix_time());
    kw[S.batch_names[8].get()] = hit;
    kw[S.batch_names[9].get()] = a[P::method_used];
    nb::object rec = rt::call_kw(S.batch_cls.get(), kw);

    nb::object batches = attr(self, N.batch_metrics);
    ml::list_append(batches, rec);
    // Both lists hold the same object, so a change made to the record through one list shows in
    // the other.
    ml::list_append(attr(self, N.current_epoch_batches), rec);
    // Added as Python objects, so the circuit count remains an exact integer of any size.
    rt::setattr(self, N.total_circuits_executed, rt::add(attr(self, N.total_circuits_executed), a[P::n_circuits]));
    rt::setattr(self, N.total_time_ms, rt::add(attr(self, N.total_time_ms), a[P::time_ms]));

    // Read from the instance at each batch, so it can be changed during a run. That is also why
    // zero is tested again here.
    long long interval = PyLong_AsLongLong(rt::convert_int(attr(self, N.save_interval), "save_interval").ptr());
    if (interval == -1 && PyErr_Occurred()) throw nb::python_error();
    if (interval == 0) rt::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
    // Counts all batches since construction or reset, not those of the epoch: an interval of 10
    // saves after batches 10, 20 and 30. A negative interval saves at the same points as its
    // positive counterpart.
    if ((long long) rt::length(batches) % interval == 0) rt::call_method(self, N._save_metrics);

    // Tested first so that the formatting work is skipped when debug output is off.
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Batch " + rt::str(a[P::batch_idx]) + " epoch " + rt::str(a[P::epoch]) +
                     ": loss=" + rt::fixed(a.to_double(P::loss), 4) + ", ||\xe2\x88\x87||=" +
                     rt::fixed(a.to_double(P::gradient_norm), 4) + ", circuits=" + rt::str(a[P::n_circuits]) +
                     ", time=" + rt::fixed(a.to_double(P::time_ms), 2) + "ms");
    return nb::none();
}

LUMORA_ARGS(LogEpochArgs, self, epoch);

// Uses whatever was logged since the last epoch was closed. The epoch number labels the new record
// and is not compared with the epoch field of the batches.
nb::object tracker_log_epoch(Args &a) {
    nb::handle self = a.self();
    nb::object recs = records(self, N.current_epoch_batches);
    // An epoch without batches leaves no record and triggers no save. The return also keeps the
    // means and extremes below from running on empty data.
    if (PyList_GET_SIZE(recs.ptr()) == 0) {
        logger.warning("No batches recorded for epoch " + rt::str(a[LogEpochArgs::epoch]));
        return nb::none();
    }
    std::vector<double> losses = field_doubles(recs, N.loss);
    std::vector<double> times = field_doubles(recs, N.time_ms);
    std::vector<double> norms = field_doubles(recs, N.gradient_norm);
    nb::object circuits = rt::py_int(0);
    std::vector<double> hits;
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    // Batches without a hit rate are left out of its mean: if two of ten report 0.4 and 0.6, the
    // epoch gets 0.5.
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle r = PyList_GET_ITEM(recs.ptr(), i);
        circuits = rt::add(circuits, attr(r, N.n_circuits));
        nb::object h = attr(r, N.cache_hit_rate);
        if (!h.is_none()) hits.push_back(rt::to_double(h));
    }
    // The sum of the batch times, so pauses between batches are not part of it.
    double avg_loss = mean(losses), total_time = num::np_sum(times.data(), times.size());
    nb::dict kw;
    kw[S.epoch_names[0].get()] = a[LogEpochArgs::epoch];
    kw[S.epoch_names[1].get()] = rt::py_float(avg_loss);
    kw[S.epoch_names[2].get()] = rt::py_float(num::np_min(losses.data(), losses.size()));
    kw[S.epoch_names[3].get()] = rt::py_float(num::np_max(losses.data(), losses.size()));
    kw[S.epoch_names[4].get()] = rt::py_float(total_time);
    kw[S.epoch_names[5].get()] = circuits;
    kw[S.epoch_names[6].get()] = rt::py_float(mean(norms));
    kw[S.epoch_names[7].get()] = rt::py_float(rt::unix_time());
    kw[S.epoch_names[8].get()] = hits.empty() ? nb::none() : rt::py_float(mean(hits));
    // Appended before the batch list is cleared, so an exception while the record is being built
    // leaves the batches in place.
    ml::list_append(attr(self, N.epoch_metrics), rt::call_kw(S.epoch_cls.get(), kw));
    logger.info("Epoch " + rt::str(a[LogEpochArgs::epoch]) + " completed: avg_loss=" + rt::fixed(avg_loss, 4) +
                ", time=" + rt::fixed(total_time / 1000.0, 2) + "s, circuits=" + rt::str(circuits));
    // Without this the next epoch would count these batches again. The run-wide list still holds
    // the records.
    call_clear(attr(self, N.current_epoch_batches));
    // Saves at each epoch end regardless of the interval, so the last few batches reach the files
    // too.
    rt::call_method(self, N._save_metrics);
    return nb::none();
}

// Circuit and time totals come from the running attributes, while means and extremes are
// recomputed from the records. Code that edits the record list directly would let the two drift
// apart.
nb::object tracker_statistics(Args &a) {
    nb::handle self = a.self();
    nb::object recs = records(self, N.batch_metrics);
    nb::dict out;
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    if (n == 0) return out;
    std::vector<double> losses = field_doubles(recs, N.loss);
    std::vector<double> times = field_doubles(recs, N.time_ms);
    std::vector<double> circuits = field_doubles(recs, N.n_circuits);
    std::vector<double> hits;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object h = attr(PyList_GET_ITEM(recs.ptr(), i), N.cache_hit_rate);
        if (!h.is_none()) hits.push_back(rt::to_double(h));
    }
    // Wall-clock time, including pauses between batches. It can be zero or less if the system
    // clock is set back, which the rate below guards against.
    double r = rt::unix_time() - rt::to_double(attr(self, N.start_time));
    nb::object total_circuits = attr(self, N.total_circuits_executed);
    nb::object total_time = attr(self, N.total_time_ms);
    nb::object r_obj = rt::py_float(r);
    out["total_batches"] = rt::py_int(n);
    out["total_epochs"] = rt::py_int((long long) rt::length(attr(self, N.epoch_metrics)));
    out["total_circuits"] = total_circuits;
    out["total_time_ms"] = total_time;
    out["total_runtime_s"] = r_obj;
    out["final_loss"] = rt::py_float(losses.back());
    out["min_loss"] = rt::py_float(num::np_min(losses.data(), losses.size()));
    out["max_loss"] = rt::py_float(num::np_max(losses.data(), losses.size()));
    out["avg_loss"] = rt::py_float(mean(losses));
    out["avg_batch_time_ms"] = rt::py_float(mean(times));
    out["total_batch_time_s"] = rt::py_float(num::np_sum(times.data(), times.size()) / 1000.0);
    out["avg_circuits_per_batch"] = rt::py_float(mean(circuits));
    // The comparison returns -1 on an error, which would count as true in the condition below, so
    // it is checked first.
    int positive = PyObject_RichCompareBool(total_circuits.ptr(), rt::py_int(0).ptr(), Py_GT);
    rt::check(positive >= 0);
    // Divides by wall-clock time: 500 circuits in 20 seconds give 25.0. Without elapsed time the
    // entry is the integer 0.
    out["circuits_per_second"] =
        r > 0 ? rt::steal_or_throw(PyNumber_TrueDivide(total_circuits.ptr(), r_obj.ptr())) : rt::py_int(0);
    // Divides the summed batch time instead: 2000 ms over 500 circuits give 4.0, and a run without
    // circuits gives the integer 0.
    out["ms_per_circuit"] =
        positive ? rt::steal_or_throw(PyNumber_TrueDivide(total_time.ptr(), total_circuits.ptr())) : rt::py_int(0);
    // The key is missing when no batch reported a rate, so readers have to test for it.
    if (!hits.empty()) out["avg_cache_hit_rate"] = rt::py_float(mean(hits));
    return out;
}

LUMORA_ARGS(SpeedupArgs, self, baseline_circuits_per_batch);

nb::object tracker_speedup(Args &a) {
    nb::object recs = records(a.self(), N.batch_metrics);
    nb::dict out;
    if (PyList_GET_SIZE(recs.ptr()) == 0) return out;
    double b = PyLong_AsDouble(a[SpeedupArgs::baseline_circuits_per_batch].ptr());
    // -1.0 can be a real baseline, so the pending exception decides. An integer too large for a
    // double raises here.
    if (b == -1.0 && PyErr_Occurred()) throw nb::python_error();
    double c = mean(field_doubles(recs, N.n_circuits));
    // A baseline of 96 with a mean of 24 circuits gives 4.0. These are C++ doubles, so a positive
    // baseline over a mean of 0 gives infinity and not an exception.
    double f = b / c;
    double t = mean(field_doubles(recs, N.time_ms));
    // The baseline's batch time is modelled as the measured mean times f: at 50 ms and f = 4 that
    // is 200 ms, and 200 / 50 is 4 again.
    double s = (t * f) / t;
    out["circuit_reduction_factor"] = rt::py_float(f);
    out["estimated_time_speedup"] = rt::py_float(s);
    out["avg_circuits_actual"] = rt::py_float(c);
    out["avg_circuits_baseline"] = a[SpeedupArgs::baseline_circuits_per_batch];
    // 96 against a mean of 24 saves 72.0. The value is negative when the run uses more circuits
    // than the baseline.
    out["circuits_saved_per_batch"] = rt::py_float(b - c);
    return out;
}

// The batch series share one length and so do the epoch series, but the two lengths differ, so
// they need separate axes when plotted.
nb::object tracker_convergence(Args &a) {
    nb::object batches = records(a.self(), N.batch_metrics);
    nb::object epochs = records(a.self(), N.epoch_metrics);
    nb::dict out;
    out["batch_losses"] = field_objects(batches, N.loss);
    out["batch_times"] = field_objects(batches, N.time_ms);
    out["batch_circuits"] = field_objects(batches, N.n_circuits);
    out["gradient_norms"] = field_objects(batches, N.gradient_norm);
    out["epoch_avg_losses"] = field_objects(epochs, S.epoch_names[1]);
    out["epoch_times"] = field_objects(epochs, S.epoch_names[4]);
    return out;
}

// Builds arrays indexed by batch position, then sorts positions instead of the data, so times,
// circuits and efficiencies stay aligned.
nb::object tracker_bottlenecks(Args &a) {
    nb::object recs = records(a.self(), N.batch_metrics);
    nb::dict out;
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    if (n == 0) return out;
    std::vector<double> times = field_doubles(recs, N.time_ms);
    nb::list circuits = field_objects(recs, N.n_circuits);
    std::vector<double> eff((size_t) n);
    std::vector<bool> has((size_t) n);
    bool any = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle c = PyList_GET_ITEM(circuits.ptr(), i);
        int pos = PyObject_RichCompareBool(c.ptr(), rt::py_int(0).ptr(), Py_GT);
        rt::check(pos >= 0);
        has[(size_t) i] = pos;
        // A batch without circuits gets 0.0 and still counts below. One batch of 100 ms with 20
        // circuits gives 5.0, and together with a batch without circuits the mean is 2.5 and the
        // minimum 0.0.
        eff[(size_t) i] = pos ? times[(size_t) i] / rt::to_double(c) : 0.0;
        any = any || pos;
    }
    // Stable, largest time first; a NaN time sorts after every number.
    std::vector<size_t> order((size_t) n);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&times](size_t x, size_t y) {
        double a = times[x], b = times[y];
        // A plain a > b would make a NaN look equal to every number, which breaks the consistent
        // ordering the sort requires. With these two tests, two NaN times compare as equal and
        // keep their order.
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a > b;
    });
    nb::list slow;
    // Stops at the number of batches when there are fewer than five.
    for (size_t i = 0; i < order.size() && i < 5; ++i) {
        size_t j = order[i];
        nb::dict d;
        d["batch_idx"] = rt::py_int((long long) j);
        d["time_ms"] = rt::py_float(times[j]);
        d["circuits"] = circuits[j];
        // The integer 0 marks a batch without circuits, whereas a measured efficiency is a float.
        d["efficiency_ms_per_circuit"] = has[j] ? rt::py_float(eff[j]) : rt::py_int(0);
        slow.append(d);
    }
    out["slowest_batches"] = slow;
    out["avg_ms_per_circuit"] = rt::py_float(mean(eff));
    // Without any circuits the list holds only the integer 0, and so do its extremes.
    out["max_ms_per_circuit"] = any ? rt::py_float(num::np_max(eff.data(), eff.size())) : rt::py_int(0);
    out["min_ms_per_circuit"] = any ? rt::py_float(num::np_min(eff.data(), eff.size())) : rt::py_int(0);
    return out;
}

// Empties the lists in place and resets the totals and the clock together, since the statistics
// combine all of them. log_dir and save_interval stay as they are.
nb::object tracker_reset(Args &a) {
    nb::handle self = a.self();
    call_clear(attr(self, N.batch_metrics));
    call_clear(attr(self, N.epoch_metrics));
    call_clear(attr(self, N.current_epoch_batches));
    rt::setattr(self, N.total_circuits_executed, rt::py_int(0));
    rt::setattr(self, N.total_time_ms, rt::py_float(0.0));
    rt::setattr(self, N.start_time, rt::py_float(rt::unix_time()));
    logger.info("Reset performance tracker");
    return nb::none();
}

nb::object tracker_repr(Args &a) {
    nb::object stats = rt::call_method(a.self(), N.get_statistics);
    // The statistics are an empty dict before the first batch. Falling back to 0 then gives a text
    // with batches=0 and time=0.0s instead of a KeyError.
    auto get = [&](const char *key) -> nb::object {
        PyObject *v = PyDict_Check(stats.ptr()) ? PyDict_GetItemString(stats.ptr(), key) : nullptr;
        return v ? nb::borrow(v) : rt::py_int(0);
    };
    std::string s = "PerformanceTracker(batches=" + rt::str(get("total_batches")) +
                    ", epochs=" + rt::str(get("total_epochs")) + ", circuits=" + rt::str(get("total_circuits")) +
                    ", time=" + rt::fixed(rt::to_double(get("total_runtime_s")), 1) + "s)";
    return rt::text(s);
}

// Both record classes are stored in S before the tracker is declared, because logging creates
// records with them and the JSON code compares record types against them.
void build(nb::module_ m) {
    nb::object none = nb::none();
    {
        rt::ClassBuilder cb(m, "BatchMetrics", {}, "Metrics for a single batch");
        // The fields with a default come last, as a dataclass does not allow one without a default
        // after them. The order has to match kBatchFields.
        cb.field("batch_idx", "int")
            .field("epoch", "int")
            .field("loss", "float")
            .field("gradient_norm", "float")
            .field("n_circuits", "int")
            .field("time_ms", "float")
            .field("learning_rate", "float")
            .field("timestamp", "float")
            .field("cache_hit_rate", "Optional[float]", none)
            .field("method_used", "Optional[str]", none)
            .field("param_variance", "Optional[float]", none);
        S.batch_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "EpochMetrics", {}, "Metrics for a full epoch");
        cb.field("epoch", "int")
            .field("avg_loss", "float")
            .field("min_loss", "float")
            .field("max_loss", "float")
            .field("total_time_ms", "float")
            .field("total_circuits", "int")
            .field("avg_gradient_norm", "float")
            .field("timestamp", "float")
            .field("cache_hit_rate", "Optional[float]", none);
        S.epoch_cls.set(cb.build_dataclass());
    }
    rt::ClassBuilder cb(m, "PerformanceTracker", {}, "Track and analyze training performance");
    // The argument order in each signature has to match its LUMORA_ARGS list after self, since the
    // functions read arguments by position.
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("log_dir", Kind::Str).none(), Arg("save_interval", Kind::Int).def(10)}),
              tracker_init,
              "Start tracking; with a non-empty log_dir the directory is created.\n\n"
              "Args:\n"
              "    log_dir: directory for batch_metrics.json, epoch_metrics.json and statistics.json;\n"
              "        None or \"\" keeps everything in memory\n"
              "    save_interval: save the files every this many batches (not 0; ValueError)")
        .method("log_batch",
                rt::sig<LogBatchArgs>({Arg("batch_idx", Kind::Int), Arg("epoch", Kind::Int), Arg("loss", Kind::Float),
                                       Arg("gradient_norm", Kind::Float), Arg("n_circuits", Kind::Int),
                                       Arg("time_ms", Kind::Float), Arg("learning_rate", Kind::Float),
                                       Arg("cache_stats", Kind::Dict).none(), Arg("method_used", Kind::Str).none()}),
                tracker_log_batch, "Record one batch; the files are saved every save_interval batches.")
        .method("log_epoch", rt::sig<LogEpochArgs>({Arg("epoch", Kind::Int)}), tracker_log_epoch,
                "Condense the batches since the last epoch into one epoch record and save.")
        .method("get_statistics", {}, tracker_statistics,
                "Run statistics over every batch since construction or reset: totals, runtime, loss\n"
                "extremes and means, circuits per second, ms per circuit and, when any batch reported\n"
                "one, the mean cache hit rate. {} before the first batch.")
        .method("estimate_speedup", rt::sig<SpeedupArgs>({Arg("baseline_circuits_per_batch", Kind::Int).def(96)}),
                tracker_speedup,
                "Estimate the saving against a baseline of circuits per batch.\n\n"
                "Returns circuit_reduction_factor (baseline / mean circuits), estimated_time_speedup\n"
                "(the same factor, as time scales with circuits), avg_circuits_actual,\n"
                "avg_circuits_baseline and circuits_saved_per_batch; {} before the first batch.")
        .method("get_convergence_data", {}, tracker_convergence,
                "Series for plotting: batch_losses, batch_times, batch_circuits, gradient_norms,\n"
                "epoch_avg_losses and epoch_times, each a new list in recording order.")
        .method("identify_bottlenecks", {}, tracker_bottlenecks,
                "Report the five slowest batches and the ms per circuit over all batches.\n\n"
                "Returns slowest_batches (batch_idx is the batch's position since construction or reset,\n"
                "not its batch_idx field), avg_ms_per_circuit, max_ms_per_circuit and min_ms_per_circuit,\n"
                "a batch without circuits counting as 0; {} before the first batch.")
        .method("_save_metrics", {}, tracker_save)
        .method("reset", {}, tracker_reset,
                "Drop every record and restart the clock; the JSON files keep their last content.")
        .method("__repr__", {}, tracker_repr);
    cb.build();
}

// Turns the two name tables into interned strings at the same indices, so that S.batch_names[2],
// for instance, is "loss". The JSON writer and both logging methods depend on it.
void intern_fields() {
    for (size_t i = 0; i < 11; ++i) rt::intern(S.batch_names[i], kBatchFields[i]);
    for (size_t i = 0; i < 9; ++i) rt::intern(S.epoch_names[i], kEpochFields[i]);
}

} // namespace

// Names, field names and the two library callables are ready before build() exposes the classes,
// so no tracker can be created while S is incomplete.
LUMORA_MODULE(pacemeter, m) {
    m.attr("__doc__") = "Performance tracker of training runs: batch and epoch records, statistics and reports.";
    N.intern_all();
    intern_fields();
    S.path_cls.set(rt::import("pathlib").attr("Path"));
    S.asdict.set(rt::import("dataclasses").attr("asdict"));
    build(m);
}
