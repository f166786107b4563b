"""What the local simulator backends (Lightning in boltsim, qsim in flintsim)
share: module names, loading without their SDK, capabilities and lifecycle,
agreement with the engine, counting, batches, parameter binding, argument
types and the width limit. Each backend's own cases stay in its module's file."""

import importlib
import logging
import subprocess
import sys
import types

import numpy as np
import pytest
from support.random_circuits import random_circuit, within_sigmas

from lumora import _engine as E
from lumora.backends.quantum_backend_interface import BackendCapabilities, BackendType, QuantumBackend
from lumora.core import GateType, UnifiedCircuit

TWELVE = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"]

SIMULATORS = {
    "boltsim": types.SimpleNamespace(
        module="lumora.backends.boltsim",
        cls="LightningBackend",
        factory="create_boltsim",
        sdks=("pennylane",),
        flag="HAS_PENNYLANE",
        sdk_attr="qml",
        closed="Lightning backend closed",
        max_qubits=25,
        dtype=np.complex128,
        atol=1e-10,
        z_atol=1e-10,
        missing="PennyLane is required for LightningBackend. Install with: pip install pennylane pennylane-lightning",
    ),
    "flintsim": types.SimpleNamespace(
        module="lumora.backends.flintsim",
        cls="QsimBackend",
        factory="create_flintsim",
        sdks=("cirq", "qsimcirq"),
        flag="HAS_QSIM",
        sdk_attr="qsimcirq",
        closed="qsim backend closed",
        max_qubits=30,
        # qsim computes in single precision.
        dtype=np.complex64,
        atol=2e-6,
        z_atol=1e-5,
        missing="qsim is required for QsimBackend. Install with: pip install qsimcirq",
    ),
}


@pytest.fixture(params=list(SIMULATORS))
def sim(request):
    spec = SIMULATORS[request.param]
    for sdk in spec.sdks:
        pytest.importorskip(sdk)
    module = importlib.import_module(spec.module)
    return types.SimpleNamespace(**vars(spec), mod=module, make=getattr(module, spec.cls))


def messages(caplog, logger):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == logger]


def circuit_of(n, *gates):
    c = UnifiedCircuit(n)
    for kind, targets, *rest in gates:
        c.add_gate(GateType[kind], targets, parameters=rest[0] if rest else None)
    return c


def test_module_names(sim):
    cls = sim.make
    assert getattr(sim.mod, sim.flag) is True
    assert getattr(sim.mod, sim.sdk_attr) is sys.modules[sim.sdks[-1]]
    assert sim.mod.logger is logging.getLogger(sim.module)
    assert cls.__module__ == sim.module and getattr(sim.mod, sim.factory).__module__ == sim.module
    assert issubclass(cls, QuantumBackend) and sim.mod.QuantumBackend is QuantumBackend
    assert "initialize" not in cls.__dict__ and "execute_circuit" not in cls.__dict__


@pytest.mark.parametrize("name, missing", [("boltsim", "pennylane"), ("flintsim", "cirq"), ("flintsim", "qsimcirq")])
def test_without_the_sdk_the_module_loads_and_construction_fails(name, missing):
    spec = SIMULATORS[name]
    code = (
        f"import sys; sys.modules[{missing!r}] = None\n"
        f"import {spec.module} as M\n"
        f"assert M.{spec.flag} is False and not hasattr(M, {spec.sdk_attr!r})\n"
        f"for make in (M.{spec.cls}, M.{spec.factory}):\n"
        "    try:\n"
        "        make()\n"
        "    except ImportError as e:\n"
        f"        assert str(e) == {spec.missing!r}, e\n"
        "    else:\n"
        "        raise SystemExit('no ImportError')\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


def test_capabilities_and_lifecycle(sim, caplog):
    backend = sim.make()
    caps = backend.get_capabilities()
    assert isinstance(caps, BackendCapabilities) and caps.backend_type is BackendType.SIMULATOR
    assert (
        caps.max_qubits,
        caps.supports_batching,
        caps.supports_shots,
        caps.supports_state_vector,
        caps.supports_density_matrix,
    ) == (sim.max_qubits, True, True, True, False)
    assert caps.native_gates == [GateType[k] for k in TWELVE]
    assert caps.native_gates is not backend.get_capabilities().native_gates

    caplog.set_level(logging.INFO, sim.module)
    assert backend.close() is None and backend.close() is None and backend.reset() is None
    assert messages(caplog, sim.module) == [("INFO", sim.closed)] * 2
    assert backend._initialized is False
    c = circuit_of(1, ("H", [0]))
    for call in (
        lambda: backend.execute(c),
        lambda: backend.execute_batch([c, c]),
        lambda: backend.get_state_vector(c),
    ):
        with pytest.raises(RuntimeError, match=f"^{sim.cls} not initialized$"):
            call()
    assert backend.get_capabilities().native_gates == caps.native_gates
    assert backend.execute_batch([]) == []


@pytest.mark.parametrize("seed", range(4))
def test_random_circuits_of_every_gate_kind_match_the_engine(sim, seed):
    backend = sim.make()
    c = random_circuit(5, seed)
    want = E.simulate(c)
    got = backend.get_state_vector(c)
    assert got.dtype == sim.dtype and got.shape == (32,)
    np.testing.assert_allclose(got, want, atol=sim.atol)
    shots = 4000
    # Devices that draw from numpy's global generator: the counts must not hang on what earlier tests drew.
    np.random.seed(seed)
    r = backend.execute(c, shots=shots)
    assert within_sigmas(r.counts, np.abs(want) ** 2, shots)
    z0 = float(np.sum(np.abs(want[:16]) ** 2) - np.sum(np.abs(want[16:]) ** 2))
    assert backend.compute_expectation(c, "Z") == pytest.approx(z0, abs=sim.z_atol)


def test_counts_ascend_and_match_the_samples(sim):
    r = sim.make().execute(circuit_of(2, ("H", [0]), ("H", [1])), shots=400)
    assert list(r.counts) == ["00", "01", "10", "11"] == list(r.probabilities)
    assert r.total_shots == 400 and r.samples.shape == (400, 2)
    for key, count in r.counts.items():
        assert count == sum("".join(map(str, row)) == key for row in r.samples)
        assert r.probabilities[key] == count / 400 and type(count) is int


def test_idle_qubits_stay_in_the_result(sim):
    backend = sim.make()
    c = circuit_of(4, ("X", [1]))
    assert backend.execute(c, shots=3).counts == {"0100": 3}
    state = backend.get_state_vector(c)
    assert state.shape == (16,) and state[0b0100] == pytest.approx(1.0)


def test_parameters_bind_a_copy(sim):
    backend = sim.make()
    c = circuit_of(1, ("RX", [0], {"angle": "theta"}))
    with pytest.raises(ValueError, match="'theta'"):
        backend.execute(c, shots=5)
    assert backend.execute(c, shots=8, parameters={"theta": np.pi}).counts == {"1": 8}
    assert c.parameters["theta"].value is None
    with pytest.raises(ValueError, match="'theta'"):
        backend.execute(c, parameters={})
    assert backend.compute_expectation(c, "Z", parameters={"theta": np.pi / 3}) == pytest.approx(0.5, abs=1e-6)


def test_batches_pair_circuits_with_parameters(sim):
    backend = sim.make()
    c = circuit_of(1, ("RX", [0], {"angle": "a"}))
    flip = circuit_of(1, ("X", [0]))
    results = backend.execute_batch([c, c, c], shots=10, parameters=[{"a": np.pi}, {"a": 0.0}])
    assert [r.counts for r in results] == [{"1": 10}, {"0": 10}]
    assert [r.counts for r in backend.execute_batch([c, flip, c], shots=4, parameters=[{"a": np.pi}])] == [{"1": 4}]
    assert [r.counts for r in backend.execute_batch([flip, UnifiedCircuit(1)], shots=3)] == [{"1": 3}, {"0": 3}]
    with pytest.raises(ValueError, match="'a'"):
        backend.execute_batch([flip, c], shots=3)


def test_batches_go_through_an_overridden_execute(sim):
    seen = []

    class Spy(sim.make):
        def execute(self, circuit, shots=1000, parameters=None):
            seen.append(parameters)
            return super().execute(circuit, shots=shots, parameters=parameters)

    assert [r.counts for r in Spy().execute_batch([UnifiedCircuit(1)] * 2, shots=4, parameters=[None, {}])] == [
        {"0": 4}
    ] * 2
    assert seen == [None, {}]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda b: b.execute(UnifiedCircuit(1), shots="10"), "Argument 'shots' has incorrect type"),
        (
            lambda b: b.execute(UnifiedCircuit(1), parameters=[]),
            "Argument 'parameters' has incorrect type (expected dict, got list)",
        ),
        (
            lambda b: b.execute_batch((UnifiedCircuit(1),)),
            "Argument 'circuits' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda b: b.execute_batch([UnifiedCircuit(1)], parameters={}),
            "Argument 'parameters' has incorrect type (expected list, got dict)",
        ),
        (
            lambda b: b.execute_batch([UnifiedCircuit(1)], parameters=[5]),
            "Argument 'parameters' has incorrect type (expected dict, got int)",
        ),
        (
            lambda b: b.compute_expectation(UnifiedCircuit(1), "Z", parameters=()),
            "Argument 'parameters' has incorrect type (expected dict, got tuple)",
        ),
    ],
)
def test_argument_types(sim, call, message):
    with pytest.raises(TypeError) as e:
        call(sim.make())
    assert str(e.value).startswith(message)


def test_wider_circuits_than_the_backend_supports_are_refused(sim):
    backend = sim.make()
    n = sim.max_qubits + 1
    c = UnifiedCircuit(n)
    for call in (
        lambda: backend.execute(c),
        lambda: backend.get_state_vector(c),
        lambda: backend.compute_expectation(c, "Z"),
    ):
        with pytest.raises(ValueError, match=f"{n} qubits; {sim.cls} supports at most {sim.max_qubits}"):
            call()
