"""IonQ hardware backends: one Bell circuit through the three ways lumora reaches IonQ's
job service -- the hardware backend (cirq-ionq, compiled to native GPI/GPI2/MS gates),
the asynchronous Cirq adapter, and the concurrent REST client.

    python examples/ionq_backends.py              # local IonQ stand-in on 127.0.0.1
    IONQ_API_KEY=... python examples/ionq_backends.py   # IonQ's cloud simulator

Without IONQ_API_KEY the example starts the local job service of the test suite
(tests/support/ionq_service.py) and points the SDKs at it; it really simulates each job.
"""

import asyncio
import os
import pathlib
import sys

from lumora.backends import CircuitBuilder, CirqIonQBackend, IonQHardwareBackend
from lumora.core import GateType, UnifiedCircuit
from lumora.ml import IonQConcurrentClient

BELL_JSON = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}


def local_service():
    """Start the local IonQ stand-in and point cirq-ionq at it; returns (key, REST URL, service)."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
    from support.ionq_service import IonQJobService

    service = IonQJobService(api_key="local-key").start()
    os.environ["CIRQ_IONQ_REMOTE_HOST"] = service.url
    return service.api_key, service.api_url, service


async def adapter_and_rest(key: str, rest_url: str | None) -> None:
    adapter = CirqIonQBackend(key, "simulator")
    result = await adapter.execute_circuit(CircuitBuilder(2).h(0).cnot(0, 1).build(), 1000)
    print("Cirq adapter:", dict(sorted(result.counts.items())))
    await adapter.close()

    client = IonQConcurrentClient(key, base_url=rest_url) if rest_url else IonQConcurrentClient(key)
    async with client:
        job_ids = await client.submit_batch([BELL_JSON] * 3, shots=1000)
        for job in await client.get_results_parallel(job_ids):
            print(f"REST job {job.status.value}: {dict(sorted(job.measurements.items()))}")


def main() -> None:
    key = os.environ.get("IONQ_API_KEY")
    service = None
    rest_url = None
    if not key:
        key, rest_url, service = local_service()
    try:
        bell = UnifiedCircuit(2).add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1])
        backend = IonQHardwareBackend(key, "simulator", use_native_gates=True)
        result = backend.execute(bell, shots=1000)
        print("hardware backend (native gates):", dict(sorted(result.counts.items())))
        asyncio.run(adapter_and_rest(key, rest_url))
    finally:
        if service is not None:
            service.stop()


if __name__ == "__main__":
    main()
