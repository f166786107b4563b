// State fidelity and checks against the Bell, GHZ and W states, and a
// verifier that names the standard state a given state matches best.
#include <lumora/circuit/convert.hpp>
#include <lumora/engine/observables.hpp>
#include <lumora/entanglement/fidelity.hpp>
#include <lumora/entanglement/guarded.hpp>
#include <lumora/runtime/runtime.hpp>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace eng = lumora::engine;
namespace lc = lumora::circuit;
namespace ent = lumora::entanglement;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using cplx = std::complex<double>;
using ent::DenseState;

namespace {

// The module entry interns these names before the class is built. The verifier's methods use them
// as attribute keys, and identify uses the last one to call a method by name.
LUMORA_NAMES(state, dim, n_qubits, verify_all_standard_states);

// The position of each name is the k that bell_vector takes, so the two must stay in the same
// order. The names also serve as result keys in verify_all and identify.
const char *const kBellNames[4] = {"phi_plus", "phi_minus", "psi_plus", "psi_minus"};

// Wraps amplitudes as a pure state. The size is read before the move, because a moved-from vector
// no longer has a dependable length.
DenseState vec(std::vector<cplx> v) {
    DenseState s;
    s.vector = true;
    s.dim = v.size();
    s.data = std::move(v);
    return s;
}

// Amplitudes are listed in the order 00, 01, 10, 11. Any k outside 0 to 2 yields the psi_minus
// vector, so callers keep k within the four names.
DenseState bell_vector(int k) {
    const double r = 1.0 / std::sqrt(2.0);
    switch (k) {
        case 0: return vec({r, 0, 0, r});
        case 1: return vec({r, 0, 0, -r});
        case 2: return vec({0, r, r, 0});
        default: return vec({0, r, -r, 0});
    }
}

// Raises the size message unless the state has 2^n entries; answers 2^n.
size_t expect_dim(const DenseState &s, long long n) {
    // The range test comes first so that the shift is evaluated just for n from 0 to 61, where it
    // is well defined. For n = 3 the state must have 8 entries.
    if (n >= 0 && n < 62 && s.dim == ((size_t) 1 << n)) return s.dim;
    std::string d;
    // A negative count is shown as a fraction, so n = -1 reads "0.5". Below -1074 a double
    // underflows to zero, hence the fixed "0.0" after this. Counts up to 100000 are computed as
    // exact Python integers, and larger ones stay in power form so that no enormous integer is
    // built for a message.
    if (n < 0 && n > -1075) d = rt::repr_float(std::ldexp(1.0, (int) n));
    else if (n < 0) d = "0.0";
    else if (n <= 100000) d = rt::str(rt::power(nb::int_(2), nb::int_(n)));
    else d = "2**" + std::to_string(n);
    rt::raise_value_error("Expected " + d + "-dimensional state for " + std::to_string(n) + " qubits");
}

// Computes tr(rho X...X) / tr(rho). The ideal GHZ state gives 1, because flipping every qubit
// swaps its two terms and leaves the sum unchanged.
double ghz_parity(const DenseState &s, long long n) {
    if (n < 1 || n >= 62 || s.dim != ((size_t) 1 << n))
        rt::raise_value_error("GHZ parity of " + std::to_string(n) + " qubits needs a state of 2^" + std::to_string(n) +
                              " entries with at least one qubit, got " + std::to_string(s.dim));
    const double tr = ent::trace_real(s);
    // Written as a negated comparison so that a NaN trace also ends here, along with zero and
    // negative ones, before anything is divided by it.
    if (!(tr > 0.0)) return 0.0;
    if (s.vector) {
        std::string xs((size_t) n, 'X');
        return lc::engine_call([&] { return eng::expectation_pauli(s.data, xs); }) / tr;
    }
    ent::check_hermitian(s.data, s.dim);
    // X on every qubit flips all index bits, so row k of the operator has its single 1 in column k
    // ^ (d - 1). With d = 8, k = 1 pairs with 6. The sum therefore needs d entries of the matrix
    // and no matrix product.
    const size_t d = s.dim, flip = d - 1;
    double acc = 0.0;
    // Taking real parts loses nothing for a Hermitian matrix: the entries for k and k ^ flip are
    // conjugates, so their imaginary parts cancel in the sum.
    for (size_t k = 0; k < d; ++k) acc += s.data[k * d + (k ^ flip)].real();
    return acc / tr;
}

// Scores the spread of the n single-excitation populations as 1 - (standard deviation / mean),
// limited to [0, 1]. The ratio makes the trace cancel, so the populations are not normalised
// first. Phases do not enter at all.
double permutation_symmetry(const DenseState &s, long long n) {
    if (n <= 0) return 0.0;
    // Tests just that the largest index read below, 2^(n-1), lies inside the state. For n = 3 that
    // index is 4, so five entries are enough here; callers wanting exactly 2^n use expect_dim
    // first.
    if (n >= 62 || ((size_t) 1 << (n - 1)) >= s.dim)
        rt::raise_value_error("state has too few entries for " + std::to_string(n) + " qubits");
    std::vector<double> pops;
    for (long long i = 0; i < n; ++i) {
        // Qubit 0 is the most significant bit, so for n = 3 the indices run 4, 2, 1. w_check
        // places its amplitudes by the same formula.
        const size_t k = (size_t) 1 << (n - 1 - i);
        pops.push_back(s.vector ? std::norm(s.data[k]) : std::abs(s.data[k * s.dim + k]));
    }
    double mean = 0.0;
    for (double p : pops) mean += p;
    mean /= (double) n;
    // With almost no single-excitation population the ratio below would divide by nearly zero, so
    // the score is 0. This cutoff is absolute and applies to the populations as given.
    if (!(mean > 1e-10)) return 0.0;
    double var = 0.0;
    for (double p : pops) var += (p - mean) * (p - mean);
    // Equal populations of 1/3 have no spread and score 1. Populations 1, 0, 0 have mean 0.333 and
    // deviation 0.471, which gives 1 - 1.414, and the lower limit turns that into 0.
    double sc = 1.0 - std::sqrt(var / (double) n) / mean;
    if (!(sc < 1.0)) sc = 1.0;
    if (!(sc > 0.0)) sc = 0.0;
    return sc;
}

// Compares the state with all four Bell states, whatever the target, so the result can also name
// the closest one. The target name is resolved first, so an unknown name raises before any
// fidelity is computed.
nb::object bell_check(const DenseState &s, const std::string &target) {
    if (s.dim != 4) rt::raise_value_error("Bell state verification requires a two-qubit state");
    int t = -1;
    for (int k = 0; k < 4; ++k)
        if (target == kBellNames[k]) t = k;
    if (t < 0) rt::raise_value_error("Unknown Bell state: " + target);
    double overlaps[4];
    nb::dict ov;
    int best = 0;
    for (int k = 0; k < 4; ++k) {
        overlaps[k] = ent::state_fidelity(s, bell_vector(k));
        ov[kBellNames[k]] = rt::py_float(overlaps[k]);
        // The strict comparison keeps the earlier name on an exact tie. If all four overlaps were
        // 0.25, the answer would be phi_plus.
        if (overlaps[k] > overlaps[best]) best = k;
    }
    nb::dict d;
    d["target_fidelity"] = rt::py_float(overlaps[t]);
    d["is_bell_state"] = rt::py_bool(overlaps[t] > 0.95);
    d["bell_state_overlaps"] = ov;
    d["closest_bell_state"] = kBellNames[best];
    return d;
}

nb::object ghz_check(const DenseState &s, long long n) {
    // The size check must come before the allocation: it bounds n and guarantees that the
    // reference vector has as many entries as the state.
    size_t d = expect_dim(s, n);
    std::vector<cplx> g(d);
    g[0] = g[d - 1] = 1.0 / std::sqrt(2.0);
    double fid = ent::state_fidelity(s, vec(std::move(g)));
    // A one-entry state with n = 0 gets past expect_dim but is rejected here, since the parity
    // needs at least one qubit.
    double parity = ghz_parity(s, n);
    nb::dict r;
    r["fidelity"] = rt::py_float(fid);
    r["is_ghz_state"] = rt::py_bool(fid > 0.95);
    r["parity_expectation"] = rt::py_float(parity);
    r["n_qubits"] = nb::int_(n);
    return r;
}

nb::object w_check(const DenseState &s, long long n) {
    size_t d = expect_dim(s, n);
    std::vector<cplx> w(d);
    // For n = 3 this sets entries 4, 2 and 1 to 0.577, one for each position of the single
    // excitation.
    for (long long i = 0; i < n; ++i) w[(size_t) 1 << (n - 1 - i)] = 1.0 / std::sqrt((double) n);
    double fid = ent::state_fidelity(s, vec(std::move(w)));
    // Reported beside the fidelity but not part of the verdict. The state (|001> + |010> -
    // |100>)/sqrt(3) has symmetry 1, yet its fidelity with W is (1/3)^2, about 0.11.
    double sym = permutation_symmetry(s, n);
    nb::dict r;
    r["fidelity"] = rt::py_float(fid);
    r["is_w_state"] = rt::py_bool(fid > 0.95);
    r["permutation_symmetry"] = rt::py_float(sym);
    r["n_qubits"] = nb::int_(n);
    return r;
}

// ------------------------------------------------------------------ verifier

using ent::error_entry;
using ent::guarded;

// The stored qubit count as a C++ integer; counts beyond 64 bits saturate
// (they match no state either way).
long long count_of(nb::handle n_obj) {
    nb::object n = rt::convert_int(n_obj, "n_qubits");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    // -1 is also a valid count, so the error indicator decides whether the conversion failed.
    // Overflow sets no Python error and is reported through its own flag.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // Both saturated values lie outside the 0 to 61 range that expect_dim accepts, so its shift is
    // not reached with them.
    if (overflow) return overflow > 0 ? (1LL << 62) : -(1LL << 62);
    return v;
}

LUMORA_ARGS(InitArgs, self, state, n_qubits);
// Turns a vector into a density matrix, stores it, and then settles the qubit count from the
// stored dimension or the argument.
nb::object verifier_init(Args &a) {
    nb::handle self = a.self();
    nb::object state = nb::borrow(a[InitArgs::state]);
    nb::object ndim = state.attr("ndim");
    if (rt::equal(ndim, nb::int_(1))) {
        DenseState v = ent::read_state(state);
        // Checked before the allocation below, which grows with the square of the vector length.
        if (v.dim > ent::kMaxDenseDim)
            rt::raise_value_error("a state vector of more than " + std::to_string(ent::kMaxDenseDim) +
                                  " entries is too large for a dense density matrix");
        const size_t d = v.dim;
        std::vector<cplx> rho(d * d);
        // Entry (i, j) is v_i times the conjugate of v_j. For v = (1, i)/sqrt(2), entry (0, 1) is
        // -i/2 and entry (1, 0) is +i/2, as a Hermitian matrix requires.
        for (size_t i = 0; i < d; ++i)
            for (size_t j = 0; j < d; ++j) rho[i * d + j] = v.data[i] * std::conj(v.data[j]);
        state = rt::to_numpy(std::move(rho), {d, d});
    }
    ent::keep_state(self, state, N.state, N.dim);
    // The dimension is read back from the object, so keep_state has to run first.
    nb::object dim = rt::getattr(self, N.dim);
    nb::object n;
    if (a.is_none(InitArgs::n_qubits)) {
        long long dv = count_of(dim);
        if (dv <= 0) rt::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        // The small addend stops a logarithm that lands just under a whole number from losing a
        // qubit. Dimension 8 gives 3, and dimension 6, with log2 about 2.58, gives 2.
        n = nb::int_((long long) std::floor(std::log2((double) dv) + 1e-12));
    } else {
        // A given count is stored without comparing it with the dimension. A mismatch surfaces
        // later, when expect_dim runs inside the GHZ and W checks.
        n = nb::int_(a.to_int(InitArgs::n_qubits));
    }
    rt::setattr(self, N.n_qubits, n);
    return nb::none();
}

nb::object verify_all(Args &a) {
    nb::handle self = a.self();
    nb::object state = rt::getattr(self, N.state);
    nb::object n_obj = rt::getattr(self, N.n_qubits);
    nb::dict out;
    // Read once: a state the checks cannot read becomes an error entry in each.
    DenseState s;
    bool read_ok = true;
    nb::object read_err;
    try {
        s = ent::read_state(state);
    } catch (nb::python_error &e) {
        // Exceptions outside the Exception hierarchy, such as KeyboardInterrupt, go on to the
        // caller instead of becoming a result entry.
        if (!e.matches(PyExc_Exception)) throw;
        read_ok = false;
        read_err = error_entry(e);
    }
    // Every check goes through here, so a failed read fills each key with the same error object
    // and no check touches the unread state.
    auto run = [&](const char *key, auto &&check) {
        if (!read_ok) {
            out[key] = read_err;
            return;
        }
        guarded(out, key, check);
    };
    if (rt::equal(n_obj, nb::int_(2)))
        for (const char *name : kBellNames) run(name, [&] { return bell_check(s, name); });
    // The count is converted inside the callback so that a failing conversion is handled by
    // guarded for this key, like any other failure of the check.
    run("ghz", [&] { return ghz_check(s, count_of(n_obj)); });
    run("w", [&] { return w_check(s, count_of(n_obj)); });
    return out;
}

LUMORA_ARGS(IdentifyArgs, self, threshold);
nb::object identify(Args &a) {
    nb::handle self = a.self();
    const double threshold = a.to_double(IdentifyArgs::threshold);
    // Called through the object, so a subclass that overrides the method supplies the results
    // judged here.
    nb::object results = rt::call_method(self, N.verify_all_standard_states);
    nb::object best_name;
    // Starting at zero with a strict comparison means that a fidelity of 0 does not name a state.
    nb::object best = rt::py_float(0.0);
    auto consider = [&](const char *name, const char *key) {
        nb::object entry = rt::item(results, name);
        nb::object value = rt::item(entry, key);
        int gt = PyObject_RichCompareBool(value.ptr(), best.ptr(), Py_GT);
        rt::check(gt >= 0);
        if (gt) {
            best = value;
            best_name = nb::str(name);
        }
    };
    auto has = [&](nb::handle container, const char *key) {
        int r = PySequence_Contains(container.ptr(), nb::str(key).ptr());
        rt::check(r >= 0);
        return r == 1;
    };
    // A result that is absent, or an entry without the fidelity key, is passed over, so one failed
    // check does not prevent the others from competing.
    auto maybe = [&](const char *name, const char *key) {
        if (!has(results, name)) return;
        nb::object entry = rt::item(results, name);
        if (has(entry, key)) consider(name, key);
    };
    // Order settles ties. For two qubits the GHZ vector equals phi_plus and the W vector equals
    // psi_plus, so equal fidelities are reported under the Bell names because those are considered
    // first.
    if (rt::equal(rt::getattr(self, N.n_qubits), nb::int_(2)))
        for (const char *name : kBellNames) maybe(name, "target_fidelity");
    maybe("ghz", "fidelity");
    maybe("w", "fidelity");
    if (best_name.is_valid() && rt::to_double(best) >= threshold) return nb::make_tuple(best_name, best);
    // Below the threshold the name is withheld, but the best fidelity found is still returned, or
    // 0.0 when nothing scored.
    return nb::make_tuple(nb::str("unknown"), best);
}

LUMORA_ARGS(FidelityArgs, state1, state2);
LUMORA_ARGS(MatrixArgs, matrix);
LUMORA_ARGS(BellArgs, state, target_bell);
LUMORA_ARGS(QubitsArgs, state, n_qubits);

void build(nb::module_ m) {
    rt::def(
        m, "state_fidelity", rt::sig<FidelityArgs>({Arg("state1"), Arg("state2")}),
        [](Args &a) -> nb::object {
            DenseState s1 = ent::read_state(a[FidelityArgs::state1], "state1"),
                       s2 = ent::read_state(a[FidelityArgs::state2], "state2");
            return rt::py_float(ent::state_fidelity(s1, s2));
        },
        "Uhlmann fidelity of two states (vectors or density matrices), normalised to unit trace.");
    rt::def(
        m, "_matrix_sqrt", rt::sig<MatrixArgs>({Arg("matrix")}),
        [](Args &a) -> nb::object {
            DenseState s = ent::read_state(a[MatrixArgs::matrix], "matrix");
            // read_state also accepts vectors, which have no matrix square root, so they are
            // turned away before the Hermitian check.
            if (s.vector) rt::raise_value_error("matrix must be a square two-dimensional array");
            ent::check_hermitian(s.data, s.dim, "matrix");
            const size_t d = s.dim;
            return rt::to_numpy(ent::matrix_sqrt(s.data, d), {d, d});
        },
        "Principal square root of a Hermitian positive semi-definite matrix.");
    rt::def(
        m, "verify_bell_state", rt::sig<BellArgs>({Arg("state"), Arg("target_bell", Kind::Str).def("phi_plus")}),
        [](Args &a) -> nb::object {
            return bell_check(ent::read_state(a[BellArgs::state]), a.to_string(BellArgs::target_bell));
        },
        "Fidelity of a two-qubit state with a Bell state and with all four.");
    // A check of the state and its qubit count.
    auto with_count = [](auto check) {
        return [check](Args &a) -> nb::object {
            const long long n = a.to_int(QubitsArgs::n_qubits);
            return check(ent::read_state(a[QubitsArgs::state]), n);
        };
    };
    auto as_float = [](auto f) { return [f](const DenseState &s, long long n) { return rt::py_float(f(s, n)); }; };
    rt::def(m, "verify_ghz_state", rt::sig<QubitsArgs>({Arg("state"), Arg("n_qubits", Kind::Int).def(3)}),
            with_count(ghz_check), "Fidelity with the n-qubit GHZ state and its X...X parity.");
    rt::def(m, "_check_ghz_parity", rt::sig<QubitsArgs>({Arg("state"), Arg("n_qubits", Kind::Int)}),
            with_count(as_float(ghz_parity)), "Expectation of X on every qubit.");
    rt::def(m, "verify_w_state", rt::sig<QubitsArgs>({Arg("state"), Arg("n_qubits", Kind::Int).def(3)}),
            with_count(w_check), "Fidelity with the n-qubit W state and its permutation symmetry.");
    rt::def(m, "_check_permutation_symmetry", rt::sig<QubitsArgs>({Arg("state"), Arg("n_qubits", Kind::Int)}),
            with_count(as_float(permutation_symmetry)),
            "How evenly the single-excitation basis states are populated, in [0, 1].");
    rt::ClassBuilder cb(m, "EntanglementVerifier", {}, "Tests a state against the standard entangled states.");
    cb.method("__init__", rt::sig<InitArgs>({Arg("state"), Arg("n_qubits", Kind::Int).none()}), verifier_init,
              "Keep state as a density matrix (a state vector becomes its outer product).\n\n"
              "n_qubits defaults to log2 of the dimension, rounded down.")
        .method("verify_all_standard_states", {}, verify_all, "Every standard-state check on the stored state.")
        .method("identify_state", rt::sig<IdentifyArgs>({Arg("threshold", Kind::Float).def(0.9)}), identify,
                "(name, fidelity) of the best-matching standard state, or \"unknown\".");
    cb.build();
}

} // namespace

LUMORA_MODULE(verification, m) {
    N.intern_all();
    ent::load_module(m, {"Dict", "Tuple", "Optional"});
    m.attr("__doc__") = "State fidelity, standard entangled-state checks and the entanglement verifier.";
    build(m);
}
