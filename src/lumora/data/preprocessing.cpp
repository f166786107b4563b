// Feature preprocessing and dataset splitting. Statistics come from NumPy's
// own functions so results, dtypes and NaN handling are NumPy's.
#include <lumora/runtime/runtime.hpp>

#include <climits>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.data.preprocessing";
rt::Logger logger(kModule);

struct State {
    rt::Immortal method_enum, minmax, zscore, l1, l2, robust, preprocessor, splitter;
} S;

nb::object get(nb::handle o, const char *name) { return nb::steal(rt::check(PyObject_GetAttrString(o.ptr(), name))); }
void set(nb::handle o, const char *name, nb::handle v) { rt::check(PyObject_SetAttrString(o.ptr(), name, v.ptr()) == 0); }
nb::object int_obj(long long v) { return rt::steal_or_throw(PyLong_FromLongLong(v)); }
nb::object flt(double v) { return rt::steal_or_throw(PyFloat_FromDouble(v)); }
nb::object item(nb::handle o, nb::handle k) { return rt::steal_or_throw(PyObject_GetItem(o.ptr(), k.ptr())); }
nb::object item(nb::handle o, const char *k) { return item(o, nb::str(k)); }
void set_item(nb::handle o, nb::handle k, nb::handle v) { rt::check(PyObject_SetItem(o.ptr(), k.ptr(), v.ptr()) == 0); }
nb::object sub(nb::handle a, nb::handle b) { return rt::steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object add(nb::handle a, nb::handle b) { return rt::steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object mul(nb::handle a, nb::handle b) { return rt::steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object div(nb::handle a, nb::handle b) { return rt::steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
nb::object slice(long long s, long long e) {
    return rt::steal_or_throw(PySlice_New(int_obj(s).ptr(), int_obj(e).ptr(), nullptr));
}
nb::object np() { return nb::borrow(rt::numpy()); }
const char *tf(bool b) { return b ? "True" : "False"; }

long long sat_add(long long a, long long b) {
    long long r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? LLONG_MAX : LLONG_MIN;
    return r;
}

long long floor_div(long long n, long long d) {
    if (d == 0) rt::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    long long q = n / d;
    if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
    return q;
}

// Every exact zero replaced by 1.0, in place on an array the caller owns.
nb::object zero_guard(nb::object arr) {
    nb::object mask = rt::steal_or_throw(PyObject_RichCompare(arr.ptr(), int_obj(0).ptr(), Py_EQ));
    set_item(arr, mask, flt(1.0));
    return arr;
}

bool is_method(nb::handle m, const rt::Immortal &member) { return m.ptr() == member.ptr(); }

// ---------------------------------------------------------------- QuantumPreprocessor
nb::object feature_range_of(nb::handle v) {
    if (!PySequence_Check(v.ptr()) || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()))
        rt::raise_type_error(std::string("feature_range must be a sequence of two numbers, not ") + Py_TYPE(v.ptr())->tp_name);
    Py_ssize_t n = PySequence_Size(v.ptr());
    if (n < 0) throw nb::python_error();
    if (n != 2) rt::raise_type_error("feature_range must hold exactly two numbers, got " + std::to_string(n));
    double lo = rt::as_float(item(v, int_obj(0)), "feature_range element");
    double hi = rt::as_float(item(v, int_obj(1)), "feature_range element");
    return nb::make_tuple(flt(lo), flt(hi));
}

nb::object method_of(nb::handle s) { return S.method_enum.get()(s); }

nb::object qp_init(Args &a) {
    nb::handle self = a.self();
    nb::object method = method_of(a[1]);
    nb::object fr = feature_range_of(a[2]);
    set(self, "method", method);
    set(self, "feature_range", fr);
    set(self, "clip_outliers", a[3]);
    set(self, "outlier_std", a[4]);
    set(self, "_fitted", nb::borrow(Py_False));
    set(self, "_params", nb::dict());
    logger.info("Initialized QuantumPreprocessor: " + rt::str(get(method, "value")) + ", range=" + rt::str(fr) +
                ", clip_outliers=" + tf(a.to_bool(3)));
    return nb::none();
}

void check_2d(nb::handle data) {
    if (rt::as_int(get(data, "ndim"), "ndim") != 2)
        rt::raise_value_error("Data must be 2D, got shape " + rt::str(get(data, "shape")));
}

nb::object qp_fit(Args &a) {
    nb::handle self = a.self(), data = a[1];
    check_2d(data);
    nb::object m = get(self, "method");
    nb::object params = get(self, "_params");
    nb::object n = np();
    auto ax0 = nb::arg("axis") = 0;
    if (is_method(m, S.minmax)) {
        nb::object mn = n.attr("min")(data, ax0), mx = n.attr("max")(data, nb::arg("axis") = 0);
        set_item(params, nb::str("min"), mn);
        set_item(params, nb::str("max"), mx);
        set_item(params, nb::str("range"), zero_guard(sub(mx, mn)));
    } else if (is_method(m, S.zscore)) {
        set_item(params, nb::str("mean"), n.attr("mean")(data, nb::arg("axis") = 0));
        set_item(params, nb::str("std"), zero_guard(n.attr("std")(data, nb::arg("axis") = 0)));
    } else if (is_method(m, S.robust)) {
        set_item(params, nb::str("median"), n.attr("median")(data, nb::arg("axis") = 0));
        nb::list qs;
        qs.append(75);
        qs.append(25);
        nb::object q = n.attr("percentile")(data, qs, nb::arg("axis") = 0);
        set_item(params, nb::str("iqr"), zero_guard(sub(item(q, int_obj(0)), item(q, int_obj(1)))));
    }
    if (!is_method(m, S.zscore)) {
        // Clip bounds belong to the fitted data, so a row's result does not depend on its batch.
        nb::list qs;
        qs.append(1);
        qs.append(99);
        nb::object q = n.attr("percentile")(data, qs, nb::arg("axis") = 0);
        set(self, "_clip_bounds", nb::make_tuple(item(q, int_obj(0)), item(q, int_obj(1))));
    }
    set(self, "_fitted", nb::borrow(Py_True));
    logger.info("Fitted preprocessor on data with shape " + rt::str(get(data, "shape")));
    return nb::borrow(self);
}

nb::object clip(nb::handle self, nb::handle data) {
    nb::object n = np();
    nb::object m = get(self, "method");
    nb::object lower, upper;
    if (is_method(m, S.zscore)) {
        nb::object params = get(self, "_params");
        nb::object mean = rt::steal_or_throw(PyObject_CallMethod(params.ptr(), "get", "s", "mean"));
        nb::object sd = rt::steal_or_throw(PyObject_CallMethod(params.ptr(), "get", "s", "std"));
        if (mean.is_none()) mean = n.attr("mean")(data, nb::arg("axis") = 0);
        if (sd.is_none()) sd = n.attr("std")(data, nb::arg("axis") = 0);
        nb::object k = mul(get(self, "outlier_std"), sd);
        lower = sub(mean, k);
        upper = add(mean, k);
    } else {
        nb::object bounds = rt::optional_attr(self, "_clip_bounds");
        if (bounds.is_valid() && rt::truthy(get(self, "_fitted")) && PyTuple_Check(bounds.ptr()) &&
            PyTuple_GET_SIZE(bounds.ptr()) == 2) {
            lower = nb::borrow(PyTuple_GET_ITEM(bounds.ptr(), 0));
            upper = nb::borrow(PyTuple_GET_ITEM(bounds.ptr(), 1));
        } else {
            lower = n.attr("percentile")(data, 1, nb::arg("axis") = 0);
            upper = n.attr("percentile")(data, 99, nb::arg("axis") = 0);
        }
    }
    return n.attr("clip")(data, lower, upper);
}

nb::object norm_minmax(nb::handle self, nb::handle data) {
    nb::object p = get(self, "_params");
    nb::object fr = get(self, "feature_range");
    nb::object lo = item(fr, int_obj(0)), hi = item(fr, int_obj(1));
    return add(mul(div(sub(data, item(p, "min")), item(p, "range")), sub(hi, lo)), lo);
}
nb::object norm_zscore(nb::handle self, nb::handle data) {
    nb::object p = get(self, "_params");
    return div(sub(data, item(p, "mean")), item(p, "std"));
}
nb::object norm_robust(nb::handle self, nb::handle data) {
    nb::object p = get(self, "_params");
    return div(sub(data, item(p, "median")), item(p, "iqr"));
}
nb::object norm_l1(nb::handle, nb::handle data) {
    nb::object n = np();
    nb::object norms = n.attr("sum")(n.attr("abs")(data), nb::arg("axis") = 1, nb::arg("keepdims") = true);
    return div(data, zero_guard(norms));
}
nb::object norm_l2(nb::handle, nb::handle data) {
    nb::object n = np();
    nb::object norms = n.attr("linalg").attr("norm")(data, nb::arg("axis") = 1, nb::arg("keepdims") = true);
    return div(data, zero_guard(norms));
}

nb::object qp_transform(Args &a) {
    nb::handle self = a.self();
    nb::object data = nb::borrow(a[1]);
    nb::object m = get(self, "method");
    bool needs_fit = is_method(m, S.minmax) || is_method(m, S.zscore) || is_method(m, S.robust);
    bool known = needs_fit || is_method(m, S.l1) || is_method(m, S.l2);
    if (needs_fit && !rt::truthy(get(self, "_fitted"))) rt::raise_runtime_error("Preprocessor must be fitted before transform");
    if (!known) rt::raise_value_error("Unsupported method: " + rt::str(m));
    if (rt::truthy(get(self, "clip_outliers"))) data = self.attr("_clip_outliers")(data);
    const char *name = is_method(m, S.minmax)   ? "_normalize_minmax"
                       : is_method(m, S.zscore) ? "_normalize_zscore"
                       : is_method(m, S.l1)     ? "_normalize_l1"
                       : is_method(m, S.l2)     ? "_normalize_l2"
                                                : "_normalize_robust";
    return self.attr(name)(data);
}

nb::object qp_fit_transform(Args &a) {
    nb::object fitted = a.self().attr("fit")(a[1]);
    return fitted.attr("transform")(a[1]);
}

nb::object standardize(Args &a) {
    nb::object n = np();
    nb::object mean = n.attr("mean")(a[0], nb::arg("axis") = 0);
    nb::object sd = zero_guard(n.attr("std")(a[0], nb::arg("axis") = 0));
    return div(sub(a[0], mean), sd);
}

nb::object normalize(Args &a) {
    nb::object fr = feature_range_of(a[2]);
    nb::object inst = S.preprocessor.get()(nb::arg("method") = a[1], nb::arg("feature_range") = fr);
    return inst.attr("fit_transform")(a[0]);
}

nb::object reduce_dimensions(Args &a) {
    nb::object cls = rt::import("lumora.data.adapters").attr("DimensionReducer");
    nb::object reducer = cls(nb::arg("method") = a[2], nb::arg("target_dim") = a[1]);
    return reducer.attr("fit_transform")(a[0]);
}

nb::object validate_for_quantum(Args &a) {
    nb::object cls = rt::import("lumora.data.adapters").attr("QuantumDataAdapter");
    nb::object adapter = cls(nb::arg("n_qubits") = a[1], nb::arg("encoding") = a[2]);
    nb::object r = adapter.attr("validate")(a[0]);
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

nb::object ds_init(Args &a) {
    nb::handle self = a.self();
    nb::object ratios = nb::borrow(a[1]);
    if (ratios.is_none() || PyDict_GET_SIZE(ratios.ptr()) == 0) ratios = default_ratios();
    set(self, "split_ratio", ratios);
    set(self, "shuffle", a[2]);
    set(self, "random_seed", a[3]);
    set(self, "stratify", a[4]);
    nb::object total = int_obj(0);
    bool negative = false;
    for (auto &kv : rt::dict_items(ratios)) {
        total = add(total, kv.second);
        int lt = PyObject_RichCompareBool(kv.second.ptr(), int_obj(0).ptr(), Py_LT);
        rt::check(lt >= 0);
        if (lt) negative = true;
    }
    double s = rt::to_double(total);
    if (!(s >= 0.99 && s <= 1.01)) rt::raise_value_error("Split ratios must sum to 1.0, got " + rt::str(total));
    // Subsets with a negative share would overlap and share samples.
    if (negative) rt::raise_value_error("Split ratios must not be negative, got " + rt::str(ratios));
    logger.info("Initialized DataSplitter: " + rt::str(ratios) + ", shuffle=" + tf(a.to_bool(2)) +
                ", stratify=" + tf(a.to_bool(4)));
    return nb::none();
}

nb::object i64_empty() { return np().attr("empty")(0, nb::arg("dtype") = "int64"); }

nb::object concat(const std::vector<nb::object> &parts) {
    if (parts.empty()) return i64_empty();
    nb::list l;
    for (auto &p : parts) l.append(p);
    return np().attr("concatenate")(l);
}

// Per-class index arrays, classes ascending, each shuffled in place by rng.
std::vector<nb::object> class_blocks(nb::handle y, nb::handle rng) {
    nb::object n = np();
    nb::object labels = n.attr("unique")(y);
    std::vector<nb::object> blocks;
    for (nb::handle lab : labels) {
        nb::object eq = rt::steal_or_throw(PyObject_RichCompare(y.ptr(), lab.ptr(), Py_EQ));
        nb::object pos = item(n.attr("where")(eq), int_obj(0));
        rng.attr("shuffle")(pos);
        blocks.push_back(pos);
    }
    return blocks;
}

nb::object ds_stratified_shuffle(Args &a) { return concat(class_blocks(a[1], a[2])); }

const char *kNames[] = {"train", "val", "test"};

nb::object ds_split(Args &a) {
    nb::handle self = a.self(), x = a[1], y = a[2];
    long long n = rt::length(x), ny = rt::length(y);
    if (n != ny)
        rt::raise_value_error("x_data and y_data must have same length: " + std::to_string(n) + " vs " + std::to_string(ny));
    nb::object ratios = get(self, "split_ratio");
    auto items = rt::dict_items(ratios);
    std::vector<nb::object> blocks;
    nb::object indices = np().attr("arange")(n);
    if (rt::truthy(get(self, "shuffle"))) {
        nb::object rng = rt::numpy_random().attr("RandomState")(get(self, "random_seed"));
        if (rt::truthy(get(self, "stratify"))) blocks = class_blocks(y, rng);
        else rng.attr("shuffle")(indices);
    }
    if (blocks.empty()) blocks.push_back(indices);
    // Each block is cut by the ratios in the dict's own order; the last key takes the rest.
    std::vector<std::vector<nb::object>> parts(3);
    for (auto &blk : blocks) {
        long long bn = rt::length(blk), cur = 0;
        for (size_t k = 0; k < items.size(); ++k) {
            int which = -1;
            for (int j = 0; j < 3; ++j)
                if (PyUnicode_Check(items[k].first.ptr()) && rt::equal(items[k].first, nb::str(kNames[j]))) which = j;
            if (which < 0) continue;
            long long size;
            if (k + 1 == items.size()) size = bn - cur;
            else size = rt::as_int(rt::steal_or_throw(PyNumber_Long(mul(int_obj(bn), items[k].second).ptr())), "size");
            long long s = std::min(cur, bn), e = std::max(s, std::min(sat_add(cur, size), bn));
            parts[which].push_back(item(blk, slice(s, e)));
            cur = sat_add(cur, size);
        }
    }
    nb::dict out;
    std::string msg = "Split " + std::to_string(n) + " samples into: ";
    bool first = true;
    for (int j = 0; j < 3; ++j) {
        int has = PyDict_Contains(ratios.ptr(), nb::str(kNames[j]).ptr());
        rt::check(has >= 0);
        if (!has) continue;
        nb::object idx = concat(parts[j]);
        nb::object xs = item(x, idx), ys = item(y, idx);
        out[kNames[j]] = nb::make_tuple(xs, ys);
        msg += std::string(first ? "" : ", ") + kNames[j] + "=" + std::to_string(rt::length(xs));
        first = false;
    }
    logger.info(msg);
    return out;
}

nb::object ds_tvt(Args &a) {
    nb::object sp = S.splitter.get()(nb::arg("split_ratio") = a[2], nb::arg("shuffle") = a[3], nb::arg("random_seed") = a[4]);
    return sp.attr("split")(a[0], a[1]);
}

nb::object ds_kfold(Args &a) {
    nb::handle x = a[0], y = a[1];
    long long n = rt::length(x), k = a.to_int(2);
    // Fewer than two folds or more folds than samples leave a training or validation set empty.
    if (k < 2 || k > n)
        rt::raise_value_error("n_splits must be between 2 and the number of samples (" + std::to_string(n) + "), got " +
                              std::to_string(k));
    nb::object indices = np().attr("arange")(n);
    if (a.to_bool(3)) rt::numpy_random().attr("RandomState")(a[4]).attr("shuffle")(indices);
    long long fs = n / k;
    nb::list out;
    for (long long f = 0; f < k; ++f) {
        long long vs = f * fs, ve = f == k - 1 ? n : vs + fs;
        nb::object val = item(indices, slice(vs, ve));
        nb::list tl;
        tl.append(item(indices, slice(0, vs)));
        tl.append(item(indices, slice(ve, n)));
        nb::object tr = np().attr("concatenate")(tl);
        out.append(nb::make_tuple(nb::make_tuple(item(x, tr), item(y, tr)), nb::make_tuple(item(x, val), item(y, val))));
    }
    logger.info("Created " + std::to_string(k) + "-fold split with ~" + std::to_string(fs) + " samples per fold");
    return out;
}

nb::object ds_timeseries(Args &a) {
    nb::handle x = a[0], y = a[1];
    long long n = rt::length(x), k = a.to_int(2);
    long long vs = k == LLONG_MAX ? 0 : floor_div(n, k + 1);
    if (k > 0) rt::check_memory("time-series splits", (double) k * 512.0);
    nb::list out;
    for (long long i = 1; i <= k; ++i) {
        rt::check_signals_every((size_t) i);
        long long te = i * vs, ve = te + vs;
        nb::object a1 = slice(0, te), a2 = slice(te, ve);
        out.append(nb::make_tuple(nb::make_tuple(item(x, a1), item(y, a1)), nb::make_tuple(item(x, a2), item(y, a2))));
    }
    logger.info("Created " + std::to_string(PyList_GET_SIZE(out.ptr())) + " time-series splits with validation size " +
                std::to_string(vs));
    return out;
}

} // namespace

LUMORA_MODULE(preprocessing, m) {
    m.attr("logger") = logger.logger();
    {
        nb::object enum_mod = rt::import("enum");
        rt::ClassBuilder cb(m, "NormalizationMethod", {enum_mod.attr("Enum")}, "Supported normalization methods.");
        cb.attr("MINMAX", nb::str("minmax"))
            .attr("ZSCORE", nb::str("zscore"))
            .attr("L1", nb::str("l1"))
            .attr("L2", nb::str("l2"))
            .attr("ROBUST", nb::str("robust"));
        nb::object e = cb.build();
        S.method_enum.set(e);
        S.minmax.set(get(e, "MINMAX"));
        S.zscore.set(get(e, "ZSCORE"));
        S.l1.set(get(e, "L1"));
        S.l2.set(get(e, "L2"));
        S.robust.set(get(e, "ROBUST"));
    }
    {
        nb::object dflt_range = nb::make_tuple(0, 1);
        rt::ClassBuilder cb(m, "QuantumPreprocessor", {}, "Fitted normalisation of 2-D feature arrays.");
        cb.method("__init__",
                  {Arg("method", Kind::Str).def("minmax"), Arg("feature_range").def(dflt_range),
                   Arg("clip_outliers", Kind::Bool).def(false), Arg("outlier_std", Kind::Float).def(3.0)},
                  qp_init)
            .method("fit", {Arg("data")}, qp_fit)
            .method("transform", {Arg("data")}, qp_transform)
            .method("fit_transform", {Arg("data")}, qp_fit_transform)
            .method("_normalize_minmax", {Arg("data")}, [](Args &a) { return norm_minmax(a.self(), a[1]); })
            .method("_normalize_zscore", {Arg("data")}, [](Args &a) { return norm_zscore(a.self(), a[1]); })
            .method("_normalize_l1", {Arg("data")}, [](Args &a) { return norm_l1(a.self(), a[1]); })
            .method("_normalize_l2", {Arg("data")}, [](Args &a) { return norm_l2(a.self(), a[1]); })
            .method("_normalize_robust", {Arg("data")}, [](Args &a) { return norm_robust(a.self(), a[1]); })
            .method("_clip_outliers", {Arg("data")}, [](Args &a) { return clip(a.self(), a[1]); })
            .staticmethod("standardize", {Arg("data")}, standardize)
            .staticmethod("normalize", {Arg("data"), Arg("method", Kind::Str).def("minmax"), Arg("feature_range").def(dflt_range)},
                          normalize)
            .staticmethod("reduce_dimensions", {Arg("data"), Arg("target_dim", Kind::Int), Arg("method", Kind::Str).def("pca")},
                          reduce_dimensions)
            .staticmethod("validate_for_quantum",
                          {Arg("data"), Arg("n_qubits", Kind::Int), Arg("encoding", Kind::Str).def("amplitude")},
                          validate_for_quantum);
        S.preprocessor.set(cb.build());
    }
    {
        rt::ClassBuilder cb(m, "DataSplitter", {}, "Train/validation/test, K-fold and time-series splits.");
        cb.method("__init__",
                  {Arg("split_ratio", Kind::Dict).none(), Arg("shuffle", Kind::Bool).def(true),
                   Arg("random_seed", Kind::Int).def(42), Arg("stratify", Kind::Bool).def(false)},
                  ds_init)
            .method("split", {Arg("x_data"), Arg("y_data")}, ds_split)
            .method("_stratified_shuffle", {Arg("y_data"), Arg("rng")}, ds_stratified_shuffle)
            .staticmethod("train_val_test_split",
                          {Arg("x_data"), Arg("y_data"), Arg("split_ratio", Kind::Dict).none(),
                           Arg("shuffle", Kind::Bool).def(true), Arg("random_seed", Kind::Int).def(42)},
                          ds_tvt)
            .staticmethod("k_fold_split",
                          {Arg("x_data"), Arg("y_data"), Arg("n_splits", Kind::Int).def(5),
                           Arg("shuffle", Kind::Bool).def(true), Arg("random_seed", Kind::Int).def(42)},
                          ds_kfold)
            .staticmethod("time_series_split", {Arg("x_data"), Arg("y_data"), Arg("n_splits", Kind::Int).def(5)},
                          ds_timeseries);
        S.splitter.set(cb.build());
    }
}
