"""PyTorch binding: a hybrid model -- a quantum linear layer (exact adjoint gradients on
the engine) followed by a classical one -- fitted to sin(x0)cos(x1); the loss goes down.
The parameter-shift estimator gives the exact derivative of a trigonometric function.

    python examples/torch_model.py
"""

import numpy as np
import torch

from lumora.torch import QuantumLinear, parameter_shift_gradient


def main() -> None:
    torch.manual_seed(0)
    model = torch.nn.Sequential(QuantumLinear(2, n_layers=2, bias=True), torch.nn.Linear(6, 1))
    x = torch.rand(16, 2) * 3
    y = torch.sin(x[:, :1]) * torch.cos(x[:, 1:])
    optimiser = torch.optim.Adam(model.parameters(), lr=0.05)
    for step in range(41):
        optimiser.zero_grad()
        loss = torch.nn.functional.mse_loss(model(x), y)
        loss.backward()
        optimiser.step()
        if step % 10 == 0:
            print(f"step {step:2d}: loss {loss.item():.4f}")

    # The estimator calls f(inputs, params); here f = sin(p0) + 2 cos(p1).
    params = torch.tensor([0.3, 1.2], dtype=torch.float64)
    grad = parameter_shift_gradient(lambda x, p: torch.sin(p[0]) + 2 * torch.cos(p[1]), params, None)
    exact = [np.cos(0.3), -2 * np.sin(1.2)]
    print(f"parameter shift: {np.round(grad.numpy(), 4)} (exact {np.round(exact, 4)})")


if __name__ == "__main__":
    main()
