"""Analysis: structure of a GHZ circuit (depth, entangling gates, parallelism), its
training metrics given its state (entanglement entropy 1 bit), a resource and cost
estimate on the IonQ hardware model, and a per-gate profile.

    python examples/analysis.py
"""

import numpy as np

from lumora.analysis import analyze_circuit_structure, compute_all_quantum_metrics, estimate_resources
from lumora.core import GateType, UnifiedCircuit
from lumora.profiling import profile_circuit


def main() -> None:
    ghz = UnifiedCircuit(3).add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1]).add_gate(GateType.CNOT, [1, 2])
    structure = analyze_circuit_structure(ghz)
    print({k: structure[k] for k in ("total_gates", "entangling_gates", "critical_path_length", "parallel_layers")})

    state = np.zeros(8, dtype=complex)
    state[0] = state[7] = 1 / np.sqrt(2)
    metrics = compute_all_quantum_metrics(ghz, state)
    print(
        f"entanglement entropy {metrics['entanglement_entropy']:.4f} bits, "
        f"expressibility {metrics['expressibility']:.4f}"
    )

    estimate = estimate_resources(ghz, "ionq", 1000)
    print(
        "IonQ estimate:",
        estimate["hardware_compatibility"]["compatible"],
        f"error rate {estimate['error_rate']:.4f}, cost {estimate['cost_estimate']}",
    )

    profile = profile_circuit(ghz)
    print(
        "profile:", profile.n_gates, "gates, depth", profile.depth, {g.value: n for g, n in profile.gate_counts.items()}
    )


if __name__ == "__main__":
    main()
