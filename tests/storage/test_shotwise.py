import asyncio
import logging

import pytest

from lumora import _engine
from lumora.core import GateType, UnifiedCircuit
from lumora.storage.shotwise import (
    AdaptiveMeasurementPolicy,
    CombinedAdaptiveMeasurement,
    EarlyStoppingMeasurement,
    MeasurementResult,
)


def basis_state():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.X, 0)
    return c


def bell():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.H, 0)
    c.add_gate(GateType.CNOT, [0, 1])
    return c


class Sampler:
    """Counts sampled on the engine; records every call."""

    def __init__(self):
        self.calls = []

    def sample(self, circuit, shots, **kw):
        self.calls.append((shots, kw))
        return _engine.sample(circuit, shots, seed=len(self.calls))


class AsyncMeasure(Sampler):
    async def measure_async(self, circuit, shots, **kw):
        await asyncio.sleep(0)
        return self.sample(circuit, shots, **kw)

    def run(self, *a, **k):
        raise AssertionError("run must not be used")


class Job:
    def __init__(self, counts):
        self.counts = counts


class AsyncRun(Sampler):
    async def run_async(self, circuit, shots, **kw):
        await asyncio.sleep(0)
        return Job(self.sample(circuit, shots, **kw))

    def run(self, *a, **k):
        raise AssertionError("run must not be used")


class SyncRun(Sampler):
    def run(self, circuit, shots, **kw):
        return self.sample(circuit, shots, **kw)


@pytest.mark.parametrize("backend_cls", [AsyncMeasure, AsyncRun, SyncRun])
def test_basis_state_stops_at_100_and_bell_never(backend_cls, caplog):
    m = EarlyStoppingMeasurement()
    b = backend_cls()
    with caplog.at_level(logging.DEBUG, logger="lumora.storage.shotwise"):
        r = asyncio.run(m.measure_with_early_stop(basis_state(), 1024, b, tag="t"))
    assert isinstance(r, MeasurementResult)
    assert (r.shots, r.early_stopped, r.confidence, r.counts) == (100, True, 1.0, {"10": 100})
    assert [c[0] for c in b.calls] == [50, 50] and all(c[1] == {"tag": "t"} for c in b.calls)
    assert "Early stop at 100/1024 shots (confidence=1.000)" in caplog.messages

    b2 = backend_cls()
    r = asyncio.run(m.measure_with_early_stop(bell(), 1024, b2))
    assert (r.shots, r.early_stopped) == (1024, False)
    assert [c[0] for c in b2.calls] == [50] * 20 + [24]
    assert sum(r.counts.values()) == 1024 and set(r.counts) == {"00", "11"}
    assert 0.9 < r.confidence < 0.95
    s = m.get_statistics()
    assert s["total_measurements"] == 2 and s["early_stops"] == 1 and s["total_shots_saved"] == 924


def test_interleaved_measurements_keep_own_counts():
    m = EarlyStoppingMeasurement()

    async def main():
        return await asyncio.gather(
            m.measure_with_early_stop(basis_state(), 1024, AsyncMeasure()),
            m.measure_with_early_stop(bell(), 300, AsyncMeasure()),
            m.measure_with_early_stop(basis_state(), 1024, SyncRun()),
        )

    a, b, c = asyncio.run(main())
    assert a.counts == {"10": 100} and c.counts == {"10": 100}
    assert b.shots == 300 and set(b.counts) == {"00", "11"} and not b.early_stopped
    assert (m.total_measurements, m.total_early_stops, m.total_shots_executed, m.total_shots_budgeted) == (
        3,
        2,
        500,
        2348,
    )


def test_even_split_confidence_and_threshold_equality():
    m = EarlyStoppingMeasurement()
    assert m._compute_confidence({"0": 512, "1": 512}, 1024) == pytest.approx(0.93875)
    assert m._compute_confidence({"0": 95, "1": 5}, 100) == pytest.approx(0.91457, abs=1e-5)
    assert m._compute_confidence({}, 10) == 0.0 and m._compute_confidence({"0": 3}, 0) == 0.0

    class Split:
        async def measure_async(self, circuit, shots):
            return {"0": shots // 2, "1": shots - shots // 2}

    eq = EarlyStoppingMeasurement(confidence_threshold=1 - 3.92 * 0.05, min_shots=100)
    r = asyncio.run(eq.measure_with_early_stop(None, 1024, Split()))
    assert r.early_stopped and r.shots == 100


def test_excess_counts_do_not_fake_confidence():
    # A backend returning more counts than asked: p must stay in [0, 1].
    m = EarlyStoppingMeasurement()
    assert m._compute_confidence({"0": 150, "1": 50}, 100) == pytest.approx(1 - 3.92 * (0.75 * 0.25 / 200) ** 0.5)
    assert m._compute_confidence({"0": float("nan")}, 100) == 0.0

    class Double:
        async def measure_async(self, circuit, shots):
            return {"0": shots, "1": shots}

    r = asyncio.run(m.measure_with_early_stop(None, 400, Double()))
    assert not r.early_stopped and r.shots == 400


def test_small_budget_and_zero_budget():
    m = EarlyStoppingMeasurement()
    b = AsyncMeasure()
    r = asyncio.run(m.measure_with_early_stop(basis_state(), 70, b))
    assert [c[0] for c in b.calls] == [50, 20]
    assert not r.early_stopped and r.confidence == 1.0
    b = AsyncMeasure()
    r = asyncio.run(m.measure_with_early_stop(basis_state(), 0, b, shots=5))
    assert b.calls == []
    assert (r.counts, r.shots, r.confidence) == ({}, 0, 0.0)


def test_errors():
    m = EarlyStoppingMeasurement()
    b = AsyncMeasure()
    with pytest.raises(TypeError, match="multiple values for keyword argument 'shots'"):
        asyncio.run(m.measure_with_early_stop(basis_state(), 100, b, shots=3))
    assert b.calls == [] and m.get_statistics() == {"total_measurements": 0}
    with pytest.raises(TypeError):
        m.measure_with_early_stop(basis_state(), "x", b)
    with pytest.raises(TypeError):
        m.measure_with_early_stop(basis_state(), 100)

    class NoCounts:
        async def run_async(self, circuit, shots):
            return object()

    with pytest.raises(AttributeError):
        asyncio.run(m.measure_with_early_stop(None, 100, NoCounts()))

    class NoneCounts:
        def run(self, circuit, shots):
            return None

    with pytest.raises(AttributeError):
        asyncio.run(m.measure_with_early_stop(None, 100, NoneCounts()))
    assert m.total_measurements == 0
    for bad in (0, -3):
        with pytest.raises(ValueError):
            EarlyStoppingMeasurement(check_interval=bad)
    with pytest.raises(TypeError, match=r"Argument 'min_shots' has incorrect type \(expected int, got str\)"):
        EarlyStoppingMeasurement(min_shots="a")
    with pytest.raises(TypeError):
        m._compute_confidence(None, 1)


def test_subclass_confidence_rule_is_used():
    class Always(EarlyStoppingMeasurement):
        def _compute_confidence(self, counts, total_shots):
            return 1.0

    r = asyncio.run(Always(min_shots=50).measure_with_early_stop(bell(), 1024, AsyncMeasure()))
    assert r.shots == 50 and r.early_stopped


def test_statistics_and_reset():
    m = EarlyStoppingMeasurement()
    assert m.get_statistics() == {"total_measurements": 0}
    asyncio.run(m.measure_with_early_stop(basis_state(), 1024, AsyncMeasure()))
    s = m.get_statistics()
    assert list(s) == [
        "total_measurements",
        "early_stops",
        "early_stop_rate",
        "avg_shots_executed",
        "avg_shots_budgeted",
        "total_shots_saved",
        "savings_rate",
    ]
    assert s["early_stop_rate"] == 1.0 and s["total_shots_saved"] == 924
    assert s["savings_rate"] == pytest.approx(924 / 1024)
    m.reset_statistics()
    assert m.get_statistics() == {"total_measurements": 0} and m.confidence_threshold == 0.95


# ------------------------------------------------------------------ policy


@pytest.mark.parametrize(
    "phase,bases,shots",
    [
        ("exploration", ["X", "Y", "Z"], 4096),
        ("convergence", ["X", "Y", "Z"], 1024),
        ("Convergence", ["X", "Y", "Z"], 1024),
        ("refinement", ["X"], 4096),
    ],
)
def test_policy_phase_table(phase, bases, shots):
    p = AdaptiveMeasurementPolicy()
    cfg = p.get_measurement_config(phase)
    assert cfg == {"bases": bases, "shots": shots, "early_stop_confidence": 0.95}
    if phase == "exploration":
        assert cfg["bases"] is p.available_bases
    elif phase != "refinement":
        assert cfg["bases"] is p.active_bases


def test_policy_construction(caplog):
    with caplog.at_level(logging.INFO, logger="lumora.storage.shotwise"):
        p = AdaptiveMeasurementPolicy()
    assert caplog.messages == [
        "Initialized AdaptiveMeasurementPolicy: bases=['X', 'Y', 'Z'], shots=1024, min_bases=1, threshold=0.95"
    ]
    mine = ["A", "B"]
    assert AdaptiveMeasurementPolicy(mine).available_bases is mine
    assert AdaptiveMeasurementPolicy([]).available_bases == ["X", "Y", "Z"]
    assert AdaptiveMeasurementPolicy(initial_shots=10.9).initial_shots == 10
    with pytest.raises(TypeError, match="initial_bases"):
        AdaptiveMeasurementPolicy(("X",))
    with pytest.raises(TypeError, match="min_bases"):
        AdaptiveMeasurementPolicy(min_bases="1")
    with pytest.raises(TypeError, match="training_phase"):
        p.get_measurement_config(None)
    with pytest.raises(TypeError):
        p.update_policy("0.5")
    assert p.iteration == 0


def test_policy_adaptation(caplog):
    p = AdaptiveMeasurementPolicy()
    for _ in range(9):
        p.update_policy(0.6)
    assert (p.current_shots, p.iteration) == (1024, 9)
    p.update_policy(0.6)
    assert (p.current_shots, p.total_shots_saved, p.active_bases) == (1228, -204, ["X", "Y", "Z"])
    for want in (1473, 1767, 2120, 2544, 3052, 3662, 4096, 4096):
        p.update_policy(0.6)
        assert p.current_shots == want

    p = AdaptiveMeasurementPolicy()
    with caplog.at_level(logging.INFO, logger="lumora.storage.shotwise"):
        for _ in range(10):
            p.update_policy(0.01)
    assert caplog.messages[-1] == (
        "Iteration 10: Adapted measurement policy (variance=0.0100): shots: 1024 → 921, "
        "bases: 3 → 2 [Total saved: 103 shots]"
    )
    p.update_policy(0.01)
    assert p.active_bases == ["X"]
    for _ in range(40):
        p.update_policy(0.01)
    assert (p.current_shots, p.active_bases) == (256, ["X"])
    n = len(caplog.records)
    p.update_policy(0.01)
    assert len(caplog.records) == n
    s = p.get_statistics()
    assert (
        s["active_bases"] == 1
        and s["avg_shots_per_iteration"] == 256.0
        and isinstance(s["avg_shots_per_iteration"], float)
    )

    p.reset()
    assert p.get_statistics() == {"iterations": 0}
    assert (p.current_shots, p.active_bases) == (1024, ["X", "Y", "Z"])
    for _ in range(9):
        p.update_policy(0.01)
    assert p.current_shots == 1024


@pytest.mark.parametrize(
    "value,shots,bases", [(0.07, 921, 3), (0.5, 1024, 3), (0.1, 1024, 3), (0.05, 921, 3), (float("nan"), 1024, 3)]
)
def test_policy_thresholds(value, shots, bases):
    p = AdaptiveMeasurementPolicy()
    for _ in range(10):
        p.update_policy(value)
    assert (p.current_shots, len(p.active_bases)) == (shots, bases)


def test_policy_min_bases_zero():
    p = AdaptiveMeasurementPolicy(min_bases=0)
    assert p.get_measurement_config("refinement")["bases"] == []
    for _ in range(12):
        p.update_policy(0.0)
    assert p.active_bases == []
    assert AdaptiveMeasurementPolicy(min_bases=-1).get_measurement_config("refinement")["bases"] == ["X", "Y"]


def test_combined_statistics():
    c = CombinedAdaptiveMeasurement()
    assert c.get_combined_statistics() == {"policy": {"iterations": 0}, "haltwatch": {"total_measurements": 0}}
    for _ in range(10):
        c.policy.update_policy(0.01)
    est = c.get_combined_statistics()["estimated_total_savings"]
    assert est["policy_reduction"] == pytest.approx((3072 - 1842) / 3072)
    assert est["early_stop_reduction"] == 0 and est["combined_reduction"] == pytest.approx(est["policy_reduction"])
    asyncio.run(c.early_stop.measure_with_early_stop(basis_state(), 1024, AsyncMeasure()))
    est = c.get_combined_statistics()["estimated_total_savings"]
    assert est["combined_reduction"] == pytest.approx(1 - (1 - (3072 - 1842) / 3072) * (100 / 1024))
    p, e = AdaptiveMeasurementPolicy(), EarlyStoppingMeasurement()
    c = CombinedAdaptiveMeasurement(p, e)
    assert c.policy is p and c.early_stop is e
