// Status lines the storage modules print for the user. They go through
// builtins.print (taken once, at import) so redirected or captured stdout sees them.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <string>

namespace lumora::storage {
namespace nb = nanobind;

class Printer {
public:
    void bind() { print_.set(lumora::rt::import("builtins").attr("print")); }
    void operator()(const std::string &line) const { lumora::rt::call1(print_.get(), lumora::rt::text(line)); }
    // The line behind the warning sign every storage warning starts with.
    void warning(const std::string &line) const { (*this)("\xe2\x9a\xa0\xef\xb8\x8f  " + line); }

private:
    lumora::rt::Immortal print_;
};

} // namespace lumora::storage
