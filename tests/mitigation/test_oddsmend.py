import logging
from functools import reduce
from itertools import product

import lumora._engine as engine
import numpy as np
import pytest
from support.noisy_executors import PAULI, DensityExecutor, bell_circuit, exact_executor, rotation_circuit

from lumora.core import GateType, UnifiedCircuit
from lumora.mitigation.oddsmend import (
    AdaptivePEC,
    PECResult,
    ProbabilisticErrorCanceller,
    QuasiProbabilityDecomposition,
    create_pec_mitigator,
)
from lumora.noise.hisspack import DepolarizingNoise, NoiseParameters

LOGGER = "lumora.mitigation.oddsmend"


def superop(kraus):
    return sum(np.kron(k, k.conj()) for k in kraus)


def pauli_channel(eps, k):
    """Kraus set of the k-qubit depolarising channel with total error eps."""
    paulis = [reduce(np.kron, [PAULI[c] for c in s]) for s in product("IXYZ", repeat=k)]
    return [np.sqrt(1 - eps) * paulis[0]] + [np.sqrt(eps / (4**k - 1)) * p for p in paulis[1:]]


def mixed_circuit():
    c = UnifiedCircuit(n_qubits=3)
    c.add_gate("RX", 2, parameters={"angle": 0.4}).add_gate("CNOT", [2, 0]).add_gate("H", 1)
    c.add_gate("CZ", [1, 2]).add_gate("RZ", 0, parameters={"angle": -1.2})
    return c


class Recorder:
    def __init__(self, fn=lambda c: 1.0):
        self.fn, self.circuits = fn, []

    def __call__(self, circuit):
        self.circuits.append(circuit)
        return self.fn(circuit)


# ------------------------------------------------------------------ decomposition


@pytest.mark.parametrize(
    "gate,k,eps",
    [
        (GateType.H, 1, 0.001),
        (GateType.RX, 1, 0.2),
        (GateType.CNOT, 2, 0.01),
        (GateType.SWAP, 2, 0.3),
        (GateType.CCX, 3, 0.05),
    ],
)
def test_mixture_reproduces_the_ideal_gate(gate, k, eps):
    key = "single_qubit_error_rate" if k == 1 else "two_qubit_error_rate"
    pec = ProbabilisticErrorCanceller({key: eps})
    dec = pec.decompose_noisy_gate(gate, k)
    assert isinstance(dec, QuasiProbabilityDecomposition)
    assert len(dec.operations) == len(dec.coefficients) == 4**k
    assert sum(dec.coefficients) == pytest.approx(1.0)
    assert dec.sampling_overhead == pytest.approx(sum(abs(a) for a in dec.coefficients))
    if k <= 2:  # the library's own depolarising channel, error_rate scaled as it scales it
        noise = DepolarizingNoise(NoiseParameters(error_rate=eps if k == 1 else eps / 10))
        kraus = noise.get_kraus_operators(gate)
    else:
        kraus = pauli_channel(eps, k)
    d = superop([np.asarray(x) for x in kraus])
    u0 = np.asarray(engine.unitary(dec.operations[0]))
    total = np.zeros_like(d)
    for op, alpha in zip(dec.operations, dec.coefficients):
        p = np.asarray(engine.unitary(op)) @ u0.conj().T  # the correction applied after the gate
        total += alpha * superop([p]) @ d @ superop([u0])
    np.testing.assert_allclose(total, superop([u0]), atol=1e-12)


def test_default_model_and_zero_rate():
    pec = ProbabilisticErrorCanceller({})
    assert pec.noise_model == {"type": "depolarizing", "single_qubit_error_rate": 0.001, "two_qubit_error_rate": 0.01}
    assert pec.noise_model is not ProbabilisticErrorCanceller().noise_model
    assert (pec.max_overhead, pec.n_samples) == (10.0, 1000)
    assert isinstance(pec.rng, np.random.RandomState)
    dec = ProbabilisticErrorCanceller({"single_qubit_error_rate": 0}).decompose_noisy_gate(GateType.X)
    assert dec.coefficients == [1.0, 0.0, 0.0, 0.0] and dec.sampling_overhead == 1.0
    model = {"single_qubit_error_rate": 0.0, "two_qubit_error_rate": 0.1, "type": "mine", "extra": [1]}
    assert ProbabilisticErrorCanceller(model).noise_model is model


@pytest.mark.parametrize(
    "model,k,match",
    [
        ({"single_qubit_error_rate": -0.01}, 1, "-0.01"),
        ({"single_qubit_error_rate": 0.75}, 1, "0.75"),
        ({"single_qubit_error_rate": 1.0}, 1, "1.0"),
        ({"two_qubit_error_rate": 0.9375}, 2, "0.9375"),
        ({"two_qubit_error_rate": float("nan")}, 2, "nan"),
    ],
)
def test_rates_without_an_inverse_are_refused(model, k, match):
    with pytest.raises(ValueError, match=match):
        ProbabilisticErrorCanceller(model).decompose_noisy_gate(GateType.CNOT if k == 2 else GateType.X, k)


def test_decomposition_failures():
    pec = ProbabilisticErrorCanceller({"single_qubit_error_rate": 0.01})
    with pytest.raises(KeyError, match="two_qubit_error_rate"):
        pec.decompose_noisy_gate(GateType.CNOT, 2)
    rec = Recorder()
    with pytest.raises(KeyError, match="two_qubit_error_rate"):
        pec.mitigate_circuit(bell_circuit(), rec)
    assert rec.circuits == []
    with pytest.raises(ValueError, match="Circuit must have at least 1 qubit"):
        ProbabilisticErrorCanceller().decompose_noisy_gate(GateType.X, 0)
    with pytest.raises(ValueError, match="qubits"):
        ProbabilisticErrorCanceller().decompose_noisy_gate(GateType.X, 40)
    with pytest.raises(ValueError, match="requires exactly 1 target"):
        ProbabilisticErrorCanceller().decompose_noisy_gate(GateType.X, 2)


@pytest.mark.parametrize("max_overhead", [1.3, 0.1 + 0.2])
def test_overhead_warnings(caplog, max_overhead):
    caplog.set_level(logging.INFO, LOGGER)
    pec = ProbabilisticErrorCanceller(
        {"single_qubit_error_rate": 0.2, "two_qubit_error_rate": 0.2}, max_overhead=max_overhead, n_samples=2, seed=0
    )
    dec = pec.decompose_noisy_gate(GateType.X)
    c = UnifiedCircuit(n_qubits=1)
    c.add_gate("X", 0).add_gate("X", 0)
    pec.mitigate_circuit(c, Recorder())
    total = dec.sampling_overhead**2
    assert (
        f"Sampling overhead {dec.sampling_overhead:.2f} exceeds max {max_overhead!r}. Consider using ZNE or reducing error rate."
        in caplog.messages
    )
    assert f"Total sampling overhead: {total:.2f}x" in caplog.messages
    assert (
        f"Circuit overhead {total:.2f} exceeds max {max_overhead!r}. Results may have high variance." in caplog.messages
    )


# ------------------------------------------------------------------ sampling


def expected_gates(circuit, indices):
    """The gates a draw should produce: the original gate, then the Pauli
    correction of the drawn index on the gate's own qubits."""
    out = []
    for gate, idx in zip(circuit.gates, indices):
        out.append(gate)
        k = len(gate.targets)
        for pos, q in enumerate(gate.targets):
            digit = (idx >> (2 * (k - 1 - pos))) & 3
            if digit:
                out.append(("XYZ"[digit - 1], [q]))
    return out


def reference_draws(model, seed, circuit, n_samples):
    """The draw loop written plainly: one RandomState.choice per gate per sample."""
    pec = ProbabilisticErrorCanceller(model)
    decs = [pec.decompose_noisy_gate(g.gate_type, len(g.targets)) for g in circuit.gates]
    rng = np.random.RandomState(seed)
    draws = []
    for _ in range(n_samples):
        idx, weight = [], 1.0
        for d in decs:
            c = np.array(d.coefficients)
            i = rng.choice(len(d.operations), p=np.abs(c) / np.sum(np.abs(c)))
            idx.append(int(i))
            weight *= float(np.sign(c[i]) * d.sampling_overhead)
        draws.append((idx, weight))
    return draws


@pytest.mark.parametrize("override", [False, True])
def test_draws_follow_the_generator_and_land_on_the_gates_qubits(override):
    model = {"single_qubit_error_rate": 0.1, "two_qubit_error_rate": 0.3}
    circuit = mixed_circuit()
    ref = reference_draws(model, 11, circuit, 40)

    cls = ProbabilisticErrorCanceller
    if override:

        class Spy(ProbabilisticErrorCanceller):
            def sample_from_decomposition(self, decomposition):
                return super().sample_from_decomposition(decomposition)

        cls = Spy
    rec = Recorder(lambda c: 2.0)
    result = cls(model, n_samples=40, seed=11).mitigate_circuit(circuit, rec)
    assert len(rec.circuits) == 41 and rec.circuits[-1] is circuit
    assert any(any(i for i in idx) for idx, _ in ref)  # some corrections were drawn
    for sampled, (idx, _) in zip(rec.circuits, ref):
        assert sampled.n_qubits == 3
        want = expected_gates(circuit, idx)
        assert len(sampled.gates) == len(want)
        for got, exp in zip(sampled.gates, want):
            if isinstance(exp, tuple):
                assert (got.gate_type.value, got.targets) == exp
            else:
                assert got is exp  # the caller's gate, with its angle and qubits
    weights = np.array([w for _, w in ref])
    assert np.allclose(np.abs(weights), result.sampling_overhead)
    assert result.mitigated_value == pytest.approx(2.0 * weights.mean(), rel=1e-12)
    assert result.variance == pytest.approx(np.var(2.0 * weights), rel=1e-9, abs=1e-15)
    assert result.raw_value == 2.0 and result.n_samples_used == 40


def test_sample_from_decomposition():
    pec = ProbabilisticErrorCanceller({"single_qubit_error_rate": 0.2}, seed=5)
    dec = pec.decompose_noisy_gate(GateType.H)
    rng = np.random.RandomState(5)
    c = np.array(dec.coefficients)
    for _ in range(20):
        op, weight = pec.sample_from_decomposition(dec)
        i = rng.choice(4, p=np.abs(c) / np.abs(c).sum())
        assert op is dec.operations[i]
        assert weight == np.sign(c[i]) * dec.sampling_overhead


def test_same_seed_same_result_and_generator_advances():
    circuit = rotation_circuit()
    ex = lambda c: float(len(c.gates))
    a, b = create_pec_mitigator(n_samples=200, seed=4), create_pec_mitigator(n_samples=200, seed=4)
    ra, rb = a.mitigate_circuit(circuit, ex), b.mitigate_circuit(circuit, ex)
    assert ra == rb
    state = np.random.get_state()[1].copy()
    again = a.mitigate_circuit(circuit, ex)
    assert again.mitigated_value != ra.mitigated_value
    assert np.array_equal(np.random.get_state()[1], state)  # the global generator is never touched


def test_empty_circuit_and_metadata():
    rec = Recorder(lambda c: 0.25)
    pec = ProbabilisticErrorCanceller(n_samples=3, seed=1)
    c = UnifiedCircuit(n_qubits=2)
    result = pec.mitigate(c, rec, {"n_gates": 7, "tag": "x"})
    assert isinstance(result, PECResult)
    assert [len(x.gates) for x in rec.circuits] == [0, 0, 0, 0] and rec.circuits[-1] is c
    assert (result.mitigated_value, result.raw_value, result.sampling_overhead, result.variance) == (
        0.25,
        0.25,
        1.0,
        0.0,
    )
    assert result.metadata == {"n_gates": 7, "noise_model": pec.noise_model, "tag": "x"}
    assert result.metadata["noise_model"] is pec.noise_model
    assert pec.mitigate(c, rec).metadata["n_gates"] == 0


def test_argument_and_executor_errors():
    with pytest.raises(ValueError, match="n_samples"):
        ProbabilisticErrorCanceller(n_samples=0)
    with pytest.raises(ValueError, match="initial_samples"):
        AdaptivePEC(initial_samples=-3)
    with pytest.raises(TypeError, match="noise_model"):
        ProbabilisticErrorCanceller([("single_qubit_error_rate", 0.1)])
    with pytest.raises(TypeError, match="seed"):
        ProbabilisticErrorCanceller(seed="7")
    with pytest.raises(TypeError, match="metadata"):
        ProbabilisticErrorCanceller().mitigate(bell_circuit(), Recorder(), [])
    assert ProbabilisticErrorCanceller(n_samples=12.9).n_samples == 12
    pec = ProbabilisticErrorCanceller(n_samples=3)
    pec.n_samples = 0
    with pytest.raises(ValueError, match="n_samples"):
        pec.mitigate_circuit(bell_circuit(), Recorder())

    def boom(circuit):
        raise RuntimeError("executor down")

    with pytest.raises(RuntimeError, match="executor down"):
        ProbabilisticErrorCanceller(n_samples=3).mitigate_circuit(bell_circuit(), boom)


# ------------------------------------------------------------------ adaptive


def test_adaptive_batches_double_up_to_the_maximum(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    c = UnifiedCircuit(n_qubits=1)
    values = iter(range(20000))
    rec = Recorder(lambda circuit: float(next(values) % 7) * 10)
    pec = AdaptivePEC(seed=0)
    result = pec.mitigate_circuit(c, rec)
    added = [m for m in caplog.messages if m.startswith("Added ")]
    assert [int(m.split()[1]) for m in added] == [100, 200, 400, 800, 1600, 3200, 3600]
    assert added[-1] == "Added 3600 samples, total: 10000"
    assert result.n_samples_used == 10000 and pec.n_samples == 3600 and len(rec.circuits) == 10008

    # Pooled mean over every sample; variance the count-weighted mean of batch variances.
    batches, current = [], []
    for i, circuit in enumerate(rec.circuits):
        if circuit is c:
            batches.append(current)
            current = []
        else:
            current.append(float(i % 7) * 10)
    assert [len(b) for b in batches] == [100, 100, 200, 400, 800, 1600, 3200, 3600]
    assert result.mitigated_value == pytest.approx(np.mean(sum(batches, [])))
    assert result.variance == pytest.approx(sum(len(b) * np.var(b) for b in batches) / 10000)
    assert result.raw_value == float(100 % 7) * 10


def test_adaptive_stops_at_target_precision(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    rec = Recorder(lambda c: 0.5)
    pec = AdaptivePEC(seed=0)
    result = pec.mitigate_circuit(UnifiedCircuit(n_qubits=2), rec)
    assert "Target precision reached with 100 samples" in caplog.messages
    assert result.n_samples_used == 100 and len(rec.circuits) == 101 and pec.n_samples == 100


@pytest.mark.parametrize(
    "n,adaptive,first,maximum,batches",
    [
        (5000, True, 100, 5000, [100, 200, 400, 800, 1600, 1800]),
        (50, True, 50, 50, []),
        (300, False, 300, None, []),
    ],
)
def test_factory(caplog, n, adaptive, first, maximum, batches):
    caplog.set_level(logging.DEBUG, LOGGER)
    pec = create_pec_mitigator({"single_qubit_error_rate": 0.01}, 3.0, n, adaptive, 9)
    assert type(pec) is (AdaptivePEC if adaptive else ProbabilisticErrorCanceller)
    assert pec.n_samples == first and pec.max_overhead == 3.0
    if adaptive:
        assert pec.max_samples == maximum and pec.target_precision == 0.01
    flip = iter(range(100000))
    result = pec.mitigate_circuit(UnifiedCircuit(n_qubits=1), lambda c: float(next(flip) % 2) * 10)
    assert [int(m.split()[1]) for m in caplog.messages if m.startswith("Added ")] == batches
    assert result.n_samples_used == (maximum or n)


# ------------------------------------------------------------------ on a noisy executor


@pytest.mark.parametrize("make,observable", [(bell_circuit, "ZZ"), (rotation_circuit, "ZIZI")])
def test_pec_moves_a_depolarised_value_toward_the_exact_one(make, observable):
    circuit = make()
    exact = exact_executor(observable)(circuit)
    rate = 0.01
    noisy = DensityExecutor(DepolarizingNoise(NoiseParameters(error_rate=rate)), observable)
    pec = create_pec_mitigator(
        {"single_qubit_error_rate": rate, "two_qubit_error_rate": 10 * rate}, n_samples=1500, seed=2024
    )
    result = pec.mitigate_circuit(circuit, noisy)
    raw_error = abs(result.raw_value - exact)
    std_error = np.sqrt(result.variance / result.n_samples_used)
    assert raw_error > 0.05
    assert abs(result.mitigated_value - exact) < min(0.5 * raw_error, 4 * std_error + 0.01)
