"""Schedulers and early stopping against PyTorch and Keras on the same inputs.

The peers count from the rate at construction, so our ``step(e)`` is compared
with the peer's rate after e steps.
"""

import math
import types
import warnings

import keras
import numpy as np
import pytest
import torch

from lumora.ml.haltwatch import EarlyStopping
from lumora.ml.schedulers import (
    CosineAnnealingLR,
    CyclicLR,
    ExponentialLR,
    ReduceLROnPlateau,
    StepLR,
    WarmupScheduler,
)

tls = torch.optim.lr_scheduler


def torch_rates(lr0, make, n):
    param = torch.nn.Parameter(torch.zeros(1))
    opt = torch.optim.SGD([param], lr=lr0)
    sched = make(opt)
    rates = [opt.param_groups[0]["lr"]]
    for _ in range(n - 1):
        opt.step()
        sched.step()
        rates.append(opt.param_groups[0]["lr"])
    return rates


def ours(sched, n):
    return [sched.step(e) for e in range(n)]


@pytest.mark.parametrize(
    "lr0, build, peer, n",
    [
        (0.1, lambda: StepLR(0.1, 7, 0.5), lambda o: tls.StepLR(o, 7, 0.5), 60),
        (0.3, lambda: ExponentialLR(0.3, 0.93), lambda o: tls.ExponentialLR(o, 0.93), 60),
        (0.1, lambda: CosineAnnealingLR(0.1, 40, 0.001), lambda o: tls.CosineAnnealingLR(o, 40, 0.001), 130),
        (0.05, lambda: CosineAnnealingLR(0.05, 25), lambda o: tls.CosineAnnealingLR(o, 25), 80),
        (
            0.001,
            lambda: CyclicLR(0.001, 0.1, 9),
            lambda o: tls.CyclicLR(o, 0.001, 0.1, step_size_up=9, cycle_momentum=False),
            80,
        ),
        (
            0.001,
            lambda: CyclicLR(0.001, 0.1, 6, "triangular2"),
            lambda o: tls.CyclicLR(o, 0.001, 0.1, step_size_up=6, mode="triangular2", cycle_momentum=False),
            80,
        ),
        (
            0.001,
            lambda: CyclicLR(0.001, 0.1, 5, "exp_range", 0.97),
            lambda o: tls.CyclicLR(o, 0.001, 0.1, step_size_up=5, mode="exp_range", gamma=0.97, cycle_momentum=False),
            80,
        ),
        (
            0.2,
            lambda: WarmupScheduler(0.2, 5, CosineAnnealingLR(0.2, 30, 0.01)),
            lambda o: tls.SequentialLR(
                o,
                [tls.LinearLR(o, start_factor=1 / 5, total_iters=4), tls.CosineAnnealingLR(o, 30, 0.01)],
                milestones=[5],
            ),
            60,
        ),
    ],
)
def test_rates_match_torch(lr0, build, peer, n):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = torch_rates(lr0, peer, n)
    assert ours(build(), n) == pytest.approx(expected, rel=0, abs=1e-12)


def keras_schedule_rates(schedule, n):
    return [float(schedule(e)) for e in range(n)]


@pytest.mark.parametrize(
    "build, schedule, n",
    [
        (
            lambda: StepLR(0.1, 7, 0.5),
            lambda: keras.optimizers.schedules.ExponentialDecay(0.1, decay_steps=7, decay_rate=0.5, staircase=True),
            40,
        ),
        (
            lambda: ExponentialLR(0.3, 0.93),
            lambda: keras.optimizers.schedules.ExponentialDecay(0.3, decay_steps=1, decay_rate=0.93),
            40,
        ),
        (
            lambda: CosineAnnealingLR(0.1, 40, 0.001),
            lambda: keras.optimizers.schedules.CosineDecay(0.1, decay_steps=40, alpha=0.001 / 0.1),
            41,
        ),
    ],
)
def test_rates_match_keras_schedules(build, schedule, n):
    assert ours(build(), n) == pytest.approx(keras_schedule_rates(schedule(), n), rel=1e-5)


def metric_walk(seed, n=400):
    """A noisy loss with long plateaus, rounded so that ties and near-ties occur."""
    rng = np.random.default_rng(seed)
    steps = rng.normal(0.0, 0.02, size=n) + np.where(rng.random(n) < 0.3, -0.03, 0.01)
    return np.round(1.0 + steps.cumsum(), 3).tolist()


@pytest.mark.parametrize("mode", ["min", "max"])
@pytest.mark.parametrize("patience, threshold", [(1, 0.0), (3, 0.005), (5, 0.02)])
def test_plateau_matches_torch_exactly(mode, patience, threshold):
    values = metric_walk(patience)
    param = torch.nn.Parameter(torch.zeros(1))
    opt = torch.optim.SGD([param], lr=0.1)
    peer = tls.ReduceLROnPlateau(
        opt, mode=mode, factor=0.5, patience=patience - 1, threshold=threshold, threshold_mode="abs", min_lr=0.001
    )
    p = ReduceLROnPlateau(0.1, mode, factor=0.5, patience=patience, threshold=threshold, min_lr=0.001)
    got, expected = [], []
    for v in values:
        got.append(p.step(v))
        peer.step(v)
        expected.append(opt.param_groups[0]["lr"])
    assert got == expected
    assert got[-1] == 0.001 and len(set(got)) > 4  # the sequences reach the floor


def test_plateau_nan_matches_torch():
    values = [math.nan, math.nan, 2.0, 2.0, math.nan, 1.5, math.nan, math.nan, math.nan, 1.4, 1.4, 1.4, 1.4]
    param = torch.nn.Parameter(torch.zeros(1))
    opt = torch.optim.SGD([param], lr=0.1)
    peer = tls.ReduceLROnPlateau(opt, factor=0.5, patience=1, threshold=0.0, threshold_mode="abs")
    p = ReduceLROnPlateau(0.1, factor=0.5, patience=2, threshold=0.0)
    for v in values:
        peer.step(v)
        assert p.step(v) == opt.param_groups[0]["lr"]
        if not math.isnan(v):
            assert p.best_metric == peer.best


@pytest.mark.parametrize("mode", ["min", "max"])
@pytest.mark.parametrize("patience, threshold", [(2, 0.0), (4, 0.01)])
def test_plateau_matches_keras(mode, patience, threshold):
    values = metric_walk(10 + patience, n=150)
    opt = keras.optimizers.SGD(learning_rate=0.1)
    cb = keras.callbacks.ReduceLROnPlateau(
        monitor="val_loss", mode=mode, factor=0.5, patience=patience, min_delta=threshold, cooldown=0, min_lr=0.001
    )
    cb.set_model(types.SimpleNamespace(optimizer=opt))
    cb.on_train_begin()
    p = ReduceLROnPlateau(0.1, mode, factor=0.5, patience=patience, threshold=threshold, min_lr=0.001)
    got, expected = [], []
    for epoch, v in enumerate(values):
        got.append(p.step(v))
        cb.on_epoch_end(epoch, {"val_loss": v})
        expected.append(float(opt.learning_rate))
    assert got == pytest.approx(expected, rel=1e-6)
    assert got[-1] == 0.001


@pytest.mark.parametrize("mode", ["min", "max"])
@pytest.mark.parametrize("patience, min_delta", [(0, 0.0), (2, 0.0), (3, 0.005), (6, 0.015)])
def test_early_stopping_matches_keras(mode, patience, min_delta):
    values = metric_walk(20 + patience, n=120)
    model = types.SimpleNamespace(stop_training=False)
    cb = keras.callbacks.EarlyStopping(
        monitor="val_loss", mode=mode, patience=patience, min_delta=min_delta, restore_best_weights=False
    )
    cb.set_model(model)
    cb.on_train_begin()
    es = EarlyStopping(patience=patience, min_delta=min_delta, mode=mode, verbose=False)
    answers = []
    for epoch, v in enumerate(values):
        answer = es.should_stop(epoch, v)
        cb.on_epoch_end(epoch, {"val_loss": v})
        assert answer == model.stop_training, epoch
        answers.append(answer)
        model.stop_training = False
        assert (es.best_epoch, es.best_value, es.stopped_epoch) == (cb.best_epoch, cb.best, cb.stopped_epoch)
    assert any(answers) and not all(answers)
