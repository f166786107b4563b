import numpy as np

from lumora.data.generators import InfiniteDataGenerator, QuantumDataGenerator, StreamingDataGenerator
from lumora.data.preprocessing import DataSplitter, QuantumPreprocessor


def test_file_to_split_to_preprocessed_batches(tmp_path):
    rs = np.random.RandomState(0)
    y = np.repeat([0, 1, 2], [120, 60, 20])
    x = rs.normal(size=(200, 4)) + y[:, None]
    path = tmp_path / "set.npz"
    np.savez(path, x=x, y=y)
    with np.load(path) as f:
        xs, ys = f["x"], f["y"]

    parts = DataSplitter(stratify=True).split(xs, ys)
    for name, (px, py) in parts.items():
        shares = np.bincount(py, minlength=3) / len(py)
        np.testing.assert_allclose(shares, [0.6, 0.3, 0.1], atol=0.04, err_msg=name)

    tx, ty = parts["train"]
    pre = QuantumPreprocessor("zscore").fit(tx)
    gen = QuantumDataGenerator(tx, ty, 16, preprocessing=pre.transform)
    inf = InfiniteDataGenerator(gen)
    per_epoch = len(gen)
    for _ in range(3):
        seen = []
        for _ in range(per_epoch):
            bx, by = next(inf)
            seen.append(by)
            assert bx.shape[1] == 4
        epoch = np.concatenate(seen)
        assert sorted(epoch) == sorted(ty)
    np.testing.assert_allclose(pre.transform(tx).mean(0), 0, atol=1e-12)

    stream = StreamingDataGenerator(str(path), 32, 50)
    rows = np.concatenate([b[0] for b in stream])
    assert len(rows) == 200
    assert sorted(map(tuple, rows)) == sorted(map(tuple, x))
