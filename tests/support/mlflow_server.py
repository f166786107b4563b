"""A local MLflow tracking server on 127.0.0.1 with a sqlite backend.

Started on a free port in a temporary directory and stopped by the fixture in
support.fixtures; the wait for GET /health is bounded, generously: a first start on
a busy machine imports (and byte-compiles) much of MLflow.
"""

import os
import socket
import subprocess
import sys
import time
import urllib.request


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MlflowServer:
    def __init__(self, root, startup_timeout: float = 300.0):
        self.root = str(root)
        self.port = _free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.startup_timeout = startup_timeout
        self._proc = None
        self._log = None

    def start(self) -> "MlflowServer":
        db = os.path.join(self.root, "server.db")
        self._log = open(os.path.join(self.root, "server.log"), "wb")
        # No job runner: the server would start several consumer processes that the tests
        # never use, each importing MLflow.
        env = dict(
            os.environ, MLFLOW_SUPPRESS_PRINTING_URL_TO_STDOUT="true", MLFLOW_SERVER_ENABLE_JOB_EXECUTION="false"
        )
        self._proc = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "mlflow",
                "server",
                "--host",
                "127.0.0.1",
                "--port",
                str(self.port),
                "--backend-store-uri",
                f"sqlite:///{db}",
                "--artifacts-destination",
                os.path.join(self.root, "artifacts"),
                "--workers",
                "1",
            ],
            cwd=self.root,
            stdout=self._log,
            stderr=subprocess.STDOUT,
            env=env,
        )
        deadline = time.monotonic() + self.startup_timeout
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                break
            try:
                with urllib.request.urlopen(self.url + "/health", timeout=1) as r:
                    if r.status == 200:
                        return self
            except OSError:
                time.sleep(0.2)
        self.stop()
        with open(os.path.join(self.root, "server.log"), "rb") as f:
            tail = f.read()[-2000:].decode(errors="replace")
        raise RuntimeError(f"MLflow server did not become healthy:\n{tail}")

    def stop(self) -> None:
        if self._proc is not None and self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait(timeout=10)
        self._proc = None
        if self._log is not None:
            self._log.close()
            self._log = None
