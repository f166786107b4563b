"""The data pipeline end to end: the dataset service, splitting, preprocessing, augmented batches and a
flowrail pipeline whose expectation values come from the state-vector engine."""

import numpy as np

from lumora import _engine
from lumora.data.augmentation import AugmentationPipeline, QuantumAugmentation
from lumora.data.generators import QuantumDataGenerator
from lumora.data.portcall import BackendAPIClient
from lumora.data.preprocessing import DataSplitter, QuantumPreprocessor
from lumora.embeddings import angle_encode
from lumora.workflows.flowrail import create_flowrail


def z_expectations(circuit):
    n = circuit.n_qubits
    return np.array([_engine.expectation(circuit, "I" * k + "Z" + "I" * (n - k - 1)) for k in range(n)])


def test_download_split_preprocess_augment_and_encode(dataset_service):
    rs = np.random.RandomState(4)
    y = np.arange(60) % 2
    x = rs.normal(size=(60, 3)) + 2.0 * y[:, None]
    ds_id = dataset_service.add_dataset("pipeline", {"train": (x, y), "test": (x[:6], y[:6])})
    with BackendAPIClient(dataset_service.url, timeout=5) as client:
        fx, fy = client.download_dataset_data(ds_id, "train")
    np.testing.assert_array_equal(fx, x)
    np.testing.assert_array_equal(fy, y)

    parts = DataSplitter(random_seed=1).split(fx, fy)
    assert sum(len(py) for _, py in parts.values()) == 60
    tx, ty = parts["train"]
    pre = QuantumPreprocessor("zscore").fit(tx)

    raw_batches = []
    augment = AugmentationPipeline([QuantumAugmentation(probability=1.0, random_seed=3)])

    def hook(batch):
        raw_batches.append(batch.copy())
        return augment(batch)

    gen = QuantumDataGenerator(tx, ty, 8, augmentation=hook, preprocessing=pre.transform)
    flow = create_flowrail(lambda row: angle_encode(np.pi * row), z_expectations, "mean", batch_size=3)
    flow.encoder.fit(pre.transform(tx))

    served, labels = [], []
    for bx, by in gen:
        # <Z> of RY(pi * x) on |0> is cos(pi * x), feature by feature, averaged over the batch.
        np.testing.assert_allclose(flow.run(bx), np.cos(np.pi * flow.encoder.normalize(bx)).mean(0), atol=1e-12)
        served.append(bx)
        labels.append(by)
    assert sorted(np.concatenate(labels)) == sorted(ty)
    assert len(raw_batches) == len(gen)
    # The hook ran before the preprocessing: the served rows are the transformed augmented rows.
    unaugmented = pre.transform(np.concatenate(raw_batches))
    assert np.concatenate(served).shape == unaugmented.shape
    assert not np.allclose(np.concatenate(served), unaugmented)
