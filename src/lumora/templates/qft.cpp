// Quantum Fourier transform circuits from H, RZ, CNOT and SWAP; qubit 0 is the
// most significant bit of the transformed index.
#include <lumora/templates/gates.hpp>

#include <cmath>
#include <numbers>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace tp = lumora::templates;
using rt::Arg;
using rt::Args;
using rt::Kind;
using lumora::circuit::GateKind;

namespace {

tp::Api A;

void controlled_phase(nb::handle circuit, nb::handle control, nb::handle target, double angle) {
    nb::object rz = A.member(GateKind::RZ), cnot = A.member(GateKind::CNOT);
    auto one = [](nb::handle q) {
        nb::object l = nb::steal(rt::check(PyList_New(1)));
        PyList_SET_ITEM(l.ptr(), 0, Py_NewRef(q.ptr()));
        return l;
    };
    auto pair = [&] {
        nb::object l = nb::steal(rt::check(PyList_New(2)));
        PyList_SET_ITEM(l.ptr(), 0, Py_NewRef(control.ptr()));
        PyList_SET_ITEM(l.ptr(), 1, Py_NewRef(target.ptr()));
        return l;
    };
    A.add(circuit, rz, one(control), A.angle_dict(angle * 0.5));
    A.add(circuit, rz, one(target), A.angle_dict(angle * 0.5));
    A.add(circuit, cnot, pair());
    A.add(circuit, rz, one(target), A.angle_dict(-angle * 0.5));
    A.add(circuit, cnot, pair());
}

double theta(long long d, bool inverse) {
    // (±2π) / 2^(d+1); beyond the double range the power is infinite and the angle 0.
    return ((inverse ? -2.0 : 2.0) * std::numbers::pi) / std::ldexp(1.0, (int) std::min<long long>(d + 1, 4096));
}

bool kept(const Args &a, size_t i, long long d) {
    if (a.is_none(i)) return true;
    int overflow = 0;
    long long deg = PyLong_AsLongLongAndOverflow(a[i].ptr(), &overflow);
    if (deg == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) return overflow > 0;
    return d <= deg;
}

// The forward rotations on qubits [s, e): H on j, then phases from every later qubit.
void rotations(nb::handle c, long long s, long long e, const Args &a, size_t deg_idx) {
    nb::object h = A.member(GateKind::H);
    for (long long j = s; j < e; ++j) {
        nb::object qj = nb::int_(j);
        A.add_kind(c, GateKind::H, {qj});
        for (long long k = j + 1; k < e; ++k) {
            rt::check_signals_every((size_t) k, 256);
            if (!kept(a, deg_idx, k - j)) continue;
            controlled_phase(c, nb::int_(k), qj, theta(k - j, false));
        }
    }
}

void swaps(nb::handle c, long long n) {
    for (long long i = 0; i < n / 2; ++i) {
        rt::check_signals_every((size_t) i);
        A.add_kind(c, GateKind::SWAP, {nb::int_(i), nb::int_(n - 1 - i)});
    }
}

// How far apart the kept phases reach for approximation_degree at `i`.
double reach(const Args &a, size_t i, long long n) {
    if (a.is_none(i)) return (double) n;
    int overflow = 0;
    long long deg = PyLong_AsLongLongAndOverflow(a[i].ptr(), &overflow);
    if (deg == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) return overflow > 0 ? (double) n : 0.0;
    return (double) deg;
}

void check_size(const Args &a, size_t deg_idx, long long n) {
    tp::check_gate_count("The quantum Fourier transform on " + std::to_string(n) + " qubits",
                         tp::fourier_gates((double) n, reach(a, deg_idx, n)));
}

nb::object qft(Args &a) {
    nb::object c = A.new_circuit(a[0]);
    const long long n = a.to_int(0);
    check_size(a, 1, n);
    rotations(c, 0, n, a, 1);
    swaps(c, n);
    return c;
}

nb::object inverse_qft(Args &a) {
    nb::object c = A.new_circuit(a[0]);
    const long long n = a.to_int(0);
    check_size(a, 1, n);
    swaps(c, n);
    for (long long j = n - 1; j >= 0; --j) {
        nb::object qj = nb::int_(j);
        for (long long k = n - 1; k > j; --k) {
            rt::check_signals_every((size_t) k, 256);
            if (!kept(a, 1, k - j)) continue;
            controlled_phase(c, nb::int_(k), qj, theta(k - j, true));
        }
        A.add_kind(c, GateKind::H, {qj});
    }
    return c;
}

nb::object qft_rotations(Args &a) {
    nb::object width = rt::steal_or_throw(PyNumber_Add(a[1].ptr(), a[0].ptr()));
    nb::object c = A.new_circuit(width);
    const long long s = a.to_int(1), e = PyLong_AsLongLong(width.ptr());
    if (e == -1 && PyErr_Occurred()) throw nb::python_error();
    if (e > s) check_size(a, 2, e - s);
    // A negative start fails on its first gate in add_gate, as the circuit model says.
    rotations(c, s, e, a, 2);
    return c;
}

} // namespace

LUMORA_MODULE(qft, m) {
    A.load(m);
    m.attr("np") = rt::numpy();
    m.attr("__doc__") = "Quantum Fourier transform circuits.";
    rt::def(m, "qft", {Arg("n_qubits", Kind::Int), Arg("approximation_degree", Kind::Int).none()}, qft,
            "The quantum Fourier transform on n_qubits qubits (with the final swaps).");
    rt::def(m, "inverse_qft", {Arg("n_qubits", Kind::Int), Arg("approximation_degree", Kind::Int).none()},
            inverse_qft, "The inverse quantum Fourier transform: the gates of qft reversed, angles negated.");
    rt::def(m, "qft_rotations",
            {Arg("n_qubits", Kind::Int), Arg("start_qubit", Kind::Int).def(0),
             Arg("approximation_degree", Kind::Int).none()},
            qft_rotations, "The rotation stage of the transform on qubits start_qubit .. start_qubit+n_qubits-1.");
    rt::def(m, "_add_controlled_phase",
            {Arg("circuit"), Arg("control", Kind::Int), Arg("target", Kind::Int), Arg("angle", Kind::Float)},
            [](Args &a) {
                controlled_phase(a[0], a[1], a[2], a.to_double(3));
                return nb::none();
            },
            "Appends a controlled phase e^{i angle} on |11> as RZ, RZ, CNOT, RZ, CNOT.");
}
