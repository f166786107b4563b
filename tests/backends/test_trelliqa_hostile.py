"""IonQHardwareBackend through the real cirq-ionq Service against a hostile
server: job creation is never repeated once the request may have reached
IonQ, the backend's timeout bounds the SDK's requests, answers are capped.
The job adapter of the async runtime (relayne) drives the same backend."""

import asyncio
import time

import pytest

pytest.importorskip("cirq_ionq")

from support.hostile_http import HostileServer  # noqa: E402

from lumora.backends import trelliqa as T  # noqa: E402
from lumora.core import GateType, UnifiedCircuit  # noqa: E402
from lumora.runtime import relayne as R  # noqa: E402

KEY = "S3CRET-k3y-0123456789abcdef"


@pytest.fixture
def hostile(monkeypatch):
    def start(mode):
        srv = HostileServer(mode).__enter__()
        monkeypatch.setenv("CIRQ_IONQ_REMOTE_HOST", srv.url)
        started.append(srv)
        return srv

    started = []
    yield start
    for srv in started:
        srv.__exit__(None, None, None)


def circuit():
    return UnifiedCircuit(1).add_gate(GateType.X, [0])


@pytest.mark.parametrize(
    "mode, text",
    [
        ("s500", "IonQ answered POST /jobs with status 500"),
        ("reset", "POST /jobs failed: .*Connection"),
        ("s503", "gave up after 1 s of retries"),
    ],
)
def test_job_creation_is_not_repeated_after_it_may_have_reached_ionq(hostile, mode, text):
    srv = hostile(mode)
    backend = T.IonQHardwareBackend(KEY, timeout=1, poll_interval=0.1)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=text) as info:
        backend.execute(circuit(), shots=10)
    assert time.monotonic() - start < 10
    assert KEY not in str(info.value)
    if mode == "s503":  # refused without creating anything: tried again within the timeout
        assert srv.posts() > 1
    else:
        assert srv.posts() == 1 and "the job may have been created at IonQ" in str(info.value)


def test_adapter_job_fails_after_one_post(hostile):
    srv = hostile("s500")

    async def main():
        adapter = R.IonQBackendClientAdapter(T.IonQHardwareBackend(KEY, timeout=2, poll_interval=0.1), shots=10)
        job = await adapter.submit_batch([circuit()])
        for _ in range(200):
            if await adapter.get_status(job) != "submitted" and await adapter.get_status(job) != "running":
                break
            await asyncio.sleep(0.05)
        return await adapter.get_status(job)

    assert asyncio.run(main()) == "failed" and srv.posts() == 1


@pytest.mark.parametrize("post, get", [("slowhead", "ok"), ("slowbody", "ok"), ("ok", "slowhead")])
def test_timeout_bounds_the_sdk_requests(hostile, post, get):
    srv = hostile("ok")
    srv.per_method.update(POST=post, GET=get)
    backend = T.IonQHardwareBackend(KEY, timeout=1, poll_interval=0.1)
    start = time.monotonic()
    with pytest.raises((RuntimeError, TimeoutError)):
        backend.execute(circuit(), shots=10)
    assert time.monotonic() - start < 10 and srv.posts() == 1


@pytest.mark.parametrize("mode", ["huge", "hugechunk"])
def test_answers_over_the_cap_are_refused(hostile, mode):
    srv = hostile(mode)
    backend = T.IonQHardwareBackend(KEY, timeout=20, poll_interval=0.1)
    backend.max_response_bytes = 2**20
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=r"larger than the 1 MiB limit \(max_response_bytes\)"):
        backend.execute(circuit(), shots=10)
    assert time.monotonic() - start < 15 and srv.posts() == 1
