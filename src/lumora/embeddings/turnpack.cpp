// Angle encoding: every element of a vector as the angle of one RX, RY or RZ
// rotation on its own qubit.
#include <lumora/embed/append.hpp>
#include <lumora/runtime/runtime.hpp>

#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using lumora::embed::CircuitApi;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

struct State {
    CircuitApi api;
    rt::Immortal s_rotation, s_encode;
    PyObject *kw_rotation = nullptr;
};
State S;

nb::object angle_init(Args &a) {
    const std::string r = a.to_string(1);
    if (r != "X" && r != "Y" && r != "Z")
        rt::raise_value_error("Rotation must be X, Y, or Z, got " + rt::str(a[1]));
    rt::setattr(a.self(), S.s_rotation, a[1]);
    return nb::none();
}

nb::object angle_encode_method(Args &a) {
    lumora::embed::GcPause gc_pause;
    nb::handle self = a.self(), data = a[1];
    nb::object circuit = S.api.new_circuit(nb::int_(rt::length(data)));
    // The letter-to-gate table is made per call, so a reassigned rotation is a KeyError.
    nb::dict gate_map;
    gate_map["X"] = S.api.member("RX");
    gate_map["Y"] = S.api.member("RY");
    gate_map["Z"] = S.api.member("RZ");
    nb::object rotation = rt::getattr(self, S.s_rotation);
    nb::object gate_type = rt::steal_or_throw(PyObject_GetItem(gate_map.ptr(), rotation.ptr()));
    nb::object it = rt::steal_or_throw(PyObject_GetIter(data.ptr()));
    auto w = S.api.writer(circuit);
    long long q = 0;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object value = nb::steal(raw);
        rt::check_signals_every((size_t) q);
        w.add(gate_type, {nb::int_(q)}, value);
        ++q;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return circuit;
}

} // namespace

LUMORA_MODULE(turnpack, m) {
    own_globals.set(m.attr("__dict__"));
    m.attr("np") = rt::numpy();
    S.api.load(m);
    rt::intern(S.s_rotation, "rotation");
    rt::intern(S.s_encode, "encode");
    S.kw_rotation = rt::kwnames({"rotation"});
    m.attr("__doc__") = "Angle encoding: classical data mapped to rotation angles.";

    rt::ClassBuilder cb(m, "AngleEncoding", {}, "Encode each data element as the angle of a rotation on its own qubit.");
    cb.method("__init__", {Arg("rotation", Kind::Str).def("Y")}, angle_init)
        .method("encode", {Arg("data")}, angle_encode_method,
                "A new UnifiedCircuit with one rotation per element, element k on qubit k.");
    cb.build();
    rt::def(m, "angle_encode", {Arg("data"), Arg("rotation", Kind::Str).def("Y")},
            [](Args &a) {
                PyObject *argv[] = {a[1].ptr()};
                nb::object cls = own_class("AngleEncoding");
                nb::object enc = rt::steal_or_throw(PyObject_Vectorcall(cls.ptr(), argv, 0, S.kw_rotation));
                return rt::call_method(enc, S.s_encode, {a[0].ptr()});
            },
            "Angle-encode `data` into a new UnifiedCircuit (rotation X, Y or Z).");
}
