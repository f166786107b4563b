// Second-quantisation operators: fermionic and Pauli sums with addition,
// scaling by a number and the dense matrix of a Pauli sum.
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <bit>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using cplx = std::complex<double>;

namespace {

constexpr double kPrune = 1e-12;

LUMORA_NAMES(terms, items, copy);

struct State {
    rt::Immortal fermion_cls, qubit_cls, threshold, number_types;
};
State S;

nb::object new_op(const rt::Immortal &cls, nb::handle terms) {
    nb::object op = rt::steal_or_throw(PyObject_CallNoArgs(cls.ptr()));
    rt::setattr(op, N.terms, terms);
    return op;
}

// The (key, value) pairs of a mapping's items(), held strongly.
std::vector<std::pair<nb::object, nb::object>> items_of(nb::handle terms) {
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

nb::object add(const rt::Immortal &cls, const rt::Immortal &other_cls, Args &a) {
    nb::handle self = a.self(), other = a[OtherArgs::other];
    // Fermionic and Pauli terms are different things: mixing their keys is refused.
    if (rt::is_instance(other, other_cls) && !rt::is_instance(other, cls)) return nb::borrow(Py_NotImplemented);
    nb::object merged = rt::call_method(rt::getattr(self, N.terms), N.copy);
    for (auto &[k, v] : items_of(rt::getattr(other, N.terms))) {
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
        if (rt::compare(mag, S.threshold.get(), Py_GT)) rt::check(PyDict_SetItem(kept.ptr(), k.ptr(), v.ptr()) == 0);
    }
    return new_op(cls, kept);
}

nb::object mul(const rt::Immortal &cls, Args &a) {
    nb::handle other = a[OtherArgs::other];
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

// The terms of one X pattern: Z masks with their summed coefficients, and,
// when there are many, their signed sum per row worked out in advance.
struct Group {
    std::uint64_t x = 0;
    std::vector<std::uint64_t> z;
    std::vector<cplx> c;
    std::vector<cplx> diag;
};

std::vector<Group> group_terms(std::vector<Term> terms, long long n) {
    std::sort(terms.begin(), terms.end(),
              [](const Term &a, const Term &b) { return a.x != b.x ? a.x < b.x : a.z < b.z; });
    std::vector<Group> groups;
    for (size_t i = 0; i < terms.size();) {
        Group g;
        g.x = terms[i].x;
        for (; i < terms.size() && terms[i].x == g.x; ++i) {
            if (!g.z.empty() && g.z.back() == terms[i].z) g.c.back() += terms[i].coef;
            else {
                g.z.push_back(terms[i].z);
                g.c.push_back(terms[i].coef);
            }
        }
        // Past about two Z masks per qubit, a Walsh–Hadamard transform of the
        // coefficients gives every row's sum for n operations per row.
        if (g.z.size() > (size_t) 2 * n + 2) {
            g.diag.assign(size_t(1) << n, cplx(0, 0));
            for (size_t k = 0; k < g.z.size(); ++k) g.diag[g.z[k]] += g.c[k];
            for (size_t h = 1; h < g.diag.size(); h <<= 1)
                for (size_t b = 0; b < g.diag.size(); b += 2 * h)
                    for (size_t j = b; j < b + h; ++j) {
                        const cplx u = g.diag[j], v = g.diag[j + h];
                        g.diag[j] = u + v;
                        g.diag[j + h] = u - v;
                    }
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

LUMORA_ARGS(ToMatrixArgs, self, n_qubits);
nb::object to_matrix(Args &a) {
    const long long n = a.to_int(ToMatrixArgs::n_qubits);
    if (n < 0) rt::raise_value_error("n_qubits must be non-negative, got " + std::to_string(n));
    rt::check_memory("to_matrix with n_qubits=" + std::to_string(n), std::ldexp(16.0, (int) std::min(2 * n, 4096LL)));
    if (n > 40) rt::raise(PyExc_MemoryError, "to_matrix with n_qubits=" + std::to_string(n) + " is too large");
    const std::uint64_t dim = std::uint64_t(1) << n;
    std::vector<Term> terms;
    std::vector<int> letters((size_t) n);
    for (auto &[key, coef] : items_of(rt::getattr(a.self(), N.terms))) {
        Py_complex c = PyComplex_AsCComplex(coef.ptr());
        if (c.real == -1.0 && PyErr_Occurred()) throw nb::python_error();
        Term t;
        t.coef = cplx(c.real, c.imag);
        std::fill(letters.begin(), letters.end(), 0);
        for (nb::object pair : rt::seq_items(key)) {
            std::vector<nb::object> ql = rt::seq_items(pair);
            if (ql.size() != 2) rt::raise_value_error("A Pauli term must hold (qubit, letter) pairs");
            const long long q = rt::as_int(ql[0], "qubit index");
            if (q < 0) rt::raise_value_error("Qubit indices must be non-negative, got " + std::to_string(q));
            if (q >= n) rt::raise(PyExc_IndexError, "list assignment index out of range");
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
            letters[(size_t) q] = pauli_mul(letters[(size_t) q], letter, t.coef);
        }
        int n_y = 0;
        for (long long q = 0; q < n; ++q) {
            const std::uint64_t bit = std::uint64_t(1) << (n - 1 - q);
            const int l = letters[(size_t) q];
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
    // (r ^ x): each pattern is one permuted diagonal, written once per row,
    // its value the sum of its terms' Z signs there.
    std::vector<Group> groups = group_terms(terms, n);
    nb::handle np = rt::numpy();
    nb::object arr = np.attr("zeros")(nb::make_tuple(dim, dim), np.attr("complex128"));
    auto view = nb::cast<nb::ndarray<std::complex<double>, nb::ndim<2>, nb::c_contig>>(arr);
    cplx *m = view.data();
    // Row by row, so the writes of one row land in the same few pages.
    for (std::uint64_t r = 0; r < dim; ++r) {
        rt::check_signals_every((size_t) r, 256);
        cplx *row = m + r * dim;
        for (const Group &g : groups) {
            if (!g.diag.empty()) {
                row[r ^ g.x] = g.diag[r];
                continue;
            }
            double re = 0, im = 0;
            for (size_t k = 0; k < g.z.size(); ++k) {
                const double sign = (std::popcount(r & g.z[k]) & 1) ? -1.0 : 1.0;
                re += sign * g.c[k].real();
                im += sign * g.c[k].imag();
            }
            row[r ^ g.x] = cplx(re, im);
        }
    }
    return arr;
}

LUMORA_ARGS(PairArgs, op1, op2);
LUMORA_ARGS(OpArgs, op);

} // namespace

LUMORA_MODULE(operators, m) {
    m.attr("__doc__") = "Fermionic and qubit (Pauli) operators.";
    N.intern_all();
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
        cb.field_factory("terms", "Dict[Tuple[Tuple[int, int], ...], complex]", dict_type)
            .method("__add__", other_only, [](Args &a) { return add(S.fermion_cls, S.qubit_cls, a); })
            .method("__mul__", other_only, [](Args &a) { return mul(S.fermion_cls, a); })
            .method("__rmul__", other_only, [](Args &a) { return mul(S.fermion_cls, a); });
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
