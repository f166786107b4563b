import collections
import logging
import sys
import uuid
import warnings

import mlflow
import mlflow.pyfunc
import pytest
from mlflow.tracking import MlflowClient
from support.logs import log_capture

from lumora.ml.tracking.ledgerline import MLflowConfig, MLflowTracker

LOGGER = "lumora.ml.tracking.ledgerline"


@pytest.fixture(scope="session")
def store_uri(tmp_path_factory):
    """One sqlite store for the run (its first use migrates the schema)."""
    return "sqlite:///" + str(tmp_path_factory.mktemp("mlflow_store") / "store.db")


@pytest.fixture(autouse=True)
def _restore_mlflow():
    uri = mlflow.get_tracking_uri()
    yield
    while mlflow.active_run() is not None:
        mlflow.end_run()
    mlflow.set_tracking_uri(uri)


logs = log_capture(LOGGER)


def tracker_for(uri, **kw):
    return MLflowTracker(MLflowConfig(tracking_uri=uri, experiment_name="exp-" + uuid.uuid4().hex[:8], **kw))


def test_run_lifecycle_tags_and_logging(store_uri, tmp_path, logs):
    t = tracker_for(store_uri, tags={"model_type": "qnn", "dataset": "mnist"})
    assert any(m.startswith("Created new MLflow experiment: exp-") for m in logs(logging.INFO))
    run_id = t.start_run(tags={"dataset": "cifar10"})
    assert run_id and t.is_active and t.get_run_id() == run_id
    assert t.config.tags == {"model_type": "qnn", "dataset": "mnist"}
    assert f"Started MLflow run: {run_id}" in logs(logging.INFO)
    (tmp_path / "a.txt").write_text("a")
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "b.txt").write_text("b")
    assert t.log_param("lr", 0.1) is None
    t.log_params({"depth": 3})
    t.log_metric("loss", 5, step=3.9)
    t.log_metrics({"acc": 0.5, "f1": 0.25})
    t.set_tag("stage", "dev")
    t.set_tags({"n": 7})
    t.log_dict({"k": 1}, "cfg.json")
    t.log_artifact(str(tmp_path / "a.txt"), None)
    t.log_artifacts(str(tmp_path / "d"), "dir")
    t.end_run()
    assert not t.is_active and t.get_run_id() is None
    assert not logs(logging.ERROR)

    run = MlflowClient(store_uri).get_run(run_id)
    assert run.info.status == "FINISHED"
    assert run.info.experiment_id == t.get_experiment_id()
    tags = run.data.tags
    assert tags["model_type"] == "qnn" and tags["dataset"] == "cifar10" and tags["stage"] == "dev"
    assert tags["n"] == "7"
    assert {"system", "python_version", "cpu_count"} <= tags.keys()
    assert tags["memory_gb"].count(".") == 1 and len(tags["memory_gb"].split(".")[1]) == 1
    assert run.data.params == {"lr": "0.1", "depth": "3"}
    hist = MlflowClient(store_uri).get_metric_history(run_id, "loss")
    assert [(m.value, m.step) for m in hist] == [(5.0, 3)]
    assert run.data.metrics["f1"] == 0.25
    arts = {a.path for a in MlflowClient(store_uri).list_artifacts(run_id)}
    assert {"a.txt", "cfg.json", "dir"} <= arts
    assert "Logged 2 metrics at step None" in logs(logging.DEBUG)
    assert "Logged artifacts from directory: " + str(tmp_path / "d") in logs(logging.INFO)


def test_existing_experiment_reused_and_system_tags_off(store_uri, logs):
    first = tracker_for(store_uri)
    name = first.config.experiment_name
    second = MLflowTracker(
        MLflowConfig(tracking_uri=store_uri, experiment_name=name, log_system_metrics=False, tags={"ignored": "x"})
    )
    assert f"Using existing MLflow experiment: {name}" in logs(logging.INFO)
    assert second.get_experiment_id() == first.get_experiment_id()
    run_id = second.start_run(run_name="named")
    assert "Started MLflow run: named" in logs(logging.INFO)
    second.end_run()
    tags = MlflowClient(store_uri).get_run(run_id).data.tags
    assert "system" not in tags and tags["ignored"] == "x"
    exp = MlflowClient(store_uri).get_experiment(first.get_experiment_id())
    assert "ignored" not in exp.tags


def test_nested_runs_keep_the_outer_run(store_uri):
    t = tracker_for(store_uri, log_system_metrics=False)
    outer = t.start_run("outer")
    inner = t.start_run("inner", nested=True)
    assert t.get_run_id() == inner != outer
    t.end_run()
    assert t.is_active and t.get_run_id() == outer
    assert mlflow.active_run().info.run_id == outer
    t.log_metric("after", 1.0)
    t.end_run()
    assert not t.is_active and mlflow.active_run() is None
    client = MlflowClient(store_uri)
    assert client.get_run(outer).data.metrics == {"after": 1.0}
    assert client.get_run(inner).data.tags["mlflow.parentRunId"] == outer
    assert client.get_run(outer).info.status == client.get_run(inner).info.status == "FINISHED"


def test_refused_nested_start_keeps_outer(store_uri, logs):
    t = tracker_for(store_uri, log_system_metrics=False)
    outer = t.start_run()
    assert t.start_run() is None  # MLflow refuses a second non-nested run
    assert any(m.startswith("Failed to start run: ") for m in logs(logging.ERROR))
    assert t.get_run_id() == outer
    t.end_run()


def test_context_manager_statuses(store_uri):
    t = tracker_for(store_uri, log_system_metrics=False)
    with pytest.raises(ZeroDivisionError):
        with t:
            failed = t.get_run_id()
            1 / 0
    with t as same:
        assert same is t
        ok = t.get_run_id()
    client = MlflowClient(store_uri)
    assert client.get_run(failed).info.status == "FAILED"
    assert client.get_run(ok).info.status == "FINISHED"


def test_default_config_stores_in_working_directory(tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    t = MLflowTracker(None)
    assert "MLflow tracker initialized: experiment='quantum_ml', tracking_uri='sqlite:///mlflow.db'" in logs(
        logging.INFO
    )
    run_id = t.start_run()
    t.end_run()
    assert (tmp_path / "mlflow.db").exists()
    assert MlflowClient("sqlite:///" + str(tmp_path / "mlflow.db")).get_run(run_id).info.status == "FINISHED"


def test_file_store_needs_the_opt_out(tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("MLFLOW_ALLOW_FILE_STORE", raising=False)
    refused = MLflowTracker(MLflowConfig(tracking_uri="./mlruns"))
    assert refused.experiment is None and refused.get_experiment_id() is None
    assert any(m.startswith("Failed to get/create experiment: ") for m in logs(logging.ERROR))
    assert refused.start_run() is None
    assert any(m.startswith("Failed to start run: ") for m in logs(logging.ERROR))

    monkeypatch.setenv("MLFLOW_ALLOW_FILE_STORE", "true")
    # The store became usable: the next start fetches the experiment again.
    run_id = refused.start_run()
    assert run_id and refused.get_experiment_id() is not None
    refused.end_run()
    assert (tmp_path / "mlruns").is_dir()


def test_mock_mode(monkeypatch, logs):
    monkeypatch.setitem(sys.modules, "mlflow", None)
    t = MLflowTracker()
    assert logs(logging.WARNING) == [
        "MLflow not available. Install with: pip install mlflow\nTracker will run in mock mode."
    ]
    assert t.mlflow is None and t.mlflow_available is False and t.experiment is None
    with t as same:
        assert same is t
        assert t.start_run("x") is None
    for call in (
        lambda: t.log_param("a", 1),
        lambda: t.log_metric("m", 1.0),
        lambda: t.log_model(object()),
        lambda: t.set_tags({}),
        lambda: t.end_run(),
        lambda: t._log_system_info(),
    ):
        assert call() is None
    assert not t.is_active and t.get_run_id() is None and t.get_experiment_id() is None
    assert logs() == logs(logging.WARNING)[:1] + ["MLflow not available, cannot start run"] * 2
    with pytest.raises(TypeError, match="Argument 'value' has incorrect type"):
        t.set_tag("k", 1)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda t: t.start_run(run_name=1), "run_name"),
        (lambda t: t.start_run(tags=[]), "tags"),
        (lambda t: t.end_run(None), "status"),
        (lambda t: t.log_metric("m", 1.0, step="3"), "step"),
        (lambda t: t.log_metric(b"m", 1.0), "key"),
        (lambda t: t.log_params(collections.OrderedDict()), "params"),
        (lambda t: t.log_metrics(collections.defaultdict(int)), "metrics"),
        (lambda t: t.log_dict(collections.OrderedDict(), "f.json"), "dictionary"),
        (lambda t: t.set_tags(collections.OrderedDict()), "tags"),
        (lambda t: t.log_artifact("p", 3), "artifact_path"),
        (lambda t: t.log_model(object(), None), "artifact_path"),
    ],
)
def test_arguments_vetted_before_the_run_guard(store_uri, call, name):
    t = tracker_for(store_uri)
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(t)
    assert not t.is_active


def test_metric_value_must_convert(store_uri):
    t = tracker_for(store_uri)
    with pytest.raises(TypeError):
        t.log_metric("m", "x")
    with pytest.raises(ValueError):
        t.log_metric("m", 1.0, step=float("nan"))


@pytest.mark.parametrize(
    "method, args, fn, prefix",
    [
        ("log_param", ("k", 1), "log_param", "Failed to log parameter k: "),
        ("log_params", ({},), "log_params", "Failed to log parameters: "),
        ("log_metric", ("m", 1.0), "log_metric", "Failed to log metric m: "),
        ("log_metrics", ({},), "log_metrics", "Failed to log metrics: "),
        ("log_artifact", ("p",), "log_artifact", "Failed to log artifact p: "),
        ("log_artifacts", ("d",), "log_artifacts", "Failed to log artifacts from d: "),
        ("log_figure", (object(), "f.png"), "log_figure", "Failed to log figure: "),
        ("log_dict", ({}, "f.json"), "log_dict", "Failed to log dictionary: "),
        ("set_tag", ("k", "v"), "set_tag", "Failed to set tag k: "),
        ("set_tags", ({},), "set_tags", "Failed to set tags: "),
    ],
)
def test_mlflow_failures_are_logged_not_raised(store_uri, monkeypatch, logs, method, args, fn, prefix):
    t = tracker_for(store_uri, log_system_metrics=False)
    t.start_run()

    def boom(*a, **k):
        raise RuntimeError("boom")

    monkeypatch.setattr(mlflow, fn, boom)
    assert getattr(t, method)(*args) is None
    assert logs(logging.ERROR) == [prefix + "boom"]
    assert t.is_active

    def interrupt(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setattr(mlflow, fn, interrupt)
    with pytest.raises(KeyboardInterrupt):
        getattr(t, method)(*args)


with warnings.catch_warnings():
    warnings.simplefilter("ignore", UserWarning)  # MLflow asks for type hints at class creation

    class Doubler(mlflow.pyfunc.PythonModel):
        def predict(self, context, model_input, params=None):
            return model_input * 2


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_log_model(store_uri, monkeypatch, logs):
    t = tracker_for(store_uri, log_system_metrics=False)
    run_id = t.start_run()
    t.log_model(Doubler())
    assert "Logged model to model" in logs(logging.INFO)
    assert mlflow.pyfunc.load_model(f"runs:/{run_id}/model").predict(3) == 6
    t.log_model(42, "other")
    assert logs(logging.ERROR)[-1].startswith("Failed to log model: ")
    monkeypatch.setitem(sys.modules, "mlflow.pyfunc", None)
    t.log_model(Doubler())
    assert logs(logging.ERROR)[-1].startswith("Failed to log model: ")
    assert t.is_active


def test_failed_end_run_keeps_the_run(store_uri, monkeypatch, logs):
    t = tracker_for(store_uri, log_system_metrics=False)
    run_id = t.start_run()
    real = mlflow.end_run
    calls = []

    def failing(**kw):
        calls.append(kw)
        raise RuntimeError("store down")

    monkeypatch.setattr(mlflow, "end_run", failing)
    t.end_run()
    assert logs(logging.ERROR) == ["Failed to end run: store down"] and t.get_run_id() == run_id
    monkeypatch.setattr(mlflow, "end_run", real)
    t.end_run("KILLED")
    assert calls == [{"status": "FINISHED"}] and not t.is_active
    assert MlflowClient(store_uri).get_run(run_id).info.status == "KILLED"


def test_system_info_without_psutil(store_uri, monkeypatch, logs):
    monkeypatch.setitem(sys.modules, "psutil", None)
    t = tracker_for(store_uri)
    run_id = t.start_run()
    assert run_id
    assert any(m.startswith("Could not log system info: ") for m in logs(logging.DEBUG))
    t.end_run()
    assert "system" not in MlflowClient(store_uri).get_run(run_id).data.tags


def test_tracking_server_with_credentials_in_uri(mlflow_server, monkeypatch, caplog, logs):
    monkeypatch.setenv("MLFLOW_SUPPRESS_PRINTING_URL_TO_STDOUT", "true")
    caplog.set_level(logging.DEBUG)
    secret = "s3cretPW"
    uri = mlflow_server.url.replace("http://", f"http://alice:{secret}@") + "/"
    cfg = MLflowConfig(tracking_uri=uri, experiment_name="server-exp", log_system_metrics=False)
    t = MLflowTracker(cfg)
    run_id = t.start_run("remote")
    t.log_metric("loss", 0.5, step=1)
    t.end_run()
    assert not logs(logging.ERROR)
    assert (
        f"MLflow tracker initialized: experiment='server-exp', "
        f"tracking_uri='http://***@127.0.0.1:{mlflow_server.port}/'"
    ) in logs(logging.INFO)
    run = MlflowClient(mlflow_server.url).get_run(run_id)
    assert run.info.status == "FINISHED" and run.data.metrics == {"loss": 0.5}
    # A failing call whose error names the store keeps the password out too.
    monkeypatch.setattr(mlflow, "set_tag", lambda *a: (_ for _ in ()).throw(RuntimeError(f"cannot reach {uri}")))
    t.start_run()
    t.set_tag("a", "b")
    t.end_run()
    assert logs(logging.ERROR) and all(
        secret not in r.getMessage() for r in caplog.records if r.name.startswith("lumora")
    )
    assert secret not in repr(cfg) and secret not in repr(t.__dict__.get("config"))
