"""Quantum, convolution and pooling layers of tessel."""

import asyncio
import logging
from types import SimpleNamespace as NS

import numpy as np
import pytest
from support.qml_backends import ExactBackend, qml

from lumora.backends.backend_manager import MockQuantumBackend
from lumora.ml.tessel import LayerConfig, QuantumConvolutionalLayer, QuantumLayer, QuantumPoolingLayer


def run(c):
    return asyncio.run(c)


def gates(circuit):
    return [(g.gate_type.value, list(g.qubits)) for g in circuit.gates]


def cnots(circuit):
    return [tuple(q) for k, q in gates(circuit) if k == "cnot"]


def test_circuit_layout_matches_the_parameter_table():
    np.random.seed(0)
    layer = QuantumLayer(3, 1, None)
    p = layer.parameters
    c = layer.build_circuit([0.1, 0.2, 0.3, 0.9])
    kinds = gates(c)
    assert kinds[:3] == [("ry", [0]), ("ry", [1]), ("ry", [2])]
    assert [g.parameters["angle"] for g in c.gates[:3]] == pytest.approx(np.pi * np.array([0.1, 0.2, 0.3]))
    assert [k for k, _ in kinds[3:12]] == ["rx", "ry", "rz"] * 3
    assert [g.parameters["angle"] for g in c.gates[3:12]] == pytest.approx(p)
    assert kinds[12:] == [("cnot", [0, 1]), ("cnot", [1, 2]), ("measure", [0, 1, 2])]
    np.random.seed(0)
    assert np.array_equal(p, np.random.randn(9) * 0.1)


@pytest.mark.parametrize(
    "n,pattern,expected",
    [
        (4, "linear", [(0, 1), (1, 2), (2, 3)]),
        (4, "circular", [(0, 1), (1, 2), (2, 3), (3, 0)]),
        (4, "full", [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
        (1, "circular", []),
        (1, "full", []),
    ],
)
def test_entanglement_patterns(n, pattern, expected):
    assert cnots(QuantumLayer(n, 2, None, pattern).build_circuit()) == expected * 2


def test_unknown_pattern_hadamard_and_depth_zero():
    with pytest.raises(ValueError, match="Unknown entanglement pattern: ring"):
        QuantumLayer(2, 1, None, "ring").build_circuit()
    assert QuantumLayer(2, 0, None, "ring").build_circuit() is not None
    assert gates(QuantumLayer(2, 1, None, measurement_basis="hadamard").build_circuit())[-3:-1] == [
        ("hadamard", [0]),
        ("hadamard", [1]),
    ]
    assert "hadamard" not in [
        k for k, _ in gates(QuantumLayer(2, 1, None, measurement_basis="Hadamard").build_circuit())
    ]
    empty = QuantumLayer(2, 0, None)
    assert empty.n_parameters == 0 and empty.parameters.shape == (0,)
    assert gates(empty.build_circuit([])) == [("measure", [0, 1])]


@pytest.mark.parametrize(
    "counts,total,n,expected",
    [
        ({"000": 1000}, 1000, 3, [1, 1, 1]),
        ({"01": 500, "10": 500}, 1000, 2, [0, 0]),
        ({6: 1}, 1, 3, [-1, -1, 1]),
        ({2: 1}, 1, 3, [1, -1, 1]),
        ({"1": 1}, 1, 3, [1, 1, -1]),
        ({"00": 2, "11": 2}, 8, 2, [0, 0]),  # divided by total_shots, not by the count sum
    ],
)
def test_readout(counts, total, n, expected):
    out = QuantumLayer(n, 1, None)._process_measurements(NS(counts=counts, total_shots=total))
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, expected)


def test_readout_errors():
    layer = QuantumLayer(2, 1, None)
    with pytest.raises(IndexError):
        layer._process_measurements(NS(counts={"000": 1}, total_shots=1))
    with pytest.raises(AttributeError):
        layer._process_measurements(NS(counts=None, total_shots=1))
    with np.errstate(all="ignore"):
        assert np.isinf(layer._process_measurements(NS(counts={"00": 1}, total_shots=0))).all()


def test_forward_gives_exact_z_expectations_like_pennylane():
    np.random.seed(2)
    layer = QuantumLayer(3, 2, ExactBackend(), "full")
    x = np.array([0.3, 0.6, 0.1])
    out = run(layer.forward(x, shots=4096))

    @qml.qnode(qml.device("default.qubit", wires=3))
    def ref():
        for i in range(3):
            qml.RY(np.pi * x[i], wires=i)
        for b in range(2):
            for q in range(3):
                k = 3 * (b * 3 + q)
                qml.RX(layer.parameters[k], q)
                qml.RY(layer.parameters[k + 1], q)
                qml.RZ(layer.parameters[k + 2], q)
            for i in range(3):
                for j in range(i + 1, 3):
                    qml.CNOT([i, j])
        return [qml.expval(qml.PauliZ(i)) for i in range(3)]

    np.testing.assert_allclose(out, ref(), atol=1e-10)


def test_freeze_update_history_and_config(caplog):
    caplog.set_level(logging.INFO, logger="lumora.ml.tessel")
    layer = QuantumLayer(1, 1, None)
    before = layer.parameters
    old = before.copy()
    layer.freeze_parameters([0, 2, 2])
    assert "Frozen 3 parameters" in caplog.text
    layer.update_parameters([5, 6, 7])
    assert layer.parameters is before
    np.testing.assert_allclose(layer.parameters, [old[0], 6, old[2]])
    assert len(layer._param_history) == 1 and layer._param_history[0] is not before
    with pytest.raises(ValueError, match="Expected 3 parameters, got 2"):
        layer.update_parameters([1, 2])
    assert len(layer._param_history) == 1
    assert layer.get_config() == LayerConfig(1, 1, "linear", "computational", True)
    layer.freeze_parameters([1])
    assert layer.get_config().trainable is False
    layer.unfreeze_parameters()
    assert "Unfrozen all parameters" in caplog.text and layer.get_config().trainable
    got = layer.get_parameters()
    assert got is not layer.parameters and np.array_equal(got, layer.parameters)


def test_save_and_load_state():
    a, b = QuantumLayer(2, 1, None), QuantumLayer(2, 1, None)
    a.freeze_parameters([1, 4])
    state = a.save_state()
    assert list(state) == ["parameters", "frozen_params", "config"]
    assert state["config"] == {
        "n_qubits": 2,
        "depth": 1,
        "entanglement": "linear",
        "measurement_basis": "computational",
    }
    b.load_state(state)
    np.testing.assert_array_equal(b.parameters, a.parameters)
    assert b._frozen_params == {1, 4}
    keep = b.parameters
    for bad, err in [
        ({"frozen_params": []}, KeyError),
        ({"parameters": [0.0] * 6}, KeyError),
        ({"parameters": [0.0] * 5, "frozen_params": []}, ValueError),
    ]:
        with pytest.raises(err):
            b.load_state(bad)
        assert b.parameters is keep and b._frozen_params == {1, 4}


def test_entanglement_entropy_is_the_engines_von_neumann_entropy():
    np.random.seed(4)
    layer = QuantumLayer(4, 2, None, "circular")
    c = layer.build_circuit()

    @qml.qnode(qml.device("default.qubit", wires=4))
    def ref():
        for g in c.gates:
            k, q = g.gate_type.value, list(g.qubits)
            if k == "cnot":
                qml.CNOT(q)
            elif k != "measure":
                getattr(qml, k.upper())(g.parameters["angle"], q[0])
        return qml.vn_entropy(wires=[0, 1], log_base=2)

    assert layer.compute_entanglement_entropy() == pytest.approx(float(ref()), abs=1e-9)
    assert QuantumLayer(1, 2, None).compute_entanglement_entropy() == 0.0
    assert QuantumLayer(4, 2, None, "ring").compute_entanglement_entropy() == 0.0
    assert QuantumLayer(4, 0, None).compute_entanglement_entropy() == pytest.approx(0.0, abs=1e-12)
    with pytest.raises(ValueError, match="limited"):
        QuantumLayer(22, 1, None).compute_entanglement_entropy()


def test_argument_rules():
    with pytest.raises(TypeError, match="Argument 'entanglement' has incorrect type"):
        QuantumLayer(2, 1, None, None)
    with pytest.raises(TypeError, match="Argument 'indices' has incorrect type"):
        QuantumLayer(2, 1, None).freeze_parameters((1,))
    with pytest.raises(TypeError, match="Argument 'state' has incorrect type"):
        QuantumLayer(2, 1, None).load_state([])
    assert QuantumLayer(2.9, True, None).n_parameters == 6


def test_parameters_contract_and_concurrent_forwards():
    """The SPSA estimators reassign `parameters`; a pending forward keeps its angles."""
    np.random.seed(5)
    backend = ExactBackend()
    layer = QuantumLayer(2, 1, backend)
    layer.parameters = np.zeros(6)
    zero = layer._process_measurements(run(backend.execute_circuit(layer.build_circuit([0, 0]))))
    np.testing.assert_allclose(zero, [1, 1])

    async def both():
        first = asyncio.ensure_future(layer.forward([0, 0]))
        await asyncio.sleep(0)
        layer.update_parameters(np.full(6, 1.0))
        return await first, await layer.forward([0, 0])

    a, b = run(both())
    np.testing.assert_allclose(a, [1, 1], atol=1e-12)
    assert not np.allclose(b, [1, 1])
    layer.parameters = np.zeros(3)
    with pytest.raises(IndexError):
        layer.build_circuit()


@pytest.mark.parametrize("stride,positions", [(1, 3), (2, 2), (-1, 0)])
def test_convolution_windows(stride, positions):
    backend = ExactBackend()
    conv = QuantumConvolutionalLayer(4, 1, backend, stride=stride)
    out = run(conv.forward(np.array([0.0, 1.0, 0.5, 0.25])))
    assert out.dtype == np.float64 and out.shape == (positions,) and len(backend.calls) == positions
    assert all(c.n_qubits == 2 for c in backend.calls)


def test_convolution_layer_details():
    np.random.seed(1)
    conv = QuantumConvolutionalLayer(4, 2, None, kernel_size=2, entanglement="full")
    np.random.seed(1)
    np.random.randn(24)
    assert conv.n_parameters == 12 and np.array_equal(conv.parameters, np.random.randn(12) * 0.1)
    assert conv.entanglement == "full"
    with pytest.raises(ValueError, match="Expected 12"):
        conv.update_parameters(np.zeros(24))
    with pytest.raises(NotImplementedError, match="forward"):
        conv.build_circuit()
    with pytest.raises(TypeError):
        QuantumConvolutionalLayer(4, 1, None, colour="red")
    # All "00" gives 1.0; an even split of "00" and "11" gives 0.0; no window when the kernel is wider.
    conv.parameters = np.zeros(12)
    conv.backend = ExactBackend()
    assert run(conv.forward([0.0, 0.0, 0.0, 0.0])).tolist() == pytest.approx([1.0, 1.0, 1.0])
    wide = QuantumConvolutionalLayer(2, 1, ExactBackend(), kernel_size=3)
    assert run(wide.forward([1, 2])).shape == (0,) and wide.backend.calls == []
    with pytest.raises(ValueError):
        run(QuantumConvolutionalLayer(4, 1, None, stride=0).forward([1, 2, 3, 4]))


def test_convolution_output_on_even_split():
    backend = NS(calls=0)

    async def execute_circuit(circuit, shots=1000):
        return NS(counts={"00": 500, "11": 500}, total_shots=1000)

    backend.execute_circuit = execute_circuit
    conv = QuantumConvolutionalLayer(2, 1, backend)
    assert run(conv.forward([0.1, 0.2])).tolist() == [0.0]


@pytest.mark.parametrize(
    "method,size,expected",
    [
        ("max", 2, [3, 4, 5]),
        ("average", 2, [2.0, 2.5, 5.0]),
        ("max", -1, []),
    ],
)
def test_pooling(method, size, expected):
    assert run(QuantumPoolingLayer(size, method).forward([3, 1, 4, 1, 5])).tolist() == expected


def test_pooling_errors():
    with pytest.raises(ValueError, match="Unknown pooling method: mean"):
        run(QuantumPoolingLayer(2, "mean").forward([1, 2]))
    assert run(QuantumPoolingLayer(2, "mean").forward([])).shape == (0,)
    with pytest.raises(ValueError):
        run(QuantumPoolingLayer(0).forward([1]))


@pytest.mark.parametrize("shape", [(2**56,), (2**28, 2**28)])
def test_pooling_refuses_a_broadcast_input_beyond_memory_at_once(shape):
    # Windows over 2**56 broadcast values would run for hours, one numpy call each.
    with pytest.raises(ValueError, match=r"^x of 72057594037927936 values is too large"):
        run(QuantumPoolingLayer(2**28, "max").forward(np.broadcast_to(np.float64(0.5), shape)))


def test_forward_on_the_mock_backend_is_reproducible():
    def once():
        np.random.seed(11)
        layer = QuantumLayer(3, 2, MockQuantumBackend())
        return run(layer.forward([0.2, 0.4, 0.6], shots=500))

    a, b = once(), once()
    np.testing.assert_array_equal(a, b)
    assert np.all(np.abs(a) <= 1)
