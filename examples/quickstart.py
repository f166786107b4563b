"""lumora quickstart: build a parameterised circuit, bind it, print it, and
round-trip it through its JSON form."""

from lumora.core import GateType, UnifiedCircuit


def main() -> None:
    circuit = UnifiedCircuit(3)
    circuit.add_gate(GateType.H, 0)
    circuit.add_parameterized_layer(GateType.RY, "theta")
    circuit.add_entangling_layer(GateType.CNOT, "linear")
    circuit.add_gate(GateType.RZ, 2, parameters={"angle": "phi"})
    print(circuit)
    print(repr(circuit))

    bound = circuit.bind_parameters({"theta_0": 0.1, "theta_1": 0.2, "theta_2": 0.3, "phi": 1.5})
    print("bound:", {name: p.value for name, p in bound.parameters.items()})

    text = bound.to_json()
    restored = UnifiedCircuit.from_json(text)
    assert restored.to_json() == text
    print(f"JSON round trip: {len(text)} characters, {len(restored)} gates, depth {restored.depth}")


if __name__ == "__main__":
    main()
