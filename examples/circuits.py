"""Circuits: build a parameterised UnifiedCircuit, bind it, serialise it, optimise it,
draw it and convert it to Cirq.

    python examples/circuits.py
"""

from lumora.core import GateType, UnifiedCircuit
from lumora.visualization import visualize_circuit


def main() -> None:
    circuit = UnifiedCircuit(3)
    circuit.add_gate(GateType.H, 0)
    circuit.add_gate(GateType.CNOT, [0, 1])
    circuit.add_gate(GateType.RY, 2, parameters={"angle": "theta"})
    circuit.add_gate(GateType.X, 2)
    circuit.add_gate(GateType.X, 2)  # cancels with the previous X
    print(f"{len(circuit)} gates, depth {circuit.depth}, parameters {circuit.get_parameter_names()}")

    bound = circuit.bind_parameters({"theta": 0.5})
    restored = UnifiedCircuit.from_json(bound.to_json())
    print("JSON round trip equal:", restored.to_json() == bound.to_json())

    optimized = bound.optimize(strategy="basic")
    print(f"optimised: {len(bound)} -> {len(optimized)} gates")

    print(visualize_circuit(optimized))
    print(optimized.to_cirq())


if __name__ == "__main__":
    main()
