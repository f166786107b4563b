// Bayesian optimisation through the bayesian-optimization package, with a
// seeded uniform random search of its own when the package is missing.
#include <lumora/runtime/runtime.hpp>
#include <lumora/tuning/search.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace tn = lumora::tuning;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Exposes a Python class, BayesianOptimizer, that tunes parameters within bounds by one of two
// roads. The constructor tries to import bayes_opt and records the outcome in bayes_opt_available;
// optimize reads that flag and either drives the package or calls _dicewalk_fallback, which draws
// uniformly. Both roads append to the same results list and leave their outcome in best_params and
// best_score. Scores are recorded with the objective's own sign, though the package sees them
// negated under "min".
constexpr const char *kModule = "lumora.ml.tuning.priorwalk";
rt::Logger logger(kModule);
// A run that searched at random instead says so, once: at the first import or construction
// without bayes_opt.
bool warned_missing = false;
void warn_missing() {
    rt::warn_missing_once(warned_missing, "bayes_opt",
                          "BayesianOptimizer needs 'bayes_opt', which is not installed: BayesianOptimizer.optimize "
                          "falls back to random search.");
}

// Reads the attribute at the time of the call, so a value assigned to it after construction takes
// effect at the next optimisation.
long long int_attr(nb::handle self, const char *name) { return rt::as_int(tn::attr(self, name), name); }

LUMORA_ARGS(InitArgs, self, param_bounds, scoring, random_seed, verbose, n_init_points);

// A missing package is not an error here: the object is still built, and only the flag differs.
// The check is made for each new object, so installing the package later does not change those
// already built.
nb::object bayes_init(Args &a) {
    nb::handle self = a.self();
    tn::check_scoring(a[InitArgs::scoring]);
    tn::set_attr(self, "param_bounds", a[InitArgs::param_bounds]);
    tn::set_attr(self, "scoring", a[InitArgs::scoring]);
    tn::set_attr(self, "random_seed", a[InitArgs::random_seed]);
    tn::set_attr(self, "verbose", a[InitArgs::verbose]);
    tn::set_attr(self, "n_init_points", a[InitArgs::n_init_points]);
    bool ok = true;
    try {
        nb::object mod = rt::import("bayes_opt");
        // Called through the C API because a null result leaves the Python error set, where its
        // type can be tested. Only AttributeError is turned into "not available"; any other error
        // is thrown on.
        PyObject *cls = PyObject_GetAttrString(mod.ptr(), "BayesianOptimization");
        if (!cls) {
            // `from bayes_opt import BayesianOptimization` reports a missing name as ImportError.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            ok = false;
        } else {
            // The attribute exists only when the class was found, so bayes_opt_available has to be
            // tested before it is read. PyObject_GetAttrString returns a new reference, which
            // steal takes over.
            tn::set_attr(self, "BayesianOptimization", nb::steal(cls));
        }
    } catch (nb::python_error &e) {
        // Also catches ModuleNotFoundError, a subclass of ImportError. If the package is present
        // but fails on import with some other error, that error reaches the caller.
        if (!e.matches(PyExc_ImportError)) throw;
        ok = false;
    }
    if (!ok) {
        logger.warning("bayesian-optimization not available. Install with: pip install bayesian-optimization\n"
                       "Falling back to random search.");
        warn_missing();
    }
    tn::set_attr(self, "bayes_opt_available", nb::bool_(ok));
    tn::set_attr(self, "results", nb::list());
    tn::set_attr(self, "best_params", nb::none());
    tn::set_attr(self, "best_score", nb::none());
    logger.info("BayesianOptimizer initialized: " + std::to_string(rt::length(a[InitArgs::param_bounds])) +
                " parameters");
    return nb::none();
}

// optimize and _dicewalk_fallback.
LUMORA_ARGS(OptimizeArgs, self, objective_fn, n_trials);

// On the package road, best_params and best_score are written only after maximize has returned,
// while results grows with each call of the objective. The fallback road updates all three as it
// goes.
nb::object bayes_optimize(Args &a) {
    nb::handle self = a.self();
    nb::object objective = nb::borrow(a[OptimizeArgs::objective_fn]);
    long long n_trials = a.to_int(OptimizeArgs::n_trials);
    if (!rt::truthy(tn::attr(self, "bayes_opt_available"))) {
        nb::object name = nb::str("_dicewalk_fallback");
        // The closing nullptr marks the end of the variable argument list and must stay. The
        // temporary integer made from n_trials lives until the whole expression is done, so its
        // pointer remains valid during the call.
        nb::object r = rt::steal_or_throw(
            PyObject_CallMethodObjArgs(self.ptr(), name.ptr(), objective.ptr(), rt::py_int(n_trials).ptr(), nullptr));
        return tn::declared(r, &PyTuple_Type, "tuple");
    }
    long long verbose = int_attr(self, "verbose");
    if (verbose > 0) logger.info("Starting Bayesian optimization with " + std::to_string(n_trials) + " trials");
    bool minimize = tn::is_min(self);
    // Answered without building the optimizer, since the package would call the objective at least
    // once. The early return also guarantees that n_trials is at least 1 in the budget split
    // below.
    if (n_trials <= 0) {
        tn::set_attr(self, "best_params", nb::none());
        tn::set_attr(self, "best_score", tn::worst_score(minimize));
        return rt::steal_or_throw(PyTuple_Pack(2, Py_None, tn::attr(self, "best_score").ptr()));
    }
    // An nb::handle owns nothing, so the lambda captures owning objects for self and the
    // objective. They then stay alive as long as the wrapped function does, whoever holds it.
    nb::object owner = nb::borrow(self);
    rt::FunctionSpec spec;
    spec.name = "wrapped_objective";
    spec.qualname = "BayesianOptimizer.optimize.<locals>.wrapped_objective";
    spec.module = kModule;
    // The package passes each parameter as a keyword argument, while the objective expects one
    // dict. Accepting arbitrary keywords lets the wrapper gather them whatever the parameters are
    // called.
    spec.var_kwargs = true;
    nb::object wrapped = rt::make_function(std::move(spec), [owner, objective, minimize](Args &w) -> nb::object {
        nb::object params = rt::steal_or_throw(PyDict_Copy(w.kwargs.ptr()));
        nb::object score = rt::steal_or_throw(PyObject_CallOneArg(objective.ptr(), params.ptr()));
        // Recorded before the sign is changed, so the list holds the scores as the objective
        // returned them. The -1 stands in place of a trial number; records of this class hold only
        // params and score.
        tn::append(tn::attr(owner, "results"), tn::trial_record(tn::shallow_copy(params), score, -1));
        // The package only maximises. Under "min", scores 0.2 and 0.5 become -0.2 and -0.5, so the
        // smaller original score wins; the -0.2 is negated again below to report 0.2.
        return minimize ? rt::neg(score) : score;
    });
    // The package always probes at least one random point: spend exactly n_trials calls.
    long long n_init = int_attr(self, "n_init_points");
    // The random probes come out of the n_trials budget. With n_init_points at 5, 50 trials split
    // into 5 and 45, and 3 trials into 3 and 0; with n_init_points at 0, 50 trials split into 1
    // and 49. As n_trials is at least 1 here, n_iter cannot be negative.
    long long init_points = std::max(1LL, std::min(n_init, n_trials));
    long long n_iter = n_trials - init_points;
    // The package's verbosity runs one step behind this class's: 1 logs here but passes 0 on, and
    // 2 passes 1. The floor at 0 keeps a setting of 0 from being passed as -1.
    nb::object opt = tn::attr(self, "BayesianOptimization")(
        nb::arg("f") = wrapped, nb::arg("pbounds") = tn::attr(self, "param_bounds"),
        nb::arg("random_state") = tn::attr(self, "random_seed"),
        nb::arg("verbose") = rt::py_int(std::max(0LL, verbose - 1)));
    // All objective calls happen inside this one. The wrapper catches nothing, so an exception
    // from the objective is not logged as a failed trial.
    tn::attr(opt, "maximize")(nb::arg("init_points") = rt::py_int(init_points), nb::arg("n_iter") = rt::py_int(n_iter));
    nb::object mx = tn::attr(opt, "max");
    nb::object best_params = rt::steal_or_throw(PyObject_GetItem(mx.ptr(), nb::str("params").ptr()));
    nb::object target = rt::steal_or_throw(PyObject_GetItem(mx.ptr(), nb::str("target").ptr()));
    nb::object best_score = minimize ? rt::neg(target) : target;
    tn::set_attr(self, "best_params", best_params);
    tn::set_attr(self, "best_score", best_score);
    if (verbose > 0)
        logger.info("Optimization complete. Best score: " + tn::fmt6(best_score) +
                    ", Best params: " + rt::repr(best_params));
    return rt::steal_or_throw(PyTuple_Pack(2, best_params.ptr(), best_score.ptr()));
}

// `low, high = bound`, with the interpreter's unpacking errors.
std::pair<nb::object, nb::object> unpack_pair(nb::handle bound) {
    // Only a TypeError is reworded, so that a bound of 5 reports "cannot unpack non-iterable int
    // object". Errors of other types raised while making the iterator pass unchanged.
    PyObject *it = PyObject_GetIter(bound.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            rt::raise_type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(bound.ptr())->tp_name +
                                 " object");
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    std::vector<nb::object> got;
    // Stops after three items, which is enough to know there are too many, so even an endless
    // iterator is handled.
    while (got.size() < 3) {
        PyObject *x = PyIter_Next(iter.ptr());
        if (!x) {
            // PyIter_Next returns null both at the end and on failure; only a pending error tells
            // them apart. Without this test a failing iterator would be reported as too short.
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        got.push_back(nb::steal(x));
    }
    if (got.size() > 2) rt::raise_value_error("too many values to unpack (expected 2)");
    if (got.size() < 2)
        rt::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(got.size()) + ")");
    return {got[0], got[1]};
}

// Whether fn(params) binds to fn's signature; true when the signature cannot be read.
bool takes_one_argument(nb::handle fn) {
    // An object that cannot be called gives false, which makes the fallback rethrow its TypeError
    // at the first trial.
    if (!PyCallable_Check(fn.ptr())) return false;
    nb::object sig;
    try {
        // Some built-in callables offer no signature and make inspect raise. The answer is then
        // true, so the fallback treats their errors as ordinary failed trials.
        sig = rt::import("inspect").attr("signature")(fn);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
    try {
        // bind matches arguments to parameters without calling the function, so None will do in
        // place of the dict. A function with two required parameters fails here with TypeError and
        // gives false; one with a second, optional parameter gives true.
        sig.attr("bind")(nb::none());
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return !e.matches(PyExc_TypeError);
    }
}

// Builds a new generator from random_seed on each call. With an integer seed and unchanged bounds,
// repeated calls therefore draw the same points, unlike RandomSearch, which keeps one generator
// for its lifetime.
nb::object bayes_fallback(Args &a) {
    nb::handle self = a.self();
    nb::handle objective = a[OptimizeArgs::objective_fn];
    long long n_trials = a.to_int(OptimizeArgs::n_trials);
    logger.info("Using random search fallback");
    nb::object rng = rt::numpy_random().attr("RandomState")(tn::attr(self, "random_seed"));
    nb::object uniform = tn::attr(rng, "uniform");
    bool minimize = tn::is_min(self);
    nb::object best = tn::worst_score(minimize);
    tn::set_attr(self, "best_score", best);
    // A search's best parameters belong to that search alone.
    tn::set_attr(self, "best_params", nb::none());
    // Folds the log level into the flag so that the message for a new best is not formatted when
    // it would not be shown.
    bool verbose = int_attr(self, "verbose") > 0 && logger.enabled(rt::Logger::INFO);
    nb::object results = tn::attr(self, "results");
    for (long long trial = 0; trial < n_trials; ++trial) {
        rt::check_signals_every((size_t) trial, 256);
        // The bounds are read again at each trial, so a change the objective makes to param_bounds
        // applies from the next trial on. Values are drawn in dict order, which ties each
        // parameter to its place in the random stream.
        auto bounds = rt::dict_items(tn::attr(self, "param_bounds"));
        nb::object params = rt::steal_or_throw(PyDict_New());
        for (auto &kv : bounds) {
            // Done outside the try block, so a bound that is not a pair ends the call at the first
            // trial instead of being logged n_trials times.
            auto lh = unpack_pair(kv.second);
            nb::object v = uniform(lh.first, lh.second);
            rt::check(PyDict_SetItem(params.ptr(), kv.first.ptr(), v.ptr()) == 0);
        }
        try {
            nb::object score = rt::steal_or_throw(PyObject_CallOneArg(objective.ptr(), params.ptr()));
            tn::append(results, tn::trial_record(params, score, -1));
            if (tn::better(score, best, minimize)) {
                best = score;
                tn::set_attr(self, "best_score", score);
                tn::set_attr(self, "best_params", tn::shallow_copy(params));
                if (verbose) logger.info("Trial " + std::to_string(trial) + ": New best = " + tn::fmt6(score));
            }
        } catch (nb::python_error &e) {
            // Lets KeyboardInterrupt and SystemExit end the run before any logging is considered.
            if (!e.matches(PyExc_Exception)) throw;
            // An objective that cannot take the parameters fails the same way at every trial;
            // the package's road raises it, and so does this one.
            if (e.matches(PyExc_TypeError) && !takes_one_argument(objective)) throw;
            // A TypeError raised inside an objective that does accept one argument also arrives
            // here and costs only that trial.
            logger.error("Error in trial " + std::to_string(trial) + ": " + rt::str(e.value()));
        }
    }
    nb::object bp = tn::attr(self, "best_params"), bs = tn::attr(self, "best_score");
    return rt::steal_or_throw(PyTuple_Pack(2, bp.ptr(), bs.ptr()));
}

nb::object bayes_best_params(Args &a) { return tn::declared(tn::attr(a.self(), "best_params"), &PyDict_Type, "dict"); }

void build(nb::module_ m) {
    rt::ClassBuilder cb(m, "BayesianOptimizer", {},
                        "Bayesian optimisation of continuous hyperparameters.\n\n"
                        "Uses the bayesian-optimization package when it is installed, otherwise a seeded\n"
                        "uniform random search over the same bounds.\n\n"
                        "Args:\n"
                        "    param_bounds: parameter name to its (low, high) bounds\n"
                        "    scoring: \"max\" or \"min\"\n"
                        "    random_seed: seed of the package's optimizer or of the fallback's RandomState\n"
                        "    verbose: 0 is quiet, 1 logs progress, 2 and above also make the package verbose\n"
                        "    n_init_points: random probes before the model guides the search (capped at\n"
                        "        n_trials, at least 1)");
    // The scoring default is "max" here, whereas RandomSearch and GridSearch default to "min".
    // verbose is an integer level instead of a flag, because optimize passes a reduced value on to
    // the package.
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("param_bounds", Kind::Dict), Arg("scoring", Kind::Str).def("max"),
                                 Arg("random_seed", Kind::Int).none(), Arg("verbose", Kind::Int).def(1),
                                 Arg("n_init_points", Kind::Int).def(5)}),
              bayes_init)
        .method("optimize", rt::sig<OptimizeArgs>({Arg("objective_fn"), Arg("n_trials", Kind::Int).def(50)}),
                bayes_optimize,
                "Tune the parameters over n_trials objective calls; returns (best_params, best_score).\n\n"
                "objective_fn takes a dict of parameter values. Under \"min\" the package maximises the\n"
                "negated score and best_score is turned back. With the package an objective that raises\n"
                "ends the call; in the fallback the trial is logged and skipped, except for the TypeError\n"
                "of an objective that cannot be called with one argument, which ends the call there too.")
        .method("_dicewalk_fallback", rt::sig<OptimizeArgs>({Arg("objective_fn"), Arg("n_trials", Kind::Int)}),
                bayes_fallback)
        .method("get_results", {}, tn::query_results,
                "The trial records (dicts of params and score) of every optimisation so far.\n\n"
                "The live list, not a copy; it is never cleared.")
        .method("get_best_params", {}, bayes_best_params,
                "The best parameters of the last optimisation; None before one or when no trial succeeded.")
        .method("get_best_score", {}, tn::query_best_score,
                "The best score of the last optimisation as a float (infinite when no trial succeeded),\n"
                "or None before the first one.");
    cb.build();
}

} // namespace

LUMORA_MODULE(priorwalk, m) {
    m.attr("__doc__") = "Bayesian optimisation, with a seeded random search when the package is missing.";
    build(m);
    // Runs after the class is registered and raises nothing itself for a missing package, as the
    // class can still work through its fallback. The constructor shares the same flag and so does
    // not repeat the warning.
    if (!rt::package_found("bayes_opt")) warn_missing();
}
