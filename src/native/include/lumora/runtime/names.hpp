// Names written once. A module's interned Python names and each function's
// argument positions are declared by listing the names; the C++ members, the
// interned strings and the checks against the argument table follow from that.
//
//   LUMORA_NAMES(history_size, backend_metrics, class_);   // struct Names + instance N
//   ... in the module body:  N.intern_all();                // "history_size", ..., "class"
//   ... in code:             rt::getattr(obj, N.history_size)
//
//   LUMORA_ARGS(RecordArgs, self, backend_name, metadata); // positions in Args
//   ... in the body:         a[RecordArgs::metadata], a.to_int(RecordArgs::shots)
//   ... at registration:     cb.method("record", rt::sig<RecordArgs>({Arg("backend_name"), Arg("metadata")}), ...)
//
// A member that ends in one '_' stands for the text without it, so that C++
// keywords can be named (N.class_ is "class"; a Python name that itself ends
// in '_' is written with two).
#pragma once
#include <lumora/runtime/args.hpp>
#include <lumora/runtime/interop.hpp>

#include <cstddef>
#include <vector>

// ------------------------------------------------------------- FOR_EACH (C++20 __VA_OPT__)
#define LUMORA_PP_PARENS ()
#define LUMORA_PP_EXPAND(...) LUMORA_PP_EXPAND4(LUMORA_PP_EXPAND4(LUMORA_PP_EXPAND4(LUMORA_PP_EXPAND4(__VA_ARGS__))))
#define LUMORA_PP_EXPAND4(...) LUMORA_PP_EXPAND3(LUMORA_PP_EXPAND3(LUMORA_PP_EXPAND3(LUMORA_PP_EXPAND3(__VA_ARGS__))))
#define LUMORA_PP_EXPAND3(...) LUMORA_PP_EXPAND2(LUMORA_PP_EXPAND2(LUMORA_PP_EXPAND2(LUMORA_PP_EXPAND2(__VA_ARGS__))))
#define LUMORA_PP_EXPAND2(...) LUMORA_PP_EXPAND1(LUMORA_PP_EXPAND1(LUMORA_PP_EXPAND1(LUMORA_PP_EXPAND1(__VA_ARGS__))))
#define LUMORA_PP_EXPAND1(...) __VA_ARGS__
#define LUMORA_PP_FOR_EACH(macro, ...) __VA_OPT__(LUMORA_PP_EXPAND(LUMORA_PP_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define LUMORA_PP_FOR_EACH_STEP(macro, first, ...)                                                                     \
    macro(first) __VA_OPT__(LUMORA_PP_FOR_EACH_AGAIN LUMORA_PP_PARENS(macro, __VA_ARGS__))
#define LUMORA_PP_FOR_EACH_AGAIN() LUMORA_PP_FOR_EACH_STEP

#define LUMORA_PP_MEMBER_(id) ::lumora::rt::Immortal id;
#define LUMORA_PP_TEXT_(id) #id,
#define LUMORA_PP_SLOT_(id) &id,

// The module's interned names: `struct Names` with one rt::Immortal per name, and
// its instance `N`. Call N.intern_all() once in the module body.
#define LUMORA_NAMES(...)                                                                                              \
    struct Names {                                                                                                     \
        LUMORA_PP_FOR_EACH(LUMORA_PP_MEMBER_, __VA_ARGS__)                                                             \
        void intern_all() {                                                                                            \
            static const char *const texts[] = {LUMORA_PP_FOR_EACH(LUMORA_PP_TEXT_, __VA_ARGS__)};                     \
            ::lumora::rt::Immortal *slots[] = {LUMORA_PP_FOR_EACH(LUMORA_PP_SLOT_, __VA_ARGS__)};                      \
            ::lumora::rt::intern_names(slots, texts, sizeof(texts) / sizeof(texts[0]));                                \
        }                                                                                                              \
    };                                                                                                                 \
    Names N

// The positions of a signature's arguments in Args, by name. A method lists its
// receiver first (named self or cls); rt::sig<...>() checks the table against the list.
#define LUMORA_ARGS(Type, ...)                                                                                         \
    struct Type {                                                                                                      \
        enum : std::size_t { __VA_ARGS__ };                                                                            \
        static constexpr const char *names[] = {LUMORA_PP_FOR_EACH(LUMORA_PP_TEXT_, __VA_ARGS__)};                     \
        static constexpr std::size_t count = sizeof(names) / sizeof(names[0]);                                         \
    }

namespace lumora::rt {

// Interns texts[i] into *slots[i] (one trailing '_' dropped, see above).
void intern_names(Immortal *const *slots, const char *const *texts, std::size_t n);
// RuntimeError at import when a table and its LUMORA_ARGS list disagree. Returns
// the receiver ("self" or "cls") that the list names before the table's
// names, or nullptr when the two name the same arguments.
const char *check_arg_names(const char *const *names, std::size_t count, const std::vector<Arg> &table);

// The argument table of a signature, checked against its LUMORA_ARGS positions;
// registration checks the receiver (a method's positions list self first).
template <class P> ArgTable sig(std::vector<Arg> table) {
    const char *receiver = check_arg_names(P::names, P::count, table);
    ArgTable t(std::move(table));
    t.checked = true;
    t.receiver = receiver;
    return t;
}

} // namespace lumora::rt
