"""PyTorchCircuitExecutor and its engine backend: binding by name, exact <Z>,
adjoint Jacobians and vector-Jacobian products against finite differences."""

import math

import numpy as np
import pytest
import torch
from torch_circuits import mixed_circuit

from lumora.core import GateType, Parameter, UnifiedCircuit
from lumora.torch.graphrun import EngineBackend, PyTorchCircuitExecutor

VALUES = {"a": 0.4, "b": -1.1, "c": 0.7, "d": 2.0, "e": 0.5}


def binding(values=VALUES, dtype=torch.float64):
    return {k: torch.tensor(v, dtype=dtype) for k, v in values.items()}


def central_differences(ex, circuit, values, h=1e-6):
    out = {}
    for name in values:
        plus, minus = dict(values), dict(values)
        plus[name] += h
        minus[name] -= h
        out[name] = (ex.execute(circuit, binding(plus)) - ex.execute(circuit, binding(minus))) / (2 * h)
    return out


def test_execute_gives_exact_z_of_every_qubit():
    c = UnifiedCircuit(3)
    c.add_gate(GateType.RX, [0], parameters={"angle": "x"})
    c.add_gate(GateType.X, [2])
    out = PyTorchCircuitExecutor().execute(c, {"x": torch.tensor(0.3, dtype=torch.float64)})
    assert out.dtype == torch.float64
    np.testing.assert_allclose(out.numpy(), [math.cos(0.3), 1.0, -1.0], atol=1e-14)
    # Without a float64 value the result takes torch's default dtype.
    assert PyTorchCircuitExecutor().execute(c, {"x": 0.3}).dtype == torch.get_default_dtype()


def test_adjoint_gradient_and_vjp_match_finite_differences():
    ex = PyTorchCircuitExecutor("local")
    c = mixed_circuit()
    fd = central_differences(ex, c, VALUES)
    jac = ex.backend.adjoint_gradient(c, binding())
    assert list(jac) == list(VALUES)
    for name in VALUES:
        np.testing.assert_allclose(jac[name].numpy(), fd[name].numpy(), atol=1e-7)
    cot = torch.tensor([0.3, -1.2, 2.0], dtype=torch.float64)
    vjp = ex.vector_jacobian_product(c, binding(), cot)
    for name in VALUES:
        assert vjp[name] == pytest.approx(float(cot @ jac[name]), abs=1e-12)


def test_parameter_with_own_value_and_unused_registry_name():
    c = UnifiedCircuit(1)
    c.add_gate(GateType.RY, [0], parameters={"angle": Parameter("fixed", 0.5, True)})
    c.add_gate(GateType.RX, [0], parameters={"angle": "free"})
    ex = PyTorchCircuitExecutor()
    # "fixed" keeps its own value when the binding leaves it out.
    out = ex.execute(c, {"free": torch.tensor(0.0, dtype=torch.float64)})
    assert float(out[0]) == pytest.approx(math.cos(0.5))
    assert set(ex.backend.adjoint_gradient(c, {"free": 0.0, "fixed": 0.5})) == {"free", "fixed"}


@pytest.mark.parametrize(
    "bind, message",
    [({"a": 1.0}, "Parameter 'b' is not bound"), ({"a": 1.0, "b": 2.0, "zz": 3.0}, "Unknown parameter 'zz'")],
)
def test_unknown_or_unbound_names_raise_value_error(bind, message):
    c = UnifiedCircuit(2)
    c.add_gate(GateType.RX, [0], parameters={"angle": "a"})
    c.add_gate(GateType.RY, [1], parameters={"angle": "b"})
    ex = PyTorchCircuitExecutor()
    for call in (lambda: ex.execute(c, bind), lambda: ex.backend.adjoint_gradient(c, bind)):
        with pytest.raises(ValueError, match=message):
            call()


def test_bad_arguments_raise_python_errors():
    c = mixed_circuit()
    ex = PyTorchCircuitExecutor()
    with pytest.raises(ValueError, match="Unknown backend 'qsim'"):
        PyTorchCircuitExecutor("qsim")
    with pytest.raises(ValueError, match="Unknown backend"):
        EngineBackend("ionq")
    with pytest.raises(TypeError):
        ex.execute(c, [("a", 1.0)])
    with pytest.raises(TypeError):
        ex.execute(c, {1: 1.0})
    with pytest.raises(TypeError):
        ex.execute(c, {**VALUES, "a": "x"})
    with pytest.raises(ValueError):  # more than one element cannot bind one angle
        ex.execute(c, {**VALUES, "a": torch.ones(2)})
    with pytest.raises(ValueError, match="not finite"):
        ex.execute(c, {**VALUES, "a": float("nan")})
    with pytest.raises(ValueError, match="grad_output has 2 values for 3 qubits"):
        ex.vector_jacobian_product(c, VALUES, torch.ones(2))
    # A gate whose qubit was changed after add_gate is still refused before any run.
    bad = UnifiedCircuit(2)
    bad.add_gate(GateType.RX, [0], parameters={"angle": "a"})
    bad.gates[0].targets = [5]
    with pytest.raises(ValueError, match=r"range \[0, 2\)"):
        ex.execute(bad, {"a": 0.1})


def test_tensors_that_require_grad_bind_without_warnings():
    import warnings

    values = {k: v.requires_grad_(True) for k, v in binding().items()}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        PyTorchCircuitExecutor().execute(mixed_circuit(), values)


def test_plain_gate_values_and_parameter_dicts_are_read_per_gate():
    import warnings

    # A plain tensor angle (not a named parameter) is read like a bound value.
    c = UnifiedCircuit(2)
    c.add_gate(GateType.RX, [0], parameters={"angle": torch.tensor(0.3, requires_grad=True)})
    c.add_gate(GateType.MS, [0, 1], parameters={"phi0": "p"})  # theta defaults to pi/4
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = PyTorchCircuitExecutor().execute(c, {"p": 0.0})
    assert float(out[0]) == pytest.approx(0.0, abs=1e-12)  # MS(0, 0, pi/4) after RX mixes Z away
    grads = PyTorchCircuitExecutor().backend.adjoint_gradient(c, {"p": 0.0})
    assert set(grads) == {"p"}
    # Parameters of a gate without angles must still be a dict or None.
    bad = UnifiedCircuit(1)
    bad.add_gate(GateType.H, [0])
    bad.gates[0].parameters = [("angle", 1.0)]
    with pytest.raises(TypeError, match="Gate parameters must be a dict or None, got list"):
        PyTorchCircuitExecutor().execute(bad, {})
