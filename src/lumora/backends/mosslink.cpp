// Cirq IonQ adapter (lumora.backends.mosslink): CirqIonQBackend runs the backend
// interface's QuantumCircuits on IonQ through Cirq and cirq-ionq. The SDKs are
// imported when a method needs them, so the module loads without them; their
// blocking calls run in the event loop's default executor.
#include <lumora/ionq/adapter.hpp>
#include <lumora/ionq/transport.hpp>
#include <lumora/runtime/runtime.hpp>

#include <numbers>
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

constexpr const char *kModule = "lumora.backends.mosslink";
// Bound of one request to IonQ (a job's wait is the SDK's polling, not one request).
constexpr double kRequestTimeout = 120.0;
// Beyond any IonQ device by orders of magnitude; keeps a bad n_qubits from
// allocating millions of qubit objects.
constexpr long long kMaxQubits = 1 << 16;

rt::Logger logger(kModule);

// Attribute names of the backend, and of the cirq-ionq service (create_job, get_job), used below
// as N.name once the module body has interned them.
LUMORA_NAMES(_initialized, _service, target, noise_model, _convert_to_cirq, _gate_to_cirq, _convert_result,
             execute_circuit, create_job, get_job);

// Module-wide classes, set up in the module body: the backend interface's types, and the circuit
// class that execute_circuit_sync tests its argument against.
struct State {
    ionq::Interface api;
    rt::Immortal quantum_circuit_type;
};
State S;

// The settings that the shared IonQ helpers need for this adapter, built on the first call. The
// last list names _service, the one SDK object that an instance keeps.
const ionq::Flavour &flavour() {
    static const ionq::Flavour f{
        "cirq",
        "Cirq-IonQ",
        "cirq-ionq",
        "Could not determine Cirq version: ",
        {"HADAMARD", "PAULI_X", "PAULI_Y", "PAULI_Z", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP", "S", "T", "MEASURE"},
        {"_service"}};
    return f;
}

// Lets a str or None through and raises TypeError for anything else, naming the type it got.
nb::object str_or_none_error(nb::handle v) {
    if (!v.is_none() && !PyUnicode_Check(v.ptr()))
        rt::raise_type_error(std::string("Expected str, got ") + Py_TYPE(v.ptr())->tp_name);
    return nb::borrow(v);
}

// Reads the register size as a number from 0 to 65536. Both the translation and the final
// measurement size their qubits with it, so they agree on the register.
long long n_qubits_of(nb::handle circuit) {
    nb::object n = circuit.attr("n_qubits");
    nb::object as_int = rt::steal_or_throw(PyNumber_Index(n.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    // -1 is a legal value as well as the error mark, so the error state decides.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // On overflow v is -1 and would pass the size test, so the flag has to be checked too.
    if (overflow || v > kMaxQubits)
        rt::raise_value_error("n_qubits must be at most " + std::to_string(kMaxQubits) + ", got " + rt::str(n));
    // A negative size counts as an empty register: -5 gives 0.
    return v < 0 ? 0 : v;
}

// Returns a list, which gate_to_cirq indexes directly. LineQubits compare by value, so two calls
// with the same n name the same qubits.
nb::object line_qubits(nb::handle cirq, long long n) { return cirq.attr("LineQubit").attr("range")(n); }

// cirq.measure(*qubits, key="result")
nb::object measure_all(nb::handle cirq, nb::handle qubits) {
    // The list is spread into positional arguments, so the qubits are measured in register order,
    // qubit 0 first. They share the single key "result", the one that convert_result looks for.
    nb::object args = rt::steal_or_throw(PySequence_Tuple(qubits.ptr()));
    nb::dict kw;
    kw["key"] = "result";
    return rt::steal_or_throw(PyObject_Call(cirq.attr("measure").ptr(), args.ptr(), kw.ptr()));
}

// The caller's name= keyword, or `fallback`.
nb::object job_name(nb::handle kwargs, const char *fallback) {
    // The handle is invalid when the call carried no extra keywords. A name that is present is
    // passed on as given, without a type check here.
    if (kwargs.is_valid()) {
        PyObject *name = PyDict_GetItemString(kwargs.ptr(), "name"); // borrowed
        if (name) return nb::borrow(name);
    }
    return nb::str(fallback);
}

// The job's keywords for service.create_job, sent from the executor.
nb::object create_job(nb::handle service, nb::handle kw) {
    // The method takes its arguments by keyword, so the positional tuple is empty.
    nb::object args = nb::steal(PyTuple_New(0));
    return rt::steal_or_throw(PyObject_Call(rt::getattr(service, N.create_job).ptr(), args.ptr(), kw.ptr()));
}

// Collects everything create_job needs while still on the event loop's thread, so the worker reads
// nothing from the backend instance. Cirq calls the shots "repetitions".
nb::object job_keywords(nb::handle circuit, nb::handle shots, nb::handle target, nb::handle name) {
    nb::dict kw;
    kw["circuit"] = circuit;
    kw["repetitions"] = shots;
    kw["target"] = target;
    kw["name"] = name;
    return kw;
}

// The first result of a list answer; an empty list is an error.
nb::object first_result(nb::object results) {
    // An answer that is not a list is already the single result and passes through. Each job here
    // is made from one circuit, so the first entry of a list is the one wanted.
    if (!PyList_Check(results.ptr())) return results;
    if (PyList_GET_SIZE(results.ptr()) == 0) rt::raise_value_error("No results returned from IonQ job");
    return nb::borrow(PyList_GET_ITEM(results.ptr(), 0));
}

// ------------------------------------------------------------------ construction

LUMORA_ARGS(InitArgs, self, api_key, target, noise_model);
// Records the settings and marks the instance as uninitialised, with no service yet.
nb::object backend_init(Args &a) {
    nb::handle self = a.self();
    nb::setattr(self, "api_key", a[InitArgs::api_key]);
    rt::setattr(self, N.target, a[InitArgs::target]);
    rt::setattr(self, N.noise_model, a[InitArgs::noise_model]);
    rt::setattr(self, N._service, nb::none());
    rt::setattr(self, N._initialized, nb::bool_(false));
    return nb::none();
}

// Creates the service once. The body has no co_await, so on one event loop a second caller cannot
// slip in between the test of the flag and setting it.
Coro initialize(Args a) {
    nb::object self = nb::borrow(a.self());
    if (truthy(rt::getattr(self, N._initialized))) co_return nb::none();
    try {
        // The module itself is not used here. Importing it makes a missing Cirq fail as an
        // initialisation error, and not later in the middle of a translation.
        rt::import("cirq");
        nb::object cirq_ionq = rt::import("cirq_ionq");
        nb::object service = cirq_ionq.attr("Service")("api_key"_a = self.attr("api_key"));
        // Each request bounded in time and size; job creation never repeated
        // once the request may have reached IonQ.
        lumora::ionq::transport::install(service, kRequestTimeout, lumora::net::kDefaultMaxResponseBytes, kModule);
        // Stored after the transport limits are in place, so no request goes out through
        // self._service without them. The flag comes last: once it is true, the service is there.
        rt::setattr(self, N._service, service);
        rt::setattr(self, N._initialized, nb::bool_(true));
        logger.info("Initialized Cirq-IonQ backend: " + rt::str(rt::getattr(self, N.target)));
    } catch (nb::python_error &e) {
        ionq::raise_init_failure(e, self, flavour());
    }
    co_return nb::none();
}

// ------------------------------------------------------------------ translation

LUMORA_ARGS(ConvertArgs, self, circuit);
// Translates gate by gate through _gate_to_cirq and leaves measurement out. measured_circuit adds
// that afterwards, so the result here can still be extended.
nb::object convert_to_cirq(Args &a) {
    nb::handle self = a.self(), circuit = a[ConvertArgs::circuit];
    nb::object cirq = rt::import("cirq");
    nb::object qubits = line_qubits(cirq, n_qubits_of(circuit));
    nb::object out = cirq.attr("Circuit")();
    // Looked up on the instance, so an override in a subclass takes effect.
    nb::object to_cirq = rt::getattr(self, N._gate_to_cirq);
    nb::object gates = circuit.attr("gates");
    nb::object it = rt::steal_or_throw(PyObject_GetIter(gates.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object gate = nb::steal(raw);
        nb::object op = to_cirq(gate, qubits);
        // None stands for a MEASURE gate or an unsupported one and adds nothing. Cirq places each
        // operation in the earliest moment that is free on its qubits, which keeps the order of
        // gates that share a qubit.
        if (!op.is_none()) out.attr("append")(op);
    }
    // PyIter_Next returns null both at the end and on an error; without this test a failing
    // iterator would look like a shorter circuit.
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// Equality with the interface's enum member of that name. A name that the enum lacks raises
// AttributeError.
bool is_member(nb::handle kind, const char *name) {
    nb::object member = S.api.gate_type.get().attr(name);
    return rt::equal(kind, member);
}

LUMORA_ARGS(GateArgs, self, gate, qubits);
// Resolves the gate's qubit indices first and then looks for its kind, group by group. A bad index
// therefore raises even for MEASURE and for kinds that are not supported.
nb::object gate_to_cirq(Args &a) {
    nb::handle gate = a[GateArgs::gate], qubits = a[GateArgs::qubits];
    nb::object cirq = rt::import("cirq");
    // The gate's own qubits, checked against the register: an index outside it
    // (a negative one included) is an error, not a wrap-around.
    nb::list ops_qubits;
    {
        nb::object indices = gate.attr("qubits");
        nb::object it = rt::steal_or_throw(PyObject_GetIter(indices.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object index = nb::steal(raw);
            // With PyExc_IndexError a number too large for Py_ssize_t raises, where passing null
            // would clamp it to the largest value.
            Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
            if (i == -1 && PyErr_Occurred()) throw nb::python_error();
            // Read after the index conversion, which may run Python code that changes the list.
            // The unchecked list macros rely on qubits being a list, which the method's signature
            // asks for with Kind::List.
            Py_ssize_t n = PyList_GET_SIZE(qubits.ptr());
            // With 3 qubits, 0 to 2 are accepted; -1 and 3 both raise IndexError.
            if (i < 0 || i >= n)
                rt::raise(PyExc_IndexError,
                          "qubit index " + std::to_string(i) + " out of range for " + std::to_string(n) + " qubits");
            ops_qubits.append(nb::borrow(PyList_GET_ITEM(qubits.ptr(), i)));
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }
    nb::object args = rt::steal_or_throw(PyList_AsTuple(ops_qubits.ptr()));
    // Passes all of the gate's qubits, in their given order. Cirq checks the number itself, so H
    // with two qubits raises there.
    auto apply = [&](nb::handle g) { return rt::steal_or_throw(PyObject_Call(g.ptr(), args.ptr(), nullptr)); };
    // A function and not a value, so "angle" is read just for the kinds that need it. The other
    // gates may have parameters without it.
    auto angle = [&]() {
        nb::object params = gate.attr("parameters");
        nb::str key("angle");
        return rt::steal_or_throw(PyObject_GetItem(params.ptr(), key.ptr()));
    };
    nb::object kind = gate.attr("gate_type");
    // Measurements are left out of the translation, because measured_circuit measures the whole
    // register in one operation at the end.
    if (is_member(kind, "MEASURE")) return nb::none();
    // Ready-made gates, applied as they are; the first column is the interface's name and the
    // second Cirq's.
    static const std::pair<const char *, const char *> fixed[] = {{"HADAMARD", "H"}, {"PAULI_X", "X"}, {"PAULI_Y", "Y"},
                                                                  {"PAULI_Z", "Z"},  {"S", "S"},       {"T", "T"}};
    for (auto [member, name] : fixed)
        if (is_member(kind, member)) return apply(cirq.attr(name));
    // Unlike the fixed gates, these are functions that build a gate from the angle in radians, so
    // there are two calls: cirq.rx(angle) makes the gate and apply puts it on the qubit.
    static const std::pair<const char *, const char *> rotations[] = {{"RX", "rx"}, {"RY", "ry"}, {"RZ", "rz"}};
    for (auto [member, name] : rotations)
        if (is_member(kind, member)) return apply(cirq.attr(name)(angle()));
    static const std::pair<const char *, const char *> pairs[] = {{"CNOT", "CNOT"}, {"CZ", "CZ"}, {"SWAP", "SWAP"}};
    for (auto [member, name] : pairs)
        if (is_member(kind, member)) return apply(cirq.attr(name));
    // The angle is turned into a power of Z: pi gives exponent 1, which is Z itself, and pi/2
    // gives 0.5, which is the S gate.
    if (is_member(kind, "PHASE")) {
        // diag(1, e^{i angle}) = Z**(angle/pi)
        nb::object pi = nb::float_(std::numbers::pi);
        nb::object exponent = rt::steal_or_throw(PyNumber_TrueDivide(angle().ptr(), pi.ptr()));
        return apply(cirq.attr("ZPowGate")("exponent"_a = exponent));
    }
    // The first two qubits are the controls and the third is the target, as the gate lists them.
    if (is_member(kind, "TOFFOLI")) return apply(cirq.attr("CCX"));
    // Logged and answered with None, so convert_to_cirq goes on without this gate.
    logger.warning("Unsupported gate type: " + rt::str(kind));
    return nb::none();
}

// ------------------------------------------------------------------ results

nb::object make_result(nb::handle self, nb::handle counts, nb::handle probs, nb::handle total_shots) {
    // The paths of convert_result that succeed end here, so their metadata is the same whichever
    // form the result had.
    nb::dict metadata;
    metadata["backend"] = "cirq_ionq";
    metadata["target"] = rt::getattr(self, N.target);
    metadata["noise_model"] = rt::getattr(self, N.noise_model);
    return S.api.execution_result.get()("counts"_a = counts, "probabilities"_a = probs, "total_shots"_a = total_shots,
                                        "metadata"_a = metadata);
}

// False for the invalid object that optional_attr gives for a missing attribute, so callers can
// test a lookup in one step.
bool is_callable(const nb::object &o) { return o.is_valid() && PyCallable_Check(o.ptr()); }

// Number of measured qubits, from either a count or a sequence: both 3 and [0, 1, 2] give 3.
long long width_of(nb::handle qubits_or_n) {
    if (PyLong_Check(qubits_or_n.ptr())) return nb::cast<long long>(qubits_or_n);
    return (long long) rt::length(qubits_or_n);
}

// Probabilities (of the "result" key when `key` is valid): counts are
// int(p * total_shots), integer outcomes become `width`-bit strings.
nb::object probability_path(nb::handle self, nb::handle result, nb::handle total_shots, nb::handle key, long long width,
                            bool &failed) {
    // The whole conversion is inside the try. If it breaks off halfway, the partly filled
    // dictionaries are dropped, failed is set, and the caller moves on to its other options.
    try {
        nb::object fn = result.attr("probabilities");
        nb::object probs = key.is_valid() ? fn(key) : fn();
        nb::dict counts, probabilities;
        nb::object items = rt::steal_or_throw(PyMapping_Items(probs.ptr()));
        for (nb::handle item : items) {
            nb::object k = ionq::bit_key(nb::object(item[0]), width);
            nb::object p = item[1];
            nb::object scaled = rt::steal_or_throw(PyNumber_Multiply(p.ptr(), total_shots.ptr()));
            // Cuts off the fraction, so the counts can add up to less than total_shots: three
            // outcomes of 1/3 with 1000 shots give 333 each, 999 together.
            counts[k] = rt::steal_or_throw(PyNumber_Long(scaled.ptr()));
            // The reported probability is the SDK's own value and is not worked out again from the
            // rounded count.
            probabilities[k] = p;
        }
        return make_result(self, counts, probabilities, total_shots);
    } catch (nb::python_error &e) {
        // Cancellation and KeyboardInterrupt are not subclasses of Exception and must go on to the
        // caller.
        if (!e.matches(PyExc_Exception)) throw;
        logger.warning("Could not call probabilities() method: " + ionq::error_text(e, self));
        failed = true;
        return nb::object();
    }
}

LUMORA_ARGS(ResultArgs, self, cirq_result, total_shots, original_circuit);
// Recognises the form of the result by its attributes, in a fixed order: measurement_dict,
// measurements, data, then a plain dict. The first one present decides, and later ones are not
// tried. Counts or probabilities return at once; raw records are collected in measurements and
// tallied at the end.
nb::object convert_result(Args &a) {
    using P = ResultArgs;
    nb::handle self = a.self(), result = a[P::cirq_result], total_shots = a[P::total_shots],
               original = a[P::original_circuit];
    nb::object measurements;
    nb::object md_attr = optional_attr(result, "measurement_dict");
    if (md_attr.is_valid()) {
        // The same attribute name covers two forms. As a method it tells which qubits a key
        // measured; as plain data it holds the records themselves.
        const bool sdk_result = is_callable(md_attr); // cirq-ionq: measurement_dict() gives key -> qubit indices
        nb::object md = sdk_result ? md_attr() : md_attr;
        nb::object entry;
        // Anything but a dict leaves entry unset, which is treated like a missing "result" key.
        if (PyDict_Check(md.ptr())) {
            PyObject *v = PyDict_GetItemString(md.ptr(), "result");
            if (!v && PyErr_Occurred()) throw nb::python_error();
            if (v) entry = nb::borrow(v);
        }
        nb::str key("result");
        if (entry.is_valid() && sdk_result) {
            // The outcomes come as integers, which do not show leading zeros. The width restores
            // them: outcome 1 on 3 qubits becomes "001".
            long long width = width_of(entry);
            nb::object counts_fn = optional_attr(result, "counts");
            // Counts are preferred when the result offers them, as they are whole numbers of
            // shots. Probabilities are used when there is no counts method.
            if (is_callable(counts_fn)) {
                nb::object sdk_counts = counts_fn(key);
                nb::dict counts, probs;
                nb::object items = rt::steal_or_throw(PyMapping_Items(sdk_counts.ptr()));
                for (nb::handle item : items) {
                    nb::object k = ionq::bit_key(nb::object(item[0]), width);
                    nb::object c = item[1];
                    counts[k] = c;
                    // The share of the shots asked for: a count of 250 out of 1000 gives 0.25.
                    probs[k] = rt::steal_or_throw(PyNumber_TrueDivide(c.ptr(), total_shots.ptr()));
                }
                return make_result(self, counts, probs, total_shots);
            }
            if (is_callable(optional_attr(result, "probabilities"))) {
                bool failed = false;
                nb::object r = probability_path(self, result, total_shots, key, width, failed);
                // After a failure nothing is left to try in this branch. measurements stays unset,
                // and the call ends in the error about the result format.
                if (!failed) return r;
            }
        } else if (entry.is_valid()) {
            // Here the entry is the measurement records themselves, so it goes to the tally below.
            measurements = entry;
        } else if (is_callable(optional_attr(result, "probabilities"))) {
            // There is no key to take a width from, so the result's own num_qubits() is asked
            // first and the original circuit second. The width stays 0 if neither is there, as
            // get_job_result may pass None for the circuit.
            long long width = 0;
            nb::object nq = optional_attr(result, "num_qubits");
            if (is_callable(nq)) width = nb::cast<long long>(nq());
            else if (!original.is_none()) width = n_qubits_of(original);
            bool failed = false;
            nb::object r = probability_path(self, result, total_shots, nb::handle(), width, failed);
            if (!failed) return r;
        }
    } else if (nb::object m = optional_attr(result, "measurements"); m.is_valid()) {
        // A dict is searched for the "result" key; any other value is taken as the records
        // themselves.
        if (PyDict_Check(m.ptr())) {
            PyObject *v = PyDict_GetItemString(m.ptr(), "result");
            if (!v && PyErr_Occurred()) throw nb::python_error();
            if (v) measurements = nb::borrow(v);
        } else {
            measurements = m;
        }
    } else if (nb::object d = optional_attr(result, "data"); d.is_valid()) {
        // Needs an object with a get method, as a dict or a pandas DataFrame has.
        nb::object v = d.attr("get")("result", nb::none());
        if (!v.is_none()) measurements = v;
    } else if (PyDict_Check(result.ptr())) {
        PyObject *v = PyDict_GetItemString(result.ptr(), "result");
        if (!v && PyErr_Occurred()) throw nb::python_error();
        if (v) measurements = nb::borrow(v);
    }
    // All forms that gave no records meet here, including a known attribute without a "result"
    // entry. The message names the Python type, which helps to tell which SDK object arrived.
    if (!measurements.is_valid() || measurements.is_none()) {
        nb::object type = nb::borrow((PyObject *) Py_TYPE(result.ptr()));
        rt::raise_runtime_error("Unrecognised IonQ result format: " + rt::str(type));
    }
    // An array is used as it is; other sequences are turned into one, because the tally works on
    // arrays.
    nb::object rows = rt::is_instance(measurements, rt::numpy().attr("ndarray"))
                          ? measurements
                          : nb::object(rt::numpy().attr("array")(measurements));
    auto [counts, probs] = ionq::tally_records(rows).dicts(total_shots);
    return make_result(self, counts, probs, total_shots);
}

// ------------------------------------------------------------------ execution

// The translated circuit with one measurement of every qubit under "result".
nb::object measured_circuit(nb::handle self, nb::handle circuit) {
    // Shared by execute_circuit and submit_job_async, so both send the same circuit. Both call it
    // before their try block, so a translation error is not logged as a failure of the job.
    nb::object cirq = rt::import("cirq");
    nb::object translated = rt::getattr(self, N._convert_to_cirq)(circuit);
    // Equal to the qubits that _convert_to_cirq used, since LineQubits compare by value and both
    // registers have the same size.
    nb::object qubits = line_qubits(cirq, n_qubits_of(circuit));
    // Added last, after the gates. Qubits that no gate touches are measured as well, so the
    // outcome covers the whole register.
    translated.attr("append")(measure_all(cirq, qubits));
    // The last step before submission; its return value, not translated, is what the callers send.
    return ionq::for_ionq(cirq, rt::import("cirq_ionq"), translated);
}

LUMORA_ARGS(ExecuteArgs, self, circuit, shots);
// Submits the circuit, waits for its result and converts it, initialising first if that is still
// due. The arguments are held as owned references because the coroutine outlives the call that
// made it.
Coro execute_circuit(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object circuit = nb::borrow(a[ExecuteArgs::circuit]), shots = nb::borrow(a[ExecuteArgs::shots]);
    if (nb::object pending = ionq::pending_initialize(self); pending.is_valid()) co_await pending;
    nb::object translated = measured_circuit(self, circuit);
    nb::object job;
    try {
        nb::object service = rt::getattr(self, N._service);
        // The caller's keywords supply just the job's name; without one, the fixed name is used.
        nb::object kw =
            job_keywords(translated, shots, rt::getattr(self, N.target), job_name(a.kwargs, "quantum_db_query"));
        std::function<nb::object()> submit = [service, kw]() -> nb::object { return create_job(service, kw); };
        nb::object submitted = rt::in_executor(std::move(submit));
        job = co_await submitted;
        // A second executor call, so that the coroutine already holds the job while it waits and
        // can cancel it.
        std::function<nb::object()> wait = [job]() -> nb::object { return job.attr("results")(); };
        nb::object waiting = rt::in_executor(std::move(wait));
        nb::object results;
        try {
            results = co_await waiting;
        } catch (nb::python_error &e) {
            // Cancelling the await stops neither the worker thread nor the job at IonQ, so the job
            // is handed over for cancelling before the exception goes on.
            if (ionq::is_cancelled_error(e)) ionq::cancel_abandoned(job, logger);
            throw;
        }
        // Inside the try, so an empty list of results is logged like any other failed execution.
        nb::object first = first_result(results);
        co_return rt::getattr(self, N._convert_result)(first, shots, circuit);
    } catch (nb::python_error &e) {
        ionq::log_error(logger, "Circuit execution failed: ", e, self);
        throw;
    }
}

// Same preparation as execute_circuit, but it ends with the job's id. check_job_status,
// get_job_result and cancel_job take that id later; the instance keeps no record of the job.
Coro submit_job_async(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object circuit = nb::borrow(a[ExecuteArgs::circuit]), shots = nb::borrow(a[ExecuteArgs::shots]);
    if (nb::object pending = ionq::pending_initialize(self); pending.is_valid()) co_await pending;
    nb::object translated = measured_circuit(self, circuit);
    try {
        nb::object name;
        // What counts is that the keyword is there: an empty name is passed on as it is and not
        // replaced by the task's name.
        if (a.kwargs.is_valid() && PyDict_GetItemString(a.kwargs.ptr(), "name")) {
            name = job_name(a.kwargs, "");
        } else {
            // Jobs without a name are called after the asyncio task, which tells apart jobs sent
            // from different tasks: a task named "Task-7" gives "quantum_ml_Task-7". There may be
            // no current task, hence the fixed name.
            nb::object task = rt::import("asyncio").attr("current_task")();
            name =
                task.is_none() ? nb::str("quantum_ml_job") : rt::text("quantum_ml_" + rt::str(task.attr("get_name")()));
        }
        nb::object service = rt::getattr(self, N._service);
        nb::object kw = job_keywords(translated, shots, rt::getattr(self, N.target), name);
        std::function<nb::object()> submit = [service, kw]() -> nb::object {
            // The id is read in the same executor call as the submission, so one await covers
            // both.
            return create_job(service, kw).attr("job_id")();
        };
        nb::object submitted = rt::in_executor(std::move(submit));
        nb::object job_id = co_await submitted;
        // Called for its check alone: an id that is neither str nor None raises TypeError, which
        // is then logged as a failed submission.
        str_or_none_error(job_id);
        logger.debug("Submitted job: " + rt::str(job_id));
        co_return job_id;
    } catch (nb::python_error &e) {
        ionq::log_error(logger, "Job submission failed: ", e, self);
        throw;
    }
}

// Case matters here, so the caller lowers the text first and passes needles in lower case.
bool contains(const std::string &text, const char *needle) { return text.find(needle) != std::string::npos; }

LUMORA_ARGS(JobArgs, self, job_id);
// Reduces the SDK's status text to four words by looking for parts of it, so variants such as
// "completed" and "Complete" give the same answer.
Coro check_job_status(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object job_id = nb::borrow(a[JobArgs::job_id]);
    if (nb::object pending = ionq::pending_initialize(self); pending.is_valid()) co_await pending;
    try {
        nb::object service = rt::getattr(self, N._service);
        std::function<nb::object()> read = [service, job_id]() -> nb::object {
            // The job is fetched again by its id on each call, so a job submitted by another
            // instance or process can be asked about too.
            return rt::getattr(service, N.get_job)(job_id).attr("status")();
        };
        nb::object reading = rt::in_executor(std::move(read));
        nb::object status = co_await reading;
        // A status that is not a string, such as an enum member, is judged by its str() form.
        nb::object text = PyUnicode_Check(status.ptr()) ? status : rt::steal_or_throw(PyObject_Str(status.ptr()));
        std::string lowered = rt::str(text.attr("lower")());
        // The answer for any text that matches nothing below. An unknown state thus reads as not
        // finished.
        const char *answer = "submitted";
        // Tested in order, and the first match wins. "canceled" contains "cancel" and is reported
        // as "failed", because the interface's four words have none for cancelled.
        if (contains(lowered, "complete") || contains(lowered, "success")) answer = "completed";
        else if (contains(lowered, "fail") || contains(lowered, "error") || contains(lowered, "cancel"))
            answer = "failed";
        else if (contains(lowered, "running")) answer = "running";
        co_return nb::str(answer);
    } catch (nb::python_error &e) {
        // An unreadable status is not a failed job: the caller must not abandon
        // a job that may still be running (and billed).
        ionq::log_error(logger, "Error checking job status: ", e, self);
        throw;
    }
}

LUMORA_ARGS(JobResultArgs, self, job_id, original_circuit);
// Fetches the job by id and converts its result with the same _convert_result as execute_circuit.
// The SDK's results() waits for the job to end, hence the executor. Cancelling this await does not
// cancel the job, unlike in execute_circuit.
Coro get_job_result(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object job_id = nb::borrow(a[JobResultArgs::job_id]), original = nb::borrow(a[JobResultArgs::original_circuit]);
    if (nb::object pending = ionq::pending_initialize(self); pending.is_valid()) co_await pending;
    try {
        nb::object service = rt::getattr(self, N._service);
        std::function<nb::object()> fetch = [service, job_id]() -> nb::object {
            nb::object job = rt::getattr(service, N.get_job)(job_id);
            nb::object results = job.attr("results")();
            // The shots come from the job itself, as the caller passes just the id. If the job has
            // no such method, 1000 is assumed, the default of the submitting methods.
            nb::object reps = optional_attr(job, "repetitions");
            nb::object shots = reps.is_valid() ? nb::object(reps()) : nb::object(nb::int_(1000));
            // Both values travel back together, so the requests stay on the worker thread and the
            // event loop is not blocked.
            return nb::make_tuple(results, shots);
        };
        nb::object fetching = rt::in_executor(std::move(fetch));
        nb::object fetched = co_await fetching;
        nb::object first = first_result(fetched[0]);
        // original may be None; convert_result uses it just to find a width when the result does
        // not give one.
        co_return rt::getattr(self, N._convert_result)(first, fetched[1], original);
    } catch (nb::python_error &e) {
        ionq::log_error(logger, "Error fetching job result: ", e, self);
        throw;
    }
}

// Looks the job up by its id and cancels it, both on the worker thread, so any job the service can
// find may be cancelled.
Coro cancel_job(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object job_id = nb::borrow(a[JobArgs::job_id]);
    if (nb::object pending = ionq::pending_initialize(self); pending.is_valid()) co_await pending;
    try {
        nb::object service = rt::getattr(self, N._service);
        std::function<nb::object()> cancel = [service, job_id]() -> nb::object {
            rt::getattr(service, N.get_job)(job_id).attr("cancel")();
            // The executor's function type returns an object, so None is returned in place of the
            // SDK's answer.
            return nb::none();
        };
        nb::object cancelling = rt::in_executor(std::move(cancel));
        co_await cancelling;
        // Reached after the SDK call has returned without an error, so the message does not appear
        // for a failed attempt.
        logger.info("Cancelled job: " + rt::str(job_id));
        co_return nb::none();
    } catch (nb::python_error &e) {
        ionq::log_error(logger, "Job cancellation failed: ", e, self);
        throw;
    }
}

// Runs the coroutine method from ordinary code. It passes on the circuit and the shots alone, so
// the job gets execute_circuit's default name.
nb::object execute_circuit_sync(Args &a) {
    nb::handle self = a.self();
    nb::object circuit = nb::borrow(a[ExecuteArgs::circuit]), shots = nb::borrow(a[ExecuteArgs::shots]);
    // Circuits of other types, such as a cirq.Circuit, are refused before any job is created.
    if (!rt::is_instance(circuit, S.quantum_circuit_type)) {
        logger.warning("Sync execution with native circuit - may not work correctly");
        rt::raise(PyExc_NotImplementedError, "Sync execution with native circuit not fully supported");
    }
    // The coroutine is made inside the callback and not beforehand, so it exists once run_sync
    // asks for it. The method is looked up on the instance, so an override is respected.
    return rt::run_sync([&] { return rt::getattr(self, N.execute_circuit)(circuit, shots); },
                        "This event loop is already running");
}

const char *kModuleDoc =
    "Cirq-based IonQ Backend Adapter\nImplements the QuantumBackend interface using Cirq and cirq-ionq";

} // namespace

// Names are interned first. publish_module must come before the next two steps, because they read
// QuantumCircuit from the module and the base class from S.api.
LUMORA_MODULE(mosslink, m) {
    N.intern_all();
    ionq::publish_module(m, S.api, logger, kModuleDoc);
    S.quantum_circuit_type.set(m.attr("QuantumCircuit"));

    rt::ClassBuilder cb(m, "CirqIonQBackend", {S.api.base()},
                        "IonQ backend through Cirq and cirq-ionq.\n\n"
                        "Runs the backend interface's QuantumCircuits as IonQ jobs; counts put qubit 0\n"
                        "leftmost. Blocking SDK calls run in the event loop's default executor.");
    // The Arg order follows the LUMORA_ARGS lists, without self, and the functions read their
    // arguments by those positions. The methods added with coroutine_va take further keywords,
    // which is how name= reaches job_name.
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("api_key", Kind::Str), Arg("target", Kind::Str).def("simulator"),
                                 Arg("noise_model", Kind::Str).none()}),
              backend_init, "Store the settings; nothing is contacted until initialize().")
        .coroutine("initialize", {}, initialize, "Create the cirq-ionq Service (once).")
        .method("_convert_to_cirq", rt::sig<ConvertArgs>({Arg("circuit")}), convert_to_cirq,
                "Translate a QuantumCircuit into a cirq.Circuit (no measurement).")
        .method("_gate_to_cirq", rt::sig<GateArgs>({Arg("gate"), Arg("qubits", Kind::List)}), gate_to_cirq,
                "One gate as a Cirq operation, or None for measurements and unsupported gates.")
        .coroutine_va("execute_circuit", rt::sig<ExecuteArgs>({Arg("circuit"), Arg("shots", Kind::Int).def(1000)}),
                      false, true, execute_circuit, "Execute a circuit on IonQ and return its ExecutionResult.")
        .method("_convert_result",
                rt::sig<ResultArgs>({Arg("cirq_result"), Arg("total_shots", Kind::Int), Arg("original_circuit")}),
                convert_result, "Convert a cirq-ionq result into an ExecutionResult.");
    ionq::add_descriptors(cb, S.api, flavour(), logger, "Get Cirq version");
    // Returns the flag that initialize sets, without asking IonQ, so it does not show whether the
    // service can be reached at this moment.
    cb.method(
          "is_available", {}, [](Args &a) { return rt::getattr(a.self(), N._initialized); },
          "Check if backend is available")
        .coroutine_va("submit_job_async", rt::sig<ExecuteArgs>({Arg("circuit"), Arg("shots", Kind::Int).def(1000)}),
                      false, true, submit_job_async,
                      "Submit a circuit as an IonQ job and return its id without waiting.")
        .coroutine("check_job_status", rt::sig<JobArgs>({Arg("job_id", Kind::Str)}), check_job_status,
                   "Status of a job: \"submitted\", \"running\", \"completed\" or \"failed\".")
        .coroutine("get_job_result", rt::sig<JobResultArgs>({Arg("job_id", Kind::Str), Arg("original_circuit").none()}),
                   get_job_result, "The ExecutionResult of a finished job.")
        .coroutine("cancel_job", rt::sig<JobArgs>({Arg("job_id", Kind::Str)}), cancel_job, "Cancel a job at IonQ.")
        .method("execute_circuit_sync", rt::sig<ExecuteArgs>({Arg("circuit"), Arg("shots", Kind::Int).def(1000)}),
                execute_circuit_sync,
                "Run execute_circuit to completion with asyncio.run (not inside a running event loop).");
    // Comes last, once all methods and descriptors have been added to the builder.
    cb.build();
}
