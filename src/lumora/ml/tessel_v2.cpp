// Hardware-efficient variational layer: RY/RZ blocks and CNOT patterns that can
// follow the backend's coupling pairs; reads out basis-state probabilities.
#include <lumora/ml/layer_circuit.hpp>
#include <lumora/qml/common.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace qml = lumora::qml;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.ml.tessel_v2";
constexpr double kPi = 3.141592653589793;
// 2^26 probabilities are 512 MiB already.
constexpr long long kMaxReadoutQubits = 26;

rt::Logger logger(kModule);

struct State {
    rt::Immortal builder_cls;
    rt::Immortal ry, rz, h, cnot, measure_all, build, execute_circuit, add_packstage, add_rotation,
        add_entanglement, process, build_circuit, parameters, n_qubits, depth, entanglement, measurement_basis,
        n_parameters, frozen, backend, backend_caps, ansatz_type, init_params, counts, total_shots, items, metadata,
        connectivity, get_capabilities, trainable_count, entanglement_depth, tolist;
    rt::Immortal shots_kw;
};
State St;

using lumora::ml::attr_int;
using lumora::ml::attr_text;

void rot(nb::handle builder, const rt::Immortal &name, long long q, nb::handle angle) {
    nb::object qo = nb::int_(q);
    rt::call_method(builder, name, {qo.ptr(), angle.ptr()});
}
void cnot(nb::handle builder, long long c, long long t) {
    nb::object co = nb::int_(c), to = nb::int_(t);
    rt::call_method(builder, St.cnot, {co.ptr(), to.ptr()});
}

nb::object layer_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, St.n_qubits, a[1]);
    rt::setattr(self, St.depth, a[2]);
    rt::setattr(self, St.backend, a[3]);
    rt::setattr(self, St.ansatz_type, a[4]);
    rt::setattr(self, St.entanglement, a[5]);
    rt::setattr(self, St.measurement_basis, a[6]);
    rt::setattr(self, St.backend_caps, rt::call_method(a[3], St.get_capabilities));
    nb::object two = nb::int_(2);
    nb::object dn = rt::steal_or_throw(PyNumber_Multiply(a[2].ptr(), a[1].ptr()));
    nb::object np_ = rt::steal_or_throw(PyNumber_Multiply(dn.ptr(), two.ptr()));
    rt::setattr(self, St.n_parameters, np_);
    rt::setattr(self, St.parameters, rt::call_method(self, St.init_params));
    rt::setattr(self, St.frozen, nb::steal(rt::check(PySet_New(nullptr))));
    logger.info("Created hardware-efficient layer: " + rt::str(a[1]) + " qubits, depth " + rt::str(a[2]) + ", " +
                rt::str(np_) + " parameters (33% reduction from standard)");
    return nb::none();
}

nb::object init_params(Args &a) {
    long long n = attr_int(a.self(), St.n_qubits);
    if (n + 1 == 0) rt::raise(PyExc_ZeroDivisionError, "float division by zero");
    double limit = std::sqrt(6.0 / double(n + 1));
    nb::object size = rt::getattr(a.self(), St.n_parameters);
    return rt::numpy_random().attr("uniform")(-limit, limit, nb::arg("size") = size);
}

nb::object packstage(Args &a) {
    nb::handle builder = a[1], data = a[2];
    long long n = attr_int(a.self(), St.n_qubits);
    nb::object mn = data.attr("min")(), mx = data.attr("max")();
    nb::object shifted = rt::sub(data, mn);
    nb::object span = rt::steal_or_throw(PyNumber_Add(rt::sub(mx, mn).ptr(), nb::float_(1e-8).ptr()));
    nb::object normalized = rt::steal_or_throw(
        PyNumber_Multiply(rt::div(shifted, span).ptr(), nb::float_(kPi).ptr()));
    long long len = (long long) rt::length(data);
    for (long long i = 0; i < std::min(len, n); ++i) {
        nb::object angle = rt::steal_or_throw(PySequence_GetItem(normalized.ptr(), (Py_ssize_t) i));
        rot(builder, St.ry, i, angle);
    }
    return nb::none();
}

nb::object rotation_layer(Args &a) {
    nb::handle builder = a[1];
    long long n = attr_int(a.self(), St.n_qubits);
    nb::object params = rt::getattr(a.self(), St.parameters);
    long long idx = a.to_int(2);
    for (long long q = 0; q < n; ++q) {
        nb::object ry = rt::steal_or_throw(PySequence_GetItem(params.ptr(), (Py_ssize_t) idx));
        rot(builder, St.ry, q, ry);
        nb::object rz = rt::steal_or_throw(PySequence_GetItem(params.ptr(), (Py_ssize_t) (idx + 1)));
        rot(builder, St.rz, q, rz);
        idx += 2;
    }
    return nb::int_(idx);
}

nb::object entanglement_layer(Args &a) {
    nb::handle self = a.self(), builder = a[1];
    long long n = attr_int(self, St.n_qubits);
    std::string pattern = attr_text(self, St.entanglement);
    if (pattern == "hardware_aware") {
        nb::object conn = rt::getattr(rt::getattr(self, St.backend_caps), St.connectivity);
        if (rt::truthy(conn)) {
            // A snapshot: iterating the caller's pairs may run Python code.
            for (const nb::object &pair : rt::seq_items(conn)) {
                std::vector<nb::object> cv = rt::seq_items(pair);
                if (cv.size() != 2)
                    rt::raise_value_error("connectivity pairs must hold exactly two qubits, got " +
                                          std::to_string(cv.size()));
                long long c = rt::as_int(cv[0], "control"), t = rt::as_int(cv[1], "target");
                if (c < 0 || t < 0)
                    rt::raise_value_error("connectivity pair (" + std::to_string(c) + ", " + std::to_string(t) +
                                          ") has a negative qubit index");
                if (c >= n || t >= n) continue;
                if (c == t)
                    rt::raise_value_error("connectivity pair (" + std::to_string(c) + ", " + std::to_string(t) +
                                          ") couples a qubit with itself");
                cnot(builder, c, t);
            }
            return nb::none();
        }
    }
    lumora::ml::cnot_pattern(builder, St.cnot, pattern, n);  // other patterns add nothing
    return nb::none();
}

nb::object build_circuit(Args &a) {
    nb::handle self = a.self();
    const lumora::ml::LayerNames names{St.builder_cls,   St.n_qubits,    St.depth,        St.measurement_basis,
                                       St.add_packstage, St.add_rotation, St.add_entanglement, St.h,
                                       St.measure_all,   St.build};
    nb::object circuit = lumora::ml::build_layer_circuit(self, a[1], names);
    nb::object meta = rt::getattr(circuit, St.metadata);
    nb::object k1 = nb::str("ansatz_type"), k2 = nb::str("hardware_efficient"), k3 = nb::str("n_parameters");
    rt::check(PyObject_SetItem(meta.ptr(), k1.ptr(), rt::getattr(self, St.ansatz_type).ptr()) == 0);
    rt::check(PyObject_SetItem(meta.ptr(), k2.ptr(), Py_True) == 0);
    rt::check(PyObject_SetItem(meta.ptr(), k3.ptr(), rt::getattr(self, St.n_parameters).ptr()) == 0);
    return circuit;
}

Coro forward(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object circuit = rt::call_method(self, St.build_circuit, {a[1].ptr()});
    nb::object backend = rt::getattr(self, St.backend);
    nb::object pending = rt::call_method(backend, St.execute_circuit, {circuit.ptr(), a[2].ptr()}, St.shots_kw.ptr());
    nb::object result = co_await pending;
    co_return rt::call_method(self, St.process, {result.ptr()});
}

nb::object process(Args &a) {
    long long n = attr_int(a.self(), St.n_qubits);
    if (n < 0 || n > kMaxReadoutQubits)
        rt::raise_value_error("probability read-out is limited to " + std::to_string(kMaxReadoutQubits) +
                              " qubits, got " + std::to_string(n));
    nb::object counts = rt::getattr(a[1], St.counts);
    nb::object total = rt::getattr(a[1], St.total_shots);
    const size_t dim = size_t(1) << n;
    std::vector<double> probs(dim, 0.0);
    nb::object items = rt::call_method(counts, St.items);
    size_t step = 0;
    for (const nb::object &pair : rt::seq_items(items)) {
        rt::check_signals_every(step++);
        nb::object key = rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 0));
        nb::object count = rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 1));
        nb::object index = PyUnicode_Check(key.ptr()) ? rt::steal_or_throw(PyLong_FromUnicodeObject(key.ptr(), 2))
                                                      : nb::borrow(key);
        int overflow = 0;
        long long idx = PyLong_Check(index.ptr()) ? PyLong_AsLongLongAndOverflow(index.ptr(), &overflow)
                                                  : rt::as_int(index, "counts key");
        if (idx == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow || idx < 0 || (unsigned long long) idx >= dim)
            rt::raise(PyExc_IndexError, "index " + rt::str(index) + " is out of bounds for axis 0 with size " +
                                            std::to_string(dim));
        // Keys naming the same state ("1" and 1) add up.
        probs[(size_t) idx] += rt::to_double(rt::div(count, total));
    }
    return qml::np_vector(std::move(probs));
}

nb::object update_parameters(Args &a) {
    nb::handle self = a.self();
    nb::handle given = a[1];
    long long n = attr_int(self, St.n_parameters);
    long long got = (long long) rt::length(given);
    if (got != n) rt::raise_value_error("Expected " + std::to_string(n) + " parameters, got " + std::to_string(got));
    nb::object current = rt::getattr(self, St.parameters);
    std::vector<nb::object> frozen = rt::seq_items(rt::getattr(self, St.frozen));
    std::vector<long long> idx;
    // Every frozen index is checked before the caller's array is touched.
    for (const nb::object &f : frozen) {
        long long i = rt::as_int(f, "frozen index");
        if (i < -n || i >= n)
            rt::raise(PyExc_IndexError, "frozen index " + std::to_string(i) + " is out of bounds for " +
                                            std::to_string(n) + " parameters");
        idx.push_back(i);
    }
    for (long long i : idx) {
        nb::object key = nb::int_(i);
        nb::object v = rt::steal_or_throw(PyObject_GetItem(current.ptr(), key.ptr()));
        rt::check(PyObject_SetItem(given.ptr(), key.ptr(), v.ptr()) == 0);
    }
    rt::setattr(self, St.parameters, given);
    return nb::none();
}

long long entanglement_depth(nb::handle self) {
    std::string pattern = attr_text(self, St.entanglement);
    if (pattern == "linear") return 1;
    if (pattern == "circular") return 2;
    if (pattern == "full") return attr_int(self, St.n_qubits);
    return 2;
}

nb::object to_dict(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    d["n_qubits"] = rt::getattr(self, St.n_qubits);
    d["depth"] = rt::getattr(self, St.depth);
    d["ansatz_type"] = rt::getattr(self, St.ansatz_type);
    d["entanglement"] = rt::getattr(self, St.entanglement);
    d["measurement_basis"] = rt::getattr(self, St.measurement_basis);
    d["n_parameters"] = rt::getattr(self, St.n_parameters);
    d["parameters"] = rt::call_method(rt::getattr(self, St.parameters), St.tolist);
    d["frozen_params"] = rt::steal_or_throw(PySequence_List(rt::getattr(self, St.frozen).ptr()));
    return d;
}

nb::object cfg_get(nb::handle d, const char *key, const char *dflt) {
    nb::object k = nb::str(key);
    PyObject *v = PyDict_GetItemWithError(d.ptr(), k.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
    if (!dflt) {
        PyErr_SetObject(PyExc_KeyError, k.ptr());
        throw nb::python_error();
    }
    return nb::str(dflt);
}

nb::object from_dict(Args &a) {
    nb::handle cls = a[0], config = a[1];
    nb::dict kw;
    kw["n_qubits"] = cfg_get(config, "n_qubits", nullptr);
    kw["depth"] = cfg_get(config, "depth", nullptr);
    kw["backend"] = a[2];
    kw["ansatz_type"] = cfg_get(config, "ansatz_type", "hardware_efficient");
    kw["entanglement"] = cfg_get(config, "entanglement", "linear");
    kw["measurement_basis"] = cfg_get(config, "measurement_basis", "computational");
    nb::object layer = rt::call_kw(cls, kw);
    nb::object params = rt::numpy().attr("array")(cfg_get(config, "parameters", nullptr));
    rt::setattr(layer, St.parameters, params);
    nb::object k = nb::str("frozen_params");
    PyObject *fz = PyDict_GetItemWithError(config.ptr(), k.ptr());
    if (!fz && PyErr_Occurred()) throw nb::python_error();
    nb::object frozen_src = fz ? nb::borrow(fz) : nb::object(nb::list());
    rt::setattr(layer, St.frozen, nb::steal(rt::check(PySet_New(frozen_src.ptr()))));
    return layer;
}

nb::object trainable_count(nb::handle self) {
    nb::object n = rt::getattr(self, St.n_parameters);
    nb::object f = nb::int_((long long) rt::length(rt::getattr(self, St.frozen)));
    return rt::steal_or_throw(PyNumber_Long(rt::sub(n, f).ptr()));
}

void build_layer(nb::module_ m) {
    rt::ClassBuilder cb(m, "HardwareEfficientQuantumLayer", {},
                        "Hardware-efficient variational layer: RY/RZ blocks and CNOTs along a named pattern\n"
                        "or the backend's coupling pairs; returns basis-state probabilities.");
    cb.method("__init__",
              {Arg("n_qubits", Kind::Int), Arg("depth", Kind::Int), Arg("backend"),
               Arg("ansatz_type", Kind::Str).def("hardware_efficient"), Arg("entanglement", Kind::Str).def("linear"),
               Arg("measurement_basis", Kind::Str).def("computational")},
              layer_init)
        .method("_initialize_parameters", {}, init_params, "Initialize parameters with Xavier/Glorot initialization")
        .method("build_circuit", {Arg("input_data").none()}, build_circuit, "Build hardware-efficient circuit")
        .method("_add_packstage", {Arg("builder"), Arg("data")}, packstage, "Encode classical data using angle encoding")
        .method("_add_rotation_layer", {Arg("builder"), Arg("start_idx", Kind::Int)}, rotation_layer,
                "Add rotation layer with only 2 gates per qubit")
        .method("_add_entanglement_layer", {Arg("builder")}, entanglement_layer, "Add hardware-aware entanglement layer")
        .coroutine("forward", {Arg("input_data"), Arg("shots", Kind::Int).def(1000)}, forward,
                   "Forward pass through the layer")
        .method("_process_measurements", {Arg("result")}, process, "Convert measurement results to probability vector")
        .method("update_parameters", {Arg("new_params")}, update_parameters, "Update trainable parameters")
        .method("freeze_parameters", {Arg("indices", Kind::List)},
                [](Args &a) -> nb::object {
                    nb::object add = rt::getattr(a.self(), St.frozen).attr("add");
                    std::vector<nb::object> items = rt::seq_items(a[1]);
                    for (const nb::object &i : items) rt::call1(add, i);
                    logger.info("Froze " + std::to_string(items.size()) + " parameters");
                    return nb::none();
                },
                "Freeze specific parameters")
        .method("unfreeze_all", {},
                [](Args &a) -> nb::object {
                    rt::getattr(a.self(), St.frozen).attr("clear")();
                    logger.info("Unfroze all parameters");
                    return nb::none();
                },
                "Unfreeze all parameters")
        .method("get_parameter_count", {},
                [](Args &a) { return rt::steal_or_throw(PyNumber_Long(rt::getattr(a.self(), St.n_parameters).ptr())); },
                "Get total number of parameters")
        .method("get_trainable_parameter_count", {}, [](Args &a) { return trainable_count(a.self()); },
                "Get number of trainable (non-frozen) parameters")
        .method("estimate_circuit_depth", {},
                [](Args &a) -> nb::object {
                    long long e = rt::as_int(rt::call_method(a.self(), St.entanglement_depth), "depth");
                    long long depth = attr_int(a.self(), St.depth);
                    return nb::int_(1 + depth * (2 + e) + 1);
                },
                "Estimate circuit depth")
        .method("_estimate_entanglement_depth", {},
                [](Args &a) -> nb::object { return nb::int_(entanglement_depth(a.self())); },
                "Estimate depth of entanglement layer")
        .method("to_dict", {}, to_dict, "Serialize layer configuration")
        .classmethod("from_dict", {Arg("config", Kind::Dict), Arg("backend")}, from_dict,
                     "Deserialize layer from configuration")
        .method("__repr__", {}, [](Args &a) -> nb::object {
            nb::handle s = a.self();
            return rt::text("HardwareEfficientQuantumLayer(qubits=" + rt::str(rt::getattr(s, St.n_qubits)) +
                            ", depth=" + rt::str(rt::getattr(s, St.depth)) + ", params=" +
                            rt::str(rt::getattr(s, St.n_parameters)) + ", trainable=" +
                            rt::str(rt::call_method(s, St.trainable_count)) + ")");
        });
    cb.build();
}

} // namespace

LUMORA_MODULE(tessel_v2, m) {
    nb::object iface = rt::import("lumora.backends.quantum_backend_interface");
    for (const char *name : {"CircuitBuilder", "ExecutionResult", "GateType", "QuantumBackend", "QuantumCircuit"})
        m.attr(name) = iface.attr(name);
    m.attr("np") = rt::numpy();
    m.attr("logging") = rt::import("logging");
    m.attr("dataclass") = rt::import("dataclasses").attr("dataclass");
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);
    St.builder_cls.set(iface.attr("CircuitBuilder"));
    St.shots_kw.set(nb::steal(rt::kwnames({"shots"})));
    const std::pair<rt::Immortal *, const char *> names[] = {
        {&St.ry, "ry"}, {&St.rz, "rz"}, {&St.h, "h"}, {&St.cnot, "cnot"}, {&St.measure_all, "measure_all"},
        {&St.build, "build"}, {&St.execute_circuit, "execute_circuit"}, {&St.add_packstage, "_add_packstage"},
        {&St.add_rotation, "_add_rotation_layer"}, {&St.add_entanglement, "_add_entanglement_layer"},
        {&St.process, "_process_measurements"}, {&St.build_circuit, "build_circuit"}, {&St.parameters, "parameters"},
        {&St.n_qubits, "n_qubits"}, {&St.depth, "depth"}, {&St.entanglement, "entanglement"},
        {&St.measurement_basis, "measurement_basis"}, {&St.n_parameters, "n_parameters"},
        {&St.frozen, "_frozen_params"}, {&St.backend, "backend"}, {&St.backend_caps, "backend_caps"},
        {&St.ansatz_type, "ansatz_type"}, {&St.init_params, "_initialize_parameters"}, {&St.counts, "counts"},
        {&St.total_shots, "total_shots"}, {&St.items, "items"}, {&St.metadata, "metadata"},
        {&St.connectivity, "connectivity"}, {&St.get_capabilities, "get_capabilities"},
        {&St.trainable_count, "get_trainable_parameter_count"}, {&St.entanglement_depth, "_estimate_entanglement_depth"},
        {&St.tolist, "tolist"}};
    for (auto &[slot, text] : names) rt::intern(*slot, text);
    {
        rt::ClassBuilder cb(m, "HardwareEfficientLayerConfig", {}, "Configuration for hardware-efficient quantum layer");
        cb.field("n_qubits", "int")
            .field("depth", "int")
            .field("entanglement", "str", nb::str("hardware_aware"))
            .field("rotation_gates", "str", nb::str("ry_rz"))
            .field("measurement_basis", "str", nb::str("computational"))
            .field("trainable", "bool", nb::bool_(true))
            .field("use_hardware_topology", "bool", nb::bool_(true));
        cb.build_dataclass();
    }
    build_layer(m);
}
