// Variational quantum layers: angle encoding, trainable RX/RY/RZ blocks and
// CNOT patterns, run on a backend and read out as Pauli-Z expectations; a
// convolution layer sliding a small kernel circuit and a classical pooling layer.
#include <lumora/ml/layer_circuit.hpp>
#include <lumora/qml/common.hpp>

#include <lumora/circuit/convert.hpp>
#include <lumora/engine/engine.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace qml = lumora::qml;
namespace eng = lumora::engine;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.ml.tessel";
constexpr double kPi = 3.141592653589793;
// The engine's eigensolver takes at most 2^10 x 2^10 reduced states.
constexpr long long kMaxEntropyQubits = 10;

rt::Logger logger(kModule);

struct State {
    rt::Immortal builder_cls, layer_config, layer_cls;
    rt::Immortal rx, ry, rz, h, cnot, measure_all, build, execute_circuit, add_packstage, add_rotation,
        add_entanglement, process, build_circuit, parameters, n_qubits, depth, entanglement, measurement_basis,
        n_parameters, frozen, history, backend, init_params, kernel_size, stride, items, counts, total_shots, copy,
        tolist;
    rt::Immortal shots_kw;
};
State St;

using lumora::ml::attr_int;
using lumora::ml::attr_text;

void rot(nb::handle builder, const rt::Immortal &name, long long q, nb::handle angle) {
    nb::object qo = nb::int_(q);
    rt::call_method(builder, name, {qo.ptr(), angle.ptr()});
}

// RY(data[i] * pi) on qubits 0 .. min(len(data), width) - 1.
void packstage(nb::handle builder, nb::handle data, long long width) {
    long long len = (long long) rt::length(data);
    nb::object pi = nb::float_(kPi);
    for (long long i = 0; i < std::min(len, width); ++i) {
        nb::object v = rt::steal_or_throw(PySequence_GetItem(data.ptr(), (Py_ssize_t) i));
        nb::object angle = rt::steal_or_throw(PyNumber_Multiply(v.ptr(), pi.ptr()));
        rot(builder, St.ry, i, angle);
    }
}

// RX, RY, RZ on each of `width` qubits from params[start ...]; returns the next index.
long long rotation_block(nb::handle builder, nb::handle params, long long start, long long width) {
    long long k = start;
    const rt::Immortal *names[3] = {&St.rx, &St.ry, &St.rz};
    for (long long q = 0; q < width; ++q) {
        for (int r = 0; r < 3; ++r) {
            nb::object angle = rt::steal_or_throw(PySequence_GetItem(params.ptr(), (Py_ssize_t) (k + r)));
            rot(builder, *names[r], q, angle);
        }
        k += 3;
    }
    return k;
}

void entanglement_block(nb::handle builder, const std::string &pattern, long long n) {
    if (!lumora::ml::cnot_pattern(builder, St.cnot, pattern, n))
        rt::raise_value_error("Unknown entanglement pattern: " + pattern);
}

// Pauli-Z expectation per qubit from the counts, divided by total_shots (numpy division).
nb::object z_expectations(nb::handle result, long long width) {
    if (width < 0) rt::raise_value_error("n_qubits must not be negative");
    rt::check_memory("the read-out", double(width) * 8.0);
    nb::object counts = rt::getattr(result, St.counts);
    nb::object total = rt::getattr(result, St.total_shots);
    nb::object items = rt::call_method(counts, St.items);
    std::vector<double> v((size_t) width, 0.0);
    size_t step = 0;
    for (const nb::object &pair : rt::seq_items(items)) {
        rt::check_signals_every(step++);
        nb::object key = rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 0));
        nb::object count = rt::steal_or_throw(PySequence_GetItem(pair.ptr(), 1));
        std::string bits;
        if (PyLong_Check(key.ptr())) {
            nb::object spec = nb::str("b");
            bits = rt::as_text(rt::steal_or_throw(PyObject_Format(key.ptr(), spec.ptr())), "outcome");
        } else if (PyUnicode_Check(key.ptr())) {
            bits = rt::as_text(key, "outcome");
        } else {
            rt::raise_type_error(std::string("counts keys must be bitstrings or integers, got ") +
                                 Py_TYPE(key.ptr())->tp_name);
        }
        if ((long long) bits.size() > width)
            rt::raise(PyExc_IndexError, "outcome '" + bits + "' has more than " + std::to_string(width) + " bits");
        size_t pad = (size_t) width - bits.size();
        double c = rt::to_double(count);
        for (size_t i = 0; i < (size_t) width; ++i) {
            bool zero = i < pad || bits[i - pad] == '0';
            v[i] += zero ? c : -c;
        }
    }
    nb::object arr = qml::np_vector(std::move(v));
    return rt::steal_or_throw(PyNumber_TrueDivide(arr.ptr(), total.ptr()));
}

// ------------------------------------------------------------------ QuantumLayer

nb::object layer_init(Args &a) {
    nb::handle self = a.self();
    rt::setattr(self, St.n_qubits, a[1]);
    rt::setattr(self, St.depth, a[2]);
    rt::setattr(self, St.backend, a[3]);
    rt::setattr(self, St.entanglement, a[4]);
    rt::setattr(self, St.measurement_basis, a[5]);
    nb::object three = nb::int_(3);
    nb::object dn = rt::steal_or_throw(PyNumber_Multiply(a[2].ptr(), a[1].ptr()));
    rt::setattr(self, St.n_parameters, rt::steal_or_throw(PyNumber_Multiply(dn.ptr(), three.ptr())));
    rt::setattr(self, St.parameters, rt::call_method(self, St.init_params));
    rt::setattr(self, St.frozen, nb::steal(rt::check(PySet_New(nullptr))));
    rt::setattr(self, St.history, nb::list());
    return nb::none();
}

nb::object init_params(Args &a) {
    nb::object n = rt::getattr(a.self(), St.n_parameters);
    nb::object draw = rt::numpy_random().attr("randn")(n);
    nb::object scale = nb::float_(0.1);
    return rt::steal_or_throw(PyNumber_Multiply(draw.ptr(), scale.ptr()));
}

nb::object layer_build(Args &a) {
    const lumora::ml::LayerNames names{St.builder_cls,   St.n_qubits,    St.depth,        St.measurement_basis,
                                       St.add_packstage, St.add_rotation, St.add_entanglement, St.h,
                                       St.measure_all,   St.build};
    return lumora::ml::build_layer_circuit(a.self(), a[1], names);
}

Coro layer_forward(Args a) {
    nb::object self = nb::borrow(a.self());
    nb::object circuit = rt::call_method(self, St.build_circuit, {a[1].ptr()});
    nb::object backend = rt::getattr(self, St.backend);
    nb::object pending = rt::call_method(backend, St.execute_circuit, {circuit.ptr(), a[2].ptr()}, St.shots_kw.ptr());
    nb::object result = co_await pending;
    co_return rt::call_method(self, St.process, {result.ptr()});
}

nb::object update_parameters(Args &a) {
    nb::handle self = a.self();
    nb::object n_obj = rt::getattr(self, St.n_parameters);
    long long n = rt::as_int(n_obj, "n_parameters");
    long long got = (long long) rt::length(a[1]);
    if (got != n)
        rt::raise_value_error("Expected " + std::to_string(n) + " parameters, got " + std::to_string(got));
    nb::object params = rt::getattr(self, St.parameters);
    nb::object frozen = rt::getattr(self, St.frozen);
    for (long long i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i);
        nb::object key = nb::int_(i);
        int has = PySet_Check(frozen.ptr()) ? PySet_Contains(frozen.ptr(), key.ptr())
                                            : PySequence_Contains(frozen.ptr(), key.ptr());
        rt::check(has >= 0);
        if (has) continue;
        nb::object v = rt::steal_or_throw(PyObject_GetItem(a[1].ptr(), key.ptr()));
        rt::check(PyObject_SetItem(params.ptr(), key.ptr(), v.ptr()) == 0);
    }
    nb::object snapshot = rt::call_method(params, St.copy);
    rt::getattr(self, St.history).attr("append")(snapshot);
    return nb::none();
}

double entanglement_entropy(nb::handle self) {
    long long n = attr_int(self, St.n_qubits);
    std::string pattern = attr_text(self, St.entanglement);
    if (pattern != "linear" && pattern != "circular" && pattern != "full") return 0.0;
    if (n <= 1) return 0.0;
    long long keep = n / 2;
    if (keep > kMaxEntropyQubits)
        rt::raise_value_error("entanglement entropy is limited to " + std::to_string(2 * kMaxEntropyQubits + 1) +
                              " qubits (" + std::to_string(kMaxEntropyQubits) + " kept), got " + std::to_string(n));
    nb::object circuit = rt::call_method(self, St.build_circuit);
    eng::Circuit c = lumora::circuit::interface_to_engine(circuit);
    std::vector<int> kept((size_t) keep);
    for (long long q = 0; q < keep; ++q) kept[(size_t) q] = (int) q;
    return lumora::circuit::engine_call([&] {
        eng::StateVector s = eng::simulate(c);
        double e = eng::entanglement_entropy(s, kept, 2.0);
        return e < 0.0 ? 0.0 : e;
    });
}

nb::object get_config(Args &a) {
    nb::handle self = a.self();
    nb::dict kw;
    kw["n_qubits"] = rt::getattr(self, St.n_qubits);
    kw["depth"] = rt::getattr(self, St.depth);
    kw["entanglement"] = rt::getattr(self, St.entanglement);
    kw["measurement_basis"] = rt::getattr(self, St.measurement_basis);
    nb::object n_frozen = nb::int_((long long) rt::length(rt::getattr(self, St.frozen)));
    nb::object n_params = rt::getattr(self, St.n_parameters);
    int lt = PyObject_RichCompareBool(n_frozen.ptr(), n_params.ptr(), Py_LT);
    rt::check(lt >= 0);
    kw["trainable"] = nb::bool_(lt == 1);
    return rt::call_kw(St.layer_config.get(), kw);
}

nb::object save_state(Args &a) {
    nb::handle self = a.self();
    nb::dict state, config;
    state["parameters"] = rt::call_method(rt::getattr(self, St.parameters), St.tolist);
    state["frozen_params"] = rt::steal_or_throw(PySequence_List(rt::getattr(self, St.frozen).ptr()));
    config["n_qubits"] = rt::getattr(self, St.n_qubits);
    config["depth"] = rt::getattr(self, St.depth);
    config["entanglement"] = rt::getattr(self, St.entanglement);
    config["measurement_basis"] = rt::getattr(self, St.measurement_basis);
    state["config"] = config;
    return state;
}

nb::object dict_get(nb::handle d, const char *key) {
    nb::object k = nb::str(key);
    PyObject *v = PyDict_GetItemWithError(d.ptr(), k.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        PyErr_SetObject(PyExc_KeyError, k.ptr());
        throw nb::python_error();
    }
    return nb::borrow(v);
}

nb::object load_state(Args &a) {
    nb::handle self = a.self();
    // Everything is checked before anything changes.
    nb::object values = dict_get(a[1], "parameters");
    nb::object frozen_list = dict_get(a[1], "frozen_params");
    nb::object params = rt::numpy().attr("array")(values, nb::arg("dtype") = "float64");
    if (nb::cast<long long>(params.attr("ndim")) != 1)
        rt::raise_value_error("\"parameters\" must be a flat list of numbers");
    long long n = attr_int(self, St.n_parameters);
    long long got = (long long) rt::length(params);
    if (got != n) rt::raise_value_error("Expected " + std::to_string(n) + " parameters, got " + std::to_string(got));
    nb::object frozen = nb::steal(rt::check(PySet_New(frozen_list.ptr())));
    rt::setattr(self, St.parameters, params);
    rt::setattr(self, St.frozen, frozen);
    logger.info("Loaded layer state with " + std::to_string(n) + " parameters");
    return nb::none();
}

void build_layer(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumLayer", {},
                        "Variational quantum layer: angle encoding, trainable RX/RY/RZ blocks and a CNOT\n"
                        "pattern, read out as one Pauli-Z expectation per qubit.");
    cb.method("__init__",
              {Arg("n_qubits", Kind::Int), Arg("depth", Kind::Int), Arg("backend"),
               Arg("entanglement", Kind::Str).def("linear"), Arg("measurement_basis", Kind::Str).def("computational")},
              layer_init)
        .method("_initialize_parameters", {}, init_params, "Initialize variational parameters")
        .method("build_circuit", {Arg("input_data").none()}, layer_build, "Build parameterized quantum circuit")
        .method("_add_packstage", {Arg("builder"), Arg("data")},
                [](Args &a) -> nb::object {
                    packstage(a[1], a[2], attr_int(a.self(), St.n_qubits));
                    return nb::none();
                },
                "Encode classical data into quantum state")
        .method("_add_rotation_layer", {Arg("builder"), Arg("start_idx", Kind::Int)},
                [](Args &a) -> nb::object {
                    nb::object params = rt::getattr(a.self(), St.parameters);
                    return nb::int_(rotation_block(a[1], params, a.to_int(2), attr_int(a.self(), St.n_qubits)));
                },
                "Add parameterized rotation layer")
        .method("_add_entanglement_layer", {Arg("builder")},
                [](Args &a) -> nb::object {
                    entanglement_block(a[1], attr_text(a.self(), St.entanglement), attr_int(a.self(), St.n_qubits));
                    return nb::none();
                },
                "Add entanglement layer")
        .coroutine("forward", {Arg("x"), Arg("shots", Kind::Int).def(1000)}, layer_forward,
                   "Forward pass through quantum layer")
        .method("_process_measurements", {Arg("result")},
                [](Args &a) { return z_expectations(a[1], attr_int(a.self(), St.n_qubits)); },
                "Process measurement results to expectation values")
        .method("freeze_parameters", {Arg("indices", Kind::List)},
                [](Args &a) -> nb::object {
                    nb::object frozen = rt::getattr(a.self(), St.frozen);
                    std::vector<nb::object> items = rt::seq_items(a[1]);
                    nb::object add = frozen.attr("add");
                    for (const nb::object &i : items) rt::call1(add, i);
                    logger.info("Frozen " + std::to_string(items.size()) + " parameters");
                    return nb::none();
                },
                "Freeze specific parameters (for transfer learning)")
        .method("unfreeze_parameters", {},
                [](Args &a) -> nb::object {
                    rt::setattr(a.self(), St.frozen, nb::steal(rt::check(PySet_New(nullptr))));
                    logger.info("Unfrozen all parameters");
                    return nb::none();
                },
                "Unfreeze all parameters")
        .method("update_parameters", {Arg("new_params")}, update_parameters, "Update parameters (respecting frozen ones)")
        .method("get_parameters", {},
                [](Args &a) { return rt::call_method(rt::getattr(a.self(), St.parameters), St.copy); },
                "Get current parameters")
        .method("compute_entanglement_entropy", {},
                [](Args &a) -> nb::object { return nb::float_(entanglement_entropy(a.self())); },
                "Von Neumann entropy (bits) of qubits 0 .. n/2-1 of the state the layer prepares")
        .method("get_config", {}, get_config, "Get layer configuration")
        .method("save_state", {}, save_state, "Save layer state")
        .method("load_state", {Arg("state", Kind::Dict)}, load_state, "Load layer state");
    St.layer_cls.set(cb.build());
}

// ------------------------------------------------------------------ convolution and pooling

nb::object conv_init(Args &a) {
    nb::handle self = a.self();
    nb::object base_init = St.layer_cls.get().attr("__init__");
    nb::object pos = nb::make_tuple(nb::borrow(self), nb::borrow(a[1]), nb::borrow(a[2]), nb::borrow(a[3]));
    rt::steal_or_throw(PyObject_Call(base_init.ptr(), pos.ptr(), a.kwargs.is_valid() ? a.kwargs.ptr() : nullptr));
    rt::setattr(self, St.kernel_size, a[4]);
    rt::setattr(self, St.stride, a[5]);
    nb::object three = nb::int_(3);
    nb::object dk = rt::steal_or_throw(PyNumber_Multiply(a[2].ptr(), a[4].ptr()));
    rt::setattr(self, St.n_parameters, rt::steal_or_throw(PyNumber_Multiply(dk.ptr(), three.ptr())));
    rt::setattr(self, St.parameters, rt::call_method(self, St.init_params));
    return nb::none();
}

Coro conv_forward(Args a) {
    nb::object self = nb::borrow(a.self()), x = nb::borrow(a[1]), shots = nb::borrow(a[2]);
    long long n = attr_int(self, St.n_qubits);
    long long k = attr_int(self, St.kernel_size);
    long long stride = attr_int(self, St.stride);
    long long depth = attr_int(self, St.depth);
    if (stride == 0) rt::raise_value_error("range() arg 3 must not be zero");
    std::vector<double> out;
    long long stop = n - k + 1;
    for (long long i = 0; stride > 0 && i < stop; i += stride) {
        nb::object window = rt::steal_or_throw(PySequence_GetSlice(x.ptr(), (Py_ssize_t) i, (Py_ssize_t) (i + k)));
        nb::object kobj = nb::int_(k);
        nb::object builder = rt::call1(St.builder_cls.get(), kobj);
        packstage(builder, window, k);
        nb::object params = rt::getattr(self, St.parameters);
        long long idx = 0;
        for (long long b = 0; b < depth; ++b) idx = rotation_block(builder, params, idx, k);
        rt::call_method(builder, St.measure_all);
        nb::object circuit = rt::call_method(builder, St.build);
        nb::object backend = rt::getattr(self, St.backend);
        nb::object pending = rt::call_method(backend, St.execute_circuit, {circuit.ptr(), shots.ptr()}, St.shots_kw.ptr());
        nb::object result = co_await pending;
        nb::object z = z_expectations(result, k);
        out.push_back(rt::to_double(z.attr("mean")()));
    }
    co_return qml::np_vector(std::move(out));
}

Coro pool_forward(Args a) {
    nb::object self = nb::borrow(a.self()), x = nb::borrow(a[1]);
    long long size = rt::as_int(self.attr("pool_size"), "pool_size");
    std::string method = rt::as_text(self.attr("method"), "method");
    if (size == 0) rt::raise_value_error("range() arg 3 must not be zero");
    long long len = (long long) rt::length(x);
    nb::handle np = rt::numpy();
    nb::list out;
    for (long long i = 0; size > 0 && i < len; i += size) {
        nb::object window = rt::steal_or_throw(PySequence_GetSlice(x.ptr(), (Py_ssize_t) i, (Py_ssize_t) (i + size)));
        if (method == "max") out.append(np.attr("max")(window));
        else if (method == "average") out.append(np.attr("mean")(window));
        else rt::raise_value_error("Unknown pooling method: " + method);
    }
    co_return np.attr("array")(out);
}

void build_conv(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumConvolutionalLayer", {St.layer_cls.get()},
                        "Quantum convolutional layer for spatial data");
    cb.method_va("__init__",
                 {Arg("n_qubits", Kind::Int), Arg("depth", Kind::Int), Arg("backend"),
                  Arg("kernel_size", Kind::Int).def(2), Arg("stride", Kind::Int).def(1)},
                 false, true, conv_init)
        .method("build_circuit", {Arg("input_data").none()},
                [](Args &) -> nb::object {
                    rt::raise(PyExc_NotImplementedError,
                              "QuantumConvolutionalLayer runs one kernel circuit per window: use forward()");
                },
                "Not available: the convolution builds one circuit per window in forward()")
        .coroutine("forward", {Arg("x"), Arg("shots", Kind::Int).def(1000)}, conv_forward,
                   "Apply quantum convolution");
    cb.build();
}

void build_pool(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumPoolingLayer", {}, "Quantum pooling layer");
    cb.method("__init__", {Arg("pool_size", Kind::Int).def(2), Arg("method", Kind::Str).def("max")},
              [](Args &a) -> nb::object {
                  nb::setattr(a.self(), "pool_size", a[1]);
                  nb::setattr(a.self(), "method", a[2]);
                  return nb::none();
              })
        .coroutine("forward", {Arg("x")}, pool_forward, "Apply pooling");
    cb.build();
}

} // namespace

LUMORA_MODULE(tessel, m) {
    nb::object iface = rt::import("lumora.backends.quantum_backend_interface");
    for (const char *name : {"CircuitBuilder", "ExecutionResult", "GateType", "QuantumBackend", "QuantumCircuit"})
        m.attr(name) = iface.attr(name);
    m.attr("np") = rt::numpy();
    m.attr("logger") = rt::import("logging").attr("getLogger")(kModule);
    St.builder_cls.set(iface.attr("CircuitBuilder"));
    St.shots_kw.set(nb::steal(rt::kwnames({"shots"})));
    const std::pair<rt::Immortal *, const char *> names[] = {
        {&St.rx, "rx"}, {&St.ry, "ry"}, {&St.rz, "rz"}, {&St.h, "h"}, {&St.cnot, "cnot"},
        {&St.measure_all, "measure_all"}, {&St.build, "build"}, {&St.execute_circuit, "execute_circuit"},
        {&St.add_packstage, "_add_packstage"}, {&St.add_rotation, "_add_rotation_layer"},
        {&St.add_entanglement, "_add_entanglement_layer"}, {&St.process, "_process_measurements"},
        {&St.build_circuit, "build_circuit"}, {&St.parameters, "parameters"}, {&St.n_qubits, "n_qubits"},
        {&St.depth, "depth"}, {&St.entanglement, "entanglement"}, {&St.measurement_basis, "measurement_basis"},
        {&St.n_parameters, "n_parameters"}, {&St.frozen, "_frozen_params"}, {&St.history, "_param_history"},
        {&St.backend, "backend"}, {&St.init_params, "_initialize_parameters"}, {&St.kernel_size, "kernel_size"},
        {&St.stride, "stride"}, {&St.items, "items"}, {&St.counts, "counts"}, {&St.total_shots, "total_shots"},
        {&St.copy, "copy"}, {&St.tolist, "tolist"}};
    for (auto &[slot, text] : names) rt::intern(*slot, text);
    {
        rt::ClassBuilder cb(m, "LayerConfig", {}, "Configuration for quantum layer");
        cb.field("n_qubits", "int")
            .field("depth", "int")
            .field("entanglement", "str", nb::str("linear"))
            .field("measurement_basis", "str", nb::str("computational"))
            .field("trainable", "bool", nb::bool_(true));
        St.layer_config.set(cb.build_dataclass());
    }
    build_layer(m);
    build_conv(m);
    build_pool(m);
}
