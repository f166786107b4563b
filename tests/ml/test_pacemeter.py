"""PerformanceTracker: records, queries, log lines, and the three JSON files
compared byte for byte with json.dump of the records' dicts."""

import dataclasses
import json
import logging
import math
import os
import pathlib
import subprocess
import sys

import pytest

from lumora.ml.pacemeter import BatchMetrics, EpochMetrics, PerformanceTracker

LOGGER = "lumora.ml.pacemeter"
FILES = ["batch_metrics.json", "epoch_metrics.json", "statistics.json"]


class Recording(PerformanceTracker):
    """Keeps the statistics each save wrote, so the file can be compared."""

    def get_statistics(self):
        self.last_stats = super().get_statistics()
        return self.last_stats


def batch(t, loss=0.5, n_circuits=24, time_ms=5.0, **kw):
    t.log_batch(
        kw.pop("batch_idx", 0),
        kw.pop("epoch", 0),
        loss,
        kw.pop("gradient_norm", 1.0),
        n_circuits,
        time_ms,
        kw.pop("learning_rate", 0.01),
        **kw,
    )


def expected_bytes(obj, tmp_path):
    ref = tmp_path / "reference.json"
    with open(ref, "w") as f:
        json.dump(obj, f, indent=2)
    data = ref.read_bytes()
    ref.unlink()
    return data


def test_fields_of_the_records():
    assert [f.name for f in dataclasses.fields(BatchMetrics)] == [
        "batch_idx",
        "epoch",
        "loss",
        "gradient_norm",
        "n_circuits",
        "time_ms",
        "learning_rate",
        "timestamp",
        "cache_hit_rate",
        "method_used",
        "param_variance",
    ]
    assert [f.name for f in dataclasses.fields(EpochMetrics)] == [
        "epoch",
        "avg_loss",
        "min_loss",
        "max_loss",
        "total_time_ms",
        "total_circuits",
        "avg_gradient_norm",
        "timestamp",
        "cache_hit_rate",
    ]


@pytest.mark.parametrize("log_dir", [None, ""])
def test_without_directory_nothing_is_written(tmp_path, monkeypatch, caplog, log_dir):
    monkeypatch.chdir(tmp_path)
    caplog.set_level(logging.INFO, LOGGER)
    t = PerformanceTracker(log_dir, save_interval=1)
    assert t.log_dir is None and caplog.messages == []
    batch(t)
    t.log_epoch(0)
    t._save_metrics()
    assert os.listdir(tmp_path) == []


def test_directory_created_and_logged(tmp_path, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    d = tmp_path / "a" / "b"
    t = PerformanceTracker(str(d))
    assert t.log_dir == d and isinstance(t.log_dir, pathlib.Path) and d.is_dir()
    assert caplog.messages == [f"Performance metrics will be saved to: {d}"]
    with pytest.raises(TypeError, match="log_dir"):
        PerformanceTracker(d)
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        PerformanceTracker(str(tmp_path / "file" / "sub"))


def test_save_points(tmp_path):
    t = PerformanceTracker(str(tmp_path), save_interval=3)

    def saved():
        p = tmp_path / "batch_metrics.json"
        return len(json.loads(p.read_text())) if p.exists() else None

    for expected in [None, None, 3, 3, 3, 6]:
        batch(t)
        assert saved() == expected
    t.log_epoch(0)
    assert json.loads((tmp_path / "epoch_metrics.json").read_text())[0]["total_circuits"] == 144
    t.reset()
    batch(t)
    batch(t)
    assert saved() == 6
    batch(t)
    assert saved() == 3


def test_negative_interval_acts_as_its_absolute_value(tmp_path):
    t = PerformanceTracker(str(tmp_path), save_interval=-2)
    batch(t)
    assert not (tmp_path / "batch_metrics.json").exists()
    batch(t)
    assert (tmp_path / "batch_metrics.json").exists()


def test_zero_interval_refused_at_construction(tmp_path):
    with pytest.raises(ValueError, match="save_interval"):
        PerformanceTracker(str(tmp_path), save_interval=0)


def test_files_are_exactly_json_dump(tmp_path):
    t = Recording(str(tmp_path), save_interval=100)
    batch(t, loss=0.1, cache_stats={"hit_rate": 0.75}, method_used="spsa-\u00e9\u2207")
    batch(t, loss=float("nan"), n_circuits=0, time_ms=1e-05, cache_stats={}, learning_rate=2.5e16)
    batch(t, loss=float("inf"), time_ms=123456789.125, batch_idx=7, epoch=2, cache_stats={"other": 1})
    t.log_epoch(2)
    batch(t, loss=-0.0, method_used=None)
    t.log_epoch(3)
    files = {name: (tmp_path / name).read_bytes() for name in FILES}
    assert files["batch_metrics.json"] == expected_bytes([dataclasses.asdict(b) for b in t.batch_metrics], tmp_path)
    assert files["epoch_metrics.json"] == expected_bytes([dataclasses.asdict(e) for e in t.epoch_metrics], tmp_path)
    assert files["statistics.json"] == expected_bytes(t.last_stats, tmp_path)
    text = files["batch_metrics.json"].decode("ascii")
    assert '"loss": NaN' in text and '"loss": Infinity' in text and '"param_variance": null' in text
    epochs = json.loads(files["epoch_metrics.json"])
    assert math.isnan(epochs[0]["avg_loss"]) and math.isnan(epochs[0]["max_loss"])
    assert '"total_circuits": 48,' in files["epoch_metrics.json"].decode()
    assert sorted(os.listdir(tmp_path)) == FILES


def test_files_with_unusual_values_still_match_json_dump(tmp_path):
    @dataclasses.dataclass
    class Extra(BatchMetrics):
        note: str = "x"

    t = PerformanceTracker(str(tmp_path), save_interval=100)
    batch(t, batch_idx=2**70, method_used='quote " back \\ tab\t')
    batch(t)
    t.batch_metrics[1].method_used = ["a", {"b": 1}]
    t._save_metrics()
    expected = expected_bytes([dataclasses.asdict(b) for b in t.batch_metrics], tmp_path)
    assert (tmp_path / "batch_metrics.json").read_bytes() == expected
    t.batch_metrics[1] = Extra(**dataclasses.asdict(t.batch_metrics[0]))
    t._save_metrics()
    expected = expected_bytes([dataclasses.asdict(b) for b in t.batch_metrics], tmp_path)
    assert (tmp_path / "batch_metrics.json").read_bytes() == expected


def test_empty_records_write_empty_brackets(tmp_path):
    t = PerformanceTracker(str(tmp_path))
    t._save_metrics()
    assert [(tmp_path / n).read_text() for n in FILES] == ["[]", "[]", "{}"]


def test_failed_save_keeps_previous_files_and_leaves_no_temporaries(tmp_path, caplog):
    t = PerformanceTracker(str(tmp_path), save_interval=1)
    batch(t, loss=0.9)
    before_stats = (tmp_path / "statistics.json").read_bytes()
    (tmp_path / "epoch_metrics.json").unlink()
    (tmp_path / "epoch_metrics.json").mkdir()
    caplog.set_level(logging.ERROR, LOGGER)
    batch(t, loss=0.8)
    assert len(t.batch_metrics) == 2
    assert len(caplog.records) == 1 and caplog.records[0].levelno == logging.ERROR
    assert caplog.messages[0].startswith("Error saving metrics: [Errno 21] Is a directory: ")
    assert len(json.loads((tmp_path / "batch_metrics.json").read_text())) == 2
    assert (tmp_path / "statistics.json").read_bytes() == before_stats
    assert sorted(os.listdir(tmp_path)) == FILES
    (tmp_path / "epoch_metrics.json").rmdir()
    batch(t, loss=0.7)
    assert json.loads((tmp_path / "statistics.json").read_text())["total_batches"] == 3


def test_planted_symlink_is_replaced_not_followed(tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_text("keep me")
    logs = tmp_path / "logs"
    t = PerformanceTracker(str(logs), save_interval=1)
    (logs / "batch_metrics.json").symlink_to(outside)
    batch(t)
    assert outside.read_text() == "keep me"
    assert not (logs / "batch_metrics.json").is_symlink()
    assert len(json.loads((logs / "batch_metrics.json").read_text())) == 1


def test_fresh_tracker_queries():
    t = PerformanceTracker()
    assert (t.get_statistics(), t.estimate_speedup(), t.identify_bottlenecks()) == ({}, {}, {})
    assert t.get_convergence_data() == {
        k: []
        for k in ["batch_losses", "batch_times", "batch_circuits", "gradient_norms", "epoch_avg_losses", "epoch_times"]
    }
    assert repr(t) == "PerformanceTracker(batches=0, epochs=0, circuits=0, time=0.0s)"
    assert (t.total_circuits_executed, t.total_time_ms, t.current_epoch_batches) == (0, 0.0, [])


def test_statistics_and_records():
    t = PerformanceTracker()
    for i, (loss, hit) in enumerate([(0.5, {"hit_rate": 0.75}), (0.3, None), (0.4, {"hit_rate": 0.25})]):
        t.log_batch(i, 1, loss, 0.1 * (i + 1), 10 * (i + 1), 2.0 * (i + 1), 0.01, cache_stats=hit)
    b = t.batch_metrics[0]
    assert (b.batch_idx, b.epoch, b.loss, b.n_circuits, b.cache_hit_rate, b.method_used, b.param_variance) == (
        0,
        1,
        0.5,
        10,
        0.75,
        None,
        None,
    )
    assert t.current_epoch_batches[0] is b
    s = t.get_statistics()
    assert list(s) == [
        "total_batches",
        "total_epochs",
        "total_circuits",
        "total_time_ms",
        "total_runtime_s",
        "final_loss",
        "min_loss",
        "max_loss",
        "avg_loss",
        "avg_batch_time_ms",
        "total_batch_time_s",
        "avg_circuits_per_batch",
        "circuits_per_second",
        "ms_per_circuit",
        "avg_cache_hit_rate",
    ]
    assert (s["total_batches"], s["total_epochs"], s["total_circuits"], s["total_time_ms"]) == (3, 0, 60, 12.0)
    assert (s["final_loss"], s["min_loss"], s["max_loss"]) == (0.4, 0.3, 0.5)
    assert s["avg_circuits_per_batch"] == 20.0 and s["ms_per_circuit"] == 0.2 and s["avg_cache_hit_rate"] == 0.5
    assert s["circuits_per_second"] == pytest.approx(60 / s["total_runtime_s"])
    t.log_epoch(1)
    e = t.epoch_metrics[0]
    assert (e.epoch, e.min_loss, e.max_loss, e.total_time_ms, e.total_circuits, e.cache_hit_rate) == (
        1,
        0.3,
        0.5,
        12.0,
        60,
        0.5,
    )
    assert type(e.total_circuits) is int and t.current_epoch_batches == [] and len(t.batch_metrics) == 3
    assert t.get_convergence_data()["epoch_avg_losses"] == [e.avg_loss]
    assert repr(t).startswith("PerformanceTracker(batches=3, epochs=1, circuits=60, time=")


@pytest.mark.parametrize(
    "cache_stats, rate",
    [({"hit_rate": 0.75}, 0.75), ({"misses": 3}, None), ({}, None), (None, None), ({"hit_rate": 1}, 1.0)],
)
def test_cache_hit_rates(cache_stats, rate):
    t = PerformanceTracker()
    batch(t, cache_stats=cache_stats)
    assert t.batch_metrics[0].cache_hit_rate == rate
    t.log_epoch(0)
    assert t.epoch_metrics[0].cache_hit_rate == rate
    assert ("avg_cache_hit_rate" in t.get_statistics()) is (rate is not None)


def test_runs_without_circuits():
    t = PerformanceTracker()
    batch(t, n_circuits=0, time_ms=4.0)
    batch(t, n_circuits=0, time_ms=2.0)
    s = t.get_statistics()
    assert s["ms_per_circuit"] == 0 and type(s["ms_per_circuit"]) is int
    b = t.identify_bottlenecks()
    assert b["avg_ms_per_circuit"] == 0.0
    assert (b["max_ms_per_circuit"], b["min_ms_per_circuit"]) == (0, 0)
    assert all(x["efficiency_ms_per_circuit"] == 0 for x in b["slowest_batches"])
    sp = t.estimate_speedup()
    assert math.isinf(sp["circuit_reduction_factor"]) and math.isinf(sp["estimated_time_speedup"])
    assert math.isnan(PerformanceTracker.estimate_speedup(_zero_time_tracker())["estimated_time_speedup"])


def _zero_time_tracker():
    t = PerformanceTracker()
    batch(t, n_circuits=0, time_ms=0.0)
    return t


def test_bottlenecks_order_and_efficiency():
    t = PerformanceTracker()
    for i, ms in enumerate([5, 9, 9, 1, 7, 3]):
        batch(t, batch_idx=100 + i, time_ms=ms, n_circuits=0 if i == 3 else 2)
    b = t.identify_bottlenecks()
    assert [x["batch_idx"] for x in b["slowest_batches"]] == [1, 2, 4, 0, 5]
    assert b["slowest_batches"][0] == {"batch_idx": 1, "time_ms": 9.0, "circuits": 2, "efficiency_ms_per_circuit": 4.5}
    eff = [2.5, 4.5, 4.5, 0, 3.5, 1.5]
    assert b["avg_ms_per_circuit"] == sum(eff) / 6 and b["max_ms_per_circuit"] == 4.5 and b["min_ms_per_circuit"] == 0


def test_speedup_defaults():
    t = PerformanceTracker()
    batch(t, n_circuits=20)
    batch(t, n_circuits=28)
    assert t.estimate_speedup() == {
        "circuit_reduction_factor": 4.0,
        "estimated_time_speedup": 4.0,
        "avg_circuits_actual": 24.0,
        "avg_circuits_baseline": 96,
        "circuits_saved_per_batch": 72.0,
    }
    assert t.estimate_speedup(48.9)["avg_circuits_baseline"] == 48


def test_log_lines(caplog):
    t = PerformanceTracker()
    caplog.set_level(logging.DEBUG, LOGGER)
    t.log_batch(3, 1, 0.123456, 2.5, 12, 45.678, 0.001)
    t.log_epoch(1)
    t.log_epoch(1)
    t.reset()
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.DEBUG, "Batch 3 epoch 1: loss=0.1235, ||\u2207||=2.5000, circuits=12, time=45.68ms"),
        (logging.INFO, "Epoch 1 completed: avg_loss=0.1235, time=0.05s, circuits=12"),
        (logging.WARNING, "No batches recorded for epoch 1"),
        (logging.INFO, "Reset performance tracker"),
    ]
    assert len(t.epoch_metrics) == 0 and t.total_circuits_executed == 0


def test_reset_keeps_list_objects_and_files(tmp_path):
    t = PerformanceTracker(str(tmp_path), save_interval=1)
    batch(t)
    lists = (t.batch_metrics, t.epoch_metrics, t.current_epoch_batches)
    before = (tmp_path / "batch_metrics.json").read_bytes()
    t.reset()
    assert (t.batch_metrics, t.epoch_metrics, t.current_epoch_batches) == ([], [], [])
    assert all(a is b for a, b in zip(lists, (t.batch_metrics, t.epoch_metrics, t.current_epoch_batches)))
    assert (tmp_path / "batch_metrics.json").read_bytes() == before


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.log_batch("0", 0, 0.5, 1.0, 2, 1.0, 0.1),
        lambda t: t.log_batch(0, 0, "0.5", 1.0, 2, 1.0, 0.1),
        lambda t: t.log_batch(0, 0, 0.5, 1.0, 2, 1.0, 0.1, cache_stats=[("hit_rate", 1)]),
        lambda t: t.log_batch(0, 0, 0.5, 1.0, 2, 1.0, 0.1, cache_stats={"hit_rate": "high"}),
        lambda t: t.log_batch(0, 0, 0.5, 1.0, 2, 1.0, 0.1, method_used=3),
        lambda t: t.log_batch(0, 0, 0.5, 1.0, 2, 1.0),
        lambda t: t.log_epoch(None),
        lambda t: t.estimate_speedup("96"),
    ],
)
def test_wrong_types_change_nothing(call):
    t = PerformanceTracker()
    with pytest.raises(TypeError):
        call(t)
    assert t.batch_metrics == [] and t.total_circuits_executed == 0


def test_numbers_are_truncated():
    t = PerformanceTracker(save_interval=2.9)
    assert t.save_interval == 2
    t.log_batch(2.7, True, 1, 1, 3.9, 2, 0)
    b = t.batch_metrics[0]
    assert (b.batch_idx, b.epoch, b.n_circuits, b.loss, b.time_ms) == (2, 1, 3, 1.0, 2.0)
    assert type(b.loss) is float


def test_save_removes_temporaries_of_killed_writers(tmp_path):
    """Leftovers of a writer process that is gone are removed by the next save;
    those of live processes and of other files stay."""
    gone = subprocess.Popen([sys.executable, "-c", ""])
    gone.wait()
    stale = [tmp_path / f".{n}.tmp-{gone.pid}-7-1" for n in FILES]
    kept = [tmp_path / f".batch_metrics.json.tmp-{os.getpid()}-7-1", tmp_path / f".other.json.tmp-{gone.pid}-7-1"]
    for p in stale + kept:
        p.write_bytes(b"partial")
    t = PerformanceTracker(str(tmp_path))
    t._save_metrics()
    assert not any(p.exists() for p in stale) and all(p.exists() for p in kept)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(FILES + [p.name for p in kept])
