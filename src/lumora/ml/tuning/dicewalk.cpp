// Random search: parameter configurations drawn from the object's own seeded
// RandomState, each evaluated and recorded, the best kept.
#include <lumora/runtime/runtime.hpp>
#include <lumora/tuning/search.hpp>

#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace tn = lumora::tuning;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Exposes a Python class, RandomSearch, whose state lives in attributes on the instance. search
// asks for one configuration per trial through _sample_params, which in turn calls
// _sample_parameter for each entry of the distribution dict; both are looked up by name on the
// object. The draws come from the single rng made at construction, so a second search continues
// the random stream instead of repeating it. results grows across searches, while best_params and
// best_score are reset when a search starts.
constexpr const char *kModule = "lumora.ml.tuning.dicewalk";
rt::Logger logger(kModule);

// The names listed here become the indices, such as InitArgs::scoring, by which the function reads
// its arguments.
LUMORA_ARGS(InitArgs, self, param_distributions, scoring, random_seed, verbose);

// The scoring check comes before the first attribute is set, so a value it rejects leaves none of
// them on the object. The distribution records are stored unread: a short record or an unknown
// kind shows up only when it is sampled.
nb::object random_init(Args &a) {
    nb::handle self = a.self();
    tn::check_scoring(a[InitArgs::scoring]);
    tn::set_attr(self, "param_distributions", a[InitArgs::param_distributions]);
    tn::set_attr(self, "scoring", a[InitArgs::scoring]);
    tn::set_attr(self, "verbose", a[InitArgs::verbose]);
    tn::set_attr(self, "rng", rt::numpy_random().attr("RandomState")(a[InitArgs::random_seed]));
    // Created once here; search only appends to it, which is how the records of several searches
    // end up in one list.
    tn::set_attr(self, "results", nb::list());
    tn::set_attr(self, "best_params", nb::none());
    tn::set_attr(self, "best_score", nb::none());
    logger.info("RandomSearch initialized: " + std::to_string(rt::length(a[InitArgs::param_distributions])) +
                " parameters, seed=" + rt::str(a[InitArgs::random_seed]));
    return nb::none();
}

// Marked noreturn because the callers go straight on to read the tuple items whose presence the
// length check has just established.
[[noreturn]] void too_short(nb::handle record) {
    rt::raise_value_error("Distribution record too short: " + rt::repr(record));
}

LUMORA_ARGS(SampleArgs, self, distribution);

// The first item of the tuple picks the distribution and the following ones are its arguments;
// items beyond those needed are ignored. PyTuple_GET_SIZE and PyTuple_GET_ITEM check neither type
// nor bounds, so this relies on the argument being a tuple, as Kind::Tuple declares in build.
nb::object sample_parameter(Args &a) {
    nb::handle self = a.self();
    nb::handle record = a[SampleArgs::distribution];
    Py_ssize_t n = PyTuple_GET_SIZE(record.ptr());
    // Must precede the read of item 0, which would otherwise reach past the end of an empty tuple.
    if (n < 1) too_short(record);
    nb::object kind = nb::borrow(PyTuple_GET_ITEM(record.ptr(), 0));
    // Does no bounds check of its own, so each branch compares n with the highest index it uses
    // before calling this.
    auto item = [&](Py_ssize_t i) { return nb::borrow(PyTuple_GET_ITEM(record.ptr(), i)); };
    auto is = [&](const char *name) { return rt::equal(kind, nb::str(name)); };
    nb::object rng = tn::attr(self, "rng");
    if (is("uniform")) {
        if (n < 3) too_short(record);
        return tn::attr(rng, "uniform")(item(1), item(2));
    }
    if (is("log_uniform")) {
        if (n < 3) too_short(record);
        nb::handle np = rt::numpy();
        nb::object log = np.attr("log");
        // The draw is uniform between the logarithms and then exponentiated, so each factor of ten
        // is equally likely. For bounds 0.001 and 1 the draw lies between about -6.908 and 0, and
        // its midpoint -3.454 maps to about 0.032, not 0.5. Both bounds must be positive for the
        // logarithms to be finite.
        return np.attr("exp")(tn::attr(rng, "uniform")(log(item(1)), log(item(2))));
    }
    if (is("int_uniform")) {
        if (n < 3) too_short(record);
        // randint leaves out its upper end, so one is added to include high: ("int_uniform", 1, 3)
        // calls randint(1, 4) and can give 1, 2 or 3.
        nb::object high = rt::add(item(2), rt::py_int(1));
        return tn::attr(rng, "randint")(item(1), high);
    }
    if (is("normal")) {
        if (n < 3) too_short(record);
        return tn::attr(rng, "normal")(item(1), item(2));
    }
    if (is("choice")) {
        if (n < 2) too_short(record);
        // The caller's own element, by the same draw RandomState.choice makes.
        nb::object choices = item(1);
        Py_ssize_t size = rt::length(choices);
        if (size == 0) rt::raise_value_error("choices must not be empty");
        // The upper end is exclusive, so three choices give an index of 0, 1 or 2, always within
        // the sequence. This is also why an empty sequence is turned away first: there would be no
        // index to draw.
        nb::object i = tn::attr(rng, "randint")(rt::py_int(0), rt::py_int(size));
        return rt::item(choices, i);
    }
    rt::raise_value_error("Unknown distribution type: " + rt::str(kind));
}

// Draws are taken in the dict's own order from one shared stream. With the same seed, reordering
// param_distributions therefore changes which parameter gets which draw.
nb::object sample_params(Args &a) {
    nb::handle self = a.self();
    auto items = rt::dict_items(tn::attr(self, "param_distributions"));
    nb::object params = rt::steal_or_throw(PyDict_New());
    for (auto &kv : items) {
        nb::object name = nb::str("_sample_parameter");
        nb::object v = rt::steal_or_throw(PyObject_CallMethodOneArg(self.ptr(), name.ptr(), kv.second.ptr()));
        rt::check(PyDict_SetItem(params.ptr(), kv.first.ptr(), v.ptr()) == 0);
    }
    return params;
}

LUMORA_ARGS(SearchArgs, self, objective_fn, n_trials);

// With n_trials at zero or below the loop never runs and the result is None with the worst score.
// Progress is written to the object as it happens, so if an exception ends the search early, the
// best found so far can still be read from it.
nb::object random_search(Args &a) {
    nb::handle self = a.self();
    nb::handle objective = a[SearchArgs::objective_fn];
    long long n_trials = a.to_int(SearchArgs::n_trials);
    bool verbose = rt::truthy(tn::attr(self, "verbose"));
    if (verbose) logger.info("Starting random search with " + std::to_string(n_trials) + " trials");
    bool minimize = tn::is_min(self);
    nb::object best = tn::worst_score(minimize);
    tn::set_attr(self, "best_score", best);
    // A search's best parameters belong to that search alone.
    tn::set_attr(self, "best_params", nb::none());
    nb::object results = tn::attr(self, "results");
    bool info = verbose && logger.enabled(rt::Logger::INFO);
    for (long long trial = 0; trial < n_trials; ++trial) {
        rt::check_signals_every((size_t) trial, 256);
        // Sampling sits outside the try block: a faulty distribution record ends the whole search,
        // whereas a failing objective costs only its own trial.
        nb::object params = rt::steal_or_throw(PyObject_CallMethod(self.ptr(), "_sample_params", nullptr));
        try {
            nb::object score = rt::steal_or_throw(PyObject_CallOneArg(objective.ptr(), params.ptr()));
            tn::append(results, tn::trial_record(params, score, trial));
            // Ties keep the earlier trial. Under "min", scores 0.5, 0.3, 0.3 leave trial 1 as the
            // best.
            if (tn::better(score, best, minimize)) {
                best = score;
                tn::set_attr(self, "best_score", score);
                // The copy gives best_params a dict separate from the one the objective was
                // handed; nested values are still shared.
                tn::set_attr(self, "best_params", tn::shallow_copy(params));
                if (info)
                    logger.info("Trial " + std::to_string(trial) + "/" + std::to_string(n_trials) +
                                ": New best score = " + tn::fmt6(score));
            }
        } catch (nb::python_error &e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave the
            // search here. A trial that fails still uses up its number: if trial 1 of 3 raises,
            // the records carry 0 and 2.
            if (!e.matches(PyExc_Exception)) throw;
            logger.error("Error in trial " + std::to_string(trial) + " with params " + rt::repr(params) + ": " +
                         rt::str(e.value()));
        }
    }
    nb::object best_params = tn::attr(self, "best_params");
    nb::object best_score = tn::attr(self, "best_score");
    if (verbose)
        logger.info("Random search complete. Best score: " + tn::fmt6(best_score) +
                    ", Best params: " + rt::repr(best_params));
    return rt::steal_or_throw(PyTuple_Pack(2, best_params.ptr(), best_score.ptr()));
}

void build(nb::module_ m) {
    rt::ClassBuilder cb(m, "RandomSearch", {},
                        "Random search over hyperparameter distributions.\n\n"
                        "Args:\n"
                        "    param_distributions: name to a distribution tuple: (\"uniform\", low, high),\n"
                        "        (\"log_uniform\", low, high), (\"int_uniform\", low, high) with high included,\n"
                        "        (\"normal\", mean, std) or (\"choice\", choices)\n"
                        "    scoring: \"min\" or \"max\"\n"
                        "    random_seed: seed of the search's own RandomState; None draws fresh entropy\n"
                        "    verbose: log the search's progress");
    // The Arg entries follow the order of the matching LUMORA_ARGS list without self, so change
    // the two together. _sample_parameter and _sample_params are called by these exact strings in
    // the functions above, and renaming one here alone would break search.
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("param_distributions", Kind::Dict), Arg("scoring", Kind::Str).def("min"),
                                 Arg("random_seed", Kind::Int).none(), Arg("verbose", Kind::Bool).def(true)}),
              random_init)
        .method("_sample_parameter", rt::sig<SampleArgs>({Arg("distribution", Kind::Tuple)}), sample_parameter)
        .method("_sample_params", {}, sample_params)
        .method("search", rt::sig<SearchArgs>({Arg("objective_fn"), Arg("n_trials", Kind::Int).def(100)}),
                random_search,
                "Evaluate n_trials random configurations; returns (best_params, best_score).\n\n"
                "A trial whose objective raises is logged and skipped. best_score starts at the worst\n"
                "value (+inf for \"min\", -inf for \"max\") and only a strictly better score replaces it.")
        .method("get_results", {}, tn::query_results,
                "The trial records (dicts of params, score and trial) of every search so far.\n\n"
                "The live list, not a copy; it is never cleared.")
        .method("get_best_params", {}, tn::query_best_params,
                "The best parameters of the last search; None before a search or when no trial succeeded.")
        .method("get_best_score", {}, tn::query_best_score,
                "The best score of the last search as a float (infinite when none of its trials\n"
                "succeeded), or None before the first search.")
        .method("get_top_k", rt::sig<tn::TopKArgs>({Arg("k", Kind::Int).def(5)}), tn::query_top_k,
                "The k best trial records of every search so far, best first; equal scores keep\n"
                "evaluation order and k slices as a list index would.");
    cb.build();
}

} // namespace

LUMORA_MODULE(dicewalk, m) {
    m.attr("__doc__") = "Random search over parameter configurations from a seeded generator.";
    build(m);
}
