// The backend names under which the framework bindings run circuits exactly on
// the engine. Python-facing (raises ValueError through the runtime).
#pragma once
#include <lumora/runtime/errors.hpp>

#include <cctype>
#include <string>

namespace lumora::frameworks {

// "simulator" and "local" in any letter case; ValueError naming `who` otherwise.
inline const std::string &checked_engine_backend(const std::string &name, const char *who) {
    std::string lower = name;
    for (char &c : lower) c = (char) std::tolower((unsigned char) c);
    if (lower != "simulator" && lower != "local")
        rt::raise_value_error("Unknown backend '" + name + "': " + who + " runs on 'simulator' or 'local'");
    return name;
}

} // namespace lumora::frameworks
