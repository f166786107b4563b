"""QuantumCircuitCache and AdaptiveCircuitCache: key texts against hashlib,
the three levels' hit/miss/eviction rules, expiry on a controlled clock, and
the adaptive resizing thresholds."""

import hashlib
import logging
import time
from types import SimpleNamespace as NS

import numpy as np
import pytest

from lumora.backends.quantum_backend_interface import CircuitBuilder, ExecutionResult
from lumora.ml.hoardnet import AdaptiveCircuitCache, QuantumCircuitCache

LOGGER = "lumora.ml.hoardnet"


def sha16(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def gate(value, *qubits, **params):
    return NS(gate_type=NS(value=value), qubits=list(qubits), parameters=params)


def circ(n, *gates):
    return NS(n_qubits=n, gates=list(gates))


BELL = circ(2, gate("h", 0), gate("cnot", 0, 1))


@pytest.fixture
def clock(monkeypatch):
    """time.time under the test's control."""
    state = {"t": 1000.0}
    monkeypatch.setattr(time, "time", lambda: state["t"])
    return state


@pytest.mark.parametrize(
    "circuit, backend, text",
    [
        (BELL, "sim", "2_2_h_0_cnot_0,1_sim"),
        (BELL, "", "2_2_h_0_cnot_0,1_"),
        (circ(3), "sim", "3_0__sim"),
        (circ(1, gate("rx", 0, theta=0.5)), "b", "1_1_rx_0(theta=0.5)_b"),
        (circ(2, gate("ms", 0, 1, a=0.25, b=-1e-20)), "", "2_1_ms_0,1(a=0.25,b=-1e-20)_"),
    ],
)
def test_circuit_key_is_sha256_prefix_of_the_key_text(circuit, backend, text):
    assert QuantumCircuitCache()._circuit_hash(circuit, backend) == sha16(text)


def test_interface_circuit_key_uses_gate_type_values():
    b = CircuitBuilder(2)
    b.h(0)
    b.cnot(0, 1)
    c = b.build()
    text = "2_2_" + "_".join(f"{g.gate_type.value}_{','.join(map(str, g.qubits))}" for g in c.gates) + "_x"
    assert QuantumCircuitCache()._circuit_hash(c, "x") == sha16(text)


@pytest.mark.parametrize(
    "params, shots, suffix",
    [
        (np.array([0.5, -1.23456]), 1000, "_0.5000_-1.2346_1000"),
        ([], 1000, "__1000"),
        ([0.12344], 1000.9, "_0.1234_1000"),
        ([np.float32(0.25), 3, True], 7, "_0.2500_3.0000_1.0000_7"),
    ],
)
def test_result_key_text(params, shots, suffix):
    cache = QuantumCircuitCache()
    # the circuit's key, not its text, heads the result's key text
    assert cache._result_hash(BELL, params, shots) == sha16(sha16("2_2_h_0_cnot_0,1_") + suffix)


def test_parameters_that_format_alike_share_a_result_and_signed_zero_does_not():
    cache = QuantumCircuitCache()
    r = object()
    cache.cache_execution_result(BELL, [0.12344], 10, r)
    assert cache.get_execution_result(BELL, np.array([0.12341]), 10) is r
    cache.cache_execution_result(BELL, [0.0], 10, r)
    assert cache.get_execution_result(BELL, [-0.0], 10) is None
    assert cache.get_execution_result(BELL, [-0.00001], 10) is None


def test_angles_enter_every_level():
    """Circuits that differ only in their angles never share an entry."""
    a = circ(1, gate("rx", 0, theta=0.1))
    b = circ(1, gate("rx", 0, theta=0.2))
    cache = QuantumCircuitCache()
    cache.cache_compiled_circuit(a, "sim", "A")
    cache.cache_optimized_circuit(a, "OA")
    cache.cache_execution_result(a, [], 100, "RA")
    assert cache.get_compiled_circuit(b, "sim") is None
    assert cache.get_optimized_circuit(b) is None
    assert cache.get_execution_result(b, [], 100) is None
    assert cache.get_compiled_circuit(a, "sim") == "A"
    assert cache.get_optimized_circuit(a) == "OA"
    assert cache.get_execution_result(a, [], 100) == "RA"


def test_stats_fresh_and_after_hits_and_a_miss():
    cache = QuantumCircuitCache()
    s = cache.get_stats()
    assert list(s) == [
        "hits",
        "misses",
        "evictions",
        "hit_rate",
        "compiled_circuits",
        "cached_results",
        "optimized_circuits",
        "compiled_usage_pct",
        "result_usage_pct",
    ]
    assert s["hit_rate"] == 0 and type(s["hit_rate"]) is int
    assert s["compiled_usage_pct"] == 0.0 and type(s["compiled_usage_pct"]) is float
    cache.cache_compiled_circuit(BELL, "a", "X")
    cache.cache_compiled_circuit(BELL, "b", "Y")
    assert cache.get_compiled_circuit(BELL, "a") == "X"
    assert cache.get_compiled_circuit(BELL, "b") == "Y"
    res = ExecutionResult(counts={"00": 1}, probabilities={"00": 1.0})
    cache.cache_execution_result(BELL, [], 5, res)
    assert cache.get_execution_result(BELL, [], 5) is res
    assert cache.get_optimized_circuit(BELL) is None  # levels are separate
    s = cache.get_stats()
    assert (s["hits"], s["misses"], s["hit_rate"]) == (3, 1, 0.75)
    assert s["compiled_circuits"] == 2 and s["compiled_usage_pct"] == 2 / 1000 * 100


def test_compiled_level_is_lru_and_restoring_never_evicts(caplog):
    a, b, c = (circ(1, gate(v, 0)) for v in "abc")
    cache = QuantumCircuitCache(max_compiled_circuits=2)
    caplog.set_level(logging.DEBUG, LOGGER)
    cache.cache_compiled_circuit(a, "s", 1)
    cache.cache_compiled_circuit(b, "s", 2)
    cache.get_compiled_circuit(a, "s")
    cache.cache_compiled_circuit(c, "s", 3)
    kb = cache._circuit_hash(b, "s")
    assert f"Evicted compiled circuit: {kb}" in caplog.messages
    assert list(cache._compiled_cache) == [cache._circuit_hash(x, "s") for x in (a, c)]
    cache.cache_compiled_circuit(a, "s", 10)  # full, but a replacement makes no room
    assert cache.get_stats()["evictions"] == 1
    assert list(cache._compiled_cache.values()) == [10, 3]


def test_result_expiry_and_oldest_eviction(clock, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    cache = QuantumCircuitCache(max_results=2, result_ttl=10)
    assert type(cache.result_ttl) is float
    cache.cache_execution_result(BELL, [1], 1, "first")
    cache.cache_execution_result(BELL, [2], 1, "second")  # same timestamp: first inserted goes first
    cache.get_execution_result(BELL, [1], 1)  # a read does not protect it
    cache.cache_execution_result(BELL, [3], 1, "third")
    assert cache.get_execution_result(BELL, [1], 1) is None
    assert cache.get_stats()["evictions"] == 1
    clock["t"] += 5
    cache.cache_execution_result(BELL, [2], 1, "second again")  # refreshes its stamp, evicts nothing
    clock["t"] += 5  # [3] is now exactly ttl old: expired
    assert cache.get_execution_result(BELL, [3], 1) is None
    assert f"Result expired: {cache._result_hash(BELL, [3], 1)}" in caplog.messages
    assert cache.get_execution_result(BELL, [2], 1) == "second again"
    s = cache.get_stats()
    assert (s["cached_results"], s["evictions"]) == (1, 1)


def test_cleanup_expired(clock, caplog):
    cache = QuantumCircuitCache(result_ttl=10)
    for i in range(3):
        cache.cache_execution_result(BELL, [i], 1, i)
        clock["t"] += 5
    caplog.set_level(logging.INFO, LOGGER)
    cache.cleanup_expired()  # ages 15, 10, 5
    assert caplog.messages == ["Cleaned up 2 expired results"]
    assert cache.get_stats()["cached_results"] == 1
    caplog.clear()
    cache.cleanup_expired()
    assert caplog.messages == []


@pytest.mark.parametrize(
    "level, left, counters_kept",
    [
        ("compiled", (0, 1, 1), True),
        ("results", (1, 0, 1), True),
        ("optimized", (1, 1, 0), True),
        (None, (0, 0, 0), False),
        ("all", (1, 1, 1), True),
        ("result", (1, 1, 1), True),
    ],
)
def test_clear(level, left, counters_kept):
    cache = QuantumCircuitCache()
    cache.cache_compiled_circuit(BELL, "s", 1)
    cache.cache_execution_result(BELL, [], 1, 2)
    cache.cache_optimized_circuit(BELL, 3)
    cache.get_optimized_circuit(BELL)
    cache.clear(level)
    s = cache.get_stats()
    assert (s["compiled_circuits"], s["cached_results"], s["optimized_circuits"]) == left
    assert (s["hits"] == 1) is counters_kept


def test_prewarm_only_logs_keys(caplog):
    cache = QuantumCircuitCache()
    caplog.set_level(logging.DEBUG, LOGGER)
    cache.prewarm([BELL, circ(3)], "sim")
    assert caplog.messages == [
        f"Prewarmed circuit: {sha16('2_2_h_0_cnot_0,1_sim')}",
        f"Prewarmed circuit: {sha16('3_0__sim')}",
    ]
    assert cache.get_stats()["compiled_circuits"] == 0 and cache.hits == cache.misses == 0


def test_stored_key_text_guards_against_a_prefix_collision():
    cache = QuantumCircuitCache()
    cache.cache_compiled_circuit(BELL, "s", "bell")
    key = cache._circuit_hash(BELL, "s")
    cache._compiled_key_texts[key] = "some other circuit with the same 16 digits"
    assert cache.get_compiled_circuit(BELL, "s") is None
    # results keep the guard although their key text holds only the circuit's key
    cache.cache_execution_result(BELL, [0.5], 10, "counts")
    key = cache._result_hash(BELL, [0.5], 10)
    assert cache.get_execution_result(BELL, [0.5], 10) == "counts"
    cache._result_key_texts[key] = "another circuit whose key is " + key
    assert cache.get_execution_result(BELL, [0.5], 10) is None


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda c: c.get_compiled_circuit(BELL, b"s"), TypeError),
        (lambda c: c.prewarm((BELL,)), TypeError),
        (lambda c: c.clear(1), TypeError),
        (lambda c: c.get_execution_result(BELL, [], "10"), TypeError),
        (lambda c: c.get_execution_result(BELL, None, 10), TypeError),
        (lambda c: c.cache_execution_result(BELL, np.zeros((2, 2)), 10, 1), TypeError),
        (lambda c: c.get_execution_result(BELL, [], 2**70), OverflowError),
        (lambda c: c.get_compiled_circuit(NS(n_qubits=1), "s"), AttributeError),
        (lambda c: c.cache_optimized_circuit(circ(1, NS(gate_type=1, qubits=[0])), 1), AttributeError),
        (lambda c: c.get_optimized_circuit(circ(1, gate("h", None, object()))), None),
    ],
)
def test_refused_arguments_change_nothing(call, exc):
    cache = QuantumCircuitCache()
    if exc is None:
        call(cache)  # any object with a text form is a qubit
        return
    with pytest.raises(exc):
        call(cache)
    assert cache.hits == cache.misses == 0 and not cache._answerstash


@pytest.mark.parametrize(
    "params, text",
    [
        ({"theta": 0.5}, r"Argument 'parameters' has incorrect type \(expected an iterable of numbers, got dict\)"),
        ({0.5: 1.0}, r"got dict"),  # its keys are not the values
        (None, r"got NoneType"),
        ([0.5, "0.25"], r"Argument 'parameters' must hold numbers \(item 1 is of type str\)"),
        (np.zeros((2, 2)), r"item 0 is of type numpy.ndarray"),
    ],
)
@pytest.mark.parametrize("store", [True, False])
def test_parameters_that_are_not_numbers_are_named(params, text, store):
    cache = QuantumCircuitCache()
    with pytest.raises(TypeError, match=text):
        if store:
            cache.cache_execution_result(BELL, params, 10, None)
        else:
            cache.get_execution_result(BELL, params, 10)
    assert not cache._answerstash and cache.misses == 0


@pytest.mark.parametrize("kw", [dict(max_compiled_circuits=0), dict(max_results=-1)])
def test_bounds_below_one_are_refused(kw):
    with pytest.raises(ValueError, match="at least 1"):
        QuantumCircuitCache(**kw)
    with pytest.raises(TypeError):
        QuantumCircuitCache(result_ttl="5")


def test_gate_list_mutated_while_keyed_does_not_crash():
    gates = []

    class Evil:
        @property
        def value(self):
            gates.clear()
            return "x"

    gates.extend(NS(gate_type=Evil(), qubits=[i], parameters={}) for i in range(50))
    key = QuantumCircuitCache()._circuit_hash(NS(n_qubits=1, gates=gates))
    assert len(key) == 16


# ------------------------------------------------------------------ adaptive


def fill_compiled(cache, n):
    for i in range(n):
        cache._compiled_cache[i] = i


@pytest.mark.parametrize(
    "hits, misses, compiled, results, bounds",
    [
        (9, 1, 451, 0, (600, 2500)),  # 90.2 % usage grows the compiled bound only
        (9, 1, 450, 0, (500, 2500)),  # 90.0 % does not grow
        (9, 1, 0, 2251, (500, 3000)),
        (8, 2, 500, 2500, (500, 2500)),  # exactly 0.8 grows nothing
        (3, 7, 0, 0, (500, 2500)),  # exactly 0.3 shrinks nothing
        (0, 0, 0, 0, (500, 2500)),  # shrink floored at the initial sizes
    ],
)
def test_adapt_thresholds(clock, hits, misses, compiled, results, bounds):
    cache = AdaptiveCircuitCache()
    fill_compiled(cache, compiled)
    for i in range(results):
        cache._answerstash[i] = (None, 0.0)
    cache.hits, cache.misses = hits, misses
    clock["t"] += 60
    cache.adapt_cache_sizes()
    assert (cache._compiled_lru_max, cache._result_max) == bounds
    assert cache.last_adaptation_time == clock["t"]


def test_adapt_interval_growth_sequence_and_shrink(clock, caplog):
    cache = AdaptiveCircuitCache(initial_compiled_size=500.7, max_memory_mb=1)
    assert cache._compiled_lru_max == 500 and cache.max_memory_mb == 1.0 and cache.adaptation_interval == 60.0
    cache.adapt_cache_sizes()  # within the first interval: nothing
    assert cache.last_adaptation_time == 1000.0
    cache.hits = 10
    caplog.set_level(logging.INFO, LOGGER)
    seen = []
    for _ in range(5):
        fill_compiled(cache, cache._compiled_lru_max)
        clock["t"] += 60
        cache.adapt_cache_sizes()
        seen.append(cache._compiled_lru_max)
        clock["t"] += 30
        cache.adapt_cache_sizes()  # too soon after an adaptation
    assert seen == [600, 720, 864, 1036, 1243]
    assert caplog.messages[0] == "Increasing compiled cache size to 600"
    cache.hits, cache.misses = 0, 10
    clock["t"] += 60
    cache.adapt_cache_sizes()
    assert cache._compiled_lru_max == 994 and cache._result_max == 2500
    assert caplog.messages[-1] == "Decreased cache sizes due to low hit rate"


@pytest.mark.parametrize("bound, grown", [(4, 4), (5, 6)])
def test_small_bounds_grow_by_truncation(clock, bound, grown):
    cache = AdaptiveCircuitCache(initial_compiled_size=bound, initial_result_size=bound)
    fill_compiled(cache, bound)
    cache.hits = 1
    clock["t"] += 60
    cache.adapt_cache_sizes()
    assert cache._compiled_lru_max == grown
