"""The backend interface: records, the QuantumBackend base, the interface circuit
and builder, and amplitude encoding checked on the engine."""

import abc
import asyncio
import dataclasses

import numpy as np
import pytest
from support.interrupt import interrupt_during
from support.quantum import assert_same_up_to_phase

from lumora import _engine as E
from lumora.backends.quantum_backend_interface import (
    BackendCapabilities,
    BackendType,
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
    amplitude_encode_to_circuit,
)
from lumora.core import GateType as ModelGate
from lumora.core import UnifiedCircuit


def test_enums_have_lowercase_values():
    assert {m.name: m.value for m in BackendType} == {"QPU": "qpu", "SIMULATOR": "simulator"}
    assert [m.name for m in GateType] == [
        "HADAMARD",
        "PAULI_X",
        "PAULI_Y",
        "PAULI_Z",
        "RX",
        "RY",
        "RZ",
        "PHASE",
        "CNOT",
        "CZ",
        "SWAP",
        "S",
        "T",
        "TOFFOLI",
        "MEASURE",
    ]
    assert all(m.value == m.name.lower() for m in GateType)
    assert GateType("toffoli") is GateType.TOFFOLI
    assert GateType.__module__ == "lumora.backends.quantum_backend_interface"


def test_capabilities_every_field_defaulted_and_keyword_only():
    caps = BackendCapabilities()
    assert caps.backend_type is BackendType.SIMULATOR
    assert caps.connectivity is None and caps.supports_shots and not caps.supports_reset
    assert caps.supported_gates == [] and caps.supported_gates is not BackendCapabilities().supported_gates
    caps = BackendCapabilities(max_qubits=29, backend_type=BackendType.QPU, connectivity=[(0, 1)], max_shots=10000)
    assert (caps.max_qubits, caps.backend_type, caps.connectivity) == (29, BackendType.QPU, [(0, 1)])
    with pytest.raises(TypeError):
        BackendCapabilities(BackendType.QPU)
    assert [f.name for f in dataclasses.fields(BackendCapabilities)] == [
        "backend_type",
        "max_qubits",
        "supported_gates",
        "native_gate_set",
        "supports_mid_circuit_measurement",
        "supports_reset",
        "max_shots",
        "connectivity",
        "supports_batching",
        "supports_shots",
        "supports_state_vector",
        "supports_density_matrix",
        "native_gates",
    ]


def test_execution_result_defaults():
    r = ExecutionResult(counts={"00": 3, "11": 5}, probabilities={"00": 0.3, "11": 0.5}, metadata={"k": 1})
    assert r.total_shots == 8  # simulators omit it: the counts' sum
    assert r.samples == []
    r = ExecutionResult(counts={"0": 2}, probabilities={"0": 0.2}, total_shots=10, metadata={})
    assert r.total_shots == 10
    assert ExecutionResult(counts={}, probabilities={}).metadata == {}
    with pytest.raises(TypeError):
        ExecutionResult(counts={}, probabilities={}, unknown=1)


class Bare(QuantumBackend):
    """Defines nothing: the case of the simulators that lack initialize/execute_circuit."""


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("execute_circuit", (QuantumCircuit(1),), "Bare does not implement execute_circuit"),
        ("submit_job_async", (QuantumCircuit(1),), "Bare does not support asynchronous job submission"),
        ("check_job_status", ("j1",), "Bare does not support job status queries"),
        ("get_job_result", ("j1",), "Bare does not support job result retrieval"),
        ("cancel_job", ("j1",), "Bare does not support job cancellation"),
    ],
)
def test_base_coroutines_refuse_what_a_backend_does_not_override(method, args, message):
    backend = Bare()
    assert asyncio.iscoroutinefunction(getattr(Bare, method))
    with pytest.raises(NotImplementedError, match=f"^{message}$"):
        asyncio.run(getattr(backend, method)(*args))


def test_base_defaults_and_subclassing():
    assert issubclass(QuantumBackend, abc.ABC)
    backend = Bare()
    assert asyncio.run(backend.initialize()) is None
    with pytest.raises(NotImplementedError, match="Bare does not implement get_capabilities"):
        backend.get_capabilities()
    # Arguments are checked when the coroutine function is called.
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
        backend.execute_circuit(QuantumCircuit(1), shots="many")

    class Abstract(QuantumBackend):
        @abc.abstractmethod
        def extra(self): ...

    with pytest.raises(TypeError):
        Abstract()

    class Echo(QuantumBackend):
        def __init__(self):  # never calls the base constructor
            self.seen = None

        async def execute_circuit(self, circuit, shots=1000, **kwargs):
            self.seen = (circuit, shots, kwargs)
            return ExecutionResult(counts={"0": shots}, probabilities={"0": 1.0}, total_shots=shots, metadata={})

    echo = Echo()
    result = asyncio.run(echo.execute_circuit("c", shots=7, tag=1))
    assert result.counts == {"0": 7} and echo.seen == ("c", 7, {"tag": 1})


def test_quantum_circuit_fields_are_fresh_and_writable():
    a, b = QuantumCircuit(2), QuantumCircuit(n_qubits=2)
    a.metadata["name"] = "bell"
    a.gates.append(QuantumGate(GateType.HADAMARD, [0]))
    assert b.metadata == {} and b.gates == []
    a.metadata = {"x": 1}
    assert a.metadata == {"x": 1}
    assert QuantumGate(gate_type=GateType.RX, qubits=[1], parameters={"angle": 0.5}).parameters == {"angle": 0.5}


def test_circuit_builder_chains_and_builds():
    builder = CircuitBuilder(3)
    assert builder.h(0).rx(1, 1).ry(2, 0.25).rz(0, -0.5).cnot(0, 2).measure_all() is builder
    circuit = builder.build()
    assert isinstance(circuit, QuantumCircuit) and circuit.n_qubits == 3
    got = [(g.gate_type, g.qubits, g.parameters) for g in circuit.gates]
    assert got == [
        (GateType.HADAMARD, [0], {}),
        (GateType.RX, [1], {"angle": 1.0}),
        (GateType.RY, [2], {"angle": 0.25}),
        (GateType.RZ, [0], {"angle": -0.5}),
        (GateType.CNOT, [0, 2], {}),
        (GateType.MEASURE, [0, 1, 2], {}),
    ]
    assert type(circuit.gates[1].parameters["angle"]) is float
    with pytest.raises(MemoryError, match="measure_all on 2147483648 qubits"):  # before building the list
        CircuitBuilder(2**31).measure_all()
    builder.h(1)
    assert len(circuit.gates) == 6  # built circuits do not share the builder's list


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda b: b.h(2), "Qubit index 2 out of range for 2 qubits"),
        (lambda b: b.rx(-1, 0.1), "Qubit index -1 out of range"),
        (lambda b: b.cnot(0, 5), "Qubit index 5 out of range"),
        (lambda b: b.cnot(1, 1), "CNOT control and target must differ"),
    ],
)
def test_circuit_builder_refuses_bad_qubits(call, message):
    with pytest.raises(ValueError, match=message):
        call(CircuitBuilder(2))


def test_circuit_builder_argument_rules():
    with pytest.raises(ValueError, match="n_qubits must be at least 1"):
        CircuitBuilder(0)
    with pytest.raises(TypeError, match="Argument 'angle' has incorrect type"):
        CircuitBuilder(1).rx(0, "x")
    assert CircuitBuilder(2.7).n_qubits == 2


# ------------------------------------------------------------------ amplitude encoding

ENGINE_GATE = {GateType.RY: ModelGate.RY, GateType.RZ: ModelGate.RZ, GateType.CNOT: ModelGate.CNOT}


def engine_state(circuit):
    """The state an encoding circuit prepares, run on the engine."""
    unified = UnifiedCircuit(circuit.n_qubits)
    for g in circuit.gates:
        unified.add_gate(ENGINE_GATE[g.gate_type], list(g.qubits), parameters=dict(g.parameters) or None)
    return np.asarray(E.simulate(unified))


rng = np.random.default_rng(7)


@pytest.mark.parametrize(
    "amplitudes, n_qubits, expected_n",
    [
        ([1.0], None, 1),
        ([0.0, 1.0], None, 1),
        ([1, 1, 1, -1], None, 2),
        ([3, 0, 4], None, 2),  # padded with a zero
        ([1j, -1, 0.5 - 0.5j, 0, 2, 0, 0, 1j], None, 3),
        ([0, 0, 0, 0, 0, 1], 4, 4),  # more qubits than needed
        (list(rng.normal(size=16) + 1j * rng.normal(size=16)), None, 4),
        (list(rng.normal(size=32)), None, 5),
        (np.array([0.0, 0, 0, 0, 0, 0, 0, 1.0]), None, 3),
    ],
    ids=["one", "basis1", "signs", "pad", "complex3", "wide", "complex4", "real5", "last-basis"],
)
def test_amplitude_encoding_prepares_the_normalised_vector(amplitudes, n_qubits, expected_n):
    circuit = amplitude_encode_to_circuit(amplitudes, n_qubits)
    assert isinstance(circuit, QuantumCircuit) and circuit.n_qubits == expected_n
    assert {g.gate_type for g in circuit.gates} <= {GateType.RY, GateType.RZ, GateType.CNOT}
    target = np.zeros(2**expected_n, dtype=complex)
    vec = np.asarray(amplitudes, dtype=complex)
    target[: len(vec)] = vec / np.linalg.norm(vec)
    assert_same_up_to_phase(engine_state(circuit), target)
    assert circuit.metadata["encoding"] == "amplitude"


@pytest.mark.parametrize("n", [6, 9, 11])
def test_amplitude_encoding_fidelity_on_larger_registers(n):
    vec = np.random.default_rng(n).normal(size=2**n) + 1j * np.random.default_rng(n + 1).normal(size=2**n)
    vec[::3] = 0  # zero amplitudes leave phases undefined; they must not disturb the rest
    circuit = amplitude_encode_to_circuit(vec)
    # Gray-code synthesis: at most 2^n rotations and 2^n CNOTs for each of magnitudes and phases.
    assert len(circuit.gates) <= 4 * 2**n
    assert_same_up_to_phase(engine_state(circuit), vec / np.linalg.norm(vec))


def test_amplitude_encoding_answers_ctrl_c():
    import time

    n = 2**19  # seconds of synthesis even on a fast machine
    vec = np.ones(n) + 0.5j

    def encode():
        amplitude_encode_to_circuit(vec * np.arange(n))
        time.sleep(5)  # finished before the signal: the sleep takes it instead

    assert interrupt_during(encode, delay=0.2, real_signal=True) < 3


def test_amplitude_encoding_skips_needless_gates():
    # A positive real vector needs no phase rotations; a basis state |0..0> needs nothing.
    assert {g.gate_type for g in amplitude_encode_to_circuit([1, 2, 3, 4]).gates} <= {GateType.RY, GateType.CNOT}
    assert amplitude_encode_to_circuit([1, 0, 0, 0]).gates == []


@pytest.mark.parametrize(
    "amplitudes, n_qubits, error, message",
    [
        ([0, 0, 0], None, ValueError, "Cannot encode a zero vector"),
        ([], None, ValueError, "must not be empty"),
        ([1, 2, 3, 4, 5], 2, ValueError, "5 amplitudes do not fit in 2 qubits"),
        ([[1, 0], [0, 1]], None, ValueError, "one-dimensional"),
        ([1, float("nan")], None, ValueError, "finite"),
        ([1, float("inf")], None, ValueError, "finite"),
        ([1], 0, ValueError, "n_qubits must be at least 1"),
        ([1], 31, ValueError, "Cannot encode on 31 qubits"),
        ([1], 29, MemoryError, "^amplitude encoding on 29 qubits needs 1395864371200 bytes, more than"),
        ([1], "2", TypeError, "Argument 'n_qubits' has incorrect type"),
        (["a", "b"], None, (TypeError, ValueError), None),
    ],
)
def test_amplitude_encoding_refuses_bad_input(amplitudes, n_qubits, error, message):
    with pytest.raises(error, match=message):
        amplitude_encode_to_circuit(amplitudes, n_qubits)


def test_total_shots_survives_counts_changed_while_summed():
    counts = {}

    class Count(int):
        def __radd__(self, other):
            counts.clear()
            return int(self) + other

    counts.update({"00": Count(3), "01": Count(4), "11": Count(5)})
    assert ExecutionResult(counts=counts, probabilities={}).total_shots == 12  # summed from a snapshot
