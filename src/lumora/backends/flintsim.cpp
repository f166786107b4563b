// Local simulator backend on qsim through qsimcirq (lumora.backends.flintsim):
// UnifiedCircuits go to Cirq with to_cirq() and run on one QSimSimulator built
// by the constructor, with shots or exactly.
#include <lumora/circuit/gates.hpp>
#include <lumora/backends/local.hpp>
#include <lumora/runtime/runtime.hpp>

#include <nanobind/ndarray.h>

#include <algorithm>
#include <complex>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace backends = lumora::backends;
using backends::ExecuteArgs;
using backends::ExpectationArgs;
using backends::StateArgs;
using rt::Arg;
using rt::Args;
using rt::Kind;
using rt::truthy;
using namespace nb::literals;

namespace {

// Runs circuits through Cirq on a simulator that the constructor builds once and keeps on the
// Python object. A sampling run converts the circuit, adds a measurement of the sorted qubits if
// it has none, and passes the sampled rows to the shared counting. An exact run strips the
// measurements and returns the amplitudes, and the expectation value is computed from those in C++
// with the GIL released. Both kinds of run check the width twice, on the model before conversion
// and on the Cirq circuit after it.
constexpr const char *kModule = "lumora.backends.flintsim";
// 30 qubits mean 2^30 = 1,073,741,824 amplitudes, which is 8 GiB in the complex64 form qsim
// returns.
constexpr long long kMaxQubits = 30;

rt::Logger logger(kModule);
rt::Globals globals; // read at call time (HAS_QSIM, cirq, qsimcirq, np, QsimBackend)

LUMORA_NAMES(_initialized, _unified_to_cirq, get_state_vector, simulator);

struct State {
    backends::Interface api;
    rt::Immortal gate_type; // the circuit model's
};
State S;

void require_open(nb::handle self) {
    if (!truthy(rt::getattr(self, N._initialized))) rt::raise_runtime_error("QsimBackend not initialized");
}

bool is_measurement(nb::handle op, nb::handle measurement_gate) {
    nb::object gate = rt::optional_attr(op, "gate");
    return gate.is_valid() && rt::is_instance(gate, measurement_gate);
}

// Refused before the simulator allocates 2^n amplitudes.
void check_width(Py_ssize_t n) {
    if (n > kMaxQubits)
        rt::raise_value_error("Circuit acts on " + std::to_string(n) + " qubits; QsimBackend supports at most " +
                              std::to_string(kMaxQubits));
}

// A circuit model's width is known before the conversion builds its qubits.
void precheck_width(nb::handle circuit) {
    nb::object n = rt::optional_attr(circuit, "n_qubits");
    // Without an integer n_qubits nothing is refused here; the check on the converted circuit
    // decides instead.
    if (!n.is_valid() || !PyLong_Check(n.ptr())) return;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // An int too large for long long is passed on as 31, which is enough to trigger the refusal.
    check_width(overflow > 0 ? kMaxQubits + 1 : (Py_ssize_t) v);
}

nb::object sorted_qubits(nb::handle cirq_circuit) {
    // all_qubits() returns a set without a fixed order. Sorting puts qubit 0 first, and the
    // appended measurement takes its qubits, and so its bits, in this order.
    nb::object l = rt::steal_or_throw(PySequence_List(cirq_circuit.attr("all_qubits")().ptr()));
    rt::check(PyList_Sort(l.ptr()) == 0);
    return l;
}

// ------------------------------------------------------------------ lifecycle

// qsim takes its thread count and verbosity as unsigned 32-bit values and
// otherwise fails at the first run with its binding's cast text.
void check_unsigned32(const Args &a, size_t i) {
    // Expects an int, so callers skip None beforehand. 4294967295 passes and 4294967296 is refused
    // with its value in the message; an int beyond long long has no value to print and is
    // described in words.
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(a[i].ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow == 0 && v >= 0 && v <= 4294967295LL) return;
    rt::raise_value_error(
        std::string("Argument '") + a.name(i) + "' is out of range (expected an int from 0 to 4294967295, got " +
        (overflow ? std::string(overflow > 0 ? "a larger int" : "a smaller int") : std::to_string(v)) + ")");
}

LUMORA_ARGS(InitArgs, self, num_threads, use_gpu, verbosity);
nb::object backend_init(Args &a) {
    using P = InitArgs;
    if (!truthy(globals("HAS_QSIM")))
        rt::raise(PyExc_ImportError, "qsim is required for QsimBackend. Install with: pip install qsimcirq");
    // None and 0 both leave the thread count to qsim, so they skip the check; -1 counts as true
    // and is refused.
    if (!a.is_none(P::num_threads) && truthy(a[P::num_threads])) check_unsigned32(a, P::num_threads);
    check_unsigned32(a, P::verbosity);
    nb::handle self = a.self(), verbosity = a[P::verbosity];
    bool use_gpu = a.to_bool(P::use_gpu);
    nb::setattr(self, "num_threads", a[P::num_threads]);
    nb::setattr(self, "use_gpu", nb::bool_(use_gpu));
    nb::setattr(self, "verbosity", verbosity);
    bool threads_given = !a.is_none(P::num_threads) && truthy(a[P::num_threads]);
    nb::object threads = threads_given ? nb::borrow(a[P::num_threads]) : nb::object(nb::int_(0));
    nb::object qsimcirq = globals("qsimcirq");
    // Built even when the GPU is asked for, because the fallback needs these CPU options.
    nb::object options = qsimcirq.attr("QSimOptions")("cpu_threads"_a = threads, "verbosity"_a = verbosity);
    nb::setattr(self, "qsim_options", options);
    if (use_gpu) {
        try {
            // QSimSimulator takes the GPU choice through its options only.
            nb::object gpu_options =
                qsimcirq.attr("QSimOptions")("use_gpu"_a = true, "cpu_threads"_a = threads, "verbosity"_a = verbosity);
            // Creating the simulator is the GPU test. It comes before the two assignments, so
            // after a failure qsim_options still holds the CPU options set above.
            nb::object sim = qsimcirq.attr("QSimSimulator")("qsim_options"_a = gpu_options);
            nb::setattr(self, "qsim_options", gpu_options);
            nb::setattr(self, "simulator", sim);
            logger.info("qsim GPU simulator initialized");
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            logger.warning("GPU initialization failed: " + rt::str(e.value()) + ", falling back to CPU");
            // Results report use_gpu in their metadata, so it has to say what really runs.
            nb::setattr(self, "use_gpu", nb::bool_(false));
            nb::setattr(self, "simulator", qsimcirq.attr("QSimSimulator")("qsim_options"_a = options));
        }
    } else {
        nb::setattr(self, "simulator", qsimcirq.attr("QSimSimulator")("qsim_options"_a = options));
        logger.info("qsim CPU simulator initialized (threads=" +
                    (threads_given ? rt::str(a[P::num_threads]) : std::string("auto")) + ")");
    }
    // Set last: if building a simulator throws, the object is not marked as open.
    nb::setattr(self, "_initialized", nb::bool_(true));
    return nb::none();
}

nb::object get_capabilities(Args &) {
    nb::list gates;
    for (const char *g : {"H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"})
        gates.append(S.gate_type.get().attr(g));
    return S.api.capabilities.get()("backend_type"_a = S.api.backend_type.get().attr("SIMULATOR"),
                                    "max_qubits"_a = kMaxQubits, "supports_batching"_a = true,
                                    "supports_shots"_a = true, "supports_state_vector"_a = true,
                                    "supports_density_matrix"_a = false, "native_gates"_a = gates);
}

nb::object close_backend(Args &a) {
    // Only the flag changes; the simulator stays on the object, and execute and get_state_vector
    // refuse to use it.
    nb::setattr(a.self(), "_initialized", nb::bool_(false));
    logger.info("qsim backend closed");
    return nb::none();
}

LUMORA_ARGS(CreateArgs, num_threads, use_gpu);
nb::object create_flintsim(Args &a) {
    return globals("QsimBackend")("num_threads"_a = a[CreateArgs::num_threads], "use_gpu"_a = a[CreateArgs::use_gpu]);
}

// ------------------------------------------------------------------ runs

nb::object unified_to_cirq(Args &a) { return a[StateArgs::circuit].attr("to_cirq")(); }

// True when the simulator's options leave the thread count to qsim (0).
bool auto_threads(nb::handle self) {
    // QSimSimulator keeps its options as qsim's flag dict ("t": threads).
    nb::object options = rt::optional_attr(rt::getattr(self, N.simulator), "qsim_options");
    // An unfamiliar layout of the options gives false, so execute then keeps the requested
    // repetitions.
    if (!options.is_valid() || !PyDict_Check(options.ptr())) return false;
    nb::object threads = rt::dict_get(options, "t");
    if (!threads.is_valid() || !PyLong_Check(threads.ptr())) return false;
    int overflow = 0;
    const long long t = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflow);
    if (t == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow == 0 && t == 0;
}

nb::object execute(Args &a) {
    using P = ExecuteArgs;
    nb::handle self = a.self();
    require_open(self);
    nb::object circuit = backends::bound_circuit(a[P::circuit], a[P::parameters]);
    precheck_width(circuit);
    nb::object cirq_circuit = rt::call_method(self, N._unified_to_cirq, {circuit.ptr()});
    nb::object qubits = sorted_qubits(cirq_circuit);
    Py_ssize_t n = rt::length(qubits);
    check_width(n);
    nb::object cirq = globals("cirq");
    nb::object measurement = cirq.attr("MeasurementGate");
    bool measured = false;
    // One measurement anywhere means the circuit's own measurements are used and none is added.
    // The second break is needed because the first leaves only the inner loop.
    for (nb::handle moment : cirq_circuit) {
        for (nb::handle op : moment)
            if (is_measurement(op, measurement)) {
                measured = true;
                break;
            }
        if (measured) break;
    }
    if (!measured) {
        // cirq.measure takes the qubits as separate positional arguments, hence the tuple. One
        // joint measurement under one key gives one column per qubit in sorted order.
        nb::object args = rt::steal_or_throw(PyList_AsTuple(qubits.ptr()));
        nb::dict kw;
        // Must match the key read from the measurements after the run.
        kw["key"] = "result";
        cirq_circuit.attr("append")(
            rt::steal_or_throw(PyObject_Call(cirq.attr("measure").ptr(), args.ptr(), kw.ptr())));
    }
    try {
        // qsim samples a single repetition on a path that crashes the process
        // when its options ask for 0 ("auto") threads: take two and keep one.
        const long long shots = a.to_int(P::shots);
        const bool single_auto = shots == 1 && auto_threads(self);
        nb::object reps = single_auto ? nb::object(nb::int_(2)) : nb::borrow(a[P::shots]);
        nb::object result = rt::getattr(self, N.simulator).attr("run")(cirq_circuit, "repetitions"_a = reps);
        nb::object samples = result.attr("measurements")["result"];
        // A slice and not an index, so the samples stay two-dimensional: 2 by n becomes 1 by n,
        // and the counting sees one shot.
        if (single_auto) samples = samples[nb::slice(nb::int_(0), nb::int_(1), nb::none())];
        nb::dict metadata;
        metadata["backend"] = "qsim";
        // The caller's number, so a single shot is reported as 1 although two repetitions ran.
        metadata["shots"] = a[P::shots];
        metadata["num_qubits"] = n;
        metadata["num_threads"] = self.attr("num_threads");
        metadata["use_gpu"] = self.attr("use_gpu");
        return backends::sampled_result(S.api, samples, (double) shots, metadata);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger.error("qsim execution failed: " + rt::str(e.value()));
        throw;
    }
}

nb::object get_state_vector(Args &a) {
    nb::handle self = a.self();
    require_open(self);
    nb::handle circuit = a[StateArgs::circuit];
    precheck_width(circuit);
    nb::object cirq_circuit = rt::call_method(self, N._unified_to_cirq, {circuit.ptr()});
    nb::object cirq = globals("cirq");
    nb::object measurement = cirq.attr("MeasurementGate");
    nb::object moment_cls = cirq.attr("Moment");
    // Only the measurements go; the gates that share their moments stay.
    nb::list moments;
    // Rebuilds the circuit moment by moment: one holding H on qubit 0 and a measurement of qubit 1
    // is replaced by one with H alone, and one left empty is dropped.
    for (nb::handle moment : cirq_circuit) {
        nb::list keep;
        bool dropped = false;
        for (nb::handle op : moment) {
            if (is_measurement(op, measurement)) dropped = true;
            else keep.append(op);
        }
        if (!dropped) moments.append(moment);
        else if (rt::length(keep) > 0) moments.append(moment_cls(keep));
    }
    nb::object filtered = cirq.attr("Circuit")(moments);
    check_width(rt::length(filtered.attr("all_qubits")()));
    nb::object simulator = rt::getattr(self, N.simulator);
    // qsim's own array as it comes out of the simulation: simulate() would wrap
    // it in a Cirq result that copies it and re-checks its norm (a third of the
    // run at 24 qubits). Other simulators put in its place go through simulate().
    nb::object raw = rt::optional_attr(simulator, "simulate_into_1d_array");
    // The call returns a tuple whose second item is the state array, with the first sorted qubit
    // most significant.
    if (raw.is_valid()) return nb::borrow(raw(filtered)[1]);
    return simulator.attr("simulate")(filtered).attr("state_vector")();
}

// Sum of |a_i|^2 over a range, in blocks: independent lanes inside a block
// keep the loop fast, and each block is added into a double.
template <class T> double norm_sum(const std::complex<T> *amps, size_t count) {
    // The standard lets an array of std::complex<T> be read as T values, real and imaginary parts
    // in turn, so the result is a plain sum of 2 * count squares.
    const T *x = reinterpret_cast<const T *>(amps);
    size_t n = 2 * count;
    double total = 0.0;
    // kBlock is a multiple of kLanes, so only the last block can leave a remainder. A full block
    // adds 4096 / 8 = 512 squares to each lane.
    constexpr size_t kLanes = 8, kBlock = 4096;
    for (size_t start = 0; start < n; start += kBlock) {
        size_t end = std::min(n, start + kBlock);
        // Lanes restart at zero in each block. With T = float, one running sum of equal terms
        // would stop growing after 2^24 = 16,777,216 of them.
        T lane[kLanes] = {};
        size_t i = start;
        for (; i + kLanes <= end; i += kLanes)
            for (size_t l = 0; l < kLanes; ++l) lane[l] += x[i + l] * x[i + l];
        T block = 0;
        // Takes what the lanes leave over. Two amplitudes are 4 values, fewer than 8, so they are
        // summed here alone.
        for (; i < end; ++i) block += x[i] * x[i];
        for (size_t l = 0; l < kLanes; ++l) block += lane[l];
        total += (double) block;
    }
    return total;
}

template <class T> double z0_of(const std::complex<T> *amps, size_t size) {
    // The top bit of the index is qubit 0, so it is 0 throughout the first half and 1 throughout
    // the second. For the amplitudes 0.6, 0, 0, 0.8 of two qubits the halves sum to 0.36 and 0.64,
    // giving -0.28.
    size_t half = size / 2;
    return norm_sum(amps, half) - norm_sum(amps + half, size - half);
}

// <Z on qubit 0> = sum |a_i|^2 (1 - 2 msb(i)): the upper half of the state
// counts positive, the lower half negative.
double z0_expectation(nb::handle state, long long n_qubits) {
    using C64 = nb::ndarray<nb::ro, const std::complex<float>, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    using C128 = nb::ndarray<nb::ro, const std::complex<double>, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    nb::object held = nb::borrow(state);
    C64 a64;
    C128 a128;
    // false forbids conversion, so only a contiguous complex64 array on the CPU matches and no
    // hidden copy is made; complex128 is tried next in the same way.
    bool single = nb::try_cast(held, a64, false);
    if (!single && !nb::try_cast(held, a128, false)) {
        held = globals("np").attr("ascontiguousarray")(state, "dtype"_a = "complex128").attr("ravel")();
        a128 = nb::cast<C128>(held);
    }
    size_t size = single ? a64.shape(0) : a128.shape(0);
    // The test against 62 comes first, because shifting by 64 or more is undefined. Three qubits
    // need exactly 8 amplitudes; with any other size the middle of the array would not be the
    // split on qubit 0.
    if (n_qubits > 62 || size != (size_t{1} << n_qubits))
        rt::raise_value_error("State has " + std::to_string(size) + " amplitudes; a circuit of " +
                              std::to_string(n_qubits) + " qubits needs 2**" + std::to_string(n_qubits));
    // No Python object may be touched while the GIL is released, so the casts and the error come
    // first. Declared last, the guard is destroyed first and has the GIL back before held and the
    // views drop their references.
    rt::ReleasedGil release;
    return single ? z0_of(a64.data(), size) : z0_of(a128.data(), size);
}

nb::object compute_expectation(Args &a) {
    using P = ExpectationArgs;
    nb::handle self = a.self();
    nb::object circuit = backends::bound_circuit(a[P::circuit], a[P::parameters]);
    // Called by name on self, so the open check and the width checks of get_state_vector apply
    // here too.
    nb::object state = rt::call_method(self, N.get_state_vector, {circuit.ptr()});
    nb::handle observable = a[P::observable];
    if (PyUnicode_Check(observable.ptr()) && rt::equal(observable, nb::str("Z"))) {
        return nb::float_(z0_expectation(state, lumora::circuit::n_qubits_of(circuit)));
    }
    rt::raise(PyExc_NotImplementedError,
              "Observable type " + rt::str(nb::handle((PyObject *) Py_TYPE(observable.ptr()))) + " not yet supported");
}

} // namespace

LUMORA_MODULE(flintsim, m) {
    N.intern_all();
    globals.bind(m);
    m.attr("__doc__") = "qsim simulator backend.\n\n"
                        "Runs UnifiedCircuits (converted with to_cirq) on one qsim simulator, on CPU\n"
                        "threads or a GPU when asked for and available. Bitstrings and state indices\n"
                        "put qubit 0 first.";
    backends::publish_common(m, logger, {"Dict", "List", "Optional", "Any"});

    bool has_qsim = false;
    // cirq is published even when qsimcirq is missing, but HAS_QSIM needs both, and the
    // constructor refuses to run without it.
    if (nb::object cirq = rt::probe_import("cirq"); cirq.is_valid()) {
        m.attr("cirq") = cirq;
        if (nb::object qsimcirq = rt::probe_import("qsimcirq"); qsimcirq.is_valid()) {
            m.attr("qsimcirq") = qsimcirq;
            has_qsim = true;
        }
    }
    m.attr("HAS_QSIM") = nb::bool_(has_qsim);

    backends::publish_core(m);
    // Reads GateType from the module, so it has to follow the calls that publish names on it;
    // get_capabilities uses the stored object.
    S.gate_type.set(m.attr("GateType"));
    S.api.load();
    S.api.publish(m, {"QuantumBackend", "BackendType", "BackendCapabilities", "ExecutionResult"});

    rt::ClassBuilder cb(m, "QsimBackend", {S.api.base()},
                        "State-vector simulator backend on qsim (CPU threads, or a GPU with CPU fallback).");
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("num_threads", Kind::Int).none(), Arg("use_gpu", Kind::Bool).def(false),
                                 Arg("verbosity", Kind::Int).def(0)}),
              backend_init, "Build the qsim options and the one simulator every run uses.")
        .method("get_capabilities", {}, get_capabilities, "Capabilities of the backend (30 qubits).")
        .method("_unified_to_cirq", rt::sig<StateArgs>({Arg("circuit")}), unified_to_cirq,
                "The circuit as a cirq.Circuit (to_cirq()).");
    // The functions are matched by position and share one signature, so a swapped pair would still
    // compile.
    backends::add_simulator_methods(cb,
                                    {execute, get_state_vector, compute_expectation, close_backend,
                                     "Sample the circuit; counts are keyed by bitstrings, qubit 0 first.",
                                     "Exact state after the circuit without its measurements (qsim's complex64 array).",
                                     "Exact expectation of \"Z\" (Pauli Z on qubit 0).", "Nothing to clear."});
    cb.build();

    rt::def(m, "create_flintsim",
            rt::sig<CreateArgs>({Arg("num_threads", Kind::Int).none(), Arg("use_gpu", Kind::Bool).def(false)}),
            create_flintsim, "Create a QsimBackend.");
}
