"""mypy, run over a small program against the committed stubs, reports the mistakes planted in
it (misspelt methods and attributes, wrong argument types and counts, misuse of a declared
return type) and accepts the correct lines around them, attributes a caller attaches included.

mypy lives in the lint environment that scripts/lint.sh builds (scripts/test.sh and CI build it
before the tests)."""

import hashlib
import os
import re
import shutil
import subprocess
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def lint_venv():
    if os.environ.get("LUMORA_LINT_VENV"):
        return os.environ["LUMORA_LINT_VENV"]
    with open(os.path.join(ROOT, "requirements-lint.txt"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:12]
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "lumora", f"lint-{digest}")


def mypy_command():
    venv = lint_venv()
    exe = os.path.join(venv, "bin", "mypy")
    if os.path.exists(exe):
        return [exe, "--cache-dir", os.path.join(venv, "mypy-cache")]
    found = shutil.which("mypy")
    if found:
        return [found]
    pytest.skip("mypy is not installed: run `bash scripts/lint.sh --setup` once to build the lint environment")


# Each line ending in `# E: <code>` must draw exactly that error; every other line must pass.
PROGRAM = textwrap.dedent(
    """
    import numpy as np

    from lumora.backends import MockQuantumBackend
    from lumora.core import GateType, Parameter, UnifiedCircuit
    from lumora.core import UnifiedCircut  # E: attr-defined

    c = UnifiedCircuit(3)
    c.add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1]).add_entangling_layer()
    c.add_parameterized_layer(GateType.RY, "theta")
    c.custom_tag = "attached by the caller"
    c._metadata["source"] = "test"
    n: int = c.depth + c.n_qubits + len(c)
    names: list[str] = c.get_parameter_names()
    bound: UnifiedCircuit = c.bind_parameters({"theta_0": 0.1})
    p = Parameter("theta", 0.5)
    value = p.value
    backend = MockQuantumBackend()
    state: np.ndarray = np.zeros(4)

    c.add_gat(GateType.H, 0)  # E: attr-defined
    c.n_qubit  # E: attr-defined
    c.copy().bind_parametrs({})  # E: attr-defined
    UnifiedCircuit("three")  # E: arg-type
    c.add_gate(GateType.H, 0, parameters=[0.5])  # E: arg-type
    c.bind_parameters()  # E: call-arg
    c.add_gate(GateType.H, 0, nmae="h")  # E: call-arg
    c.depth.upper()  # E: attr-defined
    p.valeu  # E: attr-defined
    names.add("x")  # E: attr-defined
    """
)


def test_mypy_reports_the_planted_mistakes_and_nothing_else(tmp_path):
    path = tmp_path / "snippet.py"
    path.write_text(PROGRAM)
    expected = set()
    for number, line in enumerate(PROGRAM.splitlines(), 1):
        mark = re.search(r"# E: ([\w-]+)$", line)
        if mark:
            expected.add((number, mark.group(1)))
    out = subprocess.run(
        [*mypy_command(), "--config-file", os.path.join(ROOT, "pyproject.toml"), str(path)],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )
    got = set()
    for m in re.finditer(r"snippet\.py:(\d+): error: .*\[([\w-]+)\]$", out.stdout, re.M):
        got.add((int(m.group(1)), m.group(2)))
    assert got == expected, out.stdout + out.stderr
