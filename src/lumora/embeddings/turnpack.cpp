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

LUMORA_NAMES(rotation, encode);

struct State {
    CircuitApi api;
    PyObject *kw_rotation = nullptr;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

LUMORA_ARGS(InitArgs, self, rotation);
nb::object angle_init(Args &a) {
    const std::string r = a.to_string(InitArgs::rotation);
    if (r != "X" && r != "Y" && r != "Z")
        rt::raise_value_error("Rotation must be X, Y, or Z, got " + rt::str(a[InitArgs::rotation]));
    rt::setattr(a.self(), N.rotation, a[InitArgs::rotation]);
    return nb::none();
}

LUMORA_ARGS(EncodeArgs, self, data);
nb::object angle_encode_method(Args &a) {
    lumora::embed::GcPause gc_pause;
    nb::handle self = a.self(), data = a[EncodeArgs::data];
    nb::object circuit = S.api.new_circuit(nb::int_(rt::length(data)));
    // The letter-to-gate table is made per call, so a reassigned rotation is a KeyError.
    nb::dict gate_map;
    gate_map["X"] = S.api.member("RX");
    gate_map["Y"] = S.api.member("RY");
    gate_map["Z"] = S.api.member("RZ");
    nb::object gate_type = rt::item(gate_map, rt::getattr(self, N.rotation));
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

LUMORA_ARGS(AngleEncodeArgs, data, rotation);

} // namespace

LUMORA_MODULE(turnpack, m) {
    S.globals.bind(m);
    N.intern_all();
    m.attr("np") = rt::numpy();
    S.api.load(m);
    S.kw_rotation = rt::kwnames({"rotation"});
    m.attr("__doc__") = "Angle encoding: classical data mapped to rotation angles.";

    rt::ClassBuilder cb(m, "AngleEncoding", {},
                        "Encode each data element as the angle of a rotation on its own qubit.");
    cb.method("__init__", rt::sig<InitArgs>({Arg("rotation", Kind::Str).def("Y")}), angle_init,
              "Encoder with rotation \"X\", \"Y\" or \"Z\" (RX, RY or RZ); any other raises ValueError.")
        .method("encode", rt::sig<EncodeArgs>({Arg("data")}), angle_encode_method,
                "A new UnifiedCircuit with one rotation per element, element k on qubit k.");
    cb.build();
    rt::def(
        m, "angle_encode", rt::sig<AngleEncodeArgs>({Arg("data"), Arg("rotation", Kind::Str).def("Y")}),
        [](Args &a) {
            nb::object enc =
                rt::call_kw(S.globals("AngleEncoding"), S.kw_rotation, {a[AngleEncodeArgs::rotation].ptr()});
            return rt::call_method(enc, N.encode, {a[AngleEncodeArgs::data].ptr()});
        },
        "Angle-encode `data` into a new UnifiedCircuit (rotation X, Y or Z).");
}
