"""Tracking and tuning: search the learning rate and depth of a toy objective by grid,
random, Bayesian and Optuna searches, and record the best run in MLflow (a local sqlite
store in a temporary folder), then read it back.

    python examples/tracking_tuning.py
"""

import logging
import os
import tempfile

os.environ.setdefault("MLFLOW_SUPPRESS_PRINTING_URL_TO_STDOUT", "1")

from mlflow.tracking import MlflowClient  # noqa: E402

from lumora.ml.tracking import MLflowConfig, MLflowTracker  # noqa: E402
from lumora.ml.tuning import BayesianOptimizer, GridSearch, OptunaConfig, OptunaTuner, RandomSearch  # noqa: E402


def loss(params) -> float:
    """Smallest (0.01) at lr = 0.1, depth = 3."""
    return (params["lr"] - 0.1) ** 2 + 0.01 * (params["depth"] - 3) ** 2 + 0.01


def main() -> None:
    logging.getLogger("optuna").setLevel(logging.WARNING)
    grid = GridSearch({"lr": [0.01, 0.1, 0.5], "depth": [1, 3, 5]}, verbose=False)
    print("grid:    ", grid.search(loss))
    rand = RandomSearch({"lr": ("uniform", 0.0, 0.5), "depth": ("choice", [1, 3, 5])}, random_seed=0, verbose=False)
    best, score = rand.search(loss, 20)
    print(f"random:   lr {best['lr']:.3f}, depth {best['depth']}, loss {score:.4f}")
    # BayesianOptimizer maximises unless told otherwise (the other searches minimise).
    bayes = BayesianOptimizer({"lr": (0.0, 0.5)}, scoring="min", random_seed=0, verbose=0)
    best, score = bayes.optimize(lambda p: loss({"lr": p["lr"], "depth": 3}), 10)
    print(f"bayesian: lr {best['lr']:.3f}, loss {score:.4f}")
    tuner = OptunaTuner(OptunaConfig(sampler="TPE", sampler_kwargs={"seed": 0}))
    best = tuner.optimize(
        lambda t: loss({"lr": t.suggest_float("lr", 0.0, 0.5), "depth": t.suggest_int("depth", 1, 5)}), n_trials=25
    )
    print(f"optuna:   lr {best['lr']:.3f}, depth {best['depth']}")

    with tempfile.TemporaryDirectory() as folder:
        uri = "sqlite:///" + os.path.join(folder, "mlflow.db")
        tracker = MLflowTracker(MLflowConfig(tracking_uri=uri, experiment_name="toy"))
        run_id = tracker.start_run(run_name="best-grid")
        tracker.log_params(grid.search(loss)[0])
        for step, value in enumerate([0.5, 0.2, 0.01]):
            tracker.log_metric("loss", value, step=step)
        tracker.end_run()
        run = MlflowClient(uri).get_run(run_id)
        print("MLflow run:", run.data.params, run.data.metrics)


if __name__ == "__main__":
    main()
