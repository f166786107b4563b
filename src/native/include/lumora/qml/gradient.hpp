// Pieces the gradient estimators share: the names their modules re-export,
// the GradientResult record, the SPSA gain schedule and perturbation draw.
#pragma once
#include <lumora/qml/common.hpp>

#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace lumora::qml {
namespace nb = nanobind;
namespace rt = lumora::rt;

// ------------------------------------------------------------------ module exports
// The names an estimator module's Python form imported, kept for code that reads them.
inline void export_interface(nb::handle m, std::initializer_list<const char *> names) {
    nb::object iface = rt::import("lumora.backends.quantum_backend_interface");
    for (const char *name : names) nb::setattr(m, name, iface.attr(name));
}
// asyncio, logging, time, np and the module's logger.
inline void export_modules(nb::handle m, const char *module) {
    nb::setattr(m, "asyncio", rt::import("asyncio"));
    nb::setattr(m, "logging", rt::import("logging"));
    nb::setattr(m, "time", rt::import("time"));
    nb::setattr(m, "np", rt::numpy());
    nb::setattr(m, "logger", rt::import("logging").attr("getLogger")(module));
}
inline void export_dataclass(nb::handle m) { nb::setattr(m, "dataclass", rt::import("dataclasses").attr("dataclass")); }
inline void export_typing(nb::handle m) {
    nb::object typing = rt::import("typing");
    for (const char *name : {"Any", "Callable", "Dict", "List", "Optional"}) nb::setattr(m, name, typing.attr(name));
}

// ------------------------------------------------------------------ attributes
inline double attr_float(nb::handle o, const rt::Immortal &name, const char *what) {
    return rt::as_float(rt::getattr(o, name), what);
}
inline long long attr_int(nb::handle o, const rt::Immortal &name, const char *what) {
    return rt::as_int(rt::getattr(o, name), what);
}

// ------------------------------------------------------------------ results
// cls(gradients=..., function_value=..., n_circuit_executions=..., computation_time_ms=ms
// [, method=method][, metadata=metadata]): the optional fields only when given,
// so the record's own defaults apply otherwise.
inline nb::object gradient_result(nb::handle cls, nb::handle gradients, nb::handle function_value,
                                  nb::handle n_circuit_executions, double ms, const char *method = nullptr,
                                  nb::handle metadata = nb::handle()) {
    nb::dict kw;
    kw["gradients"] = gradients;
    kw["function_value"] = function_value;
    kw["n_circuit_executions"] = n_circuit_executions;
    kw["computation_time_ms"] = nb::float_(ms);
    if (method) kw["method"] = nb::str(method);
    if (metadata) kw["metadata"] = metadata;
    return rt::call_kw(cls, kw);
}

inline double l2_norm(const std::vector<double> &v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

// ------------------------------------------------------------------ SPSA
// The names of the four gain settings on an estimator.
struct GainNames {
    const rt::Immortal &c_initial, &c_decay, &a_initial, &a_decay;
};

// (c_k, a_k) = (c_initial, a_initial) / (iteration + 1) ** (c_decay, a_decay), read
// from the instance so a caller's overwrite applies.
inline std::pair<double, double> spsa_gains(nb::handle self, long long iteration, const GainNames &g) {
    long long k = iteration + 1;
    if (k == 0) rt::raise(PyExc_ZeroDivisionError, "float division by zero");
    if (k < 0) rt::raise_value_error("iteration must not be below -1, got " + std::to_string(iteration));
    double c =
        attr_float(self, g.c_initial, "c_initial") / std::pow((double) k, attr_float(self, g.c_decay, "c_decay"));
    double a =
        attr_float(self, g.a_initial, "a_initial") / std::pow((double) k, attr_float(self, g.a_decay, "a_decay"));
    return {c, a};
}

// The (c_k, a_k) pair a get_gain_parameters override returned.
inline std::pair<double, double> gain_pair(nb::handle pair) {
    std::vector<nb::object> items = rt::seq_items(pair);
    if (items.size() != 2) rt::raise_value_error("get_gain_parameters must return two values");
    return {rt::to_double(items[0]), rt::to_double(items[1])};
}

// One +-1 perturbation drawn as numpy.random.choice([-1, 1], size=n) draws it,
// from numpy's global generator so that np.random.seed replays it.
inline std::vector<double> random_signs(size_t n) {
    nb::list choices;
    choices.append(nb::int_(-1));
    choices.append(nb::int_(1));
    nb::object drawn = rt::numpy_random().attr("choice")(choices, nb::arg("size") = nb::int_((long long) n));
    std::vector<double> delta = rt::from_array<double>(drawn, "float64");
    if (delta.size() != n) rt::raise_runtime_error("perturbation has the wrong length");
    return delta;
}

} // namespace lumora::qml
