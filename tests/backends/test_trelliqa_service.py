"""IonQHardwareBackend end to end: the real cirq-ionq SDK against the local IonQ
job service (tests/support/ionq_service.py) on 127.0.0.1."""

import logging
import time

import numpy as np
import pytest

pytest.importorskip("cirq_ionq")

from support.loop import Ticker, abandon  # noqa: E402

from lumora import _engine as E  # noqa: E402
from lumora.backends import trelliqa as T  # noqa: E402
from lumora.core import GateType, UnifiedCircuit  # noqa: E402

LOGGER = "lumora.backends.trelliqa"
SHOTS = 2000
# Five standard deviations of a frequency estimated from SHOTS samples.
TOLERANCE = 5 * np.sqrt(0.25 / SHOTS)


class PollingService:
    """The SDK's own Job handed back by `run` (the polling path): status over
    HTTP from the service, results as a cirq.Result."""

    def __init__(self, service):
        self._service = service

    def run(self, circuit, repetitions, name):
        return _Job(self._service.create_job(circuit=circuit, repetitions=repetitions, name=name))


class _Job:
    def __init__(self, job):
        self._job = job

    def job_id(self):
        return self._job.job_id()

    def status(self):
        return self._job.status()

    def results(self):
        return self._job.results().to_cirq_result()


@pytest.fixture
def backend(ionq_service):
    return T.IonQHardwareBackend(ionq_service.api_key, poll_interval=0.05, timeout=30)


class RunOnlyService:
    """A service with only `run` (the immediate path: a cirq.Result back)."""

    def __init__(self, service):
        self._service = service

    def run(self, circuit, repetitions, name):
        return self._service.run(circuit=circuit, repetitions=repetitions, name=name)


@pytest.fixture(params=["sdk", "immediate", "polling"])
def service_kind(request, backend):
    """sdk: cirq-ionq's Service as is (it has create_job, so execute polls)."""
    if request.param == "polling":
        backend.service = PollingService(backend.service)
    elif request.param == "immediate":
        backend.service = RunOnlyService(backend.service)
    return request.param


def parameterised():
    return (
        UnifiedCircuit(3)
        .add_gate(GateType.RY, [0], parameters={"angle": "theta"})
        .add_gate(GateType.RX, [1], parameters={"angle": "phi"})
        .add_gate(GateType.CNOT, [0, 1])
        .add_gate(GateType.H, [2])
        .add_gate(GateType.RZ, [2], parameters={"angle": "lam"})
        .add_gate(GateType.Y, [1])
        .add_gate(GateType.Z, [0])
        .add_gate(GateType.RX, [2], parameters={"angle": 1.1})
        .add_gate(GateType.CNOT, [2, 0])
    )


VALUES = {"theta": 0.7, "phi": 1.9, "lam": 0.4}


def assert_distribution(result, circuit):
    exact = np.asarray(E.probabilities(circuit))
    n = circuit.n_qubits
    got = np.zeros(2**n)
    for bits, p in result.probabilities.items():
        got[int(bits, 2)] = p
    assert np.max(np.abs(got - exact)) < TOLERANCE, (got, exact)
    assert sum(result.counts.values()) == result.total_shots == SHOTS


@pytest.mark.parametrize("native", [True, False])
def test_bell_and_parameterised_circuit_match_the_engine(backend, service_kind, native):
    backend.use_native_gates = native
    bell = UnifiedCircuit(2).add_gate(GateType.H, [0]).add_gate(GateType.CNOT, [0, 1])
    r = backend.execute(bell, shots=SHOTS)
    assert set(r.counts) <= {"00", "11"}
    assert_distribution(r, bell)

    circuit = parameterised()
    r = backend.execute(circuit, shots=SHOTS, parameters=VALUES)
    assert_distribution(r, circuit.bind_parameters(VALUES))
    assert r.metadata["use_native_gates"] is native and r.metadata["num_qubits"] == 3
    assert (service_kind != "immediate") == (backend.get_job_history() != [])
    if service_kind == "sdk":  # the service's own job id
        assert r.metadata["job_id"] == backend.get_job_history()[-1]


def test_native_cz_and_bit_order(backend, ionq_service):
    # Qubit 0 is the leftmost character; idle qubits are measured too.
    r = backend.execute(UnifiedCircuit(3).add_gate(GateType.X, [0]), shots=50)
    assert r.counts == {"100": 50}
    circuit = (
        UnifiedCircuit(3)
        .add_gate(GateType.H, [0])
        .add_gate(GateType.H, [2])
        .add_gate(GateType.CZ, [0, 2])
        .add_gate(GateType.H, [2])
    )
    assert_distribution(backend.execute(circuit, shots=SHOTS), circuit)
    sent = list(ionq_service.jobs.values())[-1]
    assert sent["gateset"] == "native"


def test_gate_the_sdk_cannot_serialise_fails_wrapped(backend, ionq_service):
    backend.use_native_gates = False
    circuit = UnifiedCircuit(2).add_gate(GateType.CZ, [0, 1])
    with pytest.raises(RuntimeError, match="^Failed to execute on IonQ: .*cannot be serialized"):
        backend.execute(circuit, shots=10)
    assert ionq_service.jobs == {}


@pytest.mark.parametrize(
    "control, immediate, polling",
    [
        ("fail", "Job failed. Error message: ", "failed"),
        ("cancel", "Instead had status: canceled", "canceled"),
    ],
)
def test_failed_and_cancelled_jobs(backend, service_kind, ionq_service, control, immediate, polling):
    setattr(ionq_service, control, True)
    with pytest.raises(RuntimeError) as info:
        backend.execute(UnifiedCircuit(1).add_gate(GateType.H, [0]), shots=10)
    text = str(info.value)
    assert text.startswith("Failed to execute on IonQ: ")
    if service_kind != "immediate":
        job_id = backend.get_job_history()[0]
        assert text == f"Failed to execute on IonQ: Job {job_id} {polling}"
    else:
        assert immediate in text


def test_polling_timeout_and_late_completion(backend, ionq_service):
    backend.service = PollingService(backend.service)
    ionq_service.delay = 3.0
    backend.timeout = 0
    with pytest.raises(RuntimeError, match="did not complete within 0s"):
        backend.execute(UnifiedCircuit(1).add_gate(GateType.X, [0]), shots=10)

    # Finished during the last sleep: the poll past the deadline still reads it.
    ionq_service.delay = 0.3
    backend.timeout = 1
    backend.poll_interval = 1.5
    r = backend.execute(UnifiedCircuit(1).add_gate(GateType.X, [0]), shots=10)
    assert r.counts == {"1": 10} and r.metadata["queue_time_seconds"] >= 1.5


def test_wrong_key_is_refused_and_never_logged(ionq_service, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    wrong = "wrong-key-abcdef"
    backend = T.IonQHardwareBackend(wrong, poll_interval=0.05)
    with pytest.raises(RuntimeError, match="^Failed to execute on IonQ: "):
        backend.execute(UnifiedCircuit(1).add_gate(GateType.X, [0]), shots=10)
    assert all(wrong not in r.getMessage() for r in caplog.records)


def test_api_key_stays_out_of_logs_and_results(backend, ionq_service, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    r = backend.execute(UnifiedCircuit(2).add_gate(GateType.H, [1]), shots=10)
    visible = [rec.getMessage() for rec in caplog.records] + [repr(r), repr(backend), repr(backend.get_backend_info())]
    assert all(ionq_service.api_key not in text for text in visible)


def test_parallel_batch_runs_jobs_concurrently(backend, service_kind, ionq_service):
    ionq_service.delay = 0.5
    circuits = [UnifiedCircuit(2).add_gate(GateType.X, [i % 2]) for i in range(10)]
    results = backend.execute_batch(circuits, shots=20)
    assert [r.counts for r in results] == [{"10": 20} if i % 2 == 0 else {"01": 20} for i in range(10)]
    assert len(ionq_service.jobs) == 10
    # One after another, each job is created only once the one before has finished.
    finish = sorted(job["_deadline"] for job in ionq_service.jobs.values())
    created = [t - ionq_service.delay for t in finish]
    assert any(created[i + 1] < finish[i] for i in range(9)), "no two jobs ran at the same time"


def test_qpu_device_target_reaches_the_service(ionq_service):
    # cirq-ionq only takes "qpu" or "simulator" as a default target; the device goes with each run.
    backend = T.IonQHardwareBackend(ionq_service.api_key, "qpu.aria-1", use_native_gates=False)
    result = backend.execute(UnifiedCircuit(2).add_gate(GateType.X, 0), shots=100)
    assert result.counts == {"10": 100}
    assert [job["backend"] for job in ionq_service.jobs.values()] == ["qpu.aria-1"]


# ------------------------------------------------------------------ time limits and the event loop


def closed_port_url():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


@pytest.mark.parametrize("fault", ["closed port", "503", "key with newline"])
def test_execute_returns_within_timeout_when_the_service_cannot_answer(ionq_service, monkeypatch, fault):
    key = ionq_service.api_key
    if fault == "closed port":
        monkeypatch.setenv("CIRQ_IONQ_REMOTE_HOST", closed_port_url())
    elif fault == "503":
        ionq_service.fail_next(503, count=10_000)
    else:
        key += "\n"
    backend = T.IonQHardwareBackend(key, timeout=1, poll_interval=0.2)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^Failed to execute on IonQ: ") as info:
        backend.execute(UnifiedCircuit(1).add_gate(GateType.X, [0]), shots=10)
    assert time.monotonic() - start < 15  # timeout=1; the SDK alone retries for an hour
    assert ionq_service.api_key not in str(info.value)


@pytest.mark.parametrize("give_up", ["wait_for", "cancel"])
def test_cancelled_execute_circuit_frees_the_loop_and_cancels_the_job(ionq_service, give_up):
    import asyncio

    ionq_service.delay = 30.0
    backend = T.IonQHardwareBackend(ionq_service.api_key, timeout=60, poll_interval=0.2)
    circuit = UnifiedCircuit(1).add_gate(GateType.X, [0])

    async def main():
        ticks = Ticker(0.02).start()
        start = time.monotonic()
        await abandon(lambda: backend.execute_circuit(circuit, shots=10), give_up, 0.5)
        elapsed = time.monotonic() - start
        ticks.stop()
        return elapsed, ticks.count

    elapsed, ticks = asyncio.run(main())
    assert elapsed < 5  # the job itself runs for 30 s
    assert ticks >= 5
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline and [j["status"] for j in ionq_service.jobs.values()] != ["canceled"]:
        time.sleep(0.05)
    assert [j["status"] for j in ionq_service.jobs.values()] == ["canceled"]


def test_execute_circuit_result_through_the_executor(ionq_service):
    import asyncio

    backend = T.IonQHardwareBackend(ionq_service.api_key, poll_interval=0.05)
    r = asyncio.run(backend.execute_circuit(UnifiedCircuit(2).add_gate(GateType.X, [1]), shots=20))
    assert r.counts == {"01": 20} and r.metadata["job_id"] == backend.get_job_history()[0]
