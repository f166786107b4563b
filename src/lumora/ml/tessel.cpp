// Variational quantum layers: angle encoding, trainable RX/RY/RZ blocks and
// CNOT patterns, run on a backend and read out as Pauli-Z expectations; a
// convolution layer sliding a small kernel circuit and a classical pooling layer.
#include <lumora/ml/layer_circuit.hpp>
#include <lumora/qml/common.hpp>
#include <lumora/runtime/ndarray.hpp>

#include <lumora/circuit/convert.hpp>
#include <lumora/engine/engine.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace ml = lumora::ml;
namespace qml = lumora::qml;
namespace eng = lumora::engine;
using ml::attr_int;
using ml::attr_text;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.ml.tessel";
// Scales a feature to an angle in packstage: 0.5 becomes RY(pi/2), an equal superposition from
// |0>, and 1.0 becomes RY(pi), which flips |0> to |1>.
constexpr double kPi = 3.141592653589793;
// The engine's eigensolver takes at most 2^10 x 2^10 reduced states.
constexpr long long kMaxEntropyQubits = 10;

// Shared by the freeze, unfreeze and load methods, which log under the module name.
rt::Logger logger(kModule);

// The names used as N.x below. N as a whole is also handed to ml:: helpers such as for_each_count,
// forward_layer and start_run, so an entry without a direct use here may still be needed by them.
// The module init calls N.intern_all() before it builds the classes.
LUMORA_NAMES(rx, ry, rz, h, cnot, measure_all, build, execute_circuit, _add_packstage, _add_rotation_layer,
             _add_entanglement_layer, _process_measurements, build_circuit, parameters, n_qubits, depth, entanglement,
             measurement_basis, n_parameters, _frozen_params, _param_history, backend, _initialize_parameters,
             kernel_size, stride, pool_size, method, items, counts, total_shots, copy, tolist);

// Python classes set once during module init and read by the methods afterwards. layer_cls has to
// be set before build_conv runs, because it is the base class there and conv_init takes the base
// __init__ from it.
struct State {
    rt::Immortal builder_cls, layer_config_cls, layer_cls;
};
State S;

// RY(data[i] * pi) on qubits 0 .. min(len(data), width) - 1.
void packstage(nb::handle builder, nb::handle data, long long width) {
    long long len = (long long) rt::length(data);
    nb::object pi = nb::float_(kPi);
    // A length mismatch is not an error. With 3 features and width 2, data[2] is ignored; with 1
    // feature and width 2, qubit 1 gets no encoding rotation. conv_forward can therefore pass a
    // window that was cut short at the end of the input.
    for (long long i = 0; i < std::min(len, width); ++i) {
        nb::object v = rt::steal_or_throw(PySequence_GetItem(data.ptr(), (Py_ssize_t) i));
        ml::rotate(builder, N.ry, i, rt::mul(v, pi));
    }
}

// RX, RY, RZ on each of `width` qubits from params[start ...]; returns the next index.
long long rotation_block(nb::handle builder, nb::handle params, long long start, long long width) {
    // The angle for gate r of qubit q sits at start + 3 * q + r. With start 6 and width 2, the RZ
    // of qubit 1 reads params[11] and the call returns 12, which is the start of the next block.
    // Changing this layout changes the meaning of saved parameters.
    long long k = start;
    const rt::Immortal *gates[3] = {&N.rx, &N.ry, &N.rz};
    for (long long q = 0; q < width; ++q) {
        for (int r = 0; r < 3; ++r) {
            // An index past the end of params raises IndexError here, so a parameter list that is
            // too short stops the build instead of giving a partial block.
            nb::object angle = rt::steal_or_throw(PySequence_GetItem(params.ptr(), (Py_ssize_t) (k + r)));
            ml::rotate(builder, *gates[r], q, angle);
        }
        k += 3;
    }
    return k;
}

// Pauli-Z expectation per qubit from the counts, divided by total_shots (numpy division).
nb::object z_expectations(nb::handle result, long long width) {
    // Has to come before the cast to size_t below, where a negative width would wrap to a huge
    // size.
    if (width < 0) rt::raise_value_error("n_qubits must not be negative");
    // Eight bytes per double, checked before the vector is allocated.
    rt::check_memory("the read-out", double(width) * 8.0);
    std::vector<double> v((size_t) width, 0.0);
    nb::object total = ml::for_each_count(result, N, [&](nb::handle key, nb::handle count, nb::handle) {
        std::string bits;
        if (PyLong_Check(key.ptr())) {
            // Format "b" gives the binary digits without a prefix or leading zeros, so 5 becomes
            // "101". The missing zeros are made up by pad below.
            nb::object spec = nb::str("b");
            bits = rt::as_text(rt::steal_or_throw(PyObject_Format(key.ptr(), spec.ptr())), "outcome");
        } else if (PyUnicode_Check(key.ptr())) {
            bits = rt::as_text(key, "outcome");
        } else {
            rt::raise_type_error(std::string("counts keys must be bitstrings or integers, got ") +
                                 Py_TYPE(key.ptr())->tp_name);
        }
        // Also keeps the unsigned subtraction for pad from wrapping.
        if ((long long) bits.size() > width)
            rt::raise(PyExc_IndexError, "outcome '" + bits + "' has more than " + std::to_string(width) + " bits");
        // Short keys are read as if zeros stood on their left. For key 5 and width 4, bits is
        // "101" and pad is 1, so the outcome is taken as 0101: v[0] and v[2] gain c, v[1] and v[3]
        // lose c. Entry 0 belongs to the leftmost character.
        size_t pad = (size_t) width - bits.size();
        double c = rt::to_double(count);
        for (size_t i = 0; i < (size_t) width; ++i) {
            bool zero = i < pad || bits[i - pad] == '0';
            // A measured 0 has Z eigenvalue +1 and any other character counts as -1. Counts {"00":
            // 75, "01": 25} sum to [100, 50], and a total of 100 turns that into [1.0, 0.5].
            v[i] += zero ? c : -c;
        }
    });
    return rt::div(qml::np_vector(std::move(v)), total);
}

// ------------------------------------------------------------------ QuantumLayer

LUMORA_ARGS(InitArgs, self, n_qubits, depth, backend, entanglement, measurement_basis);
// Stores the settings first and derives the rest from them. The order matters:
// _initialize_parameters reads n_parameters from self, so that attribute has to exist before the
// call. The call goes through Python attribute lookup, so a subclass can override how the
// parameters are drawn. conv_init runs this method too and then replaces n_parameters and
// parameters.
nb::object layer_init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    rt::setattr(self, N.n_qubits, a[P::n_qubits]);
    rt::setattr(self, N.depth, a[P::depth]);
    rt::setattr(self, N.backend, a[P::backend]);
    rt::setattr(self, N.entanglement, a[P::entanglement]);
    rt::setattr(self, N.measurement_basis, a[P::measurement_basis]);
    nb::object three = nb::int_(3);
    // Three angles (RX, RY, RZ) per qubit and block: depth 2 on 4 qubits gives 24.
    // update_parameters and load_state compare lengths against this value.
    rt::setattr(self, N.n_parameters, rt::mul(rt::mul(a[P::depth], a[P::n_qubits]), three));
    rt::setattr(self, N.parameters, rt::call_method(self, N._initialize_parameters));
    rt::setattr(self, N._frozen_params, nb::steal(rt::check(PySet_New(nullptr))));
    rt::setattr(self, N._param_history, nb::list());
    return nb::none();
}

// Draws n_parameters standard normal values and scales them to a standard deviation of 0.1, so the
// rotations start close to the identity. The size is read from self, which lets conv_init call
// this again after it has changed n_parameters.
nb::object init_params(Args &a) {
    nb::object n = rt::getattr(a.self(), N.n_parameters);
    nb::object draw = rt::numpy_random().attr("randn")(n);
    nb::object scale = nb::float_(0.1);
    return rt::mul(draw, scale);
}

LUMORA_ARGS(BuildArgs, self, input_data);
// The sequence of encoding, rotation and entanglement steps is decided in ml::build_layer_circuit;
// this wrapper supplies the builder class and the interned names.
nb::object layer_build(Args &a) {
    return ml::build_layer_circuit(a.self(), a[BuildArgs::input_data], S.builder_cls.get(), N);
}

LUMORA_ARGS(PackArgs, self, builder, data);
nb::object layer_packstage(Args &a) {
    packstage(a[PackArgs::builder], a[PackArgs::data], attr_int(a.self(), N.n_qubits));
    return nb::none();
}

LUMORA_ARGS(RotationArgs, self, builder, start_idx);
// Returns the index after the block, so that a caller can chain blocks: with 4 qubits, start 0
// returns 12, and passing 12 to the next call returns 24.
nb::object layer_rotation(Args &a) {
    nb::object params = rt::getattr(a.self(), N.parameters);
    return nb::int_(rotation_block(a[RotationArgs::builder], params, a.to_int(RotationArgs::start_idx),
                                   attr_int(a.self(), N.n_qubits)));
}

LUMORA_ARGS(EntanglementArgs, self, builder);
nb::object layer_entanglement(Args &a) {
    std::string pattern = attr_text(a.self(), N.entanglement);
    // cnot_pattern reports a pattern it does not know by returning false, which becomes a
    // ValueError for callers of this method.
    if (!ml::cnot_pattern(a[EntanglementArgs::builder], N.cnot, pattern, attr_int(a.self(), N.n_qubits)))
        rt::raise_value_error("Unknown entanglement pattern: " + pattern);
    return nb::none();
}

LUMORA_ARGS(ForwardArgs, self, x, shots);
// Not a coroutine itself: it returns the one made by ml::forward_layer, and its own Args is gone
// once it returns. nb::borrow therefore takes owned references to self, x and shots for the
// coroutine to hold.
Coro layer_forward(Args a) {
    return ml::forward_layer(nb::borrow(a.self()), nb::borrow(a[ForwardArgs::x]), nb::borrow(a[ForwardArgs::shots]), N);
}

LUMORA_ARGS(ProcessArgs, self, result);
nb::object layer_process(Args &a) { return z_expectations(a[ProcessArgs::result], attr_int(a.self(), N.n_qubits)); }

LUMORA_ARGS(FreezeArgs, self, indices);
nb::object freeze_parameters(Args &a) {
    size_t n = ml::freeze(a.self(), a[FreezeArgs::indices], N);
    logger.info("Frozen " + std::to_string(n) + " parameters");
    return nb::none();
}

// Installs a new empty set instead of clearing the old one, so a reference to the previous set
// held elsewhere keeps its contents.
nb::object unfreeze_parameters(Args &a) {
    rt::setattr(a.self(), N._frozen_params, nb::steal(rt::check(PySet_New(nullptr))));
    logger.info("Unfrozen all parameters");
    return nb::none();
}

LUMORA_ARGS(UpdateArgs, self, new_params);
// Copies new values into the existing parameter array and skips frozen indices. The input must
// have the full length, frozen positions included: with 3 parameters and index 1 frozen, entries 0
// and 2 are written and entry 1 of the input is ignored. The length is checked before the first
// write, so an input of the wrong size changes nothing and adds no history entry.
nb::object update_parameters(Args &a) {
    nb::handle self = a.self(), given = a[UpdateArgs::new_params];
    nb::object n_obj = rt::getattr(self, N.n_parameters);
    long long n = rt::as_int(n_obj, "n_parameters");
    long long got = (long long) rt::length(given);
    if (got != n) rt::raise_value_error("Expected " + std::to_string(n) + " parameters, got " + std::to_string(got));
    nb::object params = rt::getattr(self, N.parameters);
    nb::object frozen = rt::getattr(self, N._frozen_params);
    for (long long i = 0; i < n; ++i) {
        // Lets a long update be interrupted from Python, since this loop runs in native code.
        rt::check_signals_every((size_t) i);
        nb::object key = nb::int_(i);
        // _frozen_params is an ordinary attribute and may have been replaced by another container,
        // such as a list. A set gets the hash lookup; anything else goes through the generic
        // containment test. Both return -1 with a Python exception set on failure, which the check
        // below turns into a C++ exception before has is used as a truth value.
        int has = PySet_Check(frozen.ptr()) ? PySet_Contains(frozen.ptr(), key.ptr())
                                            : PySequence_Contains(frozen.ptr(), key.ptr());
        rt::check(has >= 0);
        if (has) continue;
        rt::set_item(params, key, rt::item(given, key));
    }
    // The copy is needed because params is written in place: without it, the history entries would
    // refer to one array and show the latest values.
    nb::object snapshot = rt::call_method(params, N.copy);
    rt::getattr(self, N._param_history).attr("append")(snapshot);
    return nb::none();
}

// Splits the qubits into a first half that is kept and a rest that is traced out, then computes
// the entropy of the kept part from a simulated state vector. The cheap exits and the size limit
// come before the circuit is built.
double entanglement_entropy(nb::handle self) {
    long long n = attr_int(self, N.n_qubits);
    std::string pattern = attr_text(self, N.entanglement);
    // Other patterns give no CNOTs, and single-qubit rotations on their own leave a product state,
    // whose entropy is zero.
    if (pattern != "linear" && pattern != "circular" && pattern != "full") return 0.0;
    // One qubit cannot be split into two parts.
    if (n <= 1) return 0.0;
    // Rounds down, so 5 qubits keep 2. For a pure state both parts have the same entropy, so
    // keeping the smaller one loses nothing and makes the reduced matrix smaller.
    long long keep = n / 2;
    // The limit applies to the kept half: 21 qubits keep 10 and pass, 22 keep 11 and are rejected.
    // That is where 2 * kMaxEntropyQubits + 1 in the message comes from.
    if (keep > kMaxEntropyQubits)
        rt::raise_value_error("entanglement entropy is limited to " + std::to_string(2 * kMaxEntropyQubits + 1) +
                              " qubits (" + std::to_string(kMaxEntropyQubits) + " kept), got " + std::to_string(n));
    // Called through Python without input_data. A subclass override applies here: on the
    // convolutional layer this call raises NotImplementedError.
    nb::object circuit = rt::call_method(self, N.build_circuit);
    eng::Circuit c = lumora::circuit::interface_to_engine(circuit);
    std::vector<int> kept((size_t) keep);
    for (long long q = 0; q < keep; ++q) kept[(size_t) q] = (int) q;
    return lumora::circuit::engine_call([&] {
        eng::StateVector s = eng::simulate(c);
        double e = eng::entanglement_entropy(s, kept, 2.0);
        // Entropy cannot be negative, so a value below zero is rounding error and is reported as
        // 0. With base 2, one maximally entangled pair across the cut counts as 1.0.
        return e < 0.0 ? 0.0 : e;
    });
}

// n_qubits, depth, entanglement and measurement_basis under their own names.
void put_config(nb::handle self, nb::dict &d) {
    // get_config passes these keys as keyword arguments to LayerConfig, so they must match the
    // field names declared in the module init. save_state stores the same keys under "config".
    d["n_qubits"] = rt::getattr(self, N.n_qubits);
    d["depth"] = rt::getattr(self, N.depth);
    d["entanglement"] = rt::getattr(self, N.entanglement);
    d["measurement_basis"] = rt::getattr(self, N.measurement_basis);
}

nb::object get_config(Args &a) {
    nb::handle self = a.self();
    nb::dict kw;
    put_config(self, kw);
    nb::object n_frozen = nb::int_((long long) rt::length(rt::getattr(self, N._frozen_params)));
    // True as long as at least one parameter is free: with 24 parameters, 23 frozen gives True and
    // 24 gives False.
    kw["trainable"] = nb::bool_(rt::less(n_frozen, rt::getattr(self, N.n_parameters)));
    return rt::call_kw(S.layer_config_cls.get(), kw);
}

// Collects the layer as a plain dict, with the parameter array turned into a list. load_state
// needs "parameters" and "frozen_params" and does not read "config", so loading leaves the qubit
// count, depth and pattern of the receiving layer as they are.
nb::object save_state(Args &a) {
    nb::handle self = a.self();
    nb::dict state, config;
    state["parameters"] = rt::call_method(rt::getattr(self, N.parameters), N.tolist);
    state["frozen_params"] = rt::snapshot(rt::getattr(self, N._frozen_params));
    put_config(self, config);
    state["config"] = config;
    return state;
}

// d[key] of an exact dict; KeyError when absent.
nb::object required(nb::handle d, const char *key) {
    nb::object k = nb::str(key);
    nb::object v = rt::dict_get(d, k);
    if (!v.is_valid()) {
        PyErr_SetObject(PyExc_KeyError, k.ptr());
        throw nb::python_error();
    }
    return v;
}

LUMORA_ARGS(LoadArgs, self, state);
nb::object load_state(Args &a) {
    nb::handle self = a.self(), state = a[LoadArgs::state];
    // Everything is checked before anything changes.
    nb::object values = required(state, "parameters");
    nb::object frozen_list = required(state, "frozen_params");
    // np.array makes a new float64 array, so later in-place updates do not reach the caller's
    // data, and values that cannot be converted fail here.
    nb::object params = rt::numpy().attr("array")(values, nb::arg("dtype") = "float64");
    // The length check below sees just the first axis: a nested list of 6 pairs would pass as 6
    // parameters without this test.
    if (nb::cast<long long>(params.attr("ndim")) != 1)
        rt::raise_value_error("\"parameters\" must be a flat list of numbers");
    long long n = attr_int(self, N.n_parameters);
    long long got = (long long) rt::length(params);
    if (got != n) rt::raise_value_error("Expected " + std::to_string(n) + " parameters, got " + std::to_string(got));
    // Builds a new set, independent of the caller's object. A value that is not iterable or holds
    // unhashable items fails here, while the layer is still unchanged.
    nb::object frozen = nb::steal(rt::check(PySet_New(frozen_list.ptr())));
    rt::setattr(self, N.parameters, params);
    rt::setattr(self, N._frozen_params, frozen);
    logger.info("Loaded layer state with " + std::to_string(n) + " parameters");
    return nb::none();
}

void build_layer(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumLayer", {},
                        "Variational quantum layer: angle encoding, trainable RX/RY/RZ blocks and a CNOT\n"
                        "pattern, read out as one Pauli-Z expectation per qubit.\n\n"
                        "Args:\n"
                        "    n_qubits: qubits, one input feature each\n"
                        "    depth: rotation and entanglement blocks (3 * depth * n_qubits parameters)\n"
                        "    backend: runs the circuits\n"
                        "    entanglement: CNOT pattern, \"linear\", \"circular\" or \"full\" (anything else adds\n"
                        "        no CNOTs)\n"
                        "    measurement_basis: \"computational\", or \"hadamard\" for a Hadamard on every qubit\n"
                        "        before measurement");
    // The Arg entries here and below follow the order of the names in the matching LUMORA_ARGS
    // list, without self. Keep the two in step when adding a parameter.
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("n_qubits", Kind::Int), Arg("depth", Kind::Int), Arg("backend"),
                                 Arg("entanglement", Kind::Str).def("linear"),
                                 Arg("measurement_basis", Kind::Str).def("computational")}),
              layer_init)
        .method("_initialize_parameters", {}, init_params, "Initialize variational parameters")
        .method("build_circuit", rt::sig<BuildArgs>({Arg("input_data").none()}), layer_build,
                "Build parameterized quantum circuit")
        .method("_add_packstage", rt::sig<PackArgs>({Arg("builder"), Arg("data")}), layer_packstage,
                "Encode classical data into quantum state")
        .method("_add_rotation_layer", rt::sig<RotationArgs>({Arg("builder"), Arg("start_idx", Kind::Int)}),
                layer_rotation, "Add parameterized rotation layer")
        .method("_add_entanglement_layer", rt::sig<EntanglementArgs>({Arg("builder")}), layer_entanglement,
                "Add entanglement layer")
        .coroutine("forward", rt::sig<ForwardArgs>({Arg("x"), Arg("shots", Kind::Int).def(1000)}), layer_forward,
                   "Forward pass through quantum layer")
        .method("_process_measurements", rt::sig<ProcessArgs>({Arg("result")}), layer_process,
                "Process measurement results to expectation values")
        .method("freeze_parameters", rt::sig<FreezeArgs>({Arg("indices", Kind::List)}), freeze_parameters,
                "Freeze specific parameters (for transfer learning)")
        .method("unfreeze_parameters", {}, unfreeze_parameters, "Unfreeze all parameters")
        .method("update_parameters", rt::sig<UpdateArgs>({Arg("new_params")}), update_parameters,
                "Update parameters (respecting frozen ones)")
        .method(
            "get_parameters", {}, [](Args &a) { return rt::call_method(rt::getattr(a.self(), N.parameters), N.copy); },
            "Get current parameters")
        .method(
            "compute_entanglement_entropy", {},
            [](Args &a) -> nb::object { return nb::float_(entanglement_entropy(a.self())); },
            "Von Neumann entropy (bits) of qubits 0 .. n/2-1 of the state the layer prepares")
        .method("get_config", {}, get_config, "Get layer configuration")
        .method("save_state", {}, save_state, "Save layer state")
        .method("load_state", rt::sig<LoadArgs>({Arg("state", Kind::Dict)}), load_state, "Load layer state");
    // Kept for build_conv and conv_init, which need the finished class.
    S.layer_cls.set(cb.build());
}

// ------------------------------------------------------------------ convolution and pooling

LUMORA_ARGS(ConvInitArgs, self, n_qubits, depth, backend, kernel_size, stride);
// Runs the base __init__ first, which sizes the parameters by n_qubits, and then replaces them
// with a set sized by the kernel. For n_qubits 8, depth 2 and kernel_size 2, the base draws 48
// values and the layer ends up with 12. The empty frozen set and history made by the base stay in
// place.
nb::object conv_init(Args &a) {
    using P = ConvInitArgs;
    nb::handle self = a.self();
    // Taken from the class and not from an instance, so self has to be the first positional
    // argument below.
    nb::object base_init = S.layer_cls.get().attr("__init__");
    nb::object pos = nb::make_tuple(nb::borrow(self), nb::borrow(a[P::n_qubits]), nb::borrow(a[P::depth]),
                                    nb::borrow(a[P::backend]));
    // Keyword arguments outside this signature, such as entanglement, go on to the base __init__,
    // which rejects names it does not know. A null pointer stands for no keywords.
    rt::steal_or_throw(PyObject_Call(base_init.ptr(), pos.ptr(), a.kwargs.is_valid() ? a.kwargs.ptr() : nullptr));
    rt::setattr(self, N.kernel_size, a[P::kernel_size]);
    rt::setattr(self, N.stride, a[P::stride]);
    nb::object three = nb::int_(3);
    rt::setattr(self, N.n_parameters, rt::mul(rt::mul(a[P::depth], a[P::kernel_size]), three));
    // Has to follow the new n_parameters, because the drawing method reads its size from there.
    rt::setattr(self, N.parameters, rt::call_method(self, N._initialize_parameters));
    return nb::none();
}

// Slides a circuit of k qubits over the input and awaits the windows one after another, so the
// results come out in window order. The sizes are read once at the start, while parameters and
// backend are read again for each window, so a change made during an await affects the windows
// that follow.
Coro conv_forward(Args a) {
    // Owned references, because the coroutine is suspended at co_await and may outlive the call
    // that started it.
    nb::object self = nb::borrow(a.self());
    nb::object x = nb::borrow(a[ForwardArgs::x]), shots = nb::borrow(a[ForwardArgs::shots]);
    long long n = attr_int(self, N.n_qubits);
    long long k = attr_int(self, N.kernel_size);
    long long stride = attr_int(self, N.stride);
    long long depth = attr_int(self, N.depth);
    // The same message as Python's range() with a zero step. A negative stride skips the loop and
    // gives an empty result.
    if (stride == 0) rt::raise_value_error("range() arg 3 must not be zero");
    std::vector<double> out;
    // One past the last start at which a full kernel fits. With n 8, k 2 and stride 2, stop is 7
    // and the windows start at 0, 2, 4 and 6. A kernel longer than n gives no windows. The count
    // depends on n_qubits, not on the length of x.
    long long stop = n - k + 1;
    for (long long i = 0; stride > 0 && i < stop; i += stride) {
        nb::object window = rt::steal_or_throw(PySequence_GetSlice(x.ptr(), (Py_ssize_t) i, (Py_ssize_t) (i + k)));
        nb::object kobj = nb::int_(k);
        nb::object builder = rt::call1(S.builder_cls.get(), kobj);
        packstage(builder, window, k);
        nb::object params = rt::getattr(self, N.parameters);
        // Restarts at 0 for each window, so the windows share one set of weights. The depth blocks
        // below then use 3 * depth * k angles, which is the n_parameters set by conv_init.
        long long idx = 0;
        for (long long b = 0; b < depth; ++b) idx = rotation_block(builder, params, idx, k);
        // The read-out works from counts, so the measurements have to be added before the circuit
        // is built.
        rt::call_method(builder, N.measure_all);
        nb::object circuit = rt::call_method(builder, N.build);
        nb::object pending = ml::start_run(rt::getattr(self, N.backend), circuit, shots, N);
        nb::object result = co_await pending;
        // The width is the kernel size, not n_qubits, since the circuit has k qubits. Expectations
        // [1.0, 0.5] become the single output 0.75.
        nb::object z = z_expectations(result, k);
        out.push_back(rt::to_double(z.attr("mean")()));
    }
    co_return qml::np_vector(std::move(out));
}

LUMORA_ARGS(PoolInitArgs, self, pool_size, method);
nb::object pool_init(Args &a) {
    rt::setattr(a.self(), N.pool_size, a[PoolInitArgs::pool_size]);
    rt::setattr(a.self(), N.method, a[PoolInitArgs::method]);
    return nb::none();
}

LUMORA_ARGS(PoolArgs, self, x);
// Splits x along its first axis into windows of pool_size that do not overlap and reduces each to
// one number. numpy's max and mean are called without an axis, so a window of a multi-dimensional
// input collapses over its remaining axes too.
Coro pool_forward(Args a) {
    nb::object self = nb::borrow(a.self()), x = nb::borrow(a[PoolArgs::x]);
    long long size = rt::as_int(rt::getattr(self, N.pool_size), "pool_size");
    std::string method = rt::as_text(rt::getattr(self, N.method), "method");
    if (size == 0) rt::raise_value_error("range() arg 3 must not be zero");
    {
        // Each window is a view reduced to one number: what the call keeps is one
        // object and one float per window.
        const rt::ArrayLayout layout = rt::array_layout(x);
        const double rows = layout.shape.empty() ? 0.0 : double(layout.shape[0]);
        // Checked before the first window is made, at 48 bytes per window: 5 rows with size 2 give
        // ceil(2.5) = 3 windows and 144 bytes. A negative size makes no windows, so the estimate
        // is 0.
        rt::check_values_fit(x, "x", layout, {0.0, size > 0 ? std::ceil(rows / double(size)) * 48.0 : 0.0});
    }
    long long len = (long long) rt::length(x);
    nb::handle np = rt::numpy();
    nb::list out;
    // The slice end may lie past len, and slicing cuts it off: with 5 elements and size 2, the
    // last window holds element 4 alone. A negative size skips the loop, which also keeps i from
    // running backwards.
    for (long long i = 0; size > 0 && i < len; i += size) {
        // Passes the window number instead of the element index, so the interval between checks
        // does not depend on size.
        rt::check_signals_every((size_t) (i / size));
        nb::object window = rt::steal_or_throw(PySequence_GetSlice(x.ptr(), (Py_ssize_t) i, (Py_ssize_t) (i + size)));
        if (method == "max") out.append(np.attr("max")(window));
        else if (method == "average") out.append(np.attr("mean")(window));
        else rt::raise_value_error("Unknown pooling method: " + method);
    }
    co_return np.attr("array")(out);
}

void build_conv(nb::module_ m) {
    // With QuantumLayer as base, the freezing, updating and state methods are inherited. They
    // follow n_parameters, so they work on the kernel-sized parameter set.
    rt::ClassBuilder cb(m, "QuantumConvolutionalLayer", {S.layer_cls.get()},
                        "Quantum convolutional layer for spatial data\n\n"
                        "One kernel circuit of kernel_size qubits per window of the input; each window's\n"
                        "output is the mean Pauli-Z expectation.\n\n"
                        "Args:\n"
                        "    n_qubits: input length\n"
                        "    depth: rotation blocks of the kernel (3 * depth * kernel_size parameters)\n"
                        "    backend: runs the circuits\n"
                        "    kernel_size: window length\n"
                        "    stride: step between windows\n"
                        "    **kwargs: further QuantumLayer arguments");
    // The two flags allow no extra positional arguments but do accept extra keywords, which
    // conv_init forwards to the base.
    cb.method_va("__init__",
                 rt::sig<ConvInitArgs>({Arg("n_qubits", Kind::Int), Arg("depth", Kind::Int), Arg("backend"),
                                        Arg("kernel_size", Kind::Int).def(2), Arg("stride", Kind::Int).def(1)}),
                 false, true, conv_init)
        .method(
            "build_circuit", rt::sig<BuildArgs>({Arg("input_data").none()}),
            [](Args &) -> nb::object {
                // The inherited build would work on n_qubits, while the parameters are sized for
                // the kernel: with n_qubits 8, kernel_size 2 and depth 1 there are 6 angles where
                // a full block needs 24. Inherited methods that call build_circuit end up here as
                // well.
                rt::raise(PyExc_NotImplementedError,
                          "QuantumConvolutionalLayer runs one kernel circuit per window: use forward()");
            },
            "Not available: the convolution builds one circuit per window in forward()")
        .coroutine("forward", rt::sig<ForwardArgs>({Arg("x"), Arg("shots", Kind::Int).def(1000)}), conv_forward,
                   "Apply quantum convolution");
    cb.build();
}

void build_pool(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumPoolingLayer", {},
                        "Quantum pooling layer\n\n"
                        "Args:\n"
                        "    pool_size: window length (the last window may be shorter)\n"
                        "    method: \"max\" or \"average\" of each window");
    cb.method("__init__",
              rt::sig<PoolInitArgs>({Arg("pool_size", Kind::Int).def(2), Arg("method", Kind::Str).def("max")}),
              pool_init)
        .coroutine("forward", rt::sig<PoolArgs>({Arg("x")}), pool_forward, "Apply pooling");
    cb.build();
}

} // namespace

LUMORA_MODULE(tessel, m) {
    m.attr("__doc__") = "Variational quantum layers: encoding, rotations, entanglers, convolution and pooling.";
    // Comes before the class setup, because the methods registered below look up attributes
    // through these names.
    N.intern_all();
    S.builder_cls.set(ml::export_layer_names(m, kModule));
    {
        rt::ClassBuilder cb(m, "LayerConfig", {}, "Configuration for quantum layer");
        // Fields without a default come first, as Python dataclasses require.
        cb.field("n_qubits", "int")
            .field("depth", "int")
            .field("entanglement", "str", nb::str("linear"))
            .field("measurement_basis", "str", nb::str("computational"))
            .field("trainable", "bool", nb::bool_(true));
        S.layer_config_cls.set(cb.build_dataclass());
    }
    // Must run before build_conv, which uses the class stored in S.layer_cls as its base.
    build_layer(m);
    build_conv(m);
    build_pool(m);
}
