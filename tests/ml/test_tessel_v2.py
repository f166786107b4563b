"""The hardware-efficient layer of tessel_v2."""

import asyncio
import logging
from types import SimpleNamespace as NS

import numpy as np
import pytest
from support.qml_backends import ExactBackend, qml

from lumora.backends.backend_manager import MockQuantumBackend
from lumora.ml.tessel_v2 import HardwareEfficientLayerConfig
from lumora.ml.tessel_v2 import HardwareEfficientQuantumLayer as HE


def run(c):
    return asyncio.run(c)


def cnots(circuit):
    return [tuple(g.qubits) for g in circuit.gates if g.gate_type.value == "cnot"]


def test_layout_metadata_and_initial_draw(caplog):
    caplog.set_level(logging.INFO, logger="lumora.ml.tessel_v2")
    np.random.seed(3)
    layer = HE(3, 2, ExactBackend())
    assert (
        "Created hardware-efficient layer: 3 qubits, depth 2, 12 parameters (33% reduction from standard)"
        in caplog.text
    )
    np.random.seed(3)
    np.testing.assert_array_equal(layer.parameters, np.random.uniform(-np.sqrt(1.5), np.sqrt(1.5), size=12))
    c = layer.build_circuit()
    kinds = [(g.gate_type.value, list(g.qubits)) for g in c.gates]
    block = [
        ("ry", [0]),
        ("rz", [0]),
        ("ry", [1]),
        ("rz", [1]),
        ("ry", [2]),
        ("rz", [2]),
        ("cnot", [0, 1]),
        ("cnot", [1, 2]),
    ]
    assert kinds == block * 2 + [("measure", [0, 1, 2])]
    angles = [g.parameters["angle"] for g in c.gates if g.gate_type.value in ("ry", "rz")]
    np.testing.assert_allclose(angles, layer.parameters)
    assert c.metadata == {"ansatz_type": "hardware_efficient", "hardware_efficient": True, "n_parameters": 12}
    assert HardwareEfficientLayerConfig(2, 1).entanglement == "hardware_aware"


@pytest.mark.parametrize(
    "n,pattern,connectivity,expected",
    [
        (4, "full", None, [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
        (2, "circular", None, [(0, 1), (1, 0)]),
        (1, "circular", None, []),
        (4, "hardware_aware", [(0, 1), (1, 5), (2, 3)], [(0, 1), (2, 3)]),
        (4, "hardware_aware", None, []),
        (4, "hardware_aware", [], []),
        (3, "mesh", None, []),
    ],
)
def test_entanglement(n, pattern, connectivity, expected):
    layer = HE(n, 1, ExactBackend(connectivity), entanglement=pattern)
    assert cnots(layer.build_circuit()) == expected


@pytest.mark.parametrize(
    "pairs,match",
    [
        ([(0, 1, 2)], "exactly two"),
        ([(-1, 0)], "negative"),
        ([(1, 1)], "itself"),
    ],
)
def test_bad_connectivity_pairs(pairs, match):
    layer = HE(3, 1, ExactBackend(pairs), entanglement="hardware_aware")
    with pytest.raises(ValueError, match=match):
        layer.build_circuit()


def test_duck_typed_backend_and_capabilities_errors():
    class Caps:
        def get_capabilities(self):
            raise RuntimeError("offline")

    with pytest.raises(RuntimeError, match="offline"):
        HE(2, 1, Caps())
    no_caps = NS(get_capabilities=lambda: NS(connectivity=None))
    assert HE(2, 1, no_caps, entanglement="hardware_aware").estimate_circuit_depth() == 1 + 1 * 4 + 1


def test_encoding():
    layer = HE(4, 0, ExactBackend())
    c = layer.build_circuit(np.array([1.0, 2.0, 3.0]))
    angles = [g.parameters["angle"] for g in c.gates if g.gate_type.value == "ry"]
    assert [list(g.qubits) for g in c.gates if g.gate_type.value == "ry"] == [[0], [1], [2]]
    assert angles[0] == 0.0 and angles[1] == pytest.approx(np.pi / 2, abs=1e-7) and np.pi - 1e-7 < angles[2] < np.pi
    const = layer.build_circuit(np.array([2.0, 2.0, 2.0, 2.0, 2.0]))
    assert [g.parameters["angle"] for g in const.gates if g.gate_type.value == "ry"] == [0.0] * 4
    assert [
        g.gate_type.value for g in HE(2, 0, ExactBackend(), measurement_basis="hadamard").build_circuit().gates
    ] == ["hadamard", "hadamard", "measure"]


def test_encoding_refuses_a_broadcast_input_beyond_memory_at_once():
    # One number broadcast to 2**56 values: min and max would walk them all before failing.
    huge = np.broadcast_to(np.float64(0.5), (2**56,))
    layer = HE(2, 1, ExactBackend())
    with pytest.raises(ValueError, match=r"^input_data of 72057594037927936 values is too large"):
        layer.build_circuit(huge)
    with pytest.raises(ValueError, match="too large"):
        run(layer.forward(huge))


@pytest.mark.parametrize(
    "counts,total,expected",
    [
        ({"00": 600, "11": 400}, 1000, [0.6, 0, 0, 0.4]),
        ({"10": 1}, 1, [0, 0, 1, 0]),
        ({3: 2}, 2, [0, 0, 0, 1]),
        ({"1": 1, 1: 1}, 2, [0, 1, 0, 0]),  # two keys for one state add up
    ],
)
def test_readout(counts, total, expected):
    np.testing.assert_allclose(
        HE(2, 1, ExactBackend())._process_measurements(NS(counts=counts, total_shots=total)), expected
    )


def test_readout_errors():
    layer = HE(2, 1, ExactBackend())
    with pytest.raises(IndexError):
        layer._process_measurements(NS(counts={4: 1}, total_shots=1))
    with pytest.raises(ZeroDivisionError):
        layer._process_measurements(NS(counts={"00": 1}, total_shots=0))
    layer.n_qubits = 27
    with pytest.raises(ValueError, match="26"):
        layer._process_measurements(NS(counts={}, total_shots=1))


def test_forward_matches_pennylane_probabilities():
    np.random.seed(9)
    layer = HE(3, 2, ExactBackend(), entanglement="circular")
    x = np.array([0.2, 0.9, 0.4])
    got = run(layer.forward(x))
    norm = (x - x.min()) / (x.max() - x.min() + 1e-8) * np.pi
    p = layer.parameters

    @qml.qnode(qml.device("default.qubit", wires=3))
    def ref():
        for i in range(3):
            qml.RY(norm[i], i)
        for b in range(2):
            for q in range(3):
                qml.RY(p[2 * (b * 3 + q)], q)
                qml.RZ(p[2 * (b * 3 + q) + 1], q)
            for c, t in [(0, 1), (1, 2), (2, 0)]:
                qml.CNOT([c, t])
        return qml.probs(wires=range(3))

    np.testing.assert_allclose(got, ref(), atol=1e-10)


def test_update_freeze_and_counts(caplog):
    caplog.set_level(logging.INFO, logger="lumora.ml.tessel_v2")
    layer = HE(2, 1, ExactBackend())
    old0 = layer.parameters[0]
    layer.freeze_parameters([0, 0, 1])
    assert "Froze 3 parameters" in caplog.text
    assert layer.get_trainable_parameter_count() == 2 and layer.get_parameter_count() == 4
    new = np.zeros(4)
    layer.update_parameters(new)
    assert layer.parameters is new and new[0] == old0
    with pytest.raises(ValueError, match="Expected 4 parameters, got 3"):
        layer.update_parameters(np.zeros(3))
    layer.unfreeze_all()
    assert "Unfroze all parameters" in caplog.text and layer.get_trainable_parameter_count() == 4
    layer.freeze_parameters([-1, 3])
    assert layer.get_trainable_parameter_count() == 2
    layer.freeze_parameters([9])
    given = np.arange(4.0)
    with pytest.raises(IndexError):
        layer.update_parameters(given)
    np.testing.assert_array_equal(given, np.arange(4.0))  # checked before any write
    assert repr(HE(5, 2, ExactBackend())) == "HardwareEfficientQuantumLayer(qubits=5, depth=2, params=20, trainable=20)"


@pytest.mark.parametrize("pattern,expected", [("linear", 8), ("circular", 10), ("hardware_aware", 10), ("full", 16)])
def test_depth_estimate(pattern, expected):
    layer = HE(5, 2, ExactBackend(), entanglement=pattern)
    assert layer.estimate_circuit_depth() == expected and type(layer.estimate_circuit_depth()) is int


def test_dict_round_trip():
    layer = HE(3, 1, ExactBackend(), ansatz_type="custom", entanglement="full", measurement_basis="hadamard")
    layer.freeze_parameters([2])
    d = layer.to_dict()
    assert list(d) == [
        "n_qubits",
        "depth",
        "ansatz_type",
        "entanglement",
        "measurement_basis",
        "n_parameters",
        "parameters",
        "frozen_params",
    ]
    back = HE.from_dict(d, ExactBackend())
    assert back.to_dict() == d and type(back) is HE
    minimal = HE.from_dict({"n_qubits": 2, "depth": 1, "parameters": [0.0] * 4}, ExactBackend())
    assert (minimal.ansatz_type, minimal.entanglement, minimal.measurement_basis) == (
        "hardware_efficient",
        "linear",
        "computational",
    )
    with pytest.raises(KeyError):
        HE.from_dict({"n_qubits": 2, "depth": 1}, ExactBackend())
    with pytest.raises(TypeError, match="Argument 'config'"):
        HE.from_dict([("n_qubits", 2)], ExactBackend())

    class Sub(HE):
        pass

    assert type(Sub.from_dict(d, ExactBackend())) is Sub


def test_argument_rules_and_mock_backend():
    with pytest.raises(TypeError, match="Argument 'ansatz_type' has incorrect type"):
        HE(2, 1, ExactBackend(), None)
    with pytest.raises(TypeError, match="Argument 'indices'"):
        HE(2, 1, ExactBackend()).freeze_parameters({1})
    out = run(HE(3, 1, MockQuantumBackend()).forward(np.array([0.1, 0.5, 0.9]), shots=300))
    assert out.shape == (8,) and out.sum() == pytest.approx(1.0)
