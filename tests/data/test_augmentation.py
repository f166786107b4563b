import logging
import math
import sys
import types

import albumentations as A
import numpy as np
import pytest
from support.logs import log_capture

from lumora.data.augmentation import (
    AugmentationPipeline,
    ClassicalAugmentation,
    HybridAugmentation,
    QuantumAugmentation,
    create_augmentation,
)

LOG = "lumora.data.augmentation"
logs = log_capture(LOG, logging.INFO)


def reference(data, rng, p=0.5, ps=0.1, an=0.01, rr=0.1):
    """apply() written with NumPy, drawing the same RandomState stream."""
    a = data.copy()
    if rng.rand() < p:
        sh = rng.uniform(-ps, ps, a.shape)
        a = a * np.exp(1j * sh) if np.iscomplexobj(a) else a + sh
    if rng.rand() < p:
        a = a + rng.normal(0, an, a.shape)
        if a.ndim == 2:
            n = np.linalg.norm(a, axis=1, keepdims=True)
            a = a / np.where(n == 0, 1, n)
    if rng.rand() < p:
        ang = rng.uniform(-rr, rr, a.shape[0])
        if a.ndim == 2 and a.shape[1] >= 2:
            r = a.astype(float) if a.dtype.kind in "iub" else a.copy()
            c, s = np.cos(ang), np.sin(ang)
            r[:, 0], r[:, 1] = c * a[:, 0] - s * a[:, 1], s * a[:, 0] + c * a[:, 1]
            a = r
    return a


_r = np.random.RandomState(0)


# ------------------------------------------------------------------ QuantumAugmentation
@pytest.mark.parametrize(
    "data",
    [
        _r.rand(40, 6),
        _r.rand(5, 300),
        _r.rand(7),
        _r.rand(6, 1),
        _r.rand(2, 3, 4),
        _r.rand(10, 4).astype(np.float32),
        _r.rand(8, 3) + 1j * _r.rand(8, 3),
        _r.rand(9, 8)[:, ::2],
        np.arange(12).reshape(6, 2),
        np.zeros((0, 3)),
    ],
    ids=["2d", "wide", "1d", "one-col", "3d", "f32", "complex", "strided", "int", "empty"],
)
@pytest.mark.parametrize("p", [1.0, 0.5])
def test_apply_matches_numpy_stream(data, p):
    q = QuantumAugmentation(probability=p, random_seed=11)
    rng = np.random.RandomState(11)
    before = data.copy()
    for _ in range(3):
        got, want = q.apply(data), reference(data, rng, p)
        assert got.dtype == want.dtype and got.shape == data.shape
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(data, before)
    assert q.rng.rand() == rng.rand()  # same number of draws consumed
    assert q.rng.normal() == rng.normal()  # and the same cached second Gaussian


class SubState(np.random.RandomState):
    pass


@pytest.mark.parametrize(
    "make", [lambda: np.random.RandomState(np.random.PCG64(4)), lambda: SubState(4)], ids=["pcg64", "subclass"]
)
def test_apply_with_other_generators(make):
    x = np.random.rand(5, 7)  # an odd count of Gaussians leaves one cached
    q = QuantumAugmentation(probability=1)
    q.rng, rng = make(), make()
    for _ in range(2):
        np.testing.assert_array_equal(q.apply(x), reference(x, rng, 1.0))
    assert q.rng.normal() == rng.normal()


def test_probability_zero_and_one():
    x = np.random.rand(20, 5)
    q = QuantumAugmentation(probability=0, random_seed=1)
    out = q.apply(x)
    assert out is not x and np.array_equal(out, x)
    rng = np.random.RandomState(1)
    rng.rand(3)
    assert q.rng.rand() == rng.rand()
    out = QuantumAugmentation(probability=1, amplitude_noise=0.5).apply(x)
    np.testing.assert_allclose(np.linalg.norm(out, axis=1), 1.0, rtol=1e-12)
    q.probability = 1.0  # attributes are read when apply runs
    assert not np.array_equal(q.apply(x), x)


def test_seeds_reproduce_and_none_differs():
    x = np.random.rand(10, 3)
    assert np.array_equal(
        QuantumAugmentation(probability=1, random_seed=5).apply(x),
        QuantumAugmentation(probability=1, random_seed=5).apply(x),
    )
    assert not np.array_equal(QuantumAugmentation(probability=1).apply(x), QuantumAugmentation(probability=1).apply(x))


def test_perturbations_on_their_own():
    q = QuantumAugmentation(phase_shift_range=1.0, amplitude_noise=0.0, random_seed=2)
    z = np.exp(1j * np.arange(6.0)).reshape(2, 3) * 3
    np.testing.assert_allclose(np.abs(q._phase_shift(z)), 3.0)
    zeros = np.zeros((3, 4))
    zeros[0] = 1
    out = q._amplitude_noise(zeros)
    assert np.array_equal(out[1:], np.zeros((2, 4))) and np.isclose(np.linalg.norm(out[0]), 1)
    one_col = np.ones((4, 1))
    assert q._random_rotation(one_col) is one_col
    ints = np.array([[1, 0], [0, 1]])
    rot = QuantumAugmentation(rotation_range=0.5, random_seed=3)._random_rotation(ints)
    assert rot.dtype == np.float64 and np.allclose(np.linalg.norm(rot, axis=1), 1)  # not truncated to 0/1
    ro = np.random.rand(4, 3)
    ro.flags.writeable = False
    assert QuantumAugmentation(probability=1, random_seed=0).apply(ro).flags.writeable


def test_quantum_constructor_and_log(logs):
    q = QuantumAugmentation(1, np.float32(0.5), 2, True, random_seed=3.9)
    assert (q.phase_shift_range, q.amplitude_noise, q.rotation_range, q.probability) == (1.0, 0.5, 2.0, 1.0)
    assert type(q.phase_shift_range) is float and isinstance(q.rng, np.random.RandomState)
    assert q.rng.rand() == np.random.RandomState(3).rand()
    assert logs()[-1] == "Initialized QuantumAugmentation: phase_shift=1.0, amplitude_noise=0.5, rotation=2.0"
    QuantumAugmentation()
    assert logs()[-1] == "Initialized QuantumAugmentation: phase_shift=0.1, amplitude_noise=0.01, rotation=0.1"
    with pytest.raises(TypeError, match=r"Argument 'random_seed' has incorrect type \(expected int, got str\)"):
        QuantumAugmentation(random_seed="1")
    with pytest.raises(TypeError):
        QuantumAugmentation(probability="high")


def test_quantum_bad_data():
    q = QuantumAugmentation(probability=1)
    with pytest.raises(AttributeError):
        q.apply([1.0, 2.0])
    with pytest.raises(IndexError):
        q._random_rotation(np.float64(1.0).reshape(()))


# ------------------------------------------------------------------ ClassicalAugmentation
def kinds(ca):
    return [type(t).__name__ for t in ca.pipeline.transforms]


def test_classical_defaults_and_log(logs):
    for t in (None, []):
        ca = ClassicalAugmentation(t)
        assert ca.transforms == ["horizontal_flip", "rotate"] and kinds(ca) == ["HorizontalFlip", "Rotate"]
        assert ca.albumentations_available is True and ca.albumentations_config is None
    assert logs()[-1] == "Initialized ClassicalAugmentation with transforms: ['horizontal_flip', 'rotate']"
    assert ClassicalAugmentation.DEFAULT_TRANSFORMS == {
        "horizontal_flip": {"p": 0.5},
        "vertical_flip": {"p": 0.3},
        "rotate": {"limit": 15, "p": 0.5},
        "brightness": {"limit": 0.2, "p": 0.5},
        "contrast": {"limit": 0.2, "p": 0.5},
        "gaussian_noise": {"var_limit": (10, 50), "p": 0.3},
        "blur": {"blur_limit": 3, "p": 0.3},
    }


def test_build_table_with_installed_package():
    names = [
        "horizontal_flip",
        "vertical_flip",
        "rotate",
        "brightness",
        "contrast",
        "gaussian_noise",
        "blur",
        "flip",
        7,
        "rotate",
    ]
    ca = ClassicalAugmentation(names, probability=0.25)
    assert kinds(ca) == [
        "HorizontalFlip",
        "VerticalFlip",
        "Rotate",
        "RandomBrightnessContrast",
        "RandomBrightnessContrast",
        "GaussNoise",
        "Blur",
        "Rotate",
    ]
    t = ca.pipeline.transforms
    assert all(x.p == 0.25 for x in t)
    assert tuple(t[2].limit) == (-15, 15)
    assert tuple(t[3].brightness_limit) == (-0.2, 0.2) and tuple(t[3].contrast_limit) == (0, 0)
    assert tuple(t[4].brightness_limit) == (0, 0) and tuple(t[4].contrast_limit) == (-0.2, 0.2)
    np.testing.assert_allclose(t[5].std_range, (math.sqrt(10) / 255, math.sqrt(50) / 255))
    assert kinds(ClassicalAugmentation(["flip"])) == []


def test_config_wins_over_names(logs):
    ca = ClassicalAugmentation(
        ["rotate"], {"VerticalFlip": {"p": 1.0}, "NoSuch": {}, "Blur": {"blur_limit": 3, "p": 0.1}}
    )
    assert kinds(ca) == ["VerticalFlip", "Blur"] and ca.pipeline.transforms[0].p == 1.0
    assert logs()[-1] == "Initialized ClassicalAugmentation with transforms: ['rotate']"
    img = np.arange(12, dtype=np.uint8).reshape(1, 3, 4)
    ca = ClassicalAugmentation(albumentations_config={"VerticalFlip": {"p": 1.0}})
    np.testing.assert_array_equal(ca.apply(img), img[:, ::-1].astype(np.float32) / 255)


@pytest.mark.parametrize(
    "batch, want",
    [
        (np.array([[[0, 51], [255, 102]]], dtype=np.uint8), np.array([[[0, 51], [255, 102]]]) / 255),
        (np.array([[[0.0, 0.5], [1.0, 0.999]]]), np.array([[[0, 127], [255, 254]]]) / 255),
        (np.array([[[0.0, 2.0], [255.0, 100.7]]], dtype=np.float32), np.array([[[0, 2], [255, 100]]]) / 255),
        (np.array([[[0, 1], [1, 0]]], dtype=np.int64), np.array([[[0, 1], [1, 0]]]) / 255),  # integers not rescaled
        (np.array([[[-5.0, 300.0], [np.nan, 3.0]]]), np.array([[[0, 255], [0, 3]]]) / 255),  # clipped, NaN as 0
        # NaN makes the maximum NaN, which is not "at most 1": no rescaling.
        (np.array([[[-0.5, 0.5], [np.nan, 1.0]]]), np.array([[[0, 0], [0, 1]]]) / 255),
        (
            [np.ones((2, 2), np.uint8) * 9, np.zeros((2, 2), np.uint8)],
            np.array([np.ones((2, 2)) * 9, np.zeros((2, 2))]) / 255,
        ),
    ],
    ids=["u8", "unit-float", "float255", "int01", "out-of-range", "unit-nan", "list"],
)
def test_apply_conversions_with_probability_zero(batch, want):
    ca = ClassicalAugmentation(
        ["horizontal_flip", "vertical_flip", "rotate", "brightness", "contrast", "gaussian_noise", "blur"],
        probability=0,
    )
    out = ca.apply(batch)
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, want.astype(np.float32))


def test_apply_transforms_fire_per_image():
    imgs = np.random.RandomState(0).randint(0, 256, size=(3, 5, 6, 3)).astype(np.uint8)
    out = ClassicalAugmentation(["horizontal_flip"], probability=1).apply(imgs)
    np.testing.assert_array_equal(out, imgs[:, :, ::-1].astype(np.float32) / 255)


def test_missing_package(monkeypatch, logs):
    monkeypatch.setitem(sys.modules, "albumentations", None)
    ca = ClassicalAugmentation(["rotate"])
    assert ca.albumentations_available is False and ca.pipeline is None
    assert logs(logging.WARNING) == ["albumentations not available. Install with: pip install albumentations"]
    data = np.ones((1, 2, 2))
    assert ca.apply(data) is data and ca.apply(data) is data
    assert logs(logging.WARNING)[1:] == ["Albumentations not available, returning original data"] * 2
    h = HybridAugmentation(["rotate"], {"random_seed": 0}, quantum_probability=0)
    assert h.classical_aug.albumentations_available is False
    assert np.array_equal(h.apply(data), data)


def fake_albumentations(calls, *, missing=(), build_error=None):
    A_ = types.ModuleType("albumentations")

    def factory(name):
        def make(**kw):
            if build_error:
                raise build_error
            calls.append((name, kw))
            return (name, kw)

        return make

    for n in ("HorizontalFlip", "VerticalFlip", "Rotate", "RandomBrightnessContrast", "GaussNoise", "Blur"):
        if n not in missing:
            setattr(A_, n, factory(n))
    A_.Compose = lambda ts: ("Compose", ts)
    A_.Falsy = 0
    return A_


def test_build_pipeline_branches_with_fake_package(monkeypatch):
    calls = []
    A_ = fake_albumentations(calls)
    ca = ClassicalAugmentation(["blur"], probability=0.3)
    ca.albumentations_config = {"Rotate": types.MappingProxyType({"limit": 5}), "Falsy": {}, "Missing": {}}
    ca._build_pipeline(A_)
    assert ca.pipeline == ("Compose", [("Rotate", {"limit": 5})])
    ca.albumentations_config = {"Rotate": None}
    with pytest.raises(TypeError, match="must be a mapping, not NoneType"):
        ca._build_pipeline(A_)
    ca.albumentations_config = {"Rotate": {"bogus": 1}}
    ca._build_pipeline(A_)  # the transform decides what it accepts
    ca.albumentations_config = None
    ca.transforms = ["gaussian_noise", "contrast"]
    calls.clear()
    ca._build_pipeline(A_)
    assert calls == [
        ("GaussNoise", {"std_range": (math.sqrt(10) / 255, math.sqrt(50) / 255), "p": 0.3}),
        ("RandomBrightnessContrast", {"brightness_limit": 0, "contrast_limit": 0.2, "p": 0.3}),
    ]
    monkeypatch.setitem(sys.modules, "albumentations", fake_albumentations([], missing=("Blur",)))
    with pytest.raises(AttributeError):
        ClassicalAugmentation(["blur"])
    monkeypatch.setitem(sys.modules, "albumentations", fake_albumentations([], build_error=ImportError("cv2")))
    ca = ClassicalAugmentation(["blur"])
    assert ca.albumentations_available is False and ca.pipeline is None


def test_pipeline_none_and_bad_results(logs):
    ca = ClassicalAugmentation()
    ca.pipeline = None
    data = np.ones((1, 2, 2))
    assert ca.apply(data) is data
    assert logs(logging.WARNING) == ["Pipeline not built, returning original data"]
    ca.pipeline = lambda image: {"other": image}
    with pytest.raises(KeyError):
        ca.apply(data)
    sizes = iter([1, 2])
    ca.pipeline = lambda image: {"image": image[: next(sizes)]}
    with pytest.raises(ValueError):
        ca.apply(np.ones((2, 3, 3)))  # images of different shapes cannot be stacked


@pytest.mark.parametrize(
    "cls, kwargs, name, expected",
    [
        (ClassicalAugmentation, {"transforms": ("rotate",)}, "transforms", "list"),
        (ClassicalAugmentation, {"albumentations_config": [("Blur", {})]}, "albumentations_config", "dict"),
        (HybridAugmentation, {"classical_transforms": "rotate"}, "classical_transforms", "list"),
        (HybridAugmentation, {"quantum_config": [("random_seed", 1)]}, "quantum_config", "dict"),
        (AugmentationPipeline, {"augmentations": None}, "augmentations", "list"),
        (create_augmentation, {"augmentation_type": None}, "augmentation_type", "str"),
    ],
)
def test_exact_type_arguments(cls, kwargs, name, expected):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected}, got "):
        cls(**kwargs)


# ------------------------------------------------------------------ combination
def test_hybrid_quantum_only_needs_no_package(monkeypatch, logs):
    monkeypatch.setitem(sys.modules, "albumentations", None)
    x = np.random.rand(6, 4)
    a = HybridAugmentation(None, {"random_seed": 7}, quantum_probability=1)
    b = HybridAugmentation([], {"random_seed": 7}, quantum_probability=1)
    assert a.classical_aug is None and b.classical_aug is None
    assert a.quantum_aug.probability == 1.0
    assert np.array_equal(a.apply(x), b.apply(x))
    assert logs(logging.WARNING) == []
    assert logs()[-1] == "Initialized HybridAugmentation: classical_first=True"
    assert HybridAugmentation(apply_classical_first=0).apply_classical_first is False


def test_hybrid_config_keywords():
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'probability'"):
        HybridAugmentation(quantum_config={"probability": 0.9})
    with pytest.raises(TypeError, match="unexpected keyword"):
        HybridAugmentation(quantum_config={"noise": 0.9})


class Recorder:
    def __init__(self, tag, log):
        self.tag, self.log = tag, log

    def apply(self, data):
        self.log.append(self.tag)
        return data + [self.tag]


@pytest.mark.parametrize("first, order", [(True, ["c", "q"]), (False, ["q", "c"])])
def test_hybrid_order(first, order):
    h = HybridAugmentation(["rotate"], apply_classical_first=first)
    log = []
    h.classical_aug, h.quantum_aug = Recorder("c", log), Recorder("q", log)
    assert h.apply([]) == order
    h.classical_aug = None
    assert h.apply([]) == ["q"]


def test_real_hybrid_classical_first_gives_unit_floats():
    imgs = np.random.RandomState(1).randint(0, 256, (2, 4, 4)).astype(np.uint8)
    h = HybridAugmentation(
        ["horizontal_flip"],
        {"random_seed": 1, "amplitude_noise": 0.0, "phase_shift_range": 0.0},
        classical_probability=1,
        quantum_probability=0,
    )
    np.testing.assert_array_equal(h.apply(imgs), imgs[:, :, ::-1] / np.float32(255))


def test_pipeline_chain_and_call(logs):
    assert AugmentationPipeline([]).apply(x := object()) is x
    log = []
    items = [Recorder("a", log)]
    p = AugmentationPipeline(items)
    assert logs()[-1] == "Initialized AugmentationPipeline with 1 augmentations"
    items.append(Recorder("b", log))  # the pipeline holds the caller's list
    assert p([]) == p.apply([]) == ["a", "b"]

    class Sub(AugmentationPipeline):
        def apply(self, data):
            return "sub"

    assert Sub([])(1) == "sub"
    items.append({"not": "an augmentation"})
    log.clear()
    with pytest.raises(AttributeError):
        p.apply([])
    assert log == ["a", "b"]


def test_create_augmentation():
    q = create_augmentation()
    assert type(q) is QuantumAugmentation and (q.phase_shift_range, q.probability) == (0.1, 0.5)
    assert type(create_augmentation("classical", transforms=["blur"])) is ClassicalAugmentation
    h = create_augmentation("hybrid", quantum_config={"random_seed": 1})
    assert type(h) is HybridAugmentation
    with pytest.raises(
        ValueError, match=r"^Unsupported augmentation type: Quantum\. Use 'quantum', 'classical', or 'hybrid'$"
    ):
        create_augmentation("Quantum")
    with pytest.raises(TypeError):
        create_augmentation("quantum", nonsense=1)


def test_runs_against_the_real_albumentations():
    assert A.__version__


# Hostile arguments used the way duck-typed code uses them (x.copy(), A.HorizontalFlip, ...).
HOSTILE_ERRORS = (TypeError, ValueError, AttributeError, IndexError, KeyError, OverflowError)


def test_hostile_arguments_never_crash():
    values = [
        None,
        0,
        -1,
        2**70,
        float("nan"),
        "",
        b"b",
        [],
        {},
        (),
        object(),
        np.zeros(()),
        np.zeros((2, 0)),
        np.array(["a", "b"]),
        np.ones((2, 2), dtype=object),
        [[1, 2], [3]],
    ]
    q = QuantumAugmentation(probability=1, random_seed=0)
    ca = ClassicalAugmentation()
    calls = [
        QuantumAugmentation,
        ClassicalAugmentation,
        HybridAugmentation,
        AugmentationPipeline,
        create_augmentation,
        q.apply,
        q._phase_shift,
        q._amplitude_noise,
        q._random_rotation,
        ca.apply,
        ca._build_pipeline,
        AugmentationPipeline([q]).apply,
    ]
    for f in calls:
        for v in values:
            for args in ((v,), (v, v)):
                try:
                    f(*args)
                except HOSTILE_ERRORS:
                    pass  # SystemError, MemoryError and the rest propagate: the faults this looks for


def test_shared_generator_across_threads():
    import threading

    q = QuantumAugmentation(probability=1, random_seed=0)
    x = np.random.rand(200, 16)
    outs = []

    def work():
        for _ in range(10):
            outs.append(q.apply(x))

    ts = [threading.Thread(target=work) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert len(outs) == 40 and all(np.allclose(np.linalg.norm(o, axis=1), 1) for o in outs)
