// Thread-safe LRU cache of execution results (lumora.runtime.answerstash).
// The entries live in a collections.OrderedDict and every access holds the
// cache's threading.RLock, so Python code that takes `cache.lock` itself sees
// consistent state.
#include <lumora/runtime/runtime.hpp>

#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

LUMORA_NAMES(max_size, cache, hits, misses, lock, acquire, release, move_to_end, popitem, clear, to_json, hexdigest);

struct State {
    rt::Immortal ordered_dict, rlock, json_dumps, sha256;
    rt::LazyModule core{"lumora.core"};
};
State S;

// Holds the instance's RLock for one operation. Between acquire and release
// only dict operations on exact str keys run, so no Python code can release
// the GIL while the lock is held; values dropped by the operation are kept in
// `garbage` and released after the lock (their finalisers may run anything).
class Locked {
public:
    explicit Locked(nb::handle self) : lock_(rt::getattr(self, N.lock)) { rt::call_method(lock_, N.acquire); }
    ~Locked() {
        // Release even while an exception unwinds; keep that exception pending.
        rt::keep_error([&] { rt::call_method(lock_, N.release); }, lock_);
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
    if (PyDict_Check(cache.ptr())) return rt::dict_get(cache, key);
    int has = PySequence_Contains(cache.ptr(), key.ptr());
    rt::check(has >= 0);
    if (!has) return nb::object();
    return rt::item(cache, key);
}

bool contains(nb::handle cache, nb::handle key) {
    int has = PyDict_Check(cache.ptr()) ? PyDict_Contains(cache.ptr(), key.ptr())
                                        : PySequence_Contains(cache.ptr(), key.ptr());
    rt::check(has >= 0);
    return has == 1;
}

void bump(nb::handle self, const rt::Immortal &counter) {
    rt::setattr(self, counter, rt::add(rt::getattr(self, counter), nb::int_(1)));
}

LUMORA_ARGS(InitArgs, self, max_size);
nb::object cache_init(Args &a) {
    nb::handle max_size = a[InitArgs::max_size];
    // Compared as a Python int: any capacity above zero is valid, however large.
    if (rt::less(max_size, nb::int_(1))) rt::raise_value_error("max_size must be at least 1, got " + rt::str(max_size));
    nb::handle self = a.self();
    rt::setattr(self, N.max_size, max_size);
    rt::setattr(self, N.cache, rt::steal_or_throw(PyObject_CallNoArgs(S.ordered_dict.ptr())));
    rt::setattr(self, N.hits, nb::int_(0));
    rt::setattr(self, N.misses, nb::int_(0));
    rt::setattr(self, N.lock, rt::steal_or_throw(PyObject_CallNoArgs(S.rlock.ptr())));
    return nb::none();
}

LUMORA_ARGS(KeyArgs, self, key);
nb::object cache_get(Args &a) {
    nb::handle self = a.self(), key = a[KeyArgs::key];
    Locked guard(self);
    nb::object cache = rt::getattr(self, N.cache);
    nb::object value = lookup(cache, key);
    if (!value.is_valid()) {
        bump(self, N.misses);
        return nb::none();
    }
    bump(self, N.hits);
    rt::call_method(cache, N.move_to_end, {key.ptr()});
    return value;
}

LUMORA_ARGS(PutArgs, self, key, value);
nb::object cache_put(Args &a) {
    nb::handle self = a.self(), key = a[PutArgs::key], value = a[PutArgs::value];
    Locked guard(self);
    nb::object cache = rt::getattr(self, N.cache);
    if (contains(cache, key)) {
        rt::call_method(cache, N.move_to_end, {key.ptr()});
        guard.garbage = lookup(cache, key);
    } else {
        Py_ssize_t size = rt::length(cache);
        nb::object limit = rt::getattr(self, N.max_size);
        if (rt::compare(nb::int_((long long) size), limit, Py_GE)) {
            static PyObject *kw = rt::kwnames({"last"});
            guard.garbage = rt::call_method(cache, N.popitem, {Py_False}, kw);
        }
    }
    rt::set_item(cache, key, value);
    return nb::none();
}

nb::object cache_contains(Args &a) {
    nb::handle self = a.self();
    Locked guard(self);
    nb::object cache = rt::getattr(self, N.cache);
    return nb::bool_(contains(cache, a[KeyArgs::key]));
}

nb::object cache_len(Args &a) {
    nb::handle self = a.self();
    Locked guard(self);
    nb::object cache = rt::getattr(self, N.cache);
    return nb::int_((long long) rt::length(cache));
}

nb::object cache_clear(Args &a) {
    nb::handle self = a.self();
    Locked guard(self);
    nb::object cache = rt::getattr(self, N.cache);
    // The entries leave after the lock: their finalisers may run any code.
    guard.garbage = rt::steal_or_throw(PyObject_CallFunctionObjArgs((PyObject *) &PyDict_Type, cache.ptr(), nullptr));
    rt::call_method(cache, N.clear);
    rt::setattr(self, N.hits, nb::int_(0));
    rt::setattr(self, N.misses, nb::int_(0));
    return nb::none();
}

nb::object cache_stats(Args &a) {
    nb::handle self = a.self();
    Locked guard(self);
    nb::object cache = rt::getattr(self, N.cache);
    nb::object hits = rt::getattr(self, N.hits), misses = rt::getattr(self, N.misses);
    nb::object total = rt::add(hits, misses);
    nb::object rate = rt::compare(total, nb::int_(0), Py_GT) ? rt::div(hits, total) : nb::object(nb::float_(0.0));
    nb::dict d;
    d["size"] = nb::int_((long long) rt::length(cache));
    d["max_size"] = rt::getattr(self, N.max_size);
    d["hits"] = hits;
    d["misses"] = misses;
    d["total_requests"] = total;
    d["hit_rate"] = rate;
    return d;
}

// The text form of a UnifiedCircuit leaves its gates out, so two different
// circuits would share a key: a circuit is keyed by its full JSON form.
LUMORA_ARGS(KeyOfArgs, circuit, parameters);
nb::object generate_key(Args &a) {
    nb::handle circuit = a[KeyOfArgs::circuit], parameters = a[KeyOfArgs::parameters];
    nb::object text;
    if (PyUnicode_CheckExact(circuit.ptr())) {
        text = nb::borrow(circuit);
    } else {
        nb::object unified = S.core.attr("UnifiedCircuit");
        if (rt::is_instance(circuit, unified)) text = rt::call_method(circuit, N.to_json);
        else text = rt::steal_or_throw(PyObject_Str(circuit.ptr()));
        if (!PyUnicode_Check(text.ptr())) text = rt::steal_or_throw(PyObject_Str(text.ptr()));
    }
    if (!parameters.is_none() && PyDict_GET_SIZE(parameters.ptr()) > 0) {
        static PyObject *kw = rt::kwnames({"sort_keys"});
        nb::object js = rt::vcall(S.json_dumps.get(), {parameters.ptr(), Py_True}, kw);
        text = rt::steal_or_throw(PyUnicode_Concat(text.ptr(), js.ptr()));
    }
    nb::object data = rt::steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
    nb::object digest = rt::call_method(rt::call1(S.sha256.get(), data), N.hexdigest);
    return rt::steal_or_throw(PyUnicode_Substring(digest.ptr(), 0, 16));
}

} // namespace

LUMORA_MODULE(answerstash, m) {
    m.attr("__doc__") = "Thread-safe LRU cache of execution results.";
    N.intern_all();
    S.ordered_dict.set(rt::import("collections").attr("OrderedDict"));
    S.rlock.set(rt::import("threading").attr("RLock"));
    S.json_dumps.set(rt::import("json").attr("dumps"));
    S.sha256.set(rt::import("hashlib").attr("sha256"));

    rt::ClassBuilder cb(m, "ResultCache", {},
                        "Thread-safe LRU cache of execution results.\n\n"
                        "`cache` is an OrderedDict in recency order (last = most recent) and\n"
                        "`lock` a threading.RLock held around every access to it and to the\n"
                        "`hits`/`misses` counters.");
    cb.method("__init__", rt::sig<InitArgs>({Arg("max_size", Kind::Int).def(1000)}), cache_init,
              "Create an empty cache of at most max_size entries (at least 1, ValueError otherwise).")
        .method("get", rt::sig<KeyArgs>({Arg("key", Kind::Str)}), cache_get,
                "The cached value (made most recent), or None.")
        .method("put", rt::sig<PutArgs>({Arg("key", Kind::Str), Arg("value")}), cache_put,
                "Store or replace a value; a new key evicts the least recently used entry when full.")
        .method("__contains__", rt::sig<KeyArgs>({Arg("key", Kind::Str)}), cache_contains)
        .method("__len__", {}, cache_len)
        .method("clear", {}, cache_clear, "Remove every entry and reset the counters.")
        .method("stats", {}, cache_stats, "size, max_size, hits, misses, total_requests and hit_rate.")
        .staticmethod("generate_key", rt::sig<KeyOfArgs>({Arg("circuit"), Arg("parameters", Kind::Dict).none()}),
                      generate_key,
                      "Cache key of a circuit and its parameters.\n\n"
                      "First 16 hex digits of the SHA-256 of the circuit (a UnifiedCircuit by its JSON form)\n"
                      "followed by the key-sorted JSON of the parameters.");
    cb.build();
}
