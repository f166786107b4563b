"""IonQNativeGateCompiler (lumora.ml.pulsewright): records, reading rules, every
decomposition rule and every pass checked by unitary equivalence on the engine,
statistics and log lines, subclass overrides, the benchmark and the demo script."""

import collections
import logging
import math
import os
import random
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from support.ionq_native import native_circuit, standard_circuit
from support.logs import log_capture
from support.quantum import assert_same_up_to_phase

from lumora.core import GateType, UnifiedCircuit
from lumora.core.circuit_converters import IonQNativeConverter
from lumora.ml import pulsewright as P

PI = math.pi
LOGGER = "lumora.ml.pulsewright"
ROOT = Path(__file__).resolve().parents[2]


def gpi(q, p):
    return {"gate": "gpi", "target": q, "phase": p}


def gpi2(q, p):
    return {"gate": "gpi2", "target": q, "phase": p}


def ms(a, b):
    return {"gate": "ms", "targets": [a, b], "phases": [0.0, 0.0], "angle": PI / 4}


def qubits_of(gates):
    n = 1
    for g in gates:
        for k in ("target", "control"):
            if k in g:
                n = max(n, g[k] + 1)
        for q in g.get("targets", []):
            n = max(n, q + 1)
    return n


def assert_compiles_exactly(src_gates, native_gates, n=None):
    n = n or max(qubits_of(src_gates), qubits_of(native_gates))
    assert_same_up_to_phase(native_circuit(n, native_gates), standard_circuit(n, src_gates))


@pytest.fixture
def compiler():
    return P.IonQNativeGateCompiler()


logs = log_capture(LOGGER)


# ---------------------------------------------------------------- records and constructor


def test_records():
    import enum

    assert [(m.name, m.value) for m in P.NativeGateType] == [("GPI", "gpi"), ("GPI2", "gpi2"), ("MS", "ms")]
    assert issubclass(P.NativeGateType, enum.Enum) and not isinstance(P.NativeGateType.GPI, str)
    with pytest.raises(TypeError):
        P.GateDecomposition([])
    assert P.GateDecomposition([1], 0.5, 0.0) == P.GateDecomposition([1], 0.5, 0.0)


@pytest.mark.parametrize(
    "args, kwargs, depth, fidelity",
    [
        ((), {}, True, True),
        ((0,), {"optimize_fidelity": None}, False, False),
        (("no", []), {}, True, False),
    ],
)
def test_constructor_takes_truth_values(args, kwargs, depth, fidelity):
    c = P.IonQNativeGateCompiler(*args, **kwargs)
    assert vars(c) == {
        "optimize_depth": depth,
        "optimize_fidelity": fidelity,
        "gates_compiled": 0,
        "gates_reduced": 0,
        "compilation_time_ms": 0.0,
    }
    stats = c.get_stats()
    assert stats == {
        "total_gates_compiled": 0,
        "total_gates_reduced": 0,
        "avg_reduction_pct": 0,
        "avg_compilation_time_ms": 0,
    }
    assert type(stats["avg_reduction_pct"]) is int and type(stats["avg_compilation_time_ms"]) is int


@pytest.mark.parametrize(
    "method, args, name",
    [
        ("compile_circuit", (None,), "circuit"),
        ("compile_circuit", (collections.OrderedDict(),), "circuit"),
        ("compile_circuit_v4_1", ([],), "circuit"),
        ("benchmark_compilation", ({}, "3"), "num_runs"),
        ("benchmark_compilation", (None,), "circuit"),
        ("_decompose_gate", ([],), "gate_dict"),
        ("_decompose_swap", (None,), "gate_dict"),
        ("_optimize_gate_sequence", ((),), "gates"),
        ("_try_merge_gates", ({}, None), "gate2"),
        ("_merge_rotation_sequence", (None,), "rotation_gates"),
        ("_get_affected_qubits", (3,), "gate"),
    ],
)
def test_wrong_argument_kinds_name_the_argument(compiler, method, args, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        getattr(compiler, method)(*args)


# ---------------------------------------------------------------- decomposition rules


RULES = [
    # (gate dict, native count, fidelity, reduction)
    ({"gate": "h", "target": 1}, 2, 0.999, 0.0),
    ({"gate": "X", "target": 0}, 1, 0.9995, 0.0),
    ({"gate": "pauli_x", "target": 2}, 1, 0.9995, 0.0),
    ({"gate": "y", "target": 1}, 1, 0.9995, 0.0),
    ({"gate": "Pauli_Y", "targets": [0]}, 1, 0.9995, 0.0),
    ({"gate": "z", "target": 2}, 3, 0.999, 0.0),
    ({"gate": "pauli_z", "target": 0}, 3, 0.999, 0.0),
    ({"gate": "rx", "target": 0, "rotation": 0.5}, 3, 0.999, 0.0),
    ({"gate": "rx", "target": 2, "rotation": -7.25}, 3, 0.999, 0.0),
    ({"gate": "rx", "target": 1}, 3, 0.999, 0.0),
    ({"gate": "RY", "target": 1, "rotation": 0.5}, 3, 0.9995, 0.66),
    ({"gate": "ry", "target": 0, "rotation": 3 * PI}, 3, 0.9995, 0.66),
    ({"gate": "rz", "target": 2, "rotation": 1.2}, 2, 0.9995, 0.66),
    ({"gate": "rz", "target": 0, "rotation": -2}, 2, 0.9995, 0.66),
    ({"gate": "cnot", "control": 0, "target": 1}, 5, 0.995, 0.2),
    ({"gate": "CNOT", "control": 2, "target": 0}, 5, 0.995, 0.2),
    ({"gate": "cz", "control": 1, "target": 2}, 9, 0.995, 0.0),
    ({"gate": "swap", "targets": [0, 2]}, 15, 0.985, 0.0),
    ({"gate": "s", "target": 1}, 2, 0.9995, 0.0),
    ({"gate": "si", "target": 1}, 2, 0.9995, 0.0),
    ({"gate": "t", "target": 0}, 2, 0.9995, 0.0),
    ({"gate": "TI", "target": 2}, 2, 0.9995, 0.0),
    ({"gate": "v", "target": 0}, 1, 0.9995, 0.0),
    ({"gate": "vi", "target": 2}, 1, 0.9995, 0.0),
]


@pytest.mark.parametrize(
    "gate, count, fidelity, reduction", RULES, ids=lambda v: str(v) if isinstance(v, dict) else None
)
def test_each_rule_reproduces_its_gate_on_the_engine(compiler, gate, count, fidelity, reduction):
    rec = compiler._decompose_gate(dict(gate))
    assert isinstance(rec, P.GateDecomposition)
    assert (len(rec.native_gates), rec.fidelity_estimate, rec.gate_count_reduction) == (count, fidelity, reduction)
    assert all(g["gate"] in ("gpi", "gpi2", "ms") for g in rec.native_gates)
    assert_compiles_exactly([gate], rec.native_gates, n=3)


def test_rules_write_fresh_dicts_in_key_order_with_real_phases(compiler):
    rec = compiler._decompose_rz({"target": 0, "rotation": 1})
    assert rec.native_gates == [gpi(0, 0.0), gpi(0, 0.5)]
    assert all(type(g["phase"]) is float for g in rec.native_gates)
    rec = compiler._decompose_cnot({"control": 2, "target": 0})
    assert rec.native_gates == [gpi2(2, PI / 2), ms(2, 0), gpi2(0, PI), gpi2(2, PI), gpi2(2, -PI / 2)]
    assert [list(g) for g in rec.native_gates[:2]] == [
        ["gate", "target", "phase"],
        ["gate", "targets", "phases", "angle"],
    ]
    assert repr(rec.native_gates[1]["angle"]) == "0.7853981633974483"
    swap = compiler._decompose_swap({"gate": "swap", "targets": [1, 3]})
    assert [g["targets"] for g in swap.native_gates if g["gate"] == "ms"] == [[1, 3], [3, 1], [1, 3]]
    assert [g["gate"] for g in compiler._decompose_pauli_z({"target": 4}).native_gates] == ["gpi2", "gpi", "gpi2"]


@pytest.mark.parametrize(
    "gate, qubits",
    [
        ({"gate": "h", "target": 2, "targets": [5]}, [2]),
        ({"gate": "h", "targets": [5, 6]}, [5]),
        ({"gate": "h", "targets": [], "target": 3}, [3]),
        ({"gate": "cnot", "control": 3, "target": 1, "targets": [7, 8]}, [3, 1]),
        ({"gate": "swap", "control": 2, "target": 3}, [2, 3]),
        ({"gate": "swap", "targets": [4], "control": 2, "target": 3}, [2, 3]),
        ({"gate": "swap", "targets": (5, 1)}, [5, 1]),
    ],
)
def test_reading_rules(compiler, gate, qubits):
    native = compiler._decompose_gate(gate).native_gates
    seen = []
    for g in native:
        for q in [g["target"]] if "target" in g else g["targets"]:
            if q not in seen:
                seen.append(q)
    assert seen == qubits


@pytest.mark.parametrize(
    "gate, exc, text",
    [
        ({"gate": "h"}, ValueError, "'h'"),
        ({"gate": "rx", "targets": []}, ValueError, "'rx'"),
        ({"gate": "cnot", "target": 1}, ValueError, "'cnot'"),
        ({"gate": "cz", "control": 1}, ValueError, "'cz'"),
        ({"gate": "swap", "targets": [1, 2, 3], "control": 0}, ValueError, "'swap'"),
        ({"gate": "swap"}, ValueError, "'swap'"),
        ({"gate": "h", "target": 2, "targets": 7}, TypeError, "subscriptable"),
        ({"gate": "swap", "targets": 4}, TypeError, None),
        ({"gate": "rz", "target": 0, "rotation": "0.5"}, TypeError, "rotation"),
        ({"gate": 5}, TypeError, "text"),
        ({"gate": None}, TypeError, "text"),
    ],
)
def test_gates_that_cannot_be_read_raise(compiler, gate, exc, text):
    with pytest.raises(exc, match=text):
        compiler._decompose_gate(gate)


def test_dispatcher_passes_native_unknown_and_controlled_gates_through(compiler, logs):
    logs.set_level(logging.WARNING)
    native = {"gate": "GPI2", "target": 1, "phase": 0.3, "mine": True}
    rec = compiler._decompose_gate(native)
    assert rec.native_gates[0] is native and rec.native_gates == [
        {"gate": "GPI2", "target": 1, "phase": 0.3, "mine": True}
    ]
    assert (rec.fidelity_estimate, rec.gate_count_reduction) == (0.9995, 0.0)
    assert logs() == []
    for gate, kind in [
        ({"gate": "Hadamard", "target": 0}, "hadamard"),
        ({"gate": "h "}, "h "),
        ({"target": 1}, ""),
        ({"gate": "x", "controls": [0, 1], "target": 2}, "x"),
        ({"gate": "swap", "controls": [0], "targets": [1, 2]}, "swap"),
    ]:
        logs.clear()
        rec = compiler._decompose_gate(gate)
        assert rec.native_gates[0] is gate and (rec.fidelity_estimate, rec.gate_count_reduction) == (1.0, 0.0)
        assert logs() == [f"Unsupported gate type: {kind}, passing through"]
    assert compiler._decompose_gate({"gate": "x", "controls": [], "target": 2}).native_gates == [gpi(2, 0.0)]


def test_overridden_rules_change_dispatch_and_swap():
    class Mine(P.IonQNativeGateCompiler):
        def _decompose_cnot(self, gate_dict):
            return P.GateDecomposition([{**gate_dict, "gate": "mark"}], 0.5, 0.0)

        def _decompose_hadamard(self, gate_dict):
            return P.GateDecomposition([], 1.0, 1.0)

    c = Mine(optimize_depth=False)
    out = c.compile_circuit(
        {"circuit": [{"gate": "swap", "targets": [0, 1]}, {"gate": "h"}, {"gate": "cnot", "control": 3, "target": 4}]}
    )
    assert out["circuit"] == [
        {"gate": "mark", "control": 0, "target": 1},
        {"gate": "mark", "control": 1, "target": 0},
        {"gate": "mark", "control": 0, "target": 1},
        {"gate": "mark", "control": 3, "target": 4},
    ]


# ---------------------------------------------------------------- compile_circuit


def test_compile_circuit_logs_counts_and_statistics(compiler, logs):
    logs.set_level(logging.INFO)
    src = {"qubits": 1, "circuit": [{"gate": "h", "target": 0}], "name": "n", "shots": 5}
    out = compiler.compile_circuit(src)
    assert list(out) == ["qubits", "circuit"] and out["qubits"] == 1
    assert out["circuit"] == [gpi2(0, PI / 2), gpi(0, 0.0)]
    log = logs()
    assert log[0] == "Compiling 1 gates to native format..."
    assert log[1].startswith("Compilation complete: 1 \u2192 2 gates (-100.0% reduction) in ") and log[1].endswith("ms")
    assert compiler.gates_reduced == -1 and compiler.get_stats()["avg_reduction_pct"] == -100.0

    logs.clear()
    compiler.compile_circuit({"qubits": 1, "circuit": [{"gate": "x", "target": 0}] * 2})
    assert logs()[1].startswith("Compilation complete: 2 \u2192 0 gates (100.0% reduction) in ")
    compiler.optimize_depth = False  # read at each call
    assert compiler.compile_circuit({"circuit": [{"gate": "x", "target": 0}] * 2})["circuit"] == [gpi(0, 0.0)] * 2
    stats = compiler.get_stats()
    assert stats["total_gates_compiled"] == 5 and stats["total_gates_reduced"] == 1
    assert stats["avg_compilation_time_ms"] == pytest.approx(compiler.compilation_time_ms / 5)

    logs.clear()
    before = compiler.compilation_time_ms
    assert compiler.compile_circuit({}) == {"qubits": 0, "circuit": []}
    assert logs()[1].startswith("Compilation complete: 0 \u2192 0 gates (0.0% reduction)")
    assert compiler.gates_compiled == 5 and compiler.compilation_time_ms > before
    assert compiler.compile_circuit({"qubits": "four"})["qubits"] == "four"


def test_failed_compilation_changes_no_counter(compiler, logs):
    logs.set_level(logging.INFO)
    compiler.compile_circuit({"circuit": [{"gate": "h", "target": 0}]})
    before = vars(compiler).copy()
    logs.clear()
    with pytest.raises(TypeError):
        compiler.compile_circuit({"circuit": [{"gate": "x", "target": 0}, {"gate": "y", "target": 0}, {"gate": 5}]})
    assert logs() == ["Compiling 3 gates to native format..."]
    with pytest.raises(TypeError, match="gate_dict"):
        compiler.compile_circuit({"circuit": [{"gate": "x", "target": 0}, ("h", 0)]})
    logs.clear()
    with pytest.raises(TypeError):
        compiler.compile_circuit({"circuit": 5})
    assert logs() == []
    assert vars(compiler) == before


# ---------------------------------------------------------------- peephole pass


PAIRS = [
    # (gate1, gate2, outcome): None, {} (cancel) or the fused gate
    (gpi(0, PI), gpi(0, PI), {}),
    (gpi(0, 0.3), gpi(0, 0.3 - PI), {}),
    (gpi(1, 0.5), gpi(1, 0.25), None),  # a Z rotation by 2 * (-0.25), not gpi(0.75)
    (gpi2(0, 0.3), gpi2(0, 0.3 + PI), {}),
    (gpi2(0, -0.3), gpi2(0, 0.3), None),
    (gpi2(2, 0.4), gpi2(2, 0.4 + 2 * PI), gpi(2, 0.4)),
    (gpi2(2, -0.5), gpi2(2, -0.5), gpi(2, 2 * PI - 0.5)),
    (gpi(0, 0.2), gpi2(0, 0.2), None),
    (gpi(0, 0.2), gpi(1, 0.2), None),
    (ms(0, 1), ms(0, 1), None),
    ({"gate": "GPI", "target": 0, "phase": 1.0}, {"gate": "GPI", "target": 0, "phase": 1.0}, None),
    ({"gate": "gpi", "target": 0}, gpi(0, PI), {}),
    (gpi(0, float("nan")), gpi(0, float("nan")), None),
]


@pytest.mark.parametrize("g1, g2, expected", PAIRS)
def test_try_merge_gates_applies_only_exact_identities(compiler, g1, g2, expected):
    out = compiler._try_merge_gates(g1, g2)
    if expected is None:
        assert out is None
        return
    assert out == expected
    if out:
        assert list(out) == ["gate", "target", "phase"] and out["phase"] == pytest.approx(expected["phase"])
    n = qubits_of([g1, g2])
    assert_same_up_to_phase(native_circuit(n, [out] if out else []), native_circuit(n, [g1, g2]))


def test_optimize_gate_sequence_walks_once_and_keeps_identity(compiler):
    gates = [gpi(1, 0.2), gpi(0, 0.5), gpi(0, 0.5 + PI), gpi(1, 0.2 + PI), gpi2(0, 1.0), gpi2(0, 1.0), gpi(0, 1.0)]
    out = compiler._optimize_gate_sequence(gates)
    # The middle pair cancels and its neighbours are not compared again.
    assert out[0] is gates[0] and out[1] is gates[3] and out[2:] == [gpi(0, 1.0), gpi(0, 1.0)]
    assert_same_up_to_phase(native_circuit(2, out), native_circuit(2, gates))
    one = [gpi(0, 0.1)]
    assert compiler._optimize_gate_sequence(one) is not one and compiler._optimize_gate_sequence(one)[0] is one[0]
    compiler.optimize_depth = 0
    assert compiler._optimize_gate_sequence(gates) is gates


def test_overridden_try_merge_may_mutate_the_list():
    class Greedy(P.IonQNativeGateCompiler):
        def _try_merge_gates(self, gate1, gate2):
            self.seen.clear()  # shrink the list under the pass
            return {}

    c = Greedy()
    c.seen = [gpi(0, 0.1)] * 6
    assert c._optimize_gate_sequence(c.seen) == []


# ---------------------------------------------------------------- version 4.1 pipeline


def test_v4_1_pipeline_logs_and_returns_new_dict(compiler, logs):
    logs.set_level(logging.INFO)
    out = compiler.compile_circuit_v4_1({"qubits": 1, "circuit": [{"gate": "h", "target": 0}]}, False)
    assert not any(m.startswith("v4.1") for m in logs())
    assert out["circuit"] == [gpi2(0, PI / 2), gpi(0, 0.0)]
    logs.clear()
    assert compiler.compile_circuit_v4_1({"qubits": 3}) == {"qubits": 3, "circuit": []}
    assert logs()[-1].startswith("v4.1 Enhanced compilation: 0 \u2192 0 gates in ")
    logs.clear()
    src = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "x", "target": 1}, {"gate": "z", "target": 0}]}
    out = compiler.compile_circuit_v4_1(src)
    assert logs()[-1].startswith(f"v4.1 Enhanced compilation: 3 \u2192 {len(out['circuit'])} gates in ")
    assert_compiles_exactly(src["circuit"], out["circuit"])


def test_rotation_runs_are_held_back_and_merged_exactly(compiler):
    gates = [gpi(0, 0.5), gpi(0, 0.25), ms(0, 1), gpi(0, 0.1)]
    out = compiler._merge_rotations_advanced_v4_1(gates)
    assert out == [gpi(0, 0.5), gpi(0, 0.25), ms(0, 1), gpi(0, 0.1)]
    assert out[2] is gates[2] and out[3] is gates[3]  # a one-gate run stays as it is
    out = compiler._merge_rotations_advanced_v4_1([gpi(1, 0.2), gpi(0, 0.3), gpi(3, 0.0), gpi(3, 0.0)])
    assert out == [gpi(0, 0.3), gpi(1, 0.2)]  # flushed in qubit order; gpi(0) twice is the identity
    # GPI2(a) GPI2(a) is GPI(a), which then cancels the GPI(a) after it; a zero phase is kept.
    run = [gpi2(0, 0.7), gpi2(0, 0.7), gpi(0, 0.7 + PI), gpi2(0, 0.0), gpi(0, 0.0)]
    assert compiler._merge_rotation_sequence(run) == [gpi2(0, 0.0), gpi(0, 0.0)]
    run = [gpi(0, 0.3), gpi2(0, 0.4), gpi2(0, 0.4 + PI), gpi(0, 0.3 + PI), gpi(0, -0.5), gpi2(0, 0.3)]
    assert compiler._merge_rotation_sequence(run) == [gpi(0, -0.5), gpi2(0, 0.3)]
    one = [gpi(0, 0.0)]
    assert compiler._merge_rotation_sequence(one) is one
    with pytest.raises(KeyError):
        compiler._merge_rotation_sequence([gpi(0, 0.1), {"target": 0}])
    with pytest.raises(TypeError):
        compiler._merge_rotations_advanced_v4_1([gpi(0, 0.1), gpi("a", 0.1)])


@pytest.mark.parametrize("seed", range(4))
def test_random_rotation_runs_keep_their_unitary(compiler, seed):
    # Phases from a small set so that cancellations and fusions happen often.
    rng = random.Random(seed)
    phases = [0.0, PI / 2, PI, -PI / 2, 0.4, 0.4 + PI, 0.4 - 2 * PI]
    run = [(gpi if rng.random() < 0.5 else gpi2)(0, rng.choice(phases)) for _ in range(30)]
    merged = compiler._merge_rotation_sequence(run)
    assert len(merged) < len(run)
    assert_same_up_to_phase(native_circuit(1, merged), native_circuit(1, run))
    seq = compiler._optimize_gate_sequence(run)
    assert_same_up_to_phase(native_circuit(1, seq), native_circuit(1, run))


def test_hadamard_survives_v4_1(compiler):
    out = compiler.compile_circuit_v4_1({"qubits": 1, "circuit": [{"gate": "h", "target": 0}]})
    assert out["circuit"] == [gpi2(0, PI / 2), gpi(0, 0.0)]
    assert (
        compiler.benchmark_compilation({"circuit": [{"gate": "h", "target": 0}]}, 1)["improvement"]["gate_reduction"]
        == 0
    )


def test_swaps_stay_and_affected_qubits_count_controls(compiler):
    gates = [{"gate": "SWAP", "control": 0, "target": 1}, gpi(0, 0.5), {"gate": "swap", "targets": [0, 2]}]
    out = compiler._eliminate_swap_gates_v4_1(gates)
    assert out == gates and all(a is not b for a, b in zip(out, gates))
    with pytest.raises(TypeError):
        compiler._eliminate_swap_gates_v4_1([{"gate": 1}])
    assert compiler._get_affected_qubits({"gate": "cnot", "control": 0, "target": 1}) == [1, 0]
    assert compiler._get_affected_qubits(ms(2, 3)) == [2, 3]
    assert compiler._get_affected_qubits({"gate": "x", "controls": [0, 1], "target": 2}) == [2, 0, 1]
    # A controlled pass-through gate on a held qubit flushes the qubit's rotations before it.
    ccx = {"gate": "x", "controls": [0, 1], "target": 2}
    assert compiler._merge_rotations_advanced_v4_1([gpi(0, 0.4), ccx, gpi(1, 0.2)]) == [gpi(0, 0.4), ccx, gpi(1, 0.2)]


def test_v4_1_steps_are_looked_up_on_the_object():
    calls = []

    class Traced(P.IonQNativeGateCompiler):
        def _get_affected_qubits(self, gate):
            calls.append("affected")
            return super()._get_affected_qubits(gate)

        def _merge_rotation_sequence(self, rotation_gates):
            calls.append(len(rotation_gates))
            return rotation_gates

        def _reorder_commuting_gates_v4_1(self, gates):
            return gates[::-1]

    out = Traced().compile_circuit_v4_1({"circuit": [{"gate": "cnot", "control": 0, "target": 1}]})
    # The MS gate flushes qubit 0's run of one; the rest flush at the end in qubit order.
    assert out["circuit"][-1] == gpi2(0, PI / 2) and calls == ["affected", 1, 2, 1]


# ---------------------------------------------------------------- whole circuits


NAMES_1Q = ["h", "x", "y", "z", "pauli_x", "pauli_z", "s", "si", "t", "ti", "v", "vi"]


def random_ionq_circuit(rng, n, count):
    gates = []
    for _ in range(count):
        kind = rng.choice(NAMES_1Q + ["rx", "ry", "rz", "cnot", "cz", "swap", "gpi", "gpi2", "ms"])
        a, b = rng.sample(range(n), 2)
        if kind in ("rx", "ry", "rz"):
            gates.append({"gate": kind, "target": a, "rotation": rng.uniform(-7, 7)})
        elif kind in ("cnot", "cz"):
            gates.append({"gate": kind, "control": a, "target": b})
        elif kind == "swap":
            gates.append({"gate": "swap", "targets": [a, b]})
        elif kind in ("gpi", "gpi2"):
            gates.append({"gate": kind, "target": a, "phase": rng.choice([0.0, PI / 2, rng.uniform(-4, 4)])})
        elif kind == "ms":
            gates.append({"gate": "ms", "targets": [a, b], "phases": [rng.uniform(-1, 1), 0.3], "angle": PI / 4})
        else:
            gates.append({"gate": kind, "target": a})
    return gates


@pytest.mark.parametrize("seed", range(6))
def test_random_circuits_keep_their_unitary_through_both_pipelines(seed):
    rng = random.Random(seed)
    n = 4
    src = random_ionq_circuit(rng, n, 40)
    ref = standard_circuit(n, src)
    for depth in (True, False):
        c = P.IonQNativeGateCompiler(optimize_depth=depth)
        for out in (
            c.compile_circuit({"qubits": n, "circuit": src}),
            c.compile_circuit_v4_1({"qubits": n, "circuit": src}),
        ):
            assert all(g["gate"] in ("gpi", "gpi2", "ms") for g in out["circuit"])
            assert_same_up_to_phase(native_circuit(n, out["circuit"]), ref)


def test_circuits_written_by_to_ionq_native_keep_their_unitary():
    rng = np.random.default_rng(3)
    kinds = [
        GateType.H,
        GateType.X,
        GateType.Y,
        GateType.Z,
        GateType.S,
        GateType.T,
        GateType.RX,
        GateType.RY,
        GateType.RZ,
        GateType.CNOT,
        GateType.CZ,
        GateType.SWAP,
        GateType.GPI,
        GateType.GPI2,
        GateType.MS,
    ]
    for trial in range(3):
        src = UnifiedCircuit(3)
        for _ in range(30):
            kind = kinds[rng.integers(len(kinds))]
            qs = [int(q) for q in rng.permutation(3)]
            params = {
                GateType.RX: {"angle": rng.uniform(-4, 4)},
                GateType.RY: {"angle": rng.uniform(-4, 4)},
                GateType.RZ: {"angle": rng.uniform(-4, 4)},
                GateType.GPI: {"phi": rng.uniform(-4, 4)},
                GateType.GPI2: {"phi": rng.uniform(-4, 4)},
                GateType.MS: {"phi0": rng.uniform(-1, 1), "phi1": 0.2, "theta": PI / 4},
            }.get(kind)
            two = kind in (GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.MS)
            src.add_gate(kind, qs[:2] if two else qs[:1], parameters=params)
        ionq = IonQNativeConverter.to_ionq_native(src, optimize=bool(trial % 2))
        c = P.IonQNativeGateCompiler()
        for out in (c.compile_circuit(ionq), c.compile_circuit_v4_1(ionq)):
            assert out["qubits"] == 3
            assert_same_up_to_phase(native_circuit(3, out["circuit"]), src)


def test_controlled_gates_from_to_ionq_native_pass_through(logs):
    logs.set_level(logging.WARNING)
    src = UnifiedCircuit(3).add_gate(GateType.CCX, [0, 1, 2]).add_gate(GateType.H, [0])
    ionq = IonQNativeConverter.to_ionq_native(src, optimize=False)
    out = P.IonQNativeGateCompiler().compile_circuit(ionq)
    assert out["circuit"][0] is ionq["circuit"][0] and "controls" in out["circuit"][0]
    assert logs() == ["Unsupported gate type: x, passing through"]


def test_rules_against_cirq_ionq_gate_matrices(compiler):
    cirq = pytest.importorskip("cirq")
    cirq_ionq = pytest.importorskip("cirq_ionq")
    q = cirq.LineQubit.range(2)
    reference = {
        "h": cirq.H(q[0]),
        "x": cirq.X(q[0]),
        "y": cirq.Y(q[0]),
        "z": cirq.Z(q[0]),
        "s": cirq.S(q[0]),
        "t": cirq.T(q[0]),
        "rx": cirq.rx(0.9)(q[0]),
        "ry": cirq.ry(-1.3)(q[0]),
        "rz": cirq.rz(2.2)(q[0]),
        "cnot": cirq.CNOT(q[0], q[1]),
        "cz": cirq.CZ(q[1], q[0]),
        "swap": cirq.SWAP(q[0], q[1]),
    }
    gates = {
        "h": {"target": 0},
        "x": {"target": 0},
        "y": {"target": 0},
        "z": {"target": 0},
        "s": {"target": 0},
        "t": {"target": 0},
        "rx": {"target": 0, "rotation": 0.9},
        "ry": {"target": 0, "rotation": -1.3},
        "rz": {"target": 0, "rotation": 2.2},
        "cnot": {"control": 0, "target": 1},
        "cz": {"control": 1, "target": 0},
        "swap": {"targets": [0, 1]},
    }
    for name, op in reference.items():
        native = compiler._decompose_gate({"gate": name, **gates[name]}).native_gates
        ops = [cirq.I(q[0]), cirq.I(q[1])]
        for g in native:
            if g["gate"] == "ms":
                ops.append(
                    cirq_ionq.MSGate(
                        phi0=g["phases"][0] / (2 * PI), phi1=g["phases"][1] / (2 * PI), theta=g["angle"] / PI
                    ).on(*(q[i] for i in g["targets"]))
                )
            else:
                cls = cirq_ionq.GPIGate if g["gate"] == "gpi" else cirq_ionq.GPI2Gate
                ops.append(cls(phi=g["phase"] / (2 * PI)).on(q[g["target"]]))
        got = cirq.unitary(cirq.Circuit(ops))
        want = cirq.unitary(cirq.Circuit([cirq.I(q[0]), cirq.I(q[1]), op]))
        assert_same_up_to_phase(got, want)


# ---------------------------------------------------------------- benchmark and demo


def test_benchmark_compilation(compiler):
    circuit = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}
    out = compiler.benchmark_compilation(circuit, 3.9)
    assert list(out) == ["v3.4", "v4.1", "improvement"]
    assert list(out["v3.4"]) == list(out["v4.1"]) == ["avg_time_ms", "std_time_ms", "gate_count"]
    assert list(out["improvement"]) == ["time_speedup", "gate_reduction"]
    assert out["v3.4"]["gate_count"] == 7 and out["improvement"]["gate_reduction"] >= 0
    assert compiler.gates_compiled == 2 * 3 * 2
    assert out["improvement"]["time_speedup"] == pytest.approx(out["v3.4"]["avg_time_ms"] / out["v4.1"]["avg_time_ms"])
    one = compiler.benchmark_compilation(circuit, 1)
    assert one["v3.4"]["std_time_ms"] == 0.0 and one["v4.1"]["std_time_ms"] == 0.0
    with pytest.raises(ValueError, match="num_runs"):
        compiler.benchmark_compilation(circuit, 0)
    assert compiler.gates_compiled == 2 * 4 * 2


def test_demo_script_runs():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "pulsewright_demo.py")],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert run.returncode == 0, run.stderr
    out = run.stdout  # the result is printed, not logged
    for line in [
        "Original circuit:",
        "  Gates: 6",
        "Native circuit:",
        "Native gates:",
        "  0: {'gate': 'gpi2'",
        "Compilation statistics:",
        "  Gate reduction: ",
        "ms per gate",
    ]:
        assert line in out
