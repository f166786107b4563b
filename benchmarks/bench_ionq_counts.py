"""Shot records to counts: the IonQ adapters' conversions against cirq.Result.histogram.

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 python benchmarks/bench_ionq_counts.py [--shots 10000] [--qubits 32]

One cirq.ResultDict holds a shots x qubits int8 array under "result" (as cirq-ionq's
results carry it). Timed on the same object, best of --repeat runs:
  mosslink  CirqIonQBackend._convert_result(result, shots, circuit) -> ExecutionResult
  trapline  IonQQuantumBackend._process_results(result, shots)      -> CircuitResult
  cirq      result.histogram(key="result")                          -> Counter
Two record sets: uniform random bits (every row distinct) and a GHZ-like set (two rows).
Prints milliseconds and the ratio adapter / cirq (below 1.0: the adapter is faster).
"""

from __future__ import annotations

import argparse
import time

import cirq
import numpy as np

from lumora.backends import mosslink, trapline
from lumora.backends.quantum_backend_interface import QuantumCircuit


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times) * 1e3


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--shots", type=int, default=10000)
    p.add_argument("--qubits", type=int, default=32)
    p.add_argument("--repeat", type=int, default=7)
    args = p.parse_args()

    rng = np.random.default_rng(7)
    sets = {
        "uniform": rng.integers(0, 2, size=(args.shots, args.qubits), dtype=np.int8),
        "ghz": np.repeat(rng.integers(0, 2, size=(args.shots, 1), dtype=np.int8), args.qubits, axis=1),
    }
    cirq_backend = mosslink.CirqIonQBackend("benchmark")
    circuit = QuantumCircuit(args.qubits)
    ionq_backend = trapline.IonQQuantumBackend("benchmark")

    print(f"{args.shots} shots x {args.qubits} qubits, best of {args.repeat} (ms)")
    print(f"{'records':8} {'cirq':>8} {'mosslink':>9} {'ratio':>6} {'trapline':>9} {'ratio':>6}")
    for name, rows in sets.items():
        result = cirq.ResultDict(params=cirq.ParamResolver({}), measurements={"result": rows})
        # Same answer: the histogram's big-endian ints are the adapters' bitstrings.
        hist = result.histogram(key="result")
        counts = cirq_backend._convert_result(result, args.shots, circuit).counts
        assert {int(k, 2): v for k, v in counts.items()} == dict(hist)
        assert trapline.IonQQuantumBackend._process_results(ionq_backend, result, args.shots).counts == counts

        t_cirq = best(lambda: result.histogram(key="result"), args.repeat)
        t_moss = best(lambda: cirq_backend._convert_result(result, args.shots, circuit), args.repeat)
        t_trap = best(lambda: ionq_backend._process_results(result, args.shots), args.repeat)
        print(f"{name:8} {t_cirq:8.2f} {t_moss:9.2f} {t_moss / t_cirq:6.3f} {t_trap:9.2f} {t_trap / t_cirq:6.3f}")


if __name__ == "__main__":
    main()
