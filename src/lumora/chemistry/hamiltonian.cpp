// The Jordan-Wigner mapping of fermionic operators to Pauli sums, and model
// molecular Hamiltonians (H2, LiH, BeH2) built from stored integral values.
#include <lumora/runtime/runtime.hpp>

#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using cplx = std::complex<double>;

namespace {

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Globals globals;

// Both uses agree on the boundary: above() keeps an integral when its magnitude is greater than
// this, and jordan_wigner() drops a Pauli coefficient when it is less or equal, so a value of
// exactly 1e-12 goes in either place.
constexpr double kPrune = 1e-12;

LUMORA_NAMES(terms, items, one_body, two_body, nuclear_repulsion, n_orbitals, n_qubits, shape, I, X, Y, Z);

// These two classes are taken once at import. Rebinding FermionOperator or QubitOperator on the
// module does not change what to_fermion() and jordan_wigner() build, unlike MolecularHamiltonian,
// which is looked up through globals at each call.
struct State {
    rt::Immortal fermion_cls, qubit_cls;
};
State S;

// The interned letter of a Pauli factor, I, X, Y, Z for 0..3.
const rt::Immortal &letter_name(int k) {
    // The index is not range checked, so k must be 0..3. jordan_wigner() passes 1, 2 or 3, because
    // it skips identity positions.
    const rt::Immortal *letters[4] = {&N.I, &N.X, &N.Y, &N.Z};
    return *letters[k];
}

// A Pauli string as X^x Z^z per qubit (Y = i·XZ), over `words` 64-bit words.
struct Pauli {
    // Bit b of word i stands for mode 64*i + b, so mode 70 is bit 6 of word 1. Both vectors must
    // have the same length in every string of one mapping, since key_of() and the XOR loops take
    // the word count from elsewhere.
    std::vector<std::uint64_t> x, z;
};

// The key is the raw bytes of x followed by those of z, 16 bytes per word pair. Two keys can be
// compared as strings because one jordan_wigner() run uses a single word count for all its
// strings.
std::string key_of(const Pauli &p) {
    std::string k(p.x.size() * 16, '\0');
    std::memcpy(k.data(), p.x.data(), p.x.size() * 8);
    std::memcpy(k.data() + p.x.size() * 8, p.z.data(), p.z.size() * 8);
    return k;
}

// A mode stored here has already been checked to be non-negative, which the shift and the word
// index in jordan_wigner() depend on.
struct Ladder {
    long long mode;
    bool create;
};

// Canonical accumulation: first-written order, summed coefficients.
struct Accumulator {
    // Maps the key of a string to its position in strings and coefs. Those two vectors grow
    // together, so one position serves both.
    std::unordered_map<std::string, size_t> index;
    std::vector<Pauli> strings;
    std::vector<cplx> coefs;
    // A coefficient that cancels to zero keeps its entry. Removing it is left to jordan_wigner(),
    // which drops exact zeros after each ladder operator and small values at the end.
    void add(const Pauli &p, cplx c) {
        std::string k = key_of(p);
        auto it = index.find(k);
        if (it == index.end()) {
            // The size is read before the push_back below, so it is the position the new string is
            // about to take.
            index.emplace(std::move(k), strings.size());
            strings.push_back(p);
            coefs.push_back(c);
        } else {
            coefs[it->second] += c;
        }
    }
};

// Works in three passes: the whole input is first parsed and validated into C++ values, which also
// gives the highest mode and so the word count. Each term is then expanded ladder by ladder and
// merged into one accumulator, and last the bit strings become tuples of (qubit, letter) pairs.
nb::object jordan_wigner(nb::handle fermion_op) {
    nb::object terms = rt::getattr(fermion_op, N.terms);
    nb::object items = rt::call_method(terms, N.items);
    struct Parsed {
        std::vector<Ladder> ops;
        cplx coef;
    };
    std::vector<Parsed> parsed;
    long long max_mode = -1;
    for (nb::object it : rt::seq_items(items)) {
        std::vector<nb::object> kv = rt::seq_items(it);
        if (kv.size() != 2) rt::raise_value_error("terms.items() must yield (term, coefficient) pairs");
        Py_complex c = PyComplex_AsCComplex(kv[1].ptr());
        // -1.0 is both a legal real part and the error marker of PyComplex_AsCComplex, so the
        // pending exception decides which one it is.
        if (c.real == -1.0 && PyErr_Occurred()) throw nb::python_error();
        Parsed p;
        p.coef = cplx(c.real, c.imag);
        for (nb::object pair : rt::seq_items(kv[0])) {
            std::vector<nb::object> ma = rt::seq_items(pair);
            if (ma.size() != 2) rt::raise_value_error("A fermionic term must hold (mode, action) pairs");
            const long long mode = rt::as_int(ma[0], "mode index");
            if (mode < 0) rt::raise_value_error("Mode indices must be non-negative, got " + std::to_string(mode));
            nb::object one = nb::int_(1), zero = nb::int_(0);
            bool create;
            if (rt::equal(ma[1], one)) create = true;
            else if (rt::equal(ma[1], zero)) create = false;
            else
                rt::raise_value_error("Ladder action must be 1 (creation) or 0 (annihilation), got " + rt::repr(ma[1]));
            p.ops.push_back({mode, create});
            if (mode > max_mode) max_mode = mode;
        }
        // Each ladder operator turns one string into two, so a term of k operators can reach 2^k
        // strings before merging. At the limit of 24 that is 16,777,216.
        if (p.ops.size() > 24)
            rt::raise_value_error("A fermionic term of more than 24 ladder operators is too long to expand");
        parsed.push_back(std::move(p));
    }
    // Rounds the mode count up to whole words: a highest mode of 63 gives 127 / 64 = 1 word and 64
    // gives 128 / 64 = 2. When the input holds just constants or nothing, max_mode is still -1 and
    // the result is 63 / 64 = 0 words, which the loops below accept.
    const size_t words = (size_t) ((max_mode + 64) / 64);
    // An estimate rather than a bound: 16 bytes per word pair and 64 strings per term. It comes
    // before the first allocation because one large mode index is enough to make every string
    // long. A single term on mode 1,000,000 needs 15,626 words and is estimated at 32,002,048
    // bytes.
    rt::check_memory("Jordan-Wigner strings over " + std::to_string(max_mode + 1) + " modes",
                     (double) words * 16.0 * 64.0 * (double) (parsed.size() + 1));
    Accumulator acc;
    Pauli ident{std::vector<std::uint64_t>(words, 0), std::vector<std::uint64_t>(words, 0)};
    size_t done = 0;
    for (const Parsed &p : parsed) {
        rt::check_signals_every(done++, 64);
        // Running product as a merged sum of strings.
        std::vector<std::pair<Pauli, cplx>> cur{{ident, p.coef}};
        // The operators are multiplied on from the right in the order of the term. With no
        // operators the loop does nothing, and the coefficient lands on the identity string.
        for (const Ladder &l : p.ops) {
            const size_t w = (size_t) l.mode / 64;
            const std::uint64_t bit = std::uint64_t(1) << (l.mode % 64);
            // a†_j = Z_<j (X + XZ)/2, a_j = Z_<j (X - XZ)/2 on mode j.
            Pauli lad = ident;
            // The Z chain covers every mode below j: full words before word w, then the bits under
            // j inside it. For mode 66, w is 1 and bit is 4, so z[0] is all ones, z[1] is 3 and
            // x[1] is 4.
            for (size_t i = 0; i < w; ++i) lad.z[i] = ~std::uint64_t(0);
            lad.z[w] = bit - 1;
            lad.x[w] = bit;
            Accumulator next;
            for (auto &[s, c] : cur) {
                int sign_parity = 0;
                // Joining X^x1 Z^z1 with X^x2 Z^z2 means moving z1 past x2, and every qubit set in
                // both flips the sign. The parity of the common bits over all words is therefore
                // the sign of the product.
                for (size_t i = 0; i < words; ++i) sign_parity ^= __builtin_parityll(s.z[i] & lad.x[i]);
                Pauli prod = s;
                for (size_t i = 0; i < words; ++i) {
                    prod.x[i] ^= lad.x[i];
                    prod.z[i] ^= lad.z[i];
                }
                const cplx base = sign_parity ? -c * 0.5 : c * 0.5;
                next.add(prod, base);
                // times X Z on mode j: X^x Z^z (X) gives the same sign, then Z_j adds no sign.
                prod.z[w] ^= bit;
                next.add(prod, l.create ? base : -base);
            }
            cur.clear();
            for (size_t i = 0; i < next.strings.size(); ++i)
                if (next.coefs[i] != cplx(0, 0)) cur.emplace_back(std::move(next.strings[i]), next.coefs[i]);
        }
        for (auto &[s, c] : cur) acc.add(s, c);
    }
    nb::object out = nb::steal(rt::check(PyDict_New()));
    static const cplx minus_i_pow[4] = {1, cplx(0, -1), -1, cplx(0, 1)};
    for (size_t t = 0; t < acc.strings.size(); ++t) {
        const Pauli &s = acc.strings[t];
        std::vector<nb::object> pairs;
        int n_y = 0;
        for (size_t i = 0; i < words; ++i) {
            std::uint64_t any = s.x[i] | s.z[i];
            // Visits the set bits from lowest to highest, and any &= any - 1 clears the one just
            // handled. The pairs thus come out in ascending qubit order, which gives equal strings
            // equal tuple keys, and an identity string leaves the tuple empty.
            while (any) {
                const int b = __builtin_ctzll(any);
                any &= any - 1;
                const bool xb = (s.x[i] >> b) & 1, zb = (s.z[i] >> b) & 1;
                const int letter = xb && zb ? 2 : xb ? 1 : 3;
                n_y += letter == 2;
                pairs.push_back(nb::make_tuple(nb::int_((long long) (i * 64 + (size_t) b)), letter_name(letter).get()));
            }
        }
        // X Z = -i Y on each Y qubit.
        const cplx c = acc.coefs[t] * minus_i_pow[n_y & 3];
        // Pruning waits until every fermionic term has been added, so small contributions that
        // build up to a larger sum are not lost one by one.
        if (std::abs(c) <= kPrune) continue;
        nb::object key = nb::steal(rt::check(PyTuple_New((Py_ssize_t) pairs.size())));
        // PyTuple_SET_ITEM takes over a reference, which is why each pair is released into it. The
        // tuple is not visible to other code until it is full.
        for (size_t i = 0; i < pairs.size(); ++i) PyTuple_SET_ITEM(key.ptr(), (Py_ssize_t) i, pairs[i].release().ptr());
        // A coefficient whose imaginary part is exactly zero is stored as a Python float, any
        // other as a complex. The number operator on mode 0 thus gives the floats 0.5 and -0.5.
        nb::object value = c.imag() == 0.0 ? nb::object(nb::float_(c.real() == 0.0 ? 0.0 : c.real()))
                                           : nb::steal(rt::check(PyComplex_FromDoubles(c.real(), c.imag())));
        rt::check(PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) == 0);
    }
    nb::object q = rt::steal_or_throw(PyObject_CallNoArgs(S.qubit_cls.ptr()));
    rt::setattr(q, N.terms, out);
    return q;
}

// Shared by the module function and the to_qubit_operator method, so a further mapping name needs
// to be added just here. An unknown name raises ValueError.
nb::object to_qubit(nb::handle fermion_op, nb::handle method) {
    if (PyUnicode_CompareWithASCIIString(method.ptr(), "jordan_wigner") == 0 && !PyErr_Occurred())
        return jordan_wigner(fermion_op);
    rt::raise_value_error("Unknown transformation method: " + rt::str(method));
}

// Uses Python's own abs(), so real, complex and NumPy scalar integrals are all judged by
// magnitude.
bool above(nb::handle v) {
    nb::object mag = rt::steal_or_throw(PyNumber_Absolute(v.ptr()));
    return rt::compare(mag, rt::py_float(kPrune), Py_GT);
}

// The order of the list is the order of the operator product, each entry being (mode, action) with
// 1 for creation and 0 for annihilation.
nb::object term_key(std::initializer_list<std::pair<long long, int>> ops) {
    nb::object t = nb::steal(rt::check(PyTuple_New((Py_ssize_t) ops.size())));
    Py_ssize_t i = 0;
    for (auto &[m, a] : ops) PyTuple_SET_ITEM(t.ptr(), i++, nb::make_tuple(m, a).release().ptr());
    return t;
}

// The attributes are read at each call, so integrals replaced after construction are used. The
// terms are collected in a plain dict first and attached to the new operator at the end.
nb::object to_fermion(Args &a) {
    nb::handle self = a.self();
    nb::object one = rt::getattr(self, N.one_body), two = rt::getattr(self, N.two_body),
               nuc = rt::getattr(self, N.nuclear_repulsion);
    const long long n = rt::as_int(rt::getattr(self, N.n_orbitals), "n_orbitals");
    nb::object terms = nb::steal(rt::check(PyDict_New()));
    // Plain assignment is enough, with no adding up: the constant has an empty key, one-body keys
    // have two entries and two-body keys four, and each index combination is visited once.
    auto put = [&](nb::handle key, nb::handle v) { rt::check(PyDict_SetItem(terms.ptr(), key.ptr(), v.ptr()) == 0); };
    if (above(nuc)) put(nb::steal(rt::check(PyTuple_New(0))), nuc);
    for (long long i = 0; i < n; ++i)
        for (long long j = 0; j < n; ++j) {
            // Indexing is with a tuple, as in one[i, j], so the integrals must support that form;
            // a nested list does not.
            nb::object v = rt::item(one, nb::make_tuple(i, j));
            if (above(v)) put(term_key({{i, 1}, {j, 0}}), v);
        }
    nb::object half = nb::float_(0.5);
    size_t step = 0;
    for (long long i = 0; i < n; ++i)
        for (long long j = 0; j < n; ++j)
            for (long long k = 0; k < n; ++k)
                for (long long l = 0; l < n; ++l) {
                    // The loop runs n^4 times, 1,296 for six orbitals, and the signal check lets a
                    // long one be interrupted.
                    rt::check_signals_every(step++);
                    nb::object v = rt::item(two, nb::make_tuple(i, j, k, l));
                    if (!above(v)) continue;
                    // The last two indices are written in reverse, l before k. With i, j, k, l =
                    // 0, 1, 1, 0 the key is ((0, 1), (1, 1), (0, 0), (1, 0)), and a value of
                    // 0.6645 is stored as 0.33225.
                    put(term_key({{i, 1}, {j, 1}, {l, 0}, {k, 0}}), rt::mul(half, v));
                }
    nb::object op = rt::steal_or_throw(PyObject_CallNoArgs(S.fermion_cls.ptr()));
    rt::setattr(op, N.terms, terms);
    return op;
}

LUMORA_ARGS(BondArgs, bond_length);
double scale_of(Args &a, double r0) {
    const double r = a.to_double(BondArgs::bond_length);
    // Written as a negated comparison so that NaN, for which r > 0 is false, is refused together
    // with zero and negative lengths.
    if (!(r > 0)) rt::raise_value_error("bond_length must be positive, got " + rt::repr_float(r));
    // A ratio to the reference length of the model: 1.48 against 0.74 gives 2, and the default
    // length of each factory gives 1.
    return r / r0;
}

// The class is looked up by name at call time, so the factories build whatever
// MolecularHamiltonian is bound to on the module at that moment.
nb::object make_molecule(nb::handle one, nb::handle two, double nuc) {
    nb::object e = rt::py_float(nuc);
    return rt::vcall(globals("MolecularHamiltonian"), {one.ptr(), two.ptr(), e.ptr()});
}

// The two-body pattern of LiH and BeH2: [i,i,i,i] = diag, [i,j,j,i] = [j,i,i,j] = off for i < j.
nb::object pair_two_body(long long n, double diag, double off) {
    nb::handle np = rt::numpy();
    nb::object g = np.attr("zeros")(nb::make_tuple(n, n, n, n));
    for (long long i = 0; i < n; ++i) {
        g[nb::make_tuple(i, i, i, i)] = diag;
        // Starting at i + 1 visits each pair of orbitals once, and the two assignments cover both
        // orders. For n = 4 this sets 4 diagonal entries and 12 others, leaving the remaining 240
        // at zero.
        for (long long j = i + 1; j < n; ++j) {
            g[nb::make_tuple(i, j, j, i)] = off;
            g[nb::make_tuple(j, i, i, j)] = off;
        }
    }
    return g;
}

nb::object rows(std::initializer_list<std::initializer_list<double>> r) {
    nb::list out;
    for (auto &row : r) {
        nb::list l;
        for (double v : row) l.append(v);
        out.append(l);
    }
    return rt::numpy().attr("array")(out);
}

LUMORA_ARGS(JordanWignerArgs, fermion_op, n_qubits);
LUMORA_ARGS(ToQubitArgs, fermion_op, method);
LUMORA_ARGS(InitArgs, self, one_body_integrals, two_body_integrals, nuclear_repulsion);
LUMORA_ARGS(MethodArgs, self, method);

// The size comes from the first dimension of the one-body array, which must have a shape. The
// two-body array is not compared with it here; to_fermion() later indexes both up to n. One qubit
// is counted per orbital, so both counts are the same object.
nb::object molecule_init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self(), one = a[P::one_body_integrals];
    rt::setattr(self, N.one_body, one);
    rt::setattr(self, N.two_body, a[P::two_body_integrals]);
    rt::setattr(self, N.nuclear_repulsion, a[P::nuclear_repulsion]);
    nb::object shape = rt::getattr(one, N.shape);
    nb::object n = rt::steal_or_throw(PySequence_GetItem(shape.ptr(), 0));
    rt::setattr(self, N.n_orbitals, n);
    rt::setattr(self, N.n_qubits, n);
    return nb::none();
}

} // namespace

LUMORA_MODULE(hamiltonian, m) {
    // Binding and interning come before anything is defined, since every function below depends on
    // the names in N and make_molecule() on globals.
    globals.bind(m);
    N.intern_all();
    m.attr("__doc__") =
        "Jordan-Wigner mapping and model molecular Hamiltonians. The integrals of the H2, LiH and BeH2 "
        "factories are stored model values scaled with the bond length, not computed electronic-structure "
        "integrals.";
    nb::object ops = rt::import("lumora.chemistry.operators");
    S.fermion_cls.set(ops.attr("FermionOperator"));
    S.qubit_cls.set(ops.attr("QubitOperator"));
    m.attr("FermionOperator") = S.fermion_cls.get();
    m.attr("QubitOperator") = S.qubit_cls.get();
    m.attr("np") = rt::numpy();
    nb::object typing = rt::import("typing");
    for (const char *name : {"Dict", "List", "Tuple", "Optional"}) m.attr(name) = typing.attr(name);

    rt::def(
        m, "jordan_wigner_transform", rt::sig<JordanWignerArgs>({Arg("fermion_op"), Arg("n_qubits", Kind::Int).none()}),
        [](Args &a) { return jordan_wigner(a[JordanWignerArgs::fermion_op]); },
        "The Jordan-Wigner image: a†_j = Z_0...Z_{j-1}(X_j - iY_j)/2, every term expanded; keys list their "
        "pairs in qubit order without identities, () for the identity; |c| <= 1e-12 dropped. n_qubits is "
        "checked but not used.");
    rt::def(
        m, "fermion_to_qubit_operator",
        rt::sig<ToQubitArgs>({Arg("fermion_op"), Arg("method", Kind::Str).def("jordan_wigner")}),
        [](Args &a) { return to_qubit(a[ToQubitArgs::fermion_op], a[ToQubitArgs::method]); },
        "Maps a FermionOperator to a QubitOperator by name.");

    rt::ClassBuilder cb(m, "MolecularHamiltonian", {},
                        "One- and two-electron integrals with the nuclear repulsion, written out as "
                        "H = sum h_ij a†_i a_j + 1/2 sum g_ijkl a†_i a†_j a_l a_k + E_nuc.");
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("one_body_integrals"), Arg("two_body_integrals"),
                                 Arg("nuclear_repulsion", Kind::Float).def(0.0)}),
              molecule_init,
              "Keep the integral arrays as given (n x n and n x n x n x n, not copied); n_orbitals\n"
              "and n_qubits are n, the first dimension of one_body_integrals.")
        .method("to_fermion_operator", {}, to_fermion, "The Hamiltonian as a new FermionOperator.")
        .method(
            "to_qubit_operator", rt::sig<MethodArgs>({Arg("method", Kind::Str).def("jordan_wigner")}),
            [](Args &a) {
                // to_fermion() reads just self from the arguments, so the argument pack of this
                // method, which also holds method, can be passed on as it is.
                nb::object f = to_fermion(a);
                return to_qubit(f, a[MethodArgs::method]);
            },
            "The Hamiltonian as a new QubitOperator.");
    cb.build();

    rt::def(
        m, "create_h2_hamiltonian", rt::sig<BondArgs>({Arg("bond_length", Kind::Float).def(0.74)}),
        [](Args &a) {
            const double s = scale_of(a, 0.74);
            // One-body values are multiplied by s and the others divided by it. At 1.48 Angstrom s
            // is 2: the diagonal becomes -2.5, the two-body values 0.33785 and 0.33225, and the
            // constant 0.35755.
            nb::object h = rows({{-1.25 * s, 0.0}, {0.0, -1.25 * s}});
            nb::object g = rt::numpy().attr("zeros")(nb::make_tuple(2, 2, 2, 2));
            g[nb::make_tuple(0, 0, 0, 0)] = 0.6757 / s;
            g[nb::make_tuple(1, 1, 1, 1)] = 0.6757 / s;
            g[nb::make_tuple(0, 1, 1, 0)] = 0.6645 / s;
            g[nb::make_tuple(1, 0, 0, 1)] = 0.6645 / s;
            return make_molecule(h, g, 0.7151 / s);
        },
        "A two-orbital H2 model (stored model values, scaled with the bond length in Angstrom).\n\n"
        "Not an electronic-structure result: one-body terms grow with bond_length and the rest\n"
        "shrink, so the lowest energy falls steadily with bond_length and has no minimum. At\n"
        "0.735 Angstrom it is about -2.43 Ha, not the -1.137 Ha of H2/STO-3G.");
    rt::def(
        m, "create_lih_hamiltonian", rt::sig<BondArgs>({Arg("bond_length", Kind::Float).def(1.54)}),
        [](Args &a) {
            const double s = scale_of(a, 1.54);
            // Two separate 2 x 2 blocks couple orbitals 0 with 1 and 2 with 3. The coupling of
            // -0.1 is not scaled with the bond length, in contrast to the diagonal.
            nb::object h = rows({{-2.5 * s, -0.1, 0.0, 0.0},
                                 {-0.1, -2.3 * s, 0.0, 0.0},
                                 {0.0, 0.0, -2.5 * s, -0.1},
                                 {0.0, 0.0, -0.1, -2.3 * s}});
            return make_molecule(h, pair_two_body(4, 0.8 / s, 0.5 / s), 0.9 / s);
        },
        "A four-orbital LiH model (stored model values, scaled with the bond length in Angstrom).\n\n"
        "Not an electronic-structure result: the lowest energy falls steadily with bond_length\n"
        "and has no minimum.");
    rt::def(
        m, "create_beh2_hamiltonian", rt::sig<BondArgs>({Arg("bond_length", Kind::Float).def(1.33)}),
        [](Args &a) {
            const double s = scale_of(a, 1.33);
            nb::list d;
            // The one-body part is purely diagonal, so orbitals interact through the two-body
            // pattern alone.
            for (double v : {-3.0, -2.8, -2.8, -3.0, -2.8, -2.8}) d.append(v * s);
            nb::object h = rt::numpy().attr("diag")(d);
            return make_molecule(h, pair_two_body(6, 1.0 / s, 0.6 / s), 1.5 / s);
        },
        "A six-orbital BeH2 model (stored model values, scaled with the bond length in Angstrom).\n\n"
        "Not an electronic-structure result: the lowest energy falls steadily with bond_length\n"
        "and has no minimum.");
}
