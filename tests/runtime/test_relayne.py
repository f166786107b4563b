"""IonQBackendClientAdapter: end to end with IonQHardwareBackend on the local IonQ
job service, and the job life cycle with a backend that blocks on an Event."""

import asyncio
import logging
import math
import re
import threading

import pytest
from support.logs import log_capture
from support.loop import Ticker

from lumora import _engine as E
from lumora.backends.quantum_backend_interface import ExecutionResult
from lumora.core import GateType, UnifiedCircuit
from lumora.runtime import relayne as R
from lumora.runtime.portcall import BackendClient

LOGGER = "lumora.runtime.relayne"
logs = log_capture(LOGGER)


async def wait_status(adapter, job_id, wanted=("completed", "failed"), timeout=20.0):
    async def poll():
        while (status := await adapter.get_status(job_id)) not in wanted:
            await asyncio.sleep(0.01)
        return status

    return await asyncio.wait_for(poll(), timeout)


async def drain(adapter):
    """Waits for every job task of the adapter (they are held until done)."""
    await asyncio.wait_for(asyncio.gather(*list(adapter._tasks), return_exceptions=True), 10)


def engine_xy(circuit):
    n = circuit.n_qubits
    one = lambda p, q: "".join(p if i == q else "I" for i in range(n))  # noqa: E731
    return (
        [E.expectation(circuit, one("X", q)) for q in range(n)],
        [E.expectation(circuit, one("Y", q)) for q in range(n)],
    )


class Layer:
    """A layer circuit: n_qubits, dict gate records and a parameter map."""

    def __init__(self, n, gates, parameters=None):
        self.n_qubits = n
        self.gates = gates
        if parameters is not None:
            self.parameters = parameters


# ------------------------------------------------------------------ end to end


def test_batch_end_to_end_on_the_local_service(ionq_service):
    pytest.importorskip("cirq_ionq")
    from lumora.backends.trelliqa import IonQHardwareBackend

    backend = IonQHardwareBackend(ionq_service.api_key, poll_interval=0.05, timeout=30)
    bell = UnifiedCircuit(2).add_gate(GateType.H, [0]).add_gate(GateType.CNOT, [0, 1])
    mixed = (
        UnifiedCircuit(3)
        .add_gate(GateType.RY, [0], parameters={"angle": 0.7})
        .add_gate(GateType.RX, [1], parameters={"angle": 1.9})
        .add_gate(GateType.H, [2])
        .add_gate(GateType.RZ, [2], parameters={"angle": 0.9})
        .add_gate(GateType.CNOT, [0, 1])
    )
    layer = Layer(
        2,
        [
            {"type": "RY", "qubit": 0, "param": "a"},
            {"type": "RZ", "qubit": 0, "param": "b"},
            {"type": "encoding"},
            {"type": "CZ", "control": 0, "target": 1},
            {"type": "RX", "qubit": 1, "param": "a"},
        ],
        {"a": 0.4, "b": 1.3},
    )

    async def main():
        adapter = R.IonQBackendClientAdapter(backend, max_workers=3, shots=500)
        job = await adapter.submit_batch([bell, mixed, layer])
        assert await wait_status(adapter, job) == "completed"
        first = await adapter.get_results(job)
        second = await adapter.get_results(job)
        return adapter, job, first, second

    adapter, job, first, second = asyncio.run(main())
    assert re.fullmatch(r"ionq_hw_\d{13}_[0-9a-f]{8}", job)
    assert len(ionq_service.jobs) == 3
    record = adapter._jobs[job]
    assert record.circuits[0] is bell and record.circuits[1] is mixed
    assert set(first[0]["counts"]) <= {"00", "11"}
    for entry, circuit in zip(first, record.circuits):
        counts = entry["counts"]
        assert sum(counts.values()) == 500 and entry["metadata"]["shots"] == 500
        n = circuit.n_qubits
        z = [
            sum(c for k, c in counts.items() if k[q] == "0") / 500
            - sum(c for k, c in counts.items() if k[q] != "0") / 500
            for q in range(n)
        ]
        assert entry["expectations"]["Z"] == pytest.approx(z, abs=1e-12)
        x, y = engine_xy(circuit)
        assert entry["expectations"]["X"] == pytest.approx(x, abs=1e-12)
        assert entry["expectations"]["Y"] == pytest.approx(y, abs=1e-12)
    # The layer circuit's Y on qubit 0 is not zero, so Y really comes from the state.
    assert abs(first[2]["expectations"]["Y"][0]) > 0.1
    assert [e["counts"] for e in first] == [e["counts"] for e in second]
    assert [e["expectations"] for e in first] == [e["expectations"] for e in second]


def test_failing_service_fails_the_job_with_the_backend_error(ionq_service, caplog, logs):
    pytest.importorskip("cirq_ionq")
    from lumora.backends.trelliqa import IonQHardwareBackend

    ionq_service.fail = True
    backend = IonQHardwareBackend(ionq_service.api_key, poll_interval=0.05, timeout=30)
    circuits = [UnifiedCircuit(1).add_gate(GateType.X, [0]) for _ in range(2)]

    async def main():
        adapter = R.IonQBackendClientAdapter(backend)
        job = await adapter.submit_batch(circuits)
        assert await wait_status(adapter, job) == "failed"
        with pytest.raises(RuntimeError, match=rf"^Job {job} failed: Failed to execute circuit \d/2: "):
            await adapter.get_results(job)
        return adapter._jobs[job]

    record = asyncio.run(main())
    assert record.completed_at >= record.submitted_at > 0
    assert ionq_service.api_key not in record.error
    assert all(ionq_service.api_key not in r.getMessage() for r in caplog.records)
    failed = [r for r in logs.records if r.levelno == logging.ERROR]
    assert failed and failed[-1].exc_info is not None


# ------------------------------------------------------------------ life cycle with a blocking backend


class BlockingBackend:
    """execute_batch waits for `release`; `started` is set once it runs."""

    target = "blocking"

    def __init__(self, error=None):
        self.started = threading.Event()
        self.release = threading.Event()
        self.error = error
        self.calls = []

    def execute_batch(self, circuits, shots=1000, parameters=None, max_workers=None, use_parallel=True):
        self.calls.append(
            {
                "circuits": circuits,
                "shots": shots,
                "max_workers": max_workers,
                "use_parallel": use_parallel,
                "thread": threading.get_ident(),
            }
        )
        self.started.set()
        assert self.release.wait(10)
        if self.error is not None:
            raise self.error
        return [
            ExecutionResult(
                counts={"0" * c.n_qubits: shots}, probabilities={}, total_shots=shots, metadata={"index": i}
            )
            for i, c in enumerate(circuits)
        ]


async def started(backend):
    assert await asyncio.to_thread(backend.started.wait, 10)


def test_loop_keeps_running_while_a_batch_blocks():
    backend = BlockingBackend()
    circuit = UnifiedCircuit(1).add_gate(GateType.H, [0])

    async def main():
        adapter = R.IonQBackendClientAdapter(backend, max_workers=4.9, shots=64.0)
        job = await adapter.submit_batch([circuit])
        # Nothing ran yet: the task starts when the caller yields.
        assert await adapter.get_status(job) == "submitted"
        assert adapter.get_stats() == {
            "total_jobs": 1,
            "active_jobs": 0,
            "completed_jobs": 0,
            "failed_jobs": 0,
            "cancelled_jobs": 0,
        }
        ticks = Ticker(0.005).start()
        await started(backend)
        assert await adapter.get_status(job) == "running"
        assert adapter.get_stats()["active_jobs"] == 1
        before = ticks.count
        await asyncio.sleep(0.1)
        assert ticks.count - before >= 3  # the loop is free while the batch waits
        with pytest.raises(RuntimeError, match=rf"^Job {job} not completed yet \(status: running\)$"):
            await adapter.get_results(job)
        backend.release.set()
        assert await wait_status(adapter, job) == "completed"
        ticks.stop()
        await drain(adapter)
        assert adapter._tasks == set()
        return adapter, job, await adapter.get_results(job)

    adapter, job, results = asyncio.run(main())
    call = backend.calls[0]
    assert (call["shots"], call["max_workers"], call["use_parallel"]) == (64, 4, True)
    assert call["thread"] != threading.get_ident()
    assert results == [
        {
            "expectations": {"Z": [1.0], "X": [pytest.approx(1.0)], "Y": [pytest.approx(0.0)]},
            "counts": {"0": 64},
            "metadata": {"index": 0},
        }
    ]
    # Cancelling a finished job changes nothing.
    asyncio.run(adapter.cancel_job(job))
    assert adapter._jobs[job].status == "completed"


def test_cancel_before_start_never_runs_the_batch():
    backend = BlockingBackend()

    async def main():
        adapter = R.IonQBackendClientAdapter(backend)
        job = await adapter.submit_batch([UnifiedCircuit(1)])
        await adapter.cancel_job(job)
        await drain(adapter)
        assert await adapter.get_status(job) == "cancelled"
        with pytest.raises(RuntimeError, match=r"not completed yet \(status: cancelled\)"):
            await adapter.get_results(job)
        return adapter

    adapter = asyncio.run(main())
    assert backend.calls == []
    assert adapter.get_stats()["cancelled_jobs"] == 1


def test_cancel_while_running_keeps_the_job_cancelled():
    backend = BlockingBackend()

    async def main():
        adapter = R.IonQBackendClientAdapter(backend)
        job = await adapter.submit_batch([UnifiedCircuit(2)])
        await started(backend)
        await adapter.cancel_job(job)
        backend.release.set()
        await drain(adapter)
        return adapter._jobs[job]

    record = asyncio.run(main())
    assert record.status == "cancelled" and record.results is None
    assert len(backend.calls) == 1


def test_batch_error_is_recorded_and_logged_with_traceback(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    backend = BlockingBackend(error=RuntimeError("Failed to execute circuit 1/1: boom"))
    backend.release.set()

    async def main():
        adapter = R.IonQBackendClientAdapter(backend)
        job = await adapter.submit_batch([UnifiedCircuit(1)])
        assert await wait_status(adapter, job) == "failed"
        with pytest.raises(RuntimeError, match=f"^Job {job} failed: Failed to execute circuit 1/1: boom$"):
            await adapter.get_results(job)
        return job

    job = asyncio.run(main())
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert errors[-1].getMessage() == f"Job {job} failed: Failed to execute circuit 1/1: boom"
    assert errors[-1].exc_info is not None


def test_task_cancelled_marks_the_job_failed_and_propagates():
    backend = BlockingBackend()

    async def main():
        adapter = R.IonQBackendClientAdapter(backend)
        job = await adapter.submit_batch([UnifiedCircuit(1)])
        (task,) = adapter._tasks
        await started(backend)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        backend.release.set()
        return adapter._jobs[job]

    record = asyncio.run(main())
    assert record.status == "failed" and "CancelledError" in record.error


def test_record_removed_before_its_task_starts():
    backend = BlockingBackend()

    async def main():
        adapter = R.IonQBackendClientAdapter(backend)
        job = await adapter.submit_batch([UnifiedCircuit(1)])
        await adapter.cancel_job(job)
        adapter._jobs[job].completed_at -= 1.0
        adapter.cleanup_old_jobs(0)
        assert await adapter.get_status(job) == "not_found"
        tasks = list(adapter._tasks)
        await drain(adapter)
        return tasks

    tasks = asyncio.run(main())
    assert backend.calls == [] and tasks[0].exception() is None


def test_cleanup_keeps_live_and_unfinished_records():
    backend = BlockingBackend()
    backend.release.set()

    async def main():
        adapter = R.IonQBackendClientAdapter(backend)
        done = await adapter.submit_batch([UnifiedCircuit(1)])
        await wait_status(adapter, done)
        bad = await adapter.submit_batch([object()])
        backend.release.clear()
        backend.started.clear()
        running = await adapter.submit_batch([UnifiedCircuit(1)])
        await started(backend)
        zero = await adapter.submit_batch([5])
        adapter._jobs[zero].completed_at = 0.0
        for job in (done, bad):
            adapter._jobs[job].completed_at -= 5.0
        adapter.cleanup_old_jobs(3)
        left = set(adapter._jobs)
        backend.release.set()
        await drain(adapter)
        return left, running, zero

    left, running, zero = asyncio.run(main())
    assert left == {running, zero}


def test_empty_batch_and_unknown_ids():
    async def main():
        adapter = R.IonQBackendClientAdapter(BlockingBackend())
        adapter.trapline.release.set()
        job = await adapter.submit_batch([])
        assert await wait_status(adapter, job) == "completed"
        assert await adapter.get_results(job) == []
        assert await adapter.get_status("nope") == "not_found"
        assert await adapter.cancel_job("nope") is None
        with pytest.raises(ValueError, match="^Job nope not found$"):
            await adapter.get_results("nope")

    asyncio.run(main())


def test_argument_rules():
    adapter = R.IonQBackendClientAdapter(BlockingBackend(), shots=1024.0)
    assert adapter.shots == 1024 and type(adapter.shots) is int
    assert isinstance(adapter, BackendClient) and adapter._jobs == {}
    with pytest.raises(TypeError, match="'max_workers'"):
        R.IonQBackendClientAdapter(BlockingBackend(), max_workers="4")
    with pytest.raises(TypeError, match="'circuits'"):
        adapter.submit_batch((UnifiedCircuit(1),))
    with pytest.raises(TypeError, match="'job_id'"):
        adapter.get_status(None)
    with pytest.raises(TypeError, match="'max_age_seconds'"):
        adapter.cleanup_old_jobs("1")
    ids = {adapter._generate_job_id() for _ in range(50)}
    assert len(ids) == 50 and all(re.fullmatch(r"ionq_hw_\d{13}_[0-9a-f]{8}", i) for i in ids)


# ------------------------------------------------------------------ conversion

RY_A = {"type": "RY", "qubit": 0, "param": "a"}


def test_layer_circuit_translation(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    adapter = R.IonQBackendClientAdapter(BlockingBackend())
    layer = Layer(
        3,
        [
            RY_A,
            {"type": "CNOT", "control": 0, "target": 1},
            {"type": "encoding"},
            {"type": "RX", "qubit": 1, "param": "b"},
            {"type": "CZ", "control": 2, "target": 0},
            {"type": "SWAP", "control": 1, "target": 2},
            {"type": "H", "qubit": 0},
            {"type": "RZ", "qubit": 2, "param": "a"},
        ],
        {"a": 0.25, "b": -1.5},
    )
    out = adapter._convert_to_weavex(layer)
    assert [(g.gate_type, g.targets, g.parameters) for g in out.gates] == [
        (GateType.RY, [0], {"angle": 0.25}),
        (GateType.CNOT, [0, 1], None),
        (GateType.RX, [1], {"angle": -1.5}),
        (GateType.CZ, [2, 0], None),
        (GateType.SWAP, [1, 2], None),
        (GateType.H, [0], None),
        (GateType.RZ, [2], {"angle": 0.25}),
    ]
    messages = [r.getMessage() for r in caplog.records]
    assert "Converting circuit with 3 qubits, 8 gates" in messages
    assert "Circuit parameters: ['a', 'b']" in messages
    assert (
        "Gate types seen: {'RY': 1, 'CNOT': 1, 'encoding': 1, 'RX': 1, 'CZ': 1, 'SWAP': 1, 'H': 1, 'RZ': 1}" in messages
    )
    assert "Converted circuit has 7 gates" in messages
    unified = UnifiedCircuit(2)
    assert adapter._convert_to_weavex(unified) is unified


@pytest.mark.parametrize(
    "circuit, error, message",
    [
        (Layer(2, [{"type": "FOO", "qubit": 0}]), ValueError, "Unknown gate type: 'FOO'"),
        (Layer(2, [{"type": "ry", "qubit": 0, "param": "a"}], {"a": 1.0}), ValueError, "Unknown gate type: 'ry'"),
        (Layer(2, [{"qubit": 0}]), ValueError, "Unknown gate type: ''"),
        (Layer(2, [{"type": "H"}]), ValueError, "H gate has no qubit"),
        (Layer(2, [{"type": "RY", "qubit": 0}], {"a": 1.0}), ValueError, "RY gate has no parameter name"),
        (Layer(2, [{"type": "RY", "qubit": 0, "param": "z"}], {"a": 1.0}), ValueError, "'z' is not in"),
        (Layer(2, [RY_A]), ValueError, "the circuit has no parameters"),
        (Layer(5, [RY_A], {"a": float("nan")}), ValueError, "Invalid parameter value for RY gate: a=nan"),
        (Layer(1, [RY_A], {"a": float("inf")}), ValueError, "Invalid parameter value for RY gate: a=inf"),
        (Layer(2, [{"type": "CNOT", "control": 0, "target": None}]), ValueError, "needs both control and target"),
        (Layer(2, [{"type": "SWAP", "target": 1}]), ValueError, "needs both control and target"),
        (Layer(2, [{"type": "X", "qubit": 2}]), ValueError, r"Qubit indices must be in range \[0, 2\)"),
        (Layer(0, []), ValueError, "Circuit must have at least 1 qubit"),
        (Layer(2, [["H", 0]]), AttributeError, "get"),
        (Layer(2, [{"type": "H", "qubit": 0, "param": "a"}]), AttributeError, "parameters"),
        (5, TypeError, "Cannot convert int to UnifiedCircuit. Expected UnifiedCircuit or QuantumCircuit"),
    ],
)
def test_conversion_errors_fail_the_batch(circuit, error, message, caplog):
    backend = BlockingBackend()
    adapter = R.IonQBackendClientAdapter(backend)
    with pytest.raises(error, match=message):
        adapter._convert_to_weavex(circuit)

    async def main():
        given = [UnifiedCircuit(1), circuit]
        job = await adapter.submit_batch(given)
        assert await adapter.get_status(job) == "failed"
        record = adapter._jobs[job]
        assert record.circuits is given and adapter._tasks == set()
        with pytest.raises(RuntimeError, match=f"^Job {job} failed: Circuit conversion failed: "):
            await adapter.get_results(job)
        return record

    record = asyncio.run(main())
    assert record.error.startswith("Circuit conversion failed: ")
    assert backend.calls == []


# ------------------------------------------------------------------ expectations


@pytest.fixture
def adapter():
    return R.IonQBackendClientAdapter(BlockingBackend())


@pytest.mark.parametrize(
    "counts, shots, bases, expected",
    [
        ({"00": 512, "11": 512}, 1024, ["Z"], {"Z": [0.0, 0.0]}),
        ({"01": 1024}, 1024.0, ["Z"], {"Z": [1.0, -1.0]}),
        ({"01": 3, "1": 1}, 4, ["Z"], {"Z": [0.5, -0.75]}),  # a short key leaves qubit 1 alone
        ({"0": 10}, 5, ["Z", "W"], {"Z": [1.0], "W": [1.0]}),  # clamped; other bases give Z
        ({}, 0, ["Z", "X", "Y"], {"Z": [], "X": [], "Y": []}),
        ({"0": 1}, 1, ["X", "Z", "X"], {"X": [math.nan], "Z": [1.0]}),
    ],
)
def test_z_from_counts(adapter, counts, shots, bases, expected):
    got = adapter._extract_expectations(counts, shots, bases)
    assert list(got) == list(expected)
    for basis, values in expected.items():
        assert got[basis] == pytest.approx(values, nan_ok=True)


def test_x_and_y_come_from_the_circuit_state(adapter):
    circuit = (
        UnifiedCircuit(2)
        .add_gate(GateType.RY, [0], parameters={"angle": 0.6})
        .add_gate(GateType.RX, [1], parameters={"angle": -1.1})
    )
    got = adapter._extract_expectations({"00": 7, "10": 3}, 10, ["Z", "X", "Y"], circuit)
    assert got["X"] == pytest.approx([math.sin(0.6), 0.0], abs=1e-12)
    assert got["Y"] == pytest.approx([0.0, math.sin(1.1)], abs=1e-12)
    # Same every time; no circuit or one the engine cannot run gives NaN.
    assert adapter._extract_expectations({"00": 7, "10": 3}, 10, ["X", "Y"], circuit) == {k: got[k] for k in "XY"}
    symbolic = UnifiedCircuit(2).add_gate(GateType.RY, [0], parameters={"angle": "t"})
    for c in (None, symbolic, UnifiedCircuit(3)):
        got = adapter._extract_expectations({"00": 1}, 1, ["X", "Y"], c)
        assert all(math.isnan(v) for v in got["X"] + got["Y"])


def test_format_results_bases_and_errors(adapter):
    plain = UnifiedCircuit(1)
    custom = UnifiedCircuit(1)
    custom.measurement_bases = ["Z"]
    results = [ExecutionResult(counts={"1": 4}, probabilities={}, total_shots=4, metadata={"k": i}) for i in range(3)]
    out = adapter._format_results(results, [custom, plain])
    assert out[0]["expectations"] == {"Z": [-1.0]}
    assert out[1]["expectations"]["X"] == pytest.approx([0.0]) and list(out[1]["expectations"]) == ["Z", "X", "Y"]
    assert math.isnan(out[2]["expectations"]["X"][0])
    assert out[2]["counts"] is results[2].counts and out[2]["metadata"] is results[2].metadata
    custom.measurement_bases = ("Z",)
    with pytest.raises(TypeError, match="'measurement_bases'"):
        adapter._format_results(results, [custom])
    with pytest.raises(ZeroDivisionError):
        adapter._extract_expectations({"0": 1}, 0, ["Z"])
    with pytest.raises(TypeError, match="'counts'"):
        adapter._extract_expectations(type("D", (dict,), {})(), 1, ["Z"])
    with pytest.raises(TypeError, match="bitstrings"):
        adapter._extract_expectations({0: 1}, 1, ["Z"])
