// State vectors for the variational algorithms (qaoa, vqe). Their arrays put
// qubit q at bit q of an index (qubit 0 the least significant bit), the
// reverse of the engine's order: mirroring qubit indices on the way into the
// engine gives that layout without a permutation.
#pragma once
#include <lumora/circuit/convert.hpp>
#include <lumora/circuit/gates.hpp>
#include <lumora/engine/observables.hpp>
#include <lumora/engine/simulator.hpp>
#include <lumora/engine/stop.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <bit>
#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lumora::algorithms {
namespace nb = nanobind;
namespace eng = lumora::engine;
using cplx = std::complex<double>;

inline void mirror(eng::Circuit &c) {
    for (eng::Op &op : c.ops) {
        for (int &q : op.targets) q = c.n_qubits - 1 - q;
        for (int &q : op.controls) q = c.n_qubits - 1 - q;
    }
}

inline eng::Circuit lsb_circuit(nb::handle circuit) {
    eng::Circuit c = lumora::circuit::to_engine(circuit);
    mirror(c);
    return c;
}

inline nb::object to_numpy_state(eng::StateVector &&s) {
    const size_t n = s.size();
    return rt::to_numpy(std::move(s), {n});
}

// The state of a UnifiedCircuit from |0...0>, qubit 0 the least significant bit.
inline eng::StateVector simulate_lsb(nb::handle circuit) {
    eng::Circuit c = lsb_circuit(circuit);
    return lumora::circuit::engine_call([&] { return eng::simulate(c); });
}

// A copy of any array-like of amplitudes.
inline std::vector<cplx> state_from(nb::handle state) { return rt::from_array<cplx>(state, "complex128"); }

// One gate of the circuit model applied to a copy of `state` (2^n amplitudes).
inline nb::object apply_gate_lsb(nb::handle state, nb::handle gate) {
    std::vector<cplx> s = state_from(state);
    const size_t size = s.size();
    if (size < 2 || (size & (size - 1)) != 0)
        rt::raise_value_error("A state vector needs 2**n amplitudes with n >= 1, got " + std::to_string(size));
    const int n = std::countr_zero(size);
    nb::object ns = rt::import("types").attr("SimpleNamespace")();
    nb::setattr(ns, "n_qubits", nb::int_(n));
    nb::list gates;
    gates.append(gate);
    nb::setattr(ns, "gates", gates);
    eng::Circuit c = lsb_circuit(ns);
    lumora::circuit::engine_call([&] {
        for (const eng::Op &op : c.ops) eng::apply_op(eng::StateSpan(s), op);
    });
    return to_numpy_state(std::move(s));
}

// <psi|P|psi> with letter q of a Pauli string on bit q of an index; upper-case
// I, X, Y, Z only (any other character and any missing position is the
// identity). Amplitudes below 1e-10 in absolute value are skipped on the ket
// side. An X or Y beyond the state's qubits raises IndexError when a kept
// amplitude meets it. Built once per state, it serves any number of strings:
// the ket with its skipped amplitudes zeroed is kept beside the state, and
// each string is one engine sum over both.
class PauliExpectations {
public:
    explicit PauliExpectations(std::span<const cplx> s) : state_(s), ket_(s.begin(), s.end()) {
        for (size_t i = 0; i < ket_.size(); ++i) {
            if (skipped(ket_[i])) ket_[i] = 0.0;
            else if (first_kept_ == kNone) first_kept_ = i;
        }
    }

    double operator()(const std::u32string &paulis) const {
        eng::PauliMasks m;
        bool beyond = false;
        for (size_t q = 0; q < paulis.size(); ++q) {
            const char32_t ch = paulis[q];
            if (ch != U'X' && ch != U'Y' && ch != U'Z') continue;
            if (q >= 63) {
                if (ch != U'Z') beyond = true;
                continue;
            }
            const std::uint64_t bit = std::uint64_t(1) << q;
            if (ch != U'Z') m.flip |= bit;
            if (ch != U'X') m.phase |= bit;
            if (ch == U'Y') ++m.n_y;
        }
        if (first_kept_ == kNone) return 0.0;
        const size_t n = state_.size();
        if (!std::has_single_bit(n)) return direct(m, beyond);
        if (beyond || (m.flip & ~std::uint64_t(n - 1)) != 0) out_of_bounds(first_kept_ ^ m.flip);
        return eng::expectation_masks(ket_, state_, m);
    }

private:
    static constexpr size_t kNone = ~size_t(0);
    [[noreturn]] void out_of_bounds(std::uint64_t j) const {
        rt::raise(PyExc_IndexError, "index " + std::to_string(j) + " is out of bounds for a state of size " +
                                        std::to_string(state_.size()));
    }
    // Any length (a caller's array): amplitude by amplitude, in index order.
    double direct(const eng::PauliMasks &m, bool beyond) const {
        static const cplx kPhase[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        const cplx base = kPhase[m.n_y & 3];
        const size_t n = state_.size();
        cplx acc = 0.0;
        for (size_t i = 0; i < n; ++i) {
            if (skipped(state_[i])) continue;
            const std::uint64_t j = i ^ m.flip;
            if (beyond || j >= n) out_of_bounds(j);
            const double sg = (std::popcount(std::uint64_t(i) & m.phase) & 1) ? -1.0 : 1.0;
            acc += sg * base * std::conj(state_[j]) * state_[i];
        }
        return acc.real();
    }
    // std::abs(z) < 1e-10, with the square root taken only near the bound.
    static bool skipped(cplx z) {
        const double sq = z.real() * z.real() + z.imag() * z.imag();
        if (sq < 0.99e-20) return true;
        if (sq > 1.01e-20) return false;
        return std::abs(z) < 1e-10;
    }
    std::span<const cplx> state_;
    std::vector<cplx> ket_;
    size_t first_kept_ = kNone;
};

inline double pauli_expectation_lsb(std::span<const cplx> s, const std::u32string &paulis) {
    return PauliExpectations(s)(paulis);
}

// A str as code points (TypeError naming `what` for anything else).
inline std::u32string code_points(nb::handle text, const char *what) {
    if (!PyUnicode_Check(text.ptr()))
        rt::raise_type_error(std::string(what) + " must be a str, not " + Py_TYPE(text.ptr())->tp_name);
    const Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    std::u32string out((size_t) n, U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[(size_t) i] = (char32_t) PyUnicode_ReadChar(text.ptr(), i);
    return out;
}

// A bound method of `self` still backed by the class's own function `own`
// (neither a subclass nor the instance replaced it).
inline bool own_method(nb::handle self, const char *name, nb::handle own) {
    nb::object m = rt::optional_attr(self, name);
    return m.is_valid() && PyMethod_Check(m.ptr()) && PyMethod_GET_FUNCTION(m.ptr()) == own.ptr() &&
           PyMethod_GET_SELF(m.ptr()) == self.ptr();
}

// `value` unpacked into exactly two objects, with the interpreter's messages.
inline std::pair<nb::object, nb::object> unpack2(nb::handle value) {
    nb::object it = rt::steal_or_throw(PyObject_GetIter(value.ptr()));
    nb::object out[2];
    for (int k = 0; k < 2; ++k) {
        PyObject *v = PyIter_Next(it.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            rt::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(k) + ")");
        }
        out[k] = nb::steal(v);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        rt::raise_value_error("too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return {out[0], out[1]};
}

// numpy.random.uniform(0, 2*pi, size) on numpy's global generator.
inline nb::object uniform_angles(long long size) {
    return rt::numpy_random().attr("uniform")(0.0, 2.0 * 3.141592653589793, size);
}

} // namespace lumora::algorithms
