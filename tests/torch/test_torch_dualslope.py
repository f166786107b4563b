"""lumora.torch.dualslope: SPSA, parameter-shift and finite-difference estimators."""

import math

import numpy as np
import pytest
import torch

from lumora.torch.dualslope import finite_difference_gradient, parameter_shift_gradient, spsa_gradient


class Counting:
    def __init__(self, fn):
        self.fn, self.calls, self.grad_modes = fn, [], []

    def __call__(self, inputs, params):
        self.calls.append((inputs, params.clone()))
        self.grad_modes.append(torch.is_grad_enabled())
        return self.fn(inputs, params)


@pytest.mark.parametrize("output", ["scalar", "one", "many"])
def test_spsa_signs_and_averaging(output):
    fns = {
        "scalar": lambda x, p: (p * x).sum(),
        "one": lambda x, p: (p * x).sum().reshape(1),
        "many": lambda x, p: torch.stack([(p * x).sum(), 3 * (p * x).sum()]),
    }
    f = Counting(fns[output])
    params = torch.tensor([0.5, -0.2, 1.0], dtype=torch.float64)
    x = torch.tensor([1.0, 2.0, 3.0], dtype=torch.float64)
    torch.manual_seed(4)
    delta = torch.where(torch.rand_like(params) < 0.5, -1.0, 1.0)
    torch.manual_seed(4)
    g = spsa_gradient(f, params, x, epsilon=0.1)
    diff = f.fn(x, params + 0.1 * delta) - f.fn(x, params - 0.1 * delta)
    if diff.numel() > 1:
        diff = diff.mean()
    assert torch.allclose(g, diff / (0.2 * delta))
    assert g.shape == torch.broadcast_shapes(diff.shape, params.shape)
    assert len(f.calls) == 2 and f.calls[0][0] is x and f.grad_modes == [False, False]


def test_parameter_shift_exact_for_any_shift():
    params = torch.tensor([0.3, 1.2], dtype=torch.float64)
    f = Counting(lambda x, p: torch.sin(p[0]) + 2 * torch.cos(p[1]))
    assert parameter_shift_gradient.__defaults__ == (math.pi / 2,)
    g = parameter_shift_gradient(f, params, None)
    assert len(f.calls) == 4
    want = [math.cos(0.3), -2 * math.sin(1.2)]
    assert g.tolist() == pytest.approx(want, abs=1e-12)
    # The divisor follows the shift, so another shift still gives the derivative.
    assert parameter_shift_gradient(f, params, None, 1).tolist() == pytest.approx(want, abs=1e-12)
    for bad in (0.0, math.pi):
        with pytest.raises(ValueError, match="sin"):
            parameter_shift_gradient(f, params, None, bad)


def test_finite_difference_divides_by_the_stored_step():
    # In float32 1 + 1e-5 is stored as 1.0000100136: the nominal step is 0.14 % off.
    params = torch.tensor([1.0, 3.0], dtype=torch.float32)
    f = Counting(lambda x, p: p.sum() * 2)
    g = finite_difference_gradient(f, params, "in")
    assert g.tolist() == pytest.approx([2.0, 2.0], rel=1e-6)
    assert len(f.calls) == 3 and f.calls[0][1].equal(params)
    with pytest.raises(ValueError, match="precision"):
        finite_difference_gradient(f, torch.tensor([1e10], dtype=torch.float32), None)


@pytest.mark.parametrize("estimator", [parameter_shift_gradient, finite_difference_gradient])
def test_rows_are_shifted_whole_and_params_untouched(estimator):
    params = torch.tensor([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]], dtype=torch.float64)
    before = params.clone()
    g = estimator(lambda x, p: torch.sin(p).sum(dim=1), params, None)
    assert g.shape == (3,)
    # A row shifted as a whole: the slope is the mean over outputs of sum of cosines of the row (only that row changes).
    want = [np.cos(row).sum() / 3 for row in before.numpy()]
    assert g.tolist() == pytest.approx(want, abs=1e-4)
    assert torch.equal(params, before)


def test_errors_and_grad_mode_restored():
    def boom(x, p):
        raise KeyError("inside")

    p = torch.ones(2)
    for est in (spsa_gradient, parameter_shift_gradient, finite_difference_gradient):
        with pytest.raises(KeyError):
            est(boom, p, None)
        assert torch.is_grad_enabled()
        with pytest.raises(TypeError):
            est(boom, p, None, None)
        with pytest.raises(TypeError):
            est(boom, p)
    for est in (parameter_shift_gradient, finite_difference_gradient):
        with pytest.raises(IndexError):
            est(lambda x, q: q, torch.tensor(1.0), None)
        with pytest.raises(RuntimeError):  # torch.stack of nothing
            est(lambda x, q: q.sum(), torch.zeros(0), None)
    assert spsa_gradient(lambda x, q: q * 2, torch.tensor(1.0), None, 0.5).shape == ()
    with pytest.raises(AttributeError):
        spsa_gradient(lambda x, q: 1.0, p, None)
