// Basis encoding: bits, or an integer written in binary, as a computational
// basis state (an X gate on every qubit whose bit is 1).
#include <lumora/embed/append.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <string>
#include <vector>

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
    rt::Immortal s_encode, s_bit_length;
};
State S;

nb::object basis_encode_method(Args &a) {
    lumora::embed::GcPause gc_pause;
    nb::object arr = rt::numpy().attr("asarray")(a[1]);
    long long ndim = nb::cast<long long>(arr.attr("ndim"));
    if (ndim != 1)
        rt::raise_value_error("data must be a one-dimensional vector of bits, got " + std::to_string(ndim) +
                              " dimensions");
    if (nb::cast<std::string>(arr.attr("dtype").attr("kind")) == "c")
        rt::raise_type_error("Basis elements must be real numbers, not complex");
    // NumPy's own conversion (as int() would take each element); only 0 and 1 are bits.
    std::vector<double> bits = rt::from_array<double>(arr, "float64");
    for (size_t q = 0; q < bits.size(); ++q) {
        if (bits[q] != 0.0 && bits[q] != 1.0) {
            nb::object item = arr[nb::int_((long long) q)].attr("item")();
            rt::raise_value_error("Basis element at position " + std::to_string(q) + " must be 0 or 1, got " +
                                  rt::repr(item));
        }
    }
    nb::object circuit = S.api.new_circuit(nb::int_((long long) bits.size()));
    nb::object x = S.api.member("X");
    auto w = S.api.writer(circuit);
    for (size_t q = 0; q < bits.size(); ++q) {
        rt::check_signals_every(q);
        if (bits[q] == 1.0) w.add(x, {nb::int_((long long) q)});
    }
    return circuit;
}

// The digits of `value` on `n_qubits` bits, most significant first.
nb::object integer_bits(nb::handle value, long long n_qubits) {
    // The int64 bit array and the copy encode reads it into: 16 bytes per qubit, and some room.
    rt::check_memory("n_qubits " + std::to_string(n_qubits), double(n_qubits) * 24.0);
    std::vector<long long> digits((size_t) n_qubits, 0);
    nb::object v = nb::borrow(value);
    nb::object one = nb::int_(1);
    const long long width = nb::cast<long long>(rt::call_method(value, S.s_bit_length));
    for (long long k = 0; k < width; ++k) {
        nb::object bit = rt::steal_or_throw(PyNumber_And(v.ptr(), one.ptr()));
        digits[(size_t) (n_qubits - 1 - k)] = PyObject_IsTrue(bit.ptr());
        v = rt::steal_or_throw(PyNumber_Rshift(v.ptr(), one.ptr()));
    }
    return rt::to_numpy(std::move(digits), {(size_t) n_qubits});
}

nb::object encode_integer(nb::handle self, nb::handle value, nb::handle n_obj) {
    const long long n_qubits = rt::as_int(n_obj, "n_qubits");
    nb::object zero = nb::int_(0);
    const int negative = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_LT);
    rt::check(negative >= 0);
    if (negative)
        rt::raise_value_error("value must be non-negative, got " + rt::str(value));
    if (n_qubits < 1) rt::raise_value_error("n_qubits must be at least 1, got " + std::to_string(n_qubits));
    const long long width = nb::cast<long long>(rt::call_method(value, S.s_bit_length));
    if (width > n_qubits)
        rt::raise_value_error("Value " + rt::str(value) + " too large for " + std::to_string(n_qubits) + " qubits");
    nb::object bits = integer_bits(value, n_qubits);
    return rt::call_method(self, S.s_encode, {bits.ptr()});
}

} // namespace

LUMORA_MODULE(bitpack, m) {
    own_globals.set(m.attr("__dict__"));
    m.attr("np") = rt::numpy();
    S.api.load(m);
    rt::intern(S.s_encode, "encode");
    rt::intern(S.s_bit_length, "bit_length");
    m.attr("__doc__") = "Basis encoding: classical data represented in computational basis states.";

    rt::ClassBuilder cb(m, "BasisEncoding", {},
                        "Encode binary data into computational basis states, e.g. [1, 0, 1] -> |101>.");
    cb.method("__init__", {}, [](Args &) { return nb::none(); })
        .method("encode", {Arg("data")}, basis_encode_method,
                "A new UnifiedCircuit with an X gate on every qubit whose bit is 1.")
        .method("encode_integer", {Arg("value", Kind::Int), Arg("n_qubits", Kind::Int)},
                [](Args &a) { return encode_integer(a.self(), a[1], a[2]); },
                "Encode a non-negative integer on n_qubits qubits, qubit 0 its most significant bit.");
    cb.build();
    rt::def(m, "basis_encode", {Arg("data")},
            [](Args &a) {
                nb::object enc = own_class("BasisEncoding")();
                return rt::call_method(enc, S.s_encode, {a[0].ptr()});
            },
            "Basis-encode a vector of bits into a new UnifiedCircuit.");
    rt::def(m, "basis_encode_integer", {Arg("value", Kind::Int), Arg("n_qubits", Kind::Int)},
            [](Args &a) {
                nb::object enc = own_class("BasisEncoding")();
                return enc.attr("encode_integer")(a[0], a[1]);
            },
            "Basis-encode a non-negative integer on n_qubits qubits.");
}
