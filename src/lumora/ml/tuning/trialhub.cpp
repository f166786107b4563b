// Hyperparameter tuning through one Optuna study: sampler and pruner chosen by
// name, the caller's objective run through the study, the best trial and the
// trial table read back, and three of Optuna's plots drawn.
#include <lumora/runtime/runtime.hpp>
#include <lumora/tracking/redact.hpp>
#include <lumora/tuning/search.hpp>

#include <string>

namespace rt = lumora::rt;
namespace tn = lumora::tuning;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.ml.tuning.trialhub";
rt::Logger logger(kModule);
// A run that tuned nothing says so, once: at the first import or construction without optuna.
bool warned_missing = false;
// The flag is shared by the module's import and by tuner_init, so a process that imports the
// module without Optuna and then builds several tuners gets this notice a single time. The logger
// warning in tuner_init is separate and repeats for each disabled tuner.
void warn_missing() {
    rt::warn_missing_once(warned_missing, "optuna",
                          "OptunaTuner needs 'optuna', which is not installed: OptunaTuner.optimize returns {} "
                          "without running a trial.");
}

// Carries the OptunaConfig class from build, which sets it, to tuner_init, which calls it for a
// default configuration. It must be filled before a tuner is constructed without a config.
struct State {
    rt::Immortal config_cls;
};
State S;

using tn::attr;
using tn::set_attr;

// Gate for optimize and the plots. Both conditions matter: tuner_init sets study to None before it
// tries to create one, so an available Optuna alone does not mean there is a study to use.
bool has_study(nb::handle self) { return rt::truthy(attr(self, "optuna_available")) && !attr(self, "study").is_none(); }

// The constructor called with the keyword dictionary, as `cls(**kwargs)` would.
nb::object call_with_kwargs(nb::handle cls, nb::handle kwargs) {
    // PyObject_Call needs a real tuple for the positional arguments even when there are none, and
    // an actual dict for the keywords, so other accepted mappings are converted to one below.
    nb::object empty = rt::steal_or_throw(PyTuple_New(0));
    nb::object kw;
    // An exact dict is passed on as it is. Lists and strings also answer yes to PyMapping_Check
    // because they support subscripting, so the sequence test is what sends them to the TypeError.
    if (PyDict_CheckExact(kwargs.ptr())) kw = nb::borrow(kwargs);
    else if (PyMapping_Check(kwargs.ptr()) && !PySequence_Check(kwargs.ptr()))
        kw = rt::steal_or_throw(PyObject_CallOneArg((PyObject *) &PyDict_Type, kwargs.ptr()));
    else
        rt::raise_type_error(std::string("argument after ** must be a mapping, not ") + Py_TYPE(kwargs.ptr())->tp_name);
    return rt::steal_or_throw(PyObject_Call(cls.ptr(), empty.ptr(), kw.ptr()));
}

// Shared by the sampler and pruner factories. The kind string does triple duty: "sampler" selects
// config.sampler, the optuna.samplers namespace and config.sampler_kwargs, so it must match the
// config's field names as well as Optuna's module names.
nb::object create_from_table(nb::handle self, const char *kind, const char *const *names, size_t n_names,
                             const char *no_kwargs, const char *fallback, const char *fallback_label) {
    nb::object cfg = attr(self, "config");
    nb::object name = attr(cfg, kind);
    nb::object ns = attr(attr(self, "optuna"), (std::string(kind) + "s").c_str());
    // The table is a flat list of pairs, accepted name then class name, and n_names counts
    // strings, not pairs. For "CMA-ES" the match comes at i = 2 and the class is names[3],
    // "CmaEsSampler". A new entry must add two strings and raise the count passed by the caller.
    for (size_t i = 0; i < n_names; i += 2) {
        // The type test keeps an object that merely compares equal to a name from being accepted;
        // the setting has to be a real string.
        if (rt::equal(name, nb::str(names[i])) && PyUnicode_Check(name.ptr())) {
            nb::object cls = attr(ns, names[i + 1]);
            // The entry named by no_kwargs is built bare, so whatever the config holds in its
            // keyword dictionary is ignored for it instead of being passed to a constructor that
            // takes no arguments.
            if (no_kwargs && std::string(names[i]) == no_kwargs) return cls();
            return call_with_kwargs(cls, attr(cfg, (std::string(kind) + "_kwargs").c_str()));
        }
    }
    // An unknown name is not an error. Matching is by exact spelling, so "tpe" in lower case ends
    // here and yields a TPESampler with Optuna's defaults; the config's keyword dictionary is not
    // applied to the fallback.
    logger.warning("Unknown " + std::string(kind) + " '" + rt::str(name) + "', using " + fallback_label);
    return attr(ns, fallback)();
}

// GridSampler cannot be built without a search space, so choosing "Grid" requires one in
// sampler_kwargs.
const char *const kSamplers[] = {"TPE",  "TPESampler",  "CMA-ES", "CmaEsSampler",
                                 "Grid", "GridSampler", "Random", "RandomSampler"};
// Pruners are configured by their Optuna class names, so both halves of a pair are equal here. The
// doubling keeps the layout that create_from_table steps through.
const char *const kPruners[] = {"MedianPruner",
                                "MedianPruner",
                                "PercentilePruner",
                                "PercentilePruner",
                                "SuccessiveHalvingPruner",
                                "SuccessiveHalvingPruner",
                                "HyperbandPruner",
                                "HyperbandPruner",
                                "NopPruner",
                                "NopPruner"};

nb::object create_sampler(Args &a) {
    return create_from_table(a.self(), "sampler", kSamplers, 8, nullptr, "TPESampler", "TPE");
}
nb::object create_pruner(Args &a) {
    return create_from_table(a.self(), "pruner", kPruners, 10, "NopPruner", "MedianPruner", "MedianPruner");
}

// Supplies the text to redact from an error message. It runs while another failure is being
// reported, so a missing storage attribute is cleared and gives an empty string instead of
// replacing that failure. A storage object that is not a string gives an empty string too.
std::string storage_text(nb::handle cfg) {
    PyObject *s = PyObject_GetAttrString(cfg.ptr(), "storage");
    if (!s) {
        PyErr_Clear();
        return {};
    }
    nb::object so = nb::steal(s);
    if (!PyUnicode_Check(so.ptr())) return {};
    return rt::str(so);
}

nb::object create_study(Args &a) {
    nb::handle self = a.self();
    // A disabled tuner leaves here with study still None, which is the state the getters and
    // has_study test for.
    if (!rt::truthy(attr(self, "optuna_available"))) return nb::none();
    nb::object cfg = attr(self, "config");
    try {
        // The factories are called as Python methods on self, so a subclass that overrides
        // _create_sampler or _create_pruner changes what the study gets. They run inside the try,
        // so a bad keyword dictionary is reported as a failure to create the study.
        nb::object sampler = rt::steal_or_throw(PyObject_CallMethod(self.ptr(), "_create_sampler", nullptr));
        nb::object pruner = rt::steal_or_throw(PyObject_CallMethod(self.ptr(), "_create_pruner", nullptr));
        // With persistent storage and load_if_exists left False, Optuna raises when a study of
        // this name is already stored; with True it continues that study and its earlier trials.
        nb::object study = attr(attr(self, "optuna"), "create_study")(
            nb::arg("study_name") = attr(cfg, "study_name"), nb::arg("direction") = attr(cfg, "direction"),
            nb::arg("sampler") = sampler, nb::arg("pruner") = pruner, nb::arg("storage") = attr(cfg, "storage"),
            nb::arg("load_if_exists") = attr(cfg, "load_if_exists"));
        // Stored after create_study has succeeded, so a failure leaves the previous value of
        // self.study in place.
        set_attr(self, "study", study);
        logger.info("Created Optuna study: " + rt::str(attr(cfg, "study_name")));
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // without being logged as a study failure. The other handlers in this module use the same
        // test.
        if (!e.matches(PyExc_Exception)) throw;
        // The storage URL may carry a password: it never reaches the log.
        logger.error("Failed to create study: " + lumora::tracking::redact_text(rt::str(e.value()), storage_text(cfg)));
        throw;
    }
    return nb::none();
}

LUMORA_ARGS(InitArgs, self, config);

nb::object tuner_init(Args &a) {
    nb::handle self = a.self();
    // Any falsy config, not just None, is replaced by a default OptunaConfig. The tuner's config
    // is read again on each optimize call, so later changes to n_trials, timeout or n_jobs take
    // effect, while sampler, pruner and storage are read when _create_study runs.
    nb::object cfg = rt::truthy(a[InitArgs::config]) ? nb::borrow(a[InitArgs::config]) : S.config_cls.get()();
    set_attr(self, "config", cfg);
    nb::object optuna;
    try {
        optuna = rt::import("optuna");
    } catch (nb::python_error &e) {
        // Just a failed import turns the tuner into a disabled one. Another error raised while
        // Optuna loads is passed to the caller.
        if (!e.matches(PyExc_ImportError)) throw;
        logger.warning(
            "Optuna not available. Install with: pip install optuna\nTuner will not function without Optuna.");
        warn_missing();
        // All three attributes are set even in the disabled state, because the other methods read
        // them without checking that they exist.
        set_attr(self, "optuna", nb::none());
        set_attr(self, "optuna_available", nb::bool_(false));
        set_attr(self, "study", nb::none());
        return nb::none();
    }
    set_attr(self, "optuna", optuna);
    // This has to be set before _create_study is called, since that method returns without
    // creating anything while the flag is false.
    set_attr(self, "optuna_available", nb::bool_(true));
    nb::object olog = attr(optuna, "logging");
    // This changes Optuna's verbosity for the whole process, not just for this tuner: its
    // per-trial INFO messages are silenced.
    attr(olog, "set_verbosity")(attr(olog, "WARNING"));
    set_attr(self, "study", nb::none());
    // An error here leaves the constructor, so a tuner whose study could not be created is not
    // handed to the caller.
    rt::steal_or_throw(PyObject_CallMethod(self.ptr(), "_create_study", nullptr));
    logger.info("OptunaTuner initialized: study='" + rt::str(attr(cfg, "study_name")) +
                "', direction=" + rt::str(attr(cfg, "direction")));
    return nb::none();
}

// A record value read as the declared integer: None, an int, or a number truncated.
nb::object declared_int(nb::handle v) {
    // None stays None, which Optuna reads as no limit. A bool is not an exact int and goes on to
    // the conversion, so True becomes 1; 3.7 becomes 3, and the string "10" is refused because str
    // is not a number.
    if (v.is_none() || PyLong_CheckExact(v.ptr())) return nb::borrow(v);
    if (!PyNumber_Check(v.ptr()) || PyComplex_Check(v.ptr()))
        rt::raise_type_error(std::string("Expected int, got ") + Py_TYPE(v.ptr())->tp_name);
    return rt::steal_or_throw(PyNumber_Long(v.ptr()));
}

LUMORA_ARGS(OptimizeArgs, self, objective, n_trials, timeout, callbacks);

nb::object tuner_optimize(Args &a) {
    nb::handle self = a.self();
    if (!has_study(self)) {
        logger.error("Optuna not available or study not created");
        return nb::dict();
    }
    nb::object cfg = attr(self, "config");
    // Zero counts as not given, so optimize(f, n_trials=0) runs the config's count, 100 by
    // default, instead of no trials. The timeout, which Optuna takes in seconds, follows the same
    // rule.
    nb::object n_trials = rt::truthy(a[OptimizeArgs::n_trials]) ? nb::borrow(a[OptimizeArgs::n_trials])
                                                                : declared_int(attr(cfg, "n_trials"));
    nb::object timeout = rt::truthy(a[OptimizeArgs::timeout]) ? nb::borrow(a[OptimizeArgs::timeout])
                                                              : declared_int(attr(cfg, "timeout"));
    nb::object n_jobs = attr(cfg, "n_jobs");
    logger.info("Starting optimization: n_trials=" + rt::str(n_trials) + ", timeout=" + rt::str(timeout) +
                ", n_jobs=" + rt::str(n_jobs));
    try {
        nb::object study = attr(self, "study");
        // The call blocks until the trials or the time run out. With n_jobs above 1 Optuna runs
        // trials in threads, so the objective must then tolerate being called concurrently.
        attr(study, "optimize")(a[OptimizeArgs::objective], nb::arg("n_trials") = n_trials,
                                nb::arg("timeout") = timeout, nb::arg("n_jobs") = n_jobs,
                                nb::arg("callbacks") = a[OptimizeArgs::callbacks],
                                nb::arg("show_progress_bar") = nb::bool_(true));
        // Optuna raises ValueError here when no trial has completed, for example when all were
        // pruned. Being inside the try, that case is logged and raised like an error of the
        // objective.
        nb::object best = attr(study, "best_trial");
        nb::object params = attr(best, "params");
        nb::object value = attr(best, "value");
        logger.info("Optimization complete. Best value: " + tn::fmt6(value) + ", Best params: " + rt::str(params));
        return tn::declared(params, &PyDict_Type, "dict");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger.error("Error during optimization: " + rt::str(e.value()));
        throw;
    }
}

// The getters test just for a None study, which also covers the disabled tuner. On a study without
// a completed trial Optuna's own ValueError reaches the caller, so an empty dict means no study,
// not no result.
nb::object get_best_params(Args &a) {
    nb::object study = attr(a.self(), "study");
    if (study.is_none()) return nb::dict();
    return tn::declared(attr(study, "best_params"), &PyDict_Type, "dict");
}
nb::object get_best_value(Args &a) {
    nb::object study = attr(a.self(), "study");
    if (study.is_none()) return nb::none();
    return tn::declared_float(attr(study, "best_value"));
}
nb::object get_best_trial(Args &a) {
    nb::object study = attr(a.self(), "study");
    if (study.is_none()) return nb::none();
    return attr(study, "best_trial");
}
nb::object get_trials(Args &a) {
    nb::object study = attr(a.self(), "study");
    if (study.is_none()) return nb::list();
    return tn::declared(attr(study, "trials"), &PyList_Type, "list");
}
nb::object get_trials_dataframe(Args &a) {
    nb::object study = attr(a.self(), "study");
    if (study.is_none()) return nb::none();
    return attr(study, "trials_dataframe")();
}

bool ends_with_html(const std::string &p) {
    // Without this test p.size() - 5 would wrap around for a short name, since sizes are unsigned,
    // and substr would throw.
    if (p.size() < 5) return false;
    std::string tail = p.substr(p.size() - 5);
    // Lowering the copied tail makes "Plot.HTML" match while the path itself keeps its case. The
    // unsigned char cast matters because tolower is undefined for negative char values, which
    // bytes of non-ASCII names can have.
    for (char &c : tail) c = (char) std::tolower((unsigned char) c);
    return tail == ".html";
}

// The plot_* methods.
LUMORA_ARGS(PlotArgs, self, save_path);

nb::object plot(Args &a, const char *fn, const char *saved, const char *error) {
    nb::handle self = a.self();
    if (!has_study(self)) {
        logger.warning("Cannot plot: Optuna not available or no study");
        return nb::none();
    }
    try {
        // Imported on use and inside the try, so a missing plotting dependency costs the caller a
        // logged error on this call and does not affect tuning.
        nb::object vis = rt::import("optuna.visualization");
        nb::object fig = attr(vis, fn)(attr(self, "study"));
        // An empty path is treated like None and shows the figure. The length macro works on str
        // objects alone, so it relies on save_path being declared as Kind::Str in the method
        // table.
        if (!a.is_none(PlotArgs::save_path) && PyUnicode_GET_LENGTH(a[PlotArgs::save_path].ptr()) > 0) {
            std::string path = rt::str(a[PlotArgs::save_path]);
            // An image exporter cannot write HTML; the figure's own HTML writer can.
            attr(fig, ends_with_html(path) ? "write_html" : "write_image")(a[PlotArgs::save_path]);
            logger.info(std::string(saved) + path);
        } else {
            attr(fig, "show")();
        }
    } catch (nb::python_error &e) {
        // Ordinary errors end here after logging and the method returns None, so a caller cannot
        // tell from the result whether the file was written.
        if (!e.matches(PyExc_Exception)) throw;
        logger.error(std::string(error) + rt::str(e.value()));
    }
    return nb::none();
}

nb::object plot_history(Args &a) {
    return plot(a, "plot_optimization_history", "Saved optimization history to ",
                "Error plotting optimization history: ");
}
nb::object plot_importances(Args &a) {
    return plot(a, "plot_param_importances", "Saved parameter importances to ",
                "Error plotting parameter importances: ");
}
nb::object plot_parallel(Args &a) {
    return plot(a, "plot_parallel_coordinate", "Saved parallel coordinate plot to ",
                "Error plotting parallel coordinate: ");
}

nb::object tuner_repr(Args &a) {
    nb::handle self = a.self();
    nb::object study = attr(self, "study");
    std::string name = rt::str(attr(attr(self, "config"), "study_name"));
    std::string s;
    // The count covers all trials the study holds, including failed and pruned ones and those
    // loaded from storage. The name comes from the config, so it can be printed for a disabled
    // tuner too.
    if (rt::truthy(study))
        s = "OptunaTuner(study='" + name + "', n_trials=" + std::to_string(rt::length(attr(study, "trials"))) + ")";
    else s = "OptunaTuner(study='" + name + "', not initialized)";
    return rt::text(s);
}

void build(nb::module_ m) {
    nb::object none = nb::none();
    nb::object dict_type = nb::borrow((PyObject *) &PyDict_Type);
    {
        // The storage field is built with repr=False so that the URL, which may hold a password,
        // does not show up when a config is printed.
        nb::object hidden =
            rt::import("dataclasses").attr("field")(nb::arg("default") = none, nb::arg("repr") = nb::bool_(false));
        rt::ClassBuilder cb(m, "OptunaConfig", {}, "Configuration for Optuna tuning");
        // The two keyword dictionaries use a factory so that configs do not share one mutable
        // dict; the remaining defaults are immutable and can be plain values.
        cb.field("study_name", "str", nb::str("quantum_ml_study"))
            .field("direction", "str", nb::str("minimize"))
            .field("n_trials", "int", rt::py_int(100))
            .field("timeout", "Optional[int]", none)
            .field("n_jobs", "int", rt::py_int(1))
            .field("sampler", "str", nb::str("TPE"))
            .field("pruner", "str", nb::str("MedianPruner"))
            .field("load_if_exists", "bool", nb::bool_(false))
            .field("storage", "Optional[str]", hidden)
            .field_factory("sampler_kwargs", "Dict[str, Any]", dict_type)
            .field_factory("pruner_kwargs", "Dict[str, Any]", dict_type);
        S.config_cls.set(cb.build_dataclass());
    }
    rt::ClassBuilder cb(m, "OptunaTuner", {},
                        "Hyperparameter tuning through an Optuna study.\n\n"
                        "The study is created once, at construction, from config (an OptunaConfig; None uses\n"
                        "the defaults). Without Optuna installed the tuner is built disabled: optimize returns\n"
                        "{}, the getters return empty results and the plots do nothing.");
    cb.method("__init__", rt::sig<InitArgs>({Arg("config").none()}), tuner_init)
        .method("_create_study", {}, create_study)
        .method("_create_sampler", {}, create_sampler)
        .method("_create_pruner", {}, create_pruner)
        .method("optimize",
                rt::sig<OptimizeArgs>({Arg("objective"), Arg("n_trials", Kind::Int).none(),
                                       Arg("timeout", Kind::Int).none(), Arg("callbacks", Kind::List).none()}),
                tuner_optimize,
                "Run the objective through the study; returns the best parameters.\n\n"
                "n_trials and timeout fall back to the config's when None or 0. More trials are added\n"
                "to the same study on every call. An error of the study or the objective is logged and\n"
                "raised; without Optuna the call logs an error and returns {}.")
        .method("get_best_params", {}, get_best_params, "The study's best parameters, or {} without a study.")
        .method("get_best_value", {}, get_best_value, "The study's best value as a float, or None without a study.")
        .method("get_best_trial", {}, get_best_trial, "The study's best trial, or None without a study.")
        .method("get_trials", {}, get_trials, "Every trial of the study, or [] without a study.")
        .method("get_trials_dataframe", {}, get_trials_dataframe,
                "The study's trial table (a pandas DataFrame), or None without a study.")
        .method("plot_optimization_history", rt::sig<PlotArgs>({Arg("save_path", Kind::Str).none()}), plot_history,
                "Plot the objective value of each trial.\n\n"
                "With a non-empty save_path the figure is written there (HTML for a .html path, otherwise\n"
                "an image); without one it is shown. Errors are logged, not raised; returns None.")
        .method("plot_param_importances", rt::sig<PlotArgs>({Arg("save_path", Kind::Str).none()}), plot_importances,
                "Plot the importance of each parameter.\n\n"
                "With a non-empty save_path the figure is written there (HTML for a .html path, otherwise\n"
                "an image); without one it is shown. Errors are logged, not raised; returns None.")
        .method("plot_parallel_coordinate", rt::sig<PlotArgs>({Arg("save_path", Kind::Str).none()}), plot_parallel,
                "Plot the trials as a parallel-coordinate chart of parameters and value.\n\n"
                "With a non-empty save_path the figure is written there (HTML for a .html path, otherwise\n"
                "an image); without one it is shown. Errors are logged, not raised; returns None.")
        .method("__repr__", {}, tuner_repr);
    cb.build();
}

} // namespace

LUMORA_MODULE(trialhub, m) {
    m.attr("__doc__") = "Hyperparameter tuning through an Optuna study, with its trial table and plots.";
    build(m);
    // Reports the absence at import, before a tuner exists. The module still loads, and its
    // classes can be used in the disabled state.
    if (!rt::package_found("optuna")) warn_missing();
}
