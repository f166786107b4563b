// Minimal classical preprocessing before quantum computation: normalisation and
// dimension adjustment only.
#include <lumora/runtime/runtime.hpp>

#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using namespace nb::literals;

namespace {

LUMORA_NAMES(target_dim, normalization, padding_value, shape, dtype);

LUMORA_ARGS(InitArgs, self, target_dim, normalization, padding_value);
// Refuses a negative width before setting anything on self. The normalization text is not checked
// here; a wrong name shows up on the first call. A target_dim of 0 is accepted without a warning.
nb::object init(Args &a) {
    nb::handle self = a.self();
    long long dim = a.to_int(InitArgs::target_dim);
    if (dim < 0) {
        std::string msg = "target_dim must be >= 0, got " + std::to_string(dim);
        throw nb::value_error(msg.c_str());
    }
    rt::setattr(self, N.target_dim, a[InitArgs::target_dim]);
    rt::setattr(self, N.normalization, a[InitArgs::normalization]);
    rt::setattr(self, N.padding_value, a[InitArgs::padding_value]);
    // A power of two has a single set bit, so clearing the lowest one leaves 0: 8 & 7 is 0, while
    // 6 & 5 is 4 and warns.
    if (dim > 0 && (dim & (dim - 1)) != 0) {
        std::string msg =
            "target_dim=" + std::to_string(dim) + " is not a power of 2. This may not align with qubit requirements.";
        // A negative return means the warning filters turned the warning into an exception, which
        // must be passed on.
        if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) < 0) throw nb::python_error();
    }
    return nb::none();
}

LUMORA_ARGS(CallArgs, self, inputs);
// Normalises first and adjusts the width afterwards, so the norm is that of the full input row.
// With "l2", [3, 4] becomes about [0.6, 0.8]; a target of 4 pads that to [0.6, 0.8, 0, 0], and a
// target of 1 cuts it to [0.6], which is not rescaled.
nb::object call(Args &a) {
    nb::handle self = a.self(), inputs = a[CallArgs::inputs];
    nb::object np = nb::module_::import_("numpy");
    nb::object norm = rt::getattr(self, N.normalization);
    // Added to each divisor so that an all-zero row gives 0 / 1e-8 = 0 rather than NaN.
    nb::object eps = nb::float_(1e-8);
    nb::object normalized;
    if (rt::equal(norm, nb::str("l2"))) {
        // keepdims leaves the norms in shape (batch, 1), so each row is divided by its own norm. A
        // plain (batch,) result would line up with the columns instead.
        nb::object n = np.attr("linalg").attr("norm")(inputs, "axis"_a = 1, "keepdims"_a = true);
        normalized = np.attr("true_divide")(inputs, n + eps);
    } else if (rt::equal(norm, nb::str("l1"))) {
        nb::object n = np.attr("sum")(np.attr("abs")(inputs), "axis"_a = 1, "keepdims"_a = true);
        normalized = np.attr("true_divide")(inputs, n + eps);
    } else if (rt::equal(norm, nb::str("none"))) {
        normalized = nb::borrow(inputs);
    } else {
        std::string msg = "Unknown normalization: " + rt::str(norm);
        throw nb::value_error(msg.c_str());
    }
    // Needs at least two dimensions. With "none" the input has not been through numpy, so it must
    // bring its own shape.
    nb::object shape = rt::getattr(normalized, N.shape);
    nb::object current = shape[1];
    nb::object target = rt::getattr(self, N.target_dim);
    if (current < target) {
        // Uses the data's dtype so that joining does not promote the result; float32 rows stay
        // float32. For integer input under "none", the padding value is converted to an integer
        // too.
        nb::object padding =
            np.attr("full")(nb::make_tuple(shape[0], target - current), rt::getattr(self, N.padding_value),
                            "dtype"_a = rt::getattr(normalized, N.dtype));
        nb::list parts;
        parts.append(normalized);
        parts.append(padding);
        return np.attr("concatenate")(parts, "axis"_a = 1);
    }
    if (current > target) {
        // Builds the index [:, :target]. On a numpy array this is a view, so under "none" the
        // result shares memory with the caller's input.
        nb::object sl = nb::steal(rt::check(PySlice_New(nullptr, target.ptr(), nullptr)));
        nb::object all = nb::steal(rt::check(PySlice_New(nullptr, nullptr, nullptr)));
        return normalized[nb::make_tuple(all, sl)];
    }
    // Widths already match. Under "none" this is the caller's own object, not a copy.
    return normalized;
}

// The keys equal the constructor's argument names, so the dict can be passed back as keyword
// arguments.
nb::object get_config(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    for (const rt::Immortal *k : {&N.target_dim, &N.normalization, &N.padding_value})
        rt::set_item(d, *k, rt::getattr(self, *k));
    return d;
}

} // namespace

LUMORA_MODULE(packstage, m) {
    m.attr("__doc__") = "Minimal classical preprocessing before quantum computation: only normalisation and "
                        "dimension adjustment.";
    N.intern_all();
    rt::ClassBuilder cb(m, "EncodingLayer", {}, "Normalises each row and pads or truncates it to target_dim.");
    cb.method_va("__init__",
                 rt::sig<InitArgs>({Arg("target_dim", Kind::Int), Arg("normalization", Kind::Str).def("l2"),
                                    Arg("padding_value", Kind::Float).def(0.0)}),
                 false, true, init,
                 "Layer to target_dim columns (>= 0; a UserWarning when not a power of 2), padding with\n"
                 "padding_value. normalization is \"l2\", \"l1\" or \"none\" (checked when called);\n"
                 "further keyword arguments are ignored.")
        .method("__call__", rt::sig<CallArgs>({Arg("inputs")}), call,
                "Normalise and adjust the width of a (batch, features) array.")
        .method("get_config", {}, get_config, "The layer's settings.");
    cb.build();
}
