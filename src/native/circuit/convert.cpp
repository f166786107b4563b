#include <lumora/circuit/convert.hpp>
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/interop.hpp>

#include <cmath>
#include <numbers>
#include <string>

namespace lumora::circuit {

namespace rt = lumora::rt;
using engine::Kind;

namespace {

struct GateKind {
    const char *name;
    Kind kind;
};
constexpr GateKind kKinds[] = {
    {"H", Kind::H},       {"X", Kind::X},       {"Y", Kind::Y},       {"Z", Kind::Z},     {"S", Kind::S},
    {"T", Kind::T},       {"RX", Kind::RX},     {"RY", Kind::RY},     {"RZ", Kind::RZ},   {"CNOT", Kind::CNOT},
    {"CZ", Kind::CZ},     {"SWAP", Kind::SWAP}, {"GPI", Kind::GPI},   {"GPI2", Kind::GPI2}, {"MS", Kind::MS},
    {"CCX", Kind::CCX},   {"CSWAP", Kind::CSWAP}};

Kind kind_of(nb::handle gate_type) {
    // GateType members are str subclasses whose value is the member name.
    nb::object value = nb::borrow(gate_type);
    if (!PyUnicode_Check(value.ptr()) && nb::hasattr(gate_type, "value")) value = gate_type.attr("value");
    if (PyUnicode_Check(value.ptr())) {
        const char *s = PyUnicode_AsUTF8(value.ptr());
        if (!s) throw nb::python_error();
        for (const GateKind &k : kKinds)
            if (std::string_view(s) == k.name) return k.kind;
    }
    rt::raise_value_error("Unsupported gate type: " + rt::str(gate_type));
}

std::vector<int> qubits_of(nb::handle seq, long long n_qubits, bool allow_int) {
    std::vector<int> out;
    if (seq.is_none()) return out;
    if (allow_int && PyLong_Check(seq.ptr())) {
        nb::list l;
        l.append(seq);
        return qubits_of(l, n_qubits, false);
    }
    for (nb::handle q : seq) {
        if (!PyLong_Check(q.ptr()) && !PyIndex_Check(q.ptr()))
            rt::raise_type_error("Qubit indices must be integers, got " +
                                 std::string(Py_TYPE(q.ptr())->tp_name));
        Py_ssize_t v = PyNumber_AsSsize_t(q.ptr(), nullptr);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (v < 0 || v >= n_qubits)
            rt::raise_value_error("Qubit indices must be in range [0, " + std::to_string(n_qubits) + ")");
        out.push_back((int) v);
    }
    return out;
}

} // namespace

bool gate_param(nb::handle parameters, const char *key, double &out) {
    if (parameters.is_none() || !PyDict_Check(parameters.ptr())) return false;
    PyObject *v = PyDict_GetItemString(parameters.ptr(), key);
    if (!v) return false;
    nb::handle value(v);
    if (!PyLong_Check(v) && !PyFloat_Check(v) && nb::hasattr(value, "is_symbolic") && nb::hasattr(value, "value")) {
        nb::object bound = value.attr("value");
        if (bound.is_none())
            rt::raise_value_error("Parameter '" + rt::str(value.attr("name")) + "' is not bound");
        value = bound;
        out = PyFloat_AsDouble(bound.ptr());
    } else {
        out = PyFloat_AsDouble(v);
    }
    if (out == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return true;
}

engine::Circuit to_engine(nb::handle circuit) {
    engine::Circuit c;
    long long n = nb::cast<long long>(circuit.attr("n_qubits"));
    if (n < 1 || n > engine::kMaxQubits)
        rt::raise_value_error("Cannot simulate a circuit of " + std::to_string(n) + " qubits");
    c.n_qubits = (int) n;
    for (nb::handle g : circuit.attr("gates")) {
        engine::Op op;
        op.kind = kind_of(g.attr("gate_type"));
        op.targets = qubits_of(g.attr("targets"), n, true);
        op.controls = qubits_of(g.attr("controls"), n, true);
        nb::object params = g.attr("parameters");
        auto need = [&](const char *key, double dflt, bool required) {
            double v = dflt;
            if (!gate_param(params, key, v) && required)
                rt::raise_value_error(std::string(engine::kind_name(op.kind)) + " gate requires the parameter '" +
                                      key + "'");
            return v;
        };
        switch (op.kind) {
            case Kind::RX:
            case Kind::RY:
            case Kind::RZ: op.params[0] = need("angle", 0.0, true); break;
            case Kind::GPI:
            case Kind::GPI2: op.params[0] = need("phi", 0.0, true); break;
            case Kind::MS:
                op.params[0] = need("phi0", 0.0, false);
                op.params[1] = need("phi1", 0.0, false);
                op.params[2] = need("theta", std::numbers::pi / 2, false);
                break;
            default: break;
        }
        c.ops.push_back(std::move(op));
    }
    try {
        engine::validate(c);
    } catch (const std::exception &e) {
        rt::raise_value_error(e.what());
    }
    return c;
}

} // namespace lumora::circuit
