"""Public surface of the compiled modules: where their names live, what the packages
re-export and the docstrings callers read. One row per module."""

import dataclasses
import functools
import importlib

import pytest


def resolve(path):
    """The object at a dotted path: the longest importable module prefix, then attributes."""
    parts = path.split(".")
    for i in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:i]))
        except ImportError:
            continue
        return functools.reduce(getattr, parts[i:], obj)
    raise ImportError(path)


@dataclasses.dataclass
class Surface:
    module: str
    defines: tuple = ()  # classes whose __module__ is this module
    plain: tuple = ()  # classes deriving from object alone
    has: tuple = ()  # names the module must carry
    same: dict = dataclasses.field(default_factory=dict)  # name -> dotted path of that very object
    distinct: dict = dataclasses.field(default_factory=dict)  # name -> dotted path of a namesake it is not
    exported: dict = dataclasses.field(default_factory=dict)  # package -> names it re-exports from here
    docs: dict = dataclasses.field(default_factory=dict)  # name ("" = module) -> whole docstring
    doc_starts: dict = dataclasses.field(default_factory=dict)
    fields: dict = dataclasses.field(default_factory=dict)  # dataclass -> field names in order
    logger: str = None

    def __str__(self):
        return self.module.rsplit(".", 1)[1]


CORE = {"Gate": "lumora.core.Gate", "UnifiedCircuit": "lumora.core.UnifiedCircuit"}
HYBRID_BLOCKS = ("QuantumClassicalHybrid", "QuantumPreprocessor", "QuantumLayer", "ClassicalPostprocessor")

ROWS = [
    Surface(
        "lumora.core.weavex",
        defines=("UnifiedCircuit", "Gate", "GateType", "Parameter"),
        exported={"lumora.core": ("UnifiedCircuit", "Gate", "GateType", "Parameter")},
    ),
    Surface(
        "lumora.core.trimwright",
        defines=("CircuitOptimizer", "OptimizationMetrics"),
        plain=("CircuitOptimizer",),
        exported={"lumora.core": ("CircuitOptimizer",)},
    ),
    Surface(
        "lumora.optimization.motifscan",
        defines=("TemplateOptimizer",),
        same={"Gate": CORE["Gate"]},
        doc_starts={
            "": "Template-based circuit optimization.",
            "match_and_replace_templates": "Apply template-based optimization.",
        },
    ),
    Surface(
        "lumora.optimization.parallelization",
        defines=("ParallelLayer", "ParallelizationAnalyzer"),
        has=("UnifiedCircuit", "Gate", "GateType", "dataclass", "defaultdict", "List", "Set", "Dict", "Tuple"),
        same=CORE,
        docs={
            "ParallelLayer": "Represents a layer of gates that can execute in parallel.",
            "ParallelizationAnalyzer": "Analyzes circuit parallelization opportunities.",
        },
        fields={"ParallelLayer": ["layer_id", "gates", "qubits_used", "depth_position"]},
    ),
    Surface(
        "lumora.optimization.commutation",
        defines=("CommutationAnalyzer",),
        same={"Gate": CORE["Gate"]},
        docs={"can_commute": "Check if two gates commute.", "commute_gates": "Swap order of two commuting gates."},
    ),
    Surface("lumora.optimization.tierstash", defines=("LRUCache", "MultiLevelCache")),
    Surface(
        "lumora.optimization.mergewright",
        defines=("GateFuser",),
        same={"UnifiedCircuit": CORE["UnifiedCircuit"]},
        docs={"FusionOpportunity": "Represents an opportunity to fuse gates."},
    ),
    Surface(
        "lumora.noise.hisspack",
        defines=("DepolarizingNoise",),
        docs={"DepolarizingNoise": "Depolarizing noise channel."},
        logger="lumora.noise.hisspack",
    ),
    Surface(
        "lumora.workflows.recipebook",
        defines=HYBRID_BLOCKS,
        plain=HYBRID_BLOCKS,
        same={"UnifiedCircuit": CORE["UnifiedCircuit"]},
        distinct={"QuantumPreprocessor": "lumora.data.preprocessing.QuantumPreprocessor"},
    ),
    Surface("lumora.workflows.cyclewright", defines=("ParameterUpdate",)),
    Surface(
        "lumora.workflows.flowrail",
        defines=("QuantumDataEncoder",),
        same={"UnifiedCircuit": CORE["UnifiedCircuit"], "np": "numpy"},
    ),
    Surface(
        "lumora.data.augmentation",
        has=(
            "QuantumAugmentation",
            "ClassicalAugmentation",
            "HybridAugmentation",
            "AugmentationPipeline",
            "create_augmentation",
        ),
        logger="lumora.data.augmentation",
    ),
    Surface("lumora.ml.haltwatch", defines=("EarlyStopping",), plain=("EarlyStopping",)),
    Surface(
        "lumora.ml.pulsewright",
        defines=("IonQNativeGateCompiler",),
        docs={"NativeGateType": "IonQ native gate types"},
        doc_starts={"IonQNativeGateCompiler": "Compiler for IonQ native gates"},
        fields={"GateDecomposition": ["native_gates", "fidelity_estimate", "gate_count_reduction"]},
    ),
    Surface(
        "lumora.backends.backend_manager",
        exported={"lumora.backends": ("BackendManager", "MockQuantumBackend")},
    ),
    Surface(
        "lumora.backends.quantum_backend_interface",
        exported={
            "lumora.backends": (
                "QuantumBackend",
                "BackendCapabilities",
                "BackendType",
                "ExecutionResult",
                "GateType",
                "QuantumCircuit",
                "QuantumGate",
                "CircuitBuilder",
                "amplitude_encode_to_circuit",
            )
        },
    ),
    Surface("lumora.analysis.gaugecalc", defines=("QuantumMetricsComputer",), plain=("QuantumMetricsComputer",)),
    Surface(
        "lumora.embeddings.bitpack",
        defines=("BasisEncoding",),
        same={"UnifiedCircuit": "lumora.embeddings.turnpack.UnifiedCircuit"},
    ),
    Surface("lumora.embeddings.turnpack", defines=("AngleEncoding",)),
]


@pytest.mark.parametrize("row", ROWS, ids=str)
def test_module_surface(row):
    mod = importlib.import_module(row.module)

    def get(name):
        return functools.reduce(getattr, name.split("."), mod) if name else mod

    assert mod.__file__.endswith((".so", ".pyd"))
    for name in row.defines:
        assert get(name).__module__ == row.module, name
    for name in row.plain:
        assert get(name).__bases__ == (object,), name
    assert [name for name in row.has if not hasattr(mod, name)] == []
    for name, path in row.same.items():
        assert get(name) is resolve(path), name
    for name, path in row.distinct.items():
        assert get(name) is not resolve(path), name
    for package, names in row.exported.items():
        pkg = importlib.import_module(package)
        for name in names:
            assert getattr(pkg, name) is get(name), name
            assert name in pkg.__all__, name
    for name, doc in row.docs.items():
        assert get(name).__doc__ == doc, name
    for name, start in row.doc_starts.items():
        assert get(name).__doc__.startswith(start), name
    for name, fields in row.fields.items():
        assert [f.name for f in dataclasses.fields(get(name))] == fields, name
    if row.logger:
        assert mod.logger.name == row.logger
