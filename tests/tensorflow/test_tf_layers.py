"""lumora.tensorflow.tessel.QuantumLayer and lumora.tensorflow.fullstage.QuantumDense:
exact values and gradients (against the PyTorch layer and finite differences),
Keras life cycle, configuration, training."""

import inspect
import logging

import numpy as np
import pytest
import tensorflow as tf
import torch
from support.pennylane_layers import torch_layer as pennylane_layer

from lumora.tensorflow.fullstage import QuantumDense
from lumora.tensorflow.tessel import QuantumLayer
from lumora.torch.tessel import QuantumLayer as TorchQuantumLayer


def built(layer, n, weights=None):
    layer.build((None, n))
    if weights is not None:
        layer.quantum_weights.assign(weights)
    return layer


def value_and_grads(layer, x, cotangent):
    x = tf.constant(x)
    with tf.GradientTape() as tape:
        tape.watch(x)
        y = layer(x)
        loss = tf.reduce_sum(y * tf.cast(cotangent, y.dtype))
    gx, gw = tape.gradient(loss, [x, layer.quantum_weights])
    return y.numpy(), gx.numpy(), gw.numpy()


@pytest.mark.parametrize("n, layers", [(1, 2), (2, 1), (4, 2)])
def test_values_and_gradients_match_the_torch_layer(n, layers):
    rng = np.random.default_rng(n)
    torch.manual_seed(n)
    theirs = TorchQuantumLayer(n, layers).double()
    ours = built(QuantumLayer(n, layers), n, theirs.weights.detach().numpy().astype(np.float32))
    x = rng.uniform(-2, 2, (5, n)).astype(np.float32)
    cot = rng.normal(size=(5, 3 * n))
    y, gx, gw = value_and_grads(ours, x, cot)
    assert y.dtype == np.float32 and y.shape == (5, 3 * n)

    xt = torch.tensor(x, dtype=torch.float64, requires_grad=True)
    with torch.no_grad():  # the same float32 weights on both sides
        theirs.weights.copy_(torch.tensor(ours.quantum_weights.numpy(), dtype=torch.float64))
    yt = theirs(xt)
    (yt * torch.tensor(cot)).sum().backward()
    np.testing.assert_allclose(y, yt.detach().numpy(), atol=2e-7)
    np.testing.assert_allclose(gx, xt.grad.numpy(), atol=2e-6)
    np.testing.assert_allclose(gw, theirs.weights.grad.numpy(), atol=2e-6)


def test_values_and_gradients_match_pennylane_lightning():
    rng = np.random.default_rng(11)
    ours = built(QuantumLayer(3, 2), 3)
    theirs = pennylane_layer(3, 2).double()
    with torch.no_grad():
        theirs.weights.copy_(torch.tensor(ours.quantum_weights.numpy(), dtype=torch.float64))
    x = rng.uniform(-2, 2, (4, 3)).astype(np.float32)
    cot = rng.normal(size=(4, 9))
    y, gx, gw = value_and_grads(ours, x, cot)
    xt = torch.tensor(x, dtype=torch.float64, requires_grad=True)
    yt = theirs(xt)
    (yt * torch.tensor(cot)).sum().backward()
    # TorchLayer carries its inputs in single precision.
    np.testing.assert_allclose(y, yt.detach().numpy(), atol=1e-6)
    np.testing.assert_allclose(gx, xt.grad.numpy(), atol=1e-5)
    np.testing.assert_allclose(gw, theirs.weights.grad.numpy(), atol=1e-5)


def test_gradients_match_central_differences_with_leading_axes():
    rng = np.random.default_rng(7)
    layer = built(QuantumLayer(3, 2), 3)
    x = rng.uniform(-1, 1, (2, 2, 3))  # float64 in: float32 values, float64 input gradient
    cot = rng.normal(size=(2, 2, 9))
    y, gx, gw = value_and_grads(layer, x, cot)
    assert y.shape == (2, 2, 9) and y.dtype == np.float32 and gx.dtype == np.float64

    # Differences of the float32 outputs in float64 arithmetic, on float64
    # copies of the inputs and weights; h balances truncation and rounding.
    w0 = layer.quantum_weights.numpy().astype(np.float64)
    h = 1e-2

    def loss(xv, wv):
        layer.quantum_weights.assign(wv.astype(np.float32))
        return float(np.sum(layer(xv).numpy().astype(np.float64) * cot))

    for idx in [(0, 0, 0), (1, 1, 2), (0, 1, 1)]:
        xp, xm = x.copy(), x.copy()
        xp[idx] += h
        xm[idx] -= h
        assert gx[idx] == pytest.approx((loss(xp, w0) - loss(xm, w0)) / (2 * h), abs=2e-3)
    for idx in [(0, 0, 0), (0, 2, 1), (1, 1, 0), (1, 2, 1)]:
        wp, wm = w0.copy(), w0.copy()
        wp[idx] += h
        wm[idx] -= h
        assert gw[idx] == pytest.approx((loss(x, wp) - loss(x, wm)) / (2 * h), abs=2e-3)


def test_closed_form_on_one_qubit():
    # RY(x) then RY(a) RZ(b): <X> = sin(x+a) cos b, <Y> = sin(x+a) sin b, <Z> = cos(x+a).
    layer = built(QuantumLayer(1, 1), 1, np.array([[[0.3, 0.9]]], np.float32))
    x = np.array([[0.5], [-1.2]], np.float32)
    y = layer(x).numpy()
    s = x[:, 0].astype(np.float64) + np.float64(np.float32(0.3))
    b = np.float64(np.float32(0.9))
    np.testing.assert_allclose(y, np.stack([np.sin(s) * np.cos(b), np.sin(s) * np.sin(b), np.cos(s)], 1), atol=1e-6)


def test_keras_life_cycle_config_and_errors(caplog):
    layer = QuantumLayer(n_qubits=3, n_layers=1, backend="local", shots=100, name="q")
    assert (layer.n_qubits, layer.n_layers, layer.backend, layer.shots) == (3, 1, "local", 100)
    assert list(inspect.signature(QuantumLayer.__init__).parameters) == [
        "self",
        "n_qubits",
        "n_layers",
        "backend",
        "shots",
        "kwargs",
    ]
    assert layer.quantum_weights is None and not layer.built
    out = layer(np.zeros((4, 3), np.float32))
    assert layer.built and out.shape == (4, 9)
    assert [w.name for w in layer.trainable_weights] == ["quantum_weights"]
    assert layer.quantum_weights.shape == (1, 3, 2) and layer.quantum_weights.dtype == "float32"
    w = layer.quantum_weights.numpy()
    assert w.min() >= 0 and w.max() < 2 * np.pi
    assert layer(np.zeros((0, 3), np.float32)).shape == (0, 9)
    assert layer.compute_output_shape((None, 5, 3)) == (None, 5, 9)

    config = layer.get_config()
    assert {k: config[k] for k in ("name", "n_qubits", "n_layers", "backend", "shots")} == {
        "name": "q",
        "n_qubits": 3,
        "n_layers": 1,
        "backend": "local",
        "shots": 100,
    }
    clone = QuantumLayer.from_config(config)
    assert (clone.name, clone.n_layers, clone.backend) == ("q", 1, "local")

    with pytest.raises(ValueError, match="qsim"):
        QuantumLayer(2, backend="qsim")
    for bad in (0, -1, 1000):
        with pytest.raises(ValueError, match="n_qubits"):
            QuantumLayer(bad)
    with pytest.raises(ValueError, match="n_layers"):
        QuantumLayer(2, -1)
    with pytest.raises(MemoryError, match="weights"):  # refused before Keras allocates them
        QuantumLayer(3, n_layers=10**10)
    with pytest.raises(TypeError, match="backend"):
        QuantumLayer(2, backend=None)
    with pytest.raises(ValueError, match="last dimension"):
        layer(np.zeros((4, 2), np.float32))
    with pytest.raises(ValueError, match="last dimension"):
        QuantumLayer(2)(np.zeros((1, 3), np.float32))  # refused at build
    with pytest.raises(ValueError, match="at least one dimension"):
        layer(tf.constant(1.0))
    with pytest.raises(ValueError):
        QuantumLayer(2, unknown_keyword=1)  # Keras refuses it
    with pytest.raises(ValueError, match="not finite"):  # eager: the engine's own error
        layer(np.array([[0.1, np.nan, 0.3]], np.float32))

    with caplog.at_level(logging.WARNING, logger="tensorflow"):
        tf.function(lambda v: layer(v))(tf.zeros((2, 3)))
    assert not [r for r in caplog.records if "AutoGraph" in r.getMessage()]


class LyingLength:
    def __len__(self):
        return 2**62

    def __iter__(self):
        yield 0.25


def test_python_lists_are_read_through_numpy():
    # TensorFlow aborts the process converting a list whose element lies about its length
    layer = built(QuantumLayer(2, 1), 2, np.zeros((1, 2, 2), np.float32))
    np.testing.assert_allclose(layer.call([[0.0, 0.0]]).numpy(), layer.call(np.zeros((1, 2), np.float32)).numpy())
    with pytest.raises((TypeError, ValueError)):
        layer.call([LyingLength(), 1.0])
    layer.quantum_weights = [LyingLength(), 1.0]
    with pytest.raises((TypeError, ValueError)):
        layer.call(np.zeros((1, 2), np.float32))


def test_quantum_dense_defaults():
    dense = QuantumDense(7.0)
    assert (dense.units, dense.output_dim, dense.use_bias, dense.bias) == (21, 21, False, None)
    x = np.random.default_rng(0).uniform(-1, 1, (2, 7)).astype(np.float32)
    y = dense(x)
    assert dense.bias is None and [w.name for w in dense.weights] == ["quantum_weights"]
    np.testing.assert_array_equal(y.numpy(), QuantumLayer.call(dense, x).numpy())
    config = dense.get_config()
    assert config["use_bias"] is False and config["activation"] == "linear"
    assert {"n_qubits", "n_layers", "backend", "shots", "name"} <= set(config)
    assert list(inspect.signature(QuantumDense.__init__).parameters) == [
        "self",
        "n_qubits",
        "n_layers",
        "activation",
        "use_bias",
        "backend",
        "shots",
        "kwargs",
    ]


def test_quantum_dense_bias_and_activation():
    dense = QuantumDense(4, use_bias=1, name="qd")
    assert dense.use_bias is True and isinstance(dense, QuantumLayer)
    x = np.random.default_rng(1).uniform(-1, 1, (3, 4)).astype(np.float32)
    dense.build((None, 4))
    assert dense.bias.name == "bias" and dense.bias.shape == (12,) and dense.bias.trainable
    assert dense.bias.dtype == "float32" and not dense.bias.numpy().any()
    np.testing.assert_array_equal(dense(x).numpy(), QuantumLayer.call(dense, x).numpy())
    dense.bias.assign(np.arange(12, dtype=np.float32))
    with tf.GradientTape() as tape:
        y = dense(x)
        total = tf.reduce_sum(y)
    np.testing.assert_allclose(y.numpy(), QuantumLayer.call(dense, x).numpy() + np.arange(12), atol=1e-6)
    np.testing.assert_array_equal(tape.gradient(total, dense.bias).numpy(), np.full(12, 3.0))
    assert QuantumDense.from_config(dense.get_config()).use_bias is True

    relu = QuantumDense(2, activation="relu")
    assert relu(x[:, :2]).numpy().min() >= 0.0 and relu.get_config()["activation"] == "relu"
    with pytest.raises(TypeError, match="backend"):
        QuantumDense(2, backend=None)
    with pytest.raises(ValueError, match="Could not interpret activation"):
        QuantumDense(2, activation="no-such-activation")


def test_keras_models_train():
    tf.keras.utils.set_random_seed(0)
    rng = np.random.default_rng(0)
    x = rng.uniform(0, 3, (24, 2)).astype(np.float32)
    y = (np.sin(x[:, :1]) * np.cos(x[:, 1:])).astype(np.float32)
    model = tf.keras.Sequential(
        [tf.keras.Input((2,)), QuantumDense(2, n_layers=2, use_bias=True), tf.keras.layers.Dense(1)]
    )
    model.compile(optimizer=tf.keras.optimizers.Adam(0.05), loss="mse")
    before = model.evaluate(x, y, verbose=0)
    model.fit(x, y, epochs=15, batch_size=8, verbose=0)
    assert model.evaluate(x, y, verbose=0) < 0.5 * before

    # A plain training loop over the quantum weights alone.
    layer = QuantumLayer(2, 1)
    target = np.array([[0.0, 0.0, -1.0, 0.0, 0.0, 1.0]], np.float32)
    opt = tf.keras.optimizers.SGD(0.2)
    losses = []
    for _ in range(10):
        with tf.GradientTape() as tape:
            loss = tf.reduce_mean(tf.square(layer(np.zeros((1, 2), np.float32)) - target))
        opt.apply_gradients(zip(tape.gradient(loss, layer.trainable_weights), layer.trainable_weights))
        losses.append(float(loss))
    assert losses[-1] < losses[0]
