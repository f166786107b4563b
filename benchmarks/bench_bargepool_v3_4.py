"""bargepool_v3_4: execute_batch of 50 circuits against the local IonQ service,
divided by fanburst's client driven directly (submit_batch + get_results_parallel)
with the same compiled circuits: the manager's own overhead. Best of N, runs
alternated; the service runs in this process (tests/support/ionq_service.py).

    PYTHONPATH=<stage>:tests python benchmarks/bench_bargepool_v3_4.py
"""

import asyncio
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from support.ionq_service import IonQJobService  # noqa: E402

from lumora.ml.bargepool_v3_4 import CircuitBatchManagerV34  # noqa: E402
from lumora.ml.fanburst import IonQConcurrentClient  # noqa: E402
from lumora.ml.pulsewright import IonQNativeGateCompiler  # noqa: E402

N = 50
REPEATS = int(os.environ.get("BENCH_REPEATS", "7"))


def circuit(i):
    return {
        "qubits": 4,
        "circuit": [
            {"gate": "h", "target": 0},
            {"gate": "ry", "target": 1, "rotation": 0.01 * i},
            {"gate": "cnot", "control": 0, "target": 1},
            {"gate": "rz", "target": 2, "rotation": 1.2},
            {"gate": "cnot", "control": 2, "target": 3},
        ],
    }


async def run_manager(service, circuits, compile_flag):
    m = CircuitBatchManagerV34(service.api_key)
    m.batch_client.base_url = service.api_url
    async with m:
        t0 = time.perf_counter()
        out = await m.execute_batch(circuits, shots=100, compile_to_native=compile_flag)
        dt = time.perf_counter() - t0
    assert len(out) == N and all(r["status"] == "completed" for r in out)
    return dt


async def run_client(service, compiled):
    async with IonQConcurrentClient(service.api_key, base_url=service.api_url) as c:
        t0 = time.perf_counter()
        ids = await c.submit_batch(compiled, target="simulator", shots=100, name_prefix="batch")
        out = await c.get_results_parallel(ids)
        dt = time.perf_counter() - t0
    assert len(out) == N
    return dt


def main():
    service = IonQJobService(seed=1).start()
    try:
        circuits = [circuit(i) for i in range(N)]
        compiler = IonQNativeGateCompiler(optimize_depth=True, optimize_fidelity=True)
        compiled = [compiler.compile_circuit(c) for c in circuits]
        times = {"manager (pre-compiled)": [], "manager (compiling)": [], "client": []}
        for _ in range(REPEATS):
            service.reset()
            times["client"].append(asyncio.run(run_client(service, compiled)))
            service.reset()
            times["manager (pre-compiled)"].append(asyncio.run(run_manager(service, compiled, False)))
            service.reset()
            times["manager (compiling)"].append(asyncio.run(run_manager(service, circuits, True)))
        best = {k: min(v) for k, v in times.items()}
        for k, v in best.items():
            print(f"{k:24s} {v * 1e3:8.1f} ms")
        print(f"ratio manager/client, same compiled circuits: {best['manager (pre-compiled)'] / best['client']:.2f}")
        print(f"ratio manager compiling/client:              {best['manager (compiling)'] / best['client']:.2f}")
    finally:
        service.stop()


if __name__ == "__main__":
    main()
