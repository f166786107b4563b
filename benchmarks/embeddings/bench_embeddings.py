"""Feature-map and amplitude-encoding speed against Qiskit and PennyLane, one thread.

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 RAYON_NUM_THREADS=1 \
        python benchmarks/embeddings/bench_embeddings.py [samples] [sizes...]

Prints seconds (best of 3) and the ratio lumora / peer (below 1.0: lumora is faster).
1. ZZFeatureMap(16).encode (reps 2, full, 408 gates) on `samples` random vectors against a
   Qiskit QuantumCircuit with the same gates over a ParameterVector, assign_parameters per sample.
2. AmplitudeEncoding().encode of 2^k random complex amplitudes against Qiskit's StatePreparation
   transpiled to cx/rx/ry/rz (Qiskit 2.6 cannot translate it to cx/ry/rz alone) and
   PennyLane's MottonenStatePreparation decomposition; at 2^12 all three circuits are checked
   for fidelity 1 on lumora's engine.
"""

import os
import sys
import time

for var in ("LUMORA_NUM_THREADS", "OMP_NUM_THREADS", "RAYON_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402
import pennylane as qml  # noqa: E402
from qiskit import QuantumCircuit, transpile  # noqa: E402
from qiskit.circuit import ParameterVector  # noqa: E402
from qiskit.circuit.library import StatePreparation  # noqa: E402

from lumora import _engine  # noqa: E402
from lumora.core import UnifiedCircuit  # noqa: E402
from lumora.embeddings import AmplitudeEncoding, ZZFeatureMap  # noqa: E402


def best(f, repeat=3):
    times = []
    out = None
    for _ in range(repeat):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return min(times), out


def zz_qiskit(n):
    x = ParameterVector("x", n)
    qc = QuantumCircuit(n)
    for i in range(n):
        qc.h(i)
    pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]
    for rep in range(2):
        for i in range(n):
            qc.rz(2 * x[i], i)
        if rep == 0:
            for i, j in pairs:
                qc.cx(i, j)
                qc.rz(2 * ((np.pi - x[i]) * (np.pi - x[j])), j)
                qc.cx(i, j)
    return qc, x


def bench_zz(samples):
    n = 16
    data = np.random.default_rng(0).uniform(0, np.pi, (samples, n))
    fmap = ZZFeatureMap(n)
    assert len(fmap.encode(data[0]).gates) == 408
    qc, x = zz_qiskit(n)
    assert qc.size() == 408

    def ours_each():
        for row in data:
            fmap.encode(row)

    def qiskit_each():
        for row in data:
            qc.assign_parameters({x: row})

    # Each circuit used and released before the next, as a kernel does.
    t_ours, _ = best(ours_each)
    t_qk, _ = best(qiskit_each)
    print(
        f"ZZFeatureMap(16) x {samples}, one at a time: lumora {t_ours:.3f} s, qiskit {t_qk:.3f} s, "
        f"ratio {t_ours / t_qk:.2f}"
    )
    # All circuits kept: the interpreter's cyclic collector then scans the growing set of gate
    # objects, which Qiskit's circuits (held in Rust) do not have.
    t_ours, _ = best(lambda: [fmap.encode(row) for row in data])
    t_qk, _ = best(lambda: [qc.assign_parameters({x: row}) for row in data])
    print(
        f"ZZFeatureMap(16) x {samples}, all kept: lumora {t_ours:.3f} s, qiskit {t_qk:.3f} s, ratio {t_ours / t_qk:.2f}"
    )


def from_qiskit(qc):
    n = qc.num_qubits
    c = UnifiedCircuit(n_qubits=n)
    for inst in qc.data:
        name = inst.operation.name
        qs = [n - 1 - qc.find_bit(q).index for q in inst.qubits]  # Qiskit's qubit 0 is the least significant bit
        if name == "cx":
            c.add_gate("CNOT", qs)
        elif name in ("rx", "ry", "rz"):
            c.add_gate(name.upper(), qs, parameters={"angle": float(inst.operation.params[0])})
        else:
            raise ValueError(name)
    return c


def from_pennylane(ops, n):
    c = UnifiedCircuit(n_qubits=n)
    for op in ops:
        name = type(op).__name__
        wires = [int(w) for w in op.wires]
        if name == "GlobalPhase":
            continue
        if name == "CNOT":
            c.add_gate("CNOT", wires)
        elif name in ("RY", "RZ"):
            c.add_gate(name, wires, parameters={"angle": float(op.parameters[0])})
        else:
            raise ValueError(name)
    return c


def fid(circuit, v):
    return abs(np.vdot(v, np.asarray(_engine.simulate(circuit)))) ** 2


def bench_amplitude(k):
    rng = np.random.default_rng(k)
    v = rng.normal(size=2**k) + 1j * rng.normal(size=2**k)
    v /= np.linalg.norm(v)
    enc = AmplitudeEncoding()
    t_ours, ours = best(lambda: enc.encode(v))

    def qiskit():
        qc = QuantumCircuit(k)
        qc.append(StatePreparation(v), range(k))
        return transpile(qc, basis_gates=["cx", "rx", "ry", "rz"], optimization_level=0)

    t_qk, qk = best(qiskit, repeat=1 if k > 14 else 3)
    t_pl, pl = best(
        lambda: qml.MottonenStatePreparation.compute_decomposition(v, wires=range(k)), repeat=1 if k > 14 else 3
    )
    faster = min(t_qk, t_pl)
    print(
        f"amplitude 2^{k}: lumora {t_ours:.3f} s ({len(ours.gates)} gates), qiskit {t_qk:.3f} s ({qk.size()} ops), "
        f"pennylane {t_pl:.3f} s ({len(pl)} ops), ratio to faster {t_ours / faster:.3f}"
    )
    if k == 12:
        print(
            f"  fidelity on the engine: lumora {fid(ours, v):.12f}, qiskit {fid(from_qiskit(qk), v):.12f}, "
            f"pennylane {fid(from_pennylane(pl, k), v):.12f}"
        )


if __name__ == "__main__":
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    sizes = [int(s) for s in sys.argv[2:]] or [12, 16]
    bench_zz(samples)
    for k in sizes:
        bench_amplitude(k)
