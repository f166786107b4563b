"""Metric histories, the tracker (cache, trimming, export/import) and the
analyzer, with NumPy's statistics as the reference to the bit."""

import dataclasses
import json
import logging
import math

import numpy as np
import pytest

from lumora.ml.tallyhorn import MetricEntry, MetricHistory, MetricsAnalyzer, MetricsTracker, create_tallyhorn

LOGGER = "lumora.ml.tallyhorn"


def numpy_statistics(values):
    a = np.array(values)
    return {
        "count": len(values),
        "mean": float(np.mean(a)),
        "std": float(np.std(a)),
        "min": float(np.min(a)),
        "max": float(np.max(a)),
        "median": float(np.median(a)),
        "latest": float(values[-1]),
    }


def same(d1, d2):
    """Dict equality where NaN equals NaN."""
    return list(d1) == list(d2) and all(
        (isinstance(a, float) and math.isnan(a) and math.isnan(b)) or a == b for a, b in zip(d1.values(), d2.values())
    )


def tracker_with(**series):
    t = MetricsTracker()
    for name, values in series.items():
        for v in values:
            t.add_metric(name, v)
    return t


# ---------------------------------------------------------------- MetricEntry / MetricHistory


def test_metric_entry_record():
    e = MetricEntry("loss", 0.5)
    assert (e.step, e.timestamp, e.metadata) == (None, None, {})
    assert e.metadata is not MetricEntry("loss", 0.5).metadata
    assert [f.name for f in dataclasses.fields(MetricEntry)] == ["name", "value", "step", "timestamp", "metadata"]


def test_history_add_and_queries():
    h = MetricHistory("loss")
    assert h.get_latest() is None and len(h) == 0 and h.get_statistics() == {}
    h.add(0.5, step=1)
    h.add(1, 2, 5)
    assert h.get_latest() == 1.0 and type(h.values[1]) is float and h.timestamps[1] == 5.0
    assert type(h.timestamps[1]) is float
    got = h.get_all()
    got.append(9.0)
    assert h.values == [0.5, 1.0] and len(h) == 2


def test_default_steps_are_positions():
    h = MetricHistory("x")
    h.add(1.0, step=10)
    h.add(2.0)
    h.add(3.0)
    assert h.steps == [10, 1, 2]
    h.clear()
    assert (h.name, h.values, h.steps, h.timestamps) == ("x", [], [], [])
    h.add(4.0, timestamp=None)
    assert h.steps == [0] and h.timestamps[0] > 1.7e9


def test_history_step_lookup():
    h = MetricHistory("m")
    for s, v in zip([1, 2, 2, 3], [0.1, 0.2, 0.3, 0.4]):
        h.add(v, step=s)
    assert h.get_at_step(2) == 0.2 and h.get_at_step(7) is None and h.get_at_step(2.9) == 0.2
    assert h.get_range(2, 3) == [(2, 0.2), (2, 0.3), (3, 0.4)]
    assert h.get_range(3, 2) == []


@pytest.mark.parametrize("n", [1, 2, 7, 8, 9, 128, 129, 1000, 5001])
def test_statistics_equal_numpy_bit_for_bit(n):
    rng = np.random.default_rng(n)
    values = list(rng.standard_normal(n) * 1e3 + 0.1)
    h = MetricHistory("m")
    for v in values:
        h.add(v)
    assert h.get_statistics() == numpy_statistics(values)


def test_statistics_examples_and_nan():
    h = MetricHistory("m")
    for v in [1, 2, 3, 4]:
        h.add(v)
    assert h.get_statistics() == {
        "count": 4,
        "mean": 2.5,
        "std": 1.118033988749895,
        "min": 1.0,
        "max": 4.0,
        "median": 2.5,
        "latest": 4.0,
    }
    h.add(float("nan"))
    h.add(0.5)
    stats = h.get_statistics()
    assert all(math.isnan(stats[k]) for k in ["mean", "std", "min", "max", "median"]) and stats["latest"] == 0.5


@pytest.mark.parametrize(
    "call",
    [
        lambda: MetricHistory(1),
        lambda: MetricHistory("m").add("x"),
        lambda: MetricHistory("m").add(1.0, step="1"),
        lambda: MetricHistory("m").get_range(0, None),
    ],
)
def test_history_type_errors(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------- MetricsTracker


def test_tracker_construction_logs(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    t = MetricsTracker(auto_compute_stats=0, history_limit=2.5)
    assert t.auto_compute_stats is False and t.history_limit == 2
    assert (t.histories, t._stats_cache, t._cache_valid) == ({}, {}, {})
    assert caplog.messages == ["MetricsTracker initialized"]
    assert repr(t) == "MetricsTracker(0 metrics, 0 entries)"


def test_history_limit_trims_and_keeps_counting_steps():
    t = MetricsTracker(history_limit=3)
    for v in [1.0, 2.0, 3.0, 4.0, 5.0]:
        t.add_metric("loss", v)
    h = t.get_history("loss")
    assert h.values == [3.0, 4.0, 5.0] and h.steps == [2, 3, 4] and len(h.timestamps) == 3
    assert h.get_at_step(4) == 5.0 and h.get_range(3, 9) == [(3, 4.0), (4, 5.0)]
    t.add_metric("loss", 6.0)
    assert h.steps == [3, 4, 5]
    t.reset_metric("loss")
    t.add_metric("loss", 7.0)
    assert h.steps == [0]


@pytest.mark.parametrize("limit", [0, -1])
def test_no_trimming_without_positive_limit(limit):
    t = MetricsTracker(history_limit=limit)
    for v in range(20):
        t.add_metric("m", v)
    assert len(t.get_history("m")) == 20 and t.get_history("m").steps == list(range(20))


def test_statistics_cache():
    t = tracker_with(loss=[1.0, 2.0])
    s1 = t.get_statistics("loss")
    assert t.get_statistics("loss") is s1 and t._cache_valid["loss"] is True
    t.add_metric("loss", 3.0)
    s2 = t.get_statistics("loss")
    assert s2 is not s1 and s2["count"] == 3
    plain = MetricsTracker(auto_compute_stats=False)
    plain.add_metric("loss", 1.0)
    a, b = plain.get_statistics("loss"), plain.get_statistics("loss")
    assert a == b and a is not b and plain._stats_cache == {}


def test_untracked_names_and_resets(caplog):
    t = tracker_with(loss=[0.5, 0.4])
    assert (
        t.get_statistics("x"),
        t.get_all_values("x"),
        t.get_latest("x"),
        t.get_history("x"),
        t.get_best_value("x"),
        t.get_improvement("x"),
    ) == ({}, [], None, None, None, None)
    caplog.set_level(logging.INFO, LOGGER)
    t.get_statistics("loss")
    t.reset_metric("nothing")
    t.reset_metric("loss")
    assert caplog.messages == ["Reset metric: loss"]
    assert t.get_all_metrics() == ["loss"] and t.get_statistics("loss") == {}
    assert t.get_latest("loss") is None and t.get_best_value("loss") is None
    t.reset_all()
    assert caplog.messages[-1] == "Reset all metrics" and t.get_all_metrics() == [] and t._cache_valid == {}


def test_add_metrics_and_summary():
    t = MetricsTracker()
    t.add_metrics({"train_loss": 0.5, "val_loss": 0.6}, step=10)
    t.add_metric("acc", 0.9, metadata={"split": "val"})
    assert t.get_all_metrics() == ["train_loss", "val_loss", "acc"]
    assert t.get_history("val_loss").steps == [10] and t.get_latest("acc") == 0.9
    assert t.get_metrics_summary() == {n: t.get_statistics(n) for n in ["train_loss", "val_loss", "acc"]}
    assert repr(t) == "MetricsTracker(3 metrics, 3 entries)"
    with pytest.raises(TypeError):
        t.add_metrics({"ok": 1.0, 2: 1.0})
    assert t.get_latest("ok") == 1.0


def test_compare_metrics_and_correlation():
    rng = np.random.default_rng(1)
    a, b = list(rng.standard_normal(30)), list(rng.standard_normal(30))
    t = tracker_with(a=a, b=b, five=[1, 2, 3, 4, 5], six=[1, 2, 3, 4, 5, 6], const=[2, 2, 2, 2, 2])
    r = t.compare_metrics("a", "b")
    assert list(r) == ["mean_diff", "std_diff", "correlation"]
    assert r["mean_diff"] == pytest.approx(np.mean(a) - np.mean(b), rel=1e-12)
    assert r["std_diff"] == pytest.approx(np.std(a) - np.std(b), rel=1e-12)
    assert r["correlation"] == np.corrcoef(a, b)[0, 1]  # the library calls np.corrcoef itself
    assert t.compare_metrics("five", "six")["correlation"] is None
    with pytest.warns(RuntimeWarning):
        assert math.isnan(t.compare_metrics("five", "const")["correlation"])
    assert t.compare_metrics("a", "missing") == {}
    t.reset_metric("b")
    assert t.compare_metrics("a", "b") == {}


@pytest.mark.parametrize("mode, expected", [("min", 1.0), ("max", 9.0), ("MIN", 9.0), ("anything", 9.0)])
def test_best_value_modes(mode, expected):
    assert tracker_with(m=[3, 1, 9, 4]).get_best_value("m", mode) == expected


@pytest.mark.parametrize(
    "values, window, expected",
    [
        ([4, 3, 2, 1], 2, 2.0),
        ([1, 2, 3, 4], 2, -2.0),
        ([5, 4, 3], 2, 1.5),
        ([1, 2], 2, None),
        ([1], 2, None),
        ([1, 2, 3], 0, None),
        ([1, 2, 3], -1, None),
    ],
)
def test_improvement(values, window, expected):
    assert tracker_with(m=values).get_improvement("m", window) == expected


def test_improvement_matches_numpy_windows():
    v = list(np.random.default_rng(5).standard_normal(37))
    t = tracker_with(m=v)
    assert t.get_improvement("m") == pytest.approx(np.mean(v[-20:-10]) - np.mean(v[-10:]), rel=1e-12)
    assert t.get_improvement("m", 25) == pytest.approx(np.mean(v[:-25]) - np.mean(v[-25:]), rel=1e-12)


def test_export_is_a_copy_and_round_trips():
    t1 = tracker_with(loss=[0.5, 0.4, 0.3], acc=[0.7])
    data = t1.export_to_dict()
    assert list(data) == ["loss", "acc"] and list(data["loss"]) == ["values", "steps", "timestamps", "statistics"]
    assert data["loss"]["statistics"] == t1.get_statistics("loss")
    assert data["loss"]["statistics"] is not t1.get_statistics("loss")
    assert json.loads(json.dumps(data)) == data
    t2 = MetricsTracker()
    t2.import_from_dict(data)
    assert t2.get_all_metrics() == ["loss", "acc"]
    for name in ["loss", "acc"]:
        h1, h2 = t1.get_history(name), t2.get_history(name)
        assert (h2.values, h2.steps, h2.timestamps) == (h1.values, h1.steps, h1.timestamps)
        assert h2.values is not h1.values and h2.values is not data[name]["values"]
    t2.add_metric("loss", 0.1)
    assert t1.get_all_values("loss") == [0.5, 0.4, 0.3] and t1.get_statistics("loss")["count"] == 3
    assert t2.get_history("loss").steps == [0, 1, 2, 3]


def test_import_converts_and_replaces_cached_statistics(caplog):
    t = tracker_with(loss=[9.0, 9.0], other=[1.0])
    t.get_statistics("loss")
    caplog.set_level(logging.INFO, LOGGER)
    t.import_from_dict(
        {
            "loss": {"values": [1, 2], "steps": [0.0, 5.7], "timestamps": [3, 4.5]},
            "new": {"values": [], "steps": [], "timestamps": [], "statistics": "ignored"},
        }
    )
    h = t.get_history("loss")
    assert h.values == [1.0, 2.0] and [type(v) for v in h.values] == [float, float]
    assert h.steps == [0, 5] and [type(s) for s in h.steps] == [int, int] and h.timestamps == [3.0, 4.5]
    assert t.get_statistics("loss") == numpy_statistics([1.0, 2.0])
    assert t.get_all_metrics() == ["loss", "other", "new"]
    assert caplog.messages == ["Imported 2 metrics"]


def test_import_clears_dropped_count():
    t = MetricsTracker(history_limit=2)
    for v in range(5):
        t.add_metric("m", v)
    t.import_from_dict({"m": {"values": [1.0], "steps": [0], "timestamps": [0.0]}})
    t.add_metric("m", 2.0)
    assert t.get_history("m").steps == [0, 1]


@pytest.mark.parametrize(
    "bad, error, match",
    [
        ({"values": [1.0, 2.0], "steps": [0], "timestamps": [0.0, 1.0]}, ValueError, "'bad'"),
        ({"values": [1.0], "steps": [0]}, KeyError, "timestamps"),
        ([1, 2, 3], TypeError, None),
        ({"values": ["x"], "steps": [0], "timestamps": [0.0]}, ValueError, None),
        ({"values": 5, "steps": [0], "timestamps": [0.0]}, TypeError, None),
    ],
)
def test_import_failures_stop_at_the_failing_entry(caplog, bad, error, match):
    t = tracker_with(bad=[7.0])
    caplog.set_level(logging.INFO, LOGGER)
    good = {"values": [1.0], "steps": [0], "timestamps": [0.0]}
    with pytest.raises(error, match=match):
        t.import_from_dict({"first": good, "bad": bad, "later": good})
    assert t.get_all_metrics() == ["bad", "first"] and t.get_all_values("bad") == [7.0]
    assert caplog.messages == []


def test_import_refuses_non_str_name():
    with pytest.raises(TypeError, match="expected str, got int"):
        MetricsTracker().import_from_dict({1: {"values": [], "steps": [], "timestamps": []}})


def test_create_tallyhorn():
    t = create_tallyhorn(history_limit=1000)
    assert isinstance(t, MetricsTracker) and t.history_limit == 1000 and t.auto_compute_stats is True
    assert create_tallyhorn().history_limit == 0
    with pytest.raises(TypeError):
        create_tallyhorn(True)
    with pytest.raises(TypeError):
        create_tallyhorn(limit=3)


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.add_metric(1, 0.5),
        lambda t: t.add_metric("m", "0.5"),
        lambda t: t.add_metric("m", 0.5, metadata=[]),
        lambda t: t.add_metrics([("m", 1.0)]),
        lambda t: t.get_best_value("m", mode=None),
        lambda t: t.get_improvement("m", window="2"),
        lambda t: t.import_from_dict(None),
    ],
)
def test_tracker_type_errors_change_nothing(call):
    t = MetricsTracker()
    with pytest.raises(TypeError):
        call(t)
    assert t.histories == {}


# ---------------------------------------------------------------- MetricsAnalyzer


def slope_class(y):
    a = np.polyfit(np.arange(len(y)), y, 1)[0]
    return "stable" if abs(a) < 0.001 else ("improving" if a < 0 else "degrading")


@pytest.mark.parametrize(
    "values, window, expected",
    [
        (list(np.arange(9.0)), 10, "insufficient_data"),
        ([1.0 - 0.1 * i for i in range(10)], 10, "improving"),
        ([0.1 * i for i in range(10)], 10, "degrading"),
        ([0.5] * 10, 10, "stable"),
        ([0.0005 * i for i in range(10)], 10, "stable"),
        ([100.0 - i for i in range(100)] + [0.01 * i for i in range(10)], 10, "degrading"),
        ([3.0], 1, "stable"),
        ([3.0, 1.0, 5.0], 0, "degrading"),
        ([0.0, 5.0, 4.0, 1.0], -1, "improving"),
    ],
)
def test_detect_trend(values, window, expected):
    assert MetricsAnalyzer(tracker_with(m=values)).detect_trend("m", window) == expected


def test_trend_agrees_with_polyfit_on_random_data():
    rng = np.random.default_rng(11)
    for _ in range(50):
        y = list(np.cumsum(rng.standard_normal(12)) * 0.05)
        t = tracker_with(m=y)
        assert MetricsAnalyzer(t).detect_trend("m", 12) == slope_class(y)


@pytest.mark.parametrize("window", [0, -3])
def test_empty_selection_names_the_metric(window):
    a = MetricsAnalyzer(tracker_with(m=[1.0, 2.0]) if window < 0 else MetricsTracker())
    with pytest.raises(ValueError, match="'m'"):
        a.detect_trend("m", window)
    with pytest.raises(ValueError, match="'m'"):
        a.get_convergence_status("m", window)


@pytest.mark.parametrize(
    "val, threshold, expected",
    [(0.375, 0.1, True), (0.3125, 0.1, False), (0.375, 0.125, False), (0.125, 0.1, False), (None, 0.1, False)],
)
def test_detect_overfitting(val, threshold, expected):
    t = tracker_with(train=[0.5, 0.25])
    if val is not None:
        t.add_metric("val", val)
    assert MetricsAnalyzer(t).detect_overfitting("train", "val", threshold) is expected


def test_convergence_status():
    a = MetricsAnalyzer(tracker_with(flat=[0.25] * 20, short=[0.25] * 19))
    assert a.get_convergence_status("flat") == {
        "converged": True,
        "variance": 0.0,
        "trend": "stable",
        "recent_mean": 0.25,
    }
    assert a.get_convergence_status("short") == {"converged": False, "reason": "insufficient_data"}
    v = list(np.random.default_rng(2).standard_normal(30))
    r = MetricsAnalyzer(tracker_with(m=v)).get_convergence_status("m", 20)
    assert r["variance"] == pytest.approx(np.var(v[-20:]), rel=1e-12) and r["converged"] is False
    assert r["recent_mean"] == pytest.approx(np.mean(v[-20:]), rel=1e-12)


def test_analyzer_takes_any_tracker_like_object():
    class Source:
        def get_all_values(self, name):
            return [5.0, 4.0, 3.0]

        def get_statistics(self, name):
            return {"latest": 1.0 if name == "train" else 1.5}

    a = MetricsAnalyzer(Source())
    assert a.detect_trend("x", 3) == "improving" and a.detect_overfitting("train", "val") is True
    with pytest.raises(TypeError):
        a.detect_trend(3)
