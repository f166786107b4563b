"""lumora.torch.gradients: QuantumExecution, ParameterShiftGradient,
AdjointGradient and select_gradient_method."""

import logging
import math
import subprocess
import sys

import numpy as np
import pennylane as qml
import pytest
import torch
from torch_circuits import mixed_circuit, two_ry

from lumora.core import GateType, UnifiedCircuit
from lumora.torch import gradients as G
from lumora.torch.gradients import AdjointGradient, ParameterShiftGradient, QuantumExecution, select_gradient_method
from lumora.torch.graphrun import PyTorchCircuitExecutor

NAMES = ["a", "b", "c", "d", "e"]


class Recording:
    """An executor outside the engine: runs on the engine executor and records
    every binding it is given (as floats)."""

    def __init__(self, backend=None):
        self.inner = PyTorchCircuitExecutor()
        self.calls = []
        self.backend = backend if backend is not None else object()

    def execute(self, circuit, binding):
        self.calls.append({k: float(v) for k, v in binding.items()})
        return self.inner.execute(circuit, binding)


def loss_of(executor, circuit, p, weights):
    return (QuantumExecution.apply(circuit, p, executor, NAMES) * weights).sum()


def test_engine_backward_is_exact_against_finite_differences():
    c = mixed_circuit()
    ex = PyTorchCircuitExecutor()
    weights = torch.tensor([0.5, -1.0, 2.0], dtype=torch.float64)
    p = torch.tensor([0.4, -1.1, 0.7, 2.0, 0.5], dtype=torch.float64, requires_grad=True)
    loss_of(ex, c, p, weights).backward()
    h = 1e-6
    for i in range(len(NAMES)):
        e = torch.zeros(5, dtype=torch.float64)
        e[i] = h
        with torch.no_grad():
            fd = (loss_of(ex, c, p + e, weights) - loss_of(ex, c, p - e, weights)) / (2 * h)
        assert float(p.grad[i]) == pytest.approx(float(fd), abs=1e-7)


def test_engine_backward_matches_a_pennylane_torch_qnode():
    n = 4
    rng = np.random.default_rng(3)
    values = rng.uniform(-np.pi, np.pi, 8)
    c = UnifiedCircuit(n)
    for i in range(n):
        c.add_gate(GateType.RY, [i], parameters={"angle": f"p{i}"})
    for i in range(n):
        c.add_gate(GateType.CNOT, [i, (i + 1) % n])
    for i in range(n):
        c.add_gate(GateType.RX, [i], parameters={"angle": f"p{n + i}"})
    c.add_gate(GateType.RZ, [1], controls=[0], parameters={"angle": "p0"})

    dev = qml.device("lightning.qubit", wires=n)

    @qml.qnode(dev, interface="torch", diff_method="adjoint")
    def qnode(p):
        for i in range(n):
            qml.RY(p[i], wires=i)
        for i in range(n):
            qml.CNOT(wires=[i, (i + 1) % n])
        for i in range(n):
            qml.RX(p[n + i], wires=i)
        qml.CRZ(p[0], wires=[0, 1])
        return [qml.expval(qml.PauliZ(i)) for i in range(n)]

    w = torch.tensor([1.0, -0.5, 0.25, 2.0], dtype=torch.float64)
    ours = torch.tensor(values, requires_grad=True)
    theirs = torch.tensor(values, requires_grad=True)
    out = QuantumExecution.apply(c, ours, PyTorchCircuitExecutor(), [f"p{i}" for i in range(8)])
    (out * w).sum().backward()
    (torch.stack(qnode(theirs)) * w).sum().backward()
    np.testing.assert_allclose(out.detach().numpy(), torch.stack(qnode(theirs)).detach().numpy(), atol=1e-12)
    np.testing.assert_allclose(ours.grad.numpy(), theirs.grad.numpy(), atol=1e-10)


def test_shared_name_exact_on_engine_and_per_position_shift_elsewhere():
    t = 0.6
    for executor, want in ((PyTorchCircuitExecutor(), -2 * math.sin(2 * t)), (Recording(), 0.0)):
        p = torch.tensor([t], dtype=torch.float64, requires_grad=True)
        QuantumExecution.apply(two_ry(), p, executor, ["t"]).sum().backward()
        assert float(p.grad[0]) == pytest.approx(want, abs=1e-12)


def test_shift_rule_bindings_shapes_and_execution_counts():
    c = mixed_circuit()
    ex = Recording()
    p = torch.tensor([0.4, -1.1, 0.7, 2.0, 0.5, 9.0], dtype=torch.float64, requires_grad=True)
    # Position 5 binds nothing; "a" repeats and its first position is shadowed.
    names = ["a", "b", "c", "d", "e"]
    names_rep = ["a"] + names
    out = QuantumExecution.apply(c, p[:6], ex, names_rep)
    assert ex.calls == [{"a": -1.1, "b": 0.7, "c": 2.0, "d": 0.5, "e": 9.0}]
    ones = torch.ones_like(out)
    out.backward(ones)
    assert p.grad.shape == p.shape
    assert float(p.grad[0]) == 0.0  # shadowed
    assert len(ex.calls) == 1 + 2 * 5  # two per live position
    plus, minus = ex.calls[1], ex.calls[2]
    assert plus["a"] == pytest.approx(-1.1 + math.pi / 2) and minus["a"] == pytest.approx(-1.1 - math.pi / 2)
    # Each live gradient is sum over the outputs of (f+ - f-) / 2.
    f = lambda d: ex.inner.execute(c, {k: torch.tensor(v, dtype=torch.float64) for k, v in d.items()})  # noqa
    assert float(p.grad[1]) == pytest.approx(float(((f(plus) - f(minus)) / 2.0).sum()), abs=1e-12)

    # No names: the circuit runs with an empty binding, backward runs nothing.
    c0 = UnifiedCircuit(1)
    ex0 = Recording()
    q = torch.tensor([1.0, 2.0], requires_grad=True)
    QuantumExecution.apply(c0, q, ex0, []).sum().backward()
    assert ex0.calls == [{}]
    assert torch.equal(q.grad, torch.zeros(2))

    # Fewer names than parameters: zeros for the unbound tail.
    q = torch.tensor([0.3, 5.0], dtype=torch.float64, requires_grad=True)
    QuantumExecution.apply(two_ry(), q, PyTorchCircuitExecutor(), ["t"]).sum().backward()
    assert q.grad.tolist() == pytest.approx([-2 * math.sin(0.6), 0.0])


def test_quantum_execution_argument_rules():
    with pytest.raises(TypeError, match="param_names"):
        QuantumExecution.apply(two_ry(), torch.zeros(1), PyTorchCircuitExecutor(), ("t",))
    assert issubclass(QuantumExecution, torch.autograd.Function)


def test_parameter_shift_gradient_and_batch():
    c = two_ry()
    ex = Recording()
    params = {"t": torch.tensor(0.3, dtype=torch.float64)}
    engine = ParameterShiftGradient(ex)
    out, grads = engine.compute_with_gradient(c, params)
    assert float(out[0]) == pytest.approx(math.cos(0.6))
    # The name-level rule for a shared name (the caller's choice of method).
    assert float(grads["t"][0]) == pytest.approx(0.0, abs=1e-12)
    assert len(ex.calls) == 3 and list(params) == ["t"]

    outs, glist = engine.compute_batch([c, c, c], [params, {"t": torch.tensor(0.1, dtype=torch.float64)}])
    assert outs.shape == (2, 1) and len(glist) == 2
    with pytest.raises(RuntimeError):
        engine.compute_batch([], [params])
    with pytest.raises(TypeError, match="parameters"):
        engine.compute_with_gradient(c, [("t", 0.3)])

    class Triple(ParameterShiftGradient):
        def compute_with_gradient(self, circuit, parameters):
            return 1, 2, 3

    with pytest.raises(ValueError, match="too many values to unpack"):
        Triple(ex).compute_batch([c], [params])


class HookBackend:
    def __init__(self, result):
        self.result = result

    def adjoint_gradient(self, circuit, params):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def test_adjoint_gradient_uses_engine_hook_and_falls_back(caplog):
    c = mixed_circuit()
    values = {n: torch.tensor(v, dtype=torch.float64) for n, v in zip(NAMES, [0.4, -1.1, 0.7, 2.0, 0.5])}
    out, grads = AdjointGradient(PyTorchCircuitExecutor()).compute_with_gradient(c, values)
    exact = PyTorchCircuitExecutor().backend.adjoint_gradient(c, values)
    for n in NAMES:
        assert torch.allclose(grads[n], exact[n])

    reference = ParameterShiftGradient(Recording()).compute_with_gradient(c, values)
    for backend, runs in ((object(), 11), (HookBackend(RuntimeError("boom")), 12), (HookBackend(None), 12)):
        ex = Recording(backend)
        with caplog.at_level(logging.DEBUG, logger="lumora.torch.gradients"):
            out, grads = AdjointGradient(ex).compute_with_gradient(c, values)
        assert len(ex.calls) == runs
        assert torch.equal(out, reference[0])
        assert all(torch.equal(grads[n], reference[1][n]) for n in NAMES)
    assert any("boom" in r.getMessage() for r in caplog.records)

    t = torch.tensor([1.0])
    _, grads = AdjointGradient(Recording(HookBackend({"x": 0.5, "y": t}))).compute_with_gradient(c, values)
    assert grads["x"].dtype == torch.float32 and grads["x"].dim() == 0 and grads["y"] is t

    with pytest.raises(KeyboardInterrupt):
        AdjointGradient(Recording(HookBackend(KeyboardInterrupt()))).compute_with_gradient(c, values)


def _with_params(n_with, n_without=0):
    c = UnifiedCircuit(1)
    for _ in range(n_with):
        c.add_gate(GateType.RX, [0], parameters={"angle": 0.1})
    for i in range(n_without):
        c.add_gate(GateType.H, [0], parameters=None if i % 2 else {})
    return c


@pytest.mark.parametrize(
    "n, backend, prefer, want",
    [
        (10, "simulator", True, "parameter_shift"),
        (11, "simulator", True, "adjoint"),
        (11, "My-SIMULATOR-x", 1, "adjoint"),
        (11, "qsim", True, "parameter_shift"),
        (11, "simulator", False, "parameter_shift"),
        (11, "simulator", None, "parameter_shift"),
    ],
)
def test_select_gradient_method(n, backend, prefer, want):
    assert select_gradient_method(_with_params(n, 5), backend, prefer) == want


def test_select_and_constructors_argument_rules(monkeypatch):
    with pytest.raises(TypeError, match="backend_name"):
        select_gradient_method(_with_params(1), None)
    monkeypatch.setattr(G, "HAS_TORCH", False)
    with pytest.raises(ImportError, match="PyTorch is required for ParameterShiftGradient"):
        ParameterShiftGradient(None)
    with pytest.raises(ImportError, match="PyTorch is required for AdjointGradient"):
        AdjointGradient(None)


def test_module_loads_without_torch():
    code = (
        "import sys; sys.modules['torch'] = None\n"
        "from lumora.torch import gradients as g\n"
        "print(g.HAS_TORCH, g.QuantumExecution, g.ParameterShiftGradient, g.AdjointGradient, g.select_gradient_method)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "None", "None", "None", "None"]
