import logging
import sys
import types

import numpy as np
import pytest

from lumora.data.preprocessing import DataSplitter, NormalizationMethod, QuantumPreprocessor

X = np.array([[1.0, 5.0, -2.0], [3.0, 5.0, 0.0], [7.0, 5.0, 4.0], [9.0, 5.0, 10.0]])


def test_enum_and_constructor(caplog):
    assert [m.value for m in NormalizationMethod] == ["minmax", "zscore", "l1", "l2", "robust"]
    assert not isinstance(NormalizationMethod.L1, str)
    with caplog.at_level(logging.INFO, logger="lumora.data.preprocessing"):
        p = QuantumPreprocessor()
    assert "Initialized QuantumPreprocessor: minmax, range=(0.0, 1.0), clip_outliers=False" in caplog.text
    q = QuantumPreprocessor("zscore", [0, 1], 1, 2)
    assert (q.method, q.feature_range, q.clip_outliers, q.outlier_std) == (
        NormalizationMethod.ZSCORE,
        (0.0, 1.0),
        True,
        2.0,
    )
    assert p._fitted is False and p._params == {}


@pytest.mark.parametrize(
    "kw, exc",
    [
        (dict(method=NormalizationMethod.ZSCORE), TypeError),
        (dict(method=None), TypeError),
        (dict(method="MINMAX"), ValueError),
        (dict(feature_range=(0, 1, 2)), TypeError),
        (dict(feature_range=5), TypeError),
        (dict(feature_range=("a", 1)), TypeError),
        (dict(outlier_std="x"), TypeError),
    ],
)
def test_constructor_refusals(kw, exc):
    with pytest.raises(exc):
        QuantumPreprocessor(**kw)


def test_methods_against_numpy():
    mm = QuantumPreprocessor(feature_range=(-1, 1)).fit_transform(X)
    lo, hi = X.min(0), X.max(0)
    rng = np.where(hi - lo == 0, 1.0, hi - lo)
    np.testing.assert_allclose(mm, (X - lo) / rng * 2 - 1)
    assert np.all(mm[:, 1] == -1.0)  # a constant column maps to the lower end
    z = QuantumPreprocessor("zscore").fit_transform(X)
    np.testing.assert_allclose(z, QuantumPreprocessor.standardize(X))
    assert np.all(z[:, 1] == 0)
    r = QuantumPreprocessor("robust").fit_transform(X)
    q75, q25 = np.percentile(X, [75, 25], axis=0)
    iqr = np.where(q75 - q25 == 0, 1.0, q75 - q25)
    np.testing.assert_allclose(r, (X - np.median(X, 0)) / iqr)
    rows = np.vstack([X, np.zeros(3)])
    l1 = QuantumPreprocessor("l1").transform(rows)  # no fit needed
    np.testing.assert_allclose(l1[:-1], X / np.abs(X).sum(1, keepdims=True))
    assert np.all(l1[-1] == 0)
    l2 = QuantumPreprocessor("l2").transform(rows)
    np.testing.assert_allclose(np.linalg.norm(l2[:-1], axis=1), 1.0)
    # a reversed range maps minima to 1.0; new data beyond the fit leaves the range
    rev = QuantumPreprocessor(feature_range=(1, 0)).fit(X)
    assert rev.transform(X)[0, 0] == 1.0
    assert rev.transform(np.array([[100.0, 5.0, 0.0]]))[0, 0] < 0


def test_fit_and_transform_errors(caplog):
    with pytest.raises(ValueError, match=r"Data must be 2D, got shape \(5,\)"):
        QuantumPreprocessor().fit(np.arange(5.0))
    for m in ("minmax", "zscore", "robust"):
        with pytest.raises(RuntimeError, match="Preprocessor must be fitted before transform"):
            QuantumPreprocessor(m).transform(X)
    p = QuantumPreprocessor().fit(X)
    p.method = "minmax"
    with pytest.raises(ValueError, match="Unsupported method: minmax"):
        p.transform(X)
    with caplog.at_level(logging.INFO, logger="lumora.data.preprocessing"):
        assert QuantumPreprocessor("l2").fit(X)._fitted is True
    assert "Fitted preprocessor on data with shape (4, 3)" in caplog.text


def test_clipping():
    data = np.random.RandomState(0).normal(size=(200, 3))
    data[0] = 50.0
    z = QuantumPreprocessor("zscore", clip_outliers=True, outlier_std=2.0).fit_transform(data)
    assert np.abs(z).max() <= 2.0 + 1e-12
    # bounds come from the fitted data: one row's result does not depend on its batch
    p = QuantumPreprocessor("minmax", clip_outliers=True).fit(data)
    single = p.transform(data[:1])
    np.testing.assert_allclose(single, p.transform(data)[:1])
    hi = np.percentile(data, 99, axis=0)
    np.testing.assert_allclose(single, p._normalize_minmax(hi[None, :]))
    # unfitted l2 clips by its own batch; a single row passes unchanged
    row = np.array([[3.0, 4.0]])
    np.testing.assert_allclose(QuantumPreprocessor("l2", clip_outliers=True).transform(row), [[0.6, 0.8]])


def test_static_conveniences(monkeypatch):
    n = QuantumPreprocessor.normalize(X)
    np.testing.assert_allclose(n, QuantumPreprocessor().fit_transform(X))
    assert n[:, 0].min() == 0.0 and n[:, 0].max() == 1.0
    seen = {}

    class Reducer:
        def __init__(self, **kw):
            seen["reducer"] = kw

        def fit_transform(self, data):
            return "reduced"

    class Adapter:
        def __init__(self, **kw):
            seen["adapter"] = kw

        def validate(self, data):
            return seen.get("result", (True, "ok"))

    fake = types.ModuleType("lumora.data.adapters")
    fake.DimensionReducer, fake.QuantumDataAdapter = Reducer, Adapter
    monkeypatch.setitem(sys.modules, "lumora.data.adapters", fake)
    assert QuantumPreprocessor.reduce_dimensions(X, 2.9) == "reduced"
    assert seen["reducer"] == {"method": "pca", "target_dim": 2}
    assert QuantumPreprocessor.validate_for_quantum(X, True, encoding="angle") == (True, "ok")
    assert seen["adapter"] == {"n_qubits": 1, "encoding": "angle"}
    seen["result"] = [True, "ok"]
    with pytest.raises(TypeError):
        QuantumPreprocessor.validate_for_quantum(X, 2)
    with pytest.raises(TypeError, match="n_qubits"):
        QuantumPreprocessor.validate_for_quantum(X, None)
    monkeypatch.setitem(sys.modules, "lumora.data.adapters", None)
    with pytest.raises(ImportError):
        QuantumPreprocessor.reduce_dimensions(X, 2)


def test_real_adapters():
    from lumora.data.adapters import DimensionReducer, QuantumDataAdapter

    data = np.random.RandomState(1).normal(size=(30, 5))
    red = QuantumPreprocessor.reduce_dimensions(data, 2)
    assert red.shape == (30, 2)
    np.testing.assert_allclose(
        np.abs(red[:, 0]).sum(), np.abs((data - data.mean(0)) @ np.linalg.svd(data - data.mean(0))[2][0]).sum()
    )
    assert DimensionReducer("random", 3).fit_transform(data).shape == (30, 3)
    assert QuantumPreprocessor.validate_for_quantum(data, 3)[0] is True
    assert QuantumPreprocessor.validate_for_quantum(data, 2)[0] is False
    assert QuantumPreprocessor.validate_for_quantum(np.zeros((2, 4)), 2)[0] is False
    assert QuantumPreprocessor.validate_for_quantum(data, 5, "angle")[0] is True
    assert QuantumDataAdapter(2, "angle").validate(np.array([[np.nan, 1.0]]))[0] is False
    # a huge qubit count answers at once (2**n_qubits alone took minutes)
    assert QuantumPreprocessor.validate_for_quantum(data, 2**31)[0] is True
    assert QuantumDataAdapter(-1).validate(data)[0] is False


# ---------------------------------------------------------------- DataSplitter


@pytest.mark.parametrize("n, sizes", [(100, (70, 15, 15)), (10, (7, 1, 2)), (33, (23, 4, 6)), (0, (0, 0, 0))])
def test_default_split_sizes(n, sizes):
    x = np.arange(n)
    out = DataSplitter().split(x, x * 10)
    assert list(out) == ["train", "val", "test"]
    assert tuple(len(v[0]) for v in out.values()) == sizes
    if n:
        assert sorted(np.concatenate([v[0] for v in out.values()])) == list(range(n))
        for xs, ys in out.values():
            np.testing.assert_array_equal(ys, xs * 10)


def test_split_matches_numpy_and_repeats(caplog):
    x = np.arange(10)
    with caplog.at_level(logging.INFO, logger="lumora.data.preprocessing"):
        s = DataSplitter(random_seed=3.7)
        a, b = s.split(x, x), s.split(x, x)
    assert (
        "Initialized DataSplitter: {'train': 0.7, 'val': 0.15, 'test': 0.15}, shuffle=True, stratify=False"
        in caplog.text
    )
    assert "Split 10 samples into: train=7, val=1, test=2" in caplog.text
    idx = np.arange(10)
    np.random.RandomState(3).shuffle(idx)
    np.testing.assert_array_equal(a["train"][0], idx[:7])
    np.testing.assert_array_equal(a["test"][0], b["test"][0])
    c = DataSplitter.train_val_test_split(x, x, random_seed=3)
    np.testing.assert_array_equal(c["val"][1], a["val"][1])


def test_split_ratio_order_and_errors():
    x = np.arange(10)
    out = DataSplitter(split_ratio={"test": 0.2, "train": 0.8}, shuffle=False).split(x, x)
    assert list(out) == ["train", "test"]
    assert list(out["test"][0]) == [0, 1] and len(out["train"][0]) == 8
    out = DataSplitter(split_ratio={"train": 0.5, "val": 0.0, "extra": 0.5}, shuffle=False).split(x, x)
    assert len(out["train"][0]) == 5 and len(out["val"][0]) == 0
    with pytest.raises(ValueError, match="Split ratios must sum to 1.0, got 0.5"):
        DataSplitter(split_ratio={"train": 0.5})
    with pytest.raises(ValueError, match="negative"):
        DataSplitter(split_ratio={"train": 1.2, "test": -0.2})
    with pytest.raises(TypeError, match="split_ratio"):
        DataSplitter(split_ratio=[("train", 1.0)])
    with pytest.raises(ValueError, match="x_data and y_data must have same length: 10 vs 9"):
        DataSplitter().split(x, x[:9])


def test_stratified_split_keeps_class_shares():
    y = np.array([0] * 60 + [1] * 30 + [2] * 10)
    x = np.arange(100)
    out = DataSplitter(stratify=True, random_seed=1).split(x, y)
    want = {"train": [42, 21, 7], "val": [9, 4, 1], "test": [9, 5, 2]}
    for name, counts in want.items():
        assert list(np.bincount(out[name][1], minlength=3)) == counts
    assert sorted(np.concatenate([v[0] for v in out.values()])) == list(range(100))
    # the grouped permutation itself stays as the class blocks
    rng = np.random.RandomState(1)
    blocks = DataSplitter()._stratified_shuffle(y, rng)
    assert list(y[blocks]) == sorted(y)
    # stratify without shuffle keeps the natural order
    plain = DataSplitter(shuffle=False, stratify=True).split(x, y)
    assert list(plain["train"][0]) == list(range(70))


def test_k_fold_and_time_series(caplog):
    x = np.arange(10)
    with caplog.at_level(logging.INFO, logger="lumora.data.preprocessing"):
        folds = DataSplitter.k_fold_split(x, x * 2, 3, shuffle=False)
        ts = DataSplitter.time_series_split(x, x, 4)
    assert [len(v[0]) for _, v in folds] == [3, 3, 4]
    for (tx, ty), (vx, vy) in folds:
        assert sorted(np.concatenate([tx, vx])) == list(range(10))
        np.testing.assert_array_equal(ty, tx * 2)
    assert "Created 3-fold split with ~3 samples per fold" in caplog.text
    assert [(len(t[0]), list(v[0])) for t, v in ts] == [(2, [2, 3]), (4, [4, 5]), (6, [6, 7]), (8, [8, 9])]
    assert "Created 4 time-series splits with validation size 2" in caplog.text
    assert np.shares_memory(ts[0][0][0], x)
    assert DataSplitter.time_series_split(x, x, 0) == []
    assert all(len(t[0]) == 0 for t, _ in DataSplitter.time_series_split(x[:3], x[:3], 4))
    with pytest.raises(ZeroDivisionError):
        DataSplitter.time_series_split(x, x, -1)
    shuffled = DataSplitter.k_fold_split(x, x, 5, random_seed=2)
    idx = np.arange(10)
    np.random.RandomState(2).shuffle(idx)
    np.testing.assert_array_equal(shuffled[0][1][0], idx[:2])


@pytest.mark.parametrize("k", [0, 1, 11, -3])
def test_k_fold_refuses_degenerate_folds(k):
    with pytest.raises(ValueError, match="n_splits"):
        DataSplitter.k_fold_split(np.arange(10), np.arange(10), k)
