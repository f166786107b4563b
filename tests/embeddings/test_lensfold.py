"""Feature maps: gate order, pair patterns, data-map calls, states on the engine, argument errors."""

import inspect
import itertools
import math

import numpy as np
import pytest
from support.embed_checks import gate_list, state

import lumora.embeddings
from lumora.core import UnifiedCircuit
from lumora.embeddings import lensfold
from lumora.embeddings.lensfold import IQPFeatureMap, PauliFeatureMap, ZZFeatureMap

PI = np.pi
a, b, c = 0.3, 0.7, 1.1


def zz_block(i, j, angle):
    return [("CNOT", [i, j], None), ("RZ", [j], angle), ("CNOT", [i, j], None)]


def hs(n):
    return [("H", [i], None) for i in range(n)]


WORKED = [
    pytest.param(
        ZZFeatureMap(2, 1, "full"),
        [a, b],
        hs(2) + [("RZ", [0], 2 * a), ("RZ", [1], 2 * b)] + zz_block(0, 1, 2 * ((PI - a) * (PI - b))),
        id="zz-n2-r1",
    ),
    pytest.param(
        ZZFeatureMap(3),
        [0.1, 0.2, 0.3],
        hs(3)
        + [("RZ", [i], 2 * x) for i, x in enumerate([0.1, 0.2, 0.3])]
        + sum(
            (
                zz_block(i, j, 2 * ((PI - x) * (PI - y)))
                for (i, x), (j, y) in itertools.combinations(enumerate([0.1, 0.2, 0.3]), 2)
            ),
            [],
        )
        + [("RZ", [i], 2 * x) for i, x in enumerate([0.1, 0.2, 0.3])],
        id="zz-n3-r2-full",
    ),
    pytest.param(
        ZZFeatureMap(3, 2, "circular"),
        [a, b, c],
        hs(3)
        + [("RZ", [i], 2 * x) for i, x in enumerate([a, b, c])]
        + zz_block(0, 1, 2 * ((PI - a) * (PI - b)))
        + zz_block(1, 2, 2 * ((PI - b) * (PI - c)))
        + zz_block(2, 0, 2 * ((PI - c) * (PI - a)))
        + [("RZ", [i], 2 * x) for i, x in enumerate([a, b, c])],
        id="zz-circular",
    ),
    pytest.param(ZZFeatureMap(1, 3), [a], hs(1) + [("RZ", [0], 2 * a)] * 3, id="zz-n1"),
    pytest.param(ZZFeatureMap(2, 0, "ring"), [a, b], hs(2), id="zz-r0-unknown-pattern"),
    pytest.param(
        PauliFeatureMap(3),
        [a, b, c],
        hs(3)
        + 2
        * (
            [("RZ", [i], 2 * x) for i, x in enumerate([a, b, c])]
            + zz_block(0, 1, 2 * (a * b))
            + zz_block(1, 2, 2 * (b * c))
        ),
        id="pauli-default",
    ),
    pytest.param(
        PauliFeatureMap(2, ["X", "X", "Y", "z", "XX"], 1, "full"),
        [a, b],
        hs(2) + [("RX", [0], 2 * a), ("RX", [1], 2 * b)] * 2 + [("RY", [0], 2 * a), ("RY", [1], 2 * b)],
        id="pauli-words",
    ),
    pytest.param(
        PauliFeatureMap(3, reps=1, entanglement="circular"),
        [a, b, c],
        hs(3) + [("RZ", [i], 2 * x) for i, x in enumerate([a, b, c])],
        id="pauli-circular-no-pairs",
    ),
    pytest.param(PauliFeatureMap(2, [], 5), [a, b], hs(2), id="pauli-no-words"),
    pytest.param(
        IQPFeatureMap(2, 1),
        [a, b],
        hs(2)
        + [("RZ", [0], 2 * a), ("RZ", [1], 2 * b), ("H", [1], None)]
        + zz_block(0, 1, 2 * (a * b))
        + [("H", [1], None)]
        + hs(2),
        id="iqp-n2-r1",
    ),
    pytest.param(IQPFeatureMap(3, 0), [a, b, c], hs(3) + hs(3), id="iqp-r0"),
]


@pytest.mark.parametrize("fmap, data, expected", WORKED)
def test_worked_gate_lists(fmap, data, expected):
    got = gate_list(fmap.encode(data))
    assert [g[:2] for g in got] == [g[:2] for g in expected]
    for (_, _, x), (_, _, y) in zip(got, expected):
        assert (x is None) == (y is None)
        if y is not None:
            assert x == pytest.approx(y, abs=1e-12)


@pytest.mark.parametrize(
    "fmap, n_gates",
    [
        (ZZFeatureMap(3, 2, "linear"), 15),
        (ZZFeatureMap(4, 3, "full"), 4 + 12 + 3 * 6 * 2),
        (IQPFeatureMap(3, 2), 42),
        (PauliFeatureMap(4, ["Z", "ZZ", "Y"], 3, "full"), 4 + 3 * (4 + 18 + 4)),
        (IQPFeatureMap(2, -1), 4),
        (PauliFeatureMap(2, reps=-2), 2),
    ],
)
def test_gate_counts(fmap, n_gates):
    c = fmap.encode(np.linspace(0.1, 0.9, fmap.n_features))
    assert c.n_qubits == fmap.n_features and len(c.gates) == n_gates


def diagonal_phases(n, singles, pairs):
    """Phase of each basis index after RZ(θ_i) and CNOT-RZ(θ)-CNOT blocks: exp(-i/2 Σ θ s...)."""
    out = np.empty(2**n, dtype=complex)
    for idx in range(2**n):
        s = [1 - 2 * ((idx >> (n - 1 - q)) & 1) for q in range(n)]
        phase = sum(t * s[q] for q, t in singles) + sum(t * s[i] * s[j] for i, j, t in pairs)
        out[idx] = np.exp(-0.5j * phase)
    return out / math.sqrt(2**n)


@pytest.mark.parametrize("reps, ent", [(1, "full"), (2, "linear"), (3, "circular")])
def test_zz_state_on_engine(reps, ent):
    x = np.array([0.4, -1.3, 2.2, 0.9])
    fm = ZZFeatureMap(4, reps, ent)
    pairs = fm._get_entangling_pairs()
    layers = reps - 1 if reps >= 2 else 1
    singles = [(q, 2 * x[q] * reps) for q in range(4)]
    couplings = [(i, j, 2 * layers * (PI - x[i]) * (PI - x[j])) for i, j in pairs]
    expected = diagonal_phases(4, singles, couplings)
    assert abs(np.vdot(expected, state(fm.encode(x)))) ** 2 == pytest.approx(1.0, abs=1e-10)


def test_data_map_calls_in_order():
    calls = []

    def phi(v):
        calls.append(v)
        return 3 * v

    x = [0.5, 1.5, 2.5]
    c = ZZFeatureMap(3, 2, "linear", phi).encode(x)
    prods = [(PI - x[0]) * (PI - x[1]), (PI - x[1]) * (PI - x[2])]
    assert calls == pytest.approx(x + prods + x)
    angles = [g[2] for g in gate_list(c) if g[0] == "RZ"]
    assert angles == pytest.approx([6 * v for v in x] + [6 * p for p in prods] + [6 * v for v in x])


def test_defaults_and_introspection():
    m = ZZFeatureMap(3.9)
    assert (m.n_features, m.reps, m.entanglement) == (3, 2, "full")
    assert m.data_map_func(7) == 7 and ZZFeatureMap(2, data_map_func=0).data_map_func("x") == "x"
    p = PauliFeatureMap(2)
    assert (p.paulis, p.reps, p.entanglement) == (["Z", "ZZ"], 2, "linear")
    assert inspect.signature(PauliFeatureMap.__init__).parameters["paulis"].default == ["Z", "ZZ"]
    q = IQPFeatureMap(2)
    assert q.reps == 2
    assert lumora.embeddings.ZZFeatureMap is ZZFeatureMap
    assert ZZFeatureMap.__module__ == "lumora.embeddings.lensfold"
    assert lensfold.UnifiedCircuit is UnifiedCircuit


def test_default_word_list_is_per_map():
    p1, p2 = PauliFeatureMap(2), PauliFeatureMap(2)
    p1.paulis.append("X")
    assert p2.paulis == ["Z", "ZZ"]
    mine = ["Y"]
    assert PauliFeatureMap(2, mine).paulis is mine


def test_attributes_are_read_at_each_encode():
    m = ZZFeatureMap(2, 1)
    m.reps = 0
    assert len(m.encode([1.0, 2.0]).gates) == 2
    p = PauliFeatureMap(2, ["Z"], 1)
    p.paulis = ["X"]
    assert gate_list(p.encode([1.0, 2.0]))[2][0] == "RX"


def test_overridden_helpers_are_used():
    class Ring(ZZFeatureMap):
        def _get_entangling_pairs(self):
            return [(1, 0)]

    g = gate_list(Ring(2, 1).encode([0.1, 0.2]))
    assert g[4:] == zz_block(1, 0, pytest.approx(2 * (PI - 0.2) * (PI - 0.1)))


@pytest.mark.parametrize(
    "data",
    [
        np.array([1, 2, 3], dtype=np.int64),
        np.array([0.5, 1.5, 2.5], dtype=np.float32),
    ],
)
def test_numpy_scalars_keep_their_angle(data):
    for fmap in (ZZFeatureMap(3), PauliFeatureMap(3), IQPFeatureMap(3)):
        for g in fmap.encode(data).gates:
            if g.gate_type.value.startswith("R"):
                assert type(g.parameters["angle"]) in (float, np.float64)


@pytest.mark.parametrize("fmap", [ZZFeatureMap(2), PauliFeatureMap(2), IQPFeatureMap(2)])
def test_int_list_keeps_ints_and_complex_is_refused(fmap):
    first_rz = next(g for g in fmap.encode([1, 2]).gates if g.gate_type.value == "RZ")
    assert first_rz.parameters == {"angle": 2} and type(first_rz.parameters["angle"]) is int
    with pytest.raises(TypeError, match="real number"):
        fmap.encode([1j, 2.0])


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: ZZFeatureMap(3).encode([1, 2]), ValueError, "Data dimension 2 != n_features 3"),
        (lambda: PauliFeatureMap(3).encode([1, 2, 3, 4]), ValueError, "Data dimension 4 != n_features 3"),
        (lambda: IQPFeatureMap(0).encode([]), ValueError, "Circuit must have at least 1 qubit"),
        (lambda: ZZFeatureMap(2, entanglement="ring").encode([1, 2]), ValueError, "Unknown entanglement: ring"),
        (lambda: ZZFeatureMap("3"), TypeError, r"Argument 'n_features' has incorrect type \(expected int, got str\)"),
        (lambda: ZZFeatureMap(3, entanglement=None), TypeError, "expected str, got NoneType"),
        (lambda: ZZFeatureMap(3, n_qubits=3), TypeError, "unexpected keyword argument 'n_qubits'"),
        (lambda: ZZFeatureMap(n_qubits=3), TypeError, r"^__init__\(\) got an unexpected keyword argument 'n_qubits'$"),
        (lambda: ZZFeatureMap("x", reps="y"), TypeError, "'n_features'"),
        (lambda: PauliFeatureMap(3, ("Z",)), TypeError, "'paulis' has incorrect type \\(expected list, got tuple\\)"),
        (lambda: PauliFeatureMap(3, ["Z", 5], 1).encode([1, 2, 3]), TypeError, "'pauli' has incorrect type"),
        (lambda: IQPFeatureMap(2, reps=None), TypeError, "'reps'"),
        (lambda: ZZFeatureMap(2).encode(5), TypeError, "len"),
        (lambda: ZZFeatureMap(2, 1, "full", lambda v: 1 / 0).encode([1, 2]), ZeroDivisionError, "division"),
    ],
)
def test_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_unknown_pattern_raises_at_first_entangling_layer():
    seen = []

    class Spy(ZZFeatureMap):
        def _add_entangling_layer(self, circuit, data):
            seen.append(len(circuit.gates))
            return super()._add_entangling_layer(circuit, data)

    with pytest.raises(ValueError):
        Spy(2, 3, "ring").encode([1.0, 2.0])
    assert seen == [4]
