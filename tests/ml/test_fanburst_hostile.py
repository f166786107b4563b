"""The concurrent IonQ client against a hostile server: a job request that may
have reached IonQ is sent once, the timeout bounds every call, answers are
capped, and every request's errors carry no credential."""

import asyncio
import logging
import time

import aiohttp
import pytest
from support.hostile_http import HostileServer

from lumora.ml import fanburst as F

KEY = "S3CRET-k3y-0123456789abcdef"
BELL = {"qubits": 1, "circuit": [{"gate": "h", "target": 0}]}


def submit(srv, timeout=5.0, cap=None):
    async def main():
        async with F.IonQConcurrentClient(KEY, timeout=timeout, base_url=srv.url + "/v0.4") as c:
            if cap is not None:
                c.max_response_bytes = cap
            return await c.submit_batch([dict(BELL)])

    return asyncio.run(main())


@pytest.mark.parametrize("mode, exc", [("s500", aiohttp.ClientResponseError), ("reset", aiohttp.ClientPayloadError)])
def test_job_request_that_may_have_created_a_job_is_sent_once(caplog, mode, exc):
    with HostileServer(mode) as srv:
        with pytest.raises(exc) as info:
            submit(srv)
        assert srv.posts() == 1
    assert any("batch_0 may have been created at IonQ" in n for n in info.value.__notes__)
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors[0].startswith("Submission not retried, the request may have created a job")


def test_503_is_retried():
    with HostileServer("ok") as srv:
        srv.per_method["POST"] = "s503"

        async def main():
            async with F.IonQConcurrentClient(KEY, base_url=srv.url + "/v0.4") as c:
                task = asyncio.create_task(c.submit_batch([dict(BELL)]))
                while srv.posts() < 1:
                    await asyncio.sleep(0.01)
                srv.per_method.clear()  # the retry after the 1 s wait is accepted
                return await task

        assert asyncio.run(main()) == ["job-2"] and srv.posts() == 2


@pytest.mark.parametrize("mode", ["slowhead", "slowbody"])
def test_timeout_bounds_the_whole_call(mode):
    with HostileServer(mode) as srv:
        start = time.monotonic()
        with pytest.raises(asyncio.TimeoutError, match="POST .*/jobs did not complete within its timeout of 1.0 s"):
            submit(srv, timeout=1.0)
        assert time.monotonic() - start < 10 and srv.posts() == 1


@pytest.mark.parametrize("mode", ["huge", "hugechunk"])
def test_answers_over_the_cap_are_refused(mode):
    with HostileServer(mode) as srv:
        start = time.monotonic()
        with pytest.raises(aiohttp.ClientPayloadError, match=r"larger than the 1 MiB limit \(max_response_bytes\)"):
            submit(srv, timeout=20, cap=2**20)
        assert time.monotonic() - start < 15 and srv.posts() == 1


@pytest.mark.parametrize("mode", ["s500", "garbage"])
def test_cancel_errors_carry_no_credential(mode):
    # The cancel request goes through the same helper as submit and poll.
    with HostileServer("ok") as srv:
        srv.per_method["PUT"] = mode

        async def main():
            async with F.IonQConcurrentClient(KEY, base_url=srv.url + "/v0.4") as c:
                await c._cancel_single_job("job-1")

        with pytest.raises(aiohttp.ClientResponseError) as info:
            asyncio.run(main())
    assert info.value.request_info.headers["Authorization"] == "<redacted>"
    assert KEY not in repr(info.value.request_info) and KEY not in str(info.value)
