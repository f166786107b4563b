"""Compile a small circuit to IonQ's native gates (GPI, GPI2, MS) and show the result.

    python examples/pulsewright_demo.py

The result is printed; the compiler's own log lines go to standard error. The compiler's "6 → 20 gates (-233.3% reduction)"
and the statistics' "Gate reduction: -233.3%" are (input − native) / input × 100: negative
because the native decompositions add gates, as they usually do. Native phases and angles are
in radians; IonQ's native JSON takes turns, converted by IonQConcurrentClient at the wire.
"""

import logging
from typing import Any

from lumora.ml.pulsewright import IonQNativeGateCompiler

logging.basicConfig(level=logging.INFO)

circuit: dict[str, Any] = {
    "qubits": 4,
    "circuit": [
        {"gate": "h", "target": 0},
        {"gate": "ry", "target": 1, "rotation": 0.5},
        {"gate": "rz", "target": 2, "rotation": 1.2},
        {"gate": "cnot", "control": 0, "target": 1},
        {"gate": "cnot", "control": 1, "target": 2},
        {"gate": "ry", "target": 3, "rotation": -0.8},
    ],
}

compiler = IonQNativeGateCompiler(optimize_depth=True, optimize_fidelity=True)

print("Original circuit:")
print(f"  Gates: {len(circuit['circuit'])}")

native = compiler.compile_circuit(circuit)

print("Native circuit:")
print(f"  Gates: {len(native['circuit'])}")
print("Native gates:")
for i, gate in enumerate(native["circuit"]):
    print(f"  {i}: {gate}")

stats = compiler.get_stats()
print("Compilation statistics:")
print(f"  Gate reduction: {stats['avg_reduction_pct']:.1f}%")
print(f"  Compilation time: {stats['avg_compilation_time_ms']:.2f}ms per gate")
