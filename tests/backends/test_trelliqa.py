"""IonQHardwareBackend (lumora.backends.trelliqa): module, constructor, capabilities,
native compilation (checked on the engine's unitaries), execution paths with fakes
at the SDK boundary, batches and lifecycle. The end-to-end runs against the local
IonQ job service are in test_trelliqa_service.py."""

import asyncio
import logging
import math
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

cirq = pytest.importorskip("cirq")
pytest.importorskip("cirq_ionq")

from support.interrupt import interrupt_during  # noqa: E402
from support.logs import log_capture  # noqa: E402
from support.quantum import assert_same_up_to_phase  # noqa: E402

from lumora import _engine as E  # noqa: E402
from lumora.backends import trelliqa as T  # noqa: E402
from lumora.backends.quantum_backend_interface import (  # noqa: E402
    BackendCapabilities,
    BackendType,
    ExecutionResult,
    QuantumBackend,
)
from lumora.core import GateType, UnifiedCircuit  # noqa: E402

PI = math.pi
KEY = "secret-key-0123456789"
LOGGER = "lumora.backends.trelliqa"


# ---------------------------------------------------------------- fakes at the SDK boundary


class FakeResult:
    def __init__(self, measurements):
        self.measurements = measurements


class FakeJob:
    """A polled job: statuses are served in order (the last one repeats); an
    exception instance in the list is raised instead."""

    def __init__(self, statuses, rows, job_id="job-1"):
        self._statuses = list(statuses)
        self._rows = rows
        self._id = job_id
        self.status_calls = 0

    def job_id(self):
        return self._id

    def status(self):
        self.status_calls += 1
        s = self._statuses.pop(0) if len(self._statuses) > 1 else self._statuses[0]
        if isinstance(s, BaseException):
            raise s
        return s

    def results(self):
        return FakeResult({"result": np.array(self._rows)})


class FakeService:
    """Records every run; `answer(kwargs)` gives what run returns."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []
        self._lock = threading.Lock()

    def run(self, **kwargs):
        with self._lock:
            self.calls.append(kwargs)
        return self.answer(kwargs)


def zeros_result(kwargs):
    n = len(kwargs["circuit"].all_qubits())
    return FakeResult({"result": np.zeros((kwargs["repetitions"], n), dtype=np.int8)})


class AnyTargetSdk:
    """cirq-ionq's Service accepts only "simulator" and "qpu" as default target;
    this stand-in takes any, for the per-target tables."""

    class Service:
        def __init__(self, api_key, default_target):
            self.default_target = default_target


@pytest.fixture
def any_target(monkeypatch):
    monkeypatch.setattr(T, "ionq", AnyTargetSdk)


@pytest.fixture
def backend():
    return T.IonQHardwareBackend(KEY, poll_interval=0.001)


logs = log_capture(LOGGER)


def bell(n=2):
    return UnifiedCircuit(n).add_gate(GateType.H, [0]).add_gate(GateType.CNOT, [0, 1])


# ---------------------------------------------------------------- module and constructor


def test_module_level_names():
    assert T.HAS_IONQ is True
    assert T.__doc__.startswith("IonQ Hardware QPU Backend.")
    assert T.ionq.__name__ == "cirq_ionq" and T.cirq.__name__ == "cirq" and T.np is np
    assert T.logger is logging.getLogger(LOGGER) and T.logger.handlers == []
    assert issubclass(T.IonQHardwareBackend, QuantumBackend)
    assert T.IonQHardwareBackend.__module__ == LOGGER
    assert list(T.IonQHardwareBackend.COST_PER_SHOT.items()) == [
        ("simulator", 0.0),
        ("qpu.aria-1", 0.0003),
        ("qpu.aria-2", 0.0003),
        ("qpu.forte-1", 0.00035),
    ]
    assert list(T.IonQHardwareBackend.MAX_QUBITS.items()) == [
        ("simulator", 29),
        ("qpu.aria-1", 25),
        ("qpu.aria-2", 25),
        ("qpu.forte-1", 32),
    ]


PROBE = """
import sys
{setup}
from lumora.backends import trelliqa as T
print(T.HAS_IONQ, hasattr(T, "cirq"), hasattr(T, "ionq"))
try:
    T.IonQHardwareBackend("k")
except ImportError as e:
    print(e)
"""


@pytest.mark.parametrize(
    "setup, expected",
    [
        (
            "sys.modules['cirq_ionq'] = None",
            "False True False\ncirq-ionq is required for IonQHardwareBackend. Install with: pip install cirq-ionq\n",
        ),
        (
            "sys.modules['cirq'] = None",
            "False False False\ncirq-ionq is required for IonQHardwareBackend. Install with: pip install cirq-ionq\n",
        ),
    ],
)
def test_sdk_absent_module_loads_and_constructor_refuses(setup, expected):
    out = subprocess.run([sys.executable, "-c", PROBE.format(setup=setup)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == expected


def test_non_import_error_of_the_sdk_fails_the_load(tmp_path):
    (tmp_path / "cirq_ionq.py").write_text("raise RuntimeError('broken sdk')\n")
    code = f"import sys; sys.path.insert(0, {str(tmp_path)!r}); import lumora.backends.trelliqa"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode != 0 and "RuntimeError: broken sdk" in out.stderr


def test_flag_is_read_at_call_time(monkeypatch):
    monkeypatch.setattr(T, "HAS_IONQ", False)
    with pytest.raises(ImportError, match="pip install cirq-ionq"):
        T.IonQHardwareBackend(KEY)


def test_defaults_fields_and_log(logs):
    b = T.IonQHardwareBackend(KEY)
    assert list(vars(b)) == [
        "api_key",
        "target",
        "use_native_gates",
        "timeout",
        "poll_interval",
        "service",
        "_initialized",
        "_job_history",
        "max_response_bytes",
    ]
    assert (b.target, b.use_native_gates, b.timeout, b.poll_interval) == ("simulator", True, 300, 5.0)
    assert type(b.poll_interval) is float and b._initialized is True and b._job_history == []
    assert isinstance(b.service, T.ionq.Service) and b.service.api_key == KEY
    assert logs() == ["IonQ service initialized (target=simulator)"]
    assert KEY not in repr(b)


@pytest.mark.parametrize(
    "kwargs, field, value",
    [
        ({"timeout": 2.5}, "timeout", 2),
        ({"timeout": True}, "timeout", 1),
        ({"poll_interval": 3}, "poll_interval", 3.0),
        ({"use_native_gates": 0}, "use_native_gates", False),
        ({"use_native_gates": "no"}, "use_native_gates", True),
        ({"target": ""}, "target", ""),
    ],
)
def test_argument_conversions(any_target, kwargs, field, value):
    b = T.IonQHardwareBackend(KEY, **kwargs)
    got = getattr(b, field)
    assert got == value and type(got) is type(value)


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None,), {}, "Argument 'api_key' has incorrect type (expected str, got NoneType)"),
        ((KEY,), {"timeout": "300"}, "Argument 'timeout' has incorrect type (expected int, got str)"),
        ((KEY,), {"target": Text("simulator")}, "Argument 'target' has incorrect type (expected str, got Text)"),
        ((KEY,), {"region": "eu"}, None),
        ((KEY, "simulator", True, 300, 5.0, 1), {}, None),
    ],
)
def test_argument_refusals(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        T.IonQHardwareBackend(*args, **kwargs)
    if message:
        assert str(info.value) == message


def test_poll_interval_non_number_raises_interpreters_type_error():
    with pytest.raises(TypeError):
        T.IonQHardwareBackend(KEY, poll_interval="fast")


@pytest.mark.parametrize("target", ["cloud", "", "Simulator"])
def test_target_the_sdk_rejects_is_a_value_error_logged_first(logs, target):
    # cirq-ionq only asserts (skipped under python -O): the check is ours.
    with pytest.raises(ValueError, match=f"^Invalid IonQ target '{target}': expected 'simulator' or a name beginning"):
        T.IonQHardwareBackend(KEY, target)
    assert logs(logging.ERROR)[0].startswith("Failed to initialize IonQ service: Invalid IonQ target")


def test_qpu_devices_missing_from_the_tables_stay_accepted():
    for target in ("qpu", "qpu.tempo-1", "qpu-next"):
        assert T.IonQHardwareBackend(KEY, target).target == target


def test_service_failure_is_logged_and_passed_on(monkeypatch, logs):
    class BrokenSdk:
        class Service:
            def __init__(self, **kwargs):
                raise ValueError("bad target " + kwargs["default_target"] + " for key " + kwargs["api_key"])

    monkeypatch.setattr(T, "ionq", BrokenSdk)
    with pytest.raises(ValueError, match="bad target sim.x") as info:
        T.IonQHardwareBackend(KEY, "sim.x")
    assert info.value.__context__ is None
    (error,) = logs(logging.ERROR)
    assert error.startswith("Failed to initialize IonQ service: bad target sim.x") and KEY not in error


# ---------------------------------------------------------------- capabilities and cost


@pytest.mark.parametrize(
    "target, kind, qubits, cost",
    [
        ("simulator", BackendType.SIMULATOR, 29, 0.0),
        ("qpu.aria-1", BackendType.QPU, 25, 1000 * 0.0003),
        ("qpu.aria-2", BackendType.QPU, 25, 1000 * 0.0003),
        ("qpu.forte-1", BackendType.QPU, 32, 0.35),
        ("qpu.tempo-1", BackendType.QPU, 25, 0.0),
        ("", BackendType.SIMULATOR, 25, 0.0),
    ],
)
def test_capabilities_and_cost_per_target(any_target, target, kind, qubits, cost):
    b = T.IonQHardwareBackend(KEY, target)
    caps = b.get_capabilities()
    assert isinstance(caps, BackendCapabilities)
    assert (caps.backend_type, caps.max_qubits) == (kind, qubits)
    assert [g.name for g in caps.supported_gates] == [
        "H",
        "X",
        "Y",
        "Z",
        "RX",
        "RY",
        "RZ",
        "CNOT",
        "CZ",
        "GPI",
        "GPI2",
        "MS",
    ]
    assert caps.native_gate_set == [GateType.GPI, GateType.GPI2, GateType.MS]
    assert caps.connectivity == BackendCapabilities().connectivity
    assert b.estimate_cost(1000) == cost and type(b.estimate_cost(1000)) is float


def test_capabilities_are_new_each_call_and_tables_read_through_instance(backend):
    first = backend.get_capabilities()
    first.supported_gates.clear()
    assert len(backend.get_capabilities().supported_gates) == 12
    backend.MAX_QUBITS = {"simulator": 7}
    backend.COST_PER_SHOT = {"simulator": 0.5}
    assert backend.get_capabilities().max_qubits == 7
    assert backend.get_backend_info()["max_qubits"] == 7
    assert backend.estimate_cost(10.7) == 5.0
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
        backend.estimate_cost(None)


# ---------------------------------------------------------------- native compilation


def only_native(circuit):
    return all(g.gate_type in (GateType.GPI, GateType.GPI2, GateType.MS) for g in circuit.gates)


@pytest.mark.parametrize(
    "gate, targets, angle, count",
    [
        (GateType.H, [1], None, 2),
        (GateType.X, [0], None, 1),
        (GateType.Y, [2], None, 1),
        (GateType.Z, [1], None, 2),
        (GateType.RX, [0], 0.5, 4),
        (GateType.RY, [2], -1.3, 4),
        (GateType.RZ, [1], 2.1, 2),
        (GateType.RX, [1], 0, 4),
        (GateType.RZ, [0], 7.5, 2),
        (GateType.CNOT, [2, 0], None, 5),
        (GateType.CNOT, [0, 1], None, 5),
        (GateType.CZ, [0, 2], None, 9),
    ],
)
def test_each_rule_reproduces_its_gate(backend, gate, targets, angle, count):
    src = UnifiedCircuit(3).add_gate(gate, targets, parameters=None if angle is None else {"angle": angle})
    out = backend._compile_to_native_gates(src)
    assert len(out.gates) == count and only_native(out)
    assert_same_up_to_phase(src, out)


def test_mixed_circuit_with_bound_parameters_is_equivalent(backend):
    src = (
        UnifiedCircuit(4)
        .add_gate(GateType.H, [0])
        .add_gate(GateType.RY, [1], parameters={"angle": "a"})
        .add_gate(GateType.CNOT, [0, 3])
        .add_gate(GateType.CZ, [3, 1])
        .add_gate(GateType.RZ, [2], parameters={"angle": "b"})
        .add_gate(GateType.Y, [3])
        .add_gate(GateType.RX, [2], parameters={"angle": -0.4})
        .add_gate(GateType.GPI2, [1], parameters={"phi": 0.3})
        .add_gate(GateType.Z, [0])
        .add_gate(GateType.MS, [2, 0], parameters={"phi0": 0.1, "phi1": 0.7, "theta": 0.9})
    )
    bound = src.bind_parameters({"a": 0.77, "b": -2.2})
    before = bound.to_dict()
    out = backend._compile_to_native_gates(bound)
    assert only_native(out) and out.n_qubits == 4
    assert_same_up_to_phase(bound, out)
    assert bound.to_dict() == before


def test_rule_gates_are_radians_with_keys_in_order(backend):
    out = backend._compile_to_native_gates(UnifiedCircuit(4).add_gate(GateType.H, [3]).add_gate(GateType.CNOT, [2, 0]))
    gates = [(g.gate_type, g.targets, g.parameters) for g in out.gates]
    assert gates[:2] == [(GateType.GPI2, [3], {"phi": PI / 2}), (GateType.GPI, [3], {"phi": 0.0})]
    ms = gates[3]
    assert ms[0] is GateType.MS and ms[1] == [2, 0]
    assert list(ms[2].items()) == [("phi0", 0.0), ("phi1", 0.0), ("theta", PI / 4)]
    assert all(type(v) is float for _, _, p in gates for v in p.values())


def test_pass_through_keeps_objects_and_warns(backend, logs):
    src = (
        UnifiedCircuit(3)
        .add_gate(GateType.GPI, [0], parameters={"phi": 0.2})
        .add_gate(GateType.MS, [0, 1])
        .add_gate(GateType.SWAP, [1, 2])
        .add_gate(GateType.X, [2], controls=[0])
        .add_gate(GateType.RY, [1], parameters={"angle": "theta"})
        .add_gate(GateType.GPI2, [2])
    )
    src._metadata["k"] = 1
    out = backend._compile_to_native_gates(src)
    assert [id(g) for g in out.gates] == [id(g) for g in src.gates]
    assert out._metadata == {} and out.n_parameters == 0
    warnings = logs(logging.WARNING)
    assert warnings[0] == "Gate GateType.SWAP not natively supported, delegating to IonQ compiler"
    assert warnings[1] == "Gate GateType.X with controls not natively supported, delegating to IonQ compiler"
    assert "GateType.RY" in warnings[2] and "unbound" in warnings[2]
    assert len(warnings) == 3


def test_edge_circuits(backend):
    empty = backend._compile_to_native_gates(UnifiedCircuit(3))
    assert empty.n_qubits == 3 and empty.gates == []
    no_angle = UnifiedCircuit(1).add_gate(GateType.RX, [0])
    out = backend._compile_to_native_gates(no_angle)
    assert len(out.gates) == 4
    np.testing.assert_allclose(np.abs(np.asarray(E.unitary(out))), np.eye(2), atol=1e-12)


def test_unified_to_cirq_is_to_cirq(backend):
    c = bell(3)
    assert backend._unified_to_cirq(c) == c.to_cirq()


# ---------------------------------------------------------------- execute: guards


def test_closed_backend_refuses_before_logging(backend, logs):
    backend.close()
    logs.clear()
    with pytest.raises(RuntimeError, match="^IonQHardwareBackend not initialized$"):
        backend.execute(bell())
    assert logs() == []


def nan_circuit(count):
    c = UnifiedCircuit(1)
    for i in range(count):
        c.add_gate(GateType.RX, [0], parameters={"angle": float("nan") if i % 2 else float("inf")})
    return c


def test_nan_and_inf_refused_before_compilation(backend, logs):
    backend.service = FakeService(zeros_result)
    with pytest.raises(ValueError) as info:
        backend.execute(nan_circuit(7))
    text = str(info.value)
    assert text.startswith("Invalid parameters (NaN/Inf) detected in circuit: [(0, <GateType.RX: 'RX'>, 'angle', inf)")
    assert text.count("(") == 5 + 1 and "(4," in text and "(5," not in text
    assert logs() == [text] and backend.service.calls == []


@pytest.mark.parametrize(
    "values, match",
    [
        ({"theta": float("nan")}, "Invalid parameters"),
        ({"other": 1.0}, "Unbound parameter 'theta'"),
        (None, "Unbound parameter 'theta'"),
    ],
)
def test_parameter_values_scanned_and_unbound_refused(backend, values, match):
    backend.service = FakeService(zeros_result)
    c = UnifiedCircuit(1).add_gate(GateType.RX, [0], parameters={"angle": "theta"})
    with pytest.raises(ValueError, match=match):
        backend.execute(c, parameters=values)
    assert backend.service.calls == []


def test_argument_types_of_execute(backend):
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type \\(expected int, got str\\)"):
        backend.execute(bell(), "10")
    with pytest.raises(TypeError, match="Argument 'parameters' has incorrect type \\(expected dict, got list\\)"):
        backend.execute(bell(), 10, [])


# ---------------------------------------------------------------- execute: paths


def test_polling_path_result_and_metadata(backend, logs):
    rows = [[1, 1], [0, 0], [1, 1], [0, 1], [1, 1]]
    job = FakeJob(["submitted", "running", "completed"], rows, job_id="abc-123")
    backend.service = FakeService(lambda kw: job)
    backend.use_native_gates = False
    r = backend.execute(bell(), shots=5)
    assert isinstance(r, ExecutionResult)
    assert list(r.counts.items()) == [("00", 1), ("01", 1), ("11", 3)]
    assert r.probabilities == {"00": 0.2, "01": 0.2, "11": 0.6} and r.total_shots == 5 and r.samples == []
    md = r.metadata
    assert list(md) == [
        "backend",
        "target",
        "job_id",
        "shots",
        "num_qubits",
        "use_native_gates",
        "estimated_cost_usd",
        "queue_time_seconds",
    ]
    assert (md["backend"], md["target"], md["job_id"], md["shots"], md["num_qubits"]) == (
        "ionq",
        "simulator",
        "abc-123",
        5,
        2,
    )
    assert md["use_native_gates"] is False and md["estimated_cost_usd"] == 0.0
    assert md["queue_time_seconds"] > 0 and job.status_calls == 3
    assert backend.get_job_history() == ["abc-123"]
    (call,) = backend.service.calls
    assert sorted(call) == ["circuit", "name", "repetitions"] and call["repetitions"] == 5
    assert re.fullmatch(r"lumora_\d+", call["name"])
    log = logs()
    assert "Job submitted: abc-123" in log and "Job abc-123 completed successfully" in log
    assert "Submitting job to simulator (shots=5, estimated_cost=$0.0000)" in log
    assert sum(m.startswith("Job abc-123 status: ") and m.endswith("s)") for m in log) == 3


def test_immediate_path(backend):
    backend.service = FakeService(zeros_result)
    r = backend.execute(bell(), shots=8)
    assert r.metadata["job_id"].startswith("simulator_") and r.metadata["queue_time_seconds"] == 0.0
    assert r.counts == {"00": 8} and backend.get_job_history() == []


def test_every_qubit_measured_in_order_and_identities_dropped(backend, logs):
    backend.service = FakeService(zeros_result)
    c = UnifiedCircuit(4).add_gate(GateType.X, [2])
    r = backend.execute(c, shots=3)
    submitted = backend.service.calls[0]["circuit"]
    ops = list(submitted.all_operations())
    assert not any(isinstance(op.gate, cirq.IdentityGate) for op in ops)
    assert ops[-1].gate == cirq.MeasurementGate(4, key="result")
    assert ops[-1].qubits == tuple(cirq.LineQubit.range(4))
    assert r.counts == {"0000": 3} and r.metadata["num_qubits"] == 4
    assert "Circuit debug: 4 qubits, 2 operations" in logs()


def test_empty_circuit_logs_error_but_submits(backend, logs):
    backend.service = FakeService(zeros_result)
    backend.execute(UnifiedCircuit(2), shots=2)
    assert "Circuit has no non-measurement operations!" in logs(logging.ERROR)
    assert len(backend.service.calls) == 1


@pytest.mark.parametrize("n, shown", [(4, True), (5, False)])
def test_circuit_text_logged_only_up_to_four_qubits(backend, logs, n, shown):
    backend.service = FakeService(zeros_result)
    backend.execute(UnifiedCircuit(n).add_gate(GateType.H, [0]), shots=1)
    assert any(m.startswith("Submitting circuit:\n") for m in logs()) is shown


def test_existing_measurement_kept_and_missing_key_fails(backend, logs):
    q = cirq.LineQubit.range(2)
    backend._unified_to_cirq = lambda c: cirq.Circuit(cirq.H(q[0]), cirq.measure(*q, key="m"))
    backend.service = FakeService(lambda kw: FakeResult({"m": np.zeros((2, 2), dtype=int)}))
    with pytest.raises(KeyError):
        backend.execute(bell(), shots=2)
    ops = list(backend.service.calls[0]["circuit"].all_operations())
    assert len(ops) == 2 and logs(logging.ERROR) == ["Failed to process results: 'result'"]


@pytest.mark.parametrize("status", ["failed", "cancelled", "canceled", "deleted"])
def test_unsuccessful_status(backend, logs, status):
    backend.service = FakeService(lambda kw: FakeJob(["running", status], [[0]], job_id="j9"))
    with pytest.raises(RuntimeError) as info:
        backend.execute(bell(), shots=1)
    assert str(info.value) == f"Failed to execute on IonQ: Job j9 {status}"
    assert isinstance(info.value.__context__, RuntimeError) and info.value.__cause__ is None
    assert logs(logging.ERROR) == [f"Job submission/execution failed: Job j9 {status}"]


def test_status_errors_retry_but_runtime_errors_stop(backend, logs):
    job = FakeJob([ConnectionError("down")] * 3 + ["completed"], [[0, 1]])
    backend.service = FakeService(lambda kw: job)
    r = backend.execute(bell(), shots=1)
    assert r.counts == {"01": 1} and job.status_calls == 4
    assert logs(logging.WARNING) == ["Status check failed: down, retrying..."] * 3

    job = FakeJob([RuntimeError("sdk says no"), "completed"], [[0, 1]])
    backend.service = FakeService(lambda kw: job)
    with pytest.raises(RuntimeError, match="^Failed to execute on IonQ: sdk says no$"):
        backend.execute(bell(), shots=1)
    assert job.status_calls == 1


def test_timeout_after_one_more_query(backend):
    pending = FakeJob(["running"], [[0]], job_id="slow")
    backend.service = FakeService(lambda kw: pending)
    backend.timeout = 0
    with pytest.raises(RuntimeError) as info:
        backend.execute(bell(), shots=1)
    assert str(info.value).startswith(
        "Failed to execute on IonQ: Job slow did not complete within 0s. Check status at "
    )
    assert isinstance(info.value.__context__, TimeoutError) and pending.status_calls == 1

    finished = FakeJob(["completed"], [[1, 0]])
    backend.service = FakeService(lambda kw: finished)
    assert backend.execute(bell(), shots=1).counts == {"10": 1}


def test_polling_wait_is_interruptible(backend):
    backend.poll_interval = 30
    backend.service = FakeService(lambda kw: FakeJob(["running"], [[0]]))
    assert interrupt_during(lambda: backend.execute(bell(), shots=1)) < 5


def test_submission_error_wrapped_without_key(backend, logs):
    def refuse(kw):
        raise ValueError("rejected request with key " + KEY)

    backend.service = FakeService(refuse)
    with pytest.raises(RuntimeError) as info:
        backend.execute(bell(), shots=1)
    assert str(info.value) == "Failed to execute on IonQ: rejected request with key ***"
    assert isinstance(info.value.__context__, ValueError)
    assert all(KEY not in m for m in logs())


def test_parameters_bound_into_a_copy(backend):
    backend.service = FakeService(zeros_result)
    c = UnifiedCircuit(1).add_gate(GateType.RX, [0], parameters={"angle": "t"})
    backend.execute(c, shots=1, parameters={"t": PI})
    assert c.parameters["t"].value is None
    submitted = backend.service.calls[0]["circuit"]
    u = cirq.unitary(cirq.drop_terminal_measurements(submitted))
    assert abs(abs(u[1, 0]) - 1) < 1e-9  # RX(pi) flips the qubit


# ---------------------------------------------------------------- batches


def sized_circuits(sizes):
    return [UnifiedCircuit(n).add_gate(GateType.X, [0]) for n in sizes]


def test_batch_length_mismatch_runs_nothing(backend):
    backend.service = FakeService(zeros_result)
    with pytest.raises(ValueError, match=r"^Number of circuits \(3\) must match number of parameter sets \(2\)$"):
        backend.execute_batch(sized_circuits([1, 1, 1]), parameters=[None, None])
    assert backend.service.calls == []


def test_sequential_batch(backend, logs):
    backend.service = FakeService(zeros_result)
    results = backend.execute_batch(sized_circuits([1, 2, 3]), shots=2, use_parallel=False, max_workers=-5)
    assert [r.metadata["num_qubits"] for r in results] == [1, 2, 3]
    log = logs()
    assert (
        log.count(
            "Executing 3 circuits sequentially on IonQ. Consider using parallel execution for better performance."
        )
        == 1
    )
    assert [m for m in log if m.startswith("Executing circuit ")] == [
        "Executing circuit 1/3",
        "Executing circuit 2/3",
        "Executing circuit 3/3",
    ]


def test_single_circuit_takes_sequential_path(backend, logs):
    backend.service = FakeService(zeros_result)
    assert len(backend.execute_batch(sized_circuits([2]))) == 1
    assert logs(logging.WARNING)[0].startswith("Executing 1 circuits sequentially")


@pytest.mark.parametrize(
    "kwargs, last",
    [
        ({"use_parallel": False}, "Executing 0 circuits sequentially"),
        ({"max_workers": 4}, "Batch execution completed: 0 circuits executed successfully"),
        ({}, "Batch execution completed: 0 circuits executed successfully"),
    ],
)
def test_empty_batch(backend, logs, kwargs, last):
    assert backend.execute_batch([], **kwargs) == []
    assert logs()[-1].startswith(last)


def test_sequential_failure_propagates_unchanged(backend):
    backend.close()
    with pytest.raises(RuntimeError, match="^IonQHardwareBackend not initialized$"):
        backend.execute_batch(sized_circuits([1, 1]), use_parallel=False)


def test_parallel_results_in_input_order_when_finishing_in_reverse(backend, logs):
    def after_the_wider_one(kw):
        # Circuit i answers once circuit i + 1 is logged as completed: they finish 3, 2, 1, 0.
        n = len(kw["circuit"].all_qubits())
        deadline = time.monotonic() + 20
        while n < 4 and not any(f"circuit_id={n}" in m for m in logs()):
            assert time.monotonic() < deadline, "the batch did not run its circuits in parallel"
            time.sleep(0.005)
        return zeros_result(kw)

    backend.service = FakeService(after_the_wider_one)
    results = backend.execute_batch(sized_circuits([1, 2, 3, 4]), shots=1)
    assert [r.metadata["num_qubits"] for r in results] == [1, 2, 3, 4]
    done = [m for m in logs() if re.match(r"Circuit \d/4 completed", m)]
    assert [m.split()[1] for m in done] == ["1/4", "2/4", "3/4", "4/4"]
    assert [re.search(r"circuit_id=(\d)", m).group(1) for m in done] == ["3", "2", "1", "0"]
    assert "Executing 4 circuits in parallel on IonQ (max_workers=4, target=simulator)" in logs()
    assert logs()[-1] == "Batch execution completed: 4 circuits executed successfully"


def test_parallel_failure_waits_for_others_and_chains(backend, logs):
    finished = []

    def slow(kw):
        time.sleep(0.2)
        finished.append(time.monotonic())
        return zeros_result(kw)

    backend.service = FakeService(slow)
    params = [None, {"theta": float("nan")}, None, None]
    circuits = [UnifiedCircuit(1).add_gate(GateType.RX, [0], parameters={"angle": "theta"}) for _ in range(4)]
    for c in (circuits[0], circuits[2], circuits[3]):
        c.parameters["theta"].value = 0.1
    with pytest.raises(RuntimeError) as info:
        backend.execute_batch(circuits, shots=1, parameters=params)
    raised_at = time.monotonic()
    assert str(info.value).startswith("Failed to execute circuit 1/4: Invalid parameters (NaN/Inf)")
    assert isinstance(info.value.__cause__, ValueError)
    assert len(finished) == 3 and max(finished) <= raised_at
    failure = [
        r for r in logs.caplog.records if r.levelno == logging.ERROR and r.getMessage().startswith("Circuit 1 failed: ")
    ]
    assert len(failure) == 1 and failure[0].exc_info is not None


def test_parallel_batch_on_closed_backend(backend):
    backend.close()
    with pytest.raises(RuntimeError) as info:
        backend.execute_batch(sized_circuits([1, 1]), max_workers=1)
    assert re.fullmatch(r"Failed to execute circuit [01]/2: IonQHardwareBackend not initialized", str(info.value))


def test_parallel_polling_jobs_wait_without_the_gil(backend):
    backend.poll_interval = 0.5
    lock = threading.Lock()
    counter = iter(range(100))

    def polled(kw):
        with lock:
            k = next(counter)
        return FakeJob(["running"] * 3 + ["completed"], [[0]], job_id=f"job-{k}")

    backend.service = FakeService(polled)
    start = time.monotonic()
    results = backend.execute_batch(sized_circuits([1] * 4), shots=1, max_workers=4)
    elapsed = time.monotonic() - start
    # Four jobs on four workers wait 1.5 s side by side; waits that held the GIL would run
    # the 12 waits of 0.5 s one after another, 6 s at least. The margin is for a busy machine.
    assert len(results) == 4 and elapsed < 4.5
    assert sorted(backend.get_job_history()) == sorted(r.metadata["job_id"] for r in results)


# ---------------------------------------------------------------- services and lifecycle


@pytest.mark.parametrize(
    "target, kind, qubits", [("qpu.forte-1", "qpu", 32), ("simulator", "simulator", 29), ("my-qpu-2", "qpu", 25)]
)
def test_backend_info(any_target, target, kind, qubits):
    b = T.IonQHardwareBackend(KEY, target, timeout=60, poll_interval=2)
    info = b.get_backend_info()
    assert info == {
        "name": "ionq-" + target,
        "type": kind,
        "version": "1.0.0",
        "target": target,
        "max_qubits": qubits,
        "use_native_gates": True,
        "timeout": 60,
        "poll_interval": 2.0,
        "status": "available",
        "job_history_count": 0,
    }
    assert list(info) == [
        "name",
        "type",
        "version",
        "target",
        "max_qubits",
        "use_native_gates",
        "timeout",
        "poll_interval",
        "status",
        "job_history_count",
    ]
    assert KEY not in repr(info)


def test_history_reset_close_lifecycle(backend, logs):
    jobs = iter([FakeJob(["completed"], [[0]], job_id="a"), FakeJob(["completed"], [[0]], job_id="b")])
    backend.service = FakeService(lambda kw: next(jobs))
    backend.execute(sized_circuits([1])[0], shots=1)
    backend.execute(sized_circuits([1])[0], shots=1)
    history = backend.get_job_history()
    assert history == ["a", "b"] and backend.get_backend_info()["job_history_count"] == 2
    history.clear()
    assert backend.get_job_history() == ["a", "b"]
    backend.reset()
    assert backend.get_job_history() == [] and backend.is_available() is True
    backend.close()
    backend.close()
    asyncio.run(backend.initialize())
    assert backend.is_available() is False and backend.get_backend_info()["status"] == "not_initialized"
    assert logs().count("IonQ backend closed") == 2 and "IonQ backend state reset" in logs()
    with pytest.raises(RuntimeError, match="not initialized"):
        backend.execute(bell())
    assert backend.estimate_cost(3) == 0.0 and backend.get_queue_status()["status"] == "unknown"


def test_queue_status(backend, logs):
    assert list(backend.get_queue_status().items()) == [
        ("target", "simulator"),
        ("status", "unknown"),
        ("message", "Queue status not available via cirq-ionq SDK"),
    ]
    del backend.target
    status = backend.get_queue_status()
    assert list(status) == ["error"] and "target" in status["error"]
    assert logs(logging.WARNING) == ["Failed to get queue status: " + status["error"]]


def test_coroutines(backend):
    for name in ("initialize", "execute_circuit", "close_async"):
        assert asyncio.iscoroutinefunction(getattr(T.IonQHardwareBackend, name))
    backend.service = FakeService(zeros_result)
    c = UnifiedCircuit(1).add_gate(GateType.RX, [0], parameters={"angle": "t"})
    r = asyncio.run(backend.execute_circuit(c, 4, parameters={"t": 0.5}, priority="high"))
    assert r.total_shots == 4 and r.counts == {"0": 4}
    with pytest.raises(ValueError, match="Unbound parameter"):
        asyncio.run(backend.execute_circuit(c))
    with pytest.raises(TypeError, match="Argument 'shots'"):
        backend.execute_circuit(c, "many")  # refused before a coroutine exists
    assert asyncio.run(backend.close_async()) is None and backend.is_available() is False


def test_create_trapline(any_target, logs):
    b = T.create_trapline(KEY)
    assert isinstance(b, T.IonQHardwareBackend)
    assert (b.target, b.use_native_gates, b.timeout, b.poll_interval) == ("simulator", True, 300, 5.0)
    b = T.create_trapline(KEY, "qpu.aria-1", [], 9.9)
    assert (b.target, b.use_native_gates, b.timeout) == ("qpu.aria-1", False, 9)
    with pytest.raises(TypeError, match="Argument 'api_key' has incorrect type \\(expected str, got NoneType\\)"):
        T.create_trapline(None)
    with pytest.raises(TypeError, match="Argument 'timeout'"):
        T.create_trapline(KEY, timeout="300")
    assert all(KEY not in m for m in logs())
