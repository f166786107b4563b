import dataclasses
import math

import numpy as np
import pytest
from qiskit.quantum_info import DensityMatrix, SparsePauliOp, Statevector, state_fidelity

from lumora.visualization.glasspane import BlochSphere, BlochVector, StateVisualizer, visualize_state

DRAWING = [
    "        |z⟩",
    "         │",
    "         ●",
    "        ╱│╲",
    "       ╱ │ ╲",
    "      ╱  │  ╲",
    "  |y⟩───●───|x⟩",
    "      ╲  │  ╱",
    "       ╲ │ ╱",
    "        ╲│╱",
    "         ●",
    "         │",
    "       |-z⟩",
]
S = 1 / math.sqrt(2)


@pytest.fixture
def vis():
    return StateVisualizer()


# ---------------------------------------------------------------- Bloch vectors


@pytest.mark.parametrize(
    "state, xyz, angles",
    [
        ([1, 0], (0, 0, 1), (0, 0)),
        ([0, 1], (0, 0, -1), (math.pi, 0)),
        ([1, 1], (1, 0, 0), (math.pi / 2, 0)),
        ([1, -1], (-1, 0, 0), (math.pi / 2, math.pi)),
        ([1, 1j], (0, 1, 0), (math.pi / 2, math.pi / 2)),
        ([1, -1j], (0, -1, 0), (math.pi / 2, -math.pi / 2)),
        ([1j, 0], (0, 0, 1), (0, 0)),
    ],
)
def test_bloch_vector_of_basic_states(state, xyz, angles):
    v = BlochVector.from_state(np.array(state))
    assert (v.x, v.y, v.z) == pytest.approx(xyz, abs=1e-12)
    assert all(type(c) is float for c in (v.x, v.y, v.z))
    assert v.to_angles() == pytest.approx(angles, abs=1e-12)


def test_bloch_vector_matches_pauli_expectations():
    rng = np.random.default_rng(7)
    paulis = [SparsePauliOp(p) for p in "XYZ"]
    for _ in range(50):
        psi = rng.normal(size=2) + 1j * rng.normal(size=2)
        psi *= rng.uniform(0.1, 5)  # unnormalised on purpose
        v = BlochVector.from_state(psi)
        dm = DensityMatrix(psi / np.linalg.norm(psi))
        ref = [dm.expectation_value(p).real for p in paulis]
        assert [v.x, v.y, v.z] == pytest.approx(ref, abs=1e-12)


def test_bloch_vector_is_a_dataclass_built_through_cls():
    class Sub(BlochVector):
        pass

    assert dataclasses.is_dataclass(BlochVector)
    assert [f.name for f in dataclasses.fields(BlochVector)] == ["x", "y", "z"]
    assert BlochVector(1.0, 2.0, z=3.0) == BlochVector(x=1.0, y=2.0, z=3.0)
    assert type(Sub.from_state([1, 0])) is Sub


def test_theta_is_finite_when_rounding_pushes_z_past_one():
    assert BlochVector(0.0, 0.0, 1.0000000000000004).to_angles() == (0.0, 0.0)
    assert BlochVector(0.0, 0.0, -1.0000000000000004).to_angles() == (math.pi, 0.0)
    assert BlochVector.from_state(np.array([0.1 + 0.6j, 0])).to_angles() == (0.0, 0.0)


def test_zero_state_gives_nan_everywhere():
    with np.errstate(all="ignore"):
        v = BlochVector.from_state(np.array([0, 0]))
    assert all(math.isnan(c) for c in (v.x, v.y, v.z, *v.to_angles()))


@pytest.mark.parametrize("state", [[1], [1, 0, 0], np.zeros(4)])
def test_wrong_length_is_refused_and_sphere_unchanged(state):
    with pytest.raises(ValueError, match="^State must be a 2-element vector for single qubit$"):
        BlochVector.from_state(state)
    sphere = BlochSphere()
    sphere.add_state([1, 0], "a")
    with pytest.raises(ValueError):
        sphere.add_state(state, "b")
    assert [lab for lab, _ in sphere.states] == ["a"]


def test_state_without_length_raises_type_error():
    with pytest.raises(TypeError):
        BlochVector.from_state(3)


# ---------------------------------------------------------------- Bloch sphere


def test_sphere_rendering_and_data():
    sphere = BlochSphere()
    assert sphere.get_ascii_representation().split("\n") == DRAWING
    assert sphere.get_state_data() == []
    sphere.add_state(np.array([1, 0]), "a")
    sphere.add_state(np.array([1, 1j]))
    assert sphere.get_ascii_representation().split("\n") == DRAWING + [
        "",
        "States:",
        "  a: θ=0.000, φ=0.000",
        "    (x=0.000, y=0.000, z=1.000)",
        "  : θ=1.571, φ=1.571",
        "    (x=0.000, y=1.000, z=0.000)",
    ]
    data = sphere.get_state_data()
    assert list(data[0]) == ["label", "x", "y", "z", "theta", "phi"]
    assert data[0] == {"label": "a", "x": 0.0, "y": 0.0, "z": 1.0, "theta": 0.0, "phi": 0.0}
    assert data[1]["label"] == "" and data[1]["y"] == pytest.approx(1.0)


def test_sphere_clear_keeps_an_earlier_list():
    sphere = BlochSphere()
    sphere.add_state([0, 1], "b")
    old = sphere.states
    sphere.clear()
    assert sphere.states == [] and len(old) == 1 and old[0][0] == "b"
    assert sphere.get_ascii_representation().split("\n") == DRAWING


@pytest.mark.parametrize("label", [None, 1, b"a", type("S", (str,), {})("x")])
def test_sphere_label_must_be_exact_str(label):
    with pytest.raises(TypeError, match="Argument 'label' has incorrect type"):
        BlochSphere().add_state([1, 0], label)


def test_sphere_bad_element_fails_at_that_element():
    sphere = BlochSphere()
    sphere.states.append(("a", BlochVector(0.0, 0.0, 1.0), "extra"))
    for read in (sphere.get_ascii_representation, sphere.get_state_data):
        with pytest.raises(ValueError, match="too many values to unpack"):
            read()


# ---------------------------------------------------------------- renderings


@pytest.mark.parametrize(
    "state, kwargs, lines",
    [
        ([1, 0], {}, ["State vector (n_qubits=1):", "=" * 50, "|0⟩: +1.0000  (prob: 1.0000)"]),
        (
            [0.6, 0.8j],
            {},
            ["State vector (n_qubits=1):", "=" * 50, "|0⟩: +0.6000  (prob: 0.3600)", "|1⟩: +0.8000i  (prob: 0.6400)"],
        ),
        (
            [(1 + 1j) / 2, (1 - 1j) / 2, 0, 0],
            {},
            [
                "State vector (n_qubits=2):",
                "=" * 50,
                "|00⟩: +0.5000+0.5000i  (prob: 0.5000)",
                "|01⟩: +0.5000-0.5000i  (prob: 0.5000)",
            ],
        ),
        ([0.6, 0.8], {"threshold": 0.6}, ["State vector (n_qubits=1):", "=" * 50, "|1⟩: +0.8000  (prob: 0.6400)"]),
        (
            [0.5, -0.5, S],
            {},
            [
                "State vector (n_qubits=1):",
                "=" * 50,
                "|0⟩: +0.5000  (prob: 0.2500)",
                "|1⟩: -0.5000  (prob: 0.2500)",
                "|10⟩: +0.7071  (prob: 0.5000)",
            ],
        ),
        ([0, 0], {}, ["State vector (n_qubits=1):", "=" * 50]),
    ],
)
def test_statevector_rendering(vis, state, kwargs, lines):
    assert vis.visualize_statevector(np.array(state), **kwargs).split("\n") == lines


def test_density_matrix_rendering(vis):
    head = ["Density matrix (n_qubits=1, dim=2×2):", "=" * 50]
    rho = np.array([[1, 0], [0, 0]], dtype=complex)
    assert vis.visualize_density_matrix(rho).split("\n") == head + [
        "+1.000   0  ",
        "  0     0  ",
        "",
        "Trace: 1.0000+0.0000j",
        "Purity: 1.0000+0.0000j",
    ]
    assert vis.visualize_density_matrix(rho.real).split("\n")[-2:] == ["Trace: 1.0000", "Purity: 1.0000"]
    mixed = np.array([[0.3 + 0.4j, 0.5j], [-0.5j, -0.25]])
    assert vis.visualize_density_matrix(mixed).split("\n") == head + [
        "0.30+0.40i +0.500i",
        "-0.500i -0.250",
        "",
        f"Trace: {np.trace(mixed):.4f}",
        f"Purity: {np.trace(mixed @ mixed):.4f}",
    ]


def test_number_formatting_matches_python_format(vis):
    # ties, negative zero, and random values against Python's own format
    rng = np.random.default_rng(3)
    vals = np.concatenate(
        [[0.0625, -0.0625, 0.03125, 0.125, -0.375, 1e-9, 2.5e-4, 123456.78125], rng.normal(scale=3, size=200)]
    )
    n = 1
    while n < len(vals):
        n *= 2
    rho = np.zeros((n, n))
    rho[0, : len(vals)] = vals
    row = vis.visualize_density_matrix(rho).split("\n")[2].split(" ")
    texts = [t for t in row if t]
    nonzero = [v for v in vals if abs(v) > 1e-10]
    assert texts[: len(nonzero)] == [format(v, "+.3f") for v in nonzero]
    z = vis.visualize_statevector(np.array([complex(-1e-12, 0.5), complex(0.5, -1e-12)]), threshold=1e-13)
    assert z.split("\n")[2:] == ["|0⟩: -0.0000+0.5000i  (prob: 0.2500)", "|1⟩: +0.5000-0.0000i  (prob: 0.2500)"]


@pytest.mark.parametrize(
    "top_k, n_lines",
    [(None, 2), (0, 2), (1, 1), (5, 2), (-1, 1), (-5, 0), (1.9, 1), (True, 1), (2**70, 2), (-(2**70), 0)],
)
def test_probability_chart(vis, top_k, n_lines):
    full = [f"|1⟩ 0.6400 {'█' * 40}", f"|0⟩ 0.3600 {'█' * 22}"]
    out = vis.visualize_probabilities(np.array([0.6, 0.8]), top_k=top_k).split("\n")
    assert out[:2] == ["Measurement probabilities (n_qubits=1):", "=" * 60]
    assert out[2:] == full[:n_lines]


def test_probability_chart_zero_entries_and_ties(vis):
    assert vis.visualize_probabilities(np.array([1, 0])).split("\n")[2:] == [f"|0⟩ 1.0000 {'█' * 40}", "|1⟩ 0.0000 "]
    tied = vis.visualize_probabilities(np.array([0.5, 0.5, 0.5, 0.5])).split("\n")[2:]
    assert [line[:4] for line in tied] == ["|00⟩", "|01⟩", "|10⟩", "|11⟩"]


@pytest.mark.parametrize(
    "call",
    [
        lambda v: v.visualize_statevector(np.array([])),
        lambda v: v.visualize_density_matrix(np.zeros((0, 0))),
        lambda v: v.visualize_probabilities([]),
    ],
)
def test_empty_state_overflows(vis, call):
    with pytest.raises(OverflowError):
        call(vis)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda v: v.visualize_statevector([1, 0], threshold="0.1"), "threshold"),
        (lambda v: v.visualize_density_matrix(np.eye(2), threshold=None), "threshold"),
        (lambda v: v.visualize_probabilities([1, 0], top_k="1"), "top_k"),
        (lambda v: visualize_state([1, 0], mode=None), "mode"),
    ],
)
def test_refused_argument_types(vis, call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(vis)


def test_visualize_state_modes(vis):
    psi = np.array([S, S])
    assert visualize_state(psi) == vis.visualize_statevector(psi)
    assert visualize_state(np.outer(psi, psi), "density") == vis.visualize_density_matrix(np.outer(psi, psi))
    assert visualize_state(psi, mode="probabilities") == vis.visualize_probabilities(psi)
    with pytest.raises(ValueError, match="^Unknown mode: Density$"):
        visualize_state(psi, "Density")


def test_create_bloch_sphere(vis):
    sphere = vis.create_bloch_sphere(np.array([1, 0]))
    assert isinstance(sphere, BlochSphere)
    assert sphere.states == [("ψ", BlochVector(0.0, 0.0, 1.0))]
    with pytest.raises(ValueError, match="^Bloch sphere only for single-qubit states$"):
        vis.create_bloch_sphere(np.zeros(4))


# ---------------------------------------------------------------- comparisons


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([1, 0], [0, 1], (0.0, 0.0, 1.0, True)),
        ([1, 0], [1, 1], (S, 0.5, S, False)),
        ([0.6, 0.8j], [0.6, 0.8j], (1.0, 1.0, 0.0, False)),
    ],
)
def test_compare_vectors(vis, a, b, expected):
    r = vis.compare_states(np.array(a), np.array(b))
    assert list(r) == ["overlap", "fidelity", "trace_distance", "are_orthogonal"]
    assert [r["overlap"], r["fidelity"], r["trace_distance"]] == pytest.approx(expected[:3], abs=1e-12)
    assert r["are_orthogonal"] is expected[3]
    assert not math.isnan(r["trace_distance"])


def test_compare_self_never_nan(vis):
    rng = np.random.default_rng(11)
    for _ in range(200):
        psi = rng.normal(size=8) + 1j * rng.normal(size=8)
        assert not math.isnan(vis.compare_states(psi, psi)["trace_distance"])


def _random_rho(rng, d, rank):
    g = rng.normal(size=(d, rank)) + 1j * rng.normal(size=(d, rank))
    rho = g @ g.conj().T
    return rho / np.trace(rho).real


@pytest.mark.parametrize("d, r1, r2", [(2, 2, 1), (4, 4, 4), (8, 3, 2), (16, 1, 16)])
def test_compare_mixed_states_against_qiskit(vis, d, r1, r2):
    rng = np.random.default_rng(d * 10 + r1)
    rho, sigma = _random_rho(rng, d, r1), _random_rho(rng, d, r2)
    r = vis.compare_states(3 * rho, sigma)  # scale is removed by the trace
    f = state_fidelity(DensityMatrix(rho), DensityMatrix(sigma), validate=False)
    td = 0.5 * np.abs(np.linalg.eigvalsh(rho - sigma)).sum()
    assert r["fidelity"] == pytest.approx(f, abs=1e-7)
    assert r["overlap"] == pytest.approx(math.sqrt(f), abs=1e-7)
    assert r["trace_distance"] == pytest.approx(td, abs=1e-10)


def test_compare_vector_with_matrix(vis):
    rng = np.random.default_rng(5)
    psi = rng.normal(size=4) + 1j * rng.normal(size=4)
    sigma = _random_rho(rng, 4, 2)
    r = vis.compare_states(psi, sigma)
    f = state_fidelity(Statevector(psi / np.linalg.norm(psi)), DensityMatrix(sigma), validate=False)
    assert r["fidelity"] == pytest.approx(f, abs=1e-9)
    with pytest.raises(ValueError):
        vis.compare_states(psi, np.eye(2))


def test_compare_zero_norm_and_size_mismatch(vis):
    with np.errstate(all="ignore"):
        r = vis.compare_states(np.zeros(2), np.array([1, 0]))
    assert all(math.isnan(r[k]) for k in ("overlap", "fidelity", "trace_distance"))
    assert r["are_orthogonal"] is False
    with pytest.raises(ValueError):
        vis.compare_states(np.ones(2), np.ones(4))


def test_compare_refuses_non_hermitian_and_bad_shapes(vis):
    with pytest.raises(ValueError, match="Hermitian"):
        vis.compare_states(np.array([[1, 1], [0, 0]]), np.eye(2))
    with pytest.raises(ValueError):
        vis.compare_states(np.zeros((2, 3)), np.eye(2))
    with np.errstate(all="ignore"):
        r = vis.compare_states(np.zeros((2, 2)), np.eye(2))
    assert math.isnan(r["fidelity"]) and r["are_orthogonal"] is False
