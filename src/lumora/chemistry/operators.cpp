// Second-quantisation operators: fermionic and Pauli sums with addition,
// scaling by a number and the dense matrix of a Pauli sum.
#include <lumora/circuit/convert.hpp>
#include <lumora/engine/observables.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace eng = lumora::engine;
using rt::Arg;
using rt::Args;
using rt::Kind;
using cplx = std::complex<double>;

namespace {

// Used by addition, through the Python float in S.threshold. Scaling does not prune.
constexpr double kPrune = 1e-12;

LUMORA_NAMES(terms, items, copy);

// Filled while the module is being set up and read by the methods at call time. The classes kept
// here are the ones that new_op() instantiates, whatever the module attributes are bound to later.
struct State {
    rt::Immortal fermion_cls, qubit_cls, threshold, number_types;
};
State S;

// The class is called without arguments and its empty terms are then replaced. The dict is handed
// over as it is, so callers pass one they have just built and do not keep using it.
nb::object new_op(const rt::Immortal &cls, nb::handle terms) {
    nb::object op = rt::steal_or_throw(PyObject_CallNoArgs(cls.ptr()));
    rt::setattr(op, N.terms, terms);
    return op;
}

// The (key, value) pairs of a mapping's items(), held strongly.
std::vector<std::pair<nb::object, nb::object>> items_of(nb::handle terms) {
    // All pairs are gathered before the caller does any arithmetic, so Python code run by a
    // coefficient's operators cannot disturb the walk over the mapping.
    nb::object items = rt::call_method(terms, N.items);
    std::vector<std::pair<nb::object, nb::object>> out;
    for (nb::object it : rt::seq_items(items)) {
        std::vector<nb::object> kv = rt::seq_items(it);
        if (kv.size() != 2) rt::raise_value_error("terms.items() must yield (term, coefficient) pairs");
        out.emplace_back(kv[0], kv[1]);
    }
    return out;
}

// __add__, __mul__ and __rmul__ take the other operand.
LUMORA_ARGS(OtherArgs, self, other);

// Copies the left terms, folds the right ones into the copy and then filters the sums into a new
// dict. Left keys therefore come first, followed by the keys found just on the right, in their own
// order.
nb::object add(const rt::Immortal &cls, const rt::Immortal &other_cls, Args &a) {
    // The check refuses the other operator class alone. An unrelated object is accepted as long as
    // it has a usable terms attribute, and an instance of both classes passes too. Returning
    // NotImplemented leaves it to Python to try the reflected method and then raise TypeError.
    nb::handle self = a.self(), other = a[OtherArgs::other];
    // Fermionic and Pauli terms are different things: mixing their keys is refused.
    if (rt::is_instance(other, other_cls) && !rt::is_instance(other, cls)) return nb::borrow(Py_NotImplemented);
    nb::object merged = rt::call_method(rt::getattr(self, N.terms), N.copy);
    for (auto &[k, v] : items_of(rt::getattr(other, N.terms))) {
        // An invalid handle means that the key is absent, which is different from a stored
        // coefficient of zero.
        nb::object held = rt::dict_get(merged, k);
        if (held.is_valid()) {
            nb::object sum = rt::steal_or_throw(PyNumber_InPlaceAdd(held.ptr(), v.ptr()));
            rt::check(PyDict_SetItem(merged.ptr(), k.ptr(), sum.ptr()) == 0);
        } else {
            rt::check(PyDict_SetItem(merged.ptr(), k.ptr(), v.ptr()) == 0);
        }
    }
    nb::object kept = nb::steal(rt::check(PyDict_New()));
    for (auto &[k, v] : rt::dict_items(merged)) {
        nb::object mag = rt::steal_or_throw(PyNumber_Absolute(v.ptr()));
        // The filter runs over the whole sum, so 0.5 and -0.5 on one key vanish, and so does a
        // tiny left coefficient that the right operand did not touch.
        if (rt::compare(mag, S.threshold.get(), Py_GT)) rt::check(PyDict_SetItem(kept.ptr(), k.ptr(), v.ptr()) == 0);
    }
    return new_op(cls, kept);
}

// Serves both __mul__ and __rmul__, since the order does not matter for a number. Keys are kept
// even when the result is zero: multiplying by 0 leaves every term with a zero coefficient until a
// later addition filters it.
nb::object mul(const rt::Immortal &cls, Args &a) {
    nb::handle other = a[OtherArgs::other];
    // Accepts int, float and complex with their subclasses, which include bool and NumPy's float64
    // and complex128. Anything else, another operator included, raises instead of returning
    // NotImplemented.
    if (!rt::is_instance(other, S.number_types))
        rt::raise(PyExc_NotImplementedError, "Operator multiplication not implemented");
    nb::object scaled = nb::steal(rt::check(PyDict_New()));
    for (auto &[k, v] : items_of(rt::getattr(a.self(), N.terms))) {
        rt::check(PyDict_SetItem(scaled.ptr(), k.ptr(), rt::mul(v, other).ptr()) == 0);
    }
    return new_op(cls, scaled);
}

// One Pauli string: X and Z bit masks over row bits (qubit q is bit n-1-q),
// with the coefficient and the phase of the product of its letters.
struct Term {
    // While the letters are being multiplied coef gathers their phases, and afterwards the factor
    // for the Y letters, so that the two masks and coef describe the term completely.
    std::uint64_t x = 0, z = 0;
    cplx coef;
};

// Single-qubit product a·b of letters I, X, Y, Z (0..3), with its phase.
int pauli_mul(int a, int b, cplx &phase) {
    if (a == 0) return b;
    if (b == 0) return a;
    if (a == b) return 0;
    // XY = iZ, YZ = iX, ZX = iY; the reverse order gives -i.
    const int c = 6 - a - b;
    const bool cyclic = (a == 1 && b == 2) || (a == 2 && b == 3) || (a == 3 && b == 1);
    phase *= cyclic ? cplx(0, 1) : cplx(0, -1);
    return c;
}

LUMORA_ARGS(ToMatrixArgs, self, n_qubits);
// Reduces each term to one letter per qubit, turns the letters into bit masks and lets the engine
// fill the matrix. All terms are validated before the matrix is allocated.
nb::object to_matrix(Args &a) {
    const long long n = a.to_int(ToMatrixArgs::n_qubits);
    if (n < 0) rt::raise_value_error("n_qubits must be non-negative, got " + std::to_string(n));
    // The matrix takes 16 bytes times 2^(2n), which is 16 MiB for n = 10. Capping the exponent at
    // 4096 keeps the cast to int in range, and at that size the estimate is already infinite.
    rt::check_memory("to_matrix with n_qubits=" + std::to_string(n), std::ldexp(16.0, (int) std::min(2 * n, 4096LL)));
    // Also keeps the shift below well defined, since shifting a 64-bit value by 64 or more is not.
    if (n > 40) rt::raise(PyExc_MemoryError, "to_matrix with n_qubits=" + std::to_string(n) + " is too large");
    const std::uint64_t dim = std::uint64_t(1) << n;
    std::vector<Term> terms;
    std::vector<int> letters((size_t) n);
    for (auto &[key, coef] : items_of(rt::getattr(a.self(), N.terms))) {
        Py_complex c = PyComplex_AsCComplex(coef.ptr());
        if (c.real == -1.0 && PyErr_Occurred()) throw nb::python_error();
        Term t;
        t.coef = cplx(c.real, c.imag);
        // The buffer is reused between terms, so it must go back to all identities, or letters of
        // the previous term would be multiplied in.
        std::fill(letters.begin(), letters.end(), 0);
        for (nb::object pair : rt::seq_items(key)) {
            std::vector<nb::object> ql = rt::seq_items(pair);
            if (ql.size() != 2) rt::raise_value_error("A Pauli term must hold (qubit, letter) pairs");
            const long long q = rt::as_int(ql[0], "qubit index");
            if (q < 0) rt::raise_value_error("Qubit indices must be non-negative, got " + std::to_string(q));
            if (q >= n) rt::raise(PyExc_IndexError, "list assignment index out of range");
            // -1 stays in place for anything that is not a one-character string out of I, X, Y, Z.
            // The object itself then becomes the KeyError argument, as in a failed dict lookup.
            int letter = -1;
            if (PyUnicode_Check(ql[1].ptr()) && PyUnicode_GetLength(ql[1].ptr()) == 1) {
                switch (PyUnicode_READ_CHAR(ql[1].ptr(), 0)) {
                    case 'I': letter = 0; break;
                    case 'X': letter = 1; break;
                    case 'Y': letter = 2; break;
                    case 'Z': letter = 3; break;
                    default: break;
                }
            }
            if (letter < 0) {
                PyErr_SetObject(PyExc_KeyError, ql[1].ptr());
                throw nb::python_error();
            }
            // The letter so far is the left factor, so repeated qubits multiply in the order of
            // the key. ((0, 'X'), (0, 'Y')) with coefficient 1 becomes Z with coefficient i.
            letters[(size_t) q] = pauli_mul(letters[(size_t) q], letter, t.coef);
        }
        int n_y = 0;
        for (long long q = 0; q < n; ++q) {
            // Qubit 0 takes the highest bit: with n = 3 its mask is 4, and qubit 2 has mask 1.
            const std::uint64_t bit = std::uint64_t(1) << (n - 1 - q);
            const int l = letters[(size_t) q];
            // Y sets its bit in both masks, because it flips the qubit like X and carries a sign
            // like Z.
            if (l == 1 || l == 2) t.x |= bit;
            if (l == 2 || l == 3) t.z |= bit;
            n_y += l == 2;
        }
        // <a|Y|a^1> = -i(-1)^a: the (-i) factors go into the coefficient, the signs into z.
        static const cplx minus_i_pow[4] = {1, cplx(0, -1), -1, cplx(0, 1)};
        t.coef *= minus_i_pow[n_y & 3];
        terms.push_back(t);
    }
    // Terms of one X pattern put their values at the same column of a row
    // (r ^ x): each pattern is one permuted diagonal, filled in by the engine.
    std::vector<eng::PauliXZ> xz;
    xz.reserve(terms.size());
    for (const Term &t : terms) xz.push_back({t.x, t.z, t.coef});
    // The array owns the buffer from the start: an interrupted fill releases it.
    struct Owned {
        cplx *data = nullptr;
        std::uint64_t count = 0;
    };
    // The holder starts with a null pointer, and the capsule owns it before the buffer exists.
    // Whatever fails afterwards, the capsule's destructor frees the buffer if there is one, and
    // then the holder.
    auto *held = new Owned{nullptr, dim * dim};
    nb::capsule owner(held, [](void *p) noexcept {
        auto *o = static_cast<Owned *>(p);
        if (o->data) eng::free_amplitudes(o->data, o->count);
        delete o;
    });
    try {
        // The buffer goes into held as soon as it is allocated, before the fill starts, so the
        // capsule can already release it. The zeroed flag is passed from the allocation to the
        // fill.
        lumora::circuit::engine_call([&] {
            bool zeroed = false;
            held->data = eng::allocate_amplitudes(held->count, &zeroed);
            eng::pauli_sum_matrix(held->data, (int) n, xz, zeroed);
        });
    } catch (const std::bad_alloc &) {
        // A C++ allocation failure is turned into Python's MemoryError, the same type as the size
        // limit above raises.
        rt::raise(PyExc_MemoryError, "to_matrix with n_qubits=" + std::to_string(n) + " could not allocate its matrix");
    }
    const size_t shape[2] = {(size_t) dim, (size_t) dim};
    // The array refers to the buffer without copying it, and owner keeps the memory alive for as
    // long as the array or a view of it exists.
    nb::object arr = nb::cast(nb::ndarray<nb::numpy, cplx>(held->data, 2, shape, owner), nb::rv_policy::reference);
    return arr;
}

LUMORA_ARGS(PairArgs, op1, op2);
LUMORA_ARGS(OpArgs, op);

} // namespace

LUMORA_MODULE(operators, m) {
    m.attr("__doc__") = "Fermionic and qubit (Pauli) operators.";
    N.intern_all();
    // Addition compares against this object, and multiplication against the type tuple below, so
    // both are set before the classes that need them.
    S.threshold.set(nb::float_(kPrune));
    S.number_types.set(nb::make_tuple(nb::handle((PyObject *) &PyLong_Type), nb::handle((PyObject *) &PyFloat_Type),
                                      nb::handle((PyObject *) &PyComplex_Type)));
    nb::object typing = rt::import("typing");
    for (const char *name : {"Dict", "List", "Tuple", "Optional"}) m.attr(name) = typing.attr(name);
    m.attr("np") = rt::numpy();
    nb::handle dict_type = (PyObject *) &PyDict_Type;
    const auto other_only = rt::sig<OtherArgs>({Arg("other")});
    {
        rt::ClassBuilder cb(m, "FermionOperator", {},
                            "A sum of products of fermionic ladder operators: terms maps ((mode, action), ...) to a "
                            "coefficient, action 1 for a creation and 0 for an annihilation operator.");
        // Each instance gets its own new dict, so operators do not share one default. It also
        // makes the class callable without arguments, which new_op() relies on.
        cb.field_factory("terms", "Dict[Tuple[Tuple[int, int], ...], complex]", dict_type)
            .method("__add__", other_only, [](Args &a) { return add(S.fermion_cls, S.qubit_cls, a); })
            .method("__mul__", other_only, [](Args &a) { return mul(S.fermion_cls, a); })
            .method("__rmul__", other_only, [](Args &a) { return mul(S.fermion_cls, a); });
        // The methods read S when they are called, not when they are registered. That is why they
        // can refer to this class before it is built, and to qubit_cls, which is set in the next
        // block.
        S.fermion_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "QubitOperator", {},
                            "A sum of Pauli strings: terms maps ((qubit, letter), ...) to a coefficient.");
        cb.field_factory("terms", "Dict[Tuple[Tuple[int, str], ...], complex]", dict_type)
            .method("__add__", other_only, [](Args &a) { return add(S.qubit_cls, S.fermion_cls, a); })
            .method("__mul__", other_only, [](Args &a) { return mul(S.qubit_cls, a); })
            .method("__rmul__", other_only, [](Args &a) { return mul(S.qubit_cls, a); })
            .method("to_matrix", rt::sig<ToMatrixArgs>({Arg("n_qubits", Kind::Int)}), to_matrix,
                    "The dense 2^n x 2^n matrix; qubit 0 is the most significant bit of the row and column index, "
                    "and letters on one qubit multiply in term order.");
        S.qubit_cls.set(cb.build_dataclass());
    }
    rt::def(
        m, "commutator", rt::sig<PairArgs>({Arg("op1"), Arg("op2")}),
        [](Args &) -> nb::object { rt::raise(PyExc_NotImplementedError, "commutator not implemented"); },
        "Would return the commutator [op1, op2]; not implemented: always raises NotImplementedError.");
    rt::def(
        m, "anticommutator", rt::sig<PairArgs>({Arg("op1"), Arg("op2")}),
        [](Args &) -> nb::object { rt::raise(PyExc_NotImplementedError, "anticommutator not implemented"); },
        "Would return the anticommutator {op1, op2}; not implemented: always raises NotImplementedError.");
    rt::def(
        m, "normal_ordered", rt::sig<OpArgs>({Arg("op")}),
        [](Args &) -> nb::object { rt::raise(PyExc_NotImplementedError, "normal_ordered not implemented"); },
        "Would return the normal-ordered form of op; not implemented: always raises NotImplementedError.");
}
