"""LightningBackend (lumora.backends.boltsim) on PennyLane Lightning: device
choice with the real GPU fallback and a fake GPU device, conversion of the extra
gate kinds, execution, state vectors and expectation values. What it shares
with the qsim backend is in test_local_simulators.py."""

import logging
import subprocess
import sys
import warnings

import numpy as np
import pytest

qml = pytest.importorskip("pennylane")

from lumora import _engine as E  # noqa: E402
from lumora.backends import boltsim as B  # noqa: E402
from lumora.backends.quantum_backend_interface import ExecutionResult  # noqa: E402
from lumora.core import Gate, GateType, Parameter, UnifiedCircuit  # noqa: E402

LOGGER = "lumora.backends.boltsim"


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def circuit_of(n, *gates):
    c = UnifiedCircuit(n)
    for kind, targets, *rest in gates:
        c.add_gate(GateType[kind], targets, parameters=rest[0] if rest else None)
    return c


class FakeGpuQml:
    """The real PennyLane, except that "lightning.gpu" is creatable: it gives a
    CPU device, so runs on the 'GPU' work for real."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return getattr(qml, name)

    def device(self, name, **kw):
        self.calls.append((name, kw))
        return qml.device("lightning.qubit" if name == "lightning.gpu" else name, **kw)


@pytest.fixture
def backend():
    return B.LightningBackend()


# ---------------------------------------------------------------- module and construction


@pytest.mark.parametrize("device", ["lightning.gpu", "auto"])
def test_gpu_request_falls_back_for_real(caplog, device):
    caplog.set_level(logging.INFO, LOGGER)
    b = B.LightningBackend(device=device)
    assert b.device_name == "lightning.qubit" and b._gpu_available is False and b._initialized is True
    (lvl1, warning), (lvl2, info) = messages(caplog)
    assert lvl1 == "WARNING" and warning.startswith("GPU device unavailable (") and "lightning.gpu" in warning
    assert warning.endswith("), falling back to CPU")
    assert (lvl2, info) == ("INFO", "LightningBackend initialized (device=lightning.qubit)")
    assert b.get_capabilities().max_qubits == 25


@pytest.mark.parametrize("device", ["lightning.gpu", "auto"])
def test_gpu_device_when_creatable(caplog, monkeypatch, device):
    fake = FakeGpuQml()
    monkeypatch.setattr(B, "qml", fake)
    caplog.set_level(logging.INFO, LOGGER)
    b = B.LightningBackend(device=device)
    assert fake.calls == [("lightning.gpu", {"wires": 2})] and b.dev is None
    assert b.device_name == "lightning.gpu" and b._gpu_available is True
    assert messages(caplog) == [
        ("INFO", "Lightning GPU device available"),
        ("INFO", "LightningBackend initialized (device=lightning.gpu)"),
    ]
    assert b.get_capabilities().max_qubits == 30
    r = b.execute(circuit_of(2, ("X", [0])), shots=10)
    assert r.counts == {"10": 10}
    assert r.metadata == {
        "backend": "lightning",
        "device": "lightning.gpu",
        "shots": 10,
        "num_qubits": 2,
        "gpu_used": True,
    }
    assert fake.calls[-1] == ("lightning.gpu", {"wires": 2})


def test_other_device_names_are_taken_unprobed(caplog, monkeypatch):
    fake = FakeGpuQml()
    monkeypatch.setattr(B, "qml", fake)
    caplog.set_level(logging.INFO, LOGGER)
    b = B.LightningBackend("default.qubit", 3.7, 50.9)
    assert (b.device_name, b.n_wires, b.default_shots, b._gpu_available) == ("default.qubit", 3, 50, False)
    assert fake.calls == [] and messages(caplog) == [("INFO", "LightningBackend initialized (device=default.qubit)")]
    # The name is only checked by PennyLane, when a run makes a device.
    assert b.execute(circuit_of(1, ("X", [0])), shots=3).counts == {"1": 3}


def test_create_boltsim(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    assert B.create_boltsim(use_gpu=0).device_name == "lightning.qubit"
    assert [lvl for lvl, _ in messages(caplog)] == ["INFO"]
    caplog.clear()
    b = B.create_boltsim()
    assert b.device_name == "lightning.qubit" and (b.n_wires, b.default_shots) == (None, 1000)
    assert [lvl for lvl, _ in messages(caplog)] == ["WARNING", "INFO"]


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: B.LightningBackend(shots="1000"), "Argument 'shots' has incorrect type (expected int, got str)"),
        (lambda: B.LightningBackend(wires="2"), "Argument 'wires' has incorrect type (expected int, got str)"),
        (lambda: B.LightningBackend(StrSub("lightning.qubit")), "Argument 'device' has incorrect type"),
        (lambda: B.LightningBackend()._create_device(None), "Argument 'n_qubits' has incorrect type"),
        (lambda: B.LightningBackend().execute(UnifiedCircuit(1), shots=None), "Argument 'shots' has incorrect type"),
        (
            lambda: B.LightningBackend().execute_batch([UnifiedCircuit(1)], parameters=[[]]),
            "Argument 'parameters' has incorrect type (expected dict, got list)",
        ),
    ],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).startswith(message)


def test_capabilities_defaults_reset_and_close(backend):
    caps = backend.get_capabilities()
    assert caps.supported_gates == [] and caps.max_shots == 100000  # the record's own defaults
    before = dict(vars(backend))
    assert backend.reset() is None and vars(backend) == before
    backend.close()
    assert backend.dev is None
    # Expectations make their own device: they still run on a closed backend.
    c = circuit_of(1, ("RY", [0], {"angle": 0.5}))
    assert backend.compute_expectation(c, "Z") == pytest.approx(np.cos(0.5))


# ---------------------------------------------------------------- agreement with the engine


def test_conversion_of_the_extra_kinds(backend):
    c = UnifiedCircuit(4)
    c.add_gate(GateType.CCX, [0, 1, 2])
    c.add_gate(GateType.CSWAP, [3, 0, 1], controls=[2])
    c.add_gate(GateType.GPI2, [1], parameters={"phi": 0.3}, controls=[0])
    c.add_gate(GateType.MS, [2, 3], parameters={"phi0": 0.1, "phi1": 0.2, "theta": 0.7})
    ops = backend._unified_to_pennylane(c)
    assert [type(op).__name__ for op in (ops[0], ops[3])] == ["Toffoli", "QubitUnitary"]
    assert [(type(op.base).__name__, list(op.control_wires)) for op in ops[1:3]] == [
        ("SWAP", [2, 3]),
        ("QubitUnitary", [0]),
    ]
    assert list(ops[0].wires) == [0, 1, 2] and list(ops[1].wires) == [2, 3, 0, 1]
    assert list(ops[3].wires) == [2, 3]
    # The matrices are the engine's own.
    ms_only = UnifiedCircuit(2)
    ms_only.add_gate(GateType.MS, [0, 1], parameters={"phi0": 0.1, "phi1": 0.2, "theta": 0.7})
    np.testing.assert_allclose(qml.matrix(ops[3], wire_order=[2, 3]), E.unitary(ms_only), atol=1e-12)


def test_only_rotation_angles_are_read(backend):
    # A label on H and a weight on CNOT are not angles: the gates stay what they are.
    c = circuit_of(
        2, ("H", [0], {"label": 2.0}), ("CNOT", [0, 1], {"weight": 1.5}), ("RX", [1], {"angle": 0.4}), ("RZ", [0])
    )
    ops = backend._unified_to_pennylane(c)
    assert [type(op).__name__ for op in ops] == ["Hadamard", "CNOT", "RX", "RZ"]
    assert list(ops[1].wires) == [0, 1] and ops[2].data[0] == pytest.approx(0.4) and ops[3].data[0] == 0.0


def test_gates_that_cannot_be_converted_raise(backend):
    bad = UnifiedCircuit(3)
    bad.gates.append(Gate(GateType.CCX, [0, 1]))
    with pytest.raises(ValueError, match="ccx"):
        backend._unified_to_pennylane(bad)
    unknown = UnifiedCircuit(2)
    unknown.gates.append(Gate(None, [0]))
    with pytest.raises(ValueError, match="Unsupported gate type"):
        backend.execute(unknown)
    out_of_range = UnifiedCircuit(2)
    out_of_range.gates.append(Gate(GateType.H, [5]))
    with pytest.raises(ValueError, match="range"):
        backend.get_state_vector(out_of_range)


def test_symbolic_angles_bind_through_parameters(backend):
    c = circuit_of(1, ("RX", [0], {"angle": "theta"}))
    assert c.parameters["theta"].is_symbolic
    with pytest.raises(ValueError, match="'theta'"):
        backend.get_state_vector(c)
    bound = circuit_of(1, ("RX", [0], {"angle": Parameter("fixed", np.pi)}))
    assert backend.execute(bound, shots=5).counts == {"1": 5}


# ---------------------------------------------------------------- execute


@pytest.mark.parametrize("n, shots", [(3, 100), (3, 1), (1, 50), (1, 1)])
def test_sample_shapes_and_counts(backend, n, shots):
    c = UnifiedCircuit(n)
    c.add_gate(GateType.X, [0])
    r = backend.execute(c, shots=shots)
    assert isinstance(r, ExecutionResult)
    assert isinstance(r.samples, np.ndarray) and r.samples.shape == (shots, n)
    assert np.issubdtype(r.samples.dtype, np.integer)
    key = "1" + "0" * (n - 1)
    assert r.counts == {key: shots} and r.probabilities == {key: 1.0} and r.total_shots == shots
    assert (r.samples == np.array([[1] + [0] * (n - 1)])).all()
    assert r.metadata == {
        "backend": "lightning",
        "device": "lightning.qubit",
        "shots": shots,
        "num_qubits": n,
        "gpu_used": False,
    }
    assert type(r.counts[key]) is int and type(r.probabilities[key]) is float


@pytest.mark.parametrize("shots", [0, -2])
def test_shots_below_one_are_refused(backend, shots):
    with pytest.raises(ValueError, match="shots must be at least 1"):
        backend.execute(UnifiedCircuit(1), shots=shots)


def test_shots_beyond_memory_are_refused_before_lightning_runs(backend):
    # Lightning's own allocation failed with the text "std::bad_alloc"
    with pytest.raises(MemoryError, match="sampling 2147483648 shots on 2 qubits"):
        backend.execute(circuit_of(2, ("H", [0])), shots=2**31)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit through resource")
def test_lightning_out_of_memory_reads_as_ours():
    # under an address-space limit Lightning's allocation fails with "std::bad_alloc"
    code = (
        "import resource\n"
        "from lumora.backends.boltsim import LightningBackend\n"
        "from lumora.core import GateType, UnifiedCircuit\n"
        "b = LightningBackend()\n"
        "resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))\n"
        "try:\n"
        "    b.execute(UnifiedCircuit(1).add_gate(GateType.H, 0), shots=10**9)\n"
        "except MemoryError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120).stdout
    assert out.strip() == "sampling 1000000000 shots on 1 qubits: not enough memory"


def test_no_deprecated_shots_on_devices(backend):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert backend.execute(circuit_of(2, ("X", [1])), shots=7.9).metadata["shots"] == 7
        backend.execute_batch([UnifiedCircuit(1)], shots=2)


def test_wide_circuits_are_refused_before_any_device_is_made(backend, monkeypatch):
    fake = FakeGpuQml()
    monkeypatch.setattr(B, "qml", fake)
    c = UnifiedCircuit(26)
    for call in (
        lambda: backend.execute(c),
        lambda: backend.get_state_vector(c),
        lambda: backend.compute_expectation(c, "Z"),
    ):
        with pytest.raises(ValueError, match="26 qubits"):
            call()
    assert fake.calls == []


def test_device_errors_propagate_unlogged(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    b = B.LightningBackend("no.such.device")
    caplog.clear()
    with pytest.raises(qml.exceptions.DeviceError):
        b.execute(UnifiedCircuit(1))
    assert messages(caplog) == []


def test_run_failures_are_logged_and_reraised(caplog):
    class Narrow(B.LightningBackend):
        def _create_device(self, n_qubits, shots=None):
            return super()._create_device(n_qubits - 1, shots)

    caplog.set_level(logging.INFO, LOGGER)
    b = Narrow()
    caplog.clear()
    with pytest.raises(qml.exceptions.WireError) as e:
        b.execute(circuit_of(2, ("X", [1])), shots=5)
    assert messages(caplog) == [("ERROR", "Lightning execution failed: " + str(e.value))]


def test_overridden_methods_are_used(backend):
    seen = []

    class Spy(B.LightningBackend):
        def _unified_to_pennylane(self, circuit):
            seen.append("convert")
            return [qml.PauliX(wires=0)]

        def execute(self, circuit, shots=1000, parameters=None):
            seen.append(parameters)
            return super().execute(circuit, shots=shots, parameters=parameters)

    s = Spy()
    assert s.execute_batch([UnifiedCircuit(1)], shots=4)[0].counts == {"1": 4}
    assert s.get_state_vector(UnifiedCircuit(1))[1] == pytest.approx(1.0)
    assert seen == [None, "convert", "convert"]


# ---------------------------------------------------------------- expectation values


def test_expectation_observables(backend):
    c = circuit_of(2, ("RY", [0], {"angle": 0.3}), ("RX", [1], {"angle": 1.1}))
    assert backend.compute_expectation(c, "Z") == pytest.approx(np.cos(0.3))
    value = backend.compute_expectation(c, qml.PauliZ(1) @ qml.PauliZ(0))
    assert type(value) is float and value == pytest.approx(np.cos(0.3) * np.cos(1.1))
    with pytest.raises(ValueError):  # PennyLane's own refusal of a bare string
        backend.compute_expectation(c, "X")


# ---------------------------------------------------------------- the shared counting


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.int8, np.uint8, np.bool_])
def test_counting_matches_numpy_unique(dtype):
    rng = np.random.default_rng(5)
    samples = (rng.random((3000, 12)) < 0.1).astype(dtype)
    for view in (samples, samples[::2, ::-1], np.asfortranarray(samples)):
        counts, probs = B._count_samples(view, 3000)
        rows, want = np.unique(view.astype(np.int64), axis=0, return_counts=True)
        assert list(counts) == ["".join(map(str, r)) for r in rows] == list(probs)
        assert list(counts.values()) == want.tolist()
        assert list(probs.values()) == (want / 3000).tolist()


@pytest.mark.parametrize(
    "samples, error",
    [
        (np.array([[0, 2]]), ValueError),
        (np.array([[0, -1]], dtype=np.int8), ValueError),
        (np.zeros((2, 2), dtype=float), TypeError),
        (np.zeros(4, dtype=np.int64), TypeError),
        ([[0, 1]], TypeError),
    ],
)
def test_counting_refuses_what_is_not_a_0_1_matrix(samples, error):
    with pytest.raises(error):
        B._count_samples(samples, 1)
