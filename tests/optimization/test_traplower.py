"""Trapped-ion rewriting of Cirq circuits."""

import cirq
import numpy as np
import pytest
from support.quantum import assert_same_up_to_phase

from lumora.optimization.traplower import IonQNativeCompiler

a, b, c = cirq.LineQubit.range(3)


def ops(circuit):
    return [[str(op) for op in m] for m in circuit]


def unitary(circuit, qubits):
    return cirq.Circuit(circuit).unitary(qubit_order=qubits)


@pytest.mark.parametrize(
    "source, expected",
    [
        (cirq.Circuit([cirq.rx(0.5)(a), cirq.CNOT(a, b)]), [["Rx(0.159π)(q(0))"], ["CNOT(q(0), q(1))"]]),
        (cirq.Circuit(cirq.H(a)), [["Rz(π)(q(0))"], ["Ry(0.5π)(q(0))"]]),
        (cirq.Circuit(cirq.CZ(a, b)), [["H(q(1))"], ["CNOT(q(0), q(1))"], ["H(q(1))"]]),
        (cirq.Circuit(cirq.Moment([cirq.X(a), cirq.Y(b)])), [["Rx(π)(q(0))", "Ry(π)(q(1))"]]),
        (
            cirq.Circuit(cirq.measure(a, key="m")),
            [["cirq.MeasurementGate(1, cirq.MeasurementKey(name='m'), ())(q(0))"]],
        ),
    ],
)
def test_level_zero_rewrites(source, expected):
    comp = IonQNativeCompiler(0)
    got = comp.compile(source)
    assert [[s.replace("0.15915494309189535", "0.159") for s in m] for m in ops(got)] == expected
    n = len(list(source.all_operations()))
    assert (comp.circuits_compiled, comp.total_gates_before, comp.total_gates_after) == (
        1,
        n,
        len(list(got.all_operations())),
    )
    if not cirq.is_measurement(source):
        qs = sorted(source.all_qubits())
        assert_same_up_to_phase(unitary(got, qs), unitary(source, qs), atol=1e-8)


def random_cirq(seed, n_ops=30):
    rng = np.random.default_rng(seed)
    singles = [
        cirq.X,
        cirq.Y,
        cirq.Z,
        cirq.H,
        cirq.S,
        cirq.T,
        lambda: cirq.rx(rng.uniform(-3, 3)),
        lambda: cirq.ry(rng.uniform(-3, 3)),
        lambda: cirq.rz(rng.uniform(-3, 3)),
        cirq.X**0.5,
    ]
    pairs = [cirq.CNOT, cirq.CZ, cirq.SWAP, cirq.CX]
    out = cirq.Circuit()
    for _ in range(n_ops):
        q = [a, b, c][rng.integers(3)]
        if rng.random() < 0.35:
            x, y = rng.choice(3, 2, replace=False)
            out.append(pairs[rng.integers(len(pairs))](cirq.LineQubit(x), cirq.LineQubit(y)))
        else:
            g = singles[rng.integers(len(singles))]
            out.append((g() if callable(g) and not isinstance(g, cirq.Gate) else g)(q))
    return out


@pytest.mark.parametrize("level", [0, 1, 2, 5])
def test_random_circuits_keep_their_unitary(level):
    comp = IonQNativeCompiler(level)
    for seed in range(4):
        src = random_cirq(seed)
        got = comp.compile(src)
        assert_same_up_to_phase(unitary(got, [a, b, c]), unitary(src, [a, b, c]), atol=1e-8)
        names = {str(op.gate).split("(")[0] for op in got.all_operations()}
        assert not names & {"X", "Y", "Z", "CZ"}
        if level >= 2:
            assert all(
                isinstance(op.gate, (cirq.PhasedXPowGate, cirq.ZPowGate, cirq.CXPowGate, cirq.SwapPowGate))
                for op in got.all_operations()
            )


def test_counters_speedup_and_stats():
    comp = IonQNativeCompiler()
    assert comp.stats() == {
        "circuits_compiled": 0,
        "avg_gates_before": 0,
        "avg_gates_after": 0,
        "gate_reduction": 0,
        "estimated_speedup": 1.0,
    }
    assert comp.estimate_speedup() == 1.0
    empty = comp.compile(cirq.Circuit())
    assert len(empty) == 0
    s = comp.stats()
    assert s["avg_gates_before"] == 0.0 and s["gate_reduction"] == 0 and type(s["gate_reduction"]) is int
    comp.total_gates_before, comp.total_gates_after = 10, 8
    assert comp.estimate_speedup() == pytest.approx(1 / 0.84)
    comp.total_gates_after = 20
    assert comp.estimate_speedup() == pytest.approx(1 / 1.8)
    assert list(comp.stats()) == [
        "circuits_compiled",
        "total_gates_before",
        "total_gates_after",
        "avg_gates_before",
        "avg_gates_after",
        "gate_reduction",
        "estimated_speedup",
        "optimization_level",
    ]
    # level >= 2 counts the transformers' output
    comp2 = IonQNativeCompiler(2.7)
    assert comp2.optimization_level == 2
    out = comp2.compile(cirq.Circuit([cirq.X(a), cirq.X(a), cirq.Z(a)]))
    assert comp2.total_gates_after == len(list(out.all_operations())) <= 2
    with pytest.raises(TypeError, match="expected int, got str"):
        IonQNativeCompiler("2")


def test_errors_and_overrides():
    comp = IonQNativeCompiler(0)
    with pytest.raises(AttributeError):
        comp.compile(cirq.Circuit(cirq.CircuitOperation(cirq.FrozenCircuit(cirq.X(a)))))
    assert comp.circuits_compiled == 0
    with pytest.raises(ValueError, match="unpack"):
        comp._decompose_cz([a, b, c])

    class Tuple(IonQNativeCompiler):
        def _decompose_h(self, qubits):
            return tuple()

    with pytest.raises(TypeError):
        Tuple(0).compile(cirq.Circuit(cirq.H(a)))

    # a transformer error is swallowed: the input comes back as it was
    assert IonQNativeCompiler()._optimize_circuit("not a circuit") == "not a circuit"
