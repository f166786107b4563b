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
