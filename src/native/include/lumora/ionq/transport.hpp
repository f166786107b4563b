// A bounded transport for cirq-ionq's Service.
//
// cirq-ionq sends every request with requests' module functions: no time
// limit on a call, whole answers in memory, and every request, job creation
// included, repeated for up to max_retry_seconds after a 500, a 502 or a
// connection dropped mid-answer, which can create a billed job per attempt.
// Its only setting is max_retry_seconds, which bounds the retries of all
// requests alike. So the Service's client keeps building the requests (body,
// path, parameters) and parsing the answers, while the sending goes through
// lumora::net::send: one deadline per call, a cap on the answer, GETs retried
// while time remains, and POST /jobs repeated only after 429, 503 or a failure
// to connect.
#pragma once
#include <lumora/net/http.hpp>
#include <lumora/runtime/runtime.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace lumora::ionq::transport {

namespace nb = nanobind;
using namespace nb::literals;

// Bounds of the SDK calls made on this thread, set by a backend around one
// execution so that its requests end with it.
struct Limits {
    net::Clock::time_point end;
    long long max_bytes;
};
inline thread_local const Limits *t_limits = nullptr;

struct LimitScope {
    const Limits *previous = t_limits;
    explicit LimitScope(const Limits &l) { t_limits = &l; }
    ~LimitScope() { t_limits = previous; }
    LimitScope(const LimitScope &) = delete;
    LimitScope &operator=(const LimitScope &) = delete;
};

// The request the client method on this thread is about to make; read by the
// client's _make_request, which the SDK hands only an opaque closure. The
// thread-local is a plain pointer to the scope's own record: a thread-local
// with a destructor makes glibc register one per thread on first use, and it
// aborts the process when that registration finds no memory.
struct Op {
    bool set = false, create = false;
    std::string method, path;
    nb::object params;
};
inline thread_local Op *t_op = nullptr;

struct OpScope {
    OpScope(const char *method, std::string path, nb::object params, bool create) {
        op_.set = true;
        op_.create = create;
        op_.method = method;
        op_.path = std::move(path);
        op_.params = std::move(params);
        t_op = &op_;
    }
    ~OpScope() { t_op = previous_; }
    OpScope(const OpScope &) = delete;
    OpScope &operator=(const OpScope &) = delete;

private:
    Op *previous_ = t_op;
    Op op_;
};

struct State {
    rt::Immortal invalid_header, partial, quote, ionq_exc, not_found, new_conn, connect_timeout, conn_error,
        request_error, timeout_err;
    rt::Immortal create_job, get_job, get_results, cancel_job, delete_job, make_request;
    std::string module;
};
inline State &state() {
    static State s;
    return s;
}

inline std::string quote(nb::handle job_id) { return rt::str(state().quote.get()(rt::str(job_id), "safe"_a = "")); }

inline nb::object class_method(nb::handle client, const char *name) {
    return nb::handle((PyObject *) Py_TYPE(client.ptr())).attr(name);
}

// Calls the SDK's own method of the client's class with the caller's arguments.
inline nb::object call_sdk(nb::handle client, const char *name, rt::Args &a, size_t first) {
    nb::object f = class_method(client, name);
    Py_ssize_t n = (Py_ssize_t) (a.size() - first) + 1;
    if (a.varargs.is_valid()) n += PyTuple_GET_SIZE(a.varargs.ptr());
    nb::object args = rt::steal_or_throw(PyTuple_New(n));
    Py_ssize_t k = 0;
    PyTuple_SET_ITEM(args.ptr(), k++, Py_NewRef(client.ptr()));
    for (size_t i = first; i < a.size(); ++i) PyTuple_SET_ITEM(args.ptr(), k++, Py_NewRef(a[i].ptr()));
    if (a.varargs.is_valid())
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a.varargs.ptr()); ++i)
            PyTuple_SET_ITEM(args.ptr(), k++, Py_NewRef(PyTuple_GET_ITEM(a.varargs.ptr(), i)));
    PyObject *kw = a.kwargs.is_valid() && !a.kwargs.is_none() ? a.kwargs.ptr() : nullptr;
    return rt::steal_or_throw(PyObject_Call(f.ptr(), args.ptr(), kw));
}

inline nb::object setting(nb::handle settings, const char *key) {
    PyObject *v = PyDict_GetItemString(settings.ptr(), key);
    if (!v) rt::raise_runtime_error(std::string("transport setting missing: ") + key);
    return nb::borrow(v);
}

// Waits without the GIL, in slices, so Ctrl-C on the main thread still stops it.
inline void pause(double seconds) {
    auto end =
        net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(std::chrono::duration<double>(seconds));
    while (net::Clock::now() < end) {
        auto slice = std::min<net::Clock::duration>(end - net::Clock::now(), std::chrono::milliseconds(50));
        {
            rt::ReleasedGil release;
            std::this_thread::sleep_for(slice);
        }
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
}

// True when the request never left: name resolution or connection failed.
inline bool before_sending(nb::handle err) {
    State &s = state();
    if (rt::is_instance(err, s.connect_timeout)) return true;
    if (!rt::is_instance(err, s.conn_error)) return false;
    nb::object args = rt::optional_attr(err, "args");
    if (!args.is_valid() || !PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) < 1) return false;
    nb::handle inner = PyTuple_GET_ITEM(args.ptr(), 0);
    nb::object reason = rt::optional_attr(inner, "reason");
    return rt::is_instance(inner, s.new_conn) || (reason.is_valid() && rt::is_instance(reason, s.new_conn));
}

[[noreturn]] inline void raise_ionq(const std::string &message, nb::handle status, nb::handle cause = nb::handle()) {
    nb::object exc = state().ionq_exc.get()(nb::str(message.c_str(), message.size()), status);
    if (cause.is_valid()) {
        PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    }
    rt::raise_object(exc);
}

inline const char *kMayExist =
    "; the request was not repeated, the job may have been created at IonQ: check the job list before "
    "submitting it again";

inline bool retriable_status(long long code, bool create, const std::string &method) {
    if (create) return code == 429 || code == 503;
    if (code == 409) return method == "GET";
    return code == 429 || code == 500 || code == 502 || code == 503 || (code >= 520 && code < 530);
}

// client._make_request(request, json): sends the request announced by the
// wrapper that called the SDK's method; requests from SDK methods without a
// wrapper go the SDK's own way.
LUMORA_ARGS(RequestArgs, settings, client, request, json);
inline nb::object make_request(rt::Args &a) {
    nb::handle settings = a[RequestArgs::settings], client = a[RequestArgs::client];
    if (!t_op || !t_op->set)
        return class_method(client, "_make_request")(client, a[RequestArgs::request], a[RequestArgs::json]);
    Op op = *t_op;
    t_op->set = false;
    State &s = state();
    double timeout = rt::as_float(setting(settings, "timeout"), "timeout");
    long long max_bytes = rt::as_int(setting(settings, "max_response_bytes"), "max_response_bytes");
    auto end =
        net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(std::chrono::duration<double>(timeout));
    if (const Limits *l = t_limits) {
        // The last request of an execution still gets a moment to answer.
        auto floor = net::Clock::now() + std::chrono::seconds(1);
        end = std::min(end, std::max(l->end, floor));
        max_bytes = l->max_bytes;
    }
    std::string url = rt::str(client.attr("url")) + op.path;
    std::string what = op.method + " " + url;
    nb::dict kw;
    kw["method"] = nb::str(op.method.c_str());
    kw["url"] = nb::str(url.c_str(), url.size());
    kw["headers"] = client.attr("headers");
    if (op.params.is_valid() && !op.params.is_none()) kw["params"] = op.params;
    if (op.method == "POST") kw["json"] = a[RequestArgs::json];
    nb::object session = net::new_session(s.module.c_str());
    struct Closer {
        nb::handle session;
        ~Closer() { net::close_quietly(session); }
    } closer{session};
    double delay = 0.1;
    for (;;) {
        double left = std::chrono::duration<double>(end - net::Clock::now()).count();
        std::string last;
        nb::object resp;
        try {
            resp = net::send(session, nb::dict(kw), std::max(left, 0.001), max_bytes, what);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            // Its text quotes the header, credential included.
            if (e.matches(s.invalid_header.get()))
                raise_ionq("The API key cannot be sent in an HTTP header (it holds whitespace or control characters)",
                           nb::none());
            bool too_large = rt::str(e.value()).find("max_response_bytes") != std::string::npos;
            bool retry =
                !too_large && e.matches(s.request_error.get()) && (op.create ? before_sending(e.value()) : true);
            if (!retry) {
                if (op.create && !before_sending(e.value()))
                    raise_ionq("POST /jobs failed: " + rt::str(e.value()) + kMayExist, nb::none(), e.value());
                throw;
            }
            last = rt::str(e.value());
        }
        if (resp.is_valid()) {
            if (rt::truthy(resp.attr("ok"))) return resp;
            nb::object status = resp.attr("status_code");
            long long code = rt::as_int(status, "status_code");
            if (code == 401)
                raise_ionq("\"Not authorized\" returned by IonQ API. Check to ensure you have supplied the correct "
                           "API key.",
                           status);
            if (code == 404) rt::raise_object(s.not_found.get()(nb::str("IonQ could not find requested resource.")));
            std::string reason = rt::str(resp.attr("reason"));
            if (!retriable_status(code, op.create, op.method)) {
                std::string body = rt::str(resp.attr("text"));
                if (body.size() > 500) body = body.substr(0, 500) + "...";
                std::string msg = op.create
                                      ? "IonQ answered POST /jobs with status " + std::to_string(code) + " (" + reason +
                                            "): " + body + kMayExist
                                      : "Non-retry-able error making request to IonQ API. Response Body: " + body +
                                            " Status: " + std::to_string(code) + " Error:" + reason;
                raise_ionq(msg, status);
            }
            last = std::to_string(code) + " " + reason;
        }
        left = std::chrono::duration<double>(end - net::Clock::now()).count();
        if (delay >= left)
            rt::raise(s.timeout_err.ptr(),
                      what + " gave up after " + net::seconds_text(timeout) + " s of retries. Last error: " + last);
        pause(delay);
        delay *= 2;
    }
}

LUMORA_ARGS(CreateJobArgs, settings, client);
LUMORA_ARGS(JobArgs, settings, client, job_id);
LUMORA_ARGS(ResultsArgs, settings, client, job_id, sharpen, extra_query_params);

inline nb::object wrap_create_job(rt::Args &a) {
    OpScope op("POST", "/jobs", nb::object(), true);
    return call_sdk(a[CreateJobArgs::client], "create_job", a, CreateJobArgs::client + 1);
}
inline nb::object wrap_get_job(rt::Args &a) {
    OpScope op("GET", "/jobs/" + quote(a[JobArgs::job_id]), nb::object(), false);
    return call_sdk(a[JobArgs::client], "get_job", a, JobArgs::job_id);
}
inline nb::object wrap_get_results(rt::Args &a) {
    nb::handle client = a[ResultsArgs::client];
    nb::dict params;
    nb::handle sharpen = a[ResultsArgs::sharpen], extra = a[ResultsArgs::extra_query_params];
    if (!sharpen.is_none()) params["sharpen"] = sharpen;
    if (!extra.is_none()) params.attr("update")(extra);
    nb::object batch = rt::optional_attr(client, "batch_mode");
    std::string tail =
        batch.is_valid() && rt::truthy(batch) ? "/results/probabilities/aggregated" : "/results/probabilities";
    OpScope op("GET", "/jobs/" + quote(a[ResultsArgs::job_id]) + tail, params, false);
    return class_method(client, "get_results")(client, a[ResultsArgs::job_id], sharpen, extra);
}
inline nb::object wrap_cancel_job(rt::Args &a) {
    OpScope op("PUT", "/jobs/" + quote(a[JobArgs::job_id]) + "/status/cancel", nb::object(), false);
    return call_sdk(a[JobArgs::client], "cancel_job", a, JobArgs::job_id);
}
inline nb::object wrap_delete_job(rt::Args &a) {
    OpScope op("DELETE", "/jobs/" + quote(a[JobArgs::job_id]), nb::object(), false);
    return call_sdk(a[JobArgs::client], "delete_job", a, JobArgs::job_id);
}

inline void init(const char *module_name) {
    State &s = state();
    if (s.partial) return;
    s.module = module_name;
    s.partial.set(rt::import("functools").attr("partial"));
    s.quote.set(rt::import("urllib.parse").attr("quote"));
    nb::object exc = rt::import("cirq_ionq.ionq_exceptions");
    s.ionq_exc.set(exc.attr("IonQException"));
    s.not_found.set(exc.attr("IonQNotFoundException"));
    s.new_conn.set(rt::import("urllib3.exceptions").attr("NewConnectionError"));
    nb::object rex = rt::import("requests.exceptions");
    s.connect_timeout.set(rex.attr("ConnectTimeout"));
    s.conn_error.set(rex.attr("ConnectionError"));
    s.request_error.set(rex.attr("RequestException"));
    s.invalid_header.set(rex.attr("InvalidHeader"));
    s.timeout_err.set(nb::handle(PyExc_TimeoutError));
    auto fn = [&](rt::Immortal &slot, const char *name, std::vector<rt::Arg> args, bool var, rt::Body body) {
        rt::FunctionSpec spec;
        spec.name = name;
        spec.qualname = std::string("BoundedTransport.") + name;
        spec.module = module_name;
        spec.args = std::move(args);
        spec.var_args = var;
        spec.var_kwargs = var;
        slot.set(rt::make_function(std::move(spec), std::move(body)));
    };
    using rt::Arg;
    fn(s.create_job, "create_job", rt::sig<CreateJobArgs>({Arg("settings"), Arg("client")}), true, wrap_create_job);
    fn(s.get_job, "get_job", rt::sig<JobArgs>({Arg("settings"), Arg("client"), Arg("job_id")}), false, wrap_get_job);
    fn(s.get_results, "get_results",
       rt::sig<ResultsArgs>(
           {Arg("settings"), Arg("client"), Arg("job_id"), Arg("sharpen").none(), Arg("extra_query_params").none()}),
       false, wrap_get_results);
    fn(s.cancel_job, "cancel_job", rt::sig<JobArgs>({Arg("settings"), Arg("client"), Arg("job_id")}), false,
       wrap_cancel_job);
    fn(s.delete_job, "delete_job", rt::sig<JobArgs>({Arg("settings"), Arg("client"), Arg("job_id")}), false,
       wrap_delete_job);
    fn(s.make_request, "_make_request",
       rt::sig<RequestArgs>({Arg("settings"), Arg("client"), Arg("request"), Arg("json")}), false, make_request);
}

// Puts the bounded transport on a cirq-ionq Service. Returns the settings
// dict ("timeout" seconds per request, "max_response_bytes"), or an invalid
// object when the service is not one whose client this knows.
inline nb::object install(nb::handle service, double timeout, long long max_bytes, const char *module_name) {
    nb::object client = rt::optional_attr(service, "_client");
    if (!client.is_valid()) return nb::object();
    for (const char *name : {"url", "headers", "create_job", "get_job", "get_results", "cancel_job", "_make_request"})
        if (!rt::optional_attr(client, name).is_valid()) return nb::object();
    init(module_name);
    State &s = state();
    nb::dict settings;
    settings["timeout"] = nb::float_(timeout);
    settings["max_response_bytes"] = nb::int_(max_bytes);
    const std::pair<const char *, rt::Immortal *> methods[] = {
        {"create_job", &s.create_job}, {"get_job", &s.get_job},       {"get_results", &s.get_results},
        {"cancel_job", &s.cancel_job}, {"delete_job", &s.delete_job}, {"_make_request", &s.make_request}};
    for (auto &[name, fn] : methods) nb::setattr(client, name, s.partial.get()(fn->get(), settings, client));
    return settings;
}

} // namespace lumora::ionq::transport
