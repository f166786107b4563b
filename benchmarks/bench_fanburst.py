"""Batch submission and polling: lumora.ml.fanburst against qiskit-ionq, both
talking to the local IonQ job service (tests/support/ionq_service.py) running in
its own process and answering at once.

    python benchmarks/bench_fanburst.py [jobs]

lumora: one `submit_batch` of N Bell circuits, then `get_results_parallel` on the
ids (pool of 5 connections). qiskit-ionq: `backend.run` per circuit, then
`job.result(wait=0.2)` per job. Printed: wall times and lumora / qiskit-ionq.
"""

import asyncio
import logging
import multiprocessing as mp
import os
import sys
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

KEY = "bench-key"


def serve(queue, stop):
    from support.ionq_service import IonQJobService

    service = IonQJobService(api_key=KEY).start()
    queue.put(service.api_url)
    stop.wait()
    service.stop()


def bell_dict():
    return {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}


def run_lumora(url, n):
    from lumora.ml.fanburst import IonQConcurrentClient

    async def main():
        async with IonQConcurrentClient(KEY, base_url=url) as client:
            t0 = time.perf_counter()
            ids = await client.submit_batch([bell_dict() for _ in range(n)])
            results = await client.get_results_parallel(ids)
            elapsed = time.perf_counter() - t0
        assert all(r.status.value == "completed" for r in results), "lumora: a job did not complete"
        return elapsed

    return asyncio.run(main())


def run_qiskit(url, n):
    import qiskit
    from qiskit_ionq import IonQProvider

    os.environ["IONQ_API_URL"] = os.environ["QISKIT_IONQ_API_URL"] = url
    backend = IonQProvider(token=KEY, url=url).get_backend("ionq_simulator")
    qc = qiskit.QuantumCircuit(2, 2)
    qc.h(0)
    qc.cx(0, 1)
    qc.measure([0, 1], [0, 1])
    t0 = time.perf_counter()
    jobs = [backend.run(qc, shots=1000) for _ in range(n)]
    results = [job.result(wait=0.2) for job in jobs]
    elapsed = time.perf_counter() - t0
    assert all(r.success for r in results), "qiskit-ionq: a job did not complete"
    return elapsed


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    logging.disable(logging.INFO)
    warnings.simplefilter("ignore")
    ctx = mp.get_context("spawn")
    queue, stop = ctx.Queue(), ctx.Event()
    server = ctx.Process(target=serve, args=(queue, stop), daemon=True)
    server.start()
    try:
        url = queue.get(timeout=60)
        run_lumora(url, 10)  # warm-up: imports, first connections
        run_qiskit(url, 10)
        lumora = run_lumora(url, n)
        qiskit = run_qiskit(url, n)
    finally:
        stop.set()
        server.join(10)
    print(f"{n} Bell jobs, submit + results, local service in its own process")
    print(f"  lumora.ml.fanburst : {lumora:8.3f} s")
    print(f"  qiskit-ionq        : {qiskit:8.3f} s")
    print(f"  ratio lumora / qiskit-ionq: {lumora / qiskit:.3f}")


if __name__ == "__main__":
    main()
