"""The type stubs describe the built modules: each public callable's stub has its run-time
parameters (names, kinds, which have defaults) and is async exactly when it is a coroutine
function; every stub file is what scripts/gen_stubs.py makes of the build; every public
class, function, method and property has a docstring."""

import ast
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
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name != "__getattr__":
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
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and not node.name.startswith("_"):
            if not ast.get_docstring(node):
                yield node.name
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            dataclass = any(isinstance(d, ast.Name) and d.id == "dataclass" for d in node.decorator_list)
            if not dataclass and not ast.get_docstring(node):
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
def test_every_public_callable_has_a_docstring(module):
    assert list(undocumented(module)) == []
