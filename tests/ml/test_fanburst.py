"""lumora.ml.fanburst: the concurrent IonQ REST client, end to end over real
aiohttp and real HTTP against the local IonQ job service (and, for answers the
service never gives, a small aiohttp.web app on 127.0.0.1 in the test's loop)."""

import asyncio
import gc
import logging
import math
import os
import subprocess
import sys
import warnings
from pathlib import Path

import aiohttp
import cirq
import cirq_ionq
import pytest
from aiohttp import web
from cirq_ionq.serializer import Serializer
from support.logs import log_capture

from lumora import _engine as E
from lumora.core import GateType, UnifiedCircuit
from lumora.ml import fanburst as F
from lumora.ml.pulsewright import IonQNativeGateCompiler

LOGGER = "lumora.ml.fanburst"
PI = math.pi
BELL = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}


def bell():
    return {"qubits": 2, "circuit": [dict(g) for g in BELL["circuit"]]}


def run(coro):
    return asyncio.run(coro)


logs = log_capture(LOGGER)


@pytest.fixture(autouse=True)
def no_unclosed_sessions(caplog):
    """An aiohttp session left open fails the test (ResourceWarning or asyncio's report)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        yield
        gc.collect()
    texts = [str(w.message) for w in caught] + [r.getMessage() for r in caplog.records]
    assert not [t for t in texts if "Unclosed" in t], texts


@pytest.fixture
def client(ionq_service):
    return F.IonQConcurrentClient(ionq_service.api_key, base_url=ionq_service.api_url)


class OddService:
    """aiohttp.web app whose POST /jobs answer is chosen per job name."""

    def __init__(self, answer):
        self.answer, self.posts = answer, []
        self.closing = asyncio.Event()

    async def __aenter__(self):
        app = web.Application()
        app.router.add_post("/jobs", self.post)
        self.runner = web.AppRunner(app)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0)
        await site.start()
        self.url = f"http://127.0.0.1:{self.runner.addresses[0][1]}"
        return self

    async def __aexit__(self, *exc):
        self.closing.set()  # releases stalled handlers
        await self.runner.cleanup()

    async def post(self, request):
        body = await request.json()
        self.posts.append(body)
        return await self.answer(body, self)


# ------------------------------------------------------------------ records and settings


def test_records_defaults_and_stats():
    assert [(m.name, m.value) for m in F.JobStatus] == [
        ("READY", "ready"),
        ("SUBMITTED", "submitted"),
        ("RUNNING", "running"),
        ("COMPLETED", "completed"),
        ("CANCELED", "canceled"),
        ("FAILED", "failed"),
    ]
    r = F.BatchJobResult("j", F.JobStatus.FAILED)
    assert (r.measurements, r.error, r.execution_time_ms) == (None, None, None)
    assert r == F.BatchJobResult("j", F.JobStatus.FAILED)

    c = F.IonQConcurrentClient("k")
    assert (c.max_connections, c.timeout.total, c.retry_attempts, c.base_url, c.session) == (
        5,
        120.0,
        3,
        "https://api.ionq.co/v0.4",
        None,
    )
    stats = c.get_stats()
    assert stats == {
        "total_api_calls": 0,
        "total_circuits_submitted": 0,
        "api_calls_saved": 0,
        "avg_circuits_per_call": 0,
    }
    assert type(stats["avg_circuits_per_call"]) is int
    c = F.IonQConcurrentClient("k", 7.9, 60)
    assert (c.max_connections, c.timeout.total) == (7, 60.0)
    run(c.close())  # never opened: nothing to do
    assert c.session is None


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"api_key": None}, TypeError, "api_key"),
        ({"api_key": 3}, TypeError, "api_key"),
        ({"api_key": "k", "timeout": "60"}, TypeError, "timeout"),
        ({"api_key": "k", "max_connections": "5"}, TypeError, "max_connections"),
        ({"api_key": "k", "base_url": None}, TypeError, "base_url"),
        ({"api_key": "k", "retry_attempts": 0}, ValueError, "retry_attempts"),
    ],
)
def test_constructor_refusals(kwargs, exc, text):
    with pytest.raises(exc, match=text):
        F.IonQConcurrentClient(**kwargs)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda c: c.submit_batch("x"), "circuits"),
        (lambda c: c.submit_batch([], shots="1"), "shots"),
        (lambda c: c.submit_batch([], name_prefix=None), "name_prefix"),
        (lambda c: c.get_results_parallel(("a",)), "job_ids"),
        (lambda c: c.get_results_parallel([], polling_interval="x"), None),
        (lambda c: c.cancel_jobs(None), "job_ids"),
        (lambda c: c._get_job_status(1), "job_id"),
        (lambda c: c._submit_single([], "simulator", 1, "n"), "circuit"),
    ],
)
def test_wrong_argument_kinds_fail_on_call(call, text):
    with pytest.raises(TypeError, match=text):
        call(F.IonQConcurrentClient("k"))


# ------------------------------------------------------------------ submission and results


def test_bell_batches_end_to_end(ionq_service, client, caplog, logs):
    caplog.set_level(logging.DEBUG)
    first = [bell() for _ in range(4)]
    before = [dict(c) for c in first]

    async def main():
        async with client as entered:
            assert entered is client
            session = client.session
            await client._ensure_session()  # an open session is kept
            assert client.session is session
            ids = await client.submit_batch(first)
            assert client.get_stats() == {
                "total_api_calls": 4,
                "total_circuits_submitted": 4,
                "api_calls_saved": 0,
                "avg_circuits_per_call": 1.0,
            }
            results = await client.get_results_parallel(ids)
            more = await client.submit_batch(
                [bell() for _ in range(6)], target="qpu.aria-1", shots=200, name_prefix="more"
            )
            assert len(more) == 6 and client.get_stats()["total_api_calls"] == 10
        assert session.closed
        return ids, results

    ids, results = run(main())
    assert first == before  # the caller's maps are untouched
    assert [r.job_id for r in results] == ids
    for r in results:
        assert r.status is F.JobStatus.COMPLETED and r.error is None
        assert r.measurements == {"00": 500, "11": 500}
        assert isinstance(r.execution_time_ms, int)
    posts = [q for q in ionq_service.requests if q["method"] == "POST"]
    assert {tuple(p["body"]) for p in posts} == {("backend", "shots", "name", "input", "type")}
    names = [p["body"]["name"] for p in posts]
    assert sorted(names) == sorted([f"batch_{i}" for i in range(4)] + [f"more_{i}" for i in range(6)])
    assert [ionq_service.jobs[j]["name"] for j in ids] == [f"batch_{i}" for i in range(4)]
    assert posts[0]["body"]["input"] == {**BELL, "gateset": "qis"}
    assert {p["body"]["type"] for p in posts} == {"ionq.circuit.v1"}
    assert [p["body"]["backend"] for p in posts].count("qpu.aria-1") == 6
    assert {q["auth"] for q in ionq_service.requests} == {"apiKey"}
    assert not [r for r in caplog.records if ionq_service.api_key in r.getMessage()]
    log = logs()
    assert log[0] == "Submitting batch of 4 circuits to simulator (shots=1000)"
    assert log[1].startswith("Batch submission complete: 4 circuits, ") and log[1].endswith("ms per circuit")
    assert log[2] == "Polling for 4 job results..."
    assert log[3].startswith("Polling complete: 4/4 successful, ") and log[3].endswith("ms total")


def test_closed_client_reopens_and_empty_calls(ionq_service, client, logs):

    async def main():
        assert await client.submit_batch([]) == []  # nothing sent, nothing counted, no session
        assert client.session is None
        ids = await client.submit_batch([bell()])
        old = client.session
        await client.close()
        await client.close()
        assert old.closed
        assert await client.get_results_parallel([]) == []
        assert client.session is not old and not client.session.closed
        (r,) = await client.get_results_parallel(ids)
        await client.close()
        return r

    assert run(main()).status is F.JobStatus.COMPLETED
    assert client.get_stats()["total_api_calls"] == 1
    assert "Polling for 0 job results..." in logs()
    assert any(m.startswith("Polling complete: 0/0 successful") for m in logs())


def native_to_engine(circuit):
    uc = UnifiedCircuit(circuit["qubits"])
    for g in circuit["circuit"]:
        name = g["gate"].lower()
        if name == "ms":
            phi0, phi1 = g.get("phases", [0.0, 0.0])
            uc.add_gate(
                GateType.MS,
                list(g["targets"]),
                parameters={"phi0": phi0, "phi1": phi1, "theta": g.get("angle", PI / 4)},
            )
        else:
            uc.add_gate(GateType.GPI if name == "gpi" else GateType.GPI2, g["target"], parameters={"phi": g["phase"]})
    return uc


NATIVE_MIX = {
    "qubits": 3,
    "circuit": [
        {"gate": "gpi2", "target": 0, "phase": 0.3},
        {"gate": "ms", "targets": [0, 2], "phases": [0.2, 1.7], "angle": 0.5},
        {"gate": "gpi", "target": 1, "phase": 1.1},
        {"gate": "ms", "targets": [2, 1], "phases": [-0.4, 0.9]},
        {"gate": "GPI2", "target": 2, "phase": -2.2},
    ],
}


@pytest.mark.parametrize("name", ["compiled bell", "mixed phases"])
def test_native_circuits_in_radians_match_the_engine(ionq_service, client, name):
    if name == "compiled bell":
        circuit = IonQNativeGateCompiler().compile_circuit(bell())
        target, shots = "qpu.aria-1", 4000  # sampled by the service
    else:
        circuit, target, shots = NATIVE_MIX, "simulator", 100000  # exact probabilities x shots

    async def main():
        async with client:
            ids = await client.submit_batch([circuit], target=target, shots=shots)
            return (await client.get_results_parallel(ids))[0]

    r = run(main())
    assert r.status is F.JobStatus.COMPLETED
    probs = E.probabilities(native_to_engine(circuit))
    n = circuit["qubits"]
    assert sum(r.measurements.values()) == pytest.approx(shots, abs=2**n)
    for index, p in enumerate(probs):
        got = r.measurements.get(format(index, f"0{n}b"), 0) / shots
        assert abs(got - p) <= 5 * math.sqrt(max(p * (1 - p), 1e-9) / shots) + 2 / shots, (index, got, p)
    if name == "compiled bell":
        assert set(r.measurements) == {"00", "11"}


def test_wire_form_equals_cirq_ionq_serializer(ionq_service, client):
    phi, phi2, p0, p1, theta = 0.7, -1.3, 0.25, 2.9, PI / 4
    circuit = {
        "qubits": 2,
        "circuit": [
            {"gate": "gpi", "target": 0, "phase": phi},
            {"gate": "gpi2", "target": 1, "phase": phi2},
            {"gate": "ms", "targets": [0, 1], "phases": [p0, p1], "angle": theta},
        ],
    }
    q = cirq.LineQubit.range(2)
    expected = (
        Serializer()
        .serialize_single_circuit(
            cirq.Circuit(
                [
                    cirq_ionq.GPIGate(phi=phi / (2 * PI)).on(q[0]),
                    cirq_ionq.GPI2Gate(phi=phi2 / (2 * PI)).on(q[1]),
                    cirq_ionq.MSGate(phi0=p0 / (2 * PI), phi1=p1 / (2 * PI), theta=theta / PI).on(q[0], q[1]),
                ]
            )
        )
        .input
    )

    async def main():
        async with client:
            await client.submit_batch([circuit])

    run(main())
    sent = ionq_service.requests[0]["body"]["input"]
    assert sent["gateset"] == expected["gateset"] == "native"
    assert len(sent["circuit"]) == len(expected["circuit"]) == 3
    for mine, theirs in zip(sent["circuit"], expected["circuit"]):
        assert mine.keys() == theirs.keys()
        for key in mine:
            assert mine[key] == (theirs[key] if isinstance(theirs[key], str) else pytest.approx(theirs[key])), key
    assert circuit["circuit"][0]["phase"] == phi  # the caller's copy stays in radians


@pytest.mark.parametrize(
    "circuits, exc, text",
    [
        (
            [
                bell(),
                {"qubits": 2, "circuit": [{"gate": "gpi", "target": 0, "phase": 0.1}, {"gate": "h", "target": 1}]},
            ],
            ValueError,
            r"Circuit 1, gate 1 \('h'\) cannot be mixed",
        ),
        (
            [{"qubits": 1, "circuit": [{"gate": "gpi", "target": 0, "phase": "0.5"}]}],
            ValueError,
            r"Circuit 0, gate 0: \"phase\" must be a number",
        ),
        ([{"qubits": 2, "circuit": [{"gate": "ms", "targets": [0, 1], "phases": 0.0}]}], ValueError, "phases"),
        ([{"qubits": 2, "circuit": [{"gate": "ms", "targets": [0, 1], "phases": [0, None]}]}], ValueError, "phases"),
        ([bell(), "not a circuit"], TypeError, "Argument 'circuit' has incorrect type"),
    ],
)
def test_bad_circuits_fail_before_any_request(ionq_service, client, circuits, exc, text):
    async def main():
        async with client:
            await client.submit_batch(circuits)

    with pytest.raises(exc, match=text):
        run(main())
    assert [q for q in ionq_service.requests if q["method"] == "POST"] == []
    assert client.get_stats()["total_api_calls"] == 0


# ------------------------------------------------------------------ failures and retries


@pytest.mark.parametrize("status", [503, 429])
def test_injected_errors_are_retried(ionq_service, client, logs, status):
    ionq_service.fail_next(status, count=1, method="POST")

    async def main():
        async with client:
            return await client.submit_batch([bell()])

    (job_id,) = run(main())
    assert job_id in ionq_service.jobs and len(ionq_service.jobs) == 1
    (warning,) = logs(logging.WARNING)
    assert warning.startswith(f"Submission failed (attempt 1), retrying in 1s: {status}")


def test_refused_key_exhausts_retries_and_stays_secret(ionq_service, caplog, logs):
    caplog.set_level(logging.DEBUG)
    secret = "wrong-secret-key-0123"
    c = F.IonQConcurrentClient(secret, retry_attempts=1, base_url=ionq_service.api_url)

    async def main():
        async with c:
            await c.submit_batch([bell(), bell()])

    with pytest.raises(aiohttp.ClientResponseError) as info:
        run(main())
    assert info.value.status == 401
    assert info.value.request_info.headers["Authorization"] == "<redacted>"
    assert logs(logging.ERROR)[:1] == ["Submission failed after 1 attempts"]
    assert any(m.startswith("Circuit 0 submission failed: 401") for m in logs(logging.ERROR))
    assert not any(m.startswith("Batch submission complete") for m in logs())
    assert c.get_stats()["total_api_calls"] == 0
    shown = (
        [r.getMessage() for r in caplog.records]
        + [repr(info.value), str(info.value), repr(c), str(c.get_stats())]
        + getattr(info.value, "__notes__", [])
    )
    assert not [s for s in shown if secret in s]


def test_failed_batch_cancels_the_accepted_jobs(ionq_service, client, logs):
    bad = {"qubits": 0, "circuit": []}  # the service refuses it with 400
    client.retry_attempts = 1

    async def main():
        async with client:
            await client.submit_batch([bell(), bad, bell()])

    with pytest.raises(aiohttp.ClientResponseError) as info:
        run(main())
    accepted = list(ionq_service.jobs)
    assert len(accepted) == 2 and all(j["status"] == "canceled" for j in ionq_service.jobs.values())
    (note,) = info.value.__notes__
    assert note.startswith("Jobs accepted before the failure were canceled: ")
    assert all(job_id in note for job_id in accepted)
    assert [q["method"] for q in ionq_service.requests if "/status/cancel" in q["path"]] == ["PUT", "PUT"]
    assert "Circuit 1 submission failed: 400" in logs(logging.ERROR)[-1]


async def answer_after(body, svc):
    # The later circuits answer first.
    await asyncio.sleep({"batch_0": 0.3, "batch_1": 0.15}.get(body["name"], 0))
    return web.json_response({"id": body["name"] + "-id"})


async def stall(body, svc):
    await svc.closing.wait()
    return web.json_response({"id": "too-late"})


async def no_id(body, svc):
    return web.json_response({"status": "submitted"})


async def numeric_id(body, svc):
    return web.json_response({"id": 42})


async def not_json(body, svc):
    return web.Response(text="accepted")


def test_ids_come_back_in_input_order():
    async def main():
        async with OddService(answer_after) as svc:
            async with F.IonQConcurrentClient("k", base_url=svc.url) as c:
                return await c.submit_batch([bell(), bell(), bell()])

    assert run(main()) == ["batch_0-id", "batch_1-id", "batch_2-id"]


@pytest.mark.parametrize(
    "answer, exc",
    [(stall, asyncio.TimeoutError), (no_id, KeyError), (numeric_id, TypeError), (not_json, aiohttp.ContentTypeError)],
)
def test_answers_that_may_have_created_a_job_are_not_retried(logs, answer, exc):
    async def main():
        async with OddService(answer) as svc:
            c = F.IonQConcurrentClient("k", timeout=0.3, base_url=svc.url)
            try:
                async with c:
                    await c.submit_batch([bell()])
            finally:
                assert len(svc.posts) == 1

    with pytest.raises(exc):
        run(main())
    assert not logs(logging.WARNING)
    assert logs(logging.ERROR)[0].startswith("Submission not retried, the request may have created a job")


# ------------------------------------------------------------------ polling


def test_polling_outcomes_in_order(ionq_service, client, logs):

    async def main():
        async with client:
            done = (await client.submit_batch([bell()]))[0]
            ionq_service.delay = 0.4
            late = (await client.submit_batch([bell()]))[0]
            ionq_service.delay = 30
            stuck = (await client.submit_batch([bell()]))[0]
            ionq_service.delay, ionq_service.fail, ionq_service.fail_message = 0, True, "ion lost"
            failed = (await client.submit_batch([bell()]))[0]
            ionq_service.fail, ionq_service.cancel = False, True
            canceled = (await client.submit_batch([bell()]))[0]
            ionq_service.cancel = False
            ids = [late, failed, canceled, stuck, "no-such-job", done, done]
            return ids, await client.get_results_parallel(ids, polling_interval=0.05, timeout=1.0)

    ids, results = run(main())
    assert [r.job_id for r in results] == ids
    S = F.JobStatus
    assert [r.status for r in results] == [
        S.COMPLETED,
        S.FAILED,
        S.CANCELED,
        S.FAILED,
        S.FAILED,
        S.COMPLETED,
        S.COMPLETED,
    ]
    assert results[0].measurements == {"00": 500, "11": 500}
    assert (results[1].error, results[1].measurements) == ("ion lost", None)
    assert results[2] == F.BatchJobResult(ids[2], S.CANCELED)
    assert results[3].error == results[4].error == "Timeout after 1.0s"
    errors = [m for m in logs(logging.ERROR) if m.startswith("Error polling job no-such-job: 404")]
    assert len(errors) >= 5  # one per cycle; the wait does not grow after an error
    assert logs()[-1].startswith("Polling complete: 3/7 successful, ")


def test_negative_timeout_makes_no_request(ionq_service, client):
    async def main():
        async with client:
            return await client.get_results_parallel(["a", "b"], timeout=-1)

    assert [r.error for r in run(main())] == ["Timeout after -1.0s"] * 2
    assert ionq_service.requests == []


class Scripted(F.IonQConcurrentClient):
    """Statuses and errors from a script; the polling methods are looked up on the instance."""

    def __init__(self, script):
        super().__init__("k")
        self.script = list(script)

    async def _get_job_status(self, job_id):
        step = self.script.pop(0)
        if isinstance(step, Exception):
            raise step
        return step

    async def _get_job_result(self, job_id, status):
        return F.BatchJobResult(job_id, status, {"0": 1})


@pytest.mark.parametrize(
    "interval, script, waits",
    [
        (
            0.2,
            [F.JobStatus.SUBMITTED] * 10 + [F.JobStatus.COMPLETED],
            [0.2, 0.3, 0.45, 0.675, 1.0125, 1.51875, 2.278125, 3.4171875, 5.0, 5.0],
        ),
        (10.0, [F.JobStatus.READY, F.JobStatus.RUNNING, F.JobStatus.COMPLETED], [10.0, 5.0]),
        (0.2, [KeyError("status"), ValueError("x"), F.JobStatus.RUNNING, F.JobStatus.FAILED], [0.2, 0.2, 0.2]),
    ],
)
def test_polling_schedule(monkeypatch, interval, script, waits):
    slept = []
    real_sleep = asyncio.sleep

    async def fake_sleep(delay, *args):
        slept.append(delay)
        await real_sleep(0)

    monkeypatch.setattr(asyncio, "sleep", fake_sleep)
    record = run(Scripted(script)._poll_single_job("j", interval, 1e9))
    assert record.status is script[-1] and record.measurements == {"0": 1}
    assert slept == pytest.approx(waits)


def test_polling_task_errors_become_records(logs):
    class Broken(F.IonQConcurrentClient):
        async def _poll_single_job(self, job_id, polling_interval, timeout):
            raise RuntimeError("poller broke")

    c = Broken("k")

    async def main():
        try:
            return await c.get_results_parallel(["x"])
        finally:
            await c.close()

    (r,) = run(main())
    assert (r.status, r.error) == (F.JobStatus.FAILED, "poller broke")
    assert "Job x polling failed: poller broke" in logs(logging.ERROR)


def test_non_text_job_id_fails_before_any_request(ionq_service, client, logs):

    async def main():
        async with client:
            await client.get_results_parallel(["a", None])

    with pytest.raises(TypeError, match="job_id"):
        run(main())
    assert logs() == ["Polling for 2 job results..."]
    assert ionq_service.requests == []


def test_caller_cancellation_stops_polling(ionq_service, client):
    async def main():
        async with client:
            ionq_service.delay = 30
            ids = await client.submit_batch([bell(), bell()])
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(client.get_results_parallel(ids, polling_interval=0.05), 0.3)
            count = len(ionq_service.requests)
            await asyncio.sleep(0.2)
            return count

    count = run(main())
    assert len(ionq_service.requests) == count  # no polling task outlived the call


# ------------------------------------------------------------------ cancellation, safety, example


def test_cancel_jobs(ionq_service, client, logs):
    ionq_service.delay = 30

    async def main():
        ids = await client.submit_batch([bell(), bell()])
        await client.close()
        await client.cancel_jobs(ids + ["missing/id"])  # reopens the session
        await client.close()
        return ids

    ids = run(main())
    assert all(ionq_service.jobs[j]["status"] == "canceled" for j in ids)
    cancels = [q for q in ionq_service.requests if q["path"].endswith("/status/cancel")]
    assert {q["method"] for q in cancels} == {"PUT"}
    assert any(q["path"] == "/v0.4/jobs/missing%2Fid/status/cancel" for q in cancels)
    (warning,) = logs(logging.WARNING)
    assert warning.startswith("Failed to cancel job missing/id: 404")
    assert logs()[-1] == "Canceled 2 jobs"


@pytest.mark.parametrize(
    "url, warned",
    [
        ("http://example.invalid/v0.4", True),
        ("http://127.0.0.1:9/v0.4", False),
        ("http://localhost/v0.4", False),
        ("http://[::1]:9/v0.4", False),
        ("https://example.invalid/v0.4", False),
    ],
)
def test_plain_http_to_a_remote_host_warns(logs, url, warned):
    c = F.IonQConcurrentClient("secret-key-123", base_url=url)

    async def main():
        async with c:
            pass

    run(main())
    warnings_logged = logs(logging.WARNING)
    assert bool(warnings_logged) is warned
    assert not any("secret-key-123" in m for m in warnings_logged)


def test_error_in_context_closes_and_propagates(client):
    async def main():
        async with client:
            raise LookupError("inside")

    with pytest.raises(LookupError, match="inside"):
        run(main())
    assert client.session.closed


def test_example_runs_and_refuses_without_a_key(ionq_service, monkeypatch, logs):
    monkeypatch.delenv("IONQ_API_KEY", raising=False)
    with pytest.raises(RuntimeError, match="IONQ_API_KEY"):
        run(F.example_batch_submission())
    assert ionq_service.requests == []
    monkeypatch.setenv("IONQ_API_KEY", ionq_service.api_key)
    run(F.example_batch_submission())
    assert logs()[-1] == "Completed 20 circuits"
    assert len(ionq_service.jobs) == 20


def test_example_script(ionq_service):
    script = Path(__file__).resolve().parents[2] / "examples" / "fanburst_batch.py"
    env = {**os.environ, "IONQ_API_KEY": ionq_service.api_key}
    done = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "Completed 20 circuits" in done.stdout  # the script logs to stdout


@pytest.mark.parametrize(
    "histogram, expected",
    [
        ({"1": 0.25, "01": 0.25, "3": 0.5}, {"10": 500, "11": 500}),  # "1" and "01" name one outcome
        ({"1": 5e15, "01": 5e15}, "count beyond 64 bits"),  # each fits, their sum does not
        # A negative or non-finite probability is a malformed answer, named with its job.
        ({"1": -5e15, "01": -5e15}, r"invalid probability -5000000000000000\.0 for outcome '1' of job '[\w-]+'$"),
        ({"0": 1.1, "3": -0.1}, r"invalid probability -0\.1 for outcome '3' of job '[\w-]+'$"),
        ({"0": float("nan")}, r"invalid probability nan for outcome '0' of job '[\w-]+'$"),
        ({"2": float("inf")}, r"invalid probability inf for outcome '2' of job '[\w-]+'$"),
    ],
)
def test_counts_of_keys_naming_one_outcome_add_without_overflow(ionq_service, client, histogram, expected):
    async def main():
        async with client:
            (job_id,) = await client.submit_batch([bell()])
            await client.get_results_parallel([job_id], polling_interval=0.02, timeout=5.0)
            ionq_service.jobs[job_id]["histogram"] = histogram
            return await client._get_job_result(job_id, F.JobStatus.COMPLETED)

    if isinstance(expected, dict):
        assert run(main()).measurements == expected
    else:
        with pytest.raises(ValueError, match=expected):
            run(main())
