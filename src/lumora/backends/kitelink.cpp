// Qiskit IonQ adapter (lumora.backends.kitelink): QiskitIonQBackend runs the
// backend interface's QuantumCircuits on IonQ through Qiskit and qiskit-ionq.
// The SDKs are imported when a method needs them, so the module loads without
// them; their blocking calls run in the event loop's default executor.
#include <lumora/ionq/adapter.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace rt = lumora::rt;
namespace ionq = lumora::ionq;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;
using rt::optional_attr;
using rt::truthy;
using namespace nb::literals;

namespace {

constexpr const char *kModule = "lumora.backends.kitelink";
// Beyond any IonQ device by orders of magnitude; keeps a bad n_qubits from
// allocating a register of millions of bits.
constexpr long long kMaxQubits = 1 << 16;

rt::Logger logger(kModule);

// Attribute names used below as N.name; the module body calls N.intern_all() before it builds the
// class, so they are ready when a method runs.
LUMORA_NAMES(_initialized, _provider, _backend, target, noise_model, _add_gate_to_qiskit, _convert_to_qiskit,
             _convert_result);

// Holds the backend interface's classes for the whole module. publish_module receives it in the
// module body; is_member and convert_result read gate_type and execution_result from it on later
// calls.
struct State {
    ionq::Interface api;
};
State S;

// The settings that the shared IonQ helpers need for this adapter, built on the first call. The
// gate list holds the members of the table in add_gate_to_qiskit plus MEASURE, which
// convert_to_qiskit handles itself, so a new gate needs an entry in both places.
const ionq::Flavour &flavour() {
    static const ionq::Flavour f{"qiskit",
                                 "Qiskit-IonQ",
                                 "qiskit-ionq",
                                 "Could not determine Qiskit version: ",
                                 {"HADAMARD", "PAULI_X", "PAULI_Y", "PAULI_Z", "RX", "RY", "RZ", "PHASE", "CNOT", "CZ",
                                  "SWAP", "S", "T", "TOFFOLI", "MEASURE"},
                                 {"_provider", "_backend"}};
    return f;
}

// Compares by Python equality with the interface's enum member, looked up by name at each call. A
// name that the enum lacks raises AttributeError instead of counting as "no match".
bool is_member(nb::handle kind, const char *name) {
    nb::object member = S.api.gate_type.get().attr(name);
    return rt::equal(kind, member);
}

// ------------------------------------------------------------------ construction

LUMORA_ARGS(InitArgs, self, api_key, target, noise_model);
// Stores the settings and puts the instance in its uninitialised state: no provider, no backend,
// flag False. Nothing here imports an SDK or contacts IonQ.
nb::object backend_init(Args &a) {
    nb::handle self = a.self();
    nb::object key = nb::borrow(a[InitArgs::api_key]);
    // An empty key counts as missing, just like None. If the variable is unset too, getenv gives
    // None, which is stored without complaint; initialize is where a missing key becomes an error.
    if (!truthy(key)) key = rt::import("os").attr("getenv")("IONQ_API_KEY");
    nb::setattr(self, "api_key", key);
    rt::setattr(self, N.target, a[InitArgs::target]);
    rt::setattr(self, N.noise_model, a[InitArgs::noise_model]);
    rt::setattr(self, N._provider, nb::none());
    rt::setattr(self, N._backend, nb::none());
    rt::setattr(self, N._initialized, nb::bool_(false));
    return nb::none();
}

// Maps the interface's target to the name that the provider's get_backend expects. "simulator"
// becomes "ionq_simulator", and "qpu.aria-1" becomes "ionq_qpu.aria-1".
std::string backend_name(const std::string &target) {
    if (target == "simulator") return "ionq_simulator";
    // Names without "qpu" go through unchanged. A bare "qpu" passes this test but has no "qpu." to
    // replace, so the loop returns it unchanged as well.
    if (target.find("qpu") == std::string::npos) return target;
    std::string out;
    // Replaces each "qpu." from left to right. For "qpu.aria-1" the first pass finds it at 0,
    // writes "ionq_qpu." and moves pos to 4; the second finds nothing and appends the rest,
    // "aria-1".
    for (size_t pos = 0;;) {
        size_t hit = target.find("qpu.", pos);
        if (hit == std::string::npos) {
            out += target.substr(pos);
            return out;
        }
        out += target.substr(pos, hit - pos) + "ionq_qpu.";
        // Steps over the four characters of "qpu." in the input. The search runs on target, not on
        // out, so the "qpu." just written is not found again.
        pos = hit + 4;
    }
}

// Opens the provider and the device once; a later call returns at the flag. Import errors, a
// missing key and network errors all leave through the same handler, so callers see one kind of
// initialisation failure.
Coro initialize(Args a) {
    nb::object self = nb::borrow(a.self());
    if (truthy(rt::getattr(self, N._initialized))) co_return nb::none();
    try {
        nb::object package = rt::import("qiskit_ionq");
        // A package without the class is reported as an ImportError worded like Python's own, and
        // so is handled as an SDK problem and not as a stray AttributeError.
        nb::object provider_class = optional_attr(package, "IonQProvider");
        if (!provider_class.is_valid())
            rt::raise(PyExc_ImportError, "cannot import name 'IonQProvider' from 'qiskit_ionq'");
        // Checked before any work goes to the executor, so a missing key fails without a network
        // call.
        nb::object key = self.attr("api_key");
        if (!truthy(key)) rt::raise_value_error("IonQ API key required (pass api_key or set IONQ_API_KEY env var)");
        nb::object name = rt::text(backend_name(rt::str(rt::getattr(self, N.target))));
        // Creating the provider and looking the device up may reach the network.
        std::function<nb::object()> open = [self, provider_class, key, name]() -> nb::object {
            nb::object provider = provider_class(key);
            // Set on the worker thread before the device lookup, so _provider can be filled while
            // _backend is still None. Readiness is therefore judged by _initialized and _backend,
            // not by this attribute.
            rt::setattr(self, N._provider, provider);
            return provider.attr("get_backend")(name);
        };
        nb::object opening = rt::in_executor(std::move(open));
        nb::object backend = co_await opening;
        // The backend is stored before the flag is raised, so code that sees _initialized as true
        // also finds a device in _backend.
        rt::setattr(self, N._backend, backend);
        rt::setattr(self, N._initialized, nb::bool_(true));
        logger.info("Initialized Qiskit-IonQ backend: " + rt::str(rt::getattr(self, N.target)));
    } catch (nb::python_error &e) {
        ionq::raise_init_failure(e, self, flavour());
    }
    co_return nb::none();
}

// ------------------------------------------------------------------ translation

LUMORA_ARGS(ConvertArgs, self, circuit);
// Builds the Qiskit circuit in two passes: the gates go in through _add_gate_to_qiskit in their
// given order, while measured qubits are collected and measured at the end. Where a MEASURE gate
// stands among the others thus has no effect on the result.
nb::object convert_to_qiskit(Args &a) {
    nb::handle self = a.self(), circuit = a[ConvertArgs::circuit];
    nb::object qiskit_circuit = rt::import("qiskit").attr("QuantumCircuit");
    nb::object n = circuit.attr("n_qubits");
    {
        // Accepts whatever offers __index__, such as NumPy integers, and raises TypeError for a
        // float.
        nb::object as_int = rt::steal_or_throw(PyNumber_Index(n.ptr()));
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        // -1 is both a legal value and the error mark, so the error state has to be asked for as
        // well.
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        // On overflow v is -1, which would pass the size test, so the overflow flag is tested too.
        // 65536 is accepted and 65537 refused; a negative number is left for Qiskit's constructor
        // to judge.
        if (overflow > 0 || v > kMaxQubits)
            rt::raise_value_error("n_qubits must be at most " + std::to_string(kMaxQubits) + ", got " + rt::str(n));
    }
    // As many classical bits as qubits, so that each qubit has the bit of the same index to be
    // measured into.
    nb::object qc = qiskit_circuit(n, n);
    // A set, so a qubit named by several MEASURE gates is measured once.
    nb::object measured = rt::steal_or_throw(PySet_New(nullptr));
    // Looked up on the instance, so a subclass that overrides the method has its version used for
    // each gate.
    nb::object add = rt::getattr(self, N._add_gate_to_qiskit);
    nb::object gates = circuit.attr("gates");
    nb::object it = rt::steal_or_throw(PyObject_GetIter(gates.ptr()));
    // PyIter_Next returns a new reference, which steal takes over. It returns null both at the end
    // and on an error, hence the PyErr_Occurred test after the loop.
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object gate = nb::steal(raw);
        if (is_member(gate.attr("gate_type"), "MEASURE")) {
            nb::object qubits = gate.attr("qubits");
            nb::object qit = rt::steal_or_throw(PyObject_GetIter(qubits.ptr()));
            while (PyObject *q = PyIter_Next(qit.ptr())) {
                nb::object index = nb::steal(q);
                rt::check(PySet_Add(measured.ptr(), index.ptr()) == 0);
            }
            // Must come before the outer loop goes on: the next PyIter_Next would otherwise run
            // with an error already set.
            if (PyErr_Occurred()) throw nb::python_error();
        } else {
            add(qc, gate);
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object order;
    if (PySet_GET_SIZE(measured.ptr()) == 0) {
        // Without measurements IonQ would report nothing useful: measure every
        // qubit, so counts always cover the register.
        order = rt::import("builtins").attr("range")(n);
    } else {
        // Sorting makes the order independent of the set's own: MEASURE gates on 2 and then 0 give
        // [0, 2].
        order = rt::steal_or_throw(PySequence_List(measured.ptr()));
        if (PyList_Sort(order.ptr()) != 0) PyErr_Clear(); // mixed index types: any order will do
    }
    nb::object measure = qc.attr("measure");
    // Qubit q goes to classical bit q. convert_result depends on this pairing when it reverses the
    // bit strings.
    for (nb::handle q : order) measure(q, q);
    return qc;
}

LUMORA_ARGS(AddGateArgs, self, qiskit_circuit, gate);
// Finds the gate's row in the table and calls the matching method on the Qiskit circuit, which
// changes that circuit in place. The return value is None in every case.
nb::object add_gate_to_qiskit(Args &a) {
    nb::handle qc = a[AddGateArgs::qiskit_circuit], gate = a[AddGateArgs::gate];
    nb::object qubits = gate.attr("qubits");
    nb::object kind = gate.attr("gate_type");
    // One supported gate: the enum member, the Qiskit method, how many qubits it takes, and
    // whether an angle comes before them.
    struct Row {
        const char *member, *method;
        int operands;
        bool angle;
    };
    static const Row table[] = {{"HADAMARD", "h", 1, false}, {"PAULI_X", "x", 1, false},  {"PAULI_Y", "y", 1, false},
                                {"PAULI_Z", "z", 1, false},  {"S", "s", 1, false},        {"T", "t", 1, false},
                                {"RX", "rx", 1, true},       {"RY", "ry", 1, true},       {"RZ", "rz", 1, true},
                                {"PHASE", "p", 1, true},     {"CNOT", "cx", 2, false},    {"CZ", "cz", 2, false},
                                {"SWAP", "swap", 2, false},  {"TOFFOLI", "ccx", 3, false}};
    for (const Row &row : table) {
        if (!is_member(kind, row.member)) continue;
        nb::list operands;
        // Qiskit's rotation methods take the angle first. RX by 0.5 on qubit 2 becomes rx(0.5, 2),
        // while CNOT on [0, 1] becomes cx(0, 1) with the control first. A gate whose parameters
        // lack "angle" raises; no default is put in.
        if (row.angle) {
            nb::object params = gate.attr("parameters");
            nb::str key("angle");
            operands.append(rt::steal_or_throw(PyObject_GetItem(params.ptr(), key.ptr())));
        }
        // Reads as many qubits as the row asks for, so a gate that lists too few raises here,
        // before Qiskit is called.
        for (int i = 0; i < row.operands; ++i) {
            nb::object index = nb::int_(i);
            operands.append(rt::steal_or_throw(PyObject_GetItem(qubits.ptr(), index.ptr())));
        }
        nb::object args = rt::steal_or_throw(PyList_AsTuple(operands.ptr()));
        rt::steal_or_throw(PyObject_Call(qc.attr(row.method).ptr(), args.ptr(), nullptr));
        return nb::none();
    }
    // An unknown kind is logged and not raised, so the conversion goes on without this gate.
    logger.warning("Unsupported gate type: " + rt::str(kind));
    return nb::none();
}

// ------------------------------------------------------------------ execution

LUMORA_ARGS(ExecuteArgs, self, circuit, shots);
// Initialises if needed, translates, submits, waits and converts. The arguments are copied into
// owned references before the first suspension, since the coroutine goes on after its caller has
// moved on.
Coro execute_circuit(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object circuit = nb::borrow(a[ExecuteArgs::circuit]), shots = nb::borrow(a[ExecuteArgs::shots]);
    // Gives something to await when initialisation is still due, so callers need not call
    // initialize themselves.
    if (nb::object pending = ionq::pending_initialize(self); pending.is_valid()) co_await pending;
    // Stands before the try, so a translation error reaches the caller without being logged as a
    // failed execution.
    nb::object qc = rt::getattr(self, N._convert_to_qiskit)(circuit);
    try {
        nb::object backend = rt::getattr(self, N._backend);
        std::function<nb::object()> submit = [backend, qc, shots]() -> nb::object {
            return backend.attr("run")(qc, "shots"_a = shots);
        };
        nb::object submitted = rt::in_executor(std::move(submit));
        nb::object job = co_await submitted;
        // Submitting and waiting are separate executor calls. The job is thus known to the
        // coroutine while it waits, which is what makes cancelling it possible.
        std::function<nb::object()> wait = [job]() -> nb::object { return job.attr("result")(); };
        nb::object waiting = rt::in_executor(std::move(wait));
        nb::object result;
        try {
            result = co_await waiting;
        } catch (nb::python_error &e) {
            // Cancelling the await does not stop the worker thread or the job at IonQ, so the job
            // is handed over for cancelling. Other errors skip this step, and in both cases the
            // original exception goes on.
            if (ionq::is_cancelled_error(e)) ionq::cancel_abandoned(job, logger);
            throw;
        }
        co_return rt::getattr(self, N._convert_result)(result, shots, circuit);
    } catch (nb::python_error &e) {
        ionq::log_error(logger, "Circuit execution failed: ", e, self);
        throw;
    }
}

LUMORA_ARGS(ResultArgs, self, qiskit_result, total_shots, original_circuit);
// Turns Qiskit's counts into the interface's form, with qubit 0 leftmost. Key "011" becomes "110":
// qubits 0 and 1 were measured as 1 and qubit 2 as 0.
nb::object convert_result(Args &a) {
    nb::handle self = a.self(), result = a[ResultArgs::qiskit_result], total_shots = a[ResultArgs::total_shots];
    nb::object raw = result.attr("get_counts")();
    nb::dict counts;
    nb::object items = rt::steal_or_throw(PyMapping_Items(raw.ptr()));
    for (nb::handle item : items) {
        nb::object key = item[0], count = item[1];
        std::string text = rt::str(key);
        // Qiskit puts spaces between classical registers. They go before the reversal, so "01 1"
        // becomes "011" and then "110".
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        // Qiskit writes classical bit 0 (qubit 0) rightmost; qubit 0 goes leftmost.
        std::reverse(text.begin(), text.end());
        nb::str k(text.c_str(), text.size());
        // Keys that differ only in spacing end up equal, and their counts are added instead of the
        // later one replacing the earlier. The lookup returns null both for a missing key and for
        // an error, hence the second test.
        PyObject *found = PyDict_GetItemWithError(counts.ptr(), k.ptr());
        if (!found && PyErr_Occurred()) throw nb::python_error();
        // Owned: adding may run the count's own Python code.
        nb::object seen = found ? nb::borrow(found) : nb::object();
        counts[k] = seen.is_valid() ? rt::add(seen, count) : count;
    }
    // Shares of the shots that were asked for, not of the sum of the counts: 600 and 400 out of
    // 1000 give 0.6 and 0.4.
    nb::dict probs;
    // A snapshot: dividing may run the counts' Python code.
    for (auto &[key, value] : rt::dict_items(counts)) probs[key] = rt::div(value, total_shots);
    nb::dict metadata;
    metadata["backend"] = "qiskit_ionq";
    metadata["target"] = rt::getattr(self, N.target);
    // Optional, so a result object without a job_id still converts and reports None.
    nb::object job_id = optional_attr(result, "job_id");
    metadata["job_id"] = job_id.is_valid() ? job_id : nb::none();
    return S.api.execution_result.get()("counts"_a = counts, "probabilities"_a = probs, "total_shots"_a = total_shots,
                                        "metadata"_a = metadata);
}

// ------------------------------------------------------------------ descriptors

nb::object is_available(Args &a) {
    // Answers from the instance's own state and sends no request. An unset flag is returned as it
    // is; otherwise the answer is whether a device is stored.
    nb::handle self = a.self();
    nb::object initialized = rt::getattr(self, N._initialized);
    if (!truthy(initialized)) return initialized;
    return nb::bool_(!rt::getattr(self, N._backend).is_none());
}

const char *kModuleDoc =
    "Qiskit-based IonQ Backend Adapter\nImplements the QuantumBackend interface using Qiskit and qiskit-ionq";

} // namespace

// The order matters: names are interned first, publish_module comes next because the class takes
// its base from S.api, and the annotations come last because they need the finished class.
LUMORA_MODULE(kitelink, m) {
    N.intern_all();
    ionq::publish_module(m, S.api, logger, kModuleDoc);
    // The same module object that backend_init imports, so a change made through kitelink.os is
    // seen there.
    m.attr("os") = rt::import("os");

    rt::ClassBuilder cb(m, "QiskitIonQBackend", {S.api.base()},
                        "IonQ quantum backend using Qiskit SDK\n\n"
                        "Compatible with Qiskit circuits and qiskit-ionq; counts put qubit 0 leftmost,\n"
                        "as every other backend does.");
    // Each signature lists its arguments in the order of the matching LUMORA_ARGS line, without
    // self. The functions read their arguments by those positions, so the two must change
    // together.
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("api_key", Kind::Str).none(), Arg("target", Kind::Str).def("simulator"),
                                 Arg("noise_model", Kind::Str).none()}),
              backend_init, "Initialize Qiskit-IonQ backend")
        .coroutine("initialize", {}, initialize, "Initialize Qiskit-IonQ provider")
        .method("_convert_to_qiskit", rt::sig<ConvertArgs>({Arg("circuit")}), convert_to_qiskit,
                "Convert internal QuantumCircuit to Qiskit QuantumCircuit")
        .method("_add_gate_to_qiskit", rt::sig<AddGateArgs>({Arg("qiskit_circuit"), Arg("gate")}), add_gate_to_qiskit,
                "Add a gate to Qiskit circuit")
        .coroutine_va("execute_circuit", rt::sig<ExecuteArgs>({Arg("circuit"), Arg("shots", Kind::Int).def(1000)}),
                      false, true, execute_circuit, "Execute circuit on IonQ hardware via Qiskit")
        .method("_convert_result",
                rt::sig<ResultArgs>({Arg("qiskit_result"), Arg("total_shots", Kind::Int), Arg("original_circuit")}),
                convert_result, "Convert Qiskit result to ExecutionResult");
    ionq::add_descriptors(cb, S.api, flavour(), logger, "Get Qiskit version");
    cb.method("is_available", {}, is_available, "Check if backend is available");
    nb::object cls = cb.build();
    ionq::annotate(
        cls, "__init__",
        {{"api_key", "Optional[str]"}, {"target", "str"}, {"noise_model", "Optional[str]"}, {"return", "None"}});
    ionq::annotate(cls, "initialize", {{"return", "None"}});
    // The quoted name means Qiskit's class, which is not imported at load time; the unquoted one
    // is the interface's own circuit.
    ionq::annotate(cls, "_convert_to_qiskit", {{"circuit", "QuantumCircuit"}, {"return", "'QuantumCircuit'"}});
    ionq::annotate(cls, "_add_gate_to_qiskit",
                   {{"qiskit_circuit", "'QuantumCircuit'"}, {"gate", "QuantumGate"}, {"return", "None"}});
    ionq::annotate(cls, "execute_circuit",
                   {{"circuit", "QuantumCircuit"}, {"shots", "int"}, {"return", "ExecutionResult"}});
    ionq::annotate(cls, "_convert_result",
                   {{"total_shots", "int"}, {"original_circuit", "QuantumCircuit"}, {"return", "ExecutionResult"}});
}
