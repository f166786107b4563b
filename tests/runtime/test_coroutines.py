"""C++ coroutines behave as Python coroutines under asyncio."""

import asyncio
import collections.abc
import inspect
import time
import warnings

import pytest
from support.loop import Ticker

from lumora import _selftest as st


def test_recognised_as_coroutines():
    assert asyncio.iscoroutinefunction(st.sleep_then)
    assert asyncio.iscoroutinefunction(st.Session.__aenter__)
    coro = st.sleep_then(1)
    assert asyncio.iscoroutine(coro) and isinstance(coro, collections.abc.Coroutine)
    assert not inspect.isawaitable(1) and inspect.isawaitable(coro)
    coro.close()


def test_inspect_recognises_coroutine_functions():
    session = st.Session.__new__(st.Session)
    for f in (st.sleep_then, st.Session.__aenter__, session.__aenter__):
        assert inspect.iscoroutinefunction(f)
        assert not inspect.isgeneratorfunction(f)
    for f in (st.parse, st.json_dumps, st.Widget.make, st.Widget.__init__, st.Widget(2).grow):
        assert not inspect.iscoroutinefunction(f)
    # The function-like attributes inspect reads, consistent with the declared arguments.
    assert st.sleep_then.__code__ is st.sleep_then.__code__
    assert st.sleep_then.__code__.co_name == "sleep_then"
    assert st.sleep_then.__defaults__ == (0.0,) and st.sleep_then.__kwdefaults__ is None
    assert st.parse.__code__.co_flags & inspect.CO_COROUTINE == 0
    assert str(inspect.signature(st.sleep_then)) == "(value, delay=0.0)"
    # Annotations come from the declared kinds, and stay writable as a function's do.
    assert st.sleep_then.__annotations__ == {"delay": float}
    st.sleep_then.__annotations__["value"] = "int"
    assert st.sleep_then.__annotations__ == {"delay": float, "value": "int"}
    with pytest.raises(TypeError, match="__annotations__ must be set to a dict"):
        st.sleep_then.__annotations__ = 1


def test_arguments_checked_before_coroutine_exists():
    with pytest.raises(TypeError, match="Argument 'message' has incorrect type"):
        st.fail_after_sleep(1)


def test_asyncio_run_returns_value():
    assert asyncio.run(st.sleep_then("v", 0.01)) == "v"


def test_exceptions_travel_both_ways():
    with pytest.raises(ValueError, match="boom"):
        asyncio.run(st.fail_after_sleep("boom"))

    async def py_fail():
        await asyncio.sleep(0)
        raise KeyError("k")

    assert asyncio.run(st.catch_error(py_fail())) == "'k'"
    assert asyncio.run(st.catch_error(st.fail_after_sleep("inner"))) == "inner"


def test_awaits_any_awaitable():
    async def py_value():
        await asyncio.sleep(0)
        return "py"

    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_later(0.01, fut.set_result, "future")
        return await st.await_each([py_value(), st.sleep_then("cpp"), fut, asyncio.sleep(0, "sleep")])

    assert asyncio.run(main()) == ["py", "cpp", "future", "sleep"]


def test_gather_create_task_and_return_exceptions():
    async def main():
        task = asyncio.create_task(st.sleep_then(1, 0.01))
        results = await asyncio.gather(task, st.sleep_then(2), st.fail_after_sleep("x"), return_exceptions=True)
        return results

    r = asyncio.run(main())
    assert r[:2] == [1, 2] and isinstance(r[2], ValueError)


def test_concurrent_sleeps_overlap():
    async def main():
        loop = asyncio.get_running_loop()
        t0 = loop.time()
        await asyncio.gather(*(st.sleep_then(i, 0.3) for i in range(10)))
        return loop.time() - t0

    assert asyncio.run(main()) < 2.0  # one after another: 3 s at least


def test_wait_for_timeout_cancels_cpp_coroutine():
    log = []

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(st.record_cancel(5.0, log), 0.05)

    asyncio.run(main())
    assert log == ["CancelledError"]


def test_task_cancel_delivers_cancelled_error_at_await():
    log = []

    async def main():
        task = asyncio.create_task(st.record_cancel(5.0, log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert asyncio.run(main()) is True
    assert log == ["CancelledError"]


def test_uncancelled_run_finishes():
    log = []
    asyncio.run(st.record_cancel(0.0, log))
    assert log == ["finished"]


def test_send_throw_close_protocol():
    coro = st.sleep_then("x", 0.0)
    future = coro.send(None)  # first await: asyncio.sleep(0) yields None
    assert future is None
    with pytest.raises(StopIteration) as e:
        coro.send(None)
    assert e.value.value == "x"
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    coro = st.sleep_then("x", 0.0)
    coro.send(None)
    with pytest.raises(KeyError):
        coro.throw(KeyError("t"))
    coro = st.sleep_then("x", 0.0)
    coro.close()
    coro.close()


def test_async_context_manager():
    async def main():
        async with st.Session() as s:
            assert s.entered and not s.closed
        return s

    assert asyncio.run(main()).closed


def test_run_sync_outside_and_inside_a_loop():
    assert st.run_sync("v", 0.01) == "v"
    assert st.run_sync(2) == 2  # again: no loop left behind by the first run

    async def inside():
        with pytest.raises(RuntimeError, match="This event loop is already running"):
            st.run_sync("x")

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no coroutine was created, so none is left un-awaited
        asyncio.run(inside())


def test_executor_job_keeps_loop_free_and_stops_when_cancelled():
    log = []

    async def main():
        ticks = Ticker(0.01).start()
        assert await st.executor_wait(0.1, log) == "done"
        start = time.perf_counter()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(st.executor_wait(30, log), 0.2)
        assert time.perf_counter() - start < 10  # the job itself runs for 30 s
        await asyncio.sleep(0.1)
        ticks.stop()
        return ticks.count

    assert asyncio.run(main()) >= 10  # the loop kept running beside the jobs
    assert log == ["done", "stopped"]


def test_executor_job_whose_thread_cannot_start_never_runs():
    import concurrent.futures
    import threading

    class NoThreads(concurrent.futures.ThreadPoolExecutor):
        # As the pool does when a thread cannot start: the job is queued, then the start fails.
        def submit(self, fn, *args, **kwargs):
            self.queued = super().submit(fn, *args, **kwargs)
            raise RuntimeError("can't start new thread")

    log = []
    pool = NoThreads(max_workers=1)
    busy = threading.Event()
    concurrent.futures.ThreadPoolExecutor.submit(pool, busy.wait, 10)  # the one worker, taken

    async def main():
        asyncio.get_running_loop().set_default_executor(pool)
        with pytest.raises(RuntimeError, match="can't start new thread"):
            await st.executor_wait(0.0, log)
        busy.set()  # the worker now reaches the queued job
        return await asyncio.wrap_future(pool.queued)

    assert asyncio.run(main()) is None
    assert log == []


def test_abandoned_pending_coroutines_are_collected():
    import gc
    import weakref

    refs = []

    async def start():
        for i in range(1000):
            coro = st.sleep_then(i, 1000.0)
            refs.append(weakref.ref(coro))
            asyncio.get_running_loop().create_task(coro)
        await asyncio.sleep(0)  # each task now waits on its sleep

    loop = asyncio.new_event_loop()
    loop.run_until_complete(start())
    loop.close()  # the pending tasks are abandoned, never cancelled
    del loop
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


def test_never_awaited_coroutine_warns_like_python():
    with pytest.warns(RuntimeWarning, match=r"coroutine 'sleep_then' was never awaited"):
        st.sleep_then(1)
        import gc

        gc.collect()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        st.sleep_then(1).close()  # closed, not abandoned: no warning
        assert asyncio.run(st.sleep_then(2)) == 2


async def longest_stall(awaitable):
    """Runs ``awaitable`` beside a 5 ms ticker; returns (its result or error, the ticker's longest gap)."""
    gaps = [0.0]

    async def tick():
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.005)
            now = time.monotonic()
            gaps[0] = max(gaps[0], now - last)
            last = now

    ticker = asyncio.create_task(tick())
    await asyncio.sleep(0)
    try:
        outcome = await awaitable
    except BaseException as e:  # noqa: BLE001
        outcome = e
    ticker.cancel()
    return outcome, gaps[0]


def test_a_paced_loop_gives_the_loop_turns_and_stops_on_timeout():
    # 600 items of 1 ms: 0.6 s of work, never more than the pacing budget without a turn.
    turns, stall = asyncio.run(longest_stall(st.paced_work(600, 1000)))
    assert turns >= 20 and stall < 0.45
    # Without pacing wait_for could only fire when the whole loop is done (3 s).
    start = time.monotonic()
    outcome, _ = asyncio.run(longest_stall(asyncio.wait_for(st.paced_work(3000, 1000), 0.2)))
    assert isinstance(outcome, TimeoutError) and time.monotonic() - start < 2.5
    # Short work takes no turn at all.
    assert asyncio.run(st.paced_work(100, 0)) == 0


def test_started_tasks_run_in_order_a_slice_at_a_time():
    order = []

    def job(i, micros=2000):
        async def run():
            order.append(i)
            end = time.perf_counter() + micros / 1e6
            while time.perf_counter() < end:
                pass
            return i

        return run

    async def main():
        tasks = await st.start_all([job(i) for i in range(300)], False)
        return await asyncio.gather(*tasks)

    # 300 first steps of 2 ms each: started together they would hold the loop 0.6 s.
    results, stall = asyncio.run(longest_stall(main()))
    assert results == list(range(300)) and order == list(range(300)) and stall < 0.45


def test_starting_stops_at_a_failure_and_a_cancel_stops_the_started():
    def failing(i):
        async def run():
            if i >= 3:
                raise ValueError(f"item {i}")
            return i

        return run

    async def stop_early():
        tasks = await st.start_all([failing(i) for i in range(10000)], True)
        with pytest.raises(ValueError, match="item 3"):
            await asyncio.gather(*tasks)
        return len(tasks)

    assert asyncio.run(stop_early()) < 100

    async def cancelled():
        started = []

        def slow(i):
            async def run():
                started.append(i)
                end = time.perf_counter() + 0.001
                while time.perf_counter() < end:
                    pass
                await asyncio.sleep(30)

            return run

        task = asyncio.ensure_future(st.start_all([slow(i) for i in range(5000)], False))
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.sleep(0)
        pending = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        return len(started), pending

    n_started, pending = asyncio.run(cancelled())
    assert 0 < n_started < 5000 and pending == []


def _run_isolated(code):
    """Runs `code` in a fresh interpreter (a crash must not take pytest with it); returns its result."""
    import subprocess
    import sys

    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_coroutine_creation_failing_for_memory_raises_cleanly():
    # One allocation fails (or three in a row), for each allocation the call makes: the
    # coroutine type made on first use, the object, its name. A half-built coroutine must
    # not be finalized as one never awaited, nor a silent failure abort the interpreter.
    code = """
import _testcapi, sys, warnings
from lumora import _selftest as st
warnings.simplefilter("ignore")
if sys.version_info >= (3, 13):
    # 3.13's own type creation crashes on a failed allocation (in a dict resize while it
    # fills the new type's dict): the coroutine type is made before failures are injected.
    st.sleep_then(1).close()
outcomes = set()
for stop in (1, 3):
    for n in range(60):
        _testcapi.set_nomemory(n, n + stop)
        try:
            coro = st.sleep_then(1)
        except (MemoryError, SystemError) as e:
            coro = type(e).__name__
        finally:
            _testcapi.remove_mem_hooks()
        outcomes.add(coro if isinstance(coro, str) else "made")
        if not isinstance(coro, str):
            coro.close()
print(sorted(outcomes))
"""
    r = _run_isolated(code)
    assert r.returncode == 0, r.stderr[-2000:]
    assert "MemoryError" in r.stdout and "made" in r.stdout
