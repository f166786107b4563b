"""PyTorch bindings against PennyLane on lightning.qubit (diff_method="adjoint"),
same circuits and values, one thread, forward + backward, best of N.

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 python benchmarks/frameworks/bench_torch.py
"""

import os
import sys
import time

os.environ.setdefault("LUMORA_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import pennylane as qml  # noqa: E402
import torch  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests"))
from support.pennylane_layers import torch_layer as pennylane_layer  # noqa: E402

from lumora.core import GateType, UnifiedCircuit  # noqa: E402
from lumora.torch.gradients import QuantumExecution  # noqa: E402
from lumora.torch.graphrun import PyTorchCircuitExecutor  # noqa: E402
from lumora.torch.straightstage import QuantumLinear  # noqa: E402

torch.set_num_threads(1)
REPEATS = 30


def best(fn, repeats=REPEATS):
    fn()
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def quantum_execution(n=10, layers=4):
    """n qubits, n * layers parameters: RY then RZ alternating per layer, CNOT ladders."""
    names = [f"p{i}" for i in range(n * layers)]
    c = UnifiedCircuit(n)
    for l in range(layers):
        for q in range(n):
            kind = GateType.RY if l % 2 == 0 else GateType.RX
            c.add_gate(kind, [q], parameters={"angle": names[l * n + q]})
        for q in range(n - 1):
            c.add_gate(GateType.CNOT, [q, q + 1])
    dev = qml.device("lightning.qubit", wires=n)

    @qml.qnode(dev, interface="torch", diff_method="adjoint")
    def qnode(p):
        for l in range(layers):
            for q in range(n):
                (qml.RY if l % 2 == 0 else qml.RX)(p[l * n + q], wires=q)
            for q in range(n - 1):
                qml.CNOT(wires=[q, q + 1])
        return [qml.expval(qml.PauliZ(q)) for q in range(n)]

    values = torch.rand(n * layers, dtype=torch.float64) * 6
    ex = PyTorchCircuitExecutor()

    def ours():
        p = values.clone().requires_grad_(True)
        QuantumExecution.apply(c, p, ex, names).sum().backward()
        return p.grad

    def theirs():
        p = values.clone().requires_grad_(True)
        torch.stack(qnode(p)).sum().backward()
        return p.grad

    assert torch.allclose(ours(), theirs(), atol=1e-9)
    return best(ours), best(theirs)


def quantum_linear(n=8, layers=2, batch=32):
    torch.manual_seed(0)
    ours_layer = QuantumLinear(n, n_layers=layers)
    theirs_layer = pennylane_layer(n, layers)
    with torch.no_grad():
        theirs_layer.weights.copy_(ours_layer.weights)
    x = torch.rand(batch, n)

    def run(layer):
        def go():
            layer.zero_grad()
            xi = x.clone().requires_grad_(True)
            layer(xi).sum().backward()
            return xi.grad

        return go

    assert torch.allclose(run(ours_layer)(), run(theirs_layer)(), atol=1e-4)
    return best(run(ours_layer), 10), best(run(theirs_layer), 3)


if __name__ == "__main__":
    ours, theirs = quantum_execution()
    print(
        f"QuantumExecution fwd+bwd, 10 qubits, 40 parameters: lumora {ours * 1e3:.2f} ms, "
        f"PennyLane lightning adjoint {theirs * 1e3:.2f} ms, ratio {ours / theirs:.3f}"
    )
    ours, theirs = quantum_linear()
    print(
        f"QuantumLinear(8, n_layers=2) fwd+bwd, batch 32: lumora {ours * 1e3:.2f} ms, "
        f"TorchLayer lightning adjoint {theirs * 1e3:.2f} ms, ratio {ours / theirs:.3f}"
    )
