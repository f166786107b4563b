"""Stopping criteria: patience-based early stopping, the convergence detector and the factory."""

import logging
import math
import threading

import numpy as np
import pytest
from support.logs import log_capture

from lumora.ml.haltwatch import ConvergenceDetector, EarlyStopping, create_haltwatch

LOGGER = "lumora.ml.haltwatch"
INF = math.inf


logs = log_capture(LOGGER)


def run(es, values, start=0):
    return [es.should_stop(start + i, v) for i, v in enumerate(values)]


# ------------------------------------------------------------------ EarlyStopping


def test_fresh_state(logs):
    es = EarlyStopping()
    assert (es.wait, es.stopped_epoch, es.best_epoch, es.best_value, es.get_best_weights()) == (0, 0, 0, INF, None)
    assert list(vars(es)) == [
        "patience",
        "min_delta",
        "mode",
        "restore_best_weights",
        "baseline",
        "verbose",
        "wait",
        "stopped_epoch",
        "best_epoch",
        "best_value",
        "best_weights",
        "monitor_op",
    ]
    state = es.get_state()
    assert list(state.items()) == [
        ("wait", 0),
        ("stopped_epoch", 0),
        ("best_epoch", 0),
        ("best_value", INF),
        ("patience", 10),
        ("min_delta", 0.0),
        ("mode", "min"),
    ]
    assert es.get_state() is not state
    assert es.monitor_op is np.less and EarlyStopping(mode="max").monitor_op is np.greater
    assert EarlyStopping(mode="max").best_value == -INF
    assert logs() == [
        "Initialized EarlyStopping: patience=10, min_delta=0.0, mode=min",
        "Initialized EarlyStopping: patience=10, min_delta=0.0, mode=max",
        "Initialized EarlyStopping: patience=10, min_delta=0.0, mode=max",
    ]


def test_patience_run_with_progress_lines(logs):
    es = EarlyStopping(patience=3)
    assert run(es, [1.0, 0.9, 0.9, 0.9, 0.9]) == [False, False, False, False, True]
    assert (es.wait, es.stopped_epoch, es.best_epoch, es.best_value) == (3, 4, 1, 0.9)
    assert logs()[1:] == [
        "Epoch 0: min improved to 1.000000",
        "Epoch 1: min improved to 0.900000",
        "Epoch 2: No improvement for 1 epochs (patience: 3)",
        "Epoch 3: No improvement for 2 epochs (patience: 3)",
        "Epoch 4: No improvement for 3 epochs (patience: 3)",
        "Early stopping triggered at epoch 4. Best epoch: 1 with value: 0.900000",
    ]
    assert es.should_stop(7, 0.9) is True and (es.stopped_epoch, es.wait) == (7, 4)
    assert es.should_stop(8, 0.5) is False and es.wait == 0


@pytest.mark.parametrize(
    "kwargs, values, answers, best",
    [
        ({"min_delta": 0.01}, [1.0, 0.995, 0.98], [False] * 3, 0.98),
        ({"mode": "max", "baseline": 0.8}, [0.75, 0.81], [False, False], 0.81),
        ({"patience": 0}, [1.0, 0.5, 0.6, 0.4], [False, False, True, False], 0.4),
        ({"patience": 1}, [math.nan, 1.0, math.nan], [True, False, True], 1.0),
        ({"mode": "max", "patience": 2}, [-INF, 1.0, INF, INF, INF], [False, False, False, False, True], INF),
    ],
)
def test_improvement_rules(kwargs, values, answers, best):
    es = EarlyStopping(verbose=False, **kwargs)
    assert run(es, values) == answers and es.best_value == best


def test_baseline_not_beaten_counts():
    es = EarlyStopping(mode="max", baseline=0.8, verbose=False)
    assert es.should_stop(0, 0.75) is False and (es.wait, es.best_value) == (1, 0.8)
    assert es._is_improvement(0.81) is True and es._is_improvement(0.8) is False and es.wait == 1
    es = EarlyStopping(baseline=1, verbose=0)
    assert es.baseline == 1.0 and type(es.baseline) is float
    es.should_stop(2.7, 0.5)
    assert es.best_epoch == 2


def test_best_weights_are_copies():
    es = EarlyStopping(verbose=False)
    w = np.array([1.0, 2.0])
    es.should_stop(0, 1.0, w)
    w -= 0.5  # an optimiser step in place
    assert es.get_best_weights().tolist() == [1.0, 2.0]
    es.should_stop(1, 2.0, w)
    assert es.get_best_weights().tolist() == [1.0, 2.0]
    es.should_stop(2, 0.5)  # improvement without weights: the saved ones belong to an older best
    assert es.get_best_weights() is None
    off = EarlyStopping(restore_best_weights=False, verbose=False)
    off.should_stop(0, 1.0, w)
    assert off.get_best_weights() is None


def test_uncopyable_weights_kept_by_reference_with_a_warning(logs):
    es = EarlyStopping(verbose=False)
    lock = threading.Lock()
    es.should_stop(0, 1.0, lock)
    assert es.get_best_weights() is lock
    warnings = logs(logging.WARNING)
    assert len(warnings) == 1 and warnings[0].startswith("Best weights could not be deep-copied (TypeError")


def test_reset_returns_to_fresh_state(logs):
    es = EarlyStopping(patience=1, mode="max", baseline=0.5)
    run(es, [0.6, 0.6], start=3)
    es.reset()
    fresh = EarlyStopping(patience=1, mode="max", baseline=0.5)
    assert vars(es) == vars(fresh)
    assert logs().count("Early stopping state reset") == 1


def test_quiet_object_logs_only_its_construction(logs):
    es = EarlyStopping(patience=1, verbose=False)
    run(es, [1.0, 2.0, 3.0])
    es.reset()
    assert logs() == ["Initialized EarlyStopping: patience=1, min_delta=0.0, mode=min"]


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"mode": "MIN"}, ValueError, "Mode must be 'min' or 'max', got: MIN"),
        ({"mode": "\ud800"}, ValueError, "Mode must be 'min' or 'max', got: \ud800"),
        ({"patience": -1}, ValueError, "Patience must be non-negative, got: -1"),
        ({"min_delta": -0.1}, ValueError, "min_delta must be non-negative, got: -0.1"),
        ({"mode": "x", "patience": -1, "min_delta": -1}, ValueError, "Mode must be 'min' or 'max', got: x"),
        ({"patience": "3"}, TypeError, "Argument 'patience' has incorrect type (expected int, got str)"),
        ({"baseline": "0.5"}, TypeError, "Argument 'baseline' has incorrect type (expected float, got str)"),
        ({"mode": None}, TypeError, "Argument 'mode' has incorrect type (expected str, got NoneType)"),
        ({"monitor": "val_loss"}, TypeError, "__init__() got an unexpected keyword argument 'monitor'"),
    ],
)
def test_constructor_refusals(kwargs, exc, message):
    with pytest.raises(exc) as err:
        EarlyStopping(**kwargs)
    assert str(err.value) == message
    with pytest.raises(exc) as err:
        create_haltwatch(**kwargs)
    assert str(err.value) == message


def test_should_stop_argument_types():
    es = EarlyStopping(verbose=False)
    with pytest.raises(TypeError, match="expected int, got str"):
        es.should_stop("1", 0.5)
    with pytest.raises(TypeError, match=r"Argument 'current_value' has incorrect type \(expected float, got str\)"):
        es.should_stop(1, "0.5")
    assert (es.wait, es.best_value) == (0, INF)


# ------------------------------------------------------------------ ConvergenceDetector


def detector(values, **kwargs):
    kwargs.setdefault("verbose", False)
    d = ConvergenceDetector(**kwargs)
    for i, v in enumerate(values):
        d.update(i, v)
    return d


def test_warming_up_and_history_cap(logs):
    d = detector([1.0] * 9)
    assert (d.has_plateaued(), d.is_diverging(), d.is_oscillating()) == (False, False, False)
    assert d.get_trend_direction() == "insufficient_data"
    assert d.get_statistics() == {"status": "insufficient_data", "samples": 9, "required": 10}
    for i in range(9, 31):
        d.update(i, float(i))
    assert len(d.history) == len(d.epochs) == 30 and d.epochs[0] == 1 and d.history[-1] == 30.0
    assert logs() == ["Initialized ConvergenceDetector: window_size=10, plateau_threshold=0.0001, mode=min"]
    assert ConvergenceDetector(10.7, verbose=False).window_size == 10


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"window_size": 1, "mode": "avg"}, ValueError, "Mode must be 'min' or 'max', got: avg"),
        ({"window_size": 1}, ValueError, "window_size must be at least 2, got: 1"),
        ({"window_size": "10"}, TypeError, "Argument 'window_size' has incorrect type (expected int, got str)"),
    ],
)
def test_detector_refusals(kwargs, exc, message):
    with pytest.raises(exc) as err:
        ConvergenceDetector(**kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "values, kwargs, expected",
    [
        ([1.0] * 10, {}, (True, False, False, "stable")),
        ([-1.0, 1.0] * 5, {}, (False, False, True, "degrading")),
        ([0.2 * i for i in range(10)], {}, (False, True, False, "degrading")),
        ([0.2 * i for i in range(10)], {"mode": "max"}, (False, False, False, "improving")),
        ([1.0 - 0.01 * i for i in range(10)], {}, (False, False, False, "improving")),
        ([1.0] * 10, {"plateau_threshold": 0.0}, (False, False, False, "degrading")),
        ([1.0, 2.0, 1.0, 2.0], {"window_size": 2}, (False, True, False, "degrading")),
        ([1.0, 2.0, 2.0, 1.0], {"window_size": 4}, (False, False, True, "stable")),
    ],
)
def test_checks(values, kwargs, expected):
    d = detector(values, **kwargs)
    assert (d.has_plateaued(), d.is_diverging(), d.is_oscillating(), d.get_trend_direction()) == expected


def test_oscillation_counts_changes_into_and_out_of_flat_steps(logs):
    d = detector([1.0, 2.0, 2.0, 1.0], window_size=4, verbose=True)
    assert d.is_oscillating() is True and d.is_oscillating(1.0) is False
    assert "Oscillation detected: ratio=1.00, changes=2/2" in logs(logging.INFO)


def test_non_finite_values_are_diverging(logs):
    for bad in (math.nan, math.inf):
        d = detector([1.0, 0.9, 0.8, bad], window_size=4, verbose=True)
        assert d.is_diverging() is True
    assert detector([3.0, 2.0, -math.inf], window_size=3, mode="max").is_diverging() is True
    warnings = logs(logging.WARNING)
    assert warnings[0] == "Divergence detected: trend=nan, threshold=0.1"
    assert len(warnings) == 2


def test_trend_matches_polyfit():
    d = ConvergenceDetector(verbose=False)
    assert d._calculate_trend([1.0, 2.0, 3.0]) == 1.0
    assert d._calculate_trend([5.0]) == 0.0 and d._calculate_trend([]) == 0.0
    rng = np.random.default_rng(7)
    for n in (2, 3, 10, 57, 400):
        y = rng.normal(size=n).cumsum()
        assert d._calculate_trend(y.tolist()) == pytest.approx(np.polyfit(np.arange(n), y, 1)[0], rel=1e-9, abs=1e-12)
    assert d._calculate_trend([1, 2, True]) == pytest.approx(0.0)
    for bad in ((1.0, 2.0), None, np.array([1.0, 2.0])):
        with pytest.raises(TypeError, match="Argument 'values' has incorrect type"):
            d._calculate_trend(bad)


def test_statistics():
    rng = np.random.default_rng(3)
    values = (rng.normal(size=25) * 1e3).tolist()
    values[2] = -1e9  # outside the window, still the best of the history
    d = detector(values, window_size=9)
    s = d.get_statistics()
    w = np.array(values[-9:])
    assert list(s) == [
        "current_value",
        "best_value",
        "mean",
        "std",
        "min",
        "max",
        "trend",
        "trend_direction",
        "has_plateaued",
        "is_diverging",
        "is_oscillating",
        "samples_analyzed",
    ]
    assert s["current_value"] == values[-1] and s["best_value"] == -1e9
    assert (s["mean"], s["std"]) == pytest.approx((np.mean(w), np.std(w)), rel=1e-12)
    assert (s["min"], s["max"]) == (w.min(), w.max())
    assert all(type(s[k]) is float for k in ("mean", "std", "min", "max", "trend"))
    assert s["samples_analyzed"] == 9 and s["trend"] == d._calculate_trend(values[-9:])
    assert detector(values, window_size=9, mode="max").get_statistics()["best_value"] == max(values)


def test_checks_are_reached_through_the_object(logs):
    class Steep(ConvergenceDetector):
        def _calculate_trend(self, values):
            return 5.0

        def is_oscillating(self, oscillation_threshold=0.5):
            return "osc"

    d = Steep(window_size=3, verbose=True)
    for i in range(3):
        d.update(i, 1.0)
    assert d.is_diverging() is True and d.get_trend_direction() == "degrading"
    s = d.get_statistics()
    assert (s["trend"], s["is_diverging"], s["is_oscillating"], s["has_plateaued"]) == (5.0, True, "osc", True)
    assert [m.split(":")[0] for m in logs()[1:]] == ["Divergence detected", "Plateau detected", "Divergence detected"]


def test_reset_and_quiet_detector(logs):
    d = detector([1.0] * 10, verbose=True)
    d.has_plateaued()
    d.reset()
    assert (d.history, d.epochs, d.window_size) == ([], [], 10)
    assert logs()[-1] == "Convergence detector state reset"
    q = detector([1.0] * 10)
    q.get_statistics()
    q.reset()
    assert logs()[-1].startswith("Initialized ConvergenceDetector")


def test_values_that_mutate_the_history_do_not_crash():
    d = detector([1.0] * 10)

    class Evil(float):
        def __float__(self):
            d.history.clear()
            return 1.0

    d.history[-1] = Evil(1.0)
    d.get_statistics()
    d.history[:] = [Evil(1.0)] * 10
    assert d.has_plateaued() in (True, False)
    d.history = ["x"] * 10
    with pytest.raises(TypeError):
        d.has_plateaued()


def test_factory():
    assert type(create_haltwatch()) is EarlyStopping
    d = create_haltwatch("convergence", window_size=15)
    assert type(d) is ConvergenceDetector and d.window_size == 15
    es = create_haltwatch(strategy="patience", patience=2, mode="max")
    assert (es.patience, es.mode) == (2, "max")
    with pytest.raises(ValueError) as err:
        create_haltwatch("Patience")
    assert str(err.value) == "Unsupported strategy: Patience. Use 'patience' or 'convergence'"
    with pytest.raises(TypeError, match="expected str, got NoneType"):
        create_haltwatch(None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'patience'"):
        create_haltwatch("convergence", patience=3)
