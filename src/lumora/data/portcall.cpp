// Synchronous client of the dataset service over a requests.Session. Every
// call goes through _request (looked up on the instance, so callers may wrap
// it); credentials never reach a log line or the text form, and user-info in
// the base URL is masked wherever the URL is shown.
#include <lumora/net/http.hpp>
#include <lumora/net/redact.hpp>
#include <lumora/runtime/runtime.hpp>

#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::net::authority;
using lumora::net::Authority;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Builds the Python module for a dataset service client: a record class for one dataset, a client
// class holding a requests session, and a factory function. A public call builds a path and a
// query or body, passes them to _request, decodes the JSON answer and turns it into a record,
// arrays or a plain value. The constructor must run first, since it creates the session and puts
// the credentials in its headers; later calls read base_url, timeout, verify_ssl and the size
// limit from the instance. Errors from requests are logged with a masked URL and raised again,
// except in the health check, which turns them into False.
constexpr const char *kModule = "lumora.data.portcall";
constexpr const char *kDefaultBase = "http://localhost:8000";
rt::Logger logger(kModule);

// Module globals (the classes, REQUESTS_AVAILABLE, requests) are read when
// used, as Python code does, so callers may rebind them.
rt::Globals globals;

// The members of N stay unusable until N.intern_all() runs in the module set-up below. A name used
// as N.something in this file has to be listed here.
LUMORA_NAMES(request, json, content, status_code, session, timeout, verify_ssl, close, raise_for_status, _request);

// Filled once while the module is set up and read by the methods afterwards. info_from builds
// records from the class stored here, whatever the module attribute BackendDatasetInfo is bound to
// by then.
struct State {
    rt::Immortal info_cls, rebuild_auth;
};
State S;

// PyObject_GetAttrString returns a new reference, so it is stolen, not borrowed; a missing
// attribute surfaces as the Python error.
nb::object get(nb::handle o, const char *name) { return nb::steal(rt::check(PyObject_GetAttrString(o.ptr(), name))); }
void set(nb::handle o, const char *name, nb::handle v) {
    rt::check(PyObject_SetAttrString(o.ptr(), name, v.ptr()) == 0);
}
// The explicit length keeps embedded NUL characters. The bytes must be UTF-8, otherwise Python's
// decoding error is raised.
nb::object text(const std::string &s) {
    return rt::steal_or_throw(PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t) s.size()));
}
std::string tp_name(nb::handle o) { return Py_TYPE(o.ptr())->tp_name; }

// ------------------------------------------------------------ URL display
// The URL with any user-info replaced by "***", for logs and the text form.
std::string redact(const std::string &url) { return lumora::net::mask_userinfo(url); }

// An exception text that may quote the URL with its user-info (requests puts
// the full URL in HTTPError texts).
std::string redact_in(std::string msg, const std::string &url) {
    return lumora::net::mask_userinfo_in(std::move(msg), url);
}

// Touches ASCII letters alone and so does not depend on the locale; that is enough to compare a
// scheme or a host name.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = (char) (c - 'A' + 'a');
    return s;
}

// Decides whether client_init warns about credentials on an unencrypted connection. True means the
// scheme is http and the host is not one of the loopback forms tested below.
bool plain_http_to_remote(const std::string &url) {
    if (lower(url.substr(0, 7)) != "http://") return false;
    Authority a = authority(url);
    std::string host = url.substr(a.at == std::string::npos ? a.start : a.at + 1,
                                  a.end - (a.at == std::string::npos ? a.start : a.at + 1));
    // An IPv6 host is full of colons, so the brackets mark its end, not the last colon.
    // "[::1]:8000" has its "]" at index 4, and three characters from index 1 give "::1".
    if (!host.empty() && host[0] == '[')
        host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    else if (size_t c = host.rfind(':'); c != std::string::npos) host = host.substr(0, c);
    host = lower(host);
    if (host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0) return false;
    // ".localhost" has 10 characters, and the size test demands at least one more in front. It
    // also keeps the subtraction from wrapping below zero for short hosts.
    if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return false;
    return true;
}

// urllib.parse.quote(s, safe=""): a dataset id is one path segment.
std::string quote_segment(nb::handle s) {
    // Quoting works on the bytes of the text, so a character outside ASCII becomes several
    // escapes: "é" is C3 A9 in UTF-8 and comes out as "%C3%A9".
    std::string raw = rt::as_text(s, "dataset_id");
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    // The bytes have to be unsigned: with a signed char, a byte of 0x80 or above would make c >> 4
    // a negative index into hex.
    for (unsigned char c : raw) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~')
            out.push_back((char) c);
        else {
            // The high four bits give the first digit and the low four the second. A slash is
            // 0x2F, so "a/b" becomes "a%2Fb" and cannot add a path level.
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string rstrip_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// ------------------------------------------------------------ BackendDatasetInfo
nb::object info_repr(Args &a) {
    // Values are inserted as plain text, without escaping quotes inside them, and a missing count
    // shows as None. The same text ends up in the log lines of get_dataset and import_hf.
    nb::handle self = a.self();
    return text("BackendDatasetInfo(id='" + rt::str(get(self, "id")) + "', name='" + rt::str(get(self, "name")) +
                "', source='" + rt::str(get(self, "source")) + "', samples=" + rt::str(get(self, "num_samples")) +
                ", classes=" + rt::str(get(self, "num_classes")) + ")");
}

// Goes through the object's own get method. The default replaces a missing key but not a null: a
// key sent as null yields None.
nb::object dict_get(nb::handle obj, const char *key, nb::handle dflt) { return obj.attr("get")(key, dflt); }

// A dataset object from the service as a record; `source` given by the import.
nb::object info_from(nb::handle obj, const char *source) {
    // id and name are required, so a missing one raises KeyError. In list_datasets, one such entry
    // makes the whole call fail.
    nb::object id = rt::steal_or_throw(PyObject_GetItem(obj.ptr(), text("id").ptr()));
    nb::object name = rt::steal_or_throw(PyObject_GetItem(obj.ptr(), text("name").ptr()));
    nb::object src = source ? text(source) : dict_get(obj, "source", text("unknown"));
    nb::object desc = dict_get(obj, "description", nb::none());
    nb::object ns = dict_get(obj, "num_samples", nb::none());
    nb::object nc = dict_get(obj, "num_classes", nb::none());
    // The list and the dict are new on each call, so two records do not share a default that one
    // of them might change. They also differ from the None that the record class uses when it is
    // built directly.
    nb::object splits = dict_get(obj, "splits", nb::list());
    nb::object meta = dict_get(obj, "metadata", nb::dict());
    // The arguments are positional and must keep the order in which the fields are declared in the
    // module set-up.
    return S.info_cls.get()(id, name, src, desc, ns, nc, splits, meta);
}

// ------------------------------------------------------------ client
LUMORA_ARGS(RebuildAuthArgs, self, prepared_request, response);
// Bound to a session in client_init, where requests calls it for each redirect it follows. It lets
// the stock method handle Authorization, then applies the same host test to the API key header.
nb::object rebuild_auth(Args &a) {
    // requests drops Authorization when a redirect leaves the host; the API
    // key header must go with it.
    nb::handle session = a[RebuildAuthArgs::self], prep = a[RebuildAuthArgs::prepared_request],
               resp = a[RebuildAuthArgs::response];
    // Looked up on the type because the instance attribute of that name is this very function;
    // going through the instance would recurse without end.
    nb::object cls_fn = get((PyObject *) Py_TYPE(session.ptr()), "rebuild_auth");
    cls_fn(session, prep, resp);
    nb::object headers = get(prep, "headers");
    nb::object key = text("X-API-Key");
    int has = PySequence_Contains(headers.ptr(), key.ptr());
    rt::check(has >= 0);
    // Sessions using a bearer token or no credentials have no such header, and deleting an absent
    // key would raise KeyError.
    if (!has) return nb::none();
    // The response's request carries the URL that was redirected, while the prepared request
    // already points at the target. should_strip_auth compares the two.
    nb::object old_url = get(get(resp, "request"), "url");
    nb::object new_url = get(prep, "url");
    if (rt::truthy(session.attr("should_strip_auth")(old_url, new_url)))
        rt::check(PyObject_DelItem(headers.ptr(), key.ptr()) == 0);
    return nb::none();
}

// The names index the argument list by position, so their order must match the signature given at
// registration. Signatures passed to the class builder leave out self, though it comes first here.
LUMORA_ARGS(InitArgs, self, base_url, api_key, jwt_token, timeout, verify_ssl);
nb::object client_init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    // Read at call time, so that the module still imports without the package and the error comes
    // when a client is built.
    if (!rt::truthy(globals("REQUESTS_AVAILABLE")))
        rt::raise(PyExc_ImportError,
                  "requests library is required for BackendAPIClient. Install it with: pip install requests");
    // In this file NumPy serves the download method alone, yet its absence is reported here and
    // not after a request.
    if (!rt::truthy(globals("NUMPY_AVAILABLE")))
        rt::raise(PyExc_ImportError,
                  "numpy library is required for BackendAPIClient. Install it with: pip install numpy");
    // A time-out below one second used to become 0 and fail every request.
    int overflow = 0;
    // A result of -1 is ambiguous, which is why the error indicator is checked next. A negative
    // overflow is refused along with 0 and below; a positive overflow passes this test.
    long long t = PyLong_AsLongLongAndOverflow(a[P::timeout].ptr(), &overflow);
    if (t == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow < 0 || (overflow == 0 && t <= 0))
        rt::raise_value_error("timeout must be at least 1 second, got " + rt::str(a[P::timeout]));

    std::string base = rstrip_slash(a.to_string(P::base_url));
    set(self, "base_url", text(base));
    set(self, "api_key", a[P::api_key]);
    set(self, "jwt_token", a[P::jwt_token]);
    set(self, "timeout", a[P::timeout]);
    set(self, "verify_ssl", a[P::verify_ssl]);
    set(self, "max_response_bytes", nb::int_(lumora::net::kDefaultMaxResponseBytes));
    // Taken from the module's globals, so a rebound requests is used. The check above comes first
    // because the name is set only when the import worked.
    nb::object session = globals("requests").attr("Session")();
    lumora::net::guard_session(session, kModule);
    set(self, "session", session);
    // A plain function stored on an instance would not receive self. MethodType binds the session,
    // so requests can call session.rebuild_auth(prepared_request, response) as usual.
    nb::object bound = rt::import("types").attr("MethodType")(S.rebuild_auth.get(), session);
    set(session, "rebuild_auth", bound);

    // An empty string counts as no credential, the same as None.
    bool has_jwt = !a.is_none(P::jwt_token) && rt::truthy(a[P::jwt_token]);
    bool has_key = !a.is_none(P::api_key) && rt::truthy(a[P::api_key]);
    nb::dict hdr;
    // The branches exclude each other: with both credentials given, just the bearer token is sent.
    // The header goes into the session, so changing api_key or jwt_token on the client later does
    // not change what is sent.
    if (has_jwt) hdr["Authorization"] = text("Bearer " + a.to_string(P::jwt_token));
    else if (has_key) hdr["X-API-Key"] = a[P::api_key];
    if (has_jwt || has_key) {
        get(session, "headers").attr("update")(hdr);
        // Without credentials there is nothing to expose, so the warning belongs inside this
        // branch.
        if (plain_http_to_remote(base))
            logger.warning("Credentials are sent unencrypted over http:// to " + redact(base) + "; use https://");
    }
    logger.info("Initialized BackendAPIClient for " + redact(base));
    return nb::none();
}

// What the interpreter names a callable in "got multiple values" errors.
std::string function_str(nb::handle f) {
    nb::object q = rt::optional_attr(f, "__qualname__");
    if (!q.is_valid() || !PyUnicode_Check(q.ptr())) return rt::str(f);
    nb::object m = rt::optional_attr(f, "__module__");
    if (m.is_valid() && PyUnicode_Check(m.ptr()) && rt::str(m) != "builtins")
        return rt::str(m) + "." + rt::str(q) + "()";
    return rt::str(q) + "()";
}

LUMORA_ARGS(RequestArgs, self, method, endpoint, params, json);
// Checks the bounds, gathers the keyword arguments, sends, and raises for a 4xx or 5xx status. A
// response that is returned has therefore passed raise_for_status.
nb::object client_request(Args &a) {
    using P = RequestArgs;
    nb::handle self = a.self();
    std::string method = a.to_string(P::method);
    // Plain joining, with no slash added: an endpoint passed by a caller has to bring its own.
    nb::object url = text(rt::str(get(self, "base_url")) + a.to_string(P::endpoint));
    std::string url_s = rt::str(url);
    nb::object session = rt::getattr(self, N.session);
    // Serves to name the callable in the duplicate-argument error below; the sending itself goes
    // through the session.
    nb::object func = rt::getattr(session, N.request);
    // Whole-call bounds: the timeout covers the call, not each socket read, and
    // the answer is read up to max_response_bytes.
    nb::object seconds_obj = rt::getattr(self, N.timeout);
    double seconds = rt::as_float(seconds_obj, "timeout");
    // The negated comparison also refuses NaN. The attribute can be changed after construction, so
    // a fraction such as 0.5 is accepted here although the constructor takes whole seconds.
    if (!(seconds > 0)) rt::raise_value_error("timeout must be positive, got " + rt::str(seconds_obj));
    // Read again for each request, so a caller can set another limit on the instance between
    // calls.
    long long max_bytes = rt::as_int(get(self, "max_response_bytes"), "max_response_bytes");
    if (max_bytes < 1) rt::raise_value_error("max_response_bytes must be at least 1, got " + std::to_string(max_bytes));
    nb::dict kw;
    kw["method"] = a[P::method];
    kw["url"] = url;
    kw["params"] = a[P::params];
    kw["json"] = a[P::json];
    kw["timeout"] = rt::getattr(self, N.timeout);
    kw["verify"] = rt::getattr(self, N.verify_ssl);
    // With stream on, requests returns once the headers are in and leaves the body unread, so the
    // size limit can apply while the body is being read.
    kw["stream"] = nb::bool_(true);
    if (a.kwargs.is_valid() && !a.kwargs.is_none()) {
        for (auto &[k, v] : rt::dict_items(a.kwargs)) {
            // Extra arguments may add to the call but not replace a value set above. Passing
            // headers works, while timeout=5 raises TypeError because timeout is already in kw.
            int dup = PyDict_Contains(kw.ptr(), k.ptr());
            rt::check(dup >= 0);
            if (dup)
                rt::raise_type_error(function_str(func) + " got multiple values for keyword argument '" + rt::str(k) +
                                     "'");
            rt::check(PyDict_SetItem(kw.ptr(), k.ptr(), v.ptr()) == 0);
        }
    }
    // Built once from the masked URL, before anything can fail, and shared by the log lines below.
    std::string where = method + " " + redact(url_s);
    try {
        nb::object resp = lumora::net::send(session, kw, seconds, max_bytes, where);
        rt::call_method(resp, N.raise_for_status);
        return resp;
    } catch (nb::python_error &e) {
        nb::object exc = rt::import("requests.exceptions");
        nb::handle value = e.value();
        // A lambda, so the exception is turned into text just in the branches that log it.
        auto msg = [&]() { return redact_in(rt::str(value), url_s); };
        // The order matters, as these classes overlap: RequestException is the base of the others
        // and must come last. A ConnectTimeout is both a ConnectionError and a Timeout, so it is
        // logged as a connection error.
        if (e.matches(get(exc, "HTTPError"))) {
            nb::object r = rt::optional_attr(value, "response");
            // An HTTPError can be raised without a response; the log then shows None in place of a
            // status code.
            std::string code = (r.is_valid() && !r.is_none()) ? rt::str(rt::getattr(r, N.status_code)) : "None";
            logger.error("HTTP error " + code + " for " + where + ": " + msg());
        } else if (e.matches(get(exc, "ConnectionError"))) {
            logger.error("Connection error for " + where + ": " + msg());
        } else if (e.matches(get(exc, "Timeout"))) {
            logger.error("Timeout error for " + where + ": " + msg());
        } else if (e.matches(get(exc, "RequestException"))) {
            logger.error("Request error for " + where + ": " + msg());
        }
        // Logging does not consume the error: the caller gets the original exception. Python
        // errors outside the requests family pass through without a log line.
        throw;
    }
}

// The four values are passed by position, so a wrapper put in place of _request must accept
// method, endpoint, params and json in that order.
nb::object call_request(nb::handle self, const char *method, const std::string &endpoint, nb::handle params,
                        nb::handle body) {
    nb::object m = text(method), ep = text(endpoint);
    return rt::call_method(self, N._request, {m.ptr(), ep.ptr(), params.ptr(), body.ptr()});
}

nb::object decode(nb::handle resp) { return rt::call_method(resp, N.json); }

nb::object client_health(Args &a) {
    try {
        nb::object resp = call_request(a.self(), "GET", "/health", nb::none(), nb::none());
        // Another success status, such as 204, passes raise_for_status but gives False here,
        // without a log line.
        return nb::borrow(rt::equal(rt::getattr(resp, N.status_code), nb::int_(200)) ? Py_True : Py_False);
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and must keep going, or a
        // health check would swallow Ctrl-C.
        if (!e.matches(PyExc_Exception)) throw;
        std::string base = rt::str(get(a.self(), "base_url"));
        logger.error("Health check failed: " + redact_in(rt::str(e.value()), base));
        return nb::borrow(Py_False);
    }
}

nb::object client_close(Args &a) {
    rt::call_method(rt::getattr(a.self(), N.session), N.close);
    logger.info("Closed BackendAPIClient session");
    return nb::none();
}

// Looks at the present api_key and jwt_token attributes, not at the session headers, and shows
// neither value.
nb::object client_repr(Args &a) {
    nb::handle self = a.self();
    bool auth = rt::truthy(get(self, "api_key")) || rt::truthy(get(self, "jwt_token"));
    return text("BackendAPIClient(base_url='" + redact(rt::str(get(self, "base_url"))) + "', " +
                (auth ? "authenticated" : "unauthenticated") + ")");
}

std::string dataset_path(nb::handle id, const char *tail = "") { return "/datasets/" + quote_segment(id) + tail; }

LUMORA_ARGS(ListArgs, self, source, limit, offset);
nb::object list_datasets(Args &a) {
    using P = ListArgs;
    nb::dict q;
    // The offset is sent even when it is 0. An empty source or a limit of 0 is left out of the
    // query, just like None.
    q["offset"] = a[P::offset];
    if (!a.is_none(P::source) && rt::truthy(a[P::source])) q["source"] = a[P::source];
    if (!a.is_none(P::limit) && rt::truthy(a[P::limit])) q["limit"] = a[P::limit];
    nb::object data = decode(call_request(a.self(), "GET", "/datasets", q, nb::none()));
    nb::list out;
    for (auto &item : rt::seq_items(data)) out.append(info_from(item, nullptr));
    logger.info("Listed " + std::to_string(PyList_GET_SIZE(out.ptr())) + " datasets from backend");
    return out;
}

LUMORA_ARGS(DatasetArgs, self, dataset_id);
nb::object get_dataset(Args &a) {
    nb::object data =
        decode(call_request(a.self(), "GET", dataset_path(a[DatasetArgs::dataset_id]), nb::none(), nb::none()));
    nb::object info = info_from(data, nullptr);
    logger.info("Retrieved dataset: " + rt::str(info));
    return info;
}

// Runs while another exception is on its way out, so a failure to close, or an object with no
// close method, is cleared and cannot take its place.
void close_quietly(nb::handle archive) {
    PyObject *r = PyObject_CallMethod(archive.ptr(), "close", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

LUMORA_ARGS(DownloadArgs, self, dataset_id, split, format);
nb::object download(Args &a) {
    using P = DownloadArgs;
    // An unknown format is refused before a request is made.
    std::string fmt = a.to_string(P::format);
    if (fmt != "numpy" && fmt != "json" && fmt != "csv")
        rt::raise_value_error("Unsupported format: " + fmt + ". Use 'numpy', 'json', or 'csv'");
    nb::dict q;
    q["split"] = a[P::split];
    q["format"] = a[P::format];
    nb::object resp = call_request(a.self(), "GET", dataset_path(a[P::dataset_id], "/download"), q, nb::none());
    nb::handle np = rt::numpy();
    if (fmt == "numpy") {
        nb::object content = rt::getattr(resp, N.content);
        nb::object stream = rt::import("io").attr("BytesIO")(content);
        // With pickling off, np.load raises ValueError for object arrays and does not run pickle
        // data from the response.
        nb::object archive = np.attr("load")(stream, nb::arg("allow_pickle") = false);
        nb::object x, y;
        try {
            // An npz archive reads a member when it is indexed, so both arrays must be fetched
            // before the archive is closed.
            x = rt::steal_or_throw(PyObject_GetItem(archive.ptr(), text("x").ptr()));
            y = rt::steal_or_throw(PyObject_GetItem(archive.ptr(), text("y").ptr()));
        } catch (...) {
            close_quietly(archive);
            throw;
        }
        if (rt::optional_attr(archive, "close").is_valid()) archive.attr("close")();
        logger.info("Downloaded " + a.to_string(P::split) + " split for dataset " + a.to_string(P::dataset_id) + ": " +
                    std::to_string(rt::length(x)) + " samples");
        return nb::make_tuple(x, y);
    }
    if (fmt == "json") {
        nb::object data = decode(resp);
        nb::object x = rt::steal_or_throw(PyObject_GetItem(data.ptr(), text("x").ptr()));
        nb::object y = rt::steal_or_throw(PyObject_GetItem(data.ptr(), text("y").ptr()));
        // JSON holds nested lists, so NumPy picks the dtype from the values; it need not match
        // that of the numpy format.
        return nb::make_tuple(np.attr("array")(x), np.attr("array")(y));
    }
    rt::raise(PyExc_NotImplementedError, "CSV format support not yet implemented");
}

LUMORA_ARGS(ImportArgs, self, dataset_name, dataset_config, split_mapping);
nb::object import_hf(Args &a) {
    using P = ImportArgs;
    nb::dict body;
    body["dataset_name"] = a[P::dataset_name];
    if (!a.is_none(P::dataset_config) && rt::truthy(a[P::dataset_config]))
        body["dataset_config"] = a[P::dataset_config];
    if (!a.is_none(P::split_mapping) && rt::truthy(a[P::split_mapping])) body["split_mapping"] = a[P::split_mapping];
    nb::object data = decode(call_request(a.self(), "POST", "/datasets/huggingface/import", nb::none(), body));
    // The fixed source overrides whatever source the response reports.
    nb::object info = info_from(data, "huggingface");
    logger.info("Imported HuggingFace dataset: " + rt::str(info));
    return info;
}

nb::object delete_dataset(Args &a) {
    // The body is not decoded, so an empty answer is fine. Failure shows as an exception, never as
    // False.
    call_request(a.self(), "DELETE", dataset_path(a[DatasetArgs::dataset_id]), nb::none(), nb::none());
    logger.info("Deleted dataset " + a.to_string(DatasetArgs::dataset_id));
    return nb::borrow(Py_True);
}

nb::object statistics(Args &a) {
    nb::object data = decode(
        call_request(a.self(), "GET", dataset_path(a[DatasetArgs::dataset_id], "/statistics"), nb::none(), nb::none()));
    logger.info("Retrieved statistics for dataset " + a.to_string(DatasetArgs::dataset_id));
    // None and an exact dict pass; a JSON list, for example, raises TypeError.
    if (!data.is_none() && !PyDict_CheckExact(data.ptr())) rt::raise_type_error("Expected dict, got " + tp_name(data));
    return data;
}

LUMORA_ARGS(PipelineArgs, self, dataset_id, transformations);
nb::object create_pipeline(Args &a) {
    nb::dict body;
    body["dataset_id"] = a[PipelineArgs::dataset_id];
    body["transformations"] = a[PipelineArgs::transformations];
    nb::object data = decode(call_request(a.self(), "POST", "/datasets/augmentation/pipeline", nb::none(), body));
    nb::object pid = rt::steal_or_throw(PyObject_GetItem(data.ptr(), text("pipeline_id").ptr()));
    logger.info("Created augmentation pipeline " + rt::str(pid) + " for dataset " +
                a.to_string(PipelineArgs::dataset_id));
    if (!pid.is_none() && !PyUnicode_CheckExact(pid.ptr())) rt::raise_type_error("Expected str, got " + tp_name(pid));
    return pid;
}

// No self here: these index the arguments of a module-level function.
LUMORA_ARGS(CreateArgs, base_url, api_key, jwt_token);
} // namespace

LUMORA_MODULE(portcall, m) {
    m.attr("__doc__") = "Synchronous client of the dataset service.";
    // Must come before a method reads a global through globals(...), which would otherwise have no
    // module to look in.
    globals.bind(m);
    N.intern_all();

    m.attr("logging") = rt::import("logging");
    nb::object typing = rt::import("typing");
    for (const char *t : {"Optional", "Dict", "Any", "List", "Tuple"}) m.attr(t) = typing.attr(t);
    m.attr("dataclass") = rt::import("dataclasses").attr("dataclass");
    m.attr("io") = rt::import("io");
    // A missing package gives an invalid object, not an error, and leaves the availability flag
    // False for the constructor to report.
    nb::object requests = rt::probe_import("requests");
    if (requests.is_valid()) m.attr("requests") = requests;
    m.attr("REQUESTS_AVAILABLE") = nb::bool_(requests.is_valid());
    nb::object numpy = rt::probe_import("numpy");
    if (numpy.is_valid()) m.attr("np") = numpy;
    m.attr("NUMPY_AVAILABLE") = nb::bool_(numpy.is_valid());
    m.attr("logger") = logger.logger();

    {
        rt::ClassBuilder cb(m, "BackendDatasetInfo", {}, "Container for dataset information.");
        // Fields without a default must precede those with one, as in any dataclass.
        cb.field("id", "str")
            .field("name", "str")
            .field("source", "str")
            .field("description", "Optional[str]", nb::none())
            .field("num_samples", "Optional[int]", nb::none())
            .field("num_classes", "Optional[int]", nb::none())
            .field("splits", "Optional[List[str]]", nb::none())
            .field("metadata", "Optional[Dict[str, Any]]", nb::none())
            .method("__repr__", {}, info_repr);
        S.info_cls.set(cb.build_dataclass());
    }

    // One function object is made here and bound separately to each session. Its signature lists
    // self, because it is not registered through the class builder.
    rt::FunctionSpec rs;
    rs.name = "rebuild_auth";
    rs.qualname = "BackendAPIClient.session.rebuild_auth";
    rs.module = kModule;
    rs.args = rt::sig<RebuildAuthArgs>({Arg("self"), Arg("prepared_request"), Arg("response")});
    S.rebuild_auth.set(rt::make_function(std::move(rs), rebuild_auth));

    {
        rt::ClassBuilder cb(m, "BackendAPIClient", {},
                            "Client of the dataset service.\n\n"
                            "Authenticates with a bearer token (jwt_token) or an API key (X-API-Key).\n"
                            "verify_ssl=False turns off TLS certificate checks; use it only against a\n"
                            "service you control (it is never the default).");
        cb.method("__init__",
                  rt::sig<InitArgs>({Arg("base_url", Kind::Str).def(kDefaultBase), Arg("api_key", Kind::Str).none(),
                                     Arg("jwt_token", Kind::Str).none(), Arg("timeout", Kind::Int).def(30),
                                     Arg("verify_ssl", Kind::Bool).def(true)}),
                  client_init,
                  "Open a session to the service at base_url (trailing slashes dropped).\n\n"
                  "jwt_token, when given, wins over api_key. timeout is in seconds per request (at\n"
                  "least 1). ImportError without requests or numpy.")
            .method_va("_request",
                       rt::sig<RequestArgs>({Arg("method", Kind::Str), Arg("endpoint", Kind::Str),
                                             Arg("params", Kind::Dict).none(), Arg("json", Kind::Dict).none()}),
                       false, true, client_request, "Send one request; raises the HTTP package's exceptions.")
            .method("health_check", {}, client_health, "True when the service answers /health with 200.")
            .method("list_datasets",
                    rt::sig<ListArgs>({Arg("source", Kind::Str).none(), Arg("limit", Kind::Int).none(),
                                       Arg("offset", Kind::Int).def(0)}),
                    list_datasets, "List datasets, optionally of one source.")
            .method("get_dataset", rt::sig<DatasetArgs>({Arg("dataset_id", Kind::Str)}), get_dataset,
                    "Describe one dataset.")
            .method("download_dataset_data",
                    rt::sig<DownloadArgs>({Arg("dataset_id", Kind::Str), Arg("split", Kind::Str).def("train"),
                                           Arg("format", Kind::Str).def("numpy")}),
                    download, "Download one split as (features, labels).")
            .method("import_huggingface_dataset",
                    rt::sig<ImportArgs>({Arg("dataset_name", Kind::Str), Arg("dataset_config", Kind::Str).none(),
                                         Arg("split_mapping", Kind::Dict).none()}),
                    import_hf, "Import a dataset from the HuggingFace Hub into the service.")
            .method("delete_dataset", rt::sig<DatasetArgs>({Arg("dataset_id", Kind::Str)}), delete_dataset,
                    "Delete a dataset.")
            .method("get_dataset_statistics", rt::sig<DatasetArgs>({Arg("dataset_id", Kind::Str)}), statistics,
                    "Statistics of a dataset.")
            .method("create_augmentation_pipeline",
                    rt::sig<PipelineArgs>({Arg("dataset_id", Kind::Str), Arg("transformations", Kind::List)}),
                    create_pipeline, "Create an augmentation pipeline; returns its id.")
            .method("close", {}, client_close, "Close the HTTP session.")
            .method("__enter__", {}, [](Args &a) { return nb::borrow(a.self()); })
            .method("__exit__", {Arg("exc_type"), Arg("exc_val"), Arg("exc_tb")},
                    [](Args &a) {
                        // Goes through the close attribute, so an override is honoured. Returning
                        // None lets an exception from the with block continue.
                        rt::call_method(a.self(), N.close);
                        return nb::none();
                    })
            .method("__repr__", {}, client_repr);
        cb.build();
    }

    rt::def(
        m, "create_portcall",
        rt::sig<CreateArgs>({Arg("base_url", Kind::Str).def(kDefaultBase), Arg("api_key", Kind::Str).none(),
                             Arg("jwt_token", Kind::Str).none()}),
        [](Args &a) {
            nb::dict kw;
            kw["base_url"] = a[CreateArgs::base_url];
            kw["api_key"] = a[CreateArgs::api_key];
            kw["jwt_token"] = a[CreateArgs::jwt_token];
            // The class is read from the globals at call time, so a rebound BackendAPIClient is
            // used. Timeout and certificate checks keep the constructor's defaults.
            return rt::call_kw(globals("BackendAPIClient"), kw);
        },
        "Create a BackendAPIClient.");
}
