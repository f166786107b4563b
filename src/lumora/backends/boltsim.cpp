// Local simulator backend on PennyLane Lightning (lumora.backends.boltsim):
// UnifiedCircuits become PennyLane operations (every gate kind, extra controls
// included) and run on a new Lightning device per call, with shots or exactly.
#include <lumora/circuit/convert.hpp>
#include <lumora/circuit/gates.hpp>
#include <lumora/engine/circuit.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/backends/local.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace eng = lumora::engine;
namespace backends = lumora::backends;
using backends::ExecuteArgs;
using backends::ExpectationArgs;
using backends::StateArgs;
using lumora::circuit::GateKind;
using lumora::circuit::Model;
using rt::Arg;
using rt::Args;
using rt::Kind;
using rt::truthy;
using namespace nb::literals;

namespace {

// Turns circuits into PennyLane operations, wraps them in a QNode on a device sized for the
// circuit and hands back counts, a state or an expectation value. The constructor settles the
// device name and the GPU flag on the Python object, and later calls read them from there. A run
// checks the width, asks the object by name for a device and for the converted operations, and
// node_for joins the two with the wanted measurement. Module setup interns the names, binds the
// globals and loads the shared interface beforehand.
constexpr const char *kModule = "lumora.backends.boltsim";
// The width check and get_capabilities both read these, so the advertised and the enforced limit
// stay equal. 25 qubits make 2^25 = 33,554,432 amplitudes, and each further qubit doubles that.
constexpr long long kMaxQubitsGpu = 30, kMaxQubitsCpu = 25;

rt::Logger logger(kModule);
rt::Globals globals; // read at call time (HAS_PENNYLANE, qml, np, LightningBackend)

LUMORA_NAMES(device_name, _gpu_available, _initialized, _create_device, _unified_to_pennylane);

struct State {
    backends::Interface api;
};
State S;

// The type test comes first, so an operator object passed as observable never reaches the string
// comparison. The match is exact: "z" or "Z0" is not taken as Z.
bool is_z(nb::handle observable) { return PyUnicode_Check(observable.ptr()) && rt::equal(observable, nb::str("Z")); }

void require_open(nb::handle self) {
    // The constructor sets the flag as its last attribute and close clears it, so a closed backend
    // refuses the call.
    if (!truthy(rt::getattr(self, N._initialized))) rt::raise_runtime_error("LightningBackend not initialized");
}

// The circuit's width, refused beyond what get_capabilities reports before any
// device is sized for it.
long long checked_width(nb::handle self, nb::handle circuit) {
    long long n = lumora::circuit::n_qubits_of(circuit);
    // The limit follows the flag set by the constructor's probe, not the device name: 28 qubits
    // pass with the flag set and raise ValueError without it.
    long long limit = truthy(rt::getattr(self, N._gpu_available)) ? kMaxQubitsGpu : kMaxQubitsCpu;
    if (n > limit)
        rt::raise_value_error("Circuit has " + std::to_string(n) + " qubits; LightningBackend supports at most " +
                              std::to_string(limit));
    return n;
}

// ------------------------------------------------------------------ lifecycle

LUMORA_ARGS(InitArgs, self, device, wires, shots);
nb::object backend_init(Args &a) {
    if (!truthy(globals("HAS_PENNYLANE")))
        rt::raise(
            PyExc_ImportError,
            "PennyLane is required for LightningBackend. Install with: pip install pennylane pennylane-lightning");
    nb::handle self = a.self();
    // Holds the requested name for now. The probe below turns "auto" into lightning.gpu or
    // lightning.qubit, while a name that is not probed stays as given.
    nb::setattr(self, "device_name", a[InitArgs::device]);
    nb::setattr(self, "n_wires", a[InitArgs::wires]);
    nb::setattr(self, "default_shots", a[InitArgs::shots]);
    nb::setattr(self, "dev", nb::none());
    nb::setattr(self, "_gpu_available", nb::bool_(false));
    std::string device = a.to_string(InitArgs::device);
    if (device == "lightning.gpu" || device == "auto") {
        try {
            // Creating the device is the test itself, since it raises when the GPU cannot be used.
            // The two-wire device is then dropped; runs create their own.
            nb::object probe = globals("qml").attr("device")("lightning.gpu", "wires"_a = 2);
            nb::setattr(self, "_gpu_available", nb::bool_(true));
            nb::setattr(self, "device_name", nb::str("lightning.gpu"));
            logger.info("Lightning GPU device available");
        } catch (nb::python_error &e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
            // instead of being taken for a missing GPU.
            if (!e.matches(PyExc_Exception)) throw;
            logger.warning("GPU device unavailable (" + rt::str(e.value()) + "), falling back to CPU");
            // Replaces the requested name, since create_device reads device_name on each call and
            // would otherwise ask for the failed GPU device again.
            nb::setattr(self, "device_name", nb::str("lightning.qubit"));
            nb::setattr(self, "_gpu_available", nb::bool_(false));
        }
    }
    nb::setattr(self, "_initialized", nb::bool_(true));
    logger.info("LightningBackend initialized (device=" + rt::str(rt::getattr(self, N.device_name)) + ")");
    return nb::none();
}

// Shots are not put on the device (deprecated since PennyLane 0.43): the run's
// node carries them through qml.set_shots, so `shots` only says whether the
// caller runs with shots.
LUMORA_ARGS(CreateDeviceArgs, self, n_qubits, shots);
nb::object create_device(Args &a) {
    return globals("qml").attr("device")(rt::getattr(a.self(), N.device_name),
                                         "wires"_a = a[CreateDeviceArgs::n_qubits]);
}

nb::object get_capabilities(Args &a) {
    const Model &model = Model::get();
    nb::list gates;
    // Walks the enumeration by value from 0 through SWAP, so the list depends on the declaration
    // order of GateKind: a kind placed after SWAP is left out, one inserted before it is included.
    for (int k = 0; k <= (int) GateKind::SWAP; ++k) gates.append(model.member((GateKind) k));
    bool gpu = truthy(rt::getattr(a.self(), N._gpu_available));
    return S.api.capabilities.get()("backend_type"_a = S.api.backend_type.get().attr("SIMULATOR"),
                                    "max_qubits"_a = gpu ? kMaxQubitsGpu : kMaxQubitsCpu, "supports_batching"_a = true,
                                    "supports_shots"_a = true, "supports_state_vector"_a = true,
                                    "supports_density_matrix"_a = false, "native_gates"_a = gates);
}

nb::object close_backend(Args &a) {
    nb::setattr(a.self(), "_initialized", nb::bool_(false));
    nb::setattr(a.self(), "dev", nb::none());
    logger.info("Lightning backend closed");
    return nb::none();
}

LUMORA_ARGS(CreateArgs, use_gpu);
nb::object create_boltsim(Args &a) {
    nb::object cls = globals("LightningBackend");
    // Asking for the GPU still goes through the constructor's probe, so the result may end up on
    // lightning.qubit.
    return cls("device"_a = a.to_bool(CreateArgs::use_gpu) ? "lightning.gpu" : "lightning.qubit");
}

// ------------------------------------------------------------------ conversion

nb::list int_list(const std::vector<int> &qs) {
    nb::list l;
    for (int q : qs) l.append(q);
    return l;
}

// Builds the operation for the targets alone; op.controls is left to the caller. For kinds with a
// built-in control the order of targets matters: CNOT with targets {2, 0} becomes wires=[2, 0], so
// wire 2 controls and wire 0 flips.
nb::object pennylane_op(nb::handle qml, const eng::Op &op) {
    auto wires = int_list(op.targets);
    nb::object one = wires[0];
    switch (op.kind) {
        case eng::Kind::H: return qml.attr("Hadamard")("wires"_a = one);
        case eng::Kind::X: return qml.attr("PauliX")("wires"_a = one);
        case eng::Kind::Y: return qml.attr("PauliY")("wires"_a = one);
        case eng::Kind::Z: return qml.attr("PauliZ")("wires"_a = one);
        case eng::Kind::S: return qml.attr("S")("wires"_a = one);
        case eng::Kind::T: return qml.attr("T")("wires"_a = one);
        case eng::Kind::RX: return qml.attr("RX")(op.params[0], "wires"_a = one);
        case eng::Kind::RY: return qml.attr("RY")(op.params[0], "wires"_a = one);
        case eng::Kind::RZ: return qml.attr("RZ")(op.params[0], "wires"_a = one);
        case eng::Kind::CNOT: return qml.attr("CNOT")("wires"_a = wires);
        case eng::Kind::CZ: return qml.attr("CZ")("wires"_a = wires);
        case eng::Kind::SWAP: return qml.attr("SWAP")("wires"_a = wires);
        case eng::Kind::CCX: return qml.attr("Toffoli")("wires"_a = wires);
        case eng::Kind::CSWAP: return qml.attr("CSWAP")("wires"_a = wires);
        default: {
            // GPI, GPI2 and MS: the engine's own matrices, first target most significant
            // as in PennyLane's wire order.
            std::vector<eng::cplx> m = eng::gate_matrix(op);
            // The shape comes from the number of targets: one gives 2 by 2, otherwise 4 by 4. A
            // new kind on three targets would need 8 by 8 and therefore its own case.
            size_t d = op.targets.size() == 1 ? 2 : 4;
            return qml.attr("QubitUnitary")(rt::to_numpy(std::move(m), {d, d}), "wires"_a = wires);
        }
    }
}

nb::object unified_to_pennylane(Args &a) {
    // The shared conversion checks kinds, qubit counts and ranges, and reads
    // the angles (refusing unbound symbols), exactly as the engine runs them.
    eng::Circuit c = lumora::circuit::to_engine(a[StateArgs::circuit]);
    nb::object qml = globals("qml");
    nb::list ops;
    for (const eng::Op &op : c.ops) {
        nb::object pl = pennylane_op(qml, op);
        // Wraps only when there are extra controls: X on 2 with controls {0, 1} becomes
        // ctrl(PauliX(2), control=[0, 1]). The control inside CNOT or Toffoli is already among the
        // targets and needs no wrapping.
        if (!op.controls.empty()) pl = qml.attr("ctrl")(pl, "control"_a = int_list(op.controls));
        ops.append(pl);
    }
    return ops;
}

// ------------------------------------------------------------------ runs

enum class Returns { Sample, State, Expval };

// The node's body: applies the converted operations, then returns the measurement.
nb::object node_for(nb::handle qml, nb::handle dev, nb::object ops, Returns what, nb::object observable = {}) {
    rt::FunctionSpec spec;
    spec.name = "circuit_func";
    spec.qualname = "circuit_func";
    spec.module = kModule;
    nb::object apply = qml.attr("apply");
    nb::object measure = qml.attr(what == Returns::Sample ? "sample" : what == Returns::State ? "state" : "expval");
    // The body runs when the node is called, after node_for has returned, so it captures owning
    // references to the operations, the functions and the observable by value.
    nb::object body = rt::make_function(std::move(spec), [ops, apply, measure, what, observable](Args &) {
        // The operations were built outside a QNode, where nothing records them; qml.apply queues
        // each one on the running node. Without it the circuit would be empty.
        for (nb::handle op : ops) apply(op);
        return what == Returns::Expval ? measure(observable) : measure();
    });
    return qml.attr("qnode")(dev)(body);
}

nb::object execute(Args &a) {
    using P = ExecuteArgs;
    nb::handle self = a.self();
    require_open(self);
    long long shots = a.to_int(P::shots);
    if (shots < 1) rt::raise_value_error("shots must be at least 1, got " + std::to_string(shots));
    nb::object circuit = backends::bound_circuit(a[P::circuit], a[P::parameters]);
    // The memory estimate below uses this width and is taken in doubles, so a huge shot count
    // cannot overflow it: 1000 shots on 10 qubits give 1000 * 10 * 24 = 240,000 bytes. A width of
    // 0 counts as 1.
    long long n = checked_width(self, circuit);
    // Lightning's samples, numpy's copy and the counts: refused here rather than as Lightning's bad_alloc
    rt::check_memory("sampling " + std::to_string(shots) + " shots on " + std::to_string(n) + " qubits",
                     double(shots) * double(std::max(n, 1LL)) * 24.0);
    nb::object qml = globals("qml");
    // The raw pointer to the temporary int stays valid because the temporary lives until the whole
    // call expression ends.
    nb::object dev = rt::call_method(self, N._create_device, {nb::int_(n).ptr(), a[P::shots].ptr()});
    nb::object ops = rt::call_method(self, N._unified_to_pennylane, {circuit.ptr()});
    nb::object node = qml.attr("set_shots")(node_for(qml, dev, ops, Returns::Sample), "shots"_a = a[P::shots]);
    try {
        nb::object raw = node();
        // Counting needs one row per shot and one column per qubit, also where the result comes
        // back flat: 5 shots on one qubit become 5 by 1. Another number of values makes reshape
        // raise.
        nb::object samples = globals("np").attr("asarray")(raw).attr("reshape")(nb::int_(shots), nb::int_(n));
        nb::dict metadata;
        metadata["backend"] = "lightning";
        metadata["device"] = rt::getattr(self, N.device_name);
        metadata["shots"] = a[P::shots];
        metadata["num_qubits"] = n;
        metadata["gpu_used"] = rt::getattr(self, N._gpu_available);
        return backends::sampled_result(S.api, samples, (double) shots, metadata);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger.error("Lightning execution failed: " + rt::str(e.value()));
        // Lightning's own allocation failure reads "std::bad_alloc"
        if (e.matches(PyExc_MemoryError))
            rt::raise(PyExc_MemoryError, "sampling " + std::to_string(shots) + " shots on " + std::to_string(n) +
                                             " qubits: not enough memory");
        throw;
    }
}

nb::object get_state_vector(Args &a) {
    nb::handle self = a.self();
    require_open(self);
    nb::handle circuit = a[StateArgs::circuit];
    long long n = checked_width(self, circuit);
    nb::object qml = globals("qml");
    nb::object dev = rt::call_method(self, N._create_device, {nb::int_(n).ptr(), Py_None});
    nb::object ops = rt::call_method(self, N._unified_to_pennylane, {circuit.ptr()});
    // Wire 0 is the most significant bit of the index: on 3 qubits, the amplitude for only qubit 0
    // being 1 sits at index 4 (binary 100).
    return globals("np").attr("array")(node_for(qml, dev, ops, Returns::State)());
}

nb::object compute_expectation(Args &a) {
    using P = ExpectationArgs;
    nb::handle self = a.self(), observable = a[P::observable];
    nb::object circuit = backends::bound_circuit(a[P::circuit], a[P::parameters]);
    long long n = checked_width(self, circuit);
    nb::object qml = globals("qml");
    nb::object dev = rt::call_method(self, N._create_device, {nb::int_(n).ptr(), Py_None});
    nb::object ops = rt::call_method(self, N._unified_to_pennylane, {circuit.ptr()});
    // The shorthand becomes an operator on wire 0; anything else goes to expval as it is, so its
    // wires must lie within the circuit.
    nb::object obs = is_z(observable) ? qml.attr("PauliZ")(0) : nb::borrow(observable);
    nb::object value = node_for(qml, dev, ops, Returns::Expval, obs)();
    return rt::steal_or_throw(PyNumber_Float(value.ptr()));
}

// The counting of execute on its own (for benchmarks and callers holding samples).
LUMORA_ARGS(CountArgs, samples, shots);
nb::object count_samples(Args &a) {
    long long shots = a.to_int(CountArgs::shots);
    if (shots < 1) rt::raise_value_error("shots must be at least 1, got " + std::to_string(shots));
    lumora::sampling::CountDicts d = lumora::sampling::count_samples(a[CountArgs::samples], (double) shots);
    return nb::make_tuple(d.counts, d.probabilities);
}

} // namespace

LUMORA_MODULE(boltsim, m) {
    N.intern_all();
    // Binding this early works although qml and the class are added later, because a name is
    // looked up when it is used.
    globals.bind(m);
    m.attr("__doc__") = "PennyLane Lightning simulator backend.\n\n"
                        "Runs UnifiedCircuits on a new Lightning device per call: lightning.gpu when\n"
                        "it can be created (asked for with device \"lightning.gpu\" or \"auto\"),\n"
                        "otherwise lightning.qubit. Bitstrings and state indices put qubit 0 first.";
    backends::publish_common(m, logger, {"Dict", "List", "Optional", "Any"});

    bool has_pennylane = false;
    // Both imports must succeed before either name is published. Otherwise the module still loads
    // with HAS_PENNYLANE false, and the constructor is what raises ImportError.
    if (nb::object qml = rt::probe_import("pennylane"); qml.is_valid()) {
        if (nb::object pnp = rt::probe_import("pennylane.numpy"); pnp.is_valid()) {
            m.attr("qml") = qml;
            m.attr("pnp") = pnp;
            has_pennylane = true;
        }
    }
    m.attr("HAS_PENNYLANE") = nb::bool_(has_pennylane);

    backends::publish_core(m);
    // Must come before publish and before S.api.base() below, which both rely on the loaded
    // interface.
    S.api.load();
    S.api.publish(m, {"QuantumBackend", "BackendType", "BackendCapabilities", "ExecutionResult"});
    Model::get();

    rt::ClassBuilder cb(m, "LightningBackend", {S.api.base()},
                        "State-vector simulator backend on PennyLane Lightning (GPU device with CPU fallback).");
    // The arguments are listed in the order of InitArgs, without self, because backend_init
    // fetches them by those indices; reordering one list without the other would mix up the
    // values.
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("device", Kind::Str).def("lightning.qubit"), Arg("wires", Kind::Int).none(),
                                 Arg("shots", Kind::Int).def(1000)}),
              backend_init, "Choose the device; \"lightning.gpu\" and \"auto\" probe the GPU and fall back to CPU.")
        .method("_create_device",
                rt::sig<CreateDeviceArgs>({Arg("n_qubits", Kind::Int), Arg("shots", Kind::Int).none()}), create_device,
                "A new PennyLane device named device_name with n_qubits wires (shots go on the run's node).")
        .method("get_capabilities", {}, get_capabilities, "Capabilities of the backend (30 qubits on GPU, else 25).")
        .method("_unified_to_pennylane", rt::sig<StateArgs>({Arg("circuit")}), unified_to_pennylane,
                "The circuit's gates as PennyLane operations, in order.");
    // The four functions are matched by position and share one signature, so swapping two of them
    // would still compile.
    backends::add_simulator_methods(
        cb, {execute, get_state_vector, compute_expectation, close_backend,
             "Run the circuit with shots on a new device; counts are keyed by bitstrings, qubit 0 first.",
             "Exact state after the circuit (qubit 0 most significant).",
             "Exact expectation value: \"Z\" is Pauli Z on qubit 0; PennyLane observables are used as given.",
             "Nothing to clear: devices are made per run."});
    cb.build();

    rt::def(m, "create_boltsim", rt::sig<CreateArgs>({Arg("use_gpu", Kind::Bool).def(true)}), create_boltsim,
            "Create a LightningBackend on lightning.gpu (falling back to CPU) or lightning.qubit.");
    rt::def(m, "_count_samples", rt::sig<CountArgs>({Arg("samples"), Arg("shots", Kind::Int)}), count_samples,
            "(counts, probabilities) of a 2-D 0/1 sample array, keyed by ascending bitstrings.");
}
