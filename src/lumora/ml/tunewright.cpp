// Picks, call by call, between SPSA (two executions, noisy) and parameter
// shift (exact, two per parameter): from the training stage, a periodic
// accuracy check, slow loss progress and noisy gradient norms; or from a fixed
// schedule of iteration numbers.
#include <lumora/qml/common.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace qml = lumora::qml;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.ml.tunewright";
constexpr Py_ssize_t kMaxHistory = 50;

rt::Logger logger(kModule);

struct State {
    rt::Immortal spsa_cls, shift_cls;
    rt::Immortal backend, enable_adaptation, methods, current_method, method_history, iteration, convergence_history,
        variance_history, last_norm, schedule, select_method, slowly, noisy, update_state, estimate_rate,
        estimate_gradient, compute_gradients, function_value, gradients, reset, shots, frozen_indices;
    PyObject *spsa_kw = nullptr, *shift_kw = nullptr;
};
State St;

const char *kSpsa = "spsa";
const char *kShift = "parameter_shift";

long long attr_int(nb::handle o, const rt::Immortal &name, const char *what) {
    return rt::as_int(rt::getattr(o, name), what);
}

double norm_of(nb::handle v) { return rt::to_double(rt::numpy().attr("linalg").attr("norm")(v)); }

nb::object build_methods(nb::handle backend) {
    nb::dict d;
    d[kSpsa] = rt::call1(St.spsa_cls.get(), backend);
    d[kShift] = rt::call1(St.shift_cls.get(), backend);
    return d;
}

// list(seq)[slice(start, None)] with Python's slice rules.
nb::object tail(nb::handle list_obj, long long start) {
    nb::object snap = nb::steal(rt::check(PySequence_List(list_obj.ptr())));
    nb::object sl = nb::steal(rt::check(PySlice_New(nb::int_(start).ptr(), Py_None, Py_None)));
    return rt::steal_or_throw(PyObject_GetItem(snap.ptr(), sl.ptr()));
}

// Each distinct index once, negative ones counted from the end, as SPSA reads them.
std::vector<long long> normalised_indices(nb::handle frozen, size_t n) {
    std::vector<nb::object> items = rt::seq_items(nb::steal(rt::check(PySequence_List(frozen.ptr()))));
    std::vector<long long> out;
    for (const nb::object &i : items) out.push_back((long long) qml::norm_index(rt::as_int(i, "frozen index"), n));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

nb::object as_list(const std::vector<long long> &v) {
    nb::list l;
    for (long long x : v) l.append(nb::int_(x));
    return l;
}
nb::object as_set(const std::vector<long long> &v) {
    nb::object l = as_list(v);
    return nb::steal(rt::check(PySet_New(l.ptr())));
}

// ------------------------------------------------------------------ AdaptiveGradientOptimizer

nb::object select_method(nb::handle self) {
    long long it = attr_int(self, St.iteration, "iteration");
    if (it < 10) return nb::str(kSpsa);
    if (it % 10 == 0) {
        logger.info("Iteration " + std::to_string(it) + ": Using parameter shift for accuracy check");
        return nb::str(kShift);
    }
    if (rt::truthy(rt::call_method(self, St.slowly))) {
        logger.info("Slow convergence detected, switching to parameter shift");
        return nb::str(kShift);
    }
    if (rt::truthy(rt::call_method(self, St.noisy))) {
        logger.info("High gradient variance, using parameter shift");
        return nb::str(kShift);
    }
    return nb::str(kSpsa);
}

bool converging_slowly(nb::handle self, long long window) {
    nb::object hist = rt::getattr(self, St.convergence_history);
    if ((long long) rt::length(hist) < window + 1) return false;
    std::vector<nb::object> recent = rt::seq_items(tail(hist, -window));
    if (recent.size() < 2) return false;
    double first = rt::to_double(recent.front()), last = rt::to_double(recent.back());
    double improvement = (first - last) / (std::fabs(first) + 1e-8);
    return improvement < 0.01;
}

bool too_noisy(nb::handle self, double threshold) {
    nb::object hist = rt::getattr(self, St.variance_history);
    if (rt::length(hist) < 3) return false;
    double mean = rt::to_double(rt::numpy().attr("mean")(tail(hist, -3)));
    return mean > threshold;
}

void trim(nb::handle self, const rt::Immortal &name) {
    nb::object hist = rt::getattr(self, name);
    if (rt::length(hist) > kMaxHistory) rt::setattr(self, name, tail(hist, -kMaxHistory));
}

void update_state(nb::handle self, nb::handle result) {
    nb::object conv = rt::getattr(self, St.convergence_history);
    nb::object value = rt::getattr(result, St.function_value);
    rt::check(PyList_Append(conv.ptr(), value.ptr()) == 0);
    double grad_norm = norm_of(rt::getattr(result, St.gradients));
    nb::object var = rt::getattr(self, St.variance_history);
    nb::object entry;
    if (rt::length(conv) > 1) {
        // The previous norm itself, not the previous list entry: a list of
        // differences compared with a norm would read steady gradients as noise.
        nb::object prev = rt::optional_attr(self, "_last_gradient_norm");
        double prev_norm = prev.is_valid() && !prev.is_none() ? rt::to_double(prev) : 0.0;
        entry = nb::float_(std::fabs(grad_norm - prev_norm));
    } else {
        entry = nb::float_(grad_norm);
    }
    rt::check(PyList_Append(var.ptr(), entry.ptr()) == 0);
    rt::setattr(self, St.last_norm, nb::float_(grad_norm));
    trim(self, St.convergence_history);
    trim(self, St.variance_history);
}

double convergence_rate(nb::handle self) {
    nb::object hist = rt::getattr(self, St.convergence_history);
    if (rt::length(hist) < 2) return 0.0;
    std::vector<nb::object> recent = rt::seq_items(tail(hist, -10));
    const size_t n = recent.size();
    if (n < 2) return 0.0;
    std::vector<double> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = rt::to_double(recent[i]);
    double xm = (double) (n - 1) / 2.0, ym = 0.0;
    for (double v : y) ym += v;
    ym /= (double) n;
    double sxy = 0.0, sxx = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sxy += ((double) i - xm) * (y[i] - ym);
        sxx += ((double) i - xm) * ((double) i - xm);
    }
    return -(sxy / sxx);
}

Coro adaptive_compute(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object builder = nb::borrow(a[1]), loss = nb::borrow(a[2]), params = nb::borrow(a[3]);
    nb::object shots = nb::borrow(a[5]);
    nb::object frozen_set = nb::none(), frozen_list = nb::none();
    if (!a.is_none(4)) {
        std::vector<long long> idx = normalised_indices(a[4], qml::param_vector(params).size());
        frozen_set = as_set(idx);
        frozen_list = as_list(idx);
    }
    nb::object method = rt::truthy(rt::getattr(self, St.enable_adaptation)) ? rt::call_method(self, St.select_method)
                                                                          : rt::getattr(self, St.current_method);
    nb::object estimator = rt::steal_or_throw(PyObject_GetItem(rt::getattr(self, St.methods).ptr(), method.ptr()));
    nb::object pending;
    if (rt::equal(method, nb::str(kSpsa)))
        pending = rt::call_method(estimator, St.estimate_gradient,
                                  {builder.ptr(), loss.ptr(), params.ptr(), shots.ptr(), frozen_set.ptr()}, St.spsa_kw);
    else
        pending = rt::call_method(estimator, St.compute_gradients,
                                  {builder.ptr(), loss.ptr(), params.ptr(), frozen_list.ptr()}, St.shift_kw);
    nb::object result = co_await pending;

    rt::check(PyList_Append(rt::getattr(self, St.method_history).ptr(), method.ptr()) == 0);
    rt::setattr(self, St.current_method, method);
    long long it = attr_int(self, St.iteration, "iteration") + 1;
    rt::setattr(self, St.iteration, nb::int_(it));
    rt::call_method(self, St.update_state, {result.ptr()});
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Iteration " + std::to_string(it) + ": Used " + rt::str(method) + ", loss=" +
                     rt::fixed(rt::to_double(rt::getattr(result, St.function_value)), 4) + ", ||\u2207||=" +
                     rt::fixed(norm_of(rt::getattr(result, St.gradients)), 4));
    co_return result;
}

nb::object statistics(nb::handle self) {
    nb::dict counts;
    std::vector<nb::object> hist = rt::seq_items(nb::steal(rt::check(PySequence_List(rt::getattr(self, St.method_history).ptr()))));
    for (const nb::object &m : hist) {
        PyObject *cur = PyDict_GetItemWithError(counts.ptr(), m.ptr());
        if (!cur && PyErr_Occurred()) throw nb::python_error();
        long long c = cur ? rt::as_int(nb::handle(cur), "count") : 0;
        rt::check(PyDict_SetItem(counts.ptr(), m.ptr(), nb::int_(c + 1).ptr()) == 0);
    }
    nb::dict d;
    d["iteration"] = rt::getattr(self, St.iteration);
    d["current_method"] = rt::getattr(self, St.current_method);
    d["method_counts"] = counts;
    d["convergence_rate"] = rt::call_method(self, St.estimate_rate);
    nb::object var = rt::getattr(self, St.variance_history);
    d["gradient_variance"] = rt::length(var) == 0 ? nb::object(nb::int_(0)) : rt::numpy().attr("mean")(tail(var, -10));
    d["adaptation_enabled"] = rt::getattr(self, St.enable_adaptation);
    return d;
}

void build_adaptive(nb::module_ m) {
    rt::ClassBuilder cb(m, "AdaptiveGradientOptimizer", {},
                        "Chooses between SPSA and parameter shift call by call.\n\n"
                        "SPSA for the first ten calls and between checks; parameter shift every tenth call\n"
                        "and when the loss falls slowly or the gradient norms are noisy.");
    cb.method("__init__",
              {Arg("backend"), Arg("initial_method", Kind::Str).def(kSpsa), Arg("enable_adaptation", Kind::Bool).def(true)},
              [](Args &a) -> nb::object {
                  nb::handle s = a.self();
                  rt::setattr(s, St.backend, a[1]);
                  rt::setattr(s, St.enable_adaptation, nb::bool_(rt::truthy(a[3])));
                  rt::setattr(s, St.methods, build_methods(a[1]));
                  rt::setattr(s, St.current_method, a[2]);
                  rt::setattr(s, St.method_history, nb::list());
                  rt::setattr(s, St.iteration, nb::int_(0));
                  rt::setattr(s, St.convergence_history, nb::list());
                  rt::setattr(s, St.variance_history, nb::list());
                  logger.info("Initialized adaptive optimizer with method: " + a.to_string(2));
                  return nb::none();
              })
        .coroutine("compute_gradients",
                   {Arg("circuit_builder"), Arg("loss_function"), Arg("parameters"),
                    Arg("frozen_indices", Kind::Set).none(), Arg("shots", Kind::Int).def(1000)},
                   adaptive_compute, "Gradient by the method chosen for this call.")
        .method("_select_method", {}, [](Args &a) -> nb::object { return select_method(a.self()); },
                "The method for the next call.")
        .method("_is_converging_slowly", {Arg("window", Kind::Int).def(5)},
                [](Args &a) -> nb::object { return nb::bool_(converging_slowly(a.self(), a.to_int(1))); },
                "Whether the loss fell by less than 1% over the last window losses.")
        .method("_gradients_too_noisy", {Arg("threshold", Kind::FloatStrict).def(2.0)},
                [](Args &a) -> nb::object { return nb::bool_(too_noisy(a.self(), a.to_double(1))); },
                "Whether the mean of the last three noise entries exceeds threshold.")
        .method("_update_adaptation_state", {Arg("result")},
                [](Args &a) -> nb::object {
                    update_state(a.self(), a[1]);
                    return nb::none();
                },
                "Record the loss and the change of the gradient norm.")
        .method("get_statistics", {}, [](Args &a) -> nb::object { return statistics(a.self()); },
                "Counters, method counts, convergence rate and gradient noise.")
        .method("_estimate_convergence_rate", {},
                [](Args &a) -> nb::object { return nb::float_(convergence_rate(a.self())); },
                "Fall of the loss per call over the last 10 calls (least squares).")
        .method("reset", {},
                [](Args &a) -> nb::object {
                    nb::handle s = a.self();
                    rt::setattr(s, St.iteration, nb::int_(0));
                    rt::getattr(s, St.method_history).attr("clear")();
                    rt::getattr(s, St.convergence_history).attr("clear")();
                    rt::getattr(s, St.variance_history).attr("clear")();
                    rt::setattr(s, St.last_norm, nb::none());
                    nb::object values = rt::getattr(s, St.methods).attr("values")();
                    std::vector<nb::object> ests = rt::seq_items(nb::steal(rt::check(PySequence_List(values.ptr()))));
                    for (const nb::object &e : ests)
                        if (rt::optional_attr(e, "reset").is_valid()) rt::call_method(e, St.reset);
                    logger.info("Reset adaptive optimizer");
                    return nb::none();
                },
                "Empty the histories and reset the estimators' counters.")
        .method("force_method", {Arg("method", Kind::Str)},
                [](Args &a) -> nb::object {
                    nb::handle s = a.self();
                    int has = PySequence_Contains(rt::getattr(s, St.methods).ptr(), a[1].ptr());
                    rt::check(has >= 0);
                    if (!has) rt::raise_value_error("Unknown method: " + a.to_string(1));
                    rt::setattr(s, St.current_method, a[1]);
                    rt::setattr(s, St.enable_adaptation, nb::bool_(false));
                    logger.info("Forced gradient method to: " + a.to_string(1));
                    return nb::none();
                },
                "Use this method for every later call (adaptation off).")
        .method("enable_auto_adaptation", {},
                [](Args &a) -> nb::object {
                    rt::setattr(a.self(), St.enable_adaptation, nb::bool_(true));
                    logger.info("Enabled automatic method adaptation");
                    return nb::none();
                },
                "Choose the method again on every call.");
    cb.build();
}

// ------------------------------------------------------------------ GradientMethodScheduler

std::pair<nb::object, nb::object> unpack2(nb::handle point) {
    nb::object t = rt::steal_or_throw(PySequence_Tuple(point.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    if (n > 2) rt::raise_value_error("too many values to unpack (expected 2)");
    if (n < 2) rt::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    return {nb::borrow(PyTuple_GET_ITEM(t.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(t.ptr(), 1))};
}

nb::object sorted_copy(nb::handle seq) {
    nb::object l = nb::steal(rt::check(PySequence_List(seq.ptr())));
    rt::check(PyList_Sort(l.ptr()) == 0);
    return l;
}

// Keywords suited to the receiving estimator: parameter shift takes no shots
// and a list of frozen indices, SPSA a set.
nb::object adapt_kwargs(nb::handle kwargs, bool spsa) {
    nb::object kw = kwargs.is_valid() ? nb::steal(rt::check(PyDict_Copy(kwargs.ptr()))) : nb::object(nb::dict());
    if (!spsa && PyDict_DelItem(kw.ptr(), St.shots.ptr()) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
    }
    PyObject *frozen = PyDict_GetItemWithError(kw.ptr(), St.frozen_indices.ptr());
    if (!frozen && PyErr_Occurred()) throw nb::python_error();
    if (frozen) {
        nb::object f = nb::borrow(frozen);
        if (spsa && (PyList_CheckExact(frozen) || PyTuple_CheckExact(frozen)))
            rt::check(PyDict_SetItem(kw.ptr(), St.frozen_indices.ptr(),
                                     nb::steal(rt::check(PySet_New(frozen))).ptr()) == 0);
        else if (!spsa && (PySet_CheckExact(frozen) || PyFrozenSet_CheckExact(frozen)))
            rt::check(PyDict_SetItem(kw.ptr(), St.frozen_indices.ptr(), sorted_copy(f).ptr()) == 0);
    }
    return kw;
}

Coro scheduled_compute(Args a) {
    nb::object self = nb::borrow(a.self());
    std::vector<nb::object> points = rt::seq_items(nb::steal(rt::check(PySequence_List(rt::getattr(self, St.schedule).ptr()))));
    if (points.empty()) rt::raise_value_error("the schedule holds no point");
    nb::object it = rt::getattr(self, St.iteration);
    nb::object method = unpack2(points[0]).second;
    for (const nb::object &p : points) {
        auto [threshold, m] = unpack2(p);
        int ge = PyObject_RichCompareBool(it.ptr(), threshold.ptr(), Py_GE);
        rt::check(ge >= 0);
        if (ge) method = m;
    }
    nb::object estimator = rt::steal_or_throw(PyObject_GetItem(rt::getattr(self, St.methods).ptr(), method.ptr()));
    bool spsa = rt::equal(method, nb::str(kSpsa));
    nb::object kw = adapt_kwargs(a.kwargs, spsa);
    nb::object fn = rt::getattr(estimator, spsa ? St.estimate_gradient : St.compute_gradients);
    nb::object pos = nb::make_tuple(a[1], a[2], a[3]);
    nb::object pending = rt::steal_or_throw(PyObject_Call(fn.ptr(), pos.ptr(), kw.ptr()));
    nb::object result = co_await pending;
    rt::setattr(self, St.iteration, nb::int_(attr_int(self, St.iteration, "iteration") + 1));
    co_return result;
}

void build_scheduler(nb::module_ m) {
    rt::ClassBuilder cb(m, "GradientMethodScheduler", {},
                        "Chooses the gradient method from a fixed schedule of iteration numbers.\n\n"
                        "A point (iteration, method) applies from that call (counted from 0) onward.");
    cb.method("__init__", {Arg("backend"), Arg("schedule", Kind::List).none()},
              [](Args &a) -> nb::object {
                  nb::handle s = a.self();
                  rt::setattr(s, St.backend, a[1]);
                  nb::object sched;
                  if (a.is_none(2)) {
                      nb::list d;
                      d.append(nb::make_tuple(0, kSpsa));
                      d.append(nb::make_tuple(50, kShift));
                      d.append(nb::make_tuple(100, kSpsa));
                      sched = d;
                  } else {
                      sched = nb::borrow(a[2]);
                  }
                  rt::setattr(s, St.schedule, sorted_copy(sched));
                  rt::setattr(s, St.iteration, nb::int_(0));
                  rt::setattr(s, St.methods, build_methods(a[1]));
                  return nb::none();
              })
        .coroutine_va("compute_gradients", {Arg("circuit_builder"), Arg("loss_function"), Arg("parameters")}, false,
                      true, scheduled_compute, "Gradient by the method the schedule names for this call.")
        .method("add_schedule_point", {Arg("iteration", Kind::Int), Arg("method", Kind::Str)},
                [](Args &a) -> nb::object {
                    nb::handle s = a.self();
                    nb::object sched = rt::getattr(s, St.schedule);
                    nb::object pt = nb::make_tuple(a[1], a[2]);
                    rt::check(PyList_Append(sched.ptr(), pt.ptr()) == 0);
                    rt::setattr(s, St.schedule, sorted_copy(sched));
                    logger.info("Added schedule point: iteration " + std::to_string(a.to_int(1)) + " -> " +
                                a.to_string(2));
                    return nb::none();
                },
                "Switch to method from this iteration on.");
    cb.build();
}

} // namespace

LUMORA_MODULE(tunewright, m) {
    m.attr("np") = rt::numpy();
    m.attr("logging") = rt::import("logging");
    m.attr("QuantumBackend") = rt::import("lumora.backends.quantum_backend_interface").attr("QuantumBackend");
    St.shift_cls.set(rt::import("lumora.ml.slopewright").attr("QuantumGradientComputer"));
    nb::object dual = rt::import("lumora.ml.dualprobe");
    St.spsa_cls.set(dual.attr("SPSAGradientEstimator"));
    m.attr("QuantumGradientComputer") = St.shift_cls.get();
    m.attr("SPSAGradientEstimator") = St.spsa_cls.get();
    m.attr("GradientResult") = dual.attr("GradientResult");
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);

    St.spsa_kw = rt::kwnames({"shots", "frozen_indices"});
    St.shift_kw = rt::kwnames({"frozen_indices"});
    rt::intern(St.backend, "backend");
    rt::intern(St.enable_adaptation, "enable_adaptation");
    rt::intern(St.methods, "methods");
    rt::intern(St.current_method, "current_method");
    rt::intern(St.method_history, "method_history");
    rt::intern(St.iteration, "iteration");
    rt::intern(St.convergence_history, "convergence_history");
    rt::intern(St.variance_history, "gradient_variance_history");
    rt::intern(St.last_norm, "_last_gradient_norm");
    rt::intern(St.schedule, "schedule");
    rt::intern(St.select_method, "_select_method");
    rt::intern(St.slowly, "_is_converging_slowly");
    rt::intern(St.noisy, "_gradients_too_noisy");
    rt::intern(St.update_state, "_update_adaptation_state");
    rt::intern(St.estimate_rate, "_estimate_convergence_rate");
    rt::intern(St.estimate_gradient, "estimate_gradient");
    rt::intern(St.compute_gradients, "compute_gradients");
    rt::intern(St.function_value, "function_value");
    rt::intern(St.gradients, "gradients");
    rt::intern(St.reset, "reset");
    rt::intern(St.shots, "shots");
    rt::intern(St.frozen_indices, "frozen_indices");

    build_adaptive(m);
    build_scheduler(m);
}
