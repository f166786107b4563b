"""QiskitIonQBackend (lumora.backends.kitelink): provider set-up, translation and
result conversion, end to end through qiskit-ionq against the local IonQ service,
with a fake provider for the branches the service cannot produce."""

import asyncio
import logging
import sys
import time
import types

import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit")
pytest.importorskip("qiskit_ionq")

from qiskit.quantum_info import Operator  # noqa: E402
from support import dense as D  # noqa: E402
from support.ionq_adapters import assert_matches, clean_ionq_env, engine_probabilities  # noqa: E402,F401

from lumora.backends import kitelink as K  # noqa: E402
from lumora.backends.quantum_backend_interface import (  # noqa: E402
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumCircuit,
    QuantumGate,
)

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

LOGGER = "lumora.backends.kitelink"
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
    return CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build()


def parameterised():
    return QuantumCircuit(
        3,
        [
            gate(GateType.RY, [0], angle=0.7),
            gate(GateType.RX, [1], angle=1.9),
            gate(GateType.CNOT, [0, 1]),
            gate(GateType.HADAMARD, [2]),
            # PHASE is checked by its matrix only: qiskit-ionq sends it as "z" with a
            # rotation, which the local service reads as a plain Z.
            gate(GateType.TOFFOLI, [0, 2, 1]),
            gate(GateType.CZ, [2, 0]),
            gate(GateType.RZ, [1], angle=0.4),
            gate(GateType.PAULI_Y, [1]),
            gate(GateType.SWAP, [1, 2]),
        ],
    )


class FakeProvider:
    made = []

    def __init__(self, key, backend="device"):
        self.key, self.names, self.backend = key, [], backend
        FakeProvider.made.append(self)

    def get_backend(self, name):
        self.names.append(name)
        if name == "broken":
            raise LookupError(f"no backend {name} for {self.key}")
        return None if name == "none" else self.backend


@pytest.fixture
def fake_sdk(monkeypatch):
    FakeProvider.made = []
    monkeypatch.setitem(sys.modules, "qiskit_ionq", types.SimpleNamespace(IonQProvider=FakeProvider))
    return FakeProvider


# ---------------------------------------------------------------- construction and initialisation


def test_constructor_reads_the_environment_only_without_a_key(monkeypatch, logs):
    b = K.QiskitIonQBackend()
    assert (b.api_key, b.target, b.noise_model, b._provider, b._backend, b._initialized) == (
        None,
        "simulator",
        None,
        None,
        None,
        False,
    )
    monkeypatch.setenv("IONQ_API_KEY", "from-env")
    assert K.QiskitIonQBackend("").api_key == "from-env"
    assert K.QiskitIonQBackend("given", "qpu.aria-1", "aria-1").api_key == "given"
    assert messages(logs) == []


class Text(str):
    pass


def test_constructor_refuses_a_str_subclass_key():
    with pytest.raises(TypeError, match=r"Argument 'api_key' has incorrect type \(expected str, got Text\)"):
        K.QiskitIonQBackend(api_key=Text("k"))


@pytest.mark.parametrize(
    "target, name",
    [
        ("simulator", "ionq_simulator"),
        ("qpu.aria-1", "ionq_qpu.aria-1"),
        ("qpu", "qpu"),
        ("Simulator", "Simulator"),
        ("ionq_simulator", "ionq_simulator"),
    ],
)
def test_backend_names(fake_sdk, target, name, logs):
    b = K.QiskitIonQBackend("k", target)
    asyncio.run(b.initialize())
    asyncio.run(b.initialize())
    (provider,) = fake_sdk.made
    assert (provider.key, provider.names, b._provider, b._backend) == ("k", [name], provider, "device")
    assert b.is_available() is True
    assert messages(logs, logging.INFO) == [f"Initialized Qiskit-IonQ backend: {target}"]


def test_initialisation_failures(fake_sdk, monkeypatch, logs):
    b = K.QiskitIonQBackend()
    with pytest.raises(RuntimeError) as info:
        asyncio.run(b.initialize())
    assert str(info.value) == (
        "Failed to initialize Qiskit-IonQ backend: IonQ API key required (pass api_key or set IONQ_API_KEY env var)"
    )
    assert isinstance(info.value.__context__, ValueError) and info.value.__cause__ is None
    b = K.QiskitIonQBackend("secret-key-123", "broken")
    with pytest.raises(
        RuntimeError, match="^Failed to initialize Qiskit-IonQ backend: no backend broken for \\*\\*\\*$"
    ):
        asyncio.run(b.initialize())
    assert isinstance(b._provider, FakeProvider) and not b._initialized
    monkeypatch.setitem(sys.modules, "qiskit_ionq", None)
    with pytest.raises(ImportError, match="^qiskit-ionq not installed. Install with: pip install qiskit-ionq$"):
        asyncio.run(K.QiskitIonQBackend().execute_circuit(bell()))
    assert messages(logs) == []


def test_a_missing_backend_leaves_the_adapter_unavailable(fake_sdk, logs):
    b = K.QiskitIonQBackend("k", "none")
    asyncio.run(b.initialize())
    assert b._initialized and b.is_available() is False
    with pytest.raises(AttributeError):
        asyncio.run(b.execute_circuit(bell()))
    (error,) = messages(logs, logging.ERROR)
    assert error.startswith("Circuit execution failed: ")


# ---------------------------------------------------------------- translation


ANGLE = 0.83
CASES = [
    (gate(GateType.HADAMARD, [1]), D.FIXED["H"], [1]),
    (gate(GateType.PAULI_X, [0]), D.FIXED["X"], [0]),
    (gate(GateType.PAULI_Y, [2]), D.FIXED["Y"], [2]),
    (gate(GateType.PAULI_Z, [1]), D.FIXED["Z"], [1]),
    (gate(GateType.S, [1]), D.FIXED["S"], [1]),
    (gate(GateType.T, [1]), D.FIXED["T"], [1]),
    (gate(GateType.RX, [0], angle=ANGLE), D.rot("RX", ANGLE), [0]),
    (gate(GateType.RY, [1], angle=ANGLE), D.rot("RY", ANGLE), [1]),
    (gate(GateType.RZ, [2], angle=ANGLE), D.rot("RZ", ANGLE), [2]),
    (gate(GateType.PHASE, [2], angle=ANGLE), np.diag([1, np.exp(1j * ANGLE)]), [2]),
    (gate(GateType.CNOT, [2, 0]), D.controlled(D.FIXED["X"], 1), [2, 0]),
    (gate(GateType.CZ, [0, 2]), D.controlled(D.FIXED["Z"], 1), [0, 2]),
    (gate(GateType.SWAP, [1, 2]), np.eye(4)[[0, 2, 1, 3]], [1, 2]),
    (gate(GateType.TOFFOLI, [2, 0, 1]), D.controlled(D.FIXED["X"], 2), [2, 0, 1]),
]


@pytest.mark.parametrize("g, matrix, qubits", CASES, ids=[c[0].gate_type.name for c in CASES])
def test_gates_have_their_matrices(g, matrix, qubits):
    qc = K.QiskitIonQBackend()._convert_to_qiskit(QuantumCircuit(3, [g, gate(GateType.MEASURE, [0])]))
    qc.remove_final_measurements()
    # Qiskit's operators put qubit 0 last; reverse to qubit 0 most significant.
    u = Operator(qc.reverse_bits()).data
    np.testing.assert_allclose(u, D.on_qubits(3, matrix, qubits), atol=1e-9)


def instructions(qc):
    return [
        (i.operation.name, [qc.find_bit(q).index for q in i.qubits], [qc.find_bit(c).index for c in i.clbits])
        for i in qc.data
    ]


def test_measurements_go_last_once_per_qubit(logs):
    b = K.QiskitIonQBackend()
    qc = b._convert_to_qiskit(
        QuantumCircuit(
            3,
            [
                gate(GateType.HADAMARD, [0]),
                gate(GateType.MEASURE, [0]),
                gate(GateType.PAULI_X, [0]),
                gate(GateType.MEASURE, [2, 0]),
                QuantumGate("other", [1], {}),
            ],
        )
    )
    assert instructions(qc) == [("h", [0], []), ("x", [0], []), ("measure", [0], [0]), ("measure", [2], [2])]
    assert (qc.num_qubits, qc.num_clbits) == (3, 3)
    assert messages(logs, logging.WARNING) == ["Unsupported gate type: other"]


def test_without_measurements_every_qubit_is_measured():
    qc = K.QiskitIonQBackend()._convert_to_qiskit(QuantumCircuit(2, [gate(GateType.PAULI_X, [1])]))
    assert instructions(qc) == [("x", [1], []), ("measure", [0], [0]), ("measure", [1], [1])]


@pytest.mark.parametrize("bad, error", [(gate(GateType.RX, [0]), KeyError), (gate(GateType.CNOT, [0]), IndexError)])
def test_bad_gates_fail_before_any_job(fake_sdk, bad, error, logs):
    class Device:
        def run(self, *a, **k):
            raise AssertionError("no job may be submitted")

    b = K.QiskitIonQBackend("k")
    b._backend, b._initialized = Device(), True
    with pytest.raises(error):
        asyncio.run(b.execute_circuit(QuantumCircuit(2, [bad])))
    assert messages(logs, logging.ERROR) == []


# ---------------------------------------------------------------- results


class Counts:
    def __init__(self, counts, **attrs):
        self._counts = counts
        self.__dict__.update(attrs)

    def get_counts(self):
        return self._counts


def test_counts_are_reversed_merged_and_divided_by_the_shots():
    b = K.QiskitIonQBackend(target="qpu.forte-1")
    r = b._convert_result(Counts({"0 1": 480, "01": 20, "10": 500}, job_id="j-1"), 1000, None)
    # Qiskit's "01" means qubit 0 read 1: qubit 0 goes leftmost.
    assert isinstance(r, ExecutionResult) and r.counts == {"10": 500, "01": 500}
    assert r.probabilities == {"10": 0.5, "01": 0.5} and r.total_shots == 1000
    assert r.metadata == {"backend": "qiskit_ionq", "target": "qpu.forte-1", "job_id": "j-1"}
    assert b._convert_result(Counts({}), 0, None).probabilities == {}
    assert b._convert_result(Counts({"1": 3}), 100.9, None).metadata["job_id"] is None
    with pytest.raises(ZeroDivisionError):
        b._convert_result(Counts({"1": 3}), 0, None)


# ---------------------------------------------------------------- end to end


def test_a_run_reports_its_job_and_ignores_extra_keywords(ionq_service):
    b = K.QiskitIonQBackend(ionq_service.api_key, "qpu.aria-1")
    circuit = parameterised()
    r = asyncio.run(b.execute_circuit(circuit, SHOTS, name="ignored"))
    assert r.metadata["job_id"] in ionq_service.jobs
    assert_matches(r.probabilities, engine_probabilities(circuit), SHOTS)


def test_job_failure_keeps_the_sdk_error(ionq_service):
    ionq_service.fail = True
    from qiskit_ionq.exceptions import IonQJobFailureError

    with pytest.raises(IonQJobFailureError):
        asyncio.run(K.QiskitIonQBackend(ionq_service.api_key).execute_circuit(bell(), 10))


def test_float_shots_are_truncated(ionq_service):
    b = K.QiskitIonQBackend(ionq_service.api_key)
    assert asyncio.run(b.execute_circuit(bell(), 100.9)).total_shots == 100


def test_annotations_are_texts():
    assert K.QiskitIonQBackend.__init__.__annotations__ == {
        "api_key": "Optional[str]",
        "target": "str",
        "noise_model": "Optional[str]",
        "return": "None",
    }
    assert K.QiskitIonQBackend.execute_circuit.__annotations__["return"] == "ExecutionResult"


def test_a_cancelled_execution_cancels_the_job_at_ionq():
    # A fake device: qiskit-ionq cannot read the local service's "running" status.
    import threading

    class Job:
        cancelled = threading.Event()

        def result(self):
            if not self.cancelled.wait(10):
                raise AssertionError("never cancelled")
            raise RuntimeError("job canceled")

        def cancel(self):
            self.cancelled.set()

    class Device:
        def run(self, circuit, shots):
            return Job()

    b = K.QiskitIonQBackend("k", "qpu.aria-1")
    b._backend, b._initialized = Device(), True

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(b.execute_circuit(bell(), 100), 0.2)

    start = time.monotonic()
    asyncio.run(main())  # returns once the worker thread is released by the cancel
    assert Job.cancelled.is_set() and time.monotonic() - start < 5
