// A composable data pipeline: normalise and encode samples into circuits with
// the caller's function, apply the caller's quantum function batch by batch,
// and aggregate the per-item results. Every stage is optional and every stage
// object is only called, so plain callables serve as stages too.
#include <lumora/runtime/runtime.hpp>
#include <lumora/workflows/calls.hpp>

#include <climits>
#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using lumora::workflows::call1;
using lumora::workflows::name_is;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

constexpr const char *kModule = "lumora.workflows.flowrail";

struct Names {
    rt::Immortal encoding_function, normalization, min_, max_, mean_, std_;
    rt::Immortal quantum_function, batch_size, aggregation_method;
    rt::Immortal encoder, processor, aggregator;
    rt::Immortal normalize, encode, process_batch, process_dataset, aggregate, run, extend;
};
Names N;

struct State {
    rt::Immortal np_min, np_max, np_mean, np_std, np_sum, np_array, np_asarray;

    rt::Immortal i_zero, i_one;
    PyObject *kw_axis = nullptr, *kw_mode = nullptr, *kw_encoder = nullptr, *kw_processor = nullptr,
             *kw_aggregator = nullptr, *kw_pipeline = nullptr;
};
State S;

void init_names() {
    rt::intern(N.encoding_function, "encoding_function");
    rt::intern(N.normalization, "normalization");
    rt::intern(N.min_, "_min");
    rt::intern(N.max_, "_max");
    rt::intern(N.mean_, "_mean");
    rt::intern(N.std_, "_std");
    rt::intern(N.quantum_function, "quantum_function");
    rt::intern(N.batch_size, "batch_size");
    rt::intern(N.aggregation_method, "aggregation_method");
    rt::intern(N.encoder, "encoder");
    rt::intern(N.processor, "processor");
    rt::intern(N.aggregator, "aggregator");
    rt::intern(N.normalize, "normalize");
    rt::intern(N.encode, "encode");
    rt::intern(N.process_batch, "process_batch");
    rt::intern(N.process_dataset, "process_dataset");
    rt::intern(N.aggregate, "aggregate");
    rt::intern(N.run, "run");
    rt::intern(N.extend, "extend");
}

nb::object sub(nb::handle a, nb::handle b) { return rt::steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object div(nb::handle a, nb::handle b) { return rt::steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
// f(x, axis=0)
nb::object along_axis0(const rt::Immortal &f, nb::handle x) {
    PyObject *argv[] = {x.ptr(), S.i_zero.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(f.ptr(), argv, 1, S.kw_axis));
}
nb::object call_kw(const char *cls, PyObject *kwnames, std::initializer_list<PyObject *> values) {
    return lumora::workflows::call_kw(own_class(cls), kwnames, values);
}

// ------------------------------------------------------------------ QuantumDataEncoder

nb::object enc_fit(Args &a) {
    nb::handle self = a.self(), data = a[1];
    nb::object norm = rt::getattr(self, N.normalization);
    if (name_is(norm, "minmax")) {
        rt::setattr(self, N.min_, along_axis0(S.np_min, data));
        rt::setattr(self, N.max_, along_axis0(S.np_max, data));
    } else if (name_is(norm, "standard")) {
        rt::setattr(self, N.mean_, along_axis0(S.np_mean, data));
        rt::setattr(self, N.std_, along_axis0(S.np_std, data));
    }
    return nb::none();
}

// The divisor with every zero replaced by 1, as a new array (a 0-d one for
// statistics fitted on one-dimensional data), leaving the statistics intact.
nb::object guarded(nb::object divisor) {
    nb::object zero_mask = rt::steal_or_throw(PyObject_RichCompare(divisor.ptr(), S.i_zero.ptr(), Py_EQ));
    rt::check(PyObject_SetItem(divisor.ptr(), zero_mask.ptr(), S.i_one.ptr()) == 0);
    return divisor;
}

nb::object enc_normalize(Args &a) {
    nb::handle self = a.self(), data = a[1];
    nb::object norm = rt::getattr(self, N.normalization);
    if (name_is(norm, "minmax")) {
        nb::object lo = rt::getattr(self, N.min_), hi = rt::getattr(self, N.max_);
        if (lo.is_none() || hi.is_none()) return nb::borrow(data);
        nb::object range = guarded(call1(S.np_asarray.get(), sub(hi, lo)));
        return div(sub(data, lo), range);
    }
    if (name_is(norm, "standard")) {
        nb::object mean = rt::getattr(self, N.mean_), std = rt::getattr(self, N.std_);
        if (mean.is_none() || std.is_none()) return nb::borrow(data);
        nb::object scale = guarded(call1(S.np_array.get(), std));
        return div(sub(data, mean), scale);
    }
    return nb::borrow(data);
}

nb::object enc_encode(Args &a) {
    nb::handle self = a.self();
    nb::object normalized = rt::call_method(self, N.normalize, {a[1].ptr()});
    return call1(rt::getattr(self, N.encoding_function), normalized);
}

void build_encoder(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumDataEncoder", {},
                        "Normalise data with statistics from fit() ('minmax' or 'standard'; any other\n"
                        "name, or an unfitted encoder, passes data through) and encode it into a circuit\n"
                        "with encoding_function.");
    cb.method("__init__", {Arg("encoding_function"), Arg("normalization", Kind::Str).def("minmax")},
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  rt::setattr(self, N.encoding_function, a[1]);
                  rt::setattr(self, N.normalization, a[2]);
                  rt::setattr(self, N.min_, nb::none());
                  rt::setattr(self, N.max_, nb::none());
                  rt::setattr(self, N.mean_, nb::none());
                  rt::setattr(self, N.std_, nb::none());
                  return nb::none();
              })
        .method("fit", {Arg("data")}, enc_fit, "Store the per-feature statistics (along axis 0) of the normalisation.")
        .method("normalize", {Arg("data")}, enc_normalize,
                "Normalised data, or data itself when unfitted or the normalisation is not recognised.")
        .method("encode", {Arg("data")}, enc_encode, "encoding_function applied to normalize(data).")
        .method("__call__", {Arg("data")},
                [](Args &a) { return rt::call_method(a.self(), N.encode, {a[1].ptr()}); });
    cb.build();
}

// ------------------------------------------------------------------ BatchProcessor

// A new list of fn(item) for each item of an iterable, in iteration order.
template <class F>
nb::object map_to_list(nb::handle iterable, F &&fn) {
    nb::object out = nb::list();
    nb::object it = rt::steal_or_throw(PyObject_GetIter(iterable.ptr()));
    size_t i = 0;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        rt::check_signals_every(i++, 64);
        nb::object r = fn(item);
        rt::check(PyList_Append(out.ptr(), r.ptr()) == 0);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

nb::object bp_process_batch(Args &a) {
    nb::handle self = a.self();
    return map_to_list(a[1], [self](nb::handle item) { return call1(rt::getattr(self, N.quantum_function), item); });
}

nb::object bp_process_dataset(Args &a) {
    nb::handle self = a.self(), dataset = a[1];
    const Py_ssize_t n = rt::length(dataset);
    nb::object size = rt::steal_or_throw(PyNumber_Index(rt::getattr(self, N.batch_size).ptr()));
    int positive = PyObject_RichCompareBool(size.ptr(), S.i_one.ptr(), Py_GE);
    rt::check(positive >= 0);
    // A size below 1 would process nothing (or never advance): refuse it.
    if (!positive) rt::raise_value_error("batch_size must be at least 1, got " + rt::str(size));
    int overflow = 0;
    long long step = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
    if (overflow) step = LLONG_MAX;
    nb::object out = nb::list();
    for (long long start = 0; start < (long long) n;) {
        rt::check_signals();
        nb::object lo = rt::steal_or_throw(PyLong_FromLongLong(start));
        nb::object hi = rt::steal_or_throw(PyNumber_Add(lo.ptr(), size.ptr()));
        nb::object sl = rt::steal_or_throw(PySlice_New(lo.ptr(), hi.ptr(), nullptr));
        nb::object batch = rt::steal_or_throw(PyObject_GetItem(dataset.ptr(), sl.ptr()));
        nb::object results = rt::call_method(self, N.process_batch, {batch.ptr()});
        rt::call_method(out, N.extend, {results.ptr()});
        if (step >= (long long) n - start) break;
        start += step;
    }
    return out;
}

void build_processor(nb::module_ m) {
    rt::ClassBuilder cb(m, "BatchProcessor", {},
                        "Apply quantum_function to every item, batch_size items at a time, in order.");
    cb.method("__init__", {Arg("quantum_function"), Arg("batch_size", Kind::Int).def(32)},
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  rt::setattr(self, N.quantum_function, a[1]);
                  rt::setattr(self, N.batch_size, a[2]);
                  return nb::none();
              })
        .method("process_batch", {Arg("data")}, bp_process_batch, "A list of quantum_function(item) for each item.")
        .method("process_dataset", {Arg("dataset")}, bp_process_dataset,
                "All results, in dataset order; batch_size must be at least 1.")
        .method("__call__", {Arg("data")}, [](Args &a) {
            nb::object r = rt::call_method(a.self(), N.process_dataset, {a[1].ptr()});
            if (!PyList_CheckExact(r.ptr()) && !r.is_none())
                rt::raise_type_error(std::string("Expected list, got ") + Py_TYPE(r.ptr())->tp_name);
            return r;
        });
    cb.build();
}

// ------------------------------------------------------------------ ResultAggregator

nb::object ra_aggregate(Args &a) {
    nb::handle self = a.self(), results = a[1];
    if (PyList_GET_SIZE(results.ptr()) == 0) {
        nb::object empty = nb::list();
        return call1(S.np_array.get(), empty);
    }
    nb::object stacked = call1(S.np_array.get(), results);
    nb::object method = rt::getattr(self, N.aggregation_method);
    if (name_is(method, "mean")) return along_axis0(S.np_mean, stacked);
    if (name_is(method, "sum")) return along_axis0(S.np_sum, stacked);
    if (name_is(method, "max")) return along_axis0(S.np_max, stacked);
    if (name_is(method, "vote")) {
        nb::object mode = rt::import("scipy.stats").attr("mode");
        PyObject *argv[] = {stacked.ptr(), S.i_zero.ptr(), Py_False};
        nb::object r = rt::steal_or_throw(PyObject_Vectorcall(mode.ptr(), argv, 1, S.kw_mode));
        return rt::steal_or_throw(PySequence_GetItem(r.ptr(), 0));
    }
    lumora::workflows::raise_value_with("Unknown aggregation method: ", method);
}

void build_aggregator(nb::module_ m) {
    rt::ClassBuilder cb(m, "ResultAggregator", {},
                        "Combine per-item results along the first axis: 'mean', 'sum', 'max' or 'vote'\n"
                        "(per-position mode, ties to the smallest value; needs scipy).");
    cb.method("__init__", {Arg("aggregation_method", Kind::Str).def("mean")},
              [](Args &a) -> nb::object {
                  rt::setattr(a.self(), N.aggregation_method, a[1]);
                  return nb::none();
              })
        .method("aggregate", {Arg("results", Kind::List)}, ra_aggregate,
                "The aggregate of a list of results; an empty list gives an empty array.")
        .method("__call__", {Arg("results", Kind::List)},
                [](Args &a) { return rt::call_method(a.self(), N.aggregate, {a[1].ptr()}); });
    cb.build();
}

// ------------------------------------------------------------------ DataPipeline

nb::object dp_run(Args &a) {
    nb::handle self = a.self();
    nb::object data = nb::borrow(a[1]);
    nb::object encoder = rt::getattr(self, N.encoder);
    if (!encoder.is_none()) data = map_to_list(data, [&encoder](nb::handle item) { return call1(encoder, item); });
    nb::object processor = rt::getattr(self, N.processor);
    nb::object results = processor.is_none() ? data : call1(processor, data);
    nb::object aggregator = rt::getattr(self, N.aggregator);
    if (!aggregator.is_none()) results = call1(aggregator, results);
    return results;
}

void build_pipeline(nb::module_ m) {
    rt::ClassBuilder cb(m, "DataPipeline", {},
                        "encoder (item by item), then processor, then aggregator; absent stages are skipped.");
    cb.method("__init__", {Arg("encoder").none(), Arg("processor").none(), Arg("aggregator").none()},
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  rt::setattr(self, N.encoder, a[1]);
                  rt::setattr(self, N.processor, a[2]);
                  rt::setattr(self, N.aggregator, a[3]);
                  return nb::none();
              })
        .method("run", {Arg("data")}, dp_run, "What the last present stage returns (data itself with no stages).")
        .method("__call__", {Arg("data")}, [](Args &a) { return rt::call_method(a.self(), N.run, {a[1].ptr()}); });
    cb.build();
}

nb::object create_flowrail(Args &a) {
    nb::object encoder = a.is_none(0) ? nb::none() : call_kw("QuantumDataEncoder", S.kw_encoder, {a[0].ptr()});
    nb::object processor =
        a.is_none(1) ? nb::none() : call_kw("BatchProcessor", S.kw_processor, {a[1].ptr(), a[3].ptr()});
    nb::object aggregator = call_kw("ResultAggregator", S.kw_aggregator, {a[2].ptr()});
    return call_kw("DataPipeline", S.kw_pipeline, {encoder.ptr(), processor.ptr(), aggregator.ptr()});
}

} // namespace

LUMORA_MODULE(flowrail, m) {
    own_globals.set(m.attr("__dict__"));
    init_names();
    nb::handle np = rt::numpy();
    m.attr("np") = np;
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    S.np_min.set(np.attr("min"));
    S.np_max.set(np.attr("max"));
    S.np_mean.set(np.attr("mean"));
    S.np_std.set(np.attr("std"));
    S.np_sum.set(np.attr("sum"));
    S.np_array.set(np.attr("array"));
    S.np_asarray.set(np.attr("asarray"));
    S.i_zero.set(nb::int_(0));
    S.i_one.set(nb::int_(1));
    S.kw_axis = rt::kwnames({"axis"});
    S.kw_mode = rt::kwnames({"axis", "keepdims"});
    S.kw_encoder = rt::kwnames({"encoding_function"});
    S.kw_processor = rt::kwnames({"quantum_function", "batch_size"});
    S.kw_aggregator = rt::kwnames({"aggregation_method"});
    S.kw_pipeline = rt::kwnames({"encoder", "processor", "aggregator"});
    m.attr("__doc__") = "Data pipeline: normalisation and circuit encoding, batched processing, aggregation.";

    build_encoder(m);
    build_processor(m);
    build_aggregator(m);
    build_pipeline(m);
    rt::def(m, "create_flowrail",
            {Arg("encoding_function").none(), Arg("processing_function").none(),
             Arg("aggregation_method", Kind::Str).def("mean"), Arg("batch_size", Kind::Int).def(32)},
            create_flowrail,
            "A DataPipeline: a 'minmax' encoder (unfitted) when encoding_function is given, a\n"
            "BatchProcessor when processing_function is given, and always a ResultAggregator.");
}
