"""Comparisons of unitaries and states that ignore a global phase."""

import numpy as np


def _matrix(x):
    # Circuits are compared through the engine's unitary; arrays (unitaries or states) as they are.
    if isinstance(x, np.ndarray):
        return x
    from lumora import _engine as E

    return np.asarray(E.unitary(x))


def _phase(u, v):
    # Read the phase where v is largest, so a near-zero entry never sets it.
    k = np.argmax(np.abs(v))
    return u.flat[k] / v.flat[k]


def same_up_to_phase(u, v, atol=1e-9) -> bool:
    """Whether u equals e^{i phi} v for some phi (circuits, unitaries or states)."""
    u, v = _matrix(u), _matrix(v)
    if u.shape != v.shape:
        return False
    ph = _phase(u, v)
    return bool(abs(abs(ph) - 1) < atol and np.allclose(u, ph * v, rtol=1e-7, atol=atol))


def assert_same_up_to_phase(u, v, atol=1e-9):
    """Assert u equals e^{i phi} v, with numpy's report of the entries that differ."""
    u, v = _matrix(u), _matrix(v)
    assert u.shape == v.shape, f"shapes differ: {u.shape} != {v.shape}"
    ph = _phase(u, v)
    assert abs(abs(ph) - 1) < atol, f"|phase| = {abs(ph)}, not 1"
    np.testing.assert_allclose(u, ph * v, atol=atol)
