"""lumora.tensorflow.graphrun: measured observables, the optimised-circuit
cache, circuits as string tensors, the shared backend registry."""

import gc
import hashlib
import json
import logging
import math
import subprocess
import sys
import weakref

import numpy as np
import pytest
import tensorflow as tf

from lumora.backends import BackendManager
from lumora.backends.backend_manager import MockQuantumBackend
from lumora.core import CircuitOptimizer, GateType, Parameter, UnifiedCircuit
from lumora.tensorflow import graphrun
from lumora.tensorflow.graphrun import TensorFlowCircuitExecutor, circuit_to_tensor, tensor_to_circuit


def product_circuit():
    """<X0> = 1, <Z1> = cos 0.7, <Y2> = -sin 0.4, <X2> = 0, <Z0> = 0."""
    c = UnifiedCircuit(3)
    c.add_gate(GateType.H, 0)
    c.add_gate(GateType.RY, 1, parameters={"angle": 0.7})
    c.add_gate(GateType.RX, 2, parameters={"angle": 0.4})
    return c


EXACT = {
    ("X", "Z", "Y"): [1.0, math.cos(0.7), -math.sin(0.4)],
    ("Z", "X", "X"): [0.0, math.sin(0.7), 0.0],
    ("Y", "Y", "Z"): [0.0, 0.0, math.cos(0.4)],
}


def within_sampling_error(values, exact, shots):
    sigma = np.sqrt(np.maximum(1.0 - np.square(exact), 1.0 / shots) / shots)
    assert np.all(np.abs(np.asarray(values, float) - exact) <= 5 * sigma + 1e-6), (values, exact)


@pytest.mark.parametrize("backend", ["simulator", "qsim"])
def test_measured_observables_match_exact_values(backend):
    np.random.seed(3)
    shots = 4000
    ex = TensorFlowCircuitExecutor(backend, shots=shots)
    c = product_circuit()
    for obs, exact in EXACT.items():
        out = ex.execute_batch([c, c], list(obs))
        assert out.dtype == tf.float32 and out.shape == (2, 3)
        for row in out.numpy():
            within_sampling_error(row, exact, shots)
    # None: Z everywhere.
    within_sampling_error(ex._execute_batch_python([c])[0], [0.0, math.cos(0.7), math.cos(0.4)], shots)


def test_entangled_state_correlations_come_from_the_state():
    # A Bell pair: every single-qubit Pauli expectation is exactly 0, while a
    # basis state gives exactly +-1 (no random draw can get both right).
    bell = UnifiedCircuit(2)
    bell.add_gate(GateType.H, 0)
    bell.add_gate(GateType.CNOT, [0, 1])
    flipped = UnifiedCircuit(2)
    flipped.add_gate(GateType.X, 1)
    np.random.seed(0)
    ex = TensorFlowCircuitExecutor("local", shots=2000)
    out = ex._execute_batch_python([bell, flipped], ["Z", "Z"])
    within_sampling_error(out[0], [0.0, 0.0], 2000)
    assert out[1].tolist() == [1.0, -1.0]


COUNTS = {"100": 3, "000": 1, "110": 4}  # 8 shots: qubit 0 at 1 in 7, qubit 1 in 4, qubit 2 never


@pytest.mark.parametrize(
    "observables, expected",
    [
        (None, [-0.75, 0.0, 1.0]),
        (["Z"], [-0.75, 0.0, 0.0]),
        (["X", "Y", "Z", "Z"], [-0.75, 0.0, 1.0]),  # the fourth entry is ignored
        (["z", "ZZ", 1], [0.0, 0.0, 0.0]),
        ([np.str_("Y")], [-0.75, 0.0, 0.0]),  # compared by equality
        ([], [0.0, 0.0, 0.0]),
    ],
)
def test_expectations_from_counts(observables, expected):
    ex = TensorFlowCircuitExecutor("simulator")
    result = MockQuantumBackend().execute(UnifiedCircuit(3), shots=1)  # an ExecutionResult to carry the counts
    result.counts = dict(COUNTS)
    for measured in (result, dict(COUNTS)):
        out = ex._compute_expectations(measured, 3, observables)
        assert out.dtype == np.float32 and out.tolist() == expected


@pytest.mark.parametrize("counts", [{"10": 5}, {"1x0": 2}, {0: 3}, {"000": 0}, {"000": -1}])
def test_expectations_refuse_counts_that_do_not_fit(counts):
    with pytest.raises(ValueError):
        TensorFlowCircuitExecutor("simulator")._compute_expectations(counts, 3)


def same_shape_circuits():
    """Two different circuits with equal qubit count, gate count and depth."""
    a, b = UnifiedCircuit(2), UnifiedCircuit(2)
    a.add_gate(GateType.X, 0)
    b.add_gate(GateType.X, 1)
    return a, b


class CountingExecutor(TensorFlowCircuitExecutor):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.compiled = 0

    def _compile_circuit(self, circuit):
        self.compiled += 1
        return super()._compile_circuit(circuit)


def test_cache_keys_tell_circuits_apart_and_spare_the_optimiser():
    a, b = same_shape_circuits()
    assert (a.n_qubits, len(a.gates), a.depth) == (b.n_qubits, len(b.gates), b.depth)
    ex = CountingExecutor("simulator", shots=50)
    assert ex._hash_circuit(a) == hashlib.sha256(a.to_json().encode()).hexdigest() != ex._hash_circuit(b)
    out = ex._execute_batch_python([a, b, a, b])
    # Each circuit runs its own optimised form.
    assert out.tolist() == [[-1.0, 1.0], [1.0, -1.0]] * 2
    assert ex.compiled == 2 and ex.get_cache_stats() == {"cached_circuits": 2, "cache_enabled": True}
    cache = ex._hoardnet
    ex.clear_cache()
    assert ex._hoardnet is cache and ex.get_cache_stats()["cached_circuits"] == 0
    ex.execute_batch([a])
    assert ex.compiled == 3


def test_cache_off_and_bounded():
    circuits = []
    for q in range(3):
        c = UnifiedCircuit(3)
        c.add_gate(GateType.X, q)
        circuits.append(c)
    off = CountingExecutor("simulator", shots=10, cache_circuits=0)
    assert off.cache_circuits is False
    off._execute_batch_python(circuits + circuits)
    assert off.compiled == 6 and off.get_cache_stats() == {"cached_circuits": 0, "cache_enabled": False}

    small = CountingExecutor("simulator", shots=10)
    assert TensorFlowCircuitExecutor.max_cached_circuits == 1024
    small.max_cached_circuits = 2
    small._execute_batch_python(circuits)
    assert list(small._hoardnet) == [small._hash_circuit(c) for c in circuits[1:]]  # the oldest went
    small._execute_batch_python(circuits[2:])
    assert small.compiled == 3


def test_compiled_form_is_the_optimiser_for_the_backend():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.H, 0)
    c.add_gate(GateType.H, 0)
    c.add_gate(GateType.RZ, 1, parameters={"angle": 0.3})
    for name in ("simulator", "qsim"):
        ex = TensorFlowCircuitExecutor(name)
        expected = CircuitOptimizer(strategy="auto", target_backend=name).optimize(c)
        assert ex._compile_circuit(c).to_dict() == expected.to_dict()


def test_out_of_range_indices_are_refused_before_anything_runs():
    d = product_circuit().to_dict()
    d["gates"][1]["targets"] = [5]
    bad = UnifiedCircuit.from_json(json.dumps(d))  # bypasses add_gate's check
    ex = CountingExecutor("simulator")
    for run in (lambda: ex.execute_batch([product_circuit(), bad]), lambda: ex._execute_batch_python([bad])):
        with pytest.raises(ValueError, match=r"Gate 1 \(RY\).*\[0, 3\)"):
            run()
    assert ex.compiled == 0 and ex._hoardnet == {}
    d["gates"][1]["targets"] = [-1]
    with pytest.raises(ValueError, match="Gate 1"):
        ex._execute_batch_python([UnifiedCircuit.from_json(json.dumps(d))])


def test_string_tensors_round_trip():
    c = product_circuit()
    c.add_gate(GateType.CNOT, [0, 2])
    c.add_gate(GateType.RZ, 1, parameters={"angle": "t"})
    c = c.bind_parameters({"t": 0.25})
    t = circuit_to_tensor(c)
    assert t.dtype == tf.string and t.shape == () and t.numpy().decode() == c.to_json()
    back = tensor_to_circuit(t)
    assert back is not c and back.to_dict() == c.to_dict()
    assert isinstance(back.gates[-1].parameters["angle"], Parameter)
    with pytest.raises(AttributeError):
        tensor_to_circuit(tf.constant([b"a", b"b"]))  # not one string
    with pytest.raises(ValueError):
        tensor_to_circuit(tf.constant("not json"))


def test_graph_function_shapes_and_errors():
    ex = TensorFlowCircuitExecutor("simulator", shots=20)
    c = product_circuit()

    @tf.function
    def doubled(circuits):
        out = ex.execute_batch(circuits, ["X"])
        assert out.shape == (len(circuits), 3)  # static, at trace time
        return out * 2.0

    np.testing.assert_array_equal(doubled([c]).numpy()[0], [2.0, 0.0, 0.0])
    empty = ex.execute_batch([])
    assert empty.dtype == tf.float32 and empty.shape == (0, 0)
    assert ex._execute_batch_python([]).shape == (0,)
    mixed = [c, UnifiedCircuit(2)]
    with pytest.raises((ValueError, tf.errors.InvalidArgumentError)):
        ex.execute_batch(mixed)


def test_argument_rules():
    ex = TensorFlowCircuitExecutor("simulator", shots=100.7, cache_circuits=[])
    assert (ex.backend_name, ex.shots, ex.cache_circuits) == ("simulator", 100, False)
    assert list(vars(ex)) == ["backend_name", "shots", "cache_circuits", "backend", "_hoardnet"]
    assert ex.backend is BackendManager.get_backend("simulator")
    for kwargs in ({"backend": None}, {"shots": "10"}):
        with pytest.raises(TypeError, match="Argument"):
            TensorFlowCircuitExecutor(**kwargs)
    with pytest.raises(ValueError, match="Unknown backend"):
        TensorFlowCircuitExecutor("nowhere")
    c = product_circuit()
    for call in (
        lambda: ex.execute_batch((c,)),
        lambda: ex._execute_batch_python([c], ("Z",)),
        lambda: ex._compute_expectations({}, "3"),
    ):
        with pytest.raises(TypeError, match="incorrect type"):
            call()


def test_defaults_join_the_shared_manager_where_free(monkeypatch):
    class EmptyManager(BackendManager):  # each subclass has its own shared manager
        pass

    class UsedManager(BackendManager):
        pass

    monkeypatch.setattr(graphrun, "BackendManager", EmptyManager)
    ex = TensorFlowCircuitExecutor("simulator")
    manager = EmptyManager.shared()
    assert [b["name"] for b in manager.list_backends()] == ["simulator", "local", "qsim"]
    assert manager.default_backend_name is None  # registering did not pick a default
    assert ex.backend is manager.get_backend("simulator") and ex.backend.noise_level == 0.0
    assert isinstance(manager.get_backend("local"), MockQuantumBackend)
    assert type(manager.get_backend("qsim")).__name__ == "QsimBackend"

    mine = MockQuantumBackend("mine")
    UsedManager.register_backend("local", mine)
    monkeypatch.setattr(graphrun, "BackendManager", UsedManager)
    assert TensorFlowCircuitExecutor("local").backend is mine
    TensorFlowCircuitExecutor("qsim")
    assert [b["name"] for b in UsedManager.list_backends()] == ["local", "simulator", "qsim"]
    assert UsedManager.shared().default_backend_name == "local"


def test_without_tensorflow(monkeypatch):
    monkeypatch.setattr(graphrun, "HAS_TENSORFLOW", False)
    message = "TensorFlow is required. Install with: pip install tensorflow"
    for call in (
        TensorFlowCircuitExecutor,
        lambda: circuit_to_tensor(UnifiedCircuit(1)),
        lambda: tensor_to_circuit(None),
    ):
        with pytest.raises(ImportError, match=message):
            call()
    code = (
        "import sys; sys.modules['tensorflow'] = None\n"
        "from lumora.tensorflow import graphrun as g\n"
        "assert g.HAS_TENSORFLOW is False and g.tf is None\n"
        "try:\n    g.TensorFlowCircuitExecutor()\nexcept ImportError as e:\n    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == message


class OddBackend:
    def execute(self, circuit, shots=1000):
        return {"1": shots}  # one character for several qubits


def test_backend_results_that_do_not_fit_fail_cleanly(monkeypatch):
    ex = TensorFlowCircuitExecutor("simulator")
    ex.backend = OddBackend()
    with pytest.raises(ValueError, match="bitstring of 3 qubits"):
        ex._execute_batch_python([product_circuit()])
    with pytest.raises(tf.errors.InvalidArgumentError, match="bitstring of 3 qubits"):
        ex.execute_batch([product_circuit()])


def test_graph_does_not_keep_the_executor_alive_and_autograph_stays_quiet(caplog):
    ex = TensorFlowCircuitExecutor("simulator", shots=10)

    @tf.function
    def run(circuits):
        return ex.execute_batch(circuits)  # noqa: F821

    with caplog.at_level(logging.WARNING, logger="tensorflow"):
        run([product_circuit()])
    assert not [r for r in caplog.records if "AutoGraph" in r.getMessage()]
    ref = weakref.ref(ex)
    del ex, run
    gc.collect()
    assert ref() is None
