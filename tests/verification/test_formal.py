import math
import random

import numpy as np
import pytest
from support.qiskit_unitary import random_small_circuit

from lumora.core import GateType, UnifiedCircuit
from lumora.verification import equivalence
from lumora.verification import formal as fm

STRATEGIES = ["auto", "none", "basic", "aggressive", "ionq_native", "depth", "gate_count"]


def circuit(n, *gates):
    c = UnifiedCircuit(n)
    for kind, targets, *rest in gates:
        c.add_gate(GateType[kind], list(targets), parameters=rest[0] if rest else None)
    return c


def reducible(n, seed):
    """A random circuit with cancelling and mergeable neighbours for the optimiser to find."""
    rng = random.Random(seed)
    c = UnifiedCircuit(n)
    base = random_small_circuit(n, 16, seed=seed, control_rate=0.0)
    for g in base.gates:
        c.add_gate(g.gate_type, g.targets, parameters=g.parameters)
        q = rng.randrange(n)
        pick = rng.random()
        if pick < 0.3:
            c.add_gate(GateType.H, [q])
            c.add_gate(GateType.H, [q])  # noqa: E702
        elif pick < 0.6:
            c.add_gate(GateType.RZ, [q], parameters={"angle": 0.3})
            c.add_gate(GateType.RZ, [q], parameters={"angle": 0.5})  # noqa: E702,E501
    c.add_gate(GateType.RY, [0], parameters={"angle": 0.9})
    return c


def test_module_shares_the_unitary_builder():
    assert fm._circuit_to_matrix is equivalence._circuit_to_matrix


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_optimisation_preserves_function_and_a_dropped_rotation_is_caught(strategy):
    v = fm.FormalVerifier()
    for n, seed in [(1, 1), (2, 2), (3, 3), (4, 4)]:
        c = reducible(n, seed)
        r = v.verify_optimization(c, c.optimize(strategy=strategy))
        assert r["preserves_functionality"], (strategy, n)
        assert r["transformation"] == "optimization"
        assert list(r) == [
            "transformation",
            "preserves_functionality",
            "input_gates",
            "output_gates",
            "gate_reduction",
            "details",
            "improvements",
        ]
        dropped = UnifiedCircuit(n)
        for g in c.gates[:-1]:  # the final RY(0.9)
            dropped.add_gate(g.gate_type, g.targets, controls=g.controls, parameters=g.parameters)
        assert not v.verify_optimization(c, dropped)["preserves_functionality"]


def test_improvements_and_transformation():
    v = fm.FormalVerifier()
    a = circuit(2, ("H", [0]), ("H", [0]), ("X", [1]), ("X", [0]))
    b = circuit(2, ("X", [1]), ("X", [0]))
    r = v.verify_optimization(a, b)
    assert r["gate_reduction"] == 2
    assert r["improvements"] == {
        "gate_count_reduction": 2,
        "depth_reduction": 2,
        "original_depth": 3,
        "optimized_depth": 1,
    }
    assert v.verify_optimization(b, a)["improvements"]["gate_count_reduction"] == -2
    r = v.verify_transformation(UnifiedCircuit(1), UnifiedCircuit(2), "widen")
    assert r["preserves_functionality"] is False and r["details"] == {"reason": "Different number of qubits"}

    class Odd(fm.FormalVerifier):
        def verify_transformation(self, *a):
            return [1]

    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        Odd().verify_optimization(a, b)


R = math.sqrt(2)


@pytest.mark.parametrize(
    "c1, c2, name, verified, key, value",
    [
        (circuit(1, ("H", [0])), circuit(1, ("H", [0])), "inverse", True, "distance_from_identity", 0.0),
        (circuit(1, ("X", [0])), circuit(1, ("Y", [0])), "inverse", False, None, None),
        (circuit(1, ("X", [0])), circuit(1, ("Y", [0])), "commute", False, "commutator_norm", 2 * R),
        (circuit(1, ("X", [0])), circuit(1, ("X", [0])), "equivalent", True, "distance", 0.0),
        (circuit(1, ("X", [0])), circuit(1, ("X", [0])), "commute", True, "commutator_norm", 0.0),
        (
            circuit(1, ("X", [0]), ("Z", [0]), ("X", [0]), ("Z", [0])),
            UnifiedCircuit(1),
            "equivalent",
            True,
            "distance",
            0.0,
        ),
        (
            circuit(1, ("X", [0]), ("Z", [0]), ("X", [0]), ("Z", [0])),
            UnifiedCircuit(1),
            "inverse",
            False,
            "distance_from_identity",
            2 * R,
        ),
        (
            circuit(1, ("RX", [0], {"angle": 0.4})),
            circuit(1, ("RX", [0], {"angle": -0.4})),
            "inverse",
            True,
            None,
            None,
        ),
        (circuit(2, ("SWAP", [0, 1])), UnifiedCircuit(2), "equivalent", False, None, None),
    ],
)
def test_relations(c1, c2, name, verified, key, value):
    r = fm.verify_circuit_identity(c1, c2, name)
    assert r["verified"] == verified and r["property"] == name
    if key:
        assert r[key] == pytest.approx(value, abs=1e-12)
    assert fm.FormalVerifier().verify_relationship(c1, c2, name) == r


def test_relation_reasons():
    for name in ("inverse", "commute", "Inverse"):
        assert fm.verify_circuit_identity(UnifiedCircuit(1), UnifiedCircuit(2), name) == {
            "verified": False,
            "reason": "Different number of qubits",
        }
    assert fm.verify_circuit_identity(UnifiedCircuit(1), UnifiedCircuit(1), "Inverse") == {
        "verified": False,
        "reason": "Unknown property: Inverse",
    }
    with pytest.raises(TypeError):
        fm.verify_circuit_identity(UnifiedCircuit(1), UnifiedCircuit(1), None)


def test_algebraic_property():
    c = circuit(2, ("H", [0]))

    def bad(u):
        raise ValueError("bad")

    assert fm.check_algebraic_property(c, lambda u: u.shape == (4, 4), "shape") == {
        "verified": True,
        "property": "shape",
        "n_qubits": 2,
        "n_gates": 1,
    }
    assert fm.check_algebraic_property(c, bad, "p") == {"verified": False, "property": "p", "error": "bad"}
    assert "error" in fm.check_algebraic_property(c, lambda u: np.array([True, False]))
    assert fm.check_algebraic_property(c, lambda u: [0])["verified"] is True


def test_symbolic_analysis():
    r = fm.symbolic_circuit_analysis(circuit(1, ("H", [0]), ("H", [0])))
    assert list(r) == [
        "n_qubits",
        "n_gates",
        "depth",
        "gate_counts",
        "patterns",
        "is_hermitian",
        "is_real",
        "determinant",
        "determinant_magnitude",
    ]
    assert r["gate_counts"] == {"GateType.H": 2}
    assert r["patterns"] == ["Repeated GateType.H at position 0", "Inverse pair at position 0: GateType.H-GateType.H"]
    assert r["is_hermitian"] is True and r["is_real"] is True
    assert r["determinant"] == pytest.approx(1) and type(r["determinant"]) is complex
    assert fm.symbolic_circuit_analysis(circuit(2, ("H", [0]), ("H", [1])))["patterns"] == []
    assert fm.symbolic_circuit_analysis(circuit(2, ("CNOT", [0, 1]), ("CNOT", [1, 0])))["patterns"] == []
    rx = fm.symbolic_circuit_analysis(circuit(1, ("RX", [0], {"angle": 0.1}), ("RX", [0], {"angle": 0.2})))
    assert rx["patterns"] == ["Repeated GateType.RX at position 0"]
    s = fm.symbolic_circuit_analysis(circuit(1, ("S", [0])))
    assert (s["is_hermitian"], s["is_real"]) == (False, False) and s["determinant"] == pytest.approx(1j)
    x = fm.symbolic_circuit_analysis(circuit(1, ("X", [0])))
    assert x["is_hermitian"] and x["determinant"] == pytest.approx(-1)


def test_decomposition_and_comprehensive():
    v = fm.FormalVerifier()
    c = circuit(1, ("X", [0]), ("Z", [0]), ("X", [0]), ("Z", [0]))
    r = v.verify_decomposition(np.eye(2), c)
    assert r["decomposition_correct"] and r["details"]["n_gates"] == 4
    assert not v.verify_decomposition(np.diag([1, 1j]), c)["decomposition_correct"]
    full = v.comprehensive_verification(c)
    assert list(full) == ["properties", "symbolic_analysis", "is_identity"]
    assert not full["properties"]["identity"]["is_identity"] and full["is_identity"]["verified"]
