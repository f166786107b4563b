"""What the Cirq and Qiskit IonQ adapters share: descriptors, cost, close, loading
without their SDKs, argument types, runs against the local IonQ service, and
coroutine functions that inspect recognises."""

import asyncio
import inspect
import logging
import os
import subprocess
import sys
import textwrap

import pytest
from support.ionq_adapters import assert_matches, clean_ionq_env, engine_probabilities  # noqa: F401

from lumora.backends import kitelink, mosslink
from lumora.backends.quantum_backend_interface import (
    BackendCapabilities,
    BackendType,
    CircuitBuilder,
    GateType,
    QuantumCircuit,
    QuantumGate,
)

SHOTS = 2000

ADAPTERS = {
    "cirq": (mosslink.CirqIonQBackend, "lumora.backends.mosslink"),
    "qiskit": (kitelink.QiskitIonQBackend, "lumora.backends.kitelink"),
}
CIRQ_GATES = ["HADAMARD", "PAULI_X", "PAULI_Y", "PAULI_Z", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP", "S", "T", "MEASURE"]
QISKIT_GATES = [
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


@pytest.fixture(params=list(ADAPTERS))
def sdk(request):
    return request.param


def run_python(script, cwd):
    """A fresh interpreter that imports the lumora under test (the cwd is a temporary one)."""
    import lumora

    root = os.path.dirname(os.path.dirname(os.path.abspath(lumora.__file__)))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([root, os.environ.get("PYTHONPATH", "")])}
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, cwd=cwd, env=env)


def make(sdk, target="simulator"):
    return ADAPTERS[sdk][0]("k", target)


def needs_sdk(sdk):
    pytest.importorskip("cirq_ionq" if sdk == "cirq" else "qiskit_ionq")


@pytest.mark.parametrize(
    "kwargs, name, given",
    [
        ({"target": None}, "target", "NoneType"),
        ({"noise_model": 1}, "noise_model", "int"),
    ],
)
def test_constructor_refuses_wrong_types(sdk, kwargs, name, given):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected str, got {given}\)"):
        ADAPTERS[sdk][0]("k", **kwargs)


def test_shots_must_be_a_number(sdk):
    with pytest.raises(TypeError, match=r"Argument 'shots' has incorrect type \(expected int, got str\)"):
        make(sdk).execute_circuit(CircuitBuilder(1).h(0).build(), "100")


def bell():
    return CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build()


def asymmetric():
    """A swapped bit order or a wrong angle changes its distribution."""
    g = QuantumGate
    return QuantumCircuit(
        3,
        [
            g(GateType.RY, [0], {"angle": 0.7}),
            g(GateType.RX, [1], {"angle": 1.9}),
            g(GateType.CNOT, [0, 1], {}),
            g(GateType.HADAMARD, [2], {}),
            g(GateType.TOFFOLI, [0, 2, 1], {}),
            g(GateType.CZ, [2, 0], {}),
            g(GateType.RZ, [1], {"angle": 0.4}),
            g(GateType.PAULI_Y, [1], {}),
            g(GateType.SWAP, [1, 2], {}),
        ],
    )


@pytest.mark.filterwarnings("ignore::UserWarning")  # qiskit-ionq's own notices
@pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
@pytest.mark.parametrize("circuit", [bell, asymmetric], ids=["bell", "asymmetric"])
def test_runs_match_the_engine(sdk, ionq_service, target, circuit):
    needs_sdk(sdk)
    b = ADAPTERS[sdk][0](ionq_service.api_key, target)
    c = circuit()
    r = asyncio.run(b.execute_circuit(c, SHOTS))
    assert r.total_shots == SHOTS and r.metadata["target"] == target
    assert_matches(r.probabilities, engine_probabilities(c), SHOTS)
    (job,) = ionq_service.jobs.values()
    assert job["shots"] == SHOTS


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_job_failure_is_logged_and_reraised(sdk, ionq_service, caplog):
    needs_sdk(sdk)
    ionq_service.fail = True
    b = ADAPTERS[sdk][0](ionq_service.api_key)
    with caplog.at_level(logging.ERROR, logger=ADAPTERS[sdk][1]):
        with pytest.raises(Exception):
            asyncio.run(b.execute_circuit(bell(), 10))
    (error,) = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert error.startswith("Circuit execution failed: ")


@pytest.mark.parametrize(
    "target, kind, qubits",
    [
        ("simulator", BackendType.SIMULATOR, 29),
        ("qpu.aria-1", BackendType.QPU, 25),
        ("qpu.aria-2", BackendType.QPU, 25),
        ("qpu.forte-1", BackendType.QPU, 32),
        ("qpu.harmony", BackendType.QPU, 11),
        ("aria-simulator", BackendType.SIMULATOR, 29),
        ("Simulator", BackendType.QPU, 11),
    ],
)
def test_capabilities_by_target(sdk, target, kind, qubits):
    b = make(sdk, target)
    caps = b.get_capabilities()
    assert isinstance(caps, BackendCapabilities) and caps is not b.get_capabilities()
    assert (caps.backend_type, caps.max_qubits, b._get_backend_type()) == (kind, qubits, kind)
    expected = CIRQ_GATES if sdk == "cirq" else QISKIT_GATES
    assert caps.supported_gates == [GateType[n] for n in expected]
    assert caps.native_gate_set == [GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT]
    assert (caps.max_shots, caps.connectivity, caps.supports_mid_circuit_measurement, caps.supports_reset) == (
        10000,
        None,
        False,
        False,
    )
    assert (caps.supports_batching, caps.supports_shots, caps.native_gates) == (False, True, [])


def ten_gates():
    gates = [QuantumGate(GateType.HADAMARD, [0], {})] * 8 + [QuantumGate(GateType.MEASURE, [0], {})] * 2
    return QuantumCircuit(1, gates)


@pytest.mark.parametrize(
    "target, circuit, shots, cost",
    [
        ("qpu.aria-1", ten_gates(), 1000, 0.08),
        ("qpu.forte-1", ten_gates(), 100.9, 0.008),
        ("Simulator", ten_gates(), 1000, 0.08),
        ("qpu.aria-1", QuantumCircuit(1, [QuantumGate(GateType.MEASURE, [0], {})]), 1000, 0.0),
        ("qpu.aria-1", ten_gates(), 0, 0.0),
        ("simulator", ten_gates(), 10**6, 0.0),
        ("simulator", None, 1, 0.0),
    ],
)
def test_cost(sdk, target, circuit, shots, cost):
    value = make(sdk, target).estimate_cost(circuit, shots)
    assert type(value) is float and value == pytest.approx(cost)


def test_cost_refuses_a_text_shot_count(sdk):
    with pytest.raises(TypeError, match=r"Argument 'shots' has incorrect type \(expected int, got str\)"):
        make(sdk, "qpu.aria-1").estimate_cost(ten_gates(), "10")


def test_backend_info_and_version(sdk, monkeypatch, caplog):
    b = make(sdk, "qpu.aria-1")
    package = pytest.importorskip(sdk)
    info = b.get_backend_info()
    assert list(info.items()) == [
        ("provider", "IonQ"),
        ("sdk", sdk),
        ("target", "qpu.aria-1"),
        ("version", package.__version__),
        ("backend_type", "qpu"),
    ]
    monkeypatch.delattr(package, "__version__")
    with caplog.at_level(logging.WARNING, logger=ADAPTERS[sdk][1]):
        assert b._get_version() == "unknown"
    (record,) = caplog.records
    assert record.getMessage().startswith(f"Could not determine {'Cirq' if sdk == 'cirq' else 'Qiskit'} version: ")
    monkeypatch.setattr(package, "__version__", 3, raising=False)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        b.get_backend_info()


def test_info_goes_through_the_instance(sdk):
    cls = ADAPTERS[sdk][0]

    class Custom(cls):
        def _get_version(self):
            return "9.9"

        def _get_backend_type(self):
            return BackendType.QPU

    info = Custom("k").get_backend_info()
    assert (info["version"], info["backend_type"]) == ("9.9", "qpu")


def test_close_clears_the_sdk_objects_every_time(sdk, caplog):
    b = make(sdk)
    attributes = ["_service"] if sdk == "cirq" else ["_provider", "_backend"]
    for name in attributes:
        setattr(b, name, object())
    b._initialized = True
    assert b.is_available()
    with caplog.at_level(logging.INFO, logger=ADAPTERS[sdk][1]):
        asyncio.run(b.close())
        asyncio.run(b.close())
    assert [getattr(b, n) for n in attributes] == [None] * len(attributes) and b.is_available() is False
    line = "Closed Cirq-IonQ backend" if sdk == "cirq" else "Closed Qiskit-IonQ backend"
    assert [r.getMessage() for r in caplog.records] == [line, line]


def test_modules_load_and_construct_without_their_sdks(tmp_path):
    script = textwrap.dedent("""
        import asyncio, sys
        for name in ("cirq", "cirq_ionq", "qiskit", "qiskit_ionq"):
            sys.modules[name] = None
        from lumora.backends import kitelink, mosslink
        for cls, hint in ((mosslink.CirqIonQBackend, "cirq-ionq"), (kitelink.QiskitIonQBackend, "qiskit-ionq")):
            b = cls("k", "qpu.aria-1")
            assert b.get_backend_info()["version"] == "unknown"
            assert b.get_capabilities().max_qubits == 25
            try:
                asyncio.run(b.initialize())
            except ImportError as e:
                assert str(e) == f"{hint} not installed. Install with: pip install {hint}", e
            else:
                raise AssertionError("initialize succeeded without the SDK")
        print("ok")
    """)
    out = run_python(script, tmp_path)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr


def test_trapline_needs_cirq_ionq(tmp_path):
    script = "import sys; sys.modules['cirq_ionq'] = None\nfrom lumora.backends import trapline"
    out = run_python(script, tmp_path)
    assert out.returncode != 0 and "ModuleNotFoundError: import of cirq_ionq halted" in out.stderr


def test_every_coroutine_function_is_one_for_inspect():
    import lumora.backends.backend_manager as manager
    import lumora.backends.quantum_backend_interface as interface
    import lumora.backends.trelliqa as trelliqa

    found = []
    for module in (interface, manager, trelliqa, mosslink, kitelink):
        for name, obj in vars(module).items():
            candidates = [(name, obj)]
            if inspect.isclass(obj) and obj.__module__ == module.__name__:
                candidates += [(f"{name}.{attr}", value) for attr, value in vars(obj).items()]
            for label, value in candidates:
                func = getattr(value, "__func__", value)
                if asyncio.iscoroutinefunction(func):
                    assert inspect.iscoroutinefunction(func), f"{module.__name__}.{label}"
                    found.append(f"{module.__name__}.{label}")
                elif callable(func) and not inspect.isclass(func):
                    assert not inspect.iscoroutinefunction(func), f"{module.__name__}.{label}"
    for expected in (
        "mosslink.CirqIonQBackend.submit_job_async",
        "mosslink.CirqIonQBackend.cancel_job",
        "kitelink.QiskitIonQBackend.execute_circuit",
        "kitelink.QiskitIonQBackend.close",
        "trelliqa.IonQHardwareBackend.execute_circuit",
    ):
        assert f"lumora.backends.{expected}" in found
    bound = mosslink.CirqIonQBackend("k")
    assert inspect.iscoroutinefunction(bound.get_job_result)
    assert not inspect.iscoroutinefunction(bound.execute_circuit_sync)
