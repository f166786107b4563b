// Quantum pooling layer: narrows the feature axis by averaging, maximising or summing groups.
#include <lumora/runtime/runtime.hpp>

#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;
using namespace nb::literals;

namespace {

const char *kSyncInLoop =
    "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead.";

std::string text(nb::handle o) { return rt::str(o); }

nb::object init(Args &a) {
    nb::handle self = a.self();
    if (a[2] < nb::int_(1)) {
        std::string msg = "pool_size must be at least 1, got " + text(a[2]);
        throw nb::value_error(msg.c_str());
    }
    self.attr("n_qubits") = a[1];
    self.attr("pool_size") = a[2];
    self.attr("pooling_type") = a[3];
    self.attr("aggregation") = a[4];
    self.attr("backend") = a[5];
    self.attr("backend_instance") = a[6];
    self.attr("output_qubits") = a[1].floor_div(a[2]);
    if (!rt::equal(a[1] % a[2], nb::int_(0))) {
        std::string msg = "n_qubits (" + text(a[1]) + ") must be divisible by pool_size (" + text(a[2]) + ")";
        throw nb::value_error(msg.c_str());
    }
    self.attr("executor") = nb::none();
    return nb::none();
}

Coro call_async(Args a) {
    nb::handle self = a.self();
    const char *method = nullptr;
    if (rt::equal(self.attr("pooling_type"), nb::str("partial_trace"))) method = "_partial_trace_pooling";
    else if (rt::equal(self.attr("pooling_type"), nb::str("measurement"))) method = "_measurement_pooling";
    if (!method) {
        std::string msg = "Unknown pooling type: " + text(self.attr("pooling_type"));
        throw nb::value_error(msg.c_str());
    }
    nb::object aw = self.attr(method)(a[1], a[2]);
    nb::object r = co_await aw;
    co_return r;
}

Coro partial_trace(Args a) {
    nb::object aw = a.self().attr("_measurement_pooling")(a[1], a[2]);
    nb::object r = co_await aw;
    co_return r;
}

Coro measurement(Args a) {
    nb::handle self = a.self(), inputs = a[1];
    nb::object shape = inputs.attr("shape");
    nb::object batch = shape[0], features = shape[1];
    nb::object pool = self.attr("pool_size");
    nb::object out_features = features.floor_div(pool);
    nb::object reshaped = inputs.attr("reshape")(nb::make_tuple(batch, out_features, pool));
    nb::object agg = self.attr("aggregation");
    const char *fn = nullptr;
    if (rt::equal(agg, nb::str("mean"))) fn = "mean";
    else if (rt::equal(agg, nb::str("max"))) fn = "max";
    else if (rt::equal(agg, nb::str("sum"))) fn = "sum";
    if (!fn) {
        std::string msg = "Unknown aggregation: " + text(agg);
        throw nb::value_error(msg.c_str());
    }
    nb::object r = nb::module_::import_("numpy").attr(fn)(reshaped, "axis"_a = 2);
    co_return r;
}

nb::object get_config(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    for (const char *k : {"n_qubits", "pool_size", "pooling_type", "aggregation", "backend", "output_qubits"})
        d[k] = self.attr(k);
    return d;
}

nb::object call_sync(Args &a) {
    nb::object self = nb::borrow(a.self()), inputs = nb::borrow(a[1]), training = nb::borrow(a[2]);
    return rt::run_sync([&] { return self.attr("call_async")(inputs, training); }, kSyncInLoop);
}

} // namespace

LUMORA_MODULE(shrinkfold, m) {
    m.attr("__doc__") = "Quantum pooling layer: groups of adjacent features reduced to one.";
    std::vector<Arg> pass = {Arg("inputs"), Arg("training", Kind::Bool).def(false)};
    rt::ClassBuilder cb(m, "QuantumPooling", {}, "Pools groups of pool_size adjacent features by mean, max or sum.");
    cb.method_va("__init__",
                 {Arg("n_qubits", Kind::Int), Arg("pool_size", Kind::Int).def(2),
                  Arg("pooling_type", Kind::Str).def("measurement"), Arg("aggregation", Kind::Str).def("mean"),
                  Arg("backend", Kind::Str).def("ionq"), Arg("backend_instance").none()},
                 false, true, init)
        .coroutine("call_async", pass, call_async, "Forward pass (coroutine).")
        .coroutine("_partial_trace_pooling", pass, partial_trace, "The partial-trace pass (same as measurement).")
        .coroutine("_measurement_pooling", pass, measurement, "Reduce each group of adjacent features.")
        .method("get_config", {}, get_config, "The layer's settings.")
        .method("__call__", pass, call_sync, "Run the forward pass synchronously.");
    cb.build();
}
