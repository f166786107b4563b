// A bounded least-recently-used map with hit/miss/eviction counters, and a
// three-tier cache (parameters, compiled circuits, results) with key
// derivation over SHA-256. Nothing here ever unpickles: pickle only serialises
// values to hash them.
#include <lumora/runtime/runtime.hpp>

#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using rt::call_method;
using rt::getattr;
using rt::kwnames;
using rt::setattr;

namespace {

struct State {
    rt::Immortal lru_cls, ordered_dict, time_mod, hashlib, pickle, circuit_cls, ndarray;
    rt::Immortal s_maxsize, s_name, s_cache, s_hits, s_misses, s_evictions, s_value, s_timestamp, s_move_to_end,
        s_popitem, s_clear, s_get, s_put, s_stats, s_l1, s_l2, s_l3, s_time, s_tobytes, s_sha256, s_hexdigest,
        s_dumps, s_to_json, s_dtype, s_shape, s_tolist, s_hasobject, s_numpy, s_weavex;
};
State S;

// ------------------------------------------------------------------ LRUCache

void bump(nb::handle self, const rt::Immortal &counter) {
    nb::object v = getattr(self, counter);
    nb::object one = nb::int_(1);
    setattr(self, counter, rt::steal_or_throw(PyNumber_Add(v.ptr(), one.ptr())));
}

bool contains(nb::handle cache, nb::handle key) {
    int r = PySequence_Contains(cache.ptr(), key.ptr());
    rt::check(r >= 0);
    return r == 1;
}

nb::object lru_init(Args &a) {
    nb::handle self = a.self();
    setattr(self, S.s_maxsize, a[1]);
    setattr(self, S.s_name, a[2]);
    setattr(self, S.s_cache, rt::steal_or_throw(PyObject_CallNoArgs(S.ordered_dict.ptr())));
    nb::object zero = nb::int_(0);
    setattr(self, S.s_hits, zero);
    setattr(self, S.s_misses, zero);
    setattr(self, S.s_evictions, zero);
    return nb::none();
}

nb::object lru_get(Args &a) {
    nb::handle self = a.self();
    nb::object cache = getattr(self, S.s_cache);
    if (contains(cache, a[1])) {
        call_method(cache, S.s_move_to_end, {a[1].ptr()});
        bump(self, S.s_hits);
        nb::object entry = rt::steal_or_throw(PyObject_GetItem(cache.ptr(), a[1].ptr()));
        return rt::steal_or_throw(PyObject_GetItem(entry.ptr(), S.s_value.ptr()));
    }
    bump(self, S.s_misses);
    return nb::none();
}

nb::object new_entry(nb::handle value) {
    nb::object now = rt::steal_or_throw(PyObject_CallNoArgs(getattr(S.time_mod.get(), S.s_time).ptr()));
    nb::dict entry;
    entry[S.s_value.get()] = value;
    entry[S.s_timestamp.get()] = now;
    return entry;
}

nb::object lru_put(Args &a) {
    nb::handle self = a.self();
    nb::object cache = getattr(self, S.s_cache);
    if (contains(cache, a[1])) {
        call_method(cache, S.s_move_to_end, {a[1].ptr()});
        nb::object entry = new_entry(a[2]);
        rt::check(PyObject_SetItem(cache.ptr(), a[1].ptr(), entry.ptr()) == 0);
        return nb::none();
    }
    nb::object size = nb::int_(rt::length(cache));
    nb::object maxsize = getattr(self, S.s_maxsize);
    int full = PyObject_RichCompareBool(size.ptr(), maxsize.ptr(), Py_GE);
    rt::check(full >= 0);
    if (full) {
        static PyObject *kw = kwnames({"last"});
        call_method(cache, S.s_popitem, {Py_False}, kw);
        bump(self, S.s_evictions);
    }
    nb::object entry = new_entry(a[2]);
    rt::check(PyObject_SetItem(cache.ptr(), a[1].ptr(), entry.ptr()) == 0);
    return nb::none();
}

nb::object ratio_or_zero(nb::handle num, nb::handle den) {
    int pos = PyObject_RichCompareBool(den.ptr(), nb::int_(0).ptr(), Py_GT);
    rt::check(pos >= 0);
    if (!pos) return nb::int_(0);
    return rt::steal_or_throw(PyNumber_TrueDivide(num.ptr(), den.ptr()));
}

nb::object lru_stats(Args &a) {
    nb::handle self = a.self();
    nb::object hits = getattr(self, S.s_hits), misses = getattr(self, S.s_misses);
    nb::object size = nb::int_(rt::length(getattr(self, S.s_cache)));
    nb::object maxsize = getattr(self, S.s_maxsize);
    nb::dict d;
    d["name"] = getattr(self, S.s_name);
    d["size"] = size;
    d["maxsize"] = maxsize;
    d["hits"] = hits;
    d["misses"] = misses;
    d["evictions"] = getattr(self, S.s_evictions);
    nb::object lookups = rt::steal_or_throw(PyNumber_Add(hits.ptr(), misses.ptr()));
    d["hit_rate"] = ratio_or_zero(hits, lookups);
    d["utilization"] = rt::steal_or_throw(PyNumber_TrueDivide(size.ptr(), maxsize.ptr()));
    return d;
}

// ------------------------------------------------------------------ key derivation

// Runs `body`; an Exception-family error gives the key of `fallback`:
// str(hash(value))[:16]. Anything else (KeyboardInterrupt, SystemExit) passes.
template <class Body, class Fallback>
nb::object guarded(Body body, Fallback fallback) {
    try {
        return body();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    nb::object value = fallback();
    Py_hash_t h = PyObject_Hash(value.ptr());
    if (h == -1 && PyErr_Occurred()) throw nb::python_error();
    std::string s = std::to_string((long long) h).substr(0, 16);
    return rt::text(s);
}

nb::object sha16(nb::handle data) {
    nb::object h = rt::steal_or_throw(PyObject_CallOneArg(getattr(S.hashlib.get(), S.s_sha256).ptr(), data.ptr()));
    nb::object hex = call_method(h, S.s_hexdigest);
    return rt::steal_or_throw(PySequence_GetSlice(hex.ptr(), 0, 16));
}

nb::object str_of(nb::handle o) { return rt::steal_or_throw(PyObject_Str(o.ptr())); }

nb::object utf8(nb::handle text) { return rt::steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict")); }

// One tagged, length-prefixed field of the key material, so no two different
// sequences of parts can run together into the same bytes.
void add_part(std::string &out, char tag, nb::handle bytes) {
    char *buf;
    Py_ssize_t len;
    rt::check(PyBytes_AsStringAndSize(bytes.ptr(), &buf, &len) == 0);
    out += tag;
    out += std::to_string((long long) len);
    out += ':';
    out.append(buf, (size_t) len);
}

// The circuit model's class once it is loaded: this module imports nothing of
// the package, and no circuit exists before the model is loaded.
nb::handle circuit_class() {
    if (!S.circuit_cls) {
        PyObject *w = PyImport_GetModule(S.s_weavex.ptr());
        if (!w) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::handle();
        }
        S.circuit_cls.set(nb::steal(w).attr("UnifiedCircuit"));
    }
    return S.circuit_cls.get();
}

// The canonical bytes of a value: a UnifiedCircuit by its JSON form, a NumPy
// array by dtype, shape and contents, anything else by its text form.
void add_value(std::string &out, char tag, nb::handle v) {
    if (circuit_class().is_valid() && rt::is_instance(v, S.circuit_cls)) {
        out += tag;
        add_part(out, 'U', utf8(call_method(v, S.s_to_json)));
        return;
    }
    PyObject *np = PyImport_GetModule(S.s_numpy.ptr()); // an array exists only once numpy is loaded
    if (!np && PyErr_Occurred()) throw nb::python_error();
    if (np) {
        nb::object numpy = nb::steal(np);
        nb::object ndarray = numpy.attr("ndarray");
        if (rt::is_instance(v, ndarray)) {
            nb::object dtype = getattr(v, S.s_dtype);
            out += tag;
            add_part(out, 'D', utf8(str_of(dtype)));
            add_part(out, 'S', utf8(str_of(getattr(v, S.s_shape))));
            // Object arrays hold pointers: their elements' text stands in.
            if (rt::truthy(getattr(dtype, S.s_hasobject)))
                add_part(out, 'O', utf8(str_of(call_method(v, S.s_tolist))));
            else
                add_part(out, 'B', call_method(v, S.s_tobytes));
            return;
        }
    }
    out += tag;
    add_part(out, 'T', utf8(str_of(v)));
}

nb::object key_of(const std::string &material) {
    nb::object b = rt::steal_or_throw(PyBytes_FromStringAndSize(material.data(), (Py_ssize_t) material.size()));
    return sha16(b);
}

nb::object hash_params(Args &a) {
    nb::handle params = a[1];
    return guarded(
        [&] {
            nb::object tobytes = rt::optional_attr(params, "tobytes");
            nb::object data;
            if (tobytes.is_valid())
                data = rt::steal_or_throw(PyObject_CallNoArgs(tobytes.ptr()));
            else
                data = rt::steal_or_throw(PyObject_CallOneArg(getattr(S.pickle.get(), S.s_dumps).ptr(), params.ptr()));
            return sha16(data);
        },
        [&] { return str_of(params); });
}

nb::object hash_circuit(Args &a) {
    nb::handle circuit = a[1], params = a[2];
    return guarded(
        [&] {
            std::string m;
            add_value(m, 'c', circuit);
            if (!params.is_none()) add_value(m, 'p', params);
            return key_of(m);
        },
        [&] { return str_of(circuit); });
}

nb::object hash_result(Args &a) {
    nb::handle circuit = a[1], params = a[2], shots = a[3];
    return guarded(
        [&] {
            std::string m;
            add_value(m, 'c', circuit);
            if (!params.is_none()) add_value(m, 'p', params);
            if (!shots.is_none()) {
                m += 's';
                add_part(m, 'I', utf8(str_of(shots)));
            }
            return key_of(m);
        },
        [&] {
            nb::object c = str_of(circuit), p = str_of(params);
            return nb::object(nb::make_tuple(c, p, shots));
        });
}

// ------------------------------------------------------------------ MultiLevelCache

nb::object new_tier(nb::handle size, const char *name) {
    nb::object n = nb::str(name);
    PyObject *argv[] = {size.ptr(), n.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(S.lru_cls.ptr(), argv, 2, nullptr));
}

nb::object mlc_init(Args &a) {
    nb::handle self = a.self();
    setattr(self, S.s_l1, new_tier(a[1], "L1_params"));
    setattr(self, S.s_l2, new_tier(a[2], "L2_circuits"));
    setattr(self, S.s_l3, new_tier(a[3], "L3_results"));
    return nb::none();
}

nb::object mlc_stats(Args &a) {
    nb::handle self = a.self();
    nb::object tiers[3] = {getattr(self, S.s_l1), getattr(self, S.s_l2), getattr(self, S.s_l3)};
    nb::dict d;
    const char *keys[3] = {"l1", "l2", "l3"};
    for (int i = 0; i < 3; ++i) d[keys[i]] = call_method(tiers[i], S.s_stats);
    nb::object hits = nb::int_(0), misses = nb::int_(0);
    for (auto &t : tiers) {
        hits = rt::steal_or_throw(PyNumber_Add(hits.ptr(), getattr(t, S.s_hits).ptr()));
        misses = rt::steal_or_throw(PyNumber_Add(misses.ptr(), getattr(t, S.s_misses).ptr()));
    }
    d["total_hits"] = hits;
    d["total_misses"] = misses;
    nb::object lookups = rt::steal_or_throw(PyNumber_Add(hits.ptr(), misses.ptr()));
    d["overall_hit_rate"] = ratio_or_zero(hits, lookups);
    return d;
}

} // namespace

LUMORA_MODULE(tierstash, m) {
    nb::object collections = rt::import("collections");
    S.ordered_dict.set(collections.attr("OrderedDict"));
    S.time_mod.set(rt::import("time"));
    S.hashlib.set(rt::import("hashlib"));
    S.pickle.set(rt::import("pickle"));
    m.attr("OrderedDict") = S.ordered_dict.get();
    m.attr("hashlib") = S.hashlib.get();
    m.attr("pickle") = S.pickle.get();
    m.attr("time") = S.time_mod.get();
    nb::object typing = rt::import("typing");
    for (const char *n : {"Any", "Dict", "Optional"}) m.attr(n) = typing.attr(n);
    const std::pair<rt::Immortal *, const char *> names[] = {
        {&S.s_maxsize, "maxsize"},   {&S.s_name, "name"},         {&S.s_cache, "cache"},
        {&S.s_hits, "hits"},         {&S.s_misses, "misses"},     {&S.s_evictions, "evictions"},
        {&S.s_value, "value"},       {&S.s_timestamp, "timestamp"}, {&S.s_move_to_end, "move_to_end"},
        {&S.s_popitem, "popitem"},   {&S.s_clear, "clear"},       {&S.s_get, "get"},
        {&S.s_put, "put"},           {&S.s_stats, "stats"},       {&S.s_l1, "l1"},
        {&S.s_l2, "l2"},             {&S.s_l3, "l3"},             {&S.s_time, "time"},
        {&S.s_tobytes, "tobytes"},   {&S.s_sha256, "sha256"},     {&S.s_hexdigest, "hexdigest"},
        {&S.s_dumps, "dumps"},       {&S.s_to_json, "to_json"},   {&S.s_dtype, "dtype"},
        {&S.s_shape, "shape"},       {&S.s_tolist, "tolist"},     {&S.s_hasobject, "hasobject"},
        {&S.s_numpy, "numpy"},       {&S.s_weavex, "lumora.core.weavex"}};
    for (auto &[slot, name] : names) rt::intern(*slot, name);
    {
        rt::ClassBuilder cb(m, "LRUCache", {}, "LRU cache with statistics tracking.");
        cb.method("__init__", {Arg("maxsize", Kind::Int), Arg("name", Kind::Str).def("cache")}, lru_init)
            .method("get", {Arg("key", Kind::Str)}, lru_get, "Get value from cache.")
            .method("put", {Arg("key", Kind::Str), Arg("value")}, lru_put, "Put value in cache.")
            .method("clear", {},
                    [](Args &a) {
                        call_method(getattr(a.self(), S.s_cache), S.s_clear);
                        return nb::none();
                    },
                    "Clear cache.")
            .method("stats", {}, lru_stats, "Get cache statistics.");
        S.lru_cls.set(cb.build());
    }
    {
        auto tier_get = [](const rt::Immortal *tier) {
            return [tier](Args &a) { return call_method(getattr(a.self(), *tier), S.s_get, {a[1].ptr()}); };
        };
        auto tier_put = [](const rt::Immortal *tier) {
            return [tier](Args &a) { return call_method(getattr(a.self(), *tier), S.s_put, {a[1].ptr(), a[2].ptr()}); };
        };
        rt::ClassBuilder cb(m, "MultiLevelCache", {}, "Multi-level caching system for quantum circuits.");
        cb.method("__init__",
                  {Arg("l1_size", Kind::Int).def(100), Arg("l2_size", Kind::Int).def(1000),
                   Arg("l3_size", Kind::Int).def(10000)},
                  mlc_init)
            .method("hash_params", {Arg("params")}, hash_params, "Create hash key for parameters.")
            .method("hash_circuit", {Arg("circuit"), Arg("params").none()}, hash_circuit,
                    "Create hash key for circuit.")
            .method("hash_result", {Arg("circuit"), Arg("params").none(), Arg("shots", Kind::Int).none()},
                    hash_result, "Create hash key for execution result.")
            .method("get_l1", {Arg("key", Kind::Str)}, tier_get(&S.s_l1), "Get from L1 cache (parameters).")
            .method("put_l1", {Arg("key", Kind::Str), Arg("value")}, tier_put(&S.s_l1), "Put in L1 cache.")
            .method("get_l2", {Arg("key", Kind::Str)}, tier_get(&S.s_l2), "Get from L2 cache (compiled circuits).")
            .method("put_l2", {Arg("key", Kind::Str), Arg("value")}, tier_put(&S.s_l2), "Put in L2 cache.")
            .method("get_l3", {Arg("key", Kind::Str)}, tier_get(&S.s_l3), "Get from L3 cache (results).")
            .method("put_l3", {Arg("key", Kind::Str), Arg("value")}, tier_put(&S.s_l3), "Put in L3 cache.")
            .method("clear_all", {},
                    [](Args &a) {
                        for (const rt::Immortal *t : {&S.s_l1, &S.s_l2, &S.s_l3})
                            call_method(getattr(a.self(), *t), S.s_clear);
                        return nb::none();
                    },
                    "Clear all cache levels.")
            .method("stats", {}, mlc_stats, "Get statistics for all cache levels.");
        cb.build();
    }
}
