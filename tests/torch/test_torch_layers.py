"""lumora.torch.tessel.QuantumLayer and lumora.torch.straightstage.QuantumLinear."""

import inspect

import pytest
import torch
from support.pennylane_layers import torch_layer as pennylane_layer

from lumora.torch.straightstage import QuantumLinear
from lumora.torch.tessel import QuantumLayer


@pytest.mark.parametrize("n, layers", [(1, 2), (2, 1), (4, 2)])
def test_outputs_and_gradients_match_pennylane(n, layers):
    torch.manual_seed(n)
    ours = QuantumLayer(n, layers).double()
    theirs = pennylane_layer(n, layers).double()
    with torch.no_grad():
        theirs.weights.copy_(ours.weights)
    x1 = torch.rand(5, n, dtype=torch.float64, requires_grad=True)
    x2 = x1.detach().clone().requires_grad_(True)
    w = torch.randn(5, 3 * n, dtype=torch.float64)
    a, b = ours(x1), theirs(x2)
    assert a.shape == (5, 3 * n)
    # TorchLayer carries the inputs in single precision (about 1e-8 off the
    # closed form, which the engine meets to 1e-15 in its own tests).
    torch.testing.assert_close(a, b, atol=1e-6, rtol=0)
    (a * w).sum().backward()
    (b * w).sum().backward()
    torch.testing.assert_close(x1.grad, x2.grad, atol=1e-6, rtol=0)
    torch.testing.assert_close(ours.weights.grad, theirs.weights.grad, atol=1e-6, rtol=0)


def test_gradcheck_and_leading_dimensions():
    layer = QuantumLayer(3, 2).double()
    x = torch.rand(2, 2, 3, dtype=torch.float64, requires_grad=True)
    assert torch.autograd.gradcheck(lambda x, w: _apply(layer, x, w), (x, layer.weights))
    assert layer(x).shape == (2, 2, 9)
    assert layer(torch.rand(0, 3, dtype=torch.float64)).shape == (0, 9)
    # float32 in, float32 out
    assert QuantumLayer(2)(torch.rand(3, 2)).dtype == torch.float32


def _apply(layer, x, w):
    from lumora.torch.tessel import _QuantumLayerFunction

    return _QuantumLayerFunction.apply(x, w, layer.n_qubits, layer.n_layers)


def test_layer_configuration_and_errors():
    layer = QuantumLayer(n_qubits=3, n_layers=1, backend="local", shots=100)
    assert (layer.n_qubits, layer.n_layers, layer.backend, layer.shots) == (3, 1, "local", 100)
    assert [n for n, _ in layer.named_parameters()] == ["weights"] and layer.weights.shape == (1, 3, 2)
    assert list(inspect.signature(QuantumLayer.__init__).parameters) == [
        "self",
        "n_qubits",
        "n_layers",
        "backend",
        "shots",
    ]
    with pytest.raises(ValueError, match="qsim"):
        QuantumLayer(2, backend="qsim")
    for bad in (0, -1, 1000):
        with pytest.raises(ValueError, match="n_qubits"):
            QuantumLayer(bad)
    with pytest.raises(ValueError, match="n_layers"):
        QuantumLayer(2, -1)
    with pytest.raises(TypeError):
        QuantumLayer(2, backend=None)
    with pytest.raises(ValueError, match="last dimension"):
        layer(torch.rand(4, 2))
    with pytest.raises(ValueError, match="at least one dimension"):
        layer(torch.tensor(1.0))
    with pytest.raises(TypeError, match="torch.Tensor"):
        layer([[0.1, 0.2, 0.3]])
    with pytest.raises(ValueError, match="not finite"):
        layer(torch.tensor([[0.1, float("nan"), 0.3]]))


def test_quantum_linear_defaults_and_bias():
    plain = QuantumLinear(7.0)
    assert (plain.out_features, plain.use_bias, plain.bias) == (21, False, None)
    assert "bias" not in dict(plain.named_parameters()) and "bias" not in plain.state_dict()
    x = torch.rand(2, 7)
    torch.testing.assert_close(plain(x), QuantumLayer.forward(plain, x))

    lin = QuantumLinear(4, bias=1)
    assert lin.use_bias is True and isinstance(lin, QuantumLayer)
    assert lin.bias.shape == (12,) and lin.bias.requires_grad and not lin.bias.any()
    with torch.no_grad():
        lin.bias += torch.arange(12.0)
    x = torch.rand(3, 4)
    torch.testing.assert_close(lin(x), QuantumLayer.forward(lin, x) + torch.arange(12.0))
    lin(x).sum().backward()
    torch.testing.assert_close(lin.bias.grad, torch.full((12,), 3.0))
    assert list(inspect.signature(QuantumLinear.__init__).parameters) == [
        "self",
        "n_qubits",
        "n_layers",
        "bias",
        "backend",
        "shots",
    ]
    for kwargs in ({"backend": None}, {"units": 3}, {}):
        with pytest.raises(TypeError):
            QuantumLinear(**({"n_qubits": 2} if kwargs else {}), **kwargs)
    with pytest.raises(TypeError, match="n_qubits"):
        QuantumLinear("2")


def test_training_reduces_the_loss():
    torch.manual_seed(0)
    model = torch.nn.Sequential(QuantumLinear(2, n_layers=2, bias=True), torch.nn.Linear(6, 1))
    x = torch.rand(16, 2) * 3
    y = torch.sin(x[:, :1]) * torch.cos(x[:, 1:])
    opt = torch.optim.Adam(model.parameters(), lr=0.05)
    losses = []
    for _ in range(40):
        opt.zero_grad()
        loss = torch.nn.functional.mse_loss(model(x), y)
        loss.backward()
        opt.step()
        losses.append(loss.item())
    assert losses[-1] < 0.5 * losses[0]
