// The backend interface shared by every quantum backend: the QuantumBackend
// base class, its records (capabilities, execution results), the interface's
// own small circuit type with a builder, and amplitude encoding.
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>
#include <lumora/circuit/convert.hpp>
#include <lumora/synth/amplitude.hpp>

#include <cmath>
#include <complex>
#include <span>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Globals globals;

constexpr const char *kModule = "lumora.backends.quantum_backend_interface";

// Interface GateType members, in definition order, with their values.
constexpr const char *kGateNames[] = {"HADAMARD", "PAULI_X", "PAULI_Y", "PAULI_Z", "RX", "RY",      "RZ",     "PHASE",
                                      "CNOT",     "CZ",      "SWAP",    "S",       "T",  "TOFFOLI", "MEASURE"};
// These strings become the values of the enum members, so GateType("rx") in Python finds
// GateType.RX. Entry i belongs to entry i of kGateNames, and reordering one table alone would give
// members the wrong values.
constexpr const char *kGateValues[] = {"hadamard", "pauli_x", "pauli_y", "pauli_z", "rx", "ry",      "rz",     "phase",
                                       "cnot",     "cz",      "swap",    "s",       "t",  "toffoli", "measure"};
// Must equal the length of both tables and the number of Gate enumerators, since the loops in
// build_records and the members array in State run to this bound.
constexpr int kNumGates = 15;
// Each enumerator is the index of its entry in the two tables and in State::members: CNOT is 8,
// and kGateNames[8] is "CNOT". A new gate therefore needs the same position in all three. S_GATE
// stands for the member named "S", because S is already the name of the State variable below.
enum Gate { HADAMARD, PAULI_X, PAULI_Y, PAULI_Z, RX, RY, RZ, PHASE, CNOT, CZ, SWAP, S_GATE, T, TOFFOLI, MEASURE };

// Largest register amplitude encoding builds a circuit for (2^n amplitudes in memory).
constexpr long long kMaxEncodeQubits = 30;

// Python objects that build_records fills in once and the gate-making code reads on later calls.
// members[g] holds the GateType member for enumerator g, so making a gate needs no attribute
// lookup on the enum.
struct State {
    rt::Immortal gate_type, quantum_gate, quantum_circuit;
    rt::Immortal members[kNumGates];
};
State S;

// Reads the name from the object's actual type, so an error raised by a base method names the
// subclass the caller is using rather than QuantumBackend.
std::string class_name(nb::handle self) {
    return nb::cast<std::string>(nb::handle((PyObject *) Py_TYPE(self.ptr())).attr("__name__"));
}

// ------------------------------------------------------------------ QuantumBackend

Coro base_initialize(Args) { co_return nb::none(); }

// The co_return after the raise is never reached, but it must stay: a C++ function is a coroutine
// only if its body contains a co_ keyword, and without one this would be an ordinary function with
// no Coro to return. The same holds for the job methods below.
Coro base_execute_circuit(Args a) {
    rt::raise(PyExc_NotImplementedError, class_name(a.self()) + " does not implement execute_circuit");
    co_return nb::none();
}

Coro base_submit_job(Args a) {
    rt::raise(PyExc_NotImplementedError, class_name(a.self()) + " does not support asynchronous job submission");
    co_return nb::none();
}

Coro base_check_job_status(Args a) {
    rt::raise(PyExc_NotImplementedError, class_name(a.self()) + " does not support job status queries");
    co_return nb::none();
}

Coro base_get_job_result(Args a) {
    rt::raise(PyExc_NotImplementedError, class_name(a.self()) + " does not support job result retrieval");
    co_return nb::none();
}

// A backend that cannot cancel says so, so no caller believes a job was stopped.
Coro base_cancel_job(Args a) {
    rt::raise(PyExc_NotImplementedError, class_name(a.self()) + " does not support job cancellation");
    co_return nb::none();
}

// Derives the class from abc.ABC but marks no method as abstract here. A backend that overrides
// only some of the methods can still be created, and a method it lacks fails when it is used, not
// at construction.
void build_backend(nb::module_ m) {
    nb::object abc = rt::import("abc");
    rt::ClassBuilder cb(m, "QuantumBackend", {abc.attr("ABC")},
                        "Base class of quantum backends.\n\n"
                        "Subclasses override what they support. The defaults: initialize() does\n"
                        "nothing; execute_circuit, get_capabilities, submit_job_async,\n"
                        "check_job_status, get_job_result and cancel_job raise\n"
                        "NotImplementedError naming the backend class.");
    cb.coroutine("initialize", {}, base_initialize, "Prepare the backend; the base does nothing.")
        .coroutine_va("execute_circuit", {Arg("circuit"), Arg("shots", Kind::Int).def(1000)}, false, true,
                      base_execute_circuit,
                      "Execute one circuit and return an ExecutionResult (raises NotImplementedError "
                      "unless overridden).")
        .method(
            "get_capabilities", {},
            [](Args &a) -> nb::object {
                // Unlike its neighbours this is a plain method, so callers get the error or the
                // capabilities directly, with nothing to await.
                rt::raise(PyExc_NotImplementedError, class_name(a.self()) + " does not implement get_capabilities");
            },
            "Return the backend's BackendCapabilities (raises NotImplementedError unless overridden).")
        .coroutine_va("submit_job_async", {Arg("circuit"), Arg("shots", Kind::Int).def(1000)}, false, true,
                      base_submit_job,
                      "Submit a circuit and return a job id (raises NotImplementedError unless overridden).")
        .coroutine("check_job_status", {Arg("job_id")}, base_check_job_status,
                   "Return a job's status (raises NotImplementedError unless overridden).")
        .coroutine("get_job_result", {Arg("job_id")}, base_get_job_result,
                   "Return a finished job's ExecutionResult (raises NotImplementedError unless overridden).")
        .coroutine("cancel_job", {Arg("job_id")}, base_cancel_job,
                   "Cancel a job (raises NotImplementedError unless overridden).");
    cb.build();
}

// ------------------------------------------------------------------ records

void build_records(nb::module_ m) {
    // The classes are built in an order that matters: BackendType has to exist before
    // BackendCapabilities, whose default is one of its members, and GateType has to exist before
    // its members can be stored in S.
    nb::object enum_mod = rt::import("enum");
    nb::handle list_type((PyObject *) &PyList_Type), dict_type((PyObject *) &PyDict_Type);

    // Declared outside the block that builds the enum because the BackendCapabilities block
    // further down takes its SIMULATOR default from it.
    nb::object backend_type;
    {
        rt::ClassBuilder cb(m, "BackendType", {enum_mod.attr("Enum")}, "Kind of backend.");
        cb.attr("QPU", nb::str("qpu")).attr("SIMULATOR", nb::str("simulator"));
        backend_type = cb.build();
    }
    {
        rt::ClassBuilder cb(m, "GateType", {enum_mod.attr("Enum")}, "Gate kinds of the interface's QuantumCircuit.");
        // While the class is being defined these are plain strings; the Enum machinery turns them
        // into members when the class is created.
        for (int i = 0; i < kNumGates; ++i) cb.attr(kGateNames[i], nb::str(kGateValues[i]));
        S.gate_type.set(cb.build());
        // Read back from the finished class, since only now does each attribute give an enum
        // member instead of the string it was defined with.
        for (int i = 0; i < kNumGates; ++i) S.members[i].set(S.gate_type.get().attr(kGateNames[i]));
    }
    {
        nb::dict kw;
        // Makes the dataclass accept its fields by keyword only, so callers do not depend on the
        // field order.
        kw["kw_only"] = nb::bool_(true);
        rt::ClassBuilder cb(m, "BackendCapabilities", {}, "What a backend supports; every field has a default.");
        // List fields go through field_factory with the list type, so each instance gets its own
        // new list. A dataclass refuses a list object as a plain default because all instances
        // would share it.
        cb.field("backend_type", "BackendType", backend_type.attr("SIMULATOR"))
            .field("max_qubits", "int", nb::int_(32))
            .field_factory("supported_gates", "List[Any]", list_type)
            .field_factory("native_gate_set", "List[Any]", list_type)
            .field("supports_mid_circuit_measurement", "bool", nb::bool_(false))
            .field("supports_reset", "bool", nb::bool_(false))
            .field("max_shots", "int", nb::int_(100000))
            .field("connectivity", "Optional[List[Tuple[int, int]]]", nb::none())
            .field("supports_batching", "bool", nb::bool_(false))
            .field("supports_shots", "bool", nb::bool_(true))
            .field("supports_state_vector", "bool", nb::bool_(false))
            .field("supports_density_matrix", "bool", nb::bool_(false))
            .field_factory("native_gates", "List[Any]", list_type);
        cb.build_dataclass(kw);
    }
    {
        nb::dict kw;
        kw["kw_only"] = nb::bool_(true);
        rt::ClassBuilder cb(m, "ExecutionResult", {},
                            "Outcome of one execution. total_shots defaults to the sum of the counts.");
        // counts and probabilities have no default and must be passed. The remaining fields can be
        // omitted.
        cb.field("counts", "Dict[str, int]")
            .field("probabilities", "Dict[str, float]")
            .field("total_shots", "Optional[int]", nb::none())
            .field_factory("samples", "List[str]", list_type)
            .field_factory("metadata", "Dict[str, Any]", dict_type)
            .method("__post_init__", {}, [](Args &a) -> nb::object {
                nb::handle self = a.self();
                // Tests for None, not for falsity, so an explicit total_shots is kept even when it
                // is 0 or differs from the sum of the counts.
                if (!self.attr("total_shots").is_none()) return nb::none();
                nb::object counts = self.attr("counts");
                if (!PyDict_Check(counts.ptr()))
                    rt::raise_type_error("counts must be a dict, got " + std::string(Py_TYPE(counts.ptr())->tp_name));
                // The sum starts from integer 0 and uses Python addition: counts of {"00": 480,
                // "11": 520} give 1000, and an empty dict gives 0.
                nb::object total = nb::int_(0);
                // A snapshot: a count's __radd__ may change the dict being summed.
                for (auto &[key, value] : rt::dict_items(counts)) total = rt::add(total, value);
                nb::setattr(self, "total_shots", total);
                return nb::none();
            });
        cb.build_dataclass(kw);
    }
    {
        rt::ClassBuilder cb(m, "QuantumGate", {}, "One gate: its kind, qubits (control first) and parameters.");
        // This class is built without kw_only because make_gate passes its arguments by position.
        // The field order here must stay the same as the order of that call: kind, qubits,
        // parameters.
        cb.field("gate_type", "GateType")
            .field("qubits", "List[int]")
            .field_factory("parameters", "Dict[str, float]", dict_type);
        S.quantum_gate.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "QuantumCircuit", {}, "A circuit of the interface: qubit count, gates, metadata.");
        // Also called by position, with the qubit count and then the gates; metadata is left to
        // its factory, so each circuit starts with a dict of its own.
        cb.field("n_qubits", "int")
            .field_factory("gates", "List[QuantumGate]", list_type)
            .field_factory("metadata", "Dict[str, Any]", dict_type);
        S.quantum_circuit.set(cb.build_dataclass());
    }
}

// ------------------------------------------------------------------ CircuitBuilder

nb::object make_gate(Gate g, nb::list qubits, nb::dict params, nb::handle cls = nb::handle()) {
    // Uses the class the caller passes, or else the one stored when the module was built. The
    // builder methods rely on the stored class, while amplitude_encode passes the one it finds in
    // the module's globals. The gate kind comes from S.members in both cases.
    return (cls.is_valid() ? cls : S.quantum_gate.get())(S.members[g].get(), qubits, params);
}

// Reads the attribute anew on each call, so a value assigned to n_qubits from Python after
// construction is the one later checks use.
long long builder_size(nb::handle self) { return rt::as_int(self.attr("n_qubits"), "n_qubits"); }

// Accepts 0 to n - 1: with 3 qubits, 0, 1 and 2 pass while 3 and -1 raise. Negative indices do not
// count from the end as they would in a Python list.
void check_qubit(nb::handle self, long long q) {
    long long n = builder_size(self);
    if (q < 0 || q >= n)
        rt::raise_value_error("Qubit index " + std::to_string(q) + " out of range for " + std::to_string(n) +
                              " qubits");
}

// Adds the gate to the builder's Python list and returns a new reference to the same builder,
// which is what lets calls such as b.h(0).cnot(0, 1) chain.
nb::object append(nb::handle self, nb::object gate) {
    self.attr("gates").attr("append")(gate);
    return nb::borrow(self);
}

// These lists name the argument positions used to index Args. The method lists start with self;
// EncodeArgs further down has none, because it serves a module-level function.
LUMORA_ARGS(InitArgs, self, n_qubits);
LUMORA_ARGS(QubitArgs, self, qubit);
LUMORA_ARGS(RotationArgs, self, qubit, angle);
LUMORA_ARGS(CnotArgs, self, control, target);

// Shared body of rx, ry and rz. The index is checked before anything is built, so a bad qubit
// leaves the gate list unchanged. For example, rx(1, 0.5) appends an RX gate with qubits [1] and
// parameters {"angle": 0.5}.
nb::object rotation(Args &a, Gate g) {
    check_qubit(a.self(), a.to_int(RotationArgs::qubit));
    nb::list qubits;
    qubits.append(a[RotationArgs::qubit]);
    nb::dict params;
    params["angle"] = a[RotationArgs::angle];
    return append(a.self(), make_gate(g, qubits, params));
}

void build_builder(nb::module_ m) {
    rt::ClassBuilder cb(m, "CircuitBuilder", {},
                        "Builds a QuantumCircuit of n_qubits (at least 1) gate by gate; every gate method\n"
                        "returns the builder, so calls chain. A qubit index outside [0, n_qubits) raises\n"
                        "ValueError.");
    cb.method("__init__", rt::sig<InitArgs>({Arg("n_qubits", Kind::Int)}),
              [](Args &a) -> nb::object {
                  long long n = a.to_int(InitArgs::n_qubits);
                  // Checked before the attributes are set, so a rejected size leaves the object
                  // without n_qubits or gates.
                  if (n < 1) rt::raise_value_error("n_qubits must be at least 1, got " + std::to_string(n));
                  nb::setattr(a.self(), "n_qubits", a[InitArgs::n_qubits]);
                  nb::setattr(a.self(), "gates", nb::list());
                  return nb::none();
              })
        .method(
            "h", rt::sig<QubitArgs>({Arg("qubit", Kind::Int)}),
            [](Args &a) -> nb::object {
                check_qubit(a.self(), a.to_int(QubitArgs::qubit));
                nb::list qubits;
                qubits.append(a[QubitArgs::qubit]);
                return append(a.self(), make_gate(HADAMARD, qubits, nb::dict()));
            },
            "Append a Hadamard on qubit; returns the builder.")
        .method(
            "rx", rt::sig<RotationArgs>({Arg("qubit", Kind::Int), Arg("angle", Kind::Float)}),
            [](Args &a) -> nb::object { return rotation(a, RX); },
            "Append an X rotation by angle (radians) on qubit; returns the builder.")
        .method(
            "ry", rt::sig<RotationArgs>({Arg("qubit", Kind::Int), Arg("angle", Kind::Float)}),
            [](Args &a) -> nb::object { return rotation(a, RY); },
            "Append a Y rotation by angle (radians) on qubit; returns the builder.")
        .method(
            "rz", rt::sig<RotationArgs>({Arg("qubit", Kind::Int), Arg("angle", Kind::Float)}),
            [](Args &a) -> nb::object { return rotation(a, RZ); },
            "Append a Z rotation by angle (radians) on qubit; returns the builder.")
        .method(
            "cnot", rt::sig<CnotArgs>({Arg("control", Kind::Int), Arg("target", Kind::Int)}),
            [](Args &a) -> nb::object {
                const long long control = a.to_int(CnotArgs::control), target = a.to_int(CnotArgs::target);
                // Both range checks come before the equality test, so cnot(5, 5) on 3 qubits
                // reports the index out of range, not the equal operands.
                check_qubit(a.self(), control);
                check_qubit(a.self(), target);
                if (control == target) rt::raise_value_error("CNOT control and target must differ");
                nb::list qubits;
                // The control goes first: readers of a CNOT gate tell the two qubits apart only by
                // their place in this list.
                qubits.append(a[CnotArgs::control]);
                qubits.append(a[CnotArgs::target]);
                return append(a.self(), make_gate(CNOT, qubits, nb::dict()));
            },
            "Append a CNOT; returns the builder. ValueError when control equals target.")
        .method(
            "measure_all", {},
            [](Args &a) -> nb::object {
                nb::list qubits;
                const long long n = builder_size(a.self());
                // n_qubits has no upper limit in the constructor, so the size of the index list is
                // checked before it is filled, at 40 bytes per qubit. The clamp to 0 covers an
                // n_qubits attribute that was later set to a negative number.
                rt::check_memory("measure_all on " + std::to_string(n) + " qubits", double(std::max(n, 0LL)) * 40.0);
                for (long long q = 0; q < n; ++q) {
                    // Lets a long fill be interrupted, for instance by Ctrl-C.
                    rt::check_signals_every((size_t) q);
                    qubits.append(nb::int_(q));
                }
                return append(a.self(), make_gate(MEASURE, qubits, nb::dict()));
            },
            "Append one MEASURE gate over every qubit; returns the builder.")
        .method(
            "build", {},
            [](Args &a) -> nb::object {
                // A copy of the gate list, so building again later does not alias.
                nb::object gates = rt::snapshot(a.self().attr("gates"));
                // The builder keeps its gates, so a second build() returns the earlier gates
                // together with those added since.
                return S.quantum_circuit.get()(a.self().attr("n_qubits"), gates);
            },
            "Return a QuantumCircuit of the gates so far; gates appended later do not change it.");
    cb.build();
}

// ------------------------------------------------------------------ amplitude encoding

using cplx = std::complex<double>;

LUMORA_ARGS(EncodeArgs, amplitudes, n_qubits);
nb::object amplitude_encode(Args &a) {
    nb::handle np = rt::numpy();
    // asarray lets callers pass lists or tuples as well as arrays. A bare number becomes a
    // zero-dimensional array and is rejected by the ndim test.
    nb::object arr = np.attr("asarray")(a[EncodeArgs::amplitudes]);
    long long ndim = nb::cast<long long>(arr.attr("ndim"));
    if (ndim != 1)
        rt::raise_value_error("amplitudes must be a one-dimensional vector, got " + std::to_string(ndim) +
                              " dimensions");
    std::vector<cplx> amps = rt::from_array<cplx>(arr, "complex128");
    // Taken before the padding below, so the metadata can report how many amplitudes the caller
    // supplied.
    const size_t given = amps.size();
    if (amps.empty()) rt::raise_value_error("amplitudes must not be empty");
    long long n;
    if (a.is_none(EncodeArgs::n_qubits)) {
        // Starts at 1 so that a single amplitude still gets a qubit, then grows until 2^n covers
        // the vector: 2 amplitudes give 1 qubit, 3 or 4 give 2, and 5 give 3.
        n = 1;
        while ((size_t(1) << n) < amps.size()) ++n;
    } else {
        n = a.to_int(EncodeArgs::n_qubits);
        if (n < 1) rt::raise_value_error("n_qubits must be at least 1, got " + std::to_string(n));
    }
    // Has to come before the shift that computes dim, because shifting a 64-bit value by 64 or
    // more is undefined behaviour in C++.
    if (n > kMaxEncodeQubits)
        rt::raise_value_error("Cannot encode on " + std::to_string(n) + " qubits (at most " +
                              std::to_string(kMaxEncodeQubits) + ")");
    const size_t dim = size_t(1) << n;
    // Worst case (every rotation needed): the padded vector, the synthesis'
    // work arrays and steps, and four Python gates per amplitude.
    rt::check_memory("amplitude encoding on " + std::to_string(n) + " qubits", double(dim) * 2600.0);
    // Only an explicit n_qubits can lead here, as the default is chosen to fit: 5 amplitudes with
    // n_qubits=2 exceed the 4 available and raise.
    if (amps.size() > dim)
        rt::raise_value_error(std::to_string(amps.size()) + " amplitudes do not fit in " + std::to_string(n) +
                              " qubits (at most " + std::to_string(dim) + ")");
    // The squared norm serves only to detect a zero vector. The amplitudes are not divided by it
    // and go to the synthesis unscaled.
    double norm2 = 0.0;
    for (const cplx &c : amps) {
        if (!std::isfinite(c.real()) || !std::isfinite(c.imag())) rt::raise_value_error("amplitudes must be finite");
        norm2 += std::norm(c);
    }
    if (!(norm2 > 0.0)) rt::raise_value_error("Cannot encode a zero vector");
    // Zeros are added at the end, so the given amplitudes keep their indices: [a, b, c] on 2
    // qubits becomes [a, b, c, 0].
    amps.resize(dim, cplx(0.0, 0.0));

    std::vector<lumora::synth::Step> steps =
        lumora::circuit::engine_call([&] { return lumora::synth::amplitude_preparation(std::span<const cplx>(amps)); });
    amps = {};

    // Looked up once per call and reused for each gate, so one circuit never mixes two classes
    // even if the name is rebound during the loop.
    nb::object gate_cls = globals("QuantumGate");
    nb::list gates;
    for (size_t i = 0; i < steps.size(); ++i) {
        // Polls for pending signals once every 4096 steps, first at i = 4095. A pending
        // KeyboardInterrupt is already set as the Python error, and the throw passes it on to the
        // caller.
        if ((i & 4095) == 4095 && PyErr_CheckSignals() != 0) throw nb::python_error();
        const auto &st = steps[i];
        nb::list q;
        if (st.kind == lumora::synth::Step::Kind::CNOT) {
            q.append(nb::int_(st.control));
            q.append(nb::int_(st.target));
            gates.append(make_gate(CNOT, q, nb::dict(), gate_cls));
        } else {
            q.append(nb::int_(st.target));
            nb::dict params;
            params["angle"] = nb::float_(st.angle);
            // Any step that is neither CNOT nor RY is written as RZ, so a new step kind in the
            // synthesis would need its own branch here.
            gates.append(make_gate(st.kind == lumora::synth::Step::Kind::RY ? RY : RZ, q, params, gate_cls));
        }
    }
    steps = {};

    nb::object circuit = globals("QuantumCircuit")(nb::int_(n), gates);
    // This is the circuit's own dict, not a copy, so the two entries below appear on the returned
    // object. Three amplitudes with the default size give n_qubits 2 and n_amplitudes 3.
    nb::dict meta = nb::borrow<nb::dict>(circuit.attr("metadata"));
    meta["encoding"] = "amplitude";
    meta["n_amplitudes"] = nb::int_((long long) given);
    return circuit;
}

} // namespace

// globals is bound to the module first because amplitude_encode looks up its classes through it.
// build_records fills S, which the CircuitBuilder methods read when they are called, not while
// build_builder defines them.
LUMORA_MODULE(quantum_backend_interface, m) {
    m.attr("__doc__") = "The backend interface: QuantumBackend, its records, its circuit type and amplitude encoding.";
    globals.bind(m);
    build_records(m);
    build_backend(m);
    build_builder(m);
    rt::def(m, "amplitude_encode_to_circuit",
            rt::sig<EncodeArgs>({Arg("amplitudes"), Arg("n_qubits", Kind::Int).none()}), amplitude_encode,
            "State-preparation QuantumCircuit (RY, RZ, CNOT) whose state is the normalised\n"
            "amplitudes, zero-padded to 2^n_qubits, up to a global phase; qubit 0 is the most\n"
            "significant bit of an amplitude's index. n_qubits defaults to the fewest that fit.");
}
