// Three-level cache of compiled circuits, execution results and optimised
// circuits, keyed by SHA-256 over a text of each circuit's structure, with an
// adaptive subclass that resizes its bounds from the hit rate.
#include <lumora/runtime/runtime.hpp>
#include <lumora/runtime/safety.hpp>

#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using rt::call_method;
using rt::getattr;
using rt::setattr;

namespace {

// ------------------------------------------------------------------ state

struct State {
    rt::Immortal time_mod, ordered_dict, base_cls, sha256, enum_cls, s_hexdigest;
    rt::Immortal s_n_qubits, s_gates, s_gate_type, s_value, s_qubits, s_parameters, s_time, s_compiled, s_lru_max,
        s_answers, s_result_max, s_ttl, s_optimized, s_hits, s_misses, s_evictions, s_ctexts, s_rtexts, s_otexts,
        s_move_to_end, s_popitem, s_get_stats, s_max_memory, s_init_compiled, s_init_result, s_access, s_last,
        s_interval, s_hit_rate, s_cpct, s_rpct;
};
State S;
rt::Logger logger("lumora.ml.hoardnet");

// The first 16 hex digits of hashlib.sha256 over the text's UTF-8 bytes
// (hashlib, so the digest is the interpreter's own and uses its fast kernels).
std::string key16(const std::string &text) {
    nb::object view = rt::steal_or_throw(
        PyMemoryView_FromMemory(const_cast<char *>(text.data()), (Py_ssize_t) text.size(), PyBUF_READ));
    nb::object h = rt::steal_or_throw(PyObject_CallOneArg(S.sha256.ptr(), view.ptr()));
    nb::object hex = call_method(h, S.s_hexdigest);
    Py_ssize_t n;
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

void append_str(std::string &out, nb::handle o) {
    if (PyUnicode_CheckExact(o.ptr())) return append_text(out, o);
    if (PyLong_CheckExact(o.ptr())) {
        int overflow = 0;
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
    PyObject *raw = PyObject_GetAttr(gate.ptr(), S.s_parameters.ptr());
    if (!raw) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return;
    }
    nb::object params = nb::steal(raw);
    if (!params.is_valid() || params.is_none()) return;
    if (PyDict_Check(params.ptr())) {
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
    if (!rt::truthy(params)) return;
    out += '(';
    append_text(out, rt::steal_or_throw(PyObject_Repr(params.ptr())));
    out += ')';
}

std::string circuit_text(nb::handle circuit, const std::string &backend) {
    std::string out;
    append_str(out, getattr(circuit, S.s_n_qubits));
    out += '_';
    nb::object gates = getattr(circuit, S.s_gates);
    out += std::to_string((long long) rt::length(gates));
    out += '_';
    std::vector<nb::object> items = rt::seq_items(gates);
    // Enum members' values cannot change, so each member's text is read once
    // per key (held strongly, so identity is safe).
    std::vector<std::pair<nb::object, std::string>> member_text;
    nb::object last_plain_type;
    for (size_t i = 0; i < items.size(); ++i) {
        rt::check_signals_every(i);
        if (i) out += '_';
        nb::handle g = items[i];
        nb::object gt = getattr(g, S.s_gate_type);
        const std::string *known = nullptr;
        for (auto &[member, text] : member_text)
            if (member.ptr() == gt.ptr()) known = &text;
        if (known) {
            out += *known;
        } else {
            std::string text;
            append_str(text, getattr(gt, S.s_value));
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
        nb::object qubits = getattr(g, S.s_qubits);
        nb::object it = rt::steal_or_throw(PyObject_GetIter(qubits.ptr()));
        bool first = true;
        while (PyObject *q = PyIter_Next(it.ptr())) {
            nb::object qo = nb::steal(q);
            if (!first) out += ',';
            first = false;
            append_str(out, qo);
        }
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

ResultKey result_key(nb::handle circuit, nb::handle parameters, long long shots) {
    std::string head = circuit_text(circuit, "");
    std::string out = "_";
    nb::object it = rt::steal_or_throw(PyObject_GetIter(parameters.ptr()));
    static nb::object spec = nb::str(".4f");
    bool first = true;
    size_t i = 0;
    while (PyObject *p = PyIter_Next(it.ptr())) {
        nb::object po = nb::steal(p);
        rt::check_signals_every(i++);
        if (!first) out += '_';
        first = false;
        if (PyFloat_Check(p)) {
            char *s = PyOS_double_to_string(PyFloat_AS_DOUBLE(p), 'f', 4, 0, nullptr);
            if (!s) throw nb::python_error();
            out += s;
            PyMem_Free(s);
        } else {
            append_text(out, rt::steal_or_throw(PyObject_Format(p, spec.ptr())));
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    out += '_';
    out += std::to_string(shots);
    return {head + out, key16(key16(head) + out)};
}

nb::object pystr(const std::string &s) { return rt::steal_or_throw(PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t) s.size())); }

nb::object now() {
    nb::object fn = getattr(S.time_mod.get(), S.s_time);
    return rt::steal_or_throw(PyObject_CallNoArgs(fn.ptr()));
}

void bump(nb::handle self, const rt::Immortal &counter) {
    nb::object v = getattr(self, counter);
    nb::object one = nb::int_(1);
    setattr(self, counter, rt::steal_or_throw(PyNumber_Add(v.ptr(), one.ptr())));
}

// The stored object under key, or an invalid object. A key whose recorded
// text differs from `text` belongs to another circuit and does not match.
nb::object lookup(nb::handle level, nb::handle texts, nb::handle key, nb::handle text) {
    PyObject *v = PyObject_GetItem(level.ptr(), key.ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    nb::object value = nb::steal(v);
    if (PyDict_Check(texts.ptr())) {
        PyObject *t = PyDict_GetItemWithError(texts.ptr(), key.ptr());
        if (!t && PyErr_Occurred()) throw nb::python_error();
        if (t) {
            nb::object stored = nb::borrow(t);
            if (!rt::equal(stored, text)) return nb::object();
        }
    }
    return value;
}

void set_item(nb::handle d, nb::handle k, nb::handle v) { rt::check(PyObject_SetItem(d.ptr(), k.ptr(), v.ptr()) == 0); }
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

void init_cache(nb::handle self, nb::handle max_compiled, nb::handle max_results, nb::handle ttl) {
    setattr(self, S.s_compiled, rt::steal_or_throw(PyObject_CallNoArgs(S.ordered_dict.ptr())));
    setattr(self, S.s_lru_max, max_compiled);
    setattr(self, S.s_answers, nb::dict());
    setattr(self, S.s_result_max, max_results);
    setattr(self, S.s_ttl, ttl);
    setattr(self, S.s_optimized, nb::dict());
    nb::object zero = nb::int_(0);
    setattr(self, S.s_hits, zero);
    setattr(self, S.s_misses, zero);
    setattr(self, S.s_evictions, zero);
    setattr(self, S.s_ctexts, nb::dict());
    setattr(self, S.s_rtexts, nb::dict());
    setattr(self, S.s_otexts, nb::dict());
}

nb::object cache_init(Args &a) {
    check_bound(a.to_int(1), "max_compiled_circuits");
    check_bound(a.to_int(2), "max_results");
    init_cache(a.self(), a[1], a[2], a[3]);
    return nb::none();
}

nb::object circuit_hash(Args &a) { return pystr(key16(circuit_text(a[1], a.to_string(2)))); }

nb::object result_hash(Args &a) { return pystr(result_key(a[1], a[2], a.to_int(3)).key); }

nb::object get_compiled(Args &a) {
    nb::handle self = a.self();
    std::string t = circuit_text(a[1], a.to_string(2));
    nb::object text = pystr(t), key = pystr(key16(t));
    nb::object level = getattr(self, S.s_compiled);
    nb::object value = lookup(level, getattr(self, S.s_ctexts), key, text);
    if (value.is_valid()) {
        bump(self, S.s_hits);
        call_method(level, S.s_move_to_end, {key.ptr()});
        return value;
    }
    bump(self, S.s_misses);
    return nb::none();
}

bool at_or_above(Py_ssize_t n, nb::handle bound) {
    nb::object size = nb::int_(n);
    int r = PyObject_RichCompareBool(size.ptr(), bound.ptr(), Py_GE);
    rt::check(r >= 0);
    return r == 1;
}

nb::object cache_compiled(Args &a) {
    nb::handle self = a.self();
    std::string t = circuit_text(a[1], a.to_string(2));
    nb::object text = pystr(t), key = pystr(key16(t));
    nb::object level = getattr(self, S.s_compiled), texts = getattr(self, S.s_ctexts);
    // Replacing an entry makes no room, so it never evicts another one.
    if (!contains(level, key) && at_or_above(rt::length(level), getattr(self, S.s_lru_max))) {
        static PyObject *kw = rt::kwnames({"last"});
        nb::object pair = call_method(level, S.s_popitem, {Py_False}, kw);
        nb::object old = rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 0));
        forget_text(texts, old);
        bump(self, S.s_evictions);
        logger.debug("Evicted compiled circuit: " + rt::str(old));
    }
    set_item(level, key, a[3]);
    if (PyDict_Check(texts.ptr())) set_item(texts, key, text);
    logger.debug("Cached compiled circuit: " + rt::str(key));
    return nb::none();
}

nb::object get_result(Args &a) {
    nb::handle self = a.self();
    ResultKey rk = result_key(a[1], a[2], a.to_int(3));
    nb::object text = pystr(rk.text), key = pystr(rk.key);
    nb::object level = getattr(self, S.s_answers);
    nb::object pair = lookup(level, getattr(self, S.s_rtexts), key, text);
    if (!pair.is_valid()) {
        bump(self, S.s_misses);
        return nb::none();
    }
    nb::object result = rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 0));
    nb::object stamp = rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 1));
    nb::object clock = now();
    nb::object age = rt::steal_or_throw(PyNumber_Subtract(clock.ptr(), stamp.ptr()));
    int fresh = PyObject_RichCompareBool(age.ptr(), getattr(self, S.s_ttl).ptr(), Py_LT);
    rt::check(fresh >= 0);
    if (fresh) {
        bump(self, S.s_hits);
        logger.debug("Cache hit for result: " + rt::str(key));
        return result;
    }
    rt::check(PyObject_DelItem(level.ptr(), key.ptr()) == 0);
    forget_text(getattr(self, S.s_rtexts), key);
    logger.debug("Result expired: " + rt::str(key));
    bump(self, S.s_misses);
    return nb::none();
}

nb::object cache_result(Args &a) {
    nb::handle self = a.self();
    ResultKey rk = result_key(a[1], a[2], a.to_int(3));
    nb::object text = pystr(rk.text), key = pystr(rk.key);
    nb::object level = getattr(self, S.s_answers), texts = getattr(self, S.s_rtexts);
    if (!contains(level, key) && at_or_above(rt::length(level), getattr(self, S.s_result_max))) {
        auto items = rt::dict_items(level);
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
            int lt = PyObject_RichCompareBool(stamp.ptr(), best.ptr(), Py_LT);
            rt::check(lt >= 0);
            if (lt) best = stamp, oldest = i;
        }
        nb::object old = items[oldest].first;
        rt::check(PyObject_DelItem(level.ptr(), old.ptr()) == 0);
        forget_text(texts, old);
        bump(self, S.s_evictions);
        logger.debug("Evicted result: " + rt::str(old));
    }
    nb::object pair = nb::make_tuple(a[4], now());
    set_item(level, key, pair);
    if (PyDict_Check(texts.ptr())) set_item(texts, key, text);
    logger.debug("Cached result: " + rt::str(key));
    return nb::none();
}

nb::object get_optimized(Args &a) {
    nb::handle self = a.self();
    std::string t = circuit_text(a[1], "");
    nb::object text = pystr(t), key = pystr(key16(t));
    nb::object value = lookup(getattr(self, S.s_optimized), getattr(self, S.s_otexts), key, text);
    if (value.is_valid()) {
        bump(self, S.s_hits);
        return value;
    }
    bump(self, S.s_misses);
    return nb::none();
}

nb::object cache_optimized(Args &a) {
    nb::handle self = a.self();
    std::string t = circuit_text(a[1], "");
    nb::object text = pystr(t), key = pystr(key16(t));
    set_item(getattr(self, S.s_optimized), key, a[2]);
    nb::object texts = getattr(self, S.s_otexts);
    if (PyDict_Check(texts.ptr())) set_item(texts, key, text);
    logger.debug("Cached optimized circuit: " + rt::str(key));
    return nb::none();
}

nb::object percent(Py_ssize_t n, nb::handle bound) {
    nb::object size = nb::int_(n);
    nb::object ratio = rt::steal_or_throw(PyNumber_TrueDivide(size.ptr(), bound.ptr()));
    nb::object hundred = nb::int_(100);
    return rt::steal_or_throw(PyNumber_Multiply(ratio.ptr(), hundred.ptr()));
}

nb::object get_stats(Args &a) {
    nb::handle self = a.self();
    nb::object hits = getattr(self, S.s_hits), misses = getattr(self, S.s_misses);
    nb::object total = rt::steal_or_throw(PyNumber_Add(hits.ptr(), misses.ptr()));
    int pos = PyObject_RichCompareBool(total.ptr(), nb::int_(0).ptr(), Py_GT);
    rt::check(pos >= 0);
    nb::object rate = pos ? rt::steal_or_throw(PyNumber_TrueDivide(hits.ptr(), total.ptr())) : nb::object(nb::int_(0));
    Py_ssize_t nc = rt::length(getattr(self, S.s_compiled));
    Py_ssize_t nr = rt::length(getattr(self, S.s_answers));
    Py_ssize_t no = rt::length(getattr(self, S.s_optimized));
    nb::object cpct = percent(nc, getattr(self, S.s_lru_max));
    nb::object rpct = percent(nr, getattr(self, S.s_result_max));
    nb::dict d;
    d["hits"] = hits;
    d["misses"] = misses;
    d["evictions"] = getattr(self, S.s_evictions);
    d["hit_rate"] = rate;
    d["compiled_circuits"] = nb::int_(nc);
    d["cached_results"] = nb::int_(nr);
    d["optimized_circuits"] = nb::int_(no);
    d["compiled_usage_pct"] = cpct;
    d["result_usage_pct"] = rpct;
    return d;
}

void clear_level(nb::handle self, const rt::Immortal &level, const rt::Immortal &texts) {
    rt::steal_or_throw(PyObject_CallMethod(getattr(self, level).ptr(), "clear", nullptr));
    nb::object t = getattr(self, texts);
    if (PyDict_Check(t.ptr())) PyDict_Clear(t.ptr());
}

nb::object clear(Args &a) {
    nb::handle self = a.self();
    bool all = a.is_none(1);
    std::string level = all ? std::string() : a.to_string(1);
    if (all || level == "compiled") {
        clear_level(self, S.s_compiled, S.s_ctexts);
        logger.info("Cleared compiled circuit cache");
    }
    if (all || level == "results") {
        clear_level(self, S.s_answers, S.s_rtexts);
        logger.info("Cleared execution result cache");
    }
    if (all || level == "optimized") {
        clear_level(self, S.s_optimized, S.s_otexts);
        logger.info("Cleared optimized circuit cache");
    }
    if (all) {
        nb::object zero = nb::int_(0);
        setattr(self, S.s_hits, zero);
        setattr(self, S.s_misses, zero);
        setattr(self, S.s_evictions, zero);
    }
    return nb::none();
}

nb::object cleanup_expired(Args &a) {
    nb::handle self = a.self();
    nb::object clock = now();
    nb::object level = getattr(self, S.s_answers), texts = getattr(self, S.s_rtexts);
    auto items = rt::dict_items(level);
    std::vector<nb::object> expired;
    for (size_t i = 0; i < items.size(); ++i) {
        rt::check_signals_every(i);
        nb::object stamp = rt::steal_or_throw(PySequence_GetItem(items[i].second.ptr(), 1));
        nb::object age = rt::steal_or_throw(PyNumber_Subtract(clock.ptr(), stamp.ptr()));
        int old = PyObject_RichCompareBool(age.ptr(), getattr(self, S.s_ttl).ptr(), Py_GE);
        rt::check(old >= 0);
        if (old) expired.push_back(items[i].first);
    }
    for (auto &k : expired) {
        if (PyObject_DelItem(level.ptr(), k.ptr()) != 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
        forget_text(texts, k);
    }
    if (!expired.empty()) logger.info("Cleaned up " + std::to_string(expired.size()) + " expired results");
    return nb::none();
}

nb::object prewarm(Args &a) {
    std::string backend = a.to_string(2);
    std::vector<nb::object> circuits = rt::seq_items(a[1]);
    for (auto &c : circuits) {
        std::string key = key16(circuit_text(c, backend));
        logger.debug("Prewarmed circuit: " + key);
    }
    return nb::none();
}

// ------------------------------------------------------------------ AdaptiveCircuitCache

nb::object adaptive_init(Args &a) {
    nb::handle self = a.self();
    check_bound(a.to_int(1), "initial_compiled_size");
    check_bound(a.to_int(2), "initial_result_size");
    init_cache(self, a[1], a[2], nb::float_(300.0));
    setattr(self, S.s_max_memory, a[3]);
    setattr(self, S.s_init_compiled, a[1]);
    setattr(self, S.s_init_result, a[2]);
    setattr(self, S.s_access, nb::dict());
    setattr(self, S.s_last, now());
    setattr(self, S.s_interval, nb::float_(60.0));
    return nb::none();
}

bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    rt::check(r >= 0);
    return r == 1;
}

nb::object scaled(nb::handle bound, double factor) {
    nb::object f = nb::float_(factor);
    nb::object prod = rt::steal_or_throw(PyNumber_Multiply(bound.ptr(), f.ptr()));
    return rt::steal_or_throw(PyNumber_Long(prod.ptr()));
}

nb::object adapt(Args &a) {
    nb::handle self = a.self();
    nb::object clock = now();
    nb::object since = rt::steal_or_throw(PyNumber_Subtract(clock.ptr(), getattr(self, S.s_last).ptr()));
    if (compare(since, getattr(self, S.s_interval), Py_LT)) return nb::none();
    nb::object stats = call_method(self, S.s_get_stats);
    auto item = [&](const rt::Immortal &k) { return rt::steal_or_throw(PyObject_GetItem(stats.ptr(), k.ptr())); };
    nb::object rate = item(S.s_hit_rate), cpct = item(S.s_cpct), rpct = item(S.s_rpct);
    nb::object high = nb::float_(0.8), low = nb::float_(0.3), ninety = nb::int_(90);
    bool hot = compare(rate, high, Py_GT);
    if (hot && compare(cpct, ninety, Py_GT)) {
        nb::object nb_ = scaled(getattr(self, S.s_lru_max), 1.2);
        logger.info("Increasing compiled cache size to " + rt::str(nb_));
        setattr(self, S.s_lru_max, nb_);
    }
    if (hot && compare(rpct, ninety, Py_GT)) {
        nb::object nb_ = scaled(getattr(self, S.s_result_max), 1.2);
        logger.info("Increasing result cache size to " + rt::str(nb_));
        setattr(self, S.s_result_max, nb_);
    }
    if (compare(rate, low, Py_LT)) {
        nb::object c = scaled(getattr(self, S.s_lru_max), 0.8), ci = getattr(self, S.s_init_compiled);
        setattr(self, S.s_lru_max, compare(ci, c, Py_GT) ? ci : c);
        nb::object r = scaled(getattr(self, S.s_result_max), 0.8), ri = getattr(self, S.s_init_result);
        setattr(self, S.s_result_max, compare(ri, r, Py_GT) ? ri : r);
        logger.info("Decreased cache sizes due to low hit rate");
    }
    setattr(self, S.s_last, now());
    return nb::none();
}

} // namespace

LUMORA_MODULE(hoardnet, m) {
    std::pair<rt::Immortal *, const char *> names[] = {
        {&S.s_n_qubits, "n_qubits"}, {&S.s_gates, "gates"}, {&S.s_gate_type, "gate_type"}, {&S.s_value, "value"},
        {&S.s_qubits, "qubits"}, {&S.s_parameters, "parameters"}, {&S.s_time, "time"},
        {&S.s_compiled, "_compiled_cache"}, {&S.s_lru_max, "_compiled_lru_max"}, {&S.s_answers, "_answerstash"},
        {&S.s_result_max, "_result_max"}, {&S.s_ttl, "result_ttl"}, {&S.s_optimized, "_optimized_cache"},
        {&S.s_hits, "hits"}, {&S.s_misses, "misses"}, {&S.s_evictions, "evictions"},
        {&S.s_ctexts, "_compiled_key_texts"}, {&S.s_rtexts, "_result_key_texts"},
        {&S.s_otexts, "_optimized_key_texts"}, {&S.s_move_to_end, "move_to_end"}, {&S.s_popitem, "popitem"},
        {&S.s_get_stats, "get_stats"}, {&S.s_max_memory, "max_memory_mb"},
        {&S.s_init_compiled, "initial_compiled_size"}, {&S.s_init_result, "initial_result_size"},
        {&S.s_access, "access_counts"}, {&S.s_last, "last_adaptation_time"},
        {&S.s_interval, "adaptation_interval"}, {&S.s_hit_rate, "hit_rate"}, {&S.s_cpct, "compiled_usage_pct"},
        {&S.s_rpct, "result_usage_pct"}};
    for (auto &[slot, name] : names) rt::intern(*slot, name);

    nb::object iface = rt::import("lumora.backends.quantum_backend_interface");
    m.attr("ExecutionResult") = iface.attr("ExecutionResult");
    m.attr("QuantumCircuit") = iface.attr("QuantumCircuit");
    m.attr("np") = rt::import("numpy");
    for (const char *mod : {"hashlib", "logging", "time"}) m.attr(mod) = rt::import(mod);
    S.sha256.set(m.attr("hashlib").attr("sha256"));
    S.enum_cls.set(rt::import("enum").attr("Enum"));
    rt::intern(S.s_hexdigest, "hexdigest");
    nb::object collections = rt::import("collections");
    m.attr("OrderedDict") = collections.attr("OrderedDict");
    S.time_mod.set(m.attr("time"));
    S.ordered_dict.set(collections.attr("OrderedDict"));
    m.attr("logger") = logger.logger();

    rt::ClassBuilder cb(m, "QuantumCircuitCache", {},
                        "Multi-level cache: compiled circuits, execution results and optimised circuits.");
    cb.method("__init__",
              {Arg("max_compiled_circuits", Kind::Int).def(1000), Arg("max_results", Kind::Int).def(5000),
               Arg("result_ttl", Kind::FloatStrict).def(300.0)},
              cache_init)
        .method("get_compiled_circuit", {Arg("circuit"), Arg("backend_name", Kind::Str)}, get_compiled,
                "Get a compiled circuit from the cache.")
        .method("cache_compiled_circuit", {Arg("circuit"), Arg("backend_name", Kind::Str), Arg("compiled_circuit")},
                cache_compiled, "Store a compiled circuit (least recently used eviction).")
        .method("get_execution_result", {Arg("circuit"), Arg("parameters"), Arg("shots", Kind::Int)}, get_result,
                "Get a cached execution result that is still within its time-to-live.")
        .method("cache_execution_result",
                {Arg("circuit"), Arg("parameters"), Arg("shots", Kind::Int), Arg("result")}, cache_result,
                "Store an execution result with its timestamp.")
        .method("get_optimized_circuit", {Arg("circuit")}, get_optimized, "Get a cached optimised circuit.")
        .method("cache_optimized_circuit", {Arg("original"), Arg("optimized")}, cache_optimized,
                "Store an optimised circuit.")
        .method("_circuit_hash", {Arg("circuit"), Arg("backend_name", Kind::Str).def("")}, circuit_hash,
                "Key of a circuit's structure (and parameter values) for a backend.")
        .method("_result_hash", {Arg("circuit"), Arg("parameters"), Arg("shots", Kind::Int)}, result_hash,
                "Key of an execution result.")
        .method("get_stats", {}, get_stats, "Cache statistics.")
        .method("clear", {Arg("level", Kind::Str).none()}, clear, "Clear one level, or all levels and counters.")
        .method("cleanup_expired", {}, cleanup_expired, "Remove expired results.")
        .method("prewarm", {Arg("circuits", Kind::List), Arg("backend_name", Kind::Str).def("")}, prewarm,
                "Compute the keys of circuits ahead of use.");
    nb::object base = cb.build();

    rt::ClassBuilder ab(m, "AdaptiveCircuitCache", {base}, "Circuit cache whose bounds follow the hit rate.");
    ab.method("__init__",
              {Arg("initial_compiled_size", Kind::Int).def(500), Arg("initial_result_size", Kind::Int).def(2500),
               Arg("max_memory_mb", Kind::FloatStrict).def(500.0)},
              adaptive_init)
        .method("adapt_cache_sizes", {}, adapt, "Resize the cache bounds from the observed hit rate.");
    ab.build();
}
