// What the verification modules (equivalence, formal, properties) share: their
// module set-up, the NumPy booleans of computed verdicts, the tolerance their
// classes keep, and a few reads of circuits and matrices.
#pragma once
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>
#include <lumora/tomography/common.hpp>

#include <cmath>
#include <complex>
#include <initializer_list>
#include <vector>

namespace lumora::verification {
namespace nb = nanobind;
using cplx = std::complex<double>;

inline constexpr double kDefaultTol = 1e-10;

// __init__(self, tolerance) of the checker classes.
LUMORA_ARGS(ToleranceArgs, self, tolerance);

struct Common {
    rt::Immortal np_true, np_false, n_qubits, gates, depth, tolerance;
    // Set by load_matrix: the circuit class and equivalence's dense unitary.
    rt::Immortal circuit_cls, to_matrix;

    // `np`, the typing names given, UnifiedCircuit and GateType on the module.
    void load(nb::module_ m, std::initializer_list<const char *> typing_names = {}) {
        rt::intern(n_qubits, "n_qubits");
        rt::intern(gates, "gates");
        rt::intern(depth, "depth");
        rt::intern(tolerance, "tolerance");
        nb::handle np = rt::numpy();
        m.attr("np") = np;
        np_true.set(np.attr("True_"));
        np_false.set(np.attr("False_"));
        if (typing_names.size()) {
            nb::object typing = rt::import("typing");
            for (const char *n : typing_names) m.attr(n) = typing.attr(n);
        }
        nb::object core = rt::import("lumora.core");
        m.attr("UnifiedCircuit") = core.attr("UnifiedCircuit");
        m.attr("GateType") = core.attr("GateType");
        circuit_cls.set(core.attr("UnifiedCircuit"));
    }
    // The sibling modules read unitaries through equivalence's _circuit_to_matrix.
    void load_matrix(nb::module_ m) {
        nb::object f = rt::import("lumora.verification.equivalence").attr("_circuit_to_matrix");
        m.attr("_circuit_to_matrix") = f;
        to_matrix.set(f);
    }

    // Verdicts computed from a distance are NumPy booleans, as a comparison of
    // NumPy numbers gives.
    nb::object np_bool(bool b) const { return nb::borrow(b ? np_true.get() : np_false.get()); }
    nb::object gate_count(nb::handle circuit) const {
        return rt::py_int((long long) rt::length(rt::getattr(circuit, gates)));
    }
    nb::object unitary(nb::handle circuit) const { return rt::call1(to_matrix.get(), circuit); }
    double tolerance_of(nb::handle self) const { return rt::to_double(rt::getattr(self, tolerance)); }
    nb::object init(rt::Args &a) const {
        rt::setattr(a.self(), tolerance, rt::py_float(a.to_double(ToleranceArgs::tolerance)));
        return nb::none();
    }
};

// ||M - I||_F of a row-major d x d matrix.
inline double identity_distance(const std::vector<cplx> &m, size_t d) {
    double s = 0.0;
    for (size_t i = 0; i < d; ++i)
        for (size_t j = 0; j < d; ++j) s += std::norm(m[i * d + j] - (i == j ? 1.0 : 0.0));
    return std::sqrt(s);
}

} // namespace lumora::verification
