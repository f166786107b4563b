// Metric rows (TrainingMetrics, QuantumMetrics) and the logger that pushes them
// through a non-blocking buffer to the background Parquet writer.
#include <lumora/runtime/runtime.hpp>
#include <lumora/storage/console.hpp>

#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

// Each entry becomes a member of N that the functions use for attribute and method lookups. They
// are usable once N.intern_all() has run, which is why the module init does that before it builds
// a class.
LUMORA_NAMES(output_path, buffer, writer, push, stats, stop, start, to_dict, _stopped, _stop_warned, set, cost_usd,
             estimated_cost_usd);

// Python objects that the functions below need at call time, set during the module init. The
// functions read them without testing for unset slots, so a new slot needs its set() call there
// too.
struct State {
    // training_cls is the one record class kept here, because log_step, log_epoch and
    // to_training_metrics all construct it.
    rt::Immortal training_cls, asdict, path_cls, buffer_cls, writer_cls, finalize;
    lumora::storage::Printer print;
};
State S;

// (name, annotation, default) in field order; a null default marks a required field.
struct Field {
    const char *name, *annotation;
    // The default is stored as a tag because the tables are constexpr, while a Python object can
    // be made only in a running interpreter. default_of turns the tag into the object.
    enum { REQ, NONE, F0, I0, I1, F1, I1024, SIM } dflt;
};

// The order here is the order of the constructor's arguments and of the to_dict keys. Required
// fields come first because Python dataclasses refuse a field without a default after one that has
// a default. to_training_metrics reads each of these names from a QuantumMetrics, so a field added
// here must be added to kQuantum as well.
constexpr Field kTraining[] = {
    {"epoch", "int", Field::REQ},
    {"step", "int", Field::REQ},
    {"timestamp", "float", Field::REQ},
    {"train_loss", "float", Field::REQ},
    {"val_loss", "Optional[float]", Field::NONE},
    {"grad_norm", "float", Field::F0},
    {"grad_max", "float", Field::F0},
    {"grad_min", "float", Field::F0},
    {"circuit_execution_time_ms", "float", Field::F0},
    {"circuits_executed", "int", Field::I0},
    {"qubits_used", "int", Field::I0},
    {"shots_per_circuit", "int", Field::I1024},
    {"backend", "str", Field::SIM},
    {"queue_time_ms", "Optional[float]", Field::NONE},
    {"cost_usd", "Optional[float]", Field::NONE},
    {"credits_used", "Optional[float]", Field::NONE},
    {"batch_time_ms", "float", Field::F0},
    {"throughput_samples_per_sec", "float", Field::F0},
};

// Holds all 18 names of kTraining plus 11 of its own, in a different order: grad_max and grad_min
// come near the end here. Conversion between the two records therefore has to go by name, not by
// position.
constexpr Field kQuantum[] = {
    {"epoch", "int", Field::REQ},
    {"step", "int", Field::REQ},
    {"timestamp", "float", Field::REQ},
    {"train_loss", "float", Field::REQ},
    {"val_loss", "Optional[float]", Field::NONE},
    {"grad_norm", "float", Field::F0},
    {"gradient_variance", "float", Field::F0},
    {"gradient_snr", "float", Field::F0},
    {"circuit_depth", "int", Field::I0},
    {"entangling_gates", "int", Field::I0},
    {"measurement_bases_used", "int", Field::I1},
    {"shots_per_circuit", "int", Field::I1024},
    {"expressibility_score", "Optional[float]", Field::NONE},
    {"entanglement_entropy", "Optional[float]", Field::NONE},
    {"circuit_execution_time_ms", "float", Field::F0},
    {"measurement_efficiency", "float", Field::F1},
    {"cache_hit_rate", "float", Field::F0},
    {"shots_used", "int", Field::I0},
    {"estimated_cost_usd", "float", Field::F0},
    {"circuits_executed", "int", Field::I0},
    {"qubits_used", "int", Field::I0},
    {"backend", "str", Field::SIM},
    {"queue_time_ms", "Optional[float]", Field::NONE},
    {"grad_max", "float", Field::F0},
    {"grad_min", "float", Field::F0},
    {"cost_usd", "Optional[float]", Field::NONE},
    {"credits_used", "Optional[float]", Field::NONE},
    {"batch_time_ms", "float", Field::F0},
    {"throughput_samples_per_sec", "float", Field::F0},
};

// Makes the Python default for a tag. The results are immutable values, so the instances of a
// class can share one. REQ reaches the last branch and gives a null object, but add_fields filters
// it out beforehand.
nb::object default_of(const Field &f) {
    switch (f.dflt) {
        case Field::NONE: return nb::none();
        case Field::F0: return nb::float_(0.0);
        case Field::F1: return nb::float_(1.0);
        case Field::I0: return nb::int_(0);
        case Field::I1: return nb::int_(1);
        case Field::I1024: return nb::int_(1024);
        case Field::SIM: return nb::str("simulator");
        default: return nb::object();
    }
}

// Registers a table's fields in table order; N is deduced from the array, so no length has to be
// kept in step with the table.
template <size_t N> void add_fields(rt::ClassBuilder &cb, const Field (&fields)[N]) {
    for (const Field &f : fields) {
        // Leaving the default out is what makes the constructor demand the field. Passing None
        // instead would turn a missing epoch or loss into a silent None.
        if (f.dflt == Field::REQ) cb.field(f.name, f.annotation);
        else cb.field(f.name, f.annotation, default_of(f));
    }
}

// Shared by both record classes. dataclasses.asdict builds a new dict and copies nested
// containers, so a row waiting in the buffer does not change when the record is modified later.
nb::object to_dict(Args &a) { return rt::call1(S.asdict.get(), a.self()); }

// Walks kTraining, not the fields of self, so the quantum-only fields drop out and the keywords
// match the TrainingMetrics constructor exactly.
nb::object to_training_metrics(Args &a) {
    nb::handle self = a.self();
    nb::dict kw;
    for (const Field &f : kTraining) {
        if (std::string(f.name) == "cost_usd") {
            nb::object cost = rt::getattr(self, N.cost_usd);
            // Truthiness decides, so None and 0.0 both take the estimate: cost_usd=None with
            // estimated_cost_usd=0.12 gives 0.12. When neither was set the result is 0.0, not
            // None, because the estimate defaults to 0.0.
            kw["cost_usd"] = rt::truthy(cost) ? cost : rt::getattr(self, N.estimated_cost_usd);
        } else {
            kw[f.name] = self.attr(f.name);
        }
    }
    return rt::call_kw(S.training_cls.get(), kw);
}

// ------------------------------------------------------------------ logger

// Rows logged after stop stay in the buffer unwritten: say so once.
void warn_if_stopped(nb::handle self) {
    // logger_init does not create this attribute; logger_stop does. A missing attribute therefore
    // means the logger has not been stopped.
    nb::object stopped = rt::optional_attr(self, "_stopped");
    if (!stopped.is_valid() || !rt::truthy(stopped)) return;
    nb::object warned = rt::optional_attr(self, "_stop_warned");
    if (warned.is_valid() && rt::truthy(warned)) return;
    // Set before printing, so the warning is not repeated even if the print raises.
    rt::setattr(self, N._stop_warned, nb::bool_(true));
    S.print.warning("AsyncMetricsLogger stopped: rows logged after stop are not written");
}

// The common last step of log_step, log_epoch and log_record. The record needs nothing but a
// to_dict method. Converting comes first, so a record that cannot be converted raises before a
// warning is printed or a row is pushed.
void push_row(nb::handle self, nb::handle record) {
    nb::object row = rt::call_method(record, N.to_dict);
    warn_if_stopped(self);
    // The result of push is ignored, so the caller gets no sign from here when a full buffer drops
    // the row.
    rt::call_method(rt::getattr(self, N.buffer), N.push, {row.ptr()});
}

// The enumerators are the positions used to index Args. The signature in the module init lists the
// same arguments in the same order, without self.
LUMORA_ARGS(InitArgs, self, output_path, buffer_size, flush_interval);
nb::object logger_init(Args &a) {
    nb::handle self = a.self();
    // The converted path is used both for the attribute and for the writer, so the two agree even
    // when the caller passed a plain string.
    nb::object path = rt::call1(S.path_cls.get(), a[InitArgs::output_path]);
    rt::setattr(self, N.output_path, path);
    // Built on the first call and reused by later ones. The values passed with it must stand in
    // the same order as these names.
    static PyObject *bkw = rt::kwnames({"maxsize", "name"});
    nb::object name = nb::str("metrics");
    nb::object buffer = rt::call_kw(S.buffer_cls.get(), bkw, {a[InitArgs::buffer_size].ptr(), name.ptr()});
    // The logger keeps the same buffer object that the writer receives below; this shared object
    // is the path a row takes from the caller to the background thread.
    rt::setattr(self, N.buffer, buffer);
    static PyObject *wkw = rt::kwnames({"buffer", "output_path", "flush_interval"});
    nb::object writer =
        rt::call_kw(S.writer_cls.get(), wkw, {buffer.ptr(), path.ptr(), a[InitArgs::flush_interval].ptr()});
    rt::setattr(self, N.writer, writer);
    // A writer without this event is simply started: there is then nothing to set on failure or
    // when the logger is dropped.
    nb::object stop_event = rt::optional_attr(writer, "_stop_event");
    if (!stop_event.is_valid()) {
        rt::call_method(writer, N.start);
        return nb::none();
    }
    try {
        rt::call_method(writer, N.start);
    } catch (...) {
        // start can fail after the thread began (an exception raised while it
        // waits for the thread): that thread must not outlive a failed constructor.
        rt::keep_error([&] { rt::call_method(stop_event, N.set); });
        // The caller sees the error from start, not one from the cleanup above.
        throw;
    }
    // A logger dropped without stop() would leave its thread polling forever,
    // each holding a stack and an allocator arena: stop it with its logger.
    rt::vcall(S.finalize.get(), {self.ptr(), rt::getattr(stop_event, N.set).ptr()});
    return nb::none();
}

LUMORA_ARGS(StepArgs, self, epoch, step, train_loss, grad_norm);
// Takes Args by value so that the coroutine frame owns them until it runs. There is no await in
// the body: once started, it builds and pushes the row in one go.
Coro log_step(Args a) {
    nb::dict kw;
    kw["epoch"] = a[StepArgs::epoch];
    kw["step"] = a[StepArgs::step];
    kw["timestamp"] = rt::py_float(rt::unix_time());
    kw["train_loss"] = a[StepArgs::train_loss];
    kw["grad_norm"] = a[StepArgs::grad_norm];
    if (a.kwargs.is_valid() && !a.kwargs.is_none()) {
        nb::object items = rt::steal_or_throw(PyDict_Items(a.kwargs.ptr()));
        for (nb::handle item : items) {
            nb::object key = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
            // The named parameters are bound already, so the clash that can arrive here is
            // timestamp, as in log_step(1, 2, 0.5, timestamp=0). Without this test the assignment
            // below would silently replace the time just taken. A negative result means that a
            // Python error is set.
            int has = PyDict_Contains(kw.ptr(), key.ptr());
            rt::check(has >= 0);
            if (has)
                rt::raise_type_error(
                    "lumora.storage.rowplan.TrainingMetrics() got multiple values for keyword argument '" +
                    rt::str(key) + "'");
            kw[key] = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        }
    }
    // Keywords are not checked against the field table here; a name that TrainingMetrics lacks
    // fails in this call, before anything is pushed.
    nb::object record = rt::call_kw(S.training_cls.get(), kw);
    push_row(a.self(), record);
    co_return nb::none();
}

// A value of the caller's dict, or the default when the key is absent.
nb::object get_or(nb::handle dict, const char *key, nb::handle dflt) {
    nb::object v = rt::dict_get(dict, key);
    // The default often is a temporary of the calling expression, so the result takes its own
    // reference to it.
    return v.is_valid() ? v : nb::borrow(dflt);
}

LUMORA_ARGS(EpochArgs, self, epoch, train_metrics, val_metrics);
Coro log_epoch(Args a) {
    nb::object ts = rt::py_float(rt::unix_time());
    nb::handle train = a[EpochArgs::train_metrics], val = a[EpochArgs::val_metrics];
    nb::object val_loss = nb::none();
    // None and an empty dict both leave val_loss as None, as does a dict without "loss". A missing
    // training loss becomes 0.0 instead, because train_loss is a required field.
    if (!val.is_none() && PyDict_GET_SIZE(val.ptr()) > 0) val_loss = get_or(val, "loss", nb::none());
    nb::dict kw;
    kw["epoch"] = a[EpochArgs::epoch];
    // Marks the row as an epoch summary, which keeps it apart from step rows with real step
    // numbers.
    kw["step"] = nb::int_(-1);
    kw["timestamp"] = ts;
    kw["train_loss"] = get_or(train, "loss", nb::float_(0.0));
    kw["val_loss"] = val_loss;
    kw["grad_norm"] = get_or(train, "grad_norm", nb::float_(0.0));
    // The caller's key is shorter than the field name. Keys of train_metrics other than the six
    // read here are ignored, and fields not set here, such as shots_per_circuit, keep their
    // defaults.
    kw["circuit_execution_time_ms"] = get_or(train, "circuit_time_ms", nb::float_(0.0));
    kw["circuits_executed"] = get_or(train, "circuits_executed", nb::int_(0));
    kw["qubits_used"] = get_or(train, "qubits_used", nb::int_(0));
    kw["backend"] = get_or(train, "backend", nb::str("simulator"));
    nb::object record = rt::call_kw(S.training_cls.get(), kw);
    push_row(a.self(), record);
    co_return nb::none();
}

LUMORA_ARGS(LogArgs, self, metrics);
Coro log_record(Args a) {
    // Nothing converts the record: a QuantumMetrics is pushed with all its 29 fields unless the
    // caller applies to_training_metrics first.
    push_row(a.self(), a[LogArgs::metrics]);
    co_return nb::none();
}

nb::object logger_stop(Args &a) {
    nb::handle self = a.self();
    rt::call_method(rt::getattr(self, N.writer), N.stop);
    // Set after the writer's stop has returned. If that call raises, the flag stays unset and
    // later rows bring no warning.
    rt::setattr(self, N._stopped, nb::bool_(true));
    return nb::none();
}

// Two separate calls, so the numbers can be from slightly different moments while the writer
// thread is running.
nb::object logger_stats(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    d["buffer"] = rt::call_method(rt::getattr(self, N.buffer), N.stats);
    d["writer"] = rt::call_method(rt::getattr(self, N.writer), N.stats);
    return d;
}

} // namespace

// Names and imported objects are set up before the classes. The two storage modules are imported
// here, so a failure in either surfaces when this module is imported, not when the first logger is
// created.
LUMORA_MODULE(rowplan, m) {
    m.attr("__doc__") = "Metric row records and the asynchronous logger that writes them to Parquet.";
    N.intern_all();
    S.asdict.set(rt::import("dataclasses").attr("asdict"));
    S.path_cls.set(rt::import("pathlib").attr("Path"));
    S.print.bind();
    S.buffer_cls.set(rt::import("lumora.storage.lazytray").attr("AsyncBuffer"));
    S.writer_cls.set(rt::import("lumora.storage.lazyquill").attr("AsyncMetricsWriter"));
    m.attr("AsyncBuffer") = S.buffer_cls.get();
    m.attr("AsyncMetricsWriter") = S.writer_cls.get();
    S.finalize.set(rt::import("weakref").attr("finalize"));

    {
        rt::ClassBuilder cb(m, "TrainingMetrics", {}, "Metrics of one training step or epoch summary (step -1).");
        add_fields(cb, kTraining);
        cb.method("to_dict", {}, to_dict, "The row: a new dict of the fields in field order.");
        // Must be stored before a logger can log: log_step and log_epoch call the class through
        // this slot.
        S.training_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "QuantumMetrics", {}, "Training metrics with quantum-specific fields.");
        add_fields(cb, kQuantum);
        cb.method("to_dict", {}, to_dict, "The row: a new dict of the fields in field order.")
            .method("to_training_metrics", {}, to_training_metrics,
                    "The TrainingMetrics part; an unset or zero cost_usd takes estimated_cost_usd.");
        cb.build_dataclass();
    }
    {
        rt::ClassBuilder cb(m, "AsyncMetricsLogger", {},
                            "Asynchronous logger of training metrics to Parquet.\n\n"
                            "Logs metric rows without waiting for the disk: rows go through a bounded\n"
                            "buffer to a background thread writing one Parquet file.");
        cb.method("__init__",
                  rt::sig<InitArgs>({Arg("output_path"), Arg("buffer_size", Kind::Int).def(1000),
                                     Arg("flush_interval", Kind::Int).def(100)}),
                  logger_init,
                  "Start the writer thread.\n\n"
                  "Args:\n"
                  "    output_path: The Parquet file the rows are appended to\n"
                  "    buffer_size: Rows the buffer holds; a row pushed when it is full is dropped\n"
                  "    flush_interval: Rows per write")
            .coroutine_va("log_step",
                          rt::sig<StepArgs>({Arg("epoch", Kind::Int), Arg("step", Kind::Int),
                                             Arg("train_loss", Kind::Float), Arg("grad_norm", Kind::Float).def(0.0)}),
                          false, true, log_step, "Push one step row; further keywords set TrainingMetrics fields.")
            .coroutine("log_epoch",
                       rt::sig<EpochArgs>({Arg("epoch", Kind::Int), Arg("train_metrics", Kind::Dict),
                                           Arg("val_metrics", Kind::Dict).none()}),
                       log_epoch,
                       "Push one epoch-summary row (step -1).\n\n"
                       "train_metrics supplies loss, grad_norm, circuit_time_ms, circuits_executed,\n"
                       "qubits_used and backend (each optional); val_metrics supplies loss.")
            .coroutine("log", rt::sig<LogArgs>({Arg("metrics")}), log_record, "Push the record's to_dict() row.")
            .method("stop", {}, logger_stop,
                    "Stop the writer: every row logged before the stop is written.\n\n"
                    "Waits at most 5 s; the writer then goes on in the background and says how many\n"
                    "rows are not written yet. Rows that end unwritten are counted in one warning line.")
            .method("stats", {}, logger_stats, "Buffer and writer statistics.");
        cb.build();
    }
}
