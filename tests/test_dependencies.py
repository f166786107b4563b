"""Every pinned dependency imports in the environment the set-up builds."""

import subprocess
import sys

MODULES = [
    "numpy",
    "scipy",
    "cirq",
    "cirq_ionq",
    "qiskit",
    "qiskit_ionq",
    "pennylane",
    "pennylane_lightning",
    "qsimcirq",
    "aiohttp",
    "requests",
    "pinecone",
    "torch",
    "tensorflow",
    "mlflow",
    "optuna",
    "bayes_opt",
    "pandas",
    "pyarrow",
    "zarr",
    "numcodecs",
    "h5py",
    "psutil",
    "albumentations",
    "plotly",
]


def test_dependencies_import():
    code = "import importlib, sys\n" + "".join(f"importlib.import_module({m!r})\n" for m in MODULES)
    code += "import torch; assert torch.__version__.startswith('2.13.0')\n"
    code += "from pinecone.grpc import PineconeGRPC\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]


def test_build_pins_the_nanobind_minor_version_the_runtime_copies():
    # The module set-up repeats nanobind's own, which changes between minor versions.
    import tomllib
    from pathlib import Path

    from packaging.requirements import Requirement
    from packaging.version import Version

    root = Path(__file__).resolve().parents[1]
    build = tomllib.loads((root / "pyproject.toml").read_text())["build-system"]["requires"]
    spec = next(Requirement(r) for r in build if Requirement(r).name == "nanobind").specifier
    pinned = next(
        Requirement(line).specifier
        for line in (root / "requirements.txt").read_text().splitlines()
        if line.strip().startswith("nanobind")
    )
    (exact,) = [Version(s.version) for s in pinned]
    assert exact in spec
    major, minor = exact.release[:2]
    assert Version(f"{major}.{minor + 1}.0") not in spec and Version(f"{major}.{minor}.99") in spec
    assert Version(f"{major}.{minor}.0") in spec
    assert not minor or Version(f"{major}.{minor - 1}.99") not in spec
    header = (root / "src/native/include/lumora/runtime/module.hpp").read_text()
    assert f"NB_VERSION_MAJOR != {major} || NB_VERSION_MINOR != {minor}" in header
