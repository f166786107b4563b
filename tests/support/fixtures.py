"""Pytest fixtures shared across the test tree (registered in tests/conftest.py)."""

import os

import pytest

# albumentations asks its package index for a newer version on import; tests stay offline.
os.environ.setdefault("NO_ALBUMENTATIONS_UPDATE", "1")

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


@pytest.fixture(scope="session")
def _dataset_service_server():
    from support.dataset_service import DatasetService

    service = DatasetService().start()
    yield service
    service.stop()


@pytest.fixture
def dataset_service(_dataset_service_server, monkeypatch):
    """The local dataset service, emptied for this test, with proxies bypassed.

    No credentials are required unless the test sets ``service.api_key`` or
    ``service.jwt_token``; ``service.url`` is the base URL for the client.
    """
    for var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.setenv("no_proxy", "127.0.0.1,localhost")
    service = _dataset_service_server
    service.reset()
    yield service
    service.reset()
