/*
 * Builds Python classes from C++ by the same steps as a class statement: pick the metaclass, fill
 * its namespace, then call it. The constructor prepares the namespace, the chained calls add
 * entries to it through put, and build or build_dataclass creates the class and sets it on the
 * module. Entries have to be added before the build call, because the finished class keeps its own
 * copy of the namespace.
 */
#include <lumora/runtime/classes.hpp>
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/interop.hpp>

namespace lumora::rt {

ClassBuilder::ClassBuilder(nb::handle module, const char *name, std::initializer_list<nb::handle> bases,
                           const char *doc)
    : module_(nb::borrow(module)), name_(name), qualname_(name) {
    module_name_ = nb::cast<std::string>(module.attr("__name__"));
    nb::list b;
    for (nb::handle h : bases) b.append(h);
    bases_ = nb::tuple(b);
    // types.prepare_class picks the most derived metaclass and its namespace
    // (an Enum's member dict, for instance).
    nb::object prepared = import("types").attr("prepare_class")(name_, bases_);
    meta_ = prepared[0];
    ns_ = prepared[1];
    put("__module__", nb::str(module_name_.c_str()));
    put("__qualname__", nb::str(qualname_.c_str()));
    if (doc) put("__doc__", nb::str(doc));
}

void ClassBuilder::put(const char *name, nb::handle value) {
    // Goes through the mapping's own __setitem__, because an Enum namespace records its members
    // there; a plain dict insert would bypass that.
    if (PyObject_SetItem(ns_.ptr(), nb::str(name).ptr(), value.ptr()) < 0) throw nb::python_error();
}

FunctionSpec ClassBuilder::spec(const char *name, ArgTable args, const char *receiver, const char *doc) const {
    FunctionSpec s;
    s.name = name;
    s.qualname = qualname_ + "." + name;
    // Compared while the table still lacks the receiver, which is inserted just after. In a class
    // Gate, a method apply with one argument x ends up as Gate.apply with self and x.
    check_receiver(args, receiver, s.qualname);
    std::vector<Arg> &table = args;
    if (receiver) table.insert(table.begin(), Arg(receiver));
    s.module = module_name_;
    s.doc = doc ? doc : "";
    s.args = std::move(table);
    return s;
}

ClassBuilder &ClassBuilder::method(const char *name, ArgTable args, Body body, const char *doc) {
    return method_va(name, std::move(args), false, false, std::move(body), doc);
}

ClassBuilder &ClassBuilder::method_va(const char *name, ArgTable args, bool var_args, bool var_kwargs, Body body,
                                      const char *doc) {
    FunctionSpec s = spec(name, std::move(args), "self", doc);
    s.var_args = var_args;
    s.var_kwargs = var_kwargs;
    put(name, make_function(std::move(s), std::move(body)));
    return *this;
}

ClassBuilder &ClassBuilder::coroutine(const char *name, ArgTable args, CoroBody body, const char *doc) {
    return coroutine_va(name, std::move(args), false, false, std::move(body), doc);
}

ClassBuilder &ClassBuilder::coroutine_va(const char *name, ArgTable args, bool var_args, bool var_kwargs, CoroBody body,
                                         const char *doc) {
    FunctionSpec s = spec(name, std::move(args), "self", doc);
    s.var_args = var_args;
    s.var_kwargs = var_kwargs;
    put(name, make_coroutine_function(std::move(s), std::move(body)));
    return *this;
}

ClassBuilder &ClassBuilder::classmethod(const char *name, ArgTable args, Body body, const char *doc) {
    nb::object f = make_function(spec(name, std::move(args), "cls", doc), std::move(body));
    put(name, steal_or_throw(PyClassMethod_New(f.ptr())));
    return *this;
}

ClassBuilder &ClassBuilder::staticmethod(const char *name, ArgTable args, Body body, const char *doc) {
    nb::object f = make_function(spec(name, std::move(args), nullptr, doc), std::move(body));
    put(name, steal_or_throw(PyStaticMethod_New(f.ptr())));
    return *this;
}

ClassBuilder &ClassBuilder::property(const char *name, Body getter, Body setter, const char *doc) {
    // The doc goes to the getter, where property() looks for it when given none of its own.
    // Without a setter, fset stays None and the attribute is read-only.
    nb::object fget = make_function(spec(name, {}, "self", doc), std::move(getter));
    nb::object fset = nb::none();
    if (setter) fset = make_function(spec(name, {Arg("value")}, "self", nullptr), std::move(setter));
    nb::object prop = nb::borrow((PyObject *) &PyProperty_Type)(fget, fset);
    put(name, prop);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, nb::handle value) {
    put(name, value);
    return *this;
}

ClassBuilder &ClassBuilder::field(const char *name, const char *annotation) {
    // The dict is created with the first field and the namespace keeps the same object, so later
    // fields only add to it. Their order is the field order of a dataclass.
    if (!annotations_.is_valid()) {
        annotations_ = nb::dict();
        put("__annotations__", annotations_);
    }
    annotations_[name] = nb::str(annotation);
    return *this;
}

ClassBuilder &ClassBuilder::field(const char *name, const char *annotation, nb::handle dflt) {
    field(name, annotation);
    // A class attribute of the same name is where dataclass looks for a default, as in shots: int
    // = 1.
    put(name, dflt);
    return *this;
}

ClassBuilder &ClassBuilder::field_factory(const char *name, const char *annotation, nb::handle factory) {
    nb::dict kw;
    // Gives each instance its own default; dataclass refuses a list, dict or set as a shared one.
    kw["default_factory"] = factory;
    return field(name, annotation, import("dataclasses").attr("field")(**kw));
}

nb::object ClassBuilder::build() {
    nb::object cls = meta_(nb::str(name_.c_str()), bases_, ns_);
    nb::setattr(module_, name_.c_str(), cls);
    return cls;
}

nb::object ClassBuilder::build_dataclass(nb::handle options) {
    nb::object cls = meta_(nb::str(name_.c_str()), bases_, ns_);
    nb::object dataclass = import("dataclasses").attr("dataclass");
    // The decorator's result replaces cls, since an option such as slots=True makes it return a
    // new class, and the module must hold that one.
    if (options.is_valid()) cls = dataclass(cls, **nb::borrow<nb::dict>(options));
    else cls = dataclass(cls);
    nb::setattr(module_, name_.c_str(), cls);
    return cls;
}

nb::object str_enum(nb::handle module, const char *name, std::initializer_list<EnumMember> members, const char *doc,
                    bool str_mixin) {
    nb::object enum_cls = import("enum").attr("Enum");
    // With str_mixin the members are str objects too, and str has to stand before Enum in the
    // bases. A value that repeats an earlier one makes its name an alias of that member.
    ClassBuilder cb = str_mixin ? ClassBuilder(module, name, {nb::handle((PyObject *) &PyUnicode_Type), enum_cls}, doc)
                                : ClassBuilder(module, name, {enum_cls}, doc);
    for (const EnumMember &mb : members) cb.attr(mb.name, nb::str(mb.value));
    return cb.build();
}

} // namespace lumora::rt
