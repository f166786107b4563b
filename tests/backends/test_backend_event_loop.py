"""The mock backend keeps the event loop free: its engine work runs in the
loop's executor and stops at its next check once the caller gives up."""

import asyncio
import os
import time

import pytest
from support.interrupt import run_and_interrupt
from support.loop import Ticker, abandon

from lumora import _engine as E
from lumora.backends.backend_manager import MockQuantumBackend
from lumora.core import GateType, UnifiedCircuit


def slow_circuit(n_qubits=22, layers=400):
    """Tens of seconds of engine work (entangling layers defeat gate fusion)."""
    c = UnifiedCircuit(n_qubits)
    for _ in range(layers):
        for q in range(n_qubits):
            c.add_gate(GateType.RX, q, parameters={"angle": 0.3})
        c.add_entangling_layer(GateType.CNOT, "circular")
    return c


@pytest.mark.parametrize("give_up", ["wait_for", "cancel"])
def test_wait_for_and_cancel_stop_a_long_simulation(give_up):
    backend = MockQuantumBackend(max_qubits=22)
    circuit = slow_circuit()

    async def main():
        ticks = Ticker(0.02).start()
        start = time.monotonic()
        await abandon(lambda: backend.execute_circuit(circuit, shots=10), give_up, 0.3)
        elapsed = time.monotonic() - start
        ticks.stop()
        return elapsed, ticks.count

    start = time.monotonic()
    elapsed, ticks = asyncio.run(main())
    # asyncio.run returns once the executor's threads are done: the engine stopped too.
    assert elapsed < 5 and time.monotonic() - start < 5
    assert ticks >= 5  # the loop kept running other tasks meanwhile


def test_execute_circuit_result_unchanged_through_the_executor():
    backend = MockQuantumBackend()
    c = UnifiedCircuit(2).add_gate(GateType.X, 0)

    async def main():
        return await asyncio.gather(*(backend.execute_circuit(c, shots=50) for _ in range(4)))

    for r in asyncio.run(main()):
        assert r.counts == {"10": 50} and r.total_shots == 50


def test_mock_enforces_its_advertised_max_shots():
    backend = MockQuantumBackend()
    limit = backend.get_capabilities().max_shots
    c = UnifiedCircuit(1)
    assert backend.execute(c, shots=limit).total_shots == limit
    with pytest.raises(ValueError, match=f"{limit + 1} shots requested but mock_simulator supports at most {limit}"):
        backend.execute(c, shots=limit + 1)
    with pytest.raises(ValueError, match="at most"):
        asyncio.run(backend.execute_circuit(c, shots=2**62))


def test_engine_refuses_what_it_cannot_allocate_before_allocating():
    with pytest.raises(
        MemoryError,
        match=r"state of 40 qubits needs 17592186044416 bytes, more than the machine's total memory of \d+ bytes",
    ):
        E.simulate(UnifiedCircuit(40))
    with pytest.raises(ValueError, match=r"^shots must be between 0 and 100000000, got 1152921504606846976$"):
        E.sample(UnifiedCircuit(1), 2**60)


def test_ctrl_c_stops_a_simulation_running_in_the_executor():
    script = (
        "import asyncio, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "from test_backend_event_loop import slow_circuit\n"
        "from lumora.backends.backend_manager import MockQuantumBackend\n"
        "c = slow_circuit()\n"
        "print('ready', flush=True)\n"
        "try:\n"
        "    asyncio.run(MockQuantumBackend(max_qubits=22).execute_circuit(c, shots=10))\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', flush=True)\n"
    )
    out, seconds = run_and_interrupt(script, os.path.dirname(__file__), delay=0.4, timeout=20)
    assert "interrupted" in out
    assert seconds < 5  # the whole simulation takes tens of seconds
