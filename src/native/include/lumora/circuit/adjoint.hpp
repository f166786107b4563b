// The gates that undo one circuit-model gate, each as (gate type, parameters):
// self-inverse kinds as they are, rotations with the angle negated, S† as S·Z,
// T† as T·S·Z, GPI2 with its phase plus pi, MS with theta negated. Controls
// are kept by the caller.
#pragma once
#include <lumora/circuit/gates.hpp>
#include <lumora/runtime/runtime.hpp>

#include <numbers>
#include <string>
#include <vector>

namespace lumora::circuit {
namespace nb = nanobind;

struct AdjointGate {
    nb::object type, params;
};

// How a caller's recorded parameters are read. The two callers answer to
// different contracts and their errors are part of them:
//  Mapping: the template replay reads parameters as a mapping, through copy()
//           and [], so None raises AttributeError and a rotation without an
//           angle KeyError; H, X, Y, Z and CNOT are added back without
//           parameters.
//  Dict:    the inverse check accepts only a dict or None (TypeError
//           otherwise), a missing key takes the value the engine conversion
//           uses for it, and every self-inverse gate keeps its parameters.
enum class AdjointParams { Mapping, Dict };

inline std::vector<AdjointGate> adjoint_of(nb::handle type, nb::handle params,
                                           AdjointParams how = AdjointParams::Dict) {
    std::vector<AdjointGate> out;
    const bool mapping = how == AdjointParams::Mapping;
    const Model &m = Model::get();
    const int k = kind_index(type);
    auto plain = [&](GateKind kk) { out.push_back({nb::borrow(m.member(kk)), nb::none()}); };
    auto copy_params = [&]() -> nb::object {
        if (mapping) return params.is_none() ? nb::steal(rt::check(PyDict_New())) : params.attr("copy")();
        if (!params.is_none() && !PyDict_Check(params.ptr()))
            rt::raise_type_error(std::string("gate parameters must be a dict, got ") + Py_TYPE(params.ptr())->tp_name);
        return rt::steal_or_throw(params.is_none() ? PyDict_New() : PyDict_Copy(params.ptr()));
    };
    // The value under `key` in the copy `d`; a missing key takes *dflt, or
    // raises KeyError when there is none.
    auto lookup = [&](nb::handle d, nb::handle kobj, const double *dflt) -> nb::object {
        if (mapping) {
            if (dflt) {
                int has = PySequence_Contains(d.ptr(), kobj.ptr());
                rt::check(has >= 0);
                if (!has) return nb::float_(*dflt);
            }
            return rt::steal_or_throw(PyObject_GetItem(d.ptr(), kobj.ptr()));
        }
        PyObject *cur = PyDict_GetItemWithError(d.ptr(), kobj.ptr());
        if (!cur && PyErr_Occurred()) throw nb::python_error();
        return cur ? nb::borrow(cur) : nb::object(nb::float_(*dflt));
    };
    // A copy of the parameters with `key` changed.
    auto changed = [&](const char *key, const double *dflt, auto &&change) {
        nb::object d = copy_params();
        nb::object kobj = nb::str(key);
        nb::object next = change(lookup(d, kobj, dflt));
        rt::check(PyObject_SetItem(d.ptr(), kobj.ptr(), next.ptr()) == 0);
        out.push_back({nb::borrow(type), d});
    };
    auto neg = [](nb::handle v) { return rt::steal_or_throw(PyNumber_Negative(v.ptr())); };
    static constexpr double zero = 0.0, quarter_pi = std::numbers::pi / 4;
    switch (k) {
        case (int) GateKind::H:
        case (int) GateKind::X:
        case (int) GateKind::Y:
        case (int) GateKind::Z:
        case (int) GateKind::CNOT: out.push_back({nb::borrow(type), mapping ? nb::none() : nb::borrow(params)}); break;
        case (int) GateKind::RX:
        case (int) GateKind::RY:
        case (int) GateKind::RZ:
            if (mapping && params.is_none()) rt::steal_or_throw(PyObject_GetAttrString(params.ptr(), "copy"));
            changed("angle", mapping ? nullptr : &zero, neg);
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
            changed("phi", &zero, [](nb::handle v) {
                nb::object pi = nb::float_(std::numbers::pi);
                return rt::steal_or_throw(PyNumber_Add(v.ptr(), pi.ptr()));
            });
            break;
        case (int) GateKind::MS: changed("theta", &quarter_pi, neg); break;
        default: // CZ, SWAP, GPI, CCX, CSWAP undo themselves
            out.push_back({nb::borrow(type), nb::borrow(params)});
    }
    return out;
}

} // namespace lumora::circuit
