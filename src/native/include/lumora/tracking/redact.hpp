// Store URLs in log and error texts: the user-info of every "scheme://user@host"
// is replaced by "***" and the query of a URL given on its own is dropped, so a
// password in a tracking or storage URL never reaches a log record or repr.
#pragma once
#include <string>

namespace lumora::tracking {

// One URL: user-info masked, query and fragment dropped.
inline std::string redact_url(const std::string &url) {
    std::string u = url;
    size_t q = u.find_first_of("?#");
    if (q != std::string::npos) u.erase(q);
    size_t s = u.find("://");
    if (s == std::string::npos) return u;
    size_t start = s + 3;
    size_t end = u.find('/', start);
    if (end == std::string::npos) end = u.size();
    size_t at = u.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) u.replace(start, at - start, "***");
    return u;
}

// Any text (an exception message): the given URL is replaced by its redacted
// form, and the user-info of any other "://...@" authority is masked.
inline std::string redact_text(std::string text, const std::string &url = std::string()) {
    if (!url.empty()) {
        std::string safe = redact_url(url);
        if (safe != url)
            for (size_t p = text.find(url); p != std::string::npos; p = text.find(url, p + safe.size()))
                text.replace(p, url.size(), safe);
    }
    for (size_t p = text.find("://"); p != std::string::npos; p = text.find("://", p + 3)) {
        size_t start = p + 3, end = start;
        while (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '\'' &&
               text[end] != '"' && text[end] != '\n' && text[end] != '?' && text[end] != '#' && text[end] != ')')
            ++end;
        size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= start && at < end && text.compare(start, at - start, "***") != 0) {
            text.replace(start, at - start, "***");
        }
    }
    return text;
}

} // namespace lumora::tracking
