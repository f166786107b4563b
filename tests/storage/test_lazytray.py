"""AsyncBuffer: non-blocking push with drop counting, waiting pop, stats."""

import queue
import threading
import time

import pytest

from lumora.storage.lazytray import AsyncBuffer

WARN = "\u26a0\ufe0f  "


def test_capacity_drop_and_stats(capsys):
    b = AsyncBuffer(2)
    assert [b.push("a"), b.push("b"), b.push("c")] == [True, True, False]
    assert b.dropped_count == 1 and b.is_full() and len(b) == 2
    s = b.stats()
    assert list(s) == [
        "name",
        "size",
        "maxsize",
        "pushed",
        "popped",
        "dropped",
        "drop_rate",
        "utilization",
        "uptime_seconds",
    ]
    assert (s["size"], s["pushed"], s["dropped"], s["utilization"]) == (2, 2, 1, 1.0)
    assert s["drop_rate"] == pytest.approx(1 / 3)
    # FIFO, and the dropped item never comes out
    assert [b.pop(0), b.pop(0), b.pop(0)] == ["a", "b", None]
    assert b.popped_count == 2
    assert capsys.readouterr().out == ""


def test_every_hundredth_drop_prints_one_line(capsys):
    b = AsyncBuffer(1, name="metrics")
    b.push(0)
    for _ in range(99):
        b.push(1)
    assert capsys.readouterr().out == ""
    b.push(1)
    assert capsys.readouterr().out == WARN + "metrics: Buffer full, dropped 100 items\n"
    for _ in range(200):
        b.push(1)
    assert capsys.readouterr().out.splitlines() == [
        WARN + "metrics: Buffer full, dropped 200 items",
        WARN + "metrics: Buffer full, dropped 300 items",
    ]


def test_fresh_buffer_and_names():
    s = AsyncBuffer().stats()
    assert s["drop_rate"] == 0 and type(s["drop_rate"]) is int
    assert (s["utilization"], s["size"], s["maxsize"], s["name"]) == (0.0, 0, 10000, "lazytray")
    assert AsyncBuffer(name="").name == "lazytray"
    assert AsyncBuffer(5.9).maxsize == 5
    assert isinstance(AsyncBuffer(3).queue, queue.Queue)
    # an unbounded queue never drops and reports no utilization
    u = AsyncBuffer(0)
    assert all(u.push(i) for i in range(50)) and not u.is_full()
    assert u.stats()["utilization"] == 0.0


@pytest.mark.parametrize(
    "call",
    [
        lambda: AsyncBuffer("5"),
        lambda: AsyncBuffer(name=b"x"),
        lambda: AsyncBuffer(name=type("S", (str,), {})("x")),
        lambda: AsyncBuffer(3).pop("1"),
        lambda: AsyncBuffer(3).pop(timeout=[]),
    ],
)
def test_argument_types(call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call()


def test_pop_timeouts_and_waiting():
    b = AsyncBuffer(4)
    t0 = time.monotonic()
    assert b.pop(timeout=0.2) is None
    assert 0.15 < time.monotonic() - t0 < 10  # a timeout that is not honoured blocks for ever
    for bad in (-1, float("nan")):  # NaN would make the queue spin for ever
        with pytest.raises(ValueError, match="non-negative"):
            b.pop(bad)
    # a waiting pop releases the GIL: another thread keeps running and its push wakes it
    got = []
    t = threading.Thread(target=lambda: got.append(b.pop()))
    t.start()
    spins = 0
    deadline = time.monotonic() + 0.2
    while time.monotonic() < deadline:
        spins += 1
    b.push({"row": 1})
    t.join(5)
    assert got == [{"row": 1}] and spins > 1000


def test_clear_keeps_counters():
    b = AsyncBuffer(10)
    for i in range(5):
        b.push(i)
    b.pop()
    b.clear()
    assert b.is_empty()
    s = b.stats()
    assert (s["pushed"], s["popped"], s["size"]) == (5, 1, 0)


def test_concurrent_producers_lose_no_count():
    b = AsyncBuffer(1000)

    def produce():
        for i in range(2000):
            b.push(i)

    threads = [threading.Thread(target=produce) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert b.pushed_count == 1000 and b.dropped_count == 7000 and len(b) == 1000


def test_queue_errors_other_than_full_reach_the_caller():
    b = AsyncBuffer(3)

    class Broken:
        def put_nowait(self, item):
            raise RuntimeError("boom")

    b.queue = Broken()
    with pytest.raises(RuntimeError, match="boom"):
        b.push(1)
    assert b.pushed_count == 0 and b.dropped_count == 0


def put_nowait_outcome(q, item):
    try:
        q.put_nowait(item)
        return True
    except queue.Full:
        return False


# Capacities given to the constructor, and values set on the queue afterwards
# (which the buffer's push reads as queue.Queue does).
@pytest.mark.parametrize(
    "given, later",
    [
        (0, None),
        (-1, None),
        (1, None),
        (2, None),
        (2**31, None),
        (2**63 - 1, None),
        (2**63, None),
        (2**64, None),
        (10**30, None),
        (-(2**63), None),
        (-(2**64), None),
        (3, 1.5),
        (3, 2**70),
        (3, -(2**70)),
    ],
)
def test_push_agrees_with_put_nowait(given, later):
    b = AsyncBuffer(maxsize=given)
    q = queue.Queue(maxsize=given)
    if later is not None:
        b.queue.maxsize = later
        q.maxsize = later
    got = [b.push(i) for i in range(3)]
    assert got == [put_nowait_outcome(q, i) for i in range(3)]
    assert len(b) == q.qsize() and b.is_full() == q.full()
    assert b.pushed_count == got.count(True) and b.dropped_count == got.count(False)
    assert [b.pop(timeout=0) for _ in range(got.count(True))] == [i for i in range(3) if got[i]]


@pytest.mark.skipif(not hasattr(queue.Queue, "shutdown"), reason="queue.Queue.shutdown is new in Python 3.13")
def test_push_after_queue_shutdown_agrees_with_put_nowait():
    b, q = AsyncBuffer(5), queue.Queue(5)
    b.push(0)
    q.put_nowait(0)
    b.queue.shutdown()
    q.shutdown()
    with pytest.raises(queue.ShutDown):
        q.put_nowait(1)
    with pytest.raises(queue.ShutDown):
        b.push(1)
    assert (b.pushed_count, b.dropped_count, len(b)) == (1, 0, 1)
