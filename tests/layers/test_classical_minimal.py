import warnings

import numpy as np
import pytest

from lumora.layers.classical_minimal.packstage import EncodingLayer
from lumora.layers.classical_minimal.unpackstage import DecodingLayer

POW2_MSG = " is not a power of 2. This may not align with qubit requirements."


# ---- EncodingLayer ----


@pytest.mark.parametrize("dim, warns", [(256, False), (6, True), (1, False), (0, False), (256.9, False), (True, False)])
def test_power_of_two_warning(dim, warns):
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        layer = EncodingLayer(dim)
    assert type(layer.target_dim) is int and layer.target_dim == int(dim)
    if warns:
        assert len(w) == 1 and w[0].category is UserWarning and str(w[0].message) == f"target_dim={dim}{POW2_MSG}"
    else:
        assert not w


@pytest.mark.parametrize(
    "args, kw, exc, text",
    [
        (("8",), {}, TypeError, "got str"),
        ((None,), {}, TypeError, "got NoneType"),
        ((8, None), {}, TypeError, "normalization"),
        ((8, "l2", "x"), {}, TypeError, None),
        ((-4,), {}, ValueError, "target_dim must be >= 0, got -4"),
        ((8, "l2", 0.0, 1), {}, TypeError, "at most 4"),
        ((8,), {"target_dim": 8}, TypeError, "multiple values"),
    ],
)
def test_encoding_constructor_errors(args, kw, exc, text):
    with pytest.raises(exc, match=text):
        EncodingLayer(*args, **kw)


def test_encoding_config():
    layer = EncodingLayer(8, padding_value=1, name="enc")
    assert layer.padding_value == 1.0 and type(layer.padding_value) is float
    assert EncodingLayer(8, foo=3).get_config() == {"target_dim": 8, "normalization": "l2", "padding_value": 0.0}


@pytest.mark.parametrize(
    "norm, x, expected",
    [
        ("l2", [[3.0, 4.0]], [[3 / (5 + 1e-8), 4 / (5 + 1e-8)]]),
        ("l2", [[0.0, 0.0]], [[0.0, 0.0]]),
        ("l1", [[1.0, -3.0]], [[1 / (4 + 1e-8), -3 / (4 + 1e-8)]]),
        ("l1", [[1, -3]], [[1 / (4 + 1e-8), -3 / (4 + 1e-8)]]),
    ],
)
def test_normalisations(norm, x, expected):
    out = EncodingLayer(2, norm)(np.array(x))
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


def test_width_adjustment():
    x = np.arange(1.0, 4.0).reshape(1, 3)
    padded = EncodingLayer(8, "l2", 0.5)(x)
    assert padded.shape == (1, 8)
    np.testing.assert_array_equal(padded[:, 3:], 0.5)
    np.testing.assert_allclose(padded[:, :3], x / (np.linalg.norm(x) + 1e-8))
    wide = np.arange(20.0).reshape(2, 10)
    cut = EncodingLayer(8, "none")(wide)
    assert cut.shape == (2, 8) and np.shares_memory(cut, wide)
    same = np.ones((2, 8))
    assert EncodingLayer(8, "none")(same) is same
    ints = EncodingLayer(4, "none", 2.7)(np.array([[1, 2]]))
    assert ints.dtype.kind == "i" and ints.tolist() == [[1, 2, 2, 2]]
    assert EncodingLayer(0)(np.ones((3, 2))).shape == (3, 0)


def test_encoding_call_errors():
    with pytest.raises(ValueError, match="^Unknown normalization: L2$"):
        EncodingLayer(8, "L2")(np.ones((1, 8)))
    with pytest.raises(ValueError, match="^Unknown normalization: L\ud800$"):
        EncodingLayer(8, "L\ud800")(np.ones((1, 8)))
    with pytest.raises(np.exceptions.AxisError if hasattr(np, "exceptions") else np.AxisError):
        EncodingLayer(8)(np.ones(3))
    with pytest.raises(IndexError):
        EncodingLayer(8, "none")(np.ones(3))
    np.testing.assert_allclose(EncodingLayer(2)([[3.0, 4.0]]), [[0.6, 0.8]])


# ---- DecodingLayer ----


def test_decoding_defaults():
    layer = DecodingLayer()
    assert layer.output_dim is None and layer.scaling == "expectation" and layer._initialized is True
    assert layer.get_weights() is None
    assert layer.get_config() == {"output_dim": None, "scaling": "expectation"}
    np.testing.assert_array_equal(
        layer(np.array([[-1.0, 0.0, 1.0], [3.0, -3.0, 0.5]])), [[0.0, 0.5, 1.0], [2.0, -1.0, 0.75]]
    )
    x = np.array([[-0.5, 0.3, 1.7]])
    np.testing.assert_array_equal(DecodingLayer(scaling="probability")(x), [[0.0, 0.3, 1.0]])
    assert DecodingLayer(None, "none")(x) is x


def test_glorot_draw_is_lazy_and_seeded():
    layer = DecodingLayer(10)
    assert layer._initialized is False
    np.random.seed(7)
    out = layer(np.zeros((4, 6)))
    np.random.seed(7)
    expected = np.random.randn(6, 10) * np.sqrt(2.0 / 16)
    w = layer.get_weights()
    np.testing.assert_array_equal(w, expected)
    np.testing.assert_allclose(out, np.dot(np.full((4, 6), 0.5), w))
    assert out.shape == (4, 10) and layer.get_weights() is w
    layer(np.zeros((4, 6)))
    assert layer.get_weights() is w
    big = DecodingLayer(64)
    big(np.zeros((1, 64)))
    assert abs(big.get_weights().std() - np.sqrt(2 / 128)) < 0.01


def test_unknown_scaling_refused_before_draw():
    layer = DecodingLayer(2, "tanh")
    np.random.seed(1)
    with pytest.raises(ValueError, match="^Unknown scaling: tanh$"):
        layer(np.ones((1, 3)))
    assert layer.get_weights() is None and layer._initialized is False
    assert np.random.randn() == (np.random.seed(1), np.random.randn())[1]


def test_set_weights():
    with pytest.raises(ValueError, match="^Cannot set weights when output_dim is None$"):
        DecodingLayer().set_weights(np.ones((2, 2)))
    layer = DecodingLayer(3)
    w = np.arange(15.0).reshape(5, 3)
    state = np.random.get_state()[2]
    layer.set_weights(w)
    out = layer(np.zeros((2, 5)))
    assert np.random.get_state()[2] == state and layer.get_weights() is w
    np.testing.assert_allclose(out, np.dot(np.full((2, 5), 0.5), w))
    with pytest.raises(ValueError) as e:
        layer.set_weights(np.ones((5, 4)))
    assert str(e.value) == "Expected weights shape (*, 3), got (5, 4)"
    with pytest.raises(IndexError):
        layer.set_weights(np.ones(3))
    assert layer.get_weights() is w


def test_decoding_arguments_and_shape_errors():
    assert DecodingLayer(3.9).output_dim == 3
    with pytest.raises(TypeError, match="output_dim"):
        DecodingLayer("3")
    with pytest.raises(TypeError, match="scaling"):
        DecodingLayer(3, None)
    fresh = DecodingLayer(3)
    with pytest.raises(IndexError):
        fresh(np.ones(4))
    assert fresh._initialized is False and fresh.get_weights() is None
    with pytest.raises(ZeroDivisionError):
        DecodingLayer(0)(np.ones((1, 0)))
    with pytest.raises(ValueError), np.errstate(invalid="ignore"):
        DecodingLayer(-2)(np.ones((1, 1)))
    fresh(np.ones((2, 4)))
    with pytest.raises(ValueError):
        fresh(np.ones((2, 5)))
    with pytest.raises(TypeError):
        fresh._initialize_projection(None)
