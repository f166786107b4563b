"""The LRU cache and the three-tier cache with its key derivation."""

import hashlib
import pickle
from collections import OrderedDict

import numpy as np
import pytest

from lumora.core import UnifiedCircuit
from lumora.optimization.tierstash import LRUCache, MultiLevelCache


class S(str):
    pass


def circuit(n, *gates):
    c = UnifiedCircuit(n)
    for t, q in gates:
        c.add_gate(t, q)
    return c


# ------------------------------------------------------------------ LRUCache


def test_lru_fresh_stats():
    c = LRUCache(3)
    assert (c.maxsize, c.name, c.hits, c.misses, c.evictions) == (3, "cache", 0, 0, 0)
    assert type(c.cache) is OrderedDict and all(type(v) is int for v in (c.hits, c.misses, c.evictions))
    stats = c.stats()
    assert list(stats) == ["name", "size", "maxsize", "hits", "misses", "evictions", "hit_rate", "utilization"]
    assert stats["hit_rate"] == 0 and type(stats["hit_rate"]) is int
    assert stats["utilization"] == 0.0 and type(stats["utilization"]) is float


def test_lru_order_and_eviction(monkeypatch):
    c = LRUCache(2, "t")
    c.put("a", 1)
    c.put("b", 2)
    assert c.get("a") == 1
    c.put("c", 3)
    assert list(c.cache) == ["a", "c"] and c.evictions == 1
    assert c.get("b") is None and list(c.cache) == ["a", "c"]  # a miss changes no order
    # A present key in a full cache: nothing evicted, moved to the end, timestamp renewed.
    monkeypatch.setattr("time.time", lambda: 1234.5)
    c.put("a", 10)
    assert list(c.cache) == ["c", "a"] and c.evictions == 1
    assert c.cache["a"] == {"value": 10, "timestamp": 1234.5}
    c.put("n", None)
    assert c.get("n") is None and c.hits == 2
    assert c.stats() == {
        "name": "t",
        "size": 2,
        "maxsize": 2,
        "hits": 2,
        "misses": 1,
        "evictions": 2,
        "hit_rate": 2 / 3,
        "utilization": 1.0,
    }
    c.clear()
    assert c.stats()["size"] == 0 and (c.hits, c.misses, c.evictions) == (2, 1, 2)


def test_lru_maxsize_read_afresh():
    c = LRUCache(4)
    for k in "abcd":
        c.put(k, k)
    c.maxsize = 2
    c.put("e", 0)
    assert list(c.cache) == ["b", "c", "d", "e"]  # one out, one in
    c.put("c", 1)
    assert len(c.cache) == 4 and c.evictions == 1
    c.maxsize = 10
    c.put("f", 0)
    assert len(c.cache) == 5 and c.evictions == 1


def test_lru_sizes_below_one():
    zero = LRUCache(0)
    with pytest.raises(KeyError):
        zero.put("a", 1)
    assert len(zero.cache) == 0 and zero.evictions == 0
    with pytest.raises(ZeroDivisionError):
        zero.stats()
    neg = LRUCache(-3)
    with pytest.raises(KeyError):
        neg.put("a", 1)
    assert neg.stats()["utilization"] == 0.0


def test_lru_argument_rules():
    assert LRUCache(2.7).maxsize == 2 and LRUCache(True).maxsize == 1
    assert LRUCache(maxsize=np.int64(5), name="x").maxsize == 5
    for kwargs, name, expected in (
        ({"maxsize": "3"}, "maxsize", "int"),
        ({"maxsize": None}, "maxsize", "int"),
        ({"maxsize": 3, "name": None}, "name", "str"),
        ({"maxsize": 3, "name": S("x")}, "name", "str"),
    ):
        with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected}"):
            LRUCache(**kwargs)
    c = LRUCache(2)
    for bad in (1, None, S("a"), b"a"):
        with pytest.raises(TypeError, match="Argument 'key'"):
            c.get(bad)
        with pytest.raises(TypeError, match="Argument 'key'"):
            c.put(bad, 1)
    assert c.stats()["misses"] == 0 and len(c.cache) == 0
    with pytest.raises(TypeError, match=r"^__init__\(\) missing 1 required positional argument: 'maxsize'$"):
        LRUCache()


# ------------------------------------------------------------------ MultiLevelCache


def test_multilevel_tiers_and_stats():
    m = MultiLevelCache(l1_size=1, l2_size=2.9)
    assert [(t.name, t.maxsize) for t in (m.l1, m.l2, m.l3)] == [
        ("L1_params", 1),
        ("L2_circuits", 2),
        ("L3_results", 10000),
    ]
    assert all(type(t) is LRUCache for t in (m.l1, m.l2, m.l3))
    fresh = m.stats()
    assert list(fresh) == ["l1", "l2", "l3", "total_hits", "total_misses", "overall_hit_rate"]
    assert fresh["overall_hit_rate"] == 0 and type(fresh["overall_hit_rate"]) is int
    assert fresh["l1"]["size"] == 0 and fresh["l3"]["hit_rate"] == 0

    assert m.put_l1("k", "p") is None
    m.put_l2("k", "c")
    m.put_l3("k", "r")
    assert (m.get_l1("k"), m.get_l2("k"), m.get_l3("k")) == ("p", "c", "r")
    assert m.get_l2("missing") is None
    m.put_l1("k2", "q")  # L1 holds one entry
    assert m.get_l1("k") is None and m.l1.evictions == 1
    s = m.stats()
    assert (s["total_hits"], s["total_misses"], s["overall_hit_rate"]) == (3, 2, 0.6)
    m.clear_all()
    s = m.stats()
    assert [s[t]["size"] for t in ("l1", "l2", "l3")] == [0, 0, 0]
    assert (s["total_hits"], s["total_misses"]) == (3, 2)
    with pytest.raises(TypeError, match="Argument 'key'"):
        m.get_l3(S("k"))
    with pytest.raises(TypeError, match="Argument 'l3_size'"):
        MultiLevelCache(l3_size="big")


def test_hash_params_digest():
    m = MultiLevelCache()
    sha = lambda b: hashlib.sha256(b).hexdigest()[:16]  # noqa: E731
    assert m.hash_params([1.0, 2.0]) == sha(pickle.dumps([1.0, 2.0]))
    assert m.hash_params([1.0, 2.0]) != m.hash_params((1.0, 2.0))
    a = np.array([1.0, 2.0])
    assert m.hash_params(a) == sha(a.tobytes()) == m.hash_params(a.reshape(1, 2))
    assert m.hash_params(np.zeros(3)) == m.hash_params(np.zeros(3, dtype=np.int64))
    assert m.hash_params(None) == sha(pickle.dumps(None))


def test_fallback_keys():
    m = MultiLevelCache()
    f = lambda: 1  # noqa: E731
    key = m.hash_params(f)
    assert key == str(hash(str(f)))[:16] == m.hash_params(f)
    assert len(key) <= 16 and key.lstrip("-").isdigit()

    class Odd:
        def __str__(self):
            return "\ud800"  # not encodable as UTF-8

    odd = Odd()
    assert m.hash_circuit(odd, "p") == str(hash("\ud800"))[:16]
    assert m.hash_result(odd, None, 5) == str(hash(("\ud800", "None", 5)))[:16]

    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        m.hash_circuit(Broken())
    assert m.hash_circuit("c", Broken()) == str(hash("c"))[:16]

    class Interrupt:
        def __str__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.hash_circuit(Interrupt())


def test_circuit_and_result_keys_tell_inputs_apart():
    m = MultiLevelCache()
    c1 = circuit(2, ("H", 0), ("CNOT", [0, 1]))
    c2 = circuit(2, ("X", 0), ("CZ", [0, 1]))
    assert str(c1) == str(c2)  # the summary text names no gate
    assert m.hash_circuit(c1) != m.hash_circuit(c2)
    assert m.hash_circuit(c1) == m.hash_circuit(circuit(2, ("H", 0), ("CNOT", [0, 1])))
    key = m.hash_circuit(c1, {"theta": 0.1})
    assert len(key) == 16 and int(key, 16) >= 0
    assert m.hash_result(c1, {"theta": 0.1}) == key  # shots None: the circuit key
    assert m.hash_result(c1, 2, 1024) != m.hash_result(c1, 210, 24)
    assert m.hash_result(c1, None, 1000) != m.hash_result(c1, "1000", None)
    assert m.hash_result(c1, None, 1000) == m.hash_result(c1, None, 1000.7)
    assert m.hash_circuit("ab", "c") != m.hash_circuit("a", "bc")
    x = np.linspace(0, 1, 2000)
    y = x.copy()
    y[1000] += 1e-12
    assert str(x) == str(y)
    assert m.hash_circuit(c1, x) != m.hash_circuit(c1, y)
    assert m.hash_circuit(c1, np.zeros(2)) != m.hash_circuit(c1, np.zeros(2, dtype=np.float32))
    assert m.hash_circuit(c1, np.zeros((2, 1))) != m.hash_circuit(c1, np.zeros(2))
    obj = np.array([{"a": 1}, "x"], dtype=object)
    assert m.hash_circuit(c1, obj) == m.hash_circuit(c1, np.array([{"a": 1}, "x"], dtype=object))
    with pytest.raises(TypeError, match="Argument 'shots'"):
        m.hash_result(c1, None, "1000")
