"""Storage: save a model and its optimiser to a zarr checkpoint and restore them, and
stream metric rows through the background writer to a gzip Parquet file.

    python examples/storage.py
"""

import asyncio
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

from lumora.storage import AsyncMetricsLogger, CheckpointManager


async def checkpoints(folder: Path) -> None:
    manager = CheckpointManager(folder / "checkpoints", keep_last=2)
    weights: dict[str, np.ndarray] = {
        "layer.weight": np.arange(6, dtype=np.float32).reshape(2, 3),
        "layer.bias": np.zeros(2),
    }
    for epoch in (1, 2, 3):
        weights["layer.bias"] = weights["layer.bias"] + 0.5
        await manager.save(epoch, weights, {"lr": 0.01, "step": epoch * 10}, {"loss": 1.0 / epoch})
    restored = await manager.load(3)
    print(
        "restored epoch",
        restored["epoch"],
        "bias",
        restored["model_state"]["layer.bias"],
        "optimiser",
        restored["optimizer_state"],
        "loss",
        restored["metadata"]["loss"],
    )
    print("kept:", sorted(p.name for p in manager.checkpoint_dir.glob("epoch_*")))


async def metric_rows(path: Path) -> None:
    logger = AsyncMetricsLogger(path, flush_interval=10)
    for step in range(5):
        await logger.log_step(1, step, train_loss=1.0 / (step + 1))
    logger.stop()  # queued rows are written before it returns
    table = pd.read_parquet(path)
    print("parquet rows:", len(table), "losses:", np.round(table["train_loss"].tolist(), 3))


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        asyncio.run(checkpoints(Path(folder)))
        asyncio.run(metric_rows(Path(folder) / "metrics.parquet"))


if __name__ == "__main__":
    main()
