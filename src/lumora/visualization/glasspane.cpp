// Text renderings of dense states: Bloch vectors and their sphere, amplitude
// and density-matrix grids, a probability bar chart and a comparison of two
// states. Renderings are never cut for size; the string is the picture.
#include <lumora/engine/density.hpp>
#include <lumora/entanglement/fidelity.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <complex>
#include <numeric>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;
using cplx = std::complex<double>;

namespace {

// Turns dense quantum states into text or small dictionaries. The drawing functions copy the input
// into a flat complex128 vector, build UTF-8 text in a std::string and decode it once at the end.
// BlochSphere keeps (label, vector) pairs in its Python list `states`, and its two readers ask
// each stored vector for to_angles and its coordinates. compare_states works on numbers instead,
// taking a direct route for two vectors and an eigenvalue route once a matrix is involved.
// Everything relies on N and S, which the module initialiser fills before a handler can run.
LUMORA_NAMES(states, append, add_state, to_angles, x, y, z, from_state);

struct State {
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
    // Filled once at module initialisation. add_state and create_bloch_sphere use these stored
    // classes, so rebinding BlochVector or BlochSphere on the module does not change what they
    // build.
    rt::Immortal vector_cls, sphere_cls;
    rt::Immortal fixed3, plain; // format specs ".3f" and ""
};
State S;

// Must be UTF-8 bytes in the compiled program, because to_str decodes the finished text strictly.
constexpr const char *kKet = "\u27E9";

// Pending signals are answered at step 0 and every 4096th step after it.
void poll_signals(size_t step) {
    if ((step & 4095) == 0) rt::check_signals();
}

// Python's format(x, "[+].Nf"): nearest decimal to the exact double, ties to even.
void put_fixed(std::string &out, double x, int prec, bool plus) {
    // NaN is written by hand because to_chars may add a sign or a payload to it, while Python
    // prints plain nan.
    if (std::isnan(x)) {
        out += plus ? "+nan" : "nan";
        return;
    }
    // The sign bit is tested rather than x < 0, so -0.0 gets no plus in front of the minus that
    // to_chars writes for it.
    if (plus && !std::signbit(x)) out += '+';
    // The largest double has 309 digits before the point. With a sign, the point and the at most
    // four decimals requested here that is 315 characters, so the conversion fits.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, prec);
    out.append(buf, r.ptr);
}

// format(complex, ".4f") writes no parentheses; a real value writes the real part alone.
void put_value(std::string &out, cplx v, bool is_complex, int prec) {
    // The real part carries a sign only when negative and the imaginary part carries one always: 1
    // with prec 4 gives 1.0000+0.0000j when is_complex is set, and 1.0000 otherwise.
    put_fixed(out, v.real(), prec, false);
    if (!is_complex) return;
    put_fixed(out, v.imag(), prec, true);
    out += 'j';
}

nb::object to_str(const std::string &s) {
    return rt::steal_or_throw(PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t) s.size(), "strict"));
}

// Lets nested lists be used where the callers need shape or ndim; an ndarray passes through
// numpy's asarray without a copy.
nb::object asarray(nb::handle x) { return rt::numpy().attr("asarray")(x); }

// The values come out flat, and the matrix code relies on row-major order: entry (i, j) of an n by
// n matrix is at i * n + j.
std::vector<cplx> complex_data(nb::handle arr) { return rt::from_array<cplx>(arr, "complex128"); }

// Looks at the dtype, not at the values, so a complex array whose imaginary parts are all zero
// still counts as complex.
bool is_complex_array(nb::handle arr) { return rt::truthy(rt::numpy().attr("iscomplexobj")(arr)); }

// floor(log2(n)); log2(0) is minus infinity, whose int() is an OverflowError.
int qubit_count(size_t n) {
    if (n == 0) rt::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    int q = 0;
    // Each halving counts one qubit: 8 goes to 4, 2, 1 and gives 3. A length that is no power of
    // two is rounded down, so 6 gives 2.
    while ((n >> 1) != 0) {
        n >>= 1;
        ++q;
    }
    return q;
}

// Writes index in binary, highest bit first, padded with zeros to n_qubits. Index 5 with 4 qubits
// has width 3 and gets one zero: 0101. A wider index is not cut: 5 with 2 qubits gives 101, which
// happens for a state of length 6.
void put_label(std::string &out, size_t index, int n_qubits) {
    int width = 0;
    for (size_t v = index; v != 0; v >>= 1) ++width;
    // Index 0 has no set bits, so the loop leaves width at 0. Without this step the label of a
    // one-element state would be empty instead of 0.
    if (width == 0) width = 1;
    for (int k = width; k < n_qubits; ++k) out += '0';
    for (int k = width - 1; k >= 0; --k) out += ((index >> k) & 1) ? '1' : '0';
}

// |a| as numpy's abs (hypot), squared as numpy squares it.
double prob(cplx a) {
    double m = std::hypot(a.real(), a.imag());
    return m * m;
}

// ---------------------------------------------------------------- BlochVector

LUMORA_ARGS(FromStateArgs, cls, state);
nb::object from_state(Args &a) {
    nb::handle cls = a[FromStateArgs::cls], state = a[FromStateArgs::state];
    // This tests Python's len, which a 2 by 2 array also passes. The check after the conversion
    // counts the flattened entries and turns that array away with the same message, while a 2 by 1
    // column gets through.
    if (rt::length(state) != 2) rt::raise_value_error("State must be a 2-element vector for single qubit");
    std::vector<cplx> v = complex_data(state);
    if (v.size() != 2) rt::raise_value_error("State must be a 2-element vector for single qubit");
    // A zero vector has norm 0, which makes scl infinite and the three coordinates NaN; no
    // exception is raised for it.
    const double norm = std::sqrt((v[0].real() * v[0].real() + v[1].real() * v[1].real()) +
                                  (v[0].imag() * v[0].imag() + v[1].imag() * v[1].imag()));
    // numpy divides a complex array by a real scalar through its reciprocal.
    const double scl = 1.0 / norm;
    const cplx al(v[0].real() * scl, v[0].imag() * scl), be(v[1].real() * scl, v[1].imag() * scl);
    // x and y are twice the real and imaginary parts of conj(al) * be, and z is the difference of
    // the two probabilities. For the state (1, i) both magnitudes become 0.7071, which gives x =
    // 0, y = 1 and z = 0 up to rounding.
    const double x = 2.0 * (al.real() * be.real() + al.imag() * be.imag());
    const double y = 2.0 * (al.real() * be.imag() - al.imag() * be.real());
    const double z = prob(al) - prob(be);
    // These objects have to stay alive until the call returns, because call_kw receives raw
    // pointers to them.
    nb::object fx = nb::float_(x), fy = nb::float_(y), fz = nb::float_(z);
    // The tuple of names is built on the first call and reused. Its order must match the value
    // list below. Calling cls instead of the stored class makes a subclass produce its own
    // instances.
    static PyObject *names = rt::kwnames({"x", "y", "z"});
    return rt::call_kw(cls, names, {fx.ptr(), fy.ptr(), fz.ptr()});
}

nb::object to_angles(Args &a) {
    // The coordinates are read through attributes at each call, so a changed field shows in the
    // angles. The vector is taken to have unit length, since z is not divided by a radius: (0, 1,
    // 0) gives theta and phi of about 1.571 each.
    const double x = rt::to_double(rt::getattr(a.self(), N.x));
    const double y = rt::to_double(rt::getattr(a.self(), N.y));
    const double z = rt::to_double(rt::getattr(a.self(), N.z));
    // Rounding can put z of a valid state just beyond 1; arccos would give NaN.
    const double zc = std::isnan(z) ? z : std::clamp(z, -1.0, 1.0);
    return nb::make_tuple(nb::float_(std::acos(zc)), nb::float_(std::atan2(y, x)));
}

// ---------------------------------------------------------------- BlochSphere

// Each element of states unpacked into exactly two values, as a for loop would.
std::pair<nb::object, nb::object> unpack2(nb::handle item) {
    // Converting to a tuple accepts an iterable of another type as well, and the checks below then
    // work on a fixed size.
    nb::object seq = rt::steal_or_throw(PySequence_Tuple(item.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    if (n > 2) rt::raise_value_error("too many values to unpack (expected 2)");
    if (n < 2) rt::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    // borrow takes a new reference to each item, so the pair outlives the temporary tuple.
    return {nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 1))};
}

// The readers walk this list instead of `states` itself, because to_angles, attribute access and
// formatting can run Python code that touches the sphere. They index it with unchecked list
// macros, so the result has to be a real list.
nb::object states_snapshot(nb::handle self) { return rt::snapshot(rt::getattr(self, N.states)); }

// Formatting goes through the object's own __format__, so labels and coordinates need not be str
// or float.
std::string format_obj(nb::handle v, const rt::Immortal &spec) {
    nb::object s = rt::steal_or_throw(PyObject_Format(v.ptr(), spec.ptr()));
    Py_ssize_t n;
    // The buffer belongs to s, so its bytes are copied into the returned string before s is
    // released. The pointer is null when the text cannot be encoded, for example with a lone
    // surrogate.
    const char *c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!c) throw nb::python_error();
    return std::string(c, (size_t) n);
}

nb::object ascii_representation(Args &a) {
    // The picture is constant; stored states do not move a mark on it and appear only in the list
    // underneath. The loop bound 13 must follow the number of strings here.
    static const char *drawing[] = {"        |z\u27E9",
                                    "         \u2502",
                                    "         \u25CF",
                                    "        \u2571\u2502\u2572",
                                    "       \u2571 \u2502 \u2572",
                                    "      \u2571  \u2502  \u2572",
                                    "  |y\u27E9\u2500\u2500\u2500\u25CF\u2500\u2500\u2500|x\u27E9",
                                    "      \u2572  \u2502  \u2571",
                                    "       \u2572 \u2502 \u2571",
                                    "        \u2572\u2502\u2571",
                                    "         \u25CF",
                                    "         \u2502",
                                    "       |-z\u27E9"};
    std::string out;
    for (size_t i = 0; i < 13; ++i) {
        if (i) out += '\n';
        out += drawing[i];
    }
    nb::object items = states_snapshot(a.self());
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    // An empty sphere yields the drawing alone, without the heading.
    if (n > 0) out += "\n\nStates:";
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto [label, vec] = unpack2(nb::borrow(PyList_GET_ITEM(items.ptr(), i)));
        // Called by name on the stored object, so an overriding to_angles decides the angles. The
        // vector (1, 0, 0) is listed with θ=1.571, φ=0.000 and then (x=1.000, y=0.000, z=0.000).
        nb::object angles = rt::call_method(vec, N.to_angles);
        auto [theta, phi] = unpack2(angles);
        out += "\n  ";
        out += format_obj(label, S.plain);
        out += ": \u03B8=" + format_obj(theta, S.fixed3) + ", \u03C6=" + format_obj(phi, S.fixed3);
        out += "\n    (x=" + format_obj(rt::getattr(vec, N.x), S.fixed3);
        out += ", y=" + format_obj(rt::getattr(vec, N.y), S.fixed3);
        out += ", z=" + format_obj(rt::getattr(vec, N.z), S.fixed3) + ")";
    }
    return to_str(out);
}

// Walks the states as the text listing does but hands out the unrounded Python values; an empty
// sphere gives an empty list.
nb::object state_data(Args &a) {
    nb::object items = states_snapshot(a.self());
    nb::list out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        auto [label, vec] = unpack2(nb::borrow(PyList_GET_ITEM(items.ptr(), i)));
        nb::object angles = rt::call_method(vec, N.to_angles);
        auto [theta, phi] = unpack2(angles);
        nb::dict d;
        d["label"] = label;
        d["x"] = rt::getattr(vec, N.x);
        d["y"] = rt::getattr(vec, N.y);
        d["z"] = rt::getattr(vec, N.z);
        d["theta"] = theta;
        d["phi"] = phi;
        out.append(d);
    }
    return out;
}

// ---------------------------------------------------------------- StateVisualizer

nb::object visualize_statevector(nb::handle state, double thr) {
    // The qubit count in the header comes from len(state), taken before the conversion, so an
    // empty state ends in the OverflowError of qubit_count.
    const size_t len = (size_t) rt::length(state);
    const int nq = qubit_count(len);
    std::vector<cplx> v = complex_data(state);
    std::string out = "State vector (n_qubits=" + std::to_string(nq) + "):\n" + std::string(50, '=');
    for (size_t i = 0; i < v.size(); ++i) {
        poll_signals(i);
        const cplx a = v[i];
        // The negated comparison also skips amplitudes whose magnitude is NaN, and those exactly
        // at thr. Skipped entries leave a gap in the labels, since i still counts them.
        if (!(std::hypot(a.real(), a.imag()) > thr)) continue;
        const double re = a.real(), im = a.imag();
        out += "\n|";
        put_label(out, i, nq);
        out += kKet;
        out += ": ";
        // A part smaller than thr is left out: 0.7071 prints +0.7071, -0.5i prints -0.5000i, and
        // 0.5+0.5i prints both parts. With a threshold of 0 neither test can succeed, so both
        // parts are written.
        if (std::fabs(im) < thr) {
            put_fixed(out, re, 4, true);
        } else if (std::fabs(re) < thr) {
            put_fixed(out, im, 4, true);
            out += 'i';
        } else {
            put_fixed(out, re, 4, true);
            put_fixed(out, im, 4, true);
            out += 'i';
        }
        out += "  (prob: ";
        // Taken from the amplitude as given, without normalising: the state (1, 1) shows 1.0000
        // twice.
        put_fixed(out, prob(a), 4, false);
        out += ')';
    }
    return to_str(out);
}

nb::object visualize_density(nb::handle rho_in, double thr) {
    nb::object rho = asarray(rho_in);
    nb::tuple shape = nb::borrow<nb::tuple>(rho.attr("shape"));
    if (shape.size() != 2) rt::raise_value_error("A density matrix must be a two-dimensional array");
    const size_t n = nb::cast<size_t>(shape[0]);
    // Runs before the test for squareness, so an array with zero rows raises OverflowError
    // whatever its second dimension is.
    const int nq = qubit_count(n);
    if (nb::cast<size_t>(shape[1]) != n) rt::raise_value_error("A density matrix must be square");
    const bool cx = is_complex_array(rho);
    std::vector<cplx> m = complex_data(rho);
    std::string out = "Density matrix (n_qubits=" + std::to_string(nq) + ", dim=" + std::to_string(n) + "\u00D7" +
                      std::to_string(n) + "):\n" + std::string(50, '=');
    // An estimate of eight bytes per cell including the separator; the string still grows if long
    // complex cells need more.
    out.reserve(out.size() + n * n * 8);
    for (size_t i = 0; i < n; ++i) {
        // A row counts as 64 steps, so signals are checked at rows 0, 64, 128 and so on.
        poll_signals(i * 64);
        out += '\n';
        for (size_t j = 0; j < n; ++j) {
            if (j) out += ' ';
            const cplx e = m[i * n + j];
            // Written as a negated test so that an entry of NaN magnitude takes the zero cell too.
            // Cells are not padded to a common width: the zero cell has five characters, +0.250
            // has six and 0.25-0.25i has ten.
            if (!(std::hypot(e.real(), e.imag()) > thr)) {
                out += "  0  ";
            } else if (std::fabs(e.imag()) < thr) {
                put_fixed(out, e.real(), 3, true);
            } else if (std::fabs(e.real()) < thr) {
                put_fixed(out, e.imag(), 3, true);
                out += 'i';
            } else {
                put_fixed(out, e.real(), 2, false);
                put_fixed(out, e.imag(), 2, true);
                out += 'i';
            }
        }
    }
    cplx tr = 0.0, pur = 0.0;
    // Trace and purity use the raw entries; the threshold affects the grid alone, and nothing is
    // normalised.
    for (size_t i = 0; i < n; ++i) tr += m[i * n + i];
    for (size_t i = 0; i < n; ++i) {
        poll_signals(i * 64);
        // Sums the diagonal of rho * rho directly, which takes n * n products instead of a full
        // matrix multiplication. diag(0.5, 0.5) gives 0.25 + 0.25 = 0.5, and a 2 by 2 matrix
        // filled with 0.5 gives 1.
        for (size_t k = 0; k < n; ++k) pur += m[i * n + k] * m[k * n + i];
    }
    out += "\n\nTrace: ";
    put_value(out, tr, cx, 4);
    out += "\nPurity: ";
    put_value(out, pur, cx, 4);
    return to_str(out);
}

nb::object visualize_probabilities(nb::handle state, nb::handle top_k) {
    const size_t len = (size_t) rt::length(state);
    const int nq = qubit_count(len);
    std::vector<cplx> v = complex_data(state);
    std::vector<double> p(v.size());
    // Squared magnitudes of the input as given; a state that is not normalised shows values that
    // do not sum to 1.
    for (size_t i = 0; i < v.size(); ++i) p[i] = prob(v[i]);
    std::vector<size_t> order(v.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Most probable first; NaN sorts above everything (as numpy's ascending sort puts it last);
    // among equal probabilities the lower index first.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        // Two NaN values must compare as equal in both directions. A bare pa > pb would break the
        // strict weak ordering that stable_sort requires as soon as a NaN occurs.
        const double pa = p[a], pb = p[b];
        if (std::isnan(pa)) return !std::isnan(pb);
        if (std::isnan(pb)) return false;
        return pa > pb;
    });
    if (!top_k.is_none()) {
        // Beyond 64 bits top_k keeps everything or nothing, as a slice would.
        int overflow = 0;
        long long k = PyLong_AsLongLongAndOverflow(top_k.ptr(), &overflow);
        // -1 is also a legal top_k, so the pending exception decides whether the conversion
        // failed.
        if (k == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow) k = overflow > 0 ? LLONG_MAX : LLONG_MIN + 1;
        const long long sz = (long long) order.size();
        // Works like the slice [:k], except that 0 keeps everything, as None does. With 8 entries,
        // 3 keeps 3, -2 keeps 6, and -10 gives max(0, -2) = 0. The sum sz + k cannot overflow,
        // because sz is not negative and k is negative there.
        if (k != 0) {
            long long keep = k >= 0 ? std::min(k, sz) : std::max(0LL, sz + k);
            order.resize((size_t) keep);
        }
    }
    std::string out = "Measurement probabilities (n_qubits=" + std::to_string(nq) + "):\n" + std::string(60, '=');
    // After the sort the first entry is the largest. If it is NaN, the test max_prob > 0 fails and
    // no row gets a bar. The fallback covers a negative top_k that removed every entry.
    const double max_prob = order.empty() ? 1.0 : p[order[0]];
    for (size_t r = 0; r < order.size(); ++r) {
        poll_signals(r);
        const size_t k = order[r];
        long long bar = 0;
        if (max_prob > 0) {
            // The largest probability gets 40 blocks and the others a proportional number, rounded
            // down: 0.1 against 0.75 gives 5.33 and so 5 blocks. A maximum of 0 skips the
            // division.
            const double q = (40.0 * p[k]) / max_prob;
            // Converting an infinite or NaN double to an integer is undefined, so such a quotient
            // leaves the bar empty.
            if (std::isfinite(q)) bar = (long long) q;
        }
        out += "\n|";
        put_label(out, k, nq);
        out += kKet;
        out += ' ';
        put_fixed(out, p[k], 4, false);
        out += ' ';
        for (long long b = 0; b < bar; ++b) out += "\u2588";
    }
    return to_str(out);
}

nb::object create_bloch_sphere(nb::handle state) {
    if (rt::length(state) != 2) rt::raise_value_error("Bloch sphere only for single-qubit states");
    nb::object sphere = rt::steal_or_throw(PyObject_CallNoArgs(S.sphere_cls.ptr()));
    nb::object label = nb::str("\u03C8");
    // Goes through the sphere's add_state method, which converts the state with from_state and
    // appends the pair.
    rt::call_method(sphere, N.add_state, {state.ptr(), label.ptr()});
    return sphere;
}

// Half the trace norm of rho/tr rho - sigma/tr sigma; a vector stands for its density matrix.
double trace_distance(const lumora::entanglement::DenseState &a, const lumora::entanglement::DenseState &b) {
    // The caller must ensure equal dimensions, nonzero traces and finite entries. This function
    // runs without the GIL, so it must not touch Python objects.
    const size_t d = a.dim;
    const double ta = lumora::entanglement::trace_real(a), tb = lumora::entanglement::trace_real(b);
    auto entry = [d](const lumora::entanglement::DenseState &s, double tr, size_t i, size_t j) {
        // Entry (i, j) of a pure state is computed on demand as s_i * conj(s_j), so the vector is
        // not expanded to a matrix first.
        return (s.vector ? s.data[i] * std::conj(s.data[j]) : s.data[i * d + j]) / tr;
    };
    std::vector<cplx> diff(d * d);
    for (size_t i = 0; i < d; ++i)
        for (size_t j = 0; j < d; ++j) diff[i * d + j] = entry(a, ta, i, j) - entry(b, tb, i, j);
    double s = 0.0;
    // For a Hermitian matrix the trace norm is the sum of the absolute eigenvalues. The basis
    // states 0 and 1 give diag(1, -1), a sum of 2 and a distance of 1.
    for (double l : lumora::engine::hermitian_eigenvalues(diff)) s += std::abs(l);
    return 0.5 * s;
}

nb::object compare_states(nb::handle s1, nb::handle s2) {
    nb::object a1 = asarray(s1), a2 = asarray(s2);
    // ndim picks the route: a column of shape (2, 1) has two dimensions and is handed to
    // read_state, not to the vector branch.
    const size_t nd1 = nb::cast<size_t>(a1.attr("ndim")), nd2 = nb::cast<size_t>(a2.attr("ndim"));
    std::vector<cplx> v1 = complex_data(a1), v2 = complex_data(a2);
    double overlap, fid, td;
    if (nd1 < 2 && nd2 < 2) {
        if (v1.size() != v2.size()) rt::raise_value_error("cannot compare states with different numbers of entries");
        double n1 = 0.0, n2 = 0.0;
        for (const cplx &a : v1) n1 += std::norm(a);
        for (const cplx &a : v2) n2 += std::norm(a);
        n1 = std::sqrt(n1);
        n2 = std::sqrt(n2);
        cplx dot = 0.0;
        // Conjugating the first factor gives <a|b>, and taking the magnitude afterwards removes a
        // global phase. A zero vector makes the quotients NaN, which carries through to the three
        // numbers and leaves are_orthogonal false.
        for (size_t i = 0; i < v1.size(); ++i) dot += std::conj(v1[i] / n1) * (v2[i] / n2);
        overlap = std::hypot(dot.real(), dot.imag());
        fid = overlap * overlap;
        // Rounding can push fid just above 1, and the square root of the negative rest would be
        // NaN. For (1, 0) and (1, 1) the fidelity is 0.5 and the distance 0.7071.
        const double r = 1.0 - fid;
        td = r < 0.0 ? 0.0 : std::sqrt(r);
    } else {
        namespace ent = lumora::entanglement;
        ent::DenseState a = ent::read_state(a1, "state1"), b = ent::read_state(a2, "state2");
        if (a.dim != b.dim) rt::raise_value_error("cannot compare states of different dimensions");
        if (a.dim > lumora::engine::kMaxEigenDim)
            rt::raise_value_error("mixed-state comparison is limited to dimension " +
                                  std::to_string(lumora::engine::kMaxEigenDim));
        // trace_distance divides by both traces, so a zero trace is sorted out here along with
        // infinite and NaN entries. These inputs report NaN for the three numbers instead of
        // raising.
        bool finite = a.dim > 0 && ent::trace_real(a) != 0.0 && ent::trace_real(b) != 0.0;
        for (const auto *s : {&a.data, &b.data})
            for (const cplx &z : *s) finite = finite && std::isfinite(z.real()) && std::isfinite(z.imag());
        if (!finite) {
            overlap = fid = td = std::nan("");
        } else {
            fid = ent::state_fidelity(a, b);
            overlap = std::sqrt(fid);
            // The GIL is released for the eigenvalue work, so no Python API call may stand between
            // here and the matching restore.
            PyThreadState *ts = PyEval_SaveThread();
            try {
                td = trace_distance(a, b);
            } catch (...) {
                // The GIL has to be held again before a Python exception is set. Without this
                // handler a C++ exception would leave the function with the thread state still
                // detached.
                PyEval_RestoreThread(ts);
                rt::raise_value_error("the states could not be compared");
            }
            PyEval_RestoreThread(ts);
        }
    }
    nb::dict out;
    out["overlap"] = nb::float_(overlap);
    out["fidelity"] = nb::float_(fid);
    out["trace_distance"] = nb::float_(td);
    // The limit applies to the squared overlap, so it corresponds to an overlap below 1e-5. A NaN
    // fidelity compares false.
    out["are_orthogonal"] = nb::bool_(fid < 1e-10);
    return out;
}

nb::object call_visualizer(const char *mode, nb::handle state) {
    // The class is looked up at call time, so a replacement bound to the module name is used. The
    // renderer gets the state alone, which leaves threshold and top_k at their defaults.
    nb::object vis = rt::steal_or_throw(PyObject_CallNoArgs(S.globals("StateVisualizer").ptr()));
    return vis.attr(mode)(state);
}

// The receiver comes first, followed by the parameters in the order of the matching rt::sig list.
// VisualizeArgs has no receiver because it serves a module-level function.
LUMORA_ARGS(AddStateArgs, self, state, label);
LUMORA_ARGS(StatevectorArgs, self, state, threshold);
LUMORA_ARGS(DensityArgs, self, rho, threshold);
LUMORA_ARGS(ProbabilitiesArgs, self, state, top_k);
LUMORA_ARGS(SphereArgs, self, state);
LUMORA_ARGS(CompareArgs, self, state1, state2);
LUMORA_ARGS(VisualizeArgs, state, mode);

} // namespace

LUMORA_MODULE(glasspane, m) {
    m.attr("__doc__") = "Text renderings of states: Bloch vectors, amplitude and density grids, probability charts.";
    N.intern_all();
    S.globals.bind(m);
    m.attr("dataclass") = rt::import("dataclasses").attr("dataclass");
    S.fixed3.set(nb::str(".3f"));
    S.plain.set(nb::str(""));

    {
        rt::ClassBuilder cb(m, "BlochVector", {}, "Bloch sphere vector representation.");
        // The fields have no defaults, so the constructor needs x, y and z; from_state passes them
        // by keyword.
        cb.field("x", "float")
            .field("y", "float")
            .field("z", "float")
            .classmethod("from_state", rt::sig<FromStateArgs>({Arg("state")}), from_state,
                         "Compute the Bloch vector of a single-qubit state (built through cls).\n\n"
                         "The 2-element state is normalised first; ValueError for any other length.")
            .method("to_angles", {}, to_angles,
                    "Spherical angles (theta, phi); z is clipped to [-1, 1] before arccos.");
        S.vector_cls.set(cb.build_dataclass());
    }
    {
        rt::ClassBuilder cb(m, "BlochSphere", {}, "Collects labelled Bloch vectors and renders them as text.");
        cb.method("__init__", {},
                  [](Args &a) {
                      rt::setattr(a.self(), N.states, nb::list());
                      return nb::none();
                  })
            .method(
                "add_state", rt::sig<AddStateArgs>({Arg("state"), Arg("label", Kind::Str).def("")}),
                [](Args &a) {
                    // The vector is built before the list is read, so a state that from_state
                    // rejects leaves the sphere unchanged.
                    nb::object vec = rt::call_method(S.vector_cls.get(), N.from_state, {a[AddStateArgs::state].ptr()});
                    nb::object pair = nb::make_tuple(a[AddStateArgs::label], vec);
                    nb::object states = rt::getattr(a.self(), N.states);
                    rt::call_method(states, N.append, {pair.ptr()});
                    return nb::none();
                },
                "Add a state to the sphere.")
            .method(
                "clear", {},
                [](Args &a) {
                    // Installs a new list instead of emptying the old one, so a caller that still
                    // holds the previous list keeps its entries.
                    rt::setattr(a.self(), N.states, nb::list());
                    return nb::none();
                },
                "Remove all states.")
            .method("get_ascii_representation", {}, ascii_representation,
                    "The axes drawing followed by the list of states.")
            .method("get_state_data", {}, state_data, "One dictionary per collected state.");
        S.sphere_cls.set(cb.build());
    }
    {
        rt::ClassBuilder cb(m, "StateVisualizer", {}, "Text renderings of quantum states.");
        cb.method(
              "visualize_statevector",
              rt::sig<StatevectorArgs>({Arg("state"), Arg("threshold", Kind::FloatStrict).def(1e-10)}),
              [](Args &a) {
                  return visualize_statevector(a[StatevectorArgs::state], a.to_double(StatevectorArgs::threshold));
              },
              "Amplitudes whose magnitude exceeds threshold, with their probabilities.")
            .method(
                "visualize_density_matrix",
                rt::sig<DensityArgs>({Arg("rho"), Arg("threshold", Kind::FloatStrict).def(1e-10)}),
                [](Args &a) { return visualize_density(a[DensityArgs::rho], a.to_double(DensityArgs::threshold)); },
                "Element grid of a density matrix with its trace and purity.")
            .method(
                "visualize_probabilities", rt::sig<ProbabilitiesArgs>({Arg("state"), Arg("top_k", Kind::Int).none()}),
                [](Args &a) {
                    // top_k stays a Python object here because it may be None or exceed 64 bits;
                    // the renderer handles both.
                    return visualize_probabilities(a[ProbabilitiesArgs::state], a[ProbabilitiesArgs::top_k]);
                },
                "Bar chart of measurement probabilities, most probable first; among equal "
                "probabilities the lower index comes first.")
            .method(
                "create_bloch_sphere", rt::sig<SphereArgs>({Arg("state")}),
                [](Args &a) { return create_bloch_sphere(a[SphereArgs::state]); },
                "A new BlochSphere holding the single-qubit state under the label psi.")
            .method(
                "compare_states", rt::sig<CompareArgs>({Arg("state1"), Arg("state2")}),
                [](Args &a) { return compare_states(a[CompareArgs::state1], a[CompareArgs::state2]); },
                "Overlap, fidelity and trace distance.\n\n"
                "Two vectors are normalised: |<a|b>|, its square F and sqrt(1 - F) (clamped at 0).\n"
                "With a matrix (a vector becomes its density matrix, each normalised by its trace):\n"
                "sqrt(F), the Uhlmann fidelity F and half the trace norm. are_orthogonal is F < 1e-10.");
        cb.build();
    }
    rt::def(
        m, "visualize_state", rt::sig<VisualizeArgs>({Arg("state"), Arg("mode", Kind::Str).def("statevector")}),
        [](Args &a) {
            const std::string mode = a.to_string(VisualizeArgs::mode);
            nb::handle state = a[VisualizeArgs::state];
            // The match is exact and case-sensitive, and an unknown mode raises before a
            // StateVisualizer is created.
            if (mode == "statevector") return call_visualizer("visualize_statevector", state);
            if (mode == "density") return call_visualizer("visualize_density_matrix", state);
            if (mode == "probabilities") return call_visualizer("visualize_probabilities", state);
            rt::raise_value_error("Unknown mode: " + mode);
        },
        "Render a state as text; mode is 'statevector', 'density' or 'probabilities'.");
}
