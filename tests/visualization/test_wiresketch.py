"""Circuit diagrams: text, structured record, comparison and LaTeX."""

import pytest
from support.random_circuits import random_circuit

from lumora.core import Gate, GateType, UnifiedCircuit
from lumora.visualization import wiresketch
from lumora.visualization.wiresketch import CircuitVisualizer, VisualizationConfig, visualize_circuit

G = GateType
DEFAULT_SYMBOLS = {
    G.H: "H",
    G.X: "X",
    G.Y: "Y",
    G.Z: "Z",
    G.S: "S",
    G.T: "T",
    G.CNOT: "⊕",
    G.CZ: "●",
    G.SWAP: "×",
    G.RX: "Rx",
    G.RY: "Ry",
    G.RZ: "Rz",
}


def circuit(n, *gates):
    """gates: (type, targets[, controls[, params]])"""
    c = UnifiedCircuit(n)
    for g in gates:
        t, targets, controls, params = (list(g) + [None, None])[:4]
        c.add_gate(t, targets, controls=controls, parameters=params)
    return c


def draw(c, config=None):
    return CircuitVisualizer(config).visualize(c).split("\n")


PART_EXAMPLE = ((G.H, 0), (G.CNOT, [0, 2]), (G.RX, 1, None, {"angle": 0.3}))


# ------------------------------------------------------------------ configuration


def test_config_defaults():
    cfg = VisualizationConfig()
    assert (cfg.width, cfg.show_measurements, cfg.show_barriers) == (80, True, True)
    assert list(cfg.gate_symbols.items()) == list(DEFAULT_SYMBOLS.items())
    assert VisualizationConfig().gate_symbols is not cfg.gate_symbols
    assert VisualizationConfig(gate_symbols={}).gate_symbols == {}
    assert cfg == VisualizationConfig() and cfg != VisualizationConfig(width=1)
    with pytest.raises(TypeError):
        hash(cfg)
    assert repr(VisualizationConfig(1, False, True, {})) == (
        "VisualizationConfig(width=1, show_measurements=False, show_barriers=True, gate_symbols={})"
    )
    assert wiresketch.__file__.endswith(".so") and VisualizationConfig.__module__ == "lumora.visualization.wiresketch"
    assert CircuitVisualizer().config == cfg
    own = VisualizationConfig(width=3)
    assert CircuitVisualizer(own).config is own
    assert CircuitVisualizer(0).config == cfg  # any false value gives the defaults


# ------------------------------------------------------------------ text diagram


@pytest.mark.parametrize(
    "n, gates, lines",
    [
        (3, PART_EXAMPLE, ["q0: ─────H──●─────", "q1: ────────│──Rx─", "q2: ────────⊕─────"]),
        (3, [(G.SWAP, [0, 2]), (G.CNOT, [2, 0])], ["q0: ─────×──⊕─", "q1: ────────│─", "q2: ─────×──●─"]),
        (2, [(G.CNOT, [0, 1])], ["q0: ─────●─", "q1: ─────⊕─"]),
        (2, [], ["q0: ────", "q1: ────"]),
        # A multi-target gate pads the other lines by its own width.
        (4, [(G.CCX, [0, 1, 2])], ["q0: ─────CCX─", "q1: ─────CCX─", "q2: ─────CCX─", "q3: ─────────"]),
        # Controls: a dot on each control line, a connector on the lines between.
        (4, [(G.X, 3, [0])], ["q0: ─────●─", "q1: ─────│─", "q2: ─────│─", "q3: ─────X─"]),
        (3, [(G.RX, 0, [2], {"angle": 1.0})], ["q0: ─────Rx─", "q1: ─────│──", "q2: ─────●──"]),
        (4, [(G.CNOT, [1, 2], [3])], ["q0: ───────", "q1: ─────●─", "q2: ─────⊕─", "q3: ─────●─"]),
        (4, [(G.SWAP, [0, 2], [3])], ["q0: ─────×─", "q1: ─────│─", "q2: ─────×─", "q3: ─────●─"]),
    ],
)
def test_text_diagrams(n, gates, lines):
    assert draw(circuit(n, *gates)) == lines


def test_symbol_table_is_read_per_gate():
    cz = circuit(2, (G.CZ, [0, 1]), (G.CNOT, [0, 1]))
    assert draw(cz, VisualizationConfig(gate_symbols={})) == ["q0: ─────CZ──●─", "q1: ─────CZ──⊕─"]
    cfg = VisualizationConfig()
    vis = CircuitVisualizer(cfg)
    cfg.gate_symbols[G.H] = 7  # not a string: its text form
    assert vis.visualize(circuit(1, (G.H, 0))) == "q0: ─────7─"
    cfg.gate_symbols = {G.H: "Had"}
    assert vis.visualize(circuit(1, (G.H, 0), (G.X, 0))) == "q0: ─────Had──X─"
    cfg.gate_symbols = None
    with pytest.raises(AttributeError):
        vis.visualize(circuit(1, (G.H, 0)))
    assert vis.visualize(circuit(1)) == "q0: ────"


def test_wide_labels_and_degenerate_cnot():
    lines = draw(circuit(11, (G.X, 10)))
    assert lines[9] == "q9: " + "─" * 7 and lines[10] == "q10: " + "─" * 5 + "X─"
    same = UnifiedCircuit(2)
    same.gates.append(Gate(G.CNOT, [1, 1]))
    assert draw(same) == ["q0: ───────", "q1: ─────●──⊕─"]


@pytest.mark.parametrize("seed", range(4))
def test_random_circuits_keep_lines_equal(seed):
    c = random_circuit(6, seed, rounds=3, control_rate=0.5)
    vis = CircuitVisualizer()
    lines = vis.visualize(c).split("\n")
    widths = {len(line.split(": ", 1)[1]) for line in lines}
    assert len(lines) == 6 and len(widths) == 1

    class Stepwise(CircuitVisualizer):
        def _add_gate_to_lines(self, lines, gate, n_qubits):
            super()._add_gate_to_lines(lines, gate, n_qubits)

    assert Stepwise().visualize(c) == vis.visualize(c)


def test_steps_go_through_the_instance():
    class Marked(CircuitVisualizer):
        def _create_qubit_lines(self, n_qubits):
            return ["|"] * n_qubits

        def _add_gate_to_lines(self, lines, gate, n_qubits):
            lines[gate.targets[0]] += gate.gate_type.name

        def _compute_circuit_layers(self, circuit):
            return ["mine"]

    c = circuit(2, (G.H, 1), (G.X, 0))
    v = Marked()
    assert v.visualize(c) == "q0: |X\nq1: |H"
    d = v.get_circuit_diagram(c)
    assert d["layers"] == ["mine"] and d["ascii"] == "q0: |X\nq1: |H"
    assert v.compare_circuits(c, c)["circuit1"]["ascii"] == "q0: |X\nq1: |H"


def test_building_blocks_directly():
    v = CircuitVisualizer()
    assert v._create_qubit_lines(2.9) == ["────", "────"] and v._create_qubit_lines(-1) == []
    lines = ["a", "b", "c"]
    assert v._add_gate_to_lines(lines, Gate(G.CNOT, [2, 0]), 3) is None
    assert lines == ["a─⊕─", "b─│─", "c─●─"]
    with pytest.raises(TypeError, match=r"Argument 'lines' has incorrect type \(expected list, got tuple\)"):
        v._add_gate_to_lines(("a",), Gate(G.H, [0]), 1)
    with pytest.raises(TypeError, match=r"Argument 'n_qubits' has incorrect type \(expected int, got str\)"):
        v._create_qubit_lines("2")
    with pytest.raises(MemoryError):
        v._create_qubit_lines(10**12)


def test_bad_gates():
    v = CircuitVisualizer()
    short = UnifiedCircuit(2)
    g = Gate(G.CNOT, [0, 1])
    g.targets = [0]
    short.gates.append(g)
    with pytest.raises(IndexError):
        v.visualize(short)
    assert v.export_latex(short).split("\n")[1] == r"\ket{0} & \gate{⊕} \\"
    assert v._compute_circuit_layers(short) == [[{"gate_type": "CNOT", "targets": [0], "parameters": None}]]
    far = UnifiedCircuit(2)
    far.gates.append(Gate(G.H, [5]))
    with pytest.raises(IndexError):
        v.visualize(far)
    assert v.export_latex(far).split("\n")[1] == r"\ket{0} & \qw \\"
    for targets in ([-1], [0, -1]):
        neg = UnifiedCircuit(2)
        neg.gates.append(Gate(G.CCX if len(targets) > 1 else G.H, targets))
        with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
            v.visualize(neg)
        with pytest.raises(ValueError):
            v.export_latex(neg)
    with pytest.raises(AttributeError):
        v.visualize(object())


# ------------------------------------------------------------------ layers and records


@pytest.mark.parametrize(
    "gates, layers",
    [
        ([(G.X, 0), (G.X, 0), (G.X, 1), (G.X, 1)], [[[0]], [[0], [1]], [[1]]]),
        ([(G.H, 0), (G.CNOT, [0, 2]), (G.H, 1)], [[[0]], [[0, 2], [1]]]),
        # Controls are qubits of the gate.
        ([(G.H, 0), (G.X, 2, [1]), (G.H, 1)], [[[0], [2]], [[1]]]),
        ([], []),
    ],
)
def test_layers(gates, layers):
    c = circuit(3, *gates)
    got = CircuitVisualizer()._compute_circuit_layers(c)
    assert [[e["targets"] for e in layer] for layer in got] == layers


def test_diagram_record_and_comparison():
    c = circuit(3, *PART_EXAMPLE)
    v = CircuitVisualizer()
    d = v.get_circuit_diagram(c)
    assert list(d) == ["n_qubits", "n_gates", "depth", "layers", "ascii"]
    assert (d["n_qubits"], d["n_gates"], d["depth"], d["ascii"]) == (3, 3, 2, v.visualize(c))
    rx = d["layers"][1][1]
    assert list(rx) == ["gate_type", "targets", "parameters"] and rx["gate_type"] == "RX"
    assert rx["targets"] is c.gates[2].targets and rx["parameters"] is c.gates[2].parameters
    empty = v.get_circuit_diagram(UnifiedCircuit(2))
    assert (empty["n_gates"], empty["depth"], empty["layers"]) == (0, 0, [])

    five = circuit(3, (G.H, 0), (G.X, 0), (G.Y, 0), (G.H, 1), (G.H, 2))
    eight = circuit(4, *[(G.H, q % 4) for q in range(8)])
    assert (five.depth, eight.depth) == (3, 2)
    cmp = v.compare_circuits(five, eight)
    assert list(cmp) == ["circuit1", "circuit2", "differences"]
    assert list(cmp["circuit1"]) == ["ascii", "n_gates", "depth"]
    assert cmp["circuit2"] == {"ascii": v.visualize(eight), "n_gates": 8, "depth": 2}
    assert cmp["differences"] == {"gate_diff": 3, "depth_diff": -1}


def test_visualize_circuit():
    c = circuit(3, *PART_EXAMPLE)
    assert visualize_circuit(c) == CircuitVisualizer().visualize(c)
    assert visualize_circuit(circuit=c, config=VisualizationConfig(gate_symbols={})).split("\n")[1].endswith("RX─")


# ------------------------------------------------------------------ LaTeX


@pytest.mark.parametrize(
    "n, gates, rows",
    [
        (3, PART_EXAMPLE, [r"\gate{H} & \ctrl{2} & \qw", r"\qw & \qw & \gate{Rx}", r"\qw & \targ{} & \qw"]),
        (2, [(G.CZ, [1, 0]), (G.SWAP, [0, 1])], [r"\control{} & \swap{1}", r"\ctrl{-1} & \targX{}"]),
        (
            3,
            [(G.CCX, [0, 2, 1]), (G.CSWAP, [2, 0, 1])],
            [r"\ctrl{1} & \swap{1}", r"\targ{} & \targX{}", r"\ctrl{-1} & \ctrl{-2}"],
        ),
        (
            3,
            [(G.X, 0, [2]), (G.MS, [0, 1], [2])],
            [r"\gate{X} & \gate{MS}", r"\qw & \gate{MS}", r"\ctrl{-2} & \ctrl{-2}"],
        ),
        (3, [(G.CNOT, [0, 1], [2])], [r"\ctrl{1}", r"\targ{}", r"\ctrl{-1}"]),
    ],
)
def test_latex(n, gates, rows):
    text = CircuitVisualizer().export_latex(circuit(n, *gates))
    assert text.split("\n") == [r"\begin{quantikz}", *(r"\ket{0} & " + r + r" \\" for r in rows), r"\end{quantikz}"]


def test_latex_empty_and_caller_symbols():
    v = CircuitVisualizer(VisualizationConfig(gate_symbols={G.H: r"\mathrm{Had}", G.CNOT: "ignored"}))
    assert v.export_latex(UnifiedCircuit(2)) == "\\begin{quantikz}\n\\ket{0} &  \\\\\n\\ket{0} &  \\\\\n\\end{quantikz}"
    text = v.export_latex(circuit(2, (G.H, 0), (G.CNOT, [0, 1]), (G.GPI, 1, None, {"phi": 0.1})))
    assert text.split("\n")[1:3] == [
        r"\ket{0} & \gate{\mathrm{Had}} & \ctrl{1} & \qw \\",
        r"\ket{0} & \qw & \targ{} & \gate{GPI} \\",
    ]
