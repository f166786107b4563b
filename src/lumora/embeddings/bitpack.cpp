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

// Names looked up through N; the module initialiser interns them before it registers the methods
// that use them.
LUMORA_NAMES(encode, encode_integer, bit_length);

struct State {
    CircuitApi api;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

LUMORA_ARGS(EncodeArgs, self, data);
nb::object basis_encode_method(Args &a) {
    lumora::embed::GcPause gc_pause;
    // asarray lets lists, tuples and arrays through alike. A bare number becomes a 0-dimensional
    // array and fails the next check, as a matrix does, while an empty list is one-dimensional and
    // goes on with no bits.
    nb::object arr = rt::numpy().attr("asarray")(a[EncodeArgs::data]);
    long long ndim = nb::cast<long long>(arr.attr("ndim"));
    if (ndim != 1)
        rt::raise_value_error("data must be a one-dimensional vector of bits, got " + std::to_string(ndim) +
                              " dimensions");
    // Checked before the conversion because NumPy's cast from complex to float drops the imaginary
    // part, which would let 1+5j pass as the bit 1.
    if (nb::cast<std::string>(arr.attr("dtype").attr("kind")) == "c")
        rt::raise_type_error("Basis elements must be real numbers, not complex");
    // NumPy's own conversion (as int() would take each element); only 0 and 1 are bits.
    std::vector<double> bits = rt::from_array<double>(arr, "float64");
    // Every element is checked before the circuit is made, so a bad one leaves nothing half built.
    // NaN differs from both 0 and 1 and is refused here too.
    for (size_t q = 0; q < bits.size(); ++q) {
        if (bits[q] != 0.0 && bits[q] != 1.0) {
            // The message takes the element from the array as it was before the float64
            // conversion, so the caller sees the value in its own type.
            nb::object item = arr[nb::int_((long long) q)].attr("item")();
            rt::raise_value_error("Basis element at position " + std::to_string(q) + " must be 0 or 1, got " +
                                  rt::repr(item));
        }
    }
    nb::object circuit = S.api.new_circuit(nb::int_((long long) bits.size()));
    nb::object x = S.api.member("X");
    auto w = S.api.writer(circuit);
    // The position in the vector is the qubit index: [1, 0, 1] puts X on qubits 0 and 2 and leaves
    // qubit 1 alone.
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
    // Starts as all zeros, so the leading positions that the value's own bits do not reach need no
    // further work.
    std::vector<long long> digits((size_t) n_qubits, 0);
    // The value stays a Python integer and is masked and shifted as one, so it may be wider than
    // 64 bits.
    nb::object v = nb::borrow(value);
    nb::object one = nb::int_(1);
    // The caller must have checked that the value is non-negative and that its width is at most
    // n_qubits; a larger width would make the index below negative. Zero has a bit length of 0, so
    // the loop does not run.
    const long long width = nb::cast<long long>(rt::call_method(value, N.bit_length));
    // Takes the lowest bit first and fills the array from its end. For value 6 on 4 qubits the
    // width is 3: digits[3] = 0, digits[2] = 1, digits[1] = 1, and digits[0] stays 0, giving 0110.
    for (long long k = 0; k < width; ++k) {
        nb::object bit = rt::steal_or_throw(PyNumber_And(v.ptr(), one.ptr()));
        digits[(size_t) (n_qubits - 1 - k)] = PyObject_IsTrue(bit.ptr());
        v = rt::steal_or_throw(PyNumber_Rshift(v.ptr(), one.ptr()));
    }
    return rt::to_numpy(std::move(digits), {(size_t) n_qubits});
}

nb::object encode_integer(nb::handle self, nb::handle value, nb::handle n_obj) {
    const long long n_qubits = rt::as_int(n_obj, "n_qubits");
    // Has to come before the width test, since bit_length ignores the sign: -5 has width 3 and
    // would pass as if it fitted.
    if (rt::less(value, nb::int_(0))) rt::raise_value_error("value must be non-negative, got " + rt::str(value));
    if (n_qubits < 1) rt::raise_value_error("n_qubits must be at least 1, got " + std::to_string(n_qubits));
    const long long width = nb::cast<long long>(rt::call_method(value, N.bit_length));
    // n qubits hold values up to 2^n - 1: on 3 qubits 7 has width 3 and fits, while 8 has width 4
    // and is refused.
    if (width > n_qubits)
        rt::raise_value_error("Value " + rt::str(value) + " too large for " + std::to_string(n_qubits) + " qubits");
    nb::object bits = integer_bits(value, n_qubits);
    // Goes through the Python method on self, so a subclass that overrides encode also receives
    // the bits of integers.
    return rt::call_method(self, N.encode, {bits.ptr()});
}

LUMORA_ARGS(EncodeIntegerArgs, self, value, n_qubits);
LUMORA_ARGS(BasisEncodeArgs, data);
LUMORA_ARGS(BasisEncodeIntegerArgs, value, n_qubits);

} // namespace

LUMORA_MODULE(bitpack, m) {
    S.globals.bind(m);
    N.intern_all();
    m.attr("np") = rt::numpy();
    S.api.load(m);
    m.attr("__doc__") = "Basis encoding: classical data represented in computational basis states.";

    rt::ClassBuilder cb(m, "BasisEncoding", {},
                        "Encode binary data into computational basis states, e.g. [1, 0, 1] -> |101>.");
    cb.method("__init__", {}, [](Args &) { return nb::none(); })
        .method("encode", rt::sig<EncodeArgs>({Arg("data")}), basis_encode_method,
                "A new UnifiedCircuit with an X gate on every qubit whose bit is 1.")
        .method(
            "encode_integer", rt::sig<EncodeIntegerArgs>({Arg("value", Kind::Int), Arg("n_qubits", Kind::Int)}),
            [](Args &a) {
                return encode_integer(a.self(), a[EncodeIntegerArgs::value], a[EncodeIntegerArgs::n_qubits]);
            },
            "Encode a non-negative integer on n_qubits qubits, qubit 0 its most significant bit.");
    cb.build();
    rt::def(
        m, "basis_encode", rt::sig<BasisEncodeArgs>({Arg("data")}),
        [](Args &a) {
            nb::object enc = S.globals("BasisEncoding")();
            return rt::call_method(enc, N.encode, {a[BasisEncodeArgs::data].ptr()});
        },
        "Basis-encode a vector of bits into a new UnifiedCircuit.");
    rt::def(
        m, "basis_encode_integer",
        rt::sig<BasisEncodeIntegerArgs>({Arg("value", Kind::Int), Arg("n_qubits", Kind::Int)}),
        [](Args &a) {
            using P = BasisEncodeIntegerArgs;
            nb::object enc = S.globals("BasisEncoding")();
            return rt::call_method(enc, N.encode_integer, {a[P::value].ptr(), a[P::n_qubits].ptr()});
        },
        "Basis-encode a non-negative integer on n_qubits qubits.");
}
