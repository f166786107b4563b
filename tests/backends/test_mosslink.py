"""CirqIonQBackend (lumora.backends.mosslink): translation, result conversion and
job operations, end to end through cirq-ionq against the local IonQ service, with
fake services for the branches the service cannot produce."""

import asyncio
import logging
import math
import sys
import time
import types
import warnings

import numpy as np
import pytest

cirq = pytest.importorskip("cirq")
cirq_ionq = pytest.importorskip("cirq_ionq")

from support import dense as D  # noqa: E402
from support.ionq_adapters import assert_matches, clean_ionq_env, engine_probabilities  # noqa: E402,F401

from lumora.backends import mosslink as M  # noqa: E402
from lumora.backends.quantum_backend_interface import (  # noqa: E402
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumCircuit,
    QuantumGate,
)

LOGGER = "lumora.backends.mosslink"
SHOTS = 2000


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


def gate(kind, qubits, **params):
    return QuantumGate(kind, list(qubits), params)


def bell():
    return CircuitBuilder(2).h(0).cnot(0, 1).build()


def parameterised():
    """Asymmetric, so a swapped bit order or a wrong angle changes the distribution."""
    return QuantumCircuit(
        3,
        [
            gate(GateType.RY, [0], angle=0.7),
            gate(GateType.RX, [1], angle=1.9),
            gate(GateType.CNOT, [0, 1]),
            gate(GateType.HADAMARD, [2]),
            gate(GateType.RZ, [2], angle=0.4),
            gate(GateType.PAULI_Y, [1]),
            gate(GateType.CZ, [2, 0]),
            gate(GateType.RX, [2], angle=1.1),
            gate(GateType.SWAP, [1, 2]),
            gate(GateType.PHASE, [2], angle=0.9),
            gate(GateType.HADAMARD, [2]),
            gate(GateType.TOFFOLI, [0, 2, 1]),
            gate(GateType.MEASURE, [0]),
        ],
    )


# ---------------------------------------------------------------- fakes


class FakeJob:
    def __init__(self, job_id="job-1", status="completed", results=None, repetitions=None):
        self._id, self._status, self._results = job_id, status, results
        if repetitions is not None:
            self.repetitions = lambda: repetitions
        self.cancelled = False

    def job_id(self):
        return self._id

    def status(self):
        if isinstance(self._status, Exception):
            raise self._status
        return self._status

    def results(self):
        return self._results

    def cancel(self):
        self.cancelled = True


class FakeService:
    def __init__(self, job=None):
        self.job = job or FakeJob()
        self.created = []

    def create_job(self, **kwargs):
        self.created.append(kwargs)
        return self.job

    def get_job(self, job_id):
        if job_id != self.job.job_id():
            raise cirq_ionq.IonQNotFoundException(f"Job {job_id} not found")
        return self.job


def with_service(service, target="qpu.aria-1"):
    backend = M.CirqIonQBackend("secret-key-123", target)
    backend._service, backend._initialized = service, True
    return backend


class Rows:
    """A result shape with a `measurements` mapping of shot rows."""

    def __init__(self, measurements):
        self.measurements = measurements


# ---------------------------------------------------------------- construction


def test_constructor_stores_settings_and_touches_nothing(logs):
    b = M.CirqIonQBackend("k")
    assert (b.api_key, b.target, b.noise_model, b._service, b._initialized) == ("k", "simulator", None, None, False)
    assert not b.is_available() and messages(logs) == []
    b = M.CirqIonQBackend(api_key="k", target="qpu.forte-1", noise_model="aria-1")
    assert (b.target, b.noise_model) == ("qpu.forte-1", "aria-1")


def test_constructor_requires_a_key():
    with pytest.raises(TypeError, match=r"Argument 'api_key' has incorrect type \(expected str, got NoneType\)"):
        M.CirqIonQBackend(None)


def test_initialize_creates_the_service_once(ionq_service, logs):
    b = M.CirqIonQBackend(ionq_service.api_key, "qpu.aria-1")
    asyncio.run(b.initialize())
    service = b._service
    asyncio.run(b.initialize())
    assert isinstance(service, cirq_ionq.Service) and b._service is service and b.is_available()
    assert messages(logs, logging.INFO) == ["Initialized Cirq-IonQ backend: qpu.aria-1"]


def test_initialize_failures_are_replaced_and_keep_the_state(monkeypatch, logs):
    def failing(**kwargs):
        raise ValueError(f"bad key {kwargs['api_key']}")

    monkeypatch.setitem(sys.modules, "cirq_ionq", types.SimpleNamespace(Service=failing))
    b = M.CirqIonQBackend("secret-key-123")
    with pytest.raises(RuntimeError) as info:
        asyncio.run(b.initialize())
    assert str(info.value) == "Failed to initialize Cirq-IonQ backend: bad key ***"
    assert isinstance(info.value.__context__, ValueError) and info.value.__cause__ is None
    assert (b._service, b._initialized) == (None, False)
    monkeypatch.setitem(sys.modules, "cirq_ionq", None)
    with pytest.raises(ImportError, match=r"^cirq-ionq not installed. Install with: pip install cirq-ionq$"):
        asyncio.run(b.execute_circuit(bell()))
    assert messages(logs) == []


# ---------------------------------------------------------------- translation


ANGLE = 0.83
SINGLE = [
    (GateType.HADAMARD, D.FIXED["H"]),
    (GateType.PAULI_X, D.FIXED["X"]),
    (GateType.PAULI_Y, D.FIXED["Y"]),
    (GateType.PAULI_Z, D.FIXED["Z"]),
    (GateType.S, D.FIXED["S"]),
    (GateType.T, D.FIXED["T"]),
    (GateType.RX, D.rot("RX", ANGLE)),
    (GateType.RY, D.rot("RY", ANGLE)),
    (GateType.RZ, D.rot("RZ", ANGLE)),
    (GateType.PHASE, np.diag([1, np.exp(1j * ANGLE)])),
]
CNOT = D.controlled(D.FIXED["X"], 1)
MULTI = [
    (GateType.CNOT, [2, 0], CNOT),
    (GateType.CZ, [0, 2], D.controlled(D.FIXED["Z"], 1)),
    (GateType.SWAP, [1, 2], np.eye(4)[[0, 2, 1, 3]]),
    (GateType.TOFFOLI, [2, 0, 1], D.controlled(D.FIXED["X"], 2)),
]


@pytest.mark.parametrize("kind, matrix", SINGLE, ids=[k.name for k, _ in SINGLE])
def test_single_qubit_gates_have_their_matrices(kind, matrix):
    b = M.CirqIonQBackend("k")
    c = b._convert_to_cirq(QuantumCircuit(3, [gate(kind, [1], angle=ANGLE)]))
    u = c.unitary(qubit_order=cirq.LineQubit.range(3))
    np.testing.assert_allclose(u, D.on_qubits(3, matrix, [1]), atol=1e-9)


@pytest.mark.parametrize("kind, qubits, matrix", MULTI, ids=[k.name for k, _, _ in MULTI])
def test_multi_qubit_gates_act_on_their_qubits_control_first(kind, qubits, matrix):
    c = M.CirqIonQBackend("k")._convert_to_cirq(QuantumCircuit(3, [gate(kind, qubits)]))
    u = c.unitary(qubit_order=cirq.LineQubit.range(3))
    np.testing.assert_allclose(u, D.on_qubits(3, matrix, qubits), atol=1e-9)


def test_measure_and_unknown_gates_are_dropped(logs):
    b = M.CirqIonQBackend("k")
    odd = QuantumGate("not-a-gate", [0], {})
    c = b._convert_to_cirq(QuantumCircuit(2, [gate(GateType.MEASURE, [0, 1]), odd, gate(GateType.HADAMARD, [1])]))
    assert list(c.all_operations()) == [cirq.H(cirq.LineQubit(1))]
    assert messages(logs, logging.WARNING) == ["Unsupported gate type: not-a-gate"]


@pytest.mark.parametrize(
    "bad, error",
    [
        (gate(GateType.RX, [0]), KeyError),
        (gate(GateType.MEASURE, [2]), IndexError),
        (gate(GateType.HADAMARD, [-1]), IndexError),
        (gate(GateType.CNOT, [0, 5]), IndexError),
        (QuantumGate(GateType.HADAMARD, ["0"], {}), TypeError),
    ],
)
def test_bad_gates_fail_before_any_job(bad, error, logs):
    service = FakeService()
    b = with_service(service)
    with pytest.raises(error):
        asyncio.run(b.execute_circuit(QuantumCircuit(2, [bad])))
    assert service.created == [] and messages(logs, logging.ERROR) == []


def test_gate_to_cirq_takes_an_exact_list():
    b = M.CirqIonQBackend("k")
    with pytest.raises(TypeError, match=r"Argument 'qubits' has incorrect type \(expected list, got tuple\)"):
        b._gate_to_cirq(gate(GateType.HADAMARD, [0]), tuple(cirq.LineQubit.range(1)))


def test_translation_goes_through_the_instance():
    class Doubling(M.CirqIonQBackend):
        def _gate_to_cirq(self, g, qubits):
            op = super()._gate_to_cirq(g, qubits)
            return [op, op]

    c = Doubling("k")._convert_to_cirq(QuantumCircuit(1, [gate(GateType.PAULI_X, [0])]))
    assert len(list(c.all_operations())) == 2


# ---------------------------------------------------------------- result conversion


def convert(result, shots, n=2):
    return M.CirqIonQBackend("k", "qpu.aria-1", "forte-1")._convert_result(result, shots, QuantumCircuit(n))


ROWS = [[0, 1], [0, 1], [1, 1]]


@pytest.mark.parametrize(
    "result",
    [
        Rows({"result": ROWS}),
        Rows({"result": np.array(ROWS, dtype=np.int8)}),
        Rows({"result": np.array(ROWS, dtype=bool)}),
        Rows(np.array(ROWS)),
        types.SimpleNamespace(data={"result": ROWS}),
        {"result": ROWS},
        types.SimpleNamespace(measurement_dict={"result": ROWS}),
    ],
    ids=["list", "int8", "bool", "bare-array", "data", "dict", "measurement-dict"],
)
@pytest.mark.parametrize("shots, probs", [(3, {"01": 2 / 3, "11": 1 / 3}), (4, {"01": 0.5, "11": 0.25})])
def test_shot_rows_become_counts(result, shots, probs):
    r = convert(result, shots)
    assert isinstance(r, ExecutionResult) and list(r.counts.items()) == [("01", 2), ("11", 1)]
    assert r.probabilities == pytest.approx(probs) and list(r.probabilities) == ["01", "11"]
    assert r.total_shots == shots and r.samples == []
    assert r.metadata == {"backend": "cirq_ionq", "target": "qpu.aria-1", "noise_model": "forte-1"}


def test_sdk_results_are_read_by_key_with_qubit_zero_leftmost():
    # Three qubits measured under "result" in the order 0, 1, 2; |q0 q1 q2> = |1 0 0> is 4.
    qpu = cirq_ionq.QPUResult({4: 6, 1: 4}, 3, {"result": [0, 1, 2]})
    r = convert(qpu, 10, 3)
    assert r.counts == {"100": 6, "001": 4} and r.probabilities == {"100": 0.6, "001": 0.4}
    sim = cirq_ionq.SimulatorResult({4: 0.5, 3: 0.5}, 3, {"result": [0, 1, 2]}, 1001)
    r = convert(sim, 1001, 3)
    assert r.counts == {"100": 500, "011": 500} and r.probabilities == {"100": 0.5, "011": 0.5}


def test_probabilities_of_other_shapes_and_their_failure(logs):
    class Probs:
        measurement_dict = {}

        def __init__(self, probs):
            self.probs = probs

        def probabilities(self):
            if isinstance(self.probs, Exception):
                raise self.probs
            return self.probs

    r = convert(Probs({"00": 0.5, "11": 0.5}), 1001)
    assert (r.counts, r.probabilities) == ({"00": 500, "11": 500}, {"00": 0.5, "11": 0.5})
    with pytest.raises(RuntimeError, match="Unrecognised IonQ result format: .*Probs"):
        convert(Probs(ValueError("no data")), 100)
    assert messages(logs, logging.WARNING) == ["Could not call probabilities() method: no data"]


@pytest.mark.parametrize(
    "result",
    [
        Rows({"other": ROWS}),
        types.SimpleNamespace(measurement_dict={}, measurements={"result": ROWS}),
        42,
        {},
    ],
    ids=["other-key", "measurement-dict-without-key", "int", "empty-dict"],
)
def test_unknown_shapes_raise_instead_of_inventing_counts(result):
    with pytest.raises(RuntimeError, match="^Unrecognised IonQ result format: "):
        convert(result, 1000)


def test_zero_shots_and_bad_total_shots():
    with pytest.raises(ZeroDivisionError):
        convert(Rows({"result": ROWS}), 0)
    assert convert(Rows({"result": []}), 0).counts == {}
    with pytest.raises(TypeError, match="Argument 'total_shots' has incorrect type"):
        convert(Rows({"result": ROWS}), "3")


# ---------------------------------------------------------------- execution, end to end


@pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
def test_runs_with_phase_gates_match_the_engine_and_name_the_job(ionq_service, target):
    b = M.CirqIonQBackend(ionq_service.api_key, target)
    circuit = parameterised()
    r = asyncio.run(b.execute_circuit(circuit, SHOTS))
    assert_matches(r.probabilities, engine_probabilities(circuit), SHOTS)
    (job,) = ionq_service.jobs.values()
    assert (job["name"], job["target"], job["shots"]) == ("quantum_db_query", target, SHOTS)


def test_every_qubit_measured_once_and_job_named(ionq_service):
    service = FakeService(FakeJob(results=[Rows({"result": [[0, 0, 0]]}), "ignored"]))
    b = with_service(service)
    r = asyncio.run(b.execute_circuit(QuantumCircuit(3, [gate(GateType.MEASURE, [1])]), 10.7, name="mine", other=1))
    (kwargs,) = service.created
    assert set(kwargs) == {"circuit", "repetitions", "target", "name"}
    assert (kwargs["repetitions"], kwargs["target"], kwargs["name"]) == (10, "qpu.aria-1", "mine")
    assert list(kwargs["circuit"].all_operations()) == [cirq.measure(*cirq.LineQubit.range(3), key="result")]
    assert r.counts == {"000": 1}


def test_job_failures_are_logged_and_reraised(ionq_service, logs):
    b = with_service(FakeService(FakeJob(results=[])))
    with pytest.raises(ValueError, match="^No results returned from IonQ job$"):
        asyncio.run(b.execute_circuit(bell()))
    ionq_service.fail = True
    b = M.CirqIonQBackend(ionq_service.api_key)
    with pytest.raises(RuntimeError, match="Job failed"):
        asyncio.run(b.execute_circuit(bell()))
    errors = messages(logs, logging.ERROR)
    assert errors[0] == "Circuit execution failed: No results returned from IonQ job"
    assert errors[1].startswith("Circuit execution failed: ") and len(errors) == 2


def test_waiting_for_a_job_keeps_the_loop_free(ionq_service):
    ionq_service.delay = 0.5
    b = M.CirqIonQBackend(ionq_service.api_key)
    ticks = []

    async def ticker():
        while True:
            ticks.append(time.monotonic())
            await asyncio.sleep(0.02)

    async def main():
        t = asyncio.create_task(ticker())
        r = await b.execute_circuit(bell(), 100)
        t.cancel()
        return r

    assert sum(asyncio.run(main()).counts.values()) == 100
    assert len(ticks) > 10


def test_a_cancelled_execution_cancels_the_job_at_ionq(ionq_service):
    ionq_service.delay = 30
    b = M.CirqIonQBackend(ionq_service.api_key, "qpu.aria-1")

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(b.execute_circuit(bell(), 100), 0.5)

    asyncio.run(main())
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and [j["status"] for j in ionq_service.jobs.values()] != ["canceled"]:
        time.sleep(0.05)
    assert [j["status"] for j in ionq_service.jobs.values()] == ["canceled"]


def test_close_then_execute_initialises_again(ionq_service, logs):
    b = M.CirqIonQBackend(ionq_service.api_key)
    asyncio.run(b.execute_circuit(bell(), 10))
    asyncio.run(b.close())
    assert (b._service, b._initialized, b.is_available()) == (None, False, False)
    asyncio.run(b.execute_circuit(bell(), 10))
    assert messages(logs, logging.INFO) == [
        "Initialized Cirq-IonQ backend: simulator",
        "Closed Cirq-IonQ backend",
        "Initialized Cirq-IonQ backend: simulator",
    ]


# ---------------------------------------------------------------- job operations


def test_job_operations_end_to_end(ionq_service, logs):
    b = M.CirqIonQBackend(ionq_service.api_key, "qpu.aria-1")
    circuit = parameterised()

    async def main():
        job_id = await asyncio.create_task(b.submit_job_async(circuit, SHOTS), name="worker-7")
        status = await b.check_job_status(job_id)
        return job_id, status, await b.get_job_result(job_id)

    job_id, status, r = asyncio.run(main())
    assert isinstance(job_id, str) and status == "completed"
    assert ionq_service.jobs[job_id]["name"] == "quantum_ml_worker-7"
    assert r.total_shots == SHOTS
    assert_matches(r.probabilities, engine_probabilities(circuit), SHOTS)
    assert f"Submitted job: {job_id}" in messages(logs, logging.DEBUG)


@pytest.mark.parametrize("kwargs, name", [({"name": "given"}, "given"), ({}, "quantum_ml_T")])
def test_submission_names(kwargs, name):
    service = FakeService()
    b = with_service(service)

    async def main():
        return await asyncio.create_task(b.submit_job_async(QuantumCircuit(1), 100.9, **kwargs), name="T")

    assert asyncio.run(main()) == "job-1"
    (kwargs,) = service.created
    assert (kwargs["name"], kwargs["repetitions"]) == (name, 100)


def test_submission_failures(logs):
    b = with_service(FakeService(FakeJob(job_id=17)))
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        asyncio.run(b.submit_job_async(bell()))
    assert messages(logs, logging.ERROR) == ["Job submission failed: Expected str, got int"]
    fresh = M.CirqIonQBackend("k")
    with pytest.raises(TypeError, match="Argument 'shots'"):
        fresh.submit_job_async(bell(), "many")
    assert not fresh._initialized


@pytest.mark.parametrize(
    "text, answer",
    [
        ("completed", "completed"),
        ("COMPLETED", "completed"),
        ("success", "completed"),
        ("canceled", "failed"),
        ("failed", "failed"),
        ("error", "failed"),
        ("ready", "submitted"),
        ("submitted", "submitted"),
        ("running", "running"),
        ("completed but failed", "completed"),
    ],
)
def test_status_texts(text, answer):
    assert asyncio.run(with_service(FakeService(FakeJob(status=text))).check_job_status("job-1")) == answer


def test_unreadable_status_is_logged_and_raised(ionq_service, logs):
    b = M.CirqIonQBackend(ionq_service.api_key)
    with pytest.raises(cirq_ionq.IonQNotFoundException):
        asyncio.run(b.check_job_status("no-such-job"))
    (error,) = messages(logs, logging.ERROR)
    assert error.startswith("Error checking job status: ")
    with pytest.raises(TypeError, match=r"Argument 'job_id' has incorrect type \(expected str, got NoneType\)"):
        b.check_job_status(None)


def test_job_results(logs):
    two = [Rows({"result": [[1]]}), Rows({"result": [[0]]})]
    r = asyncio.run(with_service(FakeService(FakeJob(results=two))).get_job_result("job-1"))
    assert (r.counts, r.total_shots) == ({"1": 1}, 1000)
    r = asyncio.run(with_service(FakeService(FakeJob(results=two[0], repetitions=4))).get_job_result("job-1"))
    assert (r.counts, r.probabilities, r.total_shots) == ({"1": 1}, {"1": 0.25}, 4)
    with pytest.raises(ValueError, match="No results returned from IonQ job"):
        asyncio.run(with_service(FakeService(FakeJob(results=[]))).get_job_result("job-1"))
    assert messages(logs, logging.ERROR) == ["Error fetching job result: No results returned from IonQ job"]


def test_cancel_job_stops_it_at_ionq(ionq_service, logs):
    ionq_service.delay = 30
    b = M.CirqIonQBackend(ionq_service.api_key, "qpu.aria-1")

    async def main():
        job_id = await b.submit_job_async(bell(), 10)
        await b.cancel_job(job_id)
        return job_id, await b.check_job_status(job_id)

    job_id, status = asyncio.run(main())
    assert status == "failed" and ionq_service.jobs[job_id]["status"] == "canceled"
    assert f"Cancelled job: {job_id}" in messages(logs, logging.INFO)
    with pytest.raises(cirq_ionq.IonQNotFoundException):
        asyncio.run(b.cancel_job("no-such-job"))
    assert messages(logs, logging.ERROR)[-1].startswith("Job cancellation failed: ")


def test_execute_circuit_sync(ionq_service, logs):
    b = M.CirqIonQBackend(ionq_service.api_key)
    r = b.execute_circuit_sync(bell(), 50)
    assert sum(r.counts.values()) == 50 and set(r.counts) <= {"00", "11"}
    with pytest.raises(NotImplementedError, match="^Sync execution with native circuit not fully supported$"):
        b.execute_circuit_sync({"qubits": 1})
    assert messages(logs, logging.WARNING) == ["Sync execution with native circuit - may not work correctly"]

    async def inside():
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # no "coroutine was never awaited"
            with pytest.raises(RuntimeError, match="^This event loop is already running$"):
                b.execute_circuit_sync(bell())

    asyncio.run(inside())
    assert len(ionq_service.jobs) == 1


# ---------------------------------------------------------------- secrets


def test_the_key_stays_out_of_logs_messages_and_descriptions(ionq_service, logs):
    ionq_service.api_key = "another-key"  # the service refuses ours
    b = M.CirqIonQBackend("secret-key-123", "qpu.aria-1")
    from cirq_ionq import IonQException

    with pytest.raises(IonQException) as info:
        asyncio.run(b.execute_circuit(bell(), 10))
    texts = [str(info.value), repr(b), str(b.get_backend_info())] + [r.getMessage() for r in logs.records]
    assert not any("secret-key-123" in t for t in texts)
    assert math.isfinite(b.estimate_cost(bell(), 10))
