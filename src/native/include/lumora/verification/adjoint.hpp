// The gates that undo one circuit-model gate, each as (gate type, parameters):
// self-inverse kinds as they are, rotations with the angle negated, S† as S·Z,
// T† as T·S·Z, GPI2 with its phase plus pi, MS with theta negated. Controls
// are kept by the caller. Same rules as the templates' adjoint helper; the two
// belong in one shared header.
#pragma once
#include <lumora/circuit/gates.hpp>
#include <lumora/runtime/runtime.hpp>

#include <numbers>
#include <string>
#include <vector>

namespace lumora::verification {
namespace nb = nanobind;
using circuit::GateKind;

struct AdjointGate {
    nb::object type, params;
};

inline std::vector<AdjointGate> adjoint_of(nb::handle type, nb::handle params) {
    std::vector<AdjointGate> out;
    const circuit::Model &m = circuit::Model::get();
    const int k = circuit::kind_index(type);
    auto plain = [&](GateKind kk) { out.push_back({nb::borrow(m.member(kk)), nb::none()}); };
    // A copy of the parameters with `key` changed; a missing key takes `dflt`
    // (the value the engine conversion uses for it).
    auto changed = [&](const char *key, double dflt, auto &&change) {
        if (!params.is_none() && !PyDict_Check(params.ptr()))
            rt::raise_type_error(std::string("gate parameters must be a dict, got ") + Py_TYPE(params.ptr())->tp_name);
        nb::object d = rt::steal_or_throw(params.is_none() ? PyDict_New() : PyDict_Copy(params.ptr()));
        nb::object kobj = nb::str(key);
        PyObject *cur = PyDict_GetItemWithError(d.ptr(), kobj.ptr());
        if (!cur && PyErr_Occurred()) throw nb::python_error();
        nb::object value = cur ? nb::borrow(cur) : nb::object(nb::float_(dflt));
        nb::object next = change(value);
        rt::check(PyDict_SetItem(d.ptr(), kobj.ptr(), next.ptr()) == 0);
        out.push_back({nb::borrow(type), d});
    };
    auto neg = [](nb::handle v) { return rt::steal_or_throw(PyNumber_Negative(v.ptr())); };
    switch (k) {
        case (int) GateKind::RX: case (int) GateKind::RY: case (int) GateKind::RZ:
            changed("angle", 0.0, neg);
            break;
        case (int) GateKind::S:
            out.push_back({nb::borrow(type), nb::borrow(params)});
            plain(GateKind::Z);
            break;
        case (int) GateKind::T:
            out.push_back({nb::borrow(type), nb::borrow(params)});
            plain(GateKind::S);
            plain(GateKind::Z);
            break;
        case (int) GateKind::GPI2:
            changed("phi", 0.0, [](nb::handle v) {
                nb::object pi = nb::float_(std::numbers::pi);
                return rt::steal_or_throw(PyNumber_Add(v.ptr(), pi.ptr()));
            });
            break;
        case (int) GateKind::MS:
            changed("theta", std::numbers::pi / 4, neg);
            break;
        default:  // H, X, Y, Z, CNOT, CZ, SWAP, GPI, CCX, CSWAP undo themselves
            out.push_back({nb::borrow(type), nb::borrow(params)});
    }
    return out;
}

} // namespace lumora::verification
