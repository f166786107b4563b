import asyncio
import threading

import numpy as np
import pytest

from lumora.layers.quantum_core.bendfold import QuantumNonlinearity
from lumora.layers.quantum_core.shrinkfold import QuantumPooling

SYNC_MSG = "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead."


def run(coro):
    return asyncio.run(coro)


# ---- QuantumNonlinearity ----


def test_defaults_and_config():
    layer = QuantumNonlinearity(8, name="x")
    assert layer.get_config() == {
        "n_qubits": 8,
        "nonlinearity_type": "amplitude_damping",
        "strength": 0.1,
        "learnable": False,
        "backend": "ionq",
    }
    assert list(layer.get_config()) == ["n_qubits", "nonlinearity_type", "strength", "learnable", "backend"]
    assert not hasattr(layer, "strength_param") and layer.executor is None
    layer = QuantumNonlinearity(8.9, "parametric", 1, None)
    assert layer.n_qubits == 8 and layer.strength == 1.0 and type(layer.strength) is float and layer.learnable is False


@pytest.mark.parametrize(
    "args, exc",
    [
        ((None,), TypeError),
        (("8",), TypeError),
        ((8, None), TypeError),
        ((8, "parametric", "x"), TypeError),
        ((8, "parametric", 0.1, False, 3), TypeError),
        ((8, "a", 0.1, False, "b", 1), TypeError),
        ((), TypeError),
    ],
)
def test_constructor_errors(args, exc):
    with pytest.raises(exc):
        QuantumNonlinearity(*args)


def test_coroutine_functions():
    layer = QuantumNonlinearity(2, "tanh")
    for name in ("call_async", "_amplitude_damping", "_phase_damping", "_parametric_evolution"):
        assert asyncio.iscoroutinefunction(getattr(layer, name))
    c1, c2 = layer.call_async(np.ones((1, 2))), layer.call_async(np.ones((1, 2)))
    assert asyncio.iscoroutine(c1) and c1 is not c2
    c2.close()
    with pytest.raises(ValueError, match="^Unknown nonlinearity type: tanh$"):
        run(c1)
    with pytest.raises(ValueError, match="^Unknown nonlinearity type: tanh$"):
        layer(np.ones((1, 2)))


@pytest.mark.parametrize(
    "kind, strength, x, expected",
    [
        ("amplitude_damping", 0.1, [[2.0, -2.0, 0.0]], [[2.0 * np.sqrt(0.9), -0.2, 0.0]]),
        ("amplitude_damping", 1.5, [[2.0, -2.0]], [[0.0, -0.2]]),
        ("amplitude_damping", -0.5, [[2.0, -2.0]], [[2.0, -0.2]]),
        ("amplitude_damping", 0.1, [[3, -5]], [[3 * np.sqrt(0.9), -0.5]]),
        ("phase_damping", 1.5, [[2.0, -2.0]], [[0.0, 0.0]]),
        ("phase_damping", -0.5, [[2.0, -2.0]], [[2.0, -2.0]]),
        ("phase_damping", 0.36, [1.0, -1.0], [0.8, -0.8]),
        ("parametric", 0.1, [[1.0]], [[np.tanh(0.1)]]),
        ("parametric", -0.1, [1.0, 2.0], [-np.tanh(0.1), -np.tanh(0.2)]),
    ],
)
def test_transforms(kind, strength, x, expected):
    layer = QuantumNonlinearity(4, kind, strength)
    out = layer(np.array(x))
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, expected, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(run(layer.call_async(np.array(x))), expected, rtol=1e-12, atol=1e-15)


def test_amplitude_damping_matches_numpy_and_keeps_float_dtypes():
    rng = np.random.default_rng(1)
    x = rng.standard_normal((37, 53))
    x[0, 0] = np.nan
    layer = QuantumNonlinearity(4, strength=0.3)
    ref = np.where(x > 0, x * np.sqrt(1 - 0.3), 0.1 * x)
    out = layer(x)
    np.testing.assert_array_equal(out, ref)
    assert out is not x and np.isnan(out[0, 0])
    x32 = x.astype(np.float32)
    assert layer(x32).dtype == np.float32
    assert layer(np.asfortranarray(x))[5, 7] == ref[5, 7]
    with pytest.raises(IndexError):
        layer(np.ones(3))


def test_phase_damping_training_noise_follows_global_generator():
    x = np.ones((3, 4))
    layer = QuantumNonlinearity(4, "phase_damping", 0.5)
    np.random.seed(4)
    expected = x * np.sqrt(0.5) + np.random.randn(3, 4) * 0.5 * 0.1
    np.random.seed(4)
    np.testing.assert_array_equal(layer(x, training=True), expected)
    state = np.random.get_state()[2]
    layer(x, training=False)
    assert np.random.get_state()[2] == state


def test_learnable_strength():
    layer = QuantumNonlinearity(4, "amplitude_damping", 0.1, learnable=True)
    assert layer.strength_param.dtype == np.float32 and layer.strength_param[0] == np.float32(0.1)
    layer.set_strength(0.5)
    assert layer.strength == 0.1 and layer.get_config()["strength"] == 0.1
    np.testing.assert_allclose(layer(np.array([[4.0]])), [[4.0 * np.sqrt(0.5)]])
    plain = QuantumNonlinearity(4)
    plain.set_strength(0.5)
    assert plain.get_config()["strength"] == 0.5
    # switched on later: the parameter starts from the current strength
    plain.learnable = True
    np.testing.assert_allclose(plain(np.array([[4.0]])), [[4.0 * np.sqrt(np.float32(0.5))]], rtol=1e-6)
    plain.set_strength(1.0)
    assert plain(np.array([[4.0]]))[0, 0] == 0.0
    with pytest.raises(TypeError):
        plain.set_strength("x")


# ---- QuantumPooling ----


def test_pooling_config_and_arguments():
    p = QuantumPooling(8, name="pool")
    assert p.get_config() == {
        "n_qubits": 8,
        "pool_size": 2,
        "pooling_type": "measurement",
        "aggregation": "mean",
        "backend": "ionq",
        "output_qubits": 4,
    }
    assert list(p.get_config())[-1] == "output_qubits"
    p = QuantumPooling(8.0, True)
    assert p.n_qubits == 8 and type(p.n_qubits) is int and p.pool_size == 1 and p.output_qubits == 8
    assert p.executor is None and p.backend_instance is None


@pytest.mark.parametrize(
    "args, exc, msg",
    [
        ((7, 2), ValueError, r"^n_qubits \(7\) must be divisible by pool_size \(2\)$"),
        ((8, 0), ValueError, "pool_size must be at least 1"),
        ((8, -2), ValueError, "pool_size must be at least 1"),
        ((None,), TypeError, "n_qubits"),
        (("8",), TypeError, "n_qubits"),
        ((8, 2, None), TypeError, "pooling_type"),
        ((8, 2, "measurement", "mean", 1), TypeError, "backend"),
    ],
)
def test_pooling_constructor_errors(args, exc, msg):
    with pytest.raises(exc, match=msg):
        QuantumPooling(*args)


@pytest.mark.parametrize("kind", ["measurement", "partial_trace"])
def test_pooling_refuses_a_broadcast_input_beyond_memory_at_once(kind):
    # One group of 2**28 broadcast values per row: the reduction would walk all 2**56 of them.
    x = np.broadcast_to(np.float64(0.5), (2**28, 2**28))
    with pytest.raises(ValueError, match=r"^inputs of 72057594037927936 values is too large"):
        QuantumPooling(2**28, 2**28, kind)(x, training=None)


@pytest.mark.parametrize("agg, expected", [("mean", [[1.5, 3.5, 5.5]]), ("max", [[2, 4, 6]]), ("sum", [[3, 7, 11]])])
@pytest.mark.parametrize("kind", ["measurement", "partial_trace"])
def test_pooling_aggregations(agg, expected, kind):
    x = np.array([[1, 2, 3, 4, 5, 6]])
    out = QuantumPooling(8, 2, kind, agg)(x, training=None)
    np.testing.assert_array_equal(out, expected)
    assert out.dtype.kind == ("f" if agg == "mean" else "i")


def test_pooling_shapes_and_errors():
    p = QuantumPooling(8)
    assert p(np.ones((3, 6))).shape == (3, 3)
    one = QuantumPooling(4, 1)
    np.testing.assert_array_equal(one(np.arange(6).reshape(2, 3)), np.arange(6.0).reshape(2, 3))
    with pytest.raises(ValueError):
        p(np.ones((2, 5)))
    with pytest.raises(IndexError):
        p(np.ones(4))
    bad = QuantumPooling(8, aggregation="min")
    with pytest.raises(ValueError, match="^Unknown aggregation: min$"):
        bad(np.ones((1, 4)))
    avg = QuantumPooling(8, pooling_type="avg")
    coro = avg.call_async(np.ones((1, 4)))
    with pytest.raises(ValueError, match="^Unknown pooling type: avg$"):
        run(coro)


# ---- the synchronous wrapper, both layers ----

LAYERS = [
    (lambda: QuantumNonlinearity(2, "parametric", 1.0), np.array([[0.5]]), np.tanh([[0.5]])),
    (lambda: QuantumPooling(2), np.array([[1.0, 3.0]]), np.array([[2.0]])),
]


@pytest.mark.parametrize("make, x, expected", LAYERS)
def test_sync_wrapper_inside_running_loop(make, x, expected):
    layer = make()

    async def inner():
        loop = asyncio.get_running_loop()
        with pytest.raises(RuntimeError) as e:
            layer(x)
        assert str(e.value) == SYNC_MSG
        assert asyncio.get_event_loop() is loop
        return await layer.call_async(x)

    np.testing.assert_allclose(asyncio.run(inner()), expected)


@pytest.mark.parametrize("make, x, expected", LAYERS)
def test_sync_wrapper_fresh_thread_and_after_asyncio_run(make, x, expected):
    layer = make()
    results, errors = [], []

    def worker():
        try:
            results.append(layer(x))
            results.append(layer(x))
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert not errors
    for r in results:
        np.testing.assert_allclose(r, expected)
    asyncio.run(asyncio.sleep(0))
    np.testing.assert_allclose(layer(x), expected)
    np.testing.assert_allclose(layer(x), expected)


def test_pass_errors_reach_sync_caller_unchanged():
    with pytest.raises(IndexError):
        QuantumNonlinearity(2)(np.ones(3))
    with pytest.raises(AttributeError):
        QuantumNonlinearity(2)([[1.0]])


def test_pooling_sizes_beyond_64_bits():
    big = 1 << 70
    assert QuantumPooling(big * 4, big).output_qubits == 4
    with pytest.raises(ValueError, match=rf"^n_qubits \({big + 1}\) must be divisible by pool_size \(2\)$"):
        QuantumPooling(big + 1)
