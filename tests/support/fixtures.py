"""Pytest fixtures shared across the test tree (registered in tests/conftest.py)."""

import pytest

from support.ionq_service import IonQJobService


@pytest.fixture(scope="session")
def _ionq_service_server():
    service = IonQJobService().start()
    yield service
    service.stop()


@pytest.fixture
def ionq_service(_ionq_service_server, monkeypatch) -> IonQJobService:
    """The local IonQ job service, reset for this test.

    The SDK host settings point at it: cirq-ionq's CIRQ_IONQ_REMOTE_HOST and
    IONQ_REMOTE_HOST (base URL, the SDK appends /v0.4) and qiskit-ionq's
    IONQ_API_URL and QISKIT_IONQ_API_URL (URL with /v0.4). The API key is not put
    in the environment: pass ``service.api_key`` explicitly.
    """
    service = _ionq_service_server
    service.reset()
    monkeypatch.setenv("CIRQ_IONQ_REMOTE_HOST", service.url)
    monkeypatch.setenv("IONQ_REMOTE_HOST", service.url)
    monkeypatch.setenv("IONQ_API_URL", service.api_url)
    monkeypatch.setenv("QISKIT_IONQ_API_URL", service.api_url)
    yield service
    service.reset()


@pytest.fixture(scope="session")
def mlflow_server(tmp_path_factory):
    """A local MLflow tracking server (sqlite backend) on 127.0.0.1."""
    from support.mlflow_server import MlflowServer

    server = MlflowServer(tmp_path_factory.mktemp("mlflow_server")).start()
    yield server
    server.stop()
