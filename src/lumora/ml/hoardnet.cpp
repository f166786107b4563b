// Three-level cache of compiled circuits, execution results and optimised
// circuits, keyed by SHA-256 over a text of each circuit's structure, with an
// adaptive subclass that resizes its bounds from the hit rate.
#include <lumora/ml/bookkeeping.hpp>
#include <lumora/runtime/runtime.hpp>
#include <lumora/runtime/safety.hpp>

#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace ml = lumora::ml;
using rt::Arg;
using rt::Args;
using rt::call_method;
using rt::getattr;
using rt::Kind;
using rt::setattr;

namespace {

// ------------------------------------------------------------------ state

LUMORA_NAMES(n_qubits, gates, gate_type, value, qubits, parameters, _compiled_cache, _compiled_lru_max, _answerstash,
             _result_max, result_ttl, _optimized_cache, hits, misses, evictions, _compiled_key_texts, _result_key_texts,
             _optimized_key_texts, move_to_end, popitem, get_stats, max_memory_mb, initial_compiled_size,
             initial_result_size, access_counts, last_adaptation_time, adaptation_interval, hit_rate,
             compiled_usage_pct, result_usage_pct, hexdigest, clear);

// Filled once by the module initialiser, then read by the free functions below: key16 uses sha256,
// circuit_text uses enum_cls, init_cache uses ordered_dict and now() uses clock. Everything that
// belongs to one cache lives in Python attributes on self instead, so separate cache objects share
// only these handles.
struct State {
    rt::Immortal ordered_dict, sha256, enum_cls;
    ml::ModuleClock clock;
};
State S;
rt::Logger logger("lumora.ml.hoardnet");

// The first 16 hex digits of hashlib.sha256 over the text's UTF-8 bytes
// (hashlib, so the digest is the interpreter's own and uses its fast kernels).
std::string key16(const std::string &text) {
    // The view borrows the string's buffer without copying it, so text has to outlive the view. It
    // does here, because the digest is finished before the function returns.
    nb::object view = rt::steal_or_throw(
        PyMemoryView_FromMemory(const_cast<char *>(text.data()), (Py_ssize_t) text.size(), PyBUF_READ));
    nb::object h = rt::call1(S.sha256.get(), view);
    nb::object hex = call_method(h, N.hexdigest);
    Py_ssize_t n;
    // p points into storage owned by hex, so the 16 characters are copied into a std::string
    // before hex is released. Sixteen hex digits are 64 bits of the digest, which is why the
    // callers also keep the full text and compare it on lookup.
    const char *p = PyUnicode_AsUTF8AndSize(hex.ptr(), &n);
    if (!p || n < 16) throw nb::python_error();
    return std::string(p, 16);
}

void append_text(std::string &out, nb::handle text) {
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) throw nb::python_error();
    out.append(p, (size_t) n);
}

// Gives the same characters as Python's str(o), with shortcuts for exact str and for exact int
// that fits in a long long. The exact checks matter: a bool is an int subclass and takes the
// general path, so True is written as "True" and not "1".
void append_str(std::string &out, nb::handle o) {
    if (PyUnicode_CheckExact(o.ptr())) return append_text(out, o);
    if (PyLong_CheckExact(o.ptr())) {
        int overflow = 0;
        // An int too large for long long sets overflow and returns -1. It then falls through to
        // str(), so large values are still written in full and never wrapped or cut.
        long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) {
            out += std::to_string(v);
            return;
        }
        PyErr_Clear();
    }
    append_text(out, rt::steal_or_throw(PyObject_Str(o.ptr())));
}

// A gate's parameters as "(name=repr,...)"; empty for a gate without any, so
// parameter-free gates keep their plain text.
void append_params(std::string &out, nb::handle gate) {
    PyObject *raw = PyObject_GetAttr(gate.ptr(), N.parameters.ptr());
    // A gate object with no parameters attribute counts as parameter-free. An error other than
    // AttributeError, say from a property that fails, is passed on, because swallowing it would
    // give a key that ignores the parameters.
    if (!raw) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return;
    }
    nb::object params = nb::steal(raw);
    if (!params.is_valid() || params.is_none()) return;
    if (PyDict_Check(params.ptr())) {
        // An empty dict adds nothing, not even "()", so it yields the same text as None or a
        // missing attribute.
        if (PyDict_GET_SIZE(params.ptr()) == 0) return;
        auto items = rt::dict_items(params);
        out += '(';
        bool first = true;
        for (auto &[k, v] : items) {
            if (!first) out += ',';
            first = false;
            append_str(out, k);
            out += '=';
            if (PyFloat_CheckExact(v.ptr())) {
                // Format 'r' is the shortest text that reads back to the same double, and the flag
                // adds ".0" to whole numbers. Circuits whose angles differ in the last bit
                // therefore get different texts, and 1.0 is written "1.0" while the int 1 is
                // written "1". A gate with {"theta": 0.5} adds "(theta=0.5)".
                char *r = PyOS_double_to_string(PyFloat_AS_DOUBLE(v.ptr()), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
                if (!r) throw nb::python_error();
                out += r;
                PyMem_Free(r);
            } else {
                append_text(out, rt::steal_or_throw(PyObject_Repr(v.ptr())));
            }
        }
        out += ')';
        return;
    }
    // Parameters that are not a dict, such as a list or tuple, are written as one repr. Empty ones
    // are left out, as for an empty dict.
    if (!rt::truthy(params)) return;
    out += '(';
    append_text(out, rt::steal_or_throw(PyObject_Repr(params.ptr())));
    out += ')';
}

// Builds the text all keys come from: qubit count, gate count, then each gate as type, qubits and
// parameters, then the backend. Two qubits with h on 0 and cx on 0 and 1 for backend "sim" give
// "2_2_h_0_cx_0,1_sim"; no gates at all give "2_0__sim". Changing this format changes every key.
std::string circuit_text(nb::handle circuit, const std::string &backend) {
    std::string out;
    append_str(out, getattr(circuit, N.n_qubits));
    out += '_';
    nb::object gates = getattr(circuit, N.gates);
    out += std::to_string((long long) rt::length(gates));
    out += '_';
    std::vector<nb::object> items = rt::seq_items(gates);
    // Enum members' values cannot change, so each member's text is read once
    // per key (held strongly, so identity is safe).
    std::vector<std::pair<nb::object, std::string>> member_text;
    // The type of the last gate_type found not to be an Enum. A run of gates with such a type
    // skips the subclass test; their value is still read for every gate, since nothing guarantees
    // that it stays the same.
    nb::object last_plain_type;
    for (size_t i = 0; i < items.size(); ++i) {
        rt::check_signals_every(i);
        if (i) out += '_';
        nb::handle g = items[i];
        nb::object gt = getattr(g, N.gate_type);
        const std::string *known = nullptr;
        // Matches by object identity, not equality. A linear scan is enough because the list is
        // capped at 64 members; further members are still written correctly, just without being
        // remembered.
        for (auto &[member, text] : member_text)
            if (member.ptr() == gt.ptr()) known = &text;
        if (known) {
            out += *known;
        } else {
            std::string text;
            append_str(text, getattr(gt, N.value));
            // Has to come before the emplace_back below, which moves text away.
            out += text;
            nb::handle tp = (PyObject *) Py_TYPE(gt.ptr());
            if (tp.ptr() != last_plain_type.ptr() && member_text.size() < 64) {
                int r = PyObject_IsSubclass(tp.ptr(), S.enum_cls.ptr());
                rt::check(r >= 0);
                if (r) member_text.emplace_back(gt, std::move(text));
                else last_plain_type = nb::borrow(tp);
            }
        }
        out += '_';
        nb::object qubits = getattr(g, N.qubits);
        // Goes through the iterator protocol, so qubits may be any iterable, such as a list, tuple
        // or range. Order is kept: a gate on 0,1 and the same gate on 1,0 have different texts, as
        // they must when control and target differ.
        nb::object it = rt::steal_or_throw(PyObject_GetIter(qubits.ptr()));
        bool first = true;
        while (PyObject *q = PyIter_Next(it.ptr())) {
            nb::object qo = nb::steal(q);
            if (!first) out += ',';
            first = false;
            append_str(out, qo);
        }
        // PyIter_Next returns null both at the end and on failure. Without this test an iterator
        // that raised halfway would produce a key for a truncated qubit list.
        if (PyErr_Occurred()) throw nb::python_error();
        append_params(out, g);
    }
    out += '_';
    out += backend;
    return out;
}

// A result's key hashes "<circuit key>_<parameters>_<shots>"; the full text,
// with the circuit's own text in place of its key, is what the stored texts
// compare, so two circuits whose keys clash still do not share results.
struct ResultKey {
    std::string text, key;
};

// For the two-qubit example, parameters [0.5, 1] and 100 shots, head is "2_2_h_0_cx_0,1_" and out
// is "_0.5000_1.0000_100". The text is head followed by out, while the key hashes the 16 digits of
// head's own key followed by out. No backend goes in, so results are shared between backends.
ResultKey result_key(nb::handle circuit, nb::handle parameters, long long shots) {
    std::string head = circuit_text(circuit, "");
    std::string out = "_";
    // A mapping iterates over its keys, which are not the values: refused, as
    // is anything that is not an iterable of numbers.
    PyObject *it_raw = PyDict_Check(parameters.ptr()) ? nullptr : PyObject_GetIter(parameters.ptr());
    // A dict gets here with no Python error set and a non-iterable with a TypeError; both end in
    // the same argument error. Other exceptions raised while creating the iterator are passed on
    // unchanged.
    if (!it_raw) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        rt::raise_arg_type("parameters", "an iterable of numbers", parameters, false);
    }
    nb::object it = nb::steal(it_raw);
    static nb::object spec = nb::str(".4f");
    bool first = true;
    size_t i = 0;
    while (PyObject *p = PyIter_Next(it.ptr())) {
        nb::object po = nb::steal(p);
        rt::check_signals_every(i++);
        if (!first) out += '_';
        first = false;
        if (PyFloat_Check(p)) {
            // Four decimals go into both the key and the compared text, so 0.12341 and 0.12344
            // both become "0.1234" and name the same entry.
            char *s = PyOS_double_to_string(PyFloat_AS_DOUBLE(p), 'f', 4, 0, nullptr);
            if (!s) throw nb::python_error();
            out += s;
            PyMem_Free(s);
        } else {
            // Ints and other numeric types are formatted through Python with the same ".4f", so
            // the int 1 and the float 1.0 both give "1.0000" and share a key. PyNumber_Check turns
            // away strings before they reach the formatter.
            PyObject *formatted = PyNumber_Check(p) ? PyObject_Format(p, spec.ptr()) : nullptr;
            if (!formatted) {
                if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError) &&
                    !PyErr_ExceptionMatches(PyExc_ValueError))
                    throw nb::python_error();
                PyErr_Clear();
                // i was already advanced at the top of the loop, so i - 1 is the zero-based
                // position of the item that was refused.
                rt::raise_type_error("Argument 'parameters' must hold numbers (item " + std::to_string(i - 1) +
                                     " is of type " + Py_TYPE(p)->tp_name + ")");
            }
            append_text(out, nb::steal(formatted));
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    out += '_';
    out += std::to_string(shots);
    return {head + out, key16(key16(head) + out)};
}

// The keys' texts are UTF-8 read from str objects, so they always decode.
nb::object pystr(const std::string &s) { return rt::text(s); }

nb::object now() { return S.clock.now(); }

void bump(nb::handle self, const rt::Immortal &counter) { ml::add_to(self, counter, nb::int_(1)); }

// The stored object under key, or an invalid object. A key whose recorded
// text differs from `text` belongs to another circuit and does not match.
nb::object lookup(nb::handle level, nb::handle texts, nb::handle key, nb::handle text) {
    nb::object value = ml::item_or_absent(level, key);
    if (!value.is_valid()) return value;
    // The text dicts are ordinary attributes that Python code can replace. If one is no longer a
    // dict, or has no text for this key, the entry is accepted on its key alone.
    if (PyDict_Check(texts.ptr())) {
        nb::object stored = rt::dict_get(texts, key);
        if (stored.is_valid() && !rt::equal(stored, text)) return nb::object();
    }
    return value;
}

// Called whenever an entry leaves its level, so the text dict does not keep growing. A key that
// has no recorded text is fine; other errors are passed on.
void forget_text(nb::handle texts, nb::handle key) {
    if (!PyDict_Check(texts.ptr())) return;
    if (PyDict_DelItem(texts.ptr(), key.ptr()) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
    }
}
bool contains(nb::handle d, nb::handle k) {
    int r = PySequence_Contains(d.ptr(), k.ptr());
    rt::check(r >= 0);
    return r == 1;
}

// ------------------------------------------------------------------ QuantumCircuitCache

void check_bound(long long v, const char *name) {
    if (v < 1) rt::raise_value_error(std::string(name) + " must be at least 1, got " + std::to_string(v));
}

// Common set-up for both classes; callers check the bounds first. Only the compiled level is an
// OrderedDict, because its eviction needs move_to_end and popitem from the front. Each level has a
// companion dict with the same keys holding the full texts, and the two have to be changed
// together.
void init_cache(nb::handle self, nb::handle max_compiled, nb::handle max_results, nb::handle ttl) {
    setattr(self, N._compiled_cache, rt::steal_or_throw(PyObject_CallNoArgs(S.ordered_dict.ptr())));
    setattr(self, N._compiled_lru_max, max_compiled);
    setattr(self, N._answerstash, nb::dict());
    setattr(self, N._result_max, max_results);
    setattr(self, N.result_ttl, ttl);
    setattr(self, N._optimized_cache, nb::dict());
    nb::object zero = nb::int_(0);
    setattr(self, N.hits, zero);
    setattr(self, N.misses, zero);
    setattr(self, N.evictions, zero);
    setattr(self, N._compiled_key_texts, nb::dict());
    setattr(self, N._result_key_texts, nb::dict());
    setattr(self, N._optimized_key_texts, nb::dict());
}

LUMORA_ARGS(CacheInitArgs, self, max_compiled_circuits, max_results, result_ttl);
nb::object cache_init(Args &a) {
    using P = CacheInitArgs;
    // The checks run before any attribute is set, so a refused bound leaves the object without
    // half-made state. With a bound of at least 1, a full level has an entry to evict.
    check_bound(a.to_int(P::max_compiled_circuits), "max_compiled_circuits");
    check_bound(a.to_int(P::max_results), "max_results");
    init_cache(a.self(), a[P::max_compiled_circuits], a[P::max_results], a[P::result_ttl]);
    return nb::none();
}

// _circuit_hash and get_compiled_circuit
LUMORA_ARGS(CircuitArgs, self, circuit, backend_name);
// With the default empty backend this returns the key used by the optimised level, and also the
// circuit part that goes into a result's key.
nb::object circuit_hash(Args &a) {
    return pystr(key16(circuit_text(a[CircuitArgs::circuit], a.to_string(CircuitArgs::backend_name))));
}

// _result_hash and get_execution_result
LUMORA_ARGS(ResultArgs, self, circuit, parameters, shots);
nb::object result_hash(Args &a) {
    using P = ResultArgs;
    return pystr(result_key(a[P::circuit], a[P::parameters], a.to_int(P::shots)).key);
}

// Text and key are rebuilt from the circuit on every call, so changing a circuit in place leads to
// a different entry and not to a stale hit. A stored None and a miss both return None; only the
// counters tell them apart.
nb::object get_compiled(Args &a) {
    nb::handle self = a.self();
    std::string t = circuit_text(a[CircuitArgs::circuit], a.to_string(CircuitArgs::backend_name));
    nb::object text = pystr(t), key = pystr(key16(t));
    nb::object level = getattr(self, N._compiled_cache);
    nb::object value = lookup(level, getattr(self, N._compiled_key_texts), key, text);
    if (value.is_valid()) {
        bump(self, N.hits);
        // Moves the entry to the back, which keeps the front of the OrderedDict the least recently
        // used one. cache_compiled relies on that when it evicts.
        call_method(level, N.move_to_end, {key.ptr()});
        return value;
    }
    bump(self, N.misses);
    return nb::none();
}

// Compares as Python objects because the bound is a plain attribute that may have been replaced
// since construction, for example by adapt.
bool at_or_above(Py_ssize_t n, nb::handle bound) { return rt::compare(nb::int_(n), bound, Py_GE); }

LUMORA_ARGS(CacheCompiledArgs, self, circuit, backend_name, compiled_circuit);
nb::object cache_compiled(Args &a) {
    using P = CacheCompiledArgs;
    nb::handle self = a.self();
    std::string t = circuit_text(a[P::circuit], a.to_string(P::backend_name));
    nb::object text = pystr(t), key = pystr(key16(t));
    nb::object level = getattr(self, N._compiled_cache), texts = getattr(self, N._compiled_key_texts);
    // Replacing an entry makes no room, so it never evicts another one.
    if (!contains(level, key) && at_or_above(rt::length(level), getattr(self, N._compiled_lru_max))) {
        static PyObject *kw = rt::kwnames({"last"});
        // popitem(last=False) removes the front entry and returns it as a (key, value) pair. With
        // a bound of 1000 and 1000 entries, a new key evicts one and is then stored, so the size
        // stays at 1000.
        nb::object pair = call_method(level, N.popitem, {Py_False}, kw);
        nb::object old = rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 0));
        forget_text(texts, old);
        bump(self, N.evictions);
        logger.debug("Evicted compiled circuit: " + rt::str(old));
    }
    // On a key clash this overwrites the other circuit's entry, and the text written next changes
    // with it. The newer circuit then matches and the older one misses, instead of receiving the
    // wrong object.
    rt::set_item(level, key, a[P::compiled_circuit]);
    if (PyDict_Check(texts.ptr())) rt::set_item(texts, key, text);
    logger.debug("Cached compiled circuit: " + rt::str(key));
    return nb::none();
}

// Entries are (result, stamp) pairs, and expiry is checked here on read. An expired entry is
// removed at once and counts as a miss, not as an eviction.
nb::object get_result(Args &a) {
    using P = ResultArgs;
    nb::handle self = a.self();
    ResultKey rk = result_key(a[P::circuit], a[P::parameters], a.to_int(P::shots));
    nb::object text = pystr(rk.text), key = pystr(rk.key);
    nb::object level = getattr(self, N._answerstash);
    nb::object pair = lookup(level, getattr(self, N._result_key_texts), key, text);
    if (!pair.is_valid()) {
        bump(self, N.misses);
        return nb::none();
    }
    nb::object result = rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 0));
    nb::object stamp = rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 1));
    nb::object age = rt::sub(now(), stamp);
    // Valid only while the age is strictly below the limit: with a limit of 300 and a stamp of
    // 1000, a read at 1299 hits and one at 1300 expires. A limit of 0 lets nothing hit unless the
    // clock steps back. A hit does not renew the stamp.
    if (rt::less(age, getattr(self, N.result_ttl))) {
        bump(self, N.hits);
        logger.debug("Cache hit for result: " + rt::str(key));
        return result;
    }
    rt::check(PyObject_DelItem(level.ptr(), key.ptr()) == 0);
    forget_text(getattr(self, N._result_key_texts), key);
    logger.debug("Result expired: " + rt::str(key));
    bump(self, N.misses);
    return nb::none();
}

LUMORA_ARGS(CacheResultArgs, self, circuit, parameters, shots, result);
// Makes room by dropping the entry with the oldest stamp, that is the one stored longest ago,
// however often it has been read. Finding it takes a pass over the whole level, but only when a
// new key arrives at a full level.
nb::object cache_result(Args &a) {
    using P = CacheResultArgs;
    nb::handle self = a.self();
    ResultKey rk = result_key(a[P::circuit], a[P::parameters], a.to_int(P::shots));
    nb::object text = pystr(rk.text), key = pystr(rk.key);
    nb::object level = getattr(self, N._answerstash), texts = getattr(self, N._result_key_texts);
    if (!contains(level, key) && at_or_above(rt::length(level), getattr(self, N._result_max))) {
        auto items = rt::dict_items(level);
        // Can happen only if the bound was set to 0 or less after construction, since an empty
        // level then already counts as full. Without this test items[oldest] would read past the
        // end of the vector.
        if (items.empty()) rt::raise_value_error("cannot evict from an empty result cache");
        size_t oldest = 0;
        nb::object best;
        for (size_t i = 0; i < items.size(); ++i) {
            rt::check_signals_every(i);
            nb::object stamp = rt::steal_or_throw(PySequence_GetItem(items[i].second.ptr(), 1));
            if (!best.is_valid()) {
                best = stamp;
                continue;
            }
            // Strictly less, so among equal stamps the first one met is evicted.
            if (rt::less(stamp, best)) best = stamp, oldest = i;
        }
        // Takes its own reference to the key, which is still needed for the text dict and the log
        // line after the level has dropped it.
        nb::object old = items[oldest].first;
        rt::check(PyObject_DelItem(level.ptr(), old.ptr()) == 0);
        forget_text(texts, old);
        bump(self, N.evictions);
        logger.debug("Evicted result: " + rt::str(old));
    }
    // The stamp is taken after any eviction, right before storing, so the time spent scanning does
    // not shorten the entry's life. Storing again under an existing key restarts its lifetime.
    nb::object pair = nb::make_tuple(a[P::result], now());
    rt::set_item(level, key, pair);
    if (PyDict_Check(texts.ptr())) rt::set_item(texts, key, text);
    logger.debug("Cached result: " + rt::str(key));
    return nb::none();
}

LUMORA_ARGS(OptimizedArgs, self, circuit);
// Uses an empty backend name, so one optimised circuit serves all backends. cache_optimized has to
// build its text in the same way, from the original circuit and not the optimised one, or lookups
// would not find it.
nb::object get_optimized(Args &a) {
    nb::handle self = a.self();
    std::string t = circuit_text(a[OptimizedArgs::circuit], "");
    nb::object text = pystr(t), key = pystr(key16(t));
    nb::object value = lookup(getattr(self, N._optimized_cache), getattr(self, N._optimized_key_texts), key, text);
    if (value.is_valid()) {
        bump(self, N.hits);
        return value;
    }
    bump(self, N.misses);
    return nb::none();
}

LUMORA_ARGS(CacheOptimizedArgs, self, original, optimized);
// This level has no bound, so storing never evicts and does not touch the evictions counter.
nb::object cache_optimized(Args &a) {
    nb::handle self = a.self();
    std::string t = circuit_text(a[CacheOptimizedArgs::original], "");
    nb::object text = pystr(t), key = pystr(key16(t));
    rt::set_item(getattr(self, N._optimized_cache), key, a[CacheOptimizedArgs::optimized]);
    nb::object texts = getattr(self, N._optimized_key_texts);
    if (PyDict_Check(texts.ptr())) rt::set_item(texts, key, text);
    logger.debug("Cached optimized circuit: " + rt::str(key));
    return nb::none();
}

// 451 entries with a bound of 500 give about 90.2. The value can pass 100 after adapt lowers a
// bound, since that removes no entries: 600 entries with a bound of 500 give 120.
nb::object percent(Py_ssize_t n, nb::handle bound) {
    nb::object hundred = nb::int_(100);
    return rt::mul(rt::div(nb::int_(n), bound), hundred);
}

// The hit rate covers all three levels together, because they share one pair of counters. The
// result count includes expired entries that have not been read or cleaned up yet. adapt reads its
// figures from this dict by key, so renaming a key here breaks it.
nb::object get_stats(Args &a) {
    nb::handle self = a.self();
    nb::object hits = getattr(self, N.hits), misses = getattr(self, N.misses);
    nb::object rate = ml::ratio_or(hits, rt::add(hits, misses), nb::int_(0));
    Py_ssize_t nc = rt::length(getattr(self, N._compiled_cache));
    Py_ssize_t nr = rt::length(getattr(self, N._answerstash));
    Py_ssize_t no = rt::length(getattr(self, N._optimized_cache));
    nb::object cpct = percent(nc, getattr(self, N._compiled_lru_max));
    nb::object rpct = percent(nr, getattr(self, N._result_max));
    nb::dict d;
    d["hits"] = hits;
    d["misses"] = misses;
    d["evictions"] = getattr(self, N.evictions);
    d["hit_rate"] = rate;
    d["compiled_circuits"] = nb::int_(nc);
    d["cached_results"] = nb::int_(nr);
    d["optimized_circuits"] = nb::int_(no);
    d["compiled_usage_pct"] = cpct;
    d["result_usage_pct"] = rpct;
    return d;
}

// Empties a level together with its texts; a text left behind would belong to no entry. The level
// is cleared through its own method, which works for the OrderedDict and the plain dicts alike.
void clear_level(nb::handle self, const rt::Immortal &level, const rt::Immortal &texts) {
    call_method(getattr(self, level), N.clear);
    nb::object t = getattr(self, texts);
    if (PyDict_Check(t.ptr())) PyDict_Clear(t.ptr());
}

LUMORA_ARGS(ClearArgs, self, level);
nb::object clear(Args &a) {
    nb::handle self = a.self();
    bool all = a.is_none(ClearArgs::level);
    std::string level = all ? std::string() : a.to_string(ClearArgs::level);
    if (all || level == "compiled") {
        clear_level(self, N._compiled_cache, N._compiled_key_texts);
        logger.info("Cleared compiled circuit cache");
    }
    if (all || level == "results") {
        clear_level(self, N._answerstash, N._result_key_texts);
        logger.info("Cleared execution result cache");
    }
    if (all || level == "optimized") {
        clear_level(self, N._optimized_cache, N._optimized_key_texts);
        logger.info("Cleared optimized circuit cache");
    }
    // The counters are shared by the levels, so clearing a single level leaves them as they are;
    // only a full clear starts the hit rate afresh.
    if (all) {
        nb::object zero = nb::int_(0);
        setattr(self, N.hits, zero);
        setattr(self, N.misses, zero);
        setattr(self, N.evictions, zero);
    }
    return nb::none();
}

nb::object cleanup_expired(Args &a) {
    nb::handle self = a.self();
    // One clock reading serves the whole sweep, so all entries are judged against the same moment.
    nb::object clock = now();
    nb::object level = getattr(self, N._answerstash), texts = getattr(self, N._result_key_texts);
    auto items = rt::dict_items(level);
    std::vector<nb::object> expired;
    for (size_t i = 0; i < items.size(); ++i) {
        rt::check_signals_every(i);
        nb::object stamp = rt::steal_or_throw(PySequence_GetItem(items[i].second.ptr(), 1));
        nb::object age = rt::sub(clock, stamp);
        // The exact opposite of the test in get_result: an age equal to the limit is expired in
        // both places.
        if (rt::compare(age, getattr(self, N.result_ttl), Py_GE)) expired.push_back(items[i].first);
    }
    // Expired keys are collected first and removed afterwards, so the scan never runs over a level
    // that is being changed. These removals alter neither misses nor evictions.
    for (auto &k : expired) {
        ml::discard(level, k);
        forget_text(texts, k);
    }
    if (!expired.empty()) logger.info("Cleaned up " + std::to_string(expired.size()) + " expired results");
    return nb::none();
}

LUMORA_ARGS(PrewarmArgs, self, circuits, backend_name);
nb::object prewarm(Args &a) {
    std::string backend = a.to_string(PrewarmArgs::backend_name);
    std::vector<nb::object> circuits = rt::seq_items(a[PrewarmArgs::circuits]);
    for (auto &c : circuits) {
        std::string key = key16(circuit_text(c, backend));
        logger.debug("Prewarmed circuit: " + key);
    }
    return nb::none();
}

// ------------------------------------------------------------------ AdaptiveCircuitCache

LUMORA_ARGS(AdaptiveInitArgs, self, initial_compiled_size, initial_result_size, max_memory_mb);
// Sets up the base state through init_cache instead of the base class's __init__, with the result
// lifetime fixed at 300 seconds. The initial sizes are kept apart from the current bounds because
// adapt uses them as floors. Starting the timer here means the first adaptation comes no sooner
// than 60 seconds after construction.
nb::object adaptive_init(Args &a) {
    using P = AdaptiveInitArgs;
    nb::handle self = a.self();
    check_bound(a.to_int(P::initial_compiled_size), "initial_compiled_size");
    check_bound(a.to_int(P::initial_result_size), "initial_result_size");
    init_cache(self, a[P::initial_compiled_size], a[P::initial_result_size], nb::float_(300.0));
    setattr(self, N.max_memory_mb, a[P::max_memory_mb]);
    setattr(self, N.initial_compiled_size, a[P::initial_compiled_size]);
    setattr(self, N.initial_result_size, a[P::initial_result_size]);
    setattr(self, N.access_counts, nb::dict());
    setattr(self, N.last_adaptation_time, now());
    setattr(self, N.adaptation_interval, nb::float_(60.0));
    return nb::none();
}

// Multiplies and then drops the fraction, so bounds stay whole numbers: 500 by 1.2 gives 600, and
// 513 by 1.2 is 615.6 and gives 615.
nb::object scaled(nb::handle bound, double factor) {
    nb::object f = nb::float_(factor);
    return rt::steal_or_throw(PyNumber_Long(rt::mul(bound, f).ptr()));
}

nb::object adapt(Args &a) {
    using rt::compare;
    nb::handle self = a.self();
    nb::object since = rt::sub(now(), getattr(self, N.last_adaptation_time));
    // Returns without touching the timer, so frequent calls do not push the next adaptation
    // further away.
    if (compare(since, getattr(self, N.adaptation_interval), Py_LT)) return nb::none();
    // Called as a Python method, so a subclass that overrides get_stats also steers the resizing.
    // All decisions below use this one set of figures, read before any bound changes.
    nb::object stats = call_method(self, N.get_stats);
    nb::object rate = rt::item(stats, N.hit_rate), cpct = rt::item(stats, N.compiled_usage_pct),
               rpct = rt::item(stats, N.result_usage_pct);
    nb::object high = nb::float_(0.8), low = nb::float_(0.3), ninety = nb::int_(90);
    bool hot = compare(rate, high, Py_GT);
    // Both limits are strict: 450 entries with a bound of 500 are exactly 90 percent and do not
    // grow it, 451 do. The two levels are judged separately on usage but share the hit rate.
    if (hot && compare(cpct, ninety, Py_GT)) {
        nb::object nb_ = scaled(getattr(self, N._compiled_lru_max), 1.2);
        logger.info("Increasing compiled cache size to " + rt::str(nb_));
        setattr(self, N._compiled_lru_max, nb_);
    }
    if (hot && compare(rpct, ninety, Py_GT)) {
        nb::object nb_ = scaled(getattr(self, N._result_max), 1.2);
        logger.info("Increasing result cache size to " + rt::str(nb_));
        setattr(self, N._result_max, nb_);
    }
    // Cannot apply together with growth, since the rate would have to be above 0.8 and below 0.3;
    // anything from 0.3 to 0.8 leaves the bounds alone. Usage plays no part in shrinking.
    if (compare(rate, low, Py_LT)) {
        nb::object c = scaled(getattr(self, N._compiled_lru_max), 0.8), ci = getattr(self, N.initial_compiled_size);
        // Takes the larger of the initial size and the reduced bound. With an initial size of 500,
        // a bound of 720 drops to 576, while 600 would drop to 480 and is held at 500.
        setattr(self, N._compiled_lru_max, compare(ci, c, Py_GT) ? ci : c);
        nb::object r = scaled(getattr(self, N._result_max), 0.8), ri = getattr(self, N.initial_result_size);
        setattr(self, N._result_max, compare(ri, r, Py_GT) ? ri : r);
        logger.info("Decreased cache sizes due to low hit rate");
    }
    // Runs even when no bound changed, so the next check is again a full interval away.
    setattr(self, N.last_adaptation_time, now());
    return nb::none();
}

} // namespace

LUMORA_MODULE(hoardnet, m) {
    m.attr("__doc__") = "Three-level cache of compiled circuits, results and optimised circuits; an adaptive variant.";
    // The interned names in N are used by every method, so this has to happen before any cache
    // object can be created.
    N.intern_all();
    nb::object iface = rt::import("lumora.backends.quantum_backend_interface");
    m.attr("ExecutionResult") = iface.attr("ExecutionResult");
    m.attr("QuantumCircuit") = iface.attr("QuantumCircuit");
    m.attr("np") = rt::import("numpy");
    // Must run before the S fields are set, since hashlib and time are read back from the module's
    // attributes below.
    for (const char *mod : {"hashlib", "logging", "time"}) m.attr(mod) = rt::import(mod);
    S.sha256.set(m.attr("hashlib").attr("sha256"));
    S.enum_cls.set(rt::import("enum").attr("Enum"));
    nb::object collections = rt::import("collections");
    m.attr("OrderedDict") = collections.attr("OrderedDict");
    S.clock.bind(m.attr("time"));
    S.ordered_dict.set(collections.attr("OrderedDict"));
    m.attr("logger") = logger.logger();

    rt::ClassBuilder cb(m, "QuantumCircuitCache", {},
                        "Multi-level cache: compiled circuits, execution results and optimised circuits.\n\n"
                        "Args:\n"
                        "    max_compiled_circuits: compiled circuits kept (at least 1)\n"
                        "    max_results: execution results kept (at least 1)\n"
                        "    result_ttl: seconds an execution result stays valid");
    cb.method("__init__",
              rt::sig<CacheInitArgs>({Arg("max_compiled_circuits", Kind::Int).def(1000),
                                      Arg("max_results", Kind::Int).def(5000),
                                      Arg("result_ttl", Kind::FloatStrict).def(300.0)}),
              cache_init)
        .method("get_compiled_circuit", rt::sig<CircuitArgs>({Arg("circuit"), Arg("backend_name", Kind::Str)}),
                get_compiled, "Get a compiled circuit from the cache.")
        .method("cache_compiled_circuit",
                rt::sig<CacheCompiledArgs>({Arg("circuit"), Arg("backend_name", Kind::Str), Arg("compiled_circuit")}),
                cache_compiled, "Store a compiled circuit (least recently used eviction).")
        .method("get_execution_result",
                rt::sig<ResultArgs>({Arg("circuit"), Arg("parameters"), Arg("shots", Kind::Int)}), get_result,
                "Get a cached execution result that is still within its time-to-live.")
        .method("cache_execution_result",
                rt::sig<CacheResultArgs>({Arg("circuit"), Arg("parameters"), Arg("shots", Kind::Int), Arg("result")}),
                cache_result, "Store an execution result with its timestamp.")
        .method("get_optimized_circuit", rt::sig<OptimizedArgs>({Arg("circuit")}), get_optimized,
                "Get a cached optimised circuit.")
        .method("cache_optimized_circuit", rt::sig<CacheOptimizedArgs>({Arg("original"), Arg("optimized")}),
                cache_optimized, "Store an optimised circuit.")
        .method("_circuit_hash", rt::sig<CircuitArgs>({Arg("circuit"), Arg("backend_name", Kind::Str).def("")}),
                circuit_hash, "Key of a circuit's structure (and parameter values) for a backend.")
        .method("_result_hash", rt::sig<ResultArgs>({Arg("circuit"), Arg("parameters"), Arg("shots", Kind::Int)}),
                result_hash, "Key of an execution result.")
        .method("get_stats", {}, get_stats, "Cache statistics.")
        .method("clear", rt::sig<ClearArgs>({Arg("level", Kind::Str).none()}), clear,
                "Clear one level, or all levels and counters.")
        .method("cleanup_expired", {}, cleanup_expired, "Remove expired results.")
        .method("prewarm", rt::sig<PrewarmArgs>({Arg("circuits", Kind::List), Arg("backend_name", Kind::Str).def("")}),
                prewarm, "Compute the keys of circuits ahead of use.");
    // The base class must be built first, because the adaptive class takes the finished type as
    // its parent and inherits all the cache methods from it.
    nb::object base = cb.build();

    rt::ClassBuilder ab(m, "AdaptiveCircuitCache", {base},
                        "Circuit cache whose bounds follow the hit rate.\n\n"
                        "Args:\n"
                        "    initial_compiled_size: starting bound of compiled circuits, and its floor\n"
                        "    initial_result_size: starting bound of results, and its floor\n"
                        "    max_memory_mb: stored only; no memory limit is enforced\n\n"
                        "Results stay valid for 300 seconds.");
    // Only the constructor is replaced and adapt_cache_sizes added. Nothing in the inherited
    // methods calls the resizing, so the bounds move only when a caller asks for it.
    ab.method("__init__",
              rt::sig<AdaptiveInitArgs>({Arg("initial_compiled_size", Kind::Int).def(500),
                                         Arg("initial_result_size", Kind::Int).def(2500),
                                         Arg("max_memory_mb", Kind::FloatStrict).def(500.0)}),
              adaptive_init)
        .method("adapt_cache_sizes", {}, adapt,
                "Resize the cache bounds from the observed hit rate, at most once a minute.\n\n"
                "Above 80% hits a level more than 90% full grows by 20%; below 30% both bounds shrink\n"
                "by 20%, not below their initial sizes.");
    ab.build();
}
