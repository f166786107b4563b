// IonQ batch manager v3.4: compiles IonQ JSON circuits to native gates, submits
// them through the concurrent REST client, polls them in parallel, and keeps a
// phase-by-phase performance record with an adaptive batch-size advice.
#include <lumora/runtime/runtime.hpp>
#include <lumora/runtime/safety.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using namespace nb::literals;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;
using rt::getattr;
using rt::setattr;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

constexpr double kTargetTimeMs = 4000.0;
constexpr size_t kWindow = 5;
constexpr long long kStep = 5;
constexpr long long kMinBatch = 10;

struct State {
    rt::Immortal time_mod, os_environ, client_cls, compiler_cls, cache_cls, metrics_cls, job_completed;
    rt::Immortal s_api_key, s_use_batch, s_use_native, s_use_cache, s_adaptive, s_max_batch, s_target, s_client,
        s_compiler, s_cache, s_metrics, s_current, s_history, s_time;
    rt::Immortal n_compile_all, n_submit_seq, n_poll_seq, n_convert, n_update, n_adjust, n_stats, n_perf_stats,
        n_log_report, n_compile_one, n_submit_batch, n_results, n_aenter, n_aexit, n_status, n_measurements,
        n_error, n_exec_ms, n_job_id, n_value, n_base_url, n_execute;
};
State S;
rt::Logger logger("lumora.ml.bargepool_v3_4");

double now() {
    nb::object fn = getattr(S.time_mod.get(), S.s_time);
    return rt::to_double(rt::steal_or_throw(PyObject_CallNoArgs(fn.ptr())));
}

bool held(nb::handle self, const rt::Immortal &name) { return !getattr(self, name).is_none(); }
bool batch_api_in_use(nb::handle self) {
    return rt::truthy(getattr(self, S.s_use_batch)) && held(self, S.s_client);
}

nb::object call0(nb::handle o, const rt::Immortal &name) {
    nb::object fn = getattr(o, name);
    return rt::steal_or_throw(PyObject_CallNoArgs(fn.ptr()));
}
nb::object call1(nb::handle o, const rt::Immortal &name, nb::handle a) { return rt::call1(getattr(o, name), a); }
nb::object call_vec(nb::handle o, const rt::Immortal &name, const std::vector<nb::object> &args,
                    PyObject *kwnames = nullptr) {
    nb::object fn = getattr(o, name);
    std::vector<PyObject *> v;
    for (auto &a : args) v.push_back(a.ptr());
    size_t npos = v.size() - (kwnames ? (size_t) PyTuple_GET_SIZE(kwnames) : 0);
    return rt::steal_or_throw(PyObject_Vectorcall(fn.ptr(), v.data(), npos, kwnames));
}
nb::object item(nb::handle mapping, const char *key) {
    nb::object k = nb::str(key);
    return rt::steal_or_throw(PyObject_GetItem(mapping.ptr(), k.ptr()));
}
std::string fmt(nb::handle value, const char *spec) {
    nb::object s = nb::str(spec);
    return rt::str(rt::steal_or_throw(PyObject_Format(value.ptr(), s.ptr())));
}
void add_attr(nb::handle o, const char *name, nb::handle amount) {
    nb::object v = o.attr(name);
    o.attr(name) = rt::steal_or_throw(PyNumber_Add(v.ptr(), amount.ptr()));
}

// ------------------------------------------------------------------ PerformanceMetrics

nb::object metrics_throughput(Args &a) {
    nb::handle self = a.self();
    double total_ms = rt::to_double(self.attr("total_time_ms"));
    if (!(total_ms > 0)) return nb::float_(0.0);
    nb::object circuits = self.attr("total_circuits");
    nb::object secs = nb::float_(total_ms / 1000.0);
    return rt::steal_or_throw(PyNumber_TrueDivide(circuits.ptr(), secs.ptr()));
}

nb::object metrics_avg_batch(Args &a) {
    nb::handle self = a.self();
    nb::object batches = self.attr("total_batches");
    int pos = PyObject_RichCompareBool(batches.ptr(), nb::int_(0).ptr(), Py_GT);
    rt::check(pos >= 0);
    if (!pos) return nb::float_(0.0);
    nb::object total = self.attr("total_time_ms");
    return rt::steal_or_throw(PyNumber_TrueDivide(total.ptr(), batches.ptr()));
}

// ------------------------------------------------------------------ manager

nb::object manager_init(Args &a) {
    nb::handle self = a.self();
    setattr(self, S.s_api_key, a[1]);
    setattr(self, S.s_use_batch, a[2]);
    setattr(self, S.s_use_native, a[3]);
    setattr(self, S.s_use_cache, a[4]);
    setattr(self, S.s_adaptive, a[5]);
    setattr(self, S.s_max_batch, a[7]);
    setattr(self, S.s_target, a[8]);
    setattr(self, S.s_client, nb::none());
    setattr(self, S.s_compiler, nb::none());
    setattr(self, S.s_cache, nb::none());
    if (a.to_bool(2))
        setattr(self, S.s_client, nb::handle(S.client_cls.get())("api_key"_a = a[1], "max_connections"_a = a[6]));
    if (a.to_bool(3))
        setattr(self, S.s_compiler,
                nb::handle(S.compiler_cls.get())("optimize_depth"_a = true, "optimize_fidelity"_a = true));
    if (a.to_bool(4))
        setattr(self, S.s_cache, nb::handle(S.cache_cls.get())("max_templates"_a = 100, "max_bound_circuits"_a = 1000));
    setattr(self, S.s_metrics, rt::steal_or_throw(PyObject_CallNoArgs(S.metrics_cls.ptr())));
    setattr(self, S.s_current, a[7]);
    setattr(self, S.s_history, nb::list());
    return nb::none();
}

Coro aenter(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object client = getattr(self, S.s_client);
    if (rt::truthy(client)) {
        nb::object entering = call0(client, S.n_aenter);
        co_await entering;
    }
    co_return self;
}

nb::object start_aexit(nb::handle client, Args &a) {
    std::vector<nb::object> args;
    for (size_t i = 1; i <= 3; ++i) args.push_back(nb::borrow(a[i]));
    return call_vec(client, S.n_aexit, args);
}

Coro aexit(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object client = getattr(self, S.s_client);
    if (rt::truthy(client)) {
        nb::object leaving = start_aexit(client, a);
        co_await leaving;
    }
    co_return nb::none();
}

nb::object start_submit(nb::handle self, nb::handle circuits, nb::handle shots, nb::handle prefix) {
    std::vector<nb::object> args;
    args.push_back(nb::borrow(circuits));
    if (batch_api_in_use(self)) {
        static PyObject *kw = rt::kwnames({"target", "shots", "name_prefix"});
        args.push_back(getattr(self, S.s_target));
        args.push_back(nb::borrow(shots));
        args.push_back(nb::borrow(prefix));
        return call_vec(getattr(self, S.s_client), S.n_submit_batch, args, kw);
    }
    args.push_back(nb::borrow(shots));
    args.push_back(nb::borrow(prefix));
    return call_vec(self, S.n_submit_seq, args);
}

void record_batch(nb::handle self, Py_ssize_t n, double prep, double submit, double poll, double total);

Coro execute_batch(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object circuits = nb::borrow(a[1]);
    nb::object shots = nb::borrow(a[2]), prefix = nb::borrow(a[4]);
    Py_ssize_t n = rt::length(circuits);
    // An empty batch has no time per circuit: nothing is sent and nothing counted.
    if (n == 0) co_return nb::list();
    double batch_start = now();
    logger.info("Executing batch of " + std::to_string(n) + " circuits (v3.4 mode)");
    double prep_start = now();
    bool compile = a.is_none(3) ? rt::truthy(getattr(self, S.s_use_native)) : a.to_bool(3);
    if (compile) circuits = call1(self, S.n_compile_all, circuits);
    double prep_time = (now() - prep_start) * 1000.0;

    double submit_start = now();
    nb::object submitting = start_submit(self, circuits, shots, prefix);
    nb::object job_ids = co_await submitting;
    double submit_time = (now() - submit_start) * 1000.0;

    double poll_start = now();
    nb::object results;
    if (batch_api_in_use(self)) {
        nb::object polling = call1(getattr(self, S.s_client), S.n_results, job_ids);
        nb::object batch_results = co_await polling;
        results = call1(self, S.n_convert, batch_results);
    } else {
        nb::object polling = call1(self, S.n_poll_seq, job_ids);
        results = co_await polling;
    }
    double t = now();
    double poll_time = (t - poll_start) * 1000.0;
    double total_time = (t - batch_start) * 1000.0;
    record_batch(self, n, prep_time, submit_time, poll_time, total_time);
    co_return results;
}

nb::object compile_all(Args &a) {
    nb::handle self = a.self();
    nb::object compiler = getattr(self, S.s_compiler);
    if (compiler.is_none()) return nb::borrow(a[1]);
    std::vector<nb::object> items = rt::seq_items(a[1]);
    nb::list out;
    for (size_t i = 0; i < items.size(); ++i) {
        rt::check_signals_every(i, 64);
        out.append(call1(compiler, S.n_compile_one, items[i]));
    }
    nb::object stats = call0(compiler, S.n_stats);
    nb::object metrics = getattr(self, S.s_metrics);
    // The compiler keeps running totals, so the record takes them as they are.
    metrics.attr("gates_compiled") = item(stats, "total_gates_compiled");
    metrics.attr("gates_reduced") = item(stats, "total_gates_reduced");
    return out;
}

Coro submit_sequential(Args a) {
    logger.warning("Using sequential submission (batch API disabled)");
    rt::raise(PyExc_NotImplementedError,
              "Sequential submission not implemented in v3.4. Please enable use_batch_api=True");
    co_return nb::none();
}

Coro poll_sequential(Args a) {
    logger.warning("Using sequential polling (batch API disabled)");
    rt::raise(PyExc_NotImplementedError, "Sequential polling not implemented in v3.4. Please enable use_batch_api=True");
    co_return nb::none();
}

nb::object convert_results(Args &a) {
    std::vector<nb::object> items = rt::seq_items(a[1]);
    nb::list out;
    for (auto &br : items) {
        nb::object status = getattr(br, S.n_status);
        nb::dict d;
        d["job_id"] = getattr(br, S.n_job_id);
        if (rt::equal(status, S.job_completed.get())) {
            d["status"] = "completed";
            nb::object m = getattr(br, S.n_measurements);
            d["measurements"] = (!m.is_none() && rt::truthy(m)) ? m : nb::object(nb::dict());
            nb::object t = getattr(br, S.n_exec_ms);
            d["execution_time_ms"] = (!t.is_none() && rt::truthy(t)) ? t : nb::object(nb::float_(0.0));
        } else {
            d["status"] = getattr(status, S.n_value);
            d["error"] = getattr(br, S.n_error);
            d["measurements"] = nb::dict();
        }
        out.append(d);
    }
    return out;
}

nb::object update_metrics(Args &a) {
    nb::handle self = a.self();
    nb::object m = getattr(self, S.s_metrics);
    add_attr(m, "total_circuits", a[1]);
    add_attr(m, "total_batches", nb::int_(1));
    add_attr(m, "circuit_prep_time_ms", a[2]);
    add_attr(m, "submission_time_ms", a[3]);
    add_attr(m, "execution_time_ms", a[4]);
    add_attr(m, "total_time_ms", a[5]);
    nb::object cache = getattr(self, S.s_cache);
    if (!cache.is_none()) {
        nb::object stats = call0(cache, S.n_stats);
        m.attr("cache_hits") = item(stats, "template_hits");
        m.attr("cache_misses") = item(stats, "template_misses");
    }
    nb::object client = getattr(self, S.s_client);
    if (!client.is_none()) {
        nb::object stats = call0(client, S.n_stats);
        m.attr("api_calls_made") = item(stats, "total_api_calls");
        nb::object key = nb::str("api_calls_saved");
        int has = PySequence_Contains(stats.ptr(), key.ptr());
        rt::check(has >= 0);
        m.attr("api_calls_saved") = has ? item(stats, "api_calls_saved") : nb::object(nb::int_(0));
    }
    return nb::none();
}

nb::object adjust_batch_size(Args &a) {
    nb::handle self = a.self();
    nb::object history = getattr(self, S.s_history);
    nb::object t = nb::float_(a.to_double(1));
    rt::check(PyList_Check(history.ptr()) ? PyList_Append(history.ptr(), t.ptr()) == 0
                                          : (rt::steal_or_throw(PyObject_CallMethod(history.ptr(), "append", "O", t.ptr())), true));
    if (rt::length(history) > (Py_ssize_t) kWindow) rt::steal_or_throw(PyObject_CallMethod(history.ptr(), "pop", "i", 0));
    std::vector<nb::object> times = rt::seq_items(history);
    double sum = 0;
    for (auto &x : times) sum += rt::to_double(x);
    double avg = times.empty() ? 0.0 : sum / (double) times.size();
    long long current = rt::as_int(getattr(self, S.s_current), "current_batch_size");
    long long ceiling = rt::as_int(getattr(self, S.s_max_batch), "max_batch_size");
    long long next = current;
    const char *verb = nullptr;
    if (avg < kTargetTimeMs * 0.7) {
        next = std::min(current + kStep, ceiling);
        verb = "Increasing";
    } else if (avg > kTargetTimeMs * 1.3) {
        // The floor never lifts the advice above the manager's ceiling.
        next = std::max(current - kStep, std::min(kMinBatch, ceiling));
        verb = "Decreasing";
    }
    if (verb && next != current) {
        logger.info(std::string("Adaptive: ") + verb + " batch size " + std::to_string(current) + " \u2192 " +
                    std::to_string(next));
        setattr(self, S.s_current, nb::int_(next));
    }
    return nb::none();
}

nb::object recommended(Args &a) {
    nb::handle self = a.self();
    if (rt::truthy(getattr(self, S.s_adaptive))) return getattr(self, S.s_current);
    return getattr(self, S.s_max_batch);
}

nb::object component_stats(nb::handle self, const rt::Immortal &name) {
    nb::object c = getattr(self, name);
    if (c.is_none()) return nb::none();
    return call0(c, S.n_stats);
}

nb::object performance_stats(Args &a) {
    nb::handle self = a.self();
    nb::object m = getattr(self, S.s_metrics);
    nb::dict d;
    d["total_circuits"] = m.attr("total_circuits");
    d["total_batches"] = m.attr("total_batches");
    nb::object total = m.attr("total_time_ms");
    nb::object thousand = nb::float_(1000.0);
    d["total_time_s"] = rt::steal_or_throw(PyNumber_TrueDivide(total.ptr(), thousand.ptr()));
    d["avg_batch_time_ms"] = m.attr("get_avg_batch_time_ms")();
    d["throughput_circuits_per_sec"] = m.attr("get_throughput")();
    nb::dict features;
    features["batch_api"] = getattr(self, S.s_use_batch);
    features["native_gates"] = getattr(self, S.s_use_native);
    features["smart_caching"] = getattr(self, S.s_use_cache);
    features["adaptive_batch_sizing"] = getattr(self, S.s_adaptive);
    d["features_enabled"] = features;
    d["hoardnet"] = component_stats(self, S.s_cache);
    d["native_compiler"] = component_stats(self, S.s_compiler);
    d["batch_client"] = component_stats(self, S.s_client);
    return d;
}

std::string title(const std::string &key) {
    std::string out;
    bool start = true;
    for (char c : key) {
        if (c == '_') c = ' ';
        bool alpha = std::isalpha((unsigned char) c);
        out += alpha ? (char) (start ? std::toupper((unsigned char) c) : std::tolower((unsigned char) c)) : c;
        start = !alpha;
    }
    return out;
}

std::string percent(nb::handle v) {
    nb::object hundred = nb::int_(100);
    nb::object p = rt::steal_or_throw(PyNumber_Multiply(v.ptr(), hundred.ptr()));
    return fmt(p, ".1f") + "%";
}

bool non_empty_map(nb::handle v) { return !v.is_none() && PyDict_Check(v.ptr()) && PyDict_GET_SIZE(v.ptr()) > 0; }

nb::object log_report(Args &a) {
    nb::object stats = call0(a.self(), S.n_perf_stats);
    const std::string rule(72, '=');
    logger.info(rule);
    logger.info("CIRCUIT BATCH MANAGER V3.4 - PERFORMANCE REPORT");
    logger.info(rule);
    logger.info("Execution Summary:");
    logger.info("  Total Circuits: " + rt::str(item(stats, "total_circuits")));
    logger.info("  Total Batches: " + rt::str(item(stats, "total_batches")));
    logger.info("  Total Time: " + fmt(item(stats, "total_time_s"), ".1f") + "s");
    logger.info("  Avg Batch Time: " + fmt(item(stats, "avg_batch_time_ms"), ".0f") + "ms");
    logger.info("  Avg Throughput: " + fmt(item(stats, "throughput_circuits_per_sec"), ".2f") + " circuits/sec");
    logger.info("Features Enabled:");
    for (auto &[k, v] : rt::dict_items(item(stats, "features_enabled")))
        logger.info("  " + title(rt::str(k)) + ": " + rt::str(v));
    nb::object cache = item(stats, "hoardnet");
    if (non_empty_map(cache)) {
        logger.info("Circuit Cache:");
        logger.info("  Template Hit Rate: " + percent(item(cache, "template_hit_rate")));
        logger.info("  Bound Hit Rate: " + percent(item(cache, "bound_hit_rate")));
        logger.info("  Time Saved: " + fmt(item(cache, "total_time_saved_ms"), ".0f") + "ms");
    }
    nb::object compiler = item(stats, "native_compiler");
    if (non_empty_map(compiler)) {
        logger.info("Native Gate Compiler:");
        logger.info("  Gates Compiled: " + rt::str(item(compiler, "total_gates_compiled")));
        logger.info("  Gate Reduction: " + fmt(item(compiler, "avg_reduction_pct"), ".1f") + "%");
    }
    nb::object client = item(stats, "batch_client");
    if (non_empty_map(client)) {
        logger.info("Batch Client:");
        logger.info("  API Calls: " + rt::str(item(client, "total_api_calls")));
        logger.info("  Circuits Submitted: " + rt::str(item(client, "total_circuits_submitted")));
        logger.info("  Avg Circuits/Call: " + fmt(item(client, "avg_circuits_per_call"), ".1f"));
    }
    logger.info(rule);
    return nb::none();
}

nb::object print_report(Args &a) {
    logger.warning("print_performance_report() is deprecated, use log_performance_report() instead");
    return call0(a.self(), S.n_log_report);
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
    for (int i = 0; i < 20; ++i) {
        nb::list gates;
        gates.append(gate("h", 0));
        nb::dict ry = gate("ry", 1);
        ry["rotation"] = 0.5;
        gates.append(ry);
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
    nb::object k = nb::str(name);
    PyObject *v = PyObject_GetItem(S.os_environ.ptr(), k.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

nb::object make_example_manager(nb::handle manager_cls) {
    nb::object key = env("IONQ_API_KEY");
    // No placeholder key is ever sent to a service.
    if (key.is_none() || !rt::truthy(key))
        rt::raise_runtime_error("IONQ_API_KEY is not set: the example needs an IonQ API key");
    nb::object manager = nb::handle(manager_cls)("api_key"_a = key, "use_batch_api"_a = true,
                                                 "use_native_gates"_a = true, "use_smart_caching"_a = true,
                                                 "adaptive_batch_sizing"_a = false);
    nb::object url = env("IONQ_API_URL");
    nb::object client = getattr(manager, S.s_client);
    if (!url.is_none() && rt::truthy(url) && !client.is_none()) setattr(client, S.n_base_url, url);
    return manager;
}

nb::object exit_with(nb::handle entered, nb::handle type, nb::handle value, nb::handle tb) {
    std::vector<nb::object> args = {nb::borrow(type), nb::borrow(value), nb::borrow(tb)};
    return call_vec(entered, S.n_aexit, args);
}

void log_example(Py_ssize_t n, double elapsed) {
    logger.info("Completed " + std::to_string(n) + " circuits in " + rt::fixed(elapsed, 1) + "s");
    logger.info("Expected v3.3.1 time: ~35s");
    logger.info("v3.4 time: " + rt::fixed(elapsed, 1) + "s");
    if (elapsed > 0) logger.info("Speedup: " + rt::fixed(35.0 / elapsed, 1) + "x");
    else logger.info("Speedup: n/a (elapsed time too short to measure)");
}

nb::object start_example_batch(nb::handle manager, nb::handle circuits) {
    static PyObject *kw = rt::kwnames({"shots"});
    std::vector<nb::object> args = {nb::borrow(circuits), nb::int_(1000)};
    return call_vec(manager, S.n_execute, args, kw);
}

nb::object exit_with_error(nb::handle manager, nb::handle error) {
    nb::object tb = rt::steal_or_throw(PyException_GetTraceback(error.ptr()) ? PyException_GetTraceback(error.ptr())
                                                                              : Py_NewRef(Py_None));
    return exit_with(manager, (PyObject *) Py_TYPE(error.ptr()), error, tb);
}

void finish_example(nb::handle manager, nb::handle results, double start) {
    log_example(rt::length(results), now() - start);
    call0(manager, S.n_log_report);
}

Coro example(Args) {
    nb::list circuits = example_circuits();
    nb::object manager = make_example_manager(own_class("CircuitBatchManagerV34"));
    nb::object entering = call0(manager, S.n_aenter);
    nb::object entered = co_await entering;
    nb::object error;
    try {
        double start = now();
        nb::object running = start_example_batch(entered, circuits);
        nb::object results = co_await running;
        finish_example(entered, results, start);
    } catch (nb::python_error &e) {
        error = nb::borrow(e.value());
    }
    if (error.is_valid()) {
        nb::object leaving = exit_with_error(manager, error);
        co_await leaving;
        rt::raise_object(error);
    }
    nb::object none = nb::none();
    nb::object leaving = exit_with(manager, none, none, none);
    co_await leaving;
    co_return nb::none();
}

void record_batch(nb::handle self, Py_ssize_t n, double prep, double submit, double poll, double total) {
    std::vector<nb::object> args = {nb::int_(n), nb::float_(prep), nb::float_(submit), nb::float_(poll),
                                    nb::float_(total)};
    call_vec(self, S.n_update, args);
    if (rt::truthy(getattr(self, S.s_adaptive))) {
        std::vector<nb::object> adj = {nb::float_(total), nb::int_(n)};
        call_vec(self, S.n_adjust, adj);
    }
    nb::object metrics = getattr(self, S.s_metrics);
    nb::object throughput = metrics.attr("get_throughput")();
    logger.info("Batch complete: " + std::to_string(n) + " circuits in " + rt::fixed(total, 0) + "ms (" +
                rt::fixed(total / (double) n, 0) + "ms per circuit, " + fmt(throughput, ".2f") + " circuits/sec)");
}

} // namespace

LUMORA_MODULE(bargepool_v3_4, m) {
    own_globals.set(m.attr("__dict__"));
    std::pair<rt::Immortal *, const char *> names[] = {
        {&S.s_api_key, "api_key"}, {&S.s_use_batch, "use_batch_api"}, {&S.s_use_native, "use_native_gates"},
        {&S.s_use_cache, "use_smart_caching"}, {&S.s_adaptive, "adaptive_batch_sizing"},
        {&S.s_max_batch, "max_batch_size"}, {&S.s_target, "target"}, {&S.s_client, "batch_client"},
        {&S.s_compiler, "native_compiler"}, {&S.s_cache, "hoardnet"}, {&S.s_metrics, "metrics"},
        {&S.s_current, "current_batch_size"}, {&S.s_history, "batch_history"}, {&S.s_time, "time"},
        {&S.n_compile_all, "_compile_circuits_to_native"}, {&S.n_submit_seq, "_submit_sequential"},
        {&S.n_poll_seq, "_poll_sequential"}, {&S.n_convert, "_convert_batch_results"},
        {&S.n_update, "_update_metrics"}, {&S.n_adjust, "_adjust_batch_size"}, {&S.n_stats, "get_stats"},
        {&S.n_perf_stats, "get_performance_stats"}, {&S.n_log_report, "log_performance_report"},
        {&S.n_compile_one, "compile_circuit"}, {&S.n_submit_batch, "submit_batch"},
        {&S.n_results, "get_results_parallel"}, {&S.n_aenter, "__aenter__"}, {&S.n_aexit, "__aexit__"},
        {&S.n_status, "status"}, {&S.n_measurements, "measurements"}, {&S.n_error, "error"},
        {&S.n_exec_ms, "execution_time_ms"}, {&S.n_job_id, "job_id"}, {&S.n_value, "value"},
        {&S.n_base_url, "base_url"}, {&S.n_execute, "execute_batch"}};
    for (auto &[slot, name] : names) rt::intern(*slot, name);

    for (const char *mod : {"asyncio", "logging", "os", "time"}) m.attr(mod) = rt::import(mod);
    S.time_mod.set(m.attr("time"));
    S.os_environ.set(m.attr("os").attr("environ"));
    m.attr("dataclass") = rt::import("dataclasses").attr("dataclass");
    nb::object typing = rt::import("typing");
    for (const char *name : {"Any", "Dict", "List", "Optional"}) m.attr(name) = typing.attr(name);
    nb::object fanburst = rt::import("lumora.ml.fanburst");
    for (const char *name : {"BatchJobResult", "IonQConcurrentClient", "JobStatus"}) m.attr(name) = fanburst.attr(name);
    m.attr("IonQNativeGateCompiler") = rt::import("lumora.ml.pulsewright").attr("IonQNativeGateCompiler");
    m.attr("SmartCircuitCache") = rt::import("lumora.ml.smart_hoardnet").attr("SmartCircuitCache");
    S.client_cls.set(m.attr("IonQConcurrentClient"));
    S.compiler_cls.set(m.attr("IonQNativeGateCompiler"));
    S.cache_cls.set(m.attr("SmartCircuitCache"));
    S.job_completed.set(m.attr("JobStatus").attr("COMPLETED"));
    m.attr("logger") = logger.logger();

    {
        rt::ClassBuilder cb(m, "PerformanceMetrics", {}, "Track v3.4 performance metrics");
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
        S.metrics_cls.set(cb.build_dataclass());
    }

    rt::ClassBuilder cb(m, "CircuitBatchManagerV34", {},
                        "Circuit batch manager v3.4: orchestrates the smart circuit cache, the native-gate\n"
                        "compiler and the concurrent batch client.\n\n"
                        "Usage:\n"
                        "    async with CircuitBatchManagerV34(api_key) as manager:\n"
                        "        results = await manager.execute_batch(circuits, shots=1000)");
    cb.method("__init__",
              {Arg("api_key", Kind::Str), Arg("use_batch_api", Kind::Bool).def(true),
               Arg("use_native_gates", Kind::Bool).def(true), Arg("use_smart_caching", Kind::Bool).def(true),
               Arg("adaptive_batch_sizing", Kind::Bool).def(false), Arg("connection_pool_size", Kind::Int).def(5),
               Arg("max_batch_size", Kind::Int).def(50), Arg("target", Kind::Str).def("simulator")},
              manager_init)
        .coroutine("__aenter__", {}, aenter, "Async context manager entry")
        .coroutine("__aexit__", {Arg("exc_type"), Arg("exc_val"), Arg("exc_tb")}, aexit, "Async context manager exit")
        .coroutine("execute_batch",
                   {Arg("circuits", Kind::List), Arg("shots", Kind::Int).def(1000),
                    Arg("compile_to_native", Kind::Bool).none(), Arg("name_prefix", Kind::Str).def("batch")},
                   execute_batch,
                   "Execute a batch of IonQ circuit dictionaries.\n\n"
                   "compile_to_native: Override use_native_gates setting")
        .method("_compile_circuits_to_native", {Arg("circuits", Kind::List)}, compile_all,
                "Compile circuits to IonQ native gates")
        .coroutine("_submit_sequential",
                   {Arg("circuits", Kind::List), Arg("shots", Kind::Int), Arg("name_prefix", Kind::Str)},
                   submit_sequential, "Fallback: sequential submission")
        .coroutine("_poll_sequential", {Arg("job_ids", Kind::List)}, poll_sequential, "Fallback: sequential polling")
        .method("_convert_batch_results", {Arg("batch_results", Kind::List)}, convert_results,
                "Convert BatchJobResult records to result dictionaries")
        .method("_update_metrics",
                {Arg("n_circuits", Kind::Int), Arg("prep_time", Kind::FloatStrict), Arg("submit_time", Kind::FloatStrict),
                 Arg("poll_time", Kind::FloatStrict), Arg("total_time", Kind::FloatStrict)},
                update_metrics, "Update performance metrics")
        .method("_adjust_batch_size", {Arg("batch_time_ms", Kind::FloatStrict), Arg("n_circuits", Kind::Int)},
                adjust_batch_size, "Adaptive batch sizing based on performance")
        .method("get_performance_stats", {}, performance_stats, "Get comprehensive performance statistics")
        .method("print_performance_report", {}, print_report,
                "Print comprehensive performance report (deprecated, use log_performance_report)")
        .method("log_performance_report", {}, log_report, "Log comprehensive performance report")
        .method("get_recommended_batch_size", {}, recommended,
                "Get recommended batch size based on current performance");
    cb.build();
    rt::def_async(m, "example_v3_4_execution", {}, example, "Example of using CircuitBatchManagerV34");
}
