"""A local stand-in for IonQ's cloud job service (REST v0.4), for tests.

The server binds 127.0.0.1 on an ephemeral port and serves the routes the
installed vendor SDKs call (cirq-ionq, qiskit-ionq) plus raw REST callers:

    POST   /v0.4/jobs                                   create a job
    GET    /v0.4/jobs                                   list jobs (?status=, ?limit=, ?next=)
    GET    /v0.4/jobs/{id}                              job record
    DELETE /v0.4/jobs/{id}                              delete -> {"id", "status": "deleted"}
    PUT    /v0.4/jobs/{id}/status/cancel                cancel -> job record, "canceled"
    GET    /v0.4/jobs/{id}/results/probabilities        histogram {"<int>": p}
    GET    /v0.4/jobs/{id}/results/probabilities/aggregated   (multi-circuit jobs)
    GET    /v0.4/backends[/{name}]                      backend list / one backend (no key needed)
    GET    /v0.4/backends/{name}/characterizations      {"characterizations": [...]}
    GET    /v0.4/calibrations[/current]                 qpu calibration data

Authentication: ``Authorization: apiKey <key>`` (what the SDKs send) or
``Authorization: Bearer <key>``; anything else gets 401 (except the public
backend catalogue).

Host settings: cirq-ionq takes ``remote_host=service.url`` (or the env vars
CIRQ_IONQ_REMOTE_HOST / IONQ_REMOTE_HOST) and appends /v0.4 itself;
qiskit-ionq takes ``IonQProvider(url=service.api_url)`` and ALSO reads
IONQ_API_URL / QISKIT_IONQ_API_URL (version included) for a backend lookup,
falling back to the real cloud host, so those must point here too.

Every submitted circuit is really simulated (cirq state vector). Histogram keys
follow IonQ: the decimal string of a little-endian integer, qubit 0 being the
least significant bit. Target "simulator" returns exact probabilities (the SDKs
sample them client side); "qpu" / "qpu.*" targets return ``count / shots``
from ``shots`` multinomial samples drawn with a seeded numpy generator.

Gate payloads: the "qis" gateset takes rotations in radians; the "native"
gateset (gpi, gpi2, ms, zz) takes phases and angles in turns (fractions of 2*pi),
exactly as cirq-ionq's serializer writes them.
"""

from __future__ import annotations

import copy
import json
import math
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import cirq
import numpy as np

from support.quiet_server import QuietThreadingHTTPServer

API_VERSION = "v0.4"
PREFIX = f"/{API_VERSION}"

TERMINAL = ("completed", "failed", "canceled")

# Backends the stand-in knows about, with IonQ's advertised qubit counts.
BACKENDS = {
    "simulator": 29,
    "qpu.aria-1": 25,
    "qpu.aria-2": 25,
    "qpu.forte-1": 36,
    "qpu.forte-enterprise-1": 36,
}
# A bare "qpu" target is accepted like the SDKs allow; it maps to this device.
DEFAULT_QPU = "qpu.aria-1"
# Dense state vectors beyond this size are refused (400) rather than exhausting memory.
MAX_SIMULATED_QUBITS = 24

NATIVE_GATES = {"gpi", "gpi2", "ms", "zz"}
QIS_GATES = {
    "h",
    "x",
    "y",
    "z",
    "s",
    "si",
    "t",
    "ti",
    "v",
    "vi",
    "not",
    "rx",
    "ry",
    "rz",
    "cnot",
    "cx",
    "cz",
    "swap",
    "xx",
    "yy",
    "zz",
    "pauliexp",
}

_ONE_QUBIT_FIXED = {
    "h": cirq.H,
    "x": cirq.X,
    "not": cirq.X,
    "y": cirq.Y,
    "z": cirq.Z,
    "s": cirq.S,
    "si": cirq.S**-1,
    "t": cirq.T,
    "ti": cirq.T**-1,
    "v": cirq.XPowGate(exponent=0.5),
    "vi": cirq.XPowGate(exponent=-0.5),
}
_ONE_QUBIT_ROTATION = {"rx": cirq.rx, "ry": cirq.ry, "rz": cirq.rz}
_PAULI = {
    "I": np.eye(2, dtype=complex),
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.diag([1, -1]).astype(complex),
}


class CircuitError(ValueError):
    """A job input the service rejects with HTTP 400."""


# --------------------------------------------------------------------------
# Native gate matrices, parameters in turns. The matrix acts on the qubits in
# the order the gate dict lists them (first target = first tensor factor).
# --------------------------------------------------------------------------


def gpi_matrix(phi: float) -> np.ndarray:
    e = np.exp(2j * math.pi * phi)
    return np.array([[0, np.conj(e)], [e, 0]], dtype=complex)


def gpi2_matrix(phi: float) -> np.ndarray:
    e = np.exp(2j * math.pi * phi)
    return np.array([[1, -1j * np.conj(e)], [-1j * e, 1]], dtype=complex) / math.sqrt(2)


def ms_matrix(phi0: float, phi1: float, theta: float = 0.25) -> np.ndarray:
    c, s = math.cos(math.pi * theta), math.sin(math.pi * theta)
    plus = np.exp(2j * math.pi * (phi0 + phi1))
    minus = np.exp(2j * math.pi * (phi0 - phi1))
    return np.array(
        [
            [c, 0, 0, -1j * s * np.conj(plus)],
            [0, c, -1j * s * np.conj(minus), 0],
            [0, -1j * s * minus, c, 0],
            [-1j * s * plus, 0, 0, c],
        ],
        dtype=complex,
    )


def zz_native_matrix(theta: float) -> np.ndarray:
    a = np.exp(-1j * math.pi * theta)
    return np.diag([a, np.conj(a), np.conj(a), a])


# --------------------------------------------------------------------------
# Job input -> cirq circuit -> IonQ histogram
# --------------------------------------------------------------------------


def _int(value, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise CircuitError(f"{what} must be an integer, got {value!r}")
    return value


def _number(gate: dict, *keys: str, default=None) -> float:
    for key in keys:
        if key in gate:
            value = gate[key]
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise CircuitError(f"gate {gate.get('gate')!r}: {key} must be a number")
            return float(value)
    if default is not None:
        return default
    raise CircuitError(f"gate {gate.get('gate')!r} needs one of {list(keys)}")


def _qubit_list(gate: dict, plural: str, singular: str) -> list[int]:
    if plural in gate:
        values = gate[plural]
        if not isinstance(values, list):
            raise CircuitError(f"gate {gate.get('gate')!r}: {plural} must be a list")
    elif singular in gate:
        values = [gate[singular]]
    else:
        return []
    return [_int(v, f"gate {gate.get('gate')!r} {singular}") for v in values]


def infer_gateset(circuits: list[list[dict]]) -> str:
    """Gateset of an input that does not declare one."""
    for circuit in circuits:
        for gate in circuit:
            name = gate.get("gate") if isinstance(gate, dict) else None
            if name in ("gpi", "gpi2", "ms"):
                return "native"
            if name == "zz" and "rotation" not in gate and ("phase" in gate or "angle" in gate):
                return "native"
    return "qis"


def gate_to_ops(gate: dict, gateset: str, num_qubits: int) -> list[cirq.Operation]:
    """Turns one IonQ gate dict into cirq operations on LineQubits."""
    if not isinstance(gate, dict) or not isinstance(gate.get("gate"), str):
        raise CircuitError(f"malformed gate {gate!r}")
    name = gate["gate"].lower()
    allowed = NATIVE_GATES if gateset == "native" else QIS_GATES
    if name not in allowed:
        raise CircuitError(f"gate {name!r} is not in the {gateset!r} gateset")
    targets = _qubit_list(gate, "targets", "target")
    controls = _qubit_list(gate, "controls", "control")
    if not targets:
        raise CircuitError(f"gate {name!r} has no target")
    used = targets + controls
    if len(set(used)) != len(used):
        raise CircuitError(f"gate {name!r} repeats a qubit: {used}")
    for q in used:
        if not 0 <= q < num_qubits:
            raise CircuitError(f"gate {name!r} uses qubit {q} outside 0..{num_qubits - 1}")
    qs = cirq.LineQubit.range(num_qubits)
    tq = [qs[t] for t in targets]
    cq = [qs[c] for c in controls]

    def need(count: int):
        if len(targets) != count:
            raise CircuitError(f"gate {name!r} needs {count} target(s), got {targets}")

    if gateset == "native":
        if controls:
            raise CircuitError(f"native gate {name!r} takes no controls")
        if name == "gpi":
            need(1)
            return [cirq.MatrixGate(gpi_matrix(_number(gate, "phase"))).on(*tq)]
        if name == "gpi2":
            need(1)
            return [cirq.MatrixGate(gpi2_matrix(_number(gate, "phase"))).on(*tq)]
        if name == "ms":
            need(2)
            phases = gate.get("phases", [0.0, 0.0])
            if not (isinstance(phases, list) and len(phases) == 2):
                raise CircuitError("ms needs phases: [phi0, phi1]")
            phi0, phi1 = (_number({"p": p, "gate": "ms"}, "p") for p in phases)
            theta = _number(gate, "angle", default=0.25)
            return [cirq.MatrixGate(ms_matrix(phi0, phi1, theta)).on(*tq)]
        need(2)  # native zz
        return [cirq.MatrixGate(zz_native_matrix(_number(gate, "phase", "angle"))).on(*tq)]

    # qis gateset: rotations in radians, optional controls on any gate.
    if name in ("cnot", "cx", "cz"):
        base = cirq.Z if name == "cz" else cirq.X
        if not controls and len(targets) == 2:  # {"gate": "cnot", "targets": [c, t]}
            cq, tq = tq[:1], tq[1:]
        if not cq:
            raise CircuitError(f"gate {name!r} needs a control")
        if len(tq) != 1:
            raise CircuitError(f"gate {name!r} needs 1 target, got {targets}")
        return [base.on(*tq).controlled_by(*cq)]
    if name in _ONE_QUBIT_FIXED or name in _ONE_QUBIT_ROTATION:
        if name in _ONE_QUBIT_ROTATION:
            g = _ONE_QUBIT_ROTATION[name](_number(gate, "rotation"))
        else:
            g = _ONE_QUBIT_FIXED[name]
        if cq:
            need(1)
            return [g.on(*tq).controlled_by(*cq)]
        return [g.on(t) for t in tq]  # a 1-qubit gate with several targets hits each
    if name == "swap":
        need(2)
        op = cirq.SWAP.on(*tq)
    elif name in ("xx", "yy", "zz"):
        need(2)
        cls = {"xx": cirq.XXPowGate, "yy": cirq.YYPowGate, "zz": cirq.ZZPowGate}[name]
        # exp(-i * rotation / 2 * P (x) P)
        op = cls(exponent=_number(gate, "rotation") / math.pi, global_shift=-0.5).on(*tq)
    else:  # pauliexp: exp(-i * time * sum_k c_k P_k), terms little-endian over targets
        terms, coefficients = gate.get("terms"), gate.get("coefficients")
        if not (isinstance(terms, list) and isinstance(coefficients, list)) or len(terms) != len(coefficients):
            raise CircuitError("pauliexp needs terms and coefficients of equal length")
        t = _number(gate, "time")
        h = np.zeros((2 ** len(tq),) * 2, dtype=complex)
        for term, c in zip(terms, coefficients):
            if not isinstance(term, str) or len(term) != len(tq) or set(term) - set("IXYZ"):
                raise CircuitError(f"pauliexp term {term!r} does not match targets {targets}")
            m = np.ones((1, 1), dtype=complex)
            for ch in reversed(term):  # last character acts on targets[0]
                m = np.kron(m, _PAULI[ch])
            h += float(c) * m
        w, v = np.linalg.eigh(h)
        op = cirq.MatrixGate((v * np.exp(-1j * t * w)) @ v.conj().T).on(*tq)
    return [op.controlled_by(*cq)] if cq else [op]


def build_circuit(gates: list[dict], gateset: str, num_qubits: int) -> cirq.Circuit:
    if not isinstance(gates, list):
        raise CircuitError("circuit must be a list of gates")
    ops = [op for gate in gates for op in gate_to_ops(gate, gateset, num_qubits)]
    return cirq.Circuit(ops)


def little_endian_probabilities(circuit: cirq.Circuit, num_qubits: int) -> np.ndarray:
    """Probabilities indexed by IonQ keys: qubit 0 is the least significant bit."""
    qubits = cirq.LineQubit.range(num_qubits)
    state = cirq.Simulator(dtype=np.complex128).simulate(circuit, qubit_order=qubits)
    probs = np.abs(state.final_state_vector) ** 2  # cirq order: qubit 0 most significant
    probs = probs.reshape((2,) * num_qubits).transpose(range(num_qubits - 1, -1, -1)).reshape(-1)
    return probs / probs.sum()


def exact_histogram(probs: np.ndarray, cutoff: float = 1e-12) -> dict[str, float]:
    return {str(k): float(p) for k, p in enumerate(probs) if p > cutoff}


def sampled_histogram(probs: np.ndarray, shots: int, rng: np.random.Generator) -> dict[str, float]:
    counts = rng.multinomial(shots, probs)
    return {str(k): int(c) / shots for k, c in enumerate(counts) if c}


# --------------------------------------------------------------------------
# HTTP plumbing
# --------------------------------------------------------------------------


class _HTTPError(Exception):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.message = message


_REASONS = {400: "Bad Request", 401: "Unauthorized", 404: "Not Found", 405: "Method Not Allowed"}


def _error_body(status: int, message: str) -> dict:
    # IonQ answers errors with {statusCode, error, message}.
    return {"statusCode": status, "error": _REASONS.get(status, "Error"), "message": message}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "IonQStandIn/1.0"
    # Headers and body go out in separate writes: with Nagle on, a keep-alive
    # client's delayed ACK stalls every answer by tens of milliseconds.
    disable_nagle_algorithm = True
    service: "IonQJobService"  # set on a per-service subclass

    def log_message(self, format, *args):  # keep test output quiet
        pass

    def _dispatch(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        status, payload = self.service._handle(self.command, self.path, self.headers, raw)
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _dispatch


class IonQJobService:
    """Threaded local IonQ job service; see the module docstring for routes.

    Controls (read when a job is submitted, so set them before submitting):
        delay           seconds a job stays "running" before its final state
        fail            the job ends "failed" with failure {"code", "error": fail_message}
        fail_message    text of that error
        cancel          the job ends "canceled"
    Request faults (read per request):
        http_error      status code answered instead of serving the next requests
        http_error_count  how many requests get it (decremented; http_error clears at 0)
        http_error_method only requests with this method count (None: any)
    Inspection:
        jobs            job id -> job record (public fields, "shots" among them, plus "input",
                        "probabilities" (exact, IonQ keys), "histogram" (served))
        requests        one dict per request: method, path, query, headers
                        (without Authorization), auth (scheme only), body, status
    """

    DEFAULT_FAIL_MESSAGE = "Simulated failure from the local IonQ stand-in"

    def __init__(self, api_key: str = "test-key", seed: int | None = 1234):
        self._initial_api_key = api_key
        self.api_key = api_key
        self.seed = seed
        self.url: str = ""
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None
        self._lock = threading.RLock()
        self.jobs: dict[str, dict] = {}
        self.requests: list[dict] = []
        self._children: dict[str, dict] = {}
        self._timers: list[threading.Timer] = []
        self._job_counter = 0
        self._reset_controls()

    # ---- lifecycle -----------------------------------------------------

    def start(self) -> "IonQJobService":
        if self._server is not None:
            return self
        handler = type("_BoundHandler", (_Handler,), {"service": self})
        self._server = QuietThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, name="ionq-stand-in", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._cancel_timers()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(timeout=5)
            self._server = self._thread = None

    def __enter__(self) -> "IonQJobService":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def api_url(self) -> str:
        """Base URL including the version, for raw REST callers."""
        return self.url + PREFIX

    def _reset_controls(self) -> None:
        self.delay: float = 0.0
        self.fail: bool = False
        self.fail_message: str = self.DEFAULT_FAIL_MESSAGE
        self.cancel: bool = False
        self.http_error: int | None = None
        self.http_error_count: int = 1
        self.http_error_method: str | None = None

    def reset(self) -> None:
        """Clears controls, jobs and the request log; restores the initial api key."""
        self._cancel_timers()
        with self._lock:
            self._reset_controls()
            self.api_key = self._initial_api_key
            self.jobs.clear()
            self._children.clear()
            self.requests.clear()
            self._job_counter = 0

    def fail_next(self, status: int = 500, count: int = 1, method: str | None = None) -> None:
        """Answers the next ``count`` requests (of ``method``, if given) with ``status``."""
        with self._lock:
            self.http_error, self.http_error_count = status, count
            self.http_error_method = method.upper() if method else None

    def _cancel_timers(self) -> None:
        with self._lock:
            timers, self._timers = self._timers, []
        for timer in timers:
            timer.cancel()

    # ---- request handling ----------------------------------------------

    def _handle(self, method: str, raw_path: str, headers, raw: bytes) -> tuple[int, object]:
        parts = urlsplit(raw_path)
        path = parts.path.rstrip("/") or "/"
        query = {k: v[-1] for k, v in parse_qs(parts.query).items()}
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode(errors="replace")
        auth = headers.get("Authorization") or ""
        entry = {
            "method": method,
            "path": path,
            "query": query,
            "headers": {k: v for k, v in headers.items() if k.lower() != "authorization"},
            "auth": auth.split(" ", 1)[0] if auth else None,
            "body": body,
            "status": None,
        }
        with self._lock:
            self.requests.append(entry)
            injected = self._take_injected_error(method)
        if injected is not None:
            status, payload = injected, _error_body(injected, "Injected failure")
        else:
            try:
                status, payload = self._route(method, path, query, auth, body)
            except _HTTPError as e:
                status, payload = e.status, _error_body(e.status, e.message)
        entry["status"] = status
        return status, payload

    def _take_injected_error(self, method: str) -> int | None:
        if self.http_error is None or self.http_error_count <= 0:
            return None
        if self.http_error_method and self.http_error_method != method:
            return None
        status = self.http_error
        self.http_error_count -= 1
        if self.http_error_count <= 0:
            self.http_error = None
        return status

    def _route(self, method, path, query, auth, body) -> tuple[int, object]:
        if not (path == PREFIX or path.startswith(PREFIX + "/")):
            raise _HTTPError(404, f"Unknown API path {path}")
        segs = path[len(PREFIX) :].strip("/").split("/")
        head, rest = segs[0], segs[1:]
        # The backend catalogue is public (qiskit-ionq reads it without a key).
        if head == "backends" and method == "GET" and len(rest) <= 1:
            backends = self._backends()
            if not rest:
                return 200, backends
            for backend in backends:
                if backend["backend"] == rest[0]:
                    return 200, backend
            raise _HTTPError(404, f"Unknown backend {rest[0]}")
        scheme, _, key = auth.partition(" ")
        if scheme.lower() not in ("apikey", "bearer") or key.strip() != self.api_key:
            raise _HTTPError(401, "Invalid key provided")
        if head == "jobs":
            if not rest:
                if method == "POST":
                    return 200, self._create_job(body)
                if method == "GET":
                    return 200, self._list_jobs(query, body)
            elif len(rest) == 1:
                if method == "GET":
                    return 200, self._public(self._job(rest[0]))
                if method == "DELETE":
                    return 200, self._delete_job(rest[0])
            elif rest[1:] == ["status", "cancel"] and method == "PUT":
                return 200, self._cancel_job(rest[0])
            elif rest[1:2] == ["results"] and method == "GET":
                return 200, self._results(rest[0], rest[2:])
            raise _HTTPError(404 if method in ("GET", "POST", "PUT", "DELETE") else 405, f"No route {method} {path}")
        if head == "backends" and method == "GET":
            if len(rest) == 2 and rest[1] == "characterizations":
                if rest[0] not in BACKENDS:
                    raise _HTTPError(404, f"Unknown backend {rest[0]}")
                chars = [] if rest[0] == "simulator" else [self._calibration(rest[0])]
                return 200, {"characterizations": chars}
        if head == "calibrations" and method == "GET":
            if rest == ["current"]:
                return 200, self._calibration(DEFAULT_QPU)
            if not rest:
                return 200, {"calibrations": [self._calibration(DEFAULT_QPU)]}
        raise _HTTPError(404, f"No route {method} {path}")

    # ---- jobs ------------------------------------------------------------

    def _create_job(self, body) -> dict:
        if not isinstance(body, dict):
            raise _HTTPError(400, "Request body must be a JSON object")
        backend = body.get("backend") or body.get("target") or "simulator"
        if backend == "qpu":
            backend = DEFAULT_QPU
        if backend not in BACKENDS:
            raise _HTTPError(400, f"Unknown backend {backend!r}")
        try:
            shots = int(body.get("shots", 100))
        except (TypeError, ValueError):
            raise _HTTPError(400, f"shots must be an integer, got {body.get('shots')!r}")
        if shots < 1:
            raise _HTTPError(400, "shots must be positive")
        program = body.get("input")
        if not isinstance(program, dict):
            raise _HTTPError(400, "input must be an object with qubits and circuit")
        multi = "circuits" in program
        if multi:
            entries = program["circuits"]
            if (
                not isinstance(entries, list)
                or not entries
                or not all(isinstance(c, dict) and "circuit" in c for c in entries)
            ):
                raise _HTTPError(400, "circuits must be a non-empty list of {circuit: [...]}")
            gate_lists = [c["circuit"] for c in entries]
        else:
            gate_lists = [program.get("circuit")]
        try:
            num_qubits = _int(program.get("qubits"), "qubits")
            if num_qubits < 1:
                raise CircuitError("qubits must be positive")
            if num_qubits > BACKENDS[backend]:
                raise CircuitError(f"{backend} has {BACKENDS[backend]} qubits, job asks {num_qubits}")
            if num_qubits > MAX_SIMULATED_QUBITS:
                raise CircuitError(f"the local stand-in simulates at most {MAX_SIMULATED_QUBITS} qubits")
            gateset = program.get("gateset") or infer_gateset(gate_lists)
            if gateset not in ("qis", "native"):
                raise CircuitError(f"unknown gateset {gateset!r}")
            circuits = [build_circuit(g, gateset, num_qubits) for g in gate_lists]
            probabilities = [little_endian_probabilities(c, num_qubits) for c in circuits]
        except CircuitError as e:
            raise _HTTPError(400, str(e))

        dry_run = bool(body.get("dry_run", False))
        with self._lock:
            self._job_counter += 1
            counter = self._job_counter
            rng = np.random.default_rng(None if self.seed is None else [self.seed, counter])
            if backend == "simulator":
                histograms = [exact_histogram(p) for p in probabilities]
            else:
                histograms = [sampled_histogram(p, shots, rng) for p in probabilities]
            final = "failed" if self.fail else "canceled" if self.cancel else "completed"
            job_id = str(uuid.uuid4())
            now = time.time()
            one_q = sum(1 for g in gate_lists for op in g if len(_gate_qubits(op)) == 1)
            job = {
                "id": job_id,
                "name": body.get("name"),
                "type": body.get("type", "ionq.multi-circuit.v1" if multi else "ionq.circuit.v1"),
                "status": "submitted",
                "backend": backend,
                "target": backend,
                "submitter_id": "local-stand-in",
                "project_id": None,
                "request": int(now),
                "response": None,
                "dry_run": dry_run,
                "noise": body.get("noise"),
                "settings": body.get("settings"),
                "metadata": copy.deepcopy(body.get("metadata") or {}),
                "stats": {
                    "qubits": num_qubits,
                    "circuits": len(gate_lists),
                    "gate_counts": {
                        "1q": one_q,
                        "2q": sum(len(g) for g in gate_lists) - one_q,
                    },
                },
                "results": None,
                "child_job_ids": None,
                "execution_duration_ms": None,
                # stand-in extras for assertions (not sent to clients)
                "input": copy.deepcopy(program),
                "shots": shots,
                "gateset": gateset,
                "probabilities": [exact_histogram(p) for p in probabilities]
                if multi
                else exact_histogram(probabilities[0]),
                "histogram": histograms if multi else histograms[0],
                "_final": final,
                "_fail_message": self.fail_message,
                "_deadline": now + max(self.delay, 0.0),
            }
            if multi:
                job["child_job_ids"] = [str(uuid.uuid4()) for _ in gate_lists]
                for child_id, hist in zip(job["child_job_ids"], histograms):
                    self._children[child_id] = {"parent": job_id, "histogram": hist}
            self.jobs[job_id] = job
            if self.delay > 0:
                job["status"] = "running"
                timer = threading.Timer(self.delay, self._advance, args=(job_id,))
                timer.daemon = True
                self._timers.append(timer)
                timer.start()
            else:
                self._finish(job)
        return {"id": job_id, "status": "submitted", "request": job["request"]}

    def _advance(self, job_id: str) -> None:
        with self._lock:
            job = self.jobs.get(job_id)
            if job is not None and job["status"] not in TERMINAL:
                self._finish(job)

    def _finish(self, job: dict, final: str | None = None) -> None:
        final = final or job["_final"]
        job["status"] = final
        job["response"] = int(time.time())
        if final == "completed":
            job["execution_duration_ms"] = int(1000 * max(time.time() - job["request"], 0))
            if not job["dry_run"]:
                url = f"{PREFIX}/jobs/{job['id']}/results/probabilities"
                job["results"] = {"probabilities": {"url": url}}
        elif final == "failed":
            job["failure"] = {"code": "SimulationFailure", "error": job["_fail_message"]}

    def _job(self, job_id: str) -> dict:
        with self._lock:
            job = self.jobs.get(job_id)
            if job is None and job_id in self._children:
                parent = self.jobs.get(self._children[job_id]["parent"])
                if parent is not None:
                    return {
                        **parent,
                        "id": job_id,
                        "child_job_ids": None,
                        "histogram": self._children[job_id]["histogram"],
                    }
            if job is None:
                raise _HTTPError(404, f"Job {job_id} not found")
            if job["status"] not in TERMINAL and time.time() >= job["_deadline"]:
                self._finish(job)
            return job

    @staticmethod
    def _public(job: dict) -> dict:
        # "failure" / "warning" appear only when set: cirq-ionq tests `'error' in job['failure']`.
        # "shots" is served, as IonQ's v0.4 job record carries it.
        hidden = {"input", "gateset", "probabilities", "histogram"}
        return {k: copy.deepcopy(v) for k, v in job.items() if not k.startswith("_") and k not in hidden}

    def _list_jobs(self, query: dict, body) -> dict:
        with self._lock:
            for job_id in list(self.jobs):
                self._job(job_id)  # bring statuses up to date
            jobs = [self._public(j) for j in self.jobs.values()]
        jobs.reverse()  # newest first, like the service
        if query.get("status"):
            jobs = [j for j in jobs if j["status"] == query["status"]]
        limit = query.get("limit") or (body.get("limit") if isinstance(body, dict) else None) or 100
        try:
            start, limit = int(query.get("next") or 0), int(limit)
        except ValueError:
            raise _HTTPError(400, "next and limit must be integers")
        page = {"jobs": jobs[start : start + limit]}
        if start + limit < len(jobs):
            page["next"] = str(start + limit)
        return page

    def _delete_job(self, job_id: str) -> dict:
        with self._lock:
            self._job(job_id)
            if job_id not in self.jobs:
                raise _HTTPError(400, f"Job {job_id} is part of a batch; delete the parent")
            del self.jobs[job_id]
            for child in [c for c, v in self._children.items() if v["parent"] == job_id]:
                del self._children[child]
        return {"id": job_id, "status": "deleted"}

    def _cancel_job(self, job_id: str) -> dict:
        with self._lock:
            job = self._job(job_id)
            if job["status"] != "failed":  # v0.4 also cancels finished jobs
                job["status"] = "canceled"
                job["results"] = None
            return self._public(job)

    def _results(self, job_id: str, kind: list[str]) -> dict:
        if kind not in (["probabilities"], ["probabilities", "aggregated"]):
            raise _HTTPError(404, f"Unknown results resource {'/'.join(kind)}")
        with self._lock:
            job = self._job(job_id)
            if job["status"] != "completed" or job["dry_run"]:
                raise _HTTPError(400, f"Job {job_id} has no results (status {job['status']})")
            hist = job["histogram"]
            if isinstance(hist, list):  # multi-circuit: child id -> histogram
                return {c: dict(h) for c, h in zip(job["child_job_ids"], hist)}
            return dict(hist)

    # ---- devices -----------------------------------------------------------

    def _backends(self) -> list[dict]:
        now = int(time.time())
        return [
            {
                "backend": name,
                "status": "available",
                "qubits": qubits,
                "average_queue_time": 0,
                "last_updated": now,
                "has_access": True,
                "characterization_id": None if name == "simulator" else f"{name}-local",
                "degraded": False,
            }
            for name, qubits in BACKENDS.items()
        ]

    def _calibration(self, backend: str) -> dict:
        qubits = BACKENDS[backend]
        return {
            "id": f"{backend}-local",
            "backend": backend,
            "target": backend,
            "date": "2024-01-01T00:00:00.000Z",
            "qubits": qubits,
            "connectivity": [[a, b] for a in range(qubits) for b in range(a + 1, qubits)],
            "fidelity": {"spam": {"median": 0.995}, "1q": {"mean": 0.9998}, "2q": {"mean": 0.99}},
            "timing": {"t1": 10.0, "t2": 1.0, "1q": 1.35e-4, "2q": 6e-4, "readout": 3e-4, "reset": 2e-5},
        }


def _gate_qubits(gate) -> list:
    if not isinstance(gate, dict):
        return []
    out = []
    for plural, singular in (("targets", "target"), ("controls", "control")):
        if isinstance(gate.get(plural), list):
            out += gate[plural]
        elif singular in gate:
            out.append(gate[singular])
    return out
