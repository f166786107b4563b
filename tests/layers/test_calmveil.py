import asyncio
import dataclasses
import logging

import numpy as np
import pytest

from lumora.layers.quantum_core import calmveil
from lumora.layers.quantum_core.calmveil import (
    QuantumCircuit,
    QuantumDropout,
    QuantumRegularization,
    apply_calmveil,
)

LOGGER = "lumora.layers.quantum_core.calmveil"


class ObjGate:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def circuit(n=10, gates=None, bases=None, meta=None):
    gates = gates if gates is not None else [("h", 0), ("cx", (0, 1)), ("cx", [2, 3]), ("rz", 4), ("ccx", [5, 6, 7])]
    return QuantumCircuit(n, gates, bases if bases is not None else ["X", "Y", "Z", "X", "Y"], meta or {"k": [1]})


def test_module_loads_native_and_circuit_is_dataclass():
    assert calmveil.__file__.endswith((".so", ".pyd"))
    assert dataclasses.is_dataclass(QuantumCircuit)
    assert [f.name for f in dataclasses.fields(QuantumCircuit)] == [
        "n_qubits",
        "gates",
        "measurement_bases",
        "metadata",
    ]
    c = circuit()
    d = c.copy()
    assert d == c and d.gates[2] is not c.gates[2] and d.metadata["k"] is not c.metadata["k"]
    with pytest.raises(TypeError):
        hash(c)
    assert calmveil.logger.name == LOGGER


def test_constructor_logs_and_validates(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    QuantumDropout()
    QuantumRegularization()
    assert [r.getMessage() for r in caplog.records] == [
        "Initialized QuantumDropout: qubit=0.1, basis=0.2, gate=0.1",
        "Initialized QuantumDropout: qubit=0.1, basis=0.2, gate=0.1",
        "Initialized QuantumRegularization: entanglement_penalty=0.0",
    ]
    QuantumDropout(0.0, 1.0, 1)


@pytest.mark.parametrize(
    "kw, msg",
    [
        ({"qubit_dropout_rate": -0.01}, "qubit_dropout_rate must be in [0, 1], got -0.01"),
        ({"basis_dropout_rate": 1.5, "gate_dropout_rate": 2}, "basis_dropout_rate must be in [0, 1], got 1.5"),
        ({"gate_dropout_rate": float("nan")}, "gate_dropout_rate must be in [0, 1], got nan"),
    ],
)
def test_rate_errors(kw, msg):
    with pytest.raises(ValueError) as e:
        QuantumDropout(**kw)
    assert str(e.value) == msg


@pytest.mark.parametrize("pen", [-0.1, 1.5, float("nan")])
def test_penalty_range(pen):
    with pytest.raises(ValueError, match=r"entanglement_penalty must be in \[0, 1\], got"):
        QuantumRegularization(entanglement_penalty=pen)
    with pytest.raises(ValueError, match="entanglement_penalty"):
        apply_calmveil(circuit(), training=False, entanglement_penalty=pen)


def test_apply_calmveil_checks_rates_even_without_training():
    with pytest.raises(ValueError, match="qubit_dropout_rate must be in \\[0, 1\\], got 1.5"):
        apply_calmveil(circuit(), False, 1.5)


@pytest.mark.parametrize("training", [False, None, 0, ""])
def test_not_training_passes_through(training):
    c = circuit()
    assert QuantumDropout().apply_dropout(c, training=training) is c
    assert QuantumRegularization(entanglement_penalty=0.5).regularize_circuit(c, training) is c
    assert apply_calmveil(c, training) is c


@pytest.mark.parametrize(
    "n, rate, dropped",
    [(10, 0.1, 1), (9, 0.1, 0), (3, 0.5, 1), (0, 0.5, 0), (1, 1.0, 0), (5, 1.0, 4), (100, 0.99, 99), (4, 1.0, 3)],
)
def test_qubit_dropout_counts(n, rate, dropped):
    kept, drop = QuantumDropout(qubit_dropout_rate=rate)._apply_qubit_dropout(n)
    assert len(drop) == dropped and kept | drop == set(range(n)) and not kept & drop


@pytest.mark.parametrize(
    "gate, qubits",
    [
        (("x", 2), [2]),
        (("cx", [1, 2]), [1, 2]),
        (("cx", (0, 1)), (0, 1)),
        (("rz", 0, 1), [0]),
        ("CNOT 0 1", []),
        (("h",), []),
        (7, []),
        ({"gate": "cnot", "control": 0, "target": 1}, [1, 0]),
        ({"gate": "cnot", "controls": [0], "targets": [1, 2]}, [1, 2, 0]),
        ({"qubits": [3, 4]}, [3, 4]),
        ({"gate": "h"}, []),
    ],
)
def test_gate_forms(gate, qubits):
    d = QuantumDropout()
    assert list(d._get_gate_qubits(gate)) == list(qubits)
    assert list(QuantumRegularization(dropout=d)._get_gate_qubits(gate)) == list(qubits)
    assert d._is_two_qubit_gate(gate) == (len(qubits) >= 2)


def test_object_gate_forms():
    d = QuantumDropout()
    q = [2, 3]
    assert d._get_gate_qubits(ObjGate(qubits=q)) is q
    assert d._get_gate_qubits(ObjGate(target=3)) == [3]
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        d._get_gate_qubits(ObjGate(qubits=(0, 1)))


def test_gate_dropout_removes_gates_on_dropped_qubits_without_draw():
    d = QuantumDropout(gate_dropout_rate=0.0)
    gates = [("x", 2), ("cx", [1, 2]), ObjGate(qubits=[2, 3]), ("h", 0), ("cx", (0, 1)), {"control": 2, "target": 0}]
    np.random.seed(3)
    kept = d._apply_gate_dropout(gates, {2})
    assert kept == [gates[3], gates[4]]
    # exactly one draw was consumed (the surviving two-qubit gate)
    np.random.seed(3)
    np.random.random()
    after = np.random.random()
    np.random.seed(3)
    d._apply_gate_dropout(gates, {2})
    assert np.random.random() == after


def test_gate_rate_one_removes_all_multi_qubit_gates():
    gates = [("h", 0), ("cx", (0, 1)), ("ccx", [0, 1, 2]), ("rz", 1)]
    assert QuantumDropout(gate_dropout_rate=1.0)._apply_gate_dropout(gates, set()) == [gates[0], gates[3]]


@pytest.mark.parametrize("args", [((("h", 0),), set()), ([("h", 0)], frozenset()), (None, set())])
def test_gate_dropout_argument_types(args):
    with pytest.raises(TypeError, match="has incorrect type"):
        QuantumDropout()._apply_gate_dropout(*args)


def test_unhashable_qubit_and_none_qubits():
    d = QuantumDropout()
    with pytest.raises(TypeError):
        d._apply_gate_dropout([("cx", [[0], 1])], set())
    with pytest.raises(TypeError):
        d._apply_gate_dropout([ObjGate(qubits=None)], set())


@pytest.mark.parametrize("n_bases, rate, kept", [(1, 0.9, 1), (5, 0.2, 4), (4, 0.2, 4), (2, 0.5, 1), (3, 1.0, 1)])
def test_basis_dropout(n_bases, rate, kept):
    bases = ["X", "Y", "Z", "XX", "YY"][:n_bases]
    out = QuantumDropout(basis_dropout_rate=rate)._apply_basis_dropout(bases)
    assert len(out) == kept and set(out) <= set(bases)
    if kept == n_bases:
        assert out is bases
    assert all(type(b) is str for b in out)


def reenact_dropout(c, q, b, g):
    """The draw sequence of one training dropout call, with NumPy alone."""
    n_drop = min(int(c.n_qubits * q), c.n_qubits - 1) if c.n_qubits > 0 else 0
    dropped = set()
    if 0 < n_drop < c.n_qubits:
        dropped = set(int(v) for v in np.random.choice(list(range(c.n_qubits)), size=n_drop, replace=False))
    kept = []
    qd = QuantumDropout()
    for gate in c.gates:
        qs = qd._get_gate_qubits(gate)
        if any(x in dropped for x in qs):
            continue
        if len(qs) >= 2 and np.random.random() < g:
            continue
        kept.append(gate)
    bases = c.measurement_bases
    nb_drop = min(int(len(bases) * b), len(bases) - 1)
    if len(bases) > 1 and 0 < nb_drop < len(bases):
        bases = [str(x) for x in np.random.choice(bases, size=max(len(bases) - nb_drop, 1), replace=False)]
    return dropped, kept, bases


def gates_on_many():
    gates = []
    for i in range(12):
        gates += [("h", i), ("cx", (i, (i + 1) % 12)), {"gate": "cnot", "control": i, "target": (i + 5) % 12}]
    return gates


@pytest.mark.parametrize("seed", [0, 1, 7])
@pytest.mark.parametrize("rates", [(0.1, 0.2, 0.1), (0.5, 0.5, 0.5), (1.0, 1.0, 0.0)])
def test_seeded_dropout_matches_numpy_reenactment(seed, rates):
    c = circuit(12, gates_on_many(), ["X", "Y", "Z", "XY", "ZZ", "YX"], {"k": [1]})
    np.random.seed(seed)
    dropped, kept, bases = reenact_dropout(c, *rates)
    tail = np.random.random()
    np.random.seed(seed)
    r = QuantumDropout(*rates).apply_dropout(c)
    assert np.random.random() == tail
    assert r.gates == kept and r.measurement_bases == bases
    assert r.metadata == {
        "k": [1],
        "quantum_dropout_applied": True,
        "qubits_dropped": len(dropped),
        "gates_before": len(c.gates),
        "gates_after": len(kept),
    }
    assert r.n_qubits == 12


def test_result_shares_nothing_with_input():
    c = circuit(4, [ObjGate(qubits=[0]), ("cx", [0, 1])], ["X"], {"k": [1]})
    before = c.copy()
    np.random.seed(0)
    r = QuantumDropout(0.0, 0.0, 0.0).apply_dropout(c)
    assert r is not c and r.gates[0] is not c.gates[0]
    r.gates[0].qubits.append(9)
    r.metadata["k"].append(2)
    r.measurement_bases.append("Z")
    assert c.gates[0].qubits == [0] and c.gates[1] == before.gates[1]
    assert c.metadata == {"k": [1]} and c.measurement_bases == ["X"]


def test_debug_line(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    c = circuit(10, [("h", i) for i in range(10)] + [("cx", (0, 1)), ("cx", (2, 3))], ["X", "Y", "Z", "X", "Y"])
    np.random.seed(0)
    r = QuantumDropout(0.1, 0.2, 0.0).apply_dropout(c)
    msg = caplog.records[-1].getMessage()
    assert msg == (f"Applied quantum dropout: qubits: 10 \u2192 9, gates: 12 \u2192 {len(r.gates)}, bases: 5 \u2192 4")


@pytest.mark.parametrize("bad", [{"gates": ("h", 0)}, {"measurement_bases": None}, {"n_qubits": "3"}])
def test_circuit_attribute_errors(bad):
    c = circuit()
    for k, v in bad.items():
        setattr(c, k, v)
    with pytest.raises(TypeError):
        QuantumDropout().apply_dropout(c)


@pytest.mark.parametrize("n_ent, pen, after", [(10, 0.2, 8), (5, 0.3, 3), (1, 0.5, 0), (4, 1.0, 0)])
def test_sparsify_counts_keep_order(n_ent, pen, after, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    gates = []
    for i in range(n_ent):
        gates += [("h", i), ("cx", (i, i + 1))]
    c = circuit(n_ent + 1, gates, ["X"], {"m": 1})
    np.random.seed(5)
    idx = sorted(np.random.choice(n_ent, size=after, replace=False))
    np.random.seed(5)
    r = QuantumRegularization(QuantumDropout(0, 0, 0), entanglement_penalty=pen)._sparsify_entanglement(c)
    keep = {("cx", (i, i + 1)) for i in idx}
    assert r.gates == [g for g in gates if g[0] == "h" or g in keep]
    assert r.metadata == {
        "m": 1,
        "entanglement_sparsified": True,
        "entangling_gates_before": n_ent,
        "entangling_gates_after": after,
    }
    assert c.metadata == {"m": 1} and c.gates == gates
    pct = format(pen * 100, ".0f")
    assert (
        caplog.records[-1].getMessage() == f"Sparsified entanglement: {n_ent} \u2192 {after} gates ({pct}% reduction)"
    )


def test_sparsify_without_entangling_gates_returns_input():
    c = circuit(3, [("h", 0), "CNOT 0 1", {"gate": "h"}], ["X"])
    assert QuantumRegularization(entanglement_penalty=0.5)._sparsify_entanglement(c) is c


def test_regularization_dropout_argument():
    d = QuantumDropout(0.0, 0.0, 0.0)
    assert QuantumRegularization(d).dropout is d
    for falsy in ([], 0):
        reg = QuantumRegularization(falsy)
        assert isinstance(reg.dropout, QuantumDropout) and reg.dropout.basis_dropout_rate == 0.2
    reg = QuantumRegularization(measurement_penalty=3)
    assert reg.measurement_penalty == 3.0 and type(reg.measurement_penalty) is float


def test_penalty_zero_gives_dropout_result():
    c = circuit()
    np.random.seed(2)
    a = QuantumDropout().apply_dropout(c)
    np.random.seed(2)
    b = QuantumRegularization().regularize_circuit(c)
    assert a == b and "entanglement_sparsified" not in b.metadata


@pytest.mark.parametrize("seed", [0, 11])
def test_seeded_apply_calmveil_matches_reenactment(seed):
    c = circuit(12, gates_on_many(), ["X", "Y", "Z", "XY", "ZZ"], {"k": 1})
    np.random.seed(seed)
    dropped, kept, bases = reenact_dropout(c, 0.2, 0.4, 0.3)
    qd = QuantumDropout(0, 0, 0)
    ent = [g for g in kept if len(qd._get_gate_qubits(g)) >= 2]
    target = int(len(ent) * (1 - 0.5))
    chosen = {id(ent[i]) for i in np.random.choice(len(ent), size=target, replace=False)}
    expect = [g for g in kept if len(qd._get_gate_qubits(g)) < 2 or id(g) in chosen]
    np.random.seed(seed)
    r = apply_calmveil(c, True, 0.2, 0.4, 0.3, 0.5)
    assert r.gates == expect and r.measurement_bases == bases
    assert r.metadata["entangling_gates_before"] == len(ent) and r.metadata["entangling_gates_after"] == target
    np.random.seed(seed)
    assert apply_calmveil(c.copy(), True, 0.2, 0.4, 0.3, 0.5) == r


def test_hostile_arguments_do_not_crash():
    d = QuantumDropout()
    with pytest.raises(ValueError):
        d._apply_qubit_dropout(1 << 40)
    assert d._apply_qubit_dropout(-5) == (set(), set())
    with pytest.raises(TypeError):
        d._apply_qubit_dropout(None)

    class Evil(list):
        pass

    with pytest.raises(TypeError, match="has incorrect type"):
        d._apply_basis_dropout(Evil(["X", "Y"]))

    class Mut:
        def __init__(self, gates):
            self.gates = gates

        def __eq__(self, other):
            self.gates.clear()
            return False

        def __hash__(self):
            return 0

    gates = []
    gates += [("cx", [Mut(gates), 1])] * 3
    d._apply_gate_dropout(gates, {Mut(gates)})
    assert asyncio.iscoroutinefunction(QuantumDropout.apply_dropout) is False
