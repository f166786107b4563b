"""Learning-rate schedulers: the base protocol, the seven policies and the factory."""

import logging
import math

import pytest
from support.logs import log_capture

from lumora.ml import schedulers
from lumora.ml.schedulers import (
    CosineAnnealingLR,
    CyclicLR,
    ExponentialLR,
    LRScheduler,
    OneCycleLR,
    ReduceLROnPlateau,
    StepLR,
    WarmupScheduler,
    create_scheduler,
)

LOGGER = "lumora.ml.schedulers"
POLICIES = [StepLR, ExponentialLR, CosineAnnealingLR, WarmupScheduler, CyclicLR, OneCycleLR, ReduceLROnPlateau]


logs = log_capture(LOGGER)


def test_class_tree_and_abstract_base():
    assert schedulers.__file__.endswith(".so")
    import abc

    assert LRScheduler.__bases__ == (abc.ABC,)
    assert LRScheduler.__abstractmethods__ == frozenset({"step"})
    with pytest.raises(TypeError, match="abstract"):
        LRScheduler(0.1)
    for cls in POLICIES:
        assert cls.__bases__ == (LRScheduler,)
        assert cls.__module__ == "lumora.ml.schedulers"
        assert {"__init__", "step"} <= set(vars(cls)) and not {"reset", "get_lr"} & set(vars(cls))


def test_user_subclass_inherits_base():
    class Halving(LRScheduler):
        def step(self, epoch=None):
            super().step(epoch)
            self.current_lr /= 2
            return self.current_lr

    s = Halving(0.8, verbose=1)
    assert (s.initial_lr, s.verbose, s.current_lr, s.step_count) == (0.8, True, 0.8, 0)
    assert s.step() == 0.4 and s.get_lr() == 0.4
    assert s.reset() is None and s.get_lr() == 0.8
    with pytest.raises(TypeError, match="expected int, got str"):
        LRScheduler.step(s, "3")


@pytest.mark.parametrize(
    "make, line",
    [
        (lambda: StepLR(0.1, 30), "Initialized StepLR: initial_lr=0.1, step_size=30, gamma=0.1"),
        (lambda: ExponentialLR(1, gamma=1e-05), "Initialized ExponentialLR: initial_lr=1.0, gamma=1e-05"),
        (
            lambda: CosineAnnealingLR(0.01, 100.9),
            "Initialized CosineAnnealingLR: initial_lr=0.01, T_max=100, eta_min=0.0",
        ),
        (lambda: WarmupScheduler(0.1, 10), "Initialized WarmupScheduler: target_lr=0.1, warmup_steps=10"),
        (
            lambda: CyclicLR(0.001, 0.1, 500, "exp_range"),
            "Initialized CyclicLR: base_lr=0.001, max_lr=0.1, step_size=500, mode=exp_range",
        ),
        (lambda: OneCycleLR(0.1, 100), "Initialized OneCycleLR: max_lr=0.1, total_steps=100, pct_start=0.3"),
        (
            lambda: ReduceLROnPlateau(0.01, "max", patience=True),
            "Initialized ReduceLROnPlateau: initial_lr=0.01, mode=max, factor=0.1, patience=1",
        ),
    ],
)
def test_initialized_line_logged_even_when_quiet(logs, make, line):
    make()
    assert logs(logging.INFO) == [line]


def test_step_protocol_counter_and_explicit_epochs():
    s = StepLR(0.1, 3, gamma=0.5)
    assert s.step(5) == 0.05 and s.step_count == 0
    assert [s.step() for _ in range(4)] == [0.1, 0.1, 0.1, 0.05]
    assert s.step_count == 4
    assert s.step(2.7) == 0.1 and s.step(True) == 0.1 and s.step_count == 4
    with pytest.raises(TypeError, match=r"Argument 'epoch' has incorrect type \(expected int, got str\)"):
        s.step("1")
    s.reset()
    assert (s.get_lr(), s.step_count, s.step()) == (0.1, 0, 0.1)
    s.step_count = 6.0  # taken as an int
    assert s.step() == 0.025 and s.step_count == 7


@pytest.mark.parametrize(
    "make, epoch, expected",
    [
        (lambda: StepLR(0.1, 30), 29, 0.1),
        (lambda: StepLR(0.1, 30), 30, 0.1 * 0.1),
        (lambda: StepLR(0.1, 30), -1, 1.0),
        (lambda: ExponentialLR(0.1), 2, 0.09025),
        (lambda: CosineAnnealingLR(0.1, 100), 0, 0.1),
        (lambda: CosineAnnealingLR(0.1, 100), 50, 0.05),
        (lambda: CosineAnnealingLR(0.1, 100), 100, 0.0),
        (lambda: CosineAnnealingLR(0.1, 100), 200, 0.1),
        (lambda: CosineAnnealingLR(0.1, 100, eta_min=0.02), 150, 0.06),
        (lambda: WarmupScheduler(0.1, 10), 0, 0.01),
        (lambda: WarmupScheduler(0.1, 10), 9, 0.1),
        (lambda: WarmupScheduler(0.1, 10), 10, 0.1),
        (lambda: CyclicLR(0.001, 0.1, 500), 250, 0.0505),
        (lambda: CyclicLR(0.001, 0.1, 500), 500, 0.1),
        (lambda: CyclicLR(0.001, 0.1, 500), 1000, 0.001),
        (lambda: CyclicLR(0.001, 0.1, 500), -250, 0.0505),
        (lambda: CyclicLR(0.001, 0.1, 500, "triangular2"), 1250, 0.02575),
        (lambda: CyclicLR(0.001, 0.1, 500, "triangular2"), 1500, 0.0505),
        (lambda: CyclicLR(0.001, 0.1, 500, "triangular2"), 2500, 0.02575),
        (lambda: CyclicLR(0.001, 0.1, 5, "exp_range", 0.99), 5, 0.001 + 0.099 * 0.99**5),
        (lambda: CyclicLR(0.001, 0.1, 5, "exp_range"), 7, CyclicLR(0.001, 0.1, 5).step(7)),
        (lambda: OneCycleLR(0.1, 100), 0, 0.004),
        (lambda: OneCycleLR(0.1, 100), 15, 0.052),
        (lambda: OneCycleLR(0.1, 100), 30, 0.1),
        (lambda: OneCycleLR(0.1, 100), 100, 0.00001),
    ],
)
def test_formulas(make, epoch, expected):
    assert make().step(epoch) == pytest.approx(expected, rel=1e-12, abs=1e-15)


def test_onecycle_holds_its_end_rates_outside_the_cycle():
    s = OneCycleLR(0.1, 100)
    final = s.step(100)
    assert final == pytest.approx(1e-5)
    assert (
        s.step(170) == final and s.step(10**6) == final
    )  # held: the cycle formula would give -0.09998 here and keep falling
    assert s.step(-50) == pytest.approx(0.004)
    assert (OneCycleLR(0.1, 100, pct_start=0.57).step_size_up, OneCycleLR(0.1, 100, 0.57).step_size_down) == (56, 44)
    s.reset()
    assert s.get_lr() == 0.1 / 25.0 and s.step() == pytest.approx(0.004) and s.step_count == 1


def test_onecycle_division_failures_and_infinite_start():
    with pytest.raises(ZeroDivisionError):
        OneCycleLR(0.1, 10, pct_start=1.0).step(10)
    with pytest.raises(ZeroDivisionError):
        OneCycleLR(0.1, 10, final_div_factor=0).step(5)
    assert math.isinf(OneCycleLR(0.1, 10, div_factor=0).initial_lr)
    with pytest.raises(OverflowError):
        OneCycleLR(0.1, 10, pct_start=math.inf)


def test_settings_are_read_on_every_step():
    s = ExponentialLR(0.1, 0.5)
    assert s.step(1) == 0.05
    s.gamma = 0.25
    s.initial_lr = 1
    assert s.step(1) == 0.25
    c = CyclicLR(0.001, 0.1, 500)
    c.mode = "triangular2"
    assert c.step(1500) == pytest.approx(0.0505)


@pytest.mark.parametrize(
    "make, epochs, level, lines",
    [
        (lambda: StepLR(0.1, 2, verbose=True), [0, 1, 2, 2], logging.INFO, ["Epoch 2: LR 0.100000 -> 0.010000"]),
        (lambda: ExponentialLR(0.1, 1.0, verbose=True), [0, 5], logging.INFO, []),
        (
            lambda: CosineAnnealingLR(0.1, 10**9, verbose=True),
            [1, 50_000_000],
            logging.INFO,
            ["Epoch 50000000: LR 0.100000 -> 0.099384"],
        ),
        (
            lambda: WarmupScheduler(0.1, 4, verbose=True),
            [0, 0, 1],
            logging.DEBUG,
            ["Step 0: LR 0.000000 -> 0.025000", "Step 1: LR 0.025000 -> 0.050000"],
        ),
        (
            lambda: CyclicLR(0.001, 0.1, 5, verbose=True),
            [1, 1],
            logging.DEBUG,
            ["Iteration 1: LR 0.001000 -> 0.020800"],
        ),
        (
            lambda: OneCycleLR(0.1, 100, verbose=True),
            [100, 200],
            logging.DEBUG,
            ["Iteration 100: LR 0.004000 -> 0.000010"],
        ),
        (lambda: StepLR(0.1, 2), [5], logging.INFO, []),
    ],
)
def test_change_test_and_progress_lines(logs, make, epochs, level, lines):
    s = make()
    n0 = len(logs())
    for e in epochs:
        s.step(e)
    assert logs()[n0:] == lines
    if lines:
        assert logs(level)[-len(lines) :] == lines


def test_warmup_hands_over_to_base_scheduler():
    base = CosineAnnealingLR(0.1, 100)
    w = WarmupScheduler(0.1, 10, base)
    assert (w.initial_lr, w.get_lr(), w.base_scheduler) == (0.0, 0.0, base)
    assert w.step(10) == 0.1
    assert w.step(60) == base.step(50) and base.step_count == 0
    w.reset()
    assert base.get_lr() == pytest.approx(0.05)

    class Broken(LRScheduler):
        def step(self, epoch=None):
            raise KeyError(epoch)

    w = WarmupScheduler(0.1, 2, Broken(0.1))
    with pytest.raises(KeyError, match="3"):
        w.step(5)
    assert w.get_lr() == 0.0
    with pytest.raises(ZeroDivisionError):
        WarmupScheduler(0.1, 0).step(-1)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: StepLR(0.1, 0), "step_size must be at least 1, got: 0"),
        (lambda: StepLR(0.1, -3), "step_size must be at least 1, got: -3"),
        (lambda: CosineAnnealingLR(0.1, 0.5), "T_max must be at least 1, got: 0"),
        (lambda: CyclicLR(0.1, 1.0, 0), "step_size must be at least 1, got: 0"),
        (lambda: CyclicLR(0.1, 1.0, 5, "Triangular"), "Unsupported mode: Triangular"),
        (lambda: CyclicLR(0.1, 1.0, 5, "tri\ud800"), "Unsupported mode: tri\ud800"),
        (lambda: ReduceLROnPlateau(0.1, "MIN"), "mode must be 'min' or 'max', got MIN"),
        (lambda: ReduceLROnPlateau(0.1, factor=1), "factor must be < 1.0, got: 1.0"),
        (lambda: ReduceLROnPlateau(0.1, factor=2.5), "factor must be < 1.0, got: 2.5"),
    ],
)
def test_settings_refused_at_construction(logs, make, message):
    with pytest.raises(ValueError) as err:
        make()
    assert str(err.value) == message
    assert logs() == []


def test_settings_broken_after_construction_fail_each_step():
    s = StepLR(0.1, 3)
    s.step_size = 0
    with pytest.raises(ZeroDivisionError):
        s.step()
    assert (s.step_count, s.get_lr()) == (1, 0.1)
    c = CyclicLR(0.1, 1.0, 5)
    c.mode = "sawtooth"
    with pytest.raises(ValueError, match="^Unsupported mode: sawtooth$"):
        c.step()
    assert (c.step_count, c.get_lr()) == (1, 0.1)
    c.step_size = 0
    with pytest.raises(ZeroDivisionError):
        c.step(1)


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda: StepLR("0.1", 3), r"Argument 'initial_lr' has incorrect type \(expected float, got str\)"),
        (lambda: StepLR(0.1, "3"), r"Argument 'step_size' has incorrect type \(expected int, got str\)"),
        (lambda: StepLR(0.1, None), r"expected int, got NoneType"),
        (lambda: CyclicLR(0.1, 1.0, 3, mode=type("S", (str,), {})("triangular")), "expected str, got S"),
        (lambda: CyclicLR(0.1, 1.0, 3, mode=None), "expected str, got NoneType"),
        (lambda: OneCycleLR(0.1), "missing 1 required positional argument: 'total_steps'"),
        (lambda: ExponentialLR(0.1, bogus=1), "unexpected keyword argument 'bogus'"),
        (
            lambda: ReduceLROnPlateau(0.1).step("low"),
            r"Argument 'metric' has incorrect type \(expected float, got str\)",
        ),
        (lambda: ReduceLROnPlateau(0.1).step(), r"^step\(\) missing 1 required positional argument: 'metric'$"),
    ],
)
def test_wrong_types_refused(call, match):
    with pytest.raises(TypeError, match=match):
        call()


def run_plateau(p, values):
    return [p.step(v) for v in values]


def test_plateau_min_sequence_and_threshold():
    p = ReduceLROnPlateau(0.01, patience=2)
    assert (p.get_lr(), p.best_metric, p.num_bad_epochs, p.step_count) == (0.01, None, 0, 0)
    assert run_plateau(p, [1.0, 1.0, 1.0]) == pytest.approx([0.01, 0.01, 0.001])
    assert p.num_bad_epochs == 0 and p.best_metric == 1.0
    assert p.step(0.5) == pytest.approx(0.001) and p.best_metric == 0.5
    assert run_plateau(p, [0.49995, 0.49995]) == pytest.approx([0.001, 0.0001])
    assert p.reset() is None
    assert (p.get_lr(), p.best_metric, p.num_bad_epochs) == (0.01, 0.5, 0)


def test_plateau_max_mode_and_first_value():
    p = ReduceLROnPlateau(0.1, "max", threshold=0.01, patience=1)
    assert p.step(0.5) == 0.1 and p.best_metric == 0.5 and p.num_bad_epochs == 0
    assert p.step(0.505) == pytest.approx(0.01)
    assert p.step(0.52) == pytest.approx(0.01) and p.best_metric == 0.52


def test_plateau_floor_and_logging(logs):
    p = ReduceLROnPlateau(0.001, factor=0.5, min_lr=0.0004, patience=1, verbose=True)
    rates, bad = [], []
    for _ in range(6):
        rates.append(p.step(3.0))
        bad.append(p.num_bad_epochs)
    assert rates == pytest.approx([0.001, 0.0005, 0.0004, 0.0004, 0.0004, 0.0004])
    assert bad == [0, 0, 0, 1, 2, 3]
    assert logs(logging.INFO)[1:] == [
        "Metric plateau detected. Reducing LR: 0.001000 -> 0.000500",
        "Metric plateau detected. Reducing LR: 0.000500 -> 0.000400",
    ]


def test_plateau_raises_low_rate_to_floor_and_patience_zero():
    p = ReduceLROnPlateau(1e-9, patience=1, min_lr=1e-7)
    assert run_plateau(p, [1.0, 1.0]) == [1e-9, 1e-7]
    p = ReduceLROnPlateau(1.0, factor=0.5, patience=0, min_lr=0.0)
    assert run_plateau(p, [3.0, 2.0, 1.0, 1.0]) == [1.0, 0.5, 0.25, 0.125]


def test_plateau_nan_is_a_bad_epoch_never_the_best():
    p = ReduceLROnPlateau(1.0, factor=0.5, patience=2, min_lr=0.0)
    assert run_plateau(p, [math.nan]) == [1.0]
    assert (p.best_metric, p.num_bad_epochs) == (None, 1)
    assert p.step(math.nan) == 0.5 and p.num_bad_epochs == 0
    assert p.step(math.nan) == 0.5 and p.num_bad_epochs == 1
    assert p.step(2.0) == 0.5 and (p.best_metric, p.num_bad_epochs) == (2.0, 0)
    assert run_plateau(p, [1.0, 0.5, 0.25]) == [0.5, 0.5, 0.5]  # improvements: no cuts after a NaN best
    assert run_plateau(p, [math.nan, 0.1]) == [0.5, 0.5] and p.num_bad_epochs == 0


def test_factory_builds_each_policy():
    c = create_scheduler("cosine", 0.01, T_max=100)
    assert type(c) is CosineAnnealingLR and (c.initial_lr, c.eta_min, c.T_max) == (0.01, 0.0, 100)
    assert create_scheduler("step", 0.1, step_size=30).gamma == 0.1
    assert type(create_scheduler("exponential", 1)) is ExponentialLR
    kw = {"max_lr": 0.1, "step_size": 500, "base_lr": 0.5}
    cy = create_scheduler("cyclic", 0.001, **kw)
    assert type(cy) is CyclicLR and cy.base_lr == 0.001 and kw["base_lr"] == 0.5
    one = create_scheduler("onecycle", initial_lr=0.1, total_steps=1000)
    assert type(one) is OneCycleLR and one.max_lr == 0.1
    base = ExponentialLR(0.1)
    w = create_scheduler("warmup", 0.1, warmup_steps=10, base_scheduler=base)
    assert (w.target_lr, w.initial_lr, w.base_scheduler) == (0.1, 0.0, base)
    p = create_scheduler("plateau", 0.01)
    assert (p.mode, p.factor, p.patience, p.threshold, p.min_lr) == ("min", 0.1, 10, 0.0001, 1e-7)


SUPPORTED = "['step', 'exponential', 'cosine', 'cyclic', 'onecycle', 'plateau', 'warmup']"


@pytest.mark.parametrize("name", ["Cosine", " cosine", "one_cycle", "", "\udcff"])
def test_factory_refuses_unknown_names(name):
    with pytest.raises(ValueError) as err:
        create_scheduler(name, 0.1, T_max=5)
    assert str(err.value) == f"Unsupported scheduler type: {name}. Supported: {SUPPORTED}"


@pytest.mark.parametrize(
    "call, exc, match",
    [
        (lambda: create_scheduler(b"step", 0.1), TypeError, "expected str, got bytes"),
        (
            lambda: create_scheduler("step", "0.1"),
            TypeError,
            r"Argument 'initial_lr' has incorrect type \(expected float, got str\)",
        ),
        (lambda: create_scheduler("step", 0.1, 3), TypeError, "positional"),
        (lambda: create_scheduler("step", 0.1), TypeError, "missing 1 required positional argument: 'step_size'"),
        (lambda: create_scheduler("step", 0.1, initial_lr=0.2), TypeError, "multiple values"),
        (lambda: create_scheduler("cosine", 0.1, T_max=5, nope=1), TypeError, "unexpected keyword argument 'nope'"),
        (lambda: create_scheduler("step", 0.1, step_size="x"), TypeError, "expected int, got str"),
    ],
)
def test_factory_errors_pass_through(call, exc, match):
    with pytest.raises(exc, match=match):
        call()


def test_hostile_values_do_not_crash():
    s = ExponentialLR(0.1, gamma=10.0)
    with pytest.raises(OverflowError):
        s.step(10**6)
    with pytest.raises(OverflowError):
        s.step(10**30)
    with pytest.raises(OverflowError):
        StepLR(0.1, 10**30).step(5)
    z = ExponentialLR(0.1, gamma=0.0)
    with pytest.raises(ZeroDivisionError):
        z.step(-1)
    c = CyclicLR(0.001, 0.1, 1, "triangular2")
    assert c.step(10**6) == 0.001
    with pytest.raises(ZeroDivisionError):  # 1 / 2.0 ** -500000, as the interpreter computes it
        c.step(-(10**6))
    s.current_lr = "nope"
    with pytest.raises(TypeError):
        s.step(1)
    del s.step_count
    with pytest.raises(AttributeError):
        s.step()
    w = WarmupScheduler(0.1, -(2**63), ExponentialLR(0.1))
    with pytest.raises(OverflowError):
        w.step(2**63 - 1)
