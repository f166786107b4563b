// QAOA: layered cost-and-mixer circuits tuned by SciPy's minimize. Without a
// backend the mean cost is exact (sum of p(b) cost(b) over the engine's
// probabilities); for Hamiltonians of I and Z letters only each cost layer is
// one diagonal phase from a cost table built once per Hamiltonian.
#include <lumora/algorithms/minimize.hpp>
#include <lumora/algorithms/statevec.hpp>
#include <lumora/embed/append.hpp>
#include <lumora/engine/memory.hpp>

#include <cmath>
#include <memory>
#include <unordered_map>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace la = lumora::algorithms;
namespace eng = lumora::engine;
using rt::Arg;
using rt::Args;
using rt::Kind;
using cplx = std::complex<double>;

namespace {

constexpr const char *kModule = "lumora.algorithms.qaoa";
constexpr double kPi = 3.141592653589793;
// The diagonal path holds a state, a cost table and a level index: past this
// width the gate-by-gate path lets the engine's own size check decide.
constexpr int kMaxDiagonalQubits = 26;
// Distinct cost values up to this count get a phase table per layer.
constexpr size_t kMaxLevels = 4096;

LUMORA_NAMES(_create_circuit, _apply_cost_hamiltonian, _apply_pauli_rotation, _apply_mixer, _simulate_measurements,
             _evaluate_cost, _compute_cost, _extract_solution, n_qubits, n_layers, mixer, cost_hamiltonian,
             optimizer_method, max_iterations, tol, counts);

// State shared by the whole module. The module set-up at the end of the file fills it before a
// QAOA object can exist, and the functions below only read it.
struct State {
    lumora::embed::CircuitApi api;
    la::Variational var;
    // The QAOAResult dataclass, kept so that run can build its return value.
    rt::Immortal result_cls;
    // The class's own methods: while an instance still uses all of them, the
    // cost is computed without building circuits.
    rt::Immortal own_create, own_cost_layer, own_rotation, own_mixer;
    // Keyword-name tuples for PyObject_Vectorcall. Paired with a positional count of 1, they turn
    // the second entry of argv into n_shots=... or shots=... .
    PyObject *kw_n_shots = nullptr, *kw_shots = nullptr;
};
// The single instance, filled at module load.
State S;

// --------------------------------------------------------------- cost tables

struct Term {
    double coefficient;
    // Bit k is set when letter k is Z. The sign of the term in basis state b then depends only on
    // the parity of the bits of b under this mask.
    std::uint64_t zmask;
    bool zero; // holds X or Y: costs 0 in _evaluate_cost
    // Exact comparison, used to decide whether the cached table still fits. A NaN coefficient is
    // unequal to itself, so such a Hamiltonian gets a new table on each call.
    bool operator==(const Term &o) const { return coefficient == o.coefficient && zmask == o.zmask && zero == o.zero; }
};

// Cost of each of the 2^n basis states for one Hamiltonian. levels and level are filled together
// or are both empty; empty means too many distinct costs, and diagonal_mean then works from value
// directly.
struct CostTable {
    int n = 0;
    std::vector<Term> terms;
    std::vector<double> value;        // cost of basis state b, bit q = qubit q
    std::vector<double> levels;       // distinct values, when few
    std::vector<std::uint32_t> level; // index into levels per basis state
};

// One entry: a run evaluates one Hamiltonian many times.
std::shared_ptr<const CostTable> g_table;

CostTable build_table(int n, std::vector<Term> terms) {
    // The table and its level index beside the state that will use them.
    eng::check_state_memory(n, 8.0 + 4.0 + 16.0);
    // 28 bytes per basis state were checked above: 8 for the cost, 4 for the level index and 16
    // for the complex amplitude held later by diagonal_mean.
    CostTable t;
    t.n = n;
    t.terms = std::move(terms);
    const size_t dim = size_t(1) << n;
    t.value.assign(dim, 0.0);
    for (const Term &term : t.terms) {
        eng::poll_stop();
        // Such a term adds nothing to the costs but stays in t.terms, because table_for compares
        // the full term list.
        if (term.zero) continue;
        // An odd number of ones under the mask flips the sign. With coefficient 0.5 and zmask
        // 0b101, b = 0b001 gives -0.5 and b = 0b101 gives +0.5. An all-I term has mask 0 and adds
        // its coefficient to every state.
        for (size_t b = 0; b < dim; ++b)
            t.value[b] += (std::popcount(b & term.zmask) & 1) ? -term.coefficient : term.coefficient;
    }
    // Costs are matched as exact doubles, so two sums that differ only in rounding count as two
    // levels.
    std::unordered_map<double, std::uint32_t> seen;
    t.level.resize(dim);
    for (size_t b = 0; b < dim; ++b) {
        // The index offered is the current size of levels, which is the position the value takes
        // if it is pushed below.
        auto [it, fresh] = seen.try_emplace(t.value[b], (std::uint32_t) t.levels.size());
        if (fresh) {
            // Reached by distinct value number 4097. Both vectors are dropped together, as a
            // half-filled index would send later states to the wrong phase.
            if (t.levels.size() == kMaxLevels) {
                t.levels.clear();
                t.level.clear();
                break;
            }
            t.levels.push_back(t.value[b]);
        }
        t.level[b] = it->second;
    }
    return t;
}

std::shared_ptr<const CostTable> table_for(int n, std::vector<Term> terms) {
    // The width is compared as well as the terms: "ZZ" on 2 qubits and on 3 gives equal terms but
    // tables of 4 and 8 entries.
    if (g_table && g_table->n == n && g_table->terms == terms) return g_table;
    auto t = std::make_shared<const CostTable>(
        lumora::circuit::engine_call([&] { return build_table(n, std::move(terms)); }));
    // Replaced only after the build has succeeded, so an exception leaves the former table in
    // place. The shared pointer keeps a table alive for a caller still using it when another
    // Hamiltonian takes the slot.
    g_table = t;
    return t;
}

// The Hamiltonian as terms read by _evaluate_cost's rules. `diagonal` tells
// whether every letter is exactly I or Z (so the circuit's layers are the same
// diagonal). False when a term is not a (real number, str) pair the fast
// paths can read: the Python path then raises what it raises.
bool read_terms(nb::handle self, int n, std::vector<Term> &terms, bool &diagonal) {
    nb::object ham = rt::getattr(self, N.cost_hamiltonian);
    if (!PyList_Check(ham.ptr())) return false;
    diagonal = true;
    for (const nb::object &item : rt::seq_items(ham)) {
        if (!PyTuple_Check(item.ptr()) && !PyList_Check(item.ptr())) return false;
        if (PySequence_Size(item.ptr()) != 2) return false;
        nb::object coef = nb::steal(rt::check(PySequence_GetItem(item.ptr(), 0)));
        nb::object pauli = nb::steal(rt::check(PySequence_GetItem(item.ptr(), 1)));
        if (!PyUnicode_CheckExact(pauli.ptr())) return false;
        // Subclasses pass these checks, so bool counts as an int and numpy's float64 as a float.
        // Other numeric types, such as numpy's float32, go to the slower path.
        if (!PyFloat_Check(coef.ptr()) && !PyLong_Check(coef.ptr())) return false;
        double c = PyFloat_Check(coef.ptr()) ? PyFloat_AsDouble(coef.ptr()) : PyLong_AsDouble(coef.ptr());
        // -1.0 is both a legal coefficient and the error marker, so the error flag decides. An int
        // too large for a double ends here; the error is cleared because the caller carries on
        // along another path.
        if (c == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        std::u32string p = la::code_points(pauli, "Pauli string");
        // n_qubits is fixed in __init__, while cost_hamiltonian can be replaced later with longer
        // strings. The check also keeps the shift by k below within 64 bits, since callers pass n
        // of at most 26.
        if ((long long) p.size() > n) return false;
        Term t{c, 0, false};
        for (size_t k = 0; k < p.size(); ++k) {
            const char32_t ch = p[k];
            if (ch != U'I' && ch != U'Z') diagonal = false;
            if (ch == U'Z') t.zmask |= std::uint64_t(1) << k;
            else if (ch == U'X' || ch == U'Y') t.zero = true;
        }
        terms.push_back(t);
    }
    return true;
}

// Reads n_qubits for the table-based paths. The result is -1 when it is not an int or lies outside
// 1 to 62, and callers take that as "use the general path", not as an error.
int instance_qubits(nb::handle self) {
    nb::object nq = rt::getattr(self, N.n_qubits);
    if (!PyLong_Check(nq.ptr())) return -1;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(nq.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow || n < 1 || n > 62 ? -1 : (int) n;
}

// exp(-i gamma C) then RX(2 beta) on every qubit, per layer, from |+...+>;
// returns sum_b |psi_b|^2 C(b).
double diagonal_mean(const CostTable &t, const std::vector<double> &betas, const std::vector<double> &gammas) {
    const size_t dim = size_t(1) << t.n;
    // Equal amplitudes 1/sqrt(2^n) stand in for the layer of H gates that _create_circuit places
    // first.
    eng::StateVector s(dim, cplx(1.0 / std::sqrt((double) dim), 0.0));
    std::vector<cplx> phase(t.levels.size());
    eng::Circuit mixer;
    mixer.n_qubits = t.n;
    // One RX per qubit, made once with angle 0. Each layer writes its own angle into these same
    // gates before running them.
    for (int q = 0; q < t.n; ++q) mixer.ops.push_back(eng::make_op(eng::Kind::RX, {q}, {0.0, 0.0, 0.0}));
    for (size_t l = 0; l < betas.size(); ++l) {
        eng::poll_stop();
        // betas and gammas must have equal length; fast_cost fills them in pairs.
        const double g = gammas[l];
        if (!t.levels.empty()) {
            // One sine and cosine per distinct cost instead of per state: on 20 qubits at most
            // 4096 instead of 1048576. The phase matches the gates: for gamma 0.3 and coefficient
            // 0.5 the RZ angle is 0.3, giving exp(-0.15i) for even parity and exp(+0.15i) for odd.
            // All-I terms add only a global phase, which the gate path leaves out and the mean
            // does not see.
            for (size_t k = 0; k < phase.size(); ++k) phase[k] = std::polar(1.0, -g * t.levels[k]);
            for (size_t b = 0; b < dim; ++b) s[b] *= phase[t.level[b]];
        } else {
            for (size_t b = 0; b < dim; ++b) s[b] *= std::polar(1.0, -g * t.value[b]);
        }
        // The factor 2 is the same as in _apply_mixer, since RX(2 beta) equals exp(-i beta X). The
        // two must change together, or the tuned angles would not fit the circuit that run
        // returns.
        for (eng::Op &op : mixer.ops) op.params[0] = 2.0 * betas[l];
        eng::run(eng::StateSpan(s), mixer);
    }
    double mean = 0.0;
    // std::norm is the squared magnitude, so this weighs each cost with its probability. Nothing
    // is renormalised here.
    for (size_t b = 0; b < dim; ++b) mean += std::norm(s[b]) * t.value[b];
    return mean;
}

// ------------------------------------------------------------- the class

LUMORA_ARGS(InitArgs, self, cost_hamiltonian, n_layers, mixer, optimizer_method, max_iterations, tol);
// Stores the settings and derives the qubit count once. Replacing cost_hamiltonian afterwards does
// not update n_qubits.
nb::object qaoa_init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    rt::setattr(self, N.cost_hamiltonian, a[P::cost_hamiltonian]);
    rt::setattr(self, N.n_layers, a[P::n_layers]);
    rt::setattr(self, N.mixer, a[P::mixer]);
    rt::setattr(self, N.optimizer_method, a[P::optimizer_method]);
    rt::setattr(self, N.max_iterations, a[P::max_iterations]);
    rt::setattr(self, N.tol, rt::py_float(a.to_double(P::tol)));
    long long n = 0;
    for (const nb::object &item : rt::seq_items(a[P::cost_hamiltonian])) {
        auto [coef, pauli] = la::unpack2(item);
        long long len = (long long) rt::length(pauli);
        if (len > n) n = len;
    }
    rt::setattr(self, N.n_qubits, nb::int_(n));
    // A fresh list and a zero count for each instance; run reads both back after the minimisation.
    rt::setattr(self, S.var.iteration_history, nb::list());
    rt::setattr(self, S.var.n_evals, nb::int_(0));
    return nb::none();
}

nb::object index_item(nb::handle seq, long long i) { return rt::item(seq, rt::py_int(i)); }

LUMORA_ARGS(CreateArgs, self, parameters);
// Builds the gate-by-gate circuit: H on each qubit, then a cost and a mixer layer per parameter
// pair. The layers are called as methods on self, so a subclass can replace either one, and
// fast_cost checks for exactly that.
nb::object create_circuit(Args &a) {
    nb::handle self = a.self();
    nb::object nq = rt::getattr(self, N.n_qubits);
    nb::object circuit = S.api.new_circuit(nq);
    const long long n = rt::as_int(nq, "n_qubits");
    {
        // The braces end this writer before the layer methods open their own on the same circuit.
        auto w = S.api.writer(circuit);
        nb::object h = S.api.member("H");
        for (long long q = 0; q < n; ++q) w.add(h, {nb::int_(q)});
    }
    const long long layers = rt::as_int(rt::getattr(self, N.n_layers), "n_layers");
    for (long long l = 0; l < layers; ++l) {
        rt::check_signals();
        // Beta comes first in the vector although the cost layer is applied first: with two layers
        // the order is beta_0, gamma_0, beta_1, gamma_1. fast_cost reads the same layout.
        nb::object beta = index_item(a[CreateArgs::parameters], 2 * l);
        nb::object gamma = index_item(a[CreateArgs::parameters], 2 * l + 1);
        rt::call_method(self, N._apply_cost_hamiltonian, {circuit.ptr(), gamma.ptr()});
        rt::call_method(self, N._apply_mixer, {circuit.ptr(), beta.ptr()});
    }
    return circuit;
}

LUMORA_ARGS(CostLayerArgs, self, circuit, gamma);
nb::object apply_cost_hamiltonian(Args &a) {
    nb::handle self = a.self();
    // RZ(t) is exp(-i t Z/2), so doubling gamma makes each term act as exp(-i gamma c P) for
    // coefficient c and Pauli string P.
    nb::object twice = nb::float_(2.0 * a.to_double(CostLayerArgs::gamma));
    for (const nb::object &item : rt::seq_items(rt::getattr(self, N.cost_hamiltonian))) {
        auto [coef, pauli] = la::unpack2(item);
        // The product is taken on Python objects, so coefficients that read_terms turns down can
        // still work here.
        nb::object angle = rt::mul(twice, coef);
        rt::call_method(self, N._apply_pauli_rotation, {a[CostLayerArgs::circuit].ptr(), pauli.ptr(), angle.ptr()});
    }
    return nb::none();
}

LUMORA_ARGS(RotationArgs, self, circuit, pauli_string, angle);
// Adds exp(-i angle/2 P) for one Pauli string P. It turns each X and Y into Z, gathers the parity
// of the involved qubits on the last one, rotates that one with RZ, then undoes the first two
// steps in reverse order.
nb::object apply_pauli_rotation(Args &a) {
    nb::handle circuit = a[RotationArgs::circuit];
    std::u32string p = la::code_points(a[RotationArgs::pauli_string], "pauli_string");
    const double angle = a.to_double(RotationArgs::angle);
    std::vector<std::pair<long long, char32_t>> active;
    for (size_t k = 0; k < p.size(); ++k)
        if (p[k] != U'I') active.emplace_back((long long) k, p[k]);
    if (active.empty()) return nb::none();
    auto w = S.api.writer(circuit);
    nb::object h = S.api.member("H"), rx = S.api.member("RX"), rz = S.api.member("RZ"), cnot = S.api.member("CNOT");
    nb::object half = nb::float_(kPi / 2), minus_half = nb::float_(-kPi / 2);
    std::vector<nb::object> qs;
    for (auto &[q, ch] : active) qs.push_back(nb::int_(q));
    // H swaps X and Z and is its own inverse. RX(pi/2) takes Y to Z and needs the opposite angle
    // to be undone, hence the flag.
    auto basis = [&](bool undo) {
        for (size_t i = 0; i < active.size(); ++i) {
            if (active[i].second == U'X') w.add(h, {qs[i]});
            else if (active[i].second == U'Y') w.add(rx, {qs[i]}, undo ? minus_half : half);
        }
    };
    basis(false);
    nb::object theta = nb::float_(angle);
    for (size_t i = 0; i + 1 < qs.size(); ++i) w.add(cnot, {qs[i], qs[i + 1]});
    w.add(rz, {qs.back()}, theta);
    // Runs from the second-to-last index down to 0. With a single active qubit the test fails at
    // once, and no CNOT is added on either side.
    for (size_t i = qs.size() - 1; i-- > 0;) w.add(cnot, {qs[i], qs[i + 1]});
    basis(true);
    return nb::none();
}

LUMORA_ARGS(MixerArgs, self, circuit, beta);
nb::object apply_mixer(Args &a) {
    nb::handle self = a.self();
    nb::object mixer = rt::getattr(self, N.mixer);
    nb::object x = nb::str("X");
    // The only place where an unknown mixer is reported. fast_cost steps aside for anything but
    // "X", so the error also surfaces when a cost is computed.
    if (!rt::equal(mixer, x)) rt::raise_value_error("Unknown mixer: " + rt::str(mixer));
    const long long n = rt::as_int(rt::getattr(self, N.n_qubits), "n_qubits");
    nb::object angle = nb::float_(2.0 * a.to_double(MixerArgs::beta));
    auto w = S.api.writer(a[MixerArgs::circuit]);
    nb::object rx = S.api.member("RX");
    for (long long q = 0; q < n; ++q) w.add(rx, {nb::int_(q)}, angle);
    return nb::none();
}

LUMORA_ARGS(SimulateArgs, self, circuit);
nb::object simulate_circuit(Args &a) { return la::to_numpy_state(la::simulate_lsb(a[SimulateArgs::circuit])); }

LUMORA_ARGS(ApplyGateArgs, self, state, gate, n_qubits);
nb::object apply_gate(Args &a) { return la::apply_gate_lsb(a[ApplyGateArgs::state], a[ApplyGateArgs::gate]); }

// Character k is qubit k; at least `width` characters.
std::string bitstring(std::uint64_t index, int width) {
    // Number of bits up to the highest one set, and 1 for index 0. Index 6 at width 4 gives
    // "0110", lowest bit first; index 5 at width 2 grows to "101".
    int bits = index ? 64 - std::countl_zero(index) : 1;
    std::string s((size_t) std::max(width, bits), '0');
    for (int k = 0; k < bits; ++k)
        if ((index >> k) & 1) s[(size_t) k] = '1';
    return s;
}

LUMORA_ARGS(MeasureArgs, self, circuit, n_shots);
// Samples the final state and counts the outcomes, keyed by bitstrings that _evaluate_cost can
// read.
nb::object simulate_measurements(Args &a) {
    nb::handle self = a.self();
    eng::StateVector s = la::simulate_lsb(a[MeasureArgs::circuit]);
    std::vector<double> p(s.size());
    for (size_t i = 0; i < s.size(); ++i) p[i] = std::norm(s[i]);
    // Taken before s is emptied on the next line, as the array shape and the draw range both need
    // it.
    const size_t dim = s.size();
    s = {};
    nb::object probs = rt::to_numpy(std::move(p), {dim});
    // numpy's choice raises ValueError if p does not sum to 1 within its tolerance, so the
    // simulated state has to be normalised.
    nb::object draws = rt::numpy_random().attr("choice")((long long) dim, nb::arg("size") = a[MeasureArgs::n_shots],
                                                         nb::arg("p") = probs);
    std::vector<std::int64_t> idx = rt::from_array<std::int64_t>(draws, "int64");
    nb::object wq = rt::getattr(self, N.n_qubits);
    const int width = (int) std::min<long long>(rt::as_int(wq, "n_qubits"), 64);
    // Remembers the order of first appearance, since an unordered_map has none. The dict is built
    // in that order, which also settles ties in _extract_solution.
    std::vector<std::uint64_t> order;
    std::unordered_map<std::uint64_t, long long> counts;
    for (std::int64_t i : idx) {
        auto [it, fresh] = counts.try_emplace((std::uint64_t) i, 0);
        if (fresh) order.push_back((std::uint64_t) i);
        ++it->second;
    }
    nb::dict out;
    for (std::uint64_t i : order) out[nb::str(bitstring(i, width).c_str())] = nb::int_(counts[i]);
    return out;
}

LUMORA_ARGS(EvaluateArgs, self, bitstring);
// Cost of one measured bitstring. Each Z letter facing a '1' flips the sign: for 0.5 ZZ, "01"
// gives -0.5 and "11" gives +0.5. read_terms and build_table encode the same rules for the table,
// so a change here must be made there too.
nb::object evaluate_cost(Args &a) {
    nb::handle self = a.self();
    nb::handle bits = a[EvaluateArgs::bitstring];
    const Py_ssize_t nbits = PyUnicode_GetLength(bits.ptr());
    nb::object cost = nb::float_(0.0);
    for (const nb::object &item : rt::seq_items(rt::getattr(self, N.cost_hamiltonian))) {
        auto [coef, pauli] = la::unpack2(item);
        std::u32string p = la::code_points(pauli, "Pauli string");
        double value = 1.0;
        for (size_t k = 0; k < p.size(); ++k) {
            if (p[k] == U'Z') {
                // The bitstring may be longer than the Pauli string, but it must reach every Z
                // that is read.
                if ((Py_ssize_t) k >= nbits) rt::raise(PyExc_IndexError, "string index out of range");
                if (PyUnicode_ReadChar(bits.ptr(), (Py_ssize_t) k) == '1') value = -value;
            } else if (p[k] == U'X' || p[k] == U'Y') {
                // X and Y have mean 0 in a basis state, so one such letter cancels the whole term
                // and the remaining letters do not matter.
                value = 0.0;
                break;
            }
        }
        // Python arithmetic again, so the type of the result follows the coefficients.
        cost = rt::add(cost, rt::mul(coef, rt::py_float(value)));
    }
    return cost;
}

// The counts a backend gives for one circuit, by the contract it meets.
nb::object backend_counts(nb::handle backend, nb::handle circuit, nb::handle n_shots) {
    nb::object execute = backend.attr("execute");
    PyObject *argv[] = {circuit.ptr(), n_shots.ptr()};
    // An interface backend takes the shot count as shots and returns an object holding counts. Any
    // other backend takes n_shots and returns the counts themselves.
    if (la::is_interface_backend(backend)) {
        nb::object res = rt::steal_or_throw(PyObject_Vectorcall(execute.ptr(), argv, 1, S.kw_shots));
        return rt::getattr(res, N.counts);
    }
    return rt::steal_or_throw(PyObject_Vectorcall(execute.ptr(), argv, 1, S.kw_n_shots));
}

// Exact cost without building a circuit. An invalid object means "not applicable" and sends
// compute_cost to the general path, while a real Python error is thrown.
nb::object fast_cost(nb::handle self, nb::handle params) {
    // If a subclass or instance has replaced one of these methods, the circuit may no longer be
    // the standard one, and the direct formula would tune the wrong angles.
    if (!la::own_method(self, "_create_circuit", S.own_create.get()) ||
        !la::own_method(self, "_apply_cost_hamiltonian", S.own_cost_layer.get()) ||
        !la::own_method(self, "_apply_pauli_rotation", S.own_rotation.get()) ||
        !la::own_method(self, "_apply_mixer", S.own_mixer.get()))
        return nb::object();
    nb::object mixer = rt::getattr(self, N.mixer);
    if (!PyUnicode_CheckExact(mixer.ptr()) || PyUnicode_CompareWithASCIIString(mixer.ptr(), "X") != 0)
        return nb::object();
    const int n = instance_qubits(self);
    // Must come before read_terms, whose bit masks rely on a small n, and before any array of 2^n
    // entries is made.
    if (n < 1 || n > kMaxDiagonalQubits) return nb::object();
    nb::object nl = rt::getattr(self, N.n_layers);
    if (!PyLong_Check(nl.ptr())) return nb::object();
    const long long layers = PyLong_AsLongLong(nl.ptr());
    if (layers == -1 && PyErr_Occurred()) throw nb::python_error();
    std::vector<Term> terms;
    bool diagonal = false;
    if (!read_terms(self, n, terms, diagonal) || !diagonal) return nb::object();
    std::vector<double> betas, gammas;
    // With n_layers of 0 or less both lists stay empty and the result is the mean over the uniform
    // state, in line with _create_circuit, whose loop does not run either.
    for (long long l = 0; l < layers; ++l) {
        betas.push_back(rt::as_float(index_item(params, 2 * l), "beta"));
        gammas.push_back(rt::as_float(index_item(params, 2 * l + 1), "gamma"));
    }
    auto table = table_for(n, std::move(terms));
    double mean = lumora::circuit::engine_call([&] { return diagonal_mean(*table, betas, gammas); });
    return nb::float_(mean);
}

// _compute_cost, _extract_solution and run share their last two arguments.
LUMORA_ARGS(CostArgs, self, parameters, backend, n_shots);
// Chooses among four ways to the mean cost. Without a backend it tries the direct diagonal
// formula, then the simulated circuit with the cost table, then sampled counts; with a backend it
// averages that backend's counts.
nb::object compute_cost(Args &a) {
    nb::handle self = a.self();
    nb::handle params = a[CostArgs::parameters], backend = a[CostArgs::backend], shots = a[CostArgs::n_shots];
    if (backend.is_none()) {
        nb::object fast = fast_cost(self, params);
        if (fast.is_valid()) return fast;
    }
    nb::object circuit = rt::call_method(self, N._create_circuit, {params.ptr()});
    if (backend.is_none()) {
        const int n = instance_qubits(self);
        std::vector<Term> terms;
        bool diagonal = false;
        nb::object nc = rt::getattr(circuit, N.n_qubits);
        // The circuit may come from an overridden method, so its width is compared with n: the sum
        // below indexes the table by the state's own indices. The diagonal flag is not needed
        // here, since the gates themselves have been simulated.
        if (n >= 1 && n <= kMaxDiagonalQubits && rt::as_int(nc, "n_qubits") == n &&
            read_terms(self, n, terms, diagonal)) {
            eng::StateVector s = la::simulate_lsb(circuit);
            auto table = table_for(n, std::move(terms));
            double mean = 0.0;
            for (size_t b = 0; b < s.size(); ++b) mean += std::norm(s[b]) * table->value[b];
            return nb::float_(mean);
        }
        // Anything the table cannot read: sample as the measurements do.
        nb::object counts = rt::call_method(self, N._simulate_measurements, {circuit.ptr(), shots.ptr()});
        double total = 0.0, exp = 0.0;
        auto items = rt::dict_items(counts);
        for (auto &[k, v] : items) total += rt::to_double(v);
        // With no shots counted there is nothing to average, so the result is 0.0 instead of a
        // division by zero.
        if (total == 0.0) return nb::float_(0.0);
        for (auto &[k, v] : items)
            exp += rt::to_double(v) / total * rt::to_double(rt::call_method(self, N._evaluate_cost, {k.ptr()}));
        return nb::float_(exp);
    }
    nb::object counts = backend_counts(backend, circuit, shots);
    // Reached through values() and items() rather than as a dict, so a backend may return another
    // kind of mapping.
    nb::object values = counts.attr("values")();
    double total = 0.0;
    for (const nb::object &v : rt::seq_items(values)) total += rt::to_double(v);
    double exp = 0.0;
    if (total == 0.0) return nb::float_(0.0);
    for (const nb::object &item : rt::seq_items(counts.attr("items")())) {
        auto [k, v] = la::unpack2(item);
        // Each outcome weighs in by its share: 30 of 40 shots at cost -0.5 and 10 at +0.5 give
        // -0.25.
        exp += rt::to_double(v) / total * rt::to_double(rt::call_method(self, N._evaluate_cost, {k.ptr()}));
    }
    return nb::float_(exp);
}

LUMORA_ARGS(ExtractArgs, self, circuit, backend, n_shots);
nb::object extract_solution(Args &a) {
    using P = ExtractArgs;
    nb::handle self = a.self(), circuit = a[P::circuit], backend = a[P::backend], shots = a[P::n_shots];
    nb::object counts = backend.is_none()
                            ? rt::call_method(self, N._simulate_measurements, {circuit.ptr(), shots.ptr()})
                            : backend_counts(backend, circuit, shots);
    nb::object best, best_count;
    double total = 0.0;
    for (const nb::object &item : rt::seq_items(counts.attr("items")())) {
        auto [k, v] = la::unpack2(item);
        total += rt::to_double(v);
        // The strict comparison keeps the first of equal counts. {"01": 6, "10": 6, "11": 3} gives
        // "01" with share 6/15 = 0.4.
        if (!best.is_valid() || rt::to_double(v) > rt::to_double(best_count)) {
            best = k;
            best_count = v;
        }
    }
    if (!best.is_valid()) {
        // Python's own max raises the error for empty counts, so its wording is that of the
        // running interpreter. The next line makes sure this branch cannot fall through.
        nb::module_::import_("builtins").attr("max")(nb::list());
        rt::raise_value_error("max() arg is an empty sequence");
    }
    double prob = rt::to_double(best_count) / total;
    return nb::make_tuple(best, nb::float_(prob));
}

LUMORA_ARGS(RunArgs, self, initial_parameters, backend, n_shots);
// Minimises _compute_cost over the angles, then builds the circuit for the best angles and
// measures it once more to pick a solution.
nb::object run(Args &a) {
    nb::handle self = a.self();
    const long long n_shots = a.to_int(RunArgs::n_shots);
    if (n_shots < 1) rt::raise_value_error("n_shots must be at least 1, got " + std::to_string(n_shots));
    nb::object x0 = nb::borrow(a[RunArgs::initial_parameters]);
    if (x0.is_none()) {
        const long long layers = rt::as_int(rt::getattr(self, N.n_layers), "n_layers");
        // Two angles per layer, one beta and one gamma.
        x0 = la::uniform_angles(2 * layers);
    }
    // These objects hold their own references, and the lambda copies them, so the objective does
    // not depend on the argument slots.
    nb::object backend = nb::borrow(a[RunArgs::backend]), shots = nb::borrow(a[RunArgs::n_shots]),
               me = nb::borrow(self);
    nb::object res = la::recorded_minimize(
        self, x0, S.var, kModule, "QAOA.run.<locals>.objective", [me, backend, shots](nb::handle params) {
            return rt::call_method(me, N._compute_cost, {params.ptr(), backend.ptr(), shots.ptr()});
        });
    nb::object x = res.attr("x");
    // Built anew from the final angles, because the direct cost path makes no circuit that could
    // be reused.
    nb::object circuit = rt::call_method(self, N._create_circuit, {x.ptr()});
    nb::object sol = rt::call_method(self, N._extract_solution, {circuit.ptr(), backend.ptr(), shots.ptr()});
    auto [best, prob] = la::unpack2(sol);
    nb::object hist = rt::getattr(self, S.var.iteration_history);
    // Passed by position, so the order must match the fields declared for QAOAResult in the module
    // set-up. The field n_iterations receives the evaluation count.
    return S.result_cls.get()(res.attr("fun"), x, circuit, best, prob, hist, rt::getattr(self, S.var.n_evals),
                              res.attr("success"), res.attr("message"));
}

// ------------------------------------------------------------- builders

nb::object pauli_text(long long n, long long i, long long j) {
    std::string s((size_t) n, 'I');
    s[(size_t) i] = 'Z';
    s[(size_t) j] = 'Z';
    return nb::str(s.c_str());
}

long long vertex(nb::handle v, long long n) {
    // Accepts any integer-like object, such as a numpy integer, and raises TypeError for a float.
    // Negative numbers give a ValueError, numbers from n upwards an IndexError.
    nb::object idx = rt::steal_or_throw(PyNumber_Index(v.ptr()));
    long long i = rt::as_int(idx, "vertex");
    if (i < 0) rt::raise_value_error("Vertex numbers must be non-negative, got " + std::to_string(i));
    if (i >= n) rt::raise(PyExc_IndexError, "list assignment index out of range");
    return i;
}

LUMORA_ARGS(MaxcutArgs, edges);
// The qubit count is the largest vertex number plus one. Edges (0,1) and (1,2) give n = 3 and the
// terms 0.5 "ZZI" and 0.5 "IZZ"; an edge whose ends differ then costs -0.5, any other +0.5.
nb::object maxcut(Args &a) {
    auto edges = rt::seq_items(a[MaxcutArgs::edges]);
    nb::object builtins_max = nb::module_::import_("builtins").attr("max");
    nb::object top;
    for (const nb::object &e : edges) {
        nb::object m = builtins_max(e);
        if (!top.is_valid() || rt::truthy(rt::steal_or_throw(PyObject_RichCompare(m.ptr(), top.ptr(), Py_GT)))) top = m;
    }
    // With no edges this raises Python's own ValueError for max of an empty sequence.
    if (!top.is_valid()) builtins_max(nb::list());
    nb::object nobj = rt::add(top, nb::int_(1));
    const long long n = rt::as_int(rt::steal_or_throw(PyNumber_Index(nobj.ptr())), "number of vertices");
    // Only possible when the largest vertex is negative, so the vertex checks raise their
    // ValueError here. The bound 1 << 30 is a wide limit that leaves the decision to the sign
    // test.
    if (n < 1) {
        for (const nb::object &e : edges) {
            auto [i, j] = la::unpack2(e);
            vertex(i, 1 << 30);
            vertex(j, 1 << 30);
        }
    }
    rt::check_memory("a MaxCut Hamiltonian on " + std::to_string(n) + " qubits",
                     double(n) * double(edges.size() + 1) * 2.0);
    nb::list out;
    nb::object coef = nb::float_(0.5);
    for (const nb::object &e : edges) {
        auto [i, j] = la::unpack2(e);
        const long long vi = vertex(i, n), vj = vertex(j, n);
        out.append(nb::make_tuple(coef, pauli_text(n, vi, vj)));
    }
    return out;
}

LUMORA_ARGS(PartitionArgs, values);
// The terms come from squaring the signed sum of the values, leaving out the constant squares and
// a factor 2. For 3, 1, 2 they are 3 "ZZI", 6 "ZIZ" and 2 "IZZ"; the split 3 against 1 + 2 costs
// -3 - 6 + 2 = -7, the minimum. Fewer than two values give an empty list.
nb::object partition(Args &a) {
    auto values = rt::seq_items(a[PartitionArgs::values]);
    const long long n = (long long) values.size();
    // There are about n*n/2 pairs with n letters each, hence n cubed times 0.5; the 64 n*n part
    // allows for the objects around each pair.
    rt::check_memory("a partition Hamiltonian on " + std::to_string(n) + " qubits",
                     double(n) * double(n) * double(n) * 0.5 + 64.0 * n * n);
    nb::list out;
    for (long long i = 0; i < n; ++i) {
        rt::check_signals();
        for (long long j = i + 1; j < n; ++j) {
            nb::object c = rt::mul(values[(size_t) i], values[(size_t) j]);
            out.append(nb::make_tuple(c, pauli_text(n, i, j)));
        }
    }
    return out;
}

} // namespace

LUMORA_MODULE(qaoa, m) {
    // Comes first, as the attribute names reached through N are needed by the methods registered
    // below.
    N.intern_all();
    S.var.load(m);
    S.api.load(m);
    m.attr("__doc__") = "The quantum approximate optimisation algorithm on the state-vector engine.";
    S.kw_n_shots = rt::kwnames({"n_shots"});
    S.kw_shots = rt::kwnames({"shots"});

    {
        rt::ClassBuilder cb(m, "QAOAResult", {}, "Outcome of one QAOA run.");
        // The order of these fields is the order of the arguments in run's call to the class.
        cb.field("optimal_cost", "float")
            .field("optimal_parameters", "np.ndarray")
            .field("optimal_circuit", "UnifiedCircuit")
            .field("optimal_solution", "str")
            .field("solution_probability", "float")
            .field("iteration_history", "List[Tuple[np.ndarray, float]]")
            .field("n_iterations", "int")
            .field("success", "bool")
            .field("message", "str");
        S.result_cls.set(cb.build_dataclass());
    }

    rt::ClassBuilder cb(m, "QAOA", {},
                        "QAOA for a cost Hamiltonian given as (coefficient, Pauli string) pairs, letter k on\n"
                        "qubit k. Parameter vectors interleave (beta_l, gamma_l) per layer.");
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("cost_hamiltonian", Kind::List), Arg("n_layers", Kind::Int).def(1),
                                 Arg("mixer", Kind::Str).def("X"), Arg("optimizer_method", Kind::Str).def("COBYLA"),
                                 Arg("max_iterations", Kind::Int).def(1000), Arg("tol", Kind::Float).def(1e-6)}),
              qaoa_init,
              "Set up the optimiser; nothing runs until run().\n\n"
              "The qubit count is the longest Pauli string of cost_hamiltonian. n_layers is the\n"
              "number of (cost, mixer) layers; mixer must be \"X\" (checked when a circuit is\n"
              "built). optimizer_method, max_iterations and tol go to scipy.optimize.minimize.")
        .method("run",
                rt::sig<RunArgs>(
                    {Arg("initial_parameters").none(), Arg("backend").none(), Arg("n_shots", Kind::Int).def(1000)}),
                run, "Tune the angles with scipy.optimize.minimize and return a QAOAResult.")
        .method("_compute_cost",
                rt::sig<CostArgs>({Arg("parameters"), Arg("backend").none(), Arg("n_shots", Kind::Int).def(1000)}),
                compute_cost,
                "Mean cost of the circuit for `parameters`: exact on the engine without a backend,\n"
                "from the backend's counts otherwise.")
        .method("_extract_solution",
                rt::sig<ExtractArgs>({Arg("circuit"), Arg("backend").none(), Arg("n_shots", Kind::Int).def(1000)}),
                extract_solution, "The most frequent bitstring of a fresh measurement and its share.")
        .method("_create_circuit", rt::sig<CreateArgs>({Arg("parameters")}), create_circuit)
        .method("_apply_cost_hamiltonian", rt::sig<CostLayerArgs>({Arg("circuit"), Arg("gamma", Kind::Float)}),
                apply_cost_hamiltonian)
        .method("_apply_pauli_rotation",
                rt::sig<RotationArgs>({Arg("circuit"), Arg("pauli_string", Kind::Str), Arg("angle", Kind::Float)}),
                apply_pauli_rotation)
        .method("_apply_mixer", rt::sig<MixerArgs>({Arg("circuit"), Arg("beta", Kind::Float)}), apply_mixer)
        .method("_simulate_circuit", rt::sig<SimulateArgs>({Arg("circuit")}), simulate_circuit,
                "State vector from |0...0>, qubit q at bit q of an index.")
        .method("_apply_gate", rt::sig<ApplyGateArgs>({Arg("state"), Arg("gate"), Arg("n_qubits", Kind::Int)}),
                apply_gate)
        .method("_simulate_measurements", rt::sig<MeasureArgs>({Arg("circuit"), Arg("n_shots", Kind::Int)}),
                simulate_measurements, "Counts of n_shots draws (numpy's global generator); character k is qubit k.")
        .method("_evaluate_cost", rt::sig<EvaluateArgs>({Arg("bitstring", Kind::Str)}), evaluate_cost);
    nb::object cls = cb.build();
    // Taken from the finished class, so they can only be set after build(). fast_cost compares an
    // instance's methods with these four to detect an override.
    S.own_create.set(la::class_function(cls, "_create_circuit"));
    S.own_cost_layer.set(la::class_function(cls, "_apply_cost_hamiltonian"));
    S.own_rotation.set(la::class_function(cls, "_apply_pauli_rotation"));
    S.own_mixer.set(la::class_function(cls, "_apply_mixer"));

    rt::def(m, "create_maxcut_hamiltonian", rt::sig<MaxcutArgs>({Arg("edges", Kind::List)}), maxcut,
            "MaxCut cost Hamiltonian: +0.5 Z_i Z_j per edge, so minimising it maximises the cut.");
    rt::def(m, "create_partition_hamiltonian", rt::sig<PartitionArgs>({Arg("values", Kind::List)}), partition,
            "Number-partitioning Hamiltonian: v_i v_j Z_i Z_j for every pair i < j.");
}
