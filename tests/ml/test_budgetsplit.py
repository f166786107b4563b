import logging

import numpy as np
import pytest

from lumora.ml.budgetsplit import AdaptiveShotAllocator


def grads(norms, size=4):
    return [np.full(size, n / np.sqrt(size)) for n in norms]


@pytest.mark.parametrize(
    "epoch,total,recent,want",
    [
        (0, 10, None, 500),
        (2, 10, None, 500),
        (3, 10, None, 1000),
        (7, 10, None, 2000),
        (0, 0, None, 500),
        (1, 0, None, 2000),
        (-5, 10, None, 500),
        (9, 10, grads([1, 2, 3]), 2000),  # 3000 clipped
        (0, 10, grads([1, 1, 1]), 500),  # 375 clipped; identical gradients: spread 0 is low
        (5, 10, grads([1, 1.001]), 750),
        (5, 10, grads([1, 2]), 1500),
        (5, 10, grads([1, 1.1]), 1000),  # spread 0.05 between the thresholds
        (5, 10, grads([1]), 1000),  # one gradient: no adjustment, no fallback
    ],
)
def test_shots_table(epoch, total, recent, want):
    a = AdaptiveShotAllocator()
    for g in grads([5, 50, 500]):
        a.update_gradient_history(g)  # would raise to 1500 if used
    if recent is None:
        a.reset()
    got = a.get_shots_for_batch(epoch, total, recent)
    assert got == want and type(got) is int and a.shot_history == [want]


def test_history_fallback_and_trim():
    a = AdaptiveShotAllocator()
    for g in grads([1, 2]):
        a.update_gradient_history(g)
    assert a.get_shots_for_batch(5, 10) == 1000
    a.update_gradient_history(grads([3])[0])
    assert a.get_shots_for_batch(5, 10, []) == 1500
    for i in range(7):
        a.update_gradient_history(np.ones(3) * i)
    assert len(a.gradient_history) == 10
    a.update_gradient_history(np.ones(3))
    assert len(a.gradient_history) == 5
    one = AdaptiveShotAllocator(variance_window=1)
    for g in grads([1, 2, 3]):
        one.update_gradient_history(g)
    assert one.get_shots_for_batch(5, 10) == 1000


def test_history_holds_float_copies():
    a = AdaptiveShotAllocator()
    g = np.array([1.0, 2.0])
    a.update_gradient_history(g)
    g[0] = 100.0
    a.update_gradient_history([3, 4])  # no copy method: taken as an array
    assert a.gradient_history[0][0] == 1.0 and a.gradient_history[1].dtype == np.float64


def test_spread_matches_numpy(caplog):
    rng = np.random.default_rng(3)
    gs = [rng.normal(size=(20, 30)) * s for s in (0.5, 1, 2, 4)]
    a = AdaptiveShotAllocator()
    for g in gs:
        a.update_gradient_history(g)
    s = a.get_statistics()
    norms = [np.linalg.norm(g) for g in gs]
    assert s["gradient_variance"] == pytest.approx(np.std(norms), rel=1e-12)
    assert s["gradient_mean_norm"] == pytest.approx(np.mean(norms), rel=1e-12)
    with caplog.at_level(logging.DEBUG, logger="lumora.ml.budgetsplit"):
        assert a._adjust_for_variance(1000, gs) == 1500
        assert a.get_shots_for_batch(3, 10) == 1500
    assert caplog.messages[0] == f"High gradient variance ({np.std(norms):.4f}) → increasing shots by 1.5x"
    assert caplog.messages[-1] == "Shot allocation: epoch 3/10 (progress=30.00%) → 1500 shots"


def test_statistics_and_reset():
    a = AdaptiveShotAllocator()
    assert a.get_statistics() == {"min_shots": 500, "max_shots": 2000, "base_shots": 1000, "total_allocations": 0}
    a.get_shots_for_batch(0, 10)
    a.get_shots_for_batch(5, 10)
    s = a.get_statistics()
    assert (s["average_shots"], s["current_shots"], s["shot_range"]) == (750.0, 1000, (500, 1000))
    hist = a.shot_history
    a.update_gradient_history(np.ones(2))
    a.reset()
    assert a.shot_history is hist and a.get_statistics()["total_allocations"] == 0
    assert "gradient_variance" not in a.get_statistics()


def test_errors():
    with pytest.raises(ValueError):
        AdaptiveShotAllocator(variance_window=0)
    a = AdaptiveShotAllocator()
    with pytest.raises(TypeError, match=r"Argument 'recent_gradients' has incorrect type \(expected list, got tuple\)"):
        a.get_shots_for_batch(1, 10, (np.ones(2),))
    with pytest.raises(TypeError, match="gradients"):
        a._adjust_for_variance(10, None)
    with pytest.raises(TypeError, match="epoch"):
        a.get_shots_for_batch("1", 10)
    with pytest.raises((TypeError, ValueError)):
        a.update_gradient_history(["a", object()])
    with pytest.raises((TypeError, ValueError)):
        a.get_shots_for_batch(1, 10, [np.ones(2), "x"])
    assert a.shot_history == [] and a.gradient_history == []
