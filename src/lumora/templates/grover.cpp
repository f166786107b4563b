// Grover search circuits: the search loop, the diffusion operator, bitstring
// phase oracles and multi-target search, with exact multi-controlled gates.
#include <lumora/templates/gates.hpp>

#include <cmath>
#include <numbers>
#include <set>
#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace tp = lumora::templates;
using lumora::circuit::GateKind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Builds Grover circuits as an H layer followed by rounds, each of which calls an oracle on the
// circuit and then appends the diffusion gates. Oracles are Python callables that modify the
// circuit in place, so a caller's own oracle and the ones made here from bitstrings go through the
// same loop in grover_circuit_impl. Oracle and diffusion share one idea: X gates move the chosen
// basis state to all ones, a multi-controlled Z flips its sign, and the same X gates move it back.
struct State {
    tp::Api api;
};
State S;

LUMORA_ARGS(CircuitArgs, circuit);

// Reflects about the uniform state. The multi-controlled Z negates only |1...1>; the X layers turn
// that into |0...0>, and the outer H layers turn |0...0> into the uniform superposition. The
// sequence is a palindrome, so both halves must stay mirrored.
void apply_diffusion(nb::handle circuit) {
    const long long n = tp::as_count(S.api.width(circuit));
    if (n > 0) tp::check_block_size((size_t) n); // before the qubit list and the first layers
    std::vector<nb::object> qs = tp::range_objects(n);
    auto layer = [&](GateKind k) {
        for (auto &q : qs) S.api.add_kind(circuit, k, {q});
    };
    layer(GateKind::H);
    layer(GateKind::X);
    tp::apply_mcz(S.api, circuit, tp::list_of(qs));
    layer(GateKind::X);
    layer(GateKind::H);
}

// The oracle is called once per round on the growing circuit and its return value is ignored, so
// it must append its gates itself and be callable repeatedly.
nb::object grover_circuit_impl(nb::handle n_qubits, nb::handle oracle, nb::object iters) {
    nb::object c = S.api.new_circuit(n_qubits);
    const long long n = tp::as_count(n_qubits);
    tp::check_gate_count("A Grover circuit on " + std::to_string(n) + " qubits", 3.0 * (double) n);
    for (long long i = 0; i < n; ++i) {
        rt::check_signals_every((size_t) i);
        S.api.add_kind(c, GateKind::H, {nb::int_(i)});
    }
    // With a count of zero or less the loop is skipped and the circuit keeps just its H layer. For
    // n = 3 and k = 2 the estimate is 24 gates, without the oracle's share.
    const long long k = tp::as_count(iters);
    // each diffusion holds at least four layers of n gates
    tp::check_gate_count("A Grover circuit of " + std::to_string(k) + " iterations on " + std::to_string(n) + " qubits",
                         4.0 * (double) std::max(k, 0LL) * (double) std::max(n, 0LL));
    for (long long it = 0; it < k; ++it) {
        rt::check_signals();
        rt::call1(oracle, c);
        apply_diffusion(c);
    }
    return c;
}

// For "101" the only zero is at position 1, giving X(1), the multi-controlled Z on qubits 0, 1, 2,
// and X(1) again. |101> becomes |111>, changes sign and returns, while other basis states come
// back unchanged.
void oracle_body(nb::handle bitstring, nb::handle circuit) {
    nb::object n_obj = S.api.width(circuit);
    const Py_ssize_t len = rt::length(bitstring);
    // Checked before any gate is added, so a mismatch leaves the circuit untouched. From here on
    // len and n are equal.
    if (rt::compare(nb::int_(len), n_obj, Py_NE))
        rt::raise_value_error("Bitstring length " + std::to_string(len) + " != n_qubits " + rt::str(n_obj));
    const long long n = tp::as_count(n_obj);
    std::vector<nb::object> zeros;
    for (Py_ssize_t i = 0; i < len; ++i)
        if (PyUnicode_READ_CHAR(bitstring.ptr(), i) == '0') zeros.push_back(nb::int_(i));
    // The positions are kept in a vector because the same X gates must be repeated after the Z to
    // undo the mapping.
    for (auto &q : zeros) S.api.add_kind(circuit, GateKind::X, {q});
    // PyList_New leaves the slots null, so all of them are filled before the list is passed on.
    // release() gives up the reference that the list takes over.
    nb::object all = nb::steal(rt::check(PyList_New((Py_ssize_t) n)));
    for (long long i = 0; i < n; ++i) PyList_SET_ITEM(all.ptr(), (Py_ssize_t) i, nb::int_(i).release().ptr());
    tp::apply_mcz(S.api, circuit, all);
    for (auto &q : zeros) S.api.add_kind(circuit, GateKind::X, {q});
}

nb::object make_oracle(nb::handle bitstring) {
    rt::FunctionSpec spec;
    spec.name = "oracle";
    spec.qualname = "create_oracle_from_bitstring.<locals>.oracle";
    spec.module = "lumora.templates.grover";
    spec.doc = "Flips the phase of the basis state spelled by the bitstring.";
    spec.args = rt::sig<CircuitArgs>({Arg("circuit")});
    // An owning reference captured by the closure, because the function outlives this call. The
    // string's length can be compared only when the oracle runs, since no circuit is known yet.
    nb::object bs = nb::borrow(bitstring);
    return rt::make_function(spec, [bs](Args &a) {
        oracle_body(bs, a[CircuitArgs::circuit]);
        return nb::none();
    });
}

// The number of distinct basis states the oracles mark (any character but "0" reads as 1).
double distinct_marked(nb::handle marked) {
    // Strings are reduced to 0s and 1s before they are compared: "1x0" and "110" both become
    // "110", so together with "000" they count as 2 states, not 3. An empty list gives 0, which
    // the caller has to handle.
    std::set<std::string> seen;
    for (nb::object s : rt::seq_items(marked)) {
        if (!PyUnicode_CheckExact(s.ptr())) return (double) rt::length(marked); // the oracle will refuse it
        const Py_ssize_t len = PyUnicode_GetLength(s.ptr());
        std::string bits((size_t) len, '1');
        for (Py_ssize_t i = 0; i < len; ++i)
            if (PyUnicode_READ_CHAR(s.ptr(), i) == '0') bits[(size_t) i] = '0';
        seen.insert(std::move(bits));
    }
    return (double) seen.size();
}

LUMORA_ARGS(GroverArgs, n_qubits, oracle, n_iterations);
LUMORA_ARGS(WidthArgs, n_qubits);
LUMORA_ARGS(BitstringArgs, bitstring);
LUMORA_ARGS(SearchArgs, n_qubits, marked_states, n_iterations);

} // namespace

LUMORA_MODULE(grover, m) {
    S.api.load(m);
    m.attr("np") = rt::numpy();
    m.attr("__doc__") = "Grover search circuits.";
    rt::def(
        m, "grover_circuit",
        rt::sig<GroverArgs>({Arg("n_qubits", Kind::Int), Arg("oracle"), Arg("n_iterations", Kind::Int).none()}),
        [](Args &a) {
            using P = GroverArgs;
            // A caller's oracle does not reveal how many states it marks, so the default count
            // assumes one.
            nb::object it = a.is_none(P::n_iterations) ? tp::amplification_rounds(a[P::n_qubits], 1.0)
                                                       : nb::borrow(a[P::n_iterations]);
            return grover_circuit_impl(a[P::n_qubits], a[P::oracle], it);
        },
        "H on every qubit, then n_iterations rounds of oracle and diffusion.");
    rt::def(
        m, "grover_diffusion", rt::sig<WidthArgs>({Arg("n_qubits", Kind::Int)}),
        [](Args &a) {
            nb::object c = S.api.new_circuit(a[WidthArgs::n_qubits]);
            apply_diffusion(c);
            return c;
        },
        "The diffusion operator 2|s><s| - I alone (up to sign).");
    rt::def(m, "_apply_diffusion", rt::sig<CircuitArgs>({Arg("circuit")}), [](Args &a) {
        apply_diffusion(a[CircuitArgs::circuit]);
        return nb::none();
    });
    tp::def_multi_controlled(m, S.api);
    rt::def(
        m, "create_oracle_from_bitstring", rt::sig<BitstringArgs>({Arg("bitstring", Kind::Str)}),
        [](Args &a) { return make_oracle(a[BitstringArgs::bitstring]); },
        "A phase oracle marking `bitstring` (character i is qubit i; any character but '0' is 1).");
    rt::def(
        m, "grover_search",
        rt::sig<SearchArgs>(
            {Arg("n_qubits", Kind::Int), Arg("marked_states", Kind::List), Arg("n_iterations", Kind::Int).none()}),
        [](Args &a) {
            using P = SearchArgs;
            // The closure below owns the list and walks it again in each round.
            nb::object marked = nb::borrow(a[P::marked_states]);
            rt::FunctionSpec spec;
            spec.name = "multi_oracle";
            spec.qualname = "grover_search.<locals>.multi_oracle";
            spec.module = "lumora.templates.grover";
            spec.args = rt::sig<CircuitArgs>({Arg("circuit")});
            // Fetched from the module at call time, so a replaced create_oracle_from_bitstring is
            // honoured. Going through the Python function also applies its argument check to each
            // element, which is where a non-string is refused.
            nb::object create = rt::import("lumora.templates.grover").attr("create_oracle_from_bitstring");
            nb::object oracle = rt::make_function(spec, [marked, create](Args &b) {
                for (nb::object s : rt::seq_items(marked)) {
                    nb::object o = create(s);
                    o(b[CircuitArgs::circuit]);
                }
                return nb::none();
            });
            nb::object it;
            if (!a.is_none(P::n_iterations)) it = nb::borrow(a[P::n_iterations]);
            else {
                const double M = distinct_marked(marked);
                // An empty list marks nothing, and 1.0 stands in for the zero count. The combined
                // oracle then adds no gates and the rounds consist of diffusion alone.
                it = tp::amplification_rounds(a[P::n_qubits], M > 0 ? M : 1.0);
            }
            return grover_circuit_impl(a[P::n_qubits], oracle, it);
        },
        "Grover search for the bitstrings of marked_states; the default count uses their number.");
}
