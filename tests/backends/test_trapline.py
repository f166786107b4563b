"""IonQQuantumBackend (lumora.backends.trapline): runs through cirq-ionq against the
local IonQ service, and the encoding, entangling, search and basis circuits it builds."""

import math

import numpy as np
import pytest

cirq = pytest.importorskip("cirq")
cirq_ionq = pytest.importorskip("cirq_ionq")

from support.ionq_adapters import clean_ionq_env  # noqa: E402,F401

from lumora.backends import trapline as T  # noqa: E402

SHOTS = 2000
Q = cirq.LineQubit.range(4)


def final_state(circuit, n):
    return cirq.final_state_vector(
        cirq.drop_terminal_measurements(circuit), qubit_order=cirq.LineQubit.range(n), dtype=np.complex128
    )


def assert_sampled(result, exact, shots):
    n = int(round(math.log2(len(exact))))
    assert all(len(k) == n for k in result.counts) and result.total_shots == shots
    for index, p in enumerate(exact):
        got = result.probabilities.get(format(index, f"0{n}b"), 0.0)
        assert abs(got - p) <= 5 * math.sqrt(max(p * (1 - p), 1e-12) / shots) + 1e-9, (index, got, p)


@pytest.fixture
def backend(ionq_service):
    return T.IonQQuantumBackend(ionq_service.api_key)


class Recorder:
    """A service whose run answers a job-like object (one with `results()`) instead of a result."""

    def __init__(self, rows):
        self.rows, self.calls = rows, []

    def run(self, **kwargs):
        self.calls.append(kwargs)
        rows = self.rows

        class Job:
            def results(self):
                class R:
                    measurements = {"result": rows}

                return R()

        return Job()


# ---------------------------------------------------------------- construction and runs


def test_service_and_target(ionq_service):
    b = T.IonQQuantumBackend("k")
    assert isinstance(b.service, cirq_ionq.Service) and b.target == "simulator" and not hasattr(b, "api_key")
    for args in [(None,), ("k", None)]:
        with pytest.raises(TypeError, match="has incorrect type"):
            T.IonQQuantumBackend(*args)


PARAMETERISED = cirq.Circuit(
    cirq.ry(0.7).on(Q[0]),
    cirq.rx(1.9).on(Q[1]),
    cirq.CNOT(Q[0], Q[1]),
    cirq.H(Q[2]),
    cirq.rz(0.4).on(Q[2]),
    cirq.Y(Q[1]),
    cirq.CZ(Q[2], Q[0]),
    cirq.rx(1.1).on(Q[2]),
    cirq.measure(*Q[:3], key="result"),
)
BELL = cirq.Circuit(cirq.H(Q[0]), cirq.CNOT(Q[0], Q[1]), cirq.measure(*Q[:2], key="result"))


@pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
@pytest.mark.parametrize("circuit, n", [(BELL, 2), (PARAMETERISED, 3)], ids=["bell", "parameterised"])
def test_runs_match_the_exact_distribution(ionq_service, target, circuit, n):
    b = T.IonQQuantumBackend(ionq_service.api_key, target)
    r = b.execute_circuit(circuit, SHOTS)
    assert isinstance(r, T.CircuitResult)
    assert_sampled(r, np.abs(final_state(circuit, n)) ** 2, SHOTS)
    (job,) = ionq_service.jobs.values()
    assert (job["name"], job["target"]) == ("lumora_query", target)


def test_results_of_a_job_like_answer_and_repetitions(backend):
    backend.service = Recorder([[0, 1], [0, 1], [1, 1]])
    r = backend.execute_circuit(BELL, 4.9)
    assert backend.service.calls == [{"circuit": BELL, "repetitions": 4, "name": "lumora_query"}]
    assert r == T.CircuitResult(counts={"01": 2, "11": 1}, total_shots=4, probabilities={"01": 0.5, "11": 0.25})
    with pytest.raises(TypeError, match="Argument 'repetitions' has incorrect type"):
        backend.execute_circuit(BELL, "10")


@pytest.mark.parametrize(
    "measurements, counts",
    [
        ({"result": [[0, 1], [0, 1], [1, 1]]}, {"01": 2, "11": 1}),
        ({"result": np.array([[0, 1], [0, 1], [1, 1]], dtype=np.int8)}, {"01": 2, "11": 1}),
        ({"other": [[1]]}, {}),
        ({"result": [[True, 2.9]]}, {"12": 1}),
    ],
)
def test_process_results(backend, measurements, counts):
    class Results:
        pass

    res = Results()
    res.measurements = measurements
    r = backend._process_results(res, 4)
    assert (r.counts, r.total_shots) == (counts, 4)
    assert r.probabilities == {k: v / 4 for k, v in counts.items()}


def test_process_results_zero_shots(backend):
    class Results:
        measurements = {"result": [[1]]}

    with pytest.raises(ZeroDivisionError):
        backend._process_results(Results(), 0)


def test_globals_are_read_at_call_time(backend, monkeypatch):
    made = []
    monkeypatch.setattr(T, "CircuitResult", lambda **kw: made.append(kw) or "stub")
    backend.service = Recorder([[1]])
    assert backend.execute_circuit(BELL, 1) == "stub" and made[0]["counts"] == {"1": 1}


# ---------------------------------------------------------------- amplitude encoding


@pytest.mark.parametrize("size", [2, 3, 4, 5, 8, 11])
def test_amplitude_encoding_prepares_the_vector(backend, size):
    rng = np.random.default_rng(size)
    v = rng.normal(size=size) + 1j * rng.normal(size=size)
    c = backend.amplitude_encode(v)
    n = max(1, math.ceil(math.log2(size)))
    target = np.zeros(2**n, dtype=complex)
    target[:size] = v / np.linalg.norm(v)
    assert abs(np.vdot(final_state(c, n), target)) == pytest.approx(1.0, abs=1e-6)
    assert not any(cirq.is_measurement(op) for op in c.all_operations())


def test_amplitude_encoding_small_cases(backend):
    (op,) = backend.amplitude_encode(np.array([3.0, 4.0])).all_operations()
    # std::acos and NumPy's arccos may differ in the last bit (NumPy's SIMD path depends on the CPU).
    assert cirq.approx_eq(op.gate, cirq.ry(2 * np.arccos(0.6)), atol=1e-12) and op.qubits == (Q[0],)
    (op,) = backend.amplitude_encode(np.array([0.0, 1.0])).all_operations()
    assert abs(op.gate._rads) == pytest.approx(math.pi)
    assert list(backend.amplitude_encode(np.array([5.0])).all_operations()) == []
    with pytest.raises(OverflowError):
        backend.amplitude_encode(np.array([]))
    with np.errstate(invalid="ignore"), pytest.raises(ValueError):
        backend.amplitude_encode(np.zeros(4))


def test_state_preparation_errors(backend):
    with pytest.raises(ValueError, match="state has 3 amplitudes; 2 qubits need 4"):
        backend._decompose_to_native_gates(np.ones(3), Q[:2])
    with pytest.raises(TypeError, match="expected list, got tuple"):
        backend._decompose_to_native_gates(np.ones(2), tuple(Q[:1]))
    assert backend._decompose_to_native_gates(np.ones(1), []) == []


# ---------------------------------------------------------------- entangled register


def test_entangled_register(backend):
    vectors = [np.array([1.0, 0, 0, 0]), np.array([0, 1.0, 0, 0]), np.array([0, 0, 0, 1.0])]
    c = backend.create_entangled_state(vectors)
    ops = list(c.all_operations())
    chain = [cirq.CNOT(cirq.LineQubit(0), cirq.LineQubit(2)), cirq.CNOT(cirq.LineQubit(2), cirq.LineQubit(4))]
    assert [op for op in ops if op in chain] == chain
    # Blocks |00>, |01>, |11>; then H and the CNOT chain from qubit 0.
    expected = np.zeros(64, dtype=complex)
    expected[0b000111] = expected[0b101101] = 1 / math.sqrt(2)
    assert abs(np.vdot(final_state(c, 6), expected)) == pytest.approx(1.0, abs=1e-6)


def test_entangled_register_edges(backend):
    ops = list(backend.create_entangled_state([np.array([3.0, 4.0])]).all_operations())
    assert cirq.approx_eq(ops, [cirq.ry(2 * np.arccos(0.6)).on(Q[0]), cirq.H(Q[0])], atol=1e-12)
    with pytest.raises(TypeError, match=r"Argument 'vectors' has incorrect type \(expected list, got tuple\)"):
        backend.create_entangled_state((np.ones(2),))
    for bad in ([], [np.ones(1)]):
        with pytest.raises(IndexError):
            backend.create_entangled_state(bad)


# ---------------------------------------------------------------- tunnelling search


def test_tunnelling_circuit_structure_with_an_oracle_that_ignores_the_target(backend):
    c = backend.quantum_tunneling_circuit(np.ones(4), np.zeros(4), 0.0)
    assert backend.quantum_tunneling_circuit(np.ones(4), np.arange(4.0), 0.0) == c
    a, b = Q[:2]
    expected = backend.amplitude_encode(np.ones(4))
    for step in (
        [cirq.Z(a)],
        [cirq.H(a), cirq.H(b)],
        [cirq.X(a), cirq.X(b)],
        [cirq.Z(b).controlled_by(a)],
        [cirq.X(a), cirq.X(b)],
        [cirq.H(a), cirq.H(b)],
    ):
        expected.append(step)
    expected.append(cirq.ry(math.pi).on(a))
    expected.append(cirq.ry(math.pi).on(b))
    expected.append(cirq.measure(a, b, key="result"))
    assert c == expected
    one = list(backend.quantum_tunneling_circuit(np.ones(2), None, 1.0).all_operations())
    assert not any(len(op.qubits) == 2 for op in one) and one[-1] == cirq.measure(a, key="result")


@pytest.mark.parametrize("size, iterations", [(2, 1), (4, 1), (8, 2), (16, 3), (64, 6)])
@pytest.mark.parametrize("barrier, angle", [(0.5, 0.7535), (1, 0.4912), (2, 0.2715)])
def test_tunnelling_iterations_and_angles(backend, size, iterations, barrier, angle):
    c = backend.quantum_tunneling_circuit(np.ones(size), np.ones(size), barrier)
    n = int(math.log2(size))
    tunnels = [
        op
        for op in c.all_operations()
        if isinstance(op.gate, cirq.Ry) and len(c) and op.gate._rads != 0 and abs(op.gate._rads - angle) < 1e-4
    ]
    assert len(tunnels) == iterations * n


def test_tunnelling_refuses_a_negative_barrier(backend):
    for barrier in (-0.1, float("nan")):
        with pytest.raises(ValueError, match="barrier must be a non-negative number"):
            backend.quantum_tunneling_circuit(np.ones(4), np.ones(4), barrier)
    with pytest.raises(TypeError):
        backend.quantum_tunneling_circuit(np.ones(4), np.ones(4), "high")


def test_tunnelling_circuit_runs_on_ionq(backend):
    c = backend.quantum_tunneling_circuit(np.array([1.0, 2.0, 0.5, 1.0]), None, 0.5)
    r = backend.execute_circuit(c, SHOTS)
    assert_sampled(r, np.abs(final_state(c, 2)) ** 2, SHOTS)


# ---------------------------------------------------------------- basis measurement


def test_hadamard_basis_goes_before_the_measurement_on_a_copy(backend):
    circuit = cirq.Circuit(cirq.X(Q[0]), cirq.measure(Q[0], Q[1], key="result"))
    before = circuit.copy()
    r = backend.measure_in_basis(circuit, "hadamard")
    assert circuit == before and r.total_shots == 1000
    # H|1> and H|0>: qubit 0 and qubit 1 each uniform.
    assert set(r.counts) == {"00", "01", "10", "11"}


@pytest.mark.parametrize("basis", ["computational", "Hadamard", "anything"])
def test_other_bases_run_the_circuit_unchanged(backend, basis):
    circuit = cirq.Circuit(cirq.X(Q[0]), cirq.measure(Q[0], Q[1], key="result"))
    r = backend.measure_in_basis(circuit, basis)
    assert r.counts == {"10": 1000}
    with pytest.raises(TypeError, match="Argument 'basis'"):
        backend.measure_in_basis(circuit, None)


def test_docs_and_annotations():
    assert T.IonQQuantumBackend.measure_in_basis.__doc__.startswith(
        "Measure in specified basis for uncertainty control"
    )
    assert T.IonQQuantumBackend.quantum_tunneling_circuit.__annotations__ == {
        "source": "np.ndarray",
        "target": "np.ndarray",
        "barrier": "float",
        "return": "cirq.Circuit",
    }
    assert T.CircuitResult.__annotations__ == {
        "counts": "Dict[str, int]",
        "total_shots": "int",
        "probabilities": "Dict[str, float]",
    }
