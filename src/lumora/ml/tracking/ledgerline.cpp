// Experiment tracking over MLflow: a tracker that finds or creates the
// experiment, starts and ends runs (nested runs kept on a stack, as MLflow keeps
// them), tags runs with machine facts and wraps MLflow's logging calls so that
// no MLflow failure reaches training code. Without MLflow it runs in mock mode.
#include <lumora/net/redact.hpp>
#include <lumora/runtime/runtime.hpp>

#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.ml.tracking.ledgerline";
rt::Logger logger(kModule);
// A run that logged nothing says so, once: at the first import or construction without mlflow.
bool warned_missing = false;
// Called at module load and again from tracker_init; both share warned_missing, so the message
// appears once per process.
void warn_missing() {
    rt::warn_missing_once(warned_missing, "mlflow",
                          "MLflowTracker needs 'mlflow', which is not installed: the tracker runs in mock mode "
                          "and logs nothing.");
}

// Filled while the module is built; tracker_init calls the class to make a default configuration
// when none is given.
struct State {
    rt::Immortal config_cls;
};
State S;

LUMORA_ARGS(InitArgs, self, config);
LUMORA_ARGS(StartArgs, self, run_name, tags, nested);
LUMORA_ARGS(EndArgs, self, status);
LUMORA_ARGS(KeyValueArgs, self, key, value); // log_param, set_tag
LUMORA_ARGS(ParamsArgs, self, params);
LUMORA_ARGS(TagsArgs, self, tags);
LUMORA_ARGS(MetricArgs, self, key, value, step);
LUMORA_ARGS(MetricsArgs, self, metrics, step);
LUMORA_ARGS(ArtifactArgs, self, local_path, artifact_path);
LUMORA_ARGS(ArtifactsArgs, self, local_dir, artifact_path);
LUMORA_ARGS(ModelArgs, self, model, artifact_path, registered_model_name);
LUMORA_ARGS(FigureArgs, self, figure, artifact_file);
LUMORA_ARGS(DictArgs, self, dictionary, artifact_file);
LUMORA_ARGS(ExitArgs, self, exc_type, exc_val, exc_tb);

// Both helpers turn a failed Python call into a C++ exception, so callers can chain lookups
// without testing for null. get returns an owned reference.
nb::object get(nb::handle o, const char *name) { return nb::steal(rt::check(PyObject_GetAttrString(o.ptr(), name))); }
void set(nb::handle o, const char *name, nb::handle v) {
    rt::check(PyObject_SetAttrString(o.ptr(), name, v.ptr()) == 0);
}

// The configured tracking URI as text, for masking it in messages.
std::string tracking_uri_text(nb::handle self) {
    // Uses the raw call because get() would throw when the attribute is missing, for instance on a
    // tracker whose constructor did not finish.
    PyObject *cfg = PyObject_GetAttrString(self.ptr(), "config");
    if (!cfg) {
        PyErr_Clear();
        return {};
    }
    nb::object c = nb::steal(cfg);
    PyObject *u = PyObject_GetAttrString(c.ptr(), "tracking_uri");
    if (!u) {
        PyErr_Clear();
        return {};
    }
    nb::object uri = nb::steal(u);
    // The URI need not be a string; a path object, for example, is converted here.
    PyObject *s = PyObject_Str(uri.ptr());
    if (!s) {
        PyErr_Clear();
        return {};
    }
    nb::object so = nb::steal(s);
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(so.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        return {};
    }
    // Copies the bytes, as p points into memory owned by the string object, which is released when
    // this function returns.
    return std::string(p, (size_t) n);
}

// Logs an Exception-class failure with the store URL masked; anything outside
// Exception (KeyboardInterrupt, SystemExit) goes on to the caller.
void log_failure(nb::handle self, nb::python_error &e, const std::string &prefix, int level = rt::Logger::ERROR) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string text = rt::str(e.value());
    // MLflow's error text can quote the store's URL, so the message is masked as a whole before it
    // gets to the log.
    logger.log(level, prefix + lumora::net::redact_text(text, tracking_uri_text(self)));
}

// Reads the flag that tracker_init sets from the outcome of importing mlflow.
bool available(nb::handle self) { return rt::truthy(get(self, "mlflow_available")); }

// The run guard: MLflow present and a run active.
bool has_run(nb::handle self) { return available(self) && !get(self, "active_run").is_none(); }

// Looks the function up on self.mlflow at each call. The callers do this inside their try blocks,
// so a function that the installed MLflow lacks is logged like any other failure.
nb::object mlflow_fn(nb::handle self, const char *name) { return get(get(self, "mlflow"), name); }

// ------------------------------------------------------------------ lifecycle

nb::object get_or_create(Args &a) {
    nb::handle self = a.self();
    if (!available(self)) return nb::none();
    try {
        nb::object cfg = get(self, "config");
        nb::object name = get(cfg, "experiment_name");
        nb::object exp = mlflow_fn(self, "get_experiment_by_name")(name);
        if (exp.is_none()) {
            // The artifact location and tags from the config are used only here, on creation. An
            // experiment that already exists keeps its own.
            nb::object id = mlflow_fn(self, "create_experiment")(
                nb::arg("name") = name, nb::arg("artifact_location") = get(cfg, "artifact_location"),
                nb::arg("tags") = get(cfg, "tags"));
            // create_experiment returns just an ID, so the experiment is fetched again to give
            // both branches the same kind of object, with an experiment_id attribute.
            exp = mlflow_fn(self, "get_experiment")(id);
            logger.info("Created new MLflow experiment: " + rt::str(name));
        } else {
            logger.info("Using existing MLflow experiment: " + rt::str(name));
        }
        return exp;
    } catch (nb::python_error &e) {
        log_failure(self, e, "Failed to get/create experiment: ");
        return nb::none();
    }
}

// Sets each tracker attribute on both paths, so the other methods can read them in mock mode
// without testing whether they exist. config and _run_stack come before the import for that
// reason.
nb::object tracker_init(Args &a) {
    nb::handle self = a.self();
    // Any falsy config, not just None, is replaced by a default MLflowConfig.
    nb::object cfg = rt::truthy(a[InitArgs::config]) ? nb::borrow(a[InitArgs::config]) : S.config_cls.get()();
    set(self, "config", cfg);
    set(self, "_run_stack", nb::list());
    nb::object mlflow;
    try {
        mlflow = rt::import("mlflow");
    } catch (nb::python_error &e) {
        // Only an ImportError leads to mock mode, which includes a failed import inside mlflow
        // itself. Anything else raised while importing goes to the caller.
        if (!e.matches(PyExc_ImportError)) throw;
        // This line is logged for each tracker built without mlflow, while warn_missing speaks up
        // once.
        logger.warning("MLflow not available. Install with: pip install mlflow\nTracker will run in mock mode.");
        warn_missing();
        set(self, "mlflow", nb::none());
        set(self, "mlflow_available", nb::bool_(false));
        set(self, "experiment", nb::none());
        set(self, "active_run", nb::none());
        set(self, "run_id", nb::none());
        return nb::none();
    }
    set(self, "mlflow", mlflow);
    set(self, "mlflow_available", nb::bool_(true));
    set(self, "experiment", nb::none());
    set(self, "active_run", nb::none());
    set(self, "run_id", nb::none());
    get(mlflow, "set_tracking_uri")(get(cfg, "tracking_uri"));
    // The store URIs are set outside any try block, so an error from MLflow at this point leaves
    // the constructor. They are MLflow's process-wide settings: a second tracker with other URIs
    // changes them for the first one too. Both must be set before the experiment is looked up, or
    // the search would go to the wrong store.
    nb::object reg = get(cfg, "registry_uri");
    if (rt::truthy(reg)) get(mlflow, "set_registry_uri")(reg);
    set(self, "experiment", rt::steal_or_throw(PyObject_CallMethod(self.ptr(), "_get_or_create_experiment", nullptr)));
    // The URI can carry credentials, so only its redacted form goes into the log line.
    std::string uri = rt::str(get(cfg, "tracking_uri"));
    logger.info("MLflow tracker initialized: experiment='" + rt::str(get(cfg, "experiment_name")) +
                "', tracking_uri='" + lumora::net::redact_url(uri) + "'");
    return nb::none();
}

// Returns the new run's ID, or None in mock mode or after a failure. Tracker state changes only
// after MLflow has started the run, so a failed start leaves the current run and the stack as they
// were.
nb::object tracker_start_run(Args &a) {
    nb::handle self = a.self();
    if (!available(self)) {
        logger.warning("MLflow not available, cannot start run");
        return nb::none();
    }
    try {
        nb::object cfg = get(self, "config");
        // Merges into a new dict, leaving the config's tags and the caller's dict untouched. The
        // caller's tags go in second and win: {"env": "dev"} in the config with {"env": "prod"} in
        // the call gives "prod".
        nb::object merged = rt::steal_or_throw(PyDict_New());
        nb::object ctags = get(cfg, "tags");
        rt::check(PyDict_Update(merged.ptr(), ctags.ptr()) == 0);
        if (!a.is_none(StartArgs::tags)) rt::check(PyDict_Update(merged.ptr(), a[StartArgs::tags].ptr()) == 0);
        nb::object exp = get(self, "experiment");
        // A store that failed at construction gets one more chance per start.
        if (exp.is_none()) {
            exp = rt::steal_or_throw(PyObject_CallMethod(self.ptr(), "_get_or_create_experiment", nullptr));
            set(self, "experiment", exp);
        }
        // If the second attempt also gave None, this lookup raises AttributeError, which the catch
        // below logs before returning None. No run is started without an experiment.
        nb::object exp_id = get(exp, "experiment_id");
        nb::object run = mlflow_fn(self, "start_run")(
            nb::arg("experiment_id") = exp_id, nb::arg("run_name") = a[StartArgs::run_name], nb::arg("tags") = merged,
            nb::arg("nested") = nb::bool_(a.to_bool(StartArgs::nested)));
        nb::object run_id = get(get(run, "info"), "run_id");
        // Read before active_run is overwritten. If a run was already current, it goes on the
        // stack for tracker_end_run to bring back.
        nb::object outer = get(self, "active_run");
        if (!outer.is_none()) {
            // The run and its ID are stored together, in the order tracker_end_run unpacks them.
            // The tuple takes its own references, so the temporary from get() may be released
            // afterwards.
            nb::object pair = rt::steal_or_throw(PyTuple_Pack(2, outer.ptr(), get(self, "run_id").ptr()));
            rt::check(PyList_Append(get(self, "_run_stack").ptr(), pair.ptr()) == 0);
        }
        set(self, "active_run", run);
        set(self, "run_id", run_id);
        nb::handle run_name = a[StartArgs::run_name];
        logger.info("Started MLflow run: " + rt::str(rt::truthy(run_name) ? run_name : run_id));
        // Must come after active_run is set, because _log_system_info does nothing without an
        // active run. Ordinary failures there are logged by that method itself and do not undo the
        // start.
        if (rt::truthy(get(cfg, "log_system_metrics")))
            rt::steal_or_throw(PyObject_CallMethod(self.ptr(), "_log_system_info", nullptr));
        return run_id;
    } catch (nb::python_error &e) {
        log_failure(self, e, "Failed to start run: ");
        return nb::none();
    }
}

// Ends the current run and puts the enclosing one back. With run B started inside A, ending B pops
// A from the stack; ending A finds the stack empty and sets both fields to None. If MLflow's
// end_run raises, the fields and the stack stay unchanged.
nb::object tracker_end_run(Args &a) {
    nb::handle self = a.self();
    if (!has_run(self)) return nb::none();
    try {
        nb::handle status = a[EndArgs::status];
        mlflow_fn(self, "end_run")(nb::arg("status") = status);
        // Logged before the fields are replaced, as run_id would otherwise already name the outer
        // run.
        logger.info("Ended MLflow run: " + rt::str(get(self, "run_id")) + " with status " + rt::str(status));
        // MLflow makes the outer run current again; so does the tracker.
        nb::object stack = get(self, "_run_stack");
        // _run_stack is an ordinary Python attribute that other code can replace, and the
        // unchecked list macros below are valid only on a real list.
        if (PyList_Check(stack.ptr()) && PyList_GET_SIZE(stack.ptr()) > 0) {
            Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
            // Takes a reference of its own, since the list's reference goes away when the entry is
            // deleted on the next line.
            nb::object top = nb::borrow(PyList_GET_ITEM(stack.ptr(), n - 1));
            rt::check(PyList_SetSlice(stack.ptr(), n - 1, n, nullptr) == 0);
            // An entry that is not a two-item tuple is treated as no outer run, so both fields
            // become None instead of the macros reading past its end.
            bool pair = PyTuple_Check(top.ptr()) && PyTuple_GET_SIZE(top.ptr()) == 2;
            set(self, "active_run", pair ? nb::borrow(PyTuple_GET_ITEM(top.ptr(), 0)) : nb::none());
            set(self, "run_id", pair ? nb::borrow(PyTuple_GET_ITEM(top.ptr(), 1)) : nb::none());
        } else {
            set(self, "active_run", nb::none());
            set(self, "run_id", nb::none());
        }
    } catch (nb::python_error &e) {
        log_failure(self, e, "Failed to end run: ");
    }
    return nb::none();
}

// Collects the facts first and sends them in one call at the end, so a failure while gathering,
// such as psutil not being installed, leaves the run without any of these tags.
nb::object tracker_system_info(Args &a) {
    nb::handle self = a.self();
    if (!has_run(self)) return nb::none();
    try {
        nb::object platform = rt::import("platform");
        nb::object psutil = rt::import("psutil");
        nb::dict info;
        info["system"] = get(platform, "system")();
        info["python_version"] = get(platform, "python_version")();
        // Converted to text because psutil may return None when it can't determine the count; the
        // tag then reads "None".
        info["cpu_count"] = nb::str(get(psutil, "cpu_count")());
        double total = rt::to_double(get(get(psutil, "virtual_memory")(), "total"));
        // Bytes divided by 2^30, with one decimal: 17179869184 bytes become "16.0".
        std::string gb = rt::fixed(total / 1073741824.0, 1);
        info["memory_gb"] = rt::text(gb);
        nb::object name = nb::str("set_tags");
        // Goes through the Python method, so an override of set_tags is respected. The built-in
        // one logs its own MLflow failures at error level; the catch here covers the steps before
        // it.
        rt::steal_or_throw(PyObject_CallMethodOneArg(self.ptr(), name.ptr(), info.ptr()));
    } catch (nb::python_error &e) {
        // Logged at debug level because the run is usable without these tags.
        log_failure(self, e, "Could not log system info: ", rt::Logger::DEBUG);
    }
    return nb::none();
}

nb::object tracker_get_run_id(Args &a) { return get(a.self(), "run_id"); }

// The experiment is None in mock mode and after a failed lookup, so the ID is read only when there
// is one.
nb::object tracker_get_experiment_id(Args &a) {
    nb::object exp = get(a.self(), "experiment");
    if (rt::truthy(exp)) return get(exp, "experiment_id");
    return nb::none();
}

nb::object tracker_is_active(Args &a) { return nb::bool_(!get(a.self(), "active_run").is_none()); }

// Returns the tracker whether or not a run was started. In mock mode or after a failed start the
// with block still runs, and with no run active its logging calls do nothing.
nb::object tracker_enter(Args &a) {
    rt::steal_or_throw(PyObject_CallMethod(a.self().ptr(), "start_run", nullptr));
    return nb::borrow(a.self());
}

// The status depends only on whether an exception type was passed, so a KeyboardInterrupt also
// marks the run FAILED. Returning None tells Python not to suppress the exception.
nb::object tracker_exit(Args &a) {
    const char *status = a.is_none(ExitArgs::exc_type) ? "FINISHED" : "FAILED";
    rt::steal_or_throw(PyObject_CallMethod(a.self().ptr(), "end_run", "s", status));
    return nb::none();
}

// ------------------------------------------------------------------ logging wrappers

std::string count_of(nb::handle d) { return std::to_string(PyDict_GET_SIZE(d.ptr())); }

// The pattern of the wrappers below: return at once without a run, make the MLflow call inside
// try, and leave errors to log_failure. The result is None either way, so a caller can't tell from
// it whether the value was stored.
nb::object log_param(Args &a) {
    nb::handle self = a.self();
    if (!has_run(self)) return nb::none();
    try {
        mlflow_fn(self, "log_param")(a[KeyValueArgs::key], a[KeyValueArgs::value]);
    } catch (nb::python_error &e) {
        log_failure(self, e, "Failed to log parameter " + rt::str(a[KeyValueArgs::key]) + ": ");
    }
    return nb::none();
}

nb::object log_params(Args &a) {
    nb::handle self = a.self();
    if (!has_run(self)) return nb::none();
    try {
        mlflow_fn(self, "log_params")(a[ParamsArgs::params]);
        // Runs only after MLflow accepted the call, so the debug line stands for parameters that
        // were really handed over.
        logger.debug("Logged " + count_of(a[ParamsArgs::params]) + " parameters");
    } catch (nb::python_error &e) {
        log_failure(self, e, "Failed to log parameters: ");
    }
    return nb::none();
}

nb::object log_metric(Args &a) {
    nb::handle self = a.self();
    if (!has_run(self)) return nb::none();
    try {
        using P = MetricArgs;
        // A step of None is passed on as it is, and MLflow then records the value at step 0.
        mlflow_fn(self, "log_metric")(a[P::key], a[P::value], nb::arg("step") = a[P::step]);
    } catch (nb::python_error &e) {
        log_failure(self, e, "Failed to log metric " + rt::str(a[MetricArgs::key]) + ": ");
    }
    return nb::none();
}

nb::object log_metrics(Args &a) {
    nb::handle self = a.self();
    if (!has_run(self)) return nb::none();
    try {
        using P = MetricsArgs;
        mlflow_fn(self, "log_metrics")(a[P::metrics], nb::arg("step") = a[P::step]);
        logger.debug("Logged " + count_of(a[P::metrics]) + " metrics at step " + rt::str(a[P::step]));
    } catch (nb::python_error &e) {
        log_failure(self, e, "Failed to log metrics: ");
    }
    return nb::none();
}

nb::object log_artifact(Args &a) {
    nb::handle self = a.self();
    if (!has_run(self)) return nb::none();
    try {
        // With artifact_path None, MLflow puts the file at the root of the run's artifacts.
        mlflow_fn(self, "log_artifact")(a[ArtifactArgs::local_path], a[ArtifactArgs::artifact_path]);
        logger.info("Logged artifact: " + rt::str(a[ArtifactArgs::local_path]));
    } catch (nb::python_error &e) {
        log_failure(self, e, "Failed to log artifact " + rt::str(a[ArtifactArgs::local_path]) + ": ");
    }
    return nb::none();
}

nb::object log_artifacts(Args &a) {
    nb::handle self = a.self();
    if (!has_run(self)) return nb::none();
    try {
        mlflow_fn(self, "log_artifacts")(a[ArtifactsArgs::local_dir], a[ArtifactsArgs::artifact_path]);
        logger.info("Logged artifacts from directory: " + rt::str(a[ArtifactsArgs::local_dir]));
    } catch (nb::python_error &e) {
        log_failure(self, e, "Failed to log artifacts from " + rt::str(a[ArtifactsArgs::local_dir]) + ": ");
    }
    return nb::none();
}

nb::object log_model(Args &a) {
    nb::handle self = a.self();
    if (!has_run(self)) return nb::none();
    try {
        // Imported inside the try, so a failing import of this submodule is logged and does not
        // stop training.
        nb::object pyfunc = rt::import("mlflow.pyfunc");
        using P = ModelArgs;
        get(pyfunc, "log_model")(nb::arg("artifact_path") = a[P::artifact_path], nb::arg("python_model") = a[P::model],
                                 nb::arg("registered_model_name") = a[P::registered_model_name]);
        logger.info("Logged model to " + rt::str(a[P::artifact_path]));
    } catch (nb::python_error &e) {
        log_failure(self, e, "Failed to log model: ");
    }
    return nb::none();
}

// MLflow raises for a figure type it does not support; that ends up in the log like a failed
// upload.
nb::object log_figure(Args &a) {
    nb::handle self = a.self();
    if (!has_run(self)) return nb::none();
    try {
        mlflow_fn(self, "log_figure")(a[FigureArgs::figure], a[FigureArgs::artifact_file]);
        logger.info("Logged figure: " + rt::str(a[FigureArgs::artifact_file]));
    } catch (nb::python_error &e) {
        log_failure(self, e, "Failed to log figure: ");
    }
    return nb::none();
}

nb::object log_dict(Args &a) {
    nb::handle self = a.self();
    if (!has_run(self)) return nb::none();
    try {
        mlflow_fn(self, "log_dict")(a[DictArgs::dictionary], a[DictArgs::artifact_file]);
        logger.info("Logged dictionary: " + rt::str(a[DictArgs::artifact_file]));
    } catch (nb::python_error &e) {
        log_failure(self, e, "Failed to log dictionary: ");
    }
    return nb::none();
}

nb::object set_tag(Args &a) {
    nb::handle self = a.self();
    if (!has_run(self)) return nb::none();
    try {
        mlflow_fn(self, "set_tag")(a[KeyValueArgs::key], a[KeyValueArgs::value]);
    } catch (nb::python_error &e) {
        log_failure(self, e, "Failed to set tag " + rt::str(a[KeyValueArgs::key]) + ": ");
    }
    return nb::none();
}

// Also called by tracker_system_info through the instance, so the dict it builds passes through
// the same guard and error handling as a caller's tags.
nb::object set_tags(Args &a) {
    nb::handle self = a.self();
    if (!has_run(self)) return nb::none();
    try {
        mlflow_fn(self, "set_tags")(a[TagsArgs::tags]);
        logger.debug("Set " + count_of(a[TagsArgs::tags]) + " tags");
    } catch (nb::python_error &e) {
        log_failure(self, e, "Failed to set tags: ");
    }
    return nb::none();
}

// Shared tail of the logging wrappers' docstrings.
#define QUIET_NOTE "No-op without MLflow or an active run; an MLflow failure is logged, not raised."

void build(nb::module_ m) {
    nb::object none = nb::none();
    // dict is passed as a factory for the tags field, so each MLflowConfig gets its own dict.
    // Dataclasses refuse a plain dict as a default because all instances would share it.
    nb::object dict_type = nb::borrow((PyObject *) &PyDict_Type);
    {
        // Store URLs may carry credentials: kept out of the record's repr.
        nb::object field = rt::import("dataclasses").attr("field");
        nb::object uri = field(nb::arg("default") = nb::str("sqlite:///mlflow.db"), nb::arg("repr") = nb::bool_(false));
        nb::object reg = field(nb::arg("default") = none, nb::arg("repr") = nb::bool_(false));
        rt::ClassBuilder cb(m, "MLflowConfig", {}, "Configuration for MLflow tracking");
        cb.field("tracking_uri", "str", uri)
            .field("experiment_name", "str", nb::str("quantum_ml"))
            .field("registry_uri", "Optional[str]", reg)
            .field("artifact_location", "Optional[str]", none)
            .field("run_name_prefix", "str", nb::str("run"))
            .field("auto_log_models", "bool", nb::bool_(false))
            .field("log_system_metrics", "bool", nb::bool_(true))
            .field_factory("tags", "Dict[str, str]", dict_type);
        // Stored before the tracker class is built, so the default configuration is available to
        // the first tracker constructed.
        S.config_cls.set(cb.build_dataclass());
    }
    rt::ClassBuilder cb(m, "MLflowTracker", {}, "Experiment tracking through MLflow, with a mock mode");
    // _get_or_create_experiment and _log_system_info are registered like the public methods
    // because the constructor and start_run call them by name on the instance, which also lets a
    // subclass replace them.
    cb.method("__init__", rt::sig<InitArgs>({Arg("config").none()}), tracker_init,
              "Point MLflow at config's stores and find or create its experiment.\n\n"
              "config defaults to MLflowConfig(). Without MLflow installed the tracker runs in\n"
              "mock mode: every call is a no-op and no run starts.")
        .method("_get_or_create_experiment", {}, get_or_create)
        .method("start_run",
                rt::sig<StartArgs>({Arg("run_name", Kind::Str).none(), Arg("tags", Kind::Dict).none(),
                                    Arg("nested", Kind::Bool).def(false)}),
                tracker_start_run,
                "Start a run in the experiment; returns its ID, or None when no run was started.\n\n"
                "The run's tags are config.tags updated by tags. Started while a run is active, the\n"
                "new run is nested in it. Mock mode and MLflow failures are logged, not raised.")
        .method("end_run", rt::sig<EndArgs>({Arg("status", Kind::Str).def("FINISHED")}), tracker_end_run,
                "End the innermost run; an outer run becomes current again.")
        .method("_log_system_info", {}, tracker_system_info)
        .method("log_param", rt::sig<KeyValueArgs>({Arg("key", Kind::Str), Arg("value")}), log_param,
                "Log one parameter to the active run.\n\n" QUIET_NOTE)
        .method("log_params", rt::sig<ParamsArgs>({Arg("params", Kind::Dict)}), log_params,
                "Log a dict of parameters to the active run.\n\n" QUIET_NOTE)
        .method("log_metric",
                rt::sig<MetricArgs>({Arg("key", Kind::Str), Arg("value", Kind::Float), Arg("step", Kind::Int).none()}),
                log_metric, "Log one metric value, at step when given, to the active run.\n\n" QUIET_NOTE)
        .method("log_metrics", rt::sig<MetricsArgs>({Arg("metrics", Kind::Dict), Arg("step", Kind::Int).none()}),
                log_metrics, "Log a dict of metric values, at step when given, to the active run.\n\n" QUIET_NOTE)
        .method("log_artifact",
                rt::sig<ArtifactArgs>({Arg("local_path", Kind::Str), Arg("artifact_path", Kind::Str).none()}),
                log_artifact, "Upload a local file to the active run, under artifact_path when given.\n\n" QUIET_NOTE)
        .method("log_artifacts",
                rt::sig<ArtifactsArgs>({Arg("local_dir", Kind::Str), Arg("artifact_path", Kind::Str).none()}),
                log_artifacts,
                "Upload a local directory's files to the active run, under artifact_path when given.\n\n" QUIET_NOTE)
        .method("log_model",
                rt::sig<ModelArgs>({Arg("model"), Arg("artifact_path", Kind::Str).def("model"),
                                    Arg("registered_model_name", Kind::Str).none()}),
                log_model,
                "Log a pyfunc model (pickled: a logged model is only as trusted as its store).\n\n" QUIET_NOTE)
        .method("log_figure", rt::sig<FigureArgs>({Arg("figure"), Arg("artifact_file", Kind::Str)}), log_figure,
                "Save a matplotlib or plotly figure to the active run as artifact_file.\n\n" QUIET_NOTE)
        .method("log_dict", rt::sig<DictArgs>({Arg("dictionary", Kind::Dict), Arg("artifact_file", Kind::Str)}),
                log_dict,
                "Save a dict to the active run as artifact_file (JSON or YAML by its extension).\n\n" QUIET_NOTE)
        .method("set_tag", rt::sig<KeyValueArgs>({Arg("key", Kind::Str), Arg("value", Kind::Str)}), set_tag,
                "Set one tag on the active run.\n\n" QUIET_NOTE)
        .method("set_tags", rt::sig<TagsArgs>({Arg("tags", Kind::Dict)}), set_tags,
                "Set a dict of tags on the active run.\n\n" QUIET_NOTE)
        .method("get_run_id", {}, tracker_get_run_id, "ID of the current run, or None when no run is active.")
        .method("get_experiment_id", {}, tracker_get_experiment_id,
                "ID of the tracker's experiment, or None in mock mode or when it could not be found or created.")
        .property("is_active", tracker_is_active, nullptr, "Whether a run is active.")
        .method("__enter__", {}, tracker_enter, "Start a run with default settings and return the tracker.")
        .method("__exit__", rt::sig<ExitArgs>({Arg("exc_type"), Arg("exc_val"), Arg("exc_tb")}), tracker_exit,
                "End the run: FINISHED, or FAILED when the block raised; the exception propagates.");
    cb.build();
}
#undef QUIET_NOTE

} // namespace

LUMORA_MODULE(ledgerline, m) {
    m.attr("__doc__") = "Experiment tracking over MLflow: experiments, nested runs and logging.";
    build(m);
    // Reports a missing mlflow at load time; the import of mlflow itself waits until a tracker is
    // constructed.
    if (!rt::package_found("mlflow")) warn_missing();
}
