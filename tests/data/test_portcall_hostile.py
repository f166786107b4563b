"""The dataset client against a hostile server: the timeout bounds the whole
call and answers are read up to max_response_bytes."""

import time

import pytest
import requests
from support.hostile_http import HostileServer

from lumora.data.portcall import BackendAPIClient


@pytest.mark.parametrize("mode", ["slowhead", "slowbody"])
def test_timeout_bounds_the_whole_call(mode):
    # requests bounds each socket read; a byte every 0.2 s used to hold the call for minutes.
    with HostileServer(mode) as srv, BackendAPIClient(srv.url, api_key="k", timeout=1) as c:
        start = time.monotonic()
        with pytest.raises(requests.Timeout, match="did not complete within its 1 s timeout"):
            c.list_datasets()
        assert time.monotonic() - start < 10
        assert c.health_check() is False


@pytest.mark.parametrize("mode", ["huge", "hugechunk"])
def test_answers_over_the_cap_are_refused(mode):
    with HostileServer(mode) as srv, BackendAPIClient(srv.url, timeout=20) as c:
        assert c.max_response_bytes == 64 * 2**20
        c.max_response_bytes = 2**20
        start = time.monotonic()
        with pytest.raises(requests.RequestException, match=r"larger than the 1 MiB limit \(max_response_bytes\)"):
            c.download_dataset_data("d1")
        assert time.monotonic() - start < 15


def test_answer_within_the_cap_is_read():
    with HostileServer("ok") as srv, BackendAPIClient(srv.url, timeout=5) as c:
        c.max_response_bytes = 10_000
        assert c._request("GET", "/datasets/d1").json()["status"] == "completed"
        c.max_response_bytes = 10
        with pytest.raises(requests.RequestException, match="10 bytes limit"):
            c._request("GET", "/datasets/d1")
