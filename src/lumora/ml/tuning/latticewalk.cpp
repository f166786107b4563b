// Exhaustive grid search: every combination of the candidate values, in
// odometer order, each evaluation recorded and the best kept.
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

// Exposes a Python class, GridSearch, that evaluates the combinations of a grid one at a time
// without building them all first. The constructor stores the grid and its size; search takes its
// own copy of the candidate lists and steps through them with one index per parameter. Each
// successful evaluation is appended to results, which carries over between searches, while
// best_params and best_score start afresh each time.
constexpr const char *kModule = "lumora.ml.tuning.latticewalk";
rt::Logger logger(kModule);

LUMORA_ARGS(InitArgs, self, param_grid, scoring, verbose);

nb::object grid_init(Args &a) {
    nb::handle self = a.self();
    tn::check_scoring(a[InitArgs::scoring]);
    tn::set_attr(self, "param_grid", a[InitArgs::param_grid]);
    tn::set_attr(self, "scoring", a[InitArgs::scoring]);
    tn::set_attr(self, "verbose", a[InitArgs::verbose]);
    tn::set_attr(self, "results", nb::list());
    tn::set_attr(self, "best_params", nb::none());
    tn::set_attr(self, "best_score", nb::none());
    auto items = rt::dict_items(a[InitArgs::param_grid]);
    // Starting from 1 makes the product right for an empty grid, which has one combination, the
    // empty dict. Lists of 3 and 4 candidates give 12, and one empty list makes it 0. The product
    // is a Python integer, so a huge grid does not overflow it.
    nb::object n = rt::py_int(1);
    for (auto &kv : items) n = rt::mul(n, rt::py_int(rt::length(kv.second)));
    // Computed once and used by search only in log messages. The loop there runs on the candidate
    // lists as they stand when the search starts.
    tn::set_attr(self, "n_combinations", n);
    logger.info("GridSearch initialized: " + std::to_string(items.size()) + " parameters, " + rt::str(n) +
                " combinations");
    return nb::none();
}

LUMORA_ARGS(SearchArgs, self, objective_fn, n_trials);

nb::object grid_search(Args &a) {
    nb::handle self = a.self();
    nb::handle objective = a[SearchArgs::objective_fn];
    // None and 0 both mean no limit, so the whole grid is run.
    long long limit = a.is_none(SearchArgs::n_trials) ? 0 : a.to_int(SearchArgs::n_trials);
    bool verbose = rt::truthy(tn::attr(self, "verbose"));
    nb::object n_comb = tn::attr(self, "n_combinations");
    if (verbose) logger.info("Starting grid search over " + rt::str(n_comb) + " combinations");
    auto items = rt::dict_items(tn::attr(self, "param_grid"));
    // Holds the candidates in vectors of its own, so an objective that alters the grid's lists
    // does not disturb the running search or put an index out of range.
    std::vector<std::vector<nb::object>> values;
    values.reserve(items.size());
    // Serves two purposes: set here, it says that some parameter has no candidates and the loop
    // must not start, since index 0 would not exist; set later, it says that the odometer has
    // wrapped round.
    bool empty = false;
    for (auto &kv : items) {
        values.push_back(rt::seq_items(kv.second));
        if (values.back().empty()) empty = true;
    }
    bool minimize = tn::is_min(self);
    nb::object best = tn::worst_score(minimize);
    tn::set_attr(self, "best_score", best);
    // A search's best parameters belong to that search alone.
    tn::set_attr(self, "best_params", nb::none());
    nb::object results = tn::attr(self, "results");
    // Counts successful evaluations only, unlike iter, which counts every combination tried.
    long long trial_count = 0;
    // One digit per parameter, all starting at the first candidate. At the top of each pass every
    // idx[i] is below values[i].size().
    std::vector<size_t> idx(items.size(), 0);
    bool info = verbose && logger.enabled(rt::Logger::INFO);
    for (size_t iter = 0; !empty; ++iter) {
        rt::check_signals_every(iter, 256);
        nb::object params = rt::steal_or_throw(PyDict_New());
        for (size_t i = 0; i < items.size(); ++i)
            rt::check(PyDict_SetItem(params.ptr(), items[i].first.ptr(), values[i][idx[i]].ptr()) == 0);
        bool stop = false;
        try {
            nb::object score = rt::steal_or_throw(PyObject_CallOneArg(objective.ptr(), params.ptr()));
            // The number is taken before the increment, so records are numbered without gaps: if
            // the second of three combinations raises, the other two carry 0 and 1.
            tn::append(results, tn::trial_record(params, score, trial_count));
            if (tn::better(score, best, minimize)) {
                best = score;
                tn::set_attr(self, "best_score", score);
                tn::set_attr(self, "best_params", tn::shallow_copy(params));
                if (info)
                    logger.info("Trial " + std::to_string(trial_count) + "/" + rt::str(n_comb) +
                                ": New best score = " + tn::fmt6(score));
            }
            // Comes last in the try block, so a combination that raises does not count towards the
            // limit. With a limit of 2 and the outcomes success, failure, success, the search
            // stops after the third combination.
            ++trial_count;
            if (limit != 0 && trial_count >= limit) stop = true;
        } catch (nb::python_error &e) {
            // Anything outside Exception, such as KeyboardInterrupt, ends the search; other errors
            // are logged and the odometer moves on.
            if (!e.matches(PyExc_Exception)) throw;
            logger.error("Error evaluating params " + rt::repr(params) + ": " + rt::str(e.value()));
        }
        if (stop) break;
        // Odometer: the last parameter turns fastest.
        size_t i = items.size();
        // A digit that stays in range ends the step; one that runs over returns to 0 and carries
        // to its left. With sizes 2 and 3, (0, 2) becomes (1, 0). From (1, 2) both digits run
        // over, and the carry out of position 0 ends the search.
        while (i > 0) {
            --i;
            if (++idx[i] < values[i].size()) break;
            idx[i] = 0;
            if (i == 0) {
                empty = true;
                break;
            }
        }
        // With no parameters the carry loop above has nothing to turn and never sets empty, so
        // without this break the single empty combination would be evaluated forever.
        if (items.empty()) break;
    }
    nb::object best_params = tn::attr(self, "best_params");
    nb::object best_score = tn::attr(self, "best_score");
    if (verbose)
        logger.info("Grid search complete. Best score: " + tn::fmt6(best_score) +
                    ", Best params: " + rt::repr(best_params));
    return rt::steal_or_throw(PyTuple_Pack(2, best_params.ptr(), best_score.ptr()));
}

void build(nb::module_ m) {
    rt::ClassBuilder cb(m, "GridSearch", {},
                        "Exhaustive grid search over hyperparameters.\n\n"
                        "Args:\n"
                        "    param_grid: parameter name to its list of candidate values\n"
                        "    scoring: \"min\" or \"max\"\n"
                        "    verbose: log the search's progress");
    // search and __init__ list their arguments in the order of the LUMORA_ARGS names, without
    // self. n_trials may be None here, which grid_search tests for before converting it to an
    // integer.
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("param_grid", Kind::Dict), Arg("scoring", Kind::Str).def("min"),
                                 Arg("verbose", Kind::Bool).def(true)}),
              grid_init)
        .method(
            "search", rt::sig<SearchArgs>({Arg("objective_fn"), Arg("n_trials", Kind::Int).none()}), grid_search,
            "Evaluate every combination (or the first n_trials successful ones); returns (best_params, best_score).\n\n"
            "Combinations run in odometer order, the last parameter turning fastest. A combination\n"
            "whose objective raises is logged and skipped; only a strictly better score replaces the\n"
            "best, which starts at +inf for \"min\" and -inf for \"max\".")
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

LUMORA_MODULE(latticewalk, m) {
    m.attr("__doc__") = "Exhaustive grid search over candidate parameter values.";
    m.attr("product") = rt::import("itertools").attr("product");
    build(m);
}
