"""Random UnifiedCircuits over every gate kind of the circuit model, with extra
controls on some gates, for comparing simulators with the engine."""

import math
import random

from lumora.core import GateType, UnifiedCircuit

# Targets per kind (CCX: two controls then the target; CSWAP: control, pair).
WIDTH = {
    "H": 1,
    "X": 1,
    "Y": 1,
    "Z": 1,
    "S": 1,
    "T": 1,
    "RX": 1,
    "RY": 1,
    "RZ": 1,
    "CNOT": 2,
    "CZ": 2,
    "SWAP": 2,
    "GPI": 1,
    "GPI2": 1,
    "MS": 2,
    "CCX": 3,
    "CSWAP": 3,
}
ALL_KINDS = list(WIDTH)


def _parameters(kind, rng):
    angle = lambda: rng.uniform(-math.pi, math.pi)  # noqa: E731
    if kind in ("RX", "RY", "RZ"):
        return {"angle": angle()}
    if kind in ("GPI", "GPI2"):
        return {"phi": angle()}
    if kind == "MS":
        return {"phi0": angle(), "phi1": angle(), "theta": angle()}
    return None


def random_circuit(n_qubits, seed, rounds=2, control_rate=0.3):
    """Every kind appears `rounds` times in a shuffled order; about
    `control_rate` of the gates get one or two extra controls where qubits are free."""
    rng = random.Random(seed)
    kinds = ALL_KINDS * rounds
    rng.shuffle(kinds)
    circuit = UnifiedCircuit(n_qubits)
    # A layer of Hadamards first, so that no amplitude pattern hides a wrong gate.
    for q in range(n_qubits):
        circuit.add_gate(GateType.H, [q])
    for kind in kinds:
        qubits = rng.sample(range(n_qubits), n_qubits)
        targets = qubits[: WIDTH[kind]]
        free = qubits[WIDTH[kind] :]
        controls = None
        if free and rng.random() < control_rate:
            controls = free[: rng.randint(1, min(2, len(free)))]
        circuit.add_gate(GateType[kind], targets, controls=controls, parameters=_parameters(kind, rng))
    return circuit


def within_sigmas(counts, probabilities, shots, sigmas=5.0):
    """Whether every outcome's count is within `sigmas` standard deviations of
    shots * p (outcomes with p = 0 must not occur). Counts are compared on
    Anscombe's square-root scale, where a binomial count's spread is about 1
    whatever p is: the plain normal bound is far too tight for outcomes expected
    less than once, so a rare outcome seen a few times would fail a sound run."""
    for index, p in enumerate(probabilities):
        key = format(index, "b").zfill(int(math.log2(len(probabilities))))
        seen = counts.get(key, 0)
        if p <= 1e-12:
            if seen:
                return False
            continue
        expected = shots * p
        spread = math.sqrt(1 - p)  # the binomial's variance is below the Poisson's
        if abs(2 * math.sqrt(seen + 0.375) - 2 * math.sqrt(expected + 0.375)) > sigmas * spread + 1e-9:
            return False
    return sum(counts.values()) == shots
