import dataclasses
import io
import json
import logging
import pickle

import numpy as np
import pytest
import requests
from support.dataset_service import DatasetService, closed_port_url
from support.logs import log_capture

from lumora.data import portcall as pc
from lumora.data.portcall import BackendAPIClient, BackendDatasetInfo, create_portcall

LOG = "lumora.data.portcall"
logs = log_capture(LOG, logging.INFO)


@pytest.fixture
def client(dataset_service):
    # Generous: the stand-in's first transform check imports albumentations.
    with BackendAPIClient(dataset_service.url, timeout=30) as c:
        yield c


def arrays():
    return {
        "train": (np.arange(12.0).reshape(6, 2), np.array([0, 1, 0, 1, 1, 2])),
        "test": (np.ones((2, 2)), np.array([1, 0])),
    }


# ------------------------------------------------------------------ construction
def test_defaults_strip_and_conversions(logs):
    c = create_portcall()
    assert (c.base_url, c.api_key, c.jwt_token, c.timeout, c.verify_ssl) == (
        "http://localhost:8000",
        None,
        None,
        30,
        True,
    )
    assert isinstance(c.session, requests.Session)
    assert repr(c) == "BackendAPIClient(base_url='http://localhost:8000', unauthenticated)"
    c = BackendAPIClient("http://h.example///", None, None, 2.9, 0)
    assert (c.base_url, c.timeout, c.verify_ssl) == ("http://h.example", 2, False)
    assert type(c.timeout) is int
    assert BackendAPIClient(timeout=np.int64(7)).timeout == 7
    assert "Initialized BackendAPIClient for http://h.example" in logs()


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        ({"base_url": None}, "base_url", "str", "NoneType"),
        ({"api_key": 5}, "api_key", "str", "int"),
        ({"jwt_token": b"t"}, "jwt_token", "str", "bytes"),
        ({"timeout": None}, "timeout", "int", "NoneType"),
        ({"timeout": "30"}, "timeout", "int", "str"),
    ],
)
def test_constructor_refuses_wrong_types(kwargs, name, expected, got):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected}, got {got}\)"):
        BackendAPIClient(**kwargs)


def test_str_subclass_refused():
    class S(str):
        pass

    with pytest.raises(TypeError, match="base_url"):
        BackendAPIClient(S("http://x"))


@pytest.mark.parametrize("timeout", [0.5, 0, -3, False])
def test_timeout_below_one_second_refused(timeout):
    with pytest.raises(ValueError, match="timeout"):
        BackendAPIClient(timeout=timeout)


def test_missing_packages_fail_construction_not_import(monkeypatch):
    monkeypatch.setattr(pc, "NUMPY_AVAILABLE", False)
    with pytest.raises(ImportError, match="^numpy library is required"):
        BackendAPIClient()
    monkeypatch.setattr(pc, "REQUESTS_AVAILABLE", False)
    with pytest.raises(
        ImportError,
        match=r"^requests library is required for BackendAPIClient\. Install it with: pip install requests$",
    ):
        BackendAPIClient()


# ------------------------------------------------------------------ auth and safety
@pytest.mark.parametrize(
    "api_key, jwt, header, value, word",
    [
        ("k1", None, "X-API-Key", "k1", "authenticated"),
        (None, "t1", "Authorization", "Bearer t1", "authenticated"),
        ("k1", "t1", "Authorization", "Bearer t1", "authenticated"),
        ("", "", None, None, "unauthenticated"),
    ],
)
def test_auth_header_sent(dataset_service, logs, api_key, jwt, header, value, word):
    c = BackendAPIClient(dataset_service.url, api_key=api_key, jwt_token=jwt)
    assert c.health_check() is True
    sent = {k.lower(): v for k, v in dataset_service.last().headers.items()}
    for h in ("x-api-key", "authorization"):
        assert sent.get(h) == (value if header and h == header.lower() else None)
    assert repr(c).endswith(f", {word})")
    text = repr(c) + "\n".join(logs())
    assert "k1" not in text and "t1" not in text


def test_service_rejects_missing_key(dataset_service, logs):
    dataset_service.api_key = "right"
    good = BackendAPIClient(dataset_service.url, api_key="right")
    assert good.list_datasets() == []
    bad = BackendAPIClient(dataset_service.url, api_key="wrong")
    with pytest.raises(requests.HTTPError) as e:
        bad.list_datasets()
    assert e.value.response.status_code == 401
    assert logs(logging.ERROR) == [f"HTTP error 401 for GET {dataset_service.url}/datasets: {e.value}"]


def test_userinfo_redacted_in_repr_and_logs(dataset_service, logs):
    port = dataset_service.port
    c = BackendAPIClient(f"http://alice:s3cret@127.0.0.1:{port}/", timeout=5)
    assert c.base_url == f"http://alice:s3cret@127.0.0.1:{port}"  # stored as given
    assert repr(c) == f"BackendAPIClient(base_url='http://***@127.0.0.1:{port}', unauthenticated)"
    with pytest.raises(requests.HTTPError):
        c.get_dataset("nope")
    text = "\n".join(logs())
    assert "s3cret" not in text and "alice" not in text
    assert f"HTTP error 404 for GET http://***@127.0.0.1:{port}/datasets/nope:" in text


@pytest.mark.parametrize(
    "url, creds, warned",
    [
        ("http://data.example.com", {"api_key": "k"}, True),
        ("HTTP://10.1.2.3:8000", {"jwt_token": "t"}, True),
        ("https://data.example.com", {"api_key": "k"}, False),
        ("http://localhost:8000", {"api_key": "k"}, False),
        ("http://127.0.0.5:1", {"api_key": "k"}, False),
        ("http://[::1]:8000", {"api_key": "k"}, False),
        ("http://data.example.com", {}, False),
    ],
)
def test_plain_http_credentials_warning(logs, url, creds, warned):
    BackendAPIClient(url, **creds)
    assert bool(logs(logging.WARNING)) == warned


@pytest.mark.parametrize("creds, header", [({"api_key": "k"}, "x-api-key"), ({"jwt_token": "t"}, "authorization")])
def test_credentials_dropped_on_redirect_to_other_host(dataset_service, creds, header):
    other = DatasetService(host="localhost").start()
    try:
        dataset_service.redirect("GET", "/datasets", other)
        c = BackendAPIClient(dataset_service.url, timeout=5, **creds)
        assert c.list_datasets() == []
        assert header in {k.lower() for k in dataset_service.requests[0].headers}
        assert header not in {k.lower() for k in other.requests[0].headers}
        # Same host: the header follows the redirect.
        dataset_service.script("GET", "/datasets", status=307, headers={"Location": "/health"}, body=b"")
        c._request("GET", "/datasets")
        assert header in {k.lower() for k in dataset_service.last().headers}
        assert dataset_service.last().path == "/health"
    finally:
        other.stop()


# ------------------------------------------------------------------ transport
def test_request_url_params_body_and_extra_keywords(client, dataset_service):
    dataset_service.script("POST", "/echo", json={})
    r = client._request("POST", "/echo", {"a": 1, "b": "x y"}, {"k": [1, 2]}, headers={"X-Extra": "1"})
    assert isinstance(r, requests.Response)
    rec = dataset_service.last()
    assert (rec.method, rec.path, rec.params()) == ("POST", "/echo", [("a", "1"), ("b", "x y")])
    assert rec.json() == {"k": [1, 2]} and rec.headers["X-Extra"] == "1"


@pytest.mark.parametrize("kw", ["timeout", "url", "verify"])
def test_request_duplicate_keyword_sends_nothing(client, dataset_service, logs, kw):
    with pytest.raises(TypeError, match=f"got multiple values for keyword argument '{kw}'"):
        client._request("GET", "/health", **{kw: 1})
    assert dataset_service.requests == [] and logs(logging.ERROR) == []


def test_request_argument_kinds(client):
    with pytest.raises(TypeError, match="Argument 'params' has incorrect type"):
        client._request("GET", "/health", [("a", 1)])
    with pytest.raises(TypeError, match="Argument 'method' has incorrect type"):
        client._request(b"GET", "/health")


@pytest.mark.parametrize("status, result, errors", [(200, True, 0), (204, False, 0), (503, False, 2)])
def test_health_check_statuses(client, dataset_service, logs, status, result, errors):
    dataset_service.script("GET", "/health", status=status, body=b"")
    assert client.health_check() is result
    err = logs(logging.ERROR)
    assert len(err) == errors
    if errors:
        assert err[0].startswith(f"HTTP error 503 for GET {dataset_service.url}/health: 503 Server Error")
        assert err[1].startswith("Health check failed: 503 Server Error")


def test_health_check_unreachable_and_timeout(dataset_service, logs):
    url = closed_port_url()
    assert BackendAPIClient(url, timeout=5).health_check() is False
    err = logs(logging.ERROR)
    assert err[0].startswith(f"Connection error for GET {url}/health: ") and err[1].startswith("Health check failed: ")
    logs.clear()
    dataset_service.script("GET", "/health", delay=1.5, passthrough=True)
    assert BackendAPIClient(dataset_service.url, timeout=1).health_check() is False
    assert logs(logging.ERROR)[0].startswith(f"Timeout error for GET {dataset_service.url}/health: ")


def test_other_request_errors_logged_and_reraised(logs):
    c = BackendAPIClient("http://127.0.0.1:99999")
    with pytest.raises(requests.RequestException) as e:
        c._request("GET", "/x")
    assert not isinstance(e.value, (requests.ConnectionError, requests.Timeout, requests.HTTPError))
    assert logs(logging.ERROR) == [f"Request error for GET http://127.0.0.1:99999/x: {e.value}"]


def test_with_block_closes_and_propagates(dataset_service, logs):
    closed = []
    with pytest.raises(KeyError, match="inside"):
        with BackendAPIClient(dataset_service.url) as c:
            real = c.session.close
            c.session.close = lambda: (closed.append(1), real())[1]
            raise KeyError("inside")
    assert closed == [1] and "Closed BackendAPIClient session" in logs()


# ------------------------------------------------------------------ dataset operations
@pytest.mark.parametrize(
    "kwargs, query",
    [
        ({}, [("offset", "0")]),
        ({"source": "", "limit": 0}, [("offset", "0")]),
        (
            {"source": "huggingface", "limit": 10, "offset": 20},
            [("offset", "20"), ("source", "huggingface"), ("limit", "10")],
        ),
        ({"limit": -1, "offset": 2.7}, [("offset", "2"), ("limit", "-1")]),
    ],
)
def test_list_query(client, dataset_service, kwargs, query):
    client.list_datasets(**kwargs)
    assert dataset_service.last().params() == query


def test_list_records_and_fallbacks(client, dataset_service, logs):
    a = dataset_service.add_dataset("iris", arrays(), source="custom", description="d", metadata={"m": 1})
    got = client.list_datasets()
    assert got == [BackendDatasetInfo(a, "iris", "custom", "d", 8, 3, ["train", "test"], {"m": 1})]
    assert logs()[-1] == "Listed 1 datasets from backend"
    dataset_service.script(
        "GET", "/datasets", json=[{"id": "1", "name": "n"}, {"id": "2", "name": "m", "splits": None}]
    )
    first, second = client.list_datasets()
    assert (first.source, first.splits, first.metadata, first.num_samples) == ("unknown", [], {}, None)
    assert second.splits is None
    dataset_service.script("GET", "/datasets", json=[])
    assert client.list_datasets() == [] and logs()[-1] == "Listed 0 datasets from backend"
    dataset_service.script("GET", "/datasets", json=[{"name": "no id"}])
    with pytest.raises(KeyError, match="id"):
        client.list_datasets()


def test_get_dataset_and_unknown_id(client, dataset_service, logs):
    a = dataset_service.add_dataset("iris", arrays())
    info = client.get_dataset(a)
    assert (
        logs()[-1]
        == f"Retrieved dataset: BackendDatasetInfo(id='{a}', name='iris', source='custom', samples=8, classes=3)"
    )
    assert info.splits == ["train", "test"]
    with pytest.raises(requests.HTTPError) as e:
        client.get_dataset("missing")
    assert e.value.response.status_code == 404
    assert logs(logging.ERROR)[-1].startswith(
        f"HTTP error 404 for GET {dataset_service.url}/datasets/missing: 404 Client Error"
    )


@pytest.mark.parametrize(
    "raw, path",
    [("../health", "/datasets/..%2Fhealth"), ("x?y=1", "/datasets/x%3Fy%3D1"), ("a b/é", "/datasets/a%20b%2F%C3%A9")],
)
def test_dataset_id_is_one_path_segment(client, dataset_service, raw, path):
    with pytest.raises(requests.HTTPError):
        client.get_dataset(raw)
    rec = dataset_service.last()
    assert (rec.path, rec.query) == (path, "")


def test_download_numpy_and_json(client, dataset_service, logs):
    a = dataset_service.add_dataset("iris", arrays())
    x, y = client.download_dataset_data(a)
    np.testing.assert_array_equal(x, arrays()["train"][0])
    np.testing.assert_array_equal(y, arrays()["train"][1])
    assert dataset_service.last().params() == [("split", "train"), ("format", "numpy")]
    assert logs()[-1] == f"Downloaded train split for dataset {a}: 6 samples"
    n = len(logs())
    dataset_service.script("GET", f"/datasets/{a}/download", json={"x": [[1, 2], [3, 4]], "y": [0, 1]})
    x, y = client.download_dataset_data(a, "test", "json")
    assert x.shape == (2, 2) and x.dtype.kind == "i" and y.dtype.kind == "i"
    assert len(logs()) == n


def test_download_format_rules(client, dataset_service):
    a = dataset_service.add_dataset("iris", arrays())
    with pytest.raises(ValueError, match=r"^Unsupported format: NUMPY\. Use 'numpy', 'json', or 'csv'$"):
        client.download_dataset_data(a, format="NUMPY")
    assert dataset_service.requests == []
    with pytest.raises(NotImplementedError, match="CSV format support not yet implemented"):
        client.download_dataset_data(a, format="csv")
    assert dataset_service.last().params() == [("split", "train"), ("format", "csv")]


def _npz(**arrays):
    buf = io.BytesIO()
    np.savez(buf, **arrays)
    return buf.getvalue()


@pytest.mark.parametrize(
    "body, fmt, exc",
    [
        (_npz(x=np.array([object()], dtype=object), y=np.zeros(1)), "numpy", ValueError),  # pickled objects refused
        (_npz(x=np.zeros(2)), "numpy", KeyError),
        (pickle.dumps({"x": 1}), "numpy", Exception),
        (b"not json", "json", requests.JSONDecodeError),
        (json.dumps({"x": [1]}).encode(), "json", KeyError),
    ],
)
def test_download_bad_bodies(client, dataset_service, body, fmt, exc):
    dataset_service.script("GET", "/datasets/d/download", body=body)
    with pytest.raises(exc):
        client.download_dataset_data("d", format=fmt)


def test_import_huggingface(client, dataset_service, logs):
    info = client.import_huggingface_dataset("mnist", "", {})
    assert dataset_service.last().json() == {"dataset_name": "mnist"}
    assert info.source == "huggingface" and info.num_samples == 16
    assert logs()[-1] == f"Imported HuggingFace dataset: {info!r}"
    again = client.import_huggingface_dataset("mnist", "digits", {"training": "train"})
    assert list(dataset_service.last().json()) == ["dataset_name", "dataset_config", "split_mapping"]
    assert again.splits == ["train"]
    dataset_service.script("POST", "/datasets/huggingface/import", json={"id": "1", "name": "n", "source": "custom"})
    assert client.import_huggingface_dataset("x").source == "huggingface"


def test_delete(client, dataset_service, logs):
    a = dataset_service.add_dataset("iris", arrays())
    assert client.delete_dataset(a) is True and a not in dataset_service.datasets
    assert logs()[-1] == f"Deleted dataset {a}"
    dataset_service.script("DELETE", "/datasets/z", status=204, body=b"")
    assert client.delete_dataset("z") is True
    with pytest.raises(requests.HTTPError):
        client.delete_dataset(a)


def test_statistics(client, dataset_service, logs):
    a = dataset_service.add_dataset("iris", arrays())
    stats = client.get_dataset_statistics(a)
    assert stats["train"]["mean"] == [5.0, 6.0]
    assert stats["train"]["class_distribution"] == {"0": 2, "1": 3, "2": 1}
    dataset_service.script("GET", f"/datasets/{a}/statistics", json=None)
    assert client.get_dataset_statistics(a) is None
    dataset_service.script("GET", f"/datasets/{a}/statistics", json=[1])
    with pytest.raises(TypeError, match="Expected dict, got list"):
        client.get_dataset_statistics(a)
    assert logs()[-1] == f"Retrieved statistics for dataset {a}"


def test_augmentation_pipeline(client, dataset_service, logs):
    a = dataset_service.add_dataset("iris", arrays())
    t = [{"type": "HorizontalFlip", "p": 0.5}]
    pid = client.create_augmentation_pipeline(a, t)
    assert dataset_service.pipelines[pid] == {"dataset_id": a, "transformations": t}
    assert dataset_service.last().json() == {"dataset_id": a, "transformations": t}
    assert logs()[-1] == f"Created augmentation pipeline {pid} for dataset {a}"
    with pytest.raises(requests.HTTPError):
        client.create_augmentation_pipeline(a, [{"type": "NoSuchTransform"}])
    dataset_service.script("POST", "/datasets/augmentation/pipeline", json={"pipeline_id": 5})
    with pytest.raises(TypeError, match="Expected str, got int"):
        client.create_augmentation_pipeline(a, [])
    assert logs()[-1] == f"Created augmentation pipeline 5 for dataset {a}"
    dataset_service.script("POST", "/datasets/augmentation/pipeline", json={})
    with pytest.raises(KeyError):
        client.create_augmentation_pipeline(a, [])
    with pytest.raises(TypeError, match="Argument 'transformations' has incorrect type"):
        client.create_augmentation_pipeline(a, ({"type": "Blur"},))


def test_dataset_info_record():
    assert dataclasses.is_dataclass(BackendDatasetInfo)
    assert [f.name for f in dataclasses.fields(BackendDatasetInfo)] == [
        "id",
        "name",
        "source",
        "description",
        "num_samples",
        "num_classes",
        "splits",
        "metadata",
    ]
    r = BackendDatasetInfo("i", "n", "s")
    assert r.splits is None and r.metadata is None
    assert repr(r) == "BackendDatasetInfo(id='i', name='n', source='s', samples=None, classes=None)"
    assert r == BackendDatasetInfo(id="i", name="n", source="s")


def test_hostile_arguments_never_crash(client):
    values = [None, 0, -1, 2**70, 1.5, float("nan"), "", "x" * 10000, b"b", [], {}, (), object(), np.zeros(3)]
    calls = [
        client.list_datasets,
        client.get_dataset,
        client.download_dataset_data,
        client.import_huggingface_dataset,
        client.delete_dataset,
        client.get_dataset_statistics,
        client.create_augmentation_pipeline,
        client._request,
        create_portcall,
        BackendAPIClient,
    ]
    for f in calls:
        for v in values:
            for args in ((v,), (v, v), ("x", v), (v, "x", v)):
                try:
                    f(*args)
                except (TypeError, ValueError, KeyError, requests.RequestException):
                    pass  # SystemError, MemoryError and the rest propagate: the faults this looks for


def test_module_loads_without_optional_packages():
    import subprocess
    import sys

    code = (
        "import sys\n"
        "sys.modules['requests'] = None\n"
        "import lumora.data\n"
        "assert 'albumentations' not in sys.modules\n"
        "from lumora.data import portcall, augmentation\n"
        "assert 'albumentations' not in sys.modules\n"
        "assert portcall.REQUESTS_AVAILABLE is False and portcall.NUMPY_AVAILABLE is True\n"
        "assert portcall.logger.name == 'lumora.data.portcall'\n"
        "try:\n"
        "    portcall.BackendAPIClient()\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert (
        out.stdout.strip() == "requests library is required for BackendAPIClient. Install it with: pip install requests"
    )
