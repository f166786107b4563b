"""CheckpointManager: records bound to their place, a lost model record, listing from the
folder, one damaged epoch, resaves and managers at once, zarr's errors named, the folder's
own format. Run on the installed zarr and again on zarr 2.18 in a subprocess
(test_zarr2_side)."""

import contextlib
import io
import json
import os
import shutil
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest
import zarr
from support.zarr2 import run_on_zarr2

from lumora.storage.waymark import CheckpointManager

ZARR3 = int(zarr.__version__.split(".")[0]) >= 3
ROOT = Path(__file__).resolve().parents[2]
ATTRS = "zarr.json" if ZARR3 else ".zattrs"  # the document holding a group's attributes
ARRAY = "zarr.json" if ZARR3 else ".zarray"
MODEL = {"weight": np.full(4, 1.0), "bias": np.full(4, 2.0), "act": "relu", 3: np.arange(2)}
OPTIM = {
    "state": {
        0: {"exp_avg": np.full(4, 0.1), "exp_avg_sq": np.full(4, 0.01)},
        1: {"exp_avg": np.full(4, 0.3), "exp_avg_sq": np.full(4, 0.09)},
    }
}


def quiet():
    return contextlib.redirect_stdout(io.StringIO())


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def others(d):
    return sorted(p.name for p in Path(d).iterdir() if not p.name.startswith("epoch_") and p.name[0] not in ".z")


@pytest.fixture
def saved(tmp_path):
    m = CheckpointManager(tmp_path / "ck", keep_last=0)
    with quiet():
        m._save_sync(1, MODEL, OPTIM, {"run": "a"})
    return m


def ck(m, *parts):
    return m.checkpoint_dir.joinpath("epoch_0001", *parts)


def edit_json(path, fn):
    doc = json.loads(path.read_text())
    fn(doc.get("attributes", {}) if ZARR3 and path.name == "zarr.json" and doc["node_type"] == "group" else doc)
    path.write_text(json.dumps(doc))


def both_raise(m, match):
    for call in (lambda: m._load_sync(1), lambda: m.get_checkpoint_info(1)):
        with pytest.raises(ValueError, match=match):
            call()


# ---------------------------------------------------------------- the model group's record


def _lose(m):
    p = ck(m, "model", ATTRS)
    if ZARR3:
        edit_json(p, lambda a: a.clear())
    else:
        p.unlink()


def _put(m):  # a user's attrs.put on the model group
    zarr.open_group(str(m.checkpoint_dir), mode="a")["epoch_0001/model"].attrs.put({"note": 1})


def _not_a_dict(m):
    edit_json(ck(m, "model", ATTRS), lambda a: a.__setitem__("lumora_layout", 5))


def _no_checksum(m):
    def edit(a):
        del a["lumora_layout"]["crc32c"]
        a["lumora_layout"]["json"]["act"] = "tanh"

    edit_json(ck(m, "model", ATTRS), edit)


@pytest.mark.parametrize(
    "damage, named",
    [
        (_lose, "the record of its group model .* is missing or replaced"),
        (_put, "the record of its group model .* is missing or replaced"),
        (_not_a_dict, "the record of its group model .* is missing or replaced"),
        (_no_checksum, "the layout record of model lost its checksum"),
    ],
)
def test_a_lost_model_record_is_damage(saved, damage, named):
    damage(saved)
    both_raise(saved, f"^Checkpoint epoch_0001 is damaged: {named}")


def test_a_lost_record_is_damage_without_arrays_too(tmp_path):
    # only JSON leaves: the attributes still say a save of this library wrote it
    m = CheckpointManager(tmp_path, keep_last=0)
    with quiet():
        m._save_sync(1, {"act": "relu"}, None, None)
    _lose(m)
    both_raise(m, "^Checkpoint epoch_0001 is damaged: the record of its group model")


def _drop_attrs(*keys):
    return lambda m: edit_json(ck(m, ATTRS), lambda a: [a.pop(k) for k in keys])


@pytest.mark.parametrize(
    "also",
    [
        lambda m: None,
        _drop_attrs("save_duration_ms"),  # the optimizer group's records still name the save
        _drop_attrs("epoch", "timestamp", "save_duration_ms"),
        lambda m: shutil.rmtree(ck(m, "optimizer")),  # the attributes still do
    ],
    ids=["model folder", "and save_duration_ms", "and every attribute", "and the optimizer folder"],
)
def test_a_lost_model_group_is_damage(saved, also):
    shutil.rmtree(ck(saved, "model"))
    also(saved)
    both_raise(saved, "^Checkpoint epoch_0001 is damaged: its group model is missing")


def test_a_group_plain_zarr_made_loads_empty(tmp_path):
    m = CheckpointManager(tmp_path, keep_last=0)
    m.root.create_group("epoch_0001").attrs["note"] = 1
    assert m._load_sync(1)["model_state"] == {} and m.get_checkpoint_info(1)["model_size_mb"] == 0.0


# ---------------------------------------------------------------- records bound to their place


@pytest.mark.parametrize(
    "a, b",
    [
        ("model/weight", "model/bias"),
        ("optimizer/state/0/exp_avg", "optimizer/state/0/exp_avg_sq"),
        ("optimizer/state/0", "optimizer/state/1"),
        ("model", "optimizer/state"),
    ],
)
def test_members_exchanged_by_renaming_are_named(saved, a, b):
    pa, pb = ck(saved, a), ck(saved, b)
    pa.rename(pa.with_name("tmp")), pb.rename(pa), pa.with_name("tmp").rename(pb)
    # the first of the two a load reaches names the other
    with pytest.raises(ValueError, match=f"^Checkpoint epoch_0001 is damaged: {a} holds what the save wrote as {b} "):
        saved._load_sync(1)
    if a.startswith("model"):  # info walks the model group with the same checks
        with pytest.raises(ValueError, match="^Checkpoint epoch_0001 is damaged: .* holds what the save wrote as "):
            saved.get_checkpoint_info(1)


def test_a_record_without_its_place_is_refused(saved):
    edit_json(ck(saved, "model", "weight", ATTRS), lambda a: a.get("attributes", a)["lumora_check"].pop("path"))
    with pytest.raises(ValueError, match="^Checkpoint epoch_0001 is damaged: model/weight has no record of its place"):
        saved._load_sync(1)


# ---------------------------------------------------------------- listing


def test_listing_reads_the_folder_not_a_consolidated_copy(tmp_path):
    m = CheckpointManager(tmp_path, keep_last=2)
    with quiet():
        for e in (1, 2):
            m._save_sync(e, {"w": np.full(3, float(e))}, None, None)
        zarr.consolidate_metadata(str(tmp_path))
        m = CheckpointManager(tmp_path, keep_last=2)
        for e in (3, 4, 5):
            m._save_sync(e, {"w": np.full(3, float(e))}, None, None)
    fresh = CheckpointManager(tmp_path, keep_last=2)
    assert fresh.list_checkpoints() == [4, 5] and fresh.latest_checkpoint() == 5
    assert fresh.get_checkpoint_info(5)["model_size_mb"] == pytest.approx(24 / 2**20)
    assert fresh._load_sync(5)["model_state"]["w"].tolist() == [5.0] * 3


def _cut(p):
    p.write_bytes(p.read_bytes()[: p.stat().st_size // 2])


@pytest.mark.parametrize("damage", ["cut short", "emptied", "stray folder"])
def test_one_damaged_document_stops_only_its_epoch(tmp_path, damage):
    m = CheckpointManager(tmp_path, keep_last=3)
    with quiet():
        for e in (1, 2):
            m._save_sync(e, {"w": np.full(3, float(e))}, None, {"v": e})
    doc = tmp_path / "epoch_0001" / ATTRS
    if damage == "cut short":
        _cut(doc)
    elif damage == "emptied":
        doc.write_bytes(b"")
    else:
        (tmp_path / "notes").mkdir()
        (tmp_path / "notes" / ATTRS).write_text("{not json")
    m = CheckpointManager(tmp_path, keep_last=3)
    assert m.list_checkpoints() == [1, 2]
    with quiet():
        m._save_sync(3, {"w": np.full(3, 3.0)}, None, {"v": 3})
    assert m.list_checkpoints() == [1, 2, 3] and m._load_sync(2)["metadata"]["v"] == 2
    if damage == "stray folder":
        assert m._load_sync(1)["metadata"]["v"] == 1
    else:
        both_raise(m, "^Checkpoint epoch_0001 is damaged: metadata document .*epoch_0001.* is not valid JSON")


# ---------------------------------------------------------------- saves, loads and managers at once


def test_loads_beside_resaves_always_find_the_epoch(tmp_path):
    writer, reader = CheckpointManager(tmp_path, keep_last=0), CheckpointManager(tmp_path, keep_last=0)
    with quiet():
        writer._save_sync(0, {"w": np.zeros(1000)}, None, {"v": 0})
    stop, seen, failures = threading.Event(), [], []

    def read():
        while not stop.is_set():
            try:
                r = reader._load_sync(0)
                v = r["metadata"]["v"]
                seen.append(bool((r["model_state"]["w"] == v).all()))
            except ValueError as e:
                failures.append(str(e))

    t = threading.Thread(target=read)
    t.start()
    try:
        with quiet():
            for v in range(1, 40):
                writer._save_sync(0, {"w": np.full(1000, float(v))}, None, {"v": v})
    finally:
        stop.set()
        t.join()
    # a read that two resaves cut into may raise naming the epoch; it never finds none
    assert not [f for f in failures if "not found" in f] and all(seen) and seen
    assert others(tmp_path) == []


@pytest.mark.parametrize(
    "optimizer_state, half_deleted",
    [
        # a killed save had exchanged the two: its ready- name holds the checkpoint it replaced
        (None, False),
        # half deleted (the model group gone): it records no save, so it is older than the stored one
        ({"s": 1.0}, True),
    ],
)
def test_a_stale_ready_group_is_dropped(tmp_path, capsys, optimizer_state, half_deleted):
    m = CheckpointManager(tmp_path, keep_last=0)
    m._save_sync(1, {"w": 1.0}, optimizer_state, {"v": "old"})
    shutil.copytree(tmp_path / "epoch_0001", tmp_path / "kept")
    if half_deleted:
        shutil.rmtree(tmp_path / "kept" / "model")
    m._save_sync(1, {"w": 2.0}, None, {"v": "new"})
    (tmp_path / "kept").rename(tmp_path / f"ready-epoch_0001-{dead_pid()}x1")
    m = CheckpointManager(tmp_path)
    assert m._load_sync(1)["metadata"]["v"] == "new" and others(tmp_path) == []
    assert "Completed" not in capsys.readouterr().out


@pytest.mark.parametrize("half_deleted", [False, True])
@pytest.mark.parametrize("then", ["pruned", "resaved"])
def test_a_replaced_group_whose_deletion_was_cut_stays_gone(tmp_path, half_deleted, then):
    # a two-rename resave put its new checkpoint in place and was killed deleting the old one
    m = CheckpointManager(tmp_path, keep_last=0)
    with quiet():
        m._save_sync(1, {"w": np.full(4, 1.0)}, {"s": np.ones(1)}, {"v": "first"})
        m._save_sync(2, {"w": np.full(4, 2.0)}, None, None)
    aside = tmp_path / f"replaced-epoch_0001-{dead_pid()}x1"
    (tmp_path / "epoch_0001").rename(aside)
    if half_deleted:
        shutil.rmtree(aside / "model")
    if then == "resaved":  # the resave's checkpoint, still there
        with quiet():
            m._save_sync(1, {"w": np.full(4, 5.0)}, None, {"v": "second"})
    with quiet():
        m = CheckpointManager(tmp_path, keep_last=0)
    assert m.list_checkpoints() == ([1, 2] if then == "resaved" else [2]) and others(tmp_path) == []
    if then == "resaved":
        assert m._load_sync(1)["metadata"]["v"] == "second"


@pytest.mark.parametrize("prefix", ["ready", "replaced"])
def test_a_dead_saves_copy_of_a_pruned_epoch_goes_with_it(tmp_path, prefix):
    # an exchange (or second rename) landed and the save was killed before deleting the old copy;
    # another manager then pruned the epoch: the old copy must not come back as the epoch
    m = CheckpointManager(tmp_path, keep_last=0)
    with quiet():
        m._save_sync(1, {"w": 1.0}, None, {"v": "old"})
    shutil.copytree(tmp_path / "epoch_0001", tmp_path / "old")
    with quiet():
        m._save_sync(1, {"w": 2.0}, None, {"v": "new"})
        m = CheckpointManager(tmp_path, keep_last=2)  # opened before the kill: no recovery since
    (tmp_path / "old").rename(tmp_path / f"{prefix}-epoch_0001-{dead_pid()}x1")
    with quiet():
        for e in (2, 3):
            m._save_sync(e, {"w": float(e)}, None, None)
    assert m.list_checkpoints() == [2, 3] and others(tmp_path) == []
    with quiet():
        assert CheckpointManager(tmp_path, keep_last=2).list_checkpoints() == [2, 3]


def test_a_swap_cut_between_its_renames_is_finished(tmp_path, capsys):
    m = CheckpointManager(tmp_path, keep_last=0)
    m._save_sync(1, {"w": 1.0}, None, {"v": "old"})
    shutil.copytree(tmp_path / "epoch_0001", tmp_path / "old")
    m._save_sync(1, {"w": 2.0}, None, {"v": "new"})
    pid = dead_pid()
    (tmp_path / "epoch_0001").rename(tmp_path / f"ready-epoch_0001-{pid}x2")
    (tmp_path / "old").rename(tmp_path / f"replaced-epoch_0001-{pid}x3")
    m = CheckpointManager(tmp_path)
    assert m._load_sync(1)["metadata"]["v"] == "new" and others(tmp_path) == []
    assert "Completed interrupted checkpoint save: epoch_0001" in capsys.readouterr().out


def test_an_epoch_moved_aside_by_a_live_save_stays_listed(tmp_path):
    # where a resave takes two renames: between them only the stored group moved aside is there
    m = CheckpointManager(tmp_path, keep_last=0)
    with quiet():
        for e in (1, 2):
            m._save_sync(e, {"w": np.full(3, float(e))}, None, None)
    # a name of the earlier form, of a live process (another one: this one never writes that form)
    live = subprocess.Popen(["sleep", "60"])
    try:
        (tmp_path / "epoch_0002").rename(tmp_path / f"replaced-epoch_0002-{live.pid}x99")
        assert m.list_checkpoints() == [1, 2]
    finally:
        live.kill()
        live.wait()
    (tmp_path / f"replaced-epoch_0002-{live.pid}x99").rename(tmp_path / f"replaced-epoch_0002-{dead_pid()}x99")
    assert m.list_checkpoints() == [1]


AT_ONCE = textwrap.dedent("""
    import os, sys, time
    import numpy as np
    from lumora.storage.waymark import CheckpointManager
    base, job, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sys.stdout = open(sys.argv[4], "w")
    open(sys.argv[4] + ".up", "w").close()  # both start together, once imported
    while not all(os.path.exists(f"{sys.argv[4][:-1]}{k}.up") for k in range(2)):
        time.sleep(0.001)
    if job == "open":  # every folder holds the leftover of a killed save
        for i in range(n):
            CheckpointManager(f"{base}/{i}", keep_last=0)
    else:
        m = CheckpointManager(base, keep_last=0)
        for v in range(n):
            m._save_sync(0, {"w": np.full(64, float(v)), "v": np.array(v)}, None, {"v": v})
    print("ok", flush=True)
""")


def _at_once(tmp_path, base, job, n):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    logs = [tmp_path / f"log{k}" for k in range(2)]
    kids = [
        subprocess.Popen(
            [sys.executable, "-c", AT_ONCE, str(base), job, str(n), str(log)],
            env=env,
            stderr=subprocess.PIPE,
            text=True,
        )
        for log in logs
    ]
    errs = [k.communicate(timeout=240)[1] for k in kids]
    assert [k.returncode for k in kids] == [0, 0], errs
    assert [log.read_text().split()[-1] for log in logs] == ["ok", "ok"]


def test_two_managers_opened_at_once_on_a_killed_save(tmp_path):
    pristine = tmp_path / "pristine"
    with quiet():
        m = CheckpointManager(pristine, keep_last=0)
        m._save_sync(1, {"w": np.full(8, 1.0)}, None, {"v": 1})
        m._save_sync(5, {"w": np.full(8, 5.0)}, None, {"v": 5})
    pid = dead_pid()
    for i in range(12):
        shutil.copytree(pristine, tmp_path / "f" / str(i))
        (tmp_path / "f" / str(i) / "epoch_0005").rename(tmp_path / "f" / str(i) / f"ready-epoch_0001-{pid}x1")
    _at_once(tmp_path, tmp_path / "f", "open", 12)
    for i in range(12):
        d = tmp_path / "f" / str(i)
        assert others(d) == [] and CheckpointManager(d).list_checkpoints() == [1]
        assert CheckpointManager(d)._load_sync(1)["metadata"]["v"] == 5


def test_two_processes_saving_one_epoch(tmp_path):
    _at_once(tmp_path, tmp_path / "ck", "save", 25)
    m = CheckpointManager(tmp_path / "ck", keep_last=0)
    r = m._load_sync(0)
    assert r["metadata"]["v"] == 24 and int(r["model_state"]["v"]) == 24 and (r["model_state"]["w"] == 24).all()
    assert others(tmp_path / "ck") == []


# ---------------------------------------------------------------- zarr's errors, named


def _array(m, name, key, value):
    edit_json(ck(m, "model", name, ARRAY), lambda d: d.__setitem__(key, value))


EDITS = {
    "fill value a text": ("weight", "fill_value", "bogus", "zarr cannot open its metadata"),
    "fill value [1, 1] on int": (
        "3",
        "fill_value",
        [1, 1],
        "its fill value \\[1, 1\\] is no value of its data type int",
    ),
    "fill value a list as a complex part": (
        "weight",
        "fill_value",
        [[1], 0],
        "its fill value .* is no value of its data",
    ),
    "fill value too large": ("3", "fill_value", 10**30, "its fill value 1000.* is no value of its data"),
}
if ZARR3:
    EDITS["zarr_format 2"] = ("weight", "zarr_format", 2, "zarr cannot open its metadata")
    EDITS["storage transformers not a list"] = ("weight", "storage_transformers", 5, "zarr cannot open its metadata")
else:
    EDITS["unknown codec"] = ("weight", "compressor", {"id": "nope"}, "zarr cannot open its metadata")
    EDITS["unknown order"] = ("weight", "order", "X", "its metadata gives the order 'X'")


@pytest.mark.parametrize("edit", list(EDITS))
def test_metadata_edits_are_named_alike_by_load_and_info(saved, edit):
    name, key, value, why = EDITS[edit]
    _array(saved, name, key, value)
    both_raise(saved, f"^Checkpoint array epoch_0001/model/{name} is damaged: {why}")


def test_a_null_fill_value_loads_and_sizes(saved):
    _array(saved, "weight", "fill_value", None)
    assert saved._load_sync(1)["model_state"]["weight"].tolist() == [1.0] * 4
    assert saved.get_checkpoint_info(1)["model_size_mb"] == pytest.approx((32 + 32 + 16) / 2**20)


# ---------------------------------------------------------------- the folder's format


@pytest.mark.skipif(not ZARR3, reason="zarr 2 writes format 2 only")
def test_a_format_2_folder_is_saved_in_format_2(tmp_path):
    zarr.open_group(str(tmp_path), mode="w", zarr_format=2)
    m = CheckpointManager(tmp_path, keep_last=0)
    with quiet():
        m._save_sync(1, {"w": np.arange(3.0), "b": np.arange(3, dtype=">i4"), "s": "x"}, {"o": np.ones(2)}, None)
    r = m._load_sync(1)
    assert r["model_state"]["w"].tolist() == [0, 1, 2] and r["model_state"]["b"].tolist() == [0, 1, 2]
    assert r["model_state"]["s"] == "x" and r["optimizer_state"]["o"].tolist() == [1, 1]
    assert not list(tmp_path.rglob("zarr.json")) and (tmp_path / "epoch_0001" / "model" / "w" / ".zarray").exists()


@pytest.mark.skipif(ZARR3, reason="zarr 3 reads both formats")
def test_a_format_3_folder_is_refused_by_zarr_2(tmp_path):
    (tmp_path / "zarr.json").write_text('{"zarr_format": 3, "node_type": "group", "attributes": {}}')
    with pytest.raises(ValueError, match="is in zarr format 3, which zarr 2.* cannot read or write"):
        CheckpointManager(tmp_path)
    assert not (tmp_path / ".zgroup").exists()


def _cut(p):
    p.write_bytes(p.read_bytes()[: len(p.read_bytes()) // 2])


@pytest.mark.parametrize(
    "damage", [_cut, lambda p: p.write_bytes(b""), lambda p: p.write_bytes(b"\xff\xfe{")], ids=["cut", "empty", "bytes"]
)
def test_a_root_document_that_does_not_parse_is_named(tmp_path, damage):
    with quiet():
        CheckpointManager(tmp_path)._save_sync(1, {"w": 1.0}, None, None)
    doc, fmt = ("zarr.json", 3) if ZARR3 else (".zgroup", 2)
    damage(tmp_path / doc)
    with pytest.raises(ValueError) as err:
        CheckpointManager(tmp_path)
    assert str(err.value) == (
        f"Checkpoint folder {tmp_path} cannot be opened: its root document {doc} (zarr format {fmt}) is not valid JSON"
    )


def _format3_group(path, attrs=None):
    path.mkdir(parents=True, exist_ok=True)
    (path / "zarr.json").write_text(json.dumps({"zarr_format": 3, "node_type": "group", "attributes": attrs or {}}))


@pytest.mark.skipif(ZARR3, reason="zarr 3 reads both formats")
def test_a_format_3_folder_without_its_root_document_is_refused_by_zarr_2(tmp_path):
    _format3_group(tmp_path / "epoch_0001" / "model")
    _format3_group(tmp_path / "epoch_0001", {"epoch": 1})
    with pytest.raises(ValueError) as err:
        CheckpointManager(tmp_path)
    assert str(err.value).startswith(
        f"Checkpoint folder {tmp_path} is in zarr format 3 (epoch_0001/zarr.json; its root document zarr.json is "
        "missing), which zarr 2."
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["epoch_0001"]
    # one such checkpoint in a format 2 folder (saved by zarr 3 while the root document was lost)
    (tmp_path / ".zgroup").write_text('{"zarr_format": 2}')
    m = CheckpointManager(tmp_path, keep_last=0)
    both_raise(m, r"^Checkpoint epoch_0001 is in zarr format 3 \(epoch_0001/zarr.json\), which zarr 2.* cannot read")


@pytest.mark.skipif(not ZARR3, reason="zarr 2 writes format 2 only")
def test_a_format_2_folder_without_its_root_document_stays_format_2(tmp_path):
    zarr.open_group(str(tmp_path), mode="w", zarr_format=2)
    with quiet():
        CheckpointManager(tmp_path, keep_last=0)._save_sync(1, {"w": np.arange(3.0)}, None, None)
    (tmp_path / ".zgroup").unlink()
    m = CheckpointManager(tmp_path, keep_last=0)
    with quiet():
        m._save_sync(2, {"w": np.arange(3.0)}, None, None)
    assert not list(tmp_path.rglob("zarr.json")) and (tmp_path / ".zgroup").exists()
    assert [m._load_sync(e)["model_state"]["w"].tolist() for e in (1, 2)] == [[0, 1, 2]] * 2


@pytest.mark.skipif(not ZARR3, reason="runs the zarr 2 side from the main environment")
def test_zarr2_side():
    run_on_zarr2(__file__)
