"""The vector database's query path against a plain NumPy reference of the same path.

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 \\
        python benchmarks/bench_orvanta.py [--queries 10000] [--dim 768] [--repeat 3]

Both sides answer the same queries (top_k 10) on a mock index in the same process:
lumora's QuantumDatabase, and a reference written here in plain Python with a dict
cache keyed by str(hash(str(args))), NumPy cosine similarity and an asyncio-locked
state table. Four scenarios: cache on (500 distinct vectors cycled, default
lifetime) and cache off (answerstash_ttl 0, every vector distinct, so the
1000-entry bound evicts on every store), each with and without a query context
(with a context, 20 coherent states are re-scored). Prints the best time of each
and the ratio lumora / reference (below 1.0: lumora is faster).
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import time
from dataclasses import dataclass, field
from enum import Enum
from typing import Dict, List, Optional, Tuple

import numpy as np

from lumora.core.orvanta import DatabaseConfig, QuantumDatabase

logging.disable(logging.CRITICAL)


# ------------------------------------------------------------------ the reference


class RefMode(Enum):
    BALANCED = "balanced"


@dataclass
class RefResult:
    id: str
    vector: np.ndarray
    score: float
    metadata: Dict = field(default_factory=dict)
    quantum_enhanced: bool = False
    execution_time_ms: float = 0.0
    source: str = "classical"


@dataclass
class RefState:
    state_id: str
    vector: np.ndarray
    contexts: List[Tuple[str, float]]
    coherence_time: float
    creation_time: float
    status: str = "created"
    measurement_count: int = 0
    last_measured: Optional[float] = None

    def is_coherent(self, current_time: float) -> bool:
        return (current_time - self.creation_time) * 1000 < self.coherence_time and self.status != "decohered"


class RefIndex:
    def __init__(self):
        self.vectors = {}

    def query(self, vector, top_k, include_metadata=True):
        n = min(top_k, max(len(self.vectors), 5))
        return {
            "matches": [
                {"id": f"vec_{i}", "score": 0.9 - i * 0.05, "values": [0.1] * len(vector), "metadata": {}}
                for i in range(n)
            ]
        }


class RefStates:
    def __init__(self):
        self.states: Dict[str, RefState] = {}
        self._lock = asyncio.Lock()

    async def create_superposition(self, state_id, vectors, contexts, coherence_time):
        async with self._lock:
            w = 1.0 / len(contexts)
            self.states[state_id] = RefState(
                state_id, vectors[0], [(c, w) for c in contexts], coherence_time, time.time(), "active"
            )

    async def measure_with_context(self, state_id, query_context):
        async with self._lock:
            state = self.states.get(state_id)
            if state is None:
                return None
            now = time.time()
            if not state.is_coherent(now):
                state.status = "decohered"
                del self.states[state_id]
                return None
            state.status = "measured"
            state.measurement_count += 1
            state.last_measured = now
            return state.vector


class RefDatabase:
    def __init__(self, ttl):
        self.ttl = ttl
        self.index = RefIndex()
        self.states = RefStates()
        self.cache = {}
        self.total = self.hits = self.misses = self.quantum = 0
        self.avg_latency = 0.0

    async def query(self, vector, context=None, mode=RefMode.BALANCED, top_k=10):
        start = time.time()
        self.total += 1
        key = str(hash(str((vector.tobytes(), context, mode, top_k))))
        entry = self.cache.get(key)
        if entry is not None:
            if time.time() - entry[1] < self.ttl:
                if entry[0]:
                    self.hits += 1
                    return entry[0]
            else:
                del self.cache[key]
        self.misses += 1
        candidates = self.index.query(vector=vector.tolist(), top_k=top_k * 2, include_metadata=True).get("matches", [])
        if context:
            self.quantum += 1
            results = []
            for c in candidates[:top_k]:
                candidate_vector = np.array(c.get("values", []))
                state = await self.states.measure_with_context(c["id"], context)
                if state is not None:
                    results.append(
                        RefResult(
                            id=c["id"],
                            vector=state,
                            score=self.similarity(vector, state),
                            metadata=c.get("metadata", {}),
                            quantum_enhanced=True,
                            source="quantum",
                        )
                    )
                else:
                    results.append(
                        RefResult(
                            id=c["id"],
                            vector=candidate_vector,
                            score=c.get("score", 0.0),
                            metadata=c.get("metadata", {}),
                        )
                    )
        else:
            results = [
                RefResult(
                    id=c["id"],
                    vector=np.array(c.get("values", [])),
                    score=c.get("score", 0.0),
                    metadata=c.get("metadata", {}),
                )
                for c in candidates
            ]
            results.sort(key=lambda r: r.score, reverse=True)
            results = results[:top_k]
        seen, unique = set(), []
        for r in results:
            if r.id not in seen:
                seen.add(r.id)
                unique.append(r)
        self.cache[key] = (unique, time.time())
        if len(self.cache) > 1000:
            oldest = min(self.cache, key=lambda k: self.cache[k][1])
            del self.cache[oldest]
        self.avg_latency = (time.time() - start) * 1000 * 0.1 + 0.9 * self.avg_latency
        return unique

    @staticmethod
    def similarity(v1, v2):
        norm = np.linalg.norm(v1) * np.linalg.norm(v2)
        return float(np.dot(v1, v2) / norm) if norm > 0 else 0.0


# ------------------------------------------------------------------ the runs


def query_vectors(n_queries, distinct, dim, seed=7):
    rng = np.random.default_rng(seed)
    pool = rng.normal(size=(distinct, dim))
    return [pool[i % distinct] for i in range(n_queries)]


async def seed_states(states, dim):
    rng = np.random.default_rng(1)
    for i in range(20):
        await states.create_superposition(f"vec_{i}", [rng.normal(size=dim)], ["news", "sports"], 1e9)


async def run_lumora(vectors, context, ttl, dim):
    db = QuantumDatabase(
        DatabaseConfig("", use_mock_pinecone=True, answerstash_ttl=ttl, decoherence_check_interval=3600)
    )
    await db.initialize()
    await seed_states(db.keelhold, dim)
    start = time.perf_counter()
    for v in vectors:
        await db.query(v, context=context, top_k=10)
    elapsed = time.perf_counter() - start
    await db.close()
    return elapsed, db.metrics.cache_hits


async def run_reference(vectors, context, ttl, dim):
    db = RefDatabase(ttl)
    await seed_states(db.states, dim)
    start = time.perf_counter()
    for v in vectors:
        await db.query(v, context=context, top_k=10)
    return time.perf_counter() - start, db.hits


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--queries", type=int, default=10000)
    ap.add_argument("--dim", type=int, default=768)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    print(f"{args.queries} queries, dim {args.dim}, top_k 10, best of {args.repeat} (seconds)")
    print(f"{'scenario':<28}{'lumora':>10}{'reference':>12}{'ratio':>8}")
    for cache in ("on", "off"):
        ttl = 300 if cache == "on" else 0
        vectors = query_vectors(args.queries, 500 if cache == "on" else args.queries, args.dim)
        for context in (None, "news"):
            best = {}
            for name, fn in (("lumora", run_lumora), ("reference", run_reference)):
                times = []
                for _ in range(args.repeat):
                    t, hits = asyncio.run(fn(vectors, context, ttl, args.dim))
                    times.append(t)
                best[name] = (min(times), hits)
            assert best["lumora"][1] == best["reference"][1], best
            label = f"cache {cache}, {'context' if context else 'no context'}"
            ratio = best["lumora"][0] / best["reference"][0]
            print(f"{label:<28}{best['lumora'][0]:>10.3f}{best['reference'][0]:>12.3f}{ratio:>8.2f}")


if __name__ == "__main__":
    main()
