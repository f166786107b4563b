"""Resource estimation over hardware models: the worked figures, the order of
operations (compared bit for bit with a plain-Python reference that calls the
same np.exp), the shared table and argument handling."""

import math

import numpy as np
import pytest

from lumora.analysis import costsight
from lumora.analysis.complexity import CircuitComplexity
from lumora.analysis.costsight import HARDWARE_MODELS, HardwareModel, ResourceEstimator
from lumora.core import GateType as G
from lumora.core import UnifiedCircuit


@pytest.fixture
def bell():
    c = UnifiedCircuit(2)
    c.add_gate(G.H, [0])
    c.add_gate(G.H, [1])
    c.add_gate(G.CNOT, [0, 1])
    return c  # k1 = 2, k2 = 1, G = 3, D = 2


@pytest.fixture
def restore_table():
    saved = dict(HARDWARE_MODELS)
    generic = HardwareModel(**vars(HARDWARE_MODELS["generic"]))
    yield
    HARDWARE_MODELS.clear()
    HARDWARE_MODELS.update(saved)
    for k, v in vars(generic).items():
        setattr(HARDWARE_MODELS["generic"], k, v)


def reference(k1, k2, G, D, N, hw, shots):
    """The estimates written out in plain Python, operation for operation."""
    total_gate_time = k1 * hw.single_qubit_gate_time + k2 * hw.two_qubit_gate_time
    t = D * (total_gate_time / (1 if 1 > G else G)) + hw.measurement_time
    err = k1 * hw.single_qubit_error_rate + k2 * hw.two_qubit_error_rate + N * hw.readout_error_rate
    err = 1.0 if 1.0 < err else err
    t1e = 1 - np.exp(-t / hw.t1)
    t2e = 1 - np.exp(-t / hw.t2)
    base = (N * 0.1 + G * 0.01) + D * 0.05
    return t, err, 1 - (1 - t1e) * (1 - t2e), base, base * shots, t * shots / 1000000.0


def test_table_and_model():
    assert list(HARDWARE_MODELS) == ["generic", "ibm_quantum", "ionq", "rigetti"]
    assert HARDWARE_MODELS["generic"] == HardwareModel()
    ionq = HARDWARE_MODELS["ionq"]
    assert (ionq.name, ionq.two_qubit_gate_time, ionq.t1, ionq.max_qubits, ionq.connectivity) == (
        "IonQ",
        200.0,
        1000000.0,
        32,
        "all-to-all",
    )
    assert HARDWARE_MODELS["rigetti"] == HardwareModel(
        "Rigetti", 0.05, 0.2, 2.0, 0.001, 0.02, 0.03, 50.0, 30.0, 80, "linear"
    )
    assert [f for f in HardwareModel.__dataclass_fields__][-2:] == ["max_qubits", "connectivity"]


@pytest.mark.parametrize(
    "key, time_us, error, decoherence, seconds",
    [
        ("ionq", 740 / 3, 0.0072, 0.00073973, 0.2525867),
        ("generic", 19 / 15, 0.032, None, 0.0012970667),
    ],
)
def test_worked_figures(bell, key, time_us, error, decoherence, seconds):
    e = ResourceEstimator(bell, HARDWARE_MODELS[key])
    assert e.estimate_execution_time() == pytest.approx(time_us, rel=1e-12)
    assert e.estimate_error_rate() == pytest.approx(error, rel=1e-12)
    if decoherence:
        assert e.estimate_decoherence_error() == pytest.approx(decoherence, rel=1e-4)
    cost = e.estimate_cost()
    assert list(cost) == ["base_cost_per_shot", "total_cost", "execution_time_seconds", "shots"]
    assert cost["base_cost_per_shot"] == pytest.approx(0.33) and cost["total_cost"] == pytest.approx(337.92)
    assert cost["execution_time_seconds"] == pytest.approx(seconds, rel=1e-6) and cost["shots"] == 1024
    t, err, dec, base, total, secs = reference(2, 1, 3, 2, 2, HARDWARE_MODELS[key], 1024)
    assert (e.estimate_execution_time(), e.estimate_error_rate(), e.estimate_decoherence_error()) == (t, err, dec)
    assert type(e.estimate_decoherence_error()) is np.float64
    assert (cost["base_cost_per_shot"], cost["total_cost"], cost["execution_time_seconds"]) == (base, total, secs)


def test_empty_circuit_on_generic():
    e = ResourceEstimator(UnifiedCircuit(3))
    assert e.hardware is HARDWARE_MODELS["generic"]
    assert e.estimate_execution_time() == 1.0
    assert e.estimate_error_rate() == pytest.approx(0.03)
    assert e.estimate_decoherence_error() == pytest.approx(1 - math.exp(-0.03))
    assert e.estimate_cost(1)["base_cost_per_shot"] == pytest.approx(0.3)


def test_compatibility(bell):
    wide = UnifiedCircuit(33)
    r = ResourceEstimator(wide, HARDWARE_MODELS["ionq"]).check_hardware_compatibility()
    assert list(r) == ["compatible", "issues", "hardware", "qubits_required", "estimated_error_rate"]
    assert r["compatible"] is False and r["issues"] == ["Circuit requires 33 qubits, hardware supports 32"]
    assert ResourceEstimator(UnifiedCircuit(32), HARDWARE_MODELS["ionq"]).check_hardware_compatibility()["compatible"]
    half = HardwareModel(readout_error_rate=0.25, single_qubit_error_rate=0, two_qubit_error_rate=0)
    assert ResourceEstimator(bell, half).check_hardware_compatibility()["issues"] == []
    high = HardwareModel(readout_error_rate=0.3, single_qubit_error_rate=0, two_qubit_error_rate=0)
    r = ResourceEstimator(bell, high).check_hardware_compatibility()
    assert r["compatible"] is True and r["issues"] == ["High estimated error rate: 60.00%"]
    capped = ResourceEstimator(bell, HardwareModel(readout_error_rate=2.0))
    assert capped.estimate_error_rate() == 1.0 and capped.check_hardware_compatibility()["estimated_error_rate"] == 1.0


def test_module_functions_and_lookup(bell, restore_table):
    s = costsight.estimate_resources(bell, "ionq", 10)
    assert list(s) == [
        "complexity",
        "execution_time_us",
        "error_rate",
        "decoherence_error",
        "hardware_compatibility",
        "cost_estimate",
    ]
    assert s["complexity"] == CircuitComplexity(bell).summary()
    assert s["cost_estimate"]["shots"] == 10
    assert costsight.estimate_execution_time(bell, "IonQ") == costsight.estimate_execution_time(bell)
    assert costsight.estimate_resources(bell, "nope")["hardware_compatibility"]["hardware"] == "Generic"
    assert costsight.estimate_hardware_cost(bell, shots=10.9)["shots"] == 10
    assert costsight.estimate_hardware_cost(bell, shots=True)["shots"] == 1
    zero = costsight.estimate_hardware_cost(bell, "ionq", 0)
    assert (zero["total_cost"], zero["execution_time_seconds"]) == (0.0, 0.0)
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
        costsight.estimate_hardware_cost(bell, "ionq", "5")
    with pytest.raises(TypeError, match="Argument 'hardware' has incorrect type"):
        costsight.estimate_execution_time(bell, None)
    HARDWARE_MODELS["fast"] = HardwareModel(measurement_time=0.0, single_qubit_gate_time=0.0, two_qubit_gate_time=0.0)
    assert costsight.estimate_execution_time(bell, "fast") == 0.0
    # The generic row is shared by reference.
    ResourceEstimator(bell).hardware.t1 = 0.0
    assert HARDWARE_MODELS["generic"].t1 == 0.0
    with pytest.raises(ZeroDivisionError):
        costsight.estimate_resources(bell)
    del HARDWARE_MODELS["generic"]
    with pytest.raises(KeyError):
        costsight.estimate_execution_time(bell, "ionq")
    with pytest.raises(KeyError):
        ResourceEstimator(bell)


def test_estimates_go_through_the_instance(bell):
    class Slow(ResourceEstimator):
        def estimate_execution_time(self):
            return 1e6

    e = Slow(bell, HARDWARE_MODELS["generic"])
    assert e.estimate_cost(2)["execution_time_seconds"] == 2.0
    assert e.estimate_decoherence_error() == pytest.approx(1.0)
    assert e.summary(2)["execution_time_us"] == 1e6


def test_stub_analyser_is_read_afresh(monkeypatch, bell):
    calls = []

    class Stub:
        def __init__(self, circuit):
            calls.append("init")

        def single_qubit_gate_count(self):
            return 2

        def two_qubit_gate_count(self):
            return 1

        def total_gates(self):
            return 0

        def depth(self):
            return 2

        def summary(self):
            return "stub"

    monkeypatch.setattr(costsight, "CircuitComplexity", Stub)
    e = ResourceEstimator(bell, HARDWARE_MODELS["generic"])
    # G = 0: divisor 1.
    assert e.estimate_execution_time() == 2 * (2 * 0.05 + 0.3) + 1.0
    assert e.summary()["complexity"] == "stub" and calls == ["init"]
    with pytest.raises(AttributeError):
        ResourceEstimator(bell, object()).estimate_error_rate()
