/*
 * Turns Python circuit objects into engine circuits and ties the engine to the Python process
 * around it. Both converters read the qubit count, walk the gate list, map gate types to engine
 * kinds and have the engine validate the result, reporting a rejected circuit as a Python
 * ValueError. One accepts a resolver that may claim parameter values; the other can report the
 * measured qubits. The rest sets up process-wide hooks (LAPACK look-up, shared worker pool, core
 * count, fork handler) once per module copy. Constructing a PythonStop triggers that setup, and
 * its poll lets running engine work notice cancellation and Python signals.
 */
#include <lumora/circuit/convert.hpp>
#include <lumora/circuit/gates.hpp>
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/pyops.hpp>
#include <lumora/engine/density.hpp>
#include <lumora/engine/parallel.hpp>

#include <algorithm>
#include <numbers>
#include <string>
#include <utility>

namespace lumora::circuit {

namespace {

// GateKind (GateType order) -> engine kind.
constexpr engine::Kind kEngineKind[kNumGateKinds] = {
    engine::Kind::H,   engine::Kind::X,    engine::Kind::Y,  engine::Kind::Z,    engine::Kind::S,    engine::Kind::T,
    engine::Kind::RX,  engine::Kind::RY,   engine::Kind::RZ, engine::Kind::CNOT, engine::Kind::CZ,   engine::Kind::SWAP,
    engine::Kind::GPI, engine::Kind::GPI2, engine::Kind::MS, engine::Kind::CCX,  engine::Kind::CSWAP};

// The narrowing to int is lossless for indices below n_qubits, because convert has already capped
// that count before calling this.
std::vector<int> qubits(nb::handle value, long long n_qubits) {
    std::vector<long long> read;
    read_qubits(value, n_qubits, read);
    return std::vector<int>(read.begin(), read.end());
}

// One named gate parameter: its key in the gate's parameter dict and the fallback handed to
// param_value.
struct Slot {
    const char *key;
    double dflt;
};
constexpr Slot kAngle[] = {{"angle", 0.0}};
constexpr Slot kPhi[] = {{"phi", 0.0}};
// Position in this table is the index into op.params, so theta lands in params[2]. Reordering the
// entries would change which angle the engine reads.
constexpr Slot kMs[] = {{"phi0", 0.0}, {"phi1", 0.0}, {"theta", std::numbers::pi / 4}};

// The parameter slots of an engine kind, in engine parameter order.
std::pair<const Slot *, int> slots_of(engine::Kind k) {
    switch (k) {
        case engine::Kind::RX:
        case engine::Kind::RY:
        case engine::Kind::RZ: return {kAngle, 1};
        case engine::Kind::GPI:
        case engine::Kind::GPI2: return {kPhi, 1};
        case engine::Kind::MS: return {kMs, 3};
        // A count of 0 keeps the loop in convert from touching the null pointer.
        default: return {nullptr, 0};
    }
}

// PyDict_GetItemString in convert needs a real dict. None is let through and leaves each slot to
// param_value.
void check_params_type(nb::handle params) {
    if (!params.is_none() && !PyDict_Check(params.ptr()))
        rt::raise_type_error(std::string("Gate parameters must be a dict or None, got ") +
                             Py_TYPE(params.ptr())->tp_name);
}

// A null resolve means that parameters are read directly. With a resolver, each slot present in
// the dict is offered to it first, and param_value handles what it declines.
engine::Circuit convert(nb::handle circuit, const SlotResolver *resolve) {
    long long n = n_qubits_of(circuit);
    // The cap comes before the cast to int below, so an oversized count is rejected rather than
    // truncated.
    if (n > engine::kMaxQubits) rt::raise_value_error("Cannot simulate a circuit of " + std::to_string(n) + " qubits");
    engine::Circuit c;
    c.n_qubits = (int) n;
    // A snapshot: reading a parameter may run Python code that edits the list.
    nb::object gates = rt::steal_or_throw(PySequence_List(circuit.attr("gates").ptr()));
    for (nb::handle g : gates) {
        nb::object gate_type = g.attr("gate_type");
        int k = kind_index(gate_type);
        if (k < 0) rt::raise_value_error("Unsupported gate type: " + rt::str(gate_type));
        engine::Op op;
        op.kind = kEngineKind[k];
        op.targets = qubits(g.attr("targets"), n);
        op.controls = qubits(g.attr("controls"), n);
        nb::object params = g.attr("parameters");
        // This runs before the slots are looked up, so with a resolver even a gate without
        // parameters is rejected if its parameters are, say, a list.
        if (resolve) check_params_type(params);
        const auto [slots, count] = slots_of(op.kind);
        for (int s = 0; s < count; ++s) {
            const Slot &slot = slots[s];
            if (resolve && !params.is_none()) {
                PyObject *raw = PyDict_GetItemString(params.ptr(), slot.key); // borrowed
                if (!raw && PyErr_Occurred()) throw nb::python_error();
                if (raw) {
                    // Takes a reference of its own, because the borrowed one could die if that
                    // Python code removed the entry from the dict.
                    nb::object value = nb::borrow(raw); // the resolver may run Python code
                    // The op is not yet appended, so c.ops.size() is the index it will have: 2 for
                    // the third gate. An empty result means the resolver declined, and the slot
                    // falls through to param_value.
                    if (std::optional<double> d = (*resolve)(c.ops.size(), s, slot.key, value)) {
                        op.params[s] = *d;
                        continue;
                    }
                }
            }
            op.params[s] = param_value(params, slot.key, slot.dflt);
        }
        c.ops.push_back(std::move(op));
    }
    // Engine exceptions are plain C++ ones; they are translated here so that Python callers see a
    // ValueError with the same text.
    try {
        engine::validate(c);
    } catch (const std::exception &e) {
        rt::raise_value_error(e.what());
    }
    return c;
}

} // namespace

engine::Circuit to_engine(nb::handle circuit) { return convert(circuit, nullptr); }
engine::Circuit to_engine(nb::handle circuit, const SlotResolver &resolve) { return convert(circuit, &resolve); }

namespace {

// Interface GateType values, in the interface's definition order.
enum class Iface : int { Hadamard, PauliX, PauliY, PauliZ, RX, RY, RZ, Phase, CNOT, CZ, SWAP, S, T, Toffoli, Measure };
// The enum, the value strings and the kind table below are parallel: one index selects the same
// gate in all three, so a new gate must be inserted at the same place in each.
constexpr int kNumIface = 15;
constexpr const char *kIfaceValues[kNumIface] = {"hadamard", "pauli_x", "pauli_y", "pauli_z", "rx",
                                                 "ry",       "rz",      "phase",   "cnot",    "cz",
                                                 "swap",     "s",       "t",       "toffoli", "measure"};
// The final entry, for Measure, only fills the table, since interface_to_engine skips measurements
// before it looks up a kind.
constexpr engine::Kind kIfaceKind[kNumIface] = {
    engine::Kind::H,    engine::Kind::X,  engine::Kind::Y, engine::Kind::Z,    engine::Kind::RX,
    engine::Kind::RY,   engine::Kind::RZ, engine::Kind::P, engine::Kind::CNOT, engine::Kind::CZ,
    engine::Kind::SWAP, engine::Kind::S,  engine::Kind::T, engine::Kind::CCX,  engine::Kind::I};

// Caches the Python enum class and its members so that gate types can be matched by pointer. The
// first use imports a Python module, so the GIL must be held.
struct IfaceModel {
    rt::Immortal gate_type;
    rt::Immortal members[kNumIface];
    static IfaceModel &get() {
        static IfaceModel m;
        if (!m.gate_type) {
            nb::object gt = rt::import("lumora.backends.quantum_backend_interface").attr("GateType");
            for (int i = 0; i < kNumIface; ++i) m.members[i].set(gt(kIfaceValues[i]));
            // Set last because it doubles as the "ready" mark: if the import or a member look-up
            // throws, the next call starts again.
            m.gate_type.set(gt);
        }
        return m;
    }
};

// Tries identity with the enum members first, then accepts a plain string of the same value: "cz"
// gives 9, which selects Kind::CZ. Anything else gives -1.
int iface_index(nb::handle gate_type) {
    const IfaceModel &m = IfaceModel::get();
    for (int i = 0; i < kNumIface; ++i)
        if (gate_type.ptr() == m.members[i].ptr()) return i;
    if (!PyUnicode_Check(gate_type.ptr())) return -1;
    for (int i = 0; i < kNumIface; ++i)
        if (PyUnicode_CompareWithASCIIString(gate_type.ptr(), kIfaceValues[i]) == 0) return i;
    return -1;
}

} // namespace

// With measured null, measurements are dropped. Otherwise it receives the measured qubits in
// ascending order without duplicates, and it is left untouched if conversion fails.
engine::Circuit interface_to_engine(nb::handle circuit, std::vector<int> *measured) {
    long long n = n_qubits_of(circuit);
    if (n > engine::kMaxQubits) rt::raise_value_error("Cannot simulate a circuit of " + std::to_string(n) + " qubits");
    engine::Circuit c;
    c.n_qubits = (int) n;
    // One flag per qubit merges repeated measurements: measuring [2], then [0], then [2] again
    // yields {0, 2}.
    std::vector<bool> marked(measured ? (size_t) n : 0, false);
    size_t index = 0;
    for (nb::handle g : circuit.attr("gates")) {
        nb::object gate_type = g.attr("gate_type");
        int k = iface_index(gate_type);
        if (k < 0) rt::raise_value_error("Unsupported gate type: " + rt::str(gate_type));
        std::vector<long long> read;
        read_qubits(g.attr("qubits"), n, read);
        const Iface kind = (Iface) k;
        if (kind == Iface::Measure) {
            if (measured) {
                // A measurement that lists no qubits measures the whole register.
                if (read.empty()) std::fill(marked.begin(), marked.end(), true);
                for (long long q : read) marked[(size_t) q] = true;
            }
            // Measurements add no op, so index can run ahead of c.ops.size(); error messages need
            // the position in the caller's list.
            ++index;
            continue;
        }
        engine::Op op;
        op.kind = kIfaceKind[k];
        int want = engine::target_count(op.kind);
        // All of the gate's qubits go into targets in list order and controls stays empty, so the
        // list length must match the kind's target count exactly.
        if ((int) read.size() != want)
            rt::raise_value_error("Gate " + std::to_string(index) + " (" + kIfaceValues[k] + ") acts on " +
                                  std::to_string(want) + " qubit" + (want == 1 ? "" : "s") + ", got " +
                                  std::to_string(read.size()));
        op.targets.assign(read.begin(), read.end());
        if (engine::param_count(op.kind) == 1) {
            nb::object params = g.attr("parameters");
            // Here the angle is mandatory, whereas convert passes a default. Parameters that are
            // not a dict count as having none, and a negative result is a failed look-up rather
            // than a missing key.
            int has = PyDict_Check(params.ptr()) ? PyDict_Contains(params.ptr(), nb::str("angle").ptr()) : 0;
            rt::check(has >= 0);
            if (!has)
                rt::raise_value_error("Gate " + std::to_string(index) + " (" + kIfaceValues[k] +
                                      ") needs an 'angle' parameter");
            op.params[0] = param_value(params, "angle", 0.0);
        }
        try {
            engine::validate(op, c.n_qubits);
        } catch (const std::exception &e) {
            // Named by its place in the gate list, which counts MEASURE gates too.
            rt::raise_value_error("Gate " + std::to_string(index) + " (" + kIfaceValues[k] + "): " + e.what());
        }
        c.ops.push_back(std::move(op));
        ++index;
    }
    if (measured) {
        measured->clear();
        for (int q = 0; q < (int) n; ++q)
            if (marked[(size_t) q]) measured->push_back(q);
    }
    return c;
}

namespace {

// scipy's LAPACK (the one numpy links as well), asked for on the first large
// eigenproblem. Runs on the engine's calling thread without the GIL.
constexpr const char *kPoolCapsule = "lumora._engine.pool";

// Returns null when the routine cannot be found. It takes the GIL itself because the engine calls
// it from a thread that does not hold it.
engine::ZheevdFn scipy_zheevd() {
    PyGILState_STATE gil = PyGILState_Ensure();
    engine::ZheevdFn f = nullptr;
    {
        // A failed look-up only means no scipy; an error already pending stays the one raised.
        rt::PendingError pending;
        if (PyObject *mod = PyImport_ImportModule("scipy.linalg.cython_lapack")) {
            if (PyObject *capi = PyObject_GetAttrString(mod, "__pyx_capi__")) {
                // mod and capi are owned references and are released below; cap is borrowed from
                // the dict and must not be.
                PyObject *cap = PyDict_Check(capi) ? PyDict_GetItemString(capi, "zheevd") : nullptr;
                // PyCapsule_GetPointer fails on a name mismatch, so the capsule's own name is
                // passed back to it.
                if (cap && PyCapsule_CheckExact(cap))
                    f = reinterpret_cast<engine::ZheevdFn>(PyCapsule_GetPointer(cap, PyCapsule_GetName(cap)));
                Py_DECREF(capi);
            }
            Py_DECREF(mod);
        }
        // Drops errors from the look-up before pending goes out of scope. The inner block ends
        // ahead of PyGILState_Release, so that cleanup still has the GIL.
        PyErr_Clear();
    }
    PyGILState_Release(gil);
    return f;
}

// Set in the module that publishes the pool, so that it does not import itself to join its own
// workers.
bool g_pool_owner = false;

// Sends this copy's parallel regions to the pool lumora._engine published, so
// the process has one set of workers whatever module simulates.
void join_engine_pool() {
    if (g_pool_owner || engine::pool_is_shared()) return;
    try {
        nb::object cap = nb::module_::import_("lumora._engine").attr("_pool");
        // The name must match the one given at publication. On a mismatch the call returns null
        // with a Python error set, which is cleared below.
        void *table = PyCapsule_GetPointer(cap.ptr(), kPoolCapsule);
        if (table) engine::share_pool(static_cast<const engine::PoolTable *>(table));
        else PyErr_Clear();
    } catch (const std::exception &) {
        // Without it this module's copy keeps a pool of its own.
    }
}

} // namespace

void publish_engine_pool(nb::module_ &m) {
    // Must be set before this module's first install_engine_hooks, whose single call to
    // join_engine_pool reads it.
    g_pool_owner = true;
    m.attr("_pool") = nb::capsule(static_cast<const void *>(engine::own_pool()), kPoolCapsule);
}

void install_engine_hooks() {
    // The engine is linked into every module that uses it: each copy gets
    // its hooks on the first call from that module. GIL held.
    static bool done = false;
    if (done) return;
    // Marked before the work starts, so a nested call during the imports returns at once and a
    // failed setup is not repeated.
    done = true;
    engine::set_lapack_provider(&scipy_zheevd);
    join_engine_pool();
    try {
        nb::module_ os = nb::module_::import_("os");
        // The affinity set counts the cores this process may use: 4 if it is confined to 4 of 16.
        // The cpu_count fallback can return None, hence the check below.
        nb::object cores = nb::hasattr(os, "sched_getaffinity")
                               ? nb::object(nb::int_(nb::len(os.attr("sched_getaffinity")(0))))
                               : os.attr("cpu_count")();
        if (!cores.is_none()) engine::set_available_cores(nb::cast<int>(cores));
        if (nb::hasattr(os, "register_at_fork")) {
            // Only the forking thread survives in a child process, so the engine has to be told
            // that its workers are gone.
            nb::object hook = nb::cpp_function([] { engine::after_fork_in_child(); });
            nb::dict kwargs;
            kwargs["after_in_child"] = hook;
            os.attr("register_at_fork")(**kwargs);
        }
    } catch (const std::exception &) {
        // Without them the engine still works: hardware_concurrency() cores,
        // and a child process runs single-threaded.
    }
}

PythonStop::PythonStop(const std::atomic<bool> *cancel_flag)
    : cancel(cancel_flag), next(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)) {
    install_engine_hooks();
}

// The cancel flag is read on each call, but the GIL is taken at most once per 50 ms, which keeps
// frequent polling cheap. Relaxed order is enough for the flag's own value.
bool PythonStop::poll(void *self) {
    auto *s = static_cast<PythonStop *>(self);
    if (s->cancel && s->cancel->load(std::memory_order_relaxed)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < s->next) return false;
    s->next = now + std::chrono::milliseconds(50);
    nb::gil_scoped_acquire gil;
    // Handlers run on the main thread only; elsewhere this is a no-op.
    return PyErr_CheckSignals() != 0;
}

// A signal handler that raised leaves its exception pending after poll returns true, and that one
// is thrown. With nothing pending, the stop came from the cancel flag and becomes asyncio's
// CancelledError.
void raise_interrupted() {
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object cancelled = nb::module_::import_("asyncio").attr("CancelledError");
    rt::raise(cancelled.ptr(), "engine work cancelled");
}

} // namespace lumora::circuit
