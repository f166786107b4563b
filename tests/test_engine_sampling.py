"""lumora._engine.sample on state vectors read in place: what is not a state is
refused, and a state another thread rewrites during the call gives the counts of
weights the array held, or a ValueError, never outcomes of weight zero."""

import threading
import time

import numpy as np
import pytest

from lumora import _engine as E


@pytest.mark.parametrize(
    "state, got",
    [
        (3, "int"),
        (0.5, "float"),
        (np.array(1 + 0j), r"an array of shape \(\)"),
        (np.eye(4) / 2, r"an array of shape \(4, 4\)"),  # a density matrix
        ([[1, 0], [0, 0]], r"an array of shape \(2, 2\)"),
        (np.ones((1, 2, 2)) / 2, r"an array of shape \(1, 2, 2\)"),
    ],
)
@pytest.mark.parametrize("shots", [0, 1, 1000])
def test_what_is_not_a_state_vector_is_refused(state, got, shots):
    with pytest.raises(ValueError, match=rf"^state must be a circuit or a 1-D array of 2\*\*n amplitudes, got {got}$"):
        E.sample(state, shots, 1)


@pytest.mark.parametrize(
    "state",
    [np.zeros(4), np.full(4, np.nan), np.array([np.inf, 1, 0, 0]), np.array([1, np.nan, 0, 0]), np.zeros(2**15)],
)
def test_zero_shots_refuse_what_one_shot_refuses(state):
    for shots in (0, 1):
        with pytest.raises(ValueError, match="^cannot sample: total probability is zero or not finite$"):
            E.sample(state, shots)
    assert E.sample(np.array([0, 1j, 0, 0]), 0) == {}
    assert E.sample(np.array([0, 1j, 0, 0]), 3) == {"01": 3}


@pytest.mark.parametrize("n, shots", [(10, (5000, 100)), (16, (100, 5000, 100_000))])
def test_state_rewritten_during_sampling_never_gives_outcomes_of_weight_zero(n, shots):
    # 10 qubits with many shots: one table of running totals; 16 qubits: the
    # chunked sweep. The writer cycles through two states of disjoint support,
    # NaN and zero; every outcome either state allows is fine, others never are.
    dim = 2**n
    a = np.zeros(dim, complex)
    a[:64] = 1 / 8
    b = np.zeros(dim, complex)
    b[-64:] = 1 / 8
    states = (a, b, np.full(dim, np.nan, complex), np.zeros(dim, complex))
    support = set(range(64)) | set(range(dim - 64, dim))
    arr = a.copy()
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            for s in states:
                arr[:] = s

    t = threading.Thread(target=writer)
    t.start()
    counted = impossible = 0
    try:
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            for k in shots:
                try:
                    r = E.sample(arr, k)
                except ValueError as e:
                    assert str(e) in (
                        "cannot sample: total probability is zero or not finite",
                        "cannot sample: the state changed while it was read, or is not finite",
                    )
                    continue
                counted += 1
                assert sum(r.values()) == k
                impossible += any(int(key, 2) not in support for key in r)
    finally:
        stop.set()
        t.join()
    assert impossible == 0
    assert counted > 0
