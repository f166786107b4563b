"""CircuitBatchManager: the job path on a scripted fake job backend (statuses,
errors, hanging calls, None results) and on CirqIonQBackend against the local
IonQ service; the direct path on MockQuantumBackend and a delaying fake."""

import asyncio
import gc
import logging

import pytest
from support.ionq_adapters import clean_ionq_env  # noqa: F401  (autouse)
from support.logs import log_capture

from lumora.backends.backend_manager import MockQuantumBackend
from lumora.backends.mosslink import CirqIonQBackend
from lumora.backends.quantum_backend_interface import CircuitBuilder, ExecutionResult
from lumora.ml.bargepool import CircuitBatchManager, CircuitJob

LOGGER = "lumora.ml.bargepool"
HANG = "hang"


def bell():
    b = CircuitBuilder(2)
    b.h(0)
    b.cnot(0, 1)
    b.measure_all()
    return b.build()


def result(tag):
    return ExecutionResult(counts={"00": 1}, probabilities={"00": 1.0}, metadata={"tag": tag})


async def hang():
    await asyncio.Event().wait()


class Jobs:
    """Job backend without a status check: job i is "job-i"; `results` maps a
    job id to its result, an exception to raise, None, or HANG."""

    def __init__(self, results=None, submit=None):
        self.results = results or {}
        self.submit = submit or {}
        self.calls = []
        self.n = 0

    async def submit_job_async(self, circuit, shots):
        job_id = f"job-{self.n}"
        self.n += 1
        self.calls.append(("submit", job_id, shots))
        outcome = self.submit.get(job_id)
        if outcome == HANG:
            await hang()
        if isinstance(outcome, Exception):
            raise outcome
        return job_id

    async def _play(self, value):
        if value == HANG:
            await hang()
        if isinstance(value, Exception):
            raise value
        return value

    async def get_job_result(self, job_id):
        self.calls.append(("fetch", job_id))
        return await self._play(self.results.get(job_id, result(job_id)))


class CheckedJobs(Jobs):
    """With a status check: `statuses` maps a job id to the texts (or
    exceptions, or HANG) of its successive checks; the last one repeats."""

    def __init__(self, statuses=None, **kw):
        super().__init__(**kw)
        self.statuses = statuses or {}

    async def check_job_status(self, job_id):
        self.calls.append(("check", job_id))
        script = self.statuses.get(job_id, ["completed"])
        value = script.pop(0) if len(script) > 1 else script[0]
        return await self._play(value)


class CancellableJobs(CheckedJobs):
    def __init__(self, cancel_error=None, **kw):
        super().__init__(**kw)
        self.cancel_error = cancel_error

    async def cancel_job(self, job_id):
        self.calls.append(("cancel", job_id))
        if self.cancel_error:
            raise self.cancel_error
        return "ignored"


class Delaying:
    """Direct-path backend: circuit i (its `n_qubits`) sleeps delays[i]; a
    negative delay raises after that long."""

    def __init__(self, delays):
        self.delays = delays
        self.finished = []
        self.cancelled = []

    async def execute_circuit(self, circuit, shots):
        i = circuit.n_qubits
        try:
            await asyncio.sleep(abs(self.delays[i]))
        except asyncio.CancelledError:
            self.cancelled.append(i)
            raise
        if self.delays[i] < 0:
            raise ValueError(f"circuit {i} broke")
        self.finished.append(i)
        return result(i)


class Tagged:
    def __init__(self, n):
        self.n_qubits = n


def run(coro):
    return asyncio.run(coro)


logs = log_capture(LOGGER)


def test_fresh_stats_and_empty_batch(logs):
    backend = CheckedJobs()
    m = CircuitBatchManager(backend, 7.9, 1, 2)
    assert (m.max_batch_size, m.polling_interval, m.timeout) == (7, 1.0, 2.0)
    before = m.get_stats()
    assert before == {
        "circuits_submitted": 0,
        "circuits_completed": 0,
        "active_jobs": 0,
        "total_submission_time_ms": 0.0,
        "total_execution_time_ms": 0.0,
        "avg_submission_ms": 0,
        "avg_execution_ms": 0,
        "avg_total_ms": 0,
    }
    assert type(before["avg_total_ms"]) is int and m._completed_jobs.maxlen == 1000
    assert run(m.execute_batch([])) == []
    assert backend.calls == [] and logs.caplog.records == [] and m.get_stats() == before


def test_job_path_polls_until_done_and_keeps_order(logs):
    backend = CheckedJobs(statuses={"job-0": ["running", "submitted", "completed"], "job-2": ["running", "completed"]})
    m = CircuitBatchManager(backend, polling_interval=0.01)
    circuits = [bell(), bell(), bell()]
    out = run(m.execute_batch(circuits, shots=12.7))
    assert [r.metadata["tag"] for r in out] == ["job-0", "job-1", "job-2"]
    assert [c for c in backend.calls if c[0] == "submit"] == [("submit", f"job-{i}", 12) for i in range(3)]
    assert [j.job_id for j in m._completed_jobs] == ["job-1", "job-2", "job-0"]
    job = m._completed_jobs[0]
    assert isinstance(job, CircuitJob) and job.status == "completed" and job.circuit is circuits[1]
    assert job.complete_time >= job.submit_time and job.error is None
    s = m.get_stats()
    assert (s["circuits_submitted"], s["circuits_completed"], s["active_jobs"]) == (3, 3, 0)
    assert s["avg_total_ms"] == pytest.approx(s["avg_submission_ms"] + s["avg_execution_ms"])
    debug = logs(logging.DEBUG)
    assert debug[0] == "Submitting 3 circuits asynchronously..." and "Polling for 3 job results..." in debug
    assert "Polling progress: 2/3 complete" in debug
    assert logs(logging.INFO)[0].startswith("Batch execution complete: 3 circuits in ")


def test_without_status_check_everything_is_fetched_in_the_first_pass(logs):
    backend = Jobs()
    m = CircuitBatchManager(backend, polling_interval=30)
    assert len(run(m.execute_batch([bell(), bell()]))) == 2
    assert not any(s.startswith("Polling progress") for s in logs(logging.DEBUG))


def test_failed_and_none_jobs_settle_the_rest_then_raise(logs):
    backend = CheckedJobs(statuses={"job-1": ["failed"]}, results={"job-3": None})
    m = CircuitBatchManager(backend, polling_interval=0.01)
    with pytest.raises(RuntimeError, match="^2 out of 4 jobs failed during execution$"):
        run(m.execute_batch([bell()] * 4))
    assert [j.job_id for j in m._completed_jobs] == ["job-0", "job-2"]
    assert {k: j.status for k, j in m._active_jobs.items()} == {"job-1": "failed", "job-3": "failed"}
    assert m.total_circuits_completed == 2
    assert logs(logging.ERROR) == ["Job job-1 failed", "Job job-3 failed", "2/4 jobs failed"]


def test_status_error_is_retried_and_fetch_error_fails(logs):
    backend = CheckedJobs(
        statuses={"job-0": [ConnectionError("blip"), "completed"]}, results={"job-1": KeyError("gone")}
    )
    m = CircuitBatchManager(backend, polling_interval=0.01)
    with pytest.raises(RuntimeError, match="^1 out of 2 jobs failed"):
        run(m.execute_batch([bell(), bell()]))
    assert [j.job_id for j in m._completed_jobs] == ["job-0"]
    assert m._active_jobs["job-1"].status == "submitted"
    assert logs(logging.WARNING) == ["Error checking job job-0: blip", "Error checking job job-1: 'gone'"]


@pytest.mark.parametrize(
    "backend, pending",
    [
        (CheckedJobs(statuses={"job-1": ["running"]}), 1),  # never settles
        (CheckedJobs(statuses={"job-0": [HANG]}), 2),  # status check hangs
        (CheckedJobs(results={"job-1": HANG}), 1),  # fetch hangs
        (Jobs(submit={"job-1": HANG}), 1),  # submission hangs
    ],
)
def test_every_wait_ends_in_the_timeout_error(backend, pending, logs):
    m = CircuitBatchManager(backend, polling_interval=0.05, timeout=0.2)
    with pytest.raises(TimeoutError, match=f"^Batch execution timeout: {pending} jobs incomplete$"):
        run(m.execute_batch([bell(), bell()], timeout=0.0))
    assert all(j.status == "submitted" for j in m._active_jobs.values())
    assert "timeout after" in logs(logging.ERROR)[0]


def test_short_deadline_checks_once_sleeps_once_then_times_out(logs):
    backend = CheckedJobs(statuses={"job-0": ["running"]})
    m = CircuitBatchManager(backend, polling_interval=0.1)
    with pytest.raises(TimeoutError):
        run(m.execute_batch([bell()], timeout=0.05))
    assert [c[0] for c in backend.calls] == ["submit", "check"]
    assert logs(logging.ERROR)[0].endswith("s, 1/1 jobs still pending")
    assert m.total_execution_time_ms == 0.0 and m.total_circuits_submitted == 1


def test_submission_error_passes_through_and_keeps_earlier_jobs(logs):
    backend = Jobs(submit={"job-1": ValueError("bad circuit")})
    m = CircuitBatchManager(backend)
    with pytest.raises(ValueError, match="bad circuit"):
        run(m.execute_batch([bell()] * 3))
    assert list(m._active_jobs) == ["job-0"] and m.total_circuits_submitted == 0


def test_submit_without_waiting_then_wait_for_job_and_status(logs):
    backend = CheckedJobs(statuses={"job-1": ["running", "completed"]})
    m = CircuitBatchManager(backend, polling_interval=0.01)
    ids = run(m.execute_batch([bell(), bell()], wait_for_results=False))
    assert ids == ["job-0", "job-1"] and m.get_job_status("job-1") == "submitted"
    assert logs(logging.INFO)[0].startswith("Batch execution complete: 2 circuits")
    assert run(m.wait_for_job("job-1")).metadata["tag"] == "job-1"
    assert m.get_job_status("job-1") == "completed" and list(m._active_jobs) == ["job-0"]
    assert run(m.wait_for_job("unknown-to-the-table")).metadata["tag"] == "unknown-to-the-table"
    assert m.get_job_status("unknown-to-the-table") is None and m.total_circuits_completed == 2


@pytest.mark.parametrize("timeout", [None, 0, 0.0])
def test_falsy_timeout_uses_the_managers(timeout):
    m = CircuitBatchManager(CheckedJobs(statuses={"job-0": ["running"]}), polling_interval=0.02, timeout=0.05)
    with pytest.raises(TimeoutError):
        run(m.execute_batch([bell()], timeout=timeout))


def test_cancellation_paths(logs):
    plain = CheckedJobs()
    m = CircuitBatchManager(plain)
    run(m.execute_batch([bell()], wait_for_results=False))
    run(m.cancel_job("never-submitted"))
    run(m.cancel_job("job-0"))  # backend without cancel_job: the record is dropped
    assert m._active_jobs == {} and m.get_job_status("job-0") is None

    backend = CancellableJobs()
    m = CircuitBatchManager(backend)
    run(m.execute_batch([bell()] * 3, wait_for_results=False))
    m._active_jobs["job-1"].status = "failed"
    run(m.cancel_all())
    assert [c for c in backend.calls if c[0] == "cancel"] == [("cancel", f"job-{i}") for i in range(3)]
    assert m._active_jobs == {}

    backend = CancellableJobs(cancel_error=NotImplementedError())
    m = CircuitBatchManager(backend)
    run(m.execute_batch([bell()], wait_for_results=False))
    run(m.cancel_job("job-0"))
    assert m._active_jobs == {}
    assert logs(logging.WARNING) == ["Backend cannot cancel job job-0; it goes on at the provider"]

    backend = CancellableJobs(cancel_error=PermissionError("no"))
    m = CircuitBatchManager(backend)
    run(m.execute_batch([bell()] * 2, wait_for_results=False))
    with pytest.raises(PermissionError):
        run(m.cancel_all())
    assert list(m._active_jobs) == ["job-0", "job-1"]


def test_history_keeps_the_last_thousand():
    m = CircuitBatchManager(Jobs())
    run(m.execute_batch([bell()] * 1001))
    assert len(m._completed_jobs) == 1000
    assert m.get_job_status("job-0") is None and m.get_job_status("job-1") == "completed"


def test_base_class_defaults_do_not_select_the_job_path():
    backend = MockQuantumBackend()

    async def main():
        await backend.initialize()
        m = CircuitBatchManager(backend)
        out = await m.execute_batch([bell(), bell()], shots=50, wait_for_results=False)
        return m, out

    m, out = run(main())
    assert [sum(r.counts.values()) for r in out] == [50, 50]
    assert m.get_stats()["circuits_completed"] == 2 and m.get_stats()["circuits_submitted"] == 0


def test_direct_path_keeps_order_cancels_siblings_and_times_out(logs):
    backend = Delaying([0.05, 0.0, 0.02])
    m = CircuitBatchManager(backend)
    out = run(m.execute_batch([Tagged(i) for i in range(3)]))
    assert [r.metadata["tag"] for r in out] == [0, 1, 2] and backend.finished == [1, 2, 0]

    backend = Delaying([5.0, -0.01, 5.0])
    m = CircuitBatchManager(backend)
    with pytest.raises(ValueError, match="circuit 1 broke"):
        run(m.execute_batch([Tagged(i) for i in range(3)]))
    assert sorted(backend.cancelled) == [0, 2]
    assert logs(logging.ERROR) == ["Circuit execution failed: circuit 1 broke"]

    logs.clear()
    backend = Delaying([0.0, 5.0])
    m = CircuitBatchManager(backend, timeout=0.05)
    with pytest.raises(TimeoutError):
        run(m.execute_batch([Tagged(0), Tagged(1)]))
    assert backend.cancelled == [1] and m.total_circuits_completed == 1
    assert logs(logging.ERROR) == ["Batch execution timeout after 0.05s for 2 circuits"]


@pytest.mark.parametrize("how", ["cancel", "timeout"])
def test_a_stopped_direct_batch_leaves_no_unretrieved_future(how):
    backend = Delaying([5.0, 5.0])
    m = CircuitBatchManager(backend, timeout=0.05 if how == "timeout" else 30.0)
    reports = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: reports.append(ctx["message"]))
        task = asyncio.ensure_future(m.execute_batch([Tagged(0), Tagged(1)]))
        if how == "cancel":
            await asyncio.sleep(0.05)
            task.cancel()
        with pytest.raises(asyncio.CancelledError if how == "cancel" else TimeoutError):
            await task
        for _ in range(5):
            await asyncio.sleep(0)
        del task
        gc.collect()

    run(main())
    gc.collect()
    assert sorted(backend.cancelled) == [0, 1] and reports == []


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda m: m.execute_batch((bell(),)), "circuits"),
        (lambda m: m.execute_batch(None), "circuits"),
        (lambda m: m.execute_batch([], shots="10"), "shots"),
        (lambda m: m.execute_batch([], timeout="1"), "timeout"),
        (lambda m: m.wait_for_job(3), "job_id"),
        (lambda m: m.cancel_job(None), "job_id"),
        (lambda m: m.get_job_status(b"x"), "job_id"),
        (lambda m: CircuitBatchManager(None, polling_interval="x"), "polling_interval"),
    ],
)
def test_argument_checks(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(CircuitBatchManager(Jobs()))


def test_job_path_through_cirq_ionq_against_the_local_service(ionq_service):
    ionq_service.delay = 0.15
    backend = CirqIonQBackend(ionq_service.api_key, "simulator")
    m = CircuitBatchManager(backend, polling_interval=0.05, timeout=20)
    out = run(m.execute_batch([bell(), bell(), bell()], shots=200))
    assert len(ionq_service.jobs) == 3 and [r.total_shots for r in out] == [200, 200, 200]
    for r in out:
        assert set(r.counts) <= {"00", "11"} and sum(r.counts.values()) == 200
    assert [j.job_id for j in m._completed_jobs] and m.get_stats()["circuits_completed"] == 3

    ionq_service.delay = 30
    ids = run(m.execute_batch([bell()], wait_for_results=False))
    run(m.cancel_all())
    assert m._active_jobs == {} and ionq_service.jobs[ids[0]]["status"] in ("canceled", "cancelled")


def circuit_of(n_qubits):
    b = CircuitBuilder(n_qubits)
    b.h(0)
    b.measure_all()
    return b.build()


async def with_ticker(awaitable):
    """(outcome or error, seconds taken, longest gap of a 5 ms ticker beside it)."""
    gaps = [0.0]

    async def tick():
        last = asyncio.get_running_loop().time()
        while True:
            await asyncio.sleep(0.005)
            now = asyncio.get_running_loop().time()
            gaps[0] = max(gaps[0], now - last)
            last = now

    ticker = asyncio.create_task(tick())
    await asyncio.sleep(0)
    start = asyncio.get_running_loop().time()
    try:
        outcome = await awaitable
    except Exception as e:
        outcome = e
    taken = asyncio.get_running_loop().time() - start
    ticker.cancel()
    return outcome, taken, gaps[0]


def test_a_long_direct_batch_leaves_the_loop_free_and_keeps_its_order(logs):
    m = CircuitBatchManager(MockQuantumBackend(max_qubits=4))
    # Each circuit costs the loop a fraction of a millisecond: 20000 of them started at
    # once held it for about 7 s, and wait_for's timeout fired only after the whole batch.
    # The bounds leave room for a slow, loaded machine.
    outcome, taken, stall = run(with_ticker(asyncio.wait_for(m.execute_batch([bell()] * 20000, shots=10), 0.3)))
    assert isinstance(outcome, TimeoutError) and taken < 2.0 and stall < 1.0

    circuits = [circuit_of(1 + i % 3) for i in range(600)]
    out, _, stall = run(with_ticker(m.execute_batch(circuits, shots=10)))
    assert [r.metadata["n_qubits"] for r in out] == [1 + i % 3 for i in range(600)] and stall < 1.0
    assert logs(logging.INFO)[-1].startswith("Batch execution complete: 600 circuits in ")


def test_a_batch_of_non_circuits_fails_before_running_it(logs):
    m = CircuitBatchManager(MockQuantumBackend())
    outcome, taken, _ = run(with_ticker(m.execute_batch([0.0] * 100000)))
    assert isinstance(outcome, TypeError) and "QuantumCircuit" in str(outcome) and taken < 1.0
    assert 1 <= len(logs(logging.ERROR)) < 100
