"""ResultCache: LRU order, counters, thread safety under its RLock, keys."""

import hashlib
import json
import re
import threading
import time
from collections import OrderedDict

import pytest

from lumora.core import GateType, UnifiedCircuit
from lumora.runtime.answerstash import ResultCache


def test_fresh_cache_and_counters():
    cache = ResultCache()
    assert cache.stats() == {"size": 0, "max_size": 1000, "hits": 0, "misses": 0, "total_requests": 0, "hit_rate": 0.0}
    assert type(cache.cache) is OrderedDict and type(cache.lock) is type(threading.RLock())
    cache.put("a", None)
    for key in ("a", "a", "a", "b"):
        assert cache.get(key) is None  # a stored None is a hit
    assert cache.stats() == {"size": 1, "max_size": 1000, "hits": 3, "misses": 1, "total_requests": 4, "hit_rate": 0.75}
    cache.clear()
    assert (len(cache), cache.hits, cache.misses, cache.max_size) == (0, 0, 0, 1000)


@pytest.mark.parametrize(
    "ops, left",
    [
        ("put a, put b, get a, put c", ["a", "c"]),
        ("put a, put b, put a, put c", ["a", "c"]),  # replacing refreshes without evicting
        ("put a, put b, has a, put c", ["b", "c"]),  # membership changes no order
        ("put a, put b, get z, put c", ["b", "c"]),
        ("put a, put a, put a", ["a"]),
    ],
)
def test_lru_order(ops, left):
    cache = ResultCache(2)
    value = object()
    for op in ops.split(", "):
        verb, key = op.split()
        if verb == "put":
            cache.put(key, value)
        elif verb == "get":
            cache.get(key)
        else:
            assert key in cache
    assert list(cache.cache) == left and "a" not in ResultCache(2)


def test_value_kept_by_reference_and_lowered_max_size():
    cache = ResultCache(3)
    v = {"counts": {"0": 1}}
    for k in "abc":
        cache.put(k, v)
    assert cache.get("a") is v
    cache.max_size = 1
    cache.put("d", 1)
    assert list(cache.cache) == ["c", "a", "d"]  # one eviction per new key; the size does not shrink
    cache.put("c", 2)
    assert len(cache) == 3


def test_eight_threads_keep_the_bound_and_the_counts():
    cache = ResultCache(16)
    gets = [0] * 8
    over = []
    stop = time.monotonic() + 0.4

    def worker(i):
        n = 0
        while time.monotonic() < stop:
            key = f"k{(n * 7 + i * 13) % 40}"
            if n % 3:
                cache.get(key)
                gets[i] += 1
            else:
                cache.put(key, n)
            if len(cache) > 16:
                over.append(len(cache))
            n += 1

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stats = cache.stats()
    assert not over and stats["size"] <= 16
    assert stats["hits"] + stats["misses"] == stats["total_requests"] == sum(gets) > 0


def test_the_lock_guards_every_access():
    cache = ResultCache(4)
    done = threading.Event()
    putter = threading.Thread(target=lambda: (cache.put("x", 1), done.set()))
    with cache.lock:
        with cache.lock:  # re-entrant, and the cache's own calls take it again
            cache.put("y", 2)
            assert cache.get("y") == 2
        putter.start()
        assert not done.wait(0.1)  # held elsewhere: the other thread waits
    putter.join(5)
    assert done.is_set() and "x" in cache


def test_evicted_value_finaliser_may_use_the_cache():
    cache = ResultCache(1)
    seen = []

    class Noisy:
        def __del__(self):
            seen.append(cache.stats()["size"])
            cache.put("from-del", 0)

    cache.put("a", Noisy())
    cache.put("b", 1)
    assert seen == [1] and list(cache.cache) == ["from-del"]
    cache.put("c", Noisy())
    cache.clear()
    assert seen == [1, 0]


def test_generate_key():
    c = UnifiedCircuit(2).add_gate(GateType.H, [0])
    key = ResultCache.generate_key(c)
    assert re.fullmatch(r"[0-9a-f]{16}", key)
    assert key == ResultCache.generate_key(c, None) == ResultCache.generate_key(c, {})
    assert key == hashlib.sha256(c.to_json().encode()).hexdigest()[:16]
    a = ResultCache.generate_key(c, {"b": 1, "a": {"y": 2, "x": "é"}})
    assert a == ResultCache.generate_key(c, {"a": {"x": "é", "y": 2}, "b": 1})
    text = c.to_json() + json.dumps({"a": {"x": "é", "y": 2}, "b": 1}, sort_keys=True)
    assert a == hashlib.sha256(text.encode()).hexdigest()[:16]
    assert a != ResultCache.generate_key(c, {"b": 2, "a": {"y": 2, "x": "é"}})
    # Same text form, different gates: different keys.
    other = UnifiedCircuit(2).add_gate(GateType.X, [1])
    assert str(other) == str(c) and ResultCache.generate_key(other) != key
    assert ResultCache().generate_key("abc") == hashlib.sha256(b"abc").hexdigest()[:16]
    assert ResultCache.generate_key(42) == hashlib.sha256(b"42").hexdigest()[:16]
    with pytest.raises(TypeError):
        ResultCache.generate_key(c, {"a": object()})
    with pytest.raises(TypeError):
        ResultCache.generate_key(c, {1: 1, "a": 2})


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda c: c.get(1), "key"),
        (lambda c: c.put(type("S", (str,), {})("a"), 1), "key"),
        (lambda c: None in c, "key"),
        (lambda c: c.generate_key("c", [("a", 1)]), "parameters"),
        (lambda c: ResultCache("10"), "max_size"),
    ],
)
def test_argument_types(call, name):
    cache = ResultCache(2)
    with pytest.raises(TypeError, match=f"'{name}'"):
        call(cache)
    assert len(cache) == 0 and cache.stats()["total_requests"] == 0


def test_max_size_rules():
    assert ResultCache(2.9).max_size == 2 and ResultCache(True).max_size == 1
    huge = ResultCache(2**70)
    huge.put("a", 1)
    assert huge.stats()["max_size"] == 2**70 and "a" in huge
    for bad in (0, -5, 0.5):
        with pytest.raises(ValueError, match="max_size must be at least 1"):
            ResultCache(bad)
