"""lumora quickstart: build a parameterised circuit, bind it, print it, round-trip
it through its JSON form, optimise it, and run it on the local mock backend; then
store vectors with quantum context in the vector database (mock vector index,
mock quantum backend) and query them."""

import asyncio

import numpy as np

from lumora.backends import BackendManager, MockQuantumBackend
from lumora.core import GateType, UnifiedCircuit


def build_circuit() -> UnifiedCircuit:
    circuit = UnifiedCircuit(3)
    circuit.add_gate(GateType.H, 0)
    circuit.add_parameterized_layer(GateType.RY, "theta")
    circuit.add_entangling_layer(GateType.CNOT, "linear")
    circuit.add_gate(GateType.RZ, 2, parameters={"angle": "phi"})
    return circuit


async def run_on_mock(circuit: UnifiedCircuit) -> None:
    manager = BackendManager()
    backend = MockQuantumBackend(name="mock_simulator", max_qubits=20, noise_level=0.0)
    manager.register_backend(
        "mock_simulator", backend, set_as_default=True, metadata={"description": "local state-vector simulator"}
    )
    await backend.initialize()
    result = await manager.get_backend().execute_circuit(circuit, shots=1000)
    print("counts on the mock backend:", dict(sorted(result.counts.items())))
    await manager.close_all()


async def vector_database() -> None:
    from lumora.core.orvanta import DatabaseConfig, QuantumDatabase, QueryMode

    config = DatabaseConfig(pinecone_api_key="", use_mock_pinecone=True, quantum_sdk="mock", pinecone_dimension=8)
    rng = np.random.default_rng(7)
    async with QuantumDatabase(config).connect() as db:
        vectors = {f"vec_{i}": rng.normal(size=8) for i in range(5)}
        for name, vector in vectors.items():
            await db.insert(name, vector, contexts=[("science", 0.8), ("news", 0.2)], metadata={"name": name})
        results = await db.query(vectors["vec_2"], context="science", mode=QueryMode.PRECISE, top_k=3)
        for r in results:
            print(f"query result: {r.id} score {r.score:.4f} ({r.source})")
        stats = db.get_stats()
        print("database stats:", stats["metrics"], "backends:", [b["name"] for b in db.list_backends()])


def main() -> None:
    circuit = build_circuit()
    print(circuit)
    print(repr(circuit))

    bound = circuit.bind_parameters({"theta_0": 0.1, "theta_1": 0.2, "theta_2": 0.3, "phi": 1.5})
    print("bound:", {name: p.value for name, p in bound.parameters.items()})

    text = bound.to_json()
    restored = UnifiedCircuit.from_json(text)
    assert restored.to_json() == text
    print(f"JSON round trip: {len(text)} characters, {len(restored)} gates, depth {restored.depth}")

    optimized = bound.optimize(strategy="basic")
    print(f"optimised: {len(bound)} -> {len(optimized)} gates")

    np.random.seed(42)
    asyncio.run(run_on_mock(bound))
    asyncio.run(vector_database())


if __name__ == "__main__":
    main()
