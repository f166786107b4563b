// Circuit complexity: depth and gate counts by arity of a UnifiedCircuit, read
// in one pass over its gate list.
#include <lumora/analysis/gate_table.hpp>
#include <lumora/runtime/runtime.hpp>

#include <string>

namespace rt = lumora::rt;
namespace an = lumora::analysis;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;

namespace {

// Answers each question about a circuit by reading its gate list afresh into a table, then
// counting the row widths and scheduling the rows to get the depth. The CircuitComplexity methods
// and compute_circuit_depth share the same helpers and store no results, so gates added between
// calls show up in the next answer.
LUMORA_NAMES(circuit);

// n is an output and also the range that gate indices are read against, so it is set before the
// gates are read.
an::GateTable table_of(nb::handle circuit, long long &n) {
    n = an::n_qubits_of(circuit);
    nb::object gates = rt::getattr(circuit, an::Names::get().gates);
    return an::read_gates(gates, n, an::IndexRule::CircuitRange, false);
}

long long depth_of(nb::handle circuit) {
    // n needs no starting value because table_of sets it before asap_steps reads it.
    long long n, d = 0;
    an::GateTable t = table_of(circuit, n);
    an::asap_steps(t, n, &d);
    return d;
}

struct Counts {
    long long single = 0, multi = 0, total = 0, depth = 0, n = 0;
};

// multi takes every gate of width two or more, and a gate of width 0 enters only total. H on qubit
// 0, CNOT on 0 and 1, then a three-qubit gate on 0, 1 and 2 give single 1, multi 2, total 3 and
// depth 3.
Counts counts_of(nb::handle circuit) {
    Counts c;
    an::GateTable t = table_of(circuit, c.n);
    c.total = (long long) t.size();
    for (size_t g = 0; g < t.size(); ++g) {
        size_t w = t.width(g);
        if (w == 1) ++c.single;
        else if (w >= 2) ++c.multi;
    }
    an::asap_steps(t, c.n, &c.depth);
    return c;
}

nb::object circuit_of(Args &a) { return rt::getattr(a.self(), N.circuit); }

LUMORA_ARGS(InitArgs, self, circuit);
nb::object cc_init(Args &a) {
    rt::setattr(a.self(), N.circuit, a[InitArgs::circuit]);
    return nb::none();
}

LUMORA_ARGS(DepthArgs, circuit);

void build(nb::module_ m) {
    rt::def(
        m, "compute_circuit_depth", rt::sig<DepthArgs>({Arg("circuit")}),
        [](Args &a) -> nb::object { return nb::int_(depth_of(a[DepthArgs::circuit])); },
        "Number of time steps of the circuit: each gate starts after the latest earlier gate\n"
        "sharing a qubit with it (targets and controls).");

    rt::ClassBuilder cb(m, "CircuitComplexity", {},
                        "Gate counts by the number of qubits a gate touches (targets plus controls),\n"
                        "the total gate count and the depth of a circuit, computed on each call.");
    cb.method("__init__", rt::sig<InitArgs>({Arg("circuit")}), cc_init)
        .method(
            "single_qubit_gate_count", {},
            [](Args &a) -> nb::object { return nb::int_(counts_of(circuit_of(a)).single); },
            "Gates acting on exactly one qubit.")
        .method(
            "two_qubit_gate_count", {}, [](Args &a) -> nb::object { return nb::int_(counts_of(circuit_of(a)).multi); },
            "Gates acting on two or more qubits.")
        .method(
            "total_gates", {},
            [](Args &a) -> nb::object {
                // Only the list length is needed, so unlike the other counts this one does not
                // build the gate table.
                return nb::int_((long long) rt::length(rt::getattr(circuit_of(a), an::Names::get().gates)));
            },
            "Number of gates.")
        .method(
            "depth", {}, [](Args &a) -> nb::object { return nb::int_(depth_of(circuit_of(a))); }, "Circuit depth.")
        .method(
            "summary", {},
            [](Args &a) -> nb::object {
                // One table supplies the gate counts and the depth, so they describe the same
                // reading of the circuit.
                Counts c = counts_of(circuit_of(a));
                nb::dict d;
                d["n_qubits"] = nb::int_(c.n);
                d["total_gates"] = nb::int_(c.total);
                d["single_qubit_gates"] = nb::int_(c.single);
                d["two_qubit_gates"] = nb::int_(c.multi);
                d["depth"] = nb::int_(c.depth);
                return d;
            },
            "The counts and the depth in one dictionary.");
    cb.build();
}

} // namespace

LUMORA_MODULE(complexity, m) {
    N.intern_all();
    m.attr("__doc__") = "Circuit complexity: depth and gate counts by arity.";
    build(m);
}
