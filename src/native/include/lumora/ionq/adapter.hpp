// Pieces shared by the IonQ SDK adapters (mosslink, kitelink, trapline): shot
// records to counts, the descriptors both adapters report, their set-up and
// failure handling, secrets kept out of messages and provider-side
// cancellation of an abandoned job.
#pragma once
#include <lumora/backends/interface.hpp>
#include <lumora/net/redact.hpp>
#include <lumora/runtime/runtime.hpp>

#include <Python.h>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumora::ionq {
namespace nb = nanobind;
namespace rt = lumora::rt;

// ------------------------------------------------------------------ counts

// Distinct bitstrings in order of first occurrence with their counts.
class Tally {
public:
    void add(std::string &&key) {
        auto [it, fresh] = index_.try_emplace(std::move(key), keys_.size());
        if (fresh) {
            keys_.push_back(&it->first);
            counts_.push_back(1);
        } else {
            ++counts_[it->second];
        }
    }
    // {bitstring: count} and {bitstring: count / total_shots} (Python true
    // division, so a zero total with records raises ZeroDivisionError).
    std::pair<nb::dict, nb::dict> dicts(nb::handle total_shots) const {
        nb::dict counts, probs;
        for (size_t i = 0; i < keys_.size(); ++i) {
            nb::str k(keys_[i]->data(), keys_[i]->size());
            nb::object c = rt::steal_or_throw(PyLong_FromSize_t(counts_[i]));
            counts[k] = c;
            probs[k] = rt::steal_or_throw(PyNumber_TrueDivide(c.ptr(), total_shots.ptr()));
        }
        return {std::move(counts), std::move(probs)};
    }

private:
    std::unordered_map<std::string, size_t> index_;
    std::vector<const std::string *> keys_; // node addresses are stable
    std::vector<size_t> counts_;
};

inline void append_decimal(std::string &key, long long v) {
    if (v >= 0 && v <= 9) key.push_back(char('0' + v));
    else key += std::to_string(v);
}

// One record: int() of every value, written in decimal, joined.
inline void append_record(std::string &key, nb::handle record) {
    nb::object it = rt::steal_or_throw(PyObject_GetIter(record.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object value = nb::steal(raw);
        nb::object as_int = PyLong_CheckExact(raw) ? value : rt::steal_or_throw(PyNumber_Long(raw));
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow) key += rt::str(as_int);
        else append_decimal(key, v);
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// Counts the records of a 2-D integer/bool numpy array straight from its buffer;
// false when `records` is not such an array (the caller walks it generically).
inline bool tally_array(nb::handle records, Tally &tally) {
    nb::handle np = rt::numpy();
    if (!rt::is_instance(records, np.attr("ndarray"))) return false;
    nb::object shape = records.attr("shape");
    if (rt::length(shape) != 2) return false;
    std::string kind = rt::str(records.attr("dtype").attr("kind"));
    if (kind != "b" && kind != "i" && kind != "u") return false;
    if (kind == "u" && nb::cast<long long>(records.attr("dtype").attr("itemsize")) >= 8) return false;
    nb::object arr = np.attr("ascontiguousarray")(records, nb::arg("dtype") = "int64");
    Py_buffer view;
    rt::check(PyObject_GetBuffer(arr.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_ND) == 0);
    struct Release {
        Py_buffer *v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (view.ndim != 2 || view.itemsize != 8) return false;
    const Py_ssize_t rows = view.shape[0], cols = view.shape[1];
    const auto *data = static_cast<const long long *>(view.buf);
    std::string key;
    for (Py_ssize_t r = 0; r < rows; ++r) {
        key.clear();
        const long long *row = data + r * cols;
        for (Py_ssize_t c = 0; c < cols; ++c) append_decimal(key, row[c]);
        tally.add(std::string(key));
        if ((r & 0xFFFF) == 0xFFFF && PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    return true;
}

// Counts an iterable of shot records (each an iterable of bit values).
inline Tally tally_records(nb::handle records) {
    Tally tally;
    if (tally_array(records, tally)) return tally;
    nb::object it = rt::steal_or_throw(PyObject_GetIter(records.ptr()));
    std::string key;
    size_t n = 0;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object record = nb::steal(raw);
        key.clear();
        append_record(key, record);
        tally.add(std::string(key));
        if ((++n & 0xFFFF) == 0 && PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return tally;
}

// An integer outcome as an n-bit string, most significant bit (qubit 0) first.
inline nb::object bit_key(nb::handle key, long long width) {
    if (!PyLong_Check(key.ptr())) return nb::borrow(key);
    nb::object text = rt::steal_or_throw(PyNumber_ToBase(key.ptr(), 2)); // "0b101" / "-0b1"
    std::string s = rt::str(text);
    if (s.rfind("0b", 0) != 0) return nb::borrow(key); // negative: not a basis state, keep as is
    s.erase(0, 2);
    if ((long long) s.size() < width) s.insert(0, (size_t) (width - (long long) s.size()), '0');
    return nb::str(s.c_str(), s.size());
}

// ------------------------------------------------------------------ secrets

// The API key never reaches a log line or a message we build, even when a
// foreign error text echoes it.
inline std::string error_text(const nb::python_error &e, nb::handle self) {
    return net::scrubbed_text(e.value(), self);
}

// Logs an Exception-class failure as `prefix` + its scrubbed text; the caller
// rethrows (anything outside Exception goes on unlogged).
inline void log_error(rt::Logger &logger, const char *prefix, const nb::python_error &e, nb::handle self) {
    if (e.matches(PyExc_Exception)) logger.error(prefix + error_text(e, self));
}

// Raises `type(message)` with the replaced exception as its context only.
[[noreturn]] inline void raise_replacing(PyObject *type, const std::string &message, nb::handle replaced) {
    nb::object exc = rt::steal_or_throw(PyObject_CallOneArg(type, nb::str(message.c_str(), message.size()).ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(replaced.ptr()));
    PyErr_Restore(Py_NewRef(type), exc.release().ptr(), nullptr);
    throw nb::python_error();
}

inline bool is_cancelled_error(const nb::python_error &e) {
    static rt::Immortal cancelled;
    if (!cancelled) cancelled.set(rt::import("asyncio").attr("CancelledError"));
    return e.matches(cancelled.get());
}

// Asks the provider to cancel a job whose awaiting coroutine was cancelled, so
// it stops running (and billing) and the worker thread waiting on it returns.
// Runs in the executor without being awaited; a failure is only logged.
inline void cancel_abandoned(nb::handle job, rt::Logger &logger) noexcept {
    try {
        nb::object cancel = rt::optional_attr(job, "cancel");
        if (!cancel.is_valid()) return;
        rt::Logger *log = &logger;
        std::function<nb::object()> work = [cancel, log]() -> nb::object {
            try {
                cancel();
            } catch (nb::python_error &e) {
                log->warning("Could not cancel abandoned IonQ job: " + rt::str(e.value()));
            }
            return nb::none();
        };
        rt::in_executor(std::move(work));
    } catch (nb::python_error &) {
        // The cancellation in flight is what the caller must see.
    } catch (...) {}
}

// ------------------------------------------------------------------ IonQ's gate set

// cirq-ionq serialises only IonQ's own gate set (no CZ, no Toffoli, no
// multi-controlled gates): a circuit with other operations is compiled to it
// with the SDK's target gateset before submission; other circuits go as they are.
inline nb::object for_ionq(nb::handle cirq, nb::handle cirq_ionq, nb::handle circuit) {
    nb::object gateset_class = rt::optional_attr(cirq_ionq, "IonQTargetGateset");
    nb::object all_ops = rt::optional_attr(circuit, "all_operations");
    if (!gateset_class.is_valid() || !all_ops.is_valid()) return nb::borrow(circuit);
    nb::object gateset = gateset_class();
    for (nb::handle op : all_ops()) {
        int r = PySequence_Contains(gateset.ptr(), op.ptr());
        rt::check(r >= 0);
        if (!r) return cirq.attr("optimize_for_target_gateset")(circuit, nb::arg("gateset") = gateset);
    }
    return nb::borrow(circuit);
}

// ------------------------------------------------------------------ descriptors

// What differs between the Cirq and the Qiskit adapter.
struct Flavour {
    const char *sdk;                          // "cirq" / "qiskit"
    const char *label;                        // "Cirq-IonQ", in log lines and messages
    const char *package;                      // "cirq-ionq", the pip package to install
    const char *version_warning;              // "Could not determine Cirq version: "
    std::vector<const char *> supported;      // GateType member names, in order
    std::vector<const char *> sdk_attributes; // cleared by close, in order
};

using Interface = lumora::backends::Interface;

// The module globals an adapter's Python form imports.
inline void publish_module(nb::module_ m, Interface &api, rt::Logger &logger, const char *doc) {
    m.attr("__doc__") = doc;
    m.attr("asyncio") = rt::import("asyncio");
    lumora::backends::publish_common(m, logger, {"Any", "Dict", "List", "Optional"});
    api.load();
    api.publish(m, {"BackendCapabilities", "BackendType", "ExecutionResult", "GateType", "QuantumBackend",
                    "QuantumCircuit", "QuantumGate"});
}

// ------------------------------------------------------------------ initialisation

// self.initialize() when the adapter is not initialised yet (for the caller
// to await), else an invalid object.
inline nb::object pending_initialize(nb::handle self) {
    if (rt::truthy(self.attr("_initialized"))) return nb::object();
    return self.attr("initialize")();
}

// What a failed initialize raises in place of `e`: ImportError naming the
// package to install, RuntimeError with the scrubbed reason otherwise (the
// replaced error as context only). Call from the handler that caught `e`.
[[noreturn]] inline void raise_init_failure(const nb::python_error &e, nb::handle self, const Flavour &f) {
    if (e.matches(PyExc_ImportError))
        raise_replacing(PyExc_ImportError,
                        std::string(f.package) + " not installed. Install with: pip install " + f.package, e.value());
    if (!e.matches(PyExc_Exception)) throw;
    raise_replacing(PyExc_RuntimeError,
                    std::string("Failed to initialize ") + f.label + " backend: " + error_text(e, self), e.value());
}

inline bool target_contains(nb::handle self, const char *needle) {
    nb::object target = self.attr("target");
    nb::str n(needle);
    int r = PySequence_Contains(target.ptr(), n.ptr());
    rt::check(r >= 0);
    return r == 1;
}

inline nb::object get_capabilities(nb::handle self, const Interface &api, const Flavour &f) {
    const char *type = "QPU";
    long long max_qubits = 11;
    if (target_contains(self, "simulator")) type = "SIMULATOR", max_qubits = 29;
    else if (target_contains(self, "aria")) max_qubits = 25;
    else if (target_contains(self, "forte")) max_qubits = 32;
    nb::handle gt = api.gate_type.get();
    nb::list supported, native;
    for (const char *name : f.supported) supported.append(gt.attr(name));
    for (const char *name : {"RX", "RY", "RZ", "CNOT"}) native.append(gt.attr(name));
    nb::dict kw;
    kw["max_qubits"] = nb::int_(max_qubits);
    kw["supported_gates"] = supported;
    kw["backend_type"] = api.backend_type.get().attr(type);
    kw["supports_mid_circuit_measurement"] = nb::bool_(false);
    kw["supports_reset"] = nb::bool_(false);
    kw["max_shots"] = nb::int_(10000);
    kw["native_gate_set"] = native;
    kw["connectivity"] = nb::none();
    nb::object args = nb::steal(PyTuple_New(0));
    return rt::steal_or_throw(PyObject_Call(api.capabilities.get().ptr(), args.ptr(), kw.ptr()));
}

inline nb::object backend_type_of(nb::handle self, const Interface &api) {
    return api.backend_type.get().attr(target_contains(self, "simulator") ? "SIMULATOR" : "QPU");
}

inline nb::object sdk_version(const char *package, const Flavour &f, rt::Logger &logger) {
    nb::object version;
    try {
        version = rt::import(package).attr("__version__");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        logger.warning(std::string(f.version_warning) + rt::str(e.value()));
        return nb::str("unknown");
    }
    if (!version.is_none() && !PyUnicode_Check(version.ptr()))
        rt::raise_type_error(std::string("Expected str, got ") + Py_TYPE(version.ptr())->tp_name);
    return version;
}

inline nb::object backend_info(nb::handle self, const Flavour &f) {
    nb::dict d;
    d["provider"] = "IonQ";
    d["sdk"] = f.sdk;
    d["target"] = self.attr("target");
    d["version"] = self.attr("_get_version")();
    d["backend_type"] = self.attr("_get_backend_type")().attr("value");
    return d;
}

inline void close(nb::handle self, const Flavour &f, rt::Logger &logger) {
    for (const char *name : f.sdk_attributes) nb::setattr(self, name, nb::none());
    nb::setattr(self, "_initialized", nb::bool_(false));
    logger.info(std::string("Closed ") + f.label + " backend");
}

inline nb::object estimate_cost(nb::handle self, nb::handle circuit, nb::handle shots, const Interface &api) {
    if (target_contains(self, "simulator")) return nb::float_(0.0);
    nb::object measure = api.gate_type.get().attr("MEASURE");
    nb::object gates = circuit.attr("gates");
    nb::object count = nb::int_(0), one = nb::int_(1);
    nb::object it = rt::steal_or_throw(PyObject_GetIter(gates.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object gate = nb::steal(raw);
        nb::object kind = gate.attr("gate_type");
        int ne = PyObject_RichCompareBool(kind.ptr(), measure.ptr(), Py_NE);
        rt::check(ne >= 0);
        if (ne) count = rt::steal_or_throw(PyNumber_Add(count.ptr(), one.ptr()));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object product = rt::steal_or_throw(PyNumber_Multiply(count.ptr(), shots.ptr()));
    nb::object rate = nb::float_(1e-05);
    return rt::steal_or_throw(PyNumber_Multiply(product.ptr(), rate.ptr()));
}

// A method's __annotations__ as texts, as the Python form declares them.
inline void annotate(nb::handle cls, const char *method,
                     std::initializer_list<std::pair<const char *, const char *>> items) {
    nb::dict d;
    for (auto [name, text] : items) d[name] = text;
    nb::setattr(cls.attr("__dict__")[method], "__annotations__", d);
}

// close() as the coroutine the interface declares (arguments held by the frame).
inline rt::Coro close_async(rt::Args a, const Flavour *f, rt::Logger *logger) {
    close(a.self(), *f, *logger);
    co_return nb::none();
}

LUMORA_ARGS(CostArgs, self, circuit, shots);

// The descriptors both adapters define alike: get_capabilities,
// get_backend_info, _get_backend_type, _get_version, close and estimate_cost.
// `api`, `f` and `logger` live as long as the module.
inline void add_descriptors(rt::ClassBuilder &cb, const Interface &api, const Flavour &f, rt::Logger &logger,
                            const char *version_doc) {
    using rt::Arg;
    using rt::Args;
    const Interface *ap = &api;
    const Flavour *fp = &f;
    rt::Logger *log = &logger;
    cb.method(
          "get_capabilities", {}, [ap, fp](Args &a) { return get_capabilities(a.self(), *ap, *fp); },
          "Get IonQ backend capabilities")
        .method(
            "get_backend_info", {}, [fp](Args &a) { return backend_info(a.self(), *fp); }, "Get backend information")
        .method(
            "_get_backend_type", {}, [ap](Args &a) { return backend_type_of(a.self(), *ap); },
            "Determine backend type from target")
        .method(
            "_get_version", {}, [fp, log](Args &) { return sdk_version(fp->sdk, *fp, *log); }, version_doc)
        .coroutine(
            "close", {}, [fp, log](Args a) { return close_async(std::move(a), fp, log); }, "Close connection")
        .method(
            "estimate_cost", rt::sig<CostArgs>({Arg("circuit"), Arg("shots", rt::Kind::Int)}),
            [ap](Args &a) { return estimate_cost(a.self(), a[CostArgs::circuit], a[CostArgs::shots], *ap); },
            "Estimate execution cost");
}

} // namespace lumora::ionq
