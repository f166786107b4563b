import logging
import sys

import numpy as np
import pytest

from lumora.data.generators import (
    BalancedBatchGenerator,
    InfiniteDataGenerator,
    QuantumDataGenerator,
    StreamingDataGenerator,
    create_data_generator,
)


def data(n=100, f=2):
    return np.arange(n * f, dtype=float).reshape(n, f), np.arange(n)


def expected_qdg_stream(n, bs, seed, rewinds):
    """Batches of labels rebuilt with numpy: one shuffle at construction, one per rewind."""
    rng = np.random.RandomState(seed)
    idx = np.arange(n)
    rng.shuffle(idx)
    for _ in range(rewinds):
        rng.shuffle(idx)
    return [idx[i : i + bs] for i in range(0, n, bs)]


def test_in_memory_epochs_match_numpy_stream():
    x, y = data()
    gen = QuantumDataGenerator(x, y, 32, random_seed=7)
    assert len(gen) == 4
    first = list(gen)  # __iter__ shuffles once more
    want = expected_qdg_stream(100, 32, 7, 1)
    assert [len(b[1]) for b in first] == [32, 32, 32, 4]
    for (xb, yb), w in zip(first, want):
        np.testing.assert_array_equal(yb, w)
        np.testing.assert_array_equal(xb, x[w])
    with pytest.raises(StopIteration) as e1:
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)
    assert e1.value.args == ()
    gen.on_epoch_end()
    np.testing.assert_array_equal(next(gen)[1], expected_qdg_stream(100, 32, 7, 2)[0])


def test_in_memory_unshuffled_hooks_and_retry():
    x, y = data(10)
    calls = []

    def aug(b):
        calls.append("aug")
        return b + 1000

    def pre(b):
        calls.append("pre")
        if len(calls) == 2 and not hasattr(pre, "failed"):
            pre.failed = True
            raise RuntimeError("boom")
        return b * 2

    gen = QuantumDataGenerator(x, y, 4, shuffle=False, augmentation=aug, preprocessing=pre)
    with pytest.raises(RuntimeError):
        next(gen)
    xb, yb = next(gen)  # the failed batch is built again
    np.testing.assert_array_equal(yb, [0, 1, 2, 3])
    np.testing.assert_array_equal(xb, (x[:4] + 1000) * 2)
    assert calls == ["aug", "pre", "aug", "pre"]
    assert x[0, 0] == 0  # the stored data is untouched


@pytest.mark.parametrize(
    "kw, exc, text",
    [
        (dict(batch_size=0), ZeroDivisionError, None),
        (dict(batch_size=-1), ValueError, "batch_size"),
        (dict(random_seed=None), TypeError, "Argument 'random_seed' has incorrect type (expected int, got NoneType)"),
        (dict(batch_size="3"), TypeError, "Argument 'batch_size'"),
    ],
)
def test_in_memory_argument_errors(kw, exc, text):
    x, y = data(10)
    with pytest.raises(exc) as e:
        QuantumDataGenerator(x, y, **kw)
    if text:
        assert text in str(e.value)


def test_in_memory_length_mismatch_and_small_cases(caplog):
    with pytest.raises(ValueError, match="x_data and y_data must have same length: 10 vs 12"):
        QuantumDataGenerator(np.zeros((10, 1)), np.zeros(12))
    with caplog.at_level(logging.INFO, logger="lumora.data.generators"):
        gen = QuantumDataGenerator(np.zeros((5, 1)), np.arange(5), 2.9, shuffle=False)  # noqa: F841  (constructed for its log line)
    assert "Initialized QuantumDataGenerator: 5 samples, 3 batches of size 2" in caplog.text
    empty = QuantumDataGenerator(np.zeros((0, 1)), np.zeros(0))
    assert len(empty) == 0
    with pytest.raises(StopIteration):
        next(empty)
    one = QuantumDataGenerator(np.zeros((5, 1)), np.arange(5), 50)
    assert sorted(next(one)[1]) == list(range(5))


def test_infinite_restarts_across_epochs():
    x, y = data()
    base = QuantumDataGenerator(x, y, 32, random_seed=3)
    inf = InfiniteDataGenerator(base)
    assert iter(inf) is inf
    sizes = [len(next(inf)[1]) for _ in range(8)]
    assert sizes == [32, 32, 32, 4, 32, 32, 32, 4]
    # construction: iter (1 shuffle); restart: on_epoch_end + iter (2 shuffles)
    rng = np.random.RandomState(3)
    idx = np.arange(100)
    for _ in range(4):
        rng.shuffle(idx)
    inf2 = InfiniteDataGenerator(QuantumDataGenerator(x, y, 32, random_seed=3))
    for _ in range(4):
        next(inf2)
    np.testing.assert_array_equal(next(inf2)[1], idx[:32])


def test_infinite_edges():
    with pytest.raises(StopIteration):
        next(InfiniteDataGenerator(QuantumDataGenerator(np.zeros((0, 1)), np.zeros(0))))
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        next(InfiniteDataGenerator([[1, 2]]))
    with pytest.raises(TypeError):
        InfiniteDataGenerator(5)
    x, y = data(6)
    inf = InfiniteDataGenerator(QuantumDataGenerator(x, y, 4, shuffle=False), shuffle_on_reset=False)
    got = [list(next(inf)[1]) for _ in range(4)]
    assert got == [[0, 1, 2, 3], [4, 5], [0, 1, 2, 3], [4, 5]]
    inf.iterator = 3  # a broken iterator attribute must not crash
    with pytest.raises(TypeError):
        next(inf)


def test_balanced_unshuffled_sequence():
    y = np.array([0] * 10 + [1] * 4)
    gen = BalancedBatchGenerator(np.arange(14)[:, None], y, 4, shuffle=False)
    assert (gen.samples_per_class, gen.remainder, len(gen)) == (2, 0, 2)
    b1, b2 = next(gen), next(gen)
    assert list(b1[0][:, 0]) == [0, 1, 10, 11] and list(b2[0][:, 0]) == [2, 3, 12, 13]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(gen)
    iter(gen)
    assert list(next(gen)[0][:, 0]) == [0, 1, 10, 11]


@pytest.mark.parametrize(
    "sizes, bs, want_batches",
    [
        ((10, 10), 5, [5, 5, 5]),
        ((8, 8), 5, [5, 5, 4]),
        ((7,), 3, [3, 3]),
    ],
)
def test_balanced_len_matches_pass(sizes, bs, want_batches):
    y = np.concatenate([np.full(s, i) for i, s in enumerate(sizes)])
    gen = BalancedBatchGenerator(np.zeros((len(y), 1)), y, bs, shuffle=False)
    got = [len(b[1]) for b in gen]
    assert got == want_batches
    assert len(gen) == len(want_batches)


def test_balanced_shuffled_matches_numpy_and_strings(caplog):
    y = np.array(["b", "a", "c"] * 12)
    with caplog.at_level(logging.INFO, logger="lumora.data.generators"):
        gen = BalancedBatchGenerator(np.arange(36), y, 32, random_seed=5)
    assert "Initialized BalancedBatchGenerator: 3 classes, 10 samples per class per batch" in caplog.text
    assert list(gen.classes) == ["a", "b", "c"]
    rng = np.random.RandomState(5)
    per = {c: np.where(y == c)[0] for c in ["a", "b", "c"]}
    for c in ["a", "b", "c"]:
        rng.shuffle(per[c])
    want = list(per["a"][:11]) + list(per["b"][:11]) + list(per["c"][:10])
    rng.shuffle(want)
    xb, yb = next(gen)
    np.testing.assert_array_equal(xb, want)
    np.testing.assert_array_equal(yb, y[want])


@pytest.mark.parametrize(
    "y, bs, exc",
    [
        (np.array([0, 1, 2] * 3), 2, ZeroDivisionError),
        (np.array([], dtype=int), 4, ZeroDivisionError),
        (np.array([0, 1] * 3), -2, ValueError),
    ],
)
def test_balanced_errors(y, bs, exc):
    with pytest.raises(exc):
        BalancedBatchGenerator(np.zeros((len(y), 1)), y, bs)


def test_factory():
    x, y = data(40)
    gen = create_data_generator(x, y)
    assert type(gen) is QuantumDataGenerator and gen.batch_size == 32
    bal = create_data_generator(x, y % 2, 4, "balanced", random_seed=7, shuffle=False)
    assert type(bal) is BalancedBatchGenerator and bal.shuffle is False
    assert type(create_data_generator(x, y, 8, "infinite")) is InfiniteDataGenerator
    with pytest.raises(
        ValueError, match=r"Unsupported generator type: Balanced \. Use 'standard', 'balanced', or 'infinite'"
    ):
        create_data_generator(x, y, 4, "Balanced ")
    with pytest.raises(TypeError, match="expected str, got NoneType"):
        create_data_generator(x, y, 4, None)
    with pytest.raises(TypeError):
        create_data_generator(x, y % 2, 4, "balanced", augmentation=abs)
    with pytest.raises(TypeError):
        create_data_generator(x, y, 4, "infinite", shuffle_on_reset=False)


# ---------------------------------------------------------------- streaming


@pytest.fixture
def npz_25k(tmp_path):
    x = np.arange(25000 * 3, dtype=np.float32).reshape(25000, 3)
    y = np.arange(25000, dtype=np.int64)
    p = tmp_path / "d.npz"
    np.savez(p, x=x, y=y, other=np.zeros(2))
    return str(p), x, y


def test_streaming_25k_batches_and_logs(npz_25k, caplog):
    path, x, y = npz_25k
    with caplog.at_level(logging.DEBUG, logger="lumora.data.generators"):
        gen = StreamingDataGenerator(path, 32, 10000, shuffle=False)
        batches = list(gen)
    assert "Initialized StreamingDataGenerator: 25000 samples, 3 chunks of size 10000" in caplog.text
    for line in (
        "Loaded chunk 0: samples 0-10000",
        "Loaded chunk 1: samples 10000-20000",
        "Loaded chunk 2: samples 20000-25000",
    ):
        assert line in caplog.text
    assert len(batches) == 783
    sizes = [len(b[0]) for b in batches]
    assert sizes[312] == 16 and sizes[625] == 16 and sizes[-1] == 8
    np.testing.assert_array_equal(np.concatenate([b[0] for b in batches]), x)
    np.testing.assert_array_equal(np.concatenate([b[1] for b in batches]), y)
    with pytest.raises(StopIteration):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)


@pytest.mark.parametrize("saver", [np.savez, np.savez_compressed])
def test_streaming_shuffled_matches_global_permutations(tmp_path, saver):
    x = np.arange(50, dtype=np.int16).reshape(25, 2)
    y = np.arange(25) * 10
    p = tmp_path / "s.npz"
    saver(p, x=x, y=y)
    gen = StreamingDataGenerator(str(p), 4, 10)
    np.random.seed(11)
    got = list(gen)
    np.random.seed(11)
    want = []
    for s in (0, 10, 20):
        rows = np.arange(s, min(s + 10, 25))[np.random.permutation(min(10, 25 - s))]
        want += [rows[i : i + 4] for i in range(0, len(rows), 4)]
    assert len(got) == len(want)
    for (xb, yb), w in zip(got, want):
        np.testing.assert_array_equal(xb, x[w])
        np.testing.assert_array_equal(yb, y[w])
        assert xb.dtype == np.int16


def test_streaming_reset_midway_and_reads_rows_only(tmp_path):
    x = np.arange(30.0).reshape(15, 2)
    p = tmp_path / "r.npz"
    np.savez(p, x=x, y=np.arange(15))
    gen = StreamingDataGenerator(str(p), 2, 5, shuffle=False)
    for _ in range(4):
        next(gen)
    gen.reset()
    np.testing.assert_array_equal(next(gen)[1], [0, 1])
    xs, ys = gen._load_chunk(2)
    np.testing.assert_array_equal(xs, x[10:15])
    assert len(gen._load_chunk(7)[0]) == 0
    assert gen._get_dataset_size() == 15


@pytest.mark.parametrize("saver", [np.savez, np.savez_compressed])
@pytest.mark.parametrize("order", ["C", "F"])
def test_streaming_npz_rows_match_numpy(tmp_path, saver, order):
    x = np.asarray(np.arange(7 * 3 * 2, dtype=np.int32).reshape(7, 3, 2), order=order)
    y = np.asarray(np.arange(14.0).reshape(7, 2), order=order)
    p = tmp_path / "d.npz"
    saver(p, x=x, y=y)
    gen = StreamingDataGenerator(str(p), 2, 3, shuffle=False)
    assert gen._get_dataset_size() == 7
    for i in (0, 1, 2, 3, -1, -3):
        xs, ys = gen._load_chunk(i)
        np.testing.assert_array_equal(xs, x[i * 3 : min(i * 3 + 3, 7)])
        np.testing.assert_array_equal(ys, y[i * 3 : min(i * 3 + 3, 7)])
        assert xs.dtype == np.int32 and xs.shape[1:] == (3, 2)


def _npz_member(z, name, header, body):
    with z.open(name, "w", force_zip64=True) as f:
        np.lib.format.write_array_header_1_0(f, header)
        for part in body:
            f.write(part)


def test_streaming_npz_reads_headers_not_whole_members(tmp_path, monkeypatch):
    import zipfile

    p = tmp_path / "bomb.npz"
    n = 2**22  # 32 MiB of zeros in about 32 KiB
    with zipfile.ZipFile(p, "w", compression=zipfile.ZIP_DEFLATED) as z:
        _npz_member(
            z, "x.npy", {"descr": "<f8", "fortran_order": False, "shape": (n, 1)}, [b"\0" * (1 << 20)] * (n * 8 >> 20)
        )
        with z.open("y.npy", "w") as f:
            np.lib.format.write_array(f, np.arange(n, dtype=np.int8))
    inflated = []
    real_read = zipfile.ZipExtFile.read
    monkeypatch.setattr(
        zipfile.ZipExtFile, "read", lambda self, k=-1: inflated.append(len(b := real_read(self, k))) or b
    )
    gen = StreamingDataGenerator(str(p), 2, 4, shuffle=False)
    assert gen.n_samples == n
    x, y = next(gen)
    assert x.tolist() == [[0.0], [0.0]] and y.tolist() == [0, 1]
    assert sum(inflated) < 1 << 20


@pytest.mark.parametrize("compression", ["stored", "deflated"])
def test_streaming_npz_member_shorter_than_its_header_is_refused(tmp_path, compression):
    import zipfile

    p = tmp_path / "short.npz"
    with zipfile.ZipFile(p, "w", compression=getattr(zipfile, "ZIP_" + compression.upper())) as z:
        _npz_member(
            z, "x.npy", {"descr": "<f8", "fortran_order": False, "shape": (2**40,)}, [np.arange(10.0).tobytes()]
        )
    with pytest.raises(ValueError, match="fewer than its array header declares"):
        StreamingDataGenerator(str(p))


def test_streaming_npz_plain_member_is_served_as_bytes(tmp_path):
    import zipfile

    p = tmp_path / "raw.npz"
    with zipfile.ZipFile(p, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr("x", b"abcdefgh")
        z.writestr("y", b"01234567")
    gen = StreamingDataGenerator(str(p), 3, 5, shuffle=False)
    assert gen.n_samples == 8
    assert [b[0] for b in gen] == [b"abc", b"de", b"fgh"]


def test_streaming_hdf5(tmp_path):
    h5py = pytest.importorskip("h5py")
    p = tmp_path / "d.h5"
    with h5py.File(p, "w") as f:
        f["x"] = np.arange(20.0).reshape(10, 2)
        f["y"] = np.arange(10)
    gen = StreamingDataGenerator(str(p), 3, 4, shuffle=False)
    assert gen.file_format == "hdf5"
    assert [list(b[1]) for b in gen] == [[0, 1, 2], [3], [4, 5, 6], [7], [8, 9]]


def _h5_outside(h5py, tmp_path, how):
    """A data file whose `x` (or `y`) reaches bytes outside it; the secret is
    a plain file and an HDF5 file next to the data folder."""
    secret = tmp_path / "secret.bin"
    secret.write_bytes(b"SECRET" * 4)
    other = tmp_path / "other.h5"
    with h5py.File(other, "w") as f:
        f["x"] = np.frombuffer(b"SECRET" * 4, dtype="u1")
        f.create_group("g")["x"] = np.arange(24)
    (tmp_path / "data").mkdir()
    p = tmp_path / "data" / "d.h5"
    with h5py.File(p, "w") as f:
        key = "y" if how.endswith("labels") else "x"
        f[{"x": "y", "y": "x"}[key]] = np.arange(24)
        if how.startswith("external storage"):
            f.create_dataset(key, shape=(24,), dtype="u1", external=[(str(secret), 0, 24)])
        elif how == "external link":
            f[key] = h5py.ExternalLink(str(other), "/x")
        elif how == "soft link to an external link":
            f["ext"] = h5py.ExternalLink(str(other), "/x")
            f[key] = h5py.SoftLink("/ext")
        elif how == "external group":
            f["grp"] = h5py.ExternalLink(str(other), "/g")
        elif how == "virtual":
            layout = h5py.VirtualLayout(shape=(24,), dtype="u1")
            layout[:] = h5py.VirtualSource(str(other), "x", shape=(24,))
            f.create_virtual_dataset(key, layout)
        elif how == "soft link loop":
            f["a"] = h5py.SoftLink("/b")
            f["b"] = h5py.SoftLink("/a")
            f[key] = h5py.SoftLink("/a")
    return str(p)


@pytest.mark.parametrize(
    "how, key, why",
    [
        ("external storage", "x", "stores its data in external files"),
        ("external storage of labels", "x", "stores its data in external files"),
        ("external link", "x", "external link"),
        ("soft link to an external link", "x", "external link"),
        ("external group", "grp/x", "external link"),
        ("virtual", "x", "virtual dataset"),
        ("soft link loop", "x", "too many soft links"),
    ],
)
def test_streaming_hdf5_reads_nothing_outside_the_file(tmp_path, how, key, why):
    h5py = pytest.importorskip("h5py")
    path = _h5_outside(h5py, tmp_path, how)
    with pytest.raises(ValueError, match=why):
        StreamingDataGenerator(path, data_key=key)


def test_streaming_hdf5_follows_links_inside_the_file(tmp_path):
    h5py = pytest.importorskip("h5py")
    p = tmp_path / "d.h5"
    with h5py.File(p, "w") as f:
        f.create_group("g/h")["data"] = np.arange(12.0).reshape(6, 2)
        f["y"] = np.arange(6)
        f["x"] = h5py.SoftLink("/g/h/data")
        f["g/alias"] = h5py.SoftLink("h")
    for key in ("x", "/g/h/data", "g/alias/data", "g/./h//data"):
        gen = StreamingDataGenerator(str(p), 4, 4, shuffle=False, data_key=key)
        np.testing.assert_array_equal(np.concatenate([b[0] for b in gen]), np.arange(12.0).reshape(6, 2))
    with pytest.raises(KeyError):
        StreamingDataGenerator(str(p), data_key="g/missing")


def test_streaming_without_h5py(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "h5py", None)
    with pytest.raises(ImportError):
        StreamingDataGenerator(str(tmp_path / "d.hdf5"))


@pytest.mark.parametrize(
    "kw, exc, text",
    [
        (dict(data_path="d.NPZ"), ValueError, "Unsupported file format. Use .npz or .hdf5: d.NPZ"),
        (dict(data_path=None), TypeError, "Argument 'data_path' has incorrect type (expected str, got NoneType)"),
        (dict(batch_size=None), TypeError, "Argument 'batch_size'"),
        (dict(batch_size=0), ValueError, "batch_size"),
        (dict(chunk_size=0), ZeroDivisionError, None),
        (dict(data_key=b"x"), TypeError, "data_key"),
    ],
)
def test_streaming_argument_errors(tmp_path, kw, exc, text):
    p = tmp_path / "a.npz"
    np.savez(p, x=np.zeros((3, 1)), y=np.zeros(3))
    kw.setdefault("data_path", str(p))
    with pytest.raises(exc) as e:
        StreamingDataGenerator(**kw)
    if text:
        assert text in str(e.value)


def test_streaming_file_problems(tmp_path):
    p = tmp_path / "nolabels.npz"
    np.savez(p, x=np.zeros((3, 1)))
    gen = StreamingDataGenerator(str(p))
    for _ in range(2):
        with pytest.raises(KeyError):
            next(gen)
    short = tmp_path / "short.npz"
    np.savez(short, x=np.zeros((5, 1)), y=np.zeros(3))
    with pytest.raises(ValueError, match="3 vs 5"):
        StreamingDataGenerator(str(short))
    obj = tmp_path / "obj.npz"
    np.savez(obj, x=np.array([{}, 1], dtype=object), y=np.zeros(2))
    with pytest.raises(ValueError):
        StreamingDataGenerator(str(obj))
    with pytest.raises(FileNotFoundError):
        StreamingDataGenerator(str(tmp_path / "missing.npz"))
    empty = tmp_path / "e.npz"
    np.savez(empty, x=np.zeros((0, 2)), y=np.zeros(0))
    with pytest.raises(StopIteration):
        next(StreamingDataGenerator(str(empty)))


def test_namespace_imports_no_heavy_packages():
    import subprocess

    code = (
        "import sys, lumora.data, lumora.data.generators, lumora.data.preprocessing; "
        "print('h5py' in sys.modules, 'albumentations' in sys.modules)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False"]
