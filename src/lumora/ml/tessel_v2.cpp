// Hardware-efficient variational layer: RY/RZ blocks and CNOT patterns that can
// follow the backend's coupling pairs; reads out basis-state probabilities.
#include <lumora/ml/layer_circuit.hpp>
#include <lumora/qml/common.hpp>
#include <lumora/runtime/ndarray.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace ml = lumora::ml;
namespace qml = lumora::qml;
using ml::attr_int;
using ml::attr_text;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.ml.tessel_v2";
constexpr double kPi = 3.141592653589793;
// 2^26 probabilities are 512 MiB already.
constexpr long long kMaxReadoutQubits = 26;

rt::Logger logger(kModule);

// N holds these attribute names as Python strings, interned by N.intern_all() at module start. The
// shared ml:: helpers are handed N as a whole, so an entry with no direct use in this file may
// still be needed by them.
LUMORA_NAMES(ry, rz, h, cnot, measure_all, build, execute_circuit, _add_packstage, _add_rotation_layer,
             _add_entanglement_layer, _process_measurements, build_circuit, parameters, n_qubits, depth, entanglement,
             measurement_basis, n_parameters, _frozen_params, backend, backend_caps, ansatz_type,
             _initialize_parameters, counts, total_shots, items, metadata, connectivity, get_capabilities,
             get_trainable_parameter_count, _estimate_entanglement_depth, tolist);

// Set once at module start and read by build_circuit, which hands the class to the shared circuit
// builder.
struct State {
    rt::Immortal builder_cls;
};
State S;

LUMORA_ARGS(InitArgs, self, n_qubits, depth, backend, ansatz_type, entanglement, measurement_basis);
// The plain settings go in first because the later steps read them back from self:
// _initialize_parameters needs both n_qubits and n_parameters to be set. No value is copied here;
// self keeps references to what the caller passed.
nb::object layer_init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    rt::setattr(self, N.n_qubits, a[P::n_qubits]);
    rt::setattr(self, N.depth, a[P::depth]);
    rt::setattr(self, N.backend, a[P::backend]);
    rt::setattr(self, N.ansatz_type, a[P::ansatz_type]);
    rt::setattr(self, N.entanglement, a[P::entanglement]);
    rt::setattr(self, N.measurement_basis, a[P::measurement_basis]);
    // The backend is asked once and the answer kept; entanglement_layer reads connectivity from
    // this stored object instead of asking the backend again.
    rt::setattr(self, N.backend_caps, rt::call_method(a[P::backend], N.get_capabilities));
    nb::object two = nb::int_(2);
    // One RY and one RZ angle per qubit and block: depth 3 on 4 qubits gives 3 * 4 * 2 = 24.
    // rotation_layer uses up exactly 2 * n_qubits of them per block, so a change to either must be
    // matched in the other.
    nb::object count = rt::mul(rt::mul(a[P::depth], a[P::n_qubits]), two);
    rt::setattr(self, N.n_parameters, count);
    // Called by name on self, so a subclass can supply its own starting values.
    rt::setattr(self, N.parameters, rt::call_method(self, N._initialize_parameters));
    rt::setattr(self, N._frozen_params, nb::steal(rt::check(PySet_New(nullptr))));
    logger.info("Created hardware-efficient layer: " + rt::str(a[P::n_qubits]) + " qubits, depth " +
                rt::str(a[P::depth]) + ", " + rt::str(count) + " parameters (33% reduction from standard)");
    return nb::none();
}

// Draws n_parameters values uniformly between -limit and limit, where limit is sqrt(6 / (n_qubits
// + 1)). With 5 qubits that is sqrt(6 / 6) = 1.0; more qubits give a narrower range. The depth
// changes how many values are drawn, not their range.
nb::object init_params(Args &a) {
    long long n = attr_int(a.self(), N.n_qubits);
    // A C++ double division by zero gives infinity without an error, so n_qubits = -1 is turned
    // into Python's ZeroDivisionError by hand.
    if (n + 1 == 0) rt::raise(PyExc_ZeroDivisionError, "float division by zero");
    double limit = std::sqrt(6.0 / double(n + 1));
    nb::object size = rt::getattr(a.self(), N.n_parameters);
    return rt::numpy_random().attr("uniform")(-limit, limit, nb::arg("size") = size);
}

LUMORA_ARGS(PackArgs, self, builder, data);
// Scales the input linearly onto angles from 0 to just under pi and puts one RY on each qubit. The
// input [0, 5, 10] becomes about [0, pi/2, pi]. Minimum and maximum are taken over the whole
// input, so values past the last qubit get no gate but still shift the angles of the others.
nb::object packstage(Args &a) {
    nb::handle builder = a[PackArgs::builder], data = a[PackArgs::data];
    long long n = attr_int(a.self(), N.n_qubits);
    {
        // The shift keeps the input's dtype; the division and the scaling make two float64 arrays.
        const rt::ArrayLayout layout = rt::array_layout(data);
        // Runs before the first array operation, so input that is too large is refused before the
        // temporaries exist. The 16 bytes are the two float64 results: a float32 input counts 4 +
        // 16 = 20 bytes per value.
        rt::check_values_fit(data, "input_data", layout, {layout.itemsize + 16.0, 0.0});
    }
    nb::object mn = data.attr("min")(), mx = data.attr("max")();
    nb::object shifted = rt::sub(data, mn);
    // The small constant keeps the divisor above zero when all values are equal; the shifted
    // values are then 0 and each angle is 0. It is also why the largest value lands slightly below
    // pi.
    nb::object span = rt::add(rt::sub(mx, mn), nb::float_(1e-8));
    nb::object normalized = rt::mul(rt::div(shifted, span), nb::float_(kPi));
    long long len = (long long) rt::length(data);
    // Stops at the shorter of the two: with 3 values and 5 qubits, qubits 3 and 4 get no encoding
    // gate; with 5 values and 3 qubits, the last two values are left out.
    for (long long i = 0; i < std::min(len, n); ++i) {
        nb::object angle = rt::steal_or_throw(PySequence_GetItem(normalized.ptr(), (Py_ssize_t) i));
        ml::rotate(builder, N.ry, i, angle);
    }
    return nb::none();
}

LUMORA_ARGS(RotationArgs, self, builder, start_idx);
// Qubit q takes its RY angle from start_idx + 2q and its RZ angle from the slot after it. The
// return value is the first unused index, to be passed as start_idx of the next block: 3 qubits
// starting at 6 use 6 to 11 and return 12. Parameters are read from self on each call, so a
// circuit built after update_parameters uses the new values.
nb::object rotation_layer(Args &a) {
    nb::handle builder = a[RotationArgs::builder];
    long long n = attr_int(a.self(), N.n_qubits);
    nb::object params = rt::getattr(a.self(), N.parameters);
    long long idx = a.to_int(RotationArgs::start_idx);
    for (long long q = 0; q < n; ++q) {
        nb::object ry = rt::steal_or_throw(PySequence_GetItem(params.ptr(), (Py_ssize_t) idx));
        ml::rotate(builder, N.ry, q, ry);
        nb::object rz = rt::steal_or_throw(PySequence_GetItem(params.ptr(), (Py_ssize_t) (idx + 1)));
        ml::rotate(builder, N.rz, q, rz);
        idx += 2;
    }
    return nb::int_(idx);
}

LUMORA_ARGS(EntanglementArgs, self, builder);
// Follows the backend's coupling pairs for "hardware_aware" and the named pattern otherwise.
// Connectivity that is None or empty falls through to cnot_pattern under the name
// "hardware_aware", which adds no gates.
nb::object entanglement_layer(Args &a) {
    nb::handle self = a.self(), builder = a[EntanglementArgs::builder];
    long long n = attr_int(self, N.n_qubits);
    std::string pattern = attr_text(self, N.entanglement);
    if (pattern == "hardware_aware") {
        nb::object conn = rt::getattr(rt::getattr(self, N.backend_caps), N.connectivity);
        if (rt::truthy(conn)) {
            // A snapshot: iterating the caller's pairs may run Python code.
            for (const nb::object &pair : rt::seq_items(conn)) {
                // Materialised first so that the pair's length can be checked before either index
                // is read.
                std::vector<nb::object> cv = rt::seq_items(pair);
                if (cv.size() != 2)
                    rt::raise_value_error("connectivity pairs must hold exactly two qubits, got " +
                                          std::to_string(cv.size()));
                long long c = rt::as_int(cv[0], "control"), t = rt::as_int(cv[1], "target");
                // Negative indices are an error, not a pair to skip. This must come before the
                // range test below, which looks at the upper end only and would let them through.
                if (c < 0 || t < 0)
                    rt::raise_value_error("connectivity pair (" + std::to_string(c) + ", " + std::to_string(t) +
                                          ") has a negative qubit index");
                // A device may have more qubits than the layer uses, so pairs reaching outside the
                // layer are skipped. With n = 3, the pair (0, 1) gives a CNOT and (2, 3) gives
                // none.
                if (c >= n || t >= n) continue;
                // Tested after the skip, so only pairs inside the layer can fail here: with n = 3,
                // (1, 1) raises while (5, 5) has already been passed over.
                if (c == t)
                    rt::raise_value_error("connectivity pair (" + std::to_string(c) + ", " + std::to_string(t) +
                                          ") couples a qubit with itself");
                ml::add_cnot(builder, N.cnot, c, t);
            }
            // Ends here even if each pair was skipped, so a non-empty connectivity list never
            // falls back to a named pattern.
            return nb::none();
        }
    }
    ml::cnot_pattern(builder, N.cnot, pattern, n); // other patterns add nothing
    return nb::none();
}

LUMORA_ARGS(BuildArgs, self, input_data);
// The shared builder makes the circuit, using the layer itself, the builder class from S and the
// names in N. The entries specific to this layer are then written into the object that
// circuit.metadata returns, so they need the finished circuit.
nb::object build_circuit(Args &a) {
    nb::handle self = a.self();
    nb::object circuit = ml::build_layer_circuit(self, a[BuildArgs::input_data], S.builder_cls.get(), N);
    nb::object meta = rt::getattr(circuit, N.metadata);
    rt::set_item(meta, "ansatz_type", rt::getattr(self, N.ansatz_type));
    rt::set_item(meta, "hardware_efficient", nb::handle(Py_True));
    rt::set_item(meta, "n_parameters", rt::getattr(self, N.n_parameters));
    return circuit;
}

LUMORA_ARGS(ForwardArgs, self, input_data, shots);
// Takes Args by value and turns each argument into an owning reference, because the coroutine may
// run after the call that created it has returned and its borrowed handles have gone.
Coro forward(Args a) {
    return ml::forward_layer(nb::borrow(a.self()), nb::borrow(a[ForwardArgs::input_data]),
                             nb::borrow(a[ForwardArgs::shots]), N);
}

LUMORA_ARGS(ProcessArgs, self, result);
// Turns counts into a dense vector of 2^n_qubits probabilities, indexed by basis state. For 2
// qubits, the counts {"00": 750, "11": 250} with a total of 1000 give [0.75, 0, 0, 0.25]; states
// without a count stay 0.
nb::object process(Args &a) {
    long long n = attr_int(a.self(), N.n_qubits);
    // Must come before the shift: a negative shift count, or one as wide as size_t, is undefined
    // behaviour in C++. The upper bound also caps the allocation made right after it.
    if (n < 0 || n > kMaxReadoutQubits)
        rt::raise_value_error("probability read-out is limited to " + std::to_string(kMaxReadoutQubits) +
                              " qubits, got " + std::to_string(n));
    const size_t dim = size_t(1) << n;
    std::vector<double> probs(dim, 0.0);
    ml::for_each_count(a[ProcessArgs::result], N, [&](nb::handle key, nb::handle count, nb::handle total) {
        // String keys are read as base-2 numbers, so the leftmost character is the highest bit:
        // "10" is index 2. Text that is not a binary number raises Python's ValueError. Other keys
        // are used as they are.
        nb::object index =
            PyUnicode_Check(key.ptr()) ? rt::steal_or_throw(PyLong_FromUnicodeObject(key.ptr(), 2)) : nb::borrow(key);
        // An integer too large for long long sets this flag and returns -1 without a Python error.
        // It is therefore reported below as out of bounds, while -1 with an error pending is a
        // genuine failure and is thrown on.
        int overflow = 0;
        long long idx = PyLong_Check(index.ptr()) ? PyLong_AsLongLongAndOverflow(index.ptr(), &overflow)
                                                  : rt::as_int(index, "counts key");
        if (idx == -1 && PyErr_Occurred()) throw nb::python_error();
        // Negative indices are refused too; they do not count from the end as they would in NumPy.
        // The unsigned cast is sound because idx < 0 has been ruled out before it.
        if (overflow || idx < 0 || (unsigned long long) idx >= dim)
            rt::raise(PyExc_IndexError,
                      "index " + rt::str(index) + " is out of bounds for axis 0 with size " + std::to_string(dim));
        // Keys naming the same state ("1" and 1) add up.
        probs[(size_t) idx] += rt::to_double(rt::div(count, total));
    });
    return qml::np_vector(std::move(probs));
}

LUMORA_ARGS(UpdateArgs, self, new_params);
// Replaces the parameters but keeps frozen entries at their current values. With index 1 frozen,
// current [a, b, c] and new [x, y, z] end up as [x, b, z]. The merge writes into the caller's own
// object, which therefore has to be writable.
nb::object update_parameters(Args &a) {
    nb::handle self = a.self();
    nb::handle given = a[UpdateArgs::new_params];
    long long n = attr_int(self, N.n_parameters);
    long long got = (long long) rt::length(given);
    // The length must match exactly. This also makes the frozen indices, checked against n below,
    // valid for the caller's array.
    if (got != n) rt::raise_value_error("Expected " + std::to_string(n) + " parameters, got " + std::to_string(got));
    nb::object current = rt::getattr(self, N.parameters);
    std::vector<nb::object> frozen = rt::seq_items(rt::getattr(self, N._frozen_params));
    std::vector<long long> idx;
    // Every frozen index is checked before the caller's array is touched.
    for (const nb::object &f : frozen) {
        long long i = rt::as_int(f, "frozen index");
        // Python's negative indexing is allowed: with 8 parameters the valid range is -8 to 7, and
        // -1 means the last one.
        if (i < -n || i >= n)
            rt::raise(PyExc_IndexError, "frozen index " + std::to_string(i) + " is out of bounds for " +
                                            std::to_string(n) + " parameters");
        idx.push_back(i);
    }
    for (long long i : idx) {
        nb::object key = nb::int_(i);
        rt::set_item(given, key, rt::item(current, key));
    }
    // The layer keeps the caller's object, not a copy, so a later in-place change to that object
    // also changes the layer's parameters.
    rt::setattr(self, N.parameters, given);
    return nb::none();
}

LUMORA_ARGS(FreezeArgs, self, indices);
nb::object freeze_parameters(Args &a) {
    size_t n = ml::freeze(a.self(), a[FreezeArgs::indices], N);
    logger.info("Froze " + std::to_string(n) + " parameters");
    return nb::none();
}

// Empties the set in place. The parameter values stay as they are; what changes is that the next
// update_parameters no longer restores old values over the new ones.
nb::object unfreeze_all(Args &a) {
    rt::getattr(a.self(), N._frozen_params).attr("clear")();
    logger.info("Unfroze all parameters");
    return nb::none();
}

// A fixed estimate per pattern, not a measurement of the built circuit: "full" grows with the
// number of qubits, while "hardware_aware" and unknown names count as 2 whatever the connectivity
// holds.
long long entanglement_depth(nb::handle self) {
    std::string pattern = attr_text(self, N.entanglement);
    if (pattern == "linear") return 1;
    if (pattern == "circular") return 2;
    if (pattern == "full") return attr_int(self, N.n_qubits);
    return 2;
}

// Counts one step before the blocks, two rotation steps plus the entanglement estimate per block,
// and one step after them. Depth 3 with "linear" gives 1 + 3 * (2 + 1) + 1 = 11; with "full" on 4
// qubits it is 1 + 3 * (2 + 4) + 1 = 20. The estimate is fetched by method name, so an override in
// a subclass counts.
nb::object estimate_circuit_depth(Args &a) {
    long long e = rt::as_int(rt::call_method(a.self(), N._estimate_entanglement_depth), "depth");
    long long depth = attr_int(a.self(), N.depth);
    return nb::int_(1 + depth * (2 + e) + 1);
}

// Holds what from_dict needs except the backend, which must be supplied again on loading.
// Parameters are turned into plain lists by tolist().
nb::object to_dict(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    d["n_qubits"] = rt::getattr(self, N.n_qubits);
    d["depth"] = rt::getattr(self, N.depth);
    d["ansatz_type"] = rt::getattr(self, N.ansatz_type);
    d["entanglement"] = rt::getattr(self, N.entanglement);
    d["measurement_basis"] = rt::getattr(self, N.measurement_basis);
    d["n_parameters"] = rt::getattr(self, N.n_parameters);
    d["parameters"] = rt::call_method(rt::getattr(self, N.parameters), N.tolist);
    d["frozen_params"] = rt::snapshot(rt::getattr(self, N._frozen_params));
    return d;
}

// config[key]; the default when absent, KeyError without one.
nb::object cfg_get(nb::handle config, const char *key, const char *dflt) {
    nb::object k = nb::str(key);
    nb::object v = rt::dict_get(config, k);
    if (v.is_valid()) return v;
    if (!dflt) {
        // Sets the key object itself as the exception's argument, as a failed lookup in a Python
        // dict does. nb::python_error then picks up the pending error, so it has to be set first.
        PyErr_SetObject(PyExc_KeyError, k.ptr());
        throw nb::python_error();
    }
    return nb::str(dflt);
}

LUMORA_ARGS(FromDictArgs, cls, config, backend);
// Builds the layer through cls, so a subclass comes back as its own type, and then replaces the
// freshly drawn parameters and the empty frozen set with the stored ones. The stored n_parameters
// is not read; the constructor works it out again from depth and n_qubits.
nb::object from_dict(Args &a) {
    using P = FromDictArgs;
    nb::handle config = a[P::config];
    nb::dict kw;
    kw["n_qubits"] = cfg_get(config, "n_qubits", nullptr);
    kw["depth"] = cfg_get(config, "depth", nullptr);
    kw["backend"] = a[P::backend];
    kw["ansatz_type"] = cfg_get(config, "ansatz_type", "hardware_efficient");
    kw["entanglement"] = cfg_get(config, "entanglement", "linear");
    kw["measurement_basis"] = cfg_get(config, "measurement_basis", "computational");
    nb::object layer = rt::call_kw(a[P::cls], kw);
    nb::object params = rt::numpy().attr("array")(cfg_get(config, "parameters", nullptr));
    rt::setattr(layer, N.parameters, params);
    // Optional, unlike "parameters": a configuration without it loads with nothing frozen.
    nb::object fz = rt::dict_get(config, "frozen_params");
    nb::object frozen_src = fz.is_valid() ? fz : nb::object(nb::list());
    // Builds a new set, so later freezing in the layer does not reach back into the config.
    rt::setattr(layer, N._frozen_params, nb::steal(rt::check(PySet_New(frozen_src.ptr()))));
    return layer;
}

// With 24 parameters and 3 entries in the frozen set this gives 21. The count comes from the set's
// size, not from the parameter array.
nb::object trainable_count(Args &a) {
    nb::handle self = a.self();
    nb::object n = rt::getattr(self, N.n_parameters);
    nb::object f = nb::int_((long long) rt::length(rt::getattr(self, N._frozen_params)));
    return rt::steal_or_throw(PyNumber_Long(rt::sub(n, f).ptr()));
}

nb::object layer_repr(Args &a) {
    nb::handle s = a.self();
    return rt::text("HardwareEfficientQuantumLayer(qubits=" + rt::str(rt::getattr(s, N.n_qubits)) + ", depth=" +
                    rt::str(rt::getattr(s, N.depth)) + ", params=" + rt::str(rt::getattr(s, N.n_parameters)) +
                    ", trainable=" + rt::str(rt::call_method(s, N.get_trainable_parameter_count)) + ")");
}

// Each signature lists its arguments in the order of the matching LUMORA_ARGS line, without the
// leading self or cls. Handlers read arguments through those names, so the two must be changed
// together. The underscore methods are registered as well because other code reaches them by name
// on the instance.
void build_layer(nb::module_ m) {
    rt::ClassBuilder cb(m, "HardwareEfficientQuantumLayer", {},
                        "Hardware-efficient variational layer: RY/RZ blocks and CNOTs along a named pattern\n"
                        "or the backend's coupling pairs; returns basis-state probabilities.\n\n"
                        "Args:\n"
                        "    n_qubits: qubits\n"
                        "    depth: RY/RZ blocks (2 * depth * n_qubits parameters)\n"
                        "    backend: runs the circuits; its get_capabilities() is read once, here\n"
                        "    ansatz_type: recorded in the circuit metadata and the config only\n"
                        "    entanglement: \"linear\", \"circular\", \"full\", or \"hardware_aware\" for the\n"
                        "        backend's connectivity pairs (no CNOTs when it lists none)\n"
                        "    measurement_basis: \"computational\", or \"hadamard\" for a Hadamard on every\n"
                        "        qubit before measurement");
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("n_qubits", Kind::Int), Arg("depth", Kind::Int), Arg("backend"),
                                 Arg("ansatz_type", Kind::Str).def("hardware_efficient"),
                                 Arg("entanglement", Kind::Str).def("linear"),
                                 Arg("measurement_basis", Kind::Str).def("computational")}),
              layer_init)
        .method("_initialize_parameters", {}, init_params, "Initialize parameters with Xavier/Glorot initialization")
        .method("build_circuit", rt::sig<BuildArgs>({Arg("input_data").none()}), build_circuit,
                "Build hardware-efficient circuit")
        .method("_add_packstage", rt::sig<PackArgs>({Arg("builder"), Arg("data")}), packstage,
                "Encode classical data using angle encoding")
        .method("_add_rotation_layer", rt::sig<RotationArgs>({Arg("builder"), Arg("start_idx", Kind::Int)}),
                rotation_layer, "Add rotation layer with only 2 gates per qubit")
        .method("_add_entanglement_layer", rt::sig<EntanglementArgs>({Arg("builder")}), entanglement_layer,
                "Add hardware-aware entanglement layer")
        .coroutine("forward", rt::sig<ForwardArgs>({Arg("input_data"), Arg("shots", Kind::Int).def(1000)}), forward,
                   "Forward pass through the layer")
        .method("_process_measurements", rt::sig<ProcessArgs>({Arg("result")}), process,
                "Convert measurement results to probability vector")
        .method("update_parameters", rt::sig<UpdateArgs>({Arg("new_params")}), update_parameters,
                "Update trainable parameters")
        .method("freeze_parameters", rt::sig<FreezeArgs>({Arg("indices", Kind::List)}), freeze_parameters,
                "Freeze specific parameters")
        .method("unfreeze_all", {}, unfreeze_all, "Unfreeze all parameters")
        .method(
            "get_parameter_count", {},
            [](Args &a) { return rt::steal_or_throw(PyNumber_Long(rt::getattr(a.self(), N.n_parameters).ptr())); },
            "Get total number of parameters")
        .method("get_trainable_parameter_count", {}, trainable_count, "Get number of trainable (non-frozen) parameters")
        .method("estimate_circuit_depth", {}, estimate_circuit_depth, "Estimate circuit depth")
        .method(
            "_estimate_entanglement_depth", {},
            [](Args &a) -> nb::object { return nb::int_(entanglement_depth(a.self())); },
            "Estimate depth of entanglement layer")
        .method("to_dict", {}, to_dict, "Serialize layer configuration")
        .classmethod("from_dict", rt::sig<FromDictArgs>({Arg("config", Kind::Dict), Arg("backend")}), from_dict,
                     "Deserialize layer from configuration")
        .method("__repr__", {}, layer_repr);
    cb.build();
}

} // namespace

LUMORA_MODULE(tessel_v2, m) {
    m.attr("__doc__") = "Hardware-efficient variational layer read out as basis-state probabilities.";
    // The names are interned before export_layer_names and the class builders run, and
    // S.builder_cls is filled before a layer class exists that could build a circuit.
    N.intern_all();
    S.builder_cls.set(ml::export_layer_names(m, kModule));
    m.attr("logging") = rt::import("logging");
    m.attr("dataclass") = rt::import("dataclasses").attr("dataclass");
    {
        rt::ClassBuilder cb(m, "HardwareEfficientLayerConfig", {},
                            "Configuration for hardware-efficient quantum layer");
        // The two fields without a default come first, as dataclasses require. The layer's
        // constructor takes separate arguments and does not read this record; its own entanglement
        // default is "linear", not "hardware_aware".
        cb.field("n_qubits", "int")
            .field("depth", "int")
            .field("entanglement", "str", nb::str("hardware_aware"))
            .field("rotation_gates", "str", nb::str("ry_rz"))
            .field("measurement_basis", "str", nb::str("computational"))
            .field("trainable", "bool", nb::bool_(true))
            .field("use_hardware_topology", "bool", nb::bool_(true));
        cb.build_dataclass();
    }
    build_layer(m);
}
