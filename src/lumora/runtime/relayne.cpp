// IonQ job adapter (lumora.runtime.relayne): presents the blocking
// IonQHardwareBackend as an asynchronous BackendClient. Each submitted batch
// gets a record in an in-memory table and one task on the caller's loop; the
// task runs execute_batch in the loop's default executor and writes the record
// back on the loop thread, so the table is only ever touched there.
#include <lumora/circuit/convert.hpp>
#include <lumora/engine/batch.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace engine = lumora::engine;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;
using namespace nb::literals;

namespace {

constexpr const char *kModule = "lumora.runtime.relayne";
// Largest register whose X/Y expectations are computed (a 1 GiB state); larger
// circuits report NaN rather than take the machine's memory.
constexpr int kMaxEngineQubits = 26;
// The name doubles as a type tag: PyCapsule_IsValid compares it, so xy_of accepts only capsules
// carrying this name. A capsule keeps the pointer to its name rather than a copy, so the string
// must outlive every capsule; a static literal does.
constexpr const char *kCapsule = "lumora.runtime.relayne.expectations";

rt::Logger logger(kModule);

LUMORA_NAMES(_jobs, _tasks, trapline, shots, max_workers, status, results, error, submitted_at, completed_at, circuits,
             _expectations, counts, total_shots, metadata, add_gate, get, _execute_in_thread, execute_batch, discard,
             add_done_callback, n_qubits, gates, parameters, target, hex, keys, add);

// Python objects looked up once when the module loads, so the functions below can call them
// without importing again. kw_batch holds the keyword names for execute_batch; their order must
// match the argument array built in batch_future.
struct State {
    rt::Immortal unified, gate_type, job_cls, uuid4, create_task;
    PyObject *kw_batch = nullptr;
};
State S;

using rt::text;

// Statuses, gate types and bases come from Python and may be any object. A value that is not a str
// compares as unequal instead of raising.
bool is(nb::handle o, const char *s) {
    if (!PyUnicode_Check(o.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(o.ptr(), s) == 0;
}

// A terminal status is final: start_job, finish_ok and finish_error leave such a record as it is,
// and only such records can be cleaned up. Any other text, "submitted" and "running" included,
// counts as unfinished.
bool terminal(nb::handle status) { return is(status, "completed") || is(status, "failed") || is(status, "cancelled"); }

// The attribute is read afresh on each call because Python code can replace it. The check matters
// because callers pass the result straight to PyDict_* functions, which need a real dict or a
// subclass.
nb::object jobs_of(nb::handle self) {
    nb::object jobs = rt::getattr(self, N._jobs);
    if (!PyDict_Check(jobs.ptr())) rt::raise_type_error("_jobs must be a dict");
    return jobs;
}

// The record under job_id, held strongly, or an invalid object.
nb::object find_job(nb::handle self, nb::handle job_id) { return rt::dict_get(jobs_of(self), job_id); }

// ------------------------------------------------------------------ X/Y expectations on the engine

// <X_q> and <Y_q> of every qubit of one circuit's final state; `ok` false when
// the engine could not hold the circuit.
struct XY {
    // While this is false, x and y are empty and must not be indexed. Once true, both hold exactly
    // n values, indexed by qubit.
    bool ok = false;
    int n = 0;
    std::vector<double> x, y;
};
using XYList = std::vector<XY>;

// Computes the X/Y values of each circuit, grouping circuits of one width into
// one batch call. Must be called with the GIL held; the engine runs without it.
XYList engine_xy(const std::vector<nb::object> &circuits, const std::atomic<bool> *cancel) {
    // The output lines up with the input by index. A circuit that is None, cannot be converted,
    // has a width out of range or fails in the engine keeps its default entry with ok false, which
    // extract later turns into NaN.
    XYList out(circuits.size());
    // Grouped by width because the observable strings are as long as the register. Widths 2, 3, 2
    // give group 2 with input indices 0 and 2, and group 3 with index 1; the stored indices lead
    // each result back to its slot.
    std::map<int, std::pair<std::vector<size_t>, std::vector<engine::Circuit>>> groups;
    for (size_t i = 0; i < circuits.size(); ++i) {
        if (circuits[i].is_none()) continue;
        try {
            engine::Circuit c = lumora::circuit::to_engine(circuits[i]);
            if (c.n_qubits < 1 || c.n_qubits > kMaxEngineQubits) continue;
            auto &g = groups[c.n_qubits];
            g.first.push_back(i);
            g.second.push_back(std::move(c));
        } catch (nb::python_error &e) {
            // Only ordinary errors cost a circuit its X/Y values. KeyboardInterrupt,
            // CancelledError and others outside Exception must go on to the caller, or an
            // interruption would be lost here.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    for (auto &[n, group] : groups) {
        // The order is X then Y for each qubit in turn. For n = 2 it is XI, YI, IX, IY, with qubit
        // 0 as the leftmost character. The index arithmetic below depends on this order.
        std::vector<std::vector<engine::PauliTerm>> observables;
        for (int q = 0; q < n; ++q)
            for (char p : {'X', 'Y'}) {
                std::string s((size_t) n, 'I');
                s[(size_t) q] = p;
                observables.push_back(std::vector<engine::PauliTerm>(1, engine::PauliTerm{1.0, s}));
            }
        std::vector<double> values;
        try {
            const auto &circs = group.second;
            values =
                lumora::circuit::engine_call([&] { return engine::batch_expectations(circs, observables); }, cancel);
        } catch (nb::python_error &e) {
            // One failing batch call leaves all circuits of that width without values, while the
            // other widths are still computed.
            if (!e.matches(PyExc_Exception)) throw;
            continue;
        }
        // The values form one flat array with a row of 2n numbers per circuit. With n = 2 the
        // width is 4, so for the second circuit (b = 1) and qubit 1, X is at 1*4 + 2 = 6 and Y at
        // 7.
        const size_t width = observables.size();
        for (size_t b = 0; b < group.first.size(); ++b) {
            XY &r = out[group.first[b]];
            r.ok = true;
            r.n = n;
            for (int q = 0; q < n; ++q) {
                r.x.push_back(values[b * width + 2 * (size_t) q]);
                r.y.push_back(values[b * width + 2 * (size_t) q + 1]);
            }
        }
    }
    return out;
}

nb::object xy_capsule(XYList values) {
    // The capsule owns this heap list and its destructor deletes it when the last Python reference
    // goes. Storing the capsule on the job record therefore ties the values' lifetime to the
    // record.
    auto *heap = new XYList(std::move(values));
    return nb::steal(rt::check(PyCapsule_New(
        heap, kCapsule, [](PyObject *cap) { delete static_cast<XYList *>(PyCapsule_GetPointer(cap, kCapsule)); })));
}

// The pointer is borrowed from the capsule, so the caller must hold the capsule while using it.
// None or a foreign object gives null, and format_results then computes the values itself.
const XYList *xy_of(nb::handle capsule) {
    if (!capsule.is_valid() || !PyCapsule_IsValid(capsule.ptr(), kCapsule)) return nullptr;
    return static_cast<const XYList *>(PyCapsule_GetPointer(capsule.ptr(), kCapsule));
}

// ------------------------------------------------------------------ result formatting

bool wants_xy(const std::vector<nb::object> &bases) {
    // Lets callers skip the engine run when only bases read from the counts are asked for, since a
    // state simulation grows exponentially with the number of qubits.
    for (const nb::object &b : bases)
        if (is(b, "X") || is(b, "Y")) return true;
    return false;
}

// counts must be an exact dict, bases an exact list; xy (may be null) gives the
// engine's X/Y values of the circuit the counts came from.
nb::object extract(nb::handle counts, nb::handle total_shots, nb::handle bases_list, const XY *xy) {
    const std::vector<nb::object> bases = rt::seq_items(bases_list);
    nb::dict out;
    auto items = rt::dict_items(counts);
    // Without counts the width is unknown, so each basis gets an empty list. This comes before the
    // shot check, so empty counts with zero shots return normally instead of raising.
    if (items.empty()) {
        for (const nb::object &b : bases) out[b] = nb::list();
        return out;
    }
    nb::object shots_obj = rt::convert_int(total_shots, "total_shots");
    const double shots = rt::to_double(shots_obj);
    const nb::object zero = nb::int_(0);
    // Dividing doubles by zero would quietly give infinity or NaN, so zero shots raise the error
    // Python's own division would.
    if (rt::equal(shots_obj, zero)) rt::raise(PyExc_ZeroDivisionError, "division by zero");

    // All keys are checked before the first is used, because the length and character macros below
    // read the str's memory directly and do no type check themselves.
    for (auto &kv : items)
        if (!PyUnicode_Check(kv.first.ptr()))
            rt::raise_type_error(std::string("counts keys must be bitstrings (str), got ") +
                                 Py_TYPE(kv.first.ptr())->tp_name);
    // The first key sets the number of qubits. Characters beyond that width in a longer key are
    // ignored, and a shorter key adds only to the qubits it covers.
    const size_t n = (size_t) PyUnicode_GET_LENGTH(items.front().first.ptr());
    std::vector<double> p0(n, 0.0), p1(n, 0.0);
    size_t step = 0;
    for (auto &[key, value] : items) {
        rt::check_signals_every(step++, 1024);
        // Each bitstring adds its share of the shots to every qubit it covers. With counts 00: 600
        // and 11: 400 out of 1000 shots, both qubits end with p0 = 0.6 and p1 = 0.4, so Z = 0.2.
        const double share = rt::to_double(value) / shots;
        const size_t len = std::min(n, (size_t) PyUnicode_GET_LENGTH(key.ptr()));
        const int kind = PyUnicode_KIND(key.ptr());
        const void *data = PyUnicode_DATA(key.ptr());
        for (size_t q = 0; q < len; ++q) {
            // Character q of the key belongs to qubit q, counted from the left, as in the
            // observable strings of engine_xy. Anything other than '0' counts as a one.
            if (PyUnicode_READ(kind, data, q) == '0') p0[q] += share;
            else p1[q] += share;
        }
    }
    auto clamp = [](double v) {
        // NaN has to leave first: NaN < 1.0 is false, so the next line would turn a missing X/Y
        // value into 1.0. The limits catch rounding and counts that exceed the shots, such as 1100
        // zeros in 1000 shots, where 1.1 becomes 1.0.
        if (std::isnan(v)) return v;
        v = v < 1.0 ? v : 1.0;
        return v > -1.0 ? v : -1.0;
    };
    // The widths must agree before x and y are indexed by q, which runs up to the key length. A
    // circuit of 3 qubits with counts on 2 bits gives NaN for X and Y rather than values for the
    // wrong qubits.
    const bool have_xy = xy && xy->ok && (size_t) xy->n == n;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const nb::object &b : bases) {
        const bool bx = is(b, "X"), by = is(b, "Y");
        nb::list values;
        for (size_t q = 0; q < n; ++q) {
            // The difference p0 - p1 is the Z expectation and stands for every basis not named X
            // or Y. Counts alone say nothing about X or Y, so those are replaced by the engine's
            // value or NaN.
            double v = p0[q] - p1[q];
            if (bx) v = have_xy ? xy->x[q] : nan;
            else if (by) v = have_xy ? xy->y[q] : nan;
            values.append(nb::float_(clamp(v)));
        }
        out[b] = values;
    }
    return out;
}

// A new list is built on each call, so no caller can change the default for another. Its order is
// also the order of the bases in the resulting expectations dictionary.
nb::object default_bases() {
    nb::list l;
    l.append("Z");
    l.append("X");
    l.append("Y");
    return l;
}

// The X/Y values of one circuit, computed now (outside a job).
XY xy_now(nb::handle circuit) {
    // The result has one entry per input, so front() exists even when the circuit could not be
    // computed; its ok is then false. With no cancel flag, the caller waits until the engine is
    // done.
    std::vector<nb::object> one(1, nb::borrow(circuit));
    return engine_xy(one, nullptr).front();
}

nb::object format_results(nb::handle results_list, nb::handle circuits_list, const XYList *cached) {
    std::vector<nb::object> results = rt::seq_items(results_list);
    std::vector<nb::object> circuits = rt::seq_items(circuits_list);
    nb::list out;
    for (size_t i = 0; i < results.size(); ++i) {
        // Results and circuits are paired by position. A result beyond the end of the circuit list
        // is formatted without a circuit: it gets the default bases, and NaN for X and Y unless
        // cached values exist.
        nb::object circuit = i < circuits.size() ? circuits[i] : nb::none();
        nb::object bases;
        if (!circuit.is_none()) bases = rt::optional_attr(circuit, "measurement_bases");
        if (!bases.is_valid()) bases = default_bases();
        if (!PyList_CheckExact(bases.ptr()))
            rt::raise_arg_type("measurement_bases", "list", bases, PyList_Check(bases.ptr()));
        nb::object counts = rt::getattr(results[i], N.counts);
        if (!PyDict_CheckExact(counts.ptr())) rt::raise_arg_type("counts", "dict", counts, PyDict_Check(counts.ptr()));
        nb::object shots = rt::getattr(results[i], N.total_shots);
        // Declared outside the branch because xy may point at it; it has to stay alive until
        // extract has run.
        XY computed;
        const XY *xy = nullptr;
        // A cached entry is used even if its ok is false, so a circuit the engine could not hold
        // is not tried again each time the results are fetched.
        if (cached && i < cached->size()) {
            xy = &(*cached)[i];
        } else if (!circuit.is_none() && wants_xy(rt::seq_items(bases)) && PyDict_GET_SIZE(counts.ptr()) > 0) {
            computed = xy_now(circuit);
            xy = &computed;
        }
        nb::dict entry;
        entry["expectations"] = extract(counts, shots, bases, xy);
        entry["counts"] = counts;
        entry["metadata"] = rt::getattr(results[i], N.metadata);
        out.append(entry);
    }
    return out;
}

LUMORA_ARGS(FormatArgs, self, execution_results, circuits);
nb::object format_results_method(Args &a) {
    return format_results(a[FormatArgs::execution_results], a[FormatArgs::circuits], nullptr);
}

LUMORA_ARGS(ExtractArgs, self, counts, total_shots, measurement_bases, circuit);
nb::object extract_method(Args &a) {
    using P = ExtractArgs;
    XY computed;
    const XY *xy = nullptr;
    // Empty counts make extract return empty lists whatever the engine says, so the simulation is
    // skipped for them, as it is when neither X nor Y is requested.
    if (!a.is_none(P::circuit) && PyDict_GET_SIZE(a[P::counts].ptr()) > 0 &&
        wants_xy(rt::seq_items(a[P::measurement_bases]))) {
        computed = xy_now(a[P::circuit]);
        xy = &computed;
    }
    return extract(a[P::counts], a[P::total_shots], a[P::measurement_bases], xy);
}

// ------------------------------------------------------------------ circuit conversion

nb::object record_get(nb::handle record, const char *key, nb::handle dflt = nb::none()) {
    // Goes through the record's own get method, so any object with a dict-like get will do. A
    // missing key gives the default, which is None unless the caller passes another.
    nb::object k = nb::str(key);
    return rt::call_method(record, N.get, {k.ptr(), dflt.ptr()});
}

[[noreturn]] void conversion_error(const std::string &message) { rt::raise_value_error(message); }

// The gate record holds only a parameter name; the number lives in the circuit's parameters. A
// record with param "theta_0" and parameters where theta_0 is 0.5 gives 0.5. A missing name, a
// missing entry or a value that is not finite raises ValueError, so NaN or infinity never reaches
// the converted gate.
double rotation_angle(nb::handle circuit, const std::string &kind, nb::handle record) {
    nb::object name = record_get(record, "param");
    if (name.is_none() || (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) == 0))
        conversion_error(kind + " gate has no parameter name");
    nb::object params = rt::optional_attr(circuit, "parameters");
    if (!params.is_valid() || params.is_none())
        conversion_error(kind + " gate names parameter " + rt::repr(name) + " but the circuit has no parameters");
    // The result is -1 when the lookup itself raised. Checking that first passes on the real error
    // instead of reporting the parameter as absent.
    int has = PySequence_Contains(params.ptr(), name.ptr());
    rt::check(has >= 0);
    if (!has) conversion_error(kind + " gate parameter " + rt::repr(name) + " is not in the circuit's parameters");
    nb::object value = rt::item(params, name);
    double angle = rt::as_float(value, kind + " gate parameter " + rt::repr(name));
    if (!std::isfinite(angle))
        conversion_error("Invalid parameter value for " + kind + " gate: " + rt::str(name) + "=" +
                         rt::repr_float(angle));
    return angle;
}

void add(nb::handle out, const char *kind, nb::list targets, nb::handle params = nb::handle()) {
    // The kind is used as the attribute name on GateType, so the strings in the tables of convert
    // must match its member names exactly.
    nb::object member = S.gate_type.get().attr(kind);
    if (params.is_valid()) {
        // The names label the last entries of the argument array, so here params is passed as the
        // keyword parameters and the two before it stay positional. The tuple is built on the
        // first call and kept.
        static PyObject *kw = rt::kwnames({"parameters"});
        rt::call_method(out, N.add_gate, {member.ptr(), targets.ptr(), params.ptr()}, kw);
    } else {
        rt::call_method(out, N.add_gate, {member.ptr(), targets.ptr()});
    }
}

nb::object convert(nb::handle circuit) {
    // A UnifiedCircuit is returned as the same object, not a copy. The job then shares it with the
    // caller, and changes made to it before the batch runs are seen by the batch.
    if (rt::is_instance(circuit, S.unified)) return nb::borrow(circuit);
    nb::object nq = rt::optional_attr(circuit, "n_qubits");
    nb::object gates = rt::optional_attr(circuit, "gates");
    if (!nq.is_valid() || !gates.is_valid())
        rt::raise_type_error("Cannot convert " +
                             rt::str(nb::handle((PyObject *) Py_TYPE(circuit.ptr())).attr("__name__")) +
                             " to UnifiedCircuit. Expected UnifiedCircuit or QuantumCircuit with n_qubits and gates "
                             "attributes.");
    nb::dict kw;
    kw["n_qubits"] = nq;
    nb::object out = rt::call_kw(S.unified.get(), kw);
    const long long n = rt::as_int(rt::getattr(out, N.n_qubits), "n_qubits");
    std::vector<nb::object> records = rt::seq_items(gates);
    logger.info("Converting circuit with " + rt::str(nq) + " qubits, " + std::to_string(records.size()) + " gates");
    // Names are listed only for circuits of at most 4 qubits, and at most ten of them, which keeps
    // the log short. The level test avoids building the list when nobody would see it.
    if (n <= 4 && logger.enabled(rt::Logger::INFO)) {
        nb::object params = rt::optional_attr(circuit, "parameters");
        if (params.is_valid() && !params.is_none()) {
            nb::object names = rt::snapshot(rt::call_method(params, N.keys));
            nb::object first = rt::steal_or_throw(PySequence_GetSlice(names.ptr(), 0, 10));
            logger.info("Circuit parameters: " + rt::repr(first));
        }
    }
    // Counts the records by type for the log line at the end. Skipped encoding records are counted
    // too, so the tally can exceed the number of gates in the converted circuit.
    nb::dict tally;
    size_t step = 0;
    for (const nb::object &record : records) {
        rt::check_signals_every(step++, 256);
        nb::object type = record_get(record, "type", nb::str(""));
        nb::object seen = rt::call_method(tally, N.get, {type.ptr(), nb::int_(0).ptr()});
        rt::set_item(tally, type, rt::add(seen, nb::int_(1)));
        if (is(type, "encoding")) {
            logger.debug("Skipping encoding gate (data embedded via parameterized gates)");
            continue;
        }
        // Matching is exact and case-sensitive: "RX" is accepted, while "rx" leaves kind null and
        // raises ValueError. An unknown gate stops the conversion because dropping it would change
        // what the circuit computes.
        static const char *single[] = {"RX", "RY", "RZ", "H", "X", "Y", "Z"};
        static const char *pair[] = {"CNOT", "CZ", "SWAP"};
        const char *kind = nullptr;
        bool two = false;
        for (const char *k : single)
            if (is(type, k)) kind = k;
        for (const char *k : pair)
            if (is(type, k)) kind = k, two = true;
        if (!kind) conversion_error("Unknown gate type: " + rt::repr(type));
        const std::string name(kind);
        nb::list targets;
        if (two) {
            // The test is for None, not for truth, because qubit 0 is a valid control or target.
            // The order control, then target is kept in the targets list, for SWAP as well.
            nb::object control = record_get(record, "control"), target = record_get(record, "target");
            if (control.is_none() || target.is_none()) conversion_error(name + " gate needs both control and target");
            targets.append(control);
            targets.append(target);
            add(out, kind, targets);
            continue;
        }
        nb::object qubit = record_get(record, "qubit");
        if (qubit.is_none()) conversion_error(name + " gate has no qubit");
        targets.append(qubit);
        // Among the single-qubit names only RX, RY and RZ begin with R, so the first letter is
        // enough to tell which gates need an angle.
        if (kind[0] == 'R') {
            nb::dict params;
            params["angle"] = nb::float_(rotation_angle(circuit, name, record));
            add(out, kind, targets, params);
        } else {
            // The name is looked up as for a rotation; its value plays no part.
            nb::object pname = record_get(record, "param");
            if (rt::truthy(pname)) {
                nb::object params = rt::getattr(circuit, N.parameters);
                rt::check(PySequence_Contains(params.ptr(), pname.ptr()) >= 0);
            }
            add(out, kind, targets);
        }
    }
    logger.info("Gate types seen: " + rt::repr(tally));
    logger.info("Converted circuit has " + std::to_string(rt::length(rt::getattr(out, N.gates))) + " gates");
    return out;
}

LUMORA_ARGS(ConvertArgs, self, circuit);
nb::object convert_method(Args &a) { return convert(a[ConvertArgs::circuit]); }

// ------------------------------------------------------------------ jobs

nb::object make_job(nb::handle job_id, nb::handle circuits, const char *status) {
    // Fields not passed here take the defaults declared for AdapterJob: no results, no error,
    // submitted_at 0.0 and completed_at None. The callers fill in the times afterwards.
    nb::dict kw;
    kw["job_id"] = job_id;
    kw["circuits"] = circuits;
    kw["status"] = status;
    return rt::call_kw(S.job_cls.get(), kw);
}

nb::object new_job_id() {
    // The id joins the time in milliseconds with the first 8 hex digits of a random UUID. A clock
    // reading of 12.345 s and a UUID starting 0a1b2c3d give ionq_hw_12345_0a1b2c3d.
    long long ms = (long long) (rt::unix_time() * 1000.0);
    nb::object hex = rt::getattr(rt::steal_or_throw(PyObject_CallNoArgs(S.uuid4.ptr())), N.hex);
    nb::object head = rt::steal_or_throw(PySequence_GetSlice(hex.ptr(), 0, 8));
    return text("ionq_hw_" + std::to_string(ms) + "_" + rt::str(head));
}

nb::object generate_job_id(Args &) { return new_job_id(); }

LUMORA_ARGS(InitArgs, self, trapline, max_workers, shots);
nb::object adapter_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, N.trapline, a[InitArgs::trapline]);
    rt::setattr(self, N.max_workers, a[InitArgs::max_workers]);
    rt::setattr(self, N.shots, a[InitArgs::shots]);
    rt::setattr(self, N._jobs, nb::dict());
    // Holds strong references to the running tasks. submit adds each task and a done callback
    // takes it out again.
    rt::setattr(self, N._tasks, nb::set());
    nb::object target = rt::getattr(a[InitArgs::trapline], N.target);
    logger.info("IonQBackendClientAdapter initialized (target=" + rt::str(target) +
                ", max_workers=" + rt::str(a[InitArgs::max_workers]) + ", shots=" + rt::str(a[InitArgs::shots]) + ")");
    return nb::none();
}

nb::object submit(nb::handle self, nb::handle circuits) {
    nb::object jobs = jobs_of(self);
    // Ids rest on 32 random bits; a collision would overwrite a live job.
    nb::object job_id = new_job_id();
    // A taken id is replaced up to 64 times. Nothing is awaited between this test and storing the
    // record, so no other coroutine on the same loop can claim the id in between.
    for (int tries = 0; PyDict_Contains(jobs.ptr(), job_id.ptr()) == 1 && tries < 64; ++tries) job_id = new_job_id();
    std::vector<nb::object> given = rt::seq_items(circuits);
    nb::list converted;
    try {
        for (const nb::object &c : given) converted.append(convert(c));
    } catch (nb::python_error &e) {
        // A circuit that cannot be converted does not raise from submit_batch. The whole batch is
        // recorded as failed under a normal id, with the original circuits, and the caller learns
        // of it through get_status or get_results.
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = "Circuit conversion failed: " + rt::str(e.value());
        logger.error(message);
        nb::object record = make_job(job_id, circuits, "failed");
        rt::setattr(record, N.error, text(message));
        rt::setattr(record, N.submitted_at, rt::py_float(rt::unix_time()));
        rt::setattr(record, N.completed_at, rt::py_float(rt::unix_time()));
        rt::set_item(jobs, job_id, record);
        return job_id;
    }
    nb::object record = make_job(job_id, converted, "submitted");
    rt::setattr(record, N.submitted_at, rt::py_float(rt::unix_time()));
    // The record must be in the table before the task gets its first turn, because start_job finds
    // it by id and ends quietly when it is missing.
    rt::set_item(jobs, job_id, record);
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Job " + rt::str(job_id) + " submitted (" + std::to_string(given.size()) + " circuits)");
    // Called through the Python attribute, so a subclass that overrides _execute_in_thread has its
    // own version run.
    nb::object run = rt::call_method(self, N._execute_in_thread, {job_id.ptr()});
    nb::object task = rt::call1(S.create_task.get(), run);
    // The loop keeps only a weak reference to a task: hold it until it is done.
    nb::object held = rt::getattr(self, N._tasks);
    rt::call_method(held, N.add, {task.ptr()});
    // The callback is bound to the very set the task was added to, so it still removes the task if
    // _tasks is later replaced. discard does not raise when the task is already gone.
    rt::call_method(task, N.add_done_callback, {rt::getattr(held, N.discard).ptr()});
    return job_id;
}

LUMORA_ARGS(SubmitArgs, self, circuits);
Coro submit_batch(Args a) { co_return submit(a.self(), a[SubmitArgs::circuits]); }

// The task's first step: the record to run, or an invalid object when the job
// was removed or already finished (cancelled before it started).
nb::object start_job(nb::handle self, nb::handle job_id) {
    nb::object record = find_job(self, job_id);
    if (!record.is_valid()) return nb::object();
    // cancel_job may have run between submission and this first step. Returning here keeps the
    // "cancelled" status and means the backend is never called for that job.
    if (terminal(rt::getattr(record, N.status))) return nb::object();
    rt::setattr(record, N.status, nb::str("running"));
    if (logger.enabled(rt::Logger::DEBUG)) logger.debug("Job " + rt::str(job_id) + " executing in thread pool");
    return record;
}

// The batch call and the X/Y values of its circuits, on a worker thread.
nb::object batch_future(nb::handle self, nb::handle record, rt::CancelFlag flag) {
    // Everything the worker needs is read here, on the loop thread, and captured as strong
    // references. Changing shots or max_workers on the adapter afterwards does not affect a batch
    // already started.
    nb::object backend = rt::getattr(self, N.trapline);
    nb::object circuits = rt::getattr(record, N.circuits);
    nb::object shots = rt::getattr(self, N.shots), workers = rt::getattr(self, N.max_workers);
    auto work = [backend, circuits, shots, workers, flag]() -> nb::object {
        nb::object method = rt::getattr(backend, N.execute_batch);
        // The four values pair up by position with the names in S.kw_batch: circuits, shots,
        // max_workers, use_parallel. Changing the order in one place requires the same change in
        // the other.
        nb::object results = rt::call_kw(method, S.kw_batch, {circuits.ptr(), shots.ptr(), workers.ptr(), Py_True});
        // The X/Y values are computed here, after the batch succeeded, so that get_results can
        // later format them on the loop thread without a simulation. The flag lets a cancellation
        // reach the engine call.
        nb::object xy = xy_capsule(engine_xy(rt::seq_items(circuits), flag.get()));
        return nb::make_tuple(results, xy);
    };
    return rt::in_executor(std::move(work), flag);
}

void finish_ok(nb::handle job_id, nb::handle record, nb::handle outcome) {
    // cancel only changes the record, so the batch may still run to its end. This test keeps the
    // late outcome from turning a cancelled job back into a completed one.
    if (terminal(rt::getattr(record, N.status))) {
        if (logger.enabled(rt::Logger::DEBUG))
            logger.debug("Job " + rt::str(job_id) + " finished after it was cancelled; its results are dropped");
        return;
    }
    std::vector<nb::object> parts = rt::seq_items(outcome);
    nb::object results = parts.at(0);
    rt::setattr(record, N.results, results);
    rt::setattr(record, N._expectations, parts.at(1));
    // Set after results and _expectations, so a record that says "completed" already has both. If
    // storing either raised, the job would still be unfinished and finish_error could mark it
    // failed.
    rt::setattr(record, N.status, nb::str("completed"));
    const double done = rt::unix_time();
    rt::setattr(record, N.completed_at, nb::float_(done));
    const double elapsed = done - rt::as_float(rt::getattr(record, N.submitted_at), "submitted_at");
    logger.info("Job " + rt::str(job_id) + " completed successfully (" + std::to_string(rt::length(results)) +
                " results, " + rt::fixed(elapsed, 1) + "s)");
}

// Overwrites the status without looking at it. Callers must first make sure the record is not
// terminal, as finish_error does.
void mark_failed(nb::handle record, const std::string &message) {
    rt::setattr(record, N.error, text(message));
    rt::setattr(record, N.status, nb::str("failed"));
    rt::setattr(record, N.completed_at, rt::py_float(rt::unix_time()));
}

// Records the failure of the batch; an interruption (cancellation, loop
// shutdown) marks the job failed and propagates.
void finish_error(nb::handle job_id, nb::handle record, std::exception_ptr err) {
    try {
        std::rethrow_exception(err);
    } catch (nb::python_error &e) {
        const bool done = terminal(rt::getattr(record, N.status));
        // CancelledError is not a subclass of Exception. If the loop cancels the task during the
        // await, the record ends as failed with "Job interrupted (CancelledError)", and the
        // rethrow lets the task itself end as cancelled.
        if (!e.matches(PyExc_Exception)) {
            if (!done) mark_failed(record, std::string("Job interrupted (") + Py_TYPE(e.value().ptr())->tp_name + ")");
            throw;
        }
        // A batch error that arrives after the job was cancelled is neither recorded nor logged;
        // the record keeps its "cancelled" status.
        if (done) return;
        std::string message = rt::str(e.value());
        mark_failed(record, message);
        std::string line = "Job " + rt::str(job_id) + " failed: " + message;
        logger.logger().attr("error")(text(line), "exc_info"_a = e.value());
    }
}

// Every per-job call: the receiver and the job's id.
LUMORA_ARGS(JobArgs, self, job_id);

Coro execute_in_thread(Args a) {
    // Strong references kept in the coroutine frame, since both objects are needed again after the
    // await, when the original caller may have let go of them.
    nb::object self = nb::borrow(a.self()), job_id = nb::borrow(a[JobArgs::job_id]);
    nb::object record = start_job(self, job_id);
    if (!record.is_valid()) co_return nb::none();
    rt::CancelFlag flag = rt::make_cancel_flag();
    nb::object future = batch_future(self, record, flag);
    std::exception_ptr err;
    nb::object outcome;
    try {
        outcome = co_await future;
    } catch (...) {
        // The exception is carried out of the handler, so that a failed batch and a failure inside
        // finish_ok both go through finish_error.
        err = std::current_exception();
    }
    if (err) {
        finish_error(job_id, record, err);
        co_return nb::none();
    }
    try {
        finish_ok(job_id, record, outcome);
    } catch (...) {
        err = std::current_exception();
    }
    // If finish_ok raised an ordinary error after it had set "completed", for example while
    // working out the elapsed time, finish_error finds a terminal status and leaves the stored
    // results available.
    if (err) finish_error(job_id, record, err);
    co_return nb::none();
}

nb::object status_of(nb::handle self, nb::handle job_id) {
    nb::object record = find_job(self, job_id);
    // An unknown id, or one already removed by cleanup_old_jobs, is an ordinary answer for a
    // polling caller. results_of raises ValueError for the same case.
    if (!record.is_valid()) return nb::str("not_found");
    return rt::getattr(record, N.status);
}

Coro get_status(Args a) { co_return status_of(a.self(), a[JobArgs::job_id]); }

nb::object results_of(nb::handle self, nb::handle job_id) {
    nb::object record = find_job(self, job_id);
    const std::string id = rt::str(job_id);
    if (!record.is_valid()) rt::raise_value_error("Job " + id + " not found");
    nb::object status = rt::getattr(record, N.status);
    if (is(status, "completed")) {
        // Held in a local because xy_of returns a pointer into the capsule; it must live until
        // format_results returns. A record without the attribute or with a foreign object there
        // gets its values computed on the spot.
        nb::object cached = rt::optional_attr(record, "_expectations");
        return format_results(rt::getattr(record, N.results), rt::getattr(record, N.circuits),
                              cached.is_valid() ? xy_of(cached) : nullptr);
    }
    if (is(status, "failed"))
        rt::raise_runtime_error("Job " + id + " failed: " + rt::str(rt::getattr(record, N.error)));
    // Reached for submitted, running and cancelled jobs alike. For a cancelled job the error will
    // not go away by waiting; the status in the message tells the cases apart.
    rt::raise_runtime_error("Job " + id + " not completed yet (status: " + rt::str(status) + ")");
}

Coro get_results(Args a) { co_return results_of(a.self(), a[JobArgs::job_id]); }

nb::object cancel(nb::handle self, nb::handle job_id) {
    nb::object record = find_job(self, job_id);
    if (!record.is_valid()) return nb::none();
    nb::object status = rt::getattr(record, N.status);
    // Unknown and finished jobs are ignored without an error, so cancelling twice does no harm.
    // The task and its cancel flag are not touched: a submitted job is stopped by start_job, while
    // a running batch continues and its outcome is dropped.
    if (!is(status, "submitted") && !is(status, "running")) return nb::none();
    rt::setattr(record, N.status, nb::str("cancelled"));
    rt::setattr(record, N.completed_at, rt::py_float(rt::unix_time()));
    logger.info("Job " + rt::str(job_id) + " marked as cancelled");
    return nb::none();
}

Coro cancel_job(Args a) { co_return cancel(a.self(), a[JobArgs::job_id]); }

nb::object get_stats(Args &a) {
    auto items = rt::dict_items(jobs_of(a.self()));
    long long active = 0, completed = 0, failed = 0, cancelled = 0;
    for (auto &kv : items) {
        nb::object status = rt::getattr(kv.second, N.status);
        // Each comparison adds 0 or 1. Jobs still "submitted" appear only in the total, so the
        // four counters can add up to less than total_jobs.
        active += is(status, "running");
        completed += is(status, "completed");
        failed += is(status, "failed");
        cancelled += is(status, "cancelled");
    }
    nb::dict d;
    d["total_jobs"] = nb::int_((long long) items.size());
    d["active_jobs"] = nb::int_(active);
    d["completed_jobs"] = nb::int_(completed);
    d["failed_jobs"] = nb::int_(failed);
    d["cancelled_jobs"] = nb::int_(cancelled);
    return d;
}

LUMORA_ARGS(CleanupArgs, self, max_age_seconds);
nb::object cleanup_old_jobs(Args &a) {
    const double t = rt::unix_time();
    const double max_age = rt::to_double(a[CleanupArgs::max_age_seconds]);
    nb::object jobs = jobs_of(a.self());
    // Ids are collected first and deleted in a second pass, so the table does not change while its
    // entries are being examined.
    std::vector<nb::object> old;
    for (auto &kv : rt::dict_items(jobs)) {
        if (!terminal(rt::getattr(kv.second, N.status))) continue;
        nb::object done = rt::getattr(kv.second, N.completed_at);
        if (done.is_none()) continue;
        double at = rt::as_float(done, "completed_at");
        // The comparison is strict. With a limit of 3600, a job completed at 1000 stays at time
        // 4600 (age 3600) and goes at 4601. A completion time of 0.0 is treated as not set, like
        // None.
        if (at != 0.0 && t - at > max_age) old.push_back(kv.first);
    }
    for (const nb::object &id : old) {
        int r = PyDict_DelItem(jobs.ptr(), id.ptr());
        if (r < 0) {
            // An id that has already vanished from the table is what was wanted, so KeyError is
            // cleared. The error must be cleared before going on, as later Python calls must not
            // start with an exception pending.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
    }
    if (!old.empty() && logger.enabled(rt::Logger::DEBUG))
        logger.debug("Cleaned up " + std::to_string(old.size()) + " old jobs");
    return nb::none();
}

} // namespace

LUMORA_MODULE(relayne, m) {
    m.attr("__doc__") = "IonQ job adapter: the blocking IonQ hardware backend as an asynchronous job client.";
    N.intern_all();
    // These are the keyword names for the execute_batch call in batch_future, in the order of its
    // argument array.
    S.kw_batch = rt::kwnames({"circuits", "shots", "max_workers", "use_parallel"});

    nb::object base = rt::import("lumora.runtime.portcall").attr("BackendClient");
    nb::object core = rt::import("lumora.core");
    S.unified.set(core.attr("UnifiedCircuit"));
    S.gate_type.set(core.attr("GateType"));
    rt::import("numpy");
    S.uuid4.set(rt::import("uuid").attr("uuid4"));
    S.create_task.set(rt::import("asyncio").attr("create_task"));
    m.attr("BackendClient") = base;
    m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
    m.attr("GateType") = core.attr("GateType");

    {
        rt::ClassBuilder cb(m, "AdapterJob", {}, "A batch job held in the adapter's memory.");
        // The three fields without a default come first, as a dataclass requires. _expectations is
        // not declared here: finish_ok sets it on the instance, which is why results_of reads it
        // as an optional attribute.
        cb.field("job_id", "str")
            .field("circuits", "List[Any]")
            .field("status", "str")
            .field("results", "Optional[List[ExecutionResult]]", nb::none())
            .field("error", "Optional[str]", nb::none())
            .field("submitted_at", "float", nb::float_(0.0))
            .field("completed_at", "Optional[float]", nb::none());
        // make_job builds its records from this class, so it has to be stored before the first
        // submit_batch call.
        S.job_cls.set(cb.build_dataclass());
    }
    rt::ClassBuilder cb(m, "IonQBackendClientAdapter", {base},
                        "Asynchronous job client over an IonQ hardware backend.\n\n"
                        "The blocking IonQHardwareBackend as an asynchronous job client: submit_batch\n"
                        "returns at once, the batch runs in the loop's default executor, callers poll\n"
                        "get_status and fetch get_results. Jobs live in memory only.");
    cb.method("__init__",
              rt::sig<InitArgs>(
                  {Arg("trapline"), Arg("max_workers", Kind::Int).def(10), Arg("shots", Kind::Int).def(1024)}),
              adapter_init,
              "Wrap a backend.\n\n"
              "Args:\n"
              "    trapline: The IonQHardwareBackend whose execute_batch runs the jobs\n"
              "    max_workers: Parallel workers handed to execute_batch\n"
              "    shots: Shots per circuit")
        .coroutine("submit_batch", rt::sig<SubmitArgs>({Arg("circuits", Kind::List)}), submit_batch,
                   "Convert the circuits, record a job and start its task; returns the job id.")
        .coroutine("get_status", rt::sig<JobArgs>({Arg("job_id", Kind::Str)}), get_status,
                   "The job's status, or \"not_found\".")
        .coroutine("get_results", rt::sig<JobArgs>({Arg("job_id", Kind::Str)}), get_results,
                   "One dictionary per circuit: expectations, counts and metadata.\n\n"
                   "ValueError for an unknown job; RuntimeError when it failed or has not completed.")
        .coroutine("cancel_job", rt::sig<JobArgs>({Arg("job_id", Kind::Str)}), cancel_job,
                   "Mark a submitted or running job cancelled; its results are dropped.")
        .method("get_stats", {}, get_stats, "Job counts by status.")
        .method("cleanup_old_jobs", rt::sig<CleanupArgs>({Arg("max_age_seconds", Kind::Int).def(3600)}),
                cleanup_old_jobs, "Forget finished jobs that completed more than max_age_seconds ago.")
        .method("_generate_job_id", {}, generate_job_id)
        .coroutine("_execute_in_thread", rt::sig<JobArgs>({Arg("job_id", Kind::Str)}), execute_in_thread,
                   "The job's task: runs the batch in the default executor and records the outcome.")
        .method("_convert_to_weavex", rt::sig<ConvertArgs>({Arg("circuit")}), convert_method,
                "A UnifiedCircuit as is, or a layer circuit (n_qubits, gates of dict records) translated.")
        .method("_format_results",
                rt::sig<FormatArgs>({Arg("execution_results", Kind::List), Arg("circuits", Kind::List)}),
                format_results_method)
        .method("_extract_expectations",
                rt::sig<ExtractArgs>({Arg("counts", Kind::Dict), Arg("total_shots", Kind::Int),
                                      Arg("measurement_bases", Kind::List), Arg("circuit").none()}),
                extract_method,
                "Per basis, one value per qubit: Z from the counts, X and Y from the circuit's state on the\n"
                "engine (NaN without a circuit the engine can hold).");
    cb.build();
}
