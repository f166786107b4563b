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
using lumora::workflows::apply_stage;
using lumora::workflows::call1;
using lumora::workflows::forward_to;
using lumora::workflows::name_is;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Attribute and method names used below as N.x. N.intern_all() has to run before a handler touches
// one, which is why it is the first step of the module initialiser.
LUMORA_NAMES(encoding_function, normalization, _min, _max, _mean, _std, quantum_function, batch_size,
             aggregation_method, encoder, processor, aggregator, normalize, encode, process_batch, process_dataset,
             aggregate, run, extend);

// Filled in while the module initialises and only read afterwards, so the handlers and
// create_flowrail use its members without testing them.
struct State {
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
    // The numpy functions are captured at import, so replacing numpy.mean later does not change
    // what fit() or aggregate() calls. This differs from the classes, which are looked up again
    // through globals on each use.
    rt::Immortal np_min, np_max, np_mean, np_std, np_sum, np_array, np_asarray;
    rt::Immortal zero, one;
    // Keyword-name tuples for calls. The names belong to the last values of a call, in the same
    // order, so changing a tuple means changing the value lists that go with it.
    PyObject *kw_axis = nullptr, *kw_mode = nullptr, *kw_encoder = nullptr, *kw_processor = nullptr,
             *kw_aggregator = nullptr, *kw_pipeline = nullptr;
};
State S;

// f(x, axis=0)
nb::object along_axis0(const rt::Immortal &f, nb::handle x) {
    // x stays positional and the zero becomes axis, because kw_axis holds one name. With np_min,
    // [[1, 5], [3, 2]] gives [1, 2], one value per column.
    return rt::vcall(f.get(), {x.ptr(), S.zero.ptr()}, S.kw_axis);
}
// Every value is passed by keyword, so values must have as many entries as kwnames, in the same
// order. A class rebound under the name cls must accept those keywords too.
nb::object call_kw(const char *cls, PyObject *kwnames, std::initializer_list<PyObject *> values) {
    return rt::call_kw(S.globals(cls), kwnames, values);
}

LUMORA_ARGS(DataArgs, self, data);

// ------------------------------------------------------------------ QuantumDataEncoder

nb::object enc_fit(Args &a) {
    // Only the pair of statistics that the current normalisation uses is written; the other pair
    // keeps its old value. If normalization is changed from 'minmax' to 'standard' after a single
    // fit, _mean and _std are still None and normalize() passes data through until fit() runs
    // again.
    nb::handle self = a.self(), data = a[DataArgs::data];
    nb::object norm = rt::getattr(self, N.normalization);
    if (name_is(norm, "minmax")) {
        // For data [[0, 10], [4, 10]] this stores _min = [0, 10] and _max = [4, 10]. The second
        // column is constant, so its range is zero, a case that guarded() handles at division
        // time.
        rt::setattr(self, N._min, along_axis0(S.np_min, data));
        rt::setattr(self, N._max, along_axis0(S.np_max, data));
    } else if (name_is(norm, "standard")) {
        rt::setattr(self, N._mean, along_axis0(S.np_mean, data));
        rt::setattr(self, N._std, along_axis0(S.np_std, data));
    }
    return nb::none();
}

// The divisor with every zero replaced by 1, as a new array (a 0-d one for
// statistics fitted on one-dimensional data), leaving the statistics intact.
nb::object guarded(nb::object divisor) {
    // The comparison is elementwise on an array and yields a boolean mask: a divisor of [4, 0]
    // gives [False, True], and the assignment below turns it into [4, 1].
    nb::object zero_mask = rt::steal_or_throw(PyObject_RichCompare(divisor.ptr(), S.zero.ptr(), Py_EQ));
    // This writes into the very array that was passed in, so the caller must hand over one that
    // nobody else holds. Passing the stored _std itself would replace its zeros for good.
    rt::set_item(divisor, zero_mask, S.one.get());
    return divisor;
}

// Traced for 'minmax' with _min = [0, 10] and _max = [4, 10]: the range [4, 0] becomes [4, 1], so
// the item [2, 10] gives [2/4, 0/1] = [0.5, 0]. Nothing is clipped: a first value of 6, beyond the
// fitted maximum, gives 1.5.
nb::object enc_normalize(Args &a) {
    nb::handle self = a.self(), data = a[DataArgs::data];
    nb::object norm = rt::getattr(self, N.normalization);
    if (name_is(norm, "minmax")) {
        nb::object lo = rt::getattr(self, N._min), hi = rt::getattr(self, N._max);
        // The result here is the caller's own object, not a copy, so changing it in place changes
        // the input as well. The same holds for the other two pass-through returns.
        if (lo.is_none() || hi.is_none()) return nb::borrow(data);
        // The subtraction already yields a fresh value, so no further copy is needed. asarray
        // matters for one-dimensional data, where hi - lo is a numpy scalar: that does not support
        // item assignment, while the 0-d array made from it does.
        nb::object range = guarded(call1(S.np_asarray.get(), rt::sub(hi, lo)));
        return rt::div(rt::sub(data, lo), range);
    }
    if (name_is(norm, "standard")) {
        nb::object mean = rt::getattr(self, N._mean), std = rt::getattr(self, N._std);
        if (mean.is_none() || std.is_none()) return nb::borrow(data);
        // np.array copies by default, and here the copy is required: std is the stored attribute,
        // and guarded() writes into its argument.
        nb::object scale = guarded(call1(S.np_array.get(), std));
        return rt::div(rt::sub(data, mean), scale);
    }
    return nb::borrow(data);
}

nb::object enc_encode(Args &a) {
    nb::handle self = a.self();
    // normalize is called by name on self, so a subclass that overrides it also changes what
    // encode() feeds to encoding_function.
    nb::object normalized = rt::call_method(self, N.normalize, {a[DataArgs::data].ptr()});
    return call1(rt::getattr(self, N.encoding_function), normalized);
}

LUMORA_ARGS(EncoderInitArgs, self, encoding_function, normalization);

void build_encoder(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumDataEncoder", {},
                        "Normaliser and circuit encoder of classical data.\n\n"
                        "Normalise data with statistics from fit() ('minmax' or 'standard'; any other\n"
                        "name, or an unfitted encoder, passes data through) and encode it into a circuit\n"
                        "with encoding_function.");
    cb.method("__init__",
              rt::sig<EncoderInitArgs>({Arg("encoding_function"), Arg("normalization", Kind::Str).def("minmax")}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  rt::setattr(self, N.encoding_function, a[EncoderInitArgs::encoding_function]);
                  rt::setattr(self, N.normalization, a[EncoderInitArgs::normalization]);
                  // None in these four attributes is what marks the encoder as unfitted;
                  // enc_normalize tests for it. Running __init__ again therefore discards an
                  // earlier fit.
                  rt::setattr(self, N._min, nb::none());
                  rt::setattr(self, N._max, nb::none());
                  rt::setattr(self, N._mean, nb::none());
                  rt::setattr(self, N._std, nb::none());
                  return nb::none();
              })
        .method("fit", rt::sig<DataArgs>({Arg("data")}), enc_fit,
                "Store the per-feature statistics (along axis 0) of the normalisation.")
        .method("normalize", rt::sig<DataArgs>({Arg("data")}), enc_normalize,
                "Normalised data, or data itself when unfitted or the normalisation is not recognised.")
        .method("encode", rt::sig<DataArgs>({Arg("data")}), enc_encode, "encoding_function applied to normalize(data).")
        .method("__call__", rt::sig<DataArgs>({Arg("data")}), forward_to<DataArgs::data>(N.encode));
    cb.build();
}

// ------------------------------------------------------------------ BatchProcessor

// A new list of fn(item) for each item of an iterable, in iteration order.
template <class F> nb::object map_to_list(nb::handle iterable, F &&fn) {
    // If the iterator or fn throws, the partly filled list is dropped and the caller gets only the
    // exception.
    nb::object out = nb::list();
    // Anything iterable is accepted, including a generator, which is used up by this pass.
    nb::object it = rt::steal_or_throw(PyObject_GetIter(iterable.ptr()));
    size_t i = 0;
    // PyIter_Next returns a new reference, taken over by item so that it is released even when fn
    // throws.
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        // Checked once per 64 items so that an interrupt can stop a long loop without paying for
        // the check on every item.
        rt::check_signals_every(i++, 64);
        nb::object r = fn(item);
        rt::check(PyList_Append(out.ptr(), r.ptr()) == 0);
    }
    // A null from PyIter_Next means either the end or an error. Without this test, an iterator
    // failing at its third item would look like a complete list of two results.
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

nb::object bp_process_batch(Args &a) {
    nb::handle self = a.self();
    // quantum_function is read from self again for each item, so a callable that rebinds it
    // affects the items that follow in the same batch.
    return map_to_list(a[DataArgs::data],
                       [self](nb::handle item) { return call1(rt::getattr(self, N.quantum_function), item); });
}

LUMORA_ARGS(DatasetArgs, self, dataset);
nb::object bp_process_dataset(Args &a) {
    nb::handle self = a.self(), dataset = a[DatasetArgs::dataset];
    // The dataset needs a length and slicing, so a bare generator fails here although
    // process_batch would take it. The length is read once; the loop does not notice later growth.
    const Py_ssize_t n = rt::length(dataset);
    // The attribute can be reassigned after construction, so it is validated on each run.
    // PyNumber_Index accepts integer-like objects such as numpy integers and raises TypeError for
    // 2.5.
    nb::object size = rt::steal_or_throw(PyNumber_Index(rt::getattr(self, N.batch_size).ptr()));
    // Compared as a Python integer, before any narrowing, so a huge negative size is refused as
    // well. An invalid size is reported even when the dataset is empty.
    const bool positive = rt::compare(size, S.one.get(), Py_GE);
    // A size below 1 would process nothing (or never advance): refuse it.
    if (!positive) rt::raise_value_error("batch_size must be at least 1, got " + rt::str(size));
    int overflow = 0;
    long long step = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
    // Sizes below 1 are already excluded, so an overflow can only be upwards. The clamped step
    // makes the first batch cover the whole dataset.
    if (overflow) step = LLONG_MAX;
    nb::object out = nb::list();
    for (long long start = 0; start < (long long) n;) {
        rt::check_signals();
        nb::object lo = rt::py_int(start);
        // The bound is added in Python integers and cannot overflow. It may pass the end: with 10
        // items and size 4 the slices are 0:4, 4:8 and 8:12, and for a standard sequence the last
        // is cut to two items.
        nb::object hi = rt::add(lo, size);
        nb::object sl = rt::steal_or_throw(PySlice_New(lo.ptr(), hi.ptr(), nullptr));
        nb::object batch = rt::item(dataset, sl);
        // Called by name, so an overridden process_batch is used. Its result is added with
        // list.extend, which takes any iterable and does not require one result per item.
        nb::object results = rt::call_method(self, N.process_batch, {batch.ptr()});
        rt::call_method(out, N.extend, {results.ptr()});
        // Comparing step with what remains, rather than start + step with n, keeps the addition
        // below from overflowing. With n = 10 and step = 4 the loop stops at start = 8, because 4
        // >= 2.
        if (step >= (long long) n - start) break;
        start += step;
    }
    return out;
}

LUMORA_ARGS(ProcessorInitArgs, self, quantum_function, batch_size);

void build_processor(nb::module_ m) {
    rt::ClassBuilder cb(m, "BatchProcessor", {},
                        "Apply quantum_function to every item, batch_size items at a time, in order.");
    cb.method("__init__", rt::sig<ProcessorInitArgs>({Arg("quantum_function"), Arg("batch_size", Kind::Int).def(32)}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  rt::setattr(self, N.quantum_function, a[ProcessorInitArgs::quantum_function]);
                  rt::setattr(self, N.batch_size, a[ProcessorInitArgs::batch_size]);
                  return nb::none();
              })
        .method("process_batch", rt::sig<DataArgs>({Arg("data")}), bp_process_batch,
                "A list of quantum_function(item) for each item.")
        .method("process_dataset", rt::sig<DatasetArgs>({Arg("dataset")}), bp_process_dataset,
                "All results, in dataset order; batch_size must be at least 1.")
        .method("__call__", rt::sig<DataArgs>({Arg("data")}), [](Args &a) {
            nb::object r = rt::call_method(a.self(), N.process_dataset, {a[DataArgs::data].ptr()});
            // bp_process_dataset returns an exact list, so this concerns an overridden
            // process_dataset: a tuple or a list subclass raises TypeError, while None is let
            // through.
            if (!PyList_CheckExact(r.ptr()) && !r.is_none())
                rt::raise_type_error(std::string("Expected list, got ") + Py_TYPE(r.ptr())->tp_name);
            return r;
        });
    cb.build();
}

// ------------------------------------------------------------------ ResultAggregator

LUMORA_ARGS(ResultsArgs, self, results);
nb::object ra_aggregate(Args &a) {
    nb::handle self = a.self(), results = a[ResultsArgs::results];
    // PyList_GET_SIZE does not check its argument, so both signatures that lead here must keep
    // Kind::List. The empty case comes before the method is looked at, so an unknown method name
    // raises nothing when there are no results.
    if (PyList_GET_SIZE(results.ptr()) == 0) {
        nb::object empty = nb::list();
        return call1(S.np_array.get(), empty);
    }
    // Results of equal shape are stacked along a new first axis, the one that is then reduced. [1,
    // 2] and [3, 6] give [2, 4] for 'mean', [4, 8] for 'sum' and [3, 6] for 'max'.
    nb::object stacked = call1(S.np_array.get(), results);
    nb::object method = rt::getattr(self, N.aggregation_method);
    if (name_is(method, "mean")) return along_axis0(S.np_mean, stacked);
    if (name_is(method, "sum")) return along_axis0(S.np_sum, stacked);
    if (name_is(method, "max")) return along_axis0(S.np_max, stacked);
    if (name_is(method, "vote")) {
        // Imported only when voting is asked for, so the other methods work without scipy.
        nb::object mode = rt::import("scipy.stats").attr("mode");
        nb::object r = rt::vcall(mode, {stacked.ptr(), S.zero.ptr(), Py_False}, S.kw_mode);
        // The first element of scipy's result holds the modes, the second their counts. Votes [0,
        // 1], [1, 1] and [1, 0] give [1, 1].
        return rt::steal_or_throw(PySequence_GetItem(r.ptr(), 0));
    }
    // This call has to throw, since no return value follows it.
    lumora::workflows::raise_value_with("Unknown aggregation method: ", method);
}

LUMORA_ARGS(AggregatorInitArgs, self, aggregation_method);

void build_aggregator(nb::module_ m) {
    rt::ClassBuilder cb(m, "ResultAggregator", {},
                        "Aggregator of per-item results.\n\n"
                        "Combine per-item results along the first axis: 'mean', 'sum', 'max' or 'vote'\n"
                        "(per-position mode, ties to the smallest value; needs scipy).");
    cb.method("__init__", rt::sig<AggregatorInitArgs>({Arg("aggregation_method", Kind::Str).def("mean")}),
              [](Args &a) -> nb::object {
                  // The name is stored as given; an unknown one shows up only in aggregate(), and
                  // then only for a non-empty list.
                  rt::setattr(a.self(), N.aggregation_method, a[AggregatorInitArgs::aggregation_method]);
                  return nb::none();
              })
        .method("aggregate", rt::sig<ResultsArgs>({Arg("results", Kind::List)}), ra_aggregate,
                "The aggregate of a list of results; an empty list gives an empty array.")
        .method("__call__", rt::sig<ResultsArgs>({Arg("results", Kind::List)}),
                forward_to<ResultsArgs::results>(N.aggregate));
    cb.build();
}

// ------------------------------------------------------------------ DataPipeline

nb::object dp_run(Args &a) {
    nb::handle self = a.self();
    nb::object data = nb::borrow(a[DataArgs::data]);
    nb::object encoder = rt::getattr(self, N.encoder);
    // Encoding turns any iterable into a list, which is what lets a generator reach a
    // BatchProcessor. Without an encoder, data goes on as it came, so it must itself suit the next
    // stage.
    if (!encoder.is_none()) data = map_to_list(data, [&encoder](nb::handle item) { return call1(encoder, item); });
    nb::object results = apply_stage(rt::getattr(self, N.processor), data);
    // With no processor, the aggregator receives the encoded list, or data itself when there is no
    // encoder either. A ResultAggregator takes a list, so data must then be one.
    return apply_stage(rt::getattr(self, N.aggregator), results);
}

LUMORA_ARGS(PipelineInitArgs, self, encoder, processor, aggregator);

void build_pipeline(nb::module_ m) {
    rt::ClassBuilder cb(m, "DataPipeline", {},
                        "encoder (item by item), then processor, then aggregator; absent stages are skipped.");
    cb.method("__init__",
              rt::sig<PipelineInitArgs>({Arg("encoder").none(), Arg("processor").none(), Arg("aggregator").none()}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  rt::setattr(self, N.encoder, a[PipelineInitArgs::encoder]);
                  rt::setattr(self, N.processor, a[PipelineInitArgs::processor]);
                  rt::setattr(self, N.aggregator, a[PipelineInitArgs::aggregator]);
                  return nb::none();
              })
        .method("run", rt::sig<DataArgs>({Arg("data")}), dp_run,
                "What the last present stage returns (data itself with no stages).")
        .method("__call__", rt::sig<DataArgs>({Arg("data")}), forward_to<DataArgs::data>(N.run));
    cb.build();
}

// A module-level function has no self, so the slots begin with the first real argument.
LUMORA_ARGS(CreateArgs, encoding_function, processing_function, aggregation_method, batch_size);
nb::object create_flowrail(Args &a) {
    using P = CreateArgs;
    // No normalization is passed, so the class default applies. The pipeline leaves samples
    // unscaled until the caller runs fit() on its encoder attribute; run() never fits.
    nb::object encoder = a.is_none(P::encoding_function)
                             ? nb::none()
                             : call_kw("QuantumDataEncoder", S.kw_encoder, {a[P::encoding_function].ptr()});
    // batch_size is used only here and has no effect when processing_function is None.
    nb::object processor =
        a.is_none(P::processing_function)
            ? nb::none()
            : call_kw("BatchProcessor", S.kw_processor, {a[P::processing_function].ptr(), a[P::batch_size].ptr()});
    nb::object aggregator = call_kw("ResultAggregator", S.kw_aggregator, {a[P::aggregation_method].ptr()});
    return call_kw("DataPipeline", S.kw_pipeline, {encoder.ptr(), processor.ptr(), aggregator.ptr()});
}

} // namespace

// The state is filled before the classes and create_flowrail are registered, because their
// handlers rely on it.
LUMORA_MODULE(flowrail, m) {
    N.intern_all();
    S.globals.bind(m);
    nb::handle np = rt::numpy();
    m.attr("np") = np;
    // Importing lumora.core at this point means that a failure there also makes the import of this
    // module fail.
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    S.np_min.set(np.attr("min"));
    S.np_max.set(np.attr("max"));
    S.np_mean.set(np.attr("mean"));
    S.np_std.set(np.attr("std"));
    S.np_sum.set(np.attr("sum"));
    S.np_array.set(np.attr("array"));
    S.np_asarray.set(np.attr("asarray"));
    S.zero.set(nb::int_(0));
    S.one.set(nb::int_(1));
    S.kw_axis = rt::kwnames({"axis"});
    // Matches the trailing values of the mode call in ra_aggregate: axis 0, then keepdims False,
    // which drops the reduced axis as the other methods do.
    S.kw_mode = rt::kwnames({"axis", "keepdims"});
    S.kw_encoder = rt::kwnames({"encoding_function"});
    // These names must equal the parameter names in the BatchProcessor signature; the same goes
    // for the other class tuples and their signatures.
    S.kw_processor = rt::kwnames({"quantum_function", "batch_size"});
    S.kw_aggregator = rt::kwnames({"aggregation_method"});
    S.kw_pipeline = rt::kwnames({"encoder", "processor", "aggregator"});
    m.attr("__doc__") = "Data pipeline: normalisation and circuit encoding, batched processing, aggregation.";

    build_encoder(m);
    build_processor(m);
    build_aggregator(m);
    build_pipeline(m);
    rt::def(
        m, "create_flowrail",
        rt::sig<CreateArgs>({Arg("encoding_function").none(), Arg("processing_function").none(),
                             Arg("aggregation_method", Kind::Str).def("mean"), Arg("batch_size", Kind::Int).def(32)}),
        create_flowrail,
        "Build a DataPipeline.\n\n"
        "A DataPipeline: a 'minmax' encoder (unfitted) when encoding_function is given, a\n"
        "BatchProcessor when processing_function is given, and always a ResultAggregator.");
}
