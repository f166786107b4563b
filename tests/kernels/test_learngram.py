"""Trainable kernel: parameter handling, training that raises the alignment, restoring
parameters after errors, the losses and the coordinate search."""

import gc
import weakref

import numpy as np
import pytest

from lumora.core import GateType, UnifiedCircuit
from lumora.kernels.gramcore import kernel_target_alignment
from lumora.kernels.learngram import (
    TrainableQuantumKernel,
    gradient_free_optimization,
    gramcore_svm_score,
    kernel_loss,
    kernel_parameter_sensitivity,
    optimize_kernel_parameters,
)


def scaled_map(x, params):
    """One qubit, RY(w * x): a small scale w makes every pair look alike."""
    c = UnifiedCircuit(n_qubits=1)
    c.add_gate(GateType.RY, [0], parameters={"angle": float(params[0] * x[0])})
    return c


# Two classes far apart on a line: separable once the scale is large enough.
X = np.array([[0.0], [0.2], [2.8], [3.0]])
y = np.array([1, 1, -1, -1])


def test_parameters_are_copies_and_the_map_reads_them_live():
    p = np.array([0.5])
    k = TrainableQuantumKernel(scaled_map, p)
    p[0] = 9.0
    assert k.parameters[0] == 0.5
    got = k.get_parameters()
    got[0] = 7.0
    assert k.get_parameters()[0] == 0.5 and k.get_parameters() is not k.get_parameters()
    k.update_parameters(np.array([1.0]))
    np.testing.assert_allclose(
        k.compute_matrix(X), TrainableQuantumKernel(scaled_map, np.array([1.0])).compute_matrix(X)
    )
    k.parameters = np.array([0.0])
    np.testing.assert_allclose(k.compute_matrix(X), np.ones((4, 4)), atol=1e-12)
    assert k.n_qubits == 1 and k._kernel_cache == {}
    assert k.feature_map.__name__ == "feature_map"


def test_kernel_and_its_bound_map_are_collected():
    k = TrainableQuantumKernel(scaled_map, np.array([1.0]))
    ref = weakref.ref(k)
    del k
    gc.collect()
    assert ref() is None


def test_training_raises_the_alignment():
    k = TrainableQuantumKernel(scaled_map, np.array([0.05]))
    before = kernel_target_alignment(k.compute_matrix(X), y)
    res = k.train(X, y, max_iter=40)
    assert list(res) == ["final_parameters", "final_loss", "n_evaluations", "success"]
    after = kernel_target_alignment(k.compute_matrix(X), y)
    assert after > before + 0.1
    assert res["final_loss"] == pytest.approx(after)
    np.testing.assert_array_equal(k.get_parameters(), res["final_parameters"])
    assert k.get_parameters() is not res["final_parameters"]
    params, loss = optimize_kernel_parameters(X, y, scaled_map, np.array([0.05]), max_iter=40)
    np.testing.assert_array_equal(params, res["final_parameters"])


def picky_map(x, params):
    if params[0] != 0.5:
        raise RuntimeError("probe refused")
    return scaled_map(x, params)


@pytest.mark.parametrize(
    "fmap, call, exc",
    [
        (scaled_map, lambda k: k.train(X, y, "Alignment"), ValueError),
        (scaled_map, lambda k: k.train(X, y, method="no-such-method"), ValueError),
        (picky_map, lambda k: k.train(X, y, max_iter=5), RuntimeError),
        (picky_map, lambda k: gradient_free_optimization(X, y, k, 2), RuntimeError),
        (picky_map, lambda k: kernel_parameter_sensitivity(X, y, k, 0, [0.3, 0.4]), RuntimeError),
    ],
)
def test_errors_put_the_starting_parameters_back(fmap, call, exc):
    k = TrainableQuantumKernel(fmap, np.array([0.5]))
    with pytest.raises(exc):
        call(k)
    np.testing.assert_array_equal(k.get_parameters(), [0.5])
    k.compute_matrix(X)  # usable at the restored point


def test_train_argument_checks():
    k = TrainableQuantumKernel(scaled_map, np.array([0.5]))
    with pytest.raises(TypeError, match="'max_iter'"):
        k.train(X, y, None, None)
    with pytest.raises(TypeError, match="'loss_fn'"):
        k.train(X, y, None)
    with pytest.raises(TypeError, match="'n_qubits'"):
        TrainableQuantumKernel(scaled_map, np.array([0.5]), "1")


def test_kernel_loss_worked_values():
    labels = [0, 0, 1, 1]
    assert kernel_loss(np.eye(4), labels, "margin") == 0.25
    assert kernel_loss(np.ones((4, 4)), np.array(labels).reshape(-1, 1), "margin") == 0
    K = [[1, 0.9, 0.1], [0.9, 1, 0.2], [0.1, 0.2, 1]]
    assert kernel_loss(np.array(K), [0, 0, 1], "accuracy") == pytest.approx(2 / 3)
    assert kernel_loss(np.array(K, dtype=int), [0, 0, 1], "accuracy") == pytest.approx(2 / 3)
    assert kernel_loss(np.array([[1, 0.5], [0.5, 1]]), [1, -1]) == pytest.approx(0.31622776601683794)
    with pytest.raises(ValueError, match="Unknown loss type: Alignment"):
        kernel_loss(np.eye(2), [1, -1], "Alignment")
    with pytest.raises(ValueError, match="at least 2"):
        kernel_loss(np.eye(1), [1], "accuracy")
    with pytest.raises(TypeError, match="NoneType"):
        kernel_loss(np.eye(2), [1, -1], None)


def test_svm_score_picks_the_lowest_index_on_ties():
    K_test = np.array([[0.5, 0.5, 0.1], [0.1, 0.2, 0.9]])
    assert gramcore_svm_score(None, K_test, ["a", "b", "c"], ["a", "c"]) == 1.0
    assert gramcore_svm_score(None, K_test, ["b", "a", "c"], ["a", "c"]) == 0.5


def test_gradient_free_optimization_moves_by_one_step_per_iteration():
    k = TrainableQuantumKernel(scaled_map, np.array([0.3]))
    out = gradient_free_optimization(X, y, k, 0)
    assert out is not k.parameters and out[0] == 0.3
    out = gradient_free_optimization(X, y, k, 3, 0.1)
    assert out[0] == pytest.approx(0.6)
    np.testing.assert_array_equal(k.get_parameters(), out)


def test_sensitivity_scans_one_parameter_and_restores():
    k = TrainableQuantumKernel(scaled_map, np.array([0.3]))
    values = [0.1, 0.5, 1.0]
    losses = kernel_parameter_sensitivity(X, y, k, 0, values)
    expected = [
        kernel_target_alignment(TrainableQuantumKernel(scaled_map, np.array([v])).compute_matrix(X), y) for v in values
    ]
    np.testing.assert_allclose(losses, expected)
    np.testing.assert_array_equal(k.get_parameters(), [0.3])
    assert kernel_parameter_sensitivity(X, y, k, 0, []).shape == (0,)
    with pytest.raises(IndexError):
        kernel_parameter_sensitivity(X, y, k, 3, [0.1])
