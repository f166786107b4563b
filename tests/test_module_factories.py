"""Module-level factories build the class the module holds when they run, so
rebinding the module attribute (as tests and applications do) takes effect."""

import asyncio
import importlib

import numpy as np
import pytest


class Built(Exception):
    pass


def stand_in(*args, **kwargs):
    raise Built


def run(result):
    return asyncio.run(result) if asyncio.iscoroutine(result) else result


@pytest.mark.parametrize(
    "module, name, call",
    [
        ("lumora.ml.bargepool_v3_4", "CircuitBatchManagerV34", lambda m: m.example_v3_4_execution()),
        (
            "lumora.data.generators",
            "QuantumDataGenerator",
            lambda m: m.create_data_generator(np.zeros((4, 1)), np.zeros(4)),
        ),
        (
            "lumora.data.generators",
            "InfiniteDataGenerator",
            lambda m: m.create_data_generator(np.zeros((4, 1)), np.zeros(4), generator_type="infinite"),
        ),
        ("lumora.mitigation.oddsmend", "ProbabilisticErrorCanceller", lambda m: m.create_pec_mitigator()),
        ("lumora.mitigation.hushreach", "ZeroNoiseExtrapolator", lambda m: m.create_zne_mitigator()),
        ("lumora.compiler.topology", "DeviceTopology", lambda m: m.create_topology("linear", 3)),
        ("lumora.embeddings.bitpack", "BasisEncoding", lambda m: m.basis_encode_integer(3, 2)),
        ("lumora.kernels.gramcore", "QuantumKernel", lambda m: m.create_default_kernel(2)),
        ("lumora.workflows.flowrail", "ResultAggregator", lambda m: m.create_flowrail()),
        ("lumora.noise.hisspack", "NoiseParameters", lambda m: m.create_device_noise_model("ionq")),
        (
            "lumora.backends.quantum_backend_interface",
            "QuantumGate",
            lambda m: m.amplitude_encode_to_circuit([1.0, 1.0]),
        ),
        ("lumora.ml.haltwatch", "EarlyStopping", lambda m: m.create_haltwatch("patience")),
    ],
)
def test_factory_builds_the_rebound_class(monkeypatch, module, name, call):
    mod = importlib.import_module(module)
    monkeypatch.setenv("IONQ_API_KEY", "test-key")  # the example checks it first; nothing is sent
    monkeypatch.setattr(mod, name, stand_in)
    with pytest.raises(Built):
        run(call(mod))
    monkeypatch.delattr(mod, name)
    with pytest.raises(NameError, match=name):
        run(call(mod))
