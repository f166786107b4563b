#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/names.hpp>

#include <cstring>
#include <string>

namespace lumora::rt {

namespace {
// "class_" -> "class"; "lambda__" -> "lambda_".
std::string python_name(const char *member) {
    std::string s(member);
    if (s.size() > 1 && s.back() == '_' && s[s.size() - 2] != '_') s.pop_back();
    else if (s.size() > 2 && s.compare(s.size() - 2, 2, "__") == 0 && s.compare(0, 2, "__") != 0) s.pop_back();
    return s;
}
} // namespace

void intern_names(Immortal *const *slots, const char *const *texts, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::string t = python_name(texts[i]);
        slots[i]->set(nb::steal(check(PyUnicode_InternFromString(t.c_str()))));
    }
}

const char *check_arg_names(const char *const *names, std::size_t count, const std::vector<Arg> &table) {
    // A method's list names its receiver (self or cls), which the table leaves out;
    // whether the table is registered as a method is checked where it is registered.
    const bool receiver =
        count == table.size() + 1 && (std::strcmp(names[0], "self") == 0 || std::strcmp(names[0], "cls") == 0);
    const std::size_t offset = receiver ? 1 : 0;
    bool ok = count == table.size() + offset;
    for (std::size_t i = 0; ok && i < table.size(); ++i) ok = python_name(names[i + offset]) == table[i].name;
    if (!ok) {
        std::string listed, declared;
        for (std::size_t i = 0; i < count; ++i) listed += (i ? ", " : "") + python_name(names[i]);
        for (std::size_t i = 0; i < table.size(); ++i) declared += (i ? ", " : "") + std::string(table[i].name);
        raise_runtime_error("argument positions (" + listed + ") do not match the table (" + declared + ")");
    }
    return receiver ? (names[0][0] == 's' ? "self" : "cls") : nullptr;
}

} // namespace lumora::rt
