// Quantum training metrics: a structural expressibility score read from any
// circuit-like object, von Neumann entropies of small state vectors (reduced
// density matrices on the engine) and the gradient signal-to-noise ratio.
#include <lumora/analysis/gate_table.hpp>
#include <lumora/circuit/convert.hpp>
#include <lumora/engine/density.hpp>
#include <lumora/ml/pyhelpers.hpp>
#include <lumora/numeric/npstats.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace rt = lumora::rt;
namespace ml = lumora::ml;
namespace num = lumora::numeric;
namespace eng = lumora::engine;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

rt::Logger logger("lumora.analysis.gaugecalc");
// Largest state handled by the exact entropy; a dense density matrix is formed.
constexpr int kMaxEntropyQubits = 6;
// Largest density matrix the partial trace reads (2^12 x 2^12 is 256 MiB).
constexpr long long kMaxTraceQubits = eng::kMaxDenseQubits;

LUMORA_NAMES(shape, _compute_expressibility_heuristic, _compute_entropy_exact, _partial_trace, _get_n_qubits,
             _get_circuit_depth, _count_entangling_gates, _is_two_qubit_gate, compute_expressibility,
             compute_entanglement_entropy, compute_gradient_snr);

// The numpy callables kept here are filled in by the module initialiser below, before any method
// can be called, so the methods use them without checking that they are set.
struct State {
    rt::Immortal eigvalsh, ascontiguousarray, float64;
    // Module-level functions read the module's classes when they run, as Python
    // code does, so a class rebound on the module is the one they build.
    rt::Globals globals;
};
State S;

using lumora::analysis::return_int;

// Qubit count of a state vector of `len` amplitudes.
int qubits_of_length(Py_ssize_t len) {
    // For a positive length, len & (len - 1) clears the lowest set bit, so the result is zero only
    // for a power of two: 8 & 7 is 0, but 6 & 5 is 4. Zero needs its own test because 0 & -1 is
    // also 0. A length of 1 passes and counts as zero qubits.
    if (len <= 0 || (len & (len - 1)) != 0)
        rt::raise_value_error("State vector length must be a power of two, got " + std::to_string(len));
    // The loop stops at the first n with 2^n >= len, which is an exact match after the check
    // above; a length of 8 gives 3.
    int n = 0;
    while ((Py_ssize_t{1} << n) < len) ++n;
    return n;
}

// The call goes through the Python object and not straight to the C++ function, so a subclass that
// overrides one of the helper methods changes every metric that calls it this way.
nb::object call_with(nb::handle self, const rt::Immortal &name, nb::handle arg) {
    return rt::call_method(self, name, {arg.ptr()});
}

// ------------------------------------------------------------------ circuit readers

LUMORA_ARGS(CircuitArgs, self, circuit);
// The first attribute present decides, with n_qubits ahead of num_qubits. An object with neither
// yields 0, which expressibility_heuristic accepts and turns into an entangling score of 0.
nb::object get_n_qubits(Args &a) {
    nb::handle c = a[CircuitArgs::circuit];
    nb::object v = rt::optional_attr(c, "n_qubits");
    if (v.is_valid()) return return_int(v);
    v = rt::optional_attr(c, "num_qubits");
    if (v.is_valid()) return return_int(v);
    return nb::int_(0);
}

// Without a depth attribute the number of gates stands in for the depth, which is exact only when
// the gates run strictly one after another. An object with neither attribute has depth 0.
nb::object get_depth(Args &a) {
    nb::handle c = a[CircuitArgs::circuit];
    nb::object v = rt::optional_attr(c, "depth");
    if (v.is_valid()) {
        // Circuit classes may expose depth as a method or as a plain value; only the callable form
        // is called, and both then pass through return_int.
        if (PyCallable_Check(v.ptr())) v = rt::steal_or_throw(PyObject_CallNoArgs(v.ptr()));
        return return_int(v);
    }
    v = rt::optional_attr(c, "gates");
    if (v.is_valid()) return nb::int_((long long) rt::length(v));
    return nb::int_(0);
}

nb::object count_entangling(Args &a) {
    nb::handle self = a.self();
    nb::object gates = rt::optional_attr(a[CircuitArgs::circuit], "gates");
    if (!gates.is_valid()) return nb::int_(0);
    nb::object it = rt::steal_or_throw(PyObject_GetIter(gates.ptr()));
    long long count = 0;
    // PyIter_Next hands over a new reference, and wrapping it at once releases the gate on each
    // turn, even when the classification below throws.
    while (PyObject *g = PyIter_Next(it.ptr())) {
        nb::object gate = nb::steal(g);
        if (rt::truthy(call_with(self, N._is_two_qubit_gate, gate))) ++count;
    }
    // A null from PyIter_Next means either the end or an error. Without this test a failing
    // iterator would pass for a finished one and give a count that is too low.
    if (PyErr_Occurred()) throw nb::python_error();
    return return_int(nb::int_(count));
}

LUMORA_ARGS(GateArgs, self, gate);
// The gate forms are probed in a fixed order: num_qubits, qubits, a list or tuple, then targets
// with controls. The first form found decides, and later ones are not consulted. Gates on three or
// more qubits also count, since each test is "at least 2".
nb::object is_two_qubit_gate(Args &a) {
    nb::handle gate = a[GateArgs::gate];
    nb::object v = rt::optional_attr(gate, "num_qubits");
    if (v.is_valid()) {
        // The comparison result is returned as Python produced it, without conversion to bool;
        // count_entangling applies its own truth test.
        return rt::steal_or_throw(PyObject_RichCompare(v.ptr(), nb::int_(2).ptr(), Py_GE));
    }
    v = rt::optional_attr(gate, "qubits");
    if (v.is_valid()) return nb::bool_(rt::length(v) >= 2);
    if (PyList_Check(gate.ptr()) || PyTuple_Check(gate.ptr())) {
        // In the sequence form the second element holds the qubits, and it counts only if it is
        // itself a list or tuple. So ("cx", (0, 1)) is true, while ("h", (0,)) and ("rz", 0.5) are
        // false. The length is tested first because reading element 1 of a shorter sequence would
        // raise.
        if (rt::length(gate) < 2) return nb::bool_(false);
        nb::object second = rt::steal_or_throw(PySequence_GetItem(gate.ptr(), 1));
        if (!PyList_Check(second.ptr()) && !PyTuple_Check(second.ptr())) return nb::bool_(false);
        return nb::bool_(rt::length(second) >= 2);
    }
    // A circuit-model Gate carries its qubits as targets plus controls.
    v = rt::optional_attr(gate, "targets");
    if (v.is_valid()) {
        // Targets and controls add up: one target with one control gives k = 2. Controls that are
        // absent, None or empty add nothing, and the None test must precede the length call, which
        // None does not support.
        Py_ssize_t k = rt::length(v);
        nb::object controls = rt::optional_attr(gate, "controls");
        if (controls.is_valid() && !controls.is_none() && rt::truthy(controls)) k += rt::length(controls);
        return nb::bool_(k >= 2);
    }
    return nb::bool_(false);
}

// ------------------------------------------------------------------ expressibility

LUMORA_ARGS(ExpressibilityArgs, self, circuit, method);
nb::object expressibility(Args &a) {
    std::string method = a.to_string(ExpressibilityArgs::method);
    if (method == "heuristic")
        return call_with(a.self(), N._compute_expressibility_heuristic, a[ExpressibilityArgs::circuit]);
    // A known but unavailable method raises NotImplementedError, while an unknown name raises
    // ValueError, so callers can tell the two apart.
    if (method == "sampling")
        rt::raise(PyExc_NotImplementedError, "Sampling-based expressibility will be implemented in v4.2");
    rt::raise_value_error("Unknown method: " + method);
}

// Averages two scores, each capped at 1. With depth 25, 3 entangling gates and 4 qubits, the depth
// score is 2.5 capped to 1.0, the entangling score is 3 / 12 = 0.25, and the result is 0.625.
nb::object expressibility_heuristic(Args &a) {
    nb::handle self = a.self(), c = a[CircuitArgs::circuit];
    nb::object n = call_with(self, N._get_n_qubits, c);
    nb::object d = call_with(self, N._get_circuit_depth, c);
    nb::object e = call_with(self, N._count_entangling_gates, c);
    double dv = rt::to_double(d), ev = rt::to_double(e), nv = rt::to_double(n);
    double depth_score = dv / 10.0;
    // The negated comparison also catches NaN, which compares false with everything and so becomes
    // 1.0; a plain "greater than 1" test would let it through.
    if (!(depth_score < 1.0)) depth_score = 1.0;
    double ent_score = 0.0;
    // Guards the division: with zero qubits the entangling score stays 0, and the total can then
    // reach at most 0.5.
    if (nv > 0) {
        ent_score = ev / (nv * 3.0);
        if (!(ent_score < 1.0)) ent_score = 1.0;
    }
    double x = (depth_score + ent_score) / 2.0;
    // Testing the level first avoids formatting the message and converting three Python objects to
    // text when debug output is off.
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Expressibility (heuristic): " + rt::fixed(x, 3) + " (depth=" + rt::str(d) +
                     ", entangling=" + rt::str(e) + ", qubits=" + rt::str(n) + ")");
    return rt::py_float(x);
}

// ------------------------------------------------------------------ entropy

LUMORA_ARGS(EntropyArgs, self, state_vector, subsystem_qubits, method);
nb::object entanglement_entropy(Args &a) {
    using P = EntropyArgs;
    int n = qubits_of_length(rt::length(a[P::state_vector]));
    // The size test comes before the method is looked at, so a state of 128 amplitudes returns NaN
    // whatever method was asked for, and 64 amplitudes is the largest input that goes on. A length
    // that is not a power of two has already raised by then.
    if (n > kMaxEntropyQubits) {
        logger.warning("System too large (" + std::to_string(n) +
                       " qubits) for exact entropy computation. Returning NaN. Approximation methods coming in v4.2.");
        return rt::py_float(std::numeric_limits<double>::quiet_NaN());
    }
    std::string method = a.to_string(P::method);
    if (method != "exact") rt::raise(PyExc_NotImplementedError, "Method '" + method + "' not yet implemented");
    nb::object nq = nb::int_(n);
    return rt::call_method(a.self(), N._compute_entropy_exact,
                           {a[P::state_vector].ptr(), a[P::subsystem_qubits].ptr(), nq.ptr()});
}

LUMORA_ARGS(ExactArgs, self, state_vector, subsystem_qubits, n_qubits);
// Builds the density matrix of the pure state, reduces it to the chosen qubits and sums -p log2 p
// over the eigenvalues. For the two-qubit state (1, 0, 0, 1) / sqrt(2) with qubit 0 kept, the
// eigenvalues are 0.5 and 0.5, each term is -0.5, and the entropy is 1 bit.
nb::object entropy_exact(Args &a) {
    using P = ExactArgs;
    nb::handle self = a.self();
    Py_ssize_t len = rt::length(a[P::state_vector]);
    // This test runs before the conversion so that an oversized input is refused without being
    // copied first.
    if (len > (Py_ssize_t{1} << kMaxTraceQubits))
        rt::raise_value_error("State vector too large for a dense density matrix: " + std::to_string(len) +
                              " amplitudes (at most " + std::to_string(1LL << kMaxTraceQubits) + ")");
    std::vector<std::complex<double>> psi = rt::from_array<std::complex<double>>(a[P::state_vector], "complex128");
    size_t L = psi.size();
    // The converted element count L, not the length the object reported, sizes the matrix below,
    // so the limit is tested again on L.
    if (L > ((size_t) 1 << kMaxTraceQubits))
        rt::raise_value_error("State vector too large for a dense density matrix: " + std::to_string(L) +
                              " amplitudes (at most " + std::to_string(1LL << kMaxTraceQubits) + ")");
    std::vector<std::complex<double>> rho(L * L);
    // Row i, column j holds psi[i] * conj(psi[j]) in row-major order. The amplitudes are used as
    // given, without normalisation, so the trace equals the squared norm of the input and the
    // result is a true entropy only for a unit vector.
    for (size_t i = 0; i < L; ++i)
        for (size_t j = 0; j < L; ++j) rho[i * L + j] = psi[i] * std::conj(psi[j]);
    nb::object rho_arr = rt::to_numpy(std::move(rho), {L, L});
    // The qubit count is not compared with L here; partial_trace refuses a matrix whose side is
    // not 2**n_qubits.
    nb::object reduced =
        rt::call_method(self, N._partial_trace, {rho_arr.ptr(), a[P::subsystem_qubits].ptr(), a[P::n_qubits].ptr()});
    // A reduced density matrix is Hermitian, which is what eigvalsh requires, and its eigenvalues
    // come back real.
    nb::object eig = rt::call1(S.eigvalsh.get(), reduced);
    std::vector<double> ev = rt::from_array<double>(eig, "float64");
    double s = 0.0;
    bool any = false;
    // The cutoff drops zeros, for which 0 * log2(0) would be NaN, and the tiny negative values
    // rounding can leave. The limit of p log2 p at 0 is 0, so the dropped terms do not matter.
    for (double l : ev)
        if (l > 1e-12) {
            s += l * std::log2(l);
            any = true;
        }
    // When no eigenvalue passes the cutoff, as for an all-zero vector, the entropy is a plain 0.0.
    double entropy = any ? -(0.0 + s) : 0.0;
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Entanglement entropy: " + rt::fixed(entropy, 3) +
                     " (subsystem size: " + std::to_string(rt::length(a[P::subsystem_qubits])) + ")");
    return rt::py_float(entropy);
}

LUMORA_ARGS(TraceArgs, self, density_matrix, keep_qubits, total_qubits);
nb::object partial_trace(Args &a) {
    nb::handle keep_list = a[TraceArgs::keep_qubits];
    // Work is done on a copy of the list because the index conversion below can run Python code
    // that changes the caller's list; the original is used only in the error message.
    nb::object keep_snap = rt::snapshot(keep_list);
    Py_ssize_t k = PyList_GET_SIZE(keep_snap.ptr());
    if (k > 2)
        rt::raise(PyExc_NotImplementedError, "Partial trace for large subsystems not yet optimized. Coming in v4.2.");
    long long t = a.to_int(TraceArgs::total_qubits);
    // The range must be established before 2^t is computed below, since a negative or very large
    // shift is undefined in C++.
    if (t < 0 || t > kMaxTraceQubits)
        rt::raise_value_error("total_qubits must lie in [0, " + std::to_string(kMaxTraceQubits) + "], got " +
                              std::to_string(t));
    std::vector<long long> keep;
    for (Py_ssize_t i = 0; i < k; ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(keep_snap.ptr(), i));
        // PyNumber_Index accepts any integer-like object, such as a numpy integer, and refuses
        // floats instead of truncating them.
        nb::object idx = rt::steal_or_throw(PyNumber_Index(item.ptr()));
        int overflow = 0;
        long long q = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
        if (q == -1 && PyErr_Occurred()) throw nb::python_error();
        // An integer too large for long long returns -1 with the overflow flag set and no Python
        // error, so the flag needs its own test. Duplicates are refused because the result is
        // sized from the list length: [0, 0] would ask for a 4 x 4 matrix of a single qubit.
        if (overflow || q < 0 || q >= t || std::find(keep.begin(), keep.end(), q) != keep.end())
            rt::raise_value_error("Kept qubits must be distinct and in range [0, " + std::to_string(t) + "), got " +
                                  rt::repr(keep_list));
        keep.push_back(q);
    }
    const size_t side = (size_t) 1 << t;
    nb::object arr = rt::call1(S.ascontiguousarray.get(), a[TraceArgs::density_matrix]);
    nb::object shape = rt::getattr(arr, N.shape);
    // The loop reads the two dimensions only if the shape really has two, since ok is tested
    // before each read. With total_qubits = 2 only (4, 4) passes, and the check comes before the
    // data is copied.
    bool ok = PyTuple_Check(shape.ptr()) && PyTuple_GET_SIZE(shape.ptr()) == 2;
    for (Py_ssize_t i = 0; ok && i < 2; ++i) {
        Py_ssize_t d = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.ptr(), i));
        if (d == -1 && PyErr_Occurred()) throw nb::python_error();
        ok = d == (Py_ssize_t) side;
    }
    if (!ok)
        rt::raise_value_error("Density matrix must be square of side 2**total_qubits = " + std::to_string(side) +
                              ", got shape " + rt::str(shape));
    if (k != 1) logger.warning("Using general partial trace for " + std::to_string(k) + " qubits. May be slow.");
    std::vector<std::complex<double>> rho = rt::from_array<std::complex<double>>(arr, "complex128");
    // Qubit q is bit q from the least significant end; the engine counts from
    // the most significant end and lists the kept qubits most significant
    // first, which is the order a Qiskit reduced matrix has.
    std::vector<int> ekeep;
    for (long long q : keep) ekeep.push_back((int) (t - 1 - q));
    // Sorting makes the result independent of the order in which the caller lists the qubits. With
    // t = 3, both [0, 1] and [1, 0] become [1, 2], so qubit 1 is the high bit of the reduced index
    // and qubit 0 the low bit.
    std::sort(ekeep.begin(), ekeep.end());
    // The engine gets a view of rho and not a copy, so rho must stay alive and unchanged until
    // this call returns.
    std::vector<std::complex<double>> out = lumora::circuit::engine_call(
        [&] { return eng::partial_trace(std::span<const eng::cplx>(rho.data(), rho.size()), ekeep); });
    // The side is 2^k: 2 for one kept qubit, 4 for two, and 1 for an empty list.
    size_t d = (size_t) 1 << k;
    return rt::to_numpy(std::move(out), {d, d});
}

LUMORA_ARGS(InsertBitArgs, self, number, position, bit, total_bits);
// Splits the number at the position, moves the upper part up by one and puts the bit in the gap.
// For number 5 (101), position 1, bit 1: hi is 2 << 2 = 8, mid is 2, lo is 5 & 1 = 1, and the
// result is 11 (1011). Python integers are used throughout, so the number may be wider than 64
// bits. The bit must be 0 or 1, as it is not masked.
nb::object insert_bit(Args &a) {
    using P = InsertBitArgs;
    nb::handle number = a[P::number], position = a[P::position], bit = a[P::bit];
    // A shift by the position builds an int of that many bits.
    if (a.to_int(P::position) > (1LL << 24)) rt::raise(PyExc_OverflowError, "position too large: " + rt::str(position));
    nb::object one = nb::int_(1);
    nb::object hi = rt::steal_or_throw(PyNumber_Rshift(number.ptr(), position.ptr()));
    hi = rt::steal_or_throw(PyNumber_Lshift(hi.ptr(), rt::add(position, one).ptr()));
    nb::object mid = rt::steal_or_throw(PyNumber_Lshift(bit.ptr(), position.ptr()));
    // 1 << position, less one, selects the bits below the gap; position 3 gives 7.
    nb::object mask = rt::steal_or_throw(PyNumber_Lshift(one.ptr(), position.ptr()));
    mask = rt::sub(mask, one);
    nb::object lo = rt::steal_or_throw(PyNumber_And(number.ptr(), mask.ptr()));
    nb::object r = rt::steal_or_throw(PyNumber_Or(hi.ptr(), mid.ptr()));
    return rt::steal_or_throw(PyNumber_Or(r.ptr(), lo.ptr()));
}

// ------------------------------------------------------------------ gradient SNR

LUMORA_ARGS(SnrArgs, self, gradient_history, window_size);
nb::object gradient_snr(Args &a) {
    nb::object items = rt::snapshot(a[SnrArgs::gradient_history]);
    size_t len = (size_t) PyList_GET_SIZE(items.ptr());
    // A single gradient has no spread to measure, so short histories report 0.0 and do not raise.
    if (len < 2) return rt::py_float(0.0);
    size_t start = num::tail_start(len, a.to_int(SnrArgs::window_size));
    // Past this point the window holds at least one gradient, which bufs.front() below relies on.
    if (start >= len) rt::raise_value_error("need at least one array to stack");
    std::vector<nb::object> arrays;
    // The arrays and their buffers both live until the function returns, which keeps the raw
    // pointers collected below valid while the kernel runs.
    std::vector<std::unique_ptr<ml::GradientBuffer>> bufs;
    nb::object shape;
    for (size_t i = start; i < len; ++i) {
        nb::object g = rt::steal_or_throw(PyObject_CallFunctionObjArgs(
            S.ascontiguousarray.ptr(), PyList_GET_ITEM(items.ptr(), (Py_ssize_t) i), S.float64.ptr(), nullptr));
        nb::object sh = rt::getattr(g, N.shape);
        // The first array of the window sets the shape. Comparing element counts would not be
        // enough, since (2, 3) and (3, 2) hold the same number of values in a different
        // arrangement.
        if (!shape.is_valid()) shape = sh;
        else if (!rt::equal(shape, sh)) rt::raise_value_error("all input arrays must have the same shape");
        bufs.push_back(std::make_unique<ml::GradientBuffer>(g));
        arrays.push_back(std::move(g));
    }
    std::vector<const double *> ptrs;
    for (auto &b : bufs) ptrs.push_back(b->data());
    size_t n = bufs.front()->size();
    // Zero parameters have no mean; returning NaN here also avoids dividing by zero at the end.
    if (n == 0) return rt::py_float(std::numeric_limits<double>::quiet_NaN());
    double total;
    {
        // The kernel works on raw doubles alone, so other Python threads may run meanwhile. No
        // Python object may be touched inside this block.
        rt::ReleasedGil release;
        total = 0.0 + num::snr_sum(ptrs, 0, n);
    }
    return rt::py_float(total / (double) n);
}

// ------------------------------------------------------------------ all at once

LUMORA_ARGS(AllMetricsArgs, circuit, state_vector, gradient_history);
nb::object all_metrics(Args &a) {
    using P = AllMetricsArgs;
    nb::handle circuit = a[P::circuit], state = a[P::state_vector], history = a[P::gradient_history];
    // One fresh instance serves all the metrics, and its class is looked up on the module at each
    // call.
    nb::object comp = rt::steal_or_throw(PyObject_CallNoArgs(S.globals("QuantumMetricsComputer").ptr()));
    nb::dict out;
    out["expressibility"] = call_with(comp, N.compute_expressibility, circuit);
    out["circuit_depth"] = call_with(comp, N._get_circuit_depth, circuit);
    out["entangling_gates"] = call_with(comp, N._count_entangling_gates, circuit);
    out["n_qubits"] = call_with(comp, N._get_n_qubits, circuit);
    nb::object entropy = nb::none();
    if (!state.is_none()) {
        // The length is checked outside the try block, so a state of invalid length raises to the
        // caller, while a failure inside the entropy computation only becomes a warning and None.
        int n = qubits_of_length(rt::length(state));
        // Larger states leave the entry as None, unlike a direct call to
        // compute_entanglement_entropy, which returns NaN.
        if (n <= kMaxEntropyQubits) {
            try {
                // The subsystem is qubit 0 alone, so the reported entropy measures its
                // entanglement with all the other qubits.
                nb::list sub;
                sub.append(nb::int_(0));
                entropy = rt::call_method(comp, N.compute_entanglement_entropy, {state.ptr(), sub.ptr()});
            } catch (nb::python_error &e) {
                // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass
                // through and are not swallowed as a failed metric.
                if (!e.matches(PyExc_Exception)) throw;
                logger.warning("Could not compute entanglement entropy: " + rt::str(e.value()));
                entropy = nb::none();
            }
        }
    }
    out["entanglement_entropy"] = entropy;
    // The key is present in either case. A missing or empty history gives None, while a history of
    // one gradient gives 0.0 from gradient_snr.
    if (history.is_none() || rt::length(history) == 0) out["gradient_snr"] = nb::none();
    else out["gradient_snr"] = call_with(comp, N.compute_gradient_snr, history);
    return out;
}

nb::object init(Args &) {
    logger.info("Initialized QuantumMetricsComputer");
    return nb::none();
}

// The underscore methods are registered too because the metrics call them by name on the instance;
// a helper left out here would fail at the first call and not at compile time.
void build(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumMetricsComputer", {},
                        "Quantum-specific training metrics: heuristic expressibility, entanglement\n"
                        "entropy of small states and gradient signal-to-noise ratio.");
    cb.method("__init__", {}, init)
        .method("compute_expressibility",
                rt::sig<ExpressibilityArgs>({Arg("circuit"), Arg("method", Kind::Str).def("heuristic")}),
                expressibility,
                "Expressibility score in [0, 1] (method 'heuristic').\n\n"
                "The mean of min(depth / 10, 1) and min(entangling gates / (3 n_qubits), 1): a structural\n"
                "heuristic, not a sampled expressibility; method 'sampling' raises NotImplementedError.")
        .method("_compute_expressibility_heuristic", rt::sig<CircuitArgs>({Arg("circuit")}), expressibility_heuristic)
        .method("compute_entanglement_entropy",
                rt::sig<EntropyArgs>(
                    {Arg("state_vector"), Arg("subsystem_qubits", Kind::List), Arg("method", Kind::Str).def("exact")}),
                entanglement_entropy,
                "Von Neumann entropy (bits) of the listed qubits (qubit q = bit q from the least\n"
                "significant end); NaN above 6 qubits.")
        .method(
            "_compute_entropy_exact",
            rt::sig<ExactArgs>({Arg("state_vector"), Arg("subsystem_qubits", Kind::List), Arg("n_qubits", Kind::Int)}),
            entropy_exact)
        .method(
            "_partial_trace",
            rt::sig<TraceArgs>({Arg("density_matrix"), Arg("keep_qubits", Kind::List), Arg("total_qubits", Kind::Int)}),
            partial_trace)
        .method("_insert_bit",
                rt::sig<InsertBitArgs>({Arg("number", Kind::Int), Arg("position", Kind::Int), Arg("bit", Kind::Int),
                                        Arg("total_bits", Kind::Int)}),
                insert_bit)
        .method("compute_gradient_snr",
                rt::sig<SnrArgs>({Arg("gradient_history", Kind::List), Arg("window_size", Kind::Int).def(10)}),
                gradient_snr, "Mean over parameters of |mean| / (std + 1e-8) over the last window_size gradients.")
        .method("_get_n_qubits", rt::sig<CircuitArgs>({Arg("circuit")}), get_n_qubits)
        .method("_get_circuit_depth", rt::sig<CircuitArgs>({Arg("circuit")}), get_depth)
        .method("_count_entangling_gates", rt::sig<CircuitArgs>({Arg("circuit")}), count_entangling)
        .method("_is_two_qubit_gate", rt::sig<GateArgs>({Arg("gate")}), is_two_qubit_gate);
    cb.build();
    rt::def(m, "compute_all_quantum_metrics",
            rt::sig<AllMetricsArgs>(
                {Arg("circuit"), Arg("state_vector").none(), Arg("gradient_history", Kind::List).none()}),
            all_metrics, "All quantum metrics of a circuit, optionally a state vector and a gradient history.");
}

} // namespace

LUMORA_MODULE(gaugecalc, m) {
    S.globals.bind(m);
    // The names must be interned before any method uses N, so this comes ahead of the class
    // registration.
    N.intern_all();
    nb::handle np = rt::numpy();
    S.eigvalsh.set(np.attr("linalg").attr("eigvalsh"));
    S.ascontiguousarray.set(np.attr("ascontiguousarray"));
    S.float64.set(np.attr("float64"));
    rt::import("logging");
    rt::import("typing");
    m.attr("__doc__") = "Quantum training metrics: expressibility, entanglement entropy, gradient SNR.";
    build(m);
}
