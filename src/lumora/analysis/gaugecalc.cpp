// Quantum training metrics: a structural expressibility score read from any
// circuit-like object, von Neumann entropies of small state vectors (reduced
// density matrices on the engine) and the gradient signal-to-noise ratio.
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

// Module-level functions read the module's classes when they run, as Python
// code does, so a class rebound on the module is the one they build.
rt::Immortal own_globals;
nb::object own_class(const char *name) { return rt::module_global(own_globals.get(), name); }

constexpr const char *kModule = "lumora.analysis.gaugecalc";
rt::Logger logger(kModule);
// Largest state handled by the exact entropy; a dense density matrix is formed.
constexpr int kMaxEntropyQubits = 6;
// Largest density matrix the partial trace reads (2^12 x 2^12 is 256 MiB).
constexpr long long kMaxTraceQubits = eng::kMaxDenseQubits;

struct State {
    rt::Immortal eigvalsh, ascontig, float64, shape;
    rt::Immortal m_heuristic, m_exact, m_trace, m_n_qubits, m_depth, m_entangling, m_two_qubit;
    rt::Immortal m_expressibility, m_entropy, m_snr;
};
State St;

// Result rule of the int readers: None and exact ints as they are, other
// numbers through int(), anything else refused.
nb::object return_int(nb::object v) {
    PyObject *o = v.ptr();
    if (o == Py_None || PyLong_CheckExact(o)) return v;
    PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
    if (!PyUnicode_Check(o) && nm && (nm->nb_int || nm->nb_index || nm->nb_float))
        return rt::steal_or_throw(PyNumber_Long(o));
    rt::raise_type_error(std::string("Expected int, got ") + Py_TYPE(o)->tp_name);
}

// Qubit count of a state vector of `len` amplitudes.
int qubits_of_length(Py_ssize_t len) {
    if (len <= 0 || (len & (len - 1)) != 0)
        rt::raise_value_error("State vector length must be a power of two, got " + std::to_string(len));
    int n = 0;
    while ((Py_ssize_t{1} << n) < len) ++n;
    return n;
}

nb::object call1(nb::handle self, const rt::Immortal &name, nb::handle arg) {
    return rt::call_method(self, name, {arg.ptr()});
}

// ------------------------------------------------------------------ circuit readers

nb::object get_n_qubits(Args &a) {
    nb::handle c = a[1];
    nb::object v = rt::optional_attr(c, "n_qubits");
    if (v.is_valid()) return return_int(v);
    v = rt::optional_attr(c, "num_qubits");
    if (v.is_valid()) return return_int(v);
    return nb::int_(0);
}

nb::object get_depth(Args &a) {
    nb::handle c = a[1];
    nb::object v = rt::optional_attr(c, "depth");
    if (v.is_valid()) {
        if (PyCallable_Check(v.ptr())) v = rt::steal_or_throw(PyObject_CallNoArgs(v.ptr()));
        return return_int(v);
    }
    v = rt::optional_attr(c, "gates");
    if (v.is_valid()) return nb::int_((long long) rt::length(v));
    return nb::int_(0);
}

nb::object count_entangling(Args &a) {
    nb::handle self = a.self();
    nb::object gates = rt::optional_attr(a[1], "gates");
    if (!gates.is_valid()) return nb::int_(0);
    nb::object it = rt::steal_or_throw(PyObject_GetIter(gates.ptr()));
    long long count = 0;
    while (PyObject *g = PyIter_Next(it.ptr())) {
        nb::object gate = nb::steal(g);
        if (rt::truthy(call1(self, St.m_two_qubit, gate))) ++count;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return return_int(nb::int_(count));
}

nb::object is_two_qubit_gate(Args &a) {
    nb::handle gate = a[1];
    nb::object v = rt::optional_attr(gate, "num_qubits");
    if (v.is_valid()) {
        nb::object two = nb::int_(2);
        return rt::steal_or_throw(PyObject_RichCompare(v.ptr(), two.ptr(), Py_GE));
    }
    v = rt::optional_attr(gate, "qubits");
    if (v.is_valid()) return nb::bool_(rt::length(v) >= 2);
    if (PyList_Check(gate.ptr()) || PyTuple_Check(gate.ptr())) {
        if (rt::length(gate) < 2) return nb::bool_(false);
        nb::object second = rt::steal_or_throw(PySequence_GetItem(gate.ptr(), 1));
        if (!PyList_Check(second.ptr()) && !PyTuple_Check(second.ptr())) return nb::bool_(false);
        return nb::bool_(rt::length(second) >= 2);
    }
    // A circuit-model Gate carries its qubits as targets plus controls.
    v = rt::optional_attr(gate, "targets");
    if (v.is_valid()) {
        Py_ssize_t k = rt::length(v);
        nb::object controls = rt::optional_attr(gate, "controls");
        if (controls.is_valid() && !controls.is_none() && rt::truthy(controls)) k += rt::length(controls);
        return nb::bool_(k >= 2);
    }
    return nb::bool_(false);
}

// ------------------------------------------------------------------ expressibility

nb::object expressibility(Args &a) {
    std::string method = a.to_string(2);
    if (method == "heuristic") return call1(a.self(), St.m_heuristic, a[1]);
    if (method == "sampling")
        rt::raise(PyExc_NotImplementedError, "Sampling-based expressibility will be implemented in v4.2");
    rt::raise_value_error("Unknown method: " + method);
}

nb::object expressibility_heuristic(Args &a) {
    nb::handle self = a.self(), c = a[1];
    nb::object n = call1(self, St.m_n_qubits, c);
    nb::object d = call1(self, St.m_depth, c);
    nb::object e = call1(self, St.m_entangling, c);
    double dv = rt::to_double(d), ev = rt::to_double(e), nv = rt::to_double(n);
    double depth_score = dv / 10.0;
    if (!(depth_score < 1.0)) depth_score = 1.0;
    double ent_score = 0.0;
    if (nv > 0) {
        ent_score = ev / (nv * 3.0);
        if (!(ent_score < 1.0)) ent_score = 1.0;
    }
    double x = (depth_score + ent_score) / 2.0;
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Expressibility (heuristic): " + rt::fixed(x, 3) + " (depth=" + rt::str(d) +
                     ", entangling=" + rt::str(e) + ", qubits=" + rt::str(n) + ")");
    return rt::py_float(x);
}

// ------------------------------------------------------------------ entropy

nb::object entanglement_entropy(Args &a) {
    int n = qubits_of_length(rt::length(a[1]));
    if (n > kMaxEntropyQubits) {
        logger.warning("System too large (" + std::to_string(n) +
                       " qubits) for exact entropy computation. Returning NaN. Approximation methods coming in v4.2.");
        return rt::py_float(std::numeric_limits<double>::quiet_NaN());
    }
    std::string method = a.to_string(3);
    if (method != "exact") rt::raise(PyExc_NotImplementedError, "Method '" + method + "' not yet implemented");
    nb::object nq = nb::int_(n);
    return rt::call_method(a.self(), St.m_exact, {a[1].ptr(), a[2].ptr(), nq.ptr()});
}

nb::object entropy_exact(Args &a) {
    nb::handle self = a.self();
    Py_ssize_t len = rt::length(a[1]);
    if (len > (Py_ssize_t{1} << kMaxTraceQubits))
        rt::raise_value_error("State vector too large for a dense density matrix: " + std::to_string(len) +
                              " amplitudes (at most " + std::to_string(1LL << kMaxTraceQubits) + ")");
    std::vector<std::complex<double>> psi = rt::from_array<std::complex<double>>(a[1], "complex128");
    size_t L = psi.size();
    if (L > ((size_t) 1 << kMaxTraceQubits))
        rt::raise_value_error("State vector too large for a dense density matrix: " + std::to_string(L) +
                              " amplitudes (at most " + std::to_string(1LL << kMaxTraceQubits) + ")");
    std::vector<std::complex<double>> rho(L * L);
    for (size_t i = 0; i < L; ++i)
        for (size_t j = 0; j < L; ++j) rho[i * L + j] = psi[i] * std::conj(psi[j]);
    nb::object rho_arr = rt::to_numpy(std::move(rho), {L, L});
    nb::object reduced = rt::call_method(self, St.m_trace, {rho_arr.ptr(), a[2].ptr(), a[3].ptr()});
    nb::object eig = rt::steal_or_throw(PyObject_CallOneArg(St.eigvalsh.ptr(), reduced.ptr()));
    std::vector<double> ev = rt::from_array<double>(eig, "float64");
    double s = 0.0;
    bool any = false;
    for (double l : ev)
        if (l > 1e-12) {
            s += l * std::log2(l);
            any = true;
        }
    double entropy = any ? -(0.0 + s) : 0.0;
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Entanglement entropy: " + rt::fixed(entropy, 3) + " (subsystem size: " +
                     std::to_string(rt::length(a[2])) + ")");
    return rt::py_float(entropy);
}

nb::object partial_trace(Args &a) {
    nb::handle keep_list = a[2];
    nb::object keep_snap = rt::snapshot(keep_list);
    Py_ssize_t k = PyList_GET_SIZE(keep_snap.ptr());
    if (k > 2)
        rt::raise(PyExc_NotImplementedError, "Partial trace for large subsystems not yet optimized. Coming in v4.2.");
    long long t = a.to_int(3);
    if (t < 0 || t > kMaxTraceQubits)
        rt::raise_value_error("total_qubits must lie in [0, " + std::to_string(kMaxTraceQubits) + "], got " +
                              std::to_string(t));
    std::vector<long long> keep;
    for (Py_ssize_t i = 0; i < k; ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(keep_snap.ptr(), i));
        nb::object idx = rt::steal_or_throw(PyNumber_Index(item.ptr()));
        int overflow = 0;
        long long q = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
        if (q == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow || q < 0 || q >= t || std::find(keep.begin(), keep.end(), q) != keep.end())
            rt::raise_value_error("Kept qubits must be distinct and in range [0, " + std::to_string(t) + "), got " +
                                  rt::repr(keep_list));
        keep.push_back(q);
    }
    const size_t side = (size_t) 1 << t;
    nb::object arr = rt::steal_or_throw(PyObject_CallFunctionObjArgs(St.ascontig.ptr(), a[1].ptr(), nullptr));
    nb::object shape = rt::getattr(arr, St.shape);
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
    std::sort(ekeep.begin(), ekeep.end());
    std::vector<std::complex<double>> out = lumora::circuit::engine_call(
        [&] { return eng::partial_trace(std::span<const eng::cplx>(rho.data(), rho.size()), ekeep); });
    size_t d = (size_t) 1 << k;
    return rt::to_numpy(std::move(out), {d, d});
}

nb::object insert_bit(Args &a) {
    nb::handle number = a[1], position = a[2], bit = a[3];
    // A shift by the position builds an int of that many bits.
    if (a.to_int(2) > (1LL << 24)) rt::raise(PyExc_OverflowError, "position too large: " + rt::str(position));
    nb::object one = nb::int_(1);
    nb::object hi = rt::steal_or_throw(PyNumber_Rshift(number.ptr(), position.ptr()));
    nb::object pos1 = rt::steal_or_throw(PyNumber_Add(position.ptr(), one.ptr()));
    hi = rt::steal_or_throw(PyNumber_Lshift(hi.ptr(), pos1.ptr()));
    nb::object mid = rt::steal_or_throw(PyNumber_Lshift(bit.ptr(), position.ptr()));
    nb::object mask = rt::steal_or_throw(PyNumber_Lshift(one.ptr(), position.ptr()));
    mask = rt::steal_or_throw(PyNumber_Subtract(mask.ptr(), one.ptr()));
    nb::object lo = rt::steal_or_throw(PyNumber_And(number.ptr(), mask.ptr()));
    nb::object r = rt::steal_or_throw(PyNumber_Or(hi.ptr(), mid.ptr()));
    return rt::steal_or_throw(PyNumber_Or(r.ptr(), lo.ptr()));
}

// ------------------------------------------------------------------ gradient SNR

nb::object gradient_snr(Args &a) {
    nb::object items = rt::snapshot(a[1]);
    size_t len = (size_t) PyList_GET_SIZE(items.ptr());
    if (len < 2) return rt::py_float(0.0);
    size_t start = num::tail_start(len, a.to_int(2));
    if (start >= len) rt::raise_value_error("need at least one array to stack");
    std::vector<nb::object> arrays;
    std::vector<std::unique_ptr<ml::GradientBuffer>> bufs;
    nb::object shape;
    for (size_t i = start; i < len; ++i) {
        nb::object g = rt::steal_or_throw(PyObject_CallFunctionObjArgs(
            St.ascontig.ptr(), PyList_GET_ITEM(items.ptr(), (Py_ssize_t) i), St.float64.ptr(), nullptr));
        nb::object sh = rt::getattr(g, St.shape);
        if (!shape.is_valid()) shape = sh;
        else if (!rt::equal(shape, sh)) rt::raise_value_error("all input arrays must have the same shape");
        bufs.push_back(std::make_unique<ml::GradientBuffer>(g));
        arrays.push_back(std::move(g));
    }
    std::vector<const double *> ptrs;
    for (auto &b : bufs) ptrs.push_back(b->data());
    size_t n = bufs.front()->size();
    if (n == 0) return rt::py_float(std::numeric_limits<double>::quiet_NaN());
    double total;
    {
        nb::gil_scoped_release release;
        total = 0.0 + num::snr_sum(ptrs, 0, n);
    }
    return rt::py_float(total / (double) n);
}

// ------------------------------------------------------------------ all at once

nb::object all_metrics(Args &a) {
    nb::handle circuit = a[0], state = a[1], history = a[2];
    nb::object comp = rt::steal_or_throw(PyObject_CallNoArgs(own_class("QuantumMetricsComputer").ptr()));
    nb::dict out;
    out["expressibility"] = call1(comp, St.m_expressibility, circuit);
    out["circuit_depth"] = call1(comp, St.m_depth, circuit);
    out["entangling_gates"] = call1(comp, St.m_entangling, circuit);
    out["n_qubits"] = call1(comp, St.m_n_qubits, circuit);
    nb::object entropy = nb::none();
    if (!state.is_none()) {
        int n = qubits_of_length(rt::length(state));
        if (n <= kMaxEntropyQubits) {
            try {
                nb::list sub;
                sub.append(nb::int_(0));
                entropy = rt::call_method(comp, St.m_entropy, {state.ptr(), sub.ptr()});
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                logger.warning("Could not compute entanglement entropy: " + rt::str(e.value()));
                entropy = nb::none();
            }
        }
    }
    out["entanglement_entropy"] = entropy;
    if (history.is_none() || rt::length(history) == 0) out["gradient_snr"] = nb::none();
    else out["gradient_snr"] = call1(comp, St.m_snr, history);
    return out;
}

nb::object init(Args &) {
    logger.info("Initialized QuantumMetricsComputer");
    return nb::none();
}

void build(nb::module_ m) {
    rt::ClassBuilder cb(m, "QuantumMetricsComputer", {},
                        "Quantum-specific training metrics: heuristic expressibility, entanglement\n"
                        "entropy of small states and gradient signal-to-noise ratio.");
    cb.method("__init__", {}, init)
        .method("compute_expressibility", {Arg("circuit"), Arg("method", Kind::Str).def("heuristic")}, expressibility,
                "Expressibility score in [0, 1] (method 'heuristic').")
        .method("_compute_expressibility_heuristic", {Arg("circuit")}, expressibility_heuristic)
        .method("compute_entanglement_entropy",
                {Arg("state_vector"), Arg("subsystem_qubits", Kind::List), Arg("method", Kind::Str).def("exact")},
                entanglement_entropy,
                "Von Neumann entropy (bits) of the listed qubits (qubit q = bit q from the least\n"
                "significant end); NaN above 6 qubits.")
        .method("_compute_entropy_exact",
                {Arg("state_vector"), Arg("subsystem_qubits", Kind::List), Arg("n_qubits", Kind::Int)},
                entropy_exact)
        .method("_partial_trace",
                {Arg("density_matrix"), Arg("keep_qubits", Kind::List), Arg("total_qubits", Kind::Int)},
                partial_trace)
        .method("_insert_bit",
                {Arg("number", Kind::Int), Arg("position", Kind::Int), Arg("bit", Kind::Int),
                 Arg("total_bits", Kind::Int)},
                insert_bit)
        .method("compute_gradient_snr", {Arg("gradient_history", Kind::List), Arg("window_size", Kind::Int).def(10)},
                gradient_snr, "Mean over parameters of |mean| / (std + 1e-8) over the last window_size gradients.")
        .method("_get_n_qubits", {Arg("circuit")}, get_n_qubits)
        .method("_get_circuit_depth", {Arg("circuit")}, get_depth)
        .method("_count_entangling_gates", {Arg("circuit")}, count_entangling)
        .method("_is_two_qubit_gate", {Arg("gate")}, is_two_qubit_gate);
    cb.build();
    rt::def(m, "compute_all_quantum_metrics",
            {Arg("circuit"), Arg("state_vector").none(), Arg("gradient_history", Kind::List).none()}, all_metrics,
            "All quantum metrics of a circuit, optionally a state vector and a gradient history.");
}

} // namespace

LUMORA_MODULE(gaugecalc, m) {
    own_globals.set(m.attr("__dict__"));
    auto I = [](rt::Immortal &slot, const char *s) { rt::intern(slot, s); };
    I(St.shape, "shape");
    I(St.m_heuristic, "_compute_expressibility_heuristic");
    I(St.m_exact, "_compute_entropy_exact");
    I(St.m_trace, "_partial_trace");
    I(St.m_n_qubits, "_get_n_qubits");
    I(St.m_depth, "_get_circuit_depth");
    I(St.m_entangling, "_count_entangling_gates");
    I(St.m_two_qubit, "_is_two_qubit_gate");
    I(St.m_expressibility, "compute_expressibility");
    I(St.m_entropy, "compute_entanglement_entropy");
    I(St.m_snr, "compute_gradient_snr");
    nb::handle np = rt::numpy();
    St.eigvalsh.set(np.attr("linalg").attr("eigvalsh"));
    St.ascontig.set(np.attr("ascontiguousarray"));
    St.float64.set(np.attr("float64"));
    rt::import("logging");
    rt::import("typing");
    m.attr("__doc__") = "Quantum training metrics: expressibility, entanglement entropy, gradient SNR.";
    build(m);
}
