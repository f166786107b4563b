"""Every pinned dependency imports in the environment the set-up builds; pyproject.toml declares
them (the core areas' as dependencies, the others as extras) consistently with the pins, and a
missing one is reported with the pip command that installs it."""

import subprocess
import sys

import pytest

import lumora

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


def project_requirements():
    import tomllib
    from pathlib import Path

    from packaging.requirements import Requirement

    root = Path(__file__).resolve().parents[1]
    project = tomllib.loads((root / "pyproject.toml").read_text())["project"]
    pins = {}
    for line in (root / "requirements.txt").read_text().splitlines():
        line = line.split("#")[0].strip()
        if line:
            r = Requirement(line)
            pins[r.name] = r
    extras = {name: [Requirement(r) for r in reqs] for name, reqs in project["optional-dependencies"].items()}
    return [Requirement(r) for r in project["dependencies"]], extras, pins


def test_pyproject_declares_every_runtime_pin_consistently():
    from packaging.version import Version

    core, extras, pins = project_requirements()
    declared = {}
    for r in core + [r for name, reqs in extras.items() if name != "all" for r in reqs]:
        assert r.name in pins, r
        (exact,) = [Version(s.version) for s in pins[r.name].specifier]
        assert exact in r.specifier, (r, exact)
        declared[r.name] = r
    build_and_tests = {
        "scikit-build-core",
        "nanobind",
        "cmake",
        "ninja",
        "pytest",
        "pytest-asyncio",
        "pytest-xdist",
        "hypothesis",
    }
    assert set(pins) - build_and_tests == set(declared)
    assert {r.name for r in core} == {"numpy", "scipy"}
    (everything,) = extras["all"]
    assert everything.name == "lumora" and everything.extras == set(extras) - {"all"}


def test_the_lazy_importers_pip_names_match_the_extras():
    from packaging.requirements import Requirement

    core, extras, _ = project_requirements()
    for module, (pip, extra) in lumora._PIP_NAMES.items():
        names = {Requirement(p).name for p in pip.split()}
        available = {r.name for r in (core if extra is None else extras[extra])}
        assert names <= available, module


@pytest.mark.parametrize(
    "blocked, statement, command",
    [
        (
            "torch",
            "from lumora.torch import QuantumLinear",
            'pip install "lumora[torch]" (from a lumora checkout: pip install ".[torch]"), or pip install torch',
        ),
        ("scipy", "from lumora.algorithms import QAOA", "pip install scipy"),
        ("zarr", "from lumora.storage import CheckpointManager", 'pip install "lumora[storage]"'),
        ("cirq", "from lumora.core import UnifiedCircuit\nUnifiedCircuit(1).to_cirq()", 'pip install "lumora[cirq]"'),
    ],
)
def test_a_missing_dependency_names_the_pip_command(blocked, statement, command):
    # None in sys.modules makes the import fail as for a package that is not installed.
    code = f"import sys; sys.modules[{blocked!r}] = None\nimport lumora\n{statement}\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 1
    last = proc.stderr.strip().splitlines()[-1]
    # It names what needs the package: a module (lumora.torch.straightstage) or a method (UnifiedCircuit.to_cirq).
    assert last.startswith(("ModuleNotFoundError: lumora.", "ModuleNotFoundError: UnifiedCircuit.")), proc.stderr[
        -2000:
    ]
    assert f"needs {blocked!r}" in last
    assert command in last


FALLBACKS = [
    (
        "optuna",
        "from lumora.ml.tuning import OptunaTuner",
        "OptunaTuner().optimize(lambda trial: 0.0)",
        "returns {}",
        "tuning",
    ),
    (
        "bayes_opt",
        "from lumora.ml.tuning import BayesianOptimizer",
        "BayesianOptimizer({'x': (0.0, 1.0)}, verbose=0).optimize(lambda p: p['x'], 2)",
        "random search",
        "tuning",
    ),
    ("mlflow", "from lumora.ml.tracking import MLflowTracker", "MLflowTracker().start_run()", "mock mode", "tracking"),
    (
        "albumentations",
        "from lumora.data import ClassicalAugmentation",
        "ClassicalAugmentation().apply([])",
        "unchanged",
        "data",
    ),
]


@pytest.mark.parametrize("blocked, load, use, consequence, extra", FALLBACKS, ids=[f[0] for f in FALLBACKS])
def test_an_area_that_carries_on_without_its_package_warns_once(blocked, load, use, consequence, extra):
    # Loaded, then used twice, from two lines: one warning, naming what the run does instead and the pip command.
    code = (
        f"import sys, warnings; sys.modules[{blocked!r}] = None\n"
        "warnings.simplefilter('always')\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        f"    {load}\n    {use}\n    {use}\n"
        "print(repr([(w.category.__name__, str(w.message)) for w in caught]))\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    import ast

    caught = ast.literal_eval(proc.stdout.strip().splitlines()[-1])
    mine = [(category, text) for category, text in caught if blocked in text]
    assert len(mine) == 1, caught
    category, text = mine[0]
    assert category == "UserWarning" and consequence in text and f'pip install "lumora[{extra}]"' in text


STUBS = {
    "MagicMock": "unittest.mock.MagicMock()",
    "ModuleType": "types.ModuleType({name!r})",
    "None": "None",
}


@pytest.mark.parametrize("stub", list(STUBS))
def test_a_stand_in_in_sys_modules_counts_as_the_package(stub):
    # Test suites put stand-ins for heavy packages in sys.modules; find_spec refuses those without a
    # __spec__ (ValueError). A stand-in counts as installed; None blocks the import, so it warns.
    areas = {
        "optuna": "lumora.ml.tuning.trialhub",
        "bayes_opt": "lumora.ml.tuning.priorwalk",
        "mlflow": "lumora.ml.tracking.ledgerline",
    }
    lines = ["import importlib, re, sys, types, unittest.mock, warnings", "warnings.simplefilter('always')"]
    lines += [f"sys.modules[{name!r}] = {STUBS[stub].format(name=name)}" for name in areas]
    lines += ["with warnings.catch_warnings(record=True) as caught:"]
    lines += [f"    importlib.import_module({module!r})" for module in areas.values()]
    lines += [
        "print(sorted(m[1] for w in caught if (m := re.search(r\"needs '(\\w+)', which is not\", str(w.message)))))"
    ]
    proc = subprocess.run([sys.executable, "-c", "\n".join(lines)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    import ast

    warned = ast.literal_eval(proc.stdout.strip().splitlines()[-1])
    assert warned == (sorted(areas) if stub == "None" else [])
