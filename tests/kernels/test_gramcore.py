"""Base kernel: values from engine states, the matrix path against the per-entry path,
feature-map calls, n_qubits, the default kernel and the matrix utilities."""

import gc
import weakref

import numpy as np
import pytest
from support.interrupt import interrupt_during

from lumora import _engine
from lumora.core import GateType, UnifiedCircuit
from lumora.embeddings import ZZFeatureMap
from lumora.kernels import gramcore
from lumora.kernels.gramcore import (
    QuantumKernel,
    center_kernel,
    compute_kernel_matrix,
    compute_kernel_variance,
    create_default_kernel,
    kernel_alignment,
    kernel_target_alignment,
    normalize_kernel,
)


def ry_map(x):
    """Two qubits, RY by each feature, then CNOT: a state that depends on both features."""
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.RY, [0], parameters={"angle": float(x[0])})
    c.add_gate(GateType.RY, [1], parameters={"angle": float(x[1])})
    c.add_gate(GateType.CNOT, [0, 1])
    return c


class Recording:
    def __init__(self, fm):
        self.fm, self.calls = fm, []

    def __call__(self, x):
        self.calls.append(tuple(np.atleast_1d(x)))
        return self.fm(x)


def states(fm, data):
    return np.array([np.asarray(_engine.simulate(fm(x))) for x in data])


def reference(fm, X, Y):
    return np.abs(states(fm, X).conj() @ states(fm, Y).T) ** 2


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    return rng.uniform(0, np.pi, (5, 2)), rng.uniform(0, np.pi, (3, 2))


def test_values_match_numpy_states_and_are_a_gram_matrix(data):
    X, Y = data
    k = QuantumKernel(ry_map)
    K = k.compute_matrix(X)
    assert K.dtype == np.float64 and K.shape == (5, 5)
    np.testing.assert_allclose(K, reference(ry_map, X, X), atol=1e-12)
    np.testing.assert_allclose(K, K.T, atol=1e-12)
    np.testing.assert_allclose(np.diag(K), 1.0, atol=1e-12)
    assert np.linalg.eigvalsh(K).min() > -1e-10
    np.testing.assert_allclose(k.compute_matrix(X, Y), reference(ry_map, X, Y), atol=1e-12)
    v = k.evaluate(X[0], Y[1])
    assert type(v) is float and v == pytest.approx(reference(ry_map, X[:1], Y[1:2])[0, 0], abs=1e-12)


def test_compute_overlap_is_the_complex_inner_product(data):
    X, _ = data
    k = QuantumKernel(ry_map)
    c1, c2 = ry_map(X[0]), ry_map(X[1])
    ov = k._compute_overlap(c1, c2)
    assert type(ov) is complex
    expected = np.vdot(_engine.simulate(c1), _engine.simulate(c2))
    assert ov == pytest.approx(complex(expected), abs=1e-12)


def test_matrix_path_equals_per_entry_path_and_calls_the_map_row_by_row(data):
    X, Y = data
    fast = Recording(ry_map)
    K = QuantumKernel(fast).compute_matrix(X, Y)

    class PerEntry(QuantumKernel):
        def evaluate(self, x1, x2):
            return super().evaluate(x1, x2)

    slow = Recording(ry_map)
    K_slow = PerEntry(slow).compute_matrix(X, Y)
    np.testing.assert_allclose(K, K_slow, atol=1e-13)
    assert fast.calls == slow.calls
    expected = [c for x in X for y in Y for c in (tuple(x), tuple(y))]
    assert fast.calls == expected and len(expected) == 2 * 5 * 3


def test_replaced_overlap_on_the_instance_takes_the_per_entry_path(data):
    X, Y = data
    k = QuantumKernel(ry_map)
    k._compute_overlap = lambda c1, c2: 0.5j
    np.testing.assert_array_equal(k.compute_matrix(X, Y), np.full((5, 3), 0.25))


def test_random_feature_map_uses_each_calls_own_circuit():
    # A map that changes at every call: each entry must use the circuits of its own two calls.
    counter = iter(range(10**6))

    def noisy(x):
        c = UnifiedCircuit(n_qubits=1)
        c.add_gate(GateType.RY, [0], parameters={"angle": 0.1 * next(counter)})
        return c

    K = QuantumKernel(noisy).compute_matrix([0, 1], [0, 1, 2])
    angles = np.arange(12).reshape(2, 3, 2) * 0.1
    np.testing.assert_allclose(K, np.cos((angles[..., 0] - angles[..., 1]) / 2) ** 2, atol=1e-12)


def test_n_qubits_and_cache_lifecycle(data):
    X, _ = data
    k = QuantumKernel(ry_map)
    assert k.n_qubits is None
    assert k.compute_matrix(np.zeros((0, 2)), X).shape == (0, 5)
    assert k.n_qubits is None
    k.compute_matrix(X[:2])
    assert k.n_qubits == 2
    fixed = QuantumKernel(ry_map, 2.9)
    assert fixed.n_qubits == 2
    fixed.evaluate(X[0], X[1])
    assert fixed.n_qubits == 2 and fixed._kernel_cache == {}
    with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type"):
        QuantumKernel(ry_map, "3")


def test_different_widths_and_too_wide_circuits_raise_value_error():
    def width(x):
        return UnifiedCircuit(n_qubits=int(x))

    k = QuantumKernel(width)
    with pytest.raises(ValueError, match="1 and 2 qubits"):
        k.evaluate(1, 2)
    with pytest.raises(ValueError, match="1 and 2 qubits"):
        k.compute_matrix([1, 2])
    with pytest.raises(ValueError, match="wider than the 24 qubits"):
        k.evaluate(25, 25)
    with pytest.raises(ValueError, match="wider than the 24 qubits"):
        k.compute_matrix([25])


def test_feature_map_errors_propagate_and_a_half_built_matrix_is_not_returned():
    def failing(x):
        if x == 2:
            raise KeyError("bad sample")
        return ry_map([x, x])

    with pytest.raises(KeyError, match="bad sample"):
        QuantumKernel(failing).compute_matrix([0, 1, 2])


def test_default_kernel_matches_zz_states_and_calls_zz_once_per_sample(monkeypatch, data):
    X = np.random.default_rng(3).uniform(0, 1, (4, 3))
    k = create_default_kernel(3)
    assert k.n_qubits == 3 and k.feature_map.__qualname__ == "create_default_kernel.<locals>.feature_map"
    fm = ZZFeatureMap(3, reps=2)
    np.testing.assert_allclose(k.compute_matrix(X), reference(fm.encode, X, X), atol=1e-12)
    made = []

    class Counting(ZZFeatureMap):
        def __init__(self, *a, **kw):
            made.append(a or kw)
            super().__init__(*a, **kw)

    monkeypatch.setattr(gramcore, "ZZFeatureMap", Counting)
    k.compute_matrix(X)
    assert len(made) == 4
    wide = create_default_kernel(4, 6)
    assert wide.n_qubits == 6
    with pytest.raises(ValueError):
        wide.evaluate(np.zeros(4), np.zeros(4))
    with pytest.raises(TypeError, match="'n_features'"):
        create_default_kernel(None)


def test_compute_kernel_matrix_equals_compute_matrix(data):
    X, Y = data
    np.testing.assert_array_equal(compute_kernel_matrix(X, ry_map, Y), QuantumKernel(ry_map).compute_matrix(X, Y))


M = np.array([[1.0, 0.5], [0.5, 1.0]])


@pytest.mark.parametrize("labels", [[1, -1], np.array([1, -1]), np.array([[1], [-1]])])
def test_target_alignment_worked_value(labels):
    assert kernel_target_alignment(M, labels) == pytest.approx(0.31622776601683794, abs=1e-15)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_alignment_is_element_wise_for_lists_and_np_matrix():
    # Python's * repeated a list (10**9 times: MemoryError) and multiplied np.matrix as matrices
    assert kernel_alignment([1.0, 2.0], 3) == pytest.approx(3 / np.sqrt(5))  # broadcast like numpy
    assert kernel_alignment([[1.0, 0.0], [0.0, 1.0]], [[1.0, 0.0], [0.0, -1.0]]) == 0.0
    A, B = np.matrix([[1.0, 2.0], [3.0, 4.0]]), np.matrix([[0.0, 1.0], [1.0, 0.0]])
    assert kernel_alignment(A, B) == pytest.approx(kernel_alignment(np.asarray(A), np.asarray(B)))


def test_matrix_utilities_worked_values():
    assert kernel_alignment(M, M) == pytest.approx(1.0)
    assert kernel_alignment(M, np.zeros((2, 2))) == 0.0
    assert np.isnan(kernel_alignment(M, np.full((2, 2), np.nan)))
    assert compute_kernel_variance(M) == pytest.approx(0.0625)
    np.testing.assert_allclose(normalize_kernel(np.array([[4.0, 2.0], [2.0, 1.0]])), np.ones((2, 2)))
    Z = np.array([[0.0, 2.0], [2.0, 1.0]])
    np.testing.assert_array_equal(normalize_kernel(Z)[0], Z[0])
    np.testing.assert_allclose(center_kernel(M), [[0.25, -0.25], [-0.25, 0.25]])
    np.testing.assert_allclose(center_kernel(np.array([[3.0]])), [[0.0]])
    C = center_kernel(np.random.default_rng(0).random((4, 4)))
    np.testing.assert_allclose(C.sum(axis=0), 0, atol=1e-12)


def test_kernel_is_collected_and_subclassable_from_python():
    class Mine(QuantumKernel):
        pass

    k = Mine(ry_map)
    k.self_ref = k
    ref = weakref.ref(k)
    del k
    gc.collect()
    assert ref() is None
    assert QuantumKernel.__module__ == "lumora.kernels.gramcore"


def test_a_matrix_too_large_for_memory_is_refused_before_allocation():
    class Huge:
        def __len__(self):
            return 10**12

        def __iter__(self):
            return iter(())

    with pytest.raises(MemoryError, match="kernel matrix"):
        QuantumKernel(ry_map).compute_matrix(Huge())


def test_ctrl_c_stops_a_long_matrix():
    X = np.random.default_rng(0).uniform(0, 1, (3000, 12))
    k = create_default_kernel(12)
    assert interrupt_during(lambda: k.compute_matrix(X)) < 30  # the whole matrix takes minutes


def test_target_alignment_with_labels_that_do_not_multiply_fails_cleanly():
    # numpy's object matmul frees a product it reads again when a later multiplication fails;
    # repeated calls used to corrupt the heap and crash the interpreter.
    import os
    import subprocess
    import sys

    script = (
        "from lumora.kernels.gramcore import kernel_target_alignment\n"
        "for _ in range(3000):\n"
        "    try:\n"
        "        kernel_target_alignment(None, [2**63 - 1, 64, {}])\n"
        "    except TypeError:\n"
        "        pass\n"
        "print('ok')\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        timeout=300,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-2000:]
    y = [1, -1, 1]
    assert kernel_target_alignment(np.outer(y, y), y) == pytest.approx(1.0)


def test_center_kernel_takes_object_arrays_as_numbers():
    # An object array must not reach numpy's object matmul (which corrupts the heap when a
    # product fails part-way): numbers are centred as floats (complex when they are), and
    # an entry that is no number fails before any product.
    M = np.array([[1.0, 0.0], [0.0, 1.0]])
    C = center_kernel(M.astype(object))
    assert C.dtype == np.float64
    np.testing.assert_allclose(C, center_kernel(M))
    Z = np.array([[1, 1j], [-1j, 1]], dtype=object)
    np.testing.assert_allclose(center_kernel(Z), center_kernel(Z.astype(complex)))
    bad = np.array([[2**63 - 1, 64, {}]] * 3, dtype=object)
    for _ in range(100):
        with pytest.raises(TypeError):
            center_kernel(bad)
