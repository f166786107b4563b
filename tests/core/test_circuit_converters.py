"""Circuit conversions: UnifiedCircuit.to_cirq and the IonQ JSON circuit dict."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest

import lumora.core
from lumora.core import Gate, Parameter, UnifiedCircuit
from lumora.core.circuit_converters import IonQNativeConverter

cirq = pytest.importorskip("cirq")
cirq_ionq = pytest.importorskip("cirq_ionq")

PI = math.pi

from support.dense import FIXED, controlled, gpi, gpi2, ms, on_qubits, rot  # noqa: E402


def base_matrix(g):
    t = g.gate_type.value
    p = g.parameters or {}
    val = lambda k, d=0.0: p[k].value if isinstance(p.get(k), Parameter) else p.get(k, d)  # noqa: E731
    if t in FIXED:
        return FIXED[t]
    if t in ("RX", "RY", "RZ"):
        return rot(t, val("angle"))
    if t == "GPI":
        return gpi(val("phi"))
    if t == "GPI2":
        return gpi2(val("phi"))
    if t == "MS":
        return ms(val("phi0"), val("phi1"), val("theta", PI / 4))
    if t == "CNOT":
        return controlled(FIXED["X"], 1)
    if t == "CZ":
        return controlled(FIXED["Z"], 1)
    if t == "SWAP":
        return np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]])
    if t == "CCX":
        return controlled(FIXED["X"], 2)
    if t == "CSWAP":
        return controlled(base_matrix(Gate("SWAP", [0, 1])), 1)
    raise AssertionError(t)


def reference_unitary(c):
    u = np.eye(2**c.n_qubits, dtype=complex)
    for g in c.gates:
        controls = list(g.controls or [])
        m = controlled(base_matrix(g), len(controls))
        u = on_qubits(c.n_qubits, m, controls + list(g.targets)) @ u
    return u


def cirq_unitary(c):
    return c.to_cirq().unitary(qubit_order=cirq.LineQubit.range(c.n_qubits))


def build(n, *gates):
    c = UnifiedCircuit(n)
    for g in gates:
        t, targets, params, controls = (list(g) + [None, None])[:4]
        c.add_gate(t, targets, controls=controls, parameters=params)
    return c


def test_reference_sanity():
    # CNOT with control 0 flips qubit 1: |10> -> |11> (qubit 0 leftmost).
    u = reference_unitary(build(2, ("CNOT", [0, 1])))
    assert u[3, 2] == 1 and u[2, 3] == 1
    # X on qubit 0 of 3 maps |000> to |100> = index 4.
    assert reference_unitary(build(3, ("X", 0)))[4, 0] == 1


# ------------------------------------------------------------------ to_cirq

GATES = [
    ("H", 2),
    ("X", 0),
    ("Y", 1),
    ("Z", 2),
    ("S", 0),
    ("T", 1),
    ("RX", 0, {"angle": 0.7}),
    ("RY", 2, {"angle": -1.3}),
    ("RZ", 1, {"angle": 2.1}),
    ("CNOT", [2, 0]),
    ("CZ", [0, 1]),
    ("SWAP", [1, 2]),
    ("GPI", 1, {"phi": 0.4}),
    ("GPI2", 2, {"phi": -2.2}),
    ("MS", [0, 2], {"phi0": 0.3, "phi1": 1.1, "theta": 0.9}),
    ("MS", [2, 1], {"phi0": -0.5, "phi1": 0.25}),
    ("CCX", [2, 0, 1]),
    ("CSWAP", [1, 2, 0]),
]


@pytest.mark.parametrize("gate", GATES, ids=lambda g: g[0])
def test_each_gate_matches_reference(gate):
    c = build(3, ("H", 0), ("RY", 1, {"angle": 0.4}), ("RX", 2, {"angle": 1.9}), gate)
    np.testing.assert_allclose(cirq_unitary(c), reference_unitary(c), atol=1e-10)


@pytest.mark.parametrize(
    "gate",
    [
        ("X", 0, None, [2]),
        ("H", 1, None, [0, 2]),
        ("RZ", 2, {"angle": 0.8}, [1]),
        ("CNOT", [0, 1], None, [2]),
        ("SWAP", [0, 2], None, [1]),
        ("GPI2", 0, {"phi": 0.6}, [1]),
        ("MS", [0, 1], {"phi0": 0.2, "phi1": 0.7}, [2]),
    ],
    ids=lambda g: g[0],
)
def test_controlled_gates_match_reference(gate):
    c = build(3, ("H", 0), ("H", 1), ("RY", 2, {"angle": 0.4}), gate)
    np.testing.assert_allclose(cirq_unitary(c), reference_unitary(c), atol=1e-10)


def test_random_circuit_matches_reference():
    rng = np.random.default_rng(11)
    c = UnifiedCircuit(4)
    for _ in range(80):
        name, targets, *rest = GATES[rng.integers(len(GATES))]
        params = rest[0] if rest else None
        k = 1 if isinstance(targets, int) else len(targets)
        qs = [int(q) for q in rng.permutation(4)]
        params = {key: float(rng.uniform(-PI, PI)) for key in (params or {})}
        controls = qs[k : k + 1] if rng.random() < 0.2 else None
        c.add_gate(name, qs[:k], controls=controls, parameters=params or None)
    np.testing.assert_allclose(cirq_unitary(c), reference_unitary(c), atol=1e-9)


def test_native_gates_use_cirq_ionq_in_turns():
    c = build(2, ("GPI", 0, {"phi": PI}), ("GPI2", 1, {"phi": PI / 2}), ("MS", [0, 1], {"phi0": PI / 4, "phi1": 0}))
    gates = [op.gate for op in c.to_cirq().all_operations()]
    assert gates == [
        cirq_ionq.GPIGate(phi=0.5),
        cirq_ionq.GPI2Gate(phi=0.25),
        cirq_ionq.MSGate(phi0=0.125, phi1=0.0, theta=0.25),
    ]


@pytest.mark.parametrize(
    "phi0, phi1, theta", [(0.0, 0.0, None), (0.3, -1.1, 0.9), (2.0, 0.4, math.pi / 4), (-0.7, 1.3, 2.5)]
)
def test_ms_through_cirq_ionq_matches_engine(phi0, phi1, theta):
    from lumora import _engine

    params = {"phi0": phi0, "phi1": phi1}
    if theta is not None:
        params["theta"] = theta
    c = build(2, ("MS", [0, 1], params))
    np.testing.assert_allclose(cirq_unitary(c), _engine.unitary(c), atol=1e-12)
    if theta is None:
        # The default is fully entangling: |00> -> (|00> - i e^{i(phi0+phi1)}|11>) / sqrt2.
        col = _engine.unitary(c)[:, 0]
        np.testing.assert_allclose(abs(col) ** 2, [0.5, 0, 0, 0.5], atol=1e-12)


def test_qubits_order_and_idle_qubits():
    c = build(4, ("H", 2))
    out = c.to_cirq()
    assert isinstance(out, cirq.Circuit)
    assert sorted(out.all_qubits()) == cirq.LineQubit.range(4)
    assert len(cirq.Simulator().simulate(out).final_state_vector) == 16
    out.append(cirq.measure(*cirq.LineQubit.range(4), key="result"))
    assert cirq.Simulator().run(out, repetitions=4).measurements["result"].shape == (4, 4)
    assert [op.gate for op in build(1).to_cirq().all_operations()] == [cirq.I]
    # The gates come in order, each on its own qubits.
    c = build(2, ("X", 1), ("CNOT", [1, 0]))
    assert [op.qubits for op in c.to_cirq().all_operations()] == [
        (cirq.LineQubit(1),),
        (cirq.LineQubit(1), cirq.LineQubit(0)),
    ]


def test_qsim_runs_converted_circuit():
    qsimcirq = pytest.importorskip("qsimcirq")
    c = build(3, ("H", 0), ("CNOT", [0, 1]), ("GPI2", 1, {"phi": 0.3}), ("CCX", [0, 1, 2]))
    state = qsimcirq.QSimSimulator().simulate(c.to_cirq()).final_state_vector
    expected = reference_unitary(c)[:, 0]
    np.testing.assert_allclose(state, expected, atol=1e-6)


def test_parameters_bound_and_unbound():
    c = UnifiedCircuit(1).add_gate("RX", 0, parameters={"angle": "theta"})
    with pytest.raises(ValueError, match="theta"):
        c.to_cirq()
    bound = c.bind_parameters({"theta": 0.9})
    np.testing.assert_allclose(cirq_unitary(bound), rot("RX", 0.9), atol=1e-12)
    direct = UnifiedCircuit(1).add_gate("GPI", 0, parameters={"phi": Parameter("p", 0.5)})
    np.testing.assert_allclose(cirq_unitary(direct), gpi(0.5), atol=1e-12)
    # A rotation without an angle is the identity rotation.
    np.testing.assert_allclose(cirq_unitary(build(1, ("RZ", 0))), np.eye(2), atol=1e-12)


@pytest.mark.parametrize(
    "gate, exc, text",
    [
        (Gate("H", [3]), ValueError, r"range \[0, 2\)"),
        (Gate("H", [-1]), ValueError, r"range \[0, 2\)"),
        (Gate("H", ["0"]), TypeError, "integers"),
        (Gate("CCX", [0, 1]), ValueError, "exactly 3"),
        (Gate("CNOT", [1, 1]), ValueError, "more than once"),
        (Gate("X", [0], controls=[0]), ValueError, "more than once"),
        (Gate(None, [0]), ValueError, "Unsupported gate type"),
        (Gate("RX", [0], parameters={"angle": "a"}), TypeError, "must be a number"),
        (Gate("RX", [0], parameters=[0.1]), TypeError, "dict or None"),
    ],
)
def test_bad_gates_are_refused(gate, exc, text):
    c = UnifiedCircuit(2)
    c.gates.append(gate)
    with pytest.raises(exc, match=text):
        c.to_cirq()
    with pytest.raises(exc, match=text):
        IonQNativeConverter.to_ionq_native(c, optimize=False)


def test_cirq_is_imported_lazily():
    code = (
        "import sys, lumora.core\n"
        "assert 'cirq' not in sys.modules\n"
        "c = lumora.core.UnifiedCircuit(1); c.add_gate('H', 0); c.to_cirq()\n"
        "assert 'cirq' in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


# ------------------------------------------------------------------ IonQ JSON


def test_ionq_native_gate_dicts():
    c = build(
        4,
        ("H", 0),
        ("X", 1),
        ("Y", 2),
        ("Z", 3),
        ("S", 0),
        ("T", 1),
        ("RX", 0, {"angle": 0.5}),
        ("RY", 1, {"angle": 1}),
        ("RZ", 2),
        ("CNOT", [0, 1]),
        ("CZ", [2, 3]),
        ("SWAP", [1, 3]),
        ("GPI", 0, {"phi": 0.25}),
        ("GPI2", 1, {"phi": -0.5}),
        ("MS", [2, 0], {"phi0": 0.1, "phi1": 0.2, "theta": 0.3}),
        ("MS", [1, 2]),
        ("CCX", [0, 1, 2]),
        ("CSWAP", [3, 0, 1]),
        ("X", 0, None, [3]),
        ("CNOT", [0, 1], None, [2]),
    )
    out = IonQNativeConverter.to_ionq_native(c, optimize=False)
    assert list(out) == ["qubits", "circuit"] and out["qubits"] == 4
    assert out["circuit"] == [
        {"gate": "h", "target": 0},
        {"gate": "x", "target": 1},
        {"gate": "y", "target": 2},
        {"gate": "z", "target": 3},
        {"gate": "s", "target": 0},
        {"gate": "t", "target": 1},
        {"gate": "rx", "target": 0, "rotation": 0.5},
        {"gate": "ry", "target": 1, "rotation": 1.0},
        {"gate": "rz", "target": 2, "rotation": 0.0},
        {"gate": "cnot", "control": 0, "target": 1},
        {"gate": "cz", "control": 2, "target": 3},
        {"gate": "swap", "targets": [1, 3]},
        {"gate": "gpi", "target": 0, "phase": 0.25},
        {"gate": "gpi2", "target": 1, "phase": -0.5},
        {"gate": "ms", "targets": [2, 0], "phases": [0.1, 0.2], "angle": 0.3},
        {"gate": "ms", "targets": [1, 2], "phases": [0.0, 0.0], "angle": PI / 4},
        {"gate": "x", "controls": [0, 1], "target": 2},
        {"gate": "swap", "controls": [3], "targets": [0, 1]},
        {"gate": "x", "controls": [3], "target": 0},
        {"gate": "x", "controls": [0, 2], "target": 1},
    ]
    assert list(out["circuit"][14]) == ["gate", "targets", "phases", "angle"]
    assert isinstance(out["circuit"][7]["rotation"], float)
    json.dumps(out)


def test_ionq_native_optimize_and_parameters():
    c = build(2, ("H", 0), ("H", 0), ("RZ", 1, {"angle": 0.25}), ("RZ", 1, {"angle": 0.5}))
    assert IonQNativeConverter.to_ionq_native(c)["circuit"] == [{"gate": "rz", "target": 1, "rotation": 0.75}]
    assert IonQNativeConverter().to_ionq_native(c, optimize=0)["circuit"][0] == {"gate": "h", "target": 0}
    assert len(c.gates) == 4

    sym = UnifiedCircuit(1).add_gate("RY", 0, parameters={"angle": "theta"})
    entry = IonQNativeConverter.to_ionq_native(sym)["circuit"][0]
    assert entry["rotation"] is sym.parameters["theta"]
    bound = sym.bind_parameters({"theta": 0.3})
    assert IonQNativeConverter.to_ionq_native(bound)["circuit"][0]["rotation"] == 0.3


def test_ionq_native_strategy_runs_the_real_converter():
    # Symbolic angles and gates outside IonQ's own names must not stop the strategy.
    c = build(3, ("H", 0), ("RX", 1, {"angle": "theta"}), ("CNOT", [0, 1]), ("S", 1), ("CSWAP", [0, 1, 2]))
    r = lumora.core.CircuitOptimizer(target_backend="ionq_simulator").optimize(c)
    assert [g.gate_type for g in r.gates] == [g.gate_type for g in c.gates]
