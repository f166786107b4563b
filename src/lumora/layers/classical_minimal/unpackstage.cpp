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

nb::object init(Args &a) {
    nb::handle self = a.self();
    self.attr("output_dim") = a[1];
    self.attr("scaling") = a[2];
    self.attr("projection_weights") = nb::none();
    self.attr("_initialized") = nb::bool_(a.is_none(1));
    return nb::none();
}

nb::object init_projection(Args &a) {
    nb::handle self = a.self();
    nb::object out_dim = self.attr("output_dim");
    if (out_dim.is_none() || rt::truthy(self.attr("_initialized"))) return nb::none();
    nb::object np = nb::module_::import_("numpy");
    nb::object denom = a[1] + out_dim;
    if (rt::equal(denom, nb::int_(0))) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw nb::python_error();
    }
    nb::object scale = np.attr("sqrt")(nb::float_(2.0) / denom);
    nb::object w = np.attr("random").attr("randn")(a[1], out_dim);
    self.attr("projection_weights") = w * scale;
    self.attr("_initialized") = nb::bool_(true);
    return nb::none();
}

nb::object call(Args &a) {
    nb::handle self = a.self(), inputs = a[1];
    nb::object scaling = self.attr("scaling");
    int kind = rt::equal(scaling, nb::str("expectation")) ? 0
               : rt::equal(scaling, nb::str("probability")) ? 1
               : rt::equal(scaling, nb::str("none"))        ? 2
                                                             : -1;
    // Refused before any draw, so a failing call leaves the generator and the layer untouched.
    if (kind < 0) {
        std::string msg = "Unknown scaling: " + rt::str(scaling);
        throw nb::value_error(msg.c_str());
    }
    if (!rt::truthy(self.attr("_initialized"))) {
        nb::object shape = inputs.attr("shape");
        self.attr("_initialize_projection")(shape[1]);
    }
    nb::object np = nb::module_::import_("numpy");
    nb::object scaled;
    if (kind == 0) scaled = (inputs + nb::float_(1.0)) / nb::float_(2.0);
    else if (kind == 1) scaled = np.attr("clip")(inputs, 0.0, 1.0);
    else scaled = nb::borrow(inputs);
    nb::object w = self.attr("projection_weights");
    if (!w.is_none()) return np.attr("dot")(scaled, w);
    return scaled;
}

nb::object set_weights(Args &a) {
    nb::handle self = a.self(), weights = a[1];
    nb::object out_dim = self.attr("output_dim");
    if (out_dim.is_none()) throw nb::value_error("Cannot set weights when output_dim is None");
    nb::object shape = weights.attr("shape");
    if (!rt::equal(shape[1], out_dim)) {
        std::string msg = "Expected weights shape (*, " + rt::str(out_dim) + "), got " +
                          rt::str(shape);
        throw nb::value_error(msg.c_str());
    }
    self.attr("projection_weights") = weights;
    self.attr("_initialized") = nb::bool_(true);
    return nb::none();
}

nb::object get_weights(Args &a) { return a.self().attr("projection_weights"); }

nb::object get_config(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    for (const char *k : {"output_dim", "scaling"}) d[k] = self.attr(k);
    return d;
}

} // namespace

LUMORA_MODULE(unpackstage, m) {
    m.attr("__doc__") = "Minimal classical postprocessing after a quantum layer: scaling and an optional "
                        "linear projection.";
    rt::ClassBuilder cb(m, "DecodingLayer", {}, "Rescales measured values and optionally projects them.");
    cb.method_va("__init__", {Arg("output_dim", Kind::Int).none(), Arg("scaling", Kind::Str).def("expectation")},
                 false, true, init)
        .method("_initialize_projection", {Arg("input_dim", Kind::Int)}, init_projection,
                "Draw the Glorot-normal projection on first use.")
        .method("__call__", {Arg("inputs")}, call, "Scale and (optionally) project a (batch, features) array.")
        .method("set_weights", {Arg("weights")}, set_weights, "Install a projection matrix.")
        .method("get_weights", {}, get_weights, "The projection matrix, or None.")
        .method("get_config", {}, get_config, "The layer's settings.");
    cb.build();
}
