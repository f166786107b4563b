"""Natural gradient estimator: shift-rule gradient, engine metric, cache."""

import asyncio
import functools
import logging

import numpy as np
import pytest
from support.qml_backends import ExactBackend, InFlightBackend, pnp, qml

from lumora.backends.quantum_backend_interface import CircuitBuilder
from lumora.core import GateType, UnifiedCircuit
from lumora.ml.curvewalk import NaturalGradientEstimator, QFIMResult
from lumora.ml.slopewright import GradientResult


def run(c):
    return asyncio.run(c)


def ry(p):
    b = CircuitBuilder(1)
    b.ry(0, p[0])
    return b.build()


def sin_loss(p):
    return float(np.sin(p[0]))


def test_one_parameter_example(caplog):
    caplog.set_level(logging.DEBUG, logger="lumora.ml.curvewalk")
    backend = ExactBackend()
    est = NaturalGradientEstimator(backend)
    assert "Initialized natural gradient estimator: regularization=0.01, cache_size=100" in caplog.text
    res = run(est.estimate_natural_gradient(ry, np.array([0.0]), sin_loss))
    assert isinstance(res, GradientResult)
    # metric of RY(theta)|0> is 1/4; gradient (1 - (-1)) / pi
    assert res.gradients[0] == pytest.approx((2 / np.pi) / (0.25 + 0.01))
    assert res.n_circuit_executions == 2 and len(backend.calls) == 2
    assert res.function_value == 0.0
    assert "Computing natural gradient for 1 parameters (shots=1000)" in caplog.text
    assert any(
        r.getMessage().startswith("Natural gradient computed: 2 circuit executions, ")
        and r.getMessage().endswith("ms, QFIM cache_hit=False")
        for r in caplog.records
    )
    assert "QFIM computed: 1\u00d71 matrix, 0 executions, " in caplog.text


def three_qubit(p):
    c = UnifiedCircuit(3)
    for q in range(3):
        c.add_gate(GateType.RY, q, parameters={"angle": float(p[q])})
    c.add_gate(GateType.CNOT, [0, 1])
    c.add_gate(GateType.CNOT, [1, 2])
    for q in range(3):
        c.add_gate(GateType.RX, q, parameters={"angle": float(p[3 + q])})
    c.add_gate(GateType.RZ, 2, parameters={"angle": 2.0 * float(p[0])})  # a parameter shared by two gates
    return c


@functools.cache
def three_qubit_node():
    return qml.qnode(qml.device("default.qubit", wires=3))(_three_qubit_pl)


def _three_qubit_pl(p):
    for q in range(3):
        qml.RY(p[q], q)
    qml.CNOT([0, 1])
    qml.CNOT([1, 2])
    for q in range(3):
        qml.RX(p[3 + q], q)
    qml.RZ(2.0 * p[0], 2)
    return qml.probs(wires=range(3))


@pytest.mark.parametrize("form", ["unified", "dict", "interface"])
def test_metric_matches_pennylane_for_every_circuit_form(form):
    p = np.array([0.3, -0.8, 1.2, 0.5, 0.1, -0.4])
    if form == "unified":
        fn = three_qubit
    elif form == "dict":
        fn = lambda v: three_qubit(v).to_dict()
    else:

        def fn(v):
            b = CircuitBuilder(3)
            for q in range(3):
                b.ry(q, v[q])
            b.cnot(0, 1)
            b.cnot(1, 2)
            for q in range(3):
                b.rx(q, v[3 + q])
            b.rz(2, 2.0 * v[0])
            b.measure_all()
            return b.build()

    res = run(NaturalGradientEstimator(ExactBackend())._compute_qfim(fn, p, 100))
    assert isinstance(res, QFIMResult) and res.n_circuit_executions == 0 and res.cache_hit is False
    expected = qml.adjoint_metric_tensor(three_qubit_node())(pnp.array(p, requires_grad=True))
    np.testing.assert_allclose(res.qfim, expected, atol=1e-8)


def test_natural_gradient_matches_solve_of_pennylane_metric():
    p = np.array([0.3, -0.8, 1.2, 0.5, 0.1, -0.4])
    probs = lambda v: np.asarray(three_qubit_node()(pnp.array(v)))
    loss = lambda v: float(probs(v)[0] - probs(v)[7])
    backend = ExactBackend()
    res = run(NaturalGradientEstimator(backend, regularization=0.05).estimate_natural_gradient(three_qubit, p, loss))
    grad = np.array([(loss(p + np.pi / 2 * e) - loss(p - np.pi / 2 * e)) / np.pi for e in np.eye(6)])
    metric = np.asarray(qml.adjoint_metric_tensor(three_qubit_node())(pnp.array(p, requires_grad=True)))
    np.testing.assert_allclose(res.gradients, np.linalg.solve(metric + 0.05 * np.eye(6), grad), atol=1e-6)
    assert res.n_circuit_executions == 12 and len(backend.calls) == 12


def test_unreadable_circuits_are_refused_before_any_execution():
    backend = ExactBackend()
    with pytest.raises(TypeError, match="got list"):
        run(NaturalGradientEstimator(backend).estimate_natural_gradient(lambda p: [1, 2], np.zeros(2), sin_loss))
    assert backend.calls == []


def test_cache_is_per_builder_object_and_parameter_values():
    est = NaturalGradientEstimator(ExactBackend())
    run(est.estimate_natural_gradient(ry, np.array([0.2]), sin_loss))
    hit = run(est.estimate_natural_gradient(ry, np.array([0.2]), sin_loss))
    assert hit.n_circuit_executions == 2
    assert (est.cache_hits, est.cache_misses) == (1, 1)
    run(est.estimate_natural_gradient(ry, np.array([0.9]), sin_loss))
    twins = [lambda p: ry(p), lambda p: ry(p)]
    for f in twins:
        run(est.estimate_natural_gradient(f, np.array([0.2]), sin_loss))
    stats = est.get_statistics()
    assert stats == {"cache_size": 4, "cache_hits": 1, "cache_misses": 4, "cache_hit_rate": 0.2, "regularization": 0.01}
    key = est._get_cache_key(ry, np.array([0.2]))
    assert len(key) == 32 and int(key, 16) >= 0 and key != est._get_cache_key(ry, np.array([0.3]))
    served = run(est._compute_qfim(ry, np.array([0.2]), 1))
    assert served.cache_hit and served.computation_time_ms == 0.0 and served.qfim is not est.qfim_cache[key].qfim
    est.clear_cache()
    assert est.get_statistics()["cache_size"] == 0 and (est.cache_hits, est.cache_misses) == (0, 0)


def test_cache_bounds_and_switch():
    est = NaturalGradientEstimator(ExactBackend(), cache_size=2)
    for v in (0.1, 0.2, 0.3):
        run(est._compute_qfim(ry, np.array([v]), 1))
    assert len(est.qfim_cache) == 2 and est._get_cache_key(ry, np.array([0.1])) not in est.qfim_cache
    zero = NaturalGradientEstimator(ExactBackend(), cache_size=0)
    for _ in range(2):
        run(zero._compute_qfim(ry, np.array([0.1]), 1))
    assert (zero.cache_hits, zero.cache_misses, len(zero.qfim_cache)) == (0, 2, 0)
    off = NaturalGradientEstimator(ExactBackend(), use_qfim_cache=0)
    for _ in range(2):
        res = run(off.estimate_natural_gradient(ry, np.array([0.1]), sin_loss))
    assert res.n_circuit_executions == 2 and off.get_statistics()["cache_hit_rate"] == 0.0
    assert (off.cache_hits, off.cache_misses) == (0, 0)


def test_pseudo_inverse_fallback(caplog):
    est = NaturalGradientEstimator(None, regularization=0.0)
    np.testing.assert_allclose(est._invert_qfim(np.ones((2, 2))), np.linalg.pinv(np.ones((2, 2))))
    assert "QFIM inversion failed, using pseudo-inverse" in caplog.text


def test_all_shifted_evaluations_in_flight_and_failures_propagate():
    backend = InFlightBackend()
    est = NaturalGradientEstimator(backend)
    g, count = run(est._parameter_shift_gradient(three_qubit, np.zeros(6), lambda v: 0.0, 10))
    assert backend.peak == 12 and count == 12
    with pytest.raises(RuntimeError, match="backend down"):
        run(
            NaturalGradientEstimator(InFlightBackend(fail_at=3)).estimate_natural_gradient(
                three_qubit, np.zeros(6), sin_loss
            )
        )


def test_argument_rules():
    with pytest.raises(TypeError, match="Argument 'regularization' has incorrect type"):
        NaturalGradientEstimator(None, regularization="a")
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
        NaturalGradientEstimator(None).estimate_natural_gradient(ry, np.zeros(1), sin_loss, shots="x")
    est = NaturalGradientEstimator(None, cache_size=2.9, parameter_shift_delta=1)
    assert est.cache_size == 2 and est.parameter_shift_delta == 1.0
