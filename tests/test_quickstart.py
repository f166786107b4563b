"""The quickstart that the README runs works end to end."""

import pathlib
import subprocess
import sys

QUICKSTART = pathlib.Path(__file__).resolve().parents[1] / "examples" / "quickstart.py"


def test_quickstart_runs():
    proc = subprocess.run([sys.executable, str(QUICKSTART)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "JSON round trip" in proc.stdout and "counts on the mock backend" in proc.stdout
    # vec_2 is stored with context "science": it comes back re-scored against itself.
    assert "query result: vec_2 score 1.0000 (quantum)" in proc.stdout
    assert "query result: vec_0 score" in proc.stdout and "database stats:" in proc.stdout
    assert "'mock_simulator'" in proc.stdout
