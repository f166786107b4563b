import importlib.util
import logging
import sys

import optuna
import pytest
from support.logs import log_capture

from lumora.ml.tuning import OptunaConfig, OptunaTuner

LOGGER = "lumora.ml.tuning.trialhub"
logs = log_capture(LOGGER)


def quadratic(trial):
    x = trial.suggest_float("x", -2.0, 2.0)
    return (x - 0.5) ** 2


def test_default_tuner_runs_and_reports(logs):
    t = OptunaTuner(None)
    assert logs(logging.INFO) == [
        "Created Optuna study: quantum_ml_study",
        "OptunaTuner initialized: study='quantum_ml_study', direction=minimize",
    ]
    assert isinstance(t.study.sampler, optuna.samplers.TPESampler)
    assert isinstance(t.study.pruner, optuna.pruners.MedianPruner)
    assert repr(t) == "OptunaTuner(study='quantum_ml_study', n_trials=0)"
    assert optuna.logging.get_verbosity() == optuna.logging.WARNING
    best = t.optimize(quadratic, n_trials=5)
    assert "Starting optimization: n_trials=5, timeout=None, n_jobs=1" in logs(logging.INFO)
    assert best == t.get_best_params() == t.study.best_params
    assert t.get_best_value() == t.study.best_value and t.get_best_trial().number == t.study.best_trial.number
    assert len(t.get_trials()) == 5 and len(t.get_trials_dataframe()) == 5
    done = [m for m in logs(logging.INFO) if m.startswith("Optimization complete. Best value: ")]
    assert done == [f"Optimization complete. Best value: {t.study.best_value:.6f}, Best params: {best}"]
    t.optimize(quadratic, n_trials=7.9, timeout=0)
    assert len(t.get_trials()) == 12 and "Starting optimization: n_trials=7, timeout=None, n_jobs=1" in logs()
    t.config.n_trials = 2.5
    t.optimize(quadratic, 0)
    assert len(t.get_trials()) == 14 and repr(t).endswith("n_trials=14)")


def test_int_best_value_and_callbacks():
    t = OptunaTuner(OptunaConfig(direction="maximize", sampler="Random", sampler_kwargs={"seed": 1}))
    seen = []
    t.optimize(lambda tr: tr.suggest_int("k", 3, 3), 2, callbacks=[lambda study, trial: seen.append(trial.number)])
    assert seen == [0, 1]
    assert t.get_best_value() == 3.0 and type(t.get_best_value()) is float


def test_persistent_study_is_loaded(tmp_path):
    url = f"sqlite:///{tmp_path / 'study.db'}"
    first = OptunaTuner(OptunaConfig(study_name="keep", storage=url))
    first.optimize(quadratic, 3)
    again = OptunaTuner(OptunaConfig(study_name="keep", storage=url, load_if_exists=True))
    assert len(again.get_trials()) == 3
    with pytest.raises(optuna.exceptions.DuplicatedStudyError):
        OptunaTuner(OptunaConfig(study_name="keep", storage=url))


SAMPLERS = [
    ("TPE", {"seed": 3}, optuna.samplers.TPESampler),
    ("Random", {"seed": 3}, optuna.samplers.RandomSampler),
    ("Grid", {"search_space": {"x": [0.0, 1.0]}}, optuna.samplers.GridSampler),
    pytest.param(
        "CMA-ES",
        {"seed": 3},
        optuna.samplers.CmaEsSampler,
        marks=pytest.mark.skipif(
            importlib.util.find_spec("cmaes") is None, reason="cmaes (requirements.txt) not installed here"
        ),
    ),
]


@pytest.mark.parametrize("name, kwargs, cls", SAMPLERS)
def test_sampler_table(name, kwargs, cls):
    t = OptunaTuner(OptunaConfig(sampler=name, sampler_kwargs=kwargs))
    assert type(t.study.sampler) is cls
    t.optimize(lambda tr: tr.suggest_float("x", 0.0, 1.0), 2)
    assert len(t.get_trials()) == 2


@pytest.mark.parametrize(
    "name, kwargs, cls",
    [
        ("MedianPruner", {"n_startup_trials": 2}, optuna.pruners.MedianPruner),
        ("PercentilePruner", {"percentile": 25.0}, optuna.pruners.PercentilePruner),
        ("SuccessiveHalvingPruner", {}, optuna.pruners.SuccessiveHalvingPruner),
        ("HyperbandPruner", {"max_resource": 9}, optuna.pruners.HyperbandPruner),
        ("NopPruner", None, optuna.pruners.NopPruner),
    ],
)
def test_pruner_table(name, kwargs, cls):
    t = OptunaTuner(OptunaConfig(pruner=name, pruner_kwargs=kwargs))
    assert type(t.study.pruner) is cls


def test_unknown_names_fall_back(logs):
    t = OptunaTuner(OptunaConfig(sampler="tpe", sampler_kwargs={"bogus": 1}, pruner="x", pruner_kwargs={"y": 2}))
    assert type(t.study.sampler) is optuna.samplers.TPESampler
    assert type(t.study.pruner) is optuna.pruners.MedianPruner
    assert logs(logging.WARNING) == ["Unknown sampler 'tpe', using TPE", "Unknown pruner 'x', using MedianPruner"]


def test_study_creation_failure_is_logged_and_raised(logs):
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        OptunaTuner(OptunaConfig(pruner_kwargs=None))
    assert logs(logging.ERROR) == ["Failed to create study: argument after ** must be a mapping, not NoneType"]
    with pytest.raises(TypeError, match="search_space"):
        OptunaTuner(OptunaConfig(sampler="Grid"))  # GridSampler needs its search space


def test_storage_password_stays_out_of_logs_and_repr(caplog, logs):
    caplog.set_level(logging.DEBUG)
    secret = "hunter2secret"
    cfg = OptunaConfig(storage=f"postgresql://bob:{secret}@127.0.0.1:9/db?sslpassword={secret}")
    assert secret not in repr(cfg)
    import sqlalchemy.exc

    # no PostgreSQL driver installed, or no server at 127.0.0.1:9
    with pytest.raises((ImportError, sqlalchemy.exc.SQLAlchemyError)):
        OptunaTuner(cfg)
    errors = logs(logging.ERROR)
    assert errors and errors[0].startswith("Failed to create study: ")
    assert all(secret not in r.getMessage() for r in caplog.records if r.name.startswith("lumora"))


def test_errors_during_optimization(logs):
    t = OptunaTuner()

    def bad(trial):
        raise RuntimeError("objective broke")

    with pytest.raises(RuntimeError, match="objective broke"):
        t.optimize(bad, 1)
    assert logs(logging.ERROR) == ["Error during optimization: objective broke"]
    with pytest.raises(ValueError):  # no completed trial
        t.get_best_params()


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"n_trials": "3"}, "n_trials"),
        ({"timeout": "1"}, "timeout"),
        ({"callbacks": ()}, "callbacks"),
    ],
)
def test_optimize_argument_types(kwargs, name, logs):
    t = OptunaTuner()
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        t.optimize(quadratic, **kwargs)
    t.config.n_trials = "many"
    with pytest.raises(TypeError, match="Expected int, got str"):
        t.optimize(quadratic)
    assert not any(m.startswith("Starting") for m in logs()) and t.get_trials() == []
    with pytest.raises(TypeError, match="Argument 'save_path'"):
        t.plot_optimization_history(3)


def test_without_optuna(monkeypatch, logs):
    monkeypatch.setitem(sys.modules, "optuna", None)
    t = OptunaTuner()
    assert logs() == ["Optuna not available. Install with: pip install optuna\nTuner will not function without Optuna."]
    assert t.optuna is None and t.optuna_available is False and t.study is None
    assert t.optimize(quadratic) == {}
    assert t.get_best_params() == {} and t.get_trials() == []
    assert t.get_best_value() is None and t.get_best_trial() is None and t.get_trials_dataframe() is None
    assert repr(t) == "OptunaTuner(study='quantum_ml_study', not initialized)"
    for plot in (t.plot_optimization_history, t.plot_param_importances, t.plot_parallel_coordinate):
        assert plot("x.png") is None
    assert logs(logging.ERROR) == ["Optuna not available or study not created"]
    assert logs(logging.WARNING)[1:] == ["Cannot plot: Optuna not available or no study"] * 3


def test_configs_do_not_share_dicts():
    a, b = OptunaConfig(), OptunaConfig()
    a.sampler_kwargs["x"] = 1
    assert b.sampler_kwargs == {} and a.pruner_kwargs is not b.pruner_kwargs


def test_plots(tmp_path, monkeypatch, logs):
    import plotly.graph_objects as go

    t = OptunaTuner(OptunaConfig(sampler="Random", sampler_kwargs={"seed": 0}))
    t.optimize(lambda tr: tr.suggest_float("x", 0, 1) + tr.suggest_float("y", 0, 1), 6)
    path = tmp_path / "history.html"
    t.plot_optimization_history(str(path))
    assert path.stat().st_size > 1000 and f"Saved optimization history to {path}" in logs(logging.INFO)
    shown = []
    monkeypatch.setattr(go.Figure, "show", lambda self, *a, **k: shown.append(self))
    t.plot_param_importances("")
    t.plot_parallel_coordinate(None)
    assert len(shown) == 2 and not any(m.startswith("Saved") and "importances" in m for m in logs())

    def refuse(self, *a, **k):
        raise ValueError("no image engine")

    monkeypatch.setattr(go.Figure, "write_image", refuse)
    assert t.plot_parallel_coordinate(str(tmp_path / "p.png")) is None
    assert logs(logging.ERROR) == ["Error plotting parallel coordinate: no image engine"]
