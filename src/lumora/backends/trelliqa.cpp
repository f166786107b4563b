// IonQ hardware backend (lumora.backends.trelliqa): compiles UnifiedCircuits to
// IonQ's native gates, runs them through cirq-ionq and turns the measurements
// into ExecutionResults; batches run on a thread pool.
#include <lumora/backends/interface.hpp>
#include <lumora/circuit/gates.hpp>
#include <lumora/ionq/native_gates.hpp>
#include <lumora/ionq/transport.hpp>
#include <lumora/net/redact.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::circuit::GateKind;
using lumora::circuit::Model;
using lumora::net::scrub;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;
using rt::length;
using rt::optional_attr;
using rt::truthy;
using namespace nb::literals;

namespace {

constexpr const char *kModule = "lumora.backends.trelliqa";
constexpr const char *kClass = "IonQHardwareBackend";
// Where a user looks up a job that outlived the time-out.
constexpr const char *kConsoleHost = "cloud.ionq.com";
constexpr double kPi = std::numbers::pi;

rt::Logger logger(kModule);
rt::Globals globals; // read at call time (HAS_IONQ, ionq, cirq, IonQHardwareBackend)

// Python objects shared by all backends of this module. The module initialiser fills them before
// it builds the class, and the methods below use them without testing for that.
struct State {
    lumora::backends::Interface api;
    rt::Immortal thread_pool_executor, as_completed;
};
State S;

// ------------------------------------------------------------------ helpers

bool equals(nb::handle a, const char *text) {
    // Compares with Python's ==, so a status object that is not a str is judged by its own __eq__.
    // An error raised by that comparison is passed on, not read as "different".
    nb::str s(text);
    int r = PyObject_RichCompareBool(a.ptr(), s.ptr(), Py_EQ);
    rt::check(r >= 0);
    return r == 1;
}

std::string epoch_seconds() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Raises `type(message)` whose context is the exception being replaced (and,
// when `cause` is set, whose explicit cause it is), without picking up
// whatever the calling thread happens to be handling.
[[noreturn]] void raise_replacing(PyObject *type, const std::string &message, nb::handle replaced, bool cause) {
    // Builds the exception object by hand so that its context can be set before it is raised.
    nb::object exc = rt::steal_or_throw(PyObject_CallOneArg(type, rt::text(message).ptr()));
    // SetContext and SetCause each take over a reference, hence a new one for each. Setting a
    // cause makes Python print the old error as the direct cause; with the context alone it is
    // shown as the error being handled.
    PyException_SetContext(exc.ptr(), Py_NewRef(replaced.ptr()));
    if (cause) PyException_SetCause(exc.ptr(), Py_NewRef(replaced.ptr()));
    // PyErr_Restore installs the finished object as it is, whereas PyErr_SetObject would chain the
    // thread's current exception onto it. python_error then picks the error up for the C++ side.
    PyErr_Restore(Py_NewRef(type), exc.release().ptr(), nullptr);
    throw nb::python_error();
}

// Set on a worker thread running execute() for a coroutine: the flag that the
// awaiting coroutine was cancelled, so waits stop and the job is cancelled.
thread_local const std::atomic<bool> *t_cancel = nullptr;

// CancelledError derives from BaseException and not from Exception. The handlers in this backend
// that test for PyExc_Exception therefore let it through unwrapped, and execute's polling handler
// knows by it that the job is to be cancelled.
[[noreturn]] void raise_cancelled() {
    nb::object cancelled = rt::import("asyncio").attr("CancelledError");
    PyErr_SetNone(cancelled.ptr());
    throw nb::python_error();
}

// The pointer is null on a thread that execute_circuit has not prepared, so a plain call of
// execute() is not affected by it.
bool cancel_requested() { return t_cancel && t_cancel->load(); }

// Sleeps without the GIL, in short slices so that a signal (Ctrl-C) on the
// main thread, or a cancelled awaiting coroutine, interrupts the wait.
void sleep_released(double seconds) {
    if (!(seconds > 0)) return; // also NaN
    using clock = std::chrono::steady_clock;
    // Keeps the conversion to clock ticks in range: 10^9 seconds are 10^18 nanoseconds, which
    // still fits in 64 bits. An infinite wait is cut to the same value.
    seconds = std::min(seconds, 1e9);
    auto end = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        auto now = clock::now();
        if (now >= end) return;
        // The last slice is whatever remains: a wait of 0.12 s sleeps 50, 50 and about 20 ms.
        auto slice = std::min<clock::duration>(end - now, std::chrono::milliseconds(50));
        {
            // The inner block ends the release before PyErr_CheckSignals, which needs the GIL.
            rt::ReleasedGil release;
            std::this_thread::sleep_for(slice);
        }
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        if (cancel_requested()) raise_cancelled();
    }
}

// ------------------------------------------------------------------ constructor

// cirq-ionq's Service accepts only "simulator" or "qpu" as its default target;
// a QPU device ("qpu.aria-1", ...) is named on each run instead.
// Any other name beginning "qpu" is a device too (the tables may lack it).
bool is_qpu_device(const std::string &target) { return target.rfind("qpu", 0) == 0 && target != "qpu"; }
// Accepts "simulator", "qpu" and names such as "qpu.aria-1". Plain "qpu" is valid but is not a
// device, so it serves as the default target and is not repeated on each run.
bool is_valid_target(const std::string &target) { return target == "simulator" || target.rfind("qpu", 0) == 0; }

LUMORA_ARGS(InitArgs, self, api_key, target, use_native_gates, timeout, poll_interval);
// Stores the settings, creates the Service for the target and then marks the backend ready. The
// service class is looked up at call time, and the extra checks and limits apply only when it
// comes from cirq-ionq itself.
nb::object backend_init(Args &a) {
    using P = InitArgs;
    // The module can be imported without cirq-ionq; the missing package is reported here, when a
    // backend is first wanted.
    if (!truthy(globals("HAS_IONQ")))
        rt::raise(PyExc_ImportError,
                  "cirq-ionq is required for IonQHardwareBackend. Install with: pip install cirq-ionq");
    nb::handle self = a.self(), api_key = a[P::api_key];
    nb::setattr(self, "api_key", api_key);
    nb::setattr(self, "target", a[P::target]);
    nb::setattr(self, "use_native_gates", a[P::use_native_gates]);
    nb::setattr(self, "timeout", a[P::timeout]);
    nb::setattr(self, "poll_interval", a[P::poll_interval]);
    try {
        std::string target = a.to_string(P::target);
        nb::object service_class = globals("ionq").attr("Service");
        // cirq-ionq's own Service (not a stand-in) asserts on its default target,
        // which `python -O` skips: check it here, and bound its request retries.
        nb::object owner = optional_attr(service_class, "__module__");
        // Decided by the name of the module that defines the class. A Service from elsewhere skips
        // the target check, gets no retry argument and has no transport installed, so it needs to
        // accept just the key and the default target.
        const bool cirq_ionq =
            owner.is_valid() && PyUnicode_Check(owner.ptr()) && rt::str(owner).rfind("cirq_ionq", 0) == 0;
        if (cirq_ionq && !is_valid_target(target))
            rt::raise_value_error("Invalid IonQ target " + rt::repr(a[P::target]) +
                                  ": expected 'simulator' or a name beginning with 'qpu'");
        // "qpu.forte-1" becomes "qpu" here, while self.target keeps the device name that execute
        // sends with the job.
        nb::object default_target = is_qpu_device(target) ? nb::str("qpu") : nb::borrow(a[P::target]);
        nb::object service;
        if (cirq_ionq) {
            // The SDK retries failed requests for up to an hour by default; its
            // back-off sleeps add up to under twice this bound, so half the
            // timeout keeps a dead host, a 503 or a malformed key within `timeout`.
            const double timeout = double(a.to_int(P::timeout));
            // The default timeout of 300 gives 150 seconds of retries; a negative timeout gives 0.
            double retry = std::max(0.0, timeout / 2.0);
            service = service_class("api_key"_a = api_key, "default_target"_a = default_target,
                                    "max_retry_seconds"_a = nb::float_(retry));
            // Each request bounded in time and size; job creation never repeated
            // once the request may have reached IonQ.
            lumora::ionq::transport::install(service, std::max(1.0, timeout), lumora::net::kDefaultMaxResponseBytes,
                                             kModule);
        } else {
            service = service_class("api_key"_a = api_key, "default_target"_a = default_target);
        }
        nb::setattr(self, "service", service);
        logger.info("IonQ service initialized (target=" + target + ")");
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and other exceptions outside Exception pass without a log entry.
        if (!e.matches(PyExc_Exception)) throw;
        // The error text goes through scrub before it reaches the log; the exception itself is
        // thrown on as it came.
        logger.error("Failed to initialize IonQ service: " + scrub(rt::str(e.value()), self));
        throw;
    }
    // Reached only when the service was built. execute refuses to run while this flag is false,
    // and close() clears it.
    nb::setattr(self, "_initialized", nb::bool_(true));
    nb::setattr(self, "_job_history", nb::list());
    nb::setattr(self, "max_response_bytes", nb::int_(lumora::net::kDefaultMaxResponseBytes));
    return nb::none();
}

// ------------------------------------------------------------------ capabilities and cost

nb::object table_entry(nb::handle self, const char *table, nb::handle dflt) {
    // The table is read through self, so a subclass or an instance may supply its own. A target
    // that it lacks, plain "qpu" for example, gets the default.
    return self.attr(table).attr("get")(self.attr("target"), dflt);
}

// Tests whether "qpu" occurs in the target, in the sense of Python's in: true for "qpu" and
// "qpu.aria-1", false for "simulator".
bool is_qpu(nb::handle target) {
    nb::str qpu("qpu");
    int r = PySequence_Contains(target.ptr(), qpu.ptr());
    rt::check(r >= 0);
    return r == 1;
}

// Answers from the class tables and the gate model alone. The three native gates stand in both
// lists, since they can be given directly as well as result from compilation.
nb::object get_capabilities(Args &a) {
    nb::handle self = a.self();
    const Model &model = Model::get();
    nb::list supported;
    for (GateKind k : {GateKind::H, GateKind::X, GateKind::Y, GateKind::Z, GateKind::RX, GateKind::RY, GateKind::RZ,
                       GateKind::CNOT, GateKind::CZ, GateKind::GPI, GateKind::GPI2, GateKind::MS})
        supported.append(model.member(k));
    nb::list native;
    for (GateKind k : {GateKind::GPI, GateKind::GPI2, GateKind::MS}) native.append(model.member(k));
    nb::object type = S.api.backend_type.get().attr(is_qpu(self.attr("target")) ? "QPU" : "SIMULATOR");
    return S.api.capabilities.get()("backend_type"_a = type,
                                    "max_qubits"_a = table_entry(self, "MAX_QUBITS", nb::int_(25)),
                                    "supported_gates"_a = supported, "native_gate_set"_a = native);
}

LUMORA_ARGS(CostArgs, self, shots);
// Price per shot times shots: 1000 shots on "qpu.aria-1" cost 0.0003 * 1000 = 0.30. A target
// without a price counts as 0.0. execute uses the figure for its log and its metadata; it does not
// limit what is submitted.
nb::object estimate_cost(Args &a) {
    nb::object price = table_entry(a.self(), "COST_PER_SHOT", nb::float_(0.0));
    return rt::mul(price, a[CostArgs::shots]);
}

// ------------------------------------------------------------------ native compilation

struct Compiler {
    // Collects the compiled gates. The rule functions in lumora::ionq are handed the Compiler
    // itself and emit through it, so what they produce lands in out in the order of the calls.
    // add_gate is the bound method of that same circuit, fetched once because it is called for
    // each emitted gate; the two must be set together.
    nb::object out;
    nb::object add_gate;

    // Each gate gets its own target list, and the callers make a new parameter dict per gate, so
    // changing one gate later cannot alter another.
    void add(GateKind kind, std::initializer_list<nb::handle> qubits, nb::dict params) {
        nb::list targets;
        for (nb::handle q : qubits) targets.append(q);
        add_gate(Model::get().member(kind), "targets"_a = targets, "parameters"_a = params);
    }
    // GPI and GPI2 differ in kind alone here: both act on one qubit and carry a single phase, phi,
    // in radians.
    void phase(GateKind kind, nb::handle q, double phi) {
        nb::dict p;
        p["phi"] = nb::float_(phi);
        add(kind, {q}, p);
    }
    void gpi(nb::handle q, double phi) { phase(GateKind::GPI, q, phi); }
    void gpi2(nb::handle q, double phi) { phase(GateKind::GPI2, q, phi); }
    void ms(nb::handle c, nb::handle t) {
        nb::dict p;
        p["phi0"] = nb::float_(0.0);
        p["phi1"] = nb::float_(0.0);
        p["theta"] = nb::float_(lumora::ionq::kMsAngle); // fully entangling: exp(-i pi/4 XX)
        add(GateKind::MS, {c, t}, p);
    }
    // Puts the very same gate object into the new circuit, without going through add_gate, so its
    // controls and parameters survive untouched. Input and output then share that object. An exact
    // list is appended to directly; another container is asked for its own append.
    void pass(nb::handle gate) {
        nb::object gates = out.attr("gates");
        if (PyList_CheckExact(gates.ptr())) rt::check(PyList_Append(gates.ptr(), gate.ptr()) == 0);
        else gates.attr("append")(gate);
    }
    // All rules are exact up to a global phase (verified against the engine's
    // unitaries); gates are listed in the order they act.
    void h(nb::handle q) { lumora::ionq::h(*this, q); }
    void rz(nb::handle q, double angle) { lumora::ionq::rz(*this, q, angle); }
    void cnot(nb::handle c, nb::handle t) { lumora::ionq::cnot(*this, c, t); }
};

// Logs and nothing more: the caller passes the gate through and compilation goes on.
void warn_delegated(nb::handle gate_type, const char *detail) {
    logger.warning("Gate " + rt::str(gate_type) + detail + " not natively supported, delegating to IonQ compiler");
}

// The rotation angle as a number; false for an unbound symbolic Parameter.
bool read_angle(nb::handle params, double &angle) {
    nb::object value;
    // Missing parameters, like a missing "angle" below, count as an angle of 0.
    if (params.is_none()) return angle = 0.0, true;
    if (PyDict_Check(params.ptr())) {
        PyObject *v = PyDict_GetItemString(params.ptr(), "angle");
        if (!v && PyErr_Occurred()) throw nb::python_error();
        value = v ? nb::borrow(v) : nb::object(nb::float_(0.0));
    } else {
        value = params.attr("get")("angle", 0.0);
    }
    // A bound Parameter is replaced by its value. For an unbound one the function returns false
    // and leaves angle as it was, so the caller must not use it.
    if (lumora::circuit::is_parameter(value)) {
        value = value.attr("value");
        if (value.is_none()) return false;
    }
    angle = rt::to_double(value);
    return true;
}

LUMORA_ARGS(CircuitArgs, self, circuit);
// Builds a new circuit and leaves the list of gates in the input as it is. Three kinds of gate are
// passed through: those not in the table, those already native and those with controls. The
// remaining ones are replaced by a rule. Gates are handled in circuit order, which the result
// depends on.
nb::object compile_to_native_gates(Args &a) {
    nb::handle circuit = a[CircuitArgs::circuit];
    const Model &model = Model::get();
    Compiler c;
    c.out = model.circuit.get()("n_qubits"_a = circuit.attr("n_qubits"));
    c.add_gate = c.out.attr("add_gate");

    // The gate type is a Python object, so it is compared with each member in turn, and the
    // position found here gives the C++ kind for the switch.
    static const GateKind order[] = {GateKind::GPI, GateKind::GPI2, GateKind::MS,   GateKind::H,
                                     GateKind::X,   GateKind::Y,    GateKind::Z,    GateKind::RX,
                                     GateKind::RY,  GateKind::RZ,   GateKind::CNOT, GateKind::CZ};
    for (nb::handle gate : circuit.attr("gates")) {
        nb::object gt = gate.attr("gate_type");
        int found = -1;
        for (int i = 0; i < (int) std::size(order) && found < 0; ++i) {
            int r = PyObject_RichCompareBool(gt.ptr(), model.member(order[i]).ptr(), Py_EQ);
            rt::check(r >= 0);
            if (r == 1) found = i;
        }
        if (found < 0) {
            warn_delegated(gt, "");
            c.pass(gate);
            continue;
        }
        GateKind kind = order[found];
        if (kind == GateKind::GPI || kind == GateKind::GPI2 || kind == GateKind::MS) {
            c.pass(gate);
            continue;
        }
        // A rule for the bare gate would drop its extra controls.
        nb::object controls = gate.attr("controls");
        // An empty list of controls counts as none, so such a gate is still compiled.
        if (!controls.is_none() && truthy(controls)) {
            warn_delegated(gt, " with controls");
            c.pass(gate);
            continue;
        }
        nb::object targets = gate.attr("targets");
        // One-qubit rules read the first target. For CNOT and CZ it is the control, and the second
        // target is read in their own cases.
        nb::object q = targets[0];
        double angle = 0.0;
        if (kind == GateKind::RX || kind == GateKind::RY || kind == GateKind::RZ) {
            // The angle is read before a gate is emitted, so a rotation that cannot be compiled
            // leaves no half-finished sequence in the output.
            if (!read_angle(gate.attr("parameters"), angle)) {
                // An exact native form needs the value; the gate itself stays for IonQ.
                logger.warning("Gate " + rt::str(gt) + " has an unbound parameter, kept as is for IonQ compiler");
                c.pass(gate);
                continue;
            }
        }
        switch (kind) {
            case GateKind::H: c.h(q); break;
            case GateKind::X: lumora::ionq::x(c, q); break;
            case GateKind::Y: lumora::ionq::y(c, q); break;
            // GPI(0) acts as X and GPI(pi/2) as Y. X followed by Y is -i times Z, and the factor
            // is a global phase.
            case GateKind::Z:
                c.gpi(q, 0.0);
                c.gpi(q, kPi / 2);
                break;
            // GPI2(-pi/2) and GPI2(pi/2) are quarter turns about Y in opposite directions; between
            // them a turn about Z becomes one about X. RX(pi/2) comes out as GPI2(-pi/2), GPI(0),
            // GPI(pi/4), GPI2(pi/2). Swapping the outer two would reverse the sign of the angle.
            case GateKind::RX:
                c.gpi2(q, -kPi / 2);
                c.rz(q, angle);
                c.gpi2(q, kPi / 2);
                break;
            // The same scheme with quarter turns about X: GPI2(0) and GPI2(pi) turn in opposite
            // directions and carry the Z axis over to Y.
            case GateKind::RY:
                c.gpi2(q, 0.0);
                c.rz(q, angle);
                c.gpi2(q, kPi);
                break;
            case GateKind::RZ: c.rz(q, angle); break;
            case GateKind::CNOT: {
                nb::object t = targets[1];
                c.cnot(q, t);
                break;
            }
            case GateKind::CZ: {
                nb::object t = targets[1];
                lumora::ionq::cz(c, nb::handle(q), nb::handle(t));
                break;
            }
            default: break;
        }
    }
    return c.out;
}

nb::object unified_to_cirq(Args &a) { return a[CircuitArgs::circuit].attr("to_cirq")(); }

// ------------------------------------------------------------------ execute

// Refuses NaN/Inf values (plain or bound to a Parameter) and unbound symbols.
void scan_parameters(nb::handle circuit) {
    // Walks the whole circuit before raising, so that NaN and infinite values can be reported
    // together. They also take precedence: an unbound symbol is reported only when no such value
    // was found. The gate index in the messages counts from 0.
    nb::list bad;
    std::string unbound;
    Py_ssize_t index = 0;
    for (nb::handle gate : circuit.attr("gates")) {
        nb::object params = gate.attr("parameters");
        if (!params.is_none() && truthy(params)) {
            nb::object items = rt::steal_or_throw(PyMapping_Items(params.ptr()));
            for (nb::handle item : items) {
                nb::object name = item[0], value = item[1];
                nb::object number = value;
                if (lumora::circuit::is_parameter(value)) {
                    number = value.attr("value");
                    if (number.is_none()) {
                        // Just the first unbound symbol is kept for the message.
                        if (unbound.empty())
                            unbound = "Unbound parameter '" + rt::str(value.attr("name")) + "' in gate " +
                                      std::to_string(index) + " (" + rt::str(name) + "): bind a value before execution";
                        continue;
                    }
                }
                // numpy.float64 is a subclass of float, so such values are checked as well.
                if (!PyFloat_Check(number.ptr())) continue; // ints are never NaN or infinite
                double d = PyFloat_AS_DOUBLE(number.ptr());
                if (std::isnan(d) || std::isinf(d))
                    bad.append(nb::make_tuple(nb::int_(index), gate.attr("gate_type"), name, value));
            }
        }
        ++index;
    }
    if (length(bad) > 0) {
        // The message shows at most five entries, so a large broken circuit does not flood the
        // log.
        nb::object first = rt::steal_or_throw(PyList_GetSlice(bad.ptr(), 0, 5));
        std::string msg = "Invalid parameters (NaN/Inf) detected in circuit: " + rt::str(first);
        logger.error(msg);
        rt::raise_value_error(msg);
    }
    if (!unbound.empty()) {
        logger.error(unbound);
        rt::raise_value_error(unbound);
    }
}

nb::object sorted_list(nb::handle iterable) {
    // Works on a new list, so the iterable handed in keeps its order. Sorting uses Python's <, and
    // items that cannot be compared raise.
    nb::object l = rt::steal_or_throw(PySequence_List(iterable.ptr()));
    rt::check(PyList_Sort(l.ptr()) == 0);
    return l;
}

// cirq-ionq cannot serialise identities, which to_cirq puts on idle qubits.
nb::object without_identities(nb::handle cirq, nb::object circuit) {
    // Rebuilds as little as possible. A moment that loses nothing is reused, one that loses some
    // operations is made anew from the rest, and one that held identities alone disappears. If no
    // identity was found the original circuit is returned, not a copy.
    nb::object identity = cirq.attr("IdentityGate");
    nb::list moments;
    bool dropped_any = false;
    for (nb::handle moment : circuit) {
        nb::list keep;
        bool dropped = false;
        for (nb::handle op : moment) {
            nb::object gate = optional_attr(op, "gate");
            if (gate.is_valid() && rt::is_instance(gate, identity)) dropped = true;
            else keep.append(op);
        }
        dropped_any |= dropped;
        if (!dropped) moments.append(moment);
        else if (length(keep) > 0) moments.append(cirq.attr("Moment")(keep));
    }
    return dropped_any ? cirq.attr("Circuit")(moments) : circuit;
}

// Looks at the gate of each operation and stops at the first measurement. execute adds its own
// measurement only if this is false.
bool has_measurement(nb::handle cirq, nb::handle circuit) {
    nb::object measurement = cirq.attr("MeasurementGate");
    for (nb::handle moment : circuit)
        for (nb::handle op : moment)
            if (rt::is_instance(op.attr("gate"), measurement)) return true;
    return false;
}

// Every qubit 0..n-1 is measured, so bit i of a bitstring is always qubit i.
nb::object measured_qubits(nb::handle cirq, nb::object qubits, nb::handle circuit) {
    // Fills the gaps left by qubits on which no operation acts. With n_qubits 3 and operations on
    // qubits 0 and 2, the result is 0, 1 and 2, and the bitstrings have three characters instead
    // of two. When a qubit is not a LineQubit, or the circuit has no n_qubits, the list comes back
    // unchanged.
    nb::object line_qubit = cirq.attr("LineQubit");
    for (nb::handle q : qubits)
        if (!rt::is_instance(q, line_qubit)) return qubits;
    nb::object n_obj = optional_attr(circuit, "n_qubits");
    if (!n_obj.is_valid()) return qubits;
    long long n = lumora::circuit::n_qubits_of(circuit);
    // A set merges the two sources without duplicates and keeps a qubit numbered n or higher if
    // the circuit has one.
    nb::object all = rt::steal_or_throw(PySet_New(qubits.ptr()));
    for (long long i = 0; i < n; ++i) rt::check(PySet_Add(all.ptr(), line_qubit(i).ptr()) == 0);
    return sorted_list(all);
}

// Counts equal rows of the measurement array. The rows 01, 01 and 11 give the counts {"01": 2,
// "11": 1}, and with 4 shots the probabilities 0.5 and 0.25. The array is looked up under
// "result", the key of the measurement that execute adds; if it is missing, the error is logged
// and thrown on.
nb::object process_results(nb::handle self, nb::handle result, nb::handle shots, const std::string &job_id,
                           nb::dict metadata) {
    try {
        nb::object data = result.attr("measurements")["result"];
        nb::object unique = rt::numpy().attr("unique")(data, "axis"_a = 0, "return_counts"_a = true);
        nb::object rows = unique[0], counts = unique[1];
        // The divisor is the number of shots requested, not the number of rows received.
        nb::object probs = rt::steal_or_throw(PyNumber_TrueDivide(counts.ptr(), shots.ptr()));
        // tolist turns numpy values into plain Python numbers, so that str() of a measured bit is
        // "0" or "1".
        nb::object row_list = rows.attr("tolist")(), count_list = counts.attr("tolist")(),
                   prob_list = probs.attr("tolist")();
        nb::dict count_dict, prob_dict;
        Py_ssize_t n = length(row_list);
        for (Py_ssize_t i = 0; i < n; ++i) {
            std::string key;
            nb::object row = row_list[i];
            // The key is built column by column, so the qubit measured first is the leftmost
            // character.
            for (nb::handle v : row) key += rt::str(v);
            nb::str k(key.c_str(), key.size());
            count_dict[k] = rt::steal_or_throw(PyNumber_Long(nb::object(count_list[i]).ptr()));
            prob_dict[k] = rt::steal_or_throw(PyNumber_Float(nb::object(prob_list[i]).ptr()));
        }
        logger.info("Job " + job_id + " completed successfully");
        return S.api.execution_result.get()("counts"_a = count_dict, "probabilities"_a = prob_dict,
                                            "total_shots"_a = shots, "metadata"_a = metadata);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger.error("Failed to process results: " + scrub(rt::str(e.value()), self));
        throw;
    }
}

// Both spellings of "cancelled" count. A status that is neither here nor "completed" means that
// polling goes on.
bool is_failure_status(nb::handle status) {
    for (const char *s : {"failed", "cancelled", "canceled", "deleted"})
        if (equals(status, s)) return true;
    return false;
}

LUMORA_ARGS(ExecuteArgs, self, circuit, shots, parameters);
// Binds and checks the parameters, compiles if asked to, translates to Cirq, makes sure there is a
// measurement, submits and waits. Errors raised while submitting or waiting come out as
// RuntimeError; those from the preparation before and from process_results after keep their type.
// The compile, translate and cost steps are called through self, so a subclass can replace them.
nb::object execute(Args &a) {
    nb::handle self = a.self();
    if (!truthy(self.attr("_initialized"))) rt::raise_runtime_error("IonQHardwareBackend not initialized");
    nb::object circuit = nb::borrow(a[ExecuteArgs::circuit]);
    nb::object shots = nb::borrow(a[ExecuteArgs::shots]);
    nb::handle parameters = a[ExecuteArgs::parameters];
    // The signature admits a dict or None, which is what makes the unchecked size macro valid
    // here. An empty dict is treated like None.
    if (!parameters.is_none() && PyDict_GET_SIZE(parameters.ptr()) > 0)
        circuit = circuit.attr("bind_parameters")(parameters);
    // Comes after binding, so that bound values are seen, and before compilation, which would turn
    // a NaN angle into gate phases, and before submission.
    scan_parameters(circuit);

    nb::object use_native = self.attr("use_native_gates");
    if (truthy(use_native)) {
        circuit = self.attr("_compile_to_native_gates")(circuit);
        logger.info("Compiled to " + std::to_string(length(circuit.attr("gates"))) + " native gates");
    }
    nb::object translated = self.attr("_unified_to_cirq")(circuit);
    nb::object cirq = globals("cirq");
    // The qubits are gathered before the identities go: a qubit that carries nothing but an
    // identity would otherwise be missing from the list.
    nb::object qubits = sorted_list(translated.attr("all_qubits")());
    translated = without_identities(cirq, translated);
    if (!has_measurement(cirq, translated)) {
        // Takes the UnifiedCircuit and not the Cirq one, because n_qubits is read from it.
        qubits = measured_qubits(cirq, qubits, circuit);
        nb::object args = rt::steal_or_throw(PyList_AsTuple(qubits.ptr()));
        nb::dict kw;
        kw["key"] = "result";
        translated.attr("append")(rt::steal_or_throw(PyObject_Call(cirq.attr("measure").ptr(), args.ptr(), kw.ptr())));
    }
    Py_ssize_t n_measured = length(qubits);

    nb::object ops = rt::steal_or_throw(PySequence_List(translated.attr("all_operations")().ptr()));
    Py_ssize_t n_ops = length(ops);
    logger.info("Circuit debug: " + std::to_string(n_measured) + " qubits, " + std::to_string(n_ops) + " operations");
    nb::object measurement = cirq.attr("MeasurementGate");
    bool only_measurements = true;
    for (nb::handle op : ops)
        if (!rt::is_instance(op.attr("gate"), measurement)) {
            only_measurements = false;
            break;
        }
    // Logged only: the circuit is submitted all the same.
    if (only_measurements) logger.error("Circuit has no non-measurement operations!");
    logger.info("First 10 operations: " + rt::str(rt::steal_or_throw(PyList_GetSlice(ops.ptr(), 0, 10))));

    nb::object cost = self.attr("estimate_cost")(shots);
    nb::object target = self.attr("target");
    logger.info("Submitting job to " + rt::str(target) + " (shots=" + rt::str(shots) + ", estimated_cost=$" +
                rt::fixed(rt::to_double(cost), 4) + ")");

    std::string job_id;
    double queue_time = 0.0;
    nb::object result;
    // The SDK's requests end with the execution: its timeout bounds them all.
    nb::object cap_obj = optional_attr(self, "max_response_bytes");
    long long cap =
        cap_obj.is_valid() ? rt::as_int(cap_obj, "max_response_bytes") : lumora::net::kDefaultMaxResponseBytes;
    // A cap below 1 byte is refused before a request is made.
    if (cap < 1) rt::raise_value_error("max_response_bytes must be at least 1, got " + std::to_string(cap));
    // The upper bound of 10^7 seconds, about 116 days, keeps the conversion to clock ticks from
    // overflowing; a negative timeout becomes 0.
    double budget = std::clamp(rt::to_double(self.attr("timeout")), 0.0, 1e7);
    lumora::ionq::transport::Limits limits{
        lumora::net::Clock::now() +
            std::chrono::duration_cast<lumora::net::Clock::duration>(std::chrono::duration<double>(budget)),
        cap};
    // A named object on purpose: the limits hold while it lives, which is until execute returns,
    // and they cover the status polls and the fetching of results. A temporary would end at the
    // semicolon.
    lumora::ionq::transport::LimitScope limit_scope(limits);
    try {
        // The drawing is logged for up to four measured qubits, since it grows with the circuit.
        if (n_measured <= 4) logger.info("Submitting circuit:\n" + rt::str(translated));
        std::string name = "lumora_" + epoch_seconds();
        nb::object service = self.attr("service");
        // A service that can create jobs takes the polling path, so `timeout`
        // bounds the wait and a cancelled execution can cancel its job.
        nb::object submit = optional_attr(service, "create_job");
        if (!submit.is_valid()) submit = service.attr("run");
        nb::object target = self.attr("target");
        // Only a device name is sent with the job. For "simulator" and "qpu" the service's default
        // target already says the same.
        nb::object job = PyUnicode_Check(target.ptr()) && is_qpu_device(rt::str(target))
                             ? submit("circuit"_a = translated, "repetitions"_a = shots, "name"_a = rt::text(name),
                                      "target"_a = target)
                             : submit("circuit"_a = translated, "repetitions"_a = shots, "name"_a = rt::text(name));
        nb::object job_id_fn = optional_attr(job, "job_id");
        // The presence of job_id tells a job that must be polled from an answer that already holds
        // the results.
        if (job_id_fn.is_valid()) {
            job_id = rt::str(job_id_fn());
            nb::str id(job_id.c_str(), job_id.size());
            // Recorded before the wait, so the id can still be looked up after a failure, a
            // time-out or a cancellation.
            self.attr("_job_history").attr("append")(id);
            logger.info("Job submitted: " + job_id);
            nb::object timeout = self.attr("timeout");
            double timeout_s = rt::to_double(timeout);
            double interval = rt::to_double(self.attr("poll_interval"));
            // A steady clock, so a change of the system time neither shortens nor lengthens the
            // wait.
            auto start = std::chrono::steady_clock::now();
            try {
                for (;;) {
                    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    // A poll that starts late still asks once more, so a job that
                    // finished during the last sleep returns its result.
                    bool late = elapsed > timeout_s;
                    // Overwritten on each poll, so it ends as the time from submission to the poll
                    // that saw "completed"; running time is included.
                    queue_time = elapsed;
                    try {
                        nb::object status = job.attr("status")();
                        if (logger.enabled(rt::Logger::DEBUG))
                            logger.debug("Job " + job_id + " status: " + rt::str(status) +
                                         " (elapsed=" + rt::fixed(elapsed, 1) + "s)");
                        if (equals(status, "completed")) break;
                        if (is_failure_status(status)) rt::raise_runtime_error("Job " + job_id + " " + rt::str(status));
                    } catch (nb::python_error &e) {
                        // A RuntimeError ends the wait, and that includes the one raised just
                        // above for a failed job. Other ordinary exceptions are taken for passing
                        // trouble with the status request and lead to another poll, until the
                        // time-out. Cancellation and Ctrl-C are not ordinary exceptions and go
                        // straight out.
                        if (e.matches(PyExc_RuntimeError) || !e.matches(PyExc_Exception)) throw;
                        logger.warning("Status check failed: " + scrub(rt::str(e.value()), self) + ", retrying...");
                    }
                    // With a timeout of 300, a poll at 299 s may be followed by one at 304 s. That
                    // one still asks for the status, and only if the job is not done does it
                    // raise.
                    if (late)
                        rt::raise(PyExc_TimeoutError, "Job " + job_id + " did not complete within " + rt::str(timeout) +
                                                          "s. Check status at " + kConsoleHost);
                    sleep_released(interval);
                }
            } catch (nb::python_error &e) {
                // Cancelled or interrupted while waiting: stop the job where the SDK can.
                if (e.matches(PyExc_Exception)) throw;
                nb::object cancel = optional_attr(job, "cancel");
                if (cancel.is_valid()) {
                    // The pending error is moved aside so that a failing cancel() can be handled
                    // and logged without replacing it. It is then restored and thrown as a new
                    // python_error, because a bare throw would send on the emptied e.
                    nb::python_error pending = std::move(e);
                    try {
                        cancel();
                        logger.info("Job " + job_id + " cancelled");
                    } catch (nb::python_error &ce) {
                        logger.warning("Could not cancel job " + job_id + ": " + scrub(rt::str(ce.value()), self));
                    }
                    pending.restore();
                    throw nb::python_error();
                }
                throw;
            }
            // A list with a single entry is unwrapped; then to_cirq_result, where present, gives
            // the object with the measurements that process_results reads.
            result = job.attr("results")();
            // The SDK's results (one per circuit) become a cirq.Result.
            if (PyList_Check(result.ptr()) && length(result) == 1)
                result = nb::borrow(PyList_GET_ITEM(result.ptr(), 0));
            if (nb::object convert = optional_attr(result, "to_cirq_result"); convert.is_valid()) result = convert();
        } else {
            result = job;
            // This answer has no id of its own, so one is made from the time. It goes into the
            // metadata but not into the job history.
            job_id = "simulator_" + epoch_seconds();
            logger.info("Simulator execution completed (id: " + job_id + ")");
            queue_time = 0.0;
        }
    } catch (nb::python_error &e) {
        // Cancellation and Ctrl-C keep their type, which asyncio and the interpreter depend on.
        if (!e.matches(PyExc_Exception)) throw;
        std::string text = scrub(rt::str(e.value()), self);
        logger.error("Job submission/execution failed: " + text);
        // Callers need to catch just RuntimeError here, even for a time-out. The original
        // exception stays reachable as the context.
        raise_replacing(PyExc_RuntimeError, "Failed to execute on IonQ: " + text, e.value(), false);
    }

    nb::dict metadata;
    metadata["backend"] = "ionq";
    metadata["target"] = target;
    metadata["job_id"] = rt::text(job_id);
    metadata["shots"] = shots;
    metadata["num_qubits"] = nb::int_(n_measured);
    metadata["use_native_gates"] = use_native;
    metadata["estimated_cost_usd"] = cost;
    metadata["queue_time_seconds"] = nb::float_(queue_time);
    return process_results(self, result, shots, job_id, metadata);
}

// ------------------------------------------------------------------ batches

nb::object execute_sequential(nb::handle self, nb::handle circuits, nb::handle shots, nb::handle params) {
    // Runs the circuits one after another in the caller's thread. The first failure ends the
    // batch, and the results gathered up to then are not returned.
    Py_ssize_t n = length(circuits);
    logger.warning("Executing " + std::to_string(n) +
                   " circuits sequentially on IonQ. Consider using parallel execution for better performance.");
    nb::list results;
    nb::object run = self.attr("execute");
    for (Py_ssize_t i = 0; i < n; ++i) {
        logger.info("Executing circuit " + std::to_string(i + 1) + "/" + std::to_string(n));
        nb::object circuit = nb::borrow(PyList_GET_ITEM(circuits.ptr(), i));
        nb::object set = nb::borrow(PyList_GET_ITEM(params.ptr(), i));
        results.append(run(circuit, "shots"_a = shots, "parameters"_a = set));
        // A callee may shrink the lists it was handed; stop reading past the end.
        n = std::min(n, std::min(length(circuits), length(params)));
    }
    return results;
}

// Submits one call of execute per circuit to a thread pool and gathers the results as they finish.
// The first failure ends the gathering and is raised with the circuit's index, counted from 0.
nb::object execute_parallel(nb::handle self, nb::handle circuits, nb::handle shots, nb::handle params,
                            nb::handle max_workers) {
    Py_ssize_t n = length(circuits);
    // Without a given limit, 3 circuits get 3 threads and 40 get 10.
    nb::object workers =
        max_workers.is_none() ? nb::object(nb::int_(std::min<Py_ssize_t>(n, 10))) : nb::borrow(max_workers);
    logger.info("Executing " + std::to_string(n) + " circuits in parallel on IonQ (max_workers=" + rt::str(workers) +
                ", target=" + rt::str(self.attr("target")) + ")");
    std::vector<std::pair<Py_ssize_t, nb::object>> done;
    // ThreadPoolExecutor refuses a worker count of 0, which an empty batch would ask for by
    // default; it goes straight to the empty result.
    if (n > 0) {
        // Snapshot the inputs: a caller's list may change while the pool runs.
        std::vector<nb::object> items, sets;
        for (Py_ssize_t i = 0; i < n; ++i) {
            items.push_back(nb::borrow(PyList_GET_ITEM(circuits.ptr(), i)));
            sets.push_back(nb::borrow(PyList_GET_ITEM(params.ptr(), i)));
        }
        nb::object pool = S.thread_pool_executor.get()("max_workers"_a = workers);
        // Waits for the circuits still queued as well as for those running, since it does not ask
        // for the queued ones to be cancelled. After a failure the caller therefore sees the error
        // only when the rest has ended.
        auto shutdown = [&] { pool.attr("shutdown")("wait"_a = true); };
        try {
            nb::object submit = pool.attr("submit"), run = self.attr("execute");
            nb::dict index_of;
            // Maps each future to its input position, the only link back from a finished future to
            // its circuit.
            for (Py_ssize_t i = 0; i < n; ++i) index_of[submit(run, items[i], shots, sets[i])] = nb::int_(i);
            long long counter = 0;
            for (nb::handle future : S.as_completed.get()(index_of)) {
                nb::object idx = index_of[future];
                // Counts completions, while idx is the position in the input: circuit 7 may well
                // be the first to finish.
                ++counter;
                try {
                    nb::object r = future.attr("result")();
                    done.emplace_back(nb::cast<Py_ssize_t>(idx), r);
                    nb::object jid = r.attr("metadata").attr("get")("job_id", "N/A");
                    logger.info("Circuit " + std::to_string(counter) + "/" + std::to_string(n) +
                                " completed (circuit_id=" + rt::str(idx) + ", job_id=" + rt::str(jid) + ")");
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    std::string text = scrub(rt::str(e.value()), self);
                    std::string msg = "Circuit " + rt::str(idx) + " failed: " + text;
                    // The exception is passed to exc_info explicitly, because it was caught in C++
                    // and Python's logging would not find it as the current one.
                    logger.logger().attr("error")(rt::text(msg), "exc_info"_a = e.value());
                    raise_replacing(PyExc_RuntimeError,
                                    "Failed to execute circuit " + rt::str(idx) + "/" + std::to_string(n) + ": " + text,
                                    e.value(), true);
                }
            }
        } catch (nb::python_error &) {
            // The pool is shut down on the failure path too, so no worker is still using the
            // backend when the error reaches the caller.
            try {
                shutdown();
            } catch (nb::python_error &) {
                // The batch failure is the error the caller needs to see.
            }
            throw;
        }
        shutdown();
    }
    // Futures finish in no fixed order: if they arrive as 2, 0, 1, sorting by index puts the
    // results back in line with the input.
    std::stable_sort(done.begin(), done.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    nb::list results;
    for (auto &d : done) results.append(d.second);
    logger.info("Batch execution completed: " + std::to_string(done.size()) + " circuits executed successfully");
    return results;
}

LUMORA_ARGS(BatchArgs, self, circuits, shots, parameters, max_workers, use_parallel);
// Pairs each circuit with its own parameter set and picks the sequential or the parallel path.
// shots is shared by the whole batch.
nb::object execute_batch(Args &a) {
    using P = BatchArgs;
    nb::handle self = a.self();
    nb::handle circuits = a[P::circuits], shots = a[P::shots];
    nb::object params = nb::borrow(a[P::parameters]);
    Py_ssize_t n = length(circuits);
    // Without parameter sets each circuit is given None, so both paths can index the two lists
    // alike.
    if (params.is_none()) {
        nb::list nones;
        for (Py_ssize_t i = 0; i < n; ++i) nones.append(nb::none());
        params = nones;
    }
    Py_ssize_t m = length(params);
    if (n != m)
        rt::raise_value_error("Number of circuits (" + std::to_string(n) + ") must match number of parameter sets (" +
                              std::to_string(m) + ")");
    // A single circuit gains nothing from a pool and runs in the caller's thread. An empty batch
    // takes the parallel path by default and gives an empty list.
    if (!a.to_bool(P::use_parallel) || n == 1) return execute_sequential(self, circuits, shots, params);
    return execute_parallel(self, circuits, shots, params, a[P::max_workers]);
}

// ------------------------------------------------------------------ services and lifecycle

nb::object get_queue_status(Args &a) {
    // Makes no request: apart from the target the answer is fixed. An ordinary error is returned
    // as a dict with an "error" entry instead of being raised.
    try {
        nb::dict d;
        d["target"] = a.self().attr("target");
        d["status"] = "unknown";
        d["message"] = "Queue status not available via cirq-ionq SDK";
        return d;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string text = rt::str(e.value());
        logger.warning("Failed to get queue status: " + scrub(text, a.self()));
        nb::dict d;
        d["error"] = rt::text(text);
        return d;
    }
}

// Returns a new list, so a caller that edits it does not change the backend's own history.
nb::object get_job_history(Args &a) { return rt::steal_or_throw(PySequence_List(a.self().attr("_job_history").ptr())); }

// Empties the existing list in place. The ready flag is left alone, so the backend stays usable.
nb::object reset_history(Args &a) {
    a.self().attr("_job_history").attr("clear")();
    logger.info("IonQ backend state reset");
    return nb::none();
}

// Clears the flag that execute tests at its start, so a call already past that test runs to its
// end. The service object is kept.
nb::object close_backend(Args &a) {
    nb::setattr(a.self(), "_initialized", nb::bool_(false));
    logger.info("IonQ backend closed");
    return nb::none();
}

Coro initialize(Args) { co_return nb::none(); }

// execute() blocks (SDK requests, polling): it runs in the loop's default
// executor, so the loop stays free; cancelling the coroutine stops its waits at
// the next slice and cancels the job at IonQ.
LUMORA_ARGS(ExecuteCircuitArgs, self, circuit, shots);
// Takes its arguments by value: the coroutine's frame outlives the call that created it, and a
// reference could dangle after the first suspension.
Coro execute_circuit(Args a) {
    nb::object parameters = nb::none();
    // kwargs is valid only when extra keywords were given. Without "parameters" among them execute
    // gets None.
    if (a.kwargs.is_valid()) {
        PyObject *p = PyDict_GetItemString(a.kwargs.ptr(), "parameters");
        if (p) parameters = nb::borrow(p);
    }
    nb::object run = a.self().attr("execute");
    nb::object circuit = nb::borrow(a[ExecuteCircuitArgs::circuit]), shots = nb::borrow(a[ExecuteCircuitArgs::shots]);
    // Shared between the coroutine's side, which sets it on cancellation, and the worker, which
    // reads it. The work function holds its own copy, so the flag lives as long as the worker may
    // look at it.
    rt::CancelFlag flag = rt::make_cancel_flag();
    std::function<nb::object()> work = [run, circuit, shots, parameters, flag]() -> nb::object {
        // Executor threads are used again for other work. The destructor puts the old pointer back
        // on return and on error alike; without it a later task on the thread could read a flag
        // that no longer exists.
        struct Scope {
            const std::atomic<bool> *previous = t_cancel;
            ~Scope() { t_cancel = previous; }
        } scope;
        // From here on sleep_released, called deep inside execute on this same thread, can see the
        // cancellation.
        t_cancel = flag.get();
        return run(circuit, "shots"_a = shots, "parameters"_a = parameters);
    };
    nb::object future = rt::in_executor(std::move(work), flag);
    nb::object result = co_await std::move(future);
    co_return result;
}

// Calls close through self, so a subclass that overrides close() is closed its own way here too.
Coro close_async(Args a) {
    a.self().attr("close")();
    co_return nb::none();
}

// Gathers settings and table values without contacting the service, so "available" means that the
// backend has not been closed, not that IonQ can be reached.
nb::object get_backend_info(Args &a) {
    nb::handle self = a.self();
    nb::object target = self.attr("target");
    nb::object initialized = self.attr("_initialized");
    nb::dict d;
    std::string name = "ionq-" + rt::str(target);
    d["name"] = rt::text(name);
    d["type"] = is_qpu(target) ? "qpu" : "simulator";
    d["version"] = "1.0.0";
    d["target"] = target;
    d["max_qubits"] = table_entry(self, "MAX_QUBITS", nb::int_(25));
    d["use_native_gates"] = self.attr("use_native_gates");
    d["timeout"] = self.attr("timeout");
    d["poll_interval"] = self.attr("poll_interval");
    d["status"] = truthy(initialized) ? "available" : "not_initialized";
    d["job_history_count"] = nb::int_(length(self.attr("_job_history")));
    return d;
}

// Returns the same flag that execute tests; no request is made.
nb::object is_available(Args &a) { return a.self().attr("_initialized"); }

LUMORA_ARGS(CreateArgs, api_key, target, use_native_gates, timeout);
// Looks the class up in the module at call time, so a class put in its place is used. The poll
// interval is left to the constructor's default.
nb::object create_trapline(Args &a) {
    using P = CreateArgs;
    return globals(kClass)("api_key"_a = a[P::api_key], "target"_a = a[P::target],
                           "use_native_gates"_a = a[P::use_native_gates], "timeout"_a = a[P::timeout]);
}

// ------------------------------------------------------------------ module

const char *kModuleDoc = "IonQ Hardware QPU Backend.\n\n"
                         "Production integration with IonQ's trapped-ion quantum computers through the\n"
                         "cirq-ionq SDK. Circuits are compiled to IonQ's native gates (GPI, GPI2 and the\n"
                         "Molmer-Sorensen gate MS), which act with all-to-all connectivity between the\n"
                         "ions, and run on IonQ's cloud simulator or on the Aria and Forte QPUs\n"
                         "(targets \"simulator\", \"qpu.aria-1\", \"qpu.aria-2\", \"qpu.forte-1\").";

// Describes the switch in compile_to_native_gates and the rules it calls; a changed rule has to be
// changed here as well. As an example of the notation, RZ(pi/2) is GPI(0) followed by GPI(pi/4).
const char *kCompileDoc = "Compile standard gates to IonQ native gates.\n\n"
                          "Each rule is exact up to a global phase (phases in radians, gates in the\n"
                          "order they act):\n"
                          "    H  = GPI2(pi/2) . GPI(0)\n"
                          "    X  = GPI(0)\n"
                          "    Y  = GPI(pi/2)\n"
                          "    Z  = GPI(0) . GPI(pi/2)\n"
                          "    RX(t) = GPI2(-pi/2) . GPI(0) . GPI(t/2) . GPI2(pi/2)\n"
                          "    RY(t) = GPI2(0) . GPI(0) . GPI(t/2) . GPI2(pi)\n"
                          "    RZ(t) = GPI(0) . GPI(t/2)\n"
                          "    CNOT = sequence of GPI2 + MS gates (MS with theta pi/4)\n"
                          "    CZ   = H on target, CNOT, H on target\n"
                          "GPI, GPI2 and MS pass through unchanged; other gates (and gates with extra\n"
                          "controls or an unbound angle) pass through with a warning, for IonQ's own\n"
                          "compiler.";

} // namespace

LUMORA_MODULE(trelliqa, m) {
    globals.bind(m);
    m.attr("__doc__") = kModuleDoc;
    lumora::backends::publish_common(m, logger, {"Dict", "List", "Optional", "Tuple", "Any"});
    m.attr("time") = rt::import("time");

    bool has_ionq = false;
    // cirq_ionq is tried only once cirq was found, and HAS_IONQ is true only when both are there.
    // If one is missing the module still loads, and the constructor reports it.
    if (nb::object cirq = rt::probe_import("cirq"); cirq.is_valid()) {
        m.attr("cirq") = cirq;
        if (nb::object ionq = rt::probe_import("cirq_ionq"); ionq.is_valid()) {
            m.attr("ionq") = ionq;
            has_ionq = true;
        }
    }
    m.attr("HAS_IONQ") = nb::bool_(has_ionq);

    lumora::backends::publish_core(m);
    // Must come before the class is built, because the base class is taken from S.api.
    S.api.load();
    S.api.publish(m, {"QuantumBackend", "BackendType", "BackendCapabilities", "ExecutionResult"});

    nb::object futures = rt::import("concurrent.futures");
    S.thread_pool_executor.set(futures.attr("ThreadPoolExecutor"));
    S.as_completed.set(futures.attr("as_completed"));
    Model::get();

    // Prices are in US dollars per shot. Both tables are keyed by the full target name, so a new
    // device needs an entry in each; until then table_entry's defaults apply, 0.0 for the price
    // and 25 for the qubits.
    nb::dict cost, max_qubits;
    cost["simulator"] = 0.0;
    cost["qpu.aria-1"] = 0.0003;
    cost["qpu.aria-2"] = 0.0003;
    cost["qpu.forte-1"] = 0.00035;
    max_qubits["simulator"] = 29;
    max_qubits["qpu.aria-1"] = 25;
    max_qubits["qpu.aria-2"] = 25;
    max_qubits["qpu.forte-1"] = 32;

    rt::ClassBuilder cb(m, kClass, {S.api.base()},
                        "Backend for IonQ's trapped-ion QPUs and cloud simulator, through cirq-ionq.\n\n"
                        "Circuits (UnifiedCircuit) are bound, optionally compiled to the native gates\n"
                        "GPI, GPI2 and MS, submitted as one job each and returned as ExecutionResults\n"
                        "whose bitstrings put qubit 0 leftmost.");
    cb.attr("COST_PER_SHOT", cost)
        .attr("MAX_QUBITS", max_qubits)
        .method("__init__",
                rt::sig<InitArgs>({Arg("api_key", Kind::Str), Arg("target", Kind::Str).def("simulator"),
                                   Arg("use_native_gates", Kind::Bool).def(true), Arg("timeout", Kind::Int).def(300),
                                   Arg("poll_interval", Kind::Float).def(5.0)}),
                backend_init, "Create the backend and its cirq-ionq Service for `target`.")
        .method("get_capabilities", {}, get_capabilities, "Capabilities of the target (no network access).")
        .method("_unified_to_cirq", rt::sig<CircuitArgs>({Arg("circuit")}), unified_to_cirq,
                "Translate a UnifiedCircuit with its to_cirq().")
        .method("_compile_to_native_gates", rt::sig<CircuitArgs>({Arg("circuit")}), compile_to_native_gates,
                kCompileDoc)
        .method("execute",
                rt::sig<ExecuteArgs>(
                    {Arg("circuit"), Arg("shots", Kind::Int).def(1000), Arg("parameters", Kind::Dict).none()}),
                execute, "Run one circuit as an IonQ job and return its ExecutionResult.")
        .method("execute_batch",
                rt::sig<BatchArgs>({Arg("circuits", Kind::List), Arg("shots", Kind::Int).def(1000),
                                    Arg("parameters", Kind::List).none(), Arg("max_workers", Kind::Int).none(),
                                    Arg("use_parallel", Kind::Bool).def(true)}),
                execute_batch,
                "Run circuits as separate jobs (on a thread pool unless use_parallel is false); "
                "results come in input order.")
        .method("estimate_cost", rt::sig<CostArgs>({Arg("shots", Kind::Int)}), estimate_cost,
                "Estimated price of one job in US dollars.")
        .method("get_queue_status", {}, get_queue_status, "Queue status (not available through cirq-ionq).")
        .method("get_job_history", {}, get_job_history, "Ids of the polled jobs, in submission order.")
        .method("reset", {}, reset_history, "Forget the job history.")
        .method("close", {}, close_backend, "Mark the backend closed; execute refuses to run afterwards.")
        .coroutine("initialize", {}, initialize, "Nothing to do: the constructor created the service.")
        .coroutine_va("execute_circuit",
                      rt::sig<ExecuteCircuitArgs>({Arg("circuit"), Arg("shots", Kind::Int).def(1000)}), false, true,
                      execute_circuit,
                      "Run execute() inside the coroutine (keyword `parameters` is bound; others ignored).")
        .method("get_backend_info", {}, get_backend_info, "Descriptive information about the backend.")
        .method("is_available", {}, is_available, "Whether the backend is open.")
        .coroutine("close_async", {}, close_async, "Close the backend.");
    nb::object cls = cb.build();

    nb::dict annotations;
    annotations["api_key"] = nb::handle((PyObject *) &PyUnicode_Type);
    annotations["target"] = nb::handle((PyObject *) &PyUnicode_Type);
    annotations["use_native_gates"] = nb::handle((PyObject *) &PyBool_Type);
    annotations["timeout"] = nb::handle((PyObject *) &PyLong_Type);
    annotations["poll_interval"] = nb::handle((PyObject *) &PyFloat_Type);
    // Taken from the class's __dict__ to reach the stored function itself, not what attribute
    // access on the class would return.
    nb::setattr(cls.attr("__dict__")["__init__"], "__annotations__", annotations);

    rt::def(m, "create_trapline",
            rt::sig<CreateArgs>({Arg("api_key", Kind::Str), Arg("target", Kind::Str).def("simulator"),
                                 Arg("use_native_gates", Kind::Bool).def(true), Arg("timeout", Kind::Int).def(300)}),
            create_trapline, "Create an IonQHardwareBackend (poll interval 5.0 seconds).");
}
