"""Vector database: records, mock index, connection pool, lifecycle, insert and query paths, cache."""

import asyncio
import dataclasses
import logging
import subprocess
import sys
import textwrap
import threading
import time
import types

import numpy as np
import pytest
from support import fake_pinecone

from lumora.backends import BackendManager, MockQuantumBackend
from lumora.core import orvanta as O
from lumora.core.keelhold import StateStatus
from lumora.core.orvanta import (
    ConnectionPool,
    DatabaseConfig,
    Metrics,
    MockPineconeIndex,
    QuantumDatabase,
    QueryMode,
    QueryResult,
)
from lumora.core.tunneling_engine import TunnelingEngine

LOGGER = "lumora.core.orvanta"


def run(coro):
    return asyncio.run(coro)


def mock_config(**kw):
    return DatabaseConfig("", use_mock_pinecone=True, **kw)


class RecordingIndex:
    """An index object that serves fixed matches and records every call."""

    def __init__(self, matches=None, response=None):
        self.matches = matches if matches is not None else []
        self.response = response
        self.calls = []

    def upsert(self, vectors):
        self.calls.append(("upsert", vectors))

    def query(self, **kw):
        self.calls.append(("query", kw))
        if isinstance(self.response, Exception):
            raise self.response
        return self.response if self.response is not None else {"matches": list(self.matches)}


def ready_db(index=None, **kw):
    """An initialised database on the mock index (or the given index object)."""
    db = QuantumDatabase(mock_config(**kw))
    run(db.initialize())
    if index is not None:
        db.pool._pinecone_client = index
    return db


# ------------------------------------------------------------------ records and import


def test_config_defaults_and_secrets():
    c = DatabaseConfig("secret-key")
    assert c == DatabaseConfig(pinecone_api_key="secret-key")
    assert (
        c.pinecone_index_name,
        c.pinecone_dimension,
        c.pinecone_metric,
        c.quantum_sdk,
        c.max_quantum_states,
        c.answerstash_ttl,
        c.default_coherence_time,
        c.decoherence_check_interval,
    ) == ("quantum-vectors", 768, "cosine", "mock", 1000, 300, 1000.0, 60)
    assert (c.enable_quantum, c.enable_superposition, c.use_mock_pinecone, c.pinecone_environment) == (
        True,
        True,
        False,
        None,
    )
    assert len(dataclasses.fields(c)) == 32
    assert DatabaseConfig("k", pinecone_dimension="768").pinecone_dimension == "768"  # not validated
    shown = repr(DatabaseConfig("pc-key", quantum_api_key="q-key", ionq_api_key="i-key"))
    assert "pc-key" not in shown and "q-key" not in shown and "i-key" not in shown
    with pytest.raises(TypeError):
        DatabaseConfig()
    with pytest.raises(TypeError):
        DatabaseConfig("k", unknown=1)


def test_records_and_modes():
    a, b = QueryResult("x", np.zeros(1), 0.5), QueryResult("y", np.zeros(1), 0.5)
    a.metadata["k"] = 1
    assert b.metadata == {} and (b.quantum_enhanced, b.execution_time_ms, b.source) == (False, 0.0, "classical")
    m = Metrics()
    assert (m.total_queries, m.error_count, m.avg_latency_ms, m.p95_latency_ms, m.decoherence_events) == (
        0,
        0,
        0.0,
        0.0,
        0,
    )
    assert QueryMode("precise") is QueryMode.PRECISE and QueryMode.BALANCED.value == "balanced"
    assert QueryMode.BALANCED != "balanced"
    with pytest.raises(ValueError):
        QueryMode("fast")
    for name in ("TunnelingEngine", "StateManager", "EntanglementRegistry", "BackendManager", "np", "logger"):
        assert hasattr(O, name)
    assert O.logger is logging.getLogger(LOGGER)


IMPORT_CHECK = textwrap.dedent("""
    import logging, sys
    root = logging.getLogger()
    if sys.argv[1] == "preset":
        handler = logging.NullHandler()
        root.addHandler(handler)
        root.setLevel(logging.WARNING)
    import lumora.core
    from lumora.core import UnifiedCircuit
    assert "lumora.core.orvanta" not in sys.modules, "circuit model loaded the database"
    before = (list(root.handlers), root.level)
    assert lumora.core.QuantumDatabase.__module__ == "lumora.core.orvanta"
    print(before[0] == [] and before[1] == logging.WARNING if sys.argv[1] == "fresh" else "", end=" ")
    print(len(root.handlers), logging.getLevelName(root.level))
""")


@pytest.mark.parametrize("mode, expected", [("fresh", "True 1 INFO"), ("preset", " 1 WARNING")])
def test_logging_is_configured_only_by_the_database_import(mode, expected):
    proc = subprocess.run([sys.executable, "-c", IMPORT_CHECK, mode], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == expected.strip()


# ------------------------------------------------------------------ mock index


@pytest.mark.parametrize(
    "stored, top_k, n",
    [(0, 10, 5), (3, 2, 2), (3, 10, 5), (30, 20, 20), (0, 0, 0), (0, -3, 0), (0, 7.9, 5), (8, 7.9, 7)],
)
def test_mock_index_query(stored, top_k, n):
    index = MockPineconeIndex()
    index.upsert([{"id": f"r{i}", "values": [1.0]} for i in range(stored)])
    matches = index.query([0.5, 0.5, 0.5], top_k)["matches"]
    assert [m["id"] for m in matches] == [f"vec_{i}" for i in range(n)]
    assert [m["score"] for m in matches] == [0.9 - i * 0.05 for i in range(n)]
    assert all(m["values"] == [0.1] * 3 and m["metadata"] == {} for m in matches)


def test_mock_index_upsert_and_arguments():
    index = MockPineconeIndex()
    rec = {"id": "a", "values": [1.0]}
    index.upsert([rec, {"id": "a", "values": [2.0]}])
    assert len(index.vectors) == 1 and index.vectors["a"]["values"] == [2.0]
    index.upsert([])
    with pytest.raises(KeyError):
        index.upsert([{"id": "b"}, {"values": []}])
    assert "b" in index.vectors
    assert index.query([], 1)["matches"][0]["values"] == []
    for call in (lambda: index.upsert(({"id": "x"},)), lambda: index.query((1.0,), 2), lambda: index.query([1.0], "7")):
        with pytest.raises(TypeError):
            call()


# ------------------------------------------------------------------ connection pool


def test_pool_mock_path_and_close(caplog):
    manager = BackendManager()
    pool = ConnectionPool(mock_config(), manager)
    with pytest.raises(RuntimeError, match="Pinecone client not initialized"):
        pool.get_pinecone_client()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        run(pool.initialize())
    assert isinstance(pool.get_pinecone_client(), MockPineconeIndex)
    assert [b["name"] for b in manager.list_backends()] == ["mock_simulator"]
    assert isinstance(pool.get_quantum_backend(), MockQuantumBackend)
    assert manager.list_backends()[0]["metadata"] == {"description": "Mock simulator for testing"}
    msgs = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert msgs == [
        "Using MockPineconeIndex for testing",
        "Initialized mock quantum backend",
        "Connection pool initialized successfully",
    ]
    with pytest.raises(TypeError, match="Argument 'name'"):
        pool.get_quantum_backend(5)
    run(pool.close())
    assert manager.list_backends() == [] and pool._pinecone_client is None
    with pytest.raises(RuntimeError, match="Pinecone client not initialized"):
        pool.get_pinecone_client()


@pytest.mark.parametrize("existing", [[], ["quantum-vectors"]])
def test_pool_pinecone_path(monkeypatch, caplog, existing):
    fake = fake_pinecone.install(monkeypatch, existing=existing)
    monkeypatch.setenv("PINECONE_ENVIRONMENT", "us-east-1")
    cfg = DatabaseConfig("pc-key", pinecone_dimension=8, pinecone_metric="dotproduct", enable_quantum=False)
    pool = ConnectionPool(cfg, BackendManager())
    with caplog.at_level(logging.INFO, logger=LOGGER):
        run(pool.initialize())
    names = [c[0] for c in fake.calls]
    created = not existing
    assert names == ["client", "list_indexes"] + (["create_index"] if created else []) + ["Index"]
    assert fake.calls[0][1] == "pc-key"
    if created:
        assert fake.calls[2][1:6] == ("quantum-vectors", 8, "dotproduct", "aws", "us-east-1")
    # The set-up calls ran in the executor, not on the loop's thread.
    assert all(c[-1] != threading.get_ident() for c in fake.calls)
    assert pool.get_pinecone_client() is fake.indexes["quantum-vectors"]
    msgs = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert "Pinecone initialized with environment: us-east-1" in msgs
    assert ("Pinecone index 'quantum-vectors' created successfully" in msgs) == created
    assert ("Using existing Pinecone index: quantum-vectors" in msgs) == (not created)
    assert pool.get_quantum_backend() is None  # no quantum backend when disabled
    assert "pc-key" not in caplog.text


@pytest.mark.parametrize(
    "key, env, message",
    [
        ("", "eu", "PINECONE_API_KEY is required"),
        (None, None, "PINECONE_API_KEY is required"),  # the key is tested first
        ("k", None, "PINECONE_ENVIRONMENT is required"),
    ],
)
def test_pool_pinecone_settings_missing(monkeypatch, caplog, key, env, message):
    fake = fake_pinecone.install(monkeypatch)
    monkeypatch.delenv("PINECONE_ENVIRONMENT", raising=False)
    monkeypatch.setenv("PINECONE_API_KEY", "from-env")  # never consulted
    pool = ConnectionPool(DatabaseConfig(key, pinecone_environment=env), BackendManager())
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(ValueError, match=message):
        run(pool.initialize())
    assert fake.calls == [] and pool._pinecone_client is None
    msgs = [r.getMessage() for r in caplog.records]
    assert msgs[0].startswith("Failed to initialize Pinecone: ") and msgs[1].startswith(
        "Failed to initialize connection pool: "
    )


def test_pool_pinecone_missing_package_and_client_failure(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "pinecone", None)
    pool = ConnectionPool(DatabaseConfig("k", pinecone_environment="eu"), BackendManager())
    with pytest.raises(ImportError, match="Pinecone package is required. Install it with: pip install pinecone") as e:
        run(pool.initialize())
    assert isinstance(e.value.__context__, ImportError)
    fake = fake_pinecone.install(monkeypatch, fail_on="list_indexes")
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(ConnectionError, match="list_indexes refused"):
        run(pool.initialize())
    assert pool._pinecone_client is None and [c[0] for c in fake.calls] == ["client", "list_indexes"]
    assert "Failed to initialize Pinecone: list_indexes refused" in caplog.text


def fake_ionq_module(monkeypatch, module, cls_name, behaviour):
    """Installs lumora.backends.<module> with a backend whose initialize does `behaviour`."""
    log = []

    class FakeIonQBackend:
        def __init__(self, api_key, target="simulator"):
            log.append(("init", api_key, target))
            self._initialized = False

        async def initialize(self):
            log.append(("initialize",))
            if behaviour is not None:
                raise behaviour
            self._initialized = True

        async def close(self):
            log.append(("close",))

    mod = types.ModuleType(f"lumora.backends.{module}")
    setattr(mod, cls_name, FakeIonQBackend)
    monkeypatch.setitem(sys.modules, f"lumora.backends.{module}", mod)
    return log, FakeIonQBackend


SDKS = [
    ("cirq", "mosslink", "CirqIonQBackend", "ionq_cirq", "Cirq", "cirq-ionq"),
    ("qiskit", "kitelink", "QiskitIonQBackend", "ionq_qiskit", "Qiskit", "qiskit-ionq"),
]


@pytest.mark.parametrize("sdk, module, cls, reg, via, pkg", SDKS)
def test_pool_ionq_paths(monkeypatch, caplog, sdk, module, cls, reg, via, pkg):
    # Success: quantum_api_key wins over ionq_api_key; a non-simulator quantum_target is used as it stands.
    log, backend_cls = fake_ionq_module(monkeypatch, module, cls, None)
    manager = BackendManager()
    cfg = mock_config(quantum_sdk=sdk, quantum_api_key="q", ionq_api_key="i", quantum_target="qpu.aria-1")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        run(ConnectionPool(cfg, manager).initialize())
    assert log == [("init", "q", "qpu.aria-1"), ("initialize",)]
    assert manager.list_backends()[0]["metadata"] == {"description": f"IonQ qpu.aria-1 via {via}"}
    assert isinstance(manager.get_backend(), backend_cls)
    assert f"Initialized {via}-IonQ backend: qpu.aria-1" in caplog.text
    # The simulator target defers to ionq_target; an empty quantum_api_key falls back to ionq_api_key.
    log.clear()
    cfg = mock_config(quantum_sdk=sdk, quantum_api_key="", ionq_api_key="i", ionq_target="qpu.forte")
    run(ConnectionPool(cfg, BackendManager()).initialize())
    assert log[0] == ("init", "i", "qpu.forte")


@pytest.mark.parametrize("sdk, module, cls, reg, via, pkg", SDKS)
@pytest.mark.parametrize("failure", ["module", "sdk", "runtime"])
def test_pool_ionq_fallbacks(monkeypatch, caplog, sdk, module, cls, reg, via, pkg, failure):
    if failure == "module":
        monkeypatch.setitem(sys.modules, f"lumora.backends.{module}", None)
    else:
        error = ImportError(f"{pkg} not installed") if failure == "sdk" else RuntimeError("service down")
        fake_ionq_module(monkeypatch, module, cls, error)
    manager = BackendManager()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        run(ConnectionPool(mock_config(quantum_sdk=sdk, ionq_api_key="i"), manager).initialize())
    names = [b["name"] for b in manager.list_backends()]
    assert names == (["mock_simulator"] if failure == "module" else [reg, "mock_simulator"])
    assert isinstance(manager.get_backend(), MockQuantumBackend) and manager.get_backend()._initialized
    msgs = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    if failure == "runtime":
        assert msgs == ["Failed to initialize quantum backends: service down"]
    else:
        assert msgs == [f"{pkg} not installed, falling back to mock"]


@pytest.mark.parametrize(
    "cfg, info",
    [
        (dict(quantum_sdk="cirq"), True),  # no key at all: mock with its info line
        (dict(quantum_sdk="Cirq", ionq_api_key="k"), False),  # unknown SDK: mock, silently
    ],
)
def test_pool_mock_choices(caplog, cfg, info):
    manager = BackendManager()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        run(ConnectionPool(mock_config(**cfg), manager).initialize())
    assert [b["name"] for b in manager.list_backends()] == ["mock_simulator"]
    assert ("Initialized mock quantum backend" in caplog.text) == info


def test_pool_mock_failure_is_retried_once_then_raised(monkeypatch, caplog):
    attempts = []

    async def broken(self):
        attempts.append(1)
        raise RuntimeError("no simulator")

    monkeypatch.setattr(MockQuantumBackend, "initialize", broken)
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(RuntimeError, match="no simulator"):
        run(ConnectionPool(mock_config(), BackendManager()).initialize())
    assert len(attempts) == 2
    msgs = [r.getMessage() for r in caplog.records]
    assert msgs == [
        "Failed to initialize quantum backends: no simulator",
        "Failed to initialize connection pool: no simulator",
    ]


# ------------------------------------------------------------------ database lifecycle


def test_lifecycle_initialize_close_and_reuse(caplog):
    manager = BackendManager()
    db = QuantumDatabase(mock_config(), manager)
    assert db.backend_manager is manager and db.pool.backend_manager is manager and db.pool.config is db.config
    assert db.tunneling_engine is None and db._cache == {} and not db._initialized
    assert QuantumDatabase(mock_config()).backend_manager is not manager
    with caplog.at_level(logging.INFO, logger=LOGGER):
        run(db.close())  # never initialised: nothing
        assert caplog.records == []

        async def cycle():
            await db.initialize()
            task = db.keelhold._decoherence_task
            await db.initialize()  # no second pool set-up and no second task
            assert db.keelhold._decoherence_task is task and len(manager.list_backends()) == 1
            assert isinstance(db.tunneling_engine, TunnelingEngine)
            assert db.tunneling_engine.backend is manager.get_backend()
            await db.query(np.ones(4))
            await db.close()
            await db.close()
            assert task.done() and not db._initialized and manager.list_backends() == []
            await db.initialize()  # comes back; metrics and cache are kept
            assert db._initialized and db.metrics.total_queries == 1 and len(db._cache) == 1
            await db.close()

        run(cycle())
    msgs = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert msgs.count("Quantum database initialized successfully") == 2
    assert msgs.count("Quantum database closed") == 2


def test_overlapping_initialize_runs_the_set_up_once():
    db = QuantumDatabase(mock_config())

    async def main():
        await asyncio.gather(db.initialize(), db.initialize(), db.initialize())
        assert len(db.backend_manager.list_backends()) == 1
        await db.close()

    run(main())


def test_connect_initialises_and_always_closes():
    db = QuantumDatabase(mock_config())

    async def main():
        async with db.connect() as target:
            assert target is db and db._initialized
        assert not db._initialized
        with pytest.raises(KeyError, match="inside"):
            async with db.connect():
                raise KeyError("inside")
        assert not db._initialized

    run(main())


def test_database_without_quantum_backend():
    db = QuantumDatabase(mock_config(enable_quantum=False))

    async def main():
        await db.initialize()
        assert db.tunneling_engine is None and db.list_backends() == []
        await db.insert("a", np.ones(3), contexts=[("c", 1.0)])
        assert len(await db.query(np.ones(3), context="c", top_k=2)) == 2
        assert db.get_stats()["config"]["quantum_enabled"] is False
        await db.close()

    run(main())


def test_failed_initialize_stops_its_task_and_can_be_retried(caplog):
    db = QuantumDatabase(mock_config())

    async def main():
        # The last step before success fails: the sweep task started earlier must not outlive it.
        db.pool.get_quantum_backend = lambda name=None: (_ for _ in ()).throw(RuntimeError("engine unavailable"))
        with pytest.raises(RuntimeError, match="engine unavailable"):
            await db.initialize()
        task = db.keelhold._decoherence_task
        assert not db._initialized and task.done()
        del db.pool.get_quantum_backend
        await db.initialize()
        assert db._initialized and db.keelhold._decoherence_task is not task
        await db.close()

    with caplog.at_level(logging.ERROR, logger=LOGGER):
        run(main())
    assert "Failed to initialize database: engine unavailable" in caplog.text


def test_close_failure_is_logged_and_swallowed(caplog):
    db = ready_db()

    async def refuse():
        raise OSError("pool stuck")

    db.pool.close = refuse
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert run(db.close()) is None
    assert db._initialized and "Error closing database: pool stuck" in caplog.text


def test_metrics_stats_groups_and_backends(caplog):
    db = ready_db()
    assert db.get_metrics() is db.get_metrics() is db.metrics
    stats = db.get_stats()
    assert stats == {
        "total_vectors": "N/A",
        "quantum_states": 0,
        "metrics": {
            "total_queries": 0,
            "quantum_queries": 0,
            "cache_hit_rate": 0.0,
            "avg_latency_ms": 0.0,
            "error_count": 0,
        },
        "config": {"quantum_enabled": True, "superposition_enabled": True, "tunneling_enabled": True},
    }
    db.metrics.total_queries, db.metrics.cache_hits = 4, 1
    assert db.get_stats()["metrics"]["cache_hit_rate"] == 0.25
    run(db.keelhold.create_superposition("s", [np.ones(2)], ["c"]))
    assert db.get_metrics().active_quantum_states == 1
    g = db.create_entangled_group("g", ["a", "b"])
    assert g.correlation_strength == 0.85 and db.tiebook.get_group("g") is g
    assert type(db.create_entangled_group("h", ["a"], 1).correlation_strength) is float
    with pytest.raises(TypeError, match="Argument 'entity_ids'"):
        db.create_entangled_group("g", ("a",))
    with pytest.raises(ValueError, match="Correlation strength"):
        db.create_entangled_group("g", ["a"], 2.0)
    # Switching backends builds a new engine on the new default.
    other = MockQuantumBackend(name="other")
    db.backend_manager.register_backend("other", other)
    engine = db.tunneling_engine
    with caplog.at_level(logging.INFO, logger=LOGGER):
        db.switch_backend("other")
    assert db.tunneling_engine is not engine and db.tunneling_engine.backend is other
    assert "Switched to backend: other" in caplog.text
    with pytest.raises(ValueError, match="Unknown backend"):
        db.switch_backend("nope")
    assert db.tunneling_engine.backend is other
    db.backend_manager.list_backends = lambda: ("tuple",)
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        db.list_backends()
    run(db.close())


# ------------------------------------------------------------------ query path


def matches_of(*specs):
    return [dict(id=i, score=s, values=[float(s)] * 2, metadata={"i": i}) for i, s in specs]


def test_ranking_path_sorts_stably_and_cuts():
    specs = [(f"m{i}", s) for i, s in enumerate([0.2, 0.9, 0.5, 0.9, 0.1, 0.5])]
    index = RecordingIndex(matches_of(*specs))
    db = ready_db(index)
    results = run(db.query(np.array([1.0, 0.0]), top_k=3, context=""))
    assert [r.id for r in results] == ["m1", "m3", "m2"]  # ties keep the index's order
    assert all(r.source == "classical" and not r.quantum_enhanced for r in results)
    assert results[0].metadata == {"i": "m1"} and np.array_equal(results[0].vector, [0.9, 0.9])
    assert index.calls == [("query", {"vector": [1.0, 0.0], "top_k": 6, "include_metadata": True})]
    assert db.metrics.quantum_queries == 0 and db.metrics.cache_misses == 1


def test_rescoring_path_keeps_index_order_and_measures_first_top_k():
    index = RecordingIndex(matches_of(("a", 0.1), ("b", 0.8), ("c", 0.3), ("d", 0.9)))
    db = ready_db(index)
    q = np.array([1.0, 0.0])
    stored = np.array([1.0, 1.0])
    run(db.keelhold.create_superposition("a", [stored], ["ctx"]))
    run(db.keelhold.create_superposition("c", [np.zeros(2)], ["ctx"]))
    run(db.keelhold.create_superposition("d", [stored], ["ctx"]))
    results = run(db.query(q, context="ctx", top_k=3))
    assert [r.id for r in results] == ["a", "b", "c"]
    a, b, c = results
    assert a.vector is stored and a.score == pytest.approx(1 / np.sqrt(2)) and a.source == "quantum"
    assert a.quantum_enhanced and type(a.score) is float and a.metadata == {"i": "a"}
    assert (b.score, b.source, b.quantum_enhanced) == (0.8, "classical", False)  # no state: index score
    assert c.score == 0.0  # a zero vector has no direction
    assert db.keelhold.states["d"].measurement_count == 0  # beyond top_k: never measured
    assert db.keelhold.states["a"].status is StateStatus.MEASURED
    assert db.metrics.quantum_queries == 1
    # Superposition disabled: the same query ranks instead.
    db.config.enable_superposition = False
    assert [r.id for r in run(db.query(q, context="ctx2", top_k=2))] == ["d", "b"]


def test_duplicates_top_k_zero_and_empty_answers():
    index = RecordingIndex([{"id": "x", "score": 0.5}, {"id": "x", "score": 0.9}, {"id": "y"}])
    db = ready_db(index)
    results = run(db.query(np.ones(2), top_k=3))
    assert [(r.id, r.score) for r in results] == [("x", 0.9), ("y", 0.0)]
    assert results[1].vector.shape == (0,) and results[1].metadata == {}
    assert run(db.query(np.ones(2), top_k=0)) == []
    assert index.calls[-1][1]["top_k"] == 0
    run(db.query(np.ones(2), top_k=0))  # an empty answer is stored but never served
    assert db.metrics.cache_misses == 3 and db.metrics.cache_hits == 0
    assert len(index.calls) == 3
    with pytest.raises(ValueError, match="top_k must be non-negative"):
        db.query(np.ones(2), top_k=-1)


def test_cache_hits_share_the_list_and_keys_follow_the_arguments():
    index = RecordingIndex(matches_of(("a", 0.5)))
    db = ready_db(index)
    v = np.ones(2)
    first = run(db.query(v))
    latency = db.metrics.avg_latency_ms
    assert run(db.query(v.copy(), enable_tunneling=True, timeout_ms=5)) is first  # same key
    assert db.metrics.cache_hits == 1 and db.metrics.avg_latency_ms == latency and len(index.calls) == 1
    run(db.query(v, mode=QueryMode.PRECISE))
    run(db.query(v, top_k=3.9))
    run(db.query(v.astype(np.float32)))
    run(db.query(v, context="c"))
    assert len(index.calls) == 5 and index.calls[2][1]["top_k"] == 6
    assert len(db._cache) == 5
    first.append("changed")
    assert run(db.query(v)) is first and first[-1] == "changed"
    assert db.metrics.total_queries == 7 and db.metrics.cache_hits == 2 and db.metrics.cache_misses == 5


def test_cache_lifetime(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    db = ready_db(RecordingIndex(matches_of(("a", 0.5))), answerstash_ttl=10)
    db._add_to_cache("k", ["answer"])
    now[0] += 9.999
    assert db._get_from_cache("k") == ["answer"]
    now[0] += 0.001
    assert db._get_from_cache("k") is None and "k" not in db._cache
    db.config.answerstash_ttl = 0
    run(db.query(np.ones(2)))
    run(db.query(np.ones(2)))
    assert db.metrics.cache_hits == 0 and len(db._cache) == 1


def test_cache_bound_key_and_latency(monkeypatch):
    db = QuantumDatabase(mock_config(answerstash_ttl=10**6))
    now = [0.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    for i in range(1000):
        now[0] = float(i % 500)  # keys 0 and 500 share the oldest time: 0 was stored first
        db._add_to_cache(f"k{i}", [i])
    assert db._get_from_cache("k0") == [0]  # a hit does not protect an entry
    now[0] = 2000.0
    db._add_to_cache("k1", [-1])  # re-storing keeps the place and does not grow the cache
    assert len(db._cache) == 1000 and list(db._cache)[1] == "k1"
    db._add_to_cache("new", [0])
    assert len(db._cache) == 1000 and "k0" not in db._cache and "k500" in db._cache
    args = (b"\x00\x01", "ctx", QueryMode.BALANCED, 10)
    assert db._get_cache_key(*args) == str(hash(str(args)))
    assert db._get_cache_key(*args) != db._get_cache_key(b"\x00\x02", "ctx", QueryMode.BALANCED, 10)
    db._update_latency_metrics(50)
    assert db.metrics.avg_latency_ms == 5.0
    db._update_latency_metrics(50.0)
    assert db.metrics.avg_latency_ms == 9.5 and db.metrics.p95_latency_ms == 0.0
    with pytest.raises(TypeError, match="Argument 'result'"):
        db._add_to_cache("k", ("x",))


@pytest.mark.parametrize(
    "response, error, text",
    [
        (ConnectionError("index down"), ConnectionError, "index down"),
        ({"matches": [{"score": 0.5}]}, KeyError, "'id'"),
        ({"matches": ({"id": "a"},)}, TypeError, "Expected list, got tuple"),
        ({"matches": None}, TypeError, "Argument 'candidates' has incorrect type"),
    ],
)
def test_query_failures_are_counted_logged_and_raised(caplog, response, error, text):
    db = ready_db(RecordingIndex(response=response))
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(error, match=text):
        run(db.query(np.ones(2)))
    m = db.metrics
    assert (m.total_queries, m.cache_misses, m.error_count) == (1, 1, 1) and db._cache == {}
    assert caplog.records[-1].getMessage().startswith("Query failed: ")


def test_query_without_index_and_argument_checks():
    db = ready_db()
    db.pool._pinecone_client = None
    with pytest.raises(RuntimeError, match="Pinecone client not initialized"):
        run(db.query(np.ones(2)))
    for kwargs, name in [
        (dict(context=1), "context"),
        (dict(enable_tunneling=1), "enable_tunneling"),
        (dict(top_k="3"), "top_k"),
        (dict(timeout_ms="x"), "timeout_ms"),
    ]:
        with pytest.raises(TypeError, match=f"Argument '{name}'"):
            db.query(np.ones(2), **kwargs)
    assert db.metrics.total_queries == 1
    assert asyncio.iscoroutinefunction(QuantumDatabase.query)
    assert db._calculate_similarity(np.zeros(3), np.ones(3)) == 0.0
    assert db._calculate_similarity([1, 0], [1, 0]) == 1.0
    assert db._calculate_similarity(np.array([3.0, 4.0]), np.array([4.0, 3.0])) == pytest.approx(24 / 25)
    ranked = db._rank_results(matches_of(("a", 0.1), ("b", 0.3), ("c", 0.2)), None, -1)
    assert [r.id for r in ranked] == ["b", "c"]  # slice semantics: all but the last


def test_query_initialises_on_demand():
    db = QuantumDatabase(mock_config())
    assert len(run(db.query(np.ones(3)))) == 5
    assert db._initialized
    run(db.close())


# ------------------------------------------------------------------ insertion path


class SpyStates:
    def __init__(self):
        self.calls = []

    async def create_superposition(self, **kw):
        self.calls.append(kw)


def test_insert_records_and_state_requests(caplog):
    index = RecordingIndex()
    db = ready_db(index, default_coherence_time=750.0)
    db.keelhold = spy = SpyStates()
    v = np.array([1.0, 2.0])
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        run(db.insert("a", v))
        run(db.insert("b", v, contexts=[], metadata={}))
        run(db.insert("c", v, contexts=[("x", 0.9), ("y", 0.1), ("x", 0.5)], metadata={"k": 1}))
        run(db.insert("d", v, contexts=[("x", 0.9)], coherence_time=250))
        run(db.insert("e", v, contexts=[("x", 0.9)], coherence_time=0.0))
    assert [c[1] for c in index.calls] == [
        [{"id": "a", "values": [1.0, 2.0], "metadata": {}}],
        [{"id": "b", "values": [1.0, 2.0], "metadata": {}}],
        [{"id": "c", "values": [1.0, 2.0], "metadata": {"k": 1}}],
        [{"id": "d", "values": [1.0, 2.0], "metadata": {}}],
        [{"id": "e", "values": [1.0, 2.0], "metadata": {}}],
    ]
    assert [c["state_id"] for c in spy.calls] == ["c", "d", "e"]
    c = spy.calls[0]
    assert c["contexts"] == ["x", "y", "x"] and len(c["vectors"]) == 3 and all(x is v for x in c["vectors"])
    assert [s["coherence_time"] for s in spy.calls] == [750.0, 250.0, 750.0]
    assert "Inserted a in " in caplog.text
    db.config.enable_superposition = False
    run(db.insert("f", v, contexts=[("x", 1.0)]))
    assert len(spy.calls) == 3


def test_insert_batch_records_states_and_failures(caplog):
    index = RecordingIndex()
    db = ready_db(index)
    v, w = np.ones(2), np.zeros(2)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        run(db.insert_batch([]))
        run(
            db.insert_batch(
                [
                    {"id": "a", "vector": v, "contexts": (("x", 1.0), ("y", 0.0))},
                    {"id": "b", "vector": w, "metadata": None},
                    {"id": "c", "vector": w, "contexts": []},
                ]
            )
        )
    assert index.calls[0] == ("upsert", [])
    assert index.calls[1][1] == [
        {"id": "a", "values": [1.0, 1.0], "metadata": {}},
        {"id": "b", "values": [0.0, 0.0], "metadata": None},
        {"id": "c", "values": [0.0, 0.0], "metadata": {}},
    ]
    assert list(db.keelhold.states) == ["a"] and db.keelhold.states["a"].contexts == [("x", 0.5), ("y", 0.5)]
    assert "Batch inserted 0 vectors in " in caplog.text and "Batch inserted 3 vectors in " in caplog.text
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(KeyError):
        run(db.insert_batch([{"id": "x", "vector": v}, {"id": "y", "vector": v}, {"id": "z"}]))
    assert len(index.calls) == 2 and db.metrics.error_count == 1
    assert "Batch insert failed: 'vector'" in caplog.text
    # An id that is not text is written, then refused when its state is due.
    with pytest.raises(TypeError, match="Argument 'state_id'"):
        run(db.insert_batch([{"id": 7, "vector": v, "contexts": [("x", 1.0)]}]))
    assert index.calls[-1][1][0]["id"] == 7 and db.metrics.error_count == 2


def test_insert_failures_and_argument_checks(caplog):
    db = ready_db(RecordingIndex())
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(AttributeError):
        run(db.insert("a", [1.0, 2.0]))  # a list has no tolist
    assert db.metrics.error_count == 1 and "Failed to insert a: " in caplog.text
    with pytest.raises(IndexError):
        run(db.insert("b", np.ones(2), contexts=[()]))
    for kwargs, name in [
        (dict(id=1), "id"),
        (dict(contexts=("x",)), "contexts"),
        (dict(metadata=[]), "metadata"),
        (dict(coherence_time="1"), "coherence_time"),
    ]:
        args = dict(id="a", vector=np.ones(2)) | kwargs
        with pytest.raises(TypeError, match=f"Argument '{name}'"):
            db.insert(**args)
    with pytest.raises(TypeError, match="Argument 'vectors'"):
        db.insert_batch(None)
    assert db.metrics.error_count == 2


# ------------------------------------------------------------------ end to end


def test_insert_query_and_sweep_end_to_end():
    async def main():
        cfg = mock_config(decoherence_check_interval=0.02, max_quantum_states=3)
        async with QuantumDatabase(cfg).connect() as db:
            rng = np.random.default_rng(3)
            vectors = {f"vec_{i}": rng.normal(size=8) for i in range(5)}
            for name, v in vectors.items():
                await db.insert(
                    name, v, contexts=[("news", 0.7), ("sports", 0.3)], coherence_time=60.0, metadata={"name": name}
                )
            assert list(db.keelhold.states) == ["vec_2", "vec_3", "vec_4"]  # capacity 3: oldest evicted
            q = vectors["vec_3"]
            results = await db.query(q, context="news", top_k=5)
            by_id = {r.id: r for r in results}
            assert [r.id for r in results] == [f"vec_{i}" for i in range(5)]
            assert by_id["vec_3"].score == pytest.approx(1.0) and by_id["vec_3"].source == "quantum"
            assert by_id["vec_0"].source == "classical" and by_id["vec_0"].score == 0.9
            assert db.get_stats()["quantum_states"] == 3
            # The states expire and the background sweep removes them.
            deadline = time.monotonic() + 10
            while db.keelhold.states and time.monotonic() < deadline:
                await asyncio.sleep(0.02)
            assert db.keelhold.states == {} and db.get_metrics().active_quantum_states == 0
            later = await db.query(q, context="sports", top_k=5)
            assert all(r.source == "classical" for r in later)
        assert not db._initialized

    run(main())
