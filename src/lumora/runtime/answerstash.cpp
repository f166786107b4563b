// Thread-safe LRU cache of execution results (lumora.runtime.answerstash).
// The entries live in a collections.OrderedDict and every access holds the
// cache's threading.RLock, so Python code that takes `cache.lock` itself sees
// consistent state.
#include <lumora/runtime/runtime.hpp>

#include <string>
#include <utility>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.runtime.answerstash";

struct Names {
    rt::Immortal max_size, cache, hits, misses, lock, acquire, release, move_to_end, popitem, clear, to_json;
    rt::Immortal ordered_dict, rlock, json_dumps, sha256, last_kw, sort_keys_kw;
    rt::LazyModule core{"lumora.core"};
} S;

// Holds the instance's RLock for one operation. Between acquire and release
// only dict operations on exact str keys run, so no Python code can release
// the GIL while the lock is held; values dropped by the operation are kept in
// `garbage` and released after the lock (their finalisers may run anything).
class Locked {
public:
    explicit Locked(nb::handle self) : lock_(rt::getattr(self, S.lock)) {
        rt::call_method(lock_, S.acquire);
    }
    ~Locked() {
        // Release even while an exception unwinds; keep that exception pending.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), S.release.ptr());
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(lock_.ptr());
        PyErr_Restore(type, value, tb);
        garbage = nb::object();
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    nb::object garbage;

private:
    nb::object lock_;
};

// Looks `key` up; an invalid object when absent. Exact dicts (OrderedDict is
// one underneath) are read directly; anything else through its own protocol.
nb::object lookup(nb::handle cache, nb::handle key) {
    if (PyDict_Check(cache.ptr())) {
        PyObject *v = PyDict_GetItemWithError(cache.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v ? nb::borrow(v) : nb::object();
    }
    int has = PySequence_Contains(cache.ptr(), key.ptr());
    rt::check(has >= 0);
    if (!has) return nb::object();
    return rt::steal_or_throw(PyObject_GetItem(cache.ptr(), key.ptr()));
}

bool contains(nb::handle cache, nb::handle key) {
    int has = PyDict_Check(cache.ptr()) ? PyDict_Contains(cache.ptr(), key.ptr())
                                        : PySequence_Contains(cache.ptr(), key.ptr());
    rt::check(has >= 0);
    return has == 1;
}

void bump(nb::handle self, const rt::Immortal &counter) {
    nb::object v = rt::getattr(self, counter);
    nb::object one = nb::int_(1);
    rt::setattr(self, counter, rt::steal_or_throw(PyNumber_Add(v.ptr(), one.ptr())));
}

nb::object cache_init(Args &a) {
    // Compared as a Python int: any capacity above zero is valid, however large.
    nb::object one = nb::int_(1);
    int small = PyObject_RichCompareBool(a[1].ptr(), one.ptr(), Py_LT);
    rt::check(small >= 0);
    if (small) rt::raise_value_error("max_size must be at least 1, got " + rt::str(a[1]));
    nb::handle self = a.self();
    rt::setattr(self, S.max_size, a[1]);
    rt::setattr(self, S.cache, rt::steal_or_throw(PyObject_CallNoArgs(S.ordered_dict.ptr())));
    rt::setattr(self, S.hits, nb::int_(0));
    rt::setattr(self, S.misses, nb::int_(0));
    rt::setattr(self, S.lock, rt::steal_or_throw(PyObject_CallNoArgs(S.rlock.ptr())));
    return nb::none();
}

nb::object cache_get(Args &a) {
    nb::handle self = a.self(), key = a[1];
    Locked guard(self);
    nb::object cache = rt::getattr(self, S.cache);
    nb::object value = lookup(cache, key);
    if (!value.is_valid()) {
        bump(self, S.misses);
        return nb::none();
    }
    bump(self, S.hits);
    rt::call_method(cache, S.move_to_end, {key.ptr()});
    return value;
}

nb::object cache_put(Args &a) {
    nb::handle self = a.self(), key = a[1], value = a[2];
    Locked guard(self);
    nb::object cache = rt::getattr(self, S.cache);
    if (contains(cache, key)) {
        rt::call_method(cache, S.move_to_end, {key.ptr()});
        guard.garbage = lookup(cache, key);
    } else {
        Py_ssize_t size = rt::length(cache);
        nb::object limit = rt::getattr(self, S.max_size);
        nb::object n = nb::int_((long long) size);
        int full = PyObject_RichCompareBool(n.ptr(), limit.ptr(), Py_GE);
        rt::check(full >= 0);
        if (full) {
            static PyObject *kw = rt::kwnames({"last"});
            guard.garbage = rt::call_method(cache, S.popitem, {Py_False}, kw);
        }
    }
    rt::check(PyObject_SetItem(cache.ptr(), key.ptr(), value.ptr()) == 0);
    return nb::none();
}

nb::object cache_contains(Args &a) {
    nb::handle self = a.self();
    Locked guard(self);
    nb::object cache = rt::getattr(self, S.cache);
    return nb::bool_(contains(cache, a[1]));
}

nb::object cache_len(Args &a) {
    nb::handle self = a.self();
    Locked guard(self);
    nb::object cache = rt::getattr(self, S.cache);
    return nb::int_((long long) rt::length(cache));
}

nb::object cache_clear(Args &a) {
    nb::handle self = a.self();
    Locked guard(self);
    nb::object cache = rt::getattr(self, S.cache);
    // The entries leave after the lock: their finalisers may run any code.
    guard.garbage = rt::steal_or_throw(PyObject_CallFunctionObjArgs((PyObject *) &PyDict_Type, cache.ptr(), nullptr));
    rt::call_method(cache, S.clear);
    rt::setattr(self, S.hits, nb::int_(0));
    rt::setattr(self, S.misses, nb::int_(0));
    return nb::none();
}

nb::object cache_stats(Args &a) {
    nb::handle self = a.self();
    Locked guard(self);
    nb::object cache = rt::getattr(self, S.cache);
    nb::object hits = rt::getattr(self, S.hits), misses = rt::getattr(self, S.misses);
    nb::object total = rt::steal_or_throw(PyNumber_Add(hits.ptr(), misses.ptr()));
    nb::object zero = nb::int_(0);
    int positive = PyObject_RichCompareBool(total.ptr(), zero.ptr(), Py_GT);
    rt::check(positive >= 0);
    nb::object rate = positive ? rt::steal_or_throw(PyNumber_TrueDivide(hits.ptr(), total.ptr()))
                               : nb::object(nb::float_(0.0));
    nb::dict d;
    d["size"] = nb::int_((long long) rt::length(cache));
    d["max_size"] = rt::getattr(self, S.max_size);
    d["hits"] = hits;
    d["misses"] = misses;
    d["total_requests"] = total;
    d["hit_rate"] = rate;
    return d;
}

// The text form of a UnifiedCircuit leaves its gates out, so two different
// circuits would share a key: a circuit is keyed by its full JSON form.
nb::object generate_key(Args &a) {
    nb::handle circuit = a[0], parameters = a[1];
    nb::object text;
    if (PyUnicode_CheckExact(circuit.ptr())) {
        text = nb::borrow(circuit);
    } else {
        nb::object unified = S.core.attr("UnifiedCircuit");
        if (rt::is_instance(circuit, unified)) text = rt::call_method(circuit, S.to_json);
        else text = rt::steal_or_throw(PyObject_Str(circuit.ptr()));
        if (!PyUnicode_Check(text.ptr())) text = rt::steal_or_throw(PyObject_Str(text.ptr()));
    }
    if (!parameters.is_none() && PyDict_GET_SIZE(parameters.ptr()) > 0) {
        static PyObject *kw = rt::kwnames({"sort_keys"});
        PyObject *args[] = {parameters.ptr(), Py_True};
        nb::object js = rt::steal_or_throw(PyObject_Vectorcall(S.json_dumps.ptr(), args, 1, kw));
        text = rt::steal_or_throw(PyUnicode_Concat(text.ptr(), js.ptr()));
    }
    nb::object data = rt::steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
    nb::object digest = rt::steal_or_throw(PyObject_CallOneArg(S.sha256.ptr(), data.ptr())).attr("hexdigest")();
    return rt::steal_or_throw(PyUnicode_Substring(digest.ptr(), 0, 16));
}

} // namespace

LUMORA_MODULE(answerstash, m) {
    const std::pair<rt::Immortal *, const char *> names[] = {
        {&S.max_size, "max_size"}, {&S.cache, "cache"},         {&S.hits, "hits"},
        {&S.misses, "misses"},     {&S.lock, "lock"},           {&S.acquire, "acquire"},
        {&S.release, "release"},   {&S.move_to_end, "move_to_end"}, {&S.popitem, "popitem"},
        {&S.clear, "clear"},       {&S.to_json, "to_json"}};
    for (auto [slot, name] : names) rt::intern(*slot, name);
    S.ordered_dict.set(rt::import("collections").attr("OrderedDict"));
    S.rlock.set(rt::import("threading").attr("RLock"));
    S.json_dumps.set(rt::import("json").attr("dumps"));
    S.sha256.set(rt::import("hashlib").attr("sha256"));

    rt::ClassBuilder cb(m, "ResultCache", {},
                        "Thread-safe LRU cache of execution results.\n\n"
                        "`cache` is an OrderedDict in recency order (last = most recent) and\n"
                        "`lock` a threading.RLock held around every access to it and to the\n"
                        "`hits`/`misses` counters.");
    cb.method("__init__", {Arg("max_size", Kind::Int).def(1000)}, cache_init)
        .method("get", {Arg("key", Kind::Str)}, cache_get, "The cached value (made most recent), or None.")
        .method("put", {Arg("key", Kind::Str), Arg("value")}, cache_put,
                "Store or replace a value; a new key evicts the least recently used entry when full.")
        .method("__contains__", {Arg("key", Kind::Str)}, cache_contains)
        .method("__len__", {}, cache_len)
        .method("clear", {}, cache_clear, "Remove every entry and reset the counters.")
        .method("stats", {}, cache_stats, "size, max_size, hits, misses, total_requests and hit_rate.")
        .staticmethod("generate_key", {Arg("circuit"), Arg("parameters", Kind::Dict).none()}, generate_key,
                      "First 16 hex digits of the SHA-256 of the circuit (a UnifiedCircuit by its JSON form)\n"
                      "followed by the key-sorted JSON of the parameters.");
    cb.build();
}
