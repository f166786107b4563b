"""The type stubs describe the built modules: each public callable's stub has its run-time
parameters (names, kinds, which have defaults) and is async exactly when it is a coroutine
function; every stub file is what scripts/gen_stubs.py makes of the build; every module,
record, public class, function, method and property has a docstring; every name a stub imports
or spells exists; the declared return and attribute types name real members and hold for real
calls, and instances carry no attribute their stub leaves out."""

import ast
import asyncio
import builtins
import datetime
import importlib
import inspect
import os
import subprocess
import sys

import pytest

import lumora

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.dirname(lumora.__file__)


def stub_files():
    for base, _, files in os.walk(PACKAGE):
        for f in sorted(files):
            if f.endswith(".pyi") and f != "__init__.pyi":
                rel = os.path.relpath(os.path.join(base, f), os.path.dirname(PACKAGE))
                yield rel[:-4].replace(os.sep, ".")


MODULES = sorted(stub_files())


def generator():
    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    try:
        import gen_stubs
    finally:
        sys.path.pop(0)
    return gen_stubs


def test_every_compiled_module_has_a_current_stub_and_the_package_is_typed():
    gen = generator()
    assert MODULES == gen.compiled_modules()
    assert os.path.exists(os.path.join(PACKAGE, "py.typed"))
    # In a fresh interpreter: other tests leave attributes on the modules they exercise.
    out = subprocess.run(
        [sys.executable, os.path.join(ROOT, "scripts", "gen_stubs.py"), "--check"],
        capture_output=True,
        text=True,
        timeout=600,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]


def stub_params(fn: ast.FunctionDef | ast.AsyncFunctionDef):
    a = fn.args
    names = [(p.arg, "POSITIONAL_OR_KEYWORD") for p in a.posonlyargs + a.args]
    defaults = [False] * (len(names) - len(a.defaults)) + [True] * len(a.defaults)
    out = [(n, k, d) for (n, k), d in zip(names, defaults)]
    if a.vararg:
        out.append((a.vararg.arg, "VAR_POSITIONAL", False))
    out += [(p.arg, "KEYWORD_ONLY", d is not None) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        out.append((a.kwarg.arg, "VAR_KEYWORD", False))
    return out


# How the generator writes a descriptor it cannot see into (a shared-or-instance method).
GENERIC_DESCRIPTOR = [
    ("self", "POSITIONAL_OR_KEYWORD", False),
    ("args", "VAR_POSITIONAL", False),
    ("kwargs", "VAR_KEYWORD", False),
]


def runtime_params(obj):
    return [(p.name, p.kind.name, p.default is not p.empty) for p in inspect.signature(obj).parameters.values()]


def stub_constant_defaults(fn: ast.FunctionDef | ast.AsyncFunctionDef):
    """The defaults a stub spells out (plain constants; ``...`` is left out), by parameter name."""
    a = fn.args
    positional = a.posonlyargs + a.args
    pairs = list(zip(positional[len(positional) - len(a.defaults) :], a.defaults)) + list(
        zip(a.kwonlyargs, a.kw_defaults)
    )
    out = {}
    for p, d in pairs:
        if d is None:
            continue
        value = ast.literal_eval(d)  # a stub default is a literal or ...
        if value is not Ellipsis:
            out[p.arg] = value
    return out


def stubbed_callables(module):
    path = os.path.join(os.path.dirname(PACKAGE), *module.split(".")) + ".pyi"
    tree = ast.parse(open(path).read())
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            yield node.name, node, None
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                # __setattr__ is the generator's own: it lets callers attach attributes.
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name != "__setattr__":
                    decorators = [d.id for d in item.decorator_list if isinstance(d, ast.Name)]
                    if "property" in decorators or any(isinstance(d, ast.Attribute) for d in item.decorator_list):
                        continue
                    yield f"{node.name}.{item.name}", item, node.name


@pytest.mark.parametrize("module", MODULES)
def test_stub_signatures_match_run_time(module):
    mod = importlib.import_module(module)
    checked = 0
    for qualname, node, cls_name in stubbed_callables(module):
        owner = getattr(mod, cls_name) if cls_name else mod
        raw = inspect.getattr_static(owner, node.name)
        obj = getattr(owner, node.name)
        if isinstance(raw, (classmethod, staticmethod)):
            obj = raw.__func__
        if not callable(obj) or stub_params(node) == GENERIC_DESCRIPTOR:
            continue
        assert stub_params(node) == runtime_params(obj), qualname
        defaults = {p.name: p.default for p in inspect.signature(obj).parameters.values()}
        for name, value in stub_constant_defaults(node).items():
            assert type(value) is type(defaults[name]) and value == defaults[name], (qualname, name)
        assert isinstance(node, ast.AsyncFunctionDef) == inspect.iscoroutinefunction(obj), qualname
        checked += 1
    assert checked or not list(stubbed_callables(module))


def undocumented(module):
    path = os.path.join(os.path.dirname(PACKAGE), *module.split(".")) + ".pyi"
    tree = ast.parse(open(path).read())
    if not ast.get_docstring(tree):
        yield "<module>"
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and not node.name.startswith("_"):
            if not ast.get_docstring(node):
                yield node.name
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            if not ast.get_docstring(node):
                yield node.name
            for item in node.body:
                setter = any(isinstance(d, ast.Attribute) for d in getattr(item, "decorator_list", []))
                if (
                    isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef))
                    and not item.name.startswith("_")
                    and not setter
                    and not ast.get_docstring(item)
                ):
                    yield f"{node.name}.{item.name}"


@pytest.mark.parametrize("module", MODULES)
def test_every_module_record_and_public_callable_has_a_docstring(module):
    assert list(undocumented(module)) == []


# ---------------------------------------------------------------- names the stubs import or spell


def stub_tree(module):
    return ast.parse(open(os.path.join(os.path.dirname(PACKAGE), *module.split(".")) + ".pyi").read())


@pytest.mark.parametrize("module", MODULES)
def test_every_name_a_stub_imports_or_spells_exists(module):
    aliases = {}
    tree = stub_tree(module)
    for node in tree.body:
        if isinstance(node, ast.Import):
            for a in node.names:
                assert not any(p.startswith("_") for p in a.name.split(".")), a.name  # no private modules
                aliases[a.asname or a.name] = importlib.import_module(a.name)
        elif isinstance(node, ast.ImportFrom):
            source = importlib.import_module(node.module)
            for a in node.names:
                assert hasattr(source, a.name), f"{node.module}.{a.name}"
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in aliases:
            assert hasattr(aliases[node.value.id], node.attr), f"{module}: {ast.unparse(node)}"


# ---------------------------------------------------------------- declared types


def declared_types():
    return generator().load_types()


def member(key):
    """The object a table key names: a module-level callable, or a class member (raw)."""
    parts = key.split(".")
    for cut in range(len(parts) - 1, 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            continue
        for p in parts[cut:-1]:
            obj = getattr(obj, p)
        return obj, inspect.getattr_static(obj, parts[-1])
    raise LookupError(key)


def test_every_declared_type_names_an_existing_member():
    gen = generator()
    table = gen.load_types()
    for key in table.RETURNS:
        _, raw = member(key)
        func = raw.__func__ if isinstance(raw, (classmethod, staticmethod)) else raw
        assert isinstance(raw, property) or callable(func), key
    for key in table.ATTRIBUTES:
        module, cls_name, attr = key.rsplit(".", 2)
        cls = getattr(importlib.import_module(module), cls_name)
        assert attr in gen.instance_attributes(cls, table), key


def conforms(value, text, module, receiver=None):
    """Whether a run-time value fits a table annotation (element types are checked one level)."""

    def resolve(node):
        name = ast.unparse(node)
        if name == "None":
            return type(None)
        if "." in name:
            mod, _, attr = name.rpartition(".")
            return getattr(importlib.import_module(mod), attr)
        if hasattr(builtins, name):
            return getattr(builtins, name)
        return getattr(importlib.import_module(module), name)

    def fits(v, node):
        if isinstance(node, ast.BinOp):
            return fits(v, node.left) or fits(v, node.right)
        if isinstance(node, ast.Constant) and node.value is None:
            return v is None
        if isinstance(node, ast.Name) and node.id == "Any":
            return True
        if isinstance(node, ast.Name) and node.id == "Self":  # the receiver's class (the class, for a classmethod)
            return type(v) is (receiver if isinstance(receiver, type) else type(receiver))
        if isinstance(node, ast.Subscript):
            origin = resolve(node.value)
            if not isinstance(v, origin):
                return False
            args = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
            if origin in (list, set) and v:
                return all(fits(x, args[0]) for x in v)
            if origin is dict and v:
                return all(fits(k, args[0]) and fits(x, args[1]) for k, x in v.items())
            if origin is tuple and not (len(args) == 2 and isinstance(args[1], ast.Constant)):
                return len(v) == len(args) and all(fits(x, a) for x, a in zip(v, args))
            return True
        want = resolve(node)
        if want is float:
            return isinstance(v, (int, float)) and not isinstance(v, bool)
        return isinstance(v, want)

    return fits(value, ast.parse(text, mode="eval").body)


def cheap_calls():
    """(key, receiver, thunk): calls that take no service, file or long computation."""
    import numpy as np

    from lumora.backends.backend_manager import BackendManager, MockQuantumBackend
    from lumora.core.weavex import GateType, Parameter, UnifiedCircuit

    def circuit():
        c = UnifiedCircuit(2)
        c.add_gate(GateType.H, 0)
        c.add_gate(GateType.RY, 1, parameters={"angle": "theta"})
        return c

    c, manager, mock = circuit(), BackendManager(), MockQuantumBackend()
    gate = c.gates[0]
    yield "lumora.core.weavex.UnifiedCircuit.add_gate", c, lambda: c.add_gate(GateType.X, 1)
    yield (
        "lumora.core.weavex.UnifiedCircuit.add_parameterized_layer",
        c,
        lambda: c.add_parameterized_layer(GateType.RZ, "phi"),
    )
    yield "lumora.core.weavex.UnifiedCircuit.add_entangling_layer", c, lambda: c.add_entangling_layer()
    yield "lumora.core.weavex.UnifiedCircuit.depth", c, lambda: c.depth
    yield "lumora.core.weavex.UnifiedCircuit.n_parameters", c, lambda: c.n_parameters
    yield "lumora.core.weavex.UnifiedCircuit.get_parameter_names", c, lambda: c.get_parameter_names()
    yield "lumora.core.weavex.UnifiedCircuit.bind_parameters", c, lambda: c.bind_parameters({"theta": 0.1})
    yield "lumora.core.weavex.UnifiedCircuit.copy", c, lambda: c.copy()
    yield "lumora.core.weavex.UnifiedCircuit.to_dict", c, lambda: c.to_dict()
    yield "lumora.core.weavex.UnifiedCircuit.to_json", c, lambda: c.to_json()
    yield "lumora.core.weavex.UnifiedCircuit.from_dict", UnifiedCircuit, lambda: UnifiedCircuit.from_dict(c.to_dict())
    yield "lumora.core.weavex.UnifiedCircuit.from_json", UnifiedCircuit, lambda: UnifiedCircuit.from_json(c.to_json())
    yield "lumora.core.weavex.Gate.to_dict", gate, lambda: gate.to_dict()
    yield "lumora.core.weavex.Gate.from_dict", None, lambda: type(gate).from_dict(gate.to_dict())
    yield "lumora.core.weavex.Parameter.to_dict", None, lambda: Parameter("a", 0.5).to_dict()
    yield "lumora.core.weavex.Parameter.from_dict", None, lambda: Parameter.from_dict({"name": "a", "value": 0.5})
    yield "lumora.backends.backend_manager.BackendManager.list_backends", manager, lambda: manager.list_backends()
    yield "lumora.backends.backend_manager.MockQuantumBackend.get_capabilities", mock, lambda: mock.get_capabilities()
    bound = circuit().bind_parameters({"theta": 0.3})
    yield "lumora.backends.backend_manager.MockQuantumBackend.execute", mock, lambda: mock.execute(bound, shots=16)
    from lumora.analysis.costsight import estimate_resources
    from lumora.analysis.wirecount import CircuitMetrics, analyze_circuit_structure
    from lumora.backends.quantum_backend_interface import CircuitBuilder
    from lumora.embeddings.lensfold import ZZFeatureMap
    from lumora.ml.haltwatch import EarlyStopping
    from lumora.ml.schedulers import StepLR
    from lumora.optimization.mergewright import fuse_rotation_gates
    from lumora.optimization.tierstash import LRUCache
    from lumora.runtime.answerstash import ResultCache
    from lumora.templates.qft import qft

    builder, lru, results = CircuitBuilder(2), LRUCache(4), ResultCache(4)
    stopper, scheduler, metrics = EarlyStopping(patience=2), StepLR(0.1, 2), CircuitMetrics(circuit())
    yield "lumora.backends.quantum_backend_interface.CircuitBuilder.h", builder, lambda: builder.h(0)
    yield "lumora.backends.quantum_backend_interface.CircuitBuilder.cnot", builder, lambda: builder.cnot(0, 1)
    yield "lumora.backends.quantum_backend_interface.CircuitBuilder.build", builder, lambda: builder.build()
    yield "lumora.templates.qft.qft", None, lambda: qft(3)
    yield "lumora.embeddings.lensfold.ZZFeatureMap.encode", None, lambda: ZZFeatureMap(2).encode(np.array([0.1, 0.2]))
    yield "lumora.optimization.mergewright.fuse_rotation_gates", None, lambda: fuse_rotation_gates(c)
    yield "lumora.analysis.wirecount.analyze_circuit_structure", None, lambda: analyze_circuit_structure(c)
    yield (
        "lumora.analysis.wirecount.CircuitMetrics.find_parallel_layers",
        metrics,
        lambda: metrics.find_parallel_layers(),
    )
    yield (
        "lumora.analysis.wirecount.CircuitMetrics.compute_connectivity_requirements",
        metrics,
        lambda: metrics.compute_connectivity_requirements(),
    )
    yield "lumora.analysis.costsight.estimate_resources", None, lambda: estimate_resources(c)
    yield "lumora.ml.haltwatch.EarlyStopping.should_stop", stopper, lambda: stopper.should_stop(1, 0.5)
    yield "lumora.ml.haltwatch.EarlyStopping.get_state", stopper, lambda: stopper.get_state()
    yield "lumora.ml.schedulers.StepLR.step", scheduler, lambda: scheduler.step()
    yield "lumora.optimization.tierstash.LRUCache.put", lru, lambda: lru.put("k", 1)
    yield "lumora.optimization.tierstash.LRUCache.stats", lru, lambda: lru.stats()
    yield "lumora.runtime.answerstash.ResultCache.generate_key", results, lambda: results.generate_key(c, {"shots": 8})
    yield "lumora.runtime.answerstash.ResultCache.stats", results, lambda: results.stats()
    from lumora.verification.properties import is_reversible

    yield "lumora.verification.properties.is_reversible", None, lambda: is_reversible(bound)


def test_declared_return_types_hold_for_real_calls():
    table = declared_types()
    checked = 0
    for key, receiver, thunk in cheap_calls():
        if key not in table.RETURNS:
            continue
        module = key.split(".")
        while True:
            try:
                importlib.import_module(".".join(module))
                break
            except ImportError:
                module.pop()
        value = thunk()
        assert conforms(value, table.RETURNS[key], ".".join(module), receiver), (key, value)
        checked += 1
    assert checked >= 30


def test_instances_carry_only_attributes_their_stub_declares(tmp_path):
    """The attribute scan of the C++ sources finds what constructors and methods set."""
    gen = generator()
    table = gen.load_types()
    instances = {}
    hand_written = ((key, lambda r=receiver, t=thunk: (r, t())) for key, receiver, thunk in cheap_calls())
    for key, thunk in [*hand_written, *generic_calls(table, str(tmp_path))]:
        try:
            receiver, value = thunk()  # methods run, so attributes they set are there too
        except Exception:
            continue  # the return-type test lists what is not called
        for obj in (receiver, value):
            if obj is not None and type(obj).__module__.startswith("lumora."):
                instances[id(obj)] = obj
    assert instances
    for obj in instances.values():
        cls = type(obj)
        declared = set()
        for k in cls.__mro__:
            declared |= set(vars(k)) | gen.instance_attributes(k, table)
            declared |= {f.name for f in getattr(k, "__dataclass_fields__", {}).values()}
        assert set(vars(obj)) - declared == set(), cls


# ---------------------------------------------------------------- every declared return type

# Modules and classes whose calls reach a service, a file store, a framework's graph or a background
# thread, or load a large framework: their entries are not called here (their own tests run them,
# against the local stand-ins where there is a service).
NOT_CALLED_HERE = (
    "lumora.backends.kitelink",
    "lumora.backends.mosslink",
    "lumora.backends.trelliqa",
    "lumora.backends.trapline",
    "lumora.core.orvanta",
    "lumora.data.portcall",
    "lumora.ml.bargepool",
    "lumora.ml.fanburst",
    "lumora.ml.tracking.ledgerline",
    "lumora.ml.tuning.trialhub",
    "lumora.runtime.relayne",
    "lumora.storage.lazyquill.AsyncMetricsWriter.",
    "lumora.storage.waymark",
    "lumora.tensorflow.",
    "lumora.torch.",
    "lumora.storage.rowplan.AsyncMetricsLogger.",
    "lumora.data.augmentation.ClassicalAugmentation.",
)


def metrics_file(tmp):
    import pyarrow as pa
    import pyarrow.parquet as pq

    path = os.path.join(tmp, "metrics.parquet")
    pq.write_table(pa.table({"step": [0, 1]}), path)
    return path


def samples(tmp):
    """Small argument values by parameter name, made afresh for each call (methods may change them):
    a bound two-qubit circuit, a Bell state, a four-sample data set, a loss, the mock backend and
    so on; files go under tmp."""
    import numpy as np

    from lumora.backends.backend_manager import MockQuantumBackend
    from lumora.chemistry.hamiltonian import MolecularHamiltonian
    from lumora.compiler.topology import DeviceTopology
    from lumora.core.weavex import GateType, UnifiedCircuit
    from lumora.embeddings.turnpack import angle_encode
    from lumora.kernels.learngram import TrainableQuantumKernel
    from lumora.layers.quantum_core import calmveil
    from lumora.mitigation.oddsmend import ProbabilisticErrorCanceller
    from lumora.ml.tessel import QuantumLayer
    from lumora.monitoring import gaugewell
    from lumora.profiling.clockmark import profile_optimization
    from lumora.profiling.wiretime import profile_circuit
    from lumora.tomography.channelscan import generate_input_states
    from lumora.tomography.slicescan import generate_measurement_bases

    def circuit():
        c = UnifiedCircuit(2)
        c.add_gate(GateType.H, 0)
        c.add_gate(GateType.CNOT, [0, 1])
        c.add_gate(GateType.RY, 1, parameters={"angle": 0.3})
        return c

    def loss(x, *args, **kwargs):  # of a parameter vector, or of an execution result (its counts)
        counts = getattr(x, "counts", None)
        if counts is not None:
            return counts.get("00", 0) / max(1, sum(counts.values()))
        return float(np.sum(np.asarray(x, dtype=float) ** 2))

    def one_qubit(gate):
        c = UnifiedCircuit(1)
        c.add_gate(gate, 0)
        return c

    def commuting():
        c = UnifiedCircuit(2)
        c.add_gate(GateType.X, 0)
        c.add_gate(GateType.Z, 1)
        return c

    class CountingBackend:
        """Answers every batch with evenly split counts."""

        def run(self, circuit, shots):
            return {"00": shots // 2, "11": shots - shots // 2}

    bell = np.array([1, 0, 0, 1], dtype=complex) / np.sqrt(2)
    x = np.array([[0.1, 0.2], [0.4, 0.3], [0.6, 0.9], [0.8, 0.5]])
    y = np.array([0, 1, 0, 1])
    params = np.array([0.1, 0.2])
    return {
        **{k: circuit() for k in ["circuit", "circuit1", "circuit2", "original", "optimized"]},
        **{k: circuit() for k in ["input_circuit", "output_circuit"]},
        "decomposed_circuit": one_qubit(GateType.H),
        # Template callables append to the circuit they are given.
        "unitary": lambda c, power: c.add_gate(GateType.CZ, [0, c.n_qubits - 1]),
        "oracle": lambda c: c.add_gate(GateType.CZ, [0, 1]),
        "state_preparation": lambda c: [c.add_gate(GateType.H, q) for q in range(c.n_qubits)],
        "circuits": [circuit(), circuit()],
        "n_qubits": 2,
        "num_qubits": 2,
        "n_target_qubits": 1,
        "n_counting_qubits": 2,
        "qubit": 0,
        "qubit1": 0,
        "qubit2": 1,
        "angle": 0.3,
        "phase_angle": 0.3,
        "gate_type": GateType.H,
        "state": bell,
        "state1": bell,
        "state2": bell.copy(),
        "state_vector": bell,
        "rho": np.outer(bell, bell.conj()),
        "U1": np.eye(2),
        "U2": np.eye(2),
        "matrix": np.eye(2),
        "amplitudes": np.array([0.5, 0.5, 0.5, 0.5]),
        "data": x,
        "x_data": x,
        "y_data": y,
        "X": x,
        "y": y,
        "x": x,
        "x1": x[0],
        "x2": x[1],
        "X_train": x,
        "y_train": y,
        "K": x @ x.T,
        "parameters": params,
        "params": params,
        "initial_parameters": params,
        "new_parameters": np.array([0.3, 0.4]),
        "new_params": np.array([0.3, 0.4]),
        "gradient": np.array([0.1, -0.2]),
        "indices": [0],
        "loss_fn": loss,
        "loss_function": loss,
        "objective_fn": loss,
        "name": "loss",
        "value": 1.0,
        "key": "k",
        "epoch": 1,
        "step": 1,
        "iteration": 1,
        "total_epochs": 10,
        "loss": 0.5,
        "metric": 0.5,
        "shots": 16,
        "edges": [(0, 1)],
        "values": [1.0, 2.0],
        "backend_name": "mock",
        "entity_id": "a",
        "group_id": "g",
        "state_id": "s",
        "entity_a": "a",
        "entity_b": "b",
        "entity_ids": ["a", "b"],
        "new_data": {"v": 1},
        "new_vector": np.array([0.6, 0.8]),
        "vectors": [np.array([1.0, 0.0]), np.array([0.0, 1.0])],
        "contexts": ["x", "y"],
        "query_context": "x",
        "current_time": 0.0,
        "subsystem_qubits": [0],
        "gradient_history": [np.array([0.1, 0.2]), np.array([0.2, 0.1]), np.array([0.15, 0.12])],
        "observable": "Z",
        "depth": 1,
        "backend": MockQuantumBackend(),
        "circuit_builder": lambda params, *rest: circuit(),
        "initial_lr": 0.1,
        "target_lr": 0.1,
        "base_lr": 0.01,
        "max_lr": 0.1,
        "step_size": 2,
        "T_max": 4,
        "total_steps": 4,
        "warmup_steps": 2,
        "maxsize": 4,
        "item": 1,
        "timestamp": 0.0,
        "train_loss": 0.5,
        "current_value": 0.5,
        "gradient_variance": 0.05,
        "strength": 0.2,
        "noise_factor": 3,
        "noise_factors": [1.0, 2.0, 3.0],
        "measured_values": [0.9, 0.8, 0.7],
        "executor": lambda c: 0.5,
        "idx1": 0,
        "idx2": 1,
        "gate_idx": 0,
        "gate1": GateType.X,
        "gate2": GateType.Z,
        "targets1": [0],
        "targets2": [1],
        "parameter_idx": 0,
        "dim_a": 2,
        "dim_b": 2,
        "n_features": 2,
        "target_dim": 4,
        "n_ancilla": 1,
        "filepath": os.path.join(tmp, "export.json"),
        "metrics_file": lambda: metrics_file(tmp),
        "start_step": 0,
        "end_step": 5,
        "metric1": "loss",
        "metric2": "loss",
        "gate": circuit().gates[1],
        "topology": DeviceTopology(2, [(0, 1)]),
        "control": 0,
        "target": 1,
        "feature_map": angle_encode,
        "parameterized_feature_map": lambda v, p: angle_encode(np.asarray(v) + p),
        "observables": ["Z", "X"],
        "pauli_strings": ["ZZ", "XX"],
        "param_idx": 0,
        "param_range": np.array([0.0, 0.5]),
        "K_train": np.eye(4),
        "K_test": np.eye(4),
        "y_test": y,
        "inputs": np.array([[0.1, 0.2], [0.3, 0.4]]),
        "input_data": np.array([0.1, 0.2]),
        "circuit_fn": lambda p: circuit(),
        "batch_x": x[:2],
        "batch_y": y[:2],
        "method": "spsa",
        "max_shots": 100,
        "measurements": {b: np.full(4, 0.25) for b in generate_measurement_bases(2)},
        "basis": "ZZ",
        "probabilities": np.array([0.5, 0.0, 0.0, 0.5]),
        "input_state": np.eye(2) / 2,
        "output_state": np.eye(2) / 2,
        "input_output_pairs": [(r, r) for r in generate_input_states(1)],
        "quantum_process": lambda rho: rho,
        "target_gate": np.array([[1, 1], [1, -1]]) / np.sqrt(2),
        "original_gate": np.array([[1, 1], [1, -1]]) / np.sqrt(2),
        "decomposition": one_qubit(GateType.H),
        "relationship": "inverse",
        "transformation_name": "copy",
        "property_check": lambda u: True,
        "optimization_fn": lambda c: c.copy(),
        "optimizations": {"copy": circuit()},
        "quantum_function": lambda v: v,
        "dataset": [1, 2, 3],
        "objective": lambda p: float(sum(p.values())),
        "encoding_function": angle_encode,
        "encoding_circuit": angle_encode,
        "n_parameters": 2,
        "commuting": commuting(),
        "counting_backend": CountingBackend(),
        "calmveil": calmveil.QuantumCircuit(2, [("H", [0]), ("CNOT", [0, 1])], ["Z", "X"], {}),
        "kernel": TrainableQuantumKernel(lambda v, p: angle_encode(np.asarray(v) + p), params),
        "layer": QuantumLayer(2, 1, MockQuantumBackend()),
        "canceller": ProbabilisticErrorCanceller(seed=0),
        "execution_metrics": gaugewell.ExecutionMetrics("mock", 2, 3, 2, 16, 0.1),
        "now": datetime.datetime.now(),
        "optimization_result": profile_optimization(circuit(), circuit()),
        "profile": profile_circuit(circuit()),
        "fermion_op": MolecularHamiltonian(-np.eye(2), np.zeros((2, 2, 2, 2))).to_fermion_operator(),
        "ionq_circuit": {
            "qubits": 2,
            "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}],
        },
    }


def instance(cls, args, made):
    """An instance of a class: made by receivers(), without arguments, or from the samples of its
    parameters."""
    if cls in made:
        return made[cls](args)
    try:
        return cls()
    except TypeError:
        return cls(**fill(cls, args))


def fill(func, args, given=None):
    """Keyword arguments for the required parameters of a callable (and any given ones)."""
    out = {}
    for p in inspect.signature(func).parameters.values():
        if p.name in ("self", "cls") or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        if given and p.name in given:
            out[p.name] = given[p.name]
        elif p.default is p.empty:
            out[p.name] = args[p.name]  # KeyError: no sample by that name
    return out


def primed(make, *steps):
    """A receiver made by make(samples), then given a history by each step(receiver, samples)."""

    def build(a):
        obj = make(a)
        for step in steps:
            step(obj, a)
        return obj

    return build


def receivers():
    """Receivers that need more than the samples of their parameters' names, or a history to
    report on, by class key; an abstract class's methods run on a subclass."""
    import numpy as np

    from lumora.algorithms.qaoa import QAOA
    from lumora.algorithms.vqe import VQE
    from lumora.chemistry.hamiltonian import MolecularHamiltonian
    from lumora.core.keelhold import QuantumState, StateManager
    from lumora.core.tiebook import EntanglementRegistry
    from lumora.core.trimwright import CircuitOptimizer, OptimizationMetrics
    from lumora.data.preprocessing import QuantumPreprocessor
    from lumora.kernels.learngram import TrainableQuantumKernel
    from lumora.layers.quantum_core import calmveil
    from lumora.ml.schedulers import StepLR
    from lumora.ml.tallyhorn import MetricHistory, MetricsAnalyzer, MetricsTracker
    from lumora.ml.tuning.dicewalk import RandomSearch
    from lumora.ml.tuning.latticewalk import GridSearch
    from lumora.ml.tuning.priorwalk import BayesianOptimizer
    from lumora.monitoring import gaugewell
    from lumora.noise import hisspack
    from lumora.optimization.tierstash import LRUCache
    from lumora.runtime import slopeplan
    from lumora.storage import rowplan
    from lumora.tomography.channelscan import ProcessTomography
    from lumora.tomography.slicescan import StateTomoGraphy
    from lumora.visualization.glasspane import BlochSphere, BlochVector
    from lumora.workflows import cyclewright, recipebook

    def noise(cls):
        p = hisspack.NoiseParameters(error_rate=0.01, t1_time=50.0, t2_time=30.0, gate_time=0.1, readout_error=0.02)
        return lambda a: cls(p)

    def monitor(a):
        m = gaugewell.PerformanceMonitor()
        m.record_execution("mock", 2, 3, 2, 16, 0.1, cost=0.01)
        return m

    def add_losses(t, a):
        for i, (train, val) in enumerate([(1.0, 1.1), (0.8, 0.9), (0.7, 0.9)]):
            t.add_metric("loss", train, step=i)
            t.add_metric("val_loss", val, step=i)

    tracker = primed(lambda a: MetricsTracker(), add_losses)
    out = {
        QAOA: lambda a: QAOA([(1.0, "ZZ")], max_iterations=4),
        VQE: lambda a: VQE([(1.0, "ZI"), (0.5, "XX")], a["circuit_builder"], max_iterations=4),
        MolecularHamiltonian: lambda a: MolecularHamiltonian(-np.eye(2), np.zeros((2, 2, 2, 2)), 0.5),
        QuantumState: lambda a: QuantumState("s", np.array([1.0, 0.0]), [("x", 1.0)], 1.0, 0.0),
        EntanglementRegistry: primed(
            lambda a: EntanglementRegistry(), lambda r, a: r.create_entangled_group("g", ["a", "b"])
        ),
        OptimizationMetrics: lambda a: OptimizationMetrics(10, 8, 5, 4, 2, 0),
        QuantumPreprocessor: primed(lambda a: QuantumPreprocessor(), lambda p, a: p.fit(a["data"])),
        TrainableQuantumKernel: lambda a: TrainableQuantumKernel(a["parameterized_feature_map"], a["params"]),
        calmveil.QuantumCircuit: lambda a: calmveil.QuantumCircuit(2, [], ["Z"], {}),
        importlib.import_module("lumora.ml.schedulers").LRScheduler: lambda a: StepLR(0.1, 2),
        MetricHistory: primed(lambda a: MetricHistory("loss"), lambda h, a: [h.add(3.0 - i, step=i) for i in range(2)]),
        MetricsTracker: tracker,
        MetricsAnalyzer: lambda a: MetricsAnalyzer(tracker(a)),
        RandomSearch: lambda a: RandomSearch({"lr": ("uniform", 0.0, 1.0)}, random_seed=0, verbose=False),
        GridSearch: primed(
            lambda a: GridSearch({"lr": [0.1, 0.2]}, verbose=False), lambda g, a: g.search(a["objective"])
        ),
        BayesianOptimizer: primed(
            lambda a: BayesianOptimizer({"lr": (0.0, 1.0)}, random_seed=0, verbose=0, n_init_points=1),
            lambda b, a: b.optimize(a["objective"], n_trials=2),
        ),
        gaugewell.CostMetrics: lambda a: gaugewell.CostMetrics("mock"),
        gaugewell.ExecutionMetrics: lambda a: gaugewell.ExecutionMetrics("mock", 2, 3, 2, 16, 0.1),
        gaugewell.MetricsSummary: lambda a: monitor(a).get_summary(),
        gaugewell.PerformanceMonitor: monitor,
        hisspack.CompositeNoiseModel: lambda a: hisspack.CompositeNoiseModel([noise(hisspack.DepolarizingNoise)(a)]),
        hisspack.NoiseModel: noise(hisspack.DepolarizingNoise),
        LRUCache: lambda a: LRUCache(4),
        slopeplan.AdaptiveGradientEstimator: lambda a: slopeplan.AdaptiveGradientEstimator(
            slopeplan.SPSAGradientEstimator()
        ),
        rowplan.QuantumMetrics: lambda a: rowplan.QuantumMetrics(1, 1, 0.0, 0.5),
        rowplan.TrainingMetrics: lambda a: rowplan.TrainingMetrics(1, 1, 0.0, 0.5),
        ProcessTomography: primed(
            lambda a: ProcessTomography(1), lambda t, a: [t.add_input_output(r, r) for r in t.input_states]
        ),
        StateTomoGraphy: primed(
            lambda a: StateTomoGraphy(2), lambda t, a: [t.add_measurement(b, p) for b, p in a["measurements"].items()]
        ),
        BlochVector: lambda a: BlochVector(0.0, 0.0, 1.0),
        BlochSphere: primed(lambda a: BlochSphere(), lambda b, a: b.add_state(np.array([1.0, 0.0]))),
        StateManager: primed(
            lambda a: StateManager(),
            lambda m, a: asyncio.run(awaited(m.create_superposition("s", a["vectors"], a["contexts"]))),
        ),
        CircuitOptimizer: primed(lambda a: CircuitOptimizer(), lambda o, a: o.optimize(a["circuit"])),
        # Placeholders whose constructors refuse; their names are constants.
        slopeplan.NaturalGradientEstimator: lambda a: slopeplan.NaturalGradientEstimator.__new__(
            slopeplan.NaturalGradientEstimator
        ),
        slopeplan.ParameterShiftGradientEstimator: lambda a: slopeplan.ParameterShiftGradientEstimator.__new__(
            slopeplan.ParameterShiftGradientEstimator
        ),
        cyclewright.OptimizationLoop: lambda a: cyclewright.OptimizationLoop(
            a["loss_fn"], cyclewright.ParameterUpdate(), max_iterations=3
        ),
        recipebook.QuantumLayer: lambda a: recipebook.QuantumLayer(lambda v, p: a["circuit"], 2, 2),
    }
    for cls in [
        hisspack.AmplitudeDampingNoise,
        hisspack.DepolarizingNoise,
        hisspack.PhaseDampingNoise,
        hisspack.ReadoutErrorNoise,
        hisspack.ThermalRelaxationNoise,
    ]:
        out[cls] = noise(cls)
    return out


def _args():
    import numpy as np

    from lumora.backends.quantum_backend_interface import CircuitBuilder
    from lumora.core.weavex import GateType
    from lumora.storage import rowplan

    def backend_circuit():
        return CircuitBuilder(2).h(0).cnot(0, 1).build()

    rho = lambda a: {"state": np.outer(a["state"], a["state"].conj())}  # noqa: E731
    one = {
        "backends.quantum_backend_interface.CircuitBuilder.cnot": lambda a: {"control": 0, "target": 1},
        "data.augmentation.ClassicalAugmentation.apply": lambda a: {"data": np.full((2, 4, 4, 3), 0.5)},
        "data.preprocessing.DataSplitter.k_fold_split": lambda a: {"n_splits": 2},
        "data.preprocessing.DataSplitter.time_series_split": lambda a: {"n_splits": 2},
        "embeddings.bitpack.BasisEncoding.encode": lambda a: {"data": np.array([1, 0])},
        "embeddings.bitpack.basis_encode": lambda a: {"data": np.array([1, 0])},
        "embeddings.lensfold.IQPFeatureMap.encode": lambda a: {"data": np.array([0.1, 0.2])},
        "embeddings.lensfold.PauliFeatureMap.encode": lambda a: {"data": np.array([0.1, 0.2])},
        "embeddings.lensfold.ZZFeatureMap.encode": lambda a: {"data": np.array([0.1, 0.2])},
        "embeddings.turnpack.AngleEncoding.encode": lambda a: {"data": np.array([0.1, 0.2])},
        "embeddings.turnpack.angle_encode": lambda a: {"data": np.array([0.1, 0.2])},
        "embeddings.wavepack.AmplitudeEncoding.encode": lambda a: {"data": a["amplitudes"]},
        "embeddings.wavepack.amplitude_encode": lambda a: {"data": a["amplitudes"]},
        "entanglement.measures.concurrence": rho,
        "entanglement.measures.entanglement_of_formation": rho,
        "entanglement.measures.negativity": rho,
        "entanglement.measures.partial_trace": rho,
        "entanglement.measures.partial_transpose": rho,
        "entanglement.verification.verify_ghz_state": lambda a: {"n_qubits": 2},
        "entanglement.verification.verify_w_state": lambda a: {"n_qubits": 2},
        "entanglement.witnesses.bell_inequality_test": lambda a: {
            "measurements": {"AB": 0.7, "AB_prime": -0.7, "A_primeB": 0.7, "A_primeB_prime": 0.7}
        },
        "entanglement.witnesses.ccnr_criterion": rho,
        "entanglement.witnesses.ppt_criterion": rho,
        "entanglement.witnesses.witness_operator": rho,
        "kernels.learngram.TrainableQuantumKernel.train": lambda a: {"max_iter": 4},
        "kernels.learngram.optimize_kernel_parameters": lambda a: {"max_iter": 4},
        "kernels.learngram.gradient_free_optimization": lambda a: {"kernel": a["kernel"], "n_iterations": 2},
        "kernels.learngram.kernel_parameter_sensitivity": lambda a: {"kernel": a["kernel"]},
        "kernels.shadowgram.classical_shadow_kernel": lambda a: {"n_shadows": 4},
        "kernels.shadowgram.measurement_kernel": lambda a: {"n_shots": 16},
        "kernels.overlapgram.swap_test_fidelity": lambda a: {"n_shots": 16},
        "layers.quantum_core.calmveil.QuantumDropout.apply_dropout": lambda a: {"circuit": a["calmveil"]},
        "layers.quantum_core.calmveil.QuantumRegularization.regularize_circuit": lambda a: {"circuit": a["calmveil"]},
        "layers.quantum_core.calmveil.apply_calmveil": lambda a: {"circuit": a["calmveil"]},
        "ml.dualprobe.SPSAGradientEstimator.estimate_gradient": lambda a: {"shots": 16},
        "ml.dualprobe.SPSAGradientEstimator.estimate_gradient_with_momentum": lambda a: {"shots": 16},
        "ml.hoardnet.QuantumCircuitCache.cache_compiled_circuit": lambda a: {
            "circuit": backend_circuit(),
            "compiled_circuit": backend_circuit(),
        },
        "ml.hoardnet.QuantumCircuitCache.cache_execution_result": lambda a: {
            "circuit": backend_circuit(),
            "result": a["backend"].execute(a["circuit"], shots=16),
        },
        "ml.hoardnet.QuantumCircuitCache.cache_optimized_circuit": lambda a: {
            "original": backend_circuit(),
            "optimized": backend_circuit(),
        },
        "ml.pacemeter.PerformanceTracker.log_batch": lambda a: {
            "batch_idx": 0,
            "gradient_norm": 0.1,
            "n_circuits": 2,
            "time_ms": 1.0,
            "learning_rate": 0.01,
        },
        "ml.pulsewright.IonQNativeGateCompiler.benchmark_compilation": lambda a: {
            "circuit": a["ionq_circuit"],
            "num_runs": 2,
        },
        "ml.pulsewright.IonQNativeGateCompiler.compile_circuit": lambda a: {"circuit": a["ionq_circuit"]},
        "ml.pulsewright.IonQNativeGateCompiler.compile_circuit_v4_1": lambda a: {"circuit": a["ionq_circuit"]},
        "ml.reshaper.AdaptiveCircuitOptimizer.optimize_circuit": lambda a: {"circuit": a["ionq_circuit"]},
        "ml.tallyhorn.MetricsAnalyzer.detect_overfitting": lambda a: {"train_metric": "loss", "val_metric": "val_loss"},
        "ml.tallyhorn.MetricsTracker.get_improvement": lambda a: {"window": 2},
        "ml.tallyhorn.MetricsTracker.import_from_dict": lambda a: {
            "data": {"loss": {"values": [1.0, 0.5], "steps": [0, 1], "timestamps": [0.0, 1.0]}}
        },
        "ml.coachwell.AdaptiveTrainingController.adapt": lambda a: {"metrics": rowplan.QuantumMetrics(1, 1, 0.0, 0.5)},
        "algorithms.vqe.VQE.run": lambda a: {"initial_parameters": np.array([0.1])},
        "chemistry.hamiltonian.fermion_to_qubit_operator": lambda a: {"fermion_op": a["fermion_op"]},
        "chemistry.hamiltonian.jordan_wigner_transform": lambda a: {"fermion_op": a["fermion_op"]},
        "tomography.channelscan.chi_matrix_reconstruction": lambda a: {"n_qubits": 1},
        "tomography.channelscan.pauli_transfer_matrix": lambda a: {"n_qubits": 1},
        "workflows.cyclewright.OptimizationLoop.run": lambda a: {"gradient_function": lambda p: 2 * p},
        "workflows.recipebook.QuantumPreprocessor.encode": lambda a: {"data": np.array([0.1, 0.2])},
        "ml.tessel.QuantumConvolutionalLayer.forward": lambda a: {"x": np.array([0.1, 0.2]), "shots": 16},
        "ml.tessel.QuantumLayer.forward": lambda a: {"x": np.array([0.1, 0.2]), "shots": 16},
        "ml.tessel.QuantumLayer.update_parameters": lambda a: {"new_params": np.zeros(6)},
        "ml.tessel.QuantumPoolingLayer.forward": lambda a: {"x": np.array([[0.1, 0.2, 0.3, 0.4]])},
        "ml.tessel_v2.HardwareEfficientQuantumLayer.forward": lambda a: {"shots": 16},
        "ml.tuning.dicewalk.RandomSearch.search": lambda a: {"objective_fn": a["objective"], "n_trials": 3},
        "ml.tuning.latticewalk.GridSearch.search": lambda a: {"objective_fn": a["objective"]},
        "ml.tuning.priorwalk.BayesianOptimizer.optimize": lambda a: {"objective_fn": a["objective"], "n_trials": 2},
        "ml.twinprobe.ParallelSPSAEstimator.estimate_batch_gradient": lambda a: {"model": a["layer"], "shots": 16},
        "ml.twinprobe.SubsampledSPSAEstimator.estimate_batch_gradient": lambda a: {"model": a["layer"], "shots": 16},
        "mitigation.oddsmend.ProbabilisticErrorCanceller.sample_from_decomposition": lambda a: {
            "decomposition": a["canceller"].decompose_noisy_gate(GateType.X)
        },
        "monitoring.gaugewell.BackendMetrics.update": lambda a: {"metric": a["execution_metrics"]},
        "monitoring.gaugewell.CostMetrics.add_cost": lambda a: {
            "cost": 0.1,
            "qubits": 2,
            "shots": 16,
            "timestamp": a["now"],
        },
        "monitoring.gaugewell.PerformanceMonitor.record_execution": lambda a: {
            "circuit_qubits": 2,
            "circuit_gates": 3,
            "circuit_depth": 2,
            "execution_time": 0.1,
        },
        "optimization.commutation.can_commute": lambda a: {
            "gate1": a["commuting"].gates[0],
            "gate2": a["commuting"].gates[1],
        },
        "optimization.commutation.commute_gates": lambda a: {"circuit": a["commuting"]},
        "optimization.motifscan.create_optimization_template": lambda a: {
            "name": "hh",
            "pattern_gates": [GateType.H, GateType.H],
            "replacement_gates": [],
        },
        "profiling.clockmark.OptimizationProfiler.generate_report": lambda a: {"result": a["optimization_result"]},
        "profiling.wiretime.CircuitProfiler.compare_profiles": lambda a: {
            "profile1": a["profile"],
            "profile2": a["profile"],
        },
        "storage.shotwise.EarlyStoppingMeasurement.measure_with_early_stop": lambda a: {
            "backend": a["counting_backend"]
        },
        "templates.anglefind.iterative_anglefind": lambda a: {"precision_bits": 2},
        "storage.lazyquill.recover_metrics_file": lambda a: {"path": a["metrics_file"]()},
        "visualization.glasspane.BlochSphere.add_state": lambda a: {"state": np.array([1.0, 0.0])},
    }
    for k in ["get_bottlenecks", "get_gate_time_distribution", "get_summary"]:
        one[f"profiling.wiretime.CircuitProfiler.{k}"] = lambda a: {"profile": a["profile"]}
    return {"lumora." + k: v for k, v in one.items()}


# Arguments of a call that differ from (or add to) the samples of the same name, by table key.
ARGS = _args()


async def awaited(awaitable):
    return await awaitable


def generic_calls(table, tmp):
    """(key, thunk) for every entry outside the service modules, the thunk giving (receiver, value):
    the receiver is made without arguments or from the samples (receivers() where that does not
    fit), and the required arguments come from the samples by name (ARGS where that does not fit)."""
    made = receivers()
    for key in sorted(table.RETURNS):
        if key.startswith(NOT_CALLED_HERE):
            continue
        owner, raw = member(key)
        func = raw.fget if isinstance(raw, property) else getattr(raw, "__func__", raw)
        if inspect.isasyncgenfunction(func):
            continue
        name = key.rsplit(".", 1)[1]

        def call(owner=owner, raw=raw, func=func, name=name, key=key, made=made):
            args = samples(tmp)
            given = ARGS[key](args) if key in ARGS else {}
            if inspect.ismodule(owner) or isinstance(raw, (classmethod, staticmethod)):
                target = owner
            else:
                target = instance(owner, args, made)
            if isinstance(raw, property):
                return target, getattr(target, name)
            value = getattr(target, name)(**fill(func, args, given))
            return target, (asyncio.run(awaited(value)) if inspect.isawaitable(value) else value)

        yield key, call


def test_every_declared_return_type_is_checked_or_listed_as_not_called_here(tmp_path):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        from stub_returns_not_called import NOT_CALLED
    finally:
        sys.path.pop(0)
    table = declared_types()
    checked, failed = set(), {}
    hand_written = ((key, lambda r=receiver, t=thunk: (r, t())) for key, receiver, thunk in cheap_calls())
    for key, thunk in [*hand_written, *generic_calls(table, str(tmp_path))]:
        if key not in table.RETURNS or key in checked:
            continue
        try:
            receiver, value = thunk()
        except Exception as e:  # not callable with the samples: it must be listed
            failed.setdefault(key, f"{type(e).__name__}: {e}")
            continue
        module = ".".join(key.split(".")[: -2 if not inspect.ismodule(member(key)[0]) else -1])
        assert conforms(value, table.RETURNS[key], module, receiver), (key, value)
        checked.add(key)
    listed = {key for keys in NOT_CALLED.values() for key in keys}
    unlisted = set(table.RETURNS) - checked - listed
    assert unlisted == set(), {key: failed.get(key, "not called") for key in sorted(unlisted)}
    assert checked & listed == set(), "checked here: take it off the list"
    assert listed <= set(table.RETURNS)
