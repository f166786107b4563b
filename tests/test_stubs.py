"""The type stubs describe the built modules: each public callable's stub has its run-time
parameters (names, kinds, which have defaults) and is async exactly when it is a coroutine
function; every stub file is what scripts/gen_stubs.py makes of the build; every module,
record, public class, function, method and property has a docstring; every name a stub imports
or spells exists; the declared return and attribute types name real members and hold for real
calls, and instances carry no attribute their stub leaves out."""

import ast
import builtins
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


def test_instances_carry_only_attributes_their_stub_declares():
    """The attribute scan of the C++ sources finds what constructors and methods set."""
    gen = generator()
    table = gen.load_types()
    instances = {}
    for key, receiver, thunk in cheap_calls():
        value = thunk()  # methods run, so attributes they set are there too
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

# Modules whose calls reach a service, a file store, a framework's graph or a background thread:
# their entries are not called here (their own tests run them against the local stand-ins).
NOT_CALLED_MODULES = (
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
    "lumora.storage.lazyquill",
    "lumora.storage.waymark",
    "lumora.tensorflow.",
    "lumora.torch.",
)


def generic_calls(table):
    """(key, receiver, thunk) for the entries that need no argument: properties and methods with
    no required argument of instances made without arguments, and such module functions."""
    for key in sorted(table.RETURNS):
        if key.startswith(NOT_CALLED_MODULES):
            continue
        owner, raw = member(key)
        if isinstance(raw, (classmethod, staticmethod)):
            continue
        if inspect.ismodule(owner):
            cls, receiver = None, None
        else:
            cls = owner
            try:
                receiver = cls()
            except Exception:
                continue
        func = raw.fget if isinstance(raw, property) else raw
        if inspect.iscoroutinefunction(func) or inspect.isasyncgenfunction(func):
            continue
        if not isinstance(raw, property):
            try:
                params = list(inspect.signature(raw).parameters.values())[1 if cls else 0 :]
            except (TypeError, ValueError):
                continue
            if any(p.default is p.empty and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in params):
                continue
        name = key.rsplit(".", 1)[1]
        target = receiver if cls else owner
        if isinstance(raw, property):
            yield key, receiver, (lambda t=target, n=name: getattr(t, n))
        else:
            yield key, receiver, (lambda t=target, n=name: getattr(t, n)())


def test_every_declared_return_type_is_checked_or_listed_as_not_called_here():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        from stub_returns_not_called import NOT_CALLED
    finally:
        sys.path.pop(0)
    table = declared_types()
    checked = set()
    for key, receiver, thunk in [*cheap_calls(), *generic_calls(table)]:
        if key not in table.RETURNS or key in checked:
            continue
        try:
            value = thunk()
        except Exception:
            continue  # an instance made without arguments may not serve every method
        module = ".".join(key.split(".")[: -2 if not inspect.ismodule(member(key)[0]) else -1])
        assert conforms(value, table.RETURNS[key], module, receiver), (key, value)
        checked.add(key)
    listed = {key for keys in NOT_CALLED.values() for key in keys}
    assert set(table.RETURNS) - checked - listed == set(), "neither checked nor listed as not called"
    assert checked & listed == set(), "checked here: take it off the list"
    assert listed <= set(table.RETURNS)
