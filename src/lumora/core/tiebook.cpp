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

struct State {
    rt::Immortal group_cls;
    rt::Immortal n_groups, n_index, n_members, n_strength;
    PyObject *group_kw = nullptr;
};
State St;

nb::dict dict_attr(nb::handle self, const rt::Immortal &name, const char *label) {
    nb::object d = rt::getattr(self, name);
    if (!PyDict_Check(d.ptr())) rt::raise_type_error(std::string("EntanglementRegistry.") + label + " must be a dict");
    return nb::borrow<nb::dict>(d);
}
nb::dict groups_of(nb::handle self) { return dict_attr(self, St.n_groups, "groups"); }
nb::dict index_of(nb::handle self) { return dict_attr(self, St.n_index, "entity_to_groups"); }

nb::object get_item(const nb::dict &d, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    return nb::borrow(v);
}

// groups[gid], with the KeyError of a subscript for an id that names no group.
nb::object subscript(const nb::dict &d, nb::handle key) { return rt::steal_or_throw(PyObject_GetItem(d.ptr(), key.ptr())); }

// A list copy of a set (or any iterable), so that hashing and comparing its
// elements cannot disturb the walk.
nb::object snapshot(nb::handle iterable) { return rt::steal_or_throw(PySequence_List(iterable.ptr())); }

void discard(nb::handle set, nb::handle key) {
    nb::object r = rt::steal_or_throw(PyObject_CallMethod(set.ptr(), "discard", "O", key.ptr()));
}

// Removes gid from the entity's reverse set; an emptied entry is deleted.
void unindex(const nb::dict &index, nb::handle entity, nb::handle gid) {
    nb::object set = get_item(index, entity);
    if (!set.is_valid()) return;
    discard(set, gid);
    if (rt::length(set) == 0) {
        if (PyDict_DelItem(index.ptr(), entity.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
    }
}

void index_add(const nb::dict &index, nb::handle entity, nb::handle gid) {
    nb::object set = get_item(index, entity);
    if (!set.is_valid()) {
        set = nb::steal(rt::check(PySet_New(nullptr)));
        if (PyDict_SetItem(index.ptr(), entity.ptr(), set.ptr()) < 0) throw nb::python_error();
    }
    if (PySet_Check(set.ptr())) {
        rt::check(PySet_Add(set.ptr(), gid.ptr()) == 0);
    } else {
        nb::object r = rt::steal_or_throw(PyObject_CallMethod(set.ptr(), "add", "O", gid.ptr()));
    }
}

nb::object create_group(Args &a) {
    nb::handle self = a.self();
    double s = a.to_double(3);
    if (!(s >= 0.0 && s <= 1.0)) rt::raise_value_error("Correlation strength must be between 0 and 1");
    // Built before anything is stored, so an unhashable id changes nothing.
    nb::object members = nb::steal(rt::check(PySet_New(a[2].ptr())));
    nb::object ids = snapshot(a[2]);
    nb::dict groups = groups_of(self), index = index_of(self);
    nb::handle gid = a[1];
    // A reused id first leaves its old members' reverse sets, so they do not
    // point at a group that no longer holds them.
    nb::object old = get_item(groups, gid);
    if (old.is_valid()) {
        nb::object old_members = snapshot(rt::getattr(old, St.n_members));
        for (nb::handle e : old_members) unindex(index, e, gid);
    }
    nb::object strength = nb::float_(s);
    PyObject *argv[] = {nullptr, gid.ptr(), members.ptr(), strength.ptr()};
    nb::object group = rt::steal_or_throw(
        PyObject_Vectorcall(St.group_cls.ptr(), argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, St.group_kw));
    if (PyDict_SetItem(groups.ptr(), gid.ptr(), group.ptr()) < 0) throw nb::python_error();
    for (nb::handle e : ids) index_add(index, e, gid);
    return group;
}

// The members of every group of `entity`, minus the entity itself, appended in walk order.
nb::list partners_in_order(nb::handle self, nb::handle entity) {
    nb::dict groups = groups_of(self), index = index_of(self);
    nb::list out;
    nb::object gids = get_item(index, entity);
    if (!gids.is_valid()) return out;
    for (nb::handle gid : snapshot(gids)) {
        nb::object group = subscript(groups, gid);
        for (nb::handle e : snapshot(rt::getattr(group, St.n_members)))
            if (!rt::equal(e, entity)) out.append(e);
    }
    return out;
}

nb::object distinct(const nb::list &items) {
    nb::object set = nb::steal(rt::check(PySet_New(items.ptr())));
    return snapshot(set);
}

nb::object measure_correlation(Args &a) {
    nb::handle self = a.self();
    nb::dict groups = groups_of(self), index = index_of(self);
    nb::object ga = get_item(index, a[1]), gb = get_item(index, a[2]);
    nb::object sa = nb::steal(rt::check(PySet_New(ga.is_valid() ? ga.ptr() : nullptr)));
    nb::object sb = nb::steal(rt::check(PySet_New(gb.is_valid() ? gb.ptr() : nullptr)));
    nb::object common = rt::steal_or_throw(PyNumber_And(sa.ptr(), sb.ptr()));
    if (rt::length(common) == 0) return nb::none();
    nb::object best = nb::float_(0.0);
    for (nb::handle gid : snapshot(common)) {
        nb::object strength = rt::getattr(subscript(groups, gid), St.n_strength);
        int gt = PyObject_RichCompareBool(strength.ptr(), best.ptr(), Py_GT);
        rt::check(gt >= 0);
        if (gt) best = strength;
    }
    return rt::steal_or_throw(PyNumber_Float(best.ptr()));
}

nb::object add_entity(Args &a) {
    nb::handle self = a.self();
    nb::dict groups = groups_of(self);
    nb::object group = get_item(groups, a[1]);
    if (!group.is_valid()) rt::raise_value_error("Group " + a.to_string(1) + " does not exist");
    nb::object members = rt::getattr(group, St.n_members);
    nb::object r = rt::steal_or_throw(PyObject_CallMethod(members.ptr(), "add", "O", a[2].ptr()));
    index_add(index_of(self), a[2], a[1]);
    return nb::none();
}

nb::object remove_entity(Args &a) {
    nb::handle self = a.self();
    nb::dict groups = groups_of(self);
    nb::object group = get_item(groups, a[1]);
    if (group.is_valid()) {
        nb::object members = rt::getattr(group, St.n_members);
        discard(members, a[2]);
        if (rt::length(members) == 0) {
            if (PyDict_DelItem(groups.ptr(), a[1].ptr()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
                PyErr_Clear();
            }
        }
    }
    unindex(index_of(self), a[2], a[1]);
    return nb::none();
}

nb::object groups_for_entity(Args &a) {
    nb::handle self = a.self();
    nb::dict groups = groups_of(self), index = index_of(self);
    nb::list out;
    nb::object gids = get_item(index, a[1]);
    if (!gids.is_valid()) return out;
    for (nb::handle gid : snapshot(gids)) {
        nb::object g = get_item(groups, gid);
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
        St.group_cls.set(cb.build_dataclass());
    }
    rt::ClassBuilder cb(m, "EntanglementRegistry", {}, "Tracks and manages entangled relationships between entities");
    cb.method("__init__", {},
              [](Args &a) -> nb::object {
                  rt::setattr(a.self(), St.n_groups, nb::dict());
                  rt::setattr(a.self(), St.n_index, nb::dict());
                  return nb::none();
              })
        .method("create_entangled_group",
                {Arg("group_id", Kind::Str), Arg("entity_ids", Kind::List),
                 Arg("correlation_strength", Kind::Float).def(0.85)},
                create_group, "Create a new entangled group")
        .method("update_entity", {Arg("entity_id", Kind::Str), Arg("new_data")},
                [](Args &a) { return distinct(partners_in_order(a.self(), a[1])); },
                "Update an entity and propagate changes to entangled partners")
        .method("get_entangled_partners", {Arg("entity_id", Kind::Str)},
                [](Args &a) { return distinct(partners_in_order(a.self(), a[1])); },
                "Get all entities entangled with given entity")
        .method("measure_correlation", {Arg("entity_a", Kind::Str), Arg("entity_b", Kind::Str)}, measure_correlation,
                "Measure correlation strength between two entities")
        .method("add_entity_to_group", {Arg("group_id", Kind::Str), Arg("entity_id", Kind::Str)}, add_entity,
                "Add an entity to an existing entangled group")
        .method("remove_entity_from_group", {Arg("group_id", Kind::Str), Arg("entity_id", Kind::Str)}, remove_entity,
                "Remove an entity from an entangled group")
        .method("get_group", {Arg("group_id", Kind::Str)},
                [](Args &a) -> nb::object {
                    nb::object g = get_item(groups_of(a.self()), a[1]);
                    return g.is_valid() ? g : nb::none();
                },
                "Retrieve an entangled group by ID")
        .method("get_groups_for_entity", {Arg("entity_id", Kind::Str)}, groups_for_entity,
                "Get all groups an entity belongs to");
    cb.build();
}

} // namespace

LUMORA_MODULE(tiebook, m) {
    nb::object dataclasses = rt::import("dataclasses"), typing = rt::import("typing");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    for (const char *name : {"Dict", "List", "Optional", "Set"}) m.attr(name) = typing.attr(name);
    m.attr("np") = rt::import("numpy");
    rt::intern(St.n_groups, "groups");
    rt::intern(St.n_index, "entity_to_groups");
    rt::intern(St.n_members, "entity_ids");
    rt::intern(St.n_strength, "correlation_strength");
    St.group_kw = rt::kwnames({"group_id", "entity_ids", "correlation_strength"});
    build(m);
}
