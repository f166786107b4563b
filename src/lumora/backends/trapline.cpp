// Cirq-level IonQ backend (lumora.backends.trapline): runs cirq.Circuits on
// IonQ through cirq-ionq's Service and builds its own encoding, entangling,
// tunnelling-search and basis-measurement circuits. Synchronous: every call
// blocks its caller's thread.
#include <lumora/circuit/convert.hpp>
#include <lumora/ionq/adapter.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>
#include <lumora/synth/amplitude.hpp>

#include <cmath>
#include <complex>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace ionq = lumora::ionq;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using rt::optional_attr;
using namespace nb::literals;

namespace {

using cplx = std::complex<double>;
constexpr double kPi = std::numbers::pi;
// A state vector of 2^40 amplitudes cannot exist in memory; anything claiming
// more qubits is refused before a register is built.
constexpr long long kMaxQubits = 40;

rt::Globals globals; // cirq, ionq, np and CircuitResult are read at call time

// Attribute names interned by N.intern_all() in the module initialiser, which has to run before a
// method uses N. The methods reach one another through these names on self, not by direct C++
// calls, so a Python subclass that overrides _process_results, for instance, is picked up by
// execute_circuit.
LUMORA_NAMES(service, target, _process_results, _decompose_to_native_gates, amplitude_encode, execute_circuit);

// cirq-ionq's Service accepts only "simulator" or "qpu" as its default target;
// a QPU device ("qpu.aria-1", ...) is named on each run instead.
bool is_qpu_device(nb::handle target) { return PyUnicode_Check(target.ptr()) && rt::str(target).rfind("qpu.", 0) == 0; }

// The smallest n with 2^n >= length; a length of 0 fails as int(-inf) does.
long long qubits_for(Py_ssize_t length) {
    // Tested first because the loop below would answer 0 for an empty input, the same as for a
    // single amplitude. Traced for a length of 5: 1, 2 and 4 fall short and 8 does not, so n is 3.
    if (length <= 0) rt::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    long long n = 0;
    while ((Py_ssize_t(1) << n) < length) ++n;
    // A length of exactly 2^40 gives 40 and passes; one amplitude more gives 41 and is refused.
    if (n > kMaxQubits) rt::raise_value_error("Cannot encode " + std::to_string(length) + " amplitudes");
    return n;
}

// Calls a gate with the qubits as separate positional arguments in the order given, so for CNOT
// the control comes first. A Python error raised by the gate leaves here as a C++ exception.
nb::object apply(nb::handle gate, std::initializer_list<nb::handle> qubits) {
    nb::object args = nb::steal(PyTuple_New((Py_ssize_t) qubits.size()));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over the reference it is handed, so the tuple gets a new one and the
    // caller keeps its own.
    for (nb::handle q : qubits) PyTuple_SET_ITEM(args.ptr(), i++, Py_NewRef(q.ptr()));
    return rt::steal_or_throw(PyObject_Call(gate.ptr(), args.ptr(), nullptr));
}

// Makes one operation per qubit, in register order; an empty register gives an empty list.
nb::list on_each(nb::handle gate, nb::handle qubits) {
    nb::list ops;
    for (nb::handle q : qubits) ops.append(apply(gate, {q}));
    return ops;
}

// ------------------------------------------------------------------ construction and runs

LUMORA_ARGS(InitArgs, self, api_key, target);
// A device target is split in two: for "qpu.aria-1" the Service is created with "qpu", while
// self.target keeps the full name for execute_circuit to pass on. "simulator" goes through
// unchanged.
nb::object backend_init(Args &a) {
    nb::handle self = a.self();
    nb::object target = nb::borrow(a[InitArgs::target]);
    nb::object default_target = is_qpu_device(target) ? nb::object(nb::str("qpu")) : target;
    nb::object service =
        globals("ionq").attr("Service")("api_key"_a = a[InitArgs::api_key], "default_target"_a = default_target);
    // Both attributes are stored after the Service exists, so a failing Service call leaves
    // neither behind.
    rt::setattr(self, N.service, service);
    rt::setattr(self, N.target, target);
    return nb::none();
}

LUMORA_ARGS(ExecuteArgs, self, circuit, repetitions);
// Converts the circuit with for_ionq, runs it on the stored service and hands what comes back to
// _process_results. Errors are not caught here, so the caller sees them as the SDK raised them.
nb::object execute_circuit(Args &a) {
    nb::handle self = a.self(), repetitions = a[ExecuteArgs::repetitions];
    nb::object circuit = ionq::for_ionq(globals("cirq"), globals("ionq"), a[ExecuteArgs::circuit]);
    nb::object target = rt::getattr(self, N.target);
    nb::object run = rt::getattr(self, N.service).attr("run");
    nb::object answer =
        is_qpu_device(target)
            ? run("circuit"_a = circuit, "repetitions"_a = repetitions, "name"_a = "lumora_query", "target"_a = target)
            : run("circuit"_a = circuit, "repetitions"_a = repetitions, "name"_a = "lumora_query");
    // cirq-ionq's run answers a cirq.Result (measurements at hand); a job-like
    // answer is asked for its results.
    nb::object results_fn = optional_attr(answer, "results");
    // A results attribute that cannot be called is ignored and the answer itself is used.
    nb::object results = results_fn.is_valid() && PyCallable_Check(results_fn.ptr()) ? results_fn() : answer;
    return rt::getattr(self, N._process_results)(results, repetitions);
}

LUMORA_ARGS(ResultsArgs, self, results, total_shots);
// Tallies the records measured under the key "result", the key quantum_tunneling_circuit also
// uses. When that key is absent the default empty list is tallied, so the method does not raise a
// KeyError. The total comes from the caller and not from the number of records.
nb::object process_results(Args &a) {
    nb::handle results = a[ResultsArgs::results], total_shots = a[ResultsArgs::total_shots];
    nb::object records = results.attr("measurements").attr("get")("result", nb::list());
    auto [counts, probs] = ionq::tally_records(records).dicts(total_shots);
    return globals("CircuitResult")("counts"_a = counts, "total_shots"_a = total_shots, "probabilities"_a = probs);
}

// ------------------------------------------------------------------ encodings

LUMORA_ARGS(DecomposeArgs, self, state, qubits);
// Turns 2^n amplitudes into a list of ry, rz and CNOT operations. The engine answers with steps
// that hold qubit positions, and these index the snapshot of the qubit list, so a caller changing
// its list cannot shift them. With no qubits the list is empty and the state is not looked at.
nb::object decompose_to_native_gates(Args &a) {
    nb::handle state = a[DecomposeArgs::state];
    nb::object qubits = rt::snapshot(a[DecomposeArgs::qubits]);
    const Py_ssize_t n = PyList_GET_SIZE(qubits.ptr());
    nb::list ops;
    if (n == 0) return ops;
    // Has to precede the shift 1LL << n below, which is undefined once n reaches the width of the
    // type.
    if (n > kMaxQubits) rt::raise_value_error("Cannot prepare a state on " + std::to_string(n) + " qubits");
    // Flattening lets a 2 by 2 array pass as four amplitudes, read row by row.
    nb::object arr = globals("np").attr("asarray")(state, "dtype"_a = "complex128").attr("ravel")();
    std::vector<cplx> amps = rt::from_array<cplx>(arr, "complex128");
    if ((long long) amps.size() != (1LL << n))
        rt::raise_value_error("state has " + std::to_string(amps.size()) + " amplitudes; " + std::to_string(n) +
                              " qubits need " + std::to_string(1LL << n));
    // An all-zero vector of two or more entries ends here: amplitude_encode divides it by a norm
    // of 0, which gives NaN in each entry.
    for (const cplx &c : amps)
        if (!std::isfinite(c.real()) || !std::isfinite(c.imag())) rt::raise_value_error("amplitudes must be finite");
    std::vector<lumora::synth::Step> steps =
        lumora::circuit::engine_call([&] { return lumora::synth::amplitude_preparation(std::span<const cplx>(amps)); });
    // The amplitudes are no longer needed, so their memory is given back before the Python
    // operations are built.
    amps = {};
    nb::object cirq = globals("cirq");
    nb::object ry = cirq.attr("ry"), rz = cirq.attr("rz"), cnot = cirq.attr("CNOT");
    for (size_t i = 0; i < steps.size(); ++i) {
        // Checks for Ctrl-C once in 4096 steps, first at i = 4095: long circuits stay
        // interruptible without a check on each step.
        if ((i & 4095) == 4095 && PyErr_CheckSignals() != 0) throw nb::python_error();
        const auto &st = steps[i];
        nb::handle target = PyList_GET_ITEM(qubits.ptr(), st.target);
        if (st.kind == lumora::synth::Step::Kind::CNOT) {
            ops.append(apply(cnot, {PyList_GET_ITEM(qubits.ptr(), st.control), target}));
        } else {
            nb::object gate = (st.kind == lumora::synth::Step::Kind::RY ? ry : rz)(st.angle);
            ops.append(apply(gate, {target}));
        }
    }
    return ops;
}

LUMORA_ARGS(EncodeArgs, self, vector);
// Traced for [3, 4, 0]: the norm is 5, the scaled vector [0.6, 0.8, 0] needs 2 qubits, and one
// zero is added to give [0.6, 0.8, 0, 0]. The qubits are LineQubits counted from 0, which
// create_entangled_state relies on when it moves the circuit. A vector of length 1 needs no qubits
// and gives an empty circuit.
nb::object amplitude_encode(Args &a) {
    nb::handle self = a.self(), vector = a[EncodeArgs::vector];
    nb::object np = globals("np");
    nb::object norm = np.attr("linalg").attr("norm")(vector);
    nb::object normalised = rt::div(vector, norm);
    const Py_ssize_t n = rt::length(normalised);
    const long long n_qubits = qubits_for(n);
    // Zeros go only behind the data, so each original amplitude keeps its index and thus its basis
    // state.
    nb::object padded = np.attr("pad")(normalised, nb::make_tuple(0, (1LL << n_qubits) - n));
    nb::object cirq = globals("cirq");
    nb::object qubits = cirq.attr("LineQubit").attr("range")(n_qubits);
    nb::object circuit = cirq.attr("Circuit")();
    circuit.attr("append")(rt::getattr(self, N._decompose_to_native_gates)(padded, qubits));
    return circuit;
}

LUMORA_ARGS(EntangleArgs, self, vectors);
// Encodes each vector on its own block of the register, then links the blocks through their first
// qubits. Three vectors of length 4 take 2 qubits each, 6 in all: H acts on qubit 0, then CNOTs
// run from 0 to 2 and from 2 to 4.
nb::object create_entangled_state(Args &a) {
    nb::handle self = a.self();
    nb::object vectors = rt::snapshot(a[EntangleArgs::vectors]);
    const Py_ssize_t n_vectors = PyList_GET_SIZE(vectors.ptr());
    if (n_vectors == 0) rt::raise(PyExc_IndexError, "list index out of range");
    // The block width comes from the first vector alone; an empty one raises the OverflowError of
    // qubits_for.
    const long long per = qubits_for(rt::length(PyList_GET_ITEM(vectors.ptr(), 0)));
    if (per * n_vectors > (1LL << 16)) rt::raise_value_error("Too many qubits for an entangled register");
    nb::object cirq = globals("cirq");
    nb::object line_qubit = cirq.attr("LineQubit");
    nb::object reg = line_qubit.attr("range")(per * n_vectors);
    nb::object circuit = cirq.attr("Circuit")();
    nb::object encode = rt::getattr(self, N.amplitude_encode);
    for (Py_ssize_t i = 0; i < n_vectors; ++i) {
        nb::object block = rt::steal_or_throw(PySequence_GetSlice(reg.ptr(), i * per, (i + 1) * per));
        nb::object encoding = encode(nb::borrow(PyList_GET_ITEM(vectors.ptr(), i)));
        // The encoding starts at LineQubit 0 for every vector, so its qubits are renamed to those
        // of block i. With 2 qubits per block, block 1 maps 0 to 2 and 1 to 3.
        nb::dict mapping;
        const Py_ssize_t len = rt::length(block);
        for (Py_ssize_t j = 0; j < len; ++j) mapping[line_qubit(j)] = nb::borrow(PyList_GET_ITEM(block.ptr(), j));
        circuit.attr("append")(encoding.attr("transform_qubits")(mapping));
    }
    // Vectors of length 1 need no qubits, which leaves the register empty and no first qubit for
    // the H below.
    if (rt::length(reg) == 0) rt::raise(PyExc_IndexError, "list index out of range");
    circuit.attr("append")(apply(cirq.attr("H"), {PyList_GET_ITEM(reg.ptr(), 0)}));
    // A chain between neighbouring blocks; a single vector gets the H and no CNOT.
    for (Py_ssize_t i = 0; i + 1 < n_vectors; ++i)
        circuit.attr("append")(
            apply(cirq.attr("CNOT"), {PyList_GET_ITEM(reg.ptr(), i * per), PyList_GET_ITEM(reg.ptr(), (i + 1) * per)}));
    return circuit;
}

LUMORA_ARGS(TunnelArgs, self, source, target, barrier);
// Encodes the source, then repeats a phase flip, a reflection about the uniform superposition and
// a small rotation of each qubit whose angle falls as the barrier rises. The closing measurement
// uses the key "result", so the circuit can go straight to execute_circuit.
nb::object quantum_tunneling_circuit(Args &a) {
    nb::handle self = a.self(), source = a[TunnelArgs::source];
    const double barrier = a.to_double(TunnelArgs::barrier);
    // sqrt of a negative barrier would make every tunnelling angle NaN.
    if (!(barrier >= 0.0))
        rt::raise_value_error("barrier must be a non-negative number, got " + rt::repr_float(barrier));
    const long long n = qubits_for(rt::length(source));
    nb::object cirq = globals("cirq");
    nb::object reg = cirq.attr("LineQubit").attr("range")(n);
    nb::object circuit = cirq.attr("Circuit")();
    nb::object append = circuit.attr("append");
    append(rt::getattr(self, N.amplitude_encode)(source));

    // The cast rounds down: 3 qubits give 2.22 and so 2 rounds, 1 qubit gives 1. With 0 qubits the
    // value is 0.79 and the loop is skipped, so the empty register is not indexed there.
    const long long iterations = (long long) (kPi / 4 * std::sqrt(std::ldexp(1.0, (int) n)));
    const double kappa = std::sqrt(2 * barrier);
    // Since kappa is at least 0, transmission is at most 1 and the asin stays in its domain. A
    // barrier of 0 gives transmission 1 and an angle of pi; a barrier of 0.5 gives kappa 1,
    // transmission 0.135 and an angle of about 0.75.
    const double transmission = std::exp(-2 * kappa);
    const double angle = 2 * std::asin(std::sqrt(transmission));
    nb::object H = cirq.attr("H"), X = cirq.attr("X"), Z = cirq.attr("Z");
    nb::object tunnel = cirq.attr("ry")(angle);
    for (long long it = 0; it < iterations; ++it) {
        // The rounds grow with the square root of 2^n, 804 of them for 20 qubits, so each one lets
        // Ctrl-C through.
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        nb::handle first = PyList_GET_ITEM(reg.ptr(), 0);
        append(apply(Z, {first}));
        append(on_each(H, reg));
        append(on_each(X, reg));
        // Z on the last qubit, controlled by the others, flips the sign of the all-ones state
        // alone. The X layers on both sides move that flip to the all-zeros state, and the H
        // layers move it to the uniform superposition. A single qubit has no controls, so the step
        // is left out.
        if (n > 1) {
            nb::handle last = PyList_GET_ITEM(reg.ptr(), n - 1);
            nb::object others = rt::steal_or_throw(PySequence_GetSlice(reg.ptr(), 0, n - 1));
            nb::object args = rt::steal_or_throw(PySequence_Tuple(others.ptr()));
            nb::object controlled_by = apply(Z, {last}).attr("controlled_by");
            append(rt::steal_or_throw(PyObject_Call(controlled_by.ptr(), args.ptr(), nullptr)));
        }
        append(on_each(X, reg));
        append(on_each(H, reg));
        for (nb::handle q : reg) append(apply(tunnel, {q}));
    }
    nb::object args = rt::steal_or_throw(PySequence_Tuple(reg.ptr()));
    nb::dict kw;
    kw["key"] = "result";
    append(rt::steal_or_throw(PyObject_Call(cirq.attr("measure").ptr(), args.ptr(), kw.ptr())));
    return circuit;
}

// The H layer goes before the circuit's terminal measurements (after them it
// would change nothing), on a copy: the caller's circuit stays as it was.
nb::object hadamard_layer(nb::handle circuit) {
    nb::object cirq = globals("cirq");
    // all_qubits gives an unordered set; sorting it makes the order of the H operations
    // repeatable.
    nb::object qubits = rt::snapshot(circuit.attr("all_qubits")());
    rt::check(PyList_Sort(qubits.ptr()) == 0);
    nb::object out = circuit.attr("copy")();
    nb::object is_measurement = cirq.attr("is_measurement");
    nb::object next_moment = out.attr("next_moment_operating_on");
    nb::list terminal_at, terminal_ops;
    Py_ssize_t index = 0;
    for (nb::handle moment : out) {
        for (nb::handle op : moment) {
            if (!rt::truthy(is_measurement(op))) continue;
            // A measurement is terminal when no later moment touches one of its qubits. One that
            // is followed by more gates stays where it is.
            if (next_moment(op.attr("qubits"), "start_moment_index"_a = index + 1).is_none()) {
                terminal_at.append(nb::make_tuple(index, op));
                terminal_ops.append(op);
            }
        }
        ++index;
    }
    // Removal waits until the loop is over because the recorded moment indices refer to the
    // circuit as it was walked.
    if (rt::length(terminal_at) > 0) out.attr("batch_remove")(terminal_at);
    out.attr("append")(on_each(cirq.attr("H"), qubits));
    if (rt::length(terminal_ops) > 0) out.attr("append")(terminal_ops);
    return out;
}

LUMORA_ARGS(BasisArgs, self, circuit, basis);
// Only the exact text "hadamard" adds the H layer; other values run the circuit as given. No
// repetitions are passed, so execute_circuit uses its default of 1000.
nb::object measure_in_basis(Args &a) {
    nb::handle self = a.self();
    nb::object circuit = nb::borrow(a[BasisArgs::circuit]);
    if (a.to_string(BasisArgs::basis) == "hadamard") circuit = hadamard_layer(circuit);
    return rt::getattr(self, N.execute_circuit)(circuit);
}

const char *kModuleDoc =
    "\nIonQ Quantum Backend Implementation\nIntegrates with IonQ quantum hardware using Cirq and cirq-ionq SDK.\n";

} // namespace

LUMORA_MODULE(trapline, m) {
    N.intern_all();
    globals.bind(m);
    m.attr("__doc__") = kModuleDoc;
    // These module attributes are what globals(...) finds at call time, so cirq_ionq must be
    // published under the name ionq. Both packages are imported unconditionally, unlike in the
    // trelliqa module, which probes for them.
    m.attr("cirq") = rt::import("cirq");
    m.attr("ionq") = rt::import("cirq_ionq");
    m.attr("np") = rt::import("numpy");
    nb::object typing = rt::import("typing");
    for (const char *name : {"Dict", "List", "Optional"}) m.attr(name) = typing.attr(name);
    m.attr("dataclass") = rt::import("dataclasses").attr("dataclass");

    {
        // process_results creates this class by keyword, so the field names here and there must
        // stay the same.
        rt::ClassBuilder cb(m, "CircuitResult", {}, "Results from quantum circuit execution");
        cb.field("counts", "Dict[str, int]").field("total_shots", "int").field("probabilities", "Dict[str, float]");
        cb.build_dataclass();
    }

    rt::ClassBuilder cb(m, "IonQQuantumBackend", {},
                        "IonQ quantum hardware/simulator backend\nFollows official IonQ SDK patterns from cirq-ionq");
    cb.method("__init__", rt::sig<InitArgs>({Arg("api_key", Kind::Str), Arg("target", Kind::Str).def("simulator")}),
              backend_init,
              "Initialize IonQ backend\n\n"
              "Args:\n"
              "    api_key: IonQ API key (from the IonQ cloud console)\n"
              "    target: 'simulator', 'qpu.aria', 'qpu.forte' or 'qpu.forte.1'")
        .method("execute_circuit", rt::sig<ExecuteArgs>({Arg("circuit"), Arg("repetitions", Kind::Int).def(1000)}),
                execute_circuit,
                "Execute quantum circuit on IonQ hardware\n\n"
                "Args:\n"
                "    circuit: Cirq circuit to execute\n"
                "    repetitions: Number of shots")
        .method("amplitude_encode", rt::sig<EncodeArgs>({Arg("vector")}), amplitude_encode,
                "Encode classical vector as quantum amplitudes\n\n"
                "The vector is normalised and zero-padded to a power of two; the circuit\n"
                "prepares it exactly (signs and phases included, up to a global phase)\n"
                "with uniformly controlled RY/RZ rotations and CNOTs.")
        .method("create_entangled_state", rt::sig<EntangleArgs>({Arg("vectors", Kind::List)}), create_entangled_state,
                "Create GHZ-like entangled state for multiple vectors\n\n"
                "Args:\n"
                "    vectors: List of vectors to entangle")
        .method("quantum_tunneling_circuit",
                rt::sig<TunnelArgs>({Arg("source"), Arg("target"), Arg("barrier", Kind::Float)}),
                quantum_tunneling_circuit,
                "Build circuit for quantum tunneling search\n\n"
                "Args:\n"
                "    source: Starting state vector\n"
                "    target: Target state vector (the oracle does not use it: it flips the\n"
                "        phase of qubit 0)\n"
                "    barrier: Barrier height for tunneling (non-negative)")
        .method("measure_in_basis", rt::sig<BasisArgs>({Arg("circuit"), Arg("basis", Kind::Str).def("computational")}),
                measure_in_basis,
                "Measure in specified basis for uncertainty control\n\n"
                "Args:\n"
                "    circuit: Circuit to measure\n"
                "    basis: 'computational' or 'hadamard' (an H on every qubit before the\n"
                "        terminal measurement, on a copy of the circuit)")
        .method("_decompose_to_native_gates", rt::sig<DecomposeArgs>({Arg("state"), Arg("qubits", Kind::List)}),
                decompose_to_native_gates,
                "Decompose arbitrary state preparation into native gates\n\n"
                "Args:\n"
                "    state: Target state amplitudes\n"
                "    qubits: Qubits to use")
        .method("_process_results", rt::sig<ResultsArgs>({Arg("results"), Arg("total_shots", Kind::Int)}),
                process_results,
                "Process IonQ measurement results\n\n"
                "Args:\n"
                "    results: Raw results from IonQ\n"
                "    total_shots: Number of shots executed");
    nb::object cls = cb.build();
    ionq::annotate(cls, "__init__", {{"api_key", "str"}, {"target", "str"}});
    ionq::annotate(cls, "execute_circuit",
                   {{"circuit", "cirq.Circuit"}, {"repetitions", "int"}, {"return", "CircuitResult"}});
    ionq::annotate(cls, "amplitude_encode", {{"vector", "np.ndarray"}, {"return", "cirq.Circuit"}});
    ionq::annotate(cls, "create_entangled_state", {{"vectors", "List[np.ndarray]"}, {"return", "cirq.Circuit"}});
    ionq::annotate(
        cls, "quantum_tunneling_circuit",
        {{"source", "np.ndarray"}, {"target", "np.ndarray"}, {"barrier", "float"}, {"return", "cirq.Circuit"}});
    ionq::annotate(cls, "measure_in_basis",
                   {{"circuit", "cirq.Circuit"}, {"basis", "str"}, {"return", "CircuitResult"}});
    ionq::annotate(cls, "_decompose_to_native_gates",
                   {{"state", "np.ndarray"}, {"qubits", "List[cirq.Qid]"}, {"return", "List[cirq.Operation]"}});
    ionq::annotate(cls, "_process_results", {{"total_shots", "int"}, {"return", "CircuitResult"}});
}
