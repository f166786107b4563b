// Quantum Fourier transform circuits from H, RZ, CNOT and SWAP; qubit 0 is the
// most significant bit of the transformed index.
#include <lumora/templates/gates.hpp>

#include <cmath>
#include <numbers>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace tp = lumora::templates;
using lumora::circuit::GateKind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// The builders create a circuit through the shared S.api, which the module initialiser loads on
// import, and append gates to it in order. Once a width is known, check_size tests the estimated
// gate count before the gate loops start. qft runs the rotation stage and then the swaps;
// inverse_qft runs the swaps first and walks the same pairs backwards with negated angles, while
// qft_rotations stops after the first stage. Phases pass through kept, which drops distant pairs,
// and are then spelled out by controlled_phase.
struct State {
    tp::Api api;
};
State S;

// Exact up to a global phase: for angle a, the states 00, 01 and 10 each gain -a/4 and 11 gains
// 3a/4, a difference of a. With a = pi/2 that is -pi/8 against 3pi/8.
void controlled_phase(nb::handle circuit, nb::handle control, nb::handle target, double angle) {
    nb::object rz = S.api.member(GateKind::RZ), cnot = S.api.member(GateKind::CNOT);
    auto one = [](nb::handle q) {
        nb::object l = nb::steal(rt::check(PyList_New(1)));
        // PyList_SET_ITEM steals a reference, so the borrowed handle needs a new one first.
        PyList_SET_ITEM(l.ptr(), 0, Py_NewRef(q.ptr()));
        return l;
    };
    auto pair = [&] {
        nb::object l = nb::steal(rt::check(PyList_New(2)));
        PyList_SET_ITEM(l.ptr(), 0, Py_NewRef(control.ptr()));
        PyList_SET_ITEM(l.ptr(), 1, Py_NewRef(target.ptr()));
        return l;
    };
    S.api.add(circuit, rz, one(control), S.api.angle_dict(angle * 0.5));
    S.api.add(circuit, rz, one(target), S.api.angle_dict(angle * 0.5));
    S.api.add(circuit, cnot, pair());
    S.api.add(circuit, rz, one(target), S.api.angle_dict(-angle * 0.5));
    S.api.add(circuit, cnot, pair());
}

double theta(long long d, bool inverse) {
    // (±2π) / 2^(d+1); beyond the double range the power is infinite and the angle 0.
    return ((inverse ? -2.0 : 2.0) * std::numbers::pi) / std::ldexp(1.0, (int) std::min<long long>(d + 1, 4096));
}

// Whether a phase between qubits d apart stays under approximation_degree `degree`.
bool kept(nb::handle degree, long long d) {
    // Distances start at 1, so degree 0 keeps no phase, degree 1 keeps neighbours only and None
    // keeps them all.
    if (degree.is_none()) return true;
    int overflow = 0;
    long long deg = PyLong_AsLongLongAndOverflow(degree.ptr(), &overflow);
    // -1 is both a valid degree and the error marker; only a pending exception tells them apart.
    if (deg == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) return overflow > 0;
    return d <= deg;
}

// The forward rotations on qubits [s, e): H on j, then phases from every later qubit.
void rotations(nb::handle c, long long s, long long e, nb::handle degree) {
    nb::object h = S.api.member(GateKind::H);
    // For [0, 3) the order is H on 0, phases pi/2 from 1 and pi/4 from 2, H on 1, phase pi/2 from
    // 2, H on 2. An empty range adds nothing.
    for (long long j = s; j < e; ++j) {
        nb::object qj = nb::int_(j);
        S.api.add_kind(c, GateKind::H, {qj});
        for (long long k = j + 1; k < e; ++k) {
            rt::check_signals_every((size_t) k, 256);
            if (!kept(degree, k - j)) continue;
            controlled_phase(c, nb::int_(k), qj, theta(k - j, false));
        }
    }
}

void swaps(nb::handle c, long long n) {
    // Integer division leaves the middle qubit of an odd width alone: n = 5 swaps 0 with 4 and 1
    // with 3.
    for (long long i = 0; i < n / 2; ++i) {
        rt::check_signals_every((size_t) i);
        S.api.add_kind(c, GateKind::SWAP, {nb::int_(i), nb::int_(n - 1 - i)});
    }
}

// How far apart the kept phases reach for approximation_degree `degree`.
double reach(nb::handle degree, long long n) {
    // Follows the same cases as kept; n exceeds the largest distance, n - 1, so it stands for no
    // cut-off.
    if (degree.is_none()) return (double) n;
    int overflow = 0;
    long long deg = PyLong_AsLongLongAndOverflow(degree.ptr(), &overflow);
    if (deg == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) return overflow > 0 ? (double) n : 0.0;
    return (double) deg;
}

void check_size(nb::handle degree, long long n) {
    tp::check_gate_count("The quantum Fourier transform on " + std::to_string(n) + " qubits",
                         tp::fourier_gates((double) n, reach(degree, n)));
}

LUMORA_ARGS(QftArgs, n_qubits, approximation_degree);
nb::object qft(Args &a) {
    nb::handle degree = a[QftArgs::approximation_degree];
    nb::object c = S.api.new_circuit(a[QftArgs::n_qubits]);
    const long long n = a.to_int(QftArgs::n_qubits);
    check_size(degree, n);
    rotations(c, 0, n, degree);
    swaps(c, n);
    return c;
}

nb::object inverse_qft(Args &a) {
    nb::handle degree = a[QftArgs::approximation_degree];
    nb::object c = S.api.new_circuit(a[QftArgs::n_qubits]);
    const long long n = a.to_int(QftArgs::n_qubits);
    check_size(degree, n);
    // The swapped pairs are disjoint, so their own order does not matter, but they must precede
    // the rotations here because qft applies them last.
    swaps(c, n);
    // For n = 2 this gives H on 1, the phase -pi/2 between 1 and 0, then H on 0. Each controlled
    // phase is diagonal, so negating its angle inverts it without reversing its inner gates.
    for (long long j = n - 1; j >= 0; --j) {
        nb::object qj = nb::int_(j);
        for (long long k = n - 1; k > j; --k) {
            rt::check_signals_every((size_t) k, 256);
            if (!kept(degree, k - j)) continue;
            controlled_phase(c, nb::int_(k), qj, theta(k - j, true));
        }
        S.api.add_kind(c, GateKind::H, {qj});
    }
    return c;
}

LUMORA_ARGS(RotationsArgs, n_qubits, start_qubit, approximation_degree);
nb::object qft_rotations(Args &a) {
    using P = RotationsArgs;
    nb::handle degree = a[P::approximation_degree];
    // The circuit must reach the last rotated qubit: start 2 with 3 qubits needs width 5 and
    // rotates qubits 2, 3 and 4.
    nb::object width = rt::add(a[P::start_qubit], a[P::n_qubits]);
    nb::object c = S.api.new_circuit(width);
    const long long s = a.to_int(P::start_qubit), e = rt::as_ll(width);
    // With n_qubits at zero or below the range is empty and no gates follow, so there is nothing
    // to estimate.
    if (e > s) check_size(degree, e - s);
    // A negative start fails on its first gate in add_gate, as the circuit model says.
    rotations(c, s, e, degree);
    return c;
}

LUMORA_ARGS(PhaseArgs, circuit, control, target, angle);

} // namespace

LUMORA_MODULE(qft, m) {
    S.api.load(m);
    m.attr("np") = rt::numpy();
    m.attr("__doc__") = "Quantum Fourier transform circuits.";
    rt::def(m, "qft", rt::sig<QftArgs>({Arg("n_qubits", Kind::Int), Arg("approximation_degree", Kind::Int).none()}),
            qft, "The quantum Fourier transform on n_qubits qubits (with the final swaps).");
    rt::def(m, "inverse_qft",
            rt::sig<QftArgs>({Arg("n_qubits", Kind::Int), Arg("approximation_degree", Kind::Int).none()}), inverse_qft,
            "The inverse quantum Fourier transform: the gates of qft reversed, angles negated.");
    rt::def(m, "qft_rotations",
            rt::sig<RotationsArgs>({Arg("n_qubits", Kind::Int), Arg("start_qubit", Kind::Int).def(0),
                                    Arg("approximation_degree", Kind::Int).none()}),
            qft_rotations, "The rotation stage of the transform on qubits start_qubit .. start_qubit+n_qubits-1.");
    rt::def(
        m, "_add_controlled_phase",
        rt::sig<PhaseArgs>(
            {Arg("circuit"), Arg("control", Kind::Int), Arg("target", Kind::Int), Arg("angle", Kind::Float)}),
        [](Args &a) {
            using P = PhaseArgs;
            controlled_phase(a[P::circuit], a[P::control], a[P::target], a.to_double(P::angle));
            return nb::none();
        },
        "Appends a controlled phase e^{i angle} on |11> as RZ, RZ, CNOT, RZ, CNOT.");
}
