"""Entanglement registry: groups, the reverse index, partners and correlations."""

import math

import pytest

from lumora.core.tiebook import EntangledGroup, EntanglementRegistry


@pytest.mark.parametrize(
    "strength, ok", [(0.0, True), (1.0, True), (1, True), (-0.1, False), (1.0000001, False), (math.nan, False)]
)
def test_strength_bounds(strength, ok):
    reg = EntanglementRegistry()
    if ok:
        g = reg.create_entangled_group("g", ["a"], strength)
        assert g.correlation_strength == float(strength) and type(g.correlation_strength) is float
    else:
        with pytest.raises(ValueError, match="Correlation strength must be between 0 and 1"):
            reg.create_entangled_group("g", ["a"], strength)
        assert reg.groups == {} and reg.entity_to_groups == {}


def test_group_record_and_reverse_index():
    reg = EntanglementRegistry()
    g = reg.create_entangled_group("g", ["a", "b", "a"])
    assert g == EntangledGroup("g", {"a", "b"}, 0.85) and g.metadata == {}
    assert g.metadata is not EntangledGroup("h", set(), 0.5).metadata
    assert reg.get_group("g") is g and reg.groups == {"g": g}
    assert reg.entity_to_groups == {"a": {"g"}, "b": {"g"}}
    reg.create_entangled_group("h", ["b", "c"], 0.3)
    assert sorted(reg.get_entangled_partners("b")) == ["a", "c"]
    assert sorted(reg.update_entity("b", None)) == ["a", "c"]  # new_data is not used
    assert reg.get_entangled_partners("zzz") == [] and reg.update_entity("zzz", [1]) == []
    assert {x.group_id for x in reg.get_groups_for_entity("b")} == {"g", "h"}


def test_measure_correlation():
    reg = EntanglementRegistry()
    reg.create_entangled_group("weak", ["a", "b"], 0.3)
    strong = reg.create_entangled_group("strong", ["a", "b", "c"], 0.9)
    reg.create_entangled_group("zero", ["d", "e"], 0.0)
    assert reg.measure_correlation("a", "b") == 0.9
    assert reg.measure_correlation("a", "a") == 0.9
    assert reg.measure_correlation("d", "e") == 0.0
    assert reg.measure_correlation("a", "d") is None and reg.measure_correlation("x", "y") is None
    strong.correlation_strength = 0.1  # the stored object is the returned one
    assert reg.measure_correlation("a", "c") == 0.1 and reg.measure_correlation("a", "b") == 0.3


def test_add_and_remove_members():
    reg = EntanglementRegistry()
    with pytest.raises(ValueError, match="Group g does not exist"):
        reg.add_entity_to_group("g", "a")
    reg.create_entangled_group("g", ["a", "b"])
    reg.add_entity_to_group("g", "c")
    reg.add_entity_to_group("g", "c")
    assert reg.get_group("g").entity_ids == {"a", "b", "c"} and reg.entity_to_groups["c"] == {"g"}
    reg.remove_entity_from_group("g", "nobody")
    reg.remove_entity_from_group("nowhere", "a")
    assert reg.get_group("g").entity_ids == {"a", "b", "c"}
    for e in ("a", "b", "c"):
        reg.remove_entity_from_group("g", e)
    assert reg.get_group("g") is None and reg.entity_to_groups == {}
    with pytest.raises(ValueError):
        reg.add_entity_to_group("g", "a")
    # A group created empty stays until a removal is asked for it.
    reg.create_entangled_group("empty", [])
    assert reg.get_group("empty") is not None
    reg.remove_entity_from_group("empty", "x")
    assert reg.get_group("empty") is None


def test_recreating_a_group_id_drops_the_old_members():
    reg = EntanglementRegistry()
    reg.create_entangled_group("g", ["a", "b"])
    second = reg.create_entangled_group("g", ["c", "d"], 0.5)
    assert reg.get_group("g") is second
    assert reg.get_entangled_partners("a") == [] and reg.get_groups_for_entity("a") == []
    assert "a" not in reg.entity_to_groups and sorted(reg.get_entangled_partners("c")) == ["d"]
    reg.remove_entity_from_group("g", "c")
    reg.remove_entity_from_group("g", "d")
    assert reg.get_entangled_partners("a") == [] and reg.measure_correlation("a", "b") is None
    # Re-creating with an overlapping member keeps it indexed once.
    reg.create_entangled_group("h", ["x", "y"])
    reg.create_entangled_group("h", ["y", "z"])
    assert reg.entity_to_groups == {"y": {"h"}, "z": {"h"}}


def test_refused_arguments_change_nothing():
    reg = EntanglementRegistry()
    with pytest.raises(TypeError, match="Argument 'entity_ids' has incorrect type"):
        reg.create_entangled_group("g", ("a",))
    with pytest.raises(TypeError, match="Argument 'group_id' has incorrect type"):
        reg.create_entangled_group(None, ["a"])
    with pytest.raises(TypeError):
        reg.create_entangled_group("g", ["a"], "strong")
    with pytest.raises(TypeError):  # unhashable: the set is built before anything is stored
        reg.create_entangled_group("g", ["a", []])
    with pytest.raises(TypeError, match="Argument 'entity_b'"):
        reg.measure_correlation("a", 1)
    assert reg.groups == {} and reg.entity_to_groups == {}
