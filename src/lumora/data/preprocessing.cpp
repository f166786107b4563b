// Feature preprocessing and dataset splitting. Statistics come from NumPy's
// own functions so results, dtypes and NaN handling are NumPy's.
#include <lumora/data/sizes.hpp>
#include <lumora/runtime/runtime.hpp>

#include <climits>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::data::floor_div;
using lumora::data::sat_add;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Normalises 2-D feature arrays and cuts paired arrays into subsets or folds, doing the numeric
// work through NumPy calls. A preprocessor learns column statistics in fit, keeps them in _params
// and _clip_bounds, and applies them in transform, so the min-max, z-score and robust methods need
// fit first. The splitter works on index arrays: it shuffles them with a seeded generator, cuts
// them into ranges, and indexes x and y with the same positions so that pairs stay together. The
// enum members and the two classes are stored once at module set-up and shared by the functions.
constexpr const char *kModule = "lumora.data.preprocessing";
rt::Logger logger(kModule);

// Used as N.name after N.intern_all() has run. _clip_bounds is written through N in qp_fit but
// read by its text in clip, so both spellings have to change together.
LUMORA_NAMES(method, feature_range, clip_outliers, outlier_std, _fitted, _params, value, ndim, shape, _clip_bounds,
             split_ratio, shuffle, random_seed, stratify, MINMAX, ZSCORE, L1, L2, ROBUST);

// Set during module set-up, before a method can run. The static helpers build their objects from
// the classes stored here, not from the module attributes.
struct State {
    rt::Immortal normalization_method_cls, minmax, zscore, l1, l2, robust; // the enum and its members
    rt::Immortal quantum_preprocessor_cls, data_splitter_cls;
};
State S;

// Makes the Python slice s:e with no step. Indexing an ndarray with it gives a view, whereas an
// index array gives a copy.
nb::object slice(long long s, long long e) {
    return rt::steal_or_throw(PySlice_New(rt::py_int(s).ptr(), rt::py_int(e).ptr(), nullptr));
}
const char *tf(bool b) { return b ? "True" : "False"; }

// Every exact zero replaced by 1.0, in place on an array the caller owns.
nb::object zero_guard(nb::object arr) {
    // The comparison gives a boolean mask and the assignment writes through it. NaN is not equal
    // to 0 and stays as it is. Dividing by the result leaves the numerator unchanged wherever the
    // divisor was 0.
    nb::object mask = rt::steal_or_throw(PyObject_RichCompare(arr.ptr(), rt::py_int(0).ptr(), Py_EQ));
    rt::set_item(arr, mask, rt::py_float(1.0));
    return arr;
}

// Enum members are singletons, so comparing pointers is enough. A plain string such as "minmax"
// stored in the attribute would match none of them.
bool is_method(nb::handle m, const rt::Immortal &member) { return m.ptr() == member.ptr(); }

// ---------------------------------------------------------------- QuantumPreprocessor
nb::object feature_range_of(nb::handle v) {
    // A string is a sequence too, so without the extra tests a text of two characters would get
    // past the length check.
    if (!PySequence_Check(v.ptr()) || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()))
        rt::raise_type_error(std::string("feature_range must be a sequence of two numbers, not ") +
                             Py_TYPE(v.ptr())->tp_name);
    Py_ssize_t n = PySequence_Size(v.ptr());
    if (n < 0) throw nb::python_error();
    if (n != 2) rt::raise_type_error("feature_range must hold exactly two numbers, got " + std::to_string(n));
    // Elements are converted once here and kept as a tuple of floats: (0, 1) and [0, 1] are both
    // stored as (0.0, 1.0).
    double lo = rt::as_float(rt::item(v, rt::py_int(0)), "feature_range element");
    double hi = rt::as_float(rt::item(v, rt::py_int(1)), "feature_range element");
    return nb::make_tuple(rt::py_float(lo), rt::py_float(hi));
}

// Calling the enum class looks a member up by value: "l2" gives L2, and an unknown value raises
// ValueError.
nb::object method_of(nb::handle s) { return S.normalization_method_cls.get()(s); }

LUMORA_ARGS(PreprocessorInitArgs, self, method, feature_range, clip_outliers, outlier_std);
nb::object qp_init(Args &a) {
    nb::handle self = a.self();
    // Both conversions come before the first attribute is set, so a bad method or range leaves no
    // half-filled instance.
    nb::object method = method_of(a[PreprocessorInitArgs::method]);
    nb::object fr = feature_range_of(a[PreprocessorInitArgs::feature_range]);
    rt::setattr(self, N.method, method);
    rt::setattr(self, N.feature_range, fr);
    rt::setattr(self, N.clip_outliers, a[PreprocessorInitArgs::clip_outliers]);
    rt::setattr(self, N.outlier_std, a[PreprocessorInitArgs::outlier_std]);
    // _clip_bounds is not created here, which is why clip treats it as optional.
    rt::setattr(self, N._fitted, nb::borrow(Py_False));
    rt::setattr(self, N._params, nb::dict());
    logger.info("Initialized QuantumPreprocessor: " + rt::str(rt::getattr(method, N.value)) + ", range=" + rt::str(fr) +
                ", clip_outliers=" + tf(a.to_bool(PreprocessorInitArgs::clip_outliers)));
    return nb::none();
}

// Keeps fit to arrays where axis 0 is the samples and axis 1 the features. transform does not call
// it.
void check_2d(nb::handle data) {
    if (rt::as_int(rt::getattr(data, N.ndim), "ndim") != 2)
        rt::raise_value_error("Data must be 2D, got shape " + rt::str(rt::getattr(data, N.shape)));
}

// fit, transform, fit_transform and the single steps.
LUMORA_ARGS(DataArgs, self, data);

// Writes into the existing _params dict and returns self so that calls can be chained. The l1 and
// l2 methods have no statistics to learn, so for them fit stores just the clip bounds.
nb::object qp_fit(Args &a) {
    nb::handle self = a.self(), data = a[DataArgs::data];
    check_2d(data);
    nb::object m = rt::getattr(self, N.method);
    nb::object params = rt::getattr(self, N._params);
    nb::handle n = rt::numpy();
    auto ax0 = nb::arg("axis") = 0;
    if (is_method(m, S.minmax)) {
        nb::object mn = n.attr("min")(data, ax0), mx = n.attr("max")(data, nb::arg("axis") = 0);
        rt::set_item(params, nb::str("min"), mn);
        rt::set_item(params, nb::str("max"), mx);
        // The subtraction makes a new array, so the guard does not alter the stored min or max. A
        // column 2, 4, 6 gives min 2, max 6 and range 4; a constant column gets range 1 and is
        // later mapped to the lower end of feature_range.
        rt::set_item(params, nb::str("range"), zero_guard(rt::sub(mx, mn)));
    } else if (is_method(m, S.zscore)) {
        rt::set_item(params, nb::str("mean"), n.attr("mean")(data, nb::arg("axis") = 0));
        // NumPy's default deviation divides by n, not n - 1. A constant column gets 1 in place of
        // 0, so its values become 0 in transform.
        rt::set_item(params, nb::str("std"), zero_guard(n.attr("std")(data, nb::arg("axis") = 0)));
    } else if (is_method(m, S.robust)) {
        rt::set_item(params, nb::str("median"), n.attr("median")(data, nb::arg("axis") = 0));
        nb::list qs;
        // The order fixes the subtraction below: item 0 is the 75th percentile, item 1 the 25th. A
        // column 1, 2, 3, 4, 5 gives 4 - 2, an iqr of 2.
        qs.append(75);
        qs.append(25);
        nb::object q = n.attr("percentile")(data, qs, nb::arg("axis") = 0);
        rt::set_item(params, nb::str("iqr"),
                     zero_guard(rt::sub(rt::item(q, rt::py_int(0)), rt::item(q, rt::py_int(1)))));
    }
    // The z-score bounds follow from mean and deviation, so clip works them out itself and needs
    // no percentiles.
    if (!is_method(m, S.zscore)) {
        // Clip bounds belong to the fitted data, so a row's result does not depend on its batch.
        nb::list qs;
        qs.append(1);
        qs.append(99);
        nb::object q = n.attr("percentile")(data, qs, nb::arg("axis") = 0);
        // The result has one row per percentile and one column per feature, so item 0 holds the
        // lower bounds and item 1 the upper ones. For a column holding 0 to 100 they are 1 and 99.
        rt::setattr(self, N._clip_bounds, nb::make_tuple(rt::item(q, rt::py_int(0)), rt::item(q, rt::py_int(1))));
    }
    // Set last, so that a first fit which fails part-way still leaves the instance unfitted.
    rt::setattr(self, N._fitted, nb::borrow(Py_True));
    logger.info("Fitted preprocessor on data with shape " + rt::str(rt::getattr(data, N.shape)));
    return nb::borrow(self);
}

// Finds a lower and an upper bound for each column, from the fit where possible and otherwise from
// the data passed in. transform calls it before scaling when clip_outliers is on.
nb::object clip(nb::handle self, nb::handle data) {
    nb::handle n = rt::numpy();
    nb::object m = rt::getattr(self, N.method);
    nb::object lower, upper;
    if (is_method(m, S.zscore)) {
        nb::object params = rt::getattr(self, N._params);
        // get returns None for a missing key, so this branch also works without a fit, by
        // measuring the data at hand.
        nb::object mean = rt::steal_or_throw(PyObject_CallMethod(params.ptr(), "get", "s", "mean"));
        nb::object sd = rt::steal_or_throw(PyObject_CallMethod(params.ptr(), "get", "s", "std"));
        if (mean.is_none()) mean = n.attr("mean")(data, nb::arg("axis") = 0);
        if (sd.is_none()) sd = n.attr("std")(data, nb::arg("axis") = 0);
        // With mean 10, deviation 2 and outlier_std 3, values are held between 4 and 16. A fitted
        // deviation has been through the zero guard, so a column that was constant in the fit gets
        // bounds of mean +- outlier_std.
        nb::object k = rt::mul(rt::getattr(self, N.outlier_std), sd);
        lower = rt::sub(mean, k);
        upper = rt::add(mean, k);
    } else {
        nb::object bounds = rt::optional_attr(self, "_clip_bounds");
        // Stored bounds count only after a fit and only as a pair. Without them, as with an
        // unfitted l1 or l2 instance, the percentiles of the given batch are used, and a row's
        // result then depends on the other rows.
        if (bounds.is_valid() && rt::truthy(rt::getattr(self, N._fitted)) && PyTuple_Check(bounds.ptr()) &&
            PyTuple_GET_SIZE(bounds.ptr()) == 2) {
            lower = nb::borrow(PyTuple_GET_ITEM(bounds.ptr(), 0));
            upper = nb::borrow(PyTuple_GET_ITEM(bounds.ptr(), 1));
        } else {
            lower = n.attr("percentile")(data, 1, nb::arg("axis") = 0);
            upper = n.attr("percentile")(data, 99, nb::arg("axis") = 0);
        }
    }
    // Without an out argument np.clip returns a new array, so the caller's data is not changed.
    return n.attr("clip")(data, lower, upper);
}

nb::object norm_minmax(nb::handle self, nb::handle data) {
    nb::object p = rt::getattr(self, N._params);
    nb::object fr = rt::getattr(self, N.feature_range);
    nb::object lo = rt::item(fr, rt::py_int(0)), hi = rt::item(fr, rt::py_int(1));
    // Scales to the fitted range, then to feature_range. With min 2, range 4 and target (-1, 1),
    // the value 5 gives 0.75 * 2 - 1 = 0.5. A value outside the fitted data lands outside the
    // target: 8 gives 2.
    return rt::add(rt::mul(rt::div(rt::sub(data, rt::item(p, "min")), rt::item(p, "range")), rt::sub(hi, lo)), lo);
}
nb::object norm_zscore(nb::handle self, nb::handle data) {
    nb::object p = rt::getattr(self, N._params);
    // Called directly before a z-score fit, this raises KeyError, since the fitted check sits in
    // qp_transform.
    return rt::div(rt::sub(data, rt::item(p, "mean")), rt::item(p, "std"));
}
nb::object norm_robust(nb::handle self, nb::handle data) {
    nb::object p = rt::getattr(self, N._params);
    // With median 3 and iqr 2, the value 5 becomes 1. Both statistics depend on the middle of the
    // data, so a few extreme values hardly move the scale.
    return rt::div(rt::sub(data, rt::item(p, "median")), rt::item(p, "iqr"));
}
nb::object norm_l1(nb::handle, nb::handle data) {
    nb::handle n = rt::numpy();
    // keepdims leaves one norm per row in a column of width 1, which broadcasts over the row in
    // the division. The row 3, -1 has norm 4 and becomes 0.75, -0.25.
    nb::object norms = n.attr("sum")(n.attr("abs")(data), nb::arg("axis") = 1, nb::arg("keepdims") = true);
    return rt::div(data, zero_guard(norms));
}
nb::object norm_l2(nb::handle, nb::handle data) {
    nb::handle n = rt::numpy();
    nb::object norms = n.attr("linalg").attr("norm")(data, nb::arg("axis") = 1, nb::arg("keepdims") = true);
    // The row 3, 4 has norm 5 and becomes 0.6, 0.8. A row of zeros has its norm replaced by 1 and
    // stays zero, with no division by 0.
    return rt::div(data, zero_guard(norms));
}

// Checks the state, clips if asked, then hands over to the step for the current method. The method
// is read from the instance on each call, so the statistics in _params must belong to it.
nb::object qp_transform(Args &a) {
    nb::handle self = a.self();
    nb::object data = nb::borrow(a[DataArgs::data]);
    nb::object m = rt::getattr(self, N.method);
    // These three read _params. The l1 and l2 steps use nothing but the row itself, so they may
    // run on a new instance.
    bool needs_fit = is_method(m, S.minmax) || is_method(m, S.zscore) || is_method(m, S.robust);
    bool known = needs_fit || is_method(m, S.l1) || is_method(m, S.l2);
    if (needs_fit && !rt::truthy(rt::getattr(self, N._fitted)))
        rt::raise_runtime_error("Preprocessor must be fitted before transform");
    if (!known) rt::raise_value_error("Unsupported method: " + rt::str(m));
    // Clipping precedes scaling, while the fitted statistics come from the unclipped data. For a
    // min-max column of 0 to 100 the bounds are 1 and 99, so the scaled values run from 0.01 to
    // 0.99, not from 0 to 1.
    if (rt::truthy(rt::getattr(self, N.clip_outliers))) data = self.attr("_clip_outliers")(data);
    // The step is looked up by name on the instance, so a subclass can override it. These strings
    // must match the names registered in the module set-up.
    const char *name = is_method(m, S.minmax)   ? "_normalize_minmax"
                       : is_method(m, S.zscore) ? "_normalize_zscore"
                       : is_method(m, S.l1)     ? "_normalize_l1"
                       : is_method(m, S.l2)     ? "_normalize_l2"
                                                : "_normalize_robust";
    return self.attr(name)(data);
}

nb::object qp_fit_transform(Args &a) {
    // transform is called on whatever fit returns, so an overriding fit has to return a fitted
    // object.
    nb::object fitted = a.self().attr("fit")(a[DataArgs::data]);
    return fitted.attr("transform")(a[DataArgs::data]);
}

LUMORA_ARGS(StandardizeArgs, data);
// Keeps no state: mean and deviation come from the same data that is scaled. A column 1, 3 has
// mean 2 and deviation 1 and becomes -1, 1.
nb::object standardize(Args &a) {
    nb::handle n = rt::numpy();
    nb::object mean = n.attr("mean")(a[StandardizeArgs::data], nb::arg("axis") = 0);
    nb::object sd = zero_guard(n.attr("std")(a[StandardizeArgs::data], nb::arg("axis") = 0));
    return rt::div(rt::sub(a[StandardizeArgs::data], mean), sd);
}

LUMORA_ARGS(NormalizeArgs, data, method, feature_range);
nb::object normalize(Args &a) {
    nb::object fr = feature_range_of(a[NormalizeArgs::feature_range]);
    // The new instance keeps clip_outliers at its default of False and is dropped after the call,
    // so its statistics cannot be reused for other data.
    nb::object inst =
        S.quantum_preprocessor_cls.get()(nb::arg("method") = a[NormalizeArgs::method], nb::arg("feature_range") = fr);
    return inst.attr("fit_transform")(a[NormalizeArgs::data]);
}

LUMORA_ARGS(ReduceArgs, data, target_dim, method);
nb::object reduce_dimensions(Args &a) {
    // Imported when called, so loading this module does not load the adapters module.
    nb::object cls = rt::import("lumora.data.adapters").attr("DimensionReducer");
    nb::object reducer =
        cls(nb::arg("method") = a[ReduceArgs::method], nb::arg("target_dim") = a[ReduceArgs::target_dim]);
    return reducer.attr("fit_transform")(a[ReduceArgs::data]);
}

LUMORA_ARGS(ValidateArgs, data, n_qubits, encoding);
nb::object validate_for_quantum(Args &a) {
    nb::object cls = rt::import("lumora.data.adapters").attr("QuantumDataAdapter");
    nb::object adapter =
        cls(nb::arg("n_qubits") = a[ValidateArgs::n_qubits], nb::arg("encoding") = a[ValidateArgs::encoding]);
    nb::object r = adapter.attr("validate")(a[ValidateArgs::data]);
    // None and a tuple pass unchanged; the contents of the tuple are not examined.
    if (!r.is_none() && !PyTuple_Check(r.ptr()))
        rt::raise_type_error(std::string("Expected tuple, got ") + Py_TYPE(r.ptr())->tp_name);
    return r;
}

// ---------------------------------------------------------------- DataSplitter
nb::object default_ratios() {
    nb::dict d;
    d["train"] = 0.7;
    d["val"] = 0.15;
    d["test"] = 0.15;
    return d;
}

LUMORA_ARGS(SplitterInitArgs, self, split_ratio, shuffle, random_seed, stratify);
nb::object ds_init(Args &a) {
    nb::handle self = a.self();
    nb::object ratios = nb::borrow(a[SplitterInitArgs::split_ratio]);
    // An empty dict is treated like None; its sum of 0 would otherwise fail the check below.
    if (ratios.is_none() || PyDict_GET_SIZE(ratios.ptr()) == 0) ratios = default_ratios();
    rt::setattr(self, N.split_ratio, ratios);
    rt::setattr(self, N.shuffle, a[SplitterInitArgs::shuffle]);
    rt::setattr(self, N.random_seed, a[SplitterInitArgs::random_seed]);
    rt::setattr(self, N.stratify, a[SplitterInitArgs::stratify]);
    nb::object total = rt::py_int(0);
    bool negative = false;
    for (auto &kv : rt::dict_items(ratios)) {
        // Python's own addition is used, so the ratios may be of any number type that adds to an
        // int.
        total = rt::add(total, kv.second);
        if (rt::less(kv.second, rt::py_int(0))) negative = true;
    }
    double s = rt::to_double(total);
    // Written as a negated range test so that a NaN sum is refused too. The margin absorbs
    // rounding in ratios such as three times 0.333, which sum to 0.999.
    if (!(s >= 0.99 && s <= 1.01)) rt::raise_value_error("Split ratios must sum to 1.0, got " + rt::str(total));
    // Subsets with a negative share would overlap and share samples.
    if (negative) rt::raise_value_error("Split ratios must not be negative, got " + rt::str(ratios));
    logger.info("Initialized DataSplitter: " + rt::str(ratios) + ", shuffle=" +
                tf(a.to_bool(SplitterInitArgs::shuffle)) + ", stratify=" + tf(a.to_bool(SplitterInitArgs::stratify)));
    return nb::none();
}

// The integer dtype is needed because the result serves as an index: NumPy's default for an empty
// array is float, which it refuses for indexing.
nb::object i64_empty() { return rt::numpy().attr("empty")(0, nb::arg("dtype") = "int64"); }

nb::object concat(const std::vector<nb::object> &parts) {
    // np.concatenate raises ValueError for an empty list, so that case is answered here.
    if (parts.empty()) return i64_empty();
    nb::list l;
    for (auto &p : parts) l.append(p);
    return rt::numpy().attr("concatenate")(l);
}

// Per-class index arrays, classes ascending, each shuffled in place by rng.
std::vector<nb::object> class_blocks(nb::handle y, nb::handle rng) {
    nb::handle n = rt::numpy();
    nb::object labels = n.attr("unique")(y);
    std::vector<nb::object> blocks;
    for (nb::handle lab : labels) {
        nb::object eq = rt::steal_or_throw(PyObject_RichCompare(y.ptr(), lab.ptr(), Py_EQ));
        nb::object pos = rt::item(n.attr("where")(eq), rt::py_int(0));
        // One generator serves the classes in turn, so their order is part of what a seed
        // reproduces: visiting them differently would give other permutations.
        rng.attr("shuffle")(pos);
        blocks.push_back(pos);
    }
    return blocks;
}

LUMORA_ARGS(StratifiedArgs, self, y_data, rng);
nb::object ds_stratified_shuffle(Args &a) {
    // The result stays grouped by class, lowest label first; the order is random just within a
    // class.
    return concat(class_blocks(a[StratifiedArgs::y_data], a[StratifiedArgs::rng]));
}

// The position of a name here is its index into parts, and it also fixes the order of the result.
const char *kNames[] = {"train", "val", "test"};

LUMORA_ARGS(SplitArgs, self, x_data, y_data);
// Gathers one or more blocks of sample positions, cuts each by the ratios, and joins the pieces
// per subset before indexing x and y. Both have to accept an index array, as ndarrays do.
nb::object ds_split(Args &a) {
    nb::handle self = a.self(), x = a[SplitArgs::x_data], y = a[SplitArgs::y_data];
    long long n = rt::length(x), ny = rt::length(y);
    if (n != ny)
        rt::raise_value_error("x_data and y_data must have same length: " + std::to_string(n) + " vs " +
                              std::to_string(ny));
    nb::object ratios = rt::getattr(self, N.split_ratio);
    auto items = rt::dict_items(ratios);
    std::vector<nb::object> blocks;
    nb::object indices = rt::numpy().attr("arange")(n);
    if (rt::truthy(rt::getattr(self, N.shuffle))) {
        // A new generator on each call makes repeated splits with an integer seed identical,
        // whatever was drawn before.
        nb::object rng = rt::numpy_random().attr("RandomState")(rt::getattr(self, N.random_seed));
        // Stratifying depends on shuffle: with shuffle off, the samples are cut in their input
        // order.
        if (rt::truthy(rt::getattr(self, N.stratify))) blocks = class_blocks(y, rng);
        else rng.attr("shuffle")(indices);
    }
    // Covers the plain case, and also empty labels, which give no class blocks; the loop below
    // then always has a block to cut.
    if (blocks.empty()) blocks.push_back(indices);
    // Each block is cut by the ratios in the dict's own order; the last key takes the rest.
    std::vector<std::vector<nb::object>> parts(3);
    for (auto &blk : blocks) {
        // cur counts the samples handed out from this block and starts again at 0 for the next
        // one.
        long long bn = rt::length(blk), cur = 0;
        for (size_t k = 0; k < items.size(); ++k) {
            int which = -1;
            for (int j = 0; j < 3; ++j)
                if (PyUnicode_Check(items[k].first.ptr()) && rt::equal(items[k].first, nb::str(kNames[j]))) which = j;
            // Other keys are passed over without moving cur.
            if (which < 0) continue;
            long long size;
            // Shares are truncated, so the last key collects what is left. Ten samples at 0.7,
            // 0.15, 0.15 give 7, 1 and 2. With stratify this happens per class: a class of three
            // gives 2, 0 and 1.
            if (k + 1 == items.size()) size = bn - cur;
            else
                size = rt::as_int(rt::steal_or_throw(PyNumber_Long(rt::mul(rt::py_int(bn), items[k].second).ptr())),
                                  "size");
            // Ratios may sum to slightly more than 1, so cur can pass the end. With 1000 samples
            // at 0.6, 0.405 and 0, the second share is cut from 405 to 400, and the last has size
            // -5, which becomes an empty range because e cannot fall below s.
            long long s = std::min(cur, bn), e = std::max(s, std::min(sat_add(cur, size), bn));
            parts[which].push_back(rt::item(blk, slice(s, e)));
            cur = sat_add(cur, size);
        }
    }
    nb::dict out;
    std::string msg = "Split " + std::to_string(n) + " samples into: ";
    bool first = true;
    for (int j = 0; j < 3; ++j) {
        int has = PyDict_Contains(ratios.ptr(), nb::str(kNames[j]).ptr());
        rt::check(has >= 0);
        // A name missing from the ratios is missing from the result, while a name whose pieces are
        // empty still gets a pair of empty arrays.
        if (!has) continue;
        nb::object idx = concat(parts[j]);
        // The same positions index both arrays, which keeps samples and labels paired. Index
        // arrays copy, so the subsets do not share memory with the input.
        nb::object xs = rt::item(x, idx), ys = rt::item(y, idx);
        out[kNames[j]] = nb::make_tuple(xs, ys);
        msg += std::string(first ? "" : ", ") + kNames[j] + "=" + std::to_string(rt::length(xs));
        first = false;
    }
    logger.info(msg);
    return out;
}

LUMORA_ARGS(TrainValTestArgs, x_data, y_data, split_ratio, shuffle, random_seed);
nb::object ds_tvt(Args &a) {
    // stratify is not passed on and stays False; invalid ratios are refused by the constructor.
    nb::object sp = S.data_splitter_cls.get()(nb::arg("split_ratio") = a[TrainValTestArgs::split_ratio],
                                              nb::arg("shuffle") = a[TrainValTestArgs::shuffle],
                                              nb::arg("random_seed") = a[TrainValTestArgs::random_seed]);
    return sp.attr("split")(a[TrainValTestArgs::x_data], a[TrainValTestArgs::y_data]);
}

LUMORA_ARGS(KFoldArgs, x_data, y_data, n_splits, shuffle, random_seed);
// Splits the possibly shuffled positions into k neighbouring ranges; each serves once as
// validation set while the rest is for training.
nb::object ds_kfold(Args &a) {
    nb::handle x = a[KFoldArgs::x_data], y = a[KFoldArgs::y_data];
    long long n = rt::length(x), k = a.to_int(KFoldArgs::n_splits);
    // Fewer than two folds or more folds than samples leave a training or validation set empty.
    if (k < 2 || k > n)
        rt::raise_value_error("n_splits must be between 2 and the number of samples (" + std::to_string(n) + "), got " +
                              std::to_string(k));
    nb::object indices = rt::numpy().attr("arange")(n);
    if (a.to_bool(KFoldArgs::shuffle))
        rt::numpy_random().attr("RandomState")(a[KFoldArgs::random_seed]).attr("shuffle")(indices);
    // At least 1, because k is no larger than n.
    long long fs = n / k;
    nb::list out;
    for (long long f = 0; f < k; ++f) {
        // With n = 10 and k = 3 the size is 3, and the ranges are 0-3, 3-6 and 6-10, so the last
        // fold validates on four samples.
        long long vs = f * fs, ve = f == k - 1 ? n : vs + fs;
        nb::object val = rt::item(indices, slice(vs, ve));
        nb::list tl;
        // Training data is what lies on both sides of the validation range. For the first fold the
        // front slice is empty, for the last fold the back one, and concatenate accepts that.
        tl.append(rt::item(indices, slice(0, vs)));
        tl.append(rt::item(indices, slice(ve, n)));
        nb::object tr = rt::numpy().attr("concatenate")(tl);
        out.append(nb::make_tuple(nb::make_tuple(rt::item(x, tr), rt::item(y, tr)),
                                  nb::make_tuple(rt::item(x, val), rt::item(y, val))));
    }
    logger.info("Created " + std::to_string(k) + "-fold split with ~" + std::to_string(fs) + " samples per fold");
    return out;
}

LUMORA_ARGS(TimeSeriesArgs, x_data, y_data, n_splits);
// Trains on a growing prefix and validates on the block right after it, so no fold trains on
// samples later than those it validates on. There is no shuffling.
nb::object ds_timeseries(Args &a) {
    nb::handle x = a[TimeSeriesArgs::x_data], y = a[TimeSeriesArgs::y_data];
    long long n = rt::length(x), k = a.to_int(TimeSeriesArgs::n_splits);
    // The test avoids k + 1 overflowing at the largest value. For n = 10 and k = 3 the size is 10
    // // 4 = 2.
    long long vs = k == LLONG_MAX ? 0 : floor_div(n, k + 1);
    // Asked before the loop, since the caller picks the number of folds and the list grows with
    // it.
    if (k > 0) rt::check_memory("time-series splits", (double) k * 512.0);
    nb::list out;
    for (long long i = 1; i <= k; ++i) {
        // Lets Ctrl-C interrupt a long run of folds, since the loop stays in native code.
        rt::check_signals_every((size_t) i);
        // Continuing that example, the folds train on 0-2, 0-4 and 0-6 and validate on 2-4, 4-6
        // and 6-8; the last two samples are in no fold.
        long long te = i * vs, ve = te + vs;
        // Plain slices give views of an ndarray, unlike the index arrays of the other splits.
        // Writing to a fold therefore changes the input and the overlapping folds.
        nb::object a1 = slice(0, te), a2 = slice(te, ve);
        out.append(nb::make_tuple(nb::make_tuple(rt::item(x, a1), rt::item(y, a1)),
                                  nb::make_tuple(rt::item(x, a2), rt::item(y, a2))));
    }
    logger.info("Created " + std::to_string(PyList_GET_SIZE(out.ptr())) + " time-series splits with validation size " +
                std::to_string(vs));
    return out;
}

} // namespace

LUMORA_MODULE(preprocessing, m) {
    m.attr("__doc__") = "Feature preprocessing, encoding checks and dataset splitting.";
    // Has to precede the reads of N.MINMAX and the other members below.
    N.intern_all();
    m.attr("logger") = logger.logger();
    {
        nb::object enum_mod = rt::import("enum");
        rt::ClassBuilder cb(m, "NormalizationMethod", {enum_mod.attr("Enum")}, "Supported normalization methods.");
        // The strings are the values that the method argument accepts. Renaming one changes the
        // public interface.
        cb.attr("MINMAX", nb::str("minmax"))
            .attr("ZSCORE", nb::str("zscore"))
            .attr("L1", nb::str("l1"))
            .attr("L2", nb::str("l2"))
            .attr("ROBUST", nb::str("robust"));
        nb::object e = cb.build();
        S.normalization_method_cls.set(e);
        // Read after the class is built, because Enum turns the plain strings into members at that
        // point. is_method compares against exactly these objects.
        S.minmax.set(rt::getattr(e, N.MINMAX));
        S.zscore.set(rt::getattr(e, N.ZSCORE));
        S.l1.set(rt::getattr(e, N.L1));
        S.l2.set(rt::getattr(e, N.L2));
        S.robust.set(rt::getattr(e, N.ROBUST));
    }
    {
        // A tuple cannot be changed, so two signatures can share it as their default.
        nb::object dflt_range = nb::make_tuple(0, 1);
        rt::ClassBuilder cb(m, "QuantumPreprocessor", {}, "Fitted normalisation of 2-D feature arrays.");
        // The underscore steps are registered as methods because qp_transform finds them by name
        // on the instance.
        cb.method("__init__",
                  rt::sig<PreprocessorInitArgs>(
                      {Arg("method", Kind::Str).def("minmax"), Arg("feature_range").def(dflt_range),
                       Arg("clip_outliers", Kind::Bool).def(false), Arg("outlier_std", Kind::Float).def(3.0)}),
                  qp_init,
                  "Create an unfitted preprocessor.\n\nArgs:\n"
                  "    method: A NormalizationMethod value: \"minmax\", \"zscore\", \"l1\", \"l2\" or \"robust\"\n"
                  "    feature_range: Target (min, max) of \"minmax\"\n"
                  "    clip_outliers: Clip each column before normalising: to mean +- outlier_std\n"
                  "        standard deviations for \"zscore\", else to the 1st and 99th percentiles\n"
                  "    outlier_std: Clip width of \"zscore\", in standard deviations")
            .method("fit", rt::sig<DataArgs>({Arg("data").like(rt::ndarray_protocol)}), qp_fit,
                    "Compute the method's per-column statistics from a 2-D array; returns self.\n\n"
                    "The 1st and 99th percentile clip bounds are taken here too, except for \"zscore\".\n"
                    "Raises ValueError for data that is not 2-D.")
            .method("transform", rt::sig<DataArgs>({Arg("data")}), qp_transform,
                    "Normalise data with the fitted statistics; returns a new array.\n\n"
                    "Outliers are clipped first when clip_outliers is on. \"l1\" and \"l2\" scale each\n"
                    "row by its norm and need no fit; the others raise RuntimeError before fit.")
            .method("fit_transform", rt::sig<DataArgs>({Arg("data").like(rt::ndarray_protocol)}), qp_fit_transform,
                    "Fit on data, then transform it.")
            .method("_normalize_minmax", rt::sig<DataArgs>({Arg("data")}),
                    [](Args &a) { return norm_minmax(a.self(), a[DataArgs::data]); })
            .method("_normalize_zscore", rt::sig<DataArgs>({Arg("data")}),
                    [](Args &a) { return norm_zscore(a.self(), a[DataArgs::data]); })
            .method("_normalize_l1", rt::sig<DataArgs>({Arg("data")}),
                    [](Args &a) { return norm_l1(a.self(), a[DataArgs::data]); })
            .method("_normalize_l2", rt::sig<DataArgs>({Arg("data")}),
                    [](Args &a) { return norm_l2(a.self(), a[DataArgs::data]); })
            .method("_normalize_robust", rt::sig<DataArgs>({Arg("data")}),
                    [](Args &a) { return norm_robust(a.self(), a[DataArgs::data]); })
            .method("_clip_outliers", rt::sig<DataArgs>({Arg("data")}),
                    [](Args &a) { return clip(a.self(), a[DataArgs::data]); })
            .staticmethod("standardize", rt::sig<StandardizeArgs>({Arg("data")}), standardize,
                          "Z-score data by its own column statistics (a zero deviation counts as 1).")
            .staticmethod("normalize",
                          rt::sig<NormalizeArgs>({Arg("data"), Arg("method", Kind::Str).def("minmax"),
                                                  Arg("feature_range").def(dflt_range)}),
                          normalize, "Normalise data with a new QuantumPreprocessor fitted on it.")
            .staticmethod(
                "reduce_dimensions",
                rt::sig<ReduceArgs>({Arg("data"), Arg("target_dim", Kind::Int), Arg("method", Kind::Str).def("pca")}),
                reduce_dimensions,
                "Reduce data to target_dim columns (method \"pca\" or \"random\").\n\n"
                "Delegates to lumora.data.adapters.DimensionReducer.")
            .staticmethod("validate_for_quantum",
                          rt::sig<ValidateArgs>(
                              {Arg("data"), Arg("n_qubits", Kind::Int), Arg("encoding", Kind::Str).def("amplitude")}),
                          validate_for_quantum,
                          "Check data for an encoding on n_qubits qubits; returns (is_valid, message).\n\n"
                          "Delegates to lumora.data.adapters.QuantumDataAdapter.");
        // Needed by normalize, which creates its instance from the stored class.
        S.quantum_preprocessor_cls.set(cb.build());
    }
    {
        rt::ClassBuilder cb(m, "DataSplitter", {}, "Train/validation/test, K-fold and time-series splits.");
        // The instance settings serve split; the three static methods take theirs as arguments and
        // ignore those of any splitter.
        cb.method("__init__",
                  rt::sig<SplitterInitArgs>(
                      {Arg("split_ratio", Kind::Dict).none(), Arg("shuffle", Kind::Bool).def(true),
                       Arg("random_seed", Kind::Int).def(42), Arg("stratify", Kind::Bool).def(false)}),
                  ds_init,
                  "Create a splitter.\n\nArgs:\n"
                  "    split_ratio: Fraction per subset \"train\", \"val\", \"test\" (None or empty:\n"
                  "        0.7/0.15/0.15); the values must be non-negative and sum to 1 +- 0.01\n"
                  "    shuffle: Permute the samples with a RandomState seeded by random_seed\n"
                  "    random_seed: Seed of that generator, so every split of one splitter is the same\n"
                  "    stratify: When shuffling, cut each class by the ratios separately")
            .method("split", rt::sig<SplitArgs>({Arg("x_data"), Arg("y_data")}), ds_split,
                    "Split two arrays of equal length along their first axis.\n\n"
                    "Each subset takes the truncated share of its ratio; the last key of split_ratio\n"
                    "takes the rest. Returns {name: (x, y)} for the names of split_ratio among\n"
                    "\"train\", \"val\" and \"test\", in that order.")
            .method("_stratified_shuffle", rt::sig<StratifiedArgs>({Arg("y_data"), Arg("rng")}), ds_stratified_shuffle)
            .staticmethod("train_val_test_split",
                          rt::sig<TrainValTestArgs>(
                              {Arg("x_data"), Arg("y_data"), Arg("split_ratio", Kind::Dict).none(),
                               Arg("shuffle", Kind::Bool).def(true), Arg("random_seed", Kind::Int).def(42)}),
                          ds_tvt, "Split with a new unstratified DataSplitter; see split().")
            .staticmethod(
                "k_fold_split",
                rt::sig<KFoldArgs>({Arg("x_data"), Arg("y_data"), Arg("n_splits", Kind::Int).def(5),
                                    Arg("shuffle", Kind::Bool).def(true), Arg("random_seed", Kind::Int).def(42)}),
                ds_kfold,
                "K-fold cross-validation folds, as ((x_train, y_train), (x_val, y_val)) pairs.\n\n"
                "The last fold also takes the remainder. n_splits must lie between 2 and the\n"
                "number of samples (ValueError otherwise).")
            .staticmethod("time_series_split",
                          rt::sig<TimeSeriesArgs>({Arg("x_data"), Arg("y_data"), Arg("n_splits", Kind::Int).def(5)}),
                          ds_timeseries,
                          "Expanding-window folds in input order, as ((x_train, y_train), (x_val, y_val)) pairs.\n\n"
                          "Fold i trains on the first i * v samples and validates on the next v, with\n"
                          "v = n // (n_splits + 1).");
        // train_val_test_split builds its splitter from this stored class.
        S.data_splitter_cls.set(cb.build());
    }
}
