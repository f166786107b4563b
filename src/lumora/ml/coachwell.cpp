// Adaptive training: a controller that moves a run through its phases, asks
// for more circuit depth when expressibility is low, steers the measurement
// policy and reports loss plateaus; and an orchestrator that feeds it one
// metrics record per step.
#include <lumora/numeric/npstats.hpp>
#include <lumora/runtime/runtime.hpp>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace num = lumora::numeric;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Turns one metrics record per training step into decisions about the run and logs those it makes.
// The orchestrator's update checks extra fields, feeds the gradient tracker, measures the circuit
// if there is one, builds a record and hands it to the controller's adapt. There the record joins
// the history first; then the phase, the depth, the measurement policy and the plateau check
// follow in that order. The state lives in Python attributes of the instance, and adapt reaches
// its steps by attribute lookup, so a Python override takes effect. The module setup at the end
// must run first, because it fills the class references in S.
constexpr const char *kModule = "lumora.ml.coachwell";
rt::Logger logger(kModule);

// Classes the methods need at run time. The module setup stores each one right after building it,
// so S is complete before a controller can be created from Python.
struct State {
    rt::Immortal phase_cls, event_cls, controller_cls;
};
State S;

// Stores an instance attribute. PyObject_SetAttrString reports failure by a nonzero return with a
// Python error set, so the result must be checked or the error would surface at some unrelated
// later call.
void set(nb::handle self, const char *name, nb::handle v) {
    rt::check(PyObject_SetAttrString(self.ptr(), name, v.ptr()) == 0);
}
// Tests presence only. An attribute that exists but holds None is a separate case, which
// adapt_depth checks for itself.
bool has(nb::handle o, const char *name) { return rt::optional_attr(o, name).is_valid(); }
// An enum member is one single object per class, so the result can be compared by identity with
// the stored current_phase, as update_phase does.
nb::object phase(const char *member) { return S.phase_cls.get().attr(member); }
nb::object method(nb::handle o, const char *name) { return o.attr(name); }

// Returns the attribute's own list, not a copy, so an append through it changes the instance. The
// type check matters because callers go on with PyList_GET_SIZE and PyList_GET_ITEM, which do not
// check their argument, and Python code can assign anything to the attribute.
nb::list list_attr(nb::handle self, const char *name) {
    nb::object o = self.attr(name);
    if (!PyList_Check(o.ptr())) rt::raise_type_error(std::string(name) + " must be a list");
    return nb::borrow<nb::list>(o);
}
// list[start:], a copy to walk while the list may change.
nb::object slice_from(nb::handle list, Py_ssize_t start) {
    // A negative start counts from the end as in Python, and a list shorter than that gives all
    // its items: -20 on 12 records returns all 12.
    return rt::steal_or_throw(PySequence_GetSlice(list.ptr(), start, PY_SSIZE_T_MAX));
}

// Needs at least one value, since an empty vector would divide zero by zero. detect_plateau, its
// caller, passes one to five.
double mean(const std::vector<double> &v) {
    double s = 0.0;
    for (double x : v) s += x; // at most a handful of values: numpy's plain loop order
    return s / (double) v.size();
}

// Appends one AdaptationEvent to the log. The arguments are passed by position, so their order
// must stay the order of the fields declared for that class in the module setup. The phase is
// passed as its string value, not as the enum member.
void log_event(nb::handle self, nb::handle step, nb::handle phase_value, const char *action, nb::handle reason,
               nb::handle old_value, nb::handle new_value, nb::handle metadata) {
    nb::object ev = S.event_cls.get()(step, phase_value, nb::str(action), reason, old_value, new_value, metadata);
    rt::check(PyList_Append(list_attr(self, "adaptation_log").ptr(), ev.ptr()) == 0);
}

// ------------------------------------------------------------------ controller

LUMORA_ARGS(ControllerInitArgs, self, initial_depth, max_depth, min_depth, measurement_policy, expressibility_threshold,
            plateau_window, plateau_threshold);

// Puts the settings and the starting state on the instance. The cooldown of 50 steps is not an
// argument but is an ordinary attribute, read afresh by adapt_depth, so it can be changed after
// construction. With the last increase recorded as step 0, the first increase can come at step 50
// at the earliest.
nb::object ctl_init(Args &a) {
    using P = ControllerInitArgs;
    nb::handle self = a.self();
    set(self, "current_depth", a[P::initial_depth]);
    set(self, "max_depth", a[P::max_depth]);
    set(self, "min_depth", a[P::min_depth]);
    nb::object policy = nb::borrow(a[P::measurement_policy]);
    // The default policy is imported only when none was given, so a caller with a policy of its
    // own does not need that module here.
    if (policy.is_none()) policy = rt::import("lumora.storage.shotwise").attr("AdaptiveMeasurementPolicy")();
    set(self, "measurement_policy", policy);
    set(self, "expressibility_threshold", a[P::expressibility_threshold]);
    set(self, "plateau_window", a[P::plateau_window]);
    set(self, "plateau_threshold", a[P::plateau_threshold]);
    set(self, "current_phase", phase("EXPLORATION"));
    set(self, "metrics_history", nb::list());
    set(self, "adaptation_log", nb::list());
    set(self, "last_depth_increase_step", rt::py_int(0));
    set(self, "depth_increase_cooldown", rt::py_int(50));
    // The level is tested first so that the message is not built when nobody will see it.
    if (logger.enabled(rt::Logger::INFO))
        logger.info("Initialized AdaptiveTrainingController: depth=" + rt::str(a[P::initial_depth]) + "-" +
                    rt::str(a[P::max_depth]) +
                    ", expressibility_threshold=" + rt::repr_float(a.to_double(P::expressibility_threshold)));
    return nb::none();
}

// The names stand for argument positions, so they have to keep the order of the Arg list given to
// rt::sig for the same method in the module setup, with self in front.
LUMORA_ARGS(MetricsArgs, self, metrics);
// adapt, _adapt_circuit_depth and _handle_plateau.
LUMORA_ARGS(MetricsModelArgs, self, metrics, model);

// Moves the phase forward by at most one stage per call, because the stage is read once and only
// one branch runs. REFINEMENT has no branch, so a run stays there until reset. Members are
// compared by identity, so current_phase must hold a TrainingPhase member and not its string.
nb::object update_phase(Args &a) {
    nb::handle self = a.self(), metrics = a[MetricsArgs::metrics];
    nb::object old = self.attr("current_phase");
    nb::object step = metrics.attr("step");
    if (old.is(phase("EXPLORATION"))) {
        // Strictly greater: a record with step 100 keeps the run in EXPLORATION and one with step
        // 101 moves it on. The step number decides here, not the length of the history.
        if (rt::compare(step, rt::py_int(100), Py_GT)) {
            nb::object next = phase("CONVERGENCE");
            set(self, "current_phase", next);
            // The event carries the phase being left, because old was read before current_phase
            // was changed.
            log_event(self, step, old.attr("value"), "phase_transition", nb::str("completed exploration phase"),
                      old.attr("value"), next.attr("value"), nb::none());
        }
    } else if (old.is(phase("CONVERGENCE"))) {
        nb::list history = list_attr(self, "metrics_history");
        // Counts stored records, including the current one, which adapt has already appended. At
        // least 50 are needed although only the last 20 are averaged.
        if (PyList_GET_SIZE(history.ptr()) >= 50) {
            nb::object recent = slice_from(history, -20);
            std::vector<double> vals;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(recent.ptr()); ++i) {
                nb::handle rec = PyList_GET_ITEM(recent.ptr(), i);
                // Records without the attribute are left out of the mean instead of counting as
                // zero, so the mean may rest on fewer than 20 values.
                if (has(rec, "gradient_variance")) vals.push_back(rt::to_double(rec.attr("gradient_variance")));
            }
            // With no variances at all there is nothing to judge and the phase stays, which also
            // keeps the division below from dividing by zero.
            if (!vals.empty()) {
                double m = num::pairwise_sum(vals.data(), vals.size()) / (double) vals.size();
                // A mean of exactly 0.05 does not pass. Twenty variances of 0.04 give 0.04 and
                // move the run to REFINEMENT; ten of 0.02 and ten of 0.09 give 0.055 and leave it
                // where it is.
                if (m < 0.05) {
                    nb::object next = phase("REFINEMENT");
                    set(self, "current_phase", next);
                    nb::dict meta;
                    rt::set_item(meta, "mean_variance", rt::py_float(m));
                    log_event(self, step, old.attr("value"), "phase_transition", nb::str("gradients stabilized"),
                              old.attr("value"), next.attr("value"), meta);
                }
            }
        }
    }
    // Compares the attribute with the member read at the start, so the result is True only after
    // one of the branches has stored a new phase.
    return nb::bool_(!self.attr("current_phase").is(old));
}

nb::object adapt_depth(Args &a) {
    nb::handle self = a.self(), metrics = a[MetricsModelArgs::metrics], model = a[MetricsModelArgs::model];
    if (!has(metrics, "expressibility_score")) return nb::bool_(false);
    nb::object score = metrics.attr("expressibility_score");
    // orch_update stores None as the score when it was given no circuit, so such steps never
    // change the depth.
    if (score.is_none()) return nb::bool_(false);
    nb::object depth = self.attr("current_depth");
    // Equality stops here too, so a depth that starts below max_depth climbs up to it and no
    // further.
    if (rt::compare(depth, self.attr("max_depth"), Py_GE)) return nb::bool_(false);
    nb::object step = metrics.attr("step");
    nb::object since = rt::sub(step, self.attr("last_depth_increase_step"));
    // The distance is in step numbers, not calls. After an increase at step 50, step 99 is still
    // refused (49 < 50) and step 100 is allowed.
    if (rt::compare(since, self.attr("depth_increase_cooldown"), Py_LT)) return nb::bool_(false);
    // A score equal to the threshold is good enough and leaves the depth alone.
    if (!rt::compare(score, self.attr("expressibility_threshold"), Py_LT)) return nb::bool_(false);
    nb::object new_depth = rt::add(depth, rt::py_int(1));
    set(self, "current_depth", new_depth);
    // The model is optional and need not offer set_circuit_depth; without it only the controller's
    // own current_depth changes, and the caller can read it from there or from adapt's result.
    if (!model.is_none() && has(model, "set_circuit_depth")) model.attr("set_circuit_depth")(new_depth);
    set(self, "last_depth_increase_step", step);
    double s = rt::to_double(score);
    nb::dict meta;
    rt::set_item(meta, "expressibility", score);
    nb::object reason = nb::str(("low expressibility (" + rt::fixed(s, 3) + ")").c_str());
    // The phase is read again here, so when the same step has also changed the phase, this event
    // carries the new one.
    log_event(self, step, self.attr("current_phase").attr("value"), "increase_depth", reason, depth, new_depth, meta);
    if (logger.enabled(rt::Logger::INFO))
        logger.info("Step " + rt::str(step) + ": Increased circuit depth: " + rt::str(depth) + " \u2192 " +
                    rt::str(new_depth) + " (expressibility=" + rt::fixed(s, 3) + ")");
    return nb::bool_(true);
}

// Compares the mean of the first losses in the window with the mean of the last. It stores nothing
// between calls, so while the losses stay flat each adapt call reports the plateau again and adds
// another event to the log.
nb::object detect_plateau(Args &a) {
    nb::handle self = a.self();
    nb::list history = list_attr(self, "metrics_history");
    nb::object window = self.attr("plateau_window");
    long long w = PyLong_AsLongLong(window.ptr());
    // -1 is also a legal integer, so only a pending Python error shows that the conversion failed.
    if (w == -1 && PyErr_Occurred()) throw nb::python_error();
    // Until the history holds a full window there is no verdict. With the default of 20, the first
    // comparison happens on the twentieth record.
    if ((long long) PyList_GET_SIZE(history.ptr()) < w) return nb::bool_(false);
    // A window of 0 takes the whole history, as list[0:] does.
    nb::object recent = w == 0 ? slice_from(history, 0) : slice_from(history, (Py_ssize_t) -w);
    std::vector<double> losses;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(recent.ptr()); ++i)
        losses.push_back(rt::to_double(nb::handle(PyList_GET_ITEM(recent.ptr(), i)).attr("train_loss")));
    // Reached with a window of 0 and an empty history; it keeps mean from being called without
    // values.
    if (losses.empty()) return nb::bool_(false);
    // At most five losses per side. A window of 20 compares items 0-4 with items 15-19; with fewer
    // than ten losses the two sides share some, for example 0-4 and 3-7 out of eight.
    size_t k = losses.size() < 5 ? losses.size() : 5;
    std::vector<double> early(losses.begin(), losses.begin() + (long) k), late(losses.end() - (long) k, losses.end());
    double improvement = mean(early) - mean(late);
    // The absolute value makes a rising loss count as movement too. Means of 0.520 and 0.515
    // differ by 0.005 and are a plateau at the default 0.01; 0.520 and 0.600 are not. A NaN loss
    // in either group makes the comparison false, so no plateau is reported.
    bool plateau = std::fabs(improvement) < rt::to_double(self.attr("plateau_threshold"));
    if (plateau)
        logger.warning("Training plateau detected: improvement=" + rt::fixed(improvement, 6) + " over " +
                       rt::str(window) + " steps");
    return nb::bool_(plateau);
}

// Only records and warns: depth, phase and policy stay as they are. The model is accepted to match
// the call in adapt and is not read.
nb::object handle_plateau(Args &a) {
    nb::handle self = a.self(), metrics = a[MetricsModelArgs::metrics];
    nb::object step = metrics.attr("step");
    nb::dict meta;
    rt::set_item(meta, "window", self.attr("plateau_window"));
    rt::set_item(meta, "threshold", self.attr("plateau_threshold"));
    // There is no old or new value because nothing is changed; the metadata keeps the settings the
    // verdict was based on.
    log_event(self, step, self.attr("current_phase").attr("value"), "plateau_detected", nb::str("loss stagnation"),
              nb::none(), nb::none(), meta);
    logger.warning("Step " + rt::str(step) +
                   ": Plateau detected. Consider adjusting learning rate or circuit architecture.");
    return nb::none();
}

// Runs the steps for one record and returns what changed, an empty dict if nothing did. The order
// counts: a phase change comes before the depth step, so a depth event of the same step is logged
// under the new phase.
nb::object adapt(Args &a) {
    nb::handle self = a.self();
    nb::object metrics = nb::borrow(a[MetricsModelArgs::metrics]), model = nb::borrow(a[MetricsModelArgs::model]);
    // The append comes first because the phase and plateau checks read the history and must find
    // the current step in it.
    rt::check(PyList_Append(list_attr(self, "metrics_history").ptr(), metrics.ptr()) == 0);
    nb::dict changes;
    if (rt::truthy(method(self, "_update_training_phase")(metrics)))
        rt::set_item(changes, "phase", self.attr("current_phase").attr("value"));
    if (rt::truthy(method(self, "_adapt_circuit_depth")(metrics, model)))
        rt::set_item(changes, "circuit_depth", self.attr("current_depth"));
    // The policy hears of each record that has a variance, whatever the phase, but this does not
    // show up in the returned changes.
    if (has(metrics, "gradient_variance"))
        self.attr("measurement_policy").attr("update_policy")(metrics.attr("gradient_variance"));
    if (rt::truthy(method(self, "_detect_plateau")())) {
        rt::set_item(changes, "plateau_detected", nb::bool_(true));
        method(self, "_handle_plateau")(metrics, model);
    }
    if (PyDict_GET_SIZE(changes.ptr()) > 0 && logger.enabled(rt::Logger::INFO))
        logger.info("Step " + rt::str(metrics.attr("step")) + ": Adaptations made: " + rt::str(changes));
    return std::move(changes);
}

// Works on a copy of the log taken at the start, so the count n stays valid for both loops even if
// Python code run by the attribute lookups appends to the real log.
nb::object summary(Args &a) {
    nb::handle self = a.self();
    nb::object log = slice_from(list_attr(self, "adaptation_log"), 0);
    Py_ssize_t n = PyList_GET_SIZE(log.ptr());
    nb::dict d;
    rt::set_item(d, "total_adaptations", rt::py_int(n));
    // An empty log gives only total_adaptations; the other keys are missing, so callers have to
    // expect that.
    if (n == 0) return std::move(d);
    nb::dict counts;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object action = nb::handle(PyList_GET_ITEM(log.ptr(), i)).attr("action");
        PyObject *prev = PyDict_GetItemWithError(counts.ptr(), action.ptr());
        // A null result means either that the action has not been seen yet or that the lookup
        // failed; only the error indicator tells them apart.
        if (!prev && PyErr_Occurred()) throw nb::python_error();
        long long c = prev ? PyLong_AsLongLong(prev) : 0;
        rt::check(PyDict_SetItem(counts.ptr(), action.ptr(), rt::py_int(c + 1).ptr()) == 0);
    }
    rt::set_item(d, "action_counts", counts);
    rt::set_item(d, "current_depth", self.attr("current_depth"));
    rt::set_item(d, "current_phase", self.attr("current_phase").attr("value"));
    nb::list recent;
    // The last ten events, oldest first: with 25 events i runs from 15 to 24, with 4 it runs from
    // 0 to 3.
    for (Py_ssize_t i = n > 10 ? n - 10 : 0; i < n; ++i) {
        nb::handle ev = PyList_GET_ITEM(log.ptr(), i);
        nb::dict r;
        rt::set_item(r, "step", ev.attr("step"));
        rt::set_item(r, "action", ev.attr("action"));
        rt::set_item(r, "reason", ev.attr("reason"));
        rt::check(PyList_Append(recent.ptr(), r.ptr()) == 0);
    }
    rt::set_item(d, "recent_adaptations", recent);
    return std::move(d);
}

nb::object training_phase(nb::handle self) {
    nb::object v = self.attr("current_phase").attr("value");
    // The check is for exactly str, so a subclass of str is refused as well. The values declared
    // for TrainingPhase pass.
    if (!PyUnicode_CheckExact(v.ptr()))
        rt::raise_type_error(std::string("Expected str, got ") + Py_TYPE(v.ptr())->tp_name);
    return v;
}

nb::object measurement_config(nb::handle self) {
    nb::object phase_value = self.attr("current_phase").attr("value");
    nb::object r = self.attr("measurement_policy").attr("get_measurement_config")(phase_value);
    // None from the policy is passed on; anything else has to be exactly a dict.
    if (!r.is_none() && !PyDict_CheckExact(r.ptr()))
        rt::raise_type_error(std::string("Expected dict, got ") + Py_TYPE(r.ptr())->tp_name);
    return r;
}

// Starts the phases and histories over but leaves current_depth and the settings alone. With the
// last increase back at 0, a run that restarts its step count waits until step 50 again, while one
// that goes on at step 400 may raise the depth at once.
nb::object ctl_reset(Args &a) {
    nb::handle self = a.self();
    set(self, "current_phase", phase("EXPLORATION"));
    // Deletes the items inside the existing lists instead of assigning new ones, so whoever holds
    // a reference to one of them sees it emptied too.
    for (const char *k : {"metrics_history", "adaptation_log"})
        rt::check(PyList_SetSlice(list_attr(self, k).ptr(), 0, PY_SSIZE_T_MAX, nullptr) == 0);
    set(self, "last_depth_increase_step", rt::py_int(0));
    self.attr("measurement_policy").attr("reset")();
    logger.info("Reset AdaptiveTrainingController");
    return nb::none();
}

// ------------------------------------------------------------------ orchestrator

const char *const kFixed[] = {
    "epoch",        "step",          "timestamp",        "train_loss",          "grad_norm", "gradient_variance",
    "gradient_snr", "circuit_depth", "entangling_gates", "expressibility_score"};

LUMORA_ARGS(OrchestratorInitArgs, self, initial_depth, max_depth);

// Builds the controller and its two helpers. The helper classes are imported here and not in the
// module setup, so loading this module does not itself ask for them.
nb::object orch_init(Args &a) {
    nb::handle self = a.self();
    nb::object tracker_cls = rt::import("lumora.ml.jitterlog").attr("GradientNoiseTracker");
    nb::object computer_cls = rt::import("lumora.analysis.gaugecalc").attr("QuantumMetricsComputer");
    nb::dict kw;
    rt::set_item(kw, "initial_depth", a[OrchestratorInitArgs::initial_depth]);
    rt::set_item(kw, "max_depth", a[OrchestratorInitArgs::max_depth]);
    // Further keywords, such as plateau_window=30, are added to the two depths and go to the
    // controller's constructor unchanged; they are not checked here.
    if (a.kwargs.is_valid()) rt::check(PyDict_Update(kw.ptr(), a.kwargs.ptr()) == 0);
    nb::object controller = rt::call_kw(S.controller_cls.get(), kw);
    set(self, "controller", controller);
    set(self, "gradient_tracker", tracker_cls());
    set(self, "metrics_computer", computer_cls());
    logger.info("Initialized TrainingOrchestrator");
    return nb::none();
}

LUMORA_ARGS(UpdateArgs, self, step, epoch, loss, gradient, circuit, model);

// Handles one training step from the raw loss and gradient to the controller's adaptations.
// Arguments are held as owned references because Python code runs many times before the last use.
// The checks at the top can raise before any state has changed.
nb::object orch_update(Args &a) {
    using P = UpdateArgs;
    nb::handle self = a.self();
    nb::object step = nb::borrow(a[P::step]), epoch = nb::borrow(a[P::epoch]), loss = nb::borrow(a[P::loss]);
    nb::object gradient = nb::borrow(a[P::gradient]), circuit = nb::borrow(a[P::circuit]),
               model = nb::borrow(a[P::model]);
    nb::object record_cls = rt::import("lumora.storage.rowplan").attr("QuantumMetrics");
    nb::object extra = a.kwargs.is_valid() ? nb::borrow(a.kwargs) : nb::object(nb::dict());
    // Every further keyword is checked before the tracker sees the gradient, so a
    // corrected retry does not count that gradient twice.
    nb::object fields = record_cls.attr("__dataclass_fields__");
    nb::object keys = rt::steal_or_throw(PyDict_Keys(extra.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        nb::handle k = PyList_GET_ITEM(keys.ptr(), i);
        std::string name = rt::str(k);
        // These ten fields are filled in below. Without the check, an extra such as train_loss
        // would replace the value given by the update further down, so it is refused with the
        // TypeError that Python uses for repeated arguments.
        for (const char *f : kFixed)
            if (name == f) rt::raise_type_error("update() got multiple values for keyword argument '" + name + "'");
        // The result is 1, 0 or -1 for an error, so the error has to be handled before it is read
        // as a yes or no.
        int in = PySequence_Contains(fields.ptr(), k.ptr());
        rt::check(in >= 0);
        if (!in) rt::raise_type_error("QuantumMetrics() got an unexpected keyword argument '" + name + "'");
    }
    nb::object stats = self.attr("gradient_tracker").attr("update")(gradient, step);
    nb::dict qm;
    // Without a circuit the dict stays empty, and it is returned that way as quantum_metrics; the
    // defaults below go into the record only.
    if (!circuit.is_none()) {
        nb::object comp = self.attr("metrics_computer");
        rt::set_item(qm, "expressibility_score", comp.attr("compute_expressibility")(circuit));
        rt::set_item(qm, "circuit_depth", comp.attr("_get_circuit_depth")(circuit));
        rt::set_item(qm, "entangling_gates", comp.attr("_count_entangling_gates")(circuit));
    }
    // Gives the measured value or the default: without a circuit the record gets depth 0, 0
    // entangling gates and a score of None.
    auto get_or = [&](const char *k, nb::handle dflt) -> nb::object {
        PyObject *v = PyDict_GetItemString(qm.ptr(), k);
        return v ? nb::borrow(v) : nb::borrow(dflt);
    };
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    nb::dict kw;
    rt::set_item(kw, "epoch", epoch);
    rt::set_item(kw, "step", step);
    rt::set_item(kw, "timestamp", rt::py_float(now));
    rt::set_item(kw, "train_loss", loss);
    rt::set_item(kw, "grad_norm", stats.attr("gradient_norm"));
    rt::set_item(kw, "gradient_variance", stats.attr("gradient_variance"));
    rt::set_item(kw, "gradient_snr", stats.attr("gradient_snr"));
    nb::object zero = rt::py_int(0);
    rt::set_item(kw, "circuit_depth", get_or("circuit_depth", zero));
    rt::set_item(kw, "entangling_gates", get_or("entangling_gates", zero));
    rt::set_item(kw, "expressibility_score", get_or("expressibility_score", nb::none()));
    // Cannot overwrite any of the entries above, because the check at the top has refused their
    // names.
    rt::check(PyDict_Update(kw.ptr(), extra.ptr()) == 0);
    // PyObject_Call wants a tuple for the positional arguments even when everything is passed by
    // keyword.
    nb::object empty = nb::steal(rt::check(PyTuple_New(0)));
    nb::object record = rt::steal_or_throw(PyObject_Call(record_cls.ptr(), empty.ptr(), kw.ptr()));
    nb::object controller = self.attr("controller");
    nb::object adaptations = controller.attr("adapt")(record, model);
    nb::dict out;
    rt::set_item(out, "gradient_stats", stats);
    rt::set_item(out, "quantum_metrics", qm);
    rt::set_item(out, "adaptations", adaptations);
    // Asked after adapt, so a step that changes the phase already reports the new one.
    rt::set_item(out, "phase", controller.attr("get_training_phase")());
    return std::move(out);
}

} // namespace

LUMORA_MODULE(coachwell, m) {
    m.attr("__doc__") = "Adaptive training: a phase controller and an orchestrator that feeds it training steps.";
    nb::object enum_mod = rt::import("enum");
    {
        rt::ClassBuilder cb(m, "TrainingPhase", {enum_mod.attr("Enum")}, "Phases of an adaptive training run.");
        // The string values are what events, summaries and the policy's get_measurement_config
        // receive, so changing one changes those outputs.
        cb.attr("EXPLORATION", nb::str("exploration"))
            .attr("CONVERGENCE", nb::str("convergence"))
            .attr("REFINEMENT", nb::str("refinement"));
        S.phase_cls.set(cb.build());
    }
    {
        rt::ClassBuilder cb(m, "AdaptationEvent", {}, "One adaptation made during training.");
        // log_event fills these fields by position; a new one without a default has to be added
        // there at the same place.
        cb.field("step", "int")
            .field("phase", "str")
            .field("action", "str")
            .field("reason", "str")
            .field("old_value", "Any")
            .field("new_value", "Any")
            .field("metadata", "Optional[Dict[str, Any]]", nb::none());
        S.event_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "AdaptiveTrainingController", {},
                            "Turns per-step metric records into adaptations: training phase, circuit depth,\n"
                            "measurement settings and plateau reports.\n\n"
                            "Args:\n"
                            "    initial_depth: starting circuit depth\n"
                            "    max_depth: depth is raised by one at a time up to this\n"
                            "    min_depth: stored only; depth is never lowered\n"
                            "    measurement_policy: an AdaptiveMeasurementPolicy (None builds one with defaults)\n"
                            "    expressibility_threshold: an expressibility score below it raises the depth, at\n"
                            "        most once per 50 steps\n"
                            "    plateau_window: steps whose losses the plateau check compares\n"
                            "    plateau_threshold: a change of the mean loss (first five against last five of\n"
                            "        the window) below it is a plateau");
        // The names of the underscored methods are the strings adapt looks up, so renaming one
        // here means renaming it there. The defaults are the numbers that apply when the
        // orchestrator passes only the two depths.
        cb.method("__init__",
                  rt::sig<ControllerInitArgs>(
                      {Arg("initial_depth", Kind::Int).def(3), Arg("max_depth", Kind::Int).def(8),
                       Arg("min_depth", Kind::Int).def(2), Arg("measurement_policy").none(),
                       Arg("expressibility_threshold", Kind::Float).def(0.3), Arg("plateau_window", Kind::Int).def(20),
                       Arg("plateau_threshold", Kind::Float).def(0.01)}),
                  ctl_init)
            .method("adapt", rt::sig<MetricsModelArgs>({Arg("metrics"), Arg("model").none()}), adapt,
                    "Adapt to one step's metrics; returns the changes made in this step.")
            .method("_update_training_phase", rt::sig<MetricsArgs>({Arg("metrics")}), update_phase,
                    "Advance the phase; True when it changed.")
            .method("_adapt_circuit_depth", rt::sig<MetricsModelArgs>({Arg("metrics"), Arg("model")}), adapt_depth,
                    "Raise the depth by one on low expressibility; True when it changed.")
            .method("_detect_plateau", {}, detect_plateau, "Whether the loss has stopped moving over the window.")
            .method("_handle_plateau", rt::sig<MetricsModelArgs>({Arg("metrics"), Arg("model")}), handle_plateau,
                    "Record and report a plateau.")
            .method("get_adaptation_summary", {}, summary, "Summary of the adaptation log.")
            .method(
                "get_training_phase", {}, [](Args &a) { return training_phase(a.self()); },
                "The current phase's value.")
            .method(
                "get_measurement_config", {}, [](Args &a) { return measurement_config(a.self()); },
                "The policy's measurement settings for the current phase.")
            .method("reset", {}, ctl_reset, "Back to EXPLORATION with empty histories; the depth stays.");
        // orch_init creates its controller from this reference.
        S.controller_cls.set(cb.build());
    }
    {
        rt::ClassBuilder cb(m, "TrainingOrchestrator", {},
                            "One call per training step: gradient statistics, circuit metrics, the step's\n"
                            "QuantumMetrics record and the controller's adaptations.\n\n"
                            "Args:\n"
                            "    initial_depth, max_depth: passed to the AdaptiveTrainingController\n"
                            "    **kwargs: further AdaptiveTrainingController arguments");
        // method_va lets further keywords through in a.kwargs; here they become controller
        // arguments, and in update they become fields of the metrics record.
        cb.method_va("__init__",
                     rt::sig<OrchestratorInitArgs>(
                         {Arg("initial_depth", Kind::Int).def(3), Arg("max_depth", Kind::Int).def(8)}),
                     false, true, orch_init)
            .method_va("update",
                       rt::sig<UpdateArgs>({Arg("step", Kind::Int), Arg("epoch", Kind::Int), Arg("loss", Kind::Float),
                                            Arg("gradient"), Arg("circuit").none(), Arg("model").none()}),
                       false, true, orch_update, "Process one training step; returns its statistics and adaptations.")
            .method(
                "get_config", {},
                [](Args &a) -> nb::object {
                    // Goes through the controller's methods, so it reflects the state after the
                    // latest update and changes nothing itself in this class.
                    nb::object c = a.self().attr("controller");
                    nb::dict d;
                    rt::set_item(d, "phase", c.attr("get_training_phase")());
                    rt::set_item(d, "depth", c.attr("current_depth"));
                    rt::set_item(d, "measurement", c.attr("get_measurement_config")());
                    return std::move(d);
                },
                "Phase, depth and measurement settings for the next step.")
            .method(
                "get_statistics", {},
                [](Args &a) -> nb::object {
                    nb::dict d;
                    rt::set_item(d, "controller", a.self().attr("controller").attr("get_adaptation_summary")());
                    rt::set_item(d, "gradients", a.self().attr("gradient_tracker").attr("get_summary")());
                    return std::move(d);
                },
                "Adaptation summary and gradient summary.")
            .method(
                "reset", {},
                [](Args &a) -> nb::object {
                    a.self().attr("controller").attr("reset")();
                    a.self().attr("gradient_tracker").attr("reset")();
                    logger.info("Reset TrainingOrchestrator");
                    return nb::none();
                },
                "Reset the controller and the gradient tracker.");
        cb.build();
    }
}
