// TensorFlow circuit executor: batches of UnifiedCircuits optimised once per
// distinct circuit (a bounded cache keyed by the SHA-256 of the circuit's
// JSON), run on a backend of the shared BackendManager and measured in the
// basis of each qubit's observable; circuits cross the graph as JSON strings.
#include <lumora/circuit/gates.hpp>
#include <lumora/frameworks/tf.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <numbers>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace lc = lumora::circuit;
using rt::Arg;
using rt::Args;
using rt::Kind;
using namespace nb::literals;

namespace {

// Runs circuit batches by turning them into JSON string tensors, passing those through a
// tf.function into a Python callback, and rebuilding the circuits there. The callback hands them
// to the batch routine, which checks, hashes, optimises or fetches from the cache, rotates,
// executes and converts counts to expectations, one circuit at a time. These stages call each
// other as Python attributes of the executor, so a subclass can replace one. Each executor owns
// its cache and settings, while S holds the names and helpers set up on import. The constructor
// has to register the default backends before it looks one up.
constexpr const char *kModule = "lumora.tensorflow.graphrun";
constexpr const char *kNeedTf = "TensorFlow is required. Install with: pip install tensorflow";
// Optimised circuits an executor keeps unless its class or instance sets
// max_cached_circuits to another bound.
constexpr long long kMaxCachedCircuits = 1024;

LUMORA_NAMES(backend_name, backend, shots, cache_circuits, _hoardnet, max_cached_circuits, _hash_circuit,
             _compile_circuit, _compute_expectations, _execute_batch_python, _execute_batch_tensors, _execute_graph,
             to_json, execute, gates, targets, controls, copy, add_gate, numpy, tolist, decode, hexdigest, clear,
             set_shape, from_json);

// The two raw pointers hold keyword names built once on import and never released; passed to
// call_method, they make the last argument a keyword argument.
struct State {
    rt::Immortal sha256, weakref_ref;
    PyObject *kw_shots = nullptr, *kw_parameters = nullptr;
    // Read at call time, so HAS_TENSORFLOW, tf and the imported classes can be
    // patched (as a test without TensorFlow does).
    rt::Globals globals;
};
State S;

nb::object global(const char *name) { return S.globals(name); }

nb::object require_tf() {
    // The flag and the module are tested separately because either can be patched alone; a true
    // flag with tf set to None still ends in the ImportError.
    if (!rt::truthy(global("HAS_TENSORFLOW"))) rt::raise(PyExc_ImportError, kNeedTf);
    nb::object tf = global("tf");
    if (tf.is_none()) rt::raise(PyExc_ImportError, kNeedTf);
    return tf;
}

// Used for error text only, so it falls back to "?" or the repr of an unknown gate type.
std::string gate_label(nb::handle gate) {
    nb::object t = rt::optional_attr(gate, "gate_type");
    if (!t.is_valid()) return "?";
    const int k = lc::kind_index(t);
    return k >= 0 ? lc::kGateKindNames[k] : rt::repr(t);
}

// Circuits read back from JSON bypass add_gate's range check, so every index
// is checked before anything optimises or simulates the circuit.
void check_indices(nb::handle circuit) {
    const long long n = lc::n_qubits_of(circuit);
    std::vector<nb::object> gates = rt::seq_items(rt::getattr(circuit, N.gates));
    std::vector<long long> qubits;
    for (size_t i = 0; i < gates.size(); ++i) {
        const nb::object &gate = gates[i];
        try {
            // The vector is reused to save allocations and its contents are not read here; the
            // read_qubits calls matter for the errors they raise.
            qubits.clear();
            lc::read_qubits(rt::getattr(gate, N.targets), n, qubits);
            lc::read_qubits(rt::getattr(gate, N.controls), n, qubits);
        } catch (nb::python_error &e) {
            // Only ValueError and TypeError are raised again with the gate's position, counted
            // from 0; others, such as an interrupt, pass through unchanged.
            const bool value = e.matches(PyExc_ValueError);
            if (!value && !e.matches(PyExc_TypeError)) throw;
            rt::raise(value ? PyExc_ValueError : PyExc_TypeError,
                      "Gate " + std::to_string(i) + " (" + gate_label(gate) + "): " + rt::str(e.value()));
        }
        rt::check_signals_every(i);
    }
}

std::string json_of(nb::handle circuit) {
    nb::object text = rt::call_method(circuit, N.to_json);
    if (!PyUnicode_Check(text.ptr()))
        rt::raise_type_error(std::string("to_json() must return str, got ") + Py_TYPE(text.ptr())->tp_name);
    return rt::as_text(text, "circuit JSON");
}

// ------------------------------------------------------------------ observables

// Per qubit: 'Z', 'X', 'Y', or 0 for an entry that is none of them (value 0.0).
// None stands for "Z" on every qubit; a list is cut to its first n entries.
std::vector<char> observable_codes(nb::handle observables, long long n) {
    std::vector<char> codes;
    if (observables.is_none()) {
        // Tested before the allocation, since n comes from the caller and one byte per qubit is
        // about to be reserved.
        rt::check_memory("observables of " + std::to_string(n) + " qubits", double(n));
        codes.assign((size_t) n, 'Z');
        return codes;
    }
    static const char *const kNames[3] = {"Z", "X", "Y"};
    std::vector<nb::object> items = rt::seq_items(observables);
    // Clamping n at 0 first keeps a negative value from turning into a huge size_t. A list shorter
    // than n gives fewer codes, and the qubits beyond it end up with expectation 0.0.
    const size_t take = std::min(items.size(), (size_t) std::max(n, 0LL));
    codes.reserve(take);
    for (size_t i = 0; i < take; ++i) {
        char code = 0;
        // Compares by Python equality and is case-sensitive. With n = 3, ["X", "I", "Z", "Y"]
        // becomes 'X', 0, 'Z': the unknown name is kept as 0 to hold its position and the fourth
        // entry is cut.
        for (const char *name : kNames)
            if (rt::equal(items[i], nb::str(name))) {
                code = name[0];
                break;
            }
        codes.push_back(code);
    }
    return codes;
}

// A copy of the circuit rotated so that a Z measurement of qubit i reads the
// observable's eigenvalue: H for X, RX(pi/2) for Y.
nb::object measured_circuit(nb::handle circuit, const std::vector<char> &codes) {
    bool rotate = false;
    for (char c : codes) rotate = rotate || c == 'X' || c == 'Y';
    // Without an X or Y the circuit itself is returned, not a copy, so the caller must not modify
    // the result.
    if (!rotate) return nb::borrow(circuit);
    const lc::Model &model = lc::Model::get();
    // The input may be the cached optimised circuit. Adding the basis gates to it directly would
    // pile them up with each further run.
    nb::object out = rt::call_method(circuit, N.copy);
    for (size_t i = 0; i < codes.size(); ++i) {
        nb::object q = nb::int_((long long) i);
        if (codes[i] == 'X') {
            rt::call_method(out, N.add_gate, {model.member(lc::GateKind::H).ptr(), q.ptr()});
        } else if (codes[i] == 'Y') {
            // RX(pi/2) takes the +1 eigenstate of Y to 0 and the -1 eigenstate to 1, the same
            // reading as for Z, so compute_expectations needs no case for the basis.
            nb::dict params;
            params["angle"] = nb::float_(std::numbers::pi / 2);
            rt::call_method(out, N.add_gate, {model.member(lc::GateKind::RX).ptr(), q.ptr(), params.ptr()},
                            S.kw_parameters);
        }
    }
    return out;
}

// Counts of a backend result (an object with `counts`, or the counts mapping).
nb::object counts_of(nb::handle result) {
    // Dict subclasses such as Counter pass this test too.
    if (PyDict_Check(result.ptr())) return nb::borrow(result);
    nb::object counts = rt::optional_attr(result, "counts");
    if (!counts.is_valid() || !PyDict_Check(counts.ptr()))
        rt::raise_type_error(std::string("Expected a backend result with a counts dict, got ") +
                             Py_TYPE(result.ptr())->tp_name);
    return counts;
}

// <P_i> = 1 - 2 * (share of shots with qubit i at 1); qubit 0 is the leftmost character.
LUMORA_ARGS(ExpectationsArgs, self, measurement_result, n_qubits, observables);
nb::object compute_expectations(Args &a) {
    using P = ExpectationsArgs;
    const long long n = a.to_int(P::n_qubits);
    // Has to come before the casts to size_t below, where a negative n would become enormous.
    if (n < 0) rt::raise_value_error("negative dimensions are not allowed");
    // Twelve bytes per qubit: a double in the tally and a float in the result.
    rt::check_memory("expectations of " + std::to_string(n) + " qubits", double(n) * 12.0);
    std::vector<char> codes = observable_codes(a[P::observables], n);
    std::vector<float> out((size_t) n, 0.0f);
    // When no entry names a known observable the result is all zeros and the measurement result is
    // not looked at, so its type and counts go unchecked.
    bool any = false;
    for (char c : codes) any = any || c != 0;
    if (any) {
        std::vector<double> ones((size_t) n, 0.0);
        double total = 0.0;
        for (auto &[key, value] : rt::dict_items(counts_of(a[P::measurement_result]))) {
            if (!PyUnicode_Check(key.ptr()))
                rt::raise_value_error("counts key " + rt::repr(key) + " is not a bitstring of " + std::to_string(n) +
                                      " qubits");
            Py_ssize_t len = 0;
            const char *bits = PyUnicode_AsUTF8AndSize(key.ptr(), &len);
            if (!bits) throw nb::python_error();
            // The length is in UTF-8 bytes, which equals the character count for a key of 0s and
            // 1s; a key with other characters fails here or in the scan that follows.
            bool ok = len == n;
            for (Py_ssize_t i = 0; ok && i < len; ++i) ok = bits[i] == '0' || bits[i] == '1';
            if (!ok)
                rt::raise_value_error("counts key " + rt::repr(key) + " is not a bitstring of " + std::to_string(n) +
                                      " qubits");
            const double count = rt::as_float(value, "count");
            // Written as a negated comparison because NaN fails every comparison and would slip
            // past count < 0.
            if (!(count >= 0.0)) rt::raise_value_error("count of " + rt::repr(key) + " is negative or NaN");
            total += count;
            for (Py_ssize_t i = 0; i < len; ++i)
                if (bits[i] == '1') ones[(size_t) i] += count;
        }
        // Guards the division below: an empty counts dict, or one whose counts are all zero,
        // leaves the total at 0.
        if (!(total > 0.0)) rt::raise_value_error("The backend result holds no shots");
        // With counts 00: 600, 01: 100 and 10: 300, the total is 1000 and ones is 300 and 100, so
        // the results are 1 - 0.6 = 0.4 and 1 - 0.2 = 0.8. Qubits without a known observable keep
        // 0.0.
        for (size_t i = 0; i < codes.size(); ++i)
            if (codes[i]) out[i] = (float) (1.0 - 2.0 * ones[i] / total);
    }
    return rt::to_numpy(std::move(out), {(size_t) n});
}

// ------------------------------------------------------------------ cache

void cache_store(nb::handle self, nb::handle cache, nb::handle key, nb::handle value) {
    // Read from the instance at each store, so an override on the object or its class takes effect
    // at the next insertion. Age counts from the first insertion; a cache hit does not renew it.
    const long long bound = rt::as_int(rt::getattr(self, N.max_cached_circuits), "max_cached_circuits");
    if (bound < 0) rt::raise_value_error("max_cached_circuits must be non-negative, got " + std::to_string(bound));
    // A bound of 0 stores nothing new but leaves existing entries in place.
    if (bound == 0) return;
    rt::set_item(cache, key, value);
    // Insertion order is age: the oldest entries go first.
    while (rt::length(cache) > bound) {
        // A new iterator is made on each pass because deleting from a dict invalidates a running
        // one. Several passes are needed when the bound was lowered: going from 1024 to 10 removes
        // entries until 10 remain.
        nb::object it = rt::steal_or_throw(PyObject_GetIter(cache.ptr()));
        nb::object oldest = nb::steal(PyIter_Next(it.ptr()));
        if (!oldest.is_valid()) {
            // A null from PyIter_Next means either the end or an error, and only the pending
            // exception tells which.
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        rt::check(PyObject_DelItem(cache.ptr(), oldest.ptr()) == 0);
    }
}

// An invalid object means a miss, which keeps it apart from a stored None. The general path serves
// a cache attribute replaced by another mapping type.
nb::object cached(nb::handle cache, nb::handle key) {
    if (PyDict_Check(cache.ptr())) return rt::dict_get(cache, key);
    int has = PySequence_Contains(cache.ptr(), key.ptr());
    rt::check(has >= 0);
    return has ? rt::item(cache, key) : nb::object();
}

// ------------------------------------------------------------------ executor

// "simulator" and "local" (noiseless engine mocks) and "qsim" join the shared
// manager where their names are free; the manager's default stays as it was.
void register_defaults(nb::handle manager_cls) {
    nb::object manager = manager_cls.attr("shared")();
    std::vector<std::string> names;
    for (nb::handle entry : manager.attr("list_backends")()) {
        nb::object name = entry["name"];
        if (PyUnicode_Check(name.ptr())) names.push_back(rt::as_text(name, "backend name"));
    }
    // Names already registered are left alone, so a backend that a program installed under
    // "simulator", "local" or "qsim" keeps its place.
    auto taken = [&](const char *name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    // Recorded before anything is registered, because registering may itself choose a default.
    nb::object before = manager.attr("default_backend_name");
    bool changed = false;
    for (const char *name : {"simulator", "local"}) {
        if (taken(name)) continue;
        nb::object mock = rt::import("lumora.backends.backend_manager").attr("MockQuantumBackend");
        manager.attr("register_backend")(name, mock("name"_a = name));
        changed = true;
    }
    if (!taken("qsim")) {
        // A missing module or a false HAS_QSIM leaves "qsim" unregistered without an error here; a
        // request for that name then goes to the manager as it is.
        nb::object flintsim = rt::probe_import("lumora.backends.flintsim");
        if (flintsim.is_valid() && rt::truthy(flintsim.attr("HAS_QSIM"))) {
            manager.attr("register_backend")("qsim", flintsim.attr("QsimBackend")());
            changed = true;
        }
    }
    // Only a default that was absent before is reset; an existing one is not written to.
    if (changed && before.is_none()) nb::setattr(manager, "_default", nb::none());
}

LUMORA_ARGS(InitArgs, self, backend, shots, cache_circuits);
nb::object executor_init(Args &a) {
    // Comes first so that a missing TensorFlow raises before the shared manager is touched.
    require_tf();
    nb::handle self = a.self();
    rt::setattr(self, N.backend_name, a[InitArgs::backend]);
    rt::setattr(self, N.shots, a[InitArgs::shots]);
    rt::setattr(self, N.cache_circuits, rt::py_bool(rt::truthy(a[InitArgs::cache_circuits])));
    nb::object manager_cls = global("BackendManager");
    // Must precede get_backend below, since the requested name may be one of those registered
    // here.
    register_defaults(manager_cls);
    // The backend object is fixed from here on; backend_name is read again only to choose the
    // optimiser's target.
    rt::setattr(self, N.backend, manager_cls.attr("get_backend")(a[InitArgs::backend]));
    rt::setattr(self, N._hoardnet, nb::dict());
    return nb::none();
}

LUMORA_ARGS(CircuitArgs, self, circuit);
// The key depends on the JSON text alone: separate circuit objects with equal text share a cache
// entry, and a circuit changed in place gets a new key.
nb::object hash_circuit(Args &a) {
    nb::object text = rt::call_method(a[CircuitArgs::circuit], N.to_json);
    if (!PyUnicode_Check(text.ptr()))
        rt::raise_type_error(std::string("to_json() must return str, got ") + Py_TYPE(text.ptr())->tp_name);
    nb::object data = rt::steal_or_throw(PyUnicode_AsUTF8String(text.ptr()));
    nb::object h = rt::call1(S.sha256.get(), data);
    return rt::call_method(h, N.hexdigest);
}

// A new optimiser is made for each call and nothing is stored here; the caller decides whether the
// result is cached.
nb::object compile_circuit(Args &a) {
    nb::object optimizer_cls = rt::import("lumora.core").attr("CircuitOptimizer");
    nb::object optimizer =
        optimizer_cls("strategy"_a = "auto", "target_backend"_a = rt::getattr(a.self(), N.backend_name));
    return optimizer.attr("optimize")(a[CircuitArgs::circuit]);
}

LUMORA_ARGS(BatchArgs, self, circuits, observables);
nb::object execute_batch_python(Args &a) {
    nb::handle self = a.self();
    nb::handle observables = a[BatchArgs::observables];
    nb::list results;
    for (const nb::object &circuit : rt::seq_items(a[BatchArgs::circuits])) {
        // Runs before hashing and optimising, so a circuit with a bad index never reaches the
        // cache.
        check_indices(circuit);
        nb::object key = rt::call_method(self, N._hash_circuit, {circuit.ptr()});
        // Read again for each circuit, so turning the attribute off stops both lookups and stores
        // but leaves the existing entries.
        const bool use_cache = rt::truthy(rt::getattr(self, N.cache_circuits));
        nb::object compiled;
        if (use_cache) compiled = cached(rt::getattr(self, N._hoardnet), key);
        if (!compiled.is_valid()) {
            compiled = rt::call_method(self, N._compile_circuit, {circuit.ptr()});
            if (use_cache) cache_store(self, rt::getattr(self, N._hoardnet), key, compiled);
        }
        // Taken from the original circuit and not the optimised one, so the row width does not
        // depend on what the optimiser returns.
        nb::object n = nb::int_(lc::n_qubits_of(circuit));
        // The rotation is applied after the cache step, so one optimised circuit serves every
        // choice of observables.
        nb::object run = measured_circuit(compiled, observable_codes(observables, nb::cast<long long>(n)));
        nb::object shots = rt::getattr(self, N.shots);
        nb::object result =
            rt::call_method(rt::getattr(self, N.backend), N.execute, {run.ptr(), shots.ptr()}, S.kw_shots);
        results.append(rt::call_method(self, N._compute_expectations, {result.ptr(), n.ptr(), observables.ptr()}));
    }
    // Each circuit contributes a row as long as its qubit count; mixed counts make ragged rows,
    // which NumPy rejects for a float32 array.
    return rt::numpy().attr("array")(results, "dtype"_a = rt::numpy().attr("float32"));
}

// The bridge run by tf.py_function: JSON strings back to circuits, the
// observables back to a list (or None), then the batch routine.
LUMORA_ARGS(TensorsArgs, self, circuits, observables, observables_given);
LUMORA_ARGS(BridgeArgs, circuits, observables, observables_given);
nb::object execute_batch_tensors(Args &a) {
    using P = TensorsArgs;
    nb::handle self = a.self();
    nb::object unified = global("UnifiedCircuit");
    nb::list circuits;
    // String tensors come back as lists of bytes, hence the decoding before from_json. numpy()
    // needs eager tensors, which py_function supplies.
    for (nb::handle raw : rt::call_method(rt::call_method(a[P::circuits], N.numpy), N.tolist)) {
        nb::object text = rt::call_method(raw, N.decode, {nb::str("utf-8").ptr()});
        circuits.append(rt::call_method(unified, N.from_json, {text.ptr()}));
    }
    nb::object observables = nb::none();
    // A string tensor cannot hold None, so a separate flag carries it. The difference matters:
    // None measures Z on every qubit, while an empty list gives 0.0 everywhere.
    if (rt::truthy(rt::call_method(a[P::observables_given], N.numpy))) {
        nb::list obs;
        for (nb::handle raw : rt::call_method(rt::call_method(a[P::observables], N.numpy), N.tolist))
            obs.append(rt::call_method(raw, N.decode, {nb::str("utf-8").ptr()}));
        observables = obs;
    }
    return rt::call_method(self, N._execute_batch_python, {circuits.ptr(), observables.ptr()});
}

// Traced once per executor by tf.function: the graph holds one py_function
// whose callable reaches the executor through a weak reference, so the graph
// does not keep the executor alive.
nb::object execute_graph(Args &a) {
    using P = TensorsArgs;
    nb::object tf = require_tf();
    nb::object weak = S.weakref_ref.get()(a.self());
    rt::FunctionSpec spec;
    spec.name = "execute_batch_bridge";
    spec.qualname = "TensorFlowCircuitExecutor._execute_graph.<locals>.execute_batch_bridge";
    spec.module = kModule;
    spec.args = rt::sig<BridgeArgs>({Arg("circuits"), Arg("observables"), Arg("observables_given")});
    // The callback captures only the weak reference; capturing self would let the traced graph
    // hold the executor.
    nb::object bridge = rt::make_function(spec, [weak](Args &b) -> nb::object {
        using Q = BridgeArgs;
        nb::object self = weak();
        // A dead weak reference yields None, which happens when the graph outlives its executor.
        if (self.is_none()) rt::raise_runtime_error("The TensorFlowCircuitExecutor of this graph no longer exists");
        return rt::call_method(self, N._execute_batch_tensors,
                               {b[Q::circuits].ptr(), b[Q::observables].ptr(), b[Q::observables_given].ptr()});
    });
    lumora::frameworks::opaque_to_autograph(bridge);
    nb::list inp;
    inp.append(a[P::circuits]);
    inp.append(a[P::observables]);
    inp.append(a[P::observables_given]);
    // Tout must match the float32 array made by the batch routine. The op carries no static shape,
    // so execute_batch sets it afterwards.
    return tf.attr("py_function")("func"_a = bridge, "inp"_a = inp, "Tout"_a = tf.attr("float32"));
}

nb::object execute_batch(Args &a) {
    nb::object tf = require_tf();
    nb::handle self = a.self();
    std::vector<nb::object> circuits = rt::seq_items(a[BatchArgs::circuits]);
    // With no circuit there is no qubit count to read, so the result is an empty tensor of shape
    // [0, 0].
    if (circuits.empty()) {
        nb::list shape;
        shape.append(nb::int_(0));
        shape.append(nb::int_(0));
        return tf.attr("zeros")(shape, "dtype"_a = tf.attr("float32"));
    }
    nb::list texts;
    for (const nb::object &circuit : circuits) {
        // Checking here raises an ordinary Python error before the graph starts. The batch routine
        // checks again because it works on circuits rebuilt from JSON and can also be called
        // directly.
        check_indices(circuit);
        texts.append(nb::str(json_of(circuit).c_str()));
    }
    // The first circuit's width stands for the whole batch, which relies on the circuits sharing
    // one qubit count.
    const long long n_qubits = lc::n_qubits_of(circuits[0]);
    nb::object strings = tf.attr("string");
    nb::object circuits_t = tf.attr("constant")(texts, "dtype"_a = strings);
    nb::list codes;
    nb::handle observables = a[BatchArgs::observables];
    // Uses the list's own length, so nothing is cut yet; the cut to each circuit's width happens
    // in the batch routine. This pass also reduces arbitrary Python entries to strings that a
    // tensor can hold.
    if (!observables.is_none())
        for (char c : observable_codes(observables, (long long) rt::length(observables)))
            codes.append(nb::str(c ? std::string(1, c).c_str() : ""));
    // The explicit dtype matters for an empty list, which TensorFlow would otherwise make float32
    // and the string signature would refuse.
    nb::object observables_t = tf.attr("constant")(codes, "dtype"_a = strings);
    nb::object given_t = tf.attr("constant")(nb::bool_(!observables.is_none()));
    nb::object result = rt::call_method(self, N._execute_graph, {circuits_t.ptr(), observables_t.ptr(), given_t.ptr()});
    nb::list shape;
    shape.append(nb::int_((long long) circuits.size()));
    shape.append(nb::int_(n_qubits));
    // Restores the static shape that py_function loses, which later layers may need: 3 circuits on
    // 4 qubits give [3, 4].
    rt::call_method(result, N.set_shape, {shape.ptr()});
    return result;
}

// Empties the mapping in place, so other references to it see the change; the caching switch and
// the bound stay as they are.
nb::object clear_cache(Args &a) {
    rt::call_method(rt::getattr(a.self(), N._hoardnet), N.clear);
    return nb::none();
}

nb::object get_cache_stats(Args &a) {
    nb::dict out;
    out["cached_circuits"] = nb::int_((long long) rt::length(rt::getattr(a.self(), N._hoardnet)));
    out["cache_enabled"] = rt::getattr(a.self(), N.cache_circuits);
    return out;
}

LUMORA_ARGS(ToTensorArgs, circuit);
nb::object circuit_to_tensor(Args &a) {
    nb::object tf = require_tf();
    nb::object text = rt::call_method(a[ToTensorArgs::circuit], N.to_json);
    return tf.attr("constant")(text, "dtype"_a = tf.attr("string"));
}

LUMORA_ARGS(ToCircuitArgs, tensor);
// Works on eager tensors only, because it needs numpy(). Gate indices are not checked here but
// when the circuit is executed.
nb::object tensor_to_circuit(Args &a) {
    require_tf();
    nb::object raw = rt::call_method(a[ToCircuitArgs::tensor], N.numpy);
    nb::object text = rt::call_method(raw, N.decode, {nb::str("utf-8").ptr()});
    return rt::call_method(global("UnifiedCircuit"), N.from_json, {text.ptr()});
}

} // namespace

LUMORA_MODULE(graphrun, m) {
    // Comes before any function can run, since require_tf and the class lookups read this module's
    // attributes through it.
    S.globals.bind(m);
    N.intern_all();
    S.kw_shots = rt::kwnames({"shots"});
    S.kw_parameters = rt::kwnames({"parameters"});
    m.attr("__doc__") =
        "TensorFlow circuit executor.\n\n"
        "TensorFlowCircuitExecutor runs batches of UnifiedCircuits on a backend of the shared\n"
        "BackendManager ('simulator' and 'local' engine simulators and 'qsim' are registered on first\n"
        "use where those names are free). Each circuit is optimised once and cached under the SHA-256 of\n"
        "its JSON (at most max_cached_circuits, oldest dropped), rotated into the basis of each qubit's\n"
        "observable and measured: <P_i> = 1 - 2 * (share of shots with qubit i at 1).";
    m.attr("np") = rt::import("numpy");
    // A probing import lets the module load without TensorFlow; the entry points then raise the
    // ImportError from require_tf when they are used.
    nb::object tf = rt::probe_import("tensorflow");
    m.attr("HAS_TENSORFLOW") = nb::bool_(tf.is_valid());
    m.attr("tf") = tf.is_valid() ? tf : nb::none();
    m.attr("UnifiedCircuit") = rt::import("lumora.core").attr("UnifiedCircuit");
    m.attr("BackendManager") = rt::import("lumora.backends").attr("BackendManager");
    S.sha256.set(rt::import("hashlib").attr("sha256"));
    S.weakref_ref.set(rt::import("weakref").attr("ref"));

    rt::ClassBuilder cb(m, "TensorFlowCircuitExecutor", {},
                        "Runs batches of circuits for TensorFlow programs on one backend.\n\n"
                        "execute_batch returns a float32 tensor [circuits, qubits] of measured Pauli\n"
                        "expectations; the circuits reach the graph as JSON string tensors.");
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("backend", Kind::Str).def("qsim"), Arg("shots", Kind::Int).def(1000),
                                 Arg("cache_circuits").def(true)}),
              executor_init, "Look up the backend by name in the shared BackendManager.")
        .method("execute_batch",
                rt::sig<BatchArgs>({Arg("circuits", Kind::List), Arg("observables", Kind::List).none()}), execute_batch,
                "Run the circuits (sharing one qubit count) and return a float32 tensor [circuits, qubits]; "
                "observables are 'Z', 'X' or 'Y' per qubit (None: 'Z' everywhere, others 0.0).")
        .method("_execute_batch_python",
                rt::sig<BatchArgs>({Arg("circuits", Kind::List), Arg("observables", Kind::List).none()}),
                execute_batch_python, "The batch routine: a float32 array with one row per circuit.")
        .method("_execute_batch_tensors",
                rt::sig<TensorsArgs>({Arg("circuits"), Arg("observables"), Arg("observables_given")}),
                execute_batch_tensors, "The batch routine on string tensors (run inside tf.py_function).")
        .method("_compile_circuit", rt::sig<CircuitArgs>({Arg("circuit")}), compile_circuit,
                "Optimise the circuit for this executor's backend.")
        .method("_hash_circuit", rt::sig<CircuitArgs>({Arg("circuit")}), hash_circuit,
                "Cache key: SHA-256 hex digest of to_json().")
        .method("_compute_expectations",
                rt::sig<ExpectationsArgs>(
                    {Arg("measurement_result"), Arg("n_qubits", Kind::Int), Arg("observables", Kind::List).none()}),
                compute_expectations, "Expectations from the counts of a circuit measured in the observables' bases.")
        .method("clear_cache", {}, clear_cache, "Forget every optimised circuit.")
        .method("get_cache_stats", {}, get_cache_stats, "Number of cached circuits and whether caching is on.")
        .attr("max_cached_circuits", nb::int_(kMaxCachedCircuits));
    // Without TensorFlow there is no tf.function to build, and the constructor refuses to create
    // an executor in that case anyway.
    if (tf.is_valid()) {
        rt::FunctionSpec spec;
        spec.name = "_execute_graph";
        spec.qualname = "TensorFlowCircuitExecutor._execute_graph";
        spec.module = kModule;
        spec.doc = "Graph function: circuits and observables as string tensors, one py_function call.";
        spec.args = rt::sig<TensorsArgs>({Arg("self"), Arg("circuits"), Arg("observables"), Arg("observables_given")});
        nb::object strings = tf.attr("string");
        nb::object spec_cls = tf.attr("TensorSpec");
        nb::list none_dim;
        none_dim.append(nb::none());
        nb::list signature;
        // The unknown dimension lets batches and observable lists of any length reuse one trace;
        // with fixed lengths each new size would be traced again. The flag below is a scalar.
        signature.append(spec_cls(none_dim, strings));
        signature.append(spec_cls(none_dim, strings));
        signature.append(spec_cls(nb::list(), tf.attr("bool")));
        // tf.function binds methods through weak references, which native
        // functions do not take: functools.partial gives it one to refer to.
        nb::object body = rt::import("functools").attr("partial")(rt::make_function(spec, execute_graph));
        // Added before build() so that it becomes part of the class. AutoGraph is off because the
        // body is native and has no Python source to convert.
        cb.attr("_execute_graph", tf.attr("function")(body, "input_signature"_a = signature, "autograph"_a = false));
    }
    nb::object cls = cb.build();
    // _execute_graph is not in this list: it is a tf.function already created with AutoGraph off.
    lumora::frameworks::opaque_to_autograph(cls, {"execute_batch", "_execute_batch_python", "_execute_batch_tensors",
                                                  "_compile_circuit", "_hash_circuit", "_compute_expectations",
                                                  "clear_cache", "get_cache_stats"});

    lumora::frameworks::opaque_to_autograph(rt::def(m, "circuit_to_tensor", rt::sig<ToTensorArgs>({Arg("circuit")}),
                                                    circuit_to_tensor,
                                                    "The circuit's JSON text as a scalar tf.string tensor."));
    lumora::frameworks::opaque_to_autograph(
        rt::def(m, "tensor_to_circuit", rt::sig<ToCircuitArgs>({Arg("tensor")}), tensor_to_circuit,
                "A new UnifiedCircuit from a scalar string tensor written by circuit_to_tensor."));
}
