"""Dimension reduction and encoding checks used by lumora.data.preprocessing."""

import numpy as np

__all__ = ["DimensionReducer", "QuantumDataAdapter"]


class DimensionReducer:
    """Reduce feature arrays to ``target_dim`` columns ("pca" or "random")."""

    def __init__(self, method="pca", target_dim=2):
        if method not in ("pca", "random"):
            raise ValueError(f"Unsupported reduction method: {method!r}. Use 'pca' or 'random'")
        self.method = method
        self.target_dim = int(target_dim)
        if self.target_dim < 1:
            raise ValueError(f"target_dim must be at least 1, got {self.target_dim}")

    def fit_transform(self, data):
        """Return ``data`` (samples x features) reduced to ``target_dim`` columns.

        "pca" projects the centred data onto its leading principal axes; "random" multiplies by
        a Gaussian matrix drawn from NumPy's global generator. ValueError when ``data`` is not
        2-D or has fewer than ``target_dim`` features."""
        data = np.asarray(data, dtype=float)
        if data.ndim != 2:
            raise ValueError(f"Data must be 2D, got shape {data.shape}")
        if self.target_dim > data.shape[1]:
            raise ValueError(f"target_dim {self.target_dim} exceeds the {data.shape[1]} features")
        if self.method == "pca":
            centred = data - data.mean(axis=0)
            _, _, vt = np.linalg.svd(centred, full_matrices=False)
            return centred @ vt[: self.target_dim].T
        projection = np.random.normal(size=(data.shape[1], self.target_dim)) / np.sqrt(self.target_dim)
        return data @ projection


class QuantumDataAdapter:
    """Check that feature arrays fit an "amplitude" or "angle" encoding on ``n_qubits``."""

    def __init__(self, n_qubits, encoding="amplitude"):
        if encoding not in ("amplitude", "angle"):
            raise ValueError(f"Unsupported encoding: {encoding!r}. Use 'amplitude' or 'angle'")
        self.n_qubits = int(n_qubits)
        self.encoding = encoding

    def validate(self, data):
        """Return ``(ok, message)``: whether ``data`` (one sample or a 2-D array) fits the encoding.

        Checks the number of features against the qubits, finite values, and for amplitude
        encoding a non-zero entry in every row; ``message`` says what failed."""
        data = np.asarray(data)
        if data.ndim == 1:
            data = data.reshape(1, -1)
        if data.ndim != 2:
            return False, f"Data must be 2D, got shape {data.shape}"
        n_features = data.shape[1]
        amplitude = self.encoding == "amplitude"
        if amplitude:
            # an array dimension is below 2**63: a huge power (minutes to form) is never needed
            fits = self.n_qubits >= 63 or n_features <= 2**self.n_qubits
        else:
            fits = n_features <= self.n_qubits
        if not fits:
            capacity = 2**self.n_qubits if amplitude else self.n_qubits
            return False, (f"{n_features} features exceed the {capacity} that {self.encoding} "
                           f"encoding holds on {self.n_qubits} qubits")
        if not np.all(np.isfinite(data)):
            return False, "Data contains NaN or infinite values"
        if self.encoding == "amplitude" and data.shape[0] and np.any(~np.any(data != 0, axis=1)):
            return False, "Amplitude encoding needs every row to have a non-zero entry"
        return True, "Data is valid for " + self.encoding + " encoding"
