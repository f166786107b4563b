import logging
from types import SimpleNamespace

import numpy as np
import pytest

from lumora.analysis.gaugecalc import QuantumMetricsComputer
from lumora.core import GateType, UnifiedCircuit
from lumora.ml.coachwell import AdaptationEvent, AdaptiveTrainingController, TrainingOrchestrator, TrainingPhase
from lumora.storage.shotwise import AdaptiveMeasurementPolicy


def rec(step, loss=1.0, var=None, expr=None, **kw):
    d = {"step": step, "train_loss": loss, **kw}
    if var is not None:
        d["gradient_variance"] = var
    if expr is not None:
        d["expressibility_score"] = expr
    return SimpleNamespace(**d)


def test_phase_enum_and_event():
    assert [p.value for p in TrainingPhase] == ["exploration", "convergence", "refinement"]
    assert not isinstance(TrainingPhase.EXPLORATION, str)
    e = AdaptationEvent(1, "exploration", "a", "r", None, None)
    assert e.metadata is None


def test_phase_switch_at_101_then_refinement_needs_50_records(caplog):
    c = AdaptiveTrainingController(plateau_threshold=0)
    for s in range(101):
        assert c.adapt(rec(s, var=0.0)) == {}
    with caplog.at_level(logging.INFO, logger="lumora.ml.coachwell"):
        assert c.adapt(rec(101, var=0.0)) == {"phase": "convergence"}
    assert "Step 101: Adaptations made: {'phase': 'convergence'}" in caplog.messages
    assert c.adapt(rec(102, var=0.0)) == {"phase": "refinement"}
    ev = c.adaptation_log[-1]
    assert (ev.step, ev.phase, ev.old_value, ev.new_value, ev.metadata) == (
        102,
        "convergence",
        "convergence",
        "refinement",
        {"mean_variance": 0.0},
    )
    # fewer than 50 records: no refinement even with tiny variances
    c = AdaptiveTrainingController(plateau_threshold=0)
    c.adapt(rec(200, var=0.0))
    for s in range(201, 248):
        assert c.adapt(rec(s, var=0.0)) == {}
    assert c.adapt(rec(248, var=0.0)) == {}  # 49 records
    assert c.adapt(rec(249, var=0.0)) == {"phase": "refinement"}


@pytest.mark.parametrize("var,switch", [(0.05, False), (0.0499, True), (None, False)])
def test_refinement_threshold(var, switch):
    c = AdaptiveTrainingController(plateau_threshold=0)
    c.current_phase = TrainingPhase.CONVERGENCE
    for s in range(50):
        c.adapt(rec(s, var=var))
    assert (c.current_phase is TrainingPhase.REFINEMENT) is switch


def test_depth_increase_cooldown_and_limits(caplog):
    calls = []
    model = SimpleNamespace(set_circuit_depth=calls.append)
    c = AdaptiveTrainingController(plateau_threshold=0)
    for s in range(50):
        assert "circuit_depth" not in c.adapt(rec(s, expr=0.1), model)
    with caplog.at_level(logging.INFO, logger="lumora.ml.coachwell"):
        assert c.adapt(rec(50, expr=0.2137), model) == {"circuit_depth": 4}
    assert "Step 50: Increased circuit depth: 3 → 4 (expressibility=0.214)" in caplog.messages
    ev = c.adaptation_log[-1]
    assert (ev.action, ev.reason, ev.old_value, ev.new_value, ev.metadata) == (
        "increase_depth",
        "low expressibility (0.214)",
        3,
        4,
        {"expressibility": 0.2137},
    )
    assert c.adapt(rec(99, expr=0.1), model) == {}
    assert c.adapt(rec(100, expr=0.3), model) == {}  # equal to the threshold
    assert c.adapt(rec(100), model) == {}
    assert c.adapt(rec(100, expressibility_score=None), model) == {}
    assert c.adapt(rec(100, expr=0.1), model) == {"circuit_depth": 5}
    assert calls == [4, 5]
    high = AdaptiveTrainingController(initial_depth=9, max_depth=8)
    assert high._adapt_circuit_depth(rec(500, expr=0.0), None) is False


@pytest.mark.parametrize("window", [1, 3, 5])
def test_small_windows_always_plateau(window):
    c = AdaptiveTrainingController(plateau_window=window)
    out = [c.adapt(rec(s, loss=10.0 - s)) for s in range(window + 2)]
    assert [o.get("plateau_detected", False) for o in out] == [s + 1 >= window for s in range(window + 2)]
    assert sum(e.action == "plateau_detected" for e in c.adaptation_log) == 3


def test_plateau_rules(caplog):
    c = AdaptiveTrainingController(plateau_window=10)
    with caplog.at_level(logging.WARNING, logger="lumora.ml.coachwell"):
        for s in range(10):
            r = c.adapt(rec(s, loss=1.0 + 0.0001 * s))
    assert r == {"plateau_detected": True}
    assert caplog.messages == [
        "Training plateau detected: improvement=-0.000500 over 10 steps",
        "Step 9: Plateau detected. Consider adjusting learning rate or circuit architecture.",
    ]
    ev = c.adaptation_log[-1]
    assert ev.metadata == {"window": 10, "threshold": 0.01} and ev.phase == "exploration"
    falling = AdaptiveTrainingController(plateau_window=10)
    assert all(falling.adapt(rec(s, loss=10.0 - s)) == {} for s in range(20))
    never = AdaptiveTrainingController(plateau_window=2, plateau_threshold=0.0)
    assert all(never.adapt(rec(s)) == {} for s in range(5))
    whole = AdaptiveTrainingController(plateau_window=0)
    assert whole.adapt(rec(0)) == {"plateau_detected": True}


def test_summary_reset_and_subclass():
    c = AdaptiveTrainingController(plateau_window=1)
    assert c.get_adaptation_summary() == {"total_adaptations": 0}
    for s in range(12):
        c.adapt(rec(s))
    s = c.get_adaptation_summary()
    assert s["total_adaptations"] == 12 and s["action_counts"] == {"plateau_detected": 12}
    assert [r["step"] for r in s["recent_adaptations"]] == list(range(2, 12))
    assert s["current_phase"] == "exploration" and s["current_depth"] == 3
    c.current_depth = 6
    c.current_phase = TrainingPhase.REFINEMENT
    hist = c.metrics_history
    c.reset()
    assert c.get_training_phase() == "exploration" and c.current_depth == 6 and hist == [] and c.metrics_history is hist

    class Quiet(AdaptiveTrainingController):
        def _detect_plateau(self):
            return False

    q = Quiet(plateau_window=1)
    assert q.adapt(rec(0)) == {}


def test_policy_is_steered_and_type_checks():
    p = AdaptiveMeasurementPolicy()
    c = AdaptiveTrainingController(measurement_policy=p, plateau_threshold=0)
    for s in range(10):
        c.adapt(rec(s, var=0.01))
    assert p.current_shots == 921 and p.iteration == 10
    assert c.get_measurement_config() == {"bases": ["X", "Y", "Z"], "shots": 4096, "early_stop_confidence": 0.95}
    with pytest.raises(TypeError):
        c.adapt(rec(11, var="x"))
    c.reset()
    assert p.iteration == 0
    c.measurement_policy = SimpleNamespace(get_measurement_config=lambda phase: [phase])
    with pytest.raises(TypeError, match="Expected dict, got list"):
        c.get_measurement_config()
    with pytest.raises(TypeError, match="initial_depth"):
        AdaptiveTrainingController(initial_depth="3")
    with pytest.raises(AttributeError):
        c.adapt(SimpleNamespace(train_loss=1.0))


# ------------------------------------------------------------------ orchestrator


def layered(n_layers, n_qubits=4):
    c = UnifiedCircuit(n_qubits)
    for _ in range(n_layers):
        for q in range(n_qubits):
            c.add_gate(GateType.RY, q, parameters={"angle": 0.3})
        c.add_gate(GateType.CNOT, [0, 1])
    return c


class Model:
    def __init__(self):
        self.depth = 1
        self.calls = []

    def set_circuit_depth(self, depth):
        self.calls.append(depth)
        self.depth = depth - 2  # the model maps the asked depth onto its own layers

    def circuit(self):
        return layered(self.depth)


def test_orchestrator_end_to_end():
    rng = np.random.default_rng(7)
    orch = TrainingOrchestrator(initial_depth=3, max_depth=8)
    model = Model()
    computer = QuantumMetricsComputer()
    results = []
    for step in range(300):
        scale = 2.0 if step < 150 else 0.01
        out = orch.update(
            step, step // 50, 10.0 - 0.05 * step, rng.normal(size=50) * scale, circuit=model.circuit(), model=model
        )
        results.append(out)
    phases = [r["phase"] for r in results]
    assert phases.index("convergence") == 101 and results[101]["adaptations"]["phase"] == "convergence"
    assert phases.index("refinement") == 169
    assert not any(r["adaptations"].get("plateau_detected") for r in results)
    history = orch.controller.metrics_history
    increases = [r for r in orch.controller.adaptation_log if r.action == "increase_depth"]
    steps = [e.step for e in increases]
    assert steps and steps[0] == 50
    assert all(b - a >= 50 for a, b in zip(steps, steps[1:]))
    for e in increases:
        assert history[e.step].expressibility_score < 0.3
    # raised while expressibility stays low, stopped once it is not (or at the maximum)
    last = history[-1]
    assert orch.controller.current_depth == 8 or last.expressibility_score >= 0.3
    for s in range(steps[-1] + 50, 300):
        assert history[s].expressibility_score >= 0.3 or orch.controller.current_depth >= 8
    assert model.calls == list(range(4, 4 + len(steps)))
    assert 1 < len(steps) < 5  # stopped by expressibility, before the maximum
    r = results[-1]
    assert r["quantum_metrics"]["circuit_depth"] == computer._get_circuit_depth(model.circuit())
    assert r["quantum_metrics"]["expressibility_score"] == computer.compute_expressibility(model.circuit())
    assert history[-1].circuit_depth == r["quantum_metrics"]["circuit_depth"]
    stats = orch.get_statistics()
    assert stats["gradients"]["total_steps"] == 300
    assert stats["controller"]["action_counts"]["phase_transition"] == 2
    depth = orch.controller.current_depth
    orch.reset()
    cfg = orch.get_config()
    assert cfg["phase"] == "exploration" and cfg["depth"] == depth


def test_orchestrator_defaults_and_records():
    o = TrainingOrchestrator()
    assert o.get_config() == {
        "phase": "exploration",
        "depth": 3,
        "measurement": {"bases": ["X", "Y", "Z"], "shots": 4096, "early_stop_confidence": 0.95},
    }
    assert o.get_statistics() == {"controller": {"total_adaptations": 0}, "gradients": {"total_steps": 0}}
    out = o.update(5.9, 0, 0.5, np.ones(4), val_loss=0.25)
    r = o.controller.metrics_history[-1]
    assert out["quantum_metrics"] == {} and out["phase"] == "exploration" and out["adaptations"] == {}
    assert (r.step, r.circuit_depth, r.entangling_gates, r.expressibility_score, r.val_loss) == (5, 0, 0, None, 0.25)
    assert out["gradient_stats"].step == 5 and r.grad_norm == out["gradient_stats"].gradient_norm
    o2 = TrainingOrchestrator(2, 4, plateau_window=10)
    c = o2.controller
    assert (c.current_depth, c.max_depth, c.plateau_window, c.min_depth) == (2, 4, 10, 2)


@pytest.mark.parametrize("kw", [{"step": 3}, {"grad_norm": 1.0}, {"nonsense": 1}])
def test_orchestrator_bad_keywords_touch_nothing(kw):
    o = TrainingOrchestrator()
    with pytest.raises(TypeError, match=list(kw)[0]):
        o.update(1, 0, 0.5, np.ones(3), **kw)
    assert o.gradient_tracker.get_summary() == {"total_steps": 0} and o.controller.metrics_history == []


def test_orchestrator_errors():
    with pytest.raises(TypeError):
        TrainingOrchestrator(bogus=1)
    o = TrainingOrchestrator()
    with pytest.raises(TypeError, match="step"):
        o.update("1", 0, 0.5, np.ones(3))
    with pytest.raises(TypeError):
        o.update(1, 0, None, np.ones(3))
