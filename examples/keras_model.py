"""Keras binding: a quantum dense layer (exact gradients through tf.custom_gradient)
followed by a classical one, fitted to sin(x0)cos(x1); the loss goes down.

    python examples/keras_model.py
"""

import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")  # keep TensorFlow's start-up notes quiet

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

from lumora.tensorflow import QuantumDense  # noqa: E402


def main() -> None:
    tf.keras.utils.set_random_seed(0)
    rng = np.random.default_rng(0)
    x = rng.uniform(0, 3, (24, 2)).astype(np.float32)
    y = (np.sin(x[:, :1]) * np.cos(x[:, 1:])).astype(np.float32)
    model = tf.keras.Sequential(
        [tf.keras.Input((2,)), QuantumDense(2, n_layers=2, use_bias=True), tf.keras.layers.Dense(1)]
    )
    model.compile(optimizer=tf.keras.optimizers.Adam(0.05), loss="mse")
    print(f"loss before: {model.evaluate(x, y, verbose=0):.4f}")
    model.fit(x, y, epochs=15, batch_size=8, verbose=0)
    print(f"loss after 15 epochs: {model.evaluate(x, y, verbose=0):.4f}")


if __name__ == "__main__":
    main()
