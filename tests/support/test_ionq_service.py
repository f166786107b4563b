"""The local IonQ job service, driven through the real cirq-ionq SDK and raw REST."""

import asyncio
import math

import aiohttp
import cirq
import cirq_ionq
import numpy as np
import pytest
import requests
import sympy

from support.ionq_service import IonQJobService

Q = cirq.LineQubit.range(4)


def exact_probabilities(circuit: cirq.Circuit, num_qubits: int) -> np.ndarray:
    """cirq's own answer, big-endian (LineQubit 0 most significant)."""
    unmeasured = cirq.drop_terminal_measurements(circuit)
    state = cirq.final_state_vector(unmeasured, qubit_order=cirq.LineQubit.range(num_qubits), dtype=np.complex128)
    return np.abs(state) ** 2


def assert_counts_match(counts: dict[int, int], probs: np.ndarray, shots: int):
    """Each outcome frequency lies within 5 sigma of its probability."""
    assert sum(counts.values()) == shots
    for k, p in enumerate(probs):
        sigma = math.sqrt(max(p * (1 - p), 1e-12) / shots)
        assert abs(counts.get(k, 0) / shots - p) <= 5 * sigma + 1e-9, (k, counts, probs)


@pytest.fixture
def sdk(ionq_service):
    return cirq_ionq.Service(api_key=ionq_service.api_key, max_retry_seconds=5)


# Asymmetric circuits: a swapped bit order, radians/turns mix-up or wrong gate
# mapping changes the distribution.
BELL = cirq.Circuit(cirq.H(Q[0]), cirq.CNOT(Q[0], Q[1]), cirq.measure(Q[0], Q[1], key="m"))
QIS_MIX = cirq.Circuit(
    cirq.X(Q[0]),
    cirq.ry(0.7).on(Q[1]),
    cirq.rx(1.9).on(Q[2]),
    cirq.S(Q[2]) ** -1,
    cirq.T(Q[1]),
    cirq.X(Q[2]) ** 0.5,
    cirq.CNOT(Q[1], Q[3]),
    cirq.SWAP(Q[0], Q[2]),
    cirq.XX(Q[1], Q[2]) ** 0.3,
    cirq.ZZ(Q[0], Q[3]) ** 0.4,
    cirq.H(Q[3]),
    cirq.rz(0.8).on(Q[3]),
    cirq.Y(Q[3]) ** 0.35,
    cirq.PauliStringPhasor(cirq.X(Q[0]) * cirq.Y(Q[3]), exponent_neg=0.3, exponent_pos=-0.1),
    cirq.measure(Q[3], Q[0], key="a"),
    cirq.measure(Q[2], key="b"),
)
NATIVE_MIX = cirq.Circuit(
    cirq_ionq.GPI2Gate(phi=0.1).on(Q[0]),
    cirq_ionq.GPIGate(phi=0.37).on(Q[1]),
    cirq_ionq.GPI2Gate(phi=0.8).on(Q[2]),
    cirq_ionq.MSGate(phi0=0.2, phi1=0.65).on(Q[0], Q[2]),
    cirq_ionq.MSGate(phi0=0.05, phi1=0.3, theta=0.1).on(Q[2], Q[1]),
    cirq_ionq.GPI2Gate(phi=0.45).on(Q[1]),
    cirq_ionq.ZZGate(theta=0.15).on(Q[1], Q[0]),
    cirq_ionq.GPI2Gate(phi=0.6).on(Q[0]),
    cirq.measure(Q[0], Q[1], Q[2], key="m"),
)


@pytest.mark.parametrize("circuit", [BELL, QIS_MIX, NATIVE_MIX], ids=["bell", "qis", "native"])
def test_simulator_probabilities_match_cirq(sdk, ionq_service, circuit):
    job = sdk.create_job(circuit, repetitions=500, target="simulator")
    result = job.results()
    n = cirq.num_qubits(circuit)
    expected = exact_probabilities(circuit, n)
    got = np.zeros(2**n)
    for k, p in result.probabilities().items():
        got[k] = p
    np.testing.assert_allclose(got, expected, atol=1e-9)
    assert job.repetitions() == 500
    assert ionq_service.jobs[job.job_id()]["gateset"] == ("native" if circuit is NATIVE_MIX else "qis")


@pytest.mark.parametrize("circuit", [BELL, QIS_MIX, NATIVE_MIX], ids=["bell", "qis", "native"])
def test_qpu_counts_sample_the_right_distribution(sdk, circuit):
    shots = 4000
    result = sdk.run(circuit, repetitions=shots, target="qpu")
    # Joint distribution of all measured keys (sorted), as the SDK hands it back.
    keys = sorted(result.measurements)
    targets = {
        cirq.measurement_key_name(op): list(op.qubits) for op in circuit.all_operations() if cirq.is_measurement(op)
    }
    measured = [q for k in keys for q in targets[k]]
    others = sorted(circuit.all_qubits() - set(measured))
    state = cirq.final_state_vector(
        cirq.drop_terminal_measurements(circuit), qubit_order=measured + others, dtype=np.complex128
    )
    marginal = (np.abs(state) ** 2).reshape(2 ** len(measured), -1).sum(axis=1)
    bits = np.hstack([result.measurements[k] for k in keys])
    values = bits @ (1 << np.arange(bits.shape[1] - 1, -1, -1))
    counts = dict(zip(*np.unique(values, return_counts=True)))
    assert_counts_match(counts, marginal, shots)


def test_parameterised_circuit_with_resolver(sdk):
    theta = sympy.Symbol("theta")
    circuit = cirq.Circuit(cirq.ry(theta).on(Q[0]), cirq.CNOT(Q[0], Q[1]), cirq.measure(Q[0], Q[1], key="m"))
    shots = 3000
    for value in (0.0, math.pi / 3, math.pi):
        result = sdk.run(circuit, repetitions=shots, target="qpu", param_resolver={"theta": value})
        hist = result.histogram(key="m")
        p11 = math.sin(value / 2) ** 2
        assert set(hist) <= {0b00, 0b11}
        assert_counts_match({0: hist[0], 3: hist[3]}, np.array([1 - p11, 0, 0, p11]), shots)
        assert result.params.param_dict == {"theta": value}


def to_native(circuit: cirq.Circuit) -> cirq.Circuit:
    """GPI/GPI2/MS version of ``circuit`` via the SDK's Aria decompositions (the SDK's
    optimize_for_target_gateset trips over the global phase it emits, so drop that)."""
    gateset = cirq_ionq.AriaNativeGateset()
    ops = []
    for op in circuit.all_operations():
        if cirq.is_measurement(op):
            ops.append(op)
            continue
        ops += [
            o
            for o in cirq.flatten_to_ops(gateset.decompose_to_target_gateset(op, 0))
            if not isinstance(o.gate, cirq.GlobalPhaseGate)
        ]
    return cirq.Circuit(ops)


@pytest.mark.parametrize("target", ["simulator", "qpu"])
def test_native_compilation_gives_the_same_distribution(sdk, ionq_service, target):
    standard = cirq.Circuit(
        cirq.H(Q[0]),
        cirq.CNOT(Q[0], Q[1]),
        cirq.ry(0.9).on(Q[2]),
        cirq.CNOT(Q[2], Q[1]),
        cirq.ZZ(Q[1], Q[2]) ** 0.3,
        cirq.rx(0.4).on(Q[1]),
        cirq.measure(Q[0], Q[1], Q[2], key="m"),
    )
    native = to_native(standard)
    shots = 4000
    expected = exact_probabilities(standard, 3)
    for circuit in (standard, native):
        job = sdk.create_job(circuit, repetitions=shots, target=target)
        result = job.results()
        if target == "simulator":
            got = np.zeros(8)
            for k, p in result.probabilities().items():
                got[k] = p
            np.testing.assert_allclose(got, expected, atol=1e-6)
        else:
            assert_counts_match(dict(result.counts()), expected, shots)
    gatesets = [job["gateset"] for job in ionq_service.jobs.values()]
    assert gatesets == ["qis", "native"]


def test_batch_job_returns_one_result_per_circuit(sdk):
    circuits = [
        cirq.Circuit(cirq.X(Q[1]), cirq.measure(Q[0], Q[1], key="m")),
        cirq.Circuit(cirq.X(Q[0]), cirq.X(Q[2]), cirq.measure(Q[0], Q[1], Q[2], key="m")),
    ]
    results = sdk.run_batch(circuits, repetitions=50, target="qpu")
    assert [dict(r.histogram(key="m")) for r in results] == [{0b01: 50}, {0b101: 50}]


# ---------------------------------------------------------------- controls


def test_delay_keeps_the_job_running_until_it_completes(sdk, ionq_service):
    ionq_service.delay = 0.4
    job = sdk.create_job(BELL, repetitions=10, target="simulator")
    assert job.status() == "running"
    result = job.results(polling_seconds=0.05)
    assert job.status() == "completed"
    assert set(result.probabilities()) == {0, 3}
    polls = [r for r in ionq_service.requests if r["method"] == "GET" and r["path"].endswith(job.job_id())]
    assert len(polls) >= 3


@pytest.mark.parametrize(
    "control, message",
    [
        ("fail", "Job failed. Error message: Simulated failure"),
        ("cancel", "Instead had status: canceled"),
    ],
)
@pytest.mark.parametrize("delay", [0.0, 0.2])
def test_fail_and_cancel_controls(sdk, ionq_service, control, message, delay):
    setattr(ionq_service, control, True)
    ionq_service.delay = delay
    job = sdk.create_job(BELL, repetitions=10, target="simulator")
    with pytest.raises(RuntimeError, match=message):
        job.results(polling_seconds=0.05)
    assert ionq_service.jobs[job.job_id()]["status"] == {"fail": "failed", "cancel": "canceled"}[control]
    assert not any("/results" in r["path"] for r in ionq_service.requests)


def test_controls_apply_to_jobs_submitted_after_setting_them(sdk, ionq_service):
    before = sdk.create_job(BELL, repetitions=10, target="simulator")
    ionq_service.fail = True
    after = sdk.create_job(BELL, repetitions=10, target="simulator")
    assert (before.status(), after.status()) == ("completed", "failed")


def test_cancel_and_delete_through_the_sdk(sdk, ionq_service):
    ionq_service.delay = 30
    job = sdk.create_job(BELL, repetitions=10, target="qpu")
    assert job.status() == "running"
    job.cancel()
    assert job.status() == "canceled"
    assert sdk.get_job(job.job_id()).status() == "canceled"
    job.delete()
    assert job.status() == "deleted"
    with pytest.raises(cirq_ionq.IonQNotFoundException):
        sdk.get_job(job.job_id())
    assert ionq_service.jobs == {}


def test_sdk_retries_injected_server_errors(sdk, ionq_service):
    ionq_service.fail_next(503, count=2, method="POST")
    result = sdk.run(BELL, repetitions=20, target="qpu")
    assert set(result.histogram(key="m")) <= {0, 3}
    posts = [r["status"] for r in ionq_service.requests if r["method"] == "POST"]
    assert posts == [503, 503, 200]
    assert len(ionq_service.jobs) == 1


def test_sdk_surfaces_non_retriable_errors_and_bad_key(sdk, ionq_service):
    ionq_service.http_error = 400
    with pytest.raises(cirq_ionq.IonQException) as err:
        sdk.create_job(BELL, repetitions=10, target="qpu")
    assert err.value.status_code == 400
    bad = cirq_ionq.Service(api_key="wrong", max_retry_seconds=1)
    with pytest.raises(cirq_ionq.IonQException) as err:
        bad.create_job(BELL, repetitions=10, target="qpu")
    assert err.value.status_code == 401
    assert ionq_service.jobs == {}


def test_list_jobs_filters_and_pages(sdk, ionq_service):
    ids = [sdk.create_job(BELL, repetitions=5, target="simulator").job_id() for _ in range(4)]
    ionq_service.fail = True
    failed = sdk.create_job(BELL, repetitions=5, target="simulator").job_id()
    listed = sdk.list_jobs(limit=10, batch_size=2)
    assert [j.job_id() for j in listed] == [failed, *reversed(ids)]
    pages = [r for r in ionq_service.requests if r["method"] == "GET" and r["path"] == "/v0.4/jobs"]
    assert len(pages) == 3
    assert [j.job_id() for j in sdk.list_jobs(status="failed")] == [failed]


def test_calibration_and_backends(sdk, ionq_service):
    cal = sdk.get_current_calibration()
    assert cal.num_qubits() == 25 and cal.target().startswith("qpu")
    assert (cirq.LineQubit(0), cirq.LineQubit(1)) in cal.connectivity()
    backends = requests.get(
        f"{ionq_service.api_url}/backends",
        headers={"Authorization": f"apiKey {ionq_service.api_key}"},
    ).json()
    assert {"simulator", "qpu.aria-1", "qpu.forte-1"} <= {b["backend"] for b in backends}


# ---------------------------------------------------------------- raw REST


def rest(service, method, path, body=None, key=None):
    key = service.api_key if key is None else key
    return requests.request(method, service.api_url + path, json=body, headers={"Authorization": f"Bearer {key}"})


def submit(service, gates, qubits, backend="simulator", shots=100, **input_extra):
    body = {"backend": backend, "shots": shots, "input": {"qubits": qubits, "circuit": gates, **input_extra}}
    r = rest(service, "POST", "/jobs", body)
    assert r.status_code == 200, r.text
    return r.json()["id"]


# IonQ keys: decimal little-endian integers, qubit 0 the least significant bit.
# Native phases are turns, qis rotations radians.
REST_CASES = {
    "x_on_qubit0": (3, [{"gate": "x", "target": 0}], {"1": 1.0}),
    "x_on_qubit2": (3, [{"gate": "x", "targets": [2]}], {"4": 1.0}),
    "cnot_control_target": (2, [{"gate": "x", "target": 1}, {"gate": "cnot", "control": 1, "target": 0}], {"3": 1.0}),
    "cnot_targets_pair": (
        2,
        [{"gate": "h", "targets": [0]}, {"gate": "cnot", "targets": [0, 1]}],
        {"0": 0.5, "3": 0.5},
    ),
    "toffoli_fires": (
        3,
        [{"gate": "x", "targets": [0, 1]}, {"gate": "x", "controls": [0, 1], "target": 2}],
        {"7": 1.0},
    ),
    "toffoli_blocked": (3, [{"gate": "x", "target": 1}, {"gate": "x", "controls": [0, 1], "target": 2}], {"2": 1.0}),
    "controlled_ry": (
        2,
        [{"gate": "h", "target": 1}, {"gate": "ry", "controls": [1], "target": 0, "rotation": math.pi}],
        {"0": 0.5, "3": 0.5},
    ),
    "ry_half_pi_radians": (1, [{"gate": "ry", "target": 0, "rotation": math.pi / 2}], {"0": 0.5, "1": 0.5}),
    "rx_pi_radians": (2, [{"gate": "rx", "targets": [1], "rotation": math.pi}], {"2": 1.0}),
    "v_v_is_x": (1, [{"gate": "v", "target": 0}, {"gate": "v", "target": 0}], {"1": 1.0}),
    "gpi_flips": (1, [{"gate": "gpi", "target": 0, "phase": 0.3}], {"1": 1.0}),
    "gpi2_half_turn_undoes": (
        1,
        [{"gate": "gpi2", "target": 0, "phase": 0.0}, {"gate": "gpi2", "target": 0, "phase": 0.5}],
        {"0": 1.0},
    ),
    "ms_quarter_turn_entangles": (2, [{"gate": "ms", "targets": [0, 1], "phases": [0.0, 0.0]}], {"0": 0.5, "3": 0.5}),
    "ms_half_turn_flips": (3, [{"gate": "ms", "targets": [0, 2], "phases": [0.1, 0.2], "angle": 0.5}], {"5": 1.0}),
}


@pytest.mark.parametrize("qubits, gates, expected", REST_CASES.values(), ids=REST_CASES.keys())
def test_rest_job_lifecycle_and_histograms(ionq_service, qubits, gates, expected):
    job_id = submit(ionq_service, gates, qubits)
    job = rest(ionq_service, "GET", f"/jobs/{job_id}").json()
    assert job["status"] == "completed" and job["stats"]["qubits"] == qubits
    url = job["results"]["probabilities"]["url"]
    assert url == f"/v0.4/jobs/{job_id}/results/probabilities"
    hist = requests.get(ionq_service.url + url, headers={"Authorization": f"Bearer {ionq_service.api_key}"}).json()
    assert hist.keys() == expected.keys()
    assert all(hist[k] == pytest.approx(v, abs=1e-9) for k, v in expected.items())


def test_rest_qpu_results_are_seeded_samples(ionq_service):
    gates = [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]
    hists = []
    for _ in range(2):
        ionq_service.reset()
        job_id = submit(ionq_service, gates, 2, backend="qpu.aria-1", shots=1000)
        hists.append(rest(ionq_service, "GET", f"/jobs/{job_id}/results/probabilities").json())
    assert hists[0] == hists[1]  # same seed, same job number
    assert set(hists[0]) == {"0", "3"} and 0.4 < hists[0]["0"] < 0.6
    assert all(round(v * 1000) == pytest.approx(v * 1000) for v in hists[0].values())


def test_rest_delete_then_not_found(ionq_service):
    job_id = submit(ionq_service, [{"gate": "h", "target": 0}], 1)
    r = rest(ionq_service, "DELETE", f"/jobs/{job_id}")
    assert r.status_code == 200 and r.json() == {"id": job_id, "status": "deleted"}
    for method, path in [
        ("GET", f"/jobs/{job_id}"),
        ("DELETE", f"/jobs/{job_id}"),
        ("GET", f"/jobs/{job_id}/results/probabilities"),
    ]:
        assert rest(ionq_service, method, path).status_code == 404


def test_rest_results_before_completion_are_refused(ionq_service):
    ionq_service.delay = 30
    job_id = submit(ionq_service, [{"gate": "h", "target": 0}], 1)
    job = rest(ionq_service, "GET", f"/jobs/{job_id}").json()
    assert job["status"] == "running" and job["results"] is None
    assert rest(ionq_service, "GET", f"/jobs/{job_id}/results/probabilities").status_code == 400


def test_rest_authentication(ionq_service):
    assert rest(ionq_service, "GET", "/jobs", key="nope").status_code == 401
    assert requests.get(ionq_service.api_url + "/jobs").status_code == 401
    assert rest(ionq_service, "POST", "/jobs", {"input": {}}, key="nope").status_code == 401
    assert ionq_service.jobs == {}
    ok = requests.get(ionq_service.api_url + "/jobs", headers={"Authorization": f"apiKey {ionq_service.api_key}"})
    assert ok.status_code == 200


@pytest.mark.parametrize(
    "body",
    [
        {"input": {"qubits": 2, "circuit": [{"gate": "foo", "target": 0}]}},
        {"input": {"qubits": 2, "circuit": [{"gate": "x", "target": 2}]}},
        {"input": {"qubits": 2, "circuit": [{"gate": "cnot", "control": 0, "target": 0}]}},
        {"input": {"qubits": 2, "circuit": [{"gate": "rx", "target": 0}]}},
        {"input": {"gateset": "qis", "qubits": 1, "circuit": [{"gate": "gpi", "target": 0, "phase": 0.1}]}},
        {"input": {"gateset": "native", "qubits": 1, "circuit": [{"gate": "h", "target": 0}]}},
        {"backend": "qpu.nonexistent", "input": {"qubits": 1, "circuit": []}},
        {"shots": "many", "input": {"qubits": 1, "circuit": []}},
        {"input": {"circuit": []}},
        {"input": {"qubits": 30, "circuit": []}},
    ],
    ids=[
        "unknown_gate",
        "qubit_out_of_range",
        "repeated_qubit",
        "missing_rotation",
        "native_in_qis",
        "qis_in_native",
        "unknown_backend",
        "bad_shots",
        "no_qubits",
        "too_many_qubits",
    ],
)
def test_rest_invalid_jobs_are_rejected(ionq_service, body):
    r = rest(ionq_service, "POST", "/jobs", body)
    assert r.status_code == 400
    assert r.json()["message"]
    assert ionq_service.jobs == {}


def test_request_log_records_calls_without_secrets(ionq_service):
    job_id = submit(ionq_service, [{"gate": "h", "target": 0}], 1, shots=7)
    post = ionq_service.requests[0]
    assert (post["method"], post["path"], post["status"], post["auth"]) == ("POST", "/v0.4/jobs", 200, "Bearer")
    assert post["body"]["shots"] == 7
    assert ionq_service.jobs[job_id]["shots"] == 7
    assert not any(k.lower() == "authorization" for k in post["headers"])
    assert ionq_service.api_key not in repr(ionq_service.requests)


def test_rest_injected_errors_then_recovery(ionq_service):
    ionq_service.fail_next(500, count=2)
    codes = [rest(ionq_service, "GET", "/jobs").status_code for _ in range(3)]
    assert codes == [500, 500, 200]
    assert ionq_service.http_error is None


def test_aiohttp_client_round_trip(ionq_service):
    async def run():
        headers = {"Authorization": f"Bearer {ionq_service.api_key}"}
        body = {"target": "simulator", "shots": 10, "input": {"qubits": 2, "circuit": [{"gate": "x", "target": 1}]}}
        async with aiohttp.ClientSession(headers=headers) as session:
            async with session.post(ionq_service.api_url + "/jobs", json=body) as r:
                job_id = (await r.json())["id"]
            async with session.get(f"{ionq_service.api_url}/jobs/{job_id}") as r:
                job = await r.json()
            async with session.get(ionq_service.url + job["results"]["probabilities"]["url"]) as r:
                return await r.json()

    assert asyncio.run(run()) == {"2": 1.0}


def test_service_instances_are_independent():
    with IonQJobService(api_key="other", seed=None) as service:
        assert service.url.startswith("http://127.0.0.1:")
        r = requests.get(service.api_url + "/jobs", headers={"Authorization": "apiKey other"})
        assert r.json() == {"jobs": []}
    with pytest.raises(requests.ConnectionError):
        requests.get(service.api_url + "/jobs", timeout=2)


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_qiskit_ionq_runs_against_the_stand_in_only(ionq_service):
    qiskit = pytest.importorskip("qiskit")
    qiskit_ionq = pytest.importorskip("qiskit_ionq")
    backend = qiskit_ionq.IonQProvider(token=ionq_service.api_key, url=ionq_service.api_url).get_backend(
        "ionq_qpu.aria-1"
    )
    qc = qiskit.QuantumCircuit(3, 2)
    qc.x(0)
    qc.h(1)
    qc.cx(1, 2)
    qc.measure([0, 2], [0, 1])
    counts = backend.run(qc, shots=200).get_counts()
    # qiskit bit strings read clbit 1 then clbit 0; clbit 0 holds qubit 0, always 1.
    assert set(counts) <= {"01", "11"} and sum(counts.values()) == 200
    # Its backend look-up honours IONQ_API_URL, which the fixture points here.
    paths = [r["path"] for r in ionq_service.requests]
    assert "/v0.4/backends/qpu.aria-1" in paths and "/v0.4/jobs" in paths
