// Quantum pooling layer: narrows the feature axis by averaging, maximising or summing groups.
#include <lumora/frameworks/pass_layer.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::frameworks::PassArgs;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;
using namespace nb::literals;

namespace {

// Narrows a (batch, features) array by reducing each run of pool_size neighbouring features to one
// value. The constructor checks the sizes, while pooling_type and aggregation are read and checked
// during a pass. call_async awaits the method chosen by pooling_type, and both choices end in the
// measurement coroutine, which reshapes the input to three axes and lets NumPy reduce the last.
// The settings live in attributes of the instance.
LUMORA_NAMES(n_qubits, pool_size, pooling_type, aggregation, backend, backend_instance, output_qubits, executor,
             _measurement_pooling, shape, reshape);

LUMORA_ARGS(InitArgs, self, n_qubits, pool_size, pooling_type, aggregation, backend, backend_instance);
nb::object init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self(), n_qubits = a[P::n_qubits], pool_size = a[P::pool_size];
    // This check must precede the floor division and the remainder below, since a pool_size of 0
    // would raise ZeroDivisionError there instead of this ValueError.
    if (rt::less(pool_size, nb::int_(1))) {
        std::string msg = "pool_size must be at least 1, got " + rt::str(pool_size);
        throw nb::value_error(msg.c_str());
    }
    rt::setattr(self, N.n_qubits, n_qubits);
    rt::setattr(self, N.pool_size, pool_size);
    rt::setattr(self, N.pooling_type, a[P::pooling_type]);
    rt::setattr(self, N.aggregation, a[P::aggregation]);
    rt::setattr(self, N.backend, a[P::backend]);
    rt::setattr(self, N.backend_instance, a[P::backend_instance]);
    rt::setattr(self, N.output_qubits, rt::floordiv(n_qubits, pool_size));
    // Only whole groups are accepted: 8 qubits with pool_size 2 give 4 outputs, while 9 with 2
    // leave a remainder of 1 and raise. The attributes above are already set by then, but the
    // exception ends construction.
    if (!rt::equal(rt::steal_or_throw(PyNumber_Remainder(n_qubits.ptr(), pool_size.ptr())), nb::int_(0))) {
        std::string msg =
            "n_qubits (" + rt::str(n_qubits) + ") must be divisible by pool_size (" + rt::str(pool_size) + ")";
        throw nb::value_error(msg.c_str());
    }
    rt::setattr(self, N.executor, nb::none());
    return nb::none();
}

Coro call_async(Args a) {
    nb::handle self = a.self();
    const char *method = nullptr;
    // Reading the type on each call means a changed attribute takes effect in the next pass, and a
    // wrong name raises only when the layer is used.
    if (rt::equal(rt::getattr(self, N.pooling_type), nb::str("partial_trace"))) method = "_partial_trace_pooling";
    else if (rt::equal(rt::getattr(self, N.pooling_type), nb::str("measurement"))) method = "_measurement_pooling";
    if (!method) {
        std::string msg = "Unknown pooling type: " + rt::str(rt::getattr(self, N.pooling_type));
        throw nb::value_error(msg.c_str());
    }
    nb::object aw = self.attr(method)(a[PassArgs::inputs], a[PassArgs::training]);
    nb::object r = co_await aw;
    co_return r;
}

Coro partial_trace(Args a) {
    nb::object aw =
        rt::call_method(a.self(), N._measurement_pooling, {a[PassArgs::inputs].ptr(), a[PassArgs::training].ptr()});
    nb::object r = co_await aw;
    co_return r;
}

Coro measurement(Args a) {
    nb::handle self = a.self(), inputs = a[PassArgs::inputs];
    nb::object pool = rt::getattr(self, N.pool_size);
    {
        // The reduction reads a reshaped view of the input (numpy copies only a layout it
        // cannot reshape in place) and makes one value per group, float64 or wider.
        const rt::ArrayLayout layout = rt::array_layout(inputs);
        // Estimates how many values the result holds: 512 inputs with pool_size 4 make 128 groups.
        // A pool_size that is not a Python integer, or is not above 1, falls back to one group per
        // value, the largest estimate.
        const double groups = PyLong_Check(pool.ptr()) && rt::as_int(pool, "pool_size") > 1
                                  ? layout.values / double(rt::as_int(pool, "pool_size"))
                                  : layout.values;
        // The sizes are checked before the reshape and the reduction allocate anything. The first
        // figure is zero for C-contiguous input, where the reshape needs no copy; the second
        // counts at least 8 bytes per group, so 128 float32 groups count as 1024 bytes.
        rt::check_values_fit(inputs, "inputs", layout,
                             {layout.c_contiguous ? 0.0 : layout.itemsize, groups * std::max(8.0, layout.itemsize)});
    }
    nb::object shape = rt::getattr(inputs, N.shape);
    // A one-dimensional input has no second entry in its shape and fails here with IndexError.
    nb::object batch = shape[0], features = shape[1];
    // The group count comes from the actual input width, not from n_qubits, so the two need not
    // agree.
    nb::object out_features = rt::floordiv(features, pool);
    // Neighbours end up together on the last axis: with pool_size 2 the row [1, 3, 5, 7] becomes
    // [[1, 3], [5, 7]]. Leftover features are not dropped silently: 9 features with pool_size 2
    // ask for 4 * 2 = 8 per row, and NumPy refuses the reshape.
    nb::object reshaped = rt::call_method(inputs, N.reshape, {nb::make_tuple(batch, out_features, pool).ptr()});
    nb::object agg = rt::getattr(self, N.aggregation);
    const char *fn = nullptr;
    if (rt::equal(agg, nb::str("mean"))) fn = "mean";
    else if (rt::equal(agg, nb::str("max"))) fn = "max";
    else if (rt::equal(agg, nb::str("sum"))) fn = "sum";
    if (!fn) {
        std::string msg = "Unknown aggregation: " + rt::str(agg);
        throw nb::value_error(msg.c_str());
    }
    // Axis 2 runs within a group, so the result has shape (batch, out_features). The row above
    // gives [2, 6] for mean, [3, 7] for max and [4, 12] for sum.
    nb::object r = rt::numpy().attr(fn)(reshaped, "axis"_a = 2);
    co_return r;
}

nb::object get_config(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    // The derived output_qubits is reported along with the settings, whereas backend_instance is
    // left out. Each name is both the attribute read and the key written.
    for (const rt::Immortal *k :
         {&N.n_qubits, &N.pool_size, &N.pooling_type, &N.aggregation, &N.backend, &N.output_qubits})
        rt::set_item(d, *k, rt::getattr(self, *k));
    return d;
}

} // namespace

LUMORA_MODULE(shrinkfold, m) {
    m.attr("__doc__") = "Quantum pooling layer: groups of adjacent features reduced to one.";
    N.intern_all();
    // One table describes the arguments of the pass methods, so inputs and training can be handed
    // from one to the next by position.
    const std::vector<Arg> pass = lumora::frameworks::pass_table();
    rt::ClassBuilder cb(m, "QuantumPooling", {}, "Pools groups of pool_size adjacent features by mean, max or sum.");
    cb.method_va("__init__",
                 rt::sig<InitArgs>({Arg("n_qubits", Kind::Int), Arg("pool_size", Kind::Int).def(2),
                                    Arg("pooling_type", Kind::Str).def("measurement"),
                                    Arg("aggregation", Kind::Str).def("mean"), Arg("backend", Kind::Str).def("ionq"),
                                    Arg("backend_instance").none()}),
                 false, true, init,
                 "Layer over n_qubits features in groups of pool_size (at least 1, dividing n_qubits, else\n"
                 "ValueError); output_qubits = n_qubits // pool_size. pooling_type \"measurement\" or\n"
                 "\"partial_trace\" (the same reduction) and aggregation \"mean\", \"max\" or \"sum\" are checked\n"
                 "when called; backend and backend_instance are kept, and further keyword arguments ignored.")
        .coroutine("call_async", pass, call_async,
                   "Forward pass (coroutine): a (batch, features) array to (batch, features // pool_size).")
        .coroutine("_partial_trace_pooling", pass, partial_trace, "The partial-trace pass (same as measurement).")
        .coroutine("_measurement_pooling", pass, measurement, "Reduce each group of adjacent features.")
        .method("get_config", {}, get_config, "The layer's settings.")
        .method("__call__", pass, lumora::frameworks::call_pass_sync, "Run the forward pass synchronously.");
    cb.build();
}
