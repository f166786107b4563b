// Amplitude amplification circuits around a caller's state preparation and
// oracle: standard, fixed-point and oblivious variants.
#include <lumora/circuit/adjoint.hpp>
#include <lumora/templates/gates.hpp>

#include <cmath>
#include <numbers>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace tp = lumora::templates;
namespace lc = lumora::circuit;
using rt::Arg;
using rt::Args;
using rt::Kind;
using lumora::circuit::GateKind;

namespace {

tp::Api A;

nb::object default_iterations(nb::handle n_obj) {
    const long long n = tp::as_count(n_obj);
    const double v = std::numbers::pi / 4 * std::sqrt(std::ldexp(1.0, (int) std::clamp<long long>(n, -4096, 4096)));
    if (!std::isfinite(v) || v >= 9.2e18) rt::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    const long long r = (long long) v;
    return nb::int_(r > 1 ? r : 1);
}

void call1(nb::handle f, nb::handle x) {
    PyObject *argv[] = {x.ptr()};
    rt::steal_or_throw(PyObject_Vectorcall(f.ptr(), argv, 1, nullptr));
}

void x_layer(nb::handle c, const std::vector<nb::object> &qs) {
    for (auto &q : qs) A.add_kind(c, GateKind::X, {q});
}

nb::object as_list(const std::vector<nb::object> &qs) {
    nb::object l = nb::steal(rt::check(PyList_New((Py_ssize_t) qs.size())));
    for (size_t i = 0; i < qs.size(); ++i) PyList_SET_ITEM(l.ptr(), (Py_ssize_t) i, Py_NewRef(qs[i].ptr()));
    return l;
}

// The preparation recorded on a scratch circuit, appended in reverse as exact
// adjoints; each copy keeps the recorded controls and name.
void inverse_preparation(nb::handle circuit, nb::handle prep) {
    nb::object scratch = A.new_circuit(A.width(circuit));
    call1(prep, scratch);
    std::vector<nb::object> gates = rt::seq_items(rt::getattr(scratch, A.gates));
    for (size_t i = gates.size(); i-- > 0;) {
        rt::check_signals_every(i, 1024);
        nb::handle g = gates[i];
        nb::object gt = rt::getattr(g, A.gate_type), t = rt::getattr(g, A.targets),
                   p = rt::getattr(g, A.parameters), ct = rt::getattr(g, A.controls), nm = rt::getattr(g, A.name);
        for (auto &adj : lc::adjoint_of(gt, p, lc::AdjointParams::Mapping)) {
            nb::object targets = PyList_Check(t.ptr()) ? nb::steal(rt::check(PySequence_List(t.ptr()))) : t;
            nb::object controls = PyList_Check(ct.ptr()) ? nb::steal(rt::check(PySequence_List(ct.ptr()))) : ct;
            A.add_full(circuit, adj.type, targets, adj.params, controls, nm);
        }
    }
}

void inversion_about_state(nb::handle circuit, nb::handle prep) {
    const long long n = tp::as_count(A.width(circuit));
    if (n > 0) tp::check_block_size((size_t) n);  // the reflection's block, before any gate
    inverse_preparation(circuit, prep);
    std::vector<nb::object> qs = tp::range_objects(n);
    x_layer(circuit, qs);
    tp::apply_mcz(A, circuit, as_list(qs));
    x_layer(circuit, qs);
    call1(prep, circuit);
}

// A phase e^{i angle} on |0...0> of the prepared basis (RZ on qubit 0 for one qubit).
void rotation_about_state(nb::handle circuit, nb::handle prep, double angle) {
    const long long n = tp::as_count(A.width(circuit));
    if (n > 0) tp::check_block_size((size_t) n);  // the reflection's block, before any gate
    inverse_preparation(circuit, prep);
    std::vector<nb::object> qs = tp::range_objects(n);
    x_layer(circuit, qs);
    tp::apply_mcphase(A, circuit, qs, angle);
    x_layer(circuit, qs);
    call1(prep, circuit);
}

} // namespace

LUMORA_MODULE(liftwave, m) {
    A.load(m);
    m.attr("np") = rt::numpy();
    m.attr("__doc__") = "Amplitude amplification circuits.";
    rt::def(m, "liftwave",
            {Arg("n_qubits", Kind::Int), Arg("state_preparation"), Arg("oracle"), Arg("n_iterations", Kind::Int).none()},
            [](Args &a) {
                nb::object its = a.is_none(3) ? default_iterations(a[0]) : nb::borrow(a[3]);
                nb::object c = A.new_circuit(a[0]);
                call1(a[1], c);
                const long long k = tp::as_count(its);
                for (long long i = 0; i < k; ++i) {
                    rt::check_signals();
                    call1(a[2], c);
                    inversion_about_state(c, a[1]);
                }
                return c;
            },
            "Standard amplitude amplification: preparation, then rounds of oracle and inversion about the state.");
    rt::def(m, "fixed_point_amplification",
            {Arg("n_qubits", Kind::Int), Arg("state_preparation"), Arg("oracle"),
             Arg("target_amplitude", Kind::Float).def(1.0)},
            [](Args &a) {
                const long long k = tp::as_count(default_iterations(a[0]));
                nb::object c = A.new_circuit(a[0]);
                call1(a[1], c);
                for (long long i = 0; i < k; ++i) {
                    rt::check_signals();
                    call1(a[2], c);
                    rotation_about_state(c, a[1], std::numbers::pi / (2.0 * (double) (i + 1)));
                }
                return c;
            },
            "Rounds of oracle and rotation about the state with angles pi/2, pi/4, pi/6, ...; target_amplitude is "
            "checked but has no effect on the circuit.");
    rt::def(m, "oblivious_liftwave",
            {Arg("n_qubits", Kind::Int), Arg("n_ancilla", Kind::Int), Arg("state_preparation"), Arg("oracle")},
            [](Args &a) {
                nb::object total = rt::steal_or_throw(PyNumber_Add(a[0].ptr(), a[1].ptr()));
                nb::object c = A.new_circuit(total);
                const long long n = a.to_int(0), nt = tp::as_count(total);
                if (nt > n) tp::check_block_size((size_t) nt);  // the reflection over all qubits comes next
                for (long long q = n; q < nt; ++q) {
                    rt::check_signals_every((size_t) q);
                    A.add_kind(c, GateKind::H, {nb::int_(q)});
                }
                call1(a[2], c);
                call1(a[3], c);
                inversion_about_state(c, a[2]);
                return c;
            },
            "One oracle call and one inversion about the state over main and ancilla qubits.");
    rt::def(m, "_apply_inversion_about_state", {Arg("circuit"), Arg("state_preparation")}, [](Args &a) {
        inversion_about_state(a[0], a[1]);
        return nb::none();
    });
    rt::def(m, "_apply_inverse_state_preparation", {Arg("circuit"), Arg("state_preparation")}, [](Args &a) {
        inverse_preparation(a[0], a[1]);
        return nb::none();
    });
    rt::def(m, "_apply_rotation_about_state", {Arg("circuit"), Arg("state_preparation"), Arg("angle", Kind::Float)},
            [](Args &a) {
                rotation_about_state(a[0], a[1], a.to_double(2));
                return nb::none();
            });
    rt::def(m, "_apply_multi_controlled_z", {Arg("circuit"), Arg("qubits", Kind::List)}, [](Args &a) {
        tp::apply_mcz(A, a[0], a[1]);
        return nb::none();
    });
    rt::def(m, "_apply_multi_controlled_x", {Arg("circuit"), Arg("controls", Kind::List), Arg("target", Kind::Int)},
            [](Args &a) {
                tp::apply_mcx(A, a[0], a[1], a[2]);
                return nb::none();
            });
}
