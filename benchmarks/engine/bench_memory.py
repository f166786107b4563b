"""Peak memory of a simulation, and of sampling from the resulting state, next to
the state's size (Linux: resident set from /proc and ru_maxrss).

    PYTHONPATH=build/<name>/stage python benchmarks/engine/bench_memory.py [QUBITS [SHOTS]]

Each figure comes from a fresh interpreter: the resident set just before the
call is subtracted from the process's peak after it. A 26-qubit state is 1 GiB.
The sampling figure includes the returned dictionary (a str key per distinct
outcome).
"""

import os
import subprocess
import sys

CHILD = r"""
import os, resource, sys
from lumora import _engine as E
from lumora.core import GateType, UnifiedCircuit

mode, n, shots = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
c = UnifiedCircuit(n)
for q in range(n):
    c.add_gate(GateType.H, q)
    c.add_gate(GateType.RY, q, parameters={"angle": 0.3 + 0.01 * q})
for q in range(n - 1):
    c.add_gate(GateType.CNOT, [q, q + 1])
c.add_gate(GateType.SWAP, [0, n - 1])

def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)

state = E.simulate(c) if mode == "sample" else None
before = rss_kb()
if mode == "simulate":
    state = E.simulate(c)
else:
    E.sample(state, shots, seed=1)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(peak - before)
"""


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 26
    shots = int(sys.argv[2]) if len(sys.argv) > 2 else 10**6
    state_kb = 16 * 2**n // 1024
    for mode in ("simulate", "sample"):
        out = subprocess.run(
            [sys.executable, "-c", CHILD, mode, str(n), str(shots)],
            capture_output=True,
            text=True,
            env=dict(os.environ),
        )
        if out.returncode:
            sys.exit(out.stderr)
        extra = int(out.stdout)
        what = f"E.simulate, {n} qubits" if mode == "simulate" else f"E.sample of that state, {shots} shots"
        print(
            f"{what}: peak {extra} KB above the resident set before the call; state {state_kb} KB "
            f"({extra / state_kb:.3f}x)"
        )


if __name__ == "__main__":
    main()
