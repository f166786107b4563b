// Scratch files for the storage tests: one temporary folder per test binary, a
// fresh path in it per call, whole files read back.
#pragma once
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "check.hpp"

namespace scratch_files {

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// `tag` names the folder, so that two test binaries run at once stay apart.
inline std::string scratch(const char *tag) {
    static std::string dir;
    if (dir.empty()) {
        const char *base = std::getenv("TMPDIR");
        std::string t = std::string(base ? base : "/tmp") + "/lumora-" + tag + "-XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        CHECK(::mkdtemp(buf.data()) != nullptr);
        dir = buf.data();
    }
    static int n = 0;
    return dir + "/f" + std::to_string(++n);
}

} // namespace scratch_files
