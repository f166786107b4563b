"""hoardnet: circuit key plus a compiled-level get/put on circuits of 10^4 gates,
against a plain-Python reference (OrderedDict + hashlib.sha256 over the same
key text). Prints the ratio lumora / reference (best of N)."""

import hashlib
import os
import sys
import time
from collections import OrderedDict

from lumora.backends.quantum_backend_interface import CircuitBuilder
from lumora.ml.hoardnet import QuantumCircuitCache

N_GATES = 10_000
REPEATS = int(os.environ.get("BENCH_REPEATS", "7"))


def build(seed):
    b = CircuitBuilder(10)
    for i in range(N_GATES // 2):
        b.rx(i % 10, 0.001 * (i + seed))
        b.cnot(i % 10, (i + 1) % 10)
    return b.build()


class Reference:
    def __init__(self, max_compiled=1000):
        self._compiled = OrderedDict()
        self._max = max_compiled
        self.hits = self.misses = 0

    def _text(self, circuit, backend):
        parts = []
        for g in circuit.gates:
            t = f"{g.gate_type.value}_{','.join(str(q) for q in g.qubits)}"
            if g.parameters:
                t += "(" + ",".join(f"{k}={v!r}" for k, v in g.parameters.items()) + ")"
            parts.append(t)
        return f"{circuit.n_qubits}_{len(circuit.gates)}_" + "_".join(parts) + "_" + backend

    def _circuit_hash(self, circuit, backend=""):
        return hashlib.sha256(self._text(circuit, backend).encode("utf-8")).hexdigest()[:16]

    def get_compiled_circuit(self, circuit, backend):
        key = self._circuit_hash(circuit, backend)
        if key in self._compiled:
            self.hits += 1
            self._compiled.move_to_end(key)
            return self._compiled[key]
        self.misses += 1
        return None

    def cache_compiled_circuit(self, circuit, backend, compiled):
        key = self._circuit_hash(circuit, backend)
        if key not in self._compiled and len(self._compiled) >= self._max:
            self._compiled.popitem(last=False)
        self._compiled[key] = compiled


def run(cache, circuits):
    for c in circuits:
        cache._circuit_hash(c, "sim")
        if cache.get_compiled_circuit(c, "sim") is None:
            cache.cache_compiled_circuit(c, "sim", c)
        cache.get_compiled_circuit(c, "sim")


def best(make, circuits):
    times = []
    for _ in range(REPEATS):
        cache = make()
        t0 = time.perf_counter()
        run(cache, circuits)
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    circuits = [build(s) for s in range(4)]
    ref = Reference()
    assert all(ref._circuit_hash(c, "sim") == QuantumCircuitCache()._circuit_hash(c, "sim") for c in circuits)
    t_lumora = best(QuantumCircuitCache, circuits)
    t_ref = best(Reference, circuits)
    print(
        f"key + get/put, {len(circuits)} circuits of {N_GATES} gates: lumora {t_lumora * 1e3:.1f} ms, "
        f"reference {t_ref * 1e3:.1f} ms, ratio {t_lumora / t_ref:.2f}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
