// Secrets kept out of log lines, messages and reprs: an API key echoed in a
// foreign error text, and the user-info (and, for store URLs, the query) of a
// URL. Every client and backend masks through these, so the masked texts agree.
#pragma once
#include <lumora/runtime/runtime.hpp>

#include <string>

namespace lumora::net {
namespace nb = nanobind;

// Every occurrence of `secret` replaced by "***"; a secret shorter than four
// characters is left alone (it would mask ordinary words).
inline std::string mask_secret(std::string text, const std::string &secret) {
    if (secret.size() < 4) return text;
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
        text.replace(pos, secret.size(), "***");
    return text;
}

// The text with `owner.api_key` masked (when it is a str).
inline std::string scrub(std::string text, nb::handle owner) {
    nb::object key = rt::optional_attr(owner, "api_key");
    if (!key.is_valid() || !PyUnicode_Check(key.ptr())) return text;
    return mask_secret(std::move(text), rt::str(key));
}

// str(error) with owner.api_key masked.
inline std::string scrubbed_text(nb::handle error, nb::handle owner) { return scrub(rt::str(error), owner); }

// ------------------------------------------------------------------ URLs

// [start, end) of a URL's authority ("scheme://AUTHORITY/..."; the whole
// leading part when there is no scheme) and the '@' ending its user-info.
struct Authority {
    size_t start = 0, end = 0;
    size_t at = std::string::npos;
};

inline Authority authority(const std::string &url) {
    Authority a;
    size_t p = url.find("://");
    a.start = p == std::string::npos ? 0 : p + 3;
    a.end = url.find_first_of("/?#", a.start);
    if (a.end == std::string::npos) a.end = url.size();
    size_t at = a.end > a.start ? url.rfind('@', a.end - 1) : std::string::npos;
    if (at != std::string::npos && at >= a.start) a.at = at;
    return a;
}

// The URL with its user-info replaced by "***"; the rest as given.
inline std::string mask_userinfo(const std::string &url) {
    Authority a = authority(url);
    if (a.at == std::string::npos) return url;
    return url.substr(0, a.start) + "***" + url.substr(a.at);
}

// An exception text that may quote `url` with its user-info (an HTTP client
// puts the full URL in its error texts): "user:pass@" becomes "***@".
inline std::string mask_userinfo_in(std::string text, const std::string &url) {
    Authority a = authority(url);
    if (a.at == std::string::npos || a.at == a.start) return text;
    std::string info = url.substr(a.start, a.at - a.start + 1);
    for (size_t p = text.find(info); p != std::string::npos; p = text.find(info, p + 4))
        text.replace(p, info.size(), "***@");
    return text;
}

// A store URL (tracking, tuning storage): user-info masked, query and fragment
// dropped; a text without "://" is no URL and only loses its query.
inline std::string redact_url(const std::string &url) {
    std::string u = url.substr(0, url.find_first_of("?#"));
    if (u.find("://") == std::string::npos) return u;
    return mask_userinfo(u);
}

// Any text (an exception message): the given store URL is replaced by its
// redacted form, and the user-info of any other "://...@" authority is masked.
inline std::string redact_text(std::string text, const std::string &url = std::string()) {
    if (!url.empty()) {
        std::string safe = redact_url(url);
        if (safe != url)
            for (size_t p = text.find(url); p != std::string::npos; p = text.find(url, p + safe.size()))
                text.replace(p, url.size(), safe);
    }
    for (size_t p = text.find("://"); p != std::string::npos; p = text.find("://", p + 3)) {
        size_t start = p + 3, end = start;
        while (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '\'' && text[end] != '"' &&
               text[end] != '\n' && text[end] != '?' && text[end] != '#' && text[end] != ')')
            ++end;
        size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= start && at < end && text.compare(start, at - start, "***") != 0)
            text.replace(start, at - start, "***");
    }
    return text;
}

} // namespace lumora::net
