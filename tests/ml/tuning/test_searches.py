import collections
import logging
import math
import sys

import numpy as np
import pytest
from support.logs import log_capture

from lumora.ml.tuning.dicewalk import RandomSearch
from lumora.ml.tuning.latticewalk import GridSearch
from lumora.ml.tuning.priorwalk import BayesianOptimizer

grid_logs = log_capture("lumora.ml.tuning.latticewalk", logging.INFO)
random_logs = log_capture("lumora.ml.tuning.dicewalk", logging.INFO)
bayes_logs = log_capture("lumora.ml.tuning.priorwalk", logging.INFO)


# ------------------------------------------------------------------ grid search


def test_grid_order_best_and_logs(grid_logs):
    seen = []
    scores = {("a", 2): 3, ("a", 3): 1, ("b", 2): 1, ("b", 3): 4}

    def obj(p):
        seen.append((p["x"], p["y"]))
        return scores[(p["x"], p["y"])]

    g = GridSearch({"x": ["a", "b"], "y": [2, 3]})
    assert g.n_combinations == 4
    assert g.search(obj) == ({"x": "a", "y": 3}, 1)
    assert seen == [("a", 2), ("a", 3), ("b", 2), ("b", 3)]
    assert g.get_best_score() == 1.0 and type(g.get_best_score()) is float
    assert [r["trial"] for r in g.get_results()] == [0, 1, 2, 3]
    assert [r["score"] for r in g.get_top_k(3)] == [1, 1, 3]
    assert g.get_top_k(3)[0]["params"] == {"x": "a", "y": 3}  # stable among equals
    assert len(g.get_top_k(-1)) == 3 and g.get_top_k(0) == [] and len(g.get_top_k(10)) == 4
    assert grid_logs() == [
        "GridSearch initialized: 2 parameters, 4 combinations",
        "Starting grid search over 4 combinations",
        "Trial 0/4: New best score = 3.000000",
        "Trial 1/4: New best score = 1.000000",
        "Grid search complete. Best score: 1.000000, Best params: {'x': 'a', 'y': 3}",
    ]


def test_grid_max_ties_keep_first():
    vals = iter([5, 5, 2])
    g = GridSearch({"x": [1, 2, 3]}, scoring="max", verbose=False)
    assert g.search(lambda p: next(vals)) == ({"x": 1}, 5)
    assert [r["score"] for r in g.get_top_k()] == [5, 5, 2]


def test_grid_failures_limit_and_second_search(grid_logs):
    calls = []

    def obj(p):
        calls.append(p["x"])
        if p["x"] == 0:
            raise RuntimeError("bad")
        return p["x"]

    g = GridSearch({"x": [0, 1, 2, 3, 4]}, verbose=0)
    assert g.search(obj, n_trials=2.7) == ({"x": 1}, 1)
    assert calls == [0, 1, 2]
    assert [r["trial"] for r in g.results] == [0, 1]
    assert grid_logs(logging.ERROR) == ["Error evaluating params {'x': 0}: bad"]
    # A search whose trials all fail reports no parameters, not the older ones.
    assert g.search(lambda p: 1 / 0) == (None, math.inf)
    assert len(g.results) == 2


def test_grid_edge_grids():
    calls = []
    g = GridSearch({}, verbose=False)
    assert g.n_combinations == 1
    g.search(lambda p: calls.append(p) or 0)
    assert calls == [{}]
    e = GridSearch({"x": [1], "y": []}, scoring="max", verbose=False)
    assert e.n_combinations == 0 and e.search(lambda p: 1 / 0) == (None, -math.inf)
    assert e.get_best_score() == -math.inf
    assert GridSearch({"x": [1]}).get_top_k() == [] and GridSearch({"x": [1]}).get_best_score() is None


def test_grid_none_score_kept_and_top_k_unorderable():
    g = GridSearch({"x": [1, 2, 3]}, verbose=False)
    scores = iter([None, 2, 1])
    g.search(lambda p: next(scores))
    assert [(r["score"], r["trial"]) for r in g.results] == [(None, 0), (2, 0), (1, 1)]
    with pytest.raises(TypeError):
        g.get_top_k()


@pytest.mark.parametrize(
    "cls, args, exc, text",
    [
        (GridSearch, ({"x": [1]}, "MAX"), ValueError, "scoring must be 'min' or 'max', got: MAX"),
        (GridSearch, (collections.OrderedDict(),), TypeError, "Argument 'param_grid'"),
        (GridSearch, ({"x": 3},), TypeError, "has no len"),
        (RandomSearch, ({}, "avg"), ValueError, "got: avg"),
        (RandomSearch, ({}, "min", "7"), TypeError, "Argument 'random_seed'"),
        (BayesianOptimizer, ({}, "MIN"), ValueError, "scoring must be 'min' or 'max', got: MIN"),
        (BayesianOptimizer, (collections.OrderedDict(),), TypeError, "Argument 'param_bounds'"),
        (BayesianOptimizer, ({}, "max", None, "1"), TypeError, "Argument 'verbose'"),
    ],
)
def test_constructor_refusals(cls, args, exc, text):
    with pytest.raises(exc, match=text):
        cls(*args)


def test_search_argument_types():
    with pytest.raises(TypeError, match="Argument 'n_trials'"):
        GridSearch({}).search(lambda p: 0, "3")
    with pytest.raises(TypeError, match="Argument 'n_trials'"):
        RandomSearch({}).search(lambda p: 0, None)
    with pytest.raises(TypeError, match="Argument 'k'"):
        GridSearch({}).get_top_k("1")


def test_results_are_live_and_interrupts_propagate():
    g = GridSearch({"x": [1, 2]}, verbose=False)
    g.get_results().append("marker")
    assert g.results[-1] == "marker"

    def stop(p):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        g.search(stop)


# ------------------------------------------------------------------ random search

DISTS = {
    "lr": ("log_uniform", 1e-4, 1e-1),
    "n": ("int_uniform", 2, 5),
    "u": ("uniform", -1.0, 1.0),
    "g": ("normal", 0.0, 2.0),
    "c": ("choice", [16, "auto", (1, 2)]),
}


def reference_stream(seed, n):
    rng = np.random.RandomState(seed)
    out = []
    for _ in range(n):
        out.append(
            {
                "lr": np.exp(rng.uniform(np.log(1e-4), np.log(1e-1))),
                "n": rng.randint(2, 6),
                "u": rng.uniform(-1.0, 1.0),
                "g": rng.normal(0.0, 2.0),
                "c": [16, "auto", (1, 2)][rng.randint(0, 3)],
            }
        )
    return out


def test_random_draws_follow_the_seeded_stream():
    r = RandomSearch(DISTS, random_seed=42, verbose=False)
    r.search(lambda p: 0.0, 20)
    got = [rec["params"] for rec in r.results]
    assert got == reference_stream(42, 20)
    assert all(2 <= p["n"] <= 5 and 1e-4 <= p["lr"] <= 1e-1 for p in got)
    assert {type(p["c"]) for p in got} <= {int, str, tuple}
    # "choice" draws what RandomState.choice draws, but returns the caller's element.
    a, b = np.random.RandomState(7), RandomSearch({"c": ("choice", [16, "auto"])}, random_seed=7)
    assert [[16, "auto"][a.choice(2)] for _ in range(30)] == [
        b._sample_parameter(("choice", [16, "auto"])) for _ in range(30)
    ]


def test_random_search_best_errors_and_logs(random_logs):
    calls = []

    def obj(p):
        calls.append(p)
        if len(calls) == 4:
            raise ValueError("nope")
        return p["u"]

    r = RandomSearch({"u": ("uniform", 0, 1)}, scoring="max", random_seed=1)
    best, score = r.search(obj, 5.9)
    assert len(calls) == 5 and [rec["trial"] for rec in r.results] == [0, 1, 2, 4]
    assert score == max(rec["score"] for rec in r.results) and best == {"u": score}
    logs = random_logs()
    assert logs[0] == "RandomSearch initialized: 1 parameters, seed=1"
    assert logs[1] == "Starting random search with 5 trials"
    assert f"Error in trial 3 with params {calls[3]!r}: nope" in logs
    assert logs[-1].startswith("Random search complete. Best score: ")
    assert r.search(obj, 0) == (None, -math.inf)


@pytest.mark.parametrize(
    "dists, exc, text",
    [
        ({"x": ["uniform", 0, 1]}, TypeError, "Argument 'distribution'"),
        ({"x": ("beta", 1, 2)}, ValueError, "Unknown distribution type: beta"),
        ({"x": ("choice", [])}, ValueError, "empty"),
        ({"x": ("uniform", 0)}, ValueError, "too short"),
        ({"x": ()}, ValueError, "too short"),
    ],
)
def test_random_sampling_errors_leave_search(dists, exc, text):
    r = RandomSearch(dists, random_seed=0, verbose=False)
    calls = []
    with pytest.raises(exc, match=text):
        r.search(calls.append, 3)
    assert calls == [] and r.results == []


def test_random_sampling_goes_through_overrides():
    class Fixed(RandomSearch):
        def _sample_parameter(self, distribution):
            return distribution[1]

    r = Fixed({"a": ("uniform", 3, 4), "b": ("choice", 9)}, verbose=False)
    assert r.search(lambda p: p["a"], 2) == ({"a": 3, "b": 9}, 3)


def test_random_unseeded_objects_differ():
    a, b = RandomSearch({"u": ("uniform", 0, 1)}), RandomSearch({"u": ("uniform", 0, 1)})
    assert a._sample_params() != b._sample_params()


# ------------------------------------------------------------------ Bayesian optimiser


def test_bayes_package_spends_exactly_n_trials(bayes_logs):
    calls = []

    def obj(p):
        calls.append(p)
        return (p["x"] - 1.0) ** 2

    b = BayesianOptimizer({"x": (-2.0, 2.0)}, scoring="min", random_seed=3, verbose=3, n_init_points=5)
    assert b.bayes_opt_available
    best, score = b.optimize(obj, 3)
    assert len(calls) == 3 == len(b.results)
    assert score == pytest.approx(min(r["score"] for r in b.results))
    assert b.get_best_score() == pytest.approx(score) and type(b.get_best_score()) is float
    assert all(-2 <= r["params"]["x"] <= 2 for r in b.results)
    assert b.optimize(obj, 7)[1] <= 9 and len(calls) == 10
    assert b.optimize(obj, 0) == (None, math.inf) and len(calls) == 10
    logs = bayes_logs()
    assert logs[0] == "BayesianOptimizer initialized: 1 parameters"
    assert "Starting Bayesian optimization with 3 trials" in logs
    assert any(m.startswith("Optimization complete. Best score: ") for m in logs)


def test_bayes_package_verbosity_and_errors(monkeypatch):
    import bayes_opt

    seen = {}
    real = bayes_opt.BayesianOptimization

    class Spy(real):
        def __init__(self, **kw):
            seen["verbose"] = kw["verbose"]
            super().__init__(**kw)

        def maximize(self, init_points, n_iter):
            seen["split"] = (init_points, n_iter)
            return super().maximize(init_points=init_points, n_iter=n_iter)

    monkeypatch.setattr(bayes_opt, "BayesianOptimization", Spy)
    b = BayesianOptimizer({"x": (0, 1)}, verbose=1, random_seed=0)
    b.optimize(lambda p: p["x"], 8)
    assert seen == {"verbose": 0, "split": (5, 3)}
    with pytest.raises(ZeroDivisionError):
        b.optimize(lambda p: 1 / 0, 2)


def test_bayes_wrapped_objective_is_keyword_only(monkeypatch):
    import bayes_opt

    captured = {}

    class Capture:
        def __init__(self, **kw):
            captured.update(kw)

        def maximize(self, init_points, n_iter):
            f = captured["f"]
            with pytest.raises(TypeError):
                f(1.0)
            assert f(x=2.0) == -4.0

        max = {"params": {"x": 2.0}, "target": -4.0}

    monkeypatch.setattr(bayes_opt, "BayesianOptimization", Capture)
    b = BayesianOptimizer({"x": (0, 3)}, scoring="min", verbose=0)
    assert b.optimize(lambda p: p["x"] * 2, 1) == ({"x": 2.0}, 4.0)
    assert b.results == [{"params": {"x": 2.0}, "score": 4.0}]


def test_bayes_fallback(monkeypatch, bayes_logs):
    monkeypatch.setitem(sys.modules, "bayes_opt", None)
    b = BayesianOptimizer({"x": (0, 1), "y": (5, 6)}, scoring="min", random_seed=4)
    assert not b.bayes_opt_available
    assert b.get_best_params() is None and b.get_best_score() is None and b.get_results() == []
    assert b.optimize(lambda p: 0, 0) == (None, math.inf)
    calls = []

    def obj(p):
        calls.append(dict(p))
        if len(calls) == 3:
            raise RuntimeError("bad")
        return 3

    best, score = b.optimize(obj, 5)
    rng = np.random.RandomState(4)
    assert calls == [{"x": rng.uniform(0, 1), "y": rng.uniform(5, 6)} for _ in range(5)]
    assert best == calls[0] and score == 3 and b.get_best_score() == 3.0
    assert len(b.results) == 4
    logs = bayes_logs()
    assert logs[0] == (
        "bayesian-optimization not available. Install with: pip install bayesian-optimization\n"
        "Falling back to random search."
    )
    assert "Using random search fallback" in logs and "Error in trial 2: bad" in logs
    assert "Trial 0: New best = 3.000000" in logs
    with pytest.raises(TypeError, match="cannot unpack"):
        BayesianOptimizer({"x": 3}, random_seed=0).optimize(obj, 1)


WRONG_OBJECTIVES = {
    "no argument": lambda: 0.0,
    "two arguments": lambda x, y: 0.0,
    "keywords only": lambda **params: 0.0,
    "not callable": 3,
}


@pytest.mark.parametrize("objective", list(WRONG_OBJECTIVES.values()), ids=list(WRONG_OBJECTIVES))
def test_bayes_objective_that_cannot_take_the_params_raises_on_both_roads(monkeypatch, bayes_logs, objective):
    with pytest.raises(TypeError) as package:
        BayesianOptimizer({"x": (0, 1)}, random_seed=0, verbose=0).optimize(objective, 2)
    monkeypatch.setitem(sys.modules, "bayes_opt", None)
    b = BayesianOptimizer({"x": (0, 1)}, random_seed=0, verbose=0)
    with pytest.raises(TypeError) as fallback:
        b.optimize(objective, 2)
    assert str(fallback.value) == str(package.value)
    assert b.results == [] and b.best_params is None
    assert not [line for line in bayes_logs() if line.startswith("Error in trial")]


def test_bayes_fallback_logs_a_type_error_raised_inside_the_objective(monkeypatch, bayes_logs):
    monkeypatch.setitem(sys.modules, "bayes_opt", None)

    def objective(params):
        raise TypeError("inside")

    b = BayesianOptimizer({"x": (0, 1)}, random_seed=0, verbose=0)
    assert b.optimize(objective, 2) == (None, -math.inf)
    assert [line for line in bayes_logs() if line.startswith("Error in trial")] == [
        "Error in trial 0: inside",
        "Error in trial 1: inside",
    ]


def test_bayes_fallback_declared_result(monkeypatch):
    monkeypatch.setitem(sys.modules, "bayes_opt", None)

    class Odd(BayesianOptimizer):
        def _dicewalk_fallback(self, objective_fn, n_trials):
            return [1, 2]

    with pytest.raises(TypeError, match="Expected tuple, got list"):
        Odd({}).optimize(lambda p: 0)
    b = BayesianOptimizer({})
    b.best_params = [1]
    with pytest.raises(TypeError, match="Expected dict, got list"):
        b.get_best_params()
    b.best_score = "x"
    with pytest.raises(TypeError, match="Expected float, got str"):
        b.get_best_score()
    assert BayesianOptimizer({}, random_seed=3.7).random_seed == 3
