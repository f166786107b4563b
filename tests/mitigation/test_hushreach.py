import logging
import math

import lumora._engine as engine
import numpy as np
import pytest
from support.noisy_executors import DensityExecutor, bell_circuit, exact_executor, rotation_circuit

from lumora.core import Gate, GateType, Parameter, UnifiedCircuit
from lumora.mitigation.hushreach import ExtrapolationMethod, ZeroNoiseExtrapolator, ZNEResult, create_zne_mitigator
from lumora.noise.hisspack import DepolarizingNoise, NoiseParameters

LOGGER = "lumora.mitigation.hushreach"
# An exact three-point exponential fit leaves SciPy without a covariance estimate.
pytestmark = pytest.mark.filterwarnings("ignore:Covariance of the parameters could not be estimated")
M = ExtrapolationMethod


def sample_circuit():
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate("H", 0).add_gate("CNOT", [0, 1]).add_gate("RZ", 1, parameters={"angle": 0.3}).add_gate("S", 0)
    return c


def summary(circuit):
    return [(g.gate_type.value, None if g.parameters is None else g.parameters.get("angle")) for g in circuit.gates]


# ------------------------------------------------------------------ construction


def test_method_enum():
    assert [m.value for m in M] == ["linear", "polynomial", "exponential", "richardson"]
    assert M("richardson") is M.RICHARDSON and M.LINEAR == "linear" and isinstance(M.LINEAR, str)


@pytest.mark.parametrize(
    "given,expected,warned",
    [
        (None, [1.0, 2.0, 3.0], False),
        ([], [1.0, 2.0, 3.0], False),
        ([3.0, 5.0], [1.0, 3.0, 5.0], True),
        ([3.0, 1.0, 3.0], [1.0, 3.0], False),
        ([5, 3, 1], [1.0, 3.0, 5.0], False),
    ],
)
def test_constructor_factors(caplog, given, expected, warned):
    caplog.set_level(logging.DEBUG, LOGGER)
    original = None if given is None else list(given)
    z = ZeroNoiseExtrapolator(given)
    assert z.noise_factors == expected and all(type(f) is float for f in z.noise_factors)
    assert z.extrapolation_method is M.LINEAR and z.polynomial_degree == 2
    assert caplog.messages == (["Adding baseline noise factor 1.0"] if warned else [])
    assert given == original


@pytest.mark.parametrize("bad", [[0.5, 1.0], [1.0, float("nan")], [1.0, "3"], [1.0, None]])
def test_constructor_refuses_small_or_non_numeric_factors(caplog, bad):
    with pytest.raises(ValueError, match=r"^All noise factors must be >= 1.0$"):
        ZeroNoiseExtrapolator(bad)
    assert caplog.messages == []


def test_constructor_argument_kinds():
    with pytest.raises(TypeError, match="noise_factors"):
        ZeroNoiseExtrapolator((1.0, 3.0))
    with pytest.raises(TypeError, match="polynomial_degree"):
        ZeroNoiseExtrapolator(None, M.LINEAR, "2")
    assert ZeroNoiseExtrapolator(polynomial_degree=3.9).polynomial_degree == 3


# ------------------------------------------------------------------ folding


@pytest.mark.parametrize(
    "factor,expected,debug_lines",
    [
        (3.0, [("H", None)] * 3 + [("CNOT", None)] * 3 + [("RZ", 0.3), ("RZ", -0.3), ("RZ", 0.3), ("S", None)], 1),
        (4.0, [("H", None)] * 3 + [("CNOT", None)] * 3 + [("RZ", 0.3), ("RZ", -0.3), ("RZ", 0.3), ("S", None)], 1),
        (
            5.0,
            [("H", None)] * 5 + [("CNOT", None)] * 5 + [("RZ", 0.3), ("RZ", -0.3)] * 2 + [("RZ", 0.3), ("S", None)],
            2,
        ),
    ],
)
def test_folding(caplog, factor, expected, debug_lines):
    caplog.set_level(logging.DEBUG, LOGGER)
    c = sample_circuit()
    c.parameters["x"] = Parameter("x", 1.0)
    c._metadata["k"] = 1
    before = list(c.gates)
    folded = ZeroNoiseExtrapolator().amplify_noise(c, factor)
    assert summary(folded) == expected
    assert folded.n_qubits == 2 and folded.parameters == {} and folded._metadata == {}
    assert c.gates == before and all(a is b for a, b in zip(c.gates, before))
    assert folded.gates[0] is c.gates[0] and folded.gates[-1] is c.gates[3]
    assert caplog.messages.count("Cannot fold gate GateType.S, skipping") == debug_lines
    np.testing.assert_allclose(engine.unitary(folded), engine.unitary(c), atol=1e-12)


@pytest.mark.parametrize(
    "factor,warning",
    [
        (2.0, "Noise factor 2.0 too small, using factor 1.0"),
        (0.5, "Noise factor 0.5 too small, using factor 1.0"),
        (1.0, None),
    ],
)
def test_unfolded_factors_return_the_circuit_itself(caplog, factor, warning):
    c = sample_circuit()
    assert ZeroNoiseExtrapolator().amplify_noise(c, factor) is c
    assert caplog.messages == ([warning] if warning else [])


def test_fold_factor_errors():
    z, c = ZeroNoiseExtrapolator(), sample_circuit()
    with pytest.raises(OverflowError):
        z.amplify_noise(c, float("inf"))
    with pytest.raises(ValueError):
        z.amplify_noise(c, float("nan"))
    with pytest.raises(TypeError, match="noise_factor"):
        z.amplify_noise(c, "3")
    with pytest.raises(MemoryError):
        z.amplify_noise(c, 1e12)


def test_inverse_table():
    z = ZeroNoiseExtrapolator()
    h = Gate(gate_type=GateType.CZ, targets=[0, 1])
    assert z._get_inverse_gate(h) is h
    rx = Gate(gate_type=GateType.RX, targets=[1], controls=[0], parameters={"angle": 0.5, "extra": 2}, name="r")
    inv = z._get_inverse_gate(rx)
    assert (inv.gate_type, inv.targets, inv.controls, inv.parameters, inv.name) == (
        GateType.RX,
        [1],
        [0],
        {"angle": -0.5},
        None,
    )
    assert z._get_inverse_gate(Gate(gate_type=GateType.RY, targets=[0], parameters={})).parameters is None
    assert z._get_inverse_gate(Gate(gate_type=GateType.RY, targets=[0])).parameters is None
    no_angle = z._get_inverse_gate(Gate(gate_type=GateType.RZ, targets=[0], parameters={"phi": 1.0}))
    assert no_angle.parameters == {"angle": -0.0} and math.copysign(1, no_angle.parameters["angle"]) < 0
    for t in ["S", "T", "GPI", "GPI2"]:
        assert z._get_inverse_gate(Gate(gate_type=t, targets=[0])) is None


def test_parameter_angles_fold_with_their_bound_value():
    z = ZeroNoiseExtrapolator()
    bound = Parameter("theta", 0.7)
    c = UnifiedCircuit(n_qubits=1)
    c.add_gate("RY", 0, parameters={"angle": bound})
    folded = z.amplify_noise(c, 3.0)
    assert folded.gates[1].parameters == {"angle": -0.7}
    np.testing.assert_allclose(engine.unitary(folded), engine.unitary(c), atol=1e-12)
    c.gates[0].parameters["angle"] = Parameter("phi")
    with pytest.raises(ValueError, match="phi"):
        z.amplify_noise(c, 3.0)


def test_overridden_inverse_lookup_is_used():
    class NoRotations(ZeroNoiseExtrapolator):
        def _get_inverse_gate(self, gate):
            return None if gate.gate_type == GateType.RZ else super()._get_inverse_gate(gate)

    folded = NoRotations().amplify_noise(sample_circuit(), 3.0)
    assert summary(folded)[6:] == [("RZ", 0.3), ("S", None)]


# ------------------------------------------------------------------ extrapolation


@pytest.mark.parametrize(
    "method,x,y,value,quality",
    [
        (M.LINEAR, [1.0, 2.0, 3.0], [0.9, 0.8, 0.7], 1.0, 1.0),
        (M.LINEAR, [1.0, 2.0, 3.0], [0.5, 0.5, 0.5], 0.5, 0.0),
        (M.LINEAR, [1.0, 1.0, 3.0], [0.8, 0.9, 0.6], 0.975, 1 - 0.005 / (0.14 / 3)),
        (M.POLYNOMIAL, [1.0, 2.0, 3.0], [2.0, 5.0, 10.0], 1.0, 1.0),  # x^2 + 1
        (M.EXPONENTIAL, [1.0, 3.0, 5.0], [2 * math.exp(-0.4 * x) + 0.1 for x in [1.0, 3.0, 5.0]], 2.1, 1.0),
        (M.RICHARDSON, [2.0], [0.4], 0.4, 1.0),
        (M.RICHARDSON, [1.0, 3.0], [0.9, 0.7], (3 * 0.9 - 0.7) / 2, 0.8),
        (M.RICHARDSON, [1.0, 2.0, 3.0], [0.9, 0.8, 0.7], 1.0, 1.0),
    ],
)
def test_extrapolations(method, x, y, value, quality):
    v, q = ZeroNoiseExtrapolator(extrapolation_method=method).extrapolate(x, y)
    assert v == pytest.approx(value, abs=1e-6) and q == pytest.approx(quality, abs=1e-6)


def test_exponential_falls_back_to_linear(caplog):
    z = ZeroNoiseExtrapolator(extrapolation_method=M.EXPONENTIAL)
    assert z.extrapolate([1.0, 3.0], [0.9, 0.7]) == pytest.approx((1.0, 1.0))
    (msg,) = caplog.messages
    assert msg.startswith("Exponential fit failed: ") and msg.endswith(", falling back to linear")


@pytest.mark.parametrize(
    "method,degree,x,y,match",
    [
        (M.LINEAR, 2, [1.0, 1.0], [0.5, 0.6], r"linear fit needs at least 2 distinct noise factors, got \[1.0, 1.0\]"),
        (M.EXPONENTIAL, 2, [3.0], [0.5], "linear fit needs at least 2"),
        (M.POLYNOMIAL, 2, [1.0, 1.0, 3.0], [1, 2, 3], "degree-2 polynomial fit needs at least 3"),
        (M.RICHARDSON, 2, [1.0, 1.0, 3.0], [1, 2, 3], "distinct noise factors"),
        (M.LINEAR, 2, [1.0, 2.0, 3.0], [1.0, 2.0], "same length"),
        (M.RICHARDSON, 2, [], [], "at least one point"),
        ("cubic", 2, [1.0, 2.0], [1.0, 2.0], "^Unknown extrapolation method: cubic$"),
    ],
)
def test_extrapolation_errors(method, degree, x, y, match):
    z = ZeroNoiseExtrapolator(extrapolation_method=method, polynomial_degree=degree)
    with pytest.raises(ValueError, match=match):
        z.extrapolate(x, y)


def test_extrapolate_argument_kinds():
    with pytest.raises(TypeError, match="measured_values"):
        ZeroNoiseExtrapolator().extrapolate([1.0, 2.0], np.array([1.0, 2.0]))


# ------------------------------------------------------------------ mitigation


class Recorder:
    def __init__(self, fn=lambda c: 1.0 - 0.01 * len(c.gates)):
        self.fn, self.circuits = fn, []

    def __call__(self, circuit):
        self.circuits.append(circuit)
        return self.fn(circuit)


def test_mitigate_default_factors(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    c = sample_circuit()
    rec = Recorder()
    result = ZeroNoiseExtrapolator().mitigate(c, rec)
    assert rec.circuits[0] is c and rec.circuits[1] is c and len(rec.circuits[2].gates) == 10
    assert isinstance(result, ZNEResult)
    assert result.raw_values == [0.96, 0.96, 0.9]
    assert result.noise_factors == [1.0, 1.0, 3.0]  # factor 2 runs unfolded
    assert result.mitigated_value == pytest.approx(0.99) and result.fit_quality == pytest.approx(1.0)
    assert result.extrapolation_method == "linear" and result.metadata == {}
    assert "Noise factor 3.0: value = 0.9" in caplog.messages
    assert "ZNE: raw=0.9600, mitigated=0.9900, improvement=0.0300" in caplog.messages


def test_mitigate_methods_and_metadata(caplog):
    c = sample_circuit()
    rich = create_zne_mitigator(method="richardson").mitigate(c, Recorder(), {"run": 1})
    assert rich.mitigated_value == pytest.approx(0.99) and rich.fit_quality == 0.8 and rich.metadata == {"run": 1}
    exp = create_zne_mitigator(method="exponential").mitigate(c, Recorder())
    assert exp.extrapolation_method == "linear" and exp.mitigated_value == pytest.approx(0.99)
    assert any(m.startswith("Exponential fit failed") for m in caplog.messages)
    fit = create_zne_mitigator([1.0, 3.0, 5.0], "exponential").mitigate(
        c, Recorder(lambda k: 0.2 + 0.7 * math.exp(-0.02 * len(k.gates)))
    )
    assert fit.extrapolation_method == "exponential" and fit.fit_quality == pytest.approx(1.0)
    # 3f + 1 gates at factor f: an exact exponential in f whose value at 0 is 0.2 + 0.7 e^-0.02.
    assert fit.mitigated_value == pytest.approx(0.2 + 0.7 * math.exp(-0.02), abs=1e-5)


def test_underdetermined_fit_is_refused_before_running():
    rec = Recorder()
    with pytest.raises(ValueError, match=r"\[1.0, 1.0, 3.0\]"):
        create_zne_mitigator(method="polynomial").mitigate(sample_circuit(), rec)
    assert rec.circuits == []
    result = create_zne_mitigator([1.0, 3.0, 5.0], "polynomial").mitigate(sample_circuit(), rec)
    assert result.extrapolation_method == "polynomial" and result.fit_quality == pytest.approx(1.0)


def test_executor_errors_propagate():
    def boom(circuit):
        raise KeyError("device lost")

    with pytest.raises(KeyError, match="device lost"):
        ZeroNoiseExtrapolator().mitigate(sample_circuit(), boom)
    with pytest.raises(TypeError, match="metadata"):
        ZeroNoiseExtrapolator().mitigate(sample_circuit(), Recorder(), [])


@pytest.mark.parametrize(
    "method,expected,warned",
    [
        ("linear", M.LINEAR, False),
        ("richardson", M.RICHARDSON, False),
        ("LINEAR", M.LINEAR, True),
        ("spline", M.LINEAR, True),
    ],
)
def test_factory(caplog, method, expected, warned):
    z = create_zne_mitigator([3.0], method, 4)
    assert z.extrapolation_method is expected and z.noise_factors == [1.0, 3.0] and z.polynomial_degree == 4
    assert (f"Unknown method '{method}', using 'linear'" in caplog.messages) == warned
    with pytest.raises(TypeError, match="method"):
        create_zne_mitigator(None, M.LINEAR.value.encode())
    with pytest.raises(ValueError, match="All noise factors"):
        create_zne_mitigator([0.1])


@pytest.mark.parametrize("make,observable", [(bell_circuit, "ZZ"), (rotation_circuit, "ZIZI")])
@pytest.mark.parametrize(
    "method,factors",
    [("linear", [1.0, 3.0, 5.0]), ("richardson", [1.0, 3.0, 5.0]), ("polynomial", [1.0, 3.0, 5.0]), ("linear", None)],
)
def test_zne_moves_a_depolarised_value_toward_the_exact_one(make, observable, method, factors):
    circuit = make()
    exact = exact_executor(observable)(circuit)
    noisy = DensityExecutor(DepolarizingNoise(NoiseParameters(error_rate=0.005)), observable)
    result = create_zne_mitigator(factors, method).mitigate(circuit, noisy)
    raw_error = abs(result.raw_values[0] - exact)
    assert raw_error > 0.01
    assert abs(result.mitigated_value - exact) < 0.5 * raw_error
