"""GradientNoiseTracker against NumPy references on the same arrays: per-step
figures, the SNR over the stacked window, advice, plateaus and summaries."""

import logging

import numpy as np
import pytest

from lumora.ml.jitterlog import GradientNoiseTracker, GradientStatistics

LOGGER = "lumora.ml.jitterlog"


def snr_reference(grads):
    stacked = np.stack(grads)
    return float(np.mean(np.abs(stacked.mean(axis=0)) / (stacked.std(axis=0) + 1e-8)))


def record(step=0, norm=1.0, var=0.1, snr=0.0, mag=0.5):
    return GradientStatistics(
        step=step,
        gradient_norm=norm,
        gradient_variance=var,
        gradient_snr=snr,
        gradient_max=1.0,
        gradient_min=-1.0,
        mean_gradient_magnitude=mag,
    )


def test_constructor_settings_and_log(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    t = GradientNoiseTracker()
    assert (t.window_size, t.compute_snr_window) == (100, 10)
    assert t.gradient_history.maxlen == 100 and len(t.gradient_history) == 0 and t.stats_history == []
    assert caplog.messages == ["Initialized GradientNoiseTracker: window_size=100, snr_window=10"]
    assert GradientNoiseTracker(5, 5).compute_snr_window == 5
    assert GradientNoiseTracker(7.9, 2.2).window_size == 7


@pytest.mark.parametrize(
    "args, message",
    [
        ((5, 6), r"compute_snr_window \(6\) must be <= window_size \(5\)"),
        ((0, 0), "window_size must be >= 1, got 0"),
        ((-3, -5), "window_size must be >= 1, got -3"),
        ((5, -1), "compute_snr_window must be >= 0, got -1"),
    ],
)
def test_constructor_refuses_unusable_windows(args, message):
    with pytest.raises(ValueError, match=message):
        GradientNoiseTracker(*args)


def test_update_statistics_match_numpy():
    rng = np.random.default_rng(7)
    t = GradientNoiseTracker(window_size=6, compute_snr_window=4)
    grads = [rng.standard_normal((3, 5)) * (i + 1) + 0.3 for i in range(9)]
    for i, g in enumerate(grads):
        s = t.update(g, i * 10)
        assert s is t.stats_history[-1]
        assert s.step == i * 10
        assert s.gradient_norm == pytest.approx(np.linalg.norm(g), rel=1e-14)
        assert s.gradient_variance == pytest.approx(np.var(g), rel=1e-12)
        assert (s.gradient_max, s.gradient_min) == (g.max(), g.min())
        assert s.mean_gradient_magnitude == pytest.approx(np.mean(np.abs(g)), rel=1e-12)
        if i < 3:
            assert s.gradient_snr == 0.0
        else:
            assert s.gradient_snr == pytest.approx(snr_reference(grads[i - 3 : i + 1]), rel=1e-13)
    assert len(t.gradient_history) == 6 and len(t.stats_history) == 9


def test_large_gradient_snr_matches_stacked_reference():
    rng = np.random.default_rng(3)
    t = GradientNoiseTracker()
    grads = [rng.standard_normal(20001) + np.linspace(-1, 1, 20001) for _ in range(10)]
    for i, g in enumerate(grads):
        s = t.update(g, i)
    assert s.gradient_snr == pytest.approx(snr_reference(grads), rel=1e-13)


def test_history_holds_copies_and_is_bounded():
    t = GradientNoiseTracker(window_size=100)
    g = np.ones(3)
    t.update(g, 0)
    g[:] = 5.0
    assert np.array_equal(t.gradient_history[0], np.ones(3))
    for i in range(149):
        t.update(np.full(2, 1.0), i)
    assert len(t.gradient_history) == 100
    assert t.get_summary()["total_steps"] == 150


@pytest.mark.parametrize("window", [1, 0])
def test_snr_small_windows(window):
    t = GradientNoiseTracker(window_size=5, compute_snr_window=window)
    g1 = np.array([0.5, -2.0, 1e-9])
    s = t.update(g1, 0)
    assert s.gradient_snr == pytest.approx(np.mean(np.abs(g1) / 1e-8))
    g2 = np.array([1.5, 2.0, 3.0])
    s = t.update(g2, 1)
    expected = snr_reference([g2] if window == 1 else [g1, g2])
    assert s.gradient_snr == pytest.approx(expected)


def test_identical_gradients_give_huge_snr():
    t = GradientNoiseTracker(window_size=3, compute_snr_window=3)
    for i in range(3):
        s = t.update(np.array([0.1, -0.2, 0.3]), i)
    assert s.gradient_snr == pytest.approx(snr_reference([np.array([0.1, -0.2, 0.3])] * 3), rel=1e-6)
    assert s.gradient_snr > 1e6


def test_gradient_of_new_shape_starts_new_window():
    t = GradientNoiseTracker(window_size=5, compute_snr_window=2)
    t.update(np.ones(4), 0)
    assert t.update(np.arange(4.0), 1).gradient_snr > 0
    s = t.update(np.ones(6), 2)
    assert len(t.gradient_history) == 1 and s.gradient_snr == 0.0
    g = np.linspace(0, 1, 6)
    s = t.update(g, 3)
    assert s.gradient_snr == pytest.approx(snr_reference([np.ones(6), g]))


@pytest.mark.parametrize("bad", [np.array([]), [], np.zeros((3, 0))])
def test_empty_gradient_refused_before_storing(bad):
    t = GradientNoiseTracker()
    t.update(np.ones(2), 0)
    with pytest.raises(ValueError, match="no elements"):
        t.update(bad, 1)
    assert len(t.gradient_history) == 1 and len(t.stats_history) == 1


def test_torch_tensor_and_list_gradients():
    torch = pytest.importorskip("torch")
    t = GradientNoiseTracker(window_size=3, compute_snr_window=2)
    p = torch.nn.Parameter(torch.tensor([1.0, -2.0, 3.0]))
    (p * p).sum().backward()
    s = t.update(p.grad, 0)
    assert s.gradient_norm == pytest.approx(float(np.linalg.norm([2.0, -4.0, 6.0])))
    assert isinstance(t.gradient_history[0], np.ndarray)
    s = t.update([1.0, 2.0, 3.0], 1)
    assert s.gradient_snr == pytest.approx(snr_reference([np.array([2.0, -4.0, 6.0]), np.array([1.0, 2.0, 3.0])]))


def test_tampered_history_raises_instead_of_crashing():
    t = GradientNoiseTracker(window_size=4, compute_snr_window=2)
    t.update(np.ones(3), 0)
    t.gradient_history.append(np.ones(5))
    with pytest.raises(ValueError):
        t._compute_snr()
    t.gradient_history.clear()
    with pytest.raises(ValueError):
        t._compute_snr()
    t.gradient_history.append("not an array")
    with pytest.raises(ValueError):
        t._compute_snr()


def test_internal_steps_are_reached_through_self():
    calls = []

    class Custom(GradientNoiseTracker):
        def _compute_snr(self):
            return 42.0

        def _check_stability(self, stats):
            calls.append(stats)

    t = Custom(window_size=2, compute_snr_window=1)
    s = t.update(np.ones(2), 3)
    assert s.gradient_snr == 42.0 and calls == [s]


@pytest.mark.parametrize(
    "snr, var, norm, expected",
    [
        (
            0.25,
            0.5,
            1.0,
            ["Step 7: Low gradient SNR (0.250). Training may be unstable. Consider increasing SPSA samples."],
        ),
        (0.0, 2.5, 1.0, ["Step 7: High gradient variance (2.500). Consider adaptive measurement or more shots."]),
        (1.0, 0.5, 1.234e-7, ["Step 7: Very small gradient norm (1.23e-07). Possible barren plateau!"]),
        (0.5, 1.0, 1e-6, []),
        (float("nan"), float("nan"), float("nan"), []),
        (
            0.1,
            3.0,
            0.0,
            [
                "Step 7: Low gradient SNR (0.100). Training may be unstable. Consider increasing SPSA samples.",
                "Step 7: High gradient variance (3.000). Consider adaptive measurement or more shots.",
                "Step 7: Very small gradient norm (0.00e+00). Possible barren plateau!",
            ],
        ),
    ],
)
def test_stability_warnings(caplog, snr, var, norm, expected):
    t = GradientNoiseTracker()
    caplog.set_level(logging.WARNING, LOGGER)
    t._check_stability(record(step=7, norm=norm, var=var, snr=snr))
    assert caplog.messages == expected
    assert all(r.levelno == logging.WARNING for r in caplog.records)


def test_zero_gradient_logs_small_norm(caplog):
    caplog.set_level(logging.WARNING, LOGGER)
    s = GradientNoiseTracker().update(np.zeros(4), 2)
    assert s.gradient_norm == 0.0
    assert caplog.messages == ["Step 2: Very small gradient norm (0.00e+00). Possible barren plateau!"]


def test_recent_statistics_and_summary():
    t = GradientNoiseTracker()
    recs = [
        record(step=i, norm=n, var=v, snr=s, mag=m)
        for i, (n, v, s, m) in enumerate(
            [
                (1.0, 0.1, 0.0, 0.2),
                (2.0, 0.2, 0.0, 0.3),
                (3.0, 0.4, 2.0, 0.4),
                (4.0, 0.8, 4.0, 0.5),
                (6.0, 1.6, 0.0, 0.6),
            ]
        )
    ]
    assert t.get_recent_statistics() == {} and t.get_summary() == {"total_steps": 0}
    t.stats_history.extend(recs)
    r3 = t.get_recent_statistics(3)
    assert r3 == {
        "avg_gradient_norm": pytest.approx(np.mean([3.0, 4.0, 6.0]), rel=1e-12),
        "avg_gradient_variance": pytest.approx(np.mean([0.4, 0.8, 1.6]), rel=1e-12),
        "avg_gradient_snr": 2.0,
        "avg_gradient_magnitude": pytest.approx(np.mean([0.4, 0.5, 0.6]), rel=1e-12),
        "n_steps": 3,
    }
    assert t.get_recent_statistics(0)["n_steps"] == 5
    assert t.get_recent_statistics(-2)["n_steps"] == 3
    norms = [1.0, 2.0, 3.0, 4.0, 6.0]
    assert t.get_summary() == {
        "total_steps": 5,
        "mean_gradient_norm": pytest.approx(np.mean(norms), rel=1e-12),
        "std_gradient_norm": pytest.approx(np.std(norms), rel=1e-12),
        "mean_variance": pytest.approx(np.mean([0.1, 0.2, 0.4, 0.8, 1.6]), rel=1e-12),
        "mean_snr": 3.0,
        "min_gradient_norm": 1.0,
        "max_gradient_norm": 6.0,
    }


@pytest.mark.parametrize(
    "var, snr, increase, decrease",
    [
        (0.6, 2.0, True, False),
        (0.3, 0.5, True, False),
        (0.3, 0.0, False, False),
        (0.05, 3.5, False, True),
        (0.05, 3.0, False, False),
        (0.1, 5.0, False, False),
    ],
)
def test_sample_advice(var, snr, increase, decrease):
    t = GradientNoiseTracker()
    assert not t.should_increase_samples() and not t.should_decrease_samples()
    t.stats_history.extend([record(var=100.0, snr=100.0)] * 3 + [record(var=var, snr=snr)] * 10)
    assert t.should_increase_samples() is increase
    assert t.should_decrease_samples() is decrease


def test_detect_plateau(caplog):
    caplog.set_level(logging.WARNING, LOGGER)
    t = GradientNoiseTracker()
    assert t.detect_plateau() is False and t.detect_plateau(0) is False
    t.stats_history.extend([record(norm=1e-5)] * 19)
    assert t.detect_plateau() is False and caplog.messages == []
    t.stats_history.append(record(norm=1e-5))
    assert t.detect_plateau() is True
    assert caplog.messages == ["Training plateau detected: gradient norm < 0.0001 for 20 consecutive steps"]
    caplog.clear()
    assert t.detect_plateau(window=5, threshold=1e-5) is False
    t.stats_history.append(record(norm=1e-6))
    assert t.detect_plateau(window=1, threshold=1e-05) is True
    assert caplog.messages == ["Training plateau detected: gradient norm < 1e-05 for 1 consecutive steps"]


def test_reset(caplog):
    t = GradientNoiseTracker(window_size=4, compute_snr_window=2)
    for i in range(3):
        t.update(np.ones(2) * (i + 1), i)
    caplog.set_level(logging.INFO, LOGGER)
    t.reset()
    assert caplog.messages == ["Reset GradientNoiseTracker"]
    assert len(t.gradient_history) == 0 and t.stats_history == [] and t.get_summary() == {"total_steps": 0}
    assert (t.window_size, t.compute_snr_window) == (4, 2)


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.update(np.ones(2), "3"),
        lambda t: t.update(np.ones(2)),
        lambda t: t.get_recent_statistics("x"),
        lambda t: t.detect_plateau(threshold="x"),
        lambda t: t.should_increase_samples(None),
        lambda t: GradientNoiseTracker(window_size="10"),
    ],
)
def test_wrong_types_raise_type_error(call):
    t = GradientNoiseTracker()
    with pytest.raises(TypeError):
        call(t)
    assert t.stats_history == []


def test_non_numeric_gradient_refused():
    t = GradientNoiseTracker()
    with pytest.raises(ValueError):
        t.update(["a", "b"], 0)
    with pytest.raises(TypeError):
        t.update({"a": 1}, 0)
    assert len(t.gradient_history) == 0
