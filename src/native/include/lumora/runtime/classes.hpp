// Python-level functions and classes whose bodies are C++.
//
// Functions are objects of one small vectorcall type that binds like a Python
// function (so it works as a method, classmethod, staticmethod or property
// getter in any class). Classes are made by the metaclass of their bases, so a
// class may derive from any Python class (abc.ABC, threading.Thread, an Enum,
// torch.nn.Module, ...), has an instance __dict__ and can be subclassed.
#pragma once
#include <lumora/runtime/args.hpp>
#include <lumora/runtime/coro.hpp>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace lumora::rt {

using Body = std::function<nb::object(Args &)>;
using CoroBody = std::function<Coro(Args)>;

struct FunctionSpec {
    std::string name;
    std::string qualname;
    std::string module;
    std::string doc;
    ArgTable args; // the whole table: a receiver, if any, is in it
    bool var_args = false;
    bool var_kwargs = false;
};

nb::object make_function(FunctionSpec spec, Body body);
// A coroutine function: arguments are checked when it is called, the body runs
// when the returned coroutine is awaited.
nb::object make_coroutine_function(FunctionSpec spec, CoroBody body);
// Marks any callable so that asyncio/inspect treat it as a coroutine function.
void mark_coroutine_function(nb::handle func);

// Module-level function.
nb::object def(nb::handle module, const char *name, ArgTable args, Body body, const char *doc = nullptr);
nb::object def_async(nb::handle module, const char *name, ArgTable args, CoroBody body, const char *doc = nullptr);

// An enum.Enum subclass whose members have string values, in the given order;
// with str_mixin it derives from (str, Enum), so members compare equal to their text.
struct EnumMember {
    const char *name, *value;
};
nb::object str_enum(nb::handle module, const char *name, std::initializer_list<EnumMember> members,
                    const char *doc = nullptr, bool str_mixin = false);

class ClassBuilder {
public:
    ClassBuilder(nb::handle module, const char *name, std::initializer_list<nb::handle> bases = {},
                 const char *doc = nullptr);

    // Instance method; "self" is prepended to args and is element 0 of Args
    // (a table from rt::sig<P>() must have self first in P).
    ClassBuilder &method(const char *name, ArgTable args, Body body, const char *doc = nullptr);
    ClassBuilder &method_va(const char *name, ArgTable args, bool var_args, bool var_kwargs, Body body,
                            const char *doc = nullptr);
    ClassBuilder &coroutine(const char *name, ArgTable args, CoroBody body, const char *doc = nullptr);
    ClassBuilder &coroutine_va(const char *name, ArgTable args, bool var_args, bool var_kwargs, CoroBody body,
                               const char *doc = nullptr);
    // Class method: "cls" is element 0 of Args.
    ClassBuilder &classmethod(const char *name, ArgTable args, Body body, const char *doc = nullptr);
    ClassBuilder &staticmethod(const char *name, ArgTable args, Body body, const char *doc = nullptr);
    // Read-only property unless a setter is given (setter Args: self, value).
    ClassBuilder &property(const char *name, Body getter, Body setter = nullptr, const char *doc = nullptr);
    ClassBuilder &attr(const char *name, nb::handle value);

    // Dataclass fields, in order; annotation is a string. A field without a
    // default must come before those with one, as dataclasses require.
    ClassBuilder &field(const char *name, const char *annotation);
    ClassBuilder &field(const char *name, const char *annotation, nb::handle dflt);
    ClassBuilder &field_factory(const char *name, const char *annotation, nb::handle factory);

    nb::object build();                                            // the class, also stored in the module
    nb::object build_dataclass(nb::handle options = nb::handle()); // dataclasses.dataclass(**options)

    const std::string &qualname() const { return qualname_; }

private:
    // The spec of a member whose table is checked for `receiver`, which is then prepended.
    FunctionSpec spec(const char *name, ArgTable args, const char *receiver, const char *doc) const;
    void put(const char *name, nb::handle value);

    nb::object module_;
    std::string module_name_, name_, qualname_;
    nb::object bases_, ns_, meta_, annotations_;
};

} // namespace lumora::rt
