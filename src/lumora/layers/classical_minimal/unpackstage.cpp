// Minimal classical postprocessing after a quantum layer: scaling and an optional projection.
#include <lumora/runtime/runtime.hpp>

#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using namespace nb::literals;

namespace {

LUMORA_NAMES(output_dim, scaling, projection_weights, _initialized, _initialize_projection, shape);

LUMORA_ARGS(InitArgs, self, output_dim, scaling);
// _initialized means that no projection remains to be drawn. It therefore starts as true when
// output_dim is None, and such a layer only scales.
nb::object init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, N.output_dim, a[InitArgs::output_dim]);
    rt::setattr(self, N.scaling, a[InitArgs::scaling]);
    rt::setattr(self, N.projection_weights, nb::none());
    rt::setattr(self, N._initialized, rt::py_bool(a.is_none(InitArgs::output_dim)));
    return nb::none();
}

LUMORA_ARGS(ProjectionArgs, self, input_dim);
// Draws weights of shape (input_dim, output_dim) with standard deviation sqrt(2 / (input_dim +
// output_dim)). For 4 inputs and 2 outputs that is sqrt(2/6), about 0.577. It does nothing without
// an output_dim or once weights are in place, so calling it again never redraws them.
nb::object init_projection(Args &a) {
    nb::handle self = a.self(), input_dim = a[ProjectionArgs::input_dim];
    nb::object out_dim = rt::getattr(self, N.output_dim);
    if (out_dim.is_none() || rt::truthy(rt::getattr(self, N._initialized))) return nb::none();
    nb::object np = nb::module_::import_("numpy");
    nb::object denom = rt::add(input_dim, out_dim);
    if (rt::equal(denom, nb::int_(0))) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw nb::python_error();
    }
    nb::object scale = np.attr("sqrt")(nb::float_(2.0) / denom);
    // Draws from numpy's global generator, so np.random.seed makes the weights repeatable.
    nb::object w = np.attr("random").attr("randn")(input_dim, out_dim);
    rt::setattr(self, N.projection_weights, rt::mul(w, scale));
    // Set last: if the draw or the scaling raises, the layer still counts as uninitialised and the
    // next call tries again.
    rt::setattr(self, N._initialized, rt::py_bool(true));
    return nb::none();
}

LUMORA_ARGS(CallArgs, self, inputs);
// Checks the scaling name, draws the projection if one is still due, scales the inputs and then
// projects them.
nb::object call(Args &a) {
    nb::handle self = a.self(), inputs = a[CallArgs::inputs];
    nb::object scaling = rt::getattr(self, N.scaling);
    int kind = rt::equal(scaling, nb::str("expectation"))   ? 0
               : rt::equal(scaling, nb::str("probability")) ? 1
               : rt::equal(scaling, nb::str("none"))        ? 2
                                                            : -1;
    // Refused before any draw, so a failing call leaves the generator and the layer untouched.
    if (kind < 0) {
        std::string msg = "Unknown scaling: " + rt::str(scaling);
        throw nb::value_error(msg.c_str());
    }
    if (!rt::truthy(rt::getattr(self, N._initialized))) {
        nb::object shape = rt::getattr(inputs, N.shape);
        // The width of the first input fixes the number of weight rows. A later input of another
        // width does not trigger a new draw and fails in the dot product. The call goes through
        // self, so a subclass can supply its own initialisation.
        rt::call_method(self, N._initialize_projection, {nb::object(shape[1]).ptr()});
    }
    nb::object np = nb::module_::import_("numpy");
    nb::object scaled;
    // Maps the range [-1, 1] onto [0, 1]: -1 gives 0, 0 gives 0.5 and 1 gives 1. Values outside
    // that range are not clipped, unlike in the "probability" case.
    if (kind == 0) scaled = (inputs + nb::float_(1.0)) / nb::float_(2.0);
    else if (kind == 1) scaled = np.attr("clip")(inputs, 0.0, 1.0);
    else scaled = nb::borrow(inputs);
    // Read only after the initialisation above, which may just have set it. For 2-D input, (batch,
    // in) times (in, out) gives (batch, out).
    nb::object w = rt::getattr(self, N.projection_weights);
    if (!w.is_none()) return np.attr("dot")(scaled, w);
    return scaled;
}

LUMORA_ARGS(SetWeightsArgs, self, weights);
// Checks only the second dimension against output_dim, because the input width may not be known
// yet. A wrong number of rows shows up in the dot product of a later call.
nb::object set_weights(Args &a) {
    nb::handle self = a.self(), weights = a[SetWeightsArgs::weights];
    nb::object out_dim = rt::getattr(self, N.output_dim);
    if (out_dim.is_none()) throw nb::value_error("Cannot set weights when output_dim is None");
    nb::object shape = rt::getattr(weights, N.shape);
    if (!rt::equal(shape[1], out_dim)) {
        std::string msg = "Expected weights shape (*, " + rt::str(out_dim) + "), got " + rt::str(shape);
        throw nb::value_error(msg.c_str());
    }
    rt::setattr(self, N.projection_weights, weights);
    // Without this flag the next call would draw random weights over the ones just installed.
    rt::setattr(self, N._initialized, rt::py_bool(true));
    return nb::none();
}

// Returns the stored object itself, so changing it in place changes the layer. It is None until
// weights are drawn or set.
nb::object get_weights(Args &a) { return rt::getattr(a.self(), N.projection_weights); }

// Holds the settings but not the weights, so a layer rebuilt from this dict draws a new
// projection.
nb::object get_config(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    for (const rt::Immortal *k : {&N.output_dim, &N.scaling}) rt::set_item(d, *k, rt::getattr(self, *k));
    return d;
}

} // namespace

LUMORA_MODULE(unpackstage, m) {
    m.attr("__doc__") = "Minimal classical postprocessing after a quantum layer: scaling and an optional "
                        "linear projection.";
    N.intern_all();
    rt::ClassBuilder cb(m, "DecodingLayer", {}, "Rescales measured values and optionally projects them.");
    cb.method_va("__init__",
                 rt::sig<InitArgs>({Arg("output_dim", Kind::Int).none(), Arg("scaling", Kind::Str).def("expectation")}),
                 false, true, init,
                 "Layer with scaling \"expectation\" ((x + 1) / 2), \"probability\" (clipped to [0, 1]) or\n"
                 "\"none\" (checked when called); with output_dim, a random Glorot-normal projection to\n"
                 "output_dim columns is drawn on the first call. Further keyword arguments are ignored.")
        .method("_initialize_projection", rt::sig<ProjectionArgs>({Arg("input_dim", Kind::Int)}), init_projection,
                "Draw the Glorot-normal projection on first use.")
        .method("__call__", rt::sig<CallArgs>({Arg("inputs")}), call,
                "Scale and (optionally) project a (batch, features) array.")
        .method("set_weights", rt::sig<SetWeightsArgs>({Arg("weights")}), set_weights,
                "Install a projection matrix of shape (*, output_dim); ValueError without output_dim.")
        .method("get_weights", {}, get_weights, "The projection matrix, or None.")
        .method("get_config", {}, get_config, "The layer's settings.");
    cb.build();
}
