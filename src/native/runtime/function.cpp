/*
 * Makes C++ callables look and behave like Python functions. The make functions pack a spec's
 * argument table and a body into an Impl, and new_function wraps that in a FuncObject, which then
 * owns it. A call enters through func_vectorcall, which parses the Python arguments against the
 * Signature and runs either the plain body or the coroutine body. The attribute getters answer
 * introspection from that same Signature, so what inspect reports follows the declared arguments.
 * def and def_async build such a function and also bind it in a module.
 */
#include <lumora/runtime/classes.hpp>
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/interop.hpp>

#include <cstddef>
#include <structmember.h>

namespace lumora::rt {

namespace {

// Kept outside the Python object because tp_alloc hands out zeroed memory and runs no C++
// constructors. FuncObject holds it by raw pointer and func_dealloc deletes it.
struct Impl {
    Signature sig;
    // One of body and coro_body is set and the other left empty; func_vectorcall tests coro_body
    // to choose.
    Body body;
    CoroBody coro_body;
    // Fixed at creation: assigning __qualname__ later does not rename the coroutines this function
    // makes.
    std::string coro_qualname;
    bool returns_coroutine = false; // a plain body that checks its arguments, then returns a coroutine
};

struct FuncObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *code;        // made on first use
    PyObject *annotations; // made on first use, as for Python functions
    Impl *impl;
};

// Created by get_func_type and kept from then on; while it is null no function object exists yet.
PyTypeObject *func_type = nullptr;

// Entry point for every call. The interpreter calling it is C, so C++ exceptions must stop here
// and become a Python error plus a null result. PyVectorcall_NARGS strips the flag bit that
// callers may set in nargsf. The parsed Args are moved into a coroutine body, which runs on after
// this call returns, but only lent to a plain body, which finishes first.
PyObject *func_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = (FuncObject *) self;
    try {
        Args a;
        f->impl->sig.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a);
        if (f->impl->coro_body)
            return wrap_coroutine(f->impl->coro_body(std::move(a)), f->impl->coro_qualname).release().ptr();
        nb::object r = f->impl->body(a);
        // A body with nothing to return may give an empty object; returning null without an
        // exception set would be an error to the interpreter.
        if (!r.is_valid()) return Py_NewRef(Py_None);
        return r.release().ptr();
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
}

void func_dealloc(PyObject *self) {
    auto *f = (FuncObject *) self;
    Py_CLEAR(f->dict);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->code);
    Py_CLEAR(f->annotations);
    delete f->impl;
    // The type is read before the memory is freed and released last: instances of a heap type own
    // a reference to it, and tp_free is still needed from it.
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Makes the object bind like a Python function: reached through an instance it becomes a bound
// method, reached through the class (no obj) it stays itself.
PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *func_repr(PyObject *self) {
    auto *f = (FuncObject *) self;
    return PyUnicode_FromFormat("<function %U>", f->qualname);
}

// Defines a getter and setter pair per field. The getters need no null check, since new_function
// fills all four fields, with None where there is no text, and the setters refuse deletion, which
// arrives as a null value.
#define LUMORA_FUNC_FIELD(field)                                                                                       \
    PyObject *get_##field(PyObject *self, void *) { return Py_NewRef(((FuncObject *) self)->field); }                  \
    int set_##field(PyObject *self, PyObject *value, void *) {                                                         \
        if (!value) {                                                                                                  \
            PyErr_SetString(PyExc_TypeError, "cannot delete " #field);                                                 \
            return -1;                                                                                                 \
        }                                                                                                              \
        Py_XSETREF(((FuncObject *) self)->field, Py_NewRef(value));                                                    \
        return 0;                                                                                                      \
    }
LUMORA_FUNC_FIELD(name)
LUMORA_FUNC_FIELD(qualname)
LUMORA_FUNC_FIELD(module)
LUMORA_FUNC_FIELD(doc)
#undef LUMORA_FUNC_FIELD

// inspect.signature support, built from the declared arguments.
PyObject *get_signature(PyObject *self, void *) {
    auto *f = (FuncObject *) self;
    try {
        nb::object inspect = import("inspect");
        nb::object param = inspect.attr("Parameter");
        nb::object kind = param.attr("POSITIONAL_OR_KEYWORD");
        nb::list params;
        // Each declared argument is positional-or-keyword, and the star parameters follow under
        // the fixed names args and kwargs. Parameter takes a missing default keyword to mean
        // "required", so it is passed only when there is a default.
        for (const Arg &a : f->impl->sig.args()) {
            nb::dict kw;
            if (a.has_default) kw["default"] = a.dflt;
            params.append(param(a.name, kind, **kw));
        }
        if (f->impl->sig.var_args()) params.append(param("args", param.attr("VAR_POSITIONAL")));
        if (f->impl->sig.var_kwargs()) params.append(param("kwargs", param.attr("VAR_KEYWORD")));
        return inspect.attr("Signature")(params).release().ptr();
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
}

// inspect's function-like test (what inspect.iscoroutinefunction reads on 3.11)
// looks at __code__, __defaults__, __kwdefaults__ and __annotations__; the code
// object is an empty one carrying the name and, for coroutine functions,
// CO_COROUTINE. __signature__ still answers inspect.signature.
PyObject *get_code(PyObject *self, void *) {
    auto *f = (FuncObject *) self;
    if (!f->code) {
        try {
            nb::object code =
                nb::steal((PyObject *) check((PyObject *) PyCode_NewEmpty("<lumora>", f->impl->sig.name().c_str(), 0)));
            const Signature &sig = f->impl->sig;
            int flags = 0;
            if (sig.var_args()) flags |= CO_VARARGS;
            if (sig.var_kwargs()) flags |= CO_VARKEYWORDS;
            if (f->impl->coro_body || f->impl->returns_coroutine) flags |= CO_COROUTINE;
            nb::dict kw;
            kw["co_flags"] = flags;
            // Counts declared arguments only, while co_varnames also lists the star names, in the
            // order inspect reads them. With x, y and var_args, co_argcount is 2, co_varnames is
            // (x, y, args) and co_nlocals is 3. co_nlocals has to equal the length of co_varnames
            // or replace raises.
            kw["co_argcount"] = (Py_ssize_t) sig.args().size();
            nb::list names;
            for (const Arg &a : sig.args()) names.append(nb::str(a.name));
            if (sig.var_args()) names.append(nb::str("args"));
            if (sig.var_kwargs()) names.append(nb::str("kwargs"));
            kw["co_varnames"] = nb::tuple(names);
            kw["co_nlocals"] = (Py_ssize_t) nb::len(names);
            // Cached only once complete, so a failure above leaves the field null and the next
            // access tries again.
            f->code = code.attr("replace")(**kw).release().ptr();
        } catch (...) {
            set_python_error(std::current_exception());
            return nullptr;
        }
    }
    return Py_NewRef(f->code);
}

PyObject *get_defaults(PyObject *self, void *) {
    auto *f = (FuncObject *) self;
    const std::vector<Arg> &args = f->impl->sig.args();
    // Python matches __defaults__ to the last parameters, so only the unbroken run of defaults at
    // the end counts. For (a, b=1, c=2) first goes from 3 to 1 and the tuple is (1, 2); with no
    // such run the answer is None.
    size_t first = args.size();
    while (first > 0 && args[first - 1].has_default) --first;
    if (first == args.size()) return Py_NewRef(Py_None);
    PyObject *t = PyTuple_New((Py_ssize_t) (args.size() - first));
    if (!t) return nullptr;
    for (size_t i = first; i < args.size(); ++i)
        PyTuple_SET_ITEM(t, (Py_ssize_t) (i - first), Py_NewRef(args[i].dflt.ptr()));
    return t;
}

// No declared argument is keyword-only, so there is never anything to list.
PyObject *get_kwdefaults(PyObject *, void *) { return Py_NewRef(Py_None); }

// The type an argument's kind accepts (nullptr: any object).
PyObject *kind_type(Kind k) {
    // A kind that falls to the default gets no entry in __annotations__.
    switch (k) {
        case Kind::Int: return (PyObject *) &PyLong_Type;
        case Kind::Float:
        case Kind::FloatStrict: return (PyObject *) &PyFloat_Type;
        case Kind::Bool: return (PyObject *) &PyBool_Type;
        case Kind::Str: return (PyObject *) &PyUnicode_Type;
        case Kind::List: return (PyObject *) &PyList_Type;
        case Kind::Dict: return (PyObject *) &PyDict_Type;
        case Kind::Set: return (PyObject *) &PySet_Type;
        case Kind::Tuple: return (PyObject *) &PyTuple_Type;
        default: return nullptr;
    }
}

// Made on first use from the declared kinds ("x: int", "y: str | None"), so that
// typing.get_type_hints and stub generators see what the conversions accept.
PyObject *get_annotations(PyObject *self, void *) {
    auto *f = (FuncObject *) self;
    if (!f->annotations) {
        try {
            nb::dict hints;
            for (const Arg &a : f->impl->sig.args()) {
                PyObject *t = kind_type(a.kind);
                if (!t) continue;
                nb::handle type(t);
                // An argument that defaults to None also accepts it, so its hint becomes a union:
                // Kind::Int gives int | None rather than int.
                hints[a.name] = a.none_default() ? nb::steal(check(PyNumber_Or(t, Py_None))) : nb::borrow(type);
            }
            f->annotations = hints.release().ptr();
        } catch (...) {
            set_python_error(std::current_exception());
            return nullptr;
        }
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject *self, PyObject *value, void *) {
    auto *f = (FuncObject *) self;
    // Deletion (null) and None both empty the cache, so the next read of __annotations__ builds
    // the hints from the declared kinds again.
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(f->annotations, Py_XNewRef(value));
    return 0;
}

// Entries with a null setter are read-only. Assigning __name__ changes just that attribute:
// __code__ still takes its name from the Signature.
PyGetSetDef func_getset[] = {{"__code__", get_code, nullptr, nullptr, nullptr},
                             {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
                             {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
                             {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
                             {"__signature__", get_signature, nullptr, nullptr, nullptr},
                             {"__name__", get_name, set_name, nullptr, nullptr},
                             {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
                             {"__module__", get_module, set_module, nullptr, nullptr},
                             {"__doc__", get_doc, set_doc, nullptr, nullptr},
                             {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// PyType_FromSpec picks up these two specially named members to learn where the instance dict and
// the call pointer lie; tp_call and the __dict__ accessors depend on them.
PyMemberDef func_members[] = {{"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
                              {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
                              {nullptr, 0, 0, 0, nullptr}};

PyType_Slot func_slots[] = {{Py_tp_dealloc, (void *) func_dealloc},
                            {Py_tp_call, (void *) PyVectorcall_Call},
                            {Py_tp_descr_get, (void *) func_descr_get},
                            {Py_tp_repr, (void *) func_repr},
                            {Py_tp_getset, (void *) func_getset},
                            {Py_tp_members, (void *) func_members},
                            {0, nullptr}};

// The method-descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without making a
// bound method, which is valid because func_descr_get binds in just that way. Without the
// base-type flag, Python code cannot subclass it.
PyType_Spec func_spec = {"lumora.function", (int) sizeof(FuncObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, func_slots};

PyTypeObject *get_func_type() {
    if (!func_type) func_type = (PyTypeObject *) check(PyType_FromSpec(&func_spec));
    return func_type;
}

// Takes ownership of impl, on failure too. Until impl is stored in the object it must be deleted
// by hand; afterwards self owns the object, so a throw while filling the fields runs func_dealloc,
// which copes with the fields that are still null.
nb::object new_function(FunctionSpec &spec, Impl *impl) {
    PyTypeObject *tp = get_func_type();
    auto *f = (FuncObject *) tp->tp_alloc(tp, 0);
    if (!f) {
        delete impl;
        throw nb::python_error();
    }
    f->vectorcall = func_vectorcall;
    f->impl = impl;
    nb::object self = nb::steal((PyObject *) f);
    f->name = check(PyUnicode_FromString(spec.name.c_str()));
    f->qualname = check(PyUnicode_FromString((spec.qualname.empty() ? spec.name : spec.qualname).c_str()));
    f->module = spec.module.empty() ? Py_NewRef(Py_None) : check(PyUnicode_FromString(spec.module.c_str()));
    f->doc = spec.doc.empty() ? Py_NewRef(Py_None) : check(PyUnicode_FromString(spec.doc.c_str()));
    return self;
}

} // namespace

// A spec carries its whole table, the receiver included.
static void check_complete(const FunctionSpec &spec) {
    check_receiver(spec.args, nullptr, spec.qualname.empty() ? spec.name : spec.qualname);
}

nb::object make_function(FunctionSpec spec, Body body) {
    // Has to come before the Signature is built, because that moves spec.args away. The name
    // strings are not moved, and new_function still reads them.
    check_complete(spec);
    auto *impl = new Impl{
        Signature(spec.name, std::move(spec.args), spec.var_args, spec.var_kwargs), std::move(body), nullptr, {}};
    return new_function(spec, impl);
}

void mark_coroutine_function(nb::handle func) {
    // 3.11's inspect reads the code flags; 3.12's also honours its own mark (set below).
    if (func_type && Py_TYPE(func.ptr()) == func_type) {
        auto *f = (FuncObject *) func.ptr();
        f->impl->returns_coroutine = true;
        // A code object made earlier lacks CO_COROUTINE; dropping it makes get_code build a new
        // one with the flag.
        Py_CLEAR(f->code);
    }
    nb::object coroutines = import("asyncio.coroutines");
    // asyncio and inspect recognise their marks by identity, so the very objects from those
    // modules are attached. Both names are private and differ between Python versions, hence the
    // hasattr tests.
    if (nb::hasattr(coroutines, "_is_coroutine")) nb::setattr(func, "_is_coroutine", coroutines.attr("_is_coroutine"));
    nb::object inspect = import("inspect");
    if (nb::hasattr(inspect, "_is_coroutine_mark"))
        nb::setattr(func, "_is_coroutine_marker", inspect.attr("_is_coroutine_mark"));
}

nb::object make_coroutine_function(FunctionSpec spec, CoroBody body) {
    check_complete(spec);
    std::string qual = spec.qualname.empty() ? spec.name : spec.qualname;
    auto *impl = new Impl{Signature(spec.name, std::move(spec.args), spec.var_args, spec.var_kwargs), nullptr,
                          std::move(body), qual};
    nb::object f = new_function(spec, impl);
    mark_coroutine_function(f);
    return f;
}

// Describes a module-level function: the qualified name is the bare name, and a null doc becomes
// an empty string, which new_function turns into a __doc__ of None.
static FunctionSpec module_spec(nb::handle module, const char *name, ArgTable args, const char *doc) {
    FunctionSpec s;
    s.name = name;
    s.qualname = name;
    s.module = nb::cast<std::string>(module.attr("__name__"));
    s.doc = doc ? doc : "";
    s.args = std::move(args);
    return s;
}

nb::object def(nb::handle module, const char *name, ArgTable args, Body body, const char *doc) {
    nb::object f = make_function(module_spec(module, name, std::move(args), doc), std::move(body));
    nb::setattr(module, name, f);
    return f;
}

// As def, but the function returns a coroutine when called and carries the coroutine marks.
nb::object def_async(nb::handle module, const char *name, ArgTable args, CoroBody body, const char *doc) {
    nb::object f = make_coroutine_function(module_spec(module, name, std::move(args), doc), std::move(body));
    nb::setattr(module, name, f);
    return f;
}

} // namespace lumora::rt
