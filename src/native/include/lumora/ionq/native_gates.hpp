// IonQ's native gates (GPI, GPI2, MS) and the exact rules that write standard
// gates with them, shared by every module that compiles to native gates.
// Pure C++ (no Python): a rule writes its gates, in the order they act,
// through an emitter `e` with
//   e.gpi(q, phi)    e.gpi2(q, phi)    e.ms(a, b)   // MS(0, 0, pi/4)
// for any qubit type Q. Every rule equals its gate up to a global phase;
// tests/native/test_ionq_rules.cpp checks them on the engine's matrices.
// Where a module has its own exact form of a gate (Z, RX, RY) it keeps it.
#pragma once
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

namespace lumora::ionq {

inline constexpr double kPi = std::numbers::pi;
// The fully entangling MS angle (cos theta on the diagonal).
inline constexpr double kMsAngle = kPi / 4;

using cplx = std::complex<double>;
using Mat2 = std::array<cplx, 4>;  // row-major
using Mat4 = std::array<cplx, 16>; // row-major, first qubit most significant

// GPI(phi) = [[0, e^{-i phi}], [e^{i phi}, 0]]
inline Mat2 gpi_matrix(double phi) {
    const cplx e = std::polar(1.0, phi);
    return {0.0, std::conj(e), e, 0.0};
}
// GPI2(phi) = 1/sqrt2 [[1, -i e^{-i phi}], [-i e^{i phi}, 1]]
inline Mat2 gpi2_matrix(double phi) {
    const double r = 1.0 / std::sqrt(2.0);
    const cplx e = std::polar(1.0, phi), mi(0.0, -1.0);
    return {r, r * mi * std::conj(e), r * mi * e, r};
}
// MS(phi0, phi1, theta) = cos(theta) I - i sin(theta) (s_phi0 (x) s_phi1),
// s_phi = cos(phi) X + sin(phi) Y.
inline Mat4 ms_matrix(double phi0, double phi1, double theta) {
    const double c = std::cos(theta), s = std::sin(theta);
    const cplx mi(0.0, -1.0);
    Mat4 m{};
    m[0] = m[5] = m[10] = m[15] = c;
    m[3] = mi * s * std::polar(1.0, -(phi0 + phi1));
    m[6] = mi * s * std::polar(1.0, -(phi0 - phi1));
    m[9] = mi * s * std::polar(1.0, phi0 - phi1);
    m[12] = mi * s * std::polar(1.0, phi0 + phi1);
    return m;
}

// ------------------------------------------------------------------ rules

template <class E, class Q> void h(E &e, const Q &t) {
    e.gpi2(t, kPi / 2);
    e.gpi(t, 0.0);
}
template <class E, class Q> void x(E &e, const Q &t) { e.gpi(t, 0.0); }
template <class E, class Q> void y(E &e, const Q &t) { e.gpi(t, kPi / 2); }
// Any Z-axis rotation: GPI(phi) GPI(0) = diag(e^{-i phi}, e^{i phi}), so
// RZ(theta) takes phi = theta / 2 (S, T and their inverses are such rotations).
template <class E, class Q> void rz(E &e, const Q &t, double theta) {
    e.gpi(t, 0.0);
    e.gpi(t, theta / 2);
}
// IonQ's Aria form (as cirq-ionq writes it).
template <class E, class Q> void cnot(E &e, const Q &c, const Q &u) {
    e.gpi2(c, kPi / 2);
    e.ms(c, u);
    e.gpi2(u, kPi);
    e.gpi2(c, kPi);
    e.gpi2(c, -kPi / 2);
}
template <class E, class Q> void cz(E &e, const Q &c, const Q &u) {
    h(e, u);
    cnot(e, c, u);
    h(e, u);
}

// ------------------------------------------------------------------ pair rules
// Two neighbouring native gates on one qubit, `first` acting first.

// The floored remainder of x modulo m, in [0, m).
inline double floor_mod(double x, double m) {
    double r = std::fmod(x, m);
    if (r < 0) r += m;
    return r >= m ? 0.0 : r;
}
// True when a and b are equal modulo m within tol.
inline bool congruent(double a, double b, double m, double tol) {
    const double d = floor_mod(b - a, m);
    return d < tol || m - d < tol;
}

enum class PairOutcome { Keep, Cancel, FuseToGpi };
inline constexpr double kPairTolerance = 1e-6;

// GPI(b) GPI(a) = diag(e^{-i(b-a)}, e^{i(b-a)}): the identity when a = b (mod pi).
// GPI2(b) GPI2(a) is the identity when b = a + pi and GPI(a) (up to phase) when
// b = a (mod 2 pi). Every other pair stays as it is.
inline PairOutcome pair_rule(bool gpi2_pair, double a, double b) {
    if (!gpi2_pair) return congruent(a, b, kPi, kPairTolerance) ? PairOutcome::Cancel : PairOutcome::Keep;
    if (congruent(a + kPi, b, 2 * kPi, kPairTolerance)) return PairOutcome::Cancel;
    if (congruent(a, b, 2 * kPi, kPairTolerance)) return PairOutcome::FuseToGpi;
    return PairOutcome::Keep;
}

} // namespace lumora::ionq
