// What kind of failure an exception is, warnings said once per file, and the
// paths a flush works on.
#include <lumora/storage/durable.hpp>

#include "common.hpp"

#include <algorithm>
#include <cerrno>

namespace lumora::lazyquill {

std::string exc_text(const nb::python_error &e) { return rt::str(e.value()); }
bool is_os_error(const nb::python_error &e) { return e.matches(PyExc_OSError); }

// An OSError that pyarrow raises for bytes it cannot decode carries no errno;
// one from the operating system (a failing disk) does.
static bool decode_error(const nb::python_error &e) {
    if (!e.matches(PyExc_OSError)) return false;
    nb::object no = nb::getattr(e.value(), "errno", nb::none());
    return no.is_none();
}

bool unreadable(const nb::python_error &e) {
    return e.matches(PyExc_Exception) && !e.matches(PyExc_MemoryError) && (!is_os_error(e) || decode_error(e));
}

bool folder_refuses(const nb::python_error &e) {
    if (e.matches(PyExc_PermissionError)) return true;
    nb::object no = nb::getattr(e.value(), "errno", nb::none());
    if (!PyLong_Check(no.ptr())) return false;
    const long v = PyLong_AsLong(no.ptr());
    return v == EROFS || v == EACCES || v == EPERM;
}

// A process that writes very many files forgets what it said to them all at once, rather than grow.
constexpr size_t kSaidMax = 4096;
static std::set<std::string> said; // "<what>\0<file>"

void say_once(const std::string &what, const std::string &file, const std::string &text) {
    if (said.size() >= kSaidMax) said.clear();
    if (said.insert(what + std::string(1, '\0') + file).second) S.print.warning(text);
}

int64_t footer_cap() {
    nb::object v = rt::getattr(S.module.get(), N._footer_limit);
    long long n = PyLong_Check(v.ptr()) ? PyLong_AsLongLong(v.ptr()) : -1;
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    return n > 0 ? std::min<long long>(n, kMaxFooter) : kMaxFooter;
}

Target Target::of(nb::handle output_path) {
    Target t;
    t.path = rt::call1(S.path_cls.get(), S.os.get().attr("path").attr("realpath")(output_path));
    t.bytes = st::fs_bytes(t.path);
    return t;
}

nb::object Target::sibling(const std::string &name) const { return path.attr("with_name")(rt::text(name)); }

} // namespace lumora::lazyquill
