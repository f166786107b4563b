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
using rt::call_method;
using rt::getattr;
using rt::Kind;
using rt::kwnames;
using rt::setattr;

namespace {

// Keeps bounded maps in recency order and derives the string keys under which callers may store
// values in them. An LRUCache keeps its state in Python attributes: an OrderedDict with the oldest
// entry first, the size limit and three counters. MultiLevelCache owns three such caches and
// forwards its get and put calls to them. Deriving a key and using it are separate steps: the hash
// methods return a string and touch no tier, and the caller passes that string to get or put.
// Module initialisation fills the shared state first, including the LRUCache class that the tiers
// are made from.
LUMORA_NAMES(maxsize, name, cache, hits, misses, evictions, value, timestamp, move_to_end, popitem, clear, get, put,
             stats, l1, l2, l3, time, tobytes, sha256, hexdigest, dumps, to_json, dtype, shape, tolist, hasobject,
             numpy);

// Python objects shared by all instances. All but circuit_cls are set at module initialisation;
// circuit_cls is filled on first successful lookup.
struct State {
    rt::Immortal lru_cache_cls, ordered_dict, time, hashlib, pickle;
    rt::Immortal circuit_cls;         // once the circuit model is loaded
    rt::Immortal circuit_module_name; // "lumora.core.weavex"
};
State S;

// ------------------------------------------------------------------ LRUCache

void bump(nb::handle self, const rt::Immortal &counter) {
    // The counter is an ordinary Python int attribute, so it cannot overflow, and code that reads
    // or resets it from Python sees the same value.
    nb::object v = getattr(self, counter);
    setattr(self, counter, rt::add(v, nb::int_(1)));
}

bool contains(nb::handle cache, nb::handle key) {
    int r = PySequence_Contains(cache.ptr(), key.ptr());
    // A negative result means the lookup raised, for example on an unhashable key, and must not be
    // taken for a miss.
    rt::check(r >= 0);
    return r == 1;
}

LUMORA_ARGS(LruInitArgs, self, maxsize, name);
// Recency lives in the order of the OrderedDict, so a plain dict would not do: the code needs its
// move_to_end and its popitem with the last argument.
nb::object lru_init(Args &a) {
    nb::handle self = a.self();
    setattr(self, N.maxsize, a[LruInitArgs::maxsize]);
    setattr(self, N.name, a[LruInitArgs::name]);
    setattr(self, N.cache, rt::steal_or_throw(PyObject_CallNoArgs(S.ordered_dict.ptr())));
    nb::object zero = nb::int_(0);
    setattr(self, N.hits, zero);
    setattr(self, N.misses, zero);
    setattr(self, N.evictions, zero);
    return nb::none();
}

// get and the tiers' get_l1, get_l2, get_l3.
LUMORA_ARGS(GetArgs, self, key);
// A hit moves the key to the recent end and returns the value field of its entry; a miss changes
// nothing but the counter. A stored None also comes back as None, yet counts as a hit, so only the
// counters tell the two cases apart.
nb::object lru_get(Args &a) {
    nb::handle self = a.self(), key = a[GetArgs::key];
    nb::object cache = getattr(self, N.cache);
    if (contains(cache, key)) {
        call_method(cache, N.move_to_end, {key.ptr()});
        bump(self, N.hits);
        nb::object entry = rt::item(cache, key);
        return rt::item(entry, N.value);
    }
    bump(self, N.misses);
    return nb::none();
}

// Wraps a value with the time it was stored. Eviction goes by the map's order, not by this
// timestamp.
nb::object new_entry(nb::handle value) {
    nb::object now = rt::steal_or_throw(PyObject_CallNoArgs(getattr(S.time.get(), N.time).ptr()));
    nb::dict entry;
    entry[N.value.get()] = value;
    entry[N.timestamp.get()] = now;
    return entry;
}

// put and the tiers' put_l1, put_l2, put_l3.
LUMORA_ARGS(PutArgs, self, key, value);
// Replacing an existing key never evicts, even when the map is full. With maxsize 2, after put a,
// put b, get a and put c, the entry b is dropped, a and c remain and evictions is 1.
nb::object lru_put(Args &a) {
    nb::handle self = a.self(), key = a[PutArgs::key], value = a[PutArgs::value];
    nb::object cache = getattr(self, N.cache);
    if (contains(cache, key)) {
        // Assigning to an existing key of an OrderedDict keeps its old position, so without this
        // call a freshly updated entry could be the next one evicted.
        call_method(cache, N.move_to_end, {key.ptr()});
        rt::set_item(cache, key, new_entry(value));
        return nb::none();
    }
    nb::object size = nb::int_(rt::length(cache));
    nb::object maxsize = getattr(self, N.maxsize);
    // Room is made before the insert, so the map does not pass its limit even briefly. One put
    // removes at most one entry, so lowering maxsize on a full cache does not shrink it at once.
    if (rt::compare(size, maxsize, Py_GE)) {
        static PyObject *kw = kwnames({"last"});
        // last=False removes the oldest entry; the default would remove the newest.
        call_method(cache, N.popitem, {Py_False}, kw);
        bump(self, N.evictions);
    }
    rt::set_item(cache, key, new_entry(value));
    return nb::none();
}

// Returns the int 0 when the denominator is not positive, which covers a cache that has had no
// lookups. Otherwise it is Python's true division: 3 hits in 4 lookups give 0.75.
nb::object ratio_or_zero(nb::handle num, nb::handle den) {
    if (!rt::compare(den, nb::int_(0), Py_GT)) return nb::int_(0);
    return rt::div(num, den);
}

// Reads the counters without changing them. The hit rate is hits over hits plus misses, and
// utilization is the filled share of maxsize, so 50 entries of 200 give 0.25.
nb::object lru_stats(Args &a) {
    nb::handle self = a.self();
    nb::object hits = getattr(self, N.hits), misses = getattr(self, N.misses);
    nb::object size = nb::int_(rt::length(getattr(self, N.cache)));
    nb::object maxsize = getattr(self, N.maxsize);
    nb::dict d;
    d["name"] = getattr(self, N.name);
    d["size"] = size;
    d["maxsize"] = maxsize;
    d["hits"] = hits;
    d["misses"] = misses;
    d["evictions"] = getattr(self, N.evictions);
    nb::object lookups = rt::add(hits, misses);
    d["hit_rate"] = ratio_or_zero(hits, lookups);
    d["utilization"] = rt::div(size, maxsize);
    return d;
}

// ------------------------------------------------------------------ key derivation

// Runs `body`; an Exception-family error gives the key of `fallback`:
// str(hash(value))[:16]. Anything else (KeyboardInterrupt, SystemExit) passes.
template <class Body, class Fallback> nb::object guarded(Body body, Fallback fallback) {
    try {
        return body();
    } catch (nb::python_error &e) {
        // Only Python errors are caught here, and those outside the Exception family are rethrown
        // so that an interrupt still stops the program.
        if (!e.matches(PyExc_Exception)) throw;
    }
    // Runs outside the try block, so an error raised by the fallback itself, such as a failing
    // __str__, reaches the caller.
    nb::object value = fallback();
    Py_hash_t h = PyObject_Hash(value.ptr());
    // -1 is how PyObject_Hash reports an error, so it is checked together with the error
    // indicator.
    if (h == -1 && PyErr_Occurred()) throw nb::python_error();
    // The cut counts a minus sign as a character: -1234567890123456789 becomes -123456789012345.
    // Shorter numbers are kept whole, so such a key may have fewer than 16 characters.
    std::string s = std::to_string((long long) h).substr(0, 16);
    return rt::text(s);
}

// Keeps the first 16 of the 64 hex digits, which is 64 bits of the digest. Objects that do not
// offer a buffer make sha256 raise, and guarded then turns to the fallback.
nb::object sha16(nb::handle data) {
    nb::object h = rt::call1(getattr(S.hashlib.get(), N.sha256), data);
    nb::object hex = call_method(h, N.hexdigest);
    return rt::steal_or_throw(PySequence_GetSlice(hex.ptr(), 0, 16));
}

nb::object str_of(nb::handle o) { return rt::steal_or_throw(PyObject_Str(o.ptr())); }

// Strict: a lone surrogate fails here and the key falls back to the hash.
nb::object utf8_bytes(nb::handle text) {
    return rt::steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
}

// One tagged, length-prefixed field of the key material, so no two different
// sequences of parts can run together into the same bytes.
void add_part(std::string &out, char tag, nb::handle bytes) {
    // buf points into the bytes object and is valid only while that object lives, so the content
    // is copied into out before returning. Copying by length keeps zero bytes inside array data.
    char *buf;
    Py_ssize_t len;
    rt::check(PyBytes_AsStringAndSize(bytes.ptr(), &buf, &len) == 0);
    // The text ab with tag T becomes T2:ab. The length says where the content ends, so a colon or
    // a tag letter inside it cannot be mistaken for the next field.
    out += tag;
    out += std::to_string((long long) len);
    out += ':';
    out.append(buf, (size_t) len);
}

// The circuit model's class once it is loaded: this module imports nothing of
// the package, and no circuit exists before the model is loaded.
nb::handle circuit_class() {
    // A failed lookup is not remembered, so a model loaded later is still found; once found, the
    // class is kept and sys.modules is not asked again.
    if (!S.circuit_cls) {
        PyObject *w = PyImport_GetModule(S.circuit_module_name.ptr());
        // Null without an error just means that the module is not loaded, and the empty handle
        // tells add_value to skip the circuit test.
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
    // Tests the empty handle first because there is no class to check against until the model is
    // loaded. Subclasses of the circuit class take this branch too.
    if (circuit_class().is_valid() && rt::is_instance(v, S.circuit_cls)) {
        // The outer tag names the role, c for circuit or p for params, and the tag inside names
        // the form. The text ab passed as circuit therefore gives cT2:ab.
        out += tag;
        add_part(out, 'U', utf8_bytes(call_method(v, N.to_json)));
        return;
    }
    PyObject *np = PyImport_GetModule(N.numpy.ptr()); // an array exists only once numpy is loaded
    if (!np && PyErr_Occurred()) throw nb::python_error();
    if (np) {
        nb::object numpy = nb::steal(np);
        nb::object ndarray = numpy.attr("ndarray");
        if (rt::is_instance(v, ndarray)) {
            nb::object dtype = getattr(v, N.dtype);
            out += tag;
            // Raw contents alone do not identify an array: shapes (2, 3) and (3, 2) can hold the
            // same bytes. A float64 array of two elements starts with D7:float64S4:(2,)B16: and
            // its 16 data bytes follow.
            add_part(out, 'D', utf8_bytes(str_of(dtype)));
            add_part(out, 'S', utf8_bytes(str_of(getattr(v, N.shape))));
            // Object arrays hold pointers: their elements' text stands in.
            if (rt::truthy(getattr(dtype, N.hasobject)))
                add_part(out, 'O', utf8_bytes(str_of(call_method(v, N.tolist))));
            else add_part(out, 'B', call_method(v, N.tobytes));
            return;
        }
    }
    out += tag;
    // Values that reach this point are told apart by their text alone, so the int 5 and the string
    // 5 both yield T1:5.
    add_part(out, 'T', utf8_bytes(str_of(v)));
}

nb::object key_of(const std::string &material) {
    nb::object b = rt::steal_or_throw(PyBytes_FromStringAndSize(material.data(), (Py_ssize_t) material.size()));
    return sha16(b);
}

LUMORA_ARGS(HashParamsArgs, self, params);
// Hashes the bare bytes, without the tags, dtype or shape that add_value writes, so its key for an
// array is not the one hash_circuit material would give. Any object with a tobytes attribute takes
// the first path; the rest are pickled, and what pickle refuses, such as a lambda, gets the
// fallback key.
nb::object hash_params(Args &a) {
    nb::handle params = a[HashParamsArgs::params];
    return guarded(
        [&] {
            nb::object tobytes = rt::optional_attr(params, "tobytes");
            nb::object data;
            if (tobytes.is_valid()) data = rt::steal_or_throw(PyObject_CallNoArgs(tobytes.ptr()));
            else data = rt::call1(getattr(S.pickle.get(), N.dumps), params);
            return sha16(data);
        },
        [&] { return str_of(params); });
}

LUMORA_ARGS(HashCircuitArgs, self, circuit, params);
// Concatenates the tagged circuit and, if given, the tagged params, then hashes the whole once.
// The text ab with params 5 gives cT2:abpT1:5.
nb::object hash_circuit(Args &a) {
    nb::handle circuit = a[HashCircuitArgs::circuit], params = a[HashCircuitArgs::params];
    return guarded(
        [&] {
            std::string m;
            add_value(m, 'c', circuit);
            // None adds no bytes at all, so leaving params out and passing None give the same key.
            if (!params.is_none()) add_value(m, 'p', params);
            return key_of(m);
        },
        [&] { return str_of(circuit); });
}

LUMORA_ARGS(HashResultArgs, self, circuit, params, shots);
// Builds the same material as hash_circuit and appends the shots, so without shots both methods
// return the same key for the same inputs. Shots of 1024 add sI4:1024.
nb::object hash_result(Args &a) {
    using P = HashResultArgs;
    nb::handle circuit = a[P::circuit], params = a[P::params], shots = a[P::shots];
    return guarded(
        [&] {
            std::string m;
            add_value(m, 'c', circuit);
            if (!params.is_none()) add_value(m, 'p', params);
            if (!shots.is_none()) {
                m += 's';
                add_part(m, 'I', utf8_bytes(str_of(shots)));
            }
            return key_of(m);
        },
        [&] {
            nb::object c = str_of(circuit), p = str_of(params);
            // The tuple is hashed as a whole, so shots and the text of params still take part in
            // the fallback key.
            return nb::object(nb::make_tuple(c, p, shots));
        });
}

// ------------------------------------------------------------------ MultiLevelCache

nb::object new_tier(nb::handle size, const char *name) {
    nb::object n = nb::str(name);
    PyObject *argv[] = {size.ptr(), n.ptr()};
    return rt::steal_or_throw(PyObject_Vectorcall(S.lru_cache_cls.ptr(), argv, 2, nullptr));
}

LUMORA_ARGS(CacheInitArgs, self, l1_size, l2_size, l3_size);
// The tiers are independent: each has its own limit, order and counters, and a miss in one does
// not look in another.
nb::object mlc_init(Args &a) {
    nb::handle self = a.self();
    setattr(self, N.l1, new_tier(a[CacheInitArgs::l1_size], "L1_params"));
    setattr(self, N.l2, new_tier(a[CacheInitArgs::l2_size], "L2_circuits"));
    setattr(self, N.l3, new_tier(a[CacheInitArgs::l3_size], "L3_results"));
    return nb::none();
}

// Combines each tier's own stats() with totals read from the tiers' counter attributes. The
// overall rate pools the lookups and does not average the tier rates: hits of 8, 1, 0 and misses
// of 2, 4, 5 give 9 / 20 = 0.45.
nb::object mlc_stats(Args &a) {
    nb::handle self = a.self();
    nb::object tiers[3] = {getattr(self, N.l1), getattr(self, N.l2), getattr(self, N.l3)};
    nb::dict d;
    const char *keys[3] = {"l1", "l2", "l3"};
    for (int i = 0; i < 3; ++i) d[keys[i]] = call_method(tiers[i], N.stats);
    nb::object hits = nb::int_(0), misses = nb::int_(0);
    for (auto &t : tiers) {
        hits = rt::add(hits, getattr(t, N.hits));
        misses = rt::add(misses, getattr(t, N.misses));
    }
    d["total_hits"] = hits;
    d["total_misses"] = misses;
    nb::object lookups = rt::add(hits, misses);
    d["overall_hit_rate"] = ratio_or_zero(hits, lookups);
    return d;
}

} // namespace

LUMORA_MODULE(tierstash, m) {
    m.attr("__doc__") = "Bounded LRU map with counters, and a three-tier cache of parameters, circuits and results.";
    // Interning comes first because the code below takes the addresses of names in N and the
    // methods read them.
    N.intern_all();
    // circuit_class looks this name up among the loaded modules and does not import it.
    rt::intern(S.circuit_module_name, "lumora.core.weavex");
    nb::object collections = rt::import("collections");
    S.ordered_dict.set(collections.attr("OrderedDict"));
    S.time.set(rt::import("time"));
    S.hashlib.set(rt::import("hashlib"));
    S.pickle.set(rt::import("pickle"));
    m.attr("OrderedDict") = S.ordered_dict.get();
    m.attr("hashlib") = S.hashlib.get();
    m.attr("pickle") = S.pickle.get();
    m.attr("time") = S.time.get();
    nb::object typing = rt::import("typing");
    for (const char *n : {"Any", "Dict", "Optional"}) m.attr(n) = typing.attr(n);
    {
        rt::ClassBuilder cb(m, "LRUCache", {}, "LRU cache with statistics tracking.");
        cb.method("__init__", rt::sig<LruInitArgs>({Arg("maxsize", Kind::Int), Arg("name", Kind::Str).def("cache")}),
                  lru_init, "Create an empty cache of at most maxsize entries (at least 1), named name in stats().")
            .method("get", rt::sig<GetArgs>({Arg("key", Kind::Str)}), lru_get,
                    "Get value from cache, marking it most recently used; None on a miss.")
            .method("put", rt::sig<PutArgs>({Arg("key", Kind::Str), Arg("value")}), lru_put,
                    "Put value in cache; a new key evicts the least recently used entry when full.")
            .method(
                "clear", {},
                [](Args &a) {
                    // Empties the existing map in place, so other references to the same
                    // OrderedDict see it empty as well.
                    call_method(getattr(a.self(), N.cache), N.clear);
                    return nb::none();
                },
                "Clear cache; the hit, miss and eviction counters stay.")
            .method("stats", {}, lru_stats,
                    "Get cache statistics.\n\n"
                    "Returns:\n    name, size, maxsize, hits, misses, evictions, hit_rate and utilization");
        // Must be set before a MultiLevelCache is created, since its tiers are made by calling
        // this class.
        S.lru_cache_cls.set(cb.build());
    }
    {
        // Yields one getter per tier from a single body. The lambda keeps a pointer to the
        // attribute name, which stays valid after initialisation because N has static lifetime,
        // and it fetches the tier on each call, so a tier replaced on the instance is used from
        // then on.
        auto tier_get = [](const rt::Immortal *tier) {
            return [tier](Args &a) { return call_method(getattr(a.self(), *tier), N.get, {a[GetArgs::key].ptr()}); };
        };
        // Same scheme for put, which passes key and value on unchanged; eviction and counting
        // happen inside the tier.
        auto tier_put = [](const rt::Immortal *tier) {
            return [tier](Args &a) {
                return call_method(getattr(a.self(), *tier), N.put, {a[PutArgs::key].ptr(), a[PutArgs::value].ptr()});
            };
        };
        rt::ClassBuilder cb(m, "MultiLevelCache", {}, "Multi-level caching system for quantum circuits.");
        cb.method("__init__",
                  rt::sig<CacheInitArgs>({Arg("l1_size", Kind::Int).def(100), Arg("l2_size", Kind::Int).def(1000),
                                          Arg("l3_size", Kind::Int).def(10000)}),
                  mlc_init,
                  "Create three LRUCache tiers of l1_size, l2_size and l3_size entries.\n\n"
                  "l1 holds parameters, l2 compiled circuits and l3 results.")
            .method("hash_params", rt::sig<HashParamsArgs>({Arg("params")}), hash_params,
                    "Create hash key for parameters.\n\n"
                    "The first 16 hex digits of the SHA-256 of params.tobytes() (or its pickle); if that\n"
                    "fails, the first 16 characters of hash(str(params)).")
            .method("hash_circuit", rt::sig<HashCircuitArgs>({Arg("circuit"), Arg("params").none()}), hash_circuit,
                    "Create hash key for circuit.\n\n"
                    "The first 16 hex digits of a SHA-256 over the circuit (a UnifiedCircuit by its\n"
                    "JSON form, an array by dtype, shape and data, anything else by str()) and params.")
            .method("hash_result",
                    rt::sig<HashResultArgs>({Arg("circuit"), Arg("params").none(), Arg("shots", Kind::Int).none()}),
                    hash_result,
                    "Create hash key for execution result.\n\n"
                    "As hash_circuit, with shots added to the hashed material.")
            .method("get_l1", rt::sig<GetArgs>({Arg("key", Kind::Str)}), tier_get(&N.l1),
                    "Get from L1 cache (parameters).")
            .method("put_l1", rt::sig<PutArgs>({Arg("key", Kind::Str), Arg("value")}), tier_put(&N.l1),
                    "Put in L1 cache.")
            .method("get_l2", rt::sig<GetArgs>({Arg("key", Kind::Str)}), tier_get(&N.l2),
                    "Get from L2 cache (compiled circuits).")
            .method("put_l2", rt::sig<PutArgs>({Arg("key", Kind::Str), Arg("value")}), tier_put(&N.l2),
                    "Put in L2 cache.")
            .method("get_l3", rt::sig<GetArgs>({Arg("key", Kind::Str)}), tier_get(&N.l3),
                    "Get from L3 cache (results).")
            .method("put_l3", rt::sig<PutArgs>({Arg("key", Kind::Str), Arg("value")}), tier_put(&N.l3),
                    "Put in L3 cache.")
            .method(
                "clear_all", {},
                [](Args &a) {
                    // Calls each tier's own clear, so the hit, miss and eviction counters, and
                    // with them the totals in stats, carry on.
                    for (const rt::Immortal *t : {&N.l1, &N.l2, &N.l3}) call_method(getattr(a.self(), *t), N.clear);
                    return nb::none();
                },
                "Clear all cache levels.")
            .method("stats", {}, mlc_stats, "Get statistics for all cache levels.");
        cb.build();
    }
}
