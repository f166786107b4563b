"""Training control: a small gradient-descent fit driven by a cosine learning-rate
schedule, early stopping on a validation loss that stops improving (the best weights are
restored), and a shot budget per batch that grows as training advances.

    python examples/training_control.py
"""

import numpy as np

from lumora.ml import AdaptiveShotAllocator, EarlyStopping, create_scheduler


def main() -> None:
    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 1, 40)
    y = 2.0 * x + 0.3 + rng.normal(0, 0.3, 40)
    x_train, y_train, x_val, y_val = x[:30], y[:30], x[30:], y[30:]

    weights = np.zeros(2)
    scheduler = create_scheduler("cosine", 0.5, T_max=100)
    stopper = EarlyStopping(patience=5, min_delta=1e-4, verbose=False)
    shots = AdaptiveShotAllocator(min_shots=200, max_shots=2000, base_shots=500)
    for epoch in range(100):
        lr = scheduler.step()
        residual = weights[0] * x_train + weights[1] - y_train
        weights = weights - lr * np.array([np.mean(residual * x_train), np.mean(residual)])
        val_loss = float(np.mean((weights[0] * x_val + weights[1] - y_val) ** 2))
        if epoch % 10 == 0:
            print(f"epoch {epoch:2d}: lr {lr:.4f}, val loss {val_loss:.4f}")
        if stopper.should_stop(epoch, val_loss, weights):
            print(
                f"stopped at epoch {epoch}; best val loss {stopper.best_value:.4f} "
                f"at epoch {stopper.best_epoch}, weights {np.round(stopper.get_best_weights(), 3)}"
            )
            break
    # Few shots while exploring, more as training settles.
    print(
        "shots per batch at epochs 0, 30, 70 of 100:", [shots.get_shots_for_batch(epoch, 100) for epoch in (0, 30, 70)]
    )


if __name__ == "__main__":
    main()
