// Gradient noise tracker: per-step gradient statistics, a signal-to-noise
// ratio over the most recent gradients, sample-count advice and plateau
// detection. The numeric passes run in C++ with the GIL released and give
// NumPy's results (pairwise sums, axis-0 means in row order).
#include <lumora/ml/pyhelpers.hpp>
#include <lumora/numeric/npstats.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <memory>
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

// Raw double buffers carry the arithmetic while the tracker's state lives in attributes of the
// Python instance. An update copies the gradient into a bounded deque, derives a record from it,
// appends that record to an unbounded list and then runs the warning checks. The copy goes in
// first, so the SNR of a step includes its own gradient. An SNR of 0.0 stands for "not enough
// gradients yet", and the warning, advice and summary code allows for it. The advice, plateau and
// summary methods read just the record list, so they work without touching stored gradients.
constexpr const char *kModule = "lumora.ml.jitterlog";
rt::Logger logger(kModule);

// Several of these names serve twice, as attribute names read from a record and as keyword names
// when the record is built. They have to agree with the field names declared in build().
LUMORA_NAMES(window_size, compute_snr_window, gradient_history, stats_history, shape, copy, _compute_statistics,
             _compute_snr, _check_stability, get_recent_statistics, step, gradient_norm, gradient_variance,
             gradient_snr, gradient_max, gradient_min, mean_gradient_magnitude, avg_gradient_variance,
             avg_gradient_snr);

// Python objects looked up once at module load and reused by each call. The four library objects
// are set in the module body and stats_cls in build(), so both must finish before a tracker method
// runs.
struct State {
    rt::Immortal stats_cls, deque, asarray, ascontig, float64;
};
State S;

// NumPy returns the argument itself when it is already a float64 array, so the result may share
// memory with the caller's gradient. Code that keeps it beyond the call has to copy it.
nb::object as_float_array(nb::handle g) {
    return rt::steal_or_throw(PyObject_CallFunctionObjArgs(S.asarray.ptr(), g.ptr(), S.float64.ptr(), nullptr));
}
// The kernels walk one pointer from 0 to n, which needs elements without gaps. A strided or
// transposed array is copied into row order here, while a dense one passes through uncopied.
nb::object contiguous(nb::handle g) {
    return rt::steal_or_throw(PyObject_CallFunctionObjArgs(S.ascontig.ptr(), g.ptr(), S.float64.ptr(), nullptr));
}
// The attribute is read anew at each use, so a window changed on the instance after construction
// takes effect at the next call.
long long int_attr(nb::handle o, const rt::Immortal &name) {
    return rt::as_ll(rt::convert_int(rt::getattr(o, name), "value"));
}
double float_attr(nb::handle o, const rt::Immortal &name) { return rt::to_double(rt::getattr(o, name)); }

// ------------------------------------------------------------------ kernels

struct GradStats {
    // The extremes are signed values, whereas mag averages absolute ones. For the gradient [3,
    // -4], norm is 5, max is 3, min is -4 and mag is 3.5.
    double norm, var, max, min, mag;
};

// Touches plain memory and no Python object, which is what lets the caller release the GIL around
// it. n must be at least 1, because the mean magnitude divides by it.
GradStats gradient_stats(const double *x, size_t n) {
    GradStats s;
    // The squares are summed before the root is taken, so an element beyond about 1.3e154 in size
    // makes the norm infinite.
    s.norm = std::sqrt(0.0 + num::pairwise_sum([x](size_t i) { return x[i] * x[i]; }, 0, n));
    s.var = num::np_var(x, n);
    s.max = num::np_max(x, n);
    s.min = num::np_min(x, n);
    s.mag = (0.0 + num::pairwise_sum([x](size_t i) { return std::fabs(x[i]); }, 0, n)) / (double) n;
    return s;
}

// ------------------------------------------------------------------ GradientNoiseTracker

LUMORA_ARGS(InitArgs, self, window_size, compute_snr_window);

// All checks come before the first attribute is set, so a rejected call changes nothing on the
// instance.
nb::object tracker_init(Args &a) {
    long long ws = a.to_int(InitArgs::window_size), sw = a.to_int(InitArgs::compute_snr_window);
    // This comparison uses the defaults too: window_size=5 on its own fails, since
    // compute_snr_window is then 10. It also runs first, so window_size=0 with the default SNR
    // window reports this message and not the next one.
    if (sw > ws)
        rt::raise_value_error("compute_snr_window (" + std::to_string(sw) + ") must be <= window_size (" +
                              std::to_string(ws) + ")");
    if (ws < 1) rt::raise_value_error("window_size must be >= 1, got " + std::to_string(ws));
    if (sw < 0) rt::raise_value_error("compute_snr_window must be >= 0, got " + std::to_string(sw));
    nb::handle self = a.self();
    // The second argument is the deque's maxlen. Once window_size gradients are held, an append
    // drops the oldest, so no other code has to trim the history.
    nb::object dq = rt::steal_or_throw(
        PyObject_CallFunctionObjArgs(S.deque.ptr(), nb::list().ptr(), a[InitArgs::window_size].ptr(), nullptr));
    rt::setattr(self, N.window_size, a[InitArgs::window_size]);
    rt::setattr(self, N.compute_snr_window, a[InitArgs::compute_snr_window]);
    rt::setattr(self, N.gradient_history, dq);
    // Unlike the gradient deque this is a plain list without a limit. It grows by one record per
    // update until reset, which lets the summary cover the whole run.
    rt::setattr(self, N.stats_history, nb::list());
    logger.info("Initialized GradientNoiseTracker: window_size=" + std::to_string(ws) +
                ", snr_window=" + std::to_string(sw));
    return nb::none();
}

// Reads the array's size attribute, the product of its dimensions, so a gradient with several axes
// works as well as a flat one.
size_t element_count(nb::handle arr) {
    nb::object size = rt::steal_or_throw(PyObject_GetAttrString(arr.ptr(), "size"));
    long long n = PyLong_AsLongLong(size.ptr());
    // -1 is both a possible value and the error signal of the conversion, so the pending exception
    // decides which it is.
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return (size_t) n;
}

// update and _compute_statistics.
LUMORA_ARGS(StatisticsArgs, self, gradient, step);

// Ties the steps together in a fixed order: validate, copy, store the gradient, compute, store the
// record, check. The statistics step reads the history, so moving the append after it would leave
// the newest gradient out of the SNR.
nb::object tracker_update(Args &a) {
    nb::handle self = a.self();
    // np.asarray(..., dtype=float) takes numpy arrays, torch tensors and sequences alike.
    nb::object arr = as_float_array(a[StatisticsArgs::gradient]);
    // Tested before the history is touched, so an empty gradient neither clears the window nor
    // enters it.
    if (element_count(arr) == 0) rt::raise_value_error("gradient has no elements");
    // The converted array can be the caller's own. Without the copy, an optimizer that reuses its
    // gradient buffer in place would rewrite the past entries as well.
    nb::object copy = rt::steal_or_throw(PyObject_CallMethodNoArgs(arr.ptr(), N.copy.ptr()));
    nb::object hist = rt::getattr(self, N.gradient_history);
    // A gradient of another shape (a deepened circuit, say) starts a new window.
    if (rt::length(hist) > 0) {
        // Looking at the last entry is enough: each update clears the deque on a mismatch before
        // appending, so the gradients it stores share one shape.
        nb::object last = rt::steal_or_throw(PySequence_GetItem(hist.ptr(), -1));
        nb::object last_shape = rt::optional_attr(last, "shape");
        // An entry without a shape counts as a mismatch. Going from shape (12,) to (16,) empties
        // the deque, and with an SNR window of 10 the next nine records, this one included, carry
        // an SNR of 0.0.
        if (!last_shape.is_valid() || !rt::equal(last_shape, rt::getattr(copy, N.shape)))
            rt::steal_or_throw(PyObject_CallMethod(hist.ptr(), "clear", nullptr));
    }
    ml::list_append(hist, copy);
    nb::object stats = rt::call_method(self, N._compute_statistics, {arr.ptr(), a[StatisticsArgs::step].ptr()});
    ml::list_append(rt::getattr(self, N.stats_history), stats);
    // Runs once the record is stored, so the warnings concern a step that the history already
    // holds.
    rt::call_method(self, N._check_stability, {stats.ptr()});
    return stats;
}

// Adds nothing to either history. The norm, variance and extremes come from the gradient passed
// in, while the SNR comes from the stored gradients.
nb::object tracker_compute_statistics(Args &a) {
    nb::handle self = a.self();
    nb::object arr = contiguous(as_float_array(a[StatisticsArgs::gradient]));
    GradStats s;
    {
        // Declared before the GIL release, so it is destroyed after it: the GIL is held again by
        // the time the buffer lets go of the array.
        ml::GradientBuffer buf(arr);
        // Has to stand before the release, since raising a Python exception needs the GIL, and
        // before the kernel, which divides by the size.
        if (buf.size() == 0) rt::raise_value_error("gradient has no elements");
        rt::ReleasedGil release;
        s = gradient_stats(buf.data(), buf.size());
    }
    double snr = 0.0;
    nb::object hist = rt::getattr(self, N.gradient_history);
    // With an SNR window of 10, the first nine updates keep 0.0 and the tenth, whose gradient is
    // already in the deque, gets the first computed ratio.
    if (rt::length(hist) >= int_attr(self, N.compute_snr_window))
        snr = rt::to_double(rt::call_method(self, N._compute_snr));
    // The record class declares its seven fields without defaults, so a field added there must
    // also be filled in here.
    nb::dict kw;
    kw[N.step.get()] = a[StatisticsArgs::step];
    kw[N.gradient_norm.get()] = rt::py_float(s.norm);
    kw[N.gradient_variance.get()] = rt::py_float(s.var);
    kw[N.gradient_snr.get()] = rt::py_float(snr);
    kw[N.gradient_max.get()] = rt::py_float(s.max);
    kw[N.gradient_min.get()] = rt::py_float(s.min);
    kw[N.mean_gradient_magnitude.get()] = rt::py_float(s.mag);
    return rt::call_kw(S.stats_cls.get(), kw);
}

// Works on a snapshot list, so changes to the deque by another thread while the GIL is released do
// not affect the arrays in use.
nb::object tracker_compute_snr(Args &a) {
    nb::handle self = a.self();
    nb::object items = rt::snapshot(rt::getattr(self, N.gradient_history));
    size_t len = (size_t) PyList_GET_SIZE(items.ptr());
    // Index of the first gradient inside the window: with 30 held and a window of 10 it is 20, and
    // the loop below covers 20 to 29.
    size_t start = num::tail_start(len, int_attr(self, N.compute_snr_window));
    // Also guarantees that the loop runs at least once, which bufs.front() relies on further down.
    if (start >= len) rt::raise_value_error("no gradients in the SNR window");
    std::vector<nb::object> arrays;
    // The buffers point into the arrays, so they are declared later and destroyed earlier. Each
    // sits behind its own pointer, so growth of the vector does not move it.
    std::vector<std::unique_ptr<ml::GradientBuffer>> bufs;
    nb::object shape;
    for (size_t i = start; i < len; ++i) {
        nb::object g = contiguous(PyList_GET_ITEM(items.ptr(), (Py_ssize_t) i));
        nb::object sh = rt::getattr(g, N.shape);
        // The first gradient sets the shape for the rest. Equal shapes mean equal element counts,
        // which is why a single n can bound the reads through all the pointers.
        if (!shape.is_valid()) shape = sh;
        else if (!rt::equal(shape, sh)) rt::raise_value_error("all input arrays must have the same shape");
        // The buffer is taken before g is moved into arrays, because g is empty after the move.
        bufs.push_back(std::make_unique<ml::GradientBuffer>(g));
        arrays.push_back(std::move(g));
    }
    // Raw pointers are gathered while the GIL is held, so the pass below needs no Python object.
    std::vector<const double *> ptrs;
    for (auto &b : bufs) ptrs.push_back(b->data());
    size_t n = bufs.front()->size();
    if (n == 0) rt::raise_value_error("gradient has no elements");
    double total;
    {
        rt::ReleasedGil release;
        total = 0.0 + num::snr_sum(ptrs, 0, n);
    }
    // The sum runs over the n element positions, so this is a mean per gradient element, not per
    // stored gradient.
    return rt::py_float(total / (double) n);
}

LUMORA_ARGS(StabilityArgs, self, stats);

// Reads four attributes and only logs. The three tests are independent, so one step can produce
// three warnings, and a NaN value triggers none because its comparisons are false.
nb::object tracker_check_stability(Args &a) {
    nb::handle stats = a[StabilityArgs::stats];
    std::string step = rt::str(rt::getattr(stats, N.step));
    double snr = float_attr(stats, N.gradient_snr);
    double var = float_attr(stats, N.gradient_variance);
    double norm = float_attr(stats, N.gradient_norm);
    // The lower bound leaves out the 0.0 of a window that is still filling, which would otherwise
    // warn on each early step. An SNR of exactly 0.5 stays quiet.
    if (snr > 0.0 && snr < 0.5)
        logger.warning("Step " + step + ": Low gradient SNR (" + rt::fixed(snr, 3) +
                       "). Training may be unstable. Consider increasing SPSA samples.");
    if (var > 1.0)
        logger.warning("Step " + step + ": High gradient variance (" + rt::fixed(var, 3) +
                       "). Consider adaptive measurement or more shots.");
    if (norm < 1e-6)
        logger.warning("Step " + step + ": Very small gradient norm (" + ml::sci(norm, 2) +
                       "). Possible barren plateau!");
    return nb::none();
}

// The records of the last n entries of the statistics history.
nb::object tail(nb::handle self, long long n) {
    nb::object items = rt::snapshot(rt::getattr(self, N.stats_history));
    size_t len = (size_t) PyList_GET_SIZE(items.ptr());
    return rt::steal_or_throw(PyList_GetSlice(items.ptr(), (Py_ssize_t) num::tail_start(len, n), (Py_ssize_t) len));
}

// The records must be a real list, as the size and item macros do not check the type. A value that
// cannot become a double ends the call with an exception.
std::vector<double> field_of(nb::handle records, const rt::Immortal &name) {
    Py_ssize_t n = PyList_GET_SIZE(records.ptr());
    std::vector<double> out;
    out.reserve((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(float_attr(PyList_GET_ITEM(records.ptr(), i), name));
    return out;
}

// Callers rule out an empty vector first, since a mean over nothing has no value to return.
double mean_of(const std::vector<double> &v) { return num::np_mean(v.data(), v.size()); }

LUMORA_ARGS(RecentArgs, self, n_steps);

nb::object tracker_recent(Args &a) {
    nb::object recs = tail(a.self(), a.to_int(RecentArgs::n_steps));
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    nb::dict out;
    if (n == 0) return out;
    out["avg_gradient_norm"] = rt::py_float(mean_of(field_of(recs, N.gradient_norm)));
    out["avg_gradient_variance"] = rt::py_float(mean_of(field_of(recs, N.gradient_variance)));
    // The 0.0 values of a filling window count here: nine of them and one SNR of 2.0 average to
    // 0.2. The summary differs by leaving them out.
    out["avg_gradient_snr"] = rt::py_float(mean_of(field_of(recs, N.gradient_snr)));
    out["avg_gradient_magnitude"] = rt::py_float(mean_of(field_of(recs, N.mean_gradient_magnitude)));
    // The number of records averaged, which may be lower than requested: with 3 records and
    // n_steps=10 it is 3.
    out["n_steps"] = rt::py_int(n);
    return out;
}

// (averaged variance, averaged SNR) over the last 10 records, or false when empty.
bool recent_pair(nb::handle self, double &var, double &snr) {
    if (rt::length(rt::getattr(self, N.stats_history)) == 0) return false;
    nb::object ten = rt::py_int(10);
    nb::object r = rt::call_method(self, N.get_recent_statistics, {ten.ptr()});
    if (!PyDict_Check(r.ptr()) || PyDict_GET_SIZE(r.ptr()) == 0) return false;
    var = rt::to_double(r[N.avg_gradient_variance.get()]);
    snr = rt::to_double(r[N.avg_gradient_snr.get()]);
    return true;
}

// should_increase_samples and should_decrease_samples.
LUMORA_ARGS(SamplesArgs, self, variance_threshold, snr_threshold);

// Either sign is enough, and both comparisons are strict. With the defaults 0.5 and 1.0, variance
// 0.3 with SNR 0.8 gives true, while variance 0.3 with SNR 0.0 gives false because the ratio is
// not known yet.
nb::object tracker_should_increase(Args &a) {
    double var, snr;
    if (!recent_pair(a.self(), var, snr)) return nb::bool_(false);
    double vt = a.to_double(SamplesArgs::variance_threshold), st = a.to_double(SamplesArgs::snr_threshold);
    return nb::bool_(var > vt || (snr > 0.0 && snr < st));
}

// Both conditions must hold. With the defaults 0.1 and 3.0, variance 0.05 with SNR 4.0 gives true.
// Variance 0.3 with SNR 2.0 satisfies neither this test nor the default increase test, so between
// them the sample count stays as it is.
nb::object tracker_should_decrease(Args &a) {
    double var, snr;
    if (!recent_pair(a.self(), var, snr)) return nb::bool_(false);
    double vt = a.to_double(SamplesArgs::variance_threshold), st = a.to_double(SamplesArgs::snr_threshold);
    return nb::bool_(var < vt && snr > st);
}

LUMORA_ARGS(PlateauArgs, self, window, threshold);

nb::object tracker_detect_plateau(Args &a) {
    nb::handle self = a.self();
    long long window = a.to_int(PlateauArgs::window);
    double threshold = a.to_double(PlateauArgs::threshold);
    // A short run of small norms at the start is not enough: with the default window, 19 records
    // give false whatever they contain.
    if (rt::length(rt::getattr(self, N.stats_history)) < window) return nb::bool_(false);
    std::vector<double> norms = field_of(tail(self, window), N.gradient_norm);
    // No records, no plateau (a window of 0 on an empty history).
    if (norms.empty()) return nb::bool_(false);
    // The negated comparison makes a NaN norm end the search with false, as does a norm equal to
    // the threshold.
    for (double x : norms)
        if (!(x < threshold)) return nb::bool_(false);
    // Nothing remembers an earlier detection, so each call that finds the plateau logs it again.
    logger.warning("Training plateau detected: gradient norm < " + rt::repr_float(threshold) + " for " +
                   std::to_string(window) + " consecutive steps");
    return nb::bool_(true);
}

// Clears both containers in place, so the deque keeps its maxlen and the window settings survive.
// The SNR window then has to fill again.
nb::object tracker_reset(Args &a) {
    nb::handle self = a.self();
    rt::steal_or_throw(PyObject_CallMethod(rt::getattr(self, N.gradient_history).ptr(), "clear", nullptr));
    rt::steal_or_throw(PyObject_CallMethod(rt::getattr(self, N.stats_history).ptr(), "clear", nullptr));
    logger.info("Reset GradientNoiseTracker");
    return nb::none();
}

nb::object tracker_summary(Args &a) {
    nb::object recs = rt::snapshot(rt::getattr(a.self(), N.stats_history));
    Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    nb::dict out;
    // Set before the early return, so a tracker without records reports total_steps as 0 and no
    // other key.
    out["total_steps"] = rt::py_int(n);
    if (n == 0) return out;
    std::vector<double> norms = field_of(recs, N.gradient_norm);
    std::vector<double> snrs = field_of(recs, N.gradient_snr), positive;
    // Drops the 0.0 values so they do not pull the mean down: SNRs of 0, 0, 2 and 4 give 3, not
    // 1.5.
    for (double x : snrs)
        if (x > 0.0) positive.push_back(x);
    out["mean_gradient_norm"] = rt::py_float(mean_of(norms));
    out["std_gradient_norm"] = rt::py_float(num::np_std(norms.data(), norms.size()));
    out["mean_variance"] = rt::py_float(mean_of(field_of(recs, N.gradient_variance)));
    out["mean_snr"] = rt::py_float(positive.empty() ? 0.0 : mean_of(positive));
    out["min_gradient_norm"] = rt::py_float(num::np_min(norms.data(), norms.size()));
    out["max_gradient_norm"] = rt::py_float(num::np_max(norms.data(), norms.size()));
    return out;
}

// The record class is built first and kept in S, because the tracker's statistics method calls it
// to create records.
void build(nb::module_ m) {
    {
        rt::ClassBuilder cb(m, "GradientStatistics", {}, "Statistics of one step's gradient.");
        cb.field("step", "int")
            .field("gradient_norm", "float")
            .field("gradient_variance", "float")
            .field("gradient_snr", "float")
            .field("gradient_max", "float")
            .field("gradient_min", "float")
            .field("mean_gradient_magnitude", "float");
        S.stats_cls.set(cb.build_dataclass());
    }
    rt::ClassBuilder cb(m, "GradientNoiseTracker", {},
                        "Tracks gradient statistics and the signal-to-noise ratio over the most recent\n"
                        "gradients, advises on sample counts and detects plateaus.\n\n"
                        "Args:\n"
                        "    window_size: gradients kept for the SNR (at least 1)\n"
                        "    compute_snr_window: most recent gradients the SNR is computed over (0 to\n"
                        "        window_size); the SNR reads 0.0 until that many are recorded");
    // Each signature lists its arguments in the order of the matching LUMORA_ARGS list after self.
    // The functions fetch arguments by that position, so the two must change together.
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("window_size", Kind::Int).def(100), Arg("compute_snr_window", Kind::Int).def(10)}),
              tracker_init)
        .method("update", rt::sig<StatisticsArgs>({Arg("gradient"), Arg("step", Kind::Int)}), tracker_update,
                "Record one step's gradient (a copy is kept) and return its GradientStatistics.")
        .method("_compute_statistics", rt::sig<StatisticsArgs>({Arg("gradient"), Arg("step", Kind::Int)}),
                tracker_compute_statistics)
        .method("_compute_snr", {}, tracker_compute_snr)
        .method("_check_stability", rt::sig<StabilityArgs>({Arg("stats")}), tracker_check_stability)
        .method("get_recent_statistics", rt::sig<RecentArgs>({Arg("n_steps", Kind::Int).def(10)}), tracker_recent,
                "Averages over the last n_steps records.")
        .method("should_increase_samples",
                rt::sig<SamplesArgs>(
                    {Arg("variance_threshold", Kind::Float).def(0.5), Arg("snr_threshold", Kind::Float).def(1.0)}),
                tracker_should_increase,
                "Whether more gradient samples are advised.\n\n"
                "True when, over the last 10 records, the mean variance exceeds variance_threshold or the\n"
                "mean SNR is positive and below snr_threshold; False with no records.")
        .method("should_decrease_samples",
                rt::sig<SamplesArgs>(
                    {Arg("variance_threshold", Kind::Float).def(0.1), Arg("snr_threshold", Kind::Float).def(3.0)}),
                tracker_should_decrease,
                "Whether fewer gradient samples would do.\n\n"
                "True when, over the last 10 records, the mean variance is below variance_threshold and\n"
                "the mean SNR above snr_threshold; False with no records.")
        .method("detect_plateau",
                rt::sig<PlateauArgs>({Arg("window", Kind::Int).def(20), Arg("threshold", Kind::Float).def(1e-4)}),
                tracker_detect_plateau,
                "True (and a warning is logged) when each of the last window gradient norms is below\n"
                "threshold; False with fewer than window records.")
        .method("reset", {}, tracker_reset, "Empty both histories.")
        .method("get_summary", {}, tracker_summary, "Summary over every record since the last reset.");
    cb.build();
}

} // namespace

// Interns the names and resolves the NumPy and deque objects before build() publishes the classes,
// so no method can be called with an unset entry in S.
LUMORA_MODULE(jitterlog, m) {
    m.attr("__doc__") = "Gradient noise tracker: statistics, signal-to-noise ratio, sample-count advice and plateaus.";
    N.intern_all();
    nb::handle np = rt::numpy();
    S.asarray.set(np.attr("asarray"));
    S.ascontig.set(np.attr("ascontiguousarray"));
    S.float64.set(np.attr("float64"));
    S.deque.set(rt::import("collections").attr("deque"));
    build(m);
}
