"""A local stand-in for the dataset service (HTTP + JSON), for tests.

Binds 127.0.0.1 on an ephemeral port in a thread and serves:

    GET    /health                               {"status": "ok"}
    GET    /datasets?offset=&limit=&source=      JSON array of dataset objects
    GET    /datasets/{id}                        one dataset object
    DELETE /datasets/{id}                        {"deleted": id}
    GET    /datasets/{id}/download?split=&format=numpy|json|csv
    GET    /datasets/{id}/statistics             statistics of the stored arrays
    POST   /datasets/huggingface/import          creates a small deterministic dataset
    POST   /datasets/augmentation/pipeline       {"pipeline_id": uuid}

Datasets live in memory under UUID ids with per-split (x, y) arrays. With an
``api_key`` or ``jwt_token`` set, requests need ``X-API-Key: <key>`` or
``Authorization: Bearer <token>`` (401 otherwise); unknown ids give 404.

Every request is recorded in ``requests`` as a ``Recorded`` (method, path, raw
query, headers, body). ``script(...)`` overrides the answer to matching
requests: a status, a raw or JSON body, extra headers (a redirect), or a delay.
"""

from __future__ import annotations

import hashlib
import io
import json
import os
import socket
import threading
import time
import uuid
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from typing import Any
from urllib.parse import parse_qs, unquote, unquote_plus, urlsplit

import numpy as np

from support.quiet_server import QuietThreadingHTTPServer

SPLITS = ("train", "val", "test")

# Used when albumentations cannot be imported to tell transform names apart.
_KNOWN_TRANSFORMS = {
    "HorizontalFlip",
    "VerticalFlip",
    "Rotate",
    "RandomBrightnessContrast",
    "GaussNoise",
    "Blur",
    "Normalize",
    "RandomCrop",
    "CenterCrop",
    "Resize",
    "ShiftScaleRotate",
}


def _is_transform(name: Any) -> bool:
    if not isinstance(name, str) or not name[:1].isupper():
        return False
    os.environ.setdefault("NO_ALBUMENTATIONS_UPDATE", "1")  # no version check against the package index
    try:
        import albumentations as A  # noqa: PLC0415
    except ImportError:
        return name in _KNOWN_TRANSFORMS
    return isinstance(getattr(A, name, None), type)


def closed_port_url() -> str:
    """A loopback URL on which nothing listens (the port was just released)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}"


@dataclass
class Recorded:
    method: str
    path: str
    query: str
    headers: dict
    body: bytes

    def json(self):
        return json.loads(self.body) if self.body else None

    def params(self) -> list:
        """The query as an ordered list of (name, value) pairs."""
        out = []
        for part in self.query.split("&") if self.query else []:
            k, _, v = part.partition("=")
            out.append((unquote_plus(k), unquote_plus(v)))
        return out


@dataclass
class Script:
    method: str | None
    path: str | None
    status: int = 200
    json_body: Any = None
    body: bytes | None = None
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    times: int | None = 1  # None: every matching request
    passthrough: bool = False  # only delay, then answer normally


@dataclass
class Dataset:
    id: str
    name: str
    source: str
    splits: dict  # split -> (x, y)
    description: str | None = None
    metadata: dict = field(default_factory=dict)

    def to_json(self) -> dict:
        n = sum(len(x) for x, _ in self.splits.values())
        labels = np.concatenate([np.asarray(y).ravel() for _, y in self.splits.values()]) if self.splits else []
        return {
            "id": self.id,
            "name": self.name,
            "source": self.source,
            "description": self.description,
            "num_samples": int(n),
            "num_classes": int(len(np.unique(labels))) if len(labels) else 0,
            "splits": list(self.splits),
            "metadata": self.metadata,
        }


class DatasetService:
    def __init__(self, api_key: str | None = None, jwt_token: str | None = None, host: str = "127.0.0.1"):
        self.api_key = api_key
        self.jwt_token = jwt_token
        self.host = host
        self.datasets: dict[str, Dataset] = {}
        self.pipelines: dict[str, dict] = {}
        self.requests: list[Recorded] = []
        self._scripts: list[Script] = []
        self._lock = threading.Lock()
        self._server = None
        self._thread = None

    # ------------------------------------------------------------ lifecycle
    def start(self) -> "DatasetService":
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # quiet
                pass

            def _handle(self):
                service._dispatch(self)

            do_GET = do_POST = do_DELETE = do_PUT = _handle

        self._server = QuietThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def reset(self) -> None:
        with self._lock:
            self.datasets.clear()
            self.pipelines.clear()
            self.requests.clear()
            self._scripts.clear()
        self.api_key = None
        self.jwt_token = None

    # ------------------------------------------------------------ test controls
    def add_dataset(
        self,
        name: str,
        splits: dict,
        source: str = "custom",
        description: str | None = None,
        metadata: dict | None = None,
    ) -> str:
        """Stores a dataset with {split: (x, y)} arrays; returns its id."""
        ds = Dataset(
            str(uuid.uuid4()),
            name,
            source,
            {k: (np.asarray(x), np.asarray(y)) for k, (x, y) in splits.items()},
            description,
            dict(metadata or {}),
        )
        with self._lock:
            self.datasets[ds.id] = ds
        return ds.id

    def script(
        self,
        method: str | None = None,
        path: str | None = None,
        *,
        status: int = 200,
        json=None,
        body: bytes | None = None,
        headers: dict | None = None,
        delay: float = 0.0,
        times: int | None = 1,
        passthrough: bool = False,
    ) -> None:
        """Overrides the answer to requests matching method and path (None: any).

        ``body`` is sent raw (garbage), ``json`` encoded; ``headers`` may carry a
        Location for a redirect; ``delay`` sleeps first; ``passthrough`` only delays.
        """
        with self._lock:
            self._scripts.append(
                Script(method, path, status, json, body, dict(headers or {}), delay, times, passthrough)
            )

    def redirect(self, method: str, path: str, target: "DatasetService", status: int = 307) -> None:
        """Answers the next matching request with a redirect to the same path on ``target``."""
        self.script(method, path, status=status, headers={"Location": target.url + path}, body=b"")

    def last(self) -> Recorded:
        return self.requests[-1]

    # ------------------------------------------------------------ dispatch
    def _take_script(self, method: str, path: str) -> Script | None:
        with self._lock:
            for s in self._scripts:
                if (s.method is None or s.method == method) and (s.path is None or s.path == path):
                    if s.times is not None:
                        s.times -= 1
                        if s.times <= 0:
                            self._scripts.remove(s)
                    return s
        return None

    def _dispatch(self, h: BaseHTTPRequestHandler) -> None:
        parts = urlsplit(h.path)
        length = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(length) if length else b""
        rec = Recorded(h.command, parts.path, parts.query, dict(h.headers.items()), body)
        with self._lock:
            self.requests.append(rec)
        s = self._take_script(h.command, parts.path)
        if s is not None:
            if s.delay:
                time.sleep(s.delay)
            if not s.passthrough:
                payload = s.body if s.body is not None else json.dumps(s.json_body).encode()
                ctype = "application/octet-stream" if s.body is not None else "application/json"
                return self._send(h, s.status, payload, ctype, s.headers)
        try:
            status, payload, ctype = self._route(rec)
        except _HTTPFail as e:
            status, payload, ctype = e.status, json.dumps({"detail": e.detail}).encode(), "application/json"
        self._send(h, status, payload, ctype)

    @staticmethod
    def _send(h, status: int, payload: bytes, ctype: str, headers: dict | None = None) -> None:
        h.send_response(status)
        h.send_header("Content-Type", ctype)
        h.send_header("Content-Length", str(len(payload)))
        for k, v in (headers or {}).items():
            h.send_header(k, v)
        h.end_headers()
        if h.command != "HEAD":
            h.wfile.write(payload)

    def _authorised(self, headers: dict) -> bool:
        if not self.api_key and not self.jwt_token:
            return True
        lower = {k.lower(): v for k, v in headers.items()}
        if self.jwt_token and lower.get("authorization") == f"Bearer {self.jwt_token}":
            return True
        return bool(self.api_key) and lower.get("x-api-key") == self.api_key

    def _route(self, rec: Recorded):
        m, path = rec.method, rec.path
        if path == "/health" and m == "GET":
            return _ok({"status": "ok"})
        if not self._authorised(rec.headers):
            raise _HTTPFail(401, "Not authenticated")
        q = parse_qs(rec.query, keep_blank_values=True)
        first = {k: v[0] for k, v in q.items()}
        if path == "/datasets" and m == "GET":
            items = [d for d in self.datasets.values() if not first.get("source") or d.source == first["source"]]
            offset = int(first.get("offset", 0))
            items = items[offset:]
            if "limit" in first:
                items = items[: max(int(first["limit"]), 0)]
            return _ok([d.to_json() for d in items])
        if path == "/datasets/huggingface/import" and m == "POST":
            return _ok(self._import(rec.json() or {}))
        if path == "/datasets/augmentation/pipeline" and m == "POST":
            return _ok(self._pipeline(rec.json() or {}))
        segs = path.split("/")
        if len(segs) in (3, 4) and segs[1] == "datasets":
            ds = self.datasets.get(unquote(segs[2]))
            if ds is None:
                raise _HTTPFail(404, "Dataset not found")
            tail = segs[3] if len(segs) == 4 else ""
            if tail == "" and m == "GET":
                return _ok(ds.to_json())
            if tail == "" and m == "DELETE":
                with self._lock:
                    del self.datasets[ds.id]
                return _ok({"deleted": ds.id})
            if tail == "download" and m == "GET":
                return self._download(ds, first.get("split", "train"), first.get("format", "numpy"))
            if tail == "statistics" and m == "GET":
                return _ok(self._statistics(ds))
        raise _HTTPFail(404, "Not found")

    def _download(self, ds: Dataset, split: str, fmt: str):
        if split not in ds.splits:
            raise _HTTPFail(404, f"Split {split!r} not found")
        x, y = ds.splits[split]
        if fmt == "numpy":
            buf = io.BytesIO()
            np.savez(buf, x=x, y=y)
            return 200, buf.getvalue(), "application/octet-stream"
        if fmt == "json":
            return _ok({"x": x.tolist(), "y": y.tolist()})
        if fmt == "csv":
            rows = [",".join(map(str, np.ravel(xi))) + "," + str(yi) for xi, yi in zip(x, y)]
            return 200, "\n".join(rows).encode(), "text/csv"
        raise _HTTPFail(400, f"Unsupported format {fmt!r}")

    @staticmethod
    def _statistics(ds: Dataset) -> dict:
        out = {}
        for split, (x, y) in ds.splits.items():
            xf = np.asarray(x, dtype=float).reshape(len(x), -1)
            labels, counts = np.unique(np.asarray(y), return_counts=True)
            out[split] = {
                "num_samples": int(len(x)),
                "mean": xf.mean(axis=0).tolist() if len(x) else [],
                "std": xf.std(axis=0).tolist() if len(x) else [],
                "class_distribution": {str(k): int(c) for k, c in zip(labels.tolist(), counts.tolist())},
            }
        return out

    def _import(self, body: dict) -> dict:
        name = body.get("dataset_name")
        if not isinstance(name, str) or not name:
            raise _HTTPFail(422, "dataset_name is required")
        # Deterministic per (name, config): nothing is fetched.
        key = (name + "|" + str(body.get("dataset_config") or "")).encode()
        rng = np.random.default_rng(int.from_bytes(hashlib.sha256(key).digest()[:8], "little"))
        mapping = body.get("split_mapping") or {"train": "train", "test": "test"}
        splits = {}
        for target in mapping.values():
            n = 12 if target == "train" else 4
            splits[target] = (rng.normal(size=(n, 4)), rng.integers(0, 2, size=n))
        ds_id = self.add_dataset(
            name,
            splits,
            source="huggingface",
            metadata={"config": body.get("dataset_config"), "split_mapping": mapping},
        )
        return self.datasets[ds_id].to_json()

    def _pipeline(self, body: dict) -> dict:
        ds_id = body.get("dataset_id")
        if ds_id not in self.datasets:
            raise _HTTPFail(404, "Dataset not found")
        transforms = body.get("transformations")
        if not isinstance(transforms, list):
            raise _HTTPFail(422, "transformations must be a list")
        for t in transforms:
            if not isinstance(t, dict) or not _is_transform(t.get("type")):
                raise _HTTPFail(422, f"Unknown transformation: {t!r}")
        pid = str(uuid.uuid4())
        with self._lock:
            self.pipelines[pid] = {"dataset_id": ds_id, "transformations": transforms}
        return {"pipeline_id": pid}


class _HTTPFail(Exception):
    def __init__(self, status: int, detail: str):
        super().__init__(detail)
        self.status, self.detail = status, detail


def _ok(obj) -> tuple:
    return 200, json.dumps(obj).encode(), "application/json"
