"""Error-mitigation overhead, one thread, best of N runs (seconds).

(a) PEC: 10,000 samples of a 100-gate circuit with a constant executor, so only
    the library's draws and circuit assembly are timed, against a plain
    NumPy/Python loop of the same draws (one RandomState.choice per gate per
    sample, the same decompositions, the same circuits built).
(b) Folding a 10^4-gate circuit at factor 3: ZeroNoiseExtrapolator.amplify_noise
    against PennyLane's qml.noise.fold_global on a QuantumScript of the same gates.

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 python benchmarks/mitigation/bench_mitigation.py [repeats]
"""

import os
import random
import sys
import time

os.environ.setdefault("LUMORA_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pennylane as qml  # noqa: E402

from lumora.core import Gate, UnifiedCircuit  # noqa: E402
from lumora.mitigation.hushreach import ZeroNoiseExtrapolator  # noqa: E402
from lumora.mitigation.oddsmend import ProbabilisticErrorCanceller  # noqa: E402

N_QUBITS = 8
KINDS = ["H", "X", "Y", "Z", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"]


def random_gates(rng, count):
    """The same random gates as lumora Gates and PennyLane operations."""
    gates, ops = [], []
    pl = {
        "H": qml.Hadamard,
        "X": qml.PauliX,
        "Y": qml.PauliY,
        "Z": qml.PauliZ,
        "RX": qml.RX,
        "RY": qml.RY,
        "RZ": qml.RZ,
        "CNOT": qml.CNOT,
        "CZ": qml.CZ,
        "SWAP": qml.SWAP,
    }
    for _ in range(count):
        kind = rng.choice(KINDS)
        a, b = rng.sample(range(N_QUBITS), 2)
        if kind in ("RX", "RY", "RZ"):
            theta = rng.uniform(-3.0, 3.0)
            gates.append(Gate(gate_type=kind, targets=[a], parameters={"angle": theta}))
            ops.append(pl[kind](theta, wires=a))
        elif kind in ("CNOT", "CZ", "SWAP"):
            gates.append(Gate(gate_type=kind, targets=[a, b]))
            ops.append(pl[kind](wires=[a, b]))
        else:
            gates.append(Gate(gate_type=kind, targets=[a]))
            ops.append(pl[kind](wires=a))
    return gates, ops


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return min(times), out


def plain_pec(circuit, model, n_samples, seed, executor, vectorised=False):
    """The same draws written plainly: decompositions once, then one
    RandomState.choice per gate per sample and the sampled circuit built."""
    helper = ProbabilisticErrorCanceller(model)
    rng = np.random.RandomState(seed)
    table = []
    for gate in circuit.gates:
        k = len(gate.targets)
        dec = helper.decompose_noisy_gate(gate.gate_type, k)
        c = np.array(dec.coefficients)
        p = np.abs(c) / np.sum(np.abs(c))
        weights = np.sign(c) * dec.sampling_overhead
        mapped = []
        for op in dec.operations:
            extra = [Gate(gate_type=g.gate_type, targets=[gate.targets[t] for t in g.targets]) for g in op.gates[1:]]
            mapped.append([gate] + extra)
        cdf = p.cumsum()
        cdf /= cdf[-1]
        table.append((len(dec.operations), p, weights, mapped, cdf))
    values = []
    if vectorised:
        # The same uniforms choice would take, one block per sample, and its searchsorted.
        for _ in range(n_samples):
            u = rng.random_sample(len(table))
            sampled = UnifiedCircuit(n_qubits=circuit.n_qubits)
            weight = 1.0
            for (m, p, weights, mapped, cdf), x in zip(table, u):
                idx = int(cdf.searchsorted(x, side="right"))
                sampled.gates.extend(mapped[idx])
                weight *= weights[idx]
            values.append(executor(sampled) * weight)
        arr = np.array(values)
        return float(arr.mean()), float(arr.var())
    for _ in range(n_samples):
        sampled = UnifiedCircuit(n_qubits=circuit.n_qubits)
        weight = 1.0
        for m, p, weights, mapped, _ in table:
            idx = rng.choice(m, p=p)
            sampled.gates.extend(mapped[idx])
            weight *= weights[idx]
        values.append(executor(sampled) * weight)
    arr = np.array(values)
    return float(arr.mean()), float(arr.var())


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    rng = random.Random(2026)

    # (a) PEC
    gates, _ = random_gates(rng, 100)
    circuit = UnifiedCircuit(n_qubits=N_QUBITS)
    circuit.gates.extend(gates)
    model = {"single_qubit_error_rate": 0.01, "two_qubit_error_rate": 0.05}
    executor = lambda c: 1.0  # noqa: E731
    n_samples = 10_000
    t_lib, res = best(
        lambda: ProbabilisticErrorCanceller(model, 1e9, n_samples, 7).mitigate_circuit(circuit, executor), repeats
    )
    t_plain, (mean, var) = best(lambda: plain_pec(circuit, model, n_samples, 7, executor), repeats)
    assert abs(res.mitigated_value - mean) < 1e-9 * max(1.0, abs(mean)), (res.mitigated_value, mean)
    t_vec, (mean_v, _) = best(lambda: plain_pec(circuit, model, n_samples, 7, executor, True), repeats)
    assert abs(res.mitigated_value - mean_v) < 1e-9 * max(1.0, abs(mean_v))
    print(
        f"(a) PEC {n_samples} samples x 100 gates: lumora {t_lib:.3f} s, plain NumPy loop {t_plain:.3f} s, "
        f"ratio {t_lib / t_plain:.3f}; plain loop with block draws + searchsorted {t_vec:.3f} s, "
        f"ratio {t_lib / t_vec:.3f}"
    )

    # (b) folding
    gates, ops = random_gates(rng, 10_000)
    big = UnifiedCircuit(n_qubits=N_QUBITS)
    big.gates.extend(gates)
    tape = qml.tape.QuantumScript(ops, [qml.expval(qml.PauliZ(0))])
    zne = ZeroNoiseExtrapolator()
    t_fold, folded = best(lambda: zne.amplify_noise(big, 3.0), repeats)
    t_pl, (tapes, _) = best(lambda: qml.noise.fold_global(tape, 3), repeats)
    assert len(folded.gates) == 30_000 and len(tapes[0].operations) == 30_000
    print(
        f"(b) fold 10^4 gates at factor 3: lumora {t_fold * 1e3:.2f} ms, PennyLane fold_global "
        f"{t_pl * 1e3:.2f} ms, ratio {t_fold / t_pl:.3f}"
    )


if __name__ == "__main__":
    main()
