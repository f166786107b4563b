"""Gradient strategies of the async runtime: SPSA on the caller's loss, the
placeholders and the adaptive sample-count rule."""

import asyncio
import itertools
import logging

import numpy as np
import pytest

from lumora.ml import dualprobe
from lumora.runtime import slopeplan as S

LOGGER = "lumora.runtime.slopeplan"
PARAMS = np.array([0.3, -1.2, 2.0, 0.5])


def loss(theta):
    return float(np.sum(np.sin(theta) * np.arange(1, len(theta) + 1)))


def reference(params, samples, eps, seed):
    """SPSA by hand on the same draws of numpy's global generator."""
    np.random.seed(seed)
    grads = []
    for _ in range(samples):
        delta = np.random.choice([-1, 1], size=len(params))
        grads.append((loss(params + eps * delta) - loss(params - eps * delta)) / (2 * eps) * delta)
    grads = np.array(grads)
    variance = float(np.mean(np.var(grads, axis=0))) if samples > 1 else 0.0
    return grads.mean(axis=0), variance


@pytest.mark.parametrize("samples", [1, 3])
def test_spsa_matches_a_seeded_reference(samples, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    est = S.SPSAGradientEstimator(samples_per_gradient=samples)
    assert caplog.records[-1].getMessage() == (
        f"Initialized SPSA gradient estimator: epsilon=0.1, samples={samples}, adaptive=True"
    )
    calls = []

    def recorded(theta):
        calls.append(theta.copy())
        return loss(theta)

    np.random.seed(7)
    r = asyncio.run(est.estimate_gradient(None, PARAMS, recorded, shots=10))
    gradient, variance = reference(PARAMS, samples, 0.1, 7)
    assert isinstance(r, S.GradientEstimate)
    np.testing.assert_allclose(r.gradient, gradient, rtol=1e-12)
    assert r.variance == pytest.approx(variance, rel=1e-12) and (variance > 0) == (samples > 1)
    assert (r.n_circuit_executions, r.strategy_name) == (2 * samples, "SPSA")
    assert r.metadata == {"epsilon": 0.1, "iteration": 1, "samples": samples}
    assert r.computation_time_ms >= 0 and est.iteration == 1
    # theta+ comes before theta- in each pair.
    for plus, minus in zip(calls[::2], calls[1::2]):
        np.testing.assert_allclose(plus + minus, 2 * PARAMS)
        assert np.all(np.abs(plus - PARAMS) == pytest.approx(0.1))
    if samples == 1:  # one sample: equal magnitudes, signs from the draw
        assert np.allclose(np.abs(r.gradient), np.abs(r.gradient[0]))


def test_coroutine_loss_pairs_are_awaited_together():
    arrived = []

    async def async_loss(theta):
        arrived.append(theta[0])
        # Both calls of a pair must be running at once to get past this point.
        while len(arrived) % 2:
            await asyncio.sleep(0.001)
        return loss(theta)

    est = S.SPSAGradientEstimator(samples_per_gradient=2, adaptive_epsilon=False)
    np.random.seed(3)

    async def main():
        return await asyncio.wait_for(est.estimate_gradient("circuit", PARAMS, async_loss), 5)

    r = asyncio.run(main())
    gradient, variance = reference(PARAMS, 2, 0.1, 3)
    np.testing.assert_allclose(r.gradient, gradient, rtol=1e-12)
    assert r.variance == pytest.approx(variance) and len(arrived) == 4


@pytest.mark.parametrize(
    "adaptive, iteration, eps", [(True, 0, 0.2), (True, 100, 0.1), (True, 300, 0.05), (False, 100, 0.2)]
)
def test_epsilon_schedule(adaptive, iteration, eps):
    est = S.SPSAGradientEstimator(epsilon=0.2, adaptive_epsilon=adaptive)
    est.iteration = iteration
    r = asyncio.run(est.estimate_gradient(None, PARAMS, loss))
    assert r.metadata["epsilon"] == pytest.approx(eps, rel=1e-15)
    assert r.metadata["iteration"] == est.iteration == iteration + 1


def test_loss_error_propagates_and_iteration_stays():
    calls = itertools.count()

    def failing(theta):
        if next(calls) == 1:
            raise ZeroDivisionError("second call")
        return 0.0

    est = S.SPSAGradientEstimator()
    with pytest.raises(ZeroDivisionError, match="second call"):
        asyncio.run(est.estimate_gradient(None, PARAMS, failing))
    assert est.iteration == 0


def test_spsa_arguments():
    est = S.SPSAGradientEstimator(epsilon=1, samples_per_gradient=2.0, adaptive_epsilon=0)
    assert (est.epsilon, est.samples_per_gradient, est.adaptive_epsilon) == (1.0, 2, False)
    assert type(est.epsilon) is float and est.name == "SPSA"
    with pytest.raises(TypeError, match="'backend'"):
        S.SPSAGradientEstimator(backend=None)
    with pytest.raises(TypeError, match="'samples_per_gradient'"):
        S.SPSAGradientEstimator(samples_per_gradient="2")
    with pytest.raises(ValueError, match="samples_per_gradient must be at least 1, got 0"):
        S.SPSAGradientEstimator(samples_per_gradient=0)
    est.samples_per_gradient = -1
    with pytest.raises(ValueError, match="at least 1, got -1"):
        asyncio.run(est.estimate_gradient(None, PARAMS, loss))
    with pytest.raises(TypeError):
        est.estimate_gradient(None, PARAMS)  # refused before a coroutine exists


def test_interface_and_placeholders():
    assert S.BaseSPSAEstimator is dualprobe.SPSAGradientEstimator
    assert asyncio.iscoroutinefunction(S.GradientStrategy.estimate_gradient)
    with pytest.raises(TypeError):
        S.GradientStrategy()

    class NoName(S.GradientStrategy):
        async def estimate_gradient(self, circuit, params, loss_fn, **kwargs):
            return None

    with pytest.raises(TypeError):
        NoName()
    for cls, message, name in [
        (
            S.ParameterShiftGradientEstimator,
            "Parameter-shift gradient estimator will be implemented in v4.2",
            "ParameterShift",
        ),
        (S.NaturalGradientEstimator, "Natural gradient estimator is in research phase", "NaturalGradient"),
    ]:
        with pytest.raises(NotImplementedError, match=f"^{message}$"):
            cls()
        bare = object.__new__(cls)
        assert bare.name == name
        with pytest.raises(NotImplementedError, match="^Not yet implemented$"):
            asyncio.run(bare.estimate_gradient(None, PARAMS, loss))


# ------------------------------------------------------------------ adaptive rule


class Scripted(S.GradientStrategy):
    """A wrapped strategy that reports the variances it is given."""

    def __init__(self, variances, samples=1, metadata=None):
        self.variances = iter(variances)
        self.samples_per_gradient = samples
        self.metadata = metadata
        self.seen = []

    async def estimate_gradient(self, circuit, params, loss_fn, **kwargs):
        self.seen.append((circuit, kwargs, self.samples_per_gradient))
        v = next(self.variances)
        if isinstance(v, Exception):
            raise v
        return S.GradientEstimate(
            np.zeros(2), v, 2, 0.0, "Scripted", None if self.metadata is None else dict(self.metadata)
        )

    @property
    def name(self):
        return "Scripted"


def run_adaptive(adaptive, count):
    async def main():
        return [await adaptive.estimate_gradient("c", PARAMS, loss, extra=1) for _ in range(count)]

    return asyncio.run(main())


@pytest.mark.parametrize(
    "start, variances, threshold, counts, lines",
    [
        # fewer than ten estimates: nothing changes
        (2, [9.0] * 9, 0.1, [2] * 9, []),
        # high variance: one more per estimate from the tenth, up to 5
        (
            2,
            [0.5] * 14,
            0.1,
            [2] * 9 + [3, 4, 5, 5, 5],
            [
                "Increased SPSA samples: 2 \u2192 3 (variance=0.5000)",
                "Increased SPSA samples: 3 \u2192 4 (variance=0.5000)",
                "Increased SPSA samples: 4 \u2192 5 (variance=0.5000)",
            ],
        ),
        # quiet: one fewer per estimate, down to 1
        (
            3,
            [0.01] * 13,
            0.1,
            [3] * 9 + [2, 1, 1, 1],
            [
                "Reduced SPSA samples: 3 \u2192 2 (variance=0.0100)",
                "Reduced SPSA samples: 2 \u2192 1 (variance=0.0100)",
            ],
        ),
        # a mean exactly at the threshold or at half of it changes nothing
        (2, [0.1] * 10, 0.1, [2] * 10, []),
        (2, [0.05] * 10, 0.1, [2] * 10, []),
        # out-of-range counts are pulled into [1, 5] and logged
        (8, [1.0] * 10, 0.1, [8] * 9 + [5], ["Increased SPSA samples: 8 \u2192 5 (variance=1.0000)"]),
        (0, [0.0] * 10, 0.1, [0] * 9 + [1], ["Reduced SPSA samples: 0 \u2192 1 (variance=0.0000)"]),
        # the window is the last ten: nine quiet then a loud one
        (2, [0.0] * 9 + [5.0], 0.1, [2] * 9 + [3], ["Increased SPSA samples: 2 \u2192 3 (variance=0.5000)"]),
    ],
)
def test_adaptive_rule(start, variances, threshold, counts, lines, caplog):
    wrapped = Scripted(variances, samples=start)
    adaptive = S.AdaptiveGradientEstimator(wrapped, variance_threshold=threshold)
    caplog.set_level(logging.INFO, logger=LOGGER)
    seen = []

    async def main():
        for _ in variances:
            r = await adaptive.estimate_gradient("c", PARAMS, loss)
            seen.append(wrapped.samples_per_gradient)
            assert r.strategy_name == "Scripted"

    asyncio.run(main())
    assert seen == counts
    assert [r.getMessage() for r in caplog.records] == lines


def test_adaptive_history_metadata_and_statistics(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    wrapped = Scripted([0.1, 0.3] + [0.2] * 148)
    adaptive = S.AdaptiveGradientEstimator(wrapped, variance_threshold=1, depth_threshold=7.9)
    assert caplog.records[-1].getMessage() == (
        "Initialized adaptive gradient estimator: variance_threshold=1.0, depth_threshold=7"
    )
    assert adaptive.get_statistics() == {} and adaptive.name == "Adaptive"
    first = run_adaptive(adaptive, 2)
    assert [r.metadata for r in first] == [{"adaptive_strategy": True, "variance_history_size": n} for n in (1, 2)]
    stats = adaptive.get_statistics()
    assert list(stats) == ["variance_history_size", "mean_variance", "std_variance", "current_spsa_samples"]
    assert stats["variance_history_size"] == 2 and stats["current_spsa_samples"] == 1
    assert stats["mean_variance"] == pytest.approx(0.2) and stats["std_variance"] == pytest.approx(0.1)
    assert wrapped.seen[0] == ("c", {"extra": 1}, 1)
    last = run_adaptive(adaptive, 148)[-1]
    assert len(adaptive.variance_history) == 100 and last.metadata["variance_history_size"] == 100
    assert adaptive.variance_history == [0.2] * 100


def test_adaptive_over_spsa_keeps_its_metadata_and_one_sample():
    spsa = S.SPSAGradientEstimator()
    adaptive = S.AdaptiveGradientEstimator(spsa, variance_threshold=0.0)
    results = run_adaptive(adaptive, 12)
    assert spsa.samples_per_gradient == 1  # variance 0.0 never exceeds a non-negative threshold
    assert list(results[-1].metadata) == [
        "epsilon",
        "iteration",
        "samples",
        "adaptive_strategy",
        "variance_history_size",
    ]
    assert results[-1].strategy_name == "SPSA"


def test_adaptive_wrapped_error_changes_nothing(caplog):
    wrapped = Scripted([0.5] * 9 + [RuntimeError("backend down")], samples=2)
    adaptive = S.AdaptiveGradientEstimator(wrapped)
    run_adaptive(adaptive, 9)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(RuntimeError, match="backend down"):
        run_adaptive(adaptive, 1)
    assert len(adaptive.variance_history) == 9 and wrapped.samples_per_gradient == 2
    assert caplog.records == []
    with pytest.raises(TypeError, match="'depth_threshold'"):
        S.AdaptiveGradientEstimator(wrapped, depth_threshold="10")
