"""CheckpointManager on the installed zarr (3.x); the same tests run again on
zarr 2.18 in a subprocess (test_zarr2_branch) over the small side environment
that scripts/env.sh installs next to the main one."""

import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from collections import OrderedDict
from pathlib import Path

import numpy as np
import pytest
import torch
import zarr
from support.zarr2 import run_on_zarr2

from lumora.storage.waymark import CheckpointManager

ZARR3 = int(zarr.__version__.split(".")[0]) >= 3
ROOT = Path(__file__).resolve().parents[2]
WARN = "\u26a0\ufe0f  "


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


@pytest.fixture
def mgr(tmp_path):
    return CheckpointManager(tmp_path / "ckpt")


def entries(m):
    return sorted(p.name for p in m.checkpoint_dir.iterdir() if p.name not in ("zarr.json", ".zgroup", ".zattrs"))


def trained():
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(4, 8), torch.nn.Tanh(), torch.nn.Linear(8, 2))
    opt = torch.optim.Adam(model.parameters(), lr=0.01)
    for _ in range(3):
        opt.zero_grad()
        model(torch.randn(16, 4)).pow(2).sum().backward()
        opt.step()
    return model, opt


def to_torch(x):
    if isinstance(x, dict):
        return {k: to_torch(v) for k, v in x.items()}
    if isinstance(x, (np.ndarray, np.generic)):
        return torch.as_tensor(np.asarray(x))
    return x


def test_store_follows_the_installed_zarr(mgr):
    assert mgr.is_zarr_v3 is ZARR3
    assert isinstance(mgr.root, zarr.Group) and mgr.checkpoint_dir.is_dir()
    assert (mgr.keep_last, mgr.compression, mgr.compression_level) == (5, "zstd", 3)


def test_model_and_adam_round_trip(mgr, capsys):
    model, opt = trained()
    meta = {"loss": np.float32(0.25), "n": np.int64(3), "tags": ("a", np.int8(1)), "epoch": 99}
    asyncio.run(mgr.save(10, dict(model.state_dict()), opt.state_dict(), meta))
    assert capsys.readouterr().out.startswith("\u2713 Checkpoint saved: epoch_0010 (")
    ck = asyncio.run(mgr.load(10))
    assert list(ck) == ["epoch", "model_state", "optimizer_state", "metadata"] and ck["epoch"] == 10
    assert list(ck["model_state"]) == list(model.state_dict())
    assert ck["metadata"]["loss"] == 0.25 and ck["metadata"]["n"] == 3 and ck["metadata"]["epoch"] == 99
    assert ck["metadata"]["tags"] == ["a", 1] and {"timestamp", "save_duration_ms"} <= set(ck["metadata"])
    assert set(ck["optimizer_state"]["state"]) == {0, 1, 2, 3}  # int keys restored

    model2, _ = trained()
    model2.load_state_dict(to_torch(ck["model_state"]))
    opt2 = torch.optim.Adam(model2.parameters(), lr=0.5)
    opt2.load_state_dict(to_torch(ck["optimizer_state"]))
    assert opt2.param_groups[0]["lr"] == 0.01
    x = torch.randn(5, 4)
    for m, o in ((model, opt), (model2, opt2)):  # the restored pair continues identically
        o.zero_grad()
        m(x).sum().backward()
        o.step()
    for a, b in zip(model.parameters(), model2.parameters()):
        assert torch.equal(a, b)


def test_values_and_replacement(mgr):
    mgr._save_sync(1, {"a": np.arange(6, dtype=np.float16).reshape(2, 3), "b": 3, "c": [1.5, 2.5], "d": True}, {}, None)
    ck = mgr._load_sync(1)
    a, b, c = ck["model_state"]["a"], ck["model_state"]["b"], ck["model_state"]["c"]
    assert a.dtype == np.float16 and a.shape == (2, 3)
    assert not isinstance(b, np.ndarray) and b == 3
    assert isinstance(c, np.ndarray) and c.tolist() == [1.5, 2.5]
    assert ck["optimizer_state"] == {}
    info = mgr.get_checkpoint_info(1)
    assert list(info) == ["epoch", "timestamp", "model_size_mb", "metadata"]
    assert info["model_size_mb"] == pytest.approx((12 + 8 + 16 + 1) / 1048576)
    mgr._save_sync(1, {"z": np.zeros(2)}, None, None)  # a second save replaces the first entirely
    assert list(mgr._load_sync(1)["model_state"]) == ["z"]
    mgr._save_sync(2, {}, None, None)
    assert mgr._load_sync(2)["model_state"] == {} and mgr.get_checkpoint_info(2)["model_size_mb"] == 0.0
    assert "optimizer" not in mgr.root["epoch_0002"]


def test_nested_states_and_json_leaves(mgr):
    state = {
        "layers": {0: {"w": np.ones(2)}, 1: {"w": np.zeros(2), "cfg": {"act": "relu"}}},
        "name": "net",
        "none": None,
        "ragged": [[1, 2], [3]],
        7: np.float64(2.0),
    }
    mgr._save_sync(1, dict(state), {"param_groups": [{"lr": 0.1, "betas": (0.9, 0.99), "params": [0, 1]}]}, None)
    ck = mgr._load_sync(1)
    ms = ck["model_state"]
    assert list(ms) == ["layers", "name", "none", "ragged", 7]
    assert ms["layers"][1]["cfg"] == {"act": "relu"} and ms["layers"][0]["w"].tolist() == [1, 1]
    assert (ms["name"], ms["none"], ms["ragged"], ms[7]) == ("net", None, [[1, 2], [3]], 2.0)
    assert ck["optimizer_state"]["param_groups"] == [{"lr": 0.1, "betas": [0.9, 0.99], "params": [0, 1]}]


@pytest.mark.parametrize("epoch, name", [(7, "epoch_0007"), (12345, "epoch_12345"), (-3, "epoch_-003")])
def test_group_names(mgr, epoch, name):
    mgr._save_sync(epoch, {"w": 1.0}, None, None)
    assert name in mgr.root and mgr.list_checkpoints() == [epoch]


def test_argument_rules(mgr):
    mgr._save_sync(10, {"w": 1.0}, None, None)
    assert mgr._load_sync(10.9)["epoch"] == 10
    with pytest.raises(TypeError, match="Argument 'epoch' has incorrect type"):
        mgr.load("10")
    with pytest.raises(TypeError, match="Argument 'model_state' has incorrect type"):
        mgr.save(1, OrderedDict(w=1.0))
    with pytest.raises(TypeError):
        mgr._save_sync(1, {"w": 1.0}, None)  # every parameter of the blocking form is required
    with pytest.raises(TypeError, match="compression"):
        CheckpointManager(mgr.checkpoint_dir, compression=None)
    for call in (lambda: mgr._load_sync(7), lambda: mgr.get_checkpoint_info(7), lambda: asyncio.run(mgr.load(7))):
        with pytest.raises(ValueError, match="^Checkpoint not found: epoch_0007$"):
            call()


def test_pruning(mgr, capsys):
    for e in range(1, 7):
        mgr._save_sync(e, {"w": float(e)}, None, None)
    assert mgr.list_checkpoints() == [2, 3, 4, 5, 6] and mgr.latest_checkpoint() == 6
    out = capsys.readouterr().out.splitlines()
    assert out[-2:][0] == "  Removed old checkpoint: epoch_0001" and out[-1].startswith(
        "\u2713 Checkpoint saved: epoch_0006"
    )
    mgr._save_sync(0, {"w": 0.0}, None, None)  # older than keep_last stored ones: its own prune removes it
    assert mgr.list_checkpoints() == [2, 3, 4, 5, 6]
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "  Removed old checkpoint: epoch_0000" and out[1].startswith("\u2713 Checkpoint saved: epoch_0000")
    mgr.keep_last = 0
    mgr._save_sync(9, {}, None, None)
    mgr._cleanup_old_checkpoints()
    assert len(mgr.list_checkpoints()) == 6
    mgr.keep_last = -2
    mgr._cleanup_old_checkpoints()
    assert mgr.list_checkpoints() == [4, 5, 6, 9]


@pytest.mark.parametrize(
    "order",
    [(5, 6, 7, 1), (7, 6, 5, 4, 3, 2, 1, 0), (0, 7, 1, 6, 2, 5, 3, 4), (5, 6, 7, 5, 1, 6)],
)
def test_any_save_order_keeps_the_newest(tmp_path, order):
    # concurrent saves land in any order: after each, only the newest keep_last remain
    m = CheckpointManager(tmp_path, keep_last=3)
    kept = []
    for e in order:
        m._save_sync(e, {"w": float(e)}, None, None)
        kept = sorted(set(kept) | {e})[-3:]
        assert m.list_checkpoints() == kept
    assert kept == sorted(set(order))[-3:]
    assert [m._load_sync(e)["model_state"]["w"] for e in kept] == kept


def test_listing_odd_names(mgr):
    assert mgr.latest_checkpoint() is None
    mgr.root.create_group("epoch_best")
    mgr.root.create_group("epoch_5")
    mgr.root.create_group("epoch_0008_old")
    mgr.root.create_group("other")
    mgr.root.create_group("epoch_0007")
    assert mgr.list_checkpoints() == [5, 7, 8]
    assert mgr.get_checkpoint_info(7)["timestamp"] is None
    mgr.keep_last = 1
    mgr._save_sync(9, {}, None, None)  # "epoch_best" breaks nothing; epoch_5 is not its rebuilt name
    assert mgr.list_checkpoints() == [5, 8, 9]
    with pytest.raises(ValueError):
        mgr._load_sync(5)


@pytest.mark.parametrize("key", ["", "a/b", ".", "..", "zarr.json", ".zgroup", ".zarray", ".zattrs", ".zmetadata"])
def test_unsafe_node_names_write_nothing(mgr, key):
    mgr._save_sync(1, {"w": 1.0}, None, None)
    before = entries(mgr)
    with pytest.raises(ValueError, match=repr(key).replace(".", r"\.")):
        mgr._save_sync(1, {"ok": 1.0, "nested": {key: 2.0}}, None, None)
    assert entries(mgr) == before and mgr._load_sync(1)["model_state"] == {"w": 1.0}


@pytest.mark.parametrize(
    "model, meta",
    [
        ({"w": object()}, None),
        ({"w": 1.0}, {"bad": object()}),
        ({"w": {"x": np.array([None])}}, None),
        ({1: 1.0, "1": 2.0}, None),
    ],
)
def test_unstorable_values_fail_before_writing(mgr, model, meta):
    mgr._save_sync(1, {"w": 1.0}, None, {"v": 1})
    with pytest.raises((TypeError, ValueError)):
        mgr._save_sync(1, model, None, meta)
    assert entries(mgr) == ["epoch_0001"] and mgr._load_sync(1)["metadata"]["v"] == 1


def _fail_on_call(monkeypatch, cls, name, n):
    real = getattr(cls, name)
    calls = []

    def failing(*a, **kw):
        calls.append(1)
        if len(calls) == n:
            raise OSError(28, "No space left on device")
        return real(*a, **kw)

    monkeypatch.setattr(cls, name, failing)


@pytest.mark.parametrize("where", ["array1", "chunk3", "group", "attrs"])
def test_failed_save_keeps_the_stored_checkpoint(mgr, monkeypatch, where):
    import numcodecs

    mgr._save_sync(4, {"a": np.ones(3), "b": np.ones(3), "c": np.ones(3)}, None, {"v": 1})
    if where == "array1":
        _fail_on_call(monkeypatch, zarr.Group, "create_array" if ZARR3 else "create", 1)
    elif where == "chunk3":

        class Failing(numcodecs.Blosc):
            pass

        _fail_on_call(monkeypatch, Failing, "encode", 3)
        monkeypatch.setattr(numcodecs, "Blosc", Failing)
    elif where == "group":
        _fail_on_call(monkeypatch, zarr.Group, "create_group", 3)
    else:
        _fail_on_call(monkeypatch, type(mgr.root.attrs), "update", 1)
    with pytest.raises(OSError):
        mgr._save_sync(4, {"a": np.zeros(3), "b": np.zeros(3), "c": np.zeros(3)}, {"s": {"m": np.zeros(1)}}, {"v": 2})
    monkeypatch.undo()
    assert entries(mgr) == ["epoch_0004"]  # no partial group left, nothing listed twice
    ck = CheckpointManager(mgr.checkpoint_dir)._load_sync(4)
    assert ck["metadata"]["v"] == 1 and ck["model_state"]["a"].tolist() == [1, 1, 1]


def test_half_done_swaps_are_finished_on_open(tmp_path, capsys):
    m = CheckpointManager(tmp_path, keep_last=0)
    m._save_sync(3, {"w": 3.0}, None, {"v": "old"})
    m._save_sync(5, {"w": 5.0}, None, {"v": "new"})
    d, pid = m.checkpoint_dir, dead_pid()
    # epoch 3: the new group was complete and ready when the process died
    shutil.copytree(d / "epoch_0005", d / f"ready-epoch_0003-{pid}x1")
    # epoch 5: moved aside by a resave that died before renaming its new group in
    shutil.copytree(d / "epoch_0003", d / f"ready-epoch_0005-{pid}x5")
    os.rename(d / "epoch_0005", d / f"replaced-epoch_0005-{pid}x2")
    # epoch 6: an unfinished group; epoch 7: one named with this process's number, which this
    # version never writes in that form (a restarted process 1 of a container meets its
    # predecessor's)
    shutil.copytree(d / "epoch_0003", d / f"partial-epoch_0006-{pid}x3")
    shutil.copytree(d / "epoch_0003", d / f"partial-epoch_0007-{os.getpid()}x4")
    capsys.readouterr()
    m2 = CheckpointManager(tmp_path)
    assert entries(m2) == ["epoch_0003", "epoch_0005"]
    assert m2.list_checkpoints() == [3, 5]
    assert m2._load_sync(3)["metadata"]["v"] == "new" and m2._load_sync(5)["model_state"]["w"] == 3.0
    out = capsys.readouterr().out
    assert "Completed interrupted checkpoint save: epoch_0003" in out
    assert "Completed interrupted checkpoint save: epoch_0005" in out


def test_large_arrays_are_plain_zarr_both_ways(mgr):
    # large arrays take the parallel chunk path: several chunks, a padded edge chunk, odd dtypes
    rng = np.random.default_rng(1)
    model = {
        "w": rng.standard_normal((1100, 1000)).astype(np.float32),
        "i": rng.integers(-9, 9, (3, 7, 70001), np.int16),
        "b": rng.random(2_500_000) < 0.5,
        "c": (rng.standard_normal(300_000) * 1j).astype(np.complex64),
    }
    mgr._save_sync(1, model, {"state": {0: {"m": rng.standard_normal(600_000)}}}, None)
    group = zarr.open_group(str(mgr.checkpoint_dir), mode="r")["epoch_0001"]
    for k, v in model.items():  # what plain zarr reads back
        assert np.array_equal(group["model"][k][...], v) and group["model"][k].dtype == v.dtype
    assert group["model"]["w"].nchunks > 1
    ck = mgr._load_sync(1)
    for k, v in model.items():
        assert np.array_equal(ck["model_state"][k], v) and ck["model_state"][k].dtype == v.dtype
    assert ck["optimizer_state"]["state"][0]["m"].shape == (600_000,)

    # arrays plain zarr wrote, on another chunk grid, with a chunk never written (fill value),
    # in a checkpoint made by plain zarr (no record of a save: every member is loaded)
    x = rng.standard_normal((900, 1300))
    y = np.full((700, 800), 2.5)
    y[:100, :100] = 0
    kw = dict(compressors=[mgr.compressor]) if ZARR3 else dict(compressor=mgr.compressor)
    root = zarr.open_group(str(mgr.checkpoint_dir), mode="a")
    m = root.create_group("epoch_0002").create_group("model")
    if ZARR3:
        m.create_array(name="x", data=x, chunks=(256, 300), overwrite=True, **kw)
        m.create_array(name="y", shape=y.shape, dtype=y.dtype, chunks=(100, 100), fill_value=2.5, **kw)[...] = y
    else:
        m.array("x", data=x, chunks=(256, 300), **kw)
        m.create("y", shape=y.shape, dtype=y.dtype, chunks=(100, 100), fill_value=2.5, **kw)[...] = y
    ms = mgr._load_sync(2)["model_state"]
    assert list(ms) == ["x", "y"] and np.array_equal(ms["x"], x) and np.array_equal(ms["y"], y)


def test_damaged_chunk_is_refused(mgr):
    mgr._save_sync(1, {"w": np.ones((1100, 1000))}, None, None)
    chunks = sorted(
        p
        for p in (mgr.checkpoint_dir / "epoch_0001" / "model" / "w").rglob("*")
        if p.is_file() and p.name not in ("zarr.json", ".zarray", ".zattrs")
    )
    blob = chunks[0].read_bytes()
    chunks[0].write_bytes(blob[:4] + (12345).to_bytes(4, "little") + blob[8:])  # the header lies about the size
    with pytest.raises(ValueError, match="damaged chunk"):
        mgr._load_sync(1)
    chunks[0].write_bytes(blob + b"x" * 5000)
    with pytest.raises(ValueError, match="damaged chunk"):
        mgr._load_sync(1)


LEFTOVERS = [(p, k) for p in ("partial-", "ready-", "replaced-", "removed-") for k in ("link", "file")]


@pytest.mark.parametrize("prefix, kind", LEFTOVERS + [("removed-", "dir")])
def test_leftovers_of_dead_processes_are_removed_without_following_links(tmp_path, prefix, kind):
    m = CheckpointManager(tmp_path / "ck", keep_last=0)
    m._save_sync(1, {"w": 1.0}, None, None)
    outside = tmp_path / "outside"
    shutil.copytree(m.checkpoint_dir / "epoch_0001", outside)  # a valid group: never adopted, never emptied
    before = sorted(p.relative_to(outside) for p in outside.rglob("*"))
    m._save_sync(3, {"w": 3.0}, None, None)
    entry = m.checkpoint_dir / f"{prefix}epoch_0003-{dead_pid()}x1"
    if kind == "link":
        entry.symlink_to(outside, target_is_directory=True)
    elif kind == "file":
        entry.write_bytes(b"x")
    else:
        shutil.copytree(outside, entry)
    m2 = CheckpointManager(m.checkpoint_dir)
    assert entries(m2) == ["epoch_0001", "epoch_0003"]
    assert sorted(p.relative_to(outside) for p in outside.rglob("*")) == before
    assert m2._load_sync(3)["model_state"] == {"w": 3.0}


def _drop(path):
    shutil.rmtree(path) if path.is_dir() else path.unlink()


@pytest.mark.parametrize(
    "member, named",
    [("model/a", "model/a is missing"), ("optimizer/s/m", "optimizer/s/m is missing")],
)
def test_checkpoint_with_lost_members_is_refused(mgr, member, named):
    mgr._save_sync(2, {"a": np.ones(3), "b": np.ones(3)}, {"s": {"m": np.ones(2)}}, None)
    _drop(mgr.checkpoint_dir / "epoch_0002" / member)
    with pytest.raises(ValueError, match=f"^Checkpoint epoch_0002 is incomplete: {named}$"):
        mgr._load_sync(2)


def _set_grid(array_dir, shape, chunks):
    meta = array_dir / ("zarr.json" if ZARR3 else ".zarray")
    doc = json.loads(meta.read_text())
    doc["shape"] = shape
    if ZARR3:
        doc["chunk_grid"]["configuration"]["chunk_shape"] = chunks
    else:
        doc["chunks"] = chunks
    meta.write_text(json.dumps(doc))


@pytest.mark.parametrize("shape, chunks", [([2**26], [1]), ([2**40, 2**30], [2**10, 2**10]), ([2**62], [2**40])])
def test_chunk_grids_that_cannot_be_right_are_refused_before_reading(mgr, shape, chunks):
    mgr._save_sync(1, {"ok": np.arange(3.0), "w": np.zeros(4)}, None, None)
    _set_grid(mgr.checkpoint_dir / "epoch_0001" / "model" / "w", shape, chunks)
    m = CheckpointManager(mgr.checkpoint_dir)
    t0 = time.monotonic()
    for call in (m._load_sync, m.get_checkpoint_info):
        with pytest.raises(ValueError, match=r"^Checkpoint array epoch_0001/model/w has a shape and chunk grid"):
            call(1)
    assert time.monotonic() - t0 < 20  # walking the grid would take minutes


def test_concurrent_saves_are_serialised(tmp_path):
    m = CheckpointManager(tmp_path, keep_last=3)

    async def main():
        await asyncio.gather(*(m.save(e, {"w": np.full(1000, e)}, None, None) for e in range(8)))

    asyncio.run(main())
    assert m.list_checkpoints() == [5, 6, 7]
    assert [m._load_sync(e)["model_state"]["w"][0] for e in (5, 6, 7)] == [5, 6, 7]


def test_compression_settings(tmp_path):
    m = CheckpointManager(tmp_path, compression="lz4", compression_level=1)
    m._save_sync(1, {"w": np.arange(100000, dtype=np.float32)}, None, None)
    assert m._load_sync(1)["model_state"]["w"][-1] == 99999
    assert sum(f.stat().st_size for f in tmp_path.rglob("*") if f.is_file()) < 400000


@pytest.mark.skipif(ZARR3, reason="zarr 3 has no pickle codec to write one with")
def test_foreign_arrays_that_could_run_code_are_not_loaded(mgr):
    import numcodecs

    g = mgr.root.create_group("epoch_0001").create_group("model")
    g.array("s", data=np.array([{"a": 1}], dtype=object), object_codec=numcodecs.Pickle())
    with pytest.raises(ValueError, match="not loaded"):
        mgr._load_sync(1)
    del g["s"]
    g.array("p", data=np.arange(3), filters=[numcodecs.Pickle()])
    with pytest.raises(ValueError, match="uses the codec pickle"):
        mgr._load_sync(1)


CHILD = textwrap.dedent("""
    import sys, numpy as np
    from lumora.storage.waymark import CheckpointManager
    m = CheckpointManager(sys.argv[1], keep_last=0)
    v = int(sys.argv[2])
    while True:
        e = v % 3
        m._save_sync(e, {"a": np.full(50000, v), "b": {"c": np.full(20000, v)}}, {"s": np.full(10, v)}, {"v": v})
        print("saved", e, flush=True)
        v += 1
""")


def test_killed_saves_lose_no_checkpoint(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    known, version = set(), 0
    for delay in (0.5, 0.8, 1.1, 0.3):
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, str(tmp_path), str(version)], stdout=subprocess.PIPE, text=True, env=env
        )
        deadline = time.monotonic() + delay
        for line in child.stdout:
            if line.startswith("saved"):
                known.add(int(line.split()[1]))
            if time.monotonic() > deadline:
                break
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        m = CheckpointManager(tmp_path, keep_last=0)
        assert set(m.list_checkpoints()) >= known  # nothing saved before is lost
        for e in m.list_checkpoints():
            ck = m._load_sync(e)
            v = ck["metadata"]["v"]
            assert v % 3 == e
            assert set(ck["model_state"]["a"].tolist()) == {v} and set(ck["model_state"]["b"]["c"].tolist()) == {v}
            assert ck["optimizer_state"]["s"].tolist() == [v] * 10
            version = max(version, v + 1)
        assert all(n.startswith("epoch_") or n.startswith("partial-") for n in entries(m))


PRUNER = textwrap.dedent("""
    import sys
    from lumora.storage.waymark import CheckpointManager
    m = CheckpointManager(sys.argv[1], keep_last=1)
    print("go", flush=True)
    m._cleanup_old_checkpoints()
    print("done", flush=True)
""")


def test_killed_prunes_leave_no_partial_checkpoint(tmp_path):
    store = CheckpointManager(tmp_path / "store", keep_last=0)
    for e in range(3):  # many small files, so that the kill lands inside a deletion
        store._save_sync(e, {f"a{i}": np.full(4, e) for i in range(60)}, None, None)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for n, delay in enumerate((0.0, 0.01, 0.03)):
        d = tmp_path / str(n)
        shutil.copytree(store.checkpoint_dir, d)
        child = subprocess.Popen([sys.executable, "-c", PRUNER, str(d)], stdout=subprocess.PIPE, text=True, env=env)
        assert child.stdout.readline() == "go\n"
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        m = CheckpointManager(d, keep_last=0)
        assert 2 in m.list_checkpoints()
        for e in m.list_checkpoints():
            assert len(m._load_sync(e)["model_state"]) == 60
        assert all(n.startswith("epoch_") for n in entries(m))


@pytest.mark.skipif(not ZARR3, reason="runs the zarr 2 side from the main environment")
def test_zarr2_branch():
    run_on_zarr2(__file__)


# ---------------------------------------------------------------- integrity: one save per load, checksums

BIG = (1100, 1000)  # float64: three chunks, the last one padded


def member_dir(m, epoch, member):
    return m.checkpoint_dir / f"epoch_{epoch:04d}" / member


def chunk_files(adir):
    return sorted(p for p in adir.rglob("*") if p.is_file() and p.name not in ("zarr.json", ".zarray", ".zattrs"))


def edit_meta(adir, edit):
    meta = adir / ("zarr.json" if ZARR3 else ".zarray")
    doc = json.loads(meta.read_text())
    edit(doc)
    meta.write_text(json.dumps(doc))


def attrs_of(path):
    if ZARR3:
        return json.loads((path / "zarr.json").read_text())["attributes"]
    return json.loads((path / ".zattrs").read_text())


def test_every_member_records_the_save_and_every_array_its_checksum(mgr):
    crc32c = pytest.importorskip("google_crc32c")
    rng = np.random.default_rng(3)
    w, i = rng.standard_normal(BIG), rng.integers(0, 9, (4, 5), dtype=np.int16)
    swapped = np.arange(6, dtype=">i4")  # zarr writes this one itself
    mgr._save_sync(1, {"w": w, "i": i, "s": 2.5, "b": swapped}, {"state": {0: {"m": np.ones(3)}}}, {"v": 1})
    ck = mgr._load_sync(1)
    assert set(ck["metadata"]) == {"epoch", "timestamp", "save_duration_ms", "v"}  # bookkeeping stays out
    model = member_dir(mgr, 1, "model")
    layout = attrs_of(model)["lumora_layout"]
    save = layout["save"]
    assert isinstance(save, str) and layout["optimizer"] is True and isinstance(layout["metadata_crc32c"], int)
    assert layout["path"] == "model"
    assert attrs_of(member_dir(mgr, 1, "optimizer/state/0"))["lumora_layout"]["save"] == save
    assert attrs_of(member_dir(mgr, 1, "optimizer/state/0"))["lumora_layout"]["path"] == "optimizer/state/0"
    for name, a in (("w", w), ("i", i), ("s", np.array(2.5)), ("b", swapped)):
        rec = attrs_of(model / name)["lumora_check"]
        le = np.ascontiguousarray(a, dtype=a.dtype.newbyteorder("<"))
        assert rec == {
            "save": save,
            "crc32c": crc32c.value(le.tobytes()),
            "dtype": le.dtype.str,
            "shape": list(a.shape),
            "path": f"model/{name}",
        }
    assert attrs_of(member_dir(mgr, 1, "optimizer/state/0/m"))["lumora_check"]["save"] == save
    group = zarr.open_group(str(mgr.checkpoint_dir), mode="r")["epoch_0001"]  # still plain zarr
    assert np.array_equal(group["model"]["w"][...], w) and np.array_equal(group["model"]["b"][...], swapped)
    assert np.array_equal(ck["model_state"]["b"], swapped) and len(chunk_files(model / "w")) == 3


def _flip_middle(p):
    b = bytearray(p.read_bytes())
    b[len(b) // 2] ^= 0x40
    p.write_bytes(bytes(b))


def _swap(p, q):
    a, b = p.read_bytes(), q.read_bytes()
    p.write_bytes(b)
    q.write_bytes(a)


def _typesize(p):
    b = bytearray(p.read_bytes())
    b[3] = 4
    p.write_bytes(bytes(b))


def _dtype_same_width(doc):
    doc.update(data_type="int64") if ZARR3 else doc.update(dtype="<i8")


def _big_endian(doc):
    if ZARR3:
        doc["codecs"][0]["configuration"] = {"endian": "big"}
    else:
        doc["dtype"] = ">f8"


def _separator(doc):
    if ZARR3:
        doc["chunk_key_encoding"] = {"name": "default", "configuration": {"separator": "."}}
    else:
        doc["dimension_separator"] = "/"


def _bytes_only(doc):
    doc.update(codecs=doc["codecs"][:1]) if ZARR3 else doc.update(compressor=None)


def _gzip(doc):
    if ZARR3:
        doc["codecs"][1] = {"name": "gzip", "configuration": {"level": 1}}
    else:
        doc["compressor"] = {"id": "gzip", "level": 1}


DAMAGE = {
    "chunk removed": (lambda c, a: c[1].unlink(), "is missing its chunk " + ("c/1/0" if ZARR3 else "1.0")),
    "chunks swapped": (lambda c, a: _swap(c[0], c[1]), "does not match the checksum"),
    "payload byte flipped": (lambda c, a: _flip_middle(c[0]), "does not match the checksum|damaged chunk"),
    "codec header typesize": (lambda c, a: _typesize(c[0]), "does not match the checksum"),
    "dtype of the same width": (lambda c, a: edit_meta(a, _dtype_same_width), "saved as '<f8'.*gives '<i8'"),
    "shape transposed": (
        lambda c, a: edit_meta(a, lambda d: d.update(shape=d["shape"][::-1])),
        "shape \\[1000, 1100\\]",
    ),
    "big-endian": (lambda c, a: edit_meta(a, _big_endian), "does not match the checksum"),
    "key separator": (lambda c, a: edit_meta(a, _separator), "is missing its chunk"),
    "codecs reduced to bytes": (lambda c, a: edit_meta(a, _bytes_only), "do not decode with the codecs"),
    "codec changed to gzip": (lambda c, a: edit_meta(a, _gzip), "do not decode with the codecs"),
}


@pytest.mark.parametrize("damage", list(DAMAGE))
def test_damaged_copies_are_refused_naming_the_array(mgr, damage):
    rng = np.random.default_rng(4)
    mgr._save_sync(1, {"w": rng.standard_normal(BIG), "ok": np.ones(2)}, {"step": np.array([7])}, None)
    adir = member_dir(mgr, 1, "model/w")
    do, message = DAMAGE[damage]
    do(chunk_files(adir), adir)
    with pytest.raises(ValueError, match="^Checkpoint array epoch_0001/model/w .*(?:" + message + ")"):
        CheckpointManager(mgr.checkpoint_dir)._load_sync(1)


def test_missing_small_chunk_is_refused(mgr):
    mgr._save_sync(1, {"w": np.ones(3)}, {"step": np.array([7])}, None)
    for p in chunk_files(member_dir(mgr, 1, "optimizer/step")):
        p.unlink()
    with pytest.raises(ValueError, match="^Checkpoint array epoch_0001/optimizer/step is missing its chunk "):
        mgr._load_sync(1)


def _strip_records(path):
    """What a save made before saves carried identifiers and checksums left on disk."""
    for meta in list(path.rglob("zarr.json")) + list(path.rglob(".zattrs")):
        doc = json.loads(meta.read_text())
        attrs = doc.get("attributes", {}) if meta.name == "zarr.json" else doc
        attrs.pop("lumora_check", None)
        for key in ("save", "metadata_crc32c", "optimizer", "crc32c", "attributes"):
            attrs.get("lumora_layout", {}).pop(key, None)
        meta.write_text(json.dumps(doc))


def test_checkpoints_without_records_still_load(mgr):
    rng = np.random.default_rng(5)
    model = {"w": rng.standard_normal(BIG), "n": {"k": np.arange(4)}, "s": 3}
    mgr._save_sync(1, model, {"v": np.array([1])}, {"v": 1})
    _strip_records(mgr.checkpoint_dir / "epoch_0001")
    assert "lumora_check" not in json.dumps(attrs_of(member_dir(mgr, 1, "model/w")))
    ck = CheckpointManager(mgr.checkpoint_dir)._load_sync(1)
    assert np.array_equal(ck["model_state"]["w"], model["w"]) and ck["model_state"]["n"]["k"].tolist() == [0, 1, 2, 3]
    assert ck["model_state"]["s"] == 3 and ck["metadata"]["v"] == 1
    assert mgr.get_checkpoint_info(1)["model_size_mb"] > 8


def test_members_of_another_save_are_refused(tmp_path):
    a = CheckpointManager(tmp_path / "a", keep_last=0)
    b = CheckpointManager(tmp_path / "b", keep_last=0)
    for m, v in ((a, 1), (b, 2)):
        m._save_sync(1, {"w": np.full(4, v), "x": np.zeros(2)}, {"s": np.full(2, v)}, {"v": 1})  # same metadata
    original = tmp_path / "original"
    shutil.copytree(a.checkpoint_dir, original)

    def restore():
        shutil.rmtree(a.checkpoint_dir)
        shutil.copytree(original, a.checkpoint_dir)

    for member in ("model/w", "optimizer"):
        restore()
        shutil.rmtree(member_dir(a, 1, member))
        shutil.copytree(member_dir(b, 1, member), member_dir(a, 1, member))
        with pytest.raises(ValueError, match=f"^Checkpoint epoch_0001 mixes two saves: {member} belongs to another"):
            a._load_sync(1)
    restore()
    meta = a.checkpoint_dir / "epoch_0001" / ("zarr.json" if ZARR3 else ".zattrs")
    meta.write_text(meta.read_text().replace('"v": 1', '"v": 2'))
    with pytest.raises(
        ValueError, match="^Checkpoint epoch_0001 was edited: its attribute 'v' changed after the save$"
    ):
        a._load_sync(1)
    restore()
    assert a._load_sync(1)["model_state"]["w"].tolist() == [1] * 4


def _prepare_saves(tmp_path, versions):
    """Complete saves of epoch 1, one folder each, as another process would put them in place."""
    out = {}
    for v in versions:
        m = CheckpointManager(tmp_path / f"v{v}", keep_last=0)
        m._save_sync(1, {"w": np.full((300, 1000), float(v)), "s": v}, {"v": np.array([v])}, {"v": v})
        out[v] = m.checkpoint_dir / "epoch_0001"
    return out


def _one_save(ck):
    v = ck["metadata"]["v"]
    w = ck["model_state"]["w"]
    return bool((w == v).all()) and ck["model_state"]["s"] == v and ck["optimizer_state"]["v"].tolist() == [v]


@pytest.mark.parametrize("change", ["replaced once", "pruned", "replaced on every read"])
def test_load_cut_into_by_another_process_returns_one_save_or_raises(tmp_path, monkeypatch, change):
    import numcodecs

    saves = _prepare_saves(tmp_path, range(1, 10))
    reader = CheckpointManager(tmp_path / "ck", keep_last=0)
    target = reader.checkpoint_dir / "epoch_0001"
    shutil.copytree(saves[1], target)
    # what other managers' saves or prunes do to the folder, one per chunk decoded; every
    # save is another (no save ever comes back)
    changes = {"replaced once": [2], "pruned": [None], "replaced on every read": list(range(2, 10))}[change]

    class Cutting(numcodecs.Blosc):
        def decode(self, buf, out=None):
            if changes:
                v = changes.pop(0)
                os.rename(target, target.parent / "removed-epoch_0001-1x1")
                if v is not None:
                    shutil.copytree(saves[v], target)
                shutil.rmtree(target.parent / "removed-epoch_0001-1x1")
            return super().decode(buf, out)

    monkeypatch.setattr(numcodecs, "Blosc", Cutting)
    if change == "replaced once":
        ck = reader._load_sync(1)
        assert _one_save(ck) and ck["metadata"]["v"] == 2
        assert reader.get_checkpoint_info(1)["metadata"]["v"] == 2
    elif change == "pruned":
        with pytest.raises(ValueError, match="^Checkpoint not found: epoch_0001$"):
            reader._load_sync(1)
    else:
        with pytest.raises(ValueError, match="^Checkpoint epoch_0001 was replaced or removed while it was being read"):
            reader._load_sync(1)


EVAL_WRITER = textwrap.dedent("""
    import sys, numpy as np
    from lumora.storage.waymark import CheckpointManager
    resave = sys.argv[2] == "resave"
    m = CheckpointManager(sys.argv[1], keep_last=3 if resave else 2)
    v = 1
    while True:
        m._save_sync(v % 3 if resave else v, {"w": np.full((600, 1000), float(v)), "s": v}, {"v": np.array([v])}, {"v": v})
        if v == 1:
            print("ready", flush=True)
        v += 1
""")


@pytest.mark.parametrize("mode", ["increasing", "resave"])
def test_evaluator_loading_while_another_process_trains(tmp_path, mode):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen(
        [sys.executable, "-c", EVAL_WRITER, str(tmp_path), mode], stdout=subprocess.PIPE, text=True, env=env
    )
    try:
        while child.stdout.readline() not in ("ready\n", ""):
            pass
        m = CheckpointManager(tmp_path, keep_last=0)
        returned, raised, deadline = 0, 0, time.monotonic() + 2.0
        while time.monotonic() < deadline:
            for e in m.list_checkpoints():
                try:
                    ck = m._load_sync(e)
                except ValueError as err:
                    assert "epoch_" in str(err)
                    raised += 1
                    continue
                assert _one_save(ck), (e, ck["metadata"], np.unique(ck["model_state"]["w"])[:4])
                returned += 1
        assert returned > 0
    finally:
        child.kill()
        child.wait()
        child.stdout.close()


def test_stale_zarr_temporaries_at_the_root_are_removed(tmp_path):
    m = CheckpointManager(tmp_path, keep_last=0)
    m._save_sync(1, {"w": 1.0}, None, None)
    stale = [tmp_path / f"zarr.{'a' * 32}.partial", tmp_path / f".zgroup.{'b' * 32}.partial"]
    kept = [
        tmp_path / f"zarr.{'c' * 32}.partial",  # young: a live writer's
        tmp_path / f"zarr.{'d' * 31}.partial",  # not a name zarr makes
        tmp_path / "epoch_0001" / f"zarr.{'e' * 32}.partial",  # not at the root
    ]
    for p in stale + kept:
        p.write_bytes(b"{")
    folder = tmp_path / f"zarr.{'f' * 32}.partial"
    folder.mkdir()
    old = time.time() - 3600
    for p in stale + kept[1:] + [folder]:
        os.utime(p, (old, old))
    CheckpointManager(tmp_path)
    assert not any(p.exists() for p in stale) and all(p.exists() for p in kept) and folder.is_dir()


@pytest.mark.skipif(not ZARR3, reason="zarr 2 writes no temporary files beside parent groups")
def test_saves_write_nothing_at_the_root(tmp_path, monkeypatch):
    import zarr.storage._local as local

    m = CheckpointManager(tmp_path, keep_last=1)
    real, written = local._put, []
    monkeypatch.setattr(local, "_put", lambda path, *a, **kw: (written.append(path), real(path, *a, **kw))[1])
    for e in range(3):
        m._save_sync(e, {"w": np.ones(3), "g": {"x": np.zeros(2)}}, {"s": np.ones(1)}, {"v": e})
    assert written and not [p for p in written if Path(p).parent == tmp_path]


def test_chunk_threads_follow_the_engine_limit(tmp_path, monkeypatch):
    import lumora._engine as engine
    import numcodecs

    threads = set()

    class Counting(numcodecs.Blosc):
        def encode(self, buf):
            threads.add(threading.get_ident())
            return super().encode(buf)

    monkeypatch.setattr(numcodecs, "Blosc", Counting)
    m = CheckpointManager(tmp_path, keep_last=0)
    state = {f"w{i}": np.ones((1100, 1000)) for i in range(4)}  # 12 chunks
    try:
        for n in (1, 2):
            engine.set_num_threads(n)
            threads.clear()
            m._save_sync(1, state, None, None)
            assert 1 <= len(threads) <= n
    finally:
        engine.set_num_threads(0)
    assert np.array_equal(m._load_sync(1)["model_state"]["w3"], state["w3"])


THREADS_CHILD = textwrap.dedent("""
    import os, sys, threading
    if sys.argv[2] == "one core":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    import numcodecs, numpy as np
    from lumora.storage.waymark import CheckpointManager
    seen = set()
    class Counting(numcodecs.Blosc):
        def encode(self, buf):
            seen.add(threading.get_ident())
            return super().encode(buf)
    numcodecs.Blosc = Counting
    m = CheckpointManager(sys.argv[1], keep_last=0)
    m._save_sync(1, {f"w{i}": np.ones((1100, 1000)) for i in range(4)}, None, None)
    print(len(seen))
""")


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity here")
@pytest.mark.parametrize("limit, env", [("one core", {}), ("env", {"LUMORA_NUM_THREADS": "2"})])
def test_chunk_threads_follow_affinity_and_environment(tmp_path, limit, env):
    run_env = {k: v for k, v in os.environ.items() if k != "LUMORA_NUM_THREADS"}
    run_env.update(PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **env)
    r = subprocess.run(
        [sys.executable, "-c", THREADS_CHILD, str(tmp_path), limit], env=run_env, capture_output=True, text=True
    )
    assert r.returncode == 0, r.stderr[-2000:]
    assert 1 <= int(r.stdout.split()[-1]) <= (1 if limit == "one core" else 2)


# ---------------------------------------------------------------- checkpoints kept from earlier versions

DATA = Path(__file__).parent / "data"


def _same(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)
    return type(a) is type(b) and a == b


KEPT_MODEL = {
    "w": np.arange(6, dtype=np.float32).reshape(2, 3),
    "b": np.array([0.5, -1.5]),
    "be": np.arange(3, dtype=">i4"),
    "block": {0: {"g": np.ones(2, dtype=np.float16)}},
    "act": "relu",
    "n": np.int64(3),  # saved as 3: a 0-d array, read back as its element
}
KEPT_OPTIM = {
    "state": {0: {"step": np.float64(2.0), "exp_avg": np.array([0.1, 0.2])}, 1: {"step": np.float64(2.0)}},
    "param_groups": [{"lr": 0.01, "betas": [0.9, 0.999], "params": [0, 1]}],
}


@pytest.mark.parametrize("kept", ["waymark_zarr3", "waymark_zarr2"])
def test_checkpoints_of_earlier_versions_load_as_before(tmp_path, kept):
    """Written before layout records carried checksums and attributes were recorded one by one:
    CheckpointManager(folder, keep_last=0)._save_sync(4, KEPT_MODEL, KEPT_OPTIM, {"run_name": "baseline",
    "seed": 7}) with 0-d arrays for "n" and the steps, on zarr 3 and on zarr 2."""
    if kept == "waymark_zarr3" and not ZARR3:
        pytest.skip("zarr 2 does not read the zarr 3 format")
    shutil.copytree(DATA / kept, tmp_path / kept)
    m = CheckpointManager(tmp_path / kept)
    ck = m._load_sync(4)
    model = dict(KEPT_MODEL)
    if kept == "waymark_zarr3":  # zarr 3 stored the big-endian array little-endian
        model["be"] = model["be"].astype("<i4")
    assert _same(ck["model_state"], model) and _same(ck["optimizer_state"], KEPT_OPTIM)
    meta = ck["metadata"]
    assert sorted(meta) == ["epoch", "run_name", "save_duration_ms", "seed", "timestamp"]
    assert (meta["epoch"], meta["run_name"], meta["seed"]) == (4, "baseline", 7)
    info = m.get_checkpoint_info(4)
    assert info["metadata"] == meta and info["timestamp"] == meta["timestamp"]
    assert info["model_size_mb"] == pytest.approx((24 + 16 + 12 + 4 + 8) / 1048576)


# ---------------------------------------------------------------- edits after the save


def _edited_save(mgr):
    model = {"w": np.arange(4.0), "name": "relu", 3: np.ones(2), "nested": {"x": np.zeros(3)}}
    mgr._save_sync(1, model, {"state": {0: {"step": np.array([7])}}}, {"run_name": "a"})
    return mgr._load_sync(1)


def _edit_layout(mgr, group, edit):
    path = member_dir(mgr, 1, group) / ("zarr.json" if ZARR3 else ".zattrs")
    doc = json.loads(path.read_text())
    edit((doc["attributes"] if ZARR3 else doc)["lumora_layout"])
    path.write_text(json.dumps(doc))


LAYOUT_EDITS = {
    "JSON leaf": ("model", lambda lay: lay["json"].update(name="tanh")),
    "member order": ("model", lambda lay: lay["order"].reverse()),
    "int keys emptied": ("model", lambda lay: lay.update(int_keys=[])),
    "recorded attribute": ("model", lambda lay: lay["attributes"].update(run_name=1)),
    "nested group's order": ("model/nested", lambda lay: lay.update(order=[])),
    "optimizer's int keys": ("optimizer/state", lambda lay: lay.update(int_keys=[])),
}


@pytest.mark.parametrize("edit", list(LAYOUT_EDITS))
def test_edited_layout_records_are_refused(mgr, edit):
    _edited_save(mgr)
    group, change = LAYOUT_EDITS[edit]
    _edit_layout(mgr, group, change)
    message = f"^Checkpoint epoch_0001 is damaged: the layout record of {group} \\(.*\\) changed after the save$"
    with pytest.raises(ValueError, match=message):
        mgr._load_sync(1)
    if group == "model":  # what get_checkpoint_info reads
        with pytest.raises(ValueError, match=message):
            mgr.get_checkpoint_info(1)


def _plain_zarr_array(group_dir, name):
    g = zarr.open_group(str(group_dir), mode="a")
    g.create_array(name, data=np.ones(4)) if ZARR3 else g.create_dataset(name, data=np.ones(4))


@pytest.mark.parametrize("where", ["model", "model/nested", "optimizer/state/0", "epoch group", "optimizer"])
def test_members_the_save_did_not_write_are_left_out(tmp_path, where):
    mgr = CheckpointManager(tmp_path)
    want = _edited_save(mgr)
    if where == "optimizer":  # a whole optimizer group, in a checkpoint saved without one
        mgr._save_sync(1, {"w": np.arange(4.0)}, None, None)
        want = mgr._load_sync(1)
        g = zarr.open_group(str(member_dir(mgr, 1, "")), mode="a").create_group("optimizer")
        _plain_zarr_array(member_dir(mgr, 1, "optimizer"), "intruder")
        assert isinstance(g, zarr.Group)
    else:
        _plain_zarr_array(member_dir(mgr, 1, "") if where == "epoch group" else member_dir(mgr, 1, where), "intruder")
    size = want["metadata"], mgr.get_checkpoint_info(1)["model_size_mb"]
    got = CheckpointManager(tmp_path)._load_sync(1)
    assert _same(got["model_state"], want["model_state"]) and _same(got["optimizer_state"], want["optimizer_state"])
    assert (got["metadata"], mgr.get_checkpoint_info(1)["model_size_mb"]) == size


ATTRIBUTE_EDITS = {
    "added": (lambda a: a.update(best=True), None),
    "saved one changed": (lambda a: a.update(epoch=4), "was edited: its attribute 'epoch' changed after the save$"),
    "caller's changed": (
        lambda a: a.update(run_name="b"),
        "was edited: its attribute 'run_name' changed after the save$",
    ),
    "two changed, one removed": (
        lambda a: (a.update(epoch=4, run_name="b"), a.__delitem__("timestamp")),
        "was edited: its attributes 'epoch', 'run_name' changed after the save; "
        "its attribute 'timestamp' was removed after the save$",
    ),
}


@pytest.mark.parametrize("edit", list(ATTRIBUTE_EDITS))
def test_attribute_edits(mgr, edit):
    _edited_save(mgr)
    change, message = ATTRIBUTE_EDITS[edit]
    attrs = zarr.open_group(str(mgr.checkpoint_dir), mode="a")["epoch_0001"].attrs
    now = attrs.asdict()
    change(now)
    attrs.clear() if hasattr(attrs, "clear") else [attrs.__delitem__(k) for k in list(attrs)]
    attrs.update(now)
    calls = (lambda: mgr._load_sync(1)["metadata"], lambda: mgr.get_checkpoint_info(1)["metadata"])
    for call in calls:  # load and get_checkpoint_info agree
        if message is None:
            assert call() == now and now["best"] is True
        else:
            with pytest.raises(ValueError, match="^Checkpoint epoch_0001 " + message):
                call()


def test_attributes_of_another_save_are_named(tmp_path):
    saves = _prepare_saves(tmp_path, (1, 2))
    name = "zarr.json" if ZARR3 else ".zattrs"
    shutil.copyfile(saves[2] / name, saves[1] / name)
    m = CheckpointManager(saves[1].parent)
    for call in (m._load_sync, m.get_checkpoint_info):
        with pytest.raises(
            ValueError,
            match="^Checkpoint epoch_0001 mixes two saves: its attributes 'save_duration_ms', 'timestamp', 'v' "
            "are not those its save wrote$",
        ):
            call(1)


def test_save_whose_checkpoint_another_manager_prunes_completes(tmp_path, monkeypatch, capsys):
    import numcodecs

    mine = CheckpointManager(tmp_path, keep_last=0)
    other = CheckpointManager(tmp_path, keep_last=1)
    mine._save_sync(0, {"w": np.zeros(3)}, None, {"v": 0})
    mine._save_sync(1, {"w": np.ones(3)}, None, {"v": 1})
    pruned = []

    class PrunedMidSave(numcodecs.Blosc):
        def encode(self, buf):
            if not pruned:  # the other manager's prune, while this save writes epoch 0 again
                other._cleanup_old_checkpoints()
                pruned.append(not (tmp_path / "epoch_0000").exists())
            return super().encode(buf)

    monkeypatch.setattr(numcodecs, "Blosc", PrunedMidSave)
    mine._save_sync(0, {"w": np.full(3, 2.0)}, None, {"v": 2})
    assert pruned == [True]
    out = capsys.readouterr().out
    assert "  Removed old checkpoint: epoch_0000" in out
    assert WARN + "Checkpoint epoch_0000 was pruned by another process while this save wrote it" in out
    ck = mine._load_sync(0)
    assert ck["metadata"]["v"] == 2 and ck["model_state"]["w"].tolist() == [2.0] * 3
    assert entries(mine) == ["epoch_0000", "epoch_0001"]
