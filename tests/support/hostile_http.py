"""A hostile HTTP/1.1 server on 127.0.0.1 for client tests: it answers each
request according to ``mode`` (raw sockets, so timing, sizes and resets are
exact) and records (method, path) of every request it read.

Modes (``per_method`` may override the mode for one method, e.g. {"PUT": "s500"}):
    ok          IonQ-like JSON: POST /jobs -> {"id": "job-N"}; GET -> a completed job
    s500 s503   that status with a JSON error body (counts as having created a job for POST)
    slowhead    the status line and headers one byte every 0.2 s
    slowbody    headers, then one byte of a 10 kB body every 0.2 s
    huge        200 with Content-Length 1 GiB, sent while the client reads (at most 30 s)
    hugechunk   200, chunked, without end (at most 30 s)
    reset       headers and half a body, then a TCP reset
    garbage     a line that is not HTTP
Every slow or endless answer stops after a bounded time or when the client goes.
"""

from __future__ import annotations

import json
import socket
import socketserver
import struct
import threading
import time


class HostileServer:
    def __init__(self, mode: str = "ok"):
        self.mode = mode
        self.per_method: dict[str, str] = {}
        self.requests: list[tuple[str, str]] = []
        self._lock = threading.Lock()
        self._jobs = 0
        outer = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                try:
                    outer._serve(self.request)
                except OSError:
                    pass

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self._server = Server(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self) -> "HostileServer":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._server.shutdown()
        self._server.server_close()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def posts(self) -> int:
        return sum(1 for m, _ in self.requests if m == "POST")

    # ------------------------------------------------------------------

    @staticmethod
    def _read_request(sock: socket.socket):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, path, _ = lines[0].split(" ", 2)
        length = 0
        for line in lines[1:]:
            k, _, v = line.partition(":")
            if k.strip().lower() == "content-length":
                length = int(v)
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
        return method, path

    def _answer(self, method: str, path: str):
        if method == "POST":
            with self._lock:
                self._jobs += 1
                return {"id": f"job-{self._jobs}", "status": "submitted"}
        if path.endswith("/probabilities"):
            return {"0": 1.0}
        job = path.rstrip("/").rsplit("/", 1)[-1]
        return {
            "id": job,
            "status": "completed",
            "stats": {"qubits": 1},
            "shots": 10,
            "metadata": {"shots": "10", "measurement0": json.dumps("result\u001f0")},
        }

    def _serve(self, sock: socket.socket) -> None:
        while True:
            req = self._read_request(sock)
            if req is None:
                return
            method, path = req
            with self._lock:
                self.requests.append((method, path))
            mode = self.per_method.get(method, self.mode)
            if mode == "ok":
                body = json.dumps(self._answer(method, path)).encode()
                sock.sendall(
                    b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
                    + body
                )
                continue
            if mode in ("s500", "s503"):
                if method == "POST":
                    with self._lock:
                        self._jobs += 1
                body = b'{"error": {"message": "busy"}}'
                sock.sendall(
                    b"HTTP/1.1 %s Err\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                    % (mode[1:].encode(), len(body))
                    + body
                )
                continue
            if mode == "slowhead":
                for ch in b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Pad: " + b"a" * 200:
                    sock.sendall(bytes([ch]))
                    time.sleep(0.2)
                return
            if mode == "slowbody":
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10000\r\n\r\n")
                for _ in range(200):
                    sock.sendall(b" ")
                    time.sleep(0.2)
                return
            if mode in ("huge", "hugechunk"):
                if mode == "huge":
                    sock.sendall(
                        b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n[" % 2**30
                    )
                else:
                    sock.sendall(
                        b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                    )
                piece = b"0," * 2**16
                end = time.monotonic() + 30
                while time.monotonic() < end:
                    sock.sendall(piece if mode == "huge" else b"%x\r\n%s\r\n" % (len(piece), piece))
                return
            if mode == "reset":
                if method == "POST":
                    with self._lock:
                        self._jobs += 1
                sock.sendall(
                    b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
                    b'{"id": "job-1", "sta'
                )
                time.sleep(0.05)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
                return
            if mode == "garbage":
                sock.sendall(b"THIS IS NOT HTTP\r\n\r\n")
                return
            raise ValueError(f"unknown mode {mode!r}")
