"""Device topologies: coupling graphs, neighbours and shortest paths."""

import pytest

from lumora.compiler.topology import DeviceTopology, create_topology


@pytest.mark.parametrize(
    "kwargs, n, edges",
    [
        ({"kind": "linear", "n_qubits": 4}, 4, [(0, 1), (1, 2), (2, 3)]),
        ({"kind": "all_to_all", "n_qubits": 3}, 3, [(0, 1), (0, 2), (1, 2)]),
        ({"kind": "grid", "rows": 2, "cols": 3}, 6, [(0, 1), (0, 3), (1, 2), (1, 4), (2, 5), (3, 4), (4, 5)]),
        # n_qubits alone: ceil(sqrt(n)) columns, row-major, last row partial
        ({"kind": "grid", "n_qubits": 5}, 5, [(0, 1), (0, 3), (1, 2), (1, 4), (3, 4)]),
        ({"kind": "grid", "n_qubits": 3, "cols": 1}, 3, [(0, 1), (1, 2)]),
        ({"kind": "linear", "n_qubits": 1}, 1, []),
    ],
)
def test_kinds(kwargs, n, edges):
    t = create_topology(**kwargs)
    assert t.n_qubits == n and t.edges == edges
    for q in range(n):
        nbrs = t.get_neighbors(q)
        assert nbrs == sorted(nbrs)
        assert set(nbrs) == {b for a, b in edges if a == q} | {a for a, b in edges if b == q}


def test_paths_and_connections_on_a_grid():
    t = create_topology("grid", rows=3, cols=3)
    assert t.name == "grid_3x3"
    assert t.is_connected(4, 5) and t.is_connected(5, 4) and not t.is_connected(0, 4) and not t.is_connected(2, 2)
    for a in range(9):
        for b in range(9):
            p = t.shortest_path(a, b)
            assert p[0] == a and p[-1] == b
            assert len(p) - 1 == abs(a // 3 - b // 3) + abs(a % 3 - b % 3)
            assert all(t.is_connected(x, y) for x, y in zip(p, p[1:]))
    assert t.shortest_path(0, 1) == [0, 1] and t.shortest_path(0, 2) == [0, 1, 2]


def test_custom_topology_and_errors():
    t = DeviceTopology(4, [(0, 1), [1, 0], (2, 3)], name="pairs")
    assert (t.name, t.edges) == ("pairs", [(0, 1), (2, 3)])
    with pytest.raises(ValueError, match="No coupling path between qubits 0 and 3"):
        t.shortest_path(0, 3)
    for args, err in [
        ((3, [(0, 3)]), ValueError),
        ((3, [(1, 1)]), ValueError),
        ((3, [(0, 1, 2)]), ValueError),
        ((0, []), ValueError),
        ((3, [("a", 1)]), TypeError),
        (("3", []), TypeError),
    ]:
        with pytest.raises(err):
            DeviceTopology(*args)
    for call in (lambda: t.get_neighbors(4), lambda: t.is_connected(-1, 0), lambda: t.shortest_path(0, 9)):
        with pytest.raises(ValueError, match="is not a qubit of the device"):
            call()
    with pytest.raises(ValueError, match="Unknown topology type: 'ring'"):
        create_topology("ring", n_qubits=3)
    for kwargs in (
        {"kind": "linear"},
        {"kind": "grid"},
        {"kind": "grid", "rows": 2, "cols": 2, "n_qubits": 5},
        {"kind": "grid", "rows": 4, "n_qubits": 6},
        {"kind": "linear", "n_qubits": 0},
    ):
        with pytest.raises(ValueError):
            create_topology(**kwargs)
    with pytest.raises(MemoryError):
        create_topology("all_to_all", n_qubits=1 << 29)
    with pytest.raises(TypeError):
        DeviceTopology.__new__(DeviceTopology).get_neighbors(0)
