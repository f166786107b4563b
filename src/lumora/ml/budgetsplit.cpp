// Shot counts per training batch: a phase schedule (few shots early, many
// late) adjusted by the spread of recent gradient norms, within fixed limits.
#include <lumora/numeric/npstats.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <string>
#include <vector>
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace num = lumora::numeric;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.ml.budgetsplit";
rt::Logger logger(kModule);

// These names are reached below as members of N; the module body interns them before it builds the
// class whose methods read them.
LUMORA_NAMES(min_shots, max_shots, base_shots, variance_window, high_variance_threshold, low_variance_threshold,
             high_variance_multiplier, low_variance_multiplier, gradient_history, shot_history);

// Truncation toward zero into a 64-bit int; refused when out of range (a C++ cast would be undefined).
long long trunc_ll(double x) {
    if (std::isnan(x)) rt::raise_value_error("cannot convert float NaN to integer");
    // The limit lies just under 2^63 (about 9.223e18), so whatever passes fits a long long after
    // truncation. Infinities fail this test too and end as an OverflowError.
    if (!(std::fabs(x) < 9.2e18)) rt::raise(PyExc_OverflowError, "shot count out of range");
    return (long long) std::trunc(x);
}

// Settings live as Python attributes and are read again on each call, so a value changed on the
// instance takes effect at the next call.
long long attr_ll(nb::handle self, const rt::Immortal &name) { return rt::as_ll(rt::getattr(self, name)); }
double attr_d(nb::handle self, const rt::Immortal &name) { return rt::to_double(rt::getattr(self, name)); }

// Gives the attribute's own list object, so an append or a slice deletion through it changes what
// the instance holds. The type check has to come first because callers go on to use
// PyList_GET_SIZE, which does no checking.
nb::list list_attr(nb::handle self, const rt::Immortal &name) {
    nb::object o = rt::getattr(self, name);
    if (!PyList_Check(o.ptr())) rt::raise_type_error(rt::str(name.get()) + " must be a list");
    return nb::borrow<nb::list>(o);
}

// An input that is already a contiguous float64 array passes through without a copy; other dtypes
// or strided views are converted, so norm_of can walk one flat run of doubles.
nb::object as_float_array(nb::handle g) {
    return rt::numpy().attr("ascontiguousarray")(g, nb::arg("dtype") = "float64");
}

// Eight separate running sums let the compiler vectorise the loop without reordering a single
// floating-point chain. With n = 19, two blocks cover 16 elements and the tail loop adds the last
// 3.
double sum_squares_plain(const double *x, size_t n) {
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j) acc[j] += x[i + j] * x[i + j];
    double s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; i < n; ++i) s += x[i] * x[i];
    return s;
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define LUMORA_BUDGET_AVX2 1
// The gradients are large: four independent FMA chains keep up with memory.
__attribute__((target("avx2,fma"))) double sum_squares_avx2(const double *x, size_t n) {
    // Each register holds four running sums, so one pass of the loop takes 16 doubles. With n =
    // 35, two passes cover 32 and the scalar loop adds the last 3.
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // Unaligned loads are needed because a NumPy buffer is not guaranteed to start on a
        // 32-byte boundary.
        __m256d v0 = _mm256_loadu_pd(x + i), v1 = _mm256_loadu_pd(x + i + 4);
        __m256d v2 = _mm256_loadu_pd(x + i + 8), v3 = _mm256_loadu_pd(x + i + 12);
        a0 = _mm256_fmadd_pd(v0, v0, a0);
        a1 = _mm256_fmadd_pd(v1, v1, a1);
        a2 = _mm256_fmadd_pd(v2, v2, a2);
        a3 = _mm256_fmadd_pd(v3, v3, a3);
    }
    __m256d t = _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3));
    // The aligned store below faults on an address that is not a multiple of 32, hence the
    // alignas.
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, t);
    double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < n; ++i) s += x[i] * x[i];
    return s;
}
#endif

double sum_squares(const double *x, size_t n) {
#ifdef LUMORA_BUDGET_AVX2
    // The processor is asked once, on the first call, and both features must be present because
    // the fast version uses both. A fused multiply-add rounds once instead of twice, so the two
    // versions can differ in the last digits.
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2) return sum_squares_avx2(x, n);
#endif
    return sum_squares_plain(x, n);
}

// Euclidean norm over every element, whatever the shape.
double norm_of(nb::handle g) {
    // The local reference keeps a converted array alive until the sum is done; the view points
    // into its memory.
    nb::object arr = as_float_array(g);
    Py_buffer view;
    rt::check(PyObject_GetBuffer(arr.ptr(), &view, PyBUF_C_CONTIGUOUS) == 0);
    // The view's length is in bytes, hence the division. An empty array gives n = 0 and a norm of
    // 0.
    size_t n = (size_t) view.len / sizeof(double);
    const double *x = static_cast<const double *>(view.buf);
    double s;
    // Above 65536 elements (512 KiB) the sum runs without the GIL so other Python threads can
    // proceed. That is possible because it touches only raw doubles, and the inner scope ends
    // before PyBuffer_Release, which needs the GIL again.
    if (n > (1u << 16)) {
        rt::ReleasedGil release;
        s = sum_squares(x, n);
    } else {
        s = sum_squares(x, n);
    }
    PyBuffer_Release(&view);
    return std::sqrt(s);
}

// Norms of the entries from index "from" to the end, in list order. A negative start means the
// caller asked for more than there is: 3 entries with a window of 5 give -2, which is raised to 0.
// The loop walks a snapshot because norm_of calls into Python and may drop the GIL, during which
// the list could change.
std::vector<double> norms_of(nb::handle list, Py_ssize_t from = 0) {
    nb::object snap = rt::snapshot(list);
    Py_ssize_t n = PyList_GET_SIZE(snap.ptr());
    std::vector<double> out;
    for (Py_ssize_t i = from < 0 ? 0 : from; i < n; ++i) out.push_back(norm_of(PyList_GET_ITEM(snap.ptr(), i)));
    return out;
}

// Needs at least one value, since the size is the divisor; stats checks for entries before each of
// its two calls.
double mean_of(const std::vector<double> &v) { return num::pairwise_sum(v.data(), v.size()) / (double) v.size(); }

double std_of(const std::vector<double> &v) { return num::moments(v.data(), v.size()).std; }

// Scales the count by at most one multiplier, chosen by the standard deviation of the norms. Fewer
// than two norms have no spread, so the count comes back as it was. The result is not clipped
// here; shots_for_batch does that afterwards.
long long adjust(nb::handle self, long long count, const std::vector<double> &norms) {
    if (norms.size() < 2) return count;
    double spread = std_of(norms);
    double high = attr_d(self, N.high_variance_threshold), low = attr_d(self, N.low_variance_threshold);
    // Both comparisons are strict, so a spread equal to a threshold, or a NaN spread, leaves the
    // count alone. The high test runs first and wins if the two thresholds overlap.
    if (spread > high) {
        double mult = attr_d(self, N.high_variance_multiplier);
        if (logger.enabled(rt::Logger::DEBUG))
            logger.debug("High gradient variance (" + rt::fixed(spread, 4) + ") \u2192 increasing shots by " +
                         rt::repr_float(mult) + "x");
        // The fraction is dropped, not rounded: 501 * 1.5 = 751.5 becomes 751.
        return trunc_ll((double) count * mult);
    }
    if (spread < low) {
        double mult = attr_d(self, N.low_variance_multiplier);
        if (logger.enabled(rt::Logger::DEBUG))
            logger.debug("Low gradient variance (" + rt::fixed(spread, 4) + ") \u2192 decreasing shots by " +
                         rt::repr_float(mult) + "x");
        return trunc_ll((double) count * mult);
    }
    return count;
}

LUMORA_ARGS(InitArgs, self, min_shots, max_shots, base_shots, variance_window, high_variance_threshold,
            low_variance_threshold, high_variance_multiplier, low_variance_multiplier);
nb::object init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    // Checked before the first attribute is set, so a refused window leaves the instance
    // untouched.
    long long window = a.to_int(P::variance_window);
    // A window of 0 would keep every gradient copy for ever.
    if (window < 1) rt::raise_value_error("variance_window must be at least 1, got " + std::to_string(window));
    rt::setattr(self, N.min_shots, a[P::min_shots]);
    rt::setattr(self, N.max_shots, a[P::max_shots]);
    rt::setattr(self, N.base_shots, a[P::base_shots]);
    rt::setattr(self, N.variance_window, a[P::variance_window]);
    rt::setattr(self, N.high_variance_threshold, a[P::high_variance_threshold]);
    rt::setattr(self, N.low_variance_threshold, a[P::low_variance_threshold]);
    rt::setattr(self, N.high_variance_multiplier, a[P::high_variance_multiplier]);
    rt::setattr(self, N.low_variance_multiplier, a[P::low_variance_multiplier]);
    // Each instance gets its own new lists, and running __init__ again starts both histories
    // afresh.
    rt::setattr(self, N.gradient_history, nb::list());
    rt::setattr(self, N.shot_history, nb::list());
    if (logger.enabled(rt::Logger::INFO))
        logger.info("Initialized adaptive shot allocator: shots " + rt::str(a[P::min_shots]) + "-" +
                    rt::str(a[P::max_shots]) + ", base=" + rt::str(a[P::base_shots]));
    return nb::none();
}

LUMORA_ARGS(ShotsArgs, self, epoch, total_epochs, recent_gradients);
// Picks the phase count, adjusts it by gradient spread, clips it and records it, in that order. An
// exception in the earlier steps therefore leaves shot_history unchanged.
nb::object shots_for_batch(Args &a) {
    using P = ShotsArgs;
    nb::handle self = a.self(), recent = a[P::recent_gradients];
    long long epoch = a.to_int(P::epoch), total = a.to_int(P::total_epochs);
    // A total below 1 counts as 1, which avoids a division by zero.
    double progress = (double) epoch / (double) (total > 1 ? total : 1);
    long long lo = attr_ll(self, N.min_shots), hi = attr_ll(self, N.max_shots);
    // Each boundary belongs to the later phase: of 10 epochs, 0 to 2 use the minimum, 3 to 6 the
    // base and 7 onwards the maximum. An epoch past the total stays in the last phase.
    long long count = progress < 0.3 ? lo : progress < 0.7 ? attr_ll(self, N.base_shots) : hi;
    // A non-empty list from the caller replaces the recorded history, even if it holds one
    // gradient and so changes nothing. None and an empty list both fall back to the history.
    if (!recent.is_none() && PyList_GET_SIZE(recent.ptr()) > 0) {
        count = adjust(self, count, norms_of(recent));
    } else {
        nb::list history = list_attr(self, N.gradient_history);
        Py_ssize_t n = PyList_GET_SIZE(history.ptr());
        // At least three recorded gradients are required, and only the newest window of them
        // counts: with 8 entries and a window of 5, the norms start at index 3.
        if (n >= 3) count = adjust(self, count, norms_of(history, n - attr_ll(self, N.variance_window)));
    }
    // Clipping comes after scaling, so a multiplier cannot push the count past the limits: with
    // the defaults, 500 * 0.75 = 375 returns to 500 and 2000 * 1.5 = 3000 returns to 2000.
    if (count < lo) count = lo;
    if (count > hi) count = hi;
    nb::object result = rt::py_int(count);
    rt::check(PyList_Append(list_attr(self, N.shot_history).ptr(), result.ptr()) == 0);
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Shot allocation: epoch " + std::to_string(epoch) + "/" + std::to_string(total) +
                     " (progress=" + rt::fixed(progress * 100.0, 2) + "%) \u2192 " + std::to_string(count) + " shots");
    return result;
}

LUMORA_ARGS(AdjustArgs, self, base_shots, gradients);
// Applies the same scaling rule to a count given by the caller, without clipping or recording, so
// 2000 at high spread gives 3000 with the default multiplier.
nb::object adjust_for_variance(Args &a) {
    return rt::py_int(adjust(a.self(), a.to_int(AdjustArgs::base_shots), norms_of(a[AdjustArgs::gradients])));
}

LUMORA_ARGS(UpdateArgs, self, gradient);
nb::object update_history(Args &a) {
    nb::handle self = a.self();
    // A copy as a float array: any array-like (a torch gradient too) is accepted,
    // and later in-place updates of the caller's gradient do not reach the history.
    nb::object copy =
        rt::numpy().attr("array")(a[UpdateArgs::gradient], nb::arg("dtype") = "float64", nb::arg("copy") = true);
    nb::list history = list_attr(self, N.gradient_history);
    rt::check(PyList_Append(history.ptr(), copy.ptr()) == 0);
    Py_ssize_t n = PyList_GET_SIZE(history.ptr());
    long long window = attr_ll(self, N.variance_window);
    // Trimming waits until the list exceeds twice the window, then keeps the newest window
    // entries, so the slice is not paid on every call. With a window of 5, the 11th entry cuts the
    // list to 5 and the next cut comes six appends later.
    if (window >= 0 && (long long) n > 2 * window) {
        nb::object kept = rt::steal_or_throw(PyList_GetSlice(history.ptr(), n - (Py_ssize_t) window, n));
        // The trimmed list is a new object put in place of the old one, so a reference taken
        // earlier to gradient_history no longer follows it.
        rt::setattr(self, N.gradient_history, kept);
    }
    return nb::none();
}

// The averages and ranges appear only when their history has entries, so callers must expect those
// keys to be absent on a new or reset instance.
nb::object stats(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    rt::set_item(d, "min_shots", rt::getattr(self, N.min_shots));
    rt::set_item(d, "max_shots", rt::getattr(self, N.max_shots));
    rt::set_item(d, "base_shots", rt::getattr(self, N.base_shots));
    // The count, the loop and the last-entry lookup all use this one snapshot, so they agree with
    // each other even if shot_history grows meanwhile.
    nb::object shots = rt::snapshot(rt::getattr(self, N.shot_history));
    Py_ssize_t n = PyList_GET_SIZE(shots.ptr());
    rt::set_item(d, "total_allocations", rt::py_int(n));
    if (n > 0) {
        std::vector<double> v;
        // The extremes are kept as the original Python objects and only compared as doubles, so
        // shot_range returns the recorded values themselves. For 500, 1500, 1000 it is (500,
        // 1500), with an average and a current value of 1000.
        nb::object lo = nb::borrow(PyList_GET_ITEM(shots.ptr(), 0)), hi = lo;
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object x = nb::borrow(PyList_GET_ITEM(shots.ptr(), i));
            v.push_back(rt::to_double(x));
            if (rt::to_double(x) < rt::to_double(lo)) lo = x;
            if (rt::to_double(x) > rt::to_double(hi)) hi = x;
        }
        rt::set_item(d, "average_shots", rt::py_float(mean_of(v)));
        rt::set_item(d, "current_shots", PyList_GET_ITEM(shots.ptr(), n - 1));
        rt::set_item(d, "shot_range", nb::make_tuple(lo, hi));
    }
    nb::object history = rt::getattr(self, N.gradient_history);
    if (rt::length(history) > 0) {
        // Every retained gradient is used here, which can be up to twice the window, while
        // shots_for_batch looks at the newest window only. The two spreads can therefore differ.
        std::vector<double> norms = norms_of(history);
        // The value is the standard deviation, the same measure adjust compares with the
        // thresholds, not its square.
        rt::set_item(d, "gradient_variance", rt::py_float(std_of(norms)));
        rt::set_item(d, "gradient_mean_norm", rt::py_float(mean_of(norms)));
    }
    return std::move(d);
}

nb::object reset(Args &a) {
    // Assigning a null slice deletes it, and the huge end index is cut to the list's length. The
    // list objects stay the same, so outside references to them see the emptying too.
    for (const rt::Immortal *k : {&N.gradient_history, &N.shot_history})
        rt::check(PyList_SetSlice(list_attr(a.self(), *k).ptr(), 0, PY_SSIZE_T_MAX, nullptr) == 0);
    return nb::none();
}

} // namespace

LUMORA_MODULE(budgetsplit, m) {
    m.attr("__doc__") = "Shot counts per training batch from a phase schedule and the spread of recent gradients.";
    N.intern_all();
    rt::ClassBuilder cb(m, "AdaptiveShotAllocator", {},
                        "Shot counts per batch from the training phase, adjusted by the spread of recent\n"
                        "gradient norms and clipped to [min_shots, max_shots].\n\n"
                        "Args:\n"
                        "    min_shots: shots before 30% of the epochs, and the lower clip\n"
                        "    max_shots: shots from 70% of the epochs on, and the upper clip\n"
                        "    base_shots: shots in between\n"
                        "    variance_window: recorded gradients whose norms are used (at least 1)\n"
                        "    high_variance_threshold: a norm standard deviation above it scales the count\n"
                        "        by high_variance_multiplier\n"
                        "    low_variance_threshold: one below it scales the count by low_variance_multiplier\n"
                        "    high_variance_multiplier, low_variance_multiplier: the two scale factors");
    // With these defaults the phases give 500, 1000 and 2000 shots. In the middle phase a high
    // spread makes 1500 and a low one 750; in the first, a high spread makes 750 and a low one
    // stays at 500.
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("min_shots", Kind::Int).def(500), Arg("max_shots", Kind::Int).def(2000),
                                 Arg("base_shots", Kind::Int).def(1000), Arg("variance_window", Kind::Int).def(5),
                                 Arg("high_variance_threshold", Kind::Float).def(0.1),
                                 Arg("low_variance_threshold", Kind::Float).def(0.01),
                                 Arg("high_variance_multiplier", Kind::Float).def(1.5),
                                 Arg("low_variance_multiplier", Kind::Float).def(0.75)}),
              init)
        .method("get_shots_for_batch",
                rt::sig<ShotsArgs>({Arg("epoch", Kind::Int), Arg("total_epochs", Kind::Int),
                                    Arg("recent_gradients", Kind::List).none()}),
                shots_for_batch, "Shot count for a batch; recorded in shot_history.")
        .method("_adjust_for_variance",
                rt::sig<AdjustArgs>({Arg("base_shots", Kind::Int), Arg("gradients", Kind::List)}), adjust_for_variance,
                "The count scaled up on high and down on low gradient-norm spread.")
        .method("update_gradient_history", rt::sig<UpdateArgs>({Arg("gradient")}), update_history,
                "Store a float copy of the gradient; the history keeps at most twice the window.")
        .method("get_statistics", {}, stats, "Settings and history statistics as a new dict.")
        .method("reset", {}, reset, "Empty both histories in place; settings stay.");
    cb.build();
}
