"""Amplitude encoding: every circuit prepares the normalised padded vector on the engine."""

import numpy as np
import pytest
from support.embed_checks import fidelity, gate_list, state

from lumora.embeddings.wavepack import AmplitudeEncoding, amplitude_encode


def padded(v):
    n = max(1, int(np.ceil(np.log2(len(v)))))
    return np.pad(np.asarray(v, dtype=complex), (0, 2**n - len(v)))


@pytest.mark.parametrize("n_data", [1, 2, 3, 5, 8, 13, 64, 100, 513, 1024])
@pytest.mark.parametrize("kind", ["real", "complex"])
def test_random_vectors_have_fidelity_one(n_data, kind):
    rng = np.random.default_rng(n_data)
    v = rng.normal(size=n_data) + (1j * rng.normal(size=n_data) if kind == "complex" else 0)
    c = amplitude_encode(v)
    assert c.n_qubits == max(1, int(np.ceil(np.log2(n_data))))
    assert fidelity(c, padded(v)) == pytest.approx(1.0, abs=1e-10)
    for kind_, targets, angle in gate_list(c):
        assert kind_ in ("RY", "RZ", "CNOT")
        assert len(targets) == (2 if kind_ == "CNOT" else 1)
        assert (angle is None) == (kind_ == "CNOT") and (angle is None or type(angle) is float)


@pytest.mark.parametrize(
    "v",
    [
        [1, 2, 3, 4],
        [-1, -2, -3, -4],
        [1, -1],
        [-1, 1],
        [1, 1j],
        [0, 1],
        [1, 0],
        [3, 4, 0],
        [0, 0, 0, 1],
        [1, 2, -3, 4],
        [1j, -1, 2, 0.5j],
        np.array([0.5, 0.25, 0.25, 1.0], dtype=np.float32),
        [5],
        [-2.5],
    ],
)
def test_worked_inputs_on_engine(v):
    """As written the phase between halves was lost ([1, 2, -3, 4] had fidelity < 1)."""
    assert fidelity(amplitude_encode(v), padded(v)) == pytest.approx(1.0, abs=1e-10)


def test_phases_between_halves_are_kept():
    s = state(amplitude_encode([1, 1, -1, -1]))
    assert abs(np.vdot(np.array([1, 1, -1, -1]) / 2, s)) ** 2 == pytest.approx(1.0)
    assert abs(np.vdot(np.array([1, 1, 1, 1]) / 2, s)) ** 2 == pytest.approx(0.0, abs=1e-12)


def test_zero_and_tiny_vectors():
    for normalize in (True, False):
        c = AmplitudeEncoding(normalize).encode(np.zeros(4))
        assert c.n_qubits == 2 and c.gates == []
    tiny = [1e-11, 2e-11]
    assert AmplitudeEncoding(normalize=False).encode(tiny).gates == []
    c = AmplitudeEncoding().encode(tiny)
    assert fidelity(c, [1, 2]) == pytest.approx(1.0, abs=1e-10)


def test_normalize_flag_and_module_function():
    assert AmplitudeEncoding().normalize is True
    assert AmplitudeEncoding(None).normalize is False and AmplitudeEncoding([1]).normalize is True
    v = np.array([0.3, -1.2, 2.0])
    before = v.copy()
    assert gate_list(amplitude_encode(v)) == gate_list(AmplitudeEncoding().encode(v))
    assert gate_list(amplitude_encode(v, normalize=0)) == gate_list(AmplitudeEncoding(False).encode(v))
    assert np.array_equal(v, before)


def test_preparation_is_called_through_the_instance():
    calls = []

    class Spy(AmplitudeEncoding):
        def _recursive_state_preparation(self, circuit, amplitudes, qubits):
            calls.append((len(amplitudes), list(qubits)))
            return super()._recursive_state_preparation(circuit, amplitudes, qubits)

    c = Spy().encode([1, 2, 3])
    assert calls == [(4, [0, 1])]
    assert fidelity(c, [1, 2, 3, 0]) == pytest.approx(1.0, abs=1e-10)


def test_preparation_on_chosen_qubits():
    enc = AmplitudeEncoding()
    from lumora.core import UnifiedCircuit

    c = UnifiedCircuit(n_qubits=3)
    enc._recursive_state_preparation(c, np.array([0, 1, 0, 0]), [2, 0])  # |01> on (q2, q0): q0 = 1
    assert fidelity(c, np.eye(8)[4]) == pytest.approx(1.0, abs=1e-10)
    enc._recursive_state_preparation(c, np.array([]), [])
    assert len(c.gates) > 0


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: amplitude_encode([]), ValueError, "empty data"),
        (lambda: amplitude_encode(np.ones((2, 2))), ValueError, "one-dimensional"),
        (lambda: amplitude_encode([1, np.nan]), ValueError, "finite"),
        (lambda: amplitude_encode([1, np.inf]), ValueError, "finite"),
        (lambda: amplitude_encode(["a", "b"]), ValueError, "could not convert"),
        (
            lambda: AmplitudeEncoding()._recursive_state_preparation(None, [1, 0], (0,)),
            TypeError,
            r"Argument 'qubits' has incorrect type \(expected list, got tuple\)",
        ),
        (
            lambda: AmplitudeEncoding()._recursive_state_preparation(None, [1, 0, 0], [0, 1]),
            ValueError,
            "2\\*\\*len\\(qubits\\) = 4 entries, got 3",
        ),
        (
            lambda: AmplitudeEncoding()._recursive_state_preparation(None, [1], list(range(31))),
            ValueError,
            "at most 30",
        ),
        (lambda: AmplitudeEncoding(1, 2), TypeError, "positional"),
        (lambda: AmplitudeEncoding().encode(data=[1], extra=1), TypeError, "unexpected keyword"),
    ],
)
def test_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()
