"""State manager: coherence, superposition states, capacity eviction and the decoherence sweep."""

import asyncio
import logging
import math
import time

import numpy as np
import pytest

from lumora.core.keelhold import QuantumState, StateManager, StateStatus
from lumora.core.orvanta import DatabaseConfig


class Clock:
    """time.time under the test's control."""

    def __init__(self, t=1000.0):
        self.t = t

    def __call__(self):
        return self.t


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(time, "time", c)
    return c


def run(coro):
    return asyncio.run(coro)


def config(**kw):
    return DatabaseConfig("key", use_mock_pinecone=True, **kw)


def test_records_and_coherence_boundary():
    assert [m.value for m in StateStatus] == ["created", "active", "measured", "decohered", "archived"]
    s = QuantumState("a", np.zeros(2), [], 1000.0, 100.0)
    assert (s.status, s.measurement_count, s.last_measured) == (StateStatus.CREATED, 0, None)
    assert s.is_coherent(100.999) and s.is_coherent(99.0)  # a clock behind creation counts as young
    assert not s.is_coherent(101.0)  # an age equal to the coherence time is expired
    s.status = StateStatus.DECOHERED
    assert not s.is_coherent(100.0)
    with pytest.raises(TypeError):
        s.is_coherent("now")


def test_create_superposition_weights_and_coherence(clock):
    sm = StateManager(config(default_coherence_time=500.0))
    v = np.ones(3)
    s = run(sm.create_superposition("a", [v, np.zeros(3)], ["x", "y", "z"]))
    assert s.vector is v and s.status is StateStatus.ACTIVE and s.creation_time == clock.t
    assert s.contexts == [("x", 1.0 / 3), ("y", 1.0 / 3), ("z", 1.0 / 3)]
    assert s.coherence_time == 500.0 and sm.states == {"a": s}
    twice = run(sm.create_superposition("b", [v], ["x", "x"], 0.0))
    assert twice.contexts == [("x", 0.5), ("x", 0.5)] and twice.coherence_time == 500.0
    assert run(sm.create_superposition("c", [v], ["x"], 250)).coherence_time == 250.0
    assert run(StateManager().create_superposition("d", [v], ["x"])).coherence_time == 1000.0


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(state_id=1, vectors=[1], contexts=["a"]), TypeError, "Argument 'state_id' has incorrect type"),
        (dict(state_id="a", vectors=[1], contexts=("a",)), TypeError, "Argument 'contexts' has incorrect type"),
        (dict(state_id="a", vectors=(1,), contexts=["a"]), TypeError, "Argument 'vectors' has incorrect type"),
        (dict(state_id="a", vectors=[1], contexts=["a"], coherence_time="x"), TypeError, "expected float"),
    ],
)
def test_create_superposition_refuses_wrong_types_at_the_call(kwargs, error, text):
    with pytest.raises(error, match=text):
        StateManager().create_superposition(**kwargs)  # no coroutine is created


@pytest.mark.parametrize("vectors, contexts, name", [([np.ones(2)], [], "contexts"), ([], ["a"], "vectors")])
def test_empty_contexts_or_vectors_evict_nothing(clock, vectors, contexts, name):
    sm = StateManager(config(max_quantum_states=1))
    run(sm.create_superposition("old", [np.ones(2)], ["a"]))
    with pytest.raises(ValueError, match=name):
        run(sm.create_superposition("new", vectors, contexts))
    assert list(sm.states) == ["old"]


def test_capacity_evicts_the_oldest_by_creation_time(clock):
    sm = StateManager(config(max_quantum_states=2))
    v = np.ones(2)
    a = run(sm.create_superposition("a", [v], ["x"]))
    b = run(sm.create_superposition("b", [v], ["x"]))  # same creation time as a: a was stored first
    run(sm.measure_with_context("a", "x"))  # a recent measurement does not protect a
    clock.t += 0.1
    run(sm.create_superposition("c", [v], ["x"]))
    assert list(sm.states) == ["b", "c"] and a.status is StateStatus.MEASURED  # eviction keeps the status
    # Replacing a stored id takes its own place and evicts nothing else.
    clock.t += 0.1
    c2 = run(sm.create_superposition("c", [v], ["y"]))
    assert sm.states == {"b": b, "c": c2}
    # An updated state counts as the youngest.
    clock.t += 0.1
    sm.update_state("b", v)
    run(sm.create_superposition("d", [v], ["x"]))
    assert list(sm.states) == ["b", "d"]


@pytest.mark.parametrize("cap", [0, 1])
def test_tiny_capacity_keeps_only_the_newest(clock, cap):
    sm = StateManager(config(max_quantum_states=cap))
    for i in range(3):
        clock.t += 1
        run(sm.create_superposition(f"s{i}", [np.ones(1)], ["x"]))
        assert list(sm.states) == [f"s{i}"]


def test_no_capacity_limit_without_a_configuration(clock):
    sm = StateManager()
    for i in range(1100):
        run(sm.create_superposition(str(i), [i], ["x"]))
    assert len(sm.states) == 1100


def test_measure_get_update_and_counts(clock):
    sm = StateManager()
    v = np.arange(3.0)
    s = run(sm.create_superposition("a", [v], ["ctx"], 1000.0))
    assert run(sm.measure_with_context("missing", "ctx")) is None
    clock.t += 0.5
    assert run(sm.measure_with_context("a", "other")) is v  # the context changes nothing
    assert run(sm.measure_with_context("a", "ctx")) is v
    assert (s.status, s.measurement_count, s.last_measured) == (StateStatus.MEASURED, 2, clock.t)
    run(sm.create_superposition("b", [v], ["ctx"], 100.0))
    clock.t += 0.6  # both expired: a at 1100 ms of 1000, b at 600 ms of 100
    assert sm.get_active_count() == sm.get_state_count() == 0 and len(sm.states) == 2
    assert sm.get_coherent_states() == [] and len(sm.states) == 2  # counting removes nothing
    sm.update_state("a", "new")  # revives an expired state still in the table
    assert sm.get_coherent_states() == [s] and s.vector == "new" and s.creation_time == clock.t
    sm.update_state("nobody", v)
    b = sm.states["b"]
    assert sm.get_state("b") is None and "b" not in sm.states and b.status is StateStatus.ACTIVE
    assert sm.get_state("a") is s
    clock.t += 2
    assert run(sm.measure_with_context("a", "ctx")) is None
    assert "a" not in sm.states and s.status is StateStatus.DECOHERED


def test_apply_decoherence_removes_expired_in_table_order(clock):
    sm = StateManager()
    assert run(sm.apply_decoherence()) == []
    for name, ct in [("x", 100.0), ("y", 5000.0), ("z", 100.0), ("w", 5000.0)]:
        run(sm.create_superposition(name, [0], ["c"], ct))
    sm.states["w"].status = StateStatus.DECOHERED  # marked but young: removed as well
    clock.t += 0.1  # exactly the coherence time of x and z
    removed_states = [sm.states[k] for k in ("x", "z", "w")]
    assert run(sm.apply_decoherence()) == ["x", "z", "w"]
    assert list(sm.states) == ["y"] and all(s.status is StateStatus.DECOHERED for s in removed_states)


def test_locked_operations_wait_for_the_lock():
    async def main():
        sm = StateManager()
        await sm._lock.acquire()
        task = asyncio.create_task(sm.create_superposition("a", [1], ["c"]))
        await asyncio.sleep(0)
        assert "a" not in sm.states
        sm._lock.release()
        await task
        assert "a" in sm.states and not sm._lock.locked()
        # A failing body releases the lock too.
        sm.states = []
        with pytest.raises(TypeError):
            await sm.measure_with_context("a", "c")
        assert not sm._lock.locked()

    run(main())


def test_sweep_task_runs_every_interval_and_survives_errors(caplog):
    async def main():
        sm = StateManager(config(decoherence_check_interval=0.01))
        calls = []

        async def sweep():
            calls.append(1)
            if len(calls) == 1:
                raise RuntimeError("boom")
            return []

        sm.apply_decoherence = sweep
        await sm.start()
        task = sm._decoherence_task
        await sm.start()  # still running: no second task
        assert sm._decoherence_task is task
        await asyncio.sleep(0.08)
        await sm.stop()
        assert task.done() and not task.cancelled() and task.result() is None
        assert len(calls) >= 2
        await sm.stop()  # a second stop only logs again

    with caplog.at_level(logging.INFO, logger="lumora.core.keelhold"):
        run(main())
    msgs = [r.getMessage() for r in caplog.records]
    assert "Error in decoherence loop: boom" in msgs
    assert msgs.count("State manager started") == 1 and msgs.count("State manager stopped") == 2


def test_stop_without_start_and_start_then_stop_at_once(caplog):
    async def main():
        sm = StateManager()
        await sm.stop()
        await sm.start()
        await sm.stop()
        assert sm._decoherence_task.done()

    with caplog.at_level(logging.INFO, logger="lumora.core.keelhold"):
        run(main())
    assert [r.getMessage() for r in caplog.records] == [
        "State manager stopped",
        "State manager started",
        "State manager stopped",
    ]


def test_loop_waits_sixty_seconds_without_a_configuration(monkeypatch):
    waits = []

    async def fake_sleep(seconds):
        waits.append(seconds)
        raise asyncio.CancelledError

    async def main():
        monkeypatch.setattr(asyncio, "sleep", fake_sleep)
        assert await StateManager()._decoherence_loop() is None
        assert await StateManager(config(decoherence_check_interval=7))._decoherence_loop() is None

    run(main())
    assert waits == [60, 7]


@pytest.mark.parametrize("interval", ["60", 0, -1.0, math.nan, None])
def test_start_refuses_an_unusable_interval(interval):
    sm = StateManager(config(decoherence_check_interval=interval))
    with pytest.raises(ValueError, match="decoherence_check_interval"):
        run(sm.start())
    assert sm._decoherence_task is None


def test_signatures_and_coroutine_functions():
    for name in (
        "create_superposition",
        "measure_with_context",
        "_evict_oldest_state",
        "start",
        "stop",
        "_decoherence_loop",
        "apply_decoherence",
    ):
        assert asyncio.iscoroutinefunction(getattr(StateManager, name))
    with pytest.raises(TypeError, match="Argument 'state_id'"):
        StateManager().get_state(None)


def test_a_long_sweep_gives_the_loop_turns_and_releases_the_lock_when_stopped(clock):
    class SlowLimit:
        """A coherence time whose comparison takes 50 us (and says the state is stale)."""

        def __gt__(self, age):
            end = time.perf_counter() + 50e-6
            while time.perf_counter() < end:
                pass
            return False

    class Stale:
        __slots__ = ("creation_time", "coherence_time", "status")

        def __init__(self):
            self.creation_time, self.coherence_time, self.status = 0.0, SlowLimit(), StateStatus.ACTIVE

    sm = StateManager()
    sm.states = {i: Stale() for i in range(10000)}  # half a second of sweeping

    async def stopped():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(sm.apply_decoherence(), 0.02)
        return sm._lock.locked()

    locked = run(stopped())
    # Stopped long before the whole table was walked (each turn comes after 10 ms of
    # it, about 200 states), and the lock is free again.
    assert not locked and 0 < 10000 - len(sm.states) < 5000
    left = list(sm.states)
    assert run(sm.apply_decoherence()) == left and sm.states == {}
