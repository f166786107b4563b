"""QsimBackend (lumora.backends.flintsim) on qsimcirq: options and the real GPU
fallback with a fake GPU simulator, measurements, state vectors and the "Z"
expectation (also against the Lightning backend). What it shares with the
Lightning backend is in test_local_simulators.py."""

import logging

import numpy as np
import pytest

cirq = pytest.importorskip("cirq")
qsimcirq = pytest.importorskip("qsimcirq")

from support.random_circuits import random_circuit  # noqa: E402

from lumora.backends import flintsim as F  # noqa: E402
from lumora.backends.quantum_backend_interface import ExecutionResult  # noqa: E402
from lumora.core import GateType, UnifiedCircuit  # noqa: E402

LOGGER = "lumora.backends.flintsim"


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def circuit_of(n, *gates):
    c = UnifiedCircuit(n)
    for kind, targets, *rest in gates:
        c.add_gate(GateType[kind], targets, parameters=rest[0] if rest else None)
    return c


class FakeGpuQsimcirq:
    """qsimcirq whose simulator accepts GPU options (and runs on the CPU)."""

    def __init__(self):
        self.simulators = []

    def __getattr__(self, name):
        return getattr(qsimcirq, name)

    def QSimSimulator(self, qsim_options):
        self.simulators.append(qsim_options)
        cpu = qsimcirq.QSimOptions(cpu_threads=qsim_options.cpu_threads, verbosity=qsim_options.verbosity)
        return qsimcirq.QSimSimulator(qsim_options=cpu)


class WithCirq(F.QsimBackend):
    """A backend whose conversion returns a given Cirq circuit."""

    def __init__(self, circuit, **kw):
        super().__init__(**kw)
        self.fixed = circuit

    def _unified_to_cirq(self, circuit):
        return self.fixed.copy()


@pytest.fixture
def backend():
    return F.QsimBackend()


# ---------------------------------------------------------------- module and construction


@pytest.mark.parametrize(
    "num_threads, cpu_threads, shown", [(None, 0, "auto"), (0, 0, "auto"), (8, 8, "8"), (2.7, 2, "2")]
)
def test_cpu_options(caplog, num_threads, cpu_threads, shown):
    caplog.set_level(logging.INFO, LOGGER)
    b = F.QsimBackend(num_threads=num_threads, verbosity=1.9)
    assert b.num_threads == (None if num_threads is None else int(num_threads))
    assert (b.use_gpu, b.verbosity, b._initialized) == (False, 1, True)
    assert isinstance(b.qsim_options, qsimcirq.QSimOptions) and isinstance(b.simulator, qsimcirq.QSimSimulator)
    assert (b.qsim_options.cpu_threads, b.qsim_options.verbosity, b.qsim_options.use_gpu) == (cpu_threads, 1, False)
    assert messages(caplog) == [("INFO", f"qsim CPU simulator initialized (threads={shown})")]


def test_gpu_request_falls_back_for_real(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    b = F.create_flintsim(num_threads=2, use_gpu=True)
    assert b.use_gpu is False and b.qsim_options.use_gpu is False and b.qsim_options.cpu_threads == 2
    ((level, text),) = messages(caplog)
    assert level == "WARNING" and text.startswith("GPU initialization failed: GPU execution requested")
    assert text.endswith(", falling back to CPU")
    assert b.execute(circuit_of(1, ("X", [0])), shots=2).metadata["use_gpu"] is False


def test_gpu_simulator_when_creatable(caplog, monkeypatch):
    fake = FakeGpuQsimcirq()
    monkeypatch.setattr(F, "qsimcirq", fake)
    caplog.set_level(logging.INFO, LOGGER)
    b = F.QsimBackend(num_threads=3, use_gpu=1, verbosity=0)
    assert b.use_gpu is True and messages(caplog) == [("INFO", "qsim GPU simulator initialized")]
    (options,) = fake.simulators
    assert (options.use_gpu, options.cpu_threads) == (True, 3) and b.qsim_options is options
    r = b.execute(circuit_of(2, ("X", [1])), shots=5)
    assert r.counts == {"01": 5}
    assert r.metadata == {"backend": "qsim", "shots": 5, "num_qubits": 2, "num_threads": 3, "use_gpu": True}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: F.QsimBackend(num_threads="2"), "Argument 'num_threads' has incorrect type (expected int, got str)"),
        (lambda: F.QsimBackend(verbosity=None), "Argument 'verbosity' has incorrect type (expected int, got NoneType)"),
        (lambda: F.create_flintsim(num_threads=[]), "Argument 'num_threads' has incorrect type"),
        (lambda: F.QsimBackend().execute_batch(None), "Argument 'circuits' has incorrect type (expected list"),
    ],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).startswith(message)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"num_threads": -1}, "Argument 'num_threads' is out of range (expected an int from 0 to 4294967295, got -1)"),
        (
            {"num_threads": 2**32},
            "Argument 'num_threads' is out of range (expected an int from 0 to 4294967295, got 4294967296)",
        ),
        ({"verbosity": -1}, "Argument 'verbosity' is out of range (expected an int from 0 to 4294967295, got -1)"),
        (
            {"verbosity": 2**70},
            "Argument 'verbosity' is out of range (expected an int from 0 to 4294967295, got a larger int)",
        ),
    ],
)
def test_values_qsim_cannot_take_are_refused_at_construction(kwargs, message):
    # qsim's binding would otherwise fail at the first run with its own cast text.
    with pytest.raises(ValueError) as e:
        F.QsimBackend(**kwargs)
    assert str(e.value) == message


def test_close_keeps_the_simulator_and_refuses_expectations(backend):
    caps = backend.get_capabilities()
    simulator = backend.simulator
    backend.close()
    assert backend.simulator is simulator and backend.get_capabilities() == caps
    with pytest.raises(RuntimeError, match="^QsimBackend not initialized$"):
        backend.compute_expectation(circuit_of(1, ("H", [0])), "Z")


# ---------------------------------------------------------------- agreement with the engine


@pytest.mark.parametrize("seed", range(3))
def test_z_expectation_agrees_with_lightning(backend, seed):
    pytest.importorskip("pennylane")
    from lumora.backends import boltsim

    c = random_circuit(4, 100 + seed)
    lightning = boltsim.LightningBackend()
    assert backend.compute_expectation(c, "Z") == pytest.approx(lightning.compute_expectation(c, "Z"), abs=1e-5)


# ---------------------------------------------------------------- execute


def test_execute_packs_samples_counts_and_metadata(backend):
    r = backend.execute(circuit_of(2, ("X", [0]), ("Z", [1])), shots=100)
    assert isinstance(r, ExecutionResult) and r.total_shots == 100
    assert r.counts == {"10": 100} and r.probabilities == {"10": 1.0}
    assert r.samples.shape == (100, 2) and (r.samples == [1, 0]).all()
    assert r.metadata == {"backend": "qsim", "shots": 100, "num_qubits": 2, "num_threads": None, "use_gpu": False}


def test_float_shots_are_truncated(backend):
    r = backend.execute(circuit_of(2, ("H", [0]), ("H", [1])), shots=10.0)
    assert r.metadata["shots"] == 10 and r.samples.shape == (10, 2)


def test_a_circuit_without_gates_keeps_its_width(backend):
    assert backend.get_state_vector(UnifiedCircuit(3)).shape == (8,)


def test_existing_measurements(caplog):
    q = cirq.LineQubit.range(2)
    measured = cirq.Circuit([cirq.X(q[1]), cirq.measure(*q, key="result")])
    r = WithCirq(measured).execute(UnifiedCircuit(2), shots=6)
    assert r.counts == {"01": 6}
    other = cirq.Circuit([cirq.X(q[1]), cirq.measure(*q, key="m")])
    caplog.set_level(logging.INFO, LOGGER)
    with pytest.raises(KeyError) as e:
        WithCirq(other).execute(UnifiedCircuit(2), shots=6)
    assert messages(caplog)[-1] == ("ERROR", "qsim execution failed: " + str(e.value))


def test_wider_circuits_than_the_backend_supports_are_refused(backend):
    # Beyond any int qsim could size a register for; 31 is in the shared tests.
    n = 10**9
    c = UnifiedCircuit(n)
    for call in (
        lambda: backend.execute(c),
        lambda: backend.get_state_vector(c),
        lambda: backend.compute_expectation(c, "Z"),
    ):
        with pytest.raises(ValueError, match=f"{n} qubits; QsimBackend supports at most 30"):
            call()
    # A conversion of its own is checked on the Cirq circuit it returns.
    wide = cirq.Circuit([cirq.I(q) for q in cirq.LineQubit.range(31)])
    with pytest.raises(ValueError, match="31 qubits"):
        WithCirq(wide).execute(UnifiedCircuit(1))


# ---------------------------------------------------------------- state vectors and expectations


def test_state_vector_drops_only_measurements():
    q = cirq.LineQubit.range(2)
    circuit = cirq.Circuit([cirq.Moment([cirq.H(q[0])]), cirq.Moment([cirq.measure(q[0], key="m"), cirq.X(q[1])])])
    state = WithCirq(circuit).get_state_vector(UnifiedCircuit(2))
    assert state.dtype == np.complex64
    np.testing.assert_allclose(state, [0, 2**-0.5, 0, 2**-0.5], atol=1e-6)


def test_z_expectation_on_one_qubit(backend):
    assert backend.compute_expectation(circuit_of(1, ("RX", [0], {"angle": 2.0})), "Z") == pytest.approx(
        np.cos(2.0), abs=1e-6
    )


@pytest.mark.parametrize(
    "observable, shown",
    [
        ("X", "<class 'str'>"),
        (cirq.Z(cirq.LineQubit(0)) + cirq.X(cirq.LineQubit(0)), "<class 'cirq.ops.linear_combinations.PauliSum'>"),
    ],
)
def test_other_observables_are_refused_after_simulating(observable, shown):
    runs = []

    class Counting(F.QsimBackend):
        def get_state_vector(self, circuit):
            runs.append(circuit)
            return super().get_state_vector(circuit)

    with pytest.raises(NotImplementedError) as e:
        Counting().compute_expectation(UnifiedCircuit(1), observable)
    assert str(e.value) == f"Observable type {shown} not yet supported" and len(runs) == 1


def test_z_needs_the_whole_register():
    q = cirq.LineQubit.range(2)
    with pytest.raises(ValueError, match="State has 2 amplitudes"):
        WithCirq(cirq.Circuit([cirq.X(q[1])])).compute_expectation(UnifiedCircuit(2), "Z")


@pytest.mark.parametrize("num_threads", [None, 0, 2])
def test_one_shot_with_any_thread_setting(num_threads):
    # qsim's one-repetition sampler crashed the process under its "auto" (0) threads
    r = F.QsimBackend(num_threads=num_threads).execute(circuit_of(2, ("X", [0])), shots=1)
    assert r.counts == {"10": 1} and r.samples.shape == (1, 2) and r.metadata["shots"] == 1


def test_zero_shots_give_an_empty_result(backend):
    r = backend.execute(circuit_of(2, ("H", [0])), shots=0)
    assert (r.counts, r.probabilities, r.total_shots, len(r.samples)) == ({}, {}, 0, 0)


def test_state_vector_through_another_simulator(backend):
    # A simulator without qsim's raw entry point is asked through simulate().
    backend.simulator = cirq.Simulator(dtype=np.complex64)
    state = backend.get_state_vector(circuit_of(2, ("X", [0])))
    np.testing.assert_allclose(state, [0, 0, 1, 0])
    assert backend.compute_expectation(circuit_of(1, ("X", [0])), "Z") == pytest.approx(-1.0)
