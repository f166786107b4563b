"""Data pipeline: encoder, batch processor, aggregator, pipeline and factory."""

import subprocess
import sys

import numpy as np
import pytest

from lumora.workflows.flowrail import (
    BatchProcessor,
    DataPipeline,
    QuantumDataEncoder,
    ResultAggregator,
    create_flowrail,
)


def ident(x):
    return x


# ------------------------------------------------------------------ QuantumDataEncoder


def test_encoder_fresh_state():
    assert vars(QuantumDataEncoder(ident)) == {
        "encoding_function": ident,
        "normalization": "minmax",
        "_min": None,
        "_max": None,
        "_mean": None,
        "_std": None,
    }


@pytest.mark.parametrize(
    "normalization, fitted", [("minmax", False), ("standard", False), ("none", True), ("MinMax", True)]
)
def test_pass_through_returns_the_same_object(normalization, fitted):
    seen = []
    enc = QuantumDataEncoder(lambda d: seen.append(d) or "circuit", normalization)
    data = np.array([[1.0, 2.0], [3.0, 5.0]])
    if fitted:
        enc.fit(data)
        assert (enc._min, enc._max, enc._mean, enc._std) == (None, None, None, None)
    assert enc.normalize(data) is data
    assert enc(data) == "circuit" and seen[0] is data


def test_minmax_fit_and_constant_feature():
    enc = QuantumDataEncoder(ident)
    assert enc.fit(np.array([[0, 10], [2, 10], [4, 10]])) is None
    assert enc._min.tolist() == [0, 10] and enc._max.tolist() == [4, 10]
    assert enc.normalize(np.array([1, 10])).tolist() == [0.25, 0.0]
    assert enc.normalize(np.array([[4, 13]])).tolist() == [[1.0, 3.0]]  # constant feature: x - min
    assert enc._max.tolist() == [4, 10]  # the zero guard works on a copy


def test_standard_fit_and_zero_deviation():
    data = np.array([[1.0, 7.0], [3.0, 7.0], [8.0, 7.0]])
    enc = QuantumDataEncoder(ident, "standard")
    enc.fit(data)
    np.testing.assert_array_equal(enc._mean, data.mean(0))
    np.testing.assert_array_equal(enc._std, data.std(0))
    np.testing.assert_array_equal(enc.normalize(data), (data - data.mean(0)) / np.array([data.std(0)[0], 1.0]))
    assert enc._std[1] == 0.0 and enc._min is None
    enc.normalization = "minmax"
    assert enc.normalize(data) is data  # the other pair stays unfitted


def test_scalar_statistics_of_one_dimensional_data():
    enc = QuantumDataEncoder(ident)
    enc.fit(np.array([2.0, 4.0, 6.0]))
    assert enc.normalize(5.0) == 0.75
    np.testing.assert_array_equal(enc.normalize(np.array([2.0, 6.0])), [0.0, 1.0])
    enc.fit(np.array([3.0, 3.0]))
    assert enc.normalize(4.0) == 1.0 and enc._max == 3.0


def test_overridden_normalize_is_used_by_encode():
    class Doubling(QuantumDataEncoder):
        def normalize(self, data):
            return data * 2

    assert Doubling(ident)(np.array([1, 2])).tolist() == [2, 4]


# ------------------------------------------------------------------ BatchProcessor


def test_process_dataset_batches_in_order():
    sizes = []

    class Recording(BatchProcessor):
        def process_batch(self, data):
            sizes.append(len(data))
            return super().process_batch(data)

    bp = Recording(lambda x: x * 10, 32)
    out = bp.process_dataset(np.arange(70))
    assert sizes == [32, 32, 6] and out == [i * 10 for i in range(70)]
    assert bp(list(range(3))) == [0, 10, 20]
    assert BatchProcessor(lambda x: 1 / 0).process_dataset([]) == []


def test_rows_of_a_matrix_are_items():
    assert BatchProcessor(lambda r: float(r.sum()), 2).process_dataset(np.ones((5, 3))) == [3.0] * 5


@pytest.mark.parametrize("size", [0, -1, -100])
def test_batch_size_below_one_refused(size):
    calls = []
    bp = BatchProcessor(calls.append, size)
    for data in ([1, 2, 3], []):
        with pytest.raises(ValueError, match=f"^batch_size must be at least 1, got {size}$"):
            bp.process_dataset(data)
    assert calls == []


def test_batch_size_conversions_and_huge_batches():
    assert BatchProcessor(ident, 2.9).batch_size == 2 and BatchProcessor(ident, True).batch_size == 1
    with pytest.raises(TypeError, match=r"Argument 'batch_size' has incorrect type \(expected int, got str\)"):
        BatchProcessor(ident, "4")
    assert BatchProcessor(ident, 10**30).process_dataset([1, 2]) == [1, 2]


def test_call_requires_list_or_none():
    class Tuples(BatchProcessor):
        def process_dataset(self, dataset):
            return tuple(dataset)

    class Nothing(BatchProcessor):
        def process_dataset(self, dataset):
            return None

    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        Tuples(ident)([1])
    assert Nothing(ident)([1]) is None


def test_callable_failures_propagate():
    def qf(x):
        if x == 3:
            raise KeyError("three")
        return x

    with pytest.raises(KeyError):
        BatchProcessor(qf, 2).process_dataset(list(range(5)))


# ------------------------------------------------------------------ ResultAggregator


@pytest.mark.parametrize(
    "method, results, expected",
    [
        ("mean", [[1, 2], [3, 4]], [2, 3]),
        ("sum", [[1, 2], [3, 4]], [4, 6]),
        ("max", [[1, 2], [3, 4]], [3, 4]),
        ("vote", [1, 2, 2, 3], 2),
        ("vote", [1, 2], 1),
        ("vote", [[1, 5], [2, 5], [2, 4]], [2, 5]),
        ("mean", [0.5, 1.5], 1.0),
    ],
)
def test_aggregate_methods(method, results, expected):
    got = ResultAggregator(method)(results)
    assert np.asarray(got).tolist() == expected


def test_aggregate_empty_unknown_and_type_rules():
    empty = ResultAggregator("nonsense").aggregate([])
    assert empty.shape == (0,) and empty.dtype == np.float64
    with pytest.raises(ValueError, match="^Unknown aggregation method: nonsense$"):
        ResultAggregator("nonsense").aggregate([1])
    for bad in ((1, 2), None):
        with pytest.raises(TypeError, match=r"Argument 'results' has incorrect type \(expected list"):
            ResultAggregator().aggregate(bad)
    with pytest.raises(TypeError, match="Argument 'aggregation_method'"):
        ResultAggregator(None)
    with pytest.raises(ValueError):  # ragged results cannot be stacked
        ResultAggregator().aggregate([[1, 2], [3]])


def test_workflow_modules_import_no_optional_package():
    code = (
        "import sys, lumora.workflows, lumora.workflows.cyclewright, lumora.workflows.flowrail, "
        "lumora.workflows.recipebook; "
        "print(sorted(m for m in ('scipy', 'torch', 'tensorflow', 'albumentations', 'requests') if m in sys.modules))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_vote_imports_scipy_at_use(monkeypatch):
    monkeypatch.setitem(sys.modules, "scipy.stats", None)
    with pytest.raises(ImportError):
        ResultAggregator("vote")([1, 1])
    assert ResultAggregator("sum")([1, 1]) == 2


# ------------------------------------------------------------------ DataPipeline and factory


def test_pipeline_stages_and_order():
    calls = []
    enc = lambda x: calls.append(("enc", x)) or x + 100  # noqa: E731
    proc = lambda xs: calls.append(("proc", list(xs))) or [x * 2 for x in xs]  # noqa: E731
    agg = lambda rs: calls.append(("agg", rs)) or sum(rs)  # noqa: E731
    assert DataPipeline(enc, proc, agg).run(range(3)) == 606
    assert calls == [("enc", 0), ("enc", 1), ("enc", 2), ("proc", [100, 101, 102]), ("agg", [200, 202, 204])]
    data = object()
    assert DataPipeline()(data) is data
    assert DataPipeline(processor=len)(["a", "b"]) == 2


def test_factory():
    bare = create_flowrail()
    assert (bare.encoder, bare.processor) == (None, None) and bare.aggregator.aggregation_method == "mean"
    assert bare.run([1.0, 3.0]) == 2.0
    with pytest.raises(TypeError, match="Argument 'results'"):
        bare.run((1.0, 3.0))
    p = create_flowrail(ident, lambda c: c, "sum", 7)
    assert isinstance(p.encoder, QuantumDataEncoder) and p.encoder.normalization == "minmax"
    assert p.processor.batch_size == 7 and p.aggregator.aggregation_method == "sum"
    rows = np.array([[0.0, 4.0], [2.0, 8.0]])
    np.testing.assert_array_equal(p.run(rows), [2.0, 12.0])  # unfitted: rows pass through
    p.encoder.fit(rows)
    np.testing.assert_array_equal(p.run(rows), [1.0, 1.0])
    with pytest.raises(TypeError, match="Argument 'batch_size'"):
        create_flowrail(batch_size=None)
