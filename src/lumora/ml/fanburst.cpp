// Asynchronous IonQ REST v0.4 client (lumora.ml.fanburst): one job request per
// circuit, all in flight together over one pooled aiohttp session, retried with
// growing waits; jobs polled in parallel and cancelled in bulk. Every operation
// is a coroutine on the caller's loop; waits are asyncio.sleep.
#include <lumora/ionq/gate_dict.hpp>
#include <lumora/net/redact.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <functional>
#include <numbers>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::ionq::Keys;
using lumora::net::scrub;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;
using namespace nb::literals;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Globals globals;

constexpr const char *kModule = "lumora.ml.fanburst";
constexpr const char *kDefaultUrl = "https://api.ionq.co/v0.4";
// Ceiling in seconds for the wait between status polls once the interval has grown.
constexpr double kMaxInterval = 5.0;
// Factor applied to the polling interval after a poll that finds the job unfinished.
constexpr double kGrowth = 1.5;
// A job record naming more qubits than this is refused rather than allocated.
constexpr long long kMaxQubits = 4096;
// Far above any job record or result IonQ answers with.
constexpr long long kDefaultMaxResponseBytes = 64LL << 20;

rt::Logger logger(kModule);

LUMORA_NAMES(session, api_key, base_url, timeout, retry_attempts, max_connections, total_api_calls,
             total_circuits_submitted, api_calls_saved, _ensure_session, close, _submit_concurrent,
             _submit_single_with_retry, _submit_single, _poll_single_job, _get_job_status, _get_job_result,
             _cancel_single_job, __aenter__, __aexit__);

// Python objects looked up once at module load and used by the functions below. Rebinding a name
// such as asyncio on the module does not change the copies held here.
struct State {
    rt::Immortal asyncio, aiohttp, os_environ, urlsplit, quote, ip_address, cimultidict, cimultidict_proxy;
    rt::Immortal job_status, batch_result;
    rt::Immortal completed, failed, canceled; // JobStatus members
    // aiohttp errors, for deciding what a retry may repeat
    rt::Immortal content_type_error, response_error, connection_timeout_error, connector_error, request_info,
        payload_error;
    rt::Immortal json_loads;
};
State S;

using Clock = std::chrono::steady_clock;
// The steady clock does not jump when the system time is set, so polling timeouts and reported
// durations stay correct.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A method looked up on the instance (overridable), called with positional
// arguments; kept out of coroutine bodies, where GCC 12 rejects brace lists.
nb::object call(nb::handle o, const rt::Immortal &name) { return rt::call_method(o, name); }
nb::object call(nb::handle o, const rt::Immortal &name, PyObject *a) { return rt::call_method(o, name, {a}); }
nb::object call(nb::handle o, const rt::Immortal &name, PyObject *a, PyObject *b) {
    return rt::call_method(o, name, {a, b});
}
nb::object call(nb::handle o, const rt::Immortal &name, PyObject *a, PyObject *b, PyObject *c) {
    return rt::call_method(o, name, {a, b, c});
}
nb::object call(nb::handle o, const rt::Immortal &name, PyObject *a, PyObject *b, PyObject *c, PyObject *d) {
    return rt::call_method(o, name, {a, b, c, d});
}

nb::str text(const std::string &s) { return rt::text(s); }

// The API key never reaches a log line, a record or a note, even when a
// foreign error text echoes it.
std::string error_text(nb::handle err, nb::handle self) { return lumora::net::scrubbed_text(err, self); }

// aiohttp's status errors carry the request headers, the credential among
// them; the error raised to a caller carries a copy without it.
void redact(nb::handle err) {
    // Other error types pass through untouched, as do status errors whose request_info is missing
    // or of another type.
    if (!rt::is_instance(err, S.response_error)) return;
    nb::object info = rt::optional_attr(err, "request_info");
    if (!info.is_valid() || !rt::is_instance(info, S.request_info)) return;
    // Works on a copy, so the request's own headers stay intact. CIMultiDict ignores case, so the
    // header is found however it is spelled.
    nb::object headers = S.cimultidict.get()(info.attr("headers"));
    nb::str auth("Authorization");
    // Returns -1 when the lookup itself raised, which must not be mistaken for "present".
    int has = PySequence_Contains(headers.ptr(), auth.ptr());
    rt::check(has >= 0);
    if (!has) return;
    headers[auth] = "<redacted>";
    // The request info is not changed in place: _replace builds a new one with the cleaned
    // headers, which then takes its place on the error.
    nb::object copy = info.attr("_replace")("headers"_a = S.cimultidict_proxy.get()(headers));
    rt::check(PyObject_SetAttrString(err.ptr(), "request_info", copy.ptr()) == 0);
}

nb::object new_record(nb::handle job_id, nb::handle status, nb::handle measurements, nb::handle error,
                      nb::handle exec_ms) {
    return S.batch_result.get()(job_id, status, "measurements"_a = measurements, "error"_a = error,
                                "execution_time_ms"_a = exec_ms);
}

std::string job_url(nb::handle self, nb::handle job_id) {
    // An empty safe set also escapes the slash, so an id stays one path segment: "a/b" becomes
    // "a%2Fb" and cannot address another route.
    nb::object quoted = S.quote.get()(job_id, "safe"_a = "");
    return rt::str(rt::getattr(self, N.base_url)) + "/jobs/" + rt::str(quoted);
}

// make(i) for i in [0, n) started a slice at a time (a long batch never holds
// the loop), then gathered with their errors as results. The caller awaits it.
// Cancelled, it stops the tasks a slice at a time as well.
Coro gather_paced(size_t n, std::function<nb::object(size_t)> make) {
    // make is owned by this coroutine's frame, but what its lambda captures by reference belongs
    // to the caller. The caller must therefore await this coroutine before those locals go away.
    Coro starting = rt::start_tasks(n, std::move(make));
    nb::object started = co_await std::move(starting);
    Coro gathering = rt::gather_tasks(started, true);
    nb::object outcomes = co_await std::move(gathering);
    co_return outcomes;
}

nb::object sleep_for(double seconds) { return S.asyncio.get().attr("sleep")(nb::float_(seconds)); }

// Separates ordinary failures from exceptions such as CancelledError and KeyboardInterrupt, which
// derive from BaseException alone and must not be turned into a per-job result.
bool is_ordinary_error(nb::handle o) { return PyObject_TypeCheck(o.ptr(), (PyTypeObject *) PyExc_Exception); }

// ------------------------------------------------------------------ wire form

bool native_name(const std::string &n) { return n == "gpi" || n == "gpi2" || n == "ms"; }

// Returns an empty name for a gate that is not a dict or has no text under its gate key.
// wire_input then counts it as non-native instead of failing on it.
std::string lower_name(nb::handle gate) {
    if (!PyDict_Check(gate.ptr())) return std::string();
    nb::object v = rt::dict_get(gate, Keys::get().gate);
    if (!v.is_valid() || !PyUnicode_Check(v.ptr())) return std::string();
    return lumora::ionq::gate_kind(gate);
}

// A negative circuit position means the circuit is not part of a checked batch: (2, 5) gives
// "Circuit 2, gate 5", (-1, 5) gives "Gate 5".
std::string where(Py_ssize_t circuit_pos, Py_ssize_t gate_pos) {
    std::string s = circuit_pos >= 0 ? "Circuit " + std::to_string(circuit_pos) + ", gate " : "Gate ";
    return s + std::to_string(gate_pos);
}

double wire_number(nb::handle v, const std::string &at, const char *key) {
    // True and False are integers to Python and would convert to 1.0 and 0.0, so they are ruled
    // out before the conversion.
    if (!PyBool_Check(v.ptr()) && !PyUnicode_Check(v.ptr()) && !PyBytes_Check(v.ptr())) {
        double d = PyFloat_AsDouble(v.ptr());
        // -1.0 is both a legal value and the error signal, so the error indicator decides which
        // one it is.
        if (!(d == -1.0 && PyErr_Occurred())) return d;
        // An interrupt raised during the conversion goes on as it is; ordinary conversion errors
        // are replaced by the ValueError below, which names the gate and key.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
    }
    rt::raise_value_error(at + ": \"" + key + "\" must be a number (radians), got " + Py_TYPE(v.ptr())->tp_name);
}

// The job input as IonQ's wire expects it: a copy of the circuit with its
// "gateset", native phases in turns and MS angles as fractions of pi. The
// caller's maps are never changed.
nb::object wire_input(nb::handle circuit, Py_ssize_t pos) {
    const Keys &k = Keys::get();
    // This copy is shallow: the gate list and its dicts are still the caller's. The list is
    // therefore replaced by a snapshot and each native gate by its own copy before anything is
    // changed.
    nb::object out = rt::steal_or_throw(PyDict_Copy(circuit.ptr()));
    nb::object gates = rt::dict_get(circuit, k.circuit);
    bool native = false;
    nb::object list;
    // A missing or non-list circuit is left as it came and the job is labelled "qis".
    if (gates.is_valid() && PyList_Check(gates.ptr())) {
        list = rt::snapshot(gates);
        Py_ssize_t n = PyList_GET_SIZE(list.ptr()), other = -1;
        std::string other_name;
        for (Py_ssize_t j = 0; j < n; ++j) {
            std::string name = lower_name(PyList_GET_ITEM(list.ptr(), j));
            // Remembers the first gate that is not native, so the error for a mixed circuit can
            // point at it.
            if (native_name(name)) native = true;
            else if (other < 0) other = j, other_name = name;
        }
        // The gateset label covers the whole circuit, so one that mixes both kinds has no valid
        // label and is refused here.
        if (native && other >= 0)
            rt::raise_value_error(where(pos, other) + " ('" + other_name +
                                  "') cannot be mixed with the native gates gpi, gpi2 and ms in one circuit");
        if (native) {
            const double turn = 2 * std::numbers::pi;
            for (Py_ssize_t j = 0; j < n; ++j) {
                nb::object g = rt::steal_or_throw(PyDict_Copy(PyList_GET_ITEM(list.ptr(), j)));
                std::string at = where(pos, j);
                // Radians divided by 2 pi: a phase of pi / 2 is sent as 0.25. A gate without the
                // key is left without it.
                if (nb::object v = rt::dict_get(g, k.phase); v.is_valid())
                    lumora::ionq::set(g, k.phase, nb::float_(wire_number(v, at, "phase") / turn));
                if (nb::object v = rt::dict_get(g, k.phases); v.is_valid()) {
                    // Tuples are accepted too; the converted phases go out as a new list.
                    if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr()))
                        rt::raise_value_error(at + ": \"phases\" must be a list of numbers (radians), got " +
                                              Py_TYPE(v.ptr())->tp_name);
                    nb::object items = rt::snapshot(v);
                    nb::list turns;
                    for (nb::handle p : items) turns.append(nb::float_(wire_number(p, at, "phases") / turn));
                    lumora::ionq::set(g, k.phases, turns);
                }
                // The angle has a different divisor from the phases: pi / 2 is sent as 0.5 here,
                // not 0.25.
                if (nb::object v = rt::dict_get(g, k.angle); v.is_valid())
                    lumora::ionq::set(g, k.angle, nb::float_(wire_number(v, at, "angle") / std::numbers::pi));
                // PyList_SetItem takes over the reference, hence the release. The list is the
                // snapshot, so the caller's gates stay in radians.
                rt::check(PyList_SetItem(list.ptr(), j, g.release().ptr()) == 0);
            }
        }
        lumora::ionq::set(out, k.circuit, list);
    }
    // Set on the copy after the gates have been examined, and it overwrites a gateset the caller
    // put in. An empty gate list counts as "qis".
    rt::check(PyDict_SetItemString(out.ptr(), "gateset", text(native ? "native" : "qis").ptr()) == 0);
    return out;
}

// ------------------------------------------------------------------ results

// A probability outside [0, inf) would make a negative or undefined count: the answer is
// malformed, and the error names the job and the outcome so that the job can be looked up.
long long checked_count(double p, double shots, nb::handle job_id, nb::handle key) {
    // Written as a negated comparison so that NaN, for which p >= 0 is false, is refused along
    // with negative values.
    if (!(p >= 0.0) || !std::isfinite(p))
        rt::raise_value_error("Job result holds an invalid probability " + rt::repr_float(p) + " for outcome " +
                              rt::repr(key) + " of job " + rt::repr(job_id));
    // A probability of 0.3333 with 1000 shots gives 333; 0.5 with 5 shots gives 2.5, which rounds
    // to 2.
    double c = std::nearbyint(p * shots); // ties to even, as round() does
    // 9.0e18 lies just below the largest 64-bit signed value, about 9.22e18, so the cast below
    // stays defined.
    if (!std::isfinite(c) || std::fabs(c) > 9.0e18) rt::raise_value_error("Job result holds an invalid probability");
    return (long long) c;
}

// Tests against the limits before adding, because signed overflow is undefined in C++. When it
// returns true, sum has not been written.
bool add_overflows(long long a, long long b, long long &sum) {
    if ((b > 0 && a > LLONG_MAX - b) || (b < 0 && a < LLONG_MIN - b)) return true;
    sum = a + b;
    return false;
}

// IonQ's probabilities ({"<int>": p}, qubit 0 the least significant bit) as
// counts over n-bit strings with qubit 0 leftmost.
nb::object counts_from(nb::handle probs, nb::handle job, nb::handle job_id) {
    if (!PyDict_Check(probs.ptr())) rt::raise_type_error("Job probabilities must be a JSON object");
    nb::object items = rt::steal_or_throw(PyDict_Items(probs.ptr()));
    // The outcomes are parsed in a first pass and turned into strings in a second, because the
    // string width depends on the largest outcome and on the job's qubit count.
    std::vector<std::tuple<unsigned long long, double, nb::object>> entries;
    int max_bits = 1;
    for (nb::handle item : items) {
        nb::object key = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)),
                   value = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        std::string s = PyUnicode_Check(key.ptr()) ? rt::str(key) : std::string();
        unsigned long long idx = 0;
        // Nineteen digits is the longest length that cannot exceed 64 unsigned bits:
        // 9999999999999999999 is below 2^64, about 1.8e19. An empty or non-text key fails here
        // too.
        bool ok = !s.empty() && s.size() <= 19;
        // After a bad character the sum goes on with meaningless values. That is harmless, since
        // unsigned arithmetic wraps and the key is refused on the next line.
        for (char ch : s) ok = ok && ch >= '0' && ch <= '9', idx = idx * 10 + (unsigned) (ch - '0');
        if (!ok) rt::raise_value_error("Job probabilities have an invalid outcome key " + rt::repr(key));
        double p = rt::to_double(value);
        entries.emplace_back(idx, p, key);
        int bits = 0;
        // Counts the bits needed for the outcome: 5 needs three. Outcome 0 needs none, but
        // max_bits starts at 1, so the string has at least one position.
        for (unsigned long long v = idx; v; v >>= 1) ++bits;
        max_bits = std::max(max_bits, bits);
    }
    // Without a qubit count in the record, the width falls back to the fewest bits that hold the
    // largest outcome.
    long long n = max_bits;
    nb::object stats = rt::dict_get(job, "stats");
    if (stats.is_valid() && PyDict_Check(stats.ptr())) {
        nb::object q = rt::dict_get(stats, "qubits");
        if (q.is_valid() && PyLong_Check(q.ptr())) {
            n = PyLong_AsLongLong(q.ptr());
            if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        }
    }
    // Checked before the strings are built, since n sets the length of one string per outcome.
    if (n < 1 || n > kMaxQubits) rt::raise_value_error("Job record has an invalid qubit count " + std::to_string(n));
    // With 2 qubits, outcome 5 needs three bits; cutting it to "10" would silently credit another
    // outcome.
    if (n < max_bits) rt::raise_value_error("Job probabilities name an outcome beyond the job's qubits");
    nb::object shots_v = rt::dict_get(job, "shots");
    if (!shots_v.is_valid() || shots_v.is_none()) rt::raise_value_error("Job record carries no \"shots\"");
    double shots = rt::to_double(shots_v);
    nb::dict counts;
    for (auto &[idx, p, outcome] : entries) {
        long long c = checked_count(p, shots, job_id, outcome);
        // Outcomes that round to zero shots are left out, so the counts need not add up to exactly
        // the number of shots.
        if (c == 0) continue;
        std::string bits((size_t) n, '0');
        // Bit i goes to position i, which puts qubit 0 on the left: outcome 5 on four qubits
        // becomes "1010". The limit of 64 avoids an undefined shift, and qubits beyond it keep
        // their '0'.
        for (int i = 0; i < 64 && i < n; ++i)
            if ((idx >> i) & 1ULL) bits[(size_t) i] = '1';
        nb::str key = text(bits);
        // Returns a borrowed reference, or null both for a missing key and for an error; the error
        // indicator tells the two apart.
        PyObject *prev = PyDict_GetItemWithError(counts.ptr(), key.ptr());
        if (!prev && PyErr_Occurred()) throw nb::python_error();
        long long before = prev ? PyLong_AsLongLong(prev) : 0;
        if (before == -1 && PyErr_Occurred()) throw nb::python_error();
        // Keys such as "1" and "01" name one outcome: their counts add, and a
        // hostile answer must not carry the sum past 64 bits.
        long long total = 0;
        if (add_overflows(before, c, total))
            rt::raise_value_error("Job probabilities give one outcome a count beyond 64 bits");
        counts[key] = nb::int_(total);
    }
    return counts;
}

// ------------------------------------------------------------------ settings and session

LUMORA_ARGS(InitArgs, self, api_key, max_connections, timeout, retry_attempts, base_url);
// Validates first and stores afterwards, so a refused setting leaves no half-filled client. The
// session starts as None and is created by _ensure_session.
nb::object client_init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    if (a.to_int(P::retry_attempts) < 1) rt::raise_value_error("retry_attempts must be at least 1");
    // The total limit covers one request from start to finish, including the wait for a free
    // connection. It is separate from the timeout given to polling.
    nb::object timeout = S.aiohttp.get().attr("ClientTimeout")("total"_a = a[P::timeout]);
    rt::setattr(self, N.api_key, a[P::api_key]);
    rt::setattr(self, N.base_url, a[P::base_url]);
    rt::setattr(self, N.timeout, timeout);
    rt::setattr(self, N.retry_attempts, a[P::retry_attempts]);
    rt::setattr(self, N.session, nb::none());
    rt::setattr(self, N.max_connections, a[P::max_connections]);
    // A plain attribute, not a constructor argument. fetch reads it for each request, so a new
    // value takes effect with the next one.
    nb::setattr(self, "max_response_bytes", nb::int_(kDefaultMaxResponseBytes));
    nb::object zero = nb::int_(0);
    rt::setattr(self, N.total_api_calls, zero);
    rt::setattr(self, N.total_circuits_submitted, zero);
    rt::setattr(self, N.api_calls_saved, zero);
    return nb::none();
}

bool is_loopback(const std::string &host) {
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    PyObject *ip = PyObject_CallOneArg(S.ip_address.ptr(), text(host).ptr());
    if (!ip) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    nb::object addr = nb::steal(ip);
    return rt::truthy(addr.attr("is_loopback"));
}

void warn_plain_http(nb::handle self) {
    nb::object url = rt::getattr(self, N.base_url);
    if (!PyUnicode_Check(url.ptr())) return;
    nb::object parts = S.urlsplit.get()(url);
    if (rt::str(parts.attr("scheme")) != "http") return;
    nb::object host = parts.attr("hostname");
    std::string h = host.is_none() ? std::string() : rt::str(host);
    if (!is_loopback(h))
        logger.warning("base_url uses plain http to " + (h.empty() ? std::string("an unnamed host") : h) +
                       ": the API key travels unencrypted");
}

// Reuses an open session and builds a new one when there is none or it has been closed. Nothing is
// awaited between the check and the assignment, so two tasks calling this at the same time cannot
// both create a session.
Coro ensure_session(Args a) {
    nb::handle self = a.self();
    nb::object session = rt::getattr(self, N.session);
    if (!session.is_none() && !rt::truthy(session.attr("closed"))) co_return nb::none();
    nb::object key = rt::getattr(self, N.api_key);
    if (!PyUnicode_Check(key.ptr())) rt::raise_type_error("api_key must be text");
    warn_plain_http(self);
    nb::dict headers;
    // The credential is a default header of the session, so a later change to api_key has no
    // effect until a new session is made.
    headers["Authorization"] = text("apiKey " + rt::str(key));
    headers["Content-Type"] = "application/json";
    nb::handle http = S.aiohttp.get();
    // This limit, not the number of tasks, bounds the open connections: with 5 connections and 20
    // circuits, 15 requests wait in the connector for their turn.
    nb::object connector = http.attr("TCPConnector")("limit"_a = rt::getattr(self, N.max_connections));
    nb::object made = http.attr("ClientSession")("connector"_a = connector, "timeout"_a = rt::getattr(self, N.timeout),
                                                 "headers"_a = headers);
    rt::setattr(self, N.session, made);
    co_return nb::none();
}

// The closed session stays on the instance. ensure_session sees its closed flag and replaces it,
// so the client can be used again, and closing twice does nothing more.
Coro close_client(Args a) {
    nb::object session = rt::getattr(a.self(), N.session);
    if (!session.is_none() && !rt::truthy(session.attr("closed"))) {
        nb::object closing = session.attr("close")();
        co_await closing;
    }
    co_return nb::none();
}

Coro aenter(Args a) {
    nb::object ensuring = call(a.self(), N._ensure_session);
    co_await ensuring;
    // The client itself is what "async with ... as" binds.
    co_return nb::borrow(a.self());
}

Coro aexit(Args a) {
    nb::object closing = call(a.self(), N.close);
    co_await closing;
    // None is falsy, so an exception raised inside the with block is not swallowed.
    co_return nb::none();
}

nb::object get_stats(Args &a) {
    nb::handle self = a.self();
    nb::object calls = rt::getattr(self, N.total_api_calls), circuits = rt::getattr(self, N.total_circuits_submitted);
    nb::dict d;
    d["total_api_calls"] = calls;
    d["total_circuits_submitted"] = circuits;
    d["api_calls_saved"] = rt::getattr(self, N.api_calls_saved);
    nb::object zero = nb::int_(0);
    // The counters are Python integers and may exceed 64 bits, so they are compared as objects.
    // Without calls the average is 0 instead of a division by zero.
    int positive = PyObject_RichCompareBool(calls.ptr(), zero.ptr(), Py_GT);
    rt::check(positive >= 0);
    d["avg_circuits_per_call"] = positive ? rt::steal_or_throw(PyNumber_TrueDivide(circuits.ptr(), calls.ptr())) : zero;
    return d;
}

// ------------------------------------------------------------------ requests

long long response_cap(nb::handle self) {
    // An instance without the attribute gets the default. A value below 1 is an error, since it
    // would refuse even a one-byte answer.
    nb::object v = rt::optional_attr(self, "max_response_bytes");
    if (!v.is_valid()) return kDefaultMaxResponseBytes;
    long long n = rt::as_int(v, "max_response_bytes");
    if (n < 1) rt::raise_value_error("max_response_bytes must be at least 1, got " + std::to_string(n));
    return n;
}

std::string cap_text(long long n) {
    // 67108864 reads as "64 MiB"; a value that is not a whole number of MiB, such as 1500000, is
    // given in bytes.
    if (n >= (1LL << 20) && n % (1LL << 20) == 0) return std::to_string(n >> 20) + " MiB";
    return std::to_string(n) + " bytes";
}

[[noreturn]] void raise_too_large(const std::string &what, long long cap) {
    // A payload error is neither a status error nor a connection error, so submit_with_retry does
    // not repeat the request. The job may exist even though its answer was too long to read.
    rt::raise(S.payload_error.ptr(),
              "The answer to " + what + " is larger than the " + cap_text(cap) + " limit (max_response_bytes)");
}

// aiohttp's total timeout ends the call with an empty TimeoutError.
[[noreturn]] void raise_timed_out(nb::handle self, const std::string &what, nb::handle cause) {
    nb::object limit = rt::getattr(self, N.timeout).attr("total");
    std::string text_ = what + " did not complete within its timeout";
    if (!limit.is_none()) text_ += " of " + rt::str(limit) + " s";
    nb::object exc = rt::steal_or_throw(PyObject_CallOneArg(PyExc_TimeoutError, text(text_).ptr()));
    // Both setters take over a reference, so each is given a new one. The result looks like
    // Python's "raise ... from cause" and keeps the original error in the traceback.
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    rt::raise_object(exc);
}

// application/json and application/<x>+json, as aiohttp's json() accepts.
bool json_type(const std::string &ct) {
    // "application/json" and "application/problem+json" pass, "text/html" does not. The 12 below
    // is the length of "application/".
    if (ct.rfind("application/", 0) != 0) return false;
    std::string sub = ct.substr(12);
    return sub == "json" || (sub.size() > 5 && sub.compare(sub.size() - 5, 5, "+json") == 0);
}

// The one path of every request (submit, poll, results, cancel): sends it,
// raises for an error status, reads the answer up to max_response_bytes and
// decodes it as JSON when asked. Every error that leaves here carries the
// request's headers without the credential.
Coro fetch(nb::object self, std::string method, std::string url, nb::object body, bool want_json) {
    // The cap is read before the request goes out, so an invalid setting fails without creating a
    // job.
    long long cap = response_cap(self);
    std::string what = method + " " + url;
    nb::object session = rt::getattr(self, N.session);
    // An object without a value means no body; polling, results and cancellation send none.
    nb::object requesting = body.is_valid() ? session.attr("request")(text(method), text(url), "json"_a = body)
                                            : session.attr("request")(text(method), text(url));
    nb::object resp;
    try {
        resp = co_await requesting;
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_TimeoutError)) raise_timed_out(self, what, e.value());
        redact(e.value());
        throw;
    }
    nb::object data = nb::none();
    // The error is kept instead of thrown at once, so that success and failure both pass the
    // single release below and the connection goes back to the pool.
    std::exception_ptr failure;
    try {
        resp.attr("raise_for_status")();
        nb::object length = resp.attr("content_length");
        // content_length is None when the server does not declare a length; the running total in
        // the loop then enforces the cap alone.
        if (PyLong_Check(length.ptr())) {
            long long n = PyLong_AsLongLong(length.ptr());
            // A declared length too big for 64 bits is treated as just over the cap, so it ends in
            // the same refusal.
            if (n == -1 && PyErr_Occurred()) PyErr_Clear(), n = cap + 1;
            if (n > cap) raise_too_large(what, cap);
        }
        nb::object content = resp.attr("content");
        nb::list parts;
        long long total = 0;
        for (;;) {
            // Reads at most 64 KiB at a time; an empty chunk marks the end of the body.
            nb::object reading = content.attr("read")(nb::int_(1 << 16));
            nb::object chunk = co_await reading;
            if (!PyBytes_Check(chunk.ptr())) rt::raise_type_error("response chunk must be bytes");
            Py_ssize_t got = PyBytes_GET_SIZE(chunk.ptr());
            if (got == 0) break;
            // Counts the bytes actually received, because a declared length can be missing or
            // differ from the decompressed size. The check comes before the append, so no more
            // than the cap is collected.
            total += got;
            if (total > cap) raise_too_large(what, cap);
            parts.append(chunk);
        }
        // Without want_json the body is read and dropped and the result is None, as for
        // cancellation.
        if (want_json) {
            std::string ct = rt::str(resp.attr("content_type"));
            if (!json_type(ct))
                rt::raise_object(S.content_type_error.get()(
                    resp.attr("request_info"), resp.attr("history"), "status"_a = resp.attr("status"),
                    "message"_a = text("Attempt to decode JSON with unexpected mimetype: " + ct),
                    "headers"_a = resp.attr("headers")));
            // The chunks are joined before decoding, because a multi-byte character can be split
            // between two of them.
            nb::object raw = nb::bytes("").attr("join")(parts);
            nb::object decoded = raw.attr("decode")(resp.attr("get_encoding")());
            // A blank answer yields None instead of a JSON error.
            if (!rt::str(decoded.attr("strip")()).empty()) data = S.json_loads.get()(decoded);
        }
    } catch (nb::python_error &e) {
        redact(e.value());
        failure = std::current_exception();
    }
    resp.attr("release")();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_TimeoutError)) raise_timed_out(self, what, e.value());
            throw;
        }
    }
    co_return data;
}

// ------------------------------------------------------------------ submission

// One request: POST the job, return its id.
LUMORA_ARGS(SubmitArgs, self, circuit, target, shots, name);
Coro submit_single(Args a) {
    using P = SubmitArgs;
    nb::handle self = a.self();
    // The conversion is done again here although submit_concurrent has checked the batch, because
    // that pass discards its results. Position -1 keeps circuit numbers out of the error text.
    nb::object input = wire_input(a[P::circuit], -1);
    nb::dict body;
    body["backend"] = a[P::target];
    body["shots"] = a[P::shots];
    body["name"] = a[P::name];
    body["input"] = input;
    body["type"] = "ionq.circuit.v1";
    std::string url = rt::str(rt::getattr(self, N.base_url)) + "/jobs";
    Coro sending = fetch(nb::borrow(self), "POST", url, body, true);
    nb::object data = co_await std::move(sending);
    // An answer without an id raises. submit_with_retry then treats the job as possibly created,
    // since the server did accept the request.
    nb::object id = rt::steal_or_throw(PyObject_GetItem(data.ptr(), text("id").ptr()));
    if (!PyUnicode_Check(id.ptr()))
        rt::raise_type_error(std::string("Job id must be str, got ") + Py_TYPE(id.ptr())->tp_name);
    co_return id;
}

// Repeating a request that may already have created a job could create a
// second, billed one. Only answers that say nothing was done (429, 503) and
// failures before the request went out (DNS, connect) are tried again.
bool may_retry(nb::handle err) {
    if (rt::is_instance(err, S.response_error)) {
        nb::object status = rt::optional_attr(err, "status");
        // A missing or non-integer status counts as 0, which is not retried.
        long long code = status.is_valid() && PyLong_Check(status.ptr()) ? PyLong_AsLongLong(status.ptr()) : 0;
        if (code == -1 && PyErr_Occurred()) throw nb::python_error();
        return code == 429 || code == 503;
    }
    return rt::is_instance(err, S.connection_timeout_error) || rt::is_instance(err, S.connector_error);
}

// A refusal (4xx) created nothing; any other failure after sending may have.
bool refused(nb::handle err) {
    // A wrong content type is found after the status check has passed, so it says nothing about a
    // refusal although it is a kind of response error.
    if (!rt::is_instance(err, S.response_error) || rt::is_instance(err, S.content_type_error)) return false;
    nb::object status = rt::optional_attr(err, "status");
    long long code = status.is_valid() && PyLong_Check(status.ptr()) ? PyLong_AsLongLong(status.ptr()) : 0;
    if (code == -1 && PyErr_Occurred()) throw nb::python_error();
    return code >= 400 && code < 500;
}

// Reads the setting anew on each call, converts it to an integer and raises if it does not fit 64
// bits.
long long retry_setting(nb::handle self) {
    nb::object v = rt::convert_int(rt::getattr(self, N.retry_attempts), "retry_attempts");
    long long n = PyLong_AsLongLong(v.ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

// Sends one circuit and sorts a failure into three kinds: repeatable, refused, or possibly
// created. Repeatable failures are tried again until the attempts run out; the others are raised
// at once with the cause logged.
Coro submit_with_retry(Args a) {
    using P = SubmitArgs;
    nb::handle self = a.self();
    long long attempts = retry_setting(self);
    if (attempts < 1) rt::raise_value_error("retry_attempts must be at least 1");
    for (long long attempt = 0; attempt < attempts; ++attempt) {
        // Called through the instance, so an overridden _submit_single is the one being retried.
        nb::object sending =
            call(self, N._submit_single, a[P::circuit].ptr(), a[P::target].ptr(), a[P::shots].ptr(), a[P::name].ptr());
        nb::object err;
        try {
            nb::object id = co_await sending;
            co_return id;
        } catch (nb::python_error &e) {
            // A cancellation is not an ordinary exception and leaves immediately, without a retry
            // or a note.
            if (!e.matches(PyExc_Exception)) throw;
            // The error is carried out of the handler because C++ does not allow co_await inside a
            // catch block, and the wait below needs one.
            err = nb::borrow(e.value());
        }
        // fetch has cleaned its own errors, but an overridden _submit_single may raise one that
        // did not pass through it.
        redact(err);
        std::string msg = error_text(err, self);
        // Status 429 is repeated, 400 is a refusal that created nothing, and 500 may have left a
        // job behind, so it gets the note and is not repeated.
        const bool retry = may_retry(err), created = !retry && !refused(err);
        if (created)
            err.attr("add_note")(text("Job " + rt::str(a[P::name]) +
                                      " may have been created at IonQ: the request was not repeated; check the job "
                                      "list before submitting it again"));
        long long last = retry_setting(self) - 1;
        // Tested before the kind of failure, so on the last attempt a refusal is also logged as
        // failed after that many attempts.
        if (attempt >= last) {
            logger.error("Submission failed after " + rt::str(rt::getattr(self, N.retry_attempts)) + " attempts");
            rt::raise_object(err);
        }
        if (!retry) {
            logger.error(std::string(created ? "Submission not retried, the request may have created a job: "
                                             : "Submission refused, not retried: ") +
                         msg);
            rt::raise_object(err);
        }
        // Doubles from one second: three attempts wait 1 and then 2 seconds. The cap of 62 keeps
        // the value within the 64-bit integer used for the log line.
        double wait = std::ldexp(1.0, (int) std::min<long long>(attempt, 62));
        logger.warning("Submission failed (attempt " + std::to_string(attempt + 1) + "), retrying in " +
                       std::to_string((long long) wait) + "s: " + msg);
        nb::object sleeping = sleep_for(wait);
        co_await sleeping;
    }
    rt::raise_runtime_error("Submission made no attempt");
}

LUMORA_ARGS(BatchArgs, self, circuits, target, shots, name_prefix);
Coro submit_concurrent(Args a) {
    using P = BatchArgs;
    nb::handle self = a.self();
    // A snapshot fixes the batch, so changes to the caller's list during the awaits cannot shift
    // positions or drop circuits still in use.
    nb::object circuits = rt::snapshot(a[P::circuits]);
    Py_ssize_t n = PyList_GET_SIZE(circuits.ptr());
    // Every circuit is checked before any request: the types first, then the wire
    // form, which may take a while for a long batch.
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle c = PyList_GET_ITEM(circuits.ptr(), i);
        // The exact type is required here, so a subclass of dict is refused too.
        if (!PyDict_CheckExact(c.ptr())) rt::raise_arg_type("circuit", "dict", c, PyDict_Check(c.ptr()));
    }
    rt::Pacer pace;
    for (Py_ssize_t i = 0; i < n; ++i) {
        co_await pace;
        // The converted circuit is thrown away; the call is made for its errors. A bad gate in the
        // last circuit thus stops the batch before the first job is created, and the error gives
        // the circuit's position.
        wire_input(PyList_GET_ITEM(circuits.ptr(), i), i);
    }
    std::string prefix = rt::str(a[P::name_prefix]);
    nb::object target = nb::borrow(a[P::target]), shots = nb::borrow(a[P::shots]);
    // Captures locals of this coroutine by reference, which is valid because gather_paced is
    // awaited before they go out of scope. With the prefix "batch" the jobs are named batch_0,
    // batch_1 and so on.
    auto submit_one = [&](size_t i) {
        nb::str name = text(prefix + "_" + std::to_string(i));
        return call(self, N._submit_single_with_retry, PyList_GET_ITEM(circuits.ptr(), (Py_ssize_t) i), target.ptr(),
                    shots.ptr(), name.ptr());
    };
    Coro running = gather_paced((size_t) n, submit_one);
    nb::object outcomes = co_await std::move(running);
    outcomes = rt::snapshot(outcomes);
    nb::list ids;
    // Position of the first failure in input order, which need not be the first in time.
    Py_ssize_t failed = -1;
    std::vector<nb::object> accepted;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(outcomes.ptr()); ++i) {
        nb::handle o = PyList_GET_ITEM(outcomes.ptr(), i);
        if (PyExceptionInstance_Check(o.ptr())) {
            if (failed < 0) failed = i;
        } else {
            ids.append(o);
            accepted.push_back(nb::borrow(o));
        }
    }
    // The ids are handed out only when the whole batch succeeded, so they line up with the
    // circuits by index.
    if (failed < 0) co_return ids;

    nb::object err = nb::borrow(PyList_GET_ITEM(outcomes.ptr(), failed));
    logger.error("Circuit " + std::to_string(failed) + " submission failed: " + error_text(err, self));
    if (!accepted.empty()) {
        // The batch is refused as a whole: jobs already created would run on, billed and unseen.
        logger.warning("Canceling " + std::to_string(accepted.size()) + " jobs accepted before the batch failed");
        // A job URL can be formed only from a text id. An overridden submit method may return
        // something else, which is left out here.
        std::vector<nb::object> to_cancel;
        for (auto &id : accepted)
            if (PyUnicode_Check(id.ptr())) to_cancel.push_back(id);
        // Errors from cancelling come back as results, so one failed cancellation does not stop
        // the others.
        auto cancel_one = [&](size_t i) { return call(self, N._cancel_single_job, to_cancel[i].ptr()); };
        Coro canceling = gather_paced(to_cancel.size(), cancel_one);
        nb::object results = co_await std::move(canceling);
        results = rt::snapshot(results);
        std::string done, refused;
        // Separate index into results, which holds entries for the text ids alone. It must not
        // advance for an id that was skipped.
        size_t j = 0;
        for (auto &id : accepted) {
            if (!PyUnicode_Check(id.ptr())) continue;
            nb::handle r = PyList_GET_ITEM(results.ptr(), (Py_ssize_t) j++);
            std::string sid = rt::str(id);
            if (PyExceptionInstance_Check(r.ptr()))
                refused += (refused.empty() ? "" : "; ") + sid + " (" + error_text(r, self) + ")";
            else done += (done.empty() ? "" : ", ") + sid;
        }
        std::string note = "Jobs accepted before the failure were canceled: " + (done.empty() ? "none" : done);
        if (!refused.empty()) note += "; cancellation failed for: " + refused;
        // The note tells the caller which jobs were cancelled and which may still be running. It
        // contains foreign error text, hence the scrub before it is attached.
        err.attr("add_note")(text(scrub(note, self)));
    }
    rt::raise_object(err);
}

// Adds as Python integers, so the counters cannot overflow.
nb::object add(nb::handle a, long long n) {
    nb::object k = nb::int_(n);
    return rt::steal_or_throw(PyNumber_Add(a.ptr(), k.ptr()));
}

Coro submit_batch(Args a) {
    using P = BatchArgs;
    nb::handle self = a.self();
    Py_ssize_t n = PyList_GET_SIZE(a[P::circuits].ptr());
    // An empty batch returns before a session is opened. It also keeps n from being zero in the
    // per-circuit time below.
    if (n == 0) co_return nb::list();
    nb::object ensuring = call(self, N._ensure_session);
    co_await ensuring;
    auto start = Clock::now();
    logger.info("Submitting batch of " + std::to_string(n) + " circuits to " + rt::str(a[P::target]) +
                " (shots=" + rt::str(a[P::shots]) + ")");
    nb::object submitting = call(self, N._submit_concurrent, a[P::circuits].ptr(), a[P::target].ptr(),
                                 a[P::shots].ptr(), a[P::name_prefix].ptr());
    // Raises if a circuit failed, in which case the counters below stay unchanged.
    nb::object ids = co_await submitting;
    double ms = seconds_since(start) * 1000.0;
    // Read after the await, with no suspension before the write, so overlapping batches add up
    // correctly.
    rt::setattr(self, N.total_circuits_submitted, add(rt::getattr(self, N.total_circuits_submitted), n));
    // Counts one call per circuit; retries, polls and cancellations are not included.
    rt::setattr(self, N.total_api_calls, add(rt::getattr(self, N.total_api_calls), n));
    logger.info("Batch submission complete: " + std::to_string(n) + " circuits, " + rt::fixed(ms, 2) + "ms total, " +
                rt::fixed(ms / (double) n, 2) + "ms per circuit");
    co_return ids;
}

// ------------------------------------------------------------------ polling

LUMORA_ARGS(JobArgs, self, job_id);
Coro get_job_status(Args a) {
    nb::handle self = a.self();
    Coro fetching = fetch(nb::borrow(self), "GET", job_url(self, a[JobArgs::job_id]), nb::object(), true);
    nb::object data = co_await std::move(fetching);
    nb::object status = rt::steal_or_throw(PyObject_GetItem(data.ptr(), text("status").ptr()));
    // Looks the enum member up by its value. A status text the enum does not know raises
    // ValueError, which poll_single_job logs and then polls again.
    co_return S.job_status.get()(status);
}

LUMORA_ARGS(JobResultArgs, self, job_id, status);
// Builds the record for a job whose final status is already known. Completed jobs get measurements
// and a time, failed ones an error if the record has it, and cancelled ones just their id and
// status.
Coro get_job_result(Args a) {
    using P = JobResultArgs;
    nb::handle self = a.self(), job_id = a[P::job_id], status = a[P::status];
    std::string url = job_url(self, job_id);
    Coro fetching = fetch(nb::borrow(self), "GET", url, nb::object(), true);
    nb::object job = co_await std::move(fetching);
    if (!PyDict_Check(job.ptr())) rt::raise_type_error("Job record must be a JSON object");
    nb::object measurements = nb::none(), exec_ms = nb::none(), error = nb::none();
    if (rt::equal(status, S.completed.get())) {
        nb::object data = rt::dict_get(job, "data");
        if (data.is_valid()) {
            // An older job form carries its histogram inline.
            nb::object hist = PyDict_Check(data.ptr()) ? rt::dict_get(data, "histogram") : nb::object();
            // Inline data without a histogram gives an empty dict, not None, so a completed job
            // still has measurements to iterate over.
            measurements = hist.is_valid() ? hist : nb::object(nb::dict());
            if (nb::object t = rt::dict_get(job, "execution_time"); t.is_valid()) exec_ms = t;
        } else {
            // Without inline data the probabilities need a second request. The job record is still
            // used, since counts_from takes the shots and the qubit count from it.
            Coro reading = fetch(nb::borrow(self), "GET", url + "/results/probabilities", nb::object(), true);
            nb::object probs = co_await std::move(reading);
            measurements = counts_from(probs, job, job_id);
            if (nb::object t = rt::dict_get(job, "execution_duration_ms"); t.is_valid()) exec_ms = t;
        }
    } else if (rt::equal(status, S.failed.get())) {
        nb::object failure = rt::dict_get(job, "failure");
        // A failure entry of another shape is skipped, and the record then has no error text.
        if (failure.is_valid() && PyDict_Check(failure.ptr()))
            if (nb::object e = rt::dict_get(failure, "error"); e.is_valid()) error = e;
    }
    co_return new_record(job_id, status, measurements, error, exec_ms);
}

// Decides when polling may stop; the remaining states, ready, submitted and running, mean another
// wait.
bool is_terminal(nb::handle status) {
    return rt::equal(status, S.completed.get()) || rt::equal(status, S.failed.get()) ||
           rt::equal(status, S.canceled.get());
}

LUMORA_ARGS(PollArgs, self, job_id, polling_interval, timeout);
// Asks for the status until the job is final, then fetches its result. Both steps go through the
// instance and share one handler, so a failure while fetching the result also leads back to
// another poll.
Coro poll_single_job(Args a) {
    nb::handle self = a.self(), job_id = a[PollArgs::job_id];
    double timeout = a.to_double(PollArgs::timeout);
    double interval = a.to_double(PollArgs::polling_interval);
    auto start = Clock::now();
    for (;;) {
        // Checked between polls, so a request or sleep under way can run past the limit. Running
        // out of time gives a FAILED record instead of an exception, and the job itself is not
        // cancelled.
        if (seconds_since(start) > timeout) {
            nb::object none = nb::none();
            co_return new_record(job_id, S.failed.get(), none, text("Timeout after " + rt::repr_float(timeout) + "s"),
                                 none);
        }
        nb::object err;
        try {
            nb::object asking = call(self, N._get_job_status, job_id.ptr());
            nb::object status = co_await asking;
            if (is_terminal(status)) {
                nb::object fetching = call(self, N._get_job_result, job_id.ptr(), status.ptr());
                nb::object record = co_await fetching;
                co_return record;
            }
        } catch (nb::python_error &e) {
            // Cancelling the task ends the polling at once; ordinary errors count as temporary
            // until the timeout.
            if (!e.matches(PyExc_Exception)) throw;
            err = nb::borrow(e.value());
        }
        if (err.is_valid()) {
            logger.error("Error polling job " + rt::str(job_id) + ": " + error_text(err, self));
            // Drops the exception before the sleep, so it and its traceback are not kept alive
            // during the wait.
            err.reset();
            // After an error the interval stays the same; it grows after successful polls that
            // find the job unfinished.
            nb::object sleeping = sleep_for(interval);
            co_await sleeping;
        } else {
            nb::object sleeping = sleep_for(interval);
            co_await sleeping;
            // Starting from 0.2 the waits are 0.2, 0.3, 0.45, 0.675 and so on up to 5 seconds. A
            // starting interval above 5 is used once and then drops to 5.
            interval = std::min(interval * kGrowth, kMaxInterval);
        }
    }
}

LUMORA_ARGS(ResultsArgs, self, job_ids, polling_interval, timeout);
// Polls the jobs side by side and returns the records in the order of the ids. The timeout is
// handed to each job, whose clock starts when its own polling starts.
Coro get_results_parallel(Args a) {
    using P = ResultsArgs;
    nb::handle self = a.self();
    nb::object ensuring = call(self, N._ensure_session);
    co_await ensuring;
    auto start = Clock::now();
    // Fixes the ids, so that results can be matched to them by index after the awaits.
    nb::object ids = rt::snapshot(a[P::job_ids]);
    Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    logger.info("Polling for " + std::to_string(n) + " job results...");
    nb::object interval = nb::borrow(a[P::polling_interval]), timeout = nb::borrow(a[P::timeout]);
    auto poll_one = [&](size_t i) {
        return call(self, N._poll_single_job, PyList_GET_ITEM(ids.ptr(), (Py_ssize_t) i), interval.ptr(),
                    timeout.ptr());
    };
    Coro running = gather_paced((size_t) n, poll_one);
    nb::object outcomes = co_await std::move(running);
    outcomes = rt::snapshot(outcomes);
    nb::list records;
    long long completed = 0;
    rt::Pacer pace;
    // Bounded by both lengths, because each outcome is paired with the id at the same index.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(outcomes.ptr()) && i < n; ++i) {
        co_await pace;
        nb::object o = nb::borrow(PyList_GET_ITEM(outcomes.ptr(), i));
        nb::handle id = PyList_GET_ITEM(ids.ptr(), i);
        if (PyExceptionInstance_Check(o.ptr())) {
            // Cancellation and similar exceptions end the whole call; turning them into a record
            // would hide them.
            if (!is_ordinary_error(o)) rt::raise_object(o);
            std::string msg = error_text(o, self);
            logger.error("Job " + rt::str(id) + " polling failed: " + msg);
            nb::object none = nb::none();
            // An ordinary failure becomes a FAILED record with the scrubbed message, so one job
            // cannot cost the caller the results of the others.
            o = new_record(id, S.failed.get(), none, text(msg), none);
        }
        // An overridden _poll_single_job may return an object without a status; it is still passed
        // on, just not counted as completed.
        nb::object status = rt::optional_attr(o, "status");
        if (status.is_valid() && rt::equal(status, S.completed.get())) ++completed;
        records.append(o);
    }
    double ms = seconds_since(start) * 1000.0;
    logger.info("Polling complete: " + std::to_string(completed) + "/" + std::to_string(n) + " successful, " +
                rt::fixed(ms, 2) + "ms total");
    co_return records;
}

// ------------------------------------------------------------------ cancellation

// v0.4 cancels with PUT .../status/cancel (DELETE would remove the record).
Coro cancel_single_job(Args a) {
    nb::handle self = a.self();
    // The answer is not decoded, so an empty or non-JSON body is no error here; an error status
    // still raises.
    Coro sending =
        fetch(nb::borrow(self), "PUT", job_url(self, a[JobArgs::job_id]) + "/status/cancel", nb::object(), false);
    co_await std::move(sending);
    co_return nb::none();
}

LUMORA_ARGS(CancelArgs, self, job_ids);
// Cancels the jobs side by side. Ordinary failures are logged and not raised, so a caller learns
// of them from the log alone, unlike with a failed submission, where they end up in the note.
Coro cancel_jobs(Args a) {
    nb::handle self = a.self();
    // Taken before the first await, so the list cancelled is the one passed in even if the caller
    // changes it meanwhile.
    nb::object ids = rt::snapshot(a[CancelArgs::job_ids]);
    Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    nb::object ensuring = call(self, N._ensure_session);
    co_await ensuring;
    auto cancel_one = [&](size_t i) {
        return call(self, N._cancel_single_job, PyList_GET_ITEM(ids.ptr(), (Py_ssize_t) i));
    };
    Coro running = gather_paced((size_t) n, cancel_one);
    nb::object outcomes = co_await std::move(running);
    outcomes = rt::snapshot(outcomes);
    long long accepted = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(outcomes.ptr()) && i < n; ++i) {
        nb::handle o = PyList_GET_ITEM(outcomes.ptr(), i);
        if (PyExceptionInstance_Check(o.ptr())) {
            // An exception outside the ordinary ones is passed on instead of being logged as a
            // failed cancellation.
            if (!is_ordinary_error(o)) rt::raise_object(o);
            logger.warning("Failed to cancel job " + rt::str(PyList_GET_ITEM(ids.ptr(), i)) + ": " +
                           error_text(o, self));
        } else {
            ++accepted;
        }
    }
    logger.info("Canceled " + std::to_string(accepted) + " jobs");
    co_return nb::none();
}

// ------------------------------------------------------------------ example

nb::object bell_circuit() {
    // A Hadamard on qubit 0 followed by a CNOT onto qubit 1 gives a Bell state, whose ideal
    // results are 00 and 11 in equal parts.
    nb::dict h, cnot, c;
    h["gate"] = "h";
    h["target"] = 0;
    cnot["gate"] = "cnot";
    cnot["control"] = 0;
    cnot["target"] = 1;
    nb::list gates;
    gates.append(h);
    gates.append(cnot);
    c["qubits"] = 2;
    c["circuit"] = gates;
    return c;
}

// The three arguments of __aexit__. They stay None when the body of the example succeeds, as
// Python's own "async with" passes them.
struct Raised {
    nb::object type = nb::none(), value = nb::none(), tb = nb::none();
};

Coro example_batch_submission(Args) {
    nb::object key = S.os_environ.get().attr("get")("IONQ_API_KEY");
    // Covers an unset and an empty variable alike, and stops before a client is created.
    if (key.is_none() || !rt::truthy(key))
        rt::raise_runtime_error("Set IONQ_API_KEY to run the example: it never sends a built-in key");
    nb::object url = S.os_environ.get().attr("get")("IONQ_API_URL");
    if (url.is_none() || !rt::truthy(url)) url = nb::str(kDefaultUrl);
    nb::list circuits;
    for (int i = 0; i < 20; ++i) circuits.append(bell_circuit());
    // Looked up on the module at run time, so a class rebound there is the one used.
    nb::object client = globals("IonQConcurrentClient")(key, "max_connections"_a = 5, "base_url"_a = url);
    nb::object entering = call(client, N.__aenter__);
    nb::object managed = co_await entering;
    Raised raised;
    std::exception_ptr failure;
    // Written out by hand as an "async with" block: the error is saved, __aexit__ is awaited and
    // the error is raised again. The saving is needed because co_await is not allowed in a catch
    // block.
    try {
        nb::object submitting = managed.attr("submit_batch")(circuits, "target"_a = "simulator", "shots"_a = 1000);
        nb::object ids = co_await submitting;
        nb::object polling = managed.attr("get_results_parallel")(ids);
        nb::object results = co_await polling;
        long long completed = 0;
        for (nb::handle r : results)
            if (rt::equal(r.attr("status"), S.completed.get())) ++completed;
        logger.info("Completed " + std::to_string(completed) + " circuits");
    } catch (nb::python_error &e) {
        raised.type = nb::borrow(e.type());
        raised.value = nb::borrow(e.value());
        // The traceback can be missing, and None has to stand in for it because its pointer is
        // passed on below.
        raised.tb = e.traceback().is_valid() ? nb::borrow(e.traceback()) : nb::none();
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs on success and on failure, so the session is closed before an error reaches the caller.
    nb::object leaving = call(client, N.__aexit__, raised.type.ptr(), raised.value.ptr(), raised.tb.ptr());
    co_await leaving;
    if (failure) std::rethrow_exception(failure);
    co_return nb::none();
}

// ------------------------------------------------------------------ module

const char *kModuleDoc = "IonQ concurrent REST client.\n\n"
                         "Submits every circuit of a batch as its own job request to IonQ's REST API\n"
                         "v0.4, all requests in flight together over one pooled aiohttp session, each\n"
                         "retried with waits of 1, 2, 4, ... seconds; polls the jobs in parallel with a\n"
                         "growing wait and returns one BatchJobResult per job in input order.\n\n"
                         "Circuits are IonQ JSON circuits ({\"qubits\", \"circuit\"}) with angles in\n"
                         "radians; at the wire, native phases are sent in turns and MS angles as\n"
                         "fractions of pi, as IonQ expects.";

} // namespace

LUMORA_MODULE(fanburst, m) {
    // Binds the module first, since the example finds the client class through it.
    globals.bind(m);
    N.intern_all();
    (void) Keys::get();
    m.attr("__doc__") = kModuleDoc;
    nb::object aiohttp = rt::import("aiohttp"); // required: no fallback
    nb::object asyncio = rt::import("asyncio");
    S.aiohttp.set(aiohttp);
    S.asyncio.set(asyncio);
    // Makes the imported module visible as a module attribute. The code here uses the copy in S,
    // so rebinding the attribute does not redirect it.
    m.attr("aiohttp") = aiohttp;
    m.attr("asyncio") = asyncio;
    m.attr("logging") = rt::import("logging");
    m.attr("time") = rt::import("time");
    nb::object typing = rt::import("typing");
    for (const char *n : {"Any", "Dict", "List", "Optional"}) m.attr(n) = typing.attr(n);
    m.attr("logger") = logger.logger();
    S.os_environ.set(rt::import("os").attr("environ"));
    nb::object parse = rt::import("urllib.parse");
    S.urlsplit.set(parse.attr("urlsplit"));
    S.quote.set(parse.attr("quote"));
    S.ip_address.set(rt::import("ipaddress").attr("ip_address"));
    nb::object multidict = rt::import("multidict");
    S.cimultidict.set(multidict.attr("CIMultiDict"));
    S.cimultidict_proxy.set(multidict.attr("CIMultiDictProxy"));
    // These error classes drive the decisions in redact, may_retry and refused. An aiohttp without
    // one of them fails at import, not in the middle of a submission.
    S.content_type_error.set(aiohttp.attr("ContentTypeError"));
    S.response_error.set(aiohttp.attr("ClientResponseError"));
    S.connection_timeout_error.set(aiohttp.attr("ConnectionTimeoutError"));
    S.connector_error.set(aiohttp.attr("ClientConnectorError"));
    S.request_info.set(aiohttp.attr("RequestInfo"));
    S.payload_error.set(aiohttp.attr("ClientPayloadError"));
    S.json_loads.set(rt::import("json").attr("loads"));

    nb::object enum_mod = rt::import("enum");
    {
        rt::ClassBuilder cb(m, "JobStatus", {enum_mod.attr("Enum")}, "IonQ job status states");
        // The values are matched against the status text in the job record, so they must be
        // spelled exactly as the API sends them.
        cb.attr("READY", nb::str("ready"))
            .attr("SUBMITTED", nb::str("submitted"))
            .attr("RUNNING", nb::str("running"))
            .attr("COMPLETED", nb::str("completed"))
            .attr("CANCELED", nb::str("canceled"))
            .attr("FAILED", nb::str("failed"));
        nb::object cls = cb.build();
        S.job_status.set(cls);
        // The members are taken from the finished class, so comparisons with statuses made by
        // calling the class find equal objects.
        S.completed.set(cls.attr("COMPLETED"));
        S.failed.set(cls.attr("FAILED"));
        S.canceled.set(cls.attr("CANCELED"));
    }
    {
        rt::ClassBuilder cb(m, "BatchJobResult", {}, "Result from batch job execution");
        // The first two fields are required and the others default to None; new_record passes the
        // first two by position, so their order matters.
        cb.field("job_id", "str")
            .field("status", "JobStatus")
            .field("measurements", "Optional[Dict[str, int]]", nb::none())
            .field("error", "Optional[str]", nb::none())
            .field("execution_time_ms", "Optional[float]", nb::none());
        S.batch_result.set(cb.build_dataclass());
    }

    rt::ClassBuilder cb(m, "IonQConcurrentClient", {},
                        "Concurrent IonQ REST client: one pooled aiohttp session, one job request per\n"
                        "circuit, all in flight together, jobs polled in parallel.\n\n"
                        "Args:\n"
                        "    api_key: IonQ API key\n"
                        "    max_connections: Maximum concurrent connections\n"
                        "    timeout: Request timeout in seconds\n"
                        "    retry_attempts: Number of retry attempts\n"
                        "    base_url: IonQ API base URL");
    // The underscored coroutines are registered as methods too, because the code calls them
    // through the instance and a subclass can replace a single step.
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("api_key", Kind::Str), Arg("max_connections", Kind::Int).def(5),
                                 Arg("timeout", Kind::FloatStrict).def(120.0), Arg("retry_attempts", Kind::Int).def(3),
                                 Arg("base_url", Kind::Str).def(kDefaultUrl)}),
              client_init, "Store the settings; no connection is made until the first request.")
        .coroutine("__aenter__", {}, aenter, "Async context manager entry")
        .coroutine("__aexit__", {Arg("exc_type"), Arg("exc_val"), Arg("exc_tb")}, aexit, "Async context manager exit")
        .coroutine("_ensure_session", {}, ensure_session, "Ensure aiohttp session exists")
        .coroutine("close", {}, close_client, "Close the session and cleanup")
        .method("get_stats", {}, get_stats, "Get client statistics")
        .coroutine("submit_batch",
                   rt::sig<BatchArgs>({Arg("circuits", Kind::List), Arg("target", Kind::Str).def("simulator"),
                                       Arg("shots", Kind::Int).def(1000), Arg("name_prefix", Kind::Str).def("batch")}),
                   submit_batch,
                   "Submit a batch of circuits concurrently.\n\n"
                   "Args:\n"
                   "    circuits: List of circuit dictionaries (IonQ JSON format)\n"
                   "    target: Target backend (simulator, qpu.aria-1, etc.)\n"
                   "    shots: Number of measurement shots\n"
                   "    name_prefix: Prefix for job names\n\n"
                   "Returns:\n"
                   "    List of job IDs (in same order as circuits)")
        .coroutine("_submit_concurrent",
                   rt::sig<BatchArgs>({Arg("circuits", Kind::List), Arg("target", Kind::Str), Arg("shots", Kind::Int),
                                       Arg("name_prefix", Kind::Str)}),
                   submit_concurrent, "Submit circuits concurrently using connection pool")
        .coroutine("_submit_single_with_retry",
                   rt::sig<SubmitArgs>({Arg("circuit", Kind::Dict), Arg("target", Kind::Str), Arg("shots", Kind::Int),
                                        Arg("name", Kind::Str)}),
                   submit_with_retry, "Submit single circuit with retry logic")
        .coroutine("_submit_single",
                   rt::sig<SubmitArgs>({Arg("circuit", Kind::Dict), Arg("target", Kind::Str), Arg("shots", Kind::Int),
                                        Arg("name", Kind::Str)}),
                   submit_single, "Submit single circuit to IonQ API")
        .coroutine("get_results_parallel",
                   rt::sig<ResultsArgs>({Arg("job_ids", Kind::List), Arg("polling_interval", Kind::Float).def(0.2),
                                         Arg("timeout", Kind::Float).def(120.0)}),
                   get_results_parallel,
                   "Fetch results for multiple jobs in parallel.\n\n"
                   "Strategy:\n"
                   "    - Poll all jobs concurrently\n"
                   "    - Use exponential backoff\n"
                   "    - Return as soon as all complete or timeout\n\n"
                   "Args:\n"
                   "    job_ids: List of job IDs\n"
                   "    polling_interval: Initial polling interval (seconds)\n"
                   "    timeout: Maximum wait time (seconds)\n\n"
                   "Returns:\n"
                   "    List of BatchJobResults (in same order as job_ids)")
        .coroutine("_poll_single_job",
                   rt::sig<PollArgs>(
                       {Arg("job_id", Kind::Str), Arg("polling_interval", Kind::Float), Arg("timeout", Kind::Float)}),
                   poll_single_job, "Poll single job until completion")
        .coroutine("_get_job_status", rt::sig<JobArgs>({Arg("job_id", Kind::Str)}), get_job_status,
                   "Get current job status")
        .coroutine("_get_job_result", rt::sig<JobResultArgs>({Arg("job_id", Kind::Str), Arg("status")}), get_job_result,
                   "Fetch complete job result")
        .coroutine("cancel_jobs", rt::sig<CancelArgs>({Arg("job_ids", Kind::List)}), cancel_jobs,
                   "Cancel multiple jobs concurrently")
        .coroutine("_cancel_single_job", rt::sig<JobArgs>({Arg("job_id", Kind::Str)}), cancel_single_job,
                   "Cancel single job");
    cb.build();

    rt::def_async(m, "example_batch_submission", {}, example_batch_submission, "Example of using IonQConcurrentClient");
}
