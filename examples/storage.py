"""Storage: save a model and its optimiser to a zarr checkpoint and restore them, resume a
torch model and optimiser from a checkpoint, and stream metric rows through the background
writer to a gzip Parquet file.

    python examples/storage.py
"""

import asyncio
import tempfile
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow.parquet as pq
import torch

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


def tensors(value: Any) -> Any:
    """A restored state (NumPy arrays and numbers, in dicts and lists) as torch takes it back."""
    if isinstance(value, dict):
        return {key: tensors(item) for key, item in value.items()}
    if isinstance(value, list):
        return [tensors(item) for item in value]
    return torch.as_tensor(value) if hasattr(value, "dtype") else value


async def resume_torch(folder: Path) -> None:
    torch.manual_seed(0)
    model = torch.nn.Linear(3, 1)
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    for _ in range(2):
        optimizer.zero_grad()
        model(torch.ones(2, 3)).sum().backward()
        optimizer.step()
    manager = CheckpointManager(folder / "torch")
    # state_dict() is an OrderedDict, which save refuses: a plain dict of it
    await manager.save(2, dict(model.state_dict()), optimizer.state_dict(), metadata={"loss": 0.5})
    restored = await manager.load(2)
    fresh = torch.nn.Linear(3, 1)
    fresh.load_state_dict(tensors(restored["model_state"]))
    fresh_optimizer = torch.optim.Adam(fresh.parameters(), lr=0.01)
    fresh_optimizer.load_state_dict(tensors(restored["optimizer_state"]))
    # One more step on each: the resumed pair moves exactly as the original does.
    for m, opt in ((model, optimizer), (fresh, fresh_optimizer)):
        opt.zero_grad()
        m(torch.ones(2, 3)).sum().backward()
        opt.step()
    step = int(fresh_optimizer.state_dict()["state"][0]["step"])
    print("torch resumed at step", step, "same weights after one more step:", torch.equal(fresh.weight, model.weight))


async def metric_rows(path: Path) -> None:
    logger = AsyncMetricsLogger(path, flush_interval=10)
    for step in range(5):
        await logger.log_step(1, step, train_loss=1.0 / (step + 1))
    logger.stop()  # queued rows are written before it returns
    # By path: pandas would hand pyarrow an open Python file, which pyarrow may release on a
    # thread of its own while the interpreter exits, and that aborts the process.
    table = pq.read_table(path).to_pandas()
    print("parquet rows:", len(table), "losses:", np.round(table["train_loss"].tolist(), 3))


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        asyncio.run(checkpoints(Path(folder)))
        asyncio.run(resume_torch(Path(folder)))
        asyncio.run(metric_rows(Path(folder) / "metrics.parquet"))


if __name__ == "__main__":
    main()
