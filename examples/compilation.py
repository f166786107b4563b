"""Compilation passes: route a circuit with a long-range CNOT onto a linear device (SWAPs
inserted), fuse rotation runs, cancel inverse pairs by template matching, lower
to IonQ's native gates; the rewritten circuit is checked on the equivalence checker.

    python examples/compilation.py
"""

from lumora.compiler import CircuitCompiler, create_topology
from lumora.core import GateType, UnifiedCircuit
from lumora.ml import IonQNativeGateCompiler
from lumora.optimization import apply_peephole_optimization, find_parallel_layers, fuse_rotation_gates
from lumora.verification import check_circuit_equivalence


def source() -> UnifiedCircuit:
    c = UnifiedCircuit(4)
    c.add_gate(GateType.H, 0)
    for target in (1, 2, 3):  # qubit 0 meets three partners: a line offers two neighbours
        c.add_gate(GateType.CNOT, [0, target])
    c.add_gate(GateType.RZ, 1, parameters={"angle": 0.2})
    c.add_gate(GateType.RZ, 1, parameters={"angle": 0.3})
    c.add_gate(GateType.X, 2)
    c.add_gate(GateType.X, 2)
    return c


def main() -> None:
    circuit = source()
    result = CircuitCompiler(create_topology("linear", n_qubits=4), optimization_level=1).compile(circuit)
    print(
        f"routed on a line: {result.swap_count} SWAPs, {result.gate_count_original} -> "
        f"{result.gate_count_compiled} gates, final mapping {result.final_mapping}"
    )

    fused = fuse_rotation_gates(circuit)
    print("fused rotations:", [(g.gate_type.value, g.parameters) for g in fused.gates if g.parameters])
    cancelled = apply_peephole_optimization(fused)
    print(
        f"peephole templates: {len(fused)} -> {len(cancelled)} gates, equivalent:",
        check_circuit_equivalence(circuit, cancelled)[0],
    )
    print(
        "parallel layers:", [[g.gate_type.value for _, g in layer.gates] for layer in find_parallel_layers(cancelled)]
    )

    ionq = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}
    native = IonQNativeGateCompiler().compile_circuit(ionq)
    print("IonQ native gates:", [g["gate"] for g in native["circuit"]])


if __name__ == "__main__":
    main()
