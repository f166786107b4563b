// Entangled groups of entities: named member sets with a correlation strength,
// and the reverse index from each entity to the groups that hold it.
#include <lumora/runtime/runtime.hpp>

#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// The functions below read attributes through N, so N.intern_all() in the module body has to run
// before any of them is called.
LUMORA_NAMES(groups, entity_to_groups, entity_ids, correlation_strength);

// Set once at import and only read afterwards: the module body fills group_kw and build fills
// group_cls. create_group needs both.
struct State {
    rt::Immortal group_cls;
    PyObject *group_kw = nullptr;
};
State S;

// Reads the attribute anew on each call, so a dict assigned from Python is picked up. The type
// check has to come first because the callers pass the result to PyDict_SetItem and
// PyDict_DelItem, which work on real dicts and their subclasses only.
nb::dict dict_attr(nb::handle self, const rt::Immortal &name, const char *label) {
    nb::object d = rt::getattr(self, name);
    if (!PyDict_Check(d.ptr())) rt::raise_type_error(std::string("EntanglementRegistry.") + label + " must be a dict");
    return nb::borrow<nb::dict>(d);
}
nb::dict groups_of(nb::handle self) { return dict_attr(self, N.groups, "groups"); }
nb::dict index_of(nb::handle self) { return dict_attr(self, N.entity_to_groups, "entity_to_groups"); }

// Sets are walked as list copies (rt::snapshot), so that hashing and comparing
// their elements cannot disturb the walk; groups[gid] through rt::item keeps the
// KeyError of a subscript for an id that names no group.
using rt::dict_get;
using rt::snapshot;

// Goes through the Python method, so a replaced container works as long as it has discard. For a
// set, a key that is not present is no error.
void discard(nb::handle set, nb::handle key) {
    nb::object r = rt::steal_or_throw(PyObject_CallMethod(set.ptr(), "discard", "O", key.ptr()));
}

// Removes gid from the entity's reverse set; an emptied entry is deleted.
void unindex(const nb::dict &index, nb::handle entity, nb::handle gid) {
    nb::object set = dict_get(index, entity);
    if (!set.is_valid()) return;
    discard(set, gid);
    if (rt::length(set) == 0) {
        if (PyDict_DelItem(index.ptr(), entity.ptr()) < 0) {
            // KeyError means the entry has already gone, which is the state wanted here, so it is
            // cleared. Other errors are passed on.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
    }
}

void index_add(const nb::dict &index, nb::handle entity, nb::handle gid) {
    nb::object set = dict_get(index, entity);
    if (!set.is_valid()) {
        set = nb::steal(rt::check(PySet_New(nullptr)));
        // The new set goes into the dict while still empty. The dict and the local variable share
        // one object, so the add below shows up in the index.
        if (PyDict_SetItem(index.ptr(), entity.ptr(), set.ptr()) < 0) throw nb::python_error();
    }
    // Sets and set subclasses take the direct C call; other containers are filled through their
    // own add method. Adding an id twice leaves one entry either way.
    if (PySet_Check(set.ptr())) {
        rt::check(PySet_Add(set.ptr(), gid.ptr()) == 0);
    } else {
        nb::object r = rt::steal_or_throw(PyObject_CallMethod(set.ptr(), "add", "O", gid.ptr()));
    }
}

LUMORA_ARGS(CreateArgs, self, group_id, entity_ids, correlation_strength);
// Creates the group, or replaces the one stored under the same id, and keeps the reverse index in
// step. If g1 held {a, b} and is created again with [b, c], a and b first lose g1, then the new
// group is stored, then b and c gain it; a keeps only its other groups.
nb::object create_group(Args &a) {
    nb::handle self = a.self();
    double s = a.to_double(CreateArgs::correlation_strength);
    // Written as a negated range so that NaN is refused too, since each comparison with NaN is
    // false. Both 0 and 1 are allowed.
    if (!(s >= 0.0 && s <= 1.0)) rt::raise_value_error("Correlation strength must be between 0 and 1");
    // Built before anything is stored, so an unhashable id changes nothing.
    nb::handle entity_ids = a[CreateArgs::entity_ids];
    // The group gets a set of its own, so later changes to the caller's list do not reach it, and
    // duplicate ids collapse. A duplicate left in ids is harmless, because index_add on the same
    // pair changes nothing the second time.
    nb::object members = nb::steal(rt::check(PySet_New(entity_ids.ptr())));
    nb::object ids = snapshot(entity_ids);
    nb::dict groups = groups_of(self), index = index_of(self);
    nb::handle gid = a[CreateArgs::group_id];
    // A reused id first leaves its old members' reverse sets, so they do not
    // point at a group that no longer holds them.
    nb::object old = dict_get(groups, gid);
    if (old.is_valid()) {
        nb::object old_members = snapshot(rt::getattr(old, N.entity_ids));
        for (nb::handle e : old_members) unindex(index, e, gid);
    }
    nb::object strength = nb::float_(s);
    // The three values must stand in the order of the names in S.group_kw. metadata is not passed,
    // so it comes from the field factory.
    nb::object group = rt::call_kw(S.group_cls.get(), S.group_kw, {gid.ptr(), members.ptr(), strength.ptr()});
    if (PyDict_SetItem(groups.ptr(), gid.ptr(), group.ptr()) < 0) throw nb::python_error();
    for (nb::handle e : ids) index_add(index, e, gid);
    return group;
}

// The members of every group of `entity`, minus the entity itself, appended in walk order.
nb::list partners_in_order(nb::handle self, nb::handle entity) {
    nb::dict groups = groups_of(self), index = index_of(self);
    nb::list out;
    nb::object gids = dict_get(index, entity);
    // An entity that is in no group has no partners; this is an empty list, not an error.
    if (!gids.is_valid()) return out;
    for (nb::handle gid : snapshot(gids)) {
        nb::object group = rt::item(groups, gid);
        // A partner that shares two groups with the entity is appended twice here; distinct
        // removes the repeats for the callers.
        for (nb::handle e : snapshot(rt::getattr(group, N.entity_ids)))
            if (!rt::equal(e, entity)) out.append(e);
    }
    return out;
}

// Passes the items through a set, so [b, c, b] comes back as a list of b and c. The order is that
// of the set, not the walk order of the input.
nb::object distinct(const nb::list &items) {
    nb::object set = nb::steal(rt::check(PySet_New(items.ptr())));
    return snapshot(set);
}

LUMORA_ARGS(CorrelationArgs, self, entity_a, entity_b);
// Returns the highest strength among the groups that hold both entities. With entity_a in g1 (0.4)
// and g2 (0.9), and entity_b in g2 and g3, only g2 is shared and the result is 0.9. None means no
// shared group, which differs from 0.0, a shared group without correlation.
nb::object measure_correlation(Args &a) {
    nb::handle self = a.self();
    nb::dict groups = groups_of(self), index = index_of(self);
    nb::object ga = dict_get(index, a[CorrelationArgs::entity_a]), gb = dict_get(index, a[CorrelationArgs::entity_b]);
    // PySet_New(nullptr) makes an empty set, so an entity missing from the index is treated as
    // being in no group.
    nb::object sa = nb::steal(rt::check(PySet_New(ga.is_valid() ? ga.ptr() : nullptr)));
    nb::object sb = nb::steal(rt::check(PySet_New(gb.is_valid() ? gb.ptr() : nullptr)));
    nb::object common = rt::steal_or_throw(PyNumber_And(sa.ptr(), sb.ptr()));
    if (rt::length(common) == 0) return nb::none();
    nb::object best = nb::float_(0.0);
    for (nb::handle gid : snapshot(common)) {
        nb::object strength = rt::getattr(rt::item(groups, gid), N.correlation_strength);
        if (rt::compare(strength, best, Py_GT)) best = strength;
    }
    // A strength assigned later from Python may be an int; the conversion makes the result a float
    // in that case too, so 1 becomes 1.0.
    return rt::steal_or_throw(PyNumber_Float(best.ptr()));
}

LUMORA_ARGS(MemberArgs, self, group_id, entity_id);
nb::object add_entity(Args &a) {
    nb::handle self = a.self(), gid = a[MemberArgs::group_id], entity = a[MemberArgs::entity_id];
    nb::dict groups = groups_of(self);
    nb::object group = dict_get(groups, gid);
    if (!group.is_valid()) rt::raise_value_error("Group " + a.to_string(MemberArgs::group_id) + " does not exist");
    nb::object members = rt::getattr(group, N.entity_ids);
    // Changes the group's own member set in place. Both sides must be updated together: the set
    // here and the reverse index below. Adding an existing member changes neither.
    nb::object r = rt::steal_or_throw(PyObject_CallMethod(members.ptr(), "add", "O", entity.ptr()));
    index_add(index_of(self), entity, gid);
    return nb::none();
}

// Unlike add_entity, an unknown group id is not an error here. Removing the last member also
// deletes the group, so taking a out of a group {a} leaves neither the group nor a's link to it.
nb::object remove_entity(Args &a) {
    nb::handle self = a.self(), gid = a[MemberArgs::group_id], entity = a[MemberArgs::entity_id];
    nb::dict groups = groups_of(self);
    nb::object group = dict_get(groups, gid);
    if (group.is_valid()) {
        nb::object members = rt::getattr(group, N.entity_ids);
        discard(members, entity);
        // Tested after the discard whether or not the entity was a member, so a group that was
        // already empty is dropped as well.
        if (rt::length(members) == 0) {
            if (PyDict_DelItem(groups.ptr(), gid.ptr()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
                PyErr_Clear();
            }
        }
    }
    // Stands outside the test above, so a reverse entry is cleared even when its group no longer
    // exists.
    unindex(index_of(self), entity, gid);
    return nb::none();
}

LUMORA_ARGS(EntityArgs, self, entity_id);
LUMORA_ARGS(UpdateArgs, self, entity_id, new_data);
LUMORA_ARGS(GroupArgs, self, group_id);

nb::object groups_for_entity(Args &a) {
    nb::handle self = a.self();
    nb::dict groups = groups_of(self), index = index_of(self);
    nb::list out;
    nb::object gids = dict_get(index, a[EntityArgs::entity_id]);
    if (!gids.is_valid()) return out;
    for (nb::handle gid : snapshot(gids)) {
        // An indexed id without a group is skipped here, whereas partners_in_order raises KeyError
        // for it.
        nb::object g = dict_get(groups, gid);
        if (g.is_valid()) out.append(g);
    }
    return out;
}

void build(nb::module_ m) {
    {
        rt::ClassBuilder cb(m, "EntangledGroup", {}, "Represents a group of entangled entities");
        cb.field("group_id", "str")
            .field("entity_ids", "Set[str]")
            .field("correlation_strength", "float")
            .field_factory("metadata", "Dict", nb::handle((PyObject *) &PyDict_Type));
        S.group_cls.set(cb.build_dataclass());
    }
    rt::ClassBuilder cb(m, "EntanglementRegistry", {}, "Tracks and manages entangled relationships between entities");
    cb.method("__init__", {},
              [](Args &a) -> nb::object {
                  // Each registry gets its own two dicts, so instances share no groups.
                  rt::setattr(a.self(), N.groups, nb::dict());
                  rt::setattr(a.self(), N.entity_to_groups, nb::dict());
                  return nb::none();
              })
        .method("create_entangled_group",
                rt::sig<CreateArgs>({Arg("group_id", Kind::Str), Arg("entity_ids", Kind::List),
                                     Arg("correlation_strength", Kind::Float).def(0.85)}),
                create_group, "Create a new entangled group")
        .method(
            "update_entity", rt::sig<UpdateArgs>({Arg("entity_id", Kind::Str), Arg("new_data")}),
            [](Args &a) { return distinct(partners_in_order(a.self(), a[UpdateArgs::entity_id])); },
            "Update an entity and propagate changes to entangled partners")
        .method(
            "get_entangled_partners", rt::sig<EntityArgs>({Arg("entity_id", Kind::Str)}),
            [](Args &a) { return distinct(partners_in_order(a.self(), a[EntityArgs::entity_id])); },
            "Get all entities entangled with given entity")
        .method("measure_correlation",
                rt::sig<CorrelationArgs>({Arg("entity_a", Kind::Str), Arg("entity_b", Kind::Str)}), measure_correlation,
                "Measure correlation strength between two entities")
        .method("add_entity_to_group", rt::sig<MemberArgs>({Arg("group_id", Kind::Str), Arg("entity_id", Kind::Str)}),
                add_entity, "Add an entity to an existing entangled group")
        .method("remove_entity_from_group",
                rt::sig<MemberArgs>({Arg("group_id", Kind::Str), Arg("entity_id", Kind::Str)}), remove_entity,
                "Remove an entity from an entangled group")
        .method(
            "get_group", rt::sig<GroupArgs>({Arg("group_id", Kind::Str)}),
            [](Args &a) -> nb::object {
                // An unknown id gives None instead of KeyError.
                nb::object g = dict_get(groups_of(a.self()), a[GroupArgs::group_id]);
                return g.is_valid() ? g : nb::none();
            },
            "Retrieve an entangled group by ID")
        .method("get_groups_for_entity", rt::sig<EntityArgs>({Arg("entity_id", Kind::Str)}), groups_for_entity,
                "Get all groups an entity belongs to");
    cb.build();
}

} // namespace

LUMORA_MODULE(tiebook, m) {
    m.attr("__doc__") = "Entangled groups of entities with a correlation strength, and the entity-to-group index.";
    nb::object dataclasses = rt::import("dataclasses"), typing = rt::import("typing");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    for (const char *name : {"Dict", "List", "Optional", "Set"}) m.attr(name) = typing.attr(name);
    m.attr("np") = rt::import("numpy");
    N.intern_all();
    // The order here fixes the order of the values in create_group's call; change both together.
    S.group_kw = rt::kwnames({"group_id", "entity_ids", "correlation_strength"});
    build(m);
}
