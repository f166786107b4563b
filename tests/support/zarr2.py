"""Runs a checkpoint test file again with zarr 2 in front of the installed zarr 3.

scripts/test.sh installs zarr 2 into a folder beside the main environment; a test module calls
``run_on_zarr2(__file__)`` from one test, which skips when that folder is not there.
"""

import hashlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def zarr2_env():
    if os.environ.get("LUMORA_ZARR2"):
        return Path(os.environ["LUMORA_ZARR2"])
    digest = hashlib.sha256((ROOT / "requirements-zarr2.txt").read_bytes()).hexdigest()[:16]
    return Path(sys.prefix).parent / f"zarr2-{digest}"


def run_on_zarr2(test_file):
    env_dir = zarr2_env()
    if not (env_dir / ".complete").exists():
        pytest.skip(f"zarr 2 side environment not installed ({env_dir}); scripts/test.sh creates it")
    # zarr 3's own pytest plugin is not importable over zarr 2: no plugin autoloading there
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join([str(env_dir)] + [p for p in sys.path if p]),
        PYTEST_DISABLE_PLUGIN_AUTOLOAD="1",
    )
    r = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(test_file)],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]
    assert " passed" in r.stdout and "failed" not in r.stdout
