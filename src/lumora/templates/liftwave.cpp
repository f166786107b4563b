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
using lumora::circuit::GateKind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Builds amplification circuits from two caller callables, a state preparation and an oracle,
// which append gates to the circuit they receive. The reflections need the inverse of the
// preparation, obtained by running it on a scratch circuit and appending the adjoints backwards.
// It is therefore called many times: once at the start and twice for each reflection, so 5 times
// for two standard rounds. It must produce the same gates on every call, or the inverse no longer
// cancels it.
struct State {
    tp::Api api;
};
State S;

// Applied in pairs around a multi-controlled gate, so that the gate acts on |0...0> instead of
// |1...1>. The second layer undoes the first.
void x_layer(nb::handle c, const std::vector<nb::object> &qs) {
    for (auto &q : qs) S.api.add_kind(c, GateKind::X, {q});
}

// The preparation recorded on a scratch circuit, appended in reverse as exact
// adjoints; each copy keeps the recorded controls and name.
void inverse_preparation(nb::handle circuit, nb::handle prep) {
    // A scratch circuit of the same width keeps the preparation's gates apart from those already
    // in the target circuit, and lets the preparation address the same qubit numbers.
    nb::object scratch = S.api.new_circuit(S.api.width(circuit));
    rt::call1(prep, scratch);
    std::vector<nb::object> gates = rt::seq_items(rt::getattr(scratch, S.api.gates));
    // The inverse of a product is the product of inverses in reverse order: H then RZ(0.3) becomes
    // RZ(-0.3) then H. Testing before the decrement lets the unsigned index visit 0 and stop, and
    // an empty recording skips the loop.
    for (size_t i = gates.size(); i-- > 0;) {
        rt::check_signals_every(i, 1024);
        nb::handle g = gates[i];
        nb::object gt = rt::getattr(g, S.api.gate_type), t = rt::getattr(g, S.api.targets),
                   p = rt::getattr(g, S.api.parameters), ct = rt::getattr(g, S.api.controls),
                   nm = rt::getattr(g, S.api.name);
        // One recorded gate may yield several adjoint gates, which are appended in the order
        // given. Each gets its own copies of list-valued targets and controls, so the new gates
        // share no list with one another or with the recording.
        for (auto &adj : lc::adjoint_of(gt, p, lc::AdjointParams::Mapping)) {
            nb::object targets = PyList_Check(t.ptr()) ? rt::snapshot(t) : t;
            nb::object controls = PyList_Check(ct.ptr()) ? rt::snapshot(ct) : ct;
            S.api.add_full(circuit, adj.type, targets, adj.params, controls, nm);
        }
    }
}

// Undoing the preparation maps the prepared state to |0...0>, the middle gates flip the sign of
// that state, and the last call maps it back. The net effect is a reflection about the prepared
// state, up to sign.
void inversion_about_state(nb::handle circuit, nb::handle prep) {
    const long long n = tp::as_count(S.api.width(circuit));
    if (n > 0) tp::check_block_size((size_t) n); // the reflection's block, before any gate
    inverse_preparation(circuit, prep);
    std::vector<nb::object> qs = tp::range_objects(n);
    x_layer(circuit, qs);
    tp::apply_mcz(S.api, circuit, tp::list_of(qs));
    x_layer(circuit, qs);
    rt::call1(prep, circuit);
}

// A phase e^{i angle} on |0...0> of the prepared basis (RZ on qubit 0 for one qubit).
void rotation_about_state(nb::handle circuit, nb::handle prep, double angle) {
    // Follows the same steps as inversion_about_state, with a phase in place of the sign flip. On
    // two or more qubits an angle of pi gives e^{i pi} = -1, which is the same reflection.
    const long long n = tp::as_count(S.api.width(circuit));
    if (n > 0) tp::check_block_size((size_t) n); // the reflection's block, before any gate
    inverse_preparation(circuit, prep);
    std::vector<nb::object> qs = tp::range_objects(n);
    x_layer(circuit, qs);
    tp::apply_mcphase(S.api, circuit, qs, angle);
    x_layer(circuit, qs);
    rt::call1(prep, circuit);
}

LUMORA_ARGS(LiftwaveArgs, n_qubits, state_preparation, oracle, n_iterations);
LUMORA_ARGS(FixedPointArgs, n_qubits, state_preparation, oracle, target_amplitude);
LUMORA_ARGS(ObliviousArgs, n_qubits, n_ancilla, state_preparation, oracle);
LUMORA_ARGS(PreparationArgs, circuit, state_preparation);
LUMORA_ARGS(RotationArgs, circuit, state_preparation, angle);

} // namespace

LUMORA_MODULE(liftwave, m) {
    // Must come first, as each function registered below works through the api it loads.
    S.api.load(m);
    m.attr("np") = rt::numpy();
    m.attr("__doc__") = "Amplitude amplification circuits.";
    rt::def(
        m, "liftwave",
        rt::sig<LiftwaveArgs>({Arg("n_qubits", Kind::Int), Arg("state_preparation"), Arg("oracle"),
                               Arg("n_iterations", Kind::Int).none()}),
        [](Args &a) {
            using P = LiftwaveArgs;
            nb::handle prep = a[P::state_preparation], oracle = a[P::oracle];
            // The default assumes a single marked state, since the oracle gives no count. An
            // explicit count of 0 leaves the preparation alone in the circuit.
            nb::object its = a.is_none(P::n_iterations) ? tp::amplification_rounds(a[P::n_qubits], 1.0)
                                                        : nb::borrow(a[P::n_iterations]);
            nb::object c = S.api.new_circuit(a[P::n_qubits]);
            rt::call1(prep, c);
            const long long k = tp::as_count(its);
            for (long long i = 0; i < k; ++i) {
                rt::check_signals();
                // The oracle must come before the inversion: it marks states by phase, and the
                // reflection turns that phase into a change of amplitude.
                rt::call1(oracle, c);
                inversion_about_state(c, prep);
            }
            return c;
        },
        "Standard amplitude amplification: preparation, then rounds of oracle and inversion about the state.");
    rt::def(
        m, "fixed_point_amplification",
        rt::sig<FixedPointArgs>({Arg("n_qubits", Kind::Int), Arg("state_preparation"), Arg("oracle"),
                                 Arg("target_amplitude", Kind::Float).def(1.0)}),
        [](Args &a) {
            using P = FixedPointArgs;
            nb::handle prep = a[P::state_preparation], oracle = a[P::oracle];
            // The number of rounds follows from the width alone, with one marked state assumed.
            const long long k = tp::as_count(tp::amplification_rounds(a[P::n_qubits], 1.0));
            nb::object c = S.api.new_circuit(a[P::n_qubits]);
            rt::call1(prep, c);
            for (long long i = 0; i < k; ++i) {
                rt::check_signals();
                rt::call1(oracle, c);
                // The i + 1 keeps the divisor above zero in the first round, and the angle shrinks
                // from round to round.
                rotation_about_state(c, prep, std::numbers::pi / (2.0 * (double) (i + 1)));
            }
            return c;
        },
        "Rounds of oracle and rotation about the state with angles pi/2, pi/4, pi/6, ...; target_amplitude is "
        "checked but has no effect on the circuit.");
    rt::def(
        m, "oblivious_liftwave",
        rt::sig<ObliviousArgs>(
            {Arg("n_qubits", Kind::Int), Arg("n_ancilla", Kind::Int), Arg("state_preparation"), Arg("oracle")}),
        [](Args &a) {
            using P = ObliviousArgs;
            nb::handle prep = a[P::state_preparation];
            nb::object total = rt::add(a[P::n_qubits], a[P::n_ancilla]);
            nb::object c = S.api.new_circuit(total);
            const long long n = a.to_int(P::n_qubits), nt = tp::as_count(total);
            // With no ancilla qubits this test and the loop are skipped, and the inversion makes
            // its own size check later.
            if (nt > n) tp::check_block_size((size_t) nt); // the reflection over all qubits comes next
            // Ancilla qubits follow the main ones: with n = 2 and 3 ancillas the H gates go on
            // qubits 2, 3 and 4, and the later reflection spans all 5.
            for (long long q = n; q < nt; ++q) {
                rt::check_signals_every((size_t) q);
                S.api.add_kind(c, GateKind::H, {nb::int_(q)});
            }
            rt::call1(prep, c);
            rt::call1(a[P::oracle], c);
            inversion_about_state(c, prep);
            return c;
        },
        "One oracle call and one inversion about the state over main and ancilla qubits.");
    // This and the next two functions expose the single steps. Each appends to the circuit passed
    // in and returns None.
    rt::def(m, "_apply_inversion_about_state", rt::sig<PreparationArgs>({Arg("circuit"), Arg("state_preparation")}),
            [](Args &a) {
                inversion_about_state(a[PreparationArgs::circuit], a[PreparationArgs::state_preparation]);
                return nb::none();
            });
    rt::def(m, "_apply_inverse_state_preparation", rt::sig<PreparationArgs>({Arg("circuit"), Arg("state_preparation")}),
            [](Args &a) {
                inverse_preparation(a[PreparationArgs::circuit], a[PreparationArgs::state_preparation]);
                return nb::none();
            });
    rt::def(m, "_apply_rotation_about_state",
            rt::sig<RotationArgs>({Arg("circuit"), Arg("state_preparation"), Arg("angle", Kind::Float)}), [](Args &a) {
                using P = RotationArgs;
                rotation_about_state(a[P::circuit], a[P::state_preparation], a.to_double(P::angle));
                return nb::none();
            });
    tp::def_multi_controlled(m, S.api);
}
