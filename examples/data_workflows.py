"""Data and workflows: fetch a dataset from the dataset service, split it with the class
shares kept, scale it into rotation angles, batch it, and fit a model with the
optimisation loop (Adam on a given gradient).

    python examples/data_workflows.py                      # local stand-in on 127.0.0.1
    DATASET_SERVICE_URL=... DATASET_API_KEY=... python examples/data_workflows.py

Without DATASET_SERVICE_URL the example starts the local dataset service of the test
suite (tests/support/dataset_service.py) holding a small two-class dataset.
"""

import os
import pathlib
import sys

import numpy as np

from lumora.data import BackendAPIClient, DataSplitter, QuantumDataGenerator, QuantumPreprocessor
from lumora.workflows import run_cyclewright


def local_service():
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
    from support.dataset_service import DatasetService

    service = DatasetService(api_key="local-key").start()
    rng = np.random.RandomState(0)
    y = np.repeat([0, 1], [60, 40])
    x = rng.normal(size=(100, 2)) + 2.0 * y[:, None]
    service.add_dataset("two-blobs", {"train": (x, y)})
    return service


def main() -> None:
    service = None
    url, key = os.environ.get("DATASET_SERVICE_URL"), os.environ.get("DATASET_API_KEY")
    if not url:
        service = local_service()
        url, key = service.url, service.api_key
    try:
        with BackendAPIClient(url, api_key=key, timeout=10) as client:
            dataset = client.list_datasets()[0]
            x, y = client.download_dataset_data(dataset.id, "train")
    finally:
        if service is not None:
            service.stop()
    print(f"downloaded {dataset.name}: x {x.shape}, classes {np.bincount(y)}")

    parts = DataSplitter(stratify=True).split(x, y)
    print({name: np.bincount(py).tolist() for name, (_, py) in parts.items()})
    train_x, train_y = parts["train"]
    angles = QuantumPreprocessor("minmax", feature_range=(0, np.pi)).fit(train_x)
    batches = QuantumDataGenerator(train_x, train_y, 16, preprocessing=angles.transform)
    first_x, _ = next(iter(batches))
    print(f"{len(batches)} batches; first batch angles within [{first_x.min():.2f}, {first_x.max():.2f}]")

    # Least squares for the line through the scaled features: loss and gradient given.
    features = np.c_[angles.transform(train_x), np.ones(len(train_x))]
    target = train_y.astype(float)

    def loss(w):
        return float(np.mean((features @ w - target) ** 2))

    def gradient(w):
        return 2 * features.T @ (features @ w - target) / len(target)

    result = run_cyclewright(loss, np.zeros(3), learning_rate=0.05, max_iterations=300, gradient_function=gradient)
    best = np.linalg.lstsq(features, target, rcond=None)[0]
    print(
        f"optimisation loop: loss {loss(np.zeros(3)):.4f} -> {result['loss']:.4f} "
        f"(least squares {loss(best):.4f}) in {result['iterations']} steps"
    )


if __name__ == "__main__":
    main()
