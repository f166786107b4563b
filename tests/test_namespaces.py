"""Package namespaces: each package re-exports its modules' public names and loads a module
only when one of its names is first used."""

import importlib
import json
import pkgutil
import subprocess
import sys
import types

import pytest

import lumora

PACKAGES = ["lumora"] + [m.name for m in pkgutil.walk_packages(lumora.__path__, "lumora.") if m.ispkg]
HEAVY = ["torch", "tensorflow", "mlflow", "optuna", "aiohttp", "cirq", "qiskit", "pennylane"]

# Names that code already imports from the namespaces, and the ones users reach for first.
KNOWN = {
    "lumora.core": "UnifiedCircuit Gate GateType Parameter CircuitOptimizer QuantumDatabase DatabaseConfig "
    "QueryMode QueryResult Metrics ConnectionPool MockPineconeIndex",
    "lumora.backends": "BackendCapabilities BackendManager BackendType CircuitBuilder ExecutionResult "
    "GateType MockQuantumBackend QuantumBackend QuantumCircuit QuantumGate "
    "amplitude_encode_to_circuit",
    "lumora.embeddings": "ZZFeatureMap PauliFeatureMap IQPFeatureMap AmplitudeEncoding amplitude_encode "
    "BasisEncoding basis_encode basis_encode_integer AngleEncoding angle_encode",
    "lumora.mitigation": "ExtrapolationMethod ZeroNoiseExtrapolator ZNEResult create_zne_mitigator "
    "AdaptivePEC QuasiProbabilityDecomposition PECResult ProbabilisticErrorCanceller "
    "create_pec_mitigator",
    "lumora.noise": "NoiseParameters NoiseModel DepolarizingNoise AmplitudeDampingNoise PhaseDampingNoise "
    "ThermalRelaxationNoise ReadoutErrorNoise CompositeNoiseModel create_device_noise_model",
    "lumora.ml.tuning": "OptunaConfig OptunaTuner GridSearch RandomSearch BayesianOptimizer",
    "lumora.kernels": "QuantumKernel FidelityQuantumKernel ProjectedQuantumKernel TrainableQuantumKernel",
    "lumora.algorithms": "QAOA VQE",
    "lumora.torch": "QuantumLinear HAS_TORCH",
    "lumora.analysis": "HARDWARE_MODELS ResourceEstimator",
}


def own_names(module):
    """A module's public names: what it defines, not what it imports."""
    for name, obj in vars(module).items():
        if name.startswith("_") or isinstance(obj, types.ModuleType):
            continue
        origin = getattr(obj, "__module__", None)
        if origin == module.__name__ or (origin is None and name.isupper()):
            yield name


@pytest.mark.parametrize("package", PACKAGES)
def test_package_names_are_its_modules_objects(package):
    pkg = importlib.import_module(package)
    listing = dir(pkg)
    star = {}
    exec(f"from {package} import *", star)
    for name, origin in pkg._EXPORTS.items():
        module = importlib.import_module(f"{package}.{origin}")
        assert getattr(pkg, name) is getattr(module, name), name
        assert star[name] is getattr(module, name), name
        assert name in listing
    for sub in pkg._SUBMODULES:
        assert getattr(pkg, sub) is importlib.import_module(f"{package}.{sub}")
        assert sub in listing
    for name in KNOWN.get(package, "").split():
        assert name in pkg._EXPORTS and name in pkg.__all__, name
    with pytest.raises(AttributeError, match=f"module '{package}' has no attribute 'no_such_name'"):
        pkg.no_such_name  # noqa: B018


@pytest.mark.parametrize("package", PACKAGES)
def test_tables_list_every_public_name(package):
    pkg = importlib.import_module(package)
    on_disk = sorted(m.name for m in pkgutil.iter_modules(pkg.__path__) if not m.name.startswith("_"))
    assert list(pkg._SUBMODULES) == on_disk
    owners = {}
    for sub in on_disk:
        module = importlib.import_module(f"{package}.{sub}")
        if not hasattr(module, "__path__"):
            for name in own_names(module):
                owners.setdefault(name, set()).add(sub)
    owners = {name: subs for name, subs in owners.items() if name not in on_disk}
    stale = "stale table: run scripts/gen_namespaces.py against a build"
    assert set(pkg._EXPORTS) == set(owners), stale
    assert all(pkg._EXPORTS[name] in subs for name, subs in owners.items()), stale


def test_names_defined_twice_resolve_to_one_owner():
    import lumora.ml as ml
    import lumora.templates as templates
    from lumora.ml import dualprobe, slopewright, twinprobe

    # The four-field record of the gradient computers; each SPSA estimator keeps its own form.
    assert ml.GradientResult is slopewright.GradientResult
    assert dualprobe.GradientResult is not slopewright.GradientResult
    assert twinprobe.GradientResult is not slopewright.GradientResult
    # A submodule named like one of its functions stays the module.
    for name in ("qft", "liftwave", "anglefind"):
        module = getattr(templates, name)
        assert isinstance(module, types.ModuleType) and callable(getattr(module, name))
        assert name not in templates.__all__


def test_importing_the_packages_loads_no_module_until_a_name_is_used():
    code = """if True:
        import importlib, json, sys
        packages, heavy = json.loads(sys.argv[1])
        found = {}
        for package in packages:
            importlib.import_module(package)
            found[package] = [m for m in heavy if m in sys.modules]
        modules = sorted(m for m, mod in sys.modules.items()
                         if m.startswith("lumora.") and not hasattr(mod, "__path__"))
        import lumora.kernels
        kernel = lumora.kernels.QuantumKernel
        used = [m for m in ("lumora.kernels.gramcore", "lumora.kernels.learngram") if m in sys.modules]
        print(json.dumps([found, modules, used, kernel.__module__]))
    """
    proc = subprocess.run(
        [sys.executable, "-c", code, json.dumps([PACKAGES, HEAVY])], capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    found, modules, used, origin = json.loads(proc.stdout.splitlines()[-1])
    assert {package: loaded for package, loaded in found.items() if loaded} == {}
    # The circuit model loads with lumora.core (its methods are attached at load); nothing else does.
    assert modules == ["lumora.core.circuit_converters", "lumora.core.trimwright", "lumora.core.weavex"]
    assert used == ["lumora.kernels.gramcore"] and origin == "lumora.kernels.gramcore"
