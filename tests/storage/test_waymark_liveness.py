"""CheckpointManager: a writer's life known by the lock it holds, not by its process number;
temporary names that cannot repeat or be made by chance; what recovery installs and removes.
The same tests run again on zarr 2.18 (test_zarr2_liveness)."""

import contextlib
import io
import json
import os
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest
import zarr
from support.zarr2 import run_on_zarr2

from lumora.storage.waymark import CheckpointManager

WARN = "\u26a0\ufe0f  "
ZARR3 = int(zarr.__version__.split(".")[0]) >= 3

# Another process holding the lock of a token, as a live writer of another container does.
# A classic POSIX lock: the library's open-file locks conflict with it.
LOCKER = (
    "import fcntl, sys, time\n"
    "f = open(sys.argv[1], 'a+')\n"
    "fcntl.lockf(f, fcntl.LOCK_EX)\n"
    "print('held', flush=True)\n"
    "time.sleep(600)\n"
)


@contextlib.contextmanager
def live_writer(folder):
    token = "t" + os.urandom(16).hex()
    p = subprocess.Popen(
        [sys.executable, "-c", LOCKER, str(Path(folder) / f".lumora-lock-{token}")], stdout=subprocess.PIPE, text=True
    )
    try:
        assert p.stdout.readline().strip() == "held"
        yield token
    finally:
        p.kill()
        p.wait()
        p.stdout.close()


def dead_token():
    return "t" + os.urandom(16).hex()


def opened(folder, keep_last=0):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        m = CheckpointManager(folder, keep_last=keep_last)
    return m, out.getvalue().splitlines()


def save(m, epoch, v):
    with contextlib.redirect_stdout(io.StringIO()):
        m._save_sync(epoch, {"w": np.full(4, float(v))}, None, {"v": v})


def save_token(group):
    """The token of the save that wrote a checkpoint: the tail of its recorded identifier."""
    model = group / "model"
    doc = json.loads((model / "zarr.json").read_text())["attributes"] if (model / "zarr.json").exists() else None
    if doc is None:
        doc = json.loads((model / ".zattrs").read_text())
    return doc["lumora_layout"]["save"].split("-", 1)[1]


def names(folder):
    return sorted(n for n in os.listdir(folder) if n not in ("zarr.json", ".zgroup", ".zattrs"))


@pytest.fixture
def folder(tmp_path):
    m, _ = opened(tmp_path / "ck")
    for e in (1, 2):
        save(m, e, e)
    return m.checkpoint_dir


def test_saves_leave_no_lock_files_and_record_their_token(folder):
    assert names(folder) == ["epoch_0001", "epoch_0002"]
    tokens = {save_token(folder / g) for g in names(folder)}
    assert len(tokens) == 2 and all(len(t) == 33 and t[0] == "t" for t in tokens)


@pytest.mark.parametrize("prefix", ["partial-", "ready-", "replaced-", "removed-"])
def test_a_live_writers_groups_stay_whatever_its_process_number(folder, prefix):
    with live_writer(folder) as token:
        entry = f"{prefix}epoch_0003-{token}"
        shutil.copytree(folder / "epoch_0001", folder / entry)
        m, printed = opened(folder)
        assert entry in names(folder) and printed == []
        # only a stored group a live save moved aside counts as its epoch
        assert m.list_checkpoints() == ([1, 2, 3] if prefix == "replaced-" else [1, 2])
    # the writer is gone: its lock is free, whatever process number it had
    m, printed = opened(folder)
    assert not any(n.startswith(prefix) or n.startswith(".lumora-lock") for n in names(folder))
    assert len(printed) == 1 and entry in printed[0] if prefix != "partial-" else "epoch_0003" in printed[0]
    assert printed[0].startswith(WARN) or printed[0].startswith("\u2713")


def test_a_reused_process_number_does_not_keep_a_cut_swap(folder):
    # names of the earlier form carrying this process's number: a predecessor's (a restarted
    # process 1 of a container), cut between the two renames of a resave
    m, _ = opened(folder)
    os.rename(folder / "epoch_0002", folder / f"replaced-epoch_0002-{os.getpid()}x5")
    other, _ = opened(folder.parent / "other")
    save(other, 2, 22)
    shutil.move(other.checkpoint_dir / "epoch_0002", folder / f"ready-epoch_0002-{os.getpid()}x5")
    m, printed = opened(folder)
    assert "\u2713 Completed interrupted checkpoint save: epoch_0002" in printed
    assert names(folder) == ["epoch_0001", "epoch_0002"]
    assert m._load_sync(2)["metadata"]["v"] == 22


@pytest.mark.parametrize("own_save, installed", [(True, True), (False, False)])
def test_a_ready_group_goes_in_only_holding_the_save_its_name_carries(folder, own_save, installed):
    # a dead save's ready- group: its own new checkpoint (killed before it went in), or,
    # after an exchange, the checkpoint it replaced, while another process pruned the epoch
    token = save_token(folder / "epoch_0001") if own_save else dead_token()
    os.rename(folder / "epoch_0001", folder / f"ready-epoch_0001-{token}")
    m, printed = opened(folder)
    assert m.list_checkpoints() == ([1, 2] if installed else [2])
    assert names(folder) == (["epoch_0001", "epoch_0002"] if installed else ["epoch_0002"])
    if installed:
        assert printed == ["\u2713 Completed interrupted checkpoint save: epoch_0001"]
        assert m._load_sync(1)["metadata"]["v"] == 1
    else:
        assert printed == [
            f"{WARN}Removed ready-epoch_0001-{token} from the checkpoint folder: "
            "the checkpoint an interrupted save replaced"
        ]


def test_a_ready_group_older_than_the_stored_save_is_dropped(folder):
    # a killed save of epoch 2 whose ready- group a later save of epoch 2 overtook
    m, _ = opened(folder)
    token = save_token(folder / "epoch_0002")
    shutil.copytree(folder / "epoch_0002", folder / f"ready-epoch_0002-{token}")
    save(m, 2, 20)
    m, printed = opened(folder)
    assert len(printed) == 1 and "older than the stored one" in printed[0]
    assert m._load_sync(2)["metadata"]["v"] == 20


def test_a_prune_takes_a_dead_saves_ready_group_of_its_epoch(folder):
    m = CheckpointManager(folder, keep_last=1)
    token = save_token(folder / "epoch_0001")
    shutil.copytree(
        folder / "epoch_0001", folder / f"ready-epoch_0001-{token}"
    )  # opened before the leftover: it stays till the prune
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        m._cleanup_old_checkpoints()
    assert f"ready-epoch_0001-{token}" in out.getvalue()
    assert opened(folder)[0].list_checkpoints() == [2]  # the pruned epoch does not come back


USER_FOLDERS = [
    "removed-epoch_0001-20240101",
    "replaced-epoch_0003-20240102",
    "ready-epoch_0001-99999999",
    "partial-epoch_0001-backup",
    "ready-epoch_0002-final",
    "removed-x",
    "ready-epoch_0005-12345678901234567890123456789012",
]


def test_a_users_folders_named_like_temporaries_are_kept(folder):
    for n in USER_FOLDERS:
        (folder / n).mkdir()
        (folder / n / "notes.txt").write_text("mine")
    shutil.copytree(folder / "epoch_0002", folder / "ready-epoch_0005-7")  # a checkpoint copy: not installed
    m, printed = opened(folder, keep_last=1)
    save(m, 3, 3)
    assert all((folder / n / "notes.txt").exists() for n in USER_FOLDERS) and (folder / "ready-epoch_0005-7").exists()
    assert printed == [] and m.list_checkpoints() == [3]


def test_a_dead_writers_lone_lock_file_goes_a_live_ones_stays(folder):
    lone = folder / f".lumora-lock-{dead_token()}"
    lone.write_bytes(b"")
    with live_writer(folder) as token:
        opened(folder)
        assert not lone.exists() and (folder / f".lumora-lock-{token}").exists()


def test_a_load_waits_for_an_epoch_a_live_save_moved_aside(folder):
    # where a resave takes two renames: the stored group is aside for a moment
    with live_writer(folder) as token:
        aside = folder / f"replaced-epoch_0002-{token}"
        os.rename(folder / "epoch_0002", aside)
        m, _ = opened(folder)
        assert m.list_checkpoints() == [1, 2]
        back = threading.Timer(0.3, os.rename, (aside, folder / "epoch_0002"))
        back.start()
        try:
            assert m._load_sync(2)["metadata"]["v"] == 2
        finally:
            back.join()


def test_listings_keep_an_epoch_a_live_save_keeps_moving_aside(folder):
    # two renames per resave, many times over, while another thread lists: the epoch is
    # always there or aside under a live save's name, and every listing must say so
    m, _ = opened(folder)
    stop = threading.Event()
    with live_writer(folder) as token:
        aside = folder / f"replaced-epoch_0002-{token}"

        def resaves():
            while not stop.is_set():
                os.rename(folder / "epoch_0002", aside)
                os.rename(aside, folder / "epoch_0002")

        t = threading.Thread(target=resaves)
        t.start()
        try:
            listed = [m.list_checkpoints() for _ in range(3000)]
        finally:
            stop.set()
            t.join()
    assert [x for x in listed if x != [1, 2]] == []


def immutable(path, on):
    return subprocess.run(["chattr", "+i" if on else "-i", str(path)], capture_output=True).returncode == 0


@pytest.mark.parametrize("alive", [True, False])
def test_a_lock_file_that_cannot_be_opened_for_writing_is_still_judged(folder, alive):
    # a reader that may not write the folder (an evaluator on a read-only mount; here an
    # immutable lock file, which even root cannot open for writing)
    m, _ = opened(folder)
    with live_writer(folder) if alive else contextlib.nullcontext(dead_token()) as token:
        lock = folder / f".lumora-lock-{token}"
        lock.touch()
        if not immutable(lock, True):
            pytest.skip("no chattr here")
        try:
            os.rename(folder / "epoch_0002", folder / f"replaced-epoch_0002-{token}")
            assert m.list_checkpoints() == ([1, 2] if alive else [1])
        finally:
            immutable(lock, False)


def test_a_load_without_a_pending_swap_says_not_found(folder):
    m, _ = opened(folder)
    os.rename(folder / "epoch_0002", folder / f"replaced-epoch_0002-{dead_token()}")
    assert m.list_checkpoints() == [1]
    with pytest.raises(ValueError, match="Checkpoint not found: epoch_0002"):
        m._load_sync(2)


@pytest.mark.parametrize("value", [10**30, 2**63])
def test_a_chunk_shape_beyond_64_bits_names_the_array(folder, value):
    w = folder / "epoch_0001" / "model" / "w"
    path = w / "zarr.json" if (w / "zarr.json").exists() else w / ".zarray"
    doc = json.loads(path.read_text())
    if "chunk_grid" in doc:
        doc["chunk_grid"]["configuration"]["chunk_shape"][0] = value
    else:
        doc["chunks"][0] = value
    path.write_text(json.dumps(doc))
    m, _ = opened(folder)
    for call in (m._load_sync, m.get_checkpoint_info):
        with pytest.raises(ValueError, match="epoch_0001/model/w"):
            call(1)


@pytest.mark.parametrize("value", [np.array(["a", "bc"]), np.array("a"), np.array([1, None], dtype=object)])
def test_an_array_of_text_or_objects_is_refused_saying_what_is_stored(folder, value):
    m, _ = opened(folder)
    with pytest.raises(TypeError, match=r"model_state\['t'\]: an array of data type .* arrays of numbers .*tolist"):
        m._save_sync(3, {"t": value}, None, None)
    assert names(folder) == ["epoch_0001", "epoch_0002"]


@pytest.mark.skipif(not ZARR3, reason="runs the zarr 2 side from the main environment")
def test_zarr2_liveness():
    run_on_zarr2(__file__)
