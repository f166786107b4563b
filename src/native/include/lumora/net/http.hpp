// Bounded calls through a requests.Session: one time limit for the whole call
// and a cap on the answer's size.
//
// requests (urllib3) applies its timeout to each socket read, so a server that
// trickles its status line, headers or body one byte at a time holds a call
// for as long as it likes. A watchdog thread shuts the socket down once the
// call's time is up; the connection classes installed on the session tell it
// which socket the calling thread is waiting on. Bodies are streamed and the
// read stops at the cap instead of holding whatever the server sends.
#pragma once
#include <lumora/runtime/runtime.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace lumora::net {

namespace nb = nanobind;

// Far above any job record, result or dataset split a service answers with.
inline constexpr long long kDefaultMaxResponseBytes = 64LL << 20;

using Clock = std::chrono::steady_clock;

inline std::string seconds_text(double s) {
    std::string t = rt::fixed(s, 1);
    if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
    return t;
}

inline std::string bytes_text(long long n) {
    if (n >= (1LL << 20) && n % (1LL << 20) == 0) return std::to_string(n >> 20) + " MiB";
    return std::to_string(n) + " bytes";
}

// A private handle on the socket a call waits on: shutting it down ends the
// wait without touching a descriptor that its owner may have closed and reused.
#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle kNoSocket = INVALID_SOCKET;
inline SocketHandle duplicate_socket(long long s) {
    WSAPROTOCOL_INFOW info;
    if (WSADuplicateSocketW((SOCKET) s, GetCurrentProcessId(), &info) != 0) return kNoSocket;
    return WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_OVERLAPPED);
}
inline void shutdown_socket(SocketHandle s) { ::shutdown(s, SD_BOTH); }
inline void close_socket(SocketHandle s) { ::closesocket(s); }
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
inline SocketHandle duplicate_socket(long long s) { return s >= 0 ? ::dup((int) s) : kNoSocket; }
inline void shutdown_socket(SocketHandle s) { ::shutdown(s, SHUT_RDWR); }
inline void close_socket(SocketHandle s) { ::close(s); }
#endif

class Watchdog {
public:
    explicit Watchdog(double seconds)
        : end_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e7)))) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            // Out of threads or address space: the caller sees what Python says then.
            PyErr_SetString(PyExc_RuntimeError, "can't start new thread");
            throw nb::python_error();
        }
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join(); // never takes the GIL: safe to join while holding it
        if (fd_ != kNoSocket) close_socket(fd_);
    }

    // Watches the socket behind `fd` from now on. A duplicate is kept, so the
    // shutdown never reaches a descriptor number the caller closed and reused.
    void watch(long long fd) {
        SocketHandle copy = fd >= 0 ? duplicate_socket(fd) : kNoSocket;
        std::lock_guard<std::mutex> lock(mu_);
        if (fd_ != kNoSocket) close_socket(fd_);
        fd_ = copy;
        if (fired_ && fd_ != kNoSocket) shutdown_socket(fd_);
    }
    bool fired() {
        std::lock_guard<std::mutex> lock(mu_);
        return fired_ || Clock::now() >= end_;
    }
    double remaining() const { return std::chrono::duration<double>(end_ - Clock::now()).count(); }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        if (cv_.wait_until(lock, end_, [this] { return stop_; })) return;
        fired_ = true;
        if (fd_ != kNoSocket) shutdown_socket(fd_);
    }

    Clock::time_point end_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false, fired_ = false;
    SocketHandle fd_ = kNoSocket;
    std::thread thread_;
};

// The watchdog of the call running on this thread, if any.
inline thread_local Watchdog *t_watchdog = nullptr;

struct WatchScope {
    Watchdog *previous = t_watchdog;
    explicit WatchScope(Watchdog &w) { t_watchdog = &w; }
    ~WatchScope() { t_watchdog = previous; }
    WatchScope(const WatchScope &) = delete;
    WatchScope &operator=(const WatchScope &) = delete;
};

struct Classes {
    rt::Immortal http_pool, https_pool, base_getresponse, timeout, request_error, session_cls;
};
inline Classes &classes() {
    static Classes c;
    return c;
}

// Connection.getresponse: hands the socket to this thread's watchdog before
// the status line and headers are read, and keeps it there for the body.
inline nb::object guarded_getresponse(rt::Args &a) {
    if (Watchdog *w = t_watchdog) {
        nb::object sock = rt::optional_attr(a.self(), "sock");
        if (sock.is_valid() && !sock.is_none()) {
            nb::object fd = sock.attr("fileno")();
            w->watch(PyLong_AsLongLong(fd.ptr()));
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }
    return classes().base_getresponse.get()(a.self());
}

inline void init_classes(const char *module_name) {
    Classes &c = classes();
    if (c.http_pool) return;
    nb::object conn = rt::import("urllib3.connection"), pool = rt::import("urllib3.connectionpool");
    nb::object exc = rt::import("requests.exceptions");
    c.timeout.set(exc.attr("Timeout"));
    c.request_error.set(exc.attr("RequestException"));
    c.session_cls.set(rt::import("requests").attr("Session"));
    c.base_getresponse.set(conn.attr("HTTPConnection").attr("getresponse"));
    rt::FunctionSpec spec;
    spec.name = "getresponse";
    spec.qualname = "GuardedConnection.getresponse";
    spec.module = module_name;
    spec.args = {rt::Arg("self")};
    nb::object getresponse = rt::make_function(std::move(spec), guarded_getresponse);
    nb::handle type = (PyObject *) &PyType_Type;
    auto make = [&](const char *conn_name, const char *pool_name, rt::Immortal &slot) {
        nb::dict ns;
        ns["getresponse"] = getresponse;
        ns["__module__"] = module_name;
        nb::object c_cls =
            type(nb::str((std::string("Guarded") + conn_name).c_str()), nb::make_tuple(conn.attr(conn_name)), ns);
        nb::dict pns;
        pns["ConnectionCls"] = c_cls;
        pns["__module__"] = module_name;
        slot.set(
            type(nb::str((std::string("Guarded") + pool_name).c_str()), nb::make_tuple(pool.attr(pool_name)), pns));
    };
    make("HTTPConnection", "HTTPConnectionPool", c.http_pool);
    make("HTTPSConnection", "HTTPSConnectionPool", c.https_pool);
}

// Lets the watchdog see the sockets of this session's pooled connections.
// Adapters mounted later by a caller keep their own pools: their calls are
// still cut at the deadline between reads, not within one.
inline void guard_session(nb::handle session, const char *module_name) {
    init_classes(module_name);
    nb::object adapters = rt::optional_attr(session, "adapters");
    if (!adapters.is_valid() || !PyDict_Check(adapters.ptr())) return;
    for (auto &[prefix, adapter] : rt::dict_items(adapters)) {
        nb::object pm = rt::optional_attr(adapter, "poolmanager");
        if (!pm.is_valid() || !rt::optional_attr(pm, "pool_classes_by_scheme").is_valid()) continue;
        nb::dict by_scheme;
        by_scheme["http"] = classes().http_pool.get();
        by_scheme["https"] = classes().https_pool.get();
        nb::setattr(pm, "pool_classes_by_scheme", by_scheme);
    }
}

// A new requests.Session with guarded pools.
inline nb::object new_session(const char *module_name) {
    init_classes(module_name);
    nb::object s = classes().session_cls.get()();
    guard_session(s, module_name);
    return s;
}

[[noreturn]] inline void raise_timeout(const std::string &what, double seconds) {
    rt::raise(classes().timeout.ptr(), what + " did not complete within its " + seconds_text(seconds) + " s timeout");
}

[[noreturn]] inline void raise_too_large(const std::string &what, long long cap) {
    rt::raise(classes().request_error.ptr(),
              "The answer to " + what + " is larger than the " + bytes_text(cap) + " limit (max_response_bytes)");
}

inline void close_quietly(nb::handle resp) {
    PyObject *r = PyObject_CallMethod(resp.ptr(), "close", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

// Sends `kw` (method, url, ... as for Session.request, without stream and
// timeout) and reads the whole answer within `seconds`, at most `max_bytes`
// of it. Returns the Response with its content loaded. `what` names the call
// in error texts ("GET http://host/path"). Raises requests' Timeout when the
// time is up and its RequestException when the answer is over the cap.
inline nb::object send(nb::handle session, nb::dict kw, double seconds, long long max_bytes, const std::string &what) {
    Watchdog dog(seconds);
    WatchScope scope(dog);
    double left = std::max(0.001, dog.remaining());
    kw["stream"] = nb::bool_(true);
    kw["timeout"] = nb::make_tuple(nb::float_(left), nb::float_(left));
    nb::object resp;
    try {
        resp = rt::call_kw(session.attr("request"), kw);
    } catch (nb::python_error &e) {
        if (dog.fired() && e.matches(PyExc_Exception)) raise_timeout(what, seconds);
        throw;
    }
    enum { Read, TooLarge, TimedOut } outcome = Read;
    try {
        nb::object length = resp.attr("headers").attr("get")("Content-Length");
        if (PyUnicode_Check(length.ptr())) {
            std::string s = rt::str(length);
            bool digits = !s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == std::string::npos;
            if (digits && std::stoll(s) > max_bytes) outcome = TooLarge;
        }
        nb::list parts;
        long long total = 0;
        if (outcome == Read) {
            nb::object chunks = resp.attr("iter_content")(nb::int_(1 << 16));
            nb::object it = nb::steal(rt::check(PyObject_GetIter(chunks.ptr())));
            while (outcome == Read) {
                PyObject *next = PyIter_Next(it.ptr());
                if (!next) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    break;
                }
                nb::object chunk = nb::steal(next);
                if (!PyBytes_Check(chunk.ptr())) rt::raise_type_error("response chunk must be bytes");
                total += PyBytes_GET_SIZE(chunk.ptr());
                if (total > max_bytes) outcome = TooLarge;
                else if (dog.fired()) outcome = TimedOut;
                else parts.append(chunk);
            }
        }
        if (outcome == Read) {
            nb::object body = nb::bytes("").attr("join")(parts);
            nb::setattr(resp, "_content", body);
            nb::setattr(resp, "_content_consumed", nb::bool_(true));
        }
    } catch (nb::python_error &e) {
        close_quietly(resp);
        if (dog.fired() && e.matches(PyExc_Exception)) raise_timeout(what, seconds);
        throw;
    }
    if (outcome != Read) {
        close_quietly(resp);
        if (outcome == TooLarge) raise_too_large(what, max_bytes);
        raise_timeout(what, seconds);
    }
    return resp;
}

} // namespace lumora::net
