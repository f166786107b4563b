import logging
import math

import numpy as np
import pytest
from support.noisy_executors import PAULI, apply_channel

from lumora.core import GateType, Parameter, UnifiedCircuit
from lumora.noise.hisspack import (
    AmplitudeDampingNoise,
    CompositeNoiseModel,
    DepolarizingNoise,
    NoiseModel,
    NoiseParameters,
    PhaseDampingNoise,
    ReadoutErrorNoise,
    ThermalRelaxationNoise,
    create_device_noise_model,
)

LOGGER = "lumora.noise.hisspack"


def completeness(ops):
    d = ops[0].shape[0]
    return np.abs(sum(k.conj().T @ k for k in ops) - np.eye(d)).max()


def superop(kraus, d):
    """Action of a channel on the matrix units, as a d^2 x d^2 matrix."""
    cols = []
    for i in range(d * d):
        e = np.zeros(d * d, dtype=complex)
        e[i] = 1
        e = e.reshape(d, d)
        cols.append(sum(k @ e @ k.conj().T for k in kraus).ravel())
    return np.array(cols).T


def full_record(**kw):
    base = dict(error_rate=0.001, t1_time=100, t2_time=75, gate_time=0.05, temperature=0.015, readout_error=0.02)
    base.update(kw)
    return NoiseParameters(**base)


# ------------------------------------------------------------------ record and base


def test_record_defaults_print_and_equality():
    p = NoiseParameters()
    assert (p.error_rate, p.t1_time, p.t2_time, p.gate_time, p.temperature, p.readout_error) == (
        0.001,
        None,
        None,
        None,
        0.015,
        None,
    )
    assert repr(full_record()) == (
        "NoiseParameters(error_rate=0.001, t1_time=100, t2_time=75, gate_time=0.05, "
        "temperature=0.015, readout_error=0.02)"
    )
    assert full_record() == full_record() and full_record() != NoiseParameters()
    assert NoiseParameters(0.5, -1).t1_time == -1  # nothing is checked


def test_noise_model_is_abstract_and_python_subclasses_compose():
    with pytest.raises(TypeError):
        NoiseModel(NoiseParameters())

    class Flip(NoiseModel):
        def get_kraus_operators(self, gate_type):
            return [np.sqrt(0.9) * np.eye(2), np.sqrt(0.1) * PAULI["X"]]

        def apply_to_circuit(self, circuit):
            return circuit

    rec = NoiseParameters()
    flip = Flip(rec)
    assert flip.parameters is rec
    assert flip.to_dict()["type"] == "Flip"
    ops = CompositeNoiseModel([DepolarizingNoise(rec), flip]).get_kraus_operators(GateType.H)
    assert len(ops) == 8 and completeness(ops) < 1e-12


def test_to_dict_follows_the_shared_record_but_operators_do_not():
    rec = NoiseParameters()
    dep = DepolarizingNoise(rec)
    assert dep.to_dict() == {
        "type": "DepolarizingNoise",
        "parameters": {
            "error_rate": 0.001,
            "t1_time": None,
            "t2_time": None,
            "gate_time": None,
            "temperature": 0.015,
            "readout_error": None,
        },
    }
    before = dep.get_kraus_operators(GateType.X)
    rec.error_rate = 0.2
    assert dep.to_dict()["parameters"]["error_rate"] == 0.2
    for a, b in zip(before, dep.get_kraus_operators(GateType.X)):
        np.testing.assert_array_equal(a, b)


# ------------------------------------------------------------------ channels


CHANNELS = [
    ("depolarizing", lambda: DepolarizingNoise(NoiseParameters(error_rate=0.01))),
    ("depolarizing-0", lambda: DepolarizingNoise(NoiseParameters(error_rate=0.0))),
    ("amplitude", lambda: AmplitudeDampingNoise(full_record())),
    ("phase", lambda: PhaseDampingNoise(full_record())),
    ("thermal", lambda: ThermalRelaxationNoise(full_record())),
    ("thermal-hot-long", lambda: ThermalRelaxationNoise(full_record(temperature=2.0, gate_time=500.0))),
    ("thermal-cold", lambda: ThermalRelaxationNoise(full_record(temperature=0.0))),
    ("readout", lambda: ReadoutErrorNoise(NoiseParameters())),
] + [
    (f"preset-{d}", (lambda d=d: create_device_noise_model(d)))
    for d in ["ibm_generic", "ionq", "rigetti", "google", "generic"]
]


@pytest.mark.parametrize("name,make", CHANNELS, ids=[c[0] for c in CHANNELS])
@pytest.mark.parametrize(
    "gate", [GateType.X, GateType.RZ, GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.MS, GateType.CCX]
)
def test_every_channel_is_trace_preserving(name, make, gate):
    ops = make().get_kraus_operators(gate)
    assert all(isinstance(k, np.ndarray) and k.dtype == complex for k in ops)
    assert completeness(ops) < 1e-12


@pytest.mark.parametrize(
    "gate,count,dim",
    [
        (GateType.X, 4, 2),
        (GateType.CCX, 4, 2),
        (GateType.CNOT, 16, 4),
        (GateType.CZ, 16, 4),
        (GateType.SWAP, 16, 4),
        (GateType.MS, 16, 4),
    ],
)
def test_depolarizing_sets(gate, count, dim):
    ops = DepolarizingNoise(NoiseParameters(error_rate=0.01)).get_kraus_operators(gate)
    assert len(ops) == count and ops[0].shape == (dim, dim)
    p = 0.01 if dim == 2 else 0.1
    np.testing.assert_allclose(ops[0], math.sqrt(1 - p) * np.eye(dim))
    # The errors are the non-identity Pauli products, each with the same weight.
    paulis = (
        [PAULI[c] for c in "XYZ"] if dim == 2 else [np.kron(PAULI[a], PAULI[b]) for a in "IXYZ" for b in "IXYZ"][1:]
    )
    for k, P in zip(ops[1:], paulis):
        np.testing.assert_allclose(k, math.sqrt(p / (count - 1)) * P, atol=1e-15)


def test_depolarizing_rates_outside_unit_interval_are_refused():
    dep = DepolarizingNoise(NoiseParameters(error_rate=0.2))
    assert (dep.single_qubit_error_rate, dep.two_qubit_error_rate) == (0.2, 2.0)
    assert len(dep.get_kraus_operators(GateType.X)) == 4
    with pytest.raises(ValueError, match="2.0"):
        dep.get_kraus_operators(GateType.CNOT)
    with pytest.raises(ValueError):
        DepolarizingNoise(NoiseParameters(error_rate=-0.1)).get_kraus_operators(GateType.X)


def test_damping_channels_values_and_log(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    amp = AmplitudeDampingNoise(full_record())
    g = 1 - math.exp(-0.05 / 100)
    assert amp.gamma == pytest.approx(g)
    k0, k1 = amp.get_kraus_operators(GateType.H)
    np.testing.assert_allclose(k0, [[1, 0], [0, math.sqrt(1 - g)]])
    np.testing.assert_allclose(k1, [[0, math.sqrt(g)], [0, 0]])
    ph = PhaseDampingNoise(full_record())
    lam = 1 - math.exp(-0.05 / 75)
    np.testing.assert_allclose(ph.get_kraus_operators(GateType.H)[1], [[0, 0], [0, math.sqrt(lam)]])
    assert f"Amplitude damping: \u03b3 = {g:.6f} (T1=100\u00b5s)" in caplog.messages
    assert f"Phase damping: \u03bb = {lam:.6f} (T2=75\u00b5s)" in caplog.messages


@pytest.mark.parametrize(
    "cls,fields,message",
    [
        (AmplitudeDampingNoise, dict(t1_time=None), "AmplitudeDamping requires t1_time and gate_time"),
        (AmplitudeDampingNoise, dict(t1_time=0, gate_time=None), "AmplitudeDamping requires t1_time and gate_time"),
        (AmplitudeDampingNoise, dict(t1_time=0), "t1_time cannot be zero"),
        (PhaseDampingNoise, dict(gate_time=None), "PhaseDamping requires t2_time and gate_time"),
        (PhaseDampingNoise, dict(t2_time=0.0), "t2_time cannot be zero"),
        (ThermalRelaxationNoise, dict(t2_time=None), "ThermalRelaxation requires t1_time, t2_time, and gate_time"),
        (ThermalRelaxationNoise, dict(t1_time=0), "t1_time and t2_time cannot be zero"),
        (ThermalRelaxationNoise, dict(t2_time=0), "t1_time and t2_time cannot be zero"),
    ],
)
def test_constructor_failures(cls, fields, message):
    rec = full_record(**fields)
    snapshot = repr(rec)
    with pytest.raises(ValueError) as exc:
        cls(rec)
    assert str(exc.value) == message
    assert repr(rec) == snapshot


def test_thermal_derived_values():
    th = ThermalRelaxationNoise(full_record())
    assert th.p_excited == pytest.approx(1.12819e-7, rel=1e-4)
    assert th.gamma_t1 == pytest.approx(0.0005)
    assert th.gamma_t2 == pytest.approx(6.66667e-4, rel=1e-5)
    assert th.gamma_phi == pytest.approx(4.16667e-4, rel=1e-5)
    google = ThermalRelaxationNoise(full_record(temperature=0.020))
    assert google.p_excited == pytest.approx(6.15581e-6, rel=1e-4)
    assert ThermalRelaxationNoise(full_record(temperature=None)).p_excited == 0.0
    assert ThermalRelaxationNoise(full_record(temperature=1e-300)).p_excited == 0.0


def test_thermal_channel_relaxes_toward_the_thermal_state():
    th = ThermalRelaxationNoise(full_record(temperature=0.3, gate_time=5.0))
    p_reset = 1 - math.exp(-th.gamma_t1)
    p_dephase = 1 - math.exp(-th.gamma_phi)
    ops = th.get_kraus_operators(GateType.X)
    assert len(ops) == 8
    one = np.diag([0, 1]).astype(complex)
    zero = np.diag([1, 0]).astype(complex)
    plus = np.full((2, 2), 0.5, dtype=complex)
    out1 = apply_channel(one, ops, [0], 1)
    out0 = apply_channel(zero, ops, [0], 1)
    assert out1[0, 0].real == pytest.approx(p_reset * (1 - th.p_excited))
    assert out0[1, 1].real == pytest.approx(p_reset * th.p_excited)
    coherence = apply_channel(plus, ops, [0], 1)[0, 1].real
    assert coherence == pytest.approx(0.5 * math.sqrt(1 - p_reset) * math.sqrt(1 - p_dephase))


def test_thermal_clamp_writes_the_shared_record(caplog):
    rec = NoiseParameters(t1_time=50, t2_time=150, gate_time=0.05)
    other = DepolarizingNoise(rec)
    th = ThermalRelaxationNoise(rec)
    assert caplog.messages == ["T2 (150\u00b5s) > 2*T1 (100\u00b5s) violates physical constraint, clamping T2"]
    assert rec.t2_time == 100 and other.to_dict()["parameters"]["t2_time"] == 100
    assert th.gamma_phi == 0.0
    ThermalRelaxationNoise(NoiseParameters(t1_time=50, t2_time=100, gate_time=0.05))
    assert len(caplog.messages) == 1


def test_readout_channel():
    rec = NoiseParameters()
    ro = ReadoutErrorNoise(rec)
    assert rec.readout_error == 0.01 and ro.p0 == ro.p1 == 0.01
    np.testing.assert_allclose(ro.get_confusion_matrix(), [[0.99, 0.01], [0.01, 0.99]])
    assert ro.to_dict()["parameters"]["readout_error"] == 0.01
    (k,) = ro.get_kraus_operators(GateType.CNOT)
    np.testing.assert_array_equal(k, np.eye(2))
    skewed = ReadoutErrorNoise(NoiseParameters(readout_error=0.2))
    np.testing.assert_allclose(skewed.get_confusion_matrix(), [[0.8, 0.2], [0.2, 0.8]])


@pytest.mark.parametrize(
    "make",
    [
        lambda: DepolarizingNoise(NoiseParameters()),
        lambda: ReadoutErrorNoise(NoiseParameters()),
        lambda: create_device_noise_model("ionq"),
    ],
)
def test_apply_to_circuit_copies_and_annotates(make):
    model = make()
    theta = Parameter("theta", 0.4)
    c = UnifiedCircuit(n_qubits=3)
    c.add_gate("H", 0).add_gate("RX", 1, parameters={"angle": theta})
    c.parameters["theta"] = theta
    c._metadata["owner"] = "me"
    out = model.apply_to_circuit(c)
    assert out is not c and out.n_qubits == 3
    assert out.gates == c.gates and all(a is b for a, b in zip(out.gates, c.gates))
    assert out.parameters == {"theta": theta} and out.parameters["theta"] is theta
    assert out._metadata["owner"] == "me" and out._metadata["noise_model"] == model.to_dict()
    readout = model if isinstance(model, ReadoutErrorNoise) else getattr(model, "hisspack", [None])[-1]
    if readout is not None:
        assert out._metadata["readout_confusion"] == readout.get_confusion_matrix().tolist()
    else:
        assert "readout_confusion" not in out._metadata
    out.gates.append(c.gates[0])
    out._metadata["extra"] = 1
    assert len(c.gates) == 2 and c._metadata == {"owner": "me"}


# ------------------------------------------------------------------ composite and presets


def test_composite_validation_and_single_component():
    with pytest.raises(ValueError, match="^CompositeNoiseModel requires at least one noise model$"):
        CompositeNoiseModel([])
    with pytest.raises(TypeError, match="hisspack"):
        CompositeNoiseModel((DepolarizingNoise(NoiseParameters()),))
    dep = DepolarizingNoise(NoiseParameters())
    comp = CompositeNoiseModel([dep])
    for a, b in zip(comp.get_kraus_operators(GateType.X), dep.get_kraus_operators(GateType.X)):
        np.testing.assert_array_equal(a, b)
    assert comp.parameters is dep.parameters


def test_preset_single_qubit_set_is_the_ordered_product():
    model = create_device_noise_model("ibm_generic")
    thermal, depol, _ = model.hisspack
    ops = model.get_kraus_operators(GateType.X)
    t_ops, d_ops = thermal.get_kraus_operators(GateType.X), depol.get_kraus_operators(GateType.X)
    assert len(ops) == len(t_ops) * len(d_ops) == 32
    for i, kd in enumerate(d_ops):
        for j, kt in enumerate(t_ops):
            np.testing.assert_allclose(ops[i * len(t_ops) + j], kd @ kt)


def test_preset_two_qubit_set_keeps_depolarizing_part():
    model = create_device_noise_model("rigetti")
    thermal, depol, _ = model.hisspack
    ops = model.get_kraus_operators(GateType.CNOT)
    assert ops[0].shape == (4, 4)
    # Thermal relaxation on each qubit of the pair, then two-qubit depolarising.
    t_ops = thermal.get_kraus_operators(GateType.CNOT)
    lifted = [np.kron(a, b) for a in t_ops for b in t_ops]
    expected = superop(depol.get_kraus_operators(GateType.CNOT), 4) @ superop(lifted, 4)
    np.testing.assert_allclose(superop(ops, 4), expected, atol=1e-12)


def test_composite_follows_the_callers_list_and_nests():
    rec = full_record()
    comps = [DepolarizingNoise(rec)]
    comp = CompositeNoiseModel(comps)
    comps.append(ReadoutErrorNoise(rec))
    comps.append(CompositeNoiseModel([PhaseDampingNoise(rec)]))
    assert len(comp.get_kraus_operators(GateType.H)) == 8
    assert comp.to_dict() == {
        "type": "CompositeNoiseModel",
        "hisspack": [
            comps[0].to_dict(),
            comps[1].to_dict(),
            {"type": "CompositeNoiseModel", "hisspack": [comps[2].hisspack[0].to_dict()]},
        ],
    }
    comps.clear()
    assert comp.to_dict() == {"type": "CompositeNoiseModel", "hisspack": []}
    c = UnifiedCircuit(n_qubits=1)
    assert comp.apply_to_circuit(c) is c
    with pytest.raises(IndexError):
        comp.get_kraus_operators(GateType.H)


def test_self_containing_composite_raises_recursion_error():
    comps = [DepolarizingNoise(NoiseParameters())]
    comp = CompositeNoiseModel(comps)
    comps.append(comp)
    with pytest.raises(RecursionError):
        comp.to_dict()
    with pytest.raises(RecursionError):
        comp.get_kraus_operators(GateType.X)


@pytest.mark.parametrize(
    "name,expected",
    [
        ("ibm_generic", (0.001, 100, 75, 0.05, 0.015, 0.02)),
        ("ionq", (0.0001, 10000, 1000, 10, 0.0, 0.005)),
        ("rigetti", (0.002, 30, 20, 0.04, 0.015, 0.03)),
        ("google", (0.0015, 80, 60, 0.025, 0.020, 0.015)),
        ("generic", (0.005, 50, 40, 0.1, 0.015, 0.05)),
        ("IonQ", (0.005, 50, 40, 0.1, 0.015, 0.05)),
        ("quantum", (0.005, 50, 40, 0.1, 0.015, 0.05)),
    ],
)
def test_device_presets(caplog, name, expected):
    caplog.set_level(logging.INFO, LOGGER)
    model = create_device_noise_model(name)
    p = model.parameters
    assert (p.error_rate, p.t1_time, p.t2_time, p.gate_time, p.temperature, p.readout_error) == expected
    assert [type(c).__name__ for c in model.hisspack] == [
        "ThermalRelaxationNoise",
        "DepolarizingNoise",
        "ReadoutErrorNoise",
    ]
    assert all(c.parameters is p for c in model.hisspack)
    assert caplog.messages == [f"Created {name} noise model: {p!r}"]
    assert [r.levelname for r in caplog.records] == ["INFO"]


def test_factory_defaults_and_custom_record(caplog):
    assert create_device_noise_model().parameters.error_rate == 0.005
    custom = NoiseParameters(t1_time=50, t2_time=150, gate_time=0.05)
    model = create_device_noise_model("ionq", custom)
    assert model.parameters is custom
    assert (custom.t2_time, custom.readout_error) == (100, 0.01)
    assert any("clamping T2" in m for m in caplog.messages)
    with pytest.raises(ValueError, match="ThermalRelaxation requires t1_time, t2_time, and gate_time"):
        create_device_noise_model(custom_params=NoiseParameters())
    for bad in [None, 3, b"ionq"]:
        with pytest.raises(TypeError, match="device_name"):
            create_device_noise_model(bad)


def test_depolarizing_noise_needs_noise_parameters():
    with pytest.raises(TypeError):
        DepolarizingNoise()
    for bad, got in [(object(), "object"), (0.01, "float")]:
        with pytest.raises(TypeError) as e:
            DepolarizingNoise(bad)
        assert str(e.value) == f"Argument 'parameters' has incorrect type (expected NoiseParameters, got {got})"
