"""Vector database: store vectors with quantum contexts on the built-in mock index and
mock quantum backend, query them (candidates re-scored through superposition states;
a repeated query is served from the cache), and group related entities.

    python examples/vector_database.py

The mock index does not search: it answers every query with placeholder candidates
named vec_0, vec_1, ... So the vectors here are stored under those names, and the
quantum re-scoring of the candidates that have stored states orders the answer (the
query vector itself scores 1). Importing the database module sets the root logger to
INFO, so its log lines show on stderr.
"""

import asyncio

import numpy as np

from lumora.core import DatabaseConfig, QuantumDatabase, QueryMode


async def main() -> None:
    np.random.seed(0)
    config = DatabaseConfig(pinecone_api_key="", use_mock_pinecone=True, quantum_sdk="mock", pinecone_dimension=4)
    rng = np.random.default_rng(1)
    vectors = {f"vec_{i}": rng.normal(size=4) for i in range(6)}
    async with QuantumDatabase(config).connect() as db:
        for i, (name, vector) in enumerate(vectors.items()):
            context = "science" if i % 2 == 0 else "news"
            await db.insert(name, vector, contexts=[(context, 0.9)], metadata={"topic": context})
        for _ in range(2):
            results = await db.query(vectors["vec_2"], context="science", mode=QueryMode.PRECISE, top_k=3)
        # Re-scored results keep the index's candidate order; rank them by score.
        ranked = sorted(results, key=lambda r: r.score, reverse=True)
        print([(r.id, round(r.score, 4), r.source) for r in ranked])
        group = db.create_entangled_group("related", ["vec_0", "vec_2"])
        print("entangled group:", group.group_id, sorted(group.entity_ids))
        metrics = db.get_metrics()
        print(f"queries {metrics.total_queries}, cache hits {metrics.cache_hits}")


if __name__ == "__main__":
    asyncio.run(main())
