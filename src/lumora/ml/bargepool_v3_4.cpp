// IonQ batch manager v3.4: compiles IonQ JSON circuits to native gates, submits
// them through the concurrent REST client, polls them in parallel, and keeps a
// phase-by-phase performance record with an adaptive batch-size advice.
#include <lumora/ml/bookkeeping.hpp>
#include <lumora/runtime/runtime.hpp>
#include <lumora/runtime/safety.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace ml = lumora::ml;
using namespace nb::literals;
using rt::Arg;
using rt::Args;
using rt::call_method;
using rt::Coro;
using rt::getattr;
using rt::Kind;
using rt::setattr;

namespace {

// Batch wall time the adaptive advice steers towards. adjust_batch_size leaves the size alone
// while the average lies from 0.7 to 1.3 times this, that is from about 2800 to 5200 ms.
constexpr double kTargetTimeMs = 4000.0;
// Number of recent batch times averaged. A larger window makes the advice steadier but slower to
// react.
constexpr size_t kWindow = 5;
constexpr long long kStep = 5;
// Floor for decreases. It gives way to max_batch_size when that is smaller, so a manager with a
// ceiling of 6 is not advised to use 10.
constexpr long long kMinBatch = 10;

LUMORA_NAMES(api_key, use_batch_api, use_native_gates, use_smart_caching, adaptive_batch_sizing, max_batch_size, target,
             batch_client, native_compiler, hoardnet, metrics, current_batch_size, batch_history,
             _compile_circuits_to_native, _submit_sequential, _poll_sequential, _convert_batch_results, _update_metrics,
             _adjust_batch_size, get_stats, get_performance_stats, log_performance_report, compile_circuit,
             submit_batch, get_results_parallel, __aenter__, __aexit__, status, measurements, error, job_id, value,
             base_url, execute_batch, total_circuits, total_batches, circuit_prep_time_ms, submission_time_ms,
             execution_time_ms, total_time_ms, cache_hits, cache_misses, gates_compiled, gates_reduced, api_calls_made,
             api_calls_saved, get_throughput, get_avg_batch_time_ms, append, pop);

struct State {
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
    // Captured once while the module loads. manager_init builds its parts from these handles, so
    // rebinding the matching module attribute later does not change what a new manager holds,
    // unlike names looked up through globals.
    rt::Immortal os_environ, client_cls, compiler_cls, cache_cls, metrics_cls, job_completed;
    rt::Immortal compile_fn, convert_fn; // the class's own steps, run inline (paced) unless overridden
    ml::ModuleClock clock;
};
State S;
rt::Logger logger("lumora.ml.bargepool_v3_4");

// Readings are in seconds. Only differences between two readings are used, and the callers
// multiply them by 1000 where they need milliseconds.
double now() { return S.clock.seconds(); }

bool held(nb::handle self, const rt::Immortal &name) { return !getattr(self, name).is_none(); }
// Needs both the flag and a client, because use_batch_api is a plain attribute that can be changed
// after construction without creating or removing the client. It is evaluated afresh for
// submission and again for polling.
bool batch_api_in_use(nb::handle self) {
    return rt::truthy(getattr(self, N.use_batch_api)) && held(self, N.batch_client);
}

// Formats by Python's own rules for the value's type, so an int works with a float spec too: 3
// with ".1f" gives "3.0".
std::string fmt(nb::handle value, const char *spec) {
    nb::object s = nb::str(spec);
    return rt::str(rt::steal_or_throw(PyObject_Format(value.ptr(), s.ptr())));
}

// ------------------------------------------------------------------ PerformanceMetrics

nb::object metrics_throughput(Args &a) {
    nb::handle self = a.self();
    double total_ms = rt::to_double(getattr(self, N.total_time_ms));
    // Written as a negated comparison so that NaN is caught together with zero and negative
    // totals. A fresh record therefore reports 0.0 instead of dividing by zero.
    if (!(total_ms > 0)) return nb::float_(0.0);
    nb::object circuits = getattr(self, N.total_circuits);
    // Milliseconds become seconds first: 40 circuits in 8000 ms give 40 / 8.0 = 5.0 circuits per
    // second.
    return rt::div(circuits, nb::float_(total_ms / 1000.0));
}

nb::object metrics_avg_batch(Args &a) {
    nb::handle self = a.self();
    nb::object batches = getattr(self, N.total_batches);
    // Before the first batch there is nothing to average, so the answer is 0.0 and not a
    // ZeroDivisionError. Later, 8000 ms over 2 batches gives 4000.
    if (!rt::compare(batches, nb::int_(0), Py_GT)) return nb::float_(0.0);
    return rt::div(getattr(self, N.total_time_ms), batches);
}

// ------------------------------------------------------------------ manager

LUMORA_ARGS(ManagerInitArgs, self, api_key, use_batch_api, use_native_gates, use_smart_caching, adaptive_batch_sizing,
            connection_pool_size, max_batch_size, target);
nb::object manager_init(Args &a) {
    using P = ManagerInitArgs;
    nb::handle self = a.self();
    setattr(self, N.api_key, a[P::api_key]);
    setattr(self, N.use_batch_api, a[P::use_batch_api]);
    setattr(self, N.use_native_gates, a[P::use_native_gates]);
    setattr(self, N.use_smart_caching, a[P::use_smart_caching]);
    setattr(self, N.adaptive_batch_sizing, a[P::adaptive_batch_sizing]);
    setattr(self, N.max_batch_size, a[P::max_batch_size]);
    setattr(self, N.target, a[P::target]);
    // The three parts start as None so that the attributes exist whatever the flags say. The other
    // methods test for None to learn whether a part was built.
    setattr(self, N.batch_client, nb::none());
    setattr(self, N.native_compiler, nb::none());
    setattr(self, N.hoardnet, nb::none());
    if (a.to_bool(P::use_batch_api))
        setattr(self, N.batch_client,
                nb::handle(S.client_cls.get())("api_key"_a = a[P::api_key],
                                               "max_connections"_a = a[P::connection_pool_size]));
    if (a.to_bool(P::use_native_gates))
        setattr(self, N.native_compiler,
                nb::handle(S.compiler_cls.get())("optimize_depth"_a = true, "optimize_fidelity"_a = true));
    if (a.to_bool(P::use_smart_caching))
        setattr(self, N.hoardnet,
                nb::handle(S.cache_cls.get())("max_templates"_a = 100, "max_bound_circuits"_a = 1000));
    setattr(self, N.metrics, rt::steal_or_throw(PyObject_CallNoArgs(S.metrics_cls.ptr())));
    // The advice starts at the ceiling, so the first change it can make with an unchanged ceiling
    // is downwards, for example from 50 to 45 after a slow batch.
    setattr(self, N.current_batch_size, a[P::max_batch_size]);
    setattr(self, N.batch_history, nb::list());
    return nb::none();
}

// The coroutines here take Args by value, where the plain methods take a reference. A coroutine
// frame keeps its own copy of a value parameter, while a reference could outlive its target once
// the coroutine suspends.
Coro aenter(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object client = getattr(self, N.batch_client);
    // A manager without a client has nothing to open, and entering it still succeeds.
    if (rt::truthy(client)) {
        nb::object entering = call_method(client, N.__aenter__);
        co_await entering;
    }
    // Returns the manager, not the client's own result, so that "async with ... as manager" binds
    // the object that has execute_batch.
    co_return self;
}

LUMORA_ARGS(ExitArgs, self, exc_type, exc_val, exc_tb);
Coro aexit(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object client = getattr(self, N.batch_client);
    if (rt::truthy(client)) {
        nb::object leaving = call_method(
            client, N.__aexit__, {a[ExitArgs::exc_type].ptr(), a[ExitArgs::exc_val].ptr(), a[ExitArgs::exc_tb].ptr()});
        co_await leaving;
    }
    // None is falsy, so an exception raised inside the "async with" block carries on to the
    // caller. Whatever the client's __aexit__ returns is dropped and cannot suppress it.
    co_return nb::none();
}

// Returns the awaitable that yields the job ids, not the ids themselves. execute_batch awaits it
// within its submission timing.
nb::object start_submit(nb::handle self, nb::handle circuits, nb::handle shots, nb::handle prefix) {
    if (batch_api_in_use(self)) {
        // The names belong to the last three arguments of the call below, in the same order, and
        // circuits stays positional. Reordering one list without the other would send values under
        // the wrong names.
        static PyObject *kw = rt::kwnames({"target", "shots", "name_prefix"});
        nb::object target = getattr(self, N.target);
        nb::object client = getattr(self, N.batch_client);
        return call_method(client, N.submit_batch, {circuits.ptr(), target.ptr(), shots.ptr(), prefix.ptr()}, kw);
    }
    // Looked up on the instance, so a subclass can supply a working sequential path by overriding
    // the method. The class's own version raises.
    return call_method(self, N._submit_sequential, {circuits.ptr(), shots.ptr(), prefix.ptr()});
}

void record_batch(nb::handle self, Py_ssize_t n, double prep, double submit, double poll, double total);

// The method `name` as the instance has it is the class's own `fn` (not
// overridden by a subclass or on the instance).
bool own_step(nb::handle self, const rt::Immortal &name, const rt::Immortal &fn) {
    // The lookup yields what a normal call would use, and three tests follow. A plain function set
    // on the instance is not a bound method and fails the first, a subclass override fails the
    // second, and a method taken from another manager fails the third.
    nb::object m = getattr(self, name);
    return PyMethod_Check(m.ptr()) && PyMethod_GET_FUNCTION(m.ptr()) == fn.ptr() &&
           PyMethod_GET_SELF(m.ptr()) == self.ptr();
}

void record_compiled(nb::handle self, nb::handle compiler);
nb::object converted(nb::handle br);

LUMORA_ARGS(ExecuteArgs, self, circuits, shots, compile_to_native, name_prefix);
// Runs validation, compilation, submission, polling and conversion in turn, then records the
// timings. An exception in any of these steps skips record_batch, so a failed batch adds nothing
// to the circuit, batch and time totals. The gate totals are the exception: they are written right
// after compilation, before anything is submitted.
Coro execute_batch(Args a) {
    using P = ExecuteArgs;
    nb::object self = nb::borrow(a.self());
    nb::object circuits = nb::borrow(a[P::circuits]);
    nb::object shots = nb::borrow(a[P::shots]), prefix = nb::borrow(a[P::name_prefix]);
    // Counted from the caller's list, before compilation can replace circuits. The metrics
    // therefore count what was asked for, whatever an overriding compile step returns.
    Py_ssize_t n = rt::length(circuits);
    // An empty batch has no time per circuit: nothing is sent and nothing counted.
    if (n == 0) co_return nb::list();
    // Every item is an IonQ circuit dictionary, checked before any long work.
    std::vector<nb::object> items = rt::seq_items(circuits);
    // The check is exact, so a dict subclass is refused too; the last argument lets the error tell
    // that case from an unrelated type. It covers the whole list first, so one bad item stops the
    // batch before any circuit is compiled or job submitted.
    for (auto &c : items)
        if (!PyDict_CheckExact(c.ptr())) rt::raise_arg_type("circuit", "dict", c, PyDict_Check(c.ptr()));
    // Starts after validation, so the recorded total leaves out the argument checks but includes
    // the small gaps between the phases.
    double batch_start = now();
    logger.info("Executing batch of " + std::to_string(n) + " circuits (v3.4 mode)");
    double prep_start = now();
    // None means that the caller gave no preference and the manager's flag decides. An explicit
    // True or False wins over the flag, though True has an effect in the class's own step only if
    // a compiler was built.
    bool compile = a.is_none(P::compile_to_native) ? rt::truthy(getattr(self, N.use_native_gates))
                                                   : a.to_bool(P::compile_to_native);
    // Shared by the compile and convert loops. Awaiting it between items gives the coroutine
    // places to suspend, which a single synchronous call over the whole list would not have.
    rt::Pacer pace;
    // The loop is inlined only while the method is the class's own. An override has to be called
    // as a whole, or a subclass's changes would be silently bypassed.
    if (compile && own_step(self, N._compile_circuits_to_native, S.compile_fn)) {
        nb::object compiler = getattr(self, N.native_compiler);
        // With no compiler, circuits still refers to the caller's list and is submitted unchanged,
        // the same outcome as in compile_all.
        if (!compiler.is_none()) {
            nb::list out;
            for (auto &c : items) {
                co_await pace;
                out.append(call_method(compiler, N.compile_circuit, {c.ptr()}));
            }
            // Must follow the loop, because it copies the compiler's running totals and would
            // otherwise miss the circuits of this batch.
            record_compiled(self, compiler);
            circuits = out;
        }
    } else if (compile) {
        circuits = call_method(self, N._compile_circuits_to_native, {circuits.ptr()});
    }
    // These references are not needed again and would otherwise be held through the submission and
    // polling waits.
    items.clear();
    // Covers compilation only, so it is close to zero when that step is skipped.
    double prep_time = (now() - prep_start) * 1000.0;

    double submit_start = now();
    nb::object submitting = start_submit(self, circuits, shots, prefix);
    nb::object job_ids = co_await submitting;
    double submit_time = (now() - submit_start) * 1000.0;

    double poll_start = now();
    nb::object results;
    // Asked again and not remembered from submission, so the path follows the manager's attributes
    // as they stand after the wait.
    if (batch_api_in_use(self)) {
        nb::object polling = call_method(getattr(self, N.batch_client), N.get_results_parallel, {job_ids.ptr()});
        nb::object batch_results = co_await polling;
        // Same arrangement as for compilation: convert inline with pauses if the method is the
        // class's own, otherwise call the override with the whole list.
        if (own_step(self, N._convert_batch_results, S.convert_fn)) {
            std::vector<nb::object> records = rt::seq_items(batch_results);
            nb::list out;
            for (auto &br : records) {
                co_await pace;
                out.append(converted(br));
            }
            results = out;
        } else {
            results = call_method(self, N._convert_batch_results, {batch_results.ptr()});
        }
    } else {
        nb::object polling = call_method(self, N._poll_sequential, {job_ids.ptr()});
        results = co_await polling;
    }
    // One reading closes both intervals, so the polling time and the total end at the same
    // instant. Conversion falls inside the polling time, while the bookkeeping below falls outside
    // both.
    double t = now();
    double poll_time = (t - poll_start) * 1000.0;
    double total_time = (t - batch_start) * 1000.0;
    record_batch(self, n, prep_time, submit_time, poll_time, total_time);
    co_return results;
}

LUMORA_ARGS(CompileArgs, self, circuits);
// Synchronous counterpart of the loop in execute_batch, used when the method is called directly or
// through an override. Changes to how one compiles or records should be mirrored in the other.
nb::object compile_all(Args &a) {
    nb::handle self = a.self(), circuits = a[CompileArgs::circuits];
    nb::object compiler = getattr(self, N.native_compiler);
    // Hands back the very list it was given, not a copy, so a caller that changes the result
    // changes its input as well.
    if (compiler.is_none()) return nb::borrow(circuits);
    std::vector<nb::object> items = rt::seq_items(circuits);
    nb::list out;
    for (size_t i = 0; i < items.size(); ++i) {
        rt::check_signals_every(i, 64);
        out.append(call_method(compiler, N.compile_circuit, {items[i].ptr()}));
    }
    record_compiled(self, compiler);
    return out;
}

void record_compiled(nb::handle self, nb::handle compiler) {
    // If the compiler reports 100 gates after one batch and 150 after the next, the metric must
    // read 150; adding the figures would give 250.
    nb::object stats = call_method(compiler, N.get_stats);
    nb::object metrics = getattr(self, N.metrics);
    // The compiler keeps running totals, so the record takes them as they are.
    setattr(metrics, N.gates_compiled, rt::item(stats, "total_gates_compiled"));
    setattr(metrics, N.gates_reduced, rt::item(stats, "total_gates_reduced"));
}

LUMORA_ARGS(SubmitArgs, self, circuits, shots, name_prefix);
// Reached from start_submit when the flag is off or there is no client. The error ends
// execute_batch before polling, and nothing is recorded for the batch.
Coro submit_sequential(Args) {
    logger.warning("Using sequential submission (batch API disabled)");
    rt::raise(PyExc_NotImplementedError,
              "Sequential submission not implemented in v3.4. Please enable use_batch_api=True");
    // The co_return is what makes this function a coroutine, even though it follows the raise.
    // Without it the body would be an ordinary function that has to build a Coro itself.
    co_return nb::none();
}

LUMORA_ARGS(PollArgs, self, job_ids);
// With the class's own submission step, the sequential path fails before getting here. This is
// reached if a subclass overrides only _submit_sequential, or if the batch flag or client is
// cleared while submission is awaited.
Coro poll_sequential(Args) {
    logger.warning("Using sequential polling (batch API disabled)");
    rt::raise(PyExc_NotImplementedError,
              "Sequential polling not implemented in v3.4. Please enable use_batch_api=True");
    co_return nb::none();
}

LUMORA_ARGS(ConvertArgs, self, batch_results);
// Uses the same per-record helper as the inline loop in execute_batch, so both routes give
// dictionaries of the same shape and in the order of the records.
nb::object convert_results(Args &a) {
    std::vector<nb::object> items = rt::seq_items(a[ConvertArgs::batch_results]);
    nb::list out;
    for (auto &br : items) out.append(converted(br));
    return out;
}

// One BatchJobResult as its result dictionary.
nb::object converted(nb::handle br) {
    nb::object status = getattr(br, N.status);
    nb::dict d;
    d["job_id"] = getattr(br, N.job_id);
    // Python equality against the member captured at load. Any other status takes the second
    // branch, whether or not it stands for a failure.
    if (rt::equal(status, S.job_completed.get())) {
        d["status"] = "completed";
        nb::object m = getattr(br, N.measurements);
        // None and an empty result both become an empty dictionary, so callers can iterate over
        // the measurements without a test.
        d["measurements"] = (!m.is_none() && rt::truthy(m)) ? m : nb::object(nb::dict());
        nb::object t = getattr(br, N.execution_time_ms);
        // A missing or zero time is reported as 0.0, so the two cannot be told apart in the
        // result.
        d["execution_time_ms"] = (!t.is_none() && rt::truthy(t)) ? t : nb::object(nb::float_(0.0));
    } else {
        // The enum's plain value is stored, not the member. This form carries an error entry but
        // no execution_time_ms, so readers should look at the status before relying on that key.
        d["status"] = getattr(status, N.value);
        d["error"] = getattr(br, N.error);
        d["measurements"] = nb::dict();
    }
    return d;
}

LUMORA_ARGS(UpdateArgs, self, n_circuits, prep_time, submit_time, poll_time, total_time);
nb::object update_metrics(Args &a) {
    using P = UpdateArgs;
    nb::handle self = a.self();
    // Two kinds of figure meet in this record. The counts and phase times of one batch are added
    // to what is there, while the cache and client figures are already running totals and
    // overwrite the old values; adding those would count earlier batches again.
    nb::object m = getattr(self, N.metrics);
    ml::add_to(m, N.total_circuits, a[P::n_circuits]);
    ml::add_to(m, N.total_batches, nb::int_(1));
    ml::add_to(m, N.circuit_prep_time_ms, a[P::prep_time]);
    ml::add_to(m, N.submission_time_ms, a[P::submit_time]);
    // This is the manager's own measure of polling and conversion, not the sum of the execution
    // times reported by the individual jobs.
    ml::add_to(m, N.execution_time_ms, a[P::poll_time]);
    ml::add_to(m, N.total_time_ms, a[P::total_time]);
    nb::object cache = getattr(self, N.hoardnet);
    if (!cache.is_none()) {
        nb::object stats = call_method(cache, N.get_stats);
        setattr(m, N.cache_hits, rt::item(stats, "template_hits"));
        setattr(m, N.cache_misses, rt::item(stats, "template_misses"));
    }
    nb::object client = getattr(self, N.batch_client);
    if (!client.is_none()) {
        nb::object stats = call_method(client, N.get_stats);
        setattr(m, N.api_calls_made, rt::item(stats, "total_api_calls"));
        // This statistic is optional and falls back to 0, whereas total_api_calls above is read
        // without a fallback.
        nb::object key = nb::str("api_calls_saved");
        int has = PySequence_Contains(stats.ptr(), key.ptr());
        // PySequence_Contains returns -1 when the lookup itself raises. Without this check, -1
        // would count as true and the code would go on with a Python error pending.
        rt::check(has >= 0);
        setattr(m, N.api_calls_saved, has ? rt::item(stats, key) : nb::object(nb::int_(0)));
    }
    return nb::none();
}

LUMORA_ARGS(AdjustArgs, self, batch_time_ms, n_circuits);
// Changes only the advice given by get_recommended_batch_size; execute_batch submits the list it
// receives and does not split it. The average is of whole-batch times, not of time per circuit.
nb::object adjust_batch_size(Args &a) {
    nb::handle self = a.self();
    nb::object history = getattr(self, N.batch_history);
    nb::object t = nb::float_(a.to_double(AdjustArgs::batch_time_ms));
    // The direct append is a shortcut for real lists. Any other container put in batch_history is
    // served through its own append method.
    if (PyList_Check(history.ptr())) rt::check(PyList_Append(history.ptr(), t.ptr()) == 0);
    else call_method(history, N.append, {t.ptr()});
    // One entry is added and at most one removed per call, so a history that starts empty stays at
    // five or fewer. Index 0 is the oldest entry.
    if (rt::length(history) > (Py_ssize_t) kWindow) {
        nb::object first = nb::int_(0);
        call_method(history, N.pop, {first.ptr()});
    }
    std::vector<nb::object> times = rt::seq_items(history);
    double sum = 0;
    for (auto &x : times) sum += rt::to_double(x);
    double avg = times.empty() ? 0.0 : sum / (double) times.size();
    long long current = rt::as_int(getattr(self, N.current_batch_size), "current_batch_size");
    long long ceiling = rt::as_int(getattr(self, N.max_batch_size), "max_batch_size");
    long long next = current;
    const char *verb = nullptr;
    // With a ceiling of 50, an average of 2000 ms moves 40 to 45, and 48 to 50 since the step is
    // cut at the ceiling.
    if (avg < kTargetTimeMs * 0.7) {
        next = std::min(current + kStep, ceiling);
        verb = "Increasing";
    } else if (avg > kTargetTimeMs * 1.3) {
        // The floor never lifts the advice above the manager's ceiling.
        next = std::max(current - kStep, std::min(kMinBatch, ceiling));
        // An average of 6000 ms moves 50 to 45. From 12 the step would give 7, but the floor holds
        // it at 10. With a ceiling of 6 the floor is 6, so a current size of 6 stays there.
        verb = "Decreasing";
    }
    // verb stays null inside the tolerated band, and next equals current when a limit has already
    // been reached. Neither case logs or writes anything.
    if (verb && next != current) {
        logger.info(std::string("Adaptive: ") + verb + " batch size " + std::to_string(current) + " \u2192 " +
                    std::to_string(next));
        setattr(self, N.current_batch_size, nb::int_(next));
    }
    return nb::none();
}

nb::object recommended(Args &a) {
    nb::handle self = a.self();
    // With adaptive sizing off, _adjust_batch_size is not called by record_batch, so the
    // configured ceiling is the whole answer.
    if (rt::truthy(getattr(self, N.adaptive_batch_sizing))) return getattr(self, N.current_batch_size);
    return getattr(self, N.max_batch_size);
}

// None marks a part that was not built. log_report relies on this to leave out that part's
// section.
nb::object component_stats(nb::handle self, const rt::Immortal &name) {
    nb::object c = getattr(self, name);
    if (c.is_none()) return nb::none();
    return call_method(c, N.get_stats);
}

// The keys set here are read by name in log_report, so renaming one means changing both.
nb::object performance_stats(Args &a) {
    nb::handle self = a.self();
    nb::object m = getattr(self, N.metrics);
    nb::dict d;
    d["total_circuits"] = getattr(m, N.total_circuits);
    d["total_batches"] = getattr(m, N.total_batches);
    nb::object total = getattr(m, N.total_time_ms);
    d["total_time_s"] = rt::div(total, nb::float_(1000.0));
    d["avg_batch_time_ms"] = call_method(m, N.get_avg_batch_time_ms);
    d["throughput_circuits_per_sec"] = call_method(m, N.get_throughput);
    nb::dict features;
    // These are the flags as they stand on the manager. They do not show whether the matching part
    // was built, which the three entries after them do.
    features["batch_api"] = getattr(self, N.use_batch_api);
    features["native_gates"] = getattr(self, N.use_native_gates);
    features["smart_caching"] = getattr(self, N.use_smart_caching);
    features["adaptive_batch_sizing"] = getattr(self, N.adaptive_batch_sizing);
    d["features_enabled"] = features;
    d["hoardnet"] = component_stats(self, N.hoardnet);
    d["native_compiler"] = component_stats(self, N.native_compiler);
    d["batch_client"] = component_stats(self, N.batch_client);
    return d;
}

// Turns a flag name into a heading: "batch_api" becomes "Batch Api". Any character that is not a
// letter starts a new word, digits included, so "v3x" would give "V3X".
std::string title(const std::string &key) {
    std::string out;
    bool start = true;
    for (char c : key) {
        if (c == '_') c = ' ';
        // The cast matters because passing a negative char to isalpha is undefined behaviour. The
        // same holds for toupper and tolower.
        bool alpha = std::isalpha((unsigned char) c);
        out += alpha ? (char) (start ? std::toupper((unsigned char) c) : std::tolower((unsigned char) c)) : c;
        start = !alpha;
    }
    return out;
}

// Expects a fraction, not a percentage: 0.256 becomes "25.6%".
std::string percent(nb::handle v) {
    nb::object hundred = nb::int_(100);
    return fmt(rt::mul(v, hundred), ".1f") + "%";
}

// The dictionary test has to come before PyDict_GET_SIZE, which does not check its argument's
// type.
bool non_empty_map(nb::handle v) { return !v.is_none() && PyDict_Check(v.ptr()) && PyDict_GET_SIZE(v.ptr()) > 0; }

nb::object log_report(Args &a) {
    // Goes through the instance's method, so an overriding get_performance_stats feeds the report,
    // provided that it keeps the keys read below.
    nb::object stats = call_method(a.self(), N.get_performance_stats);
    // The parentheses matter: braces would pick the character-list constructor and give a string
    // of two characters instead of 72.
    const std::string rule(72, '=');
    logger.info(rule);
    logger.info("CIRCUIT BATCH MANAGER V3.4 - PERFORMANCE REPORT");
    logger.info(rule);
    logger.info("Execution Summary:");
    logger.info("  Total Circuits: " + rt::str(rt::item(stats, "total_circuits")));
    logger.info("  Total Batches: " + rt::str(rt::item(stats, "total_batches")));
    logger.info("  Total Time: " + fmt(rt::item(stats, "total_time_s"), ".1f") + "s");
    logger.info("  Avg Batch Time: " + fmt(rt::item(stats, "avg_batch_time_ms"), ".0f") + "ms");
    logger.info("  Avg Throughput: " + fmt(rt::item(stats, "throughput_circuits_per_sec"), ".2f") + " circuits/sec");
    logger.info("Features Enabled:");
    for (auto &[k, v] : rt::dict_items(rt::item(stats, "features_enabled")))
        logger.info("  " + title(rt::str(k)) + ": " + rt::str(v));
    nb::object cache = rt::item(stats, "hoardnet");
    if (non_empty_map(cache)) {
        logger.info("Circuit Cache:");
        logger.info("  Template Hit Rate: " + percent(rt::item(cache, "template_hit_rate")));
        logger.info("  Bound Hit Rate: " + percent(rt::item(cache, "bound_hit_rate")));
        logger.info("  Time Saved: " + fmt(rt::item(cache, "total_time_saved_ms"), ".0f") + "ms");
    }
    nb::object compiler = rt::item(stats, "native_compiler");
    if (non_empty_map(compiler)) {
        logger.info("Native Gate Compiler:");
        logger.info("  Gates Compiled: " + rt::str(rt::item(compiler, "total_gates_compiled")));
        // Printed without scaling, unlike the cache hit rates, because this value is handled as a
        // percentage already.
        logger.info("  Gate Reduction: " + fmt(rt::item(compiler, "avg_reduction_pct"), ".1f") + "%");
    }
    nb::object client = rt::item(stats, "batch_client");
    if (non_empty_map(client)) {
        logger.info("Batch Client:");
        logger.info("  API Calls: " + rt::str(rt::item(client, "total_api_calls")));
        logger.info("  Circuits Submitted: " + rt::str(rt::item(client, "total_circuits_submitted")));
        logger.info("  Avg Circuits/Call: " + fmt(rt::item(client, "avg_circuits_per_call"), ".1f"));
    }
    logger.info(rule);
    return nb::none();
}

nb::object print_report(Args &a) {
    logger.warning("print_performance_report() is deprecated, use log_performance_report() instead");
    // Dispatches through the instance, so callers of the old name also get an overridden
    // log_performance_report.
    return call_method(a.self(), N.log_performance_report);
}

// ------------------------------------------------------------------ example

nb::dict gate(const char *name, long long target) {
    nb::dict d;
    d["gate"] = name;
    d["target"] = target;
    return d;
}

nb::list example_circuits() {
    nb::list out;
    // Each pass builds new dictionaries and lists, so the twenty circuits are equal in content but
    // share no mutable parts. Changing one leaves the others as they were.
    for (int i = 0; i < 20; ++i) {
        nb::list gates;
        gates.append(gate("h", 0));
        nb::dict ry = gate("ry", 1);
        ry["rotation"] = 0.5;
        gates.append(ry);
        // Built by hand because the gate helper sets only a name and a target, and this gate needs
        // a control as well.
        nb::dict cnot;
        cnot["gate"] = "cnot";
        cnot["control"] = 0;
        cnot["target"] = 1;
        gates.append(cnot);
        nb::dict rz = gate("rz", 2);
        rz["rotation"] = 1.2;
        gates.append(rz);
        nb::dict circuit;
        circuit["qubits"] = 4;
        circuit["circuit"] = gates;
        out.append(circuit);
    }
    return out;
}

nb::object env(const char *name) {
    nb::object v = ml::item_or_absent(S.os_environ.get(), nb::str(name));
    // An absent variable becomes None. A variable set to an empty string comes back as that
    // string, which is why callers also test for truth.
    return v.is_valid() ? v : nb::none();
}

nb::object make_example_manager(nb::handle manager_cls) {
    nb::object key = env("IONQ_API_KEY");
    // No placeholder key is ever sent to a service.
    if (key.is_none() || !rt::truthy(key))
        rt::raise_runtime_error("IONQ_API_KEY is not set: the example needs an IonQ API key");
    nb::object manager =
        nb::handle(manager_cls)("api_key"_a = key, "use_batch_api"_a = true, "use_native_gates"_a = true,
                                "use_smart_caching"_a = true, "adaptive_batch_sizing"_a = false);
    nb::object url = env("IONQ_API_URL");
    nb::object client = getattr(manager, N.batch_client);
    // Done before the example enters the manager, so the client already has the overridden address
    // when its __aenter__ runs.
    if (!url.is_none() && rt::truthy(url) && !client.is_none()) setattr(client, N.base_url, url);
    return manager;
}

nb::object exit_with(nb::handle entered, nb::handle type, nb::handle value, nb::handle tb) {
    return call_method(entered, N.__aexit__, {type.ptr(), value.ptr(), tb.ptr()});
}

void log_example(Py_ssize_t n, double elapsed) {
    logger.info("Completed " + std::to_string(n) + " circuits in " + rt::fixed(elapsed, 1) + "s");
    logger.info("Expected v3.3.1 time: ~35s");
    logger.info("v3.4 time: " + rt::fixed(elapsed, 1) + "s");
    // The 35 seconds are a fixed reference figure, not a measurement from this run: 7 seconds
    // would be shown as 5.0x. The test avoids a division by zero when the clock did not advance.
    if (elapsed > 0) logger.info("Speedup: " + rt::fixed(35.0 / elapsed, 1) + "x");
    else logger.info("Speedup: n/a (elapsed time too short to measure)");
}

nb::object start_example_batch(nb::handle manager, nb::handle circuits) {
    // Only shots goes by keyword. compile_to_native and name_prefix keep their defaults, so the
    // manager's own flag decides on compilation.
    static PyObject *kw = rt::kwnames({"shots"});
    nb::object shots = nb::int_(1000);
    return call_method(manager, N.execute_batch, {circuits.ptr(), shots.ptr()}, kw);
}

nb::object exit_with_error(nb::handle manager, nb::handle error) {
    nb::object tb = rt::steal_or_throw(PyException_GetTraceback(error.ptr()) ? PyException_GetTraceback(error.ptr())
                                                                             : Py_NewRef(Py_None));
    return exit_with(manager, (PyObject *) Py_TYPE(error.ptr()), error, tb);
}

void finish_example(nb::handle manager, nb::handle results, double start) {
    // The elapsed time is taken before the report is written, so logging it does not count.
    log_example(rt::length(results), now() - start);
    call_method(manager, N.log_performance_report);
}

// Spells out by hand what "async with" does in Python. A failure while entering happens before the
// try block, so __aexit__ is not called for it, just as in Python.
Coro example(Args) {
    nb::list circuits = example_circuits();
    // Looked up by name at run time, so a CircuitBatchManagerV34 rebound on the module is the one
    // used.
    nb::object manager = make_example_manager(S.globals("CircuitBatchManagerV34"));
    nb::object entering = call_method(manager, N.__aenter__);
    nb::object entered = co_await entering;
    // Stays invalid unless the batch fails. C++ does not allow co_await inside a catch handler, so
    // the handler only stores the exception and the awaiting is done after it.
    nb::object error;
    try {
        double start = now();
        nb::object running = start_example_batch(entered, circuits);
        nb::object results = co_await running;
        finish_example(entered, results, start);
    } catch (nb::python_error &e) {
        // Takes a reference of its own, because the caught exception object is gone once the
        // handler ends.
        error = nb::borrow(e.value());
    }
    if (error.is_valid()) {
        nb::object leaving = exit_with_error(manager, error);
        co_await leaving;
        // Raised again whatever __aexit__ returned, so here a truthy result does not suppress the
        // error.
        rt::raise_object(error);
    }
    nb::object none = nb::none();
    nb::object leaving = exit_with(manager, none, none, none);
    co_await leaving;
    co_return nb::none();
}

void record_batch(nb::handle self, Py_ssize_t n, double prep, double submit, double poll, double total) {
    nb::object count = nb::int_(n), total_ms = nb::float_(total);
    nb::object prep_ms = nb::float_(prep), submit_ms = nb::float_(submit), poll_ms = nb::float_(poll);
    // Must come before the throughput is read below, so that the logged figure includes this
    // batch. The call goes through the instance, which lets a subclass replace the bookkeeping.
    call_method(self, N._update_metrics, {count.ptr(), prep_ms.ptr(), submit_ms.ptr(), poll_ms.ptr(), total_ms.ptr()});
    if (rt::truthy(getattr(self, N.adaptive_batch_sizing)))
        call_method(self, N._adjust_batch_size, {total_ms.ptr(), count.ptr()});
    nb::object metrics = getattr(self, N.metrics);
    nb::object throughput = call_method(metrics, N.get_throughput);
    // Time per circuit is for this batch alone, while the throughput covers all batches recorded
    // so far: 20 circuits in 4000 ms show 200 ms each. The division needs n above zero, which
    // execute_batch ensures by returning early for an empty list.
    logger.info("Batch complete: " + std::to_string(n) + " circuits in " + rt::fixed(total, 0) + "ms (" +
                rt::fixed(total / (double) n, 0) + "ms per circuit, " + fmt(throughput, ".2f") + " circuits/sec)");
}

} // namespace

LUMORA_MODULE(bargepool_v3_4, m) {
    m.attr("__doc__") = "IonQ batch manager v3.4: native-gate compilation, concurrent jobs and performance records.";
    // Comes first because the code below and the methods look attributes up through these names.
    N.intern_all();
    S.globals.bind(m);
    for (const char *mod : {"asyncio", "logging", "os", "time"}) m.attr(mod) = rt::import(mod);
    // Needs the time module, which the loop above has just placed on the module.
    S.clock.bind(m.attr("time"));
    S.os_environ.set(m.attr("os").attr("environ"));
    m.attr("dataclass") = rt::import("dataclasses").attr("dataclass");
    nb::object typing = rt::import("typing");
    for (const char *name : {"Any", "Dict", "List", "Optional"}) m.attr(name) = typing.attr(name);
    nb::object fanburst = rt::import("lumora.ml.fanburst");
    for (const char *name : {"BatchJobResult", "IonQConcurrentClient", "JobStatus"}) m.attr(name) = fanburst.attr(name);
    m.attr("IonQNativeGateCompiler") = rt::import("lumora.ml.pulsewright").attr("IonQNativeGateCompiler");
    m.attr("SmartCircuitCache") = rt::import("lumora.ml.smart_hoardnet").attr("SmartCircuitCache");
    // Read back from the module attributes assigned just above, so these lines must stay below the
    // imports.
    S.client_cls.set(m.attr("IonQConcurrentClient"));
    S.compiler_cls.set(m.attr("IonQNativeGateCompiler"));
    S.cache_cls.set(m.attr("SmartCircuitCache"));
    S.job_completed.set(m.attr("JobStatus").attr("COMPLETED"));
    m.attr("logger") = logger.logger();

    {
        rt::ClassBuilder cb(m, "PerformanceMetrics", {}, "Track v3.4 performance metrics");
        // The same two objects serve as defaults for many fields. That is harmless because ints
        // and floats are immutable; a list or dict default would need one object per instance.
        nb::object zero = nb::int_(0), fzero = nb::float_(0.0);
        cb.field("total_circuits", "int", zero)
            .field("total_batches", "int", zero)
            .field("circuit_prep_time_ms", "float", fzero)
            .field("compilation_time_ms", "float", fzero)
            .field("submission_time_ms", "float", fzero)
            .field("execution_time_ms", "float", fzero)
            .field("total_time_ms", "float", fzero)
            .field("cache_hits", "int", zero)
            .field("cache_misses", "int", zero)
            .field("gates_compiled", "int", zero)
            .field("gates_reduced", "int", zero)
            .field("api_calls_made", "int", zero)
            .field("api_calls_saved", "int", zero)
            .method("get_throughput", {}, metrics_throughput, "Calculate circuits per second")
            .method("get_avg_batch_time_ms", {}, metrics_avg_batch, "Average time per batch");
        // manager_init calls this class without arguments, so every field needs a default.
        S.metrics_cls.set(cb.build_dataclass());
    }

    rt::ClassBuilder cb(m, "CircuitBatchManagerV34", {},
                        "Circuit batch manager v3.4: orchestrates the smart circuit cache, the native-gate\n"
                        "compiler and the concurrent batch client.\n\n"
                        "Usage:\n"
                        "    async with CircuitBatchManagerV34(api_key) as manager:\n"
                        "        results = await manager.execute_batch(circuits, shots=1000)\n\n"
                        "Args:\n"
                        "    api_key: IonQ API key\n"
                        "    use_batch_api: submit through an IonQConcurrentClient\n"
                        "    use_native_gates: compile circuits to GPi/GPi2/MS before submission\n"
                        "    use_smart_caching: build a SmartCircuitCache (reported in the statistics; the\n"
                        "        execution path does not consult it)\n"
                        "    adaptive_batch_sizing: adjust the recommended batch size after every batch\n"
                        "    connection_pool_size: the client's maximum concurrent connections\n"
                        "    max_batch_size: ceiling of the recommended batch size\n"
                        "    target: IonQ target the jobs run on");
    // The arguments are declared in the same order as ManagerInitArgs, with self left out. Keep
    // the two lists in step when adding one, since the body picks its values by those names.
    cb.method("__init__",
              rt::sig<ManagerInitArgs>(
                  {Arg("api_key", Kind::Str), Arg("use_batch_api", Kind::Bool).def(true),
                   Arg("use_native_gates", Kind::Bool).def(true), Arg("use_smart_caching", Kind::Bool).def(true),
                   Arg("adaptive_batch_sizing", Kind::Bool).def(false), Arg("connection_pool_size", Kind::Int).def(5),
                   Arg("max_batch_size", Kind::Int).def(50), Arg("target", Kind::Str).def("simulator")}),
              manager_init)
        .coroutine("__aenter__", {}, aenter, "Async context manager entry")
        .coroutine("__aexit__", rt::sig<ExitArgs>({Arg("exc_type"), Arg("exc_val"), Arg("exc_tb")}), aexit,
                   "Async context manager exit")
        .coroutine("execute_batch",
                   rt::sig<ExecuteArgs>({Arg("circuits", Kind::List), Arg("shots", Kind::Int).def(1000),
                                         Arg("compile_to_native", Kind::Bool).none(),
                                         Arg("name_prefix", Kind::Str).def("batch")}),
                   execute_batch,
                   "Execute a batch of IonQ circuit dictionaries.\n\n"
                   "compile_to_native: Override use_native_gates setting")
        .method("_compile_circuits_to_native", rt::sig<CompileArgs>({Arg("circuits", Kind::List)}), compile_all,
                "Compile circuits to IonQ native gates")
        .coroutine(
            "_submit_sequential",
            rt::sig<SubmitArgs>({Arg("circuits", Kind::List), Arg("shots", Kind::Int), Arg("name_prefix", Kind::Str)}),
            submit_sequential, "Fallback: sequential submission")
        .coroutine("_poll_sequential", rt::sig<PollArgs>({Arg("job_ids", Kind::List)}), poll_sequential,
                   "Fallback: sequential polling")
        .method("_convert_batch_results", rt::sig<ConvertArgs>({Arg("batch_results", Kind::List)}), convert_results,
                "Convert BatchJobResult records to result dictionaries")
        .method("_update_metrics",
                rt::sig<UpdateArgs>({Arg("n_circuits", Kind::Int), Arg("prep_time", Kind::FloatStrict),
                                     Arg("submit_time", Kind::FloatStrict), Arg("poll_time", Kind::FloatStrict),
                                     Arg("total_time", Kind::FloatStrict)}),
                update_metrics, "Update performance metrics")
        .method("_adjust_batch_size",
                rt::sig<AdjustArgs>({Arg("batch_time_ms", Kind::FloatStrict), Arg("n_circuits", Kind::Int)}),
                adjust_batch_size, "Adaptive batch sizing based on performance")
        .method("get_performance_stats", {}, performance_stats, "Get comprehensive performance statistics")
        .method("print_performance_report", {}, print_report,
                "Print comprehensive performance report (deprecated, use log_performance_report)")
        .method("log_performance_report", {}, log_report, "Log comprehensive performance report")
        .method("get_recommended_batch_size", {}, recommended,
                "Get recommended batch size based on current performance");
    nb::object cls = cb.build();
    // Taken from the class dictionary, which holds the function exactly as stored. own_step
    // compares a bound method's function with it by identity, so this can be done only once the
    // class has been built.
    S.compile_fn.set(rt::item(cls.attr("__dict__"), "_compile_circuits_to_native"));
    S.convert_fn.set(rt::item(cls.attr("__dict__"), "_convert_batch_results"));
    rt::def_async(m, "example_v3_4_execution", {}, example, "Example of using CircuitBatchManagerV34");
}
